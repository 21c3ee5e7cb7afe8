// The slot consensus messages between processes: the proposer's signed block proposal
// ("block_proposal"), the committee's signed attestations ("block_attestation") and the
// committed block ("new_block"), with the state one process shares across its local nodes.
//
//   std::shared_ptr<V2P2PState> state = mgr.GetV2P2PState();
//   auto engine = std::make_shared<consensus::EngineV2>(clock);
//   std::shared_ptr<V2NodeMessages> v2 = InstallConsensusV2(node, engine, state);
//   v2->BroadcastBlockProposalV2(block, slot);
//
// What a message must pass before it counts or travels on:
//   - a proposal: its hash recomputed over the block as received (Merkle root included), the
//     leader signature over the hash with a key that derives `miner_address`, and that address
//     being the one the validator registry holds for `miner_name`. Only then is it relayed
//     (once per process, hop 0 only), and only validators go on to the slot check;
//   - an attestation: the committee of the prepared slot, the signature with a key that derives
//     `validator_address`, and that address being the registry's for `validator_name`. Only then
//     is it relayed (once per process and pair of hash and validator) and recorded. It raises
//     the slot engine's count only when it names the slot's own proposal and height.
// A copy that failed the hash or signature check does not mark the block as handled: a forged
// copy sent ahead of the real one must not make a node ignore the real one. A copy that passed
// them is handled once per local node, whatever the slot check says.
//
// Ownership: `V2P2PState` is made once per manager (a process) and shared by its nodes'
// message objects; its task queue runs on the task group it was made with. A `V2NodeMessages`
// is held by the handlers it registers on its node's protocol handler and keeps only a weak
// reference to the node for its queued jobs, so a removed node is not kept alive by it.
//
// Thread-safety: everything here may be called from any thread. The collector, each dedup
// shard, the verification memo and the task queue have a lock of their own, held only for
// their own bookkeeping; no lock is held while a message is sent, a signature checked or a
// job run.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "consensus/engine_v2.h"
#include "core/block/block.h"
#include "network/messages.h"
#include "p2p/peer_id.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {

class Node;

// Collector entries this many heights away from the committed tip are dropped at a commit.
inline constexpr uint64_t kV2CollectorHeightWindow = 64;
// The collector's hard bound; reaching it drops the oldest entry.
inline constexpr size_t kV2CollectorMaxEntries = 4096;
// De-duplication keys older than this are dropped at a commit.
inline constexpr util::Nanos kV2DedupKeyMaxAge = std::chrono::minutes(10);
// Keys per dedup shard before the shard drops its older half.
inline constexpr size_t kV2DedupShardCap = 8192;
inline constexpr size_t kV2DedupShards = 16;
// Remembered signature checks (each key holds the whole question, about 10 kB); a full memo
// starts afresh. A slot needs a few dozen.
inline constexpr size_t kV2VerifyMemoCap = 512;
// Remembered addresses of public keys (each a key's 3904 hex digits; texts of other sizes are
// not kept); a full table starts afresh. One per validator that signs.
inline constexpr size_t kV2AddressMemoCap = 256;
// Jobs waiting in the task queue; beyond that a job is dropped.
inline constexpr size_t kV2QueueBound = 256;
inline constexpr int kV2QueueWorkers = 4;

// Which validators attested which block hash.
class V2AttestationCollector {
 public:
  explicit V2AttestationCollector(util::Clock* clock) : clock_(clock) {}

  // Records `validator` for `block_hash`; the height is the one given first for the hash.
  // Returns whether the name was new and the number of names now recorded. Check and insert
  // are one step, so of concurrent callers with the same pair exactly one sees `added`.
  std::pair<bool, int> AddAttestation(std::string_view block_hash, uint64_t block_index,
                                      std::string_view validator) ZV_EXCLUDES(mu_);
  // 0 for an unknown hash.
  int GetCount(std::string_view block_hash) const ZV_EXCLUDES(mu_);
  // Ascending by bytes; empty for an unknown hash.
  std::vector<std::string> GetAttestations(std::string_view block_hash) const ZV_EXCLUDES(mu_);
  // Drops the entries whose height lies more than kV2CollectorHeightWindow below or above
  // `tip`.
  void PruneAround(uint64_t tip) ZV_EXCLUDES(mu_);
  size_t size() const ZV_EXCLUDES(mu_);

 private:
  struct Entry {
    uint64_t height = 0;
    std::set<std::string, std::less<>> validators;
    util::WallTime created_at{};
    uint64_t sequence = 0;
  };
  util::Clock* const clock_;
  mutable util::Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ ZV_GUARDED_BY(mu_);
  std::map<uint64_t, std::string> by_sequence_ ZV_GUARDED_BY(mu_);
  uint64_t next_sequence_ ZV_GUARDED_BY(mu_) = 0;
};

// A sharded set of keys whose insert reports atomically whether the key was new.
class ProposalDedup {
 public:
  explicit ProposalDedup(util::Clock* clock) : clock_(clock) {}
  // True when `key` was not present (it is now).
  bool InsertIfNew(const std::string& key);
  bool Contains(const std::string& key) const;
  // Drops the keys stored more than `max_age` ago.
  void PruneOlderThan(util::Nanos max_age);
  size_t size() const;

 private:
  struct Shard {
    mutable util::Mutex mu;
    std::unordered_map<std::string, util::MonoTime> keys ZV_GUARDED_BY(mu);
  };
  Shard& ShardOf(const std::string& key) const;
  util::Clock* const clock_;
  mutable std::array<Shard, kV2DedupShards> shards_;
};

