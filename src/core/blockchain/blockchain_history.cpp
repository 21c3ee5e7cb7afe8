// Burn history, transaction histories, transaction and address lookups and the explorer search.

#include <algorithm>
#include <set>
#include <utility>

#include "config/emission.h"
#include "core/blockchain/blockchain.h"
#include "core/totmann/totmann.h"

namespace zovuduv::core {
namespace {

// The owner's side of an automatic payout shows this fee on top of the amount.
constexpr uint64_t kAutoPayoutOwnerFeeZivi = 100'000;

// Stops a walk early once the target is found. The error carries no result, since the caller looks
// at its own variable instead. The object is created once and never destroyed, so the reference
// stays valid even during program exit.
const util::Error& FoundSentinel() {
  static const util::Error* const e = new util::Error("found");
  return *e;
}

// Kinds whose fee is no burn of the fee market.
bool IsNonFeeBurnType(std::string_view type) {
  static const std::set<std::string_view>* const kinds =
      new std::set<std::string_view>{kTxSlash,
                                     kTxCoinbase,
                                     kTxPeerCheck,
                                     kTxPeerReport,
                                     kTxBodrrPayout,
                                     kTxEmergencyUnban,
                                     kTxValidatorAlive,
                                     kTxValidatorPause,
                                     kTxEmergencyPromote,
                                     kTxTotmannHeartbeat,
                                     kTxEquivocationProof};
  return kinds->contains(type);
}

// Whether the automatic payout names `address` as its owner.
bool IsPayoutOwner(const Transaction& tx, std::string_view address) {
  // The type is checked first, so the data of other kinds is never parsed as a payout payload. A
  // payload that fails to parse names no owner.
  if (tx.type != kTxTotmannAutoPayout) return false;
  util::Result<std::string> owner = ParseTotmannAutoPayoutPayload(tx.data);
  return owner.ok() && *owner == address;
}

// The owner of an automatic payout may appear only in the payload, so comparing `from` and `to`
// would miss that side.
bool TouchesAddress(const Transaction& tx, std::string_view address) {
  return tx.to == address || tx.from == address || IsPayoutOwner(tx, address);
}

// The pointer refers into the block's own transaction list and is valid only while that block
// lives. Callers use it inside the visit callback. It is null for a block without a coinbase.
const Transaction* FirstCoinbase(const Block& b) {
  for (const Transaction& tx : b.transactions) {
    if (tx.type == kTxCoinbase) return &tx;
  }
  return nullptr;
}

// The rules differ for an outgoing equivocation proof with a fee: with amount 10 and fee 5, kWhole
// shows 10 and kPaged shows 15. A zero fee adds nothing under either.
enum class FeeRule {
  kWhole,  // the full history: no fee on a zero fee or an equivocation proof
  kPaged,  // the paged history: the fee on every outgoing amount
};

TxHistoryEntry HistoryEntry(const Block& b, const Transaction& tx, const Transaction* first_cb,
                            std::string_view address, FeeRule rule) {
  const bool owner = IsPayoutOwner(tx, address);
  TxHistoryEntry e;
  // The later assignments override the earlier ones: a coinbase is a reward whoever sent it, and a
  // payout owner sees an outgoing entry. A transfer to oneself counts as outgoing.
  e.direction = tx.from == address ? kDirectionOut : kDirectionIn;
  if (tx.type == kTxCoinbase) e.direction = kDirectionReward;
  if (owner) e.direction = kDirectionOut;
  e.amount = tx.amount;
  if (e.direction == kDirectionOut &&
      (rule == FeeRule::kPaged || (tx.fee > 0 && tx.type != kTxEquivocationProof))) {
    e.amount += tx.fee;
  }
  // Replaces whatever was computed above, so tx.fee is not added as well. A payout of 1,000,000
  // zivi shows the owner 1,100,000, while e.fee still carries the transaction's own fee.
  if (owner) e.amount = tx.amount + kAutoPayoutOwnerFeeZivi;
  e.from = owner ? std::string(address) : tx.from;
  // Later coinbases in the same block are rewards too, but only one whose hash equals the first
  // coinbase's is marked as the leader's.
  e.is_leader_reward = tx.type == kTxCoinbase && first_cb != nullptr && tx.hash == first_cb->hash;
  e.block_index = b.index;
  e.block_hash = b.hash;
  e.tx_hash = tx.hash;
  e.type = tx.type;
  e.to = tx.to;
  e.fee = tx.fee;
  e.timestamp = tx.timestamp;
  // Converted last, so the zide figure follows the adjusted amount and not tx.amount.
  e.amount_zide = config::ZiviToZide(e.amount);
  e.fee_zide = config::ZiviToZide(e.fee);
  return e;
}

TxDetail DetailOf(const Block& b, const Transaction& tx) {
  return TxDetail{tx, b.index, b.hash, b.timestamp, b.miner_name};
}

// The address figures of one block.
void AddToAddressInfo(const Block& b, std::string_view address, AddressInfo* info) {
  if (b.miner_address == address) ++info->blocks_mined;
  for (const Transaction& tx : b.transactions) {
    // Only sender and recipient count here. An address named just as owner in a payout payload
    // gets no entry, unlike in the histories.
    if (tx.from != address && tx.to != address) continue;
    ++info->tx_count;
    // Zero stands for "not set yet", so the first match sets it. Taking minimum and maximum makes
    // both times independent of the visiting order.
    if (info->first_seen == 0 || tx.timestamp < info->first_seen) info->first_seen = tx.timestamp;
    if (tx.timestamp > info->last_seen) info->last_seen = tx.timestamp;
    // A transfer to oneself is one transaction but adds to both sums: amount 10 with fee 1 gives
    // 11 sent and 10 received.
    if (tx.from == address && tx.type != kTxCoinbase) info->total_sent += tx.fee + tx.amount;
    if (tx.to == address) info->total_received += tx.amount;
  }
}

// The stored blocks below `height` that may touch `address`, inside the store's read
// transaction: through the address index where it covers the store (every block naming the
// address is indexed under it; each block read is checked transaction by transaction), else
// the whole store. Newest first or ascending. A block that cannot be decoded ends the visit,
// as it ends a walk.
util::Result<> VisitAddressBlocks(pagestore::Tx& tx, uint64_t height, std::string_view address,
                                  bool newest_first, const BlockDB::BlockFn& fn) {
  if (address.empty() || !BlockDB::IndexesCoverStoreInTx(tx)) {
    return BlockDB::WalkInTx(tx, newest_first, height, fn);
  }
  std::vector<uint64_t> heights = BlockDB::AddressHeightsInTx(tx, address);
  // The index lists heights newest first, so only the ascending visit needs the reversal.
  if (!newest_first) std::reverse(heights.begin(), heights.end());
  for (uint64_t h : heights) {
    // The store may hold blocks that this chain has not taken in. The height passed in is the
    // limit, as in the full walk.
    if (h >= height) continue;
    util::Result<std::optional<Block>> b = BlockDB::GetInTx(tx, h);
    if (!b.ok()) return util::Errorf("block deserialisieren fehlgeschlagen: %w", b.error());
    // A height whose block is absent is skipped. An error from `fn` is passed on and ends the
    // visit, which is how callbacks stop early.
    if (*b) ZV_RETURN_IF_ERROR(fn(**b));
  }
  return util::Ok();
}

}  // namespace

// The caller must hold mu_ shared, and this call releases it. Ledger values have to be read
// beforehand, and the caller must not unlock again.
util::Result<> Blockchain::VisitAddressBlocksAndUnlock(std::string_view address, bool newest_first,
                                                       const BlockDB::BlockFn& fn) const {
  if (block_db_ == nullptr) return WalkStoreAndUnlock(newest_first, fn);
  return ViewStoreAndUnlock([&](const BlockDB&, pagestore::Tx& tx, uint64_t height) {
    return VisitAddressBlocks(tx, height, address, newest_first, fn);
  });
}

BurnHistoryResult Blockchain::GetBurnHistory(int64_t page, int64_t size) const {
  if (page < 1) page = 1;
  // A size outside 1 to 500 falls back to 50 and is not cut to the nearest bound: 501 gives 50.
  if (size < 1 || size > 500) size = 50;
  std::vector<BurnBlockEntry> all;
  uint64_t fee_total = 0;
  mu_.LockShared();
  // Read while the lock is held, since the walk below gives it up.
  const uint64_t total_burned = ledger_.total_burned;
  (void)WalkStoreAndUnlock(/*reverse=*/true, [&](const Block& b) -> util::Result<> {
    uint64_t fees = 0;
    int64_t paying = 0;
    int64_t proofs = 0;
    for (const Transaction& tx : b.transactions) {
      // Counted before the skip below, because the equivocation proof is itself one of the skipped
      // kinds. After the `continue` no proof would ever be counted.
      if (tx.type == kTxEquivocationProof) ++proofs;
      if (IsNonFeeBurnType(tx.type)) continue;
      fees += tx.fee;
      if (tx.fee != 0) ++paying;
    }
    if (fees > 0) {
      all.push_back({b.index, b.timestamp, fees, config::ZiviToZide(fees), paying});
      fee_total += fees;
    }
    // A block with both fees and proofs gives two entries, fees first. The proof entry has amount
    // 0 and uses the count field for the number of proofs.
    if (proofs > 0) all.push_back({b.index, b.timestamp, 0, 0.0, proofs, /*slash_burn=*/true});
    return util::Ok();
  });

  BurnHistoryResult r;
  r.total_count = static_cast<int64_t>(all.size());
  // Rounds up and reports at least one page: 101 entries at size 50 give (101 + 49) / 50 = 3, and
  // an empty list gives 1.
  r.total_pages = std::max<int64_t>(1, (r.total_count + size - 1) / size);
  r.page = page;
  r.page_size = size;
  // page - 1 can exceed every list; compare before multiplying.
  if (page - 1 < (r.total_count + size - 1) / size) {
    const auto from = static_cast<size_t>((page - 1) * size);
    const size_t to = std::min(all.size(), from + static_cast<size_t>(size));
    r.entries.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(from)),
                     std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(to)));
  }
  r.total_burned_zide = config::ZiviToZide(total_burned);
  r.fee_burned_zide = config::ZiviToZide(fee_total);
  // The remainder of the ledger's total after the fees found in the walk. It is not summed from
  // the proof entries, whose amount is 0.
  r.equiv_slash_burned_zide = r.total_burned_zide - r.fee_burned_zide;
  return r;
}

