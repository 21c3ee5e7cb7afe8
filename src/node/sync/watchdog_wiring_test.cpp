#include <gtest/gtest.h>

#include "logging/log_watch.h"
#include "network/test_support.h"
#include "node/instance/peer_flow_test_support.h"
#include "node/sync/sync_test_support.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using network::testing::Eventually;

class WatchdogWiringTest : public testing::SyncTest {
 protected:
  // A peer of `node` whose signed handshake proved the address of test wallet `wallet`, a
  // registered validator's, claiming `height` blocks.
  std::unique_ptr<testing::RawPeer> Proven(Node& node, const std::string& name, size_t wallet,
                                           uint64_t height) {
    auto peer = std::make_unique<testing::RawPeer>(net_, &clock_, name);
    mgr().engine().RegisterValidator(name, core::testing::TestWallet(wallet).address(), false, true,
                                     consensus::AddressProof::kProven);
    peer->Connect(node);
    peer->Send(node, network::msg::kHandshake,
               peer->Handshake(core::testing::TestWallet(wallet), height, "", "validator"), height);
    peer->PingAndWait(node);
    return peer;
  }
  // `block` from `peer` under the sender name `as`.
  static void SendBlock(testing::RawPeer& peer, Node& node, const core::Block& block,
                        const std::string& as) {
    auto m = peer.proto().CreateMessage(network::msg::kNewBlock, network::BlockPayload{block});
    ASSERT_TRUE(m.ok());
    m->sender_name = as;
    peer.SendRaw(node, *m);
  }
};

// The reject count goes by the peer the connection proved, not by the names a peer gives.
TEST_F(WatchdogWiringTest, OnePeerUnderEightNamesCannotEscalate) {
  NodePtr a = Local("a", 60);
  ASSERT_NE(a, nullptr);
  // Block #60 on another block #59: refused for its previous hash.
  std::unique_ptr<testing::TestBlockMaker> branch =
      maker_.Branch(59, maker_dir_.File("branch"), "forker");
  branch->Next();
  const core::Block orphan = branch->Next();
  ASSERT_EQ(orphan.index, 60u);

  logging::LogWatch log;
  auto liar = Proven(*a, "liar", 1, 200);
  for (int i = 0; i < 50; ++i) SendBlock(*liar, *a, orphan, util::Format("liar%d", i % 8));
  liar->PingAndWait(*a);
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(log.Has(util::Format("Block #60 von liar%d abgelehnt", i))) << i;
  }
  EXPECT_FALSE(log.Has("[FORK-PROTECT] PrevHash-Reject-Kaskade"));
  EXPECT_EQ(OpCount("fork_reject_escalation_reset"), 0);

  // Seven more peers, one reject each: eight peers, and the cascade is looked at.
  std::vector<std::unique_ptr<testing::RawPeer>> others;
  for (int i = 0; i < 7; ++i) {
    others.push_back(Proven(*a, util::Format("peer%d", i), 2 + static_cast<size_t>(i), 200));
    SendBlock(*others.back(), *a, orphan, others.back()->name());
    others.back()->PingAndWait(*a);
  }
  // Proven and ahead, they reset the node.
  EXPECT_TRUE(Eventually([&] {
    return log.Has(
        "[FORK-PROTECT] ESKALATION: 8 Peers weiter (max=200, lokal=60), 8 Rejects — starte "
        "HTTP-Fast-Sync-Reset");
  }));
  EXPECT_TRUE(log.Has("[FORK-PROTECT] PrevHash-Reject-Kaskade: 8 Rejects in 5m0s"));
  EXPECT_FALSE(sync().IsConfirmedNetworkMinorityFork());
}

// Eight proven peers two blocks ahead: the escalation resets the first local node, past its
// start-up grace.
TEST_F(WatchdogWiringTest, ProvenPeersTwoAheadResetPastTheStartupGrace) {
  NodePtr a = Local("a", 60);
  ASSERT_NE(a, nullptr);
  std::vector<std::unique_ptr<testing::RawPeer>> peers;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(Proven(*a, util::Format("peer%d", i), 1 + static_cast<size_t>(i), 62));
  }
  logging::LogWatch log;
  for (const auto& p : peers) a->callbacks().record_rejected_block(60, p->name(), p->id(), "prev");
  EXPECT_TRUE(Eventually([&] {
    return log.Has("Fast-Sync-Reset: Startup-Grace umgangen nach P2P-/Fork-/Emergency-Eskalation");
  }));
  EXPECT_TRUE(
      log.Has("[FORK-PROTECT] ESKALATION: 8 Peers weiter (max=62, lokal=60), 8 Rejects — starte "
              "HTTP-Fast-Sync-Reset"));
  EXPECT_EQ(OpCount("fork_reject_escalation_reset"), 1);
}

