/*
 * Keeps the node's session login and serves its HTTP routes: set-up, login, logout, reset by
 * wallet password, renaming and status. Sessions publishes the current config as a shared pointer
 * to a const object; null means no password is set, and only then can Setup succeed. Handlers read
 * snapshots of it, while Replace and Rename hold write_mu_, write to disk first and publish
 * afterwards. Login turns a verified password into a token sent as a cookie, which Authenticate
 * accepts from a header or the cookie until it expires or Revoke records it.
 */
#include "api/session.h"

#include <openssl/crypto.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <utility>

#include "api/gate.h"
#include "api/paths.h"
#include "logging/logger.h"
#include "util/file.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

constexpr std::string_view kSessionComponent = "Session";
// The pause before a wrong password is answered; with the auth rate class it bounds guessing.
constexpr util::Nanos kWrongPasswordDelay = std::chrono::milliseconds(500);
// Counted in bytes, not characters. Applied where a password is set, in Setup and Reset; Login
// only verifies.
constexpr size_t kMinSessionPasswordBytes = 4;

// The sizes must match first because CRYPTO_memcmp reads key.size() bytes from both sides. Its
// running time does not depend on where the bytes differ. Two empty strings compare equal, so
// callers must rule out an empty key themselves.
bool KeyEquals(std::string_view given, std::string_view key) {
  return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

// The JSON body's string fields; a body that is no object, or a field of another kind, reads
// as empty.
class JsonFields {
 public:
  explicit JsonFields(std::string_view body) {
    auto o = util::json::ParseObject(body);
    if (o.ok()) obj_ = std::move(*o);
  }
  std::string Get(std::string_view key) const {
    std::string out;
    // Cleared on failure so that the result is empty whatever GetString may have left in `out`.
    if (!util::json::GetString(obj_, key, &out).ok()) out.clear();
    return out;
  }

 private:
  boost::json::object obj_;
};

// The value of `key` in an application/x-www-form-urlencoded body.
std::string FormValue(std::string_view body, std::string_view key) {
  // Takes one pair per round, and the first matching key wins. For "a=1&password=x%20y" and key
  // "password", round one cuts off "a=1" and skips it, round two returns "x y".
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would give back the whole
    // body and the loop would never end.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Keys are decoded before the comparison, so an escaped spelling of the name matches too. A
    // pair without '=' is all key, and a key that cannot be decoded is skipped.
    const auto k = PercentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return {};
    // A value that cannot be decoded reads as empty; later pairs with the same key are not tried.
    return PercentDecode(pair.substr(eq + 1), true).value_or(std::string());
  }
  return {};
}

bool IsFormBody(const Request& req) {
  std::string_view type = req.Header("Content-Type");
  // Drops parameters such as "; charset=utf-8". Without a ';' find gives npos and the whole value
  // stays. The loop below then trims blanks left before the ';'.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return EqualsIgnoreCase(type, "application/x-www-form-urlencoded");
}

void WriteSuccessMessage(Response& res, std::string_view message) {
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("message");
    w.String(message);
    w.Key("success");
    w.Bool(true);
    w.EndObject();
  });
}

// Issues a token for `config` and sets the cookie; false (with the 500 written) on failure.
bool SetNewSessionCookie(const core::SessionConfig& config, const Request& req, Response& res,
                         std::string* token_out = nullptr) {
  util::Result<std::string> token =
      core::GenerateSessionToken(config.token_secret, core::kSessionTokenValidity);
  // On failure no cookie header has been added yet and the answer is complete, so callers just
  // return.
  if (!token.ok()) {
    JsonError(res, "Token-Generierung fehlgeschlagen", 500);
    return false;
  }
  // Must come before the move below, which empties the token.
  res.AddHeader("Set-Cookie", SessionCookie(*token, req.tls()));
  if (token_out) *token_out = std::move(*token);
  return true;
}

// The machine itself: a loopback connection whose Host names loopback, so a page of a
// rebound DNS name cannot pass for it.
bool FromThisMachine(const Request& req) {
  return req.remote_loopback() && HostIsLoopback(req.Header("Host"));
}

constexpr std::string_view kSetupOnlyLocal =
    "Session-Passwort kann nur lokal auf dem Rechner des Nodes eingerichtet werden";

