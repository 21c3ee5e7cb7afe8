#include "core/wallet/wallet.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "core/security/cipher.h"
#include "core/security/kdf.h"
#include "core/security/master.h"
#include "core/security/test_support.h"
#include "core/wallet/address.h"
#include "core/wallet/test_wallets.h"
#include "crypto/dilithium.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"
#include "util/file.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::core {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

using util::AsciiUpper;

std::array<uint8_t, 32> Key(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return k;
}

// Replaces the value of `key` in a flat JSON text.
std::string WithField(const std::string& folder, const std::string& key, const std::string& value) {
  boost::json::object o = *util::json::ParseObject(*util::ReadFile(folder + "/wallet.json"));
  o[key] = value;
  return *util::json::MarshalOrdered(o, 2);
}

class WalletTest : public testing::TwoWalletsTest {
 protected:
  std::string Path() const { return dir_.path() + "/wallet.json"; }
  void Write(const std::string& text) const {
    ASSERT_TRUE(util::WriteFileAtomic(Path(), text, util::kPrivateFileMode).ok());
  }

  testing::ScopedFastKdf fast_;
  testsupport::TempDir dir_{"wallet"};
  util::ScopedConsoleCapture console_;
};

TEST_F(WalletTest, NewWalletHasConsistentKeys) {
  const Wallet& w = *wallet_;
  EXPECT_THAT(w.address(), MatchesRegex("zide[0-9a-f]{40}"));
  EXPECT_THAT(w.public_key(), MatchesRegex("[0-9a-f]{3904}"));
  EXPECT_THAT(w.private_key(), MatchesRegex("[0-9a-f]{8000}"));
  EXPECT_EQ(PublicKeyToAddress(w.public_key()), w.address());
  EXPECT_FALSE(w.IsLocked());
  EXPECT_FALSE(w.NeedsRecovery());
  EXPECT_NE(other_->address(), w.address());
}

TEST_F(WalletTest, SigningIsDeterministicAndVerifiable) {
  const std::string a = *wallet_->Sign("nachricht");
  EXPECT_THAT(a, MatchesRegex("[0-9a-f]{6586}"));
  EXPECT_EQ(*wallet_->Sign("nachricht"), a);
  EXPECT_NE(*wallet_->Sign("nachricht2"), a);
  EXPECT_NE(*other_->Sign("nachricht"), a);
  EXPECT_TRUE(VerifySignature(wallet_->public_key(), "nachricht", a));

  // A signature over a hash's hex text doesn't verify against the hash's raw bytes.
  const std::string hash_hex(64, 'a');
  const std::string sig = *wallet_->Sign(hash_hex);
  const std::vector<uint8_t> raw = *util::HexDecode(hash_hex);
  EXPECT_TRUE(VerifySignature(wallet_->public_key(), hash_hex, sig));
  EXPECT_FALSE(VerifySignature(wallet_->public_key(), raw, sig));
}

TEST_F(WalletTest, ImportRestoresTheKeyPair) {
  util::Result<Wallet> w = ImportWallet(AsciiUpper(wallet_->private_key()));
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(w->private_key(), wallet_->private_key());  // stored in lower case
  EXPECT_EQ(w->public_key(), wallet_->public_key());
  EXPECT_EQ(w->address(), wallet_->address());
  EXPECT_EQ(*w->Sign("x"), *wallet_->Sign("x"));
}

