// The notification list of the dashboard: security alerts, update and governance news,
// chain-repair notices, made locally or received from peers. Newest first, at most
// `max_items` entries, never the same id twice while it is listed.
//
// Delivery: every newly stored notification is queued for the OnNewNotification hook, which one
// worker task of the center calls in the order the notifications were stored. Producers never
// wait for the hook: the queue holds at most `max_pending` notifications and drops the oldest
// queued one when a new one finds it full, so a flood from peers costs neither threads nor
// memory while the hook is slow. OnBroadcast runs on the producer's thread, outside the lock.
//
// Ownership: the center owns its list and its worker; the destructor stops the worker and
// waits for it, so a hook running at that moment must return.
// Thread-safety: every method may be called from any thread; the list's read-write lock is
// held only for the list's own work, never while a hook runs. Hooks may call back into the
// center.
// Errors: none; duplicates are dropped silently.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

inline constexpr std::string_view kNotificationInfo = "info";
inline constexpr std::string_view kNotificationWarning = "warning";
inline constexpr std::string_view kNotificationCritical = "critical";
inline constexpr std::string_view kNotificationSystem = "system";
inline constexpr std::string_view kNotificationSecurity = "security";
inline constexpr std::string_view kNotificationConsensus = "consensus";

struct Notification {
  std::string id;  // 16 lower-case hex digits
  std::string level;
  std::string category;
  std::string title;
  std::string message;
  std::string source;     // node name or feature; may be empty
  int64_t timestamp = 0;  // Unix seconds of creation (remote ones: as received)
  std::string version;    // the producer's program version; may be empty
  bool read = false;
  bool remote = false;

  // Keys id, level, category, title, message, source, timestamp, version, read, remote.
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// First 8 bytes, in hex, of SHA-256 of "<source>:<title>:<unix seconds>".
std::string LocalNotificationId(std::string_view source, std::string_view title,
                                int64_t unix_seconds);
// First 8 bytes, in hex, of SHA-256 of "<key>:<source>".
std::string StableNotificationId(std::string_view key, std::string_view source);

class NotificationCenter {
 public:
  using Hook = std::function<void(const Notification&)>;
  struct Options {
    size_t max_items = 200;
    size_t max_pending = 200;      // notifications queued for OnNewNotification
    util::Clock* clock = nullptr;  // creation times; null: util::GetClock()
  };

  NotificationCenter() : NotificationCenter(Options{}) {}
  explicit NotificationCenter(Options options);
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Hooks apply to notifications stored (or, for OnBroadcast, added) after the call.
  void SetOnNewNotification(Hook hook) ZV_EXCLUDES(mu_, queue_mu_);
  void SetOnBroadcast(Hook hook) ZV_EXCLUDES(mu_, queue_mu_);

  // A local notification (id from source, title and the current second), stored unless its id
  // is listed; OnBroadcast is called with it in either case.
  Notification AddLocal(std::string_view level, std::string_view category, std::string_view title,
                        std::string_view message, std::string_view source, std::string_view version)
      ZV_EXCLUDES(mu_, queue_mu_);
  // As AddLocal without a version and without OnBroadcast.
  Notification AddLocalOnly(std::string_view level, std::string_view category,
                            std::string_view title, std::string_view message,
                            std::string_view source) ZV_EXCLUDES(mu_, queue_mu_);
  // One notification per (key, source) while it is listed: none when its id is listed
  // already. Never broadcast.
  std::optional<Notification> AddLocalOnlyStable(std::string_view level, std::string_view category,
                                                 std::string_view title, std::string_view message,
                                                 std::string_view source, std::string_view key)
      ZV_EXCLUDES(mu_, queue_mu_);
  // A peer's notification with its own id and time, marked remote; false when the id is
  // listed already.
  bool AddRemote(std::string_view id, std::string_view level, std::string_view category,
                 std::string_view title, std::string_view message, std::string_view source,
                 int64_t timestamp, std::string_view version) ZV_EXCLUDES(mu_, queue_mu_);

  // A copy of the list, newest first.
  std::vector<Notification> GetAll() const ZV_EXCLUDES(mu_);
  int GetUnreadCount() const ZV_EXCLUDES(mu_);
  void MarkAllRead() ZV_EXCLUDES(mu_);
  // Marks the first notification with `id`; an unknown id changes nothing.
  void MarkRead(std::string_view id) ZV_EXCLUDES(mu_);

  // Queued notifications the hook never saw because the queue was full.
  uint64_t dropped_deliveries() const ZV_EXCLUDES(queue_mu_);

 private:
  // Puts `n` at the front unless its id is listed; false when it was. Queues it for delivery.
  bool Store(const Notification& n) ZV_EXCLUDES(mu_, queue_mu_);
  void DeliveryLoop() ZV_EXCLUDES(mu_, queue_mu_);
  Notification Build(std::string id, std::string_view level, std::string_view category,
                     std::string_view title, std::string_view message, std::string_view source,
                     int64_t timestamp, std::string_view version) const;

  const size_t max_items_;
  const size_t max_pending_;
  util::Clock* const clock_;

  mutable util::RWLock mu_;
  std::deque<Notification> list_ ZV_GUARDED_BY(mu_);  // newest first
  std::set<std::string, std::less<>> seen_ids_ ZV_GUARDED_BY(mu_);

  // Taken after mu_ when both are held, so the queue keeps the order of the list.
  mutable util::Mutex queue_mu_ ZV_ACQUIRED_AFTER(mu_);
  std::condition_variable queue_cv_;
  std::deque<Notification> pending_ ZV_GUARDED_BY(queue_mu_);
  Hook on_new_ ZV_GUARDED_BY(queue_mu_);
  Hook on_broadcast_ ZV_GUARDED_BY(queue_mu_);
  uint64_t dropped_ ZV_GUARDED_BY(queue_mu_) = 0;
  bool stopping_ ZV_GUARDED_BY(queue_mu_) = false;

  ruriro::TaskGroup tasks_;  // the delivery worker; last, so it stops first
};

}  // namespace zovuduv::core
