#include "core/block/block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/block/patterns.h"
#include "util/clock.h"
#include "util/sha256.h"

namespace zovuduv::core {
namespace {

using ::testing::HasSubstr;

const std::string kZeros(64, '0');

// A block with every hashed field set to something distinct.
Block HashedBase(uint64_t index) {
  Block b;
  b.index = index;
  b.timestamp = 1777212600;
  b.prev_hash = "pp";
  b.nonce = 4;
  b.merkle_root = "mr";
  b.difficulty = -2;
  b.miner_name = "node-1";
  return b;
}

std::string BaseText(uint64_t index) { return std::to_string(index) + "1777212600pp4mr-2node-1"; }

TEST(BlockHashTest, InputTextAndSuffix) {
  struct Case {
    const char* name;
    uint64_t index;
    std::function<void(Block*)> set;
    std::string suffix;
  };
  const Case cases[] = {
      {"plain", 5, [](Block*) {}, ""},
      {"empty flag", 5, [](Block* b) { b->is_empty = true; }, "empty"},
      {"validator state", 5, [](Block* b) { b->validator_state_hash = "x"; }, "vs:x"},
      {"empty and validator state", 5,
       [](Block* b) {
         b->is_empty = true;
         b->validator_state_hash = "x";
       },
       "emptyvs:x"},
      {"lists ignored below the attestation height", 20967,
       [](Block* b) {
         b->prev_block_attestations = {"b", "a"};
         b->attestation_committee = {"c"};
       },
       ""},
      {"empty lists still add the marker", 20968, [](Block*) {}, "pa:ac:"},
      {"validator state before the lists", 20968, [](Block* b) { b->validator_state_hash = "x"; },
       "vs:xpa:ac:"},
      {"lists sorted by bytes, duplicates kept", 20968,
       [](Block* b) {
         b->prev_block_attestations = {"b", "a", "B", "a"};
         b->attestation_committee = {"n2", "n10", "n1"};
       },
       "pa:B,a,a,bac:n1,n10,n2"},
      {"everything", 30000,
       [](Block* b) {
         b->is_empty = true;
         b->validator_state_hash = "v";
         b->attestation_committee = {"z"};
       },
       "emptyvs:vpa:ac:z"},
  };
  for (const Case& c : cases) {
    Block b = HashedBase(c.index);
    c.set(&b);
    EXPECT_EQ(b.CalculateHash(), util::Sha256Hex(BaseText(c.index) + c.suffix)) << c.name;
  }
}

TEST(BlockHashTest, AttestationListsFromTheirHeightOn) {
  Block below = HashedBase(20967);
  const std::string below_hash = below.CalculateHash();
  below.prev_block_attestations = {"att-1", "att-2"};
  below.attestation_committee = {"v1"};
  EXPECT_EQ(below.CalculateHash(), below_hash);

  Block at = HashedBase(20968);
  at.prev_block_attestations = {"att-1", "att-2"};
  at.attestation_committee = {"v1", "v2"};
  const std::string at_hash = at.CalculateHash();
  Block reordered = at;
  reordered.prev_block_attestations = {"att-2", "att-1"};
  reordered.attestation_committee = {"v2", "v1"};
  EXPECT_EQ(reordered.CalculateHash(), at_hash);
  EXPECT_EQ(reordered.prev_block_attestations[0], "att-2") << "the hash must not sort the block";
  Block changed = at;
  changed.attestation_committee[1] = "v3";
  EXPECT_NE(changed.CalculateHash(), at_hash);
}

TEST(BlockHashTest, FieldsOutsideTheHash) {
  Block b = HashedBase(30000);
  const std::string h = b.CalculateHash();
  b.hash = "x";
  b.miner_address = "zide00";
  b.validators = {"v"};
  b.transactions.push_back(Transaction{});
  b.state_hash = "s";
  b.size = 9;
  b.mine_time = 1.5;
  b.pow_retries = 3;
  b.miner_hash_rate = 2;
  b.supported_version = "0.30.22";
  b.consensus_round = 1;
  b.consensus_slot = 2;
  b.consensus_attempt = 1;
  b.consensus_prev_hash = "cp";
  b.consensus_leader = "l";
  b.consensus_validator_set = "vs";
  b.consensus_committee = "cc";
  b.consensus_round_id = "r";
  b.block_attestations = {"a"};
  b.quorum_required = 3;
  b.quorum_received = 2;
  b.missed_proposers = {"m"};
  EXPECT_EQ(b.CalculateHash(), h);
}

TEST(BlockHashTest, IsValidComparesExactly) {
  Block b = HashedBase(1);
  b.hash = b.CalculateHash();
  EXPECT_TRUE(b.IsValid());
  Block upper = b;
  for (char& c : upper.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper.hash, b.hash);
  EXPECT_FALSE(upper.IsValid());
  Block stale = b;
  stale.nonce = 5;
  EXPECT_FALSE(stale.IsValid());
}

std::string H(const std::string& s) { return util::Sha256Hex(s); }

Block WithTxHashes(std::vector<std::string> hashes) {
  Block b;
  for (auto& h : hashes) {
    Transaction tx;
    tx.hash = std::move(h);
    b.transactions.push_back(std::move(tx));
  }
  return b;
}

TEST(BlockMerkleRootTest, Cases) {
  const std::string a = H("a"), b = H("b"), c = H("c"), d = H("d"), e = H("e");
  struct Case {
    const char* name;
    std::vector<std::string> leaves;
    std::string root;
  };
  const Case cases[] = {
      {"none", {}, "2e1cfa82b035c26cbbbdae632cea070514eb8b773f616aaeaf668e2f0be8f10d"},
      {"one is the leaf itself", {a}, a},
      {"one short text stays as is", {"ABC"}, "ABC"},
      {"two", {a, b}, H(a + b)},
      {"three pairs the last with itself", {a, b, c}, H(H(a + b) + H(c + c))},
      {"five", {a, b, c, d, e}, H(H(H(a + b) + H(c + d)) + H(H(e + e) + H(e + e)))},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(WithTxHashes(k.leaves).CalculateMerkleRoot(), k.root) << k.name;
    EXPECT_EQ(MerkleRoot(k.leaves), k.root) << k.name;
  }
  // The stored hashes are used, not recomputed.
  Block stale = WithTxHashes({a});
  stale.transactions[0].amount = 99;
  EXPECT_EQ(stale.CalculateMerkleRoot(), a);
}

// A relay that edits a transaction's hashed content but keeps every stated hash: the block hash
// and the root over the stated hashes still agree, only the re-hash from content tells.
TEST(BlockContentTest, EveryTransactionIsRehashedFromItsContent) {
  const auto sealed = [](std::vector<Transaction> txs) {
    Block b = HashedBase(5);
    b.transactions = std::move(txs);
    b.merkle_root = b.CalculateMerkleRoot();
    b.hash = b.CalculateHash();
    return b;
  };
  Transaction coinbase;
  coinbase.type = "coinbase";
  coinbase.to = "zide01";
  coinbase.amount = 100038025;
  coinbase.timestamp = 1777212600;
  coinbase.hash = coinbase.CalculateHash();
  Transaction transfer;
  transfer.type = "transfer";
  transfer.from = "zide02";
  transfer.to = "zide03";
  transfer.amount = 7;
  transfer.fee = 1;
  transfer.nonce = 3;
  transfer.hash = transfer.CalculateHash();
  const Block genuine = sealed({coinbase, transfer});
  ASSERT_TRUE(CheckBlockContent(genuine).ok());
  ASSERT_TRUE(CheckBlockContent(sealed({})).ok());

  struct Case {
    const char* name;
    std::function<void(Block&)> edit;
    std::string error;
  };
  const std::string tx0 = "Block #5: TX " + coinbase.hash.substr(0, 16) + " Hash passt nicht";
  const std::string tx1 = "Block #5: TX " + transfer.hash.substr(0, 16) + " Hash passt nicht";
  const Case cases[] = {
      {"coinbase amount", [](Block& b) { b.transactions[0].amount += 1; }, tx0},
      {"coinbase recipient", [](Block& b) { b.transactions[0].to = "zide09"; }, tx0},
      {"transfer fee", [](Block& b) { b.transactions[1].fee = 0; }, tx1},
      {"transfer nonce", [](Block& b) { b.transactions[1].nonce = 4; }, tx1},
      {"transaction dropped", [](Block& b) { b.transactions.pop_back(); },
       "Block #5: Merkle-Root passt nicht"},
      {"root left empty",
       [](Block& b) {
         b.merkle_root.clear();
         b.hash = b.CalculateHash();
       },
       "Block #5: Merkle-Root passt nicht"},
      {"block hash", [](Block& b) { b.hash = kZeros; }, "Block #5: Hash passt nicht"},
  };
  for (const Case& c : cases) {
    Block b = genuine;
    c.edit(b);
    util::Result<> got = CheckBlockContent(b);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name;
  }
}

TEST(BlockTest, NewBlockAndHeader) {
  util::FakeClock clock(util::WallTime(std::chrono::seconds(1'777'212'642)));
  util::ScopedClock scoped(&clock);
  Transaction t1;
  t1.hash = H("t1");
  Transaction t2;
  t2.hash = H("t2");
  Block b = NewBlock(7, "prev", {t1, t2}, "node-1", 3, "zide00");
  EXPECT_EQ(b.index, 7u);
  EXPECT_EQ(b.timestamp, 1'777'212'642);
  EXPECT_EQ(b.prev_hash, "prev");
  EXPECT_EQ(b.nonce, 0u);
  EXPECT_EQ(b.difficulty, 3);
  EXPECT_EQ(b.miner_name, "node-1");
  EXPECT_EQ(b.miner_address, "zide00");
  EXPECT_TRUE(b.validators.empty());
  EXPECT_FALSE(b.validators_null);
  EXPECT_FALSE(b.transactions_null);
  EXPECT_EQ(b.merkle_root, H(t1.hash + t2.hash));
  EXPECT_EQ(b.hash, "");

  b.state_hash = "st";
  b.size = 1234;
  b.validators = {"v1"};
  b.validator_state_hash = "vsh";
  b.hash = b.CalculateHash();
  const BlockHeader h = b.Header();
  EXPECT_EQ(h.index, 7u);
  EXPECT_EQ(h.timestamp, b.timestamp);
  EXPECT_EQ(h.prev_hash, "prev");
  EXPECT_EQ(h.hash, b.hash);
  EXPECT_EQ(h.nonce, 0u);
  EXPECT_EQ(h.difficulty, 3);
  EXPECT_EQ(h.miner_name, "node-1");
  EXPECT_EQ(h.miner_address, "zide00");
  EXPECT_EQ(h.merkle_root, b.merkle_root);
  EXPECT_EQ(h.state_hash, "st");
  EXPECT_EQ(h.tx_count, 2);
  EXPECT_EQ(h.validators, std::vector<std::string>{"v1"});
  EXPECT_EQ(h.size, 1234);
  EXPECT_EQ(h.validator_state_hash, "vsh");
}

TEST(BlockTest, SortedJoinLeavesTheListAlone) {
  std::vector<std::string> v = {"b", "a", "", "B", "a"};
  EXPECT_EQ(SortedJoin(v), ",B,a,a,b");
  EXPECT_EQ(v[0], "b");
  EXPECT_EQ(SortedJoin({}), "");
  // Byte order, not locale order: 0xC3 (non-ASCII) sorts after 'z'.
  EXPECT_EQ(SortedJoin(std::vector<std::string>{"\xc3\xa4", "z"}), "z,\xc3\xa4");
}

TEST(BlockTest, FormattedTimeIsLocal) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  Block b;
  b.timestamp = 1777212600;
  EXPECT_EQ(b.FormattedTime(), "2026-04-26 16:10:00");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

// A block with every field set, the optional ones included, and texts that need escaping.
Block FullBlock() {
  Block b = HashedBase(20968);
  b.timestamp = -3;
  b.miner_address = "zide<&>";
  b.validators = {"v\"1", "v\u2028"};
  b.validators_null = false;
  Transaction tx;
  tx.hash = "h";
  tx.type = "transfer";
  tx.amount = std::numeric_limits<uint64_t>::max();
  tx.timestamp = std::numeric_limits<int64_t>::min();
  tx.signature = "s";
  tx.public_key = "k";
  tx.data = "\x01\x1f</script>\xc3\xa4";
  b.transactions = {tx, Transaction{}};
  b.transactions_null = false;
  b.state_hash = "st";
  b.size = -1;
  b.mine_time = 0.25;
  b.pow_retries = std::numeric_limits<uint64_t>::max();
  b.miner_hash_rate = 1e21;
  b.supported_version = "0.30.22";
  b.prev_block_attestations = {"p"};
  b.attestation_committee = {"c"};
  b.consensus_round = 1;
  b.consensus_slot = 2;
  b.consensus_attempt = 3;
  b.consensus_prev_hash = "cph";
  b.consensus_leader = "lead";
  b.consensus_validator_set = "cvs";
  b.consensus_committee = "cc";
  b.consensus_round_id = "rid";
  b.block_attestations = {"ba"};
  b.quorum_required = -4;
  b.quorum_received = 5;
  b.missed_proposers = {"mp"};
  b.is_empty = true;
  b.validator_state_hash = "vsh";
  b.hash = b.CalculateHash();
  return b;
}

TEST(BlockJsonTest, MinimalBlockBytes) {
  Block b;
  b.validators_null = false;  // []
  // transactions keep the default: null
  auto json = EncodeBlock(b);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"index":0,"timestamp":0,"prev_hash":"","hash":"","nonce":0,"difficulty":0,)"
                   R"("miner_name":"","miner_address":"","validators":[],"transactions":null,)"
                   R"("merkle_root":"","state_hash":"","size":0,"mine_time":0,"pow_retries":0})");
  EXPECT_EQ(*b.Serialize(), *json);
}

TEST(BlockJsonTest, FullBlockBytesInFieldOrder) {
  auto json = EncodeBlock(FullBlock());
  ASSERT_TRUE(json.ok());
  const std::string h = FullBlock().hash;
  EXPECT_EQ(*json,
            R"({"index":20968,"timestamp":-3,"prev_hash":"pp","hash":")" + h +
                R"(","nonce":4,"difficulty":-2,"miner_name":"node-1",)"
                R"("miner_address":"zide\u003c\u0026\u003e","validators":["v\"1","v\u2028"],)"
                R"("transactions":[{"hash":"h","type":"transfer","from":"","to":"",)"
                R"("amount":18446744073709551615,"fee":0,"timestamp":-9223372036854775808,)"
                R"("signature":"s","public_key":"k","nonce":0,)"
                R"("data":"\u0001\u001f\u003c/script\u003e)"
                "\xc3\xa4"
                R"("},)"
                R"({"hash":"","type":"","from":"","to":"","amount":0,"fee":0,"timestamp":0,)"
                R"("signature":"","nonce":0}],"merkle_root":"mr","state_hash":"st","size":-1,)"
                R"("mine_time":0.25,"pow_retries":18446744073709551615,"miner_hash_rate":1e+21,)"
                R"("supported_version":"0.30.22","prev_block_attestations":["p"],)"
                R"("attestation_committee":["c"],"consensus_round":1,"consensus_slot":2,)"
                R"("consensus_attempt":3,"consensus_prev_hash":"cph","consensus_leader":"lead",)"
                R"("consensus_validator_set":"cvs","consensus_committee":"cc",)"
                R"("consensus_round_id":"rid","block_attestations":["ba"],"quorum_required":-4,)"
                R"("quorum_received":5,"missed_proposers":["mp"],"is_empty":true,)"
                R"("validator_state_hash":"vsh"})");
}

