#include "core/security/master.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/security/bip39.h"
#include "core/security/kdf.h"
#include "core/security/test_support.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::core {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::vector<std::string> Words(const std::string& phrase) {
  std::vector<std::string> out;
  std::istringstream in(phrase);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(Bip39Test, TheEnglishList) {
  const auto words = internal::Bip39EnglishWords();
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words.back(), "zoo");
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
}

TEST(RecoverySeedTest, ElevenBitsPerWordMostSignificantFirst) {
  const auto words = internal::Bip39EnglishWords();
  auto repeat = [](std::string_view w, int n) {
    std::vector<std::string> v(n, std::string(w));
    return v;
  };
  struct Case {
    const char* name;
    std::array<uint8_t, kRecoveryEntropySize> entropy;
    std::vector<std::string> words;
  };
  std::array<uint8_t, kRecoveryEntropySize> zeros{}, ones{}, second{}, third{};
  ones.fill(0xff);
  second[1] = 32;  // bit 10: the last bit of the first word
  third[2] = 4;    // bit 21: the last bit of the second word
  std::vector<std::string> second_words = repeat(words[0], 15);
  second_words.insert(second_words.begin(), std::string(words[1]));
  std::vector<std::string> third_words = repeat(words[0], 14);
  third_words.insert(third_words.begin(), {std::string(words[0]), std::string(words[1])});
  const Case cases[] = {
      {"zero bytes", zeros, repeat("abandon", 16)},
      {"bytes of 255", ones, repeat("zoo", 16)},
      {"0, 32, zeros", second, second_words},
      {"0, 0, 4, zeros", third, third_words},
  };
  for (const Case& c : cases) {
    const std::string phrase = RecoverySeedFromEntropy(c.entropy);
    EXPECT_EQ(Words(phrase), c.words) << c.name;
    EXPECT_EQ(phrase.find("  "), std::string::npos);
    EXPECT_NE(phrase.back(), ' ');
  }
}

TEST(RecoverySeedTest, GeneratedPhrasesUseTheListAndDiffer) {
  const auto list = internal::Bip39EnglishWords();
  const std::set<std::string_view> known(list.begin(), list.end());
  const std::string a = GenerateRecoverySeed();
  const std::vector<std::string> words = Words(a);
  ASSERT_EQ(words.size(), kRecoveryWordCount);
  for (const std::string& w : words) EXPECT_TRUE(known.count(w)) << w;
  EXPECT_NE(GenerateRecoverySeed(), a);
}

class MasterPasswordTest : public ::testing::Test {
 protected:
  std::string MasterPath() const { return dir_.path() + "/master.json"; }

  testing::ScopedFastKdf fast_;
  testsupport::TempDir dir_{"master"};
};

TEST_F(MasterPasswordTest, SetupWritesAPrivateRecordThatChecksPasswordAndPhrase) {
  util::Result<MasterSetup> setup = SetupMasterPassword(dir_.path() + "/a/b", "geheim");
  ASSERT_TRUE(setup.ok()) << setup.error().message();
  const MasterConfig& c = setup->config;
  EXPECT_THAT(c.password_hash, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(c.recovery_seed_hash, MatchesRegex("[0-9a-f]{64}"));
  for (const std::string* salt : {&c.salt, &c.enc_salt, &c.recovery_salt}) {
    EXPECT_THAT(*salt, MatchesRegex("[0-9a-f]{32}"));
  }
  EXPECT_EQ(std::set<std::string>({c.salt, c.enc_salt, c.recovery_salt}).size(), 3u);
  EXPECT_EQ(Words(setup->recovery_phrase).size(), kRecoveryWordCount);

  const std::string path = dir_.path() + "/a/b/master.json";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Neither the password nor the phrase reaches the disk.
  const std::string text = *util::ReadFile(path);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("geheim")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(Words(setup->recovery_phrase)[0] + " ")));

  util::Result<MasterConfig> loaded = LoadMasterConfig(dir_.path() + "/a/b");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, c);
  EXPECT_TRUE(VerifyMasterPassword(*loaded, "geheim"));
  EXPECT_FALSE(VerifyMasterPassword(*loaded, "Geheim"));
  EXPECT_TRUE(VerifyRecoverySeed(*loaded, setup->recovery_phrase));
  EXPECT_FALSE(VerifyRecoverySeed(*loaded, setup->recovery_phrase + " "));
  EXPECT_FALSE(VerifyRecoverySeed(*loaded, " " + setup->recovery_phrase));
  // The phrase is no second password and the password no phrase.
  EXPECT_FALSE(VerifyRecoverySeed(*loaded, "geheim"));
  EXPECT_FALSE(VerifyMasterPassword(*loaded, setup->recovery_phrase));
}

