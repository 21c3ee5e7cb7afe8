// The proof-of-stake history read (`limit` 288, the dashboard's default) from a file of
// 1,000,000 records beside the same read from a file of 288 records, in the same run. The files
// are written once per run in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "api/pos_history.h"
#include "bench/ratio_reporter.h"
#include "bench/shared_fixture.h"

namespace zovuduv::api {
namespace {

constexpr int kLimit = 288;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

// A folder whose history holds `lines` records of three nodes each.
struct HistoryDir {
  std::string dir;
  explicit HistoryDir(int lines) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/poshist-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    std::filesystem::create_directories(dir + "/pos_history");
    std::ofstream out(dir + "/pos_history/pos_snapshots.jsonl", std::ios::binary);
    std::vector<boost::json::object> infos;
    for (const char* name : {"alpha", "bravo", "charlie"}) {
      boost::json::object o;
      o["name"] = name;
      o["role"] = "validator";
      o["pool_score"] = 61;
      o["is_mining"] = true;
      infos.push_back(o);
    }
    for (int i = 1; i <= lines; ++i) {
      for (auto& o : infos) o["chain_height"] = i;
      out << BuildPoSHistorySnapshot(static_cast<uint64_t>(i), 1'700'000'000 + i, infos) << '\n';
    }
    if (!out) Die("write");
  }
  ~HistoryDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

struct Small : HistoryDir {
  Small() : HistoryDir(kLimit) {}
};
struct Large : HistoryDir {
  Large() : HistoryDir(1'000'000) {}
};

template <typename Dir>
void BM_Read(benchmark::State& state) {
  const PoSHistory history(bench::SharedFixture<Dir>().dir, nullptr);
  for (auto _ : state) {
    const std::vector<std::string> got = history.Read(kLimit);
    if (got.size() != static_cast<size_t>(kLimit)) Die("short read");
    benchmark::DoNotOptimize(got.data());
  }
}
BENCHMARK_TEMPLATE(BM_Read, Small)->Name("BM_Read288Of288")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Read, Large)->Name("BM_Read288Of1000000")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zovuduv::api

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zovuduv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  const auto small = t.find("BM_Read288Of288");
  const auto large = t.find("BM_Read288Of1000000");
  if (small != t.end() && large != t.end() && small->second > 0) {
    std::printf("read 288 of 1,000,000 lines / of 288 lines: %.2fx (goal <= 2x)\n",
                large->second / small->second);
  }
  benchmark::Shutdown();
  return 0;
}
