// `txpool.json`: background saves, loading at start, damaged files, write failures, crashes
// in the middle of a save and saves racing with admissions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/txpool/txpool.h"
#include "core/txpool/txpool_test_support.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"
#include "util/file.h"

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Runs pools against a temporary folder and compares the bytes of the saved file with the text
// that Encoded builds from the expected list. Saves run in the background, so a test changes the
// list, calls WaitForSaves and only then reads the file; for loading, it puts a file in place
// first and then calls Load. The pools share one clock that moves only when a test advances it, so
// ages are exact to the second. Beyond single-threaded use, one test kills a forked child amid its
// saves, and another lets several threads add and remove while a reader selects.
class TxPoolFileTest : public testing::TxPoolWallets {
 protected:
  std::string FilePath() const { return dir_.File(std::string(kTxPoolFile)); }
  std::string FileText() const {
    const util::Result<std::string> text = util::ReadFile(FilePath());
    // No encoded list can equal this text, so a file that can't be read fails the comparison with
    // a readable value.
    return text.ok() ? *text : "<missing>";
  }
  // ASSERT_TRUE returns without a value when it fails, so this helper has to be void.
  void PutFile(std::string_view text) const {
    ASSERT_TRUE(util::WriteFileAtomic(FilePath(), text).ok());
  }
  static std::string Encoded(const std::vector<Transaction>& txs) {
    std::string out = "[";
    for (const Transaction& tx : txs) {
      // The text is longer than the opening bracket only after the first entry, so no comma leads
      // the list and an empty list gives "[]".
      if (out.size() > 1) out += ",";
      out += EncodeTransaction(tx);
    }
    return out + "]";
  }
  // Names in the folder other than `txpool.json` (left-over temporary files).
  std::vector<std::string> StrayFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename() != kTxPoolFile) out.push_back(e.path().filename());
    }
    return out;
  }

  // Pools take this clock by address; as a fixture member it outlives the pools local to a test
  // body.
  util::FakeClock clock_{testing::kStartTime};
  testsupport::TempDir dir_{"txpool"};
};

TEST_F(TxPoolFileTest, RestartReloadsTheList) {
  const Transaction a = Signed(*wallet_, kTxTransfer, 1);
  const Transaction b = Signed(*wallet_, kTxTransfer, 2);
  const Transaction c = Signed(*wallet_, kTxTransfer, 3);
  {
    TxPool pool(dir_.path(), &clock_);
    for (const Transaction* tx : {&a, &b, &c}) ASSERT_TRUE(pool.AddTransaction(*tx));
    // Taking out the middle one shows that the rest close up in their old order: a, c.
    pool.RemoveTransactions(std::vector<Transaction>{b});
    // No wait here: destroying the pool finishes its saves.
  }
  EXPECT_EQ(FileText(), Encoded({a, c}));  // compact, in list order
  struct stat st {};
  ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  TxPool restarted(dir_.path(), &clock_);
  util::ScopedConsoleCapture capture;
  restarted.Load();
  EXPECT_EQ(capture.text(), "[TxPool] 2 pending TXs geladen, 0 ungueltige uebersprungen\n");
  EXPECT_EQ(restarted.Pending(), (std::vector<Transaction>{a, c}));
  EXPECT_FALSE(util::FileExists(FilePath()));

  // Load has removed the file, so this save must write the loaded entries as well as the new one.
  ASSERT_TRUE(restarted.AddTransaction(b));
  restarted.WaitForSaves();
  EXPECT_EQ(FileText(), Encoded({a, c, b}));
}

