/*
 * Drives the identity routes over HTTP against in-process nodes and compares each answer with the
 * pool, the chain and the registry behind it. The usual path is a signed request through Build, a
 * look at the pooled transaction with PooledOf, a mined block through chain_, then a read with Doc
 * or a GET, because the registry changes only with the block. Login tests instead pass a nonce
 * from Challenge through SignChallenge to Verify, which uses it up, so a check that needs an open
 * challenge must come before that call. The routes, the miner and the expiry checks share the
 * fixture's hand-moved clock_, which makes hashes and expiry seconds exact. Separate fixtures
 * cover ordinary identities, a node that starts with its wallet locked, and password hashing at
 * full cost.
 */
#include "api/did_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/manager_access.h"
#include "api/rate_limiter.h"
#include "api/session.h"
#include "api/test_chain_driver.h"
#include "api/wallet_send_test_support.h"
#include "config/emission.h"
#include "core/did/did.h"
#include "core/name_service/name_service.h"
#include "core/security/kdf.h"
#include "core/security/test_support.h"
#include "core/wallet/address.h"
#include "testsupport/sanitizers.h"
#include "util/format.h"
#include "util/strings.h"

namespace zovuduv::api::did_test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::ErrorOf;
using testing::Fetch;
using testing::kJsonKey;
using testing::kSendPassword;
using testing::Obj;
using testing::Reply;
using testing::TestServer;

// Ledger amounts and fees are whole zivi, so 12 * kZide is twelve ZIDE, and tests can go one zivi
// below a limit without rounding.
constexpr uint64_t kZide = config::kZiviPerZide;

std::string UpperOf(std::string s) {
  // toupper is defined only for unsigned char values and EOF, so a char that may be negative is
  // cast first. The tests use the result to find which inputs ignore case (names, nonces, keys)
  // and which don't (addresses in a lookup).
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string TextOf(const json::object& o, std::string_view key) {
  // A missing key, a null and a value of another type give the same empty text as an empty string.
  // A check against "" therefore doesn't prove that the field is there; where null matters, the
  // tests ask is_null() instead.
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A JSON text literal of `s` (the tests' texts need no escapes but quotes and backslashes).
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

using ChainDriver = testing::RouteChainDriver;

// Helpers over the send fixture's nodes alpha (the miner's wallet) and bravo.
class DIDTestBase : public testing::WalletSendTest {
 protected:
  // `fields` is raw JSON, a list of members without braces. The comma is added only when there are
  // any, so an empty list still makes a valid body. The password isn't passed here, since SendBody
  // supplies it; a test that needs a wrong one writes its body by hand.
  Reply Build(const std::string& path, const std::string& node, const std::string& fields) {
    return Post(path, SendBody(R"("node":")" + node + "\"" + (fields.empty() ? "" : ",") + fields));
  }
  Reply Update(const std::string& node, const std::string& fields) {
    return Build("/api/did/update", node, fields);
  }
  // Two transactions of one kind from one node in one second share a hash; a tick apart they
  // don't.
  void Tick() { clock_.Advance(1s); }

  // Reads the registry under the chain's reader lock and hands out its own copy, so the result
  // stays usable after the lock is gone and after later blocks. Inactive documents count as
  // absent, just as the read routes report them. It takes the plain name ("alice"), not the
  // displayed "zide.alice".
  std::optional<core::DIDDocument> Doc(const std::string& name) const {
    const core::Blockchain& c = *alpha_->chain();
    util::ReaderLock l(&c.mu());
    std::optional<core::DIDDocument> d = c.LedgerLocked().did_reg.GetByName(name);
    if (d && !d->active()) return std::nullopt;
    return d;
  }
  // Looks in alpha's pool whichever node signed, so a transaction built by bravo or charlie is
  // found only once alpha has it too. Call it before mining, while the transaction is still
  // pooled.
  std::optional<core::Transaction> PooledOf(const Reply& r) {
    return Pooled(alpha_, TextOf(Obj(r.body), "tx_hash"));
  }

  // A challenge for `audience` (no body when empty); its object.
  json::object Challenge(const std::string& body = "") {
    const Reply r = Post("/api/did/challenge", body);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so can't stand in a
    // function that returns one. After a failure the caller goes on with whatever the body held.
    EXPECT_EQ(r.status, 200) << r.body;
    return Obj(r.body);
  }
  Reply SignChallenge(const std::string& nonce, const std::string& name = "alice") {
    return Post("/api/did/sign-challenge",
                SendBody(R"("nonce":")" + nonce + R"(","name":")" + name + "\""));
  }
  Reply Verify(const std::string& nonce, const std::string& signature,
               const std::string& who = R"("name":"alice")") {
    // `who` is spliced in as a raw JSON member, so a caller can identify by name or by address. No
    // password is sent: verifying rests on the signature and the on-chain key alone, and needs no
    // local wallet.
    return Post("/api/did/verify",
                R"({"nonce":")" + nonce + R"(","signature":")" + signature + "\"," + who + "}");
  }
  std::string SignatureOf(const Reply& r) { return TextOf(Obj(r.body), "signature"); }

  // The attestation `node` (a guardian's) signs for moving `name` to `key`.
  std::string RecoverySign(const std::string& node, const std::string& name, const std::string& key,
                           const std::string& nonce) {
    const Reply r = Build("/api/did/recovery-sign", node,
                          R"("name":")" + name + R"(","new_pq_public_key":")" + key +
                              R"(","nonce":")" + nonce + "\"");
    EXPECT_EQ(r.status, 200) << r.body;
    // Returns the attestation as JSON text, ready for Recovery to splice into its array. If the
    // reply carries none, the text is empty and the later recovery request fails, besides the
    // status failure noted above.
    std::string out;
    const json::object o = Obj(r.body);
    const json::value* a = o.if_contains("attestation");
    if (a != nullptr) out = json::serialize(*a);
    return out;
  }
  Reply Recovery(const std::string& node, const std::string& name, const std::string& key,
                 const std::string& nonce, const std::vector<std::string>& attestations) {
    // Joins the attestation texts unquoted, since each is already a JSON object: {b, c} becomes
    // [b,c], and an empty list becomes []. The order is kept, which matters to tests that expect
    // the first bad entry to be named.
    std::string list;
    for (const std::string& a : attestations) list += (list.empty() ? "" : ",") + a;
    return Build("/api/did/recovery", node,
                 R"("name":")" + name + R"(","new_pq_public_key":")" + key + R"(","nonce":")" +
                     nonce + R"(","attestations":[)" + list + "]");
  }

  // Mines with the fixture's clock and node manager, so a Tick also moves the time that the next
  // block and the challenge expiries see.
  ChainDriver chain_{&maker_, &clock_, &mgr()};
};

// The third local node charlie ("charliec"). alpha is "alice" with the guardians bravo,
// charlie and a wallet without node here; bravo is "bobbybob", a node operator with alpha as
// its one guardian.
class DIDRoutesTest : public DIDTestBase {
 protected:
  // The order follows the ledger's rules: money first, then names, then identities. A did_update
  // is refused until the sender's name is on chain, hence the block between the registrations and
  // the updates, and a last block so that tests start with settled documents and an empty round of
  // their own.
  void SetUp() override {
    WalletSendTest::SetUp();
    charlie_ = Create("charlie", "peer", 2);
    ASSERT_NE(charlie_, nullptr);
    chain_.Earn(100);
    // Twelve ZIDE covers an eight-letter name (10) and leaves 2, enough for several identity fees
    // of 0.1. Tests that need an exact balance top charlie up from what is left.
    chain_.Mine({chain_.Fund(Bravo(), 12 * kZide), chain_.Fund(Charlie(), 12 * kZide, 1)});
    // The five-letter "alice" costs 25 ZIDE, so alpha must hold more than that to pay the identity
    // fees and to fund others as well.
    ASSERT_GT(Balance(Alpha()), 26 * kZide);
    for (const auto& [node, name] : {std::pair{"alpha", "alice"}, std::pair{"bravo", "bobbybob"},
                                     std::pair{"charlie", "charliec"}}) {
      const Reply r = Build("/api/name/register", node, R"("name":")" + std::string(name) + "\"");
      ASSERT_EQ(r.status, 200) << r.body;
    }
    chain_.MinePool(alpha_);
    // Three guardians make two attestations the minimum for alice, which the recovery test relies
    // on. bravo's single guardian below makes one attestation enough for bobbybob.
    ASSERT_EQ(Update("alpha", R"("display_name":"Alice","bio":"hi","recovery_guardians":[)" +
                                  Quoted(Bravo()) + "," + Quoted(Charlie()) + "," +
                                  Quoted(Third().address()) + "]")
                  .status,
              200);
    ASSERT_EQ(
        Update("bravo", R"("node_operator":true,"recovery_guardians":[)" + Quoted(Alpha()) + "]")
            .status,
        200);
    ASSERT_EQ(Update("charlie", R"("display_name":"C")").status, 200);
    chain_.MinePool(alpha_);
    ASSERT_TRUE(Doc("alice"));
  }
  std::string Charlie() const { return charlie_->address(); }
  // alice's third guardian, whose wallet lives elsewhere.
  static const core::Wallet& Third() { return core::testing::TestWallet(3); }

  node::NodePtr charlie_;
};

