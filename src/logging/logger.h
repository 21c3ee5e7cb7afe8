// The process-wide logger.
//
// Every component logs through it: a level, a category ("NODE", "CHAIN", ...), a component or
// node name, an optional field map and a Go-style format. Each entry becomes one terminal line
// (written through util/console.h, where tests capture it) and, once `SetupGlobal` ran, one
// line in `<data>/logs/zovuduv.log` (text or JSON), rotated at 50 MiB with three copies kept.
// The newest 1000 entries stay in memory for the API.
//
//   logging::Info(logging::kCatNode, name, "Block #%d empfangen", height);
//
// Thread-safety: every method may be called from any thread. Settings (`set_*`) are meant to
// be changed during start-up; they are atomics, so a late change is safe but not ordered with
// entries being written.
//
// Locks inside the logger: the filter, statistics and ring locks are each held alone, and the
// output lock is taken after all of them are released; the console's lock comes after it.
#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/format.h"
#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::logging {

enum Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

inline constexpr std::string_view kCatNode = "NODE";
inline constexpr std::string_view kCatConsensus = "CONSENSUS";
inline constexpr std::string_view kCatMining = "MINING";
inline constexpr std::string_view kCatP2P = "P2P";
inline constexpr std::string_view kCatAPI = "API";
inline constexpr std::string_view kCatChain = "CHAIN";
inline constexpr std::string_view kCatWallet = "WALLET";
inline constexpr std::string_view kCatTxPool = "TXPOOL";
inline constexpr std::string_view kCatPoW = "POW";
inline constexpr std::string_view kCatManager = "MANAGER";
inline constexpr std::string_view kCatSystem = "SYSTEM";
inline constexpr std::string_view kCatWebSocket = "WEBSOCKET";
inline constexpr std::string_view kCatDiscovery = "DISCOVERY";

inline constexpr size_t kMaxRecent = 1000;
inline constexpr int64_t kRotateBytes = 52'428'800;
inline constexpr int kKeptCopies = 3;
// Outside input reaches log lines through arguments, components and field values: each one is
// cut at this many bytes, and the finished message at kMaxMessageBytes, so that a peer cannot
// fill the log (and the ring) with one huge name.
inline constexpr size_t kMaxFieldBytes = 2048;
inline constexpr size_t kMaxMessageBytes = 16384;

// `text` with its control characters written out ("\n", "\r", "\t", "\x1b", and "\u0085"
// for the C1 controls), so that nothing logged can start a forged line or drive the terminal;
// cut at `max_bytes` (on a character boundary) with a note of how much was left out.
std::string SafeText(std::string_view text, size_t max_bytes = kMaxFieldBytes);
// A message formatted from `format` with every text, error and list argument made safe first.
// The format itself is the program's own text and keeps its line breaks.
std::string SafeFormat(std::string_view format, std::span<const util::FmtArg> args);

// "DEBUG" ... "FATAL"; empty for numbers outside the table.
std::string_view LevelName(int level);
// SGR parameters of a level ("" outside the table, drawn without a colour sequence) and of a
// category ("37" when unknown).
std::string_view LevelColor(int level);
std::string_view CategoryColor(std::string_view category);

// One log record. Immutable once made; shared between the ring and readers.
struct Entry {
  util::WallTime timestamp;
  int level = kDebug;
  std::string category;
  std::string component;
  std::string message;
  std::shared_ptr<const boost::json::object> fields;  // null when there are none
  std::string caller;                                 // "file.cpp:42" or empty
};
using EntryPtr = std::shared_ptr<const Entry>;

struct Stats {
  uint64_t total_entries = 0;
  std::map<std::string, uint64_t> entries_by_level;  // by level name
  std::map<std::string, uint64_t> entries_by_category;
  uint64_t error_count = 0;
  uint64_t warn_count = 0;
  std::string uptime;  // Go duration text, e.g. "1h0m3.5s"
  std::string log_file;
  bool file_logging = false;
};

// Where a log call was made. The compiler builtins serve where std::source_location is missing
// (clang with an older standard library).
struct CallSite {
  const char* file = "";
  unsigned line = 0;
};

// A format string that remembers where the log call was made (for caller locations).
struct FormatString {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> FormatString(
      const S& s,  // NOLINT(google-explicit-constructor)
      const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
      : text(s), location{file, line} {}
  std::string_view text;
  CallSite location;
};

class Logger {
 public:
  explicit Logger(int min_level);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <typename... Args>
  void Log(int level, std::string_view category, std::string_view component, FormatString format,
           const Args&... args) {
    if (level < min_level_.load(std::memory_order_relaxed)) return;
    LogWithFields(level, category, component, nullptr, format, Message(format.text, args...));
  }

  template <typename... Args>
  void WithFields(int level, std::string_view category, std::string_view component,
                  const boost::json::object& fields, FormatString format, const Args&... args) {
    if (level < min_level_.load(std::memory_order_relaxed)) return;
    LogWithFields(level, category, component, &fields, format, Message(format.text, args...));
  }

  // Configures file logging under `<data_dir>/logs` (see SetupGlobal).
  util::Result<> Setup(int level, const std::string& data_dir, bool file_log) ZV_EXCLUDES(out_mu_);
  // Closes the log file; later entries reach the terminal only.
  void Close() ZV_EXCLUDES(out_mu_);

