// The manager's side of the messages that concern the whole process: dashboard notifications
// between processes, governance items, and founder-signed update proposals and triggers.
//
// The same proposal or trigger may arrive once per local node at about the same time; the
// acceptance lock and the trigger lock let only the first copy through. Node lists come from
// the lock-free snapshot, and the hooks run with no lock held.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "config/version.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

constexpr std::string_view kUpdateRelayComponent = "Manager";

int64_t RelayUnixSeconds(util::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Replaces the whole set of hooks at once. A caller copies its hook under this lock and runs it
// after release, so a hook replaced here may still be running, or just about to run, when this
// returns.
void Manager::SetUpdateRelayHooks(UpdateRelayHooks hooks) {
  util::MutexLock l(&relay_hooks_mu_);
  relay_hooks_ = std::move(hooks);
}

// An empty version goes back to config::BuildVersion(). The age check reads the value under the
// same lock, so a change cannot fall in the middle of judging a proposal.
void Manager::SetRunningVersionForUpdates(std::string version) {
  util::MutexLock l(&accept_mu_);
  running_version_ = std::move(version);
}

// --- Notifications.

void Manager::BroadcastNotification(const core::Notification& n) {
  network::NotificationPayload p;
  p.id = n.id;
  p.level = n.level;
  p.category = n.category;
  p.title = n.title;
  p.message = n.message;
  p.source = n.source;
  p.timestamp = n.timestamp;
  p.version = n.version;
  // The loop's own node_map keeps the snapshot alive while the references into it are used; nodes
  // added or removed meanwhile do not disturb the walk.
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    if (node->protocol() == nullptr) continue;
    node->BroadcastNotification(p);
    // One node with a protocol is enough to carry the notice out of the process. When no node has
    // one, the loop runs out and the notice stays local without a log line.
    return;
  }
}

void Manager::InitNotificationBroadcast() {
  // The callback holds a plain this, so it must not be called once the manager is gone.
  notifications_.SetOnBroadcast([this](const core::Notification& n) { BroadcastNotification(n); });
}

// Hands on the sender's id and timestamp instead of making new ones, so copies that arrive through
// several local nodes still carry one id.
void Manager::HandleRemoteNotification(const network::NotificationPayload& n) {
  (void)notifications_.AddRemote(n.id, n.level, n.category, n.title, n.message, n.source,
                                 n.timestamp, n.version);
}

// --- Governance.

void Manager::BroadcastGovProposalAll(const consensus::Proposal& p) {
  // Unlike a notice, this goes out through each node that has a protocol, because local nodes can
  // have different peers. A peer linked to two of them gets two copies and has to drop one.
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    if (node->protocol() != nullptr) node->BroadcastGovProposal(p);
  }
}

void Manager::BroadcastGovVoteAll(const network::GovVotePayload& signed_vote) {
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    if (node->protocol() != nullptr) node->BroadcastGovVote(signed_vote);
  }
}

// The notice is keyed by the proposal id. Its result is dropped, so the operations service hears
// of the proposal whatever the notice store did with it.
void Manager::HandleGovProposalReceived(const std::string& id, const std::string& title,
                                        const std::string& proposer) {
  (void)notifications_.AddLocalOnlyStable(
      core::kNotificationInfo, core::kNotificationConsensus, "Neues Governance-Proposal",
      util::Format("%s: \"%s\" (von %s)", id, title, proposer), "governance", id);
  services_.operations->HandleGovProposalReceived(id, title, proposer);
}

// The key joins proposal and validator, as in GOV-1:a1, so votes of two validators on one proposal
// stay separate notices. The choice is not part of the key.
void Manager::HandleGovVoteReceived(const std::string& id, const std::string& validator,
                                    bool choice) {
  (void)notifications_.AddLocalOnlyStable(
      core::kNotificationInfo, core::kNotificationConsensus, "Governance-Abstimmung",
      util::Format("%s stimmte '%s' fuer %s", validator, choice ? "Ja" : "Nein", id), "governance",
      id + ":" + validator);
  services_.operations->HandleGovVoteReceived(id, validator, choice);
}

// --- Update proposals.

