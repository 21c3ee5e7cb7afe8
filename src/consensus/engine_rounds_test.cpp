/*
 * Exercises the consensus engine's round building against a fake clock: which leader and committee
 * a build gives, when its attempts start and end, and how rounds are installed, completed and
 * reset. Tests fill the engine through its setters, then either peek, which builds a round record
 * without installing it, or start a round, which makes it current. Peeks take an explicit slot and
 * attempt, while a started round takes them from the clock. Pools are often handed over reversed
 * or shuffled, so the expected values hold only if input order has no influence.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "config/phase.h"
#include "config/slot_clock.h"
#include "consensus/engine.h"
#include "core/peer_report/peer_report.h"
#include "core/wallet/test_wallets.h"
#include "logging/log_watch.h"
#include "logging/logger.h"
#include "util/hex.h"
#include "util/sha256.h"

namespace zovuduv::consensus {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;

using AddressProof::kProven;

using logging::LogWatch;

// A slot start a day into the newest phase, so that slot numbers are real ones.
util::WallTime SlotAlignedStart() {
  // Genesis and phase start can differ, so the later of the two is taken before a day is added.
  const config::Phase& last = config::PhaseTable().back();
  const util::WallTime genesis{seconds(last.genesis_timestamp)};
  const util::WallTime from = std::max(genesis, last.start_utc) + std::chrono::hours(24);
  // The integer division rounds down and the added 1 moves on to the next boundary, so the result
  // is strictly later than from, even when from already sits on a slot start. Being a whole number
  // of slots after genesis, it lets tests add seconds and know where in the slot they are.
  const auto slots = (from - genesis) / config::kSlotDuration + 1;
  return genesis + slots * config::kSlotDuration;
}

// Numbers are padded to three digits so that text order equals numeric order up to 999: n009 sorts
// before n010. Names(3) gives n000, n001 and n002, and Names(0) gives an empty list.
std::vector<std::string> Names(int n, std::string_view prefix = "n") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(util::Format("%s%03d", prefix, i));
  return out;
}

class EngineRoundsTest : public ::testing::Test {
 protected:
  // Only the clock is set; the other options keep their defaults, so the engines here run without
  // hooks configured by the tests.
  static EngineOptions Options(util::Clock* clock) {
    EngineOptions o;
    o.clock = clock;
    return o;
  }
  // Registers the names with addresses and makes them the leader pool, in reverse order.
  void Pool(const std::vector<std::string>& names) {
    // Registration runs in the given order and the pool is set reversed, so a test that expects
    // name order fails if the engine keeps either the caller's order or none at all.
    for (const std::string& n : names) Register(n);
    std::vector<std::string> given(names.rbegin(), names.rend());
    engine_.SetChainMiners(std::move(given));
  }
  // The address is derived from the name, so tests can predict it: n001 gets zide-n001. A name
  // that is put in a pool without this call has the empty address in round records.
  void Register(const std::string& name) {
    engine_.RegisterValidator(name, "zide-" + name, false, true, kProven);
  }
  uint64_t Slot() const { return config::ConsensusCurrentSlot(clock_.Now()); }

  // The clock is declared first because the two members below take its address; members are
  // destroyed in reverse order, so it outlives both.
  util::FakeClock clock_{SlotAlignedStart()};
  util::ScopedClock scoped_{&clock_};
  Engine engine_{Options(&clock_)};
};

// Three validators are the minimum for a round. With two, peeking, listing leaders and starting
// all come back empty, and the failed start leaves no round behind. The minimum counts pool names
// and not registrations, so adding the unregistered ghost is enough to reach it.
TEST_F(EngineRoundsTest, TooSmallPoolGivesNoRound) {
  Pool({"a", "b"});
  LogWatch log;
  EXPECT_EQ(engine_.PeekRoundInfo(40, Slot(), 0), nullptr);
  EXPECT_TRUE(log.Has("buildRound NIL: activeValidators=2 < 3 (chainMiners=2 missing=[])"));
  EXPECT_THAT(engine_.PeekLeaders(Slot(), 3), IsEmpty());
  EXPECT_EQ(engine_.StartNewRound("h", 40, 0), nullptr);
  EXPECT_FALSE(engine_.IsRoundActive());
  EXPECT_EQ(engine_.GetCurrentRoundInfo(), nullptr);

  engine_.SetChainMiners({"a", "b", "ghost"});  // an unknown name is a bare placeholder
  LogWatch drift;
  const auto info = engine_.StartNewRound("h", 40, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(
      drift.Has("[POOL-DRIFT] 1/3 Validators im chainMinerNames-Pool fehlen in "
                "AllValidators — Placeholder aktiv (stable index): [ghost]"));
  EXPECT_EQ(ValidatorAddressMap(info.get())->at("ghost"), "");
}

TEST_F(EngineRoundsTest, ModeFollowsHeightAndPoolSize) {
  struct Case {
    uint64_t height;
    int names;
    std::string mode;
    size_t round_validators;
  };
  // Pool size is decided before height: 51 names use hash mode even at height 5, while up to 50
  // names use rr through height 30 and weighted from 31. Hash mode keeps two thirds of the pool,
  // rounded down and capped at 50: 74 names give 148 / 3 = 49, 75 give 50, and 200 would give 133
  // but stay at 50.
  const Case cases[] = {
      {30, 10, "rr", 10},   {31, 10, "weighted", 10}, {31, 50, "weighted", 50},
      {31, 51, "hash", 34}, {5, 51, "hash", 34},      {31, 74, "hash", 49},
      {31, 75, "hash", 50}, {31, 200, "hash", 50},
  };
  for (const Case& c : cases) {
    // Each case gets its own clock and engine, so no round or pool of an earlier case can
    // influence the next.
    util::FakeClock clock(SlotAlignedStart());
    util::ScopedClock scoped(&clock);
    Engine engine(Options(&clock));
    for (const std::string& n : Names(c.names)) {
      engine.RegisterValidator(n, "zide-" + n, false, true, kProven);
    }
    engine.SetChainMiners(Names(c.names));
    LogWatch log;
    const auto info = engine.StartNewRound("h", c.height, 0);
    ASSERT_NE(info, nullptr) << c.names;
    EXPECT_TRUE(log.Has(" mode=" + c.mode + " ")) << c.height << "/" << c.names;
    EXPECT_EQ(info->validators.size(), c.round_validators) << c.height << "/" << c.names;
    // In hash mode the round holds a subset of the pool, yet it must still be sorted and, as
    // checked below, contain its own leader.
    EXPECT_TRUE(std::is_sorted(info->validators.begin(), info->validators.end()));
    EXPECT_EQ(info->round, c.height + 1);
    EXPECT_THAT(info->validators, ::testing::Contains(info->leader));
    // Starting a round, unlike peeking, installs it: the engine's own queries must now answer from
    // the very record that was returned.
    EXPECT_EQ(engine.ActiveValidators(), info->validators);
    EXPECT_TRUE(engine.IsLeader(info->leader));
    EXPECT_TRUE(engine.IsActiveValidator(info->validators.back()));
  }
}

TEST_F(EngineRoundsTest, RoundRobinWalksThePoolByAttemptAndPassesTheLastMiner) {
  Pool(Names(10));
  const uint64_t slot = Slot();
  struct Case {
    std::vector<std::string> recent;
    uint64_t attempt;
    std::string leader;
  };
  // At height 30 the round is 31, and 31 mod 10 = 1 agrees with n001 leading attempt 0; each
  // further attempt moves one name on. In the fourth case n001 also mined the newest block, which
  // is the first entry of the list, so the lead passes to n002.
  const Case cases[] = {
      {{}, 0, "n001"},
      {{}, 1, "n002"},
      {{}, 2, "n003"},
      {{"n001", "n009"}, 0, "n002"},
      {{"n009", "n001"}, 0, "n001"},  // only the newest block's miner passes the lead
  };
  for (const Case& c : cases) {
    // Set anew for each case, also when empty; otherwise the miners of the previous case would
    // still shift the leader.
    engine_.SetRecentBlockMiners(c.recent);
    const auto info = engine_.PeekRoundInfo(30, slot, c.attempt);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->leader, c.leader) << c.attempt << " " << c.recent.size();
    EXPECT_EQ(info->leader_address, "zide-" + c.leader);
  }
  // Peeks install nothing.
  EXPECT_FALSE(engine_.IsRoundActive());
  EXPECT_THAT(engine_.ActiveValidators(), IsEmpty());
}

TEST_F(EngineRoundsTest, WeightedLeaderDependsOnCreditAndNotOnPoolOrder) {
  Pool(Names(10));
  const uint64_t slot = Slot();
  NameWeights credit;
  // Every other name gets an explicit 0, so the draw is decided by n007's credit alone.
  for (const std::string& n : Names(10)) credit[n] = 0;
  credit["n007"] = 1'000'000;  // practically always drawn
  engine_.SetChainCreditLevels(credit);
  const auto info = engine_.PeekRoundInfo(31, slot, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->leader, "n007");
  // A later attempt does not draw the same heavy name again but goes to the one after it, and
  // below the same step is taken when n007 mined the newest block.
  EXPECT_EQ(engine_.PeekRoundInfo(31, slot, 1)->leader, "n008");
  engine_.SetRecentBlockMiners({"n007"});
  EXPECT_EQ(engine_.PeekRoundInfo(31, slot, 0)->leader, "n008");
}

TEST_F(EngineRoundsTest, BuildsSeeLaterChangesOfRegistryPoolsAndWeights) {
  // Four names are pooled but only a is registered, so b, c and d start as placeholders with empty
  // addresses.
  engine_.SetChainMiners({"a", "b", "c", "d"});
  Register("a");
  const uint64_t slot = Slot();
  auto info = engine_.PeekRoundInfo(40, slot, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(ValidatorAddressMap(info.get())->at("b"), "");
  // The pool itself stays the same here. Only the registry changes, and the next build must still
  // pick up the new address, and lose it again after the unregistration, rather than reuse what it
  // resolved earlier.
  Register("b");
  info = engine_.PeekRoundInfo(40, slot, 0);
  EXPECT_EQ(ValidatorAddressMap(info.get())->at("b"), "zide-b");
  engine_.UnregisterValidator("b");
  EXPECT_EQ(ValidatorAddressMap(engine_.PeekRoundInfo(40, slot, 0).get())->at("b"), "");

  // Each pass replaces the whole credit map, so the heavy name of the pass before falls back to no
  // credit and the leader has to follow.
  for (const std::string leader : {"c", "d", "a"}) {
    engine_.SetChainCreditLevels(NameWeights{{leader, 1'000'000}});
    EXPECT_EQ(engine_.PeekRoundInfo(40, slot, 0)->leader, leader);
  }
  // The credit map still names only a, which is no longer in the pool; the build must use the new
  // names and not carry over the old ones.
  engine_.SetChainMiners({"x", "y", "z"});
  EXPECT_THAT(engine_.PeekRoundInfo(40, slot, 0)->validators, ElementsAre("x", "y", "z"));
  EXPECT_THAT(engine_.PeekLeaders(slot, 2), ::testing::Each(::testing::AnyOf("x", "y", "z")));

  // Committee weights reach the next draw: the heavy attester is drawn every time here, and
  // the committees differ from those drawn without weights.
  const std::vector<std::string> attesters = Names(40, "a");
  engine_.SetChainAttesters(attesters);
  NameWeights weights;
  for (const std::string& n : attesters) weights[n] = 1;
  weights["a017"] = 1'000'000;
  // The weighted committee must hold a017 each time, but a plain draw may happen to match it, so
  // only one difference in three attempts is required.
  int differing = 0;
  for (uint64_t attempt = 0; attempt < 3; ++attempt) {
    // Weights are switched off and on between builds for the same slot and attempt, so a result
    // kept from the previous build would show up as a wrong committee.
    engine_.SetChainCommitteeWeights(std::nullopt);
    const auto plain = engine_.PeekRoundInfo(40, slot, attempt)->attestation_committee;
    engine_.SetChainCommitteeWeights(weights);
    const auto weighted = engine_.PeekRoundInfo(40, slot, attempt)->attestation_committee;
    EXPECT_THAT(weighted, ::testing::Contains("a017"));
    if (plain != weighted) ++differing;
  }
  EXPECT_GT(differing, 0);
}

TEST_F(EngineRoundsTest, BuildsDecayOldMissedRoundStrikes) {
  struct Case {
    int misses;
    util::Nanos since_last;
    int want;
  };
  // Strikes are dropped only if there are at least 8 and the last is more than 300 seconds old.
  // Exactly 300 seconds keeps all 8, and 7 strikes stay at 7 however the extra second falls. The
  // second row also shows that 8 misses do not yet demote, since a demotion would set the count to
  // 0.
  const Case cases[] = {{8, seconds(301), 0}, {8, seconds(300), 8}, {7, seconds(301), 7}};
  for (const Case& c : cases) {
    util::FakeClock clock(SlotAlignedStart());
    util::ScopedClock scoped(&clock);
    Engine engine(Options(&clock));
    for (const std::string& n : Names(4)) {
      engine.RegisterValidator(n, "zide-" + n, false, true, kProven);
    }
    engine.SetChainMiners(Names(4));
    // Newly registered validators have a grace period in which misses are not counted; six minutes
    // leads past it. Without this step each case would find 0 strikes.
    clock.Advance(minutes(6));
    // The clock stands still during the loop, so the wait that follows is measured from one shared
    // moment for every miss.
    for (int i = 0; i < c.misses; ++i) engine.RecordMissedLeaderRound("n002");
    clock.Advance(c.since_last);
    // The decay happens as part of building, so even a peek, which installs no round, can change
    // the strikes stored in the registry.
    ASSERT_NE(engine.PeekRoundInfo(40, config::ConsensusCurrentSlot(clock.Now()), 0), nullptr);
    EXPECT_EQ(engine.GetValidatorInfo("n002")->missed_rounds, c.want)
        << c.misses << " misses, " << c.since_last.count() << " ns";
  }
}

TEST_F(EngineRoundsTest, CommitteeComesFromTheAttesterPoolOrTheLeaderPool) {
  Pool(Names(10));
  const uint64_t slot = Slot();
  const std::vector<std::string> leaders = Names(10);

  engine_.SetChainAttesters({"n001", "n002"});  // too few: the leader pool attests
  auto info = engine_.PeekRoundInfo(40, slot, 0);
  ASSERT_NE(info, nullptr);
  // With only two attesters the committee falls back to the ten leader names and takes 7 of them,
  // the leader included.
  EXPECT_EQ(info->attestation_committee.size(), 7u);
  EXPECT_THAT(info->attestation_committee, IsSubsetOf(leaders));
  EXPECT_THAT(info->attestation_committee, ::testing::Contains(info->leader));
  EXPECT_EQ(info->attestation_addresses.size(), 7u);

  std::vector<std::string> attesters = Names(30, "a");
  for (const std::string& n : attesters) Register(n);
  engine_.SetChainAttesters(attesters);
  info = engine_.PeekRoundInfo(40, slot, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->attestation_committee.size(), 10u);  // the leader and 9 drawn
  // The leader sits on the committee although it is not an attester, so it has to be added to the
  // permitted names before the subset check.
  attesters.push_back(info->leader);
  EXPECT_THAT(info->attestation_committee, IsSubsetOf(attesters));

  // Three entries but two validators give a committee of two.
  engine_.SetChainAttesters({info->leader, info->leader, "a001"});
  // The fallback to the leader pool looks at the number of entries, and three are enough to avoid
  // it. Duplicates are removed only afterwards, which leaves two validators, so the build fails
  // although ten leaders are available. The log line shows both counts.
  LogWatch log;
  EXPECT_EQ(engine_.PeekRoundInfo(40, slot, 0), nullptr);
  EXPECT_TRUE(
      log.Has("buildRound NIL: committeeValidators=2 < 3 (attestationPool=3 "
              "chainAttesters=3 activeValidators=10)"));
}

TEST_F(EngineRoundsTest, AttemptTimesAndDeadlines) {
  Pool(Names(5));
  // A slot seven ahead of the clock proves that the times are computed from the slot and attempt
  // asked for, and not from the present moment.
  const uint64_t slot = Slot() + 7;
  const util::WallTime slot_start = config::ConsensusSlotStartTime(slot);
  for (uint64_t attempt = 0; attempt < 3; ++attempt) {
    const auto info = engine_.PeekRoundInfo(40, slot, attempt);
    ASSERT_NE(info, nullptr);
    // Attempts follow each other at a fixed distance from the slot start. The proposal deadline
    // falls 4 seconds into an attempt and the attempt ends after 10, while the slot bounds stay
    // the same for all three.
    const util::WallTime start = slot_start + attempt * config::kAttemptDuration;
    EXPECT_EQ(info->slot, slot);
    EXPECT_EQ(info->attempt, attempt);
    EXPECT_EQ(info->attempt_start, start);
    EXPECT_EQ(info->timestamp, start);
    EXPECT_EQ(info->slot_start, slot_start);
    EXPECT_EQ(info->slot_end, slot_start + config::kSlotDuration);
    EXPECT_EQ(info->first_attempt_start, slot_start);
    EXPECT_EQ(info->proposal_deadline, start + seconds(4));
    EXPECT_EQ(info->attempt_deadline, start + seconds(10));
    EXPECT_EQ(info->attestation_deadline, info->attempt_deadline);
    EXPECT_EQ(info->seed.size(), 64u);
  }
  // The third attempt ends exactly with the slot, so three attempts fill it without a gap or
  // overlap.
  EXPECT_EQ(engine_.PeekRoundInfo(40, slot, 2)->attempt_deadline,
            slot_start + config::kSlotDuration);
}

TEST_F(EngineRoundsTest, StartNewRoundTakesThePresentAttemptOrTheSlotAfterTheLastBlock) {
  Pool(Names(5));
  const uint64_t slot = Slot();
  // Twelve seconds is past the 10-second deadline of attempt 0 but still in the same slot, so the
  // round must begin with attempt 1.
  clock_.Advance(seconds(12));
  auto info = engine_.StartNewRound("tip", 40, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->slot, slot);
  EXPECT_EQ(info->attempt, 1u);
  EXPECT_EQ(info->first_attempt_start, config::ConsensusSlotStartTime(slot));
  EXPECT_EQ(engine_.GetCurrentRoundInfo(), info);
  // This matters for the ValidateBlock checks further down: during bootstrap any registered miner
  // would pass, so they would prove nothing about the leader.
  EXPECT_FALSE(engine_.IsBootstrap());

  // A block of this slot: the round moves to the next slot, whose start lies ahead.
  info = engine_.StartNewRound("tip2", 41, clock_.UnixSeconds());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->round, 42u);
  // The last block's time, the third argument, falls in the present slot, so that slot is used up.
  // The next one has not begun, which is why the attempt goes back to 0 instead of following the
  // clock.
  EXPECT_EQ(info->slot, slot + 1);
  EXPECT_EQ(info->attempt, 0u);
  EXPECT_EQ(engine_.LeaderSnapshot().at("last_block_hash").as_string(), "tip2");

  EXPECT_TRUE(engine_.ValidateBlock(info->leader, 42));
  // The other miner is registered too, so the refusal can only come from it not being the leader.
  const std::string other = info->leader == "n000" ? "n001" : "n000";
  EXPECT_FALSE(engine_.ValidateBlock(other, 42));
}

TEST_F(EngineRoundsTest, StaleResetAndCompletedRoundViews) {
  Pool(Names(5));
  const auto info = engine_.StartNewRound("tip", 40, 0);
  ASSERT_NE(info, nullptr);
  // The round in progress is 41, one above this height, so it is still wanted and must survive the
  // call untouched.
  engine_.ResetRoundIfStaleTip(40);  // below the round
  EXPECT_TRUE(engine_.IsRoundActive());
  EXPECT_EQ(engine_.GetCurrentRoundInfo(), info);

  // Completing ends the active round but keeps its data: the current record is gone, while the
  // JSON view below still reports round, slot, leader and committee, marked as not active.
  engine_.CompleteRound();
  EXPECT_EQ(engine_.GetCurrentRoundInfo(), nullptr);
  boost::json::object view = engine_.GetRoundInfo();
  EXPECT_EQ(view.at("round").as_uint64(), 41u);
  EXPECT_EQ(view.at("slot").as_uint64(), info->slot);
  EXPECT_EQ(view.at("leader").as_string(), info->leader);
  EXPECT_FALSE(view.at("round_active").as_bool());
  EXPECT_EQ(view.at("attestation_committee").as_array().size(), info->attestation_committee.size());
  EXPECT_EQ(view.at("round_validator_count").as_uint64(), 5u);

  LogWatch log;
  // The chain has now reached height 41, the completed round itself, so 41 <= 41 makes it stale
  // and the engine expects 42 next. Completion alone did not clear the leader; this does.
  engine_.ResetRoundIfStaleTip(41);
  EXPECT_TRUE(
      log.Has(util::Format("Stale Round-State reset: round=41 <= chainHeight=41 "
                           "expected_round=42 leader=%s attempt=%d active=false",
                           info->leader, info->attempt)));
  view = engine_.GetRoundInfo();
  EXPECT_EQ(view.at("round").as_uint64(), 42u);
  // With no round built there is no real slot to show, and the view repeats the expected round
  // number in its place.
  EXPECT_EQ(view.at("slot").as_uint64(), 42u);
  EXPECT_EQ(view.at("leader").as_string(), "");
  EXPECT_FALSE(view.at("round_active").as_bool());
  EXPECT_THAT(engine_.ActiveValidators(), IsEmpty());
  EXPECT_FALSE(engine_.IsLeader(info->leader));

  // Without a round, only a height at or above the expected round is stale.
  LogWatch quiet;
  engine_.ResetRoundIfStaleTip(41);
  EXPECT_FALSE(quiet.Has("Stale Round-State reset"));
  // Expected is 42, so height 41 was still below it and changed nothing. Height 42 reaches it, and
  // the expectation moves to 43.
  engine_.ResetRoundIfStaleTip(42);
  EXPECT_EQ(engine_.GetRoundInfo().at("round").as_uint64(), 43u);
}

TEST_F(EngineRoundsTest, SnapshotDigestsPoolsAndMaps) {
  Pool({"c", "a", "b"});
  boost::json::object snap = engine_.LeaderSnapshot();
  // The digest covers the names sorted and joined with commas, cut to 16 hex digits. Since the
  // pool was given in another order, nodes can compare the value regardless of how they learned
  // the names.
  EXPECT_EQ(snap.at("pool_hash").as_string(), util::Sha256Hex("a,b,c").substr(0, 16));
  EXPECT_EQ(snap.at("pool_size").as_uint64(), 3u);
  // An unset map reads as nil, which keeps it apart from a map that is set but empty; the latter
  // gets the digest of empty text, as por_scores_hash shows below.
  EXPECT_EQ(snap.at("committee_weights_hash").as_string(), "nil");
  EXPECT_EQ(snap.at("credit_levels_hash").as_string(), "nil");
  engine_.SetChainCommitteeWeights(NameWeights{{"b", 20}, {"a", 10}});
  engine_.SetChainPoRScores(NameWeights{});
  snap = engine_.LeaderSnapshot();
  // Map entries are written in name order as name=value, each followed by a comma, so the last one
  // has a comma too, unlike the pool text.
  EXPECT_EQ(snap.at("committee_weights_hash").as_string(),
            util::Sha256Hex("a=10,b=20,").substr(0, 16));
  EXPECT_EQ(snap.at("por_scores_hash").as_string(), util::Sha256Hex("").substr(0, 16));
  EXPECT_EQ(snap.at("all_validators").as_array().size(), 3u);
  EXPECT_EQ(snap.at("attester_pool_size").as_uint64(), 0u);
}

TEST_F(EngineRoundsTest, PerValidatorRoundCounters) {
  Pool(Names(3));
  // Leads past the grace period, in which the missed round below would not be counted at all.
  clock_.Advance(minutes(6));
  engine_.RecordMissedLeaderRound("n000");
  engine_.RecordPreCommitMissed("n000");
  engine_.RecordMinedBlock("n000");
  ValidatorInfo v = *engine_.GetValidatorInfo("n000");
  EXPECT_EQ(v.missed_rounds, 0);
  EXPECT_EQ(v.no_pre_commit_strikes, 0);
  // One missed and one mined round make 2 leader rounds. Mining clears the consecutive strikes but
  // leaves this total alone.
  EXPECT_EQ(v.total_leader_rounds, 2u);
  EXPECT_EQ(v.last_seen_block, clock_.Now());
  EXPECT_EQ(v.reputation, 60);  // half the rounds produced, registered minutes ago

  engine_.RecordMissedLeaderRound("n001");
  engine_.ResetMissedLeaderRounds("n001");
  engine_.RecordPreCommitMissed("n001");
  // The second that passes here tells the calls apart: last_seen_block can equal the new time only
  // if ResetPreCommitStrikes itself updates it.
  clock_.Advance(seconds(1));
  engine_.ResetPreCommitStrikes("n001");
  v = *engine_.GetValidatorInfo("n001");
  EXPECT_EQ(v.missed_rounds, 0);
  EXPECT_EQ(v.no_pre_commit_strikes, 0);
  EXPECT_EQ(v.last_seen_block, clock_.Now());
  // Recording for an unknown name must be ignored and must not create a registry entry.
  engine_.RecordMinedBlock("ghost");
  engine_.RecordValidatedBlock("ghost");
  EXPECT_FALSE(engine_.HasValidator("ghost"));
}

// Builds reuse the storage of records nobody holds any more: every build must still equal the
// first build of a new engine on the same inputs, whatever shape the record had before, and a
// record that is held, or outlives its engine, never changes.
TEST_F(EngineRoundsTest, ReusedRoundRecordsEqualFreshBuildsAndHeldOnesStay) {
  struct Step {
    int names;
    int attesters;  // the first of the names; 0 draws the committee from the leader pool
    uint64_t height;
    uint64_t attempt;
  };
  // Sizes jump up and down, and committees switch between the attester and the leader pool, so
  // longer lists from an earlier build would show as leftovers. Step six repeats step one while
  // that first record is still held, so its storage must not be taken for the new build.
  const Step steps[] = {{60, 30, 40, 0}, {10, 0, 41, 1},  {60, 0, 42, 2}, {4, 0, 10, 0},
                        {30, 12, 45, 0}, {60, 30, 40, 0}, {3, 3, 50, 1}};
  const auto configure = [](Engine* e, const Step& step) {
    // All 60 names are registered for every step, so steps differ only in pools and credit.
    for (const std::string& n : Names(60)) {
      e->RegisterValidator(n, "zide-" + n, false, true, kProven);
    }
    std::vector<std::string> attesters = Names(step.attesters);
    e->SetChainMiners(Names(step.names));
    e->SetChainAttesters(std::move(attesters));
    NameWeights credit;
    for (const std::string& n : Names(step.names)) {
      // Credit follows the last digit: n007 and n017 both get 7 * 40 = 280, and names ending in 0
      // get none, which gives the draws uneven weights with many ties.
      credit[n] = static_cast<int64_t>(n.back() - '0') * 40;
    }
    e->SetChainCreditLevels(credit);
  };
  std::shared_ptr<const RoundInfo> held;
  std::string held_json;
  for (const Step& step : steps) {
    configure(&engine_, step);
    const auto got = engine_.PeekRoundInfo(step.height, Slot() + step.height, step.attempt);
    // An engine that has built nothing before has no record to reuse, so its result serves as the
    // reference.
    Engine fresh(Options(&clock_));
    configure(&fresh, step);
    const auto want = fresh.PeekRoundInfo(step.height, Slot() + step.height, step.attempt);
    ASSERT_NE(got, nullptr) << step.names;
    ASSERT_NE(want, nullptr) << step.names;
    EXPECT_EQ(got->ToJSON(), want->ToJSON()) << step.names << " names, height " << step.height;
    // Only the first record is kept. The others lose their last holder at the end of each pass,
    // which is what makes their storage available for reuse.
    if (held == nullptr) {
      held = got;
      held_json = held->ToJSON();
    }
  }
  EXPECT_EQ(held->ToJSON(), held_json);

  std::shared_ptr<const RoundInfo> survivor;
  {
    // The inner scope destroys this engine while survivor still points to its record; the checks
    // after it read the record with its engine gone.
    Engine gone(Options(&clock_));
    configure(&gone, steps[1]);
    survivor = gone.PeekRoundInfo(41, Slot(), 0);
    ASSERT_NE(survivor, nullptr);
    held_json = survivor->ToJSON();
  }
  EXPECT_EQ(survivor->ToJSON(), held_json);
  EXPECT_EQ(survivor->validators, Names(10));
}

// The round log names the pool in name order with the digest of that text, also when the
// pool is taken again unchanged from the previous build.
TEST_F(EngineRoundsTest, RoundLogNamesThePoolAndItsDigest) {
  Pool({"a", "c", "b"});
  const util::Sha256Digest d = util::Sha256("a,b,c");
  // Eight bytes become 16 hex digits, the same length as the pool_hash of the leader snapshot.
  const std::string digest = util::HexEncode(std::span<const uint8_t>(d.data(), 8));
  // The second pass builds from an unchanged pool, so the text and digest must also be logged when
  // nothing had to be sorted again.
  for (int build = 0; build < 2; ++build) {
    LogWatch log;
    ASSERT_NE(engine_.StartNewRound("h", 40, 0), nullptr);
    EXPECT_TRUE(log.Has("pool_size=3 pool_hash=" + digest + " active_size=3")) << build;
    EXPECT_TRUE(log.Has("pool=[a,b,c]")) << build;
  }
}

TEST(RoundInfoTest, AddressMapsPairByPosition) {
  RoundInfo r;
  r.validators = {"a", "b", "c"};
  // One address fewer than there are names: c has no partner at its position and must come out
  // with an empty address instead of being dropped.
  r.validator_addresses = {"za", "zb"};
  r.attestation_committee = {"b"};
  r.attestation_addresses = {"zb"};
  EXPECT_EQ(*ValidatorAddressMap(&r), (NameToAddress{{"a", "za"}, {"b", "zb"}, {"c", ""}}));
  EXPECT_EQ(*CommitteeAddressMap(&r), (NameToAddress{{"b", "zb"}}));
  EXPECT_EQ(ValidatorAddressMap(nullptr), std::nullopt);
  EXPECT_EQ(CommitteeAddressMap(nullptr), std::nullopt);
  r.attestation_committee.clear();
  r.attestation_addresses.clear();
  // Empty committee lists are left out of the JSON altogether, key included.
  EXPECT_EQ(r.ToJSON().find("attestation_committee"), std::string::npos);
  EXPECT_EQ(r.ToJSON().find("attestation_addresses"), std::string::npos);
}

// Two nodes that learn the same registry, pools and weights in different orders.
class RoundDeterminismTest : public core::testing::TwoWalletsTest {};

TEST_F(RoundDeterminismTest, SameInputsGiveTheSameRoundsAndReports) {
  util::FakeClock clock(SlotAlignedStart());
  util::ScopedClock scoped(&clock);
  EngineOptions o;
  o.clock = &clock;
  Engine first(o);
  Engine second(o);
  // One generator with a fixed seed serves both engines. Its state moves on with each shuffle, so
  // the two are fed in different orders, yet each run of the test repeats the same ones.
  std::mt19937 shuffle(7);
  const auto feed = [&](Engine* e, int names) {
    std::vector<std::string> pool = Names(names);
    std::shuffle(pool.begin(), pool.end(), shuffle);
    for (const std::string& n : pool) e->RegisterValidator(n, "zide-" + n, false, true, kProven);
    std::vector<std::string> attesters;  // the same two thirds on both nodes
    for (const std::string& n : Names(names)) {
      // The test uses the character code, and '0' is 48, a multiple of 3, so names ending in 0, 3,
      // 6 or 9 are left out. Ten names leave six attesters.
      if (n.back() % 3 != 0) attesters.push_back(n);
    }
    std::shuffle(attesters.begin(), attesters.end(), shuffle);
    NameWeights credit, weights;
    for (size_t i = 0; i < pool.size(); ++i) {
      // Weights go by index and not by position in the shuffled pool, so both engines get equal
      // maps. Index 20 gets a credit of 740 % 500 = 240 and a weight of 1060 % 120 = 100.
      const std::string n = util::Format("n%03d", i);
      credit[n] = static_cast<int64_t>(i * 37 % 500);
      weights[n] = static_cast<int64_t>(i * 53 % 120);
    }
    e->SetChainMiners(pool);
    e->SetChainAttesters(attesters);
    e->SetChainCreditLevels(credit);
    e->SetChainCommitteeWeights(weights);
    e->SetRecentBlockMiners({"n003", "n001"});
  };
  const uint64_t slot = config::ConsensusCurrentSlot(clock.Now());
  // Together with heights 0 to 59 the two sizes reach all three modes: 10 names switch from rr to
  // weighted after height 30, and 60 names use hash.
  for (const int names : {10, 60}) {
    feed(&first, names);
    feed(&second, names);
    for (uint64_t height = 0; height < 60; ++height) {
      for (uint64_t attempt = 0; attempt < 3; ++attempt) {
        const auto a = first.PeekRoundInfo(height, slot + height, attempt);
        const auto b = second.PeekRoundInfo(height, slot + height, attempt);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(a->ToJSON(), b->ToJSON()) << names << " names, height " << height;
      }
    }
    EXPECT_EQ(first.PeekLeaders(slot, 5), second.PeekLeaders(slot, 5));
  }

  // Reports on more misbehaving validators than fit: the same 20 on both nodes.
  for (Engine* e : {&first, &second}) {
    std::vector<std::string> names = Names(60);
    std::shuffle(names.begin(), names.end(), shuffle);
    for (const std::string& n : names) {
      // The samples supply the observations without which a validator is not reported. At 100 ms
      // they are far from the latency limit, so the violation alone is the ground for the report.
      for (int s = 0; s < 30; ++s) e->RecordLatency(n, 100);
      e->RecordIntegrityViolation(n);
    }
  }
  const auto ra = first.ComputePeerReports(wallet_, 500, 1000);
  const auto rb = second.ComputePeerReports(wallet_, 500, 1000);
  // All 60 validators qualify, so the cap decides the count, and which 20 are kept must not depend
  // on the order in which the nodes recorded them.
  ASSERT_EQ(ra.size(), 20u);
  EXPECT_EQ(ra, rb);
}

}  // namespace
}  // namespace zovuduv::consensus
