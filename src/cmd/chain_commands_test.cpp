// The chain commands run as the built program on temporary folders.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/test_files.h"
#include "core/block/block.h"
#include "core/blockdb/blockdb.h"
#include "core/chainexport/test_gunzip.h"
#include "pagestore/bucket.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "watchdog/guards.h"
#include "zovuduv_test_paths.h"

// Exercises `export-chain` and `wipe-chain` from the outside, judging them by exit code, printed
// text and the files left on disk. Helpers first build a block database or a folder tree and close
// it; the fixture then spawns the binary with its output redirected to files, waits for it and
// reads those files back. The tests are mostly tables of cases that rebuild the folder before each
// run, so no case depends on an earlier one. Two tests instead hold the database or the instance
// lock in the test process, which plays the running node.
extern char** environ;

namespace zovuduv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cmd::ReadOrEmpty;
using ::testing::HasSubstr;
using ::testing::Not;

// Derives each field from the index, so a block is the same whenever it is made and links to its
// predecessor: block 8 has hash "h8" and previous hash "h7". Only block 0 has no previous hash.
core::Block MakeBlock(uint64_t index) {
  core::Block b;
  b.index = index;
  b.timestamp = 1700000000 + static_cast<int64_t>(index);
  b.hash = "h" + std::to_string(index);
  b.prev_hash = index == 0 ? "" : "h" + std::to_string(index - 1);
  b.miner_name = index % 7 == 0 ? "<node&1>" : "node1";
  return b;
}

// Stores blocks [from, to) in `dir`/blocks.db and returns their export lines.
std::string StoreChain(const std::string& dir, uint64_t from, uint64_t to) {
  // Checks here are EXPECT and not ASSERT, because a fatal assertion needs a function returning
  // void and this one returns the lines.
  auto db = core::BlockDB::Open(dir);
  EXPECT_TRUE(db.ok());
  std::vector<core::Block> blocks;
  std::string lines;
  for (uint64_t i = from; i < to; ++i) {
    blocks.push_back(MakeBlock(i));
    // The expected export is built with the program's own block encoder, one line per block in
    // ascending index, so a test can compare the unpacked file byte for byte.
    lines += *core::EncodeBlock(blocks.back()) + "\n";
  }
  // With `from` equal to `to` the batch is empty, but the database has still been opened in `dir`;
  // the "empty database" case uses this to differ from a folder without one.
  EXPECT_TRUE((*db)->PutBatch(blocks).ok());
  // The database must be closed before the program is spawned, since an export waits as long as
  // another process holds it.
  EXPECT_TRUE((*db)->Close().ok());
  return lines;
}

// Writes `value` under the key of `height` without encoding a block, which is how a test plants a
// value that cannot be decoded. An existing block at that height is replaced; a height above the
// tip becomes the new last entry.
void PutRaw(const std::string& dir, uint64_t height, std::string_view value) {
  auto db = core::BlockDB::Open(dir);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(
      (*db)
          ->Update([&](core::BlockDB::WriteTxn& txn) -> util::Result<> {
            return txn.tx().Bucket(core::kBlocksBucket)->Put(core::HeightToKey(height), value);
          })
          .ok());
  ASSERT_TRUE((*db)->Close().ok());
}

// Creates each path below `root`; a name ending in "/" is a folder.
void MakeTree(const fs::path& root, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (p.ends_with("/")) {
      fs::create_directories(root / p);
    } else {
      // Parents are created on the way, so a list can name "data/n1/wallet.json" without listing
      // "data/" or "data/n1/" first.
      fs::create_directories((root / p).parent_path());
      ASSERT_TRUE(util::WriteFileAtomic((root / p).string(), "x", 0644).ok());
    }
  }
}

// Every path below `root`, folders with a trailing "/".
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> out;
  // A missing root yields an empty set; the recursive iterator would throw on it.
  if (!fs::exists(root)) return out;
  // The iterator does not descend into symlinked folders, so what lies behind a link is not listed
  // under the link's name. The set sorts the paths, which makes comparisons independent of the
  // order the file system returns.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) rel += "/";
    out.insert(rel);
  }
  return out;
}

