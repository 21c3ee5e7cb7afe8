/*
 * Tests the message side of the V2 consensus rounds: how proposals, attestations and final blocks
 * are checked, deduplicated, relayed, counted and pruned. The first tests drive the collector,
 * dedup table, signature memo and task queue directly under races and floods. The later ones
 * deliver payloads to nodes of one manager, call Settle before reading what a remote peer
 * received, and compare that with the log lines and the slot engine's state. Nodes of one process
 * share the message state, so one node's work spares the others a repeat. The last test joins two
 * managers over real hosts, where attestations have to cross the network to reach the quorum.
 */
#include "node/rounds/consensus_v2_p2p.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/wallet/address.h"
#include "node/manager/consensus_v2_test_support.h"
#include "util/format.h"
#include "util/strings.h"

namespace zovuduv::node::testing {
namespace {

// ---- Collector, dedup, memo and queue

TEST(V2AttestationCollectorTest, ConcurrentAddsOfOnePairSeeExactlyOneAdded) {
  // The latch holds all eight threads until the last has arrived, so the calls overlap as closely
  // as possible. Each thread bumps the counter if its own call reports the pair as new; a lookup
  // and insert that were not one atomic step could let two threads do so.
  util::FakeClock clock;
  V2AttestationCollector c(&clock);
  std::atomic<int> added{0};
  std::latch start(8);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (c.AddAttestation("h", 7, "v").first) ++added;
    });
  }
  // Destroying a jthread joins it, so every add is finished before the counter and the collector
  // are read.
  threads.clear();
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(c.GetCount("h"), 1);
}

TEST(V2AttestationCollectorTest, NamesSortedUnknownHashEmptyFirstHeightKept) {
  util::FakeClock clock;
  V2AttestationCollector c(&clock);
  // The pair holds whether the name was new for this hash and how many names the hash has after
  // the call. The second "zeta" therefore gives (false, 2): the count stays and the differing
  // height does not make it a new attestation.
  EXPECT_EQ(c.AddAttestation("h", 5, "zeta"), std::make_pair(true, 1));
  EXPECT_EQ(c.AddAttestation("h", 9, "alpha"), std::make_pair(true, 2));
  EXPECT_EQ(c.AddAttestation("h", 9, "zeta"), std::make_pair(false, 2));
  EXPECT_EQ(c.GetAttestations("h"), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(c.GetCount("unknown"), 0);
  EXPECT_TRUE(c.GetAttestations("unknown").empty());
  // The height of the first attestation decides when the entry is pruned.
  c.PruneAround(5 + kV2CollectorHeightWindow);
  // The entry's height is 5, from its first attestation. A tip exactly one window above still
  // keeps it, and one more drops it. Had the later height 9 replaced the 5, the entry would
  // survive the second prune as well.
  EXPECT_EQ(c.GetCount("h"), 2);
  c.PruneAround(5 + kV2CollectorHeightWindow + 1);
  EXPECT_EQ(c.GetCount("h"), 0);
}

// Every entry has the same height and the clock stands still, so pruning by height or age could
// not tell them apart. The bound has to hold inside AddAttestation itself, by giving up the
// entries that came first. The loop adds 100 more than fit, so the last index is the cap plus 99
// and that entry must still be there.
TEST(V2AttestationCollectorTest, FreshHashFloodStaysWithinTheHardBound) {
  util::FakeClock clock;
  V2AttestationCollector c(&clock);
  for (size_t i = 0; i < kV2CollectorMaxEntries + 100; ++i) {
    c.AddAttestation("flood-" + std::to_string(i), 10, "v");
  }
  EXPECT_EQ(c.size(), kV2CollectorMaxEntries);
  EXPECT_EQ(c.GetCount("flood-0"), 0);  // the oldest went first
  EXPECT_EQ(c.GetCount("flood-" + std::to_string(kV2CollectorMaxEntries + 99)), 1);
}

TEST(ProposalDedupTest, ConcurrentInsertsOfOneKeyHaveOneWinnerAndOldKeysGo) {
  util::FakeClock clock;
  ProposalDedup d(&clock);
  std::atomic<int> fresh{0};
  // Same start gate as in the collector test: one of eight simultaneous inserts may report the key
  // as fresh. In the handlers that answer decides who relays, so a second winner would mean a
  // second copy on the network.
  std::latch start(8);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (d.InsertIfNew("relay:h")) ++fresh;
    });
  }
  threads.clear();
  EXPECT_EQ(fresh.load(), 1);
  // The two steps put the keys on either side of the limit. At the prune "relay:h" is the maximum
  // age plus one second old and goes, while "young" is one second old and stays.
  clock.Advance(kV2DedupKeyMaxAge);
  d.InsertIfNew("young");
  clock.Advance(std::chrono::seconds(1));
  d.PruneOlderThan(kV2DedupKeyMaxAge);
  EXPECT_FALSE(d.Contains("relay:h"));
  EXPECT_TRUE(d.Contains("young"));
}