std::vector<TxHistoryEntry> Blockchain::GetTransactionHistory(std::string_view address) const {
  // The visit's result is ignored below, so a visit that ends on an unreadable block still returns
  // the entries gathered up to there.
  std::vector<TxHistoryEntry> out;
  mu_.LockShared();
  (void)VisitAddressBlocksAndUnlock(
      address, /*newest_first=*/true, [&](const Block& b) -> util::Result<> {
        const Transaction* first_cb = FirstCoinbase(b);
        for (const Transaction& tx : b.transactions) {
          if (TouchesAddress(tx, address)) {
            out.push_back(HistoryEntry(b, tx, first_cb, address, FeeRule::kWhole));
          }
        }
        return util::Ok();
      });
  return out;
}

TxHistoryPage Blockchain::GetTransactionHistoryPaged(std::string_view address, int64_t offset,
                                                     int64_t limit) const {
  // A negative offset becomes 0 and a limit of 0 or less becomes 50. Unlike the burn history's
  // page size, a limit above 500 is cut to 500.
  if (offset < 0) offset = 0;
  if (limit <= 0) limit = 50;
  if (limit > 500) limit = 500;
  // One entry more than asked for is collected to learn whether another page exists. For limit 50
  // the visit stops at the 51st, which is dropped again below.
  const auto want = static_cast<size_t>(limit) + 1;
  const util::Error page_full("tx history page full");
  int64_t skipped = 0;
  TxHistoryPage page;
  mu_.LockShared();
  util::Result<> walked = VisitAddressBlocksAndUnlock(
      address, /*newest_first=*/true, [&](const Block& b) -> util::Result<> {
        const Transaction* first_cb = FirstCoinbase(b);
        for (const Transaction& tx : b.transactions) {
          if (!TouchesAddress(tx, address)) continue;
          // The offset counts matching transactions, not blocks, so a page can begin in the middle
          // of a block.
          if (skipped < offset) {
            ++skipped;
            continue;
          }
          page.entries.push_back(HistoryEntry(b, tx, first_cb, address, FeeRule::kPaged));
          if (page.entries.size() >= want) return page_full;
        }
        return util::Ok();
      });
  // page_full is the expected way to stop. Another error discards the partial page, because
  // has_more could not be relied on.
  if (!walked.ok() && !walked.error().Is(page_full)) return {};
  page.has_more = page.entries.size() > static_cast<size_t>(limit);
  if (page.has_more) page.entries.resize(static_cast<size_t>(limit));
  return page;
}