// Runs the built binary as a child process and captures both output streams in files. Each spawn
// truncates those files, so `Out()` and `err_` show the latest run only; a test that needs earlier
// output must read it before the next run.
class ChainCommandTest : public ::testing::Test {
 protected:
  // Starts the program in `cwd` (the temp folder by default) with its output in files.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv = {ZOVUDUV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The pointers refer into the strings of `argv`, which must not change or go away before the
    // spawn call. That is why `argv` is filled completely first.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string dir = cwd.empty() ? root_.path() : cwd;
    // The working directory matters to the tests: the default export file lands in it, and
    // `wipe-chain` without a usable `--data` looks for ./data there.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // `posix_spawn` returns the error number itself, not -1, so 0 is the one successful result.
    EXPECT_EQ(::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal maps to 128 plus the signal number, as in a shell: a segmentation
    // fault (11) gives 139. A crash therefore cannot pass for the exit codes 0, 1 or 2 that the
    // tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int Run(const std::vector<std::string>& args, const std::string& cwd = "") {
    return Wait(Spawn(args, cwd));
  }
  std::string Out() const { return ReadOrEmpty(out_); }
  std::string Path(const std::string& rel) const { return root_.File(rel); }

  testsupport::TempDir root_{"chaincmd"};
  // Must be declared before `out_` and `err_`, whose initialisers call it; members are initialised
  // in declaration order.
  testsupport::TempDir io_{"chaincmd-io"};  // the output files stay out of the trees tested
  std::string out_ = io_.File("out");
  std::string err_ = io_.File("err");
};

// --- export-chain ---

TEST_F(ChainCommandTest, ExportWritesDefaultFileWithEveryLineAndProgress) {
  // 2500 blocks pass the 1000-block progress step twice and end between two steps, so the output
  // must show 1000, 2000 and then the total with tip #2499.
  const std::string want = StoreChain(Path("data"), 0, 2500);
  ASSERT_EQ(Run({"export-chain", "--data-dir", Path("data")}), 0) << ReadOrEmpty(err_);

  // No `--out` is given, so the name comes from the last index and the file appears in the working
  // directory, which is the temp folder here.
  const std::string file = Path("chain_export_2499.jsonl.gz");
  const auto got = core::testing::Gunzip(ReadOrEmpty(file));
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.data, want);
  EXPECT_EQ(std::count(got.data.begin(), got.data.end(), '\n'), 2500);
  EXPECT_THAT(got.data, HasSubstr(R"("miner_name":"\u003cnode\u00261\u003e")"));
  // The export is written under the .tmp name and renamed when complete, so a leftover here would
  // mean the last step did not happen.
  EXPECT_FALSE(fs::exists(file + ".tmp"));

  char size[32];
  // The compressed size is not a fixed number, so the expected text is computed from the real
  // file: bytes divided by 1048576, with two decimals.
  std::snprintf(size, sizeof size, "%.2f", static_cast<double>(fs::file_size(file)) / 1048576);
  EXPECT_EQ(Out(),
            "\n=== Zovuduv Chain-Export ===\n"
            "Daten-Verzeichnis: " +
                Path("data") +
                "\n\n"
                "Lade alle Blocks aus der DB...\n"
                "  1000 Blocks geladen...\r"
                "  2000 Blocks geladen...\r"
                "  2500 Blocks geladen (Tip: #2499)\n"
                "Schreibe Export nach chain_export_2499.jsonl.gz...\n"
                "\n✅ Export erfolgreich!\n"
                "   Datei:   chain_export_2499.jsonl.gz\n"
                "   Bloecke: 2500 (#0–#2499)\n"
                "   Groesse: " +
                std::string(size) + " MB\n\n");
}

