// Test certificates (EC keys, a self-signed CA and leaves it signs, PEM) and a loopback TLS
// server that gives one fixed answer. For the tests of HTTPS clients only.
#pragma once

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
#include <utility>

#include <gtest/gtest.h>

namespace zovuduv::httpclient::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Builds one extension from OpenSSL's text form of its value and adds it to `cert`. The function
// must stay void, because a failing ASSERT_NE returns from it without a value.
inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // Clears the config database pointer of the uninitialized ctx; the values passed here refer to
  // no config section.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the original is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `key`; self-signed when `issuer` is null.
inline Cert MakeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial, const char* cn,
                     const char* san) {
  Cert cert(X509_new());
  X509* x = cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from one hour ago until one day from now, so the certificate can be used at once.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer. Its subject name must therefore be filled in
  // before it is copied as the issuer name.
  X509* signer = issuer ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  // "hash" is computed from the public key, so the key must be set by now. A leaf's "keyid" below
  // copies this identifier from its issuer.
  AddExt(x, signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    AddExt(x, signer, NID_authority_key_identifier, "keyid");
    AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    // The only use of `san`; a self-signed certificate may pass null for it.
    AddExt(x, signer, NID_subject_alt_name, san);
  } else {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, or 0 on failure.
  EXPECT_GT(X509_sign(x, issuer ? issuer_key : key, EVP_sha256()), 0);
  return cert;
}

inline std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminating null, so it is copied by length
  // before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Accepts TLS connections on 127.0.0.1 until destroyed; reads each request's head and sends
// `answer`.
class TlsServer {
 public:
  // Binds to port 0, which lets the kernel pick a free port, and reads the choice back with
  // getsockname. The thread starts last, since it uses the context and the listening socket.
  TlsServer(X509* cert, EVP_PKEY* key, std::string answer)
      : ctx_(SSL_CTX_new(TLS_server_method())), answer_(std::move(answer)) {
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
        // The destructor's shutdown makes accept fail, which ends the thread.
        if (c < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // A handshake that fails, for example because the client rejects the certificate, skips
        // the exchange, and the loop goes on to the next connection.
        if (SSL_accept(ssl) == 1) {
          std::string in;
          char buf[1024];
          // The blank line may be split between two reads, so the search covers all the text
          // received so far.
          while (in.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
          }
          SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  ~TlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The thread uses both the socket and the context, so it must have ended before they are
    // released.
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  SSL_CTX* ctx_;
  const std::string answer_;  // the whole HTTP answer to every request
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace zovuduv::httpclient::testing
