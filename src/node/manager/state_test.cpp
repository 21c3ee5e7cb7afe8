/*
 * Checks the transition rules, the capabilities, the logging and the JSON form of the node state.
 * The table, capability and JSON tests call the free functions directly, while the fixture tests
 * drive a NodeStateControl on a fake clock and read its log lines back from the global logger.
 * That logger outlives a single test, so line counts are compared with a count taken beforehand,
 * or search for a text used nowhere else. Checks on the newest entries rely on nothing else
 * logging in between.
 */
#include "node/manager/state.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "logging/logger.h"
#include "node/instance/test_util.h"

namespace zovuduv::node {
namespace {

using testing::CountLogs;

// The newest log lines a check looks at.
constexpr int kLogWindow = 300;

// The message of the log entry `back` entries before the newest.
std::string NewestLog(int back) {
  // Entries come newest first, so index `back` needs back + 1 of them. With fewer, the empty
  // result makes the caller's comparison fail instead of indexing past the end.
  const auto logs = logging::GlobalLogger().GetRecentLogs(back + 1);
  return static_cast<int>(logs.size()) > back ? logs[back]->message : std::string();
}

// The order is part of the test: rows and columns of the expected table below are indexed by
// position in this array.
constexpr std::array<std::string_view, 6> kStates = {kStateBootstrapping, kStateDiscovering,
                                                     kStateSyncing,       kStateReady,
                                                     kStateInConsensus,   kStateHalted};

TEST(NodeStateTransition, WholeTableWithUnknownState) {
  // Rows: from, in kStates order; columns: to, in kStates order, then "LIMBO".
  constexpr bool kAllowed[6][7] = {
      // BOOT  DISC   SYNC   READY  INCON  HALT   LIMBO
      {true, true, true, true, false, true, false},   // BOOTSTRAPPING
      {true, true, true, true, false, true, false},   // DISCOVERING
      {false, true, true, true, false, true, false},  // SYNCING
      {false, true, true, true, true, true, false},   // READY
      {false, false, true, true, true, true, false},  // IN_CONSENSUS
      {true, true, true, false, false, true, false},  // HALTED
  };
  for (size_t f = 0; f < kStates.size(); ++f) {
    for (size_t t = 0; t < 7; ++t) {
      // Column 6 has no entry in kStates and stands for the unknown target.
      const std::string_view to = t < 6 ? kStates[t] : "LIMBO";
      // The diagonal and the HALT column are true through the early return, not through a table
      // row, so this also covers the rules outside the table.
      EXPECT_EQ(IsAllowedNodeStateTransition(kStates[f], to), kAllowed[f][t])
          << kStates[f] << " -> " << to;
    }
  }
  // An unknown source only has the same-state and HALTED rules.
  for (std::string_view to : kStates) {
    // LIMBO is not in kStates, so the same-state rule cannot apply in this loop and HALTED is the
    // one target expected to pass.
    EXPECT_EQ(IsAllowedNodeStateTransition("LIMBO", to), to == kStateHalted) << to;
  }
  EXPECT_TRUE(IsAllowedNodeStateTransition("LIMBO", "LIMBO"));
}

TEST(NodeStateMachine, EmptyInputsTakeTheirDefaults) {
  util::FakeClock clock;
  NodeStateMachine m("", "", "", &clock);
  const StateSnapshot s = m.Snapshot();
  EXPECT_EQ(s.state, kStateBootstrapping);
  EXPECT_EQ(s.reason, kReasonInit);
  // The fake clock has not been advanced, so its present time is still the construction time.
  EXPECT_EQ(s.changed_at, clock.Now());

  EXPECT_FALSE(m.SetState("", "x", "y"));
  // BOOTSTRAPPING -> SYNCING is in the table. The assertion stops the test here on failure, since
  // the reason check below only means something after an applied change.
  ASSERT_TRUE(m.SetState(kStateSyncing, "", "go"));
  EXPECT_EQ(m.Snapshot().reason, kReasonManual);
}

TEST(NodeStateMachine, CapabilitiesFollowTheState) {
  struct Case {
    std::string_view state;
    bool produce;  // can_mine, can_propose, can_attest
    bool consensus;
    bool blocks;
  };
  const Case cases[] = {
      {kStateBootstrapping, false, false, true}, {kStateDiscovering, false, false, true},
      {kStateSyncing, false, false, true},       {kStateReady, true, true, false},
      {kStateInConsensus, true, false, false},   {kStateHalted, false, false, true},
  };
  for (const Case& c : cases) {
    // Building the snapshot directly lets each state be checked without finding a legal path to
    // it.
    const StateSnapshot s = SnapshotOf(c.state, "r", "", util::WallTime{});
    EXPECT_EQ(s.can_mine, c.produce) << c.state;
    EXPECT_EQ(s.can_propose, c.produce) << c.state;
    EXPECT_EQ(s.can_attest, c.produce) << c.state;
    EXPECT_EQ(s.can_consensus, c.consensus) << c.state;
    EXPECT_EQ(s.blocks_consensus, c.blocks) << c.state;
  }
}

// The clock is declared before the control, which keeps a pointer to it, so it is built first and
// destroyed last. GoogleTest makes a new fixture for each test, so each one starts in READY.
class NodeStateControlTest : public ::testing::Test {
 protected:
  util::FakeClock clock_;
  NodeStateControl control_{&clock_};
};

TEST_F(NodeStateControlTest, FreshControlIsReady) {
  const StateSnapshot s = control_.GetNodeStateSnapshot();
  EXPECT_EQ(s.state, kStateReady);
  EXPECT_EQ(s.reason, kReasonInit);
  EXPECT_EQ(s.message, "legacy manager ready until vNext orchestrator takes over");
  EXPECT_TRUE(s.can_mine && s.can_propose && s.can_attest && s.can_consensus);
  EXPECT_FALSE(s.blocks_consensus);
  EXPECT_TRUE(control_.CanMine() && control_.CanPropose() && control_.CanAttest());
}

TEST_F(NodeStateControlTest, SyncRoundTripLogsTwoLines) {
  // The colon right after "Transition" keeps refused changes out of this count, as their line has
  // "abgelehnt" there.
  const int before = CountLogs("NODE-STATE Transition: ", kLogWindow);
  EXPECT_TRUE(control_.SetNodeState(kStateSyncing, kReasonSyncStarted, "roundtrip sync started"));
  EXPECT_FALSE(control_.CanMine());
  EXPECT_TRUE(control_.SetNodeState(kStateReady, kReasonSyncReady, "roundtrip sync finished"));
  EXPECT_EQ(CountLogs("NODE-STATE Transition: ", kLogWindow), before + 2);
  // Index 1 is the older of the two lines, the start of the sync; index 0 is its end.
  EXPECT_EQ(NewestLog(1),
            "NODE-STATE Transition: READY -> SYNCING reason=sync_started "
            "msg=roundtrip sync started");
  EXPECT_EQ(NewestLog(0),
            "NODE-STATE Transition: SYNCING -> READY reason=sync_ready "
            "msg=roundtrip sync finished");
  EXPECT_TRUE(control_.CanMine());
}

TEST_F(NodeStateControlTest, RepeatedSyncRefreshesTimeWithoutALine) {
  ASSERT_TRUE(control_.SetNodeState(kStateSyncing, kReasonSyncStarted, "repeat"));
  const util::WallTime first = control_.GetNodeStateSnapshot().changed_at;
  // Without the colon the text matches applied and refused lines alike, so the repeat is shown to
  // log neither.
  const int lines = CountLogs("NODE-STATE Transition", kLogWindow);
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_TRUE(control_.SetNodeState(kStateSyncing, kReasonSyncStarted, "repeat"));
  EXPECT_EQ(CountLogs("NODE-STATE Transition", kLogWindow), lines);
  // The repeat was applied although it logged nothing: the time moved by exactly the 3 seconds
  // advanced.
  EXPECT_EQ(control_.GetNodeStateSnapshot().changed_at, first + std::chrono::seconds(3));
}

TEST_F(NodeStateControlTest, RefusedChangeWarnsAndKeepsTheState) {
  ASSERT_TRUE(control_.SetNodeState(kStateSyncing, kReasonSyncStarted, "wipe"));
  // The SYNCING row lists only READY and DISCOVERING, so going back to BOOTSTRAPPING is refused.
  EXPECT_FALSE(control_.SetNodeState(kStateBootstrapping, kReasonManual,
                                     "emergency instance wipe finished"));
  EXPECT_EQ(NewestLog(0),
            "NODE-STATE Transition abgelehnt: SYNCING -> BOOTSTRAPPING "
            "reason=manual msg=emergency instance wipe finished");
  EXPECT_EQ(logging::GlobalLogger().GetRecentLogs(1).front()->level, logging::kWarn);
  EXPECT_EQ(control_.GetNodeStateSnapshot().state, kStateSyncing);
  EXPECT_FALSE(control_.SetNodeState("", "x", "no line for an empty state"));
  // The message text is unique to this call, so zero matches show that an empty state returns
  // before either log call.
  EXPECT_EQ(CountLogs("no line for an empty state", kLogWindow), 0);
}

TEST_F(NodeStateControlTest, HaltedIsReachableButNotLeftForReady) {
  // READY is the only other state whose row leads to IN_CONSENSUS, and the fixture starts there,
  // so one step is enough.
  ASSERT_TRUE(control_.SetNodeState(kStateInConsensus, "", ""));
  EXPECT_FALSE(control_.GetNodeStateSnapshot().can_consensus);
  EXPECT_TRUE(control_.CanMine());
  EXPECT_TRUE(control_.SetNodeState(kStateHalted, "", ""));
  // Refused because the HALTED row has no READY entry; the checks below confirm that the failed
  // attempt changed nothing.
  EXPECT_FALSE(control_.SetNodeState(kStateReady, "", ""));
  EXPECT_EQ(control_.GetNodeStateSnapshot().state, kStateHalted);
  EXPECT_FALSE(control_.CanAttest());
}

TEST(StateSnapshotJson, FieldsInOrderAndEmptyMessageLeftOut) {
  // 1,700,000,000 seconds is 2023-11-14 22:13:20 UTC. The extra 250 ms must appear as ".25", which
  // shows that trailing zeros of the fraction are dropped.
  const util::WallTime t =
      util::WallTime(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(250);
  // Comparing the whole string fixes the key order as well as the values, and shows that no
  // "message" key is written for an empty message.
  EXPECT_EQ(SnapshotOf(kStateSyncing, kReasonSyncStarted, "", t).ToJson(),
            R"({"state":"SYNCING","reason":"sync_started","changed_at":"2023-11-14T22:13:20.25Z",)"
            R"("can_mine":false,"can_propose":false,"can_attest":false,"can_consensus":false,)"
            R"("blocks_consensus":true})");
  EXPECT_NE(SnapshotOf(kStateReady, "r", "m", t).ToJson().find(R"("message":"m")"),
            std::string::npos);
}

}  // namespace
}  // namespace zovuduv::node
