/*
 * Drives the equivocation routes over HTTP against local nodes and checks both the replies and
 * what reaches the pools. Proof signs two conflicting attestations with a test wallet, SubmitBody
 * turns them into a request, and Detect feeds the same attestations to the engine's detector for
 * the evidence list. The tests follow an offence from evidence through the pool to a mined block,
 * then try damaged proofs, and last the session, origin, method and size rules in front of the
 * handlers.
 */
#include "api/equivocation_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/test_chain_driver.h"
#include "api/wallet_send_test_support.h"
#include "consensus/detector.h"
#include "consensus/engine.h"
#include "core/attestation/attestation.h"
#include "core/blockchain/blockchain.h"
#include "util/format.h"

namespace zovuduv::api::equivocation_test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::ErrorOf;
using testing::Fetch;
using testing::kSendPassword;
using testing::Obj;
using testing::Reply;

// Gives an empty string for a missing or non-string member, so a wrong reply shows up as a failed
// comparison instead of an exception.
std::string TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Two different wallets: the second supplies a valid public key that does not belong to the
// offender's address.
const core::Wallet& Offender() { return core::testing::TestWallet(5); }
const core::Wallet& Stranger() { return core::testing::TestWallet(6); }

// Two attestations of `w` for one slot, over blocks `a` and `b`.
core::EquivocationProofData Proof(const core::Wallet& w, uint64_t index, uint64_t attempt,
                                  const std::string& a = std::string(64, 'a'),
                                  const std::string& b = std::string(64, 'b')) {
  core::EquivocationProofData p;
  p.marker = std::string(core::kEquivocationProofMarker);
  p.offender_address = w.address();
  p.block_index = index;
  p.prev_hash = std::string(64, 'p');
  p.attempt = attempt;
  p.block_hash_a = a;
  p.block_hash_b = b;
  // The signed bytes are built from the block hash, index, previous hash and attempt together.
  // Changing one of these in a finished proof therefore breaks its signatures, which the bad-proof
  // cases rely on.
  p.signature_a = w.Sign(core::AttestationSignBytes(a, index, p.prev_hash, attempt)).value();
  p.signature_b = w.Sign(core::AttestationSignBytes(b, index, p.prev_hash, attempt)).value();
  p.public_key_a = p.public_key_b = w.public_key();
  return p;
}

// A submit body of `p`'s fields as the dashboard sends them (without `attempt` when 0).
std::string SubmitBody(const core::EquivocationProofData& p, const std::string& node = "alpha") {
  // Each piece brings its own trailing comma, so the optional attempt can be left out between them
  // and the text stays valid JSON.
  std::string out = util::Format(
      R"({"node_name":"%s","password":"%s","offender_address":"%s","offender_name":"%s",)"
      R"("block_index":%d,"prev_hash":"%s",)",
      node, kSendPassword, p.offender_address, p.offender_name, p.block_index, p.prev_hash);
  if (p.attempt != 0) out += util::Format(R"("attempt":%d,)", p.attempt);
  out += util::Format(R"("block_hash_a":"%s","signature_a":"%s","public_key_a":"%s",)"
                      R"("block_hash_b":"%s","signature_b":"%s","public_key_b":"%s"})",
                      p.block_hash_a, p.signature_a, p.public_key_a, p.block_hash_b, p.signature_b,
                      p.public_key_b);
  return out;
}

