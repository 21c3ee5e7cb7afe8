/*
 * Keeps a gzip copy of a chain as chunk files named by block range, with a JSON record of how far
 * the copy reaches. Construction moves files over from the older folder, then loads the record and
 * lowers it to what the chunk files cover. A backup run first rewinds to where chain and files
 * agree, builds new chunks in memory, writes them durably, removes the old ones they overlap and
 * saves the record last. The record, the remembered tip hash and the flags are shared under mu_,
 * which public methods take and the Locked helpers expect to be held.
 */
#include "node/backup/backup_store.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/blockdb/blockdb.h"
#include "core/snapshot/snapshot.h"
#include "logging/logger.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

std::string JoinNames(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// RFC 3339 to the second, or "" for the zero time.
std::string StatusTime(const util::TimeWithOffset& t) {
  if (t.IsZero()) return {};
  util::TimeWithOffset s = t;
  // Cuts the fraction instead of rounding, on a copy, so the record itself keeps its full
  // precision.
  s.nanos = 0;
  return util::FormatRFC3339Nano(s);
}

// An empty list becomes null, not []; readers of the status have to accept both types.
boost::json::value StringsOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  boost::json::array a;
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

boost::json::value SamplesOrNull(const std::vector<BackupVerifyDebugSample>& list) {
  if (list.empty()) return nullptr;
  boost::json::array a;
  for (const BackupVerifyDebugSample& s : list) {
    boost::json::object o;
    if (!s.file.empty()) o["file"] = s.file;
    // Height is written even when it is 0, because block 0 is a valid sample. The optional texts
    // and the two local heights are left out when empty or 0.
    o["height"] = s.height;
    if (!s.reason.empty()) o["reason"] = s.reason;
    if (!s.backup_hash_prefix.empty()) o["backup_hash_prefix"] = s.backup_hash_prefix;
    if (!s.seed_hash_prefix.empty()) o["seed_hash_prefix"] = s.seed_hash_prefix;
    if (!s.local_hash_prefix.empty()) o["local_hash_prefix"] = s.local_hash_prefix;
    if (s.local_chain_height != 0) o["local_chain_height"] = s.local_chain_height;
    if (s.local_db_last_height != 0) o["local_db_last_height"] = s.local_db_last_height;
    o["local_db_has_block"] = s.local_db_has_block;
    if (!s.local_db_error.empty()) o["local_db_error"] = s.local_db_error;
    a.emplace_back(std::move(o));
  }
  return a;
}

}  // namespace

// The folder is derived from the data_dir_ member, as the option has been moved from by then;
// data_dir_ must therefore stay declared before dir_. A clock that is passed in has to outlive the
// store.
BackupStore::BackupStore(BackupStoreOptions options)
    : data_dir_(std::move(options.data_dir)),
      dir_(ChainBackupDir(data_dir_)),
      env_(options.env != nullptr ? options.env : pagestore::Env::Default()),
      clock_(options.clock != nullptr ? options.clock : &util::GetClock()) {
  // Has to come before the load: the record may still lie in the old folder, and loading first
  // would start with an empty one.
  MigrateOldBackupDir();
  util::MutexLock lock(&mu_);
  LoadMeta();
}

util::TimeWithOffset BackupStore::NowLocked() const {
  return util::TimeWithOffset::FromSysTime(clock_->Now());
}

// Moves the entries one by one and ignores single failures. Whatever could not be moved stays in
// the old folder, so the next construction tries it again.
void BackupStore::MigrateOldBackupDir() {
  const std::string old_dir = (fs::path(data_dir_) / "backups").lexically_normal().string();
  if (fs::path(old_dir).lexically_normal() == fs::path(dir_).lexically_normal()) return;
  util::Result<std::vector<std::string>> names = env_->ListDir(old_dir);
  if (!names.ok() || names->empty()) return;
  if (!util::MakeDirs(dir_, 0755).ok()) return;
  for (const std::string& name : *names) {
    const std::string to = dir_ + "/" + name;
    std::error_code ec;
    // An existing target wins and the old entry stays where it is. symlink_status does not follow
    // links, so a dangling link also counts as existing and is not overwritten.
    if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) continue;
    fs::rename(old_dir + "/" + name, to, ec);
  }
  std::error_code ec;
  // Removes only an empty folder; if entries were left behind the call fails and the error is
  // ignored.
  fs::remove(old_dir, ec);
  (void)env_->SyncDir(dir_);
  logging::Info(logging::kCatManager, kBackupLogComponent,
                "MIGRATION: Chain-Backups von %s nach %s verschoben", old_dir, dir_);
}

