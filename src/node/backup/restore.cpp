/*
 * Rebuilds a block database from a folder of chunk files, either by appending to what it holds or
 * by filling an empty one. Both ways choose the file names with the help of the folder's meta
 * record, then let a read-ahead stage load and check chunks on several threads while the calling
 * thread takes them in name order, links them and writes batches. A chunk is checked on its own
 * first; how it joins the chain before it is decided on the calling thread. The automatic entry
 * point decides whether a nearly empty database should be restored at all, and also brings back
 * the state snapshot.
 */
#include "node/backup/restore.h"

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/block/genesis.h"
#include "logging/logger.h"
#include "node/backup/backup_meta.h"
#include "node/backup/chunk_files.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

pagestore::Env* EnvOf(const RestoreOptions& o) {
  return o.env != nullptr ? o.env : pagestore::Env::Default();
}

// The chunk names a restore takes, in name order (height order for the written names).
util::Result<std::vector<std::string>> SelectChunks(pagestore::Env* env, const std::string& dir,
                                                    std::string_view tag) {
  util::Result<std::vector<std::string>> names = env->ListDir(dir);
  if (!names.ok())
    return util::Errorf("backup-verzeichnis lesen fehlgeschlagen: %w", names.error());
  const std::optional<BackupMeta> meta = LoadBackupMetaFromBackupDir(env, dir);
  // Without a readable record the limit is 0, which means no limit, and no file counts as corrupt.
  const uint64_t limit = meta ? meta->last_backup_height : 0;
  const std::set<std::string> corrupt =
      meta ? std::set<std::string>(meta->corrupt_files.begin(), meta->corrupt_files.end())
           : std::set<std::string>();
  std::vector<std::string> kept;
  for (std::string& name : *names) {
    if (!IsChunkFileName(name)) continue;
    if (corrupt.contains(name)) {
      logging::Warn(logging::kCatManager, kBackupLogComponent, "%s: überspringe korrupte Datei %s",
                    tag, name);
      continue;
    }
    const std::optional<ChunkRange> r = ParseBackupBlocksFileRange(name);
    // A chunk is skipped whole when it ends above the limit: with a limit of 39, 30–39 is taken
    // and 35–44 is not. A name without a valid range is kept here, so that ReadChunk reports it as
    // an error instead of the file vanishing from the restore unnoticed.
    if (limit > 0 && r && r->end > limit) {
      logging::Warn(logging::kCatManager, kBackupLogComponent,
                    "%s: überspringe Backup-Datei ausserhalb aktiver Meta-Hoehe #%d: %s", tag,
                    limit, name);
      continue;
    }
    kept.push_back(std::move(name));
  }
  // Text order equals height order because written names are padded with zeros. An unpadded
  // "blocks_5-5" would sort after "blocks_0000000010-0000000019".
  std::sort(kept.begin(), kept.end());
  return kept;
}

// What the continuity rule leaves out: each hash recomputes, and a chain that starts at 0
// starts with this phase's genesis block.
util::Result<> CheckBlocks(const std::vector<core::Block>& blocks) {
  for (const core::Block& b : blocks) {
    if (!b.IsValid()) return util::Errorf("Block #%d: Hash stimmt nicht", b.index);
  }
  // This applies to a chunk that begins at height 0; later chunks are tied to genesis through the
  // links that the restore functions check.
  if (!blocks.empty() && blocks.front().index == 0 &&
      blocks.front().hash != core::GenesisBlockHash()) {
    return util::Error("Genesis-Block #0 gehoert nicht zur aktuellen Netzwerk-Phase");
  }
  return util::Ok();
}

// Reads one chunk and proves it sound on its own, in the order file, name, continuity, hashes; the
// first failure decides the error. *range is set on success alone. The continuity rule refuses an
// empty chunk, so callers may use front() and back() on a successful result.
util::Result<std::vector<core::Block>> ReadChunk(pagestore::Env* env, const std::string& dir,
                                                 const std::string& name, ChunkRange* range,
                                                 bool long_name_error) {
  util::Result<std::vector<core::Block>> blocks = ReadBlocksGzip(env, dir + "/" + name);
  if (!blocks.ok()) {
    return util::Errorf("backup-datei %s lesen fehlgeschlagen: %w", name, blocks.error());
  }
  const std::optional<ChunkRange> r = ParseBackupBlocksFileRange(name);
  if (!r) {
    return long_name_error ? util::Errorf(
                                 "backup-datei %s: ungültiger Dateiname (erwarte "
                                 "blocks_START-END.json.gz)",
                                 name)
                           : util::Errorf("backup-datei %s: ungültiger Dateiname", name);
  }
  util::Result<> rule = VerifyBackupChunkContinuity(*blocks, r->start, r->end);
  // The hashes are recomputed only for a run that already has the right heights and links.
  if (rule.ok()) rule = CheckBlocks(*blocks);
  if (!rule.ok()) return util::Errorf("restore %s: chunk ungültig: %w", name, rule.error());
  *range = *r;
  return blocks;
}

