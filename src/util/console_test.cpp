#include "util/console.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zovuduv::util {
namespace {

// Reads what the process writes to standard output while `fn` runs.
std::string CaptureStdout(void (*fn)()) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  fn();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(ConsoleTest, WritesStraightToStdoutWithoutBuffering) {
  const std::string out = CaptureStdout([] {
    ConsolePrintf("[Genesis] Timestamp=%d Hash=%s\n", int64_t{5}, "ab");
    ConsoleWrite("[TxPool] zwei\n");
  });
  EXPECT_EQ(out, "[Genesis] Timestamp=5 Hash=ab\n[TxPool] zwei\n");
}

TEST(ConsoleTest, CapturesNestAndKeepTextsWhole) {
  ScopedConsoleCapture outer;
  {
    ScopedConsoleCapture inner;
    ConsoleWrite("innen\n");
    EXPECT_EQ(inner.text(), "innen\n");
  }
  std::vector<std::string> calls;
  {
    // A sink sees each text as one call, also one of several lines.
    ScopedConsoleCapture sink([&calls](std::string_view text) { calls.emplace_back(text); });
    ConsoleWrite("eins\nzwei\n");
    ConsoleWrite("drei\n");
  }
  EXPECT_THAT(calls, ::testing::ElementsAre("eins\nzwei\n", "drei\n"));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) ConsolePrintf("[T%d] Zeile %d\n", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = outer.text();
  EXPECT_EQ(text.find("innen"), std::string::npos);
  EXPECT_EQ(text.find("eins"), std::string::npos);
  // Every line arrives whole: 800 lines, each "[T<t>] Zeile <i>".
  size_t lines = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_THAT(text.substr(pos, nl - pos), ::testing::MatchesRegex(R"(\[T[0-3]\] Zeile [0-9]+)"));
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 800u);
}

// Captures that end out of order unlink only themselves.
TEST(ConsoleTest, CaptureEndingOutOfOrderLeavesTheOthers) {
  ScopedConsoleCapture outer;
  auto middle = std::make_unique<ScopedConsoleCapture>();
  ScopedConsoleCapture inner;
  middle.reset();
  ConsoleWrite("a\n");
  EXPECT_EQ(inner.text(), "a\n");
  EXPECT_EQ(outer.text(), "");
}

}  // namespace
}  // namespace zovuduv::util
