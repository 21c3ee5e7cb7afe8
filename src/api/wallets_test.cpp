/*
 * Checks the wallet list against a real temporary folder: which names it accepts, which default
 * names it hands out, and whether memory, index file and folders still agree after a change
 * succeeds or fails. Key writes and folder moves go through functions passed in, so a test can
 * make either step fail on purpose. What reached the disk is read back from the index file or
 * through a second instance, not taken from the list under test.
 */
#include "api/wallets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/wallet/test_wallets.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

namespace fs = std::filesystem;
using core::testing::TestWallet;

util::Result<> PlainWriter(const core::Wallet& w, const std::string& folder) {
  return w.SaveToFile(folder);
}

class WalletsTest : public ::testing::Test {
 protected:
  std::string Index() const { return dir_.File(std::string(kWalletsIndexFile)); }
  // Reads the names from the file itself, in stored order. A missing, unparsable or non-array
  // index gives an empty vector, while an entry without a string "name" throws and fails the test.
  std::vector<std::string> IndexNames() const {
    std::vector<std::string> out;
    auto text = util::ReadFile(Index());
    if (!text.ok()) return out;
    auto v = util::json::Parse(*text);
    if (!v.ok() || !v->is_array()) return out;
    for (const auto& e : v->get_array()) out.emplace_back(e.at("name").as_string());
    return out;
  }

  // Must stay declared before wallets_, whose initializer takes the path of this folder.
  testsupport::TempDir dir_{"wallets"};
  Wallets wallets_{dir_.path()};
};

