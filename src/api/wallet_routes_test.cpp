/*
 * Drives the wallet lock routes over real loopback HTTP against a full Server. The Node fixture
 * keeps folders, wallets and a fake clock while servers come and go, so a test can change the disk
 * or the environment, call Restart() and see what the next start makes of it. The tests compare
 * whole answer bodies, which pins key order and texts, and follow the lock through set-up, unlock,
 * auto-lock, reset, login and start-up. Many tables are sequences on one Node: each row relies on
 * the state left by the rows before it.
 */
#include "api/wallet_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "api/secret_protector.h"
#include "api/server.h"
#include "api/test_client.h"
#include "api/test_local_wallets.h"
#include "api/test_server.h"
#include "api/wallet_lock.h"
#include "config/env.h"
#include "core/security/master.h"
#include "core/security/test_support.h"
#include "core/session/session.h"
#include "testsupport/temp_dir.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/file.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::FakeLocalWallets;
using testing::FastOptions;
using testing::Fetch;
using testing::Headers;
using testing::HeldHasher;
using testing::kJsonKey;
using testing::kPassword;
using testing::kTestAPIKey;
using testing::Reply;

// Registered by the fixture itself; see the handler in Restart() for its two checks.
constexpr char kProbe[] = "/api/test/sign";

// Puts the password in without JSON escaping, so it must contain no quote or backslash.
std::string PasswordBody(const std::string& pw) { return "{\"password\":\"" + pw + "\"}"; }

// One node process on a loopback port: the folders, the fake clock and the node wallets stay
// across Restart(), which builds a new server over them and runs its start-up step as the
// entry point does. A probe route stands for a signing route and makes its two checks.
class Node {
 public:
  explicit Node(bool with_session = true, bool with_key = true) : with_key_(with_key) {
    // The session record has to be on disk before the first server starts. Without it `token`
    // stays empty and requests rely on the API key.
    if (with_session) token = testing::MakeSessionRecord(dir.path());
    Restart();
  }
  // Stops the serving thread first, while the clock, wallets and folders that the server points to
  // still exist.
  ~Node() { Stop(); }

  // The ASSERT below returns from the function, which a constructor does not allow; that is one
  // reason to keep this work out of the constructor.
  void Restart() {
    // Does nothing on the first call. Later it ensures that two servers never run over the same
    // folder and wallets.
    Stop();
    ServerOptions o = FastOptions();
    o.clock = &clock;
    o.data_dir = dir.path();
    o.api_key = with_key_ ? kTestAPIKey : "";
    o.local_wallets = &wallets;
    o.secret_protector = &protector;
    // Read only here: a test that sets `hasher` must call Restart() for it to take effect.
    o.password_hasher = hasher;
    server = std::make_unique<Server>(std::move(o));
    // The probe captures this server rather than the Node, so the handler stays tied to the server
    // it is registered on.
    Server* s = server.get();
    server->Handle(kProbe, Methods::kPost, [s](const Request& req, Response& res) {
      // The lock check comes first, so a locked wallet answers 403 whatever the password; 401
      // means unlocked, but the password is neither right nor covered by a grace.
      if (!s->wallet_lock().IsWalletUnlocked()) return JsonError(res, kWalletsLocked, 403);
      std::string pw;
      if (auto o = util::json::ParseObject(req.body()); o.ok()) {
        (void)util::json::GetString(*o, "password", &pw);
      }
      // An undecodable body leaves `pw` empty, which passes only within the grace of an earlier
      // password.
      if (!s->wallet_lock().VerifyWalletPassword(pw)) {
        return JsonError(res, "Falsches Passwort", 401);
      }
      JsonResponse(res, R"({"signed":true})");
    });
    // Comes before Listen(), so no request can meet a server that has not yet loaded its master
    // record.
    server->LoadMasterConfig();
    const util::Result<> listen = server->Listen();
    ASSERT_TRUE(listen.ok()) << listen.error().message();
    // Serve() blocks until shutdown and therefore runs on its own thread; Stop() collects it
    // through this future.
    serving = std::async(std::launch::async, [this] { return server->Serve(); });
  }
  // The order matters: shutdown makes Serve() return, get() waits for that, and only then may the
  // server be destroyed. `serving` is invalid when Listen() failed, hence the check. A second call
  // finds no server and returns at once.
  void Stop() {
    if (!server) return;
    server->GracefulShutdown();
    if (serving.valid()) (void)serving.get();
    server.reset();
  }

