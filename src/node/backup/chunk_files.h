// The files of the chain backup folder: where the folder lies, the chunk names, reading and
// writing gzip chunks of blocks, and the continuity rule every chunk keeps. Used by the backup
// runs, the restores, the restore-backup command and whoever reads chunks back.
//
//   pagestore::Env* env = pagestore::Env::Default();
//   const std::string dir = node::ChainBackupDir(data_dir);
//   for (const node::ChunkFile& c : node::ListChunkFiles(env, dir).value()) {
//     ZV_ASSIGN_OR_RETURN(std::vector<core::Block> blocks,
//                         node::ReadBlocksGzip(env, dir + "/" + c.name));
//     ZV_RETURN_IF_ERROR(node::VerifyBackupChunkContinuity(blocks, c.start, c.end));
//   }
//
// Every write goes to the target name plus ".tmp", is synced, renamed over the target and the
// folder synced, so a target name never holds a partial file, even after a power cut.
// A chunk inflates to at most core::kMaxInflatedChunk bytes.
//
// Thread-safety: the functions keep no state; concurrent writers of one path must be kept
// apart by the caller. Errors: as listed; file errors name the operation and path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/block/block.h"
#include "node/instance/wallet_backup.h"  // ChainBackupDir
#include "pagestore/env.h"
#include "util/result.h"

namespace zovuduv::node {

inline constexpr std::string_view kBackupMetaFile = "backup_meta.json";
inline constexpr std::string_view kBackupSnapshotFile = "state_snapshot.json.gz";
inline constexpr std::string_view kBackupNodesFolder = "nodes";
inline constexpr int kBackupChunkBlocks = 10;
// The log component of the backup's lines (category MANAGER).
inline constexpr std::string_view kBackupLogComponent = "Backup";

// "blocks_%010d-%010d.json.gz".
std::string BackupChunkName(uint64_t start, uint64_t end);

struct ChunkRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// "blocks_" + start + "-" + end + ".json.gz" with exactly two unsigned decimal parts that fit 64
// bits (leading zeros allowed) and end >= start; none otherwise.
std::optional<ChunkRange> ParseBackupBlocksFileRange(std::string_view name);

// Whether `name` begins with "blocks_" and ends with ".json.gz" (parsable or not).
bool IsChunkFileName(std::string_view name);

struct ChunkFile {
  std::string name;
  uint64_t start = 0;
  uint64_t end = 0;
};

// The parsable chunk files of `dir`, sorted by start, then end. Errors: the listing's.
util::Result<std::vector<ChunkFile>> ListChunkFiles(pagestore::Env* env, const std::string& dir);

// The highest height covered without a gap from height 0, and whether any chunk starts at 0;
// nested and overlapping chunks count, the first gap ends the coverage.
struct Coverage {
  uint64_t height = 0;
  bool ok = false;
};
Coverage ContiguousCoverage(const std::vector<ChunkFile>& chunks);
Coverage ContiguousBackupHeight(pagestore::Env* env, const std::string& dir);

// Nothing, or the first broken rule: "keine Blöcke im Chunk", "Chunk-Start: Dateiname ab #%d,
// erster Block #%d", "Chunk-Ende: Dateiname bis #%d, letzter Block #%d", "Chunk-Länge: erwarte
// %d Blöcke (%d–%d), habe %d", "Index-Lücke: nach #%d folgt #%d", "PrevHash-Bruch bei Block
// #%d". Whether each block's hash recomputes is not part of the rule.
util::Result<> VerifyBackupChunkContinuity(const std::vector<core::Block>& blocks, uint64_t start,
                                           uint64_t end);

// Writes `bytes` to `path` crash-safely (above) with permission bits `mode` (from creation).
util::Result<> WriteFileDurably(pagestore::Env* env, const std::string& path,
                                std::string_view bytes, mode_t mode);
// The whole file. Errors: the open's or read's.
util::Result<std::string> ReadWholeFile(pagestore::Env* env, const std::string& path);

// When a durable write syncs the folder: at once, or later by the caller (the new name may then
// be lost in a power cut until the caller's SyncDir, but the name never holds a partial file).
enum class FolderSync { kNow, kByCaller };

// Writes `bytes` to `path` crash-safely (above) with permission bits `mode` (from creation).
util::Result<> WriteFileDurably(pagestore::Env* env, const std::string& path,
                                std::string_view bytes, mode_t mode, FolderSync folder);

struct NamedBytes {
  std::string name;
  std::string bytes;
};
// Writes every file of `files` into `dir` like WriteFileDurably, but all data first, then all
// data syncs (on a few threads of its own, joined before it returns), the renames and one folder
// sync: a batch of small files costs one folder sync and lets the device flush the data together.
// On an error the files not yet renamed are left out (their temporaries removed); the renamed ones
// are whole.
util::Result<> WriteFilesDurably(pagestore::Env* env, const std::string& dir,
                                 const std::vector<NamedBytes>& files, mode_t mode);

// Gzip level 9 of `bytes`.
util::Result<std::string> GzipBest(std::string_view bytes);
// The blocks as one compact JSON array.
util::Result<std::string> EncodeBlocksJson(const std::vector<core::Block>& blocks);

// Gzip level 9 of `bytes`, written durably (0644).
util::Result<> WriteGzip(pagestore::Env* env, const std::string& path, std::string_view bytes,
                         FolderSync folder = FolderSync::kNow);
// The inflated content. Errors: the read's, core::GzipReader's.
util::Result<std::string> ReadGzip(pagestore::Env* env, const std::string& path);
// The blocks as one compact JSON array, through WriteGzip.
util::Result<> WriteBlocksGzip(pagestore::Env* env, const std::string& path,
                               const std::vector<core::Block>& blocks);
// ReadGzip, then the JSON array of blocks. Errors: those, or the decoder's.
util::Result<std::vector<core::Block>> ReadBlocksGzip(pagestore::Env* env, const std::string& path);

}  // namespace zovuduv::node
