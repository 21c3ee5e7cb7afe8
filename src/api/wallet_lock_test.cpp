/*
 * Exercises the wallet lock against real files in temporary folders and a fake clock. A Rig owns
 * everything one node process would have, and its Restart() replaces the lock while the folders
 * stay, so what survives a restart is exactly what was written to disk. A set-up starts neither
 * the auto-lock nor the grace and writes no persisted key, so tests that need these lock and then
 * unlock by password first. After a restart the start-up order matters: load the record, unlock by
 * environment password or persisted key, restore the nodes, then open the restored wallets.
 * Results are read from replies, status, files and the captured console log, with a bounded wait
 * where the timer's own task writes the line.
 */
#include "api/wallet_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/secret_protector.h"
#include "api/test_files.h"
#include "api/test_local_wallets.h"
#include "core/security/kdf.h"
#include "core/security/master.h"
#include "core/security/test_support.h"
#include "core/wallet/wallet.h"
#include "testsupport/temp_dir.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/file.h"
#include "util/hex.h"

namespace zovuduv::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeLocalWallets;
using testing::HeldHasher;
using testing::kPassword;
using testing::ModeOf;

// Must match the logged text exactly, because the tests both wait for this line and count it.
constexpr char kAutoLockLine[] = "Wallets gesperrt (Auto-Lock nach 30 Min Inaktivitaet)";

