// Block serving through the real API server: the bulk answer of 5,000 blocks of 100
// transactions each (`/api/blockchain/blocks?from=0&limit=5000`) and one epoch of 1,000 of
// them (gzip), both fetched by three clients at once over loopback, against reading the same
// stored values alone (three readers at once, each copying every value through a 1-MiB
// buffer) in the same run.
//
//   BulkVsStoredRead   served_MBps / read_MBps = `ratio` (goal >= 0.5), and the growth of
//                      the process's anonymous memory while serving against while reading
//   PlainServeVsStoredRead
//                      the least any server that copies the values can do on this machine:
//                      plain blocking loopback connections fed by a copy into a 1-MiB buffer
//   EpochVsStoredRead  as BulkVsStoredRead for the epoch (MB/s of the uncompressed list),
//   compressed
//                      for every request
//   EpochKeptVsStoredRead
//                      the same once the epoch's answer is kept (after its first download);
//                      the heap growth then holds the kept answer
//
// The transactions are synthetic (short signatures and keys, about 450 bytes a transaction in
// JSON): the routes splice stored values and never decode them, so only the byte count
// matters. The database is built once in the system's temp folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/chain_routes.h"
#include "api/server.h"
#include "core/block/block.h"
#include "core/blockdb/blockdb.h"
#include "core/transaction/transaction.h"

namespace zovuduv::api {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBlocks = 5000;
constexpr int kTxPerBlock = 100;
constexpr int kClients = 3;

core::Block BigBlock(uint64_t i) {
  core::Block b;
  b.index = i;
  b.timestamp = 1767323045 + static_cast<int64_t>(i) * 30;
  b.prev_hash = std::string(64, 'a');
  b.hash = std::string(64, 'b');
  b.miner_name = "node-" + std::to_string(i % 16);
  b.miner_address = "zide1406e05881e299367766d313e26c05564ec91bf7";
  b.transactions_null = false;
  for (int t = 0; t < kTxPerBlock; ++t) {
    core::Transaction tx;
    tx.type = "transfer";
    tx.from = "zide1406e05881e299367766d313e26c05564ec91bf7";
    tx.to = "zide9a2ea742e72d74485159d1eb20e1eec63f81650b";
    tx.amount = 1000 + static_cast<uint64_t>(t);
    tx.fee = 10;
    tx.timestamp = b.timestamp;
    tx.nonce = i * kTxPerBlock + static_cast<uint64_t>(t);
    tx.signature = std::string(128, 'c');
    tx.public_key = std::string(64, 'd');
    tx.hash = tx.CalculateHash();
    b.transactions.push_back(std::move(tx));
  }
  return b;
}

struct Store {
  fs::path dir;
  std::shared_ptr<core::BlockDB> db;
  uint64_t bytes = 0;  // stored JSON of all blocks
};

Store& TheStore() {
  static Store s = [] {
    Store st;
    st.dir = fs::temp_directory_path() / "zovuduv-chain-serving-bench";
    fs::remove_all(st.dir);
    st.db = *core::BlockDB::Open(st.dir.string());
    std::vector<core::Block> batch;
    for (uint64_t i = 0; i < kBlocks; ++i) {
      batch.push_back(BigBlock(i));
      if (batch.size() == 250 || i + 1 == kBlocks) {
        if (!st.db->PutBatch(batch).ok()) std::abort();
        batch.clear();
      }
    }
    (void)st.db->ForEachEncoded(0, kBlocks - 1, [&](uint64_t, std::string_view j) {
      st.bytes += j.size();
      return true;
    });
    return st;
  }();
  return s;
}

// The process's anonymous resident memory (heap and stacks, not the mapped database), from
// /proc/self/status: reading it takes no allocator lock, where mallinfo2() locks and walks
// every arena and so stalls the server it measures.
size_t AnonResidentBytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "RssAnon: %zu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb * 1024;
}

