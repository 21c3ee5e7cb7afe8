/*
 * Takes a snapshot of the process and its nodes, and renders it as a JSON object, as log fields
 * and as one line of text. GetVitals gathers memory figures, queue sizes and per-node chain and
 * table sizes; the renderers only read the finished snapshot. Optional source callbacks replace or
 * add single values. A background task repeats collecting and logging until it is stopped.
 */
#include "node/manager/vitals.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "consensus/collector.h"
#include "core/blockchain/blockchain.h"
#include "logging/logger.h"
#include "network/node_host.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "ruriro/tasks.h"
#include "util/file.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/time_text.h"

namespace zovuduv::node {
namespace {

// Rounds down: anything below 1 MiB shows as 0.
constexpr uint64_t Mib(uint64_t bytes) { return bytes >> 20; }

// The value of a "Key:   123 kB" line in bytes, or none.
std::optional<uint64_t> KbLine(std::string_view status, std::string_view key) {
  // Walks the text line by line. The first line with the key decides: if its value is malformed
  // the result is none, and later lines are not tried. "VmRSS:  2048 kB" gives 2048 * 1024 =
  // 2097152.
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    // After a last line without a newline this is past the end, which ends the loop.
    pos = end + 1;
    // The length test comes first, so that line[key.size()] is in range. The colon test keeps a
    // key from matching a longer one that begins with it.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
    std::string_view rest = util::TrimAscii(line.substr(key.size() + 1));
    if (!rest.ends_with("kB")) return std::nullopt;
    rest = util::TrimAscii(rest.substr(0, rest.size() - 2));
    // Fifteen digits stay below 10^15, and times 1024 that still fits into 64 bits, so neither the
    // loop nor the final product can overflow.
    if (rest.empty() || rest.size() > 15) return std::nullopt;
    uint64_t kb = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return std::nullopt;
      kb = kb * 10 + static_cast<uint64_t>(c - '0');
    }
    return kb * 1024;
  }
  return std::nullopt;
}

}  // namespace

// Adds up the sizes of the tables listed here; a new RecentTable value counts only once it is
// added to the list. The relay sets are counted apart, in GetVitals.
int64_t RecentDedupEntries(const Node& node) {
  int64_t sum = 0;
  for (Node::RecentTable t :
       {Node::RecentTable::kLeaderSeen, Node::RecentTable::kLeaderRelays,
        Node::RecentTable::kPreCommitSeen, Node::RecentTable::kPreCommitRelays,
        Node::RecentTable::kPreCommitSent, Node::RecentTable::kValidatorLog}) {
    sum += static_cast<int64_t>(node.RecentTableSize(t));
  }
  return sum;
}

// Each figure changes only if its line is present and readable, otherwise the earlier value stays.
// The resident size replaces the allocator's own total in `sys`.
void ApplyProcStatus(std::string_view status, MemoryFigures* m) {
  if (std::optional<uint64_t> stack = KbLine(status, "VmStk")) m->stack_inuse = *stack;
  if (std::optional<uint64_t> rss = KbLine(status, "VmRSS")) m->sys = *rss;
}

MemoryFigures ReadMemoryFigures() {
  MemoryFigures m;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  // mallinfo2 exists from glibc 2.33 on. With an older or another C library the heap figures keep
  // their defaults and only the process status is read.
  const struct mallinfo2 mi = ::mallinfo2();
  // Fast-bin chunks are free to the program but stay allocated to the allocator until a
  // consolidation, so they count as in use, not as idle.
  const uint64_t fast_free = std::min<uint64_t>(mi.fsmblks, mi.fordblks);
  // Blocks that malloc got through mmap are not part of uordblks, so they are added. With 10 MiB
  // in uordblks, 4 in hblkhd, 3 in fordblks and 1 in fsmblks, this gives 14 allocated, 15 in use
  // and 2 idle. The minimum above keeps the idle subtraction from wrapping.
  m.heap_alloc = mi.uordblks + mi.hblkhd;
  m.heap_inuse = m.heap_alloc + fast_free;
  m.heap_idle = mi.fordblks - fast_free;
  // Stands only when the status text below yields no VmRSS.
  m.sys = mi.arena + mi.hblkhd;
#endif
  if (util::Result<std::string> status = util::ReadFile("/proc/self/status"); status.ok()) {
    ApplyProcStatus(*status, &m);
  }
  return m;
}

