#include "network/bootstrap.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/test_support.h"
#include "p2p/mem_host.h"

namespace zovuduv::network {
namespace {

using namespace std::chrono_literals;

class BootstrapListTest : public ::testing::Test {
 protected:
  std::unique_ptr<p2p::Host> NewHost(std::vector<std::string> listen = {}) {
    p2p::HostOptions o;
    o.clock = &clock_;
    for (const auto& l : listen) o.listen_addrs.push_back(p2p::Multiaddr::Parse(l).value());
    return net_.NewHost(o).value();
  }
  static std::string Text(const p2p::Host& h, size_t i = 0) {
    return h.ListenAddrs().at(i).WithPeerId(h.id()).ToString();
  }

  util::FakeClock clock_;
  p2p::MemNetwork net_{&clock_};
};

TEST_F(BootstrapListTest, TextsOfOnePeerDialItOnceWithAllAddresses) {
  auto self = NewHost();
  auto target = NewHost({"/ip4/10.9.1.1/tcp/4001", "/ip4/10.9.1.2/tcp/4001"});
  ASSERT_EQ(target->ListenAddrs().size(), 2u);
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
  for (const Case c : {Case{2, 1}, Case{-1, 0}}) {
    SCOPED_TRACE(c.failures);
    auto self = NewHost();
    auto target = NewHost();
    net_.FailDials(target->id(), c.failures);
    const std::vector<std::string> texts = {Text(*target)};
    const int idle = clock_.sleepers();  // the hosts' own timers
    auto done = std::async(std::launch::async,
                           [&] { return ConnectToBootstrapList(*self, texts, "n1", &clock_); });
    uint64_t dials = 0;
    for (auto pause : {100ms, 200ms}) {
      // The n-th dial has failed and its pause has begun.
      ++dials;
      ASSERT_TRUE(testing::Eventually([&] {
        return net_.dial_attempts(target->id()) == dials && clock_.sleepers() == idle + 1;
      }));
      clock_.Advance(pause - 1ms);
      EXPECT_EQ(net_.dial_attempts(target->id()), dials);  // still pausing
      clock_.Advance(1ms);
    }
    EXPECT_EQ(done.get(), c.want_connected);
    EXPECT_EQ(net_.dial_attempts(target->id()), 3u);
    EXPECT_EQ(self->IsConnected(target->id()), c.want_connected == 1);
    net_.ClearDialFaults();
  }
}

}  // namespace
}  // namespace zovuduv::network
