// Maintenance mode: entering pauses the local validators on chain and waits for the pauses on
// the manager's clock, leaving clears them, the status reads the stored state, and a restart
// keeps the validators marked without sending anything.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/transaction/transaction.h"
#include "node/manager/chain_manager_test_support.h"
#include "util/file.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

using testing::ChainManagerTest;
using testing::TestBlockMaker;

std::vector<core::Transaction> PooledKind(const Node& node, std::string_view kind) {
  std::vector<core::Transaction> out;
  for (core::Transaction& tx : node.chain()->Pool().Pending()) {
    if (tx.type == kind) out.push_back(std::move(tx));
  }
  return out;
}

std::string JsonText(const boost::json::value& v) { return util::json::Marshal(v).value(); }

class MaintenanceTest : public ChainManagerTest {
 protected:
  void SetUp() override {
    // Transactions made now fall into the replay window of the next maker block.
    clock_.SetWall(
        util::WallTime(std::chrono::seconds(maker_.Tip().timestamp + testing::kMakerSpacing + 10)));
  }
  NodePtr Validator(const std::string& name, size_t wallet) {
    NodePtr n = Create(name, "validator", wallet);
    if (n != nullptr) {
      EXPECT_TRUE(TestBlockMaker::Feed(*n->chain(), maker_.blocks()).ok());
    }
    return n;
  }
  // A block with an alive record of each validator, fed to every local chain: the ledger takes
  // pauses only of names it knows.
  void MakeKnown(const std::vector<NodePtr>& validators) {
    for (const NodePtr& v : validators) mgr().SendValidatorAliveTx(*v);
    const std::vector<core::Transaction> alive =
        PooledKind(*validators.front(), core::kTxValidatorAlive);
    ASSERT_EQ(alive.size(), validators.size());
    maker_.Next(alive);
    for (const NodePtr& n : mgr().GetAllNodes()) {
      ASSERT_TRUE(TestBlockMaker::Feed(*n->chain(), maker_.blocks()).ok());
      n->chain()->Pool().RemoveTransactions(alive);
    }
  }
  // The chain holds a running pause of the node.
  static void RecordPause(Node& n) {
    util::WriterLock l(&n.chain()->mu());
    n.chain()->LedgerLocked().validator_pause_start[n.name()] = 1;
    n.chain()->LedgerLocked().validator_pause_end[n.name()] = 1000;
  }
  std::string StateFile() const { return tmp_.File("maintenance.json"); }

  // Runs the entry on a thread of its own; `on_wait` is called at each poll wait with the
  // wait's number (1 for the first) and returns whether to move the clock to its end.
  boost::json::object EnterStepping(const std::function<bool(int)>& on_wait) {
    boost::json::object result;
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = mgr().EnterMaintenanceMode();
      done = true;
    });
    for (int wait = 1; !done.load(); ++wait) {
      std::optional<util::MonoTime> until;
      const bool parked = network::testing::Eventually([&] {
        until = mgr().MaintenanceWaitParkedUntil();
        return done.load() || (until.has_value() && *until > clock_.MonotonicNow());
      });
      if (!parked || done.load()) break;
      if (!on_wait(wait)) break;
      clock_.Advance(*until - clock_.MonotonicNow());
      // The entry takes the clock's move before the next wait is looked for.
      network::testing::Eventually([&] {
        const auto next = mgr().MaintenanceWaitParkedUntil();
        return done.load() || (next.has_value() && *next != *until);
      });
    }
    t.join();
    return result;
  }
};

