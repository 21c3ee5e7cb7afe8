// One local node: a participant of the network hosted in this process, with its wallet, its node
// folder "<data_dir>/<name>", its view of the chain, its P2P host and message handlers, its
// metadata file `node.json` and its event queue.
//
//   config::Config cfg = ...;
//   ZV_ASSIGN_OR_RETURN(auto node, Node::NewNodeWithSharedDB(&cfg, db, data_dir, false, {}));
//   node->callbacks() = ...;  // before Start
//   ZV_RETURN_IF_ERROR(node->Start());
//   ...
//   node->Stop();  // also done by the destructor
//
// Lifecycle: created stopped, started once, stopped once (Stop is idempotent; a stopped node is
// not started again). `Start` starts the node's tasks ("SendHandshake", "BootstrapPeers",
// "healthCheck-<name>", "ping") in a task group of the node; `Stop` stops and joins them before
// it closes the host, so nothing of the node runs after Stop returns.
//
// Ownership: the node owns its chain, its host and its protocol handler; the host and handler
// live until the node is destroyed (after Stop they are closed), so pointers handed out by
// `host()` and `protocol()` stay valid for the node's life. The consensus engine and the clock
// are not owned and must outlive the node.
//
// Thread-safety: every public method may be called from any thread. The lock `mu_` guards the
// identity, role, mining and promotion fields and is held only while fields change or are
// copied: never across the host's start or stop, a chain save, a file write, a wait, a send or
// a callback, so a handler on a reader task that takes it can never deadlock with Stop. Events
// and broadcasts go out after it is released. The attestation guard, the sync-pending deadline
// and the partial-sync flag are atomics; the standby pre-commit, the proposal rounds and the
// sync progress have small locks of their own. Callbacks are set before Start and not changed
// afterwards.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "config/node_config.h"
#include "consensus/detector.h"
#include "consensus/engine.h"
#include "consensus/engine_v2.h"
#include "consensus/round_info.h"
#include "core/block/block.h"
#include "core/blockchain/blockchain.h"
#include "core/blockdb/blockdb.h"
#include "core/transaction/transaction.h"
#include "core/update/proposal.h"
#include "core/wallet/wallet.h"
#include "httpclient/client.h"
#include "network/messages.h"
#include "network/node_host.h"
#include "network/protocol.h"
#include "node/instance/hook_states.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::node {

inline constexpr std::string_view kNodeMetadataFile = "node.json";
inline constexpr size_t kEventQueueCapacity = 100;
inline constexpr util::Nanos kHealthInterval = std::chrono::seconds(30);
inline constexpr util::Nanos kHandshakeDelay = std::chrono::milliseconds(200);
inline constexpr util::Nanos kBootstrapDialDelay = std::chrono::milliseconds(500);
// The attestation guard lasts at least this long, and this long past the attempt deadline.
inline constexpr int64_t kAttestationGuardSeconds = 2;
// Promotion thresholds.
inline constexpr uint64_t kPromotionBlocksRequired = 200;
inline constexpr uint64_t kPromotionBalanceZivi = 5'000'000'000;
inline constexpr util::Nanos kEarlyBootstrapUptime = std::chrono::minutes(30);
inline constexpr uint64_t kProposalRoundsCap = 200;
// A partial sync without progress for longer than this is taken as ended.
inline constexpr util::Nanos kPartialSyncStale = std::chrono::seconds(120);

// What the block builder counts; also written into node.json.
struct MiningStats {
  uint64_t blocks_mined = 0;
  uint64_t total_reward = 0;
  double hash_rate = 0;
  double last_block_time = 0;
  uint64_t validated_count = 0;

  friend bool operator==(const MiningStats&, const MiningStats&) = default;
};

// The content of node.json: keys in this order, the optional ones left out when empty.
struct NodeMetadata {
  std::string name;
  std::string display_name;  // left out when empty
  std::string role;
  std::string address;
  bool is_mining = false;
  std::optional<MiningStats> mining_stats;  // left out when absent
  bool bootstrap_candidate = false;         // this and the rest left out when empty
  uint64_t bootstrap_candidate_since = 0;
  bool premium_qualified = false;
  uint64_t blocks_seen = 0;
  uint64_t join_height = 0;
  std::string demotion_reason;
  uint64_t demotion_cooldown_until = 0;
  uint64_t zide_score = 0;
  uint64_t blocks_validated = 0;

  // Two-space indented JSON.
  std::string ToJson() const;
  // Error: the JSON reader's, or a value of the wrong kind.
  static util::Result<NodeMetadata> FromJson(std::string_view text);
};

// Reads `<node_dir>/node.json`; read and decode errors come back unchanged.
util::Result<NodeMetadata> LoadNodeMetadata(const std::string& node_dir);

// A node's report to the manager.
struct NodeEvent {
  std::string type;
  std::string node_name;
  boost::json::value data;
  util::WallTime timestamp{};
};

// A bounded queue that never makes the sender wait: a full queue drops the offer.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  // False when the queue is full (the event is dropped).
  bool TryPush(NodeEvent event) ZV_EXCLUDES(mu_);
  std::optional<NodeEvent> TryPop() ZV_EXCLUDES(mu_);
  // Waits for an event; none once `stop` is requested.
  std::optional<NodeEvent> Pop(std::stop_token stop) ZV_EXCLUDES(mu_);
  size_t size() const ZV_EXCLUDES(mu_);

 private:
  const size_t capacity_;
  mutable util::Mutex mu_;
  std::condition_variable cv_;
  std::deque<NodeEvent> events_ ZV_GUARDED_BY(mu_);
};

// A close-once signal: tells a running block build to stop. Closing twice is harmless; a build
// keeps the signal it was started with, so replacing a node's signal never reopens an old one.
class CancelSignal {
 public:
  void Close() { source_.request_stop(); }
  bool IsClosed() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};
using CancelSignalPtr = std::shared_ptr<CancelSignal>;

// How the node gets its chain. The loader opens the chain for the node folder; loading it from
// the store happens inside the loader.
struct ChainRequest {
  std::string node_dir;
  bool own_db = true;                 // a database of its own in the node folder
  std::shared_ptr<core::BlockDB> db;  // the shared database (own_db false)
  std::string data_dir;               // the shared database's folder
  bool archive = false;
};
using ChainLoader =
    std::function<util::Result<std::unique_ptr<core::Blockchain>>(const ChainRequest&)>;
// Opens the chain with WithOwnDB or WithSharedDB; it does not load it.
ChainLoader OpenChainOnly(util::Clock* clock);
// Fills a nearly empty shared database of an archive chain (from the chain backup) before the
// chain loads from it: (the data folder, the database).
using BeforeArchiveLoad = std::function<void(const std::string& data_dir, core::BlockDB& db)>;
// Opens the chain and loads it (Blockchain::InitBlockchain: the store, legacy files, a fast
// sync or a fresh genesis chain), with the chain migrations installed first. The default.
// `before_archive_load`, when set, runs between the opening and the load of an archive chain
// over the shared database.
ChainLoader OpenAndLoadChain(util::Clock* clock, BeforeArchiveLoad before_archive_load = {});

// The wallet key derived from the master password and the master record's salt; new wallets
// are saved encrypted under it, and an encrypted wallet is unlocked with it.
struct WalletKey {
  std::vector<uint8_t> key;  // 32 bytes
  std::string enc_salt;
};

