// What the API frame asks of the wallet-lock and node-manager parts: small interfaces that
// their owners implement (tests use fakes).
//
// Thread-safety: implementations are called from any io or handler thread at the same time and
// must be safe for that; each call reads its values as a whole.
#pragma once

#include <string_view>

#include "api/http.h"

namespace zovuduv::core {
class NotificationCenter;
}  // namespace zovuduv::core

namespace zovuduv::api {

enum class AuthKind {
  kNone,
  kCookie,  // a valid session token in the session cookie
  kHeader,  // the API key (Authorization "Bearer " or X-API-Key) or a session token as Bearer
};

struct WalletLockView {
  bool master_configured = false;  // a master password record exists
  bool unlocked = false;
  bool unlocked_via_env = false;
};

// The wallet lock state: what the gate reads for its re-login redirect, and the two password
// uses of the dashboard login and the session reset. The password calls derive keys
// (Argon2id): callers hold no lock while they run.
class WalletLockState {
 public:
  virtual ~WalletLockState() = default;
  virtual WalletLockView View() const = 0;
  // Whether `password` is the master password (no password grace applies); false without a
  // master record.
  virtual bool MatchesMasterPassword(std::string_view password) const = 0;
  // Unlocks the wallets with `password` when a master record exists and they are locked;
  // returns when the attempt is over (a wrong password leaves them locked).
  virtual void TryAutoUnlockFromSession(std::string_view password) = 0;
};

// The node manager as the API sees it; handler work adds the calls it needs.
class NodeManager {
 public:
  virtual ~NodeManager() = default;
  // The name this process shows its peers (handshakes, validator announcements).
  virtual void SetDashboardName(std::string_view name) = 0;
  // The notification centre; null when the manager has none. Not owned.
  virtual core::NotificationCenter* Notifications() = 0;
};

}  // namespace zovuduv::api
