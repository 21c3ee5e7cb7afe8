/*
 * Drives BondManager through its public calls and pins down messages, sums, list order, fees,
 * slashes and the JSON text of records. Tests build bonds with Bond, add them to a new manager,
 * end some through RemoveBond or AutoUnbondForCandidate, and read the outcome back through lookups
 * and lists. Statement order matters, since later expectations depend on which bonds earlier lines
 * ended. Request ageing runs on a FakeClock, so a limit can be tested to the exact second.
 */
#include "core/bond/bond.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;

// Gives an active bond with end block 0 and no resolution. The initializer is positional, so it
// depends on the field order of BondRecord. Equal arguments give equal records, which lets tests
// compare a stored bond with a fresh call.
BondRecord Bond(std::string hash, std::string candidate, uint64_t amount, uint64_t start = 100,
                std::string bonder = "zide-bonder") {
  return {std::move(bonder), std::move(candidate), amount, start, std::move(hash), true, 0, ""};
}

// Keeps the list order, so an ElementsAre check on the result covers sorting as well as
// membership.
std::vector<std::string> Hashes(const std::vector<BondRecord>& bonds) {
  std::vector<std::string> out;
  for (const BondRecord& b : bonds) out.push_back(b.tx_hash);
  return out;
}

TEST(BondManagerTest, CanUnbondCountsTheUnbondingPeriodUnsigned) {
  BondManager m;
  m.AddBond(Bond("b1", "cand", kMinBondZivi, 5000));
  m.AddBond(Bond("ended", "cand", kMinBondZivi, 10));
  // At height 5000 this bond is 4990 blocks old, past the 2000 required, so the "bereits
  // aufgeloest" answer below shows that an ended state wins over age.
  ASSERT_TRUE(m.RemoveBond("ended", 20, kResolvedByUnbond));

  struct Case {
    std::string hash;
    uint64_t height;
    bool ok;
    std::string message;
  };
  // The age is height minus start block: 6999 - 5000 = 1999 leaves one block to wait, and exactly
  // 2000 is enough.
  const Case cases[] = {
      {"b1", 5000 + 1999, false, "Unbonding-Periode nicht abgelaufen (1999/2000 Bloecke, noch 1)"},
      {"b1", 5000, false, "Unbonding-Periode nicht abgelaufen (0/2000 Bloecke, noch 2000)"},
      {"b1", 5000 + 2000, true, "Unbonding moeglich"},
      {"b1", 4999, true, "Unbonding moeglich"},  // below the start block: the difference wraps
      {"ended", 5000, false, "Bond ist bereits aufgeloest"},
      {"missing", 5000, false, "Bond nicht gefunden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash + " at " + std::to_string(c.height));
    const CanUnbondAnswer a = m.CanUnbond(c.hash, c.height);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.message, c.message);
  }
}

