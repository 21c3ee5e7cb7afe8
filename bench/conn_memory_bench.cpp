// Resident memory of one TCP host with N connected peers, idle and after every peer sent
// kMessages echoed messages of kMessageSize over one stream (the second argument, when not
// zero, is the size of one further, large message, as a block sent in sync would be). The host runs
// in a child process of its own, so its resident set is its own; the peers run here. Counters
// (KiB):
// - host_idle: the host before any peer connected (the cost of one idle host);
// - rss_idle, rss_traffic: with the N peers connected, before and after the messages;
// - per_peer_idle, per_peer_traffic: (rss - host_idle) / N, the slope per connected peer.
// And a soak on the in-memory network with a driven clock: kSoakHosts hosts, all connected,
// each pinging and messaging a peer every simulated second for 30 minutes; the process's
// resident memory after 10 and after 30 minutes should have levelled off (growth_pct).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/host.h"
#include "p2p/mem_host.h"

namespace zovuduv::p2p {
namespace {

constexpr char kEcho[] = "/bench/echo/1.0.0";
constexpr int kMessages = 100;
constexpr size_t kMessageSize = 16 * 1024;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

double RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

void EchoStream(std::shared_ptr<Stream> s) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = s->Read(buf);
    if (!n.ok()) break;
    if (!s->Write(std::span(buf).first(*n)).ok()) return;
  }
  (void)s->CloseWrite();
}

// Starts the host in a child; returns its pid and listen port. The child lives until `ctl`
// closes.
pid_t StartHostProcess(uint16_t* port, int* ctl) {
  int to_parent[2], to_child[2];
  Check(::pipe(to_parent) == 0 && ::pipe(to_child) == 0, "pipe");
  const pid_t pid = ::fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    HostOptions opts;
    opts.listen_addrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
    opts.keepalive_interval = std::chrono::hours(24);
    auto host = NewTcpHost(PrivateKey::Generate().value(), opts);
    if (!host.ok()) ::_exit(1);
    (*host)->SetStreamHandler(kEcho, EchoStream);
    const std::string addr = (*host)->ListenAddrs().at(0).ToString();
    const uint16_t p = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind('/') + 1)));
    (void)!::write(to_parent[1], &p, sizeof p);
    char c;
    while (::read(to_child[0], &c, 1) > 0) {
    }
    ::_exit(0);  // the host's threads die with the process
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  Check(::read(to_parent[0], port, sizeof *port) == sizeof *port, "child port");
  ::close(to_parent[0]);
  *ctl = to_child[1];
  return pid;
}

void BM_HostMemoryPerPeer(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t large = static_cast<size_t>(state.range(1));
  rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  double host_idle = 0, rss_idle = 0, rss_traffic = 0;
  for (auto _ : state) {
    uint16_t port = 0;
    int ctl = -1;
    const pid_t pid = StartHostProcess(&port, &ctl);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host_idle = RssKiB(pid);
    const Multiaddr addr = Multiaddr::FromTcp("127.0.0.1", port).value();
    std::vector<std::unique_ptr<Host>> peers;
    PeerId hub;
    for (size_t i = 0; i < n; ++i) {
      HostOptions opts;
      opts.io_threads = 1;
      auto h = NewTcpHost(PrivateKey::Generate().value(), opts);
      Check(h.ok(), "peer host");
      auto id = (*h)->Connect({PeerId(), {addr}});
      Check(id.ok(), "connect");
      hub = *id;
      peers.push_back(std::move(h).value());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss_idle = RssKiB(pid);
    std::vector<std::thread> senders;
    const std::string protos[] = {kEcho};
    for (auto& p : peers) {
      senders.emplace_back([&, h = p.get()] {
        auto s = h->NewStream(hub, protos);
        Check(s.ok(), "stream");
        std::vector<uint8_t> msg(kMessageSize, 0x5a), back(kMessageSize);
        for (int m = 0; m < kMessages; ++m) {
          Check((*s)->Write(msg).ok(), "write");
          Check(ReadFull(**s, back).ok(), "echo");
        }
        if (large > 0) {
          std::vector<uint8_t> big(large, 0xa5), big_back(large);
          std::thread reader([&] { Check(ReadFull(**s, big_back).ok(), "large echo"); });
          Check((*s)->Write(big).ok(), "large write");
          reader.join();
        }
        (*s)->Close();
      });
    }
    for (auto& t : senders) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two idle ticks pass
    rss_traffic = RssKiB(pid);
    for (auto& p : peers) p->Close();
    ::close(ctl);
    ::waitpid(pid, nullptr, 0);
  }
  const double per = static_cast<double>(n);
  state.counters["host_idle_KiB"] = host_idle;
  state.counters["rss_idle_KiB"] = rss_idle;
  state.counters["rss_traffic_KiB"] = rss_traffic;
  state.counters["per_peer_idle_KiB"] = (rss_idle - host_idle) / per;
  state.counters["per_peer_traffic_KiB"] = (rss_traffic - host_idle) / per;
}
BENCHMARK(BM_HostMemoryPerPeer)
    ->Args({5, 0})
    ->Args({20, 0})
    ->Args({50, 0})
    ->Args({50, 1 << 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double SelfRssKiB() { return RssKiB(::getpid()); }

constexpr size_t kSoakHosts = 20;

void BM_SoakPlateau(benchmark::State& state) {
  double at10 = 0, at30 = 0;
  for (auto _ : state) {
    util::FakeClock clock;
    MemNetwork net(&clock);
    std::vector<std::unique_ptr<Host>> hosts;
    for (size_t i = 0; i < kSoakHosts; ++i) {
      HostOptions opts;
      opts.clock = &clock;
      opts.conn_manager = {20, 40, std::chrono::seconds(60)};
      auto h = net.NewHost(opts);
      Check(h.ok(), "mem host");
      (*h)->SetStreamHandler(kEcho, EchoStream);
      hosts.push_back(std::move(h).value());
    }
    for (size_t i = 0; i < kSoakHosts; ++i) {
      for (size_t j = i + 1; j < kSoakHosts; ++j) {
        Check(hosts[i]->Connect({hosts[j]->id(), hosts[j]->ListenAddrs()}).ok(), "connect");
      }
    }
    const std::string protos[] = {kEcho};
    std::vector<uint8_t> msg(kMessageSize, 0x5a), back(kMessageSize);
    for (int second = 1; second <= 30 * 60; ++second) {
      for (size_t i = 0; i < kSoakHosts; ++i) {
        Host& to = *hosts[(i + 1 + static_cast<size_t>(second) % (kSoakHosts - 1)) % kSoakHosts];
        Check(Ping(*hosts[i], to.id()).ok(), "ping");
        auto s = hosts[i]->NewStream(to.id(), protos);
        Check(s.ok(), "stream");
        Check((*s)->Write(msg).ok() && ReadFull(**s, back).ok(), "message");
        (*s)->Close();
      }
      clock.Advance(std::chrono::seconds(1));
      if (second == 10 * 60) at10 = SelfRssKiB();
    }
    at30 = SelfRssKiB();
  }
  state.counters["rss_10min_KiB"] = at10;
  state.counters["rss_30min_KiB"] = at30;
  state.counters["growth_pct"] = 100.0 * (at30 - at10) / at10;
}
BENCHMARK(BM_SoakPlateau)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zovuduv::p2p
