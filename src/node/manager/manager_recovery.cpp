// The operator's recovery requests (emergency wipes, restore of the chain, the backup's status
// and manual runs), handed on to the services that do the work, and the instance wipe's stop of
// every node.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "logging/logger.h"
#include "node/manager/manager.h"

namespace zovuduv::node {

bool Manager::EmergencyWipeChainKeepNodes() {
  return services_.chain_sync->EmergencyWipeChainKeepNodes();
}

bool Manager::EmergencyWipeChainAndBackupsKeepNodes() {
  return services_.chain_sync->EmergencyWipeChainAndBackupsKeepNodes();
}

bool Manager::EmergencyWipeEntireInstance() {
  return services_.chain_sync->EmergencyWipeEntireInstance();
}

bool Manager::IsEmergencyWipeRunning() const {
  return services_.chain_sync->IsEmergencyWipeRunning();
}

RestoreChainStart Manager::StartRestoreChainFromBackup() {
  return services_.chain_backup->StartRestoreChainFromBackup();
}

bool Manager::IsRestoreChainRunning() const {
  return services_.chain_backup->IsRestoreChainRunning();
}

boost::json::object Manager::GetChainBackupStatus() {
  return services_.chain_backup->GetChainBackupStatus();
}

void Manager::RunManualBackup() { services_.chain_backup->RunManualBackup(); }

void Manager::RunManualBackupCatchUpVerify() {
  services_.chain_backup->RunManualBackupCatchUpVerify();
}

void Manager::StopAndDropAllNodes() {
  // Unlike StopAll the manager's own tasks go on (this runs on one of them).
  std::shared_ptr<core::BlockDB> db = StopAndDetachNodes(/*reset_ports=*/true);
  // A reader that copied the handle before it left gets the database's closed error.
  if (db) (void)db->Close();
}

}  // namespace zovuduv::node
