// The page store side by side with LMDB and SQLite 3 on the chain's workload, in one run, in
// one folder: 8-byte big-endian height keys, one value per write transaction with flushing on
// (2 KB small blocks and 1 MB full ones), a bulk load of 10,000 × 100 B in one transaction,
// random point reads each in its own read transaction (10,000 × 2 KB), once taking only the value's
// size and once also reading its first byte (a 2 KB value is on an LMDB overflow page, which a
// get that reads no byte of it never touches; here it lies in its leaf), and a full forward scan
// of 100,000 × 100 B; the load and the scan once more with this store's bucket filling its pages
// (fill fraction 1.0, for keys that only grow). LMDB runs in its durable default (flags 0: both
// flushes of a commit); SQLite in WAL mode with synchronous=FULL and one table keyed by height.
//
// Each round runs every workload on every store in turn; the table shows the median of three
// rounds in µs per operation, the bytes each commit hands to the kernel (wchar of
// /proc/self/io) and the ratio of this store to LMDB. The floor of a durable commit is the
// machine's cost of two flushes of one page each ("two flushes").
//
// The files live in $PAGESTORE_BENCH_DIR, else /tmp; flush figures need a real disk there.
// $PAGESTORE_BENCH_ROUNDS changes the number of rounds.
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pagestore/bucket.h"
#include "pagestore/db.h"
#include "pagestore/tx.h"

namespace zovuduv::pagestore {
namespace {

constexpr int kSmallCommits = 300;
constexpr int kLargeCommits = 40;
constexpr int kBulkCount = 10000;
constexpr size_t kBulkValue = 100;
constexpr int kGetSetSize = 10000;
constexpr int kGets = 200000;
constexpr int kScanSetSize = 100000;
constexpr int kScans = 5;
constexpr size_t kSmallValue = 2048;
constexpr size_t kLargeValue = 1 << 20;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "pagestore_bench: %s\n", what);
  std::abort();
}

// Reads one byte at `p` so that its page is touched; the read cannot be optimised away.
void ReadByte(const void* p) {
  const volatile char byte = *static_cast<const char*>(p);
  (void)byte;
}

std::string BenchDir() {
  const char* d = std::getenv("PAGESTORE_BENCH_DIR");
  std::string tmpl = std::string(d != nullptr ? d : "/tmp") + "/pagestore-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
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

// Bytes this process handed to write calls so far.
uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "wchar:") return value;
  }
  return 0;
}

using Clock = std::chrono::steady_clock;

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The values of a bulk load, made before the clock starts.
struct Dataset {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  Dataset(int n, size_t size) {
    for (int i = 0; i < n; ++i) {
      keys.push_back(HeightKey(static_cast<uint64_t>(i)));
      values.push_back(Value(size, static_cast<uint64_t>(i)));
    }
  }
};

// ---- The stores: open in a fresh folder, commit one value, load many in one transaction,
// read one key in a read transaction, scan everything in one. ----

class Store {
 public:
  virtual ~Store() = default;
  virtual void Commit(const std::string& key, const std::string& value) = 0;
  // `fill` is this store's fill fraction of the bucket (0: its default); the others have none.
  virtual void Load(const Dataset& d, double fill = 0) = 0;
  // The size of the value of `key` (0 when absent); with `read_value`, one byte of it is read.
  virtual size_t Get(const std::string& key, bool read_value) = 0;
  virtual size_t Scan() = 0;
};