std::optional<TxDetail> Blockchain::GetTransactionByHash(std::string_view hash) const {
  std::optional<TxDetail> found;
  const BlockDB::BlockFn match = [&](const Block& b) -> util::Result<> {
    for (const Transaction& tx : b.transactions) {
      if (tx.hash == hash) {
        found = DetailOf(b, tx);
        return FoundSentinel();
      }
    }
    return util::Ok();
  };
  mu_.LockShared();
  // Without a store there is no index, and the walk from the oldest block is the only way.
  if (block_db_ == nullptr) {
    (void)WalkStoreAndUnlock(/*reverse=*/false, match);
    return found;
  }
  (void)ViewStoreAndUnlock(
      [&](const BlockDB&, pagestore::Tx& tx, uint64_t height) -> util::Result<> {
        // The transaction index names the one block of a hash; a hit is checked by reading it,
        // and only a stale hit falls back to the walk.
        if (!hash.empty() && BlockDB::IndexesCoverStoreInTx(tx)) {
          const std::optional<uint64_t> h = BlockDB::TxHeightInTx(tx, hash);
          // The index covers the whole store at this point, so a hash it does not know is not
          // stored and the walk can be spared.
          if (!h) return util::Ok();
          if (*h < height) {
            util::Result<std::optional<Block>> b = BlockDB::GetInTx(tx, *h);
            // The result of `match` is dropped because `found` tells whether the block really
            // holds the hash. If it stays empty, control falls through to the walk.
            if (b.ok() && *b) (void)match(**b);
            if (found) return util::Ok();
          }
        }
        return BlockDB::WalkInTx(tx, /*reverse=*/false, height, match);
      });
  return found;
}

