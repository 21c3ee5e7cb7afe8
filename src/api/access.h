// What the API frame asks of the session, wallet-lock and node-manager parts: small interfaces
// that their owners implement (tests use fakes).
//
// Thread-safety: implementations are called from any io or handler thread at the same time and
// must be safe for that; each call reads its values as a whole.
#pragma once

#include "api/http.h"

namespace zovuduv::api {

enum class AuthKind {
  kNone,
  kCookie,  // a valid session token in the session cookie
  kHeader,  // the API key (Authorization "Bearer " or X-API-Key) or a session token as Bearer
};

// The dashboard session: who is authenticated, and whether a session password exists.
class SessionAuth {
 public:
  virtual ~SessionAuth() = default;
  // The one authentication test of every request; header credentials win over the cookie.
  virtual AuthKind Authenticate(const Request& req) const = 0;
  // A session record exists (the gate's mode "with setup").
  virtual bool SessionConfigured() const = 0;
  // A password login has happened since this process started.
  virtual bool SessionLoginSinceRestart() const = 0;
};

struct WalletLockView {
  bool master_configured = false;  // a master password record exists
  bool unlocked = false;
  bool unlocked_via_env = false;
};

// The wallet lock state the gate reads for its re-login redirect.
class WalletLockState {
 public:
  virtual ~WalletLockState() = default;
  virtual WalletLockView View() const = 0;
};

// The node manager as the API sees it; handler work adds the calls it needs.
class NodeManager {
 public:
  virtual ~NodeManager() = default;
};

}  // namespace zovuduv::api
