/*
 * Creates and removes nodes through the manager and checks what each creation yields: ports,
 * completed configuration, role, node.json, started tasks and wired callbacks. The tests share the
 * fixture's mgr_, the temporary folder tmp_, clock_ and the recorder rec_, whose counts add up
 * over a whole test. Hence loops take a count before the step and compare the difference after it.
 * Much of the work runs on tasks, so a test waits with Eventually, WaitFor or AdvanceUntil before
 * it looks. RemoveNode joins the node's tasks; only after it can a test prove that a call did not
 * happen or happened just once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "node/manager/manager.h"
#include "node/manager/manager_test_support.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ManagerTest;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// ---- Ports and the limit

TEST_F(ManagerTest, PortsFollowTheBaseAndNeverGoBack) {
  // One manager per row: the steps run in order, and the expected ports belong to the node created
  // last, not to the first. A base of 0 selects the default, which gives 4001 to the first node.
  struct Case {
    std::string label;
    int base;
    std::vector<std::string> steps;  // "+name" creates, "-name" removes
    int want_p2p;                    // of the last created node
    int want_api;
  };
  // The last row shows that the offset counts creations, not living nodes: a gets 4001, b 4002,
  // and after a has left, c gets 4003 and API port 8082 although 4001 and 8080 are free again.
  const Case cases[] = {
      {"default base", 0, {"+a"}, 4001, 8080},
      {"own base", 5000, {"+a"}, 5000, 8080},
      {"second node", 0, {"+a", "+b"}, 4002, 8081},
      {"freed port is not handed out again", 0, {"+a", "+b", "-a", "+c"}, 4003, 8082},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    mgr_ = NewManager(c.base);
    NodePtr last;
    for (const std::string& step : c.steps) {
      // The rows share one temporary folder, so the row number becomes part of the name: "+a"
      // creates a0 in the first row and a1 in the second. Without it a later row would meet the
      // node folder of an earlier one.
      const std::string name = step.substr(1) + std::to_string(folder);
      if (step[0] == '+') {
        last = Create(name, "peer", 0);
        ASSERT_NE(last, nullptr);
      } else {
        ASSERT_TRUE(mgr().RemoveNode(name).ok());
      }
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->config().p2p_port, c.want_p2p);
    EXPECT_EQ(last->config().api_port, c.want_api);
    // The old manager goes before the next row builds its own; the assignment at the top of the
    // loop alone would keep both alive for a moment.
    mgr_.reset();
    ++folder;
  }
}

// The limit is checked before the node is built and before a port is assigned. Three nodes hold
// 4001 to 4003; had the refused fourth taken a port, the node created after the removal would get
// 4005 instead of 4004.
TEST_F(ManagerTest, FourthNodeIsRefusedWithoutTakingAPort) {
  for (const char* n : {"one", "two", "three"}) ASSERT_NE(Create(n), nullptr);
  auto fourth = mgr().CreateNode(Cfg("four"));
  ASSERT_FALSE(fourth.ok());
  EXPECT_EQ(fourth.error().message(), "maximum von 3 Nodes pro Computer erreicht");
  EXPECT_FALSE(fs::exists(tmp_.File("four")));  // not even built
  EXPECT_EQ(mgr().NodeCount(), 3);
  // The refusal used no port: the next node after a removal gets the next one in line.
  ASSERT_TRUE(mgr().RemoveNode("two").ok());
  NodePtr five = Create("five");
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(five->config().p2p_port, 4004);
}

// Eight callers race for three slots. Checking the limit and taking the slot must act as one step:
// if two callers could both see a free slot, more than three nodes or a doubled port would result.
TEST_F(ManagerTest, ConcurrentCreationsStayWithinTheLimit) {
  constexpr int kCallers = 8;
  for (int i = 0; i < kCallers; ++i) PlaceWallet("node" + std::to_string(i), i);
  Manager& m = mgr();
  // Preset to an error with a text of its own, so a caller that never stored its result fails the
  // message check below instead of passing for a refusal. Each thread writes just its own element,
  // and join makes the writes visible here.
  std::vector<util::Result<NodePtr>> results(kCallers, util::Error("nicht gelaufen"));
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // A start gate: no caller goes on until all eight have arrived, which makes the calls to
      // CreateNode overlap as far as possible.
      ready.fetch_add(1);
      while (ready.load() < kCallers) std::this_thread::yield();
      results[i] = m.CreateNode(Cfg("node" + std::to_string(i)));
    });
  }
  for (auto& t : callers) t.join();

  std::set<int> ports;
  int limit_errors = 0;
  for (const auto& r : results) {
    if (r.ok()) {
      ports.insert((*r)->config().p2p_port);
    } else {
      EXPECT_EQ(r.error().message(), "maximum von 3 Nodes pro Computer erreicht");
      ++limit_errors;
    }
  }
  // The set catches doubled ports too: two nodes on 4002 would leave two entries. Five refusals
  // must remain, 8 - 3.
  EXPECT_EQ(ports, (std::set<int>{4001, 4002, 4003}));
  EXPECT_EQ(limit_errors, kCallers - 3);
  EXPECT_EQ(m.NodeCount(), 3);
  EXPECT_EQ(m.NodesSnapshot()->size(), 3u);
  // The refused callers consumed no port.
  std::string removed;
  for (const auto& r : results) {
    // Keeps the name of the last caller that succeeded; which three win is up to the scheduler.
    if (r.ok()) removed = (*r)->name();
  }
  ASSERT_TRUE(m.RemoveNode(removed).ok());
  // The same name is free again once its node has been removed, and the creation counts as a new
  // one: it gets 4004, not the port its predecessor had.
  auto again = m.CreateNode(Cfg(removed));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->config().p2p_port, 4004);
}

// A doubled name is refused before a port is assigned: twin holds 4001, and the next node gets
// 4002 rather than 4003.
TEST_F(ManagerTest, SecondNodeOfTheSameNameIsRefused) {
  ASSERT_NE(Create("twin"), nullptr);
  auto again = mgr().CreateNode(Cfg("twin"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "node 'twin' existiert bereits");
  EXPECT_EQ(mgr().NodeCount(), 1);
  NodePtr next = Create("other");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->config().p2p_port, 4002);
}

// Two failures at different depths, first in the node's constructor and then in its start. Both
// must give back the slot and leave no node, no forwarder task and no started service.
TEST_F(ManagerTest, FailedBuildOrStartLeavesNothingBehind) {
  // A damaged wallet fails the constructor; a host that cannot start fails the start.
  fs::create_directories(tmp_.File("broken"));
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.File("broken") + "/wallet.json", "{]", 0600).ok());
  auto built = mgr().CreateNode(Cfg("broken"));
  ASSERT_FALSE(built.ok());
  EXPECT_THAT(built.error().message(), StartsWith("node erstellen fehlgeschlagen: "));

  PlaceWallet("hostless", 0);
  fail_hosts_ = true;
  auto started = mgr().CreateNode(Cfg("hostless"));
  // Reset at once, because the creations further down need hosts that start.
  fail_hosts_ = false;
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.error().message(), StartsWith("node starten fehlgeschlagen: "));

  EXPECT_EQ(mgr().NodeCount(), 0);
  EXPECT_TRUE(mgr().NodesSnapshot()->empty());
  // The forwarder belongs to a node that runs; one left over here would go on for a node the
  // manager no longer has.
  EXPECT_FALSE(TaskRunning("forwardEvents-hostless"));
  EXPECT_EQ(rec_->Count("StartPromotionTicker"), 0);
  EXPECT_EQ(rec_->Count("AutoConnectLocalNodes:hostless"), 0);
  // Both slots are free again; the offset stays advanced.
  for (const char* n : {"a", "b", "c"}) ASSERT_NE(Create(n), nullptr);
  // Unlike a refusal, a creation that fails after the checks has used its port: broken took 4001
  // and hostless 4002, so a gets 4003. That all three creations succeed shows that neither failure
  // holds a slot.
  EXPECT_EQ(mgr().GetNode("a").value()->config().p2p_port, 4003);
}

// ---- What creation fills in and starts

TEST_F(ManagerTest, ConfigurationIsCompletedByTheManager) {
  mgr_ = NewManager(0, {"/ip4/10.1.1.1/tcp/4001"});
  PlaceWallet("boot", 0);
  config::Config c = Cfg("boot");
  c.bootstrap_peers = {"/ip4/10.2.2.2/tcp/4001"};
  auto n = mgr().CreateNode(c);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ((*n)->config().bootstrap_peers, std::vector<std::string>{"/ip4/10.1.1.1/tcp/4001"});
  // The data folder comes from the manager too, and the node's folder is the one of its name below
  // it.
  EXPECT_EQ((*n)->config().data_dir, tmp_.path());
  EXPECT_EQ((*n)->node_dir(), tmp_.File("boot"));

  // Without a list of its own the manager keeps the node's.
  mgr_ = NewManager();
  PlaceWallet("keep", 1);
  config::Config k = Cfg("keep");
  k.bootstrap_peers = {"/ip4/10.2.2.2/tcp/4001"};
  auto kept = mgr().CreateNode(k);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ((*kept)->config().bootstrap_peers, k.bootstrap_peers);
}

// Traces what each role leads to. An empty role and light-client both become peer; only the two
// validator roles register with the engine and ask for the round ticker, and only peers get the
// delayed bootstrap check.
TEST_F(ManagerTest, RoleDecidesRegistrationMiningAndTasks) {
  struct Case {
    std::string role;
    std::string want_role;
    std::string want_log;
    bool registered;
    bool bootstrap_check;
  };
  // The log texts are formats: %s is filled with the node's name below. The validator texts expect
  // height 0, as the node's chain has just been created.
  const Case cases[] = {
      {"", "peer", "Node %s startet als Peer (Bootstrap-Promotion nach Sync-Check)", false, true},
      {"light-client", "peer", "Node %s startet als Peer (Bootstrap-Promotion nach Sync-Check)",
       false, true},
      {"peer", "peer", "Node %s startet als Peer (Bootstrap-Promotion nach Sync-Check)", false,
       true},
      {"candidate", "candidate", "Candidate wiederhergestellt: %s (wartet auf Auto-Promotion)",
       false, false},
      {"validator", "validator",
       "Validator wiederhergestellt: %s als validator (aus node.json, Netz-Höhe: 0)", true, false},
      {"validator-premium", "validator-premium",
       "Validator wiederhergestellt: %s als validator-premium (aus node.json, Netz-Höhe: 0)", true,
       false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("role '" + c.role + "'");
    const std::string name = "role" + std::to_string(i++);
    // The recorder is not reset between rows, so the ticker calls are compared with the count
    // before this creation.
    const int tickers = rec_->Count("StartRoundTickerIfNeeded");
    NodePtr n = Create(name, c.role, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->role(), c.want_role);
    // The expectation asks config::ShouldMine instead of listing a value per row, so this line
    // checks that the node follows that rule, not what the rule says.
    EXPECT_EQ(n->is_mining(), config::ShouldMine(c.want_role));
    EXPECT_EQ(mgr().engine().HasValidator(name), c.registered);
    EXPECT_EQ(CountLogs(util::Format(c.want_log, name)), 1);
    EXPECT_EQ(rec_->Count("StartRoundTickerIfNeeded"), tickers + (c.registered ? 1 : 0));
    if (c.bootstrap_check) {
      EXPECT_TRUE(rec_->WaitFor("CheckBootstrapDelayedPromotion:" + name));
    }
    // node.json carries the role the node runs with.
    auto meta = LoadNodeMetadata(tmp_.File(name));
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta->role, c.want_role);
    // Removal also frees the slot: six rows run under a limit of three nodes. The zero expected
    // below for the other roles would prove little while tasks could still be running.
    ASSERT_TRUE(mgr().RemoveNode(name).ok());  // joins its tasks
    EXPECT_EQ(rec_->Count("CheckBootstrapDelayedPromotion:" + name), c.bootstrap_check ? 1 : 0);
    EXPECT_EQ(rec_->Count("AutoConnectLocalNodes:" + name), 1);
  }
  // Engine role of a premium validator: it counts towards the premium limit.
  NodePtr pv = Create("premium", "validator-premium", 0);
  ASSERT_NE(pv, nullptr);
  // The premium validator of the last row has been removed, so a count of 1 also shows that
  // removal took its registration away.
  EXPECT_EQ(mgr().engine().GetPremiumValidatorCount(), 1);
}

// The role decides the chain's mode: a premium validator gets a chain in archive mode, while a
// plain validator in the same manager does not.
TEST_F(ManagerTest, PremiumValidatorAndSeedGetArchiveChains) {
  loader_ = OpenChainOnly(&clock_);
  NodePtr pv = Create("pv", "validator-premium", 0);
  NodePtr plain = Create("plain", "validator", 1);
  ASSERT_NE(pv, nullptr);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(pv->chain(), nullptr);
  EXPECT_TRUE(pv->chain()->ArchiveMode());
  EXPECT_FALSE(plain->chain()->ArchiveMode());
  EXPECT_EQ(rec_->Count("PrepareFullChainForPremiumCandidate:pv:node-create-pv"), 1);
  EXPECT_EQ(rec_->Count("PrepareFullChainForPremiumCandidate:plain:node-create-pv"), 0);
}

// Promotion state handed to CreateNode must show up twice, in the running node and in node.json.
// The values differ from the defaults, so a field that was dropped on the way cannot pass
// unnoticed.
TEST_F(ManagerTest, StoredPromotionStateSurvivesCreation) {
  NodeMetadata stored;
  stored.name = "restored";
  stored.role = "candidate";
  stored.bootstrap_candidate = true;
  stored.bootstrap_candidate_since = 42;
  stored.premium_qualified = true;
  stored.blocks_seen = 7;
  PlaceWallet("restored", 0);
  auto n = mgr().CreateNode(Cfg("restored", "candidate"), stored);
  ASSERT_TRUE(n.ok()) << n.error().message();
  Node::PromotionFields f = (*n)->promotion_fields();
  EXPECT_TRUE(f.bootstrap_candidate);
  EXPECT_EQ(f.bootstrap_candidate_since, 42u);
  EXPECT_TRUE(f.premium_qualified);
  EXPECT_EQ(f.blocks_seen, 7u);
  // Written at once: a crash before the restoration writes node.json again loses nothing.
  auto meta = LoadNodeMetadata(tmp_.File("restored"));
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(meta->bootstrap_candidate);
  EXPECT_EQ(meta->bootstrap_candidate_since, 42u);
  EXPECT_TRUE(meta->premium_qualified);
  EXPECT_EQ(meta->blocks_seen, 7u);

  // A fresh node starts without any.
  NodePtr fresh = Create("fresh", "candidate", 1);
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->promotion_fields().bootstrap_candidate);
  EXPECT_EQ(fresh->promotion_fields().blocks_seen, 0u);
}

TEST_F(ManagerTest, ManagerWideServicesStartOncePerManager) {
  for (const char* n : {"a", "b", "c"}) ASSERT_NE(Create(n), nullptr);
  for (const char* once : {"StartSeedConsistencyWatchdog", "StartNetworkForkWatchdog",
                           "StartAutoPushBlocksToSeeds", "InstallOnChainSeedURLs"}) {
    EXPECT_EQ(rec_->Count(once), 1) << once;
  }
  // Counts tasks by name over the whole process, not per manager. That is why a second manager
  // raises the number to 2 further down.
  auto running = [](std::string_view name) {
    int n = 0;
    for (const auto& t : ruriro::RunningTasks()) n += t.name == name;
    return n;
  };
  // Tasks show once their thread runs.
  EXPECT_TRUE(network::testing::Eventually([&] { return running("peer-registry-push") == 1; }));
  // These start only once their condition holds, so each creation asks again.
  EXPECT_EQ(rec_->Count("StartChainBackup"), 3);
  EXPECT_EQ(rec_->Count("StartSeedChainIntegrityWatchdog"), 3);
  EXPECT_EQ(rec_->Count("StartPromotionTicker"), 3);
  EXPECT_TRUE(network::testing::Eventually([&] { return running("peer-registry-sweep") == 1; }));

  // The sweep runs every hour.
  EXPECT_EQ(rec_->Count("SweepPeerRegistry"), 0);
  // Time moves in steps of ten minutes, so the hourly sweep comes due after a few steps; before
  // that none may have run.
  EXPECT_TRUE(
      AdvanceUntil([&] { return rec_->Count("SweepPeerRegistry") > 0; }, std::chrono::minutes(10)));

  // A second manager is a process of its own: its services start again.
  auto second = NewManager(6000);
  PlaceWallet("other", 1);
  ASSERT_TRUE(second->CreateNode(Cfg("other")).ok());
  EXPECT_TRUE(network::testing::Eventually([&] { return running("peer-registry-push") == 2; }));
  // Stopping the manager ends and joins its loops.
  second->StopAll();
  EXPECT_EQ(running("peer-registry-push"), 1);
  EXPECT_EQ(running("peer-registry-sweep"), 1);
}

TEST_F(ManagerTest, CatchUpStartsFiveSecondsAfterCreation) {
  // Taken before the creation, so the measured span cannot come out too short through this line.
  // The check is a lower bound because the clock advances in steps and may overshoot the delay.
  const util::WallTime created = clock_.Now();
  ASSERT_NE(Create("late"), nullptr);
  ASSERT_TRUE(AdvanceUntil([&] { return rec_->Count("HttpFastSyncIfNeeded") > 0; }));
  const std::vector<util::WallTime> times = rec_->fast_sync_times();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0] - created, kCreateFastSyncDelay);
}

// ---- Callbacks

TEST_F(ManagerTest, CallbacksReachTheManager) {
  mgr().set_dashboard_name("Dashboard");
  NodePtr n = Create("wired");
  ASSERT_NE(n, nullptr);
  NodeCallbacks& cb = n->callbacks();
  ASSERT_TRUE(cb.get_dashboard_name);
  EXPECT_EQ(cb.get_dashboard_name(), "Dashboard");
  ASSERT_TRUE(cb.get_sibling_nodes);
  cb.get_sibling_nodes("wired");
  EXPECT_EQ(rec_->Count("GetSiblingNodes:wired"), 1);
  ASSERT_TRUE(cb.get_signaling_version);
  // Set after the node was created: the callback must look up the proposal when it is called, not
  // keep what it found at creation.
  rec_->has_proposal = true;
  rec_->status = "signaling";
  rec_->version = "99.0.0";
  EXPECT_EQ(cb.get_signaling_version(), "99.0.0");
  // Without a shared database the node syncs without the shared lock.
  EXPECT_FALSE(cb.try_acquire_shared_sync_lock);
  EXPECT_FALSE(cb.release_shared_sync_lock);
  ASSERT_TRUE(cb.on_shared_db_reset_needed);

  // Catch-up after a fork seen in a proposal runs on a task of its own.
  ASSERT_TRUE(cb.on_sync_behind);
  cb.on_sync_behind(7);
  EXPECT_EQ(CountLogs("Emergency-Sync: Fork via Proposal-PrevHash erkannt (behind=7) → sofortiger "
                      "HTTP-Sync"),
            1);
  EXPECT_TRUE(rec_->WaitFor("HttpFastSyncIfNeeded"));
}

TEST_F(ManagerTest, StateDivergenceStartsRecoveryByItsNumber) {
  struct Case {
    uint64_t number;
    bool post_rebuild;
    bool fork_protection;
    bool recovery;
    bool escalation;
  };
  // Number 1 starts recovery unless the chain was just rebuilt; such a rebuild is reported to fork
  // protection instead. 10 and 20 escalate, with or without a rebuild. 0 is the edge case: it
  // divides by ten as well, yet must start nothing.
  const Case cases[] = {
      {1, false, false, true, false},  {1, true, true, false, false},
      {2, false, false, false, false}, {10, true, true, false, true},
      {20, false, false, false, true}, {0, false, false, false, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "div" + std::to_string(i++);
    SCOPED_TRACE(name);
    ASSERT_NE(Create(name), nullptr);
    const int fp = rec_->Count("RecordStateDivergenceForForkProtection");
    const int sync = rec_->Count("HttpFastSyncIfNeeded");
    const int resync = rec_->Count("TriggerOrderedResync");

    core::StateDivergenceInfo info;
    info.block_index = 77;
    info.miner_name = "m";
    info.tx_count = 3;
    info.block_state_hash = "abc";                                  // shorter than 16: whole
    info.computed_state_hash = "0123456789abcdef0123456789abcdef";  // cut to 16
    info.divergence_count = c.number;
    info.after_genesis_rebuild = c.post_rebuild;
    mgr().HandleStateDivergence(name, info);
    // The closing bracket keeps the two rows with number 1 apart: "#1)" does not occur in "#1
    // [post-rebuild])".
    EXPECT_EQ(
        CountLogs(util::Format("STATE-DIVERGENZ bei Block #77 (miner=m, txs=3): erwartet=abc, "
                               "berechnet=0123456789abcdef (Divergenz #%d%s)",
                               c.number, c.post_rebuild ? " [post-rebuild]" : "")),
        1);
    // The creation's own catch-up also runs, after 5 s.
    EXPECT_TRUE(AdvanceUntil([&] {
      return rec_->Count("RecordStateDivergenceForForkProtection") >= fp + c.fork_protection &&
             rec_->Count("TriggerOrderedResync") >= resync + c.escalation &&
             rec_->Count("HttpFastSyncIfNeeded") >= sync + 1 + c.recovery;
    }));
    ASSERT_TRUE(mgr().RemoveNode(name).ok());  // joins the node's tasks: the counts are final
    EXPECT_EQ(rec_->Count("RecordStateDivergenceForForkProtection"), fp + c.fork_protection);
    EXPECT_EQ(rec_->Count("TriggerOrderedResync"), resync + c.escalation);
    EXPECT_EQ(rec_->Count("HttpFastSyncIfNeeded"), sync + 1 + c.recovery);
    EXPECT_EQ(CountLogs(util::Format(
                  "STATE-DIVERGENZ #%d: Eskalation → Ordered-Resync wird getriggert", c.number)),
              c.escalation ? 1 : 0);
  }
  // A node that has left starts nothing.
  core::StateDivergenceInfo late;
  late.divergence_count = 1;
  mgr().HandleStateDivergence("div0", late);
  EXPECT_FALSE(TaskRunning("divergence-recovery-div0"));
}

// ---- Events

TEST_F(ManagerTest, NodeEventsReachTheFeedAndAFullFeedDropsThem) {
  NodePtr n = Create("events");
  ASSERT_NE(n, nullptr);
  // "node_started" is forwarded to the manager's queue.
  std::optional<NodeEvent> e;
  // Takes events off the feed until the wanted one has come by; e keeps it from one poll to the
  // next, while events of other types are discarded.
  ASSERT_TRUE(network::testing::Eventually([&] {
    while (auto got = mgr().events().TryPop()) {
      if (got->type == "node_started") e = std::move(got);
    }
    return e.has_value();
  }));
  EXPECT_EQ(e->node_name, "events");

  // A full feed: events are dropped, the node's queue keeps flowing.
  while (mgr().events().TryPush(NodeEvent{.type = "filler"})) {
  }
  ASSERT_EQ(mgr().events().size(), kManagerEventCapacity);
  // More events than the node's queue holds all get through it: the forwarder keeps taking
  // them although it cannot place them.
  for (int i = 0; i < 2 * static_cast<int>(kEventQueueCapacity); ++i) {
    // Room in the node's queue is awaited before each event, so EmitEvent must succeed. Twice the
    // capacity can pass only if the forwarder goes on taking events; one that blocked on the full
    // feed would make this wait fail.
    ASSERT_TRUE(
        network::testing::Eventually([&] { return n->events().size() < kEventQueueCapacity; }));
    ASSERT_TRUE(n->EmitEvent("tick", {}));
  }
  // The node's queue runs empty while the feed stays at its capacity, so the ticks were dropped
  // and did not push out the fillers.
  EXPECT_TRUE(network::testing::Eventually([&] { return n->events().size() == 0; }));
  EXPECT_EQ(mgr().events().size(), kManagerEventCapacity);
  while (auto got = mgr().events().TryPop()) EXPECT_NE(got->type, "tick");
}

}  // namespace
}  // namespace zovuduv::node
