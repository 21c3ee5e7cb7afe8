// In-process seeds for the catch-up tests: a client that answers the seed routes from block
// lists held in memory, one per root "http://198.18.0.<i>:8080", with per-seed faults, and
// records every URL asked. Tests only.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/block/block.h"
#include "httpclient/client.h"
#include "node/sync/seed_fixtures_test_support.h"
#include "util/format.h"
#include "util/sync.h"

namespace zovuduv::node::testing {

inline std::string SeedRoot(int i) { return util::Format("http://198.18.0.%d:8080", i); }

struct FakeSeed {
  std::vector<core::Block> blocks;  // blocks[i].index == i from `first` on
  uint64_t first = 0;               // the lowest block it holds
  std::optional<uint64_t> claimed;  // the height it reports; default: first + blocks.size()
  bool healthy = true;
  bool epochs = true;         // serves completed download epochs
  int blocks_status = 200;    // another status: every block list answers it with an error object
  std::string snapshot_json;  // empty: 503
  bool snapshot_plain = false;

  uint64_t height() const { return claimed.value_or(first + blocks.size()); }
  const core::Block* At(uint64_t i) const {
    if (i < first || i - first >= blocks.size()) return nullptr;
    return &blocks[i - first];
  }
  std::string List(uint64_t from, uint64_t count) const {
    std::string body = "[";
    for (uint64_t i = from; i < from + count; ++i) {
      const core::Block* b = At(i);
      if (b == nullptr) continue;
      if (body.size() > 1) body += ",";
      body += core::EncodeBlock(*b).value();
    }
    return body + "]";
  }
};

class FakeSeedClient : public httpclient::Client {
 public:
  std::map<int, FakeSeed> seeds;

  util::Result<httpclient::Response> Do(const httpclient::Request& req) override {
    {
      util::MutexLock l(&mu_);
      urls_.push_back(req.url);
    }
    httpclient::Response r = Answer(req.url);
    if (r.body.size() > req.max_body) return httpclient::ErrBodyTooLarge();
    return r;
  }

  std::vector<std::string> urls() const {
    util::MutexLock l(&mu_);
    return urls_;
  }
  // The URLs asked that contain `part`, in order.
  std::vector<std::string> Asked(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& u : urls()) {
      if (u.find(part) != std::string::npos) out.push_back(u);
    }
    return out;
  }
  void Forget() {
    util::MutexLock l(&mu_);
    urls_.clear();
  }

 private:
  static uint64_t Query(const std::string& url, const std::string& key) {
    const size_t at = url.find(key + "=");
    return at == std::string::npos ? 0
                                   : std::strtoull(url.c_str() + at + key.size() + 1, nullptr, 10);
  }
  static httpclient::Response Reply(int status, std::string body) {
    httpclient::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  httpclient::Response Answer(const std::string& url) const {
    const FakeSeed* seed = nullptr;
    std::string path;
    for (const auto& [i, s] : seeds) {
      const std::string root = SeedRoot(i);
      if (url.rfind(root, 0) == 0) {
        seed = &s;
        path = url.substr(root.size());
      }
    }
    if (seed == nullptr) return Reply(599, "");
    const std::string route = path.substr(0, path.find('?'));
    if (route == "/api/mining/status") {
      return Reply(200, util::Format(R"({"seed_healthy":%t,"highest_block":%d,"is_syncing":false})",
                                     seed->healthy, seed->height()));
    }
    if (route == "/api/blockchain/blocks") {
      if (seed->blocks_status != 200) return Reply(seed->blocks_status, R"({"error":"busy"})");
      uint64_t limit = Query(path, "limit");
      if (limit == 0) limit = 100;
      return Reply(200, seed->List(Query(path, "from"), std::min<uint64_t>(limit, 5000)));
    }
    if (route == "/api/blockchain/block") {
      const core::Block* b = seed->At(Query(path, "height"));
      if (b == nullptr) return Reply(404, R"({"error":"nicht gefunden"})");
      return Reply(200, util::Format(R"({"hash":"%s"})", b->hash));
    }
    if (route == "/api/blockchain/epoch") {
      const uint64_t k = Query(path, "epoch");
      if (!seed->epochs || k * 1000 + 999 >= seed->height()) {
        return Reply(404, R"({"error":"Epoch noch nicht abgeschlossen"})");
      }
      return Reply(200, Gzip(seed->List(k * 1000, 1000)));
    }
    if (route == "/api/snapshot/state") {
      if (seed->snapshot_json.empty())
        return Reply(503, R"({"error":"Keine Blockchain verfuegbar"})");
      return Reply(200, seed->snapshot_plain ? seed->snapshot_json : Gzip(seed->snapshot_json));
    }
    return Reply(404, R"({"error":"nicht gefunden"})");
  }

  mutable util::Mutex mu_;
  std::vector<std::string> urls_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::node::testing