TEST(V2VerifyMemoTest, AnswersLikeTheCheckAndChecksEachQuestionOnce) {
  const core::Wallet& w = core::testing::TestWallet(0);
  const core::Wallet& other = core::testing::TestWallet(1);
  const std::string sig = w.Sign("hash").value();
  struct Case {
    std::string name;
    std::string message, address, key, signature;
    bool want;
  };
  // Each refused case changes a single input of the good one, so the memo has to tell questions
  // apart by message, address, key and signature together. An answer remembered under fewer of
  // them would leak from the first case into a later one.
  const std::vector<Case> cases = {
      {"good", "hash", w.address(), w.public_key(), sig, true},
      {"other message", "hash2", w.address(), w.public_key(), sig, false},
      {"key of another address", "hash", other.address(), w.public_key(), sig, false},
      {"another key", "hash", w.address(), other.public_key(), sig, false},
      {"no signature", "hash", w.address(), w.public_key(), "", false},
  };
  V2VerifyMemo memo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memo.VerifyBoundSignature(c.message, c.address, c.key, c.signature), c.want);
    // The counter is read after the first answer, so the repeat must come from memory without
    // another check. This holds for refusals too: a bad signature sent again costs no second
    // verification.
    const uint64_t checks = memo.checks();
    EXPECT_EQ(memo.VerifyBoundSignature(c.message, c.address, c.key, c.signature), c.want);
    EXPECT_EQ(memo.checks(), checks);
  }
}

TEST(V2VerifyMemoTest, AddressesAreThoseOfTheKeysAlsoPastTheBound) {
  const core::Wallet& w = core::testing::TestWallet(0);
  const core::Wallet& other = core::testing::TestWallet(1);
  // The list mixes well-formed keys, one in upper case, and strings that are no keys at all. The
  // memo has to give for each the same result as PublicKeyToAddress called directly, including for
  // the malformed ones.
  std::vector<std::string> keys = {
      w.public_key(), util::AsciiUpper(w.public_key()), other.public_key(), "", "not hex", "abc"};
  // More keys than the table holds, so later answers come after it started afresh.
  for (size_t i = 0; i < kV2AddressMemoCap + 20; ++i) {
    // Replacing the first eight hex digits with the counter gives a distinct string of the same
    // length each time, for example "0000000a" for i = 10.
    keys.push_back(util::Format("%08x", i) + w.public_key().substr(8));
  }
  V2VerifyMemo memo;
  // The second round asks for every key again, after the table has overflowed at least once, so
  // answers are compared both for keys still held and for keys that have to be worked out anew.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& key : keys) {
      SCOPED_TRACE(key.substr(0, 16));
      EXPECT_EQ(memo.AddressOf(key), core::PublicKeyToAddress(key));
    }
  }
  EXPECT_EQ(memo.AddressOf(w.public_key()), w.address());
  // A remembered key still refuses the address of another.
  const std::string sig = w.Sign("hash").value();
  // Remembering a key's address must not turn into accepting the key for whatever address is
  // claimed. The signature itself is good here; the address alone is wrong.
  EXPECT_FALSE(memo.VerifyBoundSignature("hash", other.address(), w.public_key(), sig));
  EXPECT_TRUE(memo.VerifyBoundSignature("hash", w.address(), w.public_key(), sig));
}

TEST(V2TaskQueueTest, DropsJobsBeyondTheBound) {
  ruriro::TaskGroup tasks;
  {
    // The queue lives in an inner block and the task group outside it, so the group outlives the
    // queue that holds a pointer to it.
    V2TaskQueue q(&tasks, 2);
    std::latch release(1);
    std::atomic<int> ran{0};
    std::atomic<int> started{0};
    for (int i = 0; i < 2; ++i) {
      // Both jobs block on the latch, which pins the two workers. Without that, workers would
      // drain the queue while it is being filled and the number of accepted jobs would depend on
      // timing.
      ASSERT_TRUE(q.Submit("block", [&] {
        ++started;
        release.wait();
        ++ran;
      }));
    }
    // Both workers hold a job; now only the queue bound is left.
    ASSERT_TRUE(Eventually([&] { return started.load() == 2; }));
    int accepted = 0;
    // Submit returns false for a refused job, which adds nothing to the sum. Of the bound plus 10
    // submissions the last 10 are refused, and they must not run later either: the final count is
    // the two blocked jobs plus the accepted ones.
    for (size_t i = 0; i < kV2QueueBound + 10; ++i) accepted += q.Submit("job", [&] { ++ran; });
    EXPECT_EQ(accepted, static_cast<int>(kV2QueueBound));
    release.count_down();
    EXPECT_TRUE(Eventually([&] { return ran.load() == 2 + accepted; }));
    // The jobs hold references to locals of this block and the queue ends with it, so the group is
    // stopped and joined before the closing brace.
    tasks.RequestStop();
    tasks.Join();
  }
}

TEST(V2P2PStateTest, FloodThenHundredCommitsLeavesCollectorAndKeysWithinBounds) {
  util::FakeClock clock;
  ruriro::TaskGroup tasks;
  {
    V2P2PState s(&clock, &tasks);
    uint64_t tip = 1000;
    // The flood spreads 3000 unknown hashes over heights 1000 to 1009, all at the same moment. For
    // instance i = 2999 lands at height 1009, which is 91 below the final tip of 1100.
    for (int i = 0; i < 3000; ++i) {
      const std::string hash = "fresh-" + std::to_string(i);
      s.collector.AddAttestation(hash, tip + static_cast<uint64_t>(i % 10), "member");
      s.dedup.InsertIfNew("att-relay:" + hash + ":member");
    }
    // Each commit raises the tip by one and the clock by 30 seconds, so after 100 of them the
    // flood's keys are at least 50 minutes old. The prune comes after the commit's own entries are
    // added and must leave those in place.
    for (int commit = 0; commit < 100; ++commit) {
      ++tip;
      clock.Advance(std::chrono::seconds(30));
      const std::string hash = "block-" + std::to_string(tip);
      s.collector.AddAttestation(hash, tip, "member");
      s.dedup.InsertIfNew("relay:" + hash);
      s.PruneAtCommit(tip);
    }
    // Only the last 10 minutes of keys (20 slots) and entries within the height window.
    EXPECT_LE(s.dedup.size(), 21u);
    // The height window reaches equally far above and below the tip, which with the tip itself
    // gives twice the window plus one. The key limit is 21 rather than 20 because a key exactly 10
    // minutes old is still kept: ages 0, 30, up to 600 seconds.
    EXPECT_LE(s.collector.size(), 2 * kV2CollectorHeightWindow + 1);
    EXPECT_EQ(s.collector.GetCount("fresh-2999"), 0);
    EXPECT_EQ(s.collector.GetCount("block-" + std::to_string(tip)), 1);
    // The lower edge belongs to the window: a block exactly one window below the tip keeps its
    // attestations.
    EXPECT_EQ(s.collector.GetCount("block-" + std::to_string(tip - kV2CollectorHeightWindow)), 1);
    tasks.RequestStop();
    tasks.Join();
  }
}

