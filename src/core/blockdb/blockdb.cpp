/*
 * Stores blocks as JSON under big-endian height keys, along with chain metadata and lookup entries
 * by transaction hash, address and miner. A block put writes its JSON and its index entries in one
 * write transaction, and commit hooks then bring the in-memory map of block hashes in line.
 * Deletes touch only the blocks and that map, so an index can still name a height whose block is
 * gone. For a store without indexes, BuildIndexesLazy covers the newest blocks first and
 * BuildIndexesBackground can then add the older ones in batches. HeightsByBlockHash scans the
 * store when the map is incomplete.
 */
#include "core/blockdb/blockdb.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "pagestore/errors.h"
#include "ruriro/tasks.h"
#include "util/console.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

constexpr std::string_view kMetaHeightKey = "height";
constexpr std::string_view kMetaDifficultyKey = "difficulty";
constexpr std::string_view kIndexBuiltKey = "built";
constexpr std::string_view kIndexHeightKey = "height";
constexpr std::string_view kBuiltComplete = "true";
constexpr std::string_view kBuiltPartial = "partial";
constexpr size_t kHeightKeySize = 8;

// Folds the bytes from the most significant down: 01 02 gives 1 * 256 + 2 = 258. It takes any
// length and would shift the leading bytes of a text longer than eight out of the result, so
// callers check or cut the size first.
uint64_t ReadBigEndian(std::string_view bytes) {
  uint64_t v = 0;
  // The cast matters where char is signed: a byte 0xFF would otherwise widen to all ones and
  // overwrite the bits gathered so far.
  for (char c : bytes) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// Four bytes, most significant first, filled from the back: 258 becomes 00 00 01 02. LoadMeta
// takes a difficulty only at exactly this length.
std::string Difficulty4(uint32_t d) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(d & 0xFF);
    d >>= 8;
  }
  return out;
}

// The `blocks` bucket of a transaction. Heights are appended in ascending order, so a writer
// packs leaves full instead of leaving every split page half empty.
pagestore::Bucket* BlocksBucket(pagestore::Tx& tx) {
  pagestore::Bucket* b = tx.Bucket(kBlocksBucket);
  if (b != nullptr && tx.Writable()) b->set_fill_percent(1.0);
  return b;
}

// For callers that are about to change blocks: a missing bucket is an error here, while GetInTx
// and the read walks treat it as an empty store.
util::Result<pagestore::Bucket*> RequireBlocks(pagestore::Tx& tx) {
  pagestore::Bucket* b = BlocksBucket(tx);
  if (b == nullptr) return pagestore::ErrBucketNotFound();
  return b;
}

util::Result<std::string> EncodeForStore(const Block& block) {
  util::Result<std::string> json = EncodeBlock(block);
  if (!json.ok()) return util::Errorf("block serialisieren fehlgeschlagen: %w", json.error());
  return json;
}

// The block's `hash` from its stored JSON without decoding the rest: the writer puts index,
// timestamp, prev_hash and hash first. None when the text does not start that way (or a
// string holds an escape); the caller then decodes the block.
std::optional<std::string_view> QuickBlockHash(std::string_view json) {
  // The three helpers share `json` and eat it from the front, so their calls must follow the order
  // of the fields in the text.
  auto skip_prefix = [&json](std::string_view p) {
    if (!json.starts_with(p)) return false;
    json.remove_prefix(p.size());
    return true;
  };
  auto skip_number = [&json] {
    size_t n = json.starts_with('-') ? 1 : 0;
    while (n < json.size() && json[n] >= '0' && json[n] <= '9') ++n;
    json.remove_prefix(n);
  };
  auto take_string = [&json]() -> std::optional<std::string_view> {
    // Stops at the first quote or backslash, whichever comes first. For `ab12","x` the end is 4,
    // the result is ab12 and the rest starts at the comma. A backslash gives none, because the raw
    // text would then differ from the decoded string.
    const size_t end = json.find_first_of("\\\"");
    if (end == std::string_view::npos || json[end] != '"') return std::nullopt;
    std::string_view s = json.substr(0, end);
    json.remove_prefix(end + 1);
    return s;
  };
  if (!skip_prefix("{\"index\":")) return std::nullopt;
  skip_number();
  if (!skip_prefix(",\"timestamp\":")) return std::nullopt;
  skip_number();
  // The test is whether a string was found, not whether it has characters, so a block with an
  // empty prev_hash still takes the quick way.
  if (!skip_prefix(",\"prev_hash\":\"") || !take_string()) return std::nullopt;
  if (!skip_prefix(",\"hash\":\"")) return std::nullopt;
  // The view points into the caller's text and lives no longer than that. From
  // `{"index":7,"timestamp":1210,"prev_hash":"aa","hash":"bb"` it is bb.
  return take_string();
}

// Index entries gathered from blocks and put in key order. A writable transaction keeps the
// entries of each touched page in one sorted array until it commits, so puts in hash or
// address order into a young bucket shift everything behind them and a batch of many blocks
// grew quadratically; in key order each put is an append. The stored result is the same.
class IndexWriter {
 public:
  explicit IndexWriter(pagestore::Tx& tx)
      : buckets_{tx.Bucket(kTxIndexBucket), tx.Bucket(kAddrBlocksBucket),
                 tx.Bucket(kMinerBlocksBucket)} {}

  // Gathers the entries of `block`. They wait for Flush: flushing part of a batch early would
  // put the rest into pages already grown, in the middle again. What waits is small beside
  // the blocks of a batch, which the caller holds or reads anyway.
  void Add(const Block& block) {
    // With one bucket missing nothing is gathered at all, so Flush has no entry that could lead it
    // to a null bucket.
    if (!enabled()) return;
    const std::string hk = HeightToKey(block.index);
    auto prefixed = [&](Slot slot, std::string_view prefix) {
      std::string key;
      key.reserve(prefix.size() + hk.size());
      key.append(prefix).append(hk);
      entries_.push_back({slot, std::move(key), {}});
    };
    for (const Transaction& t : block.transactions) {
      // Only this index carries the height as its value, so a hash leads to one height and a later
      // put of the same hash replaces it. The address and miner indexes hold the height in the key
      // and leave the value empty, which lets one name have many heights.
      if (!t.hash.empty()) entries_.push_back({kTxs, t.hash, hk});
      if (!t.from.empty()) prefixed(kAddrs, t.from);
      // An address that appears several times in a block yields the same key each time; the puts
      // fall together and the height is listed once.
      if (!t.to.empty()) prefixed(kAddrs, t.to);
    }
    if (!block.miner_name.empty()) prefixed(kMiners, block.miner_name);
    if (!block.miner_address.empty()) prefixed(kAddrs, block.miner_address);
    // A block with an automatic payout is also listed under a marker shared by all addresses, and
    // AddressHeightsInTx adds the marker's heights to those of the address it is asked for. One
    // entry per block is enough, hence the break.
    for (const Transaction& t : block.transactions) {
      if (t.type == kTxTotmannAutoPayout) {
        prefixed(kAddrs, kPayoutMarker);
        break;
      }
    }
  }

