/*
 * Answers the JSON routes for consensus metrics, the block explorer, the reward pool, burns, peer
 * reports, the phase table and maintenance mode. RegisterChainViewRoutes binds each path to a
 * plain function, and all of them share one constant copy of the deps. A handler that reads a
 * chain settles light mode first where it treats it specially, then checks its parameters, then
 * picks a node and holds that pointer until it returns. Search, tx, address and blocks use the
 * manager's preferred node, mempool and peer reports the first node with a chain, reward pool and
 * burn history the highest chain. Results are gathered into locals before the JSON is written.
 */
#include "api/chain_view_routes.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/api_util.h"
#include "config/emission.h"
#include "config/phase.h"
#include "core/blockchain/blockchain.h"
#include "core/ledger/bodrr_ops.h"
#include "core/txpool/txpool.h"
#include "node/manager/manager.h"
#include "util/json.h"
#include "util/sync.h"

namespace zovuduv::api {

namespace json = boost::json;

namespace internal {

// std::from_chars takes a leading '-' but no leading '+', so the plus is stripped by hand first.
// "+7" gives 7 and "-7" gives -7, while "", "+", " 7" and "7x" give nullopt.
std::optional<int64_t> ParseQueryInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Only one sign is allowed. Without this check "+-5" would lose its plus and then be read as
    // -5.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end pointer must reach the end
  // of the text: "12x" stops after 2 characters and is refused. A number beyond 64 bits sets ec
  // and is refused too, not cut to the largest value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace internal

namespace chain_views {

using internal::Encode;
using internal::ParseQueryInt;

constexpr std::string_view kMetricsLightMode = "Metriken nicht verfuegbar im Light-Mode";
constexpr std::string_view kNoChain = "Keine Blockchain verfuegbar";
constexpr std::string_view kNoNodes = "keine Nodes verfuegbar";
constexpr std::string_view kNoManagerJson = "Manager nicht verfuegbar";

// The round-entry keys of the public diagnostics, in the order they are listed.
constexpr std::string_view kRoundKeys[] = {"height",
                                           "block_height",
                                           "round",
                                           "result",
                                           "leader",
                                           "local",
                                           "attempt",
                                           "seed",
                                           "pool_size",
                                           "attester_pool_size",
                                           "committee_size",
                                           "committee_quorum",
                                           "quorum_required",
                                           "peer_count",
                                           "attestation_count",
                                           "prep_ms",
                                           "consensus_ms",
                                           "guard_ms",
                                           "prod_ms",
                                           "remote_wait_ms",
                                           "phase1_wait_ms",
                                           "phase2_wait_ms",
                                           "skip_wait_ms",
                                           "total_ms",
                                           "abort_reason",
                                           "empty_reason",
                                           "block_hash",
                                           "tx_count",
                                           "alive_txs"};
// Pins the size of the public answer: adding or removing a key does not compile until this count
// is changed as well.
static_assert(std::size(kRoundKeys) == 29);

// Strips ASCII whitespace from both ends. A value of blanks only comes back empty, so the callers'
// check for a missing parameter covers it as well.
std::string Trimmed(const Request& req, std::string_view name) {
  std::string v = req.QueryValue(name);
  const auto first = v.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = v.find_last_not_of(" \t\r\n\v\f");
  // Both positions are inclusive, hence the + 1: "  ab " has first 2 and last 3, which takes 2
  // characters.
  return v.substr(first, last - first + 1);
}

// A positive integer parameter within [1, max]; anything else is `fallback`.
int64_t BoundedParam(const Request& req, std::string_view name, int64_t fallback, int64_t max) {
  const std::optional<int64_t> v = ParseQueryInt(req.QueryValue(name));
  // A value above max falls back too, it is not lowered to max: with fallback 25 and max 500,
  // "500" stays 500 but "501" becomes 25. The result is at least 1 as long as the fallback is, and
  // the page count in HandleExplorerBlocks divides by it.
  if (!v || *v < 1 || *v > max) return fallback;
  return *v;
}
// A page number: anything not above 0 is page 1. Bounded so that page x limit cannot wrap.
int64_t PageParam(const Request& req) {
  const std::optional<int64_t> v = ParseQueryInt(req.QueryValue("page"));
  // A number too long for 64 bits fails to parse and so lands on page 1, not on the cap below.
  if (!v || *v < 1) return 1;
  // With the largest limit of 500 the product is 2^40 x 500, about 5.5 x 10^14, far below the
  // int64 maximum of about 9.2 x 10^18.
  return std::min<int64_t>(*v, int64_t{1} << 40);
}

// Nodes without a chain are passed over, so a non-null result has a chain and callers test only
// the pointer. The returned pointer shares ownership and keeps the node alive while its chain is
// in use.
node::NodePtr FirstNode(node::Manager* m) {
  if (m == nullptr) return nullptr;
  const std::vector<node::NodePtr> nodes = m->GetAllNodes();  // name order
  for (const node::NodePtr& n : nodes) {
    if (n->chain() != nullptr) return n;
  }
  return nullptr;
}

}  // namespace chain_views

namespace internal {

node::NodePtr HighestChainNode(node::Manager* m) {
  if (m == nullptr) return nullptr;
  node::NodePtr best;
  uint64_t best_h = 0;
  for (const node::NodePtr& n : m->GetAllNodes()) {
    if (n->chain() == nullptr) continue;
    const uint64_t h = n->chain()->GetHeight();
    // The !best test lets a node at height 0 be chosen, which h > best_h alone would refuse. The
    // strict comparison keeps the earlier node on a tie: heights 7, 9, 9 select the second node.
    if (!best || h > best_h) {
      best = n;
      best_h = h;
    }
  }
  return best;
}

}  // namespace internal

namespace chain_views {

using internal::HighestChainNode;

// --- consensus metrics ---

void HandleMetricsOverview(const ChainViewRouteDeps& d, const Request&, Response& res) {
  // Tested before the manager, so light mode gives this object and not the 503 even when there is
  // no manager.
  if (d.light_mode) return JsonResponse(res, Encode(json::object{{"error", kMetricsLightMode}}));
  if (d.manager == nullptr) return JsonError(res, kNoManagerJson, 503);
  JsonResponse(res, Encode(d.manager->GetConsensusMetricsOverview()));
}

// The height is checked before the manager, so a missing or malformed height is a 400 even on a
// process without a manager. In light mode the height is not looked at.
void HandleBlockSummary(const ChainViewRouteDeps& d, const Request& req, Response& res) {
  if (d.light_mode) return JsonResponse(res, Encode(json::object{{"error", kMetricsLightMode}}));
  const std::string text = req.QueryValue("height");
  if (text.empty()) return JsonError(res, "Parameter 'height' erforderlich", 400);
  const std::optional<uint64_t> h = internal::ParseUnsigned(text);
  if (!h) return JsonError(res, "Ungueltiger height-Parameter", 400);
  if (d.manager == nullptr) return JsonError(res, kNoManagerJson, 503);
  JsonResponse(res, Encode(d.manager->GetBlockTimelineForAPI(*h)));
}

// Light mode and a missing manager are not errors here: the answer keeps its shape, with an empty
// recent_rounds array.
void HandlePublicDiagnostics(const ChainViewRouteDeps& d, const Request& req, Response& res) {
  json::array rounds;
  if (!d.light_mode && d.manager != nullptr) {
    std::optional<int64_t> limit = ParseQueryInt(req.QueryValue("limit"));
    if (!limit || *limit < 1) limit = 200;
    // Unlike BoundedParam, too large a limit is lowered to the cap: 501 becomes 500, while 0,
    // negative or unreadable values become 200. This has to come before the cast to int below,
    // which then cannot lose digits.
    if (*limit > 500) limit = 500;
    for (const json::object& ev :
         d.manager->GetRecentRoundMetricsForAPI(static_cast<int>(*limit))) {
      json::object out;
      // Works as an allow-list: a field of the round event that is not in kRoundKeys is not
      // published. A listed field that the event lacks is written as null, so each entry carries
      // the same keys.
      for (std::string_view key : kRoundKeys) {
        // Two public keys are filled from one event field: an attestation_quorum_required of 5
        // appears as 5 under both committee_quorum and quorum_required. Event fields that already
        // bear those two names are ignored.
        const std::string_view from = key == "committee_quorum" || key == "quorum_required"
                                          ? "attestation_quorum_required"
                                          : key;
        const json::value* v = ev.if_contains(from);
        out[key] = v != nullptr ? *v : json::value(nullptr);
      }
      rounds.emplace_back(std::move(out));
    }
  }
  JsonResponse(res, Encode(json::object{{"recent_rounds", std::move(rounds)}}));
}

// --- explorer ---

bool Forwarded(const ChainViewRouteDeps& d, const Request& req, Response& res) {
  // Returns true when the response has already been written, by the forwarder or as the 502. The
  // caller must then return at once; false means the request is to be answered from the local
  // chain.
  if (!d.light_mode) return false;
  // Calling an empty std::function throws, so an unset forwarder is caught here and turned into
  // the 502.
  if (d.light_proxy_get) {
    d.light_proxy_get(req, res);
  } else {
    JsonError(res, "Remote-Node nicht erreichbar: keine Remote-Bases", 502);
  }
  return true;
}

// Sample fees for three amounts at height h. The amounts are in the smallest unit, 100'000'000 of
// them to one zide as the key names pair them, and each fee is converted back to zide for display.
// The two multipliers are constants that do not depend on h.
void WriteFeeEstimation(util::json::Writer& w, uint64_t h) {
  w.BeginObject();
  w.Key("low_fee_1zide");
  w.Double(config::ZiviToZide(config::CalculateFee(100'000'000, h)));
  w.Key("low_fee_10zide");
  w.Double(config::ZiviToZide(config::CalculateFee(1'000'000'000, h)));
  w.Key("low_fee_100zide");
  w.Double(config::ZiviToZide(config::CalculateFee(10'000'000'000, h)));
  w.Key("medium_multiplier");
  w.Double(1.5);
  w.Key("high_multiplier");
  w.Double(3.0);
  w.EndObject();
}

// A search without a hit is a normal answer with found false and the trimmed query, not a 404 as
// in the tx and address handlers.
void HandleExplorerSearch(const ChainViewRouteDeps& d, const Request& req, Response& res) {
  if (Forwarded(d, req, res)) return;
  const std::string q = Trimmed(req, "q");
  if (q.empty()) return JsonError(res, "Query-Parameter 'q' fehlt", 400);
  node::NodePtr keep = d.manager != nullptr ? d.manager->GetPreferredNode() : nullptr;
  if (keep == nullptr || keep->chain() == nullptr) return JsonError(res, kNoChain, 503);
  const std::optional<core::SearchResult> found = keep->chain()->ExplorerSearch(q);
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("found");
    w.Bool(found.has_value());
    w.Key("query");
    w.String(q);
    // The keys type, block, tx and address exist only on a hit. Within a hit, the parts that do
    // not apply are written as null, so a client can test them without checking for the key.
    if (found) {
      w.Key("type");
      w.String(found->type);
      w.Key("block");
      if (found->block) {
        core::WriteBlockJson(*found->block, &w);
      } else {
        w.Null();
      }
      w.Key("tx");
      if (found->tx) {
        found->tx->WriteJson(&w);
      } else {
        w.Null();
      }
      w.Key("address");
      if (found->address) {
        found->address->WriteJson(&w);
      } else {
        w.Null();
      }
    }
    w.EndObject();
  });
}

void HandleExplorerTx(const ChainViewRouteDeps& d, const Request& req, Response& res) {
  if (Forwarded(d, req, res)) return;
  const std::string hash = Trimmed(req, "hash");
  if (hash.empty()) return JsonError(res, "Query-Parameter 'hash' fehlt", 400);
  node::NodePtr keep = d.manager != nullptr ? d.manager->GetPreferredNode() : nullptr;
  if (keep == nullptr || keep->chain() == nullptr) return JsonError(res, kNoChain, 503);
  const std::optional<core::TxDetail> tx = keep->chain()->GetTransactionByHash(hash);
  if (!tx) return JsonError(res, "Transaktion nicht gefunden", 404);
  JsonResponseWith(res, [&](util::json::Writer& w) { tx->WriteJson(&w); });
}

void HandleExplorerAddress(const ChainViewRouteDeps& d, const Request& req, Response& res) {
  if (Forwarded(d, req, res)) return;
  const std::string addr = Trimmed(req, "addr");
  if (addr.empty()) return JsonError(res, "Query-Parameter 'addr' fehlt", 400);
  node::NodePtr keep = d.manager != nullptr ? d.manager->GetPreferredNode() : nullptr;
  if (keep == nullptr || keep->chain() == nullptr) return JsonError(res, kNoChain, 503);
  const std::optional<core::AddressInfo> info = keep->chain()->GetAddressInfo(addr);
  if (!info) return JsonError(res, "Adresse nicht gefunden", 404);
  const std::vector<core::TxHistoryEntry> history = keep->chain()->GetTransactionHistory(addr);
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("info");
    info->WriteJson(&w);
    w.Key("history");
    // An empty history is written as null, not as []. Clients have to accept both forms; the
    // pending_txs and blocks lists of the handlers below behave the same way.
    if (history.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const core::TxHistoryEntry& e : history) e.WriteJson(&w);
      w.EndArray();
    }
    w.EndObject();
  });
}

void HandleExplorerMempool(const ChainViewRouteDeps& d, const Request& req, Response& res) {
  if (Forwarded(d, req, res)) return;
  node::NodePtr keep = FirstNode(d.manager);
  // FirstNode has already ruled out nodes without a chain, so no second test of chain() is needed,
  // unlike after GetPreferredNode.
  if (keep == nullptr) return JsonError(res, kNoChain, 503);
  core::Blockchain* chain = keep->chain();
  const core::MempoolInfo info = chain->Pool().GetMempoolInfo();
  const std::vector<core::Transaction> pending = chain->Pool().GetTransactions(50);
  // The height feeds only the fee samples below. It is read on its own after the pool calls, not
  // under one lock with them.
  const uint64_t h = chain->GetHeight();
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("mempool");
    core::WriteMempoolInfoJson(info, &w);
    w.Key("pending_txs");
    if (pending.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const core::Transaction& tx : pending) core::WriteTransactionJson(tx, &w);
      w.EndArray();
    }
    w.Key("fee_estimation");
    WriteFeeEstimation(w, h);
    w.EndObject();
  });
}

void HandleExplorerBlocks(const ChainViewRouteDeps& d, const Request& req, Response& res) {
  if (Forwarded(d, req, res)) return;
  // The bounded values are used for the lookup and also echoed in the answer, so a request for
  // page 0 reports page 1.
  const int64_t page = PageParam(req);
  const int64_t limit = BoundedParam(req, "limit", 25, 500);
  node::NodePtr keep = d.manager != nullptr ? d.manager->GetPreferredNode() : nullptr;
  if (keep == nullptr || keep->chain() == nullptr) return JsonError(res, kNoChain, 503);
  const core::BlockPage p = keep->chain()->GetBlocksPaginated(page, limit);
  const auto total = static_cast<int64_t>(p.height);
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("blocks");
    if (p.blocks.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const core::Block& b : p.blocks) core::WriteBlockJson(b, &w);
      w.EndArray();
    }
    w.Key("page");
    w.Int(page);
    w.Key("limit");
    w.Int(limit);
    w.Key("total");
    w.Int(total);
    w.Key("total_pages");
    // Division rounded up: with limit 25, a total of 100 gives 124 / 25 = 4 pages, 101 gives 125 /
    // 25 = 5, and 0 gives 0. BoundedParam keeps limit at 1 or more, so the divisor is not zero.
    w.Int((limit + total - 1) / limit);
    w.EndObject();
  });
}

