#include "util/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "util/hex.h"

namespace zovuduv::util {
namespace {

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// Fetched once: an implicit fetch on every call costs more than hashing a short text.
const EVP_MD* Md() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) Fatal("OpenSSL stellt kein SHA-256 bereit");
    return m;
  }();
  return md;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  return Sha256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, Md(), nullptr) != 1 ||
      len != out.size()) {
    Fatal("SHA-256 fehlgeschlagen");
  }
  return out;
}

Sha256Digest Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Sha256Digest out;
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), Md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    Fatal("SHA-256 fehlgeschlagen");
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // HMAC itself replaces a key longer than the 64-byte block by its digest; doing it here
  // gives the same MAC and keeps any key length within OpenSSL's int.
  Sha256Digest hashed_key;
  if (key.size() > 64) {
    hashed_key = Sha256(key);
    key = hashed_key;
  }
  Sha256Digest out;
  unsigned int len = 0;
  if (HMAC(Md(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    Fatal("HMAC-SHA256 fehlgeschlagen");
  }
  return out;
}

}  // namespace zovuduv::util
