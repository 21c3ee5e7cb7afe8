// Test support of the chain backup: a data folder in a temporary folder (the backup folder lies
// beside it), a producer chain of valid blocks, chunk files written from it, and the log lines
// of the running test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/blockdb/blockdb.h"
#include "logging/logger.h"
#include "node/backup/backup_meta.h"
#include "node/backup/chunk_files.h"
#include "node/instance/test_block_maker.h"
#include "testsupport/temp_dir.h"
#include "util/clock.h"
#include "util/file.h"

namespace zovuduv::node::testing {

class BackupTest : public ::testing::Test {
 protected:
  BackupTest() { (void)util::MakeDirs(data_dir_); }

  // The blocks 0 .. n - 1 of the producer chain.
  std::vector<core::Block> Blocks(uint64_t n) {
    if (maker_.Height() < n) maker_.Extend(static_cast<int>(n - maker_.Height()));
    return std::vector<core::Block>(maker_.blocks().begin(),
                                    maker_.blocks().begin() + static_cast<std::ptrdiff_t>(n));
  }
  // A chunk file of blocks start..end under its own name (or `name`).
  void WriteChunk(uint64_t start, uint64_t end, std::string name = {}) {
    std::vector<core::Block> all = Blocks(end + 1);
    std::vector<core::Block> run(all.begin() + static_cast<std::ptrdiff_t>(start),
                                 all.begin() + static_cast<std::ptrdiff_t>(end + 1));
    if (name.empty()) name = BackupChunkName(start, end);
    ASSERT_TRUE(util::MakeDirs(backup_dir_).ok());
    ASSERT_TRUE(WriteBlocksGzip(pagestore::Env::Default(), backup_dir_ + "/" + name, run).ok());
  }
  void WriteMeta(const BackupMeta& meta) {
    ASSERT_TRUE(util::MakeDirs(backup_dir_).ok());
    ASSERT_TRUE(SaveBackupMeta(pagestore::Env::Default(), backup_dir_, meta).ok());
  }
  void WriteMetaAt(uint64_t height, std::vector<std::string> corrupt = {}) {
    BackupMeta m;
    m.last_backup_height = height;
    m.corrupt_files = std::move(corrupt);
    WriteMeta(m);
  }
  // A new empty block database in `folder` of the temporary folder.
  std::shared_ptr<core::BlockDB> OpenDB(const std::string& folder) {
    auto db = core::BlockDB::Open(tmp_.File(folder));
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? *db : nullptr;
  }

  int CountLogs(std::string_view text) const {
    int n = 0;
    for (const auto& e : logging::GlobalLogger().GetRecentLogs(1000)) {
      if (e == log_mark_) break;
      n += e->message.find(text) != std::string::npos;
    }
    return n;
  }

  const logging::EntryPtr log_mark_ = [] {
    auto newest = logging::GlobalLogger().GetRecentLogs(1);
    return newest.empty() ? nullptr : newest.front();
  }();
  testsupport::TempDir tmp_{"backup"};
  const std::string data_dir_ = tmp_.File("data");
  const std::string backup_dir_ = tmp_.File("chain-backups");
  util::FakeClock clock_{util::WallTime(std::chrono::seconds(kMakerNow))};
  util::ScopedClock scoped_clock_{&clock_};
  TestBlockMaker maker_{tmp_.File("maker")};
};

}  // namespace zovuduv::node::testing