// --- reward pool, burns, peer reports, phase ---

void HandleBODRRStatus(const ChainViewRouteDeps& d, const Request&, Response& res) {
  node::NodePtr keep = HighestChainNode(d.manager);
  if (keep == nullptr) return PlainError(res, kNoNodes, 503);
  const util::Clock& clock = d.clock != nullptr ? *d.clock : util::GetClock();
  // Declared outside the inner block so that the lock covers only the computation, and the JSON is
  // written after it is released.
  core::BODRRStatus status;
  {
    const core::Blockchain& chain = *keep->chain();
    // LedgerLocked() is used under the chain's reader lock, so the ledger must not be touched past
    // this block. The node pointer lives in the outer scope and therefore outlasts the lock on its
    // chain's mutex.
    util::ReaderLock lock(&chain.mu());
    status = core::GetBODRRStatus(chain.LedgerLocked(), chain, clock);
  }
  JsonResponseWith(res, [&](util::json::Writer& w) { status.WriteJson(&w); });
}

void HandleBurnHistory(const ChainViewRouteDeps& d, const Request& req, Response& res) {
  if (d.light_mode) {
    return JsonResponse(res, Encode(json::object{{"error", "Nicht verfuegbar im Light-Mode"}}));
  }
  const int64_t page = PageParam(req);
  const int64_t limit = BoundedParam(req, "limit", 50, 500);
  node::NodePtr keep = HighestChainNode(d.manager);
  if (keep == nullptr) return PlainError(res, kNoNodes, 503);
  const core::BurnHistoryResult r = keep->chain()->GetBurnHistory(page, limit);
  JsonResponseWith(res, [&](util::json::Writer& w) { r.WriteJson(&w); });
}