TEST_F(WalletTest, ImportRefusesMalformedKeys) {
  const std::string sk = wallet_->private_key();
  auto with_byte = [&sk](size_t offset, const char* hex) {
    std::string s = sk;
    s.replace(2 * offset, 2, hex);
    return s;
  };
  struct Case {
    const char* name;
    std::string hex;
    std::string error;
  };
  const std::string bad_key = "ungueltiger Dilithium Private Key: dilithium: invalid secret key: ";
  const Case cases[] = {
      {"not hex", "zz",
       "private key hex-dekodierung fehlgeschlagen: "
       "encoding/hex: invalid byte: U+007A 'z'"},
      {"odd length", sk.substr(1),
       "private key hex-dekodierung fehlgeschlagen: "
       "encoding/hex: odd length hex string"},
      {"too short", std::string(20, '0'), bad_key + "10 Bytes statt 4000"},
      {"empty", "", bad_key + "0 Bytes statt 4000"},
      {"too long", sk + "00", bad_key + "4001 Bytes statt 4000"},
      {"s1 coefficient out of range", with_byte(96, "ff"), bad_key + "koeffizient"},
      // Two valid coefficients, unlike the key's own byte (1 key in 81 holds 0x44 there).
      {"s2 changed",
       with_byte(96 + 5 * 128 + 3, sk.substr(2 * (96 + 5 * 128 + 3), 2) == "44" ? "43" : "44"),
       bad_key + "t0 passt nicht"},
      {"t0 changed", with_byte(3999, "00") == sk ? with_byte(3999, "01") : with_byte(3999, "00"),
       bad_key + "t0 passt nicht"},
      {"tr changed", with_byte(64, sk.substr(128, 2) == "00" ? "01" : "00"),
       bad_key + "tr passt nicht"},
      {"rho changed", with_byte(0, sk.substr(0, 2) == "00" ? "01" : "00"), bad_key},
  };
  for (const Case& c : cases) {
    util::Result<Wallet> w = ImportWallet(c.hex);
    ASSERT_FALSE(w.ok()) << c.name;
    EXPECT_THAT(w.error().message(), StartsWith(c.error)) << c.name;
  }
}

TEST_F(WalletTest, PlainFileRoundTrip) {
  ASSERT_TRUE(wallet_->SaveToFile(dir_.path() + "/a/b").ok());
  const std::string path = dir_.path() + "/a/b/wallet.json";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*util::ReadFile(path), "{\n  \"address\": \"" + wallet_->address() +
                                       "\",\n  \"public_key\": \"" + wallet_->public_key() +
                                       "\",\n  \"private_key\": \"" + wallet_->private_key() +
                                       "\",\n  \"crypto_alg\": \"dilithium-mode3\",\n"
                                       "  \"encrypted\": false\n}");

  util::Result<Wallet> loaded = LoadWalletFromFile(dir_.path() + "/a/b");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->address(), wallet_->address());
  EXPECT_EQ(loaded->private_key(), wallet_->private_key());
  EXPECT_FALSE(loaded->IsLocked());
  EXPECT_EQ(*loaded->Sign("x"), *wallet_->Sign("x"));
  EXPECT_EQ(console_.text(), "[Wallet] Gespeichert in " + path +
                                 " (Dilithium Mode3)\n"
                                 "[Wallet] Geladen: " +
                                 wallet_->address() + " (Dilithium Mode3)\n");
}

