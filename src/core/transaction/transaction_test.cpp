/*
 * Pins down the behaviour other code relies on byte for byte: the text a transaction hash is taken
 * over, the kind table, local time formatting and the JSON form. Small helpers build a coinbase
 * and a fully filled record, and the tests change copies of these and compare hashes, text or
 * decoded fields. Nothing here calls Verify, so the hashes and signatures in the JSON tests are
 * plain placeholder text. Two pieces of process-wide state are touched, the scoped clock and the
 * TZ variable, and each is put in place only for the test that needs it.
 */
#include "core/transaction/transaction.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <array>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/transaction/local_time.h"
#include "util/clock.h"
#include "util/sha256.h"

namespace zovuduv::core {
namespace {

using ::testing::HasSubstr;

constexpr char kAddrA[] = "zide1406e05881e299367766d313e26c05564ec91bf7";
constexpr char kAddrB[] = "zide00112233445566778899aabbccddeeff00112233";

// Leaves `hash`, `signature`, fee and nonce at their defaults, unlike NewCoinbaseTransaction,
// which fills in the hash and takes the time from the clock.
Transaction Coinbase(std::string to, uint64_t amount, int64_t ts) {
  Transaction tx;
  tx.type = "coinbase";
  tx.to = std::move(to);
  tx.amount = amount;
  tx.timestamp = ts;
  return tx;
}

TEST(TransactionHashTest, CoinbaseExample) {
  const Transaction tx = Coinbase(kAddrA, 500000000, 1700000000);
  // A fixed digest catches a change in field order or number formatting even if CalculateHash and
  // the text built in the next test were changed together.
  EXPECT_EQ(tx.CalculateHash(), "e9f3d0cc72798bb114216772f51cfd5b78c358f7b318b16a0f88d99d75f829b6");
}

TEST(TransactionHashTest, HashTextIsFieldsRunTogether) {
  struct Case {
    const char* name;
    Transaction tx;
    std::string text;
  };
  Transaction negative = Coinbase(kAddrA, 0, -5);
  Transaction full;
  full.type = "transfer";
  full.from = kAddrA;
  full.to = kAddrB;
  full.amount = std::numeric_limits<uint64_t>::max();
  full.fee = 23;
  full.timestamp = std::numeric_limits<int64_t>::min();
  full.nonce = 7;
  // The order is type, from, to, amount, fee, timestamp, nonce. In the first case "00-50" is
  // amount 0, fee 0, timestamp -5 and nonce 0; an empty transaction leaves just its four zeros.
  const Case cases[] = {
      {"negative timestamp keeps its sign", negative, std::string("coinbase") + kAddrA + "00-50"},
      {"extreme values in plain decimal", full,
       std::string("transfer") + kAddrA + kAddrB + "1844674407370955161523-92233720368547758087"},
      {"all empty", Transaction{}, "0000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tx.CalculateHash(), util::Sha256Hex(c.text)) << c.name;
  }
}

TEST(TransactionHashTest, CoversExactlyTheHashedFields) {
  // `from` and `to` start out as different addresses, so the changes below that swap in the other
  // address really alter the field.
  Transaction base = Coinbase(kAddrA, 100, 1700000000);
  base.type = "transfer";
  base.from = kAddrB;
  base.nonce = 3;
  base.fee = 9;
  const std::string h = base.CalculateHash();

  Transaction t = base;
  t.data = R"({"name":"x"})";
  t.signature = "ab";
  t.public_key = "cd";
  t.hash = "whatever";
  EXPECT_EQ(t.CalculateHash(), h) << "payload, key, signature and hash are not covered";

  // Each entry changes one hashed field on a fresh copy of `base`, so a failure names the field
  // that dropped out of the hash. A new hashed field needs an entry here.
  const std::vector<void (*)(Transaction*)> changes = {
      [](Transaction* x) { x->type = "stake"; }, [](Transaction* x) { x->from = kAddrA; },
      [](Transaction* x) { x->to = kAddrB; },    [](Transaction* x) { x->amount += 1; },
      [](Transaction* x) { x->fee += 1; },       [](Transaction* x) { x->timestamp += 1; },
      [](Transaction* x) { x->nonce += 1; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    Transaction c = base;
    changes[i](&c);
    EXPECT_NE(c.CalculateHash(), h) << "change " << i;
  }
}

TEST(TransactionHashTest, DigitsCanShiftBetweenAmountAndFee) {
  // No separators: amount 1 / fee 23 and amount 12 / fee 3 give the same text.
  Transaction a = Coinbase(kAddrA, 1, 1700000000);
  a.fee = 23;
  Transaction b = Coinbase(kAddrA, 12, 1700000000);
  b.fee = 3;
  EXPECT_EQ(a.CalculateHash(), b.CalculateHash());
}

TEST(TransactionTest, ConstructorsStampTheProjectClock) {
  // The constructors take no clock argument, so the scoped clock is what makes their timestamps
  // predictable. The 999 ms show that the time is cut and not rounded: 1,700,000,123.999 s becomes
  // 1,700,000,123.
  util::FakeClock clock(util::WallTime(std::chrono::milliseconds(1'700'000'123'999)));
  util::ScopedClock scoped(&clock);

  const Transaction tx = NewTransaction("transfer", kAddrA, kAddrB, 150'000'000, 100'000);
  EXPECT_EQ(tx.type, "transfer");
  EXPECT_EQ(tx.from, kAddrA);
  EXPECT_EQ(tx.to, kAddrB);
  EXPECT_EQ(tx.amount, 150'000'000u);
  EXPECT_EQ(tx.fee, 100'000u);
  EXPECT_EQ(tx.timestamp, 1'700'000'123);  // whole seconds, fraction cut
  EXPECT_EQ(tx.nonce, 0u);
  EXPECT_TRUE(tx.signature.empty() && tx.public_key.empty() && tx.data.empty());
  // The stored hash must be taken after the other fields are set, or it would not match a fresh
  // calculation.
  EXPECT_EQ(tx.hash, tx.CalculateHash());
  // One zide is 100,000,000 units, so 150,000,000 gives 1.5 and the fee of 100,000 gives 0.001.
  EXPECT_DOUBLE_EQ(tx.AmountInZide(), 1.5);
  EXPECT_DOUBLE_EQ(tx.FeeInZide(), 0.001);

  clock.Advance(std::chrono::seconds(10));
  const Transaction cb = NewCoinbaseTransaction(kAddrA, 500'000'000);
  EXPECT_EQ(cb.type, "coinbase");
  EXPECT_EQ(cb.from, "");
  EXPECT_EQ(cb.to, kAddrA);
  EXPECT_EQ(cb.amount, 500'000'000u);
  EXPECT_EQ(cb.fee, 0u);
  EXPECT_EQ(cb.timestamp, 1'700'000'133);
  EXPECT_EQ(cb.hash, cb.CalculateHash());
}

TEST(TxKindsTest, TableHoldsThirtyOneDistinctKinds) {
  std::set<std::string_view> names;
  std::set<std::string_view> unsigned_kinds;
  for (const TxKindInfo& k : TxKinds()) {
    names.insert(k.kind);
    if (!k.is_signed) unsigned_kinds.insert(k.kind);
    EXPECT_TRUE(IsKnownTxType(k.kind));
    EXPECT_EQ(IsSignedTxType(k.kind), k.is_signed) << k.kind;
  }
  // The table size and the set size are checked separately: a kind listed twice would still count
  // towards the first but shrink the second.
  EXPECT_EQ(TxKinds().size(), 31u);
  EXPECT_EQ(names.size(), 31u);
  EXPECT_EQ(unsigned_kinds, (std::set<std::string_view>{"coinbase", "slash", "bodrr_payout",
                                                        "totmann_auto_payout"}));
  EXPECT_TRUE(IsSignedTxType("peer_report"));
  // Unknown kinds are treated like signed ones.
  EXPECT_FALSE(IsKnownTxType("Transfer"));
  // Verify returns Ok at once for unsigned kinds, so this default makes an unrecognised kind need
  // a signature instead of passing unchecked.
  EXPECT_TRUE(IsSignedTxType("Transfer"));
  EXPECT_TRUE(IsSignedTxType(""));
}

// Restores TZ after each test, also after a failed assertion, because the environment is shared by
// the whole process. `had_tz_` keeps an unset variable apart from one set to an empty string.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copies the text, since the pointer from getenv may no longer be valid after a later setenv.
    if (had_tz_) old_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LocalTimeTest, FormatsInTheLocalZone) {
  struct Case {
    const char* tz;
    int64_t ts;
    const char* text;
  };
  // POSIX zone strings count the offset westwards, so "CET-1" is one hour ahead of UTC. Summer
  // time runs from the last Sunday in March to the last Sunday in October: 14:10 UTC in April
  // prints as 16:10, while midnight UTC on 1 January prints as 01:00.
  const Case cases[] = {
      {"UTC0", 1741338300, "2025-03-07 09:05:00"},
      {"UTC0", 0, "1970-01-01 00:00:00"},
      {"UTC0", -1, "1969-12-31 23:59:59"},
      {"UTC0", 951782400, "2000-02-29 00:00:00"},
      // Central European summer time, without relying on installed zone files.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1777212600, "2026-04-26 16:10:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1767225600, "2026-01-01 01:00:00"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(FormatLocalDateTime(c.ts), c.text) << c.tz << " " << c.ts;
  }
  // The loop ends in the Central European zone, so UTC is set again before FormattedTime is
  // compared.
  setenv("TZ", "UTC0", 1);
  Transaction tx;
  tx.timestamp = 1741338300;
  EXPECT_EQ(tx.FormattedTime(), "2025-03-07 09:05:00");
  // Timestamps from foreign records far outside any calendar still print without overflow.
  EXPECT_FALSE(FormatLocalDateTime(std::numeric_limits<int64_t>::max()).empty());
  // Such values lie hundreds of billions of years away, more than the int year of a `tm` can hold,
  // so the test asks only for some text and not for a particular one.
  EXPECT_FALSE(FormatLocalDateTime(std::numeric_limits<int64_t>::min()).empty());
}

Transaction SignedLooking() {
  Transaction tx;
  tx.hash = "0f3c";
  tx.type = "name_register";
  tx.from = kAddrA;
  tx.to = "";
  tx.amount = 0;
  tx.fee = 100000;
  tx.timestamp = 1700000000;
  tx.signature = "ab01";
  tx.public_key = "cd02";
  tx.nonce = 4;
  tx.data = R"({"name":"a<b>&c"})";
  return tx;
}

TEST(TransactionJsonTest, ExactBytesAndOmissions) {
  EXPECT_EQ(EncodeTransaction(SignedLooking()),
            R"({"hash":"0f3c","type":"name_register","from":")" + std::string(kAddrA) +
                R"(","to":"","amount":0,"fee":100000,"timestamp":1700000000,"signature":"ab01",)"
                R"("public_key":"cd02","nonce":4,"data":"{\"name\":\"a\u003cb\u003e\u0026c\"}"})");

  // An unsigned coinbase: public_key and data are left out, the empty signature is not.
  Transaction cb = Coinbase(kAddrA, 500000000, -1);
  EXPECT_EQ(EncodeTransaction(cb),
            R"({"hash":"","type":"coinbase","from":"","to":")" + std::string(kAddrA) +
                R"(","amount":500000000,"fee":0,"timestamp":-1,"signature":"","nonce":0})");
}

TEST(TransactionJsonTest, RoundTripKeepsAdversarialPayloads) {
  // Payloads aim at the escaper: quotes, control bytes, the U+2028 and U+2029 separators and
  // characters beyond the basic plane. The NUL is added through a sized string because a plain
  // literal would end at it.
  const std::string payloads[] = {
      R"({"a":"\"quoted\" \\ back"})",
      "<script>alert('x')</script> & more",
      "line\u2028sep\u2029para",
      std::string("ctl\x01\x02\x1f\x7f\b\f\n\r\t end"),
      "Gr\u00fc\u00dfe \u65e5\u672c \U0001F600",
      std::string(1, '\0') + "nul inside",
      "{}",
  };
  for (const std::string& data : payloads) {
    Transaction tx = SignedLooking();
    tx.data = data;
    tx.to = data;  // any text field, not only data
    const std::string json = EncodeTransaction(tx);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    auto back = DecodeTransaction(json);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, tx) << json;
    // Encoding the decoded record again must give the same bytes, so passing a transaction on does
    // not change its text.
    EXPECT_EQ(EncodeTransaction(*back), json);
  }
}