std::optional<AddressInfo> Blockchain::GetAddressInfo(std::string_view address) const {
  mu_.LockShared();
  const auto it = ledger_.balances.find(address);
  if (it == ledger_.balances.end()) {
    // This path never reaches the visit that would release the lock, so it has to do so itself.
    mu_.UnlockShared();
    return std::nullopt;
  }
  AddressInfo info;
  info.address = std::string(address);
  // The balance is copied before the visit gives up the lock. After that another thread may change
  // the map, and `it` must not be used.
  info.balance_zivi = it->second;
  info.balance_zide = config::ZiviToZide(it->second);
  (void)VisitAddressBlocksAndUnlock(address, /*newest_first=*/false,
                                    [&](const Block& b) -> util::Result<> {
                                      AddToAddressInfo(b, address, &info);
                                      return util::Ok();
                                    });
  return info;
}

std::optional<SearchResult> Blockchain::ExplorerSearch(std::string_view query) const {
  // Ten digits give at most 9,999,999,999, which fits in 64 bits, so the sum below cannot
  // overflow. Leading zeros do no harm: "0012" finds block 12.
  if (query.size() <= 10 &&
      std::all_of(query.begin(), query.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t v = 0;
    for (char c : query) v = v * 10 + static_cast<uint64_t>(c - '0');
    // One lock covers the height test and the read, so the chain cannot shrink between them. It
    // ends with this block, before the lookups below that take mu_ themselves.
    util::ReaderLock lock(&mu_);
    if (v < Height()) {
      SearchResult r;
      r.type = kSearchBlock;
      r.block = GetBlock(v);
      return r;
    }
  }
  // A number at or above the height also arrives here and is tried as a hash and an address. The
  // order decides the answer: block, then transaction, then address.
  if (std::optional<Block> b = GetBlockByHash(query)) {
    SearchResult r;
    r.type = kSearchBlock;
    r.block = std::move(b);
    return r;
  }
  if (std::optional<TxDetail> tx = GetTransactionByHash(query)) {
    SearchResult r;
    r.type = kSearchTx;
    r.tx = std::move(tx);
    return r;
  }
  if (std::optional<AddressInfo> info = GetAddressInfo(query)) {
    SearchResult r;
    r.type = kSearchAddress;
    r.address = std::move(info);
    return r;
  }
  return std::nullopt;
}

}  // namespace zovuduv::core
