#include "node/manager/manager_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "node/manager/manager_data_services.h"
#include "node/manager/manager_test_support.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "util/thread_annotations.h"

namespace zovuduv::node {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A full view whose builds can be held; each build returns {"gen": n}.
class Views {
 public:
  NodeInfoList Full() {
    const int gen = ++started_;
    const int now = ++running_;
    int seen = max_running_.load();
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return open_; });
    }
    --running_;
    if (empty_) return {};
    boost::json::object o;
    o["gen"] = gen;
    return PerNode(std::move(o));
  }
  NodeInfoList Basic() {
    boost::json::object o;
    o["basic"] = true;
    return PerNode(std::move(o));
  }
  // Named views: one entry per node of `names`.
  void SetNames(std::vector<std::string> names) {
    std::lock_guard l(mu_);
    named_ = true;
    names_ = std::move(names);
  }
  std::vector<std::string> Names() {
    std::lock_guard l(mu_);
    return names_;
  }
  // `o` alone, or once per node with its name once names are set.
  NodeInfoList PerNode(boost::json::object o) {
    std::lock_guard l(mu_);
    if (!named_) return {o};
    NodeInfoList out;
    for (const std::string& name : names_) {
      o["name"] = name;
      out.push_back(o);
    }
    return out;
  }
  void Hold() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void ReleaseAll() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int started() const { return started_.load(); }
  int max_running() const { return max_running_.load(); }
  bool empty_ = false;
  std::atomic<size_t> nodes{2};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool named_ = false;
  std::vector<std::string> names_;
  std::atomic<int> started_{0};
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
};

std::string Label(const std::shared_ptr<const NodeInfoList>& l) {
  if (l == nullptr) return "null";
  if (l->empty()) return "empty";
  const boost::json::object& o = l->front();
  if (o.contains("basic")) return "basic";
  return "gen" + std::to_string(o.at("gen").as_int64());
}

// Views, a cache over them and the task group of its refresh loop, in the order that lets the
// loop stop before the cache and the views go.
struct Rig {
  explicit Rig(util::Clock* clock, bool named = false)
      : cache(clock, &tasks,
              {.full = [this] { return views.Full(); },
               .basic = [this] { return views.Basic(); },
               .node_count = [this] { return views.nodes.load(); },
               .node_names = named ? std::function<std::vector<std::string>()>(
                                         [this] { return views.Names(); })
                                   : nullptr}),
        tasks(clock) {}
  Views views;
  NodeInfoCache cache;
  ruriro::TaskGroup tasks;
};

class NodeInfoCacheTest : public ::testing::Test {
 protected:
  // Advances the fake clock in small steps until `f` is ready (each step wakes the waiter).
  template <typename T>
  T AdvanceUntil(std::future<T>& f, util::Nanos step = milliseconds(100)) {
    while (f.wait_for(milliseconds(1)) != std::future_status::ready) clock_.Advance(step);
    return f.get();
  }
  bool Idle(const NodeInfoCache& cache) {
    return network::testing::Eventually([&] { return !cache.refreshing(); });
  }

  util::FakeClock clock_;
  Rig rig_{&clock_};
  Views& views_ = rig_.views;
  NodeInfoCache& cache_ = rig_.cache;
};