// The manager's hooks; every one may be unset, and the node then skips the step.
struct NodeCallbacks {
  std::function<void(const core::Block&, const std::string& node)> on_block_mined;
  std::function<void(const core::Block&, const std::string& source, const std::string& node)>
      on_block_received;
  std::function<void(const std::vector<core::Block>&, const std::string& source,
                     const std::string& node, bool majority_repair)>
      on_chain_synced;
  std::function<void(const core::Transaction&, const std::string& node)> on_transaction_received;
  std::function<void(const std::string& id, const std::string& title, const std::string& proposer)>
      on_gov_proposal_received;
  std::function<void(const std::string& id, const std::string& validator, bool choice)>
      on_gov_vote_received;
  std::function<void(const std::string& leader, uint64_t round, uint64_t slot, uint64_t attempt,
                     uint64_t chain_height, const std::string& last_block_hash)>
      on_pre_commit_received;
  std::function<void(const std::string& leader, uint64_t round, uint64_t slot, uint64_t attempt)>
      on_block_proposal_received;
  std::function<void(uint64_t height, const std::string& local_hash,
                     const std::string& remote_hash)>
      on_fork_detected;
  std::function<void(uint64_t behind)> on_sync_behind;
  std::function<bool()> on_shared_db_reset_needed;
  std::function<bool()> try_acquire_shared_sync_lock;
  std::function<void()> release_shared_sync_lock;
  std::function<std::optional<core::Block>(uint64_t height, const std::string& node)>
      get_sibling_block_at_height;
  std::function<std::vector<network::SiblingNodeInfo>(const std::string& node)> get_sibling_nodes;
  std::function<std::vector<network::SiblingNodeInfo>(const std::set<std::string>& leave_out)>
      get_known_remote_nodes;
  std::function<std::string()> get_dashboard_name;
  std::function<std::string()> get_signaling_version;
  std::function<void(const core::Transaction&)> distribute_local_transaction;
  // The active update proposal as (version, proposal JSON); an empty version means none.
  std::function<std::pair<std::string, std::string>()> get_active_update_proposal;
  // A block refused for its previous hash: (index, sender, the peer it came from, previous
  // hash). The peer is the identity the P2P layer proved for the connection (invalid for a
  // block that did not come over P2P), so a peer cannot count as several under other names.
  std::function<void(uint64_t index, const std::string& sender, const p2p::PeerId& peer,
                     const std::string& prev_hash)>
      record_rejected_block;
  // --- Bond requests taken from peers ---
  // A bond request the node took from a peer: the manager records it in every local chain.
  std::function<void(const core::BondRequest&, const std::string& node)> on_bond_request_received;
  // --- end of bond requests taken from peers ---
  // --- Notifications, update messages and governance from peers ---
  // A peer's notification (never a security alert of level "critical").
  std::function<void(const network::NotificationPayload&)> on_notification;
  // A peer's update proposal whose founder signature held.
  std::function<void(const core::UpdateProposal&)> on_update_proposal;
  std::function<void(const network::UpdateTriggerPayload&)> on_update_trigger;
  // The founder check of update proposals; unset: the built-in founder key.
  std::function<util::Result<>(const core::UpdateProposal&)> verify_update_proposal;
  // --- end of notifications, update messages and governance from peers ---
};

// Bounds on what peers send in relayed messages; an item beyond them is dropped unrelayed.
inline constexpr size_t kMaxGovTitleBytes = 200;
inline constexpr size_t kMaxGovDescriptionBytes = 10'000;
inline constexpr size_t kMaxGovParamBytes = 200;
inline constexpr size_t kMaxGovSyncProposals = 1'000;
inline constexpr size_t kMaxGovSyncVotes = 10'000;
inline constexpr size_t kMaxBondRequestMessageBytes = 256;
inline constexpr uint64_t kMaxBondRequestAmount = 5'000'000'000;
inline constexpr size_t kMaxNotificationTitleBytes = 200;
inline constexpr size_t kMaxNotificationMessageBytes = 10'000;

// The wire form of a governance proposal and back: an imported proposal is "active" with no
// votes, and its type is "parameter" only for exactly that text.
network::GovProposalPayload GovProposalToPayload(const consensus::Proposal& p);
consensus::Proposal ProposalFromPayload(const network::GovProposalPayload& p);
// Whether a proposal's texts stay within the bounds above.
bool GovProposalWithinBounds(const network::GovProposalPayload& p);
// Whether a bond request has an address, an amount of 1 ... kMaxBondRequestAmount and a short
// message.
bool BondRequestWithinBounds(const network::BondRequestPayload& p);
consensus::SignedVote SignedVoteOf(const network::GovVotePayload& v);
// Whether a notification's title and message stay within the bounds above and its other
// fields within kMaxGovParamBytes.
bool NotificationWithinBounds(const network::NotificationPayload& n);

struct NodeOptions {
  util::Clock* clock = nullptr;  // null: the process clock
  // The host's settings; Start fills in port, node name, node folder and clock.
  network::NodeHostOptions host;
  network::ProtocolLimits protocol_limits;
  ChainLoader chain_loader;               // unset: OpenAndLoadChain(clock, before_archive_load)
  BeforeArchiveLoad before_archive_load;  // for the default loader; unset: none
  consensus::Engine* engine = nullptr;    // the process's engine; may be null
  std::optional<WalletKey> wallet_key;    // set when a master password is configured
};

struct PromotionVerdict {
  bool eligible = false;
  std::string status;
};

struct GuardState {
  bool active = false;
  int64_t since_attestation_seconds = 0;
  int64_t guard_seconds = 0;
};

struct NamedSendReport {
  int sent = 0;  // peers the message went to
  std::vector<std::string> reached;
  std::vector<std::string> missing;
};

// The node's inputs of the promotion check, copied under its lock.
struct PromotionInputs {
  std::string role;
  std::string address;
  std::string demotion_reason;
  uint64_t demotion_cooldown_until = 0;
  uint64_t join_height = 0;
  uint64_t blocks_seen = 0;
  util::Nanos uptime{0};
  uint64_t height = 0;
  uint64_t balance = 0;     // effective balance in zivi
  uint64_t bonded_for = 0;  // the bonded-for part of it
};
// Effective blocks seen: the larger of BlocksSeen and height - JoinHeight when 0 < JoinHeight <
// height, else BlocksSeen.
uint64_t EffectiveBlocksSeen(uint64_t join_height, uint64_t blocks_seen, uint64_t height);
// The check without locking: role, cooldown, early bootstrap, blocks seen, balance.
PromotionVerdict CheckPromotionEligibilityOf(const PromotionInputs& in,
                                             const consensus::Engine* engine);

// The message types a node binds, in registration order, with the handler each goes to.
struct HandlerBinding {
  std::string_view type;
  std::string_view handler;
};
std::vector<HandlerBinding> MessageHandlerTable();

class Node {
 public:
  // A node with its own block database in its folder. An empty `cfg->node_name` is filled in.
  // Wallet: an existing wallet.json is loaded (and unlocked when `wallet_key` is given; without
  // it an encrypted wallet stays locked); a new one is made only when none exists, saved
  // encrypted under `wallet_key`, and refused when the data directory has a master password but
  // no key was given (a key in the clear would defeat the password).
  // Errors: "ungueltiger Node-Name: %q", "datenverzeichnis erstellen fehlgeschlagen: %w",
  // "wallet laden fehlgeschlagen: %w" (an existing wallet.json that cannot be read, decoded or
  // unlocked; the file is left as it is), "wallet erstellen fehlgeschlagen: %w", "wallet
  // speichern fehlgeschlagen: %w", the chain loader's.
  static util::Result<std::unique_ptr<Node>> NewNode(config::Config* cfg, NodeOptions options);
  // A node over the manager's shared database.
  static util::Result<std::unique_ptr<Node>> NewNodeWithSharedDB(config::Config* cfg,
                                                                 std::shared_ptr<core::BlockDB> db,
                                                                 std::string data_dir, bool archive,
                                                                 NodeOptions options);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Brings the node onto the network: host, handler table, connection hooks, discovery,
  // bootstrap dial, validator mesh (port 4001 only), join height, "node_started", health loop.
  // Errors: "P2P host starten fehlgeschlagen: %w", "discovery starten fehlgeschlagen: %w",
  // "node bereits gestartet" (a second call, or a call after Stop).
  util::Result<> Start() ZV_EXCLUDES(mu_);
  // Writes node.json, switches mining off (no event), stops and joins the node's tasks, closes
  // the host, saves the chain, emits "node_stopped". Idempotent.
  void Stop() ZV_EXCLUDES(mu_);

