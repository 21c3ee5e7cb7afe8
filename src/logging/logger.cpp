/*
 * Turns log calls into immutable entries and hands each one to the counters, to a ring of recent
 * entries in memory and to the output, which is the terminal plus an optional file. The header's
 * templates check the level and build the message through SafeText or SafeFormat, then
 * LogWithFields does the rest and ends in Write. Setup opens the file, Write appends to it and
 * rotates it by size, and Close ends it while terminal output goes on. Counters, ring and output
 * have separate locks, so a reader can see an entry in one place before it has reached the next.
 */
#include "logging/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <deque>

#include "util/console.h"
#include "util/file.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::logging {
namespace {

constexpr std::string_view kEsc = "\x1b[";
const std::string kDim = "\x1b[2m";
const std::string kBold = "\x1b[1m";
const std::string kReset = "\x1b[0m";

// The escape sequence of SGR `params`; none for empty parameters (a level outside the table).
std::string Sgr(std::string_view params) {
  // An empty result matters here: "\x1b[m" without parameters would itself be a valid sequence, a
  // reset.
  if (params.empty()) return {};
  std::string s(kEsc);
  s.append(params);
  s.push_back('m');
  return s;
}

std::string ShortTime(util::WallTime t) {
  return util::FormatLocal(t, util::LocalLayout::kTimeMillis);
}

std::string LongTime(util::WallTime t) {
  return util::FormatLocal(t, util::LocalLayout::kDateTimeMillis);
}

// The default text form of a field value, as "%v" prints it.
void AppendValueText(const boost::json::value& v, std::string& out) {
  // Recurses into arrays and objects, so {"b":[1,2],"a":null} prints as map[a:<nil> b:[1 2]].
  switch (v.kind()) {
    case boost::json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      break;
    case boost::json::kind::int64:
      out += util::Format("%v", v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += util::Format("%v", v.get_uint64());
      break;
    case boost::json::kind::double_:
      out += util::Format("%v", v.get_double());
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::null:
      out += "<nil>";
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendValueText(item, out);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      // Maps print like Go's: map[k1:v1 k2:v2] with sorted keys.
      std::vector<const boost::json::key_value_pair*> items;
      for (const auto& kv : v.get_object()) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : items) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(kv->key().data(), kv->key().size());
        out.push_back(':');
        AppendValueText(kv->value(), out);
      }
      out.push_back(']');
      break;
    }
  }
}

// Cuts `text` to at most `max_bytes`, escaping controls when `escape` is set; a UTF-8 sequence
// is kept or left out whole.
std::string Clean(std::string_view text, size_t max_bytes, bool escape) {
  // Each round takes one piece of input, either an escape or a whole character, and appends it
  // only if it fits. With escaping on, a byte 0x1b becomes the four characters \x1b and counts as
  // four towards the limit, although it used one byte of input.
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  size_t i = 0;
  char buf[8];
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view piece;
    size_t used = 1;
    if (escape && (c < 0x20 || c == 0x7f)) {
      switch (c) {
        case '\n':
          piece = "\\n";
          break;
        case '\r':
          piece = "\\r";
          break;
        case '\t':
          piece = "\\t";
          break;
        default:
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          piece = buf;
      }
    } else if (escape && c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls (U+0080..U+009F): some terminals take U+009B as the start of a sequence.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      piece = buf;
      used = 2;
    } else {
      // A lead byte takes up to three continuation bytes with it. Counting them from the text
      // instead of trusting the lead byte keeps a sequence broken off at the end within bounds.
      if (c >= 0xc0) {
        while (used < 4 && i + used < text.size() &&
               (static_cast<unsigned char>(text[i + used]) & 0xc0) == 0x80) {
          ++used;
        }
      }
      piece = text.substr(i, used);
    }
    // Stops at the first piece that does not fit, so an escape is never cut in half. Later,
    // shorter pieces are not tried, which keeps the output a prefix of the input.
    if (out.size() + piece.size() > max_bytes) break;
    out.append(piece);
    i += used;
  }
  // The note counts input bytes left out, not output bytes, and comes on top of max_bytes. With a
  // limit of 4 and the text "abcdef", the result is "abcd" followed by a note of 2 bytes.
  if (i < text.size()) {
    out += util::Format("...[%d Bytes gekuerzt]", static_cast<uint64_t>(text.size() - i));
  }
  return out;
}

