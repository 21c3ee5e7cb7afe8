// Leader elections and pre-commits: a round organiser names the leader of a round, the leader
// answers that it is about to build. Every node relays each message once and keeps the sender's
// heartbeat fresh; a node named as leader answers with a pre-commit and builds the block.
//
// Elections carry no signature: they are heard only from a registered validator over the
// connection its name is bound to, and one naming this node is acted on only when its leader,
// validators, committee and their addresses are those of this node's own round for that
// round, slot and attempt: anyone can send an election, and a forged committee must not start
// a build that others would then attest.
#include <algorithm>
#include <string>
#include <utility>

#include <boost/json/array.hpp>

#include "logging/logger.h"
#include "network/peer_tables.h"
#include "node/instance/consensus_context.h"
#include "node/instance/node.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

// An election counts as seen for 45 seconds and as relayed for 45 seconds. Both marks use
// LeaderElectionDedupKey, so an exact copy arriving within that time is neither handled nor passed
// on again.
constexpr util::Nanos kElectionWindow = std::chrono::seconds(45);
constexpr util::Nanos kPreCommitSeenWindow = std::chrono::seconds(45);
// Outlasts the 45-second seen window: a pre-commit heard again after 60 seconds can be accepted
// and reported anew, yet it is not relayed a second time until 120 seconds have passed.
constexpr util::Nanos kPreCommitRelayWindow = std::chrono::seconds(120);
// Throttles BroadcastPreCommit, which our own pre-commits and the relayed ones both go through.
// Repeated elections for one attempt cause no burst, while one arriving a few seconds later is
// answered again.
constexpr util::Nanos kPreCommitSendWindow = std::chrono::seconds(2);

// A zero or negative time becomes the default WallTime, so a time the election left out or set
// before the epoch never yields a negative time point.
util::WallTime FromUnix(int64_t seconds) {
  return seconds > 0 ? util::WallTime(std::chrono::seconds(seconds)) : util::WallTime{};
}

// Height and tip hash are the election's, not this node's current ones. The hash fields are
// complete even for a legacy election, because HandleLeaderElection fills the gaps before it calls
// this. Hop 0 marks an original, which receivers may relay once.
network::PreCommitPayload PreCommitFromElection(const network::LeaderPayload& e) {
  network::PreCommitPayload p;
  p.leader = e.leader;
  p.round = e.round;
  p.slot = e.slot;
  p.attempt = e.attempt;
  p.round_id = e.round_id;
  p.validator_set_hash = e.validator_set_hash;
  p.committee_hash = e.committee_hash;
  p.chain_height = e.chain_height;
  p.last_block_hash = e.last_block_hash;
  p.attempt_start = e.attempt_start;
  p.attempt_deadline = e.attempt_deadline;
  p.hop = 0;
  return p;
}

}  // namespace

// Reads the fields as they stand. HandleLeaderElection asks for the key once before it fills in
// missing hashes and once after, so a legacy election and its complete twin have different accept
// keys but the same relay key.
std::string Node::LeaderElectionDedupKey(const network::LeaderPayload& e) {
  // The plain key names no committee and no address, so a forged election sent first would
  // shut out the genuine one for the whole window; a digest of everything the local-round
  // check looks at keeps them apart, while copies of one election still share their key.
  std::string names = ConsensusRoundIDFromContext(e.round, e.last_block_hash, e.slot, e.attempt,
                                                  e.leader, e.validators, e.committee)
                          .round_id;
  const auto add = [&](std::string_view part) {
    names += '|';
    names += part;
  };
  add(e.round_id);
  add(e.validator_set_hash);
  add(e.committee_hash);
  add(e.leader_address);
  for (const std::string& a : e.validator_addresses) add(a);
  // Marks where the validator addresses end. Without it, validators [a, b] with committee [c] and
  // validators [a] with committee [b, c] would both append |a|b|c.
  add("committee");
  for (const std::string& a : e.committee_addresses) add(a);
  return LeaderElectionKey(e) + ":" + util::Sha256Hex(names);
}

