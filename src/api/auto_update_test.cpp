/*
 * Tests AutoUpdate without a real network, restart or waiting time. The fixture wires it to a fake
 * HTTP client, a fake machine address and callbacks that record events, triggers and restarts,
 * while a real UpdateService works on a temporary directory. Most cascade tests call
 * ExecuteCascade on the test's own thread and then compare the recorded phases. The tests of waits
 * and loops run them as background tasks and move a fake clock by hand. Seeds decides whether this
 * node is a seed or a follower, and Staged or Unreachable whether the new program can be had.
 */
#include "api/auto_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/env.h"
#include "config/machine.h"
#include "core/notifications/notification_center.h"
#include "core/update/test_proposals.h"
#include "core/update/update_manager.h"
#include "httpclient/fake_client.h"
#include "logging/logger.h"
#include "node/update/update_service.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "util/sync.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr char kRunning[] = "0.30.22";
constexpr char kNext[] = "0.30.23";

// Builds a file of the smallest accepted size with the ELF magic in front and the version text at
// offset 1000. Overwriting instead of inserting keeps the size the same for each version.
std::string ProgramFile(const std::string& version) {
  std::string f(node::kMinProgramFileBytes, 'p');
  // The literal is split because E is also a hex digit: written as one string, the escape would
  // run on past 7f.
  f.replace(0, 4,
            "\x7f"
            "ELF");
  f.replace(1000, version.size(), version);
  return f;
}