TEST_F(NodeInfoCacheTest, FreshCacheServedStaleRefreshedFirstOthersGetStaleMeanwhile) {
  EXPECT_EQ(Label(cache_.Get()), "gen1");  // cold start: the refresh answers within its wait

  clock_.Advance(seconds(2));
  EXPECT_EQ(Label(cache_.Get()), "gen1");
  EXPECT_EQ(views_.started(), 1);  // 2 s old: served as it is

  // Minutes old: the caller gets the refreshed list, not the old one.
  clock_.Advance(seconds(120));
  EXPECT_EQ(Label(cache_.Get()), "gen2");
  ASSERT_TRUE(Idle(cache_));

  clock_.Advance(seconds(4));  // 4 s old
  views_.Hold();
  // The caller that starts the refresh waits half a second for it, then gets the stale list.
  const util::MonoTime start = clock_.MonotonicNow();
  auto asker = std::async(std::launch::async, [&] { return Label(cache_.Get()); });
  while (!cache_.refreshing()) std::this_thread::yield();
  std::vector<std::future<std::string>> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(std::async(std::launch::async, [&] { return Label(cache_.Get()); }));
  }
  for (auto& o : others) EXPECT_EQ(o.get(), "gen2");
  EXPECT_EQ(AdvanceUntil(asker, milliseconds(50)), "gen2");
  EXPECT_GE(clock_.MonotonicNow() - start, kRefreshWaitWithCache);
  EXPECT_LT(clock_.MonotonicNow() - start, kRefreshWaitWithCache + seconds(1));
  ASSERT_TRUE(network::testing::Eventually([&] { return views_.started() == 3; }));

  views_.ReleaseAll();
  ASSERT_TRUE(Idle(cache_));
  EXPECT_EQ(Label(cache_.Get()), "gen3");  // the refresh filled the cache for later calls
  EXPECT_EQ(views_.started(), 3);
  EXPECT_EQ(views_.max_running(), 1);
}

TEST_F(NodeInfoCacheTest, EmptyListWhileNodesExistIsNeverServed) {
  views_.empty_ = true;
  EXPECT_EQ(Label(cache_.Get()), "empty");  // the refresh's own result is answered
  ASSERT_TRUE(Idle(cache_));                // that refresh has handed back its turn
  views_.empty_ = false;

  // Fresh but empty with nodes: not served; the caller waits for the refresh.
  EXPECT_EQ(Label(cache_.Get()), "gen2");

  // An empty list with no nodes is a fine answer.
  views_.empty_ = true;
  views_.nodes = 0;
  clock_.Advance(seconds(4));
  EXPECT_EQ(Label(cache_.Get()), "empty");  // the stale list is refreshed first
  ASSERT_TRUE(Idle(cache_));
  EXPECT_EQ(Label(cache_.Get()), "empty");
  EXPECT_EQ(views_.started(), 3);
}

