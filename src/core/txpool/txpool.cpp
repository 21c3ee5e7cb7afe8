/*
 * Holds a node's waiting transactions in a vector in admission order, next to a set of hashes that
 * blocks already carry. Admission runs its checks and the insertion under one lock, and selection
 * ranks the entries without reordering them. Operations that change the pending list release the
 * pool lock and then ask for a save, which a single background task carries out. That task and
 * loading share a file lock, taken before the pool lock, while a third lock guards only the two
 * flags that fold save requests together.
 */
#include "core/txpool/txpool.h"

#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <exception>
#include <utility>

#include "config/emission.h"
#include "core/attestation/attestation.h"
#include "core/validator_state/validator_pause.h"
#include "util/console.h"
#include "util/file.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

// Only the order of these ranks matters, and that both are above 0: admission evicts nothing but
// rank 0.
constexpr int kPriorityPauseClear = 1000;
constexpr int kPriorityPause = 100;

// The kinds that the pool never takes: they carry no signature (Verify would pass them
// unchecked), or, like "peer_report", only the block builder may put them into a block.
bool RefusedKind(std::string_view kind) { return !IsSignedTxType(kind) || kind == kTxPeerReport; }

// Returns a view into the argument, so the hash must outlive the result.
std::string_view Short(std::string_view hash) { return hash.substr(0, 16); }

// For display; large amounts lose their last digits in a double, so exact sums stay in zivi.
double ToZide(uint64_t zivi) { return static_cast<double>(zivi) / config::kZiviPerZide; }

}  // namespace

// Both ends count as inside: for reference 1,700,000,000 the window runs from 1,699,997,300 to
// 1,700,000,120.
bool InReplayWindow(int64_t timestamp, int64_t reference) {
  return timestamp >= reference - kTxMaxAgeSeconds && timestamp <= reference + kTxMaxAheadSeconds;
}

// A pause whose payload does not parse still ranks as an ordinary pause. The payload is parsed
// anew on every call, so callers in loops should keep the result.
int TxPoolSelectionPriority(const Transaction& tx) {
  if (tx.type != kTxValidatorPause) return 0;
  const util::Result<ValidatorPauseData> pause = ParseValidatorPauseData(tx.data);
  return pause.ok() && pause->action == kPauseActionClear ? kPriorityPauseClear : kPriorityPause;
}

void WriteMempoolInfoJson(const MempoolInfo& info, util::json::Writer* w) {
  w->BeginObject();
  w->Key("size");
  w->Uint(info.size);
  w->Key("max_size");
  w->Uint(info.max_size);
  w->Key("min_fee_zivi");
  w->Uint(info.min_fee_zivi);
  w->Key("max_fee_zivi");
  w->Uint(info.max_fee_zivi);
  w->Key("median_fee_zivi");
  w->Uint(info.median_fee_zivi);
  w->Key("total_fees_zivi");
  w->Uint(info.total_fees_zivi);
  w->Key("min_fee_zide");
  w->Double(info.min_fee_zide);
  w->Key("max_fee_zide");
  w->Double(info.max_fee_zide);
  w->Key("median_fee_zide");
  w->Double(info.median_fee_zide);
  w->EndObject();
}

TxPool::TxPool(std::string data_dir, util::Clock* clock)
    : data_dir_(std::move(data_dir)), clock_(clock) {}

// The save task works on this object's members, so it has to finish before they go away.
TxPool::~TxPool() { WaitForSaves(); }

int64_t TxPool::NowUnix() const { return clock_->UnixSeconds(); }

