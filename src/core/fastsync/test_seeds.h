// Seed nodes for the fast-sync tests: scripted HTTP servers on loopback ports the system
// picks, reached under seed addresses of the form http://127.0.0.N:8080 through the client's
// connect map, so nothing binds a fixed port. Tests only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/chainexport/chainexport.h"
#include "httpclient/client.h"
#include "httpclient/test_server.h"
#include "util/format.h"

namespace zovuduv::core::testing {

inline std::string Gzip(std::string_view data, int level = kFastestLevel) {
  std::string out;
  auto gz = GzipWriter::Open(level, [&](std::string_view bytes) {
    out.append(bytes);
    return util::Ok();
  });
  EXPECT_TRUE(gz.ok());
  if (!gz.ok()) return out;
  EXPECT_TRUE((*gz)->Write(data).ok());
  EXPECT_TRUE((*gz)->Close().ok());
  return out;
}

// A whole HTTP/1.1 answer with a stated length.
inline std::string HttpAnswer(
    int status, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string out = util::Format("HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n",
                                 status, body.size());
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

// The request target of a raw request ("/api/snapshot/info").
inline std::string TargetOf(const std::string& request) {
  const size_t sp = request.find(' ');
  if (sp == std::string::npos) return {};
  const size_t end = request.find(' ', sp + 1);
  return request.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
}

// One seed: a route table over a ScriptServer. Unknown targets answer 404.
class FakeSeed {
 public:
  using Serve = httpclient::testing::ScriptServer::Serve;

  // `host` is the address the seed is known by ("127.0.0.2"); its base is http://host:8080.
  explicit FakeSeed(std::string host)
      : host_(std::move(host)), server_([this](int fd, const std::string& request) {
          const std::string target = TargetOf(request);
          Serve serve;
          {
            util::MutexLock l(&mu_);
            auto it = routes_.find(target);
            if (it != routes_.end()) serve = it->second;
          }
          if (serve) {
            serve(fd, request);
          } else {
            httpclient::testing::SendAll(fd, HttpAnswer(404, R"({"error":"nicht gefunden"})"));
          }
        }) {}

  void Route(const std::string& target, Serve serve) {
    util::MutexLock l(&mu_);
    routes_[target] = std::move(serve);
  }
  void Answer(const std::string& target, std::string raw) {
    Route(target, httpclient::testing::Answer(std::move(raw)));
  }
  std::string base() const { return "http://" + host_ + ":8080"; }
  std::string host_port() const { return host_ + ":8080"; }
  std::string local() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // How many requests named `target`.
  int Count(const std::string& target) const {
    int n = 0;
    for (const std::string& r : server_.requests()) n += TargetOf(r) == target ? 1 : 0;
    return n;
  }
  int requests() const { return static_cast<int>(server_.requests().size()); }

 private:
  const std::string host_;
  mutable util::Mutex mu_;
  std::map<std::string, Serve> routes_ ZV_GUARDED_BY(mu_);
  httpclient::testing::ScriptServer server_;  // last: it serves from the routes above
};

// A real client that reaches every seed under its seed address.
inline std::shared_ptr<httpclient::Client> ClientFor(const std::vector<const FakeSeed*>& seeds) {
  httpclient::ClientOptions o;
  for (const FakeSeed* s : seeds) o.connect_map[s->host_port()] = s->local();
  auto c = httpclient::NewClient(std::move(o));
  EXPECT_TRUE(c.ok());
  return c.ok() ? std::shared_ptr<httpclient::Client>(std::move(*c)) : nullptr;
}

}  // namespace zovuduv::core::testing
