// The lock of the local node wallets behind one master password: set-up, unlock, lock,
// recovery and reset with the recovery phrase, the 30-minute auto-lock, the one-hour password
// grace, the persisted wallet key, and the two checks every signing route makes first:
//
//   if (!lock.IsWalletUnlocked()) return JsonError(res, kWalletsLocked, 403);
//   if (!lock.VerifyWalletPassword(password)) return JsonError(res, "Falsches Passwort", 401);
//
// State: a master record (`master.json`) or none; locked or unlocked; the 32-byte wallet key
// while unlocked; an auto-lock deadline (absent after an unlock without auto-lock: the
// environment password, the persisted key or a dashboard login, which once seen stays for the
// process); a grace deadline until which an empty password passes VerifyWalletPassword.
// Deadlines are on the injected clock. The auto-lock is a one-shot timer with a generation
// number, so a timer that wakes after a newer reset or a lock does nothing; every read also
// treats a passed deadline as locked, so a late timer never leaves the wallets open.
//
// The persisted key (`.enc-key` in the data folder, 0600) is the wallet key in the protected
// form of a SecretProtector, written after each unlock by password; a start without the
// environment password reads it back and unlocks without auto-lock. A legacy file of 64 hex
// digits is accepted once and rewritten in the protected form at once (deleted when that
// fails). A set-up or recovery (so that it never belongs to an earlier record), a reset with
// the recovery phrase and "forget password" delete it.
//
// A set-up or recovery leaves the wallets unlocked with neither auto-lock nor grace: the
// first wallet operation (IsWalletUnlocked) starts the auto-lock. The grace
// always stands for the master password: a dashboard login starts it only when it carries
// that password, also when the wallets are open already.
//
// Locking concerns the API only: it clears the key and the flags, but node wallets that were
// opened stay open for block production.
//
// Locks, in this order: `record_mu_` (serialises set-up, recovery and reset, the writers of
// the master record; held while they hash), `mu_` (the lock state; read-write), the
// LocalWallets implementation's own locks, `timer_mu_`. No password is ever hashed while
// `mu_` is held: hashing runs first under the process-wide derivation limit, and the result
// is installed under `mu_` afterwards, after checking that the master record is still the
// one that was hashed against. Node wallets are opened and rewritten only while `mu_` is held
// for writing, so no reader sees the wallets unlocked while one is half opened.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/access.h"
#include "api/local_wallets.h"
#include "api/secret_protector.h"
#include "core/security/kdf.h"
#include "core/security/master.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::api {

inline constexpr util::Nanos kWalletAutoLock = std::chrono::minutes(30);
inline constexpr util::Nanos kWalletPasswordGrace = std::chrono::hours(1);
inline constexpr int kAutoLockMinutes = 30;
inline constexpr std::string_view kPersistedKeyFile = ".enc-key";
inline constexpr std::string_view kAutoUnlockFile = ".wallet_auto_unlock";
// The usual refusal of a signing route while IsWalletUnlocked is false.
inline constexpr std::string_view kWalletsLocked = "Wallets gesperrt — bitte zuerst entsperren";

// The password hashing of the wallet lock: Argon2id of core/security by default. A seam so
// tests can hold a derivation at a known point.
class PasswordHasher {
 public:
  virtual ~PasswordHasher() = default;
  // Whether `password` hashes under `salt_hex` to `hash` (constant-time comparison).
  virtual bool Matches(std::string_view password, std::string_view salt_hex,
                       std::string_view hash) = 0;
  virtual util::Result<core::EncryptionKey> DeriveKey(std::string_view password,
                                                      std::string_view salt_hex) = 0;
};

struct WalletLockOptions {
  std::string data_dir = ".";            // holds master.json and .enc-key
  LocalWallets* wallets = nullptr;       // null: no local nodes
  util::Clock* clock = nullptr;          // null: the process clock
  SecretProtector* protector = nullptr;  // null: a FileKeyProtector at DefaultWrappingKeyPath()
  PasswordHasher* hasher = nullptr;      // null: Argon2id
};

// The answer of a route operation: status 200 on success, else the refusal's status and text.
struct WalletReply {
  int status = 200;
  std::string error;
  bool already = false;       // unlock: already unlocked; lock: already locked
  int count = 0;              // wallets encrypted, unlocked or recovered
  std::string recovery_seed;  // set-up and recovery; secret, shown once
};

struct WalletStatus {
  bool needs_setup = false;
  bool needs_recovery = false;
  bool locked = false;
  bool unlocked = false;
  bool unlocked_via_env = false;
  bool tx_password_required = false;
  std::optional<int64_t> auto_lock_remaining_sec;
};

class WalletLock final : public WalletLockState {
 public:
  // Starts the auto-lock timer's task. Interfaces in `options` are not owned and must outlive
  // the lock.
  explicit WalletLock(WalletLockOptions options);
  // Stops and joins the timer's task.
  ~WalletLock() override;
  WalletLock(const WalletLock&) = delete;
  WalletLock& operator=(const WalletLock&) = delete;

  // ---- For the access gate and the dashboard login.
  WalletLockView View() const override ZV_EXCLUDES(mu_);
  // Whether `password` is the master password, without the grace; false without a record.
  bool MatchesMasterPassword(std::string_view password) const override ZV_EXCLUDES(mu_);
  // Unlocks without auto-lock when `password` is the master password and starts the grace;
  // when already unlocked, a matching password only renews the grace. Silent on a mismatch.
  void TryAutoUnlockFromSession(std::string_view password) override ZV_EXCLUDES(record_mu_, mu_);