// The log lines written since the object was made, oldest first.
class LogSince {
 public:
  // The counter makes each marker unique within the process, so an object never stops at the
  // marker of an earlier one.
  LogSince() : marker_("log-marker-" + std::to_string(++count_)) {
    logging::Info(logging::kCatSystem, "Test", "%s", marker_);
  }
  // Fails the test when the marker has left the logger's ring: the count would then miss the
  // oldest lines.
  std::vector<std::string> Lines() const {
    // The logger gives the newest entry first. Walking back to the marker and inserting at the
    // front turns the lines into the order they were written.
    std::vector<std::string> out;
    for (const auto& e : logging::GlobalLogger().GetRecentLogs(logging::kMaxRecent)) {
      if (e->message == marker_) return out;
      out.insert(out.begin(), e->message);
    }
    ADD_FAILURE() << "more than " << logging::kMaxRecent << " log lines since " << marker_;
    return out;
  }
  int Count(std::string_view prefix) const {
    // Each comparison adds 0 or 1, so n is the number of lines that begin with the prefix.
    int n = 0;
    for (const std::string& l : Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  static inline std::atomic<int> count_{0};
  std::string marker_;
};

// A clock on which every wait returns at once, having moved time by what it waited: a cascade
// runs through its waits on the caller's thread and the test reads how long they were.
class SteppingClock final : public util::Clock {
 public:
  // Wall time is a fixed start plus the same elapsed time that the monotonic clock shows, so both
  // move together.
  util::WallTime Now() const override {
    util::MutexLock l(&mu_);
    return util::FromUnixSeconds(1'700'000'000) + elapsed_;
  }
  util::MonoTime MonotonicNow() const override {
    util::MutexLock l(&mu_);
    return util::MonoTime(elapsed_);
  }
  // A requested stop returns false and leaves the time alone. A negative duration counts as zero,
  // so the clock cannot run backwards.
  bool SleepFor(util::Nanos d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    util::MutexLock l(&mu_);
    if (d > util::Nanos(0)) elapsed_ += d;
    return true;
  }
  bool SleepUntil(util::MonoTime deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    util::MutexLock l(&mu_);
    // The maximum keeps a deadline that has already passed from turning the clock back.
    elapsed_ = std::max(elapsed_, deadline.time_since_epoch());
    return true;
  }
  // Does not touch the condition variable: it jumps to the deadline, so the caller sees a wait
  // that ran its full time without a wake-up.
  void WaitOnce(std::unique_lock<std::mutex>&, std::condition_variable&,
                util::MonoTime deadline) override {
    util::MutexLock l(&mu_);
    elapsed_ = std::max(elapsed_, deadline.time_since_epoch());
  }

 private:
  mutable util::Mutex mu_;
  util::Nanos elapsed_ ZV_GUARDED_BY(mu_){0};
};

// One broadcast, reduced to the fields the tests compare. The time stamp lets them measure how
// long a cascade waited between two phases.
struct Event {
  std::string phase;
  std::string title;
  std::string message;
  util::Nanos at;  // monotonic time of the update's clock
};

class AutoUpdateTest : public ::testing::Test {
 protected:
  AutoUpdateTest() {
    node::UpdateServiceOptions u;
    u.data_dir = data_.path();
    u.founder = core::testing::TestFounderKey();
    u.clock = &clock_;
    u.client = http_;
    // No environment value ever reaches the service, so the tests do not depend on the machine
    // they run on.
    u.env = [](const char*) { return std::optional<std::string>(); };
    u.program_path = [this]() -> util::Result<std::string> { return exe_; };
    updates_ = node::MakeUpdateService(u);
    // The program to be replaced must exist before any install. Its content is the running
    // version, so a test can see whether the file was exchanged.
    EXPECT_TRUE(util::WriteFileAtomic(exe_, ProgramFile(kRunning), 0755).ok());
    Seeds({}, {});
  }
  // The tasks must end here, in the destructor's body. mu_, events_ and the other records are
  // declared after tasks_ and so are destroyed before it; a task still running then would write
  // into dead members.
  ~AutoUpdateTest() override {
    tasks_.RequestStop();
    tasks_.Join();
  }

  // `clock`: the one the update runs on; null: the fixture's fake clock.
  std::shared_ptr<AutoUpdate> Make(util::Clock* clock = nullptr) {
    // Events are stamped by the clock the update runs on; with two different clocks the measured
    // waits would mean nothing.
    event_clock_ = clock != nullptr ? clock : &clock_;
    AutoUpdateDeps d;
    d.updates = updates_.get();
    d.clock = event_clock_;
    d.tasks = &tasks_;
    d.version = kRunning;
    d.data_dir = data_.path();
    d.client = http_.get();
    // Called from the test's thread or from a task, so the record is locked. The text must be an
    // object with these three string fields, or the parsing throws.
    d.broadcast = [this](std::string text) {
      json::object o = json::parse(text).as_object();
      util::MutexLock l(&mu_);
      events_.push_back({std::string(o["phase"].as_string()), std::string(o["title"].as_string()),
                         std::string(o["message"].as_string()),
                         event_clock_->MonotonicNow().time_since_epoch()});
    };
    d.active_validators = [this] { return validators_.load(); };
    d.pause_validators = [this] { ++pauses_; };
    d.send_trigger = [this](const std::string& v) {
      util::MutexLock l(&mu_);
      triggers_.push_back(v);
    };
    d.restart = [this](const std::string& reason) {
      util::MutexLock l(&mu_);
      restarts_.push_back(reason);
    };
    d.notifications = &center_;
    // A constant 0 takes chance out of the results, so tests can compare waits exactly.
    d.random = [](int64_t) { return int64_t{0}; };
    return std::make_shared<AutoUpdate>(std::move(d));
  }

  // The seed-host list and this machine's address.
  void Seeds(std::vector<std::string> hosts, std::vector<uint8_t> own_ip) {
    config::EnvSettings s;
    s.seed_hosts = std::move(hosts);
    // The old scope must end before the new one begins. Assigning directly would build the new
    // scope first and run the old one's destructor after it.
    env_.reset();
    env_ = std::make_unique<config::ScopedEnvSettings>(s);
    machine_.interfaces = std::vector<config::NetInterface>{};
    // An empty address leaves a list with no interfaces, so this machine matches none of the seed
    // hosts.
    if (!own_ip.empty()) {
      machine_.interfaces->push_back({"eth0", true, false, {}, {own_ip}});
    }
  }

  // A verified proposal of kNext whose file the Updater has staged.
  core::UpdateProposal Staged(bool hard_fork = false) {
    const std::string file = ProgramFile(kNext);
    core::UpdateProposal p = core::testing::SignedProposal(kNext, file);
    p.is_hard_fork = hard_fork;
    p.download_urls = {{"linux-amd64", "http://files.test/f"}};
    // SignedProposal has already signed, but the two fields above were changed since then, so the
    // old signature would no longer fit.
    EXPECT_TRUE(p.Sign(core::testing::kTestFounderSeed).ok());
    http_->Reply("http://files.test/f", 200, file);
    EXPECT_TRUE(updates_->AcceptProposal(p, 10).ok());
    // Downloading here means that a later cascade finds the Updater ready and goes on without
    // download phases.
    EXPECT_TRUE(updates_->updater()->DownloadAndVerify(p).ok());
    return p;
  }
  // A verified proposal of kNext whose file no source has.
  core::UpdateProposal Unreachable(bool hard_fork = false) {
    // The fake client gets no reply for this file, so the download fails. The fork flag is set
    // after signing, hence the second Sign.
    core::UpdateProposal p = core::testing::SignedProposal(kNext, ProgramFile(kNext));
    p.is_hard_fork = hard_fork;
    EXPECT_TRUE(p.Sign(core::testing::kTestFounderSeed).ok());
    EXPECT_TRUE(updates_->AcceptProposal(p, 10).ok());
    return p;
  }

  // Returns a copy made under the lock, so callers can go through it while tasks keep adding
  // events.
  std::vector<Event> events() const {
    util::MutexLock l(&mu_);
    return events_;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.phase);
    return out;
  }
  int CountPhase(std::string_view phase) const {
    int n = 0;
    for (const Event& e : events()) n += e.phase == phase;
    return n;
  }
  // Returns the first event of that phase. Tests that run several cascades clear the list between
  // them, or they would find an old one.
  std::optional<Event> Find(std::string_view phase) const {
    for (const Event& e : events()) {
      if (e.phase == phase) return e;
    }
    return std::nullopt;
  }
  std::vector<std::string> restarts() const {
    util::MutexLock l(&mu_);
    return restarts_;
  }
  // A free guard has both parts at 0: the flag and the start time.
  void ExpectGuardIdle() {
    EXPECT_EQ(updates_->update_in_progress().load(), 0);
    EXPECT_EQ(updates_->update_started_at().load(), 0);
  }

  util::FakeClock clock_;
  util::Clock* event_clock_ = &clock_;
  SteppingClock stepping_;
  testsupport::TempDir data_{"auto-update"};
  std::string exe_ = data_.File("zovuduv");
  std::shared_ptr<httpclient::FakeClient> http_ = std::make_shared<httpclient::FakeClient>();
  std::shared_ptr<node::UpdateService> updates_;
  config::FakeMachineSource machine_;
  // Holds the address of machine_ and so must be declared after it; it is destroyed first.
  config::ScopedMachineSource scoped_machine_{&machine_};
  std::unique_ptr<config::ScopedEnvSettings> env_;
  core::NotificationCenter center_;
  // Three is the least number that passes the quorum, as the two cases of the quorum test show.
  std::atomic<int> validators_{3};
  std::atomic<int> pauses_{0};
  // Runs on the fake clock even when Make is given the stepping one.
  ruriro::TaskGroup tasks_{&clock_};

  // Mutable so that the const readers can lock it.
  mutable util::Mutex mu_;
  std::vector<Event> events_ ZV_GUARDED_BY(mu_);
  std::vector<std::string> triggers_ ZV_GUARDED_BY(mu_);
  std::vector<std::string> restarts_ ZV_GUARDED_BY(mu_);
};

// --- The guard.

TEST_F(AutoUpdateTest, GuardAdmitsOneCascadeAndForcesOnlyAStuckOne) {
  // The only seed host has this machine's own address, so the node is seed 0.
  Seeds({"10.0.0.1"}, {10, 0, 0, 1});
  core::UpdateProposal p = Unreachable();
  // Start times are counted back from the fake clock, so the ages are exact. 1200 s still counts
  // as running and 1500 s as stuck: the limit itself belongs to the allowed time.
  const int64_t now = clock_.UnixSeconds();
  struct Case {
    const char* name;
    int64_t started_at;  // with the flag at 1
    bool runs;
    std::string line;
  } cases[] = {
      {"started 10 min ago", now - 600, false,
       "Kaskadiertes Auto-Update: Bereits aktiv -> ignoriere neuen Trigger"},
      {"started exactly 20 min ago", now - 1200, false,
       "Kaskadiertes Auto-Update: Bereits aktiv -> ignoriere neuen Trigger"},
      {"flag without a start time", 0, false,
       "Kaskadiertes Auto-Update: Bereits aktiv -> ignoriere neuen Trigger"},
      {"started 25 min ago", now - 1500, true,
       "Auto-Update Watchdog: Update haengt seit 25m0s — force-reset und Neustart"},
  };
  auto au = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      util::MutexLock l(&mu_);
      events_.clear();
    }
    // Sets the guard by hand as a running cascade would leave it, without needing a second thread.
    updates_->update_in_progress() = 1;
    updates_->update_started_at() = c.started_at;
    LogSince log;
    au->ExecuteCascade(p, {});
    EXPECT_EQ(log.Count(c.line), 1);
    if (c.runs) {
      // It ran (and ended at the failed download), so the guard is free again.
      EXPECT_EQ(phases().front(), "cascade_start");
      ExpectGuardIdle();
    } else {
      EXPECT_TRUE(events().empty());
      // A refused call must leave both values as they were; a new start time would make a stuck
      // cascade look young again.
      EXPECT_EQ(updates_->update_in_progress().load(), 1);
      EXPECT_EQ(updates_->update_started_at().load(), c.started_at);
    }
  }
}

