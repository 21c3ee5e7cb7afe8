/*
 * Turns loose node records into one-line JSON snapshots, appends them to a file and serves the
 * newest ones over HTTP. MaybeRecord picks the highest chain height, claims it under the mutex,
 * has BuildPoSHistorySnapshot convert and total the records, then appends the line. Read walks the
 * same file backwards and passes each line through DecodePoSHistoryLine, which checks types and
 * encodes again. Both directions share Snapshot and EncodeSnapshot, so a stored line and a served
 * one have the same shape. Incoming records are read leniently, with a wrong type giving a
 * default, while stored lines are read strictly, with a wrong type discarding the line.
 */
#include "api/pos_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

#include <boost/json/array.hpp>

#include "api/api_util.h"
#include "api/chain_view_routes.h"
#include "logging/logger.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::api {

namespace json = boost::json;

namespace pos_history_file {

constexpr std::string_view kPoSComponent = "PoSHistory";
// Longest line the reader will gather, 8 MiB (8388608 bytes) without its line feed. It bounds the
// memory one broken or endless line can take; the writer does not check it.
constexpr size_t kMaxLine = 8u << 20;
// Bytes fetched per pread, 64 KiB. A line may be longer than this, as Read joins the pieces.
constexpr size_t kReadChunk = 64u << 10;

// One node's row in a snapshot. The initial values double as the meaning of an absent key:
// decoding leaves them untouched, and WriteEntry can therefore drop some of them without losing
// information.
struct NodeEntry {
  std::string name;
  std::string display_name;
  std::string role;
  std::string version;
  uint64_t chain_height = 0;
  bool is_mining = false;
  bool is_leader = false;
  bool is_active_validator = false;
  bool is_premium_validator = false;
  bool is_paused = false;
  int64_t pool_score = 0;
  // Kept as a free-form object, so its inner keys can change without a change here. Unset and
  // empty are written alike, by leaving the key out.
  std::optional<json::object> pool_score_breakdown;
  std::string pos_tier;
  int64_t discipline_score = 0;
  int64_t discipline_max = 0;
  int64_t on_chain_strikes = 0;
  bool leader_cooldown_active = false;
  double sync_progress = 0;
  double balance_zide = 0;
  double zide_score = 0;
};

// One record line. The counts and score figures are stored beside the nodes they were computed
// from; decoding takes them as stored and does not compute them again.
struct Snapshot {
  uint64_t height = 0;
  int64_t timestamp = 0;
  int64_t node_count = 0;
  double avg_pool_score = 0;
  int64_t min_pool_score = 0;
  int64_t max_pool_score = 0;
  int64_t active_count = 0;
  int64_t mining_count = 0;
  int64_t paused_count = 0;
  std::vector<NodeEntry> nodes;
};

// Key order is part of the format, since a decoded line is expected to encode to the same bytes.
// Empty display_name, role and version, an empty breakdown and zero floating-point values are left
// out; the other keys are written even when zero, false or empty.
void WriteEntry(util::json::Writer& w, const NodeEntry& e) {
  w.BeginObject();
  w.Key("name");
  w.String(e.name);
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  auto flag = [&](std::string_view key, bool v) {
    w.Key(key);
    w.Bool(v);
  };
  // Zero means absent here: a balance of 1.5 is written, a balance of 0 leaves no key, and
  // ReadDouble turns the missing key back into 0.
  auto number = [&](std::string_view key, double v) {
    if (v == 0) return;
    w.Key(key);
    w.Double(v);
  };
  text("display_name", e.display_name);
  text("role", e.role);
  text("version", e.version);
  w.Key("chain_height");
  w.Uint(e.chain_height);
  flag("is_mining", e.is_mining);
  flag("is_leader", e.is_leader);
  flag("is_active_validator", e.is_active_validator);
  flag("is_premium_validator", e.is_premium_validator);
  flag("is_paused", e.is_paused);
  w.Key("pool_score");
  w.Int(e.pool_score);
  if (e.pool_score_breakdown && !e.pool_score_breakdown->empty()) {
    w.Key("pool_score_breakdown");
    w.Value(*e.pool_score_breakdown);
  }
  w.Key("pos_tier");
  w.String(e.pos_tier);
  w.Key("discipline_score");
  w.Int(e.discipline_score);
  w.Key("discipline_max");
  w.Int(e.discipline_max);
  w.Key("on_chain_strikes");
  w.Int(e.on_chain_strikes);
  flag("leader_cooldown_active", e.leader_cooldown_active);
  number("sync_progress", e.sync_progress);
  number("balance_zide", e.balance_zide);
  number("zide_score", e.zide_score);
  w.EndObject();
}

std::string EncodeSnapshot(const Snapshot& s) {
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  w.Key("height");
  w.Uint(s.height);
  w.Key("timestamp");
  w.Int(s.timestamp);
  w.Key("node_count");
  w.Int(s.node_count);
  w.Key("avg_pool_score");
  w.Double(s.avg_pool_score);
  w.Key("min_pool_score");
  w.Int(s.min_pool_score);
  w.Key("max_pool_score");
  w.Int(s.max_pool_score);
  w.Key("active_count");
  w.Int(s.active_count);
  w.Key("mining_count");
  w.Int(s.mining_count);
  w.Key("paused_count");
  w.Int(s.paused_count);
  w.Key("nodes");
  w.BeginArray();
  for (const NodeEntry& e : s.nodes) WriteEntry(w, e);
  w.EndArray();
  w.EndObject();
  return out;
}

// Lenient reading for node records: a missing key or another type counts as false, so the string
// "yes" does not set a flag.
bool BoolOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}
std::string TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// --- decoding a line: the types a snapshot's fields take, null as absent ---