std::string SinceLastBlockText(std::optional<util::Nanos> since) {
  if (!since) return "n/a";
  // A clock that was set back can make the age negative; it is shown as zero.
  if (*since <= util::Nanos::zero()) return "0s";
  // Adding half a second before the truncating cast rounds to the nearest second: 1.4 s becomes 1
  // s and 1.5 s becomes 2 s.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(*since + std::chrono::milliseconds(500));
  return util::FormatDuration(seconds);
}

// With no source set, the values come from the manager and its nodes, or keep their defaults where
// only a source can supply them.
VitalsSnapshot GetVitals(Manager& manager) { return GetVitals(manager, VitalsSources{}); }

VitalsSnapshot GetVitals(Manager& manager, const VitalsSources& sources) {
  VitalsSnapshot v;
  util::Clock* clock = manager.clock();
  v.timestamp = clock->Now();
  // Clamped, so that a wall clock set back to before the process start gives 0 and no negative
  // uptime.
  v.uptime_seconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(
                                              v.timestamp - manager.context().process_start)
                                              .count());

  // Read once, so the memory fields below belong to the same reading.
  const MemoryFigures mem = ReadMemoryFigures();
  v.heap_mb = Mib(mem.heap_alloc);
  v.heap_inuse_mb = Mib(mem.heap_inuse);
  v.heap_idle_mb = Mib(mem.heap_idle);
  v.heap_released_mb = Mib(mem.heap_released);
  v.stack_inuse_mb = Mib(mem.stack_inuse);
  v.heap_objects = mem.heap_objects;
  v.sys_mb = Mib(mem.sys);
  // The calling thread is live even when it is no task of ours.
  v.tasks = std::max<int64_t>(1, static_cast<int64_t>(ruriro::RunningTasks().size()));

  // The node list is copied under the manager's read lock; everything below runs without it.
  const std::vector<NodePtr> nodes = manager.GetAllNodes();
  v.manager_event_queue = static_cast<int64_t>(manager.events().size());
  // Unset sources read the manager's own slot driver.
  v.ticker_running =
      sources.ticker_running ? sources.ticker_running() : manager.round_ticker_running();
  // Stays empty while no block time is known, which later becomes "n/a".
  std::optional<util::WallTime> last_block;
  if (sources.last_block_mined_at) {
    // A set source has the last word; the manager's own time is not tried after it.
    last_block = sources.last_block_mined_at();
  } else if (const util::WallTime t = manager.last_block_mined_at(); t != util::WallTime{}) {
    // The default time means that no block time is recorded, so it must not be turned into an age.
    last_block = t;
  }

  v.nodes = static_cast<int64_t>(nodes.size());
  // Counts are summed over the nodes, while the height is the maximum. Two nodes at heights 120
  // and 118 with 50 and 40 blocks in RAM report height 120 and 90 blocks; a peer in the tables of
  // two hosts counts twice. A node without a host or chain still adds its queue and its dedup
  // tables.
  for (const NodePtr& n : nodes) {
    if (network::NodeHost* host = n->host(); host != nullptr) {
      v.peers += static_cast<int64_t>(host->tables().PeerCount());
    }
    if (const core::Blockchain* chain = n->chain(); chain != nullptr) {
      v.chain_height = std::max(v.chain_height, chain->GetHeight());
      const core::BlockchainMemoryStats s = chain->GetMemoryStats();
      v.ram_blocks += s.ram_blocks;
      v.txpool_size += s.tx_pool_pending;
      v.balances += s.balances;
      v.nonces += s.nonces;
      v.processed_tx += s.processed_tx_hashes;
      v.validator_alive += s.validator_alive_blocks;
      v.emergency_unbans += s.emergency_unbans;
      v.emergency_promotions += s.emergency_promotions;
      v.equivocation_slash_refs += s.equivocation_slash_refs;
      v.totmann_states += s.totmann_states;
      v.credit_scores += s.credit_scores;
      v.validator_zide_scores += s.validator_zide_scores;
    }
    if (n->is_mining()) ++v.mining_nodes;
    // The source is asked once per node and replaces the count of that node.
    v.recent_dedup_entries +=
        sources.recent_dedup_entries ? sources.recent_dedup_entries(*n) : RecentDedupEntries(*n);
    for (Node::RelaySet set : {Node::RelaySet::kBondRequests, Node::RelaySet::kGovMessages,
                               Node::RelaySet::kProposals, Node::RelaySet::kEquivocationSubmits}) {
      v.relay_dedup_entries += static_cast<int64_t>(n->RelaySetSize(set));
    }
    v.node_event_queue += static_cast<int64_t>(n->events().size());
  }

  // The attestations belong to the manager's engine, so they are read once, outside the node loop;
  // inside it they would be counted again for each node.
  const consensus::AttestationStats att = manager.engine().attestations().Stats();
  v.attestation_entries = att.entries;
  v.attestation_votes = att.votes;
  // This figure and the next have no fallback in the manager; without a source they keep the
  // snapshot's defaults.
  if (sources.update_trigger_versions)
    v.update_trigger_versions = sources.update_trigger_versions();
  if (sources.round_metric_history) v.round_metric_history = sources.round_metric_history();

  // The clock is read again here, so the age refers to this moment and not to the timestamp taken
  // at the start.
  v.since_last_block = SinceLastBlockText(
      last_block ? std::optional<util::Nanos>(clock->Now() - *last_block) : std::nullopt);
  // No CPU load is measured; the JSON object carries a constant 0 and the log fields leave the key
  // out.
  v.cpu_percent = 0;
  return v;
}

