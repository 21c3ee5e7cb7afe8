/*
 * Tests the /api/update routes over HTTP against a running test server. Start builds a server with
 * fixed version 0.30.22 and, if wanted, an UpdateService on a temporary directory; Call then sends
 * one request, with the test key unless told otherwise. Tests compare the replies and afterwards
 * look at the service and the files behind them. Start must come before Call, because the server
 * does not exist until then.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "api/test_client.h"
#include "api/test_json.h"
#include "api/test_server.h"
#include "core/update/test_proposals.h"
#include "node/update/update_service.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using testing::kKey;
using testing::Obj;
using testing::Reply;
using testing::TestServer;

class AutoUpdateRoutesTest : public ::testing::Test {
 protected:
  // With with_updates false, updates_ stays null and the server runs without an update service.
  void Start(bool with_updates = true) {
    ServerOptions o = testing::FastOptions();
    o.clock = &clock_;
    o.version = "0.30.22";
    if (with_updates) {
      node::UpdateServiceOptions u;
      u.data_dir = data_.path();
      u.founder = core::testing::TestFounderKey();
      u.clock = &clock_;
      // Answers every lookup with no value, so the environment of the machine running the tests
      // has no say in the update service.
      u.env = [](const char*) { return std::optional<std::string>(); };
      u.program_path = [this]() -> util::Result<std::string> { return data_.File("zovuduv"); };
      updates_ = node::MakeUpdateService(u);
      o.updates = updates_;
    }
    // A trigger must not reach a real restart.
    o.graceful_restart = [](const std::string&) {};
    server_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_TRUE(server_->listen.ok());
  }
  // The default headers carry the test key. Passing {} sends the request without credentials.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const testing::Headers& h = kKey) {
    return testing::Fetch(server_->port(), method, target, h, body);
  }

  // The order matters at the end of a test: members are destroyed in reverse, so the server goes
  // first, then the service, the directory and last the clock both of them point to.
  util::FakeClock clock_;
  testsupport::TempDir data_{"auto-update-routes"};
  std::shared_ptr<node::UpdateService> updates_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(AutoUpdateRoutesTest, MethodsAndCredentials) {
  Start();
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/update/submit", 405, "POST erforderlich\n"},
      {"PUT", "/api/update/auto-update", 405, "GET oder POST erforderlich\n"},
      {"POST", "/api/update/discovery-status", 405, "GET erforderlich\n"},
  };
  // These calls carry the key, so the 405 comes from the method alone and not from missing
  // credentials.
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // The update page's routes need credentials; the latest proposal is for every node.
  for (const char* path :
       {"/api/update/status", "/api/update/auto-update", "/api/update/discovery-status"}) {
    EXPECT_EQ(Call("GET", path, "", {}).status, 401) << path;
  }
  EXPECT_EQ(Call("POST", "/api/update/submit", "{}", {}).status, 401);
  EXPECT_EQ(Call("GET", "/api/update/latest-proposal", "", {}).status, 200);
}

TEST_F(AutoUpdateRoutesTest, StatusSubmitAndLatestProposal) {
  Start();
  // Compared as raw text, which also pins the key order and the trailing newline. The status reads
  // "proposed" although there is no proposal yet.
  EXPECT_EQ(Call("GET", "/api/update/status").body,
            R"({"current_version":"0.30.22","has_proposal":false,"history_count":0,)"
            R"("status":"proposed"})"
            "\n");
  EXPECT_EQ(Call("GET", "/api/update/latest-proposal").body, "{\"has_proposal\":false}\n");

  // The hash is changed after signing, so the text is still a well-formed proposal but its
  // signature no longer fits. That leads to 403 instead of 400.
  core::UpdateProposal forged = core::testing::SignedProposal("0.31.0");
  (*forged.binary_hashes)["linux-amd64"] = std::string(64, 'e');
  core::UpdateProposal good = core::testing::SignedProposal("0.31.0");
  core::UpdateProposal older = core::testing::SignedProposal("0.30.25");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;   // prefix; empty with 200
    std::string active;  // the active version afterwards
  } cases[] = {
      {"not a proposal", "[1,2]", 400, "Ungueltige Proposal-Daten: ", ""},
      {"bad signature", forged.ToJson(), 403, "Signatur ungueltig: Founder-Signatur ungültig", ""},
      {"good", good.ToJson(), 200, "", "0.31.0"},
      {"the same again", good.ToJson(), 200, "", "0.31.0"},
      {"older than the active", older.ToJson(), 400, "", "0.31.0"},
  };
  // The cases share one store and depend on their order: the repeat and the older version are only
  // meaningful once 0.31.0 is active.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call("POST", "/api/update/submit", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(Obj(r.body), (json::object{{"success", true},
                                           {"version", "0.31.0"},
                                           {"message",
                                            "Update-Proposal akzeptiert und an "
                                            "Netzwerk verteilt"}}));
    } else {
      // A prefix test: rfind from position 0 finds the text at the very start or not at all. The
      // empty prefix of the last case matches any error text.
      EXPECT_EQ(testing::ErrorOf(r).rfind(c.error, 0), 0u) << r.body;
    }
    // Refused proposals change nothing.
    EXPECT_EQ(updates_->ActiveVersion(), c.active);
  }
  // The file lies in the server's data directory, not in data_. It still says 0.31.0, so the
  // refused 0.30.25 did not overwrite it.
  EXPECT_EQ(*util::ReadFile(server_->dir.File("updates/binaries/VERSION")), "0.31.0");
  json::object status = Obj(Call("GET", "/api/update/status").body);
  EXPECT_EQ(status["has_proposal"], true);
  // The accepted submission moved the status from "proposed" to "signaling", while the running
  // version stays the same.
  EXPECT_EQ(status["status"], "signaling");
  EXPECT_EQ(status["current_version"], "0.30.22");

  // An ended proposal is still offered to the other nodes, in its signed form.
  updates_->DismissProposal();
  EXPECT_EQ(Call("GET", "/api/update/latest-proposal").body,
            R"({"has_proposal":true,"proposal":)" + good.ToJson() + "}\n");
}

TEST_F(AutoUpdateRoutesTest, AutoUpdateSwitch) {
  Start();
  EXPECT_EQ(Obj(Call("GET", "/api/update/auto-update").body),
            (json::object{{"auto_update", true}}));
  // A value of the wrong type, an empty body and a JSON root that is not an object all get the
  // same error.
  for (const char* bad : {R"({"enabled":"no"})", "", "[true]"}) {
    Reply r = Call("POST", "/api/update/auto-update", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(testing::ErrorOf(r), "Ungueltige Anfrage");
  }
  Reply r = Call("POST", "/api/update/auto-update", R"({"enabled":false})");
  EXPECT_EQ(Obj(r.body), (json::object{{"success", true},
                                       {"auto_update", false},
                                       {"message", "Auto-Update deaktiviert"}}));
  const std::string path = server_->dir.File("auto_update.json");
  EXPECT_EQ(*util::ReadFile(path), R"({"enabled":false})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Obj(Call("GET", "/api/update/auto-update").body),
            (json::object{{"auto_update", false}}));
  // A later start reads it back.
  updates_->auto_update_enabled() = true;
  server_->server->LoadAutoUpdateSetting();
  EXPECT_FALSE(updates_->auto_update_enabled().load());
}

TEST_F(AutoUpdateRoutesTest, DiscoveryStatusWithoutBases) {
  // Empty settings must be in place before the server starts and stay until the test ends; seed
  // hosts from the real environment would otherwise turn up as bases.
  config::ScopedEnvSettings env{config::EnvSettings{}};
  Start();
  EXPECT_EQ(Call("GET", "/api/update/discovery-status").body,
            "{\"bases\":null,\"network_hint_version\":\"\"}\n");
}

TEST_F(AutoUpdateRoutesTest, WithoutUpdateState) {
  // Both routes must answer normally with a null service instead of failing.
  Start(/*with_updates=*/false);
  EXPECT_EQ(Call("GET", "/api/update/status").body, "{\"has_proposal\":false}\n");
  EXPECT_EQ(Call("GET", "/api/update/latest-proposal").body, "{\"has_proposal\":false}\n");
}

}  // namespace
}  // namespace zovuduv::api
