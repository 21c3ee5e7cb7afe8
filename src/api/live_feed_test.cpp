/*
 * Drives the live feed end to end: a test starts a server on the fixture's node manager and
 * hand-moved clock, connects WebSocket clients to its port and checks the JSON frames that come
 * back. StartServer has to run before Connect or feed(), since both reach through the server it
 * creates. Connect takes the first message off the stream, and Ask then sends one action and waits
 * for an answer of a given type. Periodic messages come from advancing the clock, while effects on
 * the server's own threads are awaited by polling. Node state is checked directly on the manager,
 * so a refusal is judged by its text and by what it left unchanged.
 */
#include "api/live_feed.h"
#include "api/wallet_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/server.h"
#include "api/test_client.h"
#include "api/test_server.h"
#include "api/test_ws_client.h"
#include "core/security/test_support.h"
#include "core/session/session.h"
#include "core/wallet/wallet.h"
#include "httpclient/fake_client.h"
#include "lightclient/remote_client.h"
#include "node/manager/manager_test_support.h"
#include "util/format.h"

namespace zovuduv::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Headers;
using testing::kKey;
using testing::TestServer;
using testing::WsClient;
using testing::WsOptions;

// A frame as an object; no frame gives an empty one.
json::object FrameObject(const std::optional<std::string>& text) {
  if (!text) return {};
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  // Records the failure but lets the helper go on; the frame is cut to 300 bytes to keep the
  // output short.
  EXPECT_FALSE(ec) << text->substr(0, 300);
  // Valid JSON that is no object also gives an empty object, without a recorded failure, so
  // callers that need content check empty() first.
  return !ec && v.is_object() ? v.get_object() : json::object{};
}

// Gives "" for a missing key as well as for a value that is no string, so a comparison with
// expected text fails cleanly where at() would throw.
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Adds a running server to the manager fixture, whose manager and clock the server uses by
// pointer.
class LiveFeedTest : public node::testing::ManagerTest {
 protected:
  // `tweak` runs after the defaults are set and before the server is built, so a test can override
  // any option, the manager and the clock included.
  void StartServer(const std::function<void(ServerOptions&)>& tweak = {}) {
    ServerOptions o = testing::FastOptions();
    o.node_manager = &mgr();
    o.clock = &clock_;
    if (tweak) tweak(o);
    server_ = std::make_unique<TestServer>(std::move(o));
    // A fatal assertion leaves only this helper; the calling test's body carries on.
    ASSERT_TRUE(server_->listen.ok());
  }
  LiveFeed& feed() { return server_->server->live_feed(); }

  // A connected client whose initial_data has arrived (so it is in the table).
  std::unique_ptr<WsClient> Connect(const Headers& headers = {}) {
    auto c = std::make_unique<WsClient>(server_->port(), WsOptions{headers});
    // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions that
    // return void.
    EXPECT_TRUE(c->ok()) << c->status();
    // Taking the message here means that a later wait for initial_data sees the answer to the
    // test's own get_status, not the greeting.
    EXPECT_TRUE(c->NextOfType("initial_data").has_value());
    return c;
  }
  // The answer of type `type` (or an error) to `frame`.
  json::object Ask(WsClient& c, const std::string& frame, const std::string& type = "error") {
    // When no such message arrives the result is empty, which is why callers expecting success
    // check empty().
    c.Send(frame);
    return FrameObject(c.NextOfType(type));
  }
  // Gives "" when no error came, so comparing with a non-empty text also proves that an error was
  // sent.
  std::string ErrorFor(WsClient& c, const std::string& frame) {
    return Str(Ask(c, frame), "message");
  }

  // Null until StartServer. As a member of the derived class it is destroyed before the base's
  // manager and clock, to which the server holds pointers.
  std::unique_ptr<TestServer> server_;
};

