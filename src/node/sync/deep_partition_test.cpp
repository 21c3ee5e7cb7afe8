// A deep partition heals: five one-node processes on one in-memory network and one fake clock,
// each with the sync service attached as the program attaches it, four of them serving their
// API as configured seeds (three on the larger side, one on the smaller). A cut splits the
// three from the two, in the P2P network and between the seeds, until each side is 250 blocks
// past the fork. After the heal the smaller side must refuse the deep rollback the peers'
// blocks ask for, learn from the seed quorum that it is on a minority fork, and follow the
// larger side's chain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/env.h"
#include "config/machine.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "httpclient/client.h"
#include "logging/logger.h"
#include "network/messages.h"
#include "network/test_support.h"
#include "node/instance/test_block_maker.h"
#include "node/manager/manager.h"
#include "node/manager/manager_test_support.h"
#include "node/sync/chain_sync.h"
#include "node/sync/seed_fixtures_test_support.h"
#include "p2p/mem_host.h"
#include "ruriro/tasks.h"
#include "testsupport/temp_dir.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using testing::TestBlockMaker;

constexpr uint64_t kForkDepth = 250;

// The seeds' HTTP side of the cut: while `cut` is set, a process reaches only the seeds of its
// own side. Forwards to `inner`, which the fixture sets before any request is made.
class CutClient : public httpclient::Client {
 public:
  CutClient(const std::atomic<bool>* cut, std::set<std::string> own_side)
      : cut_(cut), own_side_(std::move(own_side)) {}

  void SetInner(std::shared_ptr<httpclient::Client> inner) { inner_ = std::move(inner); }

  util::Result<httpclient::Response> Do(const httpclient::Request& r) override {
    if (!Reachable(r.url)) return util::Error("connection refused");
    return inner_->Do(r);
  }
  util::Result<httpclient::Response> Stream(const httpclient::Request& r,
                                            const httpclient::BodySink& sink) override {
    if (!Reachable(r.url)) return util::Error("connection refused");
    return inner_->Stream(r, sink);
  }

 private:
  bool Reachable(const std::string& url) const {
    if (!cut_->load()) return true;
    for (const std::string& host : own_side_) {
      if (url.starts_with("http://" + host + ":")) return true;
    }
    return false;
  }

  const std::atomic<bool>* cut_;
  const std::set<std::string> own_side_;
  std::shared_ptr<httpclient::Client> inner_;
};

std::string SeedHost(int i) { return util::Format("198.18.0.%d", i); }

class DeepPartitionTest : public ::testing::Test {
 protected:
  struct Process {
    std::unique_ptr<testsupport::TempDir> dir;
    std::shared_ptr<CutClient> http;
    SyncParts parts;
    std::unique_ptr<Manager> mgr;
    std::unique_ptr<api::testing::TestServer> seed;
    NodePtr node;
  };