boost::json::value SafeValue(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return boost::json::value(SafeText(v.get_string()));
    case boost::json::kind::array: {
      boost::json::array out;
      out.reserve(v.get_array().size());
      for (const auto& item : v.get_array()) out.push_back(SafeValue(item));
      return out;
    }
    case boost::json::kind::object: {
      boost::json::object out;
      // Keys are escaped too. Should two keys become equal by that, the later value replaces the
      // earlier one.
      for (const auto& kv : v.get_object()) out[SafeText(kv.key())] = SafeValue(kv.value());
      return out;
    }
    default:
      return v;
  }
}

}  // namespace

std::string SafeText(std::string_view text, size_t max_bytes) {
  return Clean(text, max_bytes, true);
}

std::string SafeFormat(std::string_view format, std::span<const util::FmtArg> args) {
  // Stable storage: the arguments below are views of these texts.
  std::deque<std::string> texts;
  std::deque<std::vector<std::string>> lists;
  std::vector<util::FmtArg> safe;
  safe.reserve(args.size());
  for (const util::FmtArg& a : args) {
    switch (a.kind()) {
      case util::FmtArg::Kind::kString:
        safe.emplace_back(std::string_view(texts.emplace_back(SafeText(a.string_value()))));
        break;
      case util::FmtArg::Kind::kError: {
        // An error's text often holds what a peer sent; under the verbs log lines use
        // (%v, %s) the text prints the same as the error.
        std::string text = SafeText(a.error_value()->message());
        // An error whose text needs no change is passed on as the error itself, and only a changed
        // one is replaced by its text.
        if (text == a.error_value()->message()) {
          safe.push_back(a);
        } else {
          safe.emplace_back(std::string_view(texts.emplace_back(std::move(text))));
        }
        break;
      }
      case util::FmtArg::Kind::kStringList: {
        auto& list = lists.emplace_back();
        for (const auto& item : *a.string_list()) list.push_back(SafeText(item));
        safe.emplace_back(list);
        break;
      }
      default:
        safe.push_back(a);
    }
  }
  // Escaping is off because the arguments were escaped above, and a second pass would also turn
  // the line breaks of the format into visible \n. Only the length limit still applies, since many
  // arguments within their own limits can add up to more.
  return Clean(util::FormatArgs(format, safe), kMaxMessageBytes, false);
}

std::string_view LevelName(int level) {
  switch (level) {
    case kDebug:
      return "DEBUG";
    case kInfo:
      return "INFO";
    case kWarn:
      return "WARN";
    case kError:
      return "ERROR";
    case kFatal:
      return "FATAL";
    default:
      return "";
  }
}

std::string_view LevelColor(int level) {
  switch (level) {
    case kDebug:
      return "36";
    case kInfo:
      return "32";
    case kWarn:
      return "33";
    case kError:
      return "31";
    case kFatal:
      return "35";
    default:
      return "";
  }
}

std::string_view CategoryColor(std::string_view c) {
  static const std::map<std::string_view, std::string_view> kColors = {
      {"NODE", "34"},           {"CONSENSUS", "38;5;208"}, {"MINING", "38;5;220"},
      {"P2P", "38;5;39"},       {"API", "38;5;147"},       {"CHAIN", "38;5;70"},
      {"WALLET", "38;5;214"},   {"TXPOOL", "38;5;180"},    {"POW", "38;5;196"},
      {"MANAGER", "38;5;99"},   {"SYSTEM", "37"},          {"WEBSOCKET", "38;5;117"},
      {"DISCOVERY", "38;5;48"},
  };
  const auto it = kColors.find(c);
  return it == kColors.end() ? "37" : it->second;
}

// The start is taken from the monotonic clock, so setting the system time does not distort the
// uptime.
Logger::Logger(int min_level) : min_level_(min_level), start_(util::GetClock().MonotonicNow()) {
  ring_.reserve(kMaxRecent);
}

Logger::~Logger() { Close(); }

std::string Logger::log_file() const {
  util::MutexLock lock(&out_mu_);
  return log_file_;
}