TEST_F(MaintenanceTest, PausesConfirmedAtTheSecondPollEndTheWaitAfterThreeSeconds) {
  NodePtr v1 = Validator("v1", 1);
  NodePtr v2 = Validator("v2", 2);
  NodePtr peer = Local("p", maker_.Height(), 3);
  ASSERT_TRUE(v1 != nullptr && v2 != nullptr && peer != nullptr);
  MakeKnown({v1, v2});
  const util::MonoTime start = clock_.MonotonicNow();
  const util::WallTime wall_start = clock_.Now();

  const boost::json::object r = EnterStepping([&](int wait) {
    if (wait == 1) {
      // After the first poll: a block carries both pauses.
      const std::vector<core::Transaction> pauses = PooledKind(*v1, core::kTxValidatorPause);
      EXPECT_EQ(pauses.size(), 2u);
      const core::Block b = maker_.Next(pauses);
      EXPECT_TRUE(v1->chain()->AddBlock(b).ok());
    }
    return true;
  });
  EXPECT_EQ(clock_.MonotonicNow() - start, std::chrono::seconds(3));
  EXPECT_EQ(r.at("nodes_processed").as_int64(), 2);
  EXPECT_EQ(r.at("nodes_paused").as_int64(), 2);
  EXPECT_EQ(r.at("nodes_confirmed").as_int64(), 2);
  EXPECT_TRUE(r.at("on_chain_confirmed").as_bool());
  EXPECT_TRUE(r.at("errors").as_array().empty());
  const boost::json::array& details = r.at("details").as_array();
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].at("node").as_string(), "v1");
  EXPECT_EQ(details[0].at("action").as_string(), "pause");
  EXPECT_TRUE(details[0].at("tx_sent").as_bool());
  EXPECT_TRUE(v1->chain()->IsTxProcessed(details[1].at("tx_hash").as_string()));
  EXPECT_EQ(CountLinesOf("Manager", "Maintenance-Mode: 2/2 Pause-TXs on-chain bestaetigt"), 1);
  // The pauses ask for 720 blocks with the mode's reason.
  EXPECT_EQ(v1->chain()->GetLastBlock()->transactions.at(1).data,
            R"({"node_name":"v1","action":"start","duration_blocks":720,)"
            R"("reason":"maintenance_mode"})");
  for (const NodePtr& v : {v1, v2}) {
    EXPECT_TRUE(v->IsPaused()) << v->name();
    EXPECT_FALSE(v->is_mining()) << v->name();
  }
  EXPECT_FALSE(peer->IsPaused());

  // The stored record: two-space indent, 0644, whole UTC seconds, the height of the first node
  // in name order (the peer, whose chain did not take the pause block).
  const util::TimeWithOffset at = util::TimeWithOffset::FromSysTime(
      std::chrono::floor<std::chrono::seconds>(wall_start) + std::chrono::seconds(3));
  const std::string expected =
      "{\n  \"state\": \"paused\",\n  \"paused_at\": \"" + util::FormatRFC3339Nano(at) +
      "\",\n  \"paused_height\": " + std::to_string(peer->chain()->GetHeight()) +
      ",\n  \"paused_by\": \"dashboard\",\n  \"validator_address\": \"\"\n}";
  EXPECT_EQ(util::ReadFile(StateFile()).value(), expected);
  EXPECT_EQ(util::FormatRFC3339Nano(at).back(), 'Z');
  struct stat st {};
  ASSERT_EQ(::stat(StateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(MaintenanceTest, UnconfirmedPausesEndTheWaitAtNinetySeconds) {
  NodePtr v1 = Validator("v1", 1);
  ASSERT_NE(v1, nullptr);
  MakeKnown({v1});
  const util::MonoTime start = clock_.MonotonicNow();
  int waits = 0;
  const boost::json::object r = EnterStepping([&](int wait) {
    waits = wait;
    return true;
  });
  EXPECT_EQ(clock_.MonotonicNow() - start, std::chrono::seconds(90));
  EXPECT_EQ(waits, 30);  // polls at 0, 3, ..., 87 s
  EXPECT_EQ(r.at("nodes_paused").as_int64(), 1);
  EXPECT_EQ(r.at("nodes_confirmed").as_int64(), 0);
  EXPECT_FALSE(r.at("on_chain_confirmed").as_bool());
  EXPECT_EQ(CountLinesOf("Manager", "Maintenance-Mode: 0/1 Pause-TXs on-chain bestaetigt"), 1);
  EXPECT_TRUE(v1->IsPaused());
  EXPECT_FALSE(v1->is_mining());
  EXPECT_TRUE(mgr().GetMaintenanceStatus().at("in_maintenance").as_bool());
}

TEST_F(MaintenanceTest, WithoutValidatorsNothingIsSentButTheModeIsStored) {
  NodePtr peer = Local("p", 3, 3);
  ASSERT_NE(peer, nullptr);
  const util::MonoTime start = clock_.MonotonicNow();
  const boost::json::object r = mgr().EnterMaintenanceMode();
  EXPECT_EQ(clock_.MonotonicNow(), start);
  EXPECT_EQ(JsonText(r), R"({"details":[],"errors":[],"nodes_confirmed":0,"nodes_paused":0,)"
                         R"("nodes_processed":0,"on_chain_confirmed":false})");
  EXPECT_TRUE(PooledKind(*peer, core::kTxValidatorPause).empty());
  EXPECT_EQ(CountLogs("Pause-TXs on-chain"), 0);
  const boost::json::object s = mgr().GetMaintenanceStatus();
  EXPECT_TRUE(s.at("in_maintenance").as_bool());
  EXPECT_TRUE(s.at("can_resume").as_bool());
  EXPECT_EQ(s.at("paused_height").as_uint64(), 3u);
}

TEST_F(MaintenanceTest, StatusReadsTheStoredState) {
  const std::string running = R"({"can_pause":true,"in_maintenance":false,"state":"running"})";
  EXPECT_EQ(JsonText(mgr().GetMaintenanceStatus()), running);
  const int64_t now = clock_.UnixSeconds();
  const auto at = [&](double minutes_ago) {
    util::TimeWithOffset t;
    const auto ns = static_cast<int64_t>(minutes_ago * 60e9);
    t.unix_seconds = now - ns / 1'000'000'000 - 1;
    t.nanos = static_cast<int32_t>(1'000'000'000 - ns % 1'000'000'000);
    if (t.nanos == 1'000'000'000) {
      t.nanos = 0;
      ++t.unix_seconds;
    }
    return util::FormatRFC3339Nano(t);
  };
  struct Case {
    std::string name;
    std::string file;
    std::string status;
  } cases[] = {
      {"125.6 minutes ago",
       R"({"state":"paused","paused_at":")" + at(125.6) + R"(","paused_height":42})",
       R"({"can_resume":true,"duration_minutes":125,"in_maintenance":true,"paused_at":")" +
           at(125.6) + R"(","paused_height":42,"state":"paused"})"},
      {"no time", R"({"state":"paused","paused_at":"","paused_height":1})",
       R"({"can_resume":true,"duration_minutes":0,"in_maintenance":true,"paused_at":"",)"
       R"("paused_height":1,"state":"paused"})"},
      {"not RFC 3339", R"({"state":"paused","paused_at":"gestern"})",
       R"({"can_resume":true,"duration_minutes":0,"in_maintenance":true,"paused_at":"gestern",)"
       R"("paused_height":0,"state":"paused"})"},
      {"corrupt", "{\"state\":", running},
      {"a negative height", R"({"state":"paused","paused_height":-1})", running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(util::WriteFileAtomic(StateFile(), c.file).ok());
    EXPECT_EQ(JsonText(mgr().GetMaintenanceStatus()), c.status);
  }
  const util::Result<std::optional<Manager::MaintenanceModeState>> bad =
      mgr().LoadMaintenanceState();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("JSON-Unmarshal fehlgeschlagen: ", 0), 0u);
  // Leaving while running deletes nothing and is no error.
  ASSERT_TRUE(mgr().ClearMaintenanceState().ok());
  ASSERT_TRUE(mgr().ClearMaintenanceState().ok());
  EXPECT_FALSE(util::FileExists(StateFile()));
}