TEST(BondManagerTest, RemoveBondEndsTheFirstActiveRecordInPlace) {
  BondManager m;
  m.AddBond(Bond("h", "cand", 1'500'000'000));
  m.AddBond(Bond("other", "cand", 2'000'000'000));

  EXPECT_TRUE(m.RemoveBond("h", 2200, kResolvedByUnbond));
  // The repeated call passes a later height. The end block checked below must stay 2200, so a
  // refused removal leaves the record untouched.
  EXPECT_FALSE(m.RemoveBond("h", 2300, kResolvedByUnbond)) << "already ended";
  EXPECT_FALSE(m.RemoveBond("missing", 2300, kResolvedByUnbond));

  const std::optional<BondRecord> b = m.FindBondByTxHash("h");
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->active);
  EXPECT_EQ(b->amount, 1'500'000'000u);
  EXPECT_EQ(b->end_block, 2200u);
  EXPECT_EQ(b->resolved_by, "unbond");
  // Only the ended bond leaves the sum: 3,500,000,000 drops to the 2,000,000,000 of "other".
  EXPECT_EQ(m.GetBondedForBalance("cand"), 2'000'000'000u);
  EXPECT_EQ(m.GetAllBonds().size(), 2u) << "records are never deleted";
}

TEST(BondManagerTest, SumsAndListsCountActiveBondsOnly) {
  BondManager m;
  m.AddBond(Bond("a", "cand", 1'000'000'000, 1, "x"));
  m.AddBond(Bond("b", "other", 3'000'000'000, 2, "x"));
  m.AddBond(Bond("c", "cand", 2'000'000'000, 3, "y"));
  m.AddBond(Bond("d", "cand", 7'000'000'000, 4, "x"));
  // Ending the largest bond makes a leak obvious: counted by mistake, it would lift the sum for
  // "cand" from 3 to 10 billion and the sum for "x" from 4 to 11 billion.
  ASSERT_TRUE(m.RemoveBond("d", 9, kResolvedByUnbond));

  EXPECT_EQ(m.GetBondedForBalance("cand"), 3'000'000'000u);
  EXPECT_EQ(m.GetBondedByBalance("x"), 4'000'000'000u);
  EXPECT_EQ(m.GetBondedForBalance("CAND"), 0u) << "addresses compare byte for byte";
  EXPECT_THAT(Hashes(m.GetBondsForCandidate("cand")), ElementsAre("a", "c"));
  EXPECT_THAT(Hashes(m.GetBondsByBonder("x")), ElementsAre("a", "b"));
  EXPECT_THAT(Hashes(m.GetAllActiveBonds()), ElementsAre("a", "b", "c"));
}

TEST(BondManagerTest, AutoUnbondEndsTheCandidatesBondsWithAPercentFee) {
  struct Case {
    int64_t percent;
    uint64_t fee_of_first;  // bond of 1,234,567,890 zivi
  };
  // Fees round down: 2 % of 1,234,567,890 is 24,691,357.8, charged as 24,691,357. A negative
  // percentage still ends the bonds but charges nothing, and 100 takes the whole amount.
  const Case cases[] = {{2, 24'691'357}, {0, 0}, {-5, 0}, {100, 1'234'567'890}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    // Each case needs its own manager because the call under test ends the bonds.
    BondManager m;
    m.AddBond(Bond("a", "cand", 1'234'567'890, 1, "x"));
    m.AddBond(Bond("b", "other", 3'000'000'000, 2, "x"));
    m.AddBond(Bond("c", "cand", 2'000'000'000, 3, "y"));

    const std::vector<AutoUnbondResult> r = m.AutoUnbondForCandidate("cand", c.percent);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (AutoUnbondResult{"x", "cand", 1'234'567'890, c.fee_of_first, "a"}));
    EXPECT_EQ(r[1].tx_hash, "c");
    // This amount divides evenly by 100, so dividing first loses nothing: 2 % gives 40,000,000.
    EXPECT_EQ(r[1].fee, static_cast<uint64_t>(c.percent > 0 ? 2'000'000'000 / 100 * c.percent : 0));

    const BondRecord a = *m.FindBondByTxHash("a");
    EXPECT_FALSE(a.active);
    // Unlike RemoveBond, this path records neither an end block nor a resolution, so the active
    // flag is the only sign that the bond has ended.
    EXPECT_EQ(a.end_block, 0u);
    EXPECT_EQ(a.resolved_by, "");
    // Bond "b" shares bonder "x" with "a" but backs another candidate, so selection must go by
    // candidate.
    EXPECT_TRUE(m.FindBondByTxHash("b")->active);
    EXPECT_TRUE(m.AutoUnbondForCandidate("cand", c.percent).empty()) << "nothing left to end";
  }
}

TEST(BondManagerTest, InactiveHistoryIsSortedByEndThenStartBlock) {
  BondManager m;
  const struct {
    const char* hash;
    uint64_t start, end;
  } ended[] = {{"e10s1", 1, 10}, {"e30s1", 1, 30}, {"e20s5", 5, 20}, {"e20s7", 7, 20}};
  // The insertion order differs from the expected one, and two bonds end at block 20, so the start
  // block has to break the tie, higher first.
  for (const auto& e : ended) {
    m.AddBond(Bond(e.hash, "cand", kMinBondZivi, e.start));
    ASSERT_TRUE(m.RemoveBond(e.hash, e.end, kResolvedByUnbond));
  }
  m.AddBond(Bond("active", "cand", kMinBondZivi, 50));

  // A limit of 0 means no limit. A positive limit is applied after sorting, so 2 keeps the two
  // latest ends, and 9 simply returns the four there are.
  EXPECT_THAT(Hashes(m.GetInactiveBondsHistory(0)),
              ElementsAre("e30s1", "e20s7", "e20s5", "e10s1"));
  EXPECT_THAT(Hashes(m.GetInactiveBondsHistory(2)), ElementsAre("e30s1", "e20s7"));
  EXPECT_EQ(m.GetInactiveBondsHistory(9).size(), 4u);
}

TEST(BondManagerTest, RequestsAreReplacedInPlaceAndExpireAfterADay) {
  util::FakeClock clock;
  BondManager m(&clock);
  const int64_t now = clock.UnixSeconds();
  m.AddRequest({"a", "node-a", 100, now, ""});
  m.AddRequest({"b", "node-b", 200, now - 86'400, "exactly a day"});
  m.AddRequest({"c", "node-c", 300, now - 86'401, "a second too old"});
  // The candidate address is the key: this overwrites the first request, raising its amount from
  // 100 to 150, and adds no fourth entry.
  m.AddRequest({"a", "node-a", 150, now, "again"});

  // Must run before GetPendingRequests. Listing all requests still includes the expired "c", while
  // asking for pending ones removes it.
  std::vector<BondRequest> all = m.GetAllRequests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (BondRequest{"a", "node-a", 150, now, "again"})) << "same position";

  std::vector<BondRequest> pending = m.GetPendingRequests();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].candidate_address, "a");
  EXPECT_EQ(pending[1].candidate_address, "b");
  EXPECT_EQ(m.GetAllRequests().size(), 2u) << "the expired request is dropped from the store";

  // Request "b" was exactly 86,400 seconds old and still valid. One more second makes it 86,401
  // and expires it, while "a" is only one second old.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_EQ(m.GetPendingRequests().size(), 1u);

  m.RemoveRequest("a");
  EXPECT_TRUE(m.GetPendingRequests().empty());
}

TEST(BondManagerTest, WithoutAClockRequestsAgeByTheProcessClock) {
  BondManager m;  // built before the clock below is installed
  util::FakeClock clock;
  // The manager already exists here, so the expectations hold only if it looks up the process
  // clock when asked, not when constructed.
  util::ScopedClock use(&clock);
  m.AddRequest({"a", "node-a", 100, clock.UnixSeconds() - 86'400, ""});
  // Copied while the request is still within its day, so the later empty result comes from ageing
  // in the copy and not from copying an empty store.
  const BondManager copy(m);
  ASSERT_EQ(m.GetPendingRequests().size(), 1u);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(m.GetPendingRequests().empty());
  EXPECT_EQ(BondManager(copy).GetPendingRequests().size(), 0u) << "a copy ages alike";
}

TEST(BondManagerTest, SlashByPercentChangesNothingWithoutSomethingToTake) {
  struct Case {
    int64_t percent;
    uint64_t amount;
  };
  // Out of range, and a share that rounds to 0 (10 % of 9 zivi).
  const Case cases[] = {{0, kMinBondZivi}, {101, kMinBondZivi}, {-1, kMinBondZivi}, {10, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    BondManager m;
    m.AddBond(Bond("a", "cand", c.amount));
    // The refused percentages and the zero share are reported alike: no cut, nothing burned, and
    // the full bonded amount returned.
    const BondSlash s = m.SlashByPercent("cand", c.percent, 77);
    EXPECT_FALSE(s.cut);
    EXPECT_EQ(s.burned, 0u);
    EXPECT_EQ(s.bonded, c.amount);
    // Comparing the whole record also shows that the height 77 was not written into it.
    EXPECT_EQ(m.GetAllBonds()[0], Bond("a", "cand", c.amount));
  }
  BondManager none;
  EXPECT_EQ(none.SlashByPercent("cand", 50, 77).burned, 0u);
}

TEST(BondManagerTest, ACopySharesNoRecordWithTheOriginal) {
  BondManager original;
  original.AddBond(Bond("a", "cand", 1'000'000'000));
  original.AddBond(Bond("b", "cand", 600'000'000));
  original.AddRequest({"cand", "n", 1, 0, ""});
  const BondManager copy(original);
  BondManager assigned;
  // Both duplicates are taken before the original changes, one by construction and one by
  // assignment.
  assigned = original;

  // Half of 1,600,000,000 is burned. Together with the removals below, this alters amounts, an
  // active flag and the request list, so sharing of any of these would show in the duplicates.
  EXPECT_EQ(original.SlashByPercent("cand", 50, 9).burned, 800'000'000u);
  EXPECT_TRUE(original.RemoveBond("a", 10, kResolvedByUnbond));
  original.RemoveRequest("cand");

  for (const BondManager* m : std::initializer_list<const BondManager*>{&copy, &assigned}) {
    EXPECT_EQ(m->GetAllBonds(), (std::vector<BondRecord>{Bond("a", "cand", 1'000'000'000),
                                                         Bond("b", "cand", 600'000'000)}));
    EXPECT_EQ(m->GetAllRequests().size(), 1u);
  }
}

TEST(BondRecordTest, JsonKeepsKeyOrderAndLeavesOutUnsetEnd) {
  BondRecord b = Bond("h", "cand", 5, 7, "bonder");
  EXPECT_EQ(b.ToJSON(),
            R"({"bonder":"bonder","candidate":"cand","amount":5,"start_block":7,"tx_hash":"h",)"
            R"("active":true})");
  // Once the end fields are set they appear after "active", where the first text had left them
  // out.
  b.active = false;
  b.end_block = 9;
  b.resolved_by = "slash";
  const std::string text = b.ToJSON();
  EXPECT_EQ(text,
            R"({"bonder":"bonder","candidate":"cand","amount":5,"start_block":7,"tx_hash":"h",)"
            R"("active":false,"end_block":9,"resolved_by":"slash"})");
  const auto parsed = BondRecordFromJson(*util::json::ParseObject(text));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, b);

  const BondRequest r{"cand", "node", 10, -3, ""};
  EXPECT_EQ(r.ToJSON(), R"({"candidate_address":"cand","candidate_name":"node","amount_needed":10,)"
                        R"("timestamp":-3})");
  // The empty last field is omitted from the text and must come back as empty. The negative
  // timestamp survives the round trip.
  EXPECT_EQ(*BondRequestFromJson(*util::json::ParseObject(r.ToJSON())), r);
  // Amounts are unsigned, so a negative number has to be refused instead of wrapping to a huge
  // value.
  EXPECT_FALSE(BondRecordFromJson(*util::json::ParseObject(R"({"amount":-1})")).ok());
}

}  // namespace
}  // namespace zovuduv::core
