/*
 * Turns lists of blocks into gzip files named after their height range and back again, and works
 * out from the names alone how far a folder's chunks reach. Writing runs from blocks to a JSON
 * array, to gzip bytes, to a temporary that is synced and then renamed; reading takes the same
 * path backwards. The listing parses and sorts names, and the coverage walk depends on that order.
 * Decoding does not check continuity, so a reader passes the decoded blocks and the range from the
 * name to the continuity check itself.
 */
#include "node/backup/chunk_files.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <span>
#include <thread>

#include "core/chainexport/chainexport.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

constexpr std::string_view kChunkPrefix = "blocks_";
constexpr std::string_view kChunkSuffix = ".json.gz";

// The whole text must be digits: from_chars stops at the first other character, so "12x" fails the
// end test, and a number beyond 64 bits fails through the error code. An empty part is refused as
// well.
std::optional<uint64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Syncs the files on up to kSyncThreads threads: the device takes the flushes of many small files
// together, where one after another each waits for its own.
constexpr size_t kSyncThreads = 8;
util::Result<> SyncAll(const std::vector<std::unique_ptr<pagestore::File>>& files) {
  const size_t threads = std::min(kSyncThreads, files.size());
  if (threads <= 1) {
    for (const std::unique_ptr<pagestore::File>& f : files) ZV_RETURN_IF_ERROR(f->Sync());
    return util::Ok();
  }
  // One slot per thread, each written by its own thread only.
  std::vector<std::optional<util::Error>> failed(threads);
  // Thread t takes every threads-th file starting at t: with 20 files and 8 threads, thread 3
  // syncs files 3, 11 and 19. A slice stops at its first error while the others run on.
  auto slice = [&](size_t t) {
    for (size_t i = t; i < files.size(); i += threads) {
      if (util::Result<> r = files[i]->Sync(); !r.ok()) {
        failed[t] = r.error();
        return;
      }
    }
  };
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, so the slots in
    // failed are read only after every writer has finished. The calling thread does slice 0
    // itself, hence one helper fewer than threads.
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(slice, t);
    slice(0);
  }  // joined
  // With several failures the lowest slot wins, which need not be the error that happened first.
  for (std::optional<util::Error>& e : failed) {
    if (e) return std::move(*e);
  }
  return util::Ok();
}

}  // namespace

// Zero padding to ten digits makes names sort by height as plain text: 20 and 24 give
// blocks_0000000020-0000000024.json.gz.
std::string BackupChunkName(uint64_t start, uint64_t end) {
  return util::Format("blocks_%010d-%010d.json.gz", start, end);
}

// A match has at least 7 + 8 = 15 characters, so the range parser can cut off both ends without
// running past the name. A leftover ending in ".tmp" does not match and so never enters a listing.
bool IsChunkFileName(std::string_view name) {
  return name.size() >= kChunkPrefix.size() + kChunkSuffix.size() &&
         name.starts_with(kChunkPrefix) && name.ends_with(kChunkSuffix);
}

