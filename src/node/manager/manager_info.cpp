// The manager's info views, the node-info cache and the start-up status.
#include "node/manager/manager_info.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>

#include "config/version.h"
#include "node/instance/names.h"
#include "node/instance/wallet_backup.h"
#include "node/manager/manager_data_state.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

// Builds the node and miner views, keeps the polled node list in memory and reports how far the
// start-up has come. A reader of the node cache gets the stored list while it is fresh; otherwise
// one caller at a time posts a request, the loop builds and stores a new list, and a hand-over
// object carries it back. The full view joins each node's own info with engine state, scores and
// strikes, while the basic view takes only what is at hand. File checks treat an error as an
// absent file, so an unreadable folder yields less data rather than a failure.
bool HasFile(const std::string& dir, std::string_view name) {
  std::error_code ec;
  return fs::exists(fs::path(dir) / name, ec);
}

}  // namespace

// ---- Cache

NodeInfoCache::NodeInfoCache(util::Clock* clock, ruriro::TaskGroup* tasks, Sources sources)
    : clock_(clock), tasks_(tasks), sources_(std::move(sources)) {}

// Without a count source the answer is 0, which makes an empty list servable.
size_t NodeInfoCache::NodeCount() const { return sources_.node_count ? sources_.node_count() : 0; }

bool NodeInfoCache::Servable(const std::shared_ptr<const NodeInfoList>& list) const {
  // The node count matters only for an empty list, so serving a list costs no node-map read.
  return list != nullptr && (!list->empty() || NodeCount() == 0);
}

// The pointer is copied under the lock and judged after it, since Servable may call the node count
// source.
std::shared_ptr<const NodeInfoList> NodeInfoCache::Usable() const {
  std::shared_ptr<const NodeInfoList> list;
  {
    util::MutexLock lock(&mu_);
    list = cache_;
  }
  return Servable(list) ? list : nullptr;
}

// A missing source gives an empty list, so the result is never null and can end every fallback
// path.
std::shared_ptr<const NodeInfoList> NodeInfoCache::Basic() {
  return std::make_shared<const NodeInfoList>(sources_.basic ? sources_.basic() : NodeInfoList{});
}

std::optional<std::vector<std::string>> NodeInfoCache::Names() const {
  if (!sources_.node_names) return std::nullopt;
  return sources_.node_names();
}

// Hands back the same list when nothing differs, so the usual case copies no list. `names` must be
// sorted for the binary search. With a list of A and B and the names B and C, A is dropped, C
// comes from the basic view and the result is B, C. An entry without a string name counts as
// having an empty one.
std::shared_ptr<const NodeInfoList> NodeInfoCache::Reconciled(
    std::shared_ptr<const NodeInfoList> list,
    const std::optional<std::vector<std::string>>& names) {
  if (list == nullptr || !names) return list;
  const auto name_of = [](const boost::json::object& info) -> std::string_view {
    const boost::json::value* v = info.if_contains("name");
    return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : "";
  };
  NodeInfoList out;
  std::shared_ptr<const NodeInfoList> basic;
  bool changed = false;
  for (const boost::json::object& info : *list) {
    if (std::binary_search(names->begin(), names->end(), name_of(info))) {
      out.push_back(info);
    } else {
      changed = true;
    }
  }
  for (const std::string& name : *names) {
    const auto has = [&](const boost::json::object& info) { return name_of(info) == name; };
    if (std::any_of(out.begin(), out.end(), has)) continue;
    if (basic == nullptr) basic = Basic();
    const auto it = std::find_if(basic->begin(), basic->end(), has);
    // The node may have gone since the names were read; it is then left out.
    if (it == basic->end()) continue;
    out.push_back(*it);
    changed = true;
  }
  if (!changed) return list;
  std::sort(out.begin(), out.end(),
            [&](const auto& a, const auto& b) { return name_of(a) < name_of(b); });
  return std::make_shared<const NodeInfoList>(std::move(out));
}

// Returns null when the time runs out. The hand-over stays valid after that, so a second call on
// it can still pick up a late result.
std::shared_ptr<const NodeInfoList> NodeInfoCache::Await(Handoff& h, util::Nanos d) {
  util::UniqueLock lock(&h.mu);
  clock_->WaitFor(lock.native(), h.cv, d,
                  [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return h.result != nullptr; });
  return h.result;
}

