// The client side of the light protocol: a light-mode process keeps no chain and asks trusted
// full nodes, its remote bases, over their HTTP API.
//
//   auto remote = lightclient::NewRemoteClientFromBases({"http://10.0.0.5:8080"});
//   if (!remote.ok()) return remote.error();            // "keine Remote-Bases"
//   auto prep = (*remote)->PrepareTx(address, /*gross=*/false, 1.5);
//
// Every operation makes one pass over the bases, starting one base further for each operation
// (round-robin), and stops at the first base that answers as the operation needs; there is no
// pause and no second pass, and no base is ever marked bad. Each request has a time limit of
// 10 s for the whole exchange. Answers are outside input: they are read up to a cap (64 KiB,
// 32 MiB for forwarded reads) and decoded before anything uses them.
//
// Ownership: the client owns its base list and shares the HTTP client. Thread-safety: every
// member may be called from any thread at once; the round-robin counter is the only state that
// changes, by one atomic increment per operation. Errors: the texts below, "%w" keeping the
// transport's cause.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/transaction/transaction.h"
#include "httpclient/client.h"
#include "util/result.h"

namespace zovuduv::lightclient {

inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 10;
inline constexpr size_t kMaxProxyAnswerBytes = size_t{32} << 20;

inline constexpr std::string_view kNoBases = "keine Remote-Bases";
inline constexpr std::string_view kAnswerTooLarge = "Antwort zu gross";

// The answer of a full node's /api/light/tx-prepare.
struct TxPrepareResult {
  uint64_t balance_zivi = 0;
  double balance_zide = 0;
  uint64_t nonce = 0;
  uint64_t chain_height = 0;
  uint64_t fee_zivi = 0;
  double fee_zide = 0;
  uint64_t net_amount_zivi = 0;  // gross mode only; left out of the JSON form when 0
  friend bool operator==(const TxPrepareResult&, const TxPrepareResult&) = default;
};

// The JSON form, keys in field order.
std::string EncodeTxPrepareResult(const TxPrepareResult& r);
// A JSON object with those keys (unknown keys ignored; a float or negative value in an unsigned
// field is an error).
util::Result<TxPrepareResult> DecodeTxPrepareResult(std::string_view text);

// The body of /api/light/tx-submit: the transfer's fields without `data`, keys sorted.
std::string EncodeSignedTransfer(const core::Transaction& tx);

struct AddressBalance {
  uint64_t zivi = 0;
  double zide = 0;
};

struct ProxyAnswer {
  int status = 0;
  std::string body;
};

class RemoteClient {
 public:
  // `bases` as NewRemoteClientFromBases leaves them; `client` is shared (not null).
  RemoteClient(std::vector<std::string> bases, std::shared_ptr<httpclient::Client> client);
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  const std::vector<std::string>& bases() const { return bases_; }
  // The first base; "" without one.
  std::string PrimaryBase() const;

  // GET /api/version: the `version` text. A base whose answer does not decode or names an
  // empty version ("leere Version") counts as failed; the status is not looked at.
  util::Result<std::string> GetVersion();
  // GET /api/version with status 200. "Remote-Node nicht erreichbar: %w", "Remote-Node
  // antwortet mit Status %d".
  util::Result<> Ping();
  // GET /api/explorer/address?addr=...: `info.balance_zivi` and `info.balance_zide`; a 404
  // gives 0 (an address the remote does not know). "Balance-Abfrage fehlgeschlagen: %w",
  // "Remote-Node antwortet mit Status %d".
  util::Result<AddressBalance> GetAddressBalance(std::string_view address);
  // GET /api/light/tx-prepare?address=...&amount=%.8f[&gross=1]. "TX-Prepare fehlgeschlagen:
  // %w", "TX-Prepare Fehler (%d): %s" with the answer body.
  util::Result<TxPrepareResult> PrepareTx(std::string_view address, bool gross, double amount_zide);
  // POST /api/light/tx-submit with the same body to every base tried; a base that refuses
  // (any status but 200) counts as failed. "TX-Submit fehlgeschlagen: %w", "TX abgelehnt (%d):
  // %s" with the answer body.
  util::Result<> SubmitSignedTx(const core::Transaction& tx);
  // GET of `request_uri` (an absolute path with its query, from ProxyTarget) on a base: any
  // status with the whole body. Only transport faults try the next base. "Proxy-Request
  // fehlgeschlagen: %w"; a body above 32 MiB: kAnswerTooLarge.
  util::Result<ProxyAnswer> ProxyGet(std::string_view request_uri);

 private:
  // One pass over the bases from the next round-robin position; the last attempt's error when
  // all fail.
  util::Result<> ForEachBase(const std::function<util::Result<>(const std::string& base)>& attempt);
  util::Result<httpclient::Response> Get(const std::string& url, size_t max_body);

  const std::vector<std::string> bases_;
  const std::shared_ptr<httpclient::Client> client_;
  std::atomic<uint32_t> rr_{0};
};

// The base list: each entry loses its trailing "/" characters, then its surrounding blanks;
// empty entries and repeats are dropped, the first appearance keeps its place. None left:
// kNoBases. `client` null: the real HTTP client (certificates checked).
util::Result<std::unique_ptr<RemoteClient>> NewRemoteClientFromBases(
    const std::vector<std::string>& bases, std::shared_ptr<httpclient::Client> client = nullptr);

// The read routes a light-mode process forwards to its remotes.
inline constexpr std::string_view kProxiedRoutes[] = {
    "/api/explorer/search",  "/api/explorer/tx",    "/api/explorer/address", "/api/explorer/blocks",
    "/api/explorer/mempool", "/api/wallet/balance", "/api/wallet/fee",
};

// The request URI to forward for a request to `path` with the raw `query`: only a path of
// kProxiedRoutes passes, and the query is re-escaped so that it cannot end the query or reach
// another host ("#", blanks, controls and non-ASCII bytes, and a "%" without two hex digits,
// become %XX). Error: "Route nicht weiterleitbar".
util::Result<std::string> ProxyTarget(std::string_view path, std::string_view query);

// `s` with every byte outside the unreserved set percent-escaped (for one query value).
std::string QueryEscape(std::string_view s);

}  // namespace zovuduv::lightclient
