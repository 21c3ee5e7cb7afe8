// Prepares a data folder as a host that has run for a while leaves it: `validators` validator
// nodes (1 unless given, at most 3), made as the program makes them, over one chain that holds
// the genesis block of the current network phase and `blocks` more, each mined by the first
// node ("fixture") with its coinbase to it, 30 s apart up to a slot before now. The program
// restores them at its next start. For the whole-network tests only; run it on a host of its
// own (its nodes open their P2P ports while they exist).
//
// usage: make_fixture_chain <data folder> <blocks> [validators]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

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
  const int validators = argc == 4 ? std::atoi(argv[3]) : 1;
  if ((argc != 3 && argc != 4) || std::atoi(argv[2]) <= 0 || validators < 1 ||
      validators > node::kMaxLocalNodes) {
    std::fprintf(stderr, "usage: make_fixture_chain <data folder> <blocks> [validators]\n");
    return 2;
  }
  const std::string data_dir = argv[1];
  const int blocks = std::atoi(argv[2]);
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  core::SetGenesisTimestamp(config::CurrentPhase().genesis_timestamp);

  std::unique_ptr<node::Manager> manager = node::Manager::NewManager(0, {});
  manager->set_data_dir(data_dir);
  // Each node keeps its chain in a folder of its own, as after the program's first run.
  std::vector<node::NodePtr> nodes;
  for (int i = 0; i < validators; ++i) {
    config::Config cfg;
    if (i == 0) cfg.node_name = "fixture";
    cfg.role = "validator";
    cfg.data_dir = data_dir;
    util::Result<node::NodePtr> made = manager->CreateNode(std::move(cfg));
    if (!made.ok()) return Fail("node " + std::to_string(i + 1) + ": " + made.error().message());
    if ((*made)->chain() == nullptr) return Fail("node without chain");
    nodes.push_back(*made);
  }
  const node::NodePtr& n = nodes.front();
  core::Blockchain* chain = n->chain();
  // The blocks sit on the slot grid and end a slot before now: a chain ending in the past
  // would have its validators fill every slot since at once, with block times no transaction
  // made now fits into.
  const std::optional<core::Block> genesis = chain->GetLastBlock();
  if (!genesis) return Fail("chain without genesis");
  const int64_t latest_first = static_cast<int64_t>(std::time(nullptr)) - 30 * (blocks + 1);
  int64_t first = genesis->timestamp + 30;
  if (latest_first > first) first += (latest_first - first) / 30 * 30;
  for (int i = 0; i < blocks; ++i) {
    const std::optional<core::Block> tip = chain->GetLastBlock();
    if (!tip) return Fail("chain without tip");
    core::Block b;
    b.index = tip->index + 1;
    b.timestamp = first + 30 * i;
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
    for (const node::NodePtr& each : nodes) {
      if (util::Result<> r = each->chain()->AddBlock(b); !r.ok()) {
        return Fail("block " + std::to_string(b.index) + " on " + each->name() + ": " +
                    r.error().message());
      }
    }
  }
  const uint64_t height = chain->GetHeight();
  manager->StopAll();
  manager.reset();
  std::printf("%llu\n", static_cast<unsigned long long>(height));
  return 0;
}
