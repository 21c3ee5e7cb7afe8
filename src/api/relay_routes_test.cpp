/*
 * Drives the proposal and attestation relay routes over HTTP: payloads are built and signed with
 * test wallets, wrapped as JSON and posted, and the outcome is read from the reply, the
 * current-proposal route, the manager's attestation collector or a remote peer's log. The free
 * helpers make well-formed payloads, and the tests then change single fields after signing, so
 * that one check at a time is hit. RelayRoutesTest mostly works without local nodes, where caching
 * and signer checks show by themselves. RelaySlotTest adds a slot engine and a remote peer to show
 * injection, broadcast and direct sending; its tests set up the process, then start the server,
 * then post.
 */
#include "api/relay_routes.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <vector>

#include "api/test_client.h"
#include "api/test_json.h"
#include "api/test_made_blocks.h"
#include "api/test_server.h"
#include "core/attestation/attestation.h"
#include "core/transaction/transaction.h"
#include "core/wallet/test_wallets.h"
#include "network/messages.h"
#include "node/manager/consensus_v2_test_support.h"
#include "util/format.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using core::testing::TestWallet;
using testing::ErrorOf;
using testing::Fetch;
using testing::ParseJson;
using testing::Reply;
using testing::TestServer;

// A hashed block at `index` by `miner` (address of wallet `w`).
core::Block MinerBlock(uint64_t index, const std::string& miner, const core::Wallet& w,
                       int64_t salt = 0) {
  // The block is filled from the inside out: the coinbase gets its timestamp before it is hashed,
  // the Merkle root is taken over the finished transaction, and the block hash comes last.
  // Changing a field afterwards leaves b.hash stale, which the forged-proposal test makes use of.
  core::Block b;
  b.index = index;
  // The salt shifts the timestamp and with it the hash, which gives a second valid block for one
  // index: index 13 has 1'700'000'013 with salt 0 and 1'700'000'020 with salt 7.
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) + salt;
  b.prev_hash = util::Format("prev-%d", index);
  b.miner_name = miner;
  b.miner_address = w.address();
  core::Transaction cb = core::NewCoinbaseTransaction(b.miner_address, 1000);
  cb.timestamp = b.timestamp;
  cb.hash = cb.CalculateHash();
  b.transactions = {cb};
  // The null flag is a member of its own that filling the list does not touch, so it is set here
  // to agree with the one transaction.
  b.transactions_null = false;
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

// Signs the hash stored in the block and does not recompute it, so the block must be complete when
// it comes in. The leader is taken from the block's miner name, while the wallet is the caller's
// choice and need not belong to that name in the registry.
network::BlockProposalPayload SignedBy(const core::Block& b, const core::Wallet& w) {
  network::BlockProposalPayload p;
  p.block = b;
  p.leader = b.miner_name;
  p.signature = w.Sign(b.hash).value();
  p.public_key = w.public_key();
  return p;
}

// The encoded payload is already JSON and is spliced in unquoted, so the route sees a nested
// object under "proposal" and not a string.
std::string ProposalBody(const network::BlockProposalPayload& p) {
  return "{\"proposal\":" + network::EncodePayload(p).value() + "}";
}

std::string AttestationBody(const network::BlockAttestationPayload& a) {
  return "{\"attestation\":" + network::EncodePayload(a).value() + "}";
}

// Signs the block hash alone and leaves the context fields (previous hash, slot, round and so on)
// unset, which is the form the route's errors call legacy. Name and wallet are separate arguments,
// so a test can pair a registered name with a foreign key.
network::BlockAttestationPayload AttestationBy(const std::string& hash, uint64_t index,
                                               const std::string& name, const core::Wallet& w) {
  network::BlockAttestationPayload a;
  a.block_hash = hash;
  a.block_index = index;
  a.validator_name = name;
  a.validator_address = w.address();
  a.signature = w.Sign(hash).value();
  a.public_key = w.public_key();
  return a;
}

