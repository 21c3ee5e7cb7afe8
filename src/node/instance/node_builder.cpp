// The block builder of a round leader: the assembly (reward, carry-over, the split between
// proposer and validators, pool admission against working balances, system payouts, header)
// and the build around it (start guards, consensus fields, proposal, attestation wait with
// quorum and grace, commit). Every way out of a build records a reason code on the node.
#include <algorithm>
#include <boost/json/array.hpp>
#include <exception>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "config/emission.h"
#include "config/node_config.h"
#include "config/version.h"
#include "core/attestation/attestation.h"
#include "core/did/did.h"
#include "core/ledger/bodrr_ops.h"
#include "core/ledger/totmann_ops.h"
#include "core/name_service/name_service.h"
#include "core/peer_registry/peer_registry.h"
#include "core/totmann/totmann.h"
#include "core/txpool/txpool.h"
#include "core/validator_state/validator_pause.h"
#include "logging/logger.h"
#include "node/instance/block_admission.h"
#include "node/instance/consensus_context.h"
#include "node/instance/names.h"
#include "node/instance/node.h"
#include "node/instance/node_util.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

// Caps only what is asked of the pool. Coinbases, BODRR payouts, peer reports and sweeps come on
// top, so a block can hold more than 100 transactions.
constexpr size_t kMaxBlockPoolTxs = 100;
constexpr int kMaxCarryOverBlocks = 10;
// Caps the quorum wait and the grace wait separately, so together they can take up to twice this
// long when the round sets no attestation deadline.
constexpr util::Nanos kMaxAttestationWait = std::chrono::seconds(6);
// Taken off the time left until the attestation deadline, which leaves room to finalise and
// commit. With 5 s left a wait gets 3.5 s; with 9 s left it would get 7.5 s and is cut to 6 s.
constexpr util::Nanos kDeadlineMargin = std::chrono::milliseconds(1500);
// Compared strictly against the tip's age in whole seconds: 35 still needs the normal quorum, 36
// allows the reduced one.
constexpr int64_t kStuckChainSeconds = 35;
constexpr int64_t kEmergencyMinReachable = 2;

// A default-constructed time means "not set"; callers then skip the wait or check that depends on
// it.
bool IsSet(util::WallTime t) { return t != util::WallTime{}; }

// a * num / 100 with the product first and the fraction dropped; never wraps.
uint64_t Percent(uint64_t a, uint64_t num) {
  // The 128-bit product keeps large amounts exact, and for num up to 100 the result is no larger
  // than a, so the cast back loses nothing. Percent(1001, 64) is 640.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * num / 100);
}

// Fires when either signal closes.
class BuildStop {
 public:
  // A std::stop_callback runs at once when its token is already stopped, so a signal closed before
  // construction also leaves this token stopped.
  BuildStop(const CancelSignalPtr& a, const CancelSignalPtr& b)
      : on_a_(a->token(), [this] { source_.request_stop(); }),
        on_b_(b->token(), [this] { source_.request_stop(); }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  // Must stay declared before the two callbacks: they may fire during their own construction and
  // use it, and members are destroyed in reverse order, so it also outlives them.
  std::stop_source source_;
  std::stop_callback<std::function<void()>> on_a_;
  std::stop_callback<std::function<void()>> on_b_;
};

// The text after the first `marker` up to the next ":", when the error names both texts.
std::string StallingTxPrefix(const std::string& err, std::string_view marker,
                             std::string_view also) {
  // For the error "AutoUnbond-TX ab12: nicht gefunden oder inaktiv" with marker "AutoUnbond-TX "
  // this returns "ab12". A missing marker, second text or colon gives an empty string, which the
  // caller treats as nothing to drop.
  const size_t at = err.find(marker);
  if (at == std::string::npos || err.find(also) == std::string::npos) return "";
  const size_t from = at + marker.size();
  const size_t colon = err.find(':', from);
  if (colon == std::string::npos) return "";
  return err.substr(from, colon - from);
}

}  // namespace

