// The profiling pages under /debug/pprof/, in plain text, as far as this platform gives them:
//
//   /debug/pprof/          the index of the pages below
//   /debug/pprof/cmdline   the process's arguments, separated by NUL bytes
//   /debug/pprof/heap      the allocator's statistics (glibc's malloc_info, XML)
//   /debug/pprof/symbol    "num_symbols: 1", then "0x<address> <function>" for each address of
//                          this program in the query (GET) or body (POST), joined by "+";
//                          addresses that name no function are left out
//   /debug/pprof/profile   501: there is no CPU profile on this platform
//   /debug/pprof/trace     501: there is no execution trace on this platform
//
// The task dump /debug/pprof/tasks belongs to the log routes. Any other name below the index
// answers 404 "Unbekanntes Profil". Every method is accepted; the access gate keeps the pages
// to authenticated requests.
//
// Thread-safety: the handlers run on any handler thread and share no state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/router.h"

namespace zovuduv::api {

inline constexpr std::string_view kNoCPUProfile =
    "CPU-Profile sind auf dieser Plattform nicht verfuegbar";
inline constexpr std::string_view kNoExecutionTrace =
    "Ausfuehrungs-Traces sind auf dieser Plattform nicht verfuegbar";

struct ProfilingDeps {
  // The process's arguments; unset: read from /proc/self/cmdline.
  std::function<std::vector<std::string>()> args;
};

void RegisterProfilingRoutes(Router* router, ProfilingDeps deps = {});

}  // namespace zovuduv::api
