/*
 * Keeps a list of wallet sends in memory, mirrors it to a JSON file and settles their outcome
 * against the chain. RecordSubmitted and RecordFailure build an entry and pass it to Record, which
 * loads the stored list on first use, inserts or replaces under the mutex and saves the whole list
 * again. Get copies the list under the lock, refreshes the copy without it, merges the results
 * back under the lock, and then filters, sorts and cuts the copy alone.
 */
#include "api/send_history.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "config/emission.h"
#include "core/blockchain/blockchain.h"
#include "core/totmann/totmann.h"
#include "logging/logger.h"
#include "util/file.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;

constexpr std::string_view kWalletTxComponent = "WalletTX";

// Shortens addresses for the log. substr clamps the length, so shorter and empty strings pass
// unchanged; the result is a view and must not outlive `s`.
std::string_view Short(std::string_view s) { return s.substr(0, 16); }

// Serves both the single-entry encoding and the file. DecodeEntry reads the same keys, so a field
// added here alone is lost at the next load and save.
void WriteEntry(const LocalTxHistoryEntry& e, util::json::Writer* w) {
  w->BeginObject();
  w->Key("tx_hash");
  w->String(e.tx_hash);
  w->Key("status");
  w->String(e.status);
  w->Key("from");
  w->String(e.from);
  w->Key("to");
  w->String(e.to);
  w->Key("amount_zide");
  w->Double(e.amount_zide);
  w->Key("fee_zide");
  w->Double(e.fee_zide);
  w->Key("brutto_zide");
  w->Double(e.brutto_zide);
  w->Key("from_type");
  w->String(e.from_type);
  w->Key("from_id");
  w->String(e.from_id);
  w->Key("mode");
  w->String(e.mode);
  if (!e.error.empty()) {
    w->Key("error");
    w->String(e.error);
  }
  w->Key("created_at");
  w->Int(e.created_at);
  w->Key("updated_at");
  w->Int(e.updated_at);
  if (e.block_index != 0) {
    w->Key("block_index");
    w->Uint(e.block_index);
  }
  if (!e.block_hash.empty()) {
    w->Key("block_hash");
    w->String(e.block_hash);
  }
  if (!e.direction.empty()) {
    w->Key("direction");
    w->String(e.direction);
  }
  w->EndObject();
}

// Stops at the first field that fails to decode, and LoadOnce then drops the whole file. Keys that
// WriteEntry leaves out keep the defaults of the struct.
util::Result<LocalTxHistoryEntry> DecodeEntry(const json::value& v) {
  if (!v.is_object()) return util::Error("json: eintrag ist kein Objekt");
  const json::object& o = v.get_object();
  LocalTxHistoryEntry e;
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "tx_hash", &e.tx_hash));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "status", &e.status));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "from", &e.from));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "to", &e.to));
  ZV_RETURN_IF_ERROR(util::json::GetDouble(o, "amount_zide", &e.amount_zide));
  ZV_RETURN_IF_ERROR(util::json::GetDouble(o, "fee_zide", &e.fee_zide));
  ZV_RETURN_IF_ERROR(util::json::GetDouble(o, "brutto_zide", &e.brutto_zide));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "from_type", &e.from_type));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "from_id", &e.from_id));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "mode", &e.mode));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "error", &e.error));
  ZV_RETURN_IF_ERROR(util::json::GetInt64(o, "created_at", &e.created_at));
  ZV_RETURN_IF_ERROR(util::json::GetInt64(o, "updated_at", &e.updated_at));
  ZV_RETURN_IF_ERROR(util::json::GetUint64(o, "block_index", &e.block_index));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "block_hash", &e.block_hash));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "direction", &e.direction));
  return e;
}

// Folds ASCII letters only, independent of the locale: 'A' (65) + 32 gives 'a' (97). The size
// check must come first, because std::equal reads as many characters from `b` as `a` has.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return low(x) == low(y);
         });
}

