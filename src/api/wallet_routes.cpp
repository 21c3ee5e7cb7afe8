/*
 * Turns HTTP requests into calls on the WalletLock and its replies into JSON. A handler that needs
 * a password or recovery phrase takes that one string from the body, passes it to the lock, wipes
 * its copy and then looks at the reply. A reply status other than 200 becomes an error answer;
 * otherwise the answer carries a count, a message, an `already_...` flag or the phrase. One const
 * handler object serves all the routes and has no changing state of its own, so what is locked and
 * which password is right is decided in the WalletLock.
 */
#include "api/wallet_routes.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <utility>

#include "core/security/secrets.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

// The string field `key` of a JSON object body; empty when the body is no object or the field
// is missing or of another kind.
std::string BodyString(std::string_view body, std::string_view key) {
  std::string out;
  auto o = util::json::ParseObject(body);
  // The `||` stops at a failed parse, so `*o` is read only when there is an object. Clearing on
  // failure keeps a half-read value from passing as input; the caller sees the same empty string
  // as for a missing field.
  if (!o.ok() || !util::json::GetString(*o, key, &out).ok()) out.clear();
  return out;
}

// Status and text both come from the lock, so the handlers pick no error codes themselves.
void WriteRefusal(Response& res, const WalletReply& r) { JsonError(res, r.error, r.status); }

// The writer puts keys out in the order they are written, so the sorted order of the answers is
// kept by hand here and in the writers below: `message` before `success`.
void WriteSuccess(Response& res, std::string_view message) {
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("message");
    w.String(message);
    w.Key("success");
    w.Bool(true);
    w.EndObject();
  });
}

// For a call that found the lock already in the wanted state. It is a success, not an error, and
// `key` has to sort before `success`, as `already_locked` and `already_unlocked` do.
void WriteAlready(Response& res, std::string_view key) {
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key(key);
    w.Bool(true);
    w.Key("success");
    w.Bool(true);
    w.EndObject();
  });
}

// {count_key: n, "recovery_seed": seed, "success": true}; the seed is wiped afterwards.
void WriteSeedAnswer(Response& res, std::string_view count_key, WalletReply* r) {
  // `count_key` must sort before `recovery_seed`. Both keys in use do: `encrypted` by its first
  // letter, and `recovered` because it differs first at its eighth letter, where `e` comes before
  // `y`.
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key(count_key);
    w.Int(r->count);
    w.Key("recovery_seed");
    w.String(r->recovery_seed);
    w.Key("success");
    w.Bool(true);
    w.EndObject();
  });
  // Has to stay after the answer is written, because the lambda reads the phrase through `r`. This
  // is also why the callers keep their reply non-const.
  core::WipeString(&r->recovery_seed);
}

// Used through a pointer to const from several request threads at once; nothing here changes after
// construction, so the handlers need no mutex.
class WalletHandlers {
 public:
  explicit WalletHandlers(WalletRouteDeps deps) : d_(std::move(deps)) {}

  void Status(const Request&, Response& res) const {
    // Taken once, so that the fields below describe one moment, even if another request locks or
    // unlocks meanwhile.
    const WalletStatus s = d_.lock->Status();
    // Without a Sessions object the answer is the same as with one that has no password
    // configured.
    const bool no_session = d_.sessions == nullptr || !d_.sessions->configured();
    JsonResponseWith(res, [&](util::json::Writer& w) {
      w.BeginObject();
      w.Key("auto_lock_minutes");
      w.Int(kAutoLockMinutes);
      // Left out, rather than sent as 0 or null, when no countdown runs, for example while locked
      // or after an unlock without auto-lock.
      if (s.auto_lock_remaining_sec) {
        w.Key("auto_lock_remaining_sec");
        w.Int(*s.auto_lock_remaining_sec);
      }
      w.Key("locked");
      w.Bool(s.locked);
      w.Key("needs_recovery");
      w.Bool(s.needs_recovery);
      w.Key("needs_setup");
      w.Bool(s.needs_setup);
      w.Key("no_session");
      w.Bool(no_session);
      w.Key("password_remembered");
      // A constant: the answer keeps the field, but no state stands behind it.
      w.Bool(false);
      w.Key("tx_password_required");
      w.Bool(s.tx_password_required);
      w.Key("unlocked");
      w.Bool(s.unlocked);
      w.Key("unlocked_via_env");
      w.Bool(s.unlocked_via_env);
      w.EndObject();
    });
  }