TEST_F(NodeInfoCacheTest, FallbackWhenTheRefreshTakesTooLong) {
  struct Case {
    std::string label;
    bool warm_empty;       // an empty list is cached before (so only 0.5 s + 2 s are waited)
    util::Nanos min_wait;  // fake time the caller waited at least
  };
  const std::vector<Case> cases = {
      {"cold start", false, seconds(5)},
      {"only an empty cache", true, milliseconds(2500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig(&clock_);
    if (c.warm_empty) {
      rig.views.empty_ = true;
      rig.views.nodes = 0;
      ASSERT_EQ(Label(rig.cache.Get()), "empty");
      ASSERT_TRUE(Idle(rig.cache));
      rig.views.nodes = 2;
    }
    rig.views.Hold();
    const util::MonoTime start = clock_.MonotonicNow();
    auto caller = std::async(std::launch::async, [&] { return Label(rig.cache.Get()); });
    while (!rig.cache.refreshing()) std::this_thread::yield();
    // A caller during the refresh gets the fallback at once, never the empty list.
    EXPECT_EQ(Label(rig.cache.Get()), "basic");
    EXPECT_EQ(AdvanceUntil(caller), "basic");
    EXPECT_GE(clock_.MonotonicNow() - start, c.min_wait);
    EXPECT_LT(clock_.MonotonicNow() - start, c.min_wait + seconds(1));
    rig.views.ReleaseAll();
  }
}

// The idle refresh loop holds no timer, however long the list has been stale; the stale caller
// wakes it and gets the new list.
TEST_F(NodeInfoCacheTest, AStaleCallerWakesTheIdleLoopAndGetsTheNewList) {
  for (util::Nanos age : {util::Nanos(seconds(4)), util::Nanos(seconds(600))}) {
    SCOPED_TRACE(age.count());
    Rig rig(&clock_);
    ASSERT_EQ(Label(rig.cache.Get()), "gen1");
    ASSERT_TRUE(Idle(rig.cache));
    clock_.Advance(age);
    ASSERT_TRUE(network::testing::Eventually([&] { return clock_.sleepers() == 0; }));
    EXPECT_EQ(Label(rig.cache.Get()), "gen2");
    EXPECT_EQ(rig.views.started(), 2);
  }
}

TEST_F(NodeInfoCacheTest, AReplacedListIsFreedByTheRefreshNotByItsLastCaller) {
  std::weak_ptr<const NodeInfoList> first;
  {
    const std::shared_ptr<const NodeInfoList> held = cache_.Get();
    ASSERT_EQ(Label(held), "gen1");
    first = held;
    clock_.Advance(seconds(4));
    EXPECT_EQ(Label(cache_.Get()), "gen2");  // the refresh replaced the held list
    ASSERT_TRUE(Idle(cache_));
  }
  // The caller's copy was the last outside the cache; dropping it freed nothing.
  EXPECT_FALSE(first.expired());
  clock_.Advance(seconds(4));
  EXPECT_EQ(Label(cache_.Get()), "gen3");
  ASSERT_TRUE(Idle(cache_));
  EXPECT_TRUE(network::testing::Eventually([&] { return first.expired(); }));
}

// "name:gen2,c:basic": each entry's name and where it came from.
std::string Entries(const std::shared_ptr<const NodeInfoList>& l) {
  if (l == nullptr) return "null";
  std::string out;
  for (const boost::json::object& o : *l) {
    if (!out.empty()) out += ",";
    out += std::string(o.at("name").as_string()) + ":" +
           (o.contains("basic") ? std::string("basic")
                                : "gen" + std::to_string(o.at("gen").as_int64()));
  }
  return out;
}

// A node removed or created is reflected at once: the list built before is refreshed even when
// young, and while a slow refresh runs it is served without the node gone and with the new one.
TEST_F(NodeInfoCacheTest, AListFromBeforeANodeCameOrWentIsNeverServedAsItIs) {
  Rig rig(&clock_, /*named=*/true);
  rig.views.SetNames({"a", "b"});
  ASSERT_EQ(Entries(rig.cache.Get()), "a:gen1,b:gen1");
  ASSERT_TRUE(Idle(rig.cache));

  rig.views.SetNames({"a"});  // removed; the list is a second old
  clock_.Advance(seconds(1));
  EXPECT_EQ(Entries(rig.cache.Get()), "a:gen2");
  ASSERT_TRUE(Idle(rig.cache));
  EXPECT_EQ(Entries(rig.cache.Get()), "a:gen2");  // unchanged nodes: served from the cache
  EXPECT_EQ(rig.views.started(), 2);

  // A slow refresh after a creation and a removal: the stale list, made to fit.
  rig.views.Hold();
  rig.views.SetNames({"a", "c"});
  auto asker = std::async(std::launch::async, [&] { return Entries(rig.cache.Get()); });
  // The build has begun, so it is one for "a" and "c".
  ASSERT_TRUE(network::testing::Eventually([&] { return rig.views.started() == 3; }));
  EXPECT_EQ(Entries(rig.cache.Get()), "a:gen2,c:basic");
  rig.views.SetNames({"c"});
  EXPECT_EQ(Entries(rig.cache.Get()), "c:basic");
  EXPECT_EQ(AdvanceUntil(asker, milliseconds(50)), "a:gen2,c:basic");
  rig.views.ReleaseAll();
  ASSERT_TRUE(Idle(rig.cache));
  // That refresh began before "a" went: the next call refreshes again.
  EXPECT_EQ(Entries(rig.cache.Get()), "c:gen4");
}

TEST(ManagerInfoTest, PremiumRequirementSpreadsOverActiveValidators) {
  const std::vector<std::pair<int, int64_t>> cases = {{0, 2500}, {1, 2500}, {3, 833},  {100, 25},
                                                      {250, 10}, {300, 10}, {1000, 10}};
  for (const auto& [active, want] : cases) {
    EXPECT_EQ(PremiumRequiredBlocks(active), want) << active;
  }
}

TEST(ManagerInfoTest, ExistingDataAndNodeFoldersOnDisk) {
  struct Case {
    std::string label;
    std::vector<std::string> files;  // relative paths; a trailing '/' makes a folder
    bool existing;
    int on_disk;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, 0},
      {"identity prefix alone", {"p2p_identity_"}, false, 0},
      {"identity key backup", {"p2p_identity_Ab3dE5f.key"}, true, 0},
      {"identity as a folder", {"p2p_identity_Ab3dE5f.key/"}, false, 0},
      {"shared database", {"blocks.db"}, true, 0},
      {"snapshot", {"state_snapshot.json"}, true, 0},
      {"known peers", {"known_peers.json"}, true, 0},
      {"master record", {"master.json"}, true, 0},
      {"generated node name", {"Ab3dE5f/node.json"}, true, 1},
      {"eight characters", {"Ab3dE5fg/node.json"}, false, 1},
      {"wallet only", {"Ab3dE5f/wallet.json"}, false, 1},
      {"reserved and empty folders",
       {"logs/node.json", "updates/wallet.json", "empty1x/"},
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::TempDir tmp("startup");
    for (const std::string& f : c.files) {
      const std::string path = tmp.File(f);
      if (f.ends_with('/')) {
        ASSERT_TRUE(util::MakeDirs(path).ok());
      } else {
        ASSERT_TRUE(util::MakeDirs(std::filesystem::path(path).parent_path().string()).ok());
        ASSERT_TRUE(util::WriteFileAtomic(path, "{}").ok());
      }
    }
    EXPECT_EQ(HasExistingData(tmp.path()), c.existing);
    EXPECT_EQ(CountNodeFoldersOnDisk(tmp.path()), c.on_disk);
  }
  EXPECT_FALSE(HasExistingData("/nonexistent/zovuduv"));
  EXPECT_EQ(CountNodeFoldersOnDisk("/nonexistent/zovuduv"), 0);
}

// ---- Through the manager

class ManagerViewTest : public testing::ManagerTest {};

TEST_F(ManagerViewTest, StartupStatusMovesThroughPhasesAndShowsTheHardwareHint) {
  auto s = mgr().GetStartupStatus();
  EXPECT_EQ(s.at("phase").as_string(), "init");
  EXPECT_EQ(s.at("message").as_string(), "Initialisierung...");
  EXPECT_FALSE(s.at("ready").as_bool());
  EXPECT_FALSE(s.contains("hw_cpu_mhps"));
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.File("p2p_identity_Ab3dE5f.key"), "k").ok());
  EXPECT_TRUE(mgr().GetStartupStatus().at("has_existing_data").as_bool());

  mgr().SetStartupProgress("loading", "BlockDB-Migration: 500/1200 Bloecke...", 500, 1200);
  s = mgr().GetStartupStatus();
  EXPECT_EQ(s.at("progress").as_int64(), 500);
  EXPECT_EQ(s.at("total").as_int64(), 1200);
  mgr().SetHardwareHint(2, 41.5, 8, "mittel");
  mgr().SetStartupReady();
  mgr().SetStartupStatus("phase_reset", "Netzwerk-Phase gewechselt");
  s = mgr().GetStartupStatus();
  EXPECT_EQ(s.at("phase").as_string(), "phase_reset");
  EXPECT_TRUE(s.at("ready").as_bool());  // never cleared
  EXPECT_EQ(s.at("hw_recommended_nodes").as_int64(), 2);
  EXPECT_DOUBLE_EQ(s.at("hw_cpu_mhps").as_double(), 41.5);
  EXPECT_EQ(s.at("hw_cpu_cores").as_int64(), 8);
  EXPECT_EQ(s.at("hw_cpu_category").as_string(), "mittel");

  // A loaded node: existing data no longer reported, the node counted on disk.
  ASSERT_NE(Create("Zz9Yy8x"), nullptr);
  s = mgr().GetStartupStatus();
  EXPECT_FALSE(s.at("has_existing_data").as_bool());
  EXPECT_EQ(s.at("node_count").as_int64(), 1);
  EXPECT_EQ(s.at("nodes_on_disk").as_int64(), 1);
}

