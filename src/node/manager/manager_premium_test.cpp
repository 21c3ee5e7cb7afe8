// The premium validators' full chain: the run's paths, the seed choice, the checks on history
// from a seed before it is stored, and the readiness answer.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <map>
#include <string>
#include <vector>

#include "core/peer_registry/peer_registry.h"
#include "httpclient/fake_client.h"
#include "node/manager/chain_manager_test_support.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

using testing::ChainManagerTest;
using testing::TestBlockMaker;

// Drives the repair against a scripted HTTP client and recorded services, then judges it by log
// lines, counters, the requests sent and the blocks left in the store. The fixture feeds a chain
// of 1300 blocks into a node and deletes the lower 1234, which leaves 1234 to 1299 and a gap that
// takes batches of 500, 500 and 234. Tests script the seed's answers by exact URL before they
// start the run. Waiting and overlapping runs use a second thread, steered by the test clock or by
// latches.
constexpr uint64_t kFirst = 1234;
constexpr uint64_t kMade = 1300;

// Must match the manager's request character for character, as the scripted answers are looked up
// by URL.
std::string BlocksUrl(const std::string& base, uint64_t from, uint64_t limit) {
  return util::Format("%s/api/blockchain/blocks?from=%d&limit=%d&ascending=true", base, from,
                      limit);
}

// Plays a seed's batch: past the end of `blocks` it gives fewer entries or just `[]`. The size
// test places commas, because `out` is longer than 1 once a block was added.
std::string JsonArray(const std::vector<core::Block>& blocks, size_t from, size_t n) {
  std::string out = "[";
  for (size_t i = from; i < blocks.size() && i < from + n; ++i) {
    if (out.size() > 1) out += ",";
    out += *core::EncodeBlock(blocks[i]);
  }
  return out + "]";
}

// Gives each test a manager with the seed client, clock and services replaced by controllable
// ones. Members with initialisers are built before the constructor body, so `seed_` is ready when
// it goes into the options.
class PremiumChainTest : public ChainManagerTest {
 public:
  PremiumChainTest() {
    ManagerOptions o;
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    o.services = rec_->AsServices(rec_);
    // A separate client for registry pushes keeps them out of `seed_`, whose request list the
    // tests compare exactly.
    o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    o.slot_consensus.seed_http = seed_;
    mgr_ = std::make_unique<Manager>(std::move(o));
    mgr_->set_data_dir(tmp_.path());
  }

  // A premium node whose store holds the maker's blocks kFirst … kMade - 1 only.
  NodePtr Premium(uint64_t first = kFirst) {
    NodePtr n = Create("pv", "validator-premium", 1);
    if (n == nullptr) return nullptr;
    while (maker_.Height() < kMade) maker_.Next();
    // The full chain is fed first and cut afterwards, so the lowest remaining block has a previous
    // hash that leads into the removed part.
    EXPECT_TRUE(TestBlockMaker::Feed(*n->chain(),
                                     std::span<const core::Block>(maker_.blocks().data(), kMade))
                    .ok());
    if (first > 0) {
      EXPECT_TRUE(n->chain()->GetBlockDB()->DeleteRange(0, first - 1).ok());
    }
    util::WriterLock l(&n->chain()->mu());
    // Coins for the registration transaction. They are put straight into the ledger and not into a
    // block, so a state rebuild wipes them out.
    n->chain()->LedgerLocked().balances[n->address()] = 1'000'000'000'000;
    return n;
  }
  // A seed at `base` answering the block route from `blocks`.
  void Seed(const std::string& base, const std::vector<core::Block>& blocks, int status = 200) {
    // The probe asks with limit 1 and the batches with limit 500, so both URL forms need an
    // answer: batches start at 0, 500 and 1000.
    seed_->Reply(BlocksUrl(base, 0, 1), status, JsonArray(blocks, 0, 1));
    for (uint64_t from = 0; from < kMade; from += 500) {
      seed_->Reply(BlocksUrl(base, from, 500), status, JsonArray(blocks, from, 500));
    }
  }
  std::vector<std::string> Urls() const {
    std::vector<std::string> out;
    for (const httpclient::Request& r : seed_->requests()) out.push_back(r.url);
    return out;
  }
  static std::optional<uint64_t> First(const Node& n) {
    return n.chain()->GetBlockDB()->GetFirstHeight();
  }
  size_t PeerRegisters(const Node& n) const {
    size_t c = 0;
    for (const core::Transaction& tx : n.chain()->Pool().Pending()) {
      c += tx.type == core::kTxPeerRegister;
    }
    return c;
  }

