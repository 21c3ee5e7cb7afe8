/*
 * Serves credit scores as JSON over GET, reading from the node with the highest chain and
 * answering 503 when there is none. A single address gets a full breakdown, which is computed on
 * demand and shared through a bounded cache; the list and overview routes read scores already held
 * in the ledger state. Ledger data is read under the chain's reader lock, and responses are
 * encoded after that lock is released. Registration creates one handler object and one cache,
 * shared by the four routes, and hands the cache back to the caller.
 */
#include "api/credit_routes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/http.h"
#include "api/wallet_route_util.h"
#include "core/blockchain/blockchain.h"
#include "core/ledger/credit_ops.h"
#include "core/wallet/address.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/strings.h"

namespace zovuduv::api {

// Thresholds are tested from the top down, so the first match wins: 74 fails 90 and 75 and takes
// the colour for 60. Anything below 15, negative values included, gets the last colour.
std::string_view CreditLevelColor(int64_t level) {
  if (level >= 90) return "#f59e0b";
  if (level >= 75) return "#8b5cf6";
  if (level >= 60) return "#3b82f6";
  if (level >= 45) return "#10b981";
  if (level >= 30) return "#6ee7b7";
  if (level >= 15) return "#94a3b8";
  return "#475569";
}

// Returns a stored breakdown, waits for another thread already computing the same key, or computes
// it on the calling thread. `compute` runs without `mu_` held, so it may take other locks, and
// lookups of other keys go on meanwhile.
core::CreditScoreBreakdown CreditBreakdownCache::Get(const std::string& key,
                                                     const Compute& compute) {
  std::promise<core::CreditScoreBreakdown> mine;
  std::shared_future<core::CreditScoreBreakdown> other;
  {
    util::MutexLock l(&mu_);
    if (const auto it = done_.find(key); it != done_.end()) return it->second;
    if (const auto it = running_.find(key); it != running_.end()) {
      other = it->second;
      ++waiting_;
    } else {
      // Registered under the same lock as the two lookups, so two callers with one key can't both
      // decide to compute. The future is shared because several threads may wait on it.
      running_.emplace(key, mine.get_future().share());
    }
  }
  // Valid only if a running computation was found above. The wait happens without `mu_`, since the
  // computing thread needs that mutex to publish its result and would otherwise deadlock with the
  // waiter.
  if (other.valid()) {
    core::CreditScoreBreakdown b = other.get();
    util::MutexLock l(&mu_);
    --waiting_;
    return b;
  }
  // Limits how many computations run at once. Cache hits and waiters return before this point and
  // use no slot.
  walks_.acquire();
  core::CreditScoreBreakdown b = compute();
  walks_.release();
  {
    util::MutexLock l(&mu_);
    ++computations_;
    // Leaving `running_` and entering `done_` happen under one lock, so with a non-zero capacity a
    // new caller finds the key in one of them. With capacity 0 nothing is stored and only
    // overlapping calls share a result.
    running_.erase(key);
    if (capacity_ > 0) {
      // Evicts in order of insertion; a hit doesn't renew an entry. With capacity 2 and keys A and
      // B stored, adding C drops A even if A was just read.
      while (done_.size() >= capacity_ && !order_.empty()) {
        done_.erase(order_.front());
        order_.pop_front();
      }
      // A key is queued only when it was really inserted, which keeps one queue entry for each
      // stored result.
      if (done_.emplace(key, b).second) order_.push_back(key);
    }
  }
  // Waiters hold their own copy of the future, so erasing the map entry first doesn't affect them.
  // Setting the value outside the lock lets them take `mu_` at once to lower the waiting count.
  mine.set_value(b);
  return b;
}

// Counts finished computations; hits and shared waits don't raise it.
uint64_t CreditBreakdownCache::computations() const {
  util::MutexLock l(&mu_);
  return computations_;
}
size_t CreditBreakdownCache::waiting() const {
  util::MutexLock l(&mu_);
  return waiting_;
}
size_t CreditBreakdownCache::size() const {
  util::MutexLock l(&mu_);
  return done_.size();
}

namespace {
namespace credit {

namespace json = boost::json;
using wallet_internal::EncodeOrdered;
using wallet_internal::HighestChainNode;
using wallet_internal::Sorted;

constexpr std::string_view kMethodError = "method not allowed";
constexpr std::string_view kNoChain = "Keine Blockchain verfuegbar";
constexpr size_t kDefaultLimit = 20;
constexpr size_t kMaxLimit = 100;

std::string TwoDecimals(uint64_t zivi) {
  return util::Format("%.2f", wallet_internal::ZideOf(zivi));
}

std::string LowerAddress(std::string_view a) { return util::AsciiLower(a); }

// `limit` as given when it is a decimal integer from 1 to 100 (a sign and leading zeros
// allowed), else the default.
size_t ParseLimit(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return kDefaultLimit;
  size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultLimit;
    // Saturates at 101, so a long digit string can't overflow and still ends up out of range:
    // "500" goes 5, 50, 101. The loop keeps checking the remaining characters.
    v = std::min<size_t>(v * 10 + static_cast<size_t>(c - '0'), kMaxLimit + 1);
  }
  // Out-of-range values give the default of 20, not the nearest bound: 101 becomes 20, not 100.
  return !negative && v >= 1 && v <= kMaxLimit ? v : kDefaultLimit;
}

class CreditRoutes {
 public:
  CreditRoutes(CreditRouteDeps deps, std::shared_ptr<CreditBreakdownCache> cache)
      : deps_(std::move(deps)), cache_(std::move(cache)) {}