// One const instance serves all the routes, so nothing about a request may be kept here; lasting
// state lives behind the pointers in d_.
class SessionHandlers {
 public:
  explicit SessionHandlers(SessionRouteDeps deps) : d_(std::move(deps)) {}

  void Status(const Request& req, Response& res) const {
    const auto config = d_.sessions->Current();
    const WalletLockView wallet = d_.wallet->View();
    // The null test matters: Authenticate accepts the API key even when no session password
    // exists, and that alone must not count as logged in.
    const bool logged_in = config != nullptr && d_.sessions->Authenticate(req) != AuthKind::kNone;
    // Asks for a new login only if a wallet password exists, the wallet is still locked, the
    // environment did not unlock it and nobody has logged in since the restart.
    const bool reauth = wallet.master_configured && !wallet.unlocked && !wallet.unlocked_via_env &&
                        !d_.sessions->login_since_restart();
    JsonResponseWith(res, [&](util::json::Writer& w) {
      w.BeginObject();
      if (config && !config->dashboard_name.empty()) {
        w.Key("dashboard_name");
        w.String(config->dashboard_name);
      }
      w.Key("has_wallet");
      w.Bool(wallet.master_configured);
      w.Key("logged_in");
      w.Bool(logged_in);
      w.Key("needs_setup");
      w.Bool(config == nullptr);
      w.Key("wallet_reauth");
      w.Bool(reauth);
      w.Key("wallet_unlocked");
      w.Bool(wallet.unlocked);
      w.EndObject();
    });
  }

  void Setup(const Request& req, Response& res) const {
    // An early answer for the common case. The binding check is only_if_absent in Replace, made
    // under the lock, since another set-up may finish between here and there.
    if (d_.sessions->configured()) {
      JsonError(res, "Session-Passwort bereits gesetzt", 409);
      return;
    }
    if (!FromThisMachine(req)) {
      JsonError(res, kSetupOnlyLocal, 403);
      return;
    }
    const JsonFields body(req.body());
    const std::string password = body.Get("password");
    const std::string name = body.Get("dashboard_name");
    if (password.size() < kMinSessionPasswordBytes) {
      JsonError(res, "Passwort muss mindestens 4 Zeichen lang sein", 400);
      return;
    }
    auto replaced = d_.sessions->Replace(password, name, /*only_if_absent=*/true);
    if (!replaced.ok()) {
      JsonError(res, replaced.error().message(), 500);
      return;
    }
    if (*replaced == nullptr) {  // another set-up won the race
      JsonError(res, "Session-Passwort bereits gesetzt", 409);
      return;
    }
    if (d_.manager) d_.manager->SetDashboardName(name);
    // The password is already stored at this point. If no token can be issued, the client gets a
    // 500 but the node is set up: the way on is Login, as a second set-up would get 409.
    if (!SetNewSessionCookie(**replaced, req, res)) return;
    logging::Info(logging::kCatAPI, kSessionComponent, "Session-Passwort eingerichtet");
    WriteSuccessMessage(res, "Session-Passwort gesetzt");
  }