void NodeInfoCache::Refresh(const std::shared_ptr<Handoff>& handoff) {
  // Cleared once, whatever happens in the build, also when it faults; before the hand-over, so
  // that the caller's next call may ask for the next refresh.
  struct Clear {
    std::atomic<int32_t>* flag;
    bool done = false;
    void Release() {
      // Once released, the flag may already belong to the next caller. Without `done` the
      // destructor would clear it a second time and let two refreshes be asked for at once.
      if (!done) flag->store(0);
      done = true;
    }
    ~Clear() { Release(); }
  } clear{&updating_};
  // Read before the build: a node that joins meanwhile is then missing from the stored names, and
  // the next Get sees the difference and refreshes. Read afterwards, the names could vouch for a
  // list that lacks the node.
  std::optional<std::vector<std::string>> names = Names();
  auto fresh =
      std::make_shared<const NodeInfoList>(sources_.full ? sources_.full() : NodeInfoList{});
  std::shared_ptr<const NodeInfoList> replaced;
  {
    util::MutexLock lock(&mu_);
    replaced = std::exchange(cache_, fresh);
    cached_at_ = clock_->MonotonicNow();
    cached_names_ = std::move(names);
  }
  clear.Release();
  if (handoff != nullptr) {
    {
      util::MutexLock lock(&handoff->mu);
      handoff->result = fresh;
    }
    handoff->cv.notify_all();
  }
  // Kept until the next refresh: a caller dropping its copy of the replaced list then never
  // frees it on its own time, and the list held before is freed here, outside the lock.
  retired_ = std::move(replaced);
}

void NodeInfoCache::RefreshLoop(std::stop_token stop) {
  // Runs at once, on this thread, if stop was requested before, so it has to be set up while mu_
  // is not held.
  std::stop_callback on_stop(stop, [this] {
    {
      // Setting the flag under the lock keeps the wake-up from falling between the loop's test of
      // it and its sleep.
      util::MutexLock lock(&mu_);
      stopping_ = true;
    }
    wake_.notify_all();
  });
  while (true) {
    std::shared_ptr<Handoff> handoff;
    {
      util::UniqueLock lock(&mu_);
      const auto asked = [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return requested_ || stopping_; };
      // Asleep until a caller asks: the caller that finds the list stale wakes the loop and
      // waits for its answer, so an idle cache costs no timer.
      wake_.wait(lock.native(), asked);
      // A pending request goes before the stop: it is still served, and the next round ends the
      // loop.
      if (!requested_) return;  // stop requested
      requested_ = false;
      handoff = std::move(request_);
      request_ = nullptr;
    }
    Refresh(handoff);
  }
}

// Each round judges the stored list by content, node names and age. A list that fails is refreshed
// by the caller that wins `updating_`; the others take what there is. The winner waits for the
// result and falls back to the old list, then to the basic view.
std::shared_ptr<const NodeInfoList> NodeInfoCache::Get() {
  while (true) {
    std::shared_ptr<const NodeInfoList> cached;
    util::MonoTime at{};
    bool same_nodes = true;
    const std::optional<std::vector<std::string>> names = Names();
    {
      util::MutexLock lock(&mu_);
      cached = cache_;
      at = cached_at_;
      // Without a names source the flag stays true and only the age counts.
      if (names) same_nodes = cached_names_ == names;
    }
    const bool usable = Servable(cached);
    if (usable && same_nodes && clock_->MonotonicNow() - at < kNodeInfoFresh) return cached;

    int32_t idle = 0;
    // Only the caller that turns 0 into 1 goes on to post a request; Refresh turns it back.
    if (!updating_.compare_exchange_strong(idle, 1)) {
      // A refresh runs: the stale list rather than a second refresh.
      if (auto stale = Usable()) return same_nodes ? stale : Reconciled(std::move(stale), names);
      return Basic();
    }
    std::call_once(loop_once_, [this] {
      tasks_->StartLoop([this](std::stop_token stop) { RefreshLoop(stop); }, 0, "nodeInfosRefresh");
    });
    // The caller that asks for the refresh waits for it: a stale list is served only when the
    // refresh takes longer than the short wait.
    auto handoff = std::make_shared<Handoff>();
    bool replaced = false;
    {
      util::MutexLock lock(&mu_);
      // Another caller's refresh may have ended between the read and the winning of the flag.
      // Comparing pointers is enough, because `cached` keeps the old list alive and its address
      // cannot be used again.
      replaced = cache_ != cached;  // a refresh finished since the read above
      if (!replaced) {
        requested_ = true;
        request_ = handoff;
      }
    }
    if (replaced) {
      // No request was posted, so no Refresh will clear the flag; left at 1 it would block all
      // later refreshes.
      updating_.store(0);
      continue;  // judge the newer list instead of asking for another refresh
    }
    wake_.notify_one();
    if (auto fresh =
            Await(*handoff, cached != nullptr ? kRefreshWaitWithCache : kRefreshWaitCold)) {
      return fresh;
    }
    // The refresh goes on after this return and its list serves later calls. Without a usable list
    // the wait is extended: 3 s + 2 s when nothing was stored, 0.5 s + 2 s when the stored list
    // was empty.
    if (usable) return same_nodes ? cached : Reconciled(std::move(cached), names);
    if (auto fresh = Await(*handoff, kRefreshWaitExtra)) return fresh;
    return Basic();
  }
}

