// Comparison of program version texts, kept under this name for the consensus code; the
// functions live in config (config/version.h), which the update proposals also use.
#pragma once

#include "config/version.h"

namespace zovuduv::consensus {

using config::IsNewerVersion;
using config::ReadVersionNumbers;

}  // namespace zovuduv::consensus