  // Puts what was gathered. A stable sort keeps a repeated key's puts in their order, so the
  // last one wins as before.
  util::Result<> Flush() {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.slot != b.slot ? a.slot < b.slot : a.key < b.key;
    });
    // The slot of an entry is its position in `buckets_`. The first failing put ends the loop and
    // its error goes up to the caller's transaction.
    for (const Entry& e : entries_) ZV_RETURN_IF_ERROR(buckets_[e.slot]->Put(e.key, e.value));
    entries_.clear();
    return util::Ok();
  }

 private:
  // The order must match the bucket order in the constructor, as Flush uses these values as array
  // positions: kAddrs is 1 and the address bucket stands second.
  enum Slot : uint8_t { kTxs, kAddrs, kMiners };
  struct Entry {
    Slot slot;
    std::string key;
    std::string value;
  };
  // Without the index buckets (a store from before them) nothing is indexed.
  bool enabled() const {
    return std::all_of(buckets_.begin(), buckets_.end(), [](auto* b) { return b != nullptr; });
  }

  std::array<pagestore::Bucket*, 3> buckets_;
  std::vector<Entry> entries_;
};

// The entries of one block, written inside the caller's transaction.
util::Result<> IndexBlockInTx(pagestore::Tx& tx, const Block& block) {
  IndexWriter w(tx);
  w.Add(block);
  return w.Flush();
}

util::Result<> PutIndexHeight(pagestore::Tx& tx, uint64_t height) {
  pagestore::Bucket* b = tx.Bucket(kIndexMetaBucket);
  if (b == nullptr) return pagestore::ErrBucketNotFound();
  return b->Put(kIndexHeightKey, HeightToKey(height));
}

// Height and difficulty are put in the same transaction, so LoadMeta does not meet the height of
// one save with the difficulty of another.
util::Result<> SaveMetaInTx(pagestore::Tx& tx, uint64_t height, uint32_t difficulty) {
  pagestore::Bucket* b = tx.Bucket(kMetaBucket);
  if (b == nullptr) return pagestore::ErrBucketNotFound();
  ZV_RETURN_IF_ERROR(b->Put(kMetaHeightKey, HeightToKey(height)));
  return b->Put(kMetaDifficultyKey, Difficulty4(difficulty));
}

// Tells three cases apart: a block, none when the height or the bucket is absent, and an error
// when the stored text cannot be read or decoded. Decoding happens while the transaction that lent
// the text is still open.
util::Result<std::optional<Block>> GetInTx(pagestore::Tx& tx, uint64_t height) {
  pagestore::Bucket* b = BlocksBucket(tx);
  if (b == nullptr) return std::optional<Block>();
  ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> v, b->Get(HeightToKey(height)));
  if (!v) return std::optional<Block>();
  ZV_ASSIGN_OR_RETURN(Block block, DecodeBlock(*v));
  return std::optional<Block>(std::move(block));
}

// Reads just one end of the key order, so its cost does not depend on how many blocks lie between.
// This equals the lowest or highest height because HeightToKey keeps numeric order.
std::optional<uint64_t> EdgeHeight(pagestore::Tx& tx, bool last) {
  pagestore::Bucket* b = tx.Bucket(kBlocksBucket);
  if (b == nullptr) return std::nullopt;
  pagestore::Cursor c = b->Cursor();
  pagestore::CursorEntry e = last ? c.Last() : c.First();
  if (!e) return std::nullopt;
  return KeyToHeight(*e.key);
}

// "built" and "height" of a finished background build; errors are of no use to anyone here.
void MarkIndexComplete(pagestore::DB& db, uint64_t height) {
  (void)db.Update([&](pagestore::Tx& tx) -> util::Result<> {
    pagestore::Bucket* b = tx.Bucket(kIndexMetaBucket);
    if (b == nullptr) return util::Ok();
    (void)b->Put(kIndexBuiltKey, kBuiltComplete);
    (void)b->Put(kIndexHeightKey, HeightToKey(height));
    return util::Ok();
  });
}

}  // namespace

// Eight bytes, most significant first, so that the byte order of the keys is the numeric order of
// the heights. 255 ends in 00 FF and 256 in 01 00, which sorts after it; with the low byte first,
// 256 would come before 255. Seeks, range ends and the first and last height all rest on this.
std::string HeightToKey(uint64_t height) {
  std::string key(kHeightKeySize, '\0');
  for (int i = 7; i >= 0; --i) {
    key[static_cast<size_t>(i)] = static_cast<char>(height & 0xFF);
    height >>= 8;
  }
  return key;
}

// Reads the first eight bytes and ignores what follows. A shorter key has no height, and the walks
// that ask for one skip it or stop short of using it.
std::optional<uint64_t> KeyToHeight(std::string_view key) {
  if (key.size() < kHeightKeySize) return std::nullopt;
  return ReadBigEndian(key.substr(0, kHeightKeySize));
}

void WriteStorageQuickHealthJson(const StorageQuickHealth& h, util::json::Writer* w) {
  w->BeginObject();
  w->Key("available");
  w->Bool(h.available);
  w->Key("empty_db");
  w->Bool(h.empty_db);
  w->Key("scan");
  w->String(h.scan);
  w->Key("tip_height");
  w->Uint(h.tip_height);
  w->Key("first_height");
  w->Uint(h.first_height);
  w->Key("last_height");
  w->Uint(h.last_height);
  w->Key("block_count");
  w->Uint(h.block_count);
  w->Key("span_inclusive");
  w->Uint(h.span_inclusive);
  w->Key("contiguous_range");
  w->Bool(h.contiguous_range);
  w->Key("from_genesis");
  w->Bool(h.from_genesis);
  w->Key("matches_tip");
  w->Bool(h.matches_tip);
  w->Key("full_gapless_from_genesis");
  w->Bool(h.full_gapless_from_genesis);
  // The hint is optional, so a reader has to accept an object without the key.
  if (!h.hint_de.empty()) {
    w->Key("hint_de");
    w->String(h.hint_de);
  }
  w->EndObject();
}

// --- WriteTxn ---

util::Result<> BlockDB::WriteTxn::PutBlock(const Block& block) {
  ZV_ASSIGN_OR_RETURN(std::string json, EncodeForStore(block));
  ZV_ASSIGN_OR_RETURN(pagestore::Bucket * b, RequireBlocks(tx_));
  ZV_RETURN_IF_ERROR(b->Put(HeightToKey(block.index), json));
  ZV_RETURN_IF_ERROR(IndexBlockInTx(tx_, block));
  db_.NoteStoredOnCommit(tx_, block);
  return util::Ok();
}

util::Result<> BlockDB::WriteTxn::PutBlocks(std::span<const Block> blocks) {
  ZV_ASSIGN_OR_RETURN(pagestore::Bucket * b, RequireBlocks(tx_));
  IndexWriter index(tx_);
  for (const Block& block : blocks) {
    ZV_ASSIGN_OR_RETURN(std::string json, EncodeForStore(block));
    ZV_RETURN_IF_ERROR(b->Put(HeightToKey(block.index), json));
    index.Add(block);
    db_.NoteStoredOnCommit(tx_, block);
  }
  // Until this point the index entries exist only in memory. An early return from the loop leaves
  // them unwritten and hands the error to the transaction's owner.
  return index.Flush();
}

// Indexes blocks without writing their JSON, for callers that have the blocks in the store by
// another way. The hash map therefore follows the stored text at each height and not the argument.
util::Result<> BlockDB::WriteTxn::IndexBlocks(std::span<const Block> blocks) {
  IndexWriter index(tx_);
  for (const Block& block : blocks) index.Add(block);
  ZV_RETURN_IF_ERROR(index.Flush());
  for (const Block& block : blocks) ZV_RETURN_IF_ERROR(NoteStoredAt(block));
  return util::Ok();
}