  // The newest min(n, size) entries, newest first; n <= 0 gives none.
  std::vector<EntryPtr> GetRecentLogs(int n) const ZV_EXCLUDES(ring_mu_);
  // The newest n entries whose category equals `category` exactly, newest first.
  std::vector<EntryPtr> GetRecentByCategory(std::string_view category, int n) const
      ZV_EXCLUDES(ring_mu_);
  Stats GetStats() const ZV_EXCLUDES(stats_mu_, out_mu_);

  void set_min_level(int level) { min_level_ = level; }
  int min_level() const { return min_level_; }
  void set_enable_colors(bool on) { enable_colors_ = on; }
  void set_enable_caller(bool on) { enable_caller_ = on; }
  void set_enable_json_log(bool on) { enable_json_log_ = on; }
  bool enable_file_log() const { return enable_file_log_; }
  std::string log_file() const ZV_EXCLUDES(out_mu_);
  // When non-empty, only categories mapped to true pass.
  void set_category_filter(std::map<std::string, bool> filter) ZV_EXCLUDES(filter_mu_);

  // Text forms, exposed for tests and for the API.
  static std::string FieldText(const boost::json::object& fields);
  std::string TerminalLine(const Entry& e) const;
  static std::string FileLine(const Entry& e);
  static std::string JsonLine(const Entry& e);

 private:
  // With no arguments the format is the message as it stands (a caller may pass outside text
  // that way), so all of it is made safe.
  template <typename... Args>
  static std::string Message(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return SafeText(format, kMaxMessageBytes);
    } else {
      const util::FmtArg list[] = {util::FmtArg(args)...};
      return SafeFormat(format, list);
    }
  }

  void LogWithFields(int level, std::string_view category, std::string_view component,
                     const boost::json::object* fields, const FormatString& format,
                     std::string message) ZV_EXCLUDES(filter_mu_, stats_mu_, ring_mu_, out_mu_);
  void Write(const Entry& e) ZV_EXCLUDES(filter_mu_, stats_mu_, ring_mu_, out_mu_);
  void RotateLocked() ZV_REQUIRES(out_mu_);

  std::atomic<int> min_level_;
  std::atomic<bool> enable_colors_{true};
  std::atomic<bool> enable_caller_{false};
  std::atomic<bool> enable_file_log_{false};
  std::atomic<bool> enable_json_log_{false};

  mutable util::Mutex filter_mu_;
  std::map<std::string, bool> category_filter_ ZV_GUARDED_BY(filter_mu_);
  std::atomic<bool> has_filter_{false};

  mutable util::RWLock ring_mu_;
  std::vector<EntryPtr> ring_ ZV_GUARDED_BY(ring_mu_);  // circular
  size_t ring_start_ ZV_GUARDED_BY(ring_mu_) = 0;       // index of the oldest entry

  mutable util::Mutex stats_mu_;
  uint64_t total_ ZV_GUARDED_BY(stats_mu_) = 0;
  std::map<int, uint64_t> by_level_ ZV_GUARDED_BY(stats_mu_);
  std::map<std::string, uint64_t> by_cat_ ZV_GUARDED_BY(stats_mu_);
  uint64_t errors_ ZV_GUARDED_BY(stats_mu_) = 0;
  uint64_t warns_ ZV_GUARDED_BY(stats_mu_) = 0;
  const util::MonoTime start_;

  // Keeps one entry's terminal line, file line and a rotation it triggers together.
  mutable util::Mutex out_mu_ ZV_ACQUIRED_AFTER(filter_mu_, stats_mu_, ring_mu_);
  int fd_ ZV_GUARDED_BY(out_mu_) = -1;
  std::string log_file_ ZV_GUARDED_BY(out_mu_);
  int64_t log_file_size_ ZV_GUARDED_BY(out_mu_) = 0;
};

// The process-wide logger: DEBUG, coloured terminal, no file until SetupGlobal.
Logger& GlobalLogger();

template <typename... Args>
void Debug(std::string_view cat, std::string_view comp, FormatString f, const Args&... a) {
  GlobalLogger().Log(kDebug, cat, comp, f, a...);
}
template <typename... Args>
void Info(std::string_view cat, std::string_view comp, FormatString f, const Args&... a) {
  GlobalLogger().Log(kInfo, cat, comp, f, a...);
}
template <typename... Args>
void Warn(std::string_view cat, std::string_view comp, FormatString f, const Args&... a) {
  GlobalLogger().Log(kWarn, cat, comp, f, a...);
}
template <typename... Args>
void Error(std::string_view cat, std::string_view comp, FormatString f, const Args&... a) {
  GlobalLogger().Log(kError, cat, comp, f, a...);
}
// Logs at FATAL and ends the process with exit code 1 at once (no clean-up).
[[noreturn]] void FatalExit();
template <typename... Args>
[[noreturn]] void Fatal(std::string_view cat, std::string_view comp, FormatString f,
                        const Args&... a) {
  GlobalLogger().Log(kFatal, cat, comp, f, a...);
  FatalExit();
}
template <typename... Args>
void WithFields(int level, std::string_view cat, std::string_view comp,
                const boost::json::object& fields, FormatString f, const Args&... a) {
  GlobalLogger().WithFields(level, cat, comp, fields, f, a...);
}

// Sets the global logger's level and colours and, when `file_log` is on and `data_dir` is not
// empty, opens `<data_dir>/logs/zovuduv.log` after deleting files there older than 7 days.
// Errors: "log-verzeichnis erstellen fehlgeschlagen: %w", "log-datei öffnen fehlgeschlagen: %w".
util::Result<> SetupGlobal(int level, const std::string& data_dir, bool file_log);
void Close();

}  // namespace zovuduv::logging
