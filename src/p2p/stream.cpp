#include "p2p/stream.h"

#include <cstring>

#include "p2p/varint.h"
#include "util/format.h"

namespace zovuduv::p2p {

const util::Error& ErrEof() {
  static const util::Error err("EOF");
  return err;
}
const util::Error& ErrStreamReset() {
  static const util::Error err("stream reset");
  return err;
}
const util::Error& ErrStreamClosed() {
  static const util::Error err("stream closed");
  return err;
}
const util::Error& ErrDeadline() {
  static const util::Error err("deadline exceeded");
  return err;
}
const util::Error& ErrConnClosed() {
  static const util::Error err("connection closed");
  return err;
}
const util::Error& ErrLineTooLong() {
  static const util::Error err("line too long");
  return err;
}

util::MonoTime Deadline(const util::Clock& clock, util::Nanos timeout) {
  const util::MonoTime now = clock.MonotonicNow();
  if (timeout >= util::MonoTime::max() - now) return util::MonoTime::max();
  return now + timeout;
}

util::Result<> ReadFull(Stream& s, std::span<uint8_t> buf) {
  size_t pos = 0;
  while (pos < buf.size()) {
    auto n = s.Read(buf.subspan(pos));
    if (!n.ok()) {
      if (pos > 0 && n.error().Is(ErrEof())) {
        return util::Errorf("unexpected end of stream: %w", n.error());
      }
      return n.error();
    }
    pos += *n;
  }
  return util::Ok();
}

util::Result<uint64_t> ReadUvarint(Stream& s) {
  uint8_t buf[kMaxVarintBytes];
  for (size_t i = 0; i < kMaxVarintBytes; ++i) {
    auto r = ReadFull(s, std::span<uint8_t>(&buf[i], 1));
    if (!r.ok()) {
      if (i > 0 && r.error().Is(ErrEof())) {
        return util::Errorf("unexpected end of stream: %w", r.error());
      }
      return r.error();
    }
    if ((buf[i] & 0x80) == 0) {
      auto v = DecodeUvarint(std::span<const uint8_t>(buf, i + 1));
      if (!v.ok()) return v.error();
      return v->value;
    }
  }
  return util::Error("varint too long");
}

util::Result<std::vector<uint8_t>> ReadLengthPrefixed(Stream& s, size_t max_size) {
  ZV_ASSIGN_OR_RETURN(const uint64_t len, ReadUvarint(s));
  if (len > max_size)
    return util::Errorf("message of %d bytes exceeds the limit of %d", len, max_size);
  std::vector<uint8_t> out(static_cast<size_t>(len));
  auto r = ReadFull(s, out);
  if (!r.ok()) {
    if (r.error().Is(ErrEof())) return util::Errorf("unexpected end of stream: %w", r.error());
    return r.error();
  }
  return out;
}

util::Result<> WriteLengthPrefixed(Stream& s, std::span<const uint8_t> message) {
  std::vector<uint8_t> buf;
  buf.reserve(message.size() + kMaxVarintBytes);
  AppendUvarint(&buf, message.size());
  buf.insert(buf.end(), message.begin(), message.end());
  return s.Write(buf);
}

util::Result<std::string> ReadLine(Stream& s, size_t max_size, std::string* carry) {
  // Reads land straight in `carry`, a chunk at a time: a line of many megabytes is then copied
  // only when its buffer grows, and read in a few hundred calls rather than thousands.
  constexpr size_t kChunk = 64 * 1024;
  // Only the bytes read since the last look can hold the newline: a long line is scanned once.
  size_t scanned = 0;
  for (;;) {
    const size_t nl = carry->find('\n', scanned);
    scanned = carry->size();
    if (nl != std::string::npos) {
      if (nl > max_size) return ErrLineTooLong();
      const size_t rest = carry->size() - nl - 1;
      if (rest >= nl) {
        std::string line = carry->substr(0, nl);
        carry->erase(0, nl + 1);
        return line;
      }
      // The line is the larger part: it keeps the buffer and the rest is copied out.
      std::string after = carry->substr(nl + 1);
      std::string line = std::move(*carry);
      line.resize(nl);
      *carry = std::move(after);
      return line;
    }
    if (carry->size() > max_size) return ErrLineTooLong();
    const size_t old = carry->size();
    carry->resize(old + kChunk);
    auto n = s.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(carry->data() + old), kChunk));
    carry->resize(old + (n.ok() ? *n : 0));
    if (!n.ok()) {
      if (!carry->empty() && n.error().Is(ErrEof())) {
        return util::Errorf("unexpected end of stream: %w", n.error());
      }
      return n.error();
    }
  }
}

namespace {
constexpr size_t kFirstRead = 4096;  // a line's first read, on the stack
}  // namespace

util::Result<size_t> LineReader::Next(Stream& s,
                                      const std::function<void(std::string_view)>& piece) {
  size_t len = 0;
  for (;;) {
    if (begin_ < end_) {
      const char* from = buf_.get() + begin_;
      const size_t avail = end_ - begin_;
      const auto* nl = static_cast<const char*>(std::memchr(from, '\n', avail));
      const size_t take = nl != nullptr ? static_cast<size_t>(nl - from) : avail;
      if (take > max_size_ - len) return ErrLineTooLong();
      if (take > 0) piece(std::string_view(from, take));
      len += take;
      if (nl != nullptr) {
        begin_ += take + 1;
        if (begin_ == end_) {
          buf_.reset();
          begin_ = end_ = 0;
        }
        return len;
      }
    }
    begin_ = end_ = 0;
    if (len == 0 && !buf_) {
      // Waiting for a line to start, as an idle peer's stream does for minutes: the read goes
      // to the stack, and only bytes behind the newline are kept.
      char first[kFirstRead];
      auto n = s.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(first), kFirstRead));
      if (!n.ok()) return n.error();
      const auto* nl = static_cast<const char*>(std::memchr(first, '\n', *n));
      const size_t take = nl != nullptr ? static_cast<size_t>(nl - first) : *n;
      if (take > max_size_) return ErrLineTooLong();
      if (take > 0) piece(std::string_view(first, take));
      len = take;
      if (nl != nullptr) {
        const size_t rest = *n - take - 1;
        if (rest > 0) {
          buf_ = std::make_unique_for_overwrite<char[]>(kBuffer);
          std::memcpy(buf_.get(), nl + 1, rest);
          end_ = rest;
        }
        return len;
      }
      continue;
    }
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kBuffer);
    auto n = s.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.get()), kBuffer));
    if (!n.ok()) {
      if (len > 0 && n.error().Is(ErrEof())) {
        return util::Errorf("unexpected end of stream: %w", n.error());
      }
      return n.error();
    }
    end_ = *n;
  }
}

}  // namespace zovuduv::p2p