// Scores and strikes as the slot driver's side would report them.
class FakeScores : public PoolScoreViews {
 public:
  StrikeSnapshot GetOnChainStrikeSnapshot() override {
    StrikeSnapshot s;
    s.counts["striker"] = 3;
    s.heights["striker"] = {10, 20, 30};
    return s;
  }
  std::map<std::string, int64_t> GetPoolSelectionScoresSnapshot() override {
    return {{"striker", 7}, {"clean", 9}};
  }
};

TEST_F(ManagerViewTest, FullViewAddsStandingStrikesAndCooldown) {
  Manager::DataServices ds;
  ds.pool_scores = std::make_shared<FakeScores>();
  mgr().SetDataServices(ds);
  NodePtr striker = Create("striker", "peer", 0);
  NodePtr clean = Create("clean", "candidate", 1);
  ASSERT_NE(striker, nullptr);
  ASSERT_NE(clean, nullptr);
  mgr().engine().SetAddressCooldown(clean->address(), 500);

  const auto infos = mgr().GetAllNodeInfos();
  ASSERT_EQ(infos.size(), 2u);
  const boost::json::object& c = infos[0];  // name order
  const boost::json::object& s = infos[1];
  EXPECT_EQ(c.at("name").as_string(), "clean");
  EXPECT_EQ(s.at("on_chain_strikes").as_int64(), 3);
  EXPECT_EQ(s.at("discipline_score").as_int64(), 3);
  EXPECT_EQ(s.at("discipline_max").as_int64(), 36);
  EXPECT_EQ(s.at("discipline_system").as_string(), "unified");
  EXPECT_EQ(boost::json::serialize(s.at("on_chain_strike_blocks")), "[10,20,30]");
  EXPECT_EQ(s.at("pool_score").as_int64(), 7);
  EXPECT_EQ(c.at("on_chain_strikes").as_int64(), 0);
  EXPECT_FALSE(c.contains("on_chain_strike_blocks"));
  EXPECT_EQ(c.at("pool_score").as_int64(), 9);
  EXPECT_EQ(c.at("premium_required_blocks").as_int64(), 2500);
  EXPECT_EQ(c.at("chain_blocks_mined").to_number<int64_t>(), 0);
  EXPECT_EQ(c.at("demotion_cooldown_until").as_uint64(), 500u);
  EXPECT_TRUE(c.at("leader_cooldown_active").as_bool());
  EXPECT_FALSE(s.contains("leader_cooldown_active"));
  EXPECT_TRUE(c.contains("consensus"));

  const auto basic = mgr().GetBasicNodeInfos();
  ASSERT_EQ(basic.size(), 2u);
  EXPECT_EQ(basic[1].at("pool_score").as_int64(), 7);
  EXPECT_FALSE(basic[1].contains("on_chain_strikes"));
  EXPECT_FALSE(basic[0].contains("consensus"));

  const auto cached = mgr().GetAllNodeInfosCached();
  ASSERT_EQ(cached->size(), 2u);
  EXPECT_EQ(cached->at(1).at("on_chain_strikes").as_int64(), 3);

  // The cached list follows a removal and a creation at once, though it is younger than 3 s.
  const auto names = [](const std::shared_ptr<const NodeInfoList>& l) {
    std::vector<std::string> out;
    for (const boost::json::object& o : *l) out.emplace_back(o.at("name").as_string());
    return out;
  };
  ASSERT_TRUE(mgr().RemoveNode("striker").ok());
  EXPECT_THAT(names(mgr().GetAllNodeInfosCached()), ::testing::ElementsAre("clean"));
  ASSERT_NE(Create("newcomer", "peer", 2), nullptr);
  EXPECT_THAT(names(mgr().GetAllNodeInfosCached()), ::testing::ElementsAre("clean", "newcomer"));
}