  Reply Post(const std::string& path, const std::string& body = "{}", const Headers& h = kJsonKey) {
    return Fetch(server->port(), "POST", path, h, body);
  }
  Reply Get(const std::string& path, const Headers& h = kJsonKey) {
    return Fetch(server->port(), "GET", path, h);
  }
  boost::json::object Status() {
    const Reply r = Get("/api/auth/wallet-status");
    EXPECT_EQ(r.status, 200);
    auto o = util::json::ParseObject(r.body);
    EXPECT_TRUE(o.ok()) << r.body;
    // Falls back to an empty object after a failed parse, so that the helper itself does not read
    // a missing value.
    return o.ok() ? *o : boost::json::object();
  }
  // Sets up the master password and returns the recovery phrase.
  std::string SetUp(const std::string& pw = kPassword) {
    const Reply r = Post("/api/auth/wallet-setup", PasswordBody(pw));
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = util::json::ParseObject(r.body);
    std::string seed;
    if (o.ok()) (void)util::json::GetString(*o, "recovery_seed", &seed);
    return seed;
  }
  std::string Log() const { return log.text(); }

  // Members are built in this order, and it matters: `protector` takes a path in `state` and
  // `wallets` takes the path of `dir`, so both folders come first.
  core::testing::ScopedFastKdf fast;
  // Starts from default settings, so variables of the machine running the tests do not leak in.
  config::ScopedEnvSettings env{config::EnvSettings{}};
  util::ScopedConsoleCapture log;
  testsupport::TempDir dir{"wallet-routes"};
  // Kept apart from the data folder, so the wrapping key does not lie beside the records.
  testsupport::TempDir state{"wallet-routes-state"};
  util::FakeClock clock;
  FileKeyProtector protector{state.File("wallet-wrap.key")};
  FakeLocalWallets wallets{dir.path()};
  PasswordHasher* hasher = nullptr;
  std::string token;
  std::unique_ptr<Server> server;
  std::future<util::Result<>> serving;

 private:
  const bool with_key_;
};

// Answers while no master password exists. No row may set one, as the later rows count on its
// absence.
TEST(WalletRoutesTest, BeforeSetUp) {
  Node node;
  node.wallets.AddNew("n1");
  const std::string no_master = "{\"error\":\"Kein Master-Passwort gesetzt\"}\n";
  const std::string too_short = "{\"error\":\"Passwort muss mindestens 4 Zeichen lang sein\"}\n";
  const std::string locked = "{\"error\":\"Wallets gesperrt — bitte zuerst entsperren\"}\n";
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;
  };
  // In the status, `locked` and `unlocked` are both false: before set-up there is nothing to lock.
  // The probe still refuses with 403, even for an empty password. "abc" has 3 characters, one
  // below the minimum of 4.
  const Case cases[] = {
      {"GET", "/api/auth/wallet-status", "", 200,
       "{\"auto_lock_minutes\":30,\"locked\":false,\"needs_recovery\":false,\"needs_setup\":true,"
       "\"no_session\":false,\"password_remembered\":false,\"tx_password_required\":false,"
       "\"unlocked\":false,\"unlocked_via_env\":false}\n"},
      {"POST", "/api/auth/wallet-unlock", PasswordBody(kPassword), 400, no_master},
      {"POST", "/api/auth/wallet-lock", "", 400, no_master},
      {"POST", "/api/auth/wallet-reset-with-seed", "{\"seed\":\"a b c\"}", 400, no_master},
      {"POST", "/api/auth/wallet-setup", PasswordBody("abc"), 400, too_short},
      {"POST", "/api/auth/wallet-recover", PasswordBody("abc"), 400, too_short},
      {"POST", "/api/auth/wallet-forget-password", "", 200,
       "{\"message\":\"OK\",\"success\":true}\n"},
      {"POST", kProbe, PasswordBody(""), 403, locked},
      {"POST", kProbe, PasswordBody(kPassword), 403, locked},
  };
  for (const Case& c : cases) {
    const Reply r = Fetch(node.server->port(), c.method, c.path, kJsonKey, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.answer) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.path;
  }
  // The method rule answers in plain text, not as a JSON error, so these bodies are compared
  // separately.
  for (const char* path : {"/api/auth/wallet-setup", "/api/auth/wallet-unlock",
                           "/api/auth/wallet-lock", "/api/auth/wallet-forget-password",
                           "/api/auth/wallet-recover", "/api/auth/wallet-reset-with-seed"}) {
    const Reply r = node.Get(path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.body, "POST erforderlich\n") << path;
  }
}

