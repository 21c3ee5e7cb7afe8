// HTTPS against a loopback server whose certificate comes from a CA the test generates.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "httpclient/client.h"
#include "httpclient/test_certs.h"

namespace zovuduv::httpclient {
namespace {

using namespace std::chrono_literals;

using testing::Cert;
using testing::Key;
using testing::MakeCert;
using testing::Pem;

// Answers every TLS connection with a fixed 200 response; handshakes the client refuses just
// end the connection.
class TlsServer {
 public:
  TlsServer(X509* cert, EVP_PKEY* key) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          std::string in;
          char buf[1024];
          while (in.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
          }
          const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsicher";
          SSL_write(ssl, out.data(), static_cast<int>(out.size()));
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  ~TlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  SSL_CTX* ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClientTls, ChecksCertificateChainAndHostName) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ca_key && leaf_key);
  Cert ca = MakeCert(ca_key.get(), nullptr, nullptr, 1, "Test CA", nullptr);
  Cert good =
      MakeCert(leaf_key.get(), ca.get(), ca_key.get(), 2, "seed", "IP:127.0.0.1,DNS:localhost");
  Cert other = MakeCert(leaf_key.get(), ca.get(), ca_key.get(), 3, "other", "DNS:other.example");
  const std::string ca_pem = Pem(ca.get());

  struct Case {
    const char* name;
    X509* server_cert;
    bool trust_ca;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"trusted chain, IP in name list", good.get(), true, "127.0.0.1", true},
      {"trusted chain, DNS name in name list", good.get(), true, "localhost", true},
      {"CA unknown to the system", good.get(), false, "127.0.0.1", false},
      {"certificate for another host", other.get(), true, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.server_cert, leaf_key.get());
    ClientOptions o;
    if (c.trust_ca) o.extra_ca_pem = ca_pem;
    auto client = NewClient(o);
    ASSERT_TRUE(client.ok()) << client.error().message();
    auto r = (*client)->Get(
        "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/peers", 5s,
        1024);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "sicher");
    } else {
      ASSERT_FALSE(r.ok());
      // Refused by the check, not by some other fault of the exchange.
      EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos)
          << r.error().message();
    }
  }
}

TEST(HttpClientTls, ExtraCaThatDoesNotParseFailsSetup) {
  ClientOptions o;
  o.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nkaputt\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(NewClient(o).ok());
}

}  // namespace
}  // namespace zovuduv::httpclient