  // Works in separate lock scopes: resolve the query and build the cache key, get the breakdown,
  // then look up the name. The node pointer is held throughout, which keeps the chain reference
  // valid between them.
  void Score(const Request& req, Response& res) const {
    const std::string query(util::TrimAscii(req.QueryValue("address")));
    if (query.empty()) return JsonError(res, "address parameter required", 400);
    const node::NodePtr n = HighestChainNode(manager());
    if (!n) return JsonError(res, kNoChain, 503);
    const core::Blockchain& chain = *n->chain();
    std::string address;
    std::string key;
    {
      util::ReaderLock l(&chain.mu());
      if (core::IsZideAddressFormat(query)) {
        address = LowerAddress(query);
      } else {
        address = chain.LedgerLocked().name_reg.Resolve(query);
      }
      if (!address.empty()) {
        const std::vector<core::Block>& window = chain.WindowLocked();
        // Address, height and last block hash form the key, so a new block, or a different block
        // at the same height, leads to a fresh computation. Outdated entries are no longer hit and
        // simply age out.
        key = util::Format("%s|%d|%s", address, chain.Height(),
                           window.empty() ? std::string() : window.back().hash);
      }
    }
    if (address.empty()) return JsonError(res, "Adresse oder zide.-Name nicht gefunden", 404);
    node::Manager* m = manager();
    // Takes the chain lock itself, because the scope above has already released it. Capturing by
    // reference works since the cache calls this on the current thread before it returns.
    const core::CreditScoreBreakdown b = cache_->Get(key, [&] {
      util::ReaderLock l(&chain.mu());
      return core::ComputeCreditScoreBreakdown(chain.LedgerLocked(), chain, address, ZideScores(m));
    });
    std::string name;
    {
      util::ReaderLock l(&chain.mu());
      name = chain.LedgerLocked().name_reg.ReverseLookup(address);
    }
    json::object f;
    f["age_days"] = b.age_days;
    f["age_score"] = b.age_score;
    f["tx_sent"] = b.tx_sent;
    f["tx_score"] = b.tx_score;
    f["blocks_mined"] = b.blocks_mined;
    f["mining_score"] = b.mining_score;
    f["bond_count"] = b.bond_count;
    f["bond_score"] = b.bond_score;
    f["token_tx_count"] = b.token_tx_count;
    f["token_score"] = b.token_score;
    f["has_name"] = b.has_name;
    f["name_score"] = b.name_score;
    f["balance_zivi"] = b.balance_zivi;
    f["balance_score"] = b.balance_score;
    f["slash_count"] = b.slash_count;
    f["slash_penalty"] = b.slash_penalty;
    f["validator_zide_score"] = b.validator_zide_score;
    f["zide_bonus"] = b.zide_bonus;
    json::object o;
    o["address"] = address;
    o["name"] = name;
    o["raw_score"] = b.raw_score;
    o["level"] = b.level;
    o["level_label"] = b.level_label;
    o["level_color"] = CreditLevelColor(b.level);
    o["factors"] = Sorted(f);
    JsonResponse(res, EncodeOrdered(Sorted(o)));
  }

