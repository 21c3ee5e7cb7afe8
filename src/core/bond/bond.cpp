/*
 * Keeps the list of bonds and the list of pending bond requests, and converts both kinds of record
 * to and from JSON. A bond is appended once and then changed in place: RemoveBond,
 * AutoUnbondForCandidate and the slashes clear its active flag but leave it in the list, and
 * balances count active bonds only. Lookups and slashes walk the list from the front, so insertion
 * order is part of the result. Requests are separate: they are replaced per candidate, capped in
 * number and purged by age. Both lists sit behind one read-write lock, which each method takes for
 * itself, so two calls in a row don't form one atomic step.
 */
#include "core/bond/bond.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <utility>

#include "util/format.h"
#include "util/json.h"

namespace zovuduv::core {
namespace json = util::json;

namespace {

// percent × amount / 100 without overflow for any bond amount; a percent above 100 may give
// more than the amount, which the callers cap.
uint64_t PercentOf(uint64_t amount, int64_t percent) {
  // Must come before the cast below, which would turn a negative percent into a huge unsigned one.
  if (percent <= 0) return 0;
  const unsigned __int128 v =
      static_cast<unsigned __int128>(amount) * static_cast<uint64_t>(percent) / 100;
  return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

// Call it after lowering the amount, with the manager's write lock held. What is left stays in the
// ended record: 600,000,000 zivi cut by 20 % leaves 480,000,000, which is below the floor, so the
// bond ends with that amount still shown.
void EndBySlash(BondRecord* b, uint64_t end_block) {
  if (b->amount < kSlashedBondFloorZivi) {
    b->active = false;
    b->end_block = end_block;
    b->resolved_by = std::string(kResolvedBySlash);
  }
}

}  // namespace

void BondRecord::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("bonder");
  w->String(bonder);
  w->Key("candidate");
  w->String(candidate);
  w->Key("amount");
  w->Uint(amount);
  w->Key("start_block");
  w->Uint(start_block);
  w->Key("tx_hash");
  w->String(tx_hash);
  w->Key("active");
  w->Bool(active);
  // Tested by value, not by the active flag: a bond ended by AutoUnbondForCandidate has neither an
  // end block nor a reason, so both keys are missing although active is false.
  if (end_block != 0) {
    w->Key("end_block");
    w->Uint(end_block);
  }
  if (!resolved_by.empty()) {
    w->Key("resolved_by");
    w->String(resolved_by);
  }
  w->EndObject();
}

std::string BondRecord::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  return out;
}

// The keys must stay the same as in BondRecord::WriteJson. The first getter that reports an error
// ends the read, and the partly filled record is discarded.
util::Result<BondRecord> BondRecordFromJson(const boost::json::object& o) {
  BondRecord b;
  ZV_RETURN_IF_ERROR(json::GetString(o, "bonder", &b.bonder));
  ZV_RETURN_IF_ERROR(json::GetString(o, "candidate", &b.candidate));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "amount", &b.amount));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "start_block", &b.start_block));
  ZV_RETURN_IF_ERROR(json::GetString(o, "tx_hash", &b.tx_hash));
  ZV_RETURN_IF_ERROR(json::GetBool(o, "active", &b.active));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "end_block", &b.end_block));
  ZV_RETURN_IF_ERROR(json::GetString(o, "resolved_by", &b.resolved_by));
  return b;
}

void BondRequest::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("candidate_address");
  w->String(candidate_address);
  w->Key("candidate_name");
  w->String(candidate_name);
  w->Key("amount_needed");
  w->Uint(amount_needed);
  w->Key("timestamp");
  w->Int(timestamp);
  if (!message.empty()) {
    w->Key("message");
    w->String(message);
  }
  w->EndObject();
}

std::string BondRequest::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  return out;
}

// Mirrors BondRequest::WriteJson key by key and, like BondRecordFromJson, stops at the first
// error.
util::Result<BondRequest> BondRequestFromJson(const boost::json::object& o) {
  BondRequest r;
  ZV_RETURN_IF_ERROR(json::GetString(o, "candidate_address", &r.candidate_address));
  ZV_RETURN_IF_ERROR(json::GetString(o, "candidate_name", &r.candidate_name));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "amount_needed", &r.amount_needed));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "timestamp", &r.timestamp));
  ZV_RETURN_IF_ERROR(json::GetString(o, "message", &r.message));
  return r;
}

// The lock is not copied; the new manager gets its own. Both lists are read under a single lock,
// so they belong to the same moment.
BondManager::BondManager(const BondManager& other) : clock_(other.clock_) {
  util::ReaderLock lock(&other.mu_);
  bonds_ = other.bonds_;
  requests_ = other.requests_;
}

BondManager& BondManager::operator=(const BondManager& other) {
  if (this == &other) return *this;
  // Never two manager locks at once: copy out under the source's lock, then swap in.
  std::vector<BondRecord> bonds;
  std::vector<BondRequest> requests;
  {
    // Holding both locks could deadlock when one thread runs a = b while another runs b = a. The
    // inner scope releases the source before this manager is locked.
    util::ReaderLock lock(&other.mu_);
    bonds = other.bonds_;
    requests = other.requests_;
  }
  util::WriterLock lock(&mu_);
  clock_ = other.clock_;
  bonds_ = std::move(bonds);
  requests_ = std::move(requests);
  return *this;
}