// One wallet walks through the whole life of a master password, from set-up to reset.
TEST(WalletRoutesTest, SetUpUnlockLockResetAnswers) {
  Node node;
  node.wallets.AddNew("n1");
  const Reply setup = node.Post("/api/auth/wallet-setup", PasswordBody(kPassword));
  ASSERT_EQ(setup.status, 200) << setup.body;
  auto o = util::json::ParseObject(setup.body);
  ASSERT_TRUE(o.ok());
  // Exactly three fields, so an added one would fail here. The body cannot be compared as text
  // because the phrase differs from run to run.
  ASSERT_EQ(o->size(), 3u) << setup.body;
  EXPECT_EQ(o->at("encrypted").as_int64(), 1);
  EXPECT_TRUE(o->at("success").as_bool());
  const std::string seed(o->at("recovery_seed").as_string());
  // 15 spaces mean 16 words.
  EXPECT_EQ(std::count(seed.begin(), seed.end(), ' '), 15);

  struct Step {
    const char* path;
    std::string body;
    int status;
    std::string answer;
  };
  // The order of the rows is the test. Set-up leaves the wallets unlocked, so a wrong password is
  // first answered with `already_unlocked`; after the lock the same body gets 401. The phrase with
  // an added space is refused, and the exact one removes the master password, so the last lock
  // call finds none and gets 400.
  const Step steps[] = {
      {"/api/auth/wallet-setup", PasswordBody("other-pw"), 409,
       "{\"error\":\"Master-Passwort bereits gesetzt\"}\n"},
      {"/api/auth/wallet-recover", PasswordBody(kPassword), 409,
       "{\"error\":\"Master-Passwort bereits gesetzt\"}\n"},
      // No password check while unlocked.
      {"/api/auth/wallet-unlock", PasswordBody("wrong"), 200,
       "{\"already_unlocked\":true,\"success\":true}\n"},
      {"/api/auth/wallet-lock", "", 200, "{\"message\":\"Wallets gesperrt\",\"success\":true}\n"},
      {"/api/auth/wallet-lock", "", 200, "{\"already_locked\":true,\"success\":true}\n"},
      {"/api/auth/wallet-unlock", PasswordBody("wrong"), 401,
       "{\"error\":\"Falsches Passwort\"}\n"},
      // A body that does not decode is refused before any password check.
      {"/api/auth/wallet-unlock", "not json", 400, "{\"error\":\"Ungueltiger Request\"}\n"},
      {"/api/auth/wallet-unlock", "{\"password\":\"master-pw\",\"remember\":true}", 200,
       "{\"success\":true,\"unlocked\":1}\n"},
      {"/api/auth/wallet-reset-with-seed", "{\"seed\":\"" + seed + " \"}", 401,
       "{\"error\":\"Recovery-Seed ist falsch\"}\n"},
      {"/api/auth/wallet-reset-with-seed", "{\"seed\":\"" + seed + "\"}", 200,
       "{\"message\":\"Recovery-Seed verifiziert. Neues Passwort kann gesetzt werden.\","
       "\"success\":true}\n"},
      {"/api/auth/wallet-lock", "", 400, "{\"error\":\"Kein Master-Passwort gesetzt\"}\n"},
  };
  for (const Step& s : steps) {
    const Reply r = node.Post(s.path, s.body);
    EXPECT_EQ(r.status, s.status) << s.path << " " << s.body;
    EXPECT_EQ(r.body, s.answer) << s.path << " " << s.body;
  }
  // The phrase never reaches the log.
  EXPECT_EQ(node.Log().find(seed), std::string::npos);
}

