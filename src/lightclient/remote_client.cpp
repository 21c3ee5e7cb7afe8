/*
 * Talks JSON over HTTP to a list of interchangeable base URLs. Each remote call hands an attempt
 * to ForEachBase, which runs it against one base after another until one succeeds. The attempt
 * itself decides what counts as failure: Ping insists on status 200, while ProxyGet passes on
 * whatever status came back. Results travel through a local variable that the attempt fills and
 * the method returns afterwards. The encoders, the decoder and the query helpers keep no state.
 */
#include "lightclient/remote_client.h"

#include <utility>

#include <boost/json/object.hpp>

#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::lightclient {
namespace {

namespace json = boost::json;

constexpr char kHex[] = "0123456789ABCDEF";

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The characters RFC 3986 calls unreserved, which mean the same in a URL whether escaped or not.
bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void Escape(char c, std::string* out) {
  // A plain char may be signed, and a byte above 0x7F would then give a negative index into kHex.
  // Byte 0xC3 splits into 12 and 3 and becomes "%C3".
  const auto b = static_cast<unsigned char>(c);
  out->push_back('%');
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 15]);
}

util::Result<> GetU64(const json::object& o, std::string_view key, uint64_t* out) {
  return util::json::GetUint64(o, key, out);
}

}  // namespace

std::string EncodeTxPrepareResult(const TxPrepareResult& r) {
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  w.Key("balance_zivi");
  w.Uint(r.balance_zivi);
  w.Key("balance_zide");
  w.Double(r.balance_zide);
  w.Key("nonce");
  w.Uint(r.nonce);
  w.Key("chain_height");
  w.Uint(r.chain_height);
  w.Key("fee_zivi");
  w.Uint(r.fee_zivi);
  w.Key("fee_zide");
  w.Double(r.fee_zide);
  // Zero is expressed by leaving the key out, so the object has six keys, or seven with a net
  // amount.
  if (r.net_amount_zivi != 0) {
    w.Key("net_amount_zivi");
    w.Uint(r.net_amount_zivi);
  }
  w.EndObject();
  return out;
}

// The first field that fails ends the decoding, so a caller gets a whole result or an error, not a
// half-filled one.
util::Result<TxPrepareResult> DecodeTxPrepareResult(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(json::object o, util::json::ParseObject(text));
  TxPrepareResult r;
  ZV_RETURN_IF_ERROR(GetU64(o, "balance_zivi", &r.balance_zivi));
  ZV_RETURN_IF_ERROR(util::json::GetDouble(o, "balance_zide", &r.balance_zide));
  ZV_RETURN_IF_ERROR(GetU64(o, "nonce", &r.nonce));
  ZV_RETURN_IF_ERROR(GetU64(o, "chain_height", &r.chain_height));
  ZV_RETURN_IF_ERROR(GetU64(o, "fee_zivi", &r.fee_zivi));
  ZV_RETURN_IF_ERROR(util::json::GetDouble(o, "fee_zide", &r.fee_zide));
  ZV_RETURN_IF_ERROR(GetU64(o, "net_amount_zivi", &r.net_amount_zivi));
  return r;
}

// Writes the keys in alphabetical order. Hash and signature are taken from `tx` as they stand and
// nothing is computed here, so the transaction must be signed beforehand.
std::string EncodeSignedTransfer(const core::Transaction& tx) {
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  w.Key("amount");
  w.Uint(tx.amount);
  w.Key("fee");
  w.Uint(tx.fee);
  w.Key("from");
  w.String(tx.from);
  w.Key("hash");
  w.String(tx.hash);
  w.Key("nonce");
  w.Uint(tx.nonce);
  w.Key("public_key");
  w.String(tx.public_key);
  w.Key("signature");
  w.String(tx.signature);
  w.Key("timestamp");
  w.Int(tx.timestamp);
  w.Key("to");
  w.String(tx.to);
  w.Key("type");
  w.String(tx.type);
  w.EndObject();
  return out;
}

RemoteClient::RemoteClient(std::vector<std::string> bases,
                           std::shared_ptr<httpclient::Client> client)
    : bases_(std::move(bases)), client_(std::move(client)) {}

// The first base in list order, whatever the rotation in ForEachBase has reached; empty when there
// are no bases.
std::string RemoteClient::PrimaryBase() const { return bases_.empty() ? "" : bases_.front(); }

