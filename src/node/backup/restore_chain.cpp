// The restore of the chain on request: eligibility, start and the job.
#include "logging/logger.h"
#include "node/backup/chain_backup.h"
#include "node/instance/log_components.h"
#include "node/manager/manager.h"

namespace zovuduv::node {

RestoreChainStart ChainBackupService::StartRestoreChainFromBackup() {
  return {false, std::string(kRestoreNotAllowed)};
}

bool ChainBackupService::IsRestoreChainRunning() const {
  return sync_flags_->restore_chain_running.load() != 0;
}

std::pair<bool, bool> ChainBackupService::RestoreChainFromBackupPrecheckLive() const {
  return {false, false};
}

void ChainBackupService::RunRestoreChainFromBackupLocked(std::stop_token /*stop*/) {}

}  // namespace zovuduv::node
