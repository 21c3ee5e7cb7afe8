// Tip-first sync (a seed's snapshot plus its newest blocks) and the seed snapshot of the full
// chain reset. Nothing a seed sends lands before it is checked: the window is read whole and
// must be a linked run that the snapshot anchors in; the snapshot file is replaced only by a
// whole, parsed download.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/snapshot/snapshot.h"
#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/sync/chain_sync_service.h"
#include "node/sync/gunzip_pieces.h"
#include "node/sync/seed_answers.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;
using Blocks = std::vector<core::Block>;

// The name is shared by the staged download, the chain's snapshot folder and the reset download,
// so all three must agree on it.
constexpr std::string_view kSnapshotFile = "state_snapshot.json";

double WindowSeconds(util::Nanos d) { return std::chrono::duration<double>(d).count(); }

// Transport faults, as opposed to answers that are no block list.
bool IsTransportError(const util::Error& e) {
  // The distinction rests on how the error text begins, so these prefixes must stay in step with
  // the messages FetchBatch produces. It only decides whether a warning is logged; the batch loop
  // ends either way.
  const std::string& text = e.message();
  return text.rfind("keine Block-Liste", 0) != 0 && text.rfind("HTTP ", 0) != 0;
}

// A file that is missing and one that cannot be read both give nullopt.
std::optional<std::string> ReadIfPresent(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  util::Result<std::string> text = util::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

// Puts back what the store held in the window and removes what only the window brought, in
// one transaction.
util::Result<> RestoreWindow(core::BlockDB& db, const Blocks& window, const Blocks& before) {
  // One forward walk matches the two lists, so both must be in ascending index order. With a
  // window of 10 to 14 and earlier blocks 10 and 12, blocks 11, 13 and 14 are deleted, then 10 and
  // 12 are written back over the seed's versions.
  return db.Update([&](core::BlockDB::WriteTxn& txn) -> util::Result<> {
    size_t j = 0;
    for (const core::Block& b : window) {
      while (j < before.size() && before[j].index < b.index) ++j;
      if (j < before.size() && before[j].index == b.index) continue;
      ZV_RETURN_IF_ERROR(txn.DeleteBlock(b.index));
    }
    return txn.PutBlocks(before);
  });
}

}  // namespace