// Whether the chain's history of `address` lists `tx`, and under which direction.
bool InHistoryOf(const core::Transaction& tx, std::string_view address, std::string* direction) {
  bool owner = false;
  // An automatic payout names its owner in the payload, not necessarily in `from` or `to`. A
  // payload that does not parse leaves `owner` false, and the plain address comparison decides.
  if (tx.type == core::kTxTotmannAutoPayout) {
    util::Result<std::string> o = core::ParseTotmannAutoPayoutPayload(tx.data);
    owner = o.ok() && *o == address;
  }
  // On false `*direction` stays untouched.
  if (tx.to != address && tx.from != address && !owner) return false;
  *direction = std::string(tx.from == address ? core::kDirectionOut : core::kDirectionIn);
  // Later assignments overrule earlier ones: a transfer to oneself is already "out" because `from`
  // is tested first, a coinbase turns into a reward, and the owner of an automatic payout gets
  // "out" whatever the lines before chose.
  if (tx.type == core::kTxCoinbase) *direction = std::string(core::kDirectionReward);
  if (owner) *direction = std::string(core::kDirectionOut);
  return true;
}

}  // namespace

std::string EncodeLocalTxHistoryEntry(const LocalTxHistoryEntry& e) {
  std::string out;
  util::json::Writer w(&out);
  WriteEntry(e, &w);
  return out;
}

// Reads nothing yet; the file is loaded at first use. A null `clock` falls back to the
// process-wide one, so Now needs no check.
LocalTxHistory::LocalTxHistory(std::string data_dir, util::Clock* clock)
    : data_dir_(std::move(data_dir)), clock_(clock != nullptr ? clock : &util::GetClock()) {}

int64_t LocalTxHistory::Now() const { return clock_->UnixSeconds(); }

// Holds the mutex through the whole read, so a second caller waits until the entries are in place
// instead of seeing an empty list.
void LocalTxHistory::LoadOnce() {
  util::MutexLock lock(&mu_);
  if (loaded_) return;
  // Set before the read, so a missing or broken file is not tried again and its warning appears
  // once.
  loaded_ = true;
  if (data_dir_.empty()) return;
  util::Result<std::string> text =
      util::ReadFile(data_dir_ + "/" + std::string(kLocalTxHistoryFile));
  if (!text.ok()) return;  // missing or unreadable: an empty history, without a message
  util::Result<json::value> v = util::json::Parse(*text);
  // Entries collect in a local list and reach `entries_` only after the whole file has decoded;
  // one bad item therefore leaves the history empty, not half filled.
  std::vector<LocalTxHistoryEntry> loaded;
  util::Result<> decoded = v.ok() ? util::Result<>(util::Ok()) : util::Result<>(v.error());
  // A JSON null is accepted and counts as an empty list.
  if (decoded.ok() && !v->is_array() && !v->is_null()) {
    decoded = util::Error("json: erwarte ein Array");
  }
  if (decoded.ok() && v->is_array()) {
    for (const json::value& item : v->get_array()) {
      util::Result<LocalTxHistoryEntry> e = DecodeEntry(item);
      if (!e.ok()) {
        decoded = e.error();
        break;
      }
      loaded.push_back(std::move(*e));
    }
  }
  if (!decoded.ok()) {
    logging::Warn(logging::kCatAPI, kWalletTxComponent,
                  "Lokale TX-History konnte nicht gelesen werden: %v", decoded.error());
    return;
  }
  // The list runs from newest to oldest, so cutting the tail drops the oldest entries.
  if (loaded.size() > kLocalTxHistoryMax) loaded.resize(kLocalTxHistoryMax);
  entries_ = std::move(loaded);
}

