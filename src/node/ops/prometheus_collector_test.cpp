/*
 * Checks the Prometheus text that the manager and process collectors give out, by running a full
 * scrape and parsing it back into maps. Scrape registers a collector in a fresh registry, gathers,
 * writes the text form and splits it into samples, help and type lines, which the tests compare as
 * strings. The fixture builds a manager and an observability service on one shared clock, and
 * Collect wraps the manager in a collector whose sources a test can replace with lambdas. The last
 * two tests need no manager: one passes a null one, the other covers the process figures.
 */
#include "node/ops/prometheus_collector.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "node/manager/chain_manager_test_support.h"
#include "node/manager/operational_kinds.h"
#include "node/ops/observability_service.h"
#include "node/sync/network_tip.h"

namespace zovuduv::node {
namespace {

// A scrape's samples ("name{labels}" -> value text) and its HELP and TYPE lines by name.
struct Scraped {
  // Keyed by the series exactly as written, labels included, so a labelled family has one entry
  // per label set. The other two maps are keyed by the bare family name.
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> help;
  std::map<std::string, std::string> type;

  // Looks in help because a labelled family has no sample under its bare name: the build info
  // sample is stored as zovuduv_build_info{version="0.30.22"}.
  bool Has(const std::string& family) const { return help.contains(family); }
  // The marker for a missing series can't equal a written number, so a test can expect "<absent>"
  // in the same place as an ordinary value.
  std::string At(const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? "<absent>" : it->second;
  }
};

// A new registry per call means that collectors describing the same names can't clash from one
// scrape to the next.
Scraped Scrape(const std::shared_ptr<util::MetricCollector>& c) {
  util::MetricRegistry r;
  EXPECT_TRUE(r.Register(c).ok());
  util::Result<std::vector<util::MetricFamily>> got = r.Gather();
  EXPECT_TRUE(got.ok());
  Scraped out;
  // A failed result holds no families to write, so an empty Scraped goes back. The EXPECT above
  // has already marked the test as failed.
  if (!got.ok()) return out;
  std::istringstream in(util::WriteMetricsText(*got));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // The prefix is seven characters long, so the name starts at 7 and runs to the next blank.
      // For zovuduv_light_mode, 18 characters, sp is 25, and the help text after it keeps its own
      // blanks.
      const size_t sp = line.find(' ', 7);
      out.help[line.substr(7, sp - 7)] = line.substr(sp + 1);
    } else if (line.rfind("# TYPE ", 0) == 0) {
      const size_t sp = line.find(' ', 7);
      out.type[line.substr(7, sp - 7)] = line.substr(sp + 1);
    } else {
      // Splits at the last blank, since a label value may contain blanks itself. This relies on
      // the value being the last token: a timestamp after it would be taken for the value.
      const size_t sp = line.rfind(' ');
      out.samples[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  return out;
}

// The metric table: name, type and the exact help text.
const std::vector<std::vector<std::string>>& Table() {
  // Built on first use and never destroyed, so the returned reference stays valid until the
  // process ends. The first test reads rows by position (0 name, 1 type, 2 help) and compares the
  // help text in full, so a change of wording in the collector must be made here too.
  static const auto* const kTable = new std::vector<std::vector<std::string>>{
      {"zovuduv_build_info", "gauge", "Zovuduv binary version (value 1)."},
      {"zovuduv_light_mode", "gauge", "1 if API runs in wallet-only light mode."},
      {"zovuduv_active_validators", "gauge", "Active validators in consensus view."},
      {"zovuduv_remote_peer_connections_sum", "gauge",
       "Sum of libp2p peers across local mining nodes."},
      {"zovuduv_mining_nodes", "gauge", "Local nodes configured to mine."},
      {"zovuduv_catch_up_active", "gauge", "1 if manager catch-up / IBD mode is active."},
      {"zovuduv_local_chain_height", "gauge", "Highest block index among local mining nodes."},
      {"zovuduv_network_tip_height_peers", "gauge",
       "Max chain height seen on fresh peer samples (mining node with P2P)."},
      {"zovuduv_blocks_behind_network", "gauge", "Peer tip minus local height when peer is ahead."},
      {"zovuduv_peer_height_sample_ok", "gauge",
       "1 if at least one recent peer height was used for tip comparison."},
      {"zovuduv_fork_detected", "gauge", "1 if a fork was detected (manager flag)."},
      {"zovuduv_pending_transactions_max", "gauge",
       "Max mempool pending tx count across distinct blockchains (local nodes)."},
      {"zovuduv_round_trend_total_rounds", "gauge",
       "Consensus rounds recorded in the configured trend window."},
      {"zovuduv_round_trend_successful_rounds", "gauge", "Successful rounds in the trend window."},
      {"zovuduv_round_trend_no_peers_rounds", "gauge", "Rounds with no peers in the trend window."},
      {"zovuduv_round_trend_retry_rounds", "gauge",
       "Rounds counted as retries in the trend window."},
      {"zovuduv_round_trend_block_rate_per_minute", "gauge",
       "Estimated block rate from successful rounds in the trend window."},
      {"zovuduv_round_trend_retry_quote_percent", "gauge",
       "Share of rounds with retries in the trend window (percent)."},
      {"zovuduv_round_trend_no_peers_share_percent", "gauge",
       "Share of NO_PEERS rounds in the trend window (percent)."},
      {"zovuduv_round_result_window_count", "gauge",
       "Round results in the trend window by result label (sliding window, not a monotonic "
       "counter)."},
      {"zovuduv_operational_events_30m_total", "gauge",
       "Sum of operational metric events in the last 30 minutes."},
      {"zovuduv_mining_nodes_met_min_target_peers_percent", "gauge",
       "Percent of mining nodes that reached min target peer count."},
      {"zovuduv_chain_slow_blocks_last30", "gauge",
       "Blocks taking longer than 2x BlockInterval in the last 30 blocks (leader-timeout "
       "indicator)."},
      {"zovuduv_chain_leader_skips_last30", "gauge",
       "Likely leader-skip events (block gap > BlockTimingSlowThreshold+10s) in the last 30 "
       "blocks."},
      {"zovuduv_network_seeds_offline_count", "gauge",
       "Number of configured seed hosts currently unreachable via HTTP."},
      {"zovuduv_network_remote_propagation_latency_avg_ms", "gauge",
       "Mean EMA block propagation delay (ms) across remote validators with latency samples: "
       "receive time minus block timestamp."},
      {"zovuduv_network_remote_propagation_latency_validators", "gauge",
       "Number of remote validators contributing to remote_propagation_latency_avg_ms."},
      {"zovuduv_network_remote_ping_rtt_avg_ms", "gauge",
       "Mean EMA ping/pong round-trip time (ms) across remote validators with RTT samples."},
      {"zovuduv_network_remote_ping_rtt_validators", "gauge",
       "Number of remote validators contributing to remote_ping_rtt_avg_ms."},
      {"zovuduv_backup_enabled", "gauge",
       "1 if incremental chain backup is active (archive node on this process)."},
      {"zovuduv_backup_last_verify_conclusive", "gauge",
       "1 if the last hash spot-check had a full seed response for every sample."},
      {"zovuduv_backup_last_verify_ok", "gauge",
       "1 if last conclusive check matched all hashes (no silent OK on seed outage)."},
      {"zovuduv_backup_verify_stale", "gauge",
       "1 if no successful verify yet despite backups, or last success older than policy."},
      {"zovuduv_backup_seconds_since_successful_verify", "gauge",
       "Seconds since last conclusive all-OK hash check, or -1 if never."},
      {"zovuduv_backup_integrity_audit_lines_total", "counter",
       "Monotonic count of successful backup integrity audit lines appended (process lifetime; "
       "resets on restart)."},
      {"zovuduv_seed_chain_contiguous_from_genesis", "gauge",
       "On seed hosts: 1 if BlockDB has been checked and has no gaps from genesis. Absent on "
       "non-seeds."},
  };
  return *kTable;
}

const std::vector<std::string> kTrendGauges = {
    "zovuduv_round_trend_total_rounds",          "zovuduv_round_trend_successful_rounds",
    "zovuduv_round_trend_no_peers_rounds",       "zovuduv_round_trend_retry_rounds",
    "zovuduv_round_trend_block_rate_per_minute", "zovuduv_round_trend_retry_quote_percent",
    "zovuduv_round_trend_no_peers_share_percent"};
// The families that go missing as a group when backup is not enabled. zovuduv_backup_enabled is
// left out because it is still sent then, with the value 0.
const std::vector<std::string> kBackupDetails = {
    "zovuduv_backup_last_verify_conclusive", "zovuduv_backup_last_verify_ok",
    "zovuduv_backup_verify_stale", "zovuduv_backup_seconds_since_successful_verify",
    "zovuduv_backup_integrity_audit_lines_total"};

// The service and the manager both take clock_, so the times stamped on rounds and events and the
// cutoffs of the windows that count them come from one source.
class PrometheusCollectorTest : public testing::ChainManagerTest {
 protected:
  // The order matters: the service is made first because the manager's options carry it, and
  // Attach comes last because it needs the finished manager.
  PrometheusCollectorTest() {
    ObservabilityOptions o;
    o.clock = &clock_;
    obs_ = MakeObservability(std::move(o));
    ManagerOptions m;
    m.clock = &clock_;
    m.node_options = NodeTemplate();
    m.services = rec_->AsServices(rec_);
    m.services.observability = obs_;
    m.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    mgr_ = std::make_unique<Manager>(std::move(m));
    mgr_->set_data_dir(tmp_.path());
    obs_->Attach(mgr_.get());
  }
  // Builds a new collector per call over the same manager, so rounds and events recorded earlier
  // in a test show up in later calls. The version is fixed to keep the build info label
  // predictable.
  Scraped Collect(PrometheusSources s = {}, bool light = false) {
    return Scrape(NewManagerPrometheusCollector(&mgr(), light, std::move(s), "0.30.22"));
  }
  std::shared_ptr<ObservabilityService> obs_;
};

// Drives the manager into a known state, replaces the network sync source alone, and then checks
// the scrape twice: names, types and help against the whole table, and selected values one by one.
TEST_F(PrometheusCollectorTest, ScrapeOfThreeNodesCarriesEveryTableRowTheStateAllows) {
  ASSERT_NE(Local("v1", 5, 0), nullptr);
  ASSERT_NE(Local("p1", 5, 1), nullptr);
  ASSERT_NE(Local("p2", 5, 2), nullptr);
  // Of the three nodes, v1 alone is given the validator role here, and the mining node gauge is
  // expected to be 1 below.
  ASSERT_TRUE(mgr().ForceSetNodeRole("v1", "validator").ok());
  // Two successes and one round without peers give 3 total, 2 successful and 1 no-peers round, and
  // a share of 1 * 100 / 3 percent.
  for (const char* result : {"MINED", "MINED", "NO_PEERS"}) {
    RoundResult r;
    r.height = 6;
    r.result = result;
    mgr().RecordRoundMetricFromResult(r);
  }
  mgr().RecordOperationalMetric(kOpWalletSendOk);
  mgr().RecordOperationalMetric(kOpWalletSendOk);
  // An unknown kind still counts towards the sum of events: two wallet sends plus this one make
  // the 3 expected below.
  mgr().RecordOperationalMetric("not_in_the_table");
  PrometheusSources s;
  s.network_sync = [] {
    // The figures agree with each other (9 - 5 = 4). The peer sample flag is not set here, and its
    // gauge is expected to be 0 even though a peer tip is given.
    NetworkSyncMetrics m;
    m.catch_up_active = true;
    m.local_chain_height = 5;
    m.network_tip_height_peers = 9;
    m.blocks_behind_network = 4;
    return m.ToJson();
  };
  const Scraped got = Collect(std::move(s));

  // Without a backup manager and on no seed position, six rows have no sample.
  std::set<std::string> absent(kBackupDetails.begin(), kBackupDetails.end());
  // Added by itself because this row depends on the seed state, not on backup.
  absent.insert("zovuduv_seed_chain_contiguous_from_genesis");
  for (const auto& row : Table()) {
    SCOPED_TRACE(row[0]);
    if (absent.contains(row[0])) {
      EXPECT_FALSE(got.Has(row[0]));
      continue;
    }
    // Fatal on purpose: the lookups with at() below would throw for a family that is missing.
    ASSERT_TRUE(got.Has(row[0]));
    EXPECT_EQ(got.help.at(row[0]), row[2]);
    EXPECT_EQ(got.type.at(row[0]), row[1]);
  }
  // The loop proves that the expected rows are there; the count proves that nothing else is. With
  // 36 rows and 6 absent ones, exactly 30 families must come out, so a family added to this scrape
  // needs a row in the table.
  EXPECT_EQ(got.help.size(), Table().size() - absent.size());

  EXPECT_EQ(got.At("zovuduv_build_info{version=\"0.30.22\"}"), "1");
  EXPECT_EQ(got.At("zovuduv_light_mode"), "0");
  EXPECT_EQ(got.At("zovuduv_mining_nodes"), "1");
  EXPECT_EQ(got.At("zovuduv_catch_up_active"), "1");
  EXPECT_EQ(got.At("zovuduv_local_chain_height"), "5");
  EXPECT_EQ(got.At("zovuduv_network_tip_height_peers"), "9");
  EXPECT_EQ(got.At("zovuduv_blocks_behind_network"), "4");
  EXPECT_EQ(got.At("zovuduv_peer_height_sample_ok"), "0");
  EXPECT_EQ(got.At("zovuduv_round_trend_total_rounds"), "3");
  EXPECT_EQ(got.At("zovuduv_round_trend_successful_rounds"), "2");
  EXPECT_EQ(got.At("zovuduv_round_trend_no_peers_rounds"), "1");
  EXPECT_EQ(got.At("zovuduv_round_trend_no_peers_share_percent"),
            "33.333333333333336");  // 1 of 3
  // The histogram has one series per distinct result label, so its values add up to the total of 3
  // rounds.
  EXPECT_EQ(got.At("zovuduv_round_result_window_count{result=\"MINED\"}"), "2");
  EXPECT_EQ(got.At("zovuduv_round_result_window_count{result=\"NO_PEERS\"}"), "1");
  EXPECT_EQ(got.At("zovuduv_operational_events_30m_total"), "3");
  EXPECT_EQ(got.At("zovuduv_backup_enabled"), "0");
  EXPECT_EQ(got.At("zovuduv_chain_slow_blocks_last30"), "0");
  EXPECT_EQ(got.At("zovuduv_network_seeds_offline_count"), "0");
  // No engine samples yet: not measured.
  EXPECT_EQ(got.At("zovuduv_network_remote_propagation_latency_avg_ms"), "0");
  EXPECT_EQ(got.At("zovuduv_network_remote_ping_rtt_validators"), "0");
}

// Runs a table of source states through one fixture. The cases record no rounds or events, so they
// can't disturb each other, and what differs between them comes from the replaced sources and the
// light flag.
TEST_F(PrometheusCollectorTest, EdgeStatesOfTheSources) {
  using boost::json::object;
  struct Case {
    const char* name;
    // Edits a default PrometheusSources. A case that leaves it untouched tests what the collector
    // does without replacements.
    std::function<void(PrometheusSources&)> set;
    bool light = false;
    std::map<std::string, std::string> want;  // series -> value ("<absent>": no sample)
    // Families that must not appear at all. Checking the name rather than one series also covers
    // labelled families, whose label values would otherwise have to be guessed.
    std::vector<std::string> absent_families;
    // Zero means the number is not checked, so a case expecting no families at all can't be
    // written with this field.
    size_t families = 0;  // when non-zero: exactly this many families
  };
  // Fields left out at the end of a case keep their defaults. In the empty history case the
  // percentages must be 0 rather than the result of a division by zero, and the result histogram
  // has no label to report, so its family disappears.
  const std::vector<Case> kCases = {
      {"light mode: only build info and light mode",
       [](PrometheusSources&) {},
       true,
       {{"zovuduv_build_info{version=\"0.30.22\"}", "1"}, {"zovuduv_light_mode", "1"}},
       {},
       2},
      {"empty round history",
       [](PrometheusSources&) {},
       false,
       {{"zovuduv_round_trend_total_rounds", "0"},
        {"zovuduv_round_trend_successful_rounds", "0"},
        {"zovuduv_round_trend_no_peers_rounds", "0"},
        {"zovuduv_round_trend_retry_rounds", "0"},
        {"zovuduv_round_trend_block_rate_per_minute", "0"},
        {"zovuduv_round_trend_retry_quote_percent", "0"},
        {"zovuduv_round_trend_no_peers_share_percent", "0"}},
       {"zovuduv_round_result_window_count"}},
      {"backup enabled",
       [](PrometheusSources& s) {
         // Covers several value kinds at once. A string where a boolean belongs reads as 0, -1.0
         // is written as "-1", and the largest uint64 is rounded to the nearest double, 2^64,
         // hence 1.8446744073709552e+19.
         s.backup_status = [] {
           return object{{"enabled", true},
                         {"last_verify_conclusive", true},
                         {"last_verify_ok", false},
                         {"verify_stale", "yes"},
                         {"seconds_since_successful_verify", -1.0},
                         {"integrity_audit_lines_total", uint64_t{18446744073709551615u}}};
         };
       },
       false,
       {{"zovuduv_backup_enabled", "1"},
        {"zovuduv_backup_last_verify_conclusive", "1"},
        {"zovuduv_backup_last_verify_ok", "0"},
        {"zovuduv_backup_verify_stale", "0"},  // not a boolean
        {"zovuduv_backup_seconds_since_successful_verify", "-1"},
        {"zovuduv_backup_integrity_audit_lines_total", "1.8446744073709552e+19"}}},
      {"backup status that says enabled as a string",
       [](PrometheusSources& s) {
         // The string "true" does not count as enabled, so the details stay absent even though
         // last_verify_ok is a proper boolean here.
         s.backup_status = [] { return object{{"enabled", "true"}, {"last_verify_ok", true}}; };
       },
       false,
       {{"zovuduv_backup_enabled", "0"}},
       kBackupDetails},
      {"latency aggregates not measured carry other values",
       [](PrometheusSources& s) {
         // Without measured set to true, the average and the validator count must both read 0,
         // although 120.5 and 4 are supplied.
         s.propagation_latency = [] {
           return object{{"measured", false},
                         {"avg_latency_ms", 120.5},
                         {"remote_validators_with_samples", 4}};
         };
         // The same rule with a string in place of the boolean: "true" does not count as measured,
         // so 9 and 2 are dropped as well.
         s.ping_rtt = [] {
           return object{
               {"measured", "true"}, {"avg_rtt_ms", 9}, {"remote_validators_with_samples", 2}};
         };
       },
       false,
       {{"zovuduv_network_remote_propagation_latency_avg_ms", "0"},
        {"zovuduv_network_remote_propagation_latency_validators", "0"},
        {"zovuduv_network_remote_ping_rtt_avg_ms", "0"},
        {"zovuduv_network_remote_ping_rtt_validators", "0"}}},
      {"latency aggregates measured",
       [](PrometheusSources& s) {
         s.propagation_latency = [] {
           return object{{"measured", true},
                         {"avg_latency_ms", 120.5},
                         {"remote_validators_with_samples", 4}};
         };
         // Signed and unsigned 64-bit integers are used here, next to the double and the plain int
         // above, to show that each kind of JSON number is read.
         s.ping_rtt = [] {
           return object{{"measured", true},
                         {"avg_rtt_ms", int64_t{9}},
                         {"remote_validators_with_samples", uint64_t{2}}};
         };
       },
       false,
       {{"zovuduv_network_remote_propagation_latency_avg_ms", "120.5"},
        {"zovuduv_network_remote_propagation_latency_validators", "4"},
        {"zovuduv_network_remote_ping_rtt_avg_ms", "9"},
        {"zovuduv_network_remote_ping_rtt_validators", "2"}}},
      {"source values of the wrong type read as 0",
       [](PrometheusSources& s) {
         // No value is converted: the number 1 is not taken as true, nor the string "12" as 12.
         // Null and an array read as 0 too, and the samples are still sent.
         s.network_sync = [] {
           return object{{"catch_up_active", 1},
                         {"local_chain_height", "12"},
                         {"network_tip_height_peers", nullptr},
                         {"blocks_behind_network", boost::json::array{1}},
                         {"peer_height_sample_ok", "true"}};
         };
         s.tx_pool = [] { return object{{"pending_tx_max_across_chains", "7"}}; };
         s.fork_status = [] { return object{{"fork_detected", 1}}; };
         // An empty object stands for a missing key, which gives 0 just as a value of the wrong
         // type does.
         s.peer_targets = [] { return object{}; };
       },
       false,
       {{"zovuduv_catch_up_active", "0"},
        {"zovuduv_local_chain_height", "0"},
        {"zovuduv_network_tip_height_peers", "0"},
        {"zovuduv_blocks_behind_network", "0"},
        {"zovuduv_peer_height_sample_ok", "0"},
        {"zovuduv_pending_transactions_max", "0"},
        {"zovuduv_fork_detected", "0"},
        {"zovuduv_mining_nodes_met_min_target_peers_percent", "0"}}},
      {"a seed before its first integrity check",
       [](PrometheusSources& s) {
         // Null means that no check has been made yet. The family must then be absent, because a 0
         // would report a gap that nobody has found.
         s.seed_chain_integrity = [] {
           return object{{"seed_host", true}, {"chain_contiguous_from_genesis", nullptr}};
         };
       },
       false,
       {},
       {"zovuduv_seed_chain_contiguous_from_genesis"}},
      {"a non-seed that reports a check",
       [](PrometheusSources& s) {
         // The seed flag decides first: a host that is not a seed sends nothing, even when a check
         // result of true is present.
         s.seed_chain_integrity = [] {
           return object{{"seed_host", false}, {"chain_contiguous_from_genesis", true}};
         };
       },
       false,
       {},
       {"zovuduv_seed_chain_contiguous_from_genesis"}},
      {"a checked seed with a gap",
       [](PrometheusSources& s) {
         // Once a seed has been checked, false becomes a real 0 sample, which sets it apart from
         // the unchecked seed above.
         s.seed_chain_integrity = [] {
           return object{{"seed_host", true}, {"chain_contiguous_from_genesis", false}};
         };
       },
       false,
       {{"zovuduv_seed_chain_contiguous_from_genesis", "0"}}},
      {"a checked seed without gaps, block timing and offline seeds",
       [](PrometheusSources& s) {
         s.seed_chain_integrity = [] {
           return object{{"seed_host", true}, {"chain_contiguous_from_genesis", true}};
         };
         // Slow blocks come first and leader skips second, as the expected 3 and 1 below show.
         s.block_timing = [] { return BlockTimingStats{3, 1}; };
         s.seeds_offline = [] { return 2; };
       },
       false,
       {{"zovuduv_seed_chain_contiguous_from_genesis", "1"},
        {"zovuduv_chain_slow_blocks_last30", "3"},
        {"zovuduv_chain_leader_skips_last30", "1"},
        {"zovuduv_network_seeds_offline_count", "2"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PrometheusSources s;
    // Must run before the sources are moved into the collector; s is not used after that.
    c.set(s);
    const Scraped got = Collect(std::move(s), c.light);
    for (const auto& [series, value] : c.want) EXPECT_EQ(got.At(series), value) << series;
    for (const std::string& f : c.absent_families) EXPECT_FALSE(got.Has(f)) << f;
    if (c.families != 0) {
      EXPECT_EQ(got.help.size(), c.families);
      // Equal counts of families and samples mean one sample per family, so light mode can't slip
      // in a family without a value or with several.
      EXPECT_EQ(got.samples.size(), c.families);
    }
  }
}

// A null manager must give a collector that still registers and gathers without error, since
// Scrape checks both, yet contributes no descriptions and no samples.
TEST(PrometheusCollectorNoManagerTest, DescribesAndSendsNothing) {
  auto c = NewManagerPrometheusCollector(nullptr, false);
  std::vector<const util::MetricDesc*> described;
  c->Describe(&described);
  EXPECT_TRUE(described.empty());
  EXPECT_TRUE(Scrape(c).samples.empty());
}

// Works from the inside out: the parser on fixed text, then the collector on figures that are
// partly set, then the reader on the running process.
TEST(ProcessFiguresTest, ParsesStatAndLeavesOutWhatIsMissing) {
  // pid (comm) state ppid ... with a command name holding blanks and parentheses.
  const std::string stat =
      "4242 (zo vu) (x)) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 150 0 0 20 0 7 0 12000 "
      "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  ProcessFigures f;
  // The arguments are 100 ticks per second, pages of 4096 bytes and the boot time in Unix seconds.
  // Because the command name contains ") (", the fields have to be counted from the last closing
  // parenthesis.
  ASSERT_TRUE(ParseProcStat(stat, 100, 4096, 1700000000, &f));
  EXPECT_EQ(f.cpu_seconds, 4.0);  // (250 + 150) ticks
  EXPECT_EQ(f.threads, 7);
  // The start field holds 12000 ticks since boot: 12000 / 100 = 120 seconds, added to the boot
  // time.
  EXPECT_EQ(f.start_time_seconds, 1700000120.0);
  EXPECT_EQ(f.virtual_bytes, 104857600);
  EXPECT_EQ(f.resident_bytes, 2560.0 * 4096);

  // In order: empty text, no parentheses around the name, too few fields, and a line of sufficient
  // length with "ab" where the user ticks belong.
  for (const char* bad : {"", "4242 zovuduv S 1", "4242 (z) S 1 2 3",
                          "4242 (z) S 1 4242 4242 0 -1 "
                          "x 1 0 0 0 ab 150 0 0 20 0 7 0 "
                          "1 1 1"}) {
    ProcessFigures g;
    EXPECT_FALSE(ParseProcStat(bad, 100, 4096, 0, &g)) << bad;
  }

  // Two figures are set and the others keep their defaults, which the collector must treat as
  // unknown.
  ProcessFigures partial;
  partial.cpu_seconds = 1.5;
  partial.open_fds = 12;
  const Scraped got = Scrape(NewProcessCollector([partial] { return partial; }));
  // Compares the whole map, so an unset figure that came out as a 0 or any other sample would fail
  // the test.
  EXPECT_EQ(got.samples, (std::map<std::string, std::string>{{"process_cpu_seconds_total", "1.5"},
                                                             {"process_open_fds", "12"}}));
  EXPECT_EQ(got.type.at("process_cpu_seconds_total"), "counter");

  // This process has them all.
  const ProcessFigures real = ReadProcessFigures();
  EXPECT_GT(real.resident_bytes, 0);
  EXPECT_GE(real.threads, 1);
  EXPECT_GE(real.open_fds, 3);  // at least the standard streams
  EXPECT_GT(real.start_time_seconds, 0);
}

}  // namespace
}  // namespace zovuduv::node
