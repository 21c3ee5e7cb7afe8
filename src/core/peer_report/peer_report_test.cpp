#include "core/peer_report/peer_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/wallet/test_wallets.h"
#include "core/wallet/wallet.h"

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

SlashData Slash(uint64_t height, std::string target = "t") {
  return {"offline", "node-t", std::move(target), 5, 100, 3, {"a", "b", "c"}, height};
}

TEST(PeerReportTest, SlashPercentByCategory) {
  const struct {
    std::string_view category;
    int64_t percent;
  } cases[] = {{"integrity_fail", 50}, {"missed_leader", 15}, {"offline", 5},
               {"latency_high", 5},    {"anything", 5},       {"", 5}};
  for (const auto& c : cases) EXPECT_EQ(SlashPercent(c.category), c.percent) << c.category;
}

TEST(PeerReportAggregatorTest, QuorumCountsDistinctReportersInsideTheWindow) {
  PeerReportAggregator agg;
  EXPECT_TRUE(agg.AddReport("t", "missed_leader", "A", 100));
  EXPECT_TRUE(agg.AddReport("t", "missed_leader", "B", 2000));
  EXPECT_TRUE(agg.AddReport("t", "missed_leader", "C", 2981));
  // The window at 2981 starts at 101: A no longer counts.
  EXPECT_EQ(agg.CheckSlashQuorum("t", "missed_leader", 2981), std::nullopt);
  EXPECT_TRUE(agg.AddReport("t", "missed_leader", "D", 2990));
  EXPECT_THAT(agg.CheckSlashQuorum("t", "missed_leader", 2990),
              Optional(ElementsAre("B", "C", "D")));
  EXPECT_EQ(agg.CheckSlashQuorum("t", "offline", 2990), std::nullopt) << "per category";
  EXPECT_EQ(agg.CheckSlashQuorum("other", "missed_leader", 2990), std::nullopt);

  // A reporter counts once; its later report moves into the newer block.
  PeerReportAggregator again;
  EXPECT_TRUE(again.AddReport("t", "offline", "A", 100));
  EXPECT_FALSE(again.AddReport("t", "offline", "A", 2950));
  again.AddReport("t", "offline", "B", 2960);
  EXPECT_EQ(again.CheckSlashQuorum("t", "offline", 2990), std::nullopt);
  again.AddReport("t", "offline", "C", 2970);
  EXPECT_THAT(again.CheckSlashQuorum("t", "offline", 2990), Optional(ElementsAre("A", "B", "C")));
  EXPECT_EQ(again.GetReportCount("t"), 3);

  // Up to height 2880 the window starts at 0.
  PeerReportAggregator early;
  for (const char* r : {"A", "B", "C"}) early.AddReport("t", "offline", r, 0);
  EXPECT_TRUE(early.CheckSlashQuorum("t", "offline", 2880).has_value());
  EXPECT_FALSE(early.CheckSlashQuorum("t", "offline", 2881).has_value());
}

TEST(PeerReportAggregatorTest, ASlashClearsTheTargetsReportsAndStartsItsCooldown) {
  PeerReportAggregator agg;
  for (const char* r : {"A", "B", "C"}) agg.AddReport("t", "offline", r, 990);
  for (const char* r : {"A", "B"}) agg.AddReport("t", "latency_high", r, 995);
  agg.AddReport("u", "offline", "A", 995);
  agg.RecordSlash("t", 1000, Slash(1000));

  EXPECT_EQ(agg.GetReportCount("t"), 0) << "every category of the target";
  EXPECT_EQ(agg.GetReportCount("u"), 1);
  EXPECT_THAT(agg.GetLastSlashBlock("t"), Optional(1000u));

  for (const char* r : {"A", "B", "C"}) agg.AddReport("t", "offline", r, 3800);
  EXPECT_EQ(agg.CheckSlashQuorum("t", "offline", 1000 + 2879), std::nullopt);
  EXPECT_TRUE(agg.CheckSlashQuorum("t", "offline", 1000 + 2880).has_value());
}

