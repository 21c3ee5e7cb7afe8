// Stand-ins for the wallet-lock and node-manager parts in the API tests.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "api/access.h"
#include "util/sync.h"

namespace zovuduv::api::testing {

inline constexpr char kTestAPIKey[] = "test-api-key";
inline constexpr char kTestWalletPassword[] = "wallet-pw";

// A master password kTestWalletPassword while `master` is set; unlocking with it succeeds.
class FakeWallet final : public WalletLockState {
 public:
  WalletLockView View() const override { return {master, unlocked, via_env}; }
  // While `master` is false even the right password does not match.
  bool MatchesMasterPassword(std::string_view password) const override {
    return master && password == kTestWalletPassword;
  }
  // Records each attempt before judging it, so wrong passwords and calls without a master password
  // also show up in unlock_attempts. Only a match while `master` is set changes `unlocked`, and
  // nothing here sets it back.
  void TryAutoUnlockFromSession(std::string_view password) override ZV_EXCLUDES(mu_) {
    {
      util::MutexLock lock(&mu_);
      unlock_attempts_.emplace_back(password);
    }
    if (master && !unlocked && password == kTestWalletPassword) unlocked = true;
  }
  // Returns a copy made under the lock, so a test can inspect it while other threads add attempts.
  std::vector<std::string> unlock_attempts() const ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    return unlock_attempts_;
  }

  // Atomic because tests set these directly, without mu_, while server threads may read them.
  std::atomic<bool> master{false};
  std::atomic<bool> unlocked{false};
  std::atomic<bool> via_env{false};

 private:
  mutable util::Mutex mu_;
  std::vector<std::string> unlock_attempts_ ZV_GUARDED_BY(mu_);
};

class FakeManager final : public NodeManager {
 public:
  void SetDashboardName(std::string_view name) override ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    name_ = std::string(name);
  }
  core::NotificationCenter* Notifications() override { return center; }
  std::string dashboard_name() const ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    return name_;
  }

  // Not owned and null until a test sets it; Notifications hands out this same pointer.
  core::NotificationCenter* center = nullptr;

 private:
  mutable util::Mutex mu_;
  std::string name_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::api::testing