// A process whose nodes are the fixture's; the manager's registry names "miner" (wallet 5)
// and "att" (wallet 6).
class RelayRoutesTest : public testing::MadeChainTest {
 protected:
  // Both names are registered before the first request, under the addresses of the wallets that
  // sign for them. The relay holds a signer's key against the registered address, so without these
  // entries even a correctly signed payload would get a 403.
  void SetUp() override {
    mgr().engine().RegisterValidator("miner", TestWallet(5).address(), false, true,
                                     consensus::AddressProof::kProven);
    mgr().engine().RegisterValidator("att", TestWallet(6).address(), false, true,
                                     consensus::AddressProof::kProven);
  }
  // The server starts on first use and serves the rest of the test, so a test can still add a
  // local node beforehand. A failed listen is recorded as a test failure, but the server is
  // returned all the same.
  TestServer& Server() {
    if (server_ == nullptr) {
      ServerOptions o = testing::FastOptions();
      o.node_manager = &mgr();
      server_ = std::make_unique<TestServer>(std::move(o));
      EXPECT_TRUE(server_->listen.ok());
    }
    return *server_;
  }
  Reply Post(const std::string& path, const std::string& body) {
    return Fetch(Server().port(), "POST", path, {}, body);
  }
  Reply PostProposal(const network::BlockProposalPayload& p) {
    return Post("/api/proposal/relay", ProposalBody(p));
  }
  // The route answers 200 even when it holds no proposal for the height; absence shows only as
  // "found" being false. That is why the status is checked here and Found reads the flag.
  json::value Current(uint64_t h) {
    const Reply r = Server().Get(util::Format("/api/proposal/current?height=%d", h));
    EXPECT_EQ(r.status, 200) << r.body;
    return ParseJson(r.body);
  }
  bool Found(uint64_t h) { return Current(h).at("found").as_bool(); }

  std::unique_ptr<TestServer> server_;
};

// Covers the refusals that come before any signature matters: wrong method, undecodable body,
// missing fields and bad query values.
TEST_F(RelayRoutesTest, MethodsAndBadRequestsAreRefused) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string text;  // JSON error, or the plain text of a 405
  };
  const core::Block b = MinerBlock(3, "miner", TestWallet(5));
  network::BlockProposalPayload no_miner = SignedBy(b, TestWallet(5));
  // The name is cleared after signing. The expected answer is the one for an incomplete block and
  // not the one for a wrong hash, which fixes the order of the two checks.
  no_miner.block.miner_name.clear();
  // The bodies fail at different depths: "nope" is no JSON, [1] is JSON of the wrong shape, and
  // {"slot":1} decodes as a proposal but carries no block.
  const std::vector<Case> cases = {
      {"GET", "/api/proposal/relay", "", 405, "POST erforderlich\n"},
      {"GET", "/api/attestation/relay", "", 405, "POST erforderlich\n"},
      {"POST", "/api/proposal/current", "", 405, "GET erforderlich\n"},
      {"POST", "/api/proposal/relay", "nope", 400, "Ungueltige Proposal-Daten"},
      {"POST", "/api/proposal/relay", R"({"proposal":[1]})", 400, "Ungueltige Proposal-Daten"},
      {"POST", "/api/proposal/relay", R"({"proposal":{"slot":1}})", 400, "Kein Block im Proposal"},
      {"POST", "/api/proposal/relay", ProposalBody(no_miner), 400, "Block unvollstaendig"},
      {"POST", "/api/attestation/relay", "{", 400, "Ungueltige Attestation-Daten"},
      {"POST", "/api/attestation/relay", R"({"attestation":{"block_hash":"h"}})", 400,
       "Unvollstaendige Attestation (block_hash, validator_name, signature, public_key "
       "erforderlich)"},
      {"GET", "/api/proposal/current", "", 400, "height Parameter erforderlich"},
      {"GET", "/api/proposal/current?height=-1", "", 400, "height muss eine Zahl sein"},
      {"GET", "/api/proposal/current?height=abc", "", 400, "height muss eine Zahl sein"},
  };
  for (const Case& c : cases) {
    // Forty characters are enough to tell the cases apart without printing a whole encoded
    // proposal. The call also holds for the empty bodies, since position 0 is valid in an empty
    // string.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 40));
    const Reply r = Fetch(Server().port(), c.method, c.path, {}, c.body);
    EXPECT_EQ(r.status, c.status);
    // A 405 on these routes is plain text and is compared with its newline; the other refusals
    // carry a JSON error field that has to be taken out first.
    if (c.status == 405) {
      EXPECT_EQ(r.body, c.text);
    } else {
      EXPECT_EQ(ErrorOf(r), c.text);
    }
  }
}