// A stuck cascade that returns late must not free the guard that a forced one now holds.
TEST_F(AutoUpdateTest, AStuckCascadeReturningLateLeavesTheForcedOnesGuard) {
  Seeds({"10.0.0.1"}, {10, 0, 0, 1});
  core::UpdateProposal p = Staged();
  auto au = Make();
  // Two promises let the test choose which cascade goes on first. The futures are shared because
  // several calls of the callback may wait on them.
  std::promise<void> release_a, release_b;
  std::shared_future<void> a_released = release_a.get_future().share();
  std::shared_future<void> b_released = release_b.get_future().share();
  std::atomic<int> in_pause{0};
  // Both cascades hold in the validator pause until released.
  AutoUpdateDeps deps;
  deps.updates = updates_.get();
  deps.clock = &clock_;
  deps.tasks = &tasks_;
  deps.version = kRunning;
  deps.client = http_.get();
  deps.active_validators = [] { return 3; };
  deps.random = [](int64_t) { return int64_t{0}; };
  deps.restart = [](const std::string&) {};
  deps.pause_validators = [&] {
    // The counter tells the cascades apart: the first to arrive waits for release_a, the next for
    // release_b.
    const int n = ++in_pause;
    (n == 1 ? a_released : b_released).wait();
  };
  auto stuck = std::make_shared<AutoUpdate>(deps);
  std::thread a([&] { stuck->ExecuteCascade(p, {}); });
  while (in_pause < 1) std::this_thread::yield();
  const int64_t a_start = updates_->update_started_at().load();
  // 25 minutes is more than the 20 the guard allows, so the second call forces its way in while
  // the first still stands in the pause.
  clock_.Advance(25min);
  std::thread b([&] { stuck->ExecuteCascade(p, {}); });
  while (in_pause < 2) std::this_thread::yield();
  const int64_t b_start = updates_->update_started_at().load();
  // 25 * 60 is 1500 seconds: the forced cascade wrote its own start time over the old one.
  EXPECT_EQ(b_start - a_start, 25 * 60);
  release_a.set_value();
  a.join();
  // The first cascade has returned, yet flag and start time still belong to the second.
  EXPECT_EQ(updates_->update_in_progress().load(), 1);
  EXPECT_EQ(updates_->update_started_at().load(), b_start);
  LogSince log;
  // Another AutoUpdate object is refused too, because the guard lives in the shared UpdateService
  // and not in the object.
  au->ExecuteCascade(p, {});
  EXPECT_EQ(log.Count("Kaskadiertes Auto-Update: Bereits aktiv -> ignoriere neuen Trigger"), 1);
  release_b.set_value();
  b.join();
  ExpectGuardIdle();
}

