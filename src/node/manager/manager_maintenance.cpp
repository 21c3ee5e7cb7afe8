// Maintenance mode: the local validators are paused on chain and marked paused while the
// machine is serviced; "<data>/maintenance.json" keeps the mode across restarts.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::node {
namespace {

// The file name, the state text and the pauser are written into or next to the stored record, so
// they bind this process to files left by an earlier run. Startup compares the loaded state with
// kStatePaused, and another spelling would leave older files unrecognised.
constexpr std::string_view kMaintenanceFile = "maintenance.json";
constexpr std::string_view kStatePaused = "paused";
constexpr std::string_view kPausedByDashboard = "dashboard";
constexpr std::string_view kMaintenanceReason = "maintenance_mode";
constexpr uint64_t kMaintenancePauseBlocks = 720;
// Together these give at most 30 polls: at 0, 3, 6 and so on up to 87 seconds after the wait
// begins. At 90 seconds the deadline check ends the loop before another count is taken.
constexpr util::Nanos kConfirmWait = std::chrono::seconds(90);
constexpr util::Nanos kConfirmPoll = std::chrono::seconds(3);

// Entering, leaving and the startup restore all select nodes through this one test, so a validator
// paused by one is found by the others. Nodes with other roles are passed over and keep their
// paused mark as it is.
bool IsLocalValidator(const Node& node) { return network::IsValidatorRole(node.role()); }

std::string MaintenanceFile(const std::string& data_dir) {
  return data_dir + "/" + std::string(kMaintenanceFile);
}

// RFC 3339 in UTC with whole seconds ("2026-01-02T03:04:05Z").
std::string WholeSecondsUTC(util::WallTime t) {
  util::TimeWithOffset w;
  w.unix_seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return util::FormatRFC3339Nano(w);
}

// The keys appear in the file in exactly this order, with a two-space indent. DecodeState reads
// the same five keys, so a field added or renamed here has to change there too.
std::string EncodeState(const Manager::MaintenanceModeState& s) {
  std::string out;
  util::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("state");
  w.String(s.state);
  w.Key("paused_at");
  w.String(s.paused_at);
  w.Key("paused_height");
  w.Uint(s.paused_height);
  w.Key("paused_by");
  w.String(s.paused_by);
  w.Key("validator_address");
  w.String(s.validator_address);
  w.EndObject();
  return out;
}

// A missing key is no error and leaves the field at its default: a file holding only the state
// loads with an empty time and height 0. A value that does not fit, such as a height of -1, fails
// the whole decode instead of yielding a half-filled record.
util::Result<Manager::MaintenanceModeState> DecodeState(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(boost::json::object o, util::json::ParseObject(text));
  Manager::MaintenanceModeState s;
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "state", &s.state));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "paused_at", &s.paused_at));
  ZV_RETURN_IF_ERROR(util::json::GetUint64(o, "paused_height", &s.paused_height));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "paused_by", &s.paused_by));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "validator_address", &s.validator_address));
  return s;
}

}  // namespace

// --- The state file

util::Result<> Manager::SaveMaintenanceState(const MaintenanceModeState& state) const {
  const std::string dir = data_dir();
  if (dir.empty()) return util::Error("kein Datenverzeichnis gesetzt");
  const std::string text = EncodeState(state);
  // The mutex keeps a save and a clear from touching the file at the same time. The text is
  // encoded before it is taken, so only the file work runs under it.
  util::MutexLock l(&maintenance_file_mu_);
  return util::WriteFileAtomic(MaintenanceFile(dir), text, util::kPublicFileMode);
}

// There are three outcomes to tell apart: an empty optional when no directory is set or no file
// exists, an error when the file cannot be read or decoded, and otherwise the record. Callers must
// check ok() before has_value().
util::Result<std::optional<Manager::MaintenanceModeState>> Manager::LoadMaintenanceState() const {
  const std::string dir = data_dir();
  if (dir.empty()) return std::optional<MaintenanceModeState>();
  const std::string path = MaintenanceFile(dir);
  if (!util::FileExists(path)) return std::optional<MaintenanceModeState>();
  ZV_ASSIGN_OR_RETURN(std::string text, util::ReadFile(path));
  util::Result<MaintenanceModeState> state = DecodeState(text);
  if (!state.ok()) return util::Errorf("JSON-Unmarshal fehlgeschlagen: %w", state.error());
  return std::optional<MaintenanceModeState>(std::move(*state));
}