  std::shared_ptr<httpclient::FakeClient> seed_ = std::make_shared<httpclient::FakeClient>();
  config::ScopedEnvSettings seeds_{[] {
    config::EnvSettings e;
    e.seed_hosts = {"seed.one"};
    return e;
  }()};
  const std::string base_ = "http://seed.one:8080";
};

// An archive that begins at block 0 takes the short path: no probe, one integrity check and one
// pending registration, which the coins from Premium pay for as no rebuild happens.
TEST_F(PremiumChainTest, ACompleteChainRegistersWithoutAskingAnySeed) {
  NodePtr pv = Premium(0);
  ASSERT_NE(pv, nullptr);
  mgr().EnsureFullChainForPV(*pv, {});
  EXPECT_TRUE(seed_->requests().empty());
  EXPECT_EQ(CountLinesOf("PV-FULLCHAIN",
                         "✓ PV pv: Full Chain bereits vorhanden (ab #0). Sende PeerRegister-TX..."),
            1);
  EXPECT_EQ(rec_->Count("RunSeedChainIntegrityCheckOnce"), 1);
  EXPECT_EQ(PeerRegisters(*pv), 1u);
  EXPECT_EQ(CountLinesOf("PV-FULLCHAIN",
                         "★ PV pv: PeerRegister-TX gesendet — Node wird als Seed-Peer registriert"),
            1);
}

TEST_F(PremiumChainTest, TheMissingHistoryComesInBatchesFromTheSeedWithBlockZeroFirst) {
  NodePtr pv = Premium();
  ASSERT_NE(pv, nullptr);
  const std::string above = pv->chain()->GetBlockDB()->Get(kFirst)->hash;
  // The first seed's history starts at 5: passed over.
  config::ScopedEnvSettings two{[] {
    config::EnvSettings e;
    e.seed_hosts = {"seed.late", "seed.one"};
    return e;
  }()};
  // Asked for block 0, this seed returns block 5, so the probe's index test rejects it and the
  // next host is tried.
  seed_->Reply(BlocksUrl("http://seed.late:8080", 0, 1), 200, JsonArray(maker_.blocks(), 5, 1));
  Seed(base_, maker_.blocks());

  mgr().EnsureFullChainForPV(*pv, {});
  EXPECT_EQ(Urls(),
            (std::vector<std::string>{BlocksUrl("http://seed.late:8080", 0, 1),
                                      BlocksUrl(base_, 0, 1), BlocksUrl(base_, 0, 500),
                                      BlocksUrl(base_, 500, 500), BlocksUrl(base_, 1000, 500)}));
  EXPECT_EQ(First(*pv), 0u);
  // One height from each download batch: 0, then 777 from the second and 1233 from the last, just
  // below the stored block.
  for (uint64_t h : {uint64_t{0}, uint64_t{777}, kFirst - 1}) {
    EXPECT_EQ(pv->chain()->GetBlockDB()->Get(h)->hash, maker_.blocks()[h].hash) << h;
  }
  EXPECT_EQ(pv->chain()->GetBlockDB()->Get(kFirst)->hash, above);
  EXPECT_EQ(CountLinesOf("PV-FULLCHAIN", "PV pv: Seed mit Full Chain gefunden: " + base_), 1);
  EXPECT_EQ(CountLogs("History-Fill Fortschritt"), 0);
  EXPECT_EQ(CountLinesOf("PV-FULLCHAIN",
                         "✓ PV pv: Full Chain wiederhergestellt! 1234 Blocks eingefuegt. Chain "
                         "beginnt jetzt ab #0."),
            1);
  EXPECT_EQ(CountLogs("State-Rebuild abgeschlossen"), 1);
  EXPECT_EQ(rec_->Count("RunSeedChainIntegrityCheckOnce"), 1);
  // The rebuilt ledger is the chain's: the maker's coins are not the node's.
  EXPECT_EQ(CountLinesOf("PV-FULLCHAIN",
                         "PV pv: PeerRegister-TX konnte nicht gesendet werden "
                         "(wird beim naechsten Zyklus wiederholt)"),
            1);
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::path(pv->chain()->GetBlockDB()->Path()).parent_path() /
      "pv_history_staging_pv"));
}

