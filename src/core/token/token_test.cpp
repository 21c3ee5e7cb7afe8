/*
 * Exercises token payload validation, strict JSON decoding and the TokenManager ledger of
 * contracts, balances and allowances. Free tests build their own managers, while the fixture tests
 * start from one token of 1000 units held by its creator. Refusals are compared by exact message
 * text, with "ok" standing for success. ExportState snapshots and the JSON text serve as the
 * measure of whether an operation changed anything.
 */
#include "core/token/token.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/sha256.h"

namespace zovuduv::core {
namespace {

using util::ErrorText;

constexpr std::string_view kCreator = "zidecreator";
constexpr std::string_view kBob = "zidebob";
constexpr std::string_view kCarol = "zidecarol";
// A fixed time keeps derived ids and JSON text reproducible, since the block time enters both the
// token id and created_at.
constexpr int64_t kBlockTime = 1'700'000'000;

// Builds a payload that passes validation when given a good symbol and default amounts, so a test
// changes just what it is about. A max of 0 leaves the cap to the manager, which then applies its
// default.
TokenCreateData Payload(std::string symbol, uint64_t total = 1000, uint64_t max = 0) {
  TokenCreateData d;
  d.name = "Alpha Token";
  d.symbol = std::move(symbol);
  d.decimals = 8;
  d.total_supply = total;
  d.max_supply = max;
  d.mintable = true;
  d.burnable = true;
  return d;
}

TEST(TokenRulesTest, CreationPayloadChecksInOrder) {
  struct Case {
    std::string what;
    std::function<void(TokenCreateData&)> edit;
    std::string want;
  };
  // The length cases count what is left after trimming: "  ab " plus an ideographic space shrinks
  // to 2 and fails the minimum of 3. The accented symbol takes 4 bytes in UTF-8, inside the 2 to 8
  // range, so it gets past the length rule and fails on the character rule. Reserved symbols match
  // in either letter case, yet the message quotes the trimmed symbol in the case it was given.
  const Case cases[] = {
      {"valid", [](TokenCreateData&) {}, "ok"},
      {"name trimmed to 2", [](TokenCreateData& d) { d.name = "  ab \u3000"; },
       "token name muss 3-32 Zeichen lang sein"},
      {"name of 33 bytes", [](TokenCreateData& d) { d.name = std::string(33, 'n'); },
       "token name muss 3-32 Zeichen lang sein"},
      {"symbol of 1", [](TokenCreateData& d) { d.symbol = " A "; },
       "token symbol muss 2-8 Zeichen lang sein"},
      {"symbol of 9", [](TokenCreateData& d) { d.symbol = "ABCDEFGHI"; },
       "token symbol muss 2-8 Zeichen lang sein"},
      {"hyphen", [](TokenCreateData& d) { d.symbol = "AB-C"; },
       "token symbol darf nur alphanumerische Zeichen enthalten"},
      {"non-ASCII letter", [](TokenCreateData& d) { d.symbol = "\u00c4BC"; },
       "token symbol darf nur alphanumerische Zeichen enthalten"},
      {"decimals 18", [](TokenCreateData& d) { d.decimals = 18; }, "ok"},
      {"decimals 19", [](TokenCreateData& d) { d.decimals = 19; }, "decimals darf maximal 18 sein"},
      {"no supply", [](TokenCreateData& d) { d.total_supply = 0; },
       "initial supply muss groesser 0 sein"},
      {"largest supply", [](TokenCreateData& d) { d.total_supply = 10'000'000'000; }, "ok"},
      {"supply above the largest", [](TokenCreateData& d) { d.total_supply = 10'000'000'001; },
       "total supply darf maximal 10000000000 sein"},
      {"cap below supply", [](TokenCreateData& d) { d.max_supply = 999; },
       "total supply (1000) darf nicht groesser als max supply (999) sein"},
      {"cap equal to supply", [](TokenCreateData& d) { d.max_supply = 1000; }, "ok"},
      {"DOD", [](TokenCreateData& d) { d.symbol = "DOD"; }, "symbol 'DOD' ist reserviert"},
      {"zide", [](TokenCreateData& d) { d.symbol = "zide"; }, "symbol 'zide' ist reserviert"},
      {"Eth", [](TokenCreateData& d) { d.symbol = "Eth"; }, "symbol 'Eth' ist reserviert"},
      {"padded btc", [](TokenCreateData& d) { d.symbol = "\u00a0btc "; },
       "symbol 'btc' ist reserviert"},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh payload, so one case's change cannot leak into the next and the
    // expected message belongs to that change alone.
    TokenCreateData d = Payload("ALPHA");
    c.edit(d);
    EXPECT_EQ(ErrorText(ValidateTokenCreate(d)), c.want) << c.what;
  }
}

// Covers both directions of the payload JSON: encoding and decoding must give back an equal value,
// and numbers that do not fit the field's type must be refused rather than rounded or wrapped.
TEST(TokenRulesTest, PayloadsDecodeStrictly) {
  const TokenCreateData d = Payload("ALPHA", 5, 7);
  const util::Result<TokenCreateData> back = ParseTokenCreateData(d.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, d);
  // Comparing the whole text pins key order and number format too, which the round trip above
  // would not notice.
  EXPECT_EQ(d.ToJSON(), R"({"name":"Alpha Token","symbol":"ALPHA","decimals":8,"total_supply":5,)"
                        R"("max_supply":7,"mintable":true,"burnable":true})");
  // 256 is one more than a uint8 can hold; a narrowing cast would turn it into 0 decimals without
  // any error.
  EXPECT_EQ(ErrorText(ParseTokenCreateData(R"({"decimals":256})")),
            R"(json: cannot unmarshal number 256 into field "decimals" of type uint8)");
  // Amounts are unsigned whole numbers, so a sign or a fraction is an error, and so is empty
  // input.
  EXPECT_FALSE(ParseTokenTransferData(R"({"amount":-1})").ok());
  EXPECT_FALSE(ParseTokenMintData(R"({"amount":1.5})").ok());
  EXPECT_FALSE(ParseTokenBurnData("").ok());

  const TokenTransferFromData tf{"id", "zideowner", "zideto", 9};
  EXPECT_EQ(tf.ToJSON(), R"({"token_id":"id","from":"zideowner","to":"zideto","amount":9})");
  EXPECT_EQ(*ParseTokenTransferFromData(tf.ToJSON()), tf);
  const TokenApproveData ap{"id", "zidespender", 3};
  EXPECT_EQ(*ParseTokenApproveData(ap.ToJSON()), ap);
}

// Two independent managers fed the same payload, creator and block data must end in identical
// state. An id drawn from a local clock or random source would break this.
TEST(TokenManagerTest, EveryNodeDerivesTheSameIdFromTheBlock) {
  TokenManager a;
  TokenManager b;
  // The leading space and lower case make the raw symbol differ from the stored one, which shows
  // which of the two goes into the id.
  const TokenCreateData d = Payload(" abc");
  const util::Result<TokenContract> ca = a.CreateToken(d, kCreator, 42, kBlockTime, "tx1");
  const util::Result<TokenContract> cb = b.CreateToken(d, kCreator, 42, kBlockTime, "tx1");
  ASSERT_TRUE(ca.ok() && cb.ok());
  // The hashed text joins a fixed prefix, the creator, the untrimmed symbol and the block time
  // with colons. Block number 42 and transaction hash "tx1" are stored or passed but are not part
  // of it, so changing this recipe changes the id of the same creation.
  EXPECT_EQ(ca->token_id, util::Sha256Hex("dod1:zidecreator: abc:1700000000"))
      << "the id keeps the symbol as given";
  EXPECT_EQ(*ca, *cb);
  EXPECT_EQ(a.ToJSON(), b.ToJSON());
  EXPECT_EQ(ca->created_at, kBlockTime);
  EXPECT_EQ(ca->created_block, 42u);
  EXPECT_EQ(ca->symbol, "ABC");
  EXPECT_EQ(ca->name, "Alpha Token");
  EXPECT_EQ(ca->standard, "DOD-1");
  EXPECT_EQ(ca->max_supply, 10'000'000'000u) << "cap 0 means the default cap";
  EXPECT_EQ(a.GetBalance(ca->token_id, kCreator), 1000u);

  TokenManager c;
  // One second more in the block time is enough to give the same creator and symbol a different
  // id.
  EXPECT_NE(c.CreateToken(d, kCreator, 42, kBlockTime + 1, "tx1")->token_id, ca->token_id);
}

// Uniqueness is judged on the trimmed, upper-case symbol, not on the text supplied. The first
// token is given as "abc", so both "ABC" and " ABC" collide with it.
TEST(TokenManagerTest, SymbolsAreUniqueInTheirNormalForm) {
  TokenManager m;
  const util::Result<TokenContract> abc =
      m.CreateToken(Payload("abc"), kCreator, 1, kBlockTime, "t");
  ASSERT_TRUE(abc.ok());
  EXPECT_EQ(ErrorText(m.CreateToken(Payload("ABC"), kBob, 2, kBlockTime, "t2")),
            "token symbol 'ABC' existiert bereits");
  // The duplicate message quotes the symbol exactly as given, space included, whereas the
  // reserved-symbol message quotes it trimmed.
  EXPECT_EQ(ErrorText(m.CreateToken(Payload(" ABC"), kBob, 2, kBlockTime, "t3")),
            "token symbol ' ABC' existiert bereits");
  EXPECT_EQ(m.TokenCount(), 1u);
  // Lookups normalise their argument in the same way as creation, so case and surrounding Unicode
  // spaces do not matter.
  for (std::string_view s : {"abc", "Abc", "ABC", " abc\u3000"}) {
    const std::optional<TokenContract> found = m.GetTokenBySymbol(s);
    ASSERT_TRUE(found.has_value()) << s;
    EXPECT_EQ(found->token_id, abc->token_id) << s;
  }
  EXPECT_FALSE(m.GetTokenBySymbol("ab\u017f").has_value()) << "no Unicode folding onto ASCII";
}

// A manager with one mintable, burnable token of 1000 held by the creator.
class TokenOpsTest : public ::testing::Test {
 protected:
  // GoogleTest runs this on a new fixture object before each test, so no test sees another's
  // changes. The cap of 2000 leaves room to mint exactly 1000 more. A failed assertion here keeps
  // the test body from running with an empty id_.
  void SetUp() override {
    const util::Result<TokenContract> c =
        m_.CreateToken(Payload("ALPHA", 1000, 2000), kCreator, 7, kBlockTime, "tx-create");
    ASSERT_TRUE(c.ok()) << c.error().message();
    id_ = c->token_id;
  }
  // Fetches the contract again on each call, so supply changes from a mint or burn show up. The
  // lookup is dereferenced unchecked, which requires id_ to name an existing token.
  TokenContract Token() const { return *m_.GetToken(id_); }

  TokenManager m_;
  std::string id_;
};

TEST_F(TokenOpsTest, RefusedOperationsNameTheRuleAndChangeNothing) {
  // The token with both flags off lives in its own manager, leaving the state of m_ with just the
  // fixture's token.
  TokenManager fixed;
  TokenCreateData plain = Payload("FIX", 10);
  plain.mintable = plain.burnable = false;
  const std::string fixed_id = fixed.CreateToken(plain, kCreator, 1, kBlockTime, "t")->token_id;
  // Approval is not limited by the owner's balance of 1000. The allowance of 5000 lets the later
  // request for 1001 pass the allowance check and fail on the balance instead.
  ASSERT_TRUE(m_.Approve(id_, kCreator, kBob, 5000).ok());

  struct Case {
    std::string what;
    std::function<util::Result<>(TokenManager&)> op;
    std::string want;
  };
  // With a local name for the id, the lambdas capture that name instead of the fixture's this
  // pointer.
  const std::string& id = id_;
  const Case cases[] = {
      {"transfer of unknown token",
       [](TokenManager& m) { return m.Transfer("nope", kCreator, kBob, 1); },
       "token nope nicht gefunden"},
      {"transfer to oneself",
       [&](TokenManager& m) { return m.Transfer(id, kCreator, kCreator, 1); },
       "absender und empfaenger identisch"},
      {"transfer of 0", [&](TokenManager& m) { return m.Transfer(id, kCreator, kBob, 0); },
       "betrag muss groesser 0 sein"},
      {"transfer above balance",
       [&](TokenManager& m) { return m.Transfer(id, kCreator, kBob, 1001); },
       "unzureichendes token-guthaben: hat 1000, braucht 1001"},
      {"transfer from a stranger", [&](TokenManager& m) { return m.Transfer(id, kBob, kCarol, 1); },
       "unzureichendes token-guthaben: hat 0, braucht 1"},
      {"mint by another address", [&](TokenManager& m) { return m.Mint(id, kBob, kBob, 1); },
       "nur der creator kann tokens minten"},
      {"mint of 0", [&](TokenManager& m) { return m.Mint(id, kCreator, kBob, 0); },
       "betrag muss groesser 0 sein"},
      {"mint past the cap by one",
       [&](TokenManager& m) { return m.Mint(id, kCreator, kBob, 1001); },
       "max supply ueberschritten: aktuell 1000 + 1001 > max 2000"},
      {"burn above balance", [&](TokenManager& m) { return m.Burn(id, kCreator, 1001); },
       "unzureichendes guthaben zum verbrennen: hat 1000, braucht 1001"},
      {"burn of 0", [&](TokenManager& m) { return m.Burn(id, kCreator, 0); },
       "betrag muss groesser 0 sein"},
      {"burn of unknown token", [](TokenManager& m) { return m.Burn("nope", kCreator, 1); },
       "token nope nicht gefunden"},
      {"approve oneself", [&](TokenManager& m) { return m.Approve(id, kBob, kBob, 1); },
       "owner und spender identisch"},
      {"approve unknown token", [](TokenManager& m) { return m.Approve("nope", kBob, kCarol, 1); },
       "token nope nicht gefunden"},
      {"spend without allowance",
       [&](TokenManager& m) { return m.TransferFrom(id, kCarol, kCreator, kCarol, 1); },
       "allowance unzureichend: erlaubt 0, angefordert 1"},
      {"spend of 0", [&](TokenManager& m) { return m.TransferFrom(id, kBob, kCreator, kBob, 0); },
       "betrag muss groesser 0 sein"},
      {"spend above the owner's balance",
       [&](TokenManager& m) { return m.TransferFrom(id, kBob, kCreator, kBob, 1001); },
       "unzureichendes guthaben: hat 1000, braucht 1001"},
  };
  // Taken after the approval, so the comparison also covers the existing allowance of 5000.
  const TokenManagerState before = m_.ExportState();
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(c.op(m_)), c.want) << c.what;
    // Checking after every case does more than prove a refusal harmless: the later messages quote
    // a balance of 1000, which holds only if nothing before them moved tokens.
    EXPECT_EQ(m_.ExportState(), before) << c.what;
  }
  // The caller is the creator, holds 10 and asks for 1, so ownership, balance and cap would all
  // permit it and the flag alone explains the refusal.
  EXPECT_EQ(ErrorText(fixed.Mint(fixed_id, kCreator, kCreator, 1)), "token FIX ist nicht mintable");
  EXPECT_EQ(ErrorText(fixed.Burn(fixed_id, kCreator, 1)), "token FIX ist nicht burnable");
}

// The cap test must not rely on a plain sum. With supply 1 and a mint of 2^64 - 1 the sum wraps to
// 0, which would look like it fits under any cap. Minting 2^64 - 2 instead lands exactly on the
// largest cap and is allowed. The limit of 10000000000 on the initial supply does not bound an
// explicit max_supply.
TEST(TokenManagerTest, MintingStopsAtTheCapWithoutWrapping) {
  struct Case {
    std::string what;
    uint64_t total;
    uint64_t max;
    uint64_t mint;
    std::string want;
  };
  const Case cases[] = {
      {"default cap reached", 10'000'000'000, 0, 1,
       "max supply ueberschritten: aktuell 10000000000 + 1 > max 10000000000"},
      {"sum past 2^64 - 1", 1, UINT64_MAX, UINT64_MAX,
       "max supply ueberschritten: aktuell 1 + 18446744073709551615 > max 18446744073709551615"},
      {"up to the largest cap", 1, UINT64_MAX, UINT64_MAX - 1, "ok"},
  };
  for (const Case& c : cases) {
    TokenManager m;
    const std::string id =
        m.CreateToken(Payload("CAP", c.total, c.max), kCreator, 1, kBlockTime, "t")->token_id;
    const TokenManagerState before = m.ExportState();
    EXPECT_EQ(ErrorText(m.Mint(id, kCreator, kBob, c.mint)), c.want) << c.what;
    // A refused mint must leave supply and balances untouched; an accepted one must raise both by
    // the same amount.
    if (c.want != "ok") {
      EXPECT_EQ(m.ExportState(), before) << c.what;
    } else {
      EXPECT_EQ(m.GetToken(id)->total_supply, UINT64_MAX) << c.what;
      EXPECT_EQ(m.GetBalance(id, kBob), UINT64_MAX - 1) << c.what;
    }
  }
}

// The supply goes 1000, 2000, 1600 and back to 2000 while the cap stays put. A burn therefore
// reopens room for minting, and a holder other than the creator can burn its own tokens.
TEST_F(TokenOpsTest, MintAndBurnMoveTheSupplyButNotTheCap) {
  ASSERT_EQ(ErrorText(m_.Mint(id_, kCreator, kBob, 1000)), "ok") << "to any address, up to the cap";
  EXPECT_EQ(Token().total_supply, 2000u);
  EXPECT_EQ(m_.GetBalance(id_, kBob), 1000u);
  ASSERT_EQ(ErrorText(m_.Burn(id_, kBob, 400)), "ok");
  EXPECT_EQ(Token().total_supply, 1600u);
  EXPECT_EQ(Token().max_supply, 2000u);
  EXPECT_EQ(ErrorText(m_.Mint(id_, kCreator, kCreator, 400)), "ok") << "burnt amounts mint again";
}

TEST_F(TokenOpsTest, AllowanceIsReplacedAndSpentDown) {
  ASSERT_TRUE(m_.Approve(id_, kCreator, kBob, 50).ok());
  ASSERT_TRUE(m_.Approve(id_, kCreator, kBob, 20).ok());
  EXPECT_EQ(m_.GetAllowance(id_, kCreator, kBob), 20u) << "replaced, not added";
  // The arguments after the id run spender, owner, recipient. Spending 20 uses up the allowance
  // and moves 20 from the owner, 1000 to 980; the spender's own balance is not involved.
  ASSERT_EQ(ErrorText(m_.TransferFrom(id_, kBob, kCreator, kCarol, 20)), "ok");
  EXPECT_EQ(m_.GetAllowance(id_, kCreator, kBob), 0u);
  EXPECT_EQ(m_.GetBalance(id_, kCarol), 20u);
  EXPECT_EQ(m_.GetBalance(id_, kCreator), 980u);
  EXPECT_EQ(ErrorText(m_.TransferFrom(id_, kBob, kCreator, kCarol, 1)),
            "allowance unzureichend: erlaubt 0, angefordert 1");

  // Unlike Transfer, TransferFrom accepts the same address on both sides. The balance must stay at
  // 980, so debit and credit have to act on one entry without one overwriting the other.
  ASSERT_TRUE(m_.Approve(id_, kCreator, kBob, 5).ok());
  EXPECT_EQ(ErrorText(m_.TransferFrom(id_, kBob, kCreator, kCreator, 5)), "ok")
      << "owner and recipient may be one address";
  EXPECT_EQ(m_.GetBalance(id_, kCreator), 980u);
  // Approve takes 0, where transfers, mints and burns refuse it; this is how an allowance is
  // cleared.
  ASSERT_TRUE(m_.Approve(id_, kCreator, kBob, 0).ok());
  EXPECT_EQ(m_.GetAllowance(id_, kCreator, kBob), 0u);
}

// Moving the full 1000 leaves the creator with an entry of 0. Holder and holding lists filter it
// out, but the exported state keeps it, so erasing empty entries would change the exported form.
TEST_F(TokenOpsTest, ZeroBalancesStayButListingsSkipThem) {
  ASSERT_TRUE(m_.Transfer(id_, kCreator, kBob, 1000).ok());
  EXPECT_EQ(m_.GetBalance(id_, kCreator), 0u);
  EXPECT_EQ(m_.GetTokenHolders(id_), (TokenAmounts{{std::string(kBob), 1000}}));
  EXPECT_TRUE(m_.GetTokensForAddress(kCreator).empty());
  EXPECT_EQ(m_.GetTokensForAddress(kBob),
            (std::vector<TokenHolding>{{id_, "ALPHA", "Alpha Token", 1000, 8}}));
  EXPECT_EQ(m_.ExportState().balances.at(id_).at(std::string(kCreator)), 0u)
      << "the 0 entry stays in the table";
}

TEST_F(TokenOpsTest, ImportRebuildsTheSymbolIndexFromTheJsonForm) {
  ASSERT_TRUE(m_.Transfer(id_, kCreator, kBob, 10).ok());
  ASSERT_TRUE(m_.Approve(id_, kBob, kCarol, 3).ok());
  // The JSON form carries tokens, balances and allowances but no symbol index. Finding "alpha"
  // after the import, and refusing "Alpha" as a duplicate, therefore requires the index to be
  // derived again from the tokens.
  const std::string text = m_.ToJSON();
  const util::Result<TokenManagerState> state = ParseTokenManagerState(text);
  ASSERT_TRUE(state.ok()) << state.error().message();
  TokenManager loaded;
  loaded.ImportState(*state);
  EXPECT_EQ(loaded.ToJSON(), text);
  ASSERT_TRUE(loaded.GetTokenBySymbol("alpha").has_value());
  EXPECT_EQ(ErrorText(loaded.CreateToken(Payload("Alpha"), kBob, 9, kBlockTime, "t9")),
            "token symbol 'Alpha' existiert bereits");
  EXPECT_EQ(loaded.GetAllowance(id_, kBob, kCarol), 3u);

  TokenManager replaced(loaded);
  // Importing replaces the whole state rather than merging into it. Starting from a loaded manager
  // shows that stale index entries go as well.
  replaced.ImportState(TokenManagerState{});
  EXPECT_FALSE(replaced.GetTokenBySymbol("ALPHA").has_value()) << "the old index is gone";
  EXPECT_EQ(replaced.ToJSON(), R"({"tokens":{},"balances":{},"allowances":{}})");
}

TEST_F(TokenOpsTest, JsonFormKeepsTheKeyOrder) {
  // The id is a hash, so it is spliced into the expected text. Comparing whole strings makes a
  // reordered, renamed or added key fail here.
  EXPECT_EQ(
      Token().ToJSON(),
      R"({"token_id":")" + id_ +
          R"(","standard":"DOD-1","name":"Alpha Token","symbol":"ALPHA","decimals":8,)"
          R"("total_supply":1000,"max_supply":2000,"creator":"zidecreator","mintable":true,)"
          R"("burnable":true,"created_at":1700000000,"created_block":7,"tx_hash":"tx-create"})");
  ASSERT_TRUE(m_.Approve(id_, kCreator, kBob, 4).ok());
  // Balances nest by token and then address; allowances nest by token, then owner, then spender.
  EXPECT_EQ(m_.ToJSON(), R"({"tokens":{")" + id_ + R"(":)" + Token().ToJSON() +
                             R"(},"balances":{")" + id_ + R"(":{"zidecreator":1000}},)" +
                             R"("allowances":{")" + id_ + R"(":{"zidecreator":{"zidebob":4}}}})");
}

// Covers copy construction and assignment, which are separate operations in C++. The four calls
// that follow touch balances, supply, allowances and the token table in turn, so a table shared
// with either copy would show.
TEST_F(TokenOpsTest, CopiesShareNothingWithTheOriginal) {
  const TokenManager copy(m_);
  TokenManager assigned;
  assigned = m_;
  const TokenManagerState before = m_.ExportState();
  ASSERT_TRUE(m_.Transfer(id_, kCreator, kBob, 10).ok());
  ASSERT_TRUE(m_.Mint(id_, kCreator, kBob, 10).ok());
  ASSERT_TRUE(m_.Approve(id_, kCreator, kBob, 10).ok());
  ASSERT_TRUE(m_.CreateToken(Payload("BETA"), kBob, 8, kBlockTime, "t8").ok());
  EXPECT_EQ(copy.ExportState(), before);
  EXPECT_EQ(assigned.ExportState(), before);
  // The exported state has no symbol index, so the index needs this check of its own.
  EXPECT_FALSE(copy.GetTokenBySymbol("BETA").has_value());
}

}  // namespace
}  // namespace zovuduv::core