// Runs each row in a freshly emptied temp folder and checks the exit code, the end of the output,
// and that nothing but the expected export file appears outside the data folders. Rows with old
// content also prove that a failed export leaves the previous file as it was.
TEST_F(ChainCommandTest, ExportOutcomes) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> setup;
    std::vector<std::string> args;  // after "export-chain"; "@" stands for the temp folder
    int code;
    std::string out_tail;     // the end of standard output
    std::string file;         // below the temp folder: must exist ("" none expected)
    std::string old_content;  // written to `out` before; must survive a failure
  };
  const std::string kOut = "@/prev.jsonl.gz";
  const Case cases[] = {
      {"starts at 500",
       [](const std::string& root) { StoreChain(root + "/data", 500, 520); },
       {"--data-dir", "@/data", "--out", "@/x.gz"},
       0,
       "   Bloecke: 20 (#0–#519)\n   Groesse: 0.00 MB\n\n",
       "x.gz",
       ""},
      {"equals form and one dash",
       [](const std::string& root) { StoreChain(root + "/data", 0, 3); },
       {"-data-dir=@/data", "-out=@/y.gz"},
       0,
       "   Datei:   @/y.gz\n   Bloecke: 3 (#0–#2)\n   Groesse: 0.00 MB\n\n",
       "y.gz",
       ""},
      {"missing folder",
       nullptr,
       {"--data-dir", "@/nope"},
       1,
       "Lade alle Blocks aus der DB...\nFEHLER: Keine Blocks in der DB gefunden.\n",
       "",
       ""},
      {"folder without database",
       [](const std::string& root) { fs::create_directory(root + "/e"); },
       {"--data-dir", "@/e"},
       1,
       "FEHLER: Keine Blocks in der DB gefunden.\n",
       "",
       ""},
      {"empty database",
       [](const std::string& root) { StoreChain(root + "/data", 0, 0); },
       {"--data-dir", "@/data"},
       1,
       "FEHLER: Keine Blocks in der DB gefunden.\n",
       "",
       ""},
      {"out folder missing",
       [](const std::string& root) { StoreChain(root + "/data", 0, 5); },
       {"--data-dir", "@/data", "--out", "@/no/such/f.gz"},
       1,
       "  5 Blocks geladen (Tip: #4)\nSchreibe Export nach @/no/such/f.gz...\n"
       "FEHLER beim Schreiben: open @/no/such/f.gz.tmp: No such file or directory\n",
       "",
       ""},
      {"undecodable value",
       [](const std::string& root) {
         StoreChain(root + "/data", 0, 5);
         // Has to follow `StoreChain`, because it overwrites the valid block 3 in the middle of
         // the chain; the export fails after it has already read good blocks.
         PutRaw(root + "/data", 3, "kein block");
       },
       {"--data-dir", "@/data", "--out", kOut},
       1,
       "Lade alle Blocks aus der DB...\nFEHLER beim Lesen der Blocks: block deserialisieren "
       "fehlgeschlagen: ",
       "prev.jsonl.gz",
       "alt"},
      {"undecodable last value",
       [](const std::string& root) {
         StoreChain(root + "/data", 0, 5);
         // Height 9 lies above the stored blocks 0 to 4, so the broken value is the database's
         // last entry, the one that determines the tip and the file name, and not one in the
         // middle.
         PutRaw(root + "/data", 9, "{");
       },
       {"--data-dir", "@/data", "--out", kOut},
       1,
       "",
       "prev.jsonl.gz",
       "alt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The captured output lies in a separate temp folder, so emptying this one between rows does
    // not touch it.
    for (const auto& e : fs::directory_iterator(root_.path())) fs::remove_all(e.path(), ec);
    // The "missing folder" row has no setup function, and calling an empty `std::function` would
    // throw.
    if (c.setup) c.setup(root_.path());
    auto subst = [&](std::string s) {
      // Replaces each "@", also after a prefix as in "-out=@/y.gz". The search restarts at the
      // front after a replacement, so the loop ends only if the temp path itself contains no "@".
      for (size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, root_.path());
      return s;
    };
    if (!c.old_content.empty()) {
      ASSERT_TRUE(util::WriteFileAtomic(subst(kOut), c.old_content, 0644).ok());
    }
    std::vector<std::string> args = {"export-chain"};
    for (const std::string& a : c.args) args.push_back(subst(a));
    EXPECT_EQ(Run(args), c.code) << ReadOrEmpty(err_);
    const std::string out = Out();
    // An output tail that stops at "fehlgeschlagen: " is followed by the decoder's own message,
    // whose wording is not pinned, so it is matched as a substring. The other tails must be the
    // very end of the output.
    if (c.out_tail.find("fehlgeschlagen: ") != std::string::npos) {
      EXPECT_THAT(out, HasSubstr(subst(c.out_tail)));
    } else {
      EXPECT_THAT(out, ::testing::EndsWith(subst(c.out_tail)));
    }
    std::set<std::string> want_files;
    if (!c.file.empty()) want_files.insert(c.file);
    std::set<std::string> files;
    for (const std::string& p : Tree(root_.path())) {
      // Leaves out the input folders and keeps everything else, so the comparison below also
      // catches a leftover .tmp file or a missing data folder that the export created by mistake.
      if (!p.starts_with("data/") && !p.starts_with("e/") && p != "data/" && p != "e/") {
        files.insert(p);
      }
    }
    EXPECT_EQ(files, want_files);
    if (!c.old_content.empty()) {
      EXPECT_EQ(ReadOrEmpty(subst(kOut)), c.old_content);
    }
  }
}

