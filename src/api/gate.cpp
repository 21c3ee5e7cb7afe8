/*
 * Decides what happens to a request before a handler sees it: pass, answer a preflight, refuse, or
 * send the user to log in. DecideAccess works through its rules in a fixed order and the first
 * that applies wins, so moving one changes who gets in. Requests without a session end at
 * IsPublicPath, which weighs the exception list against the table of open paths. The code keeps no
 * state; the result depends only on the input given.
 */
#include "api/gate.h"

#include <algorithm>
#include <initializer_list>

#include "api/api_util.h"
#include "api/paths.h"
#include "api/rate_limiter.h"

namespace zovuduv::api {
namespace {

using internal::IsOneOf;

// Says when an entry counts, measured by whether a session is configured: kSetupOnly entries are
// open once it is, kBeforeSetupOnly entries only until then.
enum class Mode { kBoth, kSetupOnly, kBeforeSetupOnly };
enum class Match { kExact, kPrefix };

// One open path or prefix. With get_only set the method must be exactly GET, so a HEAD request
// does not match the entry.
struct PublicEntry {
  std::string_view path;
  Match match;
  bool get_only;
  Mode mode;
};

// Unauthenticated paths; an exception list below keeps the changing routes of a public prefix
// closed.
constexpr PublicEntry kPublic[] = {
    {"/login", Match::kExact, false, Mode::kBoth},
    {"/logout", Match::kExact, false, Mode::kBoth},
    {"/api/auth/session-status", Match::kExact, false, Mode::kBoth},
    {"/api/auth/session-reset", Match::kExact, false, Mode::kSetupOnly},
    {"/api/auth/wallet-status", Match::kExact, false, Mode::kBeforeSetupOnly},
    {"/api/version", Match::kExact, false, Mode::kBoth},
    {"/api/startup/status", Match::kExact, false, Mode::kBoth},
    {"/api/health", Match::kExact, false, Mode::kBoth},
    {"/api/system/status", Match::kExact, false, Mode::kBeforeSetupOnly},
    {"/ws", Match::kExact, false, Mode::kBoth},
    {"/api/nodes", Match::kPrefix, false, Mode::kBoth},
    {"/api/explorer/", Match::kPrefix, false, Mode::kSetupOnly},
    {"/api/chain/health", Match::kExact, true, Mode::kSetupOnly},
    {"/api/chain/stats", Match::kExact, true, Mode::kSetupOnly},
    {"/api/blockchain/", Match::kPrefix, false, Mode::kBoth},
    {"/api/spv/", Match::kPrefix, false, Mode::kSetupOnly},
    {"/api/governance/", Match::kPrefix, false, Mode::kSetupOnly},
    {"/api/token/", Match::kPrefix, false, Mode::kSetupOnly},
    {"/api/credit/", Match::kPrefix, false, Mode::kBoth},
    {"/api/network/all-nodes", Match::kExact, false, Mode::kSetupOnly},
    {"/api/vnext/competitiveness-status", Match::kExact, false, Mode::kSetupOnly},
    {"/api/network/seeds", Match::kExact, false, Mode::kSetupOnly},
    {"/api/network/register-peer", Match::kExact, false, Mode::kSetupOnly},
    {"/api/network/seed-peers", Match::kExact, false, Mode::kBoth},
    {"/api/network/pv-count", Match::kExact, false, Mode::kBoth},
    {"/api/network/height", Match::kExact, false, Mode::kBoth},
    {"/api/v2/validators", Match::kExact, false, Mode::kBoth},
    {"/api/mining/status", Match::kExact, false, Mode::kBoth},
    {"/api/registry/peers", Match::kExact, false, Mode::kBoth},
    {"/api/sync/", Match::kPrefix, false, Mode::kSetupOnly},
    {"/api/light/", Match::kPrefix, false, Mode::kBoth},
    {"/api/did/verify", Match::kExact, false, Mode::kBoth},
    {"/api/did/resolve", Match::kExact, false, Mode::kBoth},
    {"/api/did/challenge", Match::kExact, false, Mode::kBoth},
    {"/api/did/by-address", Match::kExact, false, Mode::kBoth},
    {"/api/did/login-session", Match::kExact, false, Mode::kBoth},
    {"/api/block/receive", Match::kExact, false, Mode::kBoth},
    {"/api/attestation/relay", Match::kExact, false, Mode::kBoth},
    {"/api/proposal/relay", Match::kExact, false, Mode::kBoth},
    {"/api/proposal/current", Match::kExact, false, Mode::kBoth},
    {"/api/consensus/snapshot", Match::kExact, false, Mode::kBoth},
    {"/api/consensus/public-diagnostics", Match::kExact, false, Mode::kBoth},
    {"/api/consensus/metrics-overview", Match::kExact, true, Mode::kBoth},
    {"/api/consensus/block-summary", Match::kExact, true, Mode::kBoth},
    {"/api/network/consensus-health", Match::kExact, true, Mode::kBoth},
    {"/api/network/validator-mesh", Match::kExact, true, Mode::kBoth},
    {"/api/update/", Match::kPrefix, false, Mode::kBoth},
    {"/api/snapshot/", Match::kPrefix, false, Mode::kBoth},
    {"/api/download/", Match::kPrefix, false, Mode::kBoth},
};

// Routes below public prefixes that always need authentication.
bool NeverPublic(std::string_view path) {
  // The update page's routes show and change what the node installs: a session's, not the
  // world's, although they sit below the open prefix the other nodes' fetches use.
  return IsOneOf(path, {"/api/update/auto-update",
                        "/api/nodes/create",
                        "/api/nodes/remove",
                        "/api/nodes/set-display-name",
                        "/api/nodes/restore-from-backup",
                        "/api/nodes/import-backup",
                        "/api/nodes/export-all",
                        "/api/token/create",
                        "/api/token/transfer",
                        "/api/token/mint",
                        "/api/token/burn",
                        "/api/token/approve",
                        "/api/token/transfer-from",
                        "/api/update/status",
                        "/api/update/submit",
                        "/api/update/discovery-status",
                        "/api/update/download",
                        "/api/update/apply",
                        "/api/update/updater-reset",
                        "/api/update/upload-binary",
                        "/api/update/push",
                        "/api/update/fetch-from-peer",
                        "/api/update/direct-sync",
                        "/api/spv/light-node/create",
                        "/api/governance/create",
                        "/api/governance/vote",
                        "/api/sync/wipe-chain",
                        "/api/sync/wipe-chain-backups",
                        "/api/sync/wipe-instance",
                        "/api/snapshot/rebuild"});
}

// The host:port part of an Origin ("http://h:1" -> "h:1"); empty when it has no "://".
std::string_view OriginAuthority(std::string_view origin) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = origin.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

// The one path that a valid seed push key opens, and only for POST.
constexpr std::string_view kSeedPushPath = "/api/chain/receive-blocks";

// True when the path may be used without a session. The order matters: set-up and trusted local
// calls first, then the exceptions, then the table; a path found nowhere is closed.
bool IsPublicPath(std::string_view path, std::string_view method, bool with_setup,
                  bool loopback_trusted) {
  // Open in both modes: the set-up handler itself refuses a first password from elsewhere
  // than the node's machine, with an answer that says so.
  if (path == "/api/auth/session-setup") return true;
  if (loopback_trusted && method == "POST" &&
      (path == "/api/validator/pause" || path.starts_with("/api/chain/"))) {
    return true;
  }
  // Has to come before the table. "/api/token/mint", for example, would otherwise be opened by the
  // "/api/token/" prefix. A new changing route below an open prefix needs an entry in that list.
  if (NeverPublic(path)) return false;
  for (const PublicEntry& e : kPublic) {
    // An entry that does not count in this mode or for this method is skipped, not refused, so a
    // later entry may still open the path.
    if (e.mode == Mode::kSetupOnly && !with_setup) continue;
    if (e.mode == Mode::kBeforeSetupOnly && with_setup) continue;
    if (e.get_only && method != "GET") continue;
    // Prefixes are compared as plain text: "/api/sync/" covers "/api/sync/x" but not "/api/sync"
    // itself.
    if (e.match == Match::kExact ? path == e.path : path.starts_with(e.path)) return true;
  }
  return false;
}

bool IsForeignOrigin(std::string_view origin, std::string_view host) {
  if (origin == "null") return true;
  const std::string_view authority = OriginAuthority(origin);
  return authority.empty() || !EqualsIgnoreCase(authority, host);
}

// Tells whether a Host value names the local machine, with or without a port. "localhost:80" is
// cut to "localhost" and "[::1]:80" to "::1" before the comparison.
bool HostIsLoopback(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with("[")) {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = name.substr(close + 1);
    // After the closing bracket only a port may follow; "[::1]x" is refused.
    if (!after.empty() && !after.starts_with(":")) return false;
    name = name.substr(1, close - 1);
  } else if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    // Cuts at the last colon, so an IPv6 address has to be in brackets to be read correctly.
    name = name.substr(0, colon);
  }
  return EqualsIgnoreCase(name, "localhost") || IsLoopbackAddress(name);
}