// Uses a bare client instead of Connect, which would swallow the greeting; the untyped Next proves
// that initial_data is the very first frame.
TEST_F(LiveFeedTest, InitialDataArrivesUnaskedAndAgainOnGetStatus) {
  StartServer();
  WsClient c(server_->port());
  ASSERT_TRUE(c.ok());
  const json::object first = FrameObject(c.Next());
  EXPECT_EQ(Str(first, "type"), "initial_data");
  const json::object& system = first.at("system").as_object();
  EXPECT_EQ(system.at("max_nodes").to_number<int64_t>(), 3);
  EXPECT_EQ(system.at("node_count").to_number<int64_t>(), 0);
  EXPECT_TRUE(system.contains("version"));
  // The two kinds of status differ here: initial_data carries the version and no timestamp,
  // status_update the reverse.
  EXPECT_FALSE(system.contains("timestamp"));
  EXPECT_EQ(first.at("strike_window").to_number<int64_t>(), 200);
  // No strike source is set, so this is the fallback kDefaultStrikeMax.
  EXPECT_EQ(first.at("strike_max").to_number<int64_t>(), 30);
  for (const char* k :
       {"nodes", "vitals", "startup", "tx_stats", "on_chain_strikes", "consensus_pools"}) {
    EXPECT_TRUE(first.contains(k)) << k;
  }
  // Pins the number of fields, so adding one to tx_stats means changing this line too.
  EXPECT_EQ(first.at("tx_stats").as_object().size(), 4u);
  // The logged count already includes the new connection: the first client reads 1, not 0.
  EXPECT_EQ(CountLinesOf("Server", "Neuer Client verbunden (1 aktiv)"), 1);
  EXPECT_EQ(Str(Ask(c, R"({"action":"get_status"})", "initial_data"), "type"), "initial_data");
}

TEST_F(LiveFeedTest, StatusIsBuiltOnlyWhileClientsAreConnected) {
  StartServer();
  // Ticks without a client build nothing.
  for (uint64_t i = 1; i <= 3; ++i) {
    clock_.Advance(kFeedStatusInterval);
    // Waiting for tick i before the next advance keeps the clock from running ahead of the loop.
    ASSERT_TRUE(network::testing::Eventually([&] { return feed().status_ticks() >= i; }));
  }
  EXPECT_EQ(feed().status_builds(), 0u);

  auto c = Connect();
  // The next tick is at most one interval away.
  clock_.Advance(kFeedStatusInterval);
  const json::object status = FrameObject(c->NextOfType("status_update"));
  ASSERT_FALSE(status.empty());
  const json::object& system = status.at("system").as_object();
  // An exact match is possible because the clock stands still between the advance and this check.
  EXPECT_EQ(system.at("timestamp").to_number<int64_t>(), clock_.UnixSeconds());
  EXPECT_FALSE(system.contains("version"));
  // Three ticks without a client gave 0 and the tick after connecting gave 1, so building
  // initial_data does not add to this counter.
  EXPECT_EQ(feed().status_builds(), 1u);
}

