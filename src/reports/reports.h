// The readiness reports of the running process, built per request from copies of what the
// manager, its nodes' hosts and chains, the engine and the status sources hand out, and the
// routes that answer them:
//
//   /api/vnext/competitiveness-status  can each local node compete for block production
//   /api/vnext/competitiveness-action  POST: the automated actions (reconnect, wallet state)
//   /api/vnext/consensus-status, /api/vnext/p2p-status, /api/vnext/discovery-status,
//   /api/vnext/reliability-status, /api/vnext/simulation-status, /api/vnext/sync-status,
//   /api/vnext/node-status, /api/vnext/cluster-status   the readiness documents
//   /api/vnext/finalized-tip, /api/vnext/snapshot-metadata   GET only
//
//   reports::ReportDeps d;  d.manager = &manager;  d.status = sources;  ...
//   auto reports = std::make_shared<reports::Reports>(std::move(d));
//   reports::RegisterReportRoutes(&server, reports);   // before Listen
//
// The discovery document probes the discovery bases and the seed-list endpoint on every build,
// all at once (at most 8 probes at a time, each limited to 2 s), so a build waits about one
// probe time however many bases are dead. The seed-list answer is read up to 1 MiB; more is a
// decode failure.
//
// Ownership: the deps' pointers are not owned and must outlive the reports.
// Thread-safety: every method may run on any thread at once; the reports keep no state of their
// own and read through their sources' locks. Errors: the builders never fail; the routes answer
// the errors their documents name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "api/status_routes.h"
#include "reports/documents.h"
#include "util/clock.h"

namespace zovuduv::api {
class Server;
}  // namespace zovuduv::api
namespace zovuduv::httpclient {
class Client;
}  // namespace zovuduv::httpclient
namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::reports {

// The discovery settings; unset functions read the process settings (config::Env()).
struct DiscoverySettings {
  std::function<std::vector<std::string>()> seed_bases;
  std::function<std::vector<std::string>()> discovery_bases;
  std::function<std::vector<std::string>()> bootstrap_peers;
  // The seed-list web endpoint the hosts read; empty: none (source 4 "missing").
  std::function<std::string()> seed_list_address;
};

struct ReportDeps {
  node::Manager* manager = nullptr;  // null: a process without nodes
  // The status routes' sources (tip-sync progress, chain-sync status, leader snapshot, ...).
  api::StatusSources status;
  // The chain-health object; unset: an empty object.
  std::function<boost::json::object()> chain_health;
  DiscoverySettings discovery;
  httpclient::Client* http_client = nullptr;  // null: a real client, made once
  util::Clock* clock = nullptr;               // null: the process clock
};

inline constexpr size_t kMaxRegistryAnswerBytes = size_t{1} << 20;
inline constexpr int kMaxConcurrentProbes = 8;

class Reports {
 public:
  explicit Reports(ReportDeps deps);
  ~Reports();
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  boost::json::object CompetitivenessStatus() const;
  boost::json::object ConsensusStatus() const;
  boost::json::object P2PStatus() const;
  boost::json::object DiscoveryStatus() const;
  boost::json::object ReliabilityStatus() const;
  boost::json::object SyncStatus() const;
  boost::json::object NodeStatus() const;
  boost::json::object ClusterStatus() const;

  // The probes of the discovery document (see the file comment).
  struct BaseProbe {
    int64_t reachable = 0;
    std::string detail;
  };
  BaseProbe CheckHTTPSeedBases(const std::vector<std::string>& bases) const;
  struct RegistryProbe {
    int64_t peers = 0;
    std::string error;
  };
  RegistryProbe CheckHomepageSeedRegistry(const std::string& address) const;

  node::Manager* manager() const { return deps_.manager; }

 private:
  boost::json::object NodeState() const;
  bool ConsensusBlocked() const;
  boost::json::object Call(const std::function<boost::json::object()>& fn) const;
  std::vector<boost::json::object> NodeInfos() const;
  boost::json::array NodeInfoList() const;
  DiscoveryFigures PeerFigures() const;
  httpclient::Client* client() const;  // null when no client could be made
  class BaseProbeJobs;

  ReportDeps deps_;
  std::unique_ptr<httpclient::Client> own_client_;  // when deps_ has none
  api::StatusRouteDeps mining_deps_;
};

// Registers the twelve routes on `server` (before Listen); the wallet state of the action
// "wallet_status" is the server's wallet lock.
void RegisterReportRoutes(api::Server* server, std::shared_ptr<const Reports> reports);

}  // namespace zovuduv::reports