  // --- Identity and parts.
  const std::string& name() const { return name_; }
  const std::string& node_dir() const { return node_dir_; }
  // The wallet's address; it follows the wallet when ReplaceWallet swaps it.
  std::string address() const ZV_EXCLUDES(wallet_mu_);
  // Runs `f(const core::Wallet&)` under the wallet's lock, which is taken last: `f` must not
  // call back into the node. The wallet stays locked (no private key in memory) until
  // UnlockWallet opens it.
  template <typename F>
  decltype(auto) WithWallet(F&& f) const ZV_EXCLUDES(wallet_mu_) {
    util::MutexLock lock(&wallet_mu_);
    return std::forward<F>(f)(wallet_);
  }
  bool IsWalletLocked() const ZV_EXCLUDES(wallet_mu_);
  // The salt stored with the wallet's encrypted key; empty when none.
  std::string WalletEncSalt() const ZV_EXCLUDES(wallet_mu_);
  // Opens a locked wallet with the 32-byte wallet key; succeeds at once when it is open. A wrong
  // key leaves it locked and unchanged (the wallet's decryption error comes back).
  util::Result<> UnlockWallet(std::span<const uint8_t> key) ZV_EXCLUDES(wallet_mu_);
  // Writes wallet.json in encrypted form under `key` with `enc_salt`; a failed write keeps the
  // old file. Error: the wallet's, ErrWalletLocked while the private key is not in memory.
  util::Result<> SaveWalletEncrypted(std::span<const uint8_t> key, std::string_view enc_salt)
      ZV_EXCLUDES(wallet_mu_);
  const config::Config& config() const { return config_; }
  core::Blockchain* chain() const { return chain_.get(); }
  consensus::Engine* engine() const { return engine_; }
  util::WallTime start_time() const { return start_time_; }
  network::NodeHost* host() const ZV_EXCLUDES(mu_);
  network::ProtocolHandler* protocol() const ZV_EXCLUDES(mu_);
  NodeCallbacks& callbacks() { return callbacks_; }
  // The manager's hooks the node holds (callbacks, sync guards, round hooks and callbacks), by
  // name, each with whether it is set. They are set before Start and not changed afterwards.
  HookStates WiredHooks() const;
  EventQueue& events() { return events_; }

  std::string role() const ZV_EXCLUDES(mu_);
  std::string display_name() const ZV_EXCLUDES(mu_);
  void set_display_name(std::string name) ZV_EXCLUDES(mu_);
  bool is_mining() const ZV_EXCLUDES(mu_);
  MiningStats mining_stats() const ZV_EXCLUDES(mu_);
  // Restoration puts the stored statistics back.
  void set_mining_stats(const MiningStats& stats) ZV_EXCLUDES(mu_);

  // --- node.json.
  NodeMetadata Metadata() const ZV_EXCLUDES(mu_);
  // Writes node.json from the current fields (temporary file, fsync, rename; 0644).
  util::Result<> SaveMetadata() const ZV_EXCLUDES(mu_);

  // --- Roles and the mining switch.
  // Sets the role, broadcasts "role_announce", emits "role_changed", logs "Rolle geändert". It
  // neither checks the value nor saves node.json nor touches the switch.
  void SetRole(std::string role) ZV_EXCLUDES(mu_);
  // Mining on for the two validator roles, off for every other.
  void SyncMiningWithRole() ZV_EXCLUDES(mu_);
  // Error: "mining läuft bereits".
  util::Result<> StartMining() ZV_EXCLUDES(mu_);
  void StopMiningProcess() ZV_EXCLUDES(mu_);
  // The signal the next or current build watches.
  CancelSignalPtr stop_mining_signal() const ZV_EXCLUDES(mu_);
  void SetLastMineAbortReason(std::string reason) ZV_EXCLUDES(mu_);
  std::string GetLastMineAbortReason() const ZV_EXCLUDES(mu_);

  // --- Attestation mining guard.
  // After an attestation for `height` in that slot and attempt: guard until the later of now
  // + 2 s and the attempt deadline + 2 s.
  void SetAttestationMiningGuard(uint64_t height, uint64_t slot, uint64_t attempt);
  void SetAttestationMiningGuardWithDeadline(uint64_t height, util::WallTime attempt_deadline);
  // Active while the guarded height is at least `height` and `now` is before the guard's end;
  // the first query after the end resets the guard.
  GuardState AttestationMiningGuardActive(uint64_t height, util::WallTime now);
  void ResetAttestationMiningGuard();

  // --- Leadership standby.
  // Stores the pre-commit this node will send when it leads the attempt; nothing when the
  // attempt start has passed.
  void PrepareForLeadership(uint64_t round, uint64_t slot, uint64_t attempt,
                            util::WallTime attempt_start, util::WallTime attempt_deadline)
      ZV_EXCLUDES(standby_mu_);
  // The stored pre-commit when round, slot and attempt match (handed out once), else none.
  std::optional<network::PreCommitPayload> ConsumeStandbyPreCommit(uint64_t round, uint64_t slot,
                                                                   uint64_t attempt)
      ZV_EXCLUDES(standby_mu_);

  // --- Remembered proposal rounds (at most kProposalRoundsCap; a fuller map is emptied).
  void RememberProposalRound(const std::string& block_hash, const consensus::RoundInfo* round)
      ZV_EXCLUDES(rounds_mu_);
  std::optional<consensus::RoundInfo> ProposalRoundInfo(const std::string& block_hash) const
      ZV_EXCLUDES(rounds_mu_);

  // --- Events.
  // Offers an event to the queue without waiting; a full queue drops it (false).
  bool EmitEvent(std::string_view type, boost::json::object data);

  // --- Sync bookkeeping.
  void MarkSyncPending(util::Nanos duration);
  bool IsSyncPending() const;
  void SetPartialSyncInProgress(bool on) { partial_sync_in_progress_.store(on ? 1 : 0); }
  bool partial_sync_in_progress() const { return partial_sync_in_progress_.load() != 0; }
  // Maintenance mode's pause of this node: the liveness check and the catch-up's pause
  // clearing leave a paused node alone. Safe to set while other tasks read it.
  bool IsPaused() const { return paused_.load(); }
  void SetPaused(bool on) { paused_.store(on); }
  // Sync trouble of the fork ladder: one more per ladder step, 0 again when a batch appends
  // blocks or a self-heal truncation succeeds.
  int32_t sync_fail_count() const { return sync_fail_count_.load(); }
  // When the fork ladder last cut the chain back; the epoch when it never did.
  util::WallTime last_self_heal_at() const {
    return util::WallTime(util::Nanos(last_self_heal_at_ns_.load()));
  }
  // Records sync progress now (and the height the sync is stuck at, with its count).
  void NoteSyncProgress(uint64_t stuck_height, int32_t stuck_count) ZV_EXCLUDES(sync_mu_);