// The forgeries fall into two groups. Contents that do not give the stated hash are answered with
// 400, and a correct hash without a valid signature by the registered proposer with 403. The
// untouched block posted at the end shows that height 3 was acceptable all along, so the refusals
// came from the forged parts.
TEST_F(RelayRoutesTest, ForgedProposalsAreRefusedAndNotCached) {
  const core::Block b = MinerBlock(3, "miner", TestWallet(5));
  network::BlockProposalPayload wrong_hash = SignedBy(b, TestWallet(5));
  wrong_hash.block.timestamp += 1;  // the hash no longer matches the contents
  network::BlockProposalPayload swapped_tx = SignedBy(b, TestWallet(5));
  swapped_tx.block.transactions[0].amount = 999'999;
  // The transaction's own hash is renewed, so it is consistent in itself. Only the block's Merkle
  // root and hash still stand for the old amount of 1000, so the route has to recompute from the
  // transactions to notice the swap.
  swapped_tx.block.transactions[0].hash = swapped_tx.block.transactions[0].CalculateHash();
  network::BlockProposalPayload unsigned_p = SignedBy(b, TestWallet(5));
  unsigned_p.signature.clear();
  network::BlockProposalPayload no_key = SignedBy(b, TestWallet(5));
  no_key.public_key.clear();
  network::BlockProposalPayload bad_sig = SignedBy(b, TestWallet(5));
  // A well-formed signature from the right key, made over other bytes. It shows that the signature
  // is verified against the block hash and not just checked for presence.
  bad_sig.signature = TestWallet(5).Sign("something else").value();
  // Signed by a key that derives the block's miner_address, but the registry holds another
  // address for "miner": a self-made key proves nothing.
  const core::Block own = MinerBlock(3, "miner", TestWallet(8));
  const network::BlockProposalPayload foreign = SignedBy(own, TestWallet(8));
  // A proposer the registry does not know at all.
  const core::Block stranger = MinerBlock(3, "stranger", TestWallet(9));
  const network::BlockProposalPayload unknown = SignedBy(stranger, TestWallet(9));
  struct Case {
    const char* name;
    network::BlockProposalPayload p;
    int status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"wrong hash", wrong_hash, 400, "Block-Hash ungueltig"},
      {"swapped transaction", swapped_tx, 400, "Block-Hash ungueltig"},
      {"no signature", unsigned_p, 403, "Leader-Signatur ungueltig"},
      {"no key", no_key, 403, "Leader-Signatur ungueltig"},
      {"signature of other bytes", bad_sig, 403, "Leader-Signatur ungueltig"},
      {"key not the registry's", foreign, 403, "Leader-Signatur ungueltig"},
      {"unknown proposer", unknown, 403, "Leader-Signatur ungueltig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = PostProposal(c.p);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ErrorOf(r), c.error);
    // The forgeries are all for height 3, so a refused proposal that had still been cached would
    // show up here.
    EXPECT_FALSE(Found(3));
  }
  const Reply ok = PostProposal(SignedBy(b, TestWallet(5)));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json::value current = Current(3);
  ASSERT_TRUE(current.at("found").as_bool());
  EXPECT_EQ(current.at("proposal").at("block").at("hash").as_string(), b.hash);
}

// Eviction goes by height and not by arrival. Posting 10 to 15 makes six heights, one more than
// the cache keeps, so 10 drops out and 11 to 15 remain.
TEST_F(RelayRoutesTest, CacheKeepsTheFiveNewestHeights) {
  // Without local nodes the proposal is answered and kept, but nobody takes or sends it.
  for (uint64_t h = 10; h <= 15; ++h) {
    const Reply r = PostProposal(SignedBy(MinerBlock(h, "miner", TestWallet(5)), TestWallet(5)));
    ASSERT_EQ(r.status, 200) << r.body;
    const json::value v = ParseJson(r.body);
    EXPECT_TRUE(v.at("success").as_bool());
    EXPECT_FALSE(v.at("injected").as_bool());
    EXPECT_FALSE(v.at("broadcast").as_bool());
    EXPECT_EQ(v.at("direct_sent").as_int64(), 0);
    EXPECT_EQ(v.at("height").as_int64(), static_cast<int64_t>(h));
    EXPECT_EQ(v.at("proposer").as_string(), "miner");
  }
  EXPECT_FALSE(Found(10));
  for (uint64_t h = 11; h <= 15; ++h) EXPECT_TRUE(Found(h)) << h;
  // A lower height is stored and at once the lowest again.
  ASSERT_EQ(PostProposal(SignedBy(MinerBlock(9, "miner", TestWallet(5)), TestWallet(5))).status,
            200);
  EXPECT_FALSE(Found(9));
  for (uint64_t h = 11; h <= 15; ++h) EXPECT_TRUE(Found(h)) << h;
  // A second proposal for a held height replaces the first and evicts nothing.
  const core::Block second = MinerBlock(13, "miner", TestWallet(5), /*salt=*/7);
  ASSERT_EQ(PostProposal(SignedBy(second, TestWallet(5))).status, 200);
  // The hash tells the two proposals for height 13 apart; "found" alone would be true for either
  // of them.
  EXPECT_EQ(Current(13).at("proposal").at("block").at("hash").as_string(), second.hash);
  for (uint64_t h = 11; h <= 15; ++h) EXPECT_TRUE(Found(h)) << h;
}