class EquivocationRoutesTest : public testing::WalletSendTest {
 protected:
  void SetUp() override {
    WalletSendTest::SetUp();
    chain_.Earn(30);
  }
  // Feeds the process's detector both attestations of `p` (and a third hash when given).
  void Detect(const core::EquivocationProofData& p, const std::string& third = "") {
    consensus::EquivocationDetector& d = mgr().engine().equivocations();
    // Both records carry public_key_a, which is right here because Proof sets the two keys to the
    // same value.
    auto record = [&](const std::string& hash, const std::string& sig) {
      d.RecordAttestation({hash, p.block_index, p.prev_hash, p.attempt, 0, "mallory",
                           p.offender_address, sig, p.public_key_a});
    };
    record(p.block_hash_a, p.signature_a);
    record(p.block_hash_b, p.signature_b);
    // The signature is reused from block b and does not cover the third hash. The detector still
    // records the conflict, which is enough for a test of repeats.
    if (!third.empty()) record(third, p.signature_b);
  }
  Reply Submit(const std::string& body) { return Post("/api/equivocation/submit", body); }
  // Checks on each call that total_evidence equals the length of the list, so the tests need not
  // repeat it.
  json::array Evidence() {
    const Reply r = Get("/api/equivocation/evidence");
    EXPECT_EQ(r.status, 200) << r.body;
    const json::object o = Obj(r.body);
    EXPECT_EQ(o.at("total_evidence").to_number<size_t>(), o.at("evidence").as_array().size());
    return o.at("evidence").as_array();
  }

  // The driver keeps pointers to things of the base fixture, which is constructed before this
  // member.
  testing::RouteChainDriver chain_{&maker_, &clock_, &mgr()};
};

TEST_F(EquivocationRoutesTest, EvidenceListsEachOffenceOnce) {
  ASSERT_NE(Create("charlie", "peer", 2), nullptr);
  EXPECT_EQ(Get("/api/equivocation/evidence").body, "{\"evidence\":[],\"total_evidence\":0}\n");
  const core::EquivocationProofData first = Proof(Offender(), 9, 0);
  const core::EquivocationProofData second = Proof(Offender(), 12, 2);
  // A third hash for the first slot is a repeat of the same offence.
  Detect(first, std::string(64, 'c'));
  Detect(second);
  // Three hashes in slot 9 give two entries and the two hashes in slot 12 give one. The route must
  // fold these three into two items.
  ASSERT_EQ(mgr().engine().equivocations().GetEvidenceCount(), 3u);

  const json::array list = Evidence();
  ASSERT_EQ(list.size(), 2u);
  const json::object a = list[0].as_object();
  // Compares the member names in order as well as by presence. There is no attempt among them
  // because this offence has attempt 0.
  std::vector<std::string> keys;
  for (const auto& kv : a) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"validator_name", "validator_address", "block_index",
                                            "prev_hash", "block_hash_a", "block_hash_b",
                                            "detected_at", "public_key_a", "signature_a",
                                            "public_key_b", "signature_b", "already_slashed"}));
  EXPECT_EQ(TextOf(a, "validator_name"), "mallory");
  // Shows that the surviving item is the first conflict, a against b, and not the later one with
  // the third hash.
  EXPECT_EQ(TextOf(a, "block_hash_b"), first.block_hash_b);
  EXPECT_FALSE(a.at("already_slashed").as_bool());
  EXPECT_FALSE(TextOf(a, "detected_at").empty());
  EXPECT_EQ(list[1].as_object().at("attempt").to_number<uint64_t>(), 2u);
}

