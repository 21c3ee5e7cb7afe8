// The leader quarantine log: how often each validator was put in quarantine since the manager
// was made, one warning per report.
#include <string_view>

#include "logging/logger.h"
#include "node/manager.h"

namespace zovuduv::node {

// The ttl and hard arguments reach only the warning, not the record. The writer lock spans lookup,
// eviction, count and warning, so two reports for one validator cannot both insert it or print the
// same count.
void Manager::QuarantineLeaderWithMode(const std::string& validator, const std::string& reason,
                                       uint64_t height, const std::string& tip_hash,
                                       util::Nanos ttl, bool hard) {
  if (validator.empty() || ttl <= util::Nanos::zero()) return;
  util::WriterLock lock(&mu_);
  auto it = leader_quarantine_.find(validator);
  if (it == leader_quarantine_.end()) {
    // Names are chosen by whoever reports them: the map stays bounded.
    if (leader_quarantine_.size() >= kMaxLeaderQuarantineNames) {
      // The sequence is given at insertion and later reports do not renew it, so the name that
      // entered first goes, even if it was reported a moment ago. When it is reported again, its
      // count restarts at 1.
      auto oldest = leader_quarantine_.begin();
      for (auto i = leader_quarantine_.begin(); i != leader_quarantine_.end(); ++i) {
        if (i->second.sequence < oldest->second.sequence) oldest = i;
      }
      leader_quarantine_.erase(oldest);
    }
    it = leader_quarantine_
             .emplace(validator, LeaderQuarantineRecord{0, leader_quarantine_sequence_++})
             .first;
  }
  const int count = ++it->second.count;
  // Adding half a second before the truncating cast rounds to the nearest second for the log: 1400
  // ms gives 1 s, 1500 ms gives 2 s.
  const util::Nanos whole =
      std::chrono::duration_cast<std::chrono::seconds>(ttl + std::chrono::milliseconds(500));
  logging::Warn(logging::kCatConsensus, kManagerComponent,
                "LEADER-QUARANTINE: %s reason=%s hard=%v count=%d ttl=%v height=%d tip=%s",
                validator, reason, hard, count, whole, height,
                std::string_view(tip_hash).substr(0, 12));
}

void Manager::QuarantineForEquivocation(const consensus::EquivocationEvidence& evidence) {
  QuarantineLeaderWithMode(evidence.validator_name, "equivocation", evidence.block_index,
                           evidence.prev_hash, kEquivocationQuarantineTtl, true);
}

// Gives 0 both for a validator that was not reported and for one that was evicted.
int Manager::LeaderQuarantineCount(const std::string& validator) const {
  util::ReaderLock lock(&mu_);
  auto it = leader_quarantine_.find(validator);
  return it == leader_quarantine_.end() ? 0 : it->second.count;
}

size_t Manager::LeaderQuarantineNames() const {
  util::ReaderLock lock(&mu_);
  return leader_quarantine_.size();
}

}  // namespace zovuduv::node