// Right after the start the chain knows no validator and holds no pause: entering answers at
// once with the reason, leaving sends no clear, and neither leaves anything in the pool that
// a block could not take.
TEST_F(MaintenanceTest, OnAYoungChainEnteringAnswersAtOnceAndLeavingSendsNoClear) {
  NodePtr v1 = Validator("v1", 1);
  ASSERT_NE(v1, nullptr);
  const boost::json::object in = mgr().EnterMaintenanceMode();  // no clock move needed
  EXPECT_EQ(JsonText(in.at("errors")),
            R"(["v1: Validator v1 ist der Chain noch nicht bekannt (kein Block, keine )"
            R"(Registrierung, kein Alive-Eintrag) — Pause nicht gesendet"])");
  EXPECT_EQ(in.at("nodes_paused").as_int64(), 0);
  EXPECT_FALSE(v1->IsPaused()) << "a validator whose pause failed goes on";
  const boost::json::object out = mgr().ExitMaintenanceMode();
  EXPECT_EQ(JsonText(out.at("details")),
            R"([{"action":"resume","alive_sent":true,"clear_sent":false,)"
            R"("clear_skipped":"keine Pause auf der Chain","node":"v1"}])");
  EXPECT_TRUE(PooledKind(*v1, core::kTxValidatorPause).empty());
}