// The caller holds the mutex across the write, so the files appear in the same order as the list
// states they show. A failure leaves the list in memory as it is, and the next save writes all of
// it again.
void LocalTxHistory::SaveLocked() const {
  if (data_dir_.empty()) return;
  if (util::Result<> made = util::MakeDirs(data_dir_, 0755); !made.ok()) {
    logging::Warn(logging::kCatAPI, kWalletTxComponent, "Lokale TX-History Ordnerfehler: %v",
                  made.error());
    return;
  }
  std::string text;
  util::json::Writer w(&text, 2);
  w.BeginArray();
  for (const LocalTxHistoryEntry& e : entries_) WriteEntry(e, &w);
  w.EndArray();
  // Checked before the file is touched, so an encoding error keeps the previous file.
  if (util::Result<> st = w.status(); !st.ok()) {
    logging::Warn(logging::kCatAPI, kWalletTxComponent, "Lokale TX-History Marshal-Fehler: %v",
                  st.error());
    return;
  }
  util::Result<> written = util::WriteFileAtomic(data_dir_ + "/" + std::string(kLocalTxHistoryFile),
                                                 text, util::kPrivateFileMode);
  if (!written.ok()) {
    logging::Warn(logging::kCatAPI, kWalletTxComponent, "Lokale TX-History Schreibfehler: %v",
                  written.error());
  }
}

