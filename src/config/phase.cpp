#include "config/phase.h"

#include <array>
#include <boost/json/object.hpp>
#include <chrono>

#include "util/file.h"
#include "util/format.h"
#include "util/time_text.h"

namespace zovuduv::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A start instant given as a UTC calendar time, as the table is maintained.
constexpr util::WallTime Utc(int y, unsigned m, unsigned d, int hh, int mm) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}} +
         hours{hh} + minutes{mm};
}

const std::vector<Phase>& Table() {
  // Most genesis timestamps lie a year before their phase starts; they are fixed values of
  // the network, not derived from the start times, and must stay as they are.
  static const std::vector<Phase> table = {
      {"Beta 1", 1, Utc(2026, 4, 5, 18, 0), 1775595600, true, false},
      {"Beta 2", 2, Utc(2026, 4, 15, 18, 0), 1744743600, true, true},
      {"Beta 2.1", 5, Utc(2026, 4, 26, 14, 10), 1777212600, true, true},
      {"Beta 2.2", 6, Utc(2026, 4, 30, 10, 0), 1777543200, true, true},
      {"Beta 2.3", 7, Utc(2026, 5, 4, 14, 30), 1746365400, true, true},
      {"Beta 3", 9, Utc(2026, 5, 15, 18, 0), 1747335600, true, true},
      {"Beta 3.1", 12, Utc(2026, 5, 26, 16, 0), 1779811200, true, true},
      {"Beta 4", 10, Utc(2026, 6, 25, 18, 0), 1750878000, true, true},
      {"Beta 5", 13, Utc(2026, 7, 7, 10, 15), 1751883300, true, true},
      {"Beta 6", 14, Utc(2026, 7, 18, 14, 0), 1752847200, true, true},
      {"Produktion", 11, Utc(2026, 9, 1, 18, 0), 1756753200, false, true},
  };
  return table;
}

std::string PhaseFilePath(const std::string& data_dir) {
  if (data_dir.empty()) return std::string(kPhaseFileName);
  if (data_dir.back() == '/') return data_dir + std::string(kPhaseFileName);
  return data_dir + "/" + std::string(kPhaseFileName);
}

// The record of phase.json. A file that fails to read or decode is treated as absent.
struct StoredPhase {
  int phase_id = 0;
  std::string phase_name;
  std::string reset_at;
  bool was_full_reset = false;
  int64_t genesis_timestamp = 0;
};

std::optional<StoredPhase> ReadStoredPhase(const std::string& data_dir) {
  util::Result<std::string> text = util::ReadFile(PhaseFilePath(data_dir));
  if (!text.ok()) return std::nullopt;
  util::Result<boost::json::object> obj = util::json::ParseObject(*text);
  if (!obj.ok()) return std::nullopt;
  StoredPhase s;
  if (!util::json::GetInt32(*obj, "phase_id", &s.phase_id).ok() ||
      !util::json::GetString(*obj, "phase_name", &s.phase_name).ok() ||
      !util::json::GetString(*obj, "reset_at", &s.reset_at).ok() ||
      !util::json::GetBool(*obj, "was_full_reset", &s.was_full_reset).ok() ||
      !util::json::GetInt64(*obj, "genesis_timestamp", &s.genesis_timestamp).ok()) {
    return std::nullopt;
  }
  return s;
}

}  // namespace

std::span<const Phase> PhaseTable() { return Table(); }

Phase PhaseAtTime(util::WallTime t) {
  const std::vector<Phase>& table = Table();
  const Phase* found = &table.front();
  // The table order decides, not the id; the walk goes to the end on purpose.
  for (const Phase& p : table) {
    if (p.start_utc <= t) found = &p;
  }
  return *found;
}

Phase CurrentPhase() { return PhaseAtTime(util::GetClock().Now()); }

std::optional<Phase> NextPhaseAfter(util::WallTime t) {
  for (const Phase& p : Table()) {
    if (p.start_utc > t) return p;
  }
  return std::nullopt;
}

std::optional<Phase> NextPhase() { return NextPhaseAfter(util::GetClock().Now()); }

Phase PhaseByID(int id) {
  for (const Phase& p : Table()) {
    if (p.id == id) return p;
  }
  return Phase{};
}

