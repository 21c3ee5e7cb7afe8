/*
 * Exercises the manager's lookup, removal, shutdown and data-folder behaviour through a shared
 * fixture that supplies the manager, a temporary folder, a clock and a recorder of calls. The
 * tests create nodes, act on the manager, then look at the result from several sides: return
 * value, node list, engine, log lines and event feed. Log counts are read after the action,
 * because they measure what the stop left behind. Message texts are compared word for word, so
 * rewording one in the manager fails here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "config/version.h"
#include "node/manager/manager.h"
#include "node/manager/manager_test_support.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using testing::ManagerTest;
namespace fs = std::filesystem;

// Gives the node's chain `height` blocks; `tip_off` moves the stored height past the tip.
void FillChain(Node& n, uint64_t height, uint64_t tip_off = 0) {
  // Appending and moving the height happen under one hold of the chain's writer lock. A failed
  // ASSERT in this helper ends the helper, not the test that called it.
  core::Blockchain* chain = n.chain();
  ASSERT_NE(chain, nullptr);
  util::WriterLock l(&chain->mu());
  for (uint64_t i = 0; i < height; ++i) {
    core::Block b;
    b.index = i;
    // The node's name is part of the hash, so chains of equal height on two nodes still hold
    // different blocks.
    b.hash = n.name() + "-" + std::to_string(i);
    ASSERT_TRUE(chain->AppendBlockLocked(b).ok());
  }
  // Four blocks and an offset of 5 store height 9 while the last block has index 3. It comes after
  // the appends, so the shifted height is the one that remains.
  if (tip_off > 0) chain->SetDBHeightLocked(height + tip_off);
}

// ---- Lookup

TEST_F(ManagerTest, LookupAndCounts) {
  // Created as b, then a, so the last check shows that the list comes back in name order and not
  // in creation order.
  ASSERT_NE(Create("b", "peer", 0), nullptr);
  ASSERT_NE(Create("a", "peer", 1), nullptr);
  EXPECT_EQ(mgr().NodeCount(), 2);
  auto a = mgr().GetNode("a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->name(), "a");
  auto missing = mgr().GetNode("zz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "node 'zz' nicht gefunden");
  std::vector<std::string> names;
  for (const NodePtr& n : mgr().GetAllNodes()) names.push_back(n->name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// A chain counts as consistent when its stored height matches its blocks. The highest consistent
// chain wins, and with none the first chain is taken. In the third case b stores 4 + 5 = 9 but is
// passed over, so a wins with 5.
TEST_F(ManagerTest, PreferredChainPassesOverAnInconsistentTip) {
  loader_ = OpenChainOnly(&clock_);
  struct Chain {
    uint64_t height;
    uint64_t tip_off;
  };
  struct Case {
    std::string label;
    std::vector<Chain> chains;  // for nodes a, b, c
    std::string want;
    uint64_t want_max;
  };
  const Case cases[] = {
      {"highest consistent wins", {{5, 0}, {9, 0}, {7, 0}}, "b", 9},
      {"equal heights: the first in the walk", {{5, 0}, {5, 0}, {3, 0}}, "a", 5},
      {"an inconsistent higher chain is passed over", {{5, 0}, {4, 5}, {5, 0}}, "a", 9},
      {"an empty chain is consistent", {{0, 0}, {4, 5}, {2, 3}}, "a", 9},
      {"none consistent: the first chain", {{1, 2}, {4, 5}, {2, 3}}, "a", 9},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new manager for each round keeps the nodes of earlier cases out of the walk.
    mgr_ = NewManager();
    const std::string suffix = std::to_string(round++);
    for (size_t i = 0; i < c.chains.size(); ++i) {
      // Index 0 in round 2 gives a2: the letter keeps the order a, b, c, and the round number
      // keeps the names of one case apart from those of the others.
      const std::string name = std::string(1, static_cast<char>('a' + i)) + suffix;
      NodePtr n = Create(name, "peer", i);
      ASSERT_NE(n, nullptr);
      FillChain(*n, c.chains[i].height, c.chains[i].tip_off);
    }
    NodePtr best = mgr().GetPreferredNode();
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->name(), c.want + suffix);
    EXPECT_EQ(mgr().GetPreferredBlockchain().get(), best->chain());
    EXPECT_EQ(mgr().GetFirstBlockchain(), mgr().GetNode("a" + suffix).value()->chain());
    // The maximum takes stored heights as they are, so it can exceed the preferred chain's height:
    // 9 from b in the third case, while a is preferred at 5.
    EXPECT_EQ(mgr().MaxLocalChainHeight(), c.want_max);
    mgr_.reset();
  }
}

// ---- Removal

TEST_F(ManagerTest, NodeWithCoinsIsNotRemoved) {
  loader_ = OpenChainOnly(&clock_);
  NodePtr n = Create("rich");
  ASSERT_NE(n, nullptr);
  {
    util::WriterLock l(&n->chain()->mu());
    // A single smallest unit is enough to refuse the removal; the message shows it as 0.00000001.
    n->chain()->LedgerLocked().balances[n->address()] = 1;
  }
  auto refused = mgr().RemoveNode("rich");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "node 'rich' hat noch 0.00000001 ZIDE auf der Wallet (" +
                                           n->address() +
                                           "). Bitte zuerst alle Coins transferieren");
  EXPECT_EQ(mgr().NodeCount(), 1);
  EXPECT_TRUE(mgr().GetNode("rich").ok());
  EXPECT_EQ(CountLinesOf("rich", "Node gestoppt"), 0);  // still running

  {
    util::WriterLock l(&n->chain()->mu());
    // With the balance back at zero the same call succeeds, so the refusal left a node that can
    // still be removed.
    n->chain()->LedgerLocked().balances[n->address()] = 0;
  }
  EXPECT_TRUE(mgr().RemoveNode("rich").ok());
}

// A sync or backup job holds the chain it was handed while the node may be removed: the node
// and its chain go only once the job lets go of it.
TEST_F(ManagerTest, AHandedOutChainOutlivesItsNodesRemoval) {
  loader_ = OpenChainOnly(&clock_);
  // A weak pointer watches the node without keeping it alive, so its expiry shows when the last
  // owner has gone.
  std::weak_ptr<Node> node = Create("only");
  ASSERT_FALSE(node.expired());
  std::shared_ptr<core::Blockchain> chain = mgr().GetPreferredBlockchain();
  ASSERT_NE(chain, nullptr);
  const uint64_t height = chain->GetHeight();
  ASSERT_TRUE(mgr().RemoveNode("only").ok());
  // The manager no longer offers the chain, yet the pointer taken earlier still keeps both node
  // and chain alive.
  EXPECT_EQ(mgr().GetPreferredBlockchain(), nullptr);
  EXPECT_FALSE(node.expired());
  EXPECT_EQ(chain->GetHeight(), height);
  // Dropping this last handle frees the node, which shows that the chain pointer shares ownership
  // of the node and that nothing else still holds it.
  chain.reset();
  EXPECT_TRUE(node.expired());
}

// A validator is known to the node list, the snapshot and the engine, and has a mining signal of
// its own; the removal has to reach each of them.
TEST_F(ManagerTest, RemovalTakesTheNodeOutEverywhere) {
  NodePtr v = Create("gone", "validator", 0);
  ASSERT_NE(Create("keep", "peer", 1), nullptr);
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->is_mining());
  ASSERT_TRUE(mgr().engine().HasValidator("gone"));
  // Fetched while the node still mines, because the check below is that this very signal gets
  // closed.
  CancelSignalPtr build = v->stop_mining_signal();

  // An unknown name gives an error and changes nothing: the count stays at 2.
  auto unknown = mgr().RemoveNode("nobody");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "node 'nobody' nicht gefunden");
  EXPECT_EQ(mgr().NodeCount(), 2);

  ASSERT_TRUE(mgr().RemoveNode("gone").ok());
  EXPECT_EQ(mgr().NodeCount(), 1);
  EXPECT_FALSE(mgr().GetNode("gone").ok());
  EXPECT_FALSE(mgr().NodesSnapshot()->contains("gone"));
  EXPECT_FALSE(mgr().engine().HasValidator("gone"));
  EXPECT_FALSE(v->is_mining());
  EXPECT_TRUE(build->IsClosed());
  EXPECT_EQ(CountLinesOf("gone", "Node gestoppt"), 1);
  bool logged = false;
  // An entry may carry no fields, so they are tested before at() is used on them.
  for (const auto& e : logging::GlobalLogger().GetRecentLogs(200)) {
    if (e->message == "Node entfernt" && e->fields && e->fields->at("node") == "gone") {
      EXPECT_EQ(e->fields->at("remaining").to_number<int>(), 1);
      EXPECT_EQ(e->fields->at("max").to_number<int>(), 3);
      logged = true;
      break;
    }
  }
  EXPECT_TRUE(logged);
  // The folder stays; the node's own "node_stopped" still reached the feed.
  EXPECT_TRUE(fs::exists(tmp_.File("gone") + "/wallet.json"));
  bool stopped_event = false;
  // Drains the feed to its end; |= keeps an earlier match when later events are of another kind.
  while (auto e = mgr().events().TryPop()) {
    stopped_event |= e->type == "node_stopped" && e->node_name == "gone";
  }
  EXPECT_TRUE(stopped_event);
}

// Covers a lock cycle: RemoveNode waits for the node's tasks, and those tasks need the manager's
// lock for NodeCount and GetAllNodes. Waiting with that lock held would leave both sides stuck.
TEST_F(ManagerTest, RemovalCompletesWhileTheNodeCallsBackIntoTheManager) {
  rec_->hold_until_stop = true;
  Manager& m = mgr();
  std::atomic<int> callbacks{0};
  rec_->on_sibling_call = [&] {
    // What a handler does: read the manager's node list under its lock.
    (void)m.NodeCount();
    (void)m.GetAllNodes();
    callbacks.fetch_add(1);
  };
  NodePtr n = Create("busy");
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(rec_->WaitFor("CheckBootstrapDelayedPromotion:busy"));
  // More than ten callbacks show that the node is calling back steadily before the removal starts,
  // so the two overlap.
  ASSERT_TRUE(network::testing::Eventually([&] { return callbacks.load() > 10; }));

  // The removal gets its own thread so that this one can time it. The destructor of a std::async
  // future waits for the thread, so returning early from a stuck call would hang as well.
  auto done = std::async(std::launch::async, [&] { return m.RemoveNode("busy"); });
  if (done.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "RemoveNode did not return within 30 s";
    std::abort();  // a deadlock: nothing else can end this test
  }
  ASSERT_TRUE(done.get().ok());

  // Every task of the node has ended, and none calls back any more.
  EXPECT_EQ(rec_->Count("CheckBootstrapDelayedPromotion-end:busy"), 1);
  EXPECT_EQ(rec_->Count("AutoConnectLocalNodes-end:busy"), 1);
  for (const auto& t : ruriro::RunningTasks()) {
    EXPECT_EQ(t.name.find("busy"), std::string::npos) << t.name;
  }
  // The recorded calls equal the completed callbacks, so none was half-way through when RemoveNode
  // returned.
  const int after = callbacks.load();
  EXPECT_EQ(rec_->Count("GetSiblingNodes:busy"), after);
}

// ---- Shutdown

TEST_F(ManagerTest, StopAllStopsEveryNodeAndIsIdempotent) {
  NodePtr a = Create("stopA", "validator", 0);
  NodePtr b = Create("stopB", "peer", 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Stopping also empties the node list and ends background tasks, such as the registry sweep and
  // the event forwarding of stopA.
  mgr().StopAll();
  EXPECT_EQ(rec_->Count("StopRoundTickerIfRunning"), 1);
  EXPECT_EQ(mgr().NodeCount(), 0);
  EXPECT_TRUE(mgr().NodesSnapshot()->empty());
  EXPECT_FALSE(mgr().engine().HasValidator("stopA"));
  EXPECT_EQ(CountLinesOf("stopA", "Node gestoppt"), 1);
  EXPECT_EQ(CountLinesOf("stopB", "Node gestoppt"), 1);
  EXPECT_EQ(CountLinesOf("Manager", "Node stopA gestoppt"), 1);
  EXPECT_EQ(CountLinesOf("Manager", "Node stopB gestoppt"), 1);
  EXPECT_FALSE(TaskRunning("peer-registry-sweep"));
  EXPECT_FALSE(TaskRunning("forwardEvents-stopA"));
  // The second call finds nothing to stop, so the log count stays at 1.
  mgr().StopAll();
  EXPECT_EQ(CountLinesOf("Manager", "Node stopA gestoppt"), 1);
}

// ---- Data folder and update state

TEST_F(ManagerTest, SignalingVersionOnlyWhileSignallingANewerVersion) {
  struct Case {
    bool active;
    std::string status;
    std::string version;
    std::string want;
  };
  // The build's own version serves as the equal case, which yields an empty string just as the
  // older 0.0.1 does.
  const std::string running(config::BuildVersion());
  const Case cases[] = {
      {false, "signaling", "99.0.0", ""},      {true, "signaling", "99.0.0", "99.0.0"},
      {true, "locked_in", "99.0.0", "99.0.0"}, {true, "proposed", "99.0.0", ""},
      {true, "activated", "99.0.0", ""},       {true, "signaling", running, ""},
      {true, "signaling", "0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.version);
    // The recorder plays the update proposal. With it inactive, even a newer version in signaling
    // state yields nothing.
    rec_->has_proposal = c.active;
    rec_->status = c.status;
    rec_->version = c.version;
    EXPECT_EQ(mgr().GetSignalingVersion(), c.want);
  }
}

// Two of the folders count: meta with its node.json and wallet with its wallet.json. The loaded
// node, the names logs, updates and wallet_backups, the folder without files, the one with just a
// text file and the plain file are left out.
TEST_F(ManagerTest, ReloadCountsOnlyUnloadedNodeFolders) {
  ASSERT_NE(Create("loaded"), nullptr);
  auto folder_with = [&](const std::string& name, const std::string& file) {
    fs::create_directories(tmp_.File(name));
    if (!file.empty()) {
      ASSERT_TRUE(util::WriteFileAtomic(tmp_.File(name) + "/" + file, "{}", 0600).ok());
    }
  };
  folder_with("logs", "node.json");
  folder_with("updates", "wallet.json");
  folder_with("wallet_backups", "node.json");
  folder_with("empty", "");
  folder_with("other", "readme.txt");
  folder_with("meta", "node.json");
  folder_with("wallet", "wallet.json");
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.File("plain"), "{}", 0600).ok());
  mgr().ReloadNodesFromDisk();
  EXPECT_EQ(CountLogs("ReloadNodesFromDisk: 2 neue Node(s) auf Disk erkannt — Neustart fuer "
                      "Aktivierung empfohlen"),
            1);
}

// The key counts as present once master.json exists in the data folder; an empty JSON object is
// enough. An unset folder and a folder without the file both give false.
TEST_F(ManagerTest, MasterKeyNeedsADataFolderWithTheRecord) {
  Manager& m = mgr();
  m.set_data_dir("");
  EXPECT_FALSE(m.HasMasterKey());
  m.set_data_dir(tmp_.path());
  EXPECT_FALSE(m.HasMasterKey());
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.File("master.json"), "{}", 0600).ok());
  EXPECT_TRUE(m.HasMasterKey());
}

}  // namespace
}  // namespace zovuduv::node