util::Result<> BlockDB::WriteTxn::IndexBlock(const Block& block) {
  ZV_RETURN_IF_ERROR(IndexBlockInTx(tx_, block));
  return NoteStoredAt(block);
}

util::Result<> BlockDB::WriteTxn::NoteStoredAt(const Block& block) {
  // The map learns what this transaction stores at the height, which need not be `block`.
  pagestore::Bucket* b = tx_.Bucket(kBlocksBucket);
  if (b == nullptr) return util::Ok();
  ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> v, b->Get(HeightToKey(block.index)));
  if (!v) return util::Ok();
  // When the stored text begins as expected and shows the same hash, the argument can stand in for
  // it and a full decode is saved. In other cases the stored block is decoded and its own hash is
  // noted.
  if (std::optional<std::string_view> quick = QuickBlockHash(*v); quick && *quick == block.hash) {
    db_.NoteStoredOnCommit(tx_, block);
    return util::Ok();
  }
  ZV_ASSIGN_OR_RETURN(Block stored, DecodeBlock(*v));
  db_.NoteStoredOnCommit(tx_, stored);
  return util::Ok();
}

util::Result<> BlockDB::WriteTxn::DeleteBlock(uint64_t height) {
  ZV_ASSIGN_OR_RETURN(pagestore::Bucket * b, RequireBlocks(tx_));
  ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> v, b->Get(HeightToKey(height)));
  // Deleting an absent height succeeds and registers no hook, so it does not disturb a scan for
  // the hash map that is under way.
  if (!v) return util::Ok();
  ZV_RETURN_IF_ERROR(b->Delete(HeightToKey(height)));
  db_.NoteDeletedOnCommit(tx_, {height});
  return util::Ok();
}

util::Result<> BlockDB::WriteTxn::SetIndexHeight(uint64_t height) {
  return PutIndexHeight(tx_, height);
}

util::Result<> BlockDB::WriteTxn::SaveMeta(uint64_t height, uint32_t difficulty) {
  return SaveMetaInTx(tx_, height, difficulty);
}

util::Result<std::optional<Block>> BlockDB::WriteTxn::GetBlock(uint64_t height) {
  return GetInTx(tx_, height);
}

std::optional<uint64_t> BlockDB::WriteTxn::LastHeight() { return EdgeHeight(tx_, true); }

// --- Handle ---

BlockDB::BlockDB(std::unique_ptr<pagestore::DB> db, std::string path, util::Clock* clock)
    : db_(std::move(db)), path_(std::move(path)), clock_(clock) {}

BlockDB::~BlockDB() { (void)db_->Close(); }

// Creates the folder, opens the file and makes sure that all six buckets exist before a handle is
// given out. If the buckets cannot be made, the file is closed again and no BlockDB is built
// around it.
util::Result<std::shared_ptr<BlockDB>> BlockDB::Open(const std::string& dir,
                                                     const BlockDBOptions& options) {
  if (dir.empty()) return util::Error("dataDir darf nicht leer sein");
  if (util::Result<> made = util::MakeDirs(dir, 0755); !made.ok()) {
    return util::Errorf("verzeichnis erstellen fehlgeschlagen: %w", made.error());
  }
  std::string path = dir + "/" + std::string(kBlockDBFileName);
  pagestore::Options opts;
  opts.no_freelist_sync = true;
  opts.no_sync = options.no_sync;
  opts.env = options.env;
  util::Result<std::unique_ptr<pagestore::DB>> db = pagestore::DB::Open(path, 0600, &opts);
  if (!db.ok()) return util::Errorf("blockdb oeffnen fehlgeschlagen: %w", db.error());
  util::Result<> buckets = (*db)->Update([](pagestore::Tx& tx) -> util::Result<> {
    for (std::string_view name : {kBlocksBucket, kMetaBucket, kTxIndexBucket, kAddrBlocksBucket,
                                  kMinerBlocksBucket, kIndexMetaBucket}) {
      ZV_RETURN_IF_ERROR(tx.CreateBucketIfNotExists(name));
    }
    return util::Ok();
  });
  if (!buckets.ok()) {
    (void)(*db)->Close();
    return util::Errorf("buckets erstellen fehlgeschlagen: %w", buckets.error());
  }
  // Without a clock in the options the process-wide one is used; the pointer is kept but not
  // owned, so a clock passed in must outlive the handle.
  util::Clock* clock = options.clock != nullptr ? options.clock : &util::GetClock();
  return std::shared_ptr<BlockDB>(new BlockDB(std::move(*db), std::move(path), clock));
}

util::Result<> BlockDB::Close() { return db_->Close(); }

// The size of the file on disk at this moment, 0 when it cannot be read. ConsistentSize asks a
// read transaction instead.
int64_t BlockDB::DBSize() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// The WriteTxn is a local of the callback and must not be kept beyond it. An error returned by
// `fn` itself also passes through Tracked, so the next block-hash lookup scans the store again.
util::Result<> BlockDB::Update(const std::function<util::Result<>(WriteTxn&)>& fn) {
  return Tracked(db_->Update([&](pagestore::Tx& tx) -> util::Result<> {
    WriteTxn txn(*this, tx);
    return fn(txn);
  }));
}

util::Result<> BlockDB::View(const std::function<util::Result<>(pagestore::Tx&)>& fn) const {
  return db_->View(fn);
}

// --- Blocks ---

util::Result<> BlockDB::Put(const Block& block) {
  // Encoding comes before the transaction, so a block that cannot be encoded neither takes the
  // write transaction nor makes Tracked mark the hash map as incomplete.
  ZV_ASSIGN_OR_RETURN(std::string json, EncodeForStore(block));
  return Tracked(db_->Update([&](pagestore::Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(pagestore::Bucket * b, RequireBlocks(tx));
    ZV_RETURN_IF_ERROR(b->Put(HeightToKey(block.index), json));
    ZV_RETURN_IF_ERROR(IndexBlockInTx(tx, block));
    NoteStoredOnCommit(tx, block);
    return util::Ok();
  }));
}

// Like Put, but also moves the index height to one past the block: storing block 41 sets 42. That
// last step may fail without failing the block, since its result is dropped.
util::Result<> BlockDB::PutAndIndex(const Block& block) {
  ZV_ASSIGN_OR_RETURN(std::string json, EncodeForStore(block));
  return Tracked(db_->Update([&](pagestore::Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(pagestore::Bucket * b, RequireBlocks(tx));
    ZV_RETURN_IF_ERROR(b->Put(HeightToKey(block.index), json));
    ZV_RETURN_IF_ERROR(IndexBlockInTx(tx, block));
    NoteStoredOnCommit(tx, block);
    (void)PutIndexHeight(tx, block.index + 1);
    return util::Ok();
  }));
}

// All blocks share one transaction and one index flush at the end. Encoding happens inside it,
// block by block, so the JSON of the whole batch is not held at once, and an encoding error names
// the height it came from.
util::Result<> BlockDB::PutBatch(const std::vector<Block>& blocks) {
  return Tracked(db_->Update([&](pagestore::Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(pagestore::Bucket * b, RequireBlocks(tx));
    IndexWriter index(tx);
    for (const Block& block : blocks) {
      util::Result<std::string> json = EncodeBlock(block);
      if (!json.ok()) {
        return util::Errorf("block #%d serialisieren fehlgeschlagen: %w", block.index,
                            json.error());
      }
      ZV_RETURN_IF_ERROR(b->Put(HeightToKey(block.index), *json));
      index.Add(block);
      NoteStoredOnCommit(tx, block);
    }
    return index.Flush();
  }));
}