// Hashes are not checked for duplicates. With two equal ones FindBondByTxHash returns the earlier
// record, while RemoveBond takes the earliest that is still active.
void BondManager::AddBond(BondRecord record) {
  util::WriterLock lock(&mu_);
  bonds_.push_back(std::move(record));
}

bool BondManager::RemoveBond(std::string_view tx_hash, uint64_t end_block,
                             std::string_view resolved_by) {
  util::WriterLock lock(&mu_);
  for (BondRecord& b : bonds_) {
    // The age of the bond is not checked here; that is CanUnbond's answer. The bond may end
    // between the two calls, so the return value matters.
    if (b.active && b.tx_hash == tx_hash) {
      b.active = false;
      b.end_block = end_block;
      b.resolved_by = std::string(resolved_by);
      return true;
    }
  }
  return false;
}

std::optional<BondRecord> BondManager::FindBondByTxHash(std::string_view tx_hash) const {
  util::ReaderLock lock(&mu_);
  for (const BondRecord& b : bonds_) {
    if (b.tx_hash == tx_hash) return b;
  }
  return std::nullopt;
}

CanUnbondAnswer BondManager::CanUnbond(std::string_view tx_hash, uint64_t height) const {
  util::ReaderLock lock(&mu_);
  const auto it = std::find_if(bonds_.begin(), bonds_.end(),
                               [&](const BondRecord& b) { return b.tx_hash == tx_hash; });
  if (it == bonds_.end()) return {false, "Bond nicht gefunden"};
  if (!it->active) return {false, "Bond ist bereits aufgeloest"};
  // For a bond from block 100, height 2099 gives 1999 elapsed blocks and a message with 1 left;
  // height 2100 is the first that allows it.
  const uint64_t elapsed = height - it->start_block;
  if (elapsed >= kUnbondingPeriodBlocks) return {true, "Unbonding moeglich"};
  return {false, util::Format("Unbonding-Periode nicht abgelaufen (%d/%d Bloecke, noch %d)",
                              elapsed, kUnbondingPeriodBlocks, kUnbondingPeriodBlocks - elapsed)};
}

// Walks the whole list, ended bonds included, so the cost grows with the history and not just with
// the active bonds.
uint64_t BondManager::GetBondedForBalance(std::string_view candidate) const {
  util::ReaderLock lock(&mu_);
  uint64_t sum = 0;
  for (const BondRecord& b : bonds_) {
    if (b.active && b.candidate == candidate) sum += b.amount;
  }
  return sum;
}

uint64_t BondManager::GetBondedByBalance(std::string_view bonder) const {
  util::ReaderLock lock(&mu_);
  uint64_t sum = 0;
  for (const BondRecord& b : bonds_) {
    if (b.active && b.bonder == bonder) sum += b.amount;
  }
  return sum;
}

std::vector<BondRecord> BondManager::GetBondsForCandidate(std::string_view candidate) const {
  util::ReaderLock lock(&mu_);
  std::vector<BondRecord> out;
  for (const BondRecord& b : bonds_) {
    if (b.active && b.candidate == candidate) out.push_back(b);
  }
  return out;
}

std::vector<BondRecord> BondManager::GetBondsByBonder(std::string_view bonder) const {
  util::ReaderLock lock(&mu_);
  std::vector<BondRecord> out;
  for (const BondRecord& b : bonds_) {
    if (b.active && b.bonder == bonder) out.push_back(b);
  }
  return out;
}

std::vector<BondRecord> BondManager::GetAllActiveBonds() const {
  util::ReaderLock lock(&mu_);
  std::vector<BondRecord> out;
  for (const BondRecord& b : bonds_) {
    if (b.active) out.push_back(b);
  }
  return out;
}

std::vector<BondRecord> BondManager::GetAllBonds() const {
  util::ReaderLock lock(&mu_);
  return bonds_;
}

std::vector<BondRecord> BondManager::GetInactiveBondsHistory(int limit) const {
  std::vector<BondRecord> out;
  {
    // The lock covers only the copying; sorting works on the private copy and doesn't hold up
    // writers.
    util::ReaderLock lock(&mu_);
    for (const BondRecord& b : bonds_) {
      if (!b.active) out.push_back(b);
    }
  }
  // Bonds released by AutoUnbondForCandidate keep end block 0 and therefore sort behind those that
  // have one.
  std::stable_sort(out.begin(), out.end(), [](const BondRecord& a, const BondRecord& b) {
    if (a.end_block != b.end_block) return a.end_block > b.end_block;
    return a.start_block > b.start_block;
  });
  // The test for a positive limit comes first, because a negative one cast to size_t would be
  // huge. Zero or less returns everything.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(limit);
  return out;
}

// Replaces the whole list and leaves the requests alone. The given order becomes the list order
// that lookups and slashes follow.
void BondManager::RebuildFromBonds(std::vector<BondRecord> bonds) {
  util::WriterLock lock(&mu_);
  bonds_ = std::move(bonds);
}

