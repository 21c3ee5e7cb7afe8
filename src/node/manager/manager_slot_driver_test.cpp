// The slot driver over the in-memory network on one fake clock: slot timing, validator
// discovery against fake seeds, bootstrap and regular slots of local validators, the soft
// commit, a stop in the middle of a slot, a proposer whose block carries one bad
// transaction, and three processes facing a missed proposer, a late final block and two
// proposers for one height. The clock is moved only to the driver's next wake-up, once it
// waits and the process's slot jobs are done, so every slot sees the times it would see in
// real life (a process whose clock runs ahead shares the waits, not the wall time).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/emission.h"
#include "config/env.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/epoch/epoch_snapshot.h"
#include "core/token/token.h"
#include "core/validator_state/transition.h"
#include "core/validator_state/validator_pause.h"
#include "core/wallet/test_wallets.h"
#include "httpclient/fake_client.h"
#include "logging/logger.h"
#include "network/messages.h"
#include "network/node_host.h"
#include "network/test_support.h"
#include "node/instance/test_block_maker.h"
#include "node/instance/wallet_backup.h"
#include "node/manager/manager.h"
#include "node/manager/manager_test_support.h"
#include "node/manager/slot_constants.h"
#include "node/manager/vitals.h"
#include "p2p/mem_host.h"
#include "ruriro/tasks.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

// The transactions of `b` other than the local validators' liveness proofs, which the
// promotion ticker pools on its own schedule.
size_t TxsBesidesLiveness(const core::Block& b) {
  return static_cast<size_t>(
      std::count_if(b.transactions.begin(), b.transactions.end(),
                    [](const core::Transaction& t) { return t.type != core::kTxValidatorAlive; }));
}

using std::chrono::seconds;
using testing::TestBlockMaker;

util::WallTime At(int64_t unix_seconds) { return util::WallTime(seconds(unix_seconds)); }

// A machine whose wall clock is `skew` ahead of `base`; its waits and monotonic time are the
// base clock's, so the test still drives every process with one clock.
class SkewedClock final : public util::Clock {
 public:
  SkewedClock(util::FakeClock* base, util::Nanos skew) : base_(base), skew_(skew) {}
  util::WallTime Now() const override {
    return base_->Now() + std::chrono::duration_cast<util::WallTime::duration>(skew_);
  }
  util::MonoTime MonotonicNow() const override { return base_->MonotonicNow(); }
  bool SleepFor(util::Nanos d, std::stop_token stop) override { return base_->SleepFor(d, stop); }
  bool SleepUntil(util::MonoTime deadline, std::stop_token stop) override {
    return base_->SleepUntil(deadline, stop);
  }
  void WaitOnce(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                util::MonoTime deadline) override {
    base_->WaitOnce(lock, cv, deadline);
  }

 private:
  util::FakeClock* const base_;
  const util::Nanos skew_;
};

