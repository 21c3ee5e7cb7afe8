/*
 * Checks the name rules, the payload parsers and the registry through their exact results and
 * error texts. The first group runs tables of inputs through the free functions, and through a
 * fresh registry where registration matters. The second starts from a registry holding "alice" and
 * "carol" and compares exported states to show what an operation changed or left alone. ErrorText
 * turns a result into "ok" or its message, so success and refusal fit in one column.
 */
#include "core/name_service/name_service.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace zovuduv::core {
namespace {

using util::ErrorText;

// Spelled out in full and not built from the limits in the header, so a changed limit or wording
// shows up here.
constexpr std::string_view kPattern =
    "name darf nur a-z, 0-9 und Bindestriche enthalten (nicht am Anfang/Ende)";
constexpr std::string_view kTooShort = "name zu kurz (min 3 Zeichen)";

TEST(NameServiceTest, NormalizeNameStripsOnePrefixAndOneSuffix) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"  Zide.Alice ", "alice"},
      {"alice.zide", "alice"},
      {"zide.alice.zide", "alice"},
      {"zide.zide.alice", "zide.alice"},
      {"alice.zide.zide", "alice.zide"},
      {"zide.", ""},
      {".zide", ""},
      {"zide.zide", "zide"},  // the prefix goes; four bytes are left, too few for a suffix
      {"zide", "zide"},
      {"\u3000ZIDE.\u212Aarl\u00a0", "karl"},  // Unicode blanks and KELVIN SIGN
      {"\u0130ris", "iris"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeName(c.in), c.want) << c.in;
}

// Registration runs NormalizeName then ValidateName; the payload parser does the same and
// must agree with it.
TEST(NameServiceTest, RegistrationAdmitsExactlyThePatternLengthsAndUnreservedNames) {
  struct Case {
    std::string in;
    std::string want;  // "ok" or the error
  };
  // The limits are tried from both sides: 2 and 3 bytes, 32 and 33. "zide." plus 32 letters is 37
  // bytes as typed and still passes, because the length is taken after the prefix is gone. "zide"
  // has no full stop, so nothing is stripped and it reaches the reserved words.
  const Case cases[] = {
      {"zide.", std::string(kTooShort)},
      {"zide.ab", std::string(kTooShort)},
      {"abc", "ok"},
      {std::string(32, 'a'), "ok"},
      {"zide." + std::string(32, 'b'), "ok"},
      {std::string(33, 'a'), "name zu lang (max 32 Zeichen)"},
      {"-alice", std::string(kPattern)},
      {"alice-", std::string(kPattern)},
      {"al ice", std::string(kPattern)},
      {"al\u00e4ce", std::string(kPattern)},
      {"a.b_c-d", "ok"},
      {"admin", "name 'admin' ist reserviert"},
      {"zide.admin", "name 'admin' ist reserviert"},
      {"ZOVUDUV", "name 'zovuduv' ist reserviert"},
      {"zide", "name 'zide' ist reserviert"},
      {"undefined.zide", "name 'undefined' ist reserviert"},
  };
  for (const Case& c : cases) {
    // A new registry for each row, since "zideowner" may own just one name and a second accepted
    // row would otherwise be refused.
    NameRegistry r;
    EXPECT_EQ(ErrorText(r.Register(c.in, "zideowner", 5, "tx")), c.want) << c.in;
    // Sends the same input through the JSON payload, where quoting and parsing must not alter the
    // outcome.
    EXPECT_EQ(ErrorText(ParseNameRegisterData(NameRegisterData{c.in}.ToJSON())), c.want) << c.in;
    // A refused name must leave no entry behind.
    EXPECT_EQ(r.Count(), c.want == "ok" ? 1u : 0u) << c.in;
  }
}