  void Login(const Request& req, Response& res) const {
    const auto config = d_.sessions->Current();
    if (req.method() != "POST") {
      // This query shows the login form with the restart notice whether or not a password is set;
      // otherwise the config decides between login and set-up form.
      if (req.QueryValue("wallet_reauth") == "1") {
        WritePage(req, res, LoginMode::kLogin,
                  "Server wurde neu gestartet — bitte erneut anmelden um Wallets zu entsperren.");
      } else {
        WritePage(req, res, config ? LoginMode::kLogin : LoginMode::kSetup, "");
      }
      return;
    }
    if (!config) {
      JsonError(res, "Kein Session-Passwort gesetzt", 400);
      return;
    }
    // A body that is neither JSON nor a form leaves both passwords empty and goes through the same
    // check below.
    const bool json = req.Header("Content-Type") == kContentTypeJSON;
    std::string password;
    std::string wallet_password;
    if (json) {
      const JsonFields body(req.body());
      password = body.Get("password");
      wallet_password = body.Get("wallet_password");
    } else if (IsFormBody(req)) {
      password = FormValue(req.body(), "password");
      wallet_password = FormValue(req.body(), "wallet_password");
    }
    if (!core::VerifySessionPassword(*config, password)) {
      res.DelayAnswer(kWrongPasswordDelay);
      if (json) {
        JsonError(res, "Falsches Passwort", 401);
      } else {
        res.SetStatus(401);
        WritePage(req, res, LoginMode::kLogin, "Falsches Passwort");
      }
      return;
    }
    std::string token;
    if (!SetNewSessionCookie(*config, req, res, &token)) return;
    // Marked only once a token exists, so a login that ended in a 500 does not clear wallet_reauth
    // in Status.
    d_.sessions->MarkLogin();
    logging::Info(logging::kCatAPI, kSessionComponent, "Login erfolgreich");
    // Without a separate wallet password the session password is tried on the wallet. The outcome
    // does not affect the login itself.
    d_.wallet->TryAutoUnlockFromSession(wallet_password.empty() ? password : wallet_password);
    if (!json) {
      // 303 makes the browser fetch the target with GET instead of repeating the POST.
      res.Redirect("/?splash=1", 303);
      return;
    }
    // Read after the unlock attempt, so the answer does not report the state from before it.
    const bool unlocked = d_.wallet->View().unlocked;
    JsonResponseWith(res, [&](util::json::Writer& w) {
      w.BeginObject();
      w.Key("success");
      w.Bool(true);
      w.Key("token");
      w.String(token);
      w.Key("wallet_unlocked");
      w.Bool(unlocked);
      w.EndObject();
    });
  }

  void Logout(const Request& req, Response& res) const {
    // The token ends here, not only the cookie: a copy of it (an open feed connection, another
    // tab) no longer authenticates.
    const std::string_view authz = req.Header("Authorization");
    // 7 is the length of "Bearer ". Header and cookie may carry different tokens, so both are
    // revoked; Revoke ignores empty and invalid values, so neither needs a check here.
    if (authz.starts_with("Bearer ")) d_.sessions->Revoke(authz.substr(7));
    d_.sessions->Revoke(req.Cookie(kSessionCookie));
    // An empty token yields Max-Age=0, which tells the browser to delete the cookie.
    res.AddHeader("Set-Cookie", SessionCookie("", req.tls()));
    if (req.Header("Content-Type") == kContentTypeJSON) {
      JsonResponse(res, R"({"success":true})");
    } else {
      res.Redirect("/login", 303);
    }
  }

  void Reset(const Request& req, Response& res) const {
    const JsonFields body(req.body());
    const std::string wallet_password = body.Get("wallet_password");
    const std::string new_password = body.Get("new_session_password");
    if (!d_.wallet->View().master_configured) {
      JsonError(res, "Kein Wallet-Passwort gesetzt — Reset nicht moeglich", 400);
      return;
    }
    // Checked before the new password's length, so complaints about the new password go only to
    // callers who know the wallet password.
    if (!d_.wallet->MatchesMasterPassword(wallet_password)) {
      res.DelayAnswer(kWrongPasswordDelay);
      JsonError(res, "Falsches Wallet-Passwort", 401);
      return;
    }
    if (new_password.size() < kMinSessionPasswordBytes) {
      JsonError(res, "Neues Session-Passwort muss mindestens 4 Zeichen lang sein", 400);
      return;
    }
    // The name stays: the manager keeps showing it, and the record should agree.
    const auto old = d_.sessions->Current();
    // `old` may be null, as a reset needs only a wallet password; the new record then starts with
    // an empty name.
    auto replaced = d_.sessions->Replace(new_password, old ? old->dashboard_name : std::string(),
                                         /*only_if_absent=*/false);
    if (!replaced.ok()) {
      JsonError(res, "Session-Reset fehlgeschlagen: " + replaced.error().message(), 500);
      return;
    }
    if (!SetNewSessionCookie(**replaced, req, res)) return;
    logging::Info(logging::kCatAPI, kSessionComponent,
                  "Session-Passwort zurueckgesetzt via Wallet-PW");
    WriteSuccessMessage(res, "Session-Passwort zurueckgesetzt");
  }