// A local chain of 60 blocks is compared, block #59, with peers reporting 60 blocks; the
// enhanced watchdog's loop runs the checks.
TEST_F(WatchdogWiringTest, SameHeightPeersAreComparedWithTheLastLocalBlock) {
  NodePtr a = Local("a", 60);
  ASSERT_NE(a, nullptr);
  const std::string last = a->chain()->GetBlockByIndex(59)->hash;
  // Peers `first` and `first` + 1 at 60 blocks whose last block is `hash`, seen now.
  const auto report = [&](uint32_t first, const std::string& hash) {
    for (uint32_t id = first; id < first + 2; ++id) {
      network::PeerInfo p;
      p.id = testing::PeerIdOf(id);
      p.node_name = "peer-" + std::to_string(id);
      p.chain_height = 60;
      p.last_block_hash = hash;
      p.last_seen = clock_.Now();
      p.genesis_validated = true;
      p.connected = true;
      a->host()->tables().AddPeer(p);
    }
  };
  logging::LogWatch log;
  sync().StartEnhancedForkProtectionWatchdog();
  ASSERT_TRUE(AdvanceUntil(
      [&] {
        report(1, std::string(64, 'e'));
        return sync().GetForkProtectionStatusDetails().fork_halted;
      },
      5s));
  const ForkProtectionStatus halted = sync().GetForkProtectionStatusDetails();
  EXPECT_EQ(halted.fork_height, 60u);
  EXPECT_EQ(halted.reason.rfind("FORK bei #60: 2 Peers melden anderen Hash (seit ", 0), 0u)
      << halted.reason;
  // Two other peers that hold our last block, the first two gone quiet: the halt is lifted.
  ASSERT_TRUE(AdvanceUntil(
      [&] {
        report(3, last);
        return !sync().GetForkProtectionStatusDetails().fork_halted;
      },
      5s));
  EXPECT_TRUE(
      log.Has("[FORK-PROTECT] Fork-Halt aufgehoben: Keine bestaetigte Same-Height-Fork-"
              "Mehrheit mehr vorhanden"));
}

TEST_F(WatchdogWiringTest, SingleSeedRepairStandsBackForOtherJobs) {
  NodePtr a = Local("a", 10);
  ASSERT_NE(a, nullptr);
  const std::string root = "http://198.18.0.7:8080";
  SyncContext& ctx = sync().context();
  struct Case {
    std::string name;
    std::atomic<int32_t> SyncContext::*flag;
  };
  const std::vector<Case> cases = {
      {"guard taken", &SyncContext::http_fast_sync_in_progress},
      {"ordered resync", &SyncContext::ordered_resync_running},
      {"catch-up downloads", &SyncContext::http_sync_running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (ctx.*c.flag).store(1);
    sync().TriggerHTTPForkRepairFromSeed(*a, root, {});
    (ctx.*c.flag).store(0);
  }
  sync().TriggerHTTPForkRepairFromSeed(*a, "", {});
  EXPECT_TRUE(http_->requests().empty());
  // Free: the seed is asked (it fails here), and the guard is given back.
  logging::LogWatch log;
  sync().TriggerHTTPForkRepairFromSeed(*a, root, {});
  EXPECT_EQ(http_->Count(root + "/api/network/height"), 1);
  EXPECT_EQ(ctx.http_fast_sync_in_progress.load(), 0);
  EXPECT_FALSE(log.Has("[FORK-HTTP]"));
}

TEST_F(WatchdogWiringTest, BothLoopsStartOnceAndEndWithStopAll) {
  const int base = clock_.sleepers();
  sync().StartNetworkForkWatchdog();
  sync().StartEnhancedForkProtectionWatchdog();
  clock_.WaitForSleepers(base + 2);
  sync().StartNetworkForkWatchdog();
  sync().StartEnhancedForkProtectionWatchdog();
  EXPECT_EQ(sync().context().network_fork_watchdog_started.load(), 1);
  mgr().StopAll();
  EXPECT_EQ(clock_.sleepers(), 0);
  logging::LogWatch log;
  clock_.Advance(1h);
  EXPECT_FALSE(log.Has("[FORK-"));
}

}  // namespace
}  // namespace zovuduv::node
