// Benchmark support: one fixture per benchmark program, built on first use (after the
// benchmark library has read its flags) and destroyed at exit, so that its temporary folders
// go with it.
//
// Thread-safety: the first call may come from any thread; the fixture itself is the caller's
// to guard.
#pragma once

#include <cstdlib>

namespace zovuduv::bench {

template <typename T>
T& SharedFixture() {
  static T* const fixture = new T();
  static const bool cleanup = [] {
    std::atexit([] { delete fixture; });
    return true;
  }();
  (void)cleanup;
  return *fixture;
}

}  // namespace zovuduv::bench
