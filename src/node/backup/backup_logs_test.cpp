// The repair-event and audit trails: bounded by rotation, tails read without a partial line,
// and the last audit entry read raw or as a record.
#include "node/backup/backup_logs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

class BackupLogsTest : public ::testing::Test {
 protected:
  // Writes one run of 'x' without a newline, so the file has exactly `size` bytes. It makes no
  // folder, so dir_ must exist first.
  void Fill(const std::string& file, uint64_t size) {
    std::ofstream out(dir_ + "/" + file, std::ios::binary | std::ios::trunc);
    out << std::string(size, 'x');
  }
  std::vector<std::string> Rotated(const std::string& file) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(file + ".rotated-")) out.push_back(n);
    }
    return out;
  }

  testsupport::TempDir tmp_{"backup-logs"};
  // Built from tmp_, which therefore has to be declared above it.
  const std::string dir_ = tmp_.File("chain-backups");
  // A fixed time makes the rotated name predictable: its Unix seconds become the suffix
  // ".rotated-1800000000".
  const std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
};

TEST_F(BackupLogsTest, BothLogsRotateOnlyAboveFourMebibytes) {
  ASSERT_TRUE(util::MakeDirs(dir_).ok());
  BackupIntegrityAuditRecord rec;
  rec.version = "1.2.3";
  for (const std::string_view file : {kBackupIntegrityAuditFile, kBackupRepairEventsFile}) {
    SCOPED_TRACE(std::string(file));
    const std::string path = dir_ + "/" + std::string(file);
    auto append = [&] {
      if (file == kBackupIntegrityAuditFile) {
        ASSERT_TRUE(AppendBackupIntegrityAudit(dir_, rec, now_).ok());
      } else {
        ASSERT_TRUE(AppendBackupRepairEvent(dir_, {.action = "repair_skip"}, now_));
      }
    };
    // The limit itself does not rotate, so the first append lands in the full file and pushes it
    // over. The second one finds it too large, moves it aside and leaves a new file with a single
    // short line.
    Fill(std::string(file), kBackupLogRotateBytes);
    append();
    EXPECT_GT(fs::file_size(path), kBackupLogRotateBytes);
    EXPECT_TRUE(Rotated(std::string(file)).empty());
    // Now one byte and more above the limit: moved aside first.
    append();
    EXPECT_EQ(Rotated(std::string(file)),
              (std::vector<std::string>{std::string(file) + ".rotated-1800000000"}));
    EXPECT_LT(fs::file_size(path), 1024u);
  }
  // Readable because the last line stands alone in the fresh file; the first one was joined to the
  // run of 'x' that has no newline.
  const std::optional<boost::json::object> last = ReadLastBackupIntegrityAuditRecord(dir_);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("version").as_string(), "1.2.3");
  for (const char* k : {"ts", "chain_tip_height", "chain_tip_hash_prefix", "verified_backup_height",
                        "verify_samples", "version"}) {
    EXPECT_TRUE(last->contains(k)) << k;
  }
}

TEST_F(BackupLogsTest, TheEventTailReadsTheLastQuarterMebibyteWithoutItsPartialLine) {
  ASSERT_TRUE(util::MakeDirs(dir_).ok());
  std::string text;
  int n = 0;
  while (text.size() < (size_t{1} << 20)) {
    // The six-digit number gives every event the same length, 50 bytes with its newline, so the
    // expected count can be worked out from the size.
    text += util::Format(R"({"ts":"t","action":"repair_ok","detail":"%06d"})", n++) + "\n";
  }
  text += "not json\n\n";
  {
    std::ofstream out(dir_ + "/" + std::string(kBackupRepairEventsFile), std::ios::binary);
    out << text;
  }
  const std::vector<boost::json::object> all = ReadBackupRepairEventsTail(dir_, 1'000'000);
  // Only whole lines of the last 256 KiB.
  const size_t line = text.find('\n') + 1;
  // 262144 / 50 is 5242. The junk at the end takes 10 bytes of the tail, leaving 262134: 5242
  // whole events and a 34-byte piece that is dropped. The lower bound leaves room for one event
  // less.
  EXPECT_LE(all.size(), kRepairTailBytes / line);
  EXPECT_GE(all.size(), kRepairTailBytes / line - 1);
  // The junk line and the blank one after it are skipped, so the last entry is still the last
  // event written.
  EXPECT_EQ(all.back().at("detail").as_string(), util::Format("%06d", n - 1));
  for (const auto& e : all) EXPECT_EQ(e.at("action").as_string(), "repair_ok");
  const std::vector<boost::json::object> few = ReadBackupRepairEventsTail(dir_, 3);
  ASSERT_EQ(few.size(), 3u);
  // The junk lines use up none of the three places: events n - 3 to n - 1 come back, oldest first.
  EXPECT_EQ(few.front().at("detail").as_string(), util::Format("%06d", n - 3));
  EXPECT_TRUE(ReadBackupRepairEventsTail(dir_, 0).empty());
  EXPECT_TRUE(ReadBackupRepairEventsTail(tmp_.File("none"), 5).empty());
}

TEST_F(BackupLogsTest, TheLastAuditLineRawOrAsRecord) {
  // The folder does not exist yet, which must read as an empty log and not as an error.
  EXPECT_EQ(ReadLastBackupIntegrityAuditLineRaw(dir_), "");
  EXPECT_FALSE(ReadLastBackupIntegrityAuditRecord(dir_));
  ASSERT_TRUE(util::MakeDirs(dir_).ok());
  {
    std::ofstream out(dir_ + "/" + std::string(kBackupIntegrityAuditFile), std::ios::binary);
    out << R"({"ts":"a","verify_samples":1})"
        << "\n"
        << R"({"ts":"b","verify_samples":2})"
        << "\n"
        << "  kaputt  \n\n";
  }
  // The raw reader passes over the blank line and trims the broken one, while the record reader
  // goes one line further back, to "b" and not to the older "a".
  EXPECT_EQ(ReadLastBackupIntegrityAuditLineRaw(dir_), "kaputt");
  const std::optional<boost::json::object> rec = ReadLastBackupIntegrityAuditRecord(dir_);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("ts").as_string(), "b");
}

}  // namespace
}  // namespace zovuduv::node