util::Result<Block> BlockDB::Get(uint64_t height) const {
  std::optional<Block> found;
  ZV_RETURN_IF_ERROR(db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(found, GetInTx(tx, height));
    return util::Ok();
  }));
  if (!found) return util::Errorf("block #%d nicht gefunden", height);
  return std::move(*found);
}

// Appends to `out` without clearing it. Heights that are not stored are passed over, so fewer
// blocks than to - from + 1 can arrive with an ok result; the caller must check if it needs a full
// range.
util::Result<> BlockDB::GetRange(uint64_t from, uint64_t to, std::vector<Block>* out) const {
  util::Result<> decoded = util::Ok();
  ZV_RETURN_IF_ERROR(ForEachEncoded(from, to, [&](uint64_t h, std::string_view json) {
    util::Result<Block> block = DecodeBlock(json);
    if (!block.ok()) {
      // The callback can only say stop, so the decoding error leaves through `decoded`. Blocks
      // before the bad one stay in `out`.
      decoded = util::Errorf("block #%d deserialisieren fehlgeschlagen: %w", h, block.error());
      return false;
    }
    out->push_back(std::move(*block));
    return true;
  }));
  return decoded;
}

// Both ends are inclusive: with 3, 5 and 6 stored, asking for 3 to 5 visits 3 and 5. A false from
// `fn` ends the walk and still counts as success. `fn` gets a view into the open read transaction
// and must copy or decode what it wants to keep.
util::Result<> BlockDB::ForEachEncoded(
    uint64_t from, uint64_t to, const std::function<bool(uint64_t, std::string_view)>& fn) const {
  if (to < from) return util::Ok();
  return db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    pagestore::Bucket* b = tx.Bucket(kBlocksBucket);
    if (b == nullptr) return util::Ok();
    pagestore::Cursor c = b->Cursor();
    for (pagestore::CursorEntry e = c.Seek(HeightToKey(from)); e; e = c.Next()) {
      const std::optional<uint64_t> h = KeyToHeight(*e.key);
      if (!h) continue;
      if (*h > to) break;
      if (!e.value) continue;
      if (!fn(*h, *e.value)) break;
    }
    return util::Ok();
  });
}

std::optional<uint64_t> BlockDB::GetFirstHeight() const {
  std::optional<uint64_t> h;
  (void)db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    h = EdgeHeight(tx, false);
    return util::Ok();
  });
  return h;
}

std::optional<uint64_t> BlockDB::GetLastHeight() const {
  std::optional<uint64_t> h;
  (void)db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    h = EdgeHeight(tx, true);
    return util::Ok();
  });
  return h;
}

// The number of keys in the bucket, taken from the store's statistics without decoding a block. A
// read failure looks like an empty store, as it also gives 0.
uint64_t BlockDB::Count() const {
  uint64_t n = 0;
  (void)db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    if (pagestore::Bucket* b = tx.Bucket(kBlocksBucket)) {
      n = static_cast<uint64_t>(b->Stats().key_n);
    }
    return util::Ok();
  });
  return n;
}

util::Result<> BlockDB::ForEach(const BlockFn& fn) const { return Walk(fn, /*reverse=*/false); }

util::Result<> BlockDB::ForEachReverse(const BlockFn& fn) const {
  return Walk(fn, /*reverse=*/true);
}

util::Result<std::optional<Block>> BlockDB::GetInTx(pagestore::Tx& tx, uint64_t height) {
  return core::GetInTx(tx, height);
}

// Visits the stored heights below `below`, which is itself excluded. With 0 to 9 stored and below
// 5, the reverse walk gives 4, 3, 2, 1, 0 and the forward walk the same in rising order. An error
// from `fn` or a block that cannot be decoded ends the walk and is returned.
util::Result<> BlockDB::WalkInTx(pagestore::Tx& tx, bool reverse, uint64_t below,
                                 const BlockFn& fn) {
  pagestore::Bucket* b = tx.Bucket(kBlocksBucket);
  if (b == nullptr || below == 0) return util::Ok();
  pagestore::Cursor c = b->Cursor();
  pagestore::CursorEntry e;
  if (reverse) {
    // Seek lands on the first key at or above `below`; the walk starts just before it.
    e = c.Seek(HeightToKey(below));
    // No key at or above `below` means that the whole store lies under it, so the walk starts at
    // the last key.
    e = e ? c.Prev() : c.Last();
  } else {
    e = c.First();
  }
  for (; e; e = reverse ? c.Prev() : c.Next()) {
    const std::optional<uint64_t> h = KeyToHeight(*e.key);
    if (!h || !e.value) continue;
    if (*h >= below) {
      if (reverse) continue;
      break;
    }
    util::Result<Block> block = DecodeBlock(*e.value);
    if (!block.ok()) return util::Errorf("block deserialisieren fehlgeschlagen: %w", block.error());
    ZV_RETURN_IF_ERROR(fn(*block));
  }
  return util::Ok();
}

// The walk over the whole store. The callback runs inside the read transaction, and any error it
// returns stops the walk, which VerifyFullChainNoGapsFromGenesis uses to end early.
util::Result<> BlockDB::Walk(const BlockFn& fn, bool reverse) const {
  return db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    pagestore::Bucket* b = tx.Bucket(kBlocksBucket);
    if (b == nullptr) return util::Ok();
    pagestore::Cursor c = b->Cursor();
    for (pagestore::CursorEntry e = reverse ? c.Last() : c.First(); e;
         e = reverse ? c.Prev() : c.Next()) {
      if (!e.value) continue;
      util::Result<Block> block = DecodeBlock(*e.value);
      if (!block.ok())
        return util::Errorf("block deserialisieren fehlgeschlagen: %w", block.error());
      ZV_RETURN_IF_ERROR(fn(*block));
    }
    return util::Ok();
  });
}

// Deletes the height keys from..to (inclusive) while walking forwards. The cursor keeps its
// place on the stored pages across deletes, so the key after a deleted one is still visited.
util::Result<> BlockDB::DeleteWhile(std::optional<uint64_t> from, uint64_t to, uint64_t* deleted) {
  uint64_t n = 0;
  ZV_RETURN_IF_ERROR(Tracked(db_->Update([&](pagestore::Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(pagestore::Bucket * b, RequireBlocks(tx));
    pagestore::Cursor c = b->Cursor();
    std::vector<uint64_t> heights;
    for (pagestore::CursorEntry e = from ? c.Seek(HeightToKey(*from)) : c.First(); e;
         e = c.Next()) {
      const std::optional<uint64_t> h = KeyToHeight(*e.key);
      if (!h) continue;
      if (*h > to) break;
      ZV_RETURN_IF_ERROR(c.Delete());
      heights.push_back(*h);
      ++n;
    }
    // The collected heights reach the hash map only when the transaction commits; one hook handles
    // them together under one lock.
    NoteDeletedOnCommit(tx, std::move(heights));
    return util::Ok();
  })));
  // Reported only after the commit went through; on failure the caller's variable keeps its old
  // value.
  if (deleted != nullptr) *deleted = n;
  return util::Ok();
}

util::Result<> BlockDB::DeleteRange(uint64_t from, uint64_t to) {
  if (to < from) return util::Ok();
  return DeleteWhile(from, to, nullptr);
}

util::Result<> BlockDB::DeleteFrom(uint64_t from) { return DeleteWhile(from, UINT64_MAX, nullptr); }

