// Benchmark support: ending a run that met an impossible state, and temporary folders.
//
// Thread-safety: both may be called from any thread.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zovuduv::bench {

// A set-up step that fails makes every figure meaningless: the run ends at once, saying why.
[[noreturn]] inline void Die(const char* what, const std::string& why) {
  std::fprintf(stderr, "bench %s failed: %s\n", what, why.c_str());
  std::abort();
}

// A fresh folder below the system's temporary folder, named after `name`; the caller removes it.
inline std::string TempFolder(const char* name) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace zovuduv::bench
