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
  services_.slot_driver->StopRoundTickerIfRunning();
  services_.chain_backup->StopChainBackup();
  // Light nodes hang on a full node's host: they stop before the nodes go.
  DropLightNodes();
  NodeMap nodes;
  std::map<std::string, std::shared_ptr<ruriro::TaskGroup>> node_tasks;
  std::shared_ptr<core::BlockDB> db;
  {
    util::WriterLock lock(&mu_);
    nodes.swap(nodes_);
    node_tasks.swap(node_tasks_);
    db = std::move(shared_block_db_);
    shared_block_db_.reset();
    used_ports_.clear();
    next_port_offset_ = 0;
    UpdateNodesSnapshotLocked();
  }
  // Unlike StopAll the manager's own tasks go on (this runs on one of them); a node's tasks are
  // its own group, so joining them cannot wait on the caller.
  for (auto& [name, group] : node_tasks) group->RequestStop();
  for (auto& [name, node] : nodes) {
    engine_->UnregisterValidator(name);
    node->Stop();
    if (auto t = node_tasks.find(name); t != node_tasks.end()) t->second->Join();
    DrainNodeEvents(*node);
    logging::Info(logging::kCatManager, kManagerComponent, "Node %s gestoppt", name);
  }
  // A reader that copied the handle before it left gets the database's closed error.
  if (db) (void)db->Close();
}

}  // namespace zovuduv::node
