// File helpers of the command tests.
#pragma once

#include <string>

#include "util/file.h"

namespace zovuduv::cmd {

// The content of the file at `path`; empty when it cannot be read.
inline std::string ReadOrEmpty(const std::string& path) {
  auto r = util::ReadFile(path);
  return r.ok() ? *r : std::string();
}

}  // namespace zovuduv::cmd
