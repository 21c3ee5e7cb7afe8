/*
 * Runs the chain migrations against a temporary folder and checks what they leave behind: the
 * record file, the console text, the returned error and the saved chain. The fixture supplies a
 * chain with one block, its folder and a fake clock; a test may seed the record file, then runs
 * the migrations on that chain and reads the file back. Since the record lives on disk, two runs
 * in one test act like two program starts. Stamps and durations come from the fake clock and can
 * be compared exactly. The last two tests build their own chain, over an unusable folder and over
 * none.
 */
#include "core/migration/migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/env.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"
#include "util/file.h"

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2023-11-14T22:13:20Z, the fake clock's start.
constexpr char kStart[] = "2023-11-14T22:13:20Z";

// Each search resumes one byte after the last hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
int Count(const std::string& text, std::string_view part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A chain over its own folder with a block database holding one block.
class MigrationTest : public ::testing::Test {
 protected:
  // GoogleTest skips the test body after a fatal failure here, so the tests use chain_ without a
  // null check.
  void SetUp() override {
    auto db = BlockDB::Open(dir_.path());
    ASSERT_TRUE(db.ok());
    // The first argument is the folder the record is kept in, so it has to match RecordPath below.
    chain_ = Blockchain::WithSharedDB(dir_.path(), *db, dir_.path(), false);
    Block genesis;
    genesis.hash = "genesis-hash";
    ASSERT_TRUE(chain_->AppendBlock(genesis).ok());
  }

  std::string RecordPath() const { return dir_.path() + "/migration_record.json"; }
  std::string RecordText() const {
    util::Result<std::string> text = util::ReadFile(RecordPath());
    return text.ok() ? *text : "<none>";
  }
  // EXPECT is used because ASSERT_* cannot leave a function that returns a value. The message is
  // built only when the check fails, so error() is not called on a good result. After a failure
  // the caller goes on with an empty record at version 0.
  MigrationRecord Record() const {
    util::Result<MigrationRecord> r = DecodeMigrationRecord(RecordText());
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : MigrationRecord{};
  }

  // Built before the other members and destroyed after them, so the settings cover their whole
  // life.
  config::ScopedEnvSettings env_{config::EnvSettings{}};
  testsupport::TempDir dir_{"migration"};
  util::FakeClock clock_;
  // Declared last and therefore destroyed first, while its folder still exists.
  std::unique_ptr<Blockchain> chain_;
};

TEST_F(MigrationTest, NewFolderRecordsBothStepsAndSavesTheChainOnce) {
  util::ScopedConsoleCapture console;
  ASSERT_TRUE(RunChainMigrations(*chain_, &clock_).ok());
  // The whole text is compared, which fixes key order and indentation as well as values.
  // `blocks_fixed` is absent because neither step fixes a block.
  EXPECT_EQ(RecordText(), std::string(R"({
  "version": 2,
  "applied_migrations": [
    {
      "version": 1,
      "name": "initial",
      "applied_at": ")") + kStart +
                              R"(",
      "duration_ms": 0
    },
    {
      "version": 2,
      "name": "add_supported_version",
      "applied_at": ")" + kStart +
                              R"(",
      "duration_ms": 0
    }
  ]
})");
  // One SaveAll line after two steps shows that the chain is saved per run, not per step. Both
  // durations are 0ms because nothing advances the clock.
  EXPECT_EQ(console.text(),
            "[Migration] 2 ausstehende Migration(en) gefunden\n"
            "[Migration] Führe v1 'initial' aus: Initiale Schema-Version, keine Änderungen\n"
            "[Migration] v1 'initial' abgeschlossen (0ms)\n"
            "[Migration] Führe v2 'add_supported_version' aus: Fügt SupportedVersion Feld zu "
            "Blöcken hinzu (bereits in Block-Struct)\n"
            "[Migration] v2 'add_supported_version' abgeschlossen (0ms)\n"
            "[Migration] 2 Migration(en) erfolgreich durchgeführt\n"
            "[Migration] Chain wird nach 2 Migration(en) neu gespeichert...\n"
            "[Blockchain] SaveAll: 1 Bloecke gespeichert (inkrementelles Format)\n");
  EXPECT_EQ(chain_->GetBlockDB()->GetLastHeight(), 0u);  // the chain was saved
}

