/*
 * Tests how the engine keeps a validator's record of conduct over time: score, reputation, missed
 * rounds, strikes, address cooldowns, latency, and the peer reports drawn from them. Time comes
 * from a fake clock handed over in the options, so a test can step exactly onto a limit. A typical
 * test registers a validator, feeds it events, moves the clock and reads back a copy of the record
 * or a summary. Order matters on that path: misses count only after the grace period, and the idle
 * time in a peer report runs from the last heartbeat. The tables on demotion, latency and peer
 * reports build a fresh clock and engine per case, because counters and scores would otherwise
 * carry over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "consensus/engine.h"
#include "core/peer_report/peer_report.h"
#include "core/wallet/test_wallets.h"
#include "logging/log_watch.h"
#include "logging/logger.h"

namespace zovuduv::consensus {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

using AddressProof::kProven;

using logging::LogWatch;

// The engine goes on reading the clock through this pointer, so the clock must outlive the engine.
// All other options keep their defaults.
EngineOptions WithClock(util::Clock* clock) {
  EngineOptions o;
  o.clock = clock;
  return o;
}

// Declaration order matters: clock_ is built before engine_, which takes its address, and is
// destroyed after it. The base class's wallets serve the peer report tests, which need a real
// signer and a real target address.
class EngineStandingTest : public core::testing::TwoWalletsTest {
 protected:
  // Registers with mining on and a proven address, so a test states only what differs from that.
  void Register(const std::string& name, const std::string& address, bool local = false) {
    engine_.RegisterValidator(name, address, local, true, kProven);
  }

  util::FakeClock clock_;
  Engine engine_{WithClock(&clock_)};
};

// One heartbeat must ask for the bond count exactly once and use that single answer for both the
// reputation and the score.
TEST_F(EngineStandingTest, HeartbeatAndRegistrationTimeRecomputeWithPrefetchedBonds) {
  Register("v", "zideV");
  int asked = 0;
  EngineHooks hooks;
  hooks.get_active_bond_count = [&](std::string_view address) {
    ++asked;
    // Asked without the engine lock: a read from here must not block.
    EXPECT_EQ(engine_.GetValidatorAddress("v"), address);
    return 1;
  };
  engine_.SetHooks(std::move(hooks));
  engine_.UpdateValidatorHeartbeat("v");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(engine_.GetValidatorInfo("v")->reputation, 85);  // fresh 80, +5 for the bond
  EXPECT_EQ(engine_.GetZideScore("v"), 1u);                  // the bond count

  // Moving the registration a week back recomputes as without bonds.
  engine_.SetValidatorRegisteredAt("v", clock_.Now() - hours(24 * 7));
  // The number of calls stays at 1, so moving the date recomputes the reputation without calling
  // the hook. The new value rests on an age of seven days, not on another bond lookup.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(engine_.GetValidatorInfo("v")->reputation, 100);

  // A heartbeat for an unknown name creates no record and does not reach the hook either.
  engine_.UpdateValidatorHeartbeat("ghost");
  EXPECT_FALSE(engine_.HasValidator("ghost"));
  EXPECT_EQ(asked, 1);
}

// A mined block earns 10 points and a validated one 2, so 4 mined and 10 validated give 40 + 20 =
// 60 at once, before any heartbeat.
TEST_F(EngineStandingTest, MinedAndValidatedBlocksFeedTheScoreOnce) {
  Register("v", "zideV");
  for (int i = 0; i < 4; ++i) engine_.RecordMinedBlock("v");
  for (int i = 0; i < 10; ++i) engine_.RecordValidatedBlock("v");
  EXPECT_EQ(engine_.GetZideScore("v"), 60u);
  EXPECT_EQ(engine_.GetBlocksValidated("v"), 10u);
  // This heartbeat must not credit the same blocks again, and half an hour earns nothing by
  // itself, so the score stays at 60.
  clock_.Advance(minutes(30));
  engine_.UpdateValidatorHeartbeat("v");
  EXPECT_EQ(engine_.GetZideScore("v"), 60u);
  // At 30 + 150 = 180 minutes after registration the heartbeat adds 10 points without a new block,
  // so this gain comes from elapsed time.
  clock_.Advance(minutes(150));
  engine_.UpdateValidatorHeartbeat("v");
  EXPECT_EQ(engine_.GetZideScore("v"), 70u);
}

// Each case stops one miss short of the limit, then takes the last one and checks what a demotion
// leaves behind: the hook's arguments, the reset streak, the lasting totals and the log lines.
TEST_F(EngineStandingTest, ConsecutiveMissesDemoteAtTheScoreDependentLimit) {
  struct Case {
    uint64_t score;
    int demoting_miss;
  };
  // A fresh validator survives 9 misses and is demoted on the 10th; 9000 points move that to the
  // 12th miss and 20000 points to the 15th.
  for (const Case c : {Case{0, 10}, Case{9000, 12}, Case{20000, 15}}) {
    util::FakeClock clock;
    Engine engine(WithClock(&clock));
    engine.RegisterValidator("v", "zideV", false, true, kProven);
    // A promise can be fulfilled only once, so a second hook call for the same demotion would
    // throw instead of passing unnoticed.
    std::promise<std::string> demoted;
    EngineHooks hooks;
    hooks.on_validator_demoted = [&](const std::string& name, const std::string& address,
                                     const std::string& reason) {
      // The hook may call back into the engine, as the manager's handler does.
      engine.SetAddressCooldown(address, 500);
      demoted.set_value(name + "|" + address + "|" + reason);
    };
    engine.SetHooks(std::move(hooks));
    clock.Advance(minutes(6));  // past the grace period
    // Zero counters restore the score alone. In the case with score 0 the validator keeps what it
    // got at registration.
    if (c.score > 0) engine.RestoreZideScore("v", c.score, 0, 0);

    LogWatch log;
    for (int miss = 1; miss < c.demoting_miss; ++miss) {
      clock.Advance(minutes(1));
      ASSERT_FALSE(engine.RecordMissedLeaderRound("v")) << c.score << " miss " << miss;
    }
    clock.Advance(minutes(1));
    ASSERT_TRUE(engine.RecordMissedLeaderRound("v")) << c.score;
    const int limit = c.demoting_miss;
    // get() waits until the hook has run, on whichever thread that happens. The hook sets the
    // cooldown before it fulfils the promise, so the cooldown check at the end cannot come too
    // early.
    EXPECT_EQ(demoted.get_future().get(),
              util::Format("v|zideV|%d konsekutive Missed Leader-Rounds (Limit %d)", limit, limit));
    const ValidatorInfo v = *engine.GetValidatorInfo("v");
    // The streak starts again from 0 after a demotion, while the total keeps every miss: with 9000
    // points the record shows 0 and 12. The clock has not moved since the last miss, so demoted_at
    // equals the present time.
    EXPECT_EQ(v.missed_rounds, 0);
    EXPECT_EQ(v.demotion_count, 1);
    EXPECT_EQ(v.demoted_at, clock.Now());
    EXPECT_EQ(v.total_missed_rounds, static_cast<uint64_t>(limit));
    // The log shows the score divided by 100. It is taken from the record after the misses rather
    // than from the case, so the expectation follows whatever the misses did to the score.
    EXPECT_TRUE(log.Has(util::Format("Validator v: Missed Leader-Round %d/%d (Score %d)", limit,
                                     limit, v.zide_score / 100)));
    EXPECT_TRUE(
        log.Has(util::Format("*** DEMOTION: Validator v nach %d verpassten Runden "
                             "degradiert (Demotion #1, Limit war %d dank Score %d) ***",
                             limit, limit, v.zide_score / 100)));
    // The hook set the cooldown to end at height 500, so 499 is the last height it covers. That it
    // holds shows the call back into the engine went through.
    EXPECT_TRUE(engine.IsAddressInCooldown("zideV", 499));
  }
}

// Four minutes lie inside the five-minute grace period. A miss there starts no streak and does not
// even count as a leader round; the result false means only that nobody was demoted.
TEST_F(EngineStandingTest, MissesInTheGracePeriodAndOfUnknownNamesAreNotCounted) {
  Register("v", "zideV");
  LogWatch log;
  clock_.Advance(minutes(4));
  EXPECT_FALSE(engine_.RecordMissedLeaderRound("v"));
  EXPECT_FALSE(engine_.RecordMissedLeaderRound("ghost"));
  const ValidatorInfo v = *engine_.GetValidatorInfo("v");
  EXPECT_EQ(v.missed_rounds, 0);
  EXPECT_EQ(v.total_leader_rounds, 0u);
  EXPECT_TRUE(log.Has("Validator v in Grace-Period, Missed-Round nicht gezaehlt"));
}

TEST_F(EngineStandingTest, RestoreRaisesAndNeverLowers) {
  Register("v", "zideV");
  // The arguments are score, validated blocks and mined blocks. The counters are worth points of
  // their own, 7 × 2 + 3 × 10 = 44, and that beats the given score of 0.
  engine_.RestoreZideScore("v", 0, 7, 3);
  ValidatorInfo v = *engine_.GetValidatorInfo("v");
  EXPECT_EQ(v.zide_score, 44u);
  EXPECT_EQ(v.blocks_validated, 7u);
  EXPECT_EQ(v.blocks_mined, 3u);
  // Both restores are weaker than the record: the first offers 10, or 2 + 10 = 12 from its
  // counters, the second 2 × 2 = 4. Neither may replace 44 or lower a counter.
  engine_.RestoreZideScore("v", 10, 1, 1);
  engine_.RestoreZideScore("v", 0, 2, 0);
  EXPECT_EQ(engine_.GetValidatorInfo("v")->zide_score, 44u);
  // The restored counters are taken into account already: no second credit for them.
  clock_.Advance(minutes(10));
  engine_.UpdateValidatorHeartbeat("v");
  v = *engine_.GetValidatorInfo("v");
  EXPECT_EQ(v.zide_score, 44u);
  EXPECT_EQ(v.blocks_validated, 7u);
  EXPECT_EQ(v.blocks_mined, 3u);
  // Restoring does not create a record, and the score of an unknown name reads as 0.
  engine_.RestoreZideScore("ghost", 100, 1, 1);
  EXPECT_EQ(engine_.GetZideScore("ghost"), 0u);
}

// C is registered before A and both get 300 points, so A taking the third place behind D and B can
// come only from its name, not from its arrival.
TEST_F(EngineStandingTest, RankingAndScoresByAddressAreOrderFree) {
  Register("C", "zide1");
  Register("A", "zide1");
  Register("B", "zide2");
  Register("D", "");
  Register("E", "zide3");
  engine_.RestoreZideScore("A", 300, 0, 0);
  engine_.RestoreZideScore("B", 500, 0, 0);
  engine_.RestoreZideScore("C", 300, 0, 0);
  engine_.RestoreZideScore("D", 900, 0, 0);
  std::vector<std::string> top;
  for (const ValidatorInfo& v : engine_.GetTopValidatorsByZideScore(3)) top.push_back(v.name);
  EXPECT_THAT(top, ElementsAre("D", "B", "A"));
  // Asking for more than there are returns what exists, including E, which has no points.
  EXPECT_EQ(engine_.GetTopValidatorsByZideScore(10).size(), 5u);
  // A shared address gives the lowest name's score; no address or no score, no entry.
  EXPECT_THAT(engine_.GetAllZideScoresByAddress(),
              ElementsAre(Pair("zide1", 300u), Pair("zide2", 500u)));
}

TEST_F(EngineStandingTest, DisciplineViewDecaysPreCommitStrikes) {
  Register("v", "zideV");
  EXPECT_EQ(engine_.GetValidatorDisciplineInfo("ghost"), std::nullopt);
  for (int i = 0; i < 5; ++i) engine_.RecordPreCommitMissed("v");
  // Strikes fade by time alone. Nothing touches the record between the reads, yet of 5 strikes one
  // is left after 150 s and none after 180 s, so the value is worked out from the clock when
  // asked.
  clock_.Advance(seconds(150));
  const boost::json::object d = *engine_.GetValidatorDisciplineInfo("v");
  EXPECT_EQ(d.at("precommit_strikes").as_int64(), 1);
  EXPECT_EQ(d.at("precommit_strikes_max").as_int64(), 6);
  EXPECT_EQ(d.at("ampel").as_string(), "gelb");  // 50 at registration
  // The limit of 10 is the one for a validator without points, and 150 s still lie within the
  // five-minute grace period.
  EXPECT_EQ(d.at("demotion_limit").as_int64(), 10);
  EXPECT_TRUE(d.at("in_grace_period").as_bool());
  EXPECT_EQ(engine_.GetNoPreCommitStrikes("v"), 1);
  clock_.Advance(seconds(30));
  EXPECT_EQ(engine_.GetNoPreCommitStrikes("v"), 0);
  // An unknown name gives no discipline object but a strike count of 0, so the count alone cannot
  // tell it from a validator without strikes.
  EXPECT_EQ(engine_.GetNoPreCommitStrikes("ghost"), 0);
}

// During bootstrap it is enough that the miner is registered. Afterwards the miner is held against
// a leader, and as long as none is known the same block is refused rather than let through.
TEST_F(EngineStandingTest, ValidateBlockAcceptsRegisteredMinersOnlyWhileBootstrapping) {
  Register("v", "zideV");
  ASSERT_TRUE(engine_.IsBootstrap());
  EXPECT_TRUE(engine_.ValidateBlock("v", 5));
  EXPECT_FALSE(engine_.ValidateBlock("ghost", 5));
  engine_.SetBootstrap(false);
  EXPECT_FALSE(engine_.ValidateBlock("v", 5));  // no leader yet
}

// A cooldown has two ends and the earlier one counts: the given height, or 30 minutes on the
// clock. The second frees an address even if the chain stops growing.
TEST_F(EngineStandingTest, CooldownEndsAtItsHeightOrAfterHalfAnHour) {
  // Long enough for the log to shorten it to the first 8 and the last 4 characters.
  const std::string address = "zide0123456789abcdef0123456789abcdef01234567";
  LogWatch log;
  engine_.SetAddressCooldown(address, 1000);
  EXPECT_TRUE(
      log.Has("Cooldown fuer Adresse zide0123...4567 bis Block #1000 gesetzt (Fallback: "
              "30m0s)"));
  EXPECT_TRUE(engine_.IsAddressInCooldown(address, 999));
  EXPECT_FALSE(engine_.IsAddressInCooldown(address, 1000));
  // Gives the end height while the cooldown holds and 0 once it is over. The end height itself is
  // already free: 999 is covered, 1000 is not.
  EXPECT_EQ(engine_.GetAddressCooldownUntil(address, 10), 1000u);
  EXPECT_EQ(engine_.GetAddressCooldownUntil(address, 1000), 0u);
  EXPECT_FALSE(engine_.IsAddressInCooldown("zideOther", 10));

  // Height 10 is far below 1000, so only the time decides here: still in force at 29:59, over at
  // exactly 30:00.
  clock_.Advance(minutes(29) + seconds(59));
  EXPECT_TRUE(engine_.IsAddressInCooldown(address, 10));
  clock_.Advance(seconds(1));
  EXPECT_FALSE(engine_.IsAddressInCooldown(address, 10));

  // A new cooldown replaces height and time.
  engine_.SetAddressCooldown(address, 50);
  // Height 60 is below the former end of 1000, so false shows that the new end of 50 is used.
  EXPECT_FALSE(engine_.IsAddressInCooldown(address, 60));
  // Counted from the first call 59 minutes have passed, from the second only 29. That the cooldown
  // holds shows the timer started anew.
  clock_.Advance(minutes(29));
  EXPECT_TRUE(engine_.IsAddressInCooldown(address, 49));

  LogWatch short_log;
  engine_.SetAddressCooldown("zide12", 5);
  EXPECT_TRUE(short_log.Has("Cooldown fuer Adresse zide12... bis Block #5 gesetzt"));
  engine_.CleanExpiredCooldowns(5);  // ends "zide12", keeps the other
  clock_.Advance(minutes(-29));      // would bring a kept entry back into force
  EXPECT_FALSE(engine_.IsAddressInCooldown("zide12", 0));
  EXPECT_TRUE(engine_.IsAddressInCooldown(address, 49));
  // Clearing works before either end is reached; at height 0 the entry would otherwise still be in
  // force.
  engine_.ClearAddressCooldown(address);
  EXPECT_FALSE(engine_.IsAddressInCooldown(address, 0));
}

TEST_F(EngineStandingTest, LatencyAveragesAndRemoteSummary) {
  Register("a", "zideA");
  // The first sample becomes the average as it is. Later ones weigh one tenth: 0.9 × 400 + 0.1 ×
  // 800 = 440.
  engine_.RecordLatency("a", 400);
  EXPECT_DOUBLE_EQ(engine_.GetValidatorInfo("a")->avg_latency_ms, 400);
  engine_.RecordLatency("a", 800);
  EXPECT_DOUBLE_EQ(engine_.GetValidatorInfo("a")->avg_latency_ms, 440);
  // Zero, negative values and unknown names are dropped, so the sample count stays at 2. Counted
  // as a sample, the zero would pull the average down to 396.
  engine_.RecordLatency("a", 0);
  engine_.RecordLatency("a", -5);
  engine_.RecordLatency("ghost", 100);
  EXPECT_EQ(engine_.GetValidatorInfo("a")->latency_samples, 2u);

  engine_.RecordPingRoundTripMs("a", 40);
  EXPECT_EQ(engine_.GetValidatorInfo("a")->ping_rtt_samples, 1u);
  // Checks and violations are counted separately: reporting a violation does not add a second
  // check.
  engine_.RecordIntegrityCheck("a");
  engine_.RecordIntegrityViolation("a");
  EXPECT_EQ(engine_.GetValidatorInfo("a")->integrity_checks, 1u);
  EXPECT_EQ(engine_.GetValidatorInfo("a")->integrity_violations, 1u);
}

TEST_F(EngineStandingTest, RemoteSummaryOverEachValidatorsAverage) {
  struct Case {
    std::vector<double> remote;
    bool measured;
    double mean, lo, hi;
    std::string level;
    double scale;
  };
  // The level follows the mean, not the worst value: 3500 / 3, about 1167, is yellow with a
  // maximum of 2600, while 2300 is red with a maximum of 2500. The scale fits 1.15 times the
  // maximum with a floor of 3000: 2600 gives 2990 and so 3000, 4000 gives 4600. With nothing
  // measured the level is yellow, not green.
  const Case cases[] = {
      {{300, 600, 2600}, true, 3500.0 / 3, 300, 2600, "yellow", 3000},
      {{300, 600, 4000}, true, 4900.0 / 3, 300, 4000, "yellow", 4600},
      {{100, 200}, true, 150, 100, 200, "green", 3000},
      {{2100, 2500}, true, 2300, 2100, 2500, "red", 3000},
      {{}, false, 0, 0, 0, "yellow", 3000},
  };
  for (const Case& c : cases) {
    util::FakeClock clock;
    Engine engine(WithClock(&clock));
    // Local samples never count.
    engine.RegisterValidator("local", "zideL", true, true, kProven);
    // If it counted, 9000 would become the maximum in every case, even in the one without remote
    // samples.
    engine.RecordLatency("local", 9000);
    // Remote but without a sample: it must not enter the mean as a 0 or raise the number of
    // validators with samples.
    engine.RegisterValidator("quiet", "zideQ", false, true, kProven);
    for (size_t i = 0; i < c.remote.size(); ++i) {
      const std::string name = "r" + std::to_string(i);
      engine.RegisterValidator(name, "zide" + name, false, true, kProven);
      // Two equal samples leave the running average at that value, and they make the total number
      // of samples differ from the number of validators.
      engine.RecordLatency(name, c.remote[i]);
      engine.RecordLatency(name, c.remote[i]);
    }
    const boost::json::object o = engine.GetRemotePropagationLatencyAggregate();
    const std::string what = std::to_string(c.remote.size()) + " remote";
    EXPECT_EQ(o.at("measured").as_bool(), c.measured) << what;
    EXPECT_NEAR(o.at("avg_latency_ms").as_double(), c.mean, 1e-9) << what;
    EXPECT_DOUBLE_EQ(o.at("min_latency_ms").as_double(), c.lo) << what;
    EXPECT_DOUBLE_EQ(o.at("max_latency_ms").as_double(), c.hi) << what;
    EXPECT_EQ(o.at("level").as_string(), c.level) << what;
    EXPECT_DOUBLE_EQ(o.at("scale_max_ms").as_double(), c.scale) << what;
    EXPECT_EQ(o.at("remote_validators_with_samples").as_int64(),
              static_cast<int64_t>(c.remote.size()));
    EXPECT_EQ(o.at("total_latency_samples").as_uint64(), 2 * c.remote.size());
    // The object has the same 12 keys in every case, also when nothing was measured.
    EXPECT_EQ(o.size(), 12u);
    // The ping summary sees no round trips at all.
    const boost::json::object ping = engine.GetRemotePingRTTAggregate();
    EXPECT_FALSE(ping.at("measured").as_bool());
    EXPECT_EQ(ping.at("method").as_string(), "ping_pong_unix_ms_echo");
    EXPECT_EQ(ping.size(), 12u);
  }
}

// One validator's behaviour as input for Behave. The defaults describe an unremarkable remote
// validator, so a case names only what stands out, in the order of these fields as designated
// initializers require. seen_ago is the time between the last heartbeat and the report.
struct Conduct {
  int mined = 0;
  int validated = 0;
  int samples = 0;
  double latency_ms = 100;
  int violations = 0;
  int missed = 0;
  util::Nanos seen_ago{};
  bool local = false;
};

// Drives a record through the engine's own recording operations.
void Behave(Engine* engine, util::FakeClock* clock, const std::string& name,
            const std::string& address, const Conduct& c) {
  engine->RegisterValidator(name, address, c.local, true, kProven);
  clock->Advance(minutes(6));  // past the grace period
  for (int i = 0; i < c.mined; ++i) engine->RecordMinedBlock(name);
  // With 20000 points the limit is 15, so 12 misses stay on the record. Without them the 10th miss
  // would demote the validator and set the streak back to 0.
  if (c.missed > 0) engine->RestoreZideScore(name, 20000, 0, 0);  // keep demotion away
  for (int i = 0; i < c.missed; ++i) engine->RecordMissedLeaderRound(name);
  for (int i = 0; i < c.validated; ++i) engine->RecordValidatedBlock(name);
  for (int i = 0; i < c.samples; ++i) engine->RecordLatency(name, c.latency_ms);
  for (int i = 0; i < c.violations; ++i) engine->RecordIntegrityViolation(name);
  // The heartbeat comes after the recorded events and before the last clock step, so the last
  // contact lies exactly seen_ago in the past.
  engine->UpdateValidatorHeartbeat(name);
  clock->Advance(c.seen_ago);
}

TEST_F(EngineStandingTest, PeerReportsNameTheFirstMatchingCategory) {
  struct Case {
    const char* what;
    Conduct conduct;
    std::string category;  // empty: no report
  };
  // A report needs 30 observations, counted as mined + validated + samples: 20 + 5 + 5 is enough,
  // 19 + 5 + 5 = 29 is not. Silence of 11 minutes is offline, 9 minutes are not. Twelve misses
  // make missed_leader, while the 3 in the latency case are too few and leave the category to the
  // latency.
  const Case cases[] = {
      {"violations win over offline",
       {.mined = 20, .validated = 5, .samples = 5, .violations = 2, .seen_ago = minutes(11)},
       "integrity_fail"},
      {"29 observations are too few",
       {.mined = 19, .validated = 5, .samples = 5, .violations = 2},
       ""},
      {"offline", {.samples = 40, .seen_ago = minutes(11)}, "offline"},
      {"missed leader rounds",
       {.samples = 40, .missed = 12, .seen_ago = minutes(9)},
       "missed_leader"},
      {"high latency",
       {.mined = 20,
        .validated = 8,
        .samples = 12,
        .latency_ms = 2500,
        .missed = 3,
        .seen_ago = minutes(9)},
       "latency_high"},
      {"well behaved", {.samples = 40, .seen_ago = minutes(9)}, ""},
      {"local records are not reported",
       {.mined = 20, .validated = 5, .samples = 5, .violations = 2, .local = true},
       ""},
  };
  for (const Case& c : cases) {
    util::FakeClock clock;
    Engine engine(WithClock(&clock));
    Behave(&engine, &clock, "t", other_->address(), c.conduct);
    // Without a wallet there is nobody to sign, so there are no reports. Calling this first also
    // shows that it does not use up the report expected from the next call.
    EXPECT_THAT(engine.ComputePeerReports(nullptr, 300, 1234), ::testing::IsEmpty()) << c.what;
    const std::vector<core::Transaction> txs = engine.ComputePeerReports(wallet_, 300, 1234);
    if (c.category.empty()) {
      EXPECT_THAT(txs, ::testing::IsEmpty()) << c.what;
      continue;
    }
    ASSERT_EQ(txs.size(), 1u) << c.what;
    const core::Transaction& tx = txs[0];
    // A report is a signed transaction from the reporting wallet to the address of the reported
    // validator, stamped with the time passed in.
    EXPECT_TRUE(tx.Verify().ok()) << c.what;
    EXPECT_EQ(tx.from, wallet_->address());
    EXPECT_EQ(tx.to, other_->address());
    EXPECT_EQ(tx.timestamp, 1234);
    const core::PeerReportData r = *core::ParsePeerReportData(tx.data);
    EXPECT_EQ(r.category, c.category) << c.what;
    EXPECT_EQ(r.target, "t");
    // The reporter field stays empty; the sender of the transaction tells who reports.
    EXPECT_EQ(r.reporter, "");
    EXPECT_EQ(r.block_height, 300u);
    // Misses and violations do not count as observations.
    EXPECT_EQ(r.observations,
              static_cast<uint64_t>(c.conduct.mined + c.conduct.validated + c.conduct.samples));
    if (c.category == "integrity_fail") {
      EXPECT_EQ(r.integrity_violations, 2u);
    }
    if (c.category == "offline") {
      EXPECT_NEAR(r.last_seen_minutes_ago, 11, 1e-9);
    }
    if (c.category == "missed_leader") {
      EXPECT_EQ(r.missed_rounds, 12u);
    }
    if (c.category == "latency_high") {
      EXPECT_DOUBLE_EQ(r.avg_latency_ms, 2500);
    }
  }
}

// Names arrive from t24 down to t00, each with the minimum of 30 samples and one violation, so all
// 25 qualify. The limit keeps t00 to t19; two-digit numbers make name order equal number order.
TEST_F(EngineStandingTest, AtMostTwentyReportsOfTheLowestNames) {
  for (int i = 24; i >= 0; --i) {
    const std::string name = util::Format("t%02d", i);
    Register(name, "zide" + name);
    for (int s = 0; s < 30; ++s) engine_.RecordLatency(name, 100);
    engine_.RecordIntegrityViolation(name);
  }
  const std::vector<core::Transaction> txs = engine_.ComputePeerReports(wallet_, 100, 99);
  ASSERT_EQ(txs.size(), 20u);
  for (size_t i = 0; i < txs.size(); ++i) {
    EXPECT_EQ(core::ParsePeerReportData(txs[i].data)->target, util::Format("t%02d", i));
  }
}

// An absent value means the map was never set, which differs from an empty map. The credit level
// of a single name falls back to 0 instead.
TEST_F(EngineStandingTest, PoolsStartEmptyAndCountHealth) {
  EXPECT_THAT(engine_.GetChainMiners(), ::testing::IsEmpty());
  EXPECT_THAT(engine_.GetChainAttesters(), ::testing::IsEmpty());
  EXPECT_EQ(engine_.GetChainCreditLevels(), std::nullopt);
  EXPECT_EQ(engine_.GetChainOnChainStrikes(), std::nullopt);
  EXPECT_EQ(engine_.GetChainAttestationMissStrikes(), std::nullopt);
  EXPECT_EQ(engine_.GetChainPoRScores(), std::nullopt);
  EXPECT_EQ(engine_.GetChainAttesterReliability(), std::nullopt);
  EXPECT_EQ(engine_.GetChainCommitteeWeights(), std::nullopt);
  EXPECT_EQ(engine_.GetCreditLevel("a"), 0);
  EXPECT_EQ(engine_.GetHealthyActiveValidatorCount(), 0);
  EXPECT_THAT(engine_.GetUnhealthyActiveValidators(), ::testing::IsEmpty());

  engine_.SetActiveValidators({"A", "B", "C"});
  EXPECT_EQ(engine_.GetHealthyActiveValidatorCount(), 3);  // no set yet
  EXPECT_THAT(engine_.GetUnhealthyActiveValidators(), ::testing::IsEmpty());
  struct Case {
    std::vector<std::string> healthy;
    int count;
    std::vector<std::string> unhealthy;
  };
  // The count falls back to all active validators when none of them is in the healthy set, so
  // {"X"} and the empty set give 3 although all three are listed as unhealthy. A count of 3 alone
  // therefore does not mean that all are healthy. An empty set also differs from no set, under
  // which nobody was unhealthy.
  const Case cases[] = {
      {{"B"}, 1, {"A", "C"}},
      {{"X"}, 3, {"A", "B", "C"}},
      {{}, 3, {"A", "B", "C"}},
      {{"C", "A", "B"}, 3, {}},
  };
  for (const Case& c : cases) {
    engine_.SetRecentHealthySet(c.healthy);
    EXPECT_EQ(engine_.GetHealthyActiveValidatorCount(), c.count) << c.healthy.size();
    EXPECT_EQ(engine_.GetUnhealthyActiveValidators(), c.unhealthy) << c.healthy.size();
  }
}

// Setters and getters copy, so a caller that goes on changing its own map, or the one it got back,
// cannot alter the engine's state.
TEST_F(EngineStandingTest, MapsAreTheEnginesOwnCopies) {
  NameWeights strikes{{"a", 2}};
  engine_.SetChainOnChainStrikes(strikes);
  strikes["a"] = 9;
  strikes["b"] = 1;
  EXPECT_EQ(engine_.GetChainOnChainStrikes(), (NameWeights{{"a", 2}}));
  auto got = *engine_.GetChainOnChainStrikes();
  got["a"] = 7;
  EXPECT_EQ(engine_.GetChainOnChainStrikes(), (NameWeights{{"a", 2}}));

  engine_.SetChainCreditLevels(NameWeights{{"a", 400}});
  EXPECT_EQ(engine_.GetCreditLevel("a"), 400);
  EXPECT_EQ(engine_.GetCreditLevel("b"), 0);
  // Passing no value brings back the unset state, not an empty map.
  engine_.SetChainCreditLevels(std::nullopt);
  EXPECT_EQ(engine_.GetChainCreditLevels(), std::nullopt);

  engine_.SetChainMiners({"c", "a"});
  engine_.SetChainAttesters({"x"});
  engine_.SetRecentBlockMiners({"c"});
  // The list comes back in the order it was given, c before a, and is not sorted.
  EXPECT_THAT(engine_.GetChainMiners(), ElementsAre("c", "a"));
  EXPECT_THAT(engine_.GetChainAttesters(), ElementsAre("x"));
  EXPECT_THAT(engine_.GetRecentBlockMiners(), ElementsAre("c"));
}

}  // namespace
}  // namespace zovuduv::consensus