void BondManager::AddRequest(BondRequest request) {
  util::WriterLock lock(&mu_);
  for (BondRequest& r : requests_) {
    if (r.candidate_address == request.candidate_address) {
      // The newer request takes over the old one's position, so renewing a request doesn't move it
      // away from the front, where entries are dropped. The size is unchanged, so the cap needs no
      // check.
      r = std::move(request);
      return;
    }
  }
  requests_.push_back(std::move(request));
  // Requests come from peers: the list stays bounded, the oldest arrival giving way.
  if (requests_.size() > kMaxPendingBondRequests) {
    // Usually removes one entry. RebuildRequests applies no cap, so after loading 1500 requests
    // the next new one removes 501. Age is judged by position in the list, not by timestamp.
    requests_.erase(requests_.begin(),
                    requests_.begin() +
                        static_cast<std::ptrdiff_t>(requests_.size() - kMaxPendingBondRequests));
  }
}

void BondManager::RemoveRequest(std::string_view candidate_address) {
  util::WriterLock lock(&mu_);
  std::erase_if(requests_,
                [&](const BondRequest& r) { return r.candidate_address == candidate_address; });
}

std::vector<BondRequest> BondManager::GetPendingRequests() {
  const int64_t now = (clock_ != nullptr ? *clock_ : util::GetClock()).UnixSeconds();
  // A write lock although this is a getter, because expired entries are erased from the stored
  // list.
  util::WriterLock lock(&mu_);
  std::erase_if(requests_, [now](const BondRequest& r) {
    // A request aged exactly 86,400 seconds stays and one second more drops it. A timestamp ahead
    // of the clock gives a negative age and stays too.
    return now - r.timestamp > kBondRequestLifetimeSeconds;
  });
  return requests_;
}

std::vector<BondRequest> BondManager::GetAllRequests() const {
  util::ReaderLock lock(&mu_);
  return requests_;
}

void BondManager::RebuildRequests(std::vector<BondRequest> requests) {
  util::WriterLock lock(&mu_);
  requests_ = std::move(requests);
}

std::vector<AutoUnbondResult> BondManager::AutoUnbondForCandidate(std::string_view candidate,
                                                                  int64_t fee_percent) {
  // One write lock covers the whole walk, so no reader sees only some of the candidate's bonds
  // released. A second call finds nothing active and returns an empty list.
  util::WriterLock lock(&mu_);
  std::vector<AutoUnbondResult> out;
  for (BondRecord& b : bonds_) {
    if (!b.active || b.candidate != candidate) continue;
    b.active = false;
    // The fee is truncated per bond: 5 % of 1,000,000,000 zivi is 50,000,000. The record keeps its
    // amount, but the balance sums no longer count it.
    out.push_back({b.bonder, b.candidate, b.amount, PercentOf(b.amount, fee_percent), b.tx_hash});
  }
  return out;
}

BondSlash BondManager::SlashByPercent(std::string_view candidate, int64_t percent,
                                      uint64_t end_block) {
  util::WriterLock lock(&mu_);
  BondSlash s;
  // A first pass finds the total before anything is changed, since the total decides whether the
  // slash happens at all. Both passes run under the same lock, so they see the same bonds.
  for (const BondRecord& b : bonds_) {
    if (b.active && b.candidate == candidate) s.bonded += b.amount;
  }
  if (percent < 1 || percent > 100 || s.bonded == 0 || PercentOf(s.bonded, percent) == 0) {
    // bonded is already filled in here, so the caller learns the total even though cut is false.
    return s;
  }
  s.cut = true;
  for (BondRecord& b : bonds_) {
    if (!b.active || b.candidate != candidate) continue;
    const uint64_t cut = std::min(b.amount, PercentOf(b.amount, percent));
    b.amount -= cut;
    // Each bond is rounded down on its own, so burned can be less than the percentage of the
    // total: 1 % of two bonds of 150 zivi takes 1 + 1 = 2, while 1 % of 300 would be 3.
    s.burned += cut;
    EndBySlash(&b, end_block);
  }
  return s;
}

uint64_t BondManager::SlashUpTo(std::string_view candidate, uint64_t cap, uint64_t end_block) {
  util::WriterLock lock(&mu_);
  uint64_t total = 0;
  for (BondRecord& b : bonds_) {
    // Keeps cap - total above 0 below, and stops before a further bond is touched. A cap of 0
    // therefore takes nothing and ends no bond.
    if (total >= cap) break;
    if (!b.active || b.candidate != candidate) continue;
    // The last bond reached may be cut only in part. With bonds of 1,000,000,000 and 2,000,000,000
    // and a cap of 1,200,000,000, the first drops to 0 and ends, while the second loses
    // 200,000,000 and stays active.
    const uint64_t take = std::min(b.amount, cap - total);
    b.amount -= take;
    total += take;
    EndBySlash(&b, end_block);
  }
  // Less than cap when the candidate's active bonds run out first.
  return total;
}

}  // namespace zovuduv::core