TEST_F(TxPoolFileTest, LoadSkipsRepeatsAndCountsInvalidEntries) {
  const Transaction pending = Signed(*wallet_, kTxTransfer, 1);
  const Transaction known = Signed(*wallet_, kTxTransfer, 1);
  const Transaction fresh = Signed(*wallet_, kTxTransfer, 1);
  Transaction forged = Signed(*wallet_, kTxTransfer, 1);
  // The hash still fits the fields; only the signature belongs to another transaction.
  forged.signature = fresh.signature;
  // One second beyond each end of the replay window: 2700 seconds back and 120 ahead would still
  // pass.
  const Transaction stale = Signed(*wallet_, kTxTransfer, 1, "", testing::kStartSeconds - 2701);
  const Transaction ahead = Signed(*wallet_, kTxTransfer, 1, "", testing::kStartSeconds + 121);
  const Transaction report = Signed(*wallet_, kTxPeerReport, 1);
  Transaction coinbase = NewCoinbaseTransaction(wallet_->address(), 5);

  struct Case {
    std::string name;
    std::vector<Transaction> file;
    std::string want_output;
    std::vector<Transaction> want_pending;
  };
  // Entries already pending, repeated in the file or known as processed count in neither number.
  // In the first case `pending` and the second `fresh` are such repeats, which leaves one loaded
  // and one invalid. With nothing to count on either side, as in the second case, no line is
  // printed.
  const std::vector<Case> cases = {
      {"one already pending, one invalid",
       {pending, fresh, forged, fresh},
       "[TxPool] 1 pending TXs geladen, 1 ungueltige uebersprungen\n",
       {pending, fresh}},
      {"known only", {known}, "", {pending}},
      {"outside the window and refused kinds",
       {stale, ahead, report, coinbase},
       "[TxPool] 0 pending TXs geladen, 4 ungueltige uebersprungen\n",
       {pending}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxPool pool(dir_.path(), &clock_);
    ASSERT_TRUE(pool.AddTransaction(pending));
    pool.MarkProcessed(std::vector<std::string>{known.hash});
    // The admission started a save; without this wait it could land after PutFile and replace the
    // file under test.
    pool.WaitForSaves();
    PutFile(Encoded(c.file));

    util::ScopedConsoleCapture capture;
    pool.Load();
    EXPECT_EQ(capture.text(), c.want_output);
    EXPECT_EQ(pool.Pending(), c.want_pending);
    EXPECT_FALSE(util::FileExists(FilePath()));
  }
}

// Load checks signatures only, not proofs: a pending proof naming nobody must not count as a
// proof against the empty address.
TEST_F(TxPoolFileTest, LoadedProofWithoutOffenderNamesNobody) {
  const Transaction proof =
      Signed(*wallet_, kTxEquivocationProof, 0, R"({"marker":"EQUIVOCATION_PROOF"})");
  PutFile(Encoded({proof}));
  TxPool pool(dir_.path(), &clock_);
  pool.Load();
  ASSERT_EQ(pool.Count(), 1u);
  EXPECT_FALSE(pool.HasPendingEquivocationProofForOffender(""));
  // The proof still counts for its sender, even though it names no offender.
  EXPECT_EQ(pool.CountPendingEquivocationProofsFromSender(wallet_->address()), 1);
}

TEST_F(TxPoolFileTest, LoadIgnoresTheCapacity) {
  const Transaction extra = Signed(*wallet_, kTxTransfer, 1);
  PutFile(Encoded({extra}));
  TxPool pool(dir_.path(), &clock_);
  for (const Transaction& tx : FullOfTransfers()) ASSERT_TRUE(pool.AddTransaction(tx));
  pool.WaitForSaves();
  // The saves of the fill have replaced the file, so the extra entry is written again, after the
  // wait.
  PutFile(Encoded({extra}));
  pool.Load();
  // Load neither refuses nor evicts at a full pool: 1000 admitted plus 1 loaded gives 1001.
  EXPECT_EQ(pool.Count(), kTxPoolMaxSize + 1);
}

TEST_F(TxPoolFileTest, DamagedFileStaysAndIsReadAgain) {
  const Transaction tx = Signed(*wallet_, kTxTransfer, 1);
  // Cut off, an object in place of the array, a number as entry, a negative amount, and no text at
  // all.
  for (const std::string bad : {"[{", "{\"hash\":\"x\"}", "[1]", "[{\"amount\":-1}]", ""}) {
    SCOPED_TRACE(bad);
    PutFile(bad);
    TxPool pool(dir_.path(), &clock_);
    util::ScopedConsoleCapture capture;
    pool.Load();
    EXPECT_EQ(pool.Count(), 0u);
    EXPECT_EQ(capture.text(), "");
    // Unlike a readable file, which Load removes, a damaged one must keep its bytes.
    EXPECT_EQ(FileText(), bad);
  }
  PutFile(Encoded({tx}));
  TxPool pool(dir_.path(), &clock_);
  pool.Load();
  EXPECT_THAT(Hashes(pool.Pending()), ElementsAre(tx.hash));

  // A missing file is no error either.
  TxPool empty(dir_.path(), &clock_);
  util::ScopedConsoleCapture capture;
  // The load just above has consumed the file, so there is none left here.
  empty.Load();
  EXPECT_EQ(capture.text(), "");
}

TEST_F(TxPoolFileTest, EveryChangeOfTheListIsSaved) {
  const Transaction old = Signed(*wallet_, kTxTransfer, 1, "", testing::kStartSeconds - 2000);
  const Transaction young = Signed(*wallet_, kTxTransfer, 1);
  TxPool pool(dir_.path(), &clock_);
  ASSERT_TRUE(pool.AddTransaction(old));
  ASSERT_TRUE(pool.AddTransaction(young));
  pool.WaitForSaves();
  EXPECT_EQ(FileText(), Encoded({old, young}));

  // A removal saves even when it matched nothing.
  PutFile("stale");
  // The "stale" text can only go away if this empty removal writes the whole list again.
  pool.RemoveTransactions({});
  pool.WaitForSaves();
  EXPECT_EQ(FileText(), Encoded({old, young}));

  // Dropping by the replay window during selection, and expiry.
  clock_.Advance(std::chrono::seconds(701));
  // `old` was 2000 seconds old at the start and is now 2701, one past the window; `young` is 701
  // and stays.
  ASSERT_EQ(pool.GetTransactions(10).size(), 1u);
  pool.WaitForSaves();
  EXPECT_EQ(FileText(), Encoded({young}));
  ASSERT_EQ(pool.ExpireOldTransactions(std::chrono::seconds(1)), 1);
  pool.WaitForSaves();
  // An emptied list is saved as an empty array; the file is not deleted.
  EXPECT_EQ(FileText(), "[]");
}

TEST_F(TxPoolFileTest, PoolWithoutFolderWritesNothing) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  // A file written under a relative name would land in the temporary folder and be noticed there.
  // The working directory belongs to the whole process, so it is put back before the checks.
  std::filesystem::current_path(dir_.path());
  {
    TxPool pool("", &clock_);
    ASSERT_TRUE(pool.AddTransaction(Signed(*wallet_, kTxTransfer, 1)));
    pool.WaitForSaves();
    pool.Load();
    EXPECT_EQ(pool.Count(), 1u);
  }
  std::filesystem::current_path(cwd);
  // An empty folder joined with "/" and the file name would point to the root, so that place is
  // checked too.
  EXPECT_FALSE(util::FileExists("/" + std::string(kTxPoolFile)));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// Limits the size of files this process may write for the lifetime of the object.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    // This comes before the limit is lowered, because the default action of SIGXFSZ ends the
    // process.
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);  // a too-large write fails with EFBIG
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_), 0);
    // Only the soft limit changes; an unprivileged process could not raise a lowered hard limit
    // again.
    rlimit lower = previous_;
    lower.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
  }
  ~ScopedFileSizeLimit() {
    // Undone in reverse: the limit goes up before the old signal handling returns.
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &previous_), 0);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = nullptr;
};