// --- Quorum, install and restart.

TEST_F(AutoUpdateTest, QuorumDecidesBetweenInstallAndGivingUp) {
  Seeds({"10.0.0.1"}, {10, 0, 0, 1});
  core::UpdateProposal p = Staged();
  struct Case {
    int validators;
    int quorum_waits;
    bool installs;
  } cases[] = {{2, 9, false}, {3, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.validators);
    {
      util::MutexLock l(&mu_);
      events_.clear();
    }
    validators_ = c.validators;
    // On the stepping clock the quorum waits pass at once on this thread, and the event times
    // still show their length.
    auto au = Make(&stepping_);
    LogSince log;
    au->ExecuteCascade(p, {});
    EXPECT_EQ(CountPhase("quorum_wait"), c.quorum_waits);
    // The Updater was ready: no download events.
    EXPECT_EQ(CountPhase("prepare_download"), 0);
    EXPECT_EQ(CountPhase("ready"), 0);
    // Reads the count and resets it for the next case. Sending is paused once in both cases, so
    // the pause comes before the quorum decides.
    EXPECT_EQ(pauses_.exchange(0), 1);
    ExpectGuardIdle();
    if (c.installs) {
      EXPECT_EQ(phases(), (std::vector<std::string>{"cascade_start", "seed_delay", "phase_begin",
                                                    "pause_sending", "quorum_check", "install",
                                                    "restart_pending"}));
      // Compared inside EXPECT_TRUE, so a failure does not print two whole program files.
      EXPECT_TRUE(*util::ReadFile(exe_) == ProgramFile(kNext));
      EXPECT_TRUE(*util::ReadFile(exe_ + ".backup") == ProgramFile(kRunning));
      // This list is not cleared between the cases, so a single entry also proves that the case
      // without quorum asked for no restart.
      EXPECT_EQ(restarts(),
                std::vector<std::string>{"Kaskadiertes Auto-Update Seed[0]-Phase auf v0.30.23"});
      util::MutexLock l(&mu_);
      EXPECT_EQ(triggers_, std::vector<std::string>{kNext});
    } else {
      std::optional<Event> failed = Find("failed");
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->title, "Update abgebrochen (Quorum)");
      EXPECT_EQ(failed->message,
                "Nicht genügend aktive Validatoren (2 von mindestens 3). Die Chain bleibt "
                "unverändert; ein erneuter Versuch erfolgt später automatisch.");
      // Nine waits of 30 s make 270 s between the first quorum check and giving up.
      EXPECT_EQ(failed->at - Find("quorum_check")->at, 9 * 30s);
      EXPECT_EQ(log.Count("Auto-Update Seed[0]-Phase: ABGEBROCHEN — nur 2 Validatoren online"), 1);
      EXPECT_TRUE(*util::ReadFile(exe_) == ProgramFile(kRunning));
    }
  }
}

