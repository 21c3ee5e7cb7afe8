// Node lookup, the chain that stands for the process, removal and shutdown, and the small
// checks over the data folder and the update state.
#include <filesystem>
#include <system_error>
#include <utility>

#include "config/emission.h"
#include "config/version.h"
#include "consensus/version_compare.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/format.h"

namespace zovuduv::node {

namespace {

// Whether the chain's in-memory tip agrees with its height: an empty chain does, a chain with
// a height but no tip block does not.
bool TipConsistent(const core::Blockchain* chain) {
  if (chain == nullptr) return false;
  util::ReaderLock lock(&chain->mu());
  const uint64_t height = chain->Height();
  if (height == 0) return true;
  const std::vector<core::Block>& window = chain->WindowLocked();
  if (window.empty()) return false;
  return height == window.back().index + 1;
}

bool IsNodeFolderName(std::string_view name) {
  return name != "logs" && name != "updates" && name != "wallet_backups";
}

}  // namespace

util::Result<NodePtr> Manager::GetNode(const std::string& name) const {
  util::ReaderLock lock(&mu_);
  auto it = nodes_.find(name);
  if (it == nodes_.end()) return util::Errorf("node '%s' nicht gefunden", name);
  return it->second;
}

std::vector<NodePtr> Manager::GetAllNodes() const {
  util::ReaderLock lock(&mu_);
  std::vector<NodePtr> out;
  out.reserve(nodes_.size());
  for (const auto& [name, node] : nodes_) out.push_back(node);
  return out;
}

int Manager::NodeCount() const {
  util::ReaderLock lock(&mu_);
  return static_cast<int>(nodes_.size());
}

core::Blockchain* Manager::GetFirstBlockchain() const {
  util::ReaderLock lock(&mu_);
  if (nodes_.empty()) return nullptr;
  return nodes_.begin()->second->chain();
}

NodePtr Manager::GetPreferredNode() const {
  // Heights are read from the chains after the lock is released.
  const std::vector<NodePtr> nodes = GetAllNodes();
  NodePtr best;
  uint64_t best_height = 0;
  for (const NodePtr& n : nodes) {
    if (!TipConsistent(n->chain())) continue;
    const uint64_t h = n->chain()->GetHeight();
    if (!best || h > best_height) {
      best = n;
      best_height = h;
    }
  }
  if (best) return best;
  for (const NodePtr& n : nodes) {
    if (n->chain() != nullptr) return n;
  }
  return nullptr;
}

std::shared_ptr<core::Blockchain> Manager::GetPreferredBlockchain() const {
  NodePtr n = GetPreferredNode();
  if (n == nullptr || n->chain() == nullptr) return nullptr;
  core::Blockchain* chain = n->chain();
  return std::shared_ptr<core::Blockchain>(std::move(n), chain);
}

uint64_t Manager::MaxLocalChainHeight() const {
  uint64_t best = 0;
  for (const NodePtr& n : GetAllNodes()) {
    if (n->chain() != nullptr) best = std::max(best, n->chain()->GetHeight());
  }
  return best;
}

util::Result<> Manager::RemoveNode(const std::string& name) {
  ZV_ASSIGN_OR_RETURN(NodePtr node, GetNode(name));
  // The balance is read without the manager's lock; a chain read must never wait under it.
  if (core::Blockchain* chain = node->chain(); chain != nullptr && !node->address().empty()) {
    const uint64_t balance = chain->GetBalance(node->address());
    if (balance > 0) {
      return util::Errorf(
          "node '%s' hat noch %.8f ZIDE auf der Wallet (%s). Bitte zuerst alle Coins "
          "transferieren",
          name, config::ZiviToZide(balance), node->address());
    }
  }

  std::shared_ptr<ruriro::TaskGroup> node_tasks;
  int remaining = 0;
  {
    util::WriterLock lock(&mu_);
    auto it = nodes_.find(name);
    // Another removal (or a shutdown) took it meanwhile.
    if (it == nodes_.end() || it->second != node) {
      return util::Errorf("node '%s' nicht gefunden", name);
    }
    used_ports_[node->config().p2p_port] = false;
    nodes_.erase(it);
    if (auto t = node_tasks_.find(name); t != node_tasks_.end()) {
      node_tasks = std::move(t->second);
      node_tasks_.erase(t);
    }
    UpdateNodesSnapshotLocked();
    remaining = static_cast<int>(nodes_.size());
  }

  // Out of the map: nothing routes to the node any more. Stop it without the lock, so its
  // handlers may still call back into the manager while they wind down.
  if (config::ShouldMine(node->role())) node->StopMiningProcess();
  engine_->UnregisterValidator(name);
  if (node_tasks) node_tasks->RequestStop();
  node->Stop();
  if (node_tasks) node_tasks->Join();
  DrainNodeEvents(*node);

  boost::json::object fields;
  fields["node"] = name;
  fields["remaining"] = remaining;
  fields["max"] = kMaxLocalNodes;
  logging::WithFields(logging::kInfo, logging::kCatManager, kManagerComponent, fields,
                      "Node entfernt");
  return util::Ok();
}

void Manager::InterruptWaits() { maintenance_stop_.request_stop(); }

void Manager::StopAll() {
  // A maintenance entry waiting for its pauses ends its wait, marks and saves what it has.
  maintenance_stop_.request_stop();
  NodeMap stopped;
  std::shared_ptr<core::BlockDB> db = StopAndDetachNodes(/*reset_ports=*/false, &stopped);
  // The manager's own tasks read the nodes' chains and the database: they end before the
  // stopped nodes are freed and the database closes.
  tasks_.RequestStop();
  tasks_.Join();
  stopped.clear();
  if (db) (void)db->Close();
}

std::shared_ptr<core::BlockDB> Manager::StopAndDetachNodes(bool reset_ports, NodeMap* stopped) {
  services_.slot_driver->StopRoundTickerIfRunning();
  // The backup's seed waits end before the nodes go.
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
    if (reset_ports) {
      used_ports_.clear();
      next_port_offset_ = 0;
    }
    UpdateNodesSnapshotLocked();
  }
  // A node's tasks are its own group, so joining them never waits on a manager task.
  for (auto& [name, group] : node_tasks) group->RequestStop();
  for (auto& [name, node] : nodes) {
    engine_->UnregisterValidator(name);
    node->Stop();
    if (auto t = node_tasks.find(name); t != node_tasks.end()) t->second->Join();
    DrainNodeEvents(*node);
    logging::Info(logging::kCatManager, kManagerComponent, "Node %s gestoppt", name);
  }
  if (stopped != nullptr) stopped->swap(nodes);
  return db;
}