TEST_F(PremiumChainTest, HistoryThatDoesNotLinkIsNeverStored) {
  // A chain consistent in itself but not leading to the node's stored block 1234, so its block
  // 1233 fails against the expected hash.
  TestBlockMaker other(maker_dir_.File("other"), "forger");
  while (other.Height() < kMade) other.Next();
  struct Case {
    std::string name;
    std::function<void(PremiumChainTest&, std::vector<core::Block>&)> setup;
  };
  // The changed timestamp sits in block 1233, the first one the downward walk looks at, so nothing
  // below it gets a chance. The last two cases answer the probe with a valid block 0, so the seed
  // is chosen and then refused in the batches.
  const std::vector<Case> cases = {
      {"a wrong block hash",
       [](PremiumChainTest&, std::vector<core::Block>& b) { b[kFirst - 1].timestamp += 1; }},
      {"a forged history from the real genesis",
       [&](PremiumChainTest&, std::vector<core::Block>& b) { b = other.blocks(); }},
      {"an error answer with blocks",
       [](PremiumChainTest& t, std::vector<core::Block>& b) { t.Seed(t.base_, b, 500); }},
      {"an endless body",
       [](PremiumChainTest& t, std::vector<core::Block>& b) {
         t.Seed(t.base_, b);
         for (uint64_t from = 0; from < kMade; from += 500) {
           t.seed_->Reply(BlocksUrl(t.base_, from, 500), 200,
                          std::string(Manager::kHistoryMaxAnswerBytes + 1, '['));
         }
       }},
  };
  // Nothing is written in any case, so one node serves them all.
  NodePtr pv = Premium();
  ASSERT_NE(pv, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::Block> served = maker_.blocks();
    c.setup(*this, served);
    // These two cases have scripted their answers in `setup`; calling Seed again would overwrite
    // them with good ones.
    if (c.name != "an error answer with blocks" && c.name != "an endless body") {
      Seed(base_, served);
    }
    const int failed_before = OpCount("pv_fullchain_repair_failed");
    mgr().EnsureFullChainForPV(*pv, {});
    EXPECT_EQ(First(*pv), kFirst) << "nothing written";
    EXPECT_EQ(OpCount("pv_fullchain_repair_failed"), failed_before + 1);
    EXPECT_EQ(mgr().SeedChainIntegrityRecord().detail,
              "KRITISCH: PV pv — Repair fehlgeschlagen, erster Block: #1234");
    EXPECT_FALSE(mgr().SeedChainIntegrityRecord().ok);
    EXPECT_EQ(mgr().SeedChainIntegrityRecord().gap_at, kFirst);
    EXPECT_EQ(PeerRegisters(*pv), 0u);
    EXPECT_EQ(CountLogs("State-Rebuild"), 0);
  }
}

TEST_F(PremiumChainTest, NoSeedAndNoChunkIsTheFailurePath) {
  // With no configured host and no registry peer the candidate list is empty, so the run goes
  // straight to the backup, which has no chunks here.
  config::ScopedEnvSettings none{config::EnvSettings{}};
  NodePtr pv = Premium();
  ASSERT_NE(pv, nullptr);
  mgr().EnsureFullChainForPV(*pv, {});
  EXPECT_TRUE(seed_->requests().empty());
  EXPECT_EQ(CountLinesOf("PV-FULLCHAIN",
                         "✗ KRITISCH: PV pv hat nach Repair immer noch KEINE Full Chain! Erster "
                         "Block: #1234. Weder Seeds noch Backup konnten die fehlenden Blocks "
                         "liefern. MANUELLE INTERVENTION ERFORDERLICH!"),
            1);
  EXPECT_EQ(OpCount("pv_fullchain_repair_failed"), 1);
  EXPECT_EQ(mgr().SeedChainIntegrityRecord().detail,
            "KRITISCH: PV pv — Repair fehlgeschlagen, erster Block: #1234");
  EXPECT_EQ(CountLogs("State-Rebuild"), 0);
}

