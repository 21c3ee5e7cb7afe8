// Chain export on a database of small synthetic blocks (1,000,000 unless
// ZOVUDUV_BENCH_EXPORT_BLOCKS says otherwise):
//   ExportVsZlib     decode + JSON + gzip from one read transaction against gzip alone over the
//                    same lines already encoded, both at level 1 in the same run; `ratio` is
//                    export throughput / zlib-only throughput.
//   ExportHeap       growth of the heap in use during the export, for a tenth of the chain and
//                    the whole chain (flat when the writer streams).
//   CommandPeakRss   the export command's peak resident size for both sizes, sampled while it
//                    runs (this includes the pages of the mapped database file it touched).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/block/block.h"
#include "core/blockdb/blockdb.h"
#include "core/chainexport/chainexport.h"

extern char** environ;

namespace zovuduv::core {
namespace {

namespace fs = std::filesystem;

uint64_t ChainSize() {
  const char* v = std::getenv("ZOVUDUV_BENCH_EXPORT_BLOCKS");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : 1'000'000;
}

Block SmallBlock(uint64_t i) {
  Block b;
  b.index = i;
  b.timestamp = 1767323045 + static_cast<int64_t>(i) * 30;
  b.prev_hash = std::to_string(i * 2654435761u % 1000003) + "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  b.hash = std::to_string(i * 40503u % 1000033) + "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  b.miner_name = "node-" + std::to_string(i % 16);
  b.miner_address = "zide1406e05881e299367766d313e26c05564ec91bf7";
  b.validators = {"node-1", "node-2", "node-3"};
  b.validators_null = false;
  b.state_hash = b.hash.substr(0, 16);
  b.mine_time = 0.25;
  return b;
}

// One database per chain size, built once in a folder of the system's temp folder.
struct Chain {
  fs::path dir;
  std::shared_ptr<BlockDB> db;
};

Chain& ChainOf(uint64_t blocks) {
  static std::map<uint64_t, Chain> chains;
  Chain& c = chains[blocks];
  if (c.db) return c;
  c.dir = fs::temp_directory_path() / ("zovuduv-export-bench-" + std::to_string(blocks));
  fs::remove_all(c.dir);
  c.db = *BlockDB::Open(c.dir.string());
  std::vector<Block> batch;
  for (uint64_t i = 0; i < blocks; ++i) {
    batch.push_back(SmallBlock(i));
    if (batch.size() == 20000 || i + 1 == blocks) {
      if (!c.db->PutBatch(batch).ok()) std::abort();
      batch.clear();
    }
  }
  return c;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void ExportVsZlib(benchmark::State& state) {
  Chain& chain = ChainOf(ChainSize());
  // The same lines, encoded once beforehand.
  std::string lines;
  if (!chain.db
           ->ForEach([&](const Block& b) {
             lines += *EncodeBlock(b);
             lines += '\n';
             return util::Ok();
           })
           .ok()) {
    std::abort();
  }
  double export_s = 0, zlib_s = 0;
  uint64_t out_bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t n = 0;
    auto gz = *GzipWriter::Open(kFastestLevel, [&](std::string_view b) {
      n += b.size();
      return util::Ok();
    });
    ChainExportCount count;
    if (!chain.db
             ->View([&](pagestore::Tx& tx) { return WriteChainExportInTx(tx, gz.get(), &count); })
             .ok() ||
        !gz->Close().ok()) {
      std::abort();
    }
    auto t1 = std::chrono::steady_clock::now();
    if (gz->bytes_in() != lines.size()) std::abort();
    auto plain = *GzipWriter::Open(kFastestLevel, [&](std::string_view b) {
      benchmark::DoNotOptimize(b.data());
      return util::Ok();
    });
    if (!plain->Write(lines).ok() || !plain->Close().ok()) std::abort();
    auto t2 = std::chrono::steady_clock::now();
    export_s += Seconds(t1 - t0);
    zlib_s += Seconds(t2 - t1);
    out_bytes = n;
  }
  const double mb =
      static_cast<double>(lines.size()) / 1e6 * static_cast<double>(state.iterations());
  state.counters["export_MBps"] = mb / export_s;
  state.counters["zlib_MBps"] = mb / zlib_s;
  state.counters["ratio"] = zlib_s / export_s;
  state.counters["blocks"] = static_cast<double>(ChainSize());
  state.counters["gz_MB"] = static_cast<double>(out_bytes) / 1e6;
}
BENCHMARK(ExportVsZlib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void ExportHeap(benchmark::State& state) {
  const uint64_t blocks = ChainSize() / (state.range(0) == 0 ? 10 : 1);
  Chain& chain = ChainOf(blocks);
  size_t peak_growth = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const size_t base = mallinfo2().uordblks;
    size_t peak = base;
    auto gz = *GzipWriter::Open(kFastestLevel, [](std::string_view) { return util::Ok(); });
    ChainExportCount count;
    if (!chain.db
             ->View([&](pagestore::Tx& tx) {
               return WriteChainExportInTx(tx, gz.get(), &count, [&](const ChainExportCount& c) {
                 if (c.blocks % 256 == 0) peak = std::max(peak, mallinfo2().uordblks);
               });
             })
             .ok() ||
        !gz->Close().ok()) {
      std::abort();
    }
    peak_growth = peak - base;
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["heap_growth_KB"] = static_cast<double>(peak_growth) / 1024;
}
BENCHMARK(ExportHeap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// VmHWM (peak resident) and RssAnon (resident heap and stacks, without mapped file pages) of
// a running process in KiB; zeros when unreadable (it has ended).
struct Rss {
  long hwm_kb = 0;
  long anon_kb = 0;
};
Rss ReadRss(pid_t pid) {
  Rss r;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return r;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::sscanf(line, "VmHWM: %ld kB", &r.hwm_kb);
    std::sscanf(line, "RssAnon: %ld kB", &r.anon_kb);
  }
  std::fclose(f);
  return r;
}

void CommandPeakRss(benchmark::State& state) {
  const uint64_t blocks = ChainSize() / (state.range(0) == 0 ? 10 : 1);
  Chain& chain = ChainOf(blocks);
  // The command opens the database itself and waits while this process holds it.
  if (!chain.db->Close().ok()) std::abort();
  chain.db.reset();
  const std::string out = (chain.dir / "out.jsonl.gz").string();
  long max_rss_kb = 0, max_anon_kb = 0;
  for (auto _ : state) {
    std::vector<std::string> args = {ZOVUDUV_BINARY,     "export-chain", "--data-dir",
                                     chain.dir.string(), "--out",        out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    // The child's own high-water mark, read while it runs: the rusage of a spawned child
    // also carries this (large) process's peak from before the exec.
    int status = 0;
    for (;;) {
      const Rss rss = ReadRss(pid);
      max_rss_kb = std::max(max_rss_kb, rss.hwm_kb);
      max_anon_kb = std::max(max_anon_kb, rss.anon_kb);
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      ::usleep(2000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  }
  chain.db = *BlockDB::Open(chain.dir.string());
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["db_MB"] = static_cast<double>(fs::file_size(chain.dir / "blocks.db")) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(max_rss_kb) / 1024;
  state.counters["peak_anon_MB"] = static_cast<double>(max_anon_kb) / 1024;
}
BENCHMARK(CommandPeakRss)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace zovuduv::core