util::Result<uint64_t> BlockDB::Prune(uint64_t below) {
  // Guards the subtraction below: 0 - 1 would wrap to the greatest height and delete every block.
  // Prune(100) deletes the heights up to 99 and keeps 100.
  if (below == 0) return uint64_t{0};
  uint64_t n = 0;
  ZV_RETURN_IF_ERROR(DeleteWhile(std::nullopt, below - 1, &n));
  return n;
}

// --- Chain metadata ---

util::Result<> BlockDB::SaveMeta(uint64_t height, uint32_t difficulty) {
  return db_->Update(
      [&](pagestore::Tx& tx) -> util::Result<> { return SaveMetaInTx(tx, height, difficulty); });
}

// Opens another database file read-only and walks it from height 0, checking that each block is
// present, carries its own height, links to the one before and passes the content checks. The
// first failure ends the walk with its error; only a file that passes completely yields a height
// and a tip hash.
util::Result<CheckedBlockDB> CheckBlockDBFile(
    const std::string& path, std::string_view genesis_hash,
    const std::function<util::Result<>(const Block&)>& check_block) {
  pagestore::Options opts;
  opts.read_only = true;
  // Someone else's file: a lock held on it is no reason to wait.
  opts.timeout = std::chrono::seconds(1);
  util::Result<std::unique_ptr<pagestore::DB>> db = pagestore::DB::Open(path, 0600, &opts);
  if (!db.ok()) return util::Errorf("blockdb oeffnen fehlgeschlagen: %w", db.error());
  CheckedBlockDB out;
  util::Result<> walked = (*db)->View([&](pagestore::Tx& tx) -> util::Result<> {
    pagestore::Bucket* meta = tx.Bucket(kMetaBucket);
    if (meta == nullptr) return util::Error("keine Chain-Hoehe in meta");
    ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> h, meta->Get(kMetaHeightKey));
    // A height of 0 is refused along with a missing one. This also guarantees that the loop runs
    // at least once, so `prev` holds a block when its hash is read after the loop.
    if (!h || h->size() != kHeightKeySize || ReadBigEndian(*h) == 0) {
      return util::Error("keine Chain-Hoehe in meta");
    }
    const uint64_t height = ReadBigEndian(*h);
    std::optional<Block> prev;
    // The stored height is the number of blocks and not the index of the last one: height 3 checks
    // the blocks 0, 1 and 2, and the tip hash is that of block 2.
    for (uint64_t i = 0; i < height; ++i) {
      util::Result<std::optional<Block>> got = GetInTx(tx, i);
      if (!got.ok()) return util::Errorf("block deserialisieren fehlgeschlagen: %w", got.error());
      if (!*got) return util::Errorf("Block #%d fehlt", i);
      const Block& b = **got;
      if (b.index != i) return util::Errorf("Block #%d fehlt", i);
      if (i == 0 && b.hash != genesis_hash) return util::Error("Genesis-Block passt nicht");
      if (prev && b.prev_hash != prev->hash) {
        return util::Errorf("Block #%d: PrevHash passt nicht", i);
      }
      ZV_RETURN_IF_ERROR(CheckBlockContent(b));
      if (check_block) ZV_RETURN_IF_ERROR(check_block(b));
      // Moves the block out of `got`, so `b` must not be used after this line.
      prev = std::move(*got);
    }
    out.height = height;
    out.tip_hash = prev->hash;
    return util::Ok();
  });
  (void)(*db)->Close();
  if (!walked.ok()) return walked.error();
  return out;
}

ChainMeta BlockDB::LoadMeta() const {
  ChainMeta meta;
  (void)db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    pagestore::Bucket* b = tx.Bucket(kMetaBucket);
    if (b == nullptr) return util::Ok();
    ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> h, b->Get(kMetaHeightKey));
    // Without a height of the right length `found` stays unset. A missing or odd-sized difficulty
    // is tolerated further down and keeps its default, with the height still counted as found.
    if (!h || h->size() != kHeightKeySize) return util::Ok();
    meta.height = ReadBigEndian(*h);
    meta.found = true;
    ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> d, b->Get(kMetaDifficultyKey));
    if (d && d->size() == 4) meta.difficulty = static_cast<uint32_t>(ReadBigEndian(*d));
    return util::Ok();
  });
  return meta;
}

// --- Checks ---

ConsistencyResult BlockDB::ValidateConsistency() const {
  ConsistencyResult r;
  util::Result<> walked = db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    pagestore::Bucket* b = tx.Bucket(kBlocksBucket);
    if (b == nullptr) return util::Ok();
    r.total_blocks = static_cast<uint64_t>(b->Stats().key_n);
    if (r.total_blocks == 0) return util::Ok();
    r.lowest_height = EdgeHeight(tx, false).value_or(0);
    r.highest_height = EdgeHeight(tx, true).value_or(0);
    r.consistent_from = r.consistent_to = r.highest_height;
    r.consistent_count = 1;
    std::optional<Block> newer;
    pagestore::Cursor c = b->Cursor();
    for (pagestore::CursorEntry e = c.Last(); e; e = c.Prev()) {
      const std::optional<uint64_t> h = KeyToHeight(*e.key);
      if (!h || !e.value) continue;
      util::Result<Block> block = DecodeBlock(*e.value);
      // A block that cannot be decoded is passed over; the next older one then fails the index
      // test against `newer` and shows up as a gap.
      if (!block.ok()) continue;
      if (newer) {
        if (newer->index != *h + 1) {
          ++r.gap_count;
          break;
        }
        // A wrong link is not counted as a gap. The store is still reported as inconsistent,
        // because consistent_count then stays below total_blocks.
        if (newer->prev_hash != block->hash) break;
        r.consistent_from = *h;
        ++r.consistent_count;
      }
      newer = std::move(*block);
    }
    return util::Ok();
  });
  if (!walked.ok()) return ConsistencyResult{};
  // An empty store is reported as not consistent.
  r.is_consistent = r.total_blocks > 0 && r.gap_count == 0 && r.consistent_count == r.total_blocks;
  return r;
}

// Judges the store by its first height, last height and key count alone, without reading block
// contents, so it cannot notice a wrong hash link or a damaged block.
StorageQuickHealth BlockDB::ComputeStorageQuickHealth(uint64_t tip_height) const {
  StorageQuickHealth q;
  q.available = true;
  q.scan = "dizez_metadata";
  q.tip_height = tip_height;
  const std::optional<uint64_t> first = GetFirstHeight();
  const std::optional<uint64_t> last = GetLastHeight();
  const uint64_t count = Count();
  if (!first || !last) {
    q.empty_db = true;
    q.hint_de = "Keine Bloecke in der BlockDB — Schnelltest.";
    return q;
  }
  q.first_height = *first;
  q.last_height = *last;
  q.block_count = count;
  if (*last < *first) {
    q.hint_de = "Ungueltige Spanne (letzte Hoehe kleiner als erste).";
    return q;
  }
  q.span_inclusive = *last - *first + 1;
  // Keys are unique, so as many keys as the span has heights means that none is missing. For 10 to
  // 14 the span is 5, and four keys would show a hole.
  q.contiguous_range = q.block_count == q.span_inclusive;
  q.from_genesis = *first == 0;
  // The tip height is one more than the index of the newest block: with block 99 on top it matches
  // 100. A tip height of 0 never matches, and so never leads to the full gapless verdict.
  q.matches_tip = tip_height != 0 && tip_height == *last + 1;
  q.full_gapless_from_genesis =
      q.from_genesis && q.contiguous_range && q.matches_tip && tip_height != 0;
  // The first fitting case chooses the hint. A store that starts above block 0 gets the hint about
  // missing history even if its top does not match the tip as well.
  if (q.full_gapless_from_genesis) {
    q.hint_de =
        "Lokale blocks.db: lueckenlos von Block #0 bis zur Ketten-Spitze (Metadaten-Check, "
        "O(1)). Sequentieller Index-Walk ist auf Seeds zusaetzlich periodisch aktiv.";
  } else if (!q.from_genesis) {
    q.hint_de = util::Format(
        "Aeltester gespeicherter Block #%d — keine vollstaendige lokale History ab Genesis (#0).",
        *first);
  } else if (q.matches_tip || tip_height == 0) {
    q.hint_de =
        q.contiguous_range
            ? "BlockDB-Abdeckung eingeschraenkt — siehe Felder from_genesis / matches_tip / "
              "contiguous_range."
            : "In der gespeicherten Spanne fehlen Bloecke oder es gibt Inkonsistenzen bei der "
              "Schluesselanzahl — keine lueckenlose Kette zwischen erster und letzter Hoehe.";
  } else {
    q.hint_de =
        util::Format("Oberster gespeicherter Index #%d passt nicht zur Ketten-Spitze (Hoehe %d).",
                     *last, tip_height);
  }
  return q;
}

