// The chain backup, tip-sync and wipe routes on a real server over a manager with the real sync
// service (its wipes and tip progress); the backup side's states that are hard to reach (an
// archive node waiting for its history fill, corrupt chunks, every restore refusal) come from a
// fake backup service behind the manager's own entry points.
#include "api/chain_backup_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/test_client.h"
#include "api/test_server.h"
#include "node/backup/chain_backup.h"
#include "node/sync/chain_sync_service.h"
#include "node/sync/sync_test_support.h"
#include "node/sync/tip_progress.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::kKey;
using testing::Reply;
using testing::TestServer;

// The backup side as the manager sees it, with a status and a restore answer the test sets.
class FakeBackup : public node::testing::PauseRecorder {
 public:
  // Called on the server's handler threads while the test thread may set the status, hence the
  // lock and the returned copy.
  json::object GetChainBackupStatus() override {
    std::lock_guard l(mu);
    return status;
  }
  // Only notes the call; the tests then wait for or count it by this name.
  void RunManualBackup() override { Record("RunManualBackup"); }
  void RunManualBackupCatchUpVerify() override { Record("RunManualBackupCatchUpVerify"); }
  // The call is recorded before the answer is read, so refused restores are counted too.
  node::RestoreChainStart StartRestoreChainFromBackup() override {
    Record("StartRestoreChainFromBackup");
    std::lock_guard l(mu);
    return restore;
  }
  void Set(json::object s) {
    std::lock_guard l(mu);
    status = std::move(s);
  }

  // Open to the tests because the restore test sets the restore member directly and must hold this
  // lock while it does.
  std::mutex mu;
  json::object status;
  node::RestoreChainStart restore;
};

// The expected error body. The %q verb adds the quotes and escapes inner ones, which the "confirm
// muss exakt" texts need; the newline is part of the answer.
std::string Err(std::string_view text) { return util::Format("{\"error\":%q}\n", text); }
// The keys stand in alphabetical order, message before success, although the handler inserts
// success first.
std::string Ok(std::string_view message) {
  return util::Format("{\"message\":%q,\"success\":true}\n", message);
}

class ChainBackupRoutesTest : public node::testing::SyncTest {
 protected:
  // Set in the constructor, which GoogleTest runs before SetUp, so the fake is already in place
  // when the base fixture sets itself up.
  ChainBackupRoutesTest() { rec_ = fake_; }
  // The data folder is nested, so that the chain backup folder beside it, which the wipes
  // delete, stays in the test's tree.
  void SetUp() override {
    SyncTest::SetUp();
    fs::create_directories(data_dir_);
    mgr().set_data_dir(data_dir_);
  }

  // Builds the server on first use and returns the same one afterwards. The creation is not
  // synchronised, so a test that calls from several threads must call this once beforehand.
  TestServer& Server() {
    if (!server_) {
      ServerOptions o = testing::FastOptions();
      o.node_manager = &mgr();
      // The repair has no manager operation to fall back on, so the fixture supplies a hook that
      // just counts; the backup run, restore and wipe hooks stay unset and go through the manager.
      o.chain_backup.schedule_corrupt_repair = [this] { ++repairs_; };
      o.chain_backup.tip_sync_progress = [this] {
        return node::EncodeTipSyncProgress(sync().GetTipSyncProgress());
      };
      server_ = std::make_unique<TestServer>(std::move(o));
      EXPECT_TRUE(server_->listen.ok());
    }
    return *server_;
  }
  void TearDown() override {
    // The server goes first: its routes hold a plain pointer to the manager, and its hooks hold
    // this fixture, so neither may be torn down while requests can still arrive.
    server_.reset();
    SyncTest::TearDown();
  }
  // Sends the request with the test session's key; tests of the closed gate call Fetch without it
  // instead.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::Fetch(Server().port(), method, path, kKey, body);
  }
  bool WipeRunning() { return mgr().IsEmergencyWipeRunning(); }
  // Lets a wipe task finish: it waits on the fake clock.
  bool WipeEnds() {
    return AdvanceUntil([this] { return !WipeRunning(); }, std::chrono::milliseconds(200));
  }

  const std::string data_dir_ = tmp_.File("data");
  // Shared with the base fixture's rec_, while this pointer keeps access to the fake's own
  // members.
  std::shared_ptr<FakeBackup> fake_ = std::make_shared<FakeBackup>();
  // Atomic because the hook raises it on a handler thread and the test thread reads it.
  std::atomic<int> repairs_{0};
  std::unique_ptr<TestServer> server_;
};

