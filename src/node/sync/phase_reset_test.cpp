/*
 * Tests the phase check against real temporary folders: each test lays out files and a phase.json,
 * runs the check with a made-up current phase, then compares what is left on disk, what was
 * recorded and which hooks ran. Two tables cover the reset decision and the full-reset mark; the
 * tests after them cover the exact files each reset keeps, a failing wallet copy, the node search
 * and the route through the service's clock. The genesis timestamp is shared by the whole process,
 * so it has to be put back afterwards.
 */
#include "node/sync/phase_reset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/block/genesis.h"
#include "node/sync/sync_test_support.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, because an ofstream does not, and replaces any earlier
// content.
void Touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A genesis of 0 leaves the field out altogether, which stands for an old phase.json without a
// timestamp. Id 2 and genesis 1 give {"phase_id":2,"phase_name":"alt","genesis_timestamp":1}.
void WritePhaseFile(const std::string& dir, int id, int64_t genesis) {
  std::string text = "{\"phase_id\":" + std::to_string(id) + ",\"phase_name\":\"alt\"";
  if (genesis != 0) text += ",\"genesis_timestamp\":" + std::to_string(genesis);
  Touch(fs::path(dir) / "phase.json", text + "}");
}

// Every path below `dir`, relative to it.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  // Directories are listed as well as files, so an expected set must name "alpha" as well as
  // "alpha/node.json".
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

config::Phase PhaseOf(int id, int64_t genesis, bool full_reset) {
  config::Phase p;
  p.name = "Neu";
  p.id = id;
  p.genesis_timestamp = genesis;
  p.full_reset = full_reset;
  return p;
}

// A data folder with the chain files, one node folder, a light folder and a bare "light_".
void FillDataFolder(const std::string& d) {
  // Here blocks.db is a plain file, while the node folder below has it as a directory, so one
  // layout exercises both forms. The numbered snapshot checks that names are matched exactly.
  for (const char* f : {"blocks.db", "state_snapshot.json", "chain_meta.json", "master.json",
                        "session.json", "state_snapshot_12.json"}) {
    Touch(fs::path(d) / f);
  }
  for (const char* f : {"node.json", "wallet.json", "p2p_identity.key", "txpool.json",
                        "known_peers.json", "chain_meta.json", "blocks.db/data.mdb"}) {
    Touch(fs::path(d) / "alpha" / f);
  }
  Touch(fs::path(d) / "light_x" / "txpool.json");
  Touch(fs::path(d) / "light_" / "txpool.json");
  Touch(fs::path(d) / "logs" / "node.log");
  // A file name that the reset deletes in node folders, placed where it must survive: it proves
  // that "backups" is skipped.
  Touch(fs::path(d) / "backups" / "known_peers.json");
  Touch(fs::path(d) / "wallet_backups" / "old" / "wallet.json");
}

class PhaseResetTest : public ::testing::Test {
 protected:
  // Restores the process-wide timestamp that the check overwrites, so later tests do not inherit
  // it.
  ~PhaseResetTest() override { core::SetGenesisTimestamp(core::kDefaultGenesisTimestamp); }

  // Runs the check on `tmp_` with hooks that succeed and record their calls: each copy reason is
  // appended to `wallet_copies`, and `status` keeps the last phase string. The message text is
  // dropped.
  void Check(const config::Phase& current) {
    PhaseCheckHooks hooks;
    hooks.backup_wallets = [this](std::string_view reason) -> util::Result<std::string> {
      wallet_copies.emplace_back(reason);
      return std::string("copy");
    };
    hooks.set_startup_status = [this](std::string phase, std::string) { status = phase; };
    CheckPhaseTransitionFor(tmp_.path(), current, hooks);
  }

  testsupport::TempDir tmp_{"phase-reset"};
  std::vector<std::string> wallet_copies;
  std::string status;
};