util::Result<> Manager::ClearMaintenanceState() const {
  const std::string dir = data_dir();
  if (dir.empty()) return util::Ok();
  const std::string path = MaintenanceFile(dir);
  util::MutexLock l(&maintenance_file_mu_);
  // A file that is already gone counts as cleared, so leaving twice, or leaving without having
  // entered, succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return util::Errorf("remove %s: %s", path, util::ErrnoText(errno));
  }
  (void)util::SyncDir(dir);
  return util::Ok();
}

// Reports the end of the poll wait that EnterMaintenanceMode is parked in, or nothing while it is
// not sleeping. A negative stored value stands for no wait; the atomic lets another thread ask
// without a lock.
std::optional<util::MonoTime> Manager::MaintenanceWaitParkedUntil() const {
  const int64_t ns = maintenance_parked_until_ns_.load();
  if (ns < 0) return std::nullopt;
  return util::MonoTime(util::MonoTime::duration(ns));
}

// --- Enter, exit, status, restore

boost::json::object Manager::EnterMaintenanceMode() {
  // This snapshot of shared pointers serves the whole call: the nodes stay alive through the wait,
  // and one added meanwhile is not paused. Its order also decides the order of the details and
  // which node supplies the stored height.
  const std::vector<NodePtr> nodes = GetAllNodes();  // name order
  struct Pending {
    NodePtr node;
    std::string tx_hash;
  };
  std::vector<Pending> pending;
  int processed = 0;
  boost::json::array errors;
  boost::json::array details;
  for (const NodePtr& node : nodes) {
    if (!IsLocalValidator(*node)) continue;
    ++processed;
    boost::json::object d;
    d["node"] = node->name();
    d["action"] = "pause";
    // A validator the chain does not know yet cannot be paused; nothing is sent or awaited.
    util::Result<std::string> sent =
        ChainKnowsValidator(*node) ? SendValidatorPauseTxWithHash(*node, kMaintenancePauseBlocks,
                                                                  std::string(kMaintenanceReason))
                                   : util::Result<std::string>(UnknownValidatorError(node->name()));
    // A failed send is reported twice, in the node's own detail and in the overall error list. The
    // node stays out of pending, so it is neither awaited nor marked, and the loop goes on to the
    // next validator.
    if (!sent.ok()) {
      d["error"] = sent.error().message();
      errors.emplace_back(util::Format("%s: %v", node->name(), sent.error()));
    } else {
      d["tx_sent"] = true;
      d["tx_hash"] = *sent;
      pending.push_back({node, *sent});
    }
    details.emplace_back(std::move(d));
  }

  int confirmed = 0;
  if (!pending.empty()) {
    const std::stop_token stop = maintenance_stop_.get_token();
    // All hashes are looked up on the chain of the first validator whose pause was sent, not on
    // each node's own. Without a chain nothing is ever confirmed and the wait ends by deadline or
    // stop.
    const core::Blockchain* chain = pending.front().node->chain();
    logging::Info(logging::kCatNode, kManagerComponent,
                  "Maintenance-Mode: warte bis zu %v auf %d Pause-TXs on-chain", kConfirmWait,
                  static_cast<int>(pending.size()));
    const util::MonoTime deadline = clock_->MonotonicNow() + kConfirmWait;
    // Polls at fixed times from the start, so a late wake-up does not shift the later ones.
    util::MonoTime next = clock_->MonotonicNow();
    for (;;) {
      if (clock_->MonotonicNow() >= deadline) break;
      // Every poll counts afresh, since adding to the previous count would count the same
      // transaction twice. The deadline is checked before this reset, so a timeout reports the
      // count of the last poll.
      confirmed = 0;
      for (const Pending& p : pending) {
        if (chain != nullptr && chain->IsTxProcessed(p.tx_hash)) ++confirmed;
      }
      if (confirmed == static_cast<int>(pending.size())) break;
      next += kConfirmPoll;
      if (stop.stop_requested()) break;
      // The end time is published before the sleep and withdrawn right after it, so a set value
      // means that the poll before it is finished. A sleep cut short by the stop token leaves the
      // loop, yet the marking and saving below still run.
      maintenance_parked_until_ns_.store(next.time_since_epoch().count());
      const bool slept = clock_->SleepUntil(next, stop);
      maintenance_parked_until_ns_.store(-1);
      if (!slept) break;
    }
    logging::Info(logging::kCatNode, kManagerComponent,
                  "Maintenance-Mode: %d/%d Pause-TXs on-chain bestaetigt", confirmed,
                  static_cast<int>(pending.size()));
  }

  // Confirmed or not, the paused validators stop mining; those whose pause failed go on.
  for (const Pending& p : pending) {
    p.node->StopMiningProcess();
    p.node->SetPaused(true);
  }

  MaintenanceModeState state;
  state.state = std::string(kStatePaused);
  // The time is taken after the wait, so a confirmation at the second poll gives a paused_at three
  // seconds later than the start of the entry.
  state.paused_at = WholeSecondsUTC(clock_->Now());
  if (!nodes.empty() && nodes.front()->chain() != nullptr) {
    state.paused_height = nodes.front()->chain()->GetHeight();
  }
  state.paused_by = std::string(kPausedByDashboard);
  // A failed save is only logged and the validators stay paused in memory. The status and the
  // startup restore rely on the file alone, so they do not learn of this entry.
  if (util::Result<> saved = SaveMaintenanceState(state); !saved.ok()) {
    logging::Error(logging::kCatNode, kManagerComponent,
                   "Maintenance-Mode: Konnte Zustand nicht speichern: %v", saved.error());
  }

  boost::json::object out;
  out["nodes_processed"] = processed;
  out["nodes_paused"] = static_cast<int>(pending.size());
  out["nodes_confirmed"] = confirmed;
  out["errors"] = std::move(errors);
  out["details"] = std::move(details);
  // Without the first condition, an entry that sent no pause would compare 0 with 0 and report
  // itself as confirmed.
  out["on_chain_confirmed"] = !pending.empty() && confirmed == static_cast<int>(pending.size());
  return out;
}