bool ReadUint(const json::object& o, std::string_view key, uint64_t* out) {
  const json::value* v = o.if_contains(key);
  // The Read functions share one contract: absent or null succeeds and leaves *out at its default,
  // a wrong type returns false, and the caller then rejects the whole line.
  if (v == nullptr || v->is_null()) return true;
  // A whole number can be held as int64 or as uint64, so both are accepted. A negative one fails
  // instead of wrapping to a huge height, and a double fails even when its value is whole.
  if (v->is_uint64()) {
    *out = v->as_uint64();
  } else if (v->is_int64() && v->as_int64() >= 0) {
    *out = static_cast<uint64_t>(v->as_int64());
  } else {
    return false;
  }
  return true;
}
bool ReadInt(const json::object& o, std::string_view key, int64_t* out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  // An unsigned value is accepted only up to the int64 maximum, so the cast below cannot change
  // it.
  if (v->is_int64()) {
    *out = v->as_int64();
  } else if (v->is_uint64() &&
             v->as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v->as_uint64());
  } else {
    return false;
  }
  return true;
}
bool ReadDouble(const json::object& o, std::string_view key, double* out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  // Any kind of number will do, because an average of 0 is written as "0" and may come back as an
  // integer rather than a double.
  if (!v->is_number()) return false;
  *out = v->to_number<double>();
  return true;
}
bool ReadBool(const json::object& o, std::string_view key, bool* out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) return false;
  *out = v->as_bool();
  return true;
}
bool ReadText(const json::object& o, std::string_view key, std::string* out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = std::string(v->as_string());
  return true;
}