// ---- Payload bytes

TEST(V2PayloadTest, ProposalAndFinalBlockBytesLeaveOutTheEmptyFields) {
  core::Block b;
  b.index = 3;
  b.hash = "abc";
  const std::string block = network::EncodePayload(network::BlockPayload{b}).value();
  // Cuts the bare block JSON out of its wrapper: the 9 characters of the prefix go from the front
  // and the closing brace from the end, hence a length of the whole minus 10. The expected strings
  // below can then be put together without spelling out the block's own fields.
  const std::string block_json = block.substr(std::string("{\"block\":").size(),
                                              block.size() - std::string("{\"block\":}").size());
  struct Case {
    std::string name;
    network::BlockProposalPayload p;
    std::string want;
  };
  network::BlockProposalPayload relayed = MakeProposalPayload(b, 2, "lea", "sig", "pk");
  relayed.hop = 1;
  // The comparison is byte for byte, so both the order of the fields and the omission of unset
  // ones are fixed here. A slot of 0, empty strings and a hop of 0 leave no key behind; setting
  // hop to 1 adds one at the end.
  const std::vector<Case> cases = {
      {"unsigned at offset 0", MakeProposalPayload(b, 0, "", "", ""),
       "{\"block\":" + block_json + "}"},
      {"signed", MakeProposalPayload(b, 2, "lea", "sig", "pk"),
       "{\"block\":" + block_json +
           ",\"slot\":2,\"leader\":\"lea\",\"signature\":\"sig\",\"public_key\":\"pk\"}"},
      {"relayed", relayed,
       "{\"block\":" + block_json +
           ",\"slot\":2,\"leader\":\"lea\",\"signature\":\"sig\",\"public_key\":\"pk\",\"hop\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(network::EncodePayload(c.p).value(), c.want);
  }
  EXPECT_EQ(block.rfind("{\"block\":{\"index\":3,", 0), 0u) << block;
}

// ---- Proposals

class V2ProposalTest : public V2ProcessTest {};

TEST_F(V2ProposalTest, HopZeroSeenByThreeLocalNodesIsRelayedOnceAndHandledOnceEach) {
  ASSERT_NO_FATAL_FAILURE(
      SetUpProcess({{"alpha", "validator"}, {"bravo", "validator"}, {"charlie", "validator"}}));
  const core::Block b = SlotBlock();
  const network::BlockProposalPayload p = Signed(b, Wallet(kRemoteWallet));
  // Six deliveries in all: each of the three nodes gets the same proposal twice. Relaying is
  // settled once for the process, handling once for each node, which is why one relayed copy
  // stands beside three log lines for acceptance.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, node] : nodes_) DeliverProposal(name, p);
  }
  Settle();

  std::vector<network::BlockProposalPayload> relayed = remote_log_.Proposals();
  ASSERT_EQ(relayed.size(), 1u);
  // The relaying node raises the hop and passes the leader's signature on unchanged. That works
  // because the signature covers the block hash and not the hop.
  EXPECT_EQ(relayed[0].hop, 1);
  EXPECT_EQ(relayed[0].block.hash, b.hash);
  EXPECT_EQ(relayed[0].signature, p.signature);
  EXPECT_EQ(CountLogs("V2-BlockProposal akzeptiert: Block #" + std::to_string(b.index) +
                      " von remote (hash=" + b.hash.substr(0, 12) + ")"),
            3);
  EXPECT_TRUE(engine_->GetCurrentSlotState().proposal_received);
  EXPECT_EQ(engine_->GetCurrentSlotState().proposal_block_hash, b.hash);

  // Each committee member attested once, directly and by broadcast; the others not at all.
  std::set<std::string> attesters;
  // The peer receives each member's attestation twice, so the names go into a set and the raw
  // number is checked separately. Two local members, for example, give two names but four
  // messages. A hop of 0 marks them as sent by their author and not relayed.
  for (const network::BlockAttestationPayload& a : remote_log_.Attestations()) {
    attesters.insert(a.validator_name);
    EXPECT_EQ(a.block_hash, b.hash);
    EXPECT_EQ(a.block_index, b.index);
    EXPECT_EQ(a.prev_hash, b.prev_hash);
    EXPECT_EQ(a.leader, kRemote);
    EXPECT_EQ(a.hop, 0);
    EXPECT_EQ(a.validator_address, nodes_.at(a.validator_name)->address());
    EXPECT_TRUE(core::VerifySignature(a.public_key, a.block_hash, a.signature));
  }
  std::set<std::string> want;
  for (const auto& [name, node] : nodes_) {
    if (InCommittee(name)) want.insert(name);
  }
  EXPECT_EQ(attesters, want);
  EXPECT_EQ(remote_log_.Attestations().size(), 2 * want.size());
  // A validator off the committee still accepts the proposal but logs that it does not attest. The
  // line appears once although the proposal came twice.
  for (const auto& [name, node] : nodes_) {
    if (!InCommittee(name)) {
      EXPECT_EQ(
          CountLogs("V2-BlockProposal: nicht im Committee fuer Block #" + std::to_string(b.index)),
          1);
    }
  }
}

