/*
 * Drives the maintenance loop by hand on a fake clock and checks which periodic work falls due at
 * which second for a given peer count. The fixture ties an in-memory network, peer tables and a
 * reconnector to one clock. A test sets the live peers, advances time, calls Tick and normally
 * waits until the loop is idle before it looks at results. Those come from recorded bootstrap
 * seconds, dial attempts counted by the network, table entries and log lines. The wait matters
 * because a pass can outlast the Tick call that started it.
 */
#include "network/maintenance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "network/short_id.h"
#include "network/test_support.h"
#include "p2p/mem_host.h"

namespace zovuduv::network {
namespace {

using namespace std::chrono_literals;
using testing::CountLogs;
using testing::Eventually;

// A host whose peer count the test sets (FakeLinks decides what counts as connected), with a
// bootstrap pass that records when it ran.
class MaintenanceTest : public ::testing::Test {
 protected:
  std::unique_ptr<p2p::Host> NewHost() {
    return net_.NewHost(p2p::HostOptions{.clock = &clock_}).value();
  }
  // Adds peers with ids from 100 upwards, both to the tables and to the live links. A later call
  // with a smaller n takes none away, and the cast to uint8_t keeps ids distinct up to n = 156.
  void SetPeerCount(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      PeerInfo p;
      p.id = testing::Peer(static_cast<uint8_t>(100 + i));
      p.connected = true;
      tables_.AddPeer(p);
      links_.live.insert(p.id);
    }
  }
  // A known name that is not connected; its dials go to `host`.
  void AddCandidate(const std::string& name, const p2p::Host& host) {
    PeerInfo rec;
    rec.id = host.id();
    rec.node_name = name;
    rec.addrs = {host.ListenAddrs().front().ToString()};
    // A failed ASSERT here leaves this helper but not the test that called it.
    ASSERT_TRUE(tables_.AddNameIfAbsent(rec));
  }
  // Moves time to the next tick, runs it and waits for the passes it started.
  void NextTick() {
    // Time moves before the tick, so the first tick of a test falls at second 5 and not at 0.
    clock_.Advance(kMaintenancePeriod);
    m_.Tick();
    ASSERT_TRUE(Eventually([&] { return m_.Idle(); }));
  }
  std::set<int64_t> BootstrapSeconds() {
    std::lock_guard<std::mutex> l(mu_);
    return boots_;
  }