// A file that cannot be read gives an empty string, the same as an empty file. Tests that search
// the result for something absent therefore check first that it is not empty.
std::string ReadText(const std::string& path) {
  auto r = util::ReadFile(path);
  return r.ok() ? *r : std::string();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the next call already reads the new text.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Each search resumes one character after the last match. For a recovery phrase with single
// spaces, the count of spaces plus one is the number of words.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One node process: the data folder with its node wallets, the user's state folder with the
// wrapping key, the fake clock and a wallet lock over them. Restart() builds a new lock over
// the same folders, as a new process would.
struct Rig {
  // Default member initialisers run before this body, so the folders, clock and protector are
  // ready when the first lock is built over them.
  Rig() { Restart(); }

  // A new process: the lock starts empty and reads master.json; the manager has not restored
  // its nodes yet, so their wallets are read again from their files by Restore().
  void Restart() {
    // The old lock goes first: its destructor joins the timer's task, so nothing still uses the
    // wallets when they are cleared, and two locks never share the folder.
    lock.reset();
    wallets.Clear();
    WalletLockOptions o;
    o.data_dir = dir.path();
    o.wallets = &wallets;
    o.clock = &clock;
    o.protector = &protector;
    // Taken from the member at each restart, so a test that wants its own hasher sets the member
    // and calls Restart() again; null selects Argon2id.
    o.hasher = hasher;
    lock = std::make_unique<WalletLock>(o);
    lock->LoadMasterConfig();
  }
  // A failed restore is recorded but does not stop the test; the error text is only evaluated when
  // the expectation fails.
  void Restore(std::initializer_list<const char*> nodes) {
    for (const char* n : nodes) {
      auto r = wallets.AddFromFile(n);
      EXPECT_TRUE(r.ok()) << n << ": " << r.error().message();
    }
  }
  std::string Log() const { return log.text(); }
  // Waits (bounded) until `line` has been logged `n` times; for lines of the timer's task.
  bool WaitForLog(const std::string& line, size_t n = 1) const {
    // Real time, not the fake clock: the timer's task runs on its own thread and needs real time
    // to wake and log, while the fake clock moves only when a test advances it.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (Count(Log(), line) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Returns the recovery phrase and leaves the lock open with neither auto-lock nor grace.
  std::string SetUp(const std::string& password = kPassword) {
    WalletReply r = lock->Setup(password);
    EXPECT_EQ(r.status, 200) << r.error;
    return r.recovery_seed;
  }
  // Derives the key independently of the lock, from the password and the enc_salt in master.json.
  // It therefore needs a record on disk, and gives a default key after a recorded failure when
  // there is none.
  core::EncryptionKey KeyOf(const std::string& password = kPassword) const {
    auto m = core::LoadMasterConfig(dir.path());
    EXPECT_TRUE(m.ok());
    auto k = core::DeriveEncryptionKey(password, m.ok() ? m->enc_salt : "");
    EXPECT_TRUE(k.ok());
    return k.ok() ? *k : core::EncryptionKey();
  }
  std::string KeyFile() const { return dir.File(std::string(kPersistedKeyFile)); }

  // Members are built in this order and destroyed in reverse. The cheap key derivation is thus in
  // force before any hashing and until the lock is gone.
  core::testing::ScopedFastKdf fast;
  util::ScopedConsoleCapture log;
  // Must stand before `wallets`, and `state` before `protector`, because their initialisers use
  // these paths. Two folders keep the wrapping key apart from the data folder.
  testsupport::TempDir dir{"wallet-lock"};
  testsupport::TempDir state{"wallet-lock-state"};
  util::FakeClock clock;
  FileKeyProtector protector{state.File("zovuduv/wallet-wrap.key")};
  FakeLocalWallets wallets{dir.path()};
  PasswordHasher* hasher = nullptr;
  // Last, so it is destroyed first: its timer's task is joined while the clock, protector and
  // wallets it points to still exist.
  std::unique_ptr<WalletLock> lock;
};

TEST(WalletLockTest, NothingPassesBeforeSetUp) {
  Rig rig;
  rig.wallets.AddNew("n1");
  for (const char* password : {"", "x", kPassword, "a longer password"}) {
    EXPECT_FALSE(rig.lock->VerifyWalletPassword(password)) << password;
    EXPECT_FALSE(rig.lock->MatchesMasterPassword(password)) << password;
    // Returns nothing, so its lack of effect shows only in the IsWalletUnlocked check after the
    // loop.
    rig.lock->TryAutoUnlockFromSession(password);
  }
  EXPECT_FALSE(rig.lock->IsWalletUnlocked());
  struct Case {
    const char* name;
    std::function<WalletReply()> call;
  };
  const Case cases[] = {
      {"unlock", [&] { return rig.lock->Unlock(kPassword); }},
      {"lock", [&] { return rig.lock->Lock(); }},
      {"reset", [&] { return rig.lock->ResetWithSeed("any words"); }},
  };
  for (const Case& c : cases) {
    const WalletReply r = c.call();
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.error, "Kein Master-Passwort gesetzt") << c.name;
  }
  const WalletStatus s = rig.lock->Status();
  // The wallet of n1 is not encrypted, so a missing record asks for a set-up. With encrypted
  // wallets the same state asks for recovery instead.
  EXPECT_TRUE(s.needs_setup);
  EXPECT_FALSE(s.needs_recovery);
  EXPECT_FALSE(s.locked);
  EXPECT_FALSE(s.unlocked);
  EXPECT_FALSE(s.tx_password_required);
  EXPECT_FALSE(rig.lock->View().master_configured);
}

// The 30-minute auto-lock and the one-hour grace on the fake clock, step by step from an
// unlock at minute 0.
TEST(WalletLockTest, AutoLockAndGraceFollowTheClock) {
  Rig rig;
  rig.wallets.AddNew("n1");
  rig.SetUp();
  // The set-up started no deadlines; locking and unlocking by password starts both at minute 0.
  ASSERT_EQ(rig.lock->Lock().status, 200);
  const WalletReply unlocked = rig.lock->Unlock(kPassword);
  ASSERT_EQ(unlocked.status, 200) << unlocked.error;
  EXPECT_EQ(unlocked.count, 1);

  enum class Check { kEmptyPassword, kRightPassword, kWalletOp, kStatusUnlocked, kRemaining };
  // The clock is advanced first and the check runs afterwards, so the minutes add up from row to
  // row.
  struct Step {
    int advance_min;
    Check check;
    int64_t want;  // bool for the checks, seconds for kRemaining (-1: absent)
    const char* why;
  };
  // Deadlines by minute: the unlock sets the auto-lock to 30 and the grace to 60. The operation at
  // 29 moves the auto-lock to 59, the one at 58 moves it to 88. At 60 the grace is over, as a
  // deadline counts as passed once reached; the right password then sets it to 120. The remaining
  // time is 88 - 60 = 28 minutes, or 1680 seconds. At 88 the lock closes and drops the grace 32
  // minutes early.
  const Step steps[] = {
      {0, Check::kEmptyPassword, true, "right after the unlock"},
      {0, Check::kRemaining, 1800, "the unlock starts the auto-lock"},
      {29, Check::kStatusUnlocked, true, "29 idle minutes"},
      {0, Check::kRemaining, 60, "the status route does not restart it"},
      {0, Check::kWalletOp, true, "a wallet operation at 29 minutes"},
      {0, Check::kRemaining, 1800, "and it restarts the 30 minutes"},
      {29, Check::kWalletOp, true, "minute 58: open only because of the restart"},
      {1, Check::kEmptyPassword, true, "minute 59: the grace still runs"},
      {1, Check::kEmptyPassword, false, "minute 60: the grace has ended"},
      {0, Check::kRightPassword, true, "a right password"},
      {0, Check::kEmptyPassword, true, "starts a new hour of grace"},
      {0, Check::kRemaining, 1680, "password checks do not restart the auto-lock"},
      {27, Check::kStatusUnlocked, true, "minute 87"},
      {1, Check::kStatusUnlocked, false, "minute 88: 30 minutes after the last operation"},
      {0, Check::kEmptyPassword, false, "the lock ends the grace"},
      {0, Check::kRemaining, -1, "no auto-lock while locked"},
      {0, Check::kWalletOp, false, "wallet operations are refused"},
  };
  for (const Step& s : steps) {
    // An advance may also wake the timer's task. The checks do not depend on who comes first,
    // because a read treats a passed deadline as locked.
    rig.clock.Advance(std::chrono::minutes(s.advance_min));
    switch (s.check) {
      case Check::kEmptyPassword:
        EXPECT_EQ(rig.lock->VerifyWalletPassword(""), s.want != 0) << s.why;
        break;
      case Check::kRightPassword:
        EXPECT_EQ(rig.lock->VerifyWalletPassword(kPassword), s.want != 0) << s.why;
        break;
      case Check::kWalletOp:
        EXPECT_EQ(rig.lock->IsWalletUnlocked(), s.want != 0) << s.why;
        break;
      case Check::kStatusUnlocked:
        // Status and View must both be free of side effects on the auto-lock; if either restarted
        // it, the later rows would see the wallets open for too long.
        EXPECT_EQ(rig.lock->Status().unlocked, s.want != 0) << s.why;
        EXPECT_EQ(rig.lock->View().unlocked, s.want != 0) << s.why;
        break;
      case Check::kRemaining:
        EXPECT_EQ(rig.lock->Status().auto_lock_remaining_sec.value_or(-1), s.want) << s.why;
        break;
    }
  }
  EXPECT_TRUE(rig.WaitForLog(kAutoLockLine));
  // The wait above is content with one or more lines; this shows that a read and the timer do not
  // both report the same expiry.
  EXPECT_EQ(Count(rig.Log(), kAutoLockLine), 1u) << rig.Log();
  // The node wallet that was opened keeps serving block production.
  EXPECT_FALSE(rig.wallets.IsLocked("n1"));
}

TEST(WalletLockTest, TimerLocksIdleWalletsByItselfAndStaleTimersDoNothing) {
  Rig rig;
  rig.SetUp();
  // The first wallet operation after a set-up starts the auto-lock, here due at minute 30.
  ASSERT_TRUE(rig.lock->IsWalletUnlocked());
  rig.clock.Advance(29min);
  ASSERT_TRUE(rig.lock->IsWalletUnlocked());  // the timer armed for minute 30 is now stale
  // Minute 31: the first timer's time has passed, but the operation at minute 29 moved the
  // deadline to 59.
  rig.clock.Advance(2min);
  EXPECT_TRUE(rig.lock->View().unlocked);
  // The shorter prefix also matches the line of a manual lock, so a lock for another reason would
  // be noticed too.
  EXPECT_EQ(Count(rig.Log(), "Wallets gesperrt ("), 0u);
  // Minute 59, exactly 30 minutes after the last operation.
  rig.clock.Advance(28min);
  // Nobody calls the lock: the timer's task locks and logs.
  ASSERT_TRUE(rig.WaitForLog(kAutoLockLine));
  EXPECT_FALSE(rig.lock->View().unlocked);
  EXPECT_EQ(Count(rig.Log(), "Wallets gesperrt ("), 1u) << rig.Log();
}

TEST(WalletLockTest, EnvironmentPassword) {
  struct Case {
    const char* password;
    bool set_up;
    bool unlocked;
    const char* line;
  };
  const Case cases[] = {
      {kPassword, true, true,
       "Wallets auto-entsperrt via ZOVUDUV_WALLET_PASSWORD (0 Nodes, kein Auto-Lock)"},
      {"wrong-pw", true, false, "ZOVUDUV_WALLET_PASSWORD ist falsch — Wallets bleiben gesperrt!"},
      {kPassword, false, false,
       "ZOVUDUV_WALLET_PASSWORD gesetzt aber kein Master-Passwort konfiguriert — ignoriert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Rig rig;
    if (c.set_up) {
      rig.wallets.AddNew("n1");
      rig.wallets.AddNew("n2");
      rig.SetUp();
      // The set-up left the lock open; only a new lock over the same folder starts locked and has
      // to prove the environment password.
      rig.Restart();
    }
    rig.lock->AutoUnlockFromEnv(c.password);
    EXPECT_NE(rig.Log().find(c.line), std::string::npos) << rig.Log();
    EXPECT_EQ(rig.lock->View().unlocked, c.unlocked);
    EXPECT_EQ(rig.lock->View().unlocked_via_env, c.unlocked);
    // The nodes are restored after the environment unlock.
    if (c.set_up) rig.Restore({"n1", "n2"});
    rig.lock->UnlockRestoredWallets();
    // The case without a set-up adds no nodes at all, so there this expectation relies on the fake
    // reporting an unknown node as locked.
    EXPECT_EQ(rig.wallets.IsLocked("n1"), !c.unlocked);
    EXPECT_EQ(rig.Log().find("Wallets nachtraeglich entsperrt: 2 Nodes (nach RestoreNodes)") !=
                  std::string::npos,
              c.unlocked)
        << rig.Log();
    if (!c.unlocked) continue;

    // Never locks by itself, and every later unlock also runs without auto-lock.
    rig.clock.Advance(10h);
    EXPECT_TRUE(rig.lock->IsWalletUnlocked());
    EXPECT_FALSE(rig.lock->Status().auto_lock_remaining_sec.has_value());
    ASSERT_EQ(rig.lock->Lock().status, 200);
    EXPECT_NE(rig.Log().find("Wallets gesperrt (manuell gesperrt)"), std::string::npos);
    ASSERT_EQ(rig.lock->Unlock(kPassword).status, 200);
    rig.clock.Advance(10h);
    EXPECT_TRUE(rig.lock->IsWalletUnlocked());
    EXPECT_FALSE(rig.lock->Status().auto_lock_remaining_sec.has_value());
  }
}

TEST(WalletLockTest, PersistedKeyIsProtectedAndUnlocksARestart) {
  Rig rig;
  rig.wallets.AddNew("n1");
  rig.wallets.AddNew("n2");
  rig.SetUp();
  // Only an unlock by password writes the key file, and the set-up left the wallets open, so they
  // are locked first.
  ASSERT_EQ(rig.lock->Lock().status, 200);
  ASSERT_EQ(rig.lock->Unlock(kPassword).status, 200);
  EXPECT_NE(rig.Log().find("Encryption-Key persistiert fuer Auto-Unlock nach Restart"),
            std::string::npos);

  const core::EncryptionKey key = rig.KeyOf();
  const std::string raw(reinterpret_cast<const char*>(key.bytes().data()), key.bytes().size());
  const std::string hex = util::HexEncode(key.bytes());
  const std::string stored = ReadText(rig.KeyFile());
  // Without this, a missing file would read as empty and the two searches below would pass for the
  // wrong reason.
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(raw), std::string::npos);
  EXPECT_EQ(stored.find(hex), std::string::npos);
  EXPECT_EQ(ModeOf(rig.KeyFile()), 0600u);
  EXPECT_EQ(ModeOf(rig.protector.key_path()), 0600u);

  rig.Restart();
  rig.lock->AutoUnlockFromPersistedKey();
  EXPECT_NE(
      rig.Log().find("Wallets auto-entsperrt via persistiertem Key (0 Nodes, kein Auto-Lock)"),
      std::string::npos);
  rig.Restore({"n1", "n2"});
  // Holding the key is not enough: a node restored after the unlock keeps its wallet locked until
  // UnlockRestoredWallets opens it.
  EXPECT_TRUE(rig.wallets.IsLocked("n1"));
  rig.lock->UnlockRestoredWallets();
  EXPECT_FALSE(rig.wallets.IsLocked("n1"));
  EXPECT_FALSE(rig.wallets.IsLocked("n2"));
  const WalletLockView v = rig.lock->View();
  EXPECT_TRUE(v.unlocked);
  // The flag is also set by the persisted key, not just by the environment password; it goes with
  // an unlock that has no auto-lock.
  EXPECT_TRUE(v.unlocked_via_env);
  // No auto-lock after an unattended start.
  rig.clock.Advance(2h);
  EXPECT_TRUE(rig.lock->IsWalletUnlocked());
  EXPECT_FALSE(rig.lock->Status().auto_lock_remaining_sec.has_value());
}

TEST(WalletLockTest, PersistedKeyThatYieldsNoKeyIsIgnored) {
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros need that. A failed one leaves only the lambda, and
    // the loop body carries on.
    std::function<void(Rig&)> spoil;
  };
  const Case cases[] = {
      {"a changed digit",
       [](Rig& rig) {
         std::string t = ReadText(rig.KeyFile());
         const size_t at = t.size() - 3;  // inside the sealed text, before the newline
         // Always changes the digit and keeps it valid hex: '0' becomes '1', and any other, such
         // as 'a', becomes '0'. The file therefore still parses and fails only when it is
         // unsealed.
         t[at] = t[at] == '0' ? '1' : '0';
         WriteText(rig.KeyFile(), t);
       }},
      {"a copy without the wrapping key",
       [](Rig& rig) { ASSERT_EQ(::unlink(rig.protector.key_path().c_str()), 0); }},
      {"a wrapping key others may read",
       [](Rig& rig) { ASSERT_EQ(::chmod(rig.protector.key_path().c_str(), 0644), 0); }},
      {"63 hex digits", [](Rig& rig) { WriteText(rig.KeyFile(), std::string(63, 'a')); }},
      {"64 digits that are not hex",
       [](Rig& rig) { WriteText(rig.KeyFile(), std::string(64, 'g')); }},
      {"an empty file", [](Rig& rig) { WriteText(rig.KeyFile(), ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, so damage to one set of files never reaches the next.
    Rig rig;
    rig.SetUp();
    ASSERT_EQ(rig.lock->Lock().status, 200);
    ASSERT_EQ(rig.lock->Unlock(kPassword).status, 200);
    c.spoil(rig);
    rig.Restart();
    rig.lock->AutoUnlockFromPersistedKey();
    EXPECT_NE(rig.Log().find("Persistierter Encryption-Key ungueltig — ignoriert"),
              std::string::npos);
    EXPECT_FALSE(rig.lock->View().unlocked);
    EXPECT_FALSE(rig.lock->View().unlocked_via_env);
    EXPECT_FALSE(rig.lock->IsWalletUnlocked());
  }
}

TEST(WalletLockTest, LegacyHexKeyIsReadThenRewrittenProtected) {
  Rig rig;
  rig.wallets.AddNew("n1");
  rig.SetUp();
  const std::string hex = util::HexEncode(rig.KeyOf().bytes());
  // The spaces and the newline around the digits check that surrounding whitespace is tolerated in
  // a legacy file.
  WriteText(rig.KeyFile(), "  " + hex + "\n");

  rig.Restart();
  rig.lock->AutoUnlockFromPersistedKey();
  ASSERT_TRUE(rig.lock->View().unlocked);
  const std::string stored = ReadText(rig.KeyFile());
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(hex), std::string::npos) << stored;
  rig.Restore({"n1"});
  rig.lock->UnlockRestoredWallets();
  EXPECT_FALSE(rig.wallets.IsLocked("n1"));

  // The protected form alone unlocks the next start.
  rig.Restart();
  rig.lock->AutoUnlockFromPersistedKey();
  EXPECT_TRUE(rig.lock->View().unlocked);
  // The log spans both starts, so neither the legacy form nor its rewritten form was reported as
  // invalid.
  EXPECT_EQ(rig.Log().find("ungueltig"), std::string::npos) << rig.Log();
}

TEST(WalletLockTest, ForgetPasswordMakesTheNextStartLocked) {
  Rig rig;
  rig.SetUp();
  ASSERT_EQ(rig.lock->Lock().status, 200);
  ASSERT_EQ(rig.lock->Unlock(kPassword).status, 200);
  WriteText(rig.dir.File(std::string(kAutoUnlockFile)), "x");
  rig.lock->ForgetPassword();
  EXPECT_FALSE(util::FileExists(rig.KeyFile()));
  EXPECT_FALSE(util::FileExists(rig.dir.File(std::string(kAutoUnlockFile))));
  // Forgetting is about the next start; the wallets stay open now.
  EXPECT_TRUE(rig.lock->IsWalletUnlocked());

  rig.Restart();
  rig.lock->AutoUnlockFromPersistedKey();
  EXPECT_FALSE(rig.lock->View().unlocked);
  // A missing key file is an ordinary start and stays silent, unlike one that exists but cannot be
  // used.
  EXPECT_EQ(rig.Log().find("ungueltig"), std::string::npos);
}

TEST(WalletLockTest, SetUpEncryptsTheOpenWalletsAndCountsTheWritten) {
  Rig rig;
  rig.wallets.AddNew("n1");
  rig.wallets.AddNew("n2");
  // One wallet that cannot be written does not fail the set-up; it is logged and left out of the
  // count.
  rig.wallets.FailSavesOf("n2");
  const WalletReply r = rig.lock->Setup(kPassword);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(Count(r.recovery_seed, " ") + 1, core::kRecoveryWordCount);
  EXPECT_NE(
      rig.Log().find("Wallet n2 verschluesseln fehlgeschlagen: datei schreiben fehlgeschlagen"),
      std::string::npos);
  EXPECT_NE(
      rig.Log().find("Master-Passwort gesetzt, 1 Wallets verschluesselt, Recovery-Seed generiert"),
      std::string::npos);
  // The phrase is a secret and must not reach the log. An empty phrase is left out of the search
  // because an empty string is found at position 0 of any text.
  EXPECT_EQ(r.recovery_seed.empty() ? std::string::npos : rig.Log().find(r.recovery_seed),
            std::string::npos);

  // Reads the file back from disk and opens it with a key derived separately, which proves that
  // the password and the record's salt are enough to recover the wallet.
  auto file = core::LoadWalletFromFile(rig.wallets.FolderOf("n1"));
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->IsLocked());
  EXPECT_EQ(file->GetEncSalt(), core::LoadMasterConfig(rig.dir.path())->enc_salt);
  ASSERT_TRUE(file->DecryptPrivateKey(rig.KeyOf().bytes()).ok());
  EXPECT_EQ(file->address(), rig.wallets.Address("n1"));

  // Open, but with no timer, no grace and no persisted key: the first wallet operation starts
  // the auto-lock, however late it comes.
  EXPECT_TRUE(rig.lock->View().unlocked);
  EXPECT_FALSE(rig.lock->Status().auto_lock_remaining_sec.has_value());
  EXPECT_FALSE(rig.lock->VerifyWalletPassword(""));
  EXPECT_EQ(rig.Log().find("Encryption-Key persistiert"), std::string::npos);
  EXPECT_FALSE(util::FileExists(rig.KeyFile()));
  rig.clock.Advance(2h);
  EXPECT_TRUE(rig.lock->IsWalletUnlocked());
  EXPECT_EQ(rig.lock->Status().auto_lock_remaining_sec.value_or(-1), 1800);
  const WalletReply again = rig.lock->Setup("other-pw");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error, "Master-Passwort bereits gesetzt");
}

