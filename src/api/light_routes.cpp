/*
 * Quotes and admits transfers against the first local node's chain, and builds the handler that
 * passes reads on to a remote client. A light process asks Prepare for nonce, height and fee,
 * signs on its own side and posts the result to Submit, which checks form, type, hash, signature
 * and balance before the pool decides. Only a pooled transaction is distributed. Both handlers
 * look the node up anew per request and hold it while they use its chain. The proxy handler shares
 * no state with them.
 */
#include "api/light_routes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "api/api_util.h"
#include "api/wallet_route_util.h"
#include "api/wallet_send.h"
#include "config/emission.h"
#include "core/blockchain/blockchain.h"
#include "lightclient/remote_client.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using wallet_internal::FirstNode;
using wallet_internal::kZivi;
using wallet_internal::ZideOf;

// 64 * 1024 = 65536 bytes. The route carries this limit, so an oversized body is answered with 413
// and does not get as far as Submit.
constexpr size_t kLpSubmitBodyLimit = size_t{64} << 10;
constexpr std::string_view kLpComponent = "Light";
constexpr std::string_view kLpNoChain = "Keine Blockchain verfuegbar";
constexpr std::string_view kLpBadBody = "Ungueltiger Request-Body";
constexpr std::string_view kLpRefused = "TX abgelehnt (ungueltig oder Duplikat)";

// The query's amount in ZIDE as zivi: a text that is no number is 0; a number that is not
// finite, is negative or exceeds the total supply has no zivi value and is refused.
std::optional<uint64_t> LpPrepareAmount(const std::string& text) {
  // The whole text must be consumed: "1abc" stops at the 'a' and an empty text at its start, so
  // both count as 0. "NaN" and "inf" do parse and are left to the finite check below.
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || end == text.c_str()) return 0;
  // Computed on first use and then kept; the language makes this initialization safe when several
  // requests arrive at once.
  static const double kSupplyZivi =
      static_cast<double>(config::CalculateTheoreticalMaxSupply().zivi);
  // The range is checked before the cast because converting a double that does not fit uint64_t is
  // undefined. The cast drops fractions of a zivi: 1 gives 100000000, 0.000000019 gives 1.
  if (!std::isfinite(v) || v < 0 || v * kZivi > kSupplyZivi) return std::nullopt;
  return static_cast<uint64_t>(v * kZivi);
}

// The chain pointer is reached through the node, so the caller must hold `keep` for as long as it
// uses the chain. Without a node the result is null.
core::Blockchain* LpLocalChain(node::Manager* m, node::NodePtr* keep) {
  *keep = FirstNode(m);
  return *keep ? (*keep)->chain() : nullptr;
}

class LightProtocol {
 public:
  explicit LightProtocol(LightProtocolDeps deps) : deps_(deps) {}

  void Prepare(const Request& req, Response& res) const {
    const std::string address = req.QueryValue("address");
    const std::string amount_text = req.QueryValue("amount");
    if (address.empty() || amount_text.empty()) {
      return JsonError(res, "Parameter 'address' und 'amount' erforderlich", 400);
    }
    node::NodePtr keep;
    core::Blockchain* chain = LpLocalChain(deps_.manager, &keep);
    if (chain == nullptr) return JsonError(res, kLpNoChain, 503);
    // Judged after the chain lookup, so a process without a chain answers 503 even when the amount
    // is bad.
    const std::optional<uint64_t> amount = LpPrepareAmount(amount_text);
    if (!amount) return JsonError(res, kInvalidAmount, 400);

    lightclient::TxPrepareResult r;
    r.balance_zivi = chain->GetBalance(address);
    r.balance_zide = ZideOf(r.balance_zivi);
    r.nonce = chain->GetNextNonce(address);
    // This one reading also feeds the fee rule below, so the fee in the answer belongs to the
    // height in the answer.
    r.chain_height = chain->GetHeight();
    const std::string gross = req.QueryValue("gross");
    if (gross == "1" || gross == "true") {
      // A gross amount already contains the fee and is capped at the balance: asking for 1000 ZIDE
      // while holding 3 splits 3 ZIDE into net and fee.
      const config::NetAndFee split =
          config::NetAndFeeFromGrossDebit(std::min(*amount, r.balance_zivi), r.chain_height);
      r.fee_zivi = split.fee;
      r.net_amount_zivi = split.net;
    } else {
      // Here the fee comes on top of the amount. The balance is reported but not compared; Submit
      // does that.
      r.fee_zivi = config::CalculateFee(*amount, r.chain_height);
    }
    r.fee_zide = ZideOf(r.fee_zivi);
    JsonResponse(res, lightclient::EncodeTxPrepareResult(r));
  }