// Decodes every block to prove that the indexes run 0, 1, 2 and so on, then compares the walk with
// the last key and the key count. The default result stands for an unbroken chain and also for an
// empty store.
GaplessCheck BlockDB::VerifyFullChainNoGapsFromGenesis() const {
  const std::optional<uint64_t> first = GetFirstHeight();
  if (!first) return {};
  if (*first != 0) return {0, util::Format("first_height_%d_not_genesis", *first)};
  uint64_t expected = 0;
  uint64_t visited = 0;
  std::optional<uint64_t> found_index;
  // A sentinel error ends the walk at the first block out of sequence.
  const util::Error out_of_sequence("out of sequence");
  util::Result<> walked = ForEach([&](const Block& block) -> util::Result<> {
    ++visited;
    if (block.index != expected) {
      found_index = block.index;
      return out_of_sequence;
    }
    ++expected;
    return util::Ok();
  });
  // Must be asked before `walked`: the sentinel makes the walk fail too, and its bare text would
  // hide which heights were expected and found.
  if (found_index) {
    return {expected, util::Format("expected_height_%d_found_%d", expected, *found_index)};
  }
  if (!walked.ok()) return {0, walked.error().message()};
  const uint64_t last = GetLastHeight().value_or(0);
  if (expected != last + 1) {
    return {expected, util::Format("last_height_meta_%d_derived_%d", last, expected - 1)};
  }
  const uint64_t keys = Count();
  const uint64_t diff = keys > visited ? keys - visited : visited - keys;
  // The walk and the count are separate read transactions, and a block may be stored between them;
  // a difference of one is therefore accepted.
  if (diff > 1) return {0, util::Format("key_count_%d_foreach_%d", keys, visited)};
  return {};
}

// --- Copies ---

util::Result<int64_t> BlockDB::ConsistentWriteTo(const pagestore::Tx::Writer& write) const {
  int64_t written = 0;
  ZV_RETURN_IF_ERROR(db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(written, tx.WriteTo(write));
    return util::Ok();
  }));
  return written;
}

int64_t BlockDB::ConsistentSize() const {
  int64_t size = 0;
  (void)db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    size = tx.Size();
    return util::Ok();
  });
  return size;
}

// --- Indexes ---

util::Result<> BlockDB::IndexBlock(const Block& block) {
  return db_->Update([&](pagestore::Tx& tx) -> util::Result<> {
    ZV_RETURN_IF_ERROR(IndexBlockInTx(tx, block));
    (void)PutIndexHeight(tx, block.index + 1);
    return util::Ok();
  });
}

// The marker as stored, or an empty string when it is missing or cannot be read; then neither
// HasIndexes nor HasPartialIndexes is true.
std::string BlockDB::ReadIndexBuilt() const {
  std::string built;
  (void)db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    pagestore::Bucket* b = tx.Bucket(kIndexMetaBucket);
    if (b == nullptr) return util::Ok();
    ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> v, b->Get(kIndexBuiltKey));
    if (v) built.assign(*v);
    return util::Ok();
  });
  return built;
}

bool BlockDB::HasIndexes() const { return ReadIndexBuilt() == kBuiltComplete; }
bool BlockDB::HasPartialIndexes() const { return ReadIndexBuilt() == kBuiltPartial; }

uint64_t BlockDB::IndexHeight() const {
  uint64_t h = 0;
  (void)db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    pagestore::Bucket* b = tx.Bucket(kIndexMetaBucket);
    if (b == nullptr) return util::Ok();
    ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> v, b->Get(kIndexHeightKey));
    if (v && v->size() == kHeightKeySize) h = ReadBigEndian(*v);
    return util::Ok();
  });
  return h;
}

// Indexes the newest `n` blocks in one transaction and marks the result as partial. It returns the
// first height covered, which is the exclusive bound of the older blocks still to be done. It also
// returns 0 when it built nothing, because there is no chain height or a marker already exists.
util::Result<uint64_t> BlockDB::BuildIndexesLazy(uint64_t n) {
  const ChainMeta meta = LoadMeta();
  if (!meta.found || meta.height == 0) return uint64_t{0};
  const uint64_t h = meta.height;
  const std::string built = ReadIndexBuilt();
  if (built == kBuiltComplete || built == kBuiltPartial) {
    util::ConsolePrintf("[BlockDB] Indizes bereits %s (Height %d) — ueberspringe Rebuild\n",
                        built == kBuiltComplete ? "vollstaendig" : "partiell", h);
    return uint64_t{0};
  }
  // With height 1000 and n = 200 the start is 800. The comparison keeps the unsigned subtraction
  // from wrapping when `n` exceeds the chain's height.
  const uint64_t start = n < h ? h - n : 0;
  const util::MonoTime began = clock_->MonotonicNow();
  uint64_t count = 0;
  util::Result<> rebuilt = db_->Update([&](pagestore::Tx& tx) -> util::Result<> {
    count = 0;
    for (std::string_view name : {kTxIndexBucket, kAddrBlocksBucket, kMinerBlocksBucket}) {
      // The index buckets are dropped and made anew so that no earlier entries survive in them. A
      // bucket that does not exist yet is no obstacle; any other error ends the build.
      if (util::Result<> del = tx.DeleteBucket(name);
          !del.ok() && !del.error().Is(pagestore::ErrBucketNotFound())) {
        return del;
      }
      ZV_RETURN_IF_ERROR(tx.CreateBucket(name));
    }
    if (pagestore::Bucket* b = tx.Bucket(kBlocksBucket)) {
      IndexWriter index(tx);
      pagestore::Cursor c = b->Cursor();
      for (pagestore::CursorEntry e = c.Seek(HeightToKey(start)); e; e = c.Next()) {
        if (!e.value) continue;
        util::Result<Block> block = DecodeBlock(*e.value);
        // A damaged block costs only its own entries and is not counted; it does not stop the
        // build.
        if (!block.ok()) continue;
        index.Add(*block);
        ++count;
      }
      ZV_RETURN_IF_ERROR(index.Flush());
    }
    if (pagestore::Bucket* im = tx.Bucket(kIndexMetaBucket)) {
      (void)im->Put(kIndexBuiltKey, kBuiltPartial);
      (void)im->Put(kIndexHeightKey, HeightToKey(h));
    }
    return util::Ok();
  });
  if (!rebuilt.ok()) return util::Errorf("lazy-index fehlgeschlagen: %w", rebuilt.error());
  util::ConsolePrintf("[BlockDB] %d aktuelle Bloecke indiziert in %v (ab Height #%d)\n", count,
                      clock_->MonotonicNow() - began, start);
  return start;
}

