// The round messages of one node: the leader's proposal (signed, sent to the committee and to
// every peer, re-sent while short of quorum), the proposal handler that checks a proposal
// against this node's own round before attesting it, the attestation signer (at most one hash
// per slot, so an honest node never equivocates) and the attestation handler that verifies,
// counts and relays committee votes.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "config/slot_clock.h"
#include "core/attestation/attestation.h"
#include "core/wallet/address.h"
#include "logging/logger.h"
#include "network/peer_tables.h"
#include "node/instance/consensus_context.h"
#include "node/instance/names.h"
#include "node/instance/node.h"
#include "node/instance/node_util.h"
#include "util/format.h"
#include "util/time_text.h"

namespace zovuduv::node {
namespace {

// The two waits run one after the other, so ScheduleProposalQuorumRescue looks at the votes about
// 1.2 s after its task starts and again about 3.6 s after it.
constexpr util::Nanos kRescueFirstWait = std::chrono::milliseconds(1200);
constexpr util::Nanos kRescueSecondWait = std::chrono::milliseconds(2400);
// The signer repeats its own vote 350 ms after the burst task starts and once more 900 ms later,
// so the last copy leaves at about 1.25 s.
constexpr util::Nanos kBurstFirstWait = std::chrono::milliseconds(350);
constexpr util::Nanos kBurstSecondWait = std::chrono::milliseconds(900);
// Slack after an attempt's deadline in which a proposal that took long to arrive can still be
// attested.
constexpr std::chrono::seconds kProposalWindowGrace{8};
constexpr util::Nanos kSyncBehindThrottle = std::chrono::seconds(15);
// Slots this node signed, kept for the equivocation guard; a full map keeps the newest.
constexpr size_t kSignedSlotsCap = 4096;

// An empty committee means no restriction, so any name counts as a member. HandleBlockAttestation
// applies the same rule to incoming votes.
bool InCommittee(const std::vector<std::string>& committee, const std::string& name) {
  return committee.empty() || Contains(committee, name);
}

// A null round matches nothing, so callers can pass a lookup result without testing it first.
bool Matches(const consensus::RoundInfo* r, uint64_t round, uint64_t slot, uint64_t attempt) {
  return r != nullptr && r->round == round && r->slot == slot && r->attempt == attempt;
}

// Of the two candidates: the first that matches exactly, else the first of the block's round.
std::optional<consensus::RoundInfo> ChooseRound(const consensus::RoundInfo* first,
                                                const consensus::RoundInfo* second, uint64_t round,
                                                uint64_t slot, uint64_t attempt) {
  if (Matches(first, round, slot, attempt)) return *first;
  if (Matches(second, round, slot, attempt)) return *second;
  // The inexact fallback lets callers report a slot or attempt mismatch instead of a missing
  // round. For a payload at round 42, attempt 1, a candidate at round 42, attempt 0 is returned
  // here, so the caller must still compare slot and attempt itself.
  if (first != nullptr && first->round == round) return *first;
  if (second != nullptr && second->round == round) return *second;
  return std::nullopt;
}

// The parts of a consensus context that differ, in the order of the log lines.
std::string ContextMismatch(std::string_view leader, std::string_view local_leader,
                            std::string_view vs, std::string_view local_vs, std::string_view ch,
                            std::string_view local_ch, const std::vector<std::string>& committee) {
  // Callers take an empty result as agreement, so this text decides acceptance as well as filling
  // the log. A field added to the comparison must append something when it differs, or its
  // mismatch goes unnoticed.
  std::string d;
  if (leader != local_leader)
    d += util::Format(" leader(payload=%s local=%s)", leader, local_leader);
  if (vs != local_vs) {
    d += util::Format(" valSetHash(payload=%s local=%s)", Cut(vs, 12), Cut(local_vs, 12));
  }
  if (ch != local_ch) {
    // The committee names only explain a difference in the log; the comparison itself rests on the
    // two hashes.
    std::string joined;
    for (size_t i = 0; i < committee.size(); ++i) joined += (i ? "," : "") + committee[i];
    d += util::Format(" committeeHash(payload=%s local=%s localCommittee=[%s])", Cut(ch, 12),
                      Cut(local_ch, 12), joined);
  }
  return d;
}

// The block index must stay in front of the first '|', because ClaimAttestationSlot parses the
// height back out of the key. Index 120, parent ab, attempt 1 and slot 977 give "120|ab|1|977".
std::string SlotKey(uint64_t index, std::string_view prev_hash, uint64_t attempt, uint64_t slot) {
  return util::Format("%d|%s|%d|%d", index, prev_hash, attempt, slot);
}

}  // namespace

// ---- Proposals, sending side

void Node::BroadcastBlockProposal(const core::Block& block) {
  network::ProtocolHandler* proto = protocol();
  if (proto == nullptr || block.hash.empty()) return;
  network::BlockProposalPayload p;
  p.block = block;
  // The signature covers block.hash alone, the same text HandleBlockProposal verifies. Signature
  // and key are set together, and a payload that lacks either one is refused there.
  WithWallet([&](const core::Wallet& w) {
    if (auto sig = w.Sign(block.hash); sig.ok()) {
      p.signature = *sig;
      p.public_key = w.public_key();
    }
  });
  // Followers check the proposal against their own current round, so only that round's
  // context goes out.
  std::optional<consensus::RoundInfo> round;
  if (engine_ != nullptr) {
    // The engine may already be at another height. Then round stays empty, the direct sends are
    // left out and the block goes out by broadcast without round context.
    if (auto c = engine_->GetCurrentRoundInfo(); c && c->round == block.index) round = *c;
  }
  if (round) {
    // HandleBlockProposalChecked derives its ids with the same function from its own round, so
    // both sides must feed it the same inputs. A different leader, validator list or committee
    // then shows up there as a mismatch.
    const ConsensusContextIDs ids =
        ConsensusRoundIDFromContext(block.index, block.prev_hash, round->slot, round->attempt,
                                    round->leader, round->validators, round->attestation_committee);
    p.slot = round->slot;
    p.attempt = round->attempt;
    p.leader = round->leader;
    p.validator_set_hash = ids.validator_set_hash;
    p.committee_hash = ids.committee_hash;
    p.round_id = ids.round_id;
    p.slot_start = UnixOf(round->slot_start);
    p.slot_end = UnixOf(round->slot_end);
    p.attempt_start = UnixOf(round->attempt_start);
    p.attempt_deadline = UnixOf(round->attempt_deadline);
    // Votes for this hash can arrive after the engine has moved to another attempt. Both the
    // attestation signer and the attestation handler look the round up by block hash, so it has to
    // be stored before votes come in.
    RememberProposalRound(block.hash, &*round);

    if (round_callbacks_.redistribute_proposal) {
      // The task may run after this call has returned, when the block reference and the local
      // round can no longer be used, so it gets its own copies.
      const std::string hash = block.hash;
      const std::string prev = block.prev_hash;
      const uint64_t index = block.index;
      const uint64_t slot = round->slot;
      const uint64_t attempt = round->attempt;
      std::vector<std::string> committee = round->attestation_committee;
      tasks_.StartTask(
          [this, hash, index, prev, slot, attempt, committee = std::move(committee)] {
            round_callbacks_.redistribute_proposal(hash, index, prev, slot, attempt, committee,
                                                   name_);
          },
          "redistributeProposal-" + name_);
    }
    // Direct sends go to the committee, whose votes the leader is waiting for. The broadcast
    // further down runs whatever their outcome.
    std::vector<std::string> targets;
    for (const std::string& n : round->attestation_committee) {
      if (n != name_) targets.push_back(n);
    }
    const NamedSendReport sent =
        SendMessageToNodeNamesDetailed(network::msg::kBlockProposal, p, targets);
    int reconnects = 0;
    if (!sent.missing.empty()) {
      if (network::NodeHost* h = host(); h != nullptr) {
        reconnects = h->TriggerValidatorReconnect(sent.missing);
      }
    }
    logging::Info(logging::kCatConsensus, name_,
                  "PROPOSAL-DELIVERY: Block #%d slot=%d attempt=%d hash=%s committee=[%s] "
                  "direct_sent=%d direct_targets=[%s] direct_missing=[%s] reconnect_planned=%d "
                  "broadcast_fallback=true",
                  block.index, round->slot, round->attempt, Cut(block.hash, 16),
                  SummarizeNames(round->attestation_committee, 12), sent.sent,
                  SummarizeNames(sent.reached, 12), SummarizeNames(sent.missing, 12), reconnects);
  }
  // Hop 0 marks the leader's own copy. A receiver that has not yet relayed this hash broadcasts it
  // again with hop 1, and hop 1 copies are not passed on, which keeps the flood bounded.
  p.hop = 0;
  auto m = proto->CreateMessage(network::msg::kBlockProposal, p);
  if (!m.ok()) {
    logging::Warn(logging::kCatConsensus, name_, "BlockProposal erstellen fehlgeschlagen: %v",
                  m.error());
    return;
  }
  proto->BroadcastMessage(*m);
  logging::Info(logging::kCatConsensus, name_, "BlockProposal gesendet: Block #%d (Hash: %s...)",
                block.index, Cut(block.hash, 16));
}

// Re-sends a proposal that is still short of quorum, at most twice. The work runs in a background
// task with its own copy of the block. An empty hash or a quorum of zero or less leaves nothing to
// wait for, so no task is started.
void Node::ScheduleProposalQuorumRescue(const core::Block& block, int64_t quorum) {
  if (block.hash.empty() || quorum <= 0) return;
  tasks_.StartTask(
      [this, block, quorum](std::stop_token stop) {
        for (util::Nanos wait : {kRescueFirstWait, kRescueSecondWait}) {
          // When the sleep reports false the task ends without another send, which lets a stop
          // request cut the rescue short.
          if (!clock_->SleepFor(wait, stop)) return;
          if (engine_ == nullptr) return;
          // Once this very block is stored at its height, another copy of the proposal has nothing
          // left to achieve.
          if (auto stored = chain_ ? chain_->GetBlockByIndex(block.index) : std::nullopt;
              stored && stored->hash == block.hash) {
            return;
          }
          // With a quorum of 3, two counted votes lead to another send and three end the task.
          if (engine_->attestations().GetAttestationCount(block.hash) >= quorum) return;
          BroadcastBlockProposal(block);
        }
      },
      "proposalRescue-" + name_);
}

// ---- Attestations, sending side

void Node::SignAndBroadcastAttestation(const std::string& block_hash, uint64_t block_index,
                                       const std::string& prev_hash) {
  // Slot and attempt come from the engine's current round if it is at this height. Otherwise both
  // stay 0, and the call below signs only when it finds a round with exactly those values.
  uint64_t slot = 0;
  uint64_t attempt = 0;
  if (engine_ != nullptr) {
    if (auto c = engine_->GetCurrentRoundInfo(); c && c->round == block_index) {
      slot = c->slot;
      attempt = c->attempt;
    }
  }
  SignAndBroadcastAttestationForAttempt(block_hash, block_index, prev_hash, slot, attempt);
}

// Reserves a slot for one hash before anything is signed. A new slot, or a repeat with the same
// hash, returns true, so the same vote may be sent again. A different hash returns false and hands
// back the earlier one in signed_before, which is otherwise left untouched. Lookup and insert
// share one lock, so two tasks cannot claim the same slot for different hashes at the same moment.
bool Node::ClaimAttestationSlot(const std::string& slot_key, const std::string& block_hash,
                                std::string* signed_before) {
  util::MutexLock l(&signed_mu_);
  auto it = signed_attestations_.find(slot_key);
  if (it != signed_attestations_.end()) {
    if (it->second == block_hash) return true;
    *signed_before = it->second;
    return false;
  }
  if (signed_attestations_.size() >= kSignedSlotsCap) {
    // Keep the slots at the highest heights: only they can still be proposed.
    uint64_t top = 0;
    // The keys are text, and as text "99|" sorts after "100|", so the highest height has to be
    // found by parsing the number before the first '|'.
    for (const auto& [key, hash] : signed_attestations_) {
      top = std::max<uint64_t>(top, std::stoull(key.substr(0, key.find('|'))));
    }
    // Adding 100 to the entry's height instead of subtracting it from top avoids an unsigned wrap
    // at low heights. With top at 5000, height 4899 is dropped because 4999 is smaller, and height
    // 4900 stays.
    std::erase_if(signed_attestations_, [top](const auto& e) {
      return std::stoull(e.first.substr(0, e.first.find('|'))) + 100 < top;
    });
    if (signed_attestations_.size() >= kSignedSlotsCap) signed_attestations_.clear();
  }
  // The claim stands even if signing fails later. A retry for the same hash still gets through,
  // while one for another hash does not.
  signed_attestations_.emplace(slot_key, block_hash);
  return true;
}

// Signs and sends this node's vote for one exact height, slot and attempt. The order matters: the
// round is found and validated first, then the slot is claimed, and the text is signed only after
// that, so a conflicting hash is turned away before a signature for it exists. Counting the vote
// locally and sending it come last.
void Node::SignAndBroadcastAttestationForAttempt(const std::string& block_hash,
                                                 uint64_t block_index, const std::string& prev_hash,
                                                 uint64_t slot, uint64_t attempt) {
  network::ProtocolHandler* proto = protocol();
  if (proto == nullptr || engine_ == nullptr) return;
  // The round remembered for this hash is tried first, because the engine may have moved to a
  // later attempt while this task was queued. The engine's current round is the second choice, and
  // one that does not match exactly is not used.
  std::optional<consensus::RoundInfo> round = ProposalRoundInfo(block_hash);
  if (!Matches(round ? &*round : nullptr, block_index, slot, attempt)) {
    round.reset();
    if (auto c = engine_->GetCurrentRoundInfo(); Matches(c.get(), block_index, slot, attempt)) {
      round = *c;
    }
  }
  const std::vector<std::string> committee =
      round ? round->attestation_committee : std::vector<std::string>{};
  // The lambda returns nothing, so "return skip(...)" records the reason and leaves the method in
  // one step. It captures committee by reference, which is why committee is set up before it.
  auto skip = [&](std::string_view reason, std::string_view detail) {
    LogAttestationSkip(name_, reason, block_index, block_hash, prev_hash, slot, attempt, committee,
                       detail);
  };
  if (!network::IsValidatorRole(role())) return skip("role_not_mining", "");
  if (round_callbacks_.consensus_participation_blocked &&
      round_callbacks_.consensus_participation_blocked()) {
    return skip("consensus_participation_blocked", "");
  }
  // The leader and the hashes derived from the round are part of the signed text, so without a
  // round there is nothing complete to sign.
  if (!round || round->leader.empty()) return skip("missing_strict_consensus_context", "");
  const ConsensusContextIDs ids =
      ConsensusRoundIDFromContext(block_index, prev_hash, slot, attempt, round->leader,
                                  round->validators, round->attestation_committee);
  // This runs before the slot is claimed, so a context that fails validation does not use up the
  // slot.
  if (auto valid = core::ValidateVNextAttestationContext(
          block_index, slot, attempt, prev_hash, block_hash, round->leader, ids.validator_set_hash,
          ids.committee_hash, ids.round_id);
      !valid.ok()) {
    return skip("invalid_strict_consensus_context", valid.error().message());
  }
  // One hash per slot: a second signature for another block of the same slot is the
  // equivocation the network slashes.
  std::string signed_before;
  if (!ClaimAttestationSlot(SlotKey(block_index, prev_hash, attempt, slot), block_hash,
                            &signed_before)) {
    return skip("already_attested_local",
                util::Format("conflicting_hash=%s", Cut(signed_before, 16)));
  }
  // The signed text ties the vote to its height, slot, attempt, parent, block, leader and round
  // hashes. The payload below must carry the same values, since the receiving node hands its
  // verifier what the payload says.
  const std::string text = core::VNextAttestationSignBytes(
      block_index, slot, attempt, prev_hash, block_hash, round->leader, ids.validator_set_hash,
      ids.committee_hash, ids.round_id);
  // The result starts as an error, so if WithWallet does not run the lambda the method ends in the
  // failure branch below and no unsigned vote leaves the node.
  util::Result<std::string> sig = util::Errorf("keine Wallet");
  std::string public_key;
  WithWallet([&](const core::Wallet& w) {
    sig = w.Sign(text);
    public_key = w.public_key();
  });
  if (!sig.ok()) {
    logging::Warn(logging::kCatConsensus, name_, "Attestierung-Signatur fehlgeschlagen: %v",
                  sig.error());
    return;
  }
  // The vote is counted here under this node's own name, because HandleBlockAttestation drops
  // messages that carry it. A false result is logged but does not stop the method, so a repeated
  // call still delivers the vote.
  if (!engine_->attestations().AddAttestation(block_hash, block_index, name_).first) {
    skip("already_attested_local", "");
  }

  network::BlockAttestationPayload p;
  p.block_hash = block_hash;
  p.block_index = block_index;
  p.prev_hash = prev_hash;
  p.slot = slot;
  p.attempt = attempt;
  p.leader = round->leader;
  p.validator_set_hash = ids.validator_set_hash;
  p.committee_hash = ids.committee_hash;
  p.round_id = ids.round_id;
  p.validator_name = name_;
  p.validator_address = address();
  p.signature = *sig;
  p.public_key = public_key;
  p.hop = 0;
  SetAttestationMiningGuard(block_index, slot, attempt);

  // This node itself is no target: its own vote is counted already.
  std::vector<std::string> targets;
  // The leader goes in front and may also sit in the committee, so the joined list has to be
  // reduced to unique names before it is used.
  for (const std::string& n : UniqueNodeNames([&] {
         std::vector<std::string> all{round->leader};
         all.insert(all.end(), committee.begin(), committee.end());
         return all;
       }())) {
    if (n != name_) targets.push_back(n);
  }
  const NamedSendReport sent =
      SendMessageToNodeNamesDetailed(network::msg::kBlockAttestation, p, targets);
  int reconnects = 0;
  if (!sent.missing.empty()) {
    if (network::NodeHost* h = host(); h != nullptr) {
      reconnects = h->TriggerValidatorReconnect(sent.missing);
    }
  }
  // The broadcast runs even if every direct send worked. Both tasks hold p by value, because it is
  // local to this method and they may run after it returns.
  tasks_.StartTask([this, p] { BroadcastBlockAttestation(p); }, "attestBroadcast-" + name_);
  tasks_.StartTask([this, p](std::stop_token stop) { RebroadcastBlockAttestationBurst(p, stop); },
                   "attestBurst-" + name_);
  // If this node is the leader itself, its name was left out of targets, so the sent.reached test
  // cannot answer for that case.
  const bool leader_reached = round->leader == name_ || Contains(sent.reached, round->leader);
  logging::Info(logging::kCatConsensus, name_,
                "ATTEST-DELIVERY: Block #%d slot=%d attempt=%d hash=%s leader=%s direct_sent=%d "
                "direct_targets=[%s] direct_missing=[%s] reconnect_planned=%d "
                "broadcast_fallback=%v leader_missed=%v",
                block_index, slot, attempt, Cut(block_hash, 16), round->leader, sent.sent,
                SummarizeNames(sent.reached, 12), SummarizeNames(sent.missing, 12), reconnects,
                sent.sent == 0, !leader_reached);
  // The HTTP relay is the extra path for a vote that may not have arrived. It is left out when the
  // leader was reached and either a direct send worked or there was nobody else to send to. A
  // leader with three other members, none of them reached, still uses it.
  if (leader_reached && (sent.sent > 0 || targets.empty())) return;
  tasks_.StartTask([this, p] { RelayAttestationViaHTTP(p); }, "attestHTTPRelay-" + name_);
}

// A best-effort send: without a protocol handler, or if the message cannot be built, it ends
// silently, since the direct sends are a separate way for the vote to travel.
void Node::BroadcastBlockAttestation(const network::BlockAttestationPayload& attestation) {
  network::ProtocolHandler* proto = protocol();
  if (proto == nullptr) return;
  auto m = proto->CreateMessage(network::msg::kBlockAttestation, attestation);
  if (!m.ok()) return;
  if (chain_) m->chain_height = chain_->GetHeight();
  proto->BroadcastMessage(*m);
}

// Repeats the broadcast in case an earlier copy was lost, and stops as soon as the voted block is
// stored at its height.
void Node::RebroadcastBlockAttestationBurst(network::BlockAttestationPayload attestation,
                                            std::stop_token stop) {
  for (util::Nanos wait : {kBurstFirstWait, kBurstSecondWait}) {
    if (!clock_->SleepFor(wait, stop)) return;
    if (engine_ == nullptr) return;
    if (auto stored = chain_ ? chain_->GetBlockByIndex(attestation.block_index) : std::nullopt;
        stored && stored->hash == attestation.block_hash) {
      return;
    }
    // The repeat is reserved for hop 0, the signer's own copy.
    if (attestation.hop != 0) continue;
    BroadcastBlockAttestation(attestation);
  }
}

// ---- Proposals, receiving side

void Node::HandleBlockProposal(const network::Message& m, const p2p::PeerId& from) {
  // A proposal passes through decoding, the hash check, the leader's signature and the relay
  // before HandleBlockProposalChecked compares it with the local round. The relay does not depend
  // on that last stage, so a node whose own round differs still passes a properly signed proposal
  // on.
  util::Result<network::BlockProposalPayload> decoded =
      m.PayloadAs<network::BlockProposalPayload>();
  if (!decoded.ok()) {
    logging::Warn(logging::kCatConsensus, name_, "BlockProposal: JSON-Parse fehlgeschlagen: %v",
                  decoded.error());
    return;
  }
  network::BlockProposalPayload& p = *decoded;
  // HandleBlockProposalChecked uses engine_ without testing it, so this check covers that method
  // too.
  if (p.block.hash.empty() || engine_ == nullptr) return;
  const core::Block& block = p.block;
  auto skip = [&](std::string_view reason, std::string_view detail) {
    LogAttestationSkip(name_, reason, block.index, block.hash, block.prev_hash, p.slot, p.attempt,
                       block.attestation_committee, detail);
  };

  // Nothing is passed on before the block hash and the leader's signature hold: a relay must
  // not carry forgeries, and a forged copy must not take the hash's place in the relay set.
  if (block.CalculateHash() != block.hash) {
    logging::Warn(logging::kCatConsensus, name_, "BlockProposal: Hash ungueltig fuer Block #%d",
                  block.index);
    return skip("proposal_hash_invalid", "");
  }
  std::string registered;
  {
    // The engine's list is asked first. The chain is the fallback when the miner is missing there
    // or has an empty address.
    const auto known = engine_->GetKnownValidatorAddresses();
    if (auto it = known.find(block.miner_name); it != known.end()) registered = it->second;
  }
  if (registered.empty() && chain_) {
    registered = chain_->ResolveMinerAddressForNodeName(block.miner_name);
  }
  // A valid signature alone shows that the sender holds the key it sent, so that key must also
  // derive to the miner's registered address. The empty tests stand first and end the evaluation
  // before any key or signature work.
  const bool signed_by_miner = !p.signature.empty() && !p.public_key.empty() &&
                               !registered.empty() &&
                               core::PublicKeyToAddress(p.public_key) == registered &&
                               core::VerifySignature(p.public_key, block.hash, p.signature);
  if (!signed_by_miner) {
    logging::Warn(logging::kCatConsensus, name_,
                  "BlockProposal: Leader-Signatur ungueltig fuer Block #%d", block.index);
    return skip("proposal_signature_invalid", "");
  }
  // When the hash is already marked, the copy ends here, whether it came from another peer or from
  // a re-send, so it is neither relayed nor checked a second time.
  if (!MarkRelayedOnce(RelaySet::kProposals, block.hash)) return;
  // If the relay copy cannot be built, only the relay is lost; the proposal is still checked for
  // this node's own vote.
  if (p.hop == 0) {
    if (network::ProtocolHandler* proto = protocol(); proto != nullptr) {
      network::BlockProposalPayload copy = p;
      copy.hop = 1;
      if (auto out = proto->CreateMessage(network::msg::kBlockProposal, copy); out.ok()) {
        proto->BroadcastMessage(*out);
      }
    }
  }
  HandleBlockProposalChecked(p, m.sender_name, from);
}

// Compares a proposal with this node's own round and queues a vote if everything agrees. The
// caller must already have checked the hash, the miner's signature and that engine_ is set. If a
// block is stored at this height, a shorter comparison against that block and its round decides;
// otherwise the proposal must extend the tip and pass the whole list of checks.
void Node::HandleBlockProposalChecked(const network::BlockProposalPayload& p,
                                      const std::string& sender, const p2p::PeerId& from) {
  const core::Block& block = p.block;
  auto skip = [&](std::string_view reason, std::string_view detail) {
    LogAttestationSkip(name_, reason, block.index, block.hash, block.prev_hash, p.slot, p.attempt,
                       block.attestation_committee, detail);
  };
  if (!network::IsValidatorRole(role())) return skip("proposal_received_but_role_not_mining", "");
  // The shared pointer keeps this one snapshot alive for the whole check, even if the engine moves
  // to another round meanwhile.
  const std::shared_ptr<const consensus::RoundInfo> current = engine_->GetCurrentRoundInfo();
  // This signs nothing: it stores the round under the block hash and reports the proposal. Both
  // paths call it before the committee test, so a node outside the committee can still match
  // incoming votes to the right round.
  auto attest = [&](const consensus::RoundInfo& r) {
    RememberProposalRound(block.hash, &r);
    if (callbacks_.on_block_proposal_received) {
      callbacks_.on_block_proposal_received(block.miner_name, block.index, p.slot, p.attempt);
    }
  };
  auto start_attesting = [&] {
    // The payload belongs to the caller's frame and may be gone when the tasks run, so the values
    // are copied out of it first.
    const std::string hash = block.hash;
    const std::string prev = block.prev_hash;
    const uint64_t index = block.index;
    const uint64_t slot = p.slot;
    const uint64_t attempt = p.attempt;
    tasks_.StartTask(
        [this, hash, index, prev, slot, attempt] {
          SignAndBroadcastAttestationForAttempt(hash, index, prev, slot, attempt);
        },
        "attestProposal-" + name_);
    if (round_callbacks_.redistribute_proposal) {
      std::vector<std::string> committee = block.attestation_committee;
      tasks_.StartTask(
          [this, hash, index, prev, slot, attempt, committee = std::move(committee)] {
            round_callbacks_.redistribute_proposal(hash, index, prev, slot, attempt, committee,
                                                   name_);
          },
          "redistributeProposal-" + name_);
    }
  };

  if (chain_) {
    // Having stored a block at this height does not settle the vote. The same block with the same
    // parent can still be attested if a round for it is found, while a different one is refused.
    if (std::optional<core::Block> stored = chain_->GetBlockByIndex(block.index); stored) {
      if (stored->hash != block.hash || stored->prev_hash != block.prev_hash) {
        return skip("proposal_existing_block_mismatch", "");
      }
      std::shared_ptr<const consensus::RoundInfo> peek;
      // PeekRoundInfo is given the height of the parent, just as the tip path below passes
      // tip->index. Index 0 has no parent, and subtracting 1 would wrap the unsigned value.
      if (block.index > 0) peek = engine_->PeekRoundInfo(block.index - 1, p.slot, p.attempt);
      // The peeked round was asked for with the payload's own slot and attempt, so it goes first;
      // the current round may already be past this height.
      std::optional<consensus::RoundInfo> r =
          ChooseRound(peek.get(), current.get(), block.index, p.slot, p.attempt);
      if (!r || r->round != block.index) {
        return skip("proposal_existing_block_no_matching_round_info", "");
      }
      if (p.slot != r->slot || p.attempt != r->attempt || block.miner_name != r->leader ||
          block.attestation_committee != r->attestation_committee) {
        return skip("proposal_existing_block_context_mismatch", "");
      }
      attest(*r);
      if (!InCommittee(block.attestation_committee, name_)) {
        return skip("not_in_committee", "proposal_existing_block=true");
      }
      start_attesting();
      return;
    }
  }
  // Without a tip there is nothing for the proposal to extend, so it is dropped without a logged
  // reason.
  const std::optional<core::Block> tip = chain_ ? chain_->GetLastBlock() : std::nullopt;
  if (!tip) return;
  // The parent is tested before the height, so a proposal on another parent takes this branch
  // whatever its index. This is where a node that has fallen behind notices it and starts a sync.
  if (block.prev_hash != tip->hash) {
    logging::Warn(logging::kCatConsensus, name_,
                  "BlockProposal: PrevHash mismatch Block #%d (lokal_tip=%d/%s..., "
                  "proposal_prev=%s..., sender=%s, slot=%d, attempt=%d)",
                  block.index, tip->index, Cut(tip->hash, 16), Cut(block.prev_hash, 16), sender,
                  p.slot, p.attempt);
    skip("proposal_prevhash_mismatch",
         util::Format("local_tip=%d local_hash=%s", tip->index, Cut(tip->hash, 16)));
    if (callbacks_.record_rejected_block) {
      callbacks_.record_rejected_block(block.index, sender, from, block.prev_hash);
    }
    if (!IsSyncPending()) {
      // The mark is set before the callback is queued, so further proposals on another parent do
      // not queue more callbacks while the sync is pending.
      MarkSyncPending(kSyncBehindThrottle);
      if (callbacks_.on_sync_behind) {
        // Counts the blocks between the tip and the proposal. A tip at 10 and a proposal at 15
        // give 4, for blocks 11 to 14. A proposal at 11 or below gives 0, which also avoids an
        // unsigned wrap.
        const uint64_t behind = block.index > tip->index + 1 ? block.index - tip->index - 1 : 0;
        tasks_.StartTask([this, behind] { callbacks_.on_sync_behind(behind); },
                         "syncBehind-" + name_);
      }
    }
    return;
  }
  // Here the parent is the tip but the number may not follow it: with the tip at 10, index 11 is
  // the one that passes.
  if (block.index != tip->index + 1) {
    logging::Debug(logging::kCatConsensus, name_,
                   "BlockProposal: falscher Index %d (erwartet %d, lokal_tip=%d, sender=%s, "
                   "prev=%s...)",
                   block.index, tip->index + 1, tip->index, sender, Cut(block.prev_hash, 16));
    return skip("proposal_wrong_index",
                util::Format("expected=%d local_tip=%d", tip->index + 1, tip->index));
  }
  const std::shared_ptr<const consensus::RoundInfo> peek =
      engine_->PeekRoundInfo(tip->index, p.slot, p.attempt);
  std::optional<consensus::RoundInfo> r =
      ChooseRound(peek.get(), current.get(), block.index, p.slot, p.attempt);
  if (!r || r->round != block.index) {
    logging::Debug(logging::kCatConsensus, name_,
                   "BlockProposal: keine passende lokale RoundInfo fuer Block #%d", block.index);
    return skip("proposal_no_matching_round_info", "");
  }
  // ChooseRound may have fallen back to a round of the right height with another slot or attempt,
  // so this comparison is what makes the match exact.
  if (p.slot != r->slot || p.attempt != r->attempt) {
    logging::Debug(logging::kCatConsensus, name_,
                   "BlockProposal: slot/attempt mismatch fuer Block #%d (payload_slot=%d "
                   "local_slot=%d payload_attempt=%d local_attempt=%d)",
                   block.index, p.slot, r->slot, p.attempt, r->attempt);
    return skip("proposal_slot_attempt_mismatch",
                util::Format("local_slot=%d local_attempt=%d", r->slot, r->attempt));
  }
  // Leader, validators and committee come from this node's round. The block supplies its index and
  // parent hash, and both were matched against the tip above.
  const ConsensusContextIDs local =
      ConsensusRoundIDFromContext(block.index, block.prev_hash, r->slot, r->attempt, r->leader,
                                  r->validators, r->attestation_committee);
  std::string leader = p.leader;
  std::string vs = p.validator_set_hash;
  std::string ch = p.committee_hash;
  std::string rid = p.round_id;
  // A missing field takes the local value and therefore compares equal below, while the fields
  // that were sent are still compared. A payload that lacks just its round id is still judged on
  // leader, validator set hash and committee hash.
  if (leader.empty() || vs.empty() || ch.empty() || rid.empty()) {
    if (leader.empty()) leader = r->leader;
    if (vs.empty()) vs = local.validator_set_hash;
    if (ch.empty()) ch = local.committee_hash;
    if (rid.empty()) rid = local.round_id;
    logging::Warn(logging::kCatConsensus, name_,
                  "BlockProposal: Legacy-Kontext akzeptiert fuer Block #%d — fehlender "
                  "RoundID-Kontext im Payload",
                  block.index);
  }
  std::string detail = ContextMismatch(leader, r->leader, vs, local.validator_set_hash, ch,
                                       local.committee_hash, r->attestation_committee);
  if (rid != local.round_id) {
    detail += util::Format(" roundID(payload=%s local=%s)", Cut(rid, 12), Cut(local.round_id, 12));
  }
  if (!detail.empty()) {
    logging::Warn(logging::kCatConsensus, name_,
                  "BlockProposal: Consensus-Kontext mismatch fuer Block #%d slot=%d attempt=%d%s",
                  block.index, p.slot, p.attempt, detail);
    return skip("proposal_consensus_context_mismatch", detail);
  }
  // The block can carry a round id of its own, apart from the payload's. An empty one is accepted,
  // a filled one must equal the local id.
  if (!block.consensus_round_id.empty() && block.consensus_round_id != local.round_id) {
    logging::Warn(logging::kCatConsensus, name_,
                  "BlockProposal: Block-RoundID mismatch fuer Block #%d", block.index);
    return skip("proposal_block_round_id_mismatch", "");
  }
  const util::WallTime window_end =
      config::ConsensusAttemptDeadlineForSlot(p.slot, p.attempt) + kProposalWindowGrace;
  // The end itself lies outside the window. With a deadline at 12:00:00, a proposal checked at
  // 12:00:07 passes and one checked at 12:00:08 is refused.
  if (clock_->Now() >= window_end) {
    const std::string deadline =
        util::FormatRFC3339Nano(util::TimeWithOffset::FromSysTime(window_end));
    logging::Debug(logging::kCatConsensus, name_,
                   "BlockProposal: proposal window abgelaufen fuer Block #%d (deadline=%s)",
                   block.index, deadline);
    return skip("proposal_window_elapsed", util::Format("deadline=%s", deadline));
  }
  // The context check above looked at the leader named in the payload. This one ties the block's
  // own miner_name, whose registered key signed the hash, to the leader of the local round.
  if (block.miner_name != r->leader) {
    logging::Debug(logging::kCatConsensus, name_,
                   "BlockProposal: falscher Leader %s fuer Block #%d (erwartet %s)",
                   block.miner_name, block.index, r->leader);
    return skip("proposal_wrong_leader", util::Format("expected_leader=%s", r->leader));
  }
  const int64_t slot_start = UnixOf(config::ConsensusSlotStartTime(p.slot));
  // The block time is fixed by the slot and allows no tolerance, so a proposer that used its own
  // clock reading would be refused here.
  if (block.timestamp != slot_start) {
    logging::Debug(logging::kCatConsensus, name_,
                   "BlockProposal: falscher Timestamp %d fuer Block #%d (erwartet SlotStart %d)",
                   block.timestamp, block.index, slot_start);
    return skip("proposal_wrong_timestamp", util::Format("expected_slot_start=%d", slot_start));
  }
  if (block.validators != r->validators) {
    logging::Debug(logging::kCatConsensus, name_,
                   "BlockProposal: validator snapshot mismatch fuer Block #%d", block.index);
    return skip("proposal_validator_snapshot_mismatch", "");
  }
  // The lists are compared element by element, so the same names in a different order count as a
  // mismatch too.
  if (block.attestation_committee != r->attestation_committee) {
    logging::Debug(logging::kCatConsensus, name_,
                   "BlockProposal: committee snapshot mismatch fuer Block #%d", block.index);
    return skip("proposal_committee_snapshot_mismatch",
                util::Format("local_committee=[%s]", SummarizeNames(r->attestation_committee, 12)));
  }
  // The signature held for the miner's registered key; the round may name the leader's
  // address itself, which must then be the one the key derives.
  std::string leader_address = r->leader_address;
  // The engine's list is asked only if the round names no address. If neither has one, the
  // proposal is refused and does not pass on the earlier signature check alone.
  if (leader_address.empty()) {
    const auto known = engine_->GetKnownValidatorAddresses();
    if (auto it = known.find(r->leader); it != known.end()) leader_address = it->second;
  }
  if (leader_address.empty() || core::PublicKeyToAddress(p.public_key) != leader_address) {
    logging::Warn(logging::kCatConsensus, name_,
                  "BlockProposal: Leader-Signatur ungueltig fuer Block #%d", block.index);
    return skip("proposal_signature_invalid", "");
  }
  logging::Info(logging::kCatConsensus, name_,
                "BlockProposal akzeptiert: Block #%d von %s (Hash: %s...) — attestiere",
                block.index, block.miner_name, Cut(block.hash, 16));
  attest(*r);
  if (!InCommittee(block.attestation_committee, name_)) {
    return skip("not_in_committee", "proposal_accepted=true");
  }
  start_attesting();
}

// ---- Attestations, receiving side

void Node::HandleBlockAttestation(const network::Message& m, const p2p::PeerId&) {
  // A vote goes through these stages: find its round, compare the contexts, match block and parent
  // against the chain, check the committee, verify and count, then update the stored block and
  // relay. The payload is held by a non-const reference because missing context fields are filled
  // in along the way.
  util::Result<network::BlockAttestationPayload> decoded =
      m.PayloadAs<network::BlockAttestationPayload>();
  if (!decoded.ok()) return;
  network::BlockAttestationPayload& p = *decoded;
  if (p.block_hash.empty() || p.validator_name.empty() || p.signature.empty()) return;
  // This node's own vote was counted when it was signed, so a copy that comes back through other
  // peers is dropped.
  if (p.validator_name == name_ || engine_ == nullptr) return;
  const uint64_t idx = p.block_index;

  // Votes for attempt 0 can still arrive after the engine has gone on to attempt 1. The block hash
  // leads back to the round stored with the proposal, so that round is tried before the current
  // one.
  const std::optional<consensus::RoundInfo> proposal = ProposalRoundInfo(p.block_hash);
  const std::shared_ptr<const consensus::RoundInfo> current = engine_->GetCurrentRoundInfo();
  std::optional<consensus::RoundInfo> r =
      ChooseRound(proposal ? &*proposal : nullptr, current.get(), idx, p.slot, p.attempt);
  // If neither candidate fits exactly, the engine is asked for the round on top of the tip with
  // the vote's slot and attempt. It replaces r only on an exact match; otherwise r keeps what it
  // had, so the right reason can be logged below.
  if (!r || (r->round == idx && (r->slot != p.slot || r->attempt != p.attempt))) {
    if (std::optional<core::Block> tip = chain_ ? chain_->GetLastBlock() : std::nullopt; tip) {
      auto peek = engine_->PeekRoundInfo(tip->index, p.slot, p.attempt);
      if (Matches(peek.get(), idx, p.slot, p.attempt)) r = *peek;
    }
  }

  std::map<std::string, std::string> known_map;
  // Addresses that belong to the vote's own round take precedence, and the engine's general list
  // is used when the round yields none.
  if (auto overlaid = RoundKnownValidatorAddresses(r && r->round == idx ? &*r : nullptr);
      overlaid && !overlaid->empty()) {
    known_map = std::move(*overlaid);
  } else {
    const auto base = engine_->GetKnownValidatorAddresses();
    known_map.insert(base.begin(), base.end());
  }
  const consensus::KnownAddresses known(known_map.begin(), known_map.end());
  const auto found = known.find(p.validator_name);
  const bool validator_known = found != known.end();
  const std::string expected = validator_known ? found->second : "";
  const bool in_round = r && Contains(r->validators, p.validator_name);
  const bool in_committee = r && Contains(r->attestation_committee, p.validator_name);
  auto members = [&] { return r ? SummarizeNames(r->attestation_committee, 10) : ""; };

  if (!r || r->round != idx) {
    logging::Warn(logging::kCatConsensus, name_,
                  "Attestierung abgelehnt: Block #%d von %s — keine exakte lokale RoundInfo", idx,
                  p.validator_name);
    return;
  }
  if (r->slot != p.slot || r->attempt != p.attempt) {
    logging::Warn(logging::kCatConsensus, name_,
                  "Attestierung abgelehnt: Block #%d von %s — slot/attempt mismatch "
                  "(payload_slot=%d local_slot=%d payload_attempt=%d local_attempt=%d "
                  "proposal_slot=%d proposal_attempt=%d)",
                  idx, p.validator_name, p.slot, r->slot, p.attempt, r->attempt,
                  proposal ? proposal->slot : 0, proposal ? proposal->attempt : 0);
    return;
  }
  const ConsensusContextIDs local = ConsensusRoundIDFromContext(
      idx, p.prev_hash, r->slot, r->attempt, r->leader, r->validators, r->attestation_committee);
  // The flag is taken before the gaps are filled, because afterwards the fields no longer show it
  // and the verification below depends on it.
  const bool legacy = p.leader.empty() || p.validator_set_hash.empty() ||
                      p.committee_hash.empty() || p.round_id.empty();
  if (legacy) {
    if (p.leader.empty()) p.leader = r->leader;
    if (p.validator_set_hash.empty()) p.validator_set_hash = local.validator_set_hash;
    if (p.committee_hash.empty()) p.committee_hash = local.committee_hash;
    // The id is built from the fields just filled, so a vote that came without one agrees with the
    // comparison below, while an id that was sent is tested against the vote's other fields.
    if (p.round_id.empty()) {
      p.round_id = ConsensusRoundID(idx, p.prev_hash, p.slot, p.attempt, p.leader,
                                    p.validator_set_hash, p.committee_hash);
    }
    logging::Warn(logging::kCatConsensus, name_,
                  "Attestierung Legacy-Kontext akzeptiert: Block #%d von %s — fehlender "
                  "RoundID-Kontext im Payload",
                  idx, p.validator_name);
  }
  if (const std::string detail =
          ContextMismatch(p.leader, r->leader, p.validator_set_hash, local.validator_set_hash,
                          p.committee_hash, local.committee_hash, r->attestation_committee);
      !detail.empty()) {
    logging::Warn(logging::kCatConsensus, name_,
                  "Attestierung abgelehnt: Block #%d von %s — Consensus-Kontext mismatch%s", idx,
                  p.validator_name, detail);
    return;
  }
  // ContextMismatch does not look at prev_hash. Rebuilding the round id with it brings the vote's
  // height and parent into the comparison as well.
  if (ConsensusRoundID(idx, p.prev_hash, p.slot, p.attempt, p.leader, p.validator_set_hash,
                       p.committee_hash) != p.round_id) {
    logging::Warn(logging::kCatConsensus, name_,
                  "Attestierung abgelehnt: Block #%d von %s — RoundID mismatch", idx,
                  p.validator_name);
    return;
  }
  if (chain_) {
    // If a block is stored at this height, the vote must name that block and its parent, so late
    // votes for it still count. Otherwise the vote must be for the block directly on the tip: a
    // tip at 41 admits index 42 with the tip's hash as parent.
    if (std::optional<core::Block> stored = chain_->GetBlockByIndex(idx); stored) {
      if (stored->hash != p.block_hash || stored->prev_hash != p.prev_hash) {
        logging::Warn(logging::kCatConsensus, name_,
                      "Attestierung abgelehnt: Block #%d von %s — lokaler Block-Kontext mismatch",
                      idx, p.validator_name);
        return;
      }
    } else {
      const std::optional<core::Block> tip = chain_->GetLastBlock();
      if (!tip || idx != tip->index + 1 || p.prev_hash != tip->hash) {
        logging::Warn(logging::kCatConsensus, name_,
                      "Attestierung abgelehnt: Block #%d von %s — nicht auf lokalem Tip", idx,
                      p.validator_name);
        return;
      }
    }
  }
  // An empty committee leaves no membership to test, and the vote goes straight on to the address
  // and signature checks.
  if (!r->attestation_committee.empty() && !in_committee) {
    logging::Warn(logging::kCatConsensus, name_,
                  "Attestierung abgelehnt: Block #%d von %s — nicht im Committee (leader=%s "
                  "attempt=%d round=%d validators=%d committee=%d validator_known=%v "
                  "in_round=%v addr=%s expected_addr=%s hop=%d hash=%s prev=%s "
                  "committee_members=[%s])",
                  idx, p.validator_name, r->leader, r->attempt, r->round, r->validators.size(),
                  r->attestation_committee.size(), validator_known, in_round,
                  Cut(p.validator_address, 20), Cut(expected, 20), p.hop, Cut(p.block_hash, 16),
                  Cut(p.prev_hash, 16), members());
    return;
  }

  consensus::VerifyResult result;
  // These tests need no key derivation. If one of them fails, the claim still goes to
  // VerifyAndAddAttestation in the else branch, and the outcome is taken from there.
  const bool passes_presence = validator_known && !expected.empty() &&
                               p.validator_address == expected && !p.public_key.empty();
  if (passes_presence && core::PublicKeyToAddress(p.public_key) != expected) {
    // The key must be the validator's own: a vote signed with any other key is no vote.
    result.reason = std::string(consensus::kReasonBadSignature);
  } else {
    // The round id must stay last, because a legacy vote passes just the first four entries and so
    // leaves it out. The span only points into this array, which therefore has to outlive the
    // verify call.
    const util::FmtArg extras[] = {util::FmtArg(p.slot), util::FmtArg(p.leader),
                                   util::FmtArg(p.validator_set_hash),
                                   util::FmtArg(p.committee_hash), util::FmtArg(p.round_id)};
    consensus::AttestationClaim claim;
    claim.block_hash = p.block_hash;
    claim.block_index = idx;
    claim.prev_hash = p.prev_hash;
    claim.attempt = p.attempt;
    claim.validator_name = p.validator_name;
    claim.validator_address = p.validator_address;
    claim.signature = p.signature;
    claim.public_key = p.public_key;
    claim.extras = std::span<const util::FmtArg>(extras, legacy ? 4 : 5);
    result =
        engine_->attestations().VerifyAndAddAttestation(claim, known, &engine_->equivocations());
  }

  // Evidence is handled before the accepted test, since the refusal branches below return and the
  // record of two conflicting hashes would be lost with them.
  if (result.evidence.found()) {
    const consensus::EquivocationEvidence ev = result.evidence;
    logging::Warn(logging::kCatConsensus, name_, "%s", ev.String());
    EmitEvent("equivocation_detected", {{"validator_name", ev.validator_name},
                                        {"validator_address", ev.validator_address},
                                        {"block_index", ev.block_index},
                                        {"prev_hash", ev.prev_hash},
                                        {"block_hash_a", ev.block_hash_a},
                                        {"block_hash_b", ev.block_hash_b}});
    if (round_callbacks_.on_equivocation_detected) round_callbacks_.on_equivocation_detected(ev);
    tasks_.StartTask([this, ev] { MaybeAutoSubmitEquivocationProof(ev); },
                     "equiv-auto-submit-" + name_);
  }

  if (!result.accepted) {
    // The same vote can arrive by broadcast, direct send, relay and burst, so a repeat is normal
    // traffic. It ends here without a log line and without another relay.
    if (result.reason == consensus::kReasonAlreadyAttested) return;
    // These two reasons can come from differing views of the validator set, so they are logged
    // with the whole round context, while other refusals get a short debug line.
    if (result.reason == consensus::kReasonUnknownValidator ||
        result.reason == consensus::kReasonAddressMismatch) {
      logging::Warn(logging::kCatConsensus, name_,
                    "Attestierung abgelehnt: Block #%d von %s — %s (local_round=%d leader=%s "
                    "attempt=%d validator_known=%v in_round=%v in_committee=%v validators=%d "
                    "committee=%d addr=%s expected_addr=%s hop=%d hash=%s prev=%s "
                    "committee_members=[%s])",
                    idx, p.validator_name, result.reason, r->round, r->leader, r->attempt,
                    validator_known, in_round, in_committee, r->validators.size(),
                    r->attestation_committee.size(), Cut(p.validator_address, 20),
                    Cut(expected, 20), p.hop, Cut(p.block_hash, 16), Cut(p.prev_hash, 16),
                    members());
      return;
    }
    logging::Debug(logging::kCatConsensus, name_, "Attestierung abgelehnt: Block #%d von %s — %s",
                   idx, p.validator_name, result.reason);
    return;
  }

  // This number only feeds the required count in the log line; no decision in this method depends
  // on it.
  const int64_t n = !r->attestation_committee.empty()
                        ? static_cast<int64_t>(r->attestation_committee.size())
                        : engine_->GetActiveValidatorCount();
  logging::Info(logging::kCatConsensus, name_, "Attestierung empfangen: Block #%d von %s (%d/%d)",
                idx, p.validator_name, result.count, consensus::RequiredAttestations(n));
  if (chain_) {
    // A vote can arrive after its block was stored, so the chain is given the full list of names
    // counted for this hash, not just the new one.
    if (auto names = engine_->attestations().GetAttestations(p.block_hash);
        names && chain_->UpdateBlockAttestations(idx, p.block_hash, *names)) {
      logging::Info(logging::kCatConsensus, name_,
                    "BlockAttestations aktualisiert: Block #%d jetzt %d Attestierungen", idx,
                    names->size());
    }
  }
  // The key is recorded after acceptance, so a refused vote leaves no key behind.
  engine_->SetValidatorPublicKey(p.validator_name, p.public_key);
  // A vote that came straight from its signer is passed on once, marked hop 1. Receivers count
  // such a copy but stop at this line, which keeps votes from circulating without end.
  if (p.hop != 0 || protocol() == nullptr) return;
  network::BlockAttestationPayload copy = p;
  copy.hop = 1;
  std::vector<std::string> targets{r->leader};
  targets.insert(targets.end(), r->attestation_committee.begin(), r->attestation_committee.end());
  tasks_.StartTask([this, copy] { BroadcastBlockAttestation(copy); }, "attestRelay-" + name_);
  // Besides the broadcast, the copy goes directly to the leader and the committee. Both sends run
  // as tasks of their own, so the message handler does not wait for the network.
  tasks_.StartTask(
      [this, copy, targets = std::move(targets)] {
        (void)SendMessageToNodeNamesDetailed(network::msg::kBlockAttestation, copy, targets);
      },
      "attestRelayDirect-" + name_);
}

}  // namespace zovuduv::node