TEST_F(AutoUpdateTest, ADownloadFromNoSourceEndsTheCascadeAndFreesTheGuard) {
  Seeds({"10.0.0.1"}, {10, 0, 0, 1});
  core::UpdateProposal p = Unreachable();
  auto au = Make();
  au->ExecuteCascade(p, {});
  // The download comes before the stagger and the validator pause, so a failed one costs no
  // validation time: neither phase_begin nor a pause is seen.
  EXPECT_EQ(phases(), (std::vector<std::string>{"cascade_start", "prepare_download",
                                                "download_retry", "failed"}));
  EXPECT_EQ(Find("failed")->title, "Download fehlgeschlagen");
  EXPECT_EQ(pauses_.load(), 0);
  EXPECT_TRUE(restarts().empty());
  EXPECT_TRUE(*util::ReadFile(exe_) == ProgramFile(kRunning));
  ExpectGuardIdle();
}

// --- Stagger.

TEST_F(AutoUpdateTest, SeedsWaitForTheirPredecessorAndFollowersForAnySeed) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::vector<uint8_t> own_ip;
    std::string peer_answer;  // what 10.0.0.1 answers on /api/version; empty: nothing
    std::vector<std::string> phases_before_begin;
    util::Nanos wait;  // from the last stagger event to phase_begin
  } cases[] = {
      {"seed 0 never waits", {"10.0.0.1", "10.0.0.2"}, {10, 0, 0, 1}, "", {"seed_delay"}, 0s},
      {"seed 1, predecessor updated",
       {"10.0.0.1", "10.0.0.2"},
       {10, 0, 0, 2},
       R"({"version":"0.30.23"})",
       {"seed_delay", "seed_wait_prev"},
       0s},
      {"seed 1, predecessor silent",
       {"10.0.0.1", "10.0.0.2"},
       {10, 0, 0, 2},
       "",
       {"seed_delay", "seed_wait_prev"},
       90s},
      {"follower, a seed is newer",
       {"10.0.0.1"},
       {10, 9, 9, 9},
       R"({"version":"0.31.0"})",
       {"follower_delay", "follower_wait_seed"},
       0s},
      {"follower, seed still old",
       {"10.0.0.1"},
       {10, 9, 9, 9},
       R"({"version":"0.30.22"})",
       {"follower_delay", "follower_wait_seed"},
       120s},
      {"follower without seeds",
       {},
       {10, 9, 9, 9},
       "",
       {"follower_delay", "follower_wait_seed"},
       120s},
  };
  core::UpdateProposal p = Staged();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      util::MutexLock l(&mu_);
      events_.clear();
    }
    Seeds(c.hosts, c.own_ip);
    // The answer is copied into the handler. An empty one becomes a connection error and not an
    // empty reply, as from a host that is down.
    http_->Handle(
        "http://10.0.0.1:8080/api/version",
        [answer = c.peer_answer](const httpclient::Request&) -> util::Result<httpclient::Response> {
          if (answer.empty()) return util::Error("connection refused");
          return httpclient::Response{200, {}, answer};
        });
    auto au = Make(&stepping_);
    au->ExecuteCascade(p, {});
    std::vector<std::string> stagger;
    for (const std::string& ph : phases()) {
      // Keeps only the waiting phases; phase_begin has neither prefix and is looked up on its own
      // below.
      if (ph.starts_with("seed_") || ph.starts_with("follower_")) stagger.push_back(ph);
    }
    EXPECT_EQ(stagger, c.phases_before_begin);
    ASSERT_TRUE(Find("phase_begin"));
    const Event last = *Find(c.phases_before_begin.back());
    // Zero means the peer's answer ended the wait at once. A silent predecessor holds seed 1 for
    // the full 90 s, and a follower that sees no updated seed goes on after 120 s, even with no
    // seed to ask.
    EXPECT_EQ(Find("phase_begin")->at - last.at, c.wait);
    ExpectGuardIdle();
  }
}

TEST(AutoUpdatePeerVersionTest, NewerOrEqualCountsWhateverTheStatus) {
  httpclient::FakeClient http;
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool counts;
  } cases[] = {
      {"same", 200, R"({"version":"0.30.23"})", true},
      {"newer", 200, R"({"version":"0.31.0"})", true},
      {"error status with the version", 503, R"({"version":"0.30.23"})", true},
      {"older", 200, R"({"version":"0.30.22"})", false},
      {"empty version", 200, R"({"version":""})", false},
      {"no JSON", 200, "<html>0.30.23</html>", false},
  };
  for (const Case& c : cases) {
    http.Reply("http://peer.test/api/version", c.status, c.body);
    ruriro::TaskGroup tasks;
    // CheckPeerVersion needs just a task group and a client; the other dependencies keep their
    // defaults.
    AutoUpdateDeps d;
    d.tasks = &tasks;
    d.client = &http;
    AutoUpdate au(d);
    // The base ends in a slash while the reply is registered with a single one, so the check must
    // join the two without doubling it. A 503 with a fitting version still counts, as the body
    // decides.
    EXPECT_EQ(au.CheckPeerVersion("http://peer.test/", kNext, {}), c.counts) << c.name;
  }
  ruriro::TaskGroup tasks;
  AutoUpdateDeps d;
  d.tasks = &tasks;
  d.client = &http;
  AutoUpdate au(d);
  // No reply is registered for this host, so the request itself fails, which counts as not
  // updated.
  EXPECT_FALSE(au.CheckPeerVersion("http://unreachable.test", kNext, {}));
}

