// Fork protection: turns peer evidence that the local chain has left the network into bounded
// states. Many previous-hash rejects with proven peers clearly ahead start a fast-sync reset;
// repeated post-rebuild state divergence sets a 30 s divergence pause; two or more peers at the
// local height with the same other tip hash set the fork halt (lifted when the height moves on
// or the disagreement fades); a peer set entirely on the local /24 subnets sets isolation.
//
// Bounds: a reject counts once per (peer identity, height), and the list keeps at most the newest
// kMaxRejectEntries, so one peer repeating a bad block, under one name or many, cannot escalate.
// Ties are decided the same way on every node: the lowest hash text among equal peer counts.
//
// Ownership: what the checks read comes through `ForkProtectionDeps`, which must outlive the
// object. Thread-safety: every method may be called from any thread; `mu_` guards the state and
// is a leaf apart from the operational-event ring, which may be taken under it; no manager lock
// is taken under it (chains and peers are read through snapshots before it is taken).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {

inline constexpr util::Nanos kRejectWindow = std::chrono::minutes(5);
inline constexpr int kRejectEscalationCount = 8;
inline constexpr util::Nanos kRejectEscalationSpacing = std::chrono::seconds(120);
inline constexpr size_t kMaxRejectEntries = 1024;
inline constexpr util::Nanos kForkPeerWindow = std::chrono::seconds(10);
inline constexpr util::Nanos kIsolationPeerWindow = std::chrono::seconds(120);
inline constexpr uint64_t kDivergencePauseCount = 5;
inline constexpr util::Nanos kDivergencePause = std::chrono::seconds(30);
inline constexpr util::Nanos kP2PForkCheckSpacing = std::chrono::seconds(60);
inline constexpr uint64_t kP2PForkMinHeight = 50;
inline constexpr uint64_t kForkHaltLiftAbove = 20;
inline constexpr uint64_t kForkHaltLiftBelow = 10;
inline constexpr util::Nanos kIsolationGrace = std::chrono::seconds(300);
inline constexpr util::Nanos kEnhancedWatchdogFirstWait = std::chrono::seconds(180);
inline constexpr util::Nanos kEnhancedWatchdogPeriod = std::chrono::seconds(30);
inline constexpr size_t kMaxHaltLoggedPeers = 20;

struct ForkProtectionStatus {
  bool active = false;
  bool fork_halted = false;
  bool isolated = false;
  std::string reason;
  uint64_t fork_height = 0;
  int64_t mismatch_count = 0;
  std::string last_repair_result;
};

// One local chain as the checks see it.
struct ForkLocalChain {
  std::string name;
  uint64_t height = 0;    // block count
  std::string last_hash;  // hash of block height − 1; empty when missing
  uint64_t post_rebuild_divergences = 0;
};

// One merged peer as the checks see it.
struct ForkPeerView {
  std::string id;  // text form of the identity
  std::string node_name;
  uint64_t height = 0;
  std::string last_block_hash;
  std::vector<std::string> addrs;
  bool proven = false;  // handshake proven to a local node
};

struct ForkProtectionDeps {
  util::Clock* clock = nullptr;
  // The local nodes that have a chain, in name order.
  std::function<std::vector<ForkLocalChain>()> chains;
  // Connected, genesis-checked peers of all local hosts seen within `window`.
  std::function<std::vector<ForkPeerView>(util::Nanos window)> peers;
  // The /24 subnets of the local hosts' own listen addresses.
  std::function<std::set<std::string>()> local_subnets;
  std::function<void(std::string_view kind)> record_event;
  // Starts a one-shot task.
  std::function<void(std::function<void()> job, std::string name)> start_task;
  // Lets the first local node with a chain pass its start-up grace and starts its fast-sync
  // reset on a task of its own; false when no node has a chain.
  std::function<bool()> fast_sync_reset;
};

// Address helpers.
std::string ExtractIPFromMultiaddrRaw(std::string_view addr);
std::string ExtractFirstPublicIPFromAddrs(const std::vector<std::string>& addrs);
std::string IpToSubnet24(std::string_view ip);

class ForkProtection {
 public:
  explicit ForkProtection(ForkProtectionDeps deps);

  // A block refused for its previous hash, from `sender` over the connection to `peer` (the
  // identity the P2P layer proved; empty for a block that did not come over P2P, which counts
  // by `sender`: a seed root or a local name).
  void RecordRejectedBlock(uint64_t height, const std::string& sender, const std::string& peer,
                           const std::string& prev_hash) ZV_EXCLUDES(mu_);
  // The escalation body (its own task in production); single-flight by its 120 s spacing.
  void EscalateRejectedBlockFork(int rejects) ZV_EXCLUDES(mu_);
  void RecordStateDivergenceForForkProtection() ZV_EXCLUDES(mu_);
  void CheckP2PForkDivergence() ZV_EXCLUDES(mu_);
  void CheckForkResolved() ZV_EXCLUDES(mu_);
  void CheckNetworkIsolation() ZV_EXCLUDES(mu_);
  ForkProtectionStatus GetForkProtectionStatusDetails() ZV_EXCLUDES(mu_);

  // The enhanced watchdog's loop body; the first call stamps the isolation grace start.
  void MarkWatchdogStarted() ZV_EXCLUDES(mu_);
  void Run(std::stop_token stop);

 private:
  struct RejectedBlock {
    uint64_t height = 0;
    std::string from;    // the sender's name
    std::string source;  // what it counts by: the peer identity, else the sender
    util::WallTime at{};
    std::string prev_hash;
  };
  // Peers at `height` with another last hash than `local_hash`, counted per hash.
  struct Mismatch {
    std::string hash;
    int count = 0;
    std::vector<std::string> names;
  };
  Mismatch TopMismatch(uint64_t height, const std::string& local_hash,
                       const std::set<std::string>& local_names, bool with_names);

  ForkProtectionDeps deps_;
  mutable util::Mutex mu_;
  std::deque<RejectedBlock> rejects_ ZV_GUARDED_BY(mu_);
  util::WallTime last_escalation_ ZV_GUARDED_BY(mu_){};
  bool divergence_paused_ ZV_GUARDED_BY(mu_) = false;
  util::WallTime divergence_pause_until_ ZV_GUARDED_BY(mu_){};
  bool halt_ ZV_GUARDED_BY(mu_) = false;
  util::WallTime halt_at_ ZV_GUARDED_BY(mu_){};
  uint64_t halt_height_ ZV_GUARDED_BY(mu_) = 0;
  int64_t halt_mismatch_ ZV_GUARDED_BY(mu_) = 0;
  bool isolated_ ZV_GUARDED_BY(mu_) = false;
  util::WallTime isolated_at_ ZV_GUARDED_BY(mu_){};
  util::WallTime last_p2p_check_ ZV_GUARDED_BY(mu_){};
  std::string last_halt_result_ ZV_GUARDED_BY(mu_);
  util::WallTime watchdog_started_ ZV_GUARDED_BY(mu_){};
};

}  // namespace zovuduv::node
