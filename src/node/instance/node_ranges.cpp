// Chain and block-range requests: the senders of "request_blocks" and "request_chain", their
// answers, and the whole-chain answer's application. The block-range answer is applied in
// node_batch.cpp.
//
// A peer's answer is used only while this node's question to it is open: an unasked batch or
// chain is dropped before it reaches the chain. Answers are sized to one line of the protocol.
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "node/instance/node.h"
#include "node/instance/node_sync.h"
#include "node/instance/node_util.h"
#include "node/instance/shared_sync_lock.h"
#include "util/json.h"

namespace zovuduv::node {

// Turns the block count a peer asked for into the one served: zero or a negative value means no
// wish and gets the default, a value above kRangeAnswerMax is cut to it, and anything between
// passes unchanged.
int64_t RangeAnswerSize(int64_t max_blocks) {
  if (max_blocks <= 0) return kRangeAnswerDefault;
  return max_blocks > kRangeAnswerMax ? kRangeAnswerMax : max_blocks;
}

namespace {
constexpr std::string_view kListHead = "{\"blocks\":[";
constexpr std::string_view kListTail = "]}";
}  // namespace

// The opening text goes in at once, so it counts against the budget from the first Add on.
BlockListWriter::BlockListWriter(size_t budget) : budget_(budget) { out_.json.append(kListHead); }

// Appends one encoded block, or returns false and leaves the list as it was. The brace test is
// only a cheap look at the shape; it does not parse the block. A caller must stop at the first
// refusal, since a later, smaller block could still fit and would leave a gap in the run.
bool BlockListWriter::Add(std::string_view block_json) {
  if (block_json.size() < 2 || block_json.front() != '{' || block_json.back() != '}') return false;
  const size_t comma = out_.count == 0 ? 0 : 1;
  // Counts the text already taken, the text held, the comma, the block and the closing two bytes,
  // so Finish can still close the list within budget. With the 11-byte head, a first block of 100
  // bytes needs 11 + 0 + 100 + 2 = 113, and a second one 111 + 1 + 100 + 2 = 214.
  if (taken_ + out_.json.size() + comma + block_json.size() + kListTail.size() > budget_) {
    return false;
  }
  if (comma != 0) out_.json.push_back(',');
  out_.json.append(block_json);
  ++out_.count;
  return true;
}

// Hands over the text gathered so far and leaves the buffer empty, while out_.count goes on. The
// next Add therefore still writes its comma, and the pieces joined in order form one JSON text.
std::string BlockListWriter::TakeText() {
  std::string text;
  // The head stays in the buffer while no block has been added, because Finish may yet replace it
  // with the null form.
  if (out_.count == 0) return text;
  text.swap(out_.json);
  taken_ += text.size();
  return text;
}

// Closes the list and gives up the buffer, so the writer is spent afterwards. After TakeText the
// json holds only the remainder, but count still covers all blocks added.
EncodedBlocks BlockListWriter::Finish() && {
  if (out_.count == 0) {
    out_.json = "{\"blocks\":null}";
  } else {
    out_.json.append(kListTail);
  }
  return std::move(out_);
}

// Reads a block's index from the front of its encoding without decoding the rest. It relies on
// "index" being the first key with no spaces: {"index":42,... gives 42, while another key order, a
// minus sign or a number beyond 64 bits gives nullopt.
std::optional<uint64_t> LeadingIndex(std::string_view block_json) {
  constexpr std::string_view kStart = "{\"index\":";
  if (!block_json.starts_with(kStart)) return std::nullopt;
  block_json.remove_prefix(kStart.size());
  uint64_t index = 0;
  const auto [end, ec] =
      std::from_chars(block_json.data(), block_json.data() + block_json.size(), index);
  if (ec != std::errc() || end == block_json.data()) return std::nullopt;
  return index;
}

// Encodes a leading run of the blocks and stops at the first that fails to encode or no longer
// fits. A count below blocks.size() tells the caller that the list was cut.
EncodedBlocks EncodeBlocksWithin(std::span<const core::Block> blocks, size_t budget) {
  BlockListWriter list(budget);
  std::string one;
  for (const core::Block& b : blocks) {
    one.clear();
    util::json::Writer w(&one);
    core::WriteBlockJson(b, &w);
    if (!w.status().ok() || !list.Add(one)) break;
  }
  return std::move(list).Finish();
}

util::Nanos Node::Uptime() const { return clock_->Now() - start_time_; }

// Notes that a question to this peer is open until the deadline. Chain questions have their own
// map; every other type lands in the range map. Asking the same peer again replaces the deadline,
// so two questions still admit only one answer.
void Node::OpenRequest(std::string_view type, const p2p::PeerId& peer) {
  util::MutexLock l(&ranges_mu_);
  auto& open = type == network::msg::kResponseChain ? open_chain_requests_ : open_range_requests_;
  open[peer] = clock_->MonotonicNow() + kOpenRequestLifetime;
}

// Spends the open question. The entry goes even when the answer is late, so a second answer to the
// same question finds nothing and is refused.
bool Node::TakeOpenRequest(std::string_view type, const p2p::PeerId& peer) {
  util::MutexLock l(&ranges_mu_);
  auto& open = type == network::msg::kResponseChain ? open_chain_requests_ : open_range_requests_;
  auto it = open.find(peer);
  if (it == open.end()) return false;
  const bool in_time = clock_->MonotonicNow() < it->second;
  open.erase(it);
  return in_time;
}

// Asks from a separate task so the caller does not wait for the send. When the hook is set it
// takes the request instead, and no task starts.
void Node::StartRangeRequest(const p2p::PeerId& peer, uint64_t from_height) {
  if (range_request_hook_) {
    range_request_hook_(peer, from_height);
    return;
  }
  tasks_.StartTask([this, peer, from_height] { RequestBlocksFromPeer(peer, from_height); },
                   "RequestBlocksFromPeer");
}

void Node::RequestBlocksFromPeer(const p2p::PeerId& peer, uint64_t from_height) {
  network::ProtocolHandler* proto = protocol();
  if (proto == nullptr) return;
  int32_t idle = 0;
  // Lets one sender through at a time; others give up rather than wait. Clear is declared only
  // after the exchange succeeded, so a caller turned away here cannot reset the flag of the one at
  // work. The flag covers the sending, not the wait for the answer.
  if (!partial_sync_in_progress_.compare_exchange_strong(idle, 1)) return;
  struct Clear {
    std::atomic<int32_t>& flag;
    ~Clear() { flag.store(0); }
  } clear{partial_sync_in_progress_};
  {
    // Only a check: the request itself never holds the shared sync lock.
    SharedSyncLock shared(callbacks_);
    if (shared.busy()) return;
  }
  (void)SendRangeRequest(*proto, peer, from_height,
                         [&] { OpenRequest(network::msg::kResponseBlocks, peer); });
}

// Builds and sends the request; true means only that it was sent. The open callback lets each
// caller register the question its own way: RequestBlocksFromPeer uses OpenRequest, while
// PrefetchNextRange has already made its entry and passes an empty one.
bool Node::SendRangeRequest(network::ProtocolHandler& proto, const p2p::PeerId& peer, uint64_t from,
                            const std::function<void()>& open) {
  network::RequestBlocksPayload payload;
  payload.from_height = from;
  payload.max_blocks = kRangeRequestBlocks;
  auto built = proto.CreateMessage(network::msg::kRequestBlocks, payload);
  if (!built.ok()) return false;
  network::Message m = std::move(built).value();
  m.chain_height = chain_ != nullptr ? chain_->GetHeight() : 0;
  // Runs after the message is built, so a failed build leaves no question open, and before the
  // send, because the answer may arrive before SendMessage returns.
  open();
  if (auto sent = proto.SendMessage(peer, m); !sent.ok()) {
    logging::Debug(logging::kCatChain, name_, "Blockanfrage an %s fehlgeschlagen: %v",
                   PeerPrefix(peer), sent.error());
    return false;
  }
  logging::Info(logging::kCatChain, name_, "Partial Sync: Bloecke ab #%d angefordert von %s", from,
                PeerPrefix(peer));
  return true;
}

void Node::RequestBlocksFromPeerDelayed(const p2p::PeerId& peer, uint64_t from_height,
                                        uint64_t target_height, util::Nanos delay,
                                        std::stop_token stop) {
  if (delay > util::Nanos::zero() && !clock_->SleepFor(delay, stop)) return;
  // Looks at the height only after the wait: if the chain has reached the target by other means
  // meanwhile, the request is dropped.
  if (chain_ == nullptr || chain_->GetHeight() >= target_height) return;
  RequestBlocksFromPeer(peer, from_height);
}

void Node::HandleRequestBlocks(const network::Message& m, const p2p::PeerId& from) {
  {
    util::MutexLock l(&ranges_mu_);
    if (!active_sync_responses_.insert(from).second) return;  // one answer per peer at a time
  }
  // Created only after the insert succeeded, so a refused duplicate does not erase the entry of
  // the answer still running. Its destructor takes ranges_mu_ itself, which is why the lock above
  // must end with its own block.
  struct Release {
    Node* node;
    p2p::PeerId peer;
    ~Release() {
      util::MutexLock l(&node->ranges_mu_);
      node->active_sync_responses_.erase(peer);
    }
  } release{this, from};

  network::ProtocolHandler* proto = protocol();
  if (chain_ == nullptr || proto == nullptr) return;
  auto req = m.PayloadAs<network::RequestBlocksPayload>();
  if (!req.ok()) return;
  const uint64_t height = chain_->GetHeight();
  // Indexes run from 0 to height - 1, so at height 100 a request from 100 has nothing to get and
  // is left unanswered.
  if (req->from_height >= height) return;
  // The blocks go out as the store holds them (the asker decodes and checks every one anyway).
  // The asker goes on from its new height, so an answer cut at the line cap loses nothing.
  // The answer is written as the store is read, a piece per short read of the chain, so it is
  // never gathered whole and no read waits for the peer. A chain replaced between two reads
  // can make the answer end in blocks that do not link; the asker refuses those.
  const int64_t want = RangeAnswerSize(req->max_blocks);
  size_t sent = 0;
  // Writer and position are local to the lambda, so each run starts again from the requested
  // height.
  auto pieces = [&](const network::ProtocolHandler::PayloadPut& put) -> util::Result<> {
    BlockListWriter list(protocol_limits_.max_line - kEnvelopeReserve);
    uint64_t next = req->from_height;
    bool end = false;  // the line cap, or a value that is no block
    const auto take = [&](std::string_view json) {
      // Tested before the block is touched: next still points at it, so the following read begins
      // with the same block and none is skipped.
      if (list.pending() >= kAnswerPiece) return false;  // the next read goes on here
      const std::optional<uint64_t> index = LeadingIndex(json);
      end = !index || !list.Add(json);
      if (!end) next = *index + 1;
      return !end;
    };
    while (!end && static_cast<int64_t>(list.count()) < want) {
      const size_t before = list.count();
      // Asks only for what is still missing. With from_height 40 and want 100, a first read that
      // yields 40 to 59 sets next to 60, and the second read asks for 80 blocks from there.
      chain_->ForEachEncodedBlockFrom(next, want - static_cast<int64_t>(before), take);
      if (list.count() == before) break;  // the tip, or a store that cannot be read
      ZV_RETURN_IF_ERROR(put(list.TakeText()));
    }
    sent = list.count();
    if (sent == 0) return util::Ok();
    // Each round that added blocks has already put its text, so this last piece carries just the
    // closing of the list.
    return put(std::move(list).Finish().json);
  };
  network::Message answer = proto->CreateMessage(network::msg::kResponseBlocks);
  answer.chain_height = height;
  auto done = proto->SendMessageInPieces(from, answer, pieces);
  if (!done.ok()) {
    logging::Debug(logging::kCatChain, name_, "Blockantwort an %s fehlgeschlagen: %v",
                   PeerPrefix(from), done.error());
    return;
  }
  if (!done.value()) return;  // nothing to send
  logging::Info(logging::kCatChain, name_, "Partial Sync: %d Bloecke ab #%d an %s gesendet", sent,
                req->from_height, m.sender_name);
}

void Node::RequestChainFromPeer(const p2p::PeerId& peer) {
  network::ProtocolHandler* proto = protocol();
  if (proto == nullptr) return;
  network::Message m = proto->CreateMessage(network::msg::kRequestChain);
  m.chain_height = chain_ != nullptr ? chain_->GetHeight() : 0;
  // Opened before sending, as the answer may be back before SendMessage returns, and
  // HandleResponseChain drops a chain it finds no open question for.
  OpenRequest(network::msg::kResponseChain, peer);
  if (auto sent = proto->SendMessage(peer, m); !sent.ok()) {
    logging::Debug(logging::kCatChain, name_, "Chain-Anfrage an %s fehlgeschlagen: %v",
                   PeerPrefix(peer), sent.error());
    return;
  }
  logging::Info(logging::kCatChain, name_, "Chain angefordert von Peer %s", PeerPrefix(peer));
}

// Answers with the whole chain in one message or not at all. Empty chains and chains over the line
// cap get no reply, so the asker's question simply runs out.
void Node::HandleRequestChain(const network::Message& m, const p2p::PeerId& from) {
  logging::Info(logging::kCatChain, name_, "Chain angefordert von %s", m.sender_name);
  network::ProtocolHandler* proto = protocol();
  if (chain_ == nullptr || proto == nullptr) return;
  const std::vector<core::Block> blocks = chain_->GetAllBlocks();
  if (blocks.empty()) return;
  EncodedBlocks encoded = EncodeBlocksWithin(blocks, protocol_limits_.max_line - kEnvelopeReserve);
  if (encoded.count < blocks.size()) {
    // Half a chain would be refused anyway; the ping/pong catch-up asks for ranges instead.
    logging::Info(logging::kCatChain, name_,
                  "Chain zu gross fuer eine Nachricht (%d Bloecke) — Bloecke einzeln anfordern",
                  blocks.size());
    return;
  }
  network::Message answer = proto->CreateMessage(network::msg::kResponseChain);
  answer.payload = std::move(encoded.json);
  answer.chain_height = chain_->GetHeight();
  if (auto sent = proto->SendMessage(from, answer); !sent.ok()) return;
  logging::Info(logging::kCatChain, name_, "Chain gesendet (%d Bloecke) an %s", blocks.size(),
                m.sender_name);
}

void Node::HandleResponseChain(const network::Message& m, const p2p::PeerId& from) {
  // Comes first, so the question is spent even if the payload turns out unusable or a sync is
  // busy; another try needs a new request.
  if (!TakeOpenRequest(network::msg::kResponseChain, from)) {
    logging::Debug(logging::kCatChain, name_, "Unangeforderte Chain von %s verworfen",
                   m.sender_name);
    return;
  }
  auto payload = m.BlockList();
  if (!payload.ok() || chain_ == nullptr) return;
  if (engine_ != nullptr && !m.sender_name.empty()) {
    engine_->UpdateValidatorHeartbeat(m.sender_name);
  }
  // Lives until the method returns, so it spans the replacement, the bookkeeping and the callback
  // at the end.
  SharedSyncLock shared(callbacks_);
  if (shared.busy()) return;
  const std::vector<core::Block>& blocks = payload.value()->blocks;
  const uint64_t h0 = chain_->GetHeight();
  // A shorter chain is dropped here; one of equal length goes on to ReplaceChain, which decides.
  if (blocks.empty() || blocks.size() < h0) return;

  int32_t pending = 1;
  // Takes the pending repair mark in one step, so only one answer can use it. Chains dropped above
  // leave it set, but once taken it is gone even if ReplaceChain refuses.
  const bool majority = pending_majority_repair_.compare_exchange_strong(pending, 0);
  if (majority) {
    logging::Info(logging::kCatChain, name_,
                  "Mehrheits-Repair Chain-Sync von %s: %d Bloecke empfangen (lokal: %d, "
                  "Tiebreaker deaktiviert)",
                  m.sender_name, blocks.size(), h0);
  } else {
    logging::Info(logging::kCatChain, name_, "Chain-Sync von %s: %d Bloecke empfangen (lokal: %d)",
                  m.sender_name, blocks.size(), h0);
  }
  if (!chain_->ReplaceChain(blocks, majority)) {
    logging::Warn(logging::kCatChain, name_, "Chain-Sync abgelehnt (Validierung fehlgeschlagen)");
    return;
  }
  const uint64_t h1 = chain_->GetHeight();
  // The heights are unsigned, so the comparison keeps a chain that did not grow from wrapping
  // round to a huge number.
  const uint64_t added = h1 > h0 ? h1 - h0 : 0;
  uint64_t join = 0;
  uint64_t seen = 0;
  {
    util::WriterLock l(&mu_);
    // A jump of more than 5 blocks counts as catching up, not as blocks seen, and moves the join
    // height instead. From 900 to 1000 with 50 seen, join_height becomes 950 and blocks_seen stays
    // 50; from 900 to 903, blocks_seen becomes 53 and join_height stays.
    if (added > 5) {
      if (promotion_.blocks_seen < h1) promotion_.join_height = h1 - promotion_.blocks_seen;
    } else {
      promotion_.blocks_seen += added;
    }
    // Copied under mu_ so the log lines below can use the values without holding it.
    join = promotion_.join_height;
    seen = promotion_.blocks_seen;
  }
  (void)SaveMetadata();
  if (added > 5) {
    logging::Info(logging::kCatChain, name_,
                  "Chain synchronisiert auf Hoehe %d (+%d, JoinHeight angepasst auf %d, "
                  "BlocksSeen: %d)",
                  h1, added, join, seen);
  } else {
    logging::Info(logging::kCatChain, name_,
                  "Chain synchronisiert auf Hoehe %d (+%d, BlocksSeen: %d)", h1, added, seen);
  }
  // Gets the blocks as the peer sent them, not read back from the chain, and only after a
  // successful replacement.
  if (callbacks_.on_chain_synced)
    callbacks_.on_chain_synced(blocks, m.sender_name, name_, majority);
}

}  // namespace zovuduv::node