// Builds the candidate block on top of tip and returns it with the proposer's amount and the
// admitted pool transactions, which the caller needs after the commit. chain_ must not be null;
// MineBlock makes sure by reading the tip first. Consensus fields and the block hash are not final
// here: MineBlockRegistered fills them in.
Node::BlockAssembly Node::AssembleBlock(const consensus::RoundInfo& round, const core::Block& tip) {
  // The address may change with a wallet import; one build pays one address.
  const std::string own = address();
  BlockAssembly out;
  const uint64_t h = tip.index + 1;

  // Reward with the carry-over of the empty blocks directly below.
  const uint64_t base = config::CalculateBlockReward(h);
  // Walks down from the tip and adds the base reward of each empty block until a non-empty or
  // missing block, or ten of them. If 50 and 49 are empty and 48 is not, block 51 pays the rewards
  // of 51, 50 and 49.
  uint64_t carry = 0;
  int carried = 0;
  std::optional<core::Block> cur = tip;
  while (cur.has_value() && cur->is_empty && carried < kMaxCarryOverBlocks) {
    carry += config::CalculateBlockReward(cur->index);
    ++carried;
    // Height 0 has no predecessor, so the walk must end before index - 1 is formed.
    if (cur->index == 0) break;
    cur = chain_->GetBlockByIndex(cur->index - 1);
  }
  if (carry > 0) {
    logging::Info(logging::kCatMining, name_,
                  "Reward Carry-Over: %d ZIVI von %d leeren Bloecken zum Block #%d addiert", carry,
                  carried, h);
  }
  const uint64_t reward = base + carry;
  // The proposer takes 74 or 64 percent, the validators 99 minus that, so 25 or 35. For a reward
  // of 1000 a premium validator gets 740 and the others share 250; the last percent is in neither
  // part.
  const uint64_t share = role() == consensus::kRolePremiumValidator ? 74 : 64;
  out.proposer_amount = Percent(reward, share);

  std::vector<core::Transaction> txs;
  // Added before the pool admission, which receives txs and so already sees this coinbase, but not
  // the validator shares appended later.
  txs.push_back(core::NewCoinbaseTransaction(own, out.proposer_amount));

  // Block time: the slot's start when the round has one, never at or before the tip.
  int64_t t = clock_->UnixSeconds();
  // Taking the slot's start makes the timestamp independent of how late within the slot the build
  // runs. With a tip at 1000 and a slot start of 998 the next line gives 1001, which keeps
  // timestamps strictly rising.
  if (IsSet(round.slot_start)) t = UnixOf(round.slot_start);
  t = std::max(t, tip.timestamp + 1);

  const std::vector<core::Transaction> pending = chain_->Pool().GetTransactions(kMaxBlockPoolTxs);
  // Kept apart from txs because the commit step removes exactly these from the pool, or searches
  // them for the one that made the block fail.
  out.accepted =
      AdmitPoolTransactions(*chain_, {logging::kCatMining, name_}, txs, pending, h, t).accepted;
  txs.insert(txs.end(), out.accepted.begin(), out.accepted.end());

  // Validator shares in the round's order; the own address is left out.
  const uint64_t v = Percent(reward, 99 - share);
  std::vector<std::string> recipients;
  for (const std::string& a : round.validator_addresses) {
    if (a != own) recipients.push_back(a);
  }
  // With no other validator in the round, the proposer receives the validators' part as a second
  // coinbase.
  if (recipients.empty()) {
    txs.push_back(core::NewCoinbaseTransaction(own, v));
  } else {
    // Integer division drops the remainder: 250 among three recipients pays 83 each, and 1 is not
    // paid out.
    const uint64_t each = v / recipients.size();
    for (const std::string& a : recipients) txs.push_back(core::NewCoinbaseTransaction(a, each));
  }

  // System payouts, read through the const chain: the assembly changes no ledger state.
  const core::Blockchain& chain = *chain_;
  {
    std::vector<core::Transaction> bodrr;
    {
      // The payouts are computed from the ledger under the reader lock; the inner scope releases
      // it before logging and appending.
      util::ReaderLock l(&chain.mu());
      bodrr = core::ComputeBODRRPayouts(chain.LedgerLocked(), chain, t);
    }
    if (!bodrr.empty()) {
      logging::Info(logging::kCatMining, name_, "BODRR-Payout: %d TXs in Block #%d eingefuegt",
                    bodrr.size(), h);
      for (auto& tx : bodrr) txs.push_back(std::move(tx));
    }
  }
  // Peer reports go into every hundredth block: height 200 carries them, 250 does not. Without an
  // engine there are none.
  if (h % 100 == 0 && engine_ != nullptr) {
    // Reports are signed with this node's wallet: only a signed report counts.
    std::vector<core::Transaction> reports =
        WithWallet([&](const core::Wallet& w) { return engine_->ComputePeerReports(&w, h, t); });
    if (!reports.empty()) {
      logging::Info(logging::kCatMining, name_, "Peer-Reports: %d TXs in Block #%d eingefuegt",
                    reports.size(), h);
      for (auto& tx : reports) txs.push_back(std::move(tx));
    }
  }
  {
    std::vector<core::Transaction> sweeps;
    {
      // Uses the same t and h as the block itself, so the payouts are computed for the time and
      // height the block will carry.
      util::ReaderLock l(&chain.mu());
      sweeps = core::ComputeTotmannAutoPayouts(chain.LedgerLocked(), t, h);
    }
    if (!sweeps.empty()) {
      logging::Info(logging::kCatMining, name_,
                    "Totmann-Auto-Sweep: %d TXs in Block #%d eingefuegt", sweeps.size(), h);
      for (auto& tx : sweeps) txs.push_back(std::move(tx));
    }
  }

  core::Block b = core::NewBlock(h, tip.hash, std::move(txs), name_, 0, own);
  b.supported_version = std::string(config::BuildVersion());
  // A non-empty signalling version replaces the build version; a missing callback or an empty
  // answer keeps the build version.
  if (callbacks_.get_signaling_version) {
    if (std::string s = callbacks_.get_signaling_version(); !s.empty()) b.supported_version = s;
  }
  // Admission and payouts were computed for t, so the block must carry that time and not another
  // one set by NewBlock. The Merkle root is recalculated after the change.
  if (b.timestamp != t) {
    b.timestamp = t;
    b.merkle_root = b.CalculateMerkleRoot();
  }
  out.block = std::move(b);
  return out;
}

