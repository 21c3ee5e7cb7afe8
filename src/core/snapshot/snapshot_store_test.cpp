/*
 * These tests run real stores in temporary folders and check the files, the log text and the
 * loaded snapshots. The fixture pairs one store with a test chain; tests that need failures or
 * delays build further stores on the same folder with a fault hook, which is called on the
 * writer's thread. Because files are written in the background, a test has to wait, load or ask
 * for the last height before it looks at the folder or the log. Blocks count from 0, so a chain of
 * height 20 yields a snapshot at height 19.
 */
#include "core/snapshot/snapshot_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/snapshot/held_write_step.h"
#include "core/snapshot/test_chain.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"
#include "util/file.h"

namespace zovuduv::core {
namespace {

using testing::HeldWriteStep;
using testing::TestChain;

// The limit for waits that should end quickly: a test that passes does not use it up, and one that
// would hang fails instead.
constexpr auto kLongEnough = std::chrono::seconds(20);

// Returned as a set, so comparisons do not depend on the order in which the directory is listed.
std::set<std::string> SnapshotFiles(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Rebuilds the blocks but leaves the ledger alone, so a balance changed by a test shows up in the
// next snapshot. Height 39 needs 40 blocks, hence the + 1.
StateSnapshot SnapshotAt(TestChain& chain, uint64_t height) {
  chain.blocks.clear();
  chain.AddBlocks(height + 1);
  util::Result<StateSnapshot> s = CreateSnapshot(chain.Source());
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : StateSnapshot();
}

// The table covers the ways a name can miss a height: no second underscore, nothing between prefix
// and suffix, a word in place of the number, no prefix match, and 2^64, which is one more than the
// type holds.
TEST(SnapshotFileNameTest, Heights) {
  const struct {
    const char* name;
    std::optional<uint64_t> height;
  } cases[] = {
      {"state_snapshot_19_abcdef012345.json", 19},
      {"/data/state_snapshot_1000_x.json", 1000},
      {"state_snapshot_7.json", std::nullopt},  // "7.json" is no number
      {"state_snapshot_.json", std::nullopt},
      {"state_snapshot_old_copy.json", std::nullopt},
      {"state_snapshot.json", std::nullopt},
      {"state_snapshot_18446744073709551616_x.json", std::nullopt},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SnapshotFileHeight(c.name), c.height) << c.name;
  }
  // The 18-character hash is cut to 12; a shorter one is used whole, without padding.
  EXPECT_EQ(RotatedSnapshotName(19, "0123456789abcdefff"), "state_snapshot_19_0123456789ab.json");
  EXPECT_EQ(RotatedSnapshotName(3, "abc"), "state_snapshot_3_abc.json");
}

// Twenty copies from 19 to 399 plus one at 1000 compete for ten slots. 1000 is the newest and
// takes the first, 399 down to 239 take the other nine, and the eleven from 219 down are deleted.
TEST(SnapshotPruneTest, KeepsTenNewestAndThousands) {
  testsupport::TempDir dir("snapprune");
  // These three stay for different reasons: the first is among the newest, the second has no
  // readable height, and the third is not a rotated copy.
  std::set<std::string> expected = {"state_snapshot_1000_h.json", "state_snapshot_old.json",
                                    "state_snapshot.json"};
  for (uint64_t h = 19; h <= 399; h += 20) {
    const std::string name = "state_snapshot_" + std::to_string(h) + "_h.json";
    ASSERT_TRUE(util::WriteFileAtomic(dir.File(name), "{}").ok());
    if (h >= 239) expected.insert(name);
  }
  for (const char* name :
       {"state_snapshot_1000_h.json", "state_snapshot_old.json", "state_snapshot.json"}) {
    ASSERT_TRUE(util::WriteFileAtomic(dir.File(name), "{}").ok());
  }
  PruneRotatedSnapshots(dir.path());
  EXPECT_EQ(SnapshotFiles(dir.path()), expected);
}

// `dir` is declared before `store` because the store is built from its path. Destruction runs the
// other way, so the store waits for its writes while the folder object still exists.
struct SnapshotStoreTest : ::testing::Test {
  SnapshotStoreTest() : store({dir.path(), nullptr}) { chain.Populate(); }
  testsupport::TempDir dir{"snapstore"};
  TestChain chain;
  SnapshotStore store;
};

TEST_F(SnapshotStoreTest, EveryTwentyBlocks) {
  util::ScopedConsoleCapture capture;
  // Chain heights 1 to 19 are no snapshot points, so the folder has to stay empty.
  for (uint64_t h = 1; h <= 19; ++h) {
    chain.blocks.clear();
    chain.AddBlocks(h);
    MaybeCreateSnapshot(chain.height(), chain.Source(), &chain.ledger, &store);
  }
  EXPECT_TRUE(SnapshotFiles(dir.path()).empty());

  int refreshed = 0;
  // The ledger already has a score for "zidea"; the one added here shows below that the provider's
  // scores are merged into it and do not replace it.
  chain.provider_scores = {{"zideb", 9}};
  chain.AddBlocks(1);  // block 19: the chain height is 20
  // Without a state hash as last argument this takes the path through a copied snapshot.
  MaybeCreateSnapshot(chain.height(), chain.Source(), &chain.ledger, &store,
                      {.refresh_credit_scores = [&] { ++refreshed; }});
  store.Wait();  // the files are written in the background
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(SnapshotFiles(dir.path()),
            (std::set<std::string>{"state_snapshot.json", "state_snapshot_19_hash-19-0123.json"}));
  EXPECT_EQ(store.last_snapshot_height(), 19u);
  EXPECT_EQ(chain.ledger.validator_zide_scores, (AddressAmounts{{"zidea", 50}, {"zideb", 9}}));
  EXPECT_NE(capture.text().find("State-Snapshot bei Height 19 geschrieben (3 Balances, 1 Nonces)"),
            std::string::npos)
      << capture.text();

  util::Result<StateSnapshot> loaded = store.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->height, 19u);
  EXPECT_EQ(loaded->block_hash, "hash-19-0123456789abcdef");