TEST_F(TxPoolFileTest, FailingWriteKeepsTheOldFileAndThePool) {
  const Transaction a = Signed(*wallet_, kTxTransfer, 1);
  const Transaction b = Signed(*wallet_, kTxTransfer, 2);
  const Transaction c = Signed(*wallet_, kTxTransfer, 3);
  TxPool pool(dir_.path(), &clock_);
  ASSERT_TRUE(pool.AddTransaction(a));
  pool.WaitForSaves();
  const std::string old = FileText();
  ASSERT_EQ(old, Encoded({a}));
  {
    // The saved list and 16 more bytes fit, but not a second whole transaction, so the next save
    // fails.
    ScopedFileSizeLimit limit(old.size() + 16);
    ASSERT_TRUE(pool.AddTransaction(b));
    pool.WaitForSaves();
    EXPECT_EQ(FileText(), old);
    EXPECT_THAT(StrayFiles(), ::testing::IsEmpty());
  }
  // The failed save took nothing from memory; `b` leads because its fee is 2 against 1.
  EXPECT_THAT(Hashes(pool.GetTransactions(10)), ElementsAre(b.hash, a.hash));
  ASSERT_TRUE(pool.AddTransaction(c));
  pool.WaitForSaves();
  // Each save writes the whole list, so this one also brings `b` to disk, whose own save failed.
  EXPECT_EQ(FileText(), Encoded({a, b, c}));
}

