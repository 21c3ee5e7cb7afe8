/*
 * Keeps the wallets' encryption key in memory behind a master password, and drops it on request or
 * after a spell without use. The record (master_) says which password counts, and key_, unlocked_,
 * the deadline and the grace describe the current unlock. Unlock paths take a copy of the record,
 * hash the password without mu_, then take mu_ and install the key, open the wallets and, on some
 * paths, persist the key for the next start. Locks are taken in the order record_mu_, mu_,
 * timer_mu_. Methods ending in Locked expect mu_ to be held. One background task waits for the
 * auto-lock deadline, and a generation counter lets it discard firings that a later change has
 * overtaken.
 */
#include "api/wallet_lock.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "api/api_util.h"
#include "core/security/secrets.h"
#include "logging/logger.h"
#include "util/file.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/strings.h"

namespace zovuduv::api {
namespace {

constexpr std::string_view kManualLock = "manuell gesperrt";
// Printed as the reason in the lock message. The span is spelled out here while the deadline comes
// from kWalletAutoLock, so change the two together.
constexpr std::string_view kAutoLockReason = "Auto-Lock nach 30 Min Inaktivitaet";
constexpr std::string_view kNoMaster = "Kein Master-Passwort gesetzt";
constexpr std::string_view kMasterExists = "Master-Passwort bereits gesetzt";
constexpr std::string_view kTooShort = "Passwort muss mindestens 4 Zeichen lang sein";
// A log format, handed to OpenWalletsLocked as its warn argument: %s takes the node and %v the
// error, in that order.
constexpr std::string_view kAutoOpenFailed = "Wallet %s auto-entschluesseln fehlgeschlagen: %v";

// Stands in when the options bring no hasher. Callers run both methods without holding mu_, so a
// slow hash does not hold up the other routes.
class Argon2Hasher final : public PasswordHasher {
 public:
  bool Matches(std::string_view password, std::string_view salt_hex,
               std::string_view hash) override {
    return core::PasswordMatches(password, salt_hex, hash);
  }
  util::Result<core::EncryptionKey> DeriveKey(std::string_view password,
                                              std::string_view salt_hex) override {
    return core::DeriveEncryptionKey(password, salt_hex);
  }
};

// Copies the text into the reply, so a view into a local error message may be passed.
WalletReply Refuse(int status, std::string_view text) {
  WalletReply r;
  r.status = status;
  r.error = std::string(text);
  return r;
}

// Removes a file; a missing one is fine. Returns the error text otherwise.
std::optional<std::string> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return util::ErrnoText(errno);
}

// The key of a legacy persisted file: 64 hex digits, surrounding blanks ignored.
std::optional<core::EncryptionKey> LegacyHexKey(std::string_view text) {
  // Trim before the length check: 64 digits plus a trailing newline are 65 characters and would be
  // refused.
  text = util::TrimAscii(text);
  if (text.size() != 2 * core::kEncryptionKeySize) return std::nullopt;
  core::EncryptionKey key;
  if (!util::HexDecodeInto(text, key.mutable_bytes()).ok()) return std::nullopt;
  return key;
}

}  // namespace

// A protector, hasher or clock from the options is borrowed and has to outlive this object; an own
// protector or hasher is built only where the option is null. wallets_ may be null, in which case
// opening and encrypting do nothing and count 0.
WalletLock::WalletLock(WalletLockOptions options)
    : data_dir_(std::move(options.data_dir)),
      wallets_(options.wallets),
      clock_(options.clock ? options.clock : &util::GetClock()),
      own_protector_(options.protector
                         ? nullptr
                         : std::make_unique<FileKeyProtector>(DefaultWrappingKeyPath())),
      protector_(options.protector ? options.protector : own_protector_.get()),
      own_hasher_(options.hasher ? nullptr : std::make_unique<Argon2Hasher>()),
      hasher_(options.hasher ? options.hasher : own_hasher_.get()),
      tasks_(clock_) {
  // Started in the body, once the initializers have run, because TimerLoop uses the clock and the
  // timer fields at once.
  tasks_.StartTask([this] { TimerLoop(); }, "wallet-auto-lock");
}