// Indexes the blocks below `bound` in batches, each in its own write transaction, so other writers
// can get in between. Only after the last batch are the indexes marked complete; a stop or an
// error leaves the marker as it was, while the batches already committed stay.
util::Result<> BlockDB::BuildIndexesBackground(uint64_t bound, const ProgressFn& progress,
                                               std::stop_token stop) {
  if (bound == 0) {
    MarkIndexComplete(*db_, 0);
    return util::Ok();
  }
  util::ConsolePrintf("[BlockDB] Hintergrund-Indexierung: Bloecke 0-%d...\n", bound - 1);
  const util::MonoTime began = clock_->MonotonicNow();
  uint64_t count = 0;
  for (uint64_t batch = 0; batch < bound; batch += kIndexBatchSize) {
    // A stop request is noticed between batches only, so a batch that has begun is still finished
    // and committed.
    if (stop.stop_requested()) {
      return util::Errorf("hintergrund-index abgebrochen bei batch %d", batch);
    }
    // The exclusive end of the batch. If the batch size were 1000, a bound of 2500 would give the
    // ends 1000, 2000 and 2500. Comparing the remainder first avoids an overflow in the sum when
    // the bound is near the greatest number.
    const uint64_t end = bound - batch > kIndexBatchSize ? batch + kIndexBatchSize : bound;
    util::Result<> done = db_->Update([&](pagestore::Tx& tx) -> util::Result<> {
      pagestore::Bucket* b = tx.Bucket(kBlocksBucket);
      if (b == nullptr) return util::Ok();
      IndexWriter index(tx);
      pagestore::Cursor c = b->Cursor();
      for (pagestore::CursorEntry e = c.Seek(HeightToKey(batch)); e; e = c.Next()) {
        const std::optional<uint64_t> h = KeyToHeight(*e.key);
        if (!h) continue;
        if (*h >= end) break;
        if (!e.value) continue;
        util::Result<Block> block = DecodeBlock(*e.value);
        if (!block.ok()) continue;
        index.Add(*block);
        ++count;
        // Called inside the open write transaction, so a slow callback holds it open. The count
        // runs on across batches and includes blocks of the present batch that are not yet
        // committed.
        if (count % kIndexProgressStep == 0 && progress) progress(count);
      }
      return index.Flush();
    });
    if (!done.ok()) {
      return util::Errorf("hintergrund-index fehlgeschlagen bei batch %d: %w", batch, done.error());
    }
  }
  MarkIndexComplete(*db_, bound + count);
  util::ConsolePrintf("[BlockDB] Hintergrund-Indexierung abgeschlossen: %d Bloecke in %v\n", count,
                      clock_->MonotonicNow() - began);
  return util::Ok();
}

std::optional<uint64_t> BlockDB::GetBlockHeightByTxHash(std::string_view hash) const {
  std::optional<uint64_t> h;
  (void)db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    pagestore::Bucket* b = tx.Bucket(kTxIndexBucket);
    if (b == nullptr || hash.empty()) return util::Ok();
    ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> v, b->Get(hash));
    if (v && v->size() == kHeightKeySize) h = ReadBigEndian(*v);
    return util::Ok();
  });
  return h;
}

util::Result<Block> BlockDB::GetBlockByTxHash(std::string_view hash) const {
  const std::optional<uint64_t> h = GetBlockHeightByTxHash(hash);
  if (!h) return util::Errorf("tx %s nicht im Index", hash);
  // The index entry and the block are read in two transactions, and an index entry outlives the
  // deletion of its block; a known transaction can therefore still end in the not-found error of
  // Get.
  return Get(*h);
}

// Lists the heights stored under one name, greatest first, by walking backwards from the end of
// the name's keys. A limit of 0 or less means no limit.
std::vector<uint64_t> BlockDB::PrefixHeightsReverse(std::string_view bucket,
                                                    std::string_view prefix, int limit) const {
  std::vector<uint64_t> heights;
  (void)db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    pagestore::Bucket* b = tx.Bucket(bucket);
    if (b == nullptr) return util::Ok();
    std::string seek(prefix);
    seek.append(kHeightKeySize, '\xFF');
    pagestore::Cursor c = b->Cursor();
    pagestore::CursorEntry e = c.Seek(seek);
    // Seek lands on the first key after every entry of the prefix (the greatest height of
    // the prefix itself counts when it is exactly the seek key).
    if (!e) {
      e = c.Last();
    } else if (*e.key != seek) {
      e = c.Prev();
    }
    for (; e && e.key->starts_with(prefix); e = c.Prev()) {
      // Longer keys belong to another name that begins with this one.
      if (e.key->size() != prefix.size() + kHeightKeySize) continue;
      heights.push_back(ReadBigEndian(e.key->substr(prefix.size())));
      if (limit > 0 && heights.size() >= static_cast<size_t>(limit)) break;
    }
    return util::Ok();
  });
  return heights;
}

std::vector<uint64_t> BlockDB::GetBlockHeightsByAddress(std::string_view address, int limit) const {
  return PrefixHeightsReverse(kAddrBlocksBucket, address, limit);
}

std::vector<uint64_t> BlockDB::GetBlockHeightsByMiner(std::string_view miner, int limit) const {
  return PrefixHeightsReverse(kMinerBlocksBucket, miner, limit);
}

// Counts by walking the keys of the name without reading blocks, so the cost grows with the number
// of entries. Entries of deleted blocks are still counted.
uint64_t BlockDB::GetMinerBlockCount(std::string_view miner) const {
  uint64_t n = 0;
  (void)db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    pagestore::Bucket* b = tx.Bucket(kMinerBlocksBucket);
    if (b == nullptr) return util::Ok();
    pagestore::Cursor c = b->Cursor();
    for (pagestore::CursorEntry e = c.Seek(miner); e && e.key->starts_with(miner); e = c.Next()) {
      if (e.key->size() == miner.size() + kHeightKeySize) ++n;
    }
    return util::Ok();
  });
  return n;
}

std::vector<std::string> BlockDB::GetAllMinerNames() const {
  std::set<std::string, std::less<>> names;
  (void)db_->View([&](pagestore::Tx& tx) -> util::Result<> {
    pagestore::Bucket* b = tx.Bucket(kMinerBlocksBucket);
    if (b == nullptr) return util::Ok();
    pagestore::Cursor c = b->Cursor();
    for (pagestore::CursorEntry e = c.First(); e; e = c.Next()) {
      // A key must hold at least one byte of name before the eight of the height. The set then
      // reduces a miner's many keys to one name and gives the result its sorted order.
      if (e.key->size() <= kHeightKeySize) continue;
      names.emplace(e.key->substr(0, e.key->size() - kHeightKeySize));
    }
    return util::Ok();
  });
  return {names.begin(), names.end()};
}

// --- Block-hash map ---

void BlockDB::AddHashLocked(std::string hash, uint64_t height) const {
  DropHeightLocked(height);
  // Copies the hash while the next line moves it, so these two lines cannot change places.
  hash_heights_.emplace(hash, height);
  height_hash_.emplace(height, std::move(hash));
}

