// The block database download of a fast sync: a 1 GiB synthetic block database, gzip level 1,
// served over loopback by a plain socket server and streamed by the download into a file,
// beside the floor of inflating the same gzip bytes from memory and writing them to a file in
// the same 256 KiB pieces. The download's peak memory growth (the process's high-water mark
// after resetting it) is reported as a counter; the stream must not hold the body.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "core/chainexport/chainexport.h"
#include "core/fastsync/fast_sync.h"
#include "util/format.h"

namespace zovuduv::core {
namespace {

constexpr uint64_t kDbBytes = uint64_t{1} << 30;

// Page-store-like content: block JSON text with hashes, addresses and amounts, compressible
// about as far as a real block database.
struct Payload {
  std::string gz;
  Payload() {
    auto w = GzipWriter::Open(kFastestLevel, [this](std::string_view b) {
      gz.append(b);
      return util::Ok();
    });
    if (!w.ok()) std::abort();
    std::mt19937_64 rng(7);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string page;
    uint64_t made = 0;
    for (uint64_t i = 0; made < kDbBytes; ++i) {
      page.clear();
      while (page.size() < 4096) {
        std::string hash(64, '0');
        for (char& c : hash) c = kHex[rng() & 15];
        page += util::Format(
            R"({"index":%d,"hash":"%s","miner_address":"zide%s","amount":%d,"fee":1000},)", i, hash,
            hash.substr(0, 40), rng() % 100000000);
      }
      page.resize(std::min<uint64_t>(4096, kDbBytes - made));
      if (!(*w)->Write(page).ok()) std::abort();
      made += page.size();
    }
    if (!(*w)->Close().ok()) std::abort();
  }
};

Payload& Data() {
  static Payload* p = new Payload();
  return *p;
}

// Answers every connection with the whole gzip body.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        const std::string& gz = Data().gz;
        const std::string head = util::Format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: %d\r\n"
            "X-Uncompressed-Size: %d\r\nConnection: close\r\n\r\n",
            gz.size(), kDbBytes);
        Send(c, head);
        Send(c, gz);
        ::close(c);
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  static void Send(int fd, std::string_view d) {
    while (!d.empty()) {
      const ssize_t n = ::send(fd, d.data(), std::min<size_t>(d.size(), 1 << 20), MSG_NOSIGNAL);
      if (n <= 0) return;
      d.remove_prefix(static_cast<size_t>(n));
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string TempPath(const char* what) {
  return (std::filesystem::temp_directory_path() /
          util::Format("zovuduv-fastsync-bench-%s-%d", what, ::getpid()))
      .string();
}

int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  }
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_FastSyncDownload(benchmark::State& state) {
  Data();
  Server server;
  FastSync sync(FastSyncOptions{});
  const std::string url = util::Format("http://127.0.0.1:%d/api/snapshot/blocks", server.port());
  const std::string path = TempPath("download");
  int64_t growth = 0;
  for (auto _ : state) {
    ResetPeak();
    const int64_t before = StatusKiB("VmRSS:");
    util::Result<> r = sync.DownloadGzipFile(url, path, kMaxBlockDBDownloadBytes);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    growth = std::max(growth, StatusKiB("VmHWM:") - before);
  }
  std::filesystem::remove(path);
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDbBytes));
}
BENCHMARK(BM_FastSyncDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The floor: the same gzip bytes inflated from memory into a file, 256 KiB at a time.
void BM_InflateFromMemoryToFile(benchmark::State& state) {
  const std::string& gz = Data().gz;
  const std::string path = TempPath("floor");
  std::string out(kDownloadPiece, '\0');
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    z_stream z{};
    if (fd < 0 || inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) std::abort();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(std::min<size_t>(gz.size(), 1u << 30));
    size_t fed = z.avail_in;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (z.avail_in == 0 && fed < gz.size()) {
        z.avail_in = static_cast<uInt>(std::min<size_t>(gz.size() - fed, 1u << 30));
        fed += z.avail_in;
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) std::abort();
      const size_t n = out.size() - z.avail_out;
      if (::write(fd, out.data(), n) != static_cast<ssize_t>(n)) std::abort();
    }
    inflateEnd(&z);
    ::fsync(fd);
    ::close(fd);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDbBytes));
}
BENCHMARK(BM_InflateFromMemoryToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  const auto floor = t.find("BM_InflateFromMemoryToFile/iterations:3/real_time");
  const auto dl = t.find("BM_FastSyncDownload/iterations:3/real_time");
  if (floor != t.end() && dl != t.end() && dl->second > 0) {
    std::printf("\nthroughput of the download beside the floor: %.2fx\n",
                floor->second / dl->second);
  }
  std::printf("gzip body %.1f MiB for %.1f MiB of data\n",
              static_cast<double>(Data().gz.size()) / (1 << 20),
              static_cast<double>(kDbBytes) / (1 << 20));
  benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace zovuduv::core

int main(int argc, char** argv) { return zovuduv::core::Main(argc, argv); }