// Sixty-four hex digits, so it passes every format check, yet no challenge was issued with it.
// Login tests use it as an unknown nonce; recovery tests use it as their nonce, and because it is
// made of letters its upper-case form really differs.
const std::string kNonce(64, 'a');
const core::Wallet& NewKey() { return core::testing::TestWallet(5); }

// ---- Node choice and publishing

TEST_F(DIDRoutesTest, TheSigningNodeIsChosenByNameOrElseByTrimmedAddress) {
  // A node name is taken literally, spaces included, while an address is trimmed but stays
  // case-sensitive. When both are given the name wins: "bravo" with alpha's address signs as
  // bravo. A name of blanks counts as not given, so with an empty address the request is a 400
  // rather than a 404.
  const struct {
    std::string fields;
    int status;
    std::string error;
    std::string from;  // on success
  } kCases[] = {
      {R"("node":" alpha ")", 404, "node ' alpha ' nicht gefunden", ""},
      {R"("address":" )" + Alpha() + " \"", 200, "", Alpha()},
      {R"("node":"bravo","address":")" + Alpha() + "\"", 200, "", Bravo()},
      {R"("node":"  ","address":"")", 400, "Parameter 'node' oder 'address' erforderlich", ""},
      {R"("address":")" + UpperOf(Alpha()) + "\"", 404,
       "Kein Node mit dieser Wallet-Adresse — bitte 'node' angeben", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fields);
    Tick();
    const Reply r = Post("/api/did/update", SendBody(c.fields));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(ErrorOf(r), c.error);
      continue;
    }
    const std::optional<core::Transaction> tx = PooledOf(r);
    ASSERT_TRUE(tx);
    // The status alone would not show which wallet signed; the sender of the pooled transaction
    // does.
    EXPECT_EQ(tx->from, c.from);
  }
  // Each route that chooses by address has its own text when none matches.
  const std::string stranger = core::testing::TestWallet(6).address();
  const struct {
    const char* path;
    const char* error;
  } kRoutes[] = {
      {"/api/did/attest", "Kein Node mit dieser Adresse — bitte 'node' angeben"},
      {"/api/did/recovery", "Kein Node mit dieser Adresse — bitte 'node' angeben"},
      {"/api/did/recovery-sign", "Kein lokaler Node mit dieser Buerge-Adresse"},
  };
  for (const auto& c : kRoutes) {
    const Reply r = Post(c.path, SendBody(R"("address":")" + stranger + "\""));
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(ErrorOf(r), c.error) << c.path;
  }
  // The password comes before the node choice.
  const Reply wrong = Post("/api/did/update", R"({"password":"falsch"})");
  // The body names neither node nor address, so checking those first would have answered 400. The
  // 401 shows that a caller without the password learns nothing about which nodes exist.
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(ErrorOf(wrong), "Falsches Passwort");
}

TEST_F(DIDRoutesTest, UpdateSignsThePayloadAsSentAndTheBlockReplacesTheProfile) {
  Tick();
  const Reply r = Update("alpha", R"("display_name":" Alice A ","website":"https://a.example")");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object o = Obj(r.body);
  EXPECT_EQ(TextOf(o, "zide_name"), "zide.alice");
  EXPECT_EQ(o.at("fee_zide").to_number<double>(), 0.1);
  EXPECT_EQ(TextOf(o, "status"), "pending");
  EXPECT_EQ(TextOf(o, "message"),
            "DID-TX im Pool. Nach dem naechsten Block ist die Identitaet on-chain sichtbar.");
  const std::optional<core::Transaction> tx = PooledOf(r);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->type, core::kTxDIDUpdate);
  // The payload keeps the spaces around the name and leaves out the fields that were not sent.
  // Trimming happens when the block is applied, which is why the document further down reads
  // "Alice A".
  EXPECT_EQ(tx->data, R"({"display_name":" Alice A ","website":"https://a.example"})");
  EXPECT_EQ(tx->fee, core::kDIDFeeZivi);
  // An identity update moves no money: amount zero, no recipient, and only the fee is paid.
  EXPECT_EQ(tx->amount, 0u);
  EXPECT_EQ(tx->to, "");
  EXPECT_TRUE(tx->Verify().ok());
  EXPECT_TRUE(InPool(bravo_, tx->hash));

  const uint64_t block = chain_.MinePool(alpha_);
  const std::optional<core::DIDDocument> doc = Doc("alice");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->display_name, "Alice A");
  EXPECT_EQ(doc->bio, "");  // cleared: the update replaces the whole profile
  EXPECT_TRUE(doc->recovery_guardians.empty());
  // The update sends no key; the document takes the one of the signing wallet. The recovery test
  // depends on this when the owner wins an identity back with a plain update.
  EXPECT_EQ(doc->pq_public_key,
            alpha_->WithWallet([](const core::Wallet& w) { return std::string(w.public_key()); }));
  EXPECT_EQ(doc->update_block, block);
  EXPECT_EQ(doc->update_tx_hash, tx->hash);

  // All fields empty: the data is "{}".
  Tick();
  const Reply empty = Update("alpha", "");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(PooledOf(empty)->data, "{}");
}

// Payload texts of exactly `bytes` encoded bytes, made of escaped "<" (six bytes each) and
// letters, within the character limits.
std::string UpdateFieldsOf(size_t bytes) {
  core::DIDUpdateData d;
  // The two fields give 64 + 180 = 244 characters that encode to 6 * 244 = 1464 bytes. That brings
  // the text near the byte limit while each field stays inside its own character limit, so only
  // the total size can be the reason for a refusal.
  d.display_name = std::string(64, '<');
  d.bio = std::string(180, '<');
  while (d.ToJSON().size() + 6 <= bytes && d.public_note.size() < 150) d.public_note += '<';
  while (d.ToJSON().size() < bytes) d.public_note += 'a';
  // Sixes get close and single letters close the gap. For 2048 bytes, names and punctuation take
  // 45, so 539 are left: 89 times "<" (534) and five "a", a note of 94 characters. For 2049 it is
  // 90 times "<" and no letter.
  EXPECT_EQ(d.ToJSON().size(), bytes);
  EXPECT_LE(d.public_note.size(), 180u);
  return R"("display_name":")" + d.display_name + R"(","bio":")" + d.bio + R"(","public_note":")" +
         d.public_note + "\"";
}
std::string AttestFieldsOf(size_t bytes) {
  core::DIDAttestationData d{"alice", std::string(160, '<')};
  while (d.ToJSON().size() < bytes) d.target_name += ' ';
  // The fixed part is 38 bytes with "alice" and the statement 6 * 160 = 960, together 998; 26
  // spaces reach 1024 and 27 reach 1025. Spaces after the name add one byte each and still resolve
  // to alice, as the accepted case shows.
  EXPECT_EQ(d.ToJSON().size(), bytes);
  return R"("target_name":")" + d.target_name + R"(","statement":")" + d.statement + "\"";
}

