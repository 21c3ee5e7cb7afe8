// What the manager's fork check needs of chain synchronisation: the merged view of the peers
// that all local hosts see, one block hash asked of a seed over HTTP, and the seed-side repair
// and catch-up services (an interface whose default does nothing, so a manager runs without
// them and tests install recording fakes).
//
// Thread-safety: the free functions read copies only; ChainSyncServices implementations are
// called from any manager task and must be thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "httpclient/client.h"
#include "network/peer_tables.h"
#include "util/clock.h"

namespace zovuduv::node {

class Node;

// A seed's block answer holds a whole block; status answers are small.
inline constexpr size_t kMaxBlockHashAnswerBytes = size_t{4} << 20;
inline constexpr size_t kMaxStatusAnswerBytes = size_t{64} << 10;

// One peer identity as the local hosts see it: the record with the highest reported height
// (a block count) and the local node whose host holds that record.
struct MergedPeer {
  uint64_t height = 0;
  network::PeerInfo peer;
  std::shared_ptr<Node> route;
};

// Over all hosts of `nodes`: peers with an identity, a validated genesis and a last-seen at
// most `window` before `now` (an unset last-seen is left out); per identity (base58 text) the
// record with the highest height, the first seen winning on equal heights.
std::map<std::string, MergedPeer> CollectMergedPeers(
    const std::vector<std::shared_ptr<Node>>& nodes, util::WallTime now, util::Nanos window);

// The hash of block `height` at the seed `root` ("http://host:port", no trailing "/"); empty
// when the seed fails, answers another status than 200, an undecodable body, a body above
// kMaxBlockHashAnswerBytes or no block of that index.
std::string FetchRemoteBlockHash(httpclient::Client& client, const std::string& root,
                                 uint64_t height, util::Nanos timeout);

// Catch-up, seed roots and the seed-side fork repair.
class ChainSyncServices {
 public:
  virtual ~ChainSyncServices() = default;
  // HTTP roots of the seeds that blocks are pulled from ("http://host:8080"), without the
  // addresses of this process.
  virtual std::vector<std::string> CollectHTTPSeedRootsForBlockPull() { return {}; }
  // Single-flight repair of the node's chain from one seed root; runs on its own task.
  virtual void TriggerHTTPForkRepairFromSeed(Node& /*node*/, const std::string& /*root*/,
                                             std::stop_token /*stop*/) {}
  // Signals the slot driver that the running round is on a fork (the one-slot abort queue).
  virtual void SignalRoundForkAbort() {}
  // Catch-up conditions of the participation gate.
  virtual bool InCatchUpMode() const { return false; }
  virtual bool InRejoinWarmup() const { return false; }
  // An ordered resync runs (the nodes' guarded reset and sync-stuck ladder hold back).
  virtual bool IsOrderedResyncRunning() const { return false; }
};

}  // namespace zovuduv::node
