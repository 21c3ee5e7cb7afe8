// Per-client request limits of the API: three token-bucket classes (general, write, auth)
// chosen by path and method, in front of the access gate.
//
// A client is its connection's remote address; IPv6 clients count by their /64, since one
// host usually owns a whole /64. Loopback clients, authenticated requests and the node-to-node
// and bulk-download paths are never limited. Each class holds at most `max_buckets` clients:
// when full, idle buckets are swept at once, and if none is idle the new client is refused
// (so a flood of addresses cannot grow memory without bound).
//
// Time comes from the injected clock: refills, idle sweeps and the clean-up loop all use it.
//
// Thread-safety: all methods may be called from any thread; each limiter has its own lock,
// held only inside one call, and no call holds two of them.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::api {

inline constexpr size_t kMaxRateBuckets = 65'536;
inline constexpr util::Nanos kRateIdleAfter = std::chrono::seconds(600);
inline constexpr util::Nanos kRateCleanupEvery = std::chrono::seconds(300);

class RateLimiter {
 public:
  // `clock` is not owned and must outlive the limiter.
  RateLimiter(int burst, double rate_per_second, util::Clock* clock,
              size_t max_buckets = kMaxRateBuckets);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token of `client`'s bucket; false when it has less than one (the bucket still
  // keeps its refill and notes the time).
  bool Allow(std::string_view client) ZV_EXCLUDES(mu_);
  // Drops every bucket idle for more than 600 s.
  void Sweep() ZV_EXCLUDES(mu_);
  size_t size() const ZV_EXCLUDES(mu_);

 private:
  struct Bucket {
    double tokens;
    util::MonoTime last_check;
  };
  void SweepLocked(util::MonoTime now) ZV_REQUIRES(mu_);

  const int burst_;
  const double rate_;
  util::Clock* const clock_;
  const size_t max_buckets_;
  mutable util::Mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_ ZV_GUARDED_BY(mu_);
};

enum class RateClass { kNone, kGeneral, kWrite, kAuth };

// The class of a request by its (cleaned) path and method; kNone is never limited.
RateClass ClassifyEndpoint(std::string_view path, std::string_view method);

// True when `ip` is an IP address in 127.0.0.0/8 or ::1 (also IPv4-mapped); other text is not.
bool IsLoopbackAddress(std::string_view ip);
// The limiter's key of a client address: IPv4 as it is ("::ffff:1.2.3.4" as "1.2.3.4"), IPv6
// as its /64 ("2001:db8:1:2::/64"); text that is no address stays as it is.
std::string ClientKey(std::string_view ip);

// The three classes of the API with their burst and rate.
class RateLimiters {
 public:
  explicit RateLimiters(util::Clock* clock, size_t max_buckets = kMaxRateBuckets);

  RateLimiter* For(RateClass c);
  // The clean-up loop: every 300 s of the clock, sweeps the three classes; returns on stop.
  void RunCleanup(std::stop_token stop);

  // The limiter's decision for one request: true passes it on. `authenticated` is asked only
  // when the request would take a token.
  bool Admit(std::string_view remote_ip, bool remote_loopback, std::string_view path,
             std::string_view method, const std::function<bool()>& authenticated);

 private:
  util::Clock* const clock_;
  RateLimiter general_;
  RateLimiter write_;
  RateLimiter auth_;
};

}  // namespace zovuduv::api
