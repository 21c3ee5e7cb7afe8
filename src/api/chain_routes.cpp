/*
 * Answers the HTTP requests that read the chain: block lists, single blocks, finished epochs,
 * chain info, statistics and storage health. One handlers object serves the routes; a handler
 * picks a node through the manager, reads its chain and writes JSON. Bulk lists and epochs are
 * streamed instead: they take a slot, bind it and the node to a block range, and BlockListStream
 * then reads that range in pieces, each in a short read of its own. Epochs also pass through
 * GzipListStream, and whole ones may be kept in the epoch cache. The slot has to move into the
 * range before the body is set, so that it stays taken until the body ends.
 */
#include "api/chain_routes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "api/api_util.h"
#include "api/manager_access.h"
#include "core/blockchain/blockchain.h"
#include "core/blockdb/blockdb.h"
#include "core/chainexport/chainexport.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

using internal::ParseUnsigned;

// A count above its maximum is cut down, not refused: a bulk request with limit=9000 reads at most
// 5000 blocks.
constexpr int64_t kBulkDefaultLimit = 100;
constexpr int64_t kBulkMaxLimit = 5000;
constexpr int64_t kRecentDefaultLimit = 50;
constexpr int64_t kRecentMaxLimit = 500;
constexpr int64_t kExplorerMaxWindow = 500;
constexpr int64_t kExplorerMaxPageSize = 200;
// Uncompressed bytes gathered per piece of a streamed answer.
constexpr size_t kPieceBytes = size_t{1} << 20;

// A signed decimal number with an optional sign, within 64 bits.
std::optional<int64_t> ParseSigned(std::string_view s) {
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "12x" stops before the end of the text and 9223372036854775808 sets the error code; both give
  // none rather than a partial or clipped number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The parameter as a count: `fallback` when absent, not a number or <= 0; at most `max`.
int64_t CountParam(const Request& req, std::string_view name, int64_t fallback, int64_t max) {
  // With fallback 50 and max 500, "abc", "0" and "-3" give 50, and "900" gives 500.
  const std::optional<int64_t> v = ParseSigned(req.QueryValue(name));
  if (!v || *v <= 0) return fallback;
  return std::min(*v, max);
}

// The parameter as a number of at least 1, else `fallback`.
int64_t PositiveParam(const Request& req, std::string_view name, int64_t fallback) {
  // There is no upper bound here; BuildExplorerPage limits the page size and the page number
  // itself.
  const std::optional<int64_t> v = ParseSigned(req.QueryValue(name));
  return v && *v >= 1 ? *v : fallback;
}

// The whole list is built before anything is answered, so a block that fails to encode still turns
// into a plain 500 instead of a broken array.
void WriteBlockList(const std::vector<core::Block>& blocks, Response& res) {
  std::string out = "[";
  for (const core::Block& b : blocks) {
    util::Result<std::string> json = core::EncodeBlock(b);
    if (!json.ok()) {
      JsonError(res, "block serialisieren fehlgeschlagen", 500);
      return;
    }
    // More than the opening bracket in `out` means a block has been written, so a comma is due.
    if (out.size() > 1) out.push_back(',');
    out += *json;
  }
  out.push_back(']');
  JsonResponse(res, out);
}

// Writes chosen fields straight from the blocks instead of encoding them in full. is_empty and
// mine_time are left out when false or zero, so a reader has to take a missing field as that
// value.
void WriteSlimList(const std::vector<core::Block>& blocks, Response& res) {
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginArray();
    for (const core::Block& b : blocks) {
      w.BeginObject();
      w.Key("index");
      w.Uint(b.index);
      w.Key("timestamp");
      w.Int(b.timestamp);
      w.Key("miner_name");
      w.String(b.miner_name);
      if (b.is_empty) {
        w.Key("is_empty");
        w.Bool(true);
      }
      if (b.mine_time != 0) {
        w.Key("mine_time");
        w.Double(b.mine_time);
      }
      w.EndObject();
    }
    w.EndArray();
  });
}

