// The rules of catch-up between nodes that do not need a node: how much a block-range answer
// holds, how a batch of blocks is encoded within the line cap, when a batch bootstraps a chain,
// and where the gap and fork ladders ask again. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/block/block.h"
#include "util/clock.h"

namespace zovuduv::node {

// Answer sizes of a block-range request.
inline constexpr int64_t kRangeAnswerDefault = 500;
inline constexpr int64_t kRangeAnswerMax = 2000;
// Room left in a line for the envelope around the payload.
inline constexpr size_t kEnvelopeReserve = 4096;

// Quick bootstrap: at least this many blocks, and a batch this far beyond the local height
// (and within this many blocks below the peer's height).
inline constexpr size_t kBootstrapMinBlocks = 10;
inline constexpr uint64_t kBootstrapJump = 2000;
// Quick sync: a node with at most its genesis block asks a longer peer for this many of its
// newest blocks.
inline constexpr uint64_t kQuickSyncWindow = 1000;
// The ladders.
inline constexpr int kLadderRequests = 5;
inline constexpr uint64_t kLadderStep = 20;
inline constexpr util::Nanos kGapResetGrace = std::chrono::seconds(120);
inline constexpr uint64_t kGapResetMinHeight = 100;
inline constexpr uint64_t kDeepTruncateStep = 500;
inline constexpr int kDeepTruncatesBeforeReset = 3;
// Fork repair.
inline constexpr uint64_t kShallowForkBlocks = 100;
inline constexpr uint64_t kAncestorSearchDepth = 200;
inline constexpr util::Nanos kForkRepairCooldown = std::chrono::seconds(60);
// The fast-sync reset's start-up grace.
inline constexpr util::Nanos kFastSyncStartupGrace = std::chrono::hours(2);

// The blocks a request for `max_blocks` gets at most: 500 for 0 or less, 2000 above 2000.
int64_t RangeAnswerSize(int64_t max_blocks);

// The "response_blocks"/"response_chain" payload {"blocks":[...]} of the longest prefix of
// `blocks` whose JSON stays within `budget` bytes (at least one block is never promised).
struct EncodedBlocks {
  std::string json;
  size_t count = 0;
};
EncodedBlocks EncodeBlocksWithin(std::span<const core::Block> blocks, size_t budget);

// The same payload built from blocks that are already encoded (as the store holds them). It
// may be taken in pieces as it grows (TakeText, then Finish for the rest): the pieces in order
// are the payload that Finish alone would give, and the budget counts them all.
class BlockListWriter {
 public:
  explicit BlockListWriter(size_t budget);
  // Appends one block's JSON; false (and nothing appended) when it would pass the budget or
  // is not a JSON object.
  bool Add(std::string_view block_json);
  size_t count() const { return out_.count; }
  // The text not yet taken.
  size_t pending() const { return out_.json.size(); }
  // Hands out the text not yet taken; only once a block is in (an empty list reads as null).
  std::string TakeText();
  EncodedBlocks Finish() &&;

 private:
  size_t budget_;
  size_t taken_ = 0;  // bytes handed out by TakeText
  EncodedBlocks out_;
};

// The index of a block from its JSON as blocks are written ({"index":N,...}); none for any
// other text.
std::optional<uint64_t> LeadingIndex(std::string_view block_json);

// An answer written as the store is read goes out in pieces of about this many bytes, each
// from one short read of the chain.
inline constexpr size_t kAnswerPiece = size_t{256} << 10;

// Whether a batch from `first_index` with `size` blocks replaces a chain of height `local`
// (number of blocks) whose peer reports `peer_height`.
bool QuickBootstrapApplies(uint64_t first_index, size_t size, uint64_t local, uint64_t peer_height);

// The k-th fork request at position `local` asks from local - 20k, or from 1 when that is not
// above 0; a gap request from local - 20, or from 1.
uint64_t ForkRequestFrom(uint64_t local, int k);
uint64_t GapRequestFrom(uint64_t local);

// Go's rounding of a duration to whole seconds, printed like "1h2m3s".
std::string RoundedSeconds(util::Nanos d);

}  // namespace zovuduv::node
