// Every route of the API with its method rule. Until a route's handler is written it answers
// 501 "Nicht implementiert"; the server replaces the few it answers itself.
//
// Thread-safety: pure data.
#pragma once

#include <span>
#include <string_view>

#include "api/router.h"

namespace zovuduv::api {

struct RouteEntry {
  std::string_view path;
  Methods methods;
};

// The whole table except "/metrics" and "/" (the server adds those).
std::span<const RouteEntry> RouteTable();

// The answer of a route whose handler does not exist yet.
void NotImplemented(const Request& req, Response& res);

}  // namespace zovuduv::api