// The stored blocks with from <= index <= to, in index order, as their stored JSON, until `fn`
// returns false: from the chain's block database in one short read transaction, or from the
// chain itself when it has none. Returns the index after the block `fn` stopped at; none when
// the walk went through (a failed read ends it too, logged).
std::optional<uint64_t> VisitStored(const core::Blockchain* chain,
                                    const std::shared_ptr<core::BlockDB>& db, uint64_t from,
                                    uint64_t to,
                                    const std::function<bool(uint64_t, std::string_view)>& fn) {
  std::optional<uint64_t> stopped_after;
  if (db != nullptr) {
    util::Result<> r = db->ForEachEncoded(from, to, [&](uint64_t index, std::string_view json) {
      if (fn(index, json)) return true;
      // Remembers where `fn` stopped, since the result of ForEachEncoded only tells whether the
      // read worked.
      stopped_after = index;
      return false;
    });
    if (!r.ok()) {
      logging::Warn(logging::kCatChain, kApiComponent, "Bloecke lesen ab #%d fehlgeschlagen: %v",
                    from, r.error());
      return std::nullopt;
    }
  } else if (chain != nullptr) {
    // From 10 to 14 this is 5. For the full 64-bit range it wraps to 0, which the next line treats
    // as too many, not as none. The cap also keeps the cast to a signed limit in range.
    const uint64_t count = to - from + 1;
    const int64_t limit = count == 0 || count > static_cast<uint64_t>(kBulkMaxLimit)
                              ? kBulkMaxLimit
                              : static_cast<int64_t>(count);
    for (const core::Block& b : chain->GetBlocksFromHeightLimit(from, limit)) {
      // The limit counts blocks, not indexes. With 11 missing, three blocks from 10 could be 10,
      // 12 and 13, and 13 lies beyond a `to` of 12.
      if (b.index > to) break;
      util::Result<std::string> json = core::EncodeBlock(b);
      if (!json.ok()) break;
      if (!fn(b.index, *json)) {
        stopped_after = b.index;
        break;
      }
    }
  }
  // Stopping at `to` leaves nothing to continue with, so it counts as finished. This also keeps
  // the + 1 below from wrapping when `to` is the largest 64-bit value.
  if (!stopped_after || *stopped_after == to) return std::nullopt;
  return *stopped_after + 1;
}

// A JSON list of stored blocks and a trailer, read piece by piece.
class BlockListStream {
 public:
  // next_ and left_ are read from the member range_, not from the parameter, which has been moved
  // from by then. That works because range_ is declared before them.
  BlockListStream(StoredBlockRange range, std::string trailer)
      : range_(std::move(range)),
        next_(range_.from),
        left_(range_.max_blocks),
        trailer_(std::move(trailer)) {}

  // Appends the next piece to `out`; false once the list is complete.
  bool NextPiece(std::string* out) {
    if (done_) return false;
    if (!opened_) {
      out->push_back('[');
      opened_ = true;
    }
    // `out` may already hold text, such as the bracket, so the piece limit is measured from here.
    const size_t start = out->size();
    // A range with max_blocks 0 skips the read and becomes an empty list.
    if (left_ > 0) {
      const std::optional<uint64_t> next = VisitStored(
          range_.chain, range_.db, next_, range_.last, [&](uint64_t, std::string_view json) {
            // first_ lives across pieces, so the comma also lands between the last block of one
            // piece and the first of the next.
            if (!first_) out->push_back(',');
            first_ = false;
            out->append(json);
            --left_;
            // The size is checked after the block is appended, so a piece can pass 1 MiB by part
            // of a block. With blocks of 300 KiB the walk stops after the fourth, at 1200 KiB, and
            // the next piece goes on behind it.
            return left_ > 0 && out->size() - start < kPieceBytes;
          });
      // Another piece follows only if the walk stopped for size. When the block count is used up
      // or the walk went through, the list is closed in this same piece. A failed read also gives
      // none, so the list then ends early but stays valid JSON.
      if (next && left_ > 0) {
        next_ = *next;
        return true;
      }
    }
    out->push_back(']');
    out->append(trailer_);
    // Later calls return false at once and append nothing, so the bracket and the trailer are
    // written once.
    done_ = true;
    return false;
  }

 private:
  const StoredBlockRange range_;
  uint64_t next_;
  // How many more blocks may be written. It bounds the list even if blocks were added to the range
  // after they were counted.
  uint64_t left_;
  const std::string trailer_;
  bool opened_ = false;
  bool first_ = true;
  bool done_ = false;
};

// The stored JSON of block `index` of the range's store; empty when it holds none.
std::string StoredBlockAt(const StoredBlockRange& range, uint64_t index) {
  std::string json;
  (void)VisitStored(range.chain, range.db, index, index, [&](uint64_t, std::string_view j) {
    // The text itself is the answer: with one index as both ends, VisitStored returns none whether
    // the block was found or not.
    json.assign(j);
    return false;
  });
  return json;
}

// The block list and a newline, gzip-compressed piece by piece. With a cache, the whole answer
// is gathered beside the pieces and kept there once written, if the epoch's last block is
// still the one it began with (the pieces come from separate read transactions, so a chain
// replaced meanwhile could have mixed two chains into it).
class GzipListStream {
 public:
  GzipListStream(StoredBlockRange range, uint64_t epoch, EpochCache* cache, std::string last_block)
      : range_(range),
        list_(std::move(range), "\n"),
        epoch_(epoch),
        cache_(cache),
        last_block_(std::move(last_block)) {}