// Works in three stages: stage the seed's snapshot, read and check the block window, then store
// both and rebuild the chain from them. Failures before PutBatch leave the store and the chain's
// snapshot as they were; a failed snapshot write or rebuild is undone from copies taken
// beforehand. Returns true only after the rebuild has succeeded.
bool ChainSyncService::TipFirstSyncFromSeed(core::Blockchain& chain, const std::string& root,
                                            uint64_t target, std::stop_token stop) {
  Manager* m = manager();
  std::shared_ptr<httpclient::Client> client = http();
  if (m == nullptr || client == nullptr) return false;
  // Kept from before any change, because the rollback compares the chain's height with it to see
  // whether the chain has moved.
  const uint64_t local = chain.GetHeight();
  const std::string folder =
      !chain.GetBlockDBDir().empty() ? chain.GetBlockDBDir() : chain.GetDataDir();
  if (folder.empty()) return false;
  logging::Info(logging::kCatChain, kManagerComponent,
                "TIP-FIRST-SYNC: Starte — Seed %s (Height %d), lokal %d", root, target, local);
  ReportHTTPFastSyncProgress(
      "Tip-First Sync (1/3)",
      util::Format("Lade State-Snapshot von %s...\nDanach: letzte %d Blocks laden → sofort "
                   "konsens-fähig.",
                   root, kTipWindow),
      local, target, 0, 0);

  // The seed's snapshot goes into a folder of its own until the window proves it.
  const std::string staging = (fs::path(folder) / "tip-first-staging").string();
  std::error_code ec;
  // Clears what an earlier run may have left behind, so that an old file cannot be taken for this
  // download.
  fs::remove_all(staging, ec);
  // Removes the staging folder on every way out, including success; by then the snapshot's text is
  // held in memory.
  struct DropStaging {
    std::string dir;
    ~DropStaging() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } drop{staging};
  std::optional<StagedSnapshot> staged = DownloadSnapshotToStaging(root, staging);
  if (!staged) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "TIP-FIRST-SYNC: Snapshot-Download fehlgeschlagen — Fallback auf klassischen "
                  "Sync");
    return false;
  }
  const core::StateSnapshot* snapshot = &staged->snapshot;
  // The raw text is kept beside the parsed form so that the very bytes that were parsed are the
  // ones placed later.
  const std::string& snapshot_text = staged->text;
  ReportHTTPFastSyncProgress("Tip-First Sync (2/3)",
                             util::Format("Snapshot geladen! Lade letzte %d Blocks...", kTipWindow),
                             local, target, 0, 0);

  // The comparison keeps the unsigned subtraction from wrapping when the chain is shorter than the
  // window. Both ends are included: a target of kTipWindow + 7 gives start 7 and a run of
  // kTipWindow + 1 blocks.
  const uint64_t start = target > kTipWindow ? target - kTipWindow : 0;
  Blocks window;
  util::Clock* clock = m->clock();
  const util::MonoTime began = clock->MonotonicNow();
  // A failed batch, an empty answer or a stop request ends the reading but does not discard the
  // blocks already read. A shorter window goes on to the same checks and passes if it is linked,
  // begins at start and contains the snapshot's block.
  for (uint64_t from = start; from <= target && !stop.stop_requested();) {
    // Caps the last request at what is left: with 3 blocks to go, the limit is 3 if kTipBatch is
    // larger. It is worked out anew each round because FetchBatch gets a pointer to it.
    uint64_t limit = std::min<uint64_t>(target - from + 1, kTipBatch);
    util::Result<Blocks> got = FetchBatch(*client, root, from, &limit, kBatchRequestTimeout, stop);
    if (!got.ok()) {
      if (IsTransportError(got.error())) {
        logging::Warn(logging::kCatChain, kManagerComponent,
                      "TIP-FIRST-SYNC: Batch ab #%d fehlgeschlagen: %v", from, got.error());
      }
      break;
    }
    if (got->empty()) break;
    // Continues after the last block received, not after the number asked for. A request from 100
    // that brings only blocks 100 to 399 is followed by one from 400.
    from = got->back().index + 1;
    for (core::Block& b : *got) window.push_back(std::move(b));
    // The floor of 0.1 s prevents a division by zero and an inflated first figure: 50 blocks after
    // 0.02 s show as 500 per second, not 2500.
    const double rate = static_cast<double>(window.size()) /
                        std::max(0.1, WindowSeconds(clock->MonotonicNow() - began));
    ReportHTTPFastSyncProgress("Tip-First Sync (2/3)",
                               util::Format("Blocks laden: %d/%d (%.0f Bl/s)\nAb Block #%d",
                                            window.size(), kTipWindow, rate, start),
                               start, target, static_cast<int64_t>(window.size()), rate);
  }
  if (window.empty()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "TIP-FIRST-SYNC: Keine Blocks vom Seed erhalten");
    return false;
  }

  // The window is checked whole before any of it is stored.
  util::Result<> ok = CheckLinkedRun(window);
  // A linked run could still begin at another height, so the first index is compared with the one
  // requested.
  if (ok.ok() && window.front().index != start) {
    ok = util::Error(util::Format("erster Block #%d statt #%d", window.front().index, start));
  }
  if (ok.ok()) {
    const uint64_t at = snapshot->height;
    // The range tests must come first, since they keep the subtraction and the array access in
    // bounds. The index arithmetic relies on the run having no gaps: in a window starting at 7000,
    // a snapshot at 7900 is compared with window[900]. Matching hashes tie the snapshot to this
    // very run of blocks.
    if (at < window.front().index || at > window.back().index ||
        window[at - window.front().index].hash != snapshot->block_hash) {
      ok = util::Error(util::Format("Snapshot #%d liegt nicht im Fenster #%d-#%d", at,
                                    window.front().index, window.back().index));
    }
  }
  if (!ok.ok()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "TIP-FIRST-SYNC: Blocks vom Seed ungueltig — nichts gespeichert: %v", ok.error());
    return false;
  }
  // Tested before anything is written, so this failure needs no rollback.
  std::shared_ptr<core::BlockDB> db = chain.GetBlockDB();
  if (db == nullptr) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "TIP-FIRST-SYNC: State-Rebuild aus Snapshot + Blocks fehlgeschlagen");
    return false;
  }
  // The earlier blocks must be read before PutBatch overwrites them; they are all that
  // RestoreWindow has to work from.
  Blocks before;
  if (util::Result<> r = db->GetRange(window.front().index, window.back().index, &before);
      !r.ok()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "TIP-FIRST-SYNC: DB-Write fehlgeschlagen: %v", r.error());
    return false;
  }
  if (util::Result<> w = db->PutBatch(window); !w.ok()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "TIP-FIRST-SYNC: DB-Write fehlgeschlagen: %v", w.error());
    return false;
  }
  const std::string snapshot_path =
      (fs::path(chain.SnapshotDir()) / std::string(kSnapshotFile)).string();
  // Read before the new file replaces it, for the same rollback.
  const std::optional<std::string> old_snapshot = ReadIfPresent(snapshot_path);
  // A failure is not handled here but together with a failed rebuild below, so that both go
  // through one rollback.
  util::Result<> placed = util::WriteFileAtomic(snapshot_path, snapshot_text, 0644);
  const uint64_t last = window.back().index;
  logging::Info(logging::kCatChain, kManagerComponent,
                "TIP-FIRST-SYNC: %d Blocks geladen (ab #%d bis #%d). Baue State aus Snapshot + "
                "Blocks auf...",
                window.size(), start, last);
  ReportHTTPFastSyncProgress("Tip-First Sync (3/3)",
                             "State wird aus Snapshot + Blocks aufgebaut...", local, target,
                             static_cast<int64_t>(window.size()), 0);
  // The short circuit matters: if the snapshot was not placed, no rebuild is tried, as it would
  // not start from the checked snapshot.
  if (!placed.ok() || !chain.RebuildFromTipFirstSync()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "TIP-FIRST-SYNC: State-Rebuild aus Snapshot + Blocks fehlgeschlagen");
    // The store and the snapshot file are put back before the chain is reloaded, because the
    // reload reads the store. A failed restore is logged, and the remaining steps still run.
    if (util::Result<> r = RestoreWindow(*db, window, before); !r.ok()) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "TIP-FIRST-SYNC: DB-Write fehlgeschlagen: %v", r.error());
    }
    if (old_snapshot) {
      (void)util::WriteFileAtomic(snapshot_path, *old_snapshot, 0644);
    } else {
      // No earlier snapshot text was held, so the newly placed file is removed instead of
      // replaced.
      fs::remove(snapshot_path, ec);
    }
    // A failed rebuild may have moved the chain onto the window already; it goes back to what
    // the store holds again.
    if (chain.GetHeight() != local) m->ReloadChainFromDB(chain);
    return false;
  }
  // Reached only after a successful rebuild, so the other chains are not brought in line with a
  // window that might still be rolled back.
  m->SyncSiblingBlockchainsFromDB(&chain);
  logging::Info(logging::kCatChain, kManagerComponent,
                "TIP-FIRST-SYNC abgeschlossen! Chain bei #%d (vorher %d). Node ist konsens-fähig.",
                chain.GetHeight(), local);
  StartBackgroundHistoryFill();
  return true;
}

