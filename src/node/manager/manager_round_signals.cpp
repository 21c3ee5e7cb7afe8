// The legacy round protocol's signals: pre-commits and proposals that peers send reach the
// waiting phase of the active round through one-slot queues; a pre-commit for a round that is
// not active is kept for when it starts.
#include <optional>
#include <string>

#include "logging/logger.h"
#include "node/manager/manager.h"

namespace zovuduv::node {

// Sorts a pre-commit into one of two places: if leader, round, slot and attempt all match the
// active round it goes to the signal queue, otherwise into the single pending slot for
// TakePendingPreCommit. `chain_height` is used for the log alone.
void Manager::NotifyPreCommitReceived(const std::string& leader, uint64_t round, uint64_t slot,
                                      uint64_t attempt, uint64_t chain_height,
                                      const std::string& tip_hash) {
  // The shared pointer keeps this one round object for the whole call, so the comparison and the
  // log speak of the same round even if the engine moves on meanwhile.
  const std::shared_ptr<const consensus::RoundInfo> current = engine_->GetCurrentRoundInfo();
  if (current == nullptr) {
    {
      // There is room for one entry: a newer pre-commit overwrites one not yet taken. The lock
      // ends before the logging.
      util::MutexLock l(&pending_pre_commit_mu_);
      pending_pre_commit_ = PendingPreCommit{leader, round, slot, attempt, tip_hash};
    }
    logging::Debug(logging::kCatConsensus, kManagerComponent,
                   "PreCommit gepuffert (keine aktive Runde): Leader=%s Runde=%d Slot=%d "
                   "Attempt=%d",
                   leader, round, slot, attempt);
    return;
  }
  if (current->leader == leader && current->round == round && current->slot == slot &&
      current->attempt == attempt) {
    // The outcome decides the log line and nothing else. kReplaced means a signal with another key
    // was still lying there; kFull means this same key is already held, as when a peer sends the
    // pre-commit twice.
    switch (pre_commit_received_.Offer(RoundSignalKey{leader, round, slot, attempt})) {
      case RoundSignal::Offered::kStored:
        break;
      case RoundSignal::Offered::kReplaced:
        logging::Debug(logging::kCatConsensus, kManagerComponent,
                       "PreCommit-Signal einer frueheren Runde ersetzt (Leader=%s Runde=%d "
                       "Slot=%d Attempt=%d)",
                       leader, round, slot, attempt);
        break;
      case RoundSignal::Offered::kFull:
        logging::Info(logging::kCatConsensus, kManagerComponent,
                      "PreCommit verworfen: Channel voll (Leader=%s Runde=%d Slot=%d Attempt=%d) "
                      "— Phase-1-Warte bereits erfuellt?",
                      leader, round, slot, attempt);
        break;
    }
    return;
  }
  {
    util::MutexLock l(&pending_pre_commit_mu_);
    // Unlike the case without an active round, the tip hash is left empty here, so whoever takes
    // the entry must be ready for an empty one.
    pending_pre_commit_ = PendingPreCommit{leader, round, slot, attempt, {}};
  }
  logging::Debug(logging::kCatConsensus, kManagerComponent,
                 "PreCommit gepuffert: Leader=%s Runde=%d Slot=%d Attempt=%d (aktuell: Leader=%s "
                 "Runde=%d Slot=%d Attempt=%d Chain=%d)",
                 leader, round, slot, attempt, current->leader, current->round, current->slot,
                 current->attempt, chain_height);
}

void Manager::NotifyBlockProposalReceived(const std::string& leader, uint64_t round, uint64_t slot,
                                          uint64_t attempt) {
  // Without an active round, or with any of the four fields different, the proposal signal is
  // dropped; in contrast to pre-commits nothing is kept for later.
  const std::shared_ptr<const consensus::RoundInfo> current = engine_->GetCurrentRoundInfo();
  if (current == nullptr || current->leader != leader || current->round != round ||
      current->slot != slot || current->attempt != attempt) {
    return;
  }
  // A second proposal signal for the same round is dropped: the first one woke the wait.
  (void)round_proposal_received_.Offer(RoundSignalKey{leader, round, slot, attempt});
}

std::optional<PendingPreCommit> Manager::TakePendingPreCommit() {
  util::MutexLock l(&pending_pre_commit_mu_);
  std::optional<PendingPreCommit> out = std::move(pending_pre_commit_);
  // Moving out of an optional leaves it engaged with a moved-from value. Without the reset the
  // next call would return that hollow entry instead of nullopt.
  pending_pre_commit_.reset();
  return out;
}

}  // namespace zovuduv::node