// Does not check whether the mode is on. Each local validator is unmarked even if its clear fails,
// so nodes_resumed equals nodes_processed and failures show only in the errors. Mining that was
// stopped on entry is not started again here.
boost::json::object Manager::ExitMaintenanceMode() {
  const std::vector<NodePtr> nodes = GetAllNodes();
  int processed = 0;
  int resumed = 0;
  boost::json::array errors;
  boost::json::array details;
  for (const NodePtr& node : nodes) {
    if (!IsLocalValidator(*node)) continue;
    ++processed;
    boost::json::object d;
    d["node"] = node->name();
    d["action"] = "resume";
    if (!ChainRecordsPause(*node)) {
      // Nothing paused on chain: a clear would only be left out of every block.
      d["clear_sent"] = false;
      d["clear_skipped"] = "keine Pause auf der Chain";
    } else if (util::Result<> cleared = SendValidatorPauseClearTx(*node); !cleared.ok()) {
      d["clear_error"] = cleared.error().message();
      errors.emplace_back(util::Format("%s clear: %v", node->name(), cleared.error()));
    } else {
      d["clear_sent"] = true;
    }
    // The alive announcement goes out whatever became of the clear; its failures are logged.
    SendValidatorAliveTx(*node);
    d["alive_sent"] = true;
    node->SetPaused(false);
    ++resumed;
    details.emplace_back(std::move(d));
  }
  // If the file cannot be removed, the nodes are already unmarked, but the status still reads the
  // old record and the next start would mark them paused again.
  if (util::Result<> cleared = ClearMaintenanceState(); !cleared.ok()) {
    logging::Warn(logging::kCatNode, kManagerComponent,
                  "Maintenance-Mode: Konnte Zustand nicht loeschen: %v", cleared.error());
  }
  boost::json::object out;
  out["nodes_processed"] = processed;
  out["nodes_resumed"] = resumed;
  out["errors"] = std::move(errors);
  out["details"] = std::move(details);
  return out;
}