// A missing chain is answered with an error object through JsonResponse, where HandleBODRRStatus
// gives a 503 through PlainError.
void HandlePeerReportStatus(const ChainViewRouteDeps& d, const Request&, Response& res) {
  node::NodePtr keep = FirstNode(d.manager);
  if (keep == nullptr) {
    return JsonResponse(res, Encode(json::object{{"error", "keine Blockchain verfuegbar"}}));
  }
  std::string text;
  {
    const core::Blockchain& chain = *keep->chain();
    util::ReaderLock lock(&chain.mu());
    // Turned into text while the lock is still held, so nothing refers to the ledger afterwards.
    // The text is already JSON and is sent below without Encode.
    text = chain.LedgerLocked().peer_report_agg.GetPeerReportStatus().ToJSON();
  }
  JsonResponse(res, text);
}

// Needs neither a node nor a chain, only a folder, so it has no error branch for a missing
// manager. The manager's folder wins over deps.data_dir when both are set.
void HandlePhaseStatus(const ChainViewRouteDeps& d, const Request&, Response& res) {
  const std::string dir = d.manager != nullptr ? d.manager->data_dir() : d.data_dir;
  const config::PhaseStatus status = config::GetPhaseStatusForDir(dir);
  JsonResponseWith(res, [&](util::json::Writer& w) { config::WritePhaseStatus(&w, status); });
}