  // --- Info and promotion.
  boost::json::object GetInfo() ZV_EXCLUDES(mu_, sync_mu_);
  PromotionVerdict CheckPromotionEligibility() const ZV_EXCLUDES(mu_);
  // Promotion fields (the role control and restoration set them).
  struct PromotionFields {
    uint64_t join_height = 0;
    uint64_t blocks_seen = 0;
    std::string demotion_reason;
    uint64_t demotion_cooldown_until = 0;
    bool bootstrap_candidate = false;
    uint64_t bootstrap_candidate_since = 0;
    bool premium_qualified = false;
  };
  PromotionFields promotion_fields() const ZV_EXCLUDES(mu_);
  void set_promotion_fields(const PromotionFields& f) ZV_EXCLUDES(mu_);

  // --- Committee reach and named sends.
  // Sends one message to the peers known under the names (one send per identity, one retry).
  template <typename T>
  NamedSendReport SendMessageToNodeNamesDetailed(std::string_view type, const T& payload,
                                                 const std::vector<std::string>& names) {
    network::ProtocolHandler* proto = protocol();
    std::optional<network::Message> m;
    if (proto != nullptr) {
      auto built = proto->CreateMessage(type, payload);
      if (built.ok()) m = std::move(built).value();
    }
    return SendToNames(m ? &*m : nullptr, names);
  }
  int CountKnownCommitteePeers(const std::vector<std::string>& names) const;
  std::vector<std::string> GetActiveValidators() const;
  std::vector<std::string> GetValidatorNames() const;
  // The engine's validator addresses overlaid with the round's validators and committee.
  std::optional<std::map<std::string, std::string>> RoundKnownValidatorAddresses(
      const consensus::RoundInfo* round) const;

  // One pass of the health loop: pings every listed peer with a node name. Returns the number
  // of pings started.
  int PingPeers();

  // --- Handshake, presence and block reception ---
  // The one door for a single block produced elsewhere (a peer, a sibling, the sync loops, the
  // API): appends it at tip + 1 (the sibling's copy of that height preferred), asks a peer for
  // a gap, signals a fork at the tip, ignores older blocks. True when the block is now the tip
  // (appended, or the same block as the tip); false otherwise. Callers may run it at once; the
  // chain serialises the appends. `from` is the connection a peer's block came over (invalid
  // for blocks from siblings, seeds or the API).
  // A catch-up that takes a batch block by block passes `in_batch`: the per-block line is then
  // DEBUG, and the caller says the batch's range once.
  bool ReceiveBlock(const core::Block& block, const std::string& sender,
                    const p2p::PeerId& from = p2p::PeerId(), bool in_batch = false)
      ZV_EXCLUDES(mu_);
  // Sends a local transaction to every connected peer.
  void BroadcastTransaction(const core::Transaction& tx);
  // Tells every connected peer this node's role, address, version and key.
  void BroadcastValidatorAnnounce() ZV_EXCLUDES(mu_);
  // Sends up to 20 peer-exchange entries to every connected peer.
  void BroadcastPeerExchange();
  // Whether the peer's latest handshake proved its identity: the signature verifies under the
  // sent key, the key derives the sent address and the signed peer id is the remote itself.
  bool IsProvenPeer(const p2p::PeerId& peer) const ZV_EXCLUDES(proven_mu_);
  // The block builder's height (0: not building); a peer's block of that height cancels the
  // build once.
  void SetBuildingHeight(uint64_t height) { building_height_.store(height); }
  // Block-range requests started by this node's handlers that have not finished sending
  // (diagnostics; lets a test wait until every started request is on the wire).
  int block_requests_in_flight() const { return block_requests_in_flight_.load(); }
  // The text a handshake signature covers: "zovuduv-handshake-v1\n" followed by L(s) (length,
  // ":", s, ",") of the sender's peer id, node name, role, address, genesis hash, public key.
  static std::string HandshakeSigningText(std::string_view peer_id,
                                          const network::HandshakePayload& p);
  // The text a validator announcement's signature covers: "zovuduv-validator-announce-v1\n"
  // followed by L(s) of the sender's peer id, node name, display name, address, role, mining
  // flag ("1"/"0"), version, both promotion flags ("1"/"0") and public key. The peer id binds
  // it to the connection it came over, so it cannot be replayed by another peer.
  static std::string ValidatorAnnounceSigningText(std::string_view peer_id,
                                                  const network::ValidatorAnnouncePayload& p);
  // Whether the announcement's key derives its address and signs it for that sender.
  static bool IsValidatorAnnounceSigned(std::string_view peer_id,
                                        const network::ValidatorAnnouncePayload& p);

  // --- Ranges, batches and fork repair ---
  static constexpr int64_t kRangeRequestBlocks = 2000;
  static constexpr util::Nanos kOpenRequestLifetime = std::chrono::seconds(120);
  static constexpr uint64_t kMaxRollbackBlocks = 200;
  // What the fast-sync reset and the quick bootstrap ask of the parts above the node; set
  // before Start, not changed afterwards. An unset resync or minority guard answers false; an
  // unset `peer_proven` is IsProvenPeer (the node's own handshake record).
  struct SyncGuards {
    std::function<bool()> ordered_resync_running;
    std::function<bool()> confirmed_minority_fork;
    std::function<bool(const p2p::PeerId&)> peer_proven;
  };
  void SetSyncGuards(SyncGuards guards) { sync_guards_ = std::move(guards); }

  // Asks `peer` for up to kRangeRequestBlocks blocks from `from_height` and opens the request
  // (its answer is taken for kOpenRequestLifetime). Nothing without a protocol handler, while
  // another range request of this node is being sent, or while the shared sync lock is taken.
  void RequestBlocksFromPeer(const p2p::PeerId& peer, uint64_t from_height) ZV_EXCLUDES(mu_);
  // Sends `peer` a "request_blocks" from `from` with this node's height, logging the outcome;
  // true when it went out. `open` runs just before sending (the answer may be back before
  // SendMessage returns); neither happens when the message cannot be built.
  bool SendRangeRequest(network::ProtocolHandler& proto, const p2p::PeerId& peer, uint64_t from,
                        const std::function<void()>& open);
  // Waits `delay` on the node's clock (ends early when the node stops), then asks when the
  // chain is still below `target_height`. Runs on the caller's task.
  void RequestBlocksFromPeerDelayed(const p2p::PeerId& peer, uint64_t from_height,
                                    uint64_t target_height, util::Nanos delay,
                                    std::stop_token stop = {}) ZV_EXCLUDES(mu_);
  // Asks `peer` for its whole chain and opens the request.
  void RequestChainFromPeer(const p2p::PeerId& peer) ZV_EXCLUDES(mu_);

  // Tries to repair a fork from a peer's batch that starts below the local height. True: the
  // batch was dealt with (replaced, truncated, asked again or reset); false: the caller goes on.
  bool RepairForkWithBlocks(const std::vector<core::Block>& blocks, const std::string& sender,
                            const p2p::PeerId& peer, uint64_t peer_height) ZV_EXCLUDES(mu_);
  // True when a rollback from `local_height` to `target` must not happen (more than
  // kMaxRollbackBlocks without a pending majority repair); logs the refusal.
  bool BlockDestructiveForkRepair(const std::string& sender, uint64_t sender_height,
                                  uint64_t local_height, uint64_t target) const;
  // The one door to the destructive reset (throw the chain away, load it from the seeds).
  // Runs on the caller's task.
  void TriggerFastSyncReset() ZV_EXCLUDES(mu_);
  // Lets the next reset request pass the start-up grace (an escalation path sets it).
  void SetFastSyncGraceBypass() { fast_sync_grace_bypass_.store(1); }
  bool fast_sync_grace_bypass() const { return fast_sync_grace_bypass_.load() != 0; }
  // The manager's order to follow the majority's chain; consumed by the next replacement.
  void SetPendingMajorityRepair() { pending_majority_repair_.store(1); }
  bool pending_majority_repair() const { return pending_majority_repair_.load() != 0; }