std::string Manager::GetSignalingVersion() const {
  const UpdaterHooks& u = *services_.updater;
  if (!u.HasActiveProposal()) return {};
  const std::string status = u.Status();
  if (status != "signaling" && status != "locked_in") return {};
  std::string version = u.ActiveVersion();
  if (!consensus::IsNewerVersion(version, config::BuildVersion())) return {};
  return version;
}

void Manager::ReloadNodesFromDisk() {
  const std::string dir = data_dir();
  if (dir.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> folders;
  for (const fs::directory_entry& e : it) {
    std::error_code type_ec;
    if (!e.is_directory(type_ec)) continue;
    const std::string name = e.path().filename().string();
    if (IsNodeFolderName(name)) folders.push_back(name);
  }
  int count = 0;
  for (const std::string& name : folders) {
    bool loaded;
    {
      util::ReaderLock lock(&mu_);
      loaded = nodes_.contains(name);
    }
    if (loaded) continue;
    std::error_code fe;
    const fs::path folder = fs::path(dir) / name;
    if (fs::exists(folder / kNodeMetadataFile, fe) || fs::exists(folder / "wallet.json", fe)) {
      ++count;
    }
  }
  if (count > 0) {
    logging::Info(logging::kCatManager, kManagerComponent,
                  "ReloadNodesFromDisk: %d neue Node(s) auf Disk erkannt — Neustart fuer "
                  "Aktivierung empfohlen",
                  count);
  }
}

bool Manager::HasMasterKey() const {
  const std::string dir = data_dir();
  if (dir.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(dir) / "master.json", ec);
}

}  // namespace zovuduv::node
