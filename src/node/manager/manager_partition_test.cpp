// Five nodes of three processes on one in-memory network: a manager with three nodes over one
// shared database and two managers with one node each, started as at start-up (node folders
// restored, the peer loops running), in a full mesh on one fake clock. A partition splits the
// three from the two, each side extends its own chain, and after the partition heals every
// node must end on the chain of the larger side.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/env.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/wallet/test_wallets.h"
#include "logging/logger.h"
#include "network/messages.h"
#include "network/test_support.h"
#include "node/instance/test_block_maker.h"
#include "node/instance/wallet_backup.h"
#include "node/manager/manager.h"
#include "node/manager/manager_test_support.h"
#include "p2p/mem_host.h"
#include "ruriro/tasks.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::node {
namespace {

using testing::TestBlockMaker;

class PartitionHealTest : public ::testing::Test {
 protected:
  struct Process {
    std::unique_ptr<testsupport::TempDir> dir;
    std::unique_ptr<Manager> mgr;
  };

  ~PartitionHealTest() override {
    // The managers (and their chains) go before the group that runs the chains' refresh
    // tasks, the network and the clock.
    for (Process& p : processes_) p.mgr.reset();
  }

  NodeOptions Template() {
    NodeOptions o;
    o.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts) {
      return net_.NewHost(key, std::move(opts));
    };
    o.host.seed_sources = [] { return network::SeedSources{}; };
    o.host.mdns = network::testing::SilentMdnsStarter();
    o.chain_loader = [this, open = OpenChainOnly(&clock_)](
                         const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      ZV_ASSIGN_OR_RETURN(std::unique_ptr<core::Blockchain> c, open(r));
      c->SetBackgroundTasks(&chain_tasks_);
      ZV_RETURN_IF_ERROR(c->InitBlockchainV2(core::CreateGenesisBlock()));
      return c;
    };
    return o;
  }

  // A process whose data folder holds a validator node folder per name (test wallets from
  // `first_wallet` on), restored as at start-up.
  Manager& StartProcess(const std::vector<std::string>& names, size_t first_wallet) {
    Process p;
    p.dir = std::make_unique<testsupport::TempDir>("partition");
    testing::WriteValidatorFolders(*p.dir, names, first_wallet);
    ManagerOptions o;
    o.clock = &clock_;
    o.node_options = Template();
    p.mgr = std::make_unique<Manager>(std::move(o));
    EXPECT_EQ(p.mgr->RestoreNodes(p.dir->path()), static_cast<int>(names.size()));
    for (const std::string& n : names) {
      auto node = p.mgr->GetNode(n);
      EXPECT_TRUE(node.ok()) << n;
      if (node.ok()) nodes_.push_back(*node);
    }
    processes_.push_back(std::move(p));
    return *processes_.back().mgr;
  }

  NodePtr N(const std::string& name) const {
    for (const NodePtr& n : nodes_) {
      if (n->name() == name) return n;
    }
    ADD_FAILURE() << "no node " << name;
    return nullptr;
  }
  std::vector<p2p::PeerId> Ids(const std::vector<std::string>& names) const {
    std::vector<p2p::PeerId> out;
    for (const std::string& n : names) out.push_back(N(n)->host()->host().id());
    return out;
  }

  // Whether `n` holds the handshake of `other` on a live connection.
  static bool HasMet(const Node& n, const Node& other) {
    const p2p::PeerId id = other.host()->host().id();
    if (!n.host()->host().IsConnected(id)) return false;
    for (const network::PeerInfo& p : n.host()->tables().GetConnectedPeers()) {
      if (p.id == id && p.node_name == other.name()) return true;
    }
    return false;
  }
  // Every node has met every other one.
  bool MeshComplete() const {
    for (const NodePtr& n : nodes_) {
      for (const NodePtr& other : nodes_) {
        if (other != n && !HasMet(*n, *other)) return false;
      }
    }
    return true;
  }