  ~DeepPartitionTest() override {
    // The seeds read their managers; the managers (and their chains) go before the group that
    // runs the chains' refresh tasks, the network and the clock.
    for (Process& p : processes_) p.seed.reset();
    for (Process& p : processes_) p.mgr.reset();
    core::SetGenesisTimestamp(core::kDefaultGenesisTimestamp);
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

  // A process with one validator node `name` (test wallet `wallet`) whose HTTP reaches the
  // seeds `own_side` while the cut holds; not yet restored.
  void AddProcess(const std::string& name, size_t wallet, std::set<std::string> own_side) {
    Process p;
    p.dir = std::make_unique<testsupport::TempDir>("deep-partition");
    testing::WriteValidatorFolders(*p.dir, {name}, wallet);
    p.http = std::make_shared<CutClient>(&http_cut_, std::move(own_side));
    SyncServiceOptions so;
    so.http = p.http;
    so.page_http = p.http;
    p.parts = MakeSyncParts(std::move(so));
    ManagerOptions o;
    o.clock = &clock_;
    o.node_options = Template();
    o.services.chain_sync = p.parts.chain_sync;
    p.mgr = std::make_unique<Manager>(std::move(o));
    p.mgr->set_data_dir(p.dir->path());
    p.parts.service->Attach(p.mgr.get());
    p.mgr->SetChainSyncServices(p.parts.chain_sync_services, p.parts.service->http());
    processes_.push_back(std::move(p));
  }

  // Seeds 1 to 4 serve the API of the first four processes; then every process is restored
  // as at start-up.
  void StartAll() {
    std::map<int, int> ports;
    for (int i = 1; i <= 4; ++i) {
      Process& p = processes_[static_cast<size_t>(i - 1)];
      p.seed = testing::HonestSeed(*p.mgr, &clock_);
      ports[i] = p.seed->port();
    }
    const std::shared_ptr<httpclient::Client> real = testing::SeedClient(ports);
    ASSERT_NE(real, nullptr);
    for (Process& p : processes_) p.http->SetInner(real);
    restored_ = clock_.MonotonicNow();
    for (Process& p : processes_) {
      ASSERT_EQ(p.mgr->RestoreNodes(p.dir->path()), 1);
      p.node = p.mgr->GetAllNodes().front();
    }
    maker_ = std::make_unique<TestBlockMaker>(maker_dir_.File("main"));
  }

  NodePtr N(const std::string& name) const {
    for (const Process& p : processes_) {
      if (p.node != nullptr && p.node->name() == name) return p.node;
    }
    ADD_FAILURE() << "no node " << name;
    return nullptr;
  }
  Manager& ManagerOf(const std::string& name) {
    for (Process& p : processes_) {
      if (p.node != nullptr && p.node->name() == name) return *p.mgr;
    }
    ADD_FAILURE() << "no process " << name;
    return *processes_.front().mgr;
  }
  ChainSyncService& SyncOf(const std::string& name) {
    for (Process& p : processes_) {
      if (p.node != nullptr && p.node->name() == name) return *p.parts.service;
    }
    ADD_FAILURE() << "no process " << name;
    return *processes_.front().parts.service;
  }
  std::vector<p2p::PeerId> Ids(const std::vector<std::string>& names) const {
    std::vector<p2p::PeerId> out;
    for (const std::string& n : names) out.push_back(N(n)->host()->host().id());
    return out;
  }

  static bool HasMet(const Node& n, const Node& other) {
    const p2p::PeerId id = other.host()->host().id();
    if (!n.host()->host().IsConnected(id)) return false;
    for (const network::PeerInfo& p : n.host()->tables().GetConnectedPeers()) {
      if (p.id == id && p.node_name == other.name()) return true;
    }
    return false;
  }
  bool MeshComplete() const {
    for (const Process& a : processes_) {
      for (const Process& b : processes_) {
        if (&a != &b && !HasMet(*a.node, *b.node)) return false;
      }
    }
    return true;
  }
  void ConnectMesh() {
    for (size_t i = 0; i < processes_.size(); ++i) {
      for (size_t j = i + 1; j < processes_.size(); ++j) {
        p2p::Host& b = processes_[j].node->host()->host();
        ASSERT_TRUE(processes_[i]
                        .node->host()
                        ->host()
                        .Connect(p2p::AddrInfo{b.id(), b.ListenAddrs()})
                        .ok());
      }
    }
    ASSERT_TRUE(DriveUntil([&] { return MeshComplete(); }, 5min));
  }

  // Moves the fake clock on in steps of `step` until `pred` holds (at most `limit` of it),
  // giving the nodes' tasks real time to react after every step.
  template <typename Pred>
  bool DriveUntil(Pred pred, util::Nanos limit, util::Nanos step = 100ms) {
    for (int64_t i = 0; i < limit / step; ++i) {
      if (pred()) return true;
      clock_.Advance(step);
      std::this_thread::sleep_for(10ms);
      CollectLogs();
    }
    return pred();
  }

  // `producer` made `block`: its chain takes it and it announces it to its peers.
  void Mine(const NodePtr& producer, const core::Block& block) {
    ASSERT_TRUE(producer->chain()->AddBlock(block).ok()) << block.index;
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

  // Takes the log entries written since the last call into `log_` (oldest first); the
  // logger keeps only its newest 1000, so this runs after every step of the clock.
  void CollectLogs() {
    std::vector<logging::EntryPtr> fresh;
    bool found = last_log_ == nullptr;
    for (const auto& e :
         logging::GlobalLogger().GetRecentLogs(static_cast<int>(logging::kMaxRecent))) {
      if (e == last_log_) {
        found = true;
        break;
      }
      fresh.push_back(e);
    }
    logs_lost_ |= !found && fresh.size() >= logging::kMaxRecent;
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) log_.push_back(*it);
    if (!fresh.empty()) last_log_ = fresh.front();
  }

  // The position of the first collected entry from `component` whose message holds `text`
  // and `also`.
  std::optional<size_t> FirstLog(std::string_view component, std::string_view text,
                                 std::string_view also = "") {
    CollectLogs();
    for (size_t i = 0; i < log_.size(); ++i) {
      const logging::EntryPtr& e = log_[i];
      if (e->component == component && e->message.find(text) != std::string::npos &&
          e->message.find(also) != std::string::npos) {
        return i;
      }
    }
    return std::nullopt;
  }

  logging::EntryPtr last_log_ = [] {
    auto newest = logging::GlobalLogger().GetRecentLogs(1);
    return newest.empty() ? nullptr : newest.front();
  }();
  std::vector<logging::EntryPtr> log_;
  bool logs_lost_ = false;
  config::FakeMachineSource machine_;
  config::ScopedMachineSource scoped_machine_{&machine_};
  // Seeds 1 to 4 are the configured seed hosts; set before the maker makes its genesis block.
  config::ScopedEnvSettings env_{[] {
    config::EnvSettings env;
    for (int i = 1; i <= 4; ++i) env.seed_hosts.push_back(SeedHost(i));
    return env;
  }()};
  std::atomic<bool> http_cut_{false};
  util::FakeClock clock_{util::WallTime(std::chrono::seconds(testing::kMakerNow))};
  p2p::MemNetwork net_{&clock_};
  ruriro::TaskGroup chain_tasks_{&clock_};
  testsupport::TempDir maker_dir_{"deep-partition-maker"};
  // Made once the processes are restored: the restore sets the network phase's genesis block.
  std::unique_ptr<TestBlockMaker> maker_;
  std::vector<Process> processes_;
  util::MonoTime restored_{};  // when the fork watchdogs' loops began to wait
};

TEST_F(DeepPartitionTest, MinoritySideFollowsTheSeedQuorumAfterTheHeal) {
  const std::vector<std::string> big = {"A", "B", "C"};
  const std::vector<std::string> small = {"D", "E"};
  const std::vector<std::string> all = {"A", "B", "C", "D", "E"};
  const std::set<std::string> big_seeds = {SeedHost(1), SeedHost(2), SeedHost(3)};
  const std::set<std::string> small_seeds = {SeedHost(4)};
  for (size_t i = 0; i < all.size(); ++i) {
    AddProcess(all[i], 21 + i, i < 3 ? big_seeds : small_seeds);
  }
  StartAll();

  // One chain of ten blocks everywhere.
  maker_->Extend(9);
  for (const std::string& name : all) {
    const util::Result<> fed = TestBlockMaker::Feed(*N(name)->chain(), maker_->blocks());
    ASSERT_TRUE(fed.ok()) << name << ": " << fed.error().message();
  }
  ConnectMesh();

  // Cut; each side grows its own chain 250 blocks past block #9.
  net_.Partition(Ids(big), Ids(small));
  http_cut_.store(true);
  ASSERT_TRUE(network::testing::Eventually([&] {
    for (const std::string& name : big) {
      for (const p2p::PeerId& id : Ids(small)) {
        if (N(name)->host()->host().IsConnected(id)) return false;
      }
    }
    return true;
  }));
  std::unique_ptr<TestBlockMaker> minority =
      maker_->Branch(maker_->Height(), maker_dir_.File("minority"), "minority-miner");
  maker_->Extend(static_cast<int>(kForkDepth));
  minority->Extend(static_cast<int>(kForkDepth));
  for (const std::string& name : big) {
    ASSERT_TRUE(TestBlockMaker::Feed(*N(name)->chain(), maker_->blocks()).ok()) << name;
  }
  for (const std::string& name : small) {
    ASSERT_TRUE(TestBlockMaker::Feed(*N(name)->chain(), minority->blocks()).ok()) << name;
  }
  ASSERT_TRUE(AllOnTip(big, maker_->Tip()));
  ASSERT_TRUE(AllOnTip(small, minority->Tip()));
  CollectLogs();

  // Heal the peers; the larger side goes on producing. The seeds stay cut a little longer,
  // past the fork watchdogs' first check 90 s after the start: there the larger side reaches
  // its three seeds and agrees with them, the smaller side reaches one seed, which is no
  // verdict. The next two checks come 180 s and 360 s later, while the peers' blocks ask the
  // smaller side for the deep rollback.
  net_.Heal();
  const util::MonoTime healed = clock_.MonotonicNow();
  Mine(N("A"), maker_->Next());
  ASSERT_TRUE(DriveUntil(
      [&] {
        return clock_.MonotonicNow() - restored_ > kForkWatchdogFirstWait &&
               SyncOf("A").GetNetworkForkStatus().has_value();
      },
      5min, 500ms));
  EXPECT_FALSE(SyncOf("A").GetNetworkForkStatus()->at("on_minority_fork").as_bool());
  for (const std::string& name : small) {
    EXPECT_FALSE(SyncOf(name).GetNetworkForkStatus().has_value()) << name;
  }
  http_cut_.store(false);
  ASSERT_TRUE(DriveUntil([&] { return AllOnTip(all, maker_->Tip()); }, 20min, 500ms))
      << "D at " << N("D")->chain()->GetHeight() << ", E at " << N("E")->chain()->GetHeight();
  EXPECT_LT(clock_.MonotonicNow() - healed, 10min);

  // The repair clears the verdict just after its last batch is in.
  ASSERT_TRUE(network::testing::Eventually([&] {
    return !SyncOf("D").IsConfirmedNetworkMinorityFork() &&
           !SyncOf("E").IsConfirmedNetworkMinorityFork();
  }));
  ASSERT_FALSE(logs_lost_) << "more log lines between two steps than the logger keeps";

  // One tip and one state everywhere.
  const std::string state = N("A")->chain()->ComputeStateHash();
  for (const std::string& name : all) {
    EXPECT_EQ(N(name)->chain()->GetLastBlock()->hash, maker_->Tip().hash) << name;
    EXPECT_EQ(N(name)->chain()->ComputeStateHash(), state) << name;
  }
  // The small side first refused the peers' deep rollback, then the seed quorum confirmed its
  // minority and the watchdog repaired it from a seed of the larger side; the verdict is
  // cleared after the repair.
  const std::string fork_title = util::Format("Netz-Fork erkannt bei #%d", 9 + kForkDepth);
  for (const std::string& name : small) {
    SCOPED_TRACE(name);
    const std::optional<size_t> refused = FirstLog(name, "DESTRUCTIVE-FORK-REPAIR BLOCKIERT");
    const std::optional<size_t> confirmed = FirstLog(
        "Manager",
        util::Format("[FORK-CONSENSUS] Node %s in Minderheit bei #%d", name, 9 + kForkDepth),
        "Bestaetigung 2/2");
    const std::optional<size_t> repaired =
        FirstLog("Manager", util::Format("[FORK-CONSENSUS] Auto-Repair gestartet: Node %s, Seed %s",
                                         name, "http://198.18.0.1:8080"));
    ASSERT_TRUE(refused && confirmed && repaired);
    EXPECT_LT(*refused, *confirmed);
    EXPECT_LT(*confirmed, *repaired);
    bool notified = false;
    for (const core::Notification& n : ManagerOf(name).notifications().GetAll()) {
      notified |= !n.remote && n.level == "critical" && n.title == fork_title && n.source == name;
    }
    EXPECT_TRUE(notified);
    EXPECT_TRUE(FirstLog("Manager", "[FORK-CONSENSUS] Auto-Repair erfolgreich").has_value());
  }
  // The large side agreed with its seeds throughout and cut nothing.
  for (const std::string& name : big) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(FirstLog(name, "DESTRUCTIVE-FORK-REPAIR").has_value());
    EXPECT_FALSE(FirstLog("Manager", "[FORK-CONSENSUS] Node " + name).has_value());
    const std::optional<boost::json::object> status = SyncOf(name).GetNetworkForkStatus();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->at("on_minority_fork").as_bool());
  }
}

}  // namespace
}  // namespace zovuduv::node