void Manager::BroadcastUpdateProposalWithProtection(const core::UpdateProposal& p) {
  core::UpdateManager* store = services_.updater->ProposalStore();
  const std::string& v = p.version;
  {
    // Held from the signature check through SubmitProposal, so the seen set, the last acceptance
    // time and the active version cannot change between being checked and being updated. Notices,
    // saving and broadcasting come after release, since AddLocal can lead straight back into
    // BroadcastNotification.
    util::MutexLock l(&accept_mu_);
    // The signature comes before everything that leaves a trace: a forged proposal neither enters
    // the seen set nor starts the rate limit. A missing store ends in the same refusal.
    if (store == nullptr || !p.Verify(store->founder()).ok()) {
      logging::Warn(logging::kCatConsensus, kUpdateRelayComponent,
                    "Update-Proposal v%s REJECT: Ungültige oder fehlende Founder-Signatur", v);
      return;
    }
    const std::string hash = p.ProposalHash();
    // A hash is remembered before the version and rate checks, so a proposal refused by them is
    // not judged again when it is resent, even after the limit has run out.
    if (seen_proposal_hashes_.contains(hash)) {
      logging::Debug(logging::kCatConsensus, kUpdateRelayComponent,
                     "Update-Proposal v%s IGNORE: Bereits gesehen (Hash: %s...)", v,
                     hash.substr(0, 8));
      return;
    }
    // Only founder-signed proposals get here; the bound is a guard, not a working limit.
    seen_proposal_hashes_.insert(hash);
    // The deque holds the same hashes as the set in order of arrival. Both must change together:
    // beyond the bound the oldest leaves both, and would then count as unseen again.
    seen_proposal_order_.push_back(hash);
    if (seen_proposal_order_.size() > kMaxSeenProposalHashes) {
      seen_proposal_hashes_.erase(seen_proposal_order_.front());
      seen_proposal_order_.pop_front();
    }
    const std::string running =
        running_version_.empty() ? std::string(config::BuildVersion()) : running_version_;
    // Refuses only what is strictly older than the running version. With 1.3.0 running, 1.2.0
    // stops here while 1.3.0 and 1.4.0 go on. Stopping here leaves the rate limit untouched.
    if (config::IsNewerVersion(running, v)) {
      logging::Info(logging::kCatConsensus, kUpdateRelayComponent,
                    "Update-Proposal v%s ignoriert (aelter als v%s)", v, running);
      return;
    }
    const util::WallTime now = clock_->Now();
    // Inside the window a proposal still passes if it is newer than the active one, or if none is
    // active. With 1.4.0 active, 1.3.5 and a second 1.4.0 are refused, but 1.5.0 passes at once.
    if (last_proposal_broadcast_ && now - *last_proposal_broadcast_ < kUpdateProposalRateLimit) {
      const std::string active = store->GetActiveVersion();
      if (!active.empty() && !config::IsNewerVersion(v, active)) {
        const double minutes =
            std::chrono::duration<double>(now - *last_proposal_broadcast_).count() / 60;
        logging::Warn(logging::kCatConsensus, kUpdateRelayComponent,
                      "Update-Proposal v%s REJECT: Rate-Limit (letztes vor %.0f Minuten, aktiv: "
                      "v%s)",
                      v, minutes, active);
        return;
      }
      logging::Info(logging::kCatConsensus, kUpdateRelayComponent,
                    "Update-Proposal v%s: Rate-Limit umgangen (neuer als aktives v%s)", v, active);
    }
    // Set before the store decides, so a submission the store refuses also restarts the window.
    last_proposal_broadcast_ = now;
    if (auto r = store->SubmitProposal(p); !r.ok()) {
      logging::Warn(logging::kCatConsensus, kUpdateRelayComponent, "Update-Proposal abgelehnt: %v",
                    r.error());
      return;
    }
  }
  logging::Info(logging::kCatConsensus, kUpdateRelayComponent,
                "Update-Proposal v%s akzeptiert (Hard-Fork: %v) - P2P Broadcast aktiv", v,
                p.is_hard_fork);
  if (p.is_hard_fork) {
    notifications_.AddLocal(
        core::kNotificationCritical, core::kNotificationSystem,
        "Governance-Update: Abstimmung gestartet",
        util::Format("Hard Fork v%s zur Abstimmung eingereicht. Signaling-Phase: %d Bloecke, "
                     "Zustimmungs-Schwelle: %d%%. Miner stimmen automatisch durch ihre "
                     "Block-SupportedVersion.",
                     v, core::kSignalingPeriod, core::kApprovalThresholdPercent),
        "update-governance", v);
  } else {
    notifications_.AddLocal(
        core::kNotificationInfo, core::kNotificationSystem, "Software-Update verfuegbar",
        util::Format("Version %s steht bereit. Kaskadiertes Rolling Update wird gestartet.", v),
        "update-available", v);
  }
  store->SaveProposal(data_dir());
  // Signaling starts at the height of the first node in the snapshot. It stays 0 when there are no
  // nodes or that node has no chain; the others are not asked.
  uint64_t height = 0;
  if (const std::shared_ptr<const NodeMap> nodes = NodesSnapshot(); !nodes->empty()) {
    if (const core::Blockchain* chain = nodes->begin()->second->chain()) {
      height = chain->GetHeight();
    }
  }
  store->StartSignaling(height);
  PassUpdateProposalOn(p);
  std::function<void(const core::UpdateProposal&)> hook;
  {
    // Only the copy is made under the lock. The hook may therefore call SetUpdateRelayHooks itself
    // without blocking on this mutex.
    util::MutexLock l(&relay_hooks_mu_);
    hook = relay_hooks_.on_update_proposal_accepted;
  }
  if (hook) hook(p);
}

