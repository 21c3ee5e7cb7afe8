/*
 * Runs queued file writes one by one on a thread that starts with the first write. Queue hands out
 * rising tickets, and Work counts finished writes in the same order, so a waiter only compares its
 * ticket with that count. ForFolder lets holders of one path share a writer through weak
 * references.
 */
#include "core/snapshot/snapshot_writer.h"

#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

namespace zovuduv::core {

SnapshotWriter::~SnapshotWriter() {
  Wait();
  {
    // Set under the lock, so the thread cannot miss it between testing its condition and going to
    // sleep.
    util::MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.Join();
}

std::shared_ptr<SnapshotWriter> SnapshotWriter::ForFolder(const std::string& dir) {
  // Leaked on purpose: stores may still let go of their writer during static destruction.
  static util::Mutex* const mu = new util::Mutex;
  static auto* const writers = new std::map<std::string, std::weak_ptr<SnapshotWriter>>;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) path = std::filesystem::path(dir).lexically_normal();
  // "/a/dir/" becomes "/a/dir", while the root "/" has no relative part and stays.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();  // "dir/"
  const std::string key = path.string();
  util::MutexLock lock(mu);
  std::erase_if(*writers, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<SnapshotWriter>& held = (*writers)[key];
  if (std::shared_ptr<SnapshotWriter> writer = held.lock()) return writer;
  auto writer = std::make_shared<SnapshotWriter>();
  held = writer;
  return writer;
}

uint64_t SnapshotWriter::Queue(std::function<void()> write) {
  bool start = false;
  uint64_t ticket = 0;
  {
    util::MutexLock lock(&mu_);
    queue_.push_back(std::move(write));
    ticket = ++queued_;
    // Decided under the lock, so only one caller starts the thread. That first write needs no
    // wake-up, since Work looks at the queue before sleeping.
    start = !started_;
    started_ = true;
  }
  if (start) {
    thread_.StartTask([this] { Work(); }, "snapshot-schreiben");
  } else {
    wake_.notify_one();
  }
  return ticket;
}

void SnapshotWriter::WaitFor(uint64_t ticket) {
  util::UniqueLock lock(&mu_);
  done_.wait(lock.native(), [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return done_count_ >= ticket; });
}

void SnapshotWriter::Wait() {
  uint64_t last = 0;
  {
    util::MutexLock lock(&mu_);
    last = queued_;
  }
  WaitFor(last);
}

void SnapshotWriter::Work() {
  util::UniqueLock lock(&mu_);
  for (;;) {
    wake_.wait(lock.native(),
               [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to write
    std::function<void()> write = std::move(queue_.front());
    queue_.pop_front();
    // Released during the write, so callers can queue more meanwhile.
    lock.Unlock();
    write();
    write = nullptr;  // what the write holds goes before a waiter goes on
    lock.Lock();
    ++done_count_;
    // Waiters may hold different tickets, so all of them check again.
    done_.notify_all();
  }
}

}  // namespace zovuduv::core