// Samples the anonymous memory every 2 ms while alive; `growth()` is the peak above the start.
class HeapSampler {
 public:
  HeapSampler() : base_(AnonResidentBytes()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), AnonResidentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~HeapSampler() { Stop(); }
  double Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return static_cast<double>(peak_.load() - std::min(base_, peak_.load())) / 1e6;
  }

 private:
  const size_t base_;
  std::atomic<size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Reads the stored values of [from, to] `kClients` times at once; returns the seconds.
double ReadStored(uint64_t from, uint64_t to) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  for (int c = 0; c < kClients; ++c) {
    readers.emplace_back([from, to] {
      std::vector<char> scratch(size_t{1} << 20);
      size_t at = 0;
      (void)TheStore().db->ForEachEncoded(from, to, [&](uint64_t, std::string_view j) {
        for (size_t off = 0; off < j.size();) {
          const size_t n = std::min(j.size() - off, scratch.size() - at);
          std::memcpy(scratch.data() + at, j.data() + off, n);
          off += n;
          at = (at + n) % scratch.size();
        }
        return true;
      });
      benchmark::DoNotOptimize(scratch.data());
    });
  }
  for (auto& r : readers) r.join();
  return Seconds(std::chrono::steady_clock::now() - t0);
}

// GET `target` on a fresh connection and read the whole answer; returns its size in bytes.
uint64_t FetchAll(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) std::abort();
  std::vector<char> buf(size_t{1} << 20);
  uint64_t total = 0;
  while (true) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return total;
}

// The API server with the two download forms over the bench store.
class Served {
 public:
  // `cache`: the epoch answers kept between requests; null: every request compresses.
  explicit Served(std::shared_ptr<EpochCache> cache) : epoch_cache_(std::move(cache)) {
    ServerOptions o;
    o.port = 0;
    o.bind_address = "127.0.0.1";
    o.data_dir = (TheStore().dir / "api").string();
    fs::create_directories(o.data_dir);
    server_ = std::make_unique<Server>(std::move(o));
    server_->Handle("/api/blockchain/blocks", Methods::kAny, [](const Request&, Response& res) {
      res.SetHeader("Content-Type", "application/json");
      res.StreamBody(StoredBlockListBody(Range(0, kBlocks - 1)));
    });
    server_->Handle("/api/blockchain/epoch", Methods::kAny, [this](const Request&, Response& res) {
      res.SetHeader("Content-Type", "application/json");
      res.SetHeader("Content-Encoding", "gzip");
      (void)SetEpochListBody(res, Range(0, kEpochBlocks - 1), 0, epoch_cache_.get());
    });
    if (!server_->Listen().ok()) std::abort();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~Served() {
    server_->GracefulShutdown();
    (void)serving_.get();
  }
  int port() const { return server_->port(); }

 private:
  static StoredBlockRange Range(uint64_t from, uint64_t last) {
    StoredBlockRange r;
    r.db = TheStore().db;
    r.from = from;
    r.last = last;
    r.max_blocks = last - from + 1;
    return r;
  }

  std::shared_ptr<EpochCache> epoch_cache_;
  std::unique_ptr<Server> server_;
  std::future<util::Result<>> serving_;
};

// Three clients fetch `target` at once; returns the seconds.
double FetchConcurrently(int port, const std::string& target, uint64_t* bytes) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<uint64_t>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(
        std::async(std::launch::async, [port, target] { return FetchAll(port, target); }));
  }
  for (auto& c : clients) *bytes = c.get();
  return Seconds(std::chrono::steady_clock::now() - t0);
}