// Tries each base at most once, and each call starts one place further on to spread the load. With
// three bases and a counter of 4 the start is 1, so the order is 1, 2, 0.
util::Result<> RemoteClient::ForEachBase(
    const std::function<util::Result<>(const std::string& base)>& attempt) {
  // Must come before the modulo below, which would divide by zero for an empty list. It also lets
  // the attempts use client_ without a test of their own.
  if (client_ == nullptr || bases_.empty()) return util::Error(std::string(kNoBases));
  const size_t n = bases_.size();
  // Relaxed order is enough: the counter only picks a starting place, and no other data is
  // published through it.
  const size_t start = rr_.fetch_add(1, std::memory_order_relaxed) % n;
  util::Result<> last = util::Ok();
  for (size_t i = 0; i < n; ++i) {
    last = attempt(bases_[(start + i) % n]);
    if (last.ok()) return last;
  }
  // Only the error of the base tried last is reported; those of the earlier ones are dropped.
  return last;
}

// Gives back any HTTP status as a success; judging it is left to the caller.
util::Result<httpclient::Response> RemoteClient::Get(const std::string& url, size_t max_body) {
  httpclient::Request req;
  req.url = url;
  req.timeout = kRequestTimeout;
  req.max_body = max_body;
  return client_->Do(req);
}

// An answer counts when its body is a JSON object with a non-empty version. Anything else moves on
// to the next base.
util::Result<std::string> RemoteClient::GetVersion() {
  std::string version;
  ZV_RETURN_IF_ERROR(ForEachBase([&](const std::string& base) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(httpclient::Response r, Get(base + "/api/version", kMaxAnswerBytes));
    ZV_ASSIGN_OR_RETURN(json::object o, util::json::ParseObject(r.body));
    std::string v;
    ZV_RETURN_IF_ERROR(util::json::GetString(o, "version", &v));
    if (v.empty()) return util::Error("leere Version");
    version = std::move(v);
    return util::Ok();
  }));
  return version;
}

// Asks the same path as GetVersion but looks only at the status and does not parse the body.
util::Result<> RemoteClient::Ping() {
  return ForEachBase([&](const std::string& base) -> util::Result<> {
    util::Result<httpclient::Response> r = Get(base + "/api/version", kMaxAnswerBytes);
    if (!r.ok()) return util::Errorf("Remote-Node nicht erreichbar: %w", r.error());
    if (r->status != 200) return util::Errorf("Remote-Node antwortet mit Status %d", r->status);
    return util::Ok();
  });
}

util::Result<AddressBalance> RemoteClient::GetAddressBalance(std::string_view address) {
  AddressBalance out;
  const std::string path = "/api/explorer/address?addr=" + QueryEscape(address);
  ZV_RETURN_IF_ERROR(ForEachBase([&](const std::string& base) -> util::Result<> {
    util::Result<httpclient::Response> r = Get(base + path, kMaxAnswerBytes);
    if (!r.ok()) return util::Errorf("Balance-Abfrage fehlgeschlagen: %w", r.error());
    // A 404 is taken as an address the node does not know: the call succeeds with a default
    // balance, and no further base is asked.
    if (r->status == 404) {
      out = {};
      return util::Ok();
    }
    if (r->status != 200) return util::Errorf("Remote-Node antwortet mit Status %d", r->status);
    ZV_ASSIGN_OR_RETURN(json::object o, util::json::ParseObject(r->body));
    const json::object* info = nullptr;
    ZV_RETURN_IF_ERROR(util::json::GetObject(o, "info", &info));
    // Filled on the side and copied to `out` only when both fields were read, so a base with a
    // broken answer leaves nothing behind for the next one.
    AddressBalance b;
    if (info != nullptr) {
      ZV_RETURN_IF_ERROR(GetU64(*info, "balance_zivi", &b.zivi));
      ZV_RETURN_IF_ERROR(util::json::GetDouble(*info, "balance_zide", &b.zide));
    }
    out = b;
    return util::Ok();
  }));
  return out;
}

// The amount is sent with eight decimals, so 1.5 goes out as "amount=1.50000000". The gross flag
// is added only when set.
util::Result<TxPrepareResult> RemoteClient::PrepareTx(std::string_view address, bool gross,
                                                      double amount_zide) {
  TxPrepareResult out;
  // The address is escaped: a text with "&" or "#" must not add or cut query parameters.
  std::string path = util::Format("/api/light/tx-prepare?address=%s&amount=%.8f",
                                  QueryEscape(address), amount_zide);
  if (gross) path += "&gross=1";
  ZV_RETURN_IF_ERROR(ForEachBase([&](const std::string& base) -> util::Result<> {
    util::Result<httpclient::Response> r = Get(base + path, kMaxAnswerBytes);
    if (!r.ok()) return util::Errorf("TX-Prepare fehlgeschlagen: %w", r.error());
    if (r->status != 200) {
      // The node's own text goes into the error, since it can say why the request was turned down.
      return util::Errorf("TX-Prepare Fehler (%d): %s", r->status, util::TrimAscii(r->body));
    }
    ZV_ASSIGN_OR_RETURN(out, DecodeTxPrepareResult(r->body));
    return util::Ok();
  }));
  return out;
}

