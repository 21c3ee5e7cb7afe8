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

// One context per thread, reinitialised for every digest: a fresh context per call (as
// EVP_Digest makes) costs its allocations, about a third of hashing a short text.
EVP_MD_CTX* ThreadCtx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr) Fatal("SHA-256-Kontext nicht verfuegbar");
  return ctx.get();
}

Sha256Digest Digest(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Sha256Digest out;
  unsigned int len = 0;
  EVP_MD_CTX* ctx = ThreadCtx();
  if (EVP_DigestInit_ex(ctx, Md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 ||
      (!b.empty() && EVP_DigestUpdate(ctx, b.data(), b.size()) != 1) ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) {
    Fatal("SHA-256 fehlgeschlagen");
  }
  return out;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  return Sha256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256(std::span<const uint8_t> data) { return Digest(data, {}); }

Sha256Digest Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b) { return Digest(a, b); }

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
