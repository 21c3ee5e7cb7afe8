/*
 * Decides which route answers a path and which methods it takes. Handle enters a pattern in the
 * map and, if it ends in "/", in the subtree list too; Remove clears both. Find tries the exact
 * pattern, then a redirect to the path plus "/", then the subtree prefixes.
 */
#include "api/router.h"

#include <algorithm>

namespace zovuduv::api {

std::string_view DefaultMethodError(Methods m) {
  switch (m) {
    case Methods::kGet:
      return "GET erforderlich";
    case Methods::kPost:
      return "POST erforderlich";
    case Methods::kGetPost:
      return "Method not allowed";
    case Methods::kAny:
      break;
  }
  return {};
}

bool MethodAllowed(Methods m, std::string_view method) {
  switch (m) {
    case Methods::kGet:
      return method == "GET";
    case Methods::kPost:
      return method == "POST";
    case Methods::kGetPost:
      return method == "GET" || method == "POST";
    case Methods::kAny:
      break;
  }
  return true;
}

void Router::Handle(Route route) {
  if (route.method_error.empty()) route.method_error = DefaultMethodError(route.methods);
  // Copied because the route, and its pattern with it, is moved into the map while the key is
  // still needed.
  const std::string pattern = route.pattern;
  if (pattern.ends_with('/') &&
      std::find(subtrees_.begin(), subtrees_.end(), pattern) == subtrees_.end()) {
    subtrees_.push_back(pattern);
    std::stable_sort(
        subtrees_.begin(), subtrees_.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  routes_.insert_or_assign(pattern, std::move(route));
}

void Router::Remove(std::string_view pattern) {
  routes_.erase(std::string(pattern));
  std::erase(subtrees_, pattern);
}

// The pointer leads into the map: it dangles once the pattern is removed.
const Route* Router::Get(std::string_view pattern) const {
  auto it = routes_.find(std::string(pattern));
  return it == routes_.end() ? nullptr : &it->second;
}

Router::Match Router::Find(std::string_view path) const {
  Match m;
  if (const Route* r = Get(path)) {
    m.route = r;
    return m;
  }
  if (!path.ends_with('/')) {
    std::string with_slash(path);
    with_slash.push_back('/');
    if (std::find(subtrees_.begin(), subtrees_.end(), with_slash) != subtrees_.end()) {
      m.redirect = std::move(with_slash);
      return m;
    }
  }
  // Longest first makes the first hit the right one: "/debug/pprof/x" meets "/debug/pprof/" before
  // "/".
  for (const std::string& s : subtrees_) {
    if (path.starts_with(s)) {
      m.route = Get(s);
      return m;
    }
  }
  return m;
}

}  // namespace zovuduv::api
