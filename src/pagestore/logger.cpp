#include "pagestore/logger.h"

#include <time.h>

#include <cstdlib>

#include "pagestore/internal/common/fault.h"
#include "util/clock.h"

namespace zovuduv::pagestore {

LineLogger::LineLogger(std::ostream* out, std::string prefix, int flags)
    : out_(out), prefix_(std::move(prefix)), flags_(flags) {}

void LineLogger::SetOutput(std::ostream* out) {
  util::MutexLock lock(&mu_);
  out_ = out;
}

std::ostream* LineLogger::Writer() const {
  util::MutexLock lock(&mu_);
  return out_;
}

void LineLogger::SetPrefix(std::string prefix) {
  util::MutexLock lock(&mu_);
  prefix_ = std::move(prefix);
}

std::string LineLogger::Prefix() const {
  util::MutexLock lock(&mu_);
  return prefix_;
}

void LineLogger::SetFlags(int flags) {
  util::MutexLock lock(&mu_);
  flags_ = flags;
}

int LineLogger::Flags() const {
  util::MutexLock lock(&mu_);
  return flags_;
}

bool LineLogger::Discarding() const {
  util::MutexLock lock(&mu_);
  return out_ == nullptr;
}

void LineLogger::Print(std::string_view text) {
  util::MutexLock lock(&mu_);
  if (out_ == nullptr) return;
  std::string line = prefix_;
  if ((flags_ & (kDate | kTime)) != 0) {
    const time_t secs = std::chrono::system_clock::to_time_t(util::GetClock().Now());
    struct tm tm;
    localtime_r(&secs, &tm);
    char buf[32];
    if ((flags_ & kDate) != 0) {
      strftime(buf, sizeof buf, "%Y/%m/%d ", &tm);
      line += buf;
    }
    if ((flags_ & kTime) != 0) {
      strftime(buf, sizeof buf, "%H:%M:%S ", &tm);
      line += buf;
    }
  }
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  *out_ << line;
  out_->flush();
}

void LineLogger::Panic(std::string_view text) {
  Print(text);
  common::Panic(std::string(text));
}

void LineLogger::Fatal(std::string_view text) {
  Print(text);
  std::_Exit(1);
}

DefaultLogger::DefaultLogger(std::ostream* out, std::string prefix, int flags)
    : line_(out, std::move(prefix), flags) {}

void DefaultLogger::EnableTimestamps() {
  line_.SetFlags(line_.Flags() | LineLogger::kDate | LineLogger::kTime);
}

void DefaultLogger::EnableDebug() { debug_ = true; }

void DefaultLogger::Line(std::string_view level, const std::string& message) {
  line_.Print(util::Format("%s: %s", level, message));
}

void DefaultLogger::DebugArgs(std::span<const util::FmtArg> values) {
  if (debug_ && !line_.Discarding()) Line("DEBUG", SprintArgs(values));
}

void DefaultLogger::DebugfArgs(std::string_view format, std::span<const util::FmtArg> args) {
  if (debug_ && !line_.Discarding()) Line("DEBUG", util::FormatArgs(format, args));
}

void DefaultLogger::ErrorArgs(std::span<const util::FmtArg> values) {
  if (!line_.Discarding()) Line("ERROR", SprintArgs(values));
}

void DefaultLogger::ErrorfArgs(std::string_view format, std::span<const util::FmtArg> args) {
  if (!line_.Discarding()) Line("ERROR", util::FormatArgs(format, args));
}

void DefaultLogger::FatalArgs(std::span<const util::FmtArg> values) {
  Line("FATAL", SprintArgs(values));
  std::_Exit(1);
}

void DefaultLogger::FatalfArgs(std::string_view format, std::span<const util::FmtArg> args) {
  Line("FATAL", util::FormatArgs(format, args));
  std::_Exit(1);
}

void DefaultLogger::InfoArgs(std::span<const util::FmtArg> values) {
  if (!line_.Discarding()) Line("INFO", SprintArgs(values));
}

void DefaultLogger::InfofArgs(std::string_view format, std::span<const util::FmtArg> args) {
  if (!line_.Discarding()) Line("INFO", util::FormatArgs(format, args));
}

void DefaultLogger::PanicArgs(std::span<const util::FmtArg> values) {
  line_.Panic(SprintArgs(values));
}

void DefaultLogger::PanicfArgs(std::string_view format, std::span<const util::FmtArg> args) {
  line_.Panic(util::FormatArgs(format, args));
}

void DefaultLogger::WarningArgs(std::span<const util::FmtArg> values) {
  if (!line_.Discarding()) Line("WARN", SprintArgs(values));
}

void DefaultLogger::WarningfArgs(std::string_view format, std::span<const util::FmtArg> args) {
  if (!line_.Discarding()) Line("WARN", util::FormatArgs(format, args));
}

Logger& DiscardLogger() {
  static DefaultLogger* logger = new DefaultLogger(nullptr);
  return *logger;
}

std::string SprintArgs(std::span<const util::FmtArg> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    const bool is_text = values[i].kind() == util::FmtArg::Kind::kString;
    if (i > 0 && !is_text && values[i - 1].kind() != util::FmtArg::Kind::kString) out += ' ';
    out += util::FormatArgs("%v", values.subspan(i, 1));
  }
  return out;
}

}  // namespace zovuduv::pagestore