class Dizez final : public Store {
 public:
  Dizez() {
    Options o;
    o.no_freelist_sync = true;  // as the block database opens it
    auto db = DB::Open(dir_ + "/blocks.db", 0600, &o);
    if (!db.ok()) Die("open");
    db_ = std::move(db).value();
    if (!db_->Update([](Tx& tx) -> util::Result<> {
              ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("blocks"));
              (void)b;
              return util::Ok();
            })
             .ok()) {
      Die("bucket");
    }
  }
  ~Dizez() override {
    (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  void Commit(const std::string& key, const std::string& value) override {
    if (!db_->Update([&](Tx& tx) { return tx.Bucket("blocks")->Put(key, value); }).ok()) {
      Die("commit");
    }
  }
  void Load(const Dataset& d, double fill) override {
    if (!db_->Update([&](Tx& tx) -> util::Result<> {
              Bucket* b = tx.Bucket("blocks");
              if (fill > 0) b->set_fill_percent(fill);
              for (size_t i = 0; i < d.keys.size(); ++i) {
                ZV_RETURN_IF_ERROR(b->Put(d.keys[i], d.values[i]));
              }
              return util::Ok();
            })
             .ok()) {
      Die("load");
    }
  }
  size_t Get(const std::string& key, bool read_value) override {
    size_t n = 0;
    if (!db_->View([&](Tx& tx) -> util::Result<> {
              ZV_ASSIGN_OR_RETURN(const std::optional<std::string_view> v,
                                  tx.Bucket("blocks")->Get(key));
              n = v ? v->size() : 0;
              if (read_value && n > 0) ReadByte(v->data());
              return util::Ok();
            })
             .ok()) {
      Die("get");
    }
    return n;
  }
  size_t Scan() override {
    size_t n = 0;
    if (!db_->View([&](Tx& tx) -> util::Result<> {
              Cursor c = tx.Bucket("blocks")->Cursor();
              for (auto e = c.First(); e; e = c.Next()) n += e.value->size();
              return util::Ok();
            })
             .ok()) {
      Die("scan");
    }
    return n;
  }

 private:
  std::string dir_ = BenchDir();
  std::unique_ptr<DB> db_;
};

class Lmdb final : public Store {
 public:
  Lmdb() {
    Check(mdb_env_create(&env_));
    Check(mdb_env_set_mapsize(env_, size_t{16} << 30));
    // The durable default: a commit flushes its data pages, then its meta page.
    Check(mdb_env_open(env_, dir_.c_str(), 0, 0600));
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn));
    Check(mdb_dbi_open(txn, nullptr, 0, &dbi_));
    Check(mdb_txn_commit(txn));
  }
  ~Lmdb() override {
    mdb_env_close(env_);
    std::filesystem::remove_all(dir_);
  }
  void Commit(const std::string& key, const std::string& value) override {
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn));
    Put(txn, key, value);
    Check(mdb_txn_commit(txn));
  }
  void Load(const Dataset& d, double) override {
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn));
    for (size_t i = 0; i < d.keys.size(); ++i) Put(txn, d.keys[i], d.values[i]);
    Check(mdb_txn_commit(txn));
  }
  size_t Get(const std::string& key, bool read_value) override {
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn));
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{};
    const int rc = mdb_get(txn, dbi_, &k, &v);
    if (read_value && rc == 0 && v.mv_size > 0) ReadByte(v.mv_data);
    mdb_txn_abort(txn);
    return rc == 0 ? v.mv_size : 0;
  }
  size_t Scan() override {
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn));
    MDB_cursor* c;
    Check(mdb_cursor_open(txn, dbi_, &c));
    MDB_val k{}, v{};
    size_t n = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      n += v.mv_size;
    }
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    return n;
  }

 private:
  static void Check(int rc) {
    if (rc != 0) Die(mdb_strerror(rc));
  }
  void Put(MDB_txn* txn, const std::string& key, const std::string& value) {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    Check(mdb_put(txn, dbi_, &k, &v, 0));
  }

  std::string dir_ = BenchDir();
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