void Compare(benchmark::State& state, const std::string& target, uint64_t last,
             std::shared_ptr<EpochCache> cache = nullptr) {
  Store& store = TheStore();
  Served served(cache);
  if (cache != nullptr) {
    uint64_t warm = 0;
    (void)FetchConcurrently(served.port(), target, &warm);  // as after the first download
  }
  uint64_t list_bytes = 0;
  (void)store.db->ForEachEncoded(0, last, [&](uint64_t, std::string_view j) {
    list_bytes += j.size();
    return true;
  });
  double read_s = 0, served_s = 0, read_heap = 0, served_heap = 0;
  uint64_t wire = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    {
      HeapSampler h;
      read_s += ReadStored(0, last);
      read_heap = std::max(read_heap, h.Stop());
    }
    ::malloc_trim(0);
    {
      HeapSampler h;
      served_s += FetchConcurrently(served.port(), target, &wire);
      served_heap = std::max(served_heap, h.Stop());
    }
  }
  const double mb =
      static_cast<double>(list_bytes) * kClients / 1e6 * static_cast<double>(state.iterations());
  state.counters["read_MBps"] = mb / read_s;
  state.counters["served_MBps"] = mb / served_s;
  state.counters["ratio"] = read_s / served_s;
  state.counters["list_MB"] = static_cast<double>(list_bytes) / 1e6;
  state.counters["wire_MB"] = static_cast<double>(wire) / 1e6;
  state.counters["read_heap_MB"] = read_heap;
  state.counters["served_heap_MB"] = served_heap;
}

// The least a server that copies the stored values into its own buffer can do here: three
// plain blocking loopback connections, each fed by one thread that copies every value into a
// 1-MiB buffer and sends it when full, against the same read of the stored values.
double PlainServe(uint64_t last) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  socklen_t len = sizeof addr;
  (void)::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  (void)::listen(lfd, kClients);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([lfd, last] {
      const int fd = ::accept(lfd, nullptr, nullptr);
      std::vector<char> buf(size_t{1} << 20);
      size_t at = 0;
      const auto flush = [&] {
        for (size_t off = 0; off < at;) {
          const ssize_t n = ::send(fd, buf.data() + off, at - off, 0);
          if (n <= 0) std::abort();
          off += static_cast<size_t>(n);
        }
        at = 0;
      };
      (void)TheStore().db->ForEachEncoded(0, last, [&](uint64_t, std::string_view j) {
        for (size_t off = 0; off < j.size();) {
          const size_t n = std::min(j.size() - off, buf.size() - at);
          std::memcpy(buf.data() + at, j.data() + off, n);
          off += n;
          at += n;
          if (at == buf.size()) flush();
        }
        return true;
      });
      flush();
      ::close(fd);
    });
    threads.emplace_back([port = addr.sin_port] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = port;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
      std::vector<char> buf(size_t{1} << 20);
      while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  ::close(lfd);
  return Seconds(std::chrono::steady_clock::now() - t0);
}

void PlainServeVsStoredRead(benchmark::State& state) {
  (void)TheStore();
  double read_s = 0, served_s = 0;
  for (auto _ : state) {
    read_s += ReadStored(0, kBlocks - 1);
    served_s += PlainServe(kBlocks - 1);
  }
  const double mb = static_cast<double>(TheStore().bytes) * kClients / 1e6 *
                    static_cast<double>(state.iterations());
  state.counters["read_MBps"] = mb / read_s;
  state.counters["served_MBps"] = mb / served_s;
  state.counters["ratio"] = read_s / served_s;
}
BENCHMARK(PlainServeVsStoredRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BulkVsStoredRead(benchmark::State& state) {
  Compare(state, "/api/blockchain/blocks?from=0&limit=5000", kBlocks - 1);
}
BENCHMARK(BulkVsStoredRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void EpochVsStoredRead(benchmark::State& state) {
  Compare(state, "/api/blockchain/epoch?epoch=0", kEpochBlocks - 1);
}
BENCHMARK(EpochVsStoredRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void EpochKeptVsStoredRead(benchmark::State& state) {
  Compare(state, "/api/blockchain/epoch?epoch=0", kEpochBlocks - 1, std::make_shared<EpochCache>());
}
BENCHMARK(EpochKeptVsStoredRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace zovuduv::api