// Covers both sides of the length limit (64 passes, 65 does not). "." and ".." consist of allowed
// characters but would name the wallets folder or its parent, and "ü" fails because its UTF-8
// bytes lie outside the allowed set.
TEST(WalletNameTest, Rule) {
  const struct {
    std::string name;
    bool valid;
  } kCases[] = {
      {"Wallet-1", true}, {"a.b_c-D9", true}, {std::string(64, 'x'), true},
      {"", false},        {".", false},       {"..", false},
      {"a/b", false},     {"a b", false},     {std::string(65, 'x'), false},
      {"ü", false},       {"..\\x", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(ValidWalletName(c.name), c.valid) << c.name;
}

TEST_F(WalletsTest, DefaultNamesNeverReuseAFolder) {
  EXPECT_EQ(wallets_.Add("", TestWallet(0), PlainWriter, true).entry.name, "Wallet-1");
  EXPECT_EQ(wallets_.Add("", TestWallet(1), PlainWriter, true).entry.name, "Wallet-2");
  ASSERT_EQ(wallets_.RemoveByName("Wallet-1").removed.size(), 1u);
  EXPECT_FALSE(fs::exists(wallets_.FolderOf("Wallet-1")));
  // One entry left: "Wallet-2" is taken, so the next is Wallet-3; a folder no entry lists
  // (an unreadable index left it) is skipped as well.
  EXPECT_EQ(wallets_.Add("", TestWallet(0), PlainWriter, true).entry.name, "Wallet-3");
  // With two entries the search starts at 3: Wallet-3 is listed, Wallet-4 exists only as a folder,
  // so Wallet-5 is the first free name.
  ASSERT_TRUE(util::MakeDirs(wallets_.FolderOf("Wallet-4")).ok());
  EXPECT_EQ(wallets_.Add("", TestWallet(2), PlainWriter, true).entry.name, "Wallet-5");
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Wallet-2", "Wallet-3", "Wallet-5"}));

  // A name or address in use, or a stray folder by that name, is refused.
  EXPECT_EQ(wallets_.Add("Wallet-2", TestWallet(3), PlainWriter, true).status, 409);
  EXPECT_EQ(wallets_.Add("Wallet-4", TestWallet(3), PlainWriter, true).error, kWalletNameTaken);
  // The name is free here; the refusal comes from the address, which Wallet-3 has held since it
  // was added again.
  const WalletsReply same = wallets_.Add("neu", TestWallet(0), PlainWriter, true);
  EXPECT_EQ(same.status, 409);
  EXPECT_EQ(same.error, "Adresse bereits als eigenstaendiges Wallet registriert");
  EXPECT_EQ(wallets_.Add("a/b", TestWallet(3), PlainWriter, true).error, kWalletNameRule);

  Wallets reloaded(dir_.path());
  reloaded.Load();
  EXPECT_EQ(reloaded.List(), wallets_.List());
  // The index holds no key, so the key file is loaded as well to show that the folder belongs to
  // the listed address.
  auto key = core::LoadWalletFromFile(wallets_.FolderOf("Wallet-3"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->address(), TestWallet(0).address());
}

// The key file is written before the index: a failed write leaves no entry and no folder.
TEST_F(WalletsTest, FailedKeyWriteAddsNothing) {
  const std::string folder = dir_.File(std::string(kWalletsFolder));
  const struct {
    const char* what;
    std::function<bool()> arrange;  // false: not applicable here
    WalletFileWriter writer;
  } kCases[] = {
      {"read-only wallets folder",
       [&] {
         // Permission bits do not stop root, so this case would not fail as intended and is
         // skipped.
         if (::geteuid() == 0) return false;  // root writes anyway
         EXPECT_TRUE(util::MakeDirs(folder, 0500).ok());
         fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
         return true;
       },
       PlainWriter},
      {"a file where the wallets folder belongs",
       [&] { return util::WriteFileAtomic(folder, "x").ok(); }, PlainWriter},
      {"the writer fails", [] { return true; },
       [](const core::Wallet&, const std::string&) -> util::Result<> {
         return util::Error("platte voll");
       }},
  };
  // The cases share one wallets_, so an entry left by one would show up in the next. Each starts
  // by removing what the previous one left, be it a locked folder or a plain file; the error_code
  // overloads tolerate the first pass, where nothing exists yet.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all, ec);
    fs::remove_all(folder, ec);
    if (!c.arrange()) continue;
    const WalletsReply r = wallets_.Add("konto", TestWallet(0), c.writer, true);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.error.starts_with("Wallet-Datei speichern fehlgeschlagen: ")) << r.error;
    EXPECT_TRUE(wallets_.List().empty());
    EXPECT_FALSE(util::FileExists(Index()));
    // Also holds when the wallets folder is a plain file: exists() treats a path below a file as
    // not found.
    EXPECT_FALSE(fs::exists(wallets_.FolderOf("konto")));
  }
  std::error_code ec;
  fs::permissions(folder, fs::perms::owner_all, ec);
}

TEST_F(WalletsTest, RenameMovesTheFolderFirst) {
  bool fail_moves = true;
  // The mover reads fail_moves by reference, so the same instance first fails its moves and later
  // performs them.
  Wallets w(dir_.path(), [&](const std::string& from, const std::string& to) -> util::Result<> {
    if (fail_moves) return util::Error("geraet belegt");
    fs::rename(from, to);
    return util::Ok();
  });
  const std::string address = TestWallet(0).address();
  ASSERT_TRUE(w.Add("alt", TestWallet(0), PlainWriter, false).ok());
  ASSERT_TRUE(w.Add("zwei", TestWallet(1), PlainWriter, false).ok());

  const WalletsReply failed = w.Rename(address, "neu");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error, "Wallet-Ordner umbenennen fehlgeschlagen: geraet belegt");
  EXPECT_EQ(w.FindByAddress(address)->name, "alt");
  EXPECT_TRUE(fs::exists(w.FolderOf("alt")));
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"alt", "zwei"}));

  fail_moves = false;
  // The rows build on each other: refusals leave "alt", the fifth row renames the entry that the
  // fourth left as "neu". Reordering them changes the expected names.
  const struct {
    std::string name;
    int status;
    std::string now;  // the entry's name afterwards
  } kCases[] = {
      {"..", 400, "alt"},
      {"a/b", 400, "alt"},
      {"zwei", 409, "alt"},
      {"neu", 200, "neu"},
      {"", 200, "Wallet-" + address.substr(0, 8)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const WalletsReply r = w.Rename(address, c.name);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(w.FindByAddress(address)->name, c.now);
    EXPECT_TRUE(fs::exists(w.FolderOf(c.now)));
  }
  // A renamed entry keeps its place in the index, ahead of "zwei".
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Wallet-" + address.substr(0, 8), "zwei"}));
  EXPECT_EQ(w.Rename("zide-unbekannt", "x").status, 404);
}

TEST_F(WalletsTest, UnreadableIndexListsNothing) {
  // JSON cut off in the middle of an object, as a partly written file would be.
  ASSERT_TRUE(util::WriteFileAtomic(Index(), "[{\"name\":").ok());
  wallets_.Load();
  EXPECT_TRUE(wallets_.List().empty());
}

}  // namespace
}  // namespace zovuduv::api