// Readers find the values by these key names, so renaming a struct field must not change its key.
// Some keys already differ from their field, such as processed_tx_hashes for processed_tx.
boost::json::object VitalsToJSON(const VitalsSnapshot& v) {
  boost::json::object o;
  // One slot for each key below. The number only spares regrowth; more keys would still fit.
  o.reserve(40);
  o["timestamp"] = util::FormatRFC3339Nano(util::TimeWithOffset::FromSysTime(v.timestamp));
  o["uptime_seconds"] = v.uptime_seconds;
  o["heap_mb"] = v.heap_mb;
  o["heap_inuse_mb"] = v.heap_inuse_mb;
  o["heap_idle_mb"] = v.heap_idle_mb;
  o["heap_released_mb"] = v.heap_released_mb;
  o["stack_inuse_mb"] = v.stack_inuse_mb;
  o["heap_objects"] = v.heap_objects;
  o["next_gc_mb"] = v.next_gc_mb;
  o["last_gc_pause_ms"] = v.last_gc_pause_ms;
  o["sys_mb"] = v.sys_mb;
  o["gc_runs"] = v.gc_runs;
  o["tasks"] = v.tasks;
  o["cpu_percent"] = v.cpu_percent;
  o["nodes"] = v.nodes;
  o["mining_nodes"] = v.mining_nodes;
  o["peers"] = v.peers;
  o["chain_height"] = v.chain_height;
  o["txpool_size"] = v.txpool_size;
  o["ram_blocks"] = v.ram_blocks;
  o["balances"] = v.balances;
  o["nonces"] = v.nonces;
  o["processed_tx_hashes"] = v.processed_tx;
  o["validator_alive_blocks"] = v.validator_alive;
  o["emergency_unbans"] = v.emergency_unbans;
  o["emergency_promotions"] = v.emergency_promotions;
  o["equivocation_slash_refs"] = v.equivocation_slash_refs;
  o["totmann_states"] = v.totmann_states;
  o["credit_scores"] = v.credit_scores;
  o["validator_zide_scores"] = v.validator_zide_scores;
  o["attestation_entries"] = v.attestation_entries;
  o["attestation_votes"] = v.attestation_votes;
  o["recent_dedup_entries"] = v.recent_dedup_entries;
  o["relay_dedup_entries"] = v.relay_dedup_entries;
  o["update_trigger_versions"] = v.update_trigger_versions;
  o["round_metric_history"] = v.round_metric_history;
  o["node_event_queue"] = v.node_event_queue;
  o["manager_event_queue"] = v.manager_event_queue;
  o["ticker_running"] = v.ticker_running;
  o["since_last_block"] = v.since_last_block;
  return o;
}