TEST_F(PhaseResetTest, DecisionByStoredPhase) {
  constexpr int64_t kGenesis = 1777212600;
  struct Case {
    const char* name;
    int stored_id;  // 0: no phase.json
    int64_t stored_genesis;
    bool node_folder;
    int current_id;
    bool resets;
  };
  // The current phase is 5 with kGenesis in every row. A reset needs a lower stored id plus either
  // a different stored genesis, or none and no node folder. The fresh folder has a node and a
  // block file, yet is only stamped.
  const Case cases[] = {
      {"fresh folder", 0, 0, true, 5, false},
      {"lower id, same genesis", 2, kGenesis, false, 5, false},
      {"lower id, no genesis, node folder", 2, 0, true, 5, false},
      {"lower id, no genesis, no node folder", 2, 0, false, 5, true},
      {"lower id, other genesis", 2, kGenesis - 1, true, 5, true},
      {"greater stored id", 9, kGenesis - 1, true, 5, false},
      {"same id, other genesis", 5, kGenesis - 1, true, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so no phase.json or leftover file from one case influences the
    // next.
    testsupport::TempDir dir{"phase-case"};
    if (c.stored_id != 0) WritePhaseFile(dir.path(), c.stored_id, c.stored_genesis);
    // The marker for the outcome: it is present before each check and gone only if the chain was
    // reset.
    Touch(fs::path(dir.path()) / "blocks.db");
    if (c.node_folder) Touch(fs::path(dir.path()) / "alpha" / "node.json");
    std::vector<std::string> copies;
    PhaseCheckHooks hooks;
    hooks.backup_wallets = [&](std::string_view reason) -> util::Result<std::string> {
      copies.emplace_back(reason);
      return std::string("copy");
    };
    CheckPhaseTransitionFor(dir.path(), PhaseOf(c.current_id, kGenesis, false), hooks);

    EXPECT_EQ(!fs::exists(fs::path(dir.path()) / "blocks.db"), c.resets);
    // The wallet copy is tied to the reset: exactly one when it runs, none when phase.json is
    // merely rewritten.
    EXPECT_EQ(copies.size(), c.resets ? 1u : 0u);
    if (c.resets) {
      EXPECT_EQ(copies[0], "phase_" + std::to_string(c.stored_id) + "_to_5");
    }
    // phase.json is rewritten for the current phase, except where a stored id ahead is kept.
    const int expect_id = c.stored_id > c.current_id ? c.stored_id : c.current_id;
    // The row with stored id 9 keeps 9, because its genesis is set and nothing has to be filled
    // in. The other rows end at 5.
    EXPECT_EQ(config::LoadStoredPhaseID(dir.path()), expect_id);
    EXPECT_EQ(core::GenesisTimestamp(), kGenesis);
  }
}

// The dashboard's full-reset notice reads the record: a phase that calls for a full reset marks
// the folder only when the reset was made there, and a later rewrite keeps that mark.
TEST_F(PhaseResetTest, FullResetIsRecordedOnlyWhenItHappened) {
  constexpr int64_t kGenesis = 1777212600;
  // The current phase calls for a full reset in every row, but only the row with the other genesis
  // performs one. The last row has no stored genesis, which forces a rewrite and so shows that the
  // earlier mark is carried over.
  const struct {
    const char* name;
    int stored_id;  // 0: no phase.json
    bool stored_reset;
    int64_t stored_genesis;
    bool recorded;
  } cases[] = {
      {"fresh folder", 0, false, 0, false},
      {"same phase", 5, false, kGenesis, false},
      {"lower id, same genesis", 2, false, kGenesis, false},
      {"lower id, other genesis: the reset runs", 2, false, kGenesis - 1, true},
      {"same phase after a reset", 5, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir{"phase-mark"};
    if (c.stored_id != 0) {
      std::string text = "{\"phase_id\":" + std::to_string(c.stored_id) +
                         ",\"phase_name\":\"alt\",\"reset_at\":\"2026-01-01T00:00:00Z\"";
      if (c.stored_reset) text += ",\"was_full_reset\":true";
      if (c.stored_genesis != 0)
        text += ",\"genesis_timestamp\":" + std::to_string(c.stored_genesis);
      Touch(fs::path(dir.path()) / "phase.json", text + "}");
    }
    // Empty hooks are enough: the status call is skipped when unset, and a full reset does not ask
    // for a wallet copy.
    CheckPhaseTransitionFor(dir.path(), PhaseOf(5, kGenesis, true), {});
    EXPECT_EQ(config::GetPhaseStatusForDir(dir.path()).last_was_full_reset, c.recorded);
  }
}

TEST_F(PhaseResetTest, ChainResetKeepsIdentityAndLightFolders) {
  FillDataFolder(tmp_.path());
  // Id 2 is below 5 and genesis 1 differs from the current one, so the check reaches the reset
  // although a node folder exists.
  WritePhaseFile(tmp_.path(), 2, 1);
  // Each removal is reported through the console writer, which reaches a pipe at once.
  util::ScopedConsoleCapture capture;
  Check(PhaseOf(5, 1777212600, false));
  EXPECT_NE(capture.text().find("[Phase-Reset] Geloescht: alpha/"), std::string::npos)
      << capture.text();

  // The whole remaining tree is compared, so a file removed by mistake fails the test just like
  // one left behind. "light_x" keeps its pool file, while the bare "light_" is treated as a node
  // folder and ends up empty.
  const std::set<std::string> want = {
      "master.json",
      "session.json",
      "state_snapshot_12.json",
      "phase.json",
      "alpha",
      "alpha/node.json",
      "alpha/wallet.json",
      "alpha/p2p_identity.key",
      "light_x",
      "light_x/txpool.json",
      "light_",
      "logs",
      "logs/node.log",
      "backups",
      "backups/known_peers.json",
      "wallet_backups",
      "wallet_backups/old",
      "wallet_backups/old/wallet.json",
  };
  EXPECT_EQ(Tree(tmp_.path()), want);
  EXPECT_EQ(wallet_copies, std::vector<std::string>{"phase_2_to_5"});
  EXPECT_EQ(status, "phase_reset");
}

TEST_F(PhaseResetTest, FullResetKeepsOnlyLogsPhaseAndBackups) {
  FillDataFolder(tmp_.path());
  WritePhaseFile(tmp_.path(), 2, 1);
  util::ScopedConsoleCapture capture;
  Check(PhaseOf(5, 1777212600, true));
  EXPECT_NE(capture.text().find("[Full-Reset] Geloescht: alpha\n"), std::string::npos)
      << capture.text();

  // Unlike in the chain reset, "wallet_backups" and the node folder are gone here; only the three
  // kept names remain with their contents.
  const std::set<std::string> want = {"phase.json", "logs", "logs/node.log", "backups",
                                      "backups/known_peers.json"};
  EXPECT_EQ(Tree(tmp_.path()), want);
  // The hook was set, so an empty list shows that the full reset never called it.
  EXPECT_TRUE(wallet_copies.empty());
  EXPECT_EQ(config::LoadStoredPhaseID(tmp_.path()), 5);
}

TEST_F(PhaseResetTest, AWalletCopyFailureStillResetsTheChain) {
  FillDataFolder(tmp_.path());
  WritePhaseFile(tmp_.path(), 2, 1);
  PhaseCheckHooks hooks;
  // Check() installs a copy that succeeds, so this test passes its own failing hook straight to
  // the function.
  hooks.backup_wallets = [](std::string_view) -> util::Result<std::string> {
    return util::Error("Platte voll");
  };
  CheckPhaseTransitionFor(tmp_.path(), PhaseOf(5, 1777212600, false), hooks);
  EXPECT_FALSE(fs::exists(fs::path(tmp_.path()) / "blocks.db"));
  // The node's wallet file survives the reset even though no copy of it was made.
  EXPECT_TRUE(fs::exists(fs::path(tmp_.path()) / "alpha" / "wallet.json"));
}

TEST_F(PhaseResetTest, ExistingNodesIgnoresReservedFolders) {
  Touch(fs::path(tmp_.path()) / "wallet_backups" / "node.json");
  Touch(fs::path(tmp_.path()) / "logs" / "node.json");
  // A node.json in the data folder itself is not a node folder and must not count.
  Touch(fs::path(tmp_.path()) / "node.json");
  EXPECT_FALSE(HasExistingNodes(tmp_.path()));
  EXPECT_FALSE(HasExistingNodes(tmp_.File("missing")));
  // "backups" is not among the names the search skips, although both resets leave it alone, so a
  // node.json there does count.
  Touch(fs::path(tmp_.path()) / "backups" / "node.json");
  EXPECT_TRUE(HasExistingNodes(tmp_.path()));
}

// The service takes the phase from the manager's clock: a folder of the first phase is reset
// once the clock stands in a later phase with another genesis.
class PhaseServiceTest : public testing::SyncTest {};

TEST_F(PhaseServiceTest, PhaseComesFromTheManagerClock) {
  const config::Phase later = config::PhaseByID(5);  // "Beta 2.1"
  // One hour past the start puts the clock inside the later phase rather than on its boundary.
  clock_.SetWall(later.start_utc + std::chrono::hours(1));
  const std::string dir = tmp_.path();
  // A stored genesis is needed to make the outcome clear: id 1 is below 5 and the timestamps
  // differ, so the chain reset follows.
  WritePhaseFile(dir, 1, 1775595600);
  Touch(fs::path(dir) / "blocks.db");
  sync().CheckPhaseTransition(dir);
  EXPECT_FALSE(fs::exists(fs::path(dir) / "blocks.db"));
  EXPECT_EQ(config::LoadStoredPhaseID(dir), 5);
  EXPECT_EQ(core::GenesisTimestamp(), later.genesis_timestamp);
  // This fixture does not derive from PhaseResetTest, whose destructor restores the timestamp, so
  // the test does it itself.
  core::SetGenesisTimestamp(core::kDefaultGenesisTimestamp);
}

}  // namespace
}  // namespace zovuduv::node