// Walks the run and repair routes through every status that changes their answer, and checks after
// each request both the reply and which operations have started so far.
TEST_F(ChainBackupRoutesTest, RunAndRepairFollowTheBackupStatus) {
  // The count of 3 would call for a repair if the enabled check did not come first.
  const json::object off = {{"enabled", false}, {"corrupt_files", 3}};
  const json::object waiting = {{"enabled", true}, {"backup_waiting_history_fill", true}};
  const json::object ready = {
      {"enabled", true}, {"backup_waiting_history_fill", false}, {"corrupt_files", 0}};
  const json::object corrupt = {{"enabled", true}, {"corrupt_files", 2}};
  // Half a file makes no sense as a count, but it pins down that a double is compared with zero
  // and not truncated: 0.5 still starts the repair.
  const json::object corrupt_float = {{"enabled", true}, {"corrupt_files", 0.5}};
  // Right words in the wrong type: the text "true" is no boolean, so the routes take the backup as
  // disabled.
  const json::object odd_types = {{"enabled", "true"}, {"corrupt_files", "4"}};
  const json::object text_count = {{"enabled", true}, {"corrupt_files", "4"}};
  const std::string not_enabled = "Chain-Backup nicht aktiviert (kein Archive-Node)";
  const std::string one_chunk = Ok("Chain-Backup gestartet (ein Chunk)");
  const std::string repair_started =
      Ok("Chunk-Reparatur gestartet (siehe Metriken → Backup → Reparatur-Protokoll)");
  struct Case {
    std::string name;
    json::object status;
    std::string path;
    std::string body;
    int code;
    std::string answer;
    // How many starts the case adds, in the order chunks, catch-ups, repairs. A trailing 1 means
    // one chunk, "0, 1" one catch-up and "0, 0, 1" one repair; cases that start nothing leave them
    // out.
    int chunks = 0;
    int catch_ups = 0;
    int repairs = 0;
  };
  const std::vector<Case> cases = {
      {"run without archive node", off, "/api/backup/run", "", 400, Err(not_enabled)},
      {"catch-up without archive node", off, "/api/backup/run", R"({"catch_up":true})", 400,
       Err(not_enabled)},
      {"enabled as text is not enabled", odd_types, "/api/backup/run", "", 400, Err(not_enabled)},
      {"run while the history fill runs", waiting, "/api/backup/run", R"({"catch_up":true})", 409,
       Err("Chain-Backup wartet auf abgeschlossenen History Fill (PV-Vollketten-Pflicht)")},
      {"empty body", ready, "/api/backup/run", "", 200, one_chunk, 1},
      {"catch_up false", ready, "/api/backup/run", R"({"catch_up":false})", 200, one_chunk, 1},
      {"a body that does not decode", ready, "/api/backup/run", "catch_up=true", 200, one_chunk, 1},
      {"catch_up true", ready, "/api/backup/run", R"({"catch_up":true})", 200,
       "{\"catch_up\":true,\"message\":\"Catch-Up bis Ketten-Tip und Seed-Verifikation gestartet "
       "(läuft im Hintergrund)\",\"success\":true}\n",
       0, 1},
      // Only the first 8192 bytes are read: the object is cut and does not decode.
      {"catch_up beyond 8 KiB", ready, "/api/backup/run",
       R"({"pad":")" + std::string(8200, 'x') + R"(","catch_up":true})", 200, one_chunk, 1},
      {"repair without archive node", off, "/api/backup/repair-corrupt-chunks", "", 400,
       Err(not_enabled)},
      {"repair while the history fill runs", waiting, "/api/backup/repair-corrupt-chunks", "", 409,
       Err("Reparatur erst nach History Fill moeglich")},
      {"repair with nothing corrupt", ready, "/api/backup/repair-corrupt-chunks", "", 200,
       Ok("Keine korrupten Chunk-Eintraege — nichts zu tun")},
      {"a count that is text counts 0", text_count, "/api/backup/repair-corrupt-chunks", "", 200,
       Ok("Keine korrupten Chunk-Eintraege — nichts zu tun")},
      {"repair with corrupt chunks", corrupt, "/api/backup/repair-corrupt-chunks", "", 200,
       repair_started, 0, 0, 1},
      {"a count as a floating-point number", corrupt_float, "/api/backup/repair-corrupt-chunks", "",
       200, repair_started, 0, 0, 1},
  };
  // Running totals over the cases, since the fake's counters are never reset. An unwanted start
  // thus shows up in its own case or, if its task is late, in a later one.
  int chunks = 0;
  int catch_ups = 0;
  int repairs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the request, because the handler asks for the status anew each time.
    fake_->Set(c.status);
    const Reply r = Call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.code);
    EXPECT_EQ(r.body, c.answer);
    chunks += c.chunks;
    catch_ups += c.catch_ups;
    repairs += c.repairs;
    // The one chunk runs on a task of its own.
    EXPECT_TRUE(fake_->WaitFor("RunManualBackup", chunks));
    // The wait alone would not notice an extra run, so the exact count is compared as well.
    EXPECT_EQ(fake_->Count("RunManualBackup"), chunks);
    // No wait is needed here: the catch-up and repair hooks are called on the handler thread
    // before the reply is written.
    EXPECT_EQ(fake_->Count("RunManualBackupCatchUpVerify"), catch_ups);
    EXPECT_EQ(repairs_.load(), repairs);
  }
}