  void Leaderboard(const Request& req, Response& res) const {
    const node::NodePtr n = HighestChainNode(manager());
    if (!n) return JsonError(res, kNoChain, 503);
    const size_t limit = ParseLimit(req.QueryValue("limit"));
    const core::Blockchain& chain = *n->chain();

    // Local nodes first; peers fill in only addresses no local node has.
    std::map<std::string, std::string, std::less<>> node_names;
    std::map<std::string, std::string, std::less<>> display_names;
    for (const node::NodePtr& local : manager()->GetAllNodes()) {
      const std::string a = LowerAddress(local->address());
      if (a.empty()) continue;
      node_names.emplace(a, local->name());
      if (std::string d = local->display_name(); !d.empty()) display_names.emplace(a, d);
    }
    // Inserting never replaces an entry, so local names win by coming first. The two maps fill
    // independently: a peer can still supply a display name for a local node that has none.
    for (const network::PeerInfo& p : manager()->GetRemotePeerInfos()) {
      const std::string a = LowerAddress(p.address);
      if (a.empty()) continue;
      if (!p.node_name.empty()) node_names.emplace(a, p.node_name);
      if (!p.display_name.empty()) display_names.emplace(a, p.display_name);
    }

    json::array rows;
    uint64_t total = 0;
    {
      // One lock covers the total and the rows, so both describe the same ledger state. The name
      // maps are built beforehand, which keeps manager calls out of this scope.
      util::ReaderLock l(&chain.mu());
      const core::LedgerState& state = chain.LedgerLocked();
      total = core::GetCreditScoreCount(state);
      int64_t rank = 0;
      for (const core::CreditScoreBreakdown& b : core::GetCreditScoreLeaderboard(state, limit)) {
        json::object r;
        r["rank"] = ++rank;
        r["address"] = b.address;
        // Names that are unknown are left out of the row instead of being sent as empty strings.
        if (std::string name = state.name_reg.ReverseLookup(b.address); !name.empty()) {
          r["name"] = name;
        }
        const std::string a = LowerAddress(b.address);
        if (auto it = node_names.find(a); it != node_names.end()) r["node_name"] = it->second;
        if (auto it = display_names.find(a); it != display_names.end()) {
          r["display_name"] = it->second;
        }
        r["level"] = b.level;
        r["level_label"] = b.level_label;
        r["level_color"] = CreditLevelColor(b.level);
        r["raw_score"] = b.raw_score;
        r["balance_zide"] = b.balance_zivi < config::kZiviPerZide ? std::string("< 1")
                                                                  : TwoDecimals(b.balance_zivi);
        rows.push_back(std::move(r));
      }
    }
    json::object o;
    o["leaderboard"] = std::move(rows);
    o["total_addresses"] = total;
    JsonResponse(res, EncodeOrdered(o));
  }

  void Overview(const Request&, Response& res) const {
    const node::NodePtr n = HighestChainNode(manager());
    if (!n) return JsonError(res, kNoChain, 503);
    const core::Blockchain& chain = *n->chain();
    core::CreditScoreOverview ov;
    {
      util::ReaderLock l(&chain.mu());
      ov = core::GetCreditScoreOverview(chain.LedgerLocked());
    }
    JsonResponse(res, ov.ToJSON());
  }