// Results of signature checks, keyed by everything the result depends on, so that a message
// reaching several local nodes is verified once per process; and the addresses of the keys
// seen, since every message of a validator carries the same key and deriving its address
// decodes and hashes about 2 kB twice.
class V2VerifyMemo {
 public:
  // VerifySignature(public_key, message, signature) and PublicKeyToAddress(public_key) ==
  // address, from the memo when that exact question was asked before.
  bool VerifyBoundSignature(std::string_view message, std::string_view address,
                            std::string_view public_key, std::string_view signature)
      ZV_EXCLUDES(mu_);
  // PublicKeyToAddress(public_key), from the table when that exact text was seen before.
  std::string AddressOf(std::string_view public_key) ZV_EXCLUDES(mu_);
  // Questions answered by a real check (for tests and benchmarks).
  uint64_t checks() const ZV_EXCLUDES(mu_);

 private:
  // A question with its hash, taken once and outside the lock.
  struct Question {
    std::string text;
    size_t hash = 0;
    friend bool operator==(const Question& a, const Question& b) {
      return a.hash == b.hash && a.text == b.text;
    }
  };
  struct QuestionHash {
    size_t operator()(const Question& q) const { return q.hash; }
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  mutable util::Mutex mu_;
  std::unordered_map<Question, bool, QuestionHash> results_ ZV_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> addresses_
      ZV_GUARDED_BY(mu_);
  uint64_t checks_ ZV_GUARDED_BY(mu_) = 0;
};

// A few workers over a bounded queue: attestation signing and HTTP relays run here, so a flood
// of messages cannot make threads without end.
class V2TaskQueue {
 public:
  // Starts the workers on `tasks` (not owned; joined by its owner before this queue goes).
  explicit V2TaskQueue(ruriro::TaskGroup* tasks, int workers = kV2QueueWorkers);
  ~V2TaskQueue();
  V2TaskQueue(const V2TaskQueue&) = delete;
  V2TaskQueue& operator=(const V2TaskQueue&) = delete;

  // False (with a DEBUG line naming `what`) when kV2QueueBound jobs already wait.
  bool Submit(std::string_view what, std::function<void()> job) ZV_EXCLUDES(mu_);
  // Jobs waiting or running; lets tests wait until the queue is idle.
  int pending() const ZV_EXCLUDES(mu_);

 private:
  void Work(std::stop_token stop) ZV_EXCLUDES(mu_);

  mutable util::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_ ZV_GUARDED_BY(mu_);
  int running_ ZV_GUARDED_BY(mu_) = 0;
  bool closed_ ZV_GUARDED_BY(mu_) = false;
};

// The state of the slot messages one process shares across its local nodes.
struct V2P2PState {
  V2P2PState(util::Clock* clock, ruriro::TaskGroup* tasks)
      : clock(clock), collector(clock), dedup(clock), queue(tasks) {}

  // The bounds at a commit of height `tip`: collector entries far from it and old keys go.
  void PruneAtCommit(uint64_t tip);
  // PruneAtCommit once for each tip above the last one pruned at; the message handlers call
  // it with their slot engine's chain height, so the bounds hold whoever commits.
  void PruneIfTipAdvanced(uint64_t tip);

  util::Clock* const clock;
  V2AttestationCollector collector;
  ProposalDedup dedup;
  V2VerifyMemo memo;
  V2TaskQueue queue;
  std::atomic<uint64_t> pruned_tip{0};
};

// The proposal record as a proposer sends it.
network::BlockProposalPayload MakeProposalPayload(const core::Block& block, uint64_t slot_offset,
                                                  std::string leader, std::string signature,
                                                  std::string public_key);

// One local node's side of the slot messages.
class V2NodeMessages : public std::enable_shared_from_this<V2NodeMessages> {
 public:
  V2NodeMessages(std::weak_ptr<Node> node, std::shared_ptr<consensus::EngineV2> engine,
                 std::shared_ptr<V2P2PState> state);

  const std::shared_ptr<consensus::EngineV2>& engine() const { return engine_; }
  const std::shared_ptr<V2P2PState>& state() const { return state_; }

  // Puts the two slot handlers in place of the node's "block_proposal" and
  // "block_attestation" handlers; nothing without a node or protocol handler.
  void RegisterV2Handlers();
  // Signs the block hash with the node's wallet, sends the proposal to the committee by name
  // (the unreached names go to the validator reconnect) and then to every peer.
  void BroadcastBlockProposalV2(const core::Block& block, const consensus::V2SlotState& slot);
  // The proposal handler; `from` is empty for proposals that came by HTTP.
  void HandleBlockProposalV2(const network::Message& m, const p2p::PeerId& from);
  // Signs an attestation of `block` and sends it to the proposer, every peer and (on the task
  // queue) the seeds.
  void SignAndBroadcastAttestationV2(const core::Block& block, uint64_t slot_offset);
  void HandleBlockAttestationV2(const network::Message& m, const p2p::PeerId& from);
  // Sends the committed block as "new_block" to every peer.
  void BroadcastFinalBlockV2(const core::Block& block);

 private:
  // The hash the block's contents give: its fields with the Merkle root of its transactions.
  static std::string RecomputedHash(const core::Block& block);
  // The address the registry holds for `name`; empty when unknown or without registry.
  std::string RegistryAddress(const Node& node, std::string_view name) const;
  void RelayProposal(Node& node, const network::BlockProposalPayload& payload);

  const std::weak_ptr<Node> node_;
  const std::shared_ptr<consensus::EngineV2> engine_;
  const std::shared_ptr<V2P2PState> state_;
};

// Makes the node's message object, registers its handlers and returns it.
std::shared_ptr<V2NodeMessages> InstallConsensusV2(const std::shared_ptr<Node>& node,
                                                   std::shared_ptr<consensus::EngineV2> engine,
                                                   std::shared_ptr<V2P2PState> state);

}  // namespace zovuduv::node