TEST_F(DIDRoutesTest, PayloadLimitsCountTheEncodedBytes) {
  // Each limit is tested on both sides by one byte. The request itself carries the "<" unescaped
  // and is much shorter than the payload, so a check on the raw request would let the larger ones
  // through.
  const struct {
    const char* path;
    const char* node;
    std::string fields;
    int status;
    const char* error;
  } kCases[] = {
      {"/api/did/update", "alpha", UpdateFieldsOf(2048), 200, ""},
      {"/api/did/update", "alpha", UpdateFieldsOf(2049), 400, "DID-Daten zu gross oder ungueltig"},
      {"/api/did/attest", "bravo", AttestFieldsOf(1024), 200, ""},
      {"/api/did/attest", "bravo", AttestFieldsOf(1025), 400,
       "Attestation-Daten zu gross oder ungueltig"},
  };
  for (const auto& c : kCases) {
    // The trace shows the length only, since the texts run to hundreds of characters.
    SCOPED_TRACE(c.fields.size());
    Tick();
    const Reply r = Build(c.path, c.node, c.fields);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(ErrorOf(r), c.error);
    }
  }
}

TEST_F(DIDRoutesTest, UpdateAndAttestRefuseByTheLedgerRules) {
  // Taken before the refusals and compared afterwards, so a request that answered 400 but still
  // left its transaction in the pool would be noticed.
  const size_t pooled = alpha_->chain()->Pool().Count();
  // The guardian case sends alpha's own address in upper case with spaces, so it is refused only
  // if the entry is normalized before the comparison. The attestation cases are split by role:
  // alpha is no operator and fails on that, while bravo is one and fails on attesting itself.
  const struct {
    const char* path;
    const char* node;
    std::string fields;
    const char* error;
  } kCases[] = {
      {"/api/did/update", "alpha", R"("recovery_guardians":[" )" + UpperOf(Alpha()) + " \"]",
       "did_update: recovery_guardian darf nicht die eigene Adresse sein"},
      {"/api/did/update", "alpha", R"("display_name":")" + std::string(65, 'x') + "\"",
       "did_update: display_name max. 64 Zeichen"},
      {"/api/did/attest", "alpha", R"("target_name":"bobbybob")",
       "did_attestation: Attester muss als Node-Operator markiert sein"},
      {"/api/did/attest", "bravo", R"("target_name":"bobbybob")",
       "did_attestation: Self-Attestation nicht erlaubt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fields);
    const Reply r = Build(c.path, c.node, c.fields);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(alpha_->chain()->Pool().Count(), pooled);
  const Reply get = Get("/api/did/update");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body.find("POST erforderlich") != std::string::npos, true) << get.body;
}

// Walks one node through three states: no name, one zivi short, exactly enough. Each balance is
// made by a mined funding transaction, and the asserts on it must hold before the route is asked,
// or the edge would not be the one tested.
TEST_F(DIDRoutesTest, TheFeeCheckPassesAtExactlyTheFee) {
  // Without its name charlie can't publish; with a new one it holds one zivi less than the fee.
  const std::string heir = core::testing::TestWallet(6).address();
  ASSERT_EQ(
      Build("/api/name/transfer", "charlie", R"("name":"charliec","to":")" + heir + "\"").status,
      200);
  chain_.MinePool(alpha_);
  const Reply nameless = Update("charlie", "");
  EXPECT_EQ(nameless.status, 400);
  EXPECT_EQ(ErrorOf(nameless),
            "Zuerst einen zide.name registrieren (Name Service), dann DID aktivieren");
  // Registering the new eight-letter name costs 10 ZIDE, so a balance of 10 ZIDE plus the fee
  // minus one zivi leaves fee - 1 afterwards. The name has to be paid for first, because without
  // it the route stops at the missing name and never reaches the fee check.
  const uint64_t target = 10 * kZide + core::kDIDFeeZivi - 1;
  ASSERT_LT(Balance(Charlie()), target);
  chain_.Mine({chain_.Fund(Charlie(), target - Balance(Charlie()))});
  ASSERT_EQ(Build("/api/name/register", "charlie", R"("name":"carlosxx")").status, 200);
  chain_.MinePool(alpha_);
  ASSERT_EQ(Balance(Charlie()), core::kDIDFeeZivi - 1);
  const Reply short_by_one = Update("charlie", "");
  EXPECT_EQ(short_by_one.status, 400);
  // The amount in the message is the fee, not what is missing: 0.1000 ZIDE although just one zivi
  // is lacking.
  EXPECT_EQ(ErrorOf(short_by_one), "Unzureichend ZIDE fuer DID-Gebuehr (0.1000 ZIDE)");
  chain_.Mine({chain_.Fund(Charlie(), 1)});
  ASSERT_EQ(Balance(Charlie()), core::kDIDFeeZivi);
  const Reply exact = Update("charlie", "");
  EXPECT_EQ(exact.status, 200) << exact.body;
}

TEST_F(DIDRoutesTest, AttestationAppearsInTheDocumentAfterTheBlock) {
  const Reply r =
      Build("/api/did/attest", "bravo", R"("target_name":"ZIDE.Alice","statement":"ok")");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object o = Obj(r.body);
  EXPECT_EQ(TextOf(o, "target_name"), "zide.alice");
  EXPECT_EQ(TextOf(o, "message"),
            "did_attestation im Pool. Nach dem naechsten Block ist die Bestaetigung sichtbar.");
  const std::optional<core::Transaction> tx = PooledOf(r);
  ASSERT_TRUE(tx);
  // Two forms of one name are in play: the reply shows the canonical "zide.alice", the signed
  // payload keeps "ZIDE.Alice" as typed. The block still has to match it to alice, which the read
  // after mining confirms.
  EXPECT_EQ(tx->data, R"({"target_name":"ZIDE.Alice","statement":"ok"})");
  const uint64_t block = chain_.MinePool(alpha_);
  const Reply view = Get("/api/did/resolve?name=alice");
  ASSERT_EQ(view.status, 200);
  const json::object v = Obj(view.body);
  EXPECT_EQ(v.at("attestation_count").to_number<int>(), 1);
  const json::object& a = v.at("attestations").as_array().at(0).as_object();
  EXPECT_EQ(TextOf(a, "attester_name"), "bobbybob");
  EXPECT_EQ(TextOf(a, "attester_address"), Bravo());
  EXPECT_EQ(TextOf(a, "statement"), "ok");
  EXPECT_EQ(a.at("block").to_number<uint64_t>(), block);
  EXPECT_EQ(TextOf(a, "tx_hash"), tx->hash);
}

// ---- Reads

TEST_F(DIDRoutesTest, ResolveAndByAddressAnswerTheActiveDocument) {
  const std::optional<core::DIDDocument> alice = Doc("alice");
  ASSERT_TRUE(alice);
  // The first target carries several rules at once: case is ignored, a prefix and a suffix are
  // both dropped ("ZIDE.Alice.zide" is alice), and of two `name` parameters the first counts. Both
  // targets must lead to the same document, so they share one set of checks.
  for (const std::string& target :
       {std::string("/api/did/resolve?name=ZIDE.Alice.zide&name=bobbybob"),
        "/api/did/by-address?address=" + Alpha()}) {
    SCOPED_TRACE(target);
    const Reply r = Get(target);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::object o = Obj(r.body);
    EXPECT_EQ(TextOf(o, "zide_name"), "zide.alice");
    EXPECT_EQ(TextOf(o, "address"), Alpha());
    EXPECT_EQ(TextOf(o, "pq_public_key"), alice->pq_public_key);
    EXPECT_EQ(TextOf(o, "display_name"), "Alice");
    EXPECT_EQ(TextOf(o, "bio"), "hi");
    EXPECT_EQ(TextOf(o, "website"), "");
    EXPECT_EQ(o.at("node_operator").as_bool(), false);
    EXPECT_EQ(o.at("recovery_guardians").as_array().size(), 3u);
    // No attestations read as null, not as an empty array, while the count beside it is 0.
    // charlie's missing guardians below follow the same rule, so a client must accept null for
    // either list.
    EXPECT_TRUE(o.at("attestations").is_null());
    EXPECT_EQ(o.at("attestation_count").to_number<int>(), 0);
    EXPECT_EQ(o.at("update_block").to_number<uint64_t>(), alice->update_block);
    EXPECT_EQ(TextOf(o, "update_tx"), alice->update_tx_hash);
  }
  const Reply charlie = Get("/api/did/resolve?name=charliec");
  EXPECT_TRUE(Obj(charlie.body).at("recovery_guardians").is_null());

  // A name transfer leaves the document without key: gone for both reads.
  const std::string heir = core::testing::TestWallet(6).address();
  ASSERT_EQ(
      Build("/api/name/transfer", "charlie", R"("name":"charliec","to":")" + heir + "\"").status,
      200);
  chain_.MinePool(alpha_);
  // The transferred name stays registered but has no active identity, and its new owner has none
  // either, so both lookups answer 404. The upper-case address belongs to a live identity and
  // still isn't found: this lookup compares exactly.
  const struct {
    std::string target;
    int status;
    const char* error;
  } kCases[] = {
      {"/api/did/resolve?name=charliec", 404, "Keine aktive DID fuer 'zide.charliec'"},
      {"/api/did/by-address?address=" + heir, 404, "Keine aktive DID fuer diese Adresse"},
      {"/api/did/by-address?address=" + UpperOf(Alpha()), 404,
       "Keine aktive DID fuer diese Adresse"},
      {"/api/did/resolve", 400, "Parameter 'name' erforderlich"},
      {"/api/did/by-address?address=", 400, "Parameter 'address' erforderlich"},
  };
  for (const auto& c : kCases) {
    const Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(ErrorOf(r), c.error) << c.target;
  }
}