// --- Trigger and governance wait.

TEST_F(AutoUpdateTest, OneGovernanceWaitPerVersionAndOneCascadeAtLockIn) {
  Seeds({"10.0.0.1"}, {10, 0, 0, 1});
  // A hard fork does not start its cascade at once; it first waits until the network has locked it
  // in.
  core::UpdateProposal p = Unreachable(/*hard_fork=*/true);
  updates_->proposals().StartSignaling(10);
  auto au = Make();
  LogSince log;
  // Twenty triggers for one version must leave one wait: one log line and one sleeper.
  for (int i = 0; i < 20; ++i) au->Trigger(p);
  // Blocks until the waiting task really sleeps. Advancing the clock earlier could miss it, and
  // the tick would never come.
  clock_.WaitForSleepers(1);
  EXPECT_EQ(log.Count("Governance-Update: v0.30.23 (Hard Fork) — warte auf Netzwerk-Signaling"), 1);
  EXPECT_EQ(clock_.sleepers(), 1);
  // Signaling began at height 10, so blocks 11 up to 10 + kSignalingPeriod fill one whole period.
  // All of them signal, which gives the 100% in the notification below.
  for (uint64_t h = 11; h < 11 + core::kSignalingPeriod; ++h) {
    updates_->proposals().RecordBlock(h, true);
  }
  ASSERT_TRUE(updates_->proposals().IsUpdateLockedIn());
  // One 30 s tick lets the wait look again and find the lock-in.
  clock_.Advance(30s);
  while (CountPhase("failed") == 0) std::this_thread::yield();
  // The failed phase is broadcast before the cascade has quite ended; joining makes sure the
  // counts below are final.
  tasks_.Join();
  EXPECT_EQ(CountPhase("governance_locked"), 1);
  EXPECT_EQ(Find("governance_locked")->title, "Governance-Update genehmigt (v0.30.23)");
  EXPECT_EQ(CountPhase("cascade_start"), 1);
  const std::vector<core::Notification> notes = center_.GetAll();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front().title, "Governance-Update genehmigt");
  EXPECT_EQ(notes.front().message,
            "Version 0.30.23 wurde vom Netzwerk genehmigt (100% Validator-Signaling). "
            "Kaskadiertes Update wird gestartet.");
}

TEST_F(AutoUpdateTest, AGovernanceWaitEndsAfterItsDeadline) {
  core::UpdateProposal p = Unreachable(/*hard_fork=*/true);
  updates_->proposals().StartSignaling(10);
  auto au = Make();
  au->Trigger(p);
  clock_.WaitForSleepers(1);
  // Ten seconds before the deadline the wait still runs. Its progress line every tenth tick
  // fills the logger's ring in these 83 hours, so the lines are read only from here on.
  clock_.Advance(299'990s);
  while (clock_.parked() == 0 && tasks_.running() > 0) std::this_thread::yield();
  // 299,990 s have passed and the task is still there, so the deadline has not been taken too
  // early.
  EXPECT_EQ(tasks_.running(), 1);
  LogSince log;
  // 299,990 + 40 is 300,030 s, past the deadline at 300,000 s by one 30 s tick. 300,000 s are 83
  // full hours and 20 minutes, hence the 83 in the message.
  clock_.Advance(40s);
  tasks_.Join();
  EXPECT_EQ(log.Count("Governance-Update v0.30.23: Signaling-Phase abgelaufen (kein Quorum in 83 "
                      "Stunden)"),
            1);
  // An expired wait ends quietly: no cascade phase was ever broadcast.
  EXPECT_TRUE(events().empty());
  // Its version may wait again.
  au->Trigger(p);
  clock_.WaitForSleepers(1);
  EXPECT_EQ(log.Count("Governance-Update: v0.30.23 (Hard Fork)"), 1);
}

TEST_F(AutoUpdateTest, TriggerStartsNothingWhenOffOrNotNewer) {
  core::UpdateProposal newer = Unreachable();
  // This proposal has the version that is already running, so there is nothing to update to.
  core::UpdateProposal same = core::testing::SignedProposal(kRunning);
  auto au = Make();
  au->SetEnabled(false);
  au->Trigger(newer);
  au->Trigger(same);
  // With the switch on again, only the version can hold back the second kind of proposal; the
  // first round tests the switch.
  au->SetEnabled(true);
  au->Trigger(same);
  tasks_.Join();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(tasks_.running(), 0);
}

// --- The switch.

TEST_F(AutoUpdateTest, SettingFileDecidesAndIsWrittenCompactly) {
  const std::string path = data_.File("auto_update.json");
  struct Case {
    // No value means the file does not exist, which is different from a file with unusable
    // content.
    std::optional<std::string> file;
    bool on;
    std::string line;  // empty: none
  } cases[] = {
      {std::nullopt, true, "Auto-Update ist aktiviert (Default)"},
      {R"({"enabled":false})", false, "Auto-Update ist deaktiviert (aus Einstellungen geladen)"},
      {R"({"enabled":true})", true, "Auto-Update ist aktiviert (aus Einstellungen geladen)"},
      {R"({"enabled":"no"})", true, ""},
      {R"({"other":false})", true, "Auto-Update ist aktiviert (aus Einstellungen geladen)"},
      {"not json", true, ""},
  };
  auto au = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("<none>"));
    ::unlink(path.c_str());
    if (c.file) {
      ASSERT_TRUE(util::WriteFileAtomic(path, *c.file).ok());
    }
    // Starts from the opposite of the expected value, so the load must really set it. This matters
    // for broken files: they have to turn the switch on, not just leave it.
    updates_->auto_update_enabled() = !c.on;
    LogSince log;
    au->LoadSetting();
    EXPECT_EQ(au->enabled(), c.on);
    if (c.line.empty()) {
      // With unusable content the switch falls back to on, but neither the default line nor the
      // loaded line is logged.
      EXPECT_EQ(log.Count("Auto-Update ist"), 0);
    } else {
      EXPECT_EQ(log.Count(c.line), 1);
    }
  }
  au->SetEnabled(false);
  EXPECT_EQ(*util::ReadFile(path), R"({"enabled":false})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Memory says on and the file says off; the load must let the file win, as after a restart.
  updates_->auto_update_enabled() = true;
  au->LoadSetting();
  EXPECT_FALSE(au->enabled());
}

