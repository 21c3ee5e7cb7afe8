/*
 * Turns the manager's live state and the process's own kernel figures into metric samples for a
 * scrape. The manager collector builds its descriptors from a static table, fills gaps in the
 * caller's source callbacks with ones that read the manager, and on a scrape calls them and picks
 * numbers and flags out of the returned JSON objects by key. The process collector works from a
 * plain struct of figures taken from procfs, the resource limits and the allocator, and skips
 * negative ones. Both leave their descriptors unchanged after construction, since Describe hands
 * out pointers to them.
 */
#include "node/ops/prometheus_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <boost/json/value.hpp>

#include "config/version.h"
#include "node/manager/vitals.h"
#include "node/ops/consensus_overview.h"
#include "node/sync/network_tip.h"

namespace zovuduv::node {
namespace {

using util::MetricDesc;
using util::MetricType;

constexpr std::string_view kNamespace = "zovuduv";

// The rows of the metric table, in order; the index of each is its row number minus one.
enum MetricRow : size_t {
  kBuildInfo,
  kLightMode,
  kActiveValidators,
  kRemotePeerConnectionsSum,
  kMiningNodes,
  kCatchUpActive,
  kLocalChainHeight,
  kNetworkTipHeightPeers,
  kBlocksBehindNetwork,
  kPeerHeightSampleOk,
  kForkDetected,
  kPendingTxMax,
  kRoundTrendTotalRounds,
  kRoundTrendSuccessful,
  kRoundTrendNoPeers,
  kRoundTrendRetries,
  kRoundTrendBlockRatePerMin,
  kRoundTrendRetryQuotePercent,
  kRoundTrendNoPeersSharePercent,
  kRoundResultWindowCount,
  kOperationalEvents30mTotal,
  kMiningNodesMetMinTargetPercent,
  kSlowBlocksLast30,
  kLeaderSkipsLast30,
  kSeedsOffline,
  kNetworkRemotePropagationAvgMs,
  kNetworkRemotePropagationPeers,
  kNetworkRemotePingRttAvgMs,
  kNetworkRemotePingRttPeers,
  kBackupEnabled,
  kBackupLastVerifyConclusive,
  kBackupLastVerifyOK,
  kBackupVerifyStale,
  kBackupSecSinceSuccess,
  kBackupIntegrityAuditLinesTotal,
  kSeedChainContiguous,
  // Doubles as the size of kRows, so it must stay last. A new metric needs an enumerator and a
  // table entry at the same position.
  kRowCount,
};

// A row that names a label must also spell out its type, because the label follows it in the
// initialiser; an unlabelled gauge needs just the first three values.
struct MetricRowSpec {
  std::string_view subsystem;
  std::string_view name;
  std::string_view help;
  MetricType type = MetricType::kGauge;
  std::string_view label;  // empty: none
};

// Position alone ties a row to its MetricRow value, so swapping two rows would publish figures
// under the wrong names without a compile error. Too many rows fail to compile, but too few leave
// blank specs at the end. The 30-minute event total is a gauge in spite of its suffix, because a
// sliding sum can fall.
constexpr MetricRowSpec kRows[kRowCount] = {
    {"", "build_info", "Zovuduv binary version (value 1).", MetricType::kGauge, "version"},
    {"", "light_mode", "1 if API runs in wallet-only light mode."},
    {"", "active_validators", "Active validators in consensus view."},
    {"", "remote_peer_connections_sum", "Sum of libp2p peers across local mining nodes."},
    {"", "mining_nodes", "Local nodes configured to mine."},
    {"", "catch_up_active", "1 if manager catch-up / IBD mode is active."},
    {"", "local_chain_height", "Highest block index among local mining nodes."},
    {"", "network_tip_height_peers",
     "Max chain height seen on fresh peer samples (mining node with P2P)."},
    {"", "blocks_behind_network", "Peer tip minus local height when peer is ahead."},
    {"", "peer_height_sample_ok",
     "1 if at least one recent peer height was used for tip comparison."},
    {"", "fork_detected", "1 if a fork was detected (manager flag)."},
    {"", "pending_transactions_max",
     "Max mempool pending tx count across distinct blockchains (local nodes)."},
    {"round_trend", "total_rounds", "Consensus rounds recorded in the configured trend window."},
    {"round_trend", "successful_rounds", "Successful rounds in the trend window."},
    {"round_trend", "no_peers_rounds", "Rounds with no peers in the trend window."},
    {"round_trend", "retry_rounds", "Rounds counted as retries in the trend window."},
    {"round_trend", "block_rate_per_minute",
     "Estimated block rate from successful rounds in the trend window."},
    {"round_trend", "retry_quote_percent",
     "Share of rounds with retries in the trend window (percent)."},
    {"round_trend", "no_peers_share_percent",
     "Share of NO_PEERS rounds in the trend window (percent)."},
    {"", "round_result_window_count",
     "Round results in the trend window by result label (sliding window, not a monotonic "
     "counter).",
     MetricType::kGauge, "result"},
    {"", "operational_events_30m_total",
     "Sum of operational metric events in the last 30 minutes."},
    {"", "mining_nodes_met_min_target_peers_percent",
     "Percent of mining nodes that reached min target peer count."},
    {"chain", "slow_blocks_last30",
     "Blocks taking longer than 2x BlockInterval in the last 30 blocks (leader-timeout "
     "indicator)."},
    {"chain", "leader_skips_last30",
     "Likely leader-skip events (block gap > BlockTimingSlowThreshold+10s) in the last 30 "
     "blocks."},
    {"network", "seeds_offline_count",
     "Number of configured seed hosts currently unreachable via HTTP."},
    {"network", "remote_propagation_latency_avg_ms",
     "Mean EMA block propagation delay (ms) across remote validators with latency samples: "
     "receive time minus block timestamp."},
    {"network", "remote_propagation_latency_validators",
     "Number of remote validators contributing to remote_propagation_latency_avg_ms."},
    {"network", "remote_ping_rtt_avg_ms",
     "Mean EMA ping/pong round-trip time (ms) across remote validators with RTT samples."},
    {"network", "remote_ping_rtt_validators",
     "Number of remote validators contributing to remote_ping_rtt_avg_ms."},
    {"backup", "enabled",
     "1 if incremental chain backup is active (archive node on this process)."},
    {"backup", "last_verify_conclusive",
     "1 if the last hash spot-check had a full seed response for every sample."},
    {"backup", "last_verify_ok",
     "1 if last conclusive check matched all hashes (no silent OK on seed outage)."},
    {"backup", "verify_stale",
     "1 if no successful verify yet despite backups, or last success older than policy."},
    {"backup", "seconds_since_successful_verify",
     "Seconds since last conclusive all-OK hash check, or -1 if never."},
    {"backup", "integrity_audit_lines_total",
     "Monotonic count of successful backup integrity audit lines appended (process lifetime; "
     "resets on restart).",
     MetricType::kCounter},
    {"", "seed_chain_contiguous_from_genesis",
     "On seed hosts: 1 if BlockDB has been checked and has no gaps from genesis. Absent on "
     "non-seeds."},
};

// Fills every unset source from the manager.
PrometheusSources Complete(Manager* m, PrometheusSources s) {
  // Without a manager the unset members stay empty, and calling an empty std::function throws.
  // Collect returns early on a null manager, so it never reaches one.
  if (m == nullptr) return s;
  // A source given by the caller wins, since a default is installed only where the member is
  // empty. The lambdas copy the pointer, not the figures, and read the manager when they are
  // called.
  if (!s.active_validators) {
    s.active_validators = [m] { return m->engine().GetActiveValidatorCount(); };
  }
  if (!s.remote_peer_connections_sum) {
    s.remote_peer_connections_sum = [m] { return SumMiningRemotePeerConnections(*m); };
  }
  if (!s.mining_nodes) s.mining_nodes = [m] { return MiningNodesCount(*m); };
  if (!s.network_sync) s.network_sync = [] { return NetworkSyncMetrics{}.ToJson(); };
  if (!s.fork_status) s.fork_status = [m] { return m->GetForkStatus(); };
  if (!s.tx_pool) s.tx_pool = [m] { return AggregateTxPoolSnapshot(*m); };
  if (!s.round_trend) s.round_trend = [m] { return m->GetRoundTrendMetrics30m(); };
  if (!s.round_histogram) s.round_histogram = [m] { return m->GetRoundResultHistogram30m(); };
  if (!s.operational_counts) {
    s.operational_counts = [m] { return m->OperationalMetricCounts30m(); };
  }
  if (!s.peer_targets) s.peer_targets = [m] { return MiningPeerTargetStats(*m); };
  if (!s.block_timing) s.block_timing = [m] { return m->GetBlockTimingStats(); };
  if (!s.seeds_offline) s.seeds_offline = [m] { return m->SeedsOfflineCount(); };
  if (!s.propagation_latency) {
    s.propagation_latency = [m] { return m->engine().GetRemotePropagationLatencyAggregate(); };
  }
  if (!s.ping_rtt) s.ping_rtt = [m] { return m->engine().GetRemotePingRTTAggregate(); };
  // With this flag false, Collect sends 0 for the enabled row and leaves out the other five backup
  // rows.
  if (!s.backup_status) s.backup_status = [] { return boost::json::object{{"enabled", false}}; };
  if (!s.seed_chain_integrity) {
    s.seed_chain_integrity = [m] { return m->GetSeedChainIntegrity(); };
  }
  return s;
}

// The pointer refers into the map, so it is valid only while that object lives unchanged. Null
// stands for a missing map or key, whereas a stored JSON null gives a real pointer and is left to
// the callers' type checks.
const boost::json::value* Entry(const boost::json::object* map, std::string_view key) {
  if (map == nullptr) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->value();
}

}  // namespace

double MetricNumber(const boost::json::object* map, std::string_view key) {
  const boost::json::value* v = Entry(map, key);
  if (v == nullptr) return 0;
  // Boost.JSON holds an integer as int64 or uint64, so both need a case besides double. The
  // conversion is exact for magnitudes up to 2^53. A boolean lands in the default branch: true
  // reads as 0 here and has to go through MetricFlag.
  switch (v->kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(v->get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v->get_uint64());
    case boost::json::kind::double_:
      return v->get_double();
    default:
      return 0;
  }
}

double MetricFlag(const boost::json::object* map, std::string_view key) {
  const boost::json::value* v = Entry(map, key);
  // get_bool requires a value that holds a boolean, so the kind test has to come first. The number
  // 1 therefore reads as 0.
  return v != nullptr && v->is_bool() && v->get_bool() ? 1 : 0;
}

// Completing the sources and building the descriptors here leaves no member to write later, which
// is what lets the const Collect run in parallel without a lock around them.
ManagerPrometheusCollector::ManagerPrometheusCollector(Manager* manager, bool light_mode,
                                                       PrometheusSources sources,
                                                       std::string version)
    : manager_(manager),
      light_mode_(light_mode),
      version_(version.empty() ? std::string(config::BuildVersion()) : std::move(version)),
      sources_(Complete(manager, std::move(sources))) {
  descs_.reserve(kRowCount);
  for (const MetricRowSpec& r : kRows) {
    MetricDesc d;
    d.name = util::MetricName(kNamespace, r.subsystem, r.name);
    d.help = std::string(r.help);
    d.type = r.type;
    // Only build_info and round_result_window_count get a label name, so their samples must carry
    // exactly one label value and the samples of other rows none.
    if (!r.label.empty()) d.label_names.emplace_back(r.label);
    descs_.push_back(std::move(d));
  }
}

void ManagerPrometheusCollector::Describe(std::vector<const util::MetricDesc*>* out) const {
  if (manager_ == nullptr) return;
  for (const MetricDesc& d : descs_) out->push_back(&d);
}

void ManagerPrometheusCollector::Collect(util::MetricSink& sink) const {
  if (manager_ == nullptr) return;
  // Passes no label values, so it suits unlabelled rows only; the two labelled ones call sink.Add
  // directly.
  const auto send = [&](MetricRow row, double v) { sink.Add(descs_[row], v); };
  sink.Add(descs_[kBuildInfo], 1, {version_});
  send(kLightMode, light_mode_ ? 1 : 0);
  // Leaving here means that no source callback runs in light mode.
  if (light_mode_) return;

  // Each source once, one after the other: none is read under another's lock.
  const PrometheusSources& s = sources_;
  send(kActiveValidators, s.active_validators());
  send(kRemotePeerConnectionsSum, s.remote_peer_connections_sum());
  send(kMiningNodes, s.mining_nodes());
  // One object serves all five samples below, so heights and lag come from the same reading and
  // cannot drift apart between calls.
  const boost::json::object sync = s.network_sync();
  send(kCatchUpActive, MetricFlag(&sync, "catch_up_active"));
  send(kLocalChainHeight, MetricNumber(&sync, "local_chain_height"));
  send(kNetworkTipHeightPeers, MetricNumber(&sync, "network_tip_height_peers"));
  send(kBlocksBehindNetwork, MetricNumber(&sync, "blocks_behind_network"));
  send(kPeerHeightSampleOk, MetricFlag(&sync, "peer_height_sample_ok"));
  const boost::json::object fork = s.fork_status();
  send(kForkDetected, MetricFlag(&fork, "fork_detected"));
  const boost::json::object pool = s.tx_pool();
  send(kPendingTxMax, MetricNumber(&pool, "pending_tx_max_across_chains"));
  const RoundTrendMetrics trend = s.round_trend();
  send(kRoundTrendTotalRounds, trend.total_rounds);
  send(kRoundTrendSuccessful, trend.successful);
  send(kRoundTrendNoPeers, trend.no_peers);
  send(kRoundTrendRetries, trend.retries);
  send(kRoundTrendBlockRatePerMin, trend.block_rate.value);
  send(kRoundTrendRetryQuotePercent, trend.retry_quote.value);
  send(kRoundTrendNoPeersSharePercent, trend.no_peers_share.value);
  const std::map<std::string, int> histogram = s.round_histogram();
  double events = 0;
  // The kinds are merged into one total: counts of 2 and 3 give 5. The returned map is a temporary
  // that lives until the loop ends, so binding references to its entries is valid.
  for (const auto& [kind, n] : s.operational_counts()) events += n;
  send(kOperationalEvents30mTotal, events);
  const boost::json::object targets = s.peer_targets();
  send(kMiningNodesMetMinTargetPercent, MetricNumber(&targets, "mining_nodes_met_target_pct"));

  const BlockTimingStats timing = s.block_timing();
  send(kSlowBlocksLast30, static_cast<double>(timing.slow_blocks));
  send(kLeaderSkipsLast30, static_cast<double>(timing.leader_skips));
  send(kSeedsOffline, s.seeds_offline());

  // Shared by the two latency aggregates, which differ just in the key of their average. Unless
  // "measured" is true, both samples are sent as 0 instead of being left out, so a validator count
  // of 0 tells "no samples" from a real average of 0.
  const auto aggregate = [&](const boost::json::object& a, std::string_view avg_key, MetricRow avg,
                             MetricRow count) {
    const bool measured = MetricFlag(&a, "measured") == 1;
    send(avg, measured ? MetricNumber(&a, avg_key) : 0);
    send(count, measured ? MetricNumber(&a, "remote_validators_with_samples") : 0);
  };
  aggregate(s.propagation_latency(), "avg_latency_ms", kNetworkRemotePropagationAvgMs,
            kNetworkRemotePropagationPeers);
  aggregate(s.ping_rtt(), "avg_rtt_ms", kNetworkRemotePingRttAvgMs, kNetworkRemotePingRttPeers);

  const boost::json::object backup = s.backup_status();
  // A disabled backup sends the enabled row alone, so the verification rows are absent instead of
  // showing zeros that would look like failed checks.
  if (MetricFlag(&backup, "enabled") == 1) {
    send(kBackupEnabled, 1);
    send(kBackupLastVerifyConclusive, MetricFlag(&backup, "last_verify_conclusive"));
    send(kBackupLastVerifyOK, MetricFlag(&backup, "last_verify_ok"));
    send(kBackupVerifyStale, MetricFlag(&backup, "verify_stale"));
    // The -1 for "never verified" has to come from the source, because an absent key reads as 0.
    send(kBackupSecSinceSuccess, MetricNumber(&backup, "seconds_since_successful_verify"));
    send(kBackupIntegrityAuditLinesTotal, MetricNumber(&backup, "integrity_audit_lines_total"));
  } else {
    send(kBackupEnabled, 0);
  }

  const boost::json::object integrity = s.seed_chain_integrity();
  const boost::json::value* contiguous = Entry(&integrity, "chain_contiguous_from_genesis");
  // The entry is looked up directly because MetricFlag would turn a missing result into 0, the
  // same as a chain with gaps. The row thus has three states: 1 contiguous, 0 not contiguous, and
  // no sample when the host is no seed or the entry is not a boolean.
  if (MetricFlag(&integrity, "seed_host") == 1 && contiguous != nullptr && contiguous->is_bool()) {
    send(kSeedChainContiguous, contiguous->get_bool() ? 1 : 0);
  }

  // Each result label becomes a sample of the same descriptor: {"NO_PEERS": 2, "A": 5} gives two
  // samples, 2 and 5. A result absent from the map gets no sample, and an empty map sends nothing.
  for (const auto& [result, n] : histogram) sink.Add(descs_[kRoundResultWindowCount], n, {result});
}

std::shared_ptr<ManagerPrometheusCollector> NewManagerPrometheusCollector(Manager* manager,
                                                                          bool light_mode,
                                                                          PrometheusSources sources,
                                                                          std::string version) {
  return std::make_shared<ManagerPrometheusCollector>(manager, light_mode, std::move(sources),
                                                      std::move(version));
}

// --- process figures ---

bool ParseProcStat(std::string_view stat, double ticks_per_second, double page_bytes,
                   double boot_time, ProcessFigures* f) {
  // The command name is in parentheses and may hold blanks and parentheses itself.
  const size_t close = stat.rfind(')');
  // Searching from the end finds the parenthesis that really closes the name: in "7 (a) b) S 1" a
  // forward search would stop after the a, while rfind leaves " S 1". Text without one cannot be
  // split reliably and is refused.
  if (close == std::string_view::npos) return false;
  std::string_view rest = stat.substr(close + 1);
  // Fields from the state (field 3) on; field n is rest-field n-3.
  std::vector<std::string_view> fields;
  // Runs of separators produce no empty entries, which would shift the field numbers. The closing
  // newline counts as a separator too, so it does not stick to the last field and spoil its
  // number.
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    const size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  // Field 14, for example, sits at index 11. The token must be consumed whole as an unsigned
  // decimal, so "12x", "-1", a number beyond 64 bits and an index past the end all return false.
  const auto field = [&](int n, double* out) {
    const size_t at = static_cast<size_t>(n - 3);
    if (at >= fields.size()) return false;
    uint64_t v = 0;
    const auto r = std::from_chars(fields[at].data(), fields[at].data() + fields[at].size(), v);
    if (r.ec != std::errc() || r.ptr != fields[at].data() + fields[at].size()) return false;
    *out = static_cast<double>(v);
    return true;
  };
  double utime = 0, stime = 0, threads = 0, start = 0, vsize = 0, rss = 0;
  // All fields are parsed before *f is written, so a failure leaves the caller's values, such as
  // the -1 defaults, untouched. The tick test prevents a division by zero and also catches the -1
  // that sysconf returns on error.
  if (!field(14, &utime) || !field(15, &stime) || !field(20, &threads) || !field(22, &start) ||
      !field(23, &vsize) || !field(24, &rss) || ticks_per_second <= 0) {
    return false;
  }
  // CPU times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3 seconds.
  f->cpu_seconds = (utime + stime) / ticks_per_second;
  f->threads = threads;
  // The start is counted in ticks since boot: 5000 ticks at 100 per second with a boot time of
  // 1000 give 1050.
  f->start_time_seconds = boot_time + start / ticks_per_second;
  f->virtual_bytes = vsize;
  // The resident size is in pages, unlike the virtual size, which is already in bytes: 300 pages
  // of 4096 give 1228800.
  f->resident_bytes = rss * page_bytes;
  return true;
}

namespace {

// Reads up to end of file instead of asking for a size first, since procfs files commonly report a
// size of 0. A file that cannot be opened gives an empty string, which ParseProcStat rejects.
std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double BootTime() {
  std::istringstream in(ReadWhole("/proc/stat"));
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test, and the offset 6 skips the prefix itself: "btime
    // 1000" gives 1000. If no line matches, the function returns 0.
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  // Initialised on the first call, once even when scrapes run in parallel, and then kept, so the
  // reported start time stays the same from scrape to scrape. The parse result below can be
  // ignored because a failure leaves those figures at -1.
  static const double boot_time = BootTime();
  (void)ParseProcStat(ReadWhole("/proc/self/stat"), static_cast<double>(sysconf(_SC_CLK_TCK)),
                      static_cast<double>(sysconf(_SC_PAGESIZE)), boot_time, &f);
  if (DIR* d = opendir("/proc/self/fd")) {
    // The dot test drops "." and "..". With entries 0, 1, 2 and 3, where 3 belongs to this
    // listing, the count is 4 and the reported figure 3.
    double n = 0;
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    f.open_fds = n - 1;  // without the descriptor this listing holds open
  }
  rlimit lim{};
  // An unlimited soft limit has no meaningful number, so max_fds stays at -1 then, as it does when
  // the call fails.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    f.max_fds = static_cast<double>(lim.rlim_cur);
  }
  const MemoryFigures mem = ReadMemoryFigures();
  // A count of 0 is taken as "not available" and leaves heap_bytes at -1.
  if (mem.heap_inuse > 0) f.heap_bytes = static_cast<double>(mem.heap_inuse);
  return f;
}

namespace {

class ProcessCollector final : public util::MetricCollector {
 public:
  explicit ProcessCollector(std::function<ProcessFigures()> read) : read_(std::move(read)) {
    const auto add = [&](std::string_view name, std::string_view help, MetricType type) {
      descs_.push_back(MetricDesc{std::string(name), std::string(help), type, {}});
    };
    // The order of these calls is the order of values[] in Collect; a family added here needs its
    // figure at the same place there.
    add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::kCounter);
    add("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge);
    add("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge);
    add("process_open_fds", "Number of open file descriptors.", MetricType::kGauge);
    add("process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge);
    add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        MetricType::kGauge);
    add("process_threads", "Number of OS threads in the process.", MetricType::kGauge);
    add("process_heap_bytes", "Bytes of heap memory held by the allocator for live data.",
        MetricType::kGauge);
  }

  void Describe(std::vector<const MetricDesc*>* out) const override {
    for (const MetricDesc& d : descs_) out->push_back(&d);
  }

  void Collect(util::MetricSink& sink) const override {
    // One reading feeds the whole scrape, and no figure is kept for the next one.
    const ProcessFigures f = read_();
    // Matched to descs_ by index alone. The loop below runs over descs_, so this array must have
    // at least as many entries or it would be read past its end.
    const double values[] = {f.cpu_seconds, f.resident_bytes,     f.virtual_bytes, f.open_fds,
                             f.max_fds,     f.start_time_seconds, f.threads,       f.heap_bytes};
    for (size_t i = 0; i < descs_.size(); ++i) {
      // A true 0 is still sent; the -1 of an unavailable figure drops the sample, although
      // Describe still lists its family.
      if (values[i] >= 0) sink.Add(descs_[i], values[i]);
    }
  }

 private:
  std::function<ProcessFigures()> read_;
  std::vector<MetricDesc> descs_;
};

}  // namespace

std::shared_ptr<util::MetricCollector> NewProcessCollector(std::function<ProcessFigures()> read) {
  // An empty function is replaced here, so read_ can be called in Collect without a test.
  return std::make_shared<ProcessCollector>(read ? std::move(read) : ReadProcessFigures);
}

}  // namespace zovuduv::node
