/*
 * Runs both dialling functions against an in-memory network whose hosts share one fake clock. The
 * network counts dial attempts per peer and can make dials fail or time out, so the tests check
 * dials as well as connections. Where a call would wait on the clock, it runs on a second thread
 * while the test moves time forward. Log lines are counted through testing::CountLogs, in some
 * tests as a difference before and after the call.
 */
#include "network/bootstrap.h"

#include <array>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/known_peers.h"
#include "network/test_support.h"
#include "p2p/mem_host.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::network {
namespace {

using namespace std::chrono_literals;

class BootstrapListTest : public ::testing::Test {
 protected:
  // Without `listen` the network has to supply an address itself: Text reads the first one with
  // at(), which throws if there is none.
  std::unique_ptr<p2p::Host> NewHost(std::vector<std::string> listen = {}) {
    p2p::HostOptions o;
    o.clock = &clock_;
    for (const auto& l : listen) o.listen_addrs.push_back(p2p::Multiaddr::Parse(l).value());
    return net_.NewHost(o).value();
  }
  static std::string Text(const p2p::Host& h, size_t i = 0) {
    return h.ListenAddrs().at(i).WithPeerId(h.id()).ToString();
  }

  // Declared before net_, which keeps working with its address, and so destroyed after it.
  util::FakeClock clock_;
  p2p::MemNetwork net_{&clock_};
};

TEST_F(BootstrapListTest, TextsOfOnePeerDialItOnceWithAllAddresses) {
  auto self = NewHost();
  auto target = NewHost({"/ip4/10.9.1.1/tcp/4001", "/ip4/10.9.1.2/tcp/4001"});
  ASSERT_EQ(target->ListenAddrs().size(), 2u);
  // Two texts name the target and the third names the dialling host. Merging leaves a single dial
  // for the target, hence one connection and one attempt.
  const std::vector<std::string> texts = {Text(*target, 0), Text(*target, 1), Text(*self)};
  EXPECT_EQ(ConnectToBootstrapList(*self, texts, "n1", &clock_), 1);
  EXPECT_TRUE(self->IsConnected(target->id()));
  EXPECT_EQ(net_.dial_attempts(target->id()), 1u);
  EXPECT_EQ(net_.dial_attempts(self->id()), 0u);  // its own text is skipped
  EXPECT_GE(self->peer_store().Addrs(target->id()).size(), 2u);
  // Connected already: no second dial.
  EXPECT_EQ(ConnectToBootstrapList(*self, texts, "n1", &clock_), 0);
  EXPECT_EQ(net_.dial_attempts(target->id()), 1u);
}

TEST_F(BootstrapListTest, BadTextsAreLoggedAndSkipped) {
  auto self = NewHost();
  // The first text fails to parse. The second is a valid address without a peer part, so it gets
  // as far as the identity check and the other log message.
  const std::vector<std::string> texts = {"kein-multiaddr", "/ip4/10.9.9.9/tcp/4001"};
  EXPECT_EQ(ConnectToBootstrapList(*self, texts, "n1", &clock_), 0);
  EXPECT_EQ(testing::CountLogs("Ungültige Bootstrap-Adresse: kein-multiaddr"), 1);
  EXPECT_EQ(testing::CountLogs("Bootstrap Peer-Info Fehler: /ip4/10.9.9.9/tcp/4001"), 1);
}

// Up to three tries per peer, with 100 and 200 ms pauses on the clock and none after the last.
TEST_F(BootstrapListTest, RetriesWithGrowingPauses) {
  struct Case {
    int failures;
    int want_connected;
  };
  // With two failures the third and last try succeeds; -1 makes all dials fail. Both cases
  // therefore end at three attempts and differ only in the result.
  for (const Case c : {Case{2, 1}, Case{-1, 0}}) {
    SCOPED_TRACE(c.failures);
    auto self = NewHost();
    auto target = NewHost();
    net_.FailDials(target->id(), c.failures);
    const std::vector<std::string> texts = {Text(*target)};
    // Timers of the hosts may already be waiting on the clock, so the retry pause is recognised as
    // one sleeper more than this number.
    const int idle = clock_.sleepers();  // the hosts' own timers
    // The retry pause blocks until the fake clock moves, so the call needs its own thread while
    // this one advances the time.
    auto done = std::async(std::launch::async,
                           [&] { return ConnectToBootstrapList(*self, texts, "n1", &clock_); });
    uint64_t dials = 0;
    for (auto pause : {100ms, 200ms}) {
      // The n-th dial has failed and its pause has begun.
      ++dials;
      // Waiting for the sleeper as well as the dial count matters: time advanced before the pause
      // has begun would not shorten it, and the call would then hang.
      ASSERT_TRUE(testing::Eventually([&] {
        return net_.dial_attempts(target->id()) == dials && clock_.sleepers() == idle + 1;
      }));
      // Stopping 1 ms short shows that the pause is not shorter than expected; the last
      // millisecond then releases the next dial.
      clock_.Advance(pause - 1ms);
      EXPECT_EQ(net_.dial_attempts(target->id()), dials);  // still pausing
      clock_.Advance(1ms);
    }
    // Nobody moves the clock any more, so a pause after the third failure would keep get() from
    // returning.
    EXPECT_EQ(done.get(), c.want_connected);
    EXPECT_EQ(net_.dial_attempts(target->id()), 3u);
    EXPECT_EQ(self->IsConnected(target->id()), c.want_connected == 1);
    net_.ClearDialFaults();
  }
}

class BootstrapRoundTest : public BootstrapListTest {
 protected:
  void SaveCache(const std::vector<std::string>& addrs) {
    std::vector<KnownPeerEntry> entries;
    for (const auto& a : addrs) {
      entries.push_back({a, util::TimeWithOffset::FromSysTime(clock_.Now()), 1, "peer"});
    }
    // ASSERT needs a function returning void. On failure it leaves only this helper, not the test
    // that called it.
    ASSERT_TRUE(SaveKnownPeers(node_dir_, entries, &clock_).ok());
  }
  testsupport::TempDir tmp_{"bootstrap-round"};
  // The cache is kept in the parent of the node folder, so using a subfolder keeps it inside the
  // temporary directory.
  const std::string node_dir_ = tmp_.File("n1");
};

TEST_F(BootstrapRoundTest, DialsEverySourceOnceAndLogsTheCounts) {
  auto self = NewHost();
  auto seed_peer = NewHost({"/ip4/10.9.2.1/tcp/4001", "/ip4/10.9.2.2/tcp/4001"});
  auto cached = NewHost();
  auto cached_dead = NewHost();
  auto already = NewHost();
  auto env_peer = NewHost();
  auto dht_peer = NewHost();
  // Connected before the round, so that the cache text naming this peer must be skipped. This dial
  // is the single attempt expected for it below.
  ASSERT_TRUE(self->Connect({already->id(), already->ListenAddrs()}).ok());
  net_.FailDials(cached_dead->id(), -1);
  SaveCache({Text(*cached), Text(*cached_dead), Text(*already), Text(*self)});

  BootstrapRoundOptions o;
  o.node_name = "n1";
  o.node_dir = node_dir_;
  int fetches = 0;
  o.fetch_seeds = [&] {
    ++fetches;
    // Two seeds naming one peer with two addresses; the own text; one without peer part.
    return std::vector<std::string>{Text(*seed_peer, 0), Text(*seed_peer, 1), Text(*seed_peer, 0),
                                    Text(*self), "/ip4/10.9.2.9/tcp/4001"};
  };
  o.seed_host_count = 3;
  o.env_peers = {Text(*env_peer), "kaputt"};
  o.dht_peers = {Text(*dht_peer)};
  o.clock = &clock_;
  const int line_before = testing::CountLogs("HTTP Seed: 3 Zovuduv-Peers von 3 Seed-Hosts");

  const BootstrapRoundResult r = RunBootstrapRound(*self, o);
  EXPECT_EQ(fetches, 1);
  // The sizes count texts as they came in, before any are dropped: five from the seeds and four
  // from the cache. Of these only one seed dial and two cache dials remain.
  EXPECT_EQ(r.seed_texts, 5u);
  // One success each from seeds, cache and environment. The dead cache peer fails, and the DHT
  // peer is counted separately.
  EXPECT_EQ(r.found, 3);  // seed, cache, environment
  EXPECT_EQ(r.cache_size, 4u);
  EXPECT_EQ(r.cache_connected, 1);
  EXPECT_EQ(r.dht_connected, 1);
  for (auto* peer : {seed_peer.get(), cached.get(), env_peer.get(), dht_peer.get()}) {
    EXPECT_TRUE(self->IsConnected(peer->id()));
    EXPECT_EQ(net_.dial_attempts(peer->id()), 1u);
  }
  EXPECT_EQ(net_.dial_attempts(already->id()), 1u);  // the test's own dial only
  // A round tries each dial once; the repeated attempts belong to the explicit list only.
  EXPECT_EQ(net_.dial_attempts(cached_dead->id()), 1u);
  EXPECT_EQ(net_.dial_attempts(self->id()), 0u);
  EXPECT_GE(self->peer_store().Addrs(seed_peer->id()).size(), 2u);
  // The first 3 in the line is `found`, the second is the seed_host_count set above. The latter is
  // only passed through and has nothing to do with the five texts.
  EXPECT_EQ(testing::CountLogs("HTTP Seed: 3 Zovuduv-Peers von 3 Seed-Hosts"), line_before + 1);
  EXPECT_GE(testing::CountLogs("Known Peers Cache: 1/4 verbunden"), 1);
  EXPECT_GE(testing::CountLogs("IPFS DHT: 1/1 Routing-Peers"), 1);
  EXPECT_GE(
      testing::CountLogs("Bootstrap-Peer verbunden: " + env_peer->id().ToString().substr(0, 16)),
      1);
  net_.ClearDialFaults();
}

TEST_F(BootstrapRoundTest, NoSourcesWarnsAndLogsOnlyTheDhtLine) {
  auto self = NewHost();
  BootstrapRoundOptions o;
  o.node_name = "leer";
  o.node_dir = node_dir_;  // no cache file
  o.fetch_seeds = [] { return std::vector<std::string>{}; };
  o.clock = &clock_;
  // Other tests log some of the same lines, so the counts are taken before and after the round and
  // only the difference is judged.
  const auto count = [] {
    return std::array<int, 4>{
        testing::CountLogs("Kein Zovuduv-Peer erreichbar! Warte auf mDNS/DHT Discovery..."),
        testing::CountLogs("HTTP Seed: "), testing::CountLogs("Known Peers Cache: "),
        testing::CountLogs("IPFS DHT: 0/0 Routing-Peers")};
  };
  const auto before = count();
  const BootstrapRoundResult r = RunBootstrapRound(*self, o);
  EXPECT_EQ(r.found, 0);
  const auto after = count();
  EXPECT_EQ(after[0], before[0] + 1);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(after[3], before[3] + 1);
}

// A seed answer may name hundreds of peers; they must not get a thread each, and the round
// returns only when every dial has ended.
TEST_F(BootstrapRoundTest, DialsRunOnBoundedWorkersAndTheRoundWaitsForAll) {
  auto self = NewHost();
  std::vector<std::unique_ptr<p2p::Host>> peers;
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    peers.push_back(NewHost());
    // A timeout fault keeps the dial open until its limit passes on the fake clock. The first
    // workers thus stay busy, and the number of dials running at once can be observed.
    net_.FailDials(peers.back()->id(), -1, p2p::DialFault::kTimeout);
    texts.push_back(Text(*peers.back()));
  }
  BootstrapRoundOptions o;
  o.node_name = "viele";
  o.fetch_seeds = [&] { return texts; };
  o.clock = &clock_;
  auto done = std::async(std::launch::async, [&] { return RunBootstrapRound(*self, o); });
  auto dials = [&] {
    uint64_t n = 0;
    for (const auto& p : peers) n += net_.dial_attempts(p->id());
    return n;
  };
  ASSERT_TRUE(testing::Eventually([&] { return dials() == kBootstrapRoundWorkers; }));
  // This wait is in real time: a seventeenth dial, if one were possible, gets the chance to start
  // before the count is checked again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dials(), kBootstrapRoundWorkers);  // the others wait for a worker
  // Every dial waits out its 10 s limit; the round is not over before the first ones end.
  clock_.Advance(kSeedDialLimit - 1ms);
  EXPECT_NE(done.wait_for(0ms), std::future_status::ready);
  // Sixteen workers need three waves for forty dials: 16, 16 and 8. Each wave's limit starts only
  // when the one before has ended, so a single jump would not do; small steps continue until the
  // round returns, after about 30 s of fake time.
  ASSERT_TRUE(testing::Eventually([&] {
    clock_.Advance(100ms);
    return done.wait_for(0ms) == std::future_status::ready;
  }));
  const BootstrapRoundResult r = done.get();
  EXPECT_EQ(r.found, 0);
  EXPECT_EQ(dials(), 40u);
  net_.ClearDialFaults();
}

}  // namespace
}  // namespace zovuduv::network