TEST(DIDRoutesNoChainTest, ReadsAndLoginsWithoutALocalChainAnswer503) {
  core::testing::ScopedFastKdf fast;
  // The server has no node manager and so no chain to read from. The login has to report that as
  // well, before it judges the name or the password.
  TestServer s;
  ASSERT_TRUE(s.listen.ok());
  for (const char* target : {"/api/did/resolve?name=alice", "/api/did/by-address?address=x"}) {
    const Reply r = s.Get(target, kJsonKey);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(ErrorOf(r), "keine Blockchain verfuegbar");
  }
  const Reply login = Fetch(s.port(), "POST", "/api/did/login-session", kJsonKey,
                            R"({"name":"alice","password":"x"})");
  EXPECT_EQ(login.status, 503);
  EXPECT_EQ(ErrorOf(login), "keine Blockchain verfuegbar");
}

// ---- Challenges

TEST_F(DIDRoutesTest, ChallengesCarryTheirAudienceAndLoginText) {
  // An empty body, broken JSON and an audience of the wrong type don't fail; they fall back to the
  // default audience. In " a|b " the spaces and the bar are dropped, because the bar separates the
  // fields of the signed text and one inside the audience would shift them.
  const struct {
    std::string body;
    std::string audience;
  } kCases[] = {
      {"", "zovuduv-oidc"},
      {"{}", "zovuduv-oidc"},
      {"{nicht json", "zovuduv-oidc"},
      {R"({"audience":7})", "zovuduv-oidc"},
      {R"({"audience":" a|b "})", "ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const json::object o = Challenge(c.body);
    const std::string nonce = TextOf(o, "nonce");
    EXPECT_TRUE(core::ValidDIDLoginNonce(nonce) && nonce == util::AsciiLower(nonce)) << nonce;
    const int64_t expires = o.at("expires").to_number<int64_t>();
    EXPECT_EQ(expires, clock_.UnixSeconds() + 120);
    EXPECT_EQ(TextOf(o, "audience"), c.audience);
    // The text is rebuilt from the reply's own nonce, expiry and audience, since a relying party
    // must be able to derive exactly what the wallet signs.
    EXPECT_EQ(TextOf(o, "message"),
              util::Format("zovuduv-did-login-v1|%s|%d|%s", nonce, expires, c.audience));
    EXPECT_EQ(TextOf(o, "version"), "zovuduv-did-login-v1");
    EXPECT_EQ(o.at("ttl_sec").to_number<int>(), 120);
  }
  // Every nonce is new.
  EXPECT_NE(TextOf(Challenge(), "nonce"), TextOf(Challenge(), "nonce"));
}

// With the challenge issued at second 0 and expiring at 120, the steps are: 120 still signs, 121
// answers expired, 180 is exactly 60 past and survives a prune, 181 is 61 past and goes. Pruning
// runs only when a challenge is issued, hence the extra Challenge() calls before the last two
// checks.
TEST_F(DIDRoutesTest, AChallengeExpiresAfterItsSecondAndIsPrunedAMinuteLater) {
  const std::string nonce = TextOf(Challenge(), "nonce");
  clock_.Advance(120s);  // the expiry second itself
  const Reply last = SignChallenge(UpperOf(nonce));
  ASSERT_EQ(last.status, 200) << last.body;
  // The nonce was sent in upper case and comes back in the lower-case form it is stored under.
  EXPECT_EQ(TextOf(Obj(last.body), "nonce"), nonce);
  const std::string signature = SignatureOf(last);

  clock_.Advance(1s);
  EXPECT_EQ(ErrorOf(SignChallenge(nonce)), "Challenge abgelaufen");
  clock_.Advance(59s);  // 60 s past the expiry: a new challenge does not prune it yet
  Challenge();
  EXPECT_EQ(ErrorOf(SignChallenge(nonce)), "Challenge abgelaufen");
  clock_.Advance(1s);
  Challenge();
  const Reply gone = SignChallenge(nonce);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(ErrorOf(gone), "Unbekannte oder bereits verwendete Challenge");
  EXPECT_EQ(ErrorOf(Verify(nonce, signature)), "Unbekannte oder bereits verwendete Challenge");
}

TEST_F(DIDRoutesTest, AtMost2048ChallengesAreOpen) {
  // Starts at 1 and so issues 2047; the next call, whose reply is kept for the verify below, is
  // number 2048. The requests come over loopback, where the per-client share of eight doesn't
  // apply, otherwise one client could not fill the table.
  for (size_t i = 1; i < kMaxDIDChallenges; ++i) {
    ASSERT_EQ(Post("/api/did/challenge", "").status, 200) << i;
  }
  const json::object last = Challenge();
  const Reply full = Post("/api/did/challenge", "");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(ErrorOf(full), "Zu viele offene Challenges — bitte spaeter erneut");
  // Verifying one makes room for exactly one more.
  const std::string nonce = TextOf(last, "nonce");
  ASSERT_EQ(Verify(nonce, SignatureOf(SignChallenge(nonce))).status, 200);
  // Takes the place the verify freed, so the very next request is refused again. Signing alone
  // would not have freed anything.
  EXPECT_EQ(Post("/api/did/challenge", "").status, 200);
  EXPECT_EQ(Post("/api/did/challenge", "").status, 503);
  // Once they are all past expiry and prune time, the map empties on the next challenge.
  clock_.Advance(std::chrono::seconds(kDIDChallengeTTLSec + kDIDChallengePruneAfterSec + 1));
  EXPECT_EQ(Post("/api/did/challenge", "").status, 200);
}

// Three hundred outside addresses asking again and again cannot fill the table for others:
// each holds at most its share (its oldest goes first), the table keeps its bound, and a
// newcomer always gets a challenge. IPv6 clients count by their /64.
TEST(DIDChallengeTableTest, NoCrowdOfAddressesKeepsANewcomerOut) {
  DIDChallengeTable t;
  // Time stands still through the whole test, so nothing expires and every entry that disappears
  // was evicted.
  const int64_t now = 1'800'000'000;
  const auto client = [](int i) {
    return i % 2 == 0 ? ClientKey(util::Format("203.0.%d.%d", i / 250, i % 250 + 1))
                      : ClientKey(util::Format("2001:db8:%x::%x", i, i % 7 + 1));
  };
  int n = 0;
  // 12 rounds of 300 are 3600 inserts. Even with the share of eight, 300 clients could hold 2400
  // entries, more than the 2048 allowed, so the table's own bound has to act as well as the
  // per-client one.
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 300; ++i) {
      // Refused only when the asker already holds as many as anyone in a full table.
      (void)t.Insert(util::Format("n%d", n++), {now + 120, "a"}, now, client(i), false);
    }
  }
  EXPECT_EQ(t.size(), kMaxDIDChallenges);
  // Another host of an attacking /64 is the same client and gets no more room.
  const std::string sibling = ClientKey("2001:db8:1::ffff");
  // Client 1 is 2001:db8:1::2, which shares its first 64 bits with the sibling, so both map to one
  // key and one share.
  EXPECT_EQ(sibling, client(1));
  EXPECT_TRUE(t.Insert("sibling", {now + 120, "a"}, now, sibling, false));
  EXPECT_EQ(t.size(), kMaxDIDChallenges);

  // Newcomers, one after another, each get theirs and keep it while the crowd goes on.
  for (int h = 0; h < 20; ++h) {
    const std::string honest = util::Format("honest%d", h);
    // A newcomer holds nothing, so in a full table someone else holds more and loses an entry for
    // it. With one entry afterwards it stays far below the largest holders (2048 over 300 clients
    // is nearly seven each), which is why the next 300 inserts leave it alone.
    ASSERT_TRUE(t.Insert(honest, {now + 120, "a"}, now,
                         ClientKey(util::Format("198.51.100.%d", h + 1)), false));
    for (int i = 0; i < 300; ++i) {
      (void)t.Insert(util::Format("n%d", n++), {now + 120, "a"}, now, client(i), false);
    }
    EXPECT_TRUE(t.Find(honest).has_value()) << h;
    EXPECT_LE(t.size(), kMaxDIDChallenges);
  }
  // One client's share: its oldest went first.
  DIDChallengeTable one;
  // Runs from 0 to 8, nine inserts for a share of eight. The ninth pushes out c0, and c1 becomes
  // the oldest one left.
  for (size_t i = 0; i <= kMaxDIDChallengesPerClient; ++i) {
    ASSERT_TRUE(one.Insert(util::Format("c%d", i), {now + 120, "a"}, now, "192.0.2.1", false));
  }
  EXPECT_FALSE(one.Find("c0").has_value());
  EXPECT_TRUE(one.Find("c1").has_value());
  EXPECT_EQ(one.size(), kMaxDIDChallengesPerClient);
  EXPECT_TRUE(one.Take("c1").has_value());
  EXPECT_FALSE(one.Take("c1").has_value());
}