  // Has to succeed before the first Pull, which without a writer ends the body at once. The sink
  // keeps `this`, so the object must stay at its address; SetEpochListBody creates it in a shared
  // pointer.
  bool Open() {
    auto gz = core::GzipWriter::Open(core::kFastestLevel, [this](std::string_view bytes) {
      out_->append(bytes);
      if (cache_ != nullptr) {
        // The limit applies to the compressed bytes gathered so far. Once they would exceed it,
        // cache_ becomes null, which ends the gathering and makes Keep do nothing, while the
        // client still gets the full answer.
        if (whole_.size() + bytes.size() <= cache_->max_bytes()) {
          whole_.append(bytes);
        } else {
          cache_ = nullptr;  // too large to keep
          // Swapping with an empty string gives the memory back at once; clear() could keep the
          // capacity until the download ends.
          std::string().swap(whole_);
        }
      }
      return util::Result<>(util::Ok());
    });
    if (!gz.ok()) return false;
    gz_ = std::move(*gz);
    return true;
  }

  // Reads one piece of the list and compresses it into `chunk`. The compressor may hold bytes
  // back, so a chunk can be empty although more follows. The final bytes arrive together with
  // false, so the caller has to send the chunk in that case too.
  util::Result<bool> Pull(std::string* chunk) {
    chunk->clear();
    // The sink appends through out_, so it must point at this call's chunk before Write or Close
    // produces bytes.
    out_ = chunk;
    if (gz_ == nullptr) return false;
    piece_.clear();
    const bool more = list_.NextPiece(&piece_);
    util::Result<> w = gz_->Write(piece_);
    // Closing in the same call puts the held-back bytes and the gzip trailer into the last chunk;
    // after false there is no later one for them.
    if (w.ok() && !more) w = gz_->Close();
    if (!w.ok()) {
      // The status is sent already: the stream ends where it broke off.
      logging::Error(logging::kCatChain, kApiComponent,
                     "Epoch-Snapshot Encode fehlgeschlagen (Epoch %d): %v", epoch_, w.error());
      (void)gz_->Close();
      // Without a writer the next Pull ends at once. Keep is not reached on this path, so a broken
      // answer does not enter the cache.
      gz_.reset();
      return false;
    }
    if (!more) {
      gz_.reset();
      // Runs after Close, because the trailer has to be part of the kept bytes.
      Keep();
    }
    return more;
  }

 private:
  // Reads the epoch's last block again and compares it with the text taken before streaming began.
  // Only after that may last_block_ and whole_ be moved into the entry; Pull has dropped the
  // writer by now, so neither is needed again.
  void Keep() {
    if (cache_ == nullptr || StoredBlockAt(range_, range_.last) != last_block_) return;
    auto entry = std::make_shared<EpochCache::Entry>();
    entry->epoch = epoch_;
    entry->last_block = std::move(last_block_);
    entry->body = std::move(whole_);
    cache_->Put(std::move(entry));
  }

  // Declared before list_, because the constructor copies the range here first and then moves it
  // into list_. The copy is what Keep reads the last block from.
  const StoredBlockRange range_;
  BlockListStream list_;
  const uint64_t epoch_;
  EpochCache* cache_;  // null: nothing is kept
  // The stored JSON of the epoch's last block, read before the first piece. It marks which chain
  // the answer was taken from and becomes part of the cache entry.
  std::string last_block_;
  std::string whole_;  // the answer so far, for the cache
  std::unique_ptr<core::GzipWriter> gz_;
  std::string piece_;
  std::string* out_ = nullptr;  // the chunk being filled
};

// The last index of `count` blocks from `from`, held at the largest 64-bit value instead of
// wrapping: 100 and 50 give 149. `count` must be at least 1, since 0 would wrap in the
// subtraction; CountParam ensures that for the bulk path.
uint64_t LastIndexOf(uint64_t from, uint64_t count) {
  return count - 1 > std::numeric_limits<uint64_t>::max() - from
             ? std::numeric_limits<uint64_t>::max()
             : from + count - 1;
}

// The handlers are const and keep nothing per request. What changes between requests sits behind
// the shared pointers in deps_, namely the slots and the epoch cache.
class ChainHandlers {
 public:
  explicit ChainHandlers(ChainRouteDeps deps) : deps_(std::move(deps)) {
    // Missing parts are created once here, so the bulk and epoch routes of this object compete for
    // the same slots. A caller that passes its own can share them more widely.
    if (deps_.bulk_slots == nullptr) {
      deps_.bulk_slots = std::make_shared<BulkSlots>(kBulkSlotCount, kBulkMaxWaiting, deps_.clock);
    }
    if (deps_.epoch_cache == nullptr) deps_.epoch_cache = std::make_shared<EpochCache>();
  }

