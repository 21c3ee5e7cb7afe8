// Dashboard sessions: the session record in memory, the one authentication test of every
// request, and the routes that set up, log in, log out, reset and rename the dashboard.
//
// Authentication, the first rule that holds:
//   1. an API key is configured and `Authorization` is "Bearer " (capital B) + the key;
//   2. an API key is configured and `X-API-Key` equals it (an empty header never matches);
//   3. a record with a token secret exists and `Authorization` is "Bearer " + a valid token;
//   4. the same, and the first `zovuduv_session` cookie carries a valid token.
// Keys are compared in constant time. Header credentials give AuthKind::kHeader, the cookie
// kCookie (which the gate trusts only from the dashboard's own origin).
//
// The record is replaced whole: readers load a shared pointer once and work with that record
// for the rest of their request, so a set-up or reset running meanwhile is seen entirely or
// not at all. Set-up, reset and renaming are serialised by one lock, held while the file is
// written but never while a password is hashed for a login.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "api/access.h"
#include "api/http.h"
#include "api/router.h"
#include "core/session/session.h"
#include "util/result.h"
#include "util/shared_cell.h"
#include "util/sync.h"

namespace zovuduv::api {

inline constexpr std::string_view kSessionCookie = "zovuduv_session";
inline constexpr int kSessionCookieMaxAge = 604'800;

class Sessions {
 public:
  // `data_dir` holds `session.json`; an empty `api_key` accepts no key.
  Sessions(std::string data_dir, std::string api_key);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Reads `session.json`; a missing file leaves the set-up mode and is no error.
  util::Result<> Load() ZV_EXCLUDES(write_mu_);
  // Puts `config` in force (null: set-up mode), e.g. after a set-up from the environment.
  void Install(std::shared_ptr<const core::SessionConfig> config);

  AuthKind Authenticate(const Request& req) const;
  // The record in force; null while no session password exists.
  std::shared_ptr<const core::SessionConfig> Current() const { return config_.Load(); }
  bool configured() const { return Current() != nullptr; }
  bool login_since_restart() const { return login_since_restart_.load(); }
  void MarkLogin() { login_since_restart_.store(true); }

  const std::string& data_dir() const { return data_dir_; }

  // Writes a new record with `password` and `name` (over any old file, atomically) and puts it
  // in force; a failed write keeps the old record in memory and on disk. With `only_if_absent`,
  // refuses (nullptr result, no error) when a record exists.
  util::Result<std::shared_ptr<const core::SessionConfig>> Replace(std::string_view password,
                                                                   std::string_view name,
                                                                   bool only_if_absent)
      ZV_EXCLUDES(write_mu_);
  // Renames the dashboard in the record in force; error when none exists or the write fails
  // (the record in memory then keeps its old name).
  util::Result<> Rename(std::string_view name) ZV_EXCLUDES(write_mu_);

  // --- token revocation ---
  // Ends `token` before its expiry (a logout): it no longer authenticates anything, also on
  // connections that were opened with it. Tokens already invalid are not kept.
  void Revoke(std::string_view token) ZV_EXCLUDES(revoked_mu_);

 private:
  const std::string data_dir_;
  const std::string api_key_;
  util::SharedCell<const core::SessionConfig> config_;
  std::atomic<bool> login_since_restart_{false};
  util::Mutex write_mu_;  // serialises the writers of the record and its file

  // --- token revocation ---
  bool Revoked(std::string_view token) const ZV_EXCLUDES(revoked_mu_);
  mutable util::Mutex revoked_mu_;
  std::set<std::string, std::less<>> revoked_ ZV_GUARDED_BY(revoked_mu_);
};

// The session cookie header value for `token` ("" deletes it); Secure over HTTPS.
std::string SessionCookie(std::string_view token, bool tls);

struct SessionRouteDeps {
  Sessions* sessions = nullptr;
  WalletLockState* wallet = nullptr;
  NodeManager* manager = nullptr;  // may be null
  std::string version;
};

// Registers /api/auth/session-status, -setup, -reset, /api/auth/dashboard-name, /login and
// /logout. `deps` must outlive the router.
void RegisterSessionRoutes(Router* router, const SessionRouteDeps& deps);

// The login page (mode by the record in force): the headers and the page.
enum class LoginMode { kSetup, kLogin };
struct LoginPageInput {
  LoginMode mode = LoginMode::kLogin;
  std::string error;  // shown in the error box when not empty
  std::string dashboard_name;
  bool session_configured = false;
  bool master_configured = false;
  bool wallets_unlocked = false;
  std::string version;
};
std::string LoginPageHTML(const LoginPageInput& in);

}  // namespace zovuduv::api
