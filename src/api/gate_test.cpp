/*
 * Checks the access decision as tables in which a row describes one request and the verdict it
 * must get. Where a row is a Case, Input turns it into a GateInput, and the more specific tests
 * then overwrite the fields they are about. DecideAccess keeps no state, so rows may stand in any
 * order. What counts is the order of the rules inside the decision, and the rows that match
 * several rules at once pin that order down.
 */
#include "api/gate.h"

#include <gtest/gtest.h>

#include <string>

namespace zovuduv::api {
namespace {

// The mode only sets session_configured, yet neither mode's public set contains the other:
// /api/system/status passes without credentials before setup and gets 401 after it, while
// /api/explorer/blocks is refused before and open after.
enum class Mode { kBeforeSetup, kWithSetup };
// Drives both the connection's origin and the Host header in Input, so that the two agree unless a
// test overwrites the host.
enum class Source { kRemote, kLoopback };
enum class Who { kAnonymous, kCookie, kHeader };

// One request with its expected verdict. Input does not read `want`, so tests that only borrow
// Input put kPass there as a filler.
struct Case {
  Mode mode;
  const char* method;
  const char* path;
  Source source;
  Who who;
  GateVerdict want;
};

// Builds a request in which no rule fires that the row does not mention: there is no Origin
// header, Prometheus stays on and no push key is carried.
GateInput Input(const Case& c) {
  GateInput in;
  in.method = c.method;
  in.path = c.path;
  in.remote_loopback = c.source == Source::kLoopback;
  in.host = c.source == Source::kLoopback ? "127.0.0.1:8080" : "10.0.0.1:8080";
  in.auth = c.who == Who::kAnonymous ? AuthKind::kNone
            : c.who == Who::kCookie  ? AuthKind::kCookie
                                     : AuthKind::kHeader;
  in.session_configured = c.mode == Mode::kWithSetup;
  // Keeps the re-login redirect out of the matrix. Otherwise the verdict of a cookie request for
  // "/" would also depend on the wallet fields, which a Case does not carry.
  in.login_since_restart = true;
  return in;
}

// One-letter names keep a table row on one line. K is a header credential and C the session
// cookie, and they must stay apart because the origin rule treats them differently.
constexpr Mode B = Mode::kBeforeSetup;
constexpr Mode W = Mode::kWithSetup;
constexpr Source R = Source::kRemote;
constexpr Source L = Source::kLoopback;
constexpr Who A = Who::kAnonymous;
constexpr Who K = Who::kHeader;
constexpr Who C = Who::kCookie;
constexpr GateVerdict kPass = GateVerdict::kPass;
constexpr GateVerdict k401 = GateVerdict::kAuthRequired;
constexpr GateVerdict kSetup = GateVerdict::kSetupRequired;
constexpr GateVerdict kLogin = GateVerdict::kLoginRedirect;
constexpr GateVerdict kPre = GateVerdict::kPreflight;

// Rows for the same path differ mostly in one column, so a failing one shows which rule moved:
// POST /api/sync/wipe-chain is 401 for an anonymous remote caller and passes with a header
// credential. The refusals also check the split at "/api/": GET /api/ answers 401, while GET /api
// is one character short and goes to /login.
TEST(GateTest, Matrix) {
  // Open prefixes are listed together with the paths below them that stay closed. GET
  // /api/update/latest-proposal passes without a session and GET /api/update/status does not, so
  // whoever opens a prefix must keep its exceptions ahead of it.
  const Case cases[] = {
      // Preflight on any path, in both modes, with or without a session.
      {B, "OPTIONS", "/api/wallet/list", R, A, kPre},
      {W, "OPTIONS", "/", R, C, kPre},
      // Before setup.
      {B, "GET", "/api/nodes/info", R, A, kPass},
      {B, "GET", "/api/explorer/blocks", R, A, kSetup},
      {B, "GET", "/", R, A, kLogin},
      {B, "GET", "/api/system/status", R, A, kPass},
      {B, "GET", "/api/auth/wallet-status", R, A, kPass},
      {B, "GET", "/api/auth/session-reset", R, A, kSetup},
      {B, "GET", "/api/sync/progress", R, A, kSetup},
      {B, "GET", "/api/credit/score", R, A, kPass},
      // Set-up is public; its handler refuses a first password from another machine.
      {B, "POST", "/api/auth/session-setup", L, A, kPass},
      {B, "POST", "/api/auth/session-setup", R, A, kPass},
      {B, "POST", "/api/auth/session-setup", R, K, kPass},
      {W, "POST", "/api/auth/session-setup", R, A, kPass},
      // With setup, no session.
      {W, "GET", "/api/explorer/blocks", R, A, kPass},
      {W, "GET", "/api/wallet/list", R, A, k401},
      {W, "GET", "/api/system/status", R, A, k401},
      {W, "GET", "/api/auth/wallet-status", R, A, k401},
      {W, "POST", "/api/auth/session-reset", R, A, kPass},
      {W, "POST", "/api/nodes/create", R, A, k401},
      {W, "POST", "/api/nodes/create", R, K, kPass},
      {W, "POST", "/api/nodes/export-all", R, A, k401},
      {W, "GET", "/api/nodes", R, A, kPass},
      {W, "GET", "/api/nodesX", R, A, kPass},  // a prefix entry without "/"
      {W, "POST", "/api/token/transfer", R, A, k401},
      {W, "POST", "/api/token/transfer", R, K, kPass},
      {W, "GET", "/api/token/list", R, A, kPass},
      {W, "POST", "/api/sync/wipe-chain", R, A, k401},
      {W, "POST", "/api/sync/wipe-chain", R, K, kPass},
      {W, "GET", "/api/sync/progress", R, A, kPass},
      {W, "POST", "/api/update/push", R, A, k401},
      {W, "POST", "/api/update/push", R, K, kPass},
      // The update page's routes need a session although their prefix is open.
      {W, "GET", "/api/update/auto-update", R, A, k401},
      {W, "GET", "/api/update/auto-update", R, K, kPass},
      {W, "POST", "/api/update/auto-update", R, A, k401},
      {W, "GET", "/api/update/status", R, A, k401},
      {W, "GET", "/api/update/status", R, K, kPass},
      {W, "POST", "/api/update/submit", R, A, k401},
      {W, "GET", "/api/update/discovery-status", R, A, k401},
      {W, "GET", "/api/update/latest-proposal", R, A, kPass},
      {W, "GET", "/api/update/serve-binary", R, A, kPass},
      {B, "GET", "/api/update/status", R, A, kSetup},
      {W, "POST", "/api/snapshot/rebuild", R, A, k401},
      {W, "POST", "/api/snapshot/rebuild", R, K, kPass},
      {W, "GET", "/api/snapshot/state", R, A, kPass},
      {W, "POST", "/api/spv/light-node/create", R, A, k401},
      {W, "POST", "/api/governance/vote", R, A, k401},
      {W, "GET", "/api/governance/proposals", R, A, kPass},
      {W, "POST", "/api/chain/stats", R, A, k401},
      {W, "GET", "/api/chain/stats", R, A, kPass},
      {W, "GET", "/api/chain/health", R, A, kPass},
      {B, "GET", "/api/chain/health", R, A, kSetup},
      {W, "GET", "/api/consensus/block-summary", R, A, kPass},
      {W, "POST", "/api/consensus/block-summary", R, A, k401},
      {W, "GET", "/api/did/resolve", R, A, kPass},
      {W, "POST", "/api/did/update", R, A, k401},
      {W, "GET", "/api/download/zovuduv", R, A, kPass},
      {W, "GET", "/ws", R, A, kPass},
      {W, "GET", "/login", R, A, kPass},
      {W, "GET", "/logout", R, A, kPass},
      {W, "GET", "/api/version", R, A, kPass},
      {W, "POST", "/api/version", R, A, kPass},
      {W, "GET", "/debug/pprof/", R, A, kLogin},
      {W, "GET", "/style.css", R, A, kLogin},
      {W, "GET", "/api/dashboard/poll", R, A, k401},
      {W, "GET", "/api/", R, A, k401},
      {W, "GET", "/api", R, A, kLogin},  // not below /api/
      {W, "GET", "/API/version", R, A, kLogin},
      // The loopback POST exemption: POST only, loopback only.
      {W, "POST", "/api/validator/pause", L, A, kPass},
      {W, "POST", "/api/validator/pause", R, A, k401},
      {W, "GET", "/api/validator/pause", L, A, k401},
      {W, "POST", "/api/chain/resync", L, A, kPass},
      {B, "POST", "/api/chain/resync", L, A, kPass},
      {W, "POST", "/api/chain/resync", R, A, k401},
      {W, "POST", "/api/chain/stats", L, A, kPass},
      // Authenticated requests reach every path.
      {W, "GET", "/api/wallet/list", R, C, kPass},
      {W, "GET", "/", R, C, kPass},
      {B, "GET", "/api/explorer/blocks", R, K, kPass},
      // Prometheus checks its callers itself.
      {W, "GET", "/metrics", R, A, kPass},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all wrong rows. The message
  // has to name the row because the rows share this one check.
  for (const Case& c : cases) {
    EXPECT_EQ(DecideAccess(Input(c)), c.want)
        << (c.mode == W ? "with setup " : "before setup ") << c.method << " " << c.path
        << (c.source == L ? " loopback" : " remote") << " who=" << static_cast<int>(c.who);
  }
}

// With Prometheus off the special rule for /metrics no longer applies and the path falls through
// to the later ones. It is neither public nor below /api/, so an anonymous GET is sent to /login
// and an authenticated one goes on to the router.
TEST(GateTest, MetricsWithPrometheusOffIsAnOrdinaryPath) {
  GateInput in = Input({W, "GET", "/metrics", R, A, kPass});
  in.prometheus_on = false;
  EXPECT_EQ(DecideAccess(in), kLogin);
  in.auth = AuthKind::kHeader;
  EXPECT_EQ(DecideAccess(in), kPass);
}

// The redirect needs everything at once: an authenticated request, a configured master password,
// no login since the restart, and a wallet unlocked neither normally nor through the environment.
// Paths below /api/ are left alone, as are /login and /logout; redirecting /login to itself would
// send a browser round in circles.
TEST(GateTest, WalletReloginRedirect) {
  struct Row {
    const char* path;
    Who who;
    bool login_since_restart;
    bool unlocked;
    bool via_env;
    GateVerdict want;
  };
  const Row rows[] = {
      {"/", C, false, false, false, GateVerdict::kReauthRedirect},
      {"/ws", C, false, false, false, GateVerdict::kReauthRedirect},
      {"/style.css", K, false, false, false, GateVerdict::kReauthRedirect},
      {"/api/wallet/list", C, false, false, false, kPass},
      {"/login", C, false, false, false, kPass},
      {"/logout", C, false, false, false, kPass},
      {"/", C, true, false, false, kPass},
      {"/", C, false, true, false, kPass},
      {"/", C, false, false, true, kPass},
      {"/", A, false, false, false, kLogin},
  };
  for (const Row& r : rows) {
    GateInput in = Input({W, "GET", r.path, R, r.who, kPass});
    in.wallet.master_configured = true;
    in.wallet.unlocked = r.unlocked;
    in.wallet.unlocked_via_env = r.via_env;
    // Replaces the true that Input sets, without which no row could reach the redirect.
    in.login_since_restart = r.login_since_restart;
    EXPECT_EQ(DecideAccess(in), r.want) << r.path;
    // The same row once more without a master password: no wallet waits for one, so even "/" with
    // a cookie must not be redirected. Only the absence of that verdict is checked, because the
    // rows now end in different ones, kPass for the cookie and kLogin for the anonymous request.
    in.wallet.master_configured = false;
    EXPECT_NE(DecideAccess(in), GateVerdict::kReauthRedirect) << r.path;
  }
}

TEST(GateTest, ForeignOriginRefusesStateChangesWithoutHeaderCredentials) {
  struct Row {
    const char* method;
    const char* origin;  // null: no Origin header
    const char* host;
    Source source;
    Who who;
    GateVerdict want;
  };
  const Row rows[] = {
      {"POST", "http://evil.example", "127.0.0.1:8080", L, A, GateVerdict::kForeignOrigin},
      {"POST", "null", "127.0.0.1:8080", L, A, GateVerdict::kForeignOrigin},
      {"POST", "http://127.0.0.1:9999", "127.0.0.1:8080", L, A, GateVerdict::kForeignOrigin},
      {"POST", "http://evil.example", "10.0.0.1:8080", R, C, GateVerdict::kForeignOrigin},
      {"DELETE", "http://evil.example", "10.0.0.1:8080", R, C, GateVerdict::kForeignOrigin},
      {"POST", "http://evil.example", "127.0.0.1:8080", L, K, kPass},
      {"POST", "http://127.0.0.1:8080", "127.0.0.1:8080", L, A, kPass},
      {"POST", "HTTP://LOCALHOST:8080", "localhost:8080", L, A, kPass},
      {"POST", nullptr, "127.0.0.1:8080", L, A, kPass},
      // DNS rebinding: the loopback trust needs a loopback Host.
      {"POST", nullptr, "evil.example:8080", L, A, k401},
      {"POST", nullptr, "localhost:8080", L, A, kPass},
      {"POST", nullptr, "[::1]:8080", L, A, kPass},
      // Reading is not state-changing.
      {"GET", "http://evil.example", "127.0.0.1:8080", L, A, k401},
      {"HEAD", "http://evil.example", "127.0.0.1:8080", L, C, kPass},
      {"OPTIONS", "http://evil.example", "127.0.0.1:8080", L, A, kPre},
  };
  for (const Row& r : rows) {
    GateInput in = Input({W, r.method, "/api/chain/resync", r.source, r.who, kPass});
    // A missing Origin and an empty one are different inputs, and has_origin carries the
    // difference. The empty text replaces the null pointer because a string_view must not be built
    // from null.
    in.has_origin = r.origin != nullptr;
    in.origin = r.origin ? r.origin : "";
    // Overrides the host that Input derived from the source, so that a loopback connection can
    // arrive under a foreign name: evil.example:8080 loses the trust and gets 401.
    in.host = r.host;
    EXPECT_EQ(DecideAccess(in), r.want)
        << r.method << " origin=" << (r.origin ? r.origin : "-") << " host=" << r.host;
  }
}

// The whole host part has to match. localhost.evil.example and 127.0.0.1.nip.io begin like
// loopback names but are DNS names that can resolve anywhere, so a comparison of the beginning
// would be wrong. An IPv6 address needs its brackets, and after "]" only a port may follow.
TEST(GateTest, HostIsLoopback) {
  struct Row {
    const char* host;
    bool want;
  };
  const Row rows[] = {
      {"localhost", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", true},
      {"127.1.2.3:80", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"::1", false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"10.0.0.1:8080", false},
      {"", false},
      {"[::1]x", false},
      {"127.0.0.1.nip.io", false},
  };
  for (const Row& r : rows) EXPECT_EQ(HostIsLoopback(r.host), r.want) << r.host;
}

}  // namespace
}  // namespace zovuduv::api

namespace zovuduv::api {
namespace {

// The seed push key lets another machine's POST of pushed blocks through and nothing else.
TEST(GateTest, SeedPushKeyOpensOnlyTheBlockPush) {
  struct PushCase {
    const char* method;
    const char* path;
    bool key_ok;
    GateVerdict want;
  };
  // receive-blocks-raw is refused even with the key, which shows that the path is compared whole
  // and not as a prefix.
  const PushCase cases[] = {
      {"POST", "/api/chain/receive-blocks", true, GateVerdict::kPass},
      {"POST", "/api/chain/receive-blocks", false, GateVerdict::kAuthRequired},
      {"POST", "/api/chain/receive-blocks-raw", true, GateVerdict::kAuthRequired},
      {"POST", "/api/chain/http-sync", true, GateVerdict::kAuthRequired},
      {"POST", "/api/wallet/send", true, GateVerdict::kAuthRequired},
      {"GET", "/api/wallet/list", true, GateVerdict::kAuthRequired},
      {"GET", "/", true, GateVerdict::kLoginRedirect},
  };
  for (const PushCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Built without Input: the defaults leave the request anonymous and not from loopback, so a
    // pass can come from the push key alone.
    GateInput in;
    in.method = c.method;
    in.path = c.path;
    in.host = "198.18.0.2:8080";
    // With setup done a refusal below /api/ reads kAuthRequired; before setup it would be
    // kSetupRequired.
    in.session_configured = true;
    in.seed_push_key_ok = c.key_ok;
    EXPECT_EQ(DecideAccess(in), c.want);
  }
}

}  // namespace
}  // namespace zovuduv::api
