// Benchmark support: the options of a manager whose nodes talk over an in-memory network and
// each open a fresh chain from the genesis block, so benchmarks of several nodes build them
// alike.
//
// Ownership: `clock`, `net` and `chain_tasks` are borrowed and must outlive the manager.
#pragma once

#include <memory>
#include <utility>

#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "network/test_support.h"
#include "node/manager/manager.h"
#include "p2p/mem_host.h"
#include "ruriro/tasks.h"
#include "util/clock.h"

namespace zovuduv::bench {

inline node::ManagerOptions MemNetManagerOptions(util::FakeClock* clock, p2p::MemNetwork* net,
                                                 ruriro::TaskGroup* chain_tasks) {
  node::ManagerOptions o;
  o.clock = clock;
  o.node_options.host.factory = [net](const p2p::PrivateKey& key, p2p::HostOptions opts) {
    return net->NewHost(key, std::move(opts));
  };
  o.node_options.host.seed_sources = [] { return network::SeedSources{}; };
  o.node_options.host.mdns = network::testing::SilentMdnsStarter();
  o.node_options.chain_loader =
      [chain_tasks, open = node::OpenChainOnly(clock)](
          const node::ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<core::Blockchain> c, open(r));
    c->SetBackgroundTasks(chain_tasks);
    ZV_RETURN_IF_ERROR(c->InitBlockchainV2(core::CreateGenesisBlock()));
    return c;
  };
  return o;
}

}  // namespace zovuduv::bench
