// Stand-ins for the session and wallet-lock parts in the API tests.
#pragma once

#include <atomic>
#include <string>

#include "api/access.h"

namespace zovuduv::api::testing {

inline constexpr char kTestAPIKey[] = "test-api-key";
inline constexpr char kTestToken[] = "good-session-token";

// The API key kTestAPIKey (as Bearer or X-API-Key) and the session token kTestToken (cookie
// zovuduv_session or Bearer) authenticate; the token only while a session is configured.
class FakeSession final : public SessionAuth {
 public:
  AuthKind Authenticate(const Request& req) const override {
    const std::string bearer = "Bearer ";
    const std::string_view authz = req.Header("Authorization");
    if (authz == bearer + kTestAPIKey || req.Header("X-API-Key") == kTestAPIKey) {
      return AuthKind::kHeader;
    }
    if (!configured) return AuthKind::kNone;
    if (req.Cookie("zovuduv_session") == kTestToken) return AuthKind::kCookie;
    if (authz == bearer + kTestToken) return AuthKind::kHeader;
    return AuthKind::kNone;
  }
  bool SessionConfigured() const override { return configured; }
  bool SessionLoginSinceRestart() const override { return login_since_restart; }

  std::atomic<bool> configured{true};
  std::atomic<bool> login_since_restart{true};
};

class FakeWallet final : public WalletLockState {
 public:
  WalletLockView View() const override { return {master, unlocked, via_env}; }
  std::atomic<bool> master{false};
  std::atomic<bool> unlocked{false};
  std::atomic<bool> via_env{false};
};

}  // namespace zovuduv::api::testing