TEST(NameServiceTest, IsNameZideNeedsTheShortFormAndFiveBytes) {
  struct Case {
    std::string_view in;
    bool want;
  };
  // "zide." and ".zide" sit exactly at five bytes, and "zide" is one short. The long hexadecimal
  // text begins with "zide" but has no full stop after it, so it is taken for an address.
  const Case cases[] = {
      {"zide.", true},        {"zide", false},
      {" Alice.ZIDE ", true}, {"zide.alice", true},
      {".zide", true},        {"zidealice", false},
      {"alice", false},       {"zide0123456789abcdef0123456789abcdef01234567", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNameZide(c.in), c.want) << c.in;
}

TEST(NameServiceTest, PayloadParsersReportTheirOwnRules) {
  EXPECT_EQ(ErrorText(ParseNameRegisterData("")), "leeres Data-Feld");
  EXPECT_EQ(ErrorText(ParseNameTransferData("")), "leeres Data-Feld");
  // The target is filled in, so only the name, blank once normalised, can cause the error.
  EXPECT_EQ(ErrorText(ParseNameTransferData(R"({"name":" zide. ","to":"zideb"})")), "name fehlt");
  // An absent key is reported like an empty value, not as a decoding error.
  EXPECT_EQ(ErrorText(ParseNameTransferData(R"({"name":"alice"})")), "ziel-adresse fehlt");
  const util::Result<NameRegisterData> bad = ParseNameRegisterData(R"({"name":5})");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, which makes this a test for the prefix.
  EXPECT_EQ(bad.error().message().rfind("json: cannot unmarshal", 0), 0u) << "decoding error as is";

  // A transfer payload is normalised but not validated: the registry refuses what is unknown.
  const util::Result<NameTransferData> t =
      ParseNameTransferData(NameTransferData{"Zide.AB", "zideb"}.ToJSON());
  ASSERT_TRUE(t.ok()) << t.error().message();
  // "ab" is below the minimum of three bytes and would fail as a registration, yet it comes
  // through here in lower case.
  EXPECT_EQ(*t, (NameTransferData{"ab", "zideb"}));
  const util::Result<NameRegisterData> r = ParseNameRegisterData(R"({"name":" Alice.Zide "})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "alice");
}

// Both names are registered in decorated spellings, one with the prefix and one with the suffix,
// so the tests below also rely on the stored keys being "alice" and "carol".
class NameRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reg_.Register("Zide.Alice", "zidea", 10, "tx-alice").ok());
    ASSERT_TRUE(reg_.Register("carol.zide", "zidec", 11, "tx-carol").ok());
  }
  NameRegistry reg_;
};

TEST_F(NameRegistryTest, RefusalsNameTheNormalisedNamesAndChangeNothing) {
  struct Case {
    std::string what;
    // Takes the registry as an argument, so the rows capture nothing.
    std::function<util::Result<>(NameRegistry&)> op;
    std::string want;
  };
  // Each row is set up so that the expected refusal is the one reached: the stranger's target
  // "zideb" owns no name, so only the ownership check can stop that transfer.
  const Case cases[] = {
      {"second name of one address",
       [](NameRegistry& r) { return r.Register("bob", "zidea", 12, "t"); },
       "adresse hat bereits den Namen 'zide.alice'"},
      {"taken name in another form",
       [](NameRegistry& r) { return r.Register(" ALICE.zide", "zideb", 12, "t"); },
       "name 'zide.alice' ist bereits registriert"},
      {"unknown name", [](NameRegistry& r) { return r.Transfer("zide.nobody", "zidea", "zideb"); },
       "name 'zide.nobody' nicht registriert"},
      {"transfer by a stranger",
       [](NameRegistry& r) { return r.Transfer("alice", "zideb", "zideb"); },
       "nur der Besitzer kann den Namen uebertragen"},
      {"addresses are case-sensitive",
       [](NameRegistry& r) { return r.Transfer("alice", "ZIDEA", "zideb"); },
       "nur der Besitzer kann den Namen uebertragen"},
      {"transfer to oneself", [](NameRegistry& r) { return r.Transfer("alice", "zidea", "zidea"); },
       "ziel-adresse hat bereits den Namen 'zide.alice'"},
      {"target owns a name", [](NameRegistry& r) { return r.Transfer("alice", "zidea", "zidec"); },
       "ziel-adresse hat bereits den Namen 'zide.carol'"},
  };
  // The rows share one registry, so the state is compared after each of them; a change that
  // slipped through would also distort the rows that follow.
  const NameRegistryState before = reg_.ExportState();
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(c.op(reg_)), c.want) << c.what;
    EXPECT_EQ(reg_.ExportState(), before) << c.what;
  }
}