// Fills *e from one element of "nodes". A null element succeeds and yields an entry of defaults;
// on failure *e may be half filled, so the caller must drop it.
bool ReadEntry(const json::value& v, NodeEntry* e) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  const json::object& o = v.as_object();
  if (const json::value* b = o.if_contains("pool_score_breakdown"); b != nullptr && !b->is_null()) {
    if (!b->is_object()) return false;
    e->pool_score_breakdown = b->as_object();
  }
  // The chain stops at the first field of the wrong type. A field added to NodeEntry needs a line
  // here and one in WriteEntry, otherwise it is lost when a line is served.
  return ReadText(o, "name", &e->name) && ReadText(o, "display_name", &e->display_name) &&
         ReadText(o, "role", &e->role) && ReadText(o, "version", &e->version) &&
         ReadUint(o, "chain_height", &e->chain_height) && ReadBool(o, "is_mining", &e->is_mining) &&
         ReadBool(o, "is_leader", &e->is_leader) &&
         ReadBool(o, "is_active_validator", &e->is_active_validator) &&
         ReadBool(o, "is_premium_validator", &e->is_premium_validator) &&
         ReadBool(o, "is_paused", &e->is_paused) && ReadInt(o, "pool_score", &e->pool_score) &&
         ReadText(o, "pos_tier", &e->pos_tier) &&
         ReadInt(o, "discipline_score", &e->discipline_score) &&
         ReadInt(o, "discipline_max", &e->discipline_max) &&
         ReadInt(o, "on_chain_strikes", &e->on_chain_strikes) &&
         ReadBool(o, "leader_cooldown_active", &e->leader_cooldown_active) &&
         ReadDouble(o, "sync_progress", &e->sync_progress) &&
         ReadDouble(o, "balance_zide", &e->balance_zide) &&
         ReadDouble(o, "zide_score", &e->zide_score);
}

// Cuts toward zero (36.9 gives 36, -2.5 gives -2) and keeps the cast defined, as converting an
// out-of-range double to an integer is undefined behaviour in C++. NaN and the infinities give 0.
int64_t TruncToInt64(double d) {
  if (!std::isfinite(d)) return 0;
  // The literal is 2^63 as a double. The int64 maximum, 2^63 - 1, has no exact double, hence >=
  // against the next power of two.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Makes sure `dir` exists, creating its parents as needed, and puts the reason in *why on failure.
// A folder that is already there keeps the mode it has.
bool MakeFolder(const std::string& dir, std::string* why) {
  std::error_code ec;
  std::filesystem::path p(dir);
  if (std::filesystem::is_directory(p, ec)) return true;
  // Errors here are not looked at, because a missing parent makes the mkdir below fail and that
  // failure is the one reported.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Saved at once, since the is_directory call below may overwrite errno.
    const int err = errno;
    // EEXIST with a directory in place means another caller created it after the check above,
    // which counts as success. EEXIST with a plain file of that name is a failure.
    if (err != EEXIST || !std::filesystem::is_directory(p, ec)) {
      *why = util::Format("mkdir %s: %s", dir, std::strerror(err));
      return false;
    }
    return true;
  }
  // The umask must not narrow the folder's mode.
  (void)::chmod(dir.c_str(), 0755);
  return true;
}

}  // namespace pos_history_file

int64_t IntFromAny(const json::value* v) {
  using namespace pos_history_file;  // NOLINT
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return TruncToInt64(v->as_double());
  return 0;
}

uint64_t Uint64FromAny(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64() > 0 ? static_cast<uint64_t>(v->as_int64()) : 0;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_double()) {
    const double d = v->as_double();
    // Written as a negated comparison so that NaN, for which d > 0 is false, also ends up as 0.
    if (!(d > 0)) return 0;
    // The literal is 2^64, the first double too large for uint64. Larger values and positive
    // infinity are held at the maximum, so the cast below stays in range.
    if (d >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  return 0;
}

double FloatFromAny(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_double()) return v->as_double();
  return 0;
}

std::optional<json::object> MapFromAny(const json::value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_object()) return v->as_object();
  // What is neither null nor an object takes a detour through its JSON text and counts only if
  // that parses as an object; the array [1], for instance, gives nothing.
  auto text = util::json::Marshal(*v);
  if (!text.ok()) return std::nullopt;
  auto o = util::json::ParseObject(*text);
  if (!o.ok()) return std::nullopt;
  return std::move(*o);
}

// The order of the tests matters: thresholds fall from the top and the first match wins, so 61
// passes 80 and stops at 60 as "stable". "probe" is what remains, 1 to 34.
std::string_view PoSTier(int64_t p) {
  if (p >= 80) return "producer";
  if (p >= 60) return "stable";
  if (p >= 35) return "candidate";
  if (p < 1) return "unknown";
  return "probe";
}