TEST_F(PremiumChainTest, TheRunWaitsForSyncWorkAndLogsItOnce) {
  NodePtr pv = Premium(0);
  ASSERT_NE(pv, nullptr);
  rec_->history_fill_running = true;
  auto run = std::async(std::launch::async, [&] { mgr().EnsureFullChainForPV(*pv, {}); });
  // A third call means two waits of 10 seconds have passed on the test clock, enough to show that
  // the log line belongs to the first pass alone.
  ASSERT_TRUE(AdvanceUntil([&] { return rec_->Count("ResumeHistoryFillIfNeeded") >= 3; },
                           std::chrono::seconds(10)));
  rec_->history_fill_running = false;
  ASSERT_TRUE(AdvanceUntil(
      [&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(10)));
  EXPECT_EQ(CountLinesOf("PV-FULLCHAIN", "PV pv: Warte auf laufenden Sync/History-Fill..."), 1);
  EXPECT_EQ(rec_->Count("RunSeedChainIntegrityCheckOnce"), 1);
}

TEST_F(PremiumChainTest, OneRunPerNodeAtATime) {
  NodePtr pv = Premium();
  ASSERT_NE(pv, nullptr);
  Seed(base_, maker_.blocks());
  std::latch entered(1), release(1);
  // Holds the first run inside its probe so the second call meets the mark. The handler may be
  // entered just once, as counting a latch below zero is undefined; the last run finds block 0
  // present and does not probe.
  seed_->Handle(BlocksUrl(base_, 0, 1), [&](const httpclient::Request&) {
    entered.count_down();
    release.wait();
    return util::Result<httpclient::Response>(
        httpclient::Response{200, {}, JsonArray(maker_.blocks(), 0, 1)});
  });
  auto first = std::async(std::launch::async, [&] { mgr().EnsureFullChainForPV(*pv, {}); });
  entered.wait();
  mgr().EnsureFullChainForPV(*pv, {});  // returns at once
  EXPECT_EQ(CountLinesOf("PV-FULLCHAIN", "PV pv: Full-Chain-Lauf laeuft bereits"), 1);
  release.count_down();
  first.get();
  EXPECT_EQ(seed_->Count(BlocksUrl(base_, 500, 500)), 1);
  EXPECT_EQ(CountLogs("State-Rebuild abgeschlossen"), 1);
  // Afterwards a run may start again.
  mgr().EnsureFullChainForPV(*pv, {});
  EXPECT_EQ(CountLogs("Full Chain bereits vorhanden"), 1);
}

TEST_F(PremiumChainTest, SeedBasesConfiguredFirstThenPublicRegistryHosts) {
  config::ScopedEnvSettings two{[] {
    config::EnvSettings e;
    e.seed_hosts = {"seed.one", "seed.two", "seed.one"};
    return e;
  }()};
  NodePtr pv = Premium(0);
  ASSERT_NE(pv, nullptr);
  auto add = [&](const std::string& address, const std::string& multiaddr) {
    core::PeerRegistryEntry e;
    e.validator_address = address;
    e.multiaddr = multiaddr;
    e.active = true;
    util::WriterLock l(&pv->chain()->mu());
    ASSERT_TRUE(pv->chain()->LedgerLocked().peer_registry.Register(e).ok());
  };
  // The first entry has a private address followed by a public one and yields the public one; the
  // second has just a private address and yields nothing. The node's own entry is left out
  // although its address is public.
  add("ZVa", "/ip4/10.0.0.1/tcp/4001/ip4/8.8.8.8/tcp/4001");
  add("ZVb", "/ip4/172.20.0.1/tcp/4001");
  add("ZVc", "/ip4/9.9.9.9/tcp/4001");
  add(pv->address(), "/ip4/7.7.7.7/tcp/4001");
  EXPECT_EQ(mgr().CollectAllSeedURLs(*pv),
            (std::vector<std::string>{"http://seed.one:8080", "http://seed.two:8080",
                                      "http://8.8.8.8:8080", "http://9.9.9.9:8080"}));
}

TEST_F(PremiumChainTest, ReadinessWaitsForTheHistoryFill) {
  NodePtr pv = Premium(0);
  ASSERT_NE(pv, nullptr);
  ASSERT_TRUE(pv->chain()->ArchiveMode());
  // Three states in turn: a good record with the fill unfinished, both fulfilled, then a bad
  // record with the fill complete. One condition missing is enough for a no.
  mgr().SetSeedChainIntegrityRecord({.ok = true});
  EXPECT_FALSE(mgr().IsPVFullChainOnBoardReady());
  rec_->history_fill_complete = true;
  EXPECT_TRUE(mgr().IsPVFullChainOnBoardReady());
  mgr().SetSeedChainIntegrityRecord({.ok = false});
  EXPECT_FALSE(mgr().IsPVFullChainOnBoardReady());
}

}  // namespace
}  // namespace zovuduv::node