// Testing and marking are one step: the call that returns true also records the key. It may
// therefore run only once per message, and only after the sender has been checked.
bool Node::ShouldAcceptLeaderElection(const network::LeaderPayload& e) {
  return MarkRecentOnce(RecentTable::kLeaderSeen, LeaderElectionDedupKey(e), kElectionWindow);
}

// Needs a table of its own: the election was already marked as seen when it was accepted, so a
// shared table would make every relay look done.
bool Node::ShouldRelayLeaderElection(const network::LeaderPayload& e) {
  return MarkRecentOnce(RecentTable::kLeaderRelays, LeaderElectionDedupKey(e), kElectionWindow);
}

// The role decides first. The participation hook is asked only when there is a manager; without
// one, a node with a validator role may take part.
bool Node::MayTakePartInConsensus() const {
  if (!network::IsValidatorRole(role())) return false;
  return !HasManager() || !round_hooks_.participation_blocked();
}

void Node::RecordMetric(const std::string& kind) const {
  if (HasManager() && round_hooks_.record_operational_metric) {
    round_hooks_.record_operational_metric(kind);
  }
}

// Compares the election with the round this node works out for itself, names and addresses alike.
// Without an engine there is nothing to compare with, so the answer is no.
bool Node::ElectionMatchesLocalRound(const network::LeaderPayload& e) const {
  if (engine_ == nullptr) return false;
  const auto same_attempt = [&](const consensus::RoundInfo* r) {
    return r != nullptr && r->round == e.round && r->slot == e.slot && r->attempt == e.attempt;
  };
  std::shared_ptr<const consensus::RoundInfo> local = engine_->GetCurrentRoundInfo();
  // The engine's current round may be a different attempt from the one elected, so the elected one
  // is looked up: round 8 is asked for with height 7. Round 0 is left out because no height lies
  // below it.
  if (!same_attempt(local.get()) && e.round > 0) {
    // The engine builds round r on height r - 1.
    local = engine_->PeekRoundInfo(e.round - 1, e.slot, e.attempt);
  }
  // Tested again because the lookup may have been skipped or may have found nothing; the
  // comparison below reads through the pointer.
  if (!same_attempt(local.get())) return false;
  return local->leader == e.leader && local->leader_address == e.leader_address &&
         local->validators == e.validators && local->validator_addresses == e.validator_addresses &&
         local->attestation_committee == e.committee &&
         local->attestation_addresses == e.committee_addresses;
}