// The lock is held from the first duplicate check to the insertion, so two threads offering the
// same transaction cannot both get it in. The checks run roughly from cheap to costly, leaving
// signatures for entries that passed the rest.
bool TxPool::AddTransaction(const Transaction& tx) {
  {
    util::MutexLock lock(&mu_);
    for (const Transaction& p : pending_) {
      if (p.hash == tx.hash) return false;
    }
    if (known_.contains(tx.hash)) return false;
    if (RefusedKind(tx.type)) return false;
    if (!InReplayWindow(tx.timestamp, NowUnix())) return false;
    // The signature check comes before the proof's own two, so a forged proof transaction
    // costs one check, not three.
    if (util::Result<> verified = tx.Verify(); !verified.ok()) {
      util::ConsolePrintf("[TxPool] TX abgelehnt: %v\n", verified.error());
      return false;
    }
    if (tx.type == kTxEquivocationProof) {
      const util::Result<EquivocationProofData> proof = ParseEquivocationProofData(tx.data);
      if (!proof.ok()) return false;
      // One pending proof per offender: the cheap test before the proof's signatures.
      if (HasProofForOffenderLocked(proof->offender_address)) return false;
      if (!VerifyEquivocationProof(*proof).ok()) return false;
    }
    // Load does not apply the limit, so the pool may be over it. One entry leaves for each that
    // enters, so a pool of 1,200 stays at 1,200 and does not grow.
    if (pending_.size() >= kTxPoolMaxSize) {
      // The cheapest priority-0 entry, the front-most among equals.
      auto victim = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (TxPoolSelectionPriority(*it) != 0) continue;
        // The strict comparison keeps the earlier entry when fees are equal.
        if (victim == pending_.end() || it->fee < victim->fee) victim = it;
      }
      // There is no victim when every entry has a priority. An equal fee is not enough: against a
      // cheapest fee of 500, a newcomer needs at least 501, and that holds for pause transactions
      // too.
      if (victim == pending_.end() || victim->fee >= tx.fee) return false;
      util::ConsolePrintf("[TxPool] Fee-Market: TX %s (Fee %d) verdraengt TX %s (Fee %d)\n",
                          Short(tx.hash), tx.fee, Short(victim->hash), victim->fee);
      // Not marked known: the evicted transaction may come back when the pool has room.
      pending_.erase(victim);
    }
    pending_.push_back(tx);
  }
  // Called after the pool lock is released, because it may start a thread.
  RequestSave();
  return true;
}

// Only reports the change; the caller asks for the save once it has released the lock.
bool TxPool::DropOutOfWindowLocked(int64_t now) {
  const auto removed = std::erase_if(
      pending_, [now](const Transaction& tx) { return !InReplayWindow(tx.timestamp, now); });
  return removed > 0;
}

std::vector<Transaction> TxPool::GetTransactions(size_t n) {
  std::vector<Transaction> out;
  bool dropped = false;
  {
    util::MutexLock lock(&mu_);
    dropped = DropOutOfWindowLocked(NowUnix());
    // Sorting small records with an index avoids moving whole transactions and leaves `pending_`
    // in admission order. It also parses each pause payload once instead of in every comparison.
    struct Rank {
      int priority;
      uint64_t fee;
      size_t index;
    };
    std::vector<Rank> ranks;
    ranks.reserve(pending_.size());
    for (size_t i = 0; i < pending_.size(); ++i) {
      ranks.push_back({TxPoolSelectionPriority(pending_[i]), pending_[i].fee, i});
    }
    // Stable: equal entries keep admission order, so every node offers the same selection.
    std::stable_sort(ranks.begin(), ranks.end(), [](const Rank& a, const Rank& b) {
      // Priority outweighs any fee: a "clear" paying 1 comes before another pause paying 900, and
      // that before a transfer paying 5,000.
      if (a.priority != b.priority) return a.priority > b.priority;
      return a.fee > b.fee;
    });
    const size_t take = std::min(n, ranks.size());
    out.reserve(take);
    // Hands out copies. The entries stay pending until RemoveTransactions or another removal takes
    // them out, so a second call can return them again.
    for (size_t i = 0; i < take; ++i) out.push_back(pending_[ranks[i].index]);
  }
  if (dropped) RequestSave();
  return out;
}

void TxPool::RemoveTransactions(std::span<const Transaction> txs) {
  {
    // The views point into `txs`, which outlives the call. Building the set before locking keeps
    // the locked part short and makes each lookup cheap; only the hashes are compared.
    std::unordered_set<std::string_view> hashes;
    hashes.reserve(txs.size());
    for (const Transaction& tx : txs) hashes.insert(tx.hash);
    util::MutexLock lock(&mu_);
    std::erase_if(pending_, [&](const Transaction& tx) { return hashes.contains(tx.hash); });
  }
  RequestSave();
}

void TxPool::MarkProcessed(std::span<const std::string> hashes) {
  // No save is needed, since the file holds only the pending list.
  util::MutexLock lock(&mu_);
  known_.insert(hashes.begin(), hashes.end());
}

void TxPool::SyncKnownHashes(const TxHashSet& hashes) {
  size_t carried = 0;
  {
    util::MutexLock lock(&mu_);
    const size_t old_size = known_.size();
    known_ = hashes;
    // Written as an addition because the sizes are unsigned and a difference would wrap when the
    // set has grown. Shrinking from 1,000 to 900 prints nothing, to 899 does.
    if (known_.size() + 100 < old_size) {
      util::ConsolePrintf("[TxPool] KnownHashes gepruned: %d → %d Eintraege\n", old_size,
                          known_.size());
    }
    // A chain rebuilt from the store may carry some of them now.
    carried =
        std::erase_if(pending_, [&](const Transaction& tx) { return known_.contains(tx.hash); });
  }
  if (carried > 0) RequestSave();
}