TEST_F(V2ProposalTest, HopOneIsHandledButNotRelayedAndPeerRoleRelaysWithoutHandling) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}, {"delta", "peer"}}));
  const core::Block first = SlotBlock(1);
  // A hop of 1 says the proposal has already been relayed once. Passing it on again would let
  // copies circulate between the nodes, so the receiver handles it and stops there.
  DeliverProposal("alpha", Signed(first, Wallet(kRemoteWallet), /*hop=*/1));
  Settle();
  EXPECT_TRUE(remote_log_.Proposals().empty());
  EXPECT_EQ(CountLogs("V2-BlockProposal akzeptiert"), 1);

  // Preparing the slot again clears the mark left by the first proposal, so the proposal_received
  // check at the end speaks for the second one alone.
  PrepareSlot(height_);
  const core::Block second = SlotBlock(2);
  DeliverProposal("delta", Signed(second, Wallet(kRemoteWallet)));
  Settle();
  // Relaying does not depend on the validator role: the peer passes the proposal on but leaves the
  // engine and the log of accepted proposals as they were.
  ASSERT_EQ(remote_log_.Proposals().size(), 1u);
  EXPECT_EQ(remote_log_.Proposals()[0].block.hash, second.hash);
  EXPECT_EQ(CountLogs("V2-BlockProposal akzeptiert"), 1);  // the peer accepts nothing
  EXPECT_FALSE(engine_->GetCurrentSlotState().proposal_received);
}

// Copies that fail the hash or the leader-signature check: logged once, relayed by no node,
// recorded nowhere, and the genuine proposal that follows is still taken.
TEST_F(V2ProposalTest, ForgedCopiesAreDroppedUnrelayedAndDoNotBlockTheRealOne) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}, {"bravo", "validator"}}));
  const core::Block b = SlotBlock();
  const std::string idx = std::to_string(b.index);
  const std::string sig_warning = "V2-BlockProposal: Leader-Signatur ungueltig fuer Block #" + idx;

  // The copy keeps the original block hash and Merkle root while its transaction changes. The
  // warning is expected to name the hash of the copy with a recomputed root, so the check has to
  // derive the root from the transactions instead of taking the field as given.
  core::Block tampered = b;
  tampered.transactions[0].amount += 1;  // the Merkle root no longer fits
  tampered.transactions[0].hash = tampered.transactions[0].CalculateHash();
  core::Block rehashed = tampered;
  rehashed.merkle_root = rehashed.CalculateMerkleRoot();

  // The outsider claims the remote proposer's name with its own key and address.
  core::Block outsider_block = b;
  // The hash is recalculated after the address change, so this block is consistent in itself and
  // signed by the very key its address belongs to. What must refuse it is that the address is not
  // the one registered for the proposer's name.
  outsider_block.miner_address = Wallet(kOutsiderWallet).address();
  outsider_block.hash = outsider_block.CalculateHash();

  network::BlockProposalPayload unsigned_p = Signed(b, Wallet(kRemoteWallet));
  unsigned_p.signature.clear();
  unsigned_p.public_key.clear();
  // The two variants split the signature check: in the first the key and signature match each
  // other but not the proposer, in the second the key is the proposer's but did not make the
  // signature.
  network::BlockProposalPayload foreign_key = Signed(b, Wallet(kOutsiderWallet));
  network::BlockProposalPayload claimed_key = Signed(b, Wallet(kOutsiderWallet));
  claimed_key.public_key = Wallet(kRemoteWallet).public_key();

  struct Case {
    std::string name;
    network::BlockProposalPayload p;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"transactions swapped under the hash", Signed(tampered, Wallet(kRemoteWallet)),
       "V2-BlockProposal: Hash ungueltig fuer Block #" + idx + " (got=" + b.hash.substr(0, 12) +
           " want=" + rehashed.CalculateHash().substr(0, 12) + ")"},
      {"no signature", unsigned_p, sig_warning},
      {"signed with a key of another address", foreign_key, sig_warning},
      {"the proposer's key, another's signature", claimed_key, sig_warning},
      {"outsider in the proposer's name", Signed(outsider_block, Wallet(kOutsiderWallet)),
       sig_warning},
  };
  int sig_warnings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four of the cases produce the same warning text, so each is measured as a difference. Three
    // of them also share the block hash, so silencing repeats by that hash alone would swallow
    // their warnings; a refused copy must be told apart by more than the hash.
    const int before = CountLogs(c.warning);
    for (int again = 0; again < 2; ++again) {
      for (const auto& [name, node] : nodes_) DeliverProposal(name, c.p);
    }
    EXPECT_EQ(CountLogs(c.warning), before + 2);  // once per node, repeats are quiet
    sig_warnings += c.warning == sig_warning ? 2 : 0;
  }
  Settle();
  EXPECT_TRUE(remote_log_.Proposals().empty());
  EXPECT_TRUE(remote_log_.Attestations().empty());
  EXPECT_FALSE(engine_->GetCurrentSlotState().proposal_received);
  EXPECT_EQ(CountLogs("V2-BlockProposal akzeptiert"), 0);
  // Counted again after everything has settled: four cases with two nodes each make 8, and no late
  // warning was added.
  EXPECT_EQ(CountLogs(sig_warning), sig_warnings);

  // The genuine proposal has the same block hash as several refused copies. It is still accepted
  // by both nodes and relayed once, which shows that a refusal leaves no mark under that hash.
  for (const auto& [name, node] : nodes_) DeliverProposal(name, Signed(b, Wallet(kRemoteWallet)));
  Settle();
  EXPECT_EQ(CountLogs("V2-BlockProposal akzeptiert"), 2);
  EXPECT_EQ(remote_log_.Proposals().size(), 1u);
}

