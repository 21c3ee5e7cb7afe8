// The page store against SQLite 3 on the chain's workload: 8-byte big-endian height keys, one
// value per write transaction with flushing on (1 MB full blocks and 2 KB small ones), random
// point reads and a full forward scan of 10,000 values. SQLite runs in WAL mode with
// synchronous=FULL and one table keyed by height. The floor of a commit is the machine's cost
// of two flushes (a commit flushes its data pages, then its meta page): BM_TwoFsyncs.
//
// The files live in $PAGESTORE_BENCH_DIR, else /tmp; flush figures need a real disk there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "pagestore/bucket.h"
#include "pagestore/db.h"
#include "pagestore/tx.h"

namespace zovuduv::pagestore {
namespace {

constexpr int kReadSetSize = 10000;
constexpr size_t kSmallValue = 2048;

std::string BenchDir() {
  const char* d = std::getenv("PAGESTORE_BENCH_DIR");
  std::string tmpl = std::string(d != nullptr ? d : "/tmp") + "/pagestore-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::string HeightKey(uint64_t h) {
  std::string k(8, '\0');
  for (int i = 7; i >= 0; --i) {
    k[static_cast<size_t>(i)] = static_cast<char>(h & 0xFF);
    h >>= 8;
  }
  return k;
}

std::string Value(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string v(size, '\0');
  for (char& c : v) c = static_cast<char>('a' + rng() % 26);
  return v;
}

// ---- The page store ----

struct Dizez {
  std::string dir = BenchDir();
  std::unique_ptr<DB> db;

  Dizez() {
    Options o;
    o.no_freelist_sync = true;  // as the block database opens it
    db = std::move(DB::Open(dir + "/blocks.db", 0600, &o)).value();
    if (!db->Update([](Tx& tx) {
             return tx.CreateBucketIfNotExists("blocks").ok()
                        ? util::Ok()
                        : util::Result<>(util::Error("bucket"));
           }).ok()) {
      std::abort();
    }
  }
  ~Dizez() {
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
  bool Put(uint64_t h, const std::string& v) {
    return db->Update([&](Tx& tx) { return tx.Bucket("blocks")->Put(HeightKey(h), v); }).ok();
  }
  void Fill(int n, size_t size) {
    (void)db->Update([&](Tx& tx) -> util::Result<> {
      for (int i = 0; i < n; ++i) {
        ZV_RETURN_IF_ERROR(tx.Bucket("blocks")->Put(HeightKey(i), Value(size, i)));
      }
      return util::Ok();
    });
  }
};

void BM_DizezCommit(benchmark::State& state) {
  Dizez s;
  const std::string v = Value(static_cast<size_t>(state.range(0)), 1);
  uint64_t h = 0;
  for (auto _ : state) {
    if (!s.Put(h++, v)) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DizezCommit)->Arg(kSmallValue)->Arg(1 << 20)->UseRealTime()->MinTime(2.0);

void BM_DizezPointRead(benchmark::State& state) {
  Dizez s;
  s.Fill(kReadSetSize, kSmallValue);
  std::mt19937_64 rng(3);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string key = HeightKey(rng() % kReadSetSize);
    (void)s.db->View([&](Tx& tx) -> util::Result<> {
      ZV_ASSIGN_OR_RETURN(const std::optional<std::string_view> v, tx.Bucket("blocks")->Get(key));
      bytes += v ? v->size() : 0;
      return util::Ok();
    });
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DizezPointRead)->UseRealTime();

void BM_DizezScan(benchmark::State& state) {
  Dizez s;
  s.Fill(kReadSetSize, kSmallValue);
  for (auto _ : state) {
    size_t n = 0;
    (void)s.db->View([&](Tx& tx) -> util::Result<> {
      Cursor c = tx.Bucket("blocks")->Cursor();
      for (auto e = c.First(); e; e = c.Next()) n += e.value->size();
      return util::Ok();
    });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kReadSetSize);
}
BENCHMARK(BM_DizezScan)->UseRealTime();

// ---- SQLite ----

struct Sqlite {
  std::string dir = BenchDir();
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* scan = nullptr;

  Sqlite() {
    if (sqlite3_open((dir + "/blocks.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    // The height as the row id: SQLite's own fastest key.
    Exec("CREATE TABLE blocks (height INTEGER PRIMARY KEY, value BLOB NOT NULL)");
    Prepare("INSERT OR REPLACE INTO blocks (height, value) VALUES (?, ?)", &put);
    Prepare("SELECT value FROM blocks WHERE height = ?", &get);
    Prepare("SELECT height, value FROM blocks ORDER BY height", &scan);
  }
  ~Sqlite() {
    sqlite3_finalize(put);
    sqlite3_finalize(get);
    sqlite3_finalize(scan);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void Prepare(const char* sql, sqlite3_stmt** stmt) {
    if (sqlite3_prepare_v2(db, sql, -1, stmt, nullptr) != SQLITE_OK) std::abort();
  }
  bool Put(uint64_t h, const std::string& v) {
    sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(h));
    sqlite3_bind_blob(put, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    const bool ok = sqlite3_step(put) == SQLITE_DONE;
    sqlite3_reset(put);
    return ok;
  }
  void Fill(int n, size_t size) {
    Exec("BEGIN");
    for (int i = 0; i < n; ++i) Put(i, Value(size, i));
    Exec("COMMIT");
  }
};

void BM_SqliteCommit(benchmark::State& state) {
  Sqlite s;
  const std::string v = Value(static_cast<size_t>(state.range(0)), 1);
  uint64_t h = 0;
  for (auto _ : state) {
    if (!s.Put(h++, v)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SqliteCommit)->Arg(kSmallValue)->Arg(1 << 20)->UseRealTime()->MinTime(2.0);

void BM_SqlitePointRead(benchmark::State& state) {
  Sqlite s;
  s.Fill(kReadSetSize, kSmallValue);
  std::mt19937_64 rng(3);
  size_t bytes = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(s.get, 1, static_cast<sqlite3_int64>(rng() % kReadSetSize));
    if (sqlite3_step(s.get) == SQLITE_ROW) bytes += sqlite3_column_bytes(s.get, 0);
    sqlite3_reset(s.get);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqlitePointRead)->UseRealTime();

void BM_SqliteScan(benchmark::State& state) {
  Sqlite s;
  s.Fill(kReadSetSize, kSmallValue);
  for (auto _ : state) {
    size_t n = 0;
    while (sqlite3_step(s.scan) == SQLITE_ROW) {
      n += static_cast<size_t>(sqlite3_column_bytes(s.scan, 1));
      benchmark::DoNotOptimize(sqlite3_column_blob(s.scan, 1));
    }
    sqlite3_reset(s.scan);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kReadSetSize);
}
BENCHMARK(BM_SqliteScan)->UseRealTime();

// ---- The floor ----

// One 4 KiB page write and a flush, twice: the least a durable commit can cost here.
void BM_TwoFsyncs(benchmark::State& state) {
  const std::string dir = BenchDir();
  const int fd = open((dir + "/floor").c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) std::abort();
  const std::string page(4096, 'p');
  uint64_t i = 0;
  for (auto _ : state) {
    if (pwrite(fd, page.data(), page.size(), static_cast<off_t>((i++ % 64) * 8192)) < 0 ||
        fdatasync(fd) != 0 || pwrite(fd, page.data(), page.size(), 4096) < 0 ||
        fdatasync(fd) != 0) {
      state.SkipWithError("flush failed");
    }
  }
  close(fd);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoFsyncs)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace zovuduv::pagestore
