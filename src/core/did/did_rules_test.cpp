// The payload rules and signed texts of identities.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/did/did.h"

namespace zovuduv::core {
namespace {

using util::ErrorText;

// Calls the free parsers, validators and text builders of did.h directly, without a registry, so
// no state passes from one test to the next. Most tests are tables: a row holds an input and the
// wanted result, and the loop under the table runs it. Errors are compared through ErrorText,
// which yields "ok" for success, so a row shows which rule fired and not just that one did. Where
// an input breaks two rules, the expected text fixes which of them is reported first.
std::string Repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.append(unit);
  return s;
}

// Well-formed addresses in the form the parser returns, so they can be compared unchanged. There
// are four because the limit is three guardians, and they differ so that the duplicate rule stays
// quiet.
const std::string kG1 = "zide" + std::string(40, '1');
const std::string kG2 = "zide" + std::string(40, '2');
const std::string kG3 = "zide" + std::string(40, '3');
const std::string kG4 = "zide" + std::string(40, '4');

// The payload makes a full trip, from struct through ToJSON to the parser, so control characters
// and non-ASCII text are also escaped and read back on the way.
TEST(DIDRulesTest, UpdatePayloadFieldRulesInOrder) {
  const std::string site = "https://example.com/";
  struct Case {
    std::string what;
    // Changes a payload that is valid as a whole, so a row's error can come from its own edit
    // alone.
    std::function<void(DIDUpdateData&)> edit;
    std::string want;
  };
  // The limits count code points: 64 CJK characters take 192 bytes in UTF-8 and still pass.
  // Trimming comes before counting and covers U+3000, so 64 letters plus that blank are 64, not
  // 65. The site prefix has 20 characters, which makes 140 more exactly 160 and 141 one too many.
  const Case cases[] = {
      {"valid", [](DIDUpdateData&) {}, "ok"},
      {"64 CJK characters", [](DIDUpdateData& d) { d.display_name = Repeat("\u4e2d", 64); }, "ok"},
      {"65 CJK characters", [](DIDUpdateData& d) { d.display_name = Repeat("\u4e2d", 65); },
       "did_update: display_name max. 64 Zeichen"},
      {"65 after trimming is 64",
       [](DIDUpdateData& d) { d.display_name = Repeat("x", 64) + "\u3000"; }, "ok"},
      {"bio with a line feed", [](DIDUpdateData& d) { d.bio = "line\nbreak"; },
       "did_update: bio darf keine Steuerzeichen enthalten"},
      {"bio with a tab", [](DIDUpdateData& d) { d.bio = "a\tb"; },
       "did_update: bio darf keine Steuerzeichen enthalten"},
      {"trailing line feed is trimmed", [](DIDUpdateData& d) { d.bio = "bio\n"; }, "ok"},
      {"bio of 181", [](DIDUpdateData& d) { d.bio = std::string(181, 'b'); },
       "did_update: bio max. 180 Zeichen"},
      {"website without scheme", [](DIDUpdateData& d) { d.website = "example.com/me"; },
       "did_update: website muss eine gueltige URL sein"},
      {"website without host", [](DIDUpdateData& d) { d.website = "https://"; },
       "did_update: website muss eine gueltige URL sein"},
      {"website mailto", [](DIDUpdateData& d) { d.website = "mailto:me@example.com"; },
       "did_update: website muss eine gueltige URL sein"},
      {"website with a blank", [](DIDUpdateData& d) { d.website = "https://exa mple.com"; },
       "did_update: website muss eine gueltige URL sein"},
      {"website ftp", [](DIDUpdateData& d) { d.website = "ftp://example.com/"; },
       "did_update: website muss mit https:// oder http:// beginnen"},
      {"website scheme in upper case", [](DIDUpdateData& d) { d.website = "HTTP://Example.COM"; },
       "ok"},
      {"website of 160", [&](DIDUpdateData& d) { d.website = site + std::string(140, 'p'); }, "ok"},
      {"website of 161", [&](DIDUpdateData& d) { d.website = site + std::string(141, 'p'); },
       "did_update: website max. 160 Zeichen"},
      {"avatar ftp", [](DIDUpdateData& d) { d.avatar_url = "ftp://example.com/a.png"; },
       "did_update: avatar_url muss mit https:// oder http:// beginnen"},
      {"note of 181", [](DIDUpdateData& d) { d.public_note = std::string(181, 'n'); },
       "did_update: public_note max. 180 Zeichen"},
      {"bio before website",
       [](DIDUpdateData& d) {
         // Both fields are wrong, and the bio is reported because it is examined before the
         // website. The carriage return sits inside the text, where trimming cannot remove it.
         d.bio = "a\rb";
         d.website = "x";
       },
       "did_update: bio darf keine Steuerzeichen enthalten"},
      {"three guardians",
       [](DIDUpdateData& d) {
         // Exactly the maximum, kDIDMaxGuardians.
         d.recovery_guardians = {kG1, kG2, kG3};
       },
       "ok"},
      {"four guardians",
       [](DIDUpdateData& d) {
         // All four are well formed and distinct, so nothing but the count can fail.
         d.recovery_guardians = {kG1, kG2, kG3, kG4};
       },
       "did_update: maximal 3 recovery_guardians"},
      {"blank guardian",
       [](DIDUpdateData& d) {
         // An entry that is blank after trimming is an error; it is not dropped from the list.
         d.recovery_guardians = {kG1, " "};
       },
       "did_update: leere recovery_guardian-Eintraege nicht erlaubt"},
      {"malformed guardian", [](DIDUpdateData& d) { d.recovery_guardians = {"ZIDE12"}; },
       "did_update: ungueltige recovery_guardian-Adresse: zide12"},
      {"guardian twice in two cases",
       [](DIDUpdateData& d) {
         // Trimmed and lower-cased this equals kG1. Duplicates are therefore compared in
         // normalised form, and the error names that form too.
         d.recovery_guardians = {kG1, " ZIDE" + std::string(40, '1')};
       },
       "did_update: recovery_guardian doppelt: " + kG1},
  };
  for (const Case& c : cases) {
    // A fresh payload for each row, so an edit cannot leak into the next one.
    DIDUpdateData d;
    d.display_name = "Alice";
    d.website = site;
    c.edit(d);
    EXPECT_EQ(ErrorText(ParseDIDUpdateData(d.ToJSON())), c.want) << c.what;
  }
}

TEST(DIDRulesTest, UpdatePayloadComesBackNormalised) {
  // Written as raw JSON, with blanks around both texts and the address in upper case.
  const util::Result<DIDUpdateData> d = ParseDIDUpdateData(
      R"({"display_name":"  Al ","node_operator":true,"recovery_guardians":[" ZIDE)" +
      std::string(40, 'A') + R"( "]})");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->display_name, "Al");
  EXPECT_TRUE(d->node_operator);
  EXPECT_EQ(d->recovery_guardians, std::vector<std::string>{"zide" + std::string(40, 'a')});

  // White space is trimmed before the emptiness check, so the second input never reaches the JSON
  // parser, which would reject it.
  for (std::string_view empty : {"", " \n "}) {
    const util::Result<DIDUpdateData> e = ParseDIDUpdateData(empty);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*e, DIDUpdateData{}) << "an empty update clears the profile";
  }
  const util::Result<DIDUpdateData> bad = ParseDIDUpdateData("{");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix. The parser's own wording after "json: " is left
  // open.
  EXPECT_EQ(bad.error().message().rfind("did_update: ungueltiges JSON: json: ", 0), 0u)
      << bad.error().message();

  // The owner is trimmed before the comparison, and the match is the second entry, so looking at
  // the first guardian is not enough.
  EXPECT_EQ(ErrorText(ValidateDIDRecoveryGuardians({kG1, kG2}, " " + kG2 + " ")),
            "did_update: recovery_guardian darf nicht die eigene Adresse sein");
  // The owner is lower-cased as well. The guardians are passed in normalised form, as the parser
  // returns them.
  EXPECT_EQ(ErrorText(ValidateDIDRecoveryGuardians({kG1}, "ZIDE" + std::string(40, '1'))),
            "did_update: recovery_guardian darf nicht die eigene Adresse sein");
  EXPECT_EQ(ErrorText(ValidateDIDRecoveryGuardians({kG1}, kG2)), "ok");
}

