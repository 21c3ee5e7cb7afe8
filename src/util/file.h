// Whole-file helpers with crash-safe replacement.
//
// `WriteFileAtomic` writes to a temporary file in the same folder, fsyncs it, renames it over
// the target and fsyncs the folder, so a crash leaves either the old or the new content. The
// temporary file is created with the final mode, so secrets are never readable by others,
// not even for a moment. On failure the old file is left untouched and the temporary removed.
//
// Thread-safety: independent calls are safe; concurrent writers of one path race (last wins).
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zovuduv::util {

inline constexpr mode_t kPublicFileMode = 0644;
inline constexpr mode_t kPrivateFileMode = 0600;

Result<> WriteFileAtomic(const std::string& path, std::string_view content,
                         mode_t mode = kPublicFileMode);

// Reads a whole file. The error wraps the system error text.
Result<std::string> ReadFile(const std::string& path);

// Creates `path` and missing parents with `mode`; an existing folder is fine.
Result<> MakeDirs(const std::string& path, mode_t mode = 0755);

// fsyncs a folder so that a create, rename or delete in it is durable.
Result<> SyncDir(const std::string& path);

bool FileExists(const std::string& path);

// The text of errno value `err`, as the system gives it.
std::string ErrnoText(int err);

}  // namespace zovuduv::util