TEST_F(RelayRoutesTest, FarOffProposalsDoNotEvictTheRealOne) {
  // The local chain gives the relay a height to measure proposals against. In the cache test above
  // there is no such chain, and heights 11 to 15 are all kept.
  ASSERT_NE(Local("local", 4), nullptr);  // next index 4
  const core::Block real = MinerBlock(4, "miner", TestWallet(5));
  ASSERT_EQ(PostProposal(SignedBy(real, TestWallet(5))).status, 200);
  // Six heights above 4 would push the real proposal out if only the five-newest rule applied.
  // They are still answered with 200, so the sender learns of the drop only from the broadcast
  // flag and the current-proposal route.
  for (uint64_t h : {100, 101, 102, 103, 104, 1'000'000}) {
    const Reply r = PostProposal(SignedBy(MinerBlock(h, "miner", TestWallet(5)), TestWallet(5)));
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(ParseJson(r.body).at("broadcast").as_bool());
    EXPECT_FALSE(Found(h));
  }
  EXPECT_EQ(Current(4).at("proposal").at("block").at("hash").as_string(), real.hash);
  // The window reaches 5 heights either side of the local height.
  ASSERT_EQ(PostProposal(SignedBy(MinerBlock(9, "miner", TestWallet(5)), TestWallet(5))).status,
            200);
  // With a local height of 4 the upper edge is 4 + 5 = 9, which is kept; the next post, for 10, is
  // one too far and is not.
  EXPECT_TRUE(Found(9));
  ASSERT_EQ(PostProposal(SignedBy(MinerBlock(10, "miner", TestWallet(5)), TestWallet(5))).status,
            200);
  EXPECT_FALSE(Found(10));
}

// One attestation is posted twice to show what success means on this route. The first post reaches
// nobody, but the collector takes it as new; the second is neither new nor delivered anywhere.
TEST_F(RelayRoutesTest, AttestationsWithoutLocalNodes) {
  const network::BlockAttestationPayload a = AttestationBy("hash-1", 7, "att", TestWallet(6));
  const Reply first = Post("/api/attestation/relay", AttestationBody(a));
  ASSERT_EQ(first.status, 200) << first.body;
  json::value v = ParseJson(first.body);
  EXPECT_TRUE(v.at("success").as_bool());
  EXPECT_TRUE(v.at("collector_injected").as_bool());
  EXPECT_EQ(v.at("direct_sent").as_int64(), 0);
  // Here broadcast is a number, while the proposal route answers a bool under the same key.
  EXPECT_EQ(v.at("broadcast").as_int64(), 0);
  EXPECT_EQ(v.at("height").as_int64(), 7);
  EXPECT_EQ(mgr().GetV2P2PState()->collector.GetCount("hash-1"), 1);

  const Reply again = Post("/api/attestation/relay", AttestationBody(a));
  ASSERT_EQ(again.status, 200);
  v = ParseJson(again.body);
  // A repeat without delivery is still a 200, so a caller has to read success and reason and
  // cannot go by the status.
  EXPECT_FALSE(v.at("success").as_bool());
  EXPECT_EQ(v.at("accepted").as_int64(), 0);
  EXPECT_EQ(v.at("reason").as_string(), "no_delivery");
  EXPECT_EQ(mgr().GetV2P2PState()->collector.GetCount("hash-1"), 1);
}