TEST(SlotTimingTest, OffsetAndStartFollowTheTimeSinceTheLastBlock) {
  const util::WallTime tip = At(1'000'000);
  struct Case {
    const char* what;
    uint64_t tip_index;
    int64_t age;  // seconds since the last block
    size_t validators;
    uint64_t offset;
    std::optional<int64_t> start;  // seconds after the last block; none: at once
  };
  const Case cases[] = {
      {"genesis tip: at once", 0, 500, 3, 0, std::nullopt},
      {"10 s old: wait for the slot", 5, 10, 3, 0, 30},
      {"29 s old", 5, 29, 3, 0, 30},
      {"45 s old: slot 0 has begun", 5, 45, 3, 0, 30},
      {"65 s old: slot 1", 5, 65, 3, 1, 60},
      {"90 s old: slot 2", 5, 90, 3, 2, 90},
      {"4 validators, 200 s: offset wraps, at once", 5, 200, 4, 1, std::nullopt},
      {"no snapshot size: no wrap", 5, 200, 0, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Manager::SlotTiming t =
        Manager::ComputeSlotTiming(tip + seconds(c.age), tip, c.tip_index, c.validators);
    EXPECT_EQ(t.offset, c.offset);
    ASSERT_EQ(t.start.has_value(), c.start.has_value());
    if (c.start) {
      EXPECT_EQ(*t.start, tip + seconds(*c.start));
    }
  }
}

class SlotDriverTest : public ::testing::Test {
 protected:
  struct Process {
    std::unique_ptr<testsupport::TempDir> dir;
    std::unique_ptr<Manager> mgr;
  };

  ~SlotDriverTest() override {
    for (Process& p : processes_) p.mgr.reset();
  }

  // A failed run shows what the drivers said.
  void TearDown() override {
    if (!HasFailure()) return;
    std::lock_guard l(log_mu_);
    for (const std::string& line : log_lines_) std::cerr << line;
  }

  // Seeds "s0", "s1", ... answering `answers` (a JSON text, or empty for no answer).
  void SetSeeds(const std::vector<std::string>& answers) {
    config::EnvSettings s;
    for (size_t i = 0; i < answers.size(); ++i) {
      const std::string host = "s" + std::to_string(i);
      s.seed_hosts.push_back(host);
      if (!answers[i].empty()) {
        http_->Reply("http://" + host + ":8080/api/v2/validators", 200, answers[i]);
      }
    }
    // The old scope restores what it replaced when it goes, so it goes first.
    env_.reset();
    env_ = std::make_unique<config::ScopedEnvSettings>(std::move(s));
  }

  NodeOptions Template(util::Clock* clock) {
    NodeOptions o;
    o.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts) {
      return net_.NewHost(key, std::move(opts));
    };
    o.host.seed_sources = [] { return network::SeedSources{}; };
    o.host.mdns = network::testing::SilentMdnsStarter();
    o.chain_loader = [this, open = OpenChainOnly(clock)](
                         const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      ZV_ASSIGN_OR_RETURN(std::unique_ptr<core::Blockchain> c, open(r));
      c->SetBackgroundTasks(&chain_tasks_);
      ZV_RETURN_IF_ERROR(c->InitBlockchainV2(core::CreateGenesisBlock()));
      for (const core::Block& b : prebuilt_) ZV_RETURN_IF_ERROR(c->AddBlock(b));
      return c;
    };
    return o;
  }

  // A process whose validator nodes `names` (test wallets from `first_wallet` on) are
  // restored as at start-up; the driver starts with them. It tells the time by `clock`, the
  // test's clock unless given.
  Manager& StartProcess(const std::vector<std::string>& names, size_t first_wallet = 0,
                        util::Clock* clock = nullptr, bool driver = true) {
    if (clock == nullptr) clock = &clock_;
    Process p;
    p.dir = std::make_unique<testsupport::TempDir>("slots");
    testing::WriteValidatorFolders(*p.dir, names, first_wallet);
    ManagerOptions o;
    o.clock = clock;
    o.node_options = Template(clock);
    o.slot_consensus.enabled = driver;
    o.slot_consensus.seed_http = http_;
    p.mgr = std::make_unique<Manager>(std::move(o));
    if (names.empty()) {
      p.mgr->set_data_dir(p.dir->path());
    } else {
      EXPECT_EQ(p.mgr->RestoreNodes(p.dir->path()), static_cast<int>(names.size()));
    }
    processes_.push_back(std::move(p));
    return *processes_.back().mgr;
  }

  // Waits until the driver waits and the slot jobs of the process are done, then moves the
  // clock to the driver's wake-up.
  bool Step(Manager& m) {
    std::optional<util::MonoTime> until;
    const bool parked = network::testing::Eventually([&] {
      until = m.SlotDriverParkedUntil();
      return until.has_value() && *until > clock_.MonotonicNow() &&
             m.GetV2P2PState()->queue.pending() == 0;
    });
    if (!parked) return false;
    clock_.Advance(*until - clock_.MonotonicNow());
    return true;
  }
  // Steps the driver until `pred` holds; false when it stopped waiting or `max` steps passed.
  template <typename Pred>
  bool StepUntil(Manager& m, Pred pred, int max = 5000) {
    for (int i = 0; i < max; ++i) {
      if (pred()) return true;
      if (!Step(m)) return pred();
    }
    return pred();
  }

  // A clock `skew` ahead of the test's, living as long as the processes.
  util::Clock* SkewedBy(util::Nanos skew) {
    return skewed_clocks_.emplace_back(std::make_unique<SkewedClock>(&clock_, skew)).get();
  }

  static core::Blockchain& Chain(Manager& m, const std::string& name) {
    return *m.GetNode(name).value()->chain();
  }
  // Consensus lines of this test (all of them: the logger's ring of recent lines is too
  // short for a run of forty slots).
  int CountLogs(std::string_view text) const {
    std::lock_guard l(log_mu_);
    return static_cast<int>(std::count_if(
        log_lines_.begin(), log_lines_.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  bool HasLog(std::string_view text) const { return CountLogs(text) > 0; }

  mutable std::mutex log_mu_;
  std::vector<std::string> log_lines_;
  util::ScopedConsoleCapture capture_{[this](std::string_view line) {
    if (line.find("CONSENSUS") == std::string_view::npos) return;
    std::lock_guard l(log_mu_);
    log_lines_.emplace_back(line);
  }};
  std::shared_ptr<httpclient::FakeClient> http_ = std::make_shared<httpclient::FakeClient>();
  std::unique_ptr<config::ScopedEnvSettings> env_ =
      std::make_unique<config::ScopedEnvSettings>(config::EnvSettings{});
  testsupport::TempDir maker_dir_{"slot-maker"};
  util::FakeClock clock_{At(testing::kMakerNow)};
  p2p::MemNetwork net_{&clock_};
  ruriro::TaskGroup chain_tasks_{&clock_};
  std::vector<core::Block> prebuilt_;
  std::vector<std::unique_ptr<SkewedClock>> skewed_clocks_;
  std::vector<Process> processes_;
};

// --- Discovery ---

class DiscoveryTest : public SlotDriverTest {
 protected:
  // Runs one discovery on a manager without nodes while the clock follows its waits.
  std::vector<std::string> Discover(Manager& m, std::stop_source* stop_source = nullptr,
                                    consensus::EngineV2* into = nullptr) {
    consensus::EngineV2 own_engine(&clock_);
    consensus::EngineV2& engine = into != nullptr ? *into : own_engine;
    std::stop_source own;
    std::stop_source& stop = stop_source != nullptr ? *stop_source : own;
    std::vector<std::string> result;
    std::atomic<bool> done{false};
    std::jthread run([&] {
      result = m.DiscoverGlobalValidators(engine, stop.get_token());
      done = true;
    });
    for (int i = 0; i < 100 && !done; ++i) {
      std::optional<util::MonoTime> until;
      network::testing::Eventually([&] {
        until = m.SlotDriverParkedUntil();
        return done || (until.has_value() && *until > clock_.MonotonicNow());
      });
      if (done) break;
      clock_.Advance(*until - clock_.MonotonicNow());
    }
    stop.request_stop();
    run.join();
    return result;
  }
};

TEST_F(DiscoveryTest, SeedAnswersDecideTheSet) {
  struct Case {
    const char* what;
    std::vector<std::string> answers;  // empty: the seed does not answer
    std::vector<std::string> want;
    std::string done_line;  // a part of the closing line
  };
  const Case cases[] = {
      {"three seeds, one set",
       {R"(["a","b","c"])", R"(["c","b","a"])", R"(["a","b","c"])"},
       {"a", "b", "c"},
       "HTTP-Discovery abgeschlossen: 3 Validators stabil seit 30s (seeds=3/3) [a,b,c]"},
      {"genesis and the empty name are dropped, null answers",
       {R"(["a","genesis",""])", "null", R"(["b","c"])"},
       {"a", "b", "c"},
       "(seeds=3/3) [a,b,c]"},
      {"three of four seeds suffice",
       {R"(["a","b"])", "", R"(["c"])", R"(["a"])"},
       {"a", "b", "c"},
       "(seeds=3/4) [a,b,c]"},
      {"a seed that is not a list of names does not count",
       {R"(["a","b","c"])", R"({"a":1})"},
       {"a", "b", "c"},
       "(seeds=1/2) [a,b,c]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http_ = std::make_shared<httpclient::FakeClient>();
    SetSeeds(c.answers);
    Manager& m = StartProcess({});
    const util::MonoTime start = clock_.MonotonicNow();
    EXPECT_EQ(Discover(m), c.want);
    EXPECT_EQ(clock_.MonotonicNow() - start, seconds(30));
    EXPECT_TRUE(HasLog(c.done_line));
    EXPECT_FALSE(HasLog("Set geaendert"));
  }
}

TEST_F(DiscoveryTest, OversizedAnswerIsNoAnswerAndStopEndsTheRun) {
  // A seed that floods the answer is left out; with only two names the run would wait for
  // the time limit, and a stop in a pause ends it at once with nothing.
  std::string big = "[\"a\",\"b\",\"" + std::string(size_t{1} << 20, 'x') + "\"]";
  SetSeeds({R"(["a","b"])", big});
  Manager& m = StartProcess({});
  std::stop_source stop;
  consensus::EngineV2 engine(&clock_);
  std::vector<std::string> result = {"unset"};
  std::jthread run([&] { result = m.DiscoverGlobalValidators(engine, stop.get_token()); });
  ASSERT_TRUE(network::testing::Eventually([&] { return m.SlotDriverParkedUntil().has_value(); }));
  stop.request_stop();
  run.join();
  EXPECT_TRUE(result.empty());
  EXPECT_TRUE(HasLog("HTTP-Discovery gestartet: 2 Seed-Hosts, min 3 Validators, stabil fuer 30s"));
}

TEST_F(DiscoveryTest, SeedsAndNonSeedValidatorsNameTheSameProposerInEverySlot) {
  // Three seed processes answer with their own validator; seven other processes run one
  // validator each, which no seed lists. Each process discovers its set, and then, as its
  // driver does, prepares slots 1 to 60 on its engine from that set's snapshots.
  const std::vector<std::string> seeds = {"seed0", "seed1", "seed2"};
  SetSeeds({R"(["seed0"])", R"(["seed1"])", R"(["seed2"])"});
  struct Proc {
    Manager* mgr;
    std::string validator;
    std::unique_ptr<consensus::EngineV2> engine;
  };
  std::vector<Proc> procs;
  for (size_t i = 0; i < 10; ++i) {
    const std::string v = i < 3 ? seeds[i] : "v" + std::to_string(i - 3);
    Manager& m = StartProcess({v}, i, nullptr, /*driver=*/false);
    procs.push_back({&m, v, std::make_unique<consensus::EngineV2>(&clock_)});
  }
  const std::string genesis = core::CreateGenesisBlock().hash;
  for (Proc& p : procs) {
    SCOPED_TRACE(p.validator);
    const std::vector<std::string> found = Discover(*p.mgr, nullptr, p.engine.get());
    EXPECT_EQ(found, seeds);
    p.engine->SetGlobalBootstrapValidators(found);
  }
  std::map<std::string, int> proposed;
  for (uint64_t h = 1; h <= 60; ++h) {
    SCOPED_TRACE(h);
    const uint64_t epoch = h / core::kSlotsPerEpoch;
    std::set<std::string> named;
    std::vector<std::string> local;
    for (Proc& p : procs) {
      const std::vector<std::string> set = p.engine->GetGlobalBootstrapValidators();
      p.engine->SetEpochSnapshot(
          h <= 30 ? core::ComputeGenesisEpochSnapshot(set, genesis)
                  : core::ComputeGenesisEpochSnapshot(
                        set, genesis + ":epoch:" + std::to_string(epoch), epoch));
      std::optional<consensus::V2SlotState> slot = p.engine->PrepareSlot(h, 0);
      ASSERT_TRUE(slot.has_value());
      named.insert(slot->proposer);
      if (p.engine->IsLocalProposer(*slot)) local.push_back(p.validator);
    }
    EXPECT_EQ(named.size(), 1u) << "every process names one proposer";
    ASSERT_EQ(local.size(), 1u) << "exactly one process proposes";
    ++proposed[local.front()];
  }
  // The proposers are the seeds' validators; the others follow until a seed lists them.
  for (const auto& [name, count] : proposed) {
    EXPECT_NE(std::find(seeds.begin(), seeds.end(), name), seeds.end()) << name;
  }
}

// --- One process, three validators ---

// The consensus pools follow the slot engine: its slot before the first epoch, then the
// epoch's set; each epoch also gives the validators their subnet peer sets.
TEST_F(SlotDriverTest, ConsensusPoolsAndSubnetsFollowTheSlotEngine) {
  Manager& m = StartProcess({"a", "b", "c"});
  ASSERT_TRUE(network::testing::Eventually(
      [&] { return m.slot_engine() != nullptr && m.SlotDriverParkedUntil().has_value(); }));
  ASSERT_EQ(m.slot_engine()->GetEpochSnapshot(), nullptr);
  boost::json::object p = m.GetConsensusPools();
  for (const char* k : {"v2_proposer", "v2_committee", "v2_quorum_required", "v2_quorum_received",
                        "v2_phase", "v2_slot_height"}) {
    EXPECT_TRUE(p.contains(k)) << k;
  }
  for (const char* k : {"epoch", "epoch_hash", "leader_pool", "attester_pool"}) {
    EXPECT_FALSE(p.contains(k)) << k;
  }
  EXPECT_EQ(p.at("v2_phase").as_string(), "IDLE");

  // The engine publishes the epoch before the driver hands out its subnet sets (on another
  // thread): both are awaited.
  Node& a = *m.GetNode("a").value();
  ASSERT_TRUE(StepUntil(m, [&] {
    return m.slot_engine()->GetEpochSnapshot() != nullptr &&
           a.host()->GetSubnetPeerSet().has_value();
  }));
  const std::shared_ptr<const core::EpochSnapshot> snap = m.slot_engine()->GetEpochSnapshot();
  p = m.GetConsensusPools();
  EXPECT_EQ(p.at("epoch_hash").as_string(), snap->Hash());
  EXPECT_EQ(p.at("epoch").as_uint64(), snap->epoch);
  EXPECT_EQ(boost::json::value_to<std::vector<std::string>>(p.at("leader_pool")),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(p.at("attester_pool"), p.at("leader_pool"));
  EXPECT_TRUE(HasLog("[SUBNET] Mode=full_mesh Subnets=1 Validators=3"));
  const std::optional<network::SubnetPeerSet> set = a.host()->GetSubnetPeerSet();
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->target_peers, (std::vector<std::string>{"b", "c"}));
}

// Every committed slot block counts for its proposer where the governance gate, the node
// list and the consensus info read it, with no restart in between.
TEST_F(SlotDriverTest, CommittedSlotBlocksCountForTheirProposer) {
  Manager& m = StartProcess({"a", "b", "c"});
  core::Blockchain& chain = Chain(m, "a");
  ASSERT_TRUE(StepUntil(m, [&] { return chain.GetHeight() >= 45; }));
  std::map<std::string, uint64_t> on_chain;
  for (uint64_t h = 1; h < chain.GetHeight(); ++h) ++on_chain[chain.GetBlockByIndex(h)->miner_name];
  for (const std::string name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    ASSERT_GE(on_chain[name], 10u);
    // The driver may be committing the next block while the counts are read.
    const uint64_t stats = m.GetNode(name).value()->mining_stats().blocks_mined;
    EXPECT_GE(stats, on_chain[name]);
    EXPECT_LE(stats, on_chain[name] + 1);
    const std::optional<consensus::ValidatorInfo> info = m.engine().GetValidatorInfo(name);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->blocks_mined, stats);
  }
  consensus::ProposalDraft draft;
  draft.type = "parameter_change";
  draft.title = "Blockzeit";
  draft.proposer = "a";
  draft.proposer_blocks = m.engine().GetValidatorInfo("a")->blocks_mined;
  EXPECT_TRUE(m.engine().governance().CreateProposal(draft).ok());

  const boost::json::object info = m.GetConsensusInfo();
  const consensus::EngineV2Diagnostics d = m.slot_engine()->DiagnosticSnapshot();
  EXPECT_EQ(info.at("leader").as_string(), d.slot_proposer);
  EXPECT_FALSE(d.slot_proposer.empty());
  EXPECT_EQ(boost::json::value_to<std::vector<std::string>>(info.at("attestation_committee")),
            d.slot_committee);
  EXPECT_EQ(boost::json::value_to<std::vector<std::string>>(info.at("active_validators")),
            (std::vector<std::string>{"a", "b", "c"}));
  m.StopAll();
}

TEST_F(SlotDriverTest, ThreeLocalValidatorsRunBootstrapThenRegularSlots) {
  Manager& m = StartProcess({"a", "b", "c"});
  EXPECT_TRUE(HasLog("Consensus V2 gestartet (Epoch-basiert, SlotDuration: 30s)"));
  core::Blockchain& chain = Chain(m, "a");
  ASSERT_TRUE(StepUntil(m, [&] { return chain.GetHeight() >= 41; }));
  EXPECT_TRUE(HasLog("HTTP-Discovery-Timeout nach 3m0s: starte mit 3 Validators [a,b,c]"));

  const std::vector<std::string> set = {"a", "b", "c"};
  for (uint64_t i = 1; i <= 30; ++i) {
    const core::Block b = chain.GetBlockByIndex(i).value();
    SCOPED_TRACE(i);
    EXPECT_EQ(b.quorum_required, 0);
    EXPECT_EQ(b.quorum_received, 0);
    EXPECT_TRUE(b.block_attestations.empty());
    EXPECT_EQ(b.validators, set);
    EXPECT_EQ(b.attestation_committee, set);
    EXPECT_EQ(TxsBesidesLiveness(b), 1u);
  }
  EXPECT_TRUE(HasLog("[BOOTSTRAP-COMMIT] Block #1 finalisiert ✓ (miner="));
  EXPECT_TRUE(HasLog("[BOOTSTRAP-COMMIT] Block #30 finalisiert ✓"));

  for (uint64_t i = 31; i <= 40; ++i) {
    const core::Block b = chain.GetBlockByIndex(i).value();
    const core::Block prev = chain.GetBlockByIndex(i - 1).value();
    SCOPED_TRACE(i);
    EXPECT_EQ(b.quorum_required, 2);
    EXPECT_GE(b.quorum_received, 2);
    EXPECT_EQ(b.quorum_received, static_cast<int64_t>(b.block_attestations.size()));
    EXPECT_TRUE(std::is_sorted(b.block_attestations.begin(), b.block_attestations.end()));
    EXPECT_EQ(b.timestamp, prev.timestamp + 30 * static_cast<int64_t>(b.consensus_slot + 1));
    EXPECT_EQ(b.hash, b.CalculateHash());
  }
  EXPECT_TRUE(HasLog("[COMMIT] Block #31 finalisiert ✓ (attestations="));

  // Heights 20 to 30 run on the bootstrap snapshot (epoch 0) while they ask for epoch 1, so
  // it is installed again at each of them; 31 and 40 install the seeded epochs.
  const std::string genesis = chain.GetBlockByIndex(0)->hash;
  const auto bootstrap = core::ComputeGenesisEpochSnapshot(set, genesis);
  const auto epoch1 = core::ComputeGenesisEpochSnapshot(set, genesis + ":epoch:1", 1);
  // From epoch 2 on the set and its weights come from the chain's records at block 39.
  const core::ValidatorState at39 =
      core::BuildGenesisValidatorState([&](uint64_t h) { return chain.GetBlockByIndex(h); }, 0, 39);
  const auto epoch2 = core::ComputeEpochSnapshot(2, &at39, genesis + ":epoch:2");
  ASSERT_NE(epoch2, nullptr);
  EXPECT_EQ(epoch2->validator_set, set);
  EXPECT_GE(
      CountLogs("[EPOCH] Epoch 1 gestartet: 3 Validatoren, Snapshot-Hash=" + bootstrap->Hash()),
      11);
  EXPECT_EQ(CountLogs("[EPOCH] Epoch 1 gestartet: 3 Validatoren, Snapshot-Hash=" + epoch1->Hash()),
            1);
  EXPECT_EQ(CountLogs("[EPOCH] Epoch 2 gestartet: 3 Validatoren, Snapshot-Hash=" + epoch2->Hash()),
            1);
  // Every local chain follows the proposers' commits.
  for (const char* other : {"b", "c"}) {
    ASSERT_TRUE(network::testing::Eventually([&] { return Chain(m, other).GetHeight() >= 41; }));
    EXPECT_EQ(Chain(m, other).GetBlockByIndex(40)->hash, chain.GetBlockByIndex(40)->hash);
  }

  EXPECT_TRUE(GetVitals(m).ticker_running);
  m.StopAll();
  EXPECT_TRUE(HasLog("Runden-Ticker gestoppt"));
  EXPECT_FALSE(m.round_ticker_running());
}

// --- Regular slots with remote committee members ---

class RemoteCommitteeTest : public SlotDriverTest {
 protected:
  // A chain at height 30 (31 blocks), the seeds naming local validator "a" and two remote
  // validators that never answer, and the clock set so that "a" proposes height 31 at once
  // after the 30 s of discovery.
  void SetUp() override {
    maker_ = std::make_unique<TestBlockMaker>(tmp_.File("maker"));
    TestBlockMaker& maker = *maker_;
    maker.Extend(30);
    prebuilt_.assign(maker.blocks().begin() + 1, maker.blocks().end());
    const int64_t tip = maker.Tip().timestamp;
    SetSeeds({R"(["a","x","y"])", R"(["x","y"])", R"(["x","y"])"});

    const std::vector<std::string> set = {"a", "x", "y"};
    const std::string genesis = maker.blocks().front().hash;
    const auto snap = core::ComputeGenesisEpochSnapshot(set, genesis + ":epoch:1", 1);
    uint64_t k = 0;
    while (snap->ProposerForSlotOffset(31, k) != "a") ++k;
    offset_ = k;
    // At the first slot the last block is 30·(k+4)+1 s old: more than three slots, so the
    // slot starts at once with offset (k+3) mod 3 = k.
    clock_.SetWall(At(tip + 30 * static_cast<int64_t>(k + 4) + 1 - 30));
  }

  testsupport::TempDir tmp_{"maker"};
  std::unique_ptr<TestBlockMaker> maker_;
  uint64_t offset_ = 0;
};

TEST_F(RemoteCommitteeTest, MissingQuorumEndsInASoftCommit) {
  Manager& m = StartProcess({"a"});
  core::Blockchain& chain = Chain(m, "a");
  ASSERT_TRUE(StepUntil(m, [&] { return chain.GetHeight() >= 32; }));
  EXPECT_TRUE(
      HasLog("HTTP-Discovery abgeschlossen: 3 Validators stabil seit 30s (seeds=3/3) [a,x,y]"));
  const core::Block b = chain.GetBlockByIndex(31).value();
  EXPECT_TRUE(HasLog("[ATTEST-TIMEOUT] Block " + b.hash.substr(0, 12) +
                     ": 1/2 Attestierungen bei Timeout"));
  EXPECT_TRUE(
      HasLog("[SOFT-COMMIT] Height 31: Quorum nicht erreicht (1/2) — finalisiere trotzdem "
             "(Chain-Liveness)"));
  EXPECT_EQ(b.block_attestations, std::vector<std::string>{"a"});
  EXPECT_EQ(b.quorum_required, 2);
  EXPECT_EQ(b.quorum_received, 1);
  EXPECT_EQ(b.consensus_slot, offset_);
  EXPECT_EQ(b.miner_name, "a");
}

TEST_F(RemoteCommitteeTest, StopDuringTheAttestationWaitCommitsBeforeItReturns) {
  Manager& m = StartProcess({"a"});
  ASSERT_TRUE(StepUntil(m, [&] { return HasLog("[PROPOSE] Block #31 gebaut und gesendet"); }));
  ASSERT_TRUE(Step(m));  // inside the 22-s wait
  NodePtr a = m.GetNode("a").value();
  m.StopAll();
  // The stop returned only after the block was committed whole; the database closed after.
  EXPECT_TRUE(HasLog("[COMMIT] Block #31 finalisiert ✓ (attestations=1/3"));
  EXPECT_FALSE(HasLog("[ATTEST-TIMEOUT]"));
  EXPECT_EQ(a->chain()->GetHeight(), 32u);
}

TEST_F(RemoteCommitteeTest, TransactionTheChainWouldRefuseStaysOutOfTheBlock) {
  // Five good transfers of the funded miner wallet and one bond the chain would refuse: the
  // builder leaves the bond out, so the first block carries the five and is not refused.
  TestBlockMaker& maker = *maker_;
  const core::Wallet& rich = TestBlockMaker::MinerWallet();
  const core::Wallet& empty = core::testing::TestWallet(5);
  std::vector<core::Transaction> good;
  for (uint64_t i = 0; i < 5; ++i) {
    good.push_back(maker.Transfer(rich, core::testing::TestWallet(1).address(), 1000, 200'000, i));
  }
  // A bond below the minimum: the pool takes it, the block rules refuse it.
  core::Transaction bad = maker.Transfer(empty, core::testing::TestWallet(1).address(), 5, 900'000);
  bad.type = std::string(core::kTxBond);
  bad.hash = bad.CalculateHash();
  ASSERT_TRUE(empty.SignTransaction(&bad).ok());

  Manager& m = StartProcess({"a"});
  core::Blockchain& chain = Chain(m, "a");
  for (const core::Transaction& tx : good) ASSERT_TRUE(chain.Pool().AddTransaction(tx));
  ASSERT_TRUE(chain.Pool().AddTransaction(bad));

  ASSERT_TRUE(StepUntil(m, [&] { return chain.GetHeight() >= 32; }));
  EXPECT_FALSE(HasLog("[COMMIT-FAIL]"));
  EXPECT_TRUE(HasLog("TX " + bad.hash.substr(0, 16) + ": ungenuegend Guthaben fuer Bond+Fee"));
  const core::Block b = chain.GetBlockByIndex(31).value();
  ASSERT_EQ(TxsBesidesLiveness(b), 6u);  // the coinbase and the five
  for (size_t i = 0; i < good.size(); ++i) {
    EXPECT_NE(std::find_if(b.transactions.begin(), b.transactions.end(),
                           [&](const core::Transaction& t) { return t.hash == good[i].hash; }),
              b.transactions.end());
  }
  EXPECT_EQ(std::find_if(b.transactions.begin(), b.transactions.end(),
                         [&](const core::Transaction& t) { return t.hash == bad.hash; }),
            b.transactions.end());
}

// --- Three processes, one validator each ---

class ThreeProcessTest : public SlotDriverTest {
 protected:
  // Dials every pair and waits until every node has met every other one.
  void ConnectMesh(const std::vector<NodePtr>& nodes) {
    auto met = [](const Node& n, const Node& other) {
      const p2p::PeerId id = other.host()->host().id();
      if (!n.host()->host().IsConnected(id)) return false;
      for (const network::PeerInfo& p : n.host()->tables().GetConnectedPeers()) {
        if (p.id == id && p.node_name == other.name()) return true;
      }
      return false;
    };
    auto complete = [&] {
      for (const NodePtr& n : nodes) {
        for (const NodePtr& o : nodes) {
          if (o != n && !met(*n, *o)) return false;
        }
      }
      return true;
    };
    for (size_t i = 0; i < nodes.size(); ++i) {
      for (size_t j = i + 1; j < nodes.size(); ++j) {
        p2p::Host& b = nodes[j]->host()->host();
        ASSERT_TRUE(nodes[i]->host()->host().Connect(p2p::AddrInfo{b.id(), b.ListenAddrs()}).ok());
      }
    }
    // Handshakes finish on the nodes' timers: small steps of the clock, with real time
    // between them for the tasks to react.
    for (int i = 0; i < 1000 && !complete(); ++i) {
      clock_.Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(complete());
  }

  // The seed `host` keeps the proposals relayed to it and hands them out as a seed's API
  // does: a follower whose slot began a moment after the proposer's refuses the proposal sent
  // at once and takes it by the pull. Proposals of `cut_off` never reach the seed.
  void ServeProposalsFromSeed(const std::string& host, const std::string& cut_off) {
    struct Relayed {
      std::mutex mu;
      std::map<uint64_t, boost::json::value> by_height;
    };
    auto relayed = std::make_shared<Relayed>();
    const std::string base = "http://" + host + ":8080";
    http_->Handle(
        base + "/api/proposal/relay",
        [relayed, cut_off](const httpclient::Request& req) -> util::Result<httpclient::Response> {
          util::Result<boost::json::value> v = util::json::Parse(req.body);
          if (!v.ok() || !v->is_object() || !v->as_object().contains("proposal")) {
            return httpclient::Response{400, {}, "{}"};
          }
          const boost::json::value& p = v->as_object().at("proposal");
          auto decoded = network::BlockProposalPayload::FromJson(p);
          if (!decoded.ok()) return httpclient::Response{400, {}, "{}"};
          if (decoded->leader == cut_off) return util::Error("connection refused");
          std::lock_guard l(relayed->mu);
          relayed->by_height[decoded->block.index] = p;
          return httpclient::Response{200, {}, R"({"success":true})"};
        });
    for (uint64_t h = 31; h <= 40; ++h) {
      http_->Handle(base + "/api/proposal/current?height=" + std::to_string(h),
                    [relayed, h](const httpclient::Request&) -> util::Result<httpclient::Response> {
                      std::lock_guard l(relayed->mu);
                      auto it = relayed->by_height.find(h);
                      if (it == relayed->by_height.end()) {
                        return httpclient::Response{200, {}, R"({"found":false})"};
                      }
                      boost::json::object o;
                      o["found"] = true;
                      o["proposal"] = it->second;
                      return httpclient::Response{200, {}, boost::json::serialize(o)};
                    });
    }
  }

  // Waits until every driver waits and every process's slot jobs are done, then moves the
  // clock to the earliest wake-up. Messages between the processes are not seen by either
  // check, so each step also gives them a little real time: otherwise a 22-s wait of 100-ms
  // polls could pass before an attestation already on its way arrives.
  bool StepAll(const std::vector<Manager*>& ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    util::MonoTime earliest = util::MonoTime::max();
    const bool parked = network::testing::Eventually([&] {
      earliest = util::MonoTime::max();
      for (Manager* m : ms) {
        std::optional<util::MonoTime> until = m->SlotDriverParkedUntil();
        if (!until || *until <= clock_.MonotonicNow() || m->GetV2P2PState()->queue.pending() != 0) {
          return false;
        }
        earliest = std::min(earliest, *until);
      }
      return true;
    });
    if (!parked) {
      for (Manager* m : ms) {
        std::optional<util::MonoTime> until = m->SlotDriverParkedUntil();
        ADD_FAILURE() << "driver not waiting: parked=" << until.has_value()
                      << " jobs=" << m->GetV2P2PState()->queue.pending();
      }
      return false;
    }
    clock_.Advance(earliest - clock_.MonotonicNow());
    return true;
  }

  // Thirty blocks for every process to start from, the seed "s0" answering the set
  // {a, b, c}, and the epoch those three make at height 31; the wall clock stands
  // `wall_after_tip` seconds after the tip.
  void PrepareChain(int64_t wall_after_tip) {
    maker_.Extend(30);
    prebuilt_.assign(maker_.blocks().begin() + 1, maker_.blocks().end());
    tip_ = maker_.Tip();
    clock_.SetWall(At(tip_.timestamp + wall_after_tip));
    SetSeeds({R"(["a","b","c"])"});
    snap_ = core::ComputeGenesisEpochSnapshot(set_, maker_.blocks().front().hash + ":epoch:1", 1);
  }

  // One process per validator of the set, each with its own node and wallet, all met; a
  // process named in `clocks` tells the time by that clock.
  void StartProcesses(const std::map<std::string, util::Clock*>& clocks = {}) {
    std::vector<NodePtr> nodes;
    for (size_t i = 0; i < set_.size(); ++i) {
      const auto clock = clocks.find(set_[i]);
      Manager& m = StartProcess({set_[i]}, i, clock == clocks.end() ? nullptr : clock->second);
      by_name_[set_[i]] = &m;
      all_.push_back(&m);
      nodes.push_back(m.GetNode(set_[i]).value());
    }
    ConnectMesh(nodes);
  }

  p2p::PeerId HostId(const std::string& name) {
    return by_name_.at(name)->GetNode(name).value()->host()->host().id();
  }
  core::Blockchain& ChainOf(const std::string& name) { return Chain(*by_name_.at(name), name); }

  // Steps every process until `pred` holds; false when it does not within many slots.
  template <typename Pred>
  bool StepAllUntil(Pred pred) {
    for (int i = 0; i < 40000 && !pred(); ++i) {
      if (!StepAll(all_)) break;
    }
    return pred();
  }

  const std::vector<std::string> set_ = {"a", "b", "c"};
  TestBlockMaker maker_{maker_dir_.File("maker")};
  core::Block tip_;
  std::shared_ptr<const core::EpochSnapshot> snap_;
  std::map<std::string, Manager*> by_name_;
  std::vector<Manager*> all_;
};

TEST_F(ThreeProcessTest, FundedValidatorsOfOtherProcessesJoinTheScheduleFromTheChain) {
  // "d" and "e" run processes of their own that no seed lists; the chain funds their wallets
  // with 10 ZIDE each, and their liveness proofs bind their names.
  const std::vector<std::string> outside = {"d", "e"};
  maker_.Extend(27);
  std::vector<core::Transaction> funding;
  for (size_t i = 0; i < outside.size(); ++i) {
    funding.push_back(maker_.Transfer(TestBlockMaker::MinerWallet(),
                                      core::testing::TestWallet(3 + i).address(),
                                      10 * config::kZiviPerZide, 0, i));
  }
  maker_.Next(funding);
  maker_.Extend(2);
  prebuilt_.assign(maker_.blocks().begin() + 1, maker_.blocks().end());
  clock_.SetWall(At(maker_.Tip().timestamp));
  SetSeeds({R"(["a","b","c"])"});
  ServeProposalsFromSeed("s0", "");
  std::vector<NodePtr> nodes;
  for (size_t i = 0; i < set_.size() + outside.size(); ++i) {
    const std::string name = i < set_.size() ? set_[i] : outside[i - set_.size()];
    Manager& m = StartProcess({name}, i);
    by_name_[name] = &m;
    all_.push_back(&m);
    nodes.push_back(m.GetNode(name).value());
  }
  ConnectMesh(nodes);

  const uint64_t until = 140;  // epoch 7
  ASSERT_TRUE(StepAllUntil([&] {
    for (const auto& [name, m] : by_name_) {
      if (ChainOf(name).GetHeight() <= until) return false;
    }
    return true;
  }));
  // One chain: every process holds the same block at every height.
  const core::Blockchain& ref = ChainOf("a");
  for (uint64_t h = 1; h <= until; ++h) {
    SCOPED_TRACE(h);
    for (const auto& [name, m] : by_name_) {
      EXPECT_EQ(ChainOf(name).GetBlockByIndex(h)->hash, ref.GetBlockByIndex(h)->hash) << name;
    }
  }
  // Every process schedules every epoch alike, and the outside validators take part once the
  // chain knows them.
  std::map<std::string, uint64_t> first_epoch;
  for (uint64_t h = 41; h <= until; ++h) {
    SCOPED_TRACE(h);
    std::set<std::string> hashes;
    std::shared_ptr<const core::EpochSnapshot> snap;
    for (const auto& [name, m] : by_name_) {
      snap = m->ScheduledEpochSnapshot(ChainOf(name), h);
      ASSERT_NE(snap, nullptr);
      hashes.insert(snap->Hash());
    }
    EXPECT_EQ(hashes.size(), 1u);
    for (const std::string& n : snap->validator_set) first_epoch.try_emplace(n, h);
    const core::Block b = *ref.GetBlockByIndex(h);
    EXPECT_EQ(b.miner_name, snap->ProposerForSlotOffset(h, b.consensus_slot));
  }
  for (const std::string& n : outside) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(first_epoch.contains(n));
    uint64_t produced = 0;
    for (uint64_t h = first_epoch[n]; h <= until; ++h) {
      produced += ref.GetBlockByIndex(h)->miner_name == n;
    }
    EXPECT_GE(produced, 1u);
  }
  // Strikes only for proposers the chain records as passed over.
  std::set<std::string> passed_over;
  for (uint64_t h = 1; h <= until; ++h) {
    const core::Block b = *ref.GetBlockByIndex(h);
    passed_over.insert(b.missed_proposers.begin(), b.missed_proposers.end());
  }
  for (const auto& [name, m] : by_name_) {
    for (const auto& [struck, count] : m->GetOnChainStrikes().counts) {
      EXPECT_TRUE(count == 0 || passed_over.contains(struck)) << struck;
    }
  }
  const boost::json::object info = by_name_.at("d")->GetConsensusInfo();
  EXPECT_EQ(boost::json::value_to<std::vector<std::string>>(info.at("active_validators")),
            by_name_.at("d")->slot_engine()->GetEpochSnapshot()->validator_set);
}

// The network as it runs: three seed processes with three validators each, which the seeds
// list, and four processes with one validator each that no seed lists, funded by the chain
// with 10 ZIDE: d and e by a1 in the first thirty blocks (all a1's), f and g by the seed
// validators' wallets at height 80, once they have earned it. For ten epochs every process
// schedules every slot alike, each outside validator proposes and attests once the chain knows it,
// no height gets a second block, strikes fall only on proposers the chain records as passed over,
// and every validator's produced blocks are counted where the node list and governance read them.
TEST_F(ThreeProcessTest, SeedAndOutsideValidatorsShareOneScheduleForTenEpochs) {
  const std::vector<std::vector<std::string>> seeds = {
      {"a1", "a2", "a3"}, {"b1", "b2", "b3"}, {"c1", "c2", "c3"}};
  const std::vector<std::string> outside = {"d", "e", "f", "g"};
  const size_t first_outside_wallet = 9;
  TestBlockMaker maker(maker_dir_.File("a1"), "a1");
  maker.Extend(27);
  std::vector<core::Transaction> funding;
  for (size_t i = 0; i < 2; ++i) {
    funding.push_back(maker.Transfer(TestBlockMaker::MinerWallet(),
                                     core::testing::TestWallet(first_outside_wallet + i).address(),
                                     10 * config::kZiviPerZide, 0, i));
  }
  maker.Next(funding);
  maker.Extend(2);
  prebuilt_.assign(maker.blocks().begin() + 1, maker.blocks().end());
  clock_.SetWall(At(maker.Tip().timestamp));
  SetSeeds({R"(["a1","a2","a3"])", R"(["b1","b2","b3"])", R"(["c1","c2","c3"])"});
  ServeProposalsFromSeed("s0", "");
  std::vector<NodePtr> nodes;
  std::vector<std::string> names;
  auto start = [&](const std::vector<std::string>& group, size_t first_wallet) {
    Manager& m = StartProcess(group, first_wallet);
    all_.push_back(&m);
    for (const std::string& n : group) {
      by_name_[n] = &m;
      names.push_back(n);
      nodes.push_back(m.GetNode(n).value());
    }
  };
  for (size_t i = 0; i < seeds.size(); ++i) start(seeds[i], 3 * i);
  for (size_t i = 0; i < outside.size(); ++i) start({outside[i]}, first_outside_wallet + i);
  ConnectMesh(nodes);

  // Each seed wallet sends once, its whole balance or what the next outside wallet lacks.
  const core::Blockchain& ref = ChainOf("a1");
  ASSERT_TRUE(StepAllUntil([&] { return ref.GetHeight() > 80; }));
  std::vector<core::Transaction> late;
  size_t sender = 0;
  for (size_t i = 2; i < outside.size(); ++i) {
    uint64_t need = 10 * config::kZiviPerZide;
    for (; need > 0 && sender < first_outside_wallet; ++sender) {
      const core::Wallet& from = core::testing::TestWallet(sender);
      core::Transaction tx;
      tx.type = std::string(core::kTxTransfer);
      tx.from = from.address();
      tx.to = core::testing::TestWallet(first_outside_wallet + i).address();
      tx.amount = std::min(ref.GetBalance(from.address()), need);
      tx.timestamp = std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
      tx.nonce = ref.GetNextNonce(from.address());
      tx.hash = tx.CalculateHash();
      ASSERT_TRUE(from.SignTransaction(&tx).ok());
      need -= tx.amount;
      late.push_back(std::move(tx));
    }
    ASSERT_EQ(need, 0u) << outside[i];
  }
  for (const std::string& n : names) {
    for (const core::Transaction& tx : late) ChainOf(n).Pool().AddTransaction(tx);
  }

  const uint64_t until = 219;  // the last height of epoch 10
  ASSERT_TRUE(StepAllUntil([&] {
    for (const std::string& n : names) {
      if (ChainOf(n).GetHeight() <= until) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < outside.size(); ++i) {
    EXPECT_GE(ref.GetBalance(core::testing::TestWallet(first_outside_wallet + i).address()),
              10 * config::kZiviPerZide)
        << outside[i];
  }
  // One block per height: every node holds the same one, and no proposer committed another.
  for (uint64_t h = 1; h <= until; ++h) {
    SCOPED_TRACE(h);
    for (const std::string& n : names) {
      ASSERT_EQ(ChainOf(n).GetBlockByIndex(h)->hash, ref.GetBlockByIndex(h)->hash) << n;
    }
    if (h > kSlotBootstrapHeights) {
      EXPECT_EQ(CountLogs(util::Format("[COMMIT] Block #%d finalisiert", h)), 1);
    }
  }
  // Every node names the same snapshot for every height; each block is its slot's proposer's,
  // its attesters sit in that slot's committee, and every name the block records as passed
  // over was scheduled before it.
  std::map<std::string, uint64_t> first_height;  // of each name in the schedule
  std::map<std::string, uint64_t> scheduled_misses;
  for (uint64_t h = kSlotBootstrapHeights + 1; h <= until; ++h) {
    SCOPED_TRACE(h);
    std::set<std::string> hashes;
    std::shared_ptr<const core::EpochSnapshot> snap;
    for (const std::string& n : names) {
      snap = by_name_.at(n)->ScheduledEpochSnapshot(ChainOf(n), h);
      ASSERT_NE(snap, nullptr) << n;
      hashes.insert(snap->Hash());
    }
    EXPECT_EQ(hashes.size(), 1u);
    for (const std::string& n : snap->validator_set) first_height.try_emplace(n, h);
    const core::Block b = *ref.GetBlockByIndex(h);
    EXPECT_EQ(b.miner_name, snap->ProposerForSlotOffset(h, b.consensus_slot));
    const std::optional<std::vector<std::string>> committee =
        snap->CommitteeForSlotOffset(h, b.consensus_slot);
    ASSERT_TRUE(committee.has_value());
    for (const std::string& a : b.block_attestations) {
      EXPECT_NE(std::find(committee->begin(), committee->end(), a), committee->end()) << a;
    }
    const std::vector<std::string> before =
        snap->MissedProposersBetween(h, static_cast<int64_t>(b.consensus_slot));
    for (const std::string& missed : b.missed_proposers) {
      EXPECT_NE(std::find(before.begin(), before.end(), missed), before.end()) << missed;
      ++scheduled_misses[missed];
    }
  }

  for (const std::string& n : outside) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(first_height.contains(n));
    uint64_t proposed = 0;
    uint64_t attested = 0;
    for (uint64_t h = first_height[n]; h <= until; ++h) {
      const core::Block b = *ref.GetBlockByIndex(h);
      proposed += b.miner_name == n;
      attested += b.miner_name != n &&
                  std::find(b.block_attestations.begin(), b.block_attestations.end(), n) !=
                      b.block_attestations.end();
    }
    EXPECT_GE(proposed, 1u);
    EXPECT_GE(attested, 1u);
  }
  // A validator that filled every slot it was given has no strike.
  for (Manager* m : all_) {
    for (const auto& [struck, count] : m->GetOnChainStrikes().counts) {
      EXPECT_TRUE(count == 0 || scheduled_misses.contains(struck)) << struck << ": " << count;
    }
  }
  // Each node's produced blocks count for it, without a restart: the stats can be one ahead
  // while the driver commits the next block.
  std::map<std::string, uint64_t> on_chain;
  for (uint64_t h = 1; h <= until; ++h) ++on_chain[ref.GetBlockByIndex(h)->miner_name];
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    Manager& m = *by_name_.at(n);
    const uint64_t stats = m.GetNode(n).value()->mining_stats().blocks_mined;
    const uint64_t before_start = n == "a1" ? maker.Height() - 1 : 0;
    EXPECT_GE(stats + before_start, on_chain[n]);
    EXPECT_LE(stats, on_chain[n] + 1);
    const std::optional<consensus::ValidatorInfo> info = m.engine().GetValidatorInfo(n);
    ASSERT_TRUE(info.has_value());
    // The engine's record starts from the chain's count at start-up.
    EXPECT_EQ(info->blocks_mined, stats + before_start);
  }
  const boost::json::object info = by_name_.at("d")->GetConsensusInfo();
  EXPECT_EQ(boost::json::value_to<std::vector<std::string>>(info.at("active_validators")),
            by_name_.at("d")->slot_engine()->GetEpochSnapshot()->validator_set);
}

TEST_F(ThreeProcessTest, MissedProposerIsSkippedAndTheNextOneCommits) {
  PrepareChain(0);
  const std::string missing = snap_->ProposerForSlotOffset(31, 0);
  const std::string next = snap_->ProposerForSlotOffset(31, 1);
  ServeProposalsFromSeed("s0", /*cut_off=*/missing);
  StartProcesses();
  std::vector<p2p::PeerId> rest;
  for (const std::string& name : set_) {
    if (name != missing) rest.push_back(HostId(name));
  }
  net_.Partition({HostId(missing)}, rest);

  core::Blockchain& follower = ChainOf(next);
  ASSERT_TRUE(StepAllUntil([&] { return follower.GetHeight() >= 32; }));
  EXPECT_TRUE(
      HasLog("[PROPOSAL-PULL] Height 31: Kein P2P-Proposal nach 2s — versuche HTTP-Pull "
             "von Seeds"));
  EXPECT_TRUE(
      HasLog("[SKIP] Height 31: Kein Proposal von " + missing + " empfangen — leerer Slot"));
  const core::Block b = follower.GetBlockByIndex(31).value();
  EXPECT_EQ(b.miner_name, next);
  EXPECT_EQ(b.consensus_slot, 1u);
  EXPECT_EQ(b.missed_proposers, std::vector<std::string>{missing});
  EXPECT_EQ(b.timestamp, tip_.timestamp + 60);
  EXPECT_GE(b.quorum_received, 2);
  // The third process follows the same block.
  for (const std::string& name : set_) {
    if (name == missing || name == next) continue;
    ASSERT_TRUE(network::testing::Eventually([&] { return ChainOf(name).GetHeight() >= 32; }));
    EXPECT_EQ(ChainOf(name).GetBlockByIndex(31)->hash, b.hash);
  }
}

TEST_F(ThreeProcessTest, LateFinalBlockIsTakenWhenItArrivesAndBuiltOn) {
  PrepareChain(0);
  const std::string proposer = snap_->ProposerForSlotOffset(31, 0);
  std::string far;  // a follower that hears everything 15 s late
  for (const std::string& name : set_) {
    if (name != proposer) far = name;
  }
  // The far follower takes the proposal from the seed, in time to attest.
  ServeProposalsFromSeed("s0", /*cut_off=*/"");
  StartProcesses();
  for (const std::string& name : set_) {
    if (name != far) net_.SetLatency(HostId(far), HostId(name), seconds(15));
  }

  core::Blockchain& late = ChainOf(far);
  ASSERT_TRUE(StepAllUntil([&] { return late.GetHeight() >= 33; }));
  EXPECT_TRUE(HasLog("[SKIP] Height 31: Finalisierter Block nicht empfangen — leerer Slot"));
  // The block the far follower gave up on is the one it holds, and the next one follows it.
  const core::Block made = ChainOf(proposer).GetBlockByIndex(31).value();
  EXPECT_EQ(made.miner_name, proposer);
  EXPECT_EQ(late.GetBlockByIndex(31)->hash, made.hash);
  EXPECT_EQ(late.GetBlockByIndex(32)->prev_hash, made.hash);
}

TEST_F(ThreeProcessTest, TwoProposersForOneHeightEndOnOneBlock) {
  // Discovery waits 30 s for a stable set: the slots begin 20 s after the tip.
  PrepareChain(-10);
  // The process of the second proposer runs 60 s ahead: for it slot 0 is long over, and it
  // proposes height 31 at offset 1 while the others wait for slot 0 of the first proposer.
  const std::string ahead = snap_->ProposerForSlotOffset(31, 1);
  ASSERT_NE(ahead, snap_->ProposerForSlotOffset(31, 0));
  ServeProposalsFromSeed("s0", /*cut_off=*/"");
  StartProcesses({{ahead, SkewedBy(seconds(60))}});

  // Within a few slots every chain holds one block at height 31 and one state.
  auto agreed = [&] {
    std::optional<std::string> hash31, tip_hash, state;
    for (const std::string& name : set_) {
      core::Blockchain& c = ChainOf(name);
      if (c.GetHeight() < 34) return false;
      const std::optional<core::Block> b31 = c.GetBlockByIndex(31);
      const std::optional<core::Block> last = c.GetBlockByIndex(33);
      if (!b31 || !last) return false;
      if (!hash31) {
        hash31 = b31->hash;
        tip_hash = last->hash;
        state = last->state_hash;
      } else if (*hash31 != b31->hash || *tip_hash != last->hash || *state != last->state_hash) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(StepAllUntil(agreed));
  // The process ahead proposed at slot 1. Slot 0's proposer proposes too unless that block
  // was already final when its slot began, which slow builds make likely: either ends on one.
  EXPECT_TRUE(HasLog("V2-PROPOSAL-DELIVERY: Block #31 offset=1 "));
}

// --- Pool transactions the block would refuse ---

// Transactions every pool takes but a block may not carry (or may carry, the nonce being
// informational): put in every local pool at a bootstrap height and at a regular one, none of
// them holds the chain up.
TEST_F(SlotDriverTest, TransactionsThePoolTakesButTheBlockRefusesNeverStallTheChain) {
  const core::Wallet& a = core::testing::TestWallet(0);
  const std::string to = core::testing::TestWallet(5).address();
  struct Case {
    std::string name;
    // The transactions for the pools, stamped `now`, `balance` being the sender's chain balance.
    std::function<std::vector<core::Transaction>(int64_t now, uint64_t balance)> make;
  };
  auto sign = [&](core::Transaction tx) {
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(a.SignTransaction(&tx).ok());
    return tx;
  };
  auto kind = [&](std::string_view type, int64_t now, std::string data, uint64_t nonce = 0) {
    core::Transaction tx;
    tx.type = std::string(type);
    tx.from = a.address();
    tx.timestamp = now;
    tx.data = std::move(data);
    tx.nonce = nonce;
    return tx;
  };
  auto pause = [&](std::string node, std::string action, int64_t now) {
    core::ValidatorPauseData d;
    d.node_name = std::move(node);
    d.action = std::move(action);
    return sign(kind(core::kTxValidatorPause, now, d.ToJSON()));
  };
  auto transfer = [&](uint64_t amount, int64_t now, uint64_t nonce) {
    core::Transaction tx = kind(core::kTxTransfer, now, "", nonce);
    tx.to = to;
    tx.amount = amount;
    tx.fee = 1000;
    return sign(tx);
  };
  const std::vector<Case> cases = {
      {"pause for an unknown node",
       [&](int64_t now, uint64_t) { return std::vector{pause("ghost", "start", now)}; }},
      {"clear with nothing paused",
       [&](int64_t now, uint64_t) { return std::vector{pause("a", "clear", now)}; }},
      {"transfer over the balance by a concurrent spend",
       [&](int64_t now, uint64_t balance) {
         return std::vector{transfer(balance / 2 + 1, now, 1), transfer(balance / 2 + 1, now, 2)};
       }},
      {"nonce gap", [&](int64_t now, uint64_t) { return std::vector{transfer(1, now, 99)}; }},
      {"replay window about to close",
       [&](int64_t now, uint64_t) { return std::vector{transfer(1, now - 2699, 3)}; }},
      {"token operation on a missing token",
       [&](int64_t now, uint64_t) {
         core::TokenTransferData d;
         d.token_id = "nope";
         d.to = to;
         d.amount = 1;
         core::Transaction tx = kind(core::kTxTokenTransfer, now, d.ToJSON());
         tx.to = to;
         return std::vector{sign(tx)};
       }},
  };
  for (const Case& c : cases) {
    for (uint64_t at : {1, 40}) {
      SCOPED_TRACE(c.name + " at height " + std::to_string(at));
      Manager& m = StartProcess({"a", "b", "c"});
      ASSERT_EQ(m.GetNode("a").value()->address(), a.address());
      core::Blockchain& chain = Chain(m, "a");
      ASSERT_TRUE(StepUntil(m, [&] { return chain.GetHeight() >= at; }));
      const uint64_t from = chain.GetHeight();
      const std::vector<core::Transaction> txs =
          c.make(clock_.UnixSeconds(), chain.GetBalance(a.address()));
      for (const char* n : {"a", "b", "c"}) {
        for (const core::Transaction& tx : txs) EXPECT_TRUE(Chain(m, n).Pool().AddTransaction(tx));
      }
      ASSERT_TRUE(StepUntil(
          m,
          [&] {
            for (const char* n : {"a", "b", "c"}) {
              if (Chain(m, n).GetHeight() < from + 5) return false;
            }
            return true;
          },
          600));
      m.StopAll();
      processes_.clear();
    }
  }
}

}  // namespace
}  // namespace zovuduv::node