int64_t BackupStore::CountBackupFilesLocked() const {
  util::Result<std::vector<std::string>> names = env_->ListDir(dir_);
  if (!names.ok()) return 0;
  return std::count_if(names->begin(), names->end(),
                       [](const std::string& n) { return n.starts_with("blocks_"); });
}

// Reconciles the record with the chunk files on disk. The height is only ever lowered: files that
// reach further than the record are not adopted, the next run simply writes that range again.
// Expects mu_ to be held, as it may save.
void BackupStore::LoadMeta() {
  util::Result<std::string> text = ReadWholeFile(env_, dir_ + "/" + std::string(kBackupMetaFile));
  if (!text.ok()) return;
  if (std::optional<BackupMeta> m = DecodeBackupMeta(*text)) meta_ = std::move(*m);

  const Coverage c = ContiguousBackupHeight(env_, dir_);
  const int64_t files = CountBackupFilesLocked();
  if (c.ok && c.height >= meta_.last_backup_height) {
    meta_.total_files = files;
    return;
  }
  if (c.ok) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "BACKUP-META: Meta-Hoehe #%d liegt vor lueckenloser Datei-Abdeckung #%d — "
                  "Cursor wird gekappt",
                  meta_.last_backup_height, c.height);
    // Example: a record at 24999 with files that cover 0 to 19999 without a gap is lowered to
    // 19999, and the next run continues at 20000. Heights are inclusive from 0, hence the total of
    // 20000 blocks.
    meta_.last_backup_height = c.height;
    meta_.total_blocks = c.height + 1;
    meta_.chain_height = 0;
    meta_.verified_up_to_height = std::min(meta_.verified_up_to_height, c.height);
    meta_.last_standalone_verify_attempt = util::TimeWithOffset::Zero();
  } else {
    // The record already says that nothing is backed up and the file count agrees, so the earlier
    // verification result is kept and no write is needed.
    if (meta_.last_backup_height == 0 && meta_.total_files == files) return;
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "BACKUP-META: keine lueckenlose Blockdatei-Abdeckung gefunden — Cursor wird auf "
                  "0 gesetzt");
    meta_.last_backup_height = 0;
    meta_.total_blocks = 0;
    meta_.verified_up_to_height = 0;
  }
  // The last verification judged a range that is no longer claimed, so its result must not go on
  // vouching for the backup. The chart points are dropped for the same reason.
  meta_.last_successful_verify_time = util::TimeWithOffset::Zero();
  meta_.last_verify_time = util::TimeWithOffset::Zero();
  meta_.last_verify_ok = false;
  meta_.last_verify_conclusive = false;
  meta_.last_verify_reason = "meta_file_gap";
  meta_.backup_series.clear();
  // The save that follows may fail without harm: the corrected values hold in memory, and the next
  // load would find the same mismatch and correct it again.
  meta_.total_files = files;
  (void)SaveMetaLocked();
}

util::Result<> BackupStore::SaveMetaLocked() {
  // The record may be the first file of a fresh folder (a setting edited before any run).
  ZV_RETURN_IF_ERROR(util::MakeDirs(dir_, 0755));
  return SaveBackupMeta(env_, dir_, meta_);
}

void BackupStore::AppendSeriesPointLocked(uint64_t backup_height, uint64_t chain_height) {
  BackupSeriesPoint p;
  p.unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch())
          .count();
  p.last_backup_height = backup_height;
  p.chain_tip = chain_height;
  if (series_baseline_catchup_) p.phase = "baseline_catchup";
  meta_.backup_series.push_back(std::move(p));
  // Drops the oldest points from the front, so the series stays bounded and in time order.
  if (meta_.backup_series.size() > kMaxBackupSeries) {
    meta_.backup_series.erase(
        meta_.backup_series.begin(),
        meta_.backup_series.begin() +
            static_cast<std::ptrdiff_t>(meta_.backup_series.size() - kMaxBackupSeries));
  }
}

