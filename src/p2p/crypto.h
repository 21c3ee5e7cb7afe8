// The primitives the wire protocols need: X25519 and ChaCha20-Poly1305 over OpenSSL EVP, and
// the process-wide random source, SHA-256 and HMAC-SHA256 of util under the names the
// protocol code uses. Internal to the module.
//
// Thread-safety: free functions are safe from any thread; one AeadCipher is used by one
// thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "util/random.h"
#include "util/result.h"
#include "util/sha256.h"

namespace zovuduv::p2p::crypto {

using Key32 = util::Sha256Digest;
inline constexpr size_t kTagSize = 16;

using util::HmacSha256;
using util::RandomBytes;
using util::Sha256;  // also Sha256(a, b): the digest of a followed by b

struct X25519KeyPair {
  Key32 private_key{};
  Key32 public_key{};
};
util::Result<X25519KeyPair> X25519Generate();
util::Result<X25519KeyPair> X25519FromPrivate(const Key32& private_key);
// Fails for a low-order peer key (an all-zero shared secret).
util::Result<Key32> X25519(const Key32& private_key, const Key32& peer_public);

// ChaCha20-Poly1305 (RFC 8439) with the Noise nonce layout: 32 zero bits, then the 64-bit
// counter little-endian.
class AeadCipher {
 public:
  AeadCipher();
  ~AeadCipher();
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  void SetKey(const Key32& key);
  // Writes in.size() + kTagSize bytes to `out`; `out` may equal in.data().
  util::Result<> Encrypt(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
                         uint8_t* out);
  // `in` holds ciphertext and tag; writes in.size() - kTagSize bytes to `out` (may equal
  // in.data()). Fails on a bad tag.
  util::Result<> Decrypt(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> in,
                         uint8_t* out);

 private:
  struct Ctx;
  // One context per direction, keyed once; each message only sets its nonce.
  std::unique_ptr<Ctx> enc_, dec_;
  Key32 key_{};
};

}  // namespace zovuduv::p2p::crypto