// ---- Sign and verify

TEST_F(DIDRoutesTest, AChallengeVerifiesOnceUnderTheIdentitysKey) {
  const json::object c = Challenge(R"({"audience":"shop"})");
  const std::string nonce = TextOf(c, "nonce");
  const Reply first = SignChallenge(nonce, "zide.ALICE");
  ASSERT_EQ(first.status, 200) << first.body;
  const Reply second = SignChallenge(nonce);
  ASSERT_EQ(second.status, 200) << second.body;
  const json::object s = Obj(first.body);
  EXPECT_EQ(TextOf(s, "message"), TextOf(c, "message"));
  EXPECT_EQ(TextOf(s, "audience"), "shop");
  EXPECT_EQ(TextOf(s, "zide_name"), "zide.alice");
  EXPECT_EQ(TextOf(s, "address"), Alpha());
  EXPECT_EQ(TextOf(s, "display_name"), "Alice");
  const std::string pk = TextOf(s, "pq_public_key");
  for (const Reply* r : {&first, &second}) {
    EXPECT_TRUE(core::VerifySignature(pk, TextOf(c, "message"), SignatureOf(*r)));
  }

  // Verify by address, once; a replay of the same signature finds the challenge used up.
  const Reply ok =
      Verify(UpperOf(nonce), " " + SignatureOf(second) + " ", R"("address":" )" + Alpha() + " \"");
  // The accepted request has an upper-case nonce and spaces around both signature and address, so
  // all three are normalized before they are compared.
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json::object v = Obj(ok.body);
  EXPECT_EQ(v.at("valid").as_bool(), true);
  EXPECT_EQ(TextOf(v, "zide_name"), "zide.alice");
  EXPECT_EQ(TextOf(v, "pq_public_key"), pk);
  EXPECT_EQ(TextOf(v, "version"), "zovuduv-did-login-v1");
  // Presents the other of the two signatures, the one not yet used. It fails all the same, because
  // what is spent is the challenge and not a particular signature.
  const Reply replay = Verify(nonce, SignatureOf(first));
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(ErrorOf(replay), "Unbekannte oder bereits verwendete Challenge");
}

// Verifies of one challenge at once: the lookup and removal share one hold of the map, so
// exactly one of them accepts the signature.
TEST_F(DIDRoutesTest, ConcurrentVerifiesOfOneChallengeAcceptOnce) {
  // Repeated because a single round could happen to run its requests one after another. Each round
  // needs a fresh nonce, as the first verify that gets through ends the old one.
  for (int round = 0; round < 3; ++round) {
    const std::string nonce = TextOf(Challenge(), "nonce");
    const std::string signature = SignatureOf(SignChallenge(nonce));
    ASSERT_FALSE(signature.empty());
    std::vector<std::future<int>> verifies;
    for (int i = 0; i < 8; ++i) {
      verifies.push_back(
          std::async(std::launch::async, [&] { return Verify(nonce, signature).status; }));
    }
    int accepted = 0;
    for (auto& f : verifies) {
      const int status = f.get();
      // The seven that lose must see a plain 401 and nothing else; an error of another kind would
      // mean that the race reached further than the lookup.
      EXPECT_TRUE(status == 200 || status == 401) << status;
      accepted += status == 200 ? 1 : 0;
    }
    EXPECT_EQ(accepted, 1) << "round " << round;
  }
}

