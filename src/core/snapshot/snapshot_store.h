// Snapshot files of one chain directory: `state_snapshot.json` (the current snapshot), the
// rotated copies "state_snapshot_<height>_<12 hash chars>.json" beside it, the writes through
// ".tmp" files, the pruning of old copies and the search for the best aligned snapshot.
//
// The text of a snapshot is made on the calling thread (it reads the live state); its files are
// written by the folder's SnapshotWriter, so that a snapshot point does not hold up the block
// that reached it. Everything that reads the files or the last height waits for those writes
// first.
//
// Ownership: a SnapshotStore is owned by its chain and keeps the chain's last snapshot height;
// it shares the folder's writer and waits for its writes when it goes.
// Thread-safety: not synchronised beyond the writer. Save, SavePartsLater and
// MaybeCreateSnapshot run under the chain's write lock; Load only reads files; LoadBest and
// TrustedHeightOrZero read the chain through the lookup, so the caller holds the chain's lock.
// Wait may be called from any thread.
// Errors: the German texts given with each function, with the system error as cause.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/snapshot/snapshot.h"
#include "core/snapshot/snapshot_writer.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::core {

inline constexpr std::string_view kSnapshotFileName = "state_snapshot.json";
// Rotated copies kept beside the current snapshot, apart from those at multiples of 1000.
inline constexpr int kSnapshotRotatedKeep = 10;

// "state_snapshot_<height>_<first 12 characters of the hash>.json".
std::string RotatedSnapshotName(uint64_t height, std::string_view block_hash);
// The height a snapshot file name carries: the base name with a leading "state_snapshot_"
// dropped (when longer than 14 characters), the text before the first '_' read as decimal;
// none when that fails ("state_snapshot.json" itself has none).
std::optional<uint64_t> SnapshotFileHeight(std::string_view name);
// Deletes the rotated copies beyond the 10 newest, keeping every copy at a multiple of 1000
// and every copy whose name carries no height. A folder that cannot be listed is left alone.
void PruneRotatedSnapshots(const std::string& dir);

struct SnapshotStoreOptions {
  std::string dir;  // the chain directory; empty: the chain has no snapshot files
  // Fault injection for tests: called before each step of writing the current file ("open",
  // "write", "fsync", "close", "rename"); an error makes that step fail with it.
  std::function<util::Result<>(std::string_view step)> fault;
};

class SnapshotStore {
 public:
  explicit SnapshotStore(SnapshotStoreOptions options);
  // Waits for the writes this store queued.
  ~SnapshotStore();
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  const std::string& dir() const { return options_.dir; }
  // The current snapshot file, "" without a directory.
  std::string CurrentPath() const;
  // The newest height saved through this store (0 at first), once the queued writes are done.
  uint64_t last_snapshot_height() const;
  // Returns once every snapshot write queued for this folder so far is done, this store's and
  // those of the other stores of the folder.
  void Wait() const;

  // Writes the snapshot as the current file (".tmp", fsync, close, rename), then as a rotated
  // copy (failures there ignored), prunes the copies, fsyncs the folder and raises the last
  // snapshot height; returns when that is done. Nothing happens without a directory, or when
  // the height is not 0 and not above the last snapshot height. A failure leaves the previous
  // file and the last height as they were and removes the temporary file (except after a
  // failed rename).
  // Errors: "snapshot serialisierung fehlgeschlagen: %w", "snapshot oeffnen fehlgeschlagen:
  // %w", "snapshot schreiben fehlgeschlagen: %w", "snapshot fsync fehlgeschlagen: %w",
  // "snapshot close fehlgeschlagen: %w", "snapshot rename fehlgeschlagen: %w".
  util::Result<> Save(const StateSnapshot& snapshot);
  // The same for the text of `parts` (see WriteSnapshotJson).
  util::Result<> SaveParts(const SnapshotJsonParts& parts);

