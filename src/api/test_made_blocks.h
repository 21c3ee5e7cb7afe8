// Valid blocks for the chain route tests, made once per test program by one block maker (making
// them is the slow part), and a node fixture whose chains take them as one batch. Tests only.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/instance/test_block_maker.h"
#include "node/manager/chain_manager_test_support.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::api::testing {

// The first `n` made blocks (genesis first). The maker's folder is in memory where the system
// has one, since the maker syncs every block to disk.
inline const std::vector<core::Block>& MadeBlocks(uint64_t n) {
  struct Folder {
    Folder() {
      std::string tmpl = "/dev/shm/zovuduv-made-blocks-XXXXXX";
      if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~Folder() {
      if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::string path;
  };
  static Folder shm;
  static testsupport::TempDir dir("made-blocks");
  static node::testing::TestBlockMaker maker((shm.path.empty() ? dir.path() : shm.path) + "/maker");
  while (maker.Height() < n) maker.Next();
  return maker.blocks();
}

// A copy: the list grows as more blocks are made.
inline core::Block Made(uint64_t i) { return MadeBlocks(i + 1)[i]; }

// Appends the made blocks from the chain's height up to `blocks` as one trusted batch.
inline void ExtendTo(core::Blockchain& chain, uint64_t blocks) {
  const std::vector<core::Block>& made = MadeBlocks(blocks);
  const auto from = static_cast<std::ptrdiff_t>(chain.GetHeight());
  if (from >= static_cast<std::ptrdiff_t>(blocks)) return;
  std::vector<core::Block> run(made.begin() + from,
                               made.begin() + static_cast<std::ptrdiff_t>(blocks));
  const auto r = chain.AddBlockBatch(std::move(run), /*structure_only=*/true);
  EXPECT_FALSE(r.error.has_value()) << r.error->message();
}

class MadeChainTest : public node::testing::ChainManagerTest {
 protected:
  // A node whose chain holds the first `blocks` made blocks.
  node::NodePtr Local(const std::string& name, uint64_t blocks, size_t wallet = 0) {
    node::NodePtr n = Create(name, "peer", wallet);
    if (n == nullptr) return nullptr;
    ExtendTo(*n->chain(), blocks);
    return n;
  }
};

}  // namespace zovuduv::api::testing