void LocalTxHistory::Record(LocalTxHistoryEntry entry) {
  // Must run before the lock below, since LoadOnce takes the same mutex. Without it the save at
  // the end would overwrite stored entries that were never read.
  LoadOnce();
  const int64_t now = Now();
  if (entry.created_at == 0) entry.created_at = now;
  entry.updated_at = now;
  util::MutexLock lock(&mu_);
  bool replaced = false;
  // Entries without a hash are never matched, otherwise all failed sends would collapse into one.
  if (!entry.tx_hash.empty()) {
    for (LocalTxHistoryEntry& e : entries_) {
      if (e.tx_hash != entry.tx_hash) continue;
      // A first record at t0 and a second at t0 + 6 give created_at t0 and updated_at t0 + 6. The
      // age test in Refresh thus counts from the first submission.
      if (e.created_at != 0) entry.created_at = e.created_at;
      e = std::move(entry);
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    entries_.insert(entries_.begin(), std::move(entry));
    if (entries_.size() > kLocalTxHistoryMax) entries_.resize(kLocalTxHistoryMax);
  }
  SaveLocked();
}

// Converts the chain's integer amounts to ZIDE for display. `created_at` stays 0, which tells
// Record to stamp the current time.
void LocalTxHistory::RecordSubmitted(const core::Transaction& tx, std::string_view from_type,
                                     std::string_view from_id, std::string_view mode) {
  const double amount = config::ZiviToZide(tx.amount);
  const double fee = config::ZiviToZide(tx.fee);
  logging::Info(logging::kCatAPI, kWalletTxComponent,
                "TX eingereicht hash=%s mode=%s from_type=%s from_id=%s from=%s to=%s "
                "amount=%.8f fee=%.8f status=pending",
                tx.hash, mode, from_type, from_id, Short(tx.from), Short(tx.to), amount, fee);
  LocalTxHistoryEntry e;
  e.tx_hash = tx.hash;
  e.status = "pending";
  e.from = tx.from;
  e.to = tx.to;
  e.amount_zide = amount;
  e.fee_zide = fee;
  e.brutto_zide = amount + fee;
  e.from_type = std::string(from_type);
  e.from_id = std::string(from_id);
  e.mode = std::string(mode);
  Record(std::move(e));
}

// Sets no hash, so Record always inserts and Refresh never alters the entry. Fee and brutto stay
// 0.
void LocalTxHistory::RecordFailure(std::string_view from_type, std::string_view from_id,
                                   std::string_view from, std::string_view to, double amount_zide,
                                   std::string_view mode, std::string_view error) {
  logging::Warn(logging::kCatAPI, kWalletTxComponent,
                "TX fehlgeschlagen mode=%s from_type=%s from_id=%s from=%s to=%s amount=%.8f "
                "error=%s",
                mode, from_type, from_id, Short(from), Short(to), amount_zide, error);
  LocalTxHistoryEntry e;
  e.status = "failed";
  e.from = std::string(from);
  e.to = std::string(to);
  e.amount_zide = amount_zide;
  e.from_type = std::string(from_type);
  e.from_id = std::string(from_id);
  e.mode = std::string(mode);
  e.error = std::string(error);
  Record(std::move(e));
}

LocalTxHistoryEntry LocalTxHistory::Refresh(const core::Blockchain& chain,
                                            const std::vector<std::string>& pool_hashes,
                                            LocalTxHistoryEntry entry, int64_t now) {
  // A failed send is final, and without a hash there is nothing to look up.
  if (entry.tx_hash.empty() || entry.status == "failed") return entry;
  // The chain is asked before the pool, so a transaction known to both counts as done. A hit that
  // does not involve the entry's sender falls through to the pool and age checks.
  if (std::optional<core::TxDetail> d = chain.GetTransactionByHash(entry.tx_hash)) {
    std::string direction;
    if (InHistoryOf(d->transaction, entry.from, &direction)) {
      entry.status = "done";
      entry.block_index = d->block_index;
      entry.block_hash = d->block_hash;
      entry.direction = std::move(direction);
      entry.updated_at = now;
      return entry;
    }
  }
  // Also brings an "unknown" entry back to "pending" when its transaction turns up again;
  // `updated_at` is left alone.
  if (std::find(pool_hashes.begin(), pool_hashes.end(), entry.tx_hash) != pool_hashes.end()) {
    entry.status = "pending";
    return entry;
  }
  // The comparison is strict: at an age of 600 s the entry is still pending, at 601 s it becomes
  // unknown. Only pending entries age, so one already "done" keeps that status even if the chain
  // no longer finds it.
  if (entry.status == "pending" && now - entry.created_at > kLocalTxUnknownAfterSeconds) {
    entry.status = "unknown";
    entry.updated_at = now;
  }
  return entry;
}

std::vector<LocalTxHistoryEntry> LocalTxHistory::Get(int limit, std::string_view address,
                                                     const core::Blockchain* chain) {
  LoadOnce();
  std::vector<LocalTxHistoryEntry> copy;
  {
    util::MutexLock lock(&mu_);
    copy = entries_;
  }
  if (chain != nullptr) {
    // The pool once for all entries: the same answers as one read per entry.
    std::vector<std::string> pool_hashes;
    for (const core::Transaction& tx : chain->Pool().GetTransactions(10'000)) {
      pool_hashes.push_back(tx.hash);
    }
    std::sort(pool_hashes.begin(), pool_hashes.end());
    const int64_t now = Now();
    // The pool was read before these chain lookups, so a transaction mined in between is at least
    // still in `pool_hashes`.
    for (LocalTxHistoryEntry& e : copy) e = Refresh(*chain, pool_hashes, std::move(e), now);
  }
  {
    util::MutexLock lock(&mu_);
    // The list may have grown or shifted while the lock was free, so entries are matched by hash,
    // not by position. Only the fields that Refresh sets are copied; an entry dropped meanwhile is
    // simply not found.
    for (const LocalTxHistoryEntry& fresh : copy) {
      if (fresh.tx_hash.empty()) continue;
      for (LocalTxHistoryEntry& e : entries_) {
        if (e.tx_hash != fresh.tx_hash) continue;
        e.status = fresh.status;
        e.block_index = fresh.block_index;
        e.block_hash = fresh.block_hash;
        e.direction = fresh.direction;
        e.updated_at = fresh.updated_at;
        break;
      }
    }
    SaveLocked();
  }
  // Filtering waits until after the merge, so a read for one address still refreshes and saves all
  // entries.
  if (!address.empty()) {
    std::erase_if(copy, [&](const LocalTxHistoryEntry& e) {
      return !EqualFold(e.from, address) && !EqualFold(e.to, address);
    });
  }
  // Times are whole seconds, so ties are common; the stable sort keeps the list's newest-first
  // order among them.
  std::stable_sort(copy.begin(), copy.end(),
                   [](const LocalTxHistoryEntry& a, const LocalTxHistoryEntry& b) {
                     return a.created_at > b.created_at;
                   });
  // Testing `limit > 0` first makes 0 mean all entries instead of none.
  if (limit > 0 && static_cast<size_t>(limit) < copy.size())
    copy.resize(static_cast<size_t>(limit));
  return copy;
}

}  // namespace zovuduv::api