TEST(TransactionJsonTest, InvalidUtf8BecomesReplacementCharacter) {
  Transaction tx = SignedLooking();
  // The byte ff cannot occur in UTF-8. The literal is split because a hex escape takes in every
  // hex digit that follows, and `b` is one.
  tx.data =
      "a\xff"
      "b";
  const std::string json = EncodeTransaction(tx);
  EXPECT_THAT(json, HasSubstr(R"("data":"a\ufffdb")"));
  auto back = DecodeTransaction(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->data,
            "a\xef\xbf\xbd"
            "b");
}

TEST(TransactionJsonTest, DecodeIsStrictAboutNumbers) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The limits are tested on both sides: 2^64 - 1 fits an amount and 2^64 does not. `1e3` and
  // `1.0` are refused although their values are whole, so only plain integer notation counts.
  const Case cases[] = {
      {R"({"amount":18446744073709551615})", true},
      {R"({"amount":18446744073709551616})", false},
      {R"({"amount":-1})", false},
      {R"({"amount":1.5})", false},
      {R"({"amount":1e3})", false},
      {R"({"amount":"5"})", false},
      {R"({"timestamp":-9223372036854775808})", true},
      {R"({"timestamp":9223372036854775808})", false},
      {R"({"timestamp":1.0})", false},
      {R"({"nonce":true})", false},
      {R"({"hash":5})", false},
      {R"({"data":{"a":1}})", false},
      {R"({"amount":1,})", false},
      {R"({"amount":1} x)", false},
      {R"([])", false},
      {R"("tx")", false},
  };
  for (const Case& c : cases) {
    auto r = DecodeTransaction(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.json << (r.ok() ? "" : " -> " + r.error().message());
  }
  // Accepting the limits is not enough, they must also arrive exactly: a detour through double
  // would round 2^64 - 1 up to 2^64.
  auto max =
      DecodeTransaction(R"({"amount":18446744073709551615,"timestamp":-9223372036854775808})");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->amount, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(max->timestamp, std::numeric_limits<int64_t>::min());
}

TEST(TransactionJsonTest, UnknownKeysIgnoredNullMeansAbsent) {
  // "Amount" with 7 must not leak into `amount`, and a null leaves the field at its default, for
  // numbers and strings alike.
  auto r = DecodeTransaction(
      R"({"hash":"h","type":"transfer","extra":{"x":[1,2]},"Amount":7,"amount":3,)"
      R"("public_key":null,"data":null,"fee":null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->hash, "h");
  EXPECT_EQ(r->amount, 3u);  // keys match exactly
  EXPECT_EQ(r->fee, 0u);
  EXPECT_EQ(r->public_key, "");
  // A bare null decodes to a default transaction, whereas `[]` and a bare string are refused
  // above.
  auto null_tx = DecodeTransaction("null");
  ASSERT_TRUE(null_tx.ok());
  EXPECT_EQ(*null_tx, Transaction{});
}

}  // namespace
}  // namespace zovuduv::core
