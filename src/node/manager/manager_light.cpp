// The manager's table of light nodes. Only the table changes under the manager's lock: a
// creation reserves its name there, makes the folder and builds and starts the node outside it,
// and then enters the node (or frees the name on failure).
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "node/instance/names.h"
#include "node/manager/manager.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

constexpr std::string_view kLightFolderPrefix = "light_";

// The name must stay one path component inside the data directory: the node-name rule, no
// ".." anywhere, and a folder that resolves to a direct child of the data directory.
util::Result<std::string> LightFolder(const std::string& data_dir, const std::string& name) {
  ZV_RETURN_IF_ERROR(ValidateLightNodeName(name));
  const util::Error bad = util::Errorf("ungueltiger Node-Name: %q", name);
  const std::filesystem::path base = std::filesystem::path(data_dir).lexically_normal();
  const std::string leaf = std::string(kLightFolderPrefix) + name;
  const std::filesystem::path folder = (base / leaf).lexically_normal();
  if (folder.lexically_relative(base) != std::filesystem::path(leaf)) return bad;
  return folder.string();
}

}  // namespace

util::Result<> ValidateLightNodeName(std::string_view name) {
  if (!ValidateNodeName(name).ok() || name.find("..") != std::string_view::npos) {
    return util::Errorf("ungueltiger Node-Name: %q", name);
  }
  return util::Ok();
}

util::Result<std::shared_ptr<LightNode>> Manager::CreateLightNode(const std::string& name) {
  std::string data_dir;
  uint64_t generation = 0;
  {
    util::WriterLock lock(&mu_);
    data_dir = data_dir_;
    if (light_nodes_.contains(name) || pending_light_names_.contains(name)) {
      return util::Errorf("light-node %s existiert bereits", name);
    }
    if (data_dir.empty()) {
      return util::Errorf("datenverzeichnis erstellen fehlgeschlagen: %w",
                          util::Error("kein Datenverzeichnis gesetzt"));
    }
    // The name rule before the reservation: a bad name reserves nothing.
    if (auto folder = LightFolder(data_dir, name); !folder.ok()) return folder.error();
    pending_light_names_.insert(name);
    generation = light_generation_;
  }
  const auto release = [&] {
    util::WriterLock lock(&mu_);
    pending_light_names_.erase(name);
  };
  auto folder = LightFolder(data_dir, name);
  if (auto made = util::MakeDirs(*folder, 0755); !made.ok()) {
    release();
    return util::Errorf("datenverzeichnis erstellen fehlgeschlagen: %w", made.error());
  }
  // The first full node in name order with a host and a protocol handler carries it.
  NodePtr ride;
  for (const NodePtr& n : GetAllNodes()) {
    if (n->host() != nullptr && n->protocol() != nullptr) {
      ride = n;
      break;
    }
  }
  auto started = services_.light_nodes->StartLightNode(name, *folder, ride);
  if (!started.ok()) {
    release();
    return started.error();
  }
  std::shared_ptr<LightNode> node = std::move(started).value();
  bool entered = false;
  {
    util::WriterLock lock(&mu_);
    pending_light_names_.erase(name);
    // A drop of the table meanwhile (StopAll, the instance wipe) stops this node too.
    if (generation == light_generation_) {
      light_nodes_.emplace(name, node);
      entered = true;
    }
  }
  if (!entered) {
    node->Stop();
    return util::Errorf("light-node %s: manager gestoppt", name);
  }
  logging::Info(logging::kCatManager, kManagerComponent, "Light-Node %s erstellt (%s)", name,
                ride ? ride->config().node_name : std::string("ohne P2P"));
  return node;
}

std::shared_ptr<LightNode> Manager::GetLightNode(const std::string& name) const {
  util::ReaderLock lock(&mu_);
  const auto it = light_nodes_.find(name);
  return it == light_nodes_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<LightNode>> Manager::GetAllLightNodes() const {
  util::ReaderLock lock(&mu_);
  std::vector<std::shared_ptr<LightNode>> out;
  out.reserve(light_nodes_.size());
  for (const auto& [name, node] : light_nodes_) out.push_back(node);
  return out;
}

void Manager::DropLightNodes() {
  std::map<std::string, std::shared_ptr<LightNode>> dropped;
  {
    util::WriterLock lock(&mu_);
    dropped.swap(light_nodes_);
    ++light_generation_;
  }
  for (auto& [name, node] : dropped) node->Stop();
}

}  // namespace zovuduv::node
