/*
 * Decides which node state changes are legal, derives what each state permits, and keeps the
 * current state behind a reader-writer lock. A change enters through NodeStateControl, which
 * snapshots the machine, lets it test the table and write its fields, then snapshots it again to
 * choose the log line. Capabilities are not stored: SnapshotOf computes them from the state text
 * on each query, so a change cannot leave them stale.
 */
#include "node/manager/state.h"

#include <array>
#include <utility>

#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::node {
namespace {

struct Row {
  std::string_view from;
  std::array<std::string_view, 3> to;  // empty entries unused
};

// HALTED is not listed as a target because the lookup accepts it before reading the table. Its own
// row omits READY, so recovery takes at least two steps, such as HALTED -> SYNCING -> READY.
constexpr std::array<Row, 6> kTable = {{
    {kStateBootstrapping, {kStateDiscovering, kStateSyncing, kStateReady}},
    {kStateDiscovering, {kStateSyncing, kStateReady, kStateBootstrapping}},
    {kStateSyncing, {kStateReady, kStateDiscovering, {}}},
    {kStateReady, {kStateInConsensus, kStateSyncing, kStateDiscovering}},
    {kStateInConsensus, {kStateReady, kStateSyncing, {}}},
    {kStateHalted, {kStateBootstrapping, kStateDiscovering, kStateSyncing}},
}};

bool CanProduce(std::string_view s) { return s == kStateReady || s == kStateInConsensus; }

}  // namespace

bool IsAllowedNodeStateTransition(std::string_view from, std::string_view to) {
  if (from == to || to == kStateHalted) return true;
  for (const Row& row : kTable) {
    if (row.from != from) continue;
    for (std::string_view t : row.to) {
      // SYNCING and IN_CONSENSUS fill only two entries; without the empty check, an empty `to`
      // would match their third.
      if (!t.empty() && t == to) return true;
    }
    return false;
  }
  return false;
}

StateSnapshot SnapshotOf(std::string_view state, std::string_view reason, std::string_view message,
                         util::WallTime changed_at) {
  StateSnapshot s;
  s.state = std::string(state);
  s.reason = std::string(reason);
  s.message = std::string(message);
  s.changed_at = changed_at;
  s.can_mine = s.can_propose = s.can_attest = CanProduce(state);
  // Not the negation of blocks_consensus: IN_CONSENSUS leaves both flags false, and so does a text
  // outside the six states.
  s.can_consensus = state == kStateReady;
  s.blocks_consensus = state == kStateBootstrapping || state == kStateDiscovering ||
                       state == kStateSyncing || state == kStateHalted;
  return s;
}

std::string StateSnapshot::ToJson() const {
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  w.Key("state");
  w.String(state);
  w.Key("reason");
  w.String(reason);
  if (!message.empty()) {
    w.Key("message");
    w.String(message);
  }
  w.Key("changed_at");
  w.Time(util::TimeWithOffset::FromSysTime(changed_at));
  w.Key("can_mine");
  w.Bool(can_mine);
  w.Key("can_propose");
  w.Bool(can_propose);
  w.Key("can_attest");
  w.Bool(can_attest);
  w.Key("can_consensus");
  w.Bool(can_consensus);
  w.Key("blocks_consensus");
  w.Bool(blocks_consensus);
  w.EndObject();
  return out;
}

NodeStateMachine::NodeStateMachine(std::string_view state, std::string_view reason,
                                   std::string_view message, util::Clock* clock)
    : clock_(clock != nullptr ? clock : &util::GetClock()) {
  util::WriterLock l(&mu_);
  // The start state is not checked against the table; an unknown text is stored as given and can
  // then change only to HALTED.
  state_ = state.empty() ? std::string(kStateBootstrapping) : std::string(state);
  reason_ = reason.empty() ? std::string(kReasonInit) : std::string(reason);
  message_ = std::string(message);
  changed_at_ = clock_->Now();
}

bool NodeStateMachine::SetState(std::string_view state, std::string_view reason,
                                std::string_view message) {
  if (state.empty()) return false;
  util::WriterLock l(&mu_);
  // The check shares the writer lock with the writes below, so no other change can come between
  // the test and the update.
  if (!IsAllowedNodeStateTransition(state_, state)) return false;
  state_ = std::string(state);
  reason_ = reason.empty() ? std::string(kReasonManual) : std::string(reason);
  message_ = std::string(message);
  changed_at_ = clock_->Now();
  return true;
}

std::string NodeStateMachine::CurrentState() const {
  util::ReaderLock l(&mu_);
  return state_;
}

StateSnapshot NodeStateMachine::Snapshot() const {
  util::ReaderLock l(&mu_);
  return SnapshotOf(state_, reason_, message_, changed_at_);
}

NodeStateControl::NodeStateControl(util::Clock* clock)
    : machine_(kStateReady, kReasonInit, kInitialStateMessage, clock) {}

bool NodeStateControl::SetNodeState(std::string_view state, std::string_view reason,
                                    std::string_view message) {
  if (state.empty()) return false;
  const StateSnapshot before = machine_.Snapshot();
  if (!machine_.SetState(state, reason, message)) {
    // Prints the caller's reason as passed, so an empty one stays empty here, while the applied
    // line shows the stored "manual".
    logging::Warn(logging::kCatConsensus, kManagerComponent,
                  "NODE-STATE Transition abgelehnt: %s -> %s reason=%s msg=%s", before.state, state,
                  reason, message);
    return false;
  }
  const StateSnapshot after = machine_.Snapshot();
  // Compares stored values, not the arguments: a repeated call with an empty reason finds "manual"
  // on both sides and stays silent. The time is left out on purpose, as it moves on each applied
  // change.
  if (before.state == after.state && before.reason == after.reason &&
      before.message == after.message) {
    return true;
  }
  logging::Info(logging::kCatConsensus, kManagerComponent,
                "NODE-STATE Transition: %s -> %s reason=%s msg=%s", before.state, after.state,
                after.reason, after.message);
  return true;
}

// Each of these three calls reads the state under its own lock, so answers from two calls may
// straddle a change; one snapshot gives a matching set.
bool NodeStateControl::CanMine() const { return CanProduce(machine_.CurrentState()); }
bool NodeStateControl::CanPropose() const { return CanProduce(machine_.CurrentState()); }
bool NodeStateControl::CanAttest() const { return CanProduce(machine_.CurrentState()); }

}  // namespace zovuduv::node
