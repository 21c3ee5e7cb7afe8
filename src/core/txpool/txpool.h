// The transaction pool of one node: transactions the node has accepted that no block carries
// yet, at most 1000, kept in admission order and saved to `txpool.json` in the node's folder
// so that they survive a restart.
//
// Admission refuses repeats (pending or already in a block), the unsigned kinds and
// "peer_report" (those reach blocks only through the block builders), signed transactions
// stamped outside the replay window [now - 2700 s, now + 120 s] (older ones could no longer
// be told apart from repeats once the chain forgot their hashes), transactions that fail
// `Transaction::Verify`, and equivocation proofs that don't hold or name an offender with a
// proof already pending. A full pool admits a newcomer only by evicting the cheapest
// priority-0 transaction, and only when the newcomer pays more.
//
// Block builders take the best transactions with GetTransactions: "validator_pause"
// transactions first ("clear" before the rest), then by fee, equal entries in admission order.
//
// Saves run in the background on the pool's own task, one at a time: the list is serialised
// under the pool lock and written outside it with util::WriteFileAtomic (mode 0644), so the
// file always holds one whole list. A save asked for while one runs is folded into one more
// run, so the last finished save holds the newest list. Write failures are ignored: the old
// file stays and the next save tries again.
//
// Thread-safety: all methods may be called from any thread. One lock guards the pool's state;
// nothing is called under it but the payload parsers, the proof check, Verify and the console.
// Lock order: the owner's lock (the chain's) -> the pool's lock; the pool never calls its
// owner. Two pools over one folder would overwrite each other's file: an owner that replaces
// its pool destroys the old one (which finishes its saves) first.
// Errors: none reach the caller; refusals are false, and only a failing Verify ("[TxPool] TX
// abgelehnt: ...") and a fee-market eviction print a line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/transaction/transaction.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

inline constexpr std::string_view kTxPoolFile = "txpool.json";
inline constexpr size_t kTxPoolMaxSize = 1000;

// The replay window of a signed transaction around a reference time (now for the pool, the
// block's timestamp for block validation): its timestamp may lie at most this far before or
// after it.
inline constexpr int64_t kTxMaxAgeSeconds = 2700;
inline constexpr int64_t kTxMaxAheadSeconds = 120;
// Whether `timestamp` lies in [reference - 2700, reference + 120].
bool InReplayWindow(int64_t timestamp, int64_t reference);

// Block-selection rank: "validator_pause" with a parsing "clear" payload 1000, any other
// "validator_pause" 100, every other kind 0.
int TxPoolSelectionPriority(const Transaction& tx);

// The pool's fee summary; fees of the pending transactions in zivi, and the same three
// divided by 100,000,000. All fees are 0 for an empty pool.
struct MempoolInfo {
  size_t size = 0;
  size_t max_size = 0;
  uint64_t min_fee_zivi = 0;
  uint64_t max_fee_zivi = 0;
  uint64_t median_fee_zivi = 0;  // the fee at position size / 2 of the ascending fees
  uint64_t total_fees_zivi = 0;
  double min_fee_zide = 0;
  double max_fee_zide = 0;
  double median_fee_zide = 0;

  friend bool operator==(const MempoolInfo&, const MempoolInfo&) = default;
};

// Compact JSON with the keys in the field order above.
void WriteMempoolInfoJson(const MempoolInfo& info, util::json::Writer* w);

using TxHashSet = std::unordered_set<std::string>;

class TxPool {
 public:
  // `data_dir` is the node's folder, where `txpool.json` lives; empty means the pool neither
  // reads nor writes a file. `clock` (not owned, must outlive the pool) gives "now" for the
  // replay window and expiry.
  explicit TxPool(std::string data_dir, util::Clock* clock = &util::GetClock());
  // Waits for the running and asked-for saves, so the file holds the final list.
  ~TxPool();
  TxPool(const TxPool&) = delete;
  TxPool& operator=(const TxPool&) = delete;

  // Admits `tx`; true when it is now pending (see the header comment for the refusals).
  bool AddTransaction(const Transaction& tx) ZV_EXCLUDES(mu_, save_mu_);

  // The best `n` pending transactions, best first (fewer when fewer are pending). Pending
  // transactions that have left the replay window are dropped on the way and never handed
  // out. The pool's own order is not changed.
  std::vector<Transaction> GetTransactions(size_t n) ZV_EXCLUDES(mu_, save_mu_);