TEST_F(NameRegistryTest, TransferMovesOwnershipAndFreesTheOldOwner) {
  ASSERT_EQ(ErrorText(reg_.Transfer("alice.zide", "zidea", "zideb")), "ok");
  EXPECT_EQ(reg_.Resolve("zide.alice"), "zideb");
  EXPECT_EQ(reg_.ReverseLookup("zideb"), "alice");
  EXPECT_EQ(reg_.ReverseLookup("zidea"), "");
  // Block 10 and "tx-alice" come from SetUp: a transfer replaces the owner and nothing else.
  EXPECT_EQ(*reg_.GetEntry("ALICE"), (NameEntry{"alice", "zideb", 10, "tx-alice"}))
      << "the registration block and hash stay";

  // Works only if the transfer removed "zidea" from the reverse map; a leftover would be refused
  // as an address that already has a name.
  EXPECT_EQ(ErrorText(reg_.Register("alice2", "zidea", 20, "tx-a2")), "ok")
      << "the old owner may register again";
  EXPECT_FALSE(reg_.IsAvailable("zide.alice2"));
  EXPECT_TRUE(reg_.IsAvailable("zide.dave"));
  EXPECT_EQ(reg_.Resolve("dave"), "");
  EXPECT_FALSE(reg_.GetEntry("dave").has_value());
  // "alice", "alice2" and "carol". ASSERT is needed because the lines below index into the list.
  ASSERT_EQ(reg_.GetAll().size(), 3u);
  EXPECT_EQ(reg_.GetAll()[0].name, "alice") << "sorted by name";
  EXPECT_EQ(reg_.GetAll()[1].name, "alice2");
}

TEST_F(NameRegistryTest, CopiesShareNothingWithTheOriginal) {
  // Copy construction and assignment are separate code, so both are tried.
  const NameRegistry copy(reg_);
  NameRegistry assigned;
  assigned = reg_;
  const NameRegistryState before = reg_.ExportState();
  // The transfer edits an existing entry in place and the registration adds a new one; storage
  // shared with a copy would show up through either.
  ASSERT_TRUE(reg_.Transfer("alice", "zidea", "zideb").ok());
  ASSERT_TRUE(reg_.Register("dave", "zided", 30, "tx-d").ok());
  EXPECT_EQ(copy.ExportState(), before);
  EXPECT_EQ(assigned.ExportState(), before);
  EXPECT_EQ(copy.Resolve("alice"), "zidea");
}

TEST_F(NameRegistryTest, JsonFormRoundTrips) {
  std::string out;
  util::json::Writer w(&out);
  reg_.WriteJson(&w);
  // Compared as text, so the order of keys and entries counts: "alice" before "carol", "zidea"
  // before "zidec".
  EXPECT_EQ(out, R"({"names":{"alice":{"name":"alice","owner":"zidea","register_block":10,)"
                 R"("register_tx_hash":"tx-alice"},"carol":{"name":"carol","owner":"zidec",)"
                 R"("register_block":11,"register_tx_hash":"tx-carol"}},)"
                 R"("addr_to_name":{"zidea":"alice","zidec":"carol"}})");
  const util::Result<boost::json::object> o = util::json::ParseObject(out);
  ASSERT_TRUE(o.ok());
  const util::Result<NameRegistryState> back = NameRegistryStateFromJson(*o);
  ASSERT_TRUE(back.ok()) << back.error().message();
  NameRegistry loaded;
  // Goes through ImportState so that the parsed state is also tried in a working registry, where
  // the next checks read it back and use the reverse map.
  loaded.ImportState(*back);
  EXPECT_EQ(loaded.ExportState(), reg_.ExportState());
  EXPECT_EQ(loaded.ReverseLookup("zidec"), "carol");

  // Covers both ways of having no map: "names" is null and "addr_to_name" is absent.
  const util::Result<NameRegistryState> empty =
      NameRegistryStateFromJson(*util::json::ParseObject(R"({"names":null})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, NameRegistryState{});
}

}  // namespace
}  // namespace zovuduv::core
