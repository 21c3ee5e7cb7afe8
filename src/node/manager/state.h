// The process's node state: whether the local nodes may take part in consensus.
//
// `NodeStateMachine` holds one of six states; every change goes through the fixed transition
// table and records a reason, a free message and the time. `NodeStateControl` is what the
// node manager owns and the rest of the system calls: it creates the machine in READY when it
// is constructed (never lazily) and logs every applied or refused change.
//
// Thread-safety: both classes may be used from any thread. The machine's lock makes each change
// and each query atomic; `Snapshot` copies all fields under one lock, so its capabilities match
// its state. `NodeStateControl` takes no lock of its own; it reads the state before and after
// a change in separate steps, so with racing changes a log line may name another caller's state
// as "before" (the change itself stays atomic).
#pragma once

#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {

inline constexpr std::string_view kStateBootstrapping = "BOOTSTRAPPING";
inline constexpr std::string_view kStateDiscovering = "DISCOVERING";
inline constexpr std::string_view kStateSyncing = "SYNCING";
inline constexpr std::string_view kStateReady = "READY";
inline constexpr std::string_view kStateInConsensus = "IN_CONSENSUS";
inline constexpr std::string_view kStateHalted = "HALTED";

inline constexpr std::string_view kReasonInit = "init";
inline constexpr std::string_view kReasonManual = "manual";
inline constexpr std::string_view kReasonSyncStarted = "sync_started";
inline constexpr std::string_view kReasonSyncReady = "sync_ready";

inline constexpr std::string_view kInitialStateMessage =
    "legacy manager ready until vNext orchestrator takes over";

// The transition table. The same state is always allowed and HALTED is reachable from
// everywhere; a text outside the six states is no valid source or target otherwise.
bool IsAllowedNodeStateTransition(std::string_view from, std::string_view to);

// One consistent copy of the machine with its capabilities.
struct StateSnapshot {
  std::string state;
  std::string reason;
  std::string message;
  util::WallTime changed_at{};
  bool can_mine = false;
  bool can_propose = false;
  bool can_attest = false;
  bool can_consensus = false;
  bool blocks_consensus = false;

  // {"state", "reason", "message" (left out when empty), "changed_at" (RFC 3339 with
  // nanoseconds, UTC), "can_mine", "can_propose", "can_attest", "can_consensus",
  // "blocks_consensus"}.
  std::string ToJson() const;
};

// The capabilities of a state (READY or IN_CONSENSUS may mine, propose and attest; only READY
// may run consensus; the four other named states block it).
StateSnapshot SnapshotOf(std::string_view state, std::string_view reason, std::string_view message,
                         util::WallTime changed_at);

class NodeStateMachine {
 public:
  // An empty state gives BOOTSTRAPPING, an empty reason "init". `clock` is not owned (null: the
  // process clock) and must outlive the machine.
  NodeStateMachine(std::string_view state, std::string_view reason, std::string_view message,
                   util::Clock* clock = nullptr);

  // Applies the change when the table allows it (an empty reason becomes "manual"); a change
  // to the current state refreshes reason, message and time. False for an empty state or a
  // refused transition; nothing changes then.
  bool SetState(std::string_view state, std::string_view reason, std::string_view message)
      ZV_EXCLUDES(mu_);
  std::string CurrentState() const ZV_EXCLUDES(mu_);
  StateSnapshot Snapshot() const ZV_EXCLUDES(mu_);

 private:
  util::Clock* const clock_;
  mutable util::RWLock mu_;
  std::string state_ ZV_GUARDED_BY(mu_);
  std::string reason_ ZV_GUARDED_BY(mu_);
  std::string message_ ZV_GUARDED_BY(mu_);
  util::WallTime changed_at_ ZV_GUARDED_BY(mu_);
};

// The manager's facade over its one machine.
class NodeStateControl {
 public:
  // The machine starts in READY, reason "init", message kInitialStateMessage.
  explicit NodeStateControl(util::Clock* clock = nullptr);

  // The guarded change. Applied: logs at INFO (category CONSENSUS, component "Manager")
  // "NODE-STATE Transition: %s -> %s reason=%s msg=%s" unless state, reason and message are all
  // unchanged, and returns true. Refused: logs at WARN "NODE-STATE Transition abgelehnt: %s -> %s
  // reason=%s msg=%s" and returns false. An empty state returns false without a line.
  bool SetNodeState(std::string_view state, std::string_view reason, std::string_view message);
  StateSnapshot GetNodeStateSnapshot() const { return machine_.Snapshot(); }
  bool CanMine() const;
  bool CanPropose() const;
  bool CanAttest() const;

  NodeStateMachine& machine() { return machine_; }

 private:
  NodeStateMachine machine_;
};

}  // namespace zovuduv::node
