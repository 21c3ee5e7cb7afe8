// The hand-over between a producer on its own task (a database walk or copy) and a streaming
// response body on the connection's handler thread. A full queue holds the producer back, so
// a slow client never makes the whole download pile up in memory.
//
// Ownership: shared by both sides (shared_ptr), so either may end first; the body holds it
// through a ChunkStreamGuard, which cancels the producer when the server drops the body.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::api {

class ChunkStream {
 public:
  explicit ChunkStream(size_t max_queued = 8) : max_queued_(max_queued) {}

  // Producer: waits while the queue is full. Error "download abgebrochen" once the download
  // is gone.
  util::Result<> Push(std::string_view bytes) ZV_EXCLUDES(mu_) {
    util::UniqueLock lock(&mu_);
    cv_.wait(lock.native(), [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
      return chunks_.size() < max_queued_ || cancelled_;
    });
    if (cancelled_) return util::Error("download abgebrochen");
    chunks_.emplace_back(bytes);
    cv_.notify_all();
    return util::Ok();
  }
  // Producer: no more pieces follow.
  void Finish() ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    done_ = true;
    cv_.notify_all();
  }
  // Consumer side: the download is gone; a waiting Push returns its error.
  void Cancel() ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // Consumer: the next piece (empty when the producer finished without one); false with the
  // last one.
  util::Result<bool> Pull(std::string* chunk) ZV_EXCLUDES(mu_) {
    util::UniqueLock lock(&mu_);
    cv_.wait(lock.native(),
             [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return !chunks_.empty() || done_; });
    chunk->clear();
    if (!chunks_.empty()) {
      *chunk = std::move(chunks_.front());
      chunks_.pop_front();
      cv_.notify_all();
    }
    return !(chunks_.empty() && done_);
  }

 private:
  const size_t max_queued_;
  util::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_ ZV_GUARDED_BY(mu_);
  bool done_ ZV_GUARDED_BY(mu_) = false;
  bool cancelled_ ZV_GUARDED_BY(mu_) = false;
};

// Lives as long as the response body: when the server drops it (sent, or the connection
// failed), the producer is told to stop.
struct ChunkStreamGuard {
  std::shared_ptr<ChunkStream> stream;
  ~ChunkStreamGuard() { stream->Cancel(); }
};

}  // namespace zovuduv::api