TEST_F(WalletTest, EncryptedFileLoadsLockedAndSignsAfterUnlock) {
  const auto key = Key(3);
  ASSERT_TRUE(
      wallet_->SaveToFileEncrypted(dir_.path(), key, "00112233445566778899aabbccddeeff").ok());
  EXPECT_FALSE(wallet_->IsLocked());  // saving doesn't lock the wallet in memory
  const std::string text = *util::ReadFile(Path());
  EXPECT_THAT(text, Not(HasSubstr(wallet_->private_key())));
  const boost::json::object o = *util::json::ParseObject(text);
  const std::string ciphertext(o.at("private_key_encrypted").as_string());
  const std::string nonce(o.at("private_key_nonce").as_string());
  EXPECT_THAT(nonce, MatchesRegex("[0-9a-f]{24}"));
  EXPECT_EQ(ciphertext.size(), 2 * (8000 + kGcmTagSize));
  EXPECT_EQ(text, "{\n  \"address\": \"" + wallet_->address() + "\",\n  \"public_key\": \"" +
                      wallet_->public_key() + "\",\n  \"private_key_encrypted\": \"" + ciphertext +
                      "\",\n  \"private_key_nonce\": \"" + nonce +
                      "\",\n  \"enc_salt\": \"00112233445566778899aabbccddeeff\",\n"
                      "  \"crypto_alg\": \"dilithium-mode3\",\n  \"encrypted\": true\n}");

  Wallet w = *LoadWalletFromFile(dir_.path());
  EXPECT_TRUE(w.IsLocked());
  EXPECT_TRUE(w.NeedsRecovery());
  EXPECT_EQ(w.GetEncSalt(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(w.private_key(), "");
  EXPECT_EQ(w.address(), wallet_->address());

  util::Result<std::string> sig = w.Sign("x");
  ASSERT_FALSE(sig.ok());
  EXPECT_THAT(sig.error().message(),
              StartsWith("private key nicht verfügbar: private key deserialisierung "
                         "fehlgeschlagen: "));
  Transaction tx = NewTransaction(kTxTransfer, w.address(), other_->address(), 5, 1);
  const Transaction before = tx;
  util::Result<> st = w.SignTransaction(&tx);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(),
              StartsWith("transaktion signieren fehlgeschlagen: private key nicht verfügbar: "));
  EXPECT_EQ(tx, before);
  EXPECT_TRUE(w.SaveToFile(dir_.path()).error().Is(ErrWalletLocked));
  EXPECT_TRUE(w.SaveToFileEncrypted(dir_.path(), key, "").error().Is(ErrWalletLocked));

  util::Result<> wrong = w.DecryptPrivateKey(Key(4));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "entschluesselung fehlgeschlagen (falsches Passwort?)");
  EXPECT_TRUE(w.IsLocked());

  ASSERT_TRUE(w.DecryptPrivateKey(key).ok());
  EXPECT_FALSE(w.IsLocked());
  EXPECT_FALSE(w.NeedsRecovery());
  EXPECT_EQ(w.GetEncSalt(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(w.private_key(), wallet_->private_key());
  EXPECT_EQ(*w.Sign("x"), *wallet_->Sign("x"));
  // Unlocking an unlocked wallet does nothing, whatever the key.
  EXPECT_TRUE(w.DecryptPrivateKey(Key(9)).ok());

  EXPECT_EQ(console_.text(), "[Wallet] Verschluesselt gespeichert: " + Path() +
                                 "\n"
                                 "[Wallet] Geladen (verschluesselt): " +
                                 wallet_->address() + "\n");
}

TEST_F(WalletTest, UnlockWithTheMasterPassword) {
  const MasterSetup master = *SetupMasterPassword(dir_.path(), "geheim");
  const EncryptionKey key = *DeriveEncryptionKey("geheim", master.config.enc_salt);
  ASSERT_TRUE(wallet_->SaveToFileEncrypted(dir_.path(), key.bytes(), master.config.enc_salt).ok());
  // The salt in the wallet file is enough: master.json may be gone.
  ASSERT_TRUE(ResetMasterPassword(dir_.path()).ok());

  Wallet w = *LoadWalletFromFile(dir_.path());
  util::Result<> wrong = w.DecryptWithPassword("falsch");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(ErrDecryptionFailed));
  EXPECT_TRUE(w.IsLocked());
  ASSERT_TRUE(w.DecryptWithPassword("geheim").ok());
  EXPECT_EQ(*w.Sign("x"), *wallet_->Sign("x"));
}

TEST_F(WalletTest, EncryptedFileWithoutSaltNeedsTheKey) {
  ASSERT_TRUE(wallet_->SaveToFileEncrypted(dir_.path(), Key(3), "").ok());
  EXPECT_THAT(*util::ReadFile(Path()), Not(HasSubstr("enc_salt")));
  Wallet w = *LoadWalletFromFile(dir_.path());
  EXPECT_TRUE(w.IsLocked());
  EXPECT_FALSE(w.NeedsRecovery());
  util::Result<> r = w.DecryptWithPassword("geheim");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "kein enc_salt in wallet.json — Recovery nicht moeglich");
  EXPECT_TRUE(w.DecryptPrivateKey(Key(3)).ok());
}

