// The restore-backup command: its folder rule and gap check, and the built program run on
// temporary folders with scripted answers on its standard input.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/chain_commands.h"
#include "cmd/test_files.h"
#include "config/phase.h"
#include "core/block/genesis.h"
#include "core/blockdb/blockdb.h"
#include "node/backup/backup_meta.h"
#include "node/backup/chunk_files.h"
#include "node/instance/test_block_maker.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "watchdog/guards.h"
#include "zovuduv_test_paths.h"

extern char** environ;

namespace zovuduv::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RestoreBackupTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) const { return root_.File(rel); }
  std::string DataDir() const { return Path("node/data"); }

  // Chunk files of the producer's blocks in `dir`, with a record at the last end.
  void WriteChunks(const std::string& dir,
                   const std::vector<std::pair<uint64_t, uint64_t>>& chunks) {
    node::testing::TestBlockMaker& maker = maker_;
    ASSERT_TRUE(util::MakeDirs(dir).ok());
    uint64_t top = 0;
    for (const auto& [s, e] : chunks) {
      if (maker.Height() <= e) maker.Extend(static_cast<int>(e + 1 - maker.Height()));
      std::vector<core::Block> run(maker.blocks().begin() + static_cast<std::ptrdiff_t>(s),
                                   maker.blocks().begin() + static_cast<std::ptrdiff_t>(e + 1));
      ASSERT_TRUE(node::WriteBlocksGzip(pagestore::Env::Default(),
                                        dir + "/" + node::BackupChunkName(s, e), run)
                      .ok());
      top = std::max(top, e);
    }
    node::BackupMeta m;
    m.last_backup_height = top;
    ASSERT_TRUE(node::SaveBackupMeta(pagestore::Env::Default(), dir, m).ok());
  }

  // Runs the program with `args`, `input` on its standard input; the exit code.
  int Run(const std::vector<std::string>& args, const std::string& input) {
    EXPECT_TRUE(util::WriteFileAtomic(in_, input).ok());
    std::vector<std::string> argv = {ZOVUDUV_BINARY, "restore-backup"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, root_.path().c_str());
    posix_spawn_file_actions_addopen(&fa, 0, in_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Out() const { return ReadOrEmpty(out_); }

  testsupport::TempDir root_{"restorecmd"};
  testsupport::TempDir io_{"restorecmd-io"};
  std::string in_ = io_.File("in");
  std::string out_ = io_.File("out");
  std::string err_ = io_.File("err");
  util::FakeClock clock_{util::WallTime(std::chrono::seconds(node::testing::kMakerNow))};
  util::ScopedClock scoped_clock_{&clock_};
  // The program runs on the real clock: the backups it restores are of the chain of the phase
  // in force now, whose genesis block is not the built-in default one.
  struct RunningPhaseGenesis {
    RunningPhaseGenesis() {
      core::SetGenesisTimestamp(config::PhaseAtTime(util::SystemClock().Now()).genesis_timestamp);
    }
    ~RunningPhaseGenesis() { core::SetGenesisTimestamp(core::kDefaultGenesisTimestamp); }
  } running_phase_;
  node::testing::TestBlockMaker maker_{io_.File("maker")};
};

TEST_F(RestoreBackupTest, GapCheckOfTheChunkNames) {
  struct Case {
    std::vector<std::string> names;
    int count;
    uint64_t first, last;
    std::string error;
  } cases[] = {
      {{"blocks_0000000000-0000000009.json.gz", "blocks_0000000010-0000000019.json.gz",
        "blocks_0000000020-0000000025.json.gz"},
       3,
       0,
       25,
       ""},
      {{"blocks_0-9.json.gz", "blocks_20-29.json.gz"},
       2,
       0,
       29,
       "lücke bei Block #10 (erwartet) — nächster Chunk beginnt erst bei #20"},
      {{"blocks_10-19.json.gz"}, 1, 10, 19, "erster Chunk beginnt bei #10 (kein Genesis-Block #0)"},
      {{"blocks_0-9.json.gz", "blocks_5-14.json.gz"},
       2,
       0,
       14,
       "lücke bei Block #10 (erwartet) — nächster Chunk beginnt erst bei #5"},
      {{"blocks_x-9.json.gz", "blocks_10-19.json.gz", "blocks_7.json.gz"}, 2, 0, 19, ""},
      {{"notes.txt"}, 0, 0, 0, "keine Block-Dateien im Backup-Verzeichnis gefunden"},
  };
  for (const Case& c : cases) {
    const std::string dir = Path("gap" + std::to_string(&c - cases));
    ASSERT_TRUE(util::MakeDirs(dir).ok());
    for (const std::string& n : c.names) ASSERT_TRUE(util::WriteFileAtomic(dir + "/" + n, "").ok());
    const ChunkGapCheck got = CheckBackupChunksGapless(dir);
    SCOPED_TRACE(c.names.front());
    EXPECT_EQ(got.error.value_or(""), c.error);
    if (c.count > 0) {
      EXPECT_EQ(got.count, c.count);
      EXPECT_EQ(got.first, c.first);
      EXPECT_EQ(got.last, c.last);
    }
  }
}

TEST_F(RestoreBackupTest, FolderBesideTheDataFolderOrInsideIt) {
  const std::string d = DataDir();
  EXPECT_EQ(RestoreBackupDirFor(d), std::nullopt);
  ASSERT_TRUE(util::MakeDirs(d + "/backups").ok());
  EXPECT_EQ(RestoreBackupDirFor(d), d + "/backups");
  ASSERT_TRUE(util::MakeDirs(Path("node/chain-backups")).ok());
  std::vector<std::string> searched;
  EXPECT_EQ(RestoreBackupDirFor(d, &searched), Path("node/chain-backups"));
  EXPECT_EQ(searched, (std::vector<std::string>{Path("node/chain-backups"), d + "/backups"}));
}

TEST_F(RestoreBackupTest, RestoresAGaplessBackupAndKeepsTheOldDatabase) {
  ASSERT_NE(core::GenesisTimestamp(), core::kDefaultGenesisTimestamp);
  WriteChunks(Path("node/chain-backups"), {{0, 9}, {10, 19}, {20, 25}});
  ASSERT_TRUE(util::MakeDirs(DataDir()).ok());
  ASSERT_TRUE(util::WriteFileAtomic(DataDir() + "/blocks.db", "old db").ok());
  ASSERT_TRUE(util::WriteFileAtomic(DataDir() + "/blocks.db.pre-restore", "older").ok());
  ASSERT_EQ(Run({"--data-dir", DataDir()}, ""), 0) << Out();
  EXPECT_THAT(Out(), HasSubstr("✓ Backup lückenlos: 3 Chunks (#0–#25)\n"));
  EXPECT_THAT(Out(), HasSubstr("✓ Post-Restore-Verify: DB lückenlos von #0 bis #25\n"));
  EXPECT_THAT(Out(), HasSubstr("   Letzte Block-Höhe: 25\n"));
  EXPECT_EQ(ReadOrEmpty(DataDir() + "/blocks.db.pre-restore"), "old db");
  auto db = core::BlockDB::Open(DataDir());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ((*db)->Count(), 26u);
  EXPECT_EQ((*db)->Get(25)->hash, maker_.blocks()[25].hash);
}

TEST_F(RestoreBackupTest, AnswersDryRunsLocksAndOptions) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    bool inside;  // the backup in D/backups instead of beside D
    std::vector<std::string> args;
    std::string input;
    bool hold_lock;
    int code;
    std::vector<std::string> out;
    bool restored;
  } cases[] = {
      // Going on over the gap restores up to it, then fails there.
      {"gap, yes",
       {{0, 9}, {20, 29}},
       false,
       {},
       "J\n",
       false,
       1,
       {"⚠️  LÜCKEN-WARNUNG: lücke bei Block #10 (erwartet) — nächster Chunk beginnt erst "
        "bei "
        "#20\n   Restore fortfahren? (j/N): ",
        "FEHLER während Restore: restore blocks_0000000020-0000000029.json.gz: "
        "Reihenfolge/Luecke — DB-Spitze #9, Datei beginnt #20\nBisher wiederhergestellt: 10 "
        "Blöcke\n"},
       true},
      {"gap, ja", {{0, 9}, {20, 29}}, false, {}, "ja\n", false, 0, {"Abgebrochen.\n"}, false},
      {"gap, no answer", {{0, 9}, {20, 29}}, false, {}, "", false, 0, {"Abgebrochen.\n"}, false},
      {"dry run",
       {{0, 9}},
       false,
       {"--dry-run"},
       "",
       true,
       0,
       {"\n⚠️  DRY-RUN: Nichts wird geschrieben.\n",
        "✅ Dry-Run abgeschlossen — Backup scheint OK.\n", "   Chunks: 1 | Blöcke: #0–#9\n"},
       false},
      {"only backups in D",
       {{0, 9}},
       true,
       {},
       "",
       false,
       0,
       {"Backup-Verzeichnis: @/backups\n"},
       true},
      {"running node",
       {{0, 9}},
       false,
       {},
       "",
       true,
       1,
       {"FEHLER: Node laeuft noch auf @ — bitte zuerst beenden.\n"},
       false},
      {"no backup",
       {},
       false,
       {},
       "",
       false,
       1,
       {"FEHLER: Kein Backup-Verzeichnis gefunden.\n  Gesucht: ", "  Gesucht: @/backups\n"},
       false},
      {"bad option", {{0, 9}}, false, {"--nope"}, "", false, 2, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(Path("node"), ec);
    ASSERT_TRUE(util::MakeDirs(DataDir()).ok());
    ASSERT_TRUE(util::WriteFileAtomic(DataDir() + "/blocks.db", "old db").ok());
    if (!c.chunks.empty()) {
      WriteChunks(c.inside ? DataDir() + "/backups" : Path("node/chain-backups"), c.chunks);
    }
    watchdog::DataDirLock lock;
    if (c.hold_lock) {
      auto taken = watchdog::AcquireDataDirLock(DataDir(), util::Nanos(0));
      ASSERT_TRUE(taken.ok());
      lock = std::move(*taken);
    }
    std::vector<std::string> args = {"--data-dir", DataDir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Run(args, c.input), c.code) << Out();
    for (std::string want : c.out) {
      for (size_t p; (p = want.find('@')) != std::string::npos;) want.replace(p, 1, DataDir());
      EXPECT_THAT(Out(), HasSubstr(want));
    }
    // Nothing moved unless the restore ran.
    EXPECT_EQ(ReadOrEmpty(DataDir() + "/blocks.db") == "old db", !c.restored);
    EXPECT_EQ(util::FileExists(DataDir() + "/blocks.db.pre-restore"), c.restored);
  }
}

}  // namespace
}  // namespace zovuduv::cmd