TEST(BlockJsonTest, RoundTrips) {
  std::vector<Block> blocks;
  blocks.push_back(FullBlock());
  Block nulls;  // validators and transactions null
  blocks.push_back(nulls);
  Block empties;
  empties.validators_null = false;
  empties.transactions_null = false;
  blocks.push_back(empties);
  Block mixed = FullBlock();
  mixed.validators.clear();
  mixed.validators_null = true;
  blocks.push_back(mixed);

  for (const Block& b : blocks) {
    auto json = EncodeBlock(b);
    ASSERT_TRUE(json.ok());
    auto back = DecodeBlock(*json);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, b) << *json;
    EXPECT_EQ(*EncodeBlock(*back), *json);
    EXPECT_EQ(back->IsValid(), b.IsValid());
  }
}

TEST(BlockJsonTest, NullAndEmptyListsStayApart) {
  auto a = DecodeBlock(R"({"validators":null,"transactions":[]})");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->validators_null);
  EXPECT_FALSE(a->transactions_null);
  EXPECT_THAT(*EncodeBlock(*a), HasSubstr(R"("validators":null,"transactions":[])"));

  auto absent = DecodeBlock("{}");
  ASSERT_TRUE(absent.ok());
  EXPECT_THAT(*EncodeBlock(*absent), HasSubstr(R"("validators":null,"transactions":null)"));

  // A list that gains entries is written as a list whatever its flag says.
  Block b = *absent;
  b.validators.push_back("v");
  EXPECT_THAT(*EncodeBlock(b), HasSubstr(R"("validators":["v"])"));
}

