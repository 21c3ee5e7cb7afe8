// Bonds: coins a bonder lends to a validator candidate, and the candidates' bond requests.
//
// A bond is created by a `bond` transaction and ends by an `unbond` of its bonder after the
// unbonding period, an `auto_unbond` of its candidate, or a slash that leaves it below the
// floor. Ended bonds stay in the list with their end block and reason. Bond requests are not on
// the chain: they live in memory and expire after a day.
//
// Ownership: a BondManager owns its records; every getter hands out copies, and a copy of a
// manager shares no record with the original (a rollback copy stays as it was).
// Thread-safety: every method may be called from any thread; each takes the manager's own
// read-write lock for its duration only. Lock order: the chain's lock before this one; no
// other manager's lock is held together with it.
// Errors: none; look-ups that find nothing give std::nullopt, false or 0.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

inline constexpr uint64_t kMinBondZivi = 1'000'000'000;  // 10 ZIDE
inline constexpr uint64_t kBondFeeZivi = 200'000'000;    // 2 ZIDE
inline constexpr uint64_t kUnbondingPeriodBlocks = 2000;
inline constexpr uint64_t kMinEffectiveBalanceZivi = 5'000'000'000;  // 50 ZIDE
inline constexpr int64_t kBondRequestLifetimeSeconds = 86'400;
// A slash that leaves a bond below this ends it.
inline constexpr uint64_t kSlashedBondFloorZivi = 500'000'000;  // 5 ZIDE

// How a bond ended (`resolved_by`).
inline constexpr std::string_view kResolvedByUnbond = "unbond";
inline constexpr std::string_view kResolvedByAutoUnbond = "auto_unbond";
inline constexpr std::string_view kResolvedByDemotion = "demotion";
inline constexpr std::string_view kResolvedBySlash = "slash";

struct BondRecord {
  std::string bonder;     // sender of the `bond` transaction
  std::string candidate;  // its recipient; the bond counts for this address
  uint64_t amount = 0;    // zivi; slashing lowers it in place
  uint64_t start_block = 0;
  std::string tx_hash;  // the `bond` transaction's hash, the bond's identifier
  bool active = false;
  uint64_t end_block = 0;   // 0 while active
  std::string resolved_by;  // empty while active

  // Keys bonder, candidate, amount, start_block, tx_hash, active, end_block (left out when 0),
  // resolved_by (left out when empty).
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;

  friend bool operator==(const BondRecord&, const BondRecord&) = default;
};
util::Result<BondRecord> BondRecordFromJson(const boost::json::object& o);

struct BondRequest {
  std::string candidate_address;
  std::string candidate_name;
  uint64_t amount_needed = 0;  // zivi
  int64_t timestamp = 0;       // Unix seconds of the request
  std::string message;

  // Keys candidate_address, candidate_name, amount_needed, timestamp, message (left out when
  // empty).
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;

  friend bool operator==(const BondRequest&, const BondRequest&) = default;
};
util::Result<BondRequest> BondRequestFromJson(const boost::json::object& o);

// One bond released by AutoUnbondForCandidate; the chain credits `amount` to the bonder and
// takes `fee` from the candidate.
struct AutoUnbondResult {
  std::string bonder;
  std::string candidate;
  uint64_t amount = 0;
  uint64_t fee = 0;
  std::string tx_hash;

  friend bool operator==(const AutoUnbondResult&, const AutoUnbondResult&) = default;
};

struct CanUnbondAnswer {
  bool ok = false;
  std::string message;
};

// What a percentage slash found and took.
struct BondSlash {
  bool cut = false;     // the bonds were cut: percent in range and a share above 0
  uint64_t bonded = 0;  // the candidate's active bonds before the slash
  uint64_t burned = 0;  // taken from them
};

// Pending bond requests a bond manager keeps at most.
inline constexpr size_t kMaxPendingBondRequests = 1000;

class BondManager {
 public:
  // `clock` tells the age of bond requests and must outlive the manager (and its copies);
  // without one each call reads the process clock, so a manager built before a test installs
  // its clock still follows it.
  explicit BondManager(util::Clock* clock = nullptr) : clock_(clock) {}
  BondManager(const BondManager& other) ZV_EXCLUDES(other.mu_);
  BondManager& operator=(const BondManager& other) ZV_EXCLUDES(mu_, other.mu_);