class Sqlite final : public Store {
 public:
  Sqlite() {
    if (sqlite3_open((dir_ + "/blocks.sqlite").c_str(), &db_) != SQLITE_OK) Die("sqlite open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    // The height as the row id: SQLite's own fastest key.
    Exec("CREATE TABLE blocks (height INTEGER PRIMARY KEY, value BLOB NOT NULL)");
    Prepare("INSERT OR REPLACE INTO blocks (height, value) VALUES (?, ?)", &put_);
    Prepare("SELECT value FROM blocks WHERE height = ?", &get_);
    Prepare("SELECT height, value FROM blocks ORDER BY height", &scan_);
  }
  ~Sqlite() override {
    sqlite3_finalize(put_);
    sqlite3_finalize(get_);
    sqlite3_finalize(scan_);
    sqlite3_close(db_);
    std::filesystem::remove_all(dir_);
  }
  void Commit(const std::string& key, const std::string& value) override { Put(key, value); }
  void Load(const Dataset& d, double) override {
    Exec("BEGIN");
    for (size_t i = 0; i < d.keys.size(); ++i) Put(d.keys[i], d.values[i]);
    Exec("COMMIT");
  }
  size_t Get(const std::string& key, bool read_value) override {
    // Each statement outside BEGIN is a read transaction of its own.
    sqlite3_bind_int64(get_, 1, Height(key));
    size_t n = 0;
    if (sqlite3_step(get_) == SQLITE_ROW) {
      n = static_cast<size_t>(sqlite3_column_bytes(get_, 0));
      if (read_value && n > 0) ReadByte(sqlite3_column_blob(get_, 0));
    }
    sqlite3_reset(get_);
    return n;
  }
  size_t Scan() override {
    size_t n = 0;
    while (sqlite3_step(scan_) == SQLITE_ROW) {
      (void)sqlite3_column_blob(scan_, 1);
      n += static_cast<size_t>(sqlite3_column_bytes(scan_, 1));
    }
    sqlite3_reset(scan_);
    return n;
  }

 private:
  static sqlite3_int64 Height(const std::string& key) {
    uint64_t h = 0;
    for (const char c : key) h = (h << 8) | static_cast<uint8_t>(c);
    return static_cast<sqlite3_int64>(h);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sql);
  }
  void Prepare(const char* sql, sqlite3_stmt** stmt) {
    if (sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) != SQLITE_OK) Die(sql);
  }
  void Put(const std::string& key, const std::string& value) {
    sqlite3_bind_int64(put_, 1, Height(key));
    sqlite3_bind_blob(put_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(put_) != SQLITE_DONE) Die("sqlite insert");
    sqlite3_reset(put_);
  }

  std::string dir_ = BenchDir();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

// ---- The workloads ----

struct Sample {
  double micros = 0;        // per operation
  double bytes_per_op = 0;  // written per commit; 0 for reads
};

enum StoreKind { kDizez, kLmdb, kSqlite, kStores };
constexpr std::array<const char*, kStores> kStoreNames = {"this store", "LMDB", "SQLite"};

std::unique_ptr<Store> MakeStore(StoreKind kind) {
  switch (kind) {
    case kDizez:
      return std::make_unique<Dizez>();
    case kLmdb:
      return std::make_unique<Lmdb>();
    default:
      return std::make_unique<Sqlite>();
  }
}

Sample Commits(StoreKind kind, size_t size, int commits) {
  std::unique_ptr<Store> s = MakeStore(kind);
  const std::string v = Value(size, 1);
  // The first few commits grow the file from nothing: not the steady state.
  for (int i = 0; i < 4; ++i) s->Commit(HeightKey(static_cast<uint64_t>(i)), v);
  const uint64_t bytes = BytesWritten();
  const auto start = Clock::now();
  for (int i = 4; i < commits + 4; ++i) s->Commit(HeightKey(static_cast<uint64_t>(i)), v);
  return Sample{MicrosSince(start) / commits,
                static_cast<double>(BytesWritten() - bytes) / commits};
}

Sample Bulk(StoreKind kind, const Dataset& d, double fill) {
  std::unique_ptr<Store> s = MakeStore(kind);
  const uint64_t bytes = BytesWritten();
  const auto start = Clock::now();
  s->Load(d, fill);
  return Sample{MicrosSince(start), static_cast<double>(BytesWritten() - bytes)};
}

Sample Gets(StoreKind kind, const Dataset& d, bool read_value) {
  std::unique_ptr<Store> s = MakeStore(kind);
  s->Load(d);
  std::mt19937_64 rng(3);
  std::vector<const std::string*> keys;
  for (int i = 0; i < kGets; ++i) keys.push_back(&d.keys[rng() % d.keys.size()]);
  size_t bytes = 0;
  const auto start = Clock::now();
  for (const std::string* k : keys) bytes += s->Get(*k, read_value);
  const double micros = MicrosSince(start) / kGets;
  if (bytes != kGets * d.values[0].size()) Die("get missed");
  return Sample{micros, 0};
}

Sample Scans(StoreKind kind, const Dataset& d, double fill) {
  std::unique_ptr<Store> s = MakeStore(kind);
  s->Load(d, fill);
  (void)s->Scan();  // warm
  const auto start = Clock::now();
  for (int i = 0; i < kScans; ++i) {
    if (s->Scan() != d.keys.size() * d.values[0].size()) Die("scan missed");
  }
  return Sample{MicrosSince(start) / kScans, 0};
}

