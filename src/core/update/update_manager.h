// The active update proposal of this process and the chain's vote on it.
//
// Block builders signal support by writing the proposed version into their blocks; the manager
// counts, over one period of 1000 blocks, how many signal. With at least 67 % the proposal is
// locked in and becomes active 3000 blocks after signalling began; with less it is rejected. A
// proposal that never starts signalling expires 10,000 blocks after the height it was proposed
// at. Archived proposals stay in an in-memory history.
//
// Each height counts once per period: a block reaches a process once from every local node, so
// counting calls would count it up to three times.
//
// Thread-safety: every method may be called from any thread (one read-write lock).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/update/proposal.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::core {

inline constexpr uint64_t kSignalingPeriod = 1000;
inline constexpr uint64_t kApprovalThresholdPercent = 67;
inline constexpr uint64_t kActivationDistance = 3000;
inline constexpr uint64_t kExpiryDistance = 10000;
inline constexpr std::string_view kProposalFileName = "update_proposal.json";

struct UpdateProposalRecord {
  UpdateProposal proposal;
  std::string final_status;  // "expired" or "rejected"
  uint64_t signal_count = 0;
  uint64_t total_blocks = 0;
  util::TimeWithOffset resolved_at;
};

class UpdateManager {
 public:
  // `clock` (not owned, outlives the manager) stamps the history; null: the process clock.
  UpdateManager(p2p::PublicKey founder, util::Clock* clock = nullptr);

  // Errors: "Proposal abgelehnt: <verify error>", "Proposal-Version A ist aelter als aktives
  // Proposal B"; the manager stays unchanged on error.
  util::Result<> SubmitProposal(const UpdateProposal& proposal) ZV_EXCLUDES(mu_);
  // Writes update_proposal.json (or deletes it without a proposal); errors are not reported.
  void SaveProposal(const std::string& dir) const ZV_EXCLUDES(mu_);
  // A missing or unreadable file changes nothing; one that fails verification is deleted.
  void LoadProposal(const std::string& dir) ZV_EXCLUDES(mu_);
  void StartSignaling(uint64_t height) ZV_EXCLUDES(mu_);
  void RecordBlock(uint64_t height, bool signals) ZV_EXCLUDES(mu_);
  void DismissProposal() ZV_EXCLUDES(mu_);

  boost::json::object GetInfo() const ZV_EXCLUDES(mu_);
  bool HasActiveProposal() const ZV_EXCLUDES(mu_);
  std::string GetActiveVersion() const ZV_EXCLUDES(mu_);
  std::optional<UpdateProposal> GetActiveProposal() const ZV_EXCLUDES(mu_);
  bool IsUpdateLockedIn() const ZV_EXCLUDES(mu_);
  std::string Status() const ZV_EXCLUDES(mu_);
  // The active proposal, else the newest history record's, else none.
  std::optional<UpdateProposal> GetLatestProposal() const ZV_EXCLUDES(mu_);
  std::vector<UpdateProposalRecord> History() const ZV_EXCLUDES(mu_);
  const p2p::PublicKey& founder() const { return founder_; }

 private:
  void ArchiveLocked(const char* final_status) ZV_REQUIRES(mu_);

  const p2p::PublicKey founder_;
  util::Clock* const clock_;
  mutable util::RWLock mu_;
  std::optional<UpdateProposal> active_ ZV_GUARDED_BY(mu_);
  std::string status_ ZV_GUARDED_BY(mu_) = "proposed";
  uint64_t signaling_start_ ZV_GUARDED_BY(mu_) = 0;
  uint64_t signal_count_ ZV_GUARDED_BY(mu_) = 0;
  uint64_t total_in_period_ ZV_GUARDED_BY(mu_) = 0;
  std::set<uint64_t> counted_heights_ ZV_GUARDED_BY(mu_);  // of the current period
  std::vector<UpdateProposalRecord> history_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::core
