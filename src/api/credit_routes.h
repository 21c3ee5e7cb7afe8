// The credit score routes (/api/credit/*): one address's breakdown, the leaderboard, the level
// distribution and the scores of this machine's wallets. All read-only and public.
//
//   RegisterCreditRoutes(&router, {wallets});
//
// The breakdown of an address may walk every stored block (while the chain's running counters
// do not match its tip). An open route must not let a burst of requests hold the chain's read
// lock for many walks at once, so breakdowns are kept per (address, tip) in a bounded cache:
// requests for one key wait for the one walk under way, and at most kCreditMaxWalks walks run
// at a time. A new block is a new tip: answers never outlive the chain they were computed on.
//
// Thread-safety: the handlers run on any request thread at the same time; the cache's mutex is
// never held while a walk or a chain is called. `deps` interfaces are not owned and must
// outlive the routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>

#include "api/router.h"
#include "api/wallet_send.h"
#include "core/credit_score/credit_score.h"
#include "util/sync.h"

namespace zovuduv::api {

inline constexpr size_t kCreditCacheEntries = 1024;
inline constexpr ptrdiff_t kCreditMaxWalks = 2;

// The colour of a level's band ("#f59e0b" for 90 and above ... "#475569" below 15).
std::string_view CreditLevelColor(int64_t level);

// Breakdowns by key, computed at most once per key while it is cached.
class CreditBreakdownCache {
 public:
  using Compute = std::function<core::CreditScoreBreakdown()>;
  explicit CreditBreakdownCache(size_t capacity = kCreditCacheEntries) : capacity_(capacity) {}

  // The cached breakdown of `key`; else the one another caller is computing; else `compute`
  // run here (waiting while kCreditMaxWalks others run). The oldest entry leaves when full.
  core::CreditScoreBreakdown Get(const std::string& key, const Compute& compute) ZV_EXCLUDES(mu_);

  uint64_t computations() const ZV_EXCLUDES(mu_);
  // Callers waiting for a computation of another caller.
  size_t waiting() const ZV_EXCLUDES(mu_);
  size_t size() const ZV_EXCLUDES(mu_);

 private:
  const size_t capacity_;
  std::counting_semaphore<kCreditMaxWalks> walks_{kCreditMaxWalks};
  mutable util::Mutex mu_;
  std::map<std::string, core::CreditScoreBreakdown, std::less<>> done_ ZV_GUARDED_BY(mu_);
  std::deque<std::string> order_ ZV_GUARDED_BY(mu_);  // oldest first
  std::map<std::string, std::shared_future<core::CreditScoreBreakdown>, std::less<>> running_
      ZV_GUARDED_BY(mu_);
  uint64_t computations_ ZV_GUARDED_BY(mu_) = 0;
  size_t waiting_ ZV_GUARDED_BY(mu_) = 0;
};

struct CreditRouteDeps {
  std::shared_ptr<WalletService> wallets;  // required; its manager may be null
};

// Registers the four routes (GET only, 405 "method not allowed") and returns their cache.
std::shared_ptr<CreditBreakdownCache> RegisterCreditRoutes(Router* router, CreditRouteDeps deps);

}  // namespace zovuduv::api