// Reads and checks the chunks ahead of the writer: a window of kReadAhead chunks at a time on up
// to kReadThreads threads (joined before Next returns), handed out in order. A chunk read ahead
// of a fault only costs the reading.
class ChunkReadAhead {
 public:
  static constexpr size_t kReadAhead = 64;
  static constexpr size_t kReadThreads = 4;

  ChunkReadAhead(pagestore::Env* env, const std::string& dir, std::vector<std::string> names,
                 bool long_name_error)
      : env_(env), dir_(dir), names_(std::move(names)), long_name_error_(long_name_error) {}

  const std::vector<std::string>& names() const { return names_; }

  // The blocks of names()[i] for i = 0, 1, ... in turn; as ReadChunk.
  util::Result<std::vector<core::Block>> Next(ChunkRange* range) {
    // Both start at 0, so the first call fills the first window. With 130 names the windows hold
    // 64, 64 and 2 chunks.
    if (next_ == window_end_) Fill();
    Slot& slot = window_[next_ - window_begin_];
    ++next_;
    *range = slot.range;
    // The blocks are moved out, so a slot is good for one call and its memory passes to the
    // caller.
    return std::move(*slot.blocks);
  }

 private:
  struct Slot {
    // Empty until the thread that owns the slot has stored its result, be it blocks or an error.
    std::optional<util::Result<std::vector<core::Block>>> blocks;
    ChunkRange range;
  };

  void Fill() {
    window_begin_ = next_;
    window_end_ = std::min(names_.size(), next_ + kReadAhead);
    window_.clear();
    // The slots are created before a thread starts and the vector does not grow while they run, so
    // the references into it stay valid.
    window_.resize(window_end_ - window_begin_);
    const size_t threads = std::min(kReadThreads, window_.size());
    // Each slot is written by one thread only.
    auto slice = [&](size_t t) {
      // Threads take slots in strides: with four of them, thread 1 reads slots 1, 5, 9 and so on.
      // No two share a slot, so no lock is needed.
      for (size_t i = t; i < window_.size(); i += threads) {
        window_[i].blocks =
            ReadChunk(env_, dir_, names_[window_begin_ + i], &window_[i].range, long_name_error_);
      }
    };
    // Declared after the lambda and the thread count it refers to, so the helpers are joined
    // before those go out of scope.
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(slice, t);
    // The calling thread does the first share itself, so a window of one chunk starts no helper.
    slice(0);
  }  // joined

  pagestore::Env* const env_;
  const std::string dir_;
  // Constant for the life of the reader, so the threads can read it at the same time, and
  // references from names() hold while the caller loops.
  const std::vector<std::string> names_;
  const bool long_name_error_;
  size_t next_ = 0;
  size_t window_begin_ = 0;
  size_t window_end_ = 0;
  std::vector<Slot> window_;
};

// The meta record of the database: the number of blocks and the tip's difficulty.
void SaveDbMeta(core::BlockDB& db) {
  const std::optional<uint64_t> last = db.GetLastHeight();
  // An empty database keeps the meta record it has.
  if (!last) return;
  util::Result<core::Block> tip = db.Get(*last);
  if (!tip.ok()) return;
  (void)db.SaveMeta(*last + 1, static_cast<uint32_t>(tip->difficulty));
}

}  // namespace