  // The first-insertion relay sets: true when `key` was not in the set (the caller relays).
  enum class RelaySet { kBondRequests, kGovMessages, kProposals, kEquivocationSubmits };
  bool MarkRelayedOnce(RelaySet set, const std::string& key);
  size_t RelaySetSize(RelaySet set) const;
  // Empties each set (and the remembered proposal rounds) whose size is above its cap.
  void PruneRelayMaps() ZV_EXCLUDES(rounds_mu_);

  // --- Sibling credit and build abort ---
  // The height being built (0 when none).
  uint64_t building_height() const { return building_height_.load(); }
  // Closes the build signal once when a block of the height being built arrived from a
  // sibling; true when it closed it.
  bool AbortBuildForSiblingBlock(uint64_t index) ZV_EXCLUDES(mu_);
  // A live block taken from a sibling: BlocksSeen + 1 (every fifth value writes node.json).
  void CountSiblingBlockSeen() ZV_EXCLUDES(mu_) { CountBlockSeen(); }
  // After the chain went from `before` to `after` blocks other than live: a gain over 5 (or a
  // shorter chain) moves JoinHeight to after - BlocksSeen instead of crediting it; a small one
  // is added to BlocksSeen. Writes node.json.
  void CreditChainChange(uint64_t before, uint64_t after) ZV_EXCLUDES(mu_);
  // BlocksSeen + n, then node.json.
  void AddBlocksSeen(uint64_t n) ZV_EXCLUDES(mu_);
  // --- end of sibling credit and build abort ---

  // --- Proven peer addresses ---
  // The address the peer's latest handshake proved (signed with the key that derives it);
  // empty while the peer is not proven.
  std::string ProvenPeerAddress(const p2p::PeerId& peer) const ZV_EXCLUDES(proven_mu_);

  // --- Round protocol entry points ---
  // Builds, proposes and commits the block of `round` when this node leads it; the outcome is
  // the new block, or the last abort reason. Never holds mu_ across a wait.
  void MineBlockForRound(const consensus::RoundInfo& round) ZV_EXCLUDES(mu_);
  // Turns an equivocation found by the attestation handler into one proof transaction from
  // this node's wallet (at most once per offence). Runs on the caller's task.
  void MaybeAutoSubmitEquivocationProof(const consensus::EquivocationEvidence& evidence);
  // Sends the attestation through the seeds' HTTP relay; blocks until every seed answered or
  // timed out, so callers run it on a task of their own.
  void RelayAttestationViaHTTP(const network::BlockAttestationPayload& attestation);
  // --- end of round protocol entry points ---

  // --- Wallet import ---
  // Replaces the wallet (and with it the address) by `wallet` once `persist(wallet)` has
  // succeeded; the caller's `persist` backs up and writes the key file. A failed persist
  // changes nothing. `persist` runs under the wallet's lock, which is taken last: it must not
  // call back into the node.
  util::Result<> ReplaceWallet(core::Wallet wallet,
                               const std::function<util::Result<>(const core::Wallet&)>& persist)
      ZV_EXCLUDES(wallet_mu_);
  // --- end of wallet import ---
  // --- Bond requests taken from peers ---
  // Records a bond request taken from a peer: through `on_bond_request_received` in every
  // local chain when the node belongs to a manager, else in its own chain's bond manager (a
  // request for a listed candidate address replaces the old one). Nothing without either.
  void TakeBondRequest(const core::BondRequest& request);
  // --- end of bond requests taken from peers ---
  // --- Notification, update, bond and governance relays ---
  // Each sends to every connected peer; nothing without a protocol handler.
  void BroadcastNotification(const network::NotificationPayload& n);
  void BroadcastUpdateProposal(const core::UpdateProposal& p);
  // Logs "BroadcastBondRequest: Protocol ist nil" without a protocol handler.
  void BroadcastBondRequest(const core::BondRequest& request);
  // Enters the item's relay key first, so the copy that comes back is neither imported nor
  // relayed again.
  void BroadcastGovProposal(const consensus::Proposal& p);
  // Sends an already signed vote unchanged.
  void BroadcastGovVote(const network::GovVotePayload& signed_vote);
  // This node's signed vote (the wallet's key over GovernanceVoteSignText with `timestamp`).
  // Errors: the wallet's (a locked wallet cannot sign).
  util::Result<network::GovVotePayload> SignGovVote(const std::string& proposal_id, bool choice,
                                                    uint64_t weight, int64_t timestamp) const
      ZV_EXCLUDES(wallet_mu_);
  // Sends the whole governance book to one peer; nothing when it is empty.
  void SyncGovernanceToPeer(const p2p::PeerId& peer);
  // --- end of notification, update, bond and governance relays ---
  // --- Elections, pre-commits, relay windows, proofs, seed relays and mining preparation ---
  // What the round protocol asks of the manager; set before Start, not changed afterwards.
  // The node counts as having a manager when `participation_blocked` is set.
  struct RoundProtocolHooks {
    std::function<bool()> participation_blocked;
    std::function<void(const std::string& kind)> record_operational_metric;
    // This machine's non-loopback interface addresses; seeds listed under one are left out.
    std::function<std::set<std::string>()> own_public_ips;
    // Unset: the configured seed hosts.
    std::function<std::vector<std::string>()> seed_hosts;
    // Null: a client of the project's HTTP client is made per call.
    std::shared_ptr<httpclient::Client> http_client;
    // The slot driver's proposal handler; unset while the node has no slot engine.
    std::function<void(const network::Message&, const p2p::PeerId&)> slot_proposal_handler;
    // Called on the build task right before MineBlockForRound (diagnostics and tests).
    std::function<void(const consensus::RoundInfo&)> on_round_build_started;
  };
  void SetRoundProtocolHooks(RoundProtocolHooks hooks) { round_hooks_ = std::move(hooks); }

  // The time-window tables: a key passes once per window.
  enum class RecentTable {
    kLeaderSeen,
    kLeaderRelays,
    kPreCommitSeen,
    kPreCommitRelays,
    kPreCommitSent,
    kValidatorLog,
  };
  // True when `key` did not pass within the last `window` (and records it now); a refused try
  // does not extend the window.
  bool MarkRecentOnce(RecentTable table, const std::string& key, util::Nanos window)
      ZV_EXCLUDES(recent_mu_);
  bool MarkPreCommitOnce(RecentTable table, util::Nanos window, const network::PreCommitPayload& p)
      ZV_EXCLUDES(recent_mu_);
  size_t RecentTableSize(RecentTable table) const ZV_EXCLUDES(recent_mu_);
  // "leader:round:slot:attempt:chain_height:last_block_hash"; without the hop.
  static std::string LeaderElectionKey(const network::LeaderPayload& e);
  // The key of the acceptance and relay windows: LeaderElectionKey followed by a digest of
  // the names, addresses and context fields, so that a forged election does not shut out the
  // genuine one.
  static std::string LeaderElectionDedupKey(const network::LeaderPayload& e);
  // "leader:round:slot:attempt:chain_height"; without the hop and the tip hash.
  static std::string PreCommitKey(const network::PreCommitPayload& p);
  bool ShouldAcceptLeaderElection(const network::LeaderPayload& e) ZV_EXCLUDES(recent_mu_);
  bool ShouldRelayLeaderElection(const network::LeaderPayload& e) ZV_EXCLUDES(recent_mu_);
  // The tip check, then the 45 s acceptance window.
  bool ShouldAcceptPreCommit(const network::PreCommitPayload& p) ZV_EXCLUDES(recent_mu_);
  void BroadcastLeaderElection(const network::LeaderPayload& e);
  // True when sent; the same pre-commit goes out at most once per 2 s.
  bool BroadcastPreCommit(const network::PreCommitPayload& p) ZV_EXCLUDES(recent_mu_);
  // Whether the node may take part in consensus: a validator role and no blocking manager.
  bool MayTakePartInConsensus() const ZV_EXCLUDES(mu_);
  // 1 exactly while a block built for a peer's election is under way.
  bool mining_in_progress() const { return mining_in_progress_.load() != 0; }
  // Takes an equivocation key out of the submission set, so the offence may be tried again.
  void ForgetEquivocationSubmit(const std::string& key);