TEST_F(MigrationTest, UpToDateFolderRunsNothingAndPrintsNothing) {
  ASSERT_TRUE(RunChainMigrations(*chain_, &clock_).ok());
  const std::string before = RecordText();
  // With the clock an hour on, a step applied again would carry a different stamp and the text
  // comparison below would notice.
  clock_.Advance(std::chrono::hours(1));
  // Starts after the first run, whose status lines would otherwise be captured too.
  util::ScopedConsoleCapture console;
  ASSERT_TRUE(RunChainMigrations(*chain_, &clock_).ok());
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(RecordText(), before);
}

TEST_F(MigrationTest, RecordAtVersionOneGetsOnlyTheSecondStep) {
  // The duration 7, the count 3 and the 2020 stamp are values this run cannot produce itself, so
  // finding the first two afterwards proves that the old entry was carried over and not rebuilt.
  ASSERT_TRUE(util::WriteFileAtomic(RecordPath(), R"({"version":1,"applied_migrations":[)"
                                                  R"({"version":1,"name":"initial",)"
                                                  R"("applied_at":"2020-01-01T00:00:00+01:00",)"
                                                  R"("duration_ms":7,"blocks_fixed":3}]})")
                  .ok());
  util::ScopedConsoleCapture console;
  ASSERT_TRUE(RunChainMigrations(*chain_, &clock_).ok());
  const MigrationRecord r = Record();
  EXPECT_EQ(r.version, 2);
  ASSERT_EQ(r.applied_migrations.size(), 2u);
  EXPECT_EQ(r.applied_migrations[0].duration_ms, 7);
  EXPECT_EQ(r.applied_migrations[0].blocks_fixed, 3);
  EXPECT_EQ(r.applied_migrations[1].name, "add_supported_version");
  EXPECT_THAT(RecordText(), HasSubstr(R"("blocks_fixed": 3)"));
  EXPECT_EQ(Count(console.text(), "abgeschlossen"), 1);
  EXPECT_EQ(Count(console.text(), "SaveAll"), 1);
}

TEST_F(MigrationTest, MalformedRecordFailsAndStaysAsItWas) {
  // Three kinds of damage: broken JSON, a string where the version number belongs, and a list item
  // that is not an object.
  for (const char* bad : {"{", R"({"version":"2"})", R"({"applied_migrations":[1]})"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(util::WriteFileAtomic(RecordPath(), bad).ok());
    util::ScopedConsoleCapture console;
    util::Result<> r = RunChainMigrations(*chain_, &clock_);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("migration record lesen fehlgeschlagen: "));
    // Loading fails before any step or save, so the damaged file is not replaced by a fresh
    // record.
    EXPECT_EQ(RecordText(), bad);
    EXPECT_EQ(console.text(), "");
  }
}

TEST_F(MigrationTest, FailingStepStopsTheRunAndTheNextRunResumesThere) {
  // The steps capture both variables by reference, so clearing `broken` between the runs mends
  // step 2 without building a new list.
  bool broken = true;
  int third_runs = 0;
  // Listed as 3, 1, 2 so that the result depends on the engine sorting by version. Step 1 has no
  // function and still counts as applied.
  const std::vector<Migration> steps = {
      {3, "third", "c",
       [&](Blockchain&) {
         ++third_runs;
         return util::Result<>(util::Ok());
       }},
      {1, "first", "a", nullptr},
      {2, "second", "b",
       [&](Blockchain&) -> util::Result<> {
         if (broken) return util::Error("boom");
         return util::Ok();
       }},
  };
  util::Result<> r = RunChainMigrations(*chain_, steps, &clock_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "migration v2 'second' fehlgeschlagen: boom");
  // Step 1 was saved before step 2 failed, so the file stands at 1, and step 3 must not run ahead
  // of the failed one.
  EXPECT_EQ(Record().version, 1);
  EXPECT_EQ(third_runs, 0);

  broken = false;
  ASSERT_TRUE(RunChainMigrations(*chain_, steps, &clock_).ok());
  const MigrationRecord done = Record();
  EXPECT_EQ(done.version, 3);
  std::vector<std::string> names;
  for (const AppliedMigration& m : done.applied_migrations) names.push_back(m.name);
  // "first" appears once: the second run started above version 1 and did not repeat it.
  EXPECT_THAT(names, ElementsAre("first", "second", "third"));
  EXPECT_EQ(third_runs, 1);
}

