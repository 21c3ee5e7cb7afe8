#include "core/wallet/wallet.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <vector>

#include "core/security/cipher.h"
#include "core/security/kdf.h"
#include "core/security/secrets.h"
#include "core/wallet/address.h"
#include "crypto/dilithium.h"
#include "util/console.h"
#include "util/file.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/sha256.h"

namespace zovuduv::core {

const util::Error ErrWalletLocked("wallet gesperrt: private key nicht entschluesselt");
const util::Error ErrPublicKeyMismatch("public key passt nicht zum private key");
const util::Error ErrAddressMismatch("adresse passt nicht zum public key");

struct Wallet::Keys {
  crypto::DilithiumSecretKey secret_key;
  crypto::DilithiumPublicKey public_key;
  ~Keys() { OPENSSL_cleanse(secret_key.data(), secret_key.size()); }
};

namespace {

using KeysPtr = std::unique_ptr<Wallet::Keys>;

// Wipes a buffer of secret bytes when the scope ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::vector<uint8_t>* bytes) : bytes_(bytes) {}
  ~WipeOnExit() { WipeBytes(*bytes_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<uint8_t>* bytes_;
};

std::string WalletPath(const std::string& folder) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(kWalletFileName);
  return folder + "/" + std::string(kWalletFileName);
}

// Rebuilds the key pair from its hex texts, checking that the public key is the private key's.
util::Result<KeysPtr> RestoreKeys(std::string_view private_hex, std::string_view public_hex) {
  util::Result<std::vector<uint8_t>> sk = util::HexDecode(private_hex);
  if (!sk.ok()) return util::Errorf("private key hex-dekodierung fehlgeschlagen: %w", sk.error());
  WipeOnExit wipe(&*sk);
  util::Result<crypto::DilithiumPublicKey> derived = crypto::PublicKeyFromSecretKey(*sk);
  if (!derived.ok()) {
    return util::Errorf("private key deserialisierung fehlgeschlagen: %w", derived.error());
  }
  util::Result<std::vector<uint8_t>> pk = util::HexDecode(public_hex);
  if (!pk.ok()) return util::Errorf("public key hex-dekodierung fehlgeschlagen: %w", pk.error());
  if (pk->size() != crypto::kDilithiumPublicKeySize) {
    return util::Errorf("public key deserialisierung fehlgeschlagen: %w",
                        util::Error(util::Format("dilithium: public key hat %d Bytes statt %d",
                                                 pk->size(), crypto::kDilithiumPublicKeySize)));
  }
  if (!std::equal(pk->begin(), pk->end(), derived->begin())) return ErrPublicKeyMismatch;
  KeysPtr keys = std::make_unique<Wallet::Keys>();
  std::copy(sk->begin(), sk->end(), keys->secret_key.begin());
  keys->public_key = *derived;
  return keys;
}

util::Result<> CheckAddress(const std::string& address, const std::string& public_hex) {
  if (PublicKeyToAddress(public_hex) != address) return ErrAddressMismatch;
  return util::Ok();
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Wallet::Wallet(Wallet&&) noexcept = default;
Wallet& Wallet::operator=(Wallet&& other) noexcept {
  if (this != &other) {
    WipeString(&private_key_);
    address_ = std::move(other.address_);
    public_key_ = std::move(other.public_key_);
    private_key_ = std::move(other.private_key_);
    keys_ = std::move(other.keys_);
    encrypted_private_key_ = std::move(other.encrypted_private_key_);
    encryption_nonce_ = std::move(other.encryption_nonce_);
    enc_salt_ = std::move(other.enc_salt_);
  }
  return *this;
}
Wallet::~Wallet() { WipeString(&private_key_); }

util::Result<Wallet> NewWallet() {
  util::Result<crypto::DilithiumKeyPair> pair = crypto::GenerateKeyPair();
  if (!pair.ok()) return util::Errorf("schlüsselgenerierung fehlgeschlagen: %w", pair.error());
  Wallet w;
  w.keys_ = std::make_unique<Wallet::Keys>();
  w.keys_->secret_key = pair->secret_key;
  w.keys_->public_key = pair->public_key;
  OPENSSL_cleanse(pair->secret_key.data(), pair->secret_key.size());
  w.public_key_ = util::HexEncode(w.keys_->public_key);
  w.private_key_ = util::HexEncode(w.keys_->secret_key);
  w.address_ = AddressOfPublicKey(w.keys_->public_key);
  return w;
}

util::Result<Wallet> ImportWallet(std::string_view private_key_hex) {
  util::Result<std::vector<uint8_t>> sk = util::HexDecode(private_key_hex);
  if (!sk.ok()) return util::Errorf("private key hex-dekodierung fehlgeschlagen: %w", sk.error());
  WipeOnExit wipe(&*sk);
  util::Result<crypto::DilithiumPublicKey> pk = crypto::PublicKeyFromSecretKey(*sk);
  if (!pk.ok()) return util::Errorf("ungueltiger Dilithium Private Key: %w", pk.error());
  Wallet w;
  w.keys_ = std::make_unique<Wallet::Keys>();
  std::copy(sk->begin(), sk->end(), w.keys_->secret_key.begin());
  w.keys_->public_key = *pk;
  w.public_key_ = util::HexEncode(*pk);
  w.private_key_ = util::HexEncode(*sk);
  w.address_ = AddressOfPublicKey(*pk);
  return w;
}

util::Result<Wallet> LoadWalletFromFile(const std::string& folder) {
  util::Result<std::string> text = util::ReadFile(WalletPath(folder));
  if (!text.ok()) return util::Errorf("datei lesen fehlgeschlagen: %w", text.error());
  util::Result<boost::json::object> parsed = util::json::ParseObject(*text);
  WipeString(&*text);
  if (!parsed.ok()) return util::Errorf("deserialisierung fehlgeschlagen: %w", parsed.error());
  boost::json::object& o = *parsed;

  Wallet w;
  bool encrypted = false;
  util::Result<> fields = [&]() -> util::Result<> {
    namespace json = util::json;
    ZV_RETURN_IF_ERROR(json::GetString(o, "address", &w.address_));
    ZV_RETURN_IF_ERROR(json::GetString(o, "public_key", &w.public_key_));
    ZV_RETURN_IF_ERROR(json::GetBool(o, "encrypted", &encrypted));
    if (encrypted) {
      ZV_RETURN_IF_ERROR(json::GetString(o, "private_key_encrypted", &w.encrypted_private_key_));
      ZV_RETURN_IF_ERROR(json::GetString(o, "private_key_nonce", &w.encryption_nonce_));
      ZV_RETURN_IF_ERROR(json::GetString(o, "enc_salt", &w.enc_salt_));
      return util::Ok();
    }
    return json::GetString(o, "private_key", &w.private_key_);
  }();
  // The parsed tree holds its own copy of the private key text.
  if (boost::json::value* v = o.if_contains("private_key"); v != nullptr && v->is_string()) {
    boost::json::string& s = v->as_string();
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
  if (!fields.ok()) return util::Errorf("deserialisierung fehlgeschlagen: %w", fields.error());

  if (encrypted) {
    // Locked wallets can't sign anyway, but one without its encrypted key would pass for
    // an unlocked wallet that has no key at all.
    if (w.encrypted_private_key_.empty()) {
      return util::Errorf("deserialisierung fehlgeschlagen: %w",
                          util::Error("\"private_key_encrypted\" fehlt"));
    }
    if (util::Result<> r = CheckAddress(w.address_, w.public_key_); !r.ok()) {
      return util::Errorf("schluessel wiederherstellen fehlgeschlagen: %w", r.error());
    }
    util::ConsolePrintf("[Wallet] Geladen (verschluesselt): %s\n", w.address_);
    return w;
  }
  util::Result<KeysPtr> keys = RestoreKeys(w.private_key_, w.public_key_);
  if (!keys.ok())
    return util::Errorf("schluessel wiederherstellen fehlgeschlagen: %w", keys.error());
  if (util::Result<> r = CheckAddress(w.address_, w.public_key_); !r.ok()) {
    return util::Errorf("schluessel wiederherstellen fehlgeschlagen: %w", r.error());
  }
  w.keys_ = std::move(*keys);
  util::ConsolePrintf("[Wallet] Geladen: %s (Dilithium Mode3)\n", w.address_);
  return w;
}

util::Result<std::string> Wallet::Sign(std::span<const uint8_t> message) const {
  const Keys* keys = keys_.get();
  KeysPtr restored;
  if (keys == nullptr) {
    // Only a locked wallet lacks its key objects; this reports why it can't sign.
    util::Result<KeysPtr> r = RestoreKeys(private_key_, public_key_);
    if (!r.ok()) return util::Errorf("private key nicht verfügbar: %w", r.error());
    restored = std::move(*r);
    keys = restored.get();
  }
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  const util::Sha256Digest digest = util::Sha256(text);
  util::Result<crypto::DilithiumSignature> sig = crypto::Sign(keys->secret_key, digest);
  if (!sig.ok()) return sig.error();
  return util::HexEncode(*sig);
}

util::Result<std::string> Wallet::Sign(std::string_view message) const {
  return Sign(Bytes(message));
}

util::Result<> Wallet::SignTransaction(Transaction* tx) const {
  // The key is part of what is signed, so it is put in before the text is built.
  Transaction signed_tx = *tx;
  signed_tx.public_key = public_key_;
  util::Result<std::string> sig = Sign(signed_tx.SigningText());
  if (!sig.ok()) return util::Errorf("transaktion signieren fehlgeschlagen: %w", sig.error());
  tx->signature = std::move(*sig);
  tx->public_key = public_key_;
  return util::Ok();
}

util::Result<> Wallet::SaveToFile(const std::string& folder) const {
  return Save(folder, nullptr, {});
}

util::Result<> Wallet::SaveToFileEncrypted(const std::string& folder, std::span<const uint8_t> key,
                                           std::string_view enc_salt) const {
  return Save(folder, &key, enc_salt);
}

util::Result<> Wallet::Save(const std::string& folder, const std::span<const uint8_t>* key,
                            std::string_view enc_salt) const {
  // A locked wallet has nothing to write but what its file already holds.
  if (IsLocked() || keys_ == nullptr) return ErrWalletLocked;
  if (util::Result<> r = util::MakeDirs(folder, 0755); !r.ok()) {
    return util::Errorf("verzeichnis erstellen fehlgeschlagen: %w", r.error());
  }
  SealedText sealed;
  if (key != nullptr) {
    util::Result<SealedText> r = EncryptData(*key, private_key_);
    if (!r.ok()) return util::Errorf("private key verschluesselung fehlgeschlagen: %w", r.error());
    sealed = std::move(*r);
  }

  std::string json;
  // One buffer large enough for either form, so no stray copy of the key is left to wipe.
  json.reserve(3 * private_key_.size() + public_key_.size() + 1024);
  util::json::Writer w(&json, 2);
  w.BeginObject();
  w.Key("address");
  w.String(address_);
  w.Key("public_key");
  w.String(public_key_);
  if (key == nullptr) {
    w.Key("private_key");
    w.String(private_key_);
  } else {
    w.Key("private_key_encrypted");
    w.String(sealed.ciphertext);
    w.Key("private_key_nonce");
    w.String(sealed.nonce);
    if (!enc_salt.empty()) {
      w.Key("enc_salt");
      w.String(enc_salt);
    }
  }
  w.Key("crypto_alg");
  w.String(kWalletCryptoAlg);
  w.Key("encrypted");
  w.Bool(key != nullptr);
  w.EndObject();
  if (util::Result<> r = w.status(); !r.ok()) {
    WipeString(&json);
    return util::Errorf("serialisierung fehlgeschlagen: %w", r.error());
  }

  const std::string path = WalletPath(folder);
  util::Result<> written = util::WriteFileAtomic(path, json, util::kPrivateFileMode);
  WipeString(&json);
  if (!written.ok()) return util::Errorf("datei schreiben fehlgeschlagen: %w", written.error());
  if (key != nullptr) {
    util::ConsolePrintf("[Wallet] Verschluesselt gespeichert: %s\n", path);
  } else {
    util::ConsolePrintf("[Wallet] Gespeichert in %s (Dilithium Mode3)\n", path);
  }
  return util::Ok();
}

util::Result<> Wallet::DecryptPrivateKey(std::span<const uint8_t> key) {
  if (!IsLocked()) return util::Ok();
  ZV_ASSIGN_OR_RETURN(std::string plain,
                      DecryptData(key, encrypted_private_key_, encryption_nonce_));
  util::Result<KeysPtr> keys = RestoreKeys(plain, public_key_);
  if (!keys.ok()) {
    WipeString(&plain);
    return keys.error();
  }
  WipeString(&private_key_);
  private_key_ = std::move(plain);
  keys_ = std::move(*keys);
  encrypted_private_key_.clear();
  encryption_nonce_.clear();
  return util::Ok();
}

util::Result<> Wallet::DecryptWithPassword(std::string_view password) {
  if (!IsLocked()) return util::Ok();
  if (enc_salt_.empty()) {
    return util::Error("kein enc_salt in wallet.json — Recovery nicht moeglich");
  }
  ZV_ASSIGN_OR_RETURN(const EncryptionKey key, DeriveEncryptionKey(password, enc_salt_));
  return DecryptPrivateKey(key.bytes());
}

}  // namespace zovuduv::core