  void DashboardName(const Request& req, Response& res) const {
    // Rename checks this again under its lock; testing here gives the client a 400 instead of the
    // 500 below.
    if (!d_.sessions->configured()) {
      JsonError(res, "Keine Session konfiguriert", 400);
      return;
    }
    const std::string name = JsonFields(req.body()).Get("dashboard_name");
    if (auto r = d_.sessions->Rename(name); !r.ok()) {
      JsonError(res, "Speichern fehlgeschlagen: " + r.error().message(), 500);
      return;
    }
    // Only after the save succeeded, so the manager does not show a name that was not stored.
    if (d_.manager) d_.manager->SetDashboardName(name);
    logging::Info(logging::kCatAPI, kSessionComponent, "Dashboard-Name geaendert: %s", name);
    JsonResponseWith(res, [&](util::json::Writer& w) {
      w.BeginObject();
      w.Key("dashboard_name");
      w.String(name);
      w.Key("success");
      w.Bool(true);
      w.EndObject();
    });
  }

 private:
  void WritePage(const Request& req, Response& res, LoginMode mode, std::string error) const {
    const auto config = d_.sessions->Current();
    const WalletLockView wallet = d_.wallet->View();
    LoginPageInput in;
    in.mode = mode;
    in.error = std::move(error);
    // Remote visitors of a node without a password learn why they cannot set one.
    if (mode == LoginMode::kSetup && in.error.empty() && !FromThisMachine(req)) {
      in.error = std::string(kSetupOnlyLocal);
    }
    in.session_configured = config != nullptr;
    if (config) in.dashboard_name = config->dashboard_name;
    in.master_configured = wallet.master_configured;
    in.wallets_unlocked = wallet.unlocked;
    in.version = d_.version;
    res.SetHeader("Content-Type", "text/html; charset=utf-8");
    // The page depends on set-up and wallet state, so a cached copy could show the wrong form.
    res.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    res.SetHeader("Pragma", "no-cache");
    res.Write(LoginPageHTML(in));
  }

  const SessionRouteDeps d_;
};

}  // namespace

Sessions::Sessions(std::string data_dir, std::string api_key)
    : data_dir_(std::move(data_dir)), api_key_(std::move(api_key)) {}

util::Result<> Sessions::Load() {
  util::MutexLock lock(&write_mu_);
  util::Result<core::SessionConfig> loaded = core::LoadSessionConfig(data_dir_);
  if (!loaded.ok()) {
    // A missing file is the normal state before set-up and leaves config_ null. A file that exists
    // but does not load is reported instead, so a damaged record is not mistaken for a fresh node.
    if (!util::FileExists(data_dir_ + "/" + std::string(core::kSessionFileName))) {
      return util::Ok();
    }
    return loaded.error();
  }
  config_.Store(std::make_shared<const core::SessionConfig>(std::move(*loaded)));
  return util::Ok();
}

// Publishes a config without writing it to disk; the lock keeps it from falling between the steps
// of Replace or Rename.
void Sessions::Install(std::shared_ptr<const core::SessionConfig> config) {
  util::MutexLock lock(&write_mu_);
  config_.Store(std::move(config));
}

AuthKind Sessions::Authenticate(const Request& req) const {
  const std::string_view authz = req.Header("Authorization");
  // At least 8 bytes means the 7-byte prefix plus one byte of value. A bearer value that matches
  // nothing does not end the search; the cookie is still tried.
  const bool bearer = authz.size() >= 8 && authz.starts_with("Bearer ");
  const std::string_view bearer_value = bearer ? authz.substr(7) : std::string_view();
  // Without this guard an empty X-API-Key value would equal an empty configured key and let the
  // request in.
  if (!api_key_.empty()) {
    if (bearer && KeyEquals(bearer_value, api_key_)) return AuthKind::kHeader;
    if (KeyEquals(req.Header("X-API-Key"), api_key_)) return AuthKind::kHeader;
  }
  const auto config = config_.Load();
  if (!config || config->token_secret.empty()) return AuthKind::kNone;
  // Validation comes first, so revoked_mu_ is taken only for tokens that would otherwise pass.
  if (bearer && core::ValidateSessionToken(config->token_secret, bearer_value) &&
      !Revoked(bearer_value)) {
    return AuthKind::kHeader;
  }
  const std::string_view cookie = req.Cookie(kSessionCookie);
  if (!cookie.empty() && core::ValidateSessionToken(config->token_secret, cookie) &&
      !Revoked(cookie)) {
    return AuthKind::kCookie;
  }
  return AuthKind::kNone;
}