TEST_F(DIDRoutesTest, ForgedSignaturesFailAndBurnTheChallenge) {
  const std::string other = TextOf(Challenge(), "nonce");
  // A genuine signature by alice's own wallet, but over a different nonce. Its challenge is never
  // verified, so it stays open and the refusal can't come from a used-up nonce.
  const std::string other_sig = SignatureOf(SignChallenge(other));
  const auto message_of = [](const json::object& c) { return TextOf(c, "message"); };

  // `signature` is a function because the text to sign exists only once the case's own challenge
  // has been issued. Each case changes one thing, the nonce, the key, the identity or the
  // audience, so the refusal can be traced to it.
  struct Case {
    const char* what;
    std::function<std::string(const json::object& c)> signature;
    std::string who;
  };
  const Case kCases[] = {
      {"signature of another challenge", [&](const json::object&) { return other_sig; },
       R"("name":"alice")"},
      {"the right text signed by another wallet",
       [&](const json::object& c) {
         return *bravo_->WithWallet([&](const core::Wallet& w) { return w.Sign(message_of(c)); });
       },
       R"("name":"alice")"},
      {"alice's signature presented for bobbybob",
       [&](const json::object& c) {
         return *alpha_->WithWallet([&](const core::Wallet& w) { return w.Sign(message_of(c)); });
       },
       R"("name":"bobbybob")"},
      {"the same text for another audience",
       [&](const json::object& c) {
         const std::string text = core::DIDLoginMessageV1(
             TextOf(c, "nonce"), c.at("expires").to_number<int64_t>(), "elsewhere");
         return *alpha_->WithWallet([&](const core::Wallet& w) { return w.Sign(text); });
       },
       R"("name":"alice")"},
      {"not hex", [](const json::object&) { return std::string("zz"); }, R"("name":"alice")"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    const json::object c = Challenge();
    const std::string nonce = TextOf(c, "nonce");
    // Must be made before the bad attempt: that attempt removes the challenge, after which the
    // node would refuse to sign for it.
    const std::string right = SignatureOf(SignChallenge(nonce));
    ASSERT_FALSE(right.empty());
    const Reply bad = Verify(nonce, k.signature(c), k.who);
    EXPECT_EQ(bad.status, 401) << bad.body;
    EXPECT_EQ(ErrorOf(bad), "Signatur ungueltig");
    // The right signature afterwards comes too late.
    const Reply late = Verify(nonce, right);
    EXPECT_EQ(ErrorOf(late), "Unbekannte oder bereits verwendete Challenge");
  }
  // The format of both fields is checked first, so a blank signature is a 400 even with an unknown
  // nonce. A nonce that is a number instead of text fails earlier still, with the general message.
  const struct {
    std::string body;
    int status;
    const char* error;
  } kBad[] = {
      {R"({"nonce":"abc","signature":"00"})", 400, "nonce (64 hex) und signature erforderlich"},
      {R"({"nonce":")" + kNonce + R"(","signature":"  "})", 400,
       "nonce (64 hex) und signature erforderlich"},
      {R"({"nonce":")" + kNonce + R"(","signature":"00"})", 401,
       "Unbekannte oder bereits verwendete Challenge"},
      {R"({"nonce":7})", 400, "ungueltige Anfrage"},
  };
  for (const auto& c : kBad) {
    const Reply r = Post("/api/did/verify", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
}

TEST_F(DIDRoutesTest, SignChallengeNeedsTheIdentityAndItsLocalWallet) {
  const std::string nonce = TextOf(Challenge(), "nonce");
  // An identity whose owner has no node here.
  const core::Wallet& remote = core::testing::TestWallet(7);
  chain_.Mine({chain_.Fund(remote.address(), 11 * kZide)});
  // The owner is only a wallet without a node, so its transactions are signed here and mined
  // directly. Each step gets its own block because it needs the one before: money, then the name,
  // then the identity. Of the 11 ZIDE, 10 go to the name and 0.1 to the update.
  chain_.Mine({chain_.Signed(remote, core::kTxNameRegister, R"({"name":"remotely"})", 10 * kZide)});
  chain_.Mine({chain_.Signed(remote, core::kTxDIDUpdate, "{}", core::kDIDFeeZivi)});
  ASSERT_TRUE(Doc("remotely"));
  // One open nonce serves several cases in a row, which works because a refused signing doesn't
  // consume it. The last case has the same nonce and a valid name and differs only in the
  // password, so its body is written by hand.
  const struct {
    std::string body;
    int status;
    const char* error;
  } kCases[] = {
      {SendBody(R"("nonce":"xyz","name":"alice")"), 400, "nonce (64 hex) erforderlich"},
      {SendBody(R"("nonce":")" + kNonce + R"(","name":"alice")"), 401,
       "Unbekannte oder bereits verwendete Challenge"},
      {SendBody(R"("nonce":")" + nonce + "\""), 400, "name oder address erforderlich"},
      {SendBody(R"("nonce":")" + nonce + R"(","name":"nobody")"), 404, "Keine aktive DID"},
      {SendBody(R"("nonce":")" + nonce + R"(","name":"remotely")"), 403,
       "Keine passende lokale Node-Wallet fuer diese ZideID"},
      {R"({"password":"falsch","nonce":")" + nonce + R"(","name":"alice"})", 401,
       "Falsches Passwort"},
  };
  for (const auto& c : kCases) {
    const Reply r = Post("/api/did/sign-challenge", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
  // The remote identity still logs in elsewhere: its own signature verifies here.
  const std::string remote_nonce = TextOf(Challenge(), "nonce");
  // Shows that the identity is known here and just the signature is wrong. The attempt uses up
  // this challenge, so the good login below asks for another.
  const Reply relying = Verify(remote_nonce, "00", R"("name":"remotely")");
  EXPECT_EQ(ErrorOf(relying), "Signatur ungueltig");
  const json::object c = Challenge();
  const Reply ok =
      Verify(TextOf(c, "nonce"), *remote.Sign(TextOf(c, "message")), R"("name":"remotely")");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// ---- Recovery

TEST_F(DIDRoutesTest, GuardiansMoveTheIdentityToANewKey) {
  const std::string key = NewKey().public_key();
  const std::optional<core::DIDDocument> before = Doc("alice");
  ASSERT_TRUE(before);

  // Names in any form and an upper-case nonce sign the same v2 text.
  const Reply signed_by_bravo = Build("/api/did/recovery-sign", "bravo",
                                      R"("name":"zide.Alice","new_pq_public_key":")" +
                                          UpperOf(key) + R"(","nonce":")" + UpperOf(kNonce) + "\"");
  ASSERT_EQ(signed_by_bravo.status, 200) << signed_by_bravo.body;
  // The message checked below binds four things: the plain name, the hash of the document's last
  // write, the key and the nonce, the last two in lower case. The hash ties an attestation to one
  // state of the document, so any later write makes it worthless.
  const json::object sb = Obj(signed_by_bravo.body);
  const std::string text =
      "zovuduv-did-recovery-v2|alice|" + before->update_tx_hash + "|" + key + "|" + kNonce;
  EXPECT_EQ(TextOf(sb, "message"), text);
  EXPECT_EQ(TextOf(sb, "zide_name"), "zide.alice");
  const json::object& att = sb.at("attestation").as_object();
  EXPECT_EQ(TextOf(att, "address"), Bravo());
  EXPECT_TRUE(core::VerifySignature(TextOf(att, "public_key"), text, TextOf(att, "signature")));
  const std::string b = json::serialize(att);
  // Signed for "ALICE.zide" where bravo used "zide.Alice"; both have to come down to "alice", or
  // the two attestations would not fit the same recovery.
  const std::string c = RecoverySign("charlie", "ALICE.zide", key, kNonce);
  // The third guardian signs on its own machine.
  const std::string d = R"({"address":")" + Third().address() + R"(","public_key":")" +
                        Third().public_key() + R"(","signature":")" + *Third().Sign(text) + "\"}";

  // An attestation over the older text without the document's write.
  const std::string v1_text = "zovuduv-did-recovery-v1|alice|" + key + "|" + kNonce;
  const std::string v1 =
      R"({"address":")" + Charlie() + R"(","public_key":")" +
      charlie_->WithWallet([](const core::Wallet& w) { return std::string(w.public_key()); }) +
      R"(","signature":")" +
      *charlie_->WithWallet([&](const core::Wallet& w) { return w.Sign(v1_text); }) + "\"}";
  const std::string stranger = R"({"address":")" + core::testing::TestWallet(6).address() +
                               R"(","public_key":"00","signature":"00"})";
  // With three guardians two attestations are needed. One bad entry sinks the request even when
  // two good ones are present, as the stranger's case shows. The last case has two good ones but
  // is sent by alpha: the owner of the identity is not among its guardians and so can't pay for
  // the move.
  const struct {
    const char* what;
    const char* node;
    std::vector<std::string> attestations;
    std::string error;
  } kRefused[] = {
      {"one of two", "bravo", {b}, "did_recovery: mindestens 2 attestation(s) noetig"},
      {"a duplicate", "bravo", {b, b}, "did_recovery: doppelte attestation fuer " + Bravo()},
      {"v1 text", "bravo", {b, v1}, "did_recovery: ungueltige Signatur von " + Charlie()},
      {"one invalid among valid ones",
       "bravo",
       {b, c, stranger},
       "did_recovery: attestation " + core::testing::TestWallet(6).address() + " kein Buerge"},
      {"a submitter who is no guardian",
       "alpha",
       {b, c},
       "did_recovery: Fee-Zahler (From) muss ein eingetragener Buerge sein"},
  };
  for (const auto& k : kRefused) {
    SCOPED_TRACE(k.what);
    const Reply r = Recovery(k.node, "alice", key, kNonce, k.attestations);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(ErrorOf(r), k.error);
  }

  // Three valid ones pass; the payload keeps the nonce as sent.
  const Reply ok = Recovery("charlie", "zide.alice", key, UpperOf(kNonce), {b, c, d});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json::object o = Obj(ok.body);
  EXPECT_EQ(TextOf(o, "zide_name"), "zide.alice");
  EXPECT_EQ(TextOf(o, "message"),
            "did_recovery im Pool. Nach dem naechsten Block ist der neue PQ-Key aktiv.");
  const std::optional<core::Transaction> tx = PooledOf(ok);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->type, core::kTxDIDRecovery);
  EXPECT_EQ(tx->from, Charlie());
  // The signed text uses the lower-case nonce while the payload carries the upper-case one, so
  // whoever checks the block must normalize it before verifying.
  EXPECT_NE(tx->data.find(UpperOf(kNonce)), std::string::npos);
  const uint64_t block = chain_.MinePool(alpha_);

  const Reply view = Get("/api/did/resolve?name=alice");
  ASSERT_EQ(view.status, 200);
  const json::object v = Obj(view.body);
  // Only the key changes. The address stays alice's old one, and profile and guardians survive,
  // unlike with an update, which replaces them.
  EXPECT_EQ(TextOf(v, "pq_public_key"), key);
  EXPECT_EQ(TextOf(v, "address"), Alpha());
  EXPECT_EQ(TextOf(v, "display_name"), "Alice");
  EXPECT_EQ(TextOf(v, "bio"), "hi");
  EXPECT_EQ(v.at("recovery_guardians").as_array().size(), 3u);
  EXPECT_EQ(v.at("update_block").to_number<uint64_t>(), block);
  EXPECT_EQ(TextOf(v, "update_tx"), tx->hash);

  // The old wallet no longer logs in; only the new key's signatures verify.
  const json::object ch = Challenge();
  const std::string nonce = TextOf(ch, "nonce");
  const Reply old = SignChallenge(nonce);
  // alpha's wallet still matches the document's address but no longer its key, so the node
  // declines to sign. That leaves the challenge open for the next check, which signs with the old
  // wallet directly and is refused by the verify as well.
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(ErrorOf(old), "DID-Key und Wallet passen nicht zur Kette — bitte did_update erneuern");
  const std::string old_sig =
      *alpha_->WithWallet([&](const core::Wallet& w) { return w.Sign(TextOf(ch, "message")); });
  EXPECT_EQ(ErrorOf(Verify(nonce, old_sig)), "Signatur ungueltig");
  const json::object ch2 = Challenge();
  // Uses a second challenge, since the failed verify with the old key has consumed the first.
  EXPECT_EQ(Verify(TextOf(ch2, "nonce"), *NewKey().Sign(TextOf(ch2, "message"))).status, 200);

  // The owner takes the key back with an update; the old attestations die with it.
  Tick();
  ASSERT_EQ(Update("alpha", R"("display_name":"Alice","recovery_guardians":[)" + Quoted(Bravo()) +
                                "," + Quoted(Charlie()) + "]")
                .status,
            200);
  chain_.MinePool(alpha_);
  ASSERT_NE(Doc("alice")->pq_public_key, key);
  // Still two attestations from two current guardians, so neither the number nor the membership
  // can be the reason. They were signed over the hash of the earlier write, which the update has
  // replaced, and bravo's is named because it comes first.
  const Reply replay = Recovery("bravo", "alice", key, kNonce, {b, c});
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(ErrorOf(replay), "did_recovery: ungueltige Signatur von " + Bravo());
}