// --- maintenance ---

void MaintenanceAnswer(Response& res, std::string_view state, const json::object& results,
                       std::string_view message) {
  // success is the constant true and state is the caller's literal; what the manager reported
  // about the switch is found only under results.
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("success");
    w.Bool(true);
    w.Key("state");
    w.String(state);
    w.Key("results");
    w.Value(results);
    w.Key("message");
    w.String(message);
    w.EndObject();
  });
}

void HandleMaintenanceEnter(const ChainViewRouteDeps& d, const Request&, Response& res) {
  if (d.manager == nullptr) return JsonError(res, kNoManagerJson, 503);
  // The switch happens while the arguments are evaluated, so EnterMaintenanceMode has returned
  // before any part of the answer is written.
  MaintenanceAnswer(res, "paused", d.manager->EnterMaintenanceMode(),
                    "Wartungsmodus aktiviert. Computer kann jetzt ausgeschaltet werden.");
}

void HandleMaintenanceExit(const ChainViewRouteDeps& d, const Request&, Response& res) {
  if (d.manager == nullptr) return JsonError(res, kNoManagerJson, 503);
  // Counterpart of HandleMaintenanceEnter with the same answer shape; again the manager call
  // finishes before the answer is built.
  MaintenanceAnswer(res, "running", d.manager->ExitMaintenanceMode(),
                    "Wartungsmodus beendet. Validatoren sind wieder aktiv.");
}

