// The seed-chain integrity verdict, the seed-health verdict, the refusal of bulk history and
// the chain-health report, on nodes with real chains and a fake machine and clock.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/env.h"
#include "config/machine.h"
#include "node/manager/chain_manager_test_support.h"
#include "node/manager/operational_kinds.h"
#include "node/manager/seed_integrity.h"

namespace zovuduv::node::testing {
namespace {

namespace json = boost::json;

// Exercises a manager's verdict on whether its stored chain reaches back to block 0, and what
// hangs on that verdict: seed health, refusal of bulk history, the seed peer list and the
// chain-health report. The fixture fakes the machine's network interface and the configured seed
// hosts, so a test chooses whether it runs in a seed position. ArchiveNode then builds a database,
// with its beginning pruned away if wanted. A test runs one check by hand and reads the results,
// because reports and health rest on the stored verdict of the last check. Time comes from a fake
// clock, so the age of a verdict can be set to the second.
TEST(SeedIntegrityClassifyTest, Cases) {
  struct Case {
    std::optional<uint64_t> first, last;
    bool ok;
    std::string detail;
  };
  // A passing verdict can still carry a detail: with first and last both 0 the chain is accepted,
  // but the text says there is only genesis or no usable tip. A missing bound fails even when the
  // first block is 0, so absent metadata does not pass as an intact chain.
  const std::vector<Case> cases = {
      {0, 1234, true, ""},
      {500, 1234, false, "erster gespeicherter Block ist #500 statt #0"},
      {0, 0, true, "BlockDB enthaelt nur Genesis oder keine nutzbare Tip-Hoehe"},
      {std::nullopt, std::nullopt, false, "BlockDB-Metadaten unvollstaendig"},
      {0, std::nullopt, false, "BlockDB-Metadaten unvollstaendig"},
  };
  for (const Case& c : cases) {
    const SeedChainVerdict v = ClassifySeedChain(c.first, c.last);
    EXPECT_EQ(v.ok, c.ok) << c.detail;
    EXPECT_EQ(v.detail, c.detail);
  }
}

// The seed position is decided by comparing the configured seed hosts with the addresses of the
// fake interface, so both halves have to be set up before a check runs.
class SeedIntegrityTest : public ChainManagerTest {
 protected:
  SeedIntegrityTest() {
    config::NetInterface eth;
    eth.name = "eth0";
    eth.up = true;
    eth.addresses = {{198, 18, 0, 1}};
    machine_.interfaces = std::vector<config::NetInterface>{eth};
  }
  // The manager belongs to the base class, while the fake machine and the seed settings belong to
  // this one. Derived members are destroyed first, so without this reset the manager would outlive
  // the sources it reads from.
  void TearDown() override { mgr_.reset(); }

  // Seed hosts that do (or do not) name this machine.
  void OnSeedPosition(bool on) {
    config::EnvSettings s;
    s.seed_hosts = {on ? "198.18.0.1" : "198.18.0.9"};
    // Emplacing again ends the earlier override before the new one begins, so a test may change
    // its position midway.
    env_seed_.emplace(std::move(s));
  }

  // An archive node whose database holds blocks 0..last (fillers above the chain's own few).
  NodePtr ArchiveNode(uint64_t last, std::optional<uint64_t> prune_below = std::nullopt) {
    // The chain brings its own blocks 0 to 2, which is why the fillers start at index 3. With last
    // = 2 the loop adds nothing and the chain stays as it was built.
    NodePtr n = Local("seed-1", 3);
    if (n == nullptr) return nullptr;
    n->chain()->SetArchiveMode(true);
    // Fillers go straight into the database and bypass the chain object. The stored range then
    // ends at `last`, while the chain's own height stays at 3.
    std::shared_ptr<core::BlockDB> db = n->chain()->GetBlockDB();
    std::vector<core::Block> fill;
    for (uint64_t i = 3; i <= last; ++i) {
      core::Block b;
      b.index = i;
      b.hash = "filler";
      fill.push_back(b);
    }
    // A fatal ASSERT needs a function returning void, so the helper records non-fatal failures and
    // signals a missing node with nullptr, which callers must check.
    EXPECT_TRUE(db->PutBatch(fill).ok());
    if (prune_below) {
      EXPECT_TRUE(db->Prune(*prune_below).ok());
    }
    return n;
  }