// The order of steps matters: heartbeat, sender check, de-duplication, hash check, and then either
// the short answer to an election behind our chain or relay, build and event.
void Node::HandleLeaderElection(const network::Message& m, const p2p::PeerId& from) {
  util::Result<network::LeaderPayload> decoded = m.PayloadAs<network::LeaderPayload>();
  if (!decoded.ok()) return;
  network::LeaderPayload e = std::move(decoded).value();
  const std::string& sender = m.sender_name;
  // Only a name bound to this peer: no peer keeps another validator alive.
  const bool bound = NameBoundTo(sender, from);
  // Done before any filter, so even a repeated election that is dropped further down keeps its
  // sender's heartbeat fresh.
  if (engine_ != nullptr && bound) engine_->UpdateValidatorHeartbeat(sender);
  // The election carries no key: only a validator of the registry, speaking over the connection
  // its name is bound to, is heard and passed on. Checked before the de-duplication, so a
  // stranger's copy cannot shut out the genuine one.
  if (!bound || engine_ == nullptr || !engine_->HasValidator(sender)) {
    logging::Debug(logging::kCatConsensus, name_,
                   "Leader-Election von %s verworfen: kein registrierter Validator dieses Peers",
                   sender);
    return;
  }
  if (!ShouldAcceptLeaderElection(e)) return;

  const ConsensusContextIDs ids = ConsensusRoundIDFromContext(
      e.round, e.last_block_hash, e.slot, e.attempt, e.leader, e.validators, e.committee);
  // Has to be read before the gaps are filled, since afterwards they no longer show.
  const bool legacy =
      e.round_id.empty() || e.validator_set_hash.empty() || e.committee_hash.empty();
  // Gaps are filled from our own computation and so pass the comparison below. An id the sender
  // did supply must equal what its round, tip hash and names yield. The relay and the pre-commit
  // then carry the completed ids.
  if (e.round_id.empty()) e.round_id = ids.round_id;
  if (e.validator_set_hash.empty()) e.validator_set_hash = ids.validator_set_hash;
  if (e.committee_hash.empty()) e.committee_hash = ids.committee_hash;
  if (e.round_id != ids.round_id || e.validator_set_hash != ids.validator_set_hash ||
      e.committee_hash != ids.committee_hash) {
    logging::Warn(logging::kCatConsensus, name_,
                  "Leader-Election abgelehnt: RoundID-Kontext mismatch Leader=%s Runde=%d Slot=%d "
                  "Attempt=%d",
                  e.leader, e.round, e.slot, e.attempt);
    return;
  }
  if (legacy) {
    logging::Warn(logging::kCatConsensus, name_,
                  "Leader-Election Legacy-Kontext akzeptiert: Leader=%s Runde=%d Slot=%d "
                  "Attempt=%d",
                  e.leader, e.round, e.slot, e.attempt);
  }

  const bool names_us = e.leader == name_;
  const uint64_t h = chain_ != nullptr ? chain_->GetHeight() : 0;
  // An election made on a shorter chain is neither relayed nor built on. If it names us and fits
  // our own round it still gets a pre-commit as a sign of life: at local height 10, an election at
  // height 8 is answered but starts no block.
  if (e.chain_height < h) {
    if (names_us && MayTakePartInConsensus() && ElectionMatchesLocalRound(e)) {
      if (BroadcastPreCommit(PreCommitFromElection(e))) {
        // Chooses only the log text. The subtraction cannot wrap, as the remote height is below h
        // here: 10 against 7 gives 3 and the first message, 10 against 8 gives 2 and the second.
        if (h - e.chain_height > 2) {
          logging::Info(logging::kCatConsensus, name_,
                        "Leader-Election: Remote %d Bloecke hinter uns, PreCommit-Heartbeat "
                        "trotzdem gesendet (Runde #%d)",
                        h - e.chain_height, e.round);
        } else {
          logging::Info(logging::kCatConsensus, name_,
                        "Leader-Election: Height %d < lokal %d, wir sind Leader → "
                        "PreCommit-Heartbeat gesendet (Runde #%d)",
                        e.chain_height, h, e.round);
        }
      } else {
        logging::Debug(logging::kCatConsensus, name_,
                       "Leader-Election: PreCommit-Heartbeat fuer Runde #%d gedrosselt", e.round);
      }
    } else {
      logging::Debug(logging::kCatConsensus, name_,
                     "Leader-Election von %s ignoriert: Remote-Height %d < lokal %d", sender,
                     e.chain_height, h);
    }
    return;
  }

  logging::Info(logging::kCatConsensus, name_,
                "Runden-Sync via P2P: Runde %d, Leader=%s, Chain=%d (von %s, hop=%d)", e.round,
                e.leader, e.chain_height, sender, e.hop);

  // Only an original, hop 0, is passed on, and the copy leaves with hop 1, so its receivers do not
  // relay it further. This bounds the spread to the sender's peers and their peers.
  if (e.hop == 0 && protocol() != nullptr && ShouldRelayLeaderElection(e)) {
    network::LeaderPayload relay = e;
    relay.hop = 1;
    // The task owns its copy, because e is gone once this handler returns.
    tasks_.StartTask([this, relay = std::move(relay)] { BroadcastLeaderElection(relay); },
                     "relayLeaderElection");
  }

  // Relaying has already been arranged and does not depend on this check: a mismatch stops our own
  // pre-commit and build, not the spread of the election.
  if (names_us && MayTakePartInConsensus()) {
    if (ElectionMatchesLocalRound(e)) {
      StartRoundBuild(e, sender);
    } else {
      logging::Warn(logging::kCatConsensus, name_,
                    "Leader-Election von %s passt nicht zur lokalen Runde (Leader=%s Runde=%d "
                    "Slot=%d Attempt=%d committee=[%s]) — kein PreCommit, kein Block",
                    sender, e.leader, e.round, e.slot, e.attempt, SummarizeNames(e.committee, 12));
    }
  }

  // Reached whoever leads the round, and also when the election did not fit our own round: the
  // event reports what was heard, not what was acted on.
  boost::json::array validators;
  for (const std::string& v : e.validators) validators.emplace_back(v);
  EmitEvent("round_synced", {{"round", e.round},
                             {"leader", e.leader},
                             {"validators", std::move(validators)},
                             {"chain_height", e.chain_height},
                             {"from", sender}});
}