WalletLock::~WalletLock() {
  {
    // The flag is set under timer_mu_ so that the loop cannot test it, miss the notify and then
    // sleep on. Join has to return before the members go away, since the task works on this
    // object.
    util::MutexLock lock(&timer_mu_);
    timer_stop_ = true;
  }
  timer_cv_.notify_all();
  tasks_.RequestStop();
  tasks_.Join();
}

std::string WalletLock::PathOf(std::string_view name) const {
  return data_dir_ + "/" + std::string(name);
}

// Returns a copy so that callers can hash against it without mu_. It takes mu_ itself, so it must
// not be called with mu_ held. Callers without record_mu_ have to compare the copy with master_
// again before acting on it.
std::optional<core::MasterConfig> WalletLock::CurrentRecord() const {
  util::ReaderLock lock(&mu_);
  return master_;
}

// ---- The lock state; the caller holds mu_.

bool WalletLock::AutoLockDueLocked(util::MonoTime now) const {
  // Without a deadline nothing is ever due, which is how an unlock without auto-lock stays open.
  // The deadline itself already counts as due.
  return unlocked_ && auto_lock_at_.has_value() && now >= *auto_lock_at_;
}

// Holders of the reader lock cannot clear the key, so they use this instead of unlocked_: past the
// deadline it says locked even while key_ is still in memory waiting for the timer.
bool WalletLock::UnlockedLocked(util::MonoTime now) const {
  return unlocked_ && !AutoLockDueLocked(now);
}

// Writers call this first, so that afterwards plain unlocked_ can be relied on for the rest of the
// lock hold.
void WalletLock::ExpireLocked(util::MonoTime now) {
  if (AutoLockDueLocked(now)) LockNowLocked(kAutoLockReason);
}

// Moves the deadline to a full kWalletAutoLock from now. The generation is raised before arming:
// if 5 was armed and this makes it 6, a firing for 5 no longer matches and does nothing.
void WalletLock::ResetAutoLockLocked(util::MonoTime now) {
  if (via_env_) return;
  auto_lock_at_ = now + kWalletAutoLock;
  ArmTimer(++generation_, *auto_lock_at_);
}

// Drops the key and everything that hangs on it, the password grace included, but keeps master_.
// Raising the generation also stops a firing that has already left the timer loop and is waiting
// for mu_; disarming alone would not reach it.
void WalletLock::ClearUnlockLocked() {
  key_.reset();
  unlocked_ = false;
  grace_until_.reset();
  auto_lock_at_.reset();
  ++generation_;
  DisarmTimer();
}

void WalletLock::LockNowLocked(std::string_view reason) {
  ClearUnlockLocked();
  logging::Info(logging::kCatAPI, kServerComponent, "Wallets gesperrt (%s)", reason);
}

// Returns how many wallets were opened. key_ must be set beforehand, otherwise the result is 0.
// One failing wallet is logged and skipped, so three wallets with one failure give 2. With
// only_locked set, wallets that are already open are neither touched nor counted.
int WalletLock::OpenWalletsLocked(std::string_view warn, bool only_locked) {
  if (wallets_ == nullptr || !key_) return 0;
  int opened = 0;
  for (const LocalWalletInfo& w : wallets_->List()) {
    if (only_locked && !w.locked) continue;
    if (auto r = wallets_->Unlock(w.node, key_->bytes()); !r.ok()) {
      logging::Warn(logging::kCatAPI, kServerComponent, logging::FormatString(warn), w.node,
                    r.error());
      continue;
    }
    ++opened;
  }
  return opened;
}