TEST_F(V2ProposalTest, CopyRefusedByTheSlotCheckIsCheckedAgainWhenItComesLater) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}}));
  // The engine is one height ahead of the proposal: "wrong_height".
  engine_->UpdateChainState(height_, "other", clock_.Now(), nullptr);
  const network::BlockProposalPayload p = Signed(SlotBlock(), Wallet(kRemoteWallet));
  // The proposal itself is valid, so it is relayed although this node's slot check turns it down.
  // Relay and handling are therefore remembered separately.
  DeliverProposal("alpha", p);
  EXPECT_EQ(CountLogs("V2-BlockProposal: Abgelehnt fuer Block #" + std::to_string(height_) +
                      ": wrong_height (proposer=remote)"),
            1);
  EXPECT_FALSE(engine_->GetCurrentSlotState().proposal_received);
  // Our slot has caught up: the same proposal, pulled or relayed again, is taken and attested.
  PrepareSlot(height_);
  // If the refusal had marked the proposal as handled, this delivery would be dropped as a repeat
  // and the node would not attest in this slot.
  DeliverProposal("alpha", p);
  Settle();
  EXPECT_EQ(CountLogs("V2-BlockProposal akzeptiert"), 1);
  EXPECT_TRUE(engine_->GetCurrentSlotState().proposal_received);
  EXPECT_EQ(remote_log_.Attestations().size(), 2u);  // directly and by broadcast
  // Handled once it passed: a further copy changes nothing.
  DeliverProposal("alpha", p);
  Settle();
  EXPECT_EQ(CountLogs("V2-BlockProposal akzeptiert"), 1);
  EXPECT_EQ(remote_log_.Attestations().size(), 2u);
  // It passed hash and signature the first time, so it travelled on once.
  EXPECT_EQ(remote_log_.Proposals().size(), 1u);
}

TEST_F(V2ProposalTest, UndecodableWarnsAndMissingBlockIsSilent) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}}));
  network::Message bad;
  bad.type = std::string(network::msg::kBlockProposal);
  bad.payload = "{\"slot\":-1}";
  // The raw message goes straight to the handler because DeliverProposal takes a typed payload,
  // which could not carry a negative slot.
  v2_.at("alpha")->HandleBlockProposalV2(bad, {});
  EXPECT_EQ(CountLogs("V2-BlockProposal: JSON-Parse fehlgeschlagen"), 1);
  network::Message empty;
  empty.type = std::string(network::msg::kBlockProposal);
  empty.payload = "{\"slot\":1,\"leader\":\"remote\"}";
  // Taken after the first message, so its warning is already included. The second one decodes but
  // has no block, and must add no V2 line at all.
  const int lines = CountLogs("V2-");
  v2_.at("alpha")->HandleBlockProposalV2(empty, {});
  Settle();
  EXPECT_EQ(CountLogs("V2-"), lines);
  EXPECT_TRUE(remote_log_.Proposals().empty());
}

// ---- Attestations

class V2AttestationTest : public V2ProcessTest {
 protected:
  // Makes the slot's proposal known, as the proposal handler would.
  std::string RecordSlotProposal() {
    const core::Block b = SlotBlock();
    // Goes to the engine directly and not through a node's handler, so no local node attests or
    // relays and the remote log holds just what the test's own deliveries cause.
    engine_->RecordProposal(b.hash);
    return b.hash;
  }
};

TEST_F(V2AttestationTest, OneArrivingThroughTwoLocalNodesIsRecordedCountedAndLoggedOnce) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}, {"bravo", "validator"}}));
  const std::string hash = RecordSlotProposal();
  ASSERT_TRUE(InCommittee(kRemote));
  const auto a = Attestation(hash, height_, kRemote, Wallet(kRemoteWallet));
  // The same attestation as another node would pass it on: name, hash and signature are equal and
  // only the hop differs, so it must count as a repeat.
  const auto relayed = [&] {
    auto r = a;
    r.hop = 1;
    return r;
  }();
  const uint64_t checks = state_->memo.checks();
  DeliverAttestation("alpha", a);
  DeliverAttestation("bravo", a);
  DeliverAttestation("bravo", relayed);
  Settle();
  // Three deliveries to two nodes cost one verification, since both nodes ask the memo of the
  // shared state. A memo for each node would show two.
  EXPECT_EQ(state_->memo.checks(), checks + 1);  // one signature check for the process
  EXPECT_EQ(state_->collector.GetAttestations(hash), std::vector<std::string>{kRemote});
  EXPECT_EQ(engine_->GetCurrentSlotState().received_attestations, 1);
  EXPECT_EQ(CountLogs("V2-Attestierung empfangen: Block #" + std::to_string(height_) +
                      " von remote (1/" + std::to_string(slot_.quorum_required) + ")"),
            1);
  // Relayed once, by whichever node had it first.
  const auto seen = remote_log_.Attestations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].hop, 1);
}

