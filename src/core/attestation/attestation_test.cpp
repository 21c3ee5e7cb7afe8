/*
 * Pins the exact bytes of both attestation texts, the order in which missing values are reported,
 * and the life of an equivocation proof from signing through JSON to verification. The text tests
 * compare against literal strings, since a signature holds only for the very bytes that were
 * signed. The proof tests start from one valid proof signed by the fixture's first wallet, then
 * damage a copy and expect the message of the first check that fails. The JSON tests need no
 * wallet, because parsing and writing look at no signature.
 */
#include "core/attestation/attestation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/wallet/test_wallets.h"
#include "core/wallet/wallet.h"

namespace zovuduv::core {
namespace {

using util::ErrorText;

// The extras follow in call order after one more "|". Without any there is no trailing separator,
// and attempt 0 is still written as "0".
TEST(AttestationSignBytesTest, PlainTextWithAndWithoutExtras) {
  EXPECT_EQ(AttestationSignBytes("h", 5, "p", 0), "h|5|p|0");
  EXPECT_EQ(AttestationSignBytes("h", 5, "p", 0, uint64_t{7}, "x"), "h|5|p|0|7|x");
  // The index is 2^64-1, the largest uint64_t, so formatting through a signed type would show up
  // here. Empty strings keep their separators, so the number of fields does not change.
  EXPECT_EQ(AttestationSignBytes("", 18446744073709551615u, "", 3), "|18446744073709551615||3");
}

TEST(AttestationSignBytesTest, SlotTextHasNineFieldsInOrder) {
  EXPECT_EQ(VNextAttestationSignBytes(12, 3, 1, "prev", "prop", "leader", "vset", "comm", "r-1"),
            "12|3|1|prev|prop|leader|vset|comm|r-1");
  // Zero slot and attempt must appear as "0" and not be dropped, otherwise the later fields would
  // move.
  EXPECT_EQ(VNextAttestationSignBytes(1, 0, 0, "a", "b", "c", "d", "e", "f"), "1|0|0|a|b|c|d|e|f");
}

TEST(AttestationSignBytesTest, SlotContextChecksInOrder) {
  // Each case empties one value and every value after it, so the first message must win.
  const std::string full[] = {"prev", "prop", "leader", "vset", "comm", "r-1"};
  const char* const messages[] = {
      "previous_block_hash fehlt", "proposed_block_hash fehlt", "leader fehlt",
      "validator_set_hash fehlt",  "committee_hash fehlt",      "round_id fehlt"};
  EXPECT_EQ(ErrorText(ValidateVNextAttestationContext(7, 0, 0, full[0], full[1], full[2], full[3],
                                                      full[4], full[5])),
            "ok")
      << "slot and attempt 0 are valid";
  // Everything but slot and attempt is missing here, so this also shows that height is checked
  // before the strings.
  EXPECT_EQ(ErrorText(ValidateVNextAttestationContext(0, 1, 1, "", "", "", "", "", "")),
            "height fehlt");
  // With blank = 2 the array is {"prev", "prop", "", "", "", ""}: the leader is the first missing
  // value and messages[2] is expected. The order of `messages` must therefore match the order of
  // `full`.
  for (int blank = 0; blank < 6; ++blank) {
    std::string v[6];
    for (int i = 0; i < 6; ++i) v[i] = i < blank ? full[i] : "";
    EXPECT_EQ(
        ErrorText(ValidateVNextAttestationContext(7, 2, 1, v[0], v[1], v[2], v[3], v[4], v[5])),
        messages[blank]);
  }
}

// The wallets are used from the static Proof() and from lambdas without a capture, which works
// only while wallet_ and other_ are static members of the base fixture.
class EquivocationProofTest : public testing::TwoWalletsTest {
 protected:
  // A valid proof of the fixture's first wallet at height 42, attempt `attempt`.
  static EquivocationProofData Proof(uint64_t attempt = 0) {
    EquivocationProofData p;
    p.marker = std::string(kEquivocationProofMarker);
    p.offender_address = wallet_->address();
    p.offender_name = "node-x";
    p.block_index = 42;
    p.prev_hash = "prevhash";
    p.attempt = attempt;
    p.block_hash_a = "hash-a";
    p.block_hash_b = "hash-b";
    // The signed text must use the same index, previous hash and attempt as the fields set above,
    // because verification rebuilds it from those fields. For attempt 0 this signs
    // "hash-a|42|prevhash|0".
    p.signature_a = *wallet_->Sign(AttestationSignBytes("hash-a", 42, "prevhash", attempt));
    p.signature_b = *wallet_->Sign(AttestationSignBytes("hash-b", 42, "prevhash", attempt));
    p.public_key_a = wallet_->public_key();
    p.public_key_b = wallet_->public_key();
    return p;
  }
};

// Each case changes a fresh copy of a valid proof, so the expected message comes from that change
// alone. The "valid" case shows that the starting proof passes.
TEST_F(EquivocationProofTest, EveryCheckHasItsMessage) {
  const std::string mine = wallet_->address().substr(0, 16);
  const std::string theirs = other_->address().substr(0, 16);
  // A genuine signature by the offender's own key, but over the nine-field text. It shows that the
  // right key is not enough: the plain four-field text must have been signed.
  const std::string slot_text_sig =
      *wallet_->Sign(VNextAttestationSignBytes(42, 2, 0, "prevhash", "hash-a", "l", "v", "c", "r"));
  const struct {
    std::string name;
    std::function<void(EquivocationProofData*)> change;
    std::string want;
  } cases[] = {
      {"valid", [](auto*) {}, "ok"},
      {"no offender", [](auto* p) { p->offender_address.clear(); }, "offender_address fehlt"},
      {"no prev hash", [](auto* p) { p->prev_hash.clear(); },
       "prev_hash fehlt (kein Slot-Nachweis moeglich)"},
      {"no hash a", [](auto* p) { p->block_hash_a.clear(); },
       "block_hash_a oder block_hash_b fehlt"},
      {"no hash b", [](auto* p) { p->block_hash_b.clear(); },
       "block_hash_a oder block_hash_b fehlt"},
      {"no signature b", [](auto* p) { p->signature_b.clear(); },
       "signature_a oder signature_b fehlt"},
      {"no key a", [](auto* p) { p->public_key_a.clear(); },
       "public_key_a oder public_key_b fehlt"},
      {"same block twice",
       [](auto* p) {
         // The signature is copied along with the hash, so the second half is still correctly
         // signed and the equal hashes are the only thing wrong.
         p->block_hash_b = p->block_hash_a;
         p->signature_b = p->signature_a;
       },
       "block_hash_a == block_hash_b: kein Widerspruch"},
      {"key a of another", [](auto* p) { p->public_key_a = other_->public_key(); },
       "public_key_a gehoert nicht zu offender_address (erwartet " + mine + ", bekommen " + theirs +
           ")"},
      {"key b of another", [](auto* p) { p->public_key_b = other_->public_key(); },
       "public_key_b gehoert nicht zu offender_address (erwartet " + mine + ", bekommen " + theirs +
           ")"},
      {"key b not hex", [](auto* p) { p->public_key_b = "zz"; },
       "public_key_b gehoert nicht zu offender_address (erwartet " + mine + ", bekommen )"},
      {"signature a over another attempt",
       [](auto* p) {
         // The proof still states attempt 0, so verification rebuilds "hash-a|42|prevhash|0" while
         // this signature covers "hash-a|42|prevhash|1".
         p->signature_a = *wallet_->Sign(AttestationSignBytes("hash-a", 42, "prevhash", 1));
       },
       "signature_a ungueltig fuer block_hash_a"},
      {"signature a over the slot text", [&](auto* p) { p->signature_a = slot_text_sig; },
       "signature_a ungueltig fuer block_hash_a"},
      {"signature b with extras",
       [](auto* p) {
         // The extra value makes the signed text "hash-b|42|prevhash|0|2", which differs from the
         // four-field text being checked.
         p->signature_b =
             *wallet_->Sign(AttestationSignBytes("hash-b", 42, "prevhash", 0, uint64_t{2}));
       },
       "signature_b ungueltig fuer block_hash_b"},
      {"signatures swapped", [](auto* p) { std::swap(p->signature_a, p->signature_b); },
       "signature_a ungueltig fuer block_hash_a"},
  };
  // Signed once and copied per case, which keeps changes from leaking into the next case.
  const EquivocationProofData valid = Proof();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EquivocationProofData p = valid;
    c.change(&p);
    EXPECT_EQ(ErrorText(VerifyEquivocationProof(p)), c.want);
  }
}

// Attempt 0 is left out of the JSON and comes back as the field's default 0, so the rebuilt text
// still ends in "|0" as it did when signed.
TEST_F(EquivocationProofTest, AProofWithoutAttemptVerifiesAgainstZero) {
  const EquivocationProofData p = Proof(0);
  const std::string text = p.ToJSON();
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("attempt")));
  const util::Result<EquivocationProofData> parsed = ParseEquivocationProofData(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->attempt, 0u);
  EXPECT_EQ(ErrorText(VerifyEquivocationProof(*parsed)), "ok");
  // The attempt argument is omitted on purpose: its default must give the same key as an explicit
  // 0.
  EXPECT_EQ(EquivocationDeduplicationKey(parsed->offender_address, parsed->block_index,
                                         parsed->prev_hash),
            "equivoc:" + wallet_->address() + ":42:prevhash:0");

  // A nonzero attempt has to survive the round trip; if it were lost, the text would be rebuilt
  // with 0 and the signatures would no longer match.
  const EquivocationProofData later = Proof(2);
  EXPECT_EQ(ErrorText(VerifyEquivocationProof(*ParseEquivocationProofData(later.ToJSON()))), "ok");
  EXPECT_EQ(EquivocationDeduplicationKey("zide1", 42, "p", 2), "equivoc:zide1:42:p:2");
}