// Two questions are tested in turn: whether the key belongs to the claimed address and registered
// name, and whether the signature covers the right bytes. With the context filled in, those bytes
// are the whole context; without it, they are the block hash alone. The cases share one block
// hash, so a single look at the collector shows which of them counted.
TEST_F(RelayRoutesTest, AttestationSignerChecks) {
  const std::string hash = "hash-2";
  network::BlockAttestationPayload with_context = AttestationBy(hash, 7, "att", TestWallet(6));
  // Filling in the context does not renew the signature that AttestationBy made over the bare
  // hash. The copy below relies on that.
  with_context.prev_hash = "prev";
  with_context.slot = 1;
  with_context.attempt = 2;
  with_context.round_id = "r-7";
  with_context.leader = "miner";
  with_context.validator_set_hash = "vs";
  with_context.committee_hash = "ch";
  // Signed over the block hash only, although the context is complete.
  const network::BlockAttestationPayload hash_only_with_context = with_context;
  network::BlockAttestationPayload context_signed = with_context;
  // The values passed here must match the fields set above one for one: index 7, slot 1, attempt
  // 2, then previous hash, block hash, leader, the two set hashes and the round. A change in one
  // place without the other would turn the accepted case into a refusal.
  context_signed.signature =
      TestWallet(6)
          .Sign(core::VNextAttestationSignBytes(7, 1, 2, "prev", hash, "miner", "vs", "ch", "r-7"))
          .value();
  network::BlockAttestationPayload legacy_bad = AttestationBy(hash, 7, "att", TestWallet(6));
  // There is no context here, so the hash-only check applies, and the error text is the one ending
  // in "(legacy)".
  legacy_bad.signature = TestWallet(6).Sign("other").value();
  // Invented name, with a key of its own.
  const network::BlockAttestationPayload invented = AttestationBy(hash, 7, "ghost", TestWallet(9));
  // A known name with another key and its address.
  const network::BlockAttestationPayload impostor = AttestationBy(hash, 7, "att", TestWallet(9));
  // The registry's address, but a key that does not derive it.
  network::BlockAttestationPayload wrong_key = AttestationBy(hash, 7, "att", TestWallet(6));
  wrong_key.public_key = TestWallet(9).public_key();
  network::BlockAttestationPayload no_address = AttestationBy(hash, 7, "att", TestWallet(6));
  // Key, name and signature are all correct; only the address is gone. The refusal shows that the
  // relay does not fill it in from the key or the registry.
  no_address.validator_address.clear();
  // Another registered validator's name and address with a key the route has already seen.
  network::BlockAttestationPayload seen_key_other_name = context_signed;
  // The signed bytes hold no validator name or address, so the signature still verifies after this
  // change and only the key check can refuse the payload.
  seen_key_other_name.validator_name = "miner";
  seen_key_other_name.validator_address = TestWallet(5).address();
  struct Case {
    const char* name;
    network::BlockAttestationPayload a;
    int status;
    const char* error;  // empty: accepted
  };
  // The order of the last two cases matters: the context-signed attestation has to be accepted
  // first, so that its key is already known when it returns under the name "miner".
  const std::vector<Case> cases = {
      {"invented name", invented, 403, "PublicKey passt nicht zur ValidatorAddress"},
      {"other key under a known name", impostor, 403, "PublicKey passt nicht zur ValidatorAddress"},
      {"key does not give the address", wrong_key, 403,
       "PublicKey passt nicht zur ValidatorAddress"},
      {"no address", no_address, 403, "PublicKey passt nicht zur ValidatorAddress"},
      {"context signed over the hash", hash_only_with_context, 403,
       "Attestation-Signatur ungueltig"},
      {"legacy signature of other bytes", legacy_bad, 403,
       "Attestation-Signatur ungueltig (legacy)"},
      {"context signed over the context", context_signed, 200, ""},
      {"seen key under another name", seen_key_other_name, 403,
       "PublicKey passt nicht zur ValidatorAddress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post("/api/attestation/relay", AttestationBody(c.a));
    EXPECT_EQ(r.status, c.status) << r.body;
    // An accepted reply is expected to give an empty error text, so one comparison serves both
    // outcomes.
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  // Only the accepted one counted.
  EXPECT_EQ(mgr().GetV2P2PState()->collector.GetAttestations(hash),
            std::vector<std::string>{"att"});
  // Without context the hash signature is enough.
  const Reply legacy = Post("/api/attestation/relay",
                            AttestationBody(AttestationBy("hash-3", 8, "att", TestWallet(6))));
  EXPECT_EQ(legacy.status, 200) << legacy.body;
  EXPECT_TRUE(ParseJson(legacy.body).at("collector_injected").as_bool());
}

// Each body is one byte over its limit. A body of spaces is no valid JSON either and would
// otherwise earn a 400, so the 413 shows that the size is judged before the contents.
TEST_F(RelayRoutesTest, BodiesAreBounded) {
  const std::string big(kAttestationRelayBodyLimit + 1, ' ');
  EXPECT_EQ(Post("/api/attestation/relay", big).status, 413);
  const std::string huge(kProposalRelayBodyLimit + 1, ' ');
  EXPECT_EQ(Post("/api/proposal/relay", huge).status, 413);
}

// The relays on a process whose local nodes run the slot engine, with a remote proposer.
class RelaySlotTest : public node::testing::V2ProcessTest {
 protected:
  // Returns void because it uses ASSERT. A failed ASSERT leaves only this function, so tests wrap
  // the call in ASSERT_NO_FATAL_FAILURE to stop there too.
  void StartServer() {
    ServerOptions o = testing::FastOptions();
    o.node_manager = &mgr();
    server_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_TRUE(server_->listen.ok());
  }
  // Needs StartServer first, since server_ is null until then.
  Reply Post(const std::string& path, const std::string& body) {
    return Fetch(server_->port(), "POST", path, {}, body);
  }
  // The wallet the registry holds for the remote validator `name`; null when none.
  const core::Wallet* RegisteredWallet(const std::string& name) {
    // Goes from name to registered address to wallet. An empty address is compared with nothing,
    // so it yields null.
    const std::string address = mgr().engine().GetValidatorAddress(name);
    // Only these four wallets are tried; a validator registered under another one gives null as
    // well.
    for (size_t i : {kRemoteWallet, size_t{9}, size_t{10}, size_t{11}}) {
      if (!address.empty() && Wallet(i).address() == address) return &Wallet(i);
    }
    return nullptr;
  }
  // A committee member that is not local, with its wallet.
  std::pair<std::string, const core::Wallet*> RemoteMember() {
    // Takes the first committee member that is no local node and whose wallet can be found. If
    // there is none the wallet is null, which callers assert on before they dereference it. Both
    // the slot and the node list are read, so the tests call this after SetUpProcess.
    for (const std::string& m : slot_.committee) {
      if (nodes_.contains(m)) continue;
      if (const core::Wallet* w = RegisteredWallet(m); w != nullptr) return {m, w};
    }
    return {"", nullptr};
  }

  std::unique_ptr<TestServer> server_;
};

TEST_F(RelaySlotTest, ProposalReachesTheSlotEngineAndThePeers) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}}));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const core::Block b = SlotBlock();
  const Reply r = Post("/api/proposal/relay", ProposalBody(Signed(b, Wallet(kRemoteWallet))));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value v = ParseJson(r.body);
  EXPECT_TRUE(v.at("injected").as_bool());
  EXPECT_TRUE(v.at("broadcast").as_bool());
  // Read straight from the engine to confirm the reply's injected flag: the slot now holds this
  // very block hash.
  EXPECT_EQ(engine_->GetCurrentSlotState().proposal_block_hash, b.hash);
  // The HTTP reply does not prove that a peer received anything, so the test settles before it
  // reads the remote's log.
  Settle();
  bool relayed = false;
  // The remote may log other proposals, so one match is enough. The hop count is part of the
  // match: a relayed proposal arrives with hop 1.
  for (const auto& p : remote_log_.Proposals()) relayed |= p.block.hash == b.hash && p.hop == 1;
  EXPECT_TRUE(relayed);
}

