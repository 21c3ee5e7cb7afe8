// The round messages of one node against bare peers: proposals are checked against the
// node's own round (and passed on only when hash and leader signature hold), attestations are
// verified against the validator's registered key, counted and relayed once, and the node's
// own signer never signs two hashes for one slot. The block builder's guards and its
// assembly are driven directly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/emission.h"
#include "config/slot_clock.h"
#include "core/attestation/attestation.h"
#include "core/transaction/transaction.h"
#include "node/instance/consensus_context.h"
#include "node/instance/peer_flow_test_support.h"

namespace zovuduv::node::testing {
namespace {

using namespace std::chrono_literals;

// Drops the fraction of a second, because block and transaction timestamps here are whole seconds.
int64_t Unix(util::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Keeps the messages of one type a bare peer receives. The record is shared with the handler,
// which may still run while the test's locals go.
class Observer {
 public:
  // The handler captures the shared record and not this object. Only messages that arrive after
  // this registration are recorded, so an observer has to exist before the traffic it counts.
  Observer(RawPeer& peer, std::string_view type) {
    peer.proto().RegisterHandler(type,
                                 [record = record_](const network::Message& m, const p2p::PeerId&) {
                                   std::lock_guard l(record->mu);
                                   record->seen.push_back(m);
                                 });
  }
  // The handler appends on a thread other than the test's, so even a plain size is read under the
  // record's lock.
  int count() const {
    std::lock_guard l(record_->mu);
    return static_cast<int>(record_->seen.size());
  }
  // Attestations received that name `validator` with that hop.
  int Attestations(const std::string& validator, int64_t hop) const {
    std::lock_guard l(record_->mu);
    int n = 0;
    for (const network::Message& m : record_->seen) {
      // A payload that does not decode as an attestation adds nothing: ok() is tested first, so
      // the fields of a failed result are never read. The comparison gives 0 or 1, which is added
      // to the sum.
      auto a = m.PayloadAs<network::BlockAttestationPayload>();
      n += a.ok() && a->validator_name == validator && a->hop == hop;
    }
    return n;
  }

 private:
  struct Record {
    std::mutex mu;
    std::vector<network::Message> seen;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// The fixture for tests that drive one node from outside. Tests send it messages through bare
// peers and then read the results from the engine, the log lines, the events and the two callback
// records. SetUpRound has to run first, since the message builders and Linked read tip_, round_
// and node_.
class RoundFlowTest : public PeerFlowTest {
 protected:
  // The validator "bravo" (wallet 3) with the chain's first `height` blocks, and the engine's
  // round for the next block over the validators lead (wallet 0), carol (wallet 1) and bravo,
  // installed one second into the next slot.
  void SetUpRound(uint64_t height = 5) {
    NodeCallbacks cb;
    // The callbacks may run on the node's own threads, so both records are written under mu_ and
    // read through SyncBehindCalls and Rejected, which return copies taken under the same lock.
    cb.on_sync_behind = [this](uint64_t behind) {
      std::lock_guard l(mu_);
      sync_behind_.push_back(behind);
    };
    cb.record_rejected_block = [this](uint64_t index, const std::string&, const p2p::PeerId& peer,
                                      const std::string&) {
      std::lock_guard l(mu_);
      rejected_.emplace_back(index, peer);
    };
    node_ = MakeNode("bravo", height, std::move(cb), "validator", 3);
    ASSERT_NE(node_, nullptr);
    // Registers for each validator the address of the wallet that WalletOf returns. That makes a
    // signature by another wallet a foreign one, which the refusal tests rely on.
    for (const auto& [name, wallet] : wallets_) {
      engine_.RegisterValidator(name, PeerWallet(wallet).address(), name == "bravo", true,
                                consensus::AddressProof::kProven);
    }
    engine_.SetChainMiners({"bravo", "carol", "lead"});
    engine_.SetChainAttesters({"bravo", "carol", "lead"});
    // A copy, so tip_ goes on naming the block before the round's even after the node has appended
    // a new one. Tests use tip_.index + 1 as the height under test throughout.
    tip_ = *node_->chain()->GetLastBlock();
    // Taking the slot after the current one makes the clock move forward. It is set before
    // StartNewRound, so the round is opened with the time already one second inside its slot.
    const uint64_t slot = config::ConsensusCurrentSlot(clock_.Now()) + 1;
    clock_.SetWall(config::ConsensusSlotStartTime(slot) + 1s);
    round_ = engine_.StartNewRound(tip_.hash, tip_.index, tip_.timestamp);
    ASSERT_NE(round_, nullptr);
  }

  // Only the three names in wallets_ are known here; at() throws for another name, such as the
  // made-up members of the builder tests.
  const core::Wallet& WalletOf(const std::string& name) { return PeerWallet(wallets_.at(name)); }

  // A proposal of the round's leader for the block after the tip; `nonce` makes each hash new.
  network::BlockProposalPayload Proposal(uint64_t nonce, const core::Wallet* signer = nullptr,
                                         bool sign = true) {
    network::BlockProposalPayload p;
    core::Block& b = p.block;
    b.index = tip_.index + 1;
    b.prev_hash = tip_.hash;
    // The slot's start and not the current time, so two proposals of one round differ only in
    // their nonce, however far a test has moved the clock in between.
    b.timestamp = Unix(config::ConsensusSlotStartTime(round_->slot));
    b.nonce = nonce;
    b.miner_name = round_->leader;
    b.miner_address = WalletOf(round_->leader).address();
    b.validators = round_->validators;
    b.validators_null = false;
    b.attestation_committee = round_->attestation_committee;
    // The ids are derived from the same round values that the block and the payload carry, so an
    // unedited proposal is consistent in itself. A test that edits the block afterwards must hash
    // and sign it again.
    const ConsensusContextIDs ids = ConsensusRoundIDFromContext(
        b.index, b.prev_hash, round_->slot, round_->attempt, round_->leader, round_->validators,
        round_->attestation_committee);
    b.consensus_round_id = ids.round_id;
    // Taken after the block's other fields are set, because the signature below covers this hash
    // and a later change to a hashed field would break both.
    b.hash = b.CalculateHash();
    p.slot = round_->slot;
    p.attempt = round_->attempt;
    p.leader = round_->leader;
    p.validator_set_hash = ids.validator_set_hash;
    p.committee_hash = ids.committee_hash;
    p.round_id = ids.round_id;
    // Without signing, signature and public key stay empty, which serves both the unsigned case
    // and the forgeries that borrow them from another proposal. With a foreign signer the pair is
    // consistent in itself but does not belong to the leader.
    if (sign) {
      const core::Wallet& w = signer != nullptr ? *signer : WalletOf(round_->leader);
      p.signature = w.Sign(b.hash).value();
      p.public_key = w.public_key();
    }
    return p;
  }

  // `name`'s attestation of `hash`, signed by `signer` (its own wallet unless given).
  network::BlockAttestationPayload Attestation(const std::string& name, const std::string& hash,
                                               int64_t hop, const core::Wallet* signer = nullptr) {
    network::BlockAttestationPayload a;
    a.block_hash = hash;
    a.block_index = tip_.index + 1;
    a.prev_hash = tip_.hash;
    a.slot = round_->slot;
    a.attempt = round_->attempt;
    // The leader and both set hashes come from the round and not from the block hash given, so a
    // test can attest a hash that no proposal ever had, as the double vote does.
    const ConsensusContextIDs ids =
        ConsensusRoundIDFromContext(a.block_index, a.prev_hash, a.slot, a.attempt, round_->leader,
                                    round_->validators, round_->attestation_committee);
    a.leader = round_->leader;
    a.validator_set_hash = ids.validator_set_hash;
    a.committee_hash = ids.committee_hash;
    a.round_id = ids.round_id;
    a.validator_name = name;
    a.validator_address = WalletOf(name).address();
    const core::Wallet& w = signer != nullptr ? *signer : WalletOf(name);
    // The signed bytes bind the block hash to its height, slot, attempt, leader and round. The hop
    // is not among them, so a relay can raise it without making the signature invalid.
    a.signature = w.Sign(core::VNextAttestationSignBytes(
                             a.block_index, a.slot, a.attempt, a.prev_hash, hash, a.leader,
                             a.validator_set_hash, a.committee_hash, a.round_id))
                      .value();
    a.public_key = w.public_key();
    a.hop = hop;
    return a;
  }

  // A bare peer linked to the node (with a handshake, so the node knows it by name).
  std::unique_ptr<RawPeer> Linked(const std::string& name, size_t wallet) {
    // The ping comes last because the node handles messages on its own threads: once it is
    // answered, the handshake sent before it has been dealt with. The tests use the same
    // send-then-ping pattern before they check a result.
    auto peer = Peer(name);
    peer->Connect(*node_);
    peer->Send(*node_, network::msg::kHandshake,
               peer->Handshake(PeerWallet(wallet), tip_.index + 1, tip_.hash, "validator"));
    peer->PingAndWait(*node_);
    return peer;
  }

  // Returns a copy, so the caller can compare it without the lock while the node may still append.
  std::vector<uint64_t> SyncBehindCalls() {
    std::lock_guard l(mu_);
    return sync_behind_;
  }
  std::vector<std::pair<uint64_t, p2p::PeerId>> Rejected() {
    std::lock_guard l(mu_);
    return rejected_;
  }

  // Wallets 2, 4 and 5 are left out on purpose of this map: tests use them for peers and signers
  // that are not validators of the round.
  const std::map<std::string, size_t> wallets_{{"lead", 0}, {"carol", 1}, {"bravo", 3}};
  core::Block tip_;
  std::shared_ptr<const consensus::RoundInfo> round_;
  std::mutex mu_;
  std::vector<uint64_t> sync_behind_;
  std::vector<std::pair<uint64_t, p2p::PeerId>> rejected_;
  // Last: its tasks may call back into the fields above until it is gone.
  std::unique_ptr<Node> node_;
};

// ---- Proposals

TEST_F(RoundFlowTest, ProposalRefusalsAndTheWindow) {
  SetUpRound();
  auto peer = Linked("sender", 2);
  // The clock is placed relative to this deadline in each case. A proposal 7 s after it is still
  // accepted and one 8 s after it is refused, so the two late cases enclose the end of the window.
  const util::WallTime deadline =
      config::ConsensusAttemptDeadlineForSlot(round_->slot, round_->attempt);
  struct Case {
    // The expected text is a piece of a log line. It is counted before and after the message,
    // since earlier cases may have logged the same text: both signature cases expect the same
    // reason.
    const char* name;
    bool sign;
    const core::Wallet* signer;
    util::Nanos after_deadline;  // the clock when the proposal arrives
    const char* expected;
  };
  const Case cases[] = {
      {"unsigned", false, nullptr, -5s, "reason=proposal_signature_invalid"},
      {"foreign key", true, &PeerWallet(2), -5s, "reason=proposal_signature_invalid"},
      {"8 s late", true, nullptr, 8s, "reason=proposal_window_elapsed"},
      {"7 s late", true, nullptr, 7s, "BlockProposal akzeptiert"},
  };
  // Each case gets a new nonce and with it a new hash, so none of them can be taken for a repeat
  // of the one before.
  uint64_t nonce = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetWall(deadline + std::chrono::duration_cast<std::chrono::seconds>(c.after_deadline));
    const int before = CountLogs(c.expected);
    const network::BlockProposalPayload p = Proposal(++nonce, c.signer, c.sign);
    peer->Send(*node_, network::msg::kBlockProposal, p);
    peer->PingAndWait(*node_);
    EXPECT_EQ(CountLogs(c.expected), before + 1);
    // Nothing refused is remembered as a round.
    EXPECT_EQ(node_->ProposalRoundInfo(p.block.hash).has_value(),
              std::string_view(c.expected) == "BlockProposal akzeptiert");
  }
}

// First floods the node with forged proposals, then sends one valid proposal from three peers. The
// single acceptance shows that the forgeries neither pass nor keep the valid one out, and that
// repeats from other peers are not handled again.
TEST_F(RoundFlowTest, ProposalsAreExaminedOnceAndOnlyValidOnesRelayed) {
  SetUpRound();
  auto a = Linked("peer-a", 2);
  auto b = Linked("peer-b", 4);
  auto c = Linked("peer-c", 5);
  Observer relayed(*c, network::msg::kBlockProposal);

  // Forgeries are never passed on: a foreign key, or the leader's signature of another block.
  const network::BlockProposalPayload foreign = Proposal(999, &PeerWallet(2));
  // Signed by the real leader, but over another block's hash. Copied into a forgery it has the
  // right key and a signature that does not match.
  const network::BlockProposalPayload other = Proposal(998);
  // The nonces 1000 to 1999 give every forgery its own hash, so each has to be judged for itself.
  // Even ones carry the foreign wallet's signature and key, odd ones those of the leader's other
  // block.
  for (int i = 0; i < 1000; ++i) {
    network::BlockProposalPayload forged = Proposal(1000 + i, nullptr, false);
    const network::BlockProposalPayload& from = i % 2 == 0 ? foreign : other;
    forged.signature = from.signature;
    forged.public_key = from.public_key;
    a->Send(*node_, network::msg::kBlockProposal, forged);
  }
  // One ping after the whole batch is enough to wait until the forgeries before it are handled.
  a->PingAndWait(*node_);

  // One valid proposal from three peers: handled and relayed once.
  const network::BlockProposalPayload p = Proposal(7);
  // Peer a goes first and c last. Peer c is also the observer, so its own copy must not lead to a
  // second relay either.
  for (RawPeer* from : {a.get(), b.get(), c.get()}) {
    from->Send(*node_, network::msg::kBlockProposal, p);
    from->PingAndWait(*node_);
  }
  EXPECT_EQ(CountLogs("BlockProposal akzeptiert"), 1);
  // Waits for the first relay, then lets one more ping round pass so that a second one would have
  // time to arrive. Checking for exactly one straight away could pass too early.
  EXPECT_TRUE(Eventually([&] { return relayed.count() >= 1; }));
  c->PingAndWait(*node_);
  EXPECT_EQ(relayed.count(), 1);
}

// Handles a proposal, adds its block to the chain, then makes the node forget that it has seen the
// proposal and sends it again. The node must recognise its own earlier attestation and must take
// the known block neither for a conflict nor for a reason to reject.
TEST_F(RoundFlowTest, AProposalReplayedAfterItsBlockIsAttestedAgainWithoutConflict) {
  SetUpRound();
  auto peer = Linked("sender", 2);
  // The proposal's block, as the leader builds it, accepted by the maker's chain too.
  network::BlockProposalPayload p = Proposal(0);
  // The lambda reads p.block while it still holds the old proposal; the new block is assigned only
  // after NextEdited has returned. The edited fields carry the round's data, so the node finds the
  // block consistent with its own round.
  p.block = maker_.NextEdited([&](core::Block& b) {
    const core::Block& want = p.block;
    b.timestamp = want.timestamp;
    b.miner_name = want.miner_name;
    b.miner_address = want.miner_address;
    b.validators = want.validators;
    b.validators_null = false;
    b.attestation_committee = want.attestation_committee;
    b.consensus_round_id = want.consensus_round_id;
  });
  // Proposal signed the hash of the block that has just been replaced, so the new hash needs a new
  // signature.
  p.signature = WalletOf(round_->leader).Sign(p.block.hash).value();
  peer->Send(*node_, network::msg::kBlockProposal, p);
  peer->PingAndWait(*node_);
  ASSERT_EQ(CountLogs("BlockProposal akzeptiert"), 1);
  // The node attests on a task of its own. Without this wait the block could be added before the
  // attestation exists, and the replay would then meet a different state.
  ASSERT_TRUE(
      Eventually([&] { return engine_.attestations().GetAttestationCount(p.block.hash) == 1; }));
  ASSERT_TRUE(node_->ReceiveBlock(p.block, round_->leader));

  // A full relay set starts again, so the same proposal is handled once more.
  for (int i = 0; i <= 201; ++i)
    node_->MarkRelayedOnce(Node::RelaySet::kProposals, "k" + std::to_string(i));
  peer->Send(*node_, network::msg::kBlockProposal, p);
  peer->PingAndWait(*node_);
  // The signer finds that it has already attested this very hash. The line therefore comes without
  // conflicting_hash, and the collector still counts one vote.
  EXPECT_TRUE(Eventually([&] { return CountLogs("reason=already_attested_local") == 1; }));
  EXPECT_EQ(CountLogs("conflicting_hash"), 0);
  EXPECT_EQ(CountLogs("reason=proposal_existing_block"), 0);
  EXPECT_EQ(engine_.attestations().GetAttestationCount(p.block.hash), 1);
}

// Sends two different proposals that lie one block beyond the next height, on an unknown
// predecessor. Each is logged and rejected by itself, but the clock is not moved between them, so
// the request for a sync falls into one window and is made once.
TEST_F(RoundFlowTest, ProposalOnAnotherPrevHashAsksForSyncOncePer15Seconds) {
  SetUpRound();
  auto peer = Linked("sender", 2);
  for (uint64_t nonce : {1, 2}) {
    network::BlockProposalPayload p = Proposal(nonce);
    // Moving the block changes its hash, so hash and signature are made again; otherwise the
    // proposal would not reach the check of its predecessor with a valid signature.
    p.block.index = tip_.index + 2;
    p.block.prev_hash = std::string(64, 'e');
    p.block.hash = p.block.CalculateHash();
    p.signature = WalletOf(round_->leader).Sign(p.block.hash).value();
    peer->Send(*node_, network::msg::kBlockProposal, p);
    peer->PingAndWait(*node_);
  }
  EXPECT_EQ(CountLogs("reason=proposal_prevhash_mismatch"), 2);
  ASSERT_TRUE(Eventually([&] { return !SyncBehindCalls().empty(); }));
  // The next block would be tip_.index + 1 and the proposals have tip_.index + 2, so the callback
  // reports one block behind.
  EXPECT_EQ(SyncBehindCalls(), (std::vector<uint64_t>{1}));
  // Both are reported as rejects of the peer the proposals came from.
  const std::pair<uint64_t, p2p::PeerId> reject{tip_.index + 2, peer->id()};
  EXPECT_EQ(Rejected(), (std::vector<std::pair<uint64_t, p2p::PeerId>>{reject, reject}));
}

// ---- Attestations

TEST_F(RoundFlowTest, AttestationsCountOnlyUnderTheValidatorsKeyAndRelayFirstHandOnce) {
  SetUpRound();
  auto sender = Linked("sender", 2);
  auto watcher = Linked("watcher", 4);
  Observer relayed(*watcher, network::msg::kBlockAttestation);
  const network::BlockProposalPayload p = Proposal(9);
  sender->Send(*node_, network::msg::kBlockProposal, p);
  sender->PingAndWait(*node_);
  ASSERT_TRUE(node_->ProposalRoundInfo(p.block.hash).has_value());
  consensus::AttestationCollector& votes = engine_.attestations();
  // The node attests the accepted proposal itself (on a task).
  ASSERT_TRUE(Eventually([&] { return votes.GetAttestationCount(p.block.hash) == 1; }));
  // The committee has three members. Without the node itself two remain, one for the forged and
  // the already relayed vote, the other for the first-hand one.
  std::vector<std::string> others;
  for (const std::string& n : round_->attestation_committee) {
    if (n != "bravo") others.push_back(n);
  }
  // Stops the test here if the committee is different, because both elements are indexed below.
  ASSERT_EQ(others.size(), 2u);

  // Another key for a committee member: not counted, no evidence, no relay.
  sender->Send(*node_, network::msg::kBlockAttestation,
               Attestation(others[0], p.block.hash, 0, &PeerWallet(2)));
  sender->PingAndWait(*node_);
  // Only the node's own vote is counted. The forged one also leaves no evidence behind, since
  // otherwise a stranger's signature could accuse a validator.
  EXPECT_EQ(votes.GetAttestationCount(p.block.hash), 1);
  EXPECT_EQ(CountLogs(" — ungueltige Signatur"), 1);
  EXPECT_TRUE(engine_.equivocations().GetEvidence().empty());

  // A relayed copy counts but goes no further.
  sender->Send(*node_, network::msg::kBlockAttestation, Attestation(others[0], p.block.hash, 1));
  sender->PingAndWait(*node_);
  // The same member and hash as in the forged vote. That this one counts shows that a refused vote
  // does not use up the member's place.
  EXPECT_EQ(votes.GetAttestationCount(p.block.hash), 2);

  // A first-hand one counts and is relayed once, also when it comes twice.
  const network::BlockAttestationPayload first = Attestation(others[1], p.block.hash, 0);
  sender->Send(*node_, network::msg::kBlockAttestation, first);
  sender->Send(*node_, network::msg::kBlockAttestation, first);
  sender->PingAndWait(*node_);
  EXPECT_EQ(votes.GetAttestationCount(p.block.hash), 3);
  // Four attestations were sent: the forged one and the repeat are not logged as received, which
  // leaves one for each of the two members.
  EXPECT_EQ(CountLogs("Attestierung empfangen"), 2);
  EXPECT_TRUE(Eventually([&] { return relayed.Attestations(others[1], 1) >= 1; }));
  // Relays go out on tasks of their own, after the handler; a second ping round settles them.
  sender->PingAndWait(*node_);
  watcher->PingAndWait(*node_);
  EXPECT_EQ(relayed.Attestations(others[1], 1), 1);
  // The forged vote was sent with hop 0, so a relay of it would show up here with hop 1, like the
  // relay of the first-hand vote above.
  EXPECT_EQ(relayed.Attestations(others[0], 1), 0);
  EXPECT_EQ(relayed.Attestations(others[0], 0), 0);
}

// A member attests x, then y, then y again for the same height and attempt. The second vote
// conflicts with the first and is reported; the third only repeats a known conflict and must add
// neither an event nor evidence.
TEST_F(RoundFlowTest, ADoubleVoteIsReportedOncePerConflictingVote) {
  SetUpRound();
  auto sender = Linked("sender", 2);
  std::string member;
  for (const std::string& n : round_->attestation_committee) {
    if (n != "bravo") member = n;
  }
  ASSERT_FALSE(member.empty());
  // Made-up hashes are enough: no proposal is sent in this test, so the conflict is found from the
  // votes alone.
  const std::string x(64, 'a');
  const std::string y(64, 'b');
  for (const std::string* hash : {&x, &y, &y}) {
    sender->Send(*node_, network::msg::kBlockAttestation, Attestation(member, *hash, 1));
  }
  sender->PingAndWait(*node_);
  int events = 0;
  // TryPop empties the queue without waiting, which is sound only because the ping above has let
  // the handlers finish. Events of other types are skipped.
  while (std::optional<NodeEvent> e = node_->events().TryPop()) {
    if (e->type != "equivocation_detected") continue;
    ++events;
    EXPECT_EQ(e->data.at("validator_name").as_string(), member);
    EXPECT_EQ(e->data.at("block_hash_a").as_string(), x);
    EXPECT_EQ(e->data.at("block_hash_b").as_string(), y);
  }
  EXPECT_EQ(events, 1);
  EXPECT_EQ(engine_.equivocations().GetEvidence().size(), 1u);
}

// Calls the signer directly, without a proposal or a peer. It must remember its choice for the
// slot: another hash is refused and gets no vote, while the same hash may be sent again without
// counting twice.
TEST_F(RoundFlowTest, TheSignerNeverSignsTwoHashesForOneSlot) {
  SetUpRound();
  consensus::AttestationCollector& votes = engine_.attestations();
  const std::string x(64, 'a');
  const std::string y(64, 'b');
  const uint64_t h = tip_.index + 1;
  node_->SignAndBroadcastAttestationForAttempt(x, h, tip_.hash, round_->slot, round_->attempt);
  node_->SignAndBroadcastAttestationForAttempt(y, h, tip_.hash, round_->slot, round_->attempt);
  EXPECT_EQ(votes.GetAttestationCount(x), 1);
  EXPECT_EQ(votes.GetAttestationCount(y), 0);
  EXPECT_EQ(CountLogs("reason=already_attested_local"), 1);
  // The refusal names the hash signed first, cut to 16 characters, and not the one that was asked
  // for.
  EXPECT_EQ(CountLogs("conflicting_hash=" + x.substr(0, 16)), 1);
  // The same hash again is sent again, counted once.
  node_->SignAndBroadcastAttestationForAttempt(x, h, tip_.hash, round_->slot, round_->attempt);
  EXPECT_EQ(votes.GetAttestationCount(x), 1);
  EXPECT_EQ(CountLogs("reason=already_attested_local"), 2);
  // Block index 0 is never signed.
  node_->SignAndBroadcastAttestationForAttempt(x, 0, tip_.hash, round_->slot, round_->attempt);
  EXPECT_EQ(CountLogs("reason=missing_strict_consensus_context"), 1);
}

// ---- The builder's guards

class BuilderGuardTest : public RoundFlowTest {
 protected:
  // A round of this node over a committee of five, two of whom (bravo and one linked peer)
  // are reachable.
  consensus::RoundInfo FiveMemberRound() {
    // The node is the leader, so it builds the block itself. The height is taken from the round
    // field, and dave and erin are never linked, so they stay unreachable. Deadline and slot start
    // keep their defaults; tests that need them set them.
    consensus::RoundInfo r;
    r.round = tip_.index + 1;
    r.slot = round_->slot;
    r.attempt = round_->attempt;
    r.leader = "bravo";
    r.validators = {"bravo", "carol", "dave", "erin", "lead"};
    r.attestation_committee = r.validators;
    return r;
  }

  // Runs the build on a thread and moves the clock until it returns.
  void Build(const consensus::RoundInfo& r, const std::function<void()>& while_waiting = {}) {
    // The build waits for votes by the node's clock, which moves only when a test moves it. It
    // therefore runs on a thread of its own while this one advances the time.
    std::atomic<bool> done{false};
    std::thread t([&] {
      node_->MineBlockForRound(r);
      done.store(true);
    });
    if (while_waiting) {
      // Waits until the node shows a height under construction, so the callback acts during the
      // build and not before it. A build that has already ended also ends this wait.
      ASSERT_TRUE(Eventually([&] { return done.load() || node_->building_height() != 0; }));
      while_waiting();
    }
    // At most 600 steps of 100 ms, which is 60 s on the node's clock. The real pause of 2 ms in
    // each step gives the building thread time to react to the new time.
    for (int i = 0; i < 600 && !done.load(); ++i) {
      clock_.Advance(100ms);
      std::this_thread::sleep_for(2ms);
    }
    t.join();
  }
};

// Runs the same round twice with two of five members reachable. With a tip 10 s old the usual
// majority of 3 is required and nothing is proposed. With a tip 40 s old a quorum of 2 is enough
// to propose, but carol never attests, so the build ends with the node's own vote, 1 of 2.
TEST_F(BuilderGuardTest, CommitteeReadinessByTipAge) {
  SetUpRound();
  auto carol = Linked("carol", 1);
  Observer proposals(*carol, network::msg::kBlockProposal);
  const uint64_t h = tip_.index + 1;
  struct Case {
    const char* name;
    int64_t tip_age;
    bool link_carol;
    const char* reason;  // prefix of the abort reason
    const char* line;
  };
  const Case cases[] = {
      {"fresh tip, 2 of 5", 10, true, "committee_readiness_miss height=%d reachable=2 required=3",
       "COMMITTEE-READINESS-MISS:"},
      {"stuck tip, 2 of 5", 40, true, "full_attestation_no_quorum height=%d count=1 required=2",
       "STUCK-EMERGENCY-QUORUM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The age is counted from the tip's own timestamp, so this replaces the time that SetUpRound
    // chose.
    clock_.SetWall(util::WallTime(std::chrono::seconds(tip_.timestamp + c.tip_age)));
    Build(FiveMemberRound());
    // Only the start of the reason is compared, because more details may follow it.
    EXPECT_TRUE(node_->GetLastMineAbortReason().starts_with(util::Format(c.reason, h)))
        << node_->GetLastMineAbortReason();
    EXPECT_GE(CountLogs(c.line), 1);
    EXPECT_EQ(node_->building_height(), 0u);
    // Both cases build the same height, so the guard is cleared to keep the first attempt from
    // influencing the second.
    node_->ResetAttestationMiningGuard();
  }
  // The stuck case proposed with the reduced quorum.
  EXPECT_TRUE(Eventually([&] { return proposals.count() >= 1; }));
}

// The tip is as old as in the stuck case above, but no peer is linked and the node reaches only
// itself. One is less than the reduced minimum of 2, so the abort reason names the usual
// requirement of 3 again.
TEST_F(BuilderGuardTest, OneReachableMemberOfAStuckChainIsBelowTheEmergencyMinimum) {
  SetUpRound();
  clock_.SetWall(util::WallTime(std::chrono::seconds(tip_.timestamp + 40)));
  Build(FiveMemberRound());
  EXPECT_TRUE(node_->GetLastMineAbortReason().starts_with(
      util::Format("committee_readiness_miss height=%d reachable=1 required=3", tip_.index + 1)))
      << node_->GetLastMineAbortReason();
  EXPECT_EQ(CountLogs("reachable=1 < min=2"), 1);
}

// While the node waits for votes on its own block, a peer delivers another block of the same
// height. The build must then give up and release its guard for that height, but must not leave
// mining stopped.
TEST_F(BuilderGuardTest, APeerBlockOfTheHeightEndsTheWaitAndClearsTheGuard) {
  SetUpRound();
  auto carol = Linked("carol", 1);
  clock_.SetWall(util::WallTime(std::chrono::seconds(tip_.timestamp + 40)));
  // Made by the maker's chain, so it is a complete successor of the shared tip and differs from
  // the block the node is building.
  const core::Block peer_block = maker_.Next();
  ASSERT_EQ(peer_block.index, tip_.index + 1);
  Build(FiveMemberRound(), [&] {
    // Waits for the log line of the vote wait. A block sent earlier could arrive before the wait
    // has begun and would not test how it is interrupted.
    ASSERT_TRUE(Eventually([&] { return CountLogs("warte auf Committee-Quorum") >= 1; }));
    carol->Send(*node_, network::msg::kNewBlock, network::BlockPayload{peer_block},
                peer_block.index + 1);
  });
  EXPECT_TRUE(node_->GetLastMineAbortReason().starts_with(
      util::Format("full_attestation_no_quorum height=%d", tip_.index + 1)))
      << node_->GetLastMineAbortReason();
  EXPECT_FALSE(node_->AttestationMiningGuardActive(tip_.index + 1, clock_.Now()).active);
  // The stop signal stays open: the next build is not refused.
  EXPECT_FALSE(node_->stop_mining_signal()->IsClosed());
}

// With a committee of one, the node's own vote is the full quorum, so the block is committed
// without any peer. Statistics, chain and guard are then checked for the traces of one successful
// build.
TEST_F(BuilderGuardTest, ALoneLeaderCommitsOnItsOwnAttestation) {
  SetUpRound();
  clock_.SetWall(util::WallTime(std::chrono::seconds(tip_.timestamp + 10)));
  consensus::RoundInfo r = FiveMemberRound();
  r.validators = r.attestation_committee = {"bravo"};
  // Taken before the build, because the node may have counted blocks while it was set up; only the
  // increase by one is checked.
  const uint64_t seen = node_->promotion_fields().blocks_seen;
  const util::MonoTime start = clock_.MonotonicNow();
  Build(r);
  // An empty reason stands for a build that was not aborted.
  EXPECT_EQ(node_->GetLastMineAbortReason(), "");
  EXPECT_EQ(node_->building_height(), 0u);
  EXPECT_EQ(node_->mining_stats().blocks_mined, 1u);
  EXPECT_EQ(node_->promotion_fields().blocks_seen, seen + 1);
  const core::Block block = *node_->chain()->GetLastBlock();
  EXPECT_EQ(block.index, tip_.index + 1);
  EXPECT_EQ(block.block_attestations, std::vector<std::string>{"bravo"});
  EXPECT_EQ(block.quorum_required, 1);
  // The grace aims at two votes, so it runs its whole length before the commit.
  EXPECT_GE(clock_.MonotonicNow() - start, util::Nanos(6s));
  EXPECT_FALSE(node_->AttestationMiningGuardActive(block.index, clock_.Now()).active);
}

// Both rounds are refused before anything is waited for, so the builder is called on this thread
// and the clock need not move.
TEST_F(BuilderGuardTest, ReasonsBeforeTheAssembly) {
  SetUpRound();
  consensus::RoundInfo late = FiveMemberRound();
  late.attempt_deadline = clock_.Now() - 1s;
  // The reason is expected to show 42 as the height as well, so the height comes from the round
  // and not from the chain.
  late.round = 42;
  late.attempt = 3;
  node_->MineBlockForRound(late);
  EXPECT_EQ(node_->GetLastMineAbortReason(),
            "attempt_deadline_elapsed height=42 round=42 attempt=3");

  consensus::RoundInfo empty = FiveMemberRound();
  empty.attestation_committee.clear();
  node_->MineBlockForRound(empty);
  EXPECT_EQ(node_->GetLastMineAbortReason(),
            util::Format("attestation_committee_empty height=%d round=%d attempt=%d",
                         tip_.index + 1, tip_.index + 1, round_->attempt));
}

// ---- Assembly

class AssemblyTest : public RoundFlowTest {
 protected:
  // A transfer signed by wallet `from`, stamped now.
  core::Transaction Transfer(const core::Wallet& from, const std::string& to, uint64_t amount,
                             uint64_t fee = 1000, uint64_t nonce = 0) {
    core::Transaction tx;
    tx.type = std::string(core::kTxTransfer);
    tx.from = from.address();
    tx.to = to;
    tx.amount = amount;
    tx.fee = fee;
    tx.timestamp = clock_.UnixSeconds();
    tx.nonce = nonce;
    // The hash is made before the signature and after the fields it covers. A caller that wants
    // two otherwise equal transactions in the pool must give them different nonces.
    tx.hash = tx.CalculateHash();
    // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that returns
    // void.
    EXPECT_TRUE(from.SignTransaction(&tx).ok());
    return tx;
  }
  // The general form of Transfer for other transaction types. The recipient may stay empty, as it
  // does for names and DID updates, while a proof names the offender there.
  core::Transaction Signed(const core::Wallet& from, std::string_view kind, uint64_t amount,
                           uint64_t fee, std::string data, uint64_t nonce = 0,
                           std::string to = "") {
    core::Transaction tx;
    tx.type = std::string(kind);
    tx.from = from.address();
    tx.to = std::move(to);
    tx.amount = amount;
    tx.fee = fee;
    tx.timestamp = clock_.UnixSeconds();
    tx.data = std::move(data);
    tx.nonce = nonce;
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(from.SignTransaction(&tx).ok());
    return tx;
  }
  static std::vector<std::string> Hashes(const std::vector<core::Transaction>& txs) {
    std::vector<std::string> out;
    for (const auto& tx : txs) out.push_back(tx.hash);
    return out;
  }
};

// Checks how one reward is divided between the proposer and the other validators. The proposer
// gets 64 or 74 percent depending on the role, and the others share what is left up to 99 percent:
// 35 or 25 percent, in equal parts.
TEST_F(AssemblyTest, RewardSplitByRole) {
  SetUpRound();
  const uint64_t h = tip_.index + 1;
  const uint64_t reward = config::CalculateBlockReward(h);
  consensus::RoundInfo r;
  // The own address stands second on purpose, so leaving it out must close the gap without
  // changing the order of the others.
  r.validator_addresses = {PeerWallet(0).address(), PeerWallet(3).address(),
                           PeerWallet(1).address(), PeerWallet(2).address()};
  struct Case {
    std::string role;
    uint64_t proposer_percent;
  };
  for (const Case& c : {Case{"validator", 64}, Case{"validator-premium", 74}}) {
    SCOPED_TRACE(c.role);
    node_->SetRole(c.role);
    const Node::BlockAssembly a = node_->AssembleBlock(r, tip_);
    const uint64_t p = reward * c.proposer_percent / 100;
    // Integer arithmetic in the same order as the expected split: first the percentage, then the
    // division by three, each rounded down. Another order could differ by a unit.
    const uint64_t each = reward * (99 - c.proposer_percent) / 100 / 3;
    EXPECT_EQ(a.proposer_amount, p);
    // One reward for the proposer and one for each of the three others; the pool holds nothing
    // here.
    ASSERT_EQ(a.block.transactions.size(), 4u);
    EXPECT_EQ(a.block.transactions[0].to, node_->address());
    EXPECT_EQ(a.block.transactions[0].amount, p);
    // The three other validators in the round's order; the own address is left out.
    EXPECT_EQ(a.block.transactions[1].to, PeerWallet(0).address());
    EXPECT_EQ(a.block.transactions[2].to, PeerWallet(1).address());
    EXPECT_EQ(a.block.transactions[3].to, PeerWallet(2).address());
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(a.block.transactions[i].amount, each);
    EXPECT_EQ(a.block.index, h);
    EXPECT_EQ(a.block.prev_hash, tip_.hash);
    EXPECT_GT(a.block.timestamp, tip_.timestamp);
  }
  // Only the own address: both shares to it.
  r.validator_addresses = {node_->address()};
  node_->SetRole("validator");
  const Node::BlockAssembly own = node_->AssembleBlock(r, tip_);
  // With nobody to share with, the 35 percent are not lost: they go to the node as a second,
  // undivided reward.
  ASSERT_EQ(own.block.transactions.size(), 2u);
  EXPECT_EQ(own.block.transactions[1].to, node_->address());
  EXPECT_EQ(own.block.transactions[1].amount, reward * 35 / 100);
}

// A block after empty ones also pays out their rewards, but reaches back over ten at most. Twelve
// empty blocks lie on top of the chain, so the two oldest of them must not be counted.
TEST_F(AssemblyTest, CarryOverOfAtMostTenEmptyBlocks) {
  maker_.Extend(3);
  for (int i = 0; i < 12; ++i) maker_.NextEdited([](core::Block& b) { b.is_empty = true; });
  // The node gets the maker's whole chain, so its tip is the last of the empty blocks.
  SetUpRound(maker_.Height());
  ASSERT_TRUE(tip_.is_empty);
  const uint64_t h = tip_.index + 1;
  uint64_t reward = config::CalculateBlockReward(h);
  // Runs from the tip down to tip_.index - 9, which makes ten blocks, and adds them to the reward
  // of the new block itself.
  for (uint64_t i = tip_.index; i > tip_.index - 10; --i) reward += config::CalculateBlockReward(i);
  const Node::BlockAssembly a = node_->AssembleBlock(consensus::RoundInfo{}, tip_);
  // The percentage is taken from the whole sum and not block by block, which could round
  // differently.
  EXPECT_EQ(a.proposer_amount, reward * 64 / 100);
  EXPECT_EQ(CountLogs(util::Format("von 10 leeren Bloecken zum Block #%d addiert", h)), 1);
}

// Fills the pool with transfers that depend on each other and with two names, then checks what one
// assembly admits. Balances are carried along within the block: a credit can be spent at once, and
// a debit lowers what later transactions may use.
TEST_F(AssemblyTest, AdmissionAgainstWorkingBalances) {
  SetUpRound(40);
  // The maker's miner (wallet 0) holds the block rewards; wallet 4 holds nothing.
  const core::Wallet& rich = PeerWallet(0);
  const core::Wallet& empty = PeerWallet(4);
  const uint64_t funds = node_->chain()->GetBalance(rich.address());
  // Enough for the name's fee and the transfer: the name (highest fee) is examined first.
  ASSERT_GT(funds, 2'500'000'000u + 1'000'000u);
  ASSERT_EQ(node_->chain()->GetBalance(empty.address()), 0u);
  core::TxPool& pool = node_->chain()->Pool();

  // Wallet 4 starts with nothing and receives 500,000. Its first transfer takes 400,000 plus a fee
  // of 1,000 and leaves 99,000, so the next one, which needs 201,000, is not covered.
  const core::Transaction a_to_b = Transfer(rich, empty.address(), 500'000);
  const core::Transaction b_to_c = Transfer(empty, PeerWallet(5).address(), 400'000);
  const core::Transaction overdraw = Transfer(empty, PeerWallet(5).address(), 200'000, 1000, 1);
  // amount + fee would wrap around: covered by no balance.
  const core::Transaction wraps = Transfer(rich, empty.address(), UINT64_MAX, 2, 2);
  // Both names pay the same fee and differ in length: three characters are refused, four are
  // admitted.
  const core::Transaction short_name =
      Signed(rich, core::kTxNameRegister, 0, 2'500'000'000, R"({"name":"abc"})");
  // The data is not hashed: another nonce keeps the two names apart.
  const core::Transaction four_name =
      Signed(rich, core::kTxNameRegister, 0, 2'500'000'000, R"({"name":"abcd"})", 1);
  for (const auto& tx : {a_to_b, b_to_c, overdraw, wraps, short_name, four_name}) {
    // The pool takes all six, so whatever is missing from the block was turned away by the
    // assembly and not earlier.
    ASSERT_TRUE(pool.AddTransaction(tx)) << tx.type;
  }
  consensus::RoundInfo r;
  const Node::BlockAssembly a = node_->AssembleBlock(r, tip_);
  const std::vector<std::string> accepted = Hashes(a.accepted);
  auto has = [&](const core::Transaction& tx) {
    return std::find(accepted.begin(), accepted.end(), tx.hash) != accepted.end();
  };
  EXPECT_TRUE(has(a_to_b));
  EXPECT_TRUE(has(b_to_c));  // covered by the first transfer's credit
  EXPECT_FALSE(has(overdraw));
  EXPECT_FALSE(has(wraps));
  EXPECT_FALSE(has(short_name));
  EXPECT_TRUE(has(four_name));
  // Skipped ones stay for a later block; refused names leave the pool.
  const std::vector<std::string> pending = Hashes(pool.Pending());
  auto pooled = [&](const core::Transaction& tx) {
    return std::find(pending.begin(), pending.end(), tx.hash) != pending.end();
  };
  // Money may still arrive for these two, so they are skipped and kept, whereas the refused name
  // is removed.
  EXPECT_TRUE(pooled(overdraw));
  EXPECT_TRUE(pooled(wraps));
  EXPECT_FALSE(pooled(short_name));
  EXPECT_TRUE(pooled(a_to_b));  // admitted ones leave only with the commit
}

TEST_F(AssemblyTest, AtMostTwoEquivocationProofsPerBlock) {
  SetUpRound();
  const core::Wallet& rich = PeerWallet(0);
  core::TxPool& pool = node_->chain()->Pool();
  std::vector<core::Transaction> proofs;
  uint64_t nonce = 10;
  // Three different offenders, so the limit that takes effect is the one per block and not one per
  // offender.
  for (size_t offender : {1, 2, 4}) {
    const core::Wallet& w = PeerWallet(offender);
    core::EquivocationProofData d;
    d.offender_address = w.address();
    d.block_index = tip_.index;
    d.prev_hash = std::string(64, 'c');
    d.block_hash_a = std::string(64, 'a');
    d.block_hash_b = std::string(64, 'b');
    // Both signatures are by one key over the same height, predecessor and attempt, and only the
    // block hash differs. That combination is what proves the double vote.
    d.signature_a =
        w.Sign(core::AttestationSignBytes(d.block_hash_a, d.block_index, d.prev_hash, d.attempt))
            .value();
    d.signature_b =
        w.Sign(core::AttestationSignBytes(d.block_hash_b, d.block_index, d.prev_hash, d.attempt))
            .value();
    d.public_key_a = d.public_key_b = w.public_key();
    // Makes sure that each proof is valid by itself, so that only the limit can keep the third one
    // out.
    ASSERT_TRUE(core::VerifyEquivocationProof(d).ok());
    // One sender pays for all three, with the rising nonces 11, 12 and 13.
    proofs.push_back(
        Signed(rich, core::kTxEquivocationProof, 0, 100'000, d.ToJSON(), ++nonce, w.address()));
    ASSERT_TRUE(pool.AddTransaction(proofs.back()));
  }
  const Node::BlockAssembly a = node_->AssembleBlock(consensus::RoundInfo{}, tip_);
  EXPECT_EQ(a.accepted.size(), 2u);
  // The third is neither in the block nor dropped: it waits for the next one.
  EXPECT_EQ(pool.Count(), 3u);
}

// The pool accepts the transfer by the node's current time, but the assembly judges it by the time
// of the block. Too old for that, it is removed and not merely skipped, since a later block could
// not take it either.
TEST_F(AssemblyTest, TransactionsOutsideTheBlocksReplayWindowLeaveThePool) {
  SetUpRound(40);
  core::TxPool& pool = node_->chain()->Pool();
  const core::Transaction tx = Transfer(PeerWallet(0), PeerWallet(4).address(), 1000);
  ASSERT_TRUE(pool.AddTransaction(tx));
  // The block is stamped at its slot's start; the transfer is too old for that time.
  consensus::RoundInfo later;
  // Lies 60 s beyond the greatest age, counted from the transfer's own timestamp. The clock itself
  // is not moved.
  later.slot_start = clock_.Now() + std::chrono::seconds(core::kTxMaxAgeSeconds + 60);
  const Node::BlockAssembly a = node_->AssembleBlock(later, tip_);
  EXPECT_TRUE(a.accepted.empty());
  EXPECT_EQ(pool.Count(), 0u);
  EXPECT_EQ(CountLogs("Zeitstempel ausserhalb des Gueltigkeitsfensters"), 1);
}

// Tests both sides of the limit: 2048 bytes of data pass and 2049 are too many.
TEST_F(AssemblyTest, DIDUpdateSizeLimit) {
  SetUpRound();
  const core::Wallet& rich = PeerWallet(0);
  core::TxPool& pool = node_->chain()->Pool();
  struct Case {
    size_t size;
    bool too_big;
  };
  for (const Case& c : {Case{2048, false}, Case{2049, true}}) {
    SCOPED_TRACE(c.size);
    const std::string prefix = R"({"display_name":")";
    // The 2 that is subtracted is the closing quote and brace, so the finished JSON text has
    // exactly the wanted size.
    const std::string data = prefix + std::string(c.size - prefix.size() - 2, 'x') + "\"}";
    ASSERT_EQ(data.size(), c.size);
    const core::Transaction tx = Signed(rich, core::kTxDidUpdate, 0, 10'000'000, data);
    ASSERT_TRUE(pool.AddTransaction(tx));
    const int before = CountLogs("DIDUpdate Data zu gross");
    (void)node_->AssembleBlock(consensus::RoundInfo{}, tip_);
    EXPECT_EQ(CountLogs("DIDUpdate Data zu gross") - before, c.too_big ? 1 : 0);
    // Both cases use the same sender, fee and nonce, and the data is not part of the hash. The
    // first transaction must therefore be gone before the second is added.
    pool.RemoveTransactions(std::span<const core::Transaction>(&tx, 1));
  }
}

}  // namespace
}  // namespace zovuduv::node::testing
