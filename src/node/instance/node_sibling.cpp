// What the manager changes on a node when a sibling hands it blocks: the build abort and the
// BlocksSeen / JoinHeight credit.
#include "logging/logger.h"
#include "node/instance/node.h"

namespace zovuduv::node {

bool Node::AbortBuildForSiblingBlock(uint64_t index) {
  const uint64_t building = building_height_.load();
  if (building == 0 || building != index) return false;
  CancelSignalPtr signal = BuildCancelSignal();
  util::MutexLock l(&build_abort_mu_);
  if (!signal || signal->IsClosed()) return false;
  logging::Info(logging::kCatMining, name_,
                "P2P-Block #%d eingetroffen (via Redistribution) → breche PoW ab", index);
  signal->Close();
  return true;
}

void Node::CreditChainChange(uint64_t before, uint64_t after) {
  {
    util::WriterLock l(&mu_);
    // Unsigned on purpose: a shorter chain wraps to a huge gain and counts as a catch-up.
    const uint64_t gain = after - before;
    if (gain > 5) {
      if (promotion_.blocks_seen < after) promotion_.join_height = after - promotion_.blocks_seen;
    } else {
      promotion_.blocks_seen += gain;
    }
  }
  (void)SaveMetadata();
}

void Node::AddBlocksSeen(uint64_t n) {
  {
    util::WriterLock l(&mu_);
    promotion_.blocks_seen += n;
  }
  (void)SaveMetadata();
}

}  // namespace zovuduv::node
