// The fork status view: the fork alarm, the tips the connected peers report and the local tip
// with its attestation standing.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include <boost/json/array.hpp>

#include "node/instance/node_util.h"
#include "node/manager/manager.h"
#include "node/manager/tip_votes.h"
#include "util/strings.h"
#include "util/time_text.h"

namespace zovuduv::node {
// Builds one JSON object in three steps: the alarm, the connected peers and the local tip. The
// alarm flag and its time are copied together under mu_, which is released before hosts, chains
// and the engine are asked. Peers seen by several local nodes are merged by identity, and one node
// speaks for the local chain. A value that does not apply is left out rather than set to null, so
// a reader has to test for the key first.
boost::json::object Manager::GetForkStatus() const {
  boost::json::object out;
  bool detected = false;
  util::WallTime at;
  {
    util::ReaderLock l(&mu_);
    detected = fork_detected_;
    at = fork_detected_at_;
  }
  out["fork_detected"] = detected;
  if (detected) {
    out["detected_at"] = TimeSeconds(at);
    out["duration_seconds"] =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - at).count();
  }
  // The lock-free copy: hosts and chains are read under their own locks only.
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();

  std::map<std::string, network::PeerInfo> peers;
  for (const auto& [name, node] : *nodes) {
    network::NodeHost* host = node->host();
    if (host == nullptr) continue;
    for (network::PeerInfo& p : host->tables().GetConnectedPeers()) {
      if (!p.id.valid()) continue;
      const std::string key = p.id.ToString();
      auto it = peers.find(key);
      // The same peer may be connected to more than one local node. The greater height wins and a
      // tie goes to the host read later: reports of 5 and 7 leave one entry with 7.
      if (it != peers.end() && it->second.chain_height > p.chain_height) continue;
      peers[key] = std::move(p);
    }
  }
  boost::json::array list;
  for (const auto& [key, p] : peers) {
    boost::json::object o;
    o["node"] = p.node_name;
    o["height"] = p.chain_height;
    if (!p.last_block_hash.empty()) o["last_hash"] = util::Prefix(p.last_block_hash, 16);
    // A default-constructed time stands for no time at all, so the key is dropped.
    if (p.last_seen != util::WallTime{}) o["last_seen"] = TimeSeconds(p.last_seen);
    list.push_back(std::move(o));
  }
  out["peers"] = std::move(list);

  for (const auto& [name, node] : *nodes) {
    if (node->chain() == nullptr) continue;
    const std::optional<core::Block> tip = node->chain()->GetLastBlock();
    if (!tip) continue;
    out["local_height"] = node->chain()->GetHeight();
    out["local_hash"] = util::Prefix(tip->hash, 16);
    const int n = engine_->GetActiveValidatorCount();
    out["attestation_count"] = engine_->attestations().GetAttestationCount(tip->hash);
    out["attestation_required"] = AttestationQuorum(n);
    out["attestation_validators"] = n;
    const std::optional<std::vector<std::string>> names =
        engine_->attestations().GetAttestations(tip->hash);
    if (names && !names->empty()) {
      boost::json::array a;
      for (const std::string& s : *names) a.emplace_back(s);
      out["attestation_names"] = std::move(a);
    }
    // Only the first node with a tip is shown; going on would overwrite its fields with those of
    // the next node.
    break;
  }
  return out;
}

}  // namespace zovuduv::node
