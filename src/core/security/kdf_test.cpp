#include "core/security/kdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/security/test_support.h"
#include "util/hex.h"

namespace zovuduv::core {
namespace {

constexpr char kSalt[] = "000102030405060708090a0b0c0d0e0f";

// Pins the production parameters (Argon2id v1.3, t=3, 64 MiB, 4 lanes, 32 bytes) and the
// input encoding (UTF-8 password, hex-decoded salt); the expected value comes from a direct
// libargon2 call with those parameters.
TEST(KdfTest, ProductionParametersKnownAnswer) {
  constexpr char kExpected[] = "842a192cf374feafcc8973984df9b5e4da410254dc03126b082601d6c0424ae8";
  util::Result<std::string> hash = HashPassword("p\xc3\xa4sswort", kSalt);
  ASSERT_TRUE(hash.ok()) << hash.error().message();
  EXPECT_EQ(*hash, kExpected);
  util::Result<EncryptionKey> key = DeriveEncryptionKey("p\xc3\xa4sswort", kSalt);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(util::HexEncode(key->bytes()), kExpected);
}

// The test-only low cost holds exactly while its scopes live, nested ones included, so no
// test leaks it into the production known answer above.
TEST(KdfTest, FastCostEndsWithItsScope) {
  constexpr char kProduction[] = "842a192cf374feafcc8973984df9b5e4da410254dc03126b082601d6c0424ae8";
  std::string fast;
  {
    testing::ScopedFastKdf outer;
    fast = *HashPassword("p\xc3\xa4sswort", kSalt);
    EXPECT_NE(fast, kProduction);
    { testing::ScopedFastKdf inner; }
    EXPECT_EQ(*HashPassword("p\xc3\xa4sswort", kSalt), fast) << "the inner scope ended it";
  }
  EXPECT_EQ(*HashPassword("p\xc3\xa4sswort", kSalt), kProduction);
}

class FastKdfTest : public ::testing::Test {
 protected:
  testing::ScopedFastKdf fast_;
};

TEST_F(FastKdfTest, DeterministicAndBoundToPasswordAndSalt) {
  const std::string h = *HashPassword("geheim", kSalt);
  EXPECT_THAT(h, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(*HashPassword("geheim", kSalt), h);
  EXPECT_EQ(util::HexEncode(DeriveEncryptionKey("geheim", kSalt)->bytes()), h);
  EXPECT_NE(*HashPassword("geheim!", kSalt), h);
  EXPECT_NE(*HashPassword("geheim", "ff0102030405060708090a0b0c0d0e0f"), h);
}

TEST_F(FastKdfTest, SaltIsReadUpToTheFirstBadDigitPair) {
  const std::string h = *HashPassword("pw", "0011223344556677");
  struct Case {
    const char* salt;
    bool same;
  };
  const Case cases[] = {
      {"0011223344556677", true},      {"0011223344556677zz99", true},  // stops at "zz"
      {"00112233445566778", true},    // a lone last digit is dropped
      {"00112233445566770z", true},   // a pair with one bad digit is dropped whole
      {"0011223344556677AA", false},  // upper case is valid hex: one more byte
      {"00112233445566778899", false},
  };
  for (const Case& c : cases) {
    util::Result<std::string> got = HashPassword("pw", c.salt);
    ASSERT_TRUE(got.ok()) << c.salt;
    EXPECT_EQ(*got == h, c.same) << c.salt;
  }
  EXPECT_EQ(*HashPassword("pw", "ABCDEF0123456789"), *HashPassword("pw", "abcdef0123456789"));
}

TEST_F(FastKdfTest, SaltUnderEightBytesFails) {
  for (const char* salt : {"", "zz", "00112233445566", "001122334455667"}) {
    util::Result<std::string> got = HashPassword("pw", salt);
    ASSERT_FALSE(got.ok()) << salt;
    EXPECT_EQ(got.error().message(), "argon2id fehlgeschlagen: Salt is too short");
    EXPECT_FALSE(DeriveEncryptionKey("pw", salt).ok());
    EXPECT_FALSE(PasswordMatches("pw", salt, ""));
  }
}

TEST_F(FastKdfTest, PasswordMatchesOnlyTheExactHash) {
  const std::string h = *HashPassword("richtig", kSalt);
  std::string upper = h;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(PasswordMatches("richtig", kSalt, h));
  EXPECT_FALSE(PasswordMatches("falsch", kSalt, h));
  EXPECT_FALSE(PasswordMatches("richtig", kSalt, upper));
  EXPECT_FALSE(PasswordMatches("richtig", kSalt, h.substr(0, 63)));
  EXPECT_FALSE(PasswordMatches("richtig", kSalt, h + "0"));
  // A blank record must not accept anything, not even a blank password.
  EXPECT_FALSE(PasswordMatches("", kSalt, ""));
}

TEST(SaltTest, SixteenFreshBytes) {
  const std::string a = *GenerateSalt();
  const std::string b = *GenerateSalt();
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zovuduv::core
