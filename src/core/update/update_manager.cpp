/*
 * Carries one update proposal at a time from submission to activation or into the history.
 * SubmitProposal and LoadProposal install a proposal only after its signature checks out,
 * StartSignaling opens the vote, and RecordBlock then makes the later changes of status as blocks
 * arrive. ArchiveLocked moves the active proposal to the history and resets the vote with it. Only
 * the proposal itself is written to disk; status, counters and history live in memory.
 */
#include "core/update/update_manager.h"

#include <unistd.h>

#include <filesystem>

#include "config/version.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::core {
namespace {

boost::json::object MapObject(const StringMap& m) {
  boost::json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

UpdateManager::UpdateManager(p2p::PublicKey founder, util::Clock* clock)
    : founder_(std::move(founder)), clock_(clock != nullptr ? clock : &util::GetClock()) {}

util::Result<> UpdateManager::SubmitProposal(const UpdateProposal& proposal) {
  if (util::Result<> v = proposal.Verify(founder_); !v.ok()) {
    return util::Errorf("Proposal abgelehnt: %w", v.error());
  }
  util::WriterLock l(&mu_);
  if (active_) {
    // A repeated submission must not restart the vote, so an equal hash returns before anything is
    // reset.
    if (active_->ProposalHash() == proposal.ProposalHash()) return util::Ok();
    // Asks whether the active version is the newer one: 0.30.9 is refused while 0.30.10 is active.
    // An equal version with another hash passes and replaces the active proposal.
    if (config::IsNewerVersion(active_->version, proposal.version)) {
      return util::Error(util::Format("Proposal-Version %s ist aelter als aktives Proposal %s",
                                      proposal.version, active_->version));
    }
    // Has to run before active_ is overwritten, since it copies the old proposal and its counts.
    ArchiveLocked("expired");
  }
  active_ = proposal;
  status_ = "proposed";
  signal_count_ = total_in_period_ = signaling_start_ = 0;
  counted_heights_.clear();
  return util::Ok();
}

void UpdateManager::SaveProposal(const std::string& dir) const {
  const std::string path = (std::filesystem::path(dir) / kProposalFileName).string();
  util::ReaderLock l(&mu_);
  // Removing the file keeps a dismissed or rejected proposal from coming back at the next load.
  if (!active_) {
    ::unlink(path.c_str());
    return;
  }
  if (!util::MakeDirs(dir, 0755).ok()) return;
  (void)util::WriteFileAtomic(path, active_->ToJson(2), util::kPublicFileMode);
}

void UpdateManager::LoadProposal(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / kProposalFileName).string();
  util::Result<std::string> text = util::ReadFile(path);
  if (!text.ok()) return;
  util::Result<UpdateProposal> p = ProposalFromJson(*text);
  // Text that does not parse returns before the unlink below, so the file stays on disk.
  if (!p.ok()) return;
  if (!p->Verify(founder_).ok()) {
    ::unlink(path.c_str());
    return;
  }
  util::WriterLock l(&mu_);
  active_ = std::move(*p);
  status_ = "proposed";
}

void UpdateManager::StartSignaling(uint64_t height) {
  util::WriterLock l(&mu_);
  if (!active_ || status_ != "proposed") return;
  status_ = "signaling";
  signaling_start_ = height;
  signal_count_ = total_in_period_ = 0;
  counted_heights_.clear();
}

void UpdateManager::RecordBlock(uint64_t height, bool signals) {
  util::WriterLock l(&mu_);
  if (!active_) return;
  if (status_ == "locked_in") {
    // With a start of 5000, height 7999 stays locked in and 8000 activates. A start of 0 counts as
    // no start and never activates.
    if (signaling_start_ != 0 && height >= signaling_start_ + kActivationDistance) {
      status_ = "active";
    }
  } else if (status_ == "signaling") {
    // insert reports false for a height already counted, so the first call for a height decides
    // its vote.
    if (counted_heights_.insert(height).second) {
      ++total_in_period_;
      if (signals) ++signal_count_;
      if (total_in_period_ >= kSignalingPeriod) {
        // Integer division rounds down: 669 of 1000 gives 66 and is rejected, 670 gives 67 and
        // passes.
        if (signal_count_ * 100 / total_in_period_ < kApprovalThresholdPercent) {
          ArchiveLocked("rejected");
        } else {
          status_ = "locked_in";
          counted_heights_.clear();
        }
      }
    }
  }
  // active_ is tested again because a rejection above clears it. Once signalling has begun, expiry
  // no longer applies.
  if (active_ && status_ == "proposed" && height > active_->proposed_at_block + kExpiryDistance) {
    ArchiveLocked("expired");
  }
}

void UpdateManager::DismissProposal() {
  util::WriterLock l(&mu_);
  ArchiveLocked("expired");
}

void UpdateManager::ArchiveLocked(const char* final_status) {
  if (!active_) return;
  history_.push_back({*active_, final_status, signal_count_, total_in_period_,
                      util::TimeWithOffset::FromSysTime(clock_->Now())});
  active_.reset();
  // Back to the initial value even though no proposal is left. IsUpdateLockedIn looks at the
  // status alone and would otherwise stay true after a locked-in proposal is archived.
  status_ = "proposed";
  signal_count_ = total_in_period_ = signaling_start_ = 0;
  counted_heights_.clear();
}

boost::json::object UpdateManager::GetInfo() const {
  util::ReaderLock l(&mu_);
  boost::json::object o;
  o["has_proposal"] = active_.has_value();
  o["status"] = status_;
  o["history_count"] = history_.size();
  if (active_) {
    const UpdateProposal& p = *active_;
    boost::json::object po;
    po["version"] = p.version;
    po["min_version"] = p.min_version;
    po["release_notes"] = p.release_notes;
    po["is_hard_fork"] = p.is_hard_fork;
    po["activation_block"] = p.activation_block;
    po["proposed_at"] = util::FormatRFC3339Nano(p.proposed_at);
    po["proposed_at_block"] = p.proposed_at_block;
    po["binary_hashes"] =
        p.binary_hashes ? boost::json::value(MapObject(*p.binary_hashes)) : boost::json::value();
    po["download_urls"] = MapObject(p.download_urls);
    o["proposal"] = std::move(po);
    boost::json::object s;
    s["start_block"] = signaling_start_;
    s["signal_count"] = signal_count_;
    s["total_blocks"] = total_in_period_;
    s["period_length"] = kSignalingPeriod;
    s["threshold"] = kApprovalThresholdPercent;
    // Avoids dividing by zero before the first block is counted, and rounds down as RecordBlock
    // does.
    s["approval_percent"] = total_in_period_ == 0 ? 0 : signal_count_ * 100 / total_in_period_;
    o["signaling"] = std::move(s);
  }
  return o;
}

bool UpdateManager::HasActiveProposal() const {
  util::ReaderLock l(&mu_);
  return active_.has_value();
}

std::string UpdateManager::GetActiveVersion() const {
  util::ReaderLock l(&mu_);
  return active_ ? active_->version : std::string();
}

std::optional<UpdateProposal> UpdateManager::GetActiveProposal() const {
  util::ReaderLock l(&mu_);
  return active_;
}

bool UpdateManager::IsUpdateLockedIn() const {
  util::ReaderLock l(&mu_);
  return status_ == "locked_in" || status_ == "active";
}

std::string UpdateManager::Status() const {
  util::ReaderLock l(&mu_);
  return status_;
}

std::optional<UpdateProposal> UpdateManager::GetLatestProposal() const {
  util::ReaderLock l(&mu_);
  if (active_) return active_;
  if (!history_.empty()) return history_.back().proposal;
  return std::nullopt;
}

std::vector<UpdateProposalRecord> UpdateManager::History() const {
  util::ReaderLock l(&mu_);
  return history_;
}

}  // namespace zovuduv::core