void Manager::PassUpdateProposalOn(const core::UpdateProposal& p) {
  // Returns after the first node with a protocol has sent, so the warning below is reached only
  // when no node could.
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    if (node->protocol() == nullptr) continue;
    node->BroadcastUpdateProposal(p);
    logging::Info(logging::kCatConsensus, kUpdateRelayComponent,
                  "Update-Proposal v%s an alle Peers broadcastet", p.version);
    return;
  }
  logging::Warn(logging::kCatConsensus, kUpdateRelayComponent,
                "Update-Proposal v%s: Kein P2P-Node fuer Broadcast verfuegbar", p.version);
}

// --- Update triggers.

void Manager::HandleUpdateTrigger(const network::UpdateTriggerPayload& t) {
  const std::string& v = t.proposal_version;
  core::UpdateManager* store = services_.updater->ProposalStore();
  // Only the active, founder-verified proposal's version: anything else would let a peer fill
  // the map or set off an update nobody proposed.
  if (v.empty() || store == nullptr || store->GetActiveVersion() != v) {
    logging::Debug(logging::kCatConsensus, kUpdateRelayComponent,
                   "Update-Trigger v%s IGNORIERT (kein aktives Proposal dieser Version)", v);
    return;
  }
  const int64_t now = RelayUnixSeconds(clock_->Now());
  // Stays empty when the trigger may pass; otherwise it holds the age of the last accepted one,
  // carried out of the lock for the log line.
  std::optional<int64_t> since;
  {
    util::MutexLock l(&seen_trigger_mu_);
    auto it = seen_trigger_versions_.find(v);
    // The window runs from the last accepted trigger, and a dropped one does not extend it.
    // Triggers at 0, 30 and 61 s pass, drop with an age of 30, and pass again.
    if (it != seen_trigger_versions_.end() && now - it->second < kUpdateTriggerDedupSeconds) {
      since = now - it->second;
    } else {
      seen_trigger_versions_[v] = now;
    }
  }
  if (since) {
    logging::Debug(logging::kCatConsensus, kUpdateRelayComponent,
                   "Update-Trigger v%s IGNORIERT (Dedup, letzte Verarbeitung vor %ds)", v, *since);
    return;
  }
  logging::Info(logging::kCatConsensus, kUpdateRelayComponent,
                "Update-Trigger v%s von %s empfangen", v, t.triggered_by);
  std::function<void(const network::UpdateTriggerPayload&)> hook;
  {
    util::MutexLock l(&relay_hooks_mu_);
    hook = relay_hooks_.on_update_trigger;
  }
  if (hook) hook(t);
}

// Counts versions, not triggers: a later accepted trigger of the same version overwrites its time.
size_t Manager::UpdateTriggerVersionCount() const {
  util::MutexLock l(&seen_trigger_mu_);
  return seen_trigger_versions_.size();
}

// Without an active proposal there is nothing to count for, so the block is skipped. Whether it
// counts for or against is left to the updater.
void Manager::RecordBlockForUpdate(const core::Block& block) {
  if (!services_.updater->HasActiveProposal()) return;
  services_.updater->RecordBlock(block.index, block.supported_version);
}

}  // namespace zovuduv::node
