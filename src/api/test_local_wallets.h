// Stand-ins for the wallet-lock tests: the node manager's wallets (real wallets, each in the
// folder <data dir>/<node name> as the manager keeps them) and a password hasher that can be
// held mid-hash. Tests only.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/local_wallets.h"
#include "api/wallet_lock.h"
#include "core/security/kdf.h"
#include "core/wallet/wallet.h"
#include "util/sync.h"

namespace zovuduv::api::testing {

// The master password the wallet-lock tests set up.
inline constexpr char kPassword[] = "master-pw";

class FakeLocalWallets final : public LocalWallets {
 public:
  explicit FakeLocalWallets(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  std::string FolderOf(std::string_view node) const { return data_dir_ + "/" + std::string(node); }

  // A node with a new wallet, held in memory (open) and written in plain form.
  void AddNew(const std::string& node) ZV_EXCLUDES(mu_) {
    util::Result<core::Wallet> w = core::NewWallet();
    if (!w.ok()) {
      ADD_FAILURE() << w.error().message();
      return;
    }
    if (auto r = w->SaveToFile(FolderOf(node)); !r.ok()) ADD_FAILURE() << r.error().message();
    util::MutexLock lock(&mu_);
    wallets_.insert_or_assign(node, std::move(*w));
  }
  // A node whose wallet is read from its folder, as a restore at start does.
  util::Result<> AddFromFile(const std::string& node) ZV_EXCLUDES(mu_) {
    ZV_ASSIGN_OR_RETURN(core::Wallet w, core::LoadWalletFromFile(FolderOf(node)));
    util::MutexLock lock(&mu_);
    wallets_.insert_or_assign(node, std::move(w));
    return util::Ok();
  }
  void Clear() ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    wallets_.clear();
  }
  // Makes SaveEncrypted of `node` fail.
  void FailSavesOf(const std::string& node) ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    failing_saves_.insert(node);
  }
  bool IsLocked(const std::string& node) const ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    auto it = wallets_.find(node);
    return it == wallets_.end() || it->second.IsLocked();
  }
  std::string Address(const std::string& node) const ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    auto it = wallets_.find(node);
    return it == wallets_.end() ? std::string() : it->second.address();
  }

  std::vector<LocalWalletInfo> List() const override ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    std::vector<LocalWalletInfo> out;
    for (const auto& [name, w] : wallets_) out.push_back({name, w.IsLocked(), w.GetEncSalt()});
    return out;
  }
  util::Result<> Unlock(std::string_view node, std::span<const uint8_t> key) override
      ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    auto it = wallets_.find(std::string(node));
    if (it == wallets_.end()) return util::Error("Node nicht gefunden");
    return it->second.DecryptPrivateKey(key);
  }
  util::Result<> SaveEncrypted(std::string_view node, std::span<const uint8_t> key,
                               std::string_view enc_salt) override ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    auto it = wallets_.find(std::string(node));
    if (it == wallets_.end()) return util::Error("Node nicht gefunden");
    if (failing_saves_.contains(it->first)) return util::Error("datei schreiben fehlgeschlagen");
    return it->second.SaveToFileEncrypted(FolderOf(node), key, enc_salt);
  }

 private:
  const std::string data_dir_;
  mutable util::Mutex mu_;
  std::map<std::string, core::Wallet> wallets_ ZV_GUARDED_BY(mu_);
  std::set<std::string> failing_saves_ ZV_GUARDED_BY(mu_);
};

// Argon2id as usual, but once armed the next password check waits until Release: it holds an
// unlock in the middle of its hashing.
class HeldHasher final : public PasswordHasher {
 public:
  bool Matches(std::string_view password, std::string_view salt, std::string_view hash) override {
    Hold();
    return core::PasswordMatches(password, salt, hash);
  }
  util::Result<core::EncryptionKey> DeriveKey(std::string_view password,
                                              std::string_view salt) override {
    return core::DeriveEncryptionKey(password, salt);
  }
  void Arm() {
    std::lock_guard l(mu_);
    armed_ = true;
    held_ = false;
  }
  // Returns once a check is held.
  void WaitHeld() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return held_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  void Hold() {
    std::unique_lock l(mu_);
    if (!armed_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return !armed_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool held_ = false;
};

}  // namespace zovuduv::api::testing