  void AddBond(BondRecord record) ZV_EXCLUDES(mu_);
  // Ends the first active bond with `tx_hash` in place (its amount stays); false when there is
  // none.
  bool RemoveBond(std::string_view tx_hash, uint64_t end_block, std::string_view resolved_by)
      ZV_EXCLUDES(mu_);
  // A copy of the first bond with `tx_hash`, active or not.
  std::optional<BondRecord> FindBondByTxHash(std::string_view tx_hash) const ZV_EXCLUDES(mu_);
  // Whether the bond may be unbonded at `height`, with the message the API shows:
  // "Bond nicht gefunden", "Bond ist bereits aufgeloest", "Unbonding moeglich" or
  // "Unbonding-Periode nicht abgelaufen (%d/%d Bloecke, noch %d)". The elapsed blocks are an
  // unsigned difference, so a height below the start block counts as long past.
  CanUnbondAnswer CanUnbond(std::string_view tx_hash, uint64_t height) const ZV_EXCLUDES(mu_);

  // Sums of the active bonds lent to / given by an address.
  uint64_t GetBondedForBalance(std::string_view candidate) const ZV_EXCLUDES(mu_);
  uint64_t GetBondedByBalance(std::string_view bonder) const ZV_EXCLUDES(mu_);
  // Active bonds, in list order.
  std::vector<BondRecord> GetBondsForCandidate(std::string_view candidate) const ZV_EXCLUDES(mu_);
  std::vector<BondRecord> GetBondsByBonder(std::string_view bonder) const ZV_EXCLUDES(mu_);
  std::vector<BondRecord> GetAllActiveBonds() const ZV_EXCLUDES(mu_);
  // Every bond, active or ended, in list order (for snapshots).
  std::vector<BondRecord> GetAllBonds() const ZV_EXCLUDES(mu_);
  // Ended bonds by end block, then start block, both descending; the first `limit` when
  // `limit` is above 0. Ties of both keep list order, so every node lists them alike.
  std::vector<BondRecord> GetInactiveBondsHistory(int limit) const ZV_EXCLUDES(mu_);
  void RebuildFromBonds(std::vector<BondRecord> bonds) ZV_EXCLUDES(mu_);

  // Replaces the request of the same candidate in place, or appends; beyond
  // kMaxPendingBondRequests the oldest appended request is dropped.
  void AddRequest(BondRequest request) ZV_EXCLUDES(mu_);
  void RemoveRequest(std::string_view candidate_address) ZV_EXCLUDES(mu_);
  // Drops requests older than a day (by the clock's Unix time), then returns the rest.
  std::vector<BondRequest> GetPendingRequests() ZV_EXCLUDES(mu_);
  // The stored requests as they are, expired ones included (for snapshots).
  std::vector<BondRequest> GetAllRequests() const ZV_EXCLUDES(mu_);
  void RebuildRequests(std::vector<BondRequest> requests) ZV_EXCLUDES(mu_);

  // Ends every active bond of `candidate` (end block and reason stay unset) and returns one
  // result each, in list order, with a fee of fee_percent × amount / 100 (0 for a percent of
  // 0 or less). Balances are the caller's business.
  std::vector<AutoUnbondResult> AutoUnbondForCandidate(std::string_view candidate,
                                                       int64_t fee_percent) ZV_EXCLUDES(mu_);

  // The two slashes. Both walk the candidate's active bonds in list order and end a bond left
  // below kSlashedBondFloorZivi (end block `end_block`, reason "slash").
  //
  // Takes `percent` × amount / 100 of each bond. Nothing changes (burned 0) when `percent`
  // is outside 1..100, the candidate has no active bonds, or percent × bonded / 100 is 0.
  BondSlash SlashByPercent(std::string_view candidate, int64_t percent, uint64_t end_block)
      ZV_EXCLUDES(mu_);
  // Takes whole bonds until `cap` zivi are taken; returns what was taken.
  uint64_t SlashUpTo(std::string_view candidate, uint64_t cap, uint64_t end_block) ZV_EXCLUDES(mu_);

 private:
  util::Clock* clock_;  // null: util::GetClock()
  mutable util::RWLock mu_;
  std::vector<BondRecord> bonds_ ZV_GUARDED_BY(mu_);
  std::vector<BondRequest> requests_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::core
