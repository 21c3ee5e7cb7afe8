/*
 * Checks the fork watchdog in two layers: the pure functions that turn seed answers into a
 * verdict, and the watchdog object run against scripted seeds, a scripted chain and a fake clock.
 * The fixture's closures read their answers from its fields and append each repair, notice and
 * event to vectors, so a test sets the script, runs checks and then inspects the traces. Two
 * minority verdicts in a row are needed before a repair, so most scenarios call the check at least
 * twice. Time moves only when a test advances the clock, which makes cooldown and loop periods
 * exact.
 */
#include "node/sync/fork_watchdog.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "logging/log_watch.h"
#include "util/clock.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;

// Each `n` gives a different host, and hosts are what the tally counts, so different numbers mean
// separate votes.
std::string WatchRoot(int n) { return util::Format("http://198.18.0.%d:8080", n); }

// Each case feeds a list of hashes to the tally and compares the whole verdict. In "4 against 3"
// the leading hash is f and yet minority stays false, so the two fields are checked separately: a
// leading foreign hash alone does not put the node in the minority.
TEST(ForkTallyTest, VerdictFollowsTheSeedQuorum) {
  struct Case {
    std::string name;
    std::vector<std::string> hashes;  // one per seed, seeds 1 … n
    // Left empty, it lets each root vote, as the first five cases do.
    std::set<std::string> configured;
    bool conclusive;
    bool minority;
    // Compared only for conclusive cases; the empty string in the inconclusive one is a filler.
    std::string majority;
  };
  const std::string L = "local";
  const std::vector<Case> cases = {
      {"3 against 1", {"f", "f", "f", L}, {}, true, true, "f"},
      {"4 against 3", {"f", "f", "f", "f", L, L, L}, {}, true, false, "f"},
      {"2 + 1 on two hashes, none agreeing", {"a", "a", "b"}, {}, true, true, "a"},
      {"two answers are no verdict", {"f", "f"}, {}, false, false, ""},
      {"tie goes to the lowest hash", {"b", "a", "b", "a"}, {}, true, true, "a"},
      // Roots outside the configured seeds never vote: three seeds agree, five others do not.
      {"peer-derived roots do not outvote seeds",
       {L, L, L, "f", "f", "f", "f", "f"},
       {"198.18.0.1", "198.18.0.2", "198.18.0.3"},
       true,
       false,
       L},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SeedForkAnswer> answers;
    for (size_t i = 0; i < c.hashes.size(); ++i)
      answers.push_back({WatchRoot(static_cast<int>(i) + 1), 500, c.hashes[i]});
    const std::optional<ForkTally> t = TallySeedForkAnswers(L, answers, c.configured);
    // Must stop the test on a mismatch, since the lines after it read the optional.
    ASSERT_EQ(t.has_value(), c.conclusive);
    if (!t) continue;
    EXPECT_EQ(t->minority, c.minority);
    EXPECT_EQ(t->majority_hash, c.majority);
  }
}

TEST(ForkTallyTest, OneHostVotesOnceAndTheRepairSourceHoldsTheMajority) {
  // One host behind three ports is one vote: two hosts left, no verdict.
  const std::vector<SeedForkAnswer> stuffed = {{"http://198.18.0.9:8080", 500, "f"},
                                               {"http://198.18.0.9:8081", 500, "f"},
                                               {"http://198.18.0.9:8082", 500, "f"},
                                               {WatchRoot(1), 500, "local"}};
  // Four answers come from just two hosts, .9 and .1, and two votes are too few for a verdict.
  EXPECT_FALSE(TallySeedForkAnswers("local", stuffed, {}).has_value());

  // A third chain on one high seed is never the repair source.
  const std::vector<SeedForkAnswer> answers = {{WatchRoot(1), 600, "m"},
                                               {WatchRoot(2), 900, "third"},
                                               {WatchRoot(3), 700, "m"},
                                               {WatchRoot(4), 700, "m"}};
  const std::optional<ForkTally> t = TallySeedForkAnswers("local", answers, {});
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->minority);
  // Hash m has three votes at heights 600, 700 and 700. The seed at 900 is higher but holds
  // another hash, so it is passed over; of the two at 700 the earlier one, seed 3, is chosen.
  EXPECT_EQ(t->repair_root, WatchRoot(3));
  EXPECT_EQ(t->repair_height, 700u);
  // The host of an IPv6 root comes back without brackets and port; cutting at the first colon
  // would break it.
  EXPECT_EQ(SeedRootHost("http://[2001:db8::1]:8080"), "2001:db8::1");
}

