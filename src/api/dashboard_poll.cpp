/*
 * Gathers what the dashboard shows into one JSON object and hands it out from a cache that is kept
 * for a short time. Answer looks at the cache under the mutex, calls Build without it when the
 * text is too old, and stores the result. Build first reads its sources in a fixed order and then
 * writes the keys in sorted order. A source that is not set is replaced by an empty or default
 * value, so the top-level keys are the same in each answer.
 */
#include "api/dashboard_poll.h"

#include "api/pos_history.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "config/env.h"
#include "core/bond/bond.h"
#include "core/notifications/notification_center.h"
#include "node/manager/manager.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;

// Removes spaces and tabs but not line breaks. The result is a view into the caller's text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Pending bond requests of the first node in list order that has a chain. Read without
// dropping the expired ones (that is the chain's own business under its write lock).
int64_t BondRequestCount(node::Manager* m, util::Clock* clock) {
  if (m == nullptr) return 0;
  // The first node with a chain decides the result; later nodes are not added to it.
  for (const node::NodePtr& n : m->GetAllNodes()) {
    const core::Blockchain* chain = n->chain();
    if (chain == nullptr) continue;
    std::vector<core::BondRequest> requests;
    {
      // The reader lock covers only the copy of the list, so the filtering below does not hold up
      // writers of the chain.
      util::ReaderLock lock(&chain->mu());
      requests = chain->LedgerLocked().bond_mgr.GetAllRequests();
    }
    const int64_t now = clock->UnixSeconds();
    int64_t count = 0;
    for (const core::BondRequest& r : requests) {
      // Adds the comparison as 0 or 1. A request whose age equals the lifetime exactly still
      // counts.
      count += now - r.timestamp <= core::kBondRequestLifetimeSeconds;
    }
    return count;
  }
  return 0;
}

// Counts proposals whose status is exactly "active"; without a manager the result is 0.
int64_t ActiveGovernanceCount(node::Manager* m) {
  if (m == nullptr) return 0;
  int64_t count = 0;
  for (const consensus::Proposal& p : m->engine().governance().GetAllProposals()) {
    count += p.status == "active";
  }
  return count;
}

}  // namespace