// Writes the open wallets under key_ together with the record's enc_salt, so both must belong to
// the same record. Returns the number written; a failure lowers the count even when log_failures
// keeps it out of the log.
int WalletLock::EncryptWalletsLocked(bool log_failures) {
  if (wallets_ == nullptr || !key_ || !master_) return 0;
  int written = 0;
  for (const LocalWalletInfo& w : wallets_->List()) {
    // A wallet still locked keeps its file: its key is not in memory to write.
    if (w.locked) continue;
    if (auto r = wallets_->SaveEncrypted(w.node, key_->bytes(), master_->enc_salt); !r.ok()) {
      if (log_failures) {
        logging::Warn(logging::kCatAPI, kServerComponent,
                      "Wallet %s verschluesseln fehlgeschlagen: %v", w.node, r.error());
      }
      continue;
    }
    ++written;
  }
  return written;
}

// Stores the key in protected form for AutoUnlockFromPersistedKey. Failure leaves the current
// unlock as it is; the return value matters to the legacy path, which deletes the old file if the
// rewrite did not succeed.
bool WalletLock::PersistKeyLocked() {
  if (!key_ || data_dir_.empty()) return false;
  util::Result<std::string> text = protector_->Protect(key_->bytes());
  // If protecting fails nothing is written, and its error takes the place of the write error, so
  // one check below covers both.
  util::Result<> written =
      text.ok() ? util::WriteFileAtomic(PathOf(kPersistedKeyFile), *text, util::kPrivateFileMode)
                : util::Result<>(text.error());
  if (!written.ok()) {
    logging::Warn(logging::kCatAPI, kServerComponent,
                  "Encryption-Key persistieren fehlgeschlagen: %v", written.error());
    return false;
  }
  logging::Info(logging::kCatAPI, kServerComponent,
                "Encryption-Key persistiert fuer Auto-Unlock nach Restart");
  return true;
}

// Shared end of Setup and Recover, called once the record is on disk. The old unlock is cleared
// first, as doing it later would wipe the new key; record and key are then set before encrypting,
// which needs both. Returns the number of wallet files written.
int WalletLock::InstallNewRecordLocked(const core::MasterConfig& config,
                                       const core::EncryptionKey& key, bool log_failures) {
  ClearUnlockLocked();
  master_ = config;
  key_ = key;
  unlocked_ = true;
  const int written = EncryptWalletsLocked(log_failures);
  // A key persisted for an earlier record must not survive it: the next start would take it
  // as unlocked and write new wallet files under a key the new password does not derive.
  // The new key is persisted by the first unlock by password; the auto-lock starts with the
  // first wallet operation.
  if (auto err = RemoveFile(PathOf(kPersistedKeyFile))) {
    logging::Warn(logging::kCatAPI, kServerComponent, "%s loeschen fehlgeschlagen: %s",
                  kPersistedKeyFile, *err);
  }
  return written;
}

// ---- The auto-lock timer.

void WalletLock::ArmTimer(uint64_t generation, util::MonoTime due) {
  {
    // Callers hold mu_ here, so the timer task must never wait for mu_ while it holds timer_mu_.
    util::MutexLock lock(&timer_mu_);
    timer_armed_ = true;
    timer_generation_ = generation;
    timer_due_ = due;
  }
  timer_cv_.notify_all();
}

void WalletLock::DisarmTimer() {
  {
    util::MutexLock lock(&timer_mu_);
    timer_armed_ = false;
  }
  timer_cv_.notify_all();
}

// Sleeps until something is armed, then until that deadline. Arming, disarming and stopping all
// wake it, and it starts over with the new state.
void WalletLock::TimerLoop() {
  util::UniqueLock lock(&timer_mu_);
  while (!timer_stop_) {
    if (!timer_armed_) {
      timer_cv_.wait(lock.native());
      continue;
    }
    // Copied because the wait releases timer_mu_: the predicate compares this generation with the
    // field, which ArmTimer may change in the meantime.
    const uint64_t generation = timer_generation_;
    const util::MonoTime due = timer_due_;
    const bool superseded =
        clock_->WaitUntil(lock.native(), timer_cv_, due, [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
          return timer_stop_ || !timer_armed_ || timer_generation_ != generation;
        });
    if (superseded) continue;
    // Disarm before letting go of the mutex. An ArmTimer that runs during FireAutoLock then sets
    // the flag again and is seen on the next round; clearing it afterwards would lose that
    // deadline.
    timer_armed_ = false;
    // FireAutoLock takes mu_, and holders of mu_ take timer_mu_ in ArmTimer and DisarmTimer.
    // Keeping timer_mu_ here could deadlock.
    lock.Unlock();
    FireAutoLock(generation);
    lock.Lock();
  }
}