GateVerdict DecideAccess(const GateInput& in) {
  // Browsers send preflight requests without credentials, so they are answered before
  // authentication is looked at.
  if (in.method == "OPTIONS") return GateVerdict::kPreflight;
  const bool safe_method = in.method == "GET" || in.method == "HEAD";
  // Applies to callers without a session too, so a foreign page cannot post even to an open path.
  // Requests without an Origin header skip this test, as do GET, HEAD and callers with kHeader
  // authentication.
  if (!safe_method && in.has_origin && in.auth != AuthKind::kHeader &&
      IsForeignOrigin(in.origin, in.host)) {
    return GateVerdict::kForeignOrigin;
  }
  // With Prometheus on, this path needs no session. With it off, the path is treated like any
  // other.
  if (in.prometheus_on && in.path == "/metrics") return GateVerdict::kPass;
  const bool authenticated = in.auth != AuthKind::kNone;
  // Covers a session that outlived a restart while the wallet is still locked: pages lead to a new
  // login so that the wallet can be unlocked. API calls keep working with the session, and the
  // login and logout pages are left out because redirecting them would loop.
  if (authenticated && in.wallet.master_configured && !in.wallet.unlocked &&
      !in.wallet.unlocked_via_env && !in.login_since_restart && !BelowAPI(in.path) &&
      in.path != "/login" && in.path != "/logout") {
    return GateVerdict::kReauthRedirect;
  }
  if (authenticated) return GateVerdict::kPass;
  if (in.seed_push_key_ok && in.method == "POST" && in.path == kSeedPushPath) {
    return GateVerdict::kPass;
  }
  // Both the sender's address and the Host name must be local. A request that arrives from the
  // same machine under another host name gets no extra rights.
  const bool loopback_trusted = in.remote_loopback && HostIsLoopback(in.host);
  if (IsPublicPath(in.path, in.method, in.session_configured, loopback_trusted)) {
    return GateVerdict::kPass;
  }
  // API callers get a verdict that tells a missing login from a missing first set-up; pages are
  // sent to the login in both cases.
  if (BelowAPI(in.path)) {
    return in.session_configured ? GateVerdict::kAuthRequired : GateVerdict::kSetupRequired;
  }
  return GateVerdict::kLoginRedirect;
}

}  // namespace zovuduv::api