void Logger::set_category_filter(std::map<std::string, bool> filter) {
  util::MutexLock lock(&filter_mu_);
  category_filter_ = std::move(filter);
  // The flag mirrors whether the map is non-empty and lets LogWithFields skip the lock in the
  // usual case. An empty map therefore turns filtering off instead of blocking everything.
  has_filter_ = !category_filter_.empty();
}

void Logger::LogWithFields(int level, std::string_view category, std::string_view component,
                           const boost::json::object* fields, const FormatString& format,
                           std::string message) {
  // Runs before anything is recorded: a filtered entry is neither counted nor kept in the ring.
  // With a filter set, a category that is missing from it is dropped just like one mapped to
  // false.
  if (has_filter_.load(std::memory_order_relaxed)) {
    util::MutexLock lock(&filter_mu_);
    const auto it = category_filter_.find(std::string(category));
    if (it == category_filter_.end() || !it->second) return;
  }
  auto entry = std::make_shared<Entry>();
  entry->timestamp = util::GetClock().Now();
  entry->level = level;
  entry->category = SafeText(category);
  entry->component = SafeText(component);
  entry->message = std::move(message);
  if (fields != nullptr && !fields->empty()) {
    entry->fields = std::make_shared<const boost::json::object>(SafeValue(*fields).get_object());
  }
  if (enable_caller_.load(std::memory_order_relaxed)) {
    std::string_view file = format.location.file;
    if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
      file.remove_prefix(slash + 1);
    }
    entry->caller = util::Format("%s:%d", file, static_cast<int64_t>(format.location.line));
  }
  {
    util::MutexLock lock(&stats_mu_);
    ++total_;
    ++by_level_[level];
    ++by_cat_[entry->category];
    if (level >= kError) ++errors_;
    if (level == kWarn) ++warns_;
  }
  EntryPtr shared = std::move(entry);
  {
    util::WriterLock lock(&ring_mu_);
    // Until the ring is full, entries are appended and ring_start_ stays 0. After that the oldest
    // slot is overwritten and the start moves on: entry 1001 lands in slot 0 and ring_start_
    // becomes 1, the slot of the second entry.
    if (ring_.size() < kMaxRecent) {
      ring_.push_back(shared);
    } else {
      ring_[ring_start_] = shared;
      ring_start_ = (ring_start_ + 1) % kMaxRecent;
    }
  }
  // Called with no lock held, because Write takes out_mu_ and does slow output that should not
  // hold up readers of the ring or the counters.
  Write(*shared);
}

std::string Logger::FieldText(const boost::json::object& fields) {
  std::string out = "{";
  bool first = true;
  // Top-level fields appear in the order they were added, as in {height=7, ok=true}. Only nested
  // objects are sorted.
  for (const auto& kv : fields) {
    if (!first) out += ", ";
    first = false;
    out.append(kv.key().data(), kv.key().size());
    out.push_back('=');
    AppendValueText(kv.value(), out);
  }
  out.push_back('}');
  return out;
}

std::string Logger::TerminalLine(const Entry& e) const {
  if (!enable_colors_.load(std::memory_order_relaxed)) {
    std::string line = util::Format("%s [%-5s] [%-9s] %s | %s", ShortTime(e.timestamp),
                                    LevelName(e.level), e.category, e.component, e.message);
    if (e.fields) line += " " + FieldText(*e.fields);
    if (!e.caller.empty()) line += " (" + e.caller + ")";
    line.push_back('\n');
    return line;
  }
  // The colour sequences are separate arguments around the padded ones, so their invisible bytes
  // do not count towards the column widths and lines align as they do without colour.
  std::string line = util::Format("%s%s%s %s%-5s%s %s[%-9s]%s %s%s%s | %s", kDim,
                                  ShortTime(e.timestamp), kReset, Sgr(LevelColor(e.level)),
                                  LevelName(e.level), kReset, Sgr(CategoryColor(e.category)),
                                  e.category, kReset, kBold, e.component, kReset, e.message);
  if (e.fields) line += util::Format(" %s%s%s", kDim, FieldText(*e.fields), kReset);
  if (!e.caller.empty()) line += util::Format(" %s(%s)%s", kDim, e.caller, kReset);
  line.push_back('\n');
  return line;
}