  // Lists the local nodes first and then the wallets, each address once. If a node and a wallet
  // share an address, the row carries the node's name.
  void My(const Request&, Response& res) const {
    const node::NodePtr n = HighestChainNode(manager());
    if (!n) return JsonError(res, kNoChain, 503);
    const core::Blockchain& chain = *n->chain();
    struct Owned {
      std::string label;  // node or wallet name
      std::string address;
    };
    std::vector<Owned> owned;
    std::set<std::string, std::less<>> seen;
    for (const node::NodePtr& local : manager()->GetAllNodes()) {
      std::string a = local->address();
      // Empty addresses are skipped before the insert. Duplicates are matched in lower case, but
      // the original spelling is kept and used for the ledger lookups below.
      if (a.empty() || !seen.insert(LowerAddress(a)).second) continue;
      owned.push_back({local->name(), std::move(a)});
    }
    for (const WalletEntry& w : deps_.wallets->wallets().List()) {
      if (w.address.empty() || !seen.insert(LowerAddress(w.address)).second) continue;
      owned.push_back({w.name, w.address});
    }
    json::array rows;
    {
      util::ReaderLock l(&chain.mu());
      const core::LedgerState& state = chain.LedgerLocked();
      for (const Owned& w : owned) {
        // An address without a cached score still gets a row, built from a default entry, and one
        // without a balance shows zero.
        const core::CreditScoreEntry e =
            core::GetCachedCreditScore(state, w.address).value_or(core::CreditScoreEntry{});
        const auto bal = state.balances.find(w.address);
        json::object r;
        r["node_name"] = w.label;
        r["address"] = w.address;
        if (std::string name = state.name_reg.ReverseLookup(w.address); !name.empty()) {
          r["name"] = name;
        }
        r["level"] = e.level;
        r["level_label"] = core::CreditLevelLabel(e.level);
        r["level_color"] = CreditLevelColor(e.level);
        r["raw_score"] = e.raw_score;
        r["balance_zide"] = TwoDecimals(bal == state.balances.end() ? 0 : bal->second);
        rows.push_back(std::move(r));
      }
    }
    json::object o;
    o["wallets"] = std::move(rows);
    JsonResponse(res, EncodeOrdered(o));
  }

 private:
  node::Manager* manager() const { return deps_.wallets->manager(); }

  // The engine's present validator scores, as the chain's own computation reads them.
  static core::ZideScoreProvider ZideScores(node::Manager* m) {
    if (m == nullptr) return {};
    // Holds a plain pointer, so the manager must outlive the provider; here it is used only within
    // one computation.
    return [m] {
      auto scores = m->engine().GetAllZideScoresByAddress();
      return core::AddressAmounts(scores.begin(), scores.end());
    };
  }

  const CreditRouteDeps deps_;
  const std::shared_ptr<CreditBreakdownCache> cache_;
};

}  // namespace credit
}  // namespace

// The routes keep the handler object alive, and it shares ownership of the cache, so the caller
// may drop the returned pointer or keep it to read the counters.
std::shared_ptr<CreditBreakdownCache> RegisterCreditRoutes(Router* router, CreditRouteDeps deps) {
  auto cache = std::make_shared<CreditBreakdownCache>();
  auto h = std::make_shared<const credit::CreditRoutes>(std::move(deps), cache);
  auto add = [&](std::string path,
                 void (credit::CreditRoutes::*fn)(const Request&, Response&) const) {
    router->Handle(MemberRoute<credit::CreditRoutes>(std::move(path), Methods::kGet, h, fn,
                                                     size_t{64} << 10,
                                                     std::string(credit::kMethodError)));
  };
  add("/api/credit/score", &credit::CreditRoutes::Score);
  add("/api/credit/leaderboard", &credit::CreditRoutes::Leaderboard);
  add("/api/credit/overview", &credit::CreditRoutes::Overview);
  add("/api/credit/my", &credit::CreditRoutes::My);
  return cache;
}

}  // namespace zovuduv::api