void WalletLock::FireAutoLock(uint64_t generation) {
  util::WriterLock lock(&mu_);
  // A newer reset or a lock since the timer was armed: this firing is stale.
  if (generation != generation_) return;
  // Checks the deadline once more instead of locking outright, so the wallets are locked only if
  // it has really passed.
  ExpireLocked(clock_->MonotonicNow());
}

// ---- Gate and login.

WalletLockView WalletLock::View() const {
  const util::MonoTime now = clock_->MonotonicNow();
  util::ReaderLock lock(&mu_);
  return {master_.has_value(), UnlockedLocked(now), via_env_};
}

// Key and salt are read under one lock hold, so the pair belongs to one record. Gives nothing once
// the deadline has passed, even if the timer has not cleared the key yet.
std::optional<WalletLock::HeldKey> WalletLock::KeyForWalletFiles() const {
  const util::MonoTime now = clock_->MonotonicNow();
  util::ReaderLock lock(&mu_);
  if (!master_ || !key_ || !UnlockedLocked(now)) return std::nullopt;
  return HeldKey{*key_, master_->enc_salt};
}

// Only compares: it neither opens the wallets nor grants a grace. False when there is no record.
bool WalletLock::MatchesMasterPassword(std::string_view password) const {
  const std::optional<core::MasterConfig> m = CurrentRecord();
  return m && hasher_->Matches(password, m->salt, m->password_hash);
}

// Called with a login password that may or may not be the master password; a mismatch ends
// silently. If the wallets are open it only renews the grace, otherwise it derives the key, opens
// them without an auto-lock and persists the key.
void WalletLock::TryAutoUnlockFromSession(std::string_view password) {
  const std::optional<core::MasterConfig> m = CurrentRecord();
  if (!m) return;
  // The grace stands for the master password, so it is never granted for the login password
  // alone: the password is checked even when the wallets are already open.
  if (!hasher_->Matches(password, m->salt, m->password_hash)) return;
  {
    const util::MonoTime now = clock_->MonotonicNow();
    util::WriterLock lock(&mu_);
    ExpireLocked(now);
    // The password was checked against the copy. If the record has been replaced or dropped since,
    // that match proves nothing about the current one.
    if (master_ != m) return;
    if (unlocked_) {
      grace_until_ = now + kWalletPasswordGrace;
      return;
    }
  }
  util::Result<core::EncryptionKey> key = hasher_->DeriveKey(password, m->enc_salt);
  if (!key.ok()) return;
  const util::MonoTime now = clock_->MonotonicNow();
  util::WriterLock lock(&mu_);
  ExpireLocked(now);
  if (master_ != m) return;
  grace_until_ = now + kWalletPasswordGrace;
  // Another request may have unlocked during the derivation. Its key and its auto-lock stay as
  // they are.
  if (unlocked_) return;
  key_ = *key;
  unlocked_ = true;
  // Makes ResetAutoLockLocked return early, so later wallet operations set no deadline for this
  // unlock.
  via_env_ = true;
  auto_lock_at_.reset();
  ++generation_;
  DisarmTimer();
  const int opened = OpenWalletsLocked(kAutoOpenFailed, false);
  PersistKeyLocked();
  logging::Info(logging::kCatAPI, kServerComponent,
                "Wallets auto-entsperrt via Session-Login (%d Nodes, kein Auto-Lock)", opened);
}

// ---- The checks of the signing routes.

