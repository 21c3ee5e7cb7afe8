#include "core/session/session.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>

#include "core/security/kdf.h"
#include "core/security/test_support.h"
#include "testsupport/temp_dir.h"
#include "util/clock.h"
#include "util/file.h"

namespace zovuduv::core {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr char kSecret[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class SessionTest : public ::testing::Test {
 protected:
  std::string SessionPath() const { return dir_.path() + "/session.json"; }

  testing::ScopedFastKdf fast_;
  testsupport::TempDir dir_{"session"};
  util::FakeClock clock_{util::WallTime(seconds(1'700'000'000))};
  util::ScopedClock use_clock_{&clock_};
};

TEST_F(SessionTest, TokenLayoutKnownAnswer) {
  // Expiry 1700000000 + 7 days; the HMAC was computed independently (Python's hmac module).
  util::Result<std::string> token = GenerateSessionToken(kSecret, kSessionTokenValidity);
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(*token,
            "31373030363034383030."
            "c9b1c5e452e8cc7d1e8694543bc9aa2a50f9891732a81ce86d6f6638dd3febad");
  EXPECT_TRUE(ValidateSessionToken(kSecret, *token));
  // Upper-case secret hex is the same secret.
  std::string upper = kSecret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ValidateSessionToken(upper, *token));
}

TEST_F(SessionTest, ValidUntilTheExpirySecond) {
  const std::string token = *GenerateSessionToken(kSecret, seconds(60));
  clock_.Advance(seconds(59));
  EXPECT_TRUE(ValidateSessionToken(kSecret, token));
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(ValidateSessionToken(kSecret, token));
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(ValidateSessionToken(kSecret, token));
  clock_.Advance(seconds(3600));
  EXPECT_FALSE(ValidateSessionToken(kSecret, token));

  EXPECT_FALSE(ValidateSessionToken(kSecret, *GenerateSessionToken(kSecret, seconds(0))));
  EXPECT_FALSE(ValidateSessionToken(kSecret, *GenerateSessionToken(kSecret, seconds(-5))));
  // now + validity is cut down to its whole second: at x.7 s, 0.2 s of validity end at x.
  clock_.Advance(std::chrono::milliseconds(700));
  EXPECT_FALSE(ValidateSessionToken(
      kSecret, *GenerateSessionToken(kSecret, std::chrono::milliseconds(200))));
  EXPECT_TRUE(ValidateSessionToken(kSecret,
                                   *GenerateSessionToken(kSecret, std::chrono::milliseconds(300))));
}

TEST_F(SessionTest, MalformedOrForeignTokensAreRefused) {
  const std::string token = *GenerateSessionToken(kSecret, seconds(60));
  const size_t dot = token.find('.');
  const std::string head = token.substr(0, dot);
  const std::string mac = token.substr(dot + 1);
  std::string upper_mac = mac;
  for (char& c : upper_mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper_mac, mac);
  const std::string other_secret(64, 'a');
  struct Case {
    const char* name;
    std::string secret;
    std::string token;
  };
  const Case cases[] = {
      {"upper-case HMAC", kSecret, head + "." + upper_mac},
      {"no full stop", kSecret, head + mac},
      {"leading full stop", kSecret, "." + mac},
      {"trailing full stop", kSecret, head + "."},
      {"two full stops", kSecret, head + "." + mac + ".00"},
      {"first part not hex", kSecret, "zz." + mac},
      {"first part changed", kSecret, "31373030303030313030." + mac},
      {"HMAC cut short", kSecret, head + "." + mac.substr(0, 63)},
      {"empty", kSecret, ""},
      {"another secret", other_secret, token},
      {"secret not hex", "zz", token},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ValidateSessionToken(c.secret, c.token)) << c.name;
  }
  EXPECT_TRUE(ValidateSessionToken(kSecret, token));
}

TEST_F(SessionTest, ShortOrBadSecretsAreRefused) {
  util::Result<std::string> r = GenerateSessionToken("zz", seconds(60));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "token-secret ungueltig: encoding/hex: invalid byte: U+007A 'z'");
  r = GenerateSessionToken("", seconds(60));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "token-secret ungueltig: zu kurz (0 Bytes, mindestens 16)");
  EXPECT_TRUE(GenerateSessionToken(std::string(32, '1'), seconds(60)).ok());
  // A record with a blank secret must not accept a token anyone can compute: HMAC with an
  // empty key over "1800000000" (made with Python's hmac module).
  EXPECT_FALSE(
      ValidateSessionToken("",
                           "31383030303030303030."
                           "aed45b055afdc37f3c0be8b366e68ef62ca68c0af72813e064eb6fcce61a4b68"));
}

TEST_F(SessionTest, SetupWritesAPrivateRecord) {
  util::Result<SessionConfig> c = SetupSessionPassword(dir_.path() + "/neu", "geheim", "Knoten");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_THAT(c->session_password_hash, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(c->session_salt, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(c->token_secret, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(c->dashboard_name, "Knoten");
  const std::string path = dir_.path() + "/neu/session.json";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(*util::ReadFile(path), ::testing::Not(HasSubstr("geheim")));

  util::Result<SessionConfig> loaded = LoadSessionConfig(dir_.path() + "/neu");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, *c);
  EXPECT_TRUE(VerifySessionPassword(*loaded, "geheim"));
  EXPECT_FALSE(VerifySessionPassword(*loaded, "geheim "));
  EXPECT_TRUE(ValidateSessionToken(loaded->token_secret,
                                   *GenerateSessionToken(c->token_secret, seconds(60))));
}

TEST_F(SessionTest, PasswordLengthCountsUtf8Bytes) {
  util::Result<SessionConfig> r = SetupSessionPassword(dir_.path(),
                                                       "\xc3\xa4"
                                                       "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "session-passwort muss mindestens 4 Zeichen lang sein");
  EXPECT_FALSE(util::FileExists(SessionPath()));
  EXPECT_TRUE(SetupSessionPassword(dir_.path(),
                                   "\xc3\xa4"
                                   "bc")
                  .ok());
}

TEST_F(SessionTest, NewSetupInvalidatesEveryEarlierToken) {
  const SessionConfig first = *SetupSessionPassword(dir_.path(), "erstes");
  const std::string token = *GenerateSessionToken(first.token_secret, kSessionTokenValidity);
  const SessionConfig second = *SetupSessionPassword(dir_.path(), "zweites");
  EXPECT_NE(second.token_secret, first.token_secret);
  const SessionConfig loaded = *LoadSessionConfig(dir_.path());
  EXPECT_FALSE(ValidateSessionToken(loaded.token_secret, token));
  EXPECT_FALSE(VerifySessionPassword(loaded, "erstes"));
  EXPECT_TRUE(VerifySessionPassword(loaded, "zweites"));

  // Another data directory's secret doesn't accept it either.
  testsupport::TempDir other{"session"};
  const SessionConfig foreign = *SetupSessionPassword(other.path(), "erstes");
  EXPECT_FALSE(ValidateSessionToken(foreign.token_secret,
                                    *GenerateSessionToken(loaded.token_secret, seconds(60))));
}

TEST_F(SessionTest, FileLayoutAndDashboardName) {
  SessionConfig c{"h", "s", "t", ""};
  EXPECT_EQ(EncodeSessionConfig(c),
            "{\n  \"session_password_hash\": \"h\",\n  \"session_salt\": \"s\",\n"
            "  \"token_secret\": \"t\"\n}");
  c.dashboard_name = "<Mein Knoten>";
  EXPECT_EQ(EncodeSessionConfig(c),
            "{\n  \"session_password_hash\": \"h\",\n  \"session_salt\": \"s\",\n"
            "  \"token_secret\": \"t\",\n  \"dashboard_name\": \"\\u003cMein Knoten\\u003e\"\n}");

  SessionConfig cfg = *SetupSessionPassword(dir_.path(), "geheim");
  ASSERT_TRUE(UpdateDashboardName(dir_.path(), &cfg, "Zuhause").ok());
  EXPECT_EQ(LoadSessionConfig(dir_.path())->dashboard_name, "Zuhause");
  ASSERT_TRUE(UpdateDashboardName(dir_.path(), &cfg, "").ok());
  EXPECT_THAT(*util::ReadFile(SessionPath()), ::testing::Not(HasSubstr("dashboard_name")));
  EXPECT_EQ(*LoadSessionConfig(dir_.path()), cfg);

  // The folder isn't created here; the record in memory keeps the name anyway.
  util::Result<> r = UpdateDashboardName(dir_.path() + "/fehlt", &cfg, "Weg");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("No such file or directory"));
  EXPECT_EQ(cfg.dashboard_name, "Weg");
}

TEST_F(SessionTest, FailedWriteKeepsTheOldRecord) {
  SessionConfig cfg = *SetupSessionPassword(dir_.path(), "geheim");
  const std::string before = *util::ReadFile(SessionPath());
  {
    testing::ScopedFileSizeLimit limit(64);
    util::Result<> r = UpdateDashboardName(dir_.path(), &cfg, "Neuer Name");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("File too large"));
    EXPECT_FALSE(SetupSessionPassword(dir_.path(), "anderes").ok());
  }
  EXPECT_EQ(*util::ReadFile(SessionPath()), before);
}

TEST_F(SessionTest, ResetAndLoadErrors) {
  EXPECT_TRUE(ResetSessionPassword(dir_.path()).ok());
  util::Result<SessionConfig> r = LoadSessionConfig(dir_.path());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("No such file or directory"));
  ASSERT_TRUE(SetupSessionPassword(dir_.path(), "geheim").ok());
  ASSERT_TRUE(ResetSessionPassword(dir_.path()).ok());
  EXPECT_FALSE(util::FileExists(SessionPath()));
  EXPECT_TRUE(ResetSessionPassword(dir_.path()).ok());

  ASSERT_TRUE(util::WriteFileAtomic(SessionPath(), "{\"token_secret\": true}").ok());
  r = LoadSessionConfig(dir_.path());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("json: cannot unmarshal"));
}

}  // namespace
}  // namespace zovuduv::core
