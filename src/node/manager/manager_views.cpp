// The consensus and transaction views the API and the live feed show: transaction totals, the
// consensus pools with the slot engine's current slot, and the leader snapshot with the local
// nodes and the chain tip. Each reads the lock-free node copy (name order), so no chain, engine
// or host is asked under the manager's lock.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "config/emission.h"
#include "network/node_host.h"
#include "node/manager/manager.h"

namespace zovuduv::node {
namespace {

boost::json::array Names(const std::vector<std::string>& names) {
  boost::json::array a;
  a.reserve(names.size());
  for (const std::string& n : names) a.emplace_back(n);
  return a;
}

}  // namespace

boost::json::object Manager::GetTxStats() const {
  int64_t total_tx = 0;
  int64_t pending_tx = 0;
  uint64_t burned = 0;
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  if (!nodes->empty()) {
    if (const core::Blockchain* chain = nodes->begin()->second->chain(); chain != nullptr) {
      const core::ChainInfo info = chain->GetChainInfo();
      total_tx = std::max<int64_t>(0, info.total_tx);
      pending_tx = std::max<int64_t>(0, info.pending_tx);
      burned = chain->GetTotalBurned();
    }
  }
  boost::json::object o;
  o["total_tx"] = total_tx;
  o["pending_tx"] = pending_tx;
  o["total_burned_zivi"] = burned;
  o["total_burned_zide"] = config::ZiviToZide(burned);
  return o;
}

boost::json::object Manager::GetConsensusPools() const {
  boost::json::object o;
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  // The slot engine is the process's one, run for the local nodes: it counts only with one.
  const std::shared_ptr<consensus::EngineV2> slot = nodes->empty() ? nullptr : slot_engine();
  if (slot != nullptr) {
    if (const std::shared_ptr<const core::EpochSnapshot> snap = slot->GetEpochSnapshot();
        snap != nullptr) {
      o["leader_pool"] = Names(snap->validator_set);
      o["attester_pool"] = Names(snap->validator_set);
      o["epoch"] = snap->epoch;
      o["epoch_hash"] = snap->Hash();
    }
    const consensus::V2SlotState st = slot->GetCurrentSlotState();
    o["v2_proposer"] = st.proposer;
    o["v2_committee"] = Names(st.committee);
    o["v2_quorum_required"] = st.quorum_required;
    o["v2_quorum_received"] = st.received_attestations;
    o["v2_phase"] = std::string(consensus::V2SlotPhaseName(st.phase));
    o["v2_slot_height"] = st.height;
  } else {
    o["leader_pool"] = Names(engine_->GetChainMiners());
    o["attester_pool"] = Names(engine_->GetChainAttesters());
  }
  // The node is held while its chain is read, so a removal meanwhile cannot free it.
  if (const NodePtr preferred = GetPreferredNode();
      preferred != nullptr && preferred->chain() != nullptr) {
    if (const std::optional<core::Block> last = preferred->chain()->GetLastBlock();
        last.has_value()) {
      o["last_block_height"] = last->index;
      o["last_block_miner"] = last->miner_name;
      // A block is final before its attestations are all in: they travel in the next block's
      // prev_block_attestations, so the tip's own list is mostly empty. The newest attesters
      // known are the tip's own when it carries them, else those it carries for its parent;
      // last_attested_height names the block they attested.
      const bool own = !last->block_attestations.empty();
      const std::vector<std::string>& attested =
          own ? last->block_attestations : last->prev_block_attestations;
      o["last_attestations"] = Names(attested);
      if (!attested.empty()) {
        o["last_attested_height"] = own || last->index == 0 ? last->index : last->index - 1;
      }
      o["last_committee"] = Names(last->attestation_committee);
      o["last_quorum_required"] = last->quorum_required;
      o["last_quorum_received"] = last->quorum_received;
    }
  }
  return o;
}

boost::json::object Manager::GetLeaderSnapshot() {
  boost::json::object o = engine_->LeaderSnapshot();
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  boost::json::array local;
  NodePtr ref_validator;
  uint64_t ref_height = 0;
  NodePtr first_with_chain;
  for (const auto& [name, node] : *nodes) {
    const std::string role = node->role();
    const bool validator = network::IsValidatorRole(role);
    boost::json::object e;
    e["name"] = name;
    e["role"] = role;
    e["mining"] = node->is_mining();
    e["should_mine"] = validator;
    e["address"] = node->address();
    local.emplace_back(std::move(e));
    const core::Blockchain* chain = node->chain();
    if (chain == nullptr) continue;
    if (first_with_chain == nullptr) first_with_chain = node;
    if (!validator) continue;
    // Among equal heights the last name in order wins, so every call picks the same node.
    const uint64_t h = chain->GetHeight();
    if (ref_validator == nullptr || h >= ref_height) {
      ref_validator = node;
      ref_height = h;
    }
  }
  o["local_nodes"] = std::move(local);
  o["local_node_count"] = static_cast<int64_t>(nodes->size());
  const NodePtr ref = ref_validator != nullptr ? ref_validator : first_with_chain;
  if (ref == nullptr) return o;
  const core::Blockchain* chain = ref->chain();
  o["chain_height"] = chain->GetHeight();
  if (const std::optional<core::Block> last = chain->GetLastBlock(); last.has_value()) {
    o["last_block_index"] = last->index;
    o["last_block_hash"] = last->hash;
    o["last_block_timestamp"] = last->timestamp;
    const util::Nanos age = clock_->Now() - util::FromUnixSeconds(last->timestamp);
    o["last_block_age_seconds"] = std::chrono::duration<double>(age).count();
    o["last_block_miner"] = last->miner_name;
  }
  if (network::NodeHost* host = ref->host(); host != nullptr) {
    o["peer_count"] = static_cast<int64_t>(host->tables().PeerCount());
    o["peer_id"] = host->host().id().ToString();
  }
  return o;
}

}  // namespace zovuduv::node