bool WalletLock::IsWalletUnlocked() {
  const util::MonoTime now = clock_->MonotonicNow();
  util::WriterLock lock(&mu_);
  ExpireLocked(now);
  if (!master_ || !unlocked_) return false;
  ResetAutoLockLocked(now);
  return true;
}

// An empty password passes only while a grace from an earlier check is running. Any other call
// goes through the hasher, and a match starts a new grace of kWalletPasswordGrace. Whether the
// wallets are open is a separate question, answered by IsWalletUnlocked.
bool WalletLock::VerifyWalletPassword(std::string_view password) {
  std::optional<core::MasterConfig> m;
  {
    const util::MonoTime now = clock_->MonotonicNow();
    util::ReaderLock lock(&mu_);
    if (!master_) return false;
    // A due auto-lock clears the grace with the key, even before the timer has run.
    if (password.empty() && grace_until_ && now < *grace_until_ && !AutoLockDueLocked(now)) {
      return true;
    }
    m = master_;
  }
  if (!hasher_->Matches(password, m->salt, m->password_hash)) return false;
  const util::MonoTime now = clock_->MonotonicNow();
  util::WriterLock lock(&mu_);
  ExpireLocked(now);
  // The grace belongs to the record the password was checked against, so a record swapped in
  // meanwhile gets none.
  if (master_ == m) grace_until_ = now + kWalletPasswordGrace;
  return true;
}

// ---- Start-up.

void WalletLock::LoadMasterConfig() {
  util::MutexLock record(&record_mu_);
  const std::string path = PathOf(core::kMasterFileName);
  util::Result<core::MasterConfig> loaded = core::LoadMasterConfig(data_dir_);
  if (!loaded.ok()) {
    // No file simply means no password has been set up and is not worth a warning. A file that
    // exists but does not load is logged, and master_ stays unchanged.
    if (util::FileExists(path)) {
      logging::Warn(logging::kCatAPI, kServerComponent, "master.json laden fehlgeschlagen: %v",
                    loaded.error());
    }
    return;
  }
  {
    util::WriterLock lock(&mu_);
    master_ = std::move(*loaded);
  }
  logging::Info(logging::kCatAPI, kServerComponent,
                "Master-Passwort konfiguriert (Wallets gesperrt)");
}

// Needs LoadMasterConfig to have run, otherwise it finds no record and ignores the password.
// record_mu_ is held throughout, so the record cannot change between hashing and installing the
// key. Unlike the session login, it neither persists the key nor grants a grace.
void WalletLock::AutoUnlockFromEnv(std::string_view password) {
  util::MutexLock record(&record_mu_);
  const std::optional<core::MasterConfig> m = CurrentRecord();
  if (!m) {
    logging::Warn(logging::kCatAPI, kServerComponent,
                  "ZOVUDUV_WALLET_PASSWORD gesetzt aber kein Master-Passwort konfiguriert — "
                  "ignoriert");
    return;
  }
  constexpr std::string_view kWrong =
      "ZOVUDUV_WALLET_PASSWORD ist falsch — Wallets bleiben gesperrt!";
  if (!hasher_->Matches(password, m->salt, m->password_hash)) {
    logging::Warn(logging::kCatAPI, kServerComponent, kWrong);
    return;
  }
  util::Result<core::EncryptionKey> key = hasher_->DeriveKey(password, m->enc_salt);
  if (!key.ok()) {
    logging::Warn(logging::kCatAPI, kServerComponent, kWrong);
    return;
  }
  util::WriterLock lock(&mu_);
  // Clears a leftover deadline and grace first, so this unlock starts without either.
  ClearUnlockLocked();
  key_ = *key;
  unlocked_ = true;
  via_env_ = true;
  const int opened = OpenWalletsLocked(kAutoOpenFailed, false);
  logging::Info(logging::kCatAPI, kServerComponent,
                "Wallets auto-entsperrt via ZOVUDUV_WALLET_PASSWORD (%d Nodes, kein Auto-Lock)",
                opened);
}