// Runs the chain forward from the database's tip: the variables tip and tip_hash describe the end
// of the pending blocks, which may be ahead of what is written. Chunks that overlap the tip are
// trimmed to their new part. All ends after the selection of names pass through flush, so checked
// blocks are not lost to a later bad chunk.
RestoreResult RestoreFromBackup(const std::string& dir, core::BlockDB& db,
                                const RestoreOptions& options) {
  pagestore::Env* env = EnvOf(options);
  RestoreResult out;
  util::Result<std::vector<std::string>> names = SelectChunks(env, dir, "RESTORE");
  if (!names.ok()) {
    out.status = names.error();
    return out;
  }
  // The tip as it will be once the pending blocks are written; its hash is read when first
  // needed.
  std::optional<uint64_t> tip = db.GetLastHeight();
  std::optional<std::string> tip_hash;
  std::vector<core::Block> pending;
  std::string pending_last;  // the chunk the newest pending blocks came from
  auto flush = [&]() -> util::Result<> {
    // fail and the end of the loop call this whether or not something is waiting.
    if (pending.empty()) return util::Ok();
    if (util::Result<> put = db.PutBatch(pending); !put.ok()) {
      return util::Errorf("bloecke aus %s schreiben fehlgeschlagen: %w", pending_last, put.error());
    }
    if (options.on_batch) options.on_batch(pending.size());
    out.written += pending.size();
    // Reached after a commit only, so after a failed write the blocks are still held, and the
    // flush inside fail tries them once more.
    pending.clear();
    return util::Ok();
  };
  // What was checked before a fault still lands, as the error's caller is told.
  auto fail = [&](util::Error e) {
    util::Result<> flushed = flush();
    // A write error at this point takes the place of the error passed in.
    out.status = flushed.ok() ? util::Result<>(std::move(e)) : flushed;
    if (out.written > 0) SaveDbMeta(db);
    return out;
  };
  // The chunks to read: those the database (with the chunks before them) does not reach beyond.
  std::vector<std::string> todo;
  {
    // With a tip of 25 and chunks of ten, 0–9 and 10–19 are not even opened, while 20–29 is read
    // for #26 to #29. Names without a range stay in the list, so that reading them brings up their
    // error.
    std::optional<uint64_t> reach = tip;
    for (std::string& name : *names) {
      const std::optional<ChunkRange> r = ParseBackupBlocksFileRange(name);
      if (reach && r && r->end <= *reach) continue;
      if (r) reach = r->end;
      todo.push_back(std::move(name));
    }
  }
  ChunkReadAhead reader(env, dir, std::move(todo), true);
  for (const std::string& name : reader.names()) {
    ChunkRange range;
    util::Result<std::vector<core::Block>> blocks = reader.Next(&range);
    if (!blocks.ok()) return fail(blocks.error());
    std::vector<core::Block> take;
    if (tip) {
      if (range.start > *tip) {
        // With a tip of #19 the next chunk may start at #20; a start at #30 would leave a hole in
        // the chain.
        if (range.start != *tip + 1) {
          return fail(
              util::Errorf("restore %s: Reihenfolge/Luecke — DB-Spitze #%d, Datei beginnt #%d",
                           name, *tip, range.start));
        }
        take = std::move(*blocks);
      } else {
        for (core::Block& b : *blocks) {
          // Heights the chain already has are dropped; the link check below then ties the first
          // new block to the tip.
          if (b.index > *tip) take.push_back(std::move(b));
        }
        // The code below needs at least one block for front() and back().
        if (take.empty()) continue;
      }
      // Read from the database once. Later the tip may be a pending block that the database does
      // not have yet, so its hash is carried along instead.
      if (!tip_hash) {
        util::Result<core::Block> prev = db.Get(*tip);
        if (!prev.ok()) {
          return fail(util::Errorf("restore %s: Vorgaenger #%d nicht lesbar: %v", name, *tip,
                                   prev.error()));
        }
        tip_hash = prev->hash;
      }
      if (take.front().prev_hash != *tip_hash) {
        return fail(util::Errorf("restore %s: PrevHash passt nicht zu DB-Tip #%d", name, *tip));
      }
    } else {
      // Without a tip there is nothing to link to, so the chain has to begin at height 0.
      if (range.start != 0) {
        return fail(util::Errorf("restore %s: leere DB erwartet Genesis #%d, habe #%d", name, 0,
                                 range.start));
      }
      take = std::move(*blocks);
    }
    tip = take.back().index;
    tip_hash = take.back().hash;
    pending_last = name;
    for (core::Block& b : take) pending.push_back(std::move(b));
    // Tested after a whole chunk was added, so a batch can exceed the limit: 990 pending blocks
    // and a chunk of 20 make one transaction of 1,010.
    if (pending.size() >= kTipRestoreBatch) {
      if (util::Result<> put = flush(); !put.ok()) return fail(put.error());
    }
  }
  if (util::Result<> put = flush(); !put.ok()) return fail(put.error());
  if (out.written > 0) SaveDbMeta(db);
  return out;
}