// Pins both edges of the rule. Tip 199 is too low to compare and 200 is enough. A tip of 300 that
// is 60 seconds old is compared five blocks lower, at 295, and from 61 seconds on at 300 itself.
TEST(ForkTallyTest, ComparedHeightFollowsTipIndexAndAge) {
  struct Case {
    uint64_t tip;
    int64_t age;
    std::optional<uint64_t> h;
  };
  const std::vector<Case> cases = {
      {199, 1000, std::nullopt}, {200, 1000, 200}, {300, 60, 295}, {300, 61, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(util::Format("tip %d age %d", c.tip, c.age));
    // "Now" is fixed at 10000, so an age of 60 becomes a tip time of 9940.
    EXPECT_EQ(ForkCheckHeight(c.tip, 10'000 - c.age, 10'000), c.h);
  }
}

// The watchdog over scripted seeds and a scripted chain.
class ForkWatchdogTest : public ::testing::Test {
 protected:
  ForkWatchdogTest() { Rebuild(); }

  // A fresh watchdog (empty record) over the same scripts.
  void Rebuild() {
    // Only the watchdog is new: its count, record and cooldown start over, while ctx_, the clock
    // and the recorded vectors keep their contents. A test that rebuilds midway has to clear those
    // vectors itself.
    ForkWatchdogDeps d;
    d.clock = &clock_;
    d.ctx = &ctx_;
    d.pick_node = [this]() -> std::optional<ForkCheckNode> {
      // A tip index of 0 plays the part of having no node to check.
      if (tip_index_ == 0) return std::nullopt;
      ForkCheckNode n;
      n.name = "A";
      // Height is one more than the tip index, so the default tip 500 gives height 501.
      n.height = tip_index_ + 1;
      n.tip_index = tip_index_;
      // Taken from the fake clock at each pick, so the tip keeps the same age however far a test
      // advances time, and the compared height stays at 500.
      n.tip_unix = Unix() - tip_age_;
      n.hash_at = [this](uint64_t i) -> std::optional<std::string> {
        compared_.push_back(i);
        // A check that gets this far asks for the local hash once, so the counter shows how many
        // rounds the loop test has seen.
        ++checks_;
        return std::string("local");
      };
      n.height_now = [this] { return tip_index_ + 1; };
      n.repair = [this](const std::string& root, uint64_t, std::stop_token) {
        repairs_.push_back(root);
        // A positive value acts as a successful repair, 0 as one that found no common ancestor.
        return repair_result_;
      };
      n.quarantine_snapshot = [this](const std::string& r) { quarantines_.push_back(r); };
      return n;
    };
    d.roots = [this] {
      std::vector<std::string> r;
      for (const auto& [root, s] : seeds_) r.push_back(root);
      return r;
    };
    d.configured_hosts = [] { return std::set<std::string>{}; };
    d.seed_height = [this](const std::string& root) -> std::optional<uint64_t> {
      // at() throws for an unknown root. The roots closure lists the keys of the same map, so the
      // watchdog has no reason to ask for another.
      return seeds_.at(root).first;
    };
    d.seed_hash = [this](const std::string& root, uint64_t) {
      hash_asks_.push_back(root);
      return seeds_.at(root).second;
    };
    d.trigger_ordered_resync = [this] { ++resyncs_; };
    d.notify = [this](const std::string& title, const std::string&, const std::string&) {
      notes_.push_back(title);
    };
    d.record_event = [this](std::string_view k) { events_.emplace_back(k); };
    w_ = std::make_unique<NetworkForkWatchdog>(std::move(d));
  }

  int64_t Unix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
        .count();
  }
  // Seeds 1 … n: `against` with hash "forkhash0000abc", the rest agreeing.
  void Seeds(int against, int agreeing, uint64_t height = 1000) {
    seeds_.clear();
    for (int i = 1; i <= against + agreeing; ++i)
      seeds_[WatchRoot(i)] = {height, i <= against ? "forkhash0000abc" : "local"};
  }

  // The clock and ctx_ are declared before w_ because the watchdog keeps pointers to them: members
  // are destroyed in reverse order, so it goes first.
  util::FakeClock clock_;
  SyncContext ctx_;
  std::unique_ptr<NetworkForkWatchdog> w_;
  uint64_t tip_index_ = 500;
  int64_t tip_age_ = 1000;
  std::map<std::string, std::pair<std::optional<uint64_t>, std::string>> seeds_;
  int64_t repair_result_ = 7;
  std::vector<uint64_t> compared_;
  std::vector<std::string> hash_asks_, repairs_, quarantines_, notes_, events_;
  int resyncs_ = 0;
  // Atomic because the loop test reads it while the watchdog thread raises it.
  std::atomic<int> checks_{0};
};