// Runs after LoadMasterConfig and needs no password. The file is first read as protected text;
// only if that fails is it tried as a legacy hex key. Protected content of the wrong length yields
// no key and is reported as invalid.
void WalletLock::AutoUnlockFromPersistedKey() {
  util::MutexLock record(&record_mu_);
  {
    const util::MonoTime now = clock_->MonotonicNow();
    util::ReaderLock lock(&mu_);
    // Without a record the key belongs to no password; a reset deletes it anyway.
    if (!master_ || UnlockedLocked(now)) return;
  }
  const std::string path = PathOf(kPersistedKeyFile);
  util::Result<std::string> text = util::ReadFile(path);
  if (!text.ok()) return;
  std::optional<core::EncryptionKey> key;
  bool legacy = false;
  if (util::Result<std::string> secret = protector_->Unprotect(*text); secret.ok()) {
    if (secret->size() == core::kEncryptionKeySize) {
      key.emplace();
      std::copy(secret->begin(), secret->end(), key->mutable_bytes().begin());
    }
    core::WipeString(&*secret);
  } else if ((key = LegacyHexKey(*text))) {
    legacy = true;
  }
  // In the legacy form this text is the key itself, so it is wiped, but only after LegacyHexKey
  // has read it.
  core::WipeString(&*text);
  if (!key) {
    logging::Warn(logging::kCatAPI, kServerComponent,
                  "Persistierter Encryption-Key ungueltig — ignoriert");
    return;
  }
  util::WriterLock lock(&mu_);
  ClearUnlockLocked();
  key_ = *key;
  unlocked_ = true;
  via_env_ = true;
  const int opened = OpenWalletsLocked(kAutoOpenFailed, false);
  logging::Info(logging::kCatAPI, kServerComponent,
                "Wallets auto-entsperrt via persistiertem Key (%d Nodes, kein Auto-Lock)", opened);
  // The key in clear must not stay on disk: rewrite it protected, or drop it.
  if (legacy && !PersistKeyLocked()) {
    if (auto err = RemoveFile(path)) {
      logging::Warn(logging::kCatAPI, kServerComponent, "%s loeschen fehlgeschlagen: %s",
                    kPersistedKeyFile, *err);
    }
  }
}

// For wallets that appear after the unlock: opens just those still locked, using the key in
// memory. Does nothing when locked, and does not move the auto-lock.
void WalletLock::UnlockRestoredWallets() {
  int opened = 0;
  {
    const util::MonoTime now = clock_->MonotonicNow();
    util::WriterLock lock(&mu_);
    if (!UnlockedLocked(now) || !key_) return;
    opened = OpenWalletsLocked("Wallet %s nachtraeglich entschluesseln fehlgeschlagen: %v", true);
  }
  if (opened > 0) {
    logging::Info(logging::kCatAPI, kServerComponent,
                  "Wallets nachtraeglich entsperrt: %d Nodes (nach RestoreNodes)", opened);
  }
}

// ---- Routes.

WalletStatus WalletLock::Status() {
  WalletStatus s;
  const util::MonoTime now = clock_->MonotonicNow();
  util::ReaderLock lock(&mu_);
  const bool master = master_.has_value();
  if (!master && wallets_ != nullptr) {
    for (const LocalWalletInfo& w : wallets_->List()) {
      // A locked wallet with a salt but no record means the record was lost. That calls for
      // Recover with the old password, so needs_setup stays false.
      if (w.locked && !w.enc_salt.empty()) s.needs_recovery = true;
    }
  }
  s.needs_setup = !master && !s.needs_recovery;
  s.unlocked = UnlockedLocked(now);
  s.locked = master && !s.unlocked;
  s.unlocked_via_env = via_env_;
  s.tx_password_required = master;
  if (s.unlocked && auto_lock_at_ && !via_env_) {
    // Whole seconds, rounded down: 90.7 seconds left are reported as 90, and in the last second it
    // shows 0 while still unlocked.
    s.auto_lock_remaining_sec = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(*auto_lock_at_ - now).count());
  }
  // Under the lock, so a reset that deletes the file cannot be undone by this rewrite.
  if (master && !util::FileExists(PathOf(core::kMasterFileName))) {
    (void)util::WriteFileAtomic(PathOf(core::kMasterFileName), core::EncodeMasterConfig(*master_),
                                util::kPrivateFileMode);
  }
  return s;
}