TEST_F(WalletTest, EachEncryptedSaveSealsAfresh) {
  ASSERT_TRUE(wallet_->SaveToFileEncrypted(dir_.path(), Key(3), "").ok());
  const std::string first = *util::ReadFile(Path());
  ASSERT_TRUE(wallet_->SaveToFileEncrypted(dir_.path(), Key(3), "").ok());
  const boost::json::object a = *util::json::ParseObject(first);
  const boost::json::object b = *util::json::ParseObject(*util::ReadFile(Path()));
  EXPECT_NE(a.at("private_key_nonce"), b.at("private_key_nonce"));
  EXPECT_NE(a.at("private_key_encrypted"), b.at("private_key_encrypted"));
}

TEST_F(WalletTest, FailedSavesKeepTheOldFile) {
  ASSERT_TRUE(other_->SaveToFile(dir_.path()).ok());
  const std::string before = *util::ReadFile(Path());

  const std::vector<uint8_t> short_key(10, 1);
  util::Result<> r = wallet_->SaveToFileEncrypted(dir_.path(), short_key, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "private key verschluesselung fehlgeschlagen: crypto/aes: invalid key size 10");
  EXPECT_EQ(*util::ReadFile(Path()), before);

  {
    testing::ScopedFileSizeLimit limit(4096);  // the plain file is about 12 KB
    r = wallet_->SaveToFile(dir_.path());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("datei schreiben fehlgeschlagen: write "));
    EXPECT_THAT(r.error().message(), HasSubstr("File too large"));
    EXPECT_FALSE(wallet_->SaveToFileEncrypted(dir_.path(), Key(3), "").ok());
  }
  EXPECT_EQ(*util::ReadFile(Path()), before);
  EXPECT_EQ(LoadWalletFromFile(dir_.path())->address(), other_->address());
  // Only the old file is in the folder: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);

  r = wallet_->SaveToFile(Path() + "/sub");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("verzeichnis erstellen fehlgeschlagen: "));
}

TEST_F(WalletTest, KeysThatDontBelongTogetherAreRefused) {
  ASSERT_TRUE(wallet_->SaveToFile(dir_.path()).ok());
  const std::string good = *util::ReadFile(Path());
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string restore = "schluessel wiederherstellen fehlgeschlagen: ";
  const Case cases[] = {
      {"foreign address", WithField(dir_.path(), "address", other_->address()),
       restore + "adresse passt nicht zum public key"},
      {"foreign public key", WithField(dir_.path(), "public_key", other_->public_key()),
       restore + "public key passt nicht zum private key"},
      {"public key cut short",
       WithField(dir_.path(), "public_key", wallet_->public_key().substr(0, 100)),
       restore + "public key deserialisierung fehlgeschlagen: "
                 "dilithium: public key hat 50 Bytes statt 1952"},
      {"public key not hex", WithField(dir_.path(), "public_key", "xy"),
       restore + "public key hex-dekodierung fehlgeschlagen: "
                 "encoding/hex: invalid byte: U+0078 'x'"},
      {"private key not hex", WithField(dir_.path(), "private_key", "xy"),
       restore + "private key hex-dekodierung fehlgeschlagen: "
                 "encoding/hex: invalid byte: U+0078 'x'"},
      {"private key of another wallet",
       WithField(dir_.path(), "private_key", other_->private_key()),
       restore + "public key passt nicht zum private key"},
      {"no private key", WithField(dir_.path(), "private_key", ""),
       restore + "private key deserialisierung fehlgeschlagen: "
                 "dilithium: invalid secret key: 0 Bytes statt 4000"},
  };
  for (const Case& c : cases) {
    Write(c.text);
    util::Result<Wallet> w = LoadWalletFromFile(dir_.path());
    ASSERT_FALSE(w.ok()) << c.name;
    EXPECT_EQ(w.error().message(), c.error) << c.name;
  }
  // Upper-case hex and an unknown algorithm name are accepted as they are.
  Write(WithField(dir_.path(), "crypto_alg", "anders"));
  Write(good);
  Write(WithField(dir_.path(), "private_key", AsciiUpper(wallet_->private_key())));
  util::Result<Wallet> upper = LoadWalletFromFile(dir_.path());
  ASSERT_TRUE(upper.ok()) << upper.error().message();
  EXPECT_EQ(*upper->Sign("x"), *wallet_->Sign("x"));
}

