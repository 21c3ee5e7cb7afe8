// Fixture of the local distribution, relay and sibling-sync tests: a manager whose relay is its
// own (the node callbacks reach its distribution), over real chains that start from the
// network's genesis block, on a fake clock late enough for the test block maker's blocks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "node/instance/test_block_maker.h"
#include "node/manager/manager.h"
#include "node/manager/manager_shared_db.h"
#include "node/manager/manager_test_support.h"
#include "ruriro/tasks.h"

namespace zovuduv::node::testing {

class LocalRelayTest : public ManagerTest {
 protected:
  LocalRelayTest() {
    clock_.SetWall(util::WallTime(std::chrono::seconds(kMakerNow)));
    loader_ = [this, open = OpenChainOnly(&clock_)](
                  const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      ZV_ASSIGN_OR_RETURN(std::unique_ptr<core::Blockchain> c, open(r));
      // The snapshot refresh sleeps on the fake clock; a group of the test ends it.
      c->SetBackgroundTasks(&chain_tasks_);
      ZV_RETURN_IF_ERROR(c->InitBlockchainV2(core::CreateGenesisBlock()));
      return c;
    };
    ManagerOptions o;
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    o.services = rec_->AsServices(rec_);
    o.services.relay = nullptr;  // the manager's own relay
    mgr_ = std::make_unique<Manager>(std::move(o));
    mgr_->set_data_dir(tmp_.path());
  }

  // The chains go before the group that runs their refresh tasks, and it before the clock.
  ~LocalRelayTest() override { mgr_.reset(); }

  // Makes every node created afterwards use "<data>/blocks.db".
  void UseSharedDB() { mgr().InitSharedBlockDB(tmp_.path(), {}); }

  // Nodes named `names` (wallets 0, 1, ...).
  std::vector<NodePtr> CreateAll(const std::vector<std::string>& names) {
    std::vector<NodePtr> out;
    for (size_t i = 0; i < names.size(); ++i) out.push_back(Create(names[i], "peer", i));
    return out;
  }

  static void Feed(const NodePtr& node, const std::vector<core::Block>& blocks) {
    for (const core::Block& b : blocks) {
      if (b.index < node->chain()->GetHeight()) continue;
      ASSERT_TRUE(node->chain()->AddBlock(b).ok()) << "block " << b.index;
    }
  }

  // The structured fields of the newest line of this test with `message`; empty when none.
  boost::json::object FieldsOf(std::string_view message) const {
    for (const auto& e : LogsOfThisTest()) {
      if (e->message == message && e->fields) return *e->fields;
    }
    return {};
  }

  ruriro::TaskGroup chain_tasks_{&clock_};
  testsupport::TempDir maker_dir_{"maker"};
  TestBlockMaker maker_{maker_dir_.File("main")};
};

}  // namespace zovuduv::node::testing