  void Submit(const Request& req, Response& res) const {
    util::Result<json::object> body = util::json::ParseObject(req.body());
    core::Transaction tx;
    std::string hash;
    // The chain stops at the first failure, so *body is not touched unless parsing succeeded.
    if (!body.ok() || !util::json::GetString(*body, "hash", &hash).ok() ||
        !util::json::GetString(*body, "type", &tx.type).ok() ||
        !util::json::GetString(*body, "from", &tx.from).ok() ||
        !util::json::GetString(*body, "to", &tx.to).ok() ||
        !util::json::GetUint64(*body, "amount", &tx.amount).ok() ||
        !util::json::GetUint64(*body, "fee", &tx.fee).ok() ||
        !util::json::GetInt64(*body, "timestamp", &tx.timestamp).ok() ||
        !util::json::GetUint64(*body, "nonce", &tx.nonce).ok() ||
        !util::json::GetString(*body, "signature", &tx.signature).ok() ||
        !util::json::GetString(*body, "public_key", &tx.public_key).ok()) {
      return JsonError(res, kLpBadBody, 400);
    }
    // Tested before the hash, so another type gets the general refusal even if its hash is wrong
    // as well.
    if (tx.type != core::kTxTransfer) return JsonError(res, kLpRefused, 400);
    // The hash is computed from the rebuilt fields and the sender's value serves only for
    // comparison; a nonce changed after signing fails here.
    tx.hash = tx.CalculateHash();
    if (tx.hash != hash) return JsonError(res, "TX-Hash stimmt nicht ueberein", 400);
    if (util::Result<> v = tx.Verify(); !v.ok()) {
      return JsonError(res, util::Format("TX-Verifizierung fehlgeschlagen: %v", v.error()), 400);
    }
    if (!util::HexDecode(tx.public_key).ok()) return JsonError(res, "Ungueltiger Public Key", 400);
    node::NodePtr keep;
    // The chain is needed only from here on, so a malformed or badly signed transfer gets 400 even
    // without a local chain.
    core::Blockchain* chain = LpLocalChain(deps_.manager, &keep);
    if (chain == nullptr) return JsonError(res, kLpNoChain, 503);
    const uint64_t balance = chain->GetBalance(tx.from);
    // The overflow test comes first so that the sum is formed only if it fits. With amount
    // UINT64_MAX and fee 1 it would wrap to 0, which every balance covers.
    if (tx.amount > UINT64_MAX - tx.fee || balance < tx.amount + tx.fee) {
      // A sum beyond 64 bits is shown as the largest value: it exceeds every balance.
      const uint64_t needed = tx.amount > UINT64_MAX - tx.fee ? UINT64_MAX : tx.amount + tx.fee;
      return JsonError(
          res, util::Format("Ungenuegend Guthaben: hat %d, braucht %d ZIVI", balance, needed), 400);
    }
    // The pool has the last word, for example on duplicates. Distribution follows admission, so a
    // refused transaction is not passed on.
    if (!chain->Pool().AddTransaction(tx)) return JsonError(res, kLpRefused, 400);
    deps_.manager->DistributeTransaction(tx, "");
    logging::Info(logging::kCatAPI, kLpComponent, "TX von LightClient akzeptiert: %s → %s, %d ZIVI",
                  util::Prefix(tx.from, 16), util::Prefix(tx.to, 16), tx.amount);
    json::object o;
    o["success"] = true;
    o["tx_hash"] = tx.hash;
    o["message"] =
        util::Format("TX akzeptiert: %.8f ZIDE an %s", tx.AmountInZide(), util::Prefix(tx.to, 16));
    JsonResponse(res, internal::Encode(o));
  }

 private:
  const LightProtocolDeps deps_;
};

}  // namespace

void RegisterLightProtocolRoutes(Router* router, LightProtocolDeps deps) {
  // One const handler object serves both routes; it keeps nothing between requests and so needs no
  // lock.
  auto h = std::make_shared<const LightProtocol>(deps);
  router->Handle(MemberRoute("/api/light/tx-prepare", Methods::kAny, h, &LightProtocol::Prepare));
  Route submit = MemberRoute("/api/light/tx-submit", Methods::kPost, h, &LightProtocol::Submit);
  submit.body_limit = kLpSubmitBodyLimit;
  submit.bad_body_error = std::string(kLpBadBody);
  router->Handle(std::move(submit));
}

LightProxyGET MakeLightProxyGet(lightclient::RemoteClient* remote) {
  return [remote](const Request& req, Response& res) {
    constexpr std::string_view kLightUnreachable = "Remote-Node nicht erreichbar: ";
    // Tested per request, not when the handler is built, so the routes can be registered without a
    // remote.
    if (remote == nullptr) {
      return JsonError(res, std::string(kLightUnreachable) + std::string(lightclient::kNoBases),
                       502);
    }
    // A path or query that yields no target is refused with 404 before the remote is contacted.
    util::Result<std::string> target = lightclient::ProxyTarget(req.path(), req.query());
    if (!target.ok()) return JsonError(res, target.error().message(), 404);
    util::Result<lightclient::ProxyAnswer> answer = remote->ProxyGet(*target);
    if (!answer.ok()) {
      return JsonError(res, std::string(kLightUnreachable) + answer.error().message(), 502);
    }
    res.SetHeader("Content-Type", "application/json");
    // The remote's own status is relayed: its 500 stays a 500. The 502 above means that no usable
    // answer came back.
    res.SetStatus(answer->status);
    res.body() = std::move(answer->body);
  };
}

}  // namespace zovuduv::api
