/*
 * Exercises the Updater routes over HTTP against a test server that runs on a fake clock, with an
 * update service that installs into a temporary directory. A fixture test calls Start first, which
 * builds the service, hands it to the server and listens; requests then go through Call. The
 * program file comes from a scripted source, so a test decides what arrives and when. The download
 * runs on its own task, so tests poll the status route in real time, while the delay before the
 * restart passes on the fake clock. The restart hook fulfils a promise instead of ending the
 * process.
 */
#include "api/update_routes.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "api/test_client.h"
#include "api/test_json.h"
#include "api/test_server.h"
#include "core/update/test_proposals.h"
#include "httpclient/test_server.h"
#include "node/update/update_service.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::kKey;
using testing::Obj;
using testing::Reply;
using testing::TestServer;

// Builds a file of exactly the smallest accepted size. Both replacements overwrite as many
// characters as they insert, so the size stays put; "0.31.0" fills bytes 1000 to 1005.
std::string UpdateProgramFile(const std::string& version) {
  std::string f(node::kMinProgramFileBytes, 'p');
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the E would become part of the escape.
  f.replace(0, 4,
            "\x7f"
            "ELF");
  f.replace(1000, version.size(), version);
  return f;
}

std::string UpdateOk200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class UpdateRoutesTest : public ::testing::Test {
 protected:
  // Without updates the server gets no update service, so the routes run with neither a proposal
  // store nor an Updater.
  void Start(bool with_updates) {
    ServerOptions o = testing::FastOptions();
    o.clock = &clock_;
    if (with_updates) {
      node::UpdateServiceOptions u;
      u.data_dir = data_.path();
      u.founder = core::testing::TestFounderKey();
      u.clock = &clock_;
      // Reports every variable as unset, so the environment of the machine running the test has no
      // influence.
      u.env = [](const char*) { return std::optional<std::string>(); };
      // Points the install at a file in the temporary directory instead of the running test
      // binary.
      u.program_path = [this]() -> util::Result<std::string> { return exe_; };
      updates_ = node::MakeUpdateService(u);
      o.updates = updates_;
    }
    // A promise takes one value, so a second restart within a test would throw here.
    o.graceful_restart = [this](const std::string& reason) { restarted_.set_value(reason); };
    server_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_TRUE(server_->listen.ok());
  }
  Reply Call(const std::string& method, const std::string& target,
             const testing::Headers& h = kKey) {
    return testing::Fetch(server_->port(), method, target, h);
  }
  // Copies the text out before the parsed object dies. An answer without "status" makes as_string
  // throw, which fails the test.
  std::string UpdaterStatus() {
    return Obj(Call("GET", "/api/update/updater-status").body)["status"].as_string().c_str();
  }

  // Members are destroyed in reverse order, so the server goes first, while the clock, directory,
  // service and promise it uses still exist. exe_ needs data_ built before it.
  util::FakeClock clock_;
  testsupport::TempDir data_{"update-routes"};
  std::string exe_ = data_.File("zovuduv");
  std::shared_ptr<node::UpdateService> updates_;
  std::promise<std::string> restarted_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(UpdateRoutesTest, MethodsAndMissingParts) {
  Start(false);
  for (const char* path :
       {"/api/update/download", "/api/update/apply", "/api/update/updater-reset"}) {
    Reply r = Call("GET", path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.body, "POST erforderlich\n") << path;
    EXPECT_EQ(r.Header("Content-Type").rfind("text/plain", 0), 0u) << path;
  }
  struct Case {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"/api/update/download", 400, "Kein aktives Update-Proposal vorhanden"},
      {"/api/update/apply", 400, "Kein verifiziertes Update verfuegbar"},
      {"/api/update/updater-reset", 500, "Updater nicht initialisiert"},
  };
  // With no service at all, download and apply answer 400 as if there were nothing to act on; the
  // reset alone reports the missing Updater, with 500.
  for (const Case& c : cases) {
    Reply r = Call("POST", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(Obj(r.body)["error"], json::value(c.body)) << c.path;
  }
  // The status is open, also without credentials.
  Reply r = Call("GET", "/api/update/updater-status", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Obj(r.body), (json::object{{"status", "idle"}}));
  // The state-changing routes are not.
  EXPECT_EQ(Call("POST", "/api/update/apply", {}).status, 401);
}

TEST_F(UpdateRoutesTest, DownloadThenApplyRestartsAfterTheAnswer) {
  Start(true);
  EXPECT_EQ(Obj(Call("POST", "/api/update/download").body)["error"],
            "Kein aktives Update-Proposal vorhanden");
  EXPECT_EQ(Obj(Call("POST", "/api/update/apply").body)["error"],
            "Kein verifiziertes Update verfuegbar");
  // An older program must be in place so that the comparison after apply proves it was replaced.
  ASSERT_TRUE(util::WriteFileAtomic(exe_, UpdateProgramFile("0.30.0"), 0755).ok());
  const std::string file = UpdateProgramFile("0.31.0");
  httpclient::testing::ScriptServer source(httpclient::testing::Answer(UpdateOk200(file)));
  core::UpdateProposal p = core::testing::SignedProposal("0.31.0", file);
  // The source's address is known only once it listens, so it is filled in afterwards and the
  // proposal is signed again.
  p.download_urls = {{"linux-amd64", source.url("/f")}};
  ASSERT_TRUE(p.Sign(core::testing::kTestFounderSeed).ok());
  ASSERT_TRUE(updates_->AcceptProposal(p, 10).ok());

  Reply r = Call("POST", "/api/update/download");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Obj(r.body), (json::object{{"success", true},
                                       {"message", "Download gestartet"},
                                       {"platform", "linux-amd64"}}));
  // Waits at least 10 s in all (2000 times 5 ms) before giving up; the assertion after the loop
  // reports a timeout.
  for (int i = 0; i < 2000 && UpdaterStatus() != "ready"; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(UpdaterStatus(), "ready");

  r = Call("POST", "/api/update/apply");
  ASSERT_EQ(r.status, 200) << r.body;
  json::object o = Obj(r.body);
  EXPECT_EQ(o["message"], "Update installiert — Neustart wird durchgefuehrt");
  EXPECT_EQ(o["binary_path"], json::value(exe_));
  EXPECT_EQ(o["version"], "0.31.0");
  EXPECT_EQ(*util::ReadFile(exe_), file);
  // The restart follows 2 s after the answer, on the server's clock.
  std::future<std::string> reason = restarted_.get_future();
  // The restart task must already be sleeping before the clock moves, or its 2 s would start from
  // the later time. 1900 ms is still too early; another 100 ms completes the 2000.
  clock_.WaitForSleepers(1);
  clock_.Advance(1900ms);
  EXPECT_EQ(reason.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(100ms);
  ASSERT_EQ(reason.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reason.get(), "Manuelles Update auf v0.31.0");
  EXPECT_EQ(UpdaterStatus(), "done");
  // Reset returns to idle.
  r = Call("POST", "/api/update/updater-reset");
  EXPECT_EQ(Obj(r.body), (json::object{{"success", true}, {"message", "Updater zurueckgesetzt"}}));
  EXPECT_EQ(UpdaterStatus(), "idle");
}

TEST_F(UpdateRoutesTest, ASecondDownloadWhileOneRunsIsRefused) {
  Start(true);
  const std::string file = UpdateProgramFile("0.31.0");
  // Holds back the source's answer, so the first download is certain to be running when the second
  // request comes.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> served{0};
  httpclient::testing::ScriptServer source([&](int fd, const std::string&) {
    ++served;
    released.wait();
    httpclient::testing::SendAll(fd, UpdateOk200(file));
  });
  core::UpdateProposal p = core::testing::SignedProposal("0.31.0", file);
  p.download_urls = {{"linux-amd64", source.url("/f")}};
  ASSERT_TRUE(p.Sign(core::testing::kTestFounderSeed).ok());
  ASSERT_TRUE(updates_->AcceptProposal(p, 10).ok());
  ASSERT_EQ(Call("POST", "/api/update/download").status, 200);
  while (served == 0) std::this_thread::yield();
  Reply r = Call("POST", "/api/update/download");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Obj(r.body)["error"], "Update-Download laeuft bereits");
  // Nothing is verified while the source holds back the file, so apply answers 400 here.
  EXPECT_EQ(Call("POST", "/api/update/apply").status, 400);
  release.set_value();
  for (int i = 0; i < 2000 && UpdaterStatus() != "ready"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(UpdaterStatus(), "ready");
  // The refused request did not reach the source.
  EXPECT_EQ(served, 1);
}

TEST(UpdateProgressEventTest, Members) {
  // The members come in alphabetical order. In the raw string \n is a backslash and an n, so the
  // newline is expected escaped, as is the "<".
  EXPECT_EQ(UpdateProgressEvent("ready", "0.31.0", "Bereit <", "a\nb"),
            R"({"message":"a\nb","phase":"ready","target_version":"0.31.0",)"
            R"("title":"Bereit \u003c","type":"update_progress"})");
}

}  // namespace
}  // namespace zovuduv::api
