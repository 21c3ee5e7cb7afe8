// The compressed answers of finished epochs, so that an epoch many nodes download is
// compressed once rather than once a download. An entry names the stored bytes of its
// epoch's last block and is served only while the store holds the whole epoch ending in
// exactly those bytes: a cut-back or replaced chain changes that block (its hash and previous
// hash are in it, and the hash chain ties every block below to them).
//
// Ownership: entries are shared with the answers being written, so dropping one never cuts an
// answer short. Thread-safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::api {

class EpochCache {
 public:
  static constexpr size_t kDefaultBytes = size_t{64} << 20;

  struct Entry {
    uint64_t epoch = 0;
    std::string last_block;  // stored JSON of the epoch's last block
    std::string body;        // the whole compressed answer
  };

  // Keeps at most `max_bytes` of answers, dropping the least recently served first.
  explicit EpochCache(size_t max_bytes = kDefaultBytes) : max_bytes_(max_bytes) {}
  EpochCache(const EpochCache&) = delete;
  EpochCache& operator=(const EpochCache&) = delete;

  // The answer of `epoch` made from a store whose last block of it is `last_block`; null
  // when there is none.
  std::shared_ptr<const Entry> Find(uint64_t epoch, std::string_view last_block) ZV_EXCLUDES(mu_);
  // Keeps `entry` in place of any older answer of its epoch; an answer larger than the whole
  // budget is not kept.
  void Put(std::shared_ptr<const Entry> entry) ZV_EXCLUDES(mu_);

  size_t max_bytes() const { return max_bytes_; }
  size_t bytes() const ZV_EXCLUDES(mu_);

 private:
  static size_t SizeOf(const Entry& e) { return e.body.size() + e.last_block.size(); }

  const size_t max_bytes_;
  mutable util::Mutex mu_;
  std::list<std::shared_ptr<const Entry>> entries_ ZV_GUARDED_BY(mu_);  // most recent first
  size_t bytes_ ZV_GUARDED_BY(mu_) = 0;
};

}  // namespace zovuduv::api