  // A failed creation is logged and writes nothing.
  chain.AddBlocks(20);
  // The chain is now 40 blocks high with its tip at 39, and that tip claims a state hash the
  // ledger does not have. The check fails before anything is queued, so the last height stays 19.
  chain.blocks.back().state_hash = "not-the-state";
  MaybeCreateSnapshot(chain.height(), chain.Source(), &chain.ledger, &store);
  EXPECT_EQ(store.last_snapshot_height(), 19u);
  EXPECT_NE(capture.text().find("Erstellen fehlgeschlagen bei Height 40: snapshot bei Height 39 "
                                "nicht verifiziert"),
            std::string::npos);
}

// A chain that has just hashed its state writes the snapshot from the live state: the files
// must hold the very bytes the copied snapshot gives, and the same refusals must hold.
TEST_F(SnapshotStoreTest, SnapshotFromTheLiveStateWritesTheCopysBytes) {
  testsupport::TempDir live_dir{"snapstore-live"};
  SnapshotStore live_store({live_dir.path(), nullptr});
  TestChain live;
  live.Populate();
  // Both chains get the same blocks, scores and seal, so a difference between the files can only
  // come from the two ways of writing them.
  for (TestChain* c : {&chain, &live}) {
    c->provider_scores = {{"zideb", 9}};
    c->AddBlocks(20);
    c->SealTip();
  }
  util::ScopedConsoleCapture capture;
  MaybeCreateSnapshot(chain.height(), chain.Source(), &chain.ledger, &store);
  // Passing the hash selects the path that writes from the live state; the empty braces leave the
  // hooks unset.
  MaybeCreateSnapshot(live.height(), live.Source(), &live.ledger, &live_store, {},
                      live.blocks.back().state_hash);
  store.Wait();
  live_store.Wait();
  const std::string rotated = "state_snapshot_19_hash-19-0123.json";
  EXPECT_EQ(SnapshotFiles(live_dir.path()), SnapshotFiles(dir.path()));
  for (const std::string& name : {std::string("state_snapshot.json"), rotated}) {
    SCOPED_TRACE(name);
    // Compares whole files rather than parsed snapshots, so a difference in field order or number
    // format would show too.
    EXPECT_EQ(*util::ReadFile(live_dir.File(name)), *util::ReadFile(dir.File(name)));
  }
  EXPECT_EQ(live.ledger.validator_zide_scores, chain.ledger.validator_zide_scores);
  EXPECT_EQ(live_store.last_snapshot_height(), 19u);
  EXPECT_EQ(live_store.Load()->state_hash, live.blocks.back().state_hash);

  // The next snapshot replaces the current file; the rotated copy keeps its own height.
  live.AddBlocks(20);
  live.ledger.balances["zidea"] = 1;
  // Sealed after the balance change, because the tip's hash is handed over as that of the live
  // state.
  live.SealTip();
  MaybeCreateSnapshot(live.height(), live.Source(), &live.ledger, &live_store, {},
                      live.blocks.back().state_hash);
  EXPECT_EQ(live_store.Load()->height, 39u);
  // The copy at 19 may share its bytes with the former current file through a hard link. Its
  // balance of 700 shows that the new snapshot replaced the current name and did not write through
  // the link.
  util::Result<StateSnapshot> old = SnapshotStore::LoadFile(live_dir.File(rotated));
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_EQ(old->height, 19u);
  EXPECT_EQ(old->ledger.BalanceOf("zidea"), 700u);

  // A tip whose state hash is not the live one's: refused as the copy is, nothing written.
  live.AddBlocks(20);
  live.blocks.back().state_hash = "not-the-state";
  // The hash given here is the true one of the live state and the tip's is wrong, so the refusal
  // must come from comparing the two.
  MaybeCreateSnapshot(live.height(), live.Source(), &live.ledger, &live_store, {},
                      ComputeStateHash(live.ledger, &live.tokens));
  EXPECT_EQ(live_store.last_snapshot_height(), 39u);
  EXPECT_NE(capture.text().find("Erstellen fehlgeschlagen bei Height 60: snapshot bei Height 59 "
                                "nicht verifiziert"),
            std::string::npos)
      << capture.text();
}

// A snapshot point queues the files and goes on; what reads them waits for the write, and the
// log line comes once it is done.
TEST_F(SnapshotStoreTest, SnapshotPointDoesNotWaitForTheWriteButReadersDo) {
  // At "fsync" the text is already in the temporary file but not yet renamed. `held` is declared
  // before the store, so it outlives the store's destructor, which waits for the write.
  HeldWriteStep held("fsync");
  SnapshotStore behind({dir.path(), held.Fault()});
  chain.AddBlocks(20);
  chain.SealTip();
  util::ScopedConsoleCapture capture;
  // Runs on its own thread so that a snapshot point that wrongly waits shows up as a timeout and
  // does not block the test.
  auto point = std::async(std::launch::async, [&] {
    MaybeCreateSnapshot(chain.height(), chain.Source(), &chain.ledger, &behind, {},
                        chain.blocks.back().state_hash);
  });
  const bool returned = point.wait_for(kLongEnough) == std::future_status::ready;
  // Released before the assertion leaves the test: the destructor of a future from std::async
  // waits for its task, which would otherwise hang on the held write.
  if (!returned) held.Release();
  ASSERT_TRUE(returned) << "the snapshot point waited for the held write";
  // The call may return before the writer has reached the step; from here on the write is known to
  // be stopped there.
  held.WaitUntilHeld();
  EXPECT_FALSE(util::FileExists(behind.CurrentPath()));
  EXPECT_EQ(capture.text().find("State-Snapshot"), std::string::npos) << capture.text();

  auto loaded = std::async(std::launch::async, [&] { return behind.Load(); });
  // Goes through the fixture's store, which has queued nothing itself, to show that reading waits
  // for the other stores of the folder too.
  auto best = std::async(std::launch::async,
                         [&] { return store.LoadBest(chain.height(), chain.Lookup()); });
  // Both readers must still be blocked. The second check can be short, since that task has already
  // had the time of the first.
  EXPECT_EQ(loaded.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(best.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
  held.Release();
  const util::Result<StateSnapshot> l = loaded.get();
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(l->height, 19u);
  const util::Result<SnapshotStore::Found> b = best.get();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->snapshot.height, 19u);
  // Asking for the height waits for the write, so the log text can be checked after it.
  EXPECT_EQ(behind.last_snapshot_height(), 19u);
  EXPECT_NE(capture.text().find("State-Snapshot bei Height 19 geschrieben (3 Balances, 1 Nonces)"),
            std::string::npos)
      << capture.text();
}

// Two stores of one folder (sibling chains) write it one at a time, in the order they queued:
// the newer snapshot ends up as the current file.
TEST_F(SnapshotStoreTest, StoresOfOneFolderWriteInTurn) {
  // Held at "open", the first write has not touched the folder when the second is queued.
  HeldWriteStep held("open");
  SnapshotStore first({dir.path() + "/.", held.Fault()});  // another spelling of the folder
  chain.AddBlocks(20);
  chain.SealTip();
  MaybeCreateSnapshot(chain.height(), chain.Source(), &chain.ledger, &first, {},
                      chain.blocks.back().state_hash);
  // Makes sure the first write is running before the second one is queued.
  held.WaitUntilHeld();
  chain.AddBlocks(20);
  chain.ledger.balances["zidea"] = 1;
  chain.SealTip();
  // Returns although the folder's writer is held, because a snapshot point waits only for the
  // writes of its own store, and this store has none.
  MaybeCreateSnapshot(chain.height(), chain.Source(), &chain.ledger, &store, {},
                      chain.blocks.back().state_hash);
  EXPECT_FALSE(util::FileExists(store.CurrentPath()));
  held.Release();
  // Loading waits for both writes. Had they run in the other order, the file would hold height 19
  // and the old balance.
  util::Result<StateSnapshot> current = store.Load();
  ASSERT_TRUE(current.ok()) << current.error().message();
  EXPECT_EQ(current->height, 39u);
  EXPECT_EQ(current->ledger.BalanceOf("zidea"), 1u);
  // The folder is shared but the last height is not: each store knows the one it wrote.
  EXPECT_EQ(first.last_snapshot_height(), 19u);
  EXPECT_EQ(store.last_snapshot_height(), 39u);
}

TEST_F(SnapshotStoreTest, FailedWriteBehindTheSnapshotPointIsLogged) {
  const util::Error disk_full("no space left on device");
  // Atomic because the hook reads it on the writer's thread while the test's thread changes it.
  std::atomic<bool> fail{true};
  SnapshotStore failing({dir.path(), [&](std::string_view s) -> util::Result<> {
                           if (fail && s == "fsync") return disk_full;
                           return util::Ok();
                         }});
  chain.AddBlocks(20);
  chain.SealTip();
  util::ScopedConsoleCapture capture;
  MaybeCreateSnapshot(chain.height(), chain.Source(), &chain.ledger, &failing, {},
                      chain.blocks.back().state_hash);
  failing.Wait();
  // A failed save is logged with the chain height, 20, and the cause follows the text of the step
  // that failed.
  EXPECT_NE(capture.text().find("Speichern fehlgeschlagen bei Height 20: snapshot fsync "
                                "fehlgeschlagen: no space left on device"),
            std::string::npos)
      << capture.text();
  EXPECT_EQ(capture.text().find("geschrieben"), std::string::npos) << capture.text();
  EXPECT_EQ(failing.last_snapshot_height(), 0u);
  EXPECT_FALSE(util::FileExists(failing.CurrentPath()));

  // The height is not taken by the failed write: the next snapshot point writes it.
  fail = false;
  // Same chain and same height as before; the write is attempted again because the last height is
  // still 0.
  MaybeCreateSnapshot(chain.height(), chain.Source(), &chain.ledger, &failing, {},
                      chain.blocks.back().state_hash);
  EXPECT_EQ(failing.last_snapshot_height(), 19u);
  EXPECT_EQ(failing.Load()->height, 19u);
}

// The balance is changed to 1 after the first save. The later saves report success but must be
// skipped, which the balance of 700 in the loaded file proves.
TEST_F(SnapshotStoreTest, SaveSkipsHeightsNotAboveTheLast) {
  ASSERT_TRUE(store.Save(SnapshotAt(chain, 39)).ok());
  chain.ledger.balances["zidea"] = 1;
  ASSERT_TRUE(store.Save(SnapshotAt(chain, 39)).ok());
  ASSERT_TRUE(store.Save(SnapshotAt(chain, 19)).ok());
  EXPECT_EQ(store.Load()->ledger.BalanceOf("zidea"), 700u);
  // Height 0 is always written.
  ASSERT_TRUE(store.Save(SnapshotAt(chain, 0)).ok());
  // The save at 0 replaces the current file yet does not lower the last height, which stays at 39.
  EXPECT_EQ(store.Load()->height, 0u);
  EXPECT_EQ(store.last_snapshot_height(), 39u);

  // Without a directory a save succeeds and does nothing, while loading is an error.
  SnapshotStore nowhere({"", nullptr});
  EXPECT_TRUE(nowhere.Save(SnapshotAt(chain, 59)).ok());
  ASSERT_FALSE(nowhere.Load().ok());
  EXPECT_EQ(nowhere.Load().error().message(), "kein Datenverzeichnis");
}

// Goes through the steps of WriteCurrent in turn, so each place where a save can break off is
// checked against the same old file.
TEST_F(SnapshotStoreTest, FailedSaveKeepsOldFileAndHeight) {
  ASSERT_TRUE(store.Save(SnapshotAt(chain, 19)).ok());
  const std::string old_text = *util::ReadFile(store.CurrentPath());
  const util::Error disk_full("no space left on device");

  for (const char* step : {"open", "write", "fsync", "close", "rename"}) {
    SCOPED_TRACE(step);
    bool armed = false;
    // A fresh store starts with last height 0, so its save at 19 is carried out and not skipped.
    SnapshotStore failing({dir.path(), [&](std::string_view s) -> util::Result<> {
                             if (armed && s == step) return disk_full;
                             return util::Ok();
                           }});
    ASSERT_TRUE(failing.Save(SnapshotAt(chain, 19)).ok());  // sets its last height to 19
    // A plain bool is enough here: Save returns after its write is done, so the writer is not in
    // the hook while the flag changes.
    armed = true;
    chain.ledger.balances["zidea"] = 1;
    const util::Result<> r = failing.Save(SnapshotAt(chain, 39));
    // Put back because the next round saves height 19 again and must produce `old_text` byte for
    // byte.
    chain.ledger.balances["zidea"] = 700;
    ASSERT_FALSE(r.ok());
    // Two of the steps have a German word in the message; the others appear under their own name.
    EXPECT_EQ(r.error().message(), std::string("snapshot ") +
                                       (std::string_view(step) == "open"    ? "oeffnen"
                                        : std::string_view(step) == "write" ? "schreiben"
                                                                            : step) +
                                       " fehlgeschlagen: no space left on device");
    // The wrapped error must still be recognisable as the injected one, not just contain its text.
    EXPECT_TRUE(r.error().Is(disk_full));
    EXPECT_EQ(failing.last_snapshot_height(), 19u);
    EXPECT_EQ(*util::ReadFile(store.CurrentPath()), old_text);
    // The rotated copy is made after the current file, so a failure before that leaves none at 39.
    EXPECT_FALSE(util::FileExists(dir.File("state_snapshot_39_hash-39-0123.json")));
    // The temporary file stays only after a failed rename.
    EXPECT_EQ(util::FileExists(store.CurrentPath() + ".tmp"), std::string_view(step) == "rename");
    // Removed so that the next round does not find the file left by this one.
    std::filesystem::remove(store.CurrentPath() + ".tmp");
  }
}

TEST_F(SnapshotStoreTest, LoadRefusals) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no file
    std::string error_prefix;
  };
  StateSnapshot s = SnapshotAt(chain, 19);
  // A real snapshot with nothing but the version changed, so that it parses and is refused for its
  // version.
  s.version = 2;
  const std::string v2 = *s.ToJSON();
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "snapshot lesen fehlgeschlagen: "},
      {"not json", "{\"version\":", "snapshot deserialisierung fehlgeschlagen: "},
      {"negative height", "{\"version\":1,\"height\":-1}",
       "snapshot deserialisierung fehlgeschlagen: "},
      {"version 2", v2, "snapshot version 2 nicht unterstützt (erwartet 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the file of the previous case; the "missing" case depends on it.
    std::filesystem::remove(store.CurrentPath());
    if (c.text) {
      ASSERT_TRUE(util::WriteFileAtomic(store.CurrentPath(), *c.text).ok());
    }
    const util::Result<StateSnapshot> r = store.Load();
    ASSERT_FALSE(r.ok());
    // rfind with position 0 matches only at the start of the message, which leaves the system's or
    // parser's own text open.
    EXPECT_EQ(r.error().message().rfind(c.error_prefix, 0), 0u) << r.error().message();
  }

  // Protocol 5 loads; applying it is refused and changes nothing.
  s.version = 1;
  s.protocol_version = 5;
  ASSERT_TRUE(util::WriteFileAtomic(store.CurrentPath(), *s.ToJSON()).ok());
  const util::Result<StateSnapshot> p5 = store.Load();
  ASSERT_TRUE(p5.ok());
  // The snapshot was taken with a balance of 700. Finding 3 afterwards shows that the refused
  // snapshot did not reach the ledger.
  chain.ledger.balances["zidea"] = 3;
  const util::Result<> applied = ApplySnapshot(*p5, chain.height(), chain.Lookup(), chain.Target());
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(),
            "snapshot ProtocolVersion 5 != erwartet 6 — Full-Rebuild erforderlich");
  EXPECT_EQ(chain.ledger.BalanceOf("zidea"), 3u);
}

