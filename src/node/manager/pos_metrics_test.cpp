#include "node/manager/pos_metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "consensus/selection.h"
#include "core/peer_registry/peer_registry.h"
#include "core/transaction/transaction.h"
#include "core/validator_state/validator_pause.h"
#include "logging/logger.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

// A chain in memory: blocks may be absent, registry and liveness records are set by the test.
class FakeChain : public MetricsChain {
 public:
  std::vector<std::optional<core::Block>> blocks;
  std::map<std::string, std::string> peer_ids;  // address -> registered peer identity
  std::vector<core::MinerInfo> registered;
  mutable uint64_t reads = 0;

  uint64_t Height() const override { return blocks.size(); }
  std::optional<core::Block> BlockAt(uint64_t h) const override {
    ++reads;
    if (h >= blocks.size()) return std::nullopt;
    return blocks[h];
  }
  uint64_t MinerBlocksSince(std::string_view miner, uint64_t h) const override {
    uint64_t n = 0;
    for (uint64_t i = h; i < blocks.size(); ++i) n += blocks[i] && blocks[i]->miner_name == miner;
    return n;
  }
  std::optional<uint64_t> AliveBlockOfName(std::string_view name) const override {
    std::optional<uint64_t> at;
    for (const auto& b : blocks) {
      if (!b) continue;
      for (const core::Transaction& tx : b->transactions) {
        if (tx.type != core::kTxValidatorAlive) continue;
        auto d = core::ParseValidatorAliveData(tx.data);
        if (d.ok() && d->node_name == name) at = b->index;
      }
    }
    return at;
  }
  std::vector<core::MinerInfo> RegisteredValidators() const override { return registered; }
  std::vector<core::MinerInfo> AliveValidators(uint64_t) const override { return {}; }
  std::optional<std::string> RegisteredPeerId(std::string_view address) const override {
    const auto it = peer_ids.find(std::string(address));
    if (it == peer_ids.end()) return std::nullopt;
    return it->second;
  }

  // Appends a block at the next height, 30 s after the previous one unless `gap` says.
  core::Block& Add(std::string miner, std::vector<core::Transaction> txs = {}, int64_t gap = 30) {
    core::Block b;
    b.index = blocks.size();
    int64_t prev_ts = 1'700'000'000;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if (*it) {
        prev_ts = (*it)->timestamp + gap * static_cast<int64_t>(blocks.size() - (*it)->index);
        break;
      }
    }
    b.timestamp = blocks.empty() ? prev_ts : prev_ts;
    if (blocks.empty()) b.timestamp = 1'700'000'000;
    if (!blocks.empty() && blocks.back()) b.prev_hash = blocks.back()->hash;
    b.miner_name = std::move(miner);
    b.transactions = std::move(txs);
    b.hash = "h" + std::to_string(b.index) + ":" + b.miner_name;
    blocks.emplace_back(std::move(b));
    return *blocks.back();
  }
  void AddAbsent() { blocks.emplace_back(std::nullopt); }
};

core::Transaction Alive(const std::string& name, const std::string& peer = "",
                        const std::string& from = "") {
  core::Transaction tx;
  tx.type = std::string(core::kTxValidatorAlive);
  tx.from = from.empty() ? "addr-" + name : from;
  tx.data = core::ValidatorAliveData{.node_name = name, .version = "1", .peer_id = peer}.ToJSON();
  return tx;
}
core::Transaction Pause(const std::string& name, uint64_t duration) {
  core::Transaction tx;
  tx.type = std::string(core::kTxValidatorPause);
  tx.data = core::ValidatorPauseData{.node_name = name,
                                     .action = std::string(core::kPauseActionStart),
                                     .duration_blocks = duration}
                .ToJSON();
  return tx;
}
core::Transaction Bond(const std::string& to) {
  core::Transaction tx;
  tx.type = std::string(core::kTxBond);
  tx.to = to;
  return tx;
}

// The leader the schedule names for the next height of `c` among `candidates`.
std::string LeaderOfNext(const FakeChain& c, const std::vector<std::string>& candidates,
                         const consensus::NameWeights& credits = {}) {
  const uint64_t h = c.Height();
  return consensus::EffectiveRoundRobinLeaderForSlot(h, h, 0, candidates,
                                                     RecentBlockMinersBeforeHeight(c, h), credits);
}
// Another name than `leader` of `names`.
std::string OtherThan(const std::vector<std::string>& names, const std::string& leader) {
  for (const std::string& n : names) {
    if (n != leader) return n;
  }
  return {};
}

const std::vector<std::string> kABC = {"a", "b", "c"};