// Deletes chunk files whose inclusive range shares at least one block with start..end. For 100 to
// 199, a chunk 150 to 249 goes and one from 200 to 299 stays. The names in keep are spared, and
// only files that were really deleted are returned.
std::vector<std::string> BackupStore::RemoveOverlappingLocked(uint64_t start, uint64_t end,
                                                              const std::set<std::string>& keep) {
  std::vector<std::string> removed;
  util::Result<std::vector<std::string>> names = env_->ListDir(dir_);
  if (!names.ok()) return removed;
  // Folder order is the file system's; name order keeps the log line stable.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (keep.contains(name)) continue;
    const std::optional<ChunkRange> r = ParseBackupBlocksFileRange(name);
    // Names that do not parse as a block range, such as the record and the snapshot, are never
    // candidates.
    if (!r || r->end < start || end < r->start) continue;
    if (env_->RemoveFile(dir_ + "/" + name).ok()) removed.push_back(name);
  }
  // No folder sync here: a removal lost in a power cut brings back an old chunk the new ones
  // cover, which the load and the restores already take.
  if (!removed.empty()) {
    if (!meta_.corrupt_files.empty()) {
      const std::set<std::string> gone(removed.begin(), removed.end());
      // A corruption finding must not outlive its file, or the status would go on naming a chunk
      // that no longer exists.
      std::erase_if(meta_.corrupt_files, [&](const std::string& n) { return gone.contains(n); });
    }
  }
  return removed;
}

// Lowers the backup height to the newest chunk whose last block still has the same hash in the
// chain's database, for instance after the chain was replaced. It deletes nothing; the chunks
// above that point are replaced by the run that follows.
void BackupStore::RewindToStoreLocked(const core::BlockDB& db) {
  const uint64_t b = meta_.last_backup_height;
  if (b == 0) return;
  util::Result<core::Block> stored = db.Get(b);
  // The usual quick path: no chunk is opened while the remembered hash matches. The hash lives
  // only in memory, so the first run after a start compares files.
  if (stored.ok() && tip_hash_ && *tip_hash_ == stored->hash) return;

  util::Result<std::vector<ChunkFile>> listed = ListChunkFiles(env_, dir_);
  if (!listed.ok()) return;
  // The chunks of the contiguous run from 0 up to the backup height, newest first.
  std::vector<ChunkFile> run;
  uint64_t next = 0;
  for (const ChunkFile& f : *listed) {
    // Needs the list in ascending order of start. Chunks that overlap, lie behind a gap or end
    // above the recorded height are left out, as the record does not vouch for them.
    if (f.start != next || f.end > b) continue;
    run.push_back(f);
    next = f.end + 1;
  }
  // Starting with the newest finds the highest match first and usually unpacks a single file.
  std::reverse(run.begin(), run.end());
  std::optional<uint64_t> matched;
  for (const ChunkFile& f : run) {
    util::Result<core::Block> at = db.Get(f.end);
    if (!at.ok()) continue;
    util::Result<std::vector<core::Block>> blocks = ReadBlocksGzip(env_, dir_ + "/" + f.name);
    if (!blocks.ok() || blocks->empty()) continue;
    // Comparing the last block is enough: each block links to its predecessor by hash, so an equal
    // hash at the end means equal blocks before it.
    if (blocks->back().hash == at->hash) {
      matched = f.end;
      // The whole backup matches; remembering the hash makes the next check quick, and the record
      // needs no change.
      if (f.end == b) {
        tip_hash_ = at->hash;
        return;
      }
      break;
    }
  }
  // With no match the height falls to 0 and the next run starts over from the first stored block.
  // With a match at 4999 it continues at 5000.
  const uint64_t to = matched.value_or(0);
  logging::Warn(logging::kCatManager, kBackupLogComponent,
                "BACKUP-REWIND: Chain weicht ab Block #%d vom Backup ab — Backup-Hoehe auf #%d "
                "gesenkt",
                matched ? to + 1 : 0, to);
  meta_.last_backup_height = to;
  meta_.verified_up_to_height = std::min(meta_.verified_up_to_height, to);
  tip_hash_.reset();
  if (matched) {
    if (util::Result<core::Block> at = db.Get(to); at.ok()) tip_hash_ = at->hash;
  }
  if (util::Result<> saved = SaveMetaLocked(); !saved.ok()) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "backup_meta.json schreiben fehlgeschlagen: %v", saved.error());
  }
}