std::optional<ChunkRange> ParseBackupBlocksFileRange(std::string_view name) {
  if (!IsChunkFileName(name)) return std::nullopt;
  std::string_view mid = name.substr(kChunkPrefix.size());
  mid.remove_suffix(kChunkSuffix.size());
  const size_t dash = mid.find('-');
  if (dash == std::string_view::npos || mid.find('-', dash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<uint64_t> start = ParseDecimal(mid.substr(0, dash));
  const std::optional<uint64_t> end = ParseDecimal(mid.substr(dash + 1));
  if (!start || !end || *end < *start) return std::nullopt;
  return ChunkRange{*start, *end};
}

util::Result<std::vector<ChunkFile>> ListChunkFiles(pagestore::Env* env, const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, env->ListDir(dir));
  std::vector<ChunkFile> out;
  for (std::string& name : names) {
    if (const std::optional<ChunkRange> r = ParseBackupBlocksFileRange(name)) {
      out.push_back(ChunkFile{std::move(name), r->start, r->end});
    }
  }
  // The name breaks ties because leading zeros let two files carry one range, such as blocks_0-9
  // and blocks_00-09; the order stays the same from run to run.
  std::sort(out.begin(), out.end(), [](const ChunkFile& a, const ChunkFile& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.name < b.name;
  });
  return out;
}

// Expects the chunks sorted by start. For 0-9, 5-14 and 20-29, next goes from 0 to 10 to 15, then
// 20 lies beyond 15 and the walk ends with height 14. Only names count here; no file is opened.
Coverage ContiguousCoverage(const std::vector<ChunkFile>& chunks) {
  Coverage c;
  uint64_t next = 0;
  for (const ChunkFile& f : chunks) {
    if (c.ok && f.end < next) continue;  // already covered
    if (f.start > next) break;           // a gap
    c.ok = true;
    c.height = std::max(c.height, f.end);
    next = c.height + 1;
  }
  return c;
}

// A folder that cannot be listed looks like one without a chunk at 0. Callers must test ok, since
// height 0 is also the result for a backup of the genesis block alone.
Coverage ContiguousBackupHeight(pagestore::Env* env, const std::string& dir) {
  util::Result<std::vector<ChunkFile>> chunks = ListChunkFiles(env, dir);
  if (!chunks.ok()) return {};
  return ContiguousCoverage(*chunks);
}

util::Result<> VerifyBackupChunkContinuity(const std::vector<core::Block>& blocks, uint64_t start,
                                           uint64_t end) {
  if (blocks.empty()) return util::Error("keine Blöcke im Chunk");
  if (blocks.front().index != start) {
    return util::Errorf("Chunk-Start: Dateiname ab #%d, erster Block #%d", start,
                        blocks.front().index);
  }
  if (blocks.back().index != end) {
    return util::Errorf("Chunk-Ende: Dateiname bis #%d, letzter Block #%d", end,
                        blocks.back().index);
  }
  if (end < start || blocks.size() != end - start + 1) {
    return util::Errorf("Chunk-Länge: erwarte %d Blöcke (%d–%d), habe %d", end - start + 1, start,
                        end, blocks.size());
  }
  // Matching ends and length do not rule out 20, 21, 21, 23, 24, so each neighbour pair is
  // compared. The first block's prev_hash is not checked, as its predecessor lies outside this
  // chunk.
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i].index != blocks[i - 1].index + 1) {
      return util::Errorf("Index-Lücke: nach #%d folgt #%d", blocks[i - 1].index, blocks[i].index);
    }
    if (blocks[i].prev_hash != blocks[i - 1].hash) {
      return util::Errorf("PrevHash-Bruch bei Block #%d", blocks[i].index);
    }
  }
  return util::Ok();
}

util::Result<> WriteFileDurably(pagestore::Env* env, const std::string& path,
                                std::string_view bytes, mode_t mode) {
  return WriteFileDurably(env, path, bytes, mode, FolderSync::kNow);
}

util::Result<> WriteFileDurably(pagestore::Env* env, const std::string& path,
                                std::string_view bytes, mode_t mode, FolderSync folder) {
  const std::string tmp = path + ".tmp";
  // A leftover of an earlier attempt goes first, so the bits come from this creation.
  ZV_RETURN_IF_ERROR(env->RemoveFile(tmp));
  // Close runs even after a failed write or sync, and the earlier error is the one returned. A
  // failing close counts too, so the rename happens only when all three steps succeeded.
  auto write = [&]() -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<pagestore::File> f,
                        env->OpenFile(tmp, pagestore::OpenMode::kReadWriteCreate, mode));
    util::Result<> r = f->WriteAt(0, Bytes(bytes));
    if (r.ok()) r = f->Sync();
    util::Result<> closed = f->Close();
    if (!r.ok()) return r;
    return closed;
  };
  if (util::Result<> r = write(); !r.ok()) {
    (void)env->RemoveFile(tmp);
    return r;
  }
  // The sync above must come before this rename, or a power cut could leave the final name on
  // missing data. The temporary sits in the same folder, so the rename stays within it.
  ZV_RETURN_IF_ERROR(env->Rename(tmp, path));
  if (folder == FolderSync::kByCaller) return util::Ok();
  return env->SyncDir(pagestore::DirName(path));
}

