/*
 * Sends header and Merkle proof requests from a raw peer to a node with a prepared chain and
 * checks the answers both as decoded payloads and as the text that travelled. The first fixture
 * builds a short chain with one block of several transactions, and Ask pairs each request with the
 * answer that follows it. Malformed requests must leave only a log entry. The last test uses a
 * chain longer than the header cap to show where an answer is cut off.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/merkle/merkle.h"
#include "node/instance/peer_flow_test_support.h"

namespace zovuduv::node::testing {
namespace {

// A node whose 120-block chain holds four transactions in block 5 (a coinbase and three
// transfers), so that proofs there have steps on both sides.
class LightAnswersTest : public PeerFlowTest {
 protected:
  // Blocks 0 to 4 are made first, so the next one, which takes the transfers, gets index 5.
  void SetUp() override {
    while (maker_.Height() < 5) maker_.Next();
    std::vector<core::Transaction> txs;
    for (uint64_t i = 0; i < 3; ++i) {
      txs.push_back(
          maker_.Transfer(TestBlockMaker::MinerWallet(), PeerWallet(1).address(), 100 + i, 1, i));
    }
    block5_ = maker_.Next(std::move(txs));
    // Three transfers plus the coinbase. The proof tests count on exactly four, which gives a full
    // tree of two levels.
    ASSERT_EQ(block5_.transactions.size(), 4u);
    node_ = MakeNode("full", 120);
    peer_ = Peer("light");
    peer_->Connect(*node_);
  }

  // Sends `payload` as `type` and waits for the node's n-th answer of `answer_type`.
  template <typename T>
  network::Message Ask(std::string_view type, const T& payload, std::string_view answer_type) {
    // Counted before sending, so answers to earlier requests in the same test are not mistaken for
    // this one: with two already received, the new one is got[2]. If none arrives, the expectation
    // fails and an empty message is returned.
    const size_t before = peer_->Count(answer_type);
    peer_->Send(*node_, type, payload);
    EXPECT_TRUE(peer_->WaitFor(answer_type, before + 1));
    const std::vector<network::Message> got = peer_->Received(answer_type);
    return got.size() > before ? got[before] : network::Message{};
  }

  core::Block block5_;
  std::unique_ptr<Node> node_;
  std::unique_ptr<RawPeer> peer_;
};

std::vector<uint64_t> Indexes(const std::vector<core::BlockHeader>& headers) {
  std::vector<uint64_t> out;
  for (const core::BlockHeader& h : headers) out.push_back(h.index);
  return out;
}
// The message as it travelled.
std::string Line(const network::Message& m) { return network::EncodeLine(m).value(); }
// Both ends are included, so Range(0, 119) has 120 entries. The upper end must stay below
// UINT64_MAX, or the loop would never finish.
std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST_F(LightAnswersTest, HeaderRunsFollowTheRequest) {
  struct Case {
    uint64_t from;
    int64_t max;
    std::vector<uint64_t> want;
  };
  // Covers a limit of zero or less, which asks for as much as the cap allows, and starts at and
  // past the end. The last block has index 119, so 118 with the largest limit gives two headers,
  // and 120 or UINT64_MAX gives none.
  const Case cases[] = {
      {0, 500, Range(0, 119)},    {0, 0, Range(0, 119)},
      {100, -7, Range(100, 119)}, {5, 3, {5, 6, 7}},
      {119, 10, {119}},           {120, 500, {}},
      {UINT64_MAX, 500, {}},      {118, INT64_MAX, {118, 119}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "/" + std::to_string(c.max));
    const network::Message m =
        Ask(network::msg::kGetHeaders, network::GetHeadersPayload{c.from, c.max},
            network::msg::kHeaders);
    auto got = m.PayloadAs<network::HeadersPayload>();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Indexes(got->headers), c.want);
    for (const core::BlockHeader& h : got->headers) {
      // Compares whole headers with the blocks the chain was made from, so a right index with
      // wrong contents fails too.
      EXPECT_EQ(h, maker_.blocks()[h.index].Header());
    }
  }
  // An empty run travels as null, and the empty state hash of our headers is left out.
  const network::Message empty =
      Ask(network::msg::kGetHeaders, network::GetHeadersPayload{120, 1}, network::msg::kHeaders);
  EXPECT_NE(Line(empty).find(R"("headers":null)"), std::string::npos) << Line(empty);
  const network::Message one =
      Ask(network::msg::kGetHeaders, network::GetHeadersPayload{5, 1}, network::msg::kHeaders);
  EXPECT_EQ(Line(one).find("validator_state_hash"), std::string::npos) << Line(one);
}

TEST_F(LightAnswersTest, ProofsProveOrSayNotFound) {
  // Every transaction of block 5 is proven against the block's root.
  for (const core::Transaction& tx : block5_.transactions) {
    const network::Message m =
        Ask(network::msg::kGetMerkleProof, network::GetMerkleProofPayload{5, tx.hash},
            network::msg::kMerkleProof);
    auto got = m.PayloadAs<network::MerkleProofPayload>();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->found);
    EXPECT_EQ(got->block_index, 5u);
    EXPECT_EQ(got->tx_hash, tx.hash);
    EXPECT_EQ(got->merkle_root, block5_.merkle_root);
    // Four leaves shrink to two and then to the root, so each proof has one sibling per level: two
    // steps.
    EXPECT_EQ(got->proof.size(), 2u);
    // Checked against the root of the block made in SetUp, not the root in the answer, so a proof
    // that only agrees with itself would not pass.
    EXPECT_TRUE(core::VerifyMerkleProof(tx.hash, block5_.merkle_root, got->proof));
  }
  struct Case {
    uint64_t index;
    std::string hash;
  };
  const Case cases[] = {
      {120, block5_.transactions[0].hash},  // index = chain height
      {6, block5_.transactions[0].hash},    // in another block
      {5, "abc"},                           // shorter than 16 characters
      {UINT64_MAX, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash + "@" + std::to_string(c.index));
    const network::Message m =
        Ask(network::msg::kGetMerkleProof, network::GetMerkleProofPayload{c.index, c.hash},
            network::msg::kMerkleProof);
    auto got = m.PayloadAs<network::MerkleProofPayload>();
    ASSERT_TRUE(got.ok());
    // The answer still repeats the index and hash asked for, which lets the asker match a refusal
    // to its request.
    EXPECT_FALSE(got->found);
    EXPECT_EQ(got->block_index, c.index);
    EXPECT_EQ(got->tx_hash, c.hash);
    EXPECT_EQ(got->merkle_root, "");
    EXPECT_NE(Line(m).find(R"("proof":null)"), std::string::npos) << Line(m);
  }
  // The handler logs the first 16 characters of the hash; a shorter one such as abc must appear
  // whole.
  EXPECT_EQ(CountLogs("SPV: MerkleProof fuer TX abc in Block #5 an light gesendet (found=false)"),
            1);
}

// One request has a negative number where a height is expected, the other a string where an index
// is expected, so both fail while being decoded.
TEST_F(LightAnswersTest, BadRequestsAreOnlyLogged) {
  network::Message bad = peer_->proto().CreateMessage(network::msg::kGetHeaders);
  bad.payload = R"({"from_height":-1})";
  peer_->SendRaw(*node_, bad);
  network::Message bad_proof = peer_->proto().CreateMessage(network::msg::kGetMerkleProof);
  bad_proof.payload = R"({"block_index":"x"})";
  peer_->SendRaw(*node_, bad_proof);
  // The ping goes out after both bad requests. Without waiting for its reply, the zero counts
  // below could pass merely because the node had not yet got to them.
  peer_->PingAndWait(*node_);
  EXPECT_EQ(peer_->Count(network::msg::kHeaders), 0u);
  EXPECT_EQ(peer_->Count(network::msg::kMerkleProof), 0u);
  EXPECT_EQ(CountLogs("GetHeaders-Payload ungueltig"), 1);
  EXPECT_EQ(CountLogs("GetMerkleProof-Payload ungueltig"), 1);
}

}  // namespace
}  // namespace zovuduv::node::testing

namespace zovuduv::node::testing {
namespace {

// A request for everything (or more than the cap) on a chain longer than the cap is answered
// with the cap's worth of headers from where it asked.
using LightAnswersBoundTest = PeerFlowTest;

TEST_F(LightAnswersBoundTest, LongChainsAnswerAtMostTheCap) {
  // Fifty blocks more than one answer may hold, so a request from 0 must stop short of the tip.
  auto node = MakeNode("long", core::kMaxHeadersPerRead + 50);
  auto peer = Peer("light");
  peer->Connect(*node);
  struct Case {
    uint64_t from;
    int64_t max;
    uint64_t first, count;
  };
  // In the last case the chain ends before the cap does: from 100, a chain of cap + 50 blocks has
  // cap - 50 left.
  const Case cases[] = {
      {0, 0, 0, core::kMaxHeadersPerRead},
      {0, -1, 0, core::kMaxHeadersPerRead},
      {10, INT64_MAX, 10, core::kMaxHeadersPerRead},
      {100, 0, 100, core::kMaxHeadersPerRead - 50},
  };
  // Runs across all cases because the peer keeps every answer it receives: the third case waits
  // for three and reads the one at position 2.
  size_t answers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "/" + std::to_string(c.max));
    peer->Send(*node, network::msg::kGetHeaders, network::GetHeadersPayload{c.from, c.max});
    ASSERT_TRUE(peer->WaitFor(network::msg::kHeaders, ++answers));
    auto got =
        peer->Received(network::msg::kHeaders)[answers - 1].PayloadAs<network::HeadersPayload>();
    ASSERT_TRUE(got.ok());
    // Has to stop the test on failure, since front and back below must not be called on an empty
    // list.
    ASSERT_EQ(got->headers.size(), c.count);
    EXPECT_EQ(got->headers.front().index, c.first);
    // Together with the count, this pins the run's end: from 10 with a full cap, the last index is
    // cap + 9.
    EXPECT_EQ(got->headers.back().index, c.first + c.count - 1);
  }
}

}  // namespace
}  // namespace zovuduv::node::testing