// Follows one offender through three refusals in turn: a proof is pending, the slot is slashed,
// the offender is on cooldown.
TEST_F(EquivocationRoutesTest, SubmitPoolsOneProofPerOffenderUntilSlashed) {
  const core::EquivocationProofData p = Proof(Offender(), 9, 0);
  // Needed only for the evidence check further down. Submitting does not depend on the detector:
  // the next test gets a proof accepted that was never recorded there.
  Detect(p);
  const Reply r = Submit(SubmitBody(p));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object o = Obj(r.body);
  EXPECT_EQ(TextOf(o, "message"), "EquivocationProof-TX in Pool aufgenommen und verteilt");
  EXPECT_EQ(TextOf(o, "offender_address"), p.offender_address);
  EXPECT_EQ(o.at("block_index").to_number<uint64_t>(), 9u);
  const std::optional<core::Transaction> tx = Pooled(alpha_, TextOf(o, "tx_hash"));
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->type, core::kTxEquivocationProof);
  // The submitting node's wallet signs and pays the fee, while the offender is merely the
  // recipient of an amount of 0.
  EXPECT_EQ(tx->from, Alpha());
  EXPECT_EQ(tx->to, p.offender_address);
  EXPECT_EQ(tx->amount, 0u);
  EXPECT_EQ(tx->fee, 100'000u);
  // The payload in its own order, without the empty name and the attempt 0.
  EXPECT_EQ(tx->data, p.ToJSON());
  EXPECT_TRUE(tx->data.starts_with(R"({"marker":"EQUIVOCATION_PROOF","offender_address":")" +
                                   p.offender_address + R"(","block_index":9,"prev_hash":")"));
  // The proof was submitted through alpha, so finding it in bravo's pool shows that it was
  // relayed.
  EXPECT_TRUE(InPool(bravo_, tx->hash));
  EXPECT_EQ(CountLogs(util::Format("EquivocationProof eingereicht: Offender %s (Block #9), TX %s",
                                   p.offender_address.substr(0, 16), tx->hash.substr(0, 16))),
            1);

  const std::string pooled = "Fuer diesen Validator ist bereits eine EquivocationProof-TX im Pool";
  clock_.Advance(1s);
  const Reply again = Submit(SubmitBody(p));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorOf(again), pooled);
  // A valid proof for another slot, refused all the same because the limit counts offenders and
  // not slots.
  const core::EquivocationProofData other_slot = Proof(Offender(), 10, 1);
  const Reply other = Submit(SubmitBody(other_slot));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(ErrorOf(other), pooled);

  // Mining moves the proof from the pool into a block, so the pending refusal no longer applies
  // and the slashed state takes over.
  chain_.MinePool(alpha_);
  clock_.Advance(1s);
  EXPECT_TRUE(Evidence()[0].as_object().at("already_slashed").as_bool());
  const Reply slashed = Submit(SubmitBody(p));
  EXPECT_EQ(slashed.status, 409);
  // The key is built here without an attempt and must equal the handler's key for attempt 0.
  EXPECT_EQ(ErrorOf(slashed),
            "Dieser Slot (" +
                core::EquivocationDeduplicationKey(p.offender_address, 9, p.prev_hash) +
                ") wurde bereits on-chain geslashed");
  // Slot 10 was never slashed, so this request passes the slot test and stops at the cooldown.
  const Reply cooldown = Submit(SubmitBody(other_slot));
  EXPECT_EQ(cooldown.status, 409);
  EXPECT_EQ(ErrorOf(cooldown), "Dieser Validator befindet sich noch im Equivocation-Cooldown");
}