// --- Periodic check and watchdog.

std::string LatestAnswer(const core::UpdateProposal& p) {
  // The same shape as the answer of the latest-proposal route, with the proposal in its signed
  // form.
  return R"({"has_proposal":true,"proposal":)" + p.ToJson() + "}";
}

TEST_F(AutoUpdateTest, PeriodicPassTakesTheFirstNewerSignedProposal) {
  core::UpdateProposal good = core::testing::SignedProposal(kNext, "file");
  core::UpdateProposal newer = core::testing::SignedProposal("0.31.0", "file2");
  core::UpdateProposal forged = core::testing::SignedProposal("0.40.0", "evil");
  // Changing a signed field afterwards breaks the signature. The version is the highest of all, so
  // the proposal would be taken if the signature were not checked.
  forged.release_notes = "changed after signing";
  core::UpdateProposal current = core::testing::SignedProposal(kRunning, "file");
  const std::string a = "http://10.0.0.1:8080", b = "http://10.0.0.2:8080",
                    c = "http://10.0.0.3:8080";
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // of a, b, c; empty: unreachable
    std::string taken;                 // the active version afterwards; empty: none
    std::vector<int> asked;            // requests to a, b, c
  } cases[] = {
      {"bad signature skipped", {LatestAnswer(forged), LatestAnswer(good), ""}, kNext, {1, 1, 0}},
      {"build version skipped", {LatestAnswer(current), "", LatestAnswer(good)}, kNext, {1, 1, 1}},
      {"two newer: the first", {"", LatestAnswer(good), LatestAnswer(newer)}, kNext, {1, 1, 0}},
      {"nothing offered", {R"({"has_proposal":false})", "<html>", "{}"}, "", {1, 1, 1}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Each case starts without an active proposal; one left from the case before would change what
    // counts as taken.
    updates_->proposals().DismissProposal();
    // A new client starts with no replies and no counted requests. Make passes on a raw pointer to
    // it, and the object of the turn before is already gone when the old client is replaced.
    http_ = std::make_shared<httpclient::FakeClient>();
    const std::string bases[] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
      if (!cs.answers[i].empty()) {
        http_->Reply(bases[i] + "/api/update/latest-proposal", 200, cs.answers[i]);
      }
    }
    Seeds({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {});
    auto au = Make();
    // Off: the pass still takes the proposal, but nothing is triggered.
    au->SetEnabled(false);
    au->PeriodicCheckOnce({});
    EXPECT_EQ(updates_->proposals().GetActiveVersion(), cs.taken);
    for (int i = 0; i < 3; ++i) {
      // The counts show where the pass stopped: after a hit at b, c is not asked, but a failed or
      // unusable answer moves on to the next base.
      EXPECT_EQ(http_->Count(bases[i] + "/api/update/latest-proposal"), cs.asked[i]) << i;
    }
    if (!cs.taken.empty()) {
      // A second manager reads the same directory from scratch, which proves that the proposal was
      // saved and not only held in memory.
      core::UpdateManager reloaded(core::testing::TestFounderKey(), &clock_);
      reloaded.LoadProposal(data_.path());
      EXPECT_EQ(reloaded.GetActiveVersion(), cs.taken);
    }
    EXPECT_EQ(tasks_.running(), 0);
    EXPECT_TRUE(events().empty());
  }
  // Without bases nothing is asked.
  http_ = std::make_shared<httpclient::FakeClient>();
  Seeds({}, {});
  auto au = Make();
  au->PeriodicCheckOnce({});
  EXPECT_TRUE(http_->requests().empty());
  // With no bases there is no peer to name a version, so the hint is empty.
  EXPECT_EQ(au->NetworkHintVersion(au->DiscoveryBases(), {}), "");
}