  // Chooses the node by name, or the best chain without one, and then the form of the answer.
  // `from` comes before `detail`, and `detail` before `slim`, so a request that sets several gets
  // the first of these.
  void Blocks(const Request& req, Response& res) const {
    node::NodePtr node;
    const std::string name = req.QueryValue("name");
    if (!name.empty()) {
      if (deps_.manager == nullptr) {
        JsonError(res, util::Format("node '%s' nicht gefunden", name), 404);
        return;
      }
      util::Result<node::NodePtr> n = deps_.manager->GetNode(name);
      if (!n.ok()) {
        JsonError(res, n.error().message(), 404);
        return;
      }
      node = *n;
    } else if (deps_.manager != nullptr) {
      node = ManagerAccess(deps_.manager).BestChainNode();
    }
    // No chain is answered with an empty list here, while GetBlock and Info answer 503. An unknown
    // name has already been answered with 404.
    if (node == nullptr || node->chain() == nullptr) {
      JsonResponse(res, "[]");
      return;
    }
    if (const std::string from = req.QueryValue("from"); !from.empty()) {
      Bulk(req, res, node, from);
      return;
    }
    if (req.QueryValue("detail") == "1") {
      const ExplorerQuery q = ParseExplorerQuery(req);
      JsonResponse(res, BuildExplorerPage(node->chain()->GetRecentBlocks(q.window), q));
      return;
    }
    const int64_t limit = CountParam(req, "limit", kRecentDefaultLimit, kRecentMaxLimit);
    const std::vector<core::Block> blocks = node->chain()->GetRecentBlocks(limit);
    if (req.QueryValue("slim") == "1") {
      WriteSlimList(blocks, res);
    } else {
      WriteBlockList(blocks, res);
    }
  }

  // `height` wins over `hash`, and `name` counts only for a search by hash; a search by height
  // uses the preferred node.
  void GetBlock(const Request& req, Response& res) const {
    if (const std::string height = req.QueryValue("height"); !height.empty()) {
      const std::optional<uint64_t> h = ParseUnsigned(height);
      if (!h) {
        JsonError(res, "Ungueltiger height-Parameter", 400);
        return;
      }
      const node::NodePtr node = Preferred();
      if (node == nullptr) {
        JsonError(res, "Keine Blockchain verfuegbar", 503);
        return;
      }
      const std::optional<core::Block> b = node->chain()->GetBlockByHeight(*h);
      if (!b) {
        JsonError(res, util::Format("Block auf Hoehe %d nicht gefunden", *h), 404);
        return;
      }
      WriteOne(*b, res);
      return;
    }
    const std::string hash = req.QueryValue("hash");
    if (hash.empty()) {
      JsonError(res, "Parameter 'hash' oder 'height' erforderlich", 400);
      return;
    }
    node::NodePtr node;
    if (const std::string name = req.QueryValue("name"); !name.empty()) {
      util::Result<node::NodePtr> n = deps_.manager != nullptr
                                          ? deps_.manager->GetNode(name)
                                          : util::Errorf("node '%s' nicht gefunden", name);
      if (!n.ok()) {
        JsonError(res, n.error().message(), 404);
        return;
      }
      node = *n;
      // GetNode may return a node without a chain, so the chain is checked here. The other branch
      // needs no such check because Preferred has done it.
      if (node->chain() == nullptr) {
        JsonError(res, "Keine Blockchain verfuegbar", 503);
        return;
      }
    } else {
      node = Preferred();
      if (node == nullptr) {
        JsonError(res, "Keine Blockchain verfuegbar", 503);
        return;
      }
    }
    const std::optional<core::Block> b = node->chain()->GetBlockByHash(hash);
    if (!b) {
      JsonError(res, "Block nicht gefunden", 404);
      return;
    }
    WriteOne(*b, res);
  }