  // Declaration order matters from here on: a member may use those above it while it is built, as
  // self_ uses net_ and clock_. Destruction runs the other way, so m_ goes first, while the mutex,
  // set and hook used by its bootstrap callback still exist.
  util::FakeClock clock_;
  p2p::MemNetwork net_{&clock_};
  std::unique_ptr<p2p::Host> self_ = NewHost();
  testing::FakeLinks links_;
  PeerTables tables_{"wartung", &links_, &clock_};
  Reconnector rc_{self_.get(), &tables_, &clock_};
  const util::MonoTime start_ = clock_.MonotonicNow();
  std::mutex mu_;
  std::set<int64_t> boots_;  // seconds since start_ of every bootstrap pass
  std::function<void()> bootstrap_hook_;
  Maintenance m_{self_.get(), &tables_, &rc_,
                 MaintenanceOptions{
                     .node_name = "wartung",
                     .bootstrap =
                         [this](std::stop_token) {
                           {
                             std::lock_guard<std::mutex> l(mu_);
                             boots_.insert(std::chrono::duration_cast<std::chrono::seconds>(
                                               clock_.MonotonicNow() - start_)
                                               .count());
                           }
                           // Runs after mu_ is released, because a hook may block for long while
                           // the test thread reads boots_ through BootstrapSeconds.
                           if (bootstrap_hook_) bootstrap_hook_();
                         },
                     .clock = &clock_,
                 }};
};

// Over 240 s of 5 s ticks: which ticks seek, refresh the seeds and re-bootstrap.
TEST_F(MaintenanceTest, CadenceFollowsThePeerCount) {
  struct Case {
    size_t peers;
    int64_t seek_every;   // 0: never
    int64_t seeds_every;  // 0: never
    bool rebootstrap;     // every 10 s
  };
  // With 2 peers, for example, seeds are due at 5, 35, 65 and so on, which makes 8 passes in 240
  // s. With 5 peers they are due at 5 and 125 only, and at 8 peers nothing is due.
  const Case cases[] = {{0, 5, 30, true}, {2, 5, 30, false}, {5, 15, 120, false}, {8, 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peers);
    // Fresh tables and loop per case: the time stamps start at "never".
    testing::FakeLinks links;
    PeerTables tables("wartung", &links, &clock_);
    Reconnector rc(self_.get(), &tables, &clock_);
    std::set<int64_t> boots;
    std::mutex mu;
    // The clock runs on from case to case, so seconds are counted from the start of this case.
    const util::MonoTime t0 = clock_.MonotonicNow();
    auto seconds = [&] {
      return std::chrono::duration_cast<std::chrono::seconds>(clock_.MonotonicNow() - t0).count();
    };
    // Declared after the locals its callback captures, so it is destroyed before them.
    Maintenance m(self_.get(), &tables, &rc,
                  MaintenanceOptions{.node_name = "wartung",
                                     .bootstrap =
                                         [&](std::stop_token) {
                                           std::lock_guard<std::mutex> l(mu);
                                           boots.insert(seconds());
                                         },
                                     .clock = &clock_});
    for (size_t i = 0; i < c.peers; ++i) {
      PeerInfo p;
      p.id = testing::Peer(static_cast<uint8_t>(100 + i));
      tables.AddPeer(p);
      links.live.insert(p.id);
    }
    auto target = NewHost();
    // The one candidate has to stay unreachable: once connected it would no longer be dialled, and
    // further seeks would leave no trace in the attempt count.
    net_.FailDials(target->id(), -1);
    PeerInfo cand;
    cand.id = target->id();
    cand.node_name = "kandidat";
    cand.addrs = {target->ListenAddrs().front().ToString()};
    ASSERT_TRUE(tables.AddNameIfAbsent(cand));

    const std::string warn = "0 Zovuduv-Peers verbunden \u2014 starte Re-Bootstrap";
    // Earlier cases log the same line, so the check below compares the difference.
    const int warn_before = CountLogs(warn, 1000);
    std::set<int64_t> seeks, want_seeks, want_boots;
    for (int64_t t = 5; t <= 240; t += 5) {
      clock_.Advance(kMaintenancePeriod);
      const uint64_t dials = net_.dial_attempts(target->id());
      m.Tick();
      ASSERT_TRUE(Eventually([&] { return m.Idle(); }));
      if (net_.dial_attempts(target->id()) > dials) seeks.insert(t);
      // Work that has not run yet is due at the first tick, hence the offset: with a period of 15
      // the seconds are 5, 20, 35 and on to 230.
      if (c.seek_every != 0 && (t - 5) % c.seek_every == 0) want_seeks.insert(t);
      if (c.seeds_every != 0 && (t - 5) % c.seeds_every == 0) want_boots.insert(t);
      // At 0 peers this adds 5, 15, 25 and so on. The seed seconds 5, 35, 65 are already among
      // them, so a tick where both are due still shows as one entry.
      if (c.rebootstrap && (t - 5) % 10 == 0) want_boots.insert(t);
    }
    EXPECT_EQ(seeks, want_seeks);
    {
      std::lock_guard<std::mutex> l(mu);
      EXPECT_EQ(boots, want_boots);
    }
    // The seconds 5, 15, ... 235 make 24 re-bootstraps, with one warning for each.
    EXPECT_EQ(CountLogs(warn, 1000) - warn_before, c.rebootstrap ? 24 : 0);
    net_.ClearDialFaults();
  }
}

TEST_F(MaintenanceTest, SeedRefreshLogsTheCount) {
  SetPeerCount(2);
  const std::string line = "Peer-Count niedrig (2/8) \u2014 HTTP-Seed-Refresh";
  const int before = CountLogs(line);
  // The ticks at 5 s and 10 s both see 2 of 8 peers, but the next refresh is not due before 35 s,
  // so one line and one pass are expected.
  NextTick();
  NextTick();
  EXPECT_EQ(CountLogs(line), before + 1);
  EXPECT_EQ(BootstrapSeconds(), std::set<int64_t>{5});
}

// A bootstrap pass that hangs is not started again beside itself.
TEST_F(MaintenanceTest, PassesAreSingleFlight) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> running{0}, peak{0};
  // The hook counts itself in, remembers the highest count seen and then blocks until the test
  // opens the gate.
  bootstrap_hook_ = [&] {
    const int now = ++running;
    peak = std::max(peak.load(), now);
    std::unique_lock<std::mutex> l(gate_mu);
    gate_cv.wait(l, [&] { return open; });
    --running;
  };
  clock_.Advance(kMaintenancePeriod);
  m_.Tick();
  // The pass records its second before it enters the hook, so once running is 1 the clock may move
  // on without changing the recorded 5.
  ASSERT_TRUE(Eventually([&] { return running.load() == 1; }));
  for (int i = 1; i < 12; ++i) {  // to 60 s at 0 peers: re-bootstrap and seed refresh are due
    clock_.Advance(kMaintenancePeriod);
    m_.Tick();
  }
  EXPECT_EQ(BootstrapSeconds(), std::set<int64_t>{5});
  EXPECT_FALSE(m_.Idle());
  {
    // Setting the flag under the mutex keeps the waiter from missing the notify between its check
    // and its sleep. The flag stays true, so the pass at 65 s goes straight through.
    std::lock_guard<std::mutex> l(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return m_.Idle(); }));
  NextTick();  // 65 s: due again
  EXPECT_EQ(BootstrapSeconds(), (std::set<int64_t>{5, 65}));
  EXPECT_EQ(peak.load(), 1);
}

