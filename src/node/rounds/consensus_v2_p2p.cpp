/*
 * Carries signed block proposals from the proposer to the committee and the committee's signed
 * attestations back. After `InstallConsensusV2` has registered the handlers, an incoming proposal
 * passes the hash and signature checks, is relayed, and on validators goes through the slot check
 * to a queued job that signs and sends an attestation. An incoming attestation passes the
 * committee and signature checks, is relayed, and lands in the collector before it may raise the
 * slot engine's count. The collector, dedup marks, signature memo and task queue live in one
 * shared state, which both handlers prune whenever they see a higher chain height.
 */
#include "node/rounds/consensus_v2_p2p.h"

#include <algorithm>
#include <span>

#include "config/node_config.h"
#include "core/wallet/address.h"
#include "crypto/dilithium.h"
#include "logging/logger.h"
#include "network/peer_tables.h"
#include "node/instance/node.h"
#include "node/instance/node_util.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

// The payload object carries `key` (a missing "block" and a null one read alike).
bool PayloadHas(const network::Message& m, std::string_view key) {
  // A payload that was already parsed is used as it is; otherwise the raw text is parsed here.
  // Unparsable text, a payload that is not an object, a missing key and a null value all give
  // false.
  if (m.parsed_payload) {
    const boost::json::object* o = m.parsed_payload->if_object();
    if (o == nullptr) return false;
    const boost::json::value* v = o->if_contains(key);
    return v != nullptr && !v->is_null();
  }
  auto parsed = util::json::Parse(m.payload);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const boost::json::value* v = parsed->as_object().if_contains(key);
  return v != nullptr && !v->is_null();
}

}  // namespace

// ---- Collector

std::pair<bool, int> V2AttestationCollector::AddAttestation(std::string_view block_hash,
                                                            uint64_t block_index,
                                                            std::string_view validator) {
  util::MutexLock lock(&mu_);
  auto it = entries_.find(block_hash);
  if (it == entries_.end()) {
    // A flood of fresh hashes between two commits must not grow the map without end.
    if (entries_.size() >= kV2CollectorMaxEntries && !by_sequence_.empty()) {
      // The smallest sequence number belongs to the oldest entry. The entry goes first because the
      // key used to find it lives in the `by_sequence_` node erased next. A hash dropped this way
      // starts again with no names if it returns.
      entries_.erase(by_sequence_.begin()->second);
      by_sequence_.erase(by_sequence_.begin());
    }
    Entry e;
    e.height = block_index;
    e.created_at = clock_->Now();
    e.sequence = next_sequence_++;
    // Each entry has exactly one row in `by_sequence_`, and both maps must change together under
    // `mu_`. A leftover row would make a later eviction erase nothing and let the map pass its
    // bound.
    by_sequence_.emplace(e.sequence, std::string(block_hash));
    it = entries_.emplace(std::string(block_hash), std::move(e)).first;
  }
  // The set ignores a repeated name, so the count returned below is of distinct validators, also
  // when `added` is false.
  const bool added = it->second.validators.emplace(validator).second;
  return {added, static_cast<int>(it->second.validators.size())};
}

int V2AttestationCollector::GetCount(std::string_view block_hash) const {
  util::MutexLock lock(&mu_);
  auto it = entries_.find(block_hash);
  return it == entries_.end() ? 0 : static_cast<int>(it->second.validators.size());
}

std::vector<std::string> V2AttestationCollector::GetAttestations(
    std::string_view block_hash) const {
  util::MutexLock lock(&mu_);
  auto it = entries_.find(block_hash);
  if (it == entries_.end()) return {};
  return {it->second.validators.begin(), it->second.validators.end()};
}

