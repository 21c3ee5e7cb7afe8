#include "api/all_nodes_view.h"

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/api_util.h"
#include "config/emission.h"
#include "consensus/engine.h"
#include "core/blockchain/blockchain.h"
#include "network/node_host.h"
#include "node/manager/manager.h"
#include "node/manager/manager_info.h"
#include "node/manager/pos_metrics.h"
#include "util/time_text.h"

namespace zovuduv::api {

namespace json = boost::json;

namespace all_nodes {

constexpr uint64_t kStrikeWindow = 200;
constexpr uint64_t kRecentWindow = 200;
constexpr uint64_t kAliveWindow = 20;
constexpr auto kCacheFor = std::chrono::seconds(2);

using Stats = node::Manager::MinerChainStats;

// What every row is built from, read once at the start of a build.
struct Inputs {
  node::Manager* m = nullptr;
  core::Blockchain* chain = nullptr;  // the reference chain; null without a local node
  uint64_t h = 0;
  double reward_zide = 0;
  std::map<std::string, Stats> stats;
  node::StrikeResult strikes;
  std::map<std::string, consensus::ValidatorInfo> validators;
  std::set<std::string> alive;
  std::set<std::string> connected;
  std::map<std::string, std::string> known_display;
};

const Stats* StatsOf(const Inputs& in, const std::string& name) {
  const auto it = in.stats.find(name);
  return it == in.stats.end() ? nullptr : &it->second;
}

bool MinedRecently(const Inputs& in, const std::string& name) {
  const Stats* s = StatsOf(in, name);
  if (s == nullptr) return false;
  return in.h <= kRecentWindow || s->last_mined_block >= in.h - kRecentWindow;
}

double BalanceZide(const Inputs& in, const std::string& address) {
  if (in.chain == nullptr || address.empty()) return 0;
  return config::ZiviToZide(in.chain->GetBalance(address));
}

std::optional<double> NumberOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// The discipline object of a name and its score.
std::pair<json::object, double> EnrichDiscipline(const Inputs& in, const std::string& name,
                                                 int64_t blocks) {
  const double s = static_cast<double>(blocks) * 10 / 100;
  if (std::optional<json::object> rec = in.m->engine().GetValidatorDisciplineInfo(name)) {
    const std::optional<double> zs = NumberOf(*rec, "zide_score");
    if ((zs && *zs < s) || (!zs && s > 0)) {
      (*rec)["zide_score"] = s;
      (*rec)["blocks_mined"] = blocks;
    }
    return {std::move(*rec), NumberOf(*rec, "zide_score").value_or(0)};
  }
  json::object o;
  o["zide_score"] = s;
  o["blocks_mined"] = blocks;
  o["blocks_validated"] = 0;
  o["reputation"] = 80;
  o["ampel"] = "gruen";
  o["missed_rounds"] = 0;
  o["total_missed_rounds"] = 0;
  o["total_leader_rounds"] = 0;
  o["demotion_count"] = 0;
  o["in_grace_period"] = false;
  return {std::move(o), s};
}

// A whole, non-negative number of a loosely typed value.
std::optional<uint64_t> WholeNumber(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64()) {
    if (v->as_int64() < 0) return std::nullopt;
    return static_cast<uint64_t>(v->as_int64());
  }
  if (v->is_double()) {
    const double d = v->as_double();
    if (!(d >= 0) || d >= 1e20) return std::nullopt;
    if (d >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

void EnrichNodeTenure(const Inputs& in, const std::string& name, json::object& row) {
  if (const auto it = in.validators.find(name);
      it != in.validators.end() && it->second.registered_at != util::WallTime{}) {
    util::TimeWithOffset t = util::ToLocal(it->second.registered_at);
    t.nanos = 0;
    row["registered_at"] = util::FormatRFC3339Nano(t);
  }
  if (in.chain != nullptr) {
    if (const uint64_t f = in.chain->GetFirstMinedBlockHeight(name); f != 0) {
      row["first_mined_block"] = f;
      if (in.h >= f) row["blocks_since_first_mined"] = in.h - f;
    }
  }
  if (const std::optional<uint64_t> j = WholeNumber(row.if_contains("join_height"));
      j && *j != 0 && in.h >= *j) {
    row["blocks_since_join_height"] = in.h - *j;
  }
}

void AddAliveInfo(const Inputs& in, json::object& row, const std::string& address) {
  if (in.chain == nullptr || address.empty()) return;
  if (const std::optional<uint64_t> a = in.chain->GetValidatorAliveBlock(address)) {
    row["last_alive_block"] = *a;
    if (in.h >= *a) row["blocks_since_alive"] = in.h - *a;
  }
}

void AddStatsFields(const Inputs& in, const Stats* s, json::object& row) {
  if (s == nullptr) return;
  row["last_block_time"] = s->last_mined_timestamp;
  row["total_reward_zide"] = config::ZiviToZide(s->total_reward_zivi);
  if (s->last_mined_block != 0 && in.h >= s->last_mined_block) {
    row["blocks_since_last_mined"] = in.h - s->last_mined_block;
  }
}

void AddStrikeFields(const Inputs& in, const std::string& name, json::object& row) {
  const auto c = in.strikes.counts.find(name);
  row["on_chain_strikes"] = c == in.strikes.counts.end() ? int64_t{0} : c->second;
  if (const auto hs = in.strikes.heights.find(name);
      hs != in.strikes.heights.end() && !hs->second.empty()) {
    json::array a;
    for (uint64_t x : hs->second) a.emplace_back(x);
    row["on_chain_strike_blocks"] = std::move(a);
  }
}

enum class Source { kPeer, kChain, kValidator };

// A row of a remote node: `peer` for peer rows, `rec` the engine's record when there is one.
json::object RemoteRow(const Inputs& in, Source src, const std::string& name,
                       const network::PeerInfo* peer, const consensus::ValidatorInfo* rec) {
  const Stats* s = StatsOf(in, name);
  const auto known = in.known_display.find(name);
  json::object row;
  std::string role;
  std::string address;
  std::string version;
  switch (src) {
    case Source::kPeer:
      row["source"] = "p2p";
      row["display_name"] = !peer->display_name.empty()       ? peer->display_name
                            : known != in.known_display.end() ? known->second
                                                              : std::string();
      role = peer->role;
      address = !peer->address.empty() ? peer->address
                : s != nullptr         ? s->miner_address
                                       : std::string();
      row["chain_height"] = peer->chain_height;
      version = peer->version;
      if (version.empty()) version = in.m->engine().GetValidatorVersion(name);
      if (version.empty() && s != nullptr) version = s->version;
      break;
    case Source::kChain:
      row["source"] = "chain";
      if (known != in.known_display.end()) row["display_name"] = known->second;
      if (rec != nullptr) {
        role = !rec->role.empty() ? rec->role : rec->is_mining ? "validator" : "candidate";
        address = rec->address;
      } else {
        role = "miner";
      }
      if (address.empty() && in.chain != nullptr && s != nullptr) address = s->miner_address;
      row["chain_height"] = in.h;
      version = in.m->engine().GetValidatorVersion(name);
      if (version.empty() && s != nullptr) version = s->version;
      break;
    case Source::kValidator:
      row["source"] = "consensus";
      if (known != in.known_display.end()) row["display_name"] = known->second;
      role = !rec->role.empty() ? rec->role : rec->is_mining ? "validator" : "candidate";
      address = rec->address;
      row["chain_height"] = in.h;
      version = rec->version;
      if (version.empty() && s != nullptr) version = s->version;
      break;
  }
  row["name"] = name;
  row["role"] = role;
  row["address"] = address;
  row["is_mining"] = src == Source::kValidator ? rec->is_mining
                                               : role == "validator" || role == "validator-premium";
  if (src == Source::kPeer) row["is_leader"] = in.m->engine().IsLeader(name);
  row["is_premium_validator"] = role == "validator-premium";
  row["peer_count"] = 0;
  row["difficulty"] = 0;
  row["block_reward"] = in.reward_zide;
  row["balance_zide"] = BalanceZide(in, address);
  const int64_t mined = s != nullptr ? s->blocks_mined : 0;
  row["mining_stats"] = json::object{{"blocks_mined", mined},
                                     {"hash_rate", 0.0},
                                     {"blocks_validated", in.m->engine().GetBlocksValidated(name)}};
  if (src == Source::kChain) {
    row["last_block_time"] = s->last_mined_timestamp;
    row["total_reward_zide"] = config::ZiviToZide(s->total_reward_zivi);
    if (s->last_mined_block != 0 && in.h >= s->last_mined_block) {
      row["blocks_since_last_mined"] = in.h - s->last_mined_block;
    }
  } else {
    AddStatsFields(in, s, row);
  }
  if (src == Source::kValidator && s != nullptr) row["last_mined_block"] = s->last_mined_block;
  if (!version.empty()) row["version"] = version;
  auto [discipline, score] = EnrichDiscipline(in, name, mined);
  row["discipline"] = std::move(discipline);
  row["zide_score"] = score;
  AddStrikeFields(in, name, row);
  if (!address.empty() && in.m->engine().IsAddressInCooldown(address, in.h)) {
    if (const uint64_t until = in.m->engine().GetAddressCooldownUntil(address, in.h); until != 0) {
      row["demotion_cooldown_until"] = until;
      row["leader_cooldown_active"] = true;
    }
  }
  EnrichNodeTenure(in, name, row);
  AddAliveInfo(in, row,
               src == Source::kChain ? (s != nullptr ? s->miner_address : std::string()) : address);
  return row;
}

json::object LocalRow(const Inputs& in, json::object row, const std::string& dashboard_name) {
  const std::string name = internal::Text(row, "name");
  row["source"] = "local";
  if (internal::Text(row, "display_name").empty() && !dashboard_name.empty()) {
    row["display_name"] = dashboard_name;
  }
  const Stats* s = StatsOf(in, name);
  if (s != nullptr && s->blocks_mined > 0) {
    const int64_t m = s->blocks_mined;
    if (json::value* d = row.if_contains("discipline"); d != nullptr && d->is_object()) {
      json::object& disc = d->as_object();
      disc["blocks_mined"] = m;
      const json::value* vv = disc.if_contains("blocks_validated");
      const std::optional<uint64_t> v =
          vv != nullptr && (vv->is_uint64() || (vv->is_int64() && vv->as_int64() >= 0))
              ? std::optional<uint64_t>(vv->to_number<uint64_t>())
              : std::nullopt;
      const double c = (static_cast<double>(m) * 10 + static_cast<double>(v.value_or(0)) * 2) / 100;
      const std::optional<double> present = NumberOf(disc, "zide_score");
      if ((present && c > *present) || (!present && c > 0)) disc["zide_score"] = c;
    }
    if (json::value* ms = row.if_contains("mining_stats"); ms != nullptr && ms->is_object()) {
      ms->as_object()["blocks_mined"] = m;
    }
  }
  if (const json::value* d = row.if_contains("discipline"); d != nullptr && d->is_object()) {
    if (const std::optional<double> dz = NumberOf(d->as_object(), "zide_score")) {
      const std::optional<double> own = NumberOf(row, "zide_score");
      if (!own || *dz > *own) row["zide_score"] = *dz;
    }
  }
  AddStatsFields(in, s, row);
  AddStrikeFields(in, name, row);
  row["discipline_score"] = row.at("on_chain_strikes");
  row["discipline_max"] = 36;
  row["discipline_system"] = "unified";
  EnrichNodeTenure(in, name, row);
  AddAliveInfo(in, row, internal::Text(row, "address"));
  return row;
}

}  // namespace all_nodes

std::string BuildAllNetworkNodes(node::Manager* m) {
  using namespace all_nodes;  // NOLINT
  Inputs in;
  in.m = m;
  json::array rows;
  int64_t count_total = 0;
  int64_t strike_max = 0;
  if (m != nullptr) {
    const std::shared_ptr<const std::vector<json::object>> infos = m->GetAllNodeInfosCached();
    in.stats = m->GetMinerChainStats();
    in.strikes = m->GetOnChainStrikes();
    const std::vector<node::NodePtr> nodes = m->GetAllNodes();
    if (!nodes.empty()) in.chain = nodes.front()->chain();
    if (in.chain != nullptr) in.h = in.chain->GetHeight();
    in.reward_zide = config::ZiviToZide(config::CalculateBlockReward(in.h + 1));
    const std::string dashboard_name = m->dashboard_name();
    for (consensus::ValidatorInfo& v : m->engine().GetAllValidatorInfos()) {
      in.validators.emplace(v.name, std::move(v));
    }

    std::set<std::string> seen;
    const std::vector<json::object> locals =
        infos != nullptr ? *infos : std::vector<json::object>{};
    for (const json::object& info : locals) seen.insert(internal::Text(info, "name"));
    for (const json::object& info : locals) rows.emplace_back(LocalRow(in, info, dashboard_name));

    if (in.chain != nullptr) {
      for (const core::MinerInfo& a : in.chain->GetAliveValidators(kAliveWindow)) {
        in.alive.insert(a.name);
      }
    }
    for (const node::NodePtr& n : nodes) {
      network::NodeHost* host = n->host();
      if (host == nullptr) continue;
      for (const network::PeerInfo& p : host->tables().GetActualConnectedPeers()) {
        if (!p.node_name.empty()) in.connected.insert(p.node_name);
      }
      for (const auto& [key, p] : host->tables().GetKnownNodesCopy()) {
        if (!p.display_name.empty()) in.known_display[p.node_name] = p.display_name;
      }
    }
    auto active = [&](const std::string& name) {
      return (in.h > 0 && MinedRecently(in, name)) || in.alive.contains(name) ||
             in.connected.contains(name);
    };

    const std::vector<network::PeerInfo> peers = m->GetRemotePeerInfos();
    for (const network::PeerInfo& p : peers) {
      if (seen.contains(p.node_name)) continue;
      const auto rec = in.validators.find(p.node_name);
      // A name enters `seen` only with its row: a filtered name is counted in count_total.
      if (active(p.node_name)) {
        rows.emplace_back(RemoteRow(in, Source::kPeer, p.node_name, &p,
                                    rec == in.validators.end() ? nullptr : &rec->second));
        seen.insert(p.node_name);
      }
    }
    for (const auto& [name, s] : in.stats) {
      if (name.empty() || name == "genesis" || seen.contains(name)) continue;
      const auto rec = in.validators.find(name);
      if (MinedRecently(in, name)) {
        rows.emplace_back(RemoteRow(in, Source::kChain, name, nullptr,
                                    rec == in.validators.end() ? nullptr : &rec->second));
        seen.insert(name);
      }
    }
    // The engine's order: its records by name.
    for (const auto& [name, rec] : in.validators) {
      if (name.empty() || seen.contains(name)) continue;
      if (active(name) || rec.is_local) {
        rows.emplace_back(RemoteRow(in, Source::kValidator, name, nullptr, &rec));
        seen.insert(name);
      }
    }

    count_total = static_cast<int64_t>(locals.size());
    std::set<std::string> counted = seen;
    auto count = [&](const std::string& name) { count_total += counted.insert(name).second; };
    for (const network::PeerInfo& p : peers) count(p.node_name);
    for (const auto& [name, s] : in.stats) {
      if (!name.empty() && name != "genesis" && MinedRecently(in, name)) count(name);
    }
    for (const auto& [name, rec] : in.validators) count(name);

    if (in.chain != nullptr && !rows.empty()) {
      std::vector<std::string> names;
      std::set<std::string> named;
      for (const json::value& r : rows) {
        const std::string name = internal::Text(r.as_object(), "name");
        if (!name.empty() && named.insert(name).second) names.push_back(name);
      }
      const node::BlockchainMetrics metrics(*in.chain);
      const std::map<std::string, int64_t> scores =
          m->ComputeDisplayPoolSelectionScores(metrics, names, in.strikes.counts, in.h);
      const std::map<std::string, node::PoolScoreBreakdown> breakdowns =
          m->ComputeDisplayPoolSelectionScoreBreakdowns(metrics, names, in.strikes.counts, in.h);
      for (json::value& r : rows) {
        json::object& o = r.as_object();
        const std::string name = internal::Text(o, "name");
        if (name.empty()) continue;
        const auto sc = scores.find(name);
        o["pool_score"] = sc == scores.end() ? int64_t{0} : sc->second;
        const auto b = breakdowns.find(name);
        o["pool_score_breakdown"] =
            b == breakdowns.end() ? node::PoolScoreBreakdown{}.ToJSON() : b->second.ToJSON();
      }
    }
    strike_max = m->GetDynamicStrikeMax();
  } else {
    in.reward_zide = config::ZiviToZide(config::CalculateBlockReward(1));
  }
  json::object out;
  const auto n = static_cast<int64_t>(rows.size());
  out["nodes"] = std::move(rows);
  out["count"] = n;
  out["count_total"] = count_total;
  out["strike_window"] = kStrikeWindow;
  out["strike_max"] = strike_max;
  return internal::Encode(out);
}

AllNodesView::AllNodesView(node::Manager* manager, util::Clock* clock)
    : manager_(manager), clock_(clock != nullptr ? clock : &util::GetClock()) {}

std::shared_ptr<const std::string> AllNodesView::Answer() {
  {
    util::UniqueLock lock(&mu_);
    while (true) {
      if (cached_ && clock_->MonotonicNow() - built_at_ < all_nodes::kCacheFor) return cached_;
      if (!building_) break;
      // Another caller builds: its answer is this caller's too.
      cv_.wait(lock.native());
    }
    building_ = true;
    ++builds_;
  }
  std::shared_ptr<const std::string> built;
  {
    // Whatever ends the build, the waiters are released (they then build themselves).
    struct Release {
      AllNodesView* v;
      std::shared_ptr<const std::string>* built;
      ~Release() ZV_NO_THREAD_SAFETY_ANALYSIS {
        util::MutexLock l(&v->mu_);
        if (*built) {
          v->cached_ = *built;
          v->built_at_ = v->clock_->MonotonicNow();
        }
        v->building_ = false;
        v->cv_.notify_all();
      }
    } release{this, &built};
    built = std::make_shared<const std::string>(BuildAllNetworkNodes(manager_));
  }
  return built;
}

uint64_t AllNodesView::builds() const {
  util::MutexLock lock(&mu_);
  return builds_;
}

void RegisterAllNodesRoute(Router* router, AllNodesView* view) {
  Route r;
  r.pattern = "/api/network/all-nodes";
  r.methods = Methods::kAny;
  r.json_body = false;
  r.handler = [view](const Request&, Response& res) {
    const std::shared_ptr<const std::string> answer = view->Answer();
    JsonResponse(res, *answer);
  };
  router->Handle(std::move(r));
}

}  // namespace zovuduv::api