TEST_F(MigrationTest, StepTimeAndDurationComeFromTheClock) {
  // The step itself moves the clock by 1500 ms, the only time that passes. The duration is thus
  // 1500, and the stamp, taken after the step, is 22:13:20 plus 1.5 s.
  const std::vector<Migration> steps = {{1, "slow", "d", [&](Blockchain&) {
                                           clock_.Advance(std::chrono::milliseconds(1500));
                                           return util::Result<>(util::Ok());
                                         }}};
  ASSERT_TRUE(RunChainMigrations(*chain_, steps, &clock_).ok());
  const MigrationRecord r = Record();
  ASSERT_EQ(r.applied_migrations.size(), 1u);
  EXPECT_EQ(r.applied_migrations[0].duration_ms, 1500);
  EXPECT_EQ(util::FormatRFC3339Nano(r.applied_migrations[0].applied_at), "2023-11-14T22:13:21.5Z");
}

TEST_F(MigrationTest, RecordAboveEveryStepLeavesNothingPending) {
  // The list of applied steps is left out on purpose: a version alone is enough to load. 9 lies
  // above the highest registered step, 2.
  ASSERT_TRUE(util::WriteFileAtomic(RecordPath(), R"({"version":9})").ok());
  MigrationEngine engine(dir_.path(), ChainMigrations(), &clock_);
  ASSERT_TRUE(engine.LoadRecord().ok());
  EXPECT_TRUE(engine.PendingMigrations().empty());
}

// After a crash-loop rollback the older program meets the record a newer one wrote: it starts,
// runs nothing and leaves the record for the newer program's next start.
TEST_F(MigrationTest, RolledBackProgramStartsOnANewerRecord) {
  // Written without the indentation SaveRecord uses, so even a rewrite with equal contents would
  // change the text and fail the last check.
  const std::string newer = R"({"version":9,"applied_migrations":[{"version":9,"name":"future",)"
                            R"("applied_at":"2030-01-01T00:00:00Z","duration_ms":1}]})";
  ASSERT_TRUE(util::WriteFileAtomic(RecordPath(), newer).ok());
  util::ScopedConsoleCapture console;
  ASSERT_TRUE(RunChainMigrations(*chain_, &clock_).ok());
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(RecordText(), newer);
}

TEST(MigrationFolderTest, UnwritableRecordStopsBeforeTheChainIsSaved) {
  testsupport::TempDir dir("migration-file");
  const std::string not_a_folder = dir.path() + "/plain-file";
  ASSERT_TRUE(util::WriteFileAtomic(not_a_folder, "x").ok());
  // The data folder is a regular file. Reading a record below it fails, which counts as no record,
  // so the steps start and the first save of the record is what fails.
  auto chain = Blockchain::WithSharedDB(not_a_folder, nullptr, "", false);
  util::ScopedConsoleCapture console;
  util::Result<> r = RunChainMigrations(*chain);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("migration record speichern fehlgeschlagen: "));
  EXPECT_EQ(Count(console.text(), "SaveAll"), 0);
}

TEST(MigrationFolderTest, ChainWithoutDataFolderTouchesNoFile) {
  testsupport::TempDir dir("migration-none");
  const std::filesystem::path cwd = std::filesystem::current_path();
  // A file created under a relative path would land in this temporary folder, where the last check
  // would find it.
  std::filesystem::current_path(dir.path());
  auto chain = Blockchain::WithSharedDB("", nullptr, "", false);
  util::ScopedConsoleCapture console;
  const util::Result<> r = RunChainMigrations(*chain);
  // Restored before the first assertion that can return, so a failure does not leave later tests
  // in a folder that is about to go.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(console.text(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace zovuduv::core
