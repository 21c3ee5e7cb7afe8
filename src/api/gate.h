// The access gate's decision for one request, as a pure function of what it reads.
//
// Order: preflight; foreign-origin refusal of state-changing requests; the Prometheus path;
// the re-login redirect while wallets wait for a password after a restart; authenticated
// requests; a block push from another seed with the shared push key; the public paths of the
// current mode; refusal (401 below /api/, else a redirect to /login).
//
// Header credentials (API key, Bearer token) work across origins; the session cookie and the
// loopback trust do not, and the loopback trust also needs a Host naming a loopback address or
// localhost, so a page of a rebound DNS name cannot borrow it.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "api/access.h"

namespace zovuduv::api {

enum class GateVerdict {
  kPreflight,       // 200, empty
  kPass,            // on to the router
  kForeignOrigin,   // 403 origin_forbidden
  kReauthRedirect,  // 303 /login?wallet_reauth=1
  kAuthRequired,    // 401 auth_required
  kSetupRequired,   // 401 setup_required
  kLoginRedirect,   // 303 /login
};

struct GateInput {
  std::string_view method;
  std::string_view path;  // cleaned
  std::string_view origin;
  bool has_origin = false;
  std::string_view host;  // the Host header
  bool remote_loopback = false;
  AuthKind auth = AuthKind::kNone;
  bool session_configured = false;
  bool login_since_restart = false;
  bool prometheus_on = true;
  WalletLockView wallet;
  // The request carries the seed push key this node was given (compared in constant time by
  // the caller). It opens only the POST of pushed blocks.
  bool seed_push_key_ok = false;
};

GateVerdict DecideAccess(const GateInput& in);

// Whether an unauthenticated request may reach `path` in the given mode. `loopback_trusted`:
// the connection comes from loopback and Host names loopback or localhost.
bool IsPublicPath(std::string_view path, std::string_view method, bool with_setup,
                  bool loopback_trusted);

// An Origin that is "null" or names another host:port than `host` (compared in any case).
bool IsForeignOrigin(std::string_view origin, std::string_view host);
// Host header "localhost", "127.x.y.z", "[::1]", with or without a port.
bool HostIsLoopback(std::string_view host);
// At least five characters and starting with "/api/".
inline bool BelowAPI(std::string_view path) { return path.starts_with("/api/"); }

}  // namespace zovuduv::api