TEST_F(MaintenanceTest, StaleSweepAtMostEveryThirtySeconds) {
  SetPeerCount(8);  // no seeking or bootstrap noise
  PeerInfo gone;
  // This id lies outside the range SetPeerCount uses, so the entry has no live link behind it.
  gone.id = testing::Peer(1);
  tables_.AddPeer(gone);  // not live: stale
  NextTick();
  EXPECT_FALSE(tables_.HasConnectedEntry(gone.id));
  tables_.AddPeer(gone);
  // The first sweep ran at 5 s. These five ticks end 25 s after it, so the entry added again
  // survives; the tick at 35 s completes the 30 s.
  for (int i = 0; i < 5; ++i) NextTick();  // 10 .. 30 s
  EXPECT_TRUE(tables_.HasConnectedEntry(gone.id));
  NextTick();  // 35 s
  EXPECT_FALSE(tables_.HasConnectedEntry(gone.id));
}

TEST_F(MaintenanceTest, SeekingTakesTenCandidatesAndMovesOn) {
  std::vector<std::unique_ptr<p2p::Host>> dead;
  for (int i = 0; i < 12; ++i) {
    dead.push_back(NewHost());
    net_.FailDials(dead.back()->id(), -1);
    AddCandidate("tot" + std::to_string(10 + i), *dead.back());
  }
  // Never candidates: a connected peer, the own identity, a name without any address.
  auto connected = NewHost();
  ASSERT_TRUE(self_->Connect({connected->id(), connected->ListenAddrs()}).ok());
  PeerInfo rec;
  rec.id = connected->id();
  rec.node_name = "verbunden";
  tables_.AddPeer(rec);
  // The own entry has a well-formed address, so its identity is the reason left for not dialling
  // it.
  PeerInfo own;
  own.id = self_->id();
  own.node_name = "selbst";
  own.addrs = {"/ip4/10.9.0.1/tcp/4001"};
  ASSERT_TRUE(tables_.AddNameIfAbsent(own));
  PeerInfo bare;
  bare.id = testing::Peer(7);
  bare.node_name = "ohne-adresse";
  bare.addrs = {"kaputt"};
  ASSERT_TRUE(tables_.AddNameIfAbsent(bare));

  // Counts hosts dialled at least once, so repeated dials to the same host do not raise the
  // number.
  auto dialled = [&] {
    int n = 0;
    for (const auto& h : dead) n += net_.dial_attempts(h->id()) > 0 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(m_.SeekMorePeers(), 0);
  EXPECT_EQ(dialled(), 10);
  EXPECT_GE(CountLogs("Peer-Seeking: 0/10 Verbindungen hergestellt (Kandidaten: 10)"), 1);
  EXPECT_EQ(m_.SeekMorePeers(), 0);
  EXPECT_EQ(dialled(), 12);  // the second pass reaches the names the first one left out
  EXPECT_EQ(net_.dial_attempts(connected->id()), 1u);  // the test's own dial
  EXPECT_EQ(net_.dial_attempts(self_->id()), 0u);

  auto alive = NewHost();
  AddCandidate("lebt", *alive);
  // The twelve hosts that failed before can now be reached too, so there are 13 candidates. At ten
  // per pass, two passes are enough to come to the new one.
  net_.ClearDialFaults();
  for (int i = 0; i < 2 && !self_->IsConnected(alive->id()); ++i) m_.SeekMorePeers();
  EXPECT_TRUE(self_->IsConnected(alive->id()));
  EXPECT_GE(CountLogs("Peer-Seeking: " + ShortId(alive->id()) + " (lebt) verbunden"), 1);
}

TEST_F(MaintenanceTest, SiblingDialsAtZeroPeersStopAfterFiveSuccesses) {
  std::vector<std::unique_ptr<p2p::Host>> siblings;
  // The three entries in front are unusable: text that is no address, an address without a peer
  // id, and the node's own address. They must not use up any of the five successes.
  std::vector<std::string> texts = {
      "kaputt", "/ip4/10.9.0.1/tcp/4001",
      self_->ListenAddrs().front().WithPeerId(self_->id()).ToString()};
  for (int i = 0; i < 7; ++i) {
    siblings.push_back(NewHost());
    texts.push_back(
        siblings.back()->ListenAddrs().front().WithPeerId(siblings.back()->id()).ToString());
  }
  std::atomic<int> calls{0};
  m_.SetSiblingPeerAddrsFunc([&] {
    ++calls;
    return texts;
  });
  const int before =
      CountLogs("Sibling-Peer-Sharing: 5 Peers von lokaler Geschwister-Node uebernommen");
  NextTick();
  EXPECT_EQ(calls.load(), 1);
  int connected = 0;
  for (const auto& s : siblings) connected += self_->IsConnected(s->id()) ? 1 : 0;
  EXPECT_EQ(connected, 5);
  EXPECT_EQ(CountLogs("Sibling-Peer-Sharing: 5 Peers von lokaler Geschwister-Node uebernommen"),
            before + 1);
  // With peers connected the siblings are left alone.
  SetPeerCount(1);
  for (int i = 0; i < 4; ++i) NextTick();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace zovuduv::network