TEST_F(DIDRoutesTest, OneGuardianSufficesForAnIdentityWithOne) {
  const std::string key = NewKey().public_key();
  const std::string a = RecoverySign("alpha", "bobbybob", key, kNonce);
  // charlie is no guardian of bobbybob: it may neither sign nor submit.
  const Reply not_guardian =
      Build("/api/did/recovery-sign", "charlie",
            R"("name":"bobbybob","new_pq_public_key":")" + key + R"(","nonce":")" + kNonce + "\"");
  EXPECT_EQ(not_guardian.status, 403);
  EXPECT_EQ(ErrorOf(not_guardian),
            "Diese lokale Wallet ist kein eingetragener Buerge fuer diese ZideID");
  EXPECT_EQ(ErrorOf(Recovery("charlie", "bobbybob", key, kNonce, {a})),
            "did_recovery: Fee-Zahler (From) muss ein eingetragener Buerge sein");
  // Each case spoils one input. The third offers the key bobbybob already has, which is
  // well-formed and still refused, so a recovery has to change something.
  const struct {
    std::string key;
    std::string nonce;
    std::string name;
    int status;
    const char* error;
  } kSignRefused[] = {
      {"abcd", kNonce, "bobbybob", 400, "new_pq_public_key ungueltig (Dilithium Mode3)"},
      {key, "abc", "bobbybob", 400, "nonce muss 64 hex Zeichen sein"},
      {Doc("bobbybob")->pq_public_key, kNonce, "bobbybob", 400,
       "neuer Key identisch mit aktuellem"},
      {key, kNonce, "nobody", 404, "Keine aktive DID fuer 'zide.nobody'"},
  };
  for (const auto& c : kSignRefused) {
    const Reply r = Build("/api/did/recovery-sign", "alpha",
                          R"("name":")" + c.name + R"(","new_pq_public_key":")" + c.key +
                              R"(","nonce":")" + c.nonce + "\"");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  const Reply ok = Recovery("alpha", "bobbybob", key, kNonce, {a});
  ASSERT_EQ(ok.status, 200) << ok.body;
  chain_.MinePool(alpha_);
  EXPECT_EQ(Doc("bobbybob")->pq_public_key, key);
  // The operator mark belongs to the document and not to the key, so it survives the move.
  EXPECT_TRUE(Doc("bobbybob")->node_operator);
}

// ---- Dashboard login by identity

// An identity "echoecho" whose node's wallet file is sealed under the master key, so the node
// starts with its wallet locked.
class DIDLoginTest : public DIDTestBase {
 protected:
  void SetUp() override {
    WalletSendTest::SetUp();
    // A server whose wallet lock opens the manager's node wallets, as the program's does.
    server_.reset();
    ServerOptions o = testing::FastOptions();
    o.node_manager = &mgr();
    o.local_wallets = &access_;
    o.clock = &clock_;
    server_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_TRUE(server_->listen.ok());
    // Setup has to come before the wallet file is written, because it creates the master key that
    // seals the file.
    ASSERT_EQ(server_->server->wallet_lock().Setup(kSendPassword).status, 200);
    chain_.Earn(20);
    const std::optional<WalletLock::HeldKey> held =
        server_->server->wallet_lock().KeyForWalletFiles();
    ASSERT_TRUE(held);
    // The file must be in place before CreateNode, so that the node finds it sealed and starts
    // locked. A wallet created by the node itself would be open, and the test would have nothing
    // to unlock.
    ASSERT_TRUE(
        Echo().SaveToFileEncrypted(tmp_.File("echo"), held->key.bytes(), held->enc_salt).ok());
    auto n = mgr().CreateNode(Cfg("echo"));
    ASSERT_TRUE(n.ok()) << n.error().message();
    echo_ = *n;
    ASSERT_TRUE(echo_->IsWalletLocked());
    chain_.Mine({chain_.Fund(Echo().address(), 11 * kZide)});
    chain_.Mine(
        {chain_.Signed(Echo(), core::kTxNameRegister, R"({"name":"echoecho"})", 10 * kZide)});
    chain_.Mine({chain_.Signed(Echo(), core::kTxDIDUpdate, R"({"display_name":"Echo"})",
                               core::kDIDFeeZivi)});
    ASSERT_TRUE(Doc("echoecho"));
    // The key was in use until here to seal the file. Locking last gives each test the same start:
    // identity on chain, node wallet and wallet lock both closed.
    ASSERT_EQ(server_->server->wallet_lock().Lock().status, 200);
  }
  static const core::Wallet& Echo() { return core::testing::TestWallet(4); }
  Reply Login(const std::string& name, const std::string& password) {
    // Sends just a content type, no key and no cookie, because this request is how a visitor
    // without a session gets one.
    return Fetch(server_->port(), "POST", "/api/did/login-session",
                 {{"Content-Type", "application/json"}},
                 R"({"name":")" + name + R"(","password":")" + password + "\"}");
  }
  Reply Page(const std::string& cookie) {
    return Fetch(server_->port(), "GET", "/",
                 {{"Cookie", std::string(kSessionCookie) + "=" + cookie}});
  }
  ManagerAccess access_{&mgr()};
  node::NodePtr echo_;
};