util::Result<> BackupStore::BackupStateSnapshot(core::Blockchain& chain) {
  ZV_ASSIGN_OR_RETURN(const core::StateSnapshot snap, chain.CreateSnapshotSafe());
  std::string json;
  util::json::Writer w(&json);
  snap.WriteJson(&w);
  // A serialisation error has to surface here, before an incomplete text replaces the previous
  // snapshot file.
  ZV_RETURN_IF_ERROR(w.status());
  // The record saved next syncs the folder.
  return WriteGzip(env_, dir_ + "/" + std::string(kBackupSnapshotFile), json,
                   FolderSync::kByCaller);
}

// Copies the next blocks in up to max_chunks chunks, at least one, and returns how many blocks
// were written; 0 means there was nothing to do. Trouble with the first chunk is returned as an
// error, while later trouble keeps the chunks before it.
util::Result<int> BackupStore::RunIncrementalBackup(core::Blockchain& chain, int max_chunks) {
  util::MutexLock lock(&mu_);
  const std::shared_ptr<core::BlockDB> db = chain.GetBlockDB();
  if (db == nullptr) return util::Error("keine BlockDB vorhanden");
  const uint64_t height = chain.GetHeight();
  if (height == 0) return 0;
  if (util::Result<> made = util::MakeDirs(dir_, 0755); !made.ok()) {
    return util::Errorf("backup-verzeichnis erstellen fehlgeschlagen: %w", made.error());
  }
  // Runs before the start is computed, because it may lower the height from which this run
  // continues.
  RewindToStoreLocked(*db);

  uint64_t start = 0;
  // Height 0 stands both for no backup and for one that holds just block 0. In the second case the
  // run begins again at the first stored block, and the larger new chunk replaces the old one.
  if (meta_.last_backup_height > 0) {
    start = meta_.last_backup_height + 1;
  } else {
    start = db->GetFirstHeight().value_or(0);
    // Only a warning: what the database still holds is backed up all the same.
    if (start > 0 && chain.ArchiveMode()) {
      logging::Warn(logging::kCatManager, kBackupLogComponent,
                    "PARTIAL CHAIN: ArchiveMode-Node sichert ab Block #%d (Genesis #0 fehlt! "
                    "Bloecke #0–%d verloren)",
                    start, start - 1);
    }
  }
  // The height is a block count, so the last index is height - 1. With height 25 and a backup at
  // 24, start is 25 and nothing is left.
  if (start >= height) return 0;

  // The chunks of the batch, made in memory first. A fault in a later chunk ends the batch
  // before it; the next run meets the fault first and reports it with the record unchanged.
  const uint64_t first = start;
  std::vector<NamedBytes> files;
  uint64_t last_end = 0;
  std::string last_hash;
  uint64_t blocks_total = 0;
  std::vector<core::Block> blocks;
  for (int i = 0; i < std::max(max_chunks, 1) && start < height; ++i) {
    // The end is inclusive and capped at the tip, so the last chunk may be short. It is not filled
    // up later: the next run opens a new chunk right behind it.
    const uint64_t end = std::min(start + kBackupChunkBlocks - 1, height - 1);
    blocks.clear();
    util::Result<> step = db->GetRange(start, end, &blocks);
    if (!step.ok()) {
      if (files.empty()) {
        return util::Errorf("bloecke %d-%d lesen fehlgeschlagen: %w", start, end, step.error());
      }
      break;
    }
    if (blocks.empty()) break;
    step = VerifyBackupChunkContinuity(blocks, start, end);
    // The batch's chunks follow each other: each links to the one before.
    if (step.ok() && !files.empty() && blocks.front().prev_hash != last_hash) {
      step = util::Errorf("PrevHash-Bruch bei Block #%d", blocks.front().index);
    }
    if (!step.ok()) {
      if (files.empty()) return util::Errorf("backup-chunk %d–%d: %w", start, end, step.error());
      break;
    }
    util::Result<std::string> gz = EncodeBlocksJson(blocks);
    if (gz.ok()) gz = GzipBest(*gz);
    if (!gz.ok()) {
      if (files.empty()) {
        return util::Errorf("backup-datei schreiben fehlgeschlagen: %w", gz.error());
      }
      break;
    }
    files.push_back(NamedBytes{BackupChunkName(start, end), std::move(*gz)});
    last_end = end;
    last_hash = blocks.back().hash;
    blocks_total += blocks.size();
    start = end + 1;
  }
  if (files.empty()) return 0;

  // The new chunks are durable (one folder sync) before the chunks they replace go: a failed
  // write loses nothing, and the record saved last never claims a chunk that is not complete.
  if (util::Result<> written = WriteFilesDurably(env_, dir_, files, 0644); !written.ok()) {
    return util::Errorf("backup-datei schreiben fehlgeschlagen: %w", written.error());
  }
  // The new files lie inside the very range that is cleared, so without this set the run would
  // delete what it has just written.
  std::set<std::string> keep;
  for (const NamedBytes& f : files) keep.insert(f.name);
  const std::vector<std::string> removed = RemoveOverlappingLocked(first, last_end, keep);
  if (!removed.empty()) {
    logging::Info(logging::kCatManager, kBackupLogComponent,
                  "Backup-Chunk %s ersetzt %d ueberlappende Alt-Chunk(s): %s", files.front().name,
                  removed.size(), JoinNames(removed, ", "));
  }
  // Height and tip hash change together, since the rewind check compares the hash with the block
  // at exactly this height.
  meta_.last_backup_height = last_end;
  tip_hash_ = last_hash;
  // The snapshot is of the chain's present state, the same for every batch of a catch-up: it is
  // refreshed by the batch that reaches the tip, and by the first one this store writes.
  if (!snapshot_written_ || last_end + 1 >= height) {
    // A failed snapshot does not fail the run, as the chunks are already stored. If none has
    // succeeded yet, the flag stays false and the next batch tries again.
    if (util::Result<> snap = BackupStateSnapshot(chain); !snap.ok()) {
      logging::Warn(logging::kCatManager, kBackupLogComponent,
                    "State-Snapshot Backup fehlgeschlagen: %v", snap.error());
    } else {
      snapshot_written_ = true;
    }
  }
  meta_.last_backup_time = NowLocked();
  meta_.chain_height = height;
  meta_.total_blocks += blocks_total;
  // Counted from the folder after the removals, because replaced chunks make simple adding wrong.
  meta_.total_files = CountBackupFilesLocked();
  AppendSeriesPointLocked(last_end, height);
  // The record's folder sync also makes the removals and the snapshot's new name durable.
  if (util::Result<> saved = SaveMetaLocked(); !saved.ok()) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "backup_meta.json schreiben fehlgeschlagen: %v", saved.error());
  }
  return static_cast<int>(blocks_total);
}

