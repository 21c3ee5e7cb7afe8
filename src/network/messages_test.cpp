/*
 * Checks the JSON text and the strict decoding of the node protocol's records. The envelope tests
 * build a `Message`, encode it and read it back, so exact bytes, number limits and refused input
 * are pinned. The payload tests run a table in which each entry pairs a filled record and a zero
 * record with the text expected for both. `Make` builds those entries from the helpers `Enc` and
 * `Dec`, which turn a failed step into a test failure. The last test sends a chain of several
 * megabytes through the same encode and decode path.
 */
#include "network/messages.h"

#include <gtest/gtest.h>

#include <functional>

namespace zovuduv::network {
namespace {

// Returns "" after recording a failure, so the caller's comparison fails with a readable message
// instead of reading a value out of an error result.
template <typename T>
std::string Enc(const T& p) {
  auto r = EncodePayload(p);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : "";
}

// T cannot be deduced from the text, so callers name it: `Dec<PingPayload>("null")`. The checks
// are EXPECT because gtest's ASSERT macros return void and do not compile in a function that
// returns T. A refused record comes back as T{}.
template <typename T>
T Dec(std::string_view text) {
  auto v = util::json::Parse(text);
  EXPECT_TRUE(v.ok());
  auto r = T::FromJson(v.value());
  EXPECT_TRUE(r.ok()) << r.error().message() << " in " << text;
  return r.ok() ? r.value() : T{};
}

// Pins the rules for empty fields in one line: the empty role is still written as "", the empty
// payload becomes null, and the unset last block hash leaves no key at all. The closing newline
// comes from EncodeLine.
TEST(EnvelopeTest, RequestChainLineIsExact) {
  Message m;
  m.type = std::string(msg::kRequestChain);
  m.sender_name = "n1";
  const std::string id = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  m.sender_id = id;
  m.chain_height = 42;
  auto line = EncodeLine(m);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line.value(), "{\"type\":\"request_chain\",\"sender_name\":\"n1\",\"sender_id\":\"" +
                              id +
                              "\",\"sender_role\":\"\",\"payload\":null,\"chain_height\":42}\n");
}

TEST(EnvelopeTest, OptionalHashPayloadRawAndRoundTrip) {
  Message m;
  m.type = "ping";
  m.sender_name = "n2";
  m.sender_id = "Qm";
  m.sender_role = "validator";
  m.payload = R"({"sent_unix_ms":1700000000123})";
  // The largest unsigned 64-bit value. A detour through a double would round it, so both the text
  // and the decoded height show whether integers stay exact.
  m.chain_height = 18446744073709551615ull;
  m.last_block_hash = "00ab";
  std::string out;
  ASSERT_TRUE(EncodeMessage(m, &out).ok());
  EXPECT_EQ(out, R"({"type":"ping","sender_name":"n2","sender_id":"Qm","sender_role":"validator",)"
                 R"("payload":{"sent_unix_ms":1700000000123},"chain_height":18446744073709551615,)"
                 R"("last_block_hash":"00ab"})");
  // One message is one line, so the envelope itself must hold no newline; EncodeLine adds the one
  // that ends it.
  EXPECT_EQ(out.find('\n'), std::string::npos);

  auto back = DecodeMessage(out);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value().chain_height, m.chain_height);
  EXPECT_EQ(back.value().last_block_hash, "00ab");
  // The decoded message has its payload as a parsed value, so this read goes through
  // `parsed_payload` and not through the text set above.
  EXPECT_EQ(back.value().PayloadAs<PingPayload>().value().sent_unix_ms, 1700000000123);
  // Passed on unchanged: the same bytes again.
  std::string again;
  // Here the payload is written from the parsed value. Any change in key order, spacing or number
  // form on the way would make the bytes differ from the first encoding.
  ASSERT_TRUE(EncodeMessage(back.value(), &again).ok());
  EXPECT_EQ(again, out);
}

