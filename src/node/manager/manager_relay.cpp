// Local relay of transactions, bond requests and legacy proposals between the local nodes, and
// the node lists a node puts into its handshake.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/version.h"
#include "logging/logger.h"
#include "network/peer_tables.h"
#include "node/manager/manager.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

// The node callbacks' way into this manager's distribution and relays.
class LocalRelay : public SiblingRelay {
 public:
  explicit LocalRelay(Manager* mgr) : mgr_(mgr) {}
  void DistributeBlockToLocalNodes(const core::Block& block, const std::string& from) override {
    mgr_->DistributeBlockToLocalNodes(block, from);
  }
  void RedistributeReceivedBlock(const core::Block& block, const std::string& source,
                                 const std::string& node) override {
    mgr_->RedistributeReceivedBlock(block, source, node);
  }
  void RedistributeSyncedChain(const std::vector<core::Block>& blocks, const std::string& source,
                               const std::string& node, bool majority_repair) override {
    mgr_->RedistributeSyncedChain(blocks, source, node, majority_repair);
  }
  // Differs from DistributeTransaction below: a transaction that came from a peer goes into the
  // local pools only and is not broadcast again.
  void RedistributeReceivedTransaction(const core::Transaction& tx,
                                       const std::string& node) override {
    mgr_->RedistributeReceivedTransaction(tx, node);
  }
  void DistributeTransaction(const core::Transaction& tx, const std::string& from) override {
    mgr_->DistributeTransaction(tx, from);
  }
  std::optional<core::Block> GetSiblingBlockAtHeight(uint64_t height,
                                                     const std::string& node) override {
    return mgr_->GetSiblingBlockAtHeight(height, node);
  }
  std::vector<network::SiblingNodeInfo> GetSiblingNodes(const std::string& node) override {
    return mgr_->GetSiblingNodes(node);
  }
  std::vector<network::SiblingNodeInfo> GetKnownRemoteNodes(
      const std::set<std::string>& leave_out) override {
    return mgr_->GetKnownRemoteNodes(leave_out);
  }
  void AutoConnectLocalNodes(Node& node, std::stop_token stop) override {
    mgr_->AutoConnectLocalNodes(node, stop);
  }
  std::vector<std::string> CollectSiblingPeerAddrs(const std::string& node) override {
    return mgr_->CollectSiblingPeerAddrs(node);
  }
  void RedistributeBondRequest(const core::BondRequest& request, const std::string& node) override {
    mgr_->RedistributeBondRequest(request, node);
  }
  void NotifyPreCommitReceived(const std::string& leader, uint64_t round, uint64_t slot,
                               uint64_t attempt, uint64_t chain_height,
                               const std::string& tip_hash) override {
    mgr_->NotifyPreCommitReceived(leader, round, slot, attempt, chain_height, tip_hash);
  }
  void NotifyBlockProposalReceived(const std::string& leader, uint64_t round, uint64_t slot,
                                   uint64_t attempt) override {
    mgr_->NotifyBlockProposalReceived(leader, round, slot, attempt);
  }

 private:
  // Not owned. The relay is handed out as a shared pointer, so whoever keeps it must not call it
  // after the manager is gone.
  Manager* const mgr_;
};

}  // namespace

// Fills only an empty slot; a relay supplied by the caller is kept.
ManagerServices Manager::WithLocalRelay(Manager* self, ManagerServices services) {
  if (!services.relay) services.relay = std::make_shared<LocalRelay>(self);
  return services;
}