// A light server's periodic message names its remotes as its first one does.
TEST_F(LiveFeedTest, LightStatusUpdateNamesTheRemotes) {
  auto remote = lightclient::NewRemoteClientFromBases({"http://r1/", "http://r2"},
                                                      std::make_shared<httpclient::FakeClient>());
  ASSERT_TRUE(remote.ok());
  StartServer([&](ServerOptions& o) {
    o.light_mode = true;
    o.remote = remote->get();
  });
  auto c = Connect();
  clock_.Advance(kFeedStatusInterval);
  const json::object status = FrameObject(c->NextOfType("status_update"));
  ASSERT_FALSE(status.empty());
  const json::object& system = status.at("system").as_object();
  EXPECT_EQ(system.at("light_mode").as_bool(), true);
  // Light mode offers no node, so the limit is 0 instead of the usual 3.
  EXPECT_EQ(system.at("max_nodes").to_number<int64_t>(), 0);
  EXPECT_EQ(system.at("remote_node").as_string(), "http://r1");
  EXPECT_EQ(json::serialize(system.at("remote_nodes")), R"(["http://r1","http://r2"])");
  EXPECT_TRUE(system.contains("timestamp"));
}

TEST_F(LiveFeedTest, RefusalsLeaveTheConnectionOpenAndChangeNothing) {
  StartServer();
  auto c = Connect();  // no credential
  // An array and a numeric action parse as JSON yet get the same text as unparsable input. The
  // mining actions give their explanation even without a credential, while remove_node for "a" is
  // refused before the name is looked up, or the answer would be that the node was not found.
  const struct {
    const char* frame;
    const char* error;
  } cases[] = {
      {"kein json", "Ungültige Nachricht"},
      {"[1,2]", "Ungültige Nachricht"},
      {R"({"action":5})", "Ungültige Nachricht"},
      {R"({"action":"foo"})", "Unbekannte Aktion: foo"},
      {R"({"action":"start_mining"})",
       "Mining wird automatisch durch die Rolle gesteuert. Validator = Mining aktiv."},
      {R"({"action":"stop_mining"})",
       "Mining wird automatisch durch die Rolle gesteuert. Um Mining zu stoppen, Rolle auf "
       "'peer' setzen."},
      {R"({"action":"create_node"})", "Nicht authentifiziert"},
      {R"({"action":"remove_node","data":{"name":"a"}})", "Nicht authentifiziert"},
      {R"({"action":"set_role","data":{"name":"a","role":"candidate"}})", "Nicht authentifiziert"},
      {R"({"action":"send_transaction","data":{}})", "Nicht authentifiziert"},
  };
  // All cases share one connection, so each answer also shows that the refusal before it did not
  // close the socket.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.frame);
    EXPECT_EQ(ErrorFor(*c, tc.frame), tc.error);
  }
  EXPECT_EQ(mgr().NodeCount(), 0);
  // Reading actions still work on the unauthenticated connection.
  EXPECT_FALSE(Ask(*c, R"({"action":"get_status"})", "initial_data").empty());
}

TEST_F(LiveFeedTest, UpgradeFollowsTheOriginRule) {
  StartServer();
  const std::string own = util::Format("http://127.0.0.1:%d", server_->port());
  // Differs from the server's own origin only in the case of the scheme, which must not matter;
  // the port does, as the case with port + 1 shows.
  const std::string own_upper = util::Format("HTTP://127.0.0.1:%d", server_->port());
  const struct {
    std::string origin;  // empty: none sent
    int status;
  } cases[] = {
      {"", 101},
      {own, 101},
      {own_upper, 101},
      {"http://evil.example", 403},
      {util::Format("http://127.0.0.1:%d", server_->port() + 1), 403},
      {"null", 403},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.origin);
    Headers h;
    // An empty origin leaves the header out altogether instead of sending it blank, as many
    // clients other than browsers do.
    if (!tc.origin.empty()) h.emplace_back("Origin", tc.origin);
    WsClient c(server_->port(), WsOptions{h});
    EXPECT_EQ(c.status(), tc.status);
    EXPECT_EQ(c.ok(), tc.status == 101);
  }
  // A plain request to the feed is no upgrade.
  EXPECT_EQ(server_->Get("/ws").status, 400);
}

