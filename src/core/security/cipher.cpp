#include "core/security/cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <memory>
#include <vector>

#include "core/security/kdf.h"
#include "core/security/secrets.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/random.h"

namespace zovuduv::core {

const util::Error ErrDecryptionFailed("entschluesselung fehlgeschlagen (falsches Passwort?)");

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

util::Error OpenSslError(std::string_view what) {
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  return util::Error(util::Format("aes-gcm: %s fehlgeschlagen: %s", what, reason));
}

util::Result<> CheckKey(std::span<const uint8_t> key) {
  // Only AES-256: a shorter key would silently select a weaker cipher.
  if (key.size() != kEncryptionKeySize) {
    return util::Error(util::Format("crypto/aes: invalid key size %d", key.size()));
  }
  return util::Ok();
}

}  // namespace

util::Result<SealedText> EncryptData(std::span<const uint8_t> key, std::string_view plaintext) {
  ZV_RETURN_IF_ERROR(CheckKey(key));
  if (plaintext.size() > INT_MAX - kGcmTagSize) return util::Error("aes-gcm: text zu lang");
  std::array<uint8_t, kGcmNonceSize> nonce;
  ZV_RETURN_IF_ERROR(util::RandomBytes(nonce));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSslError("kontext");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return OpenSslError("init");
  }
  std::vector<uint8_t> sealed(plaintext.size() + kGcmTagSize);
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), sealed.data(), &len,
                        reinterpret_cast<const uint8_t*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return OpenSslError("verschluesselung");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + len, &tail) != 1) {
    return OpenSslError("verschluesselung");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          sealed.data() + plaintext.size()) != 1) {
    return OpenSslError("tag");
  }
  return SealedText{util::HexEncode(sealed), util::HexEncode(nonce)};
}

util::Result<std::string> DecryptData(std::span<const uint8_t> key, std::string_view ciphertext_hex,
                                      std::string_view nonce_hex) {
  ZV_ASSIGN_OR_RETURN(std::vector<uint8_t> sealed, util::HexDecode(ciphertext_hex));
  ZV_ASSIGN_OR_RETURN(std::vector<uint8_t> nonce, util::HexDecode(nonce_hex));
  ZV_RETURN_IF_ERROR(CheckKey(key));
  if (nonce.size() != kGcmNonceSize || sealed.size() < kGcmTagSize || sealed.size() > INT_MAX) {
    return ErrDecryptionFailed;
  }
  const size_t text_size = sealed.size() - kGcmTagSize;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSslError("kontext");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return OpenSslError("init");
  }
  std::string plain(text_size, '\0');
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, sealed.data(),
                        static_cast<int>(text_size)) != 1) {
    WipeString(&plain);
    return OpenSslError("entschluesselung");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                          sealed.data() + text_size) != 1) {
    WipeString(&plain);
    return OpenSslError("tag");
  }
  int tail = 0;
  // Final checks the tag; on a mismatch the already produced bytes are unauthenticated.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + len, &tail) != 1) {
    WipeString(&plain);
    return ErrDecryptionFailed;
  }
  return plain;
}

}  // namespace zovuduv::core
