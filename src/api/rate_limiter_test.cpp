/*
 * Checks the token buckets, the path and address rules and the clean-up loop against a fake clock
 * that moves only when a test advances it, so burst counts and refill times are exact. Some tests
 * take tokens straight from one limiter, others go through Admit(), which applies the exemptions
 * before it takes a token. A test that needs limiters creates the clock first, because they keep a
 * pointer to it. Only the clean-up test runs a second thread, and it waits in real time for that
 * thread's work.
 */
#include "api/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "util/clock.h"

namespace zovuduv::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Takes tokens until the first refusal; returns how many passed.
int Drain(RateLimiter& l, const std::string& client, int at_most = 1000) {
  // The cap ends the loop if nothing is ever refused. The fake clock stands still here, so no
  // token comes back between calls and the count is what the bucket held.
  for (int i = 0; i < at_most; ++i) {
    if (!l.Allow(client)) return i;
  }
  return at_most;
}

TEST(RateLimiterTest, ClassesRefuseAfterTheirBurstAndRefillAtTheirPace) {
  struct Case {
    RateClass cls;
    int burst;
    util::Nanos one_token;  // time that refills exactly one token
  };
  const Case cases[] = {
      {RateClass::kGeneral, 120, milliseconds(500)},
      {RateClass::kWrite, 10, seconds(5)},
      {RateClass::kAuth, 5, milliseconds(12'500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cls));
    util::FakeClock clock;
    RateLimiters limiters(&clock);
    RateLimiter& l = *limiters.For(c.cls);
    EXPECT_EQ(Drain(l, "10.0.0.2"), c.burst);
    // Just short of one token: still refused; the refused call keeps the refill it saw.
    clock.Advance(c.one_token - milliseconds(1));
    // For the write class, 4,999 ms bring 0.9998 of a token, which is refused but kept; the last
    // millisecond then completes the token.
    EXPECT_FALSE(l.Allow("10.0.0.2"));
    clock.Advance(milliseconds(1));
    EXPECT_TRUE(l.Allow("10.0.0.2"));
    EXPECT_FALSE(l.Allow("10.0.0.2"));
    // Another client has its own bucket.
    EXPECT_TRUE(l.Allow("10.0.0.3"));
  }
}

TEST(RateLimiterTest, ClassesAreIndependent) {
  util::FakeClock clock;
  RateLimiters limiters(&clock);
  auto never = [] { return false; };
  // Ten writes use up the whole write burst, so the next one must fail.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(limiters.Admit("10.0.0.2", false, "/api/wallet/send", "POST", never));
  }
  EXPECT_FALSE(limiters.Admit("10.0.0.2", false, "/api/wallet/send", "POST", never));
  // The general bucket was not touched by the writes.
  EXPECT_EQ(Drain(*limiters.For(RateClass::kGeneral), "10.0.0.2"), 120);
  clock.Advance(seconds(5));
  EXPECT_TRUE(limiters.Admit("10.0.0.2", false, "/api/wallet/send", "POST", never));
}

TEST(RateLimiterTest, LoopbackAuthenticatedAndUnlimitedPathsTakeNoToken) {
  util::FakeClock clock;
  RateLimiters limiters(&clock);
  int asked = 0;
  auto authenticated = [&] {
    ++asked;
    return true;
  };
  auto anonymous = [] { return false; };
  // 300 rounds exceed the largest burst (120), so an exempt request that took tokens would end in
  // a refusal.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(limiters.Admit("127.0.0.1", true, "/api/wallet/send", "POST", anonymous));
    ASSERT_TRUE(limiters.Admit("10.0.0.2", false, "/api/wallet/send", "POST", authenticated));
    ASSERT_TRUE(limiters.Admit("10.0.0.2", false, "/api/snapshot/state", "GET", anonymous));
  }
  EXPECT_EQ(asked, 300);
  // Zero buckets shows that exempt requests do not even create an entry, so they use up no room
  // under `max_buckets`.
  EXPECT_EQ(limiters.For(RateClass::kWrite)->size(), 0u);
  // Never-limited paths do not ask for authentication at all.
  asked = 0;
  EXPECT_TRUE(limiters.Admit("10.0.0.2", false, "/ws", "GET", authenticated));
  EXPECT_EQ(asked, 0);
}