// ---- Data folder checks

int64_t PremiumRequiredBlocks(int active_validators) {
  // 100 active validators give 2500 / 100 = 25 blocks; 300 give 8, which is raised to 10. A count
  // of zero or less divides by 1 and gives 2500.
  return std::max<int64_t>(kPremiumBlocksMin,
                           kPremiumBlocksTotal / (active_validators > 0 ? active_validators : 1));
}

int CountNodeFoldersOnDisk(const std::string& data_dir) {
  util::Result<std::vector<std::string>> folders = ListNodeFolders(data_dir);
  if (!folders.ok()) return 0;
  int n = 0;
  for (const std::string& f : *folders) {
    const std::string dir = data_dir + "/" + f;
    // Either file is enough, and a folder with both counts once.
    if (HasFile(dir, kNodeMetadataFile) || HasFile(dir, core::kWalletFileName)) ++n;
  }
  return n;
}

// The fixed file names are tried first, so the folder is walked only when none of them is there.
bool HasExistingData(const std::string& data_dir) {
  for (std::string_view f : {core::kBlockDBFileName, std::string_view("state_snapshot.json"),
                             std::string_view("known_peers.json"), kMasterFileName}) {
    if (HasFile(data_dir, f)) return true;
  }
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) return false;
  constexpr std::string_view kIdentityPrefix = "p2p_identity_";
  for (const fs::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    std::error_code tec;
    // The name must be longer than the prefix, so a bare prefix with no name after it does not
    // count.
    if (e.is_regular_file(tec) && name.size() > kIdentityPrefix.size() &&
        name.starts_with(kIdentityPrefix)) {
      return true;
    }
    if (e.is_directory(tec) && name.size() == kGeneratedNameLength &&
        HasFile(e.path().string(), kNodeMetadataFile)) {
      return true;
    }
  }
  return false;
}

// ---- Views

