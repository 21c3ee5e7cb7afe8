// Crash safety of commits: failing and torn writes, failing flushes, power cuts at every step of
// a commit, and a process killed at random moments while it commits. After each, the file must
// open, pass the consistency check, and hold the last or the previous committed state, whole.
// The injected faults and power cuts run on in-memory files (the fault env replays what a disk
// could keep); the killed processes use real files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pagestore/db.h"
#include "pagestore/errors.h"
#include "pagestore/fault_env.h"
#include "pagestore/mem_env.h"
#include "pagestore/test_util.h"
#include "pagestore/tx.h"

namespace zovuduv::pagestore {
namespace {

// The state before the commit under test: 200 keys in two buckets. (Built once: the sweeps
// compare with it thousands of times.)
const Content& Before() {
  static const Content* const before = [] {
    auto* c = new Content;
    for (int i = 0; i < 200; ++i) {
      c->buckets["blocks"].values[util::Format("%08d", i)] = std::string(300 + i * 7, 'a' + i % 26);
    }
    c->buckets["meta"].values["height"] = "199";
    return c;
  }();
  return *before;
}

// The commit under test changes, deletes and adds keys, adds values of several pages (so the
// file and its mapping grow) and a nested bucket.
const Content& After() {
  static const Content* const after = [] {
    auto* c = new Content(Before());
    auto& blocks = c->buckets["blocks"].values;
    for (int i = 0; i < 200; i += 3) blocks[util::Format("%08d", i)] = "changed";
    for (int i = 1; i < 200; i += 5) blocks.erase(util::Format("%08d", i));
    for (int i = 200; i < 212; ++i) blocks[util::Format("%08d", i)] = std::string(9000 + i, 'z');
    c->buckets["meta"].values["height"] = "211";
    c->buckets["meta"].buckets["nested"].values["k"] = "v";
    return c;
  }();
  return *after;
}

// Applies what differs from `from` to `to` below bucket `b`.
util::Result<> Apply(Bucket* b, const Content& from, const Content& to) {
  for (const auto& [k, v] : from.values) {
    if (!to.values.contains(k)) ZV_RETURN_IF_ERROR(b->Delete(k));
  }
  for (const auto& [k, v] : to.values) {
    const auto it = from.values.find(k);
    if (it == from.values.end() || it->second != v) ZV_RETURN_IF_ERROR(b->Put(k, v));
  }
  for (const auto& [name, child] : to.buckets) {
    auto nb = b->CreateBucketIfNotExists(name);
    if (!nb.ok()) return nb.error();
    static const Content kNone;
    const auto it = from.buckets.find(name);
    ZV_RETURN_IF_ERROR(Apply(*nb, it == from.buckets.end() ? kNone : it->second, child));
  }
  return util::Ok();
}

struct Outcome {
  bool opened = false;
  std::string error;
  int state = -1;  // 0: before, 1: after
};

// Opens `path` of `env` (without injected faults) and tells which state it holds.
Outcome Inspect(Env* env, const std::string& path, bool no_freelist_sync) {
  Outcome out;
  Options o;
  o.env = env;
  o.no_freelist_sync = no_freelist_sync;
  auto db = DB::Open(path, 0600, &o);
  if (!db.ok()) {
    out.error = "open: " + db.error().message();
    return out;
  }
  out.opened = true;
  auto r = (*db)->View([&](Tx& tx) -> util::Result<> {
    for (const auto& e : tx.Check()) out.error += "check: " + e.message() + "\n";
    return util::Ok();
  });
  if (!r.ok()) out.error += "view: " + r.error().message();
  auto content = ReadDB(**db);
  if (!content.ok()) {
    out.error += "read: " + content.error().message();
    return out;
  }
  if (*content == Before()) {
    out.state = 0;
  } else if (*content == After()) {
    out.state = 1;
  } else {
    out.error += "a mix: " + Diff(*content, After());
  }
  return out;
}

struct Fault {
  std::string name;
  // Arms the env for the commit under test.
  std::function<void(FaultInjectionEnv&)> arm;
  CrashPlan plan;
};

class CommitFaultTest : public ::testing::TestWithParam<bool> {
 protected:
  // Runs the commit under test with `fault` armed, cuts the power, replays `plan`.
  void RunCase(const Fault& fault) {
    SCOPED_TRACE(fault.name);
    MemEnv disk;
    const std::string path = "/mem/blocks.db";
    FaultInjectionEnv env(&disk);
    Options o;
    o.env = &env;
    o.no_freelist_sync = GetParam();
    bool committed = false;
    {
      auto db = DB::Open(path, 0600, &o);
      ASSERT_TRUE(db.ok()) << db.error().message();
      ASSERT_TRUE(
          (*db)->Update([](Tx& tx) { return Apply(tx.RootBucket(), Content{}, Before()); }).ok());
      fault.arm(env);
      auto r = (*db)->Update([](Tx& tx) { return Apply(tx.RootBucket(), Before(), After()); });
      committed = r.ok();
      // The power goes: nothing more reaches the file, also not from closing.
      env.SetActive(false);
      (void)(*db)->Close();
    }
    env.SetActive(true);
    env.ClearFaults();
    ASSERT_TRUE(env.Crash(fault.plan).ok());
    const Outcome out = Inspect(&disk, path, GetParam());
    ASSERT_TRUE(out.opened) << out.error;
    EXPECT_EQ(out.error, "");
    // A commit that returned success is durable.
    if (committed) {
      EXPECT_EQ(out.state, 1);
    }
    ++states_[out.state + 1];
  }