// The shutdown's first step ends a parked entry at once, so the API server's drain does not
// wait for it; the clock does not move.
TEST_F(MaintenanceTest, InterruptingTheWaitsEndsAParkedEntryAtOnce) {
  NodePtr v1 = Validator("v1", 1);
  ASSERT_NE(v1, nullptr);
  MakeKnown({v1});
  const util::MonoTime start = clock_.MonotonicNow();
  const boost::json::object r = EnterStepping([&](int) {
    mgr().InterruptWaits();
    return false;
  });
  EXPECT_EQ(clock_.MonotonicNow(), start);
  EXPECT_EQ(r.at("nodes_paused").as_int64(), 1);
  EXPECT_EQ(r.at("nodes_confirmed").as_int64(), 0);
  EXPECT_TRUE(v1->IsPaused());
}

TEST_F(MaintenanceTest, ExitSendsClearAndAliveEvenWhenTheClearFails) {
  NodePtr v1 = Validator("v1", 1);
  NodePtr v2 = Validator("v2", 2);
  NodePtr peer = Local("p", maker_.Height(), 3);
  ASSERT_TRUE(v1 != nullptr && v2 != nullptr && peer != nullptr);
  ASSERT_TRUE(util::WriteFileAtomic(StateFile(), R"({"state":"paused"})").ok());
  v1->SetPaused(true);
  v2->SetPaused(true);
  RecordPause(*v1);
  RecordPause(*v2);
  v1->StopMiningProcess();
  // The same clear made before in this second: the pool refuses the repeat.
  ASSERT_TRUE(mgr().SendValidatorPauseClearTx(*v1).ok());

  const boost::json::object r = mgr().ExitMaintenanceMode();
  EXPECT_EQ(JsonText(r),
            R"({"details":[{"action":"resume","alive_sent":true,)"
            R"("clear_error":"TX-Pool akzeptiert validator_pause clear nicht","node":"v1"},)"
            R"({"action":"resume","alive_sent":true,"clear_sent":true,"node":"v2"}],)"
            R"("errors":["v1 clear: TX-Pool akzeptiert validator_pause clear nicht"],)"
            R"("nodes_processed":2,"nodes_resumed":2})");
  EXPECT_EQ(PooledKind(*v1, core::kTxValidatorAlive).size(), 2u);
  EXPECT_EQ(PooledKind(*v1, core::kTxValidatorPause).size(), 2u);  // the earlier clear and v2's
  EXPECT_FALSE(v1->IsPaused());
  EXPECT_FALSE(v2->IsPaused());
  EXPECT_FALSE(v1->is_mining()) << "leaving starts no mining";
  EXPECT_FALSE(util::FileExists(StateFile()));
  EXPECT_EQ(JsonText(mgr().GetMaintenanceStatus()),
            R"({"can_pause":true,"in_maintenance":false,"state":"running"})");
}