// Returns the signal installed by MineBlock for a build, or the general stop signal when none is
// installed. The shared pointer is copied under the lock, so it stays valid if the next build
// replaces the member.
CancelSignalPtr Node::BuildCancelSignal() const {
  util::ReaderLock l(&mu_);
  return cancel_mining_ ? cancel_mining_ : stop_mining_;
}

// Rounds are matched by height: with the engine at round 12, attempt 2, height 12 gives 2 and
// height 13 gives 0. No engine or no current round also gives 0.
uint64_t Node::EngineAttemptFor(uint64_t h) const {
  if (engine_ == nullptr) return 0;
  auto current = engine_->GetCurrentRoundInfo();
  return current && current->round == h ? current->attempt : 0;
}

// Entry with a participation check in front of MineBlock. A callback that is not set counts as not
// blocked.
void Node::MineBlockForRound(const consensus::RoundInfo& round) {
  if (round_callbacks_.consensus_participation_blocked &&
      round_callbacks_.consensus_participation_blocked()) {
    SetLastMineAbortReason(util::Format("consensus_participation_blocked round=%d attempt=%d",
                                        round.round, round.attempt));
    return;
  }
  MineBlock(round);
}

// Runs the guards in order, assembles the block, registers the build and hands over to
// MineBlockRegistered. Until the tip has been read, the round number also serves as the height in
// the reason codes.
void Node::MineBlock(const consensus::RoundInfo& round) {
  const uint64_t r = round.round;
  const uint64_t a = round.attempt;
  // Fetched once, so the whole build watches the same stop signal even if the node later installs
  // another.
  const CancelSignalPtr stop = stop_mining_signal();
  if (IsSet(round.attempt_start)) {
    const util::WallTime now = clock_->Now();
    if (round.attempt_start > now) {
      // An early call sleeps until the attempt starts. The sleep can be interrupted, and the
      // signal is checked again afterwards so that a stop near the end of the wait still prevents
      // the build.
      const bool waited = clock_->SleepFor(
          std::chrono::duration_cast<util::Nanos>(round.attempt_start - now), stop->token());
      if (!waited || stop->IsClosed()) {
        SetLastMineAbortReason(
            util::Format("stop_mining_before_attempt_start height=%d round=%d", r, r));
        return;
      }
    }
  }
  // An emergency overrides the elapsed attempt deadline and the attestation guard below, and later
  // permits a reduced quorum.
  const bool emergency = round_callbacks_.empty_chain_mining_emergency &&
                         round_callbacks_.empty_chain_mining_emergency();
  if (IsSet(round.attempt_deadline) && clock_->Now() >= round.attempt_deadline && !emergency) {
    SetLastMineAbortReason(
        util::Format("attempt_deadline_elapsed height=%d round=%d attempt=%d", r, r, a));
    return;
  }
  // Clears the reason of an earlier build, so that a later reading does not mistake it for this
  // one's.
  SetLastMineAbortReason("");
  // A fault in a later step ends this build only, with its reason; never the caller.
  try {
    // A null chain and a chain without blocks end the same way. This has to come before
    // AssembleBlock, which dereferences chain_.
    const std::optional<core::Block> tip = chain_ ? chain_->GetLastBlock() : std::nullopt;
    if (!tip.has_value()) {
      SetLastMineAbortReason(util::Format("no_last_block round=%d", r));
      return;
    }
    const uint64_t h = tip->index + 1;
    // Holds the node back from proposing its own block at a height it attested shortly before,
    // since that block would compete with the attested one.
    if (GuardState g = AttestationMiningGuardActive(h, clock_->Now()); g.active && !emergency) {
      SetLastMineAbortReason(
          util::Format("mining_guard_attested height=%d age=%ds guard=%ds round=%d", h,
                       g.since_attestation_seconds, g.guard_seconds, r));
      logging::Warn(logging::kCatMining, name_,
                    "MINING-GUARD: Block #%d bereits vor %ds attestiert — kein konkurrierender "
                    "Block (Fork-Schutz, guard=%ds)",
                    h, g.since_attestation_seconds, g.guard_seconds);
      return;
    }
    BlockAssembly assembly = AssembleBlock(round, *tip);

    // Each build gets a fresh signal, because one closed for an earlier build would end this one
    // at once. It is published under the lock where BuildCancelSignal reads it.
    CancelSignalPtr cancel = std::make_shared<CancelSignal>();
    {
      util::WriterLock l(&mu_);
      cancel_mining_ = cancel;
    }
    building_height_.store(h);
    // Resets the height to 0 on every way out, including an exception, so that no finished build
    // still appears to be running.
    struct Unregister {
      std::atomic<uint64_t>& height;
      ~Unregister() { height.store(0); }
    } unregister{building_height_};
    MineBlockRegistered(round, *tip, std::move(assembly), h, emergency, stop, cancel);
  } catch (const std::exception&) {
    SetLastMineAbortReason(util::Format("panic_mine_block height=%d round=%d attempt=%d", r, r, a));
  }
}