TEST(EquivocationProofJsonTest, KeyOrderWithOmissions) {
  // The values are positional and follow the declaration order of the struct. Swapping two string
  // members there would still compile but put values into the wrong fields.
  EquivocationProofData p{
      "EQUIVOCATION_PROOF", "zide1", "", 9, "p", 0, "a", "sa", "ka", "b", "sb", "kb"};
  EXPECT_EQ(p.ToJSON(),
            R"({"marker":"EQUIVOCATION_PROOF","offender_address":"zide1","block_index":9,)"
            R"("prev_hash":"p","block_hash_a":"a","signature_a":"sa","public_key_a":"ka",)"
            R"("block_hash_b":"b","signature_b":"sb","public_key_b":"kb"})");
  p.offender_name = "node";
  p.attempt = 1;
  EXPECT_EQ(p.ToJSON(),
            R"({"marker":"EQUIVOCATION_PROOF","offender_address":"zide1","offender_name":"node",)"
            R"("block_index":9,"prev_hash":"p","attempt":1,"block_hash_a":"a","signature_a":"sa",)"
            R"("public_key_a":"ka","block_hash_b":"b","signature_b":"sb","public_key_b":"kb"})");
  EXPECT_EQ(*ParseEquivocationProofData(p.ToJSON()), p);
  EXPECT_EQ(*ParseEquivocationProofData(R"({"marker":"anything"})"),
            EquivocationProofData{.marker = "anything"})
      << "nothing is checked while parsing";

  // Empty text, a cut-off object, a string where a number belongs, and a negative number for an
  // unsigned field. Only the prefix is compared, as the rest comes from the JSON reader.
  for (const char* bad : {"", "{", R"({"block_index":"9"})", R"({"attempt":-1})"}) {
    const auto r = ParseEquivocationProofData(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("ungueltige EquivocationProofData: "));
  }
}

}  // namespace
}  // namespace zovuduv::core
