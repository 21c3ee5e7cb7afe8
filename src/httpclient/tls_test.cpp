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
using testing::TlsServer;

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
    TlsServer server(c.server_cert, leaf_key.get(),
                     "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsicher");
    ClientOptions o;
    if (c.trust_ca) o.extra_ca_pem = ca_pem;
    // The name is checked against the certificate, but not looked up: a bare machine's host
    // table may not name localhost at all.
    const std::string port = std::to_string(server.port());
    o.connect_map["localhost:" + port] = "127.0.0.1:" + port;
    auto client = NewClient(o);
    ASSERT_TRUE(client.ok()) << client.error().message();
    auto r = (*client)->Get("https://" + std::string(c.host) + ":" + port + "/peers", 5s, 1024);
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