TEST_F(V2AttestationTest, OwnNameIsIgnoredEntirely) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}}));
  const std::string hash = RecordSlotProposal();
  // Signed with alpha's own wallet, so the attestation would pass as genuine. It is the name of
  // the receiving node that makes it ignored, before anything is recorded or relayed.
  DeliverAttestation("alpha", Attestation(hash, height_, "alpha", Wallet(0)));
  Settle();
  EXPECT_EQ(state_->collector.GetCount(hash), 0);
  EXPECT_TRUE(remote_log_.Attestations().empty());
}

// Only attestations that name the slot's own proposal and height move the slot to its quorum;
// outsiders and members outside the committee move nothing at all.
TEST_F(V2AttestationTest, StaleStrayAndForgedAttestationsNeverReachTheQuorum) {
  ASSERT_NO_FATAL_FAILURE(
      SetUpProcess({{"alpha", "validator"}, {"bravo", "validator"}, {"charlie", "validator"}}));
  const std::string hash = RecordSlotProposal();
  // Which validators sit on the committee follows from the slot, so the names are looked up and
  // not written down. The set has four members, the three nodes and the remote one.
  std::string outside;  // a validator of the set that is not on this slot's committee
  for (const auto& [name, node] : nodes_) {
    if (!InCommittee(name)) outside = name;
  }
  ASSERT_FALSE(outside.empty());
  std::string receiver;  // a local committee member
  for (const auto& [name, node] : nodes_) {
    if (InCommittee(name)) receiver = name;
  }
  // Wallets are numbered in the order the nodes were set up. The attestation from outside the
  // committee needs its real key, otherwise the signature check would refuse it and the committee
  // check would go untested.
  const size_t outside_wallet = outside == "alpha" ? 0 : outside == "bravo" ? 1 : 2;

  struct Case {
    std::string name;
    network::BlockAttestationPayload a;
    bool recorded;  // under its own hash in the collector
  };
  // These carry good signatures from a committee member and name some other block. They are
  // collected under their own hashes, as the block may turn up later, but must not count towards
  // the current slot.
  std::vector<Case> cases = {
      {"previous slot", Attestation(PrevHash(height_), height_ - 1, kRemote, Wallet(kRemoteWallet)),
       true},
  };
  for (int i = 0; i < 5; ++i) {
    cases.push_back(
        {"random hash " + std::to_string(i),
         Attestation("random-" + std::to_string(i), height_, kRemote, Wallet(kRemoteWallet)),
         true});
  }
  auto forged = Attestation(hash, height_, kRemote, Wallet(kOutsiderWallet));
  cases.push_back({"outsider in a member's name", forged, false});
  // The plain forgery carries the outsider's address with the outsider's key; this variant swaps
  // in the member's address, so now it is the key that fails to match the address.
  auto claimed = forged;
  claimed.validator_address = Wallet(kRemoteWallet).address();
  cases.push_back({"member's address, outsider's key", claimed, false});
  cases.push_back({"validator outside the committee",
                   Attestation(hash, height_, outside, Wallet(outside_wallet)), false});
  // Last, as it is recorded under the proposal's own hash.
  cases.push_back({"the proposal's hash at another height",
                   Attestation(hash, height_ + 1, kRemote, Wallet(kRemoteWallet)), true});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliverAttestation(receiver, c.a);
    // The collector counts by hash. The three refused cases all name the slot's proposal, so an
    // empty count for it proves that none of them was taken in.
    EXPECT_EQ(state_->collector.GetCount(c.a.block_hash) > 0, c.recorded);
  }
  Settle();
  const consensus::V2SlotState s = engine_->GetCurrentSlotState();
  EXPECT_EQ(s.received_attestations, 0);
  EXPECT_FALSE(s.quorum_reached);
  // The single entry comes from the last case. The collector takes it because the hash fits and
  // leaves the height to the engine, which does not count it.
  EXPECT_EQ(state_->collector.GetCount(hash), 1);
  EXPECT_EQ(CountLogs("V2-Attestierung: Signatur ungueltig von remote fuer Block #" +
                      std::to_string(height_)),
            2);
  EXPECT_EQ(CountLogs("V2-Attestierung: " + outside + " nicht im Committee fuer Height " +
                      std::to_string(height_)),
            1);
  // Forged ones travel nowhere; the valid ones once each.
  for (const network::BlockAttestationPayload& a : remote_log_.Attestations()) {
    EXPECT_EQ(a.hop, 1);
    EXPECT_EQ(a.public_key, Wallet(kRemoteWallet).public_key());
  }
  // One from the previous slot, five with random hashes and one at the wrong height make seven.
  // The validator outside the committee is missing as well: its signature is good, but the
  // committee check comes before the relay.
  EXPECT_EQ(remote_log_.Attestations().size(), 7u);
}

TEST_F(V2AttestationTest, QuorumFromTheSlotsOwnAttestations) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}, {"bravo", "validator"}}));
  const std::string hash = RecordSlotProposal();
  // These two assertions fix the numbers the test rests on: with two of three needed, the remote
  // member and bravo are enough and alpha's own vote is not required.
  ASSERT_EQ(slot_.committee.size(), 3u);  // every validator of a set of three
  ASSERT_EQ(slot_.quorum_required, 2);
  DeliverAttestation("alpha", Attestation(hash, height_, kRemote, Wallet(kRemoteWallet)));
  DeliverAttestation("alpha", Attestation(hash, height_, "bravo", Wallet(1)));
  EXPECT_TRUE(engine_->GetCurrentSlotState().quorum_reached);
  EXPECT_EQ(state_->collector.GetAttestations(hash), (std::vector<std::string>{"bravo", kRemote}));
}

