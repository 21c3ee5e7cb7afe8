/*
 * Runs LoadOrCreateKey on real files, with a temporary directory as the data directory, and
 * damages or removes files between loads. Load reduces a key to its peer identity, so equal
 * results mean that the same key survived, while byte comparisons show which files were written,
 * moved or left alone. The fake clock makes the suffix of files moved aside predictable.
 */
#include "network/identity_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "network/test_support.h"
#include "p2p/peer_id.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::network {
namespace {

namespace fs = std::filesystem;
using testing::CountLogs;

class IdentityKeyTest : public ::testing::Test {
 protected:
  std::string Dir(const std::string& name) const { return tmp_.File(name); }
  std::string KeyFile(const std::string& name) const { return Dir(name) + "/p2p_identity.key"; }
  std::string Backup(const std::string& name) const { return BackupKeyPath(tmp_.path(), name); }
  // Uses one name for both folder and node, which keeps the rule that the node folder is the data
  // directory plus the node name.
  p2p::PeerId Load(const std::string& name) {
    auto key = LoadOrCreateKey(Dir(name), name, &clock_);
    EXPECT_TRUE(key.ok());
    return p2p::PeerId::FromPublicKey(key.value().public_key());
  }
  // A missing file reads as "", so comparing with a real key also proves that the file exists.
  static std::string Bytes(const std::string& path) { return util::ReadFile(path).value_or(""); }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and leaves the permission bits.
    return st.st_mode & 0777;
  }

  testsupport::TempDir tmp_{"identity"};
  util::FakeClock clock_;
};

TEST_F(IdentityKeyTest, FirstStartWritesBothFilesAliveSecondWritesNothing) {
  const p2p::PeerId id = Load("n1");
  const std::string key = Bytes(KeyFile("n1"));
  // Checked first, because two missing files would both read as "" and pass the comparison below.
  ASSERT_EQ(key.size(), p2p::kKeyFileSize);
  EXPECT_EQ(Bytes(Backup("n1")), key);
  EXPECT_EQ(Mode(KeyFile("n1")), 0600u);
  EXPECT_EQ(Mode(Backup("n1")), 0600u);

  // Rewriting the same bytes would not show in the content, but it would in the write time.
  const auto before = fs::last_write_time(KeyFile("n1"));
  const auto backup_before = fs::last_write_time(Backup("n1"));
  EXPECT_EQ(Load("n1"), id);
  EXPECT_EQ(fs::last_write_time(KeyFile("n1")), before);
  EXPECT_EQ(fs::last_write_time(Backup("n1")), backup_before);
}

TEST_F(IdentityKeyTest, RecoveryPaths) {
  const p2p::PeerId id = Load("n1");
  const std::string key = Bytes(KeyFile("n1"));

  // Deleted node folder: back from the backup.
  fs::remove_all(Dir("n1"));
  const int logged = CountLogs("P2P-Identitaet aus Backup wiederhergestellt");
  EXPECT_EQ(Load("n1"), id);
  EXPECT_EQ(Bytes(KeyFile("n1")), key);
  EXPECT_EQ(Mode(KeyFile("n1")), 0600u);
  EXPECT_EQ(CountLogs("P2P-Identitaet aus Backup wiederhergestellt"), logged + 1);

  // Deleted backup: rewritten from the key file.
  fs::remove(Backup("n1"));
  EXPECT_EQ(Load("n1"), id);
  EXPECT_EQ(Bytes(Backup("n1")), key);

  // A differing backup is left alone while the key file parses.
  ASSERT_TRUE(util::WriteFileAtomic(Backup("n1"), "other", 0600).ok());
  EXPECT_EQ(Load("n1"), id);
  // The text is no key, yet nothing complains: with a valid key file only the existence of the
  // backup is checked, never its content.
  EXPECT_EQ(Bytes(Backup("n1")), "other");
}

TEST_F(IdentityKeyTest, RenamedNodeTakesAndMovesItsOldBackup) {
  const p2p::PeerId old_id = Load("alpha");
  const std::string key = Bytes(KeyFile("alpha"));
  // Removing the folder is what frees the backup; with it in place "beta" would get a new key.
  fs::remove_all(Dir("alpha"));
  EXPECT_EQ(Load("beta"), old_id);
  EXPECT_EQ(Bytes(KeyFile("beta")), key);
  EXPECT_EQ(Bytes(Backup("beta")), key);
  EXPECT_FALSE(fs::exists(Backup("alpha")));
  EXPECT_GE(CountLogs("P2P-Identitaet aus p2p_identity_alpha.key wiederhergestellt "
                      "(Node-Name geaendert)"),
            1);
}

TEST_F(IdentityKeyTest, NewLocalNodeNeverTakesALiveNodesKey) {
  const p2p::PeerId a = Load("A");
  const p2p::PeerId b = Load("B");
  // The backups of A and B both lie in the data directory by now, but their folders exist, so
  // neither is a candidate and C gets a new key.
  const p2p::PeerId c = Load("C");
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_TRUE(fs::exists(Backup("A")));
  EXPECT_TRUE(fs::exists(Backup("B")));
  EXPECT_EQ(Load("A"), a);
  EXPECT_EQ(Load("B"), b);
}

TEST_F(IdentityKeyTest, CorruptFilesAreMovedAside) {
  // The folder is made by hand because the damaged key file must be there before the first load.
  ASSERT_TRUE(util::MakeDirs(Dir("n1")).ok());
  ASSERT_TRUE(util::WriteFileAtomic(KeyFile("n1"), "garbage", 0600).ok());
  ASSERT_TRUE(util::WriteFileAtomic(Backup("n1"), std::string(68, 'x'), 0600).ok());
  const p2p::PeerId id = Load("n1");
  // The clock has not moved since the load, so this is the same second that went into the file
  // names.
  const std::string unix = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
  EXPECT_EQ(Bytes(KeyFile("n1") + ".corrupt-" + unix), "garbage");
  EXPECT_EQ(Bytes(Backup("n1") + ".corrupt-" + unix), std::string(68, 'x'));
  EXPECT_EQ(Bytes(KeyFile("n1")).size(), p2p::kKeyFileSize);
  // The same identity again shows that the new key really replaced the damaged files.
  EXPECT_EQ(Load("n1"), id);

  // A foreign backup that does not parse: a new key, and that file is not ours to move.
  ASSERT_TRUE(util::WriteFileAtomic(Backup("gone"), "bad", 0600).ok());
  // "gone" has no folder, so its backup is the one candidate; the backup of "n1" is passed over
  // because that node's folder exists.
  const p2p::PeerId fresh = Load("n2");
  EXPECT_NE(fresh, id);
  EXPECT_EQ(Bytes(Backup("gone")), "bad");
}

}  // namespace
}  // namespace zovuduv::network