std::vector<boost::json::object> Manager::GetAllNodeInfos() {
  const std::vector<NodePtr> nodes = GetAllNodes();
  const DataServices ds = data_->Services();
  consensus::Engine& engine = *engine_;
  const int active = engine.GetActiveValidatorCount();
  const StrikeSnapshot strikes = ds.pool_scores->GetOnChainStrikeSnapshot();
  std::map<std::string, int64_t> scores = ds.pool_scores->GetPoolSelectionScoresSnapshot();
  const int64_t premium_required = PremiumRequiredBlocks(active);

  // Scores are computed once for all nodes, on the first node that has a chain. If that yields
  // nothing, the stored snapshot read above stays in use and is not overwritten.
  std::optional<std::map<std::string, boost::json::object>> breakdowns;
  for (const NodePtr& n : nodes) {
    core::Blockchain* chain = n->chain();
    if (chain == nullptr) continue;
    std::vector<std::string> names;
    for (const NodePtr& m : nodes) names.push_back(m->name());
    const uint64_t height = chain->GetHeight();
    std::map<std::string, int64_t> computed =
        ds.pool_scores->ComputeDisplayPoolSelectionScores(*chain, names, strikes.counts, height);
    if (!computed.empty()) {
      ds.pool_scores->SetPoolSelectionScoreSnapshot(computed, height);
      scores = std::move(computed);
    }
    breakdowns = ds.pool_scores->ComputeDisplayPoolSelectionScoreBreakdowns(*chain, names,
                                                                            strikes.counts, height);
    break;
  }

  std::vector<boost::json::object> out;
  out.reserve(nodes.size());
  for (const NodePtr& n : nodes) {
    const std::string& name = n->name();
    // The node's own info is the base, and the keys set below replace those of the same name.
    boost::json::object info = n->GetInfo();
    info["is_leader"] = engine.IsLeader(name);
    info["is_active_validator"] = engine.IsActiveValidator(name);
    info["consensus"] = engine.GetRoundInfo();
    info["version"] = config::BuildVersion();
    const Node::PromotionFields pf = n->promotion_fields();
    // Blocks count only from the height at which the candidacy began; a node that is no candidate
    // shows 0.
    info["chain_blocks_mined"] =
        pf.bootstrap_candidate ? GetMinerBlocksMinedSince(name, pf.bootstrap_candidate_since) : 0;
    info["premium_required_blocks"] = premium_required;
    const auto sc = strikes.counts.find(name);
    const int64_t strike_count = sc != strikes.counts.end() ? sc->second : 0;
    info["on_chain_strikes"] = strike_count;
    info["discipline_score"] = strike_count;
    info["discipline_max"] = kDisciplineMax;
    info["discipline_system"] = "unified";
    if (const auto sh = strikes.heights.find(name);
        sh != strikes.heights.end() && !sh->second.empty()) {
      boost::json::array heights;
      for (uint64_t h : sh->second) heights.push_back(h);
      info["on_chain_strike_blocks"] = std::move(heights);
    }
    const auto ps = scores.find(name);
    info["pool_score"] = ps != scores.end() ? ps->second : 0;
    if (breakdowns) {
      if (const auto b = breakdowns->find(name); b != breakdowns->end()) {
        info["pool_score_breakdown"] = b->second;
      }
    }
    // An engine cooldown of the address overrides the node's own demotion record.
    const boost::json::value* address = info.if_contains("address");
    if (address != nullptr && address->is_string() && !address->get_string().empty()) {
      const std::string addr(address->get_string());
      const uint64_t height = n->chain() != nullptr ? n->chain()->GetHeight() : 0;
      // 0 means no cooldown found. The manager's engine is asked first, and the node's own only if
      // it is a different one. With neither, both cooldown keys keep whatever the node reported.
      uint64_t until = 0;
      if (engine.IsAddressInCooldown(addr, height)) {
        until = engine.GetAddressCooldownUntil(addr, height);
      }
      if (until == 0 && n->engine() != nullptr && n->engine() != &engine &&
          n->engine()->IsAddressInCooldown(addr, height)) {
        until = n->engine()->GetAddressCooldownUntil(addr, height);
      }
      if (until != 0) {
        info["demotion_cooldown_until"] = until;
        info["leader_cooldown_active"] = true;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::shared_ptr<const std::vector<boost::json::object>> Manager::GetAllNodeInfosCached() {
  return data_->infos.Get();
}

std::vector<boost::json::object> Manager::GetBasicNodeInfos() const {
  const std::vector<NodePtr> nodes = GetAllNodes();
  const std::map<std::string, int64_t> scores =
      data_->Services().pool_scores->GetPoolSelectionScoresSnapshot();
  std::vector<boost::json::object> out;
  out.reserve(nodes.size());
  for (const NodePtr& n : nodes) {
    boost::json::object info = n->GetInfo();
    info["is_leader"] = engine_->IsLeader(n->name());
    info["is_active_validator"] = engine_->IsActiveValidator(n->name());
    info["version"] = config::BuildVersion();
    const auto ps = scores.find(n->name());
    info["pool_score"] = ps != scores.end() ? ps->second : 0;
    out.push_back(std::move(info));
  }
  return out;
}

// ---- Start-up status

void Manager::SetStartupStatus(std::string phase, std::string message) {
  // Progress and total are left as they were; SetStartupProgress is the one that changes them.
  util::WriterLock lock(&mu_);
  startup_phase_ = std::move(phase);
  startup_message_ = std::move(message);
}

void Manager::SetStartupProgress(std::string phase, std::string message, int progress, int total) {
  util::WriterLock lock(&mu_);
  startup_phase_ = std::move(phase);
  startup_message_ = std::move(message);
  startup_progress_ = progress;
  startup_total_ = total;
}

// Phase, message and flag change under one lock, so GetStartupStatus cannot see the ready flag
// beside an older phase.
void Manager::SetStartupReady() {
  util::WriterLock lock(&mu_);
  startup_phase_ = "ready";
  startup_message_ = "Bereit";
  startup_ready_ = true;
}

void Manager::SetHardwareHint(int recommended_nodes, double cpu_mhps, int cpu_cores,
                              std::string cpu_category) {
  util::WriterLock lock(&data_->hw_mu);
  // The hardware keys appear in the start-up status only once this is set, so unset zeros are not
  // shown as measurements.
  data_->hw_set = true;
  data_->hw_recommended = recommended_nodes;
  data_->hw_cpu_mhps = cpu_mhps;
  data_->hw_cpu_cores = cpu_cores;
  data_->hw_cpu_category = std::move(cpu_category);
}

boost::json::object Manager::GetStartupStatus() const {
  boost::json::object o;
  size_t loaded = 0;
  std::string dir;
  {
    // Only memory is read under the lock. The folder path is copied out so that the disk checks
    // below do not hold up writers of mu_.
    util::ReaderLock lock(&mu_);
    loaded = nodes_.size();
    dir = data_dir_;
    o["phase"] = startup_phase_;
    o["message"] = startup_message_;
    o["ready"] = startup_ready_;
    o["progress"] = startup_progress_;
    o["total"] = startup_total_;
  }
  o["node_count"] = static_cast<int64_t>(loaded);
  o["nodes_on_disk"] = dir.empty() ? 0 : CountNodeFoldersOnDisk(dir);
  // Asked only while no node is loaded: once one is, the value is false even if the folder holds
  // data, and the disk is not searched.
  o["has_existing_data"] = loaded == 0 && !dir.empty() && HasExistingData(dir);
  util::ReaderLock lock(&data_->hw_mu);
  if (data_->hw_set) {
    o["hw_recommended_nodes"] = data_->hw_recommended;
    o["hw_cpu_mhps"] = data_->hw_cpu_mhps;
    o["hw_cpu_cores"] = data_->hw_cpu_cores;
    o["hw_cpu_category"] = data_->hw_cpu_category;
  }
  return o;
}

// ---- Miner statistics

std::map<std::string, MinerChainStats> Manager::GetMinerChainStats() {
  {
    // The lock is not held during the rebuild, so callers that find the record old at the same
    // time each build one, and the last to finish is kept.
    util::MutexLock lock(&data_->miner_mu);
    if (data_->miner_stats && clock_->MonotonicNow() - data_->miner_stats_at < kMinerStatsFresh) {
      return *data_->miner_stats;
    }
  }
  // The first node keeps its chain alive while it is read.
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  // This empty answer is not stored, so the next call looks again instead of serving it for 30 s.
  if (nodes->empty() || nodes->begin()->second->chain() == nullptr) return {};
  const core::Blockchain& chain = *nodes->begin()->second->chain();
  std::map<std::string, MinerChainStats> out;
  for (const auto& [miner, s] : chain.GetIncrementalMinerStats()) {
    MinerChainStats& m = out[miner];
    m.blocks_mined = s.blocks_mined;
    m.total_reward_zivi = s.total_reward_zivi;
    m.last_mined_block = s.last_mined_block;
    m.last_mined_timestamp = s.last_mined_time;
    m.miner_address = s.miner_address;
    m.version = s.version;
    m.hash_rate = s.hash_rate;
  }
  util::MutexLock lock(&data_->miner_mu);
  // Stored as a copy, so the caller owns the returned map and may change it without touching the
  // stored one.
  data_->miner_stats = out;
  data_->miner_stats_at = clock_->MonotonicNow();
  return out;
}

// Counts on the chain of the first node in map order, whichever node `miner` names; without a node
// or a chain the answer is 0. GetAllNodeInfos calls it for promotion candidates.
uint64_t Manager::GetMinerBlocksMinedSince(const std::string& miner, uint64_t height) const {
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  if (nodes->empty() || nodes->begin()->second->chain() == nullptr) return 0;
  return nodes->begin()->second->chain()->GetMinerBlocksMinedSinceIncremental(miner, height);
}

}  // namespace zovuduv::node