// An unknown flag exits with 2, a request for help with 0, and both write to standard error. The
// second run truncates that file, so the last check sees the help text alone.
TEST_F(ChainCommandTest, ExportRejectsUnknownFlag) {
  EXPECT_EQ(Run({"export-chain", "--bogus"}), 2);
  EXPECT_THAT(ReadOrEmpty(err_), HasSubstr("Usage of export-chain:"));
  EXPECT_EQ(Run({"export-chain", "-h"}), 0);
  EXPECT_THAT(ReadOrEmpty(err_), HasSubstr("Pfad zum Daten-Verzeichnis"));
}

TEST_F(ChainCommandTest, ExportWaitsWhileRunningNodeHoldsDatabase) {
  const std::string want = StoreChain(Path("data"), 0, 10);
  // The test process itself plays the node by keeping the database open while the export runs as a
  // child.
  auto node = core::BlockDB::Open(Path("data"));
  ASSERT_TRUE(node.ok());
  const pid_t pid = Spawn({"export-chain", "--data-dir", Path("data"), "--out", Path("o.gz")});
  // The header is printed before the database is opened.
  while (Out().find("Daten-Verzeichnis") == std::string::npos) std::this_thread::sleep_for(5ms);
  // Gives the child time to get from the header to the blocked open; without the pause, the next
  // check could pass merely because the child had not got that far.
  std::this_thread::sleep_for(300ms);
  int status = 0;
  // With WNOHANG, `waitpid` returns 0 while the child still runs and its pid once it has ended, so
  // 0 shows that the export is waiting.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "finished while the database was held";
  EXPECT_THAT(Out(), Not(HasSubstr("Lade alle Blocks")));
  // Closing releases the database; the waiting export must then finish normally and contain all
  // ten blocks.
  ASSERT_TRUE((*node)->Close().ok());
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(core::testing::Gunzip(ReadOrEmpty(Path("o.gz"))).data, want);
}

// --- wipe-chain ---

constexpr std::string_view kDone = "Node kann jetzt mit frischer Chain gestartet werden.\n";

// Places the data folder one level below the temp folder, so that its sibling "chain-backups" also
// falls inside node/ and a single tree listing covers both.
class WipeTest : public ChainCommandTest {
 protected:
  // The data folder is node/data below the temp folder; the program runs in node/.
  fs::path Node() const { return fs::path(root_.path()) / "node"; }
  std::string DataDir() const { return (Node() / "data").string(); }
  std::vector<std::string> Args(const std::vector<std::string>& args) const {
    std::vector<std::string> out = {"wipe-chain"};
    for (std::string a : args) {
      // Only a leading "@" is replaced here, unlike in the export table: "@/../missing" becomes
      // the data folder's path followed by "/../missing", which names node/missing.
      if (a.starts_with("@")) a = DataDir() + a.substr(1);
      out.push_back(a);
    }
    return out;
  }
  int Wipe(const std::vector<std::string>& args) { return Run(Args(args), Node().string()); }
};

// One entry for each kind the wipe tells apart, including near misses: "light-wallets" stays while
// "light_x" goes. It contains a lock file that nobody holds, which must not stop the wipe.
const std::vector<std::string> kMixedTree = {
    "data/.enc-key",           "data/.wallet_auto_unlock",
    "data/blocks.db",          "data/light-wallets/a",
    "data/light-wallets.json", "data/light_x/blocks.db",
    "data/logs/zovuduv.log",   "data/p2p_identity_n2.key",
    "data/phase.json",         "data/session.json",
    "data/updates/",           "data/wallets/w.json",
    "data/wallets.json",       "data/zovuduv.lock",
    "data/zovuduv.pid",        "chain-backups/blocks_0000000000-0000000999.json.gz"};

