// The node's metric collectors for the metrics endpoint: the manager's 36 `zovuduv_` figures
// and the process figures of this program.
//
//   util::MetricRegistry registry;
//   (void)registry.Register(node::NewProcessCollector());
//   (void)registry.Register(node::NewManagerPrometheusCollector(&manager, light_mode, sources));
//
// ManagerPrometheusCollector keeps no figures: every Collect reads each source once, at that
// moment, and converts the values (a missing map, key or a value of another type reads as 0,
// never as an error). In light mode it sends only zovuduv_build_info and zovuduv_light_mode;
// without a manager it describes and sends nothing.
//
// Ownership: the manager is not owned and must outlive the collector.
// Thread-safety: Collect may run in several scrapes at once; it holds no lock of its own and
// each source takes its own locks, one source after the other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "node/manager/manager.h"
#include "util/prometheus.h"

namespace zovuduv::node {

// What the manager collector reads. An unset member reads the manager: network_sync then
// gives the figures of an unknown network (zeros) and backup_status {"enabled": false} (no
// backup manager), since neither lives in the manager itself.
struct PrometheusSources {
  std::function<int()> active_validators;
  std::function<int()> remote_peer_connections_sum;
  std::function<int()> mining_nodes;
  std::function<boost::json::object()> network_sync;
  std::function<boost::json::object()> fork_status;
  std::function<boost::json::object()> tx_pool;
  std::function<RoundTrendMetrics()> round_trend;
  std::function<std::map<std::string, int>()> round_histogram;
  std::function<std::map<std::string, int>()> operational_counts;
  std::function<boost::json::object()> peer_targets;
  std::function<BlockTimingStats()> block_timing;
  std::function<int()> seeds_offline;
  std::function<boost::json::object()> propagation_latency;
  std::function<boost::json::object()> ping_rtt;
  std::function<boost::json::object()> backup_status;
  std::function<boost::json::object()> seed_chain_integrity;
};

// number(map, key): an integer or float entry as a float; 0 for a missing map or key or a
// value of another type. flag(map, key): 1 only for the boolean true.
double MetricNumber(const boost::json::object* map, std::string_view key);
double MetricFlag(const boost::json::object* map, std::string_view key);

class ManagerPrometheusCollector final : public util::MetricCollector {
 public:
  // `version` is the label of zovuduv_build_info (empty: the build version).
  ManagerPrometheusCollector(Manager* manager, bool light_mode, PrometheusSources sources,
                             std::string version = {});

  void Describe(std::vector<const util::MetricDesc*>* out) const override;
  void Collect(util::MetricSink& sink) const override;

 private:
  Manager* const manager_;
  const bool light_mode_;
  const std::string version_;
  PrometheusSources sources_;
  std::vector<util::MetricDesc> descs_;  // the 36 rows, in table order
};

std::shared_ptr<ManagerPrometheusCollector> NewManagerPrometheusCollector(
    Manager* manager, bool light_mode, PrometheusSources sources = {}, std::string version = {});

// What the process collector reports; -1 marks a figure the platform did not give.
struct ProcessFigures {
  double cpu_seconds = -1;  // user + system
  double resident_bytes = -1;
  double virtual_bytes = -1;
  double open_fds = -1;
  double max_fds = -1;             // the soft limit
  double start_time_seconds = -1;  // since the Unix epoch
  double threads = -1;
  double heap_bytes = -1;  // live allocator chunks
};

// The figures of this process: /proc/self/stat (CPU time, memory, threads, start), the entries
// of /proc/self/fd, getrlimit(RLIMIT_NOFILE), btime of /proc/stat and the allocator's count.
ProcessFigures ReadProcessFigures();
// The fields of a /proc/<pid>/stat text into `f` (ticks and pages with the given sizes;
// `boot_time` in seconds since the epoch); false when the text does not parse.
bool ParseProcStat(std::string_view stat, double ticks_per_second, double page_bytes,
                   double boot_time, ProcessFigures* f);

// The process_* families (process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds, process_start_time_seconds,
// process_threads, process_heap_bytes); a figure of -1 is left out. `read` null: the real one.
std::shared_ptr<util::MetricCollector> NewProcessCollector(
    std::function<ProcessFigures()> read = nullptr);

}  // namespace zovuduv::node
