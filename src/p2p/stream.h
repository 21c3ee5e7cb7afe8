// Streams: the bidirectional byte channels that higher protocols use, one per protocol
// exchange, multiplexed over a peer connection.
//
// A Stream blocks its caller: Read waits for data, Write for flow-control credit. Deadlines
// bound every wait; they are time points of the stream's own clock (`clock()`, the clock of
// the host that made it; MonoTime::max() = none), so make them with `Deadline(s.clock(), t)`.
// A passed deadline fails the call with ErrDeadline() and leaves the stream usable.
//
// Ownership: NewStream and stream handlers hand out shared_ptr<Stream>. Dropping the last
// reference without Close() or Reset() closes the stream gracefully.
//
// Thread-safety: one reader and one writer may use a stream at the same time (e.g. a reading
// task and a writing task); Close, CloseWrite, Reset and the deadline setters may be called
// from any thread and wake blocked callers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::p2p {

// Errors, compared by identity (`err.Is(ErrEof())`).
const util::Error& ErrEof();           // the remote closed its write side; no more data
const util::Error& ErrStreamReset();   // the stream was reset (by either side)
const util::Error& ErrStreamClosed();  // the operation follows our own Close/CloseWrite
const util::Error& ErrDeadline();      // the read or write deadline passed
const util::Error& ErrConnClosed();    // the underlying connection ended; a connection that
                                       // failed wraps its reason with this as the cause
const util::Error& ErrLineTooLong();   // a line went past its reader's cap (ReadLine, LineReader)

enum class Direction { kInbound, kOutbound };

// What a stream knows of its connection.
struct ConnInfo {
  uint64_t id = 0;  // unique per host
  PeerId remote_peer;
  Multiaddr remote_addr;
  Multiaddr local_addr;
  Direction direction = Direction::kOutbound;
};

class Stream {
 public:
  virtual ~Stream() = default;

  // The negotiated protocol ID.
  virtual const std::string& protocol() const = 0;
  virtual const ConnInfo& conn() const = 0;

  // Reads at least one and at most buf.size() bytes. Errors: ErrEof() after the remote's
  // close, ErrStreamReset(), ErrStreamClosed(), ErrDeadline(), ErrConnClosed().
  virtual util::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of `data` (or fails; after a failure an unknown prefix may have been sent).
  virtual util::Result<> Write(std::span<const uint8_t> data) = 0;
  // Half-close: no more writes; the remote reads ErrEof() after the data sent so far.
  virtual util::Result<> CloseWrite() = 0;
  // Closes both directions gracefully; data still arriving is dropped.
  virtual void Close() = 0;
  // Aborts the stream in both directions; the remote sees ErrStreamReset().
  virtual void Reset() = 0;
  // For a handler that reads requests and answers each with one Write, on one thread: from
  // now on, once the peer has closed its side, everything it sent was read and no request is
  // in hand (the last one answered, or a Read is waiting), our side closes for writing at
  // once, on the thread that delivers the peer's close, rather than when the handler runs
  // next. Peers that limit their open streams count a stream until both sides closed.
  virtual void CloseWriteWhenAnswered() = 0;

  // The clock that deadlines of this stream are measured on.
  virtual util::Clock& clock() const = 0;
  virtual void SetReadDeadline(util::MonoTime deadline) = 0;
  virtual void SetWriteDeadline(util::MonoTime deadline) = 0;
  void SetDeadline(util::MonoTime deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }
};

// The time point `timeout` after now on `clock`; MonoTime::max() (no deadline) when that
// lies beyond the time line.
util::MonoTime Deadline(const util::Clock& clock, util::Nanos timeout);

// Helpers for message-oriented protocols on top of a Stream.

// Reads exactly buf.size() bytes; ErrEof() only when the stream ends before the first byte,
// "unexpected end of stream" when it ends inside.
util::Result<> ReadFull(Stream& s, std::span<uint8_t> buf);
// Reads one unsigned varint, byte by byte (so nothing beyond it is consumed).
util::Result<uint64_t> ReadUvarint(Stream& s);
// Reads a uvarint length and that many bytes; lengths above `max_size` fail before any
// allocation.
util::Result<std::vector<uint8_t>> ReadLengthPrefixed(Stream& s, size_t max_size);
// Writes a uvarint length and `message` in one Write.
util::Result<> WriteLengthPrefixed(Stream& s, std::span<const uint8_t> message);
// Reads up to and including the next '\n' (returned without it); fails with "line too long"
// past `max_size` bytes. Reads in chunks, so bytes after the newline are kept in `*carry`
// for the next call; pass the same string each time.
util::Result<std::string> ReadLine(Stream& s, size_t max_size, std::string* carry);

// Reads the lines of one stream and hands each line's bytes on piece by piece as they arrive,
// so a line of many megabytes is never gathered whole. A line's first read goes to the stack;
// a longer line is read through one buffer of 64 KiB, kept while it arrives (no fresh memory).
// Bytes after a line's newline wait in that buffer for the next call; when none wait, it goes
// back as the line ends: a reader waiting for a line (one per peer stream, idle for minutes
// perhaps) holds no buffer.
//
// Thread-safety: one reader per stream, used by one thread at a time.
class LineReader {
 public:
  // Lines longer than `max_size` bytes (without the newline) fail.
  explicit LineReader(size_t max_size) : max_size_(max_size) {}

  // Hands the next line (without its newline) to `piece`, in order, in pieces of at least one
  // byte (none for an empty line), and returns its length once the newline has come. Errors:
  // "line too long" once more than `max_size` bytes came without a newline (up to its first
  // `max_size` bytes have been handed on; the stream's rest cannot be trusted); ErrEof()
  // when the stream ends before a line starts, "unexpected end of stream" inside one; the
  // stream's errors. After an error the line's bytes handed on are no line.
  util::Result<size_t> Next(Stream& s, const std::function<void(std::string_view)>& piece);
  // Whether the reader holds its 64-KiB buffer (bytes of the next line wait in it, or a line
  // goes on past its first read).
  bool holds_buffer() const { return buf_ != nullptr; }

 private:
  static constexpr size_t kBuffer = 64 * 1024;
  const size_t max_size_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;  // the unread bytes are buf_[begin_, end_)
  size_t end_ = 0;
};

}  // namespace zovuduv::p2p
