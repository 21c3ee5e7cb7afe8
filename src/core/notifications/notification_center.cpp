/*
 * Keeps a bounded, duplicate-free list of notifications and hands new ones to hooks. The Add
 * methods build an entry and pass it to Store, which updates the list and the id set under mu_
 * and, while a delivery hook is set, queues a copy under queue_mu_. A worker running DeliveryLoop
 * takes copies off that queue and calls the hook with no lock held. The broadcast hook bypasses
 * the queue and runs on the thread that called AddLocal. Code needing both locks must take mu_
 * first.
 */
#include "core/notifications/notification_center.h"

#include <utility>

#include "util/format.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/sha256.h"

namespace zovuduv::core {
namespace {

// Eight of the 32 digest bytes are kept, which gives 16 hex digits.
std::string ShortDigest(std::string_view text) {
  const util::Sha256Digest d = util::Sha256(text);
  return util::HexEncode(std::span<const uint8_t>(d.data(), 8));
}

}  // namespace

void Notification::WriteJson(util::json::Writer* w) const {
  w->BeginObject();
  w->Key("id");
  w->String(id);
  w->Key("level");
  w->String(level);
  w->Key("category");
  w->String(category);
  w->Key("title");
  w->String(title);
  w->Key("message");
  w->String(message);
  w->Key("source");
  w->String(source);
  w->Key("timestamp");
  w->Int(timestamp);
  w->Key("version");
  w->String(version);
  w->Key("read");
  w->Bool(read);
  w->Key("remote");
  w->Bool(remote);
  w->EndObject();
}

std::string Notification::ToJSON() const {
  std::string out;
  util::json::Writer w(&out);
  WriteJson(&w);
  return out;
}

// Time enters in whole seconds, so the same source and title twice within one second give the same
// id, and Store refuses the second.
std::string LocalNotificationId(std::string_view source, std::string_view title,
                                int64_t unix_seconds) {
  return ShortDigest(util::Format("%s:%s:%d", source, title, unix_seconds));
}

std::string StableNotificationId(std::string_view key, std::string_view source) {
  std::string text(key);
  text += ':';
  text += source;
  return ShortDigest(text);
}

NotificationCenter::NotificationCenter(Options options)
    : max_items_(options.max_items),
      max_pending_(options.max_pending),
      clock_(options.clock != nullptr ? options.clock : &util::GetClock()),
      tasks_(clock_) {
  // Restarted after a fault in a hook; returns normally once the center stops.
  tasks_.StartLoop([this] { DeliveryLoop(); }, 0, "notification-delivery");
}

// stopping_ is set under queue_mu_ so that the worker cannot miss it between testing its condition
// and starting to wait. Join must finish before the members the worker uses are destroyed.
NotificationCenter::~NotificationCenter() {
  {
    util::MutexLock lock(&queue_mu_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  tasks_.RequestStop();
  tasks_.Join();
}

// An empty hook turns queueing off. A call already under way uses its own copy of the old hook, so
// that one may still be running after this returns.
void NotificationCenter::SetOnNewNotification(Hook hook) {
  util::MutexLock lock(&queue_mu_);
  on_new_ = std::move(hook);
}

void NotificationCenter::SetOnBroadcast(Hook hook) {
  util::MutexLock lock(&queue_mu_);
  on_broadcast_ = std::move(hook);
}

Notification NotificationCenter::Build(std::string id, std::string_view level,
                                       std::string_view category, std::string_view title,
                                       std::string_view message, std::string_view source,
                                       int64_t timestamp, std::string_view version) const {
  Notification n;
  n.id = std::move(id);
  n.level = std::string(level);
  n.category = std::string(category);
  n.title = std::string(title);
  n.message = std::string(message);
  n.source = std::string(source);
  n.timestamp = timestamp;
  n.version = std::string(version);
  return n;
}

bool NotificationCenter::Store(const Notification& n) {
  util::WriterLock lock(&mu_);
  // The insert is both the duplicate test and the reservation of the id, under one writer lock, so
  // two producers cannot both store it.
  if (!seen_ids_.insert(n.id).second) return false;
  list_.push_front(n);
  while (list_.size() > max_items_) {
    // The set must lose the id together with the list entry, otherwise an evicted notification
    // could not be stored again. With a limit of 200, the 201st entry evicts the oldest.
    seen_ids_.erase(list_.back().id);
    list_.pop_back();
  }
  // Queued while the list lock is held, so deliveries follow the order of the list.
  bool queued = false;
  {
    util::MutexLock queue_lock(&queue_mu_);
    // Without a hook nothing is queued, so a hook set later does not receive earlier entries.
    if (on_new_ && max_pending_ > 0) {
      // Makes room before the push, so the queue stays within max_pending_; dropped entries remain
      // in the list.
      if (pending_.size() >= max_pending_) {
        pending_.pop_front();
        ++dropped_;
      }
      pending_.push_back(n);
      queued = true;
    }
  }
  if (queued) queue_cv_.notify_one();
  return true;
}

void NotificationCenter::DeliveryLoop() {
  for (;;) {
    Notification next;
    Hook hook;
    {
      // The wait sits in a loop because a condition variable may wake without cause.
      util::UniqueLock lock(&queue_mu_);
      while (pending_.empty() && !stopping_) queue_cv_.wait(lock.native());
      // Tested before taking an entry, so whatever is still queued at shutdown is discarded.
      if (stopping_) return;
      next = std::move(pending_.front());
      pending_.pop_front();
      // Copied under the lock and called after its release, so the hook may call back into the
      // center or replace itself.
      hook = on_new_;
    }
    // The hook may have been cleared after this entry was queued; the entry is then discarded.
    if (hook) hook(next);
  }
}

Notification NotificationCenter::AddLocal(std::string_view level, std::string_view category,
                                          std::string_view title, std::string_view message,
                                          std::string_view source, std::string_view version) {
  const int64_t now = clock_->UnixSeconds();
  Notification n = Build(LocalNotificationId(source, title, now), level, category, title, message,
                         source, now, version);
  // The result is ignored on purpose: a duplicate is still broadcast and returned, though the list
  // keeps the earlier entry with its own message.
  Store(n);
  Hook broadcast;
  {
    util::MutexLock lock(&queue_mu_);
    broadcast = on_broadcast_;
  }
  if (broadcast) broadcast(n);
  return n;
}

Notification NotificationCenter::AddLocalOnly(std::string_view level, std::string_view category,
                                              std::string_view title, std::string_view message,
                                              std::string_view source) {
  const int64_t now = clock_->UnixSeconds();
  Notification n = Build(LocalNotificationId(source, title, now), level, category, title, message,
                         source, now, "");
  Store(n);
  return n;
}

std::optional<Notification> NotificationCenter::AddLocalOnlyStable(
    std::string_view level, std::string_view category, std::string_view title,
    std::string_view message, std::string_view source, std::string_view key) {
  std::string id = StableNotificationId(key, source);
  {
    util::ReaderLock lock(&mu_);
    // A cheap early exit under the shared lock; the result of Store below is what decides.
    if (seen_ids_.contains(id)) return std::nullopt;
  }
  Notification n =
      Build(std::move(id), level, category, title, message, source, clock_->UnixSeconds(), "");
  // Another producer may have stored the same id since the check above.
  if (!Store(n)) return std::nullopt;
  return n;
}

bool NotificationCenter::AddRemote(std::string_view id, std::string_view level,
                                   std::string_view category, std::string_view title,
                                   std::string_view message, std::string_view source,
                                   int64_t timestamp, std::string_view version) {
  // The id is used as received, not recomputed, so a local notification echoed by a peer matches
  // the listed id and is refused.
  Notification n =
      Build(std::string(id), level, category, title, message, source, timestamp, version);
  n.remote = true;
  return Store(n);
}

std::vector<Notification> NotificationCenter::GetAll() const {
  util::ReaderLock lock(&mu_);
  return {list_.begin(), list_.end()};
}

int NotificationCenter::GetUnreadCount() const {
  util::ReaderLock lock(&mu_);
  int unread = 0;
  for (const Notification& n : list_) unread += n.read ? 0 : 1;
  return unread;
}

void NotificationCenter::MarkAllRead() {
  util::WriterLock lock(&mu_);
  // Changes the listed entries only; copies already queued or returned keep their old read flag.
  for (Notification& n : list_) n.read = true;
}

void NotificationCenter::MarkRead(std::string_view id) {
  util::WriterLock lock(&mu_);
  for (Notification& n : list_) {
    if (n.id == id) {
      n.read = true;
      // Stopping at the first match is enough, since Store keeps listed ids unique.
      return;
    }
  }
}

uint64_t NotificationCenter::dropped_deliveries() const {
  util::MutexLock lock(&queue_mu_);
  return dropped_;
}

}  // namespace zovuduv::core
