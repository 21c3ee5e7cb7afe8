// Services that the manager's restoration, shared-database reset and info views call into and
// that live outside the manager: the chain store's in-place reset, the pool-score and strike
// views of the slot driver's side, the peer maintenance passes, the stored update proposal and
// the chain backup's node copies. Each is a small interface with a do-nothing default, so the
// manager works without the feature until the real implementation is plugged in, and tests
// install recording fakes.
//
// Thread-safety: the manager calls every method from any of its tasks, never while it holds its
// own lock; implementations must be thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/blockchain/blockchain.h"
#include "httpclient/client.h"
#include "node/manager/manager.h"

namespace zovuduv::node {

// The chain store operations of the shared-database reset.
class ChainReset {
 public:
  virtual ~ChainReset() = default;
  // Empties the chain and its database in place; a chain in archive mode refuses and stays
  // as it is.
  virtual void ClearChainForReset(core::Blockchain& chain) { chain.ClearChainForReset(); }
  // Reloads the chain from its database after the catch-up.
  virtual util::Result<> Reload(core::Blockchain& chain) { return chain.Load(); }
};

// Node name -> on-chain strike count, and node name -> heights of those strikes.
struct StrikeSnapshot {
  std::map<std::string, int64_t> counts;
  std::map<std::string, std::vector<uint64_t>> heights;
};

// The pool-selection scores and strikes the info views show.
class PoolScoreViews {
 public:
  virtual ~PoolScoreViews() = default;
  virtual StrikeSnapshot GetOnChainStrikeSnapshot() { return {}; }
  // The stored display scores.
  virtual std::map<std::string, int64_t> GetPoolSelectionScoresSnapshot() { return {}; }
  virtual void SetPoolSelectionScoreSnapshot(const std::map<std::string, int64_t>& /*scores*/,
                                             uint64_t /*height*/) {}
  virtual std::map<std::string, int64_t> ComputeDisplayPoolSelectionScores(
      const core::Blockchain& /*chain*/, const std::vector<std::string>& /*names*/,
      const std::map<std::string, int64_t>& /*strikes*/, uint64_t /*height*/) {
    return {};
  }
  // Each breakdown as its JSON object.
  virtual std::map<std::string, boost::json::object> ComputeDisplayPoolSelectionScoreBreakdowns(
      const core::Blockchain& /*chain*/, const std::vector<std::string>& /*names*/,
      const std::map<std::string, int64_t>& /*strikes*/, uint64_t /*height*/) {
    return {};
  }
};

// One pass each of the peer maintenance loops; the manager runs the loops and their timing.
class PeerMaintenance {
 public:
  virtual ~PeerMaintenance() = default;
  virtual void SaveKnownPeers() {}
  // One peer exchange; returns how long to sleep before the next.
  virtual std::chrono::nanoseconds PeerExchangePass() { return std::chrono::seconds(20); }
  virtual void ConnectToPremiumRegistryPeers() {}
};

// The stored update proposal and the updater at start-up.
class StartupUpdates {
 public:
  virtual ~StartupUpdates() = default;
  // Replaces the updater by a fresh idle one bound to the data folder.
  virtual void ResetUpdater(const std::string& /*data_dir*/) {}
  // Loads the stored proposal; the version of the active one, none without.
  virtual std::optional<std::string> LoadProposal(const std::string& /*data_dir*/) {
    return std::nullopt;
  }
  // Dismisses the active proposal and saves the proposal state.
  virtual void DismissProposal() {}
};

// Where the chain backup keeps its per-node copies of wallet.json and node.json.
class NodeDataBackupDir {
 public:
  virtual ~NodeDataBackupDir() = default;
  // The folder with one subfolder per node; empty: none. The manager's default is
  // "chain-backups/nodes" beside the data folder, or the data folder's own "backups/nodes"
  // when it has no usable parent ("." or a root).
  virtual std::string For(const std::string& /*data_dir*/) { return {}; }
};

struct Manager::DataServices {
  std::shared_ptr<ChainReset> chain_reset;
  std::shared_ptr<PoolScoreViews> pool_scores;
  std::shared_ptr<PeerMaintenance> peers;
  std::shared_ptr<StartupUpdates> updates;
  std::shared_ptr<NodeDataBackupDir> node_data_backup;
  // Asks the seeds for their status; null: the real client.
  std::shared_ptr<httpclient::Client> seed_client;
  // The status URL of one seed host; unset: "http://<host>:8080/api/mining/status".
  std::function<std::string(const std::string& host)> seed_status_url;

  // Fills every null member with its default (the seed client only when it can be made).
  void FillDefaults();
};

}  // namespace zovuduv::node
