#include "core/chainexport/chainexport.h"

#include <zlib.h>

#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <utility>
#include <vector>

#include "core/block/block.h"
#include "core/blockdb/blockdb.h"
#include "pagestore/bucket.h"
#include "pagestore/cursor.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

// Input is gathered to this size before deflate runs (one call per block would cost more than
// the compression at level 1), and the sink receives pieces of the same size.
constexpr size_t kChunk = 64 * 1024;

// windowBits 15 plus 16 selects the gzip wrapper; memLevel 8 is zlib's default.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;

}  // namespace

std::string ChainExportFileName(uint64_t height) {
  return util::Format("chain_export_%d.jsonl.gz", height);
}

struct GzipReader::Stream {
  z_stream z{};
  ~Stream() { inflateEnd(&z); }
};

util::Result<std::unique_ptr<GzipReader>> GzipReader::Open(size_t max_out) {
  auto stream = std::make_unique<Stream>();
  const int rc = inflateInit2(&stream->z, kGzipWindowBits);
  if (rc != Z_OK) return util::Error(util::Format("gzip init fehlgeschlagen: %d", rc));
  return std::unique_ptr<GzipReader>(new GzipReader(std::move(stream), max_out));
}

GzipReader::GzipReader(std::unique_ptr<Stream> stream, size_t max_out)
    : stream_(std::move(stream)), max_out_(max_out) {}

GzipReader::~GzipReader() = default;

util::Result<> GzipReader::Write(std::string_view compressed) {
  if (error_) return *error_;
  if (compressed.empty()) return util::Ok();
  if (ended_) {
    error_ = util::Error("gzip: Daten nach dem Ende des Streams");
    return *error_;
  }
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  while (z.avail_in > 0 && !ended_) {
    const size_t used = out_.size();
    // Room for one more piece, and one byte past the cap so that an overrun shows.
    const size_t room = std::min<size_t>(kChunk, max_out_ + 1 - used);
    out_.resize(used + room);
    z.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    out_.resize(used + room - z.avail_out);
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = util::Error(util::Format("gzip: ungueltige Daten (%s)",
                                        z.msg != nullptr ? z.msg : std::to_string(rc)));
      return *error_;
    }
    if (out_.size() > max_out_) {
      error_ = util::Error(util::Format("gzip: entpackt mehr als %d Bytes", max_out_));
      out_.clear();
      return *error_;
    }
  }
  if (ended_ && z.avail_in > 0) {
    error_ = util::Error("gzip: Daten nach dem Ende des Streams");
    return *error_;
  }
  return util::Ok();
}

util::Result<std::string> GzipReader::Finish() {
  if (error_) return *error_;
  if (!ended_) {
    error_ = util::Error("gzip: Stream unvollstaendig");
    return *error_;
  }
  return std::move(out_);
}

util::Result<std::string> Gunzip(std::string_view compressed, size_t max_out) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<GzipReader> gz, GzipReader::Open(max_out));
  // Fed in pieces: zlib counts its input in 32 bits.
  constexpr size_t kPiece = size_t{1} << 20;
  for (size_t at = 0; at < compressed.size(); at += kPiece) {
    ZV_RETURN_IF_ERROR(gz->Write(compressed.substr(at, kPiece)));
  }
  return gz->Finish();
}

struct GzipWriter::Stream {
  z_stream z{};
  ~Stream() { deflateEnd(&z); }
};

util::Result<std::unique_ptr<GzipWriter>> GzipWriter::Open(int level, Sink sink) {
  auto stream = std::make_unique<Stream>();
  const int rc =
      deflateInit2(&stream->z, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    // deflateEnd on a stream that never initialised is harmless (it reports Z_STREAM_ERROR).
    return util::Error(util::Format("gzip init fehlgeschlagen: %d", rc));
  }
  return std::unique_ptr<GzipWriter>(new GzipWriter(std::move(stream), std::move(sink)));
}

GzipWriter::GzipWriter(std::unique_ptr<Stream> stream, Sink sink)
    : stream_(std::move(stream)), sink_(std::move(sink)) {
  in_.reserve(kChunk);
  out_.resize(kChunk);
}

GzipWriter::~GzipWriter() = default;

util::Result<> GzipWriter::Write(std::string_view data) {
  if (error_) return *error_;
  if (closed_) return util::Error("gzip-Stream ist geschlossen");
  bytes_in_ += data.size();
  if (in_.size() + data.size() < kChunk) {
    in_.append(data);
    return util::Ok();
  }
  if (!in_.empty()) {
    ZV_RETURN_IF_ERROR(Deflate(in_, false));
    in_.clear();
  }
  if (data.size() >= kChunk) return Deflate(data, false);
  in_.append(data);
  return util::Ok();
}

util::Result<> GzipWriter::Close() {
  if (closed_) return *closed_;
  util::Result<> r = error_ ? util::Result<>(*error_) : Deflate(in_, true);
  in_.clear();
  closed_ = r;
  return r;
}