// Checks from the file names alone that the chunks follow each other from block 0; no chunk is
// opened. If the folder cannot be listed, the previous result stays untouched.
void BackupStore::VerifyBackupGapless() {
  util::MutexLock lock(&mu_);
  util::Result<std::vector<std::string>> names = env_->ListDir(dir_);
  if (!names.ok()) return;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (const std::string& name : *names) {
    if (!IsChunkFileName(name)) continue;
    // Cuts the 7 characters of "blocks_" and the 8 of ".json.gz", so
    // blocks_0000000000-0000000009.json.gz leaves 0000000000-0000000009. Relies on the name check
    // above for both parts being there.
    std::string_view mid = std::string_view(name).substr(7);
    mid.remove_suffix(8);
    const size_t dash = mid.find('-');
    if (dash == std::string_view::npos) continue;
    uint64_t s = 0;
    uint64_t e = 0;
    // Both parts plain decimal; the order of start and end is not checked here.
    auto parse = [](std::string_view t, uint64_t* v) {
      if (t.empty()) return false;
      uint64_t x = 0;
      for (const char c : t) {
        if (c < '0' || c > '9') return false;
        // Tests for overflow before multiplying. With x at 1844674407370955161, a next digit of 5
        // gives exactly UINT64_MAX and passes, while 6 is refused.
        if (x > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return false;
        x = x * 10 + static_cast<uint64_t>(c - '0');
      }
      *v = x;
      return true;
    };
    if (!parse(mid.substr(0, dash), &s) || !parse(mid.substr(dash + 1), &e)) continue;
    pairs.emplace_back(s, e);
  }
  meta_.gaps_checked_at = NowLocked();
  if (pairs.empty()) {
    meta_.backup_gapless = false;
    meta_.gaps_checked_until = 0;
  } else {
    // Equal starts: the shorter chunk first (any order would do).
    std::sort(pairs.begin(), pairs.end());
    if (pairs.front().first != 0) {
      logging::Warn(logging::kCatManager, kBackupLogComponent,
                    "BACKUP-LÜCKENCHECK: Kein Chunk ab #0 — erster Chunk beginnt bei #%d",
                    pairs.front().first);
      meta_.backup_gapless = false;
      meta_.gaps_checked_until = pairs.front().first;
    } else {
      uint64_t next = 0;
      bool gap = false;
      for (const auto& [s, e] : pairs) {
        // Each chunk must begin right where the previous one ended, so an overlap stops the check
        // as well: after 0 to 9, a chunk from 5 fails just like one from 20.
        if (s != next) {
          logging::Warn(logging::kCatManager, kBackupLogComponent,
                        "BACKUP-LÜCKENCHECK: Lücke bei Block #%d (erwartet), Chunk beginnt erst "
                        "bei #%d",
                        next, s);
          meta_.backup_gapless = false;
          // On a break this is the first height not covered, 10 for chunks 0 to 9 and 20 to 29. On
          // success it is the last covered height instead, so read it together with
          // backup_gapless.
          meta_.gaps_checked_until = next;
          gap = true;
          break;
        }
        next = e + 1;
      }
      if (!gap) {
        logging::Info(logging::kCatManager, kBackupLogComponent,
                      "✓ BACKUP-LÜCKENCHECK: lückenlos von #0 bis #%d (%d Chunks)",
                      pairs.back().second, pairs.size());
        meta_.backup_gapless = true;
        meta_.gaps_checked_until = pairs.back().second;
      }
    }
  }
  (void)SaveMetaLocked();
}

// Forgets the progress but leaves the chunk files in place, which is why they are recounted and
// not set to 0. The next run starts at the first stored block and replaces old chunks as it covers
// their ranges.
void BackupStore::ResetProgressForFullBaseline() {
  util::MutexLock lock(&mu_);
  meta_.last_backup_height = 0;
  meta_.total_blocks = 0;
  meta_.chain_height = 0;
  meta_.total_files = CountBackupFilesLocked();
  meta_.verified_up_to_height = 0;
  meta_.last_successful_verify_time = util::TimeWithOffset::Zero();
  meta_.last_verify_time = util::TimeWithOffset::Zero();
  meta_.last_verify_ok = false;
  meta_.last_verify_conclusive = false;
  meta_.last_verify_reason.clear();
  meta_.last_standalone_verify_attempt = util::TimeWithOffset::Zero();
  tip_hash_.reset();
  (void)SaveMetaLocked();
}

// Changes memory only; the name reaches the disk with the next save of the record.
void BackupStore::SetNodeName(const std::string& name) {
  util::MutexLock lock(&mu_);
  meta_.node_name = name;
}

// Marks the points appended from now on; points already in the series keep their phase.
void BackupStore::SetSeriesBaselineCatchup(bool on) {
  util::MutexLock lock(&mu_);
  series_baseline_catchup_ = on;
}

bool BackupStore::IsSeriesBaselineCatchup() const {
  util::MutexLock lock(&mu_);
  return series_baseline_catchup_;
}

// Runs the callback with mu_ held, so no other method sees a half-made change. Returning false
// skips the recount and the save but undoes nothing, so a callback should leave the record alone
// in that case.
void BackupStore::EditMeta(const std::function<bool(BackupMeta&)>& edit, bool recount_files) {
  util::MutexLock lock(&mu_);
  if (!edit(meta_)) return;
  if (recount_files) meta_.total_files = CountBackupFilesLocked();
  if (util::Result<> saved = SaveMetaLocked(); !saved.ok()) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "backup_meta.json schreiben fehlgeschlagen: %v", saved.error());
  }
}