  // What a queued save reports when its files are written (or it failed), on the writer's
  // thread.
  using SavedFn = std::function<void(const util::Result<>& saved)>;
  // The same save, but only the text is made now: the files are written after the writes
  // queued before, and `saved` gets that outcome (the errors above). When nothing is to be
  // written, `saved` gets Ok at once; when the text cannot be made, the error is returned
  // and `saved` is not called. The parts are not used after the return.
  util::Result<> SavePartsLater(const SnapshotJsonParts& parts, SavedFn saved);

  // Reads the current file. Errors: "kein Datenverzeichnis", "snapshot lesen fehlgeschlagen:
  // %w", "snapshot deserialisierung fehlgeschlagen: %w", "snapshot version %d nicht unterstützt
  // (erwartet %d)".
  util::Result<StateSnapshot> Load() const;
  // The same for a given file.
  static util::Result<StateSnapshot> LoadFile(const std::string& path);

  struct Found {
    StateSnapshot snapshot;
    std::string path;
  };
  // The highest snapshot file that aligns with the chain (the current file before rotated
  // copies of the same height; unreadable files last). Errors: "kein Datenverzeichnis"; the
  // error of the last candidate tried: its reading error, or "snapshot %s passt nicht zur
  // Chain" (base name); "kein Snapshot gefunden" without candidates.
  util::Result<Found> LoadBest(uint64_t chain_height, const SnapshotBlockLookup& lookup) const;

  // The current file's height when it aligns, else 0 (also on any error).
  uint64_t TrustedHeightOrZero(uint64_t chain_height, const SnapshotBlockLookup& lookup) const;

 private:
  util::Result<> Step(std::string_view step) const;
  util::Result<> WriteCurrent(const std::string& text) const;
  // The writer's part of a save: the files of the snapshot at `height`.
  util::Result<> WriteFiles(const std::string& text, uint64_t height, std::string_view block_hash);
  // Wait for this store's own writes only: a sibling's write in the same folder does not hold
  // up this chain's snapshot point.
  void WaitOwn() const;

  SnapshotStoreOptions options_;
  // None without a directory.
  std::shared_ptr<SnapshotWriter> writer_;
  // The writer's ticket of this store's newest write (0: none yet).
  std::atomic<uint64_t> last_ticket_{0};
  // Raised by the writer's thread; read after waiting for it.
  std::atomic<uint64_t> last_height_{0};
  // The text of the last snapshot written, handed back by the writer. Kept with its capacity
  // between saves: a snapshot is megabytes, and fresh memory for it every 20 blocks costs more
  // than the formatting.
  util::Mutex spare_mu_;
  std::string spare_text_ ZV_GUARDED_BY(spare_mu_);
};

// What MaybeCreateSnapshot does besides creating and saving.
struct SnapshotPointHooks {
  // Recomputes the chain's credit-score cache before the snapshot is taken.
  std::function<void()> refresh_credit_scores;
};

// The snapshot every 20 blocks, called under the chain's write lock after a block was stored:
// acts only when `chain_height` is above 0, a multiple of 20 and above the last snapshot
// height; then refreshes the credit scores, creates a snapshot, stores the provider's scores
// in `live` and queues its save (SavePartsLater): it returns before the files are written.
// Logs (category CHAIN, component "Snapshot") "Erstellen fehlgeschlagen bei Height %d: %v" at
// WARN, and once the write is done "Speichern fehlgeschlagen bei Height %d: %v" at WARN or
// "State-Snapshot bei Height %d geschrieben (%d Balances, %d Nonces)" at INFO (the counts of
// `live` as it was saved). `source.ledger` must point to `live`.
//
// A caller that has just computed the state hash of `live` and the source's tokens passes it
// as `live_state_hash`: the snapshot is then written straight from the live state, with the
// same text, checks and log lines, instead of from a copy that is hashed again.
void MaybeCreateSnapshot(uint64_t chain_height, const SnapshotSource& source, LedgerState* live,
                         SnapshotStore* store, const SnapshotPointHooks& hooks = {},
                         std::string_view live_state_hash = {});

}  // namespace zovuduv::core