// Relies on the caller having matched the election against the local round; nothing is checked
// again here. The pre-commit goes out before the mining flag is tested, so a leader already
// building still answers, and a throttled pre-commit does not hold up the build.
void Node::StartRoundBuild(const network::LeaderPayload& e, const std::string& from_name) {
  std::optional<network::PreCommitPayload> pre =
      ConsumeStandbyPreCommit(e.round, e.slot, e.attempt);
  (void)BroadcastPreCommit(pre.has_value() ? *pre : PreCommitFromElection(e));

  // Swaps 0 for 1 atomically, so of two elections arriving together only one starts a build. From
  // here on the task's Reset clears the flag; an early return added before StartTask would have to
  // clear it itself.
  int32_t idle = 0;
  if (!mining_in_progress_.compare_exchange_strong(idle, 1)) {
    logging::Info(logging::kCatConsensus, name_,
                  "Remote-Leader-Election: Mining bereits aktiv, uebersprungen");
    return;
  }
  consensus::RoundInfo round;
  round.round = e.round;
  round.slot = e.slot;
  round.leader = e.leader;
  round.validators = e.validators;
  round.validator_addresses = e.validator_addresses;
  round.attestation_committee = e.committee;
  round.attestation_addresses = e.committee_addresses;
  round.seed = e.seed;
  round.attempt = e.attempt;
  // Taken from our own clock, whereas the slot and attempt times below come from the election.
  round.timestamp = clock_->Now();
  round.slot_start = FromUnix(e.slot_start);
  round.first_attempt_start = FromUnix(e.slot_start);
  round.slot_end = FromUnix(e.slot_end);
  round.attempt_start = FromUnix(e.attempt_start);
  round.attempt_deadline = FromUnix(e.attempt_deadline);
  logging::Info(logging::kCatConsensus, name_,
                "*** LEADER (via Remote-Election von %s) - starte PoW *** {round=%d slot=%d "
                "attempt=%d}",
                from_name, e.round, e.slot, e.attempt);
  tasks_.StartTask(
      [this, round = std::move(round)] {
        // The flag drops however the build ends.
        struct Reset {
          std::atomic<int32_t>* flag;
          ~Reset() { flag->store(0); }
        } reset{&mining_in_progress_};
        // Runs inside the guarded part, before mining, so no second election can start a build
        // while the hook is still working.
        if (round_hooks_.on_round_build_started) round_hooks_.on_round_build_started(round);
        MineBlockForRound(round);
      },
      "mineBlockForRound-" + name_);
}

// Two heights travel: the payload keeps the one the election was made at, while the message
// carries this node's height, or 0 without a chain. HandleLeaderElection judges the payload's.
void Node::BroadcastLeaderElection(const network::LeaderPayload& e) {
  network::ProtocolHandler* p = protocol();
  if (p == nullptr) return;
  auto built = p->CreateMessage(network::msg::kLeaderElection, e);
  if (!built.ok()) return;
  built->chain_height = chain_ != nullptr ? chain_->GetHeight() : 0;
  p->BroadcastMessage(*built);
}

// False means nothing was broadcast: there is no protocol handler, the pre-commit was already
// marked within the last 2 seconds, or the message could not be built.
bool Node::BroadcastPreCommit(const network::PreCommitPayload& pc) {
  network::ProtocolHandler* p = protocol();
  if (p == nullptr) return false;
  if (!MarkPreCommitOnce(RecentTable::kPreCommitSent, kPreCommitSendWindow, pc)) return false;
  auto built = p->CreateMessage(network::msg::kPreCommit, pc);
  if (!built.ok()) return false;
  built->chain_height = chain_ != nullptr ? chain_->GetHeight() : 0;
  p->BroadcastMessage(*built);
  logging::Debug(logging::kCatConsensus, name_, "PreCommit gesendet (Runde #%d, Leader %s)",
                 pc.round, pc.leader);
  return true;
}

