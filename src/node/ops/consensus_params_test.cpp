/*
 * Checks the rows built by ConsensusParamGroups against fixed expectations and against the code
 * that uses the same numbers. One test pins titles, row counts and selected values, another feeds
 * the strike limit from StrikeMaxForPoolSize, and the last compares the trend thresholds with
 * ComputeRoundTrend and TrendReference. The tests flatten the groups through Rows, so a row is
 * looked up by key whichever group holds it.
 */
#include "node/ops/consensus_params.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "node/manager/pos_metrics.h"
#include "node/ops/consensus_overview.h"
#include "node/ops/round_metrics.h"

namespace zovuduv::node {
namespace {

// Every row by key.
std::map<std::string, boost::json::object> Rows(const boost::json::array& groups) {
  // Rows are copied into the map, so the result outlives the array it came from. A repeated key
  // overwrites the earlier row and shrinks the map.
  std::map<std::string, boost::json::object> out;
  for (const auto& g : groups) {
    for (const auto& r : g.at("rows").as_array()) {
      out[std::string(r.at("key").as_string())] = r.as_object();
    }
  }
  return out;
}

TEST(ConsensusParamsTest, SevenGroupsOfFixedRows) {
  const boost::json::array groups = ConsensusParamGroups(30);
  const std::pair<const char*, size_t> want[] = {
      {"Block & Timing", 7},      {"Validator & Leader-Pool", 16},          {"P2P", 4},
      {"Sync & Catch-up", 6},     {"PreCommit, Leader-Strikes & Pause", 9}, {"On-Chain-Strikes", 6},
      {"Trend-Ampel (30 Min)", 9}};
  // A wrong group count stops the test here, because the loop below indexes `want` by group.
  ASSERT_EQ(groups.size(), 7u);
  for (size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups[i].at("title").as_string(), want[i].first);
    EXPECT_EQ(groups[i].at("rows").as_array().size(), want[i].second) << want[i].first;
  }
  const auto rows = Rows(groups);
  // The row counts add up to 7+16+4+6+9+6+9 = 57, so a smaller map means that two rows share a
  // key.
  EXPECT_EQ(rows.size(), 57u) << "keys are unique";
  EXPECT_FALSE(rows.at("max_consecutive_same_miner").contains("unit"));
  EXPECT_EQ(rows.at("block_interval_sec").at("unit").as_string(), "s");
  EXPECT_EQ(rows.at("block_interval_sec").at("value").as_int64(), 30);
  EXPECT_EQ(rows.at("block_reward_zide").at("value").as_int64(), 5);
  EXPECT_EQ(rows.at("max_transactions_per_block").at("value").as_int64(), 100);
  EXPECT_EQ(rows.at("validator_pause_max_duration_blocks").at("value").as_int64(), 720);
  EXPECT_EQ(rows.at("pre_commit_strikes_max").at("value").as_int64(), 6);
  EXPECT_EQ(rows.at("min_target_peers").at("value").as_int64(), 8);
  EXPECT_EQ(rows.at("on_chain_max_strikes").at("soll").as_string(),
            "Skaliert mit Validator-Anzahl (10-30)");
  // The JSON kind matters as well as the number: as_double() in the threshold test throws on a
  // value stored as an integer.
  EXPECT_TRUE(rows.at("trend_retry_quote_green_max").at("value").is_double());
  EXPECT_TRUE(rows.at("round_trend_window_min").at("value").is_int64());
}

TEST(ConsensusParamsTest, StrikeLimitIsReadLiveFromThePoolSize) {
  // Covers an empty pool, both ends of the range (30 and 10), a value in between, and the step
  // from 11 to 10 between pools of 219 and 220.
  const std::pair<int64_t, int64_t> cases[] = {{0, 30},   {20, 30},  {45, 28},
                                               {219, 11}, {220, 10}, {500, 10}};
  for (const auto& [pool, limit] : cases) {
    SCOPED_TRACE(pool);
    const auto rows = Rows(ConsensusParamGroups(StrikeMaxForPoolSize(pool)));
    EXPECT_EQ(rows.at("on_chain_max_strikes").at("value").as_int64(), limit);
  }
}

TEST(ConsensusParamsTest, TrendThresholdsAreOneSet) {
  const auto rows = Rows(ConsensusParamGroups(30));
  // No events are needed, since only the thresholds and the window length of the result are read.
  const RoundTrendMetrics trend = ComputeRoundTrend({});
  const boost::json::object ref = TrendReference();
  const struct {
    const char* row;
    const char* ref;
    double trend;
  } cases[] = {
      {"trend_block_rate_green_min", "block_rate_green_min", trend.block_rate.good},
      {"trend_block_rate_yellow_min", "block_rate_yellow_min", trend.block_rate.warning},
      {"trend_retry_quote_green_max", "retry_quote_green_max", trend.retry_quote.good},
      {"trend_retry_quote_yellow_max", "retry_quote_yellow_max", trend.retry_quote.warning},
      {"trend_no_peers_share_green_max", "no_peers_share_green_max", trend.no_peers_share.good},
      {"trend_no_peers_share_yellow_max", "no_peers_share_yellow_max",
       trend.no_peers_share.warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(rows.at(c.row).at("value").as_double(), c.trend);
    EXPECT_EQ(ref.at(c.ref).as_double(), c.trend);
  }
  // Matches the 30 second block interval: 60 / 30 = 2 blocks per minute.
  EXPECT_EQ(ref.at("expected_blocks_per_min").as_double(), 2.0);
  EXPECT_EQ(ref.at("window_minutes").as_int64(), trend.window_minutes);
  EXPECT_EQ(rows.at("round_trend_window_min").at("value").as_int64(), trend.window_minutes);
}

}  // namespace
}  // namespace zovuduv::node