// Only sets what GetStatus reports; RunIncrementalBackup does not consult it, so it does not keep
// two runs apart.
void BackupStore::SetRunning(bool running) {
  util::MutexLock lock(&mu_);
  running_ = running;
}

BackupMeta BackupStore::Meta() const {
  util::MutexLock lock(&mu_);
  return meta_;
}

uint64_t BackupStore::LastHeight() const {
  util::MutexLock lock(&mu_);
  return meta_.last_backup_height;
}

// Derived from the files on disk, not from the record, so it can differ from LastHeight, for
// example when files reach beyond the recorded height.
Coverage BackupStore::ContiguousHeight() const {
  util::MutexLock lock(&mu_);
  return ContiguousBackupHeight(env_, dir_);
}

// Builds the whole map under one lock, so its values belong to the same state of the record. The
// chain height is the one noted by the last run, not the present one.
boost::json::object BackupStore::GetStatus() const {
  util::MutexLock lock(&mu_);
  const BackupMeta& m = meta_;
  boost::json::object o;
  o["last_backup_height"] = m.last_backup_height;
  o["last_backup_time"] = StatusTime(m.last_backup_time);
  o["total_files"] = m.total_files;
  o["total_blocks"] = m.total_blocks;
  o["chain_height"] = m.chain_height;
  o["running"] = running_;
  o["backup_dir"] = dir_;
  o["last_verify_time"] = StatusTime(m.last_verify_time);
  o["last_verify_ok"] = m.last_verify_ok;
  o["last_verify_conclusive"] = m.last_verify_conclusive;
  o["last_verify_reason"] = m.last_verify_reason;
  o["verify_checks_planned"] = m.verify_checks_planned;
  o["verify_checks_had_seed_hash"] = m.verify_checks_had_seed_hash;
  o["verify_checks_with_local"] = m.verify_checks_with_local;
  o["verify_debug_seed_bases"] = m.verify_debug_seed_bases;
  o["verify_debug_candidates"] = m.verify_debug_candidates;
  o["verify_debug_picked_files"] = StringsOrNull(m.verify_debug_picked_files);
  o["verify_debug_skipped_out_of_range"] = StringsOrNull(m.verify_debug_skipped_out_of_range);
  o["verify_debug_local_chain_height"] = m.verify_debug_local_chain_height;
  o["verify_debug_local_db_last_height"] = m.verify_debug_local_db_last_height;
  o["verify_debug_missing_refs"] = SamplesOrNull(m.verify_debug_missing_refs);
  o["verify_debug_seed_divergence"] = SamplesOrNull(m.verify_debug_seed_divergence);
  o["verify_debug_hash_mismatches"] = SamplesOrNull(m.verify_debug_hash_mismatches);
  o["verified_up_to_height"] = m.verified_up_to_height;
  o["last_successful_verify_time"] = StatusTime(m.last_successful_verify_time);
  // A time that was never set is reported as 0, not as the seconds value of the zero time.
  o["last_successful_verify_unix"] =
      m.last_successful_verify_time.IsZero() ? 0 : m.last_successful_verify_time.unix_seconds;
  // Counts the raw entries, while the names below are distinct and non-empty: "a", "a" and "" give
  // a count of 3 and one name.
  o["corrupt_files"] = static_cast<int64_t>(m.corrupt_files.size());
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const std::string& n : m.corrupt_files) {
    if (!n.empty() && seen.insert(n).second) distinct.push_back(n);
  }
  // Null when nothing is corrupt; otherwise a list, in the order in which the names first appear.
  o["corrupt_file_names"] =
      m.corrupt_files.empty()
          ? boost::json::value(nullptr)
          : boost::json::value(boost::json::array(distinct.begin(), distinct.end()));
  return o;
}

}  // namespace zovuduv::node
