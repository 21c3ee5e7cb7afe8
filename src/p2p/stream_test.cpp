#include "p2p/stream.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace zovuduv::p2p {
namespace {

// A stream whose reads return exactly the given chunks, one per Read, then EOF (or `end`).
class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(std::vector<std::string> chunks, util::Error end = ErrEof())
      : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)) {}

  const std::string& protocol() const override { return protocol_; }
  const ConnInfo& conn() const override { return conn_; }
  util::Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads_;
    if (on_read) on_read();
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    if (chunks_.empty()) return end_;
    std::string& c = chunks_.front();
    const size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(0, n);
    return n;
  }
  util::Result<> Write(std::span<const uint8_t>) override { return util::Ok(); }
  util::Result<> CloseWrite() override { return util::Ok(); }
  void Close() override {}
  void Reset() override {}
  void CloseWriteWhenAnswered() override {}
  util::Clock& clock() const override { return util::GetClock(); }
  void SetReadDeadline(util::MonoTime) override {}
  void SetWriteDeadline(util::MonoTime) override {}

  int reads() const { return reads_; }
  std::function<void()> on_read;  // called as each read starts

 private:
  std::deque<std::string> chunks_;
  util::Error end_;
  std::string protocol_ = "/test";
  ConnInfo conn_;
  int reads_ = 0;
};

// What a reader makes of a stream: the lines it returned, the pieces of each, and how it ended.
struct Outcome {
  std::vector<std::string> lines;
  std::vector<size_t> pieces;
  std::string end;
};

Outcome ReadAllLines(Stream& s, size_t cap) {
  LineReader reader(cap);
  Outcome out;
  for (;;) {
    std::string line;
    size_t pieces = 0;
    auto n = reader.Next(s, [&](std::string_view p) {
      EXPECT_FALSE(p.empty());
      line.append(p);
      ++pieces;
    });
    if (!n.ok()) {
      out.end = n.error().message();
      return out;
    }
    EXPECT_EQ(*n, line.size());
    out.lines.push_back(std::move(line));
    out.pieces.push_back(pieces);
  }
}

// Lines come back whole and in order wherever the reads cut them: at the newline, just before
// or after it, inside a multi-byte character, several lines and empty lines in one read.
TEST(LineReaderTest, LinesWholeWhereverReadsCutThem) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string end = "EOF";
  };
  const std::string euro = "\xe2\x82\xac";
  const Case cases[] = {
      {"one line in one read", {"abc\n"}, {"abc"}},
      {"newline alone in the next read", {"abc", "\n"}, {"abc"}},
      {"newline starts a read", {"ab", "\ncd\n"}, {"ab", "cd"}},
      {"several lines in one read", {"a\nbb\n\nccc\n"}, {"a", "bb", "", "ccc"}},
      {"empty lines only", {"\n", "\n\n"}, {"", "", ""}},
      {"a character cut across reads",
       {"x" + euro.substr(0, 1), euro.substr(1, 1), euro.substr(2) + "y\n"},
       {"x" + euro + "y"}},
      {"byte by byte", {"h", "i", "\n", "y", "o", "\n"}, {"hi", "yo"}},
      {"line then an unfinished one", {"ok\npart"}, {"ok"}, "unexpected end of stream: EOF"},
      {"stream reset inside a line", {"ok\npa"}, {"ok"}, "stream reset"},
      {"exactly at the cap", {std::string(8, 'a') + "\n", "b\n"}, {std::string(8, 'a'), "b"}},
      {"one over the cap", {"ok\n", std::string(9, 'a') + "\n"}, {"ok"}, "line too long"},
      {"over the cap across reads, no newline yet", {"aaaa", "aaaa", "a"}, {}, "line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s(c.chunks, std::string(c.name).find("reset") != std::string::npos
                                   ? ErrStreamReset()
                                   : ErrEof());
    const Outcome out = ReadAllLines(s, 8);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.end, c.end);
  }
}

// A line of megabytes goes through in pieces of at most one buffer, without being gathered,
// and the small lines after it in the same read still come back.
TEST(LineReaderTest, LongLineInBufferSizedPieces) {
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  std::vector<std::string> chunks;
  const std::string all = big + "\nsmall\n\nlast\n";
  for (size_t at = 0; at < all.size(); at += 100'003) chunks.push_back(all.substr(at, 100'003));
  ScriptedStream s(chunks);
  const Outcome out = ReadAllLines(s, size_t{64} << 20);
  ASSERT_EQ(out.lines.size(), 4u);
  EXPECT_TRUE(out.lines[0] == big);
  EXPECT_EQ(out.lines[1], "small");
  EXPECT_EQ(out.lines[2], "");
  EXPECT_EQ(out.lines[3], "last");
  EXPECT_GE(out.pieces[0], big.size() / (64 * 1024));
  EXPECT_EQ(out.end, "EOF");
}

// The 64-KiB buffer stays only while a line goes on past its first read or bytes of the next
// line wait in it: a reader waiting for a line, as one per peer stream mostly is, holds none.
TEST(LineReaderTest, HoldsItsBufferOnlyWhileALineNeedsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<bool> held_in_reads;  // as each read starts, the one that ends the stream too
    std::vector<bool> held_after;     // after each line
  };
  const Case cases[] = {
      {"one line per read", {"abc\n", "de\n"}, {false, false, false}, {false, false}},
      {"two lines in one read", {"a\nb\n"}, {false, false}, {true, false}},
      {"a line across reads, the next one's start behind it",
       {"ab", "c\nd", "\n"},
       {false, true, true, false},
       {true, false}},
      {"a long line",
       {std::string(200'000, 'x'), "\n"},
       {false, true, true, true, true, false},
       {false}},
      {"a long line, then a short one in the same read",
       {std::string(70'000, 'x') + "\ny\n"},
       {false, true, true, false},
       {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s(c.chunks);
    LineReader reader(size_t{1} << 20);
    std::vector<bool> held_in_reads;
    s.on_read = [&] { held_in_reads.push_back(reader.holds_buffer()); };
    std::vector<bool> held_after;
    while (reader.Next(s, [](std::string_view) {}).ok())
      held_after.push_back(reader.holds_buffer());
    EXPECT_EQ(held_in_reads, c.held_in_reads);
    EXPECT_EQ(held_after, c.held_after);
  }
}

}  // namespace
}  // namespace zovuduv::p2p
