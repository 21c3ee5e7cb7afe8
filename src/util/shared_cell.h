// SharedCell<T>: one shared_ptr that many threads read and a few replace. A reader gets its own
// reference to the value that was in force, so a replacement never frees what it still uses.
//
// A short lock guards the pointer copy, rather than std::atomic<std::shared_ptr>: libstdc++ 12
// guards that type with a lock bit in the pointer word that ThreadSanitizer cannot see, so every
// store is reported against a concurrent load, and a suppression of that report also hides real
// ones in the same code.
//
// Ownership: the cell shares ownership of the value in force. A replaced value is released
// after the lock is given back, so its destructor may use the cell.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <utility>

#include "util/sync.h"

namespace zovuduv::util {

template <typename T>
class SharedCell {
 public:
  SharedCell() = default;
  explicit SharedCell(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;

  std::shared_ptr<T> Load() const ZV_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return value_;
  }

  void Store(std::shared_ptr<T> value) ZV_EXCLUDES(mu_) { Exchange(std::move(value)); }

  // Puts `value` in force and returns the value it replaced.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> value) ZV_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    value_.swap(value);
    return value;
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<T> value_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::util