TEST_F(LiveFeedTest, NodeActionsAnswerWithTheManagersTexts) {
  StartServer();
  auto c = Connect(kKey);
  // Without `data` the node layer picks the name, so the test reads it from the answer.
  const json::object made = Ask(*c, R"({"action":"create_node"})", "node_created");
  ASSERT_FALSE(made.empty());
  const std::string first = Str(made.at("node").as_object(), "name");
  EXPECT_EQ(Str(made.at("node").as_object(), "role"), "peer");
  EXPECT_EQ(Str(made, "message"), util::Format("Node %s erstellt", first));

  PlaceWallet("b", 1);
  PlaceWallet("c", 2);
  EXPECT_FALSE(
      Ask(*c, R"({"action":"create_node","data":{"node_name":"b"}})", "node_created").empty());
  // The third node fills the limit, which the first refusal below relies on.
  EXPECT_FALSE(
      Ask(*c, R"({"action":"create_node","data":{"node_name":"c"}})", "node_created").empty());

  // With three nodes present a fourth is refused for the limit. Node b is still a peer, so going
  // straight to validator skips the candidate step and is refused as well.
  const struct {
    const char* frame;
    std::string error;
  } refused[] = {
      {R"({"action":"create_node"})", "maximum von 3 Nodes pro Computer erreicht"},
      {R"({"action":"remove_node","data":{"name":"x"}})", "node 'x' nicht gefunden"},
      {R"({"action":"set_role","data":{"name":"x","role":"candidate"}})",
       "node 'x' nicht gefunden"},
      {R"({"action":"set_role","data":{"name":"b","role":"validator"}})",
       "ungueltige Rollen-Aenderung: peer → validator nicht erlaubt. Node muss zuerst Candidate "
       "werden (peer → candidate → validator)"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.frame);
    EXPECT_EQ(ErrorFor(*c, tc.frame), tc.error);
  }
  // Read between the refused and the allowed change, so the refusal is shown to have had no
  // effect.
  EXPECT_EQ(mgr().GetNode("b").value()->role(), "peer");

  const json::object role =
      Ask(*c, R"({"action":"set_role","data":{"name":"b","role":"candidate"}})", "role_changed");
  EXPECT_EQ(Str(role, "message"), "Rolle von b geändert zu candidate");
  EXPECT_EQ(mgr().GetNode("b").value()->role(), "candidate");

  const json::object removed =
      Ask(*c, R"({"action":"remove_node","data":{"name":"c"}})", "node_removed");
  EXPECT_EQ(Str(removed, "name"), "c");
  EXPECT_EQ(Str(removed, "message"), "Node c entfernt");
  // Three nodes less c leaves the first one and b.
  EXPECT_EQ(mgr().NodeCount(), 2);
}

// The dashboard creates its nodes over the feed: once a master password is set, a node made
// there gets a wallet sealed under the unlocked key, as the create route gives it, and the
// third node after a removal is made as the first ones were. Locked, creation is refused.
TEST_F(LiveFeedTest, CreateSealsTheWalletWithTheUnlockedKey) {
  StartServer();
  const std::string data = server_->dir.path();
  // Has to come before the first create: `sealed` looks for each wallet under this directory, in a
  // folder with the node's name.
  mgr().set_data_dir(data);
  WalletLock& lock = server_->server->wallet_lock();
  ASSERT_EQ(lock.Setup("master-pw-1").status, 200);
  // Setup leaves the wallets unlocked, so the key is available at once; it is taken here, before
  // the Lock further down.
  const auto held = lock.KeyForWalletFiles();
  ASSERT_TRUE(held);
  auto c = Connect(kKey);
  // IsLocked alone would only show that the file is sealed; decrypting with the held key proves it
  // was sealed under that very key.
  auto sealed = [&](const std::string& name) {
    auto stored = core::LoadWalletFromFile(data + "/" + name);
    ASSERT_TRUE(stored.ok()) << name;
    EXPECT_TRUE(stored->IsLocked()) << name;
    EXPECT_TRUE(stored->DecryptPrivateKey(held->key.bytes()).ok()) << name;
  };
  for (const char* name : {"eins", "zwei", "drei"}) {
    const std::string frame =
        util::Format(R"({"action":"create_node","data":{"node_name":"%s"}})", name);
    ASSERT_FALSE(Ask(*c, frame, "node_created").empty()) << name;
    sealed(name);
  }
  // Three nodes exist, so one has to go before "vier" can be made within the limit.
  ASSERT_FALSE(
      Ask(*c, R"({"action":"remove_node","data":{"name":"zwei"}})", "node_removed").empty());
  ASSERT_FALSE(
      Ask(*c, R"({"action":"create_node","data":{"node_name":"vier"}})", "node_created").empty());
  sealed("vier");

  ASSERT_EQ(lock.Lock().status, 200);
  // Removal needs no key and works while locked. It also frees a place, so the refusal that
  // follows comes from the missing key and not from the limit of 3.
  ASSERT_FALSE(
      Ask(*c, R"({"action":"remove_node","data":{"name":"vier"}})", "node_removed").empty());
  EXPECT_THAT(ErrorFor(*c, R"({"action":"create_node","data":{"node_name":"fuenf"}})"),
              ::testing::HasSubstr("kein wallet-schluessel verfuegbar"));
  // The refused creation must not leave a wallet file behind.
  EXPECT_FALSE(fs::exists(fs::path(data) / "fuenf" / "wallet.json"));
}