// One page written and flushed, twice: the least a durable commit can cost here.
Sample TwoFlushes() {
  const std::string dir = BenchDir();
  const int fd = open((dir + "/floor").c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) Die("open floor");
  const std::string page(4096, 'p');
  constexpr int kRuns = 300;
  const auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    if (pwrite(fd, page.data(), page.size(), static_cast<off_t>((i % 64 + 1) * 8192)) < 0 ||
        fdatasync(fd) != 0 || pwrite(fd, page.data(), page.size(), 0) < 0 || fdatasync(fd) != 0) {
      Die("flush");
    }
  }
  const double micros = MicrosSince(start) / kRuns;
  close(fd);
  std::filesystem::remove_all(dir);
  return Sample{micros, 0};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Main() {
  int rounds = 3;
  if (const char* r = std::getenv("PAGESTORE_BENCH_ROUNDS"); r != nullptr) {
    rounds = std::max(1, std::atoi(r));
  }
  const Dataset bulk(kBulkCount, kBulkValue);
  const Dataset gets(kGetSetSize, kSmallValue);
  const Dataset scans(kScanSetSize, kBulkValue);

  struct Row {
    const char* name;
    bool writes;
    std::function<Sample(StoreKind)> run;
    std::array<std::vector<Sample>, kStores> samples;
  };
  std::vector<Row> rows = {
      {"commit of one 2 KB value",
       true,
       [](StoreKind k) { return Commits(k, kSmallValue, kSmallCommits); },
       {}},
      {"commit of one 1 MB value",
       true,
       [](StoreKind k) { return Commits(k, kLargeValue, kLargeCommits); },
       {}},
      {"10,000 x 100 B in one transaction",
       true,
       [&](StoreKind k) { return Bulk(k, bulk, 0); },
       {}},
      {"point get, one read transaction",
       false,
       [&](StoreKind k) { return Gets(k, gets, false); },
       {}},
      {"point get, value read", false, [&](StoreKind k) { return Gets(k, gets, true); }, {}},
      {"scan of 100,000 values", false, [&](StoreKind k) { return Scans(k, scans, 0); }, {}},
      // Height keys only ever grow: a bucket of them may fill its pages (Bucket::fill_percent).
      {"10,000 x 100 B, fill 1.0", true, [&](StoreKind k) { return Bulk(k, bulk, 1.0); }, {}},
      {"scan of 100,000 values, fill 1.0",
       false,
       [&](StoreKind k) { return Scans(k, scans, 1.0); },
       {}},
  };
  std::vector<double> floor;
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round + 1, rounds);
    for (Row& row : rows) {
      for (int k = 0; k < kStores; ++k) {
        row.samples[static_cast<size_t>(k)].push_back(row.run(static_cast<StoreKind>(k)));
      }
    }
    floor.push_back(TwoFlushes().micros);
  }

  std::printf("median of %d interleaved rounds, µs per operation (bytes written per commit)\n",
              rounds);
  std::printf("%-36s %22s %22s %22s %8s\n", "workload", kStoreNames[0], kStoreNames[1],
              kStoreNames[2], "÷ LMDB");
  for (const Row& row : rows) {
    std::array<double, kStores> micros{};
    std::printf("%-36s", row.name);
    for (size_t k = 0; k < kStores; ++k) {
      std::vector<double> t, b;
      for (const Sample& s : row.samples[k]) {
        t.push_back(s.micros);
        b.push_back(s.bytes_per_op);
      }
      micros[k] = Median(t);
      char cell[64];
      if (row.writes) {
        std::snprintf(cell, sizeof cell, "%.2f (%.0f B)", micros[k], Median(b));
      } else {
        std::snprintf(cell, sizeof cell, "%.3f", micros[k]);
      }
      std::printf(" %22s", cell);
    }
    std::printf(" %7.2fx\n", micros[kDizez] / micros[kLmdb]);
  }
  std::printf("%-36s %22.2f\n", "two flushes of one page (floor)", Median(floor));
  return 0;
}

}  // namespace
}  // namespace zovuduv::pagestore

int main() { return zovuduv::pagestore::Main(); }