// Converts and totals the records in one pass, then sorts and encodes. Records of 61 and 0 plus a
// nameless one give node_count 2 and an average of 61 / 2 = 30.5.
std::string BuildPoSHistorySnapshot(uint64_t height, int64_t unix_seconds,
                                    const std::vector<json::object>& infos) {
  using namespace pos_history_file;  // NOLINT
  Snapshot s;
  s.height = height;
  s.timestamp = unix_seconds;
  s.nodes.reserve(infos.size());
  int64_t sum = 0;
  for (const json::object& info : infos) {
    NodeEntry e;
    e.name = TextOf(info, "name");
    // A record without a name is skipped before any total is touched, so it affects neither the
    // counts nor the scores. Its height still counts in MaybeRecord, which looks at all records.
    if (e.name.empty()) continue;
    e.display_name = TextOf(info, "display_name");
    e.role = TextOf(info, "role");
    e.version = TextOf(info, "version");
    e.chain_height = Uint64FromAny(info.if_contains("chain_height"));
    e.is_mining = BoolOf(info, "is_mining");
    e.is_leader = BoolOf(info, "is_leader");
    e.is_active_validator = BoolOf(info, "is_active_validator");
    e.is_premium_validator = BoolOf(info, "is_premium_validator");
    e.is_paused = BoolOf(info, "is_paused");
    e.pool_score = IntFromAny(info.if_contains("pool_score"));
    e.pool_score_breakdown = MapFromAny(info.if_contains("pool_score_breakdown"));
    e.pos_tier = std::string(PoSTier(e.pool_score));
    const json::value* ds = info.if_contains("discipline_score");
    // on_chain_strikes stands in only when the discipline_score key is missing. A key that is
    // present but null gives 0, with no fallback.
    e.discipline_score = IntFromAny(ds != nullptr ? ds : info.if_contains("on_chain_strikes"));
    e.discipline_max = IntFromAny(info.if_contains("discipline_max"));
    e.on_chain_strikes = IntFromAny(info.if_contains("on_chain_strikes"));
    e.leader_cooldown_active = BoolOf(info, "leader_cooldown_active");
    e.sync_progress = FloatFromAny(info.if_contains("sync_progress"));
    e.balance_zide = FloatFromAny(info.if_contains("balance_zide"));
    e.zide_score = FloatFromAny(info.if_contains("zide_score"));

    // A node with both validator flags adds one, not two, because || yields a single bool.
    s.active_count += e.is_active_validator || e.is_premium_validator;
    s.mining_count += e.is_mining;
    s.paused_count += e.is_paused;
    // The first kept node sets the minimum outright; comparing it with the initial 0 would hide a
    // lowest score above 0. This relies on push_back coming last in the loop.
    s.min_pool_score = s.nodes.empty() ? e.pool_score : std::min(s.min_pool_score, e.pool_score);
    s.max_pool_score = std::max(s.max_pool_score, e.pool_score);
    sum += e.pool_score;
    s.nodes.push_back(std::move(e));
  }
  // Sorting by name makes the line independent of the order in which the records arrive, as long
  // as names differ. Equal names are all kept, in no fixed order among themselves.
  std::sort(s.nodes.begin(), s.nodes.end(),
            [](const NodeEntry& a, const NodeEntry& b) { return a.name < b.name; });
  s.node_count = static_cast<int64_t>(s.nodes.size());
  // With no named node the average stays 0, which avoids dividing by zero.
  if (!s.nodes.empty()) s.avg_pool_score = static_cast<double>(sum) / s.node_count;
  return EncodeSnapshot(s);
}