// Counterpart to the repeat without local nodes. Here a peer takes the broadcast each time, so the
// second post succeeds too, although the collector already has the attestation.
TEST_F(RelaySlotTest, RepeatedAttestationIsForwardedButCountedOnce) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}}));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const auto [member, wallet] = RemoteMember();
  ASSERT_NE(wallet, nullptr);
  network::BlockAttestationPayload a = Attestation("some-hash", height_, member, *wallet);
  a.leader = "alpha";  // the one local node: nothing to send directly
  // A nonzero hop goes in so that the check below means something: the forwarded copies must
  // arrive with hop 0, not with the sender's 3.
  a.hop = 3;
  // The loop variable is also the expected value of collector_injected: true for the first post
  // and false for the repeat.
  for (bool first : {true, false}) {
    SCOPED_TRACE(first);
    const Reply r = Post("/api/attestation/relay", AttestationBody(a));
    ASSERT_EQ(r.status, 200) << r.body;
    const json::value v = ParseJson(r.body);
    EXPECT_TRUE(v.at("success").as_bool());
    EXPECT_EQ(v.at("collector_injected").as_bool(), first);
    EXPECT_EQ(v.at("direct_sent").as_int64(), 0);
    EXPECT_EQ(v.at("broadcast").as_int64(), 1);
  }
  Settle();
  int forwarded = 0;
  for (const auto& got : remote_log_.Attestations()) {
    if (got.block_hash != "some-hash") continue;
    ++forwarded;
    EXPECT_EQ(got.hop, 0);
  }
  // Two posts, two copies at the remote: the duplicate check guards the collector's count and not
  // the forwarding.
  EXPECT_EQ(forwarded, 2);
}

