/*
 * Wraps OpenSSL's EVP interface for X25519 key agreement and ChaCha20-Poly1305 encryption, turning
 * its return codes into util::Result errors. Key pairs are derived from a raw private key, whether
 * given or freshly drawn. AeadCipher holds one key and a separate context per direction, so
 * encrypting and decrypting don't disturb each other's state; SetKey comes before either.
 */
#include "p2p/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

namespace zovuduv::p2p::crypto {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// Lays the counter out as a 12-byte nonce: four zero bytes, then n in little-endian order. For n =
// 258, iv[4] is 2, iv[5] is 1 and the rest are 0.
void NonceBytes(uint64_t n, uint8_t iv[12]) {
  for (int i = 0; i < 4; ++i) iv[i] = 0;
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

}  // namespace

util::Result<X25519KeyPair> X25519FromPrivate(const Key32& private_key) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                           private_key.size()));
  if (!key) return util::Error("x25519: bad private key");
  X25519KeyPair pair;
  pair.private_key = private_key;
  size_t len = pair.public_key.size();
  // `len` goes in as the room available and comes back as the bytes written, hence the check after
  // the call.
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1 || len != 32) {
    return util::Error("x25519: public key derivation failed");
  }
  return pair;
}

util::Result<X25519KeyPair> X25519Generate() {
  Key32 priv{};
  ZV_RETURN_IF_ERROR(RandomBytes(priv));
  auto pair = X25519FromPrivate(priv);
  // Wipes the local copy whether or not the derivation succeeded; the returned pair carries its
  // own.
  OPENSSL_cleanse(priv.data(), priv.size());
  return pair;
}

util::Result<Key32> X25519(const Key32& private_key, const Key32& peer_public) {
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!own || !peer) return util::Error("x25519: bad key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    return util::Error("x25519: key agreement failed");
  }
  // ORs all bytes together without an early exit, so `acc` is 0 only if the whole shared secret is
  // zero. A low-order peer key gives that result whatever our private key is, so such a secret
  // must not be used.
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return util::Error("x25519: low-order public key");
  return out;
}

// One direction's cipher context. A failed allocation leaves `ctx` null, which Init reports as an
// error on use. `enc` has to stay the same for the life of the context: 1 in `enc_`, 0 in `dec_`.
struct AeadCipher::Ctx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool keyed = false;
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
  // Sets the nonce, and the cipher and key on first use.
  bool Init(const Key32& key, const uint8_t iv[12], int enc) {
    if (ctx == nullptr) return false;
    if (!keyed) {
      if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv, enc) != 1) {
        return false;
      }
      keyed = true;
      return true;
    }
    // Null cipher and key make OpenSSL keep those already set, so later messages change only the
    // nonce and skip the key setup.
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc) == 1;
  }
};

AeadCipher::AeadCipher() : enc_(std::make_unique<Ctx>()), dec_(std::make_unique<Ctx>()) {}
AeadCipher::~AeadCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

void AeadCipher::SetKey(const Key32& key) {
  key_ = key;
  // The old contexts are already keyed and would go on using the previous key, so both are
  // replaced.
  enc_ = std::make_unique<Ctx>();
  dec_ = std::make_unique<Ctx>();
}

// Writes the ciphertext, as long as `in`, followed by the tag, so `out` needs in.size() + kTagSize
// bytes. A nonce must not be used twice under one key; the caller keeps count.
util::Result<> AeadCipher::Encrypt(uint64_t nonce, std::span<const uint8_t> ad,
                                   std::span<const uint8_t> in, uint8_t* out) {
  EVP_CIPHER_CTX* c = enc_->ctx;
  uint8_t iv[12];
  NonceBytes(nonce, iv);
  int len = 0;
  // The chain stops at the first failure and its order matters: nonce, then associated data (null
  // output), then the text, and the tag only after the final call. The INT_MAX checks come first
  // because OpenSSL takes lengths as int.
  if (in.size() > INT_MAX || ad.size() > INT_MAX || !enc_->Init(key_, iv, 1) ||
      (!ad.empty() &&
       EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!in.empty() &&
       EVP_EncryptUpdate(c, out, &len, in.data(), static_cast<int>(in.size())) != 1) ||
      EVP_EncryptFinal_ex(c, out + in.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) != 1) {
    return util::Error("chachapoly: encryption failed");
  }
  return util::Ok();
}

util::Result<> AeadCipher::Decrypt(uint64_t nonce, std::span<const uint8_t> ad,
                                   std::span<const uint8_t> in, uint8_t* out) {
  if (in.size() < kTagSize) return util::Error("chachapoly: ciphertext too short");
  EVP_CIPHER_CTX* c = dec_->ctx;
  uint8_t iv[12];
  NonceBytes(nonce, iv);
  const size_t n = in.size() - kTagSize;
  uint8_t tag[kTagSize];
  for (size_t i = 0; i < kTagSize; ++i) tag[i] = in[n + i];
  int len = 0;
  if (n > INT_MAX || ad.size() > INT_MAX || !dec_->Init(key_, iv, 0) ||
      (!ad.empty() &&
       EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (n > 0 && EVP_DecryptUpdate(c, out, &len, in.data(), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) {
    return util::Error("chachapoly: decryption failed");
  }
  // The tag is compared only here, after the plaintext has gone to `out`. On an error the caller
  // must discard those n bytes.
  if (EVP_DecryptFinal_ex(c, out + n, &len) != 1) {
    return util::Error("chachapoly: authentication tag mismatch");
  }
  return util::Ok();
}

}  // namespace zovuduv::p2p::crypto