  void Epoch(const Request& req, Response& res) const {
    const std::string text = req.QueryValue("epoch");
    if (text.empty()) {
      JsonError(res, "epoch-Parameter fehlt", 400);
      return;
    }
    const std::optional<uint64_t> epoch = ParseUnsigned(text);
    // An epoch whose first index does not fit in 64 bits holds nothing anyone has.
    if (!epoch || *epoch > std::numeric_limits<uint64_t>::max() / kEpochBlocks - 1) {
      JsonError(res, "Ungueltiger epoch-Parameter", 400);
      return;
    }
    if (deps_.seed_must_refuse_bulk && deps_.seed_must_refuse_bulk()) {
      JsonError(res, "Seed-Chain unvollständig — Epoch-Snapshots temporär deaktiviert", 503);
      return;
    }
    std::shared_ptr<BulkSlots::Hold> slot;
    // From here on an early return drops `slot` and with it the place. On success it moves into
    // the range and stays taken while the body is sent.
    if (!TakeSlot(req, res, "Server ausgelastet", &slot)) return;
    const node::NodePtr node =
        deps_.manager != nullptr ? ManagerAccess(deps_.manager).BestChainNode() : nullptr;
    if (node == nullptr) {
      JsonError(res, "Kein Node verfuegbar", 503);
      return;
    }
    // The bound on the epoch number above keeps both this product and the end below within 64
    // bits.
    const uint64_t first = *epoch * kEpochBlocks;
    const uint64_t end = first + kEpochBlocks - 1;
    const uint64_t height = node->chain()->GetHeight();
    // The height is a block count, so the newest index is one below it. If kEpochBlocks were 1000,
    // epoch 2 would run from 2000 to 2999 and need a height of at least 3000.
    if (end >= height) {
      JsonError(
          res,
          util::Format("Epoch %d noch nicht abgeschlossen (Chain bei #%d, Epoch endet bei #%d)",
                       *epoch, height, end),
          404);
      return;
    }
    // The count goes into a header, so it is taken before the body; the stream then gives at
    // most that many blocks up to the last one counted.
    uint64_t count = 0;
    uint64_t last = first;
    (void)VisitStored(node->chain(), node->chain()->GetBlockDB(), first, end,
                      [&](uint64_t index, std::string_view) {
                        // Gaps in the store make the count smaller than kEpochBlocks. It is then
                        // sent as X-Epoch-Size, and SetEpochListBody does not use the cache.
                        ++count;
                        last = index;
                        return true;
                      });
    if (count == 0) {
      JsonError(res, util::Format("Keine Blocks fuer Epoch %d", *epoch), 404);
      return;
    }
    // The body is set before the headers because this step can still fail; the 500 then goes out
    // without the gzip encoding header.
    if (!SetEpochListBody(res, RangeOf(node, std::move(slot), first, last, count), *epoch,
                          deps_.epoch_cache.get())) {
      JsonError(res, "Gzip-Fehler", 500);
      return;
    }
    res.SetStatus(200);
    res.SetHeader("Content-Type", std::string(kContentTypeJSON));
    res.SetHeader("Content-Encoding", "gzip");
    res.SetHeader("X-Epoch", util::Format("%d", *epoch));
    res.SetHeader("X-Epoch-Size", util::Format("%d", count));
    res.SetHeader("Cache-Control", "public, max-age=86400, immutable");
  }

  void Info(const Request& req, Response& res) const {
    const std::string name = req.QueryValue("name");
    // A missing name is passed on as an empty one; unlike Blocks, there is no fallback to the best
    // chain.
    util::Result<node::NodePtr> n = deps_.manager != nullptr
                                        ? deps_.manager->GetNode(name)
                                        : util::Errorf("node '%s' nicht gefunden", name);
    if (!n.ok()) {
      JsonError(res, n.error().message(), 404);
      return;
    }
    if ((*n)->chain() == nullptr) {
      JsonError(res, "Keine Blockchain verfuegbar", 503);
      return;
    }
    const core::ChainInfo info = (*n)->chain()->GetChainInfo();
    JsonResponseWith(res, [&](util::json::Writer& w) { info.WriteJson(&w); });
  }

  void Stats(const Request&, Response& res) const {
    // The first node of the listing that has a chain.
    node::NodePtr node;
    if (deps_.manager != nullptr) {
      for (const node::NodePtr& n : deps_.manager->GetAllNodes()) {
        if (n->chain() != nullptr) {
          node = n;
          break;
        }
      }
    }
    if (node == nullptr) {
      JsonError(res, "Keine Nodes verfuegbar", 503);
      return;
    }
    const std::shared_ptr<const core::ChainStats> stats = node->chain()->GetBlockchainStats();
    JsonResponseWith(res, [&](util::json::Writer& w) { stats->WriteJson(&w); });
  }

