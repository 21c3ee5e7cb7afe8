// Support for tests: a fresh folder per test, removed with everything in it afterwards.
//
// Thread-safety: a TempDir is not shared between threads while it is created or destroyed;
// its path may be read from any thread.
#pragma once

#include <string>

namespace zovuduv::testsupport {

class TempDir {
 public:
  // Creates "<system temp folder>/zovuduv-<prefix>-XXXXXX"; aborts the test binary when the
  // system gives none (nothing useful can run without it).
  explicit TempDir(const std::string& prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace zovuduv::testsupport
