// The process's one writer to standard output: log lines, status lines of the ledger records
// ("[Genesis] ..."), fault reports of the task starters and the program's banner all pass here.
//
// Each call writes the whole text with write(2) under one process-wide lock, so texts of
// concurrent threads never interleave, and nothing waits in a stdio buffer when the process
// ends (a fatal log line is out before the exit). Tests capture the output with
// ScopedConsoleCapture instead of reading the terminal.
//
//   ConsolePrintf("[Genesis] Timestamp=%d Hash=%s\n", ts, hash.substr(0, 16));
//
// Thread-safety: any thread may write; installing a capture is meant for tests and may happen
// while other threads write (they reach either the old or the new target). A blocked standard
// output blocks every writer, as it would with one write per line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/format.h"

namespace zovuduv::util {

// Writes `text` as it is (callers end their lines with "\n"); a short write is continued. A
// failed write is dropped: the output is informational and an unwritable terminal must not
// stop the node.
void ConsoleWrite(std::string_view text);

template <typename... Args>
void ConsolePrintf(std::string_view format, const Args&... args) {
  ConsoleWrite(Format(format, args...));
}

// Redirects ConsoleWrite to `sink` while it lives; captures nest, the innermost wins. The sink
// runs under the console lock, one call (one whole text) at a time, and must not write to the
// console or log itself.
class ScopedConsoleCapture {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit ScopedConsoleCapture(Sink sink);
  // Collects everything into text().
  ScopedConsoleCapture();
  ~ScopedConsoleCapture();
  ScopedConsoleCapture(const ScopedConsoleCapture&) = delete;
  ScopedConsoleCapture& operator=(const ScopedConsoleCapture&) = delete;

  // What the default capture collected so far.
  std::string text() const;

  struct State;  // defined in console.cpp

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zovuduv::util