TEST_F(MasterPasswordTest, PasswordLengthCountsUtf8Bytes) {
  struct Case {
    const char* password;
    bool accepted;
  };
  const Case cases[] = {
      {"", false},
      {"abc", false},
      {"\xc3\xa4"
       "b",
       false},  // "äb": two characters, 3 bytes
      {"abcd", true},
      {"\xc3\xa4"
       "bc",
       true},  // "äbc": 4 bytes
  };
  for (const Case& c : cases) {
    util::Result<MasterSetup> r = SetupMasterPassword(dir_.path(), c.password);
    EXPECT_EQ(r.ok(), c.accepted) << c.password;
    if (!c.accepted) {
      EXPECT_EQ(r.error().message(), "passwort muss mindestens 4 Zeichen lang sein");
      EXPECT_FALSE(IsMasterPasswordSet(dir_.path()));
    }
  }
}

TEST_F(MasterPasswordTest, FileLayout) {
  MasterConfig c{"h", "s", "e", "r", "rs"};
  EXPECT_EQ(EncodeMasterConfig(c),
            "{\n"
            "  \"password_hash\": \"h\",\n"
            "  \"salt\": \"s\",\n"
            "  \"enc_salt\": \"e\",\n"
            "  \"recovery_seed_hash\": \"r\",\n"
            "  \"recovery_salt\": \"rs\"\n"
            "}");
}

TEST_F(MasterPasswordTest, NewSetupReplacesEverything) {
  const MasterSetup first = *SetupMasterPassword(dir_.path(), "erstes");
  const MasterSetup second = *SetupMasterPassword(dir_.path(), "zweites");
  const MasterConfig loaded = *LoadMasterConfig(dir_.path());
  EXPECT_EQ(loaded, second.config);
  EXPECT_NE(loaded.enc_salt, first.config.enc_salt);
  EXPECT_FALSE(VerifyMasterPassword(loaded, "erstes"));
  EXPECT_FALSE(VerifyRecoverySeed(loaded, first.recovery_phrase));
  EXPECT_TRUE(VerifyRecoverySeed(loaded, second.recovery_phrase));
}

TEST_F(MasterPasswordTest, FailedWriteKeepsTheOldRecord) {
  const MasterSetup first = *SetupMasterPassword(dir_.path(), "erstes");
  const std::string before = *util::ReadFile(MasterPath());
  {
    testing::ScopedFileSizeLimit limit(100);
    util::Result<MasterSetup> r = SetupMasterPassword(dir_.path(), "zweites");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("File too large"));
  }
  EXPECT_EQ(*util::ReadFile(MasterPath()), before);
  EXPECT_TRUE(VerifyMasterPassword(*LoadMasterConfig(dir_.path()), "erstes"));
}

TEST_F(MasterPasswordTest, RecoveryNeedsHashAndSalt) {
  const MasterSetup s = *SetupMasterPassword(dir_.path(), "geheim");
  MasterConfig no_salt = s.config;
  no_salt.recovery_salt.clear();
  MasterConfig no_hash = s.config;
  no_hash.recovery_seed_hash.clear();
  EXPECT_FALSE(VerifyRecoverySeed(no_salt, s.recovery_phrase));
  EXPECT_FALSE(VerifyRecoverySeed(no_hash, s.recovery_phrase));
  EXPECT_FALSE(VerifyRecoverySeed(no_hash, ""));
}

TEST_F(MasterPasswordTest, ResetAndPresence) {
  EXPECT_FALSE(IsMasterPasswordSet(dir_.path()));
  ASSERT_TRUE(SetupMasterPassword(dir_.path(), "geheim").ok());
  EXPECT_TRUE(IsMasterPasswordSet(dir_.path()));
  ASSERT_TRUE(ResetMasterPassword(dir_.path()).ok());
  EXPECT_FALSE(IsMasterPasswordSet(dir_.path()));
  util::Result<> again = ResetMasterPassword(dir_.path());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "remove " + MasterPath() + ": No such file or directory");
  EXPECT_FALSE(IsMasterPasswordSet(dir_.path() + "/missing"));
}

TEST_F(MasterPasswordTest, LoadErrors) {
  util::Result<MasterConfig> r = LoadMasterConfig(dir_.path());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("No such file or directory"));

  ASSERT_TRUE(util::WriteFileAtomic(MasterPath(), "{\"salt\": 5}").ok());
  r = LoadMasterConfig(dir_.path());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("json: cannot unmarshal"));

  ASSERT_TRUE(util::WriteFileAtomic(MasterPath(), "{\"salt\": ").ok());
  EXPECT_FALSE(LoadMasterConfig(dir_.path()).ok());

  // Unknown keys are ignored, absent ones stay empty.
  ASSERT_TRUE(util::WriteFileAtomic(MasterPath(), "{\"salt\": \"ab\", \"x\": 1}").ok());
  r = LoadMasterConfig(dir_.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->salt, "ab");
  EXPECT_TRUE(r->password_hash.empty());
  EXPECT_FALSE(VerifyMasterPassword(*r, ""));
}

}  // namespace
}  // namespace zovuduv::core