// Checks that both GET routes pass on the operation's own object, then that wrong methods and
// missing sessions are turned away.
TEST_F(ChainBackupRoutesTest, StatusAndProgressAnswerTheOperationsObjects) {
  fake_->Set({{"enabled", true}, {"corrupt_files", 1}, {"last_backup_height", 77}});
  Reply r = Call("GET", "/api/backup/status");
  ASSERT_EQ(r.status, 200);
  // The object was set with enabled first but is answered with its keys sorted, which keeps the
  // body comparable as text.
  EXPECT_EQ(r.body, "{\"corrupt_files\":1,\"enabled\":true,\"last_backup_height\":77}\n");
  r = Call("GET", "/api/sync/progress");
  ASSERT_EQ(r.status, 200);
  // The expected text comes from the same real service and encoder; the answer adds only the
  // newline.
  EXPECT_EQ(r.body, node::EncodeTipSyncProgress(sync().GetTipSyncProgress()) + "\n");
  // Guards the comparison above, which would also hold if both sides were empty.
  EXPECT_NE(r.body.find('{'), std::string::npos);

  // The plain 405 of the backup and sync routes.
  const struct {
    std::string method;
    std::string path;
    std::string text;
  } kWrong[] = {
      {"POST", "/api/backup/status", "GET erforderlich"},
      {"POST", "/api/sync/progress", "GET erforderlich"},
      {"GET", "/api/backup/run", "POST erforderlich"},
      {"PUT", "/api/backup/repair-corrupt-chunks", "POST erforderlich"},
      {"GET", "/api/backup/restore-chain", "POST erforderlich"},
  };
  for (const auto& c : kWrong) {
    SCOPED_TRACE(c.method + " " + c.path);
    r = Call(c.method, c.path);
    EXPECT_EQ(r.status, 405);
    // The text names the method the route does accept, followed by a newline, and is no JSON
    // object.
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_NE(r.Header("Content-Type").find("text/plain"), std::string::npos);
  }
  // Run and restore were among the wrongly addressed routes, and neither reached its operation.
  EXPECT_EQ(fake_->Count("RunManualBackup") + fake_->Count("StartRestoreChainFromBackup"), 0);
  // The backup routes need the session; the progress is open once a session record exists.
  EXPECT_EQ(testing::Fetch(Server().port(), "GET", "/api/backup/status").status, 401);
  EXPECT_EQ(testing::Fetch(Server().port(), "GET", "/api/sync/progress").status, 200);
}

