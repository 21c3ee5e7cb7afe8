// The fork ladder's own block-range request. Several peers answer the same catch-up at once, so
// answers to older requests keep arriving after the ladder has asked from further back. The
// ladder request therefore has a slot of its own: it is taken only by the batch that starts
// where the ladder asked, and while it waits the other answers do not count as attempts.
#include <string>
#include <utility>

#include "logging/logger.h"
#include "node/instance/node.h"
#include "node/instance/node_sync.h"

namespace zovuduv::node {

void Node::StartLadderRequest(const p2p::PeerId& peer, uint64_t from) {
  if (range_request_hook_) {
    range_request_hook_(peer, from);
    return;
  }
  tasks_.StartTask([this, peer, from] { SendLadderRequest(peer, from); }, "RequestBlocksFromPeer");
}

void Node::SendLadderRequest(const p2p::PeerId& peer, uint64_t from) {
  network::ProtocolHandler* proto = protocol();
  if (proto == nullptr) return;
  bool opened = false;
  const bool sent = SendRangeRequest(*proto, peer, from, [&] {
    util::MutexLock l(&ranges_mu_);
    ladder_request_ = LadderRequest{peer, from, clock_->MonotonicNow() + kOpenRequestLifetime};
    opened = true;
  });
  if (!sent && opened) {
    // Nothing will answer: the next fork answer may ask again.
    util::MutexLock l(&ranges_mu_);
    if (ladder_request_ && ladder_request_->peer == peer && ladder_request_->from == from) {
      ladder_request_.reset();
    }
  }
}

bool Node::LadderRequestPending() {
  util::MutexLock l(&ranges_mu_);
  if (!ladder_request_) return false;
  if (clock_->MonotonicNow() < ladder_request_->deadline) return true;
  ladder_request_.reset();
  return false;
}

bool Node::RangeAnswerOpen(const p2p::PeerId& peer) {
  util::MutexLock l(&ranges_mu_);
  const util::MonoTime now = clock_->MonotonicNow();
  if (ladder_request_ && ladder_request_->peer == peer && now < ladder_request_->deadline) {
    return true;
  }
  // A dropped prefetch counts too: its answer is known only from where it starts.
  if (auto p = prefetches_.find(peer); p != prefetches_.end()) {
    if (now < p->second.deadline) return true;
    prefetches_.erase(p);
  }
  auto it = open_range_requests_.find(peer);
  if (it == open_range_requests_.end()) return false;
  if (now < it->second) return true;
  open_range_requests_.erase(it);
  return false;
}

Node::RangeAnswer Node::TakeRangeAnswer(const p2p::PeerId& peer, uint64_t first_index) {
  util::MutexLock l(&ranges_mu_);
  const util::MonoTime now = clock_->MonotonicNow();
  if (ladder_request_ && ladder_request_->peer == peer) {
    if (now >= ladder_request_->deadline) {
      ladder_request_.reset();
    } else if (ladder_request_->from == first_index) {
      ladder_request_.reset();
      return RangeAnswer::kLadder;
    }
  }
  if (auto p = prefetches_.find(peer); p != prefetches_.end()) {
    if (now >= p->second.deadline) {
      prefetches_.erase(p);
    } else if (p->second.from == first_index) {
      // Still applying cannot happen (one batch of a peer at a time); dropping is then the safe
      // side: the batch's end asks again when the prefetch is gone.
      const bool wanted = p->second.state == RangePrefetch::State::kWanted;
      prefetches_.erase(p);
      if (!wanted) return RangeAnswer::kDropped;
      // The prefetch stands for the batch's follow-up request, which would have shared the
      // peer's one plain slot.
      open_range_requests_.erase(peer);
      return RangeAnswer::kPlain;
    }
  }
  auto it = open_range_requests_.find(peer);
  if (it == open_range_requests_.end()) return RangeAnswer::kUnasked;
  const bool in_time = now < it->second;
  open_range_requests_.erase(it);
  return in_time ? RangeAnswer::kPlain : RangeAnswer::kUnasked;
}

}  // namespace zovuduv::node
