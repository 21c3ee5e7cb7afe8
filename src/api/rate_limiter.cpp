/*
 * Decides whether a remote request may run, using token buckets kept per client. Admit lets
 * loopback callers through, picks one of three limiters by path and method, lets authenticated
 * callers through and otherwise takes a token from the bucket named by ClientKey. Each limiter
 * guards its own map with its own mutex, so a client's login attempts do not use up its general
 * allowance. RunCleanup drops idle buckets until it is stopped.
 */
#include "api/rate_limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/api_util.h"

namespace zovuduv::api {
namespace {

using internal::IsOneOf;

bool StartsWithOneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

// Parses `ip` (without brackets or zone) as IPv4 or IPv6 into 16 bytes of IPv6 form.
bool ParseIP(std::string_view ip, std::array<uint8_t, 16>* out, bool* v4) {
  // At most 63 characters, which leaves room for the terminating zero.
  if (ip.empty() || ip.size() >= 64) return false;
  char buf[64];
  std::memcpy(buf, ip.data(), ip.size());
  buf[ip.size()] = '\0';
  // "fe80::1%eth0" is parsed as "fe80::1".
  if (char* zone = std::strchr(buf, '%')) *zone = '\0';
  in_addr a4{};
  if (inet_pton(AF_INET, buf, &a4) == 1) {
    *out = {};
    (*out)[10] = 0xff;
    (*out)[11] = 0xff;
    std::memcpy(out->data() + 12, &a4, 4);
    *v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, buf, &a6) != 1) return false;
  std::memcpy(out->data(), &a6, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  *v4 = std::memcmp(out->data(), kMapped, 12) == 0;
  return true;
}

}  // namespace

RateLimiter::RateLimiter(int burst, double rate_per_second, util::Clock* clock, size_t max_buckets)
    : burst_(burst), rate_(rate_per_second), clock_(clock), max_buckets_(max_buckets) {}

bool RateLimiter::Allow(std::string_view client) {
  const util::MonoTime now = clock_->MonotonicNow();
  util::MutexLock lock(&mu_);
  auto it = buckets_.find(std::string(client));
  if (it == buckets_.end()) {
    // A full map refuses new clients after one sweep; clients already in it are still served.
    if (buckets_.size() >= max_buckets_) {
      SweepLocked(now);
      if (buckets_.size() >= max_buckets_) return false;
    }
    // The first request pays at once: a burst of 5 leaves 4 tokens.
    buckets_.emplace(std::string(client), Bucket{static_cast<double>(burst_) - 1, now});
    return true;
  }
  Bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(now - b.last_check).count();
  // Refills by elapsed time up to the burst. At 0.08 per second a token takes 12.5 s; after 10 s
  // the bucket holds 0.8 and still refuses.
  b.tokens = std::min(b.tokens + elapsed * rate_, static_cast<double>(burst_));
  // Moved on refusals too, so no time is credited twice and a client that keeps asking does not
  // count as idle.
  b.last_check = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void RateLimiter::Sweep() {
  const util::MonoTime now = clock_->MonotonicNow();
  util::MutexLock lock(&mu_);
  SweepLocked(now);
}

void RateLimiter::SweepLocked(util::MonoTime now) {
  // A dropped client returns with a full burst, so an idle time shorter than burst / rate would
  // hand out tokens early.
  std::erase_if(buckets_,
                [&](const auto& kv) { return now - kv.second.last_check > kRateIdleAfter; });
}

size_t RateLimiter::size() const {
  util::MutexLock lock(&mu_);
  return buckets_.size();
}

// The first match wins: the unlimited paths are tested before the general "/api/" rule. "/login"
// is in the strict class only as POST.
RateClass ClassifyEndpoint(std::string_view path, std::string_view method) {
  if (IsOneOf(path, {"/api/block/receive", "/api/attestation/relay", "/api/update/submit",
                     "/api/update/push", "/ws"}) ||
      StartsWithOneOf(
          path, {"/api/snapshot/", "/api/update/serve-binary", "/api/update/upload-binary"})) {
    return RateClass::kNone;
  }
  if (!path.starts_with("/api/") && path != "/login" && path != "/logout") return RateClass::kNone;
  if (IsOneOf(path, {"/api/auth/session-setup", "/api/auth/session-reset", "/api/did/challenge",
                     "/api/did/verify", "/api/did/login-session"}) ||
      (path == "/login" && method == "POST")) {
    return RateClass::kAuth;
  }
  if (IsOneOf(path, {"/api/wallet/send", "/api/token/create", "/api/token/transfer",
                     "/api/token/mint", "/api/token/burn", "/api/token/approve",
                     "/api/token/transfer-from", "/api/bond/create", "/api/bond/unbond",
                     "/api/did/recovery", "/api/governance/create", "/api/governance/vote",
                     "/api/nodes/create", "/api/nodes/remove"})) {
    return RateClass::kWrite;
  }
  // Open to remote clients and each a key derivation: limited like the other writes.
  if (IsOneOf(path, {"/api/light/wallet-create", "/api/light/wallet-send"})) {
    return RateClass::kWrite;
  }
  return RateClass::kGeneral;
}

bool IsLoopbackAddress(std::string_view ip) {
  std::array<uint8_t, 16> a;
  bool v4 = false;
  if (!ParseIP(ip, &a, &v4)) return false;
  if (v4) return a[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return a == kLoop6;
}

std::string ClientKey(std::string_view ip) {
  std::array<uint8_t, 16> a;
  bool v4 = false;
  // Text that is no address serves as its own key.
  if (!ParseIP(ip, &a, &v4)) return std::string(ip);
  char buf[INET6_ADDRSTRLEN + 4];
  if (v4) {
    inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
    return buf;
  }
  // Clears the lower half, so all addresses of one /64 share a bucket: "2001:db8::1" gives
  // "2001:db8::/64".
  std::fill(a.begin() + 8, a.end(), 0);
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return std::string(buf) + "/64";
}

RateLimiters::RateLimiters(util::Clock* clock, size_t max_buckets)
    : clock_(clock),
      general_(120, 2, clock, max_buckets),
      write_(10, 0.2, clock, max_buckets),
      auth_(5, 0.08, clock, max_buckets) {}

RateLimiter* RateLimiters::For(RateClass c) {
  switch (c) {
    case RateClass::kGeneral:
      return &general_;
    case RateClass::kWrite:
      return &write_;
    case RateClass::kAuth:
      return &auth_;
    case RateClass::kNone:
      break;
  }
  return nullptr;
}

void RateLimiters::RunCleanup(std::stop_token stop) {
  // SleepFor returning false ends the loop.
  while (clock_->SleepFor(kRateCleanupEvery, stop)) {
    general_.Sweep();
    write_.Sweep();
    auth_.Sweep();
  }
}

bool RateLimiters::Admit(std::string_view remote_ip, bool remote_loopback, std::string_view path,
                         std::string_view method, const std::function<bool()>& authenticated) {
  if (remote_loopback) return true;
  RateLimiter* limiter = For(ClassifyEndpoint(path, method));
  if (limiter == nullptr) return true;
  // Asked only when a limiter applies; authenticated callers spend no token.
  if (authenticated()) return true;
  return limiter->Allow(ClientKey(remote_ip));
}

}  // namespace zovuduv::api
