// The wallet routes' light-mode branches: the send through the remote bases, the wallet list
// with remote balances and the forwarded balance and fee routes.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/api_util.h"
#include "api/wallet_route_util.h"
#include "api/wallet_send.h"
#include "config/emission.h"
#include "lightclient/remote_client.h"
#include "util/format.h"
#include "util/strings.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using wallet_internal::EncodeOrdered;
using wallet_internal::Sorted;
using wallet_internal::ZideOf;

constexpr std::string_view kLightUnreachable = "Remote-Node nicht erreichbar: ";

}  // namespace

bool WalletService::LightForward(const Request& req, Response& res) {
  if (!deps_.light_mode) return false;
  if (deps_.light_proxy_get) {
    deps_.light_proxy_get(req, res);
  } else {
    JsonError(res, std::string(kLightUnreachable) + std::string(lightclient::kNoBases), 502);
  }
  return true;
}

void WalletService::HandleListLight(Response& res) {
  json::array views;
  for (const WalletEntry& e : wallets_.List()) {
    lightclient::AddressBalance balance;
    if (deps_.remote != nullptr) {
      if (auto b = deps_.remote->GetAddressBalance(e.address); b.ok()) balance = *b;
    }
    json::object v;
    v["name"] = e.name;
    v["address"] = e.address;
    v["balance_zivi"] = balance.zivi;
    v["balance_zide"] = ZideOf(balance.zivi);
    v["type"] = "standalone";
    views.push_back(Sorted(v));
  }
  json::object o;
  o["count"] = views.size();
  o["wallets"] = views.empty() ? json::value(nullptr) : json::value(std::move(views));
  JsonResponse(res, EncodeOrdered(o));
}

void WalletService::SendLight(const SendRequest& r, SendOutcome* out) {
  auto fail = [&](int status, std::string error) {
    out->status = status;
    out->error = std::move(error);
  };
  out->from = r.from_id;
  if (r.from_type != "wallet") {
    return fail(400, "Im Light-Mode koennen nur Wallets als Absender verwendet werden");
  }
  // Amounts are checked before they become zivi: a non-finite or non-positive amount, or one
  // beyond the supply, has no transfer.
  util::Result<uint64_t> requested = ZideToZivi(r.amount);
  if (!requested.ok()) return fail(400, requested.error().message());

  std::optional<WalletEntry> entry = wallets_.FindByAddress(r.from_id);
  util::Result<core::Wallet> wallet =
      entry ? LoadStandalone(*entry) : util::Result<core::Wallet>(util::Error("kein Eintrag"));
  // A key file of another address would sign for a sender the user did not pick.
  if (!wallet.ok() || util::AsciiLower(wallet->address()) != util::AsciiLower(entry->address)) {
    return fail(400, "Wallet-Schluessel nicht verfuegbar (kann nicht signieren)");
  }
  out->from = wallet->address();
  if (deps_.remote == nullptr) {
    return fail(502, std::string(kLightUnreachable) + std::string(lightclient::kNoBases));
  }

  util::Result<lightclient::TxPrepareResult> prep =
      deps_.remote->PrepareTx(out->from, r.gross, r.amount);
  if (!prep.ok()) return fail(502, std::string(kLightUnreachable) + prep.error().message());

  // The remote names the fee; it is only signed when it is the fee rule's own at the remote's
  // height, so a remote cannot have the wallet sign away its balance as a fee.
  uint64_t net = 0;
  uint64_t expected_fee = 0;
  uint64_t expected_net = 0;
  if (r.gross) {
    net = prep->net_amount_zivi;
    if (net == 0) return fail(400, "Brutto-Betrag zu niedrig oder kein Guthaben (Remote)");
    const config::NetAndFee split = config::NetAndFeeFromGrossDebit(
        std::min(*requested, prep->balance_zivi), prep->chain_height);
    expected_fee = split.fee;
    expected_net = split.net;
  } else {
    net = *requested;
    expected_fee = config::CalculateFee(net, prep->chain_height);
    expected_net = net;
  }
  const uint64_t fee = prep->fee_zivi;
  if (fee != expected_fee || net != expected_net) {
    return fail(400, util::Format("Remote-Fee weicht von der Gebuehrenregel ab (%d statt %d ZIVI)",
                                  fee, expected_fee));
  }
  if (net > UINT64_MAX - fee || prep->balance_zivi < net + fee) {
    return fail(400, util::Format("Nicht genug Guthaben: Brutto %.8f ZIDE (%.8f + %.8f Fee), "
                                  "Guthaben: %.8f ZIDE",
                                  ZideOf(net) + ZideOf(fee), ZideOf(net), ZideOf(fee),
                                  ZideOf(prep->balance_zivi)));
  }

  core::Transaction tx =
      BuildTransfer(out->from, out->to, net, fee, clock_->UnixSeconds(), prep->nonce);
  if (util::Result<> s = wallet->SignTransaction(&tx); !s.ok()) {
    return fail(500, util::Format("Signieren fehlgeschlagen: %v", s.error()));
  }
  if (util::Result<> sent = deps_.remote->SubmitSignedTx(tx); !sent.ok()) {
    return fail(502, util::Format("TX-Submit fehlgeschlagen: %v", sent.error()));
  }
  history_.RecordSubmitted(tx, r.from_type, r.from_id, "light");
  out->tx = std::move(tx);
}

}  // namespace zovuduv::api