// A key persisted under an earlier record would open the next start with a key the new
// password does not derive (and wallets written then would be lost to it): a set-up or a
// recovery removes it, and the next start stays locked until a password arrives.
TEST(WalletLockTest, SetUpAndRecoveryDropTheKeyOfTheEarlierRecord) {
  const struct {
    const char* name;
    std::function<WalletReply(WalletLock&)> install;
  } cases[] = {
      {"set-up", [](WalletLock& l) { return l.Setup("new-password"); }},
      {"recovery", [](WalletLock& l) { return l.Recover("old-password"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.wallets.AddNew("n1");
    rig.SetUp("old-password");
    ASSERT_EQ(rig.lock->Lock().status, 200);
    ASSERT_EQ(rig.lock->Unlock("old-password").status, 200);
    ASSERT_TRUE(util::FileExists(rig.KeyFile()));
    // The old lock still holds the record in memory, and its Status() would write the file back,
    // so nothing asks for the status before the restart.
    ASSERT_EQ(::unlink(rig.dir.File("master.json").c_str()), 0);
    rig.Restart();
    rig.Restore({"n1"});
    const WalletReply r = c.install(*rig.lock);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_FALSE(util::FileExists(rig.KeyFile()));

    // Had the old key file survived, this start would unlock with a key that the current record's
    // password does not derive.
    rig.Restart();
    rig.lock->AutoUnlockFromPersistedKey();
    EXPECT_FALSE(rig.lock->View().unlocked);
    EXPECT_FALSE(rig.lock->KeyForWalletFiles().has_value());
  }
}

TEST(WalletLockTest, UnlockCountsTheWalletsThatOpen) {
  Rig rig;
  rig.wallets.AddNew("n1");
  rig.wallets.AddNew("n2");
  rig.SetUp();
  // n2's file belongs to another master record: the key of this one does not open it.
  {
    // The foreign record gets its own folder, so that creating it does not replace the rig's
    // master.json.
    testsupport::TempDir other("wallet-lock-other");
    auto w = core::LoadWalletFromFile(rig.wallets.FolderOf("n2"));
    ASSERT_TRUE(w.ok());
    // The file must be opened with its own key before it can be saved again under the foreign key
    // and salt.
    ASSERT_TRUE(w->DecryptPrivateKey(rig.KeyOf().bytes()).ok());
    auto m = core::SetupMasterPassword(other.path(), "foreign-pw");
    ASSERT_TRUE(m.ok());
    auto k = core::DeriveEncryptionKey("foreign-pw", m->config.enc_salt);
    ASSERT_TRUE(k.ok());
    ASSERT_TRUE(
        w->SaveToFileEncrypted(rig.wallets.FolderOf("n2"), k->bytes(), m->config.enc_salt).ok());
  }
  // The wallets in memory are still open from the set-up; the restart makes them come from their
  // files, including the altered one.
  rig.Restart();
  rig.Restore({"n1", "n2"});
  const WalletReply r = rig.lock->Unlock(kPassword);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.count, 1);
  EXPECT_FALSE(rig.wallets.IsLocked("n1"));
  EXPECT_TRUE(rig.wallets.IsLocked("n2"));
  EXPECT_NE(rig.Log().find("Wallet n2 entschluesseln fehlgeschlagen: "), std::string::npos);
  EXPECT_NE(rig.Log().find("Wallets entsperrt (1 Nodes)"), std::string::npos);
}

// Set-up while the node wallets are still encrypted, reset with the phrase, recovery with the
// earlier password.
TEST(WalletLockTest, RecoveryWithThePhraseOpensTheOldWallets) {
  Rig rig;
  rig.wallets.AddNew("n1");
  rig.wallets.AddNew("n2");
  rig.SetUp("old-password");
  // The master record is lost; the node wallets stay encrypted under the old password.
  ASSERT_EQ(::unlink(rig.dir.File("master.json").c_str()), 0);
  rig.Restart();
  rig.Restore({"n1", "n2"});
  WalletStatus s = rig.lock->Status();
  EXPECT_TRUE(s.needs_recovery);
  EXPECT_FALSE(s.needs_setup);
  EXPECT_FALSE(s.locked);
  // Kept to show byte for byte that the set-up and the failed recovery below leave this file
  // untouched.
  const std::string n1_file = ReadText(rig.wallets.FolderOf("n1") + "/wallet.json");

  // A set-up now leaves the encrypted wallets alone and uncounted.
  const WalletReply setup = rig.lock->Setup("new-password");
  ASSERT_EQ(setup.status, 200);
  EXPECT_EQ(setup.count, 0);
  EXPECT_TRUE(rig.wallets.IsLocked("n1"));
  EXPECT_EQ(ReadText(rig.wallets.FolderOf("n1") + "/wallet.json"), n1_file);
  s = rig.lock->Status();
  // A record exists again, so neither flag is set, although both wallets are still encrypted under
  // the old password.
  EXPECT_FALSE(s.needs_recovery);
  EXPECT_FALSE(s.needs_setup);

  // The phrase is hashed exactly as given.
  const std::string seed = setup.recovery_seed;
  std::string upper = seed;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string double_space = seed;
  double_space.insert(double_space.find(' '), " ");
  for (const std::string& wrong : {upper, double_space, " " + seed, seed + "\n", seed + " "}) {
    const WalletReply r = rig.lock->ResetWithSeed(wrong);
    EXPECT_EQ(r.status, 401) << "[" << wrong << "]";
    EXPECT_EQ(r.error, "Recovery-Seed ist falsch");
  }
  ASSERT_TRUE(util::FileExists(rig.dir.File("master.json")));
  ASSERT_EQ(rig.lock->ResetWithSeed(seed).status, 200);
  EXPECT_FALSE(util::FileExists(rig.dir.File("master.json")));
  EXPECT_NE(rig.Log().find("Master-Passwort via Recovery-Seed zurueckgesetzt"), std::string::npos);
  // The reset leaves the lock without a record while the wallets are still encrypted, so recovery
  // is asked for again.
  EXPECT_TRUE(rig.lock->Status().needs_recovery);
  EXPECT_FALSE(rig.lock->IsWalletUnlocked());

  // A wrong password writes nothing.
  const WalletReply wrong = rig.lock->Recover("not-the-password");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.error, "Falsches Passwort oder Wallet beschaedigt");
  // Status() ran since the reset and would have rewritten the file if the record were still held
  // in memory, so this also shows that the reset dropped it there.
  EXPECT_FALSE(util::FileExists(rig.dir.File("master.json")));
  EXPECT_EQ(ReadText(rig.wallets.FolderOf("n1") + "/wallet.json"), n1_file);

  const WalletReply rec = rig.lock->Recover("old-password");
  ASSERT_EQ(rec.status, 200) << rec.error;
  EXPECT_EQ(rec.count, 2);
  EXPECT_EQ(Count(rec.recovery_seed, " ") + 1, core::kRecoveryWordCount);
  // The recovery creates a record with a phrase of its own.
  EXPECT_NE(rec.recovery_seed, seed);
  EXPECT_FALSE(rig.wallets.IsLocked("n1"));
  EXPECT_FALSE(rig.wallets.IsLocked("n2"));
  EXPECT_NE(rig.Log().find("Wallet-Recovery: 2 Wallets wiederhergestellt"), std::string::npos);
  EXPECT_EQ(rig.lock->Recover("old-password").status, 409);

  // The old password is the master password again, and the files open under its new record.
  rig.Restart();
  rig.Restore({"n1", "n2"});
  EXPECT_EQ(rig.lock->Unlock("new-password").status, 401);
  const WalletReply unlock = rig.lock->Unlock("old-password");
  ASSERT_EQ(unlock.status, 200);
  EXPECT_FALSE(rig.wallets.IsLocked("n1"));
  EXPECT_FALSE(rig.wallets.IsLocked("n2"));
}

TEST(WalletLockTest, DashboardLoginUnlocksOnlyWithTheMasterPassword) {
  Rig rig;
  rig.wallets.AddNew("n1");
  rig.SetUp();
  ASSERT_EQ(rig.lock->Lock().status, 200);
  // No key file yet, so the one found further down was written by the login.
  ASSERT_FALSE(util::FileExists(rig.KeyFile()));

  rig.lock->TryAutoUnlockFromSession("session-only-pw");
  EXPECT_FALSE(rig.lock->View().unlocked);
  EXPECT_FALSE(rig.lock->VerifyWalletPassword(""));

  rig.lock->TryAutoUnlockFromSession(kPassword);
  const WalletLockView v = rig.lock->View();
  EXPECT_TRUE(v.unlocked);
  EXPECT_TRUE(v.unlocked_via_env);
  EXPECT_NE(rig.Log().find("Wallets auto-entsperrt via Session-Login (1 Nodes, kein Auto-Lock)"),
            std::string::npos);
  EXPECT_TRUE(util::FileExists(rig.KeyFile()));
  EXPECT_TRUE(rig.lock->VerifyWalletPassword(""));  // the login starts the grace
  EXPECT_FALSE(rig.lock->Status().auto_lock_remaining_sec.has_value());

  // Once the grace has run out, a login with another password does not bring it back.
  rig.clock.Advance(61min);
  EXPECT_FALSE(rig.lock->VerifyWalletPassword(""));
  rig.lock->TryAutoUnlockFromSession("session-only-pw");
  EXPECT_FALSE(rig.lock->VerifyWalletPassword(""));
  // The wallets are already open; the matching password only renews the grace.
  rig.lock->TryAutoUnlockFromSession(kPassword);
  EXPECT_TRUE(rig.lock->VerifyWalletPassword(""));
}

TEST(WalletLockTest, UnlockRechecksTheRecordItHashedAgainst) {
  // Declared before the rig because the lock does not own its hasher, which must outlive it.
  HeldHasher hasher;
  Rig rig;
  rig.hasher = &hasher;
  // The rig's constructor has already built a lock with the default hasher; this one picks up the
  // held hasher.
  rig.Restart();
  const std::string seed = rig.SetUp("first-pw");
  ASSERT_EQ(rig.lock->Lock().status, 200);

  hasher.Arm();
  auto pending = std::async(std::launch::async, [&] { return rig.lock->Unlock("first-pw"); });
  // From here the unlock stands inside its hashing with the first record already read, which fixes
  // the order of the steps that follow.
  hasher.WaitHeld();
  // Meanwhile the record is replaced (the reads and writes do not wait for the hashing).
  EXPECT_TRUE(rig.lock->Status().locked);
  ASSERT_EQ(rig.lock->ResetWithSeed(seed).status, 200);
  rig.SetUp("second-pw");
  // Locked again so that only the pending unlock could open the wallets.
  ASSERT_EQ(rig.lock->Lock().status, 200);
  hasher.Release();

  const WalletReply r = pending.get();
  // The password was right for the record it was hashed against, but that record is gone; the
  // check after hashing must refuse it.
  EXPECT_EQ(r.status, 401) << "unlocked with the key of a dropped record";
  EXPECT_FALSE(rig.lock->View().unlocked);
  EXPECT_EQ(rig.lock->Unlock("second-pw").status, 200);
}

// Requests, the timer's task and lock changes at once: no lock-order deadlock between the
// lock state, the node wallets and the timer, and the state ends consistent.
TEST(WalletLockTest, ConcurrentUseKeepsTheLockConsistent) {
  Rig rig;
  rig.wallets.AddNew("n1");
  rig.SetUp();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // The three threads differ in kind: one restarts the auto-lock, one only checks and reads, and
  // one also opens node wallets, which needs the lock state for writing.
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      while (!stop.load()) {
        switch (i) {
          case 0:
            rig.lock->IsWalletUnlocked();
            break;
          case 1:
            rig.lock->VerifyWalletPassword("");
            (void)rig.lock->View();
            break;
          default:
            (void)rig.lock->Status();
            rig.lock->UnlockRestoredWallets();
            break;
        }
      }
    });
  }
  for (int step = 0; step < 60; ++step) {
    if (step % 3 == 0) rig.lock->Lock();
    if (step % 3 == 1) rig.lock->Unlock(kPassword);
    if (step % 7 == 0) rig.lock->TryAutoUnlockFromSession(kPassword);
    // Moves the clock by 0 to 30 minutes a step, so deadlines pass at varying points between the
    // calls.
    rig.clock.Advance(std::chrono::minutes(step % 31));
  }
  stop = true;
  // Joined before the next ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would end the process. With the threads gone, nothing can unlock after
  // the final Lock.
  for (auto& t : readers) t.join();
  ASSERT_EQ(rig.lock->Lock().status, 200);
  EXPECT_FALSE(rig.lock->View().unlocked);
  EXPECT_FALSE(rig.lock->IsWalletUnlocked());
  EXPECT_FALSE(rig.lock->VerifyWalletPassword(""));
}

}  // namespace
}  // namespace zovuduv::api
