// Prepares a data folder as a node that has run for a while leaves it: one validator node,
// made as the program makes it, whose chain holds the genesis block of the current network
// phase and `blocks` more, each with its coinbase, 30 s apart. The program restores it at its
// next start. For the whole-network tests only; run it on a host of its own (its node opens
// its P2P port while it exists).
//
// usage: make_fixture_chain <data folder> <blocks>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/emission.h"
#include "config/phase.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "util/console.h"

namespace {

using namespace zovuduv;

int Fail(const std::string& what) {
  std::fprintf(stderr, "make_fixture_chain: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::atoi(argv[2]) <= 0) {
    std::fprintf(stderr, "usage: make_fixture_chain <data folder> <blocks>\n");
    return 2;
  }
  const std::string data_dir = argv[1];
  const int blocks = std::atoi(argv[2]);
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  core::SetGenesisTimestamp(config::CurrentPhase().genesis_timestamp);

  std::unique_ptr<node::Manager> manager = node::Manager::NewManager(0, {});
  manager->set_data_dir(data_dir);
  config::Config cfg;
  cfg.node_name = "fixture";
  cfg.role = "validator";
  cfg.data_dir = data_dir;
  util::Result<node::NodePtr> made = manager->CreateNode(std::move(cfg));
  if (!made.ok()) return Fail("node: " + made.error().message());
  const node::NodePtr& n = *made;
  core::Blockchain* chain = n->chain();
  if (chain == nullptr) return Fail("node without chain");
  for (int i = 0; i < blocks; ++i) {
    const std::optional<core::Block> tip = chain->GetLastBlock();
    if (!tip) return Fail("chain without tip");
    core::Block b;
    b.index = tip->index + 1;
    b.timestamp = tip->timestamp + 30;
    b.prev_hash = tip->hash;
    b.miner_name = n->name();
    b.miner_address = n->address();
    b.difficulty = 1;
    core::Transaction cb;
    cb.type = std::string(core::kTxCoinbase);
    cb.to = n->address();
    cb.amount = config::CalculateBlockReward(b.index);
    cb.timestamp = b.timestamp;
    cb.nonce = b.index;
    cb.hash = cb.CalculateHash();
    b.transactions.push_back(cb);
    b.transactions_null = false;
    b.merkle_root = b.CalculateMerkleRoot();
    b.hash = b.CalculateHash();
    if (util::Result<> r = chain->AddBlock(b); !r.ok()) {
      return Fail("block " + std::to_string(b.index) + ": " + r.error().message());
    }
  }
  const uint64_t height = chain->GetHeight();
  manager->StopAll();
  manager.reset();
  std::printf("%llu\n", static_cast<unsigned long long>(height));
  return 0;
}