boost::json::object Manager::GetMaintenanceStatus() const {
  boost::json::object out;
  util::Result<std::optional<MaintenanceModeState>> loaded = LoadMaintenanceState();
  // An unreadable or corrupt file is answered like a missing one, as running; the load error
  // itself is not passed on.
  if (!loaded.ok() || !loaded->has_value()) {
    out["in_maintenance"] = false;
    out["state"] = "running";
    out["can_pause"] = true;
    return out;
  }
  const MaintenanceModeState& s = **loaded;
  int64_t minutes = 0;
  if (util::Result<util::TimeWithOffset> at = util::ParseRFC3339(s.paused_at); at.ok()) {
    const int64_t now_ns = clock_->Now().time_since_epoch().count();
    // Floating point avoids an overflow: a stored year such as 9999 is valid RFC 3339, but its
    // nanoseconds since 1970 exceed 64 bits. For 125.6 minutes the difference is 7.536e12, which
    // divided by 60e9 gives 125 after truncation. A time that does not parse leaves 0.
    const long double since_ns = static_cast<long double>(now_ns) -
                                 (static_cast<long double>(at->unix_seconds) * 1e9L + at->nanos);
    // Whole minutes, fractions dropped; a time ahead of the clock reads as 0.
    if (since_ns > 0) minutes = static_cast<int64_t>(since_ns / 60e9L);
  }
  out["in_maintenance"] = true;
  out["state"] = s.state;
  out["paused_at"] = s.paused_at;
  out["paused_height"] = s.paused_height;
  out["duration_minutes"] = minutes;
  out["can_resume"] = true;
  return out;
}

// Restores only the in-memory marks and sends no transaction. It has to run once the nodes are in
// the map, because it marks only those it finds there. A load error is treated like no stored
// mode.
void Manager::LoadMaintenanceModeOnStartup() {
  util::Result<std::optional<MaintenanceModeState>> loaded = LoadMaintenanceState();
  if (!loaded.ok() || !loaded->has_value() || (*loaded)->state != kStatePaused) return;
  logging::Info(logging::kCatNode, kManagerComponent,
                "Wartungsmodus aus vorheriger Sitzung erkannt (pausiert seit %s). Nodes bleiben "
                "pausiert bis Resume im Dashboard.",
                (*loaded)->paused_at);
  // Roles are read before the lock (no node lock nests in the manager's); the marks are set
  // under it, so no node leaves or joins the map meanwhile.
  std::vector<NodePtr> validators;
  for (const NodePtr& node : GetAllNodes()) {
    if (IsLocalValidator(*node)) validators.push_back(node);
  }
  std::vector<std::string> marked;
  {
    util::WriterLock lock(&mu_);
    for (const NodePtr& node : validators) {
      const auto it = nodes_.find(node->name());
      // The list was collected before the lock, so a node may since have been removed or replaced
      // under the same name. Comparing the pointers as well as the name keeps the mark off a node
      // that is no longer the manager's.
      if (it == nodes_.end() || it->second != node) continue;
      node->SetPaused(true);
      marked.push_back(it->first);
    }
  }
  // Logged after the lock: nothing waits on the logger under it.
  for (const std::string& name : marked) {
    logging::Debug(logging::kCatNode, name, "Wartungsmodus: Node bleibt pausiert nach Reboot");
  }
  if (!marked.empty()) {
    logging::Info(logging::kCatNode, kManagerComponent,
                  "Wartungsmodus: %d Nodes im pausierten Zustand gestartet",
                  static_cast<int>(marked.size()));
  }
}

}  // namespace zovuduv::node
