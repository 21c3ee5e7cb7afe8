// The slot side of the manager: the process's slot message state, the installation of a slot
// engine on the local nodes, and the slot block builder.
#include <algorithm>
#include <vector>

#include "config/emission.h"
#include "config/version.h"
#include "core/txpool/txpool.h"
#include "logging/logger.h"
#include "node/instance/block_admission.h"
#include "node/manager/manager.h"

namespace zovuduv::node {
namespace {

inline constexpr size_t kSlotBlockPoolTxs = 100;
inline constexpr int64_t kSlotSeconds = 30;
// Below this index of the last block the block time is the current time.
inline constexpr uint64_t kScheduledTimeFromIndex = 30;

}  // namespace

std::shared_ptr<V2P2PState> Manager::GetV2P2PState() {
  std::call_once(v2_once_, [this] { v2_state_ = std::make_shared<V2P2PState>(clock_, &tasks_); });
  return v2_state_;
}

std::map<std::string, std::shared_ptr<V2NodeMessages>> Manager::InstallConsensusEngineV2(
    std::shared_ptr<consensus::EngineV2> engine) {
  std::shared_ptr<V2P2PState> state = GetV2P2PState();
  std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  std::map<std::string, std::shared_ptr<V2NodeMessages>> installed;
  // The handlers are registered without the manager lock: a node's protocol handler has
  // its own.
  for (const auto& [name, node] : *nodes) {
    installed.emplace(name, InstallConsensusV2(node, engine, state));
  }
  util::WriterLock lock(&mu_);
  v2_nodes_ = installed;
  return installed;
}

std::shared_ptr<V2NodeMessages> Manager::GetV2NodeMessages(const std::string& name) const {
  util::ReaderLock lock(&mu_);
  auto it = v2_nodes_.find(name);
  return it == v2_nodes_.end() ? nullptr : it->second;
}

std::optional<core::Block> Manager::BuildBlockV2(Node& proposer,
                                                 const consensus::V2SlotState& slot) {
  core::Blockchain* chain = proposer.chain();
  if (chain == nullptr) return std::nullopt;
  const std::optional<core::Block> last = chain->GetLastBlock();
  if (!last.has_value()) return std::nullopt;
  const uint64_t height = last->index + 1;
  if (slot.height != height) {
    logging::Warn(logging::kCatConsensus, kManagerV2Component,
                  "Height-Mismatch: expected=%d got=%d", slot.height, height);
    return std::nullopt;
  }
  const std::string address = proposer.address();

  // The block time comes first: the replay window of the pool transactions is taken
  // against it.
  const int64_t candidate =
      last->index < kScheduledTimeFromIndex
          ? clock_->UnixSeconds()
          : last->timestamp + kSlotSeconds * static_cast<int64_t>(slot.slot_offset + 1);
  const int64_t timestamp = candidate > last->timestamp ? candidate : last->timestamp + 1;

  std::vector<core::Transaction> txs;
  txs.push_back(core::NewCoinbaseTransaction(
      address, SlotCoinbaseAmount(config::CalculateBlockReward(height))));
  const std::vector<core::Transaction> pending = chain->Pool().GetTransactions(kSlotBlockPoolTxs);
  // Checked as the block will be: one refused transaction would stall the slot for good.
  PoolAdmission admitted = AdmitPoolTransactions(*chain, {logging::kCatConsensus, proposer.name()},
                                                 txs, pending, height, timestamp);
  for (core::Transaction& tx : admitted.accepted) txs.push_back(std::move(tx));

  core::Block block =
      core::NewBlock(height, last->hash, std::move(txs), proposer.name(), 0, address);
  block.supported_version = std::string(config::BuildVersion());
  block.validators = slot.committee;
  block.validators_null = false;
  block.attestation_committee = slot.committee;
  block.consensus_slot = slot.slot_offset;
  if (!slot.missed_proposers.empty()) block.missed_proposers = slot.missed_proposers;
  block.timestamp = timestamp;
  // Every hashed field is final before the hash is taken, and none changes after it.
  block.validator_state_hash = chain->ComputeNextValidatorStateHash(block);
  block.hash = block.CalculateHash();
  return block;
}

}  // namespace zovuduv::node