TEST_F(TxPoolFileTest, KillDuringSavesLeavesOneWholeList) {
  constexpr size_t kAdds = 40;
  const std::vector<Transaction> txs(FullOfTransfers().begin(), FullOfTransfers().begin() + kAdds);
  std::vector<std::string> lists;  // every list a save may have written
  for (size_t n = 1; n <= kAdds; ++n)
    lists.push_back(Encoded(std::vector<Transaction>(txs.begin(), txs.begin() + n)));

  for (int kill_after : {1, 7, 20, 33}) {
    SCOPED_TRACE(kill_after);
    testsupport::TempDir dir("txpool-kill");
    const std::string path = dir.File(std::string(kTxPoolFile));
    // A kill before the child's first save then still finds a whole list, the one with a single
    // entry.
    ASSERT_TRUE(util::WriteFileAtomic(path, lists[0]).ok());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      TxPool pool(dir.path(), &clock_);
      for (const Transaction& tx : txs) {
        // The child is a copy of the test process. It leaves through _exit, so no destructors of
        // the copied objects run and no buffered output is written twice.
        if (!pool.AddTransaction(tx)) ::_exit(2);
        const char one = 1;
        if (::write(fds[1], &one, 1) != 1) ::_exit(3);
      }
      pool.WaitForSaves();
      ::_exit(0);
    }
    ::close(fds[1]);
    // Kill once the child has admitted `kill_after` transactions, with its saves under way.
    for (int seen = 0; seen < kill_after;) {
      char buf;
      const ssize_t n = ::read(fds[0], &buf, 1);
      // A child that ends early closes the pipe and read gives 0. That works only because the
      // parent has closed its own write end; otherwise this loop would hang.
      ASSERT_EQ(n, 1);
      ++seen;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped, nothing can change the file while it is read below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(fds[0]);
    const std::string file = util::ReadFile(path).value_or("<missing>");
    EXPECT_NE(std::find(lists.begin(), lists.end(), file), lists.end())
        << "file of " << file.size() << " bytes is no whole list";
  }
}

TEST_F(TxPoolFileTest, ConcurrentAdmissionsAndSavesEndWithTheLastList) {
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 40;
  constexpr size_t kRounds = 5;
  const std::vector<Transaction>& txs = FullOfTransfers();
  // Index of the first unused transaction. A round takes 4 * 40 + 1 = 161, so five rounds take 805
  // of the 1000 and the pool never fills up.
  size_t next = 0;
  TxPool pool(dir_.path(), &clock_);
  for (size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> adding{true};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      // Each thread gets a slice of its own, so no admission can fail as a repeat.
      const size_t first = next + t * kPerThread;
      threads.emplace_back([&pool, &txs, first] {
        for (size_t i = 0; i < kPerThread; ++i) {
          EXPECT_TRUE(pool.AddTransaction(txs[first + i]));
          // Every thread removes some of its own again.
          if (i % 5 == 4) pool.RemoveTransactions(std::vector<Transaction>{txs[first + i - 2]});
        }
      });
    }
    std::thread reader([&] {
      while (adding.load()) {
        EXPECT_LE(pool.GetTransactions(100).size(), 100u);
        (void)pool.GetMempoolInfo();
      }
    });
    for (std::thread& t : threads) t.join();
    // The reader loops until this is cleared, so it has to happen after the writers are joined and
    // before the reader is.
    adding = false;
    reader.join();
    next += kThreads * kPerThread;
    // One more change right behind the burst, while its saves are most likely still running:
    // it must not be lost.
    ASSERT_TRUE(pool.AddTransaction(txs[next++]));

    pool.WaitForSaves();
    const std::vector<Transaction> last = pool.Pending();
    // Each thread removes 8 of its 40, so a round leaves 4 * 32 + 1 = 129: 129 after the first,
    // 645 after the fifth.
    EXPECT_EQ(last.size(), (round + 1) * (kThreads * (kPerThread - kPerThread / 5) + 1));
    const std::string file = FileText();
    // Compared inside EXPECT_TRUE, so a mismatch reports the sizes and not two very long texts.
    EXPECT_TRUE(file == Encoded(last))
        << "file of " << file.size() << " bytes, list of " << last.size() << " transactions";
  }

  const std::vector<Transaction> last = pool.Pending();
  TxPool restarted(dir_.path(), &clock_);
  restarted.Load();
  EXPECT_TRUE(restarted.Pending() == last) << restarted.Count() << " loaded of " << last.size();
}

}  // namespace
}  // namespace zovuduv::core
