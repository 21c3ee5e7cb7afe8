// The local send history: the coin sends started through the dashboard's live feed, with
// their outcome, at most 100 entries, newest first, kept in memory and in `tx_history.json` of
// the data folder (two-space indented, 0600, written atomically).
//
//   LocalTxHistory history(data_dir, clock);
//   history.RecordSubmitted(tx, "node", "alpha", "full");
//   std::vector<LocalTxHistoryEntry> newest = history.Get(10, "", chain);
//
// Statuses: "pending" (submitted, or found in the pool again), "failed" (final), "done" (the
// chain carries it), "unknown" (a pending entry found nowhere more than 600 s after it was
// recorded). Each read brings the statuses up to date against the chain and its pool.
//
// The file is read once, at the first record or read; a file that does not decode is reported
// once and replaced by the next save. File errors are logged and never reach the caller.
//
// Thread-safety: every method may be called from any thread. `mu_` guards the list, the loaded
// flag and every file write; the refresh reads the chain and the pool without it (they take
// their own locks) and writes its results back by hash, so entries recorded meanwhile stay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/transaction/transaction.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::core {
class Blockchain;
}  // namespace zovuduv::core

namespace zovuduv::api {

inline constexpr std::string_view kLocalTxHistoryFile = "tx_history.json";
inline constexpr size_t kLocalTxHistoryMax = 100;
inline constexpr int64_t kLocalTxUnknownAfterSeconds = 600;

struct LocalTxHistoryEntry {
  std::string tx_hash;  // empty for a send that failed before a transaction existed
  std::string status;
  std::string from;
  std::string to;
  double amount_zide = 0;
  double fee_zide = 0;
  double brutto_zide = 0;
  std::string from_type;
  std::string from_id;
  std::string mode;   // "full" or "light"
  std::string error;  // left out of the JSON form when empty
  int64_t created_at = 0;
  int64_t updated_at = 0;
  uint64_t block_index = 0;  // left out when 0
  std::string block_hash;    // left out when empty
  std::string direction;     // left out when empty
  friend bool operator==(const LocalTxHistoryEntry&, const LocalTxHistoryEntry&) = default;
};

// The JSON form of one entry, keys in field order.
std::string EncodeLocalTxHistoryEntry(const LocalTxHistoryEntry& e);

class LocalTxHistory {
 public:
  // `data_dir` empty: the history lives in memory only. `clock` is not owned.
  LocalTxHistory(std::string data_dir, util::Clock* clock);

  // A submitted transaction, as "pending".
  void RecordSubmitted(const core::Transaction& tx, std::string_view from_type,
                       std::string_view from_id, std::string_view mode) ZV_EXCLUDES(mu_);
  // A send that failed before submission; always a new entry.
  void RecordFailure(std::string_view from_type, std::string_view from_id, std::string_view from,
                     std::string_view to, double amount_zide, std::string_view mode,
                     std::string_view error) ZV_EXCLUDES(mu_);
  // Inserts at the front, or replaces the entry of the same non-empty hash in its place
  // (keeping its `created_at`); drops the oldest beyond 100; saves.
  void Record(LocalTxHistoryEntry entry) ZV_EXCLUDES(mu_);

  // Refreshes every entry against `chain` (null: no refresh), saves, then answers the entries
  // whose `from` or `to` equals `address` ignoring case (all for an empty one), newest
  // `created_at` first, at most `limit` (all for limit <= 0). The stored list keeps its order.
  std::vector<LocalTxHistoryEntry> Get(int limit, std::string_view address,
                                       const core::Blockchain* chain) ZV_EXCLUDES(mu_);

  // The entry with its status brought up to date against `chain` at `now` (Unix seconds).
  // `pool_hashes` are the hashes pending in the chain's pool. The chain's transaction index
  // finds the hash; only a transaction touching the entry's sender counts, as in the sender's
  // history.
  static LocalTxHistoryEntry Refresh(const core::Blockchain& chain,
                                     const std::vector<std::string>& pool_hashes,
                                     LocalTxHistoryEntry entry, int64_t now);

 private:
  void LoadOnce() ZV_EXCLUDES(mu_);
  void SaveLocked() const ZV_REQUIRES(mu_);
  int64_t Now() const;

  const std::string data_dir_;
  util::Clock* const clock_;
  mutable util::Mutex mu_;
  bool loaded_ ZV_GUARDED_BY(mu_) = false;
  std::vector<LocalTxHistoryEntry> entries_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::api