// Rebuilding the line instead of passing it through drops unknown keys and supplies missing ones:
// {"height":5} comes back with zero totals and an empty "nodes" array. One field or node of the
// wrong type discards the whole line.
std::optional<std::string> DecodePoSHistoryLine(std::string_view line) {
  using namespace pos_history_file;  // NOLINT
  auto parsed = util::json::Parse(line);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json::object& o = parsed->as_object();
  Snapshot s;
  if (!ReadUint(o, "height", &s.height) || !ReadInt(o, "timestamp", &s.timestamp) ||
      !ReadInt(o, "node_count", &s.node_count) ||
      !ReadDouble(o, "avg_pool_score", &s.avg_pool_score) ||
      !ReadInt(o, "min_pool_score", &s.min_pool_score) ||
      !ReadInt(o, "max_pool_score", &s.max_pool_score) ||
      !ReadInt(o, "active_count", &s.active_count) ||
      !ReadInt(o, "mining_count", &s.mining_count) ||
      !ReadInt(o, "paused_count", &s.paused_count)) {
    return std::nullopt;
  }
  if (const json::value* n = o.if_contains("nodes"); n != nullptr && !n->is_null()) {
    if (!n->is_array()) return std::nullopt;
    for (const json::value& item : n->as_array()) {
      NodeEntry e;
      if (!ReadEntry(item, &e)) return std::nullopt;
      s.nodes.push_back(std::move(e));
    }
  }
  return EncodeSnapshot(s);
}

PoSHistory::PoSHistory(std::string data_dir, util::Clock* clock)
    : dir_(data_dir.empty() ? std::string() : data_dir + "/pos_history"),
      path_(data_dir.empty() ? std::string() : dir_ + "/pos_snapshots.jsonl"),
      clock_(clock != nullptr ? clock : &util::GetClock()) {}

void PoSHistory::MaybeRecord(const std::vector<json::object>& infos) {
  using namespace pos_history_file;  // NOLINT
  if (infos.empty() || path_.empty()) return;
  uint64_t h = 0;
  for (const json::object& info : infos)
    h = std::max(h, Uint64FromAny(info.if_contains("chain_height")));
  // No record reported a usable height. Stopping here also keeps 0 free as the "nothing written
  // yet" value of last_written_.
  if (h == 0) return;
  {
    // Decided before writing: a record that fails is not tried again at this height, and of
    // callers at one new height exactly one goes on.
    util::MutexLock lock(&mu_);
    // last_written_ lives in memory only, so a new object can record a height that is already in
    // the file.
    if (h == last_written_) return;
    last_written_ = h;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  std::string line = BuildPoSHistorySnapshot(h, now, infos);
  // The count is read back from the encoded line because infos.size() would include the nameless
  // records that the snapshot leaves out. It is used only in the log message.
  const int64_t node_count = [&] {
    auto o = util::json::ParseObject(line);
    const json::value* n = o.ok() ? o->if_contains("node_count") : nullptr;
    return n != nullptr ? IntFromAny(n) : int64_t{0};
  }();
  line.push_back('\n');
  std::string why;
  if (!MakeFolder(dir_, &why)) {
    logging::Warn(logging::kCatAPI, kPoSComponent, "Snapshot Ordnerfehler: %v", why);
    return;
  }
  bool created = true;
  // O_EXCL tells a new file from an existing one, so that the mode is set only on a file created
  // here and an existing file keeps its own.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    // Without O_CREAT: should the file vanish between the two calls, this open fails and is
    // logged, and no file appears with an unset mode.
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) {
    logging::Warn(logging::kCatAPI, kPoSComponent, "Snapshot Schreibfehler: %v",
                  util::Format("open %s: %s", path_, std::strerror(errno)));
    return;
  }
  if (created) (void)::fchmod(fd, 0600);  // whatever the umask
  // The line feed is already part of `line`, so record and terminator go out in the same call.
  const ssize_t n = ::write(fd, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    logging::Warn(
        logging::kCatAPI, kPoSComponent, "Snapshot Write-Fehler: %v",
        util::Format("write %s: %s", path_, n < 0 ? std::strerror(errno) : "short write"));
  } else {
    logging::Info(logging::kCatAPI, kPoSComponent,
                  "PoS/Health-Snapshot gespeichert height=%d nodes=%d", h, node_count);
  }
  ::close(fd);
}