// Counts the log lines written after it was made.
struct LogMark {
  logging::EntryPtr mark = [] {
    auto recent = logging::GlobalLogger().GetRecentLogs(1);
    return recent.empty() ? nullptr : recent.front();
  }();
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& e : logging::GlobalLogger().GetRecentLogs(1000)) {
      if (e == mark) break;
      n += e->message.find(text) != std::string::npos;
    }
    return n;
  }
};

// ---- Pure rules

TEST(PosMetricsTest, StrikeMaximumAttemptsAndHash) {
  struct {
    int64_t n, max;
  } maxima[] = {{0, 30}, {20, 30}, {29, 30}, {30, 29}, {40, 28}, {219, 11}, {220, 10}, {500, 10}};
  for (const auto& c : maxima) EXPECT_EQ(StrikeMaxForPoolSize(c.n), c.max) << c.n;
  struct {
    int64_t gap;
    uint64_t attempts;
  } gaps[] = {{-5, 0}, {0, 0}, {30, 0}, {33, 1}, {60, 10}, {173, 47}, {174, 48}, {1000, 48}};
  for (const auto& c : gaps) EXPECT_EQ(ScheduleAttempts(c.gap), c.attempts) << c.gap;
  EXPECT_EQ(Fnv1a64("a"), 12638187200555641996ULL);
  EXPECT_EQ(Fnv1a64("a") % 10, 6u);
  EXPECT_EQ(Fnv1a64(""), 14695981039346656037ULL);
  EXPECT_EQ(Fnv1a64("") % 10, 7u);
}

TEST(PosMetricsTest, Windows) {
  EXPECT_EQ(RecentWindowStart(150), 1u);
  EXPECT_EQ(RecentWindowStart(1000), 801u);
  EXPECT_EQ(CreditWindow(1234), (HeightRange{500, 1000}));
  EXPECT_EQ(CreditWindow(499), (HeightRange{0, 499}));
  EXPECT_EQ(CreditWindow(0), (HeightRange{0, 0}));
}

TEST(PosMetricsTest, PoolScoreTable) {
  struct Case {
    uint64_t b, l, a, r, wl, wa;
    int64_t d;
    uint64_t f;
    int64_t score;
  } cases[] = {
      {1, 0, 0, 0, 0, 0, 0, 5, 56},              // raw 200,010
      {1, 0, 0, 0, 0, 0, 0, 31, 11},             // raw 10
      {10, 5, 20, 3, 7, 60, 0, 500, 49},         // career 24 + recent 25
      {10, 5, 20, 3, 7, 60, 2, 500, 39},         // minus 5 per discipline point
      {0, 25, 0, 0, 25, 0, 0, 801, 35},          // fallback at height 1000
      {0, 25, 0, 0, 25, 0, 0, 1, 71},            // fallback at height 100: first 30 heights
      {0, 0, 0, 0, 0, 0, 0, 0, 0},               // nothing
      {1'083'946, 2, 0, 5, 7, 30, 0, 500, 100},  // career 75 + recent 25
      {10, 5, 20, 3, 7, 60, 21, 1, 0},           // D >= 21 is always 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeterministicPoRScore(c.b, c.l, c.a, c.r, c.wl, c.wa, c.d, c.f), c.score)
        << c.b << "/" << c.l << "/" << c.a << " D=" << c.d << " F=" << c.f;
  }
  // The career part reaches 75 first at raw 10,839,463 (10·B + 3·L with B, L chosen).
  EXPECT_EQ(DeterministicPoRScore(1'083'946, 1, 0, 0, 0, 0, 0, 100), 75);  // raw 10,839,463
  EXPECT_EQ(DeterministicPoRScore(1'083'946, 0, 0, 0, 0, 0, 0, 100), 74);  // raw 10,839,460
}