TEST_F(ForkWatchdogTest, FewAnswersLeaveNoRecordAndLowSeedsAreNotAsked) {
  Seeds(2, 0);
  seeds_[WatchRoot(9)] = {499, "forkhash0000abc"};  // below the compared height
  seeds_[WatchRoot(8)] = {std::nullopt, ""};        // unreachable
  w_->CheckNetworkConsensusFork();
  EXPECT_FALSE(w_->GetNetworkForkStatus().has_value());
  // The seed at 499 lies below the compared height 500 and the other one reports no height, so
  // only the two forked seeds are asked for a hash. Two answers are too few for a verdict, hence
  // no record.
  EXPECT_EQ(hash_asks_.size(), 2u);
  EXPECT_FALSE(w_->IsConfirmedNetworkMinorityFork());
}

// Follows one fork through four checks: first verdict, failed repair, refusal during the cooldown,
// successful repair. Each step builds on the count and repair time left by the one before, so
// their order matters.
TEST_F(ForkWatchdogTest, SecondVerdictRepairsAndCooldownRefusesTheThird) {
  Seeds(3, 1);
  logging::LogWatch log;
  w_->CheckNetworkConsensusFork();
  EXPECT_TRUE(repairs_.empty());
  EXPECT_FALSE(w_->IsConfirmedNetworkMinorityFork());
  EXPECT_TRUE(
      log.Has("[FORK-CONSENSUS] Node A in Minderheit bei #500: lokal=local.. "
              "netz=forkhash0000.. (zustimmend=1 abweichend=3, Bestaetigung 1/2)"));

  // The repair fails (no common ancestor): ordered resync, the verdict stays confirmed.
  repair_result_ = 0;
  clock_.Advance(180s);
  w_->CheckNetworkConsensusFork();
  ASSERT_EQ(repairs_.size(), 1u);
  EXPECT_EQ(quarantines_, std::vector<std::string>{"Netz-bestaetigter Minderheits-Fork bei #500"});
  EXPECT_EQ(notes_, std::vector<std::string>{"Netz-Fork erkannt bei #500"});
  EXPECT_EQ(events_, std::vector<std::string>{"network_fork_auto_repair"});
  EXPECT_EQ(resyncs_, 1);
  EXPECT_TRUE(w_->IsConfirmedNetworkMinorityFork());
  // The repair guard has to be free again even after a failed repair, or later sync jobs would
  // stay locked out.
  EXPECT_EQ(ctx_.http_fast_sync_in_progress.load(), 0);

  clock_.Advance(180s);
  w_->CheckNetworkConsensusFork();
  EXPECT_EQ(repairs_.size(), 1u);
  // Only the one 180 second advance lies between the repair and this check, which gives the 3m0s
  // in the message.
  EXPECT_TRUE(log.Has("[FORK-CONSENSUS] Reparatur unterdrueckt: Cooldown aktiv (letzte vor 3m0s)"));
  // A refused repair does not stop the counting: this is the third minority verdict in a row.
  EXPECT_EQ(w_->Record().consecutive, 3);

  // After the cooldown a successful repair clears the verdict.
  repair_result_ = 12;
  // Together with the 180 seconds before it, 1080 seconds have passed since the failed repair,
  // enough for the cooldown to be over.
  clock_.Advance(900s);
  w_->CheckNetworkConsensusFork();
  EXPECT_EQ(repairs_.size(), 2u);
  EXPECT_FALSE(w_->IsConfirmedNetworkMinorityFork());
  const NetworkForkRecord r = w_->Record();
  EXPECT_FALSE(r.on_minority_fork);
  // A success sets the count to 0, so a new fork again needs two verdicts before the next repair.
  EXPECT_EQ(r.consecutive, 0);
  const std::optional<boost::json::object> st = w_->GetNetworkForkStatus();
  ASSERT_TRUE(st.has_value());
  // The status shortens hashes to 12 characters: "forkhash0000abc" loses its last three, and
  // "local" is short enough to stay whole.
  EXPECT_EQ(st->at("network_majority_hash").as_string(), "forkhash0000");
  EXPECT_EQ(st->at("local_hash").as_string(), "local");
  // This is the chain height after the repair, tip index 500 plus one, not the compared height
  // 500.
  EXPECT_EQ(st->at("last_repair_height").to_number<uint64_t>(), 501u);
  EXPECT_TRUE(st->contains("last_repair_at"));
}