// Creates the record, encrypts the open wallets and returns the recovery phrase. record_mu_ is
// held from the check to the install, so two calls cannot both create a record.
WalletReply WalletLock::Setup(std::string_view password) {
  util::MutexLock record(&record_mu_);
  if (CurrentRecord()) return Refuse(409, kMasterExists);
  // Counts bytes, not characters: an umlaut in UTF-8 counts as two.
  if (password.size() < core::kMinPasswordBytes) return Refuse(400, kTooShort);
  util::Result<core::MasterSetup> setup = core::SetupMasterPassword(data_dir_, password);
  if (!setup.ok()) return Refuse(500, setup.error().message());
  util::Result<core::EncryptionKey> key = hasher_->DeriveKey(password, setup->config.enc_salt);
  WalletReply reply;
  {
    util::WriterLock lock(&mu_);
    if (!key.ok()) {
      // The record is on disk: keep it, locked, so the password still opens it.
      master_ = setup->config;
      return Refuse(500, key.error().message());
    }
    reply.count = InstallNewRecordLocked(setup->config, *key, /*log_failures=*/true);
  }
  logging::Info(logging::kCatAPI, kServerComponent,
                "Master-Passwort gesetzt, %d Wallets verschluesselt, Recovery-Seed generiert",
                reply.count);
  reply.recovery_seed = std::move(setup->recovery_phrase);
  return reply;
}

// Checks the password and derives the key without mu_, then looks at the state again under the
// writer lock. The loop repeats only if the record was replaced in between. While the wallets are
// open it answers already without checking the password.
WalletReply WalletLock::Unlock(std::string_view password) {
  while (true) {
    std::optional<core::MasterConfig> m;
    {
      const util::MonoTime now = clock_->MonotonicNow();
      util::ReaderLock lock(&mu_);
      if (!master_) return Refuse(400, kNoMaster);
      if (UnlockedLocked(now)) {
        WalletReply r;
        r.already = true;
        return r;
      }
      m = master_;
    }
    if (!hasher_->Matches(password, m->salt, m->password_hash)) {
      return Refuse(401, "Falsches Passwort");
    }
    util::Result<core::EncryptionKey> key = hasher_->DeriveKey(password, m->enc_salt);
    if (!key.ok()) return Refuse(500, key.error().message());

    const util::MonoTime now = clock_->MonotonicNow();
    util::WriterLock lock(&mu_);
    ExpireLocked(now);
    if (!master_) return Refuse(400, kNoMaster);
    if (unlocked_) {
      WalletReply r;
      r.already = true;
      return r;
    }
    // The record was replaced while the password was hashed: check against the new one.
    if (master_ != m) continue;
    // Has to be set before OpenWalletsLocked, which reads key_ and would return 0 without it.
    key_ = *key;
    WalletReply reply;
    reply.count = OpenWalletsLocked("Wallet %s entschluesseln fehlgeschlagen: %v", false);
    unlocked_ = true;
    ResetAutoLockLocked(now);
    PersistKeyLocked();
    grace_until_ = now + kWalletPasswordGrace;
    logging::Info(logging::kCatAPI, kServerComponent, "Wallets entsperrt (%d Nodes)", reply.count);
    return reply;
  }
}

// A deadline that has already passed is applied first, so such a call is logged as an auto-lock
// and answered with already.
WalletReply WalletLock::Lock() {
  const util::MonoTime now = clock_->MonotonicNow();
  util::WriterLock lock(&mu_);
  ExpireLocked(now);
  if (!master_) return Refuse(400, kNoMaster);
  WalletReply reply;
  if (unlocked_) {
    LockNowLocked(kManualLock);
  } else {
    reply.already = true;
  }
  return reply;
}

