// Seeds for the sync and backup tests, reached under addresses of the form
// http://198.18.0.x:8080 through the client's test-only connect map, so every address filter
// stays on:
//   - honest: the real API server (chain and network routes) over a manager's chain;
//   - hostile: a scripted server per route: healthy, unhealthy, fork after index k, missing
//     range, 503 error object, 404 epoch, 429 with Retry-After, endless body, compression
//     bomb, foreign or plain-JSON snapshot, blocks below or above `from`, first index other
//     than the one asked, a list longer than asked, blocks out of order.
// A black hole and a slow trickle cost the client its time limit, which the client's own tests
// cover; the sync tests give those seeds as fake clients that answer with the time-out.
// Tests only.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api/chain_routes.h"
#include "api/network_routes.h"
#include "api/test_server.h"
#include "core/block/block.h"
#include "httpclient/client.h"
#include "httpclient/test_server.h"
#include "util/format.h"

namespace zovuduv::node::testing {

enum class SeedScript {
  kHealthy,
  kUnhealthy,        // "seed_healthy": false
  kForkAfter,        // hashes differ above index k
  kMissingRange,     // no blocks from index k on
  kError503,         // every route: 503 with an error object
  kEpoch404,         // the epoch route: 404 "noch nicht abgeschlossen"
  kTooMany429,       // every route: 429 with Retry-After
  kEndlessBody,      // every route: 200 and a body that never ends
  kEndlessList,      // block lists: valid blocks without end
  kCompressionBomb,  // every route: a small gzip body that inflates to many megabytes
  kForeignSnapshot,  // a gzip snapshot of another chain
  kPlainJsonSnapshot,
  kBelowFrom,        // block lists start below `from`
  kAboveFrom,        // block lists hold an index above from + limit - 1
  kFirstIndexWrong,  // block lists start one above `from`
  kTooLong,          // block lists one longer than asked
  kOutOfOrder,       // block lists descending
};

// The hash a scripted seed gives block `index`; "h<index>" on the common chain.
inline std::string ScriptHash(SeedScript script, uint64_t index, uint64_t k) {
  if (script == SeedScript::kForkAfter && index > k) return util::Format("f%d", index);
  return util::Format("h%d", index);
}

inline std::string ScriptBlockJson(uint64_t index, const std::string& hash) {
  core::Block b;
  b.index = index;
  b.hash = hash;
  b.prev_hash = index == 0 ? "" : util::Format("h%d", index - 1);
  b.transactions_null = false;
  return core::EncodeBlock(b).value();
}

// `text`, gzip-compressed.
inline std::string Gzip(std::string_view text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class HostileSeed {
 public:
  HostileSeed(SeedScript script, uint64_t height, uint64_t k = 0)
      : script_(script),
        height_(height),
        k_(k),
        bomb_(script == SeedScript::kCompressionBomb ? Gzip(std::string(size_t{64} << 20, '\0'))
                                                     : ""),
        server_([this](int fd, const std::string& request) { Serve(fd, request); }) {}

  int port() const { return server_.port(); }
  std::vector<std::string> requests() const { return server_.requests(); }

 private:
  static std::string Reply(int status, std::string_view body,
                           const std::string& extra_headers = "") {
    const char* reason = status == 200 ? "OK" : "Error";
    return util::Format(
               "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n%sContent-Length: %d"
               "\r\nConnection: close\r\n\r\n",
               status, reason, extra_headers, body.size()) +
           std::string(body);
  }

  static uint64_t Query(const std::string& target, const std::string& key, uint64_t fallback) {
    const size_t at = target.find(key + "=");
    if (at == std::string::npos) return fallback;
    return std::strtoull(target.c_str() + at + key.size() + 1, nullptr, 10);
  }

  void Serve(int fd, const std::string& request) {
    using httpclient::testing::SendAll;
    const size_t sp = request.find(' ');
    const std::string target = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    const std::string path = target.substr(0, target.find('?'));
    switch (script_) {
      case SeedScript::kError503:
        SendAll(fd, Reply(503, R"({"error":"Server ausgelastet — bitte kurz warten"})"));
        return;
      case SeedScript::kTooMany429:
        SendAll(fd, Reply(429, R"({"error":"zu viele Anfragen"})", "Retry-After: 30\r\n"));
        return;
      case SeedScript::kEndlessBody: {
        if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[")) return;
        const std::string chunk(64 * 1024, ' ');
        while (SendAll(fd, chunk)) {
        }
        return;
      }
      case SeedScript::kCompressionBomb:
        SendAll(fd, util::Format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d"
                                 "\r\n\r\n",
                                 bomb_.size()) +
                        bomb_);
        return;
      default:
        break;
    }
    if (path == "/api/network/height") {
      SendAll(fd, Reply(200, util::Format(R"({"height":%d})", height_)));
    } else if (path == "/api/mining/status") {
      SendAll(fd, Reply(200,
                        util::Format(R"({"seed_healthy":%t,"highest_block":%d,"is_syncing":false})",
                                     script_ != SeedScript::kUnhealthy, height_)));
    } else if (path == "/api/blockchain/blocks") {
      ServeBlocks(fd, Query(target, "from", 0), Query(target, "limit", 100));
    } else if (path == "/api/blockchain/epoch") {
      const uint64_t epoch = Query(target, "epoch", 0);
      SendAll(
          fd,
          Reply(
              404,
              util::Format(
                  R"j({"error":"Epoch %d noch nicht abgeschlossen (Chain bei #%d, Epoch endet bei #%d)"})j",
                  epoch, height_, epoch * 1000 + 999)));
    } else if (path == "/api/snapshot/state") {
      const std::string snap = R"({"height":1,"block_hash":"fremd","protocol_version":6})";
      if (script_ == SeedScript::kPlainJsonSnapshot) {
        SendAll(fd, Reply(200, snap));
      } else {
        // A well-formed snapshot, of another chain.
        SendAll(fd, Reply(200, Gzip(snap), "X-Snapshot-Height: 1\r\n"));
      }
    } else {
      SendAll(fd, Reply(404, R"({"error":"nicht gefunden"})"));
    }
  }

  void ServeBlocks(int fd, uint64_t from, uint64_t limit) {
    using httpclient::testing::SendAll;
    if (script_ == SeedScript::kEndlessList) {
      if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[")) return;
      for (uint64_t i = from;; ++i) {
        if (!SendAll(fd, ScriptBlockJson(i, ScriptHash(script_, i, k_)) + ",")) return;
      }
    }
    uint64_t first = from;
    uint64_t count = std::min(limit, height_ > from ? height_ - from : 0);
    switch (script_) {
      case SeedScript::kBelowFrom:
        first = from > 0 ? from - 1 : 0;
        break;
      case SeedScript::kFirstIndexWrong:
        first = from + 1;
        break;
      case SeedScript::kAboveFrom:
        first = from + limit;
        count = 1;
        break;
      case SeedScript::kTooLong:
        count = limit + 1;
        break;
      case SeedScript::kMissingRange:
        if (first >= k_) count = 0;
        count = std::min(count, k_ > first ? k_ - first : 0);
        break;
      default:
        break;
    }
    std::vector<uint64_t> indices;
    for (uint64_t i = 0; i < count; ++i) indices.push_back(first + i);
    if (script_ == SeedScript::kOutOfOrder) std::reverse(indices.begin(), indices.end());
    std::string body = "[";
    for (uint64_t i : indices) {
      if (body.size() > 1) body += ",";
      body += ScriptBlockJson(i, ScriptHash(script_, i, k_));
    }
    SendAll(fd, Reply(200, body + "]"));
  }

  const SeedScript script_;
  const uint64_t height_;
  const uint64_t k_;
  const std::string bomb_;
  httpclient::testing::ScriptServer server_;  // last: serves until the members above go
};

// An honest seed: the real API server's chain and network routes over `manager`.
inline std::unique_ptr<api::testing::TestServer> HonestSeed(Manager& manager, util::Clock* clock) {
  api::ServerOptions o = api::testing::FastOptions();
  o.node_manager = &manager;
  api::ChainRouteDeps chain;
  chain.manager = &manager;
  chain.clock = clock;
  api::NetworkRouteDeps network;
  network.manager = &manager;
  network.clock = clock;
  network.seed_hosts = [] { return std::vector<std::string>{}; };
  auto server =
      std::make_unique<api::testing::TestServer>(std::move(o), [chain, network](api::Server& s) {
        for (api::Route& r : api::ChainRoutes(chain)) s.Handle(std::move(r));
        for (api::Route& r : api::NetworkRoutes(network)) s.Handle(std::move(r));
      });
  EXPECT_TRUE(server->listen.ok());
  return server;
}

// A real client whose connect map sends "198.18.0.<i>:8080" to the loopback port of seed i.
inline std::shared_ptr<httpclient::Client> SeedClient(const std::map<int, int>& ports) {
  httpclient::ClientOptions o;
  for (const auto& [i, port] : ports) {
    o.connect_map[util::Format("198.18.0.%d:8080", i)] = util::Format("127.0.0.1:%d", port);
  }
  auto made = httpclient::NewClient(std::move(o));
  EXPECT_TRUE(made.ok());
  return made.ok() ? std::shared_ptr<httpclient::Client>(std::move(*made)) : nullptr;
}

}  // namespace zovuduv::node::testing