// The count runs 1, 0, 1: the 4 against 3 round is no minority verdict and resets it, so two
// minority verdicts that are not consecutive never lead to a repair.
TEST_F(ForkWatchdogTest, MajorityInBetweenRestartsTheCount) {
  Seeds(3, 1);
  w_->CheckNetworkConsensusFork();
  Seeds(4, 3);
  w_->CheckNetworkConsensusFork();
  EXPECT_EQ(w_->Record().consecutive, 0);
  Seeds(3, 1);
  w_->CheckNetworkConsensusFork();
  EXPECT_TRUE(repairs_.empty());
  const std::optional<boost::json::object> st = w_->GetNetworkForkStatus();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->contains("last_repair_at"));
}

TEST_F(ForkWatchdogTest, OtherJobsAndTheTakenGuardHoldTheRepairBack) {
  struct Case {
    std::string name;
    // A pointer to member lets one loop body set and clear a different flag of ctx_ for each case.
    std::atomic<int32_t> SyncContext::*flag;
    bool records;  // the check itself runs (only the repair stands back)
  };
  const std::vector<Case> cases = {
      {"guard taken", &SyncContext::http_fast_sync_in_progress, true},
      {"ordered resync", &SyncContext::ordered_resync_running, false},
      {"catch-up downloads", &SyncContext::http_sync_running, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh watchdog the count and the cooldown of the previous case would decide this
    // one.
    Rebuild();
    repairs_.clear();
    Seeds(3, 1);
    (ctx_.*c.flag).store(1);
    w_->CheckNetworkConsensusFork();
    // The second check would confirm the fork and repair it; the flag stays set through both, so a
    // missing repair can only come from the flag.
    w_->CheckNetworkConsensusFork();
    EXPECT_TRUE(repairs_.empty());
    // A taken guard stops just the repair, so a record exists. The other two flags stop the check
    // before it records anything.
    EXPECT_EQ(w_->GetNetworkForkStatus().has_value(), c.records);
    (ctx_.*c.flag).store(0);
    if (c.records) {
      // The refused repair started no cooldown: the next confirmed verdict repairs.
      EXPECT_FALSE(w_->GetNetworkForkStatus()->contains("last_repair_at"));
      // The flag is free now and the earlier verdicts still count, so this single check is enough
      // to repair.
      w_->CheckNetworkConsensusFork();
      EXPECT_EQ(repairs_.size(), 1u);
    }
  }
}

// Shows a first wait of 90 seconds and then a period of 180. Each wait is approached to one second
// before its end, where the counter must not have moved, and then completed.
TEST_F(ForkWatchdogTest, LoopWaitsThenChecksEveryPeriodUntilStopped) {
  Seeds(0, 3);
  std::stop_source stop;
  std::thread t([&] { w_->Run(stop.get_token()); });
  // The clock may be advanced only once the loop thread is asleep on it; otherwise the thread
  // would begin its wait after the advance and wake later than the test expects.
  clock_.WaitForSleepers(1);
  clock_.Advance(89s);
  clock_.WaitForSleepers(1);
  EXPECT_EQ(checks_.load(), 0);
  clock_.Advance(1s);
  while (checks_.load() < 1) std::this_thread::yield();
  clock_.WaitForSleepers(1);
  clock_.Advance(179s);
  clock_.WaitForSleepers(1);
  EXPECT_EQ(checks_.load(), 1);
  clock_.Advance(1s);
  while (checks_.load() < 2) std::this_thread::yield();
  // The clock is not advanced again, so join can return only if the stop request itself ends the
  // sleep. The final count shows that no further check follows the stop.
  stop.request_stop();
  t.join();
  EXPECT_EQ(checks_.load(), 2);
}

}  // namespace
}  // namespace zovuduv::node