// Holds the JSON object's values without timestamp, uptime_seconds and cpu_percent, hence 37 keys
// in place of 40. The keys mining, txpool and ticker are shorter here than in the JSON object, so
// a query for one form does not fit the other.
boost::json::object VitalsLogFields(const VitalsSnapshot& v) {
  boost::json::object f;
  f.reserve(37);
  f["heap_mb"] = v.heap_mb;
  f["heap_inuse_mb"] = v.heap_inuse_mb;
  f["heap_idle_mb"] = v.heap_idle_mb;
  f["heap_released_mb"] = v.heap_released_mb;
  f["stack_inuse_mb"] = v.stack_inuse_mb;
  f["heap_objects"] = v.heap_objects;
  f["next_gc_mb"] = v.next_gc_mb;
  f["last_gc_pause_ms"] = v.last_gc_pause_ms;
  f["sys_mb"] = v.sys_mb;
  f["gc_runs"] = v.gc_runs;
  f["tasks"] = v.tasks;
  f["nodes"] = v.nodes;
  f["mining"] = v.mining_nodes;
  f["peers"] = v.peers;
  f["chain_height"] = v.chain_height;
  f["txpool"] = v.txpool_size;
  f["ram_blocks"] = v.ram_blocks;
  f["balances"] = v.balances;
  f["nonces"] = v.nonces;
  f["processed_tx_hashes"] = v.processed_tx;
  f["validator_alive_blocks"] = v.validator_alive;
  f["emergency_unbans"] = v.emergency_unbans;
  f["emergency_promotions"] = v.emergency_promotions;
  f["equivocation_slash_refs"] = v.equivocation_slash_refs;
  f["totmann_states"] = v.totmann_states;
  f["credit_scores"] = v.credit_scores;
  f["validator_zide_scores"] = v.validator_zide_scores;
  f["attestation_entries"] = v.attestation_entries;
  f["attestation_votes"] = v.attestation_votes;
  f["recent_dedup_entries"] = v.recent_dedup_entries;
  f["relay_dedup_entries"] = v.relay_dedup_entries;
  f["update_trigger_versions"] = v.update_trigger_versions;
  f["round_metric_history"] = v.round_metric_history;
  f["node_event_queue"] = v.node_event_queue;
  f["manager_event_queue"] = v.manager_event_queue;
  f["ticker"] = v.ticker_running;
  f["since_last_block"] = v.since_last_block;
  return f;
}

// The arguments are matched to the format by position, so a new figure must go into both at the
// same place. Att shows entries before votes. Not every log field appears in the text:
// round_metric_history, for one, is only in the fields.
std::string VitalsLogText(const VitalsSnapshot& v) {
  return util::Format(
      "Heap=%dMB Inuse=%dMB Idle=%dMB Released=%dMB Sys=%dMB Stack=%dMB NextGC=%dMB Obj=%d "
      "GC=%d Pause=%dms Tasks=%d Nodes=%d Mining=%d Peers=%d Height=%d TxPool=%d RAMBlocks=%d "
      "Processed=%d Balances=%d Nonces=%d Credit=%d Zide=%d Att=%d/%d RecentDedup=%d "
      "RelayDedup=%d Triggers=%d NodeQ=%d MgrQ=%d Ticker=%t LastBlock=%s",
      v.heap_mb, v.heap_inuse_mb, v.heap_idle_mb, v.heap_released_mb, v.sys_mb, v.stack_inuse_mb,
      v.next_gc_mb, v.heap_objects, v.gc_runs, v.last_gc_pause_ms, v.tasks, v.nodes, v.mining_nodes,
      v.peers, v.chain_height, v.txpool_size, v.ram_blocks, v.processed_tx, v.balances, v.nonces,
      v.credit_scores, v.validator_zide_scores, v.attestation_entries, v.attestation_votes,
      v.recent_dedup_entries, v.relay_dedup_entries, v.update_trigger_versions, v.node_event_queue,
      v.manager_event_queue, v.ticker_running, v.since_last_block);
}

void CollectAndLogVitals(Manager& manager) { CollectAndLogVitals(manager, VitalsSources{}); }

void CollectAndLogVitals(Manager& manager, const VitalsSources& sources) {
  // One snapshot feeds both the fields and the text, so the two cannot disagree within a log
  // entry.
  const VitalsSnapshot v = GetVitals(manager, sources);
  // The text is built here, so the logger gets it as it is (no format verbs left in it).
  logging::WithFields(logging::kInfo, logging::kCatSystem, kVitalsComponent, VitalsLogFields(v),
                      "%s", VitalsLogText(v));
}

// The sources move into the task and are called from there for as long as it runs, so whatever
// they refer to must live that long and bear calls from another thread.
void StartVitalsLogging(Manager& manager, VitalsSources sources) {
  // The task keeps a plain pointer, so the manager must outlive the loop.
  Manager* m = &manager;
  manager.tasks().StartLoop(
      [m, sources = std::move(sources)](std::stop_token stop) {
        util::Clock* clock = m->clock();
        // If this wait is broken off by a stop, the task ends without having logged anything.
        if (!clock->SleepFor(kVitalsFirstDelay, stop)) return;
        // The first report follows the first delay directly. After that the interval is counted
        // from the end of one report to the start of the next.
        CollectAndLogVitals(*m, sources);
        while (clock->SleepFor(kVitalsInterval, stop)) CollectAndLogVitals(*m, sources);
      },
      0, kVitalsTaskName);
}

}  // namespace zovuduv::node