TEST_F(V2AttestationTest, BeforeAnySlotEveryRegisteredNamePassesTheCommitteeCheck) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}}));
  auto fresh = std::make_shared<consensus::EngineV2>(&clock_);  // no slot prepared
  // The call returns handlers for the new engine, and v2_ has to take them over so that the
  // delivery runs against the engine without a slot.
  v2_ = mgr().InstallConsensusEngineV2(fresh);
  DeliverAttestation("alpha", Attestation("h", 3, kRemote, Wallet(kRemoteWallet)));
  // Without a slot there is no committee to compare with, so the attestation is collected. The
  // engine counts nothing, since it has no proposal the hash could match.
  EXPECT_EQ(state_->collector.GetCount("h"), 1);
  EXPECT_EQ(fresh->GetCurrentSlotState().received_attestations, 0);
  // The state of the process outlives the engine it was installed with.
  EXPECT_EQ(mgr().GetV2P2PState(), state_);
}

// The handlers keep the bounds themselves: once the slot engine's tip has moved on, entries
// far below it are gone, whoever committed.
TEST_F(V2AttestationTest, HandlersPruneOnceTheEnginesTipMovedOn) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}, {"bravo", "validator"}}));
  const std::string hash = RecordSlotProposal();
  DeliverAttestation("alpha", Attestation(hash, height_, kRemote, Wallet(kRemoteWallet)));
  ASSERT_EQ(state_->collector.GetCount(hash), 1);
  // With the tip one below the prepared slot, at height_ plus the window plus 1, the lowest height
  // kept is height_ + 1. The first entry thus falls out by a single step.
  PrepareSlot(height_ + kV2CollectorHeightWindow + 2);
  // No block is committed here; it is this delivery that sets off the pruning. It names the new
  // height so that its own entry lies inside the window.
  DeliverAttestation("alpha", Attestation("later", height_ + kV2CollectorHeightWindow + 2, kRemote,
                                          Wallet(kRemoteWallet)));
  EXPECT_EQ(state_->collector.GetCount(hash), 0);
  EXPECT_EQ(state_->collector.GetCount("later"), 1);
}

// ---- Final block

TEST_F(V2ProposalTest, FinalBlockGoesOutAsNewBlockWithTheBlockUnderItsKey) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}}));
  core::Block b = SlotBlock();
  b.block_attestations = {"a", "b"};
  v2_.at("alpha")->BroadcastFinalBlockV2(b);
  Settle();
  // The block travels under the ordinary new-block type. Its payload must be an object with a
  // single key, so a receiver of that type can read it without knowing anything of V2.
  const auto blocks = remote_log_.Of(network::msg::kNewBlock);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].PayloadAs<network::BlockPayload>()->block.hash, b.hash);
  ASSERT_TRUE(blocks[0].parsed_payload && blocks[0].parsed_payload->is_object());
  EXPECT_EQ(blocks[0].parsed_payload->as_object().size(), 1u);
  EXPECT_EQ(CountLogs("V2-FinalBlock gesendet: Block #" + std::to_string(b.index) +
                      " (hash=" + b.hash.substr(0, 12) + ", attestations=2)"),
            1);
}

TEST_F(V2ProposalTest, BroadcastSignsAndReachesTheCommitteeByName) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}}));
  core::Block b = SlotBlock();
  consensus::V2SlotState slot = slot_;
  // One name belongs to the connected remote peer and the other to nobody, which is where
  // direct_sent=1 and missing=1 in the log line come from. An unreachable member must not stop the
  // send to the rest.
  slot.committee = {kRemote, "nobody"};
  v2_.at("alpha")->BroadcastBlockProposalV2(b, slot);
  Settle();
  const auto got = remote_log_.Proposals();
  ASSERT_EQ(got.size(), 2u);  // directly and by broadcast
  for (const auto& p : got) {
    EXPECT_EQ(p.hop, 0);
    // The leader is copied from the slot, while key and signature come from the sending node's own
    // wallet. The caller therefore has to pass a slot whose proposer is that node if receivers are
    // to accept the result.
    EXPECT_EQ(p.leader, slot.proposer);
    EXPECT_TRUE(core::VerifySignature(p.public_key, b.hash, p.signature));
    EXPECT_EQ(core::PublicKeyToAddress(p.public_key), nodes_.at("alpha")->address());
  }
  EXPECT_EQ(CountLogs("V2-PROPOSAL-DELIVERY: Block #" + std::to_string(b.index) +
                      " offset=0 hash=" + b.hash.substr(0, 12) + " direct_sent=1 missing=1"),
            1);
}

// ---- Two processes

// The proposer's process and a follower process with two committee members, each a manager
// with its own slot engine and message state: the proposal crosses over, both members attest
// it, and the proposer's collector and engine see the quorum.
class V2TwoProcessTest : public ManagerTest {
 protected:
  static const core::Wallet& Wallet(size_t i) { return core::testing::TestWallet(i); }
  // One connection serves both directions, but each host needs its own table entry with the
  // other's id and node name. Committee members are addressed by name, so without the entry a
  // direct send would count the member as missing.
  static void Link(Node& a, Node& b) {
    p2p::AddrInfo info{b.host()->host().id(), b.host()->host().ListenAddrs()};
    ASSERT_TRUE(a.host()->host().Connect(info).ok());
    for (auto [from, to] : {std::pair<Node*, Node*>{&a, &b}, {&b, &a}}) {
      network::PeerInfo rec;
      rec.id = to->host()->host().id();
      rec.node_name = to->name();
      rec.connected = true;
      from->host()->tables().AddPeer(rec);
    }
  }
  NodePtr CreateIn(Manager& m, const std::string& dir, const std::string& name, size_t wallet) {
    // The wallet file is written under the node's name before the node is created, so that the
    // node comes up with this known wallet. The validators are registered below under the same
    // wallets' addresses.
    EXPECT_TRUE(Wallet(wallet).SaveToFile(dir + "/" + name).ok());
    auto n = m.CreateNode(Cfg(name, "validator"));
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : nullptr;
  }