void V2AttestationCollector::PruneAround(uint64_t tip) {
  util::MutexLock lock(&mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The window is added rather than subtracted from `tip`, since `tip - 64` would wrap for a tip
    // below 64. With tip 100, heights 36 to 164 stay while 35 (35 + 64 = 99) and 165 go. A height
    // close to the uint64 maximum wraps in the first sum, but is dropped all the same because it
    // also lies above the window.
    const uint64_t h = it->second.height;
    const bool far_below = h + kV2CollectorHeightWindow < tip;
    const bool far_above = h > tip + kV2CollectorHeightWindow;
    if (far_below || far_above) {
      // The index row goes first, while `it` still points to the entry that holds its sequence
      // number.
      by_sequence_.erase(it->second.sequence);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t V2AttestationCollector::size() const {
  util::MutexLock lock(&mu_);
  return entries_.size();
}

// ---- Dedup

ProposalDedup::Shard& ProposalDedup::ShardOf(const std::string& key) const {
  // A key maps to the same shard on every call, so one shard lock is enough to make check and
  // insert a single step. The shards are mutable so that const readers can lock them too.
  return shards_[std::hash<std::string>{}(key) % kV2DedupShards];
}

bool ProposalDedup::InsertIfNew(const std::string& key) {
  Shard& s = ShardOf(key);
  const util::MonoTime now = clock_->MonotonicNow();
  util::MutexLock lock(&s.mu);
  // A key that is already present adds nothing, so a full shard is not thinned out for it.
  if (s.keys.size() >= kV2DedupShardCap && !s.keys.contains(key)) {
    // Keeps the newer half: a flood of keys costs the flooder's own oldest marks first.
    std::vector<util::MonoTime> times;
    times.reserve(s.keys.size());
    for (const auto& [k, t] : s.keys) times.push_back(t);
    // A full sort is not needed: `nth_element` only has to put the right value in the middle. With
    // 8192 keys that is index 4096, so at most 4096 keys are strictly older than the median and
    // go.
    std::nth_element(times.begin(), times.begin() + static_cast<ptrdiff_t>(times.size() / 2),
                     times.end());
    const util::MonoTime median = times[times.size() / 2];
    std::erase_if(s.keys, [&](const auto& kv) { return kv.second < median; });
    // Reached when no key was older than the median, for example when all 8192 carry the same
    // time. Emptying the shard keeps the bound, at the price that its keys count as new again.
    if (s.keys.size() >= kV2DedupShardCap) s.keys.clear();
  }
  // `emplace` leaves the stored time of a present key alone, so a key's age runs from its first
  // insert and repeats do not keep it alive.
  return s.keys.emplace(key, now).second;
}

// The answer can be outdated as soon as the lock is released. Use it to skip work early; where
// exactly one caller may go on, `InsertIfNew` has to decide.
bool ProposalDedup::Contains(const std::string& key) const {
  Shard& s = ShardOf(key);
  util::MutexLock lock(&s.mu);
  return s.keys.contains(key);
}

void ProposalDedup::PruneOlderThan(util::Nanos max_age) {
  const util::MonoTime now = clock_->MonotonicNow();
  for (Shard& s : shards_) {
    util::MutexLock lock(&s.mu);
    // Ages are differences of monotonic times, so setting the wall clock neither expires keys nor
    // keeps them longer.
    std::erase_if(s.keys, [&](const auto& kv) { return now - kv.second > max_age; });
  }
}

size_t ProposalDedup::size() const {
  size_t n = 0;
  // Shards are locked one after another, so under concurrent inserts the sum need not match any
  // single moment.
  for (Shard& s : shards_) {
    util::MutexLock lock(&s.mu);
    n += s.keys.size();
  }
  return n;
}

// ---- Verification memo

bool V2VerifyMemo::VerifyBoundSignature(std::string_view message, std::string_view address,
                                        std::string_view public_key, std::string_view signature) {
  // Empty parts are refused before the memo is touched, and they do not count as a check.
  if (public_key.empty() || signature.empty() || address.empty()) return false;
  // The exact question, each part length-prefixed, is the key: a memo answer is never one for
  // another signature or another split of the same bytes.
  Question q;
  q.text.reserve(message.size() + address.size() + public_key.size() + signature.size() + 32);
  // The lengths keep different splits apart: "ab" and "c" give "2:ab1:c", while "a" and "bc" give
  // "1:a2:bc".
  for (std::string_view part : {message, address, public_key, signature}) {
    q.text.append(std::to_string(part.size()));
    q.text.push_back(':');
    q.text.append(part);
  }
  q.hash = std::hash<std::string>()(q.text);
  {
    util::MutexLock lock(&mu_);
    if (auto it = results_.find(q); it != results_.end()) return it->second;
  }
  // `mu_` must be free here, because `AddressOf` takes it itself and a signature check under it
  // would hold up every other caller. Two threads asking the same new question may therefore both
  // do the check; both are counted, and the second `emplace` changes nothing. If the address does
  // not fit the key, the signature is not checked at all.
  const bool ok =
      AddressOf(public_key) == address && core::VerifySignature(public_key, message, signature);
  util::MutexLock lock(&mu_);
  ++checks_;
  if (results_.size() >= kV2VerifyMemoCap) results_.clear();
  // Failed checks are remembered as well, so a repeated bad signature costs a lookup instead of a
  // new check.
  results_.emplace(std::move(q), ok);
  return ok;
}

std::string V2VerifyMemo::AddressOf(std::string_view public_key) {
  // Only texts of a key's size are kept, so the table stays as small as its count says.
  if (public_key.size() != 2 * crypto::kDilithiumPublicKeySize) {
    return core::PublicKeyToAddress(public_key);
  }
  {
    util::MutexLock lock(&mu_);
    // The table's transparent hash lets the lookup use the view directly, without building a
    // string of the whole key.
    if (auto it = addresses_.find(public_key); it != addresses_.end()) return it->second;
  }
  std::string address = core::PublicKeyToAddress(public_key);
  util::MutexLock lock(&mu_);
  if (addresses_.size() >= kV2AddressMemoCap) addresses_.clear();
  addresses_.emplace(std::string(public_key), address);
  return address;
}

uint64_t V2VerifyMemo::checks() const {
  util::MutexLock lock(&mu_);
  return checks_;
}

// ---- Task queue

V2TaskQueue::V2TaskQueue(ruriro::TaskGroup* tasks, int workers) {
  for (int i = 0; i < workers; ++i) {
    tasks->StartTask([this](std::stop_token stop) { Work(stop); }, "v2-consensus-worker");
  }
}

V2TaskQueue::~V2TaskQueue() {
  // Jobs still waiting are dropped without being run, which also releases what they captured. No
  // worker is woken here: they end through their stop token, and must have ended before the queue
  // is destroyed.
  util::MutexLock lock(&mu_);
  closed_ = true;
  jobs_.clear();
}

bool V2TaskQueue::Submit(std::string_view what, std::function<void()> job) {
  {
    // The bound applies to waiting jobs only, so those already running come on top of it. A closed
    // queue refuses jobs too, and the log line is written after the lock is released.
    util::MutexLock lock(&mu_);
    if (!closed_ && jobs_.size() < kV2QueueBound) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return true;
    }
  }
  logging::Debug(logging::kCatConsensus, "V2", "V2-Warteschlange voll: %s verworfen", what);
  return false;
}

int V2TaskQueue::pending() const {
  util::MutexLock lock(&mu_);
  return static_cast<int>(jobs_.size()) + running_;
}

void V2TaskQueue::Work(std::stop_token stop) {
  while (true) {
    std::function<void()> job;
    {
      util::UniqueLock lock(&mu_);
      // Wakes for a job, for closing or for a stop request. Stopping is tested before a job is
      // taken, so waiting jobs are left unrun at shutdown.
      cv_.wait(lock.native(), stop,
               [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return !jobs_.empty() || closed_; });
      if (stop.stop_requested() || closed_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // Raised under the same lock as the pop, so `pending()` cannot read 0 between taking a job
      // and running it.
      ++running_;
    }
    // Runs without the lock, so a job may itself call `Submit`, as the attestation job does for
    // its HTTP relay. What the job captured is freed only at the end of the pass, shortly after
    // `running_` has dropped.
    job();
    util::MutexLock lock(&mu_);
    --running_;
  }
}

void V2P2PState::PruneAtCommit(uint64_t tip) {
  collector.PruneAround(tip);
  dedup.PruneOlderThan(kV2DedupKeyMaxAge);
}

void V2P2PState::PruneIfTipAdvanced(uint64_t tip) {
  uint64_t last = pruned_tip.load();
  while (tip > last) {
    // On failure the exchange loads the current value into `last`, and the loop tests again. If
    // two handlers arrive with tip 10 while 8 is stored, one stores 10 and prunes; the other then
    // reads 10 and leaves. A tip equal to or below the stored one costs just a load.
    if (pruned_tip.compare_exchange_weak(last, tip)) {
      PruneAtCommit(tip);
      return;
    }
  }
}

// ---- Payloads

network::BlockProposalPayload MakeProposalPayload(const core::Block& block, uint64_t slot_offset,
                                                  std::string leader, std::string signature,
                                                  std::string public_key) {
  network::BlockProposalPayload p;
  p.block = block;
  p.slot = slot_offset;
  p.leader = std::move(leader);
  p.signature = std::move(signature);
  p.public_key = std::move(public_key);
  // Hop 0 marks the sender's own copy. Relays send hop 1, which is not relayed further, so a
  // proposal travels at most one extra step.
  p.hop = 0;
  return p;
}

// ---- Node side

V2NodeMessages::V2NodeMessages(std::weak_ptr<Node> node,
                               std::shared_ptr<consensus::EngineV2> engine,
                               std::shared_ptr<V2P2PState> state)
    : node_(std::move(node)), engine_(std::move(engine)), state_(std::move(state)) {}

std::shared_ptr<V2NodeMessages> InstallConsensusV2(const std::shared_ptr<Node>& node,
                                                   std::shared_ptr<consensus::EngineV2> engine,
                                                   std::shared_ptr<V2P2PState> state) {
  // Registration is a separate step after `make_shared`, because `shared_from_this` does not work
  // until a shared pointer owns the object.
  auto v2 = std::make_shared<V2NodeMessages>(node, std::move(engine), std::move(state));
  v2->RegisterV2Handlers();
  return v2;
}

void V2NodeMessages::RegisterV2Handlers() {
  std::shared_ptr<Node> node = node_.lock();
  if (node == nullptr) return;
  network::ProtocolHandler* proto = node->protocol();
  if (proto == nullptr) return;
  // The handlers hold this object; it holds the node only weakly, so no cycle forms.
  std::shared_ptr<V2NodeMessages> self = shared_from_this();
  proto->RegisterHandler(network::msg::kBlockProposal,
                         [self](const network::Message& m, const p2p::PeerId& from) {
                           self->HandleBlockProposalV2(m, from);
                         });
  proto->RegisterHandler(network::msg::kBlockAttestation,
                         [self](const network::Message& m, const p2p::PeerId& from) {
                           self->HandleBlockAttestationV2(m, from);
                         });
}

std::string V2NodeMessages::RecomputedHash(const core::Block& block) {
  const std::string merkle = block.CalculateMerkleRoot();
  // The block is copied only if its stated Merkle root differs from the one computed over its
  // transactions. The hash is then taken with the computed root, so the caller's comparison covers
  // the transactions and not just the header fields.
  if (merkle == block.merkle_root) return block.CalculateHash();
  core::Block copy = block;
  copy.merkle_root = merkle;
  return copy.CalculateHash();
}

std::string V2NodeMessages::RegistryAddress(const Node& node, std::string_view name) const {
  // Callers must treat the empty result as unknown before comparing. Otherwise a message with an
  // empty address would match a name the registry does not hold.
  if (node.engine() == nullptr || name.empty()) return {};
  return node.engine()->GetValidatorAddress(name);
}

void V2NodeMessages::BroadcastBlockProposalV2(const core::Block& block,
                                              const consensus::V2SlotState& slot) {
  std::shared_ptr<Node> node = node_.lock();
  if (node == nullptr || block.hash.empty()) return;
  network::ProtocolHandler* proto = node->protocol();
  if (proto == nullptr) return;
  std::string signature;
  std::string public_key;
  // Signature and public key are taken in one wallet call, so they belong to the same wallet.
  node->WithWallet([&](const core::Wallet& w) {
    auto signed_hash = w.Sign(block.hash);
    if (!signed_hash.ok()) return;
    signature = std::move(signed_hash).value();
    public_key = w.public_key();
  });
  const network::BlockProposalPayload payload = MakeProposalPayload(
      block, slot.slot_offset, slot.proposer, std::move(signature), std::move(public_key));
  // The committee is reached by name first, and the broadcast below goes out in any case. A member
  // may thus receive the proposal twice; its handled mark absorbs the second copy.
  if (!slot.committee.empty()) {
    NamedSendReport report =
        node->SendMessageToNodeNamesDetailed(network::msg::kBlockProposal, payload, slot.committee);
    if (network::NodeHost* h = node->host(); h != nullptr && !report.missing.empty()) {
      h->TriggerValidatorReconnect(report.missing);
    }
    logging::Info(logging::kCatConsensus, node->name(),
                  "V2-PROPOSAL-DELIVERY: Block #%d offset=%d hash=%s direct_sent=%d missing=%d",
                  block.index, slot.slot_offset, util::Prefix(block.hash, 12), report.sent,
                  report.missing.size());
  }
  auto m = proto->CreateMessage(network::msg::kBlockProposal, payload);
  if (!m.ok()) {
    logging::Warn(logging::kCatConsensus, node->name(),
                  "V2-BlockProposal erstellen fehlgeschlagen: %v", m.error().message());
    return;
  }
  proto->BroadcastMessage(*m);
}

void V2NodeMessages::RelayProposal(Node& node, const network::BlockProposalPayload& payload) {
  if (payload.hop != 0) return;
  network::ProtocolHandler* proto = node.protocol();
  if (proto == nullptr) return;
  // The key has no node name, unlike the handled mark, because one relay serves all local nodes
  // that share this state.
  if (!state_->dedup.InsertIfNew("relay:" + payload.block.hash)) return;
  network::BlockProposalPayload copy = payload;
  copy.hop = 1;
  auto m = proto->CreateMessage(network::msg::kBlockProposal, copy);
  if (m.ok()) proto->BroadcastMessage(*m);
}

void V2NodeMessages::HandleBlockProposalV2(const network::Message& m, const p2p::PeerId&) {
  std::shared_ptr<Node> node = node_.lock();
  if (node == nullptr || engine_ == nullptr) return;
  state_->PruneIfTipAdvanced(engine_->GetChainHeight());
  const std::string& name = node->name();
  util::Result<network::BlockProposalPayload> decoded =
      m.PayloadAs<network::BlockProposalPayload>();
  if (!decoded.ok()) {
    logging::Warn(logging::kCatConsensus, name, "V2-BlockProposal: JSON-Parse fehlgeschlagen: %v",
                  decoded.error().message());
    return;
  }
  if (!PayloadHas(m, "block")) return;
  const network::BlockProposalPayload& p = *decoded;
  const core::Block& block = p.block;
  // The state is shared by the local nodes, so the name keeps one node's mark from silencing the
  // others. A node that first saw a hop 1 copy has its mark but no relay mark; a later hop 0 copy
  // therefore still runs through the checks and is relayed, then stops at the insert further down.
  const std::string handled_key = block.hash + ":" + name;
  // Handled here already, and nothing left to relay: the checks would change nothing.
  if (state_->dedup.Contains(handled_key) &&
      (p.hop != 0 || state_->dedup.Contains("relay:" + block.hash))) {
    return;
  }

  // Hash and leader signature first: a copy failing them must not mark the real block as
  // handled, and must not travel on. The same failing copy is ignored when it comes again.
  const std::string want = RecomputedHash(block);
  if (want != block.hash) {
    // The key holds the stated and the computed hash, so each distinct bad copy is logged once per
    // node while its mark lasts.
    if (state_->dedup.InsertIfNew("bad-hash:" + block.hash + ":" + want + ":" + name)) {
      logging::Warn(logging::kCatConsensus, name,
                    "V2-BlockProposal: Hash ungueltig fuer Block #%d (got=%s want=%s)", block.index,
                    util::Prefix(block.hash, 12), util::Prefix(want, 12));
    }
    return;
  }
  // A valid signature alone proves only that someone owns the key. Comparing with the registry
  // ties the key's address to the validator named in the block, and an unknown name fails.
  const std::string registered = RegistryAddress(*node, block.miner_name);
  const bool signer_bound = !registered.empty() && registered == block.miner_address;
  if (!signer_bound || !state_->memo.VerifyBoundSignature(block.hash, block.miner_address,
                                                          p.public_key, p.signature)) {
    // The address, key and signature identify the failing copy. Eight bytes of their digest stand
    // in for them, which keeps the dedup key short where the key text alone has thousands of
    // characters.
    const util::Sha256Digest d =
        util::Sha256(block.miner_address + ":" + p.public_key + ":" + p.signature);
    const std::string copy_id(reinterpret_cast<const char*>(d.data()), 8);
    if (state_->dedup.InsertIfNew("bad-sig:" + block.hash + ":" + copy_id + ":" + name)) {
      logging::Warn(logging::kCatConsensus, name,
                    "V2-BlockProposal: Leader-Signatur ungueltig fuer Block #%d", block.index);
    }
    return;
  }

  // Comes after the signature check, so forged copies are not spread, and before the role check,
  // so nodes that are not validators pass proposals on as well.
  RelayProposal(*node, p);
  if (!network::IsValidatorRole(node->role())) {
    (void)state_->dedup.InsertIfNew(handled_key);
    return;
  }

  // The slot check is asked before the proposal counts as handled: its answer depends on our
  // own tip and slot, which move. A copy that came a moment before our slot began is refused,
  // and the same proposal taken a little later (by the seed pull or a relay) must be checked
  // afresh, not dropped as already handled.
  const consensus::ProposalVerdict verdict = engine_->ValidateProposal(
      block.index, block.prev_hash, block.miner_name, block.attestation_committee);
  if (!verdict.accepted) {
    logging::Debug(logging::kCatConsensus, name,
                   "V2-BlockProposal: Abgelehnt fuer Block #%d: %s (proposer=%s)", block.index,
                   verdict.reason, block.miner_name);
    return;
  }
  // The early `Contains` lets concurrent copies of one proposal through together. This insert lets
  // just one of them go on, so a node records and attests a proposal once while the mark lasts.
  if (!state_->dedup.InsertIfNew(handled_key)) return;
  logging::Info(logging::kCatConsensus, name,
                "V2-BlockProposal akzeptiert: Block #%d von %s (hash=%s)", block.index,
                block.miner_name, util::Prefix(block.hash, 12));
  // Recorded even if this node is not in the committee. Incoming attestations count only when
  // their hash equals the proposal hash in the slot state.
  engine_->RecordProposal(block.hash);

  if (!Contains(block.attestation_committee, name)) {
    logging::Debug(logging::kCatConsensus, name,
                   "V2-BlockProposal: nicht im Committee fuer Block #%d", block.index);
    return;
  }
  std::shared_ptr<V2NodeMessages> self = shared_from_this();
  // The job owns copies of the block and slot, since the decoded payload ends with this handler,
  // and the shared pointer keeps this object alive until the job has run. Signing and sending on a
  // worker leaves the message thread free.
  state_->queue.Submit("Attestierung", [self, block, slot = p.slot] {
    self->SignAndBroadcastAttestationV2(block, slot);
  });
}

void V2NodeMessages::SignAndBroadcastAttestationV2(const core::Block& block, uint64_t slot_offset) {
  std::shared_ptr<Node> node = node_.lock();
  if (node == nullptr) return;
  network::ProtocolHandler* proto = node->protocol();
  if (proto == nullptr) return;
  network::BlockAttestationPayload a;
  // This error remains if the wallet callback is not run, so a missing wallet and a failed
  // signature leave by the same path below.
  util::Result<std::string> signature = util::Error("kein Wallet");
  node->WithWallet([&](const core::Wallet& w) {
    signature = w.Sign(block.hash);
    a.validator_address = w.address();
    a.public_key = w.public_key();
  });
  if (!signature.ok()) {
    logging::Warn(logging::kCatConsensus, node->name(),
                  "V2-Attestierung: Signatur fehlgeschlagen: %v", signature.error().message());
    return;
  }
  a.block_hash = block.hash;
  a.block_index = block.index;
  a.prev_hash = block.prev_hash;
  a.slot = slot_offset;
  a.leader = block.miner_name;
  a.validator_name = node->name();
  a.signature = std::move(signature).value();
  a.hop = 0;

  // The first of three routes: by name to the leader, then to all peers, then over HTTP. The same
  // attestation may arrive several times, which is harmless because the collector counts a name
  // once per hash.
  const NamedSendReport report =
      node->SendMessageToNodeNamesDetailed(network::msg::kBlockAttestation, a, {a.leader});
  // Only one name was asked for, so delivery is all or nothing and the log can give the missing
  // count as 0 or 1.
  const bool direct = !report.reached.empty();
  if (!direct) {
    if (network::NodeHost* h = node->host(); h != nullptr) {
      h->TriggerValidatorReconnect(std::vector<std::string>{a.leader});
    }
  }
  if (auto m = proto->CreateMessage(network::msg::kBlockAttestation, a); m.ok()) {
    proto->BroadcastMessage(*m);
  }
  // A weak reference, so a job waiting in the queue does not keep a removed node alive; if the
  // node has gone, the relay is skipped.
  std::weak_ptr<Node> weak = node_;
  state_->queue.Submit("HTTP-Relay", [weak, a] {
    if (std::shared_ptr<Node> n = weak.lock(); n != nullptr) n->RelayAttestationViaHTTP(a);
  });
  logging::Info(logging::kCatConsensus, node->name(),
                "V2-ATTEST-DELIVERY: Block #%d hash=%s → %s (p2p_direct=%v p2p_missing=%d "
                "http_relay=async)",
                block.index, util::Prefix(block.hash, 12), a.leader, direct, direct ? 0 : 1);
}

void V2NodeMessages::HandleBlockAttestationV2(const network::Message& m, const p2p::PeerId&) {
  std::shared_ptr<Node> node = node_.lock();
  if (node == nullptr || engine_ == nullptr) return;
  state_->PruneIfTipAdvanced(engine_->GetChainHeight());
  const std::string& name = node->name();
  util::Result<network::BlockAttestationPayload> decoded =
      m.PayloadAs<network::BlockAttestationPayload>();
  if (!decoded.ok()) return;
  const network::BlockAttestationPayload& a = *decoded;
  if (a.block_hash.empty() || a.validator_name.empty() || a.signature.empty()) return;
  // Our own attestation comes back through the relays of other nodes and is dropped here.
  if (a.validator_name == name) return;

  const consensus::V2SlotState slot = engine_->GetCurrentSlotState();
  // At slot height 0 the committee test is skipped. Such an attestation can still be relayed and
  // collected, but it is not counted unless a matching slot is found at the second read below.
  if (slot.height != 0 && !Contains(slot.committee, a.validator_name)) {
    logging::Debug(logging::kCatConsensus, name,
                   "V2-Attestierung: %s nicht im Committee fuer Height %d", a.validator_name,
                   slot.height);
    return;
  }
  const std::string registered = RegistryAddress(*node, a.validator_name);
  const bool signer_bound = !registered.empty() && registered == a.validator_address;
  if (!signer_bound || !state_->memo.VerifyBoundSignature(a.block_hash, a.validator_address,
                                                          a.public_key, a.signature)) {
    logging::Warn(logging::kCatConsensus, name,
                  "V2-Attestierung: Signatur ungueltig von %s fuer Block #%d", a.validator_name,
                  a.block_index);
    return;
  }

  // Relaying has its own mark and comes before the collector. If a hop 1 copy has already recorded
  // the name, the hop 0 copy would leave at `!added` and would not be passed on if the order were
  // reversed.
  if (a.hop == 0) {
    network::ProtocolHandler* proto = node->protocol();
    if (proto != nullptr &&
        state_->dedup.InsertIfNew("att-relay:" + a.block_hash + ":" + a.validator_name)) {
      network::BlockAttestationPayload copy = a;
      copy.hop = 1;
      if (auto relay = proto->CreateMessage(network::msg::kBlockAttestation, copy); relay.ok()) {
        proto->BroadcastMessage(*relay);
      }
    }
  }

  const auto [added, count] =
      state_->collector.AddAttestation(a.block_hash, a.block_index, a.validator_name);
  // A repeated name stops here, so it cannot raise the engine's count a second time.
  if (!added) return;
  // Only the slot's own proposal at the slot's height moves it towards its quorum; stale or
  // stray hashes are kept under their own hash and nothing more.
  const consensus::V2SlotState now = engine_->GetCurrentSlotState();
  if (now.height != 0 && now.height == a.block_index && !now.proposal_block_hash.empty() &&
      now.proposal_block_hash == a.block_hash) {
    engine_->RecordAttestation();
  }
  logging::Info(logging::kCatConsensus, name, "V2-Attestierung empfangen: Block #%d von %s (%d/%d)",
                a.block_index, a.validator_name, count, slot.quorum_required);
}

// Uses the broadcast alone, without delivery by name and without a signature of its own; the block
// goes out with the attestations it already carries. Without a node, a hash or a protocol handler
// nothing is sent.
void V2NodeMessages::BroadcastFinalBlockV2(const core::Block& block) {
  std::shared_ptr<Node> node = node_.lock();
  if (node == nullptr || block.hash.empty()) return;
  network::ProtocolHandler* proto = node->protocol();
  if (proto == nullptr) return;
  auto m = proto->CreateMessage(network::msg::kNewBlock, network::BlockPayload{block});
  if (!m.ok()) {
    logging::Warn(logging::kCatConsensus, node->name(),
                  "V2-FinalBlock: Erstellen fehlgeschlagen: %v", m.error().message());
    return;
  }
  proto->BroadcastMessage(*m);
  logging::Info(logging::kCatConsensus, node->name(),
                "V2-FinalBlock gesendet: Block #%d (hash=%s, attestations=%d)", block.index,
                util::Prefix(block.hash, 12), block.block_attestations.size());
}

}  // namespace zovuduv::node