TEST_F(RelaySlotTest, AttestationToARemoteLeaderIsSentDirectly) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}}));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const auto [member, wallet] = RemoteMember();
  ASSERT_NE(wallet, nullptr);
  network::BlockAttestationPayload a = Attestation("direct-hash", height_, member, *wallet);
  // With a remote leader the attestation is sent to it directly and is broadcast as well; the
  // reply counts the two separately, one each.
  a.leader = kRemote;
  const Reply r = Post("/api/attestation/relay", AttestationBody(a));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value v = ParseJson(r.body);
  EXPECT_EQ(v.at("direct_sent").as_int64(), 1);
  EXPECT_EQ(v.at("broadcast").as_int64(), 1);
}

// Separates being accepted, being collected and being counted for the slot. An outsider fails the
// first, an attestation of another hash gets as far as the second, and a member's attestation of
// the slot's proposal passes all three.
TEST_F(RelaySlotTest, OnlyCommitteeAttestationsOfTheSlotProposalCount) {
  ASSERT_NO_FATAL_FAILURE(SetUpProcess({{"alpha", "validator"}}));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const core::Block b = SlotBlock();
  // Tells the engine directly which hash the slot is about, so no proposal has to be posted first.
  engine_->RecordProposal(b.hash);
  const auto [member, wallet] = RemoteMember();
  ASSERT_NE(wallet, nullptr);
  // Later checks compare with this value, so they do not depend on what the slot had counted
  // before.
  const int64_t before = engine_->GetCurrentSlotState().received_attestations;

  // A registered validator outside the slot's committee is refused outright.
  mgr().engine().RegisterValidator("outsider", Wallet(11).address(), false, true,
                                   consensus::AddressProof::kProven);
  // Guards the premise: had registration put the validator into the committee, the 403 below would
  // have nothing to do with membership.
  ASSERT_FALSE(InCommittee("outsider"));
  const Reply outside = Post("/api/attestation/relay",
                             AttestationBody(Attestation(b.hash, b.index, "outsider", Wallet(11))));
  EXPECT_EQ(outside.status, 403) << outside.body;
  EXPECT_EQ(ErrorOf(outside), "Validator nicht im Committee");
  // The refused attestation does not reach the collector either, although its name, key and
  // address agree with the registry.
  EXPECT_EQ(state_->collector.GetCount(b.hash), 0);
  // An invented name never counts.
  const Reply ghost =
      Post("/api/attestation/relay",
           AttestationBody(Attestation(b.hash, b.index, "ghost", Wallet(kOutsiderWallet))));
  EXPECT_EQ(ghost.status, 403);
  // A member's attestation of another hash is kept under that hash but moves nothing.
  ASSERT_EQ(Post("/api/attestation/relay",
                 AttestationBody(Attestation("other-hash", b.index, member, *wallet)))
                .status,
            200);
  EXPECT_EQ(engine_->GetCurrentSlotState().received_attestations, before);
  // The member's attestation of the slot's proposal counts, once.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Post("/api/attestation/relay",
                   AttestationBody(Attestation(b.hash, b.index, member, *wallet)))
                  .status,
              200);
  }
  // Both posts were answered with 200, yet the slot's count rises by one, because it follows
  // distinct attestations and not requests.
  EXPECT_EQ(engine_->GetCurrentSlotState().received_attestations, before + 1);
}

}  // namespace
}  // namespace zovuduv::api
