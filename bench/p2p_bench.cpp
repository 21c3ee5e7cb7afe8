// On loopback, each beside plain TCP in the same run:
// - throughput of one Yamux stream over Noise; each iteration moves kChunk bytes one way and
//   waits for a one-byte ack;
// - the accept rate of kAccepts inbound connections that complete the whole upgrade
//   (multistream, Noise, Yamux), dialled by kDialers threads; each iteration counts from the
//   first dial until the listening host has registered the last connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/host.h"

namespace zovuduv::p2p {
namespace {

// Four benchmarks form two pairs, each setting a host-based path against bare sockets. In the
// throughput pair a sink on the receiving side counts bytes and answers once per chunk, so the two
// ends keep in step by count alone, with no framing. In the accept pair, Dial spreads the connects
// over threads and the benchmark reports its own elapsed time, which leaves teardown out of the
// figure. A failed setup or transfer step on the measuring side aborts the process through Check.
constexpr size_t kChunk = 64 << 20;  // bytes per iteration
// Must divide kChunk: 64 MiB / 1 MiB is 64 full writes, so a loop that adds whole buffers stops
// exactly on the chunk boundary.
constexpr size_t kWrite = 1 << 20;   // bytes per write call
constexpr char kSink[] = "/bench/sink/1.0.0";

// Unlike assert, this evaluates its argument in every build type, so callers can pass the system
// call itself.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

void BM_RawTcp(benchmark::State& state) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind");
  Check(::listen(lfd, 1) == 0, "listen");
  // The port was left 0, so bind picked a free one; getsockname writes it into sa for the connect
  // below.
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // One thread can connect and then accept, because the kernel completes the handshake into the
  // listen backlog.
  Check(::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "connect");
  const int sfd = ::accept(lfd, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::thread sink([sfd] {
    std::vector<uint8_t> buf(kWrite);
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(sfd, buf.data(), buf.size());
      if (n <= 0) return;
      got += static_cast<size_t>(n);
      if (got >= kChunk) {
        // Subtracting instead of zeroing carries bytes past the boundary into the next chunk:
        // kChunk + 100 leaves 100.
        got -= kChunk;
        const uint8_t ack = 1;
        // With MSG_NOSIGNAL a closed peer gives an error return, not a SIGPIPE that would end the
        // process.
        if (::send(sfd, &ack, 1, MSG_NOSIGNAL) != 1) return;
      }
    }
  });
  std::vector<uint8_t> data(kWrite, 0xab);
  for (auto _ : state) {
    for (size_t sent = 0; sent < kChunk;) {
      const ssize_t n = ::send(cfd, data.data(), data.size(), MSG_NOSIGNAL);
      Check(n > 0, "write");
      sent += static_cast<size_t>(n);
    }
    uint8_t ack;
    // Without this wait the clock could stop while data still sits in socket buffers.
    Check(::read(cfd, &ack, 1) == 1, "ack");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  ::shutdown(cfd, SHUT_RDWR);
  // The shutdown above ends the sink's blocking read; joining before the closes keeps the thread
  // from using a closed descriptor.
  sink.join();
  ::close(cfd);
  ::close(sfd);
  ::close(lfd);
}
// Wall time, because the sink's share of the work runs on another thread.
BENCHMARK(BM_RawTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_YamuxOverNoise(benchmark::State& state) {
  HostOptions opts;
  opts.listen_addrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
  auto a = NewTcpHost(PrivateKey::Generate().value(), opts);
  auto b = NewTcpHost(PrivateKey::Generate().value(), opts);
  Check(a.ok() && b.ok(), "hosts");
  (*b)->SetStreamHandler(kSink, [](std::shared_ptr<Stream> s) {
    std::vector<uint8_t> buf(kWrite);
    size_t got = 0;
    for (;;) {
      auto n = s->Read(buf);
      if (!n.ok()) return;
      got += *n;
      if (got >= kChunk) {
        got -= kChunk;
        const uint8_t ack = 1;
        if (!s->Write({&ack, 1}).ok()) return;
      }
    }
  });
  Check((*a)->Connect({(*b)->id(), (*b)->ListenAddrs()}).ok(), "connect");
  const std::string protos[] = {kSink};
  auto s = (*a)->NewStream((*b)->id(), protos);
  Check(s.ok(), "stream");
  std::vector<uint8_t> data(kWrite, 0xab);
  for (auto _ : state) {
    // A successful Write counts as the whole buffer, whereas the TCP loop adds what send returned.
    for (size_t sent = 0; sent < kChunk; sent += data.size()) {
      Check((*s)->Write(data).ok(), "write");
    }
    uint8_t ack;
    Check(ReadFull(**s, {&ack, 1}).ok(), "ack");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  (*s)->Close();
}
BENCHMARK(BM_YamuxOverNoise)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kAccepts = 1000;
constexpr int kDialers = 8;

// Both ends of every connection are in this process.
void RaiseFileLimit() {
  rlimit lim{};
  Check(::getrlimit(RLIMIT_NOFILE, &lim) == 0, "getrlimit");
  // Two descriptors per connection plus 512 spare: 2 * 1000 + 512 = 2512.
  const rlim_t want = 2 * kAccepts + 512;
  if (lim.rlim_cur < want) {
    // The soft limit can go no higher than the hard one. With a hard limit of 1024, setrlimit
    // succeeds but the second half of the check aborts.
    lim.rlim_cur = std::min(want, lim.rlim_max);
    Check(::setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= want, "RLIMIT_NOFILE");
  }
}

// Runs fn(i) for i in [0, kAccepts) on kDialers threads.
template <typename F>
void Dial(F fn) {
  // fetch_add hands each index to exactly one thread. Every thread draws one index too many before
  // it stops, so the counter ends at 1008.
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kDialers; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < kAccepts;) fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

void BM_AcceptRawTcp(benchmark::State& state) {
  RaiseFileLimit();
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind");
  Check(::listen(lfd, SOMAXCONN) == 0, "listen");
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Sized up front so that dialling threads write separate elements without a lock; accepted
  // belongs to the acceptor thread until it is joined.
  std::vector<int> clients(kAccepts, -1), accepted;
  accepted.reserve(kAccepts);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::thread acceptor([&] {
      while (accepted.size() < kAccepts) {
        const int fd = ::accept(lfd, nullptr, nullptr);
        Check(fd >= 0, "accept");
        accepted.push_back(fd);
      }
    });
    Dial([&](int i) {
      clients[i] = ::socket(AF_INET, SOCK_STREAM, 0);
      Check(::connect(clients[i], reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "connect");
    });
    acceptor.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (int& fd : clients) ::close(std::exchange(fd, -1));
    for (int fd : accepted) ::close(fd);
    // Left full, this would end the next round's acceptor loop before its first accept.
    accepted.clear();
  }
  state.counters["accepts_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kAccepts), benchmark::Counter::kIsRate);
  ::close(lfd);
}
BENCHMARK(BM_AcceptRawTcp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_AcceptUpgraded(benchmark::State& state) {
  RaiseFileLimit();
  HostOptions opts;
  opts.listen_addrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
  auto server = NewTcpHost(PrivateKey::Generate().value(), opts);
  opts.listen_addrs.clear();
  auto client = NewTcpHost(PrivateKey::Generate().value(), opts);
  Check(server.ok() && client.ok(), "hosts");
  // Declared after the hosts and so destroyed before them; the hosts are therefore closed
  // explicitly at the end, while the objects the callbacks capture still exist.
  std::mutex mu;
  std::condition_variable cv;
  int connected = 0, disconnected = 0;
  (*server)->Subscribe({[&](const ConnInfo&) {
                          std::lock_guard lock(mu);
                          if (++connected % kAccepts == 0) cv.notify_all();
                        },
                        [&](const ConnInfo&) {
                          std::lock_guard lock(mu);
                          if (++disconnected % kAccepts == 0) cv.notify_all();
                        }});
  // No peer ID: every dial makes a connection of its own.
  const AddrInfo target{PeerId(), (*server)->ListenAddrs()};
  // The counters are never reset, so each wait compares with a running total: round 3 waits for
  // 3000.
  int round = 0;
  for (auto _ : state) {
    ++round;
    const auto start = std::chrono::steady_clock::now();
    Dial([&](int) { Check((*client)->Connect(target).ok(), "connect"); });
    {
      std::unique_lock lock(mu);
      // A successful Connect speaks for the dialling side only. The predicate is tested before
      // sleeping, so a notification sent earlier is not missed.
      cv.wait(lock, [&] { return connected == round * kAccepts; });
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (*client)->ClosePeer((*server)->id());
    std::unique_lock lock(mu);
    // Untimed. It keeps rounds from overlapping, as the descriptor limit has room for the
    // connections of one round.
    cv.wait(lock, [&] { return disconnected == round * kAccepts; });
  }
  state.counters["accepts_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kAccepts), benchmark::Counter::kIsRate);
  (*client)->Close();
  (*server)->Close();
}
BENCHMARK(BM_AcceptUpgraded)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace zovuduv::p2p
