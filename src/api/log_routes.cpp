/*
 * Reads the process-wide logger, the list of running tasks and the manager's notification centre,
 * and writes what it finds as JSON or plain text. RegisterLogRoutes binds the paths to handlers,
 * which share the small writers above it for entries and counters. The reading handlers first take
 * their data as local values and then write the reply, so nothing is kept here between requests.
 * The manager pointer is the only thing the handlers capture, and it may be null.
 */
#include "api/log_routes.h"

#include <boost/json/object.hpp>
#include <charconv>
#include <string>
#include <vector>

#include "core/notifications/notification_center.h"
#include "logging/logger.h"
#include "ruriro/tasks.h"
#include "util/format.h"
#include "util/time_text.h"

namespace zovuduv::api {
namespace {

constexpr int kDefaultRecent = 500;
constexpr int kDefaultByCategory = 50;

// `count` as a positive integer, else `fallback`.
int CountParam(const Request& req, int fallback) {
  // Kept in a local because from_chars works on pointers into this string.
  const std::string text = req.QueryValue("count");
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is not part of the number, so "5x" gives 5 with
  // `end` before the x, and the end check turns it down. "-3" parses but fails the n <= 0 test,
  // and a number too large for int sets ec. A large value that fits, such as 5000, is returned as
  // it is, so an upper limit is the logger's business.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0) {
    return fallback;
  }
  return n;
}

// Keeps the order of `entries`. `caller` adds the caller key, which the recent list carries and
// the category list leaves out.
void WriteEntries(Response& res, const std::vector<logging::EntryPtr>& entries, bool caller) {
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginArray();
    for (const logging::EntryPtr& e : entries) {
      w.BeginObject();
      w.Key("timestamp");
      w.String(util::FormatLocal(e->timestamp, util::LocalLayout::kDateTimeMillis));
      w.Key("level");
      w.Int(e->level);
      w.Key("level_name");
      w.String(logging::LevelName(e->level));
      w.Key("category");
      w.String(e->category);
      w.Key("component");
      w.String(e->component);
      w.Key("message");
      w.String(e->message);
      w.Key("fields");
      // An entry without fields gets an explicit null, so clients find the key in every object.
      if (e->fields) {
        w.Value(*e->fields);
      } else {
        w.Null();
      }
      if (caller) {
        w.Key("caller");
        w.String(e->caller);
      }
      w.EndObject();
    }
    w.EndArray();
  });
}

void WriteCounts(util::json::Writer& w, const std::map<std::string, uint64_t>& counts) {
  w.BeginObject();
  // std::map iterates in key order, so the names come out sorted.
  for (const auto& [k, v] : counts) {
    w.Key(k);
    w.Uint(v);
  }
  w.EndObject();
}

// Takes the counters in one GetStats call, so all the values of a reply stem from the same
// snapshot object.
void LogStats(const Request&, Response& res) {
  const logging::Stats s = logging::GlobalLogger().GetStats();
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("entries_by_category");
    WriteCounts(w, s.entries_by_category);
    w.Key("entries_by_level");
    WriteCounts(w, s.entries_by_level);
    w.Key("error_count");
    w.Uint(s.error_count);
    w.Key("file_logging");
    w.Bool(s.file_logging);
    w.Key("log_file");
    w.String(s.log_file);
    w.Key("total_entries");
    w.Uint(s.total_entries);
    w.Key("uptime");
    w.String(s.uptime);
    w.Key("warn_count");
    w.Uint(s.warn_count);
    w.EndObject();
  });
}

// Works on the list RunningTasks returns and builds the whole text in memory before the single
// Write. Tasks are numbered from 1, and the labels are matched literally by the dump test.
void TaskDump(const Request&, Response& res) {
  const std::vector<ruriro::TaskInfo> tasks = ruriro::RunningTasks();
  std::string out = util::Format(
      "%d laufende Tasks (Stacks anderer Threads werden nicht erfasst)\n\n", tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    const ruriro::TaskInfo& t = tasks[i];
    out += util::Format("task %d: ", i + 1);
    out += t.name;
    out += "\n  gestartet: ";
    out += util::FormatLocal(t.started, util::LocalLayout::kRFC3339Nano);
    out += "\n  zustand: ";
    out += t.state;
    out += "\n\n";
  }
  res.SetHeader("Content-Type", std::string(kContentTypePlain));
  res.Write(out);
}

}  // namespace

void RegisterLogRoutes(Router* router, NodeManager* manager) {
  // `quick`: answered from memory under short locks, without a slot of the handler pool. The
  // statistics stay on the pool: the log file's name is read under the lock its writes hold.
  auto add = [&](std::string path, Methods methods, Handler h, bool quick = true) {
    router->Handle(Route{std::move(path), methods, std::string(DefaultMethodError(methods)),
                         kDefaultBodyLimit, std::move(h), quick});
  };
  add("/api/logs/recent", Methods::kAny, [](const Request& req, Response& res) {
    WriteEntries(res, logging::GlobalLogger().GetRecentLogs(CountParam(req, kDefaultRecent)),
                 /*caller=*/true);
  });
  add("/api/logs/category", Methods::kAny, [](const Request& req, Response& res) {
    const std::string category = req.QueryValue("category");
    // A missing parameter and an empty one are treated alike, both with status 400.
    if (category.empty()) {
      JsonError(res, "category Parameter erforderlich", 400);
      return;
    }
    WriteEntries(
        res,
        logging::GlobalLogger().GetRecentByCategory(category, CountParam(req, kDefaultByCategory)),
        /*caller=*/false);
  });
  add("/api/logs/stats", Methods::kAny, &LogStats, /*quick=*/false);
  add("/api/notifications", Methods::kAny, [manager](const Request&, Response& res) {
    // Looked up on each request, not at registration, so a centre that the manager gets later is
    // still found. Without one the reply is an empty list and 0 unread.
    core::NotificationCenter* center = manager ? manager->Notifications() : nullptr;
    std::vector<core::Notification> list;
    int unread = 0;
    if (center) {
      list = center->GetAll();
      unread = center->GetUnreadCount();
    }
    JsonResponseWith(res, [&](util::json::Writer& w) {
      w.BeginObject();
      w.Key("notifications");
      w.BeginArray();
      for (const core::Notification& n : list) n.WriteJson(&w);
      w.EndArray();
      w.Key("unread");
      w.Int(unread);
      w.EndObject();
    });
  });
  // Changes state, hence POST only. Without a centre there is nothing to mark and the reply is
  // still ok.
  add("/api/notifications/read", Methods::kPost, [manager](const Request&, Response& res) {
    if (core::NotificationCenter* center = manager ? manager->Notifications() : nullptr) {
      center->MarkAllRead();
    }
    JsonResponse(res, R"({"ok":true})");
  });
  add("/api/debug/tasks", Methods::kAny, &TaskDump);
  add("/debug/pprof/tasks", Methods::kAny, &TaskDump);
}

}  // namespace zovuduv::api
