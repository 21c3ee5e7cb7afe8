// Block, header, balance, miner and validator queries of the chain.

#include <algorithm>
#include <set>
#include <utility>

#include "core/blockchain/blockchain.h"
#include "core/merkle/merkle.h"
#include "logging/logger.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::core {
namespace {

// Lists are sized up front for their expected length, but never beyond this: a caller asking
// for "everything" of a long or pruned chain should not make one huge allocation first.
constexpr uint64_t kMaxReserve = 4096;

// The clamp comes before the cast, so the value fits in size_t on any platform. A request for
// 10000 reserves 4096, and the vector grows past that by itself if the blocks really come.
size_t ReserveFor(uint64_t n) { return static_cast<size_t>(std::min(n, kMaxReserve)); }

// Sentinels that only end a walk early.
const util::Error& WalkDone() {
  // Allocated once and never freed on purpose: the reference handed out stays valid even while
  // other statics are destroyed at exit.
  static const util::Error* const e = new util::Error("done");
  return *e;
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Appends each miner of the blocks the first time it appears ("genesis" and empty names left
// out), with its first block's address and timestamp.
class DistinctMiners {
 public:
  // Blocks must be added in ascending height, since the first one seen under a name fixes the
  // address and timestamp. A later block with another address for the same name changes nothing.
  void Add(const Block& b) {
    if (b.miner_name.empty() || b.miner_name == "genesis") return;
    if (!seen_.insert(b.miner_name).second) return;
    out_.push_back(MinerInfo{b.miner_name, b.miner_address, b.timestamp});
  }
  // Moves the list out but leaves seen_ filled, so this is the last call on the object: a name
  // added again afterwards would be dropped as already seen.
  std::vector<MinerInfo> Take() { return std::move(out_); }

 private:
  std::set<std::string, std::less<>> seen_;
  std::vector<MinerInfo> out_;
};

}  // namespace

// --- Store reads without holding the lock ---

util::Result<> Blockchain::ViewStoreAndUnlock(
    const std::function<util::Result<>(const BlockDB&, pagestore::Tx&, uint64_t height)>& fn)
    const {
  // The caller must have taken mu_ with LockShared rather than through a ReaderLock, because this
  // method has released it on return, whatever the path. Without a store fn is not run and the
  // result is Ok.
  if (block_db_ == nullptr) {
    mu_.UnlockShared();
    return util::Ok();
  }
  // The handle copy keeps the store open; the read transaction is opened before the lock goes,
  // so it shows at least every block the chain had, and the height bounds what it shows.
  const std::shared_ptr<BlockDB> db = block_db_;
  // Has to be read while the lock is still held. Afterwards the chain may grow or shrink, and fn
  // would get a bound that does not belong to the transaction.
  const uint64_t height = Height();
  // Tells whether the callback got as far as releasing the lock. If View fails before calling it,
  // the lock is still held and is released after the call; without the flag it would be released
  // twice or not at all.
  bool locked = true;
  util::Result<> r = db->View([&](pagestore::Tx& tx) -> util::Result<> {
    // From here on fn runs without the lock, so a long walk does not hold up writers. In return fn
    // must not touch fields guarded by mu_; it has the transaction and the height to work with.
    UnlockSharedFromCallback();
    locked = false;
    return fn(*db, tx, height);
  });
  if (locked) mu_.UnlockShared();
  return r;
}

util::Result<> Blockchain::WalkStoreAndUnlock(bool reverse, const BlockDB::BlockFn& fn) const {
  // Without a store the window is the whole source. Here fn runs with the read lock still held,
  // unlike in the store path, so it must not call anything that takes mu_. A failing fn ends the
  // loop and its error is returned.
  if (block_db_ == nullptr) {
    util::Result<> r = util::Ok();
    if (reverse) {
      for (auto it = blocks_.rbegin(); it != blocks_.rend() && r.ok(); ++it) r = fn(*it);
    } else {
      for (auto it = blocks_.begin(); it != blocks_.end() && r.ok(); ++it) r = fn(*it);
    }
    mu_.UnlockShared();
    return r;
  }
  // With a store the window is not consulted: heights pruned from the store are left out even if
  // the window still holds them.
  return ViewStoreAndUnlock([&](const BlockDB&, pagestore::Tx& tx, uint64_t height) {
    return BlockDB::WalkInTx(tx, reverse, height, fn);
  });
}

// --- Blocks and headers ---

std::optional<Block> Blockchain::GetBlockByIndex(uint64_t height) const {
  // The bound matters because the store can be shared and hold blocks above this chain's height.
  // Below it the result can still be empty, when neither window nor store has the block any more.
  util::ReaderLock lock(&mu_);
  if (height >= Height()) return std::nullopt;
  return GetBlock(height);
}

std::optional<Block> Blockchain::GetBlockByHeight(uint64_t height) const {
  return GetBlockByIndex(height);
}

// Searches in three stages: the window under the lock, then the store's hash index, then a walk
// over the store. The lock is taken by hand because ViewStoreAndUnlock takes over releasing it.
std::optional<Block> Blockchain::GetBlockByHash(std::string_view hash) const {
  mu_.LockShared();
  for (const Block& b : blocks_) {
    if (b.hash == hash) {
      // Copied before unlocking: b refers into blocks_, which a writer may change as soon as the
      // lock is gone.
      Block found = b;
      mu_.UnlockShared();
      return found;
    }
  }
  std::optional<Block> found;
  // Returning an error is how the walk is stopped at the first match. The caller discards that
  // result; whether a block was found is told by found alone.
  const BlockDB::BlockFn match = [&](const Block& b) -> util::Result<> {
    if (b.hash != hash) return util::Ok();
    found = b;
    return WalkDone();
  };
  if (block_db_ == nullptr) {
    mu_.UnlockShared();
    return std::nullopt;
  }
  (void)ViewStoreAndUnlock(
      [&](const BlockDB& db, pagestore::Tx& tx, uint64_t height) -> util::Result<> {
        // No value means the indexes cannot answer, and the walk below decides. An empty list is
        // an answer: the loop does not run, stale stays false and the lookup ends without a walk.
        if (const std::optional<std::vector<uint64_t>> hits = db.HeightsByBlockHash(tx, hash)) {
          bool stale = false;
          for (uint64_t h : *hits) {
            // A hit at or above the height is not part of this chain and does not count as stale.
            // Breaking instead of skipping relies on the heights being in ascending order.
            if (h >= height) break;
            // An index entry is just a hint, since truncation can leave entries behind. The block
            // at that height is read and its hash compared before it is returned.
            util::Result<std::optional<Block>> b = BlockDB::GetInTx(tx, h);
            if (b.ok() && *b && (*b)->hash == hash) {
              found = std::move(**b);
              return util::Ok();
            }
            stale = true;
          }
          // A miss is final when no entry proved stale. With a stale one, say a hash still listed
          // for height 100 after another fork replaced that block, the walk has the last word.
          if (!stale) return util::Ok();
        }
        return BlockDB::WalkInTx(tx, /*reverse=*/false, height, match);
      });
  return found;
}

// Reads from the store when there is one, so on a pruned store the position in the list is not the
// height. If the walk fails part way, the blocks gathered until then are returned without a sign
// of the failure.
std::vector<Block> Blockchain::GetAllBlocks() const {
  mu_.LockShared();
  std::vector<Block> out;
  const uint64_t height = Height();
  if (height == 0) {
    mu_.UnlockShared();
    return out;
  }
  out.reserve(ReserveFor(height));
  (void)WalkStoreAndUnlock(/*reverse=*/false, [&](const Block& b) -> util::Result<> {
    out.push_back(b);
    return util::Ok();
  });
  return out;
}

std::vector<Block> Blockchain::GetRecentBlocks(int64_t n) const {
  util::ReaderLock lock(&mu_);
  const uint64_t height = Height();
  std::vector<Block> out;
  if (n <= 0 || height == 0) return out;
  const uint64_t count = static_cast<uint64_t>(n);
  // With 30 blocks, n = 3 starts at 27. For n = 100 the comparison fails and the start is 0;
  // subtracting without it would wrap around.
  const uint64_t start = count < height ? height - count : 0;
  out.reserve(ReserveFor(height - start));
  for (uint64_t h = start; h < height; ++h) {
    // A height that can no longer be read is skipped, so the result may hold fewer than n blocks.
    if (std::optional<Block> b = GetBlock(h)) out.push_back(std::move(*b));
  }
  return out;
}

std::vector<Block> Blockchain::GetBlocksFromHeight(uint64_t from) const {
  util::ReaderLock lock(&mu_);
  std::vector<Block> out;
  if (block_db_ != nullptr) {
    if (const std::optional<uint64_t> last = block_db_->GetLastHeight()) {
      // Besides saving the read, this keeps the unsigned size below from wrapping: with last = 29
      // and from = 31 the difference would be huge.
      if (*last < from) return out;
      out.reserve(ReserveFor(*last - from + 1));
      util::Result<> r = block_db_->GetRange(from, *last, &out);
      if (r.ok()) return out;
      logging::Warn(logging::kCatChain, "Blockchain",
                    "GetBlocksFromHeight: GetRange(%d,%d) fehlgeschlagen, Fallback forEach: %v",
                    from, *last, r.error());
      // Drops whatever the failed read had already appended; the fallback starts from the lowest
      // block and would list those a second time.
      out.clear();
    }
  }
  (void)ForEachBlock([&](const Block& b) -> util::Result<> {
    // Reached when there is no store, when it reports no last height, or after a failed range
    // read. The walk covers the whole chain, hence the filter by index.
    if (b.index >= from) out.push_back(b);
    return util::Ok();
  });
  return out;
}

std::vector<Block> Blockchain::GetBlocksFromHeightLimit(uint64_t from, int64_t limit) const {
  std::vector<Block> out;
  if (limit <= 0) return out;
  const uint64_t want = static_cast<uint64_t>(limit);
  util::ReaderLock lock(&mu_);
  if (block_db_ != nullptr) {
    // The range includes both ends, so from = 10 and limit = 3 gives 10 to 12. Near the top of the
    // number range the end stays at UINT64_MAX instead of wrapping below from. want is at least 1
    // here, so want - 1 cannot wrap.
    const uint64_t to = want - 1 > UINT64_MAX - from ? UINT64_MAX : from + want - 1;
    out.reserve(ReserveFor(want));
    util::Result<> r = block_db_->GetRange(from, to, &out);
    if (r.ok()) {
      if (out.size() > want) out.resize(static_cast<size_t>(want));
      return out;
    }
    logging::Warn(logging::kCatChain, "Blockchain",
                  "GetBlocksFromHeightLimit: GetRange(%d,%d) fehlgeschlagen, Fallback forEach: %v",
                  from, to, r.error());
    out.clear();
  }
  // Serves as a stop signal for the walk, not as a failure: the result of ForEachBlock is
  // discarded and the collected blocks are returned.
  const util::Error limit_reached("limit reached");
  (void)ForEachBlock([&](const Block& b) -> util::Result<> {
    if (b.index < from) return util::Ok();
    out.push_back(b);
    if (out.size() >= want) return limit_reached;
    return util::Ok();
  });
  return out;
}

size_t Blockchain::ForEachEncodedBlockFrom(uint64_t from, int64_t limit,
                                           const std::function<bool(std::string_view)>& fn) const {
  // Returns how many blocks fn accepted. The text passed to fn must not be kept after the call, as
  // in the fallback it points into a string that lives for one loop pass.
  if (limit <= 0) return 0;
  const uint64_t want = static_cast<uint64_t>(limit);
  size_t taken = 0;
  {
    // This lock ends with the surrounding braces, before the fallback runs, because
    // GetBlocksFromHeightLimit takes mu_ itself. While the store is read, fn runs under the lock
    // and must not take it again.
    util::ReaderLock lock(&mu_);
    if (block_db_ != nullptr) {
      const uint64_t to = want - 1 > UINT64_MAX - from ? UINT64_MAX : from + want - 1;
      util::Result<> r = block_db_->ForEachEncoded(from, to, [&](uint64_t, std::string_view json) {
        // A block that fn refuses ends the walk and is not counted. An accepted one is counted
        // first and then compared, so the walk stops right after block number want.
        if (!fn(json)) return false;
        return ++taken < want;
      });
      // After a failure part way the caller already holds the first blocks: no second walk.
      if (r.ok() || taken > 0) return taken;
    }
  }
  for (const Block& b : GetBlocksFromHeightLimit(from, limit)) {
    util::Result<std::string> json = EncodeBlock(b);
    if (!json.ok() || !fn(*json)) break;
    ++taken;
  }
  return taken;
}

BlockPage Blockchain::GetBlocksPaginated(int64_t page, int64_t size) const {
  util::ReaderLock lock(&mu_);
  BlockPage out;
  // Set before the checks below, so that a page outside the chain still tells the caller the
  // height.
  out.height = Height();
  const uint64_t height = out.height;
  if (height == 0 || page <= 0 || size <= 0) return out;
  const uint64_t per_page = static_cast<uint64_t>(size);
  const uint64_t pages_before = static_cast<uint64_t>(page - 1);
  // skip = size * (page - 1), with an overflow counting as past the end.
  if (pages_before != 0 && per_page > (height - 1) / pages_before) return out;
  const uint64_t skip = per_page * pages_before;
  if (skip >= height) return out;
  const uint64_t top = height - skip - 1;
  const uint64_t bottom = top + 1 > per_page ? top + 1 - per_page : 0;
  out.blocks.reserve(ReserveFor(top - bottom + 1));
  // The test compares before it decrements, so the body sees top down to bottom inclusive. It also
  // ends properly at bottom 0, where a condition of the form h >= bottom would never turn false
  // for an unsigned h.
  for (uint64_t h = top + 1; h-- > bottom;) {
    if (std::optional<Block> b = GetBlock(h)) out.blocks.push_back(std::move(*b));
  }
  return out;
}

// Both ends are inclusive, and to = 0 stands for the tip. It follows that from = 0 with to = 0
// asks for the whole chain up to max, not for the first header alone.
std::vector<BlockHeader> Blockchain::GetHeaders(uint64_t from, uint64_t to, size_t max) const {
  std::vector<BlockHeader> out;
  if (max == 0) return out;
  util::ReaderLock lock(&mu_);
  const uint64_t height = Height();
  // Also covers the empty chain, where height - 1 below would wrap.
  if (from >= height || (to != 0 && to < from)) return out;
  uint64_t last = to != 0 ? std::min(to, height - 1) : height - 1;
  // Cuts from the upper end. From 25 on a chain of 40 with max = 10, last is first 39; 14 >= 10
  // moves it to 34, which leaves ten headers.
  if (last - from >= max) last = from + (max - 1);
  out.reserve(ReserveFor(last - from + 1));
  // The heights below the window come from the store in one range read, the rest from the
  // window: only the asked blocks are read, never the ones before them.
  const uint64_t window_start = height - std::min<uint64_t>(height, blocks_.size());
  // With 40 blocks and ten in the window, window_start is 30: a request for 25 to 34 takes 25 to
  // 29 from the store and 30 to 34 from the window.
  if (from < window_start && block_db_ != nullptr) {
    std::vector<Block> stored;
    stored.reserve(ReserveFor(std::min(last, window_start - 1) - from + 1));
    (void)block_db_->GetRange(from, std::min(last, window_start - 1), &stored);
    // The read's result is ignored, and pruned heights are missing from it. The list can therefore
    // have gaps at its start, and callers should go by the header's index, not by its position.
    for (const Block& b : stored) out.push_back(b.Header());
  }
  // Relies on the window holding consecutive heights up to the tip. If the asked range ends below
  // the window, the loop does not run.
  for (uint64_t h = std::max(from, window_start); h <= last; ++h) {
    out.push_back(blocks_[h - window_start].Header());
  }
  return out;
}

util::Result<MerkleProofResult> Blockchain::GetMerkleProof(uint64_t height,
                                                           std::string_view tx_hash) const {
  util::ReaderLock lock(&mu_);
  if (height >= Height()) return util::Errorf("block #%d nicht gefunden", height);
  // The block can be missing although the height is valid. It is then passed on as null, and the
  // dereference in the return line relies on that call having produced an error, which leaves the
  // method first.
  const std::optional<Block> block = GetBlock(height);
  ZV_ASSIGN_OR_RETURN(std::vector<MerkleProofNode> proof,
                      GetMerkleProofForBlock(block ? &*block : nullptr, tx_hash));
  return MerkleProofResult{std::move(proof), block->merkle_root};
}

double Blockchain::GetAvgBlockTime(int64_t n) const {
  util::ReaderLock lock(&mu_);
  const uint64_t height = Height();
  // With fewer than three blocks the only possible gap is the one after genesis, which is not
  // counted.
  if (height < 3) return 0;
  // Compared as unsigned: a count of 0 or less never counts as smaller than the height.
  const uint64_t count = static_cast<uint64_t>(n);
  // For n = -1 the count becomes the largest unsigned value, so all gaps from block 2 on are used.
  // For n = 0 the start equals the height, the loop does not run and the result is 0.
  uint64_t start = count < height ? height - count : 2;
  start = std::max<uint64_t>(start, 2);
  int64_t sum = 0;
  int64_t gaps = 0;
  std::optional<Block> prev = GetBlock(start - 1);
  for (uint64_t j = start; j < height; ++j) {
    std::optional<Block> cur = GetBlock(j);
    if (prev && cur) {
      const int64_t gap = cur->timestamp - prev->timestamp;
      // Equal or backward timestamps are left out of both the sum and the divisor, so they do not
      // pull the average down.
      if (gap > 0) {
        sum += gap;
        ++gaps;
      }
    }
    // Moves on even when cur is missing. The next block then has no predecessor, and no gap is
    // measured across the hole.
    prev = std::move(cur);
  }
  return gaps == 0 ? 0 : static_cast<double>(sum) / static_cast<double>(gaps);
}

bool Blockchain::IsTxProcessed(std::string_view hash) const {
  util::ReaderLock lock(&mu_);
  return ledger_.processed_tx_hashes.contains(hash);
}

bool Blockchain::IsValid() const {
  util::ReaderLock lock(&mu_);
  const uint64_t height = Height();
  if (height <= 1) return true;
  // The hash of block 0 is not recomputed; it is checked just as the value that block 1 must name.
  // The read lock is held for the whole loop, so writers wait until the chain has been gone
  // through.
  std::optional<Block> prev = GetBlock(0);
  for (uint64_t i = 1; i < height; ++i) {
    std::optional<Block> cur = GetBlock(i);
    // A height that cannot be read makes the answer false. A pruned store with a short window is
    // thus reported as not valid even if the remaining links are right.
    if (!prev || !cur) return false;
    if (cur->CalculateHash() != cur->hash || cur->prev_hash != prev->hash) return false;
    prev = std::move(cur);
  }
  return true;
}

util::Result<> Blockchain::ForEachStoredBlock(
    const std::function<util::Result<>(const Block&)>& fn) const {
  // The store's own walk is used as it is: it is not bounded by this chain's height, and fn does
  // not run under a lock taken here. Without a store fn runs under the read lock.
  if (std::shared_ptr<BlockDB> db = GetBlockDB()) return db->ForEach(fn);
  util::ReaderLock lock(&mu_);
  for (const Block& b : blocks_) ZV_RETURN_IF_ERROR(fn(b));
  return util::Ok();
}

bool Blockchain::UpdateBlockAttestations(uint64_t height, std::string_view hash,
                                         const std::vector<std::string>& attestations) {
  if (attestations.empty()) return false;
  util::WriterLock lock(&mu_);
  const uint64_t chain_height = Height();
  if (height >= chain_height) return false;
  // The window's own block when it holds the height, so the change shows at once.
  Block* live = nullptr;
  // The window's lowest height is chain_height - blocks_.size(). With ten blocks and a window of
  // four that is 6, so height 8 is blocks_[2], while height 2 has to be read from the store.
  if (!blocks_.empty() && chain_height >= blocks_.size() &&
      height >= chain_height - blocks_.size()) {
    live = &blocks_[height - (chain_height - blocks_.size())];
  }
  std::optional<Block> stored;
  if (live == nullptr) {
    stored = GetBlock(height);
    if (!stored) return false;
  }
  Block& block = live != nullptr ? *live : *stored;
  // The hash check keeps attestations meant for one block from landing on another that took its
  // height. The new list must be strictly longer; the entries themselves are not compared.
  if (block.hash != hash || block.block_attestations.size() >= attestations.size()) return false;
  block.block_attestations = attestations;
  if (block_db_ != nullptr) {
    if (util::Result<> put = block_db_->PutAndIndex(block); !put.ok()) {
      util::ConsolePrintf(
          "[Blockchain] Warnung: Attestierungen fuer Block #%d konnten nicht gespeichert "
          "werden: %v\n",
          height, put.error());
      return false;
    }
  }
  return true;
}

// --- Balances ---

uint64_t Blockchain::GetBalance(std::string_view address) const {
  util::ReaderLock lock(&mu_);
  return ledger_.BalanceOf(address);
}

// This and GetOwnBalance equal GetBalance. Bonded amounts are neither subtracted here nor added
// there; GetEffectiveBalance is the one that adds them.
uint64_t Blockchain::GetFreeBalance(std::string_view address) const { return GetBalance(address); }

uint64_t Blockchain::GetOwnBalance(std::string_view address) const { return GetBalance(address); }

uint64_t Blockchain::GetBondedForBalance(std::string_view address) const {
  // The bond manager lives in the ledger state, which a rollback or rebuild replaces under the
  // write lock; reading it without the read lock could meet a half-assigned manager.
  util::ReaderLock lock(&mu_);
  return ledger_.bond_mgr.GetBondedForBalance(address);
}

uint64_t Blockchain::GetEffectiveBalance(std::string_view address) const {
  // One lock spans both reads, so the two amounts belong to the same ledger state. Calling the two
  // single getters would let a writer in between.
  util::ReaderLock lock(&mu_);
  const uint64_t bonded = ledger_.bond_mgr.GetBondedForBalance(address);
  const uint64_t balance = ledger_.BalanceOf(address);
  // The sum stops at UINT64_MAX instead of wrapping to a small number.
  return bonded > UINT64_MAX - balance ? UINT64_MAX : balance + bonded;
}

double Blockchain::GetBalanceZide(std::string_view address) const {
  return static_cast<double>(GetBalance(address)) / static_cast<double>(config::kZiviPerZide);
}

AddressAmounts Blockchain::GetAllBalances() const {
  util::ReaderLock lock(&mu_);
  return ledger_.balances;
}

uint64_t Blockchain::GetTotalBurned() const {
  util::ReaderLock lock(&mu_);
  return ledger_.total_burned;
}

double Blockchain::GetTotalBurnedZide() const {
  return static_cast<double>(GetTotalBurned()) / static_cast<double>(config::kZiviPerZide);
}

void Blockchain::ApplyAutoUnbond(const std::vector<AutoUnbondResult>& results) {
  util::WriterLock lock(&mu_);
  // Happens under the same write lock as the changes below, so no reader can meet a memo from
  // before together with balances from after.
  InvalidateTipStateMemoLocked();
  for (const AutoUnbondResult& r : results) {
    ledger_.balances[r.bonder] += r.amount;
    if (r.fee == 0) continue;
    // Uses find rather than operator[], so a candidate unknown to the ledger does not gain an
    // empty entry. A fee that the balance does not cover in full is not charged at all, and the
    // bonder keeps the credit either way.
    const auto it = ledger_.balances.find(r.candidate);
    if (it != ledger_.balances.end() && it->second >= r.fee) it->second -= r.fee;
  }
}

// --- Miners ---

std::vector<MinerInfo> Blockchain::GetRecentChainMiners(int64_t n) const {
  return GetConfirmedChainMiners(n, 0);
}

std::vector<MinerInfo> Blockchain::GetConfirmedChainMiners(int64_t n, int64_t k) const {
  util::ReaderLock lock(&mu_);
  const uint64_t height = Height();
  // Height 100 with n = 10 and k = 5 gives end 95 and start 85, so blocks 85 to 94. A k that
  // reaches the height is ignored rather than leaving nothing: three blocks with k = 5 are all
  // used. n of 0 or less means no lower limit.
  const uint64_t end =
      k > 0 && static_cast<uint64_t>(k) < height ? height - static_cast<uint64_t>(k) : height;
  const uint64_t start =
      n > 0 && static_cast<uint64_t>(n) < end ? end - static_cast<uint64_t>(n) : 0;
  DistinctMiners miners;
  for (uint64_t h = start; h < end; ++h) {
    if (std::optional<Block> b = GetBlock(h)) miners.Add(*b);
  }
  return miners.Take();
}

std::vector<MinerInfo> Blockchain::GetChainMiners() const {
  // Locked by hand because WalkStoreAndUnlock releases it. On a pruned store a miner is listed
  // with its first block that is still stored.
  mu_.LockShared();
  DistinctMiners miners;
  (void)WalkStoreAndUnlock(/*reverse=*/false, [&](const Block& b) -> util::Result<> {
    miners.Add(b);
    return util::Ok();
  });
  return miners.Take();
}

int64_t Blockchain::CountUniqueMiners() const {
  mu_.LockShared();
  std::set<std::string, std::less<>> names;
  (void)WalkStoreAndUnlock(/*reverse=*/false, [&](const Block& b) -> util::Result<> {
    // Unlike DistinctMiners this counts the name "genesis", so the number can be one higher than
    // the size of GetChainMiners.
    if (!b.miner_name.empty() && !names.contains(b.miner_name)) names.insert(b.miner_name);
    return util::Ok();
  });
  return static_cast<int64_t>(names.size());
}

std::string Blockchain::GetLastMinerVersion(std::string_view miner) const {
  util::ReaderLock lock(&mu_);
  const auto it = counters_.miner_stats.find(miner);
  return it == counters_.miner_stats.end() ? std::string() : it->second.version;
}

double Blockchain::GetLastMinerHashRate(std::string_view miner) const {
  util::ReaderLock lock(&mu_);
  const auto it = counters_.miner_stats.find(miner);
  return it == counters_.miner_stats.end() ? 0 : it->second.hash_rate;
}

std::map<std::string, MinerStats, std::less<>> Blockchain::GetIncrementalMinerStats() const {
  util::ReaderLock lock(&mu_);
  return counters_.miner_stats;
}

uint64_t Blockchain::GetMinerBlocksMinedSinceIncremental(std::string_view miner, uint64_t h) const {
  util::ReaderLock lock(&mu_);
  const auto it = counters_.miner_block_heights.find(miner);
  if (it == counters_.miner_block_heights.end()) return 0;
  uint64_t n = 0;
  // Counts from the newest height back and stops at the first one below h, which needs the list in
  // ascending order. For 3, 7, 12, 15 and h = 10 the result is 2; h itself is included.
  for (auto r = it->second.rbegin(); r != it->second.rend() && *r >= h; ++r) ++n;
  return n;
}

uint64_t Blockchain::GetLastMinedBlockHeight(std::string_view miner) const {
  util::ReaderLock lock(&mu_);
  const auto it = counters_.miner_block_heights.find(miner);
  // 0 stands for an unknown miner as well as for block 0, so callers cannot tell these apart.
  return it == counters_.miner_block_heights.end() || it->second.empty() ? 0 : it->second.back();
}

uint64_t Blockchain::GetFirstMinedBlockHeight(std::string_view miner) const {
  util::ReaderLock lock(&mu_);
  const auto it = counters_.miner_block_heights.find(miner);
  return it == counters_.miner_block_heights.end() || it->second.empty() ? 0 : it->second.front();
}

std::string Blockchain::ResolveMinerAddressForNodeName(std::string_view node_name) const {
  util::ReaderLock lock(&mu_);
  return ResolveMinerAddressForNodeNameLocked(node_name);
}

std::string Blockchain::ResolveMinerAddressForNodeNameLocked(std::string_view node_name) const {
  // The qualifier is needed: without core:: the name would find the member function instead of the
  // free one. Callers hold mu_ already, for reading or writing.
  return core::ResolveMinerAddressForNodeName(ledger_, *this, node_name);
}

// --- Validators ---

std::vector<MinerInfo> Blockchain::GetRegisteredValidators() const {
  util::ReaderLock lock(&mu_);
  std::vector<MinerInfo> out;
  // GetAllEntries lists by address, so the order is the same on every node.
  for (PeerRegistryEntry& e : ledger_.peer_registry.GetAllEntries()) {
    if (e.node_name.empty() || e.validator_address.empty()) continue;
    // The registration height travels in the field that holds a block timestamp in the miner
    // lists.
    out.push_back(MinerInfo{std::move(e.node_name), std::move(e.validator_address),
                            static_cast<int64_t>(e.register_block)});
  }
  return out;
}

std::vector<MinerInfo> Blockchain::GetAliveValidators(uint64_t w) const {
  util::ReaderLock lock(&mu_);
  const uint64_t height = Height();
  std::vector<MinerInfo> out;
  // By address (the table's order). Unsigned: a record above the height is never listed.
  for (const auto& [address, record] : ledger_.validator_alive_blocks) {
    // At height 100 with w = 20 a record at 80 is listed and one at 79 is not. A record at 101
    // wraps to a huge distance and drops out.
    if (height - record.block <= w) out.push_back(MinerInfo{record.node_name, address, 0});
  }
  return out;
}

std::optional<uint64_t> Blockchain::GetValidatorAliveBlock(std::string_view address) const {
  util::ReaderLock lock(&mu_);
  const auto it = ledger_.validator_alive_blocks.find(address);
  if (it == ledger_.validator_alive_blocks.end()) return std::nullopt;
  return it->second.block;
}

std::optional<uint64_t> Blockchain::GetValidatorAliveBlockByNodeName(
    std::string_view node_name) const {
  util::ReaderLock lock(&mu_);
  uint64_t highest = 0;
  for (const auto& [address, record] : ledger_.validator_alive_blocks) {
    if (record.node_name == node_name) highest = std::max(highest, record.block);
  }
  // 0 doubles as "no record", so a node whose records are all at block 0 gets no value either.
  if (highest == 0) return std::nullopt;
  return highest;
}

std::string Blockchain::GetValidatorAliveVersion(std::string_view node_name) const {
  util::ReaderLock lock(&mu_);
  // Ordered by address: the first match is the lowest, the same answer on every node.
  for (const auto& [address, record] : ledger_.validator_alive_blocks) {
    if (record.node_name == node_name && !record.version.empty()) return record.version;
  }
  return {};
}

bool Blockchain::IsExcludedFromPrimaryAtHeight(std::string_view node_name, uint64_t h) const {
  util::ReaderLock lock(&mu_);
  const auto s = ledger_.validator_pause_start.find(node_name);
  const auto e = ledger_.validator_pause_end.find(node_name);
  const uint64_t start = s == ledger_.validator_pause_start.end() ? 0 : s->second;
  const uint64_t end = e == ledger_.validator_pause_end.end() ? 0 : e->second;
  // The start is exclusive and the end inclusive: a pause from 100 to 120 covers 101 to 120. A
  // missing entry reads as 0, and then the condition is false.
  return start != 0 && start < h && h <= end;
}

uint64_t Blockchain::GetEarliestOnChainBlockForNode(std::string_view node_name,
                                                    std::string_view address) const {
  // Called before the lock below is taken, because it locks mu_ itself and must not be nested.
  const uint64_t first = GetFirstMinedBlockHeight(node_name);
  uint64_t registered = 0;
  if (!address.empty()) {
    // The registry lives in the ledger state, which is replaced under the write lock.
    util::ReaderLock lock(&mu_);
    const std::optional<PeerRegistryEntry> e = ledger_.peer_registry.GetEntry(address);
    // An entry that is inactive or belongs to another node name counts as no registration.
    if (e && e->active && e->node_name == node_name) registered = e->register_block;
  }
  // 0 means unknown on both sides, so it has to be sorted out first; std::min alone would return
  // it as the earliest height.
  if (first == 0) return registered;
  if (registered == 0) return first;
  return std::min(first, registered);
}

uint64_t Blockchain::CountValidatorAttestationsSince(std::string_view name, uint64_t h) const {
  const uint64_t height = GetHeight();
  uint64_t n = 0;
  // Testing h < height in the condition covers h = UINT64_MAX, where h + 1 wraps to 0. Block h
  // itself is not counted. The lock is taken anew for each block, and one that has gone meanwhile
  // is skipped.
  for (uint64_t i = h + 1; h < height && i <= height; ++i) {
    const std::optional<Block> b = GetBlockByIndex(i);
    if (!b) continue;
    if (Contains(b->prev_block_attestations, name) || Contains(b->block_attestations, name)) ++n;
  }
  return n;
}

}  // namespace zovuduv::core