// Compares the whole output and the whole remaining tree, so both the report and the actual
// deletions are pinned, including the sorted order of the entries.
TEST_F(WipeTest, KeepsWalletsAndIdentitiesAndRemovesTheRest) {
  struct Case {
    std::string name;
    std::vector<std::string> tree;  // below node/
    std::vector<std::string> args;  // after "wipe-chain"; "@" is the data folder
    std::string out;                // before the last line
    std::set<std::string> left;     // below node/
  };
  // The totals count top-level entries, not printed lines. In the mixed tree seven names are
  // printed as kept, and the folders "light-wallets" and "wallets" are kept without a line, which
  // makes 9. Entries inside a node folder such as n1 are printed but not counted, so that row
  // reports 0 removed and 1 kept despite two deletions.
  const Case cases[] = {
      {"node folder",
       {"data/master.json", "data/n1/wallet.json", "data/n1/p2p_identity.key", "data/n1/node.json",
        "data/n1/blocks.db"},
       {"--data", "@"},
       "  ✓ master.json (behalten)\n"
       "  ✗ n1/blocks.db (entfernt)\n"
       "  ✗ n1/node.json (entfernt)\n"
       "  ✓ n1/p2p_identity.key (behalten)\n"
       "  ✓ n1/wallet.json (behalten)\n"
       "\nWipe abgeschlossen: 0 entfernt, 1 behalten.\n",
       {"data/", "data/master.json", "data/n1/", "data/n1/p2p_identity.key",
        "data/n1/wallet.json"}},
      {"wallet backups only",
       {"data/master.json", "data/wallet_backups/w1.json"},
       {"--data", "@"},
       "  ✓ master.json (behalten)\n\nWipe abgeschlossen: 0 entfernt, 2 behalten.\n",
       {"data/", "data/master.json", "data/wallet_backups/", "data/wallet_backups/w1.json"}},
      {"folder with only node.json is no node folder",
       {"data/master.json", "data/sub/node.json", "data/sub/blocks.db"},
       {"--data", "@"},
       "  ✓ master.json (behalten)\n  ✗ sub/ (entfernt)\n"
       "\nWipe abgeschlossen: 1 entfernt, 1 behalten.\n",
       {"data/", "data/master.json"}},
      {"every kind of entry and chain-backups beside the data folder",
       kMixedTree,
       {"--data", "@"},
       "  ✓ .enc-key (behalten)\n"
       "  ✓ .wallet_auto_unlock (behalten)\n"
       "  ✗ blocks.db (entfernt)\n"
       "  ✓ light-wallets.json (behalten)\n"
       "  ✗ light_x/ (entfernt)\n"
       "  ✗ logs/ (entfernt)\n"
       "  ✓ p2p_identity_n2.key (behalten)\n"
       "  ✗ phase.json (entfernt)\n"
       "  ✓ session.json (behalten)\n"
       "  ✗ updates/ (entfernt)\n"
       "  ✓ wallets.json (behalten)\n"
       "  ✓ zovuduv.lock (behalten)\n"
       "  ✗ zovuduv.pid (entfernt)\n"
       "  ✗ chain-backups/ (entfernt)\n"
       "\nWipe abgeschlossen: 7 entfernt, 9 behalten.\n",
       {"data/", "data/.enc-key", "data/.wallet_auto_unlock", "data/light-wallets/",
        "data/light-wallets/a", "data/light-wallets.json", "data/p2p_identity_n2.key",
        "data/session.json", "data/wallets/", "data/wallets/w.json", "data/wallets.json",
        "data/zovuduv.lock"}},
      {"the last --data counts",
       {"data/master.json", "data/blocks.db"},
       {"--data", "@/../missing", "-data", "@"},
       "  ✗ blocks.db (entfernt)\n  ✓ master.json (behalten)\n"
       "\nWipe abgeschlossen: 1 entfernt, 1 behalten.\n",
       {"data/", "data/master.json"}},
      {"--data without value keeps ./data; trailing slash finds chain-backups beside it",
       {"data/master.json", "data/blocks.db", "chain-backups/x"},
       {"unrelated", "--data"},
       "  ✗ blocks.db (entfernt)\n  ✓ master.json (behalten)\n  ✗ chain-backups/ (entfernt)\n"
       "\nWipe abgeschlossen: 2 entfernt, 1 behalten.\n",
       {"data/", "data/master.json"}},
      {"trailing slash",
       {"data/master.json", "chain-backups/x", "data/chain-backups/"},
       {"--data", "@/"},
       "  ✗ chain-backups/ (entfernt)\n  ✓ master.json (behalten)\n  ✗ chain-backups/ (entfernt)\n"
       "\nWipe abgeschlossen: 2 entfernt, 1 behalten.\n",
       {"data/", "data/master.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(Node(), ec);
    fs::create_directories(Node());
    MakeTree(Node(), c.tree);
    EXPECT_EQ(Wipe(c.args), 0) << ReadOrEmpty(err_);
    EXPECT_EQ(Out(), c.out + std::string(kDone));
    EXPECT_EQ(Tree(Node()), c.left);
  }
}

// Wiping twice must be harmless: the second run finds only entries to keep. Its total is again 9,
// because the printed n1/wallet.json lies in a node folder and is not counted.
TEST_F(WipeTest, SecondRunDeletesNothing) {
  fs::create_directories(Node());
  MakeTree(Node(), kMixedTree);
  MakeTree(Node(), {"data/n1/wallet.json", "data/n1/blocks.db"});
  // Asserted, because a snapshot taken after a failed first run would make the comparison below
  // meaningless.
  ASSERT_EQ(Wipe({"--data", "@"}), 0);
  const std::set<std::string> after_first = Tree(Node());
  ASSERT_EQ(Wipe({"--data", "@"}), 0);
  EXPECT_EQ(Tree(Node()), after_first);
  EXPECT_EQ(Out(),
            "  ✓ .enc-key (behalten)\n"
            "  ✓ .wallet_auto_unlock (behalten)\n"
            "  ✓ light-wallets.json (behalten)\n"
            "  ✓ n1/wallet.json (behalten)\n"
            "  ✓ p2p_identity_n2.key (behalten)\n"
            "  ✓ session.json (behalten)\n"
            "  ✓ wallets.json (behalten)\n"
            "  ✓ zovuduv.lock (behalten)\n"
            "\nWipe abgeschlossen: 0 entfernt, 9 behalten.\n" +
                std::string(kDone));
}

// The link is printed without a trailing slash, so it is handled as a plain entry and not as a
// folder. Following it instead would delete data outside the data folder.
TEST_F(WipeTest, SymlinkedFolderLosesOnlyTheLink) {
  fs::create_directories(Node());
  MakeTree(Node(), {"data/master.json", "elsewhere/important.txt"});
  fs::create_directory_symlink(Node() / "elsewhere", Node() / "data" / "link");
  ASSERT_EQ(Wipe({"--data", "@"}), 0);
  EXPECT_THAT(Out(), HasSubstr("  ✗ link (entfernt)\n"));
  EXPECT_EQ(Tree(Node()), (std::set<std::string>{"data/", "data/master.json", "elsewhere/",
                                                 "elsewhere/important.txt"}));
}

// Each refusal must exit with 1, print nothing but its error and leave the tree unchanged,
// including the chain-backups folder beside the data folder.
TEST_F(WipeTest, RefusesWithoutDeletingAnything) {
  struct Case {
    std::string name;
    std::vector<std::string> tree;
    std::vector<std::string> args;
    // A lock file on disk does not mean a running node, as the mixed tree above shows; the row
    // sets this to have the lock really held.
    bool hold_lock;
    std::string out;  // "@" is the data folder's absolute path
  };
  const Case cases[] = {
      {"missing folder",
       {"data/master.json"},
       {"--data", "@/nope"},
       false,
       "Fehler: Datenverzeichnis \"@/nope\" nicht gefunden.\n"},
      {"a file, not a folder",
       {"data/master.json", "data/f"},
       {"--data", "@/f"},
       false,
       "Fehler: Datenverzeichnis \"@/f\" nicht gefunden.\n"},
      // The default ./data of another program, even with a chain-backups folder beside it.
      {"foreign folder",
       {"data/notes.txt", "data/photos/a.jpg", "data/sub/node.json", "chain-backups/x"},
       {},
       false,
       "Fehler: \"@\" ist kein Zovuduv-Datenverzeichnis.\n"},
      {"running node",
       {"data/blocks.db", "data/zovuduv.lock", "data/n1/wallet.json", "data/n1/blocks.db",
        "chain-backups/x"},
       {"--data", "@"},
       true,
       "Fehler: Node laeuft noch auf \"@\" — bitte zuerst beenden.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(Node(), ec);
    fs::create_directories(Node());
    MakeTree(Node(), c.tree);
    // Declared inside the loop body so that the lock outlives the run and the checks, yet is gone
    // before the next row deletes the folder.
    watchdog::DataDirLock lock;
    if (c.hold_lock) {
      auto taken = watchdog::AcquireDataDirLock(DataDir(), util::Nanos(0));
      ASSERT_TRUE(taken.ok());
      lock = std::move(*taken);
    }
    // Taken after the lock is acquired, so that anything acquiring it adds to the folder belongs
    // to the expected state. Only paths are compared, not file contents.
    const std::set<std::string> before = Tree(Node());
    EXPECT_EQ(Wipe(c.args), 1);
    std::string want = c.out;
    for (size_t p; (p = want.find('@')) != std::string::npos;) want.replace(p, 1, DataDir());
    EXPECT_EQ(Out(), want);
    EXPECT_EQ(Tree(Node()), before);
  }
}

}  // namespace
}  // namespace zovuduv
