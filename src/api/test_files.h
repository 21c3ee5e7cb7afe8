// File helpers of the API tests.
#pragma once

#include <sys/stat.h>

#include <string>

namespace zovuduv::api::testing {

// The permission bits of the file at `path`; 0 when it cannot be read.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace zovuduv::api::testing