// Writes one object per host that is not blank, in the order of the list and with repeats kept. A
// host without a health entry is reported as offline, with no time. Optional keys are left out,
// not written as null.
std::string BuildSeedStatus(const std::vector<std::string>& hosts,
                            const std::map<std::string, SeedHealthEntry>& health,
                            const std::map<std::string, std::string>& names) {
  std::string out;
  util::json::Writer w(&out);
  w.BeginArray();
  for (const std::string& raw : hosts) {
    // The trimmed text is also the key for both lookups, so entries in `health` and `names` must
    // be stored without surrounding blanks.
    const std::string host(Trim(raw));
    if (host.empty()) continue;
    const auto h = health.find(host);
    const auto name = names.find(host);
    w.BeginObject();
    if (name != names.end()) {
      w.Key("display_name");
      w.String(name->second);
    }
    w.Key("host");
    w.String(host);
    if (h != health.end() && !h->second.online && h->second.offline_since != util::WallTime{}) {
      w.Key("offline_since");
      // Keeps the first eight characters, so a text such as 14:05:09.123 becomes 14:05:09.
      w.String(
          util::FormatLocal(h->second.offline_since, util::LocalLayout::kTimeMillis).substr(0, 8));
    }
    w.Key("online");
    w.Bool(h != health.end() && h->second.online);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

// clock_ reads deps_ and not the parameter, which has been moved from by then. This needs deps_ to
// be declared before clock_, since members are initialized in the order of declaration.
DashboardPoll::DashboardPoll(DashboardPollDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.status != nullptr && deps_.status->clock != nullptr ? deps_.status->clock
                                                                       : &util::GetClock()) {}

// The shared pointer keeps a caller's text alive after a newer one replaces it in the cache.
// Callers that find the cache too old at the same time each build their own answer, and the last
// one to store it stays.
std::shared_ptr<const std::string> DashboardPoll::Answer() {
  {
    util::MutexLock lock(&mu_);
    if (cached_ != nullptr && clock_->MonotonicNow() - built_at_ < kDashboardPollCacheAge) {
      return cached_;
    }
  }
  // Runs without the mutex, so callers are not blocked on it while the sources are read.
  auto built = std::make_shared<const std::string>(Build());
  util::MutexLock lock(&mu_);
  cached_ = built;
  // Taken after the build, so the time spent building does not use up the age of the cached text.
  built_at_ = clock_->MonotonicNow();
  return built;
}

std::string DashboardPoll::Build() {
  builds_.fetch_add(1);
  static const StatusRouteDeps kNoStatus;
  static const DashboardSources kNoSources;
  const StatusRouteDeps& st = deps_.status != nullptr ? *deps_.status : kNoStatus;
  const DashboardSources& src = deps_.sources != nullptr ? *deps_.sources : kNoSources;
  node::Manager* m = st.manager;

  // In the order the parts are read: mining, nodes, strikes, chain health, notifications,
  // seeds, reports, counts, wallet.
  const std::string mining = BuildMiningStatus(GatherMiningInputs(st));
  json::array nodes;
  if (m != nullptr) {
    if (auto infos = m->GetAllNodeInfosCached(); infos != nullptr) {
      // Position history is offered new data only when an answer is built; a reply from the cache
      // does not reach this call.
      if (deps_.pos_history != nullptr) deps_.pos_history->MaybeRecord(*infos);
      for (const json::object& info : *infos) nodes.emplace_back(info);
    }
  }
  json::object strikes;
  if (src.on_chain_strikes) {
    for (const auto& [name, n] : src.on_chain_strikes()) strikes[name] = n;
  }
  const int strike_max = StrikeMaxOf(src);
  const json::object chain_health = src.chain_health ? src.chain_health() : json::object{};
  std::vector<core::Notification> items;
  int unread = 0;
  if (deps_.notifications != nullptr) {
    items = deps_.notifications->GetAll();
    unread = deps_.notifications->GetUnreadCount();
  }
  // Without a callback of its own, the host list comes from the configuration.
  const std::vector<std::string> hosts =
      deps_.seed_hosts ? deps_.seed_hosts() : config::SeedHosts();
  const std::map<std::string, SeedHealthEntry> health =
      st.sources.seed_health ? st.sources.seed_health() : std::map<std::string, SeedHealthEntry>{};
  const std::map<std::string, std::string> names =
      src.seed_names ? src.seed_names() : std::map<std::string, std::string>{};
  const std::string seeds = BuildSeedStatus(hosts, health, names);
  const json::object discovery = src.vnext_discovery ? src.vnext_discovery() : json::object{};
  const json::object reliability = src.vnext_reliability ? src.vnext_reliability() : json::object{};
  const int64_t governance = ActiveGovernanceCount(m);
  const int64_t bonds = BondRequestCount(m, clock_);
  // Without a wallet, the default values of the view are written.
  const WalletLockView wallet = deps_.wallet != nullptr ? deps_.wallet->View() : WalletLockView{};

  // Keys in byte order, as a map is written.
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  // The writer is given the keys by hand, so a new key has to be placed at its sorted position
  // here.
  w.Key("bond_request_count");
  w.Int(bonds);
  w.Key("chain_health");
  w.Value(chain_health);
  w.Key("governance_active");
  w.Int(governance);
  w.Key("mining");
  // `mining`, like `seeds` below, is finished JSON text. Writing it as a string would quote and
  // escape it.
  w.Raw(mining);
  w.Key("nodes");
  w.Value(nodes);
  w.Key("notifications");
  w.BeginObject();
  w.Key("items");
  w.BeginArray();
  for (const core::Notification& n : items) n.WriteJson(&w);
  w.EndArray();
  w.Key("unread");
  w.Int(unread);
  w.EndObject();
  w.Key("on_chain_strikes");
  w.Value(strikes);
  w.Key("seeds");
  w.Raw(seeds);
  w.Key("strike_max");
  w.Int(strike_max);
  w.Key("version");
  w.String(st.version);
  w.Key("vnext_discovery");
  w.Value(discovery);
  w.Key("vnext_reliability");
  w.Value(reliability);
  w.Key("wallet_status");
  w.BeginObject();
  w.Key("has_master_password");
  w.Bool(wallet.master_configured);
  w.Key("wallet_unlocked");
  w.Bool(wallet.unlocked);
  w.EndObject();
  w.EndObject();
  return out;
}

// The handler keeps the bare pointer, so `poll` must outlive the route. The request is not looked
// at, so all methods get the same answer.
void RegisterDashboardPoll(Router* router, DashboardPoll* poll) {
  router->Handle(
      Route{"/api/dashboard/poll",
            Methods::kAny,
            {},
            kDefaultBodyLimit,
            [poll](const Request&, Response& res) { JsonResponse(res, *poll->Answer()); },
            false});
}

}  // namespace zovuduv::api
