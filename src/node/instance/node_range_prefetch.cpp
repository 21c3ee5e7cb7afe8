// The range prefetch of a catch-up: the request for the next range goes out when a batch has
// arrived, before it is applied, so that the peer's read, encoding and sending of the next
// answer overlap this node's application of the current one. The request is the same
// "request_blocks" the batch's end would send; only its moment differs.
#include <string>
#include <utility>

#include "logging/logger.h"
#include "node/instance/node.h"
#include "node/instance/node_sync.h"
#include "node/instance/node_util.h"

namespace zovuduv::node {

void Node::PrefetchNextRange(const std::vector<core::Block>& blocks, const p2p::PeerId& peer,
                             uint64_t peer_height) {
  if (blocks.empty() || chain_ == nullptr) return;
  const uint64_t h = chain_->GetHeight();
  const core::Block& first = blocks.front();
  const uint64_t from = blocks.back().index + 1;
  // Only a batch that appends from the tip: every other one goes to the bootstrap, the fork
  // repair or a ladder, which ask (or not) on their own.
  if (first.index != h || from + 1 >= peer_height ||
      QuickBootstrapApplies(first.index, blocks.size(), h, peer_height)) {
    return;
  }
  const std::optional<core::Block> tip = chain_->GetLastBlock();
  if (!tip || tip->hash != first.prev_hash || LadderRequestPending()) return;
  // A run of linked blocks; what breaks the run would only be sent to a ladder.
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i].index != blocks[i - 1].index + 1 || blocks[i].prev_hash != blocks[i - 1].hash) {
      return;
    }
  }
  network::ProtocolHandler* proto = protocol();
  if (proto == nullptr && !range_request_hook_) return;
  {
    util::MutexLock l(&ranges_mu_);
    const util::MonoTime now = clock_->MonotonicNow();
    if (auto it = prefetches_.find(peer); it != prefetches_.end()) {
      if (now < it->second.deadline) return;
      prefetches_.erase(it);
    }
    // Open before sending: the answer may be back before SendMessage returns.
    prefetches_[peer] = RangePrefetch{from, now + kOpenRequestLifetime};
  }
  if (range_request_hook_) {
    range_request_hook_(peer, from);
    return;
  }
  if (!SendRangeRequest(*proto, peer, from, [] {})) {
    // Nothing will answer: the batch's end asks as it would without the prefetch.
    util::MutexLock l(&ranges_mu_);
    prefetches_.erase(peer);
  }
}

bool Node::KeepPrefetch(const p2p::PeerId& peer, uint64_t height) {
  util::MutexLock l(&ranges_mu_);
  auto it = prefetches_.find(peer);
  if (it == prefetches_.end() || it->second.state != RangePrefetch::State::kApplying) return false;
  if (it->second.from == height && clock_->MonotonicNow() < it->second.deadline) {
    it->second.state = RangePrefetch::State::kWanted;
    return true;
  }
  it->second.state = RangePrefetch::State::kDropped;
  return false;
}

void Node::SettlePrefetch(const p2p::PeerId& peer) {
  util::MutexLock l(&ranges_mu_);
  auto it = prefetches_.find(peer);
  if (it != prefetches_.end() && it->second.state == RangePrefetch::State::kApplying) {
    it->second.state = RangePrefetch::State::kDropped;
  }
}

}  // namespace zovuduv::node