  // Drops the pending transactions with these hashes; saves also when none matched.
  void RemoveTransactions(std::span<const Transaction> txs) ZV_EXCLUDES(mu_, save_mu_);

  // Adds hashes of transactions that blocks now carry; pending entries stay.
  void MarkProcessed(std::span<const std::string> hashes) ZV_EXCLUDES(mu_);
  // Replaces the known hashes by a copy of `hashes` (the chain's pruned processed set) and
  // drops the pending transactions among them.
  void SyncKnownHashes(const TxHashSet& hashes) ZV_EXCLUDES(mu_, save_mu_);
  // Drops `hashes` from the known hashes: the cheap form of SyncKnownHashes when the chain's
  // set changed only by those hashes and the marks of MarkProcessed. False (the drops done)
  // when the known hashes then do not number `want_size`: the caller must sync in full.
  bool ForgetKnownHashes(std::span<const std::string> hashes, size_t want_size) ZV_EXCLUDES(mu_);

  // Drops pending transactions stamped before now - `max_age`; returns how many.
  int ExpireOldTransactions(util::Nanos max_age) ZV_EXCLUDES(mu_, save_mu_);

  size_t Count() const ZV_EXCLUDES(mu_);
  size_t MaxSize() const { return kTxPoolMaxSize; }
  MempoolInfo GetMempoolInfo() const ZV_EXCLUDES(mu_);
  // A copy of the pending list in admission order.
  std::vector<Transaction> Pending() const ZV_EXCLUDES(mu_);
  // Number of known (already carried) hashes.
  size_t KnownCount() const ZV_EXCLUDES(mu_);

  // Whether a pending transaction has exactly this kind and exactly this `data` text.
  bool HasPendingForData(std::string_view kind, std::string_view data) const ZV_EXCLUDES(mu_);
  // Whether a pending "validator_pause" with a parsing payload clears `node_name` exactly.
  bool HasPendingValidatorPauseClear(std::string_view node_name) const ZV_EXCLUDES(mu_);
  // Whether a pending "equivocation_proof" with a parsing payload names `offender`; false for
  // an empty address.
  bool HasPendingEquivocationProofForOffender(std::string_view offender) const ZV_EXCLUDES(mu_);
  // Pending "equivocation_proof" transactions whose `from` is exactly `sender`.
  int CountPendingEquivocationProofsFromSender(std::string_view sender) const ZV_EXCLUDES(mu_);

  // Fills the pool from `txpool.json` and deletes the file. A missing, unreadable or damaged
  // file is left in place and nothing changes. Entries already known or pending are skipped;
  // refused kinds, entries outside the replay window and entries failing Verify are counted as
  // invalid; the capacity is not applied.
  void Load() ZV_EXCLUDES(mu_, save_mu_, file_mu_);

  // Blocks until no save is running or asked for (tests, orderly shutdown).
  void WaitForSaves() ZV_EXCLUDES(save_mu_);

 private:
  bool HasProofForOffenderLocked(std::string_view offender) const ZV_REQUIRES(mu_);
  // Drops entries outside the replay window; true when any was dropped.
  bool DropOutOfWindowLocked(int64_t now) ZV_REQUIRES(mu_);
  // Asks for a background save; callers release `mu_` first so no thread is started under it.
  void RequestSave() ZV_EXCLUDES(mu_, save_mu_);
  // The body of the save task: runs saves until none is asked for.
  void SaveLoop() ZV_EXCLUDES(mu_, save_mu_, file_mu_);
  int64_t NowUnix() const;

  const std::string data_dir_;
  util::Clock* const clock_;

  mutable util::Mutex mu_;
  std::vector<Transaction> pending_ ZV_GUARDED_BY(mu_);
  TxHashSet known_ ZV_GUARDED_BY(mu_);

  // Held from a save's serialisation to its rename, and by Load from its read to its delete,
  // so neither sees half of the other. Taken before `mu_`.
  util::Mutex file_mu_ ZV_ACQUIRED_BEFORE(mu_);

  util::Mutex save_mu_;
  std::condition_variable saves_done_;
  bool save_wanted_ ZV_GUARDED_BY(save_mu_) = false;
  bool saver_running_ ZV_GUARDED_BY(save_mu_) = false;

  // Last member: destroyed first, joining the save task while the state above still lives.
  ruriro::TaskGroup tasks_;
};

}  // namespace zovuduv::core