TEST(BlockJsonTest, DecodeErrorsAndTolerance) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"index":18446744073709551615})", true},
      {R"({"index":-1})", false},
      {R"({"index":1.0})", false},
      {R"({"nonce":-5})", false},
      {R"({"difficulty":-5})", true},
      {R"({"difficulty":0.5})", false},
      {R"({"mine_time":3})", true},
      {R"({"mine_time":"3"})", false},
      {R"({"validators":"v"})", false},
      {R"({"validators":[1]})", false},
      {R"({"transactions":[1]})", false},
      {R"({"transactions":[null]})", true},
      {R"({"transactions":[{"amount":-1}]})", false},
      {R"({"transactions":{}})", false},
      {R"({"is_empty":1})", false},
      {R"({"consensus_round":1e2})", false},
      {R"({"future_field":{"deep":[1,{"x":null}]},"index":3})", true},
      {R"([1])", false},
      {R"({"index":1)", false},
  };
  for (const Case& c : cases) {
    auto r = DecodeBlock(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.json << (r.ok() ? "" : " -> " + r.error().message());
  }
  auto t = DecodeBlock(R"({"transactions":[null]})");
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->transactions.size(), 1u);
  EXPECT_EQ(t->transactions[0], Transaction{});
}

TEST(BlockJsonTest, NonFiniteFloatsCannotBeEncoded) {
  Block b;
  b.mine_time = std::nan("");
  EXPECT_FALSE(EncodeBlock(b).ok());
  b.mine_time = 0;
  b.miner_hash_rate = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(b.Serialize().ok());
}

