// A listening server hands the manager its notification broadcast: a notification added
// locally reaches the peers of one local node.
#include <gtest/gtest.h>

#include <memory>

#include "api/server.h"
#include "api/test_server.h"
#include "config/env.h"
#include "core/update/test_proposals.h"
#include "logging/logger.h"
#include "node/instance/peer_flow_test_support.h"
#include "node/manager/manager_test_support.h"
#include "node/update/update_service.h"

namespace zovuduv::api {
namespace {

class ServerRelayHooksTest : public node::testing::ManagerTest {};

TEST_F(ServerRelayHooksTest, LocalNotificationsGoToThePeersOnceTheServerListens) {
  node::NodePtr a1 = Create("a1", "peer", 0);
  node::NodePtr a2 = Create("a2", "peer", 1);
  ASSERT_NE(a1, nullptr);
  ASSERT_NE(a2, nullptr);
  auto peer = std::make_unique<node::testing::RawPeer>(net_, &clock_, "beobachter");
  for (const node::NodePtr& n : {a1, a2}) {
    peer->Connect(*n);
    peer->Send(*n, network::msg::kHandshake, peer->Handshake(core::testing::TestWallet(6), 1, ""),
               1);
    peer->PingAndWait(*n);
  }
  // Before the server listens nothing is sent.
  mgr().notifications().AddLocal("info", "system", "Vorher", "Text", "test", "");
  peer->PingAndWait(*a1);
  EXPECT_EQ(peer->Count(network::msg::kNotification), 0u);

  ServerOptions o = testing::FastOptions();
  o.node_manager = &mgr();
  o.clock = &clock_;
  auto server = std::make_unique<testing::TestServer>(std::move(o));
  ASSERT_TRUE(server->listen.ok());
  mgr().notifications().AddLocal("info", "system", "Nachher", "Text", "test", "");
  ASSERT_TRUE(peer->WaitFor(network::msg::kNotification));
  peer->PingAndWait(*a1);
  peer->PingAndWait(*a2);
  ASSERT_EQ(peer->Count(network::msg::kNotification), 1u);
  EXPECT_EQ(peer->Received(network::msg::kNotification)[0]
                .PayloadAs<network::NotificationPayload>()
                ->title,
            "Nachher");
  server.reset();
  peer.reset();
}

// Whether `text` was logged after the line `marker`.
bool LoggedSince(const std::string& marker, std::string_view text) {
  for (const auto& e : logging::GlobalLogger().GetRecentLogs(1000)) {
    if (e->message == marker) return false;
    if (e->message == text) return true;
  }
  return false;
}

// A founder-signed proposal from a peer, accepted by the manager, starts the automatic update
// of the server (here it ends at the download, which no source can serve).
TEST_F(ServerRelayHooksTest, APeersAcceptedProposalStartsTheAutomaticUpdate) {
  config::ScopedEnvSettings env{config::EnvSettings{}};
  node::UpdateServiceOptions u;
  u.data_dir = tmp_.path();
  u.founder = core::testing::TestFounderKey();
  u.clock = &clock_;
  u.env = [](const char*) { return std::optional<std::string>(); };
  u.program_path = [this]() -> util::Result<std::string> { return tmp_.File("zovuduv"); };
  std::shared_ptr<node::UpdateService> updates = node::MakeUpdateService(u);
  {
    node::ManagerOptions o;
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    o.services = rec_->AsServices(rec_);
    o.services.updater = updates;
    o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    mgr_ = std::make_unique<node::Manager>(std::move(o));
    mgr_->set_data_dir(tmp_.path());
  }
  node::NodePtr a1 = Create("a1", "peer", 0);
  ASSERT_NE(a1, nullptr);
  ServerOptions o = testing::FastOptions();
  o.node_manager = &mgr();
  o.clock = &clock_;
  o.updates = updates;
  o.graceful_restart = [](const std::string&) {};
  auto server = std::make_unique<testing::TestServer>(std::move(o));
  ASSERT_TRUE(server->listen.ok());

  auto peer = std::make_unique<node::testing::RawPeer>(net_, &clock_, "beobachter");
  peer->Connect(*a1);
  peer->Send(*a1, network::msg::kHandshake, peer->Handshake(core::testing::TestWallet(6), 1, ""),
             1);
  peer->PingAndWait(*a1);
  const core::UpdateProposal p = core::testing::SignedProposal("99.0.0");
  const std::string marker = "relay-hooks-proposal-test";
  logging::Info(logging::kCatSystem, "Test", "%s", marker);
  peer->Send(*a1, network::msg::kUpdateProposal, network::UpdateProposalPayload{p.ToJson()}, 1);
  EXPECT_TRUE(network::testing::Eventually([&] {
    return LoggedSince(marker,
                       "Auto-Update Parallel-Prepare: Alle Download-Quellen fehlgeschlagen — "
                       "Update abgebrochen");
  }));
  EXPECT_TRUE(LoggedSince(
      marker, "Auto-Update: v99.0.0 erkannt — Kaskadiertes Rolling Update wird geplant"));
  EXPECT_EQ(updates->ActiveVersion(), "99.0.0");
  server.reset();
  peer.reset();
}

}  // namespace
}  // namespace zovuduv::api
