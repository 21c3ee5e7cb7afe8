/*
 * Answers the health, startup, sync, mining and system status requests with JSON. For health and
 * mining, a gather step copies what the manager and the optional sources report into a plain input
 * struct, and a build step turns that struct into the answer without touching live objects. A
 * missing manager or an unset source leads to default values, so the routes still answer. Tables
 * built as JSON objects are written with sorted keys, while the zero tip-sync record is written in
 * a fixed order.
 */
#include "api/status_routes.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#if defined(__GLIBC__)
#endif

#include "config/env.h"
#include "config/slot_clock.h"
#include "consensus/collector.h"
#include "lightclient/remote_client.h"
#include "node/manager/manager.h"
#include "node/manager/vitals.h"
#include "ruriro/tasks.h"
#include "util/format.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;

// The warning starts at this number itself: 2 skips pass, 3 demote the health status.
constexpr int kLeaderSkipWarnAt = 3;
// The last height that still counts as bootstrap: 30 does, 31 does not.
constexpr uint64_t kBootstrapHeight = 30;
constexpr int64_t kAvgBlockWindow = 50;
// Together with the maximum this keeps a reported mean within 1.5 of kBlockInterval; see
// ClampedBlockTime.
constexpr double kMinReportedBlockTime = 28.5;
constexpr double kMaxReportedBlockTime = 31.5;
constexpr int64_t kBlockInterval = 30;
constexpr int kMaxNodes = node::kMaxLocalNodes;

// Writes `table` with its keys in ascending order (nested key tables too); the already encoded
// records of `records` go in at their keys as they are.
void WriteTable(util::json::Writer& w, const json::object& table,
                const std::map<std::string, std::string>& records = {}) {
  // The set merges the keys of both sources, sorts them and drops repeats. A key present in both
  // is written once, with the encoded record taking precedence.
  std::set<std::string> keys;
  for (const auto& kv : table) keys.emplace(kv.key());
  for (const auto& [k, v] : records) keys.insert(k);
  w.BeginObject();
  for (const std::string& k : keys) {
    w.Key(k);
    if (auto r = records.find(k); r != records.end()) {
      // Raw text goes in unchecked here, so a record has to be one complete JSON value or the
      // whole answer becomes invalid.
      w.Raw(r->second);
    } else {
      // at() finds the key: whatever is not in `records` came from `table`.
      w.Value(table.at(k), util::json::KeyOrder::kSorted);
    }
  }
  w.EndObject();
}

std::string EncodeTable(const json::object& table,
                        const std::map<std::string, std::string>& records = {}) {
  std::string out;
  util::json::Writer w(&out);
  WriteTable(w, table, records);
  return out;
}