// The tip is checked first and the mark set last, so a pre-commit refused for its tip is not
// remembered and can be accepted once our chain has moved on. Without a tip hash or a chain, only
// the duplicate check applies.
bool Node::ShouldAcceptPreCommit(const network::PreCommitPayload& pc) {
  if (!pc.last_block_hash.empty() && chain_ != nullptr) {
    const uint64_t h = chain_->GetHeight();
    std::string t;
    if (std::optional<core::Block> tip = chain_->GetLastBlock(); tip.has_value()) t = tip->hash;
    // With the same tip hash, a differing height is only logged. With another hash, exactly one
    // block ahead passes: at local height 10, a pre-commit at 11 is accepted, while 10 and 12 are
    // refused.
    if (pc.last_block_hash == t) {
      if (pc.chain_height != h) {
        logging::Debug(logging::kCatConsensus, name_,
                       "PreCommit akzeptiert (gleicher Tip-Hash trotz Height-Abweichung): "
                       "Leader=%s remote_height=%d local_height=%d hash=%s",
                       pc.leader, pc.chain_height, h, util::Prefix(t, 12));
      }
    } else if (pc.chain_height != h + 1) {
      logging::Warn(logging::kCatConsensus, name_,
                    "PreCommit abgelehnt: Leader=%s Tip mismatch (remote height=%d hash=%s, "
                    "local height=%d hash=%s)",
                    pc.leader, pc.chain_height, util::Prefix(pc.last_block_hash, 12), h,
                    util::Prefix(t, 12));
      return false;
    } else {
      logging::Debug(logging::kCatConsensus, name_,
                     "PreCommit akzeptiert (Leader 1 Block voraus): Leader=%s remote_height=%d "
                     "local_height=%d",
                     pc.leader, pc.chain_height, h);
    }
  }
  return MarkPreCommitOnce(RecentTable::kPreCommitSeen, kPreCommitSeenWindow, pc);
}

void Node::HandlePreCommit(const network::Message& m, const p2p::PeerId& from) {
  util::Result<network::PreCommitPayload> decoded = m.PayloadAs<network::PreCommitPayload>();
  if (!decoded.ok()) return;
  const network::PreCommitPayload& pc = *decoded;
  const std::string& sender = m.sender_name;
  // Credits the peer that delivered the message, which may be a relay, not the leader named in the
  // payload.
  if (engine_ != nullptr && NameBoundTo(sender, from)) engine_->UpdateValidatorHeartbeat(sender);
  if (!ShouldAcceptPreCommit(pc)) return;
  logging::Debug(logging::kCatConsensus, name_,
                 "PreCommit empfangen: Leader=%s, Runde #%d, Chain=%d (von %s, hop=%d)", pc.leader,
                 pc.round, pc.chain_height, sender, pc.hop);
  // Comes before the hop test, so the callback also hears of a pre-commit whose first copy to
  // arrive was a relayed one.
  if (callbacks_.on_pre_commit_received) {
    callbacks_.on_pre_commit_received(pc.leader, pc.round, pc.slot, pc.attempt, pc.chain_height,
                                      pc.last_block_hash);
  }
  // As with elections, a copy with hop 1 ends here and is not sent on.
  if (pc.hop != 0 || protocol() == nullptr) return;
  if (!MarkPreCommitOnce(RecentTable::kPreCommitRelays, kPreCommitRelayWindow, pc)) return;
  network::PreCommitPayload relay = pc;
  relay.hop = 1;
  // The relay also passes the 2-second send throttle in BroadcastPreCommit, so it may be dropped
  // there; the result is ignored because nothing depends on it.
  tasks_.StartTask([this, relay = std::move(relay)] { (void)BroadcastPreCommit(relay); },
                   "relayPreCommit");
}

}  // namespace zovuduv::node
