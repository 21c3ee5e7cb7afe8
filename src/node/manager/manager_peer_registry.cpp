// The manager's side of the seed-side peer registry: the registry itself, made on first use
// over the data folder, and the self-registration loop that tells the seeds where the local
// nodes can be reached.
#include <set>

#include "config/env.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/format.h"

namespace zovuduv::node {

SeedPeerRegistry& Manager::peer_registry() {
  std::call_once(peer_registry_once_, [this] {
    peer_registry_ = std::make_unique<SeedPeerRegistry>(data_dir(), clock_, &tasks_);
    peer_registry_->Load();
    peer_registry_made_.store(true);
  });
  return *peer_registry_;
}

// The API answers before the nodes are restored, which is when the manager learns its data
// folder: a registry made earlier would keep no folder and never be saved. Until then there is
// nothing to offer, and a registration is refused (its sender pushes again 5 minutes later).
bool Manager::PeerRegistryReady() const {
  return peer_registry_made_.load() || !data_dir().empty();
}

bool Manager::RegisterExternalPeer(const std::string& multiaddr, const std::string& node_name,
                                   const std::string& role) {
  if (!PeerRegistryReady()) return false;
  return peer_registry().Register(multiaddr, node_name, role);
}

std::vector<RegisteredPeerEntry> Manager::GetRegisteredPeers() {
  if (!PeerRegistryReady()) return {};
  return peer_registry().GetAll(kRegisteredPeerOfferAge);
}

void Manager::SweepRegisteredPeers() {
  if (!peer_registry_made_.load()) return;
  peer_registry_->Sweep();
  if (util::Result<> r = peer_registry_->Save(); !r.ok()) {
    logging::Debug(logging::kCatP2P, kManagerComponent,
                   "peer_registry.json speichern fehlgeschlagen: %v", r.error());
  }
}

void Manager::StartPeerRegistryPush(PeerRegistryPushOptions options) {
  int32_t expected = 0;
  if (!peer_registry_started_.compare_exchange_strong(expected, 1)) return;
  {
    util::MutexLock lock(&peer_push_mu_);
    peer_push_ = std::move(options);
  }
  tasks_.StartLoop(
      [this](std::stop_token stop) {
        // Pushes keep to their 5-minute ticks however long starting one took; ticks missed
        // while the process stood still are skipped, not made up in a burst.
        util::MonoTime due = clock_->MonotonicNow() + kPeerRegistryPushFirstDelay;
        while (clock_->SleepUntil(due, stop)) {
          PushSelfToSeeds();
          due += kPeerRegistryPushInterval;
          // The first tick not yet past: a tick that is due right now still goes out.
          if (const util::Nanos late = clock_->MonotonicNow() - due; late > util::Nanos(0)) {
            due += ((late - util::Nanos(1)) / kPeerRegistryPushInterval + 1) *
                   kPeerRegistryPushInterval;
          }
        }
      },
      0, "peer-registry-push");
}

int Manager::PushSelfToSeeds() {
  std::function<std::vector<std::string>()> targets_of;
  {
    util::MutexLock lock(&peer_push_mu_);
    targets_of = peer_push_.targets;
  }
  // The configured seeds and the on-chain premium validators, each once.
  std::vector<std::string> targets = targets_of ? targets_of() : GetAllPVSeedTargetURLs();
  if (targets.empty()) return 0;  // no seed to tell: no client to make either
  std::shared_ptr<httpclient::Client> client;
  {
    util::MutexLock lock(&peer_push_mu_);
    client = peer_push_.client;
  }
  // Unless given one, the push asks the seeds with the manager's own client for them.
  if (client == nullptr) client = SeedHttpClient();
  if (client == nullptr) return 0;
  // The requests run on the manager's tasks, which are joined before the client goes.
  return node::PushSelfToSeeds(GetAllNodes(), targets, client.get(), &tasks_);
}

}  // namespace zovuduv::node