bool TxPool::ForgetKnownHashes(std::span<const std::string> hashes, size_t want_size) {
  util::MutexLock lock(&mu_);
  const size_t old_size = known_.size();
  for (const std::string& h : hashes) known_.erase(h);
  // The size shows whether both sets still agree in number. With 500 known hashes, 20 to forget
  // and 480 wanted, one hash that was not known leaves 481 and returns false.
  if (known_.size() != want_size) return false;
  if (known_.size() + 100 < old_size) {
    util::ConsolePrintf("[TxPool] KnownHashes gepruned: %d → %d Eintraege\n", old_size,
                        known_.size());
  }
  return true;
}

int TxPool::ExpireOldTransactions(util::Nanos max_age) {
  int removed = 0;
  {
    util::MutexLock lock(&mu_);
    // Rounds down to whole seconds, the unit of the timestamps. At 1000.5 s with a maximum age of
    // 600 s the cutoff is 400: an entry stamped 400 stays, one stamped 399 goes.
    const int64_t cutoff = std::chrono::floor<std::chrono::seconds>(clock_->Now() - max_age)
                               .time_since_epoch()
                               .count();
    removed = static_cast<int>(
        std::erase_if(pending_, [cutoff](const Transaction& tx) { return tx.timestamp < cutoff; }));
    if (removed > 0) {
      util::ConsolePrintf("[TxPool] %d abgelaufene Transaktionen entfernt (aelter als %v)\n",
                          removed, max_age);
    }
  }
  if (removed > 0) RequestSave();
  return removed;
}

size_t TxPool::Count() const {
  util::MutexLock lock(&mu_);
  return pending_.size();
}

MempoolInfo TxPool::GetMempoolInfo() const {
  util::MutexLock lock(&mu_);
  MempoolInfo info;
  info.size = pending_.size();
  info.max_size = kTxPoolMaxSize;
  // `front` and `back` below need at least one element; an empty pool reports its capacity and
  // zero fees.
  if (pending_.empty()) return info;
  std::vector<uint64_t> fees;
  fees.reserve(pending_.size());
  for (const Transaction& tx : pending_) {
    fees.push_back(tx.fee);
    info.total_fees_zivi += tx.fee;
  }
  std::sort(fees.begin(), fees.end());
  info.min_fee_zivi = fees.front();
  info.max_fee_zivi = fees.back();
  // With an even count this takes the upper of the two middle fees and no average: 10, 20, 30, 40
  // gives 30.
  info.median_fee_zivi = fees[fees.size() / 2];
  info.min_fee_zide = ToZide(info.min_fee_zivi);
  info.max_fee_zide = ToZide(info.max_fee_zivi);
  info.median_fee_zide = ToZide(info.median_fee_zivi);
  return info;
}

std::vector<Transaction> TxPool::Pending() const {
  util::MutexLock lock(&mu_);
  return pending_;
}

size_t TxPool::KnownCount() const {
  util::MutexLock lock(&mu_);
  return known_.size();
}

bool TxPool::HasPendingForData(std::string_view kind, std::string_view data) const {
  util::MutexLock lock(&mu_);
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const Transaction& tx) { return tx.type == kind && tx.data == data; });
}

bool TxPool::HasPendingValidatorPauseClear(std::string_view node_name) const {
  util::MutexLock lock(&mu_);
  for (const Transaction& tx : pending_) {
    if (tx.type != kTxValidatorPause) continue;
    const util::Result<ValidatorPauseData> pause = ParseValidatorPauseData(tx.data);
    // A payload that does not parse counts as no match, although the same transaction still gets
    // the ordinary pause rank.
    if (pause.ok() && pause->action == kPauseActionClear && pause->node_name == node_name) {
      return true;
    }
  }
  return false;
}

bool TxPool::HasProofForOffenderLocked(std::string_view offender) const {
  // Proofs without an offender address are therefore not treated as repeats of each other here.
  if (offender.empty()) return false;
  for (const Transaction& tx : pending_) {
    if (tx.type != kTxEquivocationProof) continue;
    const util::Result<EquivocationProofData> proof = ParseEquivocationProofData(tx.data);
    if (proof.ok() && proof->offender_address == offender) return true;
  }
  return false;
}

bool TxPool::HasPendingEquivocationProofForOffender(std::string_view offender) const {
  // AddTransaction already holds `mu_` and so calls the locked helper directly instead of this
  // method.
  util::MutexLock lock(&mu_);
  return HasProofForOffenderLocked(offender);
}

int TxPool::CountPendingEquivocationProofsFromSender(std::string_view sender) const {
  util::MutexLock lock(&mu_);
  // Counts by sender, not by offender, and without parsing, so proofs with an unreadable payload
  // count too.
  return static_cast<int>(std::count_if(
      pending_.begin(), pending_.end(),
      [&](const Transaction& tx) { return tx.type == kTxEquivocationProof && tx.from == sender; }));
}