  // The seeds the HTTP relays ask: the seed hosts without this machine's own addresses.
  std::vector<std::string> SeedRelayTargets() const;
  // Sends this node's proposal of `block` to every seed; blocks until all answered.
  void RelayProposalViaHTTP(const core::Block& block, const consensus::V2SlotState& slot)
      ZV_EXCLUDES(wallet_mu_);
  // Asks every seed for its proposal at `height`; the first usable answer goes to
  // InjectPulledProposal. True when one was usable.
  bool PullProposalFromSeeds(uint64_t height);
  // Hands a pulled proposal to the slot driver's proposal handler (nothing without one).
  void InjectPulledProposal(const network::BlockProposalPayload& proposal);
  // --- end of elections, pre-commits, relay windows, proofs, seed relays, mining prep ---
  // --- Block builder, proposals and attestations ---
  // What the round protocol asks of the manager; every member may be unset (then skipped).
  struct RoundCallbacks {
    std::function<bool()> consensus_participation_blocked;
    std::function<bool()> empty_chain_mining_emergency;
    // Lets co-hosted committee members attest the proposal (block hash, index, previous hash,
    // slot, attempt, committee, this node's name).
    std::function<void(const std::string& hash, uint64_t index, const std::string& prev_hash,
                       uint64_t slot, uint64_t attempt, const std::vector<std::string>& committee,
                       const std::string& node)>
        redistribute_proposal;
    std::function<void(const consensus::EquivocationEvidence&)> on_equivocation_detected;
  };
  // Set before Start, not changed afterwards.
  void SetRoundCallbacks(RoundCallbacks callbacks) { round_callbacks_ = std::move(callbacks); }
  // The assembly half of a build: the block up to its Merkle root, the pool transactions it
  // admitted and the proposer's amount. Removes refused transactions from the pool.
  struct BlockAssembly {
    core::Block block;
    std::vector<core::Transaction> accepted;
    uint64_t proposer_amount = 0;
  };
  BlockAssembly AssembleBlock(const consensus::RoundInfo& round, const core::Block& tip)
      ZV_EXCLUDES(mu_);
  // Signs the block hash and offers the block to the committee and to every peer.
  void BroadcastBlockProposal(const core::Block& block) ZV_EXCLUDES(mu_);
  // Re-sends the proposal 1.2 s and 3.6 s later while it is neither stored nor at `quorum`.
  void ScheduleProposalQuorumRescue(const core::Block& block, int64_t quorum);
  // Slot and attempt of the current round when it is the block's, else 0 and 0.
  void SignAndBroadcastAttestation(const std::string& block_hash, uint64_t block_index,
                                   const std::string& prev_hash) ZV_EXCLUDES(mu_);
  // Signs this node's attestation and delivers it to the leader, the committee and every peer.
  // Never signs a second hash for one (index, previous hash, attempt, slot).
  void SignAndBroadcastAttestationForAttempt(const std::string& block_hash, uint64_t block_index,
                                             const std::string& prev_hash, uint64_t slot,
                                             uint64_t attempt) ZV_EXCLUDES(mu_);
  // Sends the payload unchanged (hop included) to every connected peer.
  void BroadcastBlockAttestation(const network::BlockAttestationPayload& attestation);
  // --- end of block builder, proposals and attestations ---

  // The least amount of a "register" registration at the local height (1.5 % of the block
  // reward there, truncated).
  uint64_t RegistrationFeeFloor() const;

 private:
  Node(config::Config cfg, std::string node_dir, core::Wallet wallet,
       std::unique_ptr<core::Blockchain> chain, NodeOptions options);
  static util::Result<std::unique_ptr<Node>> Build(config::Config* cfg, ChainRequest request,
                                                   NodeOptions options);

  NamedSendReport SendToNames(const network::Message* m, const std::vector<std::string>& names);
  NodeMetadata MetadataLocked() const ZV_REQUIRES_SHARED(mu_);
  void HealthLoop(std::stop_token stop);
  void SendHandshake(const p2p::PeerId& peer);
  void RegisterMessageHandlers(network::ProtocolHandler& proto, network::NodeHost& host);

  // Handlers of the message table (node_handlers.cpp).
  void HandleHandshake(const network::Message& m, const p2p::PeerId& from);
  void HandleNewBlock(const network::Message& m, const p2p::PeerId& from);
  void HandleNewTransaction(const network::Message& m, const p2p::PeerId& from);
  void HandleRequestChain(const network::Message& m, const p2p::PeerId& from);
  void HandleResponseChain(const network::Message& m, const p2p::PeerId& from);
  void HandleRoleAnnounce(const network::Message& m, const p2p::PeerId& from);
  void HandleValidatorAnnounce(const network::Message& m, const p2p::PeerId& from);
  void HandlePing(const network::Message& m, const p2p::PeerId& from);
  void HandlePong(const network::Message& m, const p2p::PeerId& from);
  void HandleRequestBlocks(const network::Message& m, const p2p::PeerId& from);
  void HandleResponseBlocks(const network::Message& m, const p2p::PeerId& from);
  void HandleNotification(const network::Message& m, const p2p::PeerId& from);
  void HandleUpdateProposal(const network::Message& m, const p2p::PeerId& from);
  void HandleUpdateTrigger(const network::Message& m, const p2p::PeerId& from);
  void HandleLeaderElection(const network::Message& m, const p2p::PeerId& from);
  void HandlePreCommit(const network::Message& m, const p2p::PeerId& from);
  void HandleBondRequest(const network::Message& m, const p2p::PeerId& from);
  void HandleGovProposal(const network::Message& m, const p2p::PeerId& from);
  void HandleGovVote(const network::Message& m, const p2p::PeerId& from);
  void HandleGovSync(const network::Message& m, const p2p::PeerId& from);
  void HandleGetHeaders(const network::Message& m, const p2p::PeerId& from);
  void HandleGetMerkleProof(const network::Message& m, const p2p::PeerId& from);
  void HandleBlockAttestation(const network::Message& m, const p2p::PeerId& from);
  void HandleBlockProposal(const network::Message& m, const p2p::PeerId& from);
  void HandleMiningPrep(const network::Message& m, const p2p::PeerId& from);
  // Logs at DEBUG that no handler is there yet and drops the message.
  void DropUnhandled(std::string_view handler, const network::Message& m, const p2p::PeerId& from);

