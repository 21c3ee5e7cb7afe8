/*
 * Checks how a node takes blocks and transactions, by calling ReceiveBlock directly and by sending
 * it messages from raw peers. A shared block maker supplies the common chain, nodes are started on
 * a prefix of it, and branches off it supply rival blocks. Outcomes are read from the chain, the
 * callbacks, the drained events, the peer tables, the validator engine and counted log lines.
 * Tests that send a message ping the node afterwards, so that it has been handled before they
 * assert. Engine, clock and log counts are shared within a test, which is why loops use fresh
 * names and baselines or running totals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "config/emission.h"
#include "core/peer_registry/peer_registry.h"
#include "node/instance/peer_flow_test_support.h"
#include "node/instance/test_util.h"

namespace zovuduv::node::testing {
namespace {

// Looks the transaction up by hash among the pending ones, so a transaction edited after signing
// must have its hash recomputed before it is passed here.
bool Pooled(const Node& node, const std::string& hash) {
  for (const core::Transaction& tx : node.chain()->Pool().Pending()) {
    if (tx.hash == hash) return true;
  }
  return false;
}

// Node heights here are block counts: a node made with height 21 holds blocks 0 to 20, and the
// next block it can append has index 21.
class BlocksTest : public PeerFlowTest {
 protected:
  // A maker that shares the main maker's first `height` blocks and then goes its own way.
  std::unique_ptr<TestBlockMaker> Branch(uint64_t height) {
    // The counter rises first and goes into both the file and the name, so two branches from the
    // same height within a test never share a file.
    const std::string n = std::to_string(++branches_);
    return maker_.Branch(height, tmp_.File("branch" + n), "other" + n);
  }
  // A peer that greeted the node as a validator with standing at `height` with another tip
  // (below the node, so no catch-up starts).
  std::unique_ptr<RawPeer> Greeted(Node& node, const std::string& name, uint64_t height = 1) {
    // Peers greeted this way all use the same wallet address; what tells them apart is their name
    // and their peer id. Strikes follow the id, and the engine's records follow the name.
    auto peer = Peer(name);
    peer->Connect(node);
    // Standing is granted before the handshake goes out, so that it is already in place when the
    // node handles that message.
    GrantStanding(name, PeerWallet(1).address());  // a validator the chain knows
    peer->Send(node, network::msg::kHandshake,
               peer->Handshake(PeerWallet(1), height, "", "validator"), height);
    // Connected is not enough: the pong shows the whole handshake was handled.
    peer->PingAndWait(node);
    return peer;
  }
  // googletest builds a new fixture object for each test, so the numbering starts again at 1 in
  // each of them.
  int branches_ = 0;
};

// ---- ReceiveBlock

struct ForkCall {
  // Both places that signal a fork pass the index of our own tip. The remote hash is the rival at
  // that same height: the received block's hash if it sits at the tip, its prev_hash if it builds
  // one above.
  uint64_t height;
  std::string local;
  std::string remote;
};

// With the tip at 20, index 21 is appended, 20 is compared by hash, 19 is ignored and 25 is a gap
// since it exceeds 21. The answer is true both for an append and for a block that already is the
// tip.
TEST_F(BlocksTest, ReceiveBlockDecidesByIndexAgainstTheTip) {
  maker_.Extend(30);
  auto fork_at_tip = Branch(20)->Next();  // index 20, not ours
  struct Case {
    std::string name;
    core::Block block;
    bool answer;
    uint64_t height_after;
    bool fork_signal;
  };
  const std::vector<Case> cases = {
      {"next", maker_.blocks()[21], true, 22, false},
      {"tip again", maker_.blocks()[20], true, 21, false},
      {"older", maker_.blocks()[19], false, 21, false},
      {"other tip", fork_at_tip, false, 21, true},
      {"gap", maker_.blocks()[25], false, 21, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<ForkCall> forks;
    std::vector<std::string> received;
    NodeCallbacks cb;
    cb.on_fork_detected = [&](uint64_t h, const std::string& l, const std::string& r) {
      // The fork callback runs in a task of the node and not in the thread of the test, so access
      // to the list goes through the mutex.
      std::lock_guard g(mu);
      forks.push_back({h, l, r});
    };
    cb.on_block_received = [&](const core::Block& b, const std::string& src, const std::string&) {
      std::lock_guard g(mu);
      received.push_back(b.hash + "@" + src);
    };
    auto node = MakeNode("rb" + std::to_string(n++), 21, cb);
    // Empties the event queue first, so that events from starting the node are not counted as
    // results of the call.
    Drain(*node);
    const uint64_t seen = node->promotion_fields().blocks_seen;
    // The text includes the opening of the hash part, so it matches the normal append line but not
    // the line written after a rebuild of the processed hashes.
    const int appended_logs = CountLogs("uebernommen (Hash:");
    EXPECT_EQ(node->ReceiveBlock(c.block, "src"), c.answer);
    EXPECT_EQ(node->chain()->GetHeight(), c.height_after);
    const std::vector<NodeEvent> events = Drain(*node);
    if (c.name == "next") {
      // One append gives one event, one callback and one log line; the other answers must give
      // none of the three, even when the answer is true.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, "block_received");
      EXPECT_EQ(events[0].data.at("hash").as_string(), c.block.hash);
      EXPECT_EQ(received, std::vector<std::string>{c.block.hash + "@src"});
      EXPECT_EQ(CountLogs("uebernommen (Hash:"), appended_logs + 1);
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(received.empty());
      EXPECT_EQ(CountLogs("uebernommen (Hash:"), appended_logs);
    }
    // Both "the block is our tip" answers count it as seen.
    EXPECT_EQ(node->promotion_fields().blocks_seen, seen + (c.answer ? 1 : 0));
    if (c.fork_signal) {
      // The signal is started as a task, so it may come after ReceiveBlock has returned; the lock
      // is taken anew on each poll to let the callback in.
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard g(mu);
        return !forks.empty();
      }));
      std::lock_guard g(mu);
      EXPECT_EQ(forks[0].height, 20u);
      EXPECT_EQ(forks[0].local, maker_.blocks()[20].hash);
      EXPECT_EQ(forks[0].remote, fork_at_tip.hash);
    }
    node->Stop();
    // The absence of a signal cannot be waited for, so it is checked only after the node has
    // stopped.
    if (!c.fork_signal) {
      EXPECT_TRUE(forks.empty());
    }
  }
}

// Receiving the tip again takes the branch that counts the block as seen without appending it, so
// one block is enough to drive the counter.
TEST_F(BlocksTest, EveryFifthSeenBlockIsWrittenToNodeJson) {
  auto node = MakeNode("seen", 5);
  const core::Block tip = *node->chain()->GetLastBlock();
  const uint64_t start = node->promotion_fields().blocks_seen;
  int written = 0;
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(node->ReceiveBlock(tip, "again"));
    auto stored = LoadNodeMetadata(node->node_dir());
    // The file is written only when the counter is a multiple of five and lags behind otherwise,
    // so equality shows that this very call saved it. Ten counts in a row contain two multiples of
    // five wherever they start.
    if (stored.ok() && stored->blocks_seen == start + static_cast<uint64_t>(i)) ++written;
  }
  EXPECT_EQ(node->promotion_fields().blocks_seen, start + 10);
  EXPECT_EQ(written, 2);  // the 5th and the 10th
}

// A gap is asked of the first connected peer that is the sender or whose height is at least the
// block's index plus one. Block 25 therefore needs a height of 26, and the request starts at 21,
// one above the tip.
TEST_F(BlocksTest, GapIsAskedOfAPeerThatHasTheBlock) {
  struct Case {
    std::string sender;
    uint64_t peer_height;
    bool asked;
  };
  const Case cases[] = {
      {"gapper", 1, true},     // the sender itself
      {"someone", 26, true},   // a peer holding block 25 (26 blocks)
      {"someone", 25, false},  // one block short of it
  };
  maker_.Extend(30);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender + " " + std::to_string(c.peer_height));
    auto node = MakeNode("gap" + std::to_string(n++), 21);
    auto peer = Greeted(*node, "gapper");
    // Replaces the height the greeting left in the table, so that the case's own number decides.
    node->host()->tables().SetPeerCurrentHeight(peer->id(), c.peer_height, "");
    EXPECT_FALSE(node->ReceiveBlock(maker_.blocks()[25], c.sender));
    // The request is sent from a task of its own, so its end is awaited before the ping; otherwise
    // an empty result could merely mean that it had not gone out yet.
    ASSERT_TRUE(RequestsSettled(*node));
    peer->PingAndWait(*node);
    const std::vector<uint64_t> expected =
        c.asked ? std::vector<uint64_t>{21} : std::vector<uint64_t>{};
    EXPECT_EQ(peer->RequestedFrom(expected.size()), expected);
    // The index was already raised when the node was named, so here it equals the number of cases
    // run, each of which logs the gap.
    EXPECT_GE(CountLogs("Luecke (haben #20, brauchen #21"), n);
  }
}

// The sibling's block replaces the received one before it reaches the chain, so tip, event and log
// all have to name the sibling's hash although the peer sent another.
TEST_F(BlocksTest, SiblingsBlockOfTheHeightIsPreferred) {
  maker_.Extend(21);
  auto sibling_block = Branch(21)->Next();  // index 21 on our tip, another hash
  NodeCallbacks cb;
  std::atomic<int> asked{0};
  cb.get_sibling_block_at_height = [&](uint64_t h, const std::string&) {
    ++asked;
    // Answers for height 21 only; for other heights the node would go on with the block it
    // received.
    return h == 21 ? std::optional<core::Block>(sibling_block) : std::nullopt;
  };
  auto node = MakeNode("cohost", 21, cb);
  Drain(*node);
  ASSERT_TRUE(node->ReceiveBlock(maker_.blocks()[21], "peer"));
  EXPECT_EQ(node->chain()->GetLastBlock()->hash, sibling_block.hash);
  const std::vector<NodeEvent> events = Drain(*node);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.at("hash").as_string(), sibling_block.hash);
  EXPECT_EQ(CountLogs("Sibling-Koordination: Block #21 — uebernehme Sibling-Version " +
                      sibling_block.hash.substr(0, 16) + "... statt " +
                      maker_.blocks()[21].hash.substr(0, 16) + "... von peer"),
            1);
  // The sibling is asked once per block about to be appended, not again when the result is
  // reported.
  EXPECT_EQ(asked.load(), 1);
}

// A committee of four needs three attestations: two give a warning, three do not, and the block is
// appended either way. The collector's list replaces the block's own only if it is longer, as with
// 3 against 1, and the quorum is judged after that swap.
TEST_F(BlocksTest, FewAttestationsAreReportedButNeverStopABlock) {
  struct Case {
    uint64_t index;
    size_t committee;
    size_t attested;
    size_t collected;  // attesters the engine's collector knows
    bool warned;
    size_t stored;  // attesters on the appended block
  };
  const Case cases[] = {
      {30, 4, 0, 0, false, 0},  // the first 30 heights carry no quorum
      {31, 4, 2, 0, true, 2},  {31, 4, 3, 0, false, 3},
      {31, 4, 1, 3, false, 3},  // the collector knows more: its list is taken
      {31, 1, 0, 0, true, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + ": " + std::to_string(c.attested) + "/" +
                 std::to_string(c.committee));
    auto node = MakeNode("att" + std::to_string(n++), c.index);
    // Branching at the node's own height makes the next block sit directly on the node's tip, with
    // the index the case asks for.
    auto branch = Branch(c.index);
    const core::Block block = branch->NextEdited([&](core::Block& b) {
      for (size_t i = 0; i < c.committee; ++i)
        b.attestation_committee.push_back("v" + std::to_string(i));
      for (size_t i = 0; i < c.attested; ++i)
        b.block_attestations.push_back("v" + std::to_string(i));
      // The quorum check passes over blocks marked empty, so the block is given a transaction.
      core::Transaction cb;
      cb.type = std::string(core::kTxCoinbase);
      cb.to = TestBlockMaker::MinerWallet().address();
      cb.amount = 1;
      cb.timestamp = b.timestamp;
      cb.nonce = b.index;
      cb.hash = cb.CalculateHash();
      b.transactions.push_back(cb);
    });
    // The collector files attesters under the block hash, so they can be added only once the block
    // is finished.
    for (size_t i = 0; i < c.collected; ++i) {
      engine_.attestations().AddAttestation(block.hash, block.index, "v" + std::to_string(i));
    }
    const int warned = CountLogs("wenige BlockAttestations");
    ASSERT_TRUE(node->ReceiveBlock(block, "att"));
    EXPECT_EQ(CountLogs("wenige BlockAttestations"), warned + (c.warned ? 1 : 0));
    EXPECT_EQ(node->chain()->GetLastBlock()->block_attestations.size(), c.stored);
  }
  // Two cases warn, but only the one with two attesters of four members matches this longer text.
  EXPECT_EQ(CountLogs("wenige BlockAttestations (2/3, committee=4, hash="), 1);
}

// The orphan has the right index, 21 on a tip of 20, but another parent. It therefore gets as far
// as AddBlock, and the refusal over its PrevHash leads to both reports.
TEST_F(BlocksTest, RefusedForItsParentReportsTheRejectionAndSignalsAFork) {
  maker_.Extend(21);
  auto branch = Branch(20);
  branch->Next();                             // index 20, not ours
  const core::Block orphan = branch->Next();  // index 21 on that block
  std::mutex mu;
  std::vector<ForkCall> forks;
  std::vector<std::tuple<uint64_t, std::string, p2p::PeerId, std::string>> rejected;
  NodeCallbacks cb;
  cb.on_fork_detected = [&](uint64_t h, const std::string& l, const std::string& r) {
    std::lock_guard g(mu);
    forks.push_back({h, l, r});
  };
  cb.record_rejected_block = [&](uint64_t i, const std::string& s, const p2p::PeerId& from,
                                 const std::string& p) {
    std::lock_guard g(mu);
    rejected.emplace_back(i, s, from, p);
  };
  auto node = MakeNode("orphans", 21, cb);
  EXPECT_FALSE(node->ReceiveBlock(orphan, "forker"));
  EXPECT_EQ(node->chain()->GetHeight(), 21u);
  // The rejection is recorded inside ReceiveBlock itself; only the fork signal comes from a task
  // and has to be waited for.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(mu);
    return !forks.empty();
  }));
  {
    std::lock_guard g(mu);
    ASSERT_EQ(rejected.size(), 1u);
    // Not from a peer: no identity to count it by.
    EXPECT_EQ(rejected[0], std::make_tuple(uint64_t{21}, std::string("forker"), p2p::PeerId(),
                                           orphan.prev_hash));
    // The signal names height 20, where the chains part, and not 21, the index of the refused
    // block.
    EXPECT_EQ(forks[0].height, 20u);
    EXPECT_EQ(forks[0].local, maker_.blocks()[20].hash);
    EXPECT_EQ(forks[0].remote, orphan.prev_hash);
  }

  // From a peer under a name of its choice: the report carries the peer the connection proved.
  auto peer = Greeted(*node, "relayer");
  auto m = peer->proto().CreateMessage(network::msg::kNewBlock, network::BlockPayload{orphan});
  ASSERT_TRUE(m.ok());
  // The name is changed on the finished message, so name and connection disagree. The report keeps
  // the claimed name next to the peer id.
  m->sender_name = "someone-else";
  peer->SendRaw(*node, *m);
  peer->PingAndWait(*node);
  std::lock_guard g(mu);
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[1], std::make_tuple(uint64_t{21}, std::string("someone-else"), peer->id(),
                                         orphan.prev_hash));
}

// A block after `tip` carrying a coinbase and `txs`, made by hand (the maker's own chain would
// refuse a repeated transaction).
core::Block HandMade(const core::Block& tip, std::vector<core::Transaction> txs) {
  core::Block b;
  b.index = tip.index + 1;
  b.timestamp = tip.timestamp + kMakerSpacing;
  b.prev_hash = tip.hash;
  b.miner_name = "hand";
  b.miner_address = TestBlockMaker::MinerWallet().address();
  b.difficulty = 1;
  core::Transaction cb;
  cb.type = std::string(core::kTxCoinbase);
  cb.to = b.miner_address;
  cb.amount = 1;
  cb.timestamp = b.timestamp;
  cb.nonce = b.index;
  cb.hash = cb.CalculateHash();
  b.transactions.push_back(cb);
  for (core::Transaction& tx : txs) b.transactions.push_back(std::move(tx));
  b.transactions_null = false;
  // The order matters: the merkle root needs the complete transaction list, and the block hash is
  // taken last, after the other fields are set. A field changed later would leave the hash
  // outdated.
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

// The first attempt fails because the hash counts as processed. The rebuild from the chain's own
// blocks drops it, as none of them carries the transaction, and the second attempt appends block
// 11.
TEST_F(BlocksTest, StaleProcessedHashIsRepairedAndTheBlockTaken) {
  maker_.Extend(10);
  auto node = MakeNode("stale", 11);
  const core::Transaction t =
      maker_.Transfer(TestBlockMaker::MinerWallet(), PeerWallet(1).address(), 500, 10);
  core::Block b = HandMade(*node->chain()->GetLastBlock(), {t});
  {
    // A hash no block of the chain carries, as a crash between two writes can leave it.
    util::WriterLock l(&node->chain()->mu());
    // The ledger is changed under the chain's writer lock. The scope ends before ReceiveBlock,
    // which works on the same chain from this same thread.
    node->chain()->LedgerLocked().processed_tx_hashes.insert(t.hash);
  }
  ASSERT_TRUE(node->ReceiveBlock(b, "healer"));
  EXPECT_EQ(CountLogs("State-Korruption: Block #11 von healer"), 1);
  EXPECT_EQ(CountLogs("Block #11 von healer nach State-Rebuild uebernommen"), 1);
  // The balance equals one transfer, so the failed first attempt left no part of it behind.
  EXPECT_EQ(node->chain()->GetBalance(PeerWallet(1).address()), 500u);
}

// Here the rebuild finds the hash in block 11 and keeps it, so the second attempt fails with the
// same error and the block is refused for good.
TEST_F(BlocksTest, BlockRepeatingAChainTransactionIsRefusedAndStaysRefused) {
  maker_.Extend(10);
  const core::Transaction t =
      maker_.Transfer(TestBlockMaker::MinerWallet(), PeerWallet(1).address(), 500, 10);
  maker_.Next({t});  // block 11 carries it
  auto node = MakeNode("replay", 12);
  ASSERT_EQ(node->chain()->GetBalance(PeerWallet(1).address()), 500u);
  // The second round shows that the rebuild of the first did not open the way for the repeated
  // transaction.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // The tip stays at 11 after a refusal, so each round offers a block 12, and the log count
    // rises by one per round.
    const core::Block replay = HandMade(*node->chain()->GetLastBlock(), {t});
    EXPECT_FALSE(node->ReceiveBlock(replay, "replayer"));
    EXPECT_EQ(node->chain()->GetHeight(), 12u);
    EXPECT_EQ(node->chain()->GetBalance(PeerWallet(1).address()), 500u);
    EXPECT_EQ(CountLogs("Block #12 von replayer abgelehnt"), attempt);
  }
}

// ---- "new_block" from a peer

TEST_F(BlocksTest, PeerBlockOutcomesDecideStrikesAndRecordedHeights) {
  maker_.Extend(106);  // blocks 0..105
  auto branch = Branch(100);
  branch->Next();  // index 100, not ours
  const core::Block other_parent = branch->Next();
  // Only the hash is changed. The parent still matches our tip, so the block cannot pass for one
  // from a fork and earns a strike.
  core::Block bad_hash = maker_.blocks()[101];
  bad_hash.hash = std::string(64, '0');
  struct Case {
    std::string name;
    core::Block block;
    bool appended;
    int strikes;
    uint64_t recorded_height;
    std::string recorded_hash;
  };
  // A strike needs a refused block above tip 100 that is not the next index on another parent.
  // Recorded heights are index plus one, so the gap block 105 gives 106; the exception is the
  // other parent, where the peer is credited with 101 blocks ending at that parent. The appended
  // block comes last because it moves the tip the other cases rely on.
  const std::vector<Case> cases = {
      // Builds on another block of our tip height: the peer is on a fork, not lying.
      {"other parent", other_parent, false, 0, 101, other_parent.prev_hash},
      {"gap", maker_.blocks()[105], false, 1, 106, maker_.blocks()[105].hash},
      {"bad hash", bad_hash, false, 1, 102, bad_hash.hash},
      {"older", maker_.blocks()[99], false, 0, 100, maker_.blocks()[99].hash},
      {"tip height, other", branch->blocks()[100], false, 0, 101, branch->blocks()[100].hash},
      {"next", maker_.blocks()[101], true, 0, 102, maker_.blocks()[101].hash},
  };
  auto node = MakeNode("judge", 101);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Strikes and integrity counts add up per peer and name, so each case gets a new sender and
    // can expect absolute numbers.
    auto peer = Greeted(*node, "sender" + std::to_string(n++));
    const auto checks = [&] { return engine_.GetValidatorInfo(peer->name())->integrity_checks; };
    const auto violations = [&] {
      return engine_.GetValidatorInfo(peer->name())->integrity_violations;
    };
    peer->Send(*node, network::msg::kNewBlock, network::BlockPayload{c.block}, 1);
    peer->PingAndWait(*node);
    EXPECT_EQ(node->chain()->GetHeight(), c.appended ? 102u : 101u);
    network::PeerTables& tables = node->host()->tables();
    EXPECT_EQ(tables.StrikeCount(peer->id()), c.strikes);
    EXPECT_EQ(violations(), static_cast<uint64_t>(c.strikes));
    EXPECT_EQ(checks(), c.appended ? 1u : 0u);
    const auto entry = tables.GetConnectedEntry(peer->id());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->chain_height, c.recorded_height);
    EXPECT_EQ(entry->last_block_hash, c.recorded_hash);
  }
  // The two strikes come from the gap and the bad hash.
  EXPECT_EQ(CountLogs("reason='ungueltiger Block empfangen'"), 2);
}

// A name counts as bound only if the peer table lists it under the id of the sending connection.
// Strikes need no such binding, because they go to the connection itself.
TEST_F(BlocksTest, RecordsOfANameGoOnlyToThePeerItIsBoundTo) {
  maker_.Extend(13);
  auto node = MakeNode("binding", 11);
  auto victim = Greeted(*node, "victim");
  auto framer = Greeted(*node, "framer");
  engine_.RegisterValidator("maker", PeerWallet(0).address(), false, true,
                            consensus::AddressProof::kProven);
  // Moves the clock away from the greeting, so that any heartbeat from here on would show as a
  // later last_seen.
  clock_.Advance(std::chrono::seconds(10));
  const auto info = [&](const std::string& n) { return *engine_.GetValidatorInfo(n); };
  const util::WallTime victim_seen = info("victim").last_seen;
  const util::WallTime maker_seen = info("maker").last_seen;

  // A bad block under the victim's name, mined by "maker": a strike for the sending peer,
  // nothing for either name.
  core::Block bad = maker_.blocks()[12];  // a gap: refused
  auto m = framer->proto().CreateMessage(network::msg::kNewBlock, network::BlockPayload{bad});
  ASSERT_TRUE(m.ok());
  m->sender_name = "victim";
  framer->SendRaw(*node, *m);
  framer->PingAndWait(*node);
  EXPECT_EQ(node->host()->tables().StrikeCount(framer->id()), 1);
  EXPECT_EQ(info("victim").integrity_violations, 0u);
  EXPECT_EQ(info("victim").last_seen, victim_seen);
  // The miner's heartbeat follows only from an accepted block, so naming a miner in a refused one
  // does not keep it alive.
  EXPECT_EQ(info("maker").last_seen, maker_seen);

  // The accepted block keeps its miner alive, whoever relayed it.
  framer->Send(*node, network::msg::kNewBlock, network::BlockPayload{maker_.blocks()[11]}, 12);
  framer->PingAndWait(*node);
  EXPECT_EQ(node->chain()->GetHeight(), 12u);
  // The tip was 10, so block 11 is appended. Its miner differs from the bound sender and therefore
  // gets a heartbeat of its own.
  EXPECT_GT(info("maker").last_seen, maker_seen);
  EXPECT_EQ(info("framer").integrity_checks, 1u);
  EXPECT_EQ(info("victim").last_seen, victim_seen);
}

TEST_F(BlocksTest, SameBlockTwiceIsTakenOnceAndAnsweredAsHeld) {
  maker_.Extend(12);
  auto node = MakeNode("twice", 11);
  auto peer = Greeted(*node, "repeater");
  const core::Block b = maker_.blocks()[11];
  for (int i = 0; i < 2; ++i) {
    peer->Send(*node, network::msg::kNewBlock, network::BlockPayload{b}, 12);
    peer->PingAndWait(*node);
  }
  EXPECT_EQ(node->chain()->GetHeight(), 12u);
  EXPECT_EQ(CountLogs("Block #11 von repeater uebernommen"), 1);
  // The second copy equals the tip and is answered with true, so it counts as another good check
  // although only the first one was appended.
  EXPECT_EQ(engine_.GetValidatorInfo("repeater")->integrity_checks, 2u);
  EXPECT_EQ(node->host()->tables().StrikeCount(peer->id()), 0);
}

// Without the key the handler stops before it looks at a block. The heartbeat of the bound sender
// comes earlier, so the message still counts as a sign of life and brings no strike.
TEST_F(BlocksTest, BareBlockPayloadCarriesNoBlock) {
  maker_.Extend(12);
  auto node = MakeNode("bare", 11);
  auto peer = Greeted(*node, "bare-sender");
  clock_.Advance(std::chrono::seconds(10));
  const util::WallTime before = engine_.GetValidatorInfo("bare-sender")->last_seen;
  // The block itself as the payload, without the "block" key.
  network::Message m = peer->proto().CreateMessage(network::msg::kNewBlock);
  m.payload = *maker_.blocks()[11].Serialize();
  m.chain_height = 12;
  peer->SendRaw(*node, m);
  peer->PingAndWait(*node);
  EXPECT_EQ(node->chain()->GetHeight(), 11u);
  EXPECT_GT(engine_.GetValidatorInfo("bare-sender")->last_seen, before);
  EXPECT_EQ(node->host()->tables().StrikeCount(peer->id()), 0);
}

// Latency is the clock minus the block's timestamp in milliseconds and is kept only strictly
// between 0 and 60000. So 59 seconds are recorded as 59000, while 60, 0 and a block 3 seconds
// ahead are not.
TEST_F(BlocksTest, LatencyIsRecordedOnlyForARecentPastBlock) {
  struct Case {
    int64_t now_minus_block;  // seconds
    double recorded_ms;       // 0: none
  };
  const Case cases[] = {{5, 5000}, {59, 59000}, {60, 0}, {0, 0}, {-3, 0}};
  maker_.Extend(12);
  const core::Block b = maker_.blocks()[11];
  auto node = MakeNode("latency", 11);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now_minus_block);
    // A new name per case starts without samples, so the average equals the single value recorded.
    // The same block serves all cases, since latency is taken before the block is judged.
    auto peer = Greeted(*node, "lat" + std::to_string(n++));
    clock_.SetWall(util::WallTime(std::chrono::seconds(b.timestamp + c.now_minus_block)));
    peer->Send(*node, network::msg::kNewBlock, network::BlockPayload{b}, 12);
    peer->PingAndWait(*node);
    const auto info = engine_.GetValidatorInfo(peer->name());
    EXPECT_EQ(info->latency_samples, c.recorded_ms > 0 ? 1u : 0u);
    if (c.recorded_ms > 0) {
      EXPECT_DOUBLE_EQ(info->avg_latency_ms, c.recorded_ms);
    }
    // Puts the clock back, so that the next case's greeting runs at the usual time.
    clock_.SetWall(util::WallTime(std::chrono::seconds(kMakerNow)));
  }
}

// The height alone decides the cancel, before the block is judged, so the rival block 11 would
// cancel as well as ours. Whichever is handled first closes the signal; the other finds it closed
// and logs nothing.
TEST_F(BlocksTest, PeerBlockOfTheBuildHeightCancelsTheBuildOnce) {
  maker_.Extend(12);
  auto node = MakeNode("builder", 11);
  ASSERT_TRUE(node->StartMining().ok());
  // Held from before the blocks arrive, so the final check looks at the signal of this mining run.
  const CancelSignalPtr signal = node->stop_mining_signal();
  // Zero means that nothing is being built, so a height has to be set for the cancel to apply.
  node->SetBuildingHeight(11);
  auto a = Greeted(*node, "first");
  auto b = Greeted(*node, "second");
  core::Block other = Branch(11)->Next();
  a->Send(*node, network::msg::kNewBlock, network::BlockPayload{maker_.blocks()[11]}, 12);
  b->Send(*node, network::msg::kNewBlock, network::BlockPayload{other}, 12);
  a->PingAndWait(*node);
  b->PingAndWait(*node);
  EXPECT_TRUE(signal->IsClosed());
  EXPECT_EQ(CountLogs("eingetroffen waehrend PoW → breche Mining ab"), 1);
}

// Block 11 extends the chain but differs from the build height 12, so appending alone does not
// close the signal through this path.
TEST_F(BlocksTest, BlockOfAnotherHeightLeavesTheBuildRunning) {
  maker_.Extend(13);
  auto node = MakeNode("builder2", 11);
  ASSERT_TRUE(node->StartMining().ok());
  node->SetBuildingHeight(12);
  auto a = Greeted(*node, "early");
  a->Send(*node, network::msg::kNewBlock, network::BlockPayload{maker_.blocks()[11]}, 12);
  a->PingAndWait(*node);
  EXPECT_FALSE(node->stop_mining_signal()->IsClosed());
}

// ---- "new_transaction" from a peer

class TransactionsTest : public BlocksTest {
 protected:
  core::Transaction Transfer(const Node& node, uint64_t amount, uint64_t nonce_offset = 0) {
    const core::Wallet& w = TestBlockMaker::MinerWallet();
    core::Transaction tx;
    tx.type = std::string(core::kTxTransfer);
    tx.from = w.address();
    tx.to = PeerWallet(1).address();
    tx.amount = amount;
    tx.fee = 1000;
    tx.timestamp = clock_.UnixSeconds();
    // The nonce comes from the chain and not from the pool, so two transfers made without an
    // offset at the same height carry the same nonce.
    tx.nonce = node.chain()->GetNextNonce(w.address()) + nonce_offset;
    tx.hash = tx.CalculateHash();
    // Signing follows the hash. Changing a field afterwards and recomputing only the hash leaves a
    // signature that no longer fits, which is how the forged case is made.
    EXPECT_TRUE(w.SignTransaction(&tx).ok());
    return tx;
  }
  // A registration paying `below` zivi less than the floor at the node's height.
  core::Transaction Registration(const Node& node, uint64_t below) {
    // Repeats the node's own floor, 1.5 percent of the block reward at the current height with the
    // fraction cut off, and has to follow it if that formula changes.
    const uint64_t floor = static_cast<uint64_t>(
        static_cast<double>(config::CalculateBlockReward(node.chain()->GetHeight())) * 1.5 / 100.0);
    const core::Wallet& w = PeerWallet(1);
    core::Transaction tx;
    tx.type = std::string(core::kTxPeerRegister);
    tx.from = w.address();
    // Zero below pays exactly the floor and passes, as only smaller amounts are refused; one below
    // fails. The subtraction is unsigned, so the shortfall must not exceed the floor.
    tx.amount = floor - below;
    tx.timestamp = clock_.UnixSeconds();
    // The floor applies only to the action "register", so the data must parse and carry exactly
    // that action.
    tx.data = core::PeerRegisterData{"register", "/ip4/10.0.0.1/tcp/4001", "p", "n"}.ToJSON();
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(w.SignTransaction(&tx).ok());
    return tx;
  }
};

TEST_F(TransactionsTest, PeerTransactionsAreCheckedPooledAndNeverPassedOn) {
  std::atomic<int> handed_on{0};
  NodeCallbacks cb;
  cb.on_transaction_received = [&](const core::Transaction&, const std::string&) { ++handed_on; };
  auto node = MakeNode("txs", 11, cb);
  auto sender = Greeted(*node, "tx-sender");
  auto bystander = Greeted(*node, "bystander");

  core::Transaction coinbase;
  coinbase.type = std::string(core::kTxCoinbase);
  coinbase.to = PeerWallet(1).address();
  coinbase.amount = 5'000'000'000;
  coinbase.timestamp = clock_.UnixSeconds();
  coinbase.hash = coinbase.CalculateHash();
  core::Transaction forged = Transfer(*node, 7);
  forged.amount = 7'000;  // changed after signing
  // With the hash recomputed it fits the changed amount, which leaves the signature as the part
  // that fails.
  forged.hash = forged.CalculateHash();
  const core::Transaction good = Transfer(*node, 9);
  struct Case {
    std::string name;
    core::Transaction tx;
    bool pooled;
    int strikes;
    int handed_on;
  };
  // Strikes and hand-ons are running totals over one sender, so the order of the cases matters.
  // The coinbase is dropped by its kind before any signature check and the underpaid registration
  // after it, both without a strike. The repeated transaction is refused by the pool and so is not
  // handed on again.
  const std::vector<Case> cases = {
      {"coinbase", coinbase, false, 0, 0},
      {"forged", forged, false, 1, 0},
      {"underpaid registration", Registration(*node, 1), false, 1, 0},
      {"paid registration", Registration(*node, 0), true, 1, 1},
      {"good", good, true, 1, 2},
      {"good again", good, true, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender->Send(*node, network::msg::kNewTransaction, network::TransactionPayload{c.tx}, 11);
    sender->PingAndWait(*node);
    EXPECT_EQ(Pooled(*node, c.tx.hash), c.pooled);
    EXPECT_EQ(node->host()->tables().StrikeCount(sender->id()), c.strikes);
    EXPECT_EQ(handed_on.load(), c.handed_on);
  }
  EXPECT_EQ(CountLogs("reason='ungueltige TX-Signatur: "), 1);
  EXPECT_EQ(CountLogs("TX " + good.hash.substr(0, 16) + " via P2P empfangen von tx-sender"), 1);
  // The ping makes sure that anything the node had sent the bystander earlier would have arrived
  // before the count of zero is read.
  bystander->PingAndWait(*node);
  EXPECT_EQ(bystander->Count(network::msg::kNewTransaction), 0u);
  EXPECT_EQ(sender->Count(network::msg::kNewTransaction), 0u);
}

TEST_F(TransactionsTest, NewPeerGetsPendingTransactionsButNoUnderpaidRegistration) {
  auto node = MakeNode("pusher", 11);
  const core::Transaction good = Transfer(*node, 3);
  // Put straight into the pool below, because the handler for peer transactions would have dropped
  // it before pooling.
  const core::Transaction underpaid = Registration(*node, 1);
  ASSERT_TRUE(node->chain()->Pool().AddTransaction(good));
  ASSERT_TRUE(node->chain()->Pool().AddTransaction(underpaid));
  auto peer = Greeted(*node, "newcomer");
  ASSERT_TRUE(peer->WaitFor(network::msg::kNewTransaction));
  // The removal runs after the whole send loop, so the newcomer can already hold the good
  // transaction while the underpaid one is still pooled.
  ASSERT_TRUE(Eventually([&] { return !Pooled(*node, underpaid.hash); }));
  peer->PingAndWait(*node);
  const std::vector<network::Message> got = peer->Received(network::msg::kNewTransaction);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].PayloadAs<network::TransactionPayload>()->transaction.hash, good.hash);
  EXPECT_TRUE(Pooled(*node, good.hash));
}

TEST_F(TransactionsTest, LocalTransactionIsBroadcastToEveryPeer) {
  auto node = MakeNode("local", 11);
  auto a = Greeted(*node, "a");
  auto b = Greeted(*node, "b");
  const core::Transaction tx = Transfer(*node, 4);
  node->BroadcastTransaction(tx);
  ASSERT_TRUE(a->WaitFor(network::msg::kNewTransaction));
  ASSERT_TRUE(b->WaitFor(network::msg::kNewTransaction));
  // Compares the whole transaction and not just its hash, so a field lost on the way would show.
  EXPECT_EQ(b->Received(network::msg::kNewTransaction)[0]
                .PayloadAs<network::TransactionPayload>()
                ->transaction,
            tx);
}

// ---- Two nodes

TEST_F(BlocksTest, NodeBehindCatchesUpFromAPeerItGreets) {
  auto ahead = MakeNode("ahead", 40, {}, "peer", 3);
  auto behind = MakeNode("behind", 1, {}, "peer", 4);
  // The bootstrap from a peer needs its proven handshake.
  for (Node* n : {ahead.get(), behind.get()}) {
    Node::SyncGuards guards;
    // The guard keeps a plain pointer to its own node, so it can be used only as long as that node
    // exists.
    guards.peer_proven = [n](const p2p::PeerId& p) { return n->IsProvenPeer(p); };
    n->SetSyncGuards(guards);
  }
  p2p::AddrInfo info{ahead->host()->host().id(), ahead->host()->host().ListenAddrs()};
  ASSERT_TRUE(behind->host()->host().Connect(info).ok());
  // The protocol check and the handshake delay run on the clock; the request and the answer
  // then need no more of it (an open request lasts two minutes of it).
  const p2p::PeerId ahead_id = ahead->host()->host().id();
  ASSERT_TRUE(Eventually([&] {
    // Checked before the clock moves, so time stands still once the peer is proven and the open
    // request does not run out.
    if (behind->IsProvenPeer(ahead_id)) return true;
    clock_.Advance(std::chrono::milliseconds(200));
    // A short real pause lets the threads of both nodes work between two steps of the simulated
    // clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return false;
  }));
  // Forty signed blocks to check: slow under the sanitizers on a busy machine.
  ASSERT_TRUE(
      Eventually([&] { return behind->chain()->GetHeight() == 40; }, std::chrono::minutes(2)));
  // Blocks are linked through their parent hashes, so equal tips stand for equal chains and not
  // just equal heights.
  EXPECT_EQ(behind->chain()->GetLastBlock()->hash, ahead->chain()->GetLastBlock()->hash);
  EXPECT_TRUE(behind->IsProvenPeer(ahead->host()->host().id()));
  // Each side proves itself with its own handshake, which may still wait for its delay.
  EXPECT_TRUE(StepUntil([&] { return ahead->IsProvenPeer(behind->host()->host().id()); }));
}

}  // namespace
}  // namespace zovuduv::node::testing