void WalletLock::ForgetPassword() {
  util::WriterLock lock(&mu_);
  (void)RemoveFile(PathOf(kAutoUnlockFile));
  (void)RemoveFile(PathOf(kPersistedKeyFile));
}

// Rebuilds a lost record from the wallets' own salts. Every recoverable wallet must open with the
// password before a new record is written; then a fresh key is derived and the wallets are saved
// under it. The count is of wallets opened, not files written.
WalletReply WalletLock::Recover(std::string_view password) {
  util::MutexLock record(&record_mu_);
  if (CurrentRecord()) return Refuse(409, kMasterExists);
  if (password.size() < core::kMinPasswordBytes) return Refuse(400, kTooShort);
  constexpr std::string_view kWrong = "Falsches Passwort oder Wallet beschaedigt";

  // One derivation per distinct salt (the wallets of one record share it), outside mu_.
  std::vector<LocalWalletInfo> recoverable;
  if (wallets_ != nullptr) {
    for (LocalWalletInfo& w : wallets_->List()) {
      if (w.locked && !w.enc_salt.empty()) recoverable.push_back(std::move(w));
    }
  }
  std::map<std::string, core::EncryptionKey> keys;
  for (const LocalWalletInfo& w : recoverable) {
    // Wallets with salts A, A and B cost two derivations, not three.
    if (keys.contains(w.enc_salt)) continue;
    util::Result<core::EncryptionKey> k = hasher_->DeriveKey(password, w.enc_salt);
    if (!k.ok()) return Refuse(401, kWrong);
    keys.emplace(w.enc_salt, *k);
  }
  WalletReply reply;
  {
    util::WriterLock lock(&mu_);
    for (const LocalWalletInfo& w : recoverable) {
      if (!wallets_->Unlock(w.node, keys.at(w.enc_salt).bytes()).ok()) return Refuse(401, kWrong);
      ++reply.count;
    }
  }
  util::Result<core::MasterSetup> setup = core::SetupMasterPassword(data_dir_, password);
  if (!setup.ok()) return Refuse(500, setup.error().message());
  // The new record has its own enc_salt, so the keys derived above do not fit it and a further
  // derivation is needed.
  util::Result<core::EncryptionKey> key = hasher_->DeriveKey(password, setup->config.enc_salt);
  {
    util::WriterLock lock(&mu_);
    if (!key.ok()) {
      master_ = setup->config;
      return Refuse(500, key.error().message());
    }
    InstallNewRecordLocked(setup->config, *key, /*log_failures=*/false);
  }
  logging::Info(logging::kCatAPI, kServerComponent, "Wallet-Recovery: %d Wallets wiederhergestellt",
                reply.count);
  reply.recovery_seed = std::move(setup->recovery_phrase);
  return reply;
}

// Drops the record after checking the recovery phrase; a new password can then be given through
// Setup or Recover.
WalletReply WalletLock::ResetWithSeed(std::string_view seed) {
  util::MutexLock record(&record_mu_);
  const std::optional<core::MasterConfig> m = CurrentRecord();
  if (!m) return Refuse(400, kNoMaster);
  if (!core::VerifyRecoverySeed(*m, seed)) return Refuse(401, "Recovery-Seed ist falsch");
  {
    // File, record and key go in one lock hold, so no reader sees a record without its file and
    // Status cannot write it back.
    util::WriterLock lock(&mu_);
    if (auto r = core::ResetMasterPassword(data_dir_); !r.ok()) {
      logging::Warn(logging::kCatAPI, kServerComponent, "master.json loeschen fehlgeschlagen: %v",
                    r.error());
    }
    master_.reset();
    ClearUnlockLocked();
    // The persisted key belongs to the record just dropped.
    (void)RemoveFile(PathOf(kPersistedKeyFile));
  }
  logging::Info(logging::kCatAPI, kServerComponent,
                "Master-Passwort via Recovery-Seed zurueckgesetzt");
  WalletReply reply;
  return reply;
}

}  // namespace zovuduv::api