TEST_F(LiveFeedTest, CreateTakesNoPathOrPortFromTheClient) {
  StartServer();
  auto c = Connect(kKey);
  // The place "../x" would reach if the name were joined to the data directory unchecked.
  const fs::path outside = fs::path(tmp_.path()).parent_path() / "x";
  // A name of blanks is refused, not treated as missing; a missing name would get a generated one.
  for (const char* name : {"../x", "..", "a/b", "   "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(
        ErrorFor(*c, util::Format(R"({"action":"create_node","data":{"node_name":"%s"}})", name)),
        "Ungueltiger Node-Name");
  }
  EXPECT_EQ(mgr().NodeCount(), 0);
  EXPECT_FALSE(fs::exists(outside));

  const fs::path evil = fs::path(tmp_.path()) / "elsewhere";
  PlaceWallet("b", 1);
  // The extra fields are ignored rather than refused: creation succeeds, and the checks below show
  // that none of the three values took effect.
  const json::object made =
      Ask(*c,
          util::Format(R"({"action":"create_node","data":{"node_name":"b","data_dir":"%s",)"
                       R"("p2p_port":1,"api_port":2}})",
                       evil.string()),
          "node_created");
  ASSERT_FALSE(made.empty());
  const node::NodePtr b = mgr().GetNode("b").value();
  EXPECT_NE(b->config().p2p_port, 1);
  EXPECT_NE(b->config().api_port, 2);
  EXPECT_FALSE(fs::exists(evil));
  EXPECT_TRUE(fs::exists(fs::path(tmp_.path()) / "b"));
}

TEST_F(LiveFeedTest, ChangingActionsRecheckTheSessionOfTheUpgrade) {
  StartServer();
  // Signing with the current session's secret gives tokens the server accepts without going
  // through a login.
  const std::string secret = server_->server->sessions().Current()->token_secret;
  // Distinct expiries give distinct tokens.
  auto token = [&](int hours) {
    return core::GenerateSessionToken(secret, std::chrono::hours(hours)).value();
  };
  // Each case needs its own token: were they equal, the first logout would also end the second
  // one's session and that case would start unauthenticated.
  const std::string cookie_token = token(1);
  const std::string bearer_token = token(2);
  const std::string reset_token = token(3);
  const int port = server_->port();
  const struct {
    const char* what;
    Headers headers;
    std::function<void()> end_session;
  } cases[] = {
      {"logout with the cookie",
       {{"Cookie", "zovuduv_session=" + cookie_token}},
       [&] {
         // Logs out over a separate HTTP request, so the open feed connection takes no part in it.
         testing::Fetch(port, "GET", "/logout", {{"Cookie", "zovuduv_session=" + cookie_token}});
       }},
      {"logout with the bearer token",
       {{"Authorization", "Bearer " + bearer_token}},
       [&] {
         testing::Fetch(port, "GET", "/logout", {{"Authorization", "Bearer " + bearer_token}});
       }},
      // Last: a new session password makes every earlier token invalid.
      {"session reset",
       {{"Cookie", "zovuduv_session=" + reset_token}},
       [&] {
         core::testing::ScopedFastKdf fast;
         ASSERT_TRUE(server_->server->sessions().Replace("other-password", "", false).ok());
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto c = Connect(tc.headers);
    // Authenticated: the manager answers.
    EXPECT_EQ(ErrorFor(*c, R"({"action":"remove_node","data":{"name":"x"}})"),
              "node 'x' nicht gefunden");
    tc.end_session();
    // Same connection as above, with no reconnect: the refusal can come only from checking the
    // credential again.
    EXPECT_EQ(ErrorFor(*c, R"({"action":"create_node"})"), "Nicht authentifiziert");
    EXPECT_FALSE(Ask(*c, R"({"action":"get_status"})", "initial_data").empty());
    EXPECT_EQ(mgr().NodeCount(), 0);
  }
}

TEST_F(LiveFeedTest, SendTransactionGoesThroughItsHandler) {
  // Written on a server thread before the reply is sent and read here only after the answer has
  // arrived.
  std::string seen;
  StartServer([&](ServerOptions& o) {
    o.feed_send_transaction = [&](std::string_view data,
                                  const std::function<void(std::string)>& reply) {
      seen = std::string(data);
      reply(R"({"type":"transaction_sent","tx_hash":"ab"})");
    };
  });
  auto c = Connect(kKey);
  const json::object sent =
      Ask(*c, R"({"action":"send_transaction","data":{"to":"zide00","amount":1.5}})",
          "transaction_sent");
  EXPECT_EQ(Str(sent, "tx_hash"), "ab");
  // The handler gets the text of `data` alone, without the enclosing action, so it parses as an
  // object of its own.
  EXPECT_EQ(FrameObject(seen).at("to").as_string(), "zide00");
}

TEST_F(LiveFeedTest, FaultInAnActionIsAnsweredAndTheConnectionGoesOn) {
  StartServer([&](ServerOptions& o) {
    // Throws without using `reply`, so the error the client sees must come from the feed.
    o.feed_send_transaction = [](std::string_view, const std::function<void(std::string)>&) {
      throw std::runtime_error("kaputt");
    };
  });
  auto c = Connect(kKey);
  EXPECT_EQ(ErrorFor(*c, R"({"action":"send_transaction","data":{}})"), "Interner Fehler");
  // The exception's text goes to the log; the client gets only the general message.
  EXPECT_EQ(CountLinesOf("Server", "PANIC in WS-Handler: kaputt"), 1);
  EXPECT_FALSE(Ask(*c, R"({"action":"get_status"})", "initial_data").empty());
}

TEST_F(LiveFeedTest, StatusLoopRestartsAfterAFault) {
  // Atomic because the test sets it while the status loop reads it on another thread.
  std::atomic<bool> fail_once{false};
  StartServer([&](ServerOptions& o) {
    o.dashboard_sources.strike_max = [&] {
      // exchange clears the flag as it reads it, so one build fails and the restarted loop
      // succeeds.
      if (fail_once.exchange(false)) throw std::runtime_error("kaputt");
      return 30;
    };
  });
  auto c = Connect();
  // Set only after Connect: initial_data carries the strike maximum too and would use up the
  // fault. The client is needed as well, since ticks without one build nothing.
  fail_once = true;
  clock_.Advance(kFeedStatusInterval);
  ASSERT_TRUE(network::testing::Eventually([&] {
    return CountLinesOf("Server", "PANIC in periodicStatusUpdates: kaputt — Neustart") == 1;
  }));
  // The restarted loop (after its back-off) ticks again.
  EXPECT_TRUE(AdvanceUntil([&] { return c->NextOfType("status_update", 5ms).has_value(); }, 500ms));
}

// Without a handler of its own the server's wallet send answers: its first refusal here.
TEST_F(LiveFeedTest, SendTransactionWithoutHandlerIsTheWalletSend) {
  StartServer();
  auto c = Connect(kKey);
  // No master password was set up in this test, so there is no unlocked wallet to send from.
  EXPECT_EQ(ErrorFor(*c, R"({"action":"send_transaction","data":{"to":"zide00","amount":1}})"),
            kWalletsLocked);
  // A `data` that is no object gets the same refusal, so the lock is checked before the content.
  EXPECT_EQ(ErrorFor(*c, R"({"action":"send_transaction","data":"no object"})"), kWalletsLocked);
}

TEST_F(LiveFeedTest, EventsInQueueOrderAndNotificationsWithTheirUnreadCount) {
  StartServer();
  auto c = Connect();
  for (const char* type : {"e1", "e2", "e3"}) {
    json::object data;
    data["n"] = type;
    // Pushed straight into the manager's queue, so no running node is needed.
    ASSERT_TRUE(mgr().events().TryPush({type, "a", data, clock_.Now()}));
  }
  // Each wait takes the oldest event left, so a swapped order would fail the type check. The
  // payload repeats the type to show that data stays with its event.
  for (const char* type : {"e1", "e2", "e3"}) {
    const json::object e = FrameObject(c->NextOfType("event"));
    ASSERT_FALSE(e.empty());
    const json::object& ev = e.at("event").as_object();
    EXPECT_EQ(Str(ev, "type"), type);
    EXPECT_EQ(Str(ev, "node_name"), "a");
    EXPECT_EQ(Str(ev.at("data").as_object(), "n"), type);
    EXPECT_FALSE(Str(ev, "timestamp").empty());
  }
  // Nothing marks a notification as read, so the count rises from 1 to 2, each message counting
  // itself. Waiting before the next one is added keeps the expected number definite.
  for (int unread = 1; unread <= 2; ++unread) {
    mgr().notifications().AddLocalOnly("info", "system", util::Format("T%d", unread), "m", "s");
    const json::object n = FrameObject(c->NextOfType("notification"));
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(Str(n.at("notification").as_object(), "title"), util::Format("T%d", unread));
    EXPECT_EQ(n.at("unread").to_number<int64_t>(), unread);
  }
}

TEST_F(LiveFeedTest, ClientThatStopsReadingIsDroppedWhileOthersKeepReceiving) {
  StartServer();
  auto reader = Connect();
  // Never reads and has a 4096-byte receive buffer, so the server's writes to it soon stall.
  WsClient stuck(server_->port(), WsOptions{{}, /*read=*/false, /*receive_buffer=*/4096});
  ASSERT_TRUE(stuck.ok());
  // A client that does not read cannot confirm its greeting, so its entry in the table is awaited
  // through the count.
  ASSERT_TRUE(network::testing::Eventually([&] { return feed().client_count() == 2; }));
  // Far more than the socket buffers of the stuck client hold.
  const std::string big = R"({"type":"big","fill":")" + std::string(1 << 20, 'z') + "\"}";
  constexpr int kFrames = 16;
  // About 16 MiB in all. The loop does not wait for delivery, since a broadcast only queues its
  // frames.
  for (int i = 0; i < kFrames; ++i) feed().BroadcastWSJSON(big);
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(reader->NextOfType("big", 30s)) << i;
  // Allows 30 s, well beyond the 5 s of kFeedWriteDeadline after which a stalled write ends the
  // connection.
  EXPECT_TRUE(network::testing::Eventually([&] { return feed().client_count() == 1; }, 30s));
  feed().BroadcastWSJSON(R"({"type":"after"})");
  EXPECT_TRUE(reader->NextOfType("after"));
}

TEST_F(LiveFeedTest, OversizedClientFrameClosesTheConnection) {
  StartServer();
  auto c = Connect();
  // Just under the limit is read (and refused as no message).
  EXPECT_EQ(ErrorFor(*c, std::string(kMaxFeedClientFrame - 16, 'x')), "Ungültige Nachricht");
  // The limit is 65536 bytes: the frame of 65520 above was answered, this one of 65537 ends the
  // connection.
  c->Send(std::string(kMaxFeedClientFrame + 1, 'x'));
  EXPECT_TRUE(c->WaitClosed());
  // Awaited separately, because the entry leaves the table only after the connection's read loop
  // has ended.
  EXPECT_TRUE(network::testing::Eventually([&] { return feed().client_count() == 0; }));
}

TEST_F(LiveFeedTest, FeedConnectionsCountTowardTheConnectionLimit) {
  StartServer([](ServerOptions& o) { o.max_connections = 2; });
  auto a = Connect();
  {
    // Lives in this inner block so that its destructor disconnects it, while `a` keeps its place.
    auto b = Connect();
    WsClient refused(server_->port());
    // `a` and `b` fill the limit of 2, so a third upgrade must fail.
    EXPECT_FALSE(refused.ok());
  }
  // A closed feed connection gives its place back.
  ASSERT_TRUE(network::testing::Eventually([&] { return feed().client_count() == 1; }));
  // Retried, because the place may come free slightly later than the table entry disappears.
  EXPECT_TRUE(network::testing::Eventually([&] { return WsClient(server_->port()).ok(); }));
}

TEST_F(LiveFeedTest, ShutdownClosesEveryConnection) {
  StartServer();
  auto a = Connect();
  // One connection with a credential and one without, as shutdown must close both kinds.
  auto b = Connect(kKey);
  server_->Stop();
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b->WaitClosed());
}

}  // namespace
}  // namespace zovuduv::api