  // Members are destroyed in reverse order, so the follower manager goes first and its directory,
  // with the nodes' files, is removed after it.
  testsupport::TempDir dir_b_{"v2-follower"};
  std::unique_ptr<Manager> follower_;  // before the base's manager: destroyed first
};

TEST_F(V2TwoProcessTest, ProposalCrossesOverAndBothMembersAttestToTheProposer) {
  follower_ = NewManager(5001);
  follower_->set_data_dir(dir_b_.path());
  NodePtr pa = CreateIn(mgr(), tmp_.path(), "pa", 0);
  NodePtr b1 = CreateIn(*follower_, dir_b_.path(), "b1", 1);
  NodePtr b2 = CreateIn(*follower_, dir_b_.path(), "b2", 2);
  ASSERT_TRUE(pa && b1 && b2);
  // Each manager has to be told of the validators that live in the other process, with the address
  // their signatures must belong to. Otherwise their proposals and attestations could not be tied
  // to a registered name.
  for (const auto& [name, w] : {std::pair<std::string, size_t>{"b1", 1}, {"b2", 2}}) {
    mgr().engine().RegisterValidator(name, Wallet(w).address(), false, true,
                                     consensus::AddressProof::kProven);
  }
  follower_->engine().RegisterValidator("pa", Wallet(0).address(), false, true,
                                        consensus::AddressProof::kProven);
  Link(*pa, *b1);
  Link(*pa, *b2);

  const std::vector<std::string> set = {"b1", "b2", "pa"};
  std::shared_ptr<const core::EpochSnapshot> snap;
  uint64_t h = 40;
  // Searches upwards from height 40 for a slot whose first proposer is "pa", recomputing the
  // snapshot with the epoch each height falls into. The assertion after the loop catches a search
  // that ran out without one.
  for (; h < 400; ++h) {
    snap = core::ComputeGenesisEpochSnapshot(set, "two", h / core::kSlotsPerEpoch);
    if (snap->ProposerForSlotOffset(h, 0) == "pa") break;
  }
  ASSERT_EQ(snap->ProposerForSlotOffset(h, 0), "pa");
  std::vector<std::shared_ptr<consensus::EngineV2>> engines;
  consensus::V2SlotState slot;
  // Both engines get the same snapshot, tip and clock, so they agree on proposer and committee
  // without exchanging anything. Index 0 is the proposer's engine and index 1 the follower's. The
  // tip is set to h - 1 before slot h is prepared.
  for (Manager* m : {&mgr(), follower_.get()}) {
    auto e = std::make_shared<consensus::EngineV2>(&clock_);
    e->SetEpochSnapshot(snap);
    e->UpdateChainState(h - 1, "prev", clock_.Now(), nullptr);
    slot = *e->PrepareSlot(h, 0);
    m->InstallConsensusEngineV2(e);
    engines.push_back(e);
  }
  ASSERT_EQ(slot.committee, set);
  // If both managers shared one state, the proposer would see the members' attestations without
  // any message having crossed over and the test would prove nothing.
  ASSERT_NE(mgr().GetV2P2PState(), follower_->GetV2P2PState());

  core::Block b;
  b.index = h;
  b.timestamp = clock_.UnixSeconds();
  b.prev_hash = "prev";
  b.miner_name = "pa";
  b.miner_address = pa->address();
  b.attestation_committee = slot.committee;
  b.validators = slot.committee;
  b.validators_null = false;
  b.transactions_null = false;
  // The root is computed before the hash and the hash comes last, after every other field is set.
  // The receivers recompute it and would drop a block changed afterwards.
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  // The proposer records its own proposal before sending it. Attestations count towards the quorum
  // only if they name the recorded proposal, and the first could arrive while the broadcast is
  // still running.
  engines[0]->RecordProposal(b.hash);
  mgr().GetV2NodeMessages("pa")->BroadcastBlockProposalV2(b, slot);

  V2P2PState& proposer_state = *mgr().GetV2P2PState();
  // The collector takes an attestation a moment before the engine counts it, so both are
  // waited for.
  ASSERT_TRUE(Eventually([&] {
    const auto names = proposer_state.collector.GetAttestations(b.hash);
    return std::count(names.begin(), names.end(), "b1") == 1 &&
           std::count(names.begin(), names.end(), "b2") == 1 &&
           engines[0]->GetCurrentSlotState().quorum_reached;
  }));
  for (const std::string name : {"b1", "b2"}) {
    EXPECT_EQ(CountLinesOf(name, "V2-BlockProposal akzeptiert: Block #" + std::to_string(h) +
                                     " von pa (hash=" + b.hash.substr(0, 12) + ")"),
              1);
  }
  // The follower's engine learned of the proposal through its nodes' handlers alone; the test
  // recorded it directly just for the proposer's engine.
  EXPECT_TRUE(engines[1]->GetCurrentSlotState().proposal_received);
}

}  // namespace
}  // namespace zovuduv::node::testing