void TxPool::Load() {
  if (data_dir_.empty()) return;
  const std::string path = data_dir_ + "/" + std::string(kTxPoolFile);
  util::MutexLock file_lock(&file_mu_);
  const util::Result<std::string> text = util::ReadFile(path);
  if (!text.ok()) return;
  const util::Result<boost::json::value> parsed = util::json::Parse(*text);
  if (!parsed.ok()) return;
  // All records are decoded into this list before the pool is touched, so one bad record leaves
  // both the pool and the file as they were.
  std::vector<Transaction> txs;
  // A JSON null counts as an empty list, so the file is still deleted at the end.
  if (!parsed->is_null()) {
    const boost::json::array* list = parsed->if_array();
    if (list == nullptr) return;
    txs.reserve(list->size());
    for (const boost::json::value& v : *list) {
      util::Result<Transaction> tx = TransactionFromJson(v);
      if (!tx.ok()) return;
      txs.push_back(std::move(*tx));
    }
  }
  {
    util::MutexLock lock(&mu_);
    const int64_t now = NowUnix();
    int loaded = 0;
    int invalid = 0;
    for (Transaction& tx : txs) {
      if (known_.contains(tx.hash)) continue;
      // Also catches a hash that appears twice in the file, since the first copy is pending by
      // then.
      if (std::any_of(pending_.begin(), pending_.end(),
                      [&](const Transaction& p) { return p.hash == tx.hash; })) {
        continue;
      }
      // Verify comes last, so refused kinds and stale entries cost no signature check.
      if (RefusedKind(tx.type) || !InReplayWindow(tx.timestamp, now) || !tx.Verify().ok()) {
        ++invalid;
        continue;
      }
      pending_.push_back(std::move(tx));
      ++loaded;
    }
    if (loaded > 0 || invalid > 0) {
      util::ConsolePrintf("[TxPool] %d pending TXs geladen, %d ungueltige uebersprungen\n", loaded,
                          invalid);
    }
  }
  // The next save writes the file anew; until then a restart finds nothing twice.
  ::unlink(path.c_str());
}

void TxPool::RequestSave() {
  if (data_dir_.empty()) return;
  {
    util::MutexLock lock(&save_mu_);
    // Set before looking for a running saver, under the lock with which the saver decides to stop.
    // Either the saver sees the request or it has already cleared `saver_running_`, so none is
    // lost.
    save_wanted_ = true;
    if (saver_running_) return;  // the running saver picks the request up
    saver_running_ = true;
  }
  // The saver runs every asked-for save to its end, also during shutdown, so the file
  // keeps the final list; it ignores the stop request.
  try {
    tasks_.StartTask([this] { SaveLoop(); }, "txpool-save");
  } catch (const std::exception&) {
    // No thread to be had: this save is skipped, the next request tries again, and nobody
    // waits for a saver that never ran.
    util::MutexLock lock(&save_mu_);
    // Left set, this flag would turn away every later request and keep WaitForSaves, and with it
    // the destructor, waiting.
    saver_running_ = false;
    saves_done_.notify_all();
  }
}

void TxPool::SaveLoop() {
  const std::string path = data_dir_ + "/" + std::string(kTxPoolFile);
  for (;;) {
    {
      util::MutexLock lock(&save_mu_);
      if (!save_wanted_) {
        saver_running_ = false;
        saves_done_.notify_all();
        return;
      }
      // Cleared before the list is read: a change that comes in during the write sets it again and
      // brings one more round. The lock is then released, so requests need not wait for the disk.
      save_wanted_ = false;
    }
    util::MutexLock file_lock(&file_mu_);
    std::string out;
    util::json::Writer w(&out);
    {
      // The pool lock covers only the serialisation, so admissions go on while the file is
      // written; `file_mu_` stays held until the write is done.
      util::MutexLock lock(&mu_);
      w.BeginArray();
      for (const Transaction& tx : pending_) WriteTransactionJson(tx, &w);
      w.EndArray();
    }
    // Skips the write and goes back to the flag, so there is no retry unless another save was
    // requested.
    if (!w.ok()) continue;
    // A failed write leaves the old file; the next save tries again.
    (void)util::WriteFileAtomic(path, out, util::kPublicFileMode);
  }
}

void TxPool::WaitForSaves() {
  // The wait sits in a loop because condition variables can wake without cause. The saver clears
  // `saver_running_` only when no request is left, so this one flag covers requested saves as
  // well.
  util::UniqueLock lock(&save_mu_);
  while (saver_running_) saves_done_.wait(lock.native());
}

}  // namespace zovuduv::core
