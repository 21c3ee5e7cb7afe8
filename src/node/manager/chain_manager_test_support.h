// A manager fixture whose nodes hold real chains (each with its own database) filled from one
// test block maker, with the fake clock at a time after every made block.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/block/genesis.h"
#include "node/instance/test_block_maker.h"
#include "node/manager/manager_test_support.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::node::testing {

class ChainManagerTest : public ManagerTest {
 protected:
  ChainManagerTest() {
    clock_.SetWall(util::WallTime(std::chrono::seconds(kMakerNow)));
    loader_ = [this](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      core::BlockchainOptions co;
      co.clock = &clock_;
      auto chain = core::Blockchain::WithOwnDB(r.node_dir, std::move(co));
      ZV_RETURN_IF_ERROR(chain->InitBlockchainV2(core::CreateGenesisBlock()));
      return chain;
    };
  }

  // A node whose chain holds the maker's first `blocks` blocks.
  NodePtr Local(const std::string& name, uint64_t blocks, size_t wallet = 0) {
    NodePtr n = Create(name, "peer", wallet);
    if (n == nullptr) return nullptr;
    while (maker_.Height() < blocks) maker_.Next();
    const std::vector<core::Block>& run = maker_.blocks();
    EXPECT_TRUE(
        TestBlockMaker::Feed(*n->chain(), std::span<const core::Block>(run.data(), blocks)).ok());
    return n;
  }

  testsupport::TempDir maker_dir_{"chainmaker"};
  TestBlockMaker maker_{maker_dir_.File("maker")};
};

}  // namespace zovuduv::node::testing