TEST_F(WalletTest, LockedWalletWithForeignKeysIsRefused) {
  // The address is checked on load, the public key once the private key is decrypted.
  ASSERT_TRUE(wallet_->SaveToFileEncrypted(dir_.path(), Key(3), "").ok());
  Write(WithField(dir_.path(), "address", other_->address()));
  util::Result<Wallet> w = LoadWalletFromFile(dir_.path());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(),
            "schluessel wiederherstellen fehlgeschlagen: adresse passt nicht zum public key");

  ASSERT_TRUE(wallet_->SaveToFileEncrypted(dir_.path(), Key(3), "").ok());
  Write(WithField(dir_.path(), "public_key", other_->public_key()));
  Write(WithField(dir_.path(), "address", other_->address()));
  Wallet locked = *LoadWalletFromFile(dir_.path());
  util::Result<> r = locked.DecryptPrivateKey(Key(3));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrPublicKeyMismatch));
  EXPECT_TRUE(locked.IsLocked());
  EXPECT_EQ(locked.private_key(), "");
  EXPECT_FALSE(locked.Sign("x").ok());
}

TEST_F(WalletTest, LoadErrors) {
  util::Result<Wallet> w = LoadWalletFromFile(dir_.path());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(),
            "datei lesen fehlgeschlagen: open " + Path() + ": No such file or directory");

  Write("{\"address\": ");
  w = LoadWalletFromFile(dir_.path());
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(w.error().message(), StartsWith("deserialisierung fehlgeschlagen: json: "));

  Write("{\"encrypted\": \"ja\"}");
  w = LoadWalletFromFile(dir_.path());
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(w.error().message(), StartsWith("deserialisierung fehlgeschlagen: json: cannot"));

  // "encrypted" without the encrypted key would pass for an unlocked wallet without a key.
  Write("{\"address\": \"" + wallet_->address() + "\", \"public_key\": \"" + wallet_->public_key() +
        "\", \"private_key\": \"" + wallet_->private_key() + "\", \"encrypted\": true}");
  w = LoadWalletFromFile(dir_.path());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(),
            "deserialisierung fehlgeschlagen: \"private_key_encrypted\" fehlt");
}

TEST_F(WalletTest, SecretsNeverReachTheConsole) {
  const MasterSetup master = *SetupMasterPassword(dir_.path(), "geheim");
  const EncryptionKey key = *DeriveEncryptionKey("geheim", master.config.enc_salt);
  ASSERT_TRUE(wallet_->SaveToFile(dir_.path()).ok());
  ASSERT_TRUE(LoadWalletFromFile(dir_.path()).ok());
  ASSERT_TRUE(wallet_->SaveToFileEncrypted(dir_.path(), key.bytes(), master.config.enc_salt).ok());
  Wallet w = *LoadWalletFromFile(dir_.path());
  ASSERT_TRUE(w.DecryptWithPassword("geheim").ok());
  const std::string out = console_.text();
  EXPECT_THAT(out, Not(HasSubstr(wallet_->private_key().substr(0, 32))));
  EXPECT_THAT(out, Not(HasSubstr("geheim")));
  EXPECT_THAT(out, Not(HasSubstr(util::HexEncode(key.bytes()))));
}

}  // namespace
}  // namespace zovuduv::core