// Each case spoils one thing in an otherwise valid request, so the expected error names the check
// that caught it.
TEST_F(EquivocationRoutesTest, SubmitRefusesBadProofsBeforeAnythingIsPooled) {
  const core::EquivocationProofData good = Proof(Offender(), 9, 3);
  // Both signatures are genuine here; the proof fails only because the two hashes are the same and
  // nothing conflicts.
  core::EquivocationProofData equal =
      Proof(Offender(), 9, 0, std::string(64, 'a'), std::string(64, 'a'));
  core::EquivocationProofData foreign_key = good;
  foreign_key.public_key_a = Stranger().public_key();
  core::EquivocationProofData no_prev = good;
  // The body still sends prev_hash, but as an empty string, so the handler's own check answers and
  // not the decoder.
  no_prev.prev_hash.clear();
  core::EquivocationProofData forged = good;
  // Signature a is valid for block a only. The first half of the proof still verifies, and the
  // error has to name signature_b.
  forged.signature_b = good.signature_a;
  core::EquivocationProofData wrong_attempt = good;
  wrong_attempt.attempt = 0;  // signed with attempt 3
  const std::string required =
      "Pflichtfelder fehlen (offender_address, prev_hash, block_hash_a/b, signature_a/b, "
      "public_key_a/b)";
  std::string bad_pw = SubmitBody(good);
  // Replaces the first match only; the password comes before the proof's fields in the body.
  bad_pw.replace(bad_pw.find(kSendPassword), std::string_view(kSendPassword).size(), "falsch");
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // a prefix for the decoder's texts
  };
  const Case cases[] = {
      {"equal hashes", SubmitBody(equal), 400,
       "Proof ungültig: block_hash_a == block_hash_b: kein Widerspruch"},
      {"key of another address", SubmitBody(foreign_key), 400,
       util::Format("Proof ungültig: public_key_a gehoert nicht zu offender_address (erwartet %s, "
                    "bekommen %s)",
                    Offender().address().substr(0, 16), Stranger().address().substr(0, 16))},
      {"forged signature", SubmitBody(forged), 400,
       "Proof ungültig: signature_b ungueltig fuer block_hash_b"},
      {"attempt left out", SubmitBody(wrong_attempt), 400,
       "Proof ungültig: signature_a ungueltig fuer block_hash_a"},
      {"missing field", SubmitBody(no_prev), 400, required},
      {"bad json", "{\"node_name\":", 400, "Ungültiger Request: "},
      {"negative index", R"({"block_index":-1})", 400, "Ungültiger Request: "},
      {"wrong password", bad_pw, 401, "Falsches Passwort"},
      {"unknown node", SubmitBody(good, "x"), 404, "node 'x' nicht gefunden"},
  };
  // The trace names the failing case, and a failed expectation does not stop the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Submit(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(ErrorOf(r).starts_with(c.error)) << ErrorOf(r);
  }
  // One check after the loop covers the refused requests together: nothing was pooled and no
  // broadcast was logged.
  EXPECT_TRUE(alpha_->chain()->Pool().Pending().empty());
  EXPECT_EQ(CountLogs("an alle Peers gebroadcastet"), 0);

  // Attempt 0 left out of the body verifies against the attempt-0 text.
  const Reply zero = Submit(SubmitBody(Proof(Offender(), 9, 0)));
  EXPECT_EQ(zero.status, 200) << zero.body;

  // Comes last because a locked wallet would turn the other replies into 403. The offender already
  // has a proof pending at this point, so a 403 instead of a 409 also shows that the lock is
  // tested first.
  ASSERT_EQ(server_->server->wallet_lock().Lock().status, 200);
  const Reply locked = Submit(SubmitBody(good));
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(ErrorOf(locked), "Wallets gesperrt — bitte zuerst entsperren");
}

TEST_F(EquivocationRoutesTest, SessionOriginMethodAndNoNodes) {
  const std::string cookie = "zovuduv_session=" + server_->token;
  const std::string body = SubmitBody(Proof(Offender(), 9, 0));
  // No cookie is sent. The path is not on the public list, so a server with a session set up
  // answers 401.
  const Reply anonymous = Fetch(server_->port(), "POST", "/api/equivocation/submit",
                                {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(anonymous.status, 401);
  // The session cookie is valid, yet the request is refused: a foreign origin is tested before a
  // session lets a changing request through.
  const Reply foreign = Fetch(
      server_->port(), "POST", "/api/equivocation/submit",
      {{"Content-Type", "application/json"}, {"Cookie", cookie}, {"Origin", "http://evil.example"}},
      body);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(TextOf(Obj(foreign.body), "code"), "origin_forbidden");
  EXPECT_EQ(Fetch(server_->port(), "GET", "/api/equivocation/evidence").status, 401);
  // The session gets this GET past the gate, and the route then refuses it because it takes POST
  // only.
  const Reply get = Get("/api/equivocation/submit");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST erforderlich\n");
  // Bodies above 64 KiB are refused before the handler.
  EXPECT_EQ(Submit(body + std::string(70 << 10, ' ')).status, 413);
  EXPECT_TRUE(alpha_->chain()->Pool().Pending().empty());

  // Started without a manager, the evidence route must give the same empty list as one with no
  // evidence. The POST also shows that this route accepts other methods than GET.
  StartServer(nullptr);
  EXPECT_EQ(Post("/api/equivocation/evidence", "").body,
            "{\"evidence\":[],\"total_evidence\":0}\n");
}

}  // namespace
}  // namespace zovuduv::api::equivocation_test