TEST_F(DIDLoginTest, TheMasterPasswordUnlocksTheWalletsAndOpensASession) {
  server_->wallet.master = true;  // the gate's view: wallets locked since the start
  // The fixture's token is turned away while the wallets are locked, so the page opening at the
  // end is due to the login.
  ASSERT_EQ(Page(server_->token).status, 303);

  const Reply wrong = Login("echoecho", "falsch");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(ErrorOf(wrong), "Falsches Passwort");
  // A failed login must leave no trace: no cookie, the node's wallet closed and the lock closed.
  // These checks come first because the good login below changes all three.
  EXPECT_FALSE(wrong.HasHeader("Set-Cookie"));
  EXPECT_TRUE(echo_->IsWalletLocked());
  EXPECT_FALSE(server_->server->wallet_lock().View().unlocked);

  const Reply r = Login("ZIDE.EchoEcho", kSendPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object o = Obj(r.body);
  EXPECT_EQ(o.at("success").as_bool(), true);
  EXPECT_EQ(TextOf(o, "zide_name"), "zide.echoecho");
  EXPECT_EQ(TextOf(o, "address"), Echo().address());
  EXPECT_EQ(TextOf(o, "display_name"), "Echo");
  EXPECT_FALSE(echo_->IsWalletLocked());
  EXPECT_TRUE(server_->server->wallet_lock().View().unlocked);
  const std::string cookie = r.Header("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  const std::string token = TextOf(o, "token");
  // The cookie and the reply's token must be the same value, since the page is then opened with
  // the token in place of the cookie.
  EXPECT_NE(cookie.find(std::string(kSessionCookie) + "=" + token), std::string::npos);
  EXPECT_EQ(CountLogs("DID-Login (zide.echoecho) — Session-Cookie gesetzt"), 1);
  // No password or token in the log.
  for (const auto& e : LogsOfThisTest()) {
    EXPECT_EQ(e->message.find(kSendPassword), std::string::npos) << e->message;
    EXPECT_EQ(e->message.find(token), std::string::npos) << e->message;
  }

  const Reply page = Page(token);
  // Excludes the redirect to the login and the refusal without fixing the exact status, which
  // depends on the page and not on the session.
  EXPECT_NE(page.status, 303) << page.Header("Location");
  EXPECT_NE(page.status, 401);
}

TEST_F(DIDLoginTest, LoginRefusals) {
  const core::Wallet& remote = core::testing::TestWallet(7);
  chain_.Mine({chain_.Fund(remote.address(), 11 * kZide)});
  chain_.Mine({chain_.Signed(remote, core::kTxNameRegister, R"({"name":"remotely"})", 10 * kZide)});
  chain_.Mine({chain_.Signed(remote, core::kTxDIDUpdate, "{}", core::kDIDFeeZivi)});
  // The cases go in the order of the checks. A missing password is a 400 although no "alice"
  // exists in this fixture, and an unknown name is a 404 before its password matters. "remotely"
  // is refused even with the right master password, because its owner's wallet isn't on this
  // machine.
  const struct {
    std::string name;
    std::string password;
    int status;
    const char* error;
  } kCases[] = {
      {" ", "x", 400, "name und password erforderlich"},
      {"alice", "", 400, "name und password erforderlich"},
      {"Nobody", "x", 404, "Keine aktive DID fuer 'zide.nobody'"},
      {"remotely", kSendPassword, 403,
       "Keine passende Node-Wallet auf diesem Rechner — nutze /api/did/challenge + "
       "/api/did/verify extern"},
  };
  for (const auto& c : kCases) {
    const Reply r = Login(c.name, c.password);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(ErrorOf(r), c.error) << c.name;
  }
  // One of the refused logins carried the correct password, so this shows that the wallets open
  // only for an identity that has its wallet here.
  EXPECT_TRUE(echo_->IsWalletLocked());

  // Without a dashboard password, no login by identity.
  ServerOptions o = testing::FastOptions();
  o.node_manager = &mgr();
  o.clock = &clock_;
  TestServer bare(std::move(o), {}, /*with_session=*/false);
  ASSERT_TRUE(bare.listen.ok());
  const Reply r =
      Fetch(bare.port(), "POST", "/api/did/login-session", {{"Content-Type", "application/json"}},
            R"({"name":"alice","password":"x"})");
  // Not a 404, although "alice" has no identity here: the missing password setup is reported
  // before any lookup.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "Session-Passwort nicht eingerichtet — DID-Login nicht verfuegbar");
}

// ---- Password hashing under load (production cost)

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  // The second number in statm is the resident set in pages, so it has to be multiplied by the
  // page size: 25,600 pages of 4096 bytes are 100 MiB. If the file can't be read, both stay 0 or
  // are set to it, and the result is 0.
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// One node with the identity "alice", a server over it with the master password set up at full
// cost.
class DIDLoadTest : public node::testing::LocalRelayTest {
 protected:
  void SetUp() override {
    UseSharedDB();
    alpha_ = Create("alpha", "peer", 0);
    ASSERT_NE(alpha_, nullptr);
    chain_.Earn(30);
    const core::Wallet& w = ChainDriver::Miner();
    // alpha runs the miner's wallet, so signing with it makes alpha the local owner of "alice".
    // The 30 ZIDE earned cover 25 for the five-letter name and 0.1 for the update.
    chain_.Mine({chain_.Signed(w, core::kTxNameRegister, R"({"name":"alice"})", 25 * kZide)});
    chain_.Mine({chain_.Signed(w, core::kTxDIDUpdate, "{}", core::kDIDFeeZivi)});
    ServerOptions o = testing::FastOptions();
    o.node_manager = &mgr();
    o.clock = &clock_;
    server_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_TRUE(server_->listen.ok());
    ASSERT_EQ(server_->server->wallet_lock().Setup("load-master-pw").status, 200);
  }
  node::NodePtr alpha_;
  ChainDriver chain_{&maker_, &clock_, &mgr()};
  std::unique_ptr<TestServer> server_;
};

// Twenty wrong identity logins at once: at most two derivations run at a time, none under the
// wallet lock, so the extra memory stays near two of them and the wallet status answers
// meanwhile.
TEST_F(DIDLoadTest, ParallelWrongLoginsShareTwoDerivations) {
  const int port = server_->port();
  // 64 MiB, the working memory of one derivation, and the unit in which the bounds at the end are
  // measured.
  constexpr size_t kDerivation = size_t{64} << 20;
  constexpr size_t kLogins = 20;
  // While no derivation may start, the logins fill the password lane and queue behind it; the
  // wallet status is answered meanwhile, however slow the machine is.
  auto held = std::make_unique<core::testing::HeldDerivations>();
  std::vector<std::future<Reply>> logins;
  for (size_t i = 0; i < kLogins; ++i) {
    // Each login gets a thread of its own because Fetch blocks until the answer arrives, and no
    // answer can arrive while the derivations are held. The port is captured by value, so the
    // threads share nothing.
    logins.push_back(std::async(std::launch::async, [port] {
      return Fetch(port, "POST", "/api/did/login-session", {{"Content-Type", "application/json"}},
                   R"({"name":"alice","password":"falsch"})");
    }));
  }
  constexpr size_t kLane = core::kMaxConcurrentDerivations;
  auto all_waiting = [&] {
    // Both counts must fit together: with two derivations allowed, 2 requests wait inside the lane
    // and 20 - 2 = 18 queue in front of it. Only then has every login arrived.
    return core::testing::HeldDerivations::Waiting() == static_cast<int>(kLane) &&
           server_->server->queued_password_requests() == kLogins - kLane;
  };
  // Polls for up to about a minute instead of sleeping for a fixed time, so a slow machine passes
  // and a fast one goes on at once.
  for (int i = 0; i < 60'000 && !all_waiting(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(all_waiting()) << core::testing::HeldDerivations::Waiting() << " "
                             << server_->server->queued_password_requests();
  EXPECT_EQ(Fetch(port, "GET", "/api/auth/wallet-status", testing::kKey).status, 200);
  // A zero wait only asks for the state. None may be ready, since each of these logins needs a
  // derivation before it can be judged.
  for (auto& f : logins) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);

  // Measured when all threads and connections exist but no derivation has started, so the growth
  // from here on is mainly the derivations' memory.
  const size_t baseline = ResidentBytes();
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{0};
  std::thread sampler([&] {
    while (!done) {
      const size_t now = ResidentBytes();
      // The sampler is the only thread that writes the peak, so comparing and then storing can't
      // lose a higher value.
      if (now > peak) peak = now;
      std::this_thread::sleep_for(1ms);
    }
  });
  held.reset();
  // The status stays answered while the derivations run.
  int status_answers = 0;
  // Ends with the login launched last or after 1000 answers, whichever comes first. That login
  // need not be the last to finish, so the results are still collected one by one below.
  while (logins.back().wait_for(0s) != std::future_status::ready && status_answers < 1000) {
    EXPECT_EQ(Fetch(port, "GET", "/api/auth/wallet-status", testing::kKey).status, 200);
    ++status_answers;
  }
  for (auto& f : logins) {
    const Reply r = f.get();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(ErrorOf(r), "Falsches Passwort");
  }
  done = true;
  // The peak is final only after the join, so it comes before the evaluation. `done` is set after
  // the last login has been answered, which keeps the sampler running through all the derivations.
  sampler.join();
  EXPECT_EQ(core::testing::HeldDerivations::Waiting(), 0);
  // Where the build itself swells resident memory, the bounds below would say nothing. The checks
  // on answers and waiting derivations have already run by then.
  if (testsupport::kResidentMemoryInflated) return;
  // Both values are unsigned, so a peak below the baseline would wrap to a huge number; it counts
  // as no growth instead.
  const size_t extra = peak > baseline ? peak - baseline : 0;
  EXPECT_GE(extra, kDerivation / 2) << "no derivation seen";
  // Two derivations take 128 MiB, so a limit of 192 leaves 64 for other growth, while twenty at
  // once would take 1280. The lower bound of 32 MiB guards against a run in which the sampler saw
  // no derivation and the upper bound passed for nothing.
  EXPECT_LT(extra, 3 * kDerivation) << "more than two derivations at once";
}

}  // namespace
}  // namespace zovuduv::api::did_test
