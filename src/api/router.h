// The route table: exact paths, and subtree patterns ending in "/" that take everything below
// them (the longest wins; "/" takes what nothing else takes). A subtree pattern's path without
// its final "/" is redirected to it. Paths are matched after cleaning (paths.h); the query plays
// no part.
//
// Each route has a method rule; a request with another method gets 405 with the route's text
// before its handler runs. Each route also has a body limit.
//
// Thread-safety: routes are registered before the server starts; lookups afterwards may run on
// any thread at the same time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/http.h"

namespace zovuduv::api {

enum class Methods { kAny, kGet, kPost, kGetPost };

inline constexpr size_t kDefaultBodyLimit = size_t{1} << 20;

struct Route {
  std::string pattern;
  Methods methods = Methods::kAny;
  std::string method_error;  // the 405 text
  size_t body_limit = kDefaultBodyLimit;
  Handler handler;
  // Answers from memory and never waits: runs without a slot of the handler pool, so it is
  // answered also while every slot is held by a blocked handler. Only for handlers that write
  // no file or store, make no outbound call, hash no password, wait for no other thread and
  // take no lock that is held for long; everything else keeps the pool, so a route that says
  // nothing runs there.
  bool quick = false;
  // Its POST requests hash passwords: they run on the password lane (as many threads as
  // derivations may run at once), so a burst of logins never occupies the handler pool.
  bool hashes_passwords = false;
  // A POST route takes JSON: a body, when there is one, must come as application/json (415
  // otherwise) and be one valid JSON text without a repeated key (400 with `bad_body_error`,
  // "Ungueltiger Request" when empty), before the handler sees it. Off for routes whose
  // handlers refuse a bad body with texts of their own.
  bool json_body = true;
  std::string bad_body_error;
  // The answer to a body above `body_limit`, for routes whose refusal is their own; unset: 413
  // "Anfrage zu gross".
  std::function<void(Response&)> too_large;
};

inline constexpr std::string_view kBadBodyError = "Ungueltiger Request";
inline constexpr std::string_view kJsonTypeRequired = "Content-Type muss application/json sein";

// "POST erforderlich", "GET erforderlich", "Method not allowed" (and "" for kAny).
std::string_view DefaultMethodError(Methods m);
bool MethodAllowed(Methods m, std::string_view method);

// A route answered by the const member `fn` of the handler object `h`, which the route keeps
// alive. The 405 text is the methods' default unless one is given.
template <typename H>
Route MemberRoute(std::string pattern, Methods methods, std::shared_ptr<const H> h,
                  void (H::*fn)(const Request&, Response&) const,
                  size_t body_limit = kDefaultBodyLimit, std::string method_error = {}) {
  Route r;
  r.pattern = std::move(pattern);
  r.methods = methods;
  r.method_error =
      method_error.empty() ? std::string(DefaultMethodError(methods)) : std::move(method_error);
  r.body_limit = body_limit;
  r.handler = [h = std::move(h), fn](const Request& req, Response& res) { ((*h).*fn)(req, res); };
  return r;
}

class Router {
 public:
  // Adds or replaces the route of `pattern`.
  void Handle(Route route);
  void Remove(std::string_view pattern);
  const Route* Get(std::string_view pattern) const;

  struct Match {
    const Route* route = nullptr;  // null with a redirect, or when nothing matches
    std::string redirect;          // the path to send a 301 to
  };
  Match Find(std::string_view path) const;

 private:
  std::unordered_map<std::string, Route> routes_;
  std::vector<std::string> subtrees_;  // longest first
};

// Registers a member function of a shared, immutable handler object as the route of `pattern`,
// with the default 405 text of `methods`.
template <typename H>
void HandleMember(Router* router, std::string pattern, Methods methods,
                  std::shared_ptr<const H> handlers, void (H::*fn)(const Request&, Response&) const,
                  bool hashes_passwords, bool quick = false) {
  Route r{std::move(pattern), methods, std::string(DefaultMethodError(methods)), kDefaultBodyLimit,
          [handlers = std::move(handlers), fn](const Request& req, Response& res) {
            ((*handlers).*fn)(req, res);
          }};
  r.hashes_passwords = hashes_passwords;
  r.quick = quick;
  router->Handle(std::move(r));
}

}  // namespace zovuduv::api
