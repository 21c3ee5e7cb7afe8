/*
 * Turns plain sync inputs into one JSON object, and judges whether a node's sync-progress map
 * shows a running peer sync. The builder writes the fixed keys first, then lets each running
 * activity add its mode name, its own keys and the active flag, and last applies a settle rule
 * that can withdraw the activity near the tip. The peer check is separate: a caller uses it
 * beforehand to choose the p2p input, which the builder reports as given.
 */
#include "node/sync/sync_status.h"

#include <algorithm>
#include <vector>

#include <boost/json/array.hpp>

#include "util/time_text.h"

namespace zovuduv::node {

bool IsLiveP2PSync(const boost::json::value* sync_progress, int64_t now_unix) {
  if (sync_progress == nullptr || !sync_progress->is_object()) return false;
  const boost::json::object& s = sync_progress->get_object();
  const boost::json::value* syncing = s.if_contains("is_syncing");
  if (syncing == nullptr || !syncing->is_bool() || !syncing->get_bool()) return false;
  const boost::json::value* last = s.if_contains("last_progress");
  // Only a readable, nonzero time can make a syncing node stale. A value that is no string, or
  // text that does not parse, counts as live just as a missing one does.
  if (last == nullptr || !last->is_string()) return true;
  util::Result<util::TimeWithOffset> t = util::ParseRFC3339(last->get_string());
  if (!t.ok() || t->IsZero() || t->unix_seconds == 0) return true;
  // A time ahead of now_unix gives a negative age and so also counts as live.
  return now_unix - t->unix_seconds <= kP2PProgressMaxAgeSeconds;
}

boost::json::object BuildChainSyncStatus(const ChainSyncStatusInputs& in) {
  const NetworkSyncMetrics& m = in.metrics;
  boost::json::object out;
  // "modes" stays null until a mode is added; the settle rule leaves an empty list.
  std::optional<std::vector<std::string>> modes;
  auto add = [&](const char* mode) {
    if (!modes) modes.emplace();
    if (std::find(modes->begin(), modes->end(), mode) == modes->end()) modes->push_back(mode);
  };
  bool active = false;
  out["active"] = false;
  out["modes"] = nullptr;
  out["network_sync"] = m.ToJson();
  out["updated_unix"] = in.now_unix;
  out["fast_sync_tail"] = kFastSyncTail;
  if (in.http_sync_running) {
    add("http_fast_sync");
    out["http_active"] = true;
    out["http_phase"] = in.overlay.phase;
    out["http_detail"] = in.overlay.detail;
    out["http_local_height"] = in.overlay.local_height;
    out["http_target_height"] = in.overlay.target_height;
    out["http_session_blocks"] = in.overlay.loaded;
    out["http_blocks_per_sec"] = in.overlay.blocks_per_second;
    active = true;
  }
  if (m.catch_up_active) {
    add("catch_up");
    out["catch_up"] = in.catch_up_info;
    active = true;
  }
  if (in.rejoin_warmup) {
    add("rejoin_warmup");
    out["catch_up"] = in.catch_up_info;
    active = true;
  }
  if (in.p2p) {
    add("p2p_partial");
    boost::json::object p;
    p["node"] = in.p2p->first;
    p["sync"] = in.p2p->second;
    out["p2p_partial"] = std::move(p);
    active = true;
  }
  if (in.consistency) {
    const ChainConsistency& c = *in.consistency;
    boost::json::object o;
    o["node"] = c.node;
    o["ok"] = c.ok;
    o["height"] = c.height;
    o["expected_state"] = c.expected_state;
    o["computed_state"] = c.computed_state;
    o["snapshot_height"] = c.snapshot_height;
    o["local_chain_size"] = c.local_chain_size;
    if (c.has_tip) {
      o["tip_hash"] = c.tip_hash;
      o["tip_index"] = c.tip_index;
      o["tip_state_hash"] = c.tip_state_hash;
    }
    out["chain_consistency"] = std::move(o);
    if (!c.ok) {
      add("consistency_repair");
      active = true;
    }
  }
  if (in.ordered_resync_running) {
    add("ordered_resync");
    out["ordered_resync_active"] = true;
    boost::json::object r;
    r["current_height"] = in.ordered_resync_current;
    r["target_height"] = in.ordered_resync_target;
    out["ordered_resync"] = std::move(r);
    active = true;
  }
  // The gap alone names a mode only when no activity above did, so a download that is 5000 behind
  // shows http_fast_sync without chain_behind.
  if (!active && m.blocks_behind_effective >= kChainBehindModeGap && in.node_count > 0) {
    add("chain_behind");
    active = true;
  }
  const uint64_t local = m.local_chain_height;
  const bool near_tip =
      m.blocks_behind_progress <= kSettleMaxGap || m.network_tip_effective <= local + kSettleMaxGap;
  // This must come after every mode is added, since it replaces the whole list. Either gap measure
  // is enough: local 1000 with an effective tip of 1002 settles even if the progress gap is
  // larger. A local height of 0 is excluded because tips 0 to 2 would otherwise count as near. The
  // catch_up and chain_consistency keys stay in the output.
  if (active && !in.http_sync_running && local != 0 && !in.ordered_resync_running &&
      !m.catch_up_active && near_tip) {
    out.erase("p2p_partial");
    modes.emplace();
    active = false;
  }
  out["active"] = active;
  if (modes) {
    boost::json::array list;
    for (const std::string& mode : *modes) list.emplace_back(mode);
    out["modes"] = std::move(list);
  }
  out["mining_paused_for_sync"] = in.participation_blocked;
  return out;
}

}  // namespace zovuduv::node