  // Dials every pair and waits until each side has the other's handshake.
  void ConnectMesh() {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      for (size_t j = i + 1; j < nodes_.size(); ++j) {
        p2p::Host& b = nodes_[j]->host()->host();
        ASSERT_TRUE(nodes_[i]->host()->host().Connect(p2p::AddrInfo{b.id(), b.ListenAddrs()}).ok());
      }
    }
    ASSERT_TRUE(DriveUntil([&] { return MeshComplete(); }, std::chrono::minutes(5)));
  }

  // Moves the fake clock on in small steps until `pred` holds (at most `limit` of it).
  // Every step gives the nodes' tasks (handshakes, pings, reconnects, block requests) real
  // time to react; the steps are small so that the 10 s limits of stream opening and writing
  // stay about a second of real time even when the machine is busy.
  template <typename Pred>
  bool DriveUntil(Pred pred, util::Nanos limit = std::chrono::minutes(20)) {
    for (int i = 0; i < limit / std::chrono::milliseconds(100); ++i) {
      if (pred()) return true;
      clock_.Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  // `producer` made `block`: its chain takes it, its manager hands it to its siblings, and it
  // announces it to its peers, as a committed block is.
  void Mine(const NodePtr& producer, const core::Block& block) {
    ASSERT_TRUE(producer->chain()->AddBlock(block).ok()) << block.index;
    producer->callbacks().on_block_mined(block, producer->name());
    network::ProtocolHandler* p = producer->protocol();
    ASSERT_NE(p, nullptr);
    auto m = p->CreateMessage(network::msg::kNewBlock, network::BlockPayload{block});
    ASSERT_TRUE(m.ok());
    m->chain_height = producer->chain()->GetHeight();
    m->last_block_hash = block.hash;
    m->sender_role = producer->role();
    p->BroadcastMessage(*m);
  }

  bool AllOnTip(const std::vector<std::string>& names, const core::Block& tip) const {
    for (const std::string& name : names) {
      const std::optional<core::Block> last = N(name)->chain()->GetLastBlock();
      if (!last || last->hash != tip.hash) return false;
    }
    return true;
  }

  int LogsOf(std::string_view component, std::string_view text) const {
    int n = 0;
    for (const auto& e : logging::GlobalLogger().GetRecentLogs(5000)) {
      if (e == log_mark_) break;
      n += e->component == component && e->message.find(text) != std::string::npos;
    }
    return n;
  }

  const logging::EntryPtr log_mark_ = [] {
    auto newest = logging::GlobalLogger().GetRecentLogs(1);
    return newest.empty() ? nullptr : newest.front();
  }();
  config::ScopedEnvSettings env_{config::EnvSettings{}};
  util::FakeClock clock_{util::WallTime(std::chrono::seconds(testing::kMakerNow))};
  p2p::MemNetwork net_{&clock_};
  ruriro::TaskGroup chain_tasks_{&clock_};
  testsupport::TempDir maker_dir_{"partition-maker"};
  TestBlockMaker maker_{maker_dir_.File("main")};
  std::vector<NodePtr> nodes_;
  std::vector<Process> processes_;
};

TEST_F(PartitionHealTest, AllFiveEndOnTheMajorityChain) {
  const std::vector<std::string> big = {"A", "B", "C"};
  const std::vector<std::string> small = {"D", "E"};
  const std::vector<std::string> all = {"A", "B", "C", "D", "E"};
  Manager& m1 = StartProcess(big, 21);
  StartProcess({"D"}, 24);
  StartProcess({"E"}, 25);
  ASSERT_EQ(nodes_.size(), 5u);

  // One chain of ten blocks everywhere.
  maker_.Extend(9);
  for (const NodePtr& n : nodes_) {
    ASSERT_TRUE(TestBlockMaker::Feed(*n->chain(), maker_.blocks()).ok()) << n->name();
  }
  ConnectMesh();

  // Cut; each side grows its own chain from block #9.
  net_.Partition(Ids(big), Ids(small));
  ASSERT_TRUE(network::testing::Eventually([&] {
    for (const std::string& name : big) {
      for (const p2p::PeerId& id : Ids(small)) {
        if (N(name)->host()->host().IsConnected(id)) return false;
      }
    }
    return true;
  }));
  std::unique_ptr<TestBlockMaker> minority =
      maker_.Branch(maker_.Height(), maker_dir_.File("minority"), "minority-miner");
  for (int i = 0; i < 6; ++i) Mine(N("A"), maker_.Next());
  for (int i = 0; i < 3; ++i) Mine(N("D"), minority->Next());
  ASSERT_TRUE(network::testing::Eventually([&] { return AllOnTip(big, maker_.Tip()); }));
  ASSERT_TRUE(network::testing::Eventually([&] { return AllOnTip(small, minority->Tip()); }));
  ASSERT_EQ(N("D")->chain()->GetHeight(), 13u);

  // Heal: nobody dials by hand; the hosts' reconnects and the peer loops bring them together.
  net_.Heal();
  const util::MonoTime healed = clock_.MonotonicNow();
  ASSERT_TRUE(DriveUntil([&] { return AllOnTip(all, maker_.Tip()); }))
      << "D at " << N("D")->chain()->GetHeight() << ", E at " << N("E")->chain()->GetHeight();
  // A few ping rounds of 30 s, however slowly the tasks ran between the clock's steps.
  EXPECT_LT(clock_.MonotonicNow() - healed, std::chrono::minutes(10));

  const std::string state = N("A")->chain()->ComputeStateHash();
  for (const std::string& name : all) {
    EXPECT_EQ(N(name)->chain()->GetHeight(), 16u) << name;
    EXPECT_EQ(N(name)->chain()->ComputeStateHash(), state) << name;
  }
  // The shared database holds the winning chain, each block once.
  std::shared_ptr<core::BlockDB> db = m1.SharedBlockDB();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Count(), 16u);
  for (uint64_t h = 0; h < 16; ++h) {
    util::Result<core::Block> b = db->Get(h);
    ASSERT_TRUE(b.ok()) << h;
    EXPECT_EQ(b->hash, maker_.blocks()[h].hash) << h;
  }
  // The small side repaired its fork; no honest peer was banned. The repair logs its success
  // just after the swapped chain becomes visible, so its line may trail the tip by a moment.
  for (const std::string& name : small) {
    EXPECT_TRUE(network::testing::Eventually([&] {
      return LogsOf(name, "Fork-Repair erfolgreich: Common Ancestor bei #9, neue Hoehe: 16") >= 1;
    })) << name;
  }
  for (const std::string& name : big) EXPECT_EQ(LogsOf(name, "Fork-Repair"), 0) << name;
  for (const NodePtr& n : nodes_) {
    for (const NodePtr& other : nodes_) {
      if (other != n) {
        EXPECT_FALSE(n->host()->tables().IsBanned(other->host()->host().id()))
            << n->name() << " banned " << other->name();
      }
    }
  }
}

}  // namespace
}  // namespace zovuduv::node