util::Result<> WriteFilesDurably(pagestore::Env* env, const std::string& dir,
                                 const std::vector<NamedBytes>& files, mode_t mode) {
  std::vector<std::string> tmps;
  tmps.reserve(files.size());
  for (const NamedBytes& f : files) tmps.push_back(dir + "/" + f.name + ".tmp");
  // Shared by both lambdas as the boundary between finished and pending files. If the third of
  // five renames fails, it stands at 2 and drop_rest removes temporaries 2 to 4.
  size_t renamed = 0;
  auto drop_rest = [&] {
    for (size_t i = renamed; i < tmps.size(); ++i) (void)env->RemoveFile(tmps[i]);
  };
  auto write_all = [&]() -> util::Result<> {
    // Every file of the batch stays open until all are synced, so a batch needs as many open
    // handles as it has files.
    std::vector<std::unique_ptr<pagestore::File>> open;
    open.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      ZV_RETURN_IF_ERROR(env->RemoveFile(tmps[i]));
      ZV_ASSIGN_OR_RETURN(std::unique_ptr<pagestore::File> f,
                          env->OpenFile(tmps[i], pagestore::OpenMode::kReadWriteCreate, mode));
      ZV_RETURN_IF_ERROR(f->WriteAt(0, Bytes(files[i].bytes)));
      open.push_back(std::move(f));
    }
    ZV_RETURN_IF_ERROR(SyncAll(open));
    for (std::unique_ptr<pagestore::File>& f : open) ZV_RETURN_IF_ERROR(f->Close());
    // Renamed only once every file's data is durable: no final name ever names a partial file.
    for (; renamed < files.size(); ++renamed) {
      ZV_RETURN_IF_ERROR(env->Rename(tmps[renamed], dir + "/" + files[renamed].name));
    }
    // If this sync fails the caller gets an error although every file already has its final name;
    // nothing is left for drop_rest to remove.
    return env->SyncDir(dir);
  };
  util::Result<> r = write_all();
  if (!r.ok()) drop_rest();
  return r;
}

util::Result<std::string> ReadWholeFile(pagestore::Env* env, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<pagestore::File> f, env->OpenForReading(path, 0));
  ZV_ASSIGN_OR_RETURN(const uint64_t size, f->Size());
  std::string out(size, '\0');
  ZV_ASSIGN_OR_RETURN(
      const size_t n,
      f->ReadAt(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size())));
  // Trims the buffer to what was really read, should the file have yielded fewer bytes than its
  // size promised.
  out.resize(n);
  (void)f->Close();
  return out;
}

util::Result<std::string> GzipBest(std::string_view bytes) {
  // Declared before the writer so that it outlives the callback appending to it. The stream is
  // complete only after Close, which emits the remaining data and the gzip trailer.
  std::string gz;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<core::GzipWriter> w,
                      core::GzipWriter::Open(core::kBestLevel, [&](std::string_view piece) {
                        gz.append(piece);
                        return util::Ok();
                      }));
  ZV_RETURN_IF_ERROR(w->Write(bytes));
  ZV_RETURN_IF_ERROR(w->Close());
  return gz;
}

util::Result<> WriteGzip(pagestore::Env* env, const std::string& path, std::string_view bytes,
                         FolderSync folder) {
  ZV_ASSIGN_OR_RETURN(const std::string gz, GzipBest(bytes));
  return WriteFileDurably(env, path, gz, 0644, folder);
}

util::Result<std::string> ReadGzip(pagestore::Env* env, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(const std::string gz, ReadWholeFile(env, path));
  return core::Gunzip(gz, core::kMaxInflatedChunk);
}

// An empty list gives "[]", and one block that cannot be encoded fails the whole array.
util::Result<std::string> EncodeBlocksJson(const std::vector<core::Block>& blocks) {
  std::string json = "[";
  std::string one;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) json.push_back(',');
    ZV_RETURN_IF_ERROR(core::EncodeBlockTo(blocks[i], &one));
    json += one;
  }
  json.push_back(']');
  return json;
}

util::Result<> WriteBlocksGzip(pagestore::Env* env, const std::string& path,
                               const std::vector<core::Block>& blocks) {
  ZV_ASSIGN_OR_RETURN(const std::string json, EncodeBlocksJson(blocks));
  return WriteGzip(env, path, json);
}

util::Result<std::vector<core::Block>> ReadBlocksGzip(pagestore::Env* env,
                                                      const std::string& path) {
  ZV_ASSIGN_OR_RETURN(const std::string json, ReadGzip(env, path));
  ZV_ASSIGN_OR_RETURN(const boost::json::value v, util::json::Parse(json));
  if (!v.is_array()) return util::Error("json: cannot unmarshal into []Block");
  std::vector<core::Block> blocks;
  blocks.reserve(v.as_array().size());
  // A single undecodable element fails the whole read, so callers never get a partial list. An
  // empty array succeeds with no blocks, which the continuity check then refuses.
  for (const boost::json::value& e : v.as_array()) {
    ZV_ASSIGN_OR_RETURN(core::Block b, core::BlockFromJson(e));
    blocks.push_back(std::move(b));
  }
  return blocks;
}

}  // namespace zovuduv::node