  void Setup(const Request& req, Response& res) const {
    std::string password = BodyString(req.body(), "password");
    WalletReply r = d_.lock->Setup(password);
    // Wiped before the status is looked at, so the early return for a refusal cannot skip it.
    core::WipeString(&password);
    if (r.status != 200) return WriteRefusal(res, r);
    WriteSeedAnswer(res, "encrypted", &r);
  }

  // `remember` is read by the dashboard's form only; the key is persisted on every unlock.
  void Unlock(const Request& req, Response& res) const {
    std::string password = BodyString(req.body(), "password");
    const WalletReply r = d_.lock->Unlock(password);
    core::WipeString(&password);
    if (r.status != 200) return WriteRefusal(res, r);
    // This reply comes without a password check, so it must not be read as proof that the password
    // sent was right.
    if (r.already) return WriteAlready(res, "already_unlocked");
    JsonResponseWith(res, [&](util::json::Writer& w) {
      w.BeginObject();
      w.Key("success");
      w.Bool(true);
      w.Key("unlocked");
      w.Int(r.count);
      w.EndObject();
    });
  }

  void Lock(const Request&, Response& res) const {
    const WalletReply r = d_.lock->Lock();
    if (r.status != 200) return WriteRefusal(res, r);
    if (r.already) return WriteAlready(res, "already_locked");
    WriteSuccess(res, "Wallets gesperrt");
  }

  void Forget(const Request&, Response& res) const {
    // Gives no reply to examine, so the route answers OK even when no master password is set.
    d_.lock->ForgetPassword();
    WriteSuccess(res, "OK");
  }

  void Recover(const Request& req, Response& res) const {
    std::string password = BodyString(req.body(), "password");
    WalletReply r = d_.lock->Recover(password);
    core::WipeString(&password);
    if (r.status != 200) return WriteRefusal(res, r);
    WriteSeedAnswer(res, "recovered", &r);
  }

  void ResetWithSeed(const Request& req, Response& res) const {
    std::string seed = BodyString(req.body(), "seed");
    // The phrase goes on exactly as sent, without trimming; a trailing space makes it wrong.
    const WalletReply r = d_.lock->ResetWithSeed(seed);
    core::WipeString(&seed);
    if (r.status != 200) return WriteRefusal(res, r);
    WriteSuccess(res, "Recovery-Seed verifiziert. Neues Passwort kann gesetzt werden.");
  }

  void APIKey(const Request&, Response& res) const {
    JsonResponseWith(res, [&](util::json::Writer& w) {
      w.BeginObject();
      // Both branches write their keys in sorted order, and `enabled` is in both, so a client can
      // test that field first.
      if (d_.api_key.empty()) {
        w.Key("enabled");
        w.Bool(false);
        w.Key("message");
        w.String(
            "Kein API-Key konfiguriert (ZOVUDUV_DASHBOARD_PASSWORD oder ZOVUDUV_API_KEY setzen)");
      } else {
        w.Key("api_key");
        w.String(d_.api_key);
        w.Key("enabled");
        w.Bool(true);
        w.Key("usage");
        w.String("Authorization: Bearer <key> oder X-API-Key: <key>");
      }
      w.EndObject();
    });
  }

 private:
  // A copy made at registration: a later change to the caller's struct has no effect here. `lock`
  // and `sessions` are plain pointers and are not owned.
  const WalletRouteDeps d_;
};

}  // namespace

void RegisterWalletRoutes(Router* router, const WalletRouteDeps& deps) {
  // Shared by the routes below; each registration is handed the same pointer `h`.
  auto h = std::make_shared<const WalletHandlers>(deps);
  // `hashes` is true for the routes that take a password or recovery phrase from the body and
  // false for the others. A new route that checks a secret belongs in the first group.
  auto add = [&](std::string path, Methods methods, auto fn, bool hashes) {
    HandleMember<WalletHandlers>(router, std::move(path), methods, h, fn, hashes);
  };
  add("/api/auth/wallet-status", Methods::kAny, &WalletHandlers::Status, false);
  add("/api/auth/wallet-setup", Methods::kPost, &WalletHandlers::Setup, true);
  add("/api/auth/wallet-unlock", Methods::kPost, &WalletHandlers::Unlock, true);
  add("/api/auth/wallet-lock", Methods::kPost, &WalletHandlers::Lock, false);
  add("/api/auth/wallet-forget-password", Methods::kPost, &WalletHandlers::Forget, false);
  add("/api/auth/wallet-recover", Methods::kPost, &WalletHandlers::Recover, true);
  add("/api/auth/wallet-reset-with-seed", Methods::kPost, &WalletHandlers::ResetWithSeed, true);
  add("/api/auth/api-key", Methods::kAny, &WalletHandlers::APIKey, false);
}

}  // namespace zovuduv::api
