// The Prometheus endpoint at /metrics: one registry per server holding the process collector,
// the per-round counter zovuduv_consensus_rounds_total and the manager's collector, written in
// the text exposition format (gzip when the request's Accept-Encoding names it).
//
//   MetricsEndpoint metrics({.manager = mgr, .sessions = &sessions});  // installs the recorder
//   router.Handle(Route{"/metrics", Methods::kAny, {}, kDefaultBodyLimit,
//                       [&](const Request& q, Response& r) { metrics.Serve(q, r); }});
//
// Served to a request whose TCP peer is a loopback address (127.0.0.0/8, ::1; a forwarded
// header never counts) with a Host that names loopback (as the rest of the API asks, so a
// rebound DNS name gets no answer), or that passes the dashboard session check (cookie, session
// Bearer or API key); any other request gets 403 "Forbidden".
//
// Ownership: the manager and the sessions are not owned and must outlive the endpoint. The
// round recorder installed on the manager shares the counter, so it stays valid however long
// the manager keeps it; the endpoint clears it when it goes.
// Thread-safety: Serve may run in parallel with itself and with recorded rounds.
#pragma once

#include <memory>
#include <string>

#include "api/http.h"
#include "node/ops/prometheus_collector.h"
#include "util/prometheus.h"

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::api {

class Sessions;

inline constexpr std::string_view kRoundsCounterHelp =
    "Monotonic count of completed consensus rounds by result label.";

struct MetricsEndpointDeps {
  node::Manager* manager = nullptr;    // null: no manager figures, no recorder
  const Sessions* sessions = nullptr;  // null: only loopback clients are served
  bool light_mode = false;
  std::string version;  // the build_info label; empty: the build version
  node::PrometheusSources sources;
  // The process figures; null: this process's own.
  std::function<node::ProcessFigures()> process_figures;
};

class MetricsEndpoint {
 public:
  explicit MetricsEndpoint(MetricsEndpointDeps deps);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  void Serve(const Request& req, Response& res) const;
  bool RequestAllowed(const Request& req) const;

  // One completed round with its result label ("" counts as "unknown"); what the recorder
  // the endpoint installs on the manager calls.
  void RecordRound(const std::string& result) const;
  const util::MetricRegistry& registry() const { return registry_; }

 private:
  MetricsEndpointDeps deps_;
  util::MetricRegistry registry_;
  std::shared_ptr<util::CounterVec> rounds_;
};

// Whether an Accept-Encoding value names gzip.
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace zovuduv::api