TEST_F(AutoUpdateTest, WatchdogRetriesTwelveTimesThenGivesUpAndStartsAgain) {
  core::UpdateProposal p = Unreachable();
  auto au = Make();
  LogSince log;
  // Fourteen ticks cover the whole cycle: attempts 1 to 12, then giving up, then attempt 1 again.
  for (int tick = 0; tick < 14; ++tick) {
    au->WatchdogTick();
    // Waits for the cascade this tick started. It would otherwise still hold the guard at the next
    // tick, and the log would report an active update.
    tasks_.Join();
  }
  std::vector<std::string> attempts;
  for (const std::string& l : log.Lines()) {
    if (l.rfind("Update-Watchdog: ", 0) == 0) attempts.push_back(l);
  }
  ASSERT_EQ(attempts.size(), 14u);
  EXPECT_EQ(attempts[0],
            "Update-Watchdog: v0.30.23 verfuegbar, aber v0.30.22 laeuft noch (Update aktiv: false, "
            "Versuch 1/12) — erzwinge Retry");
  EXPECT_NE(attempts[11].find("Versuch 12/12"), std::string::npos);
  EXPECT_EQ(attempts[12],
            "Update-Watchdog: v0.30.23 seit 12 Versuchen nicht installiert — gebe auf (manuelles "
            "Update noetig)");
  EXPECT_NE(attempts[13].find("Versuch 1/12"), std::string::npos);
  // Each retry started a cascade again (it fails: no source has the file).
  EXPECT_EQ(CountPhase("cascade_start"), 13);
  ExpectGuardIdle();

  au->SetEnabled(false);
  au->WatchdogTick();
  // The last tick above had counted to 1, so 0 shows that a tick with the switch off resets the
  // counter.
  EXPECT_EQ(au->watchdog_count(), 0);
  au->SetEnabled(true);
  updates_->proposals().DismissProposal();
  au->WatchdogTick();
  // With the switch on but no active proposal there is nothing to retry, so the tick does not
  // count.
  EXPECT_EQ(au->watchdog_count(), 0);
}

// The periodic check asks 30 s after the start and then every 5 minutes; the watchdog first
// acts 12 minutes after the start, then every 10 minutes.
TEST_F(AutoUpdateTest, LoopsKeepTheirSchedule) {
  Seeds({"10.0.0.1"}, {});
  const std::string url = "http://10.0.0.1:8080/api/update/latest-proposal";
  http_->Reply(url, 200, R"({"has_proposal":false})");
  // Leaves an active proposal newer than the running version, which the watchdog needs before it
  // acts.
  Unreachable();
  auto au = Make();
  au->SetEnabled(false);  // the watchdog then only counts nothing; its ticks stay observable
  LogSince log;
  au->StartLoops();
  // Two sleepers are the two loops. Both must be waiting before time moves, or a loop would start
  // counting from a later moment.
  clock_.WaitForSleepers(2);
  // Moving the clock only wakes the loops; their work is done on other threads, so the test yields
  // until the result shows.
  const auto until = [&](const std::function<bool()>& done) {
    while (!done()) std::this_thread::yield();
  };
  clock_.Advance(29s);
  EXPECT_EQ(http_->Count(url), 0);
  clock_.Advance(1s);
  until([&] { return http_->Count(url) == 1; });
  clock_.WaitForSleepers(2);
  // 299 s after the first request there is still one, and the next second brings the second: the 5
  // minutes run from the first check.
  clock_.Advance(299s);
  EXPECT_EQ(http_->Count(url), 1);
  clock_.Advance(1s);
  until([&] { return http_->Count(url) == 2; });
  // 330 s so far; the watchdog's first tick is at 720 s and, with updates on, retries.
  clock_.WaitForSleepers(2);
  au->SetEnabled(true);
  // 330 + 389 is 719 s, one second short of the 12 minutes, and the watchdog must still be silent.
  clock_.Advance(389s);
  EXPECT_EQ(log.Count("Update-Watchdog: "), 0);
  clock_.Advance(1s);
  until([&] { return log.Count("Update-Watchdog: v0.30.23 verfuegbar") == 1; });
  EXPECT_EQ(au->watchdog_count(), 1);
}

}  // namespace
}  // namespace zovuduv::api