  // When chain_health is set, its value is the whole answer. Otherwise a quick storage check is
  // made, and a missing node or database leaves an empty object under chain_storage_quick instead
  // of an error.
  void Health(const Request&, Response& res) const {
    if (deps_.chain_health) {
      JsonValueResponse(res, deps_.chain_health());
      return;
    }
    const node::NodePtr node = Preferred();
    std::optional<core::StorageQuickHealth> quick;
    if (node != nullptr) {
      if (std::shared_ptr<core::BlockDB> db = node->chain()->GetBlockDB()) {
        quick = db->ComputeStorageQuickHealth(node->chain()->GetHeight());
      }
    }
    JsonResponseWith(res, [&](util::json::Writer& w) {
      w.BeginObject();
      w.Key("chain_storage_quick");
      if (quick) {
        core::WriteStorageQuickHealthJson(*quick, &w);
      } else {
        w.BeginObject();
        w.EndObject();
      }
      w.EndObject();
    });
  }

 private:
  void Bulk(const Request& req, Response& res, const node::NodePtr& node,
            const std::string& from_text) const {
    // Asked before a slot is taken, so a refused request does not occupy a place or wait for one.
    if (deps_.seed_must_refuse_bulk && deps_.seed_must_refuse_bulk()) {
      JsonError(res,
                "Seed-Chain unvollständig (Lücke oder nicht ab Genesis) — Bulk-Historie "
                "temporär deaktiviert. Siehe /api/chain/health.",
                503);
      return;
    }
    std::shared_ptr<BulkSlots::Hold> slot;
    if (!TakeSlot(req, res, "Server ausgelastet — bitte kurz warten", &slot)) return;
    const std::optional<uint64_t> from = ParseUnsigned(from_text);
    if (!from) {
      JsonError(res, "Ungueltiger from-Parameter", 400);
      return;
    }
    const int64_t limit = CountParam(req, "limit", kBulkDefaultLimit, kBulkMaxLimit);
    const uint64_t count = static_cast<uint64_t>(limit);
    // The start is not compared with the chain height: a `from` past the newest block gives 200
    // with an empty list.
    res.SetStatus(200);
    res.SetHeader("Content-Type", std::string(kContentTypeJSON));
    // The slot goes with the body: released once the answer is written or the client is lost.
    res.StreamBody(StoredBlockListBody(
        RangeOf(node, std::move(slot), *from, LastIndexOf(*from, count), count)));
  }

  // The range of `node`'s stored blocks, holding the node and the slot until the body ends.
  static StoredBlockRange RangeOf(const node::NodePtr& node, std::shared_ptr<BulkSlots::Hold> slot,
                                  uint64_t from, uint64_t last, uint64_t count) {
    struct Keep {
      node::NodePtr node;
      std::shared_ptr<BulkSlots::Hold> slot;
    };
    StoredBlockRange r;
    r.keep = std::make_shared<const Keep>(Keep{node, std::move(slot)});
    // A plain pointer, usable only while the node lives. Whoever copies the range must therefore
    // carry `keep` along.
    r.chain = node->chain();
    r.db = node->chain()->GetBlockDB();
    r.from = from;
    r.last = last;
    r.max_blocks = count;
    return r;
  }

  // Takes a bulk slot into `*slot`; false after answering 503.
  bool TakeSlot(const Request& req, Response& res, std::string_view busy,
                std::shared_ptr<BulkSlots::Hold>* slot) const {
    // The wait is bounded by kBulkSlotWait and asks whether the client is still there, so that a
    // lost client can give up its place in the queue.
    BulkSlots::Acquired a =
        deps_.bulk_slots->Acquire(kBulkSlotWait, [&req] { return req.ClientGone(); });
    switch (a.outcome) {
      case BulkSlots::Outcome::kAcquired:
        *slot = std::move(a.hold);
        return true;
      case BulkSlots::Outcome::kClientGone:
        JsonError(res, "Request abgebrochen", 503);
        return false;
      case BulkSlots::Outcome::kTimedOut:
        break;
    }
    JsonError(res, busy, 503);
    return false;
  }

  // The node of the manager's preferred chain; null without one.
  node::NodePtr Preferred() const {
    if (deps_.manager == nullptr) return nullptr;
    node::NodePtr n = deps_.manager->GetPreferredNode();
    // A node without a chain counts as no node, so callers may use chain() on the result after
    // checking only the node itself.
    return n != nullptr && n->chain() != nullptr ? n : nullptr;
  }

  static void WriteOne(const core::Block& b, Response& res) {
    util::Result<std::string> json = core::EncodeBlock(b);
    if (!json.ok()) {
      JsonError(res, "block serialisieren fehlgeschlagen", 500);
      return;
    }
    JsonResponse(res, *json);
  }

  ChainRouteDeps deps_;
};

// Each route holds a reference to the shared handlers, which keeps them alive as long as one route
// exists. The handlers do not check the method, so any method gets the same answer.
Route MakeRoute(std::string pattern, std::shared_ptr<const ChainHandlers> h,
                void (ChainHandlers::*fn)(const Request&, Response&) const) {
  return MemberRoute(std::move(pattern), Methods::kAny, std::move(h), fn);
}

}  // namespace