util::Result<std::shared_ptr<const core::SessionConfig>> Sessions::Replace(
    std::string_view password, std::string_view name, bool only_if_absent) {
  util::MutexLock lock(&write_mu_);
  // Tested under the same lock as the write, so of two simultaneous set-ups one stores its
  // password and the other gets a null pointer with an ok result, which Setup answers with 409.
  if (only_if_absent && config_.Load() != nullptr) {
    return std::shared_ptr<const core::SessionConfig>();
  }
  // Written over the old file in one rename: a failed write leaves the old record on disk
  // and here, so the node never falls back to set-up mode.
  ZV_ASSIGN_OR_RETURN(core::SessionConfig made,
                      core::SetupSessionPassword(data_dir_, password, name));
  auto config = std::make_shared<const core::SessionConfig>(std::move(made));
  config_.Store(config);
  return config;
}

util::Result<> Sessions::Rename(std::string_view name) {
  util::MutexLock lock(&write_mu_);
  const auto current = config_.Load();
  if (!current) return util::Error("Keine Session konfiguriert");
  // Readers may still hold the published object, so the change goes into a copy that replaces it
  // only after the disk write succeeded.
  core::SessionConfig renamed = *current;
  ZV_RETURN_IF_ERROR(core::UpdateDashboardName(data_dir_, &renamed, name));
  config_.Store(std::make_shared<const core::SessionConfig>(std::move(renamed)));
  return util::Ok();
}

// Revoked tokens are kept while they would still be valid, at most this many: a full set is
// first pruned of expired ones, and a token that still finds no room stays valid to its expiry.
constexpr size_t kMaxRevokedTokens = 4096;

void Sessions::Revoke(std::string_view token) {
  const auto config = config_.Load();
  if (!config || config->token_secret.empty() || token.empty()) return;
  // Only tokens that still validate are stored, so made-up values cannot fill the set.
  if (!core::ValidateSessionToken(config->token_secret, token)) return;
  util::MutexLock lock(&revoked_mu_);
  if (revoked_.size() >= kMaxRevokedTokens) {
    // With 4096 entries of which 100 have expired, this leaves 3996 and the new token fits.
    std::erase_if(revoked_, [&](const std::string& t) {
      return !core::ValidateSessionToken(config->token_secret, t);
    });
  }
  if (revoked_.size() < kMaxRevokedTokens) revoked_.emplace(token);
}

bool Sessions::Revoked(std::string_view token) const {
  // A lock of its own: Authenticate need not wait on write_mu_, which is held during disk writes.
  util::MutexLock lock(&revoked_mu_);
  return revoked_.contains(token);
}

std::string SessionCookie(std::string_view token, bool tls) {
  std::string c(kSessionCookie);
  c += "=";
  c += token;
  c += "; Path=/; Max-Age=";
  c += token.empty() ? "0" : std::to_string(kSessionCookieMaxAge);
  c += "; HttpOnly";
  // Secure is left out over plain HTTP, where browsers would generally not store or return such a
  // cookie.
  if (tls) c += "; Secure";
  c += "; SameSite=Strict";
  return c;
}

void RegisterSessionRoutes(Router* router, const SessionRouteDeps& deps) {
  auto h = std::make_shared<const SessionHandlers>(deps);
  // `hashes` is true for the routes that set or verify a password: set-up, reset and login.
  auto add = [&](std::string path, Methods methods, auto fn, bool hashes, bool quick = false) {
    HandleMember<SessionHandlers>(router, std::move(path), methods, h, fn, hashes, quick);
  };
  // Reads from memory what the access gate has just read for the same request.
  add("/api/auth/session-status", Methods::kAny, &SessionHandlers::Status, false, true);
  add("/api/auth/session-setup", Methods::kPost, &SessionHandlers::Setup, true);
  add("/api/auth/session-reset", Methods::kPost, &SessionHandlers::Reset, true);
  add("/api/auth/dashboard-name", Methods::kPost, &SessionHandlers::DashboardName, false);
  add("/login", Methods::kGetPost, &SessionHandlers::Login, true);
  add("/logout", Methods::kAny, &SessionHandlers::Logout, false);
}

}  // namespace zovuduv::api