// Puts a locally made transaction into the other nodes' pools and has exactly one node broadcast
// it. The caller must already have put it into the source's own pool, because that one is skipped.
// A source that names no local node skips nobody.
void Manager::DistributeTransaction(const core::Transaction& tx, const std::string& source) {
  const NamedNodes all = CopyNodesExcept({});
  // The source itself is preferred as sender if it has a protocol; otherwise the first node in the
  // list that has one takes over.
  NodePtr broadcaster;
  for (const auto& [name, node] : all) {
    if (name == source && node->protocol() != nullptr) broadcaster = node;
  }
  for (const auto& [name, node] : all) {
    if (!broadcaster && node->protocol() != nullptr) broadcaster = node;
  }
  for (const auto& [name, node] : all) {
    if (name == source || node->chain() == nullptr) continue;
    (void)node->chain()->Pool().AddTransaction(tx);  // a refusal is the pool's business
  }
  // The pools above are filled even when no node is able to broadcast.
  if (!broadcaster) return;
  // The task owns a node handle and a copy of the transaction, since it may run after this call
  // has returned. It belongs to the manager's group, which StopAll joins before it frees the
  // nodes.
  tasks_.StartTask([broadcaster, tx] { broadcaster->BroadcastTransaction(tx); },
                   "broadcastTransaction");
}

void Manager::RedistributeReceivedTransaction(const core::Transaction& tx,
                                              const std::string& receiver) {
  // Only into the pools: the peers that sent it already have it, and every local node passing
  // it on would multiply the traffic.
  for (const auto& [name, node] : CopyNodesExcept({receiver})) {
    // One pool's refusal, for instance of a transaction it already holds, does not keep the others
    // from being offered it.
    if (node->chain() != nullptr) (void)node->chain()->Pool().AddTransaction(tx);
  }
}

// The receiver is not left out: its bond manager gets the request here along with the others.
void Manager::RedistributeBondRequest(const core::BondRequest& request,
                                      const std::string& /*receiver*/) {
  const NamedNodes all = CopyNodesExcept({});
  for (const auto& [name, node] : all) {
    core::Blockchain* chain = node->chain();
    if (chain == nullptr) continue;
    // Taken and released per node within one pass of the loop, so two chains' locks are never held
    // together here.
    util::WriterLock l(&chain->mu());
    chain->LedgerLocked().bond_mgr.AddRequest(request);
  }
  logging::Info(logging::kCatManager, kManagerComponent,
                "Bond-Request verteilt an %d lokale Nodes: %s benoetigt Bonding", all.size(),
                request.candidate_name);
}

// Lets the local validators in the committee attest a block proposed by or received through the
// sender's node. The sender's round information is looked up first and handed to them, then one
// task per attesting node is started. The sender itself is left out.
void Manager::RedistributeBlockProposal(const std::string& block_hash, uint64_t index,
                                        const std::string& prev_hash, uint64_t slot,
                                        uint64_t attempt, const std::vector<std::string>& committee,
                                        const std::string& sender) {
  const NamedNodes all = CopyNodesExcept({});
  std::optional<consensus::RoundInfo> round;
  for (const auto& [name, node] : all) {
    if (name != sender) continue;
    round = node->ProposalRoundInfo(block_hash);
    // The engine's current round is only a fallback, and only if height, slot and attempt all
    // match the proposal. Once the engine has moved from attempt 0 to attempt 1, a proposal for
    // attempt 0 gets no round information instead of the wrong one.
    if (!round && node->engine() != nullptr) {
      auto current = node->engine()->GetCurrentRoundInfo();
      if (current && current->round == index && current->slot == slot &&
          current->attempt == attempt) {
        round = *current;
      }
    }
  }
  const std::set<std::string> members(committee.begin(), committee.end());
  const auto hooks = distribution_hooks();
  int counted = 0;
  for (const auto& [name, node] : all) {
    if (name == sender || !members.contains(name) || !network::IsValidatorRole(node->role()))
      continue;
    // Stored before the task starts, so the round is in place when the node attests. Without round
    // information the attestation is still started.
    if (round) node->RememberProposalRound(block_hash, &*round);
    // Handles and values are captured by copy because the task may outlive this call and its node
    // list.
    tasks_.StartTask(
        [hooks, node = node, block_hash, index, prev_hash, slot, attempt] {
          // An installed hook replaces the node's own signing; it does not run in addition to it.
          if (hooks->sign_and_broadcast_attestation) {
            hooks->sign_and_broadcast_attestation(*node, block_hash, index, prev_hash, slot,
                                                  attempt);
          } else {
            node->SignAndBroadcastAttestationForAttempt(block_hash, index, prev_hash, slot,
                                                        attempt);
          }
        },
        "siblingAttestation");
    ++counted;
  }
  if (counted == 0) return;
  logging::Debug(logging::kCatConsensus, kManagerComponent,
                 "redistributeBlockProposal: Block #%d hash=%s — %d Sibling-Attestierungen "
                 "getriggert (von %s, roundInfo=%v)",
                 index, util::Prefix(block_hash, 16), counted, sender, round.has_value());
}

