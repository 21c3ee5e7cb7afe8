/*
 * Turns the registered metric collectors into one text answer per scrape and decides who may have
 * it. The constructor registers the collectors and hooks a round counter to the manager; Serve
 * then checks the caller, gathers the families, writes them as text and packs them when the client
 * names gzip. Endpoint, registry and hook share the one counter, so a round recorded between two
 * scrapes shows up in the next.
 */
#include "api/metrics_route.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "api/gate.h"
#include "api/session.h"
#include "core/chainexport/chainexport.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/strings.h"

namespace zovuduv::api {
namespace {

constexpr std::string_view kComponent = "Server";

// Fixed, distinct names: a refusal here is a fault of this program, not of its input.
void MustRegister(util::MetricRegistry* r, std::shared_ptr<const util::MetricCollector> c) {
  if (util::Result<> ok = r->Register(std::move(c)); !ok.ok()) {
    logging::Error(logging::kCatAPI, kComponent, "Prometheus-Registry: %v", ok.error());
    std::abort();
  }
}

}  // namespace

// Compares whole list elements, not substrings: "deflate, gzip;q=0.5" is cut into "deflate" and
// "gzip;q=0.5", and the second matches by its prefix, while "x-gzip" does not.
bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const size_t comma = accept_encoding.find(',');
    const std::string_view part = util::TrimAscii(accept_encoding.substr(0, comma));
    if (part == "gzip" || part.starts_with("gzip;")) return true;
    // The last element has no comma behind it. Without this break, npos + 1 would wrap to 0,
    // nothing would be removed and the loop would not end.
    if (comma == std::string_view::npos) break;
    accept_encoding.remove_prefix(comma + 1);
  }
  return false;
}

MetricsEndpoint::MetricsEndpoint(MetricsEndpointDeps deps)
    : deps_(std::move(deps)),
      rounds_(std::make_shared<util::CounterVec>(
          util::MetricDesc{util::MetricName("zovuduv", "", "consensus_rounds_total"),
                           std::string(kRoundsCounterHelp),
                           util::MetricType::kCounter,
                           {"result"}})) {
  MustRegister(&registry_, node::NewProcessCollector(deps_.process_figures));
  MustRegister(&registry_, rounds_);
  MustRegister(&registry_, node::NewManagerPrometheusCollector(deps_.manager, deps_.light_mode,
                                                               deps_.sources, deps_.version));
  if (deps_.manager != nullptr) {
    deps_.manager->SetRoundPrometheusRecorder([rounds = rounds_](const std::string& result) {
      rounds->Add({result.empty() ? std::string("unknown") : result});
    });
  }
}

MetricsEndpoint::~MetricsEndpoint() {
  if (deps_.manager != nullptr) deps_.manager->SetRoundPrometheusRecorder(nullptr);
}

void MetricsEndpoint::RecordRound(const std::string& result) const {
  rounds_->Add({result.empty() ? std::string("unknown") : result});
}

bool MetricsEndpoint::RequestAllowed(const Request& req) const {
  // The connection's own peer address: a forwarded header is the client's word, not proof. A
  // Host of another name is a page of a rebound DNS name on this machine's browser.
  if (req.remote_loopback() && HostIsLoopback(req.Header("Host"))) return true;
  // A loopback peer whose Host failed the check above is not refused yet: it can still get in with
  // credentials.
  return deps_.sessions != nullptr && deps_.sessions->Authenticate(req) != AuthKind::kNone;
}

void MetricsEndpoint::Serve(const Request& req, Response& res) const {
  if (!RequestAllowed(req)) {
    PlainError(res, "Forbidden", 403);
    return;
  }
  util::Result<std::vector<util::MetricFamily>> families = registry_.Gather();
  if (!families.ok()) {
    PlainError(res, "An error has occurred while serving metrics:\n\n" + families.error().message(),
               500);
    return;
  }
  std::string text = util::WriteMetricsText(*families);
  res.SetStatus(200);
  res.SetHeader("Content-Type", std::string(util::kMetricsTextContentType));
  if (AcceptsGzip(req.Header("Accept-Encoding"))) {
    std::string packed;
    auto gz = core::GzipWriter::Open(-1, [&packed](std::string_view bytes) {
      packed.append(bytes);
      return util::Result<>(util::Ok());
    });
    // Close belongs to the condition because the end of the gzip stream is written there. The
    // header is set after all three steps have succeeded, and text is left untouched until then,
    // so the fallback below sends a complete plain answer without a Content-Encoding.
    if (gz.ok() && (*gz)->Write(text).ok() && (*gz)->Close().ok()) {
      res.SetHeader("Content-Encoding", "gzip");
      res.body() = std::move(packed);
      return;
    }
    // Compression failed: the plain answer is still a valid one.
  }
  res.body() = std::move(text);
}

}  // namespace zovuduv::api