TEST(DIDRulesTest, UpdatePayloadJsonLeavesOutEmptyFields) {
  DIDUpdateData d;
  EXPECT_EQ(d.ToJSON(), "{}");
  d.bio = "b";
  d.node_operator = true;
  d.recovery_guardians = {kG1};
  // Comparing the whole string also fixes the order of the keys.
  EXPECT_EQ(d.ToJSON(),
            R"({"bio":"b","node_operator":true,"recovery_guardians":[")" + kG1 + R"("]})");
}

TEST(DIDRulesTest, LoginTextIsCanonical) {
  // Half letters and half digits: the letters have a case, so the row with 'A' can show that the
  // nonce is lower-cased.
  const std::string nonce = std::string(32, 'a') + std::string(32, '0');
  struct Case {
    std::string nonce;
    int64_t expires;
    std::string audience;
    std::string want;
  };
  // An audience of blanks, U+3000 included, is empty after trimming and takes the default. In "
  // a|b|c " the bars go and "abc" is left: '|' separates the fields, so one inside the audience
  // would blur where a field ends. A negative expiry is printed as it is.
  const Case cases[] = {
      {nonce, 1'700'000'120, "app.example",
       "zovuduv-did-login-v1|" + nonce + "|1700000120|app.example"},
      {std::string(32, 'A') + std::string(32, '0'), 1'700'000'120, "app.example",
       "zovuduv-did-login-v1|" + nonce + "|1700000120|app.example"},
      {nonce, 5, "", "zovuduv-did-login-v1|" + nonce + "|5|zovuduv-oidc"},
      {nonce, 5, " \u3000 ", "zovuduv-did-login-v1|" + nonce + "|5|zovuduv-oidc"},
      {nonce, -1, " a|b|c ", "zovuduv-did-login-v1|" + nonce + "|-1|abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DIDLoginMessageV1(c.nonce, c.expires, c.audience), c.want) << c.audience;
  }
}

TEST(DIDRulesTest, NonceAndKeyForms) {
  // 64 digits. Below, substr(1) leaves 63 and an appended "0" makes 65, one off on either side.
  const std::string hex64 = std::string(63, 'f') + "0";
  struct NonceCase {
    std::string in;
    bool want;
  };
  const NonceCase nonces[] = {
      {hex64, true},
      {std::string(63, 'F') + "0", true},
      {" " + hex64 + "\n", true},
      {hex64.substr(1), false},
      {hex64 + "0", false},
      {std::string(63, 'f') + "g", false},
  };
  for (const NonceCase& c : nonces) EXPECT_EQ(ValidDIDLoginNonce(c.in), c.want) << c.in;

  struct KeyCase {
    std::string in;
    bool want;
  };
  // Two hex digits make a byte, so 3904 digits are the required 1952 bytes, while 3902 and 3906
  // give 1951 and 1953. The row ending in "g" has the right length and fails on that digit alone.
  const KeyCase keys[] = {
      {std::string(3904, 'a'), true},
      {std::string(3904, 'A'), true},
      {" " + std::string(3904, '0') + " ", true},
      {std::string(3902, 'a'), false},
      {std::string(3906, 'a'), false},
      {std::string(3903, 'a') + "g", false},
      {"", false},
  };
  for (const KeyCase& c : keys) {
    // Reports the length, since the key itself would fill the output with thousands of digits.
    EXPECT_EQ(ValidDilithiumMode3PublicKeyHex(c.in), c.want) << c.in.size();
  }
}

TEST(DIDRulesTest, RecoveryTextBindsTheDocumentsLastWrite) {
  // The text does not judge the key; a short one keeps failures readable.
  const std::string key = "c0ffee";
  const std::string nonce = std::string(64, 'e');
  // The name is trimmed, lower-cased and freed of its "zide." prefix, so each spelling of it leads
  // to the same signed text.
  EXPECT_EQ(DIDRecoveryMessageV2(" Zide.Alice ", "tx-7", key, nonce),
            "zovuduv-did-recovery-v2|alice|tx-7|" + key + "|" + nonce);
  // Signatures cover exact bytes, so the case of the hex digits must not change the text.
  EXPECT_EQ(DIDRecoveryMessageV2("alice", "tx-7", "C0FFEE", std::string(64, 'E')),
            DIDRecoveryMessageV2("alice", "tx-7", key, nonce));
  // Only the hash differs, and that is enough to make a different text.
  EXPECT_NE(DIDRecoveryMessageV2("alice", "tx-8", key, nonce),
            DIDRecoveryMessageV2("alice", "tx-7", key, nonce));
}

TEST(DIDRulesTest, RecoveryPayloadParserRules) {
  const std::string key = std::string(3904, 'c');
  const std::string nonce = std::string(64, 'e');
  struct Case {
    std::string data;
    std::string want;
  };
  // The rows follow the order of the checks: presence of the three fields, form of the nonce, then
  // the attestation list. The key "k" gets through to the last row because the parser does not
  // judge keys; ValidateDIDRecoveryContent does.
  const Case cases[] = {
      {" ", "did_recovery: leeres Data"},
      {R"({"name":"alice","new_pq_public_key":"k"})",
       "did_recovery: name, new_pq_public_key und nonce erforderlich"},
      {R"({"name":" ","new_pq_public_key":"k","nonce":"n"})",
       "did_recovery: name, new_pq_public_key und nonce erforderlich"},
      {R"({"name":"alice","new_pq_public_key":"k","nonce":"abc"})",
       "did_recovery: nonce muss 64 hex Zeichen sein"},
      {R"({"name":"alice","new_pq_public_key":"k","nonce":")" + nonce + R"(","attestations":[]})",
       "did_recovery: mindestens eine attestation noetig"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(ParseDIDRecoveryData(c.data)), c.want) << c.data;

  // The single attestation holds dummy text, which passes because the parser does not check
  // addresses, keys or signatures.
  DIDRecoveryData d{
      " Zide.Alice ", " " + std::string(3904, 'C'), std::string(64, 'E'), {{"a", "p", "s"}}};
  const util::Result<DIDRecoveryData> back = ParseDIDRecoveryData(d.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->name, "Zide.Alice") << "trimmed only; normalised where it is used";
  EXPECT_EQ(back->new_pq_public_key, key);
  EXPECT_EQ(back->nonce, nonce);
  EXPECT_EQ(back->attestations, d.attestations);
}

TEST(DIDRulesTest, AttestationPayloadParserRules) {
  struct Case {
    std::string data;
    std::string want;
  };
  // " zide. " is not blank, but nothing remains once the prefix is removed, so it counts as a
  // missing target. The statement shares its text rule with did_update, hence that prefix in its
  // errors.
  const Case cases[] = {
      {"", "did_attestation: leeres Data"},
      {R"({"target_name":" zide. "})", "did_attestation: target_name erforderlich"},
      {R"({"target_name":"bob","statement":"a\tb"})",
       "did_update: statement darf keine Steuerzeichen enthalten"},
      {R"({"target_name":"bob","statement":")" + std::string(161, 's') + R"("})",
       "did_update: statement max. 160 Zeichen"},
      {R"({"target_name":"bob","statement":")" + std::string(160, 's') + R"("})", "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ErrorText(ParseDIDAttestationData(c.data)), c.want) << c.data;
  const util::Result<DIDAttestationData> d =
      ParseDIDAttestationData(DIDAttestationData{"Bob.Zide", " trusted "}.ToJSON());
  ASSERT_TRUE(d.ok());
  // The target is normalised while the statement is merely trimmed.
  EXPECT_EQ(*d, (DIDAttestationData{"bob", "trusted"}));
  EXPECT_EQ((DIDAttestationData{"bob", ""}.ToJSON()), R"({"target_name":"bob"})");
}

}  // namespace
}  // namespace zovuduv::core