// Describes the other local nodes from one snapshot of the node map, so nodes added or removed
// meanwhile do not disturb the walk. The asking node is left out.
std::vector<network::SiblingNodeInfo> Manager::GetSiblingNodes(const std::string& own_name) const {
  std::vector<network::SiblingNodeInfo> out;
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  if (!nodes) return out;
  // Read at most once per call, and only if some node lacks a display name of its own.
  std::string dashboard;
  bool dashboard_read = false;
  for (const auto& [name, node] : *nodes) {
    if (name == own_name || !node) continue;
    network::SiblingNodeInfo info;
    info.name = name;
    info.display_name = node->display_name();
    if (info.display_name.empty()) {
      if (!dashboard_read) {
        dashboard = dashboard_name();
        dashboard_read = true;
      }
      info.display_name = dashboard;
    }
    info.role = node->role();
    info.address = node->address();
    // Derived from the role, not from whether the node is mining at this moment.
    // GetKnownRemoteNodes uses the same rule.
    info.is_mining = network::IsValidatorRole(info.role);
    // Siblings run in this process, so they share its build version.
    info.version = std::string(config::BuildVersion());
    info.chain_height = node->chain() != nullptr ? node->chain()->GetHeight() : 0;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<network::SiblingNodeInfo> Manager::GetKnownRemoteNodes(
    std::set<std::string> leave_out) const {
  std::vector<network::SiblingNodeInfo> out;
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  if (!nodes) return out;
  // The set is a by-value parameter, so adding the local names does not change the caller's. A
  // remote peer that reports a local node's name is thereby filtered out below.
  for (const auto& [name, node] : *nodes) leave_out.insert(name);
  // Keyed by node name, which joins sightings of one node through several hosts and gives the
  // result a fixed order by name.
  std::map<std::string, network::SiblingNodeInfo> merged;
  for (const auto& [name, node] : *nodes) {
    network::NodeHost* host = node ? node->host() : nullptr;
    if (host == nullptr) continue;
    for (const network::PeerInfo& peer : host->tables().GetConnectedPeers()) {
      // A peer without a name has no key to merge under and is dropped.
      if (peer.node_name.empty() || leave_out.contains(peer.node_name)) continue;
      const bool validator = network::IsValidatorRole(peer.role);
      auto [it, first] = merged.try_emplace(peer.node_name);
      network::SiblingNodeInfo& e = it->second;
      if (first) {
        e.name = peer.node_name;
        e.display_name = peer.display_name;
        e.role = peer.role;
        e.address = peer.address;
        e.version = peer.version;
        e.chain_height = peer.chain_height;
        e.is_mining = validator;
        continue;
      }
      // Later sightings only fill gaps: the first non-empty name, address and version stay, while
      // the height rises to the largest one reported.
      if (e.display_name.empty()) e.display_name = peer.display_name;
      if (e.address.empty()) e.address = peer.address;
      if (e.version.empty()) e.version = peer.version;
      e.chain_height = std::max(e.chain_height, peer.chain_height);
      // An empty role takes whatever is reported, and a validator role replaces a non-validator
      // one, never the reverse. Sightings as "peer" and "validator" therefore end as "validator"
      // in either order. The mining flag is changed along with the role.
      if (e.role.empty() && !peer.role.empty()) {
        e.role = peer.role;
        e.is_mining = validator;
      } else if (validator && !network::IsValidatorRole(e.role)) {
        e.role = peer.role;
        e.is_mining = true;
      }
    }
  }
  out.reserve(merged.size());
  for (auto& [name, info] : merged) out.push_back(std::move(info));
  return out;
}

}  // namespace zovuduv::node