util::Result<> GzipWriter::Deflate(std::string_view data, bool finish) {
  z_stream& z = stream_->z;
  // zlib takes uInt lengths; feed a very large piece in slices.
  constexpr size_t kMaxIn = std::numeric_limits<uInt>::max();
  size_t offset = 0;
  for (;;) {
    const size_t n = std::min(data.size() - offset, kMaxIn);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
    z.avail_in = static_cast<uInt>(n);
    offset += n;
    const bool last = offset == data.size();
    const int flush = finish && last ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out_.data());
      z.avail_out = static_cast<uInt>(out_.size());
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        error_ = util::Error(util::Format("gzip deflate fehlgeschlagen: %d", rc));
        return *error_;
      }
      const size_t produced = out_.size() - z.avail_out;
      if (produced > 0) {
        if (util::Result<> s = sink_(std::string_view(out_.data(), produced)); !s.ok()) {
          error_ = s.error();
          return s;
        }
      }
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (last) return util::Ok();
  }
}

util::Result<> WriteChainExportLine(const Block& b, GzipWriter* gz, std::string* scratch) {
  scratch->clear();
  util::json::Writer w(scratch);
  WriteBlockJson(b, &w);
  ZV_RETURN_IF_ERROR(w.status());
  scratch->push_back('\n');
  return gz->Write(*scratch);
}

namespace {

// Decoding and encoding cost several times what level-1 compression does, so batches of raw
// values are turned into lines on helper threads while this thread compresses the previous
// ones; order is kept because batches are written in the order they were read.
constexpr size_t kBatchBlocks = 1024;
constexpr size_t kBatchesInFlight = 3;

struct EncodedBatch {
  std::string lines;
  std::vector<uint64_t> indices;     // of the blocks in `lines`, in order
  std::optional<util::Error> error;  // the first value that failed; nothing after it is encoded
};

EncodedBatch EncodeBatch(const std::vector<std::string>& values) {
  EncodedBatch out;
  out.indices.reserve(values.size());
  std::string line;
  for (const std::string& v : values) {
    util::Result<Block> b = DecodeBlock(v);
    if (!b.ok()) {
      out.error = util::Errorf("block deserialisieren fehlgeschlagen: %w", b.error());
      break;
    }
    line.clear();
    util::json::Writer w(&line);
    WriteBlockJson(*b, &w);
    if (util::Result<> s = w.status(); !s.ok()) {
      out.error = s.error();
      break;
    }
    out.lines += line;
    out.lines.push_back('\n');
    out.indices.push_back(b->index);
  }
  return out;
}

}  // namespace

util::Result<> WriteChainExportInTx(pagestore::Tx& tx, GzipWriter* gz, ChainExportCount* count,
                                    const ChainExportProgressFn& progress) {
  pagestore::Bucket* bucket = tx.Bucket(kBlocksBucket);
  if (bucket == nullptr) return util::Ok();
  // Every future is waited for before this returns (also on an early error), so no helper
  // outlives the transaction or the values it was given.
  std::deque<std::future<EncodedBatch>> in_flight;
  auto write_oldest = [&]() -> util::Result<> {
    EncodedBatch batch = in_flight.front().get();
    in_flight.pop_front();
    ZV_RETURN_IF_ERROR(gz->Write(batch.lines));
    for (uint64_t index : batch.indices) {
      ++count->blocks;
      count->last_index = index;
      if (progress) progress(*count);
    }
    if (batch.error) return *batch.error;
    return util::Ok();
  };
  auto submit = [&](std::vector<std::string> values) {
    in_flight.push_back(
        std::async(std::launch::async, [v = std::move(values)] { return EncodeBatch(v); }));
  };

  std::vector<std::string> values;
  values.reserve(kBatchBlocks);
  pagestore::Cursor c = bucket->Cursor();
  // The same entries as BlockDB's walk: height keys holding a value, in key order.
  for (pagestore::CursorEntry e = c.First(); e; e = c.Next()) {
    if (!KeyToHeight(*e.key) || !e.value) continue;
    values.emplace_back(*e.value);
    if (values.size() < kBatchBlocks) continue;
    submit(std::move(values));
    values = {};
    values.reserve(kBatchBlocks);
    if (in_flight.size() > kBatchesInFlight) ZV_RETURN_IF_ERROR(write_oldest());
  }
  if (!values.empty()) submit(std::move(values));
  while (!in_flight.empty()) ZV_RETURN_IF_ERROR(write_oldest());
  return util::Ok();
}

util::Result<std::optional<uint64_t>> LastStoredIndexInTx(pagestore::Tx& tx) {
  pagestore::Bucket* bucket = tx.Bucket(kBlocksBucket);
  if (bucket == nullptr) return std::optional<uint64_t>();
  pagestore::Cursor c = bucket->Cursor();
  // The same entries the walk takes: height keys holding a value.
  for (pagestore::CursorEntry e = c.Last(); e; e = c.Prev()) {
    if (!KeyToHeight(*e.key) || !e.value) continue;
    util::Result<Block> b = DecodeBlock(*e.value);
    if (!b.ok()) return util::Errorf("block deserialisieren fehlgeschlagen: %w", b.error());
    return std::optional<uint64_t>(b->index);
  }
  return std::optional<uint64_t>();
}

}  // namespace zovuduv::core
