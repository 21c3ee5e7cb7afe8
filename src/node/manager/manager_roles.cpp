// Role changes (the promotion ladder, the premium limit, the forced change) and display names.
#include <utility>

#include "logging/logger.h"
#include "network/peer_tables.h"
#include "node/manager/manager.h"
#include "util/format.h"

namespace zovuduv::node {

// An unknown name gives GetNode's error and changes nothing. A failed save is not reported: the
// node carries the new name in memory and the call succeeds.
util::Result<> Manager::SetNodeDisplayName(const std::string& name, std::string display_name) {
  ZV_ASSIGN_OR_RETURN(NodePtr node, GetNode(name));
  node->set_display_name(std::move(display_name));
  (void)node->SaveMetadata();  // the next save writes it again
  return util::Ok();
}

// Checks the rules first and leaves the change itself to ApplyRole, so an error returned here
// leaves the role as it was.
util::Result<> Manager::SetNodeRole(const std::string& name, const std::string& role) {
  ZV_ASSIGN_OR_RETURN(NodePtr node, GetNode(name));
  const std::string old_role = node->role();

  if (old_role == config::kRolePeer && network::IsValidatorRole(role)) {
    return util::Errorf(
        "ungueltige Rollen-Aenderung: %s → %s nicht erlaubt. Node muss zuerst Candidate werden "
        "(peer → candidate → validator)",
        old_role, role);
  }
  // Only a real change restarts the uptime count; candidate to candidate keeps it. A demoted
  // validator also starts over at the current height, and a node without a chain starts at 0.
  if (role == config::kRoleCandidate && old_role != config::kRoleCandidate) {
    Node::PromotionFields f = node->promotion_fields();
    f.blocks_seen = 0;
    f.join_height = node->chain() != nullptr ? node->chain()->GetHeight() : 0;
    node->set_promotion_fields(f);
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Node %s: %s → Candidate (Uptime-Counter reset ab Height %d)", name, old_role,
                  f.join_height);
  }
  if (old_role == config::kRoleCandidate && role == config::kRoleValidator) {
    const PromotionVerdict verdict = node->CheckPromotionEligibility();
    if (!verdict.eligible) return util::Errorf("promotion nicht moeglich: %s", verdict.status);
    Node::PromotionFields f = node->promotion_fields();
    f.demotion_reason.clear();
    f.demotion_cooldown_until = 0;
    // Written before ApplyRole, whose SaveMetadata then stores the cleared demotion together with
    // the new role.
    node->set_promotion_fields(f);
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Node %s promoted: Candidate → Validator", name);
  }
  if (role == config::kRoleValidatorPremium && old_role != config::kRoleValidatorPremium) {
    const int premium = engine_->GetPremiumValidatorCount();
    // The count comes from the engine's records, which ApplyRole updates. A node that is already
    // premium skips this check, so its role can be set again at a full limit.
    if (premium >= kMaxPremiumValidators) {
      return util::Errorf("PV-Limit erreicht (%d/%d): keine weiteren Premium-Validators moeglich",
                          premium, kMaxPremiumValidators);
    }
  }
  ApplyRole(node, old_role, role);
  return util::Ok();
}

// Skips the ladder, the eligibility check and the premium limit, and leaves the uptime and
// cooldown fields as they are. Only an unknown name fails.
util::Result<> Manager::ForceSetNodeRole(const std::string& name, const std::string& role) {
  ZV_ASSIGN_OR_RETURN(NodePtr node, GetNode(name));
  const std::string old_role = node->role();
  logging::Warn(logging::kCatManager, kManagerComponent,
                "FORCE: Node %s Rolle geaendert: %s → %s (ohne Promotion-Check)", name, old_role,
                role);
  ApplyRole(node, old_role, role);
  return util::Ok();
}

void Manager::ApplyRole(const NodePtr& node, const std::string& old_role, const std::string& role) {
  const std::string& name = node->name();
  node->SetRole(role);

  std::shared_ptr<ruriro::TaskGroup> node_tasks = NodeTasks(name);
  // Without a chain the archive mode and the premium services are skipped, while the role itself
  // still changes. With one, the premium steps run even if the node was premium before.
  if (core::Blockchain* chain = node->chain(); chain != nullptr) {
    if (role == config::kRoleValidatorPremium) {
      chain->SetArchiveMode(true);
      services_.chain_backup->StartChainBackup();
      services_.operations->StartSeedChainIntegrityWatchdog();
      if (node_tasks) {
        // The copied NodePtr keeps the node alive for the task, and the stop token carries the
        // group's request to end.
        node_tasks->StartTask(
            [this, node](std::stop_token stop) {
              services_.slot_driver->EnsureFullChainForPV(*node, stop);
            },
            "ensureFullChainForPV-" + name);
      }
    } else if (old_role == config::kRoleValidatorPremium) {
      chain->SetArchiveMode(false);
    }
  }

  node->SyncMiningWithRole();
  (void)node->SaveMetadata();  // the next save writes the new role

  if (network::IsValidatorRole(role)) {
    engine_->RegisterValidator(name, node->address(), true, true, consensus::AddressProof::kProven);
    // The engine counts premium validators by the role of their record.
    engine_->SetValidatorRole(name, role);
    if (node_tasks) {
      node_tasks->StartTask([this, node] { services_.relay->BroadcastValidatorAnnounce(*node); },
                            "validatorAnnounce-" + name);
    }
    services_.slot_driver->StartRoundTickerIfNeeded();
  } else {
    // Reached for each non-validator role, so also on peer to candidate, where the name may not be
    // registered.
    engine_->UnregisterValidator(name);
  }
  if (network::IsValidatorRole(old_role) && !network::IsValidatorRole(role)) {
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "Node %s degradiert: %s → %s (Mining gestoppt)", name, old_role, role);
  }
}

// The shared_ptr is copied under the lock, so the group stays valid for the caller even if the map
// entry goes. Null means no group, and ApplyRole then starts no background tasks.
std::shared_ptr<ruriro::TaskGroup> Manager::NodeTasks(const std::string& name) const {
  util::ReaderLock lock(&mu_);
  auto it = node_tasks_.find(name);
  return it == node_tasks_.end() ? nullptr : it->second;
}

}  // namespace zovuduv::node