// A shutdown during the wait ends it; what was paused stays marked and stored, and the next
// start marks the validators again without sending anything, not even the start-up clear of
// a pause that is on chain.
TEST_F(MaintenanceTest, ARestartKeepsTheValidatorsPausedAndSendsNothing) {
  testing::WriteValidatorFolders(tmp_, {"v1", "v2"}, 1);
  ASSERT_EQ(mgr().RestoreNodes(tmp_.path()), 2);
  NodePtr v1 = mgr().GetNode("v1").value();
  ASSERT_TRUE(TestBlockMaker::Feed(*v1->chain(), maker_.blocks()).ok());
  ASSERT_TRUE(TestBlockMaker::Feed(*mgr().GetNode("v2").value()->chain(), maker_.blocks()).ok());
  MakeKnown({v1, mgr().GetNode("v2").value()});

  boost::json::object r = EnterStepping([&](int) {
    // The pauses reach the chain, but the process is shut down before the next poll.
    const core::Block b = maker_.Next(PooledKind(*v1, core::kTxValidatorPause));
    EXPECT_TRUE(v1->chain()->AddBlock(b).ok());
    EXPECT_TRUE(v1->chain()->IsExcludedFromPrimaryAtHeight("v1", v1->chain()->GetHeight()));
    mgr().StopAll();
    return false;
  });
  EXPECT_EQ(r.at("nodes_paused").as_int64(), 2);
  EXPECT_FALSE(r.at("on_chain_confirmed").as_bool());
  EXPECT_TRUE(v1->IsPaused());
  ASSERT_TRUE(util::FileExists(StateFile()));
  const std::string paused_at = mgr().LoadMaintenanceState().value()->paused_at;
  v1.reset();  // its chain holds its database
  mgr_.reset();

  const int sent_before = CountLogs("TX gesendet") + CountLogs("sende clear-TX");
  // The restarted chains hold the block with the pauses.
  const ChainLoader base = loader_;
  loader_ = [this,
             base](const ChainRequest& req) -> util::Result<std::unique_ptr<core::Blockchain>> {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<core::Blockchain> c, base(req));
    ZV_RETURN_IF_ERROR(TestBlockMaker::Feed(*c, maker_.blocks()));
    return c;
  };
  mgr_ = NewManager();
  ASSERT_EQ(mgr().RestoreNodes(tmp_.path()), 2);
  EXPECT_EQ(
      CountLinesOf("Manager", "Wartungsmodus aus vorheriger Sitzung erkannt (pausiert seit " +
                                  paused_at + "). Nodes bleiben pausiert bis Resume im Dashboard."),
      1);
  EXPECT_EQ(CountLinesOf("Manager", "Wartungsmodus: 2 Nodes im pausierten Zustand gestartet"), 1);
  EXPECT_EQ(CountLinesOf("v1", "Wartungsmodus: Node bleibt pausiert nach Reboot"), 1);
  for (const std::string name : {"v1", "v2"}) {
    const NodePtr n = mgr().GetNode(name).value();
    EXPECT_TRUE(n->IsPaused()) << name;
    EXPECT_TRUE(n->chain()->IsExcludedFromPrimaryAtHeight(name, n->chain()->GetHeight())) << name;
  }
  mgr().StopAll();  // joins whatever the restore started
  EXPECT_EQ(CountLogs("TX gesendet") + CountLogs("sende clear-TX"), sent_before);
  EXPECT_EQ(rec_->Count("SendValidatorPauseClearTx:v1"), 0);
}

}  // namespace
}  // namespace zovuduv::node