  // ---- The two checks of every signing route.
  // False without a master record or while locked; when unlocked, restarts the auto-lock.
  bool IsWalletUnlocked() ZV_EXCLUDES(mu_);
  // False without a master record. An empty password passes while the grace runs; any other
  // (and an empty one after the grace) is hashed, and a match starts a new hour of grace.
  bool VerifyWalletPassword(std::string_view password) ZV_EXCLUDES(mu_);

  // ---- Start-up, in this order (the entry point calls them once).
  // Reads master.json; a missing file leaves the set-up state.
  void LoadMasterConfig() ZV_EXCLUDES(record_mu_, mu_);
  // Unlocks without auto-lock with the environment password, or logs why not.
  void AutoUnlockFromEnv(std::string_view password) ZV_EXCLUDES(record_mu_, mu_);
  // Unlocks without auto-lock with the persisted key when still locked.
  void AutoUnlockFromPersistedKey() ZV_EXCLUDES(record_mu_, mu_);
  // After the nodes are restored: opens the wallets still locked with the key held.
  void UnlockRestoredWallets() ZV_EXCLUDES(mu_);

  // ---- The routes.
  // Rewrites a master.json that vanished from the data folder while a record is held.
  WalletStatus Status() ZV_EXCLUDES(mu_);
  WalletReply Setup(std::string_view password) ZV_EXCLUDES(record_mu_, mu_);
  WalletReply Unlock(std::string_view password) ZV_EXCLUDES(mu_);
  WalletReply Lock() ZV_EXCLUDES(mu_);
  // Deletes the persisted key (and the legacy auto-unlock file), so the next start is locked.
  void ForgetPassword() ZV_EXCLUDES(mu_);
  WalletReply Recover(std::string_view password) ZV_EXCLUDES(record_mu_, mu_);
  WalletReply ResetWithSeed(std::string_view seed) ZV_EXCLUDES(record_mu_, mu_);

  const std::string& data_dir() const { return data_dir_; }

  // The wallet key while unlocked, with the master record's enc_salt, for writing and opening
  // standalone wallet files; none while locked or without a record. Secret: never log it.
  struct HeldKey {
    core::EncryptionKey key;
    std::string enc_salt;
  };
  std::optional<HeldKey> KeyForWalletFiles() const ZV_EXCLUDES(mu_);

 private:
  bool AutoLockDueLocked(util::MonoTime now) const ZV_REQUIRES_SHARED(mu_);
  bool UnlockedLocked(util::MonoTime now) const ZV_REQUIRES_SHARED(mu_);
  // Carries out an auto-lock whose deadline has passed.
  void ExpireLocked(util::MonoTime now) ZV_REQUIRES(mu_);
  void ResetAutoLockLocked(util::MonoTime now) ZV_REQUIRES(mu_);
  void LockNowLocked(std::string_view reason) ZV_REQUIRES(mu_);
  void ClearUnlockLocked() ZV_REQUIRES(mu_);
  // Opens every node wallet with the key held; `only_locked` skips the open ones (which are
  // then not counted). Logs `warn` ("... %s ...: %v") for each failure; returns the successes.
  int OpenWalletsLocked(std::string_view warn, bool only_locked) ZV_REQUIRES(mu_);
  // Writes every open node wallet encrypted under the key held and the record's enc_salt.
  int EncryptWalletsLocked(bool log_failures) ZV_REQUIRES(mu_);
  bool PersistKeyLocked() ZV_REQUIRES(mu_);
  // Installs the record of a fresh set-up or recovery with its key.
  int InstallNewRecordLocked(const core::MasterConfig& config, const core::EncryptionKey& key,
                             bool log_failures) ZV_REQUIRES(mu_);
  std::optional<core::MasterConfig> CurrentRecord() const ZV_EXCLUDES(mu_);
  std::string PathOf(std::string_view name) const;

  void ArmTimer(uint64_t generation, util::MonoTime due) ZV_EXCLUDES(timer_mu_);
  void DisarmTimer() ZV_EXCLUDES(timer_mu_);
  void TimerLoop() ZV_EXCLUDES(timer_mu_, mu_);
  void FireAutoLock(uint64_t generation) ZV_EXCLUDES(mu_);

  const std::string data_dir_;
  LocalWallets* const wallets_;
  util::Clock* const clock_;
  std::unique_ptr<SecretProtector> own_protector_;
  SecretProtector* const protector_;
  std::unique_ptr<PasswordHasher> own_hasher_;
  PasswordHasher* const hasher_;

  mutable util::Mutex record_mu_;
  mutable util::RWLock mu_;
  std::optional<core::MasterConfig> master_ ZV_GUARDED_BY(mu_);
  bool unlocked_ ZV_GUARDED_BY(mu_) = false;
  std::optional<core::EncryptionKey> key_ ZV_GUARDED_BY(mu_);
  bool via_env_ ZV_GUARDED_BY(mu_) = false;
  std::optional<util::MonoTime> auto_lock_at_ ZV_GUARDED_BY(mu_);
  std::optional<util::MonoTime> grace_until_ ZV_GUARDED_BY(mu_);
  uint64_t generation_ ZV_GUARDED_BY(mu_) = 0;

  util::Mutex timer_mu_;
  std::condition_variable timer_cv_;
  bool timer_armed_ ZV_GUARDED_BY(timer_mu_) = false;
  uint64_t timer_generation_ ZV_GUARDED_BY(timer_mu_) = 0;
  util::MonoTime timer_due_ ZV_GUARDED_BY(timer_mu_);
  bool timer_stop_ ZV_GUARDED_BY(timer_mu_) = false;

  // Last: its thread uses everything above.
  ruriro::TaskGroup tasks_;
};

}  // namespace zovuduv::api