TEST_F(SnapshotStoreTest, BestAlignedSnapshot) {
  // Rotated copies at 19 and 39, the current file at 59 from another chain, and an
  // unreadable copy.
  ASSERT_TRUE(store.Save(SnapshotAt(chain, 19)).ok());
  ASSERT_TRUE(store.Save(SnapshotAt(chain, 39)).ok());
  StateSnapshot foreign = SnapshotAt(chain, 59);
  foreign.block_hash = "fork-59";
  // Until here the current file and the copy at 39 may be one file under two names. The copy has
  // to survive this write, as the search below is expected to find it.
  ASSERT_TRUE(util::WriteFileAtomic(store.CurrentPath(), *foreign.ToJSON()).ok());
  ASSERT_TRUE(util::WriteFileAtomic(dir.File("state_snapshot_broken.json"), "{").ok());

  chain.blocks.clear();
  chain.AddBlocks(80);
  util::Result<SnapshotStore::Found> best = store.LoadBest(chain.height(), chain.Lookup());
  ASSERT_TRUE(best.ok()) << best.error().message();
  // The current file at 59 is tried first and does not fit, then the copy at 39 does. The
  // unreadable file comes last and is not reached.
  EXPECT_EQ(best->snapshot.height, 39u);
  EXPECT_EQ(best->path, dir.File("state_snapshot_39_hash-39-0123.json"));
  // TrustedHeightOrZero looks at the current file alone, which belongs to another chain, so the
  // fitting copy at 39 does not count.
  EXPECT_EQ(store.TrustedHeightOrZero(chain.height(), chain.Lookup()), 0u);

  // On a chain of 30 blocks only the copy at 19 fits.
  chain.blocks.resize(30);
  // With blocks 0 to 29 the snapshots at 59 and 39 lie beyond the tip.
  best = store.LoadBest(chain.height(), chain.Lookup());
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(best->snapshot.height, 19u);

  // A chain that holds none of them: the last candidate tried is the unreadable one.
  chain.blocks.resize(10);
  best = store.LoadBest(chain.height(), chain.Lookup());
  ASSERT_FALSE(best.ok());
  EXPECT_EQ(best.error().message().rfind("snapshot deserialisierung fehlgeschlagen: ", 0), 0u);
  std::filesystem::remove(dir.File("state_snapshot_broken.json"));
  // With the unreadable file gone the order is 59, 39, 19, so the error names the copy at 19.
  best = store.LoadBest(chain.height(), chain.Lookup());
  ASSERT_FALSE(best.ok());
  EXPECT_EQ(best.error().message(),
            "snapshot state_snapshot_19_hash-19-0123.json passt nicht zur Chain");

  // The current file comes before a rotated copy of the same height.
  chain.blocks.clear();
  chain.AddBlocks(80);
  ASSERT_TRUE(
      util::WriteFileAtomic(store.CurrentPath(),
                            *util::ReadFile(dir.File("state_snapshot_39_hash-39-0123.json")))
          .ok());
  // Two files now hold the same snapshot at 39, so the path alone tells which one was chosen.
  best = store.LoadBest(chain.height(), chain.Lookup());
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(best->path, store.CurrentPath());
  EXPECT_EQ(store.TrustedHeightOrZero(chain.height(), chain.Lookup()), 39u);
}

}  // namespace
}  // namespace zovuduv::core