// Two separate timers are followed here: the auto-lock, which use restarts, and the grace, during
// which an empty password is accepted.
TEST(WalletRoutesTest, StatusCountsDownAndTheProbeFollowsTheGrace) {
  Node node;
  node.SetUp();
  // Locking and unlocking again makes the state come from a password unlock, with both timers
  // starting at the present fake time.
  ASSERT_EQ(node.Post("/api/auth/wallet-lock").status, 200);
  ASSERT_EQ(node.Post("/api/auth/wallet-unlock", PasswordBody(kPassword)).status, 200);
  // 30 minutes are 1800 s; less 100.5 s that leaves 1699.5 s, which is answered as 1699. The half
  // second shows that the value is rounded down.
  node.clock.Advance(std::chrono::seconds(100) + std::chrono::milliseconds(500));
  EXPECT_EQ(node.Get("/api/auth/wallet-status").body,
            "{\"auto_lock_minutes\":30,\"auto_lock_remaining_sec\":1699,\"locked\":false,"
            "\"needs_recovery\":false,\"needs_setup\":false,\"no_session\":false,"
            "\"password_remembered\":false,\"tx_password_required\":true,\"unlocked\":true,"
            "\"unlocked_via_env\":false}\n");

  struct Step {
    std::chrono::minutes advance;
    const char* password;
    int status;
  };
  // Whole minutes after the status above: 0, 29 (restarts the auto-lock), 58, 60 (the grace
  // of the unlock is over), 60 with the password (a new grace), 90 (30 idle minutes).
  const Step steps[] = {
      {0min, "", 200},        {29min, "", 200}, {29min, "", 200}, {2min, "", 401},
      {0min, kPassword, 200}, {0min, "", 200},  {30min, "", 403},
  };
  for (const Step& s : steps) {
    node.clock.Advance(s.advance);
    const Reply r = node.Post(kProbe, PasswordBody(s.password));
    EXPECT_EQ(r.status, s.status) << "after " << s.advance.count() << " min: " << r.body;
  }
}

// Password hashing is slow by design, so it must not hold anything that the status needs. The test
// stops an unlock in the middle of its hashing and asks for the status meanwhile.
TEST(WalletRoutesTest, StatusAnswersWhileAnUnlockHashes) {
  // Declared before the Node, so it is destroyed after the server that points to it.
  HeldHasher hasher;
  Node node;
  node.hasher = &hasher;
  // The constructor has already started a server without this hasher; only a new one picks it up.
  node.Restart();
  node.SetUp();
  ASSERT_EQ(node.Post("/api/auth/wallet-lock").status, 200);

  // Armed only now, so that the hashing of the set-up runs through and the unlock is what gets
  // held.
  hasher.Arm();
  const int port = node.server->port();
  auto unlock = std::async(std::launch::async, [port] {
    return Fetch(port, "POST", "/api/auth/wallet-unlock", kJsonKey, PasswordBody(kPassword));
  });
  // Without this wait the status could be answered before the unlock had begun, and the test would
  // prove nothing.
  hasher.WaitHeld();
  // The hashing is held until the end: a status blocked behind it would never be answered,
  // and the test client gives up after 5 s.
  Client c("127.0.0.1", port);
  for (int i = 0; i < 3; ++i) {
    const Reply r = c.Send("GET", "/api/auth/wallet-status", kJsonKey);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"locked\":true"), std::string::npos) << r.body;
  }
  // Session routes must stay free as well, not only those of the wallet lock.
  EXPECT_EQ(c.Send("GET", "/api/auth/session-status", kJsonKey).status, 200);
  hasher.Release();
  const Reply r = unlock.get();
  EXPECT_EQ(r.status, 200) << r.body;
  // The count is 0 because this test adds no wallets; the unlock itself still succeeds.
  EXPECT_EQ(r.body, "{\"success\":true,\"unlocked\":0}\n");
}