json::array Strings(const std::vector<std::string>& v) {
  json::array a;
  a.reserve(v.size());
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

// "15:04:05" in local time.
std::string TimeOfDay(util::WallTime t) {
  // The layout carries milliseconds; the first eight characters are the hours, minutes and
  // seconds.
  return util::FormatLocal(t, util::LocalLayout::kTimeMillis).substr(0, 8);
}

// Drops the fraction of a second: 1000.9 gives 1000.
int64_t UnixSeconds(util::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

util::Clock* ClockOf(const StatusRouteDeps& d) {
  return d.clock != nullptr ? d.clock : &util::GetClock();
}

// Calls a source if one is set and gives the fallback otherwise. The test is needed because
// calling an empty std::function throws std::bad_function_call.
template <typename T>
T Read(const std::function<T()>& source, T fallback = T{}) {
  return source ? source() : fallback;
}

// ---- Inputs

HealthInputs GatherHealth(const StatusRouteDeps& d) {
  HealthInputs in;
  if (d.manager != nullptr) {
    const json::object startup = d.manager->GetStartupStatus();
    const json::value* ready = startup.if_contains("ready");
    // The order matters: get_bool does not check the type, so the null and is_bool tests have to
    // come first. A missing or non-boolean "ready" counts as not ready.
    in.ready = ready != nullptr && ready->is_bool() && ready->get_bool();
    in.node_count = d.manager->NodeCount();
    in.chain_height = d.manager->MaxLocalChainHeight();
  }
  const StatusSources& s = d.sources;
  in.seeds = Read(s.seed_health);
  in.timing = Read(s.block_timing);
  in.ordered_resync_running = Read(s.ordered_resync_running);
  in.seed_chain_integrity = Read(s.seed_chain_integrity);
  in.network_fork = Read(s.network_fork_status);
  in.version = d.version;
  return in;
}

MiningInputs GatherMining(const StatusRouteDeps& d) {
  MiningInputs in;
  in.now = ClockOf(d)->Now();
  const StatusSources& s = d.sources;
  if (d.manager != nullptr) {
    consensus::Engine& engine = d.manager->engine();
    // The round's record, flag and details come from three separate calls, so a round can end
    // between them. BuildMiningStatus tests both the flag and the pointer before it reads the
    // details.
    in.round_info = engine.GetRoundInfo();
    in.round_active = engine.IsRoundActive();
    in.current_round = engine.GetCurrentRoundInfo();
    in.node_state_json = d.manager->state().GetNodeStateSnapshot().ToJson();
    for (const node::NodePtr& n : d.manager->GetAllNodes()) {
      NodeChainView v;
      v.role = n->role();
      // A node without a chain still goes into the list with its role, because the count of mining
      // nodes goes by role and not by chain.
      if (core::Blockchain* chain = n->chain(); chain != nullptr) {
        v.height = chain->GetHeight();
        v.last_block = chain->GetLastBlock();
        v.avg_block_time = chain->GetAvgBlockTime(kAvgBlockWindow);
        v.state_divergence_count = chain->GetStateDivergenceCount();
      }
      in.nodes.push_back(std::move(v));
    }
  } else {
    // Without a manager the node state reads as bootstrapping instead of being left empty, so
    // "node_state" is still a full record.
    in.node_state_json =
        node::SnapshotOf(node::kStateBootstrapping, node::kReasonInit, "", util::WallTime{})
            .ToJson();
  }
  in.sync = Read(s.network_sync);
  in.catch_up_mode = Read(s.catch_up_mode);
  in.http_fast_sync_running = Read(s.http_fast_sync_running);
  in.seed_healthy = Read(s.seed_healthy);
  in.fork_protection = Read(s.fork_protection);
  // Asked for during catch-up only, the same condition under which BuildMiningStatus writes the
  // key.
  if (in.catch_up_mode) in.catch_up_info = Read(s.catch_up_info);
  return in;
}

// ---- Records with zero values, until their sources exist

}  // namespace

// The tip-progress answer used while no source for it is set. The heights and the divergence count
// come from the preferred node's chain, or are 0 without a manager, a node or a chain; the other
// values are fixed. The keys appear in the order of the calls, not sorted.
std::string ZeroTipSyncProgress(node::Manager* manager) {
  uint64_t height = 0;
  uint64_t divergences = 0;
  if (manager != nullptr) {
    // Holding the node keeps its chain alive while it is read.
    if (const node::NodePtr n = manager->GetPreferredNode(); n != nullptr && n->chain()) {
      height = n->chain()->GetHeight();
      divergences = n->chain()->GetStateDivergenceCount();
    }
  }
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  w.Key("tip_synced");
  w.Bool(false);
  w.Key("history_fill_active");
  w.Bool(false);
  w.Key("history_fill_from");
  w.Uint(0);
  w.Key("history_fill_to");
  w.Uint(0);
  w.Key("history_fill_progress");
  w.Double(0);
  w.Key("history_complete");
  w.Bool(false);
  w.Key("fill_blocks_per_sec");
  w.Double(0);
  w.Key("state_divergence_count");
  w.Uint(divergences);
  w.Key("auto_heal_triggered");
  w.Bool(false);
  w.Key("sync_bootstrap_phase");
  w.Uint(0);
  w.Key("sync_bootstrap_operational");
  w.Bool(false);
  // The nested record repeats history_fill_active and history_complete from the outer one, so a
  // change to either has to be made in both places.
  w.Key("chain_visual");
  w.BeginObject();
  w.Key("local_tip");
  w.Uint(height);
  w.Key("network_estimate");
  w.Uint(height);  // the local tip while no network tip is known
  w.Key("lowest_stored");
  w.Uint(0);
  w.Key("bootstrap_phase");
  w.Uint(0);
  w.Key("bootstrap_operational");
  w.Bool(false);
  w.Key("http_sync_active");
  w.Bool(false);
  w.Key("catch_up_active");
  w.Bool(false);
  w.Key("phase_hint_de");
  w.String("");
  w.Key("http_progress_unix_ms");
  w.Int(0);
  w.Key("history_fill_active");
  w.Bool(false);
  w.Key("history_complete");
  w.Bool(false);
  w.EndObject();
  w.EndObject();
  return out;
}

namespace {

// The trend of an empty round history: no blocks (red), no retries and no peerless rounds
// (green).
std::string ZeroRoundTrend() { return node::EmptyRoundTrend().ToJson(); }

// ---- Vitals

// The process vitals as the node module collects them; a server without a manager reports a
// process without nodes.
std::string CollectVitals(node::Manager* manager, const node::VitalsSources& sources,
                          util::Clock* clock) {
  boost::json::object o;
  if (manager != nullptr) {
    o = node::VitalsToJSON(node::GetVitals(*manager, sources));
  } else {
    // Apart from the time, the snapshot keeps its initial values. This branch is the one use of
    // `clock` in the function.
    node::VitalsSnapshot empty;
    empty.timestamp = clock->Now();
    o = node::VitalsToJSON(empty);
  }
  util::Result<std::string> out = util::json::MarshalOrdered(o);
  // An encoding failure yields an empty object, so the body stays valid JSON.
  return out.ok() ? *std::move(out) : std::string("{}");
}

// ---- Handlers

void HandleHealth(const StatusRouteDeps& d, const Request&, Response& res) {
  const HealthAnswer a = BuildHealth(GatherHealth(d));
  json::object body;
  body["status"] = a.status;
  body["checks"] = a.checks;
  JsonResponse(res, EncodeTable(body));
  // Set after the body is written, so that the 503 of a starting node stands whatever status
  // JsonResponse sets.
  res.SetStatus(a.http_status);
}

// Without a manager a fixed record with "ready" false and phase "init" takes the place of the
// manager's own, so a client gets a normal answer and not an error.
json::object StartupStatus(node::Manager* manager) {
  if (manager != nullptr) return manager->GetStartupStatus();
  json::object o;
  o["ready"] = false;
  o["phase"] = "init";
  o["message"] = "Initialisierung...";
  o["progress"] = 0;
  o["total"] = 0;
  o["node_count"] = 0;
  o["nodes_on_disk"] = 0;
  o["has_existing_data"] = false;
  return o;
}

// Light mode reports the remote nodes, otherwise the manager reports its local ones. Both
// "node_count" and "nodes" are written in either case, as 0 and an empty list in light mode or
// without a manager.
void HandleSystemStatus(const StatusRouteDeps& d, const Request&, Response& res) {
  json::object o;
  o["version"] = d.version;
  o["auto_mining_enabled"] =
      d.manager != nullptr ? d.manager->auto_mining_enabled() : d.auto_mining_enabled;
  o["light_mode"] = d.light_mode;
  // The conditional yields a temporary, whose life the const reference extends to the end of the
  // function.
  const config::EnvLookup& env = d.env ? d.env : config::EnvLookup(&config::ProcessEnv);
  // Nothing but the exact text "1" turns this on; "true" does not.
  o["stress_wallet_api_enabled"] = env("ZOVUDUV_ALLOW_STRESS_WALLET_API") == "1";
  o["max_nodes"] = d.light_mode ? 0 : kMaxNodes;
  json::array nodes;
  int count = 0;
  if (d.light_mode) {
    json::array bases;
    if (d.remote != nullptr) {
      for (const std::string& b : d.remote->bases()) bases.emplace_back(b);
    }
    // Without a remote client the key stays in the answer with an empty text, next to an empty
    // "remote_nodes" list.
    o["remote_node"] = d.remote != nullptr ? d.remote->PrimaryBase() : std::string();
    o["remote_nodes"] = std::move(bases);
    if (d.remote != nullptr) {
      // A failed version query leaves out "remote_version" and nothing else.
      if (util::Result<std::string> v = d.remote->GetVersion(); v.ok()) o["remote_version"] = *v;
    }
  } else if (d.manager != nullptr) {
    count = d.manager->NodeCount();
    for (json::object& info : d.manager->GetAllNodeInfos()) nodes.emplace_back(std::move(info));
    o["consensus"] = d.manager->engine().GetRoundInfo();
    const json::object startup = d.manager->GetStartupStatus();
    // Copied just when the startup status has them, so these keys can be absent from the answer.
    for (std::string_view k :
         {"hw_recommended_nodes", "hw_cpu_mhps", "hw_cpu_cores", "hw_cpu_category"}) {
      if (const json::value* v = startup.if_contains(k)) o[k] = *v;
    }
  }
  o["node_count"] = count;
  o["nodes"] = std::move(nodes);
  JsonResponse(res, EncodeTable(o));
}

}  // namespace

// ---- Pure parts

HealthAnswer BuildHealth(const HealthInputs& in) {
  HealthAnswer a;
  a.status = in.ready ? "healthy" : "starting";
  // The HTTP status depends on `ready` alone. A ready node with problems is "degraded" but still
  // answers 200; a node that is not ready answers 503.
  a.http_status = in.ready ? 200 : 503;
  // Lowers "healthy" only, so "starting" is kept whatever checks fail, and several failed checks
  // have the same effect as one.
  auto demote = [&] {
    if (a.status == "healthy") a.status = "degraded";
  };
  if (in.ready && in.node_count == 0) a.status = "degraded";

  json::object& c = a.checks;
  c["startup_ready"] = in.ready;
  c["node_count"] = in.node_count;
  c["chain_height"] = in.chain_height;

  // With no seeds known, the "seeds" key is left out and the status is not affected.
  if (!in.seeds.empty()) {
    json::object seeds;
    int offline = 0;
    for (const auto& [host, e] : in.seeds) {
      json::object s;
      s["online"] = e.online;
      s["last_check"] = TimeOfDay(e.last_check);
      // The time and the count of failures are given for offline seeds only. With one of three
      // seeds offline the warning below begins "1/3 Seeds".
      if (!e.online) {
        ++offline;
        s["offline_since"] = TimeOfDay(e.offline_since);
        s["consecutive_fails"] = e.consecutive_fails;
      }
      seeds[host] = std::move(s);
    }
    c["seeds"] = std::move(seeds);
    if (offline > 0) {
      demote();
      c["seed_warning"] =
          util::Format("%d/%d Seeds nicht erreichbar", offline, static_cast<int>(in.seeds.size()));
    }
  }

  // Slow blocks are reported but do not change the status; the leader skips below can.
  c["slow_blocks_last30"] = in.timing.slow_blocks_last30;
  c["leader_skips_last30"] = in.timing.leader_skips_last30;
  if (in.timing.leader_skips_last30 >= kLeaderSkipWarnAt) {
    demote();
    c["timing_warning"] =
        util::Format("%d Leader-Skips in den letzten 30 Blocks", in.timing.leader_skips_last30);
  }

  if (in.ordered_resync_running) {
    demote();
    c["ordered_resync_active"] = true;
    c["ordered_resync_warning"] = "orderedChainResync läuft (Battling-Reparatur aktiv)";
  }

  // The integrity record is shown only where "seed_host" is present and true; elsewhere the key is
  // left out.
  const json::value* seed_host = in.seed_chain_integrity.if_contains("seed_host");
  if (seed_host != nullptr && seed_host->is_bool() && seed_host->get_bool()) {
    c["seed_chain_integrity"] = in.seed_chain_integrity;
    const json::value* contiguous =
        in.seed_chain_integrity.if_contains("chain_contiguous_from_genesis");
    // A gap counts only once a check has been recorded by its time. Before that, or when the flag
    // is missing or not a boolean, the status stays as it is.
    if (in.seed_chain_integrity.contains("chain_integrity_checked_at") && contiguous != nullptr &&
        contiguous->is_bool() && !contiguous->get_bool()) {
      demote();
      c["seed_chain_warning"] =
          "Archive-Chain hat Lücken oder beginnt nicht bei Genesis — HTTP-Bulk-Sync von diesem "
          "Seed deaktiviert";
    }
  }

  // The fork record is passed on whenever there is one, but it lowers the status only when the
  // node is on the minority side.
  if (in.network_fork) {
    c["network_fork"] = *in.network_fork;
    const json::value* minority = in.network_fork->if_contains("on_minority_fork");
    if (minority != nullptr && minority->is_bool() && minority->get_bool()) {
      demote();
      c["network_fork_warning"] =
          "Lokaler Tip weicht vom Seed-Quorum ab (Minderheits-Fork) — Auto-Repair laeuft";
    }
  }
  c["version"] = in.version;
  return a;
}

// Written as !(mean > 0) so that NaN gives 0 as well as zero and negative means; 0 stands for no
// figure. Other values are held within the limits: 12 becomes 28.5, 30.2 stays, 40 becomes 31.5.
double ClampedBlockTime(double mean) {
  if (!(mean > 0)) return 0;
  return std::clamp(mean, kMinReportedBlockTime, kMaxReportedBlockTime);
}

// Gives the start of the slot in which the next block is due, in Unix seconds, or 0 for an empty
// chain. With the clock in slot 100, a newest block from slot 98 gives the start of 100, one from
// slot 100 gives 101, and one from slot 102 gives 103. Without a newest block the current slot is
// used.
int64_t MiningSlotStart(uint64_t highest_block, const core::Block* newest, util::WallTime now) {
  if (highest_block == 0) return 0;
  const uint64_t current = config::ConsensusCurrentSlot(now);
  uint64_t slot = current;
  if (newest != nullptr) {
    const uint64_t block_slot =
        config::ConsensusCurrentSlot(util::WallTime(std::chrono::seconds(newest->timestamp)));
    // A block of this slot (or a clock behind the producer's) means the next block is due in
    // the slot after it.
    if (block_slot >= current) slot = block_slot + 1;
  }
  return UnixSeconds(config::ConsensusSlotStartTime(slot));
}

// Works on the gathered inputs alone, so equal inputs give an equal answer. With no nodes the
// heights are 0, the texts empty and "is_bootstrap" true.
std::string BuildMiningStatus(const MiningInputs& in) {
  json::object o;
  o["round_active"] = in.round_active;
  const json::value* round = in.round_info.if_contains("round");
  // A missing value is written as null, so the "round" and "leader" keys are present in either
  // case.
  o["round"] = round != nullptr ? *round : json::value(nullptr);
  const json::value* leader = in.round_info.if_contains("leader");
  o["leader"] = leader != nullptr ? *leader : json::value(nullptr);

  int64_t mining_nodes = 0;
  uint64_t highest = 0;
  const NodeChainView* top = nullptr;
  for (const NodeChainView& n : in.nodes) {
    if (config::ShouldMine(n.role)) ++mining_nodes;
    // The null test takes the first node even at height 0. The strict comparison keeps the earlier
    // of two equal nodes: heights 7, 9, 9 choose the second node.
    if (top == nullptr || n.height > highest) {
      highest = n.height;
      top = &n;
    }
  }
  // Points into in.nodes and stays null when the highest node has no last block; the fields taken
  // from it below then fall back to zero or empty text.
  const core::Block* newest = top != nullptr && top->last_block ? &*top->last_block : nullptr;
  o["is_bootstrap"] = highest <= kBootstrapHeight;
  o["is_mining"] = mining_nodes > 0;
  o["mining_nodes"] = mining_nodes;
  o["highest_block"] = highest;
  // The block's timestamp plus the time it took to mine. With 1000 and 2.7 this is 1002.7, which
  // "last_block_time" cuts to 1002 while "last_block_completion" keeps the fraction.
  const double completion = newest != nullptr ? newest->timestamp + newest->mine_time : 0;
  o["last_block_time"] = static_cast<int64_t>(completion);
  o["last_block_index"] = newest != nullptr ? newest->index : 0;
  o["last_block_completion"] = completion;
  o["slot_start"] = MiningSlotStart(highest, newest, in.now);

  double avg = 0;
  // Takes the first node in list order with a positive mean, which need not be the highest node.
  // If there is none, 0 passes through the clamp unchanged.
  for (const NodeChainView& n : in.nodes) {
    if (n.avg_block_time > 0) {
      avg = n.avg_block_time;
      break;
    }
  }
  o["avg_block_time"] = ClampedBlockTime(avg);
  o["block_interval"] = kBlockInterval;
  o["local_chain_height"] = highest;
  o["network_tip_height"] = in.sync.network_tip;
  o["blocks_behind_network"] = in.sync.blocks_behind;
  o["peer_height_sample_ok"] = in.sync.peer_height_sample_ok;

  // The state hash comes from the first node whose last block has one. That can be another node
  // than `top`, so "state_hash" and "last_block_hash" may belong to different blocks.
  const NodeChainView* hashed = nullptr;
  for (const NodeChainView& n : in.nodes) {
    if (n.last_block && !n.last_block->state_hash.empty()) {
      hashed = &n;
      break;
    }
  }
  o["state_hash"] = hashed != nullptr ? hashed->last_block->state_hash : "";
  // Taken from the same node as the hash, so it is 0 when no node has a state hash, even if a node
  // counted divergences.
  o["state_divergence_count"] = hashed != nullptr ? hashed->state_divergence_count : 0;
  o["last_block_hash"] = newest != nullptr ? newest->hash : "";
  o["last_block_prev_hash"] = newest != nullptr ? newest->prev_hash : "";
  o["last_block_miner"] = newest != nullptr ? newest->miner_name : "";
  o["last_block_miner_address"] = newest != nullptr ? newest->miner_address : "";
  // Takes a pointer to a member, so one lambda serves lists with different element types; without
  // a newest block the count is 0.
  auto count = [&](auto member) -> int64_t {
    return newest != nullptr ? static_cast<int64_t>((newest->*member).size()) : 0;
  };
  o["last_block_tx_count"] = count(&core::Block::transactions);
  o["last_block_committee_size"] = count(&core::Block::attestation_committee);
  o["last_block_prev_attestation_count"] = count(&core::Block::prev_block_attestations);
  o["last_block_attestation_count"] = count(&core::Block::block_attestations);

  o["catch_up_mode"] = in.catch_up_mode;
  o["is_syncing"] = in.catch_up_mode || in.http_fast_sync_running;
  o["seed_healthy"] = in.seed_healthy;

  const ForkProtectionStatus& fp = in.fork_protection;
  o["fork_protection_active"] = fp.active;
  // The details are written while the protection is active; otherwise the answer has just the
  // flag.
  if (fp.active) {
    o["fork_protection_reason"] = fp.reason;
    o["fork_protection_halted"] = fp.fork_halted;
    o["fork_protection_isolated"] = fp.isolated;
    o["fork_protection_fork_height"] = fp.fork_height;
    o["fork_protection_mismatch_count"] = fp.mismatch_count;
    o["fork_protection_last_repair_result"] = fp.last_repair_result;
  }
  if (in.catch_up_mode) o["catch_up_info"] = in.catch_up_info;

  // The flag and the pointer were read at different moments, so both are tested. Without a running
  // round these keys are left out, not set to null.
  if (in.round_active && in.current_round != nullptr) {
    const consensus::RoundInfo& r = *in.current_round;
    // Uses the start of the first attempt, so the reported start does not move with retries; the
    // round's own timestamp stands in while that start is unset.
    const util::WallTime start =
        r.first_attempt_start != util::WallTime{} ? r.first_attempt_start : r.timestamp;
    o["round_start"] = UnixSeconds(start);
    o["round_leader"] = r.leader;
    o["round_slot"] = r.slot;
    o["round_validators"] = Strings(r.validators);
    o["round_validator_count"] = r.validators.size();
    o["round_validator_addresses"] = Strings(r.validator_addresses);
    o["attestation_committee"] = Strings(r.attestation_committee);
    o["attestation_committee_size"] = r.attestation_committee.size();
    o["attestation_committee_addresses"] = Strings(r.attestation_addresses);
    // Worked out from the committee's size, not from the attestations received so far.
    o["attestation_quorum_required"] =
        consensus::RequiredAttestations(static_cast<int64_t>(r.attestation_committee.size()));
    o["round_attempt"] = r.attempt;
  }
  std::map<std::string, std::string> records;
  // The node state is already JSON text and goes in unchanged. An empty text would leave the key
  // without a value and break the body, so it becomes null.
  records["node_state"] = in.node_state_json.empty() ? "null" : in.node_state_json;
  return EncodeTable(o, records);
}

// Makes the gather step, which is local to this file, callable from outside.
MiningInputs GatherMiningInputs(const StatusRouteDeps& deps) { return GatherMining(deps); }

void RegisterStatusRoutes(Router* router, const StatusRouteDeps& deps) {
  // The handlers keep this pointer and no copy, so `deps` has to outlive the routes; a temporary
  // passed here would dangle at the first request.
  const StatusRouteDeps* d = &deps;
  auto add = [&](std::string path, Handler h) {
    router->Handle(Route{std::move(path), Methods::kAny, {}, kDefaultBodyLimit, std::move(h)});
  };
  add("/api/health", [d](const Request& req, Response& res) { HandleHealth(*d, req, res); });
  add("/api/startup/status", [d](const Request&, Response& res) {
    JsonResponse(res, EncodeTable(StartupStatus(d->manager)));
  });
  // A set source replaces the zero record entirely; the two are not merged. The trend route below
  // works the same way.
  add("/api/sync/tip-progress", [d](const Request&, Response& res) {
    JsonResponse(res, d->sources.tip_sync_progress ? d->sources.tip_sync_progress()
                                                   : ZeroTipSyncProgress(d->manager));
  });
  // The inputs are gathered anew for each request, so nothing is shared between two answers.
  add("/api/mining/status", [d](const Request&, Response& res) {
    JsonResponse(res, BuildMiningStatus(GatherMining(*d)));
  });
  add("/api/mining/trend", [d](const Request&, Response& res) {
    JsonResponse(res, d->sources.round_trend ? d->sources.round_trend() : ZeroRoundTrend());
  });
  add("/api/system/vitals", [d](const Request&, Response& res) {
    // A light node runs no chain of its own to take the figures of; the answer says so.
    if (d->light_mode) {
      // The error body goes out with HTTP 200, so a client has to look at the body to notice it.
      JsonError(res, "vitals nicht verfuegbar im Light-Mode", 200);
      return;
    }
    JsonResponse(res, CollectVitals(d->manager, d->sources.vitals, ClockOf(*d)));
  });
  add("/api/system/status",
      [d](const Request& req, Response& res) { HandleSystemStatus(*d, req, res); });
}

}  // namespace zovuduv::api