TEST(PeerReportAggregatorTest, PruneDropsOldReportsAndEmptyMaps) {
  PeerReportAggregator agg;
  agg.AddReport("t", "offline", "A", 100);
  agg.AddReport("t", "offline", "B", 3000);
  agg.AddReport("t", "latency_high", "A", 110);
  agg.AddReport("u", "offline", "A", 50);
  agg.PruneOldReports(3000);  // window start 120

  EXPECT_EQ(agg.GetReportCount("t"), 1);
  EXPECT_EQ(agg.GetReportCount("u"), 0);
  const PeerReportStatus s = agg.GetPeerReportStatus();
  EXPECT_EQ(s.total_reports, 1);
  EXPECT_EQ(s.reports_by_target, (std::map<std::string, int64_t>{{"t", 1}}));
}

TEST(PeerReportAggregatorTest, HistoryAndStatusShowTheNewestFirst) {
  PeerReportAggregator agg;
  for (uint64_t h = 1; h <= 12; ++h) agg.RecordSlash("t" + std::to_string(h), h, Slash(h));
  agg.AddReport("x", "offline", "A", 20);
  agg.AddReport("x", "latency_high", "A", 20);
  agg.AddReport("y", "offline", "B", 20);

  auto heights = [](const std::vector<SlashData>& v) {
    std::vector<uint64_t> out;
    for (const SlashData& s : v) out.push_back(s.block_height);
    return out;
  };
  EXPECT_EQ(agg.GetSlashHistory(0).size(), 12u);
  EXPECT_EQ(heights(agg.GetSlashHistory(0)).front(), 12u);
  EXPECT_EQ(heights(agg.GetSlashHistory(-1)).back(), 1u);
  EXPECT_THAT(heights(agg.GetSlashHistory(2)), ElementsAre(12, 11));
  EXPECT_EQ(agg.GetSlashHistory(13).size(), 12u);

  const PeerReportStatus s = agg.GetPeerReportStatus();
  EXPECT_EQ(s.total_slashings, 12);
  EXPECT_EQ(s.total_reports, 3);
  ASSERT_EQ(s.recent_slashings.size(), 10u);
  EXPECT_EQ(s.recent_slashings.front().block_height, 12u);
  EXPECT_EQ(s.recent_slashings.back().block_height, 3u);
  EXPECT_EQ(s.reports_by_target, (std::map<std::string, int64_t>{{"x", 2}, {"y", 1}}));
  EXPECT_THAT(s.ToJSON(), ::testing::StartsWith(R"({"total_reports":3,"total_slashings":12,)"
                                                R"("recent_slashings":[{"reason":"offline",)"));
  EXPECT_THAT(s.ToJSON(), ::testing::EndsWith(R"("block_height":3}],)"
                                              R"("reports_by_target":{"x":2,"y":1}})"));
}

TEST(PeerReportAggregatorTest, ACopySharesNothingWithTheOriginal) {
  PeerReportAggregator original;
  for (const char* r : {"A", "B"}) original.AddReport("t", "offline", r, 10);
  const PeerReportAggregator copy(original);
  PeerReportAggregator assigned;
  assigned = original;
  original.AddReport("t", "offline", "C", 11);
  original.RecordSlash("t", 12, Slash(12));

  for (const PeerReportAggregator* a :
       std::initializer_list<const PeerReportAggregator*>{&copy, &assigned}) {
    EXPECT_EQ(a->GetReportCount("t"), 2);
    EXPECT_TRUE(a->GetSlashHistory(0).empty());
    EXPECT_EQ(a->GetLastSlashBlock("t"), std::nullopt);
  }
}