  // How many cases ended in: a mix or failure, the old state, the new state.
  int states_[3] = {0, 0, 0};
};

// The number of changing operations (writes, flushes, truncations) of the commit under test.
uint64_t CountCommitOps(bool no_freelist_sync) {
  MemEnv disk;
  FaultInjectionEnv env(&disk);
  Options o;
  o.env = &env;
  o.no_freelist_sync = no_freelist_sync;
  auto db = DB::Open("/mem/x.db", 0600, &o);
  if (!db.ok()) return 0;
  if (!(*db)->Update([](Tx& tx) { return Apply(tx.RootBucket(), Content{}, Before()); }).ok()) {
    return 0;
  }
  auto count = [&] {
    return env.OpCount(FileOp::kWrite) + env.OpCount(FileOp::kSync) +
           env.OpCount(FileOp::kTruncate);
  };
  const uint64_t start = count();
  if (!(*db)->Update([](Tx& tx) { return Apply(tx.RootBucket(), Before(), After()); }).ok()) {
    return 0;
  }
  return count() - start;
}

// Whether the sweeps run variant `variant` at step `step`: all of them at stride 1; one in
// `stride` otherwise, shifted at each step, so that every variant still meets every stride-th
// step.
bool Sampled(uint64_t step, uint64_t variant) {
  static const uint64_t stride = static_cast<uint64_t>(SuiteSize(kCrashStrideVar, 1));
  return (step + variant) % stride == 0;
}

TEST_P(CommitFaultTest, FailedAndTornWritesAndFailedFlushes) {
  // Every write of the commit fails once, with every tearing and outcome.
  const uint64_t ops = CountCommitOps(GetParam());
  ASSERT_GT(ops, 3u);
  std::vector<Fault> faults;
  for (uint64_t n = 1; n <= ops; ++n) {
    uint64_t variant = 0;
    for (const uint64_t torn : {0, 1, 5}) {
      for (const bool keep : {false, true}) {
        if (!Sampled(n, variant++)) continue;
        faults.push_back(Fault{
            util::Format("write %d fails, %d sectors torn, %s", n, torn, keep ? "kept" : "lost"),
            [n, torn](FaultInjectionEnv& env) { env.FailNth(FileOp::kWrite, n, torn); },
            keep ? CrashPlan::KeepAll() : CrashPlan::DropAll()});
      }
    }
  }
  for (uint64_t n = 1; n <= 4; ++n) {
    for (const bool keep : {false, true}) {
      faults.push_back(Fault{util::Format("flush %d fails, %s", n, keep ? "kept" : "lost"),
                             [n](FaultInjectionEnv& env) { env.FailNth(FileOp::kSync, n); },
                             keep ? CrashPlan::KeepAll() : CrashPlan::DropAll()});
    }
  }
  for (const Fault& f : faults) {
    RunCase(f);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(states_[1], 0);
  EXPECT_GT(states_[2], 0);
}

TEST_P(CommitFaultTest, PowerCutAtEveryStepOfACommit) {
  const uint64_t ops = CountCommitOps(GetParam());
  ASSERT_GT(ops, 3u);
  std::vector<CrashPlan> plans = {CrashPlan::DropAll(), CrashPlan::KeepAll()};
  for (size_t keep = 1; keep <= 3; ++keep) plans.push_back(CrashPlan::KeepPrefix(keep, 3));
  for (uint64_t seed = 1; seed <= 6; ++seed) plans.push_back(CrashPlan::RandomSectors(seed, 0.5));
  for (uint64_t cut = 1; cut <= ops + 1; ++cut) {
    for (size_t p = 0; p < plans.size(); ++p) {
      if (!Sampled(cut, p)) continue;
      // Every changing operation from the cut on fails: the power is gone.
      auto arm = [cut](FaultInjectionEnv& env) {
        auto seen = std::make_shared<uint64_t>(0);
        env.SetHook([seen, cut](const FileOpInfo& op) {
          const bool changing =
              op.op == FileOp::kWrite || op.op == FileOp::kSync || op.op == FileOp::kTruncate;
          if (changing && ++*seen >= cut) return FaultDecision{true, 0};
          return FaultDecision{};
        });
      };
      RunCase(
          Fault{util::Format("cut at operation %d of %d, plan %d", cut, ops, p), arm, plans[p]});
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(states_[1], 0);
  EXPECT_GT(states_[2], 0);
}

INSTANTIATE_TEST_SUITE_P(FreeList, CommitFaultTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InMemory" : "Stored"; });

TEST(CommitFaultInProcessTest, AFailedFlushAfterTheMetaLeavesTheCommitVisible) {
  MemEnv disk;
  FaultInjectionEnv env(&disk);
  Options o;
  o.env = &env;
  o.no_freelist_sync = true;
  o.initial_mmap_size = 8 << 20;  // no remap, which would wait for the reader
  auto db = DB::Open("/mem/x.db", 0600, &o);
  ASSERT_TRUE(db.ok());
  (*db)->set_strict_mode(true);
  ASSERT_TRUE(
      (*db)->Update([](Tx& tx) { return Apply(tx.RootBucket(), Content{}, Before()); }).ok());
  // A reader of the old state stays open across the failed commit.
  std::unique_ptr<Tx> reader;
  std::thread([&] { reader = std::move((*db)->Begin(false)).value(); }).join();
  env.FailNth(FileOp::kSync, 2);  // the data pages' flush passes, the meta page's fails
  auto r = (*db)->Update([](Tx& tx) { return Apply(tx.RootBucket(), Before(), After()); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrInjectedFault());
  auto content = ReadDB(**db);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(Diff(*content, After()), "");
  // Later commits go on from it, and the reader's pages were not handed out meanwhile.
  ASSERT_TRUE((*db)->Update([](Tx& tx) { return tx.Bucket("meta")->Put("height", "212"); }).ok());
  EXPECT_EQ(Diff(ReadContent(reader->RootBucket()), Before()), "");
  std::thread([&] { ASSERT_TRUE(reader->Rollback().ok()); }).join();
}

// ---- A process killed while it commits ----

// The state after commit `n` of the child's loop: the last 40 heights, with values whose sizes
// cycle up to 96 KiB so that the file grows across several mapping sizes.
std::string HeightValue(uint64_t i) {
  return std::string(64 + (i * 7919) % (96 * 1024), static_cast<char>('a' + i % 26));
}

// Writes one byte to `ready_fd` after the first commit, so that a slow machine can't kill
// every child before it committed anything.
[[noreturn]] void ChildLoop(const std::string& path, int ready_fd) {
  Options o;
  o.no_freelist_sync = true;
  auto opened = DB::Open(path, 0600, &o);
  if (!opened.ok()) _exit(2);
  DB& db = **opened;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        (void)db.View([](Tx& tx) -> util::Result<> {
          if (Bucket* b = tx.Bucket("blocks"); b != nullptr) {
            Cursor c = b->Cursor();
            for (auto e = c.First(); e; e = c.Next()) {
            }
          }
          return util::Ok();
        });
      }
    });
  }
  for (;;) {
    auto r = db.Update([](Tx& tx) -> util::Result<> {
      auto blocks = tx.CreateBucketIfNotExists("blocks");
      if (!blocks.ok()) return blocks.error();
      auto meta = tx.CreateBucketIfNotExists("meta");
      if (!meta.ok()) return meta.error();
      uint64_t n = 0;
      ZV_ASSIGN_OR_RETURN(const std::optional<std::string_view> last, (*meta)->Get("last"));
      if (last) n = std::stoull(std::string(*last));
      ++n;
      ZV_RETURN_IF_ERROR((*blocks)->Put(util::Format("%016d", n), HeightValue(n)));
      if (n > 40) ZV_RETURN_IF_ERROR((*blocks)->Delete(util::Format("%016d", n - 40)));
      return (*meta)->Put("last", std::to_string(n));
    });
    if (!r.ok()) _exit(3);
    if (ready_fd >= 0) {
      (void)!write(ready_fd, "x", 1);
      close(ready_fd);
      ready_fd = -1;
    }
  }
}

TEST(KilledProcessTest, EveryKillLeavesAWholeCommittedState) {
  TempDir dir;
  const std::string path = dir.File("blocks.db");
  std::mt19937_64 rng(7);
  uint64_t last_seen = 0;
  const int rounds = SuiteSize(kKillRoundsVar, 200);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      ChildLoop(path, ready[1]);
    }
    close(ready[1]);
    char byte = 0;
    // EOF instead of the byte means the child ended early; the status check below reports it.
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 60000));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;