// Chains that hold blocks mined by the given names in turn, with their running statistics.
class MinedChainViewTest : public testing::ManagerTest {
 protected:
  MinedChainViewTest() {
    loader_ = [this](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      auto chain = core::Blockchain::WithOwnDB(r.node_dir);
      util::WriterLock l(&chain->mu());
      for (uint64_t i = 0; i < miners_.size(); ++i) Mine(*chain, i, miners_[i]);
      return chain;
    };
  }
  static void Mine(core::Blockchain& chain, uint64_t index, const std::string& miner)
      ZV_REQUIRES(chain.mu()) {
    core::Block b;
    b.index = index;
    b.timestamp = 1'700'000'000 + static_cast<int64_t>(index);
    b.miner_name = miner;
    b.miner_address = "addr-" + miner;
    b.hash = "h" + std::to_string(index);
    ASSERT_TRUE(chain.AppendBlockLocked(b).ok());
    chain.UpdateIncrementalStatsLocked(b);
  }
  std::vector<std::string> miners_ = {"genesis", "minerX1", "minerY2", "minerX1", "minerX1"};
};

TEST_F(MinedChainViewTest, MinerStatisticsAreCachedForThirtySeconds) {
  NodePtr node = Create("watch01");
  ASSERT_NE(node, nullptr);
  auto stats = mgr().GetMinerChainStats();
  ASSERT_TRUE(stats.contains("minerX1"));
  EXPECT_EQ(stats.at("minerX1").blocks_mined, 3);
  EXPECT_EQ(stats.at("minerX1").last_mined_block, 4u);
  EXPECT_EQ(stats.at("minerX1").last_mined_timestamp, 1'700'000'004);
  EXPECT_EQ(stats.at("minerX1").miner_address, "addr-minerX1");
  EXPECT_EQ(stats.at("minerY2").blocks_mined, 1);

  {
    util::WriterLock l(&node->chain()->mu());
    Mine(*node->chain(), 5, "minerY2");
  }
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(mgr().GetMinerChainStats().at("minerY2").blocks_mined, 1);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(mgr().GetMinerChainStats().at("minerY2").blocks_mined, 2);

  // Blocks since a height, from the same chain.
  EXPECT_EQ(mgr().GetMinerBlocksMinedSince("minerX1", 3), 2u);
  EXPECT_EQ(mgr().GetMinerBlocksMinedSince("minerX1", 5), 0u);
  EXPECT_EQ(mgr().GetMinerBlocksMinedSince("nobody", 0), 0u);
}

TEST_F(MinedChainViewTest, OnlyABootstrapCandidateShowsItsBlocksMined) {
  miners_ = {"genesis", "cand001", "cand001", "plain01", "cand001", "plain01"};
  NodePtr cand = Create("cand001", "peer", 0);
  NodePtr plain = Create("plain01", "peer", 1);
  ASSERT_NE(cand, nullptr);
  ASSERT_NE(plain, nullptr);
  Node::PromotionFields f = cand->promotion_fields();
  f.bootstrap_candidate = true;
  f.bootstrap_candidate_since = 2;
  cand->set_promotion_fields(f);
  const auto infos = mgr().GetAllNodeInfos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].at("chain_blocks_mined").to_number<int64_t>(), 2);  // heights 2 and 4
  EXPECT_EQ(infos[1].at("chain_blocks_mined").to_number<int64_t>(), 0);  // mined, not a candidate
}

TEST_F(MinedChainViewTest, RestorationRaisesScoresToWhatTheChainShows) {
  miners_ = {"genesis", "score01", "score01", "score01"};
  PlaceWallet("score01", 0);
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.File("score01/node.json"),
                                    R"({"name":"score01","role":"validator","address":")" +
                                        core::testing::TestWallet(0).address() + R"("})")
                  .ok());
  ASSERT_EQ(mgr().RestoreNodes(tmp_.path()), 1);
  EXPECT_EQ(mgr().engine().GetZideScore("score01"), 30u);  // 10 per mined block
  EXPECT_GE(CountLogs("ZideScore mit Chain-Daten synchronisiert (2 Miner)"), 1);
}

}  // namespace
}  // namespace zovuduv::node