std::string Logger::FileLine(const Entry& e) {
  std::string line = util::Format("%s [%-5s] [%-9s] %s | %s", LongTime(e.timestamp),
                                  LevelName(e.level), e.category, e.component, e.message);
  if (e.fields) line += " " + FieldText(*e.fields);
  if (!e.caller.empty()) line += " (" + e.caller + ")";
  line.push_back('\n');
  return line;
}

std::string Logger::JsonLine(const Entry& e) {
  // Keys in byte order, as the encoder of a string-keyed map writes them.
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  // The calls below must stay in alphabetical order, because the writer is fed by hand and nothing
  // sorts the keys afterwards. Caller and fields are left out when empty.
  if (!e.caller.empty()) {
    w.Key("caller");
    w.String(e.caller);
  }
  w.Key("category");
  w.String(e.category);
  w.Key("component");
  w.String(e.component);
  if (e.fields) {
    auto fields = util::json::Marshal(boost::json::value(*e.fields));
    if (!fields.ok()) {
      // Drops what was built so far and returns a complete line of its own, so the file still
      // holds one object per line.
      return util::Format("{\"error\":\"marshal failed: %v\"}\n", fields.error());
    }
    w.Key("fields");
    w.Raw(*fields);
  }
  w.Key("level");
  w.String(LevelName(e.level));
  w.Key("msg");
  w.String(e.message);
  w.Key("ts");
  w.String(util::FormatRFC3339Nano(util::ToLocal(e.timestamp)));
  w.EndObject();
  out.push_back('\n');
  return out;
}

void Logger::Write(const Entry& e) {
  // All text is built before out_mu_ is taken, so the lock covers only the output and the
  // bookkeeping of the file.
  const std::string terminal = TerminalLine(e);
  std::string file_line;
  const bool to_file = enable_file_log_.load(std::memory_order_relaxed);
  if (to_file) file_line = enable_json_log_.load() ? JsonLine(e) : FileLine(e);

  util::MutexLock lock(&out_mu_);
  util::ConsoleWrite(terminal);
  // After Close the file flag can still be on while fd_ is -1, so both are tested.
  if (!to_file || fd_ < 0) return;
  const ssize_t n = ::write(fd_, file_line.data(), file_line.size());
  if (n > 0) log_file_size_ += n;
  // Checked after the write, so the line that reaches 52,428,800 bytes still goes to the old file,
  // which can end up slightly over the limit.
  if (log_file_size_ >= kRotateBytes) RotateLocked();
}

void Logger::RotateLocked() {
  ::close(fd_);
  // Marks the file as closed at once, so that a failed reopen below cannot leave a stale
  // descriptor number behind.
  fd_ = -1;
  const std::string base = log_file_;
  auto copy = [&base](int i) { return util::Format("%s.%d", base, static_cast<int64_t>(i)); };
  ::unlink(copy(kKeptCopies).c_str());
  // Moves from the oldest copy down so that each target name is already free: .3 is deleted, .2
  // becomes .3, .1 becomes .2, and then the current log becomes .1. Going upwards would overwrite
  // copies that have not been moved yet.
  for (int i = kKeptCopies - 1; i >= 1; --i) {
    ::rename(copy(i).c_str(), copy(i + 1).c_str());
  }
  ::rename(log_file_.c_str(), copy(1).c_str());
  fd_ = ::open(log_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // Without a new file, logging goes on in the terminal only, and GetStats then reports file
  // logging as off.
  if (fd_ < 0) {
    enable_file_log_ = false;
    return;
  }
  log_file_size_ = 0;
}

util::Result<> Logger::Setup(int level, const std::string& data_dir, bool file_log) {
  min_level_ = level;
  enable_colors_ = true;
  // Level and colours are already applied here, so a call without a file still takes effect and
  // counts as success.
  if (!file_log || data_dir.empty()) return util::Ok();

  const std::string dir = data_dir + "/logs";
  if (auto r = util::MakeDirs(dir, 0755); !r.ok()) {
    return util::Errorf("log-verzeichnis erstellen fehlgeschlagen: %w", r.error());
  }

  // Files untouched for seven days go, whatever their name (the current log included).
  const auto cutoff = util::GetClock().Now() - std::chrono::hours(24 * 7);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* de = ::readdir(d)) {
      const std::string path = dir + "/" + de->d_name;
      struct stat st;
      // Skipping directories also covers "." and "..". lstat looks at a symbolic link itself, so
      // the age of the link decides and not that of its target.
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      const util::WallTime mtime{std::chrono::duration_cast<util::WallTime::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
      if (mtime < cutoff) ::unlink(path.c_str());
    }
    ::closedir(d);
  }

  const std::string path = dir + "/zovuduv.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const util::Error cause(util::Format("open %s: %s", path, util::ErrnoText(errno)));
    return util::Errorf("log-datei öffnen fehlgeschlagen: %w", cause);
  }
  struct stat st;
  {
    util::MutexLock lock(&out_mu_);
    // A repeated Setup replaces the earlier file under the lock, so no Write can use a descriptor
    // that was just closed. If opening failed above, the earlier file stays in use.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    // The file is opened for appending and may hold lines from an earlier run. Starting from its
    // real size lets those count towards rotation.
    log_file_size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    log_file_ = path;
  }
  enable_file_log_ = true;
  // Must come after the block above has released out_mu_, because Log leads to Write, which takes
  // the same lock.
  Log(kInfo, kCatSystem, "Logger", "Log-Datei aktiviert: %s (Rotation bei %d MB, %d Dateien)", path,
      50, kKeptCopies);
  return util::Ok();
}