void HandleMaintenanceStatus(const ChainViewRouteDeps& d, const Request&, Response& res) {
  if (d.manager == nullptr) return JsonError(res, kNoManagerJson, 503);
  JsonResponse(res, Encode(d.manager->GetMaintenanceStatus()));
}

}  // namespace chain_views

void RegisterChainViewRoutes(Router* router, const ChainViewRouteDeps& deps) {
  using namespace chain_views;  // NOLINT
  // The struct is copied once and shared by all handlers, so the caller's own struct may go away
  // after this call. The manager and clock pointers inside the copy are still borrowed and must
  // stay valid while requests can arrive.
  auto shared = std::make_shared<const ChainViewRouteDeps>(deps);
  auto add = [&](std::string path, Methods methods,
                 void (*fn)(const ChainViewRouteDeps&, const Request&, Response&)) {
    Route r;
    r.pattern = std::move(path);
    r.methods = methods;
    r.method_error = std::string(DefaultMethodError(methods));
    // Captures the shared pointer and the function pointer by value, because the handler runs long
    // after this function and its locals are gone. Capturing deps by reference would leave it
    // dangling.
    r.handler = [shared, fn](const Request& req, Response& res) { fn(*shared, req, res); };
    // No route here reads a body.
    r.json_body = false;
    router->Handle(std::move(r));
  };
  add("/api/consensus/metrics-overview", Methods::kAny, &HandleMetricsOverview);
  add("/api/consensus/block-summary", Methods::kAny, &HandleBlockSummary);
  add("/api/consensus/public-diagnostics", Methods::kAny, &HandlePublicDiagnostics);
  add("/api/explorer/search", Methods::kAny, &HandleExplorerSearch);
  add("/api/explorer/tx", Methods::kAny, &HandleExplorerTx);
  add("/api/explorer/address", Methods::kAny, &HandleExplorerAddress);
  add("/api/explorer/mempool", Methods::kAny, &HandleExplorerMempool);
  add("/api/explorer/blocks", Methods::kAny, &HandleExplorerBlocks);
  add("/api/bodrr/status", Methods::kAny, &HandleBODRRStatus);
  add("/api/metrics/burn-history", Methods::kAny, &HandleBurnHistory);
  add("/api/peer-reports/status", Methods::kAny, &HandlePeerReportStatus);
  add("/api/phase/status", Methods::kAny, &HandlePhaseStatus);
  // Entering and leaving maintenance change the node's state, so these two accept POST only, and a
  // plain link or page load cannot trigger them.
  add("/api/node/maintenance", Methods::kPost, &HandleMaintenanceEnter);
  add("/api/node/resume", Methods::kPost, &HandleMaintenanceExit);
  add("/api/node/maintenance-status", Methods::kGet, &HandleMaintenanceStatus);
}

}  // namespace zovuduv::api