// Unusable values fall back to the defaults instead of failing the request: window 500, page size
// 50, page 1, and min_interval_sec left as ExplorerQuery sets it.
ExplorerQuery ParseExplorerQuery(const Request& req) {
  ExplorerQuery q;
  q.window = CountParam(req, "window", 500, kExplorerMaxWindow);
  q.per_page = PositiveParam(req, "per_page", 50);
  q.page = PositiveParam(req, "page", 1);
  const std::string t = req.QueryValue("min_interval_sec");
  if (!t.empty()) {
    char* end = nullptr;
    // The whole text has to be the number: "30s" leaves `end` short of the end and is ignored, and
    // "1e999" becomes infinity and is dropped too.
    const double v = std::strtod(t.c_str(), &end);
    // An infinite limit has no JSON form and would fail the answer; it counts as unparsable.
    if (end == t.c_str() + t.size() && std::isfinite(v) && v > 0) q.min_interval_sec = v;
  }
  return q;
}

// Expects the window in ascending order, oldest block first: the statistics take the newest from
// the back, and the gaps are measured between neighbours. The page itself lists the newest first.
std::string BuildExplorerPage(const std::vector<core::Block>& window, const ExplorerQuery& q) {
  // Finds a block's neighbours by index rather than by position. The pointers refer to `window`,
  // which must not change while the page is built.
  std::map<uint64_t, const core::Block*> by_index;
  for (const core::Block& b : window) by_index.emplace(b.index, &b);

  // Window statistics.
  uint64_t stats_height = 0;
  int64_t tx_in_window = 0;
  double avg = 0;
  if (!window.empty()) {
    stats_height = window.back().index;
    for (const core::Block& b : window) tx_in_window += static_cast<int64_t>(b.transactions.size());
    const int64_t span = window.back().timestamp - window.front().timestamp;
    if (window.size() >= 2 && span > 0) {
      // The mean runs over the gaps, one fewer than the blocks, and is rounded to one decimal:
      // four blocks spanning 100 seconds give 33.33 and then 33.3. A single block, or a span that
      // is not positive, leaves 0.
      avg = static_cast<double>(span) / static_cast<double>(window.size() - 1);
      avg = std::round(avg * 10) / 10;
    }
  }

  std::vector<const core::Block*> candidates;
  if (q.min_interval_sec <= 0) {
    for (auto it = window.rbegin(); it != window.rend(); ++it) candidates.push_back(&*it);
  } else {
    // Starts at 1 because the oldest block has no predecessor to measure from, so it cannot match.
    // The comparison is strict: with a limit of 30, a gap of 30 is left out and one of 31 is kept.
    for (size_t i = 1; i < window.size(); ++i) {
      const double gap = static_cast<double>(window[i].timestamp - window[i - 1].timestamp);
      if (gap > q.min_interval_sec) candidates.push_back(&window[i]);
    }
    std::reverse(candidates.begin(), candidates.end());
  }

  const int64_t size = q.per_page < 1 ? 50 : std::min(q.per_page, kExplorerMaxPageSize);
  const int64_t matching = static_cast<int64_t>(candidates.size());
  // Rounds up: 120 matches at 50 per page give 169 / 50 = 3 pages. No match still counts as one
  // page, which keeps the range for the clamp below valid.
  const int64_t total_pages = matching == 0 ? 1 : (matching + size - 1) / size;
  // A page past the end becomes the last one. With 120 matches at 50 per page, page 9 becomes 3
  // and shows positions 100 to 119.
  const int64_t page = std::clamp<int64_t>(q.page, 1, total_pages);
  const int64_t begin = std::min(matching, size * (page - 1));
  const int64_t stop = std::min(matching, size * page);

  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  w.Key("blocks");
  w.BeginArray();
  for (int64_t i = begin; i < stop; ++i) {
    const core::Block& b = *candidates[static_cast<size_t>(i)];
    util::Result<std::string> json = core::EncodeBlock(b);
    // A block that cannot be encoded is left out of the page but stays counted in `matching`, so a
    // page can be shorter than its size.
    if (!json.ok() || json->size() < 2 || json->back() != '}') continue;
    // Takes off the closing brace so that the extra fields join the block's own object; the brace
    // is put back once they are added.
    std::string row = json->substr(0, json->size() - 1);
    if (b.index > 0) {
      // Needs the block with exactly the previous index. If 11 is missing, 12 gets no interval,
      // although the filter above does measure its gap to 10.
      if (auto prev = by_index.find(b.index - 1); prev != by_index.end()) {
        row +=
            util::Format(",\"interval_since_prev_sec\":%d", b.timestamp - prev->second->timestamp);
      }
    }
    // Three sources in turn: the block's own attestations, its quorum count, and what the next
    // block recorded about it. The last needs that block in the window, so the newest one cannot
    // use it. A zero is left out of the row.
    int64_t attestations = static_cast<int64_t>(b.block_attestations.size());
    if (attestations == 0 && b.quorum_received >= 1) attestations = b.quorum_received;
    if (attestations == 0) {
      if (auto next = by_index.find(b.index + 1); next != by_index.end()) {
        attestations = static_cast<int64_t>(next->second->prev_block_attestations.size());
      }
    }
    if (attestations != 0) row += util::Format(",\"attestation_count\":%d", attestations);
    row.push_back('}');
    w.Raw(row);
  }
  w.EndArray();
  w.Key("matching");
  w.Int(matching);
  w.Key("min_interval_sec");
  w.Double(q.min_interval_sec);
  w.Key("page");
  w.Int(page);
  w.Key("per_page");
  w.Int(q.per_page);
  w.Key("stats");
  w.BeginObject();
  w.Key("avg_block_time_sec");
  w.Double(avg);
  w.Key("height");
  w.Uint(stats_height);
  w.Key("tx_in_window");
  w.Int(tx_in_window);
  w.EndObject();
  w.Key("total_in_window");
  w.Int(static_cast<int64_t>(window.size()));
  w.Key("total_pages");
  w.Int(total_pages);
  w.Key("window");
  w.Int(q.window);
  w.EndObject();
  return out;
}

