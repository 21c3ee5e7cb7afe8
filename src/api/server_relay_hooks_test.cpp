// A listening server hands the manager its notification broadcast: a notification added
// locally reaches the peers of one local node.
#include <gtest/gtest.h>

#include <memory>

#include "api/server.h"
#include "api/test_server.h"
#include "node/instance/peer_flow_test_support.h"
#include "node/manager/manager_test_support.h"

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

}  // namespace
}  // namespace zovuduv::api
