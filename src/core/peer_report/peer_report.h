// Peer reports and slash records: validators report each other's misbehaviour on chain, and
// three distinct reporters of one category within the report window slash the target's bonds.
//
// This module holds the records, their payload texts, the per-chain report aggregator and the
// two transaction builders; the slash itself works on the ledger and lives with it.
//
// Ownership: a PeerReportAggregator owns its maps and history; readers get copies, and a copy
// of an aggregator shares nothing with the original.
// Thread-safety: every aggregator method may be called from any thread; writes take its own
// read-write lock exclusively, reads shared, each for its own duration. Lock order: the
// chain's lock before this one; no other manager's lock is held together with it.
// Errors: the parsers' "ungueltige PeerReportData: %w" / "ungueltige SlashData: %w", and the
// wallet's signing errors.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transaction/transaction.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

class Wallet;

using PeerReportCategory = std::string;

inline constexpr std::string_view kReportIntegrityFail = "integrity_fail";
inline constexpr std::string_view kReportOffline = "offline";
inline constexpr std::string_view kReportMissedLeader = "missed_leader";
inline constexpr std::string_view kReportLatencyHigh = "latency_high";

inline constexpr uint64_t kPeerReportWindowBlocks = 2880;
inline constexpr uint64_t kSlashCooldownBlocks = 2880;
// A quorum needs more reporters than this.
inline constexpr size_t kSlashQuorumMinReporters = 3;

// 50 for "integrity_fail", 15 for "missed_leader", 5 for every other category.
int64_t SlashPercent(std::string_view category);

// Payload of a `peer_report` transaction.
struct PeerReportData {
  std::string reporter;  // informational; the counted reporter is the transaction's signer
  std::string target;    // the target's node name
  std::string target_address;
  PeerReportCategory category;
  uint64_t observations = 0;
  double avg_latency_ms = 0;          // left out when 0
  uint64_t integrity_violations = 0;  // left out when 0
  double last_seen_minutes_ago = 0;   // left out when 0
  uint64_t missed_rounds = 0;         // left out when 0
  uint64_t block_height = 0;
  int64_t timestamp = 0;

  std::string ToJSON() const;
  friend bool operator==(const PeerReportData&, const PeerReportData&) = default;
};
util::Result<PeerReportData> ParsePeerReportData(std::string_view text);

// Payload of a `slash` transaction and element of the slash history.
struct SlashData {
  PeerReportCategory reason;
  std::string validator_name;
  std::string validator_address;
  int64_t slash_percent = 0;
  uint64_t slashed_amount = 0;  // zivi burned
  int64_t reporter_count = 0;
  std::vector<std::string> reporters;  // written as null when empty
  uint64_t block_height = 0;

  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;
  friend bool operator==(const SlashData&, const SlashData&) = default;
};
util::Result<SlashData> ParseSlashData(std::string_view text);

struct PeerReportStatus {
  int64_t total_reports = 0;  // reporter entries over all targets and categories
  int64_t total_slashings = 0;
  std::vector<SlashData> recent_slashings;           // the 10 newest, newest first
  std::map<std::string, int64_t> reports_by_target;  // target address -> reporter entries

  // Keys total_reports, total_slashings, recent_slashings, reports_by_target.
  std::string ToJSON() const;
};

// Reports and slashes of one chain, kept in memory only.
class PeerReportAggregator {
 public:
  PeerReportAggregator() = default;
  PeerReportAggregator(const PeerReportAggregator& other) ZV_EXCLUDES(other.mu_);
  PeerReportAggregator& operator=(const PeerReportAggregator& other) ZV_EXCLUDES(mu_, other.mu_);

  // Stores the reporter's report block (a later report moves it); true when the reporter had
  // no report of this target and category before.
  bool AddReport(std::string_view target, std::string_view category, std::string_view reporter,
                 uint64_t block) ZV_EXCLUDES(mu_);
  // The reporters of the target and category inside the window ending at `height`, sorted
  // by address, when there are at least three and the target's slash cooldown is over;
  // otherwise none.
  std::optional<std::vector<std::string>> CheckSlashQuorum(std::string_view target,
                                                           std::string_view category,
                                                           uint64_t height) const ZV_EXCLUDES(mu_);
  // Notes the slash at `height`, appends `record` to the history, drops the target's reports.
  void RecordSlash(std::string_view target, uint64_t height, SlashData record) ZV_EXCLUDES(mu_);
  // Drops reports older than the window ending at `height`, and maps left empty.
  void PruneOldReports(uint64_t height) ZV_EXCLUDES(mu_);
  int64_t GetReportCount(std::string_view target) const ZV_EXCLUDES(mu_);
  // The `n` newest records, newest first; all when n <= 0 or beyond the history.
  std::vector<SlashData> GetSlashHistory(int n) const ZV_EXCLUDES(mu_);
  std::optional<uint64_t> GetLastSlashBlock(std::string_view target) const ZV_EXCLUDES(mu_);
  PeerReportStatus GetPeerReportStatus() const ZV_EXCLUDES(mu_);

 private:
  // category -> reporter -> block of its latest report
  using ByCategory =
      std::map<std::string, std::map<std::string, uint64_t, std::less<>>, std::less<>>;

  mutable util::RWLock mu_;
  std::map<std::string, ByCategory, std::less<>> reports_ ZV_GUARDED_BY(mu_);
  std::map<std::string, uint64_t, std::less<>> last_slash_block_ ZV_GUARDED_BY(mu_);
  std::vector<SlashData> slash_history_ ZV_GUARDED_BY(mu_);  // oldest first
};

// A `peer_report` from the producer's wallet to `target_address`: amount and fee 0, the given
// timestamp, the report as data, hashed and signed (public key set), so that only the wallet's
// owner can be counted as its reporter.
util::Result<Transaction> CreatePeerReportTX(const Wallet& producer,
                                             std::string_view target_address,
                                             const PeerReportData& report, int64_t timestamp);
// The unsigned `slash` record the chain's report aggregation produces: no sender, the target
// as recipient, the slashed zivi as amount, fee 0, the record as data, hashed.
Transaction CreateSlashTX(std::string_view target_address, uint64_t amount, const SlashData& slash,
                          int64_t timestamp);

}  // namespace zovuduv::core