// Streams the seed's compressed snapshot, inflating it into memory for parsing and into a
// temporary file for storing. The file takes its final name only after the stream is complete, the
// text parses and the caller's accept agrees. Each failure up to and including the rename returns
// nullopt and leaves the present snapshot file in place.
std::optional<core::StateSnapshot> ChainSyncService::DownloadSeedSnapshot(
    core::Blockchain& chain, const std::string& root, const SnapshotCheck& accept) {
  std::shared_ptr<httpclient::Client> client = http();
  const std::string folder =
      !chain.GetBlockDBDir().empty() ? chain.GetBlockDBDir() : chain.GetDataDir();
  if (folder.empty() || client == nullptr) return std::nullopt;
  logging::Info(logging::kCatChain, kManagerComponent, "Lade State-Snapshot von Seed %s ...", root);
  const std::string dest = (fs::path(folder) / std::string(kSnapshotFile)).string();
  // Being in the same folder as the destination keeps the later rename within one file system,
  // where it replaces the old file in a single step.
  const std::string tmp = dest + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "Snapshot-Download: Schreiben fehlgeschlagen: %v", util::ErrnoText(errno));
    return std::nullopt;
  }
  // Closes the descriptor and deletes the temporary file on each early return; keep is set only
  // once the rename has succeeded.
  struct Tmp {
    int fd;
    std::string path;
    bool keep = false;
    ~Tmp() {
      if (fd >= 0) ::close(fd);
      if (!keep) {
        std::error_code e;
        fs::remove(path, e);
      }
    }
  } file{fd, tmp};

  httpclient::Request req;
  req.url = root + "/api/snapshot/state";
  req.timeout = kBatchRequestTimeout;
  // The compressed and the inflated size have separate limits, because a small gzip body can
  // expand to a very large text.
  req.max_body = kMaxSeedSnapshotCompressed;
  GunzipPieces gunzip(kMaxSeedSnapshotInflated);
  std::string text;
  bool wrote_fail = false;
  std::optional<util::Error> gzip_error;
  bool inflated_any = false;
  int status = 0;
  util::Result<httpclient::Response> r = client->Stream(
      req, {.head = [&](const httpclient::ResponseHead& h) -> util::Result<> {
              status = h.status;
              return {};
            },
            .data = [&](std::string_view piece) -> util::Result<> {
              // The body of an error answer is skipped, not inflated. Otherwise an error page
              // would be reported as broken gzip instead of by its status below.
              if (status != 0 && status != 200) return {};
              bool write_failed = false;
              util::Result<> g = gunzip.Write(piece, [&](std::string_view out) -> util::Result<> {
                inflated_any = true;
                text.append(out);
                // The inflated bytes go to the temporary file as they come.
                for (std::string_view rest = out; !rest.empty();) {
                  const ssize_t n = ::write(file.fd, rest.data(), rest.size());
                  if (n < 0 && errno == EINTR) continue;
                  if (n <= 0) {
                    write_failed = true;
                    return util::Error(util::ErrnoText(n < 0 ? errno : EIO));
                  }
                  rest.remove_prefix(static_cast<size_t>(n));
                }
                return {};
              });
              // A failed file write and damaged gzip data both come back through g, so the flag
              // set in the inner callback tells them apart.
              if (write_failed) {
                wrote_fail = true;
              } else if (!g.ok()) {
                gzip_error = g.error();
              }
              return g;
            }});
  // The message is taken from r, so this relies on Stream passing on the error that the data
  // callback returned.
  if (wrote_fail) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "Snapshot-Download: Schreiben fehlgeschlagen: %v", r.error());
    return std::nullopt;
  }
  // When gzip_error is set, it is the cause worth reporting, so a failed r is left to the gzip
  // branch below.
  if (!r.ok() && !gzip_error) {
    logging::Warn(logging::kCatChain, kManagerComponent, "Snapshot-Download fehlgeschlagen: %v",
                  r.error());
    return std::nullopt;
  }
  if (r.ok() && r->status != 200) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "Snapshot-Download: Seed antwortete mit Status %d", r->status);
    return std::nullopt;
  }
  // A body can end early without any single piece being wrong, so the end of the gzip stream is
  // checked separately.
  if (!gzip_error) {
    if (util::Result<> f = gunzip.Finish(); !f.ok()) gzip_error = f.error();
  }
  if (gzip_error) {
    // Whether any bytes came out selects the message: none means inflating failed from the outset,
    // some means the stream broke partway.
    if (!inflated_any) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "Snapshot-Download: Gzip-Dekomprimierung fehlgeschlagen: %v", *gzip_error);
    } else {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "Snapshot-Download: Lesen fehlgeschlagen: %v", *gzip_error);
    }
    return std::nullopt;
  }
  util::Result<core::StateSnapshot> snap = core::ParseStateSnapshot(text);
  if (!snap.ok()) {
    logging::Warn(logging::kCatChain, kManagerComponent, "Snapshot-Download: Ungueltiges JSON: %v",
                  snap.error());
    return std::nullopt;
  }
  // The caller's check runs while the data is still in the temporary file, so a rejected snapshot
  // does not touch the stored one.
  if (util::Result<> ok = accept(*snap); !ok.ok()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "Snapshot-Download: Snapshot verworfen: %v", ok.error());
    return std::nullopt;
  }
  // The data is flushed before the rename, so that after a crash the final name does not refer to
  // contents that never reached the disk.
  if (::fsync(file.fd) != 0) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "Snapshot-Download: Schreiben fehlgeschlagen: %v", util::ErrnoText(errno));
    return std::nullopt;
  }
  ::close(file.fd);
  // Keeps the destructor from closing the number a second time, when it might already belong to
  // another open file.
  file.fd = -1;
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (ec) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "Snapshot-Download: Umbenennen fehlgeschlagen: %v", ec.message());
    return std::nullopt;
  }
  file.keep = true;
  (void)util::SyncDir(folder);
  // Must log before the return below, which moves the snapshot out of snap.
  logging::Info(logging::kCatChain, kManagerComponent,
                "State-Snapshot von Seed gespeichert: Height %d, %d Balances, %d Bonds",
                snap->height, snap->ledger.balances.size(),
                snap->ledger.bond_mgr.GetAllBonds().size());
  return std::move(snap).value();
}

// Lets the fast-sync component download into the staging folder, then reads the file back and
// parses it. A missing component, a failed download, an unreadable file and invalid JSON all give
// nullopt, so the caller handles them as one case.
std::optional<ChainSyncService::StagedSnapshot> ChainSyncService::DownloadSnapshotToStaging(
    const std::string& root, const std::string& staging) {
  if (options_.fast_sync == nullptr ||
      !options_.fast_sync->DownloadStateSnapshotFromURL(root, staging)) {
    return std::nullopt;
  }
  util::Result<std::string> text =
      util::ReadFile((fs::path(staging) / std::string(kSnapshotFile)).string());
  if (!text.ok()) return std::nullopt;
  util::Result<core::StateSnapshot> parsed = core::ParseStateSnapshot(*text);
  if (!parsed.ok()) return std::nullopt;
  return StagedSnapshot{std::move(parsed).value(), std::move(text).value()};
}

}  // namespace zovuduv::node