// Covers the started case, each listed reason and the fallbacks. The fake's status stays an empty
// object, so a restore that consulted the enabled flag would fail here.
TEST_F(ChainBackupRoutesTest, RestoreAnswersEveryReason) {
  // The last three rows take the fallback: an unlisted reason is appended as it came, a known one
  // in other letter case is not recognised, and an empty one leaves the plain sentence.
  const struct {
    node::RestoreChainStart start;
    int code;
    std::string body;
  } kCases[] = {
      {{true, ""}, 200, Ok("Chain-Restore aus lokalem Backup gestartet")},
      {{false, "chain_write_locked"},
       409,
       Err("Chain-Schreibzugriff gesperrt — spaeter erneut versuchen.")},
      {{false, "restore_not_allowed"}, 409, Err("Restore aus Backup momentan nicht erlaubt.")},
      {{false, "backup_not_verified_ok"},
       409,
       Err("Backup ist nicht als OK verifiziert (Seed-Stichprobe oder korrupte Dateien).")},
      {{false, "emergency_wipe_running"},
       409,
       Err("Emergency-Wipe aktiv — spaeter erneut versuchen.")},
      {{false, "ordered_resync_running"},
       409,
       Err("Geordneter Resync aktiv — spaeter erneut versuchen.")},
      {{false, "pv_full_chain_not_ready"},
       409,
       Err("PV mit vollstaendiger Chain nicht bereit (History Fill und "
           "Genesis-Lueckenlosigkeit).")},
      {{false, "restore_already_running"}, 409, Err("Ein Restore aus Backup laeuft bereits.")},
      {{false, "disk_full"}, 409, Err("Restore nicht moeglich: disk_full")},
      {{false, "Chain_Write_Locked"}, 409, Err("Restore nicht moeglich: Chain_Write_Locked")},
      {{false, ""}, 409, Err("Restore nicht moeglich.")},
  };
  int asked = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.start.reason);
    {
      // The lock is confined to this block because the handler takes the same mutex in
      // StartRestoreChainFromBackup; holding it across the call would block the request.
      std::lock_guard l(fake_->mu);
      fake_->restore = c.start;
    }
    // The body is no JSON on purpose: the route is registered with json_body off and must not
    // refuse it.
    const Reply r = Call("POST", "/api/backup/restore-chain", "not json");
    EXPECT_EQ(r.status, c.code);
    EXPECT_EQ(r.body, c.body);
    // Each request asks the operation exactly once, whether it starts or is refused.
    EXPECT_EQ(fake_->Count("StartRestoreChainFromBackup"), ++asked);
  }
}

// Sends requests that must each fail a check, and confirms after every one that no wipe has begun.
TEST_F(ChainBackupRoutesTest, WipeRequestsAreCheckedBeforeAnythingStarts) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int code;
    std::string answer;
  };
  const std::string chain_word = "confirm muss exakt \"WIPE_CHAIN_ONLY\" sein";
  // A body that is no object, or whose confirm is a number, gets the JSON text; an object with a
  // missing, null or wrong word gets the text naming the word. Another route's valid word is wrong
  // too, and other methods answer 405 before the body is looked at.
  const std::vector<Case> cases = {
      {"POST", "/api/sync/wipe-chain", "", 400, Err("JSON Body erwartet")},
      {"POST", "/api/sync/wipe-chain", "confirm=WIPE_CHAIN_ONLY", 400, Err("JSON Body erwartet")},
      {"POST", "/api/sync/wipe-chain", R"(["WIPE_CHAIN_ONLY"])", 400, Err("JSON Body erwartet")},
      {"POST", "/api/sync/wipe-chain", R"({"confirm":1})", 400, Err("JSON Body erwartet")},
      {"POST", "/api/sync/wipe-chain", R"({})", 400, Err(chain_word)},
      {"POST", "/api/sync/wipe-chain", R"({"confirm":null})", 400, Err(chain_word)},
      {"POST", "/api/sync/wipe-chain", R"({"confirm":"wipe_chain_only"})", 400, Err(chain_word)},
      {"POST", "/api/sync/wipe-chain", R"({"confirm":"WIPE_CHAIN_ONLY "})", 400, Err(chain_word)},
      {"POST", "/api/sync/wipe-chain", R"({"confirm":"WIPE_ENTIRE_INSTANCE"})", 400,
       Err(chain_word)},
      {"POST", "/api/sync/wipe-chain-backups", R"({"confirm":"WIPE_CHAIN_ONLY"})", 400,
       Err("confirm muss exakt \"WIPE_CHAIN_AND_BACKUPS\" sein")},
      {"POST", "/api/sync/wipe-instance", R"({"confirm":"WIPE_CHAIN_AND_BACKUPS"})", 400,
       Err("confirm muss exakt \"WIPE_ENTIRE_INSTANCE\" sein")},
      {"GET", "/api/sync/wipe-chain", "", 405, Err("POST erforderlich")},
      {"PUT", "/api/sync/wipe-chain-backups", R"({"confirm":"WIPE_CHAIN_AND_BACKUPS"})", 405,
       Err("POST erforderlich")},
      {"DELETE", "/api/sync/wipe-instance", "", 405, Err("POST erforderlich")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.code);
    EXPECT_EQ(r.body, c.answer);
    // Checked per case, so a wipe started by mistake is reported with the request that caused it.
    EXPECT_FALSE(WipeRunning());
  }
  // Without a session the gate keeps the wipes closed.
  EXPECT_EQ(testing::Fetch(Server().port(), "POST", "/api/sync/wipe-instance", {},
                           R"({"confirm":"WIPE_ENTIRE_INSTANCE"})")
                .status,
            401);
  EXPECT_TRUE(fs::exists(mgr().data_dir()));
}