TEST(RateLimiterTest, ClassifyEndpoint) {
  struct Case {
    const char* path;
    const char* method;
    RateClass want;
  };
  // Write paths match as a whole and for either method shown: a trailing slash falls back to
  // general. Case counts too, so "/API/" is not under "/api/" and goes unlimited.
  const Case cases[] = {
      {"/api/block/receive", "POST", RateClass::kNone},
      {"/api/attestation/relay", "POST", RateClass::kNone},
      {"/api/update/submit", "POST", RateClass::kNone},
      {"/api/update/push", "POST", RateClass::kNone},
      {"/api/snapshot/state", "GET", RateClass::kNone},
      {"/api/update/serve-binary", "GET", RateClass::kNone},
      {"/api/update/serve-binaryX", "GET", RateClass::kNone},  // a prefix rule
      {"/api/update/upload-binary", "POST", RateClass::kNone},
      {"/ws", "GET", RateClass::kNone},
      {"/", "GET", RateClass::kNone},
      {"/metrics", "GET", RateClass::kNone},
      {"/debug/pprof/", "GET", RateClass::kNone},
      {"/api", "GET", RateClass::kNone},
      {"/api/auth/session-setup", "POST", RateClass::kAuth},
      {"/api/auth/session-reset", "GET", RateClass::kAuth},
      {"/api/did/challenge", "POST", RateClass::kAuth},
      {"/api/did/verify", "POST", RateClass::kAuth},
      {"/api/did/login-session", "POST", RateClass::kAuth},
      {"/login", "POST", RateClass::kAuth},
      {"/login", "post", RateClass::kGeneral},  // the method compares case-sensitively
      {"/login", "GET", RateClass::kGeneral},
      {"/logout", "POST", RateClass::kGeneral},
      {"/api/wallet/send", "POST", RateClass::kWrite},
      {"/api/wallet/send", "GET", RateClass::kWrite},
      {"/api/token/transfer-from", "POST", RateClass::kWrite},
      {"/api/nodes/remove", "POST", RateClass::kWrite},
      {"/api/governance/vote", "POST", RateClass::kWrite},
      {"/api/did/recovery", "POST", RateClass::kWrite},
      {"/api/light/wallet-create", "POST", RateClass::kWrite},
      {"/api/light/wallet-send", "POST", RateClass::kWrite},
      {"/api/light/wallet-balance", "GET", RateClass::kGeneral},
      {"/api/light/wallet-history", "GET", RateClass::kGeneral},
      {"/api/wallet/send/", "POST", RateClass::kGeneral},
      {"/API/wallet/send", "POST", RateClass::kNone},
      {"/api/version", "GET", RateClass::kGeneral},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyEndpoint(c.path, c.method), c.want) << c.path << " " << c.method;
  }
}

TEST(RateLimiterTest, AddressesAndTheirKeys) {
  struct Case {
    const char* ip;
    bool loopback;
    const char* key;
  };
  // Loopback and key are separate answers: "::1" is loopback yet still gets a /64 key, while a
  // mapped IPv4 address is unwrapped for both.
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"127.255.3.4", true, "127.255.3.4"},
      {"::1", true, "::/64"},
      {"::ffff:127.0.0.1", true, "127.0.0.1"},
      {"10.0.0.2", false, "10.0.0.2"},
      {"::ffff:10.0.0.2", false, "10.0.0.2"},
      {"128.0.0.1", false, "128.0.0.1"},
      // One /64 is one client, whatever its interface part.
      {"2001:db8:1:2:aaaa::1", false, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", false, "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", false, "2001:db8:1:3::/64"},
      {"fe80::1%eth0", false, "fe80::/64"},
      {"localhost", false, "localhost"},
      {"", false, ""},
      {"1.2.3", false, "1.2.3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackAddress(c.ip), c.loopback) << c.ip;
    EXPECT_EQ(ClientKey(c.ip), c.key) << c.ip;
  }
}

TEST(RateLimiterTest, CleanupLoopSweepsBucketsIdleForTenMinutes) {
  util::FakeClock clock;
  RateLimiters limiters(&clock);
  RateLimiter& general = *limiters.For(RateClass::kGeneral);
  ASSERT_TRUE(general.Allow("10.0.0.2"));
  // Declared after the limiters and the clock, the jthread is destroyed first and joins while both
  // still exist.
  std::jthread loop([&](std::stop_token stop) { limiters.RunCleanup(stop); });
  // The loop must already be asleep on the fake clock; otherwise it could start its 300 s wait
  // after the jump and never wake.
  clock.WaitForSleepers(1);
  // One jump passes both the 300 s wait and the 600 s idle limit, so the first sweep already drops
  // the bucket.
  clock.Advance(seconds(601));
  const auto deadline = std::chrono::steady_clock::now() + seconds(5);
  while (general.size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(general.size(), 0u);
  // The returning client starts again with a full bucket.
  EXPECT_EQ(Drain(general, "10.0.0.2"), 120);
  loop.request_stop();
}

TEST(RateLimiterTest, FullMapSweepsIdleBucketsOrRefusesNewClients) {
  util::FakeClock clock;
  RateLimiter l(5, 1, &clock, /*max_buckets=*/3);
  ASSERT_TRUE(l.Allow("a"));
  ASSERT_TRUE(l.Allow("b"));
  clock.Advance(seconds(400));
  ASSERT_TRUE(l.Allow("c"));
  // Full, and nobody idle for 600 s: a new client is limited, known clients are not.
  EXPECT_FALSE(l.Allow("d"));
  // This call also renews the last-seen time of "a", which moves from 0 s to 400 s.
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_EQ(l.size(), 3u);
  // At 1,001 s "a" and "c" have been idle for 601 s and "b" for 1,001 s, so all three go and only
  // "d" is left.
  clock.Advance(seconds(601));
  // Now every bucket is idle: the sweep makes room at once.
  EXPECT_TRUE(l.Allow("d"));
  EXPECT_EQ(l.size(), 1u);
}

}  // namespace
}  // namespace zovuduv::api
