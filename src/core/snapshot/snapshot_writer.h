// The writer of one snapshot folder: runs the file writes of its snapshots on a thread of its
// own, one at a time and in the order they were queued, so that the thread accepting blocks
// does not wait for a snapshot's write and fsync.
//
// Every store of one folder shares its writer (ForFolder), so the chains of one process that
// keep their snapshots in one folder never write its files at the same time.
//
// Ownership: shared by the stores of the folder; the last holder waits for the queued writes
// and joins the thread.
// Thread-safety: all methods may be called from any thread, but Wait not from inside a write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "ruriro/tasks.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::core {

class SnapshotWriter {
 public:
  SnapshotWriter() = default;
  // Waits for the queued writes, then joins the thread.
  ~SnapshotWriter();
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  // The process's writer of `dir` (the same for every spelling of one path); a new one when no
  // holder keeps one.
  static std::shared_ptr<SnapshotWriter> ForFolder(const std::string& dir);

  // Runs `write` after every write queued before it; returns its ticket (1 for the first,
  // counting up). The thread starts with the first write.
  uint64_t Queue(std::function<void()> write) ZV_EXCLUDES(mu_);
  // Returns once the write with that ticket, and so every one before it, has run.
  void WaitFor(uint64_t ticket) ZV_EXCLUDES(mu_);
  // Returns once every write queued so far has run.
  void Wait() ZV_EXCLUDES(mu_);

 private:
  void Work() ZV_EXCLUDES(mu_);

  util::Mutex mu_;
  std::condition_variable wake_;  // the thread: a write was queued, or the writer stops
  std::condition_variable done_;  // waiters: a write has run
  std::deque<std::function<void()>> queue_ ZV_GUARDED_BY(mu_);
  uint64_t queued_ ZV_GUARDED_BY(mu_) = 0;      // writes queued so far
  uint64_t done_count_ ZV_GUARDED_BY(mu_) = 0;  // writes that have run
  bool started_ ZV_GUARDED_BY(mu_) = false;
  bool stopping_ ZV_GUARDED_BY(mu_) = false;
  // Last, so that it is joined before the fields its thread uses go.
  ruriro::TaskGroup thread_;
};

}  // namespace zovuduv::core