  util::Clock* const clock_;
  const std::string name_;
  const std::string node_dir_;
  const config::Config config_;
  mutable util::Mutex wallet_mu_;
  std::string address_ ZV_GUARDED_BY(wallet_mu_);
  core::Wallet wallet_ ZV_GUARDED_BY(wallet_mu_);
  const std::unique_ptr<core::Blockchain> chain_;
  consensus::Engine* const engine_;
  const util::WallTime start_time_;
  network::NodeHostOptions host_options_;
  const network::ProtocolLimits protocol_limits_;
  NodeCallbacks callbacks_;
  EventQueue events_{kEventQueueCapacity};

  mutable util::RWLock mu_;
  std::string role_ ZV_GUARDED_BY(mu_);
  std::string display_name_ ZV_GUARDED_BY(mu_);
  bool is_mining_ ZV_GUARDED_BY(mu_) = false;
  CancelSignalPtr stop_mining_ ZV_GUARDED_BY(mu_);
  std::string last_mine_abort_reason_ ZV_GUARDED_BY(mu_);
  MiningStats mining_stats_ ZV_GUARDED_BY(mu_);
  PromotionFields promotion_ ZV_GUARDED_BY(mu_);
  bool started_ ZV_GUARDED_BY(mu_) = false;
  bool stopped_ ZV_GUARDED_BY(mu_) = false;
  // Made by Start, closed by Stop, destroyed with the node (handler first).
  std::unique_ptr<network::NodeHost> host_ ZV_GUARDED_BY(mu_);
  std::unique_ptr<network::ProtocolHandler> proto_ ZV_GUARDED_BY(mu_);

  std::atomic<int64_t> last_attested_height_{0};
  std::atomic<int64_t> last_attested_time_{0};
  std::atomic<int64_t> last_attested_guard_until_{0};
  std::atomic<int64_t> sync_pending_until_{0};
  std::atomic<int32_t> partial_sync_in_progress_{0};
  std::atomic<bool> paused_{false};
  std::atomic<int32_t> sync_fail_count_{0};
  std::atomic<int64_t> last_self_heal_at_ns_{0};

  util::Mutex sync_mu_;
  std::optional<util::WallTime> last_sync_progress_ ZV_GUARDED_BY(sync_mu_);
  uint64_t stuck_sync_height_ ZV_GUARDED_BY(sync_mu_) = 0;
  int32_t sync_stuck_count_ ZV_GUARDED_BY(sync_mu_) = 0;

  util::Mutex standby_mu_;
  uint64_t standby_round_ ZV_GUARDED_BY(standby_mu_) = 0;
  uint64_t standby_slot_ ZV_GUARDED_BY(standby_mu_) = 0;
  uint64_t standby_attempt_ ZV_GUARDED_BY(standby_mu_) = 0;
  std::optional<network::PreCommitPayload> standby_pre_commit_ ZV_GUARDED_BY(standby_mu_);

  mutable util::Mutex rounds_mu_;
  std::unordered_map<std::string, consensus::RoundInfo> proposal_rounds_ ZV_GUARDED_BY(rounds_mu_);

  // Ranges, batches and fork repair
  friend class SyncTestPeer;
  struct RelayBucket {
    mutable util::Mutex mu;
    std::unordered_set<std::string> keys ZV_GUARDED_BY(mu);
  };
  // Open requests: a peer's "response_blocks" or "response_chain" is taken only before the
  // deadline of this node's request to it.
  bool TakeOpenRequest(std::string_view type, const p2p::PeerId& peer) ZV_EXCLUDES(ranges_mu_);
  void OpenRequest(std::string_view type, const p2p::PeerId& peer) ZV_EXCLUDES(ranges_mu_);
  // Starts a task that asks `peer` from `from_height` (the ladders' follow-up requests).
  void StartRangeRequest(const p2p::PeerId& peer, uint64_t from_height);
  void ApplyBatch(const std::vector<core::Block>& blocks, const std::string& sender,
                  const p2p::PeerId& peer, uint64_t peer_height) ZV_EXCLUDES(ranges_mu_);
  void ForkLadder(const std::vector<core::Block>& blocks, uint64_t block_index, uint64_t local,
                  const std::string& sender, const p2p::PeerId& peer, uint64_t peer_height)
      ZV_EXCLUDES(ranges_mu_);
  void GapLadder(uint64_t block_index, uint64_t local, const p2p::PeerId& peer)
      ZV_EXCLUDES(ranges_mu_);
  // Keeps blocks 0..keep (keep 0: genesis alone); false when nothing is cut.
  bool TruncateForRepair(uint64_t keep);
  // A ladder truncation cut the chain back: the trouble is dealt with, its time kept.
  void NoteSelfHealTruncation() {
    sync_fail_count_.store(0);
    last_self_heal_at_ns_.store(util::Nanos(clock_->Now().time_since_epoch()).count());
  }
  util::Nanos Uptime() const;

  SyncGuards sync_guards_;
  // Test seam: replaces the follow-up request tasks when set.
  std::function<void(const p2p::PeerId&, uint64_t)> range_request_hook_;
  std::atomic<int32_t> fork_repair_in_progress_{0};
  std::atomic<int32_t> pending_majority_repair_{0};
  std::atomic<int32_t> fast_sync_grace_bypass_{0};
  mutable util::Mutex ranges_mu_;
  std::unordered_set<p2p::PeerId> active_sync_responses_ ZV_GUARDED_BY(ranges_mu_);
  std::unordered_map<p2p::PeerId, util::MonoTime> open_range_requests_ ZV_GUARDED_BY(ranges_mu_);
  std::unordered_map<p2p::PeerId, util::MonoTime> open_chain_requests_ ZV_GUARDED_BY(ranges_mu_);
  uint64_t gap_retry_height_ ZV_GUARDED_BY(ranges_mu_) = 0;
  int gap_retry_count_ ZV_GUARDED_BY(ranges_mu_) = 0;
  uint64_t last_fork_request_height_ ZV_GUARDED_BY(ranges_mu_) = 0;
  int fork_request_count_ ZV_GUARDED_BY(ranges_mu_) = 0;
  util::WallTime last_fork_request_time_ ZV_GUARDED_BY(ranges_mu_){};
  int deep_truncate_count_ ZV_GUARDED_BY(ranges_mu_) = 0;
  uint64_t fork_repair_start_height_ ZV_GUARDED_BY(ranges_mu_) = 0;
  int64_t last_fork_repair_ancestor_ ZV_GUARDED_BY(ranges_mu_) = -1;
  util::WallTime last_fork_repair_fail_ ZV_GUARDED_BY(ranges_mu_){};
  RelayBucket relay_bond_reqs_;
  RelayBucket relay_gov_msgs_;
  RelayBucket relay_proposals_;
  RelayBucket relay_equiv_submits_;

  // Handshake, presence and block reception
  void SendPendingTxsToPeer(const p2p::PeerId& peer);
  // A block-range request on a task of the node; the delayed one waits 4 s first and asks
  // only while the local height is still below `target`.
  void StartBlockRequest(const p2p::PeerId& peer, uint64_t from);
  void StartDelayedBlockRequest(const p2p::PeerId& peer, uint64_t from, uint64_t target);
  // BlocksSeen + 1; every fifth value writes node.json.
  void CountBlockSeen() ZV_EXCLUDES(mu_);
  static bool UnderpaidRegistration(const core::Transaction& tx, uint64_t floor);
  bool AppendReceived(core::Block block, const std::string& sender, const p2p::PeerId& from,
                      bool in_batch) ZV_EXCLUDES(mu_);
  void MarkProven(const p2p::PeerId& peer, bool proven) ZV_EXCLUDES(proven_mu_);
  // Whether `name` is filed under `peer` (its handshake name or a sibling it listed): the
  // envelope's sender name is the peer's claim, its identity is authenticated. Without a host
  // every name counts as bound.
  bool NameBoundTo(const std::string& name, const p2p::PeerId& peer) const;
  // True when the announcement `key` was not logged within the last 60 s.
  bool MarkAnnounceLogged(const std::string& key) ZV_EXCLUDES(recent_mu_);