util::Result<> RemoteClient::SubmitSignedTx(const core::Transaction& tx) {
  // Encoded once, so each base tried gets the same bytes. A time-out counts as a failure like any
  // other, so one transaction may reach more than one base.
  const std::string body = EncodeSignedTransfer(tx);
  return ForEachBase([&](const std::string& base) -> util::Result<> {
    httpclient::Request req;
    req.method = "POST";
    req.url = base + "/api/light/tx-submit";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = kRequestTimeout;
    req.max_body = kMaxAnswerBytes;
    util::Result<httpclient::Response> r = client_->Do(req);
    if (!r.ok()) return util::Errorf("TX-Submit fehlgeschlagen: %w", r.error());
    if (r->status != 200) {
      return util::Errorf("TX abgelehnt (%d): %s", r->status, util::TrimAscii(r->body));
    }
    return util::Ok();
  });
}

// Any HTTP answer, even a 404 or 500, ends the search and is passed on with its status; only a
// failed exchange leads to the next base. The URI is appended unchanged, so it must begin with a
// slash and be escaped already, as ProxyTarget's result is for its routes.
util::Result<ProxyAnswer> RemoteClient::ProxyGet(std::string_view request_uri) {
  ProxyAnswer out;
  const std::string uri(request_uri);
  ZV_RETURN_IF_ERROR(ForEachBase([&](const std::string& base) -> util::Result<> {
    util::Result<httpclient::Response> r = Get(base + uri, kMaxProxyAnswerBytes);
    if (!r.ok()) {
      // An oversized answer gets its own message with the original error attached as cause. It
      // still counts as a failure, so the next base is tried.
      if (r.error().Is(httpclient::ErrBodyTooLarge())) {
        return util::Error(std::string(kAnswerTooLarge), r.error());
      }
      return util::Errorf("Proxy-Request fehlgeschlagen: %w", r.error());
    }
    out.status = r->status;
    out.body = std::move(r->body);
    return util::Ok();
  }));
  return out;
}

util::Result<std::unique_ptr<RemoteClient>> NewRemoteClientFromBases(
    const std::vector<std::string>& bases, std::shared_ptr<httpclient::Client> client) {
  std::vector<std::string> kept;
  for (const std::string& b : bases) {
    std::string_view s = b;
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    s = util::TrimAscii(s);
    if (s.empty()) continue;
    bool seen = false;
    for (const std::string& k : kept) seen = seen || k == s;
    if (!seen) kept.emplace_back(s);
  }
  if (kept.empty()) return util::Error(std::string(kNoBases));
  // A null client asks for a real one. It is made only after the list has proved usable, and a
  // failure to set it up is returned to the caller.
  if (client == nullptr) {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<httpclient::Client> real, httpclient::NewClient());
    client = std::move(real);
  }
  return std::make_unique<RemoteClient>(std::move(kept), std::move(client));
}

// For a single parameter value: separators are escaped as well, and a space becomes %20, not a
// plus sign. "a&b c" turns into "a%26b%20c".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c)) {
      out.push_back(c);
    } else {
      Escape(c, &out);
    }
  }
  return out;
}

// Takes a whole query, unlike QueryEscape, and so keeps the separators between parameters. The
// path must equal one of kProxiedRoutes exactly; a prefix is not enough.
util::Result<std::string> ProxyTarget(std::string_view path, std::string_view query) {
  bool allowed = false;
  for (std::string_view r : kProxiedRoutes) allowed = allowed || r == path;
  if (!allowed) return util::Error("Route nicht weiterleitbar");
  std::string out(path);
  if (query.empty()) return out;
  out.push_back('?');
  for (size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    // A "#" is not in this list, because unescaped it would start a fragment and cut off the rest:
    // "a=1#b" becomes "a=1%23b".
    const bool keep = Unreserved(c) || c == '&' || c == '=' || c == '+' || c == ',' || c == ':' ||
                      c == '@' || c == '/' || c == '?' || c == '!' || c == '$' || c == '\'' ||
                      c == '(' || c == ')' || c == '*' || c == ';';
    if (keep) {
      // Escaping this percent sign again would change the value, so "%2F" stays as it is. One
      // without two hex digits after it is escaped itself: "%zz" becomes "%25zz" and a final "%4"
      // becomes "%254". The length test comes first to keep the reads inside the query.
      out.push_back(c);
    } else if (c == '%' && i + 2 < query.size() && IsHexDigit(query[i + 1]) &&
               IsHexDigit(query[i + 2])) {
      out.push_back(c);  // an escape as the client sent it
    } else {
      Escape(c, &out);
    }
  }
  return out;
}

}  // namespace zovuduv::lightclient