TEST(PeerReportPayloadTest, JsonKeepsKeyOrderAndOmissions) {
  PeerReportData r;
  r.target = "node-t";
  r.target_address = "zide1";
  r.category = "missed_leader";
  r.observations = 12;
  r.missed_rounds = 11;
  r.block_height = 500;
  r.timestamp = 1700000000;
  EXPECT_EQ(r.ToJSON(),
            R"({"reporter":"","target":"node-t","target_address":"zide1","category":)"
            R"("missed_leader","observations":12,"missed_rounds":11,"block_height":500,)"
            R"("timestamp":1700000000})");
  r.avg_latency_ms = 2500.5;
  r.integrity_violations = 2;
  r.last_seen_minutes_ago = 12.25;
  EXPECT_EQ(r.ToJSON(),
            R"({"reporter":"","target":"node-t","target_address":"zide1","category":)"
            R"("missed_leader","observations":12,"avg_latency_ms":2500.5,)"
            R"("integrity_violations":2,"last_seen_minutes_ago":12.25,"missed_rounds":11,)"
            R"("block_height":500,"timestamp":1700000000})");
  EXPECT_EQ(*ParsePeerReportData(r.ToJSON()), r);

  const SlashData s = Slash(7);
  EXPECT_EQ(s.ToJSON(), R"({"reason":"offline","validator_name":"node-t","validator_address":"t",)"
                        R"("slash_percent":5,"slashed_amount":100,"reporter_count":3,)"
                        R"("reporters":["a","b","c"],"block_height":7})");
  EXPECT_EQ(*ParseSlashData(s.ToJSON()), s);
  EXPECT_THAT(SlashData{}.ToJSON(), ::testing::HasSubstr(R"("reporters":null)"));

  auto status = [](const auto& r) -> util::Result<> {
    if (r.ok()) return util::Ok();
    return r.error();
  };
  const struct {
    util::Result<> r;
    std::string prefix;
  } bad[] = {
      {status(ParsePeerReportData("{")), "ungueltige PeerReportData: "},
      {status(ParsePeerReportData(R"({"observations":-1})")), "ungueltige PeerReportData: "},
      {status(ParseSlashData("[1]")), "ungueltige SlashData: "},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.r.ok());
    EXPECT_THAT(b.r.error().message(), ::testing::StartsWith(b.prefix));
    EXPECT_NE(b.r.error().cause(), nullptr) << "wraps the decoder's error";
  }
}

class PeerReportTxTest : public testing::TwoWalletsTest {};

std::string VerifyText(const Transaction& tx) {
  const util::Result<> r = tx.Verify();
  return r.ok() ? "ok" : r.error().message();
}

TEST_F(PeerReportTxTest, ReportsAreSignedByTheProducer) {
  PeerReportData report;
  report.target = "node-t";
  report.target_address = other_->address();
  report.category = "offline";
  const util::Result<Transaction> made =
      CreatePeerReportTX(*wallet_, other_->address(), report, 1700000123);
  ASSERT_TRUE(made.ok());
  const Transaction& tx = *made;
  EXPECT_EQ(tx.type, "peer_report");
  EXPECT_EQ(tx.from, wallet_->address());
  EXPECT_EQ(tx.to, other_->address());
  EXPECT_EQ(tx.amount, 0u);
  EXPECT_EQ(tx.fee, 0u);
  EXPECT_EQ(tx.timestamp, 1700000123);
  EXPECT_EQ(tx.data, report.ToJSON());
  EXPECT_EQ(tx.hash, tx.CalculateHash());
  EXPECT_EQ(tx.public_key, wallet_->public_key());

  Transaction unsigned_tx = tx;
  unsigned_tx.signature.clear();
  unsigned_tx.public_key.clear();
  // Posing as another validator: its address as sender, the hash made to fit.
  Transaction swapped = tx;
  swapped.from = other_->address();
  swapped.hash = swapped.CalculateHash();
  const std::string h = tx.hash.substr(0, 16);
  const struct {
    const Transaction* tx;
    std::string want;
  } cases[] = {
      {&tx, "ok"},
      {&unsigned_tx, "TX " + h + ": keine Signatur vorhanden"},
      {&swapped,
       "TX " + swapped.hash.substr(0, 16) + ": Public Key passt nicht zur Absender-Adresse"},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyText(*c.tx), c.want);
}

TEST(SlashTxTest, SlashRecordsAreUnsigned) {
  const SlashData s = Slash(9, "zide-target");
  const Transaction tx = CreateSlashTX("zide-target", 100, s, 1700000000);
  EXPECT_EQ(tx.type, "slash");
  EXPECT_EQ(tx.from, "");
  EXPECT_EQ(tx.to, "zide-target");
  EXPECT_EQ(tx.amount, 100u);
  EXPECT_EQ(tx.fee, 0u);
  EXPECT_EQ(tx.data, s.ToJSON());
  EXPECT_EQ(tx.hash, tx.CalculateHash());
  EXPECT_TRUE(tx.signature.empty());
  EXPECT_TRUE(tx.Verify().ok());
}

}  // namespace
}  // namespace zovuduv::core