  mutable util::Mutex proven_mu_;
  std::unordered_set<p2p::PeerId> proven_peers_ ZV_GUARDED_BY(proven_mu_);
  std::atomic<uint64_t> building_height_{0};
  std::atomic<int> block_requests_in_flight_{0};
  // Makes the build abort's check-and-close one step for blocks arriving together.
  util::Mutex build_abort_mu_;

  // Proven peer addresses (before `tasks_`, which must be the last member to go)
  // Keeps (or with an empty address forgets) what a handshake of `peer` proved; only peers in
  // `proven_peers_` are kept, so the map stays within its bound.
  void RememberProvenAddress(const p2p::PeerId& peer, const std::string& address)
      ZV_EXCLUDES(proven_mu_);
  std::unordered_map<p2p::PeerId, std::string> proven_addresses_ ZV_GUARDED_BY(proven_mu_);
  // end of proven peer addresses

  // Elections, pre-commits, relay windows, proofs, seed relays and mining preparation
  // (before `tasks_`: build and relay tasks use them).
  std::shared_ptr<httpclient::Client> SeedHttpClient() const;
  bool HasManager() const { return static_cast<bool>(round_hooks_.participation_blocked); }
  void RecordMetric(const std::string& kind) const;
  // Whether the election's leader, validators, committee and their addresses equal this node's
  // own round for its round, slot and attempt (elections are unsigned).
  bool ElectionMatchesLocalRound(const network::LeaderPayload& e) const;
  void StartRoundBuild(const network::LeaderPayload& e, const std::string& from_name);
  RoundProtocolHooks round_hooks_;
  mutable util::Mutex recent_mu_;
  static constexpr size_t kRecentTableCount = 6;
  std::array<std::unordered_map<std::string, util::MonoTime>, kRecentTableCount> recent_tables_
      ZV_GUARDED_BY(recent_mu_);
  std::atomic<int32_t> mining_in_progress_{0};
  // end of elections, pre-commits, relay windows, proofs, seed relays, mining preparation
  // --- Block builder, proposals and attestations (private) ---
  // The build after the participation gate; every way out records its reason.
  void MineBlock(const consensus::RoundInfo& round) ZV_EXCLUDES(mu_);
  void MineBlockRegistered(const consensus::RoundInfo& round, const core::Block& tip,
                           BlockAssembly assembly, uint64_t h, bool emergency,
                           const CancelSignalPtr& stop, const CancelSignalPtr& cancel)
      ZV_EXCLUDES(mu_);
  // The signal a peer's block of the height being built closes: the build's own, else (no
  // build ever registered) the stop signal.
  CancelSignalPtr BuildCancelSignal() const ZV_EXCLUDES(mu_);
  // The engine attempt of the current round when it is round `h`, else 0.
  uint64_t EngineAttemptFor(uint64_t h) const;
  // Records the hash this node signs for the slot; false (with the hash signed before) when
  // another hash was signed for it already.
  bool ClaimAttestationSlot(const std::string& slot_key, const std::string& block_hash,
                            std::string* signed_before) ZV_EXCLUDES(signed_mu_);
  void RebroadcastBlockAttestationBurst(network::BlockAttestationPayload attestation,
                                        std::stop_token stop);
  void HandleBlockProposalChecked(const network::BlockProposalPayload& p, const std::string& sender,
                                  const p2p::PeerId& from);
  RoundCallbacks round_callbacks_;
  CancelSignalPtr cancel_mining_ ZV_GUARDED_BY(mu_);
  util::Mutex signed_mu_;
  std::unordered_map<std::string, std::string> signed_attestations_ ZV_GUARDED_BY(signed_mu_);
  // --- end of block builder, proposals and attestations (private) ---
  // --- Fork-ladder request ---
  // The one fork-ladder request of the node that waits for its answer. Only the answer to it
  // (a batch from the peer that starts at `from`) or its expiry moves the ladder on, so older
  // answers of the same fork that arrive meanwhile never count as attempts.
  struct LadderRequest {
    p2p::PeerId peer;
    uint64_t from = 0;
    util::MonoTime deadline{};
  };
  // kDropped: the answer to a prefetch whose batch failed.
  enum class RangeAnswer { kUnasked, kPlain, kLadder, kDropped };
  // Asks `peer` from `from` for the ladder on a task of its own (through the test seam when
  // set). Unlike RequestBlocksFromPeer it never gives way to another request in sending.
  void StartLadderRequest(const p2p::PeerId& peer, uint64_t from) ZV_EXCLUDES(ranges_mu_);
  void SendLadderRequest(const p2p::PeerId& peer, uint64_t from) ZV_EXCLUDES(ranges_mu_);
  // Whether a ladder request waits for its answer (an expired one is forgotten).
  bool LadderRequestPending() ZV_EXCLUDES(ranges_mu_);
  // Whether any block-range answer of `peer` would be taken now (nothing is consumed).
  bool RangeAnswerOpen(const p2p::PeerId& peer) ZV_EXCLUDES(ranges_mu_);
  // Takes the request a batch of `peer` starting at `first_index` answers: the ladder request
  // when it starts there, else the prefetch that starts there, else the plain one.
  RangeAnswer TakeRangeAnswer(const p2p::PeerId& peer, uint64_t first_index)
      ZV_EXCLUDES(ranges_mu_);
  std::optional<LadderRequest> ladder_request_ ZV_GUARDED_BY(ranges_mu_);
  // end of fork-ladder request

  // --- Range prefetch ---
  // The next range of a catch-up, asked for as soon as a batch that links to the tip has
  // arrived, so that the peer reads and sends it while this node applies the batch. The peer
  // answers one request of a node at a time and its answer to the batch is complete, so it is
  // free. The blocks of one peer are handled one batch after the other, so the prefetched
  // answer is taken only once its batch has been applied: when the batch took the chain to
  // `from` its answer is the next batch; otherwise (refused block, fork, gap) it is dropped
  // and the ladders ask as they would without it.
  struct RangePrefetch {
    enum class State { kApplying, kWanted, kDropped };
    uint64_t from = 0;
    util::MonoTime deadline{};
    State state = State::kApplying;
  };
  // Asks `peer` from the block after the batch's last one when the batch is a run of linked
  // blocks on the tip that leaves the chain below the peer's height, no ladder request waits
  // and no prefetch for the peer is open. Runs on the batch's handler before the batch is applied.
  void PrefetchNextRange(const std::vector<core::Block>& blocks, const p2p::PeerId& peer,
                         uint64_t peer_height) ZV_EXCLUDES(ranges_mu_);
  // Whether the batch just applied up to `height` has its follow-up request already under way
  // (the prefetch from `height`). A prefetch from elsewhere is dropped.
  bool KeepPrefetch(const p2p::PeerId& peer, uint64_t height) ZV_EXCLUDES(ranges_mu_);
  // Drops the prefetch of a batch that did not end in KeepPrefetch.
  void SettlePrefetch(const p2p::PeerId& peer) ZV_EXCLUDES(ranges_mu_);
  std::unordered_map<p2p::PeerId, RangePrefetch> prefetches_ ZV_GUARDED_BY(ranges_mu_);
  // end of range prefetch

  // The node's tasks; stopped and joined by Stop before the host closes.
  ruriro::TaskGroup tasks_;
};

}  // namespace zovuduv::node
