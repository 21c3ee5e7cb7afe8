// The engine logger: the page store's own diagnostic lines, separate from the system logger.
//
// Whoever opens a database may pass a `Logger` in the open options; without one the handle uses
// `DiscardLogger()`, which drops everything. The handle tests for that default by identity
// before it formats start lines, so with it debug lines cost one comparison.
//
// `Logger` is the interface: plain forms print their values one after another (like Go's
// Sprint: a space between two operands when neither is a text), the forms ending in f take a
// Go-style format (util::Format). `DefaultLogger` is the one implementation: each line is
// "LEVEL: message" handed to a `LineLogger`, which adds its prefix and, when enabled, the date
// and time ("2006/01/02 15:04:05 ", local time) and ends the line.
// - Debug lines are written only after EnableDebug().
// - Fatal writes its line and ends the process with exit code 1 (no destructors run).
// - Panic writes the message (no level word) and raises the page store's internal fault with
//   it, which the public operation in progress turns into an error.
//
// Thread-safety: loggers are called from any thread; LineLogger serialises its writes. The
// setters may be called at any time.
#pragma once

#include <atomic>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "util/format.h"
#include "util/sync.h"

namespace zovuduv::pagestore {

class LineLogger {
 public:
  // Flag bits of the date and time prefix.
  static constexpr int kDate = 1;
  static constexpr int kTime = 2;

  // `out` null: a sink that drops everything (and nothing is formatted).
  LineLogger(std::ostream* out, std::string prefix, int flags);

  void SetOutput(std::ostream* out) ZV_EXCLUDES(mu_);
  std::ostream* Writer() const ZV_EXCLUDES(mu_);
  void SetPrefix(std::string prefix) ZV_EXCLUDES(mu_);
  std::string Prefix() const ZV_EXCLUDES(mu_);
  void SetFlags(int flags) ZV_EXCLUDES(mu_);
  int Flags() const ZV_EXCLUDES(mu_);
  // Whether lines are dropped.
  bool Discarding() const ZV_EXCLUDES(mu_);

  // Writes one line: prefix, date and time, `text`, and a line feed unless `text` ends in one.
  void Print(std::string_view text) ZV_EXCLUDES(mu_);
  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) {
    if (!Discarding()) Print(util::Format(format, args...));
  }
  // Writes `text`, then raises the internal fault carrying it.
  [[noreturn]] void Panic(std::string_view text);
  // Writes `text`, then ends the process with exit code 1.
  [[noreturn]] void Fatal(std::string_view text);

 private:
  mutable util::Mutex mu_;
  std::ostream* out_ ZV_GUARDED_BY(mu_);
  std::string prefix_ ZV_GUARDED_BY(mu_);
  int flags_ ZV_GUARDED_BY(mu_);
};

class Logger {
 public:
  virtual ~Logger() = default;

#define ZV_PAGESTORE_LOG_LEVEL_(Name)                                \
  template <typename... Args>                                        \
  void Name(const Args&... values) {                                 \
    if constexpr (sizeof...(Args) == 0) {                            \
      Name##Args({});                                                \
    } else {                                                         \
      const util::FmtArg list[] = {util::FmtArg(values)...};         \
      Name##Args(list);                                              \
    }                                                                \
  }                                                                  \
  template <typename... Args>                                        \
  void Name##f(std::string_view format, const Args&... args) {       \
    if constexpr (sizeof...(Args) == 0) {                            \
      Name##fArgs(format, {});                                       \
    } else {                                                         \
      const util::FmtArg list[] = {util::FmtArg(args)...};           \
      Name##fArgs(format, list);                                     \
    }                                                                \
  }                                                                  \
  virtual void Name##Args(std::span<const util::FmtArg> values) = 0; \
  virtual void Name##fArgs(std::string_view format, std::span<const util::FmtArg> args) = 0;

  ZV_PAGESTORE_LOG_LEVEL_(Debug)
  ZV_PAGESTORE_LOG_LEVEL_(Error)
  ZV_PAGESTORE_LOG_LEVEL_(Fatal)
  ZV_PAGESTORE_LOG_LEVEL_(Info)
  ZV_PAGESTORE_LOG_LEVEL_(Panic)
  ZV_PAGESTORE_LOG_LEVEL_(Warning)
#undef ZV_PAGESTORE_LOG_LEVEL_
};

class DefaultLogger final : public Logger {
 public:
  // Lines go to `out` (null: dropped) with `prefix` and the LineLogger flag bits `flags`.
  explicit DefaultLogger(std::ostream* out, std::string prefix = "", int flags = 0);

  // Date and time prefix on.
  void EnableTimestamps();
  void EnableDebug();

  // The line logger and its own operations, unchanged.
  LineLogger& line_logger() { return line_; }
  void SetOutput(std::ostream* out) { line_.SetOutput(out); }
  void SetPrefix(std::string prefix) { line_.SetPrefix(std::move(prefix)); }
  void SetFlags(int flags) { line_.SetFlags(flags); }
  void Print(std::string_view text) { line_.Print(text); }

  void DebugArgs(std::span<const util::FmtArg> values) override;
  void DebugfArgs(std::string_view format, std::span<const util::FmtArg> args) override;
  void ErrorArgs(std::span<const util::FmtArg> values) override;
  void ErrorfArgs(std::string_view format, std::span<const util::FmtArg> args) override;
  [[noreturn]] void FatalArgs(std::span<const util::FmtArg> values) override;
  [[noreturn]] void FatalfArgs(std::string_view format,
                               std::span<const util::FmtArg> args) override;
  void InfoArgs(std::span<const util::FmtArg> values) override;
  void InfofArgs(std::string_view format, std::span<const util::FmtArg> args) override;
  [[noreturn]] void PanicArgs(std::span<const util::FmtArg> values) override;
  [[noreturn]] void PanicfArgs(std::string_view format,
                               std::span<const util::FmtArg> args) override;
  void WarningArgs(std::span<const util::FmtArg> values) override;
  void WarningfArgs(std::string_view format, std::span<const util::FmtArg> args) override;

 private:
  void Line(std::string_view level, const std::string& message);

  LineLogger line_;
  std::atomic<bool> debug_{false};
};

// The discarding default logger (one per process).
Logger& DiscardLogger();

// Go's Sprint of `values`: each value's default form, a space between two non-text operands.
std::string SprintArgs(std::span<const util::FmtArg> values);

}  // namespace zovuduv::pagestore