// Two wipes sent at the same moment: exactly one starts, the other is refused with its own
// route's text, and so is every wipe while it runs; once it ends the flag is free again, also
// after a wipe that gave up.
TEST_F(ChainBackupRoutesTest, OneWipeAtATime) {
  // Creates the server now, on this thread; otherwise the two senders below could both find it
  // missing and build it at the same time.
  Server();
  // A running catch-up holds a chain wipe in its quiet wait.
  sync().context().http_fast_sync_in_progress.store(1);
  struct Sent {
    std::string path;
    std::string confirm;
    std::string started;
    std::string refused;
  };
  // The two wipes that race. Each entry carries its own started and refused text, as either of
  // them may win.
  const std::vector<Sent> pair = {
      {"/api/sync/wipe-chain", "WIPE_CHAIN_ONLY",
       "Chain wird geleert und neu synchronisiert (Wallets/Nodes bleiben).",
       "Chain-Wipe laeuft bereits"},
      {"/api/sync/wipe-chain-backups", "WIPE_CHAIN_AND_BACKUPS",
       "Chain und lokale Backups werden geleert und neu synchronisiert (Wallets/Nodes bleiben).",
       "Chain/Backup-Wipe laeuft bereits"},
  };
  // Repeating the race gives different interleavings a chance, and each new round can only start a
  // wipe if the previous one released the flag.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> go;
    // A starting gate: both threads wait on it, so the requests leave as close together as
    // possible instead of one after the other.
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<Reply>> replies;
    for (const Sent& s : pair) {
      // The explicit launch policy forces real threads; a deferred call would run only inside
      // get() and there would be no race. The entry is copied, the gate is used by reference and
      // outlives the replies.
      replies.push_back(std::async(std::launch::async, [&, s] {
        start.wait();
        return Call("POST", s.path, util::Format(R"({"confirm":"%s"})", s.confirm));
      }));
    }
    go.set_value();
    int started = 0;
    for (size_t i = 0; i < pair.size(); ++i) {
      // Replies are stored in the order of pair, so index i gives the texts that belong to this
      // request, whichever finished first.
      const Reply r = replies[i].get();
      if (r.status == 200) {
        ++started;
        EXPECT_EQ(r.body, Ok(pair[i].started));
      } else {
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, Err(pair[i].refused));
      }
    }
    // One, not merely at most one: two refusals would mean the flag was still held from before,
    // two starts that it was not shared.
    EXPECT_EQ(started, 1);
    ASSERT_TRUE(WipeRunning());
    // The third kind of wipe is refused while either of the others runs, which shows that all
    // three share the flag.
    Reply r = Call("POST", "/api/sync/wipe-instance", R"({"confirm":"WIPE_ENTIRE_INSTANCE"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, Err("Instanz-Wipe laeuft bereits"));
    // The quiet wait gives up after 60 s; without nodes the wipe then stops.
    ASSERT_TRUE(WipeEnds());
  }
  // Ends the pretended catch-up, so the wipes that follow no longer have it to wait for.
  sync().context().http_fast_sync_in_progress.store(0);

  // A wipe that gives up at its first step (the wallet copy cannot be written) frees the flag.
  fs::remove_all(data_dir_ + "/wallet_backups");
  // A plain file now takes the name of the backup folder, so no copy can be placed inside it.
  ASSERT_TRUE(util::WriteFileAtomic(data_dir_ + "/wallet_backups", "no folder").ok());
  Reply r = Call("POST", "/api/sync/wipe-chain", R"({"confirm":"WIPE_CHAIN_ONLY"})");
  // Still a 200: the failure happens later in the wipe's task, and the answer reports only that
  // the wipe was started.
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(WipeEnds());
  r = Call("POST", "/api/sync/wipe-chain-backups", R"({"confirm":"WIPE_CHAIN_AND_BACKUPS"})");
  // This start is the proof that the failed wipe released the flag; with the flag still held the
  // answer would be 409.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(WipeEnds());
}