util::Result<> SavePhaseID(const std::string& data_dir, const Phase& phase, bool full_reset_done) {
  util::TimeWithOffset reset_at = util::ToLocal(util::GetClock().Now());
  reset_at.nanos = 0;  // whole seconds, as RFC 3339 without fraction

  std::string out;
  util::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("phase_id");
  w.Int(phase.id);
  w.Key("phase_name");
  w.String(phase.name);
  w.Key("reset_at");
  w.String(util::FormatRFC3339Nano(reset_at));
  if (full_reset_done) {
    w.Key("was_full_reset");
    w.Bool(true);
  }
  if (phase.genesis_timestamp != 0) {
    w.Key("genesis_timestamp");
    w.Int(phase.genesis_timestamp);
  }
  w.EndObject();
  ZV_RETURN_IF_ERROR(w.status());
  return util::WriteFileAtomic(PhaseFilePath(data_dir), out, util::kPublicFileMode);
}

int LoadStoredPhaseID(const std::string& data_dir) {
  const std::optional<StoredPhase> s = ReadStoredPhase(data_dir);
  return s ? s->phase_id : 0;
}

int64_t LoadStoredGenesisTimestamp(const std::string& data_dir) {
  const std::optional<StoredPhase> s = ReadStoredPhase(data_dir);
  return s ? s->genesis_timestamp : 0;
}

PhaseStatus GetPhaseStatusForDir(const std::string& data_dir) {
  // One reading of the clock, so current, next and countdown agree with each other.
  const util::WallTime now = util::GetClock().Now();
  PhaseStatus st;
  st.current = PhaseAtTime(now);
  st.is_production = !st.current.is_beta;
  st.all_phases.assign(Table().begin(), Table().end());
  st.next = NextPhaseAfter(now);
  if (st.next) {
    const util::Nanos d = st.next->start_utc - now;
    if (d > util::Nanos::zero()) {
      st.countdown_sec = std::chrono::duration_cast<std::chrono::seconds>(d).count();
      st.countdown_text = FormatCountdown(d);
    }
  }
  if (!data_dir.empty()) {
    if (std::optional<StoredPhase> s = ReadStoredPhase(data_dir)) {
      st.last_reset_at = std::move(s->reset_at);
      st.last_was_full_reset = s->was_full_reset;
    }
  }
  return st;
}

std::string FormatCountdown(util::Nanos d) {
  if (d <= util::Nanos::zero()) return "jetzt";
  const int64_t h = std::chrono::duration_cast<hours>(d).count();
  const int64_t days = h / 24;
  const int64_t hrs = h - 24 * days;
  const int64_t mins = std::chrono::duration_cast<minutes>(d).count() % 60;
  if (days > 0) return util::Format("%d Tage, %d Std, %d Min", days, hrs, mins);
  if (hrs > 0) return util::Format("%d Std, %d Min", hrs, mins);
  return util::Format("%d Min", mins);
}

void WritePhase(util::json::Writer* w, const Phase& phase) {
  w->BeginObject();
  w->Key("name");
  w->String(phase.name);
  w->Key("id");
  w->Int(phase.id);
  w->Key("start_utc");
  w->Time(util::TimeWithOffset::FromSysTime(phase.start_utc, 0));
  w->Key("genesis_timestamp");
  w->Int(phase.genesis_timestamp);
  w->Key("is_beta");
  w->Bool(phase.is_beta);
  w->Key("full_reset");
  w->Bool(phase.full_reset);
  w->EndObject();
}

void WritePhaseStatus(util::json::Writer* w, const PhaseStatus& status) {
  w->BeginObject();
  w->Key("current");
  WritePhase(w, status.current);
  if (status.next) {
    w->Key("next");
    WritePhase(w, *status.next);
  }
  w->Key("countdown_sec");
  w->Int(status.countdown_sec);
  w->Key("countdown_text");
  w->String(status.countdown_text);
  w->Key("is_production");
  w->Bool(status.is_production);
  w->Key("all_phases");
  w->BeginArray();
  for (const Phase& p : status.all_phases) WritePhase(w, p);
  w->EndArray();
  if (!status.last_reset_at.empty()) {
    w->Key("last_reset_at");
    w->String(status.last_reset_at);
  }
  w->Key("last_was_full_reset");
  w->Bool(status.last_was_full_reset);
  w->EndObject();
}

}  // namespace zovuduv::config