TEST(PosMetricsTest, BreakdownTable) {
  const PoolScoreBreakdown b = FairPoRPoolScoreBreakdown(10, 20, 5, 3, 60, 7, 0);
  EXPECT_EQ(b.raw_points, 145);
  EXPECT_EQ(b.career_score, 45);
  EXPECT_EQ(b.recent_alive_health, 28);
  EXPECT_EQ(b.recent_attestation_health, 100);
  EXPECT_EQ(b.recent_block_health, 60);
  EXPECT_EQ(b.recent_health, 69);
  EXPECT_EQ(b.health_cap, 85);
  EXPECT_EQ(b.total, 60);

  const PoolScoreBreakdown alive = FairPoRPoolScoreBreakdown(0, 0, 25, 0, 0, 25, 0);
  EXPECT_EQ(alive.raw_points, 25);
  EXPECT_EQ(alive.career_score, 30);
  EXPECT_EQ(alive.recent_health, 100);
  EXPECT_EQ(alive.health_cap, 99);
  EXPECT_EQ(alive.total, 75);

  const PoolScoreBreakdown none = FairPoRPoolScoreBreakdown(0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(none.health_cap, 85);
  EXPECT_EQ(none.total, 0);
  // The career reaches 100 at raw 51,935 (10·5193 + 5), not before.
  EXPECT_EQ(FairPoRPoolScoreBreakdown(5193, 0, 5, 0, 0, 0, 0).career_score, 100);
  EXPECT_EQ(FairPoRPoolScoreBreakdown(5193, 0, 4, 0, 0, 0, 0).career_score, 99);
  EXPECT_EQ(FairPoRPoolScoreBreakdown(10, 20, 5, 3, 60, 7, 2).discipline_penalty, 6);
  EXPECT_EQ(FairPoRPoolScoreBreakdown(10, 20, 5, 3, 60, 7, 2).total, 54);
  const boost::json::object j = b.ToJSON();
  EXPECT_EQ(j.at("recent_attestation_health").as_int64(), 100);
  EXPECT_EQ(j.at("total").as_int64(), 60);
}

TEST(PosMetricsTest, RecentBlockMiners) {
  FakeChain c;
  c.Add("genesis");
  c.Add("a");
  c.Add("");
  c.AddAbsent();
  c.Add("b");
  c.Add("c");
  EXPECT_TRUE(RecentBlockMinersBeforeHeight(c, 0).empty());
  EXPECT_TRUE(RecentBlockMinersBeforeHeight(c, 1).empty());
  EXPECT_EQ(RecentBlockMinersBeforeHeight(c, 2), (std::vector<std::string>{"a"}));
  // Heights 3, 2, 1: absent, empty name, "a"; nothing older replaces the skipped ones.
  EXPECT_EQ(RecentBlockMinersBeforeHeight(c, 4), (std::vector<std::string>{"a"}));
  EXPECT_EQ(RecentBlockMinersBeforeHeight(c, 6), (std::vector<std::string>{"c", "b"}));
}

// ---- Scores over a chain

TEST(PosMetricsTest, FallbackScoresAndInvalidation) {
  struct {
    uint64_t height;
    int64_t score;
  } cases[] = {{1000, 35}, {100, 71}};
  for (const auto& tc : cases) {
    testsupport::TempDir dir{"scores"};
    FakeChain c;
    c.Add("genesis");
    const uint64_t s = RecentWindowStart(tc.height);
    while (c.Height() < tc.height) {
      // 25 liveness transactions of "x" in the window, the first at its start.
      const uint64_t k = c.Height() - s;
      const bool alive = c.Height() >= s && k % 3 == 0 && k / 3 < 25;
      c.Add("m",
            alive ? std::vector<core::Transaction>{Alive("x")} : std::vector<core::Transaction>{});
    }
    // A stored cache that claims to have counted the chain without seeing "x".
    ASSERT_TRUE(
        util::WriteFileAtomic(
            dir.File(std::string(kCareerCacheFile)),
            EncodeCareerCache(tc.height - 1, c.blocks[tc.height - 1]->hash, {{"x", CareerStats{}}}))
            .ok());
    CareerCache cache(dir.path());
    ASSERT_EQ(cache.height(), tc.height - 1);
    const std::map<std::string, PoolScoreBreakdown> b =
        ComputePoolScoreBreakdowns(c, cache, {"x"}, {}, tc.height);
    EXPECT_EQ(b.at("x").raw_points, 25);
    EXPECT_EQ(b.at("x").total, 75);
    bool fallback = false;
    EXPECT_EQ(ComputePoolScores(c, cache, {"x"}, {}, tc.height, &fallback).at("x"), tc.score)
        << tc.height;
    EXPECT_TRUE(fallback);
  }
}

TEST(PosMetricsTest, WindowActivityCountsEachBlockOnceAndUsesTheLivenessRecord) {
  FakeChain c;
  c.Add("genesis");
  c.Add("m", {Alive("x"), Alive("x")}).prev_block_attestations = {"x", "x", "y"};
  c.blocks.back()->block_attestations = {"x", "z"};
  c.Add("m", {Alive("y")});
  const WindowActivity w = CountValidatorActivityInWindow(c, {"x", "y", "z", ""}, 1, 2);
  EXPECT_EQ(w.attestations.at("x"), 1u);
  EXPECT_EQ(w.attestations.at("z"), 1u);
  EXPECT_EQ(w.alive_txs.at("x"), 2u);
  // Only the window's own transactions count, but a liveness record inside it counts as 1.
  const WindowActivity second = CountValidatorActivityInWindow(c, {"y"}, 1, 1);
  EXPECT_EQ(second.alive_txs.count("y") ? second.alive_txs.at("y") : 0, 0u);
  EXPECT_TRUE(CountValidatorActivityInWindow(c, {"x"}, 2, 1).alive_txs.empty());
}

// ---- Career cache

class CareerCacheTest : public ::testing::Test {
 protected:
  // Ten blocks of "a" with a liveness of "b" at 3 and attestations of "c" at 4.
  void SetUp() override {
    chain_.Add("genesis");
    for (int i = 1; i <= 10; ++i) {
      std::vector<core::Transaction> txs;
      if (i == 3) txs = {Alive("b"), Alive("b")};
      core::Block& b = chain_.Add("a", std::move(txs));
      if (i == 4) b.prev_block_attestations = {"c", "c"};
    }
  }
  std::string File() const { return dir_.File(std::string(kCareerCacheFile)); }

  testsupport::TempDir dir_{"career"};
  FakeChain chain_;
};

TEST_F(CareerCacheTest, CountsAndWritesTheFile) {
  CareerCache cache(dir_.path());
  const auto stats = cache.Get(chain_, {"c", "a", "b", "a", ""}, chain_.Height());
  EXPECT_EQ(stats.at("a"), (CareerStats{10, 0, 0, 1}));
  EXPECT_EQ(stats.at("b"), (CareerStats{0, 0, 2, 3}));  // two liveness txs in one block
  EXPECT_EQ(stats.at("c"), (CareerStats{0, 1, 0, 0}));  // listed twice, counted once
  EXPECT_EQ(stats.at(""), CareerStats{});
  EXPECT_EQ(cache.height(), 10u);
  util::Result<std::string> text = util::ReadFile(File());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"height\": 10,\n  \"anchor\": \"h10:a\",\n  \"nodes\": {\n    \"a\": {\n"
            "      \"blocks_mined\": 10,\n      \"attestations\": 0,\n      \"alive_txs\": 0,\n"
            "      \"first_seen_height\": 1\n    },\n    \"b\": {\n      \"blocks_mined\": 0,\n"
            "      \"attestations\": 0,\n      \"alive_txs\": 2,\n      \"first_seen_height\": 3\n"
            "    },\n    \"c\": {\n      \"blocks_mined\": 0,\n      \"attestations\": 1,\n"
            "      \"alive_txs\": 0\n    }\n  }\n}");
  EXPECT_EQ(std::filesystem::status(File()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // A restart continues from the file: only the new height is read.
  chain_.Add("b");
  CareerCache again(dir_.path());
  chain_.reads = 0;
  EXPECT_EQ(again.Get(chain_, {"b"}, chain_.Height()).at("b").blocks_mined, 1u);
  EXPECT_LE(chain_.reads, 4u);
}

TEST_F(CareerCacheTest, ResetsRecountsAndSkips) {
  struct Case {
    std::string name;
    std::function<void(FakeChain&)> change;
    uint64_t up_to;
    uint64_t height;
    uint64_t a_blocks;
  } cases[] = {
      {"anchor differs", [](FakeChain& c) { c.blocks[10]->hash = "fork"; }, 11, 10, 10},
      {"shorter chain", [](FakeChain& c) { c.blocks.resize(6); }, 6, 5, 5},
      {"absent 11",
       [](FakeChain& c) {
         c.AddAbsent();
         c.Add("a");
       },
       13, 12, 11},
      {"absent 11 and 12",
       [](FakeChain& c) {
         c.AddAbsent();
         c.AddAbsent();
       },
       13, 10, 10},
  };
  for (const Case& tc : cases) {
    testsupport::TempDir dir{"career-case"};
    FakeChain c = chain_;
    CareerCache cache(dir.path());
    cache.Get(c, {"a"}, c.Height());
    tc.change(c);
    c.reads = 0;
    EXPECT_EQ(cache.Get(c, {"a"}, tc.up_to).at("a").blocks_mined, tc.a_blocks) << tc.name;
    EXPECT_EQ(cache.height(), tc.height) << tc.name;
  }
}

TEST_F(CareerCacheTest, UnreadableFilesStartEmpty) {
  for (std::string text :
       {"not json", "{\"height\": 10, \"anchor\": \"h10:a\", \"nodes\": null}"}) {
    ASSERT_TRUE(util::WriteFileAtomic(File(), text).ok());
    CareerCache cache(dir_.path());
    EXPECT_EQ(cache.height(), 0u) << text;
    EXPECT_EQ(cache.Get(chain_, {"a"}, chain_.Height()).at("a").blocks_mined, 10u);
  }
  // No "nodes": height and anchor kept; the first requested name rebuilds.
  ASSERT_TRUE(util::WriteFileAtomic(File(), "{\"height\": 10, \"anchor\": \"h10:a\"}").ok());
  CareerCache kept(dir_.path());
  EXPECT_EQ(kept.height(), 10u);
  EXPECT_EQ(kept.Get(chain_, {"a"}, chain_.Height()).at("a").blocks_mined, 10u);
}

TEST_F(CareerCacheTest, EmptyListTouchesNothing) {
  CareerCache cache(dir_.path());
  EXPECT_TRUE(cache.Get(chain_, {}, chain_.Height()).empty());
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_EQ(chain_.reads, 0u);
}

TEST_F(CareerCacheTest, AlternatingCallersWalkTheChainOnce) {
  FakeChain c;
  c.Add("genesis");
  const std::vector<std::string> all = {"v1", "v2", "v3", "local1", "local2"};
  for (int i = 1; i < 20'000; ++i) c.Add(all[static_cast<size_t>(i) % all.size()]);
  CareerCache cache(dir_.path());
  const std::vector<std::vector<std::string>> lists = {
      all, {"local1", "local2"}, {"v2", "local1", "v3"}};
  for (int round = 0; round < 6; ++round) {
    const auto& names = lists[static_cast<size_t>(round) % lists.size()];
    const auto stats = cache.Get(c, names, c.Height());
    for (const std::string& n : names) {
      EXPECT_EQ(stats.at(n).blocks_mined, c.MinerBlocksSince(n, 0)) << n;
    }
  }
  EXPECT_LT(c.reads, 20'000u + 100u);
}

// ---- Strikes and penalty

// A chain of three names where every height's block comes from its scheduled leader, unless
// `producer` says otherwise; every name sends a liveness transaction at height 1.
struct Scripted {
  FakeChain chain;
  std::vector<std::string> names = kABC;
  std::vector<uint64_t> misses_of_a;  // heights where "a" was leader and someone else produced

  explicit Scripted(bool a_alive = true) {
    chain.Add("genesis");
    std::vector<core::Transaction> txs = {Alive("b"), Alive("c")};
    if (a_alive) txs.push_back(Alive("a"));
    chain.Add("b", std::move(txs));
  }
  // Adds one block; "a" misses its slot when `a_misses`, else produces it.
  std::string Step(bool a_misses) {
    const std::string leader = LeaderOfNext(chain, names);
    std::string miner = leader;
    if (leader == "a" && a_misses) {
      miner = OtherThan(names, "a");
      misses_of_a.push_back(chain.Height());
    }
    chain.Add(miner);
    return leader;
  }
};

TEST(PosMetricsStrikeTest, EmptyPoolOrShortChain) {
  FakeChain c;
  EXPECT_TRUE(ComputeOnChainStrikes(c, kABC).counts.empty());
  c.Add("genesis");
  EXPECT_TRUE(ComputeOnChainStrikes(c, kABC).counts.empty());
  c.Add("a");
  EXPECT_TRUE(ComputeOnChainStrikes(c, {}).counts.empty());
  EXPECT_TRUE(ComputeDeterministicLeaderPenalty(c, kABC, {}).empty());
}

TEST(PosMetricsStrikeTest, DecayAfterCleanBlocks) {
  Scripted s;
  // Five misses of "a" inside the window, then "a" takes its slots for 49 blocks.
  while (s.misses_of_a.size() < 5) s.Step(true);
  const uint64_t last = s.misses_of_a.back();
  while (s.chain.Height() < last + 50) s.Step(false);
  const StrikeResult r = ComputeOnChainStrikes(s.chain, s.names);
  EXPECT_EQ(r.heights.at("a"), s.misses_of_a);
  EXPECT_EQ(r.counts.at("a"), 1);  // 49 clean blocks take 4
}

TEST(PosMetricsStrikeTest, ReEntryAtTheMaximum) {
  struct Case {
    bool alive;
    uint64_t back;
    int64_t count;
  } cases[] = {{true, 30, 27}, {true, 19, 30}, {false, 30, 30}};
  for (const Case& tc : cases) {
    Scripted s(tc.alive);
    if (!tc.alive) {
      // First seen through an own block instead.
      while (s.Step(false) != "a") {
      }
    }
    while (s.misses_of_a.size() < 30) s.Step(true);
    const uint64_t reached = s.misses_of_a.back();
    while (s.chain.Height() < reached + tc.back) s.Step(true);
    // The walk must meet a recent unrecorded miss so that no decay applies.
    ASSERT_GT(s.misses_of_a.back() + 10, s.chain.Height()) << "script";
    LogMark capture;
    const StrikeResult r = ComputeOnChainStrikes(s.chain, s.names);
    EXPECT_EQ(r.counts.at("a"), tc.count) << tc.alive << "/" << tc.back;
    EXPECT_EQ(r.heights.at("a").size(), 30u);
    EXPECT_EQ(capture.Count("Probation (Strikes: 30→27, max=30)"), tc.count == 27 ? 1 : 0);
  }
}

TEST(PosMetricsStrikeTest, Exemptions) {
  struct Case {
    std::string name;
    // Called before the block at the miss height is made, with the chain and the miss height.
    std::function<void(FakeChain&, uint64_t)> before_miss;
    std::function<void(core::Block&)> edit_miss;
    bool struck;
  } cases[] = {
      {"plain miss", nullptr, nullptr, true},
      {"after an empty block", [](FakeChain& c, uint64_t) { c.blocks.back()->is_empty = true; },
       nullptr, false},
      {"bond at the miss", nullptr,
       [](core::Block& b) { b.transactions.push_back(Bond("addr-a")); }, false},
  };
  for (const Case& tc : cases) {
    Scripted s;
    s.chain.registered = {{.name = "a", .address = "addr-a"}};
    while (s.chain.Height() < 20) s.Step(false);
    while (LeaderOfNext(s.chain, s.names) != "a") s.Step(false);
    const uint64_t h = s.chain.Height();
    if (tc.before_miss) tc.before_miss(s.chain, h);
    s.Step(true);
    if (tc.edit_miss) tc.edit_miss(*s.chain.blocks.back());
    const StrikeResult r = ComputeOnChainStrikes(s.chain, s.names);
    EXPECT_EQ(r.counts.contains("a"), tc.struck) << tc.name;
    const auto pen = ComputeDeterministicLeaderPenalty(s.chain, s.names, {});
    EXPECT_EQ(pen.contains("a"), tc.struck) << tc.name;
  }
}

TEST(PosMetricsStrikeTest, InactiveNamesAreNeverStruck) {
  Scripted s;
  s.names = {"a", "b", "c", "d"};  // "d" neither produces nor sends liveness
  for (int i = 0; i < 150; ++i) {
    const std::string leader = LeaderOfNext(s.chain, s.names);
    s.chain.Add(leader == "d" ? "a" : leader);
  }
  EXPECT_FALSE(ComputeOnChainStrikes(s.chain, s.names).counts.contains("d"));
  EXPECT_FALSE(ComputeDeterministicLeaderPenalty(s.chain, s.names, {}).contains("d"));
}

TEST(PosMetricsStrikeTest, SharedPeerOnlyWhenRegisteredBySender) {
  struct Case {
    std::string name;
    std::string a_claims;  // the peer identity "a"'s liveness names
    bool struck;
  } cases[] = {{"own registered peer shared", "peer-b", false},
               {"claimed someone else's peer", "peer-b", true},
               {"no peer", "", true}};
  for (const Case& tc : cases) {
    FakeChain c;
    c.peer_ids["addr-b"] = "peer-b";
    // In the first case "a" runs on the same registered peer; in the second it only says so.
    if (tc.name == "own registered peer shared") c.peer_ids["addr-a"] = "peer-b";
    if (tc.name == "claimed someone else's peer") c.peer_ids["addr-a"] = "peer-a";
    c.Add("genesis");
    c.Add("c", {Alive("a", tc.a_claims), Alive("b", "peer-b"), Alive("c")});
    std::vector<std::string> names = kABC;
    bool missed = false;
    while (!missed) {
      const std::string leader = LeaderOfNext(c, names);
      // "b" produces in "a"'s slot.
      missed = leader == "a" && c.Height() > 5;
      c.Add(missed ? "b" : leader);
    }
    EXPECT_EQ(ComputeOnChainStrikes(c, names).counts.contains("a"), tc.struck) << tc.name;
  }
}

TEST(PosMetricsStrikeTest, PausedNamesLeaveTheSchedule) {
  // Five names, liveness of all every five heights so each stays active; pauses decide the
  // candidates. The chain follows the expected candidates, so no strike may appear.
  struct Case {
    std::string name;
    std::vector<std::string> paused;  // pause from 500 for 10 blocks
  } cases[] = {{"one paused", {"e"}}, {"three paused: all stay candidates", {"c", "d", "e"}}};
  for (const Case& tc : cases) {
    FakeChain c;
    const std::vector<std::string> all = {"a", "b", "c", "d", "e"};
    c.Add("genesis");
    while (c.Height() < 530) {
      const uint64_t h = c.Height();
      std::vector<std::string> cand = all;
      if (h >= 501 && h <= 510 && tc.paused.size() == 1) {
        cand.erase(std::find(cand.begin(), cand.end(), tc.paused[0]));
      }
      std::vector<core::Transaction> txs;
      if (h % 5 == 0) {
        for (const std::string& n : all) txs.push_back(Alive(n));
      }
      if (h == 500) {
        for (const std::string& n : tc.paused) txs.push_back(Pause(n, 10));
      }
      c.Add(LeaderOfNext(c, cand), std::move(txs));
    }
    const StrikeResult r = ComputeOnChainStrikes(c, all);
    EXPECT_TRUE(r.counts.empty()) << tc.name << ": " << r.counts.size();
    EXPECT_TRUE(ComputeDeterministicLeaderPenalty(c, all, {}).empty()) << tc.name;
  }
}

TEST(PosMetricsPenaltyTest, Table) {
  struct Case {
    std::string name;
    int misses;
    int own_blocks_first;  // "a" produces its first slots before missing
    uint64_t back;         // blocks after the last recorded miss, all further misses
    bool alive;
    int64_t penalty;
  } cases[] = {
      {"twelve misses", 12, 0, 1, true, 36},
      {"more add nothing", 14, 0, 1, true, 36},
      {"three misses, two own blocks", 3, 2, 1, true, 3},
      {"probation 29 back", 12, 0, 29, true, 33},
      {"19 back stays", 12, 0, 19, true, 36},
  };
  for (const Case& tc : cases) {
    Scripted s(tc.alive);
    int own = 0;
    while (own < tc.own_blocks_first) own += s.Step(false) == "a";
    while (static_cast<int>(s.misses_of_a.size()) < tc.misses) s.Step(true);
    const uint64_t recorded = s.misses_of_a[std::min<size_t>(11, s.misses_of_a.size() - 1)];
    if (tc.back > 1) {
      while (s.chain.Height() < recorded + tc.back) s.Step(true);
      ASSERT_GT(s.misses_of_a.back() + 10, s.chain.Height()) << "script";
    }
    LogMark capture;
    const auto pen = ComputeDeterministicLeaderPenalty(s.chain, s.names, {});
    EXPECT_EQ(pen.at("a"), tc.penalty) << tc.name;
    EXPECT_EQ(capture.Count("(Score: 36→33, max=36)"), tc.penalty == 33 ? 1 : 0) << tc.name;
  }
}

TEST(PosMetricsPenaltyTest, OneMissDecaysOverElevenHeights) {
  FakeChain c;
  c.Add("genesis");
  c.Add("b");
  while (LeaderOfNext(c, kABC) == "a") c.Add(LeaderOfNext(c, kABC));
  // "a" is seen just before its next slot, and misses it.
  c.Add(LeaderOfNext(c, kABC), {Alive("a")});
  while (LeaderOfNext(c, kABC) != "a") c.Add(LeaderOfNext(c, kABC));
  c.Add(OtherThan(kABC, "a"));
  for (int i = 0; i < 10; ++i) c.AddAbsent();
  EXPECT_EQ(ComputeDeterministicLeaderPenalty(c, kABC, {}).at("a"), 2);
}

TEST(PosMetricsStrikeTest, ChainDecidesNotTheLocalRegistry) {
  // The address-to-name map comes from the chain, so two views of one chain agree whatever
  // else a node knows; the strike and penalty maps are equal for equal chains.
  Scripted one;
  one.chain.registered = {{.name = "a", .address = "addr-a"}};
  for (int i = 0; i < 120; ++i) one.Step(i % 2 == 0);
  Scripted two;
  two.chain = one.chain;
  EXPECT_EQ(ComputeOnChainStrikes(one.chain, one.names).counts,
            ComputeOnChainStrikes(two.chain, two.names).counts);
  EXPECT_EQ(ComputeDeterministicLeaderPenalty(one.chain, one.names, {}),
            ComputeDeterministicLeaderPenalty(two.chain, two.names, {}));
}

TEST(PosMetricsStrikeTest, MemoAgreesWithAFreshReadAfterAForkBelowTheWindow) {
  // Five names, liveness of all every five heights; a pause of "e" far below the window of a
  // later chain is only seen while it lies within 720 heights of the window.
  const std::vector<std::string> all = {"a", "b", "c", "d", "e"};
  FakeChain c;
  c.Add("genesis");
  for (uint64_t h = 1; h < 700; ++h) {
    std::vector<core::Transaction> txs;
    if (h % 5 == 0) {
      for (const std::string& n : all) txs.push_back(Alive(n));
    }
    // Every third height goes to someone other than the leader: misses to count.
    const std::string leader = LeaderOfNext(c, all);
    c.Add(h % 3 == 0 ? OtherThan(all, leader) : leader, std::move(txs));
  }
  MetricsMemo memo;
  EXPECT_EQ(ComputeOnChainStrikes(c, all, &memo).counts, ComputeOnChainStrikes(c, all).counts);
  // Unchanged chain: only the window is read again.
  c.reads = 0;
  (void)ComputeDeterministicLeaderPenalty(c, all, {}, &memo);
  EXPECT_LT(c.reads, 250u);
  EXPECT_EQ(ComputeDeterministicLeaderPenalty(c, all, {}, &memo),
            ComputeDeterministicLeaderPenalty(c, all, {}));
  // A fork below the window: an open pause of "a" at 400, and new hashes from there on.
  for (uint64_t h = 400; h < c.blocks.size(); ++h) c.blocks[h]->hash += "'";
  for (uint64_t h = 401; h < c.blocks.size(); ++h) c.blocks[h]->prev_hash = c.blocks[h - 1]->hash;
  c.blocks[400]->transactions.push_back(Pause("a", 0));
  const auto fresh = ComputeDeterministicLeaderPenalty(c, all, {});
  EXPECT_EQ(ComputeDeterministicLeaderPenalty(c, all, {}, &memo), fresh);
  EXPECT_EQ(ComputeOnChainStrikes(c, all, &memo).heights, ComputeOnChainStrikes(c, all).heights);
  // The pause changed the schedule: the memo must not have kept the old answer.
  MetricsMemo clean;
  EXPECT_EQ(ComputeDeterministicLeaderPenalty(c, all, {}, &clean), fresh);
}

}  // namespace
}  // namespace zovuduv::node

namespace zovuduv::node {
namespace {

// The slot engine's schedule in a test: one genesis-form snapshot per epoch.
class EpochSchedule : public SlotSchedule {
 public:
  explicit EpochSchedule(std::vector<std::string> names) : names_(std::move(names)) {}
  std::shared_ptr<const core::EpochSnapshot> SnapshotFor(uint64_t height) const override {
    const uint64_t epoch = height / core::kSlotsPerEpoch;
    return core::ComputeGenesisEpochSnapshot(names_, "g:epoch:" + std::to_string(epoch), epoch);
  }

 private:
  std::vector<std::string> names_;
};

// A chain made as the slot engine schedules it: each height by the first attempt's proposer
// that is not `absent`, the block recording that attempt.
struct SlotMadeChain {
  FakeChain chain;
  std::map<uint64_t, std::string> misses;  // height -> the absent proposer that missed it

  SlotMadeChain(const EpochSchedule& schedule, const std::vector<std::string>& pool,
                const std::string& absent, uint64_t height) {
    chain.Add("genesis");
    std::vector<core::Transaction> alive;
    for (const std::string& n : pool) alive.push_back(Alive(n));
    chain.Add(schedule.SnapshotFor(1)->ProposerForSlotOffset(1, 0), alive);
    while (chain.Height() < height) {
      const uint64_t h = chain.Height();
      const auto snap = schedule.SnapshotFor(h);
      uint64_t offset = 0;
      while (snap->ProposerForSlotOffset(h, offset) == absent) ++offset;
      if (offset > 0) misses[h] = absent;
      chain.Add(snap->ProposerForSlotOffset(h, offset)).consensus_slot = offset;
    }
  }
};

TEST(PosMetricsStrikeTest, TheSlotScheduleStrikesOnlyTheProposersThatMissed) {
  const std::vector<std::string> scheduled = {"a", "b", "c", "d"};
  // "e" is in the pool but never on the schedule.
  const std::vector<std::string> pool = {"a", "b", "c", "d", "e"};
  const EpochSchedule schedule(scheduled);
  for (const std::string absent : {"", "d"}) {
    SCOPED_TRACE(absent);
    const SlotMadeChain m(schedule, pool, absent, 90);
    const StrikeResult r = ComputeOnChainStrikes(m.chain, pool, nullptr, &schedule);
    const std::map<std::string, int64_t> penalty =
        ComputeDeterministicLeaderPenalty(m.chain, pool, {}, nullptr, &schedule);
    std::vector<uint64_t> missed;
    for (const auto& [h, n] : m.misses) missed.push_back(h);
    if (absent.empty()) {
      EXPECT_TRUE(missed.empty());
      EXPECT_TRUE(r.counts.empty());
      EXPECT_TRUE(r.heights.empty());
    } else {
      ASSERT_GE(missed.size(), 5u);
      EXPECT_EQ(r.heights.at("d"), missed);
      EXPECT_EQ(r.heights.size(), 1u);
      EXPECT_GT(r.counts.at("d"), 0);
      EXPECT_GT(penalty.at("d"), 0);
    }
    for (const std::string n : {"a", "b", "c", "e"}) {
      EXPECT_FALSE(r.counts.contains(n)) << n;
      EXPECT_EQ(penalty.contains(n) ? penalty.at(n) : 0, 0) << n;
    }
  }
}

}  // namespace
}  // namespace zovuduv::node