  json::object Report() { return mgr().GetSeedChainIntegrity(); }

  config::FakeMachineSource machine_;
  // Declared after machine_ because it holds a pointer to it; reverse destruction order removes
  // the override before the machine goes.
  config::ScopedMachineSource scoped_machine_{&machine_};
  std::optional<config::ScopedEnvSettings> env_seed_;
};

TEST_F(SeedIntegrityTest, ArchiveFromGenesisPasses) {
  OnSeedPosition(true);
  ASSERT_NE(ArchiveNode(1234), nullptr);
  mgr().RunSeedChainIntegrityCheckOnce();
  const json::object r = Report();
  EXPECT_EQ(r.at("seed_host"), true);
  EXPECT_EQ(r.at("chain_contiguous_from_genesis"), true);
  // The value is 0 for an intact chain and also for the pruned one in the next test, so it cannot
  // tell the two apart. The contiguity flag does.
  EXPECT_EQ(r.at("chain_integrity_gap_at"), 0);
  EXPECT_FALSE(r.contains("chain_integrity_detail"));
  EXPECT_TRUE(r.contains("chain_integrity_checked_at"));
  EXPECT_FALSE(mgr().SeedMustRefuseHistoricalBulkSync());
  EXPECT_TRUE(mgr().IsSeedHealthy());
  mgr().LogChainStartupScan();
  EXPECT_EQ(CountLogs("✓ STARTUP-CHAIN-SCAN: Metadaten OK von #0 bis #1234 — Full-Scan "
                      "ausgelassen"),
            1);
}

// Three checks give pass, fail, fail. The failure is logged at both failing checks, but the
// operational event is recorded once, when the verdict turns from good to bad.
TEST_F(SeedIntegrityTest, GapRefusesBulkAndRecordsOneEventOnTheEdge) {
  OnSeedPosition(true);
  NodePtr n = ArchiveNode(1234);
  ASSERT_NE(n, nullptr);
  // First check passes; the database then loses its beginning.
  mgr().RunSeedChainIntegrityCheckOnce();
  ASSERT_TRUE(n->chain()->GetBlockDB()->Prune(500).ok());
  mgr().RunSeedChainIntegrityCheckOnce();
  mgr().RunSeedChainIntegrityCheckOnce();

  const json::object r = Report();
  EXPECT_EQ(r.at("chain_contiguous_from_genesis"), false);
  EXPECT_EQ(r.at("chain_integrity_detail"), "erster gespeicherter Block ist #500 statt #0");
  EXPECT_EQ(r.at("chain_integrity_gap_at"), 0);
  EXPECT_TRUE(mgr().SeedMustRefuseHistoricalBulkSync());
  EXPECT_FALSE(mgr().IsSeedHealthy());
  EXPECT_EQ(CountLogs("SEED-CHAIN-INTEGRITY: fehlgeschlagen — erster gespeicherter Block ist "
                      "#500 statt #0 (gap_at=0) — historischer HTTP-Bulk-Sync wird abgelehnt "
                      "bis behoben"),
            2);
  EXPECT_EQ(OpCount(std::string(kOpSeedChainGapDetected)), 1);
  mgr().LogChainStartupScan();
  // Block #500 comes from the database metadata, whereas the tip #3 comes from the chain object,
  // which never saw the fillers.
  EXPECT_EQ(CountLogs("✗ STARTUP-CHAIN-SCAN: LÜCKE GEFUNDEN bei Block #500 — erster "
                      "gespeicherter Block ist #500 statt #0 (Chain-Tip: #3)"),
            1);
}

TEST_F(SeedIntegrityTest, RefusingSeedWithholdsItsOwnAddressesFromTheSeedPeerList) {
  OnSeedPosition(true);
  NodePtr n = ArchiveNode(1234, 500);
  ASSERT_NE(n, nullptr);
  const std::vector<std::string> own = n->host()->GetMultiaddrs();
  ASSERT_FALSE(own.empty());
  // Fetches the list anew at each call, so the same lambda shows the state before and after the
  // check.
  auto offers_own = [&] {
    for (const json::object& p : mgr().GetSeedPeers()) {
      if (p.at("multiaddr") == json::value(own.front())) return true;
    }
    return false;
  };
  EXPECT_TRUE(offers_own());  // no check yet: no refusal
  mgr().RunSeedChainIntegrityCheckOnce();
  EXPECT_FALSE(offers_own());
}

// The event marks a change from good to bad. With no earlier verdict there is no such change, yet
// the refusal applies from this first failure on.
TEST_F(SeedIntegrityTest, FirstCheckFailingRecordsNoEvent) {
  OnSeedPosition(true);
  ASSERT_NE(ArchiveNode(1234, 500), nullptr);
  mgr().RunSeedChainIntegrityCheckOnce();
  EXPECT_TRUE(mgr().SeedMustRefuseHistoricalBulkSync());
  EXPECT_EQ(OpCount(std::string(kOpSeedChainGapDetected)), 0);
}

TEST_F(SeedIntegrityTest, NonSeedWithoutArchiveStoresNothing) {
  OnSeedPosition(false);
  ASSERT_NE(Local("peer-1", 3), nullptr);
  mgr().RunSeedChainIntegrityCheckOnce();
  const json::object r = Report();
  // Off a seed position the report shrinks to the one field seed_host, so readers must not expect
  // the integrity keys to be present.
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.at("seed_host"), false);
  EXPECT_FALSE(mgr().IsSeedHealthy());
  EXPECT_FALSE(mgr().SeedMustRefuseHistoricalBulkSync());
}

// An archive gets checked wherever it runs, but the refusal and the detailed report also need the
// seed position. The negative verdict is therefore visible here through the health answer alone.
TEST_F(SeedIntegrityTest, PremiumArchiveOffSeedGetsAVerdictButNoRefusal) {
  OnSeedPosition(false);
  ASSERT_NE(ArchiveNode(1234, 500), nullptr);
  mgr().RunSeedChainIntegrityCheckOnce();
  EXPECT_EQ(Report().size(), 1u);
  EXPECT_FALSE(mgr().SeedMustRefuseHistoricalBulkSync());
  EXPECT_FALSE(mgr().IsSeedHealthy());  // the stored verdict is negative
}

// A seed without local nodes (its nodes would be archives) neither refuses nor reports a gap.
TEST_F(SeedIntegrityTest, SeedWithoutArchivePassesWithoutRefusal) {
  OnSeedPosition(true);
  mgr().RunSeedChainIntegrityCheckOnce();
  EXPECT_EQ(Report().at("chain_contiguous_from_genesis"), true);
  EXPECT_FALSE(mgr().SeedMustRefuseHistoricalBulkSync());
  EXPECT_FALSE(mgr().IsSeedHealthy());  // no archive chain
}

// The limit is inclusive: a verdict aged 900 s still counts and one aged 901 s does not.
TEST_F(SeedIntegrityTest, VerdictIsFreshForExactly900Seconds) {
  OnSeedPosition(true);
  ASSERT_NE(ArchiveNode(10), nullptr);
  EXPECT_FALSE(mgr().IsSeedHealthy());  // no check yet
  mgr().RunSeedChainIntegrityCheckOnce();
  clock_.Advance(std::chrono::seconds(900));
  EXPECT_TRUE(mgr().IsSeedHealthy());
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(mgr().IsSeedHealthy());
  EXPECT_FALSE(mgr().SeedMustRefuseHistoricalBulkSync());  // its age does not matter
}

TEST_F(SeedIntegrityTest, HttpSyncRunningMakesTheSeedUnhealthy) {
  OnSeedPosition(true);
  ASSERT_NE(ArchiveNode(10), nullptr);
  mgr().RunSeedChainIntegrityCheckOnce();
  // Health is asserted first, so the later failure can only come from the flag flipped in between.
  ASSERT_TRUE(mgr().IsSeedHealthy());
  rec_->http_sync_running = true;
  EXPECT_FALSE(mgr().IsSeedHealthy());
}

TEST_F(SeedIntegrityTest, ParticipationBlockedMakesTheSeedUnhealthy) {
  OnSeedPosition(true);
  ASSERT_NE(ArchiveNode(10), nullptr);
  mgr().RunSeedChainIntegrityCheckOnce();
  ASSERT_TRUE(mgr().IsSeedHealthy());
  struct CatchingUp : ChainSyncServices {
    bool InCatchUpMode() const override { return true; }
  };
  mgr().SetChainSyncServices(std::make_shared<CatchingUp>(), nullptr);
  // Confirms that the replaced service really blocks participation before health is blamed on it.
  ASSERT_TRUE(mgr().IsConsensusParticipationBlocked());
  EXPECT_FALSE(mgr().IsSeedHealthy());
}

TEST_F(SeedIntegrityTest, TipAttestationHealth) {
  struct Case {
    size_t committee, attestations;
    bool empty;
    std::string status;
    bool ok;
    int64_t required;
  };
  // A committee of 4 needs 3 attestations, so 2 fall short and 3 suffice; a committee of 20 needs
  // 12. An empty committee or an empty block needs none, even when 4 members are named and nobody
  // attested.
  const std::vector<Case> cases = {
      {4, 2, false, "under_attested", false, 3}, {4, 3, false, "ok", true, 3},
      {20, 12, false, "ok", true, 12},           {0, 0, false, "not_required", true, 0},
      {4, 0, true, "not_required", true, 0},
  };
  EXPECT_EQ(ChainTipAttestationHealth(nullptr).at("tip_attestation_status"), "no_blockchain");
  EXPECT_EQ(ChainTipAttestationHealth(nullptr).at("tip_attestation_quorum_ok"), false);
  for (const Case& c : cases) {
    // Every case gets its own file name built from its numbers, so no maker opens a chain left
    // behind by an earlier case.
    TestBlockMaker maker(tmp_.File("maker-" + std::to_string(c.committee) + "-" +
                                   std::to_string(c.attestations) + std::to_string(c.empty)));
    const core::Block tip = maker.NextEdited([&](core::Block& b) {
      for (size_t i = 0; i < c.committee; ++i)
        b.attestation_committee.push_back("v" + std::to_string(i));
      for (size_t i = 0; i < c.attestations; ++i)
        b.block_attestations.push_back("v" + std::to_string(i));
      b.is_empty = c.empty;
    });
    const json::object h = ChainTipAttestationHealth(&maker.chain());
    EXPECT_EQ(h.at("tip_attestation_status"), json::value(c.status))
        << c.committee << "/" << c.attestations;
    EXPECT_EQ(h.at("tip_attestation_quorum_ok"), c.ok);
    if (c.status == "ok" || c.status == "under_attested") {
      EXPECT_EQ(h.at("tip_attestation_required"), c.required);
      EXPECT_EQ(h.at("tip_attestation_received"), static_cast<int64_t>(c.attestations));
      EXPECT_EQ(h.at("tip_attestation_committee"), static_cast<int64_t>(c.committee));
      EXPECT_EQ(h.at("tip_attestation_height"), tip.index);
      EXPECT_EQ(h.at("tip_attestation_hash"), json::value(tip.hash));
    } else {
      // Without a quorum requirement the figures are left out rather than reported as zero.
      EXPECT_FALSE(h.contains("tip_attestation_required"));
    }
  }
}

TEST_F(SeedIntegrityTest, UnderAttestedTipMakesTheSeedUnhealthy) {
  OnSeedPosition(true);
  // With last = 2 no fillers are written, so the block made next by maker_ continues the real
  // chain and can be fed to it.
  NodePtr n = ArchiveNode(2);
  ASSERT_NE(n, nullptr);
  const core::Block tip = maker_.NextEdited([](core::Block& b) {
    // Four members with two attestations miss the required three. Nothing was pruned, so the tip
    // alone is meant to spoil the health.
    b.attestation_committee = {"a", "b", "c", "d"};
    b.block_attestations = {"a", "b"};
  });
  ASSERT_TRUE(TestBlockMaker::Feed(*n->chain(), std::vector<core::Block>{tip}).ok());
  mgr().RunSeedChainIntegrityCheckOnce();
  EXPECT_FALSE(mgr().IsSeedHealthy());
  const json::object health = mgr().GetChainHealth();
  EXPECT_EQ(health.at("tip_attestation_status"), "under_attested");
  EXPECT_EQ(health.at("tip_attestation_required"), 3);
}

TEST_F(SeedIntegrityTest, ChainHealthCarriesEveryPart) {
  OnSeedPosition(true);
  ASSERT_NE(ArchiveNode(1234), nullptr);
  mgr().RunSeedChainIntegrityCheckOnce();
  const json::object h = mgr().GetChainHealth();
  for (const char* key : {"seed_host", "chain_integrity_gap_at", "chain_contiguous_from_genesis",
                          "chain_integrity_checked_at", "chain_storage_quick",
                          "tip_attestation_quorum_ok", "tip_attestation_status"}) {
    EXPECT_TRUE(h.contains(key)) << key;
  }
  // Compares against the live fork status instead of a fixed list, so a key added there must show
  // up in the health report too.
  for (const auto& [key, value] : mgr().GetForkStatus()) EXPECT_TRUE(h.contains(key)) << key;
  EXPECT_EQ(h.at("chain_storage_quick").as_object().at("first_height"), 0);
  EXPECT_EQ(h.at("chain_storage_quick").as_object().at("last_height"), 1234);
}

TEST_F(SeedIntegrityTest, ChainHealthWithoutChainHasAnEmptyQuickRecord) {
  OnSeedPosition(false);
  const json::object h = mgr().GetChainHealth();
  // The storage record is present even with no node, and says so through its available flag; the
  // attestation fields are absent altogether.
  EXPECT_EQ(h.at("chain_storage_quick").as_object().at("available"), false);
  EXPECT_FALSE(h.contains("tip_attestation_status"));
}

// The manager's own operations start the watchdog once, with a check at once and then one
// every 300 s on the manager's clock; StopAll ends it.
TEST_F(SeedIntegrityTest, OwnWatchdogChecksAtStartAndEvery300Seconds) {
  OnSeedPosition(true);
  ManagerOptions o;
  o.clock = &clock_;
  o.node_options = NodeTemplate();
  o.services = rec_->AsServices(rec_);
  // With no operations service supplied, the manager falls back on its own, which is what starts
  // the watchdog.
  o.services.operations = nullptr;
  // Fake clients keep the manager's own loops from reaching a real network.
  o.slot_consensus.seed_http = std::make_shared<httpclient::FakeClient>();
  o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
  mgr_ = std::make_unique<Manager>(std::move(o));
  mgr_->set_data_dir(tmp_.path());
  ASSERT_NE(Local("seed-1", 3), nullptr);
  // No check was called by hand, so a verdict at this point proves that the watchdog ran one at
  // start.
  EXPECT_EQ(Report().at("chain_contiguous_from_genesis"), true);
  // Report() returns a temporary, so the text is copied out before that object dies.
  const std::string first = std::string(Report().at("chain_integrity_checked_at").as_string());
  EXPECT_TRUE(TaskRunning("seed-chain-integrity"));
  ASSERT_TRUE(AdvanceUntil(
      [&] { return std::string(Report().at("chain_integrity_checked_at").as_string()) != first; }));
  mgr_->StopAll();
  EXPECT_FALSE(TaskRunning("seed-chain-integrity"));
}

}  // namespace
}  // namespace zovuduv::node::testing