void Logger::Close() {
  util::MutexLock lock(&out_mu_);
  // Setting fd_ to -1 makes a second call harmless, for example the one from the destructor after
  // an explicit Close.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<EntryPtr> Logger::GetRecentLogs(int n) const {
  std::vector<EntryPtr> out;
  if (n <= 0) return out;
  util::ReaderLock lock(&ring_mu_);
  const size_t size = ring_.size();
  const size_t count = std::min(static_cast<size_t>(n), size);
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Steps back from the newest entry. In a full ring with ring_start_ 1, i = 0 gives (1 + 1000 -
    // 1) % 1000 = 0, the slot written last. In a ring of 3 entries that starts at 0, it gives slot
    // 2. An empty ring never gets here, so the modulo by zero does not arise.
    out.push_back(ring_[(ring_start_ + size - 1 - i) % size]);
  }
  return out;
}

std::vector<EntryPtr> Logger::GetRecentByCategory(std::string_view category, int n) const {
  std::vector<EntryPtr> out;
  if (n <= 0) return out;
  util::ReaderLock lock(&ring_mu_);
  const size_t size = ring_.size();
  // Walks from newest to oldest and stops once n matches are found. A rare category can therefore
  // cost a pass over the whole ring under the reader lock.
  for (size_t i = 0; i < size && out.size() < static_cast<size_t>(n); ++i) {
    const EntryPtr& e = ring_[(ring_start_ + size - 1 - i) % size];
    if (e->category == category) out.push_back(e);
  }
  return out;
}

Stats Logger::GetStats() const {
  Stats s;
  {
    util::MutexLock lock(&stats_mu_);
    s.total_entries = total_;
    for (const auto& [level, count] : by_level_) {
      // Adds instead of assigning, because all levels outside the table share the empty name and
      // their counts have to be summed.
      s.entries_by_level[std::string(LevelName(level))] += count;
    }
    s.entries_by_category.insert(by_cat_.begin(), by_cat_.end());
    s.error_count = errors_;
    s.warn_count = warns_;
  }
  s.uptime = util::FormatDuration(util::GetClock().MonotonicNow() - start_);
  // log_file() takes out_mu_ itself and runs after stats_mu_ is released, so the two locks are
  // never held together.
  s.log_file = log_file();
  s.file_logging = enable_file_log_;
  return s;
}

Logger& GlobalLogger() {
  // Never destroyed: tasks may still log while static objects are torn down.
  static Logger* logger = new Logger(kDebug);
  return *logger;
}

// _Exit runs neither destructors nor atexit handlers, so other threads do not meet half-destroyed
// static objects.
void FatalExit() { std::_Exit(1); }

util::Result<> SetupGlobal(int level, const std::string& data_dir, bool file_log) {
  return GlobalLogger().Setup(level, data_dir, file_log);
}

void Close() { GlobalLogger().Close(); }

}  // namespace zovuduv::logging