    Options o;
    o.no_freelist_sync = true;
    auto db = DB::Open(path, 0600, &o);
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_TRUE((*db)
                    ->View([&](Tx& tx) -> util::Result<> {
                      for (const auto& e : tx.Check()) ADD_FAILURE() << e.message();
                      Bucket* meta = tx.Bucket("meta");
                      if (meta == nullptr) return util::Ok();  // killed before the first commit
                      ZV_ASSIGN_OR_RETURN(const std::optional<std::string_view> last,
                                          meta->Get("last"));
                      if (!last) return util::Error("no last height");
                      const uint64_t n = std::stoull(std::string(*last));
                      EXPECT_GE(n, last_seen);
                      last_seen = n;
                      std::map<std::string, std::string> want;
                      for (uint64_t i = n > 40 ? n - 39 : 1; i <= n; ++i) {
                        want[util::Format("%016d", i)] = HeightValue(i);
                      }
                      std::map<std::string, std::string> got;
                      Cursor c = tx.Bucket("blocks")->Cursor();
                      for (auto e = c.First(); e; e = c.Next()) got[std::string(*e.key)] = *e.value;
                      EXPECT_TRUE(got == want) << "state of commit " << n << " is not whole";
                      return util::Ok();
                    })
                    .ok());
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_GT(last_seen, 0u);
}

}  // namespace
}  // namespace zovuduv::pagestore