// Shape is lenient: unknown keys, missing keys and a bare null all decode. Kind is strict: 1.5 and
// -1 are refused for the height, and so is 18446744073709551616, one more than 64 bits can hold.
// The last case is an ordinary literal, so its \n is a real newline byte inside a JSON string,
// which JSON does not allow unescaped.
TEST(EnvelopeTest, DecoderRules) {
  struct Case {
    const char* name;
    const char* line;
    bool ok;
  };
  const Case cases[] = {
      {"unknown keys ignored", R"({"type":"ping","extra":[1,{"a":2}],"chain_height":3})", true},
      {"missing keys are zero", R"({})", true},
      {"null object", "null", true},
      {"float height", R"({"type":"ping","chain_height":1.5})", false},
      {"negative height", R"({"type":"ping","chain_height":-1})", false},
      {"height beyond 64 bits", R"({"chain_height":18446744073709551616})", false},
      {"not an object", R"(["ping"])", false},
      {"trailing garbage", R"({"type":"ping"} x)", false},
      {"raw newline inside", "{\"type\":\"pi\nng\"}", false},
  };
  for (const Case& c : cases) {
    auto r = DecodeMessage(c.line);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
  }
  auto m = DecodeMessage(R"({"type":"x"})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().chain_height, 0u);
  // Without a payload key the pointer stays null, which is different from a pointer to a JSON
  // null. PayloadAs has to handle both.
  EXPECT_EQ(m.value().parsed_payload, nullptr);
}

// Every payload record: its full form with every key, and its zero form with the keys that
// are left out when empty gone. Each line also decodes back to the record that wrote it.
struct Golden {
  // Only a label for failure messages, so it need not be a real message type; "sibling" and
  // "peer_list entry" are not.
  const char* type;
  // The std::function members hide the record type, which lets entries for different records share
  // one vector.
  std::function<std::string()> full;
  // Decodes the given text and compares the result with the captured record through its defaulted
  // operator==, so a field that is written but not read back is noticed.
  std::function<bool(std::string_view)> full_round_trips;
  std::string full_want;
  std::function<std::string()> zero;
  std::string zero_want;
};

// Each lambda keeps its own copy of `full`, so an entry stays valid after the temporary passed in
// is gone. The zero form is always T{}, which is why callers give only its expected text.
template <typename T>
Golden Make(const char* type, T full, std::string full_want, std::string zero_want) {
  return Golden{type,
                [full] { return Enc(full); },
                [full](std::string_view text) { return Dec<T>(text) == full; },
                std::move(full_want),
                [] { return Enc(T{}); },
                std::move(zero_want)};
}

// Called once for the record and once for the expected text, so it must return the same header
// each time.
core::BlockHeader Header() {
  core::BlockHeader h;
  h.index = 7;
  h.hash = "h7";
  return h;
}

// Most records are filled by position, so the values follow the declaration order of the fields. A
// new field placed between two others of the same type would shift the values without a compile
// error; only the expected texts would then show it.
std::vector<Golden> Goldens() {
  SiblingNodeInfo sib{"s1", "Sib", "peer", "zv1", true, "1.2.3", 9};
  GovProposalPayload prop{"p1", "param", "T", "D", "n1", "zv1", 10, 20, "k", "v", "o"};
  GovVotePayload vote{"p1", "n2", "zv2", true, 5, 11, "pk", "sig"};
  std::vector<Golden> g;
  // A zero `max_blocks` is left out, while the zero `max_headers` of the next entry is written as
  // 0.
  g.push_back(Make("request_blocks", RequestBlocksPayload{5, 2000},
                   R"({"from_height":5,"max_blocks":2000})", R"({"from_height":0})"));
  g.push_back(Make("get_headers", GetHeadersPayload{5, 500},
                   R"({"from_height":5,"max_headers":500})",
                   R"({"from_height":0,"max_headers":0})"));
  g.push_back(Make("get_merkle_proof", GetMerkleProofPayload{3, "tx"},
                   R"({"block_index":3,"tx_hash":"tx"})", R"({"block_index":0,"tx_hash":""})"));
  // The proof list is not among the omitted keys, so when empty it is written as null, and `found`
  // is written even when false.
  g.push_back(
      Make("merkle_proof", MerkleProofPayload{3, "tx", "root", {{"a", "L"}}, true},
           R"({"block_index":3,"tx_hash":"tx","merkle_root":"root",)"
           R"("proof":[{"hash":"a","direction":"L"}],"found":true})",
           R"({"block_index":0,"tx_hash":"","merkle_root":"","proof":null,"found":false})"));
  // A negative value shows that the field is signed and that only 0 counts as empty; the zero
  // record is left with no keys.
  g.push_back(Make("ping", PingPayload{-5}, R"({"sent_unix_ms":-5})", "{}"));
  g.push_back(Make("pong", PongPayload{6}, R"({"ping_sent_unix_ms":6})", "{}"));
  g.push_back(
      Make("peer_list",
           PeerExchangePayload{{PeerExchangeEntry{"n1", "Qm1", {"/ip4/1.2.3.4/tcp/4001"}, 8}}},
           R"({"peers":[{"node_name":"n1","peer_id":"Qm1",)"
           R"("addrs":["/ip4/1.2.3.4/tcp/4001"],"height":8}]})",
           R"({"peers":null})"));
  // The filled form here has an empty name, no addresses and height 0: two keys disappear and the
  // list turns into null, which must read back as an empty list.
  g.push_back(Make("peer_list entry", PeerExchangeEntry{"", "Qm1", {}, 0},
                   R"({"peer_id":"Qm1","addrs":null})", R"({"peer_id":"","addrs":null})"));
  // Both node lists hold the same entry, so their keys are told apart only by name and place. In
  // the zero form these lists vanish instead of becoming null, while height 0 and the empty
  // version remain.
  g.push_back(Make("handshake",
                   HandshakePayload{"n1",
                                    "Node 1",
                                    "validator",
                                    "zv1",
                                    12,
                                    "0.30.22",
                                    true,
                                    true,
                                    "lh",
                                    "gh",
                                    "pk",
                                    {sib},
                                    {sib},
                                    "sig"},
                   R"({"node_name":"n1","display_name":"Node 1","role":"validator",)"
                   R"("address":"zv1","chain_height":12,"version":"0.30.22",)"
                   R"("bootstrap_candidate":true,"premium_qualified":true,"last_block_hash":"lh",)"
                   R"("genesis_hash":"gh","public_key":"pk","sibling_nodes":[{"name":"s1",)"
                   R"("display_name":"Sib","role":"peer","address":"zv1","is_mining":true,)"
                   R"("version":"1.2.3","chain_height":9}],"known_nodes":[{"name":"s1",)"
                   R"("display_name":"Sib","role":"peer","address":"zv1","is_mining":true,)"
                   R"("version":"1.2.3","chain_height":9}],"signature":"sig"})",
                   R"({"node_name":"","role":"","address":"","chain_height":0,"version":""})"));
  // Both forms are the zero record; the filled form is covered inside the handshake entry above.
  g.push_back(Make("sibling", SiblingNodeInfo{},
                   R"({"name":"","role":"","address":"","is_mining":false})",
                   R"({"name":"","role":"","address":"","is_mining":false})"));
  g.push_back(Make("role_announce", RoleAnnouncePayload{"n1", "validator", "zv1"},
                   R"({"node_name":"n1","role":"validator","address":"zv1"})",
                   R"({"node_name":"","role":"","address":""})"));
  // The initializer stops before `signature`, which stays empty, so its key must be missing from
  // the text.
  g.push_back(
      Make("validator_announce",
           ValidatorAnnouncePayload{"n1", "N", "zv1", "validator", true, "1", true, true, "pk"},
           R"({"node_name":"n1","display_name":"N","address":"zv1","role":"validator",)"
           R"("is_mining":true,"version":"1","bootstrap_candidate":true,)"
           R"("premium_qualified":true,"public_key":"pk"})",
           R"({"node_name":"","address":"","role":"","is_mining":false})"));
  // Leaves out keys from the middle of the record (the display name and both false flags) and ends
  // with the signature.
  g.push_back(Make(
      "validator_announce signed",
      ValidatorAnnouncePayload{"n1", "", "zv1", "validator", true, "1", false, false, "pk", "sig"},
      R"({"node_name":"n1","address":"zv1","role":"validator","is_mining":true,)"
      R"("version":"1","public_key":"pk","signature":"sig"})",
      R"({"node_name":"","address":"","role":"","is_mining":false})"));
  g.push_back(
      Make("notification",
           NotificationPayload{"i", "warning", "demotion", "t", "m", "network", 9, "1", "zv9", 100},
           R"({"id":"i","level":"warning","category":"demotion","title":"t",)"
           R"("message":"m","source":"network","timestamp":9,"version":"1",)"
           R"("demotion_address":"zv9","demotion_until":100})",
           R"({"id":"","level":"","category":"","title":"","message":"","source":"",)"
           R"("timestamp":0,"version":""})"));
  // The proposal is raw JSON and must appear as an object, not as a quoted string. Its keys are
  // not in alphabetical order, so a decoder that sorted them would return different text and fail
  // the round trip.
  g.push_back(Make("update_proposal", UpdateProposalPayload{R"({"version":"1.0","b":[1]})"},
                   R"({"proposal":{"version":"1.0","b":[1]}})", R"({"proposal":null})"));
  g.push_back(Make("update_trigger", UpdateTriggerPayload{"1.1", "n1", 7},
                   R"({"proposal_version":"1.1","triggered_by":"n1","timestamp":7})",
                   R"({"proposal_version":"","triggered_by":"","timestamp":0})"));
  g.push_back(
      Make("bond_request", BondRequestPayload{"zv1", "c", 5, 6, "bitte"},
           R"({"candidate_address":"zv1","candidate_name":"c","amount_needed":5,)"
           R"("timestamp":6,"message":"bitte"})",
           R"({"candidate_address":"","candidate_name":"","amount_needed":0,"timestamp":0})"));
  g.push_back(Make("gov_proposal", prop,
                   R"({"id":"p1","type":"param","title":"T","description":"D","proposer":"n1",)"
                   R"("proposer_addr":"zv1","created_at":10,"ends_at":20,"param_key":"k",)"
                   R"("param_value":"v","param_old":"o"})",
                   R"({"id":"","type":"","title":"","description":"","proposer":"",)"
                   R"("proposer_addr":"","created_at":0,"ends_at":0})"));
  g.push_back(Make("gov_vote", vote,
                   R"({"proposal_id":"p1","validator":"n2","address":"zv2","choice":true,)"
                   R"("weight":5,"timestamp":11,"public_key":"pk","signature":"sig"})",
                   R"({"proposal_id":"","validator":"","address":"","choice":false,"weight":0,)"
                   R"("timestamp":0})"));
  // Mixes an empty list, written as null, with a list holding one zero vote, which follows its own
  // omission rules inside the list.
  g.push_back(Make("gov_sync", GovSyncPayload{{}, {GovVotePayload{}}},
                   R"({"proposals":null,"votes":[{"proposal_id":"","validator":"",)"
                   R"("address":"","choice":false,"weight":0,"timestamp":0}]})",
                   R"({"proposals":null,"votes":null})"));
  // The signature and public key are written even when empty, unlike in the vote record, whereas
  // slot and attempt disappear at 0.
  g.push_back(Make(
      "block_attestation",
      BlockAttestationPayload{"bh", 4, "ph", 1, 2, "r", "l", "v", "c", "vn", "va", "sg", "pk", 1},
      R"({"block_hash":"bh","block_index":4,"prev_hash":"ph","slot":1,"attempt":2,)"
      R"("round_id":"r","leader":"l","validator_set_hash":"v","committee_hash":"c",)"
      R"("validator_name":"vn","validator_address":"va","signature":"sg",)"
      R"("public_key":"pk","hop":1})",
      R"({"block_hash":"","block_index":0,"validator_name":"",)"
      R"("validator_address":"","signature":"","public_key":""})"));
  // Here slot and attempt are written even at 0, the opposite of the attestation entry above.
  g.push_back(Make("pre_commit", PreCommitPayload{"l", 1, 2, 3, "r", "v", "c", 9, "lh", 10, 11, 1},
                   R"({"leader":"l","round":1,"slot":2,"attempt":3,"round_id":"r",)"
                   R"("validator_set_hash":"v","committee_hash":"c","chain_height":9,)"
                   R"("last_block_hash":"lh","attempt_start":10,"attempt_deadline":11,"hop":1})",
                   R"({"leader":"","round":0,"slot":0,"attempt":0,"chain_height":0})"));
  // Only `validators` becomes null when empty; the other three lists lose their keys. The last
  // block hash is written even when empty, while the pre-commit record omits it.
  g.push_back(Make("leader_election",
                   LeaderPayload{"l", "la", {"a"}, {"b"}, {"c"}, {"d"}, 1, 2, 3, "r",
                                 "v", "ch", 9,     "lh",  "s",   4,     5, 6, 7, 1},
                   R"({"leader":"l","leader_address":"la","validators":["a"],)"
                   R"("validator_addresses":["b"],"committee":["c"],"committee_addresses":["d"],)"
                   R"("round":1,"slot":2,"attempt":3,"round_id":"r","validator_set_hash":"v",)"
                   R"("committee_hash":"ch","chain_height":9,"last_block_hash":"lh","seed":"s",)"
                   R"("slot_start":4,"slot_end":5,"attempt_start":6,"attempt_deadline":7,"hop":1})",
                   R"({"leader":"","validators":null,"round":0,"slot":0,"attempt":0,)"
                   R"("chain_height":0,"last_block_hash":"","seed":""})"));
  g.push_back(Make("mining_prep",
                   MiningPrepPayload{"l", 5, 6, 5, 1, 100, 130, {"a", "b"}, "v", "c"},
                   R"({"leader_name":"l","for_round":5,"slot":6,"block_height":5,)"
                   R"("attempt_slot":1,"activates_at":100,"deadline_at":130,)"
                   R"("attestation_committee":["a","b"],"validator_set_hash":"v",)"
                   R"("committee_hash":"c"})",
                   R"({"leader_name":"","for_round":0,"slot":0,"block_height":0,)"
                   R"("attempt_slot":0,"activates_at":0})"));
  // The expected text comes from the core encoder, so this entry checks the wrapping list and the
  // reading back, not the header's own format. The block and transaction entries below work the
  // same way.
  g.push_back(Make("headers", HeadersPayload{{Header()}},
                   "{\"headers\":[" + core::EncodeHeader(Header()) + "]}", R"({"headers":null})"));
  core::Block b;
  b.index = 3;
  b.hash = "bh";
  auto block_json = core::EncodeBlock(b).value();
  g.push_back(Make("new_block", BlockPayload{b}, "{\"block\":" + block_json + "}",
                   "{\"block\":" + core::EncodeBlock(core::Block{}).value() + "}"));
  // The same block twice: both copies must be kept, with one comma between them.
  g.push_back(Make("response_chain", ChainPayload{{b, b}},
                   "{\"blocks\":[" + block_json + "," + block_json + "]}", R"({"blocks":null})"));
  core::Transaction tx;
  tx.hash = "th";
  tx.amount = 5;
  g.push_back(Make("new_transaction", TransactionPayload{tx},
                   "{\"transaction\":" + core::EncodeTransaction(tx) + "}",
                   "{\"transaction\":" + core::EncodeTransaction(core::Transaction{}) + "}"));
  BlockProposalPayload bp;
  bp.block = b;
  bp.slot = 1;
  bp.attempt = 2;
  bp.round_id = "r";
  bp.leader = "l";
  bp.validator_set_hash = "v";
  bp.committee_hash = "c";
  bp.slot_start = 3;
  bp.slot_end = 4;
  bp.attempt_start = 5;
  bp.attempt_deadline = 6;
  bp.signature = "sg";
  bp.public_key = "pk";
  bp.hop = 1;
  // The zero form keeps only the block, written as a full object and not as null, because every
  // other field is omitted when empty.
  g.push_back(Make("block_proposal", bp,
                   "{\"block\":" + block_json +
                       R"(,"slot":1,"attempt":2,"round_id":"r","leader":"l",)"
                       R"("validator_set_hash":"v","committee_hash":"c","slot_start":3,)"
                       R"("slot_end":4,"attempt_start":5,"attempt_deadline":6,"signature":"sg",)"
                       R"("public_key":"pk","hop":1})",
                   "{\"block\":" + core::EncodeBlock(core::Block{}).value() + "}"));
  return g;
}

TEST(PayloadTest, GoldenLinesWithAndWithoutOptionalKeys) {
  for (const Golden& g : Goldens()) {
    // Encoded once, so the text compared with the expected line is the same text that is decoded
    // back. The zero form is compared only as text.
    std::string full = g.full();
    EXPECT_EQ(full, g.full_want) << g.type;
    EXPECT_TRUE(g.full_round_trips(full)) << g.type;
    EXPECT_EQ(g.zero(), g.zero_want) << g.type;
  }
}

TEST(PayloadTest, EnvelopeEmbedsPayloadInPlace) {
  Message m;
  m.type = "pong";
  m.payload = Enc(PongPayload{6});
  auto line = EncodeLine(m).value();
  EXPECT_NE(line.find(R"("payload":{"ping_sent_unix_ms":6},)"), std::string::npos) << line;
  // DecodeMessage takes the line without its newline, so the last byte is cut off.
  auto back = DecodeMessage(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().PayloadAs<PongPayload>().value().ping_sent_unix_ms, 6);
}

TEST(PayloadTest, ListsAcceptNullAndEmptyAlikeAndKindsAreStrict) {
  EXPECT_TRUE(Dec<GovSyncPayload>(R"({"proposals":[],"votes":null})").proposals.empty());
  EXPECT_TRUE(Dec<LeaderPayload>(R"({"validators":[]})").validators.empty());
  EXPECT_EQ(Dec<RequestBlocksPayload>(R"({"from_height":18446744073709551615})").from_height,
            18446744073709551615ull);
  // The lowest signed 64-bit value must be read exactly, with no overflow while its digits are
  // taken in.
  EXPECT_EQ(Dec<PingPayload>(R"({"sent_unix_ms":-9223372036854775808})").sent_unix_ms, INT64_MIN);
  EXPECT_EQ(Dec<PingPayload>("null").sent_unix_ms, 0);

  // 1.0 and 1e3 are whole numbers in value but floats in JSON, so they are refused, for the signed
  // `max_blocks` as well. A quoted number is not converted, and an array is not accepted as a
  // record.
  const char* refused[] = {
      R"({"from_height":1.0})",
      R"({"from_height":-1})",
      R"({"from_height":"1"})",
      R"({"max_blocks":1e3})",
      R"([1])",
  };
  for (const char* text : refused) {
    // Each text is valid JSON, so the parse succeeds and the refusal has to come from FromJson.
    auto v = util::json::Parse(text).value();
    EXPECT_FALSE(RequestBlocksPayload::FromJson(v).ok()) << text;
  }
  // One bad entry, here a negative height, must make the whole list fail instead of being skipped.
  auto bad_entry = util::json::Parse(R"({"peers":[{"height":-2}]})").value();
  EXPECT_FALSE(PeerExchangePayload::FromJson(bad_entry).ok());
}

TEST(PayloadTest, MultiMegabyteChainDecodesWhole) {
  ChainPayload chain;
  // The loop index goes into each block and its transaction, so lost or reordered blocks would
  // change the text compared at the end.
  for (uint64_t i = 0; i < 4000; ++i) {
    core::Block b;
    b.index = i;
    b.hash = std::string(64, 'a');
    b.prev_hash = std::string(64, 'b');
    b.transactions.push_back(core::NewCoinbaseTransaction(std::string(40, 'z'), i));
    chain.blocks.push_back(b);
  }
  Message m;
  m.type = std::string(msg::kResponseChain);
  m.payload = Enc(chain);
  auto line = EncodeLine(m).value();
  // Guards the premise of the test: 2 MiB is 2097152 bytes, so the 4000 blocks must average more
  // than 524 bytes each. If the encoding shrank below that, the test would stop here instead of
  // passing on a small line.
  ASSERT_GT(line.size(), size_t{2} << 20);
  auto back = DecodeMessage(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back.ok());
  auto got = back.value().PayloadAs<ChainPayload>();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value().blocks.size(), chain.blocks.size());
  // Encoding the decoded chain again and comparing the bytes checks every field that is written,
  // in every block, and their order.
  EXPECT_EQ(Enc(got.value()), m.payload);
}

}  // namespace
}  // namespace zovuduv::network