// The running server still knows the master record after its file is deleted, and a status request
// is enough to restore it.
TEST(WalletRoutesTest, DeletedMasterRecordIsWrittenBackByTheStatus) {
  Node node;
  node.SetUp();
  const std::string path = node.dir.File("master.json");
  // Kept to compare byte for byte: the restored file must be the same record, not a new one with
  // other values.
  const std::string before = *util::ReadFile(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  node.Get("/api/auth/wallet-status");
  ASSERT_TRUE(util::FileExists(path));
  EXPECT_EQ(*util::ReadFile(path), before);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the restored record.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// After a reset the record is gone for good: the status does not bring it back.
TEST(WalletRoutesTest, ResetRecordStaysGone) {
  Node node;
  const std::string seed = node.SetUp();
  ASSERT_EQ(node.Post("/api/auth/wallet-reset-with-seed", "{\"seed\":\"" + seed + "\"}").status,
            200);
  // The same request that restores a deleted record in the test above; here it must write nothing.
  node.Get("/api/auth/wallet-status");
  EXPECT_FALSE(util::FileExists(node.dir.File("master.json")));
  // A new server knows only what is on disk, so this shows that nothing left there revives the old
  // password.
  node.Restart();
  EXPECT_TRUE(node.Status().at("needs_setup").as_bool());
}

TEST(WalletRoutesTest, ApiKeyView) {
  {
    // The inner block ends this Node before the second one starts.
    Node node;
    EXPECT_EQ(node.Get("/api/auth/api-key").body,
              "{\"api_key\":\"test-api-key\",\"enabled\":true,\"usage\":\"Authorization: Bearer "
              "\\u003ckey\\u003e oder X-API-Key: \\u003ckey\\u003e\"}\n");
    // The view shows the key, so a request without credentials must not reach it.
    EXPECT_EQ(node.Get("/api/auth/api-key", {}).status, 401);
  }
  Node node(/*with_session=*/true, /*with_key=*/false);
  // No key is configured on this Node, so the request identifies itself with the session token.
  const Reply r = node.Get("/api/auth/api-key", {{"Authorization", "Bearer " + node.token}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"enabled\":false,\"message\":\"Kein API-Key konfiguriert "
            "(ZOVUDUV_DASHBOARD_PASSWORD oder ZOVUDUV_API_KEY setzen)\"}\n");
}

// One environment password has two jobs at start: it sets up the missing session password and
// tries to open the wallets. The wrong-password row shows that the first succeeds even when the
// second fails.
TEST(WalletRoutesTest, EnvironmentPasswordAtStart) {
  struct Case {
    const char* password;
    bool unlocked;
    const char* line;
  };
  const Case cases[] = {
      {kPassword, true,
       "Wallets auto-entsperrt via ZOVUDUV_WALLET_PASSWORD (0 Nodes, kein Auto-Lock)"},
      {"wrong-pw", false, "ZOVUDUV_WALLET_PASSWORD ist falsch — Wallets bleiben gesperrt!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    Node node(/*with_session=*/false);
    // Sets the master password to kPassword, so only the first row's environment value can open
    // the wallets.
    node.SetUp();
    ASSERT_TRUE(node.Status().at("no_session").as_bool());
    ::unlink(node.dir.File(std::string(kPersistedKeyFile)).c_str());
    // The persisted key was deleted just above; otherwise the start could open the wallets with
    // it, and the row with the wrong password would prove nothing.
    config::EnvSettings env;
    env.wallet_password = c.password;
    // Must be in force before Restart(), as the settings are used during start-up. It is declared
    // after `node`, so it ends first and gives way to the settings held there.
    config::ScopedEnvSettings scoped(env);
    node.Restart();

    EXPECT_NE(node.Log().find("Session-Passwort automatisch via ZOVUDUV_WALLET_PASSWORD "
                              "eingerichtet"),
              std::string::npos);
    const auto session = node.server->sessions().Current();
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(core::VerifySessionPassword(*session, c.password));
    EXPECT_NE(node.Log().find(c.line), std::string::npos) << node.Log();
    const boost::json::object s = node.Status();
    EXPECT_FALSE(s.at("no_session").as_bool());
    EXPECT_EQ(s.at("unlocked").as_bool(), c.unlocked);
    EXPECT_EQ(s.at("unlocked_via_env").as_bool(), c.unlocked);
    EXPECT_EQ(s.at("locked").as_bool(), !c.unlocked);
    // Absent in both rows for different reasons: an unlock through the environment has no
    // auto-lock, and locked wallets have no countdown.
    EXPECT_FALSE(s.contains("auto_lock_remaining_sec"));
  }
}

// The gate's re-login redirect reads the lock: after a restart that left the wallets locked an
// authenticated page request goes to the login; after one that unlocked them it does not.
TEST(WalletRoutesTest, ReloginRedirectFollowsTheRealLock) {
  Node node;
  node.wallets.AddNew("n1");
  node.SetUp();
  const Headers cookie = {{"Cookie", "zovuduv_session=" + node.token}};
  EXPECT_EQ(node.Get("/", cookie).status, 200);

  // Removes the persisted key but does not lock; the wallets are found locked only after the
  // restart.
  ASSERT_EQ(node.Post("/api/auth/wallet-forget-password").status, 200);
  // Clearing the wallets and adding them from their files again imitates a new process, which
  // holds no opened wallet in memory.
  node.wallets.Clear();
  node.Restart();
  ASSERT_TRUE(node.wallets.AddFromFile("n1").ok());
  // Has to follow AddFromFile(), since it works on the wallets present at that moment. With no
  // persisted key, it leaves n1 locked.
  node.server->UnlockRestoredWallets();
  Reply r = node.Get("/", cookie);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/login?wallet_reauth=1");
  // Only the page is redirected. The status route still answers the same cookie, so the login page
  // can ask for it.
  EXPECT_EQ(node.Get("/api/auth/wallet-status", cookie).status, 200);
  EXPECT_TRUE(node.wallets.IsLocked("n1"));

  // Unlocked by password: the key is persisted, and the next start opens the wallets.
  ASSERT_EQ(node.Post("/api/auth/wallet-unlock", PasswordBody(kPassword)).status, 200);
  node.wallets.Clear();
  node.Restart();
  ASSERT_TRUE(node.wallets.AddFromFile("n1").ok());
  node.server->UnlockRestoredWallets();
  EXPECT_FALSE(node.wallets.IsLocked("n1"));
  EXPECT_EQ(node.Get("/", cookie).status, 200);
  // True although no environment password is set: an unlock from the persisted key at start is
  // reported in the same field.
  EXPECT_TRUE(node.Status().at("unlocked_via_env").as_bool());
}

// The dashboard login unlocks the wallets when it carries the master password.
TEST(WalletRoutesTest, LoginWithTheMasterPasswordUnlocks) {
  Node node;
  node.SetUp();
  // Without this the restart would open the wallets from the persisted key, and the rows below
  // could not show a login doing it.
  ASSERT_EQ(node.Post("/api/auth/wallet-forget-password").status, 200);
  node.Restart();
  ASSERT_TRUE(node.Status().at("locked").as_bool());
  const Headers json = {{"Content-Type", "application/json"}};
  struct Case {
    std::string body;
    bool unlocked;
  };
  // The rows share one Node, so the row that unlocks comes last. A missing or wrong wallet
  // password does not fail the login; it only leaves `wallet_unlocked` false.
  const Case cases[] = {
      {"{\"password\":\"server-test-pw\"}", false},
      {"{\"password\":\"server-test-pw\",\"wallet_password\":\"wrong-pw\"}", false},
      {"{\"password\":\"server-test-pw\",\"wallet_password\":\"master-pw\"}", true},
  };
  for (const Case& c : cases) {
    const Reply r = Fetch(node.server->port(), "POST", "/login", json, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(c.unlocked ? "\"wallet_unlocked\":true" : "\"wallet_unlocked\":false"),
              std::string::npos)
        << c.body << " -> " << r.body;
  }
  const boost::json::object s = node.Status();
  // An unlock by login counts like one at start: it sets this flag and runs without an auto-lock
  // countdown.
  EXPECT_TRUE(s.at("unlocked_via_env").as_bool());
  EXPECT_FALSE(s.contains("auto_lock_remaining_sec"));
  EXPECT_EQ(node.Post(kProbe, PasswordBody("")).status, 200);  // the login's grace
}

}  // namespace
}  // namespace zovuduv::api
