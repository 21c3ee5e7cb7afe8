// Chain export: the stored chain as one gzip stream (RFC 1952) of JSON lines, one block per
// line in the compact block JSON form followed by a line feed, in ascending height order.
// Shared by the download route and the export command, which differ only in the compression
// level and where the bytes go.
//
//   ZV_ASSIGN_OR_RETURN(auto gz, core::GzipWriter::Open(core::kFastestLevel, sink));
//   core::ChainExportCount count;
//   util::Result<> walk = db->View([&](pagestore::Tx& tx) {
//     return core::WriteChainExportInTx(tx, gz.get(), &count);
//   });
//   util::Result<> closed = gz->Close();  // on every path: the trailer follows a stopped walk
//
// Stored values are decoded and written again, so a line is the block's canonical form (with
// `<`, `>`, `&` escaped), not necessarily the stored bytes.
//
// Thread-safety: a GzipWriter is used by one thread at a time. WriteChainExportInTx decodes and
// encodes on a few short-lived helper threads of its own, all ended before it returns; `gz`
// and the progress callback are used on the calling thread only. Errors: as listed per
// function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pagestore/tx.h"
#include "util/result.h"

namespace zovuduv::core {

struct Block;

inline constexpr int kFastestLevel = 1;
inline constexpr int kBestLevel = 9;

// "chain_export_%d.jsonl.gz".
std::string ChainExportFileName(uint64_t height);

// A gzip stream over a byte sink. The writer buffers input and hands the sink compressed
// pieces of up to 64 KiB; the sink's first error stops the stream and is returned by this and
// every later Write and by Close.
class GzipWriter {
 public:
  using Sink = std::function<util::Result<>(std::string_view bytes)>;

  // Errors: "gzip init fehlgeschlagen: %d" (zlib's code, e.g. for a level outside -1..9).
  static util::Result<std::unique_ptr<GzipWriter>> Open(int level, Sink sink);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  util::Result<> Write(std::string_view data);
  // Flushes what is buffered and writes the trailer; later calls return the same result.
  util::Result<> Close();

  // Uncompressed bytes accepted so far.
  uint64_t bytes_in() const { return bytes_in_; }

 private:
  struct Stream;
  GzipWriter(std::unique_ptr<Stream> stream, Sink sink);
  util::Result<> Deflate(std::string_view data, bool finish);

  std::unique_ptr<Stream> stream_;
  Sink sink_;
  std::string in_;   // input gathered until it is worth a deflate call
  std::string out_;  // compressed bytes not yet handed to the sink
  std::optional<util::Error> error_;
  std::optional<util::Result<>> closed_;
  uint64_t bytes_in_ = 0;
};

// Inflates one gzip stream (RFC 1952; one member, further members are refused as trailing
// data) that arrives in pieces, into at most `max_out` bytes, so that a small compressed body
// cannot fill the memory.
//
//   ZV_ASSIGN_OR_RETURN(auto gz, core::GzipReader::Open(core::kMaxInflatedChunk));
//   for (piece : file) ZV_RETURN_IF_ERROR(gz->Write(piece));
//   ZV_ASSIGN_OR_RETURN(std::string bytes, gz->Finish());
//
// Errors: "gzip init fehlgeschlagen: %d", "gzip: ungueltige Daten (%s)" (zlib's text),
// "gzip: entpackt mehr als %d Bytes", "gzip: Daten nach dem Ende des Streams",
// "gzip: Stream unvollstaendig"; the first error sticks and Finish returns it.
class GzipReader {
 public:
  static util::Result<std::unique_ptr<GzipReader>> Open(size_t max_out);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  util::Result<> Write(std::string_view compressed);
  // The whole inflated text; only when the stream ended with its trailer.
  util::Result<std::string> Finish();

 private:
  struct Stream;
  GzipReader(std::unique_ptr<Stream> stream, size_t max_out);

  std::unique_ptr<Stream> stream_;
  size_t max_out_;
  std::string out_;
  bool ended_ = false;
  std::optional<util::Error> error_;
};

// The cap of one inflated backup chunk, snapshot copy or downloaded body.
inline constexpr size_t kMaxInflatedChunk = size_t{64} << 20;

// GzipReader over one buffer. Errors: GzipReader's.
util::Result<std::string> Gunzip(std::string_view compressed, size_t max_out);

struct ChainExportCount {
  uint64_t blocks = 0;                 // lines written
  std::optional<uint64_t> last_index;  // index of the last block written
};

// Writes `b` as one line (compact JSON and a line feed) to `gz`; `scratch` is reused between
// calls. Errors: the JSON writer's, `gz`'s.
util::Result<> WriteChainExportLine(const Block& b, GzipWriter* gz, std::string* scratch);

// Called after each written block with the running count.
using ChainExportProgressFn = std::function<void(const ChainExportCount&)>;

// Walks the `blocks` bucket of `tx` in key order and writes each value as one line to `gz`,
// counting into `*count` (which keeps what was written when the walk stops). Does not close
// `gz`. Errors: "block deserialisieren fehlgeschlagen: %w", the JSON writer's, `gz`'s.
util::Result<> WriteChainExportInTx(pagestore::Tx& tx, GzipWriter* gz, ChainExportCount* count,
                                    const ChainExportProgressFn& progress = nullptr);

// The index of the block stored under the highest height key of `tx`'s `blocks` bucket; none
// when the bucket is empty. Errors: "block deserialisieren fehlgeschlagen: %w".
util::Result<std::optional<uint64_t>> LastStoredIndexInTx(pagestore::Tx& tx);

}  // namespace zovuduv::core