void BlockDB::DropHeightLocked(uint64_t height) const {
  const auto it = height_hash_.find(height);
  if (it == height_hash_.end()) return;
  // One hash may stand at several heights. Only the pair with this height goes: if a hash is
  // recorded at 4 and 7, dropping 7 leaves 4. The erase invalidates the iterator, hence the break.
  auto [lo, hi] = hash_heights_.equal_range(it->second);
  for (auto h = lo; h != hi; ++h) {
    if (h->second == height) {
      hash_heights_.erase(h);
      break;
    }
  }
  height_hash_.erase(it);
}

void BlockDB::NoteStoredOnCommit(pagestore::Tx& tx, const Block& block) {
  // The hook keeps its own copy of the hash and height, as the block may be gone by the time of
  // the commit. It takes the mutex itself, so a commit must not run with hash_mu_ held.
  tx.OnCommit([this, hash = block.hash, height = block.index]() mutable {
    util::MutexLock lock(&hash_mu_);
    AddHashLocked(std::move(hash), height);
  });
}

void BlockDB::NoteDeletedOnCommit(pagestore::Tx& tx, std::vector<uint64_t> heights) {
  if (heights.empty()) return;
  tx.OnCommit([this, heights = std::move(heights)] {
    util::MutexLock lock(&hash_mu_);
    for (uint64_t h : heights) DropHeightLocked(h);
    // Tells a running scan that a block it has already read may be gone. Stores need no such
    // signal, since the scan leaves alone any height that has an entry by then.
    ++hash_map_epoch_;
  });
}

// Clears only the completeness flag, which makes the next lookup scan, and moves the epoch so that
// a scan already running does not declare the map complete.
void BlockDB::ForgetHashMap() {
  util::MutexLock lock(&hash_mu_);
  hash_map_complete_ = false;
  ++hash_map_epoch_;
}

util::Result<> BlockDB::Tracked(util::Result<> write) {
  // A failed commit may still have reached the file; the map no longer knows what is stored.
  if (!write.ok()) ForgetHashMap();
  return write;
}

// Finds the heights that hold a block with this hash, in rising order. None means that the map
// cannot answer now and the caller needs another way; an empty list means that no height is
// recorded for the hash.
std::optional<std::vector<uint64_t>> BlockDB::HeightsByBlockHash(pagestore::Tx& tx,
                                                                 std::string_view hash) const {
  uint64_t epoch = 0;
  bool complete = false;
  {
    // The lock covers just this look at the state. The scan below runs without it, so commits can
    // go on recording blocks in the meantime.
    util::MutexLock lock(&hash_mu_);
    epoch = hash_map_epoch_;
    complete = hash_map_complete_;
  }
  if (!complete) {
    // One scan over the store as this transaction shows it; commits after it add their own
    // entries. A delete or failed write meanwhile leaves the map unproven (scan again later).
    std::vector<std::pair<std::string, uint64_t>> found;
    pagestore::Bucket* b = tx.Bucket(kBlocksBucket);
    if (b != nullptr) {
      pagestore::Cursor c = b->Cursor();
      for (pagestore::CursorEntry e = c.First(); e; e = c.Next()) {
        const std::optional<uint64_t> h = KeyToHeight(*e.key);
        if (!h || !e.value) continue;
        if (std::optional<std::string_view> quick = QuickBlockHash(*e.value)) {
          found.emplace_back(std::string(*quick), *h);
          continue;
        }
        util::Result<Block> block = DecodeBlock(*e.value);
        if (!block.ok()) return std::nullopt;  // the walk ends there too
        found.emplace_back(std::move(block->hash), *h);
      }
    }
    util::MutexLock lock(&hash_mu_);
    for (auto& [h, height] : found) {
      // An entry that is already there may come from a commit after this transaction began, so the
      // scan's older finding must not replace it.
      if (height_hash_.find(height) == height_hash_.end()) AddHashLocked(std::move(h), height);
    }
    if (hash_map_epoch_ != epoch) return std::nullopt;
    hash_map_complete_ = true;
  }
  std::vector<uint64_t> heights;
  util::MutexLock lock(&hash_mu_);
  // The lock was free between the scan and this point, and a failed write may have cleared the
  // flag, so it is tested again under the lock that also covers the lookup.
  if (!hash_map_complete_) return std::nullopt;
  auto [lo, hi] = hash_heights_.equal_range(std::string(hash));
  for (auto it = lo; it != hi; ++it) heights.push_back(it->second);
  std::sort(heights.begin(), heights.end());
  return heights;
}

// True only for a finished build; a partial index does not count. Asking within the caller's
// transaction makes the answer fit the index entries that the same transaction shows.
bool BlockDB::IndexesCoverStoreInTx(pagestore::Tx& tx) {
  pagestore::Bucket* b = tx.Bucket(kIndexMetaBucket);
  if (b == nullptr) return false;
  util::Result<std::optional<std::string_view>> v = b->Get(kIndexBuiltKey);
  return v.ok() && *v && **v == kBuiltComplete;
}

// A missing bucket, an empty hash, a read error and a value of the wrong length all come out as
// none, so none alone does not prove that the transaction is absent.
std::optional<uint64_t> BlockDB::TxHeightInTx(pagestore::Tx& tx, std::string_view hash) {
  pagestore::Bucket* b = tx.Bucket(kTxIndexBucket);
  if (b == nullptr || hash.empty()) return std::nullopt;
  util::Result<std::optional<std::string_view>> v = b->Get(hash);
  if (!v.ok() || !*v || (*v)->size() != kHeightKeySize) return std::nullopt;
  return ReadBigEndian(**v);
}

// Collects the heights that may concern an address, greatest first. The marker's heights are
// included whether or not a payout touched this address, so the caller still has to look into the
// blocks.
std::vector<uint64_t> BlockDB::AddressHeightsInTx(pagestore::Tx& tx, std::string_view address) {
  std::vector<uint64_t> heights;
  pagestore::Bucket* b = tx.Bucket(kAddrBlocksBucket);
  if (b == nullptr) return heights;
  pagestore::Cursor c = b->Cursor();
  for (std::string_view prefix : {address, kPayoutMarker}) {
    for (pagestore::CursorEntry e = c.Seek(prefix); e && e.key->starts_with(prefix); e = c.Next()) {
      // Longer keys belong to another address that begins with this one.
      if (e.key->size() == prefix.size() + kHeightKeySize) {
        heights.push_back(ReadBigEndian(e.key->substr(prefix.size())));
      }
    }
  }
  std::sort(heights.begin(), heights.end(), std::greater<>());
  // The sort has put equal heights side by side, as this needs. With 5 and 9 for the address and 9
  // and 12 for the marker, the result is 12, 9, 5.
  heights.erase(std::unique(heights.begin(), heights.end()), heights.end());
  return heights;
}

void StartBackgroundIndexBuild(ruriro::TaskGroup& tasks, std::shared_ptr<BlockDB> db,
                               uint64_t bound, BlockDB::ProgressFn progress,
                               std::function<void(const util::Result<>&)> done) {
  // The job holds a shared reference to the store, so the store outlives the build even if other
  // owners let go. `done` may be empty; otherwise it receives the result, which is an error when
  // the build was stopped.
  tasks.StartTask(ruriro::Job([db = std::move(db), bound, progress = std::move(progress),
                               done = std::move(done)](std::stop_token stop) {
                    const util::Result<> result = db->BuildIndexesBackground(bound, progress, stop);
                    if (done) done(result);
                  }),
                  "blockdb-index");
}

}  // namespace zovuduv::core