// Stricter than RestoreFromBackup: the chunks must follow one another exactly from height 0, and
// an overlap is an error, not trimmed. An error drops the open batch but leaves committed ones in
// place, so the caller has to discard the database or deal with a partial one.
RestoreResult RestoreFromBackupFast(const std::string& dir, core::BlockDB* db,
                                    const RestoreOptions& options) {
  RestoreResult out;
  if (db == nullptr) {
    out.status = util::Error("keine BlockDB");
    return out;
  }
  if (const uint64_t n = db->Count(); n > 0) {
    out.status =
        util::Errorf("RestoreFromBackupFast: Ziel-DB muss leer sein (aktuell %d Bloecke)", n);
    return out;
  }
  pagestore::Env* env = EnvOf(options);
  util::Result<std::vector<std::string>> names = SelectChunks(env, dir, "RESTORE-FAST");
  if (!names.ok()) {
    out.status = names.error();
    return out;
  }
  uint64_t next = 0;
  // A copy of the last block taken, not a pointer into the batch, because the batch is cleared by
  // a flush while the next chunk still has to link to it.
  std::optional<core::Block> prev;
  std::vector<core::Block> batch;
  // Has no test for an empty batch; both callers make sure there is something to write.
  auto flush = [&]() -> util::Result<> {
    ZV_RETURN_IF_ERROR(db->PutBatch(batch));
    if (options.on_batch) options.on_batch(batch.size());
    out.written += batch.size();
    batch.clear();
    return util::Ok();
  };
  ChunkReadAhead reader(env, dir, std::move(*names), false);
  for (const std::string& name : reader.names()) {
    ChunkRange range;
    util::Result<std::vector<core::Block>> blocks = reader.Next(&range);
    if (!blocks.ok()) {
      out.status = blocks.error();
      return out;
    }
    // After 0–9 the next start must be 10, so both 5–14 and 20–29 are refused here.
    if (range.start != next) {
      out.status = util::Errorf("restore %s: erwarte Block #%d, habe #%d", name, next, range.start);
      return out;
    }
    if (prev && blocks->front().prev_hash != prev->hash) {
      out.status = util::Errorf("restore %s: PrevHash passt nicht zu Block #%d", name, prev->index);
      return out;
    }
    for (core::Block& b : *blocks) {
      next = b.index + 1;
      batch.push_back(std::move(b));
      // Copied from the batch because b has just been moved from, and before the flush below
      // empties the batch.
      prev = batch.back();
      // Batches ignore chunk borders: with chunks of 100 blocks, the first write happens halfway
      // through the third. That chunk was fully checked beforehand.
      if (batch.size() == kFastRestoreBatch) {
        if (util::Result<> put = flush(); !put.ok()) {
          out.status = util::Errorf("PutBatch: %w", put.error());
          return out;
        }
      }
    }
  }
  if (!batch.empty()) {
    if (util::Result<> put = flush(); !put.ok()) {
      out.status = put.error();
      return out;
    }
  }
  if (out.written > 0) SaveDbMeta(*db);
  return out;
}

// After a failed restore the result tells whether some blocks landed; after one without an error
// it is true. The snapshot is a best effort: failing to read or write it does not change the
// result.
bool AutoRestoreFromBackupIfNeeded(const std::string& dir, core::BlockDB& db,
                                   const RestoreOptions& options) {
  pagestore::Env* env = EnvOf(options);
  const uint64_t count = db.Count();
  // A database of exactly 50 blocks still qualifies; one of 51 is left alone.
  if (count > kAutoRestoreMaxBlocks) return false;
  const std::optional<BackupMeta> meta = LoadBackupMetaFromBackupDir(env, dir);
  // Stricter than the restore itself, which would also run without a record: here the record must
  // exist and name a height.
  if (!meta || meta->last_backup_height == 0) return false;
  logging::Info(logging::kCatManager, kBackupLogComponent,
                "AUTO-RESTORE: DB leer (%d Blöcke), Backup verfügbar bis #%d — starte "
                "automatischen Restore...",
                count, meta->last_backup_height);
  const RestoreResult r = RestoreFromBackup(dir, db, options);
  if (!r.status.ok()) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "AUTO-RESTORE fehlgeschlagen: %v (nach %d wiederhergestellten Blöcken)",
                  r.status.error(), r.written);
    return r.written > 0;
  }
  logging::Info(logging::kCatManager, kBackupLogComponent,
                "✅ AUTO-RESTORE: %d Blöcke erfolgreich aus Backup geladen (bis #%d)", r.written,
                db.GetLastHeight().value_or(0));
  const std::string target = pagestore::DirName(db.Path()) + "/state_snapshot.json";
  // A snapshot that is already beside the database is kept, not overwritten.
  if (!env->Stat(target).value_or(std::nullopt)) {
    util::Result<std::string> snap = ReadGzip(env, dir + "/" + std::string(kBackupSnapshotFile));
    if (snap.ok() && WriteFileDurably(env, target, *snap, 0644).ok()) {
      logging::Info(logging::kCatManager, kBackupLogComponent,
                    "AUTO-RESTORE: State-Snapshot aus Backup restauriert → Balances erhalten");
    }
  }
  return true;
}

}  // namespace zovuduv::node