TEST(BlockHeaderJsonTest, BytesAndRoundTrip) {
  Block b = FullBlock();
  BlockHeader h = b.Header();
  const std::string json = EncodeHeader(h);
  EXPECT_EQ(json, R"({"index":20968,"timestamp":-3,"prev_hash":"pp","hash":")" + b.hash +
                      R"(","nonce":4,"difficulty":-2,"miner_name":"node-1",)"
                      R"("miner_address":"zide\u003c\u0026\u003e","merkle_root":"mr",)"
                      R"("state_hash":"st","tx_count":2,"validators":["v\"1","v\u2028"],)"
                      R"("size":-1,"validator_state_hash":"vsh"})");
  auto back = DecodeHeader(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);

  BlockHeader bare;
  EXPECT_EQ(EncodeHeader(bare),
            R"({"index":0,"timestamp":0,"prev_hash":"","hash":"","nonce":0,"difficulty":0,)"
            R"("miner_name":"","miner_address":"","merkle_root":"","state_hash":"",)"
            R"("tx_count":0,"validators":null,"size":0})");
  EXPECT_FALSE(DecodeHeader(R"({"tx_count":1.5})").ok());
}

TEST(PatternsTest, HashAndNameTexts) {
  const std::string hex64 = H("x");
  struct Case {
    std::string text;
    bool hex;
    bool name;
  };
  const Case cases[] = {
      {hex64, true, false},
      {hex64.substr(1), false, false},
      {hex64 + "0", false, false},
      {hex64 + "\n", false, false},
      {"A" + hex64.substr(1), false, false},
      {"ab", false, true},
      {"a", false, false},
      {"a.b_c-d", false, true},
      {"-ab", false, false},
      {"ab.", false, false},
      {"Ab", false, false},
      {"a b", false, false},
      {std::string(32, 'x'), false, true},
      {std::string(33, 'x'), false, false},
      {"ab\n", false, false},
      {"\xc3\xa4"
       "b",
       false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLowerHex64(c.text), c.hex) << c.text;
    EXPECT_EQ(IsValidNameLabel(c.text), c.name) << c.text;
  }
}

}  // namespace
}  // namespace zovuduv::core