// Completes the block, gathers attestations if protocol and engine are both present, then commits
// and announces it. Expects that MineBlock has already published cancel and the building height.
// Early returns before AddBlock leave the chain and the pool untouched.
void Node::MineBlockRegistered(const consensus::RoundInfo& round, const core::Block& tip,
                               BlockAssembly assembly, uint64_t h, bool emergency,
                               const CancelSignalPtr& stop, const CancelSignalPtr& cancel) {
  const uint64_t r = round.round;
  // Checked before cancel, so a stop supplies the reason when both signals are closed.
  if (stop->IsClosed()) {
    SetLastMineAbortReason(util::Format("stop_mining_signal height=%d round=%d", h, r));
    logging::Warn(logging::kCatMining, name_,
                  "Block-Produktion abgebrochen: StopMining-Signal bei Hoehe %d (Runde #%d)", h, r);
    return;
  }
  if (cancel->IsClosed()) {
    SetLastMineAbortReason(util::Format("cancel_mining_p2p_block height=%d round=%d", h, r));
    logging::Info(logging::kCatMining, name_,
                  "Block-Produktion abgebrochen: P2P-Block bei Hoehe %d eingetroffen", h);
    return;
  }
  // Monotonic, so wall clock changes do not distort mine_time. The measured span includes the
  // attestation waits but not the assembly.
  const util::MonoTime t0 = clock_->MonotonicNow();
  core::Block& block = assembly.block;

  // Embeds the attestations collected for the parent block, looked up by its hash; without any,
  // the field is left as it is.
  if (engine_ != nullptr && !tip.hash.empty()) {
    auto prev = engine_->attestations().GetAttestations(tip.hash);
    if (prev.has_value() && !prev->empty()) {
      block.prev_block_attestations = *prev;
      logging::Info(logging::kCatMining, name_,
                    "PrevBlockAttestations: %d Attestierungen fuer Block #%d eingebettet",
                    prev->size(), tip.index);
    }
  }
  block.validators = round.validators;
  block.validators_null = false;
  block.attestation_committee = round.attestation_committee;
  // The ids are derived from the same slot, attempt, leader and lists that are stored in the block
  // below; changing one side alone would make them disagree.
  const ConsensusContextIDs ids =
      ConsensusRoundIDFromContext(h, block.prev_hash, round.slot, round.attempt, round.leader,
                                  round.validators, round.attestation_committee);
  block.consensus_round = r;
  block.consensus_slot = round.slot;
  block.consensus_attempt = round.attempt;
  block.consensus_prev_hash = block.prev_hash;
  block.consensus_leader = round.leader;
  block.consensus_validator_set = ids.validator_set_hash;
  block.consensus_committee = ids.committee_hash;
  block.consensus_round_id = ids.round_id;
  block.nonce = 0;
  // Takes the block as input, so the consensus fields have to be set before this call.
  block.validator_state_hash = chain_->ComputeNextValidatorStateHash(block);
  // Comes after the fields set above, and the proposal, the attestations and the collector all
  // refer to this value. Attestations, quorum numbers and mine_time are filled in later, so the
  // hash is taken without them.
  block.hash = block.CalculateHash();

  const uint64_t f = EngineAttemptFor(h);
  // Without a protocol or an engine the block is committed without waiting for a quorum, and the
  // node attests it after the commit instead.
  const bool full = protocol() != nullptr && engine_ != nullptr;
  const BuildStop build_stop(stop, cancel);
  int64_t q = 0;
  if (full) {
    util::Nanos w = kMaxAttestationWait;
    if (IsSet(round.attestation_deadline)) {
      const util::Nanos d =
          std::chrono::duration_cast<util::Nanos>(round.attestation_deadline - clock_->Now()) -
          kDeadlineMargin;
      // Leaves before the proposal is broadcast, so no peer is asked to attest a block whose
      // window is already over.
      if (d <= util::Nanos(0)) {
        SetLastMineAbortReason(
            util::Format("attestation_window_elapsed height=%d round=%d attempt=%d", h, r, f));
        return;
      }
      w = std::min(d, kMaxAttestationWait);
    }
    const std::vector<std::string>& committee = block.attestation_committee;
    const auto n = static_cast<int64_t>(committee.size());
    if (n == 0) {
      SetLastMineAbortReason(
          util::Format("attestation_committee_empty height=%d round=%d attempt=%d", h, r, f));
      return;
    }
    q = consensus::RequiredAttestations(n);
    // Compared with q before proposing: when too few committee members are known, the wait could
    // not succeed.
    const int64_t k = CountKnownCommitteePeers(committee);
    // The emergency is asked for again because it may have begun since MineBlock checked. Either
    // answer is enough, and a tip older than 35 s has the same effect.
    bool reduced = emergency || (round_callbacks_.empty_chain_mining_emergency &&
                                 round_callbacks_.empty_chain_mining_emergency());
    if (!reduced) {
      const std::optional<core::Block> now_tip = chain_->GetLastBlock();
      if (now_tip.has_value() && clock_->UnixSeconds() - now_tip->timestamp > kStuckChainSeconds) {
        reduced = true;
        logging::Warn(logging::kCatConsensus, name_,
                      "STUCK-EMERGENCY-QUORUM: Chain seit >35s stuck, Block #%d — reduziere "
                      "Quorum auf reachable=%d",
                      h, k);
      }
    }
    if (reduced) {
      if (k < kEmergencyMinReachable) {
        SetLastMineAbortReason(util::Format(
            "committee_readiness_miss height=%d reachable=%d required=%d round=%d attempt=%d", h, k,
            q, r, f));
        logging::Warn(logging::kCatConsensus, name_,
                      "COMMITTEE-READINESS-MISS (emergency): Block #%d reachable=%d < min=%d", h, k,
                      kEmergencyMinReachable);
        return;
      }
      // Lowers the quorum to the reachable peers but does not raise it: q=5 with k=3 becomes 3,
      // q=2 with k=4 stays 2. A k of 1 has already been turned away above.
      q = std::min(q, k);
    } else if (k < q) {
      SetLastMineAbortReason(util::Format(
          "committee_readiness_miss height=%d reachable=%d required=%d round=%d attempt=%d", h, k,
          q, r, f));
      logging::Warn(logging::kCatConsensus, name_,
                    "COMMITTEE-READINESS-MISS: Block #%d leader=%s slot=%d attempt=%d "
                    "reachable=%d/%d required=%d committee=[%s]",
                    h, name_, round.slot, f, k, n, q, SummarizeNames(committee, 12));
      return;
    }

    // The round is stored under the block hash before the proposal goes out, so it is already
    // there when the first answers arrive.
    RememberProposalRound(block.hash, &round);
    BroadcastBlockProposal(block);
    ScheduleProposalQuorumRescue(block, q);
    // The leader attests its own proposal only as a committee member. This happens before the
    // wait, so its attestation can count towards the quorum.
    if (std::find(committee.begin(), committee.end(), name_) != committee.end()) {
      SignAndBroadcastAttestationForAttempt(block.hash, h, block.prev_hash, round.slot, f);
    }
    logging::Info(logging::kCatConsensus, name_,
                  "Full-Attestation: Block #%d vorgeschlagen, warte auf Committee-Quorum "
                  "(%d/%d, pool=%d)...",
                  h, q, n, engine_->GetActiveValidatorCount());

    consensus::AttestationCollector& collector = engine_->attestations();
    // The combined token lets a stop or a cancel end the wait before w has passed. Any failed wait
    // is recorded as full_attestation_no_quorum, whatever ended it.
    const bool ok = collector.WaitForQuorum(block.hash, q, w, build_stop.token());
    if (!ok) {
      const int64_t c = collector.GetAttestationCount(block.hash);
      const std::vector<std::string> got =
          collector.GetAttestations(block.hash).value_or(std::vector<std::string>{});
      SetLastMineAbortReason(util::Format(
          "full_attestation_no_quorum height=%d count=%d required=%d round=%d", h, c, q, r));
      logging::Warn(logging::kCatConsensus, name_,
                    "QUORUM-FAIL: Block #%d leader=%s slot=%d attempt=%d hash=%s prev=%s "
                    "count=%d/%d committee=%d received_attesters=[%s] missing_attesters=[%s]",
                    h, round.leader, round.slot, f, Cut(block.hash, 16), Cut(block.prev_hash, 16),
                    c, q, n, SummarizeNames(got, 12),
                    SummarizeNames(MissingNodeNames(committee, got), 12));
      // Clears the guard after the failed attempt, so that it does not hold back this node's next
      // build at the same height.
      ResetAttestationMiningGuard();
      return;
    }
    // With the quorum reached, the remaining time is used to collect further attestations. It is
    // computed anew because the first wait has used part of the window; zero or less skips the
    // grace.
    util::Nanos g = kMaxAttestationWait;
    if (IsSet(round.attestation_deadline)) {
      g = std::min(
          std::chrono::duration_cast<util::Nanos>(round.attestation_deadline - clock_->Now()) -
              kDeadlineMargin,
          kMaxAttestationWait);
    }
    if (g > util::Nanos(0)) {
      const int64_t c1 = collector.GetAttestationCount(block.hash);
      // Aims for the whole committee: q=5 of n=7 gives 7. With q=n=7 it gives 8, one more than the
      // committee has. Missing the target does no harm, so the result of the wait is ignored.
      const int64_t target = q < n ? n : q + 1;
      (void)collector.WaitForQuorum(block.hash, target, g, build_stop.token());
      const int64_t c2 = collector.GetAttestationCount(block.hash);
      if (c2 > c1) {
        logging::Info(logging::kCatConsensus, name_,
                      "Attestation-Grace: Block #%d sammelte %d→%d Attestierungen (Ziel: %d/%d, "
                      "Grace: %v)",
                      h, c1, c2, target, n, util::FormatDuration(g));
      }
    }
    // Read again after the grace, so late attestations are included and quorum_received may exceed
    // quorum_required. The latter holds the reduced value if the quorum was lowered.
    block.block_attestations =
        collector.GetAttestations(block.hash).value_or(std::vector<std::string>{});
    block.quorum_required = q;
    block.quorum_received = static_cast<int64_t>(block.block_attestations.size());
    logging::Info(logging::kCatConsensus, name_,
                  "Full-Attestation: Quorum erreicht fuer Block #%d (%d/%d Attestierungen) — "
                  "finalisiere",
                  h, block.quorum_received, q);
  } else if (IsSet(round.attempt_deadline) && clock_->Now() > round.attempt_deadline) {
    // Applies to builds without the attestation phase: a block finished after its attempt's
    // deadline is dropped before it reaches the chain.
    SetLastMineAbortReason(util::Format(
        "attempt_deadline_exceeded_before_commit height=%d round=%d attempt=%d", h, r, f));
    return;
  }

  const double mine_time = std::chrono::duration<double>(clock_->MonotonicNow() - t0).count();
  block.mine_time = mine_time;
  if (util::Result<> added = chain_->AddBlock(block); !added.ok()) {
    const std::string err = added.error().message();
    // Removes the transaction named in the error from the pool; otherwise the next build could
    // pick it up and fail the same way. The error gives the start of a hash, so the first accepted
    // transaction with that prefix is taken, and transactions outside this block are not
    // considered.
    auto drop = [&](std::string_view marker, std::string_view also, std::string_view line) {
      const std::string x = StallingTxPrefix(err, marker, also);
      if (x.empty()) return;
      for (const core::Transaction& tx : assembly.accepted) {
        if (tx.hash.starts_with(x)) {
          chain_->Pool().RemoveTransactions(std::span<const core::Transaction>(&tx, 1));
          logging::Warn(logging::kCatMining, name_, logging::FormatString(line), x);
          break;
        }
      }
    };
    drop("AutoUnbond-TX ", "nicht gefunden oder inaktiv",
         "Invalide AutoUnbond-TX %s aus TxPool entfernt (Block-Stall-Schutz)");
    drop("EquivocationProof-TX ", "Proof ungueltig",
         "Invalide EquivocationProof-TX %s aus TxPool entfernt (Block-Stall-Schutz)");
    // Tells a lost race from a real failure: if the chain has meanwhile reached h, another block
    // took the height and the round is completed. Otherwise the error is recorded and
    // CompleteRound is not called here.
    const std::optional<core::Block> now_tip = chain_->GetLastBlock();
    if (now_tip.has_value() && now_tip->index >= h) {
      SetLastMineAbortReason(
          util::Format("addblock_preempted_by_remote height=%d remote_miner=%s round=%d", h,
                       now_tip->miner_name, r));
      logging::Warn(logging::kCatMining, name_,
                    "Block preempted: #%d bereits durch Remote-Block ersetzt (Miner: %s). Runde "
                    "abgeschlossen.",
                    h, now_tip->miner_name);
      if (engine_ != nullptr) engine_->CompleteRound();
      return;
    }
    SetLastMineAbortReason(
        util::Format("addblock_error height=%d round=%d err=%v", h, r, added.error()));
    logging::Error(logging::kCatChain, name_, "Block hinzufügen fehlgeschlagen: %v", added.error());
    return;
  }

  // Done only after AddBlock succeeded; on failure the transactions stay in the pool for a later
  // build, apart from one dropped above.
  if (!assembly.accepted.empty()) chain_->Pool().RemoveTransactions(assembly.accepted);
  ResetAttestationMiningGuard();
  {
    util::WriterLock l(&mu_);
    ++mining_stats_.blocks_mined;
    // Counts the proposer's coinbase, not the validators' part or the system payouts.
    mining_stats_.total_reward += assembly.proposer_amount;
    mining_stats_.last_block_time = mine_time;
    ++promotion_.blocks_seen;
  }
  if (engine_ != nullptr) {
    engine_->RecordMinedBlock(name_);
    engine_->CompleteRound();
  }
  // An empty reason after a build means that the block was committed.
  SetLastMineAbortReason("");
  (void)SaveMetadata();
  if (network::ProtocolHandler* p = protocol(); p != nullptr) {
    // Height and hash in the message describe the chain with the new block, so this must follow
    // AddBlock. If the message cannot be created, the block stays committed and just the broadcast
    // is skipped.
    if (auto m = p->CreateMessage(network::msg::kNewBlock, network::BlockPayload{block}); m.ok()) {
      m->chain_height = chain_->GetHeight();
      m->last_block_hash = block.hash;
      p->BroadcastMessage(*m);
    }
  }
  boost::json::array names;
  for (const std::string& v : round.validators) names.emplace_back(v);
  // The reward is converted from ZIVI to ZIDE for the event, while mining_stats_ keeps it in ZIVI.
  EmitEvent("block_mined",
            {{"index", h},
             {"hash", block.hash},
             {"mine_time", mine_time},
             {"reward", static_cast<double>(assembly.proposer_amount) / config::kZiviPerZide},
             {"validators", std::move(names)},
             {"round", r}});
  // The full path handled the leader's attestation before the commit. Here it runs as a background
  // task, with hash and parent hash copied because block is gone once this method returns.
  if (!full) {
    const std::string hash = block.hash;
    const std::string prev = block.prev_hash;
    tasks_.StartTask([this, hash, h, prev] { SignAndBroadcastAttestation(hash, h, prev); },
                     "attestOwnBlock-" + name_);
  }
  if (callbacks_.on_block_mined) callbacks_.on_block_mined(block, name_);
}

}  // namespace zovuduv::node