std::vector<std::string> PoSHistory::Read(int limit) const {
  using namespace pos_history_file;  // NOLINT
  // Filled from newest to oldest, as the scan meets them, and reversed on return.
  std::deque<std::string> newest_first;
  if (limit < 1 || path_.empty()) return {};
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return {};
  }
  // From the end backwards: `tail` holds the bytes after the last line feed seen (the start of
  // the line being gathered lies further back). A line above the limit is skipped unread.
  off_t pos = st.st_size;
  std::string tail;
  bool oversized = false;
  std::string chunk;
  // Empty lines, including the empty piece after a final line feed, and lines that do not decode
  // are passed over without counting towards the limit.
  auto take = [&](std::string_view line) {
    if (line.empty()) return;
    if (auto rec = DecodePoSHistoryLine(line)) newest_first.push_back(std::move(*rec));
  };
  while (pos > 0 && newest_first.size() < static_cast<size_t>(limit)) {
    const size_t n = static_cast<size_t>(std::min<off_t>(pos, kReadChunk));
    pos -= static_cast<off_t>(n);
    chunk.resize(n);
    // A read error or a short read ends the scan, and the records gathered so far are still
    // returned.
    if (::pread(fd, chunk.data(), n, pos) != static_cast<ssize_t>(n)) break;
    size_t end = n;
    while (end > 0 && newest_first.size() < static_cast<size_t>(limit)) {
      // Searches backwards from the last unread byte; the loop condition end > 0 keeps end - 1
      // from wrapping. For "A\nB\n" the first hit is the final line feed with nothing after it,
      // the next one yields "B", and "A" is left for the step after the loop.
      const size_t nl = chunk.rfind('\n', end - 1);
      if (nl == std::string::npos) {
        if (!oversized) {
          // No line feed left in this piece, so the rest belongs to a line that starts further
          // back. Each earlier piece goes in front, which puts the line together in its original
          // order.
          tail.insert(0, chunk, 0, end);
          // Once the limit is passed the text is dropped and only the flag remains. Further pieces
          // are then skipped until the line feed before this line turns up and clears the flag.
          if (tail.size() > kMaxLine) {
            oversized = true;
            tail.clear();
          }
        }
        break;
      }
      if (!oversized) {
        tail.insert(0, chunk, nl + 1, end - nl - 1);
        // Checked again because the piece just added may itself have taken the line over the
        // limit.
        if (tail.size() <= kMaxLine) take(tail);
      }
      tail.clear();
      oversized = false;
      // The line feed is excluded from the next round, which looks for the line ending just before
      // it.
      end = nl;
    }
  }
  // The first line of the file has no line feed before it, so the loop never hands it over. It is
  // taken here, but only if the scan reached the start and there is still room.
  if (pos == 0 && !oversized && newest_first.size() < static_cast<size_t>(limit)) take(tail);
  ::close(fd);
  return {newest_first.rbegin(), newest_first.rend()};
}

// A null history is allowed and answers with no entries and an empty path. Otherwise the handler
// keeps the bare pointer and reads the file anew on each request.
void RegisterPoSHistoryRoute(Router* router, const PoSHistory* history) {
  Route r;
  r.pattern = "/api/nodes/pos-history";
  r.methods = Methods::kAny;
  r.json_body = false;
  r.handler = [history](const Request& req, Response& res) {
    std::optional<int64_t> limit = internal::ParseQueryInt(req.QueryValue("limit"));
    // A missing, unreadable or non-positive limit falls back to the default, and a large one is
    // cut to 2000. Both happen in 64 bits, before the cast to int, so a huge query value cannot
    // wrap.
    if (!limit || *limit < 1) limit = 288;
    if (*limit > 2000) limit = 2000;
    const std::vector<std::string> entries =
        history != nullptr ? history->Read(static_cast<int>(*limit)) : std::vector<std::string>{};
    JsonResponseWith(res, [&](util::json::Writer& w) {
      w.BeginObject();
      w.Key("entries");
      w.BeginArray();
      // The entries are already encoded JSON, so they go in unquoted. This depends on Read
      // returning only lines that DecodePoSHistoryLine has rebuilt.
      for (const std::string& e : entries) w.Raw(e);
      w.EndArray();
      w.Key("count");
      w.Int(static_cast<int64_t>(entries.size()));
      w.Key("path");
      w.String(history != nullptr ? history->path() : std::string());
      w.EndObject();
    });
  };
  router->Handle(std::move(r));
}

}  // namespace zovuduv::api
