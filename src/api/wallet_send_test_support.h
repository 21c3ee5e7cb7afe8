// Fixtures of the wallet and send route tests: a real server over two local nodes with real
// chains, the master password set up and the wallets unlocked. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/test_client.h"
#include "api/test_json.h"
#include "api/test_server.h"
#include "api/wallet_lock.h"
#include "api/wallet_send.h"
#include "core/security/test_support.h"
#include "core/wallet/test_wallets.h"
#include "node/manager/local_relay_test_support.h"
#include "util/json.h"

namespace zovuduv::api::testing {

namespace json = boost::json;

inline constexpr char kSendPassword[] = "send-master-pw";

// Two local nodes over one database holding a few of the maker's blocks: "alpha" holds the
// maker's coinbase wallet (so it has coins), "bravo" another. A real server reads them, with
// the master password set up and the wallets unlocked.
class WalletSendTest : public node::testing::LocalRelayTest {
 protected:
  void SetUp() override {
    UseSharedDB();
    alpha_ = Create("alpha", "peer", 0);
    bravo_ = Create("bravo", "peer", 1);
    ASSERT_NE(alpha_, nullptr);
    ASSERT_NE(bravo_, nullptr);
    const std::vector<core::Block> run = maker_.Extend(3);
    Feed(alpha_, run);
    Feed(bravo_, run);
    StartServer(&mgr());
    const WalletReply set_up = server_->server->wallet_lock().Setup(kSendPassword);
    ASSERT_EQ(set_up.status, 200) << set_up.error;
  }
  void StartServer(node::Manager* m) {
    ServerOptions o = FastOptions();
    o.node_manager = m;
    o.clock = &clock_;
    server_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_TRUE(server_->listen.ok());
  }
  Reply Post(const std::string& path, const std::string& body) {
    return Fetch(server_->port(), "POST", path, kJsonKey, body);
  }
  Reply Get(const std::string& target) { return Fetch(server_->port(), "GET", target, kJsonKey); }
  // A send body with the password and the given fields ("key":value pairs).
  static std::string SendBody(const std::string& fields) {
    return std::string("{\"password\":\"") + kSendPassword + "\"" + (fields.empty() ? "" : ",") +
           fields + "}";
  }
  std::string Alpha() const { return alpha_->address(); }
  std::string Bravo() const { return bravo_->address(); }
  uint64_t Balance(const std::string& a) const { return alpha_->chain()->GetBalance(a); }
  static bool InPool(const node::NodePtr& n, const std::string& hash) {
    for (const core::Transaction& t : n->chain()->Pool().Pending()) {
      if (t.hash == hash) return true;
    }
    return false;
  }
  static std::optional<core::Transaction> Pooled(const node::NodePtr& n, const std::string& hash) {
    for (const core::Transaction& t : n->chain()->Pool().Pending()) {
      if (t.hash == hash) return t;
    }
    return std::nullopt;
  }
  int Broadcasts() const { return CountLogs("an alle Peers gebroadcastet"); }

  core::testing::ScopedFastKdf fast_kdf_;
  node::NodePtr alpha_;
  node::NodePtr bravo_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace zovuduv::api::testing