// The instance wipe holds the flag while it waits for the chain write lock: the chain wipes are
// refused with their own texts meanwhile; then it empties the data folder.
TEST_F(ChainBackupRoutesTest, ChainWipesWaitForTheInstanceWipe) {
  Server();
  const std::string dir = mgr().data_dir();
  ASSERT_TRUE(util::MakeDirs(dir + "/logs").ok());
  // A marker file: its presence tells whether the wipe has begun to delete.
  ASSERT_TRUE(util::WriteFileAtomic(dir + "/master.json", "m").ok());
  // Optional, so that the lock can be released in the middle of the test by reset() rather than at
  // the end of the scope.
  std::optional<node::ChainWriteLockGuard> lock;
  lock.emplace(&mgr(), std::chrono::seconds(1));
  ASSERT_TRUE(lock->held());
  Reply r = Call("POST", "/api/sync/wipe-instance", R"({"confirm":"WIPE_ENTIRE_INSTANCE"})");
  // The route answers at once although the lock is held here, since the waiting happens in the
  // wipe's task.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            Ok("Gesamte lokale Instanz wird geleert. Danach ist die Instanz ohne Nodes/Wallets."));
  r = Call("POST", "/api/sync/wipe-chain", R"({"confirm":"WIPE_CHAIN_ONLY"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, Err("Chain-Wipe laeuft bereits"));
  r = Call("POST", "/api/sync/wipe-chain-backups", R"({"confirm":"WIPE_CHAIN_AND_BACKUPS"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, Err("Chain/Backup-Wipe laeuft bereits"));
  // The running wipe refuses a second request of its own kind as well, with the same 409 pattern.
  r = Call("POST", "/api/sync/wipe-instance", R"({"confirm":"WIPE_ENTIRE_INSTANCE"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, Err("Instanz-Wipe laeuft bereits"));
  // The flag is taken but nothing has been deleted yet, because the wipe is still waiting for the
  // lock.
  EXPECT_TRUE(util::FileExists(dir + "/master.json"));
  // Releasing the lock lets the waiting wipe go on; without this step the data folder would stay
  // untouched.
  lock.reset();
  ASSERT_TRUE(WipeEnds());
  EXPECT_FALSE(util::FileExists(dir + "/master.json"));
  // The folder itself survives, only its contents are gone.
  EXPECT_TRUE(fs::is_directory(dir));
}

// Behind a real chain backup without an archive node every backup route says so.
TEST(ChainBackupRealServiceTest, WithoutAnArchiveNodeTheBackupIsNotEnabled) {
  // Declared before the manager, which keeps its address, and therefore destroyed after it.
  util::FakeClock clock;
  std::shared_ptr<node::ChainBackupService> backup = node::MakeChainBackup({});
  node::ManagerOptions mo;
  mo.clock = &clock;
  mo.services.chain_backup = backup;
  node::Manager m(std::move(mo));
  testsupport::TempDir dir("backup-routes");
  m.set_data_dir(dir.File("data"));
  // The service is handed over in the options and attached here once the manager exists and knows
  // its data folder, before the server can send it requests.
  backup->Attach(&m);
  ServerOptions o = testing::FastOptions();
  o.node_manager = &m;
  TestServer server(std::move(o));
  ASSERT_TRUE(server.listen.ok());
  Reply r = testing::Fetch(server.port(), "GET", "/api/backup/status", kKey);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"enabled\":false"), std::string::npos) << r.body;
  // Both bodies get the same 400: the enabled check comes before the body is read, so asking for a
  // catch-up makes no difference.
  for (const char* body : {"", R"({"catch_up":true})"}) {
    r = testing::Fetch(server.port(), "POST", "/api/backup/run", kKey, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Err("Chain-Backup nicht aktiviert (kein Archive-Node)"));
  }
  r = testing::Fetch(server.port(), "POST", "/api/backup/repair-corrupt-chunks", kKey);
  EXPECT_EQ(r.status, 400);
  // The restore asks the backup itself, which refuses without an archive node.
  r = testing::Fetch(server.port(), "POST", "/api/backup/restore-chain", kKey);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, Err("PV mit vollstaendiger Chain nicht bereit (History Fill und "
                        "Genesis-Lueckenlosigkeit)."));
  // The server stops before the manager, so no handler can still call into a manager that is
  // shutting down.
  server.Stop();
  m.StopAll();
}

}  // namespace
}  // namespace zovuduv::api
