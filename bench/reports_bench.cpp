// The discovery report's probes: a build with five unanswering discovery bases beside one with a
// single such base. The probes run at once, so both builds wait about one probe time.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "reports/reports.h"

namespace {

// A loopback listener that never accepts: connections complete in the backlog and no answer
// ever comes.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BlackHole() { ::close(fd_); }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

void BM_DiscoveryBlackHoledBases(benchmark::State& state) {
  std::vector<std::unique_ptr<BlackHole>> holes;
  std::vector<std::string> bases;
  for (int i = 0; i < state.range(0); ++i) {
    holes.push_back(std::make_unique<BlackHole>());
    bases.push_back(holes.back()->base());
  }
  zovuduv::reports::ReportDeps d;
  d.discovery.seed_bases = [] { return std::vector<std::string>{}; };
  d.discovery.discovery_bases = [bases] { return bases; };
  d.discovery.bootstrap_peers = [] { return std::vector<std::string>{}; };
  zovuduv::reports::Reports reports(std::move(d));
  for (auto _ : state) {
    benchmark::DoNotOptimize(reports.DiscoveryStatus());
  }
}
BENCHMARK(BM_DiscoveryBlackHoledBases)
    ->Arg(1)
    ->Arg(5)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
