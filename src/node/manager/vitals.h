// Process vitals: a resource and health snapshot of the whole process (allocator figures, live
// tasks, local nodes, peers, chain height, ledger cache sizes, de-duplication maps and event
// queue fill), written as a SYSTEM log line every 300 s and served as JSON to the API.
//
//   StartVitalsLogging(*manager);               // once, at start-up
//   VitalsSnapshot v = GetVitals(*manager);     // per API answer
//   boost::json::object o = VitalsToJSON(v);    // write with util::json::MarshalOrdered
//
// Memory figures are whole MiB (bytes / 2^20, rounded down). This process has no garbage
// collector: the collector figures (next_gc_mb, last_gc_pause_ms, gc_runs) are always 0, and
// every other figure the platform cannot provide is 0 as well (see ReadMemoryFigures).
//
// Thread-safety: every function may be called from any thread and concurrently; collecting
// only reads. It takes, one at a time and never nested, the manager's read lock (inside
// GetAllNodes), the chains', hosts' and attestation collector's own locks inside the calls it
// makes, and whatever locks the sources' functions take.
// Errors: none; a figure that cannot be read is 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "util/clock.h"

namespace zovuduv::node {

class Manager;
class Node;

inline constexpr std::string_view kVitalsComponent = "Vitals";
inline constexpr std::string_view kVitalsTaskName = "vitalsLogging";
inline constexpr util::Nanos kVitalsFirstDelay = std::chrono::seconds(60);
inline constexpr util::Nanos kVitalsInterval = std::chrono::seconds(300);

// One collection; never changed afterwards. "Summed" figures are sums over the local nodes.
struct VitalsSnapshot {
  util::WallTime timestamp{};
  int64_t uptime_seconds = 0;
  uint64_t heap_mb = 0;           // allocated to live objects
  uint64_t heap_inuse_mb = 0;     // in use by the allocator (live objects and cached chunks)
  uint64_t heap_idle_mb = 0;      // held by the allocator but free
  uint64_t heap_released_mb = 0;  // given back to the operating system
  uint64_t stack_inuse_mb = 0;
  uint64_t heap_objects = 0;
  uint64_t next_gc_mb = 0;
  uint64_t last_gc_pause_ms = 0;
  uint64_t sys_mb = 0;  // obtained from the operating system
  uint32_t gc_runs = 0;
  int64_t tasks = 1;  // live tasks, at least 1
  double cpu_percent = 0;
  int64_t nodes = 0;
  int64_t mining_nodes = 0;
  int64_t peers = 0;
  uint64_t chain_height = 0;  // highest among the local chains
  int64_t txpool_size = 0;
  int64_t ram_blocks = 0;
  int64_t balances = 0;
  int64_t nonces = 0;
  int64_t processed_tx = 0;
  int64_t validator_alive = 0;
  int64_t emergency_unbans = 0;
  int64_t emergency_promotions = 0;
  int64_t equivocation_slash_refs = 0;
  int64_t totmann_states = 0;
  int64_t credit_scores = 0;
  int64_t validator_zide_scores = 0;
  int64_t attestation_entries = 0;
  int64_t attestation_votes = 0;
  int64_t recent_dedup_entries = 0;
  int64_t relay_dedup_entries = 0;
  int64_t update_trigger_versions = 0;
  int64_t round_metric_history = 0;
  int64_t node_event_queue = 0;
  int64_t manager_event_queue = 0;
  bool ticker_running = false;
  std::string since_last_block = "n/a";
};

// Figures that live in parts of the manager that read and write them (the slot driver, the
// update relay, the round metrics, the time-windowed relay tables of the nodes). An unset
// function reads as 0, for the first two as the manager's own slot driver, and for the last
// as the node's own tables.
struct VitalsSources {
  std::function<bool()> ticker_running;
  // When the last block reached the local nodes (or the slot driver started); none: never.
  std::function<std::optional<util::WallTime>()> last_block_mined_at;
  std::function<int64_t()> update_trigger_versions;
  std::function<int64_t()> round_metric_history;
  // Entries of one node's time-stamped de-duplication maps; unset: RecentDedupEntries.
  std::function<int64_t(const Node&)> recent_dedup_entries;
};

// The entries of the node's six time-window tables (Node::RecentTable), each read under the
// node's lock for them.
int64_t RecentDedupEntries(const Node& node);

// A fresh snapshot of the process and the manager's nodes.
VitalsSnapshot GetVitals(Manager& manager);
VitalsSnapshot GetVitals(Manager& manager, const VitalsSources& sources);

// The snapshot's 40 keys in field order ("timestamp" as RFC 3339 with nanoseconds, UTC).
boost::json::object VitalsToJSON(const VitalsSnapshot& v);

// The log line's field map (37 keys) and its text of 30 "Label=value" pairs.
boost::json::object VitalsLogFields(const VitalsSnapshot& v);
std::string VitalsLogText(const VitalsSnapshot& v);

// Takes a snapshot and logs it at INFO, category SYSTEM, component "Vitals".
void CollectAndLogVitals(Manager& manager);
void CollectAndLogVitals(Manager& manager, const VitalsSources& sources);

// Starts the "vitalsLogging" loop on the manager's task group (restarted after a fault, without
// limit): the first line after 60 s, then one every 300 s, on the manager's clock, until the
// manager stops its tasks. Call once per manager.
void StartVitalsLogging(Manager& manager, VitalsSources sources = {});

// "n/a" without a time; otherwise `since` rounded to whole seconds (halves away from zero) as
// hours, minutes and seconds: "1h2m3s", "4m5s", "6s", "0s". A negative span (the wall clock
// stepped back) reads as "0s".
std::string SinceLastBlockText(std::optional<util::Nanos> since);

// What the allocator and the kernel report, in bytes; 0 where they report nothing.
struct MemoryFigures {
  uint64_t heap_alloc = 0;
  uint64_t heap_inuse = 0;
  uint64_t heap_idle = 0;
  uint64_t heap_released = 0;
  uint64_t stack_inuse = 0;
  uint64_t heap_objects = 0;
  uint64_t sys = 0;
};
// glibc's mallinfo2 for the heap figures (live = allocated chunks, in use = those plus the
// fast-bin chunks the allocator keeps, idle = the other free chunks); /proc/self/status for
// the stack (VmStk) and the memory obtained from the system (VmRSS, else the heap's arenas).
// glibc counts neither released pages nor live chunks: those stay 0.
MemoryFigures ReadMemoryFigures();
// Takes VmStk and VmRSS (kB lines of a /proc/<pid>/status text) into `m`; a missing or
// malformed line leaves its figure as it is.
void ApplyProcStatus(std::string_view status, MemoryFigures* m);

}  // namespace zovuduv::node