// The returned function owns the stream, and through it the node and the slot, so they are
// released when the body is dropped. The closing bracket arrives together with false.
BodySource StoredBlockListBody(StoredBlockRange range) {
  auto stream = std::make_shared<BlockListStream>(std::move(range), "\n");
  return [stream](std::string* chunk) -> util::Result<bool> {
    chunk->clear();
    return stream->NextPiece(chunk);
  };
}

// Picks between a kept answer and a fresh stream. It returns false only when the compressor cannot
// be opened, and then no body has been set, so the caller can still answer with an error.
bool SetEpochListBody(Response& res, StoredBlockRange range, uint64_t epoch, EpochCache* cache) {
  std::string last_block;
  if (cache != nullptr && range.max_blocks == kEpochBlocks) {
    last_block = StoredBlockAt(range, range.last);
    // The lookup takes the current last block as well as the epoch number, so an entry made from a
    // chain that has since been replaced is not meant to match.
    if (std::shared_ptr<const EpochCache::Entry> hit = cache->Find(epoch, last_block)) {
      // The answer holds its entry, and with it what the range keeps (the node and the slot).
      struct Hold {
        std::shared_ptr<const EpochCache::Entry> entry;
        std::shared_ptr<const void> keep;
      };
      auto hold = std::make_shared<const Hold>(Hold{std::move(hit), std::move(range.keep)});
      // This pointer shares ownership of `hold` but points at the body inside the entry. The text
      // is sent without a copy, and the entry, the node and the slot stay until the response lets
      // go of it.
      res.ShareBody(std::shared_ptr<const std::string>(hold, &hold->entry->body));
      return true;
    }
  } else {
    cache = nullptr;  // only whole epochs are kept
  }
  auto stream =
      std::make_shared<GzipListStream>(std::move(range), epoch, cache, std::move(last_block));
  if (!stream->Open()) return false;
  res.StreamBody([stream](std::string* chunk) { return stream->Pull(chunk); });
  return true;
}

std::vector<Route> ChainRoutes(ChainRouteDeps deps) {
  // One object for the routes, so they share its slots and its epoch cache; building one per route
  // would give each its own defaults.
  auto h = std::make_shared<const ChainHandlers>(std::move(deps));
  return {
      MakeRoute("/api/blockchain/blocks", h, &ChainHandlers::Blocks),
      MakeRoute("/api/blockchain/block", h, &ChainHandlers::GetBlock),
      MakeRoute("/api/blockchain/epoch", h, &ChainHandlers::Epoch),
      MakeRoute("/api/blockchain/info", h, &ChainHandlers::Info),
      MakeRoute("/api/chain/stats", h, &ChainHandlers::Stats),
      MakeRoute("/api/chain/health", h, &ChainHandlers::Health),
  };
}

void RegisterChainRoutes(Router* router, ChainRouteDeps deps) {
  for (Route& r : ChainRoutes(std::move(deps))) router->Handle(std::move(r));
}

}  // namespace zovuduv::api
