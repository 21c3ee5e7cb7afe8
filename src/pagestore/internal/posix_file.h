// The POSIX file behind Env::Default(), shared with the in-memory env, whose files are
// anonymous memory files (memfd) reached through the same system calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pagestore/env.h"
#include "util/error.h"

namespace zovuduv::pagestore {

// A File over the open descriptor `fd`, which it owns from now on, named `name`.
std::unique_ptr<File> NewPosixFile(std::string name, int fd, bool created);

// "<op> <path>: <system text of err>".
util::Error SysError(std::string_view op, const std::string& path, int err);

}  // namespace zovuduv::pagestore
