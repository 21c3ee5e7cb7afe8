// In-process seeds for the catch-up tests: a client that answers the seed routes from block
// lists held in memory, one per root "http://198.18.0.<i>:8080", with per-seed faults, and
// records every URL asked. Tests only.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/block/block.h"
#include "httpclient/client.h"
#include "node/manager/chain_manager_test_support.h"
#include "node/sync/chain_sync.h"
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
  // A list asked below `first` starts at `first` (a seed that answers with its oldest blocks);
  // otherwise only the asked indices are served.
  bool serves_from_oldest = false;

  uint64_t height() const { return claimed.value_or(first + blocks.size()); }
  const core::Block* At(uint64_t i) const {
    if (i < first || i - first >= blocks.size()) return nullptr;
    return &blocks[i - first];
  }
  std::string List(uint64_t from, uint64_t count) const {
    std::string body = "[";
    if (serves_from_oldest) from = std::max(from, first);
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

  // Requests for which this says true get no answer until their cancel token fires (a seed
  // that never answers, and a caller that must not wait for it).
  std::function<bool(const std::string& url)> hold;
  // Runs on the caller's thread before a request is answered (what happens meanwhile).
  std::function<void(const std::string& url)> before_answer;

  util::Result<httpclient::Response> Do(const httpclient::Request& req) override {
    {
      util::MutexLock l(&mu_);
      urls_.push_back(req.url);
    }
    if (hold && hold(req.url)) {
      std::mutex m;
      std::condition_variable cv;
      std::stop_callback wake(req.cancel, [&] {
        std::lock_guard g(m);
        cv.notify_all();
      });
      std::unique_lock l(m);
      cv.wait(l, [&] { return req.cancel.stop_requested(); });
      return httpclient::ErrCancelled();
    }
    if (before_answer) before_answer(req.url);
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
    if (route == "/api/network/height") {
      return Reply(200, util::Format(R"({"height":%d})", seed->height()));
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

class CatchUpRecorder : public RecordingServices {
 public:
  uint64_t TryRestoreFromBackupFallback(core::Blockchain*) override {
    Record("TryRestoreFromBackupFallback");
    return 0;
  }
  void BackupBeforeReset() override { Record("BackupBeforeReset"); }
};

class CatchUpTest : public ChainManagerTest {
 protected:
  CatchUpTest() {
    rec_ = recorder_;
    rec_->clock = &clock_;
    // The chains' background refresh runs on a group of this fixture, which ends it before the
    // clock goes.
    loader_ = [this, base = loader_](
                  const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      ZV_ASSIGN_OR_RETURN(std::unique_ptr<core::Blockchain> chain, base(r));
      chain->SetBackgroundTasks(&chain_tasks_);
      return chain;
    };
  }
  void SetUp() override { mgr(); }
  void TearDown() override {
    mgr_.reset();
    chain_tasks_.RequestStop();
    chain_tasks_.Join();
  }

  Manager& mgr() {
    if (!mgr_) {
      core::FastSyncOptions f;
      f.client = seeds_;
      f.clock = &clock_;
      f.seed_bases = [] { return std::vector<std::string>{}; };
      SyncServiceOptions so;
      so.http = seeds_;
      so.page_http = seeds_;
      so.fast_sync = std::make_shared<core::FastSync>(std::move(f));
      so.catch_up_delay = [] { return util::Nanos(0); };
      so.max_block_list_bytes = max_block_list_bytes_;
      so.full_baseline_after_history = [this] { baseline_runs_.fetch_add(1); };
      so.contiguous_backup_height = [this] { return backup_height_; };
      so.query_seed_network_height = [this]() -> uint64_t {
        return seed_network_height_ ? seed_network_height_() : 0;
      };
      parts_ = MakeSyncParts(std::move(so));
      ManagerOptions o;
      o.clock = &clock_;
      o.node_options = NodeTemplate();
      o.services = rec_->AsServices(rec_);
      o.services.chain_sync = parts_.chain_sync;
      o.slot_consensus.seed_http = manager_seed_http_;
      mgr_ = std::make_unique<Manager>(std::move(o));
      mgr_->set_data_dir(tmp_.path());
      parts_.service->Attach(mgr_.get());
      mgr_->SetChainSyncServices(parts_.chain_sync_services, parts_.service->http());
    }
    return *mgr_;
  }
  ChainSyncService& sync() { return *parts_.service; }

  // Seeds 1 … n as the configured seed hosts.
  void UseSeeds(int n) {
    env_.network_mode = "controlled";
    env_.seed_hosts.clear();
    for (int i = 1; i <= n; ++i) env_.seed_hosts.push_back(util::Format("198.18.0.%d", i));
    scoped_env_.emplace(env_);
  }
  // The maker's blocks 0 … n-1.
  std::vector<core::Block> Made(uint64_t n) {
    while (maker_.Height() < n) maker_.Next();
    return {maker_.blocks().begin(), maker_.blocks().begin() + static_cast<ptrdiff_t>(n)};
  }
  // The maker's state as a seed sends it, at its current tip.
  std::string MakerSnapshot() { return maker_.chain().CreateFreshSnapshot().value(); }
  FakeSeed& Seed(int i, uint64_t blocks) {
    FakeSeed& s = seeds_->seeds[i];
    s = FakeSeed{};
    s.blocks = Made(blocks);
    return s;
  }

  ruriro::TaskGroup chain_tasks_{&clock_};
  std::shared_ptr<CatchUpRecorder> recorder_ = std::make_shared<CatchUpRecorder>();
  std::shared_ptr<FakeSeedClient> seeds_ = std::make_shared<FakeSeedClient>();
  size_t max_block_list_bytes_ = kMaxBlockListAnswerBytes;
  std::atomic<int> baseline_runs_{0};
  // The chain backup's contiguous height as the ordered resync sees it; none: no backup.
  std::optional<uint64_t> backup_height_;
  // The seeds' network height as the sync service's cache refresh asks it; null: 0.
  std::function<uint64_t()> seed_network_height_;
  // The manager's own client to the seeds (its seed height query); null: a real client. A
  // fixture that sets it before the manager is made lets the manager ask the fake seeds too.
  std::shared_ptr<httpclient::Client> manager_seed_http_;
  SyncParts parts_;
  config::EnvSettings env_;
  std::optional<config::ScopedEnvSettings> scoped_env_;
};

}  // namespace zovuduv::node::testing
