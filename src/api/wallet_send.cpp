/*
 * Turns wallet requests into signed transactions that enter a node's pool and are then handed to
 * the manager. HandleSend and SendTransactionWS both parse their input with ReadSendRequest and go
 * through Send, which resolves the recipient, picks a signer, works out the fee and signs.
 * SubmitLedgerTx follows a similar path for other transaction kinds, with callbacks of the route
 * choosing the node, the signer and extra checks. HandleFee previews a fee with the same amount
 * and fee rules but submits nothing. RegisterWalletSendRoutes builds the one WalletService whose
 * wallet list, send history and wallet lock the handlers share.
 */
#include "api/wallet_send.h"

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "api/api_util.h"
#include "api/paths.h"
#include "api/wallet_lock.h"
#include "api/wallet_route_util.h"
#include "config/emission.h"
#include "core/blockchain/blockchain.h"
#include "core/name_service/name_service.h"
#include "core/wallet/wallet.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "node/manager/operational_kinds.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using internal::BodyObject;
using internal::Encode;
using internal::Text;
using wallet_internal::FirstNode;
using wallet_internal::HighestChainNode;
using wallet_internal::kWrongPassword;
using wallet_internal::kZivi;
using wallet_internal::ZideOf;

constexpr std::string_view kScheme = "zovuduv:";
constexpr std::string_view kBadAddress = "ungueltige Zovuduv-Adresse";
constexpr std::string_view kNoNodes = "Keine Nodes verfuegbar";
constexpr std::string_view kPoolRefused = "Transaktion abgelehnt (ungueltig oder Duplikat)";

// A query component with percent escapes and "+" for space; false for a broken escape.
bool Unescape(std::string_view s, std::string* out) {
  // On failure the output holds whatever was decoded up to the broken escape, so callers must not
  // use it after false.
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out->push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%41" has size 3, so 2 >= 3 is false and it decodes
      // to 4 * 16 + 1 = 65, "A". "%4" has size 2 and fails here before s[i + 2] is read.
      if (i + 2 >= s.size()) return false;
      const int hi = HexDigitValue(s[i + 1]);
      const int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own increment steps past the percent sign.
      i += 2;
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

// The first value of `key` in a URL query; a semicolon or a broken escape anywhere fails.
bool QueryFirst(std::string_view query, std::string_view key, std::optional<std::string>* value) {
  value->reset();
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The rest is cut off before any `continue`, so the loop also moves on after an empty pair, as
    // in "a=1&&b=2".
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested on the raw text, before decoding: a literal semicolon fails, while one written as
    // "%3B" passes through as part of the value.
    if (pair.find(';') != std::string_view::npos) return false;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string k;
    std::string v;
    if (!Unescape(pair.substr(0, eq), &k)) return false;
    // A key without "=" keeps an empty value, so "amount" alone counts as present but empty.
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), &v)) return false;
    // The loop goes on after a match so that a broken pair further along still fails the query.
    // "amount=1&amount=2" gives "1".
    if (k == key && !value->has_value()) *value = std::move(v);
  }
  return true;
}

// A decimal float as a whole text (strtod's forms, as a float parser of the query reads them).
bool ParseFloat(const std::string& text, double* out) {
  // strtod skips leading blanks by itself, so they have to be refused up front for the whole text
  // to count as the number.
  if (text.empty() || util::kAsciiBlanks.find(text.front()) != std::string_view::npos) {
    return false;
  }
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it can't use: "1.5x" ends at 3 of 4 and is refused. It
  // also reads "nan" and "inf", so a true result says nothing about the range and callers must
  // check it.
  return end == text.c_str() + text.size();
}

double Number(const json::object& o, std::string_view key) {
  double out = 0;
  (void)util::json::GetDouble(o, key, &out);
  return out;
}

bool Flag(const json::object& o, std::string_view key) {
  bool out = false;
  (void)util::json::GetBool(o, key, &out);
  return out;
}

WalletService::SendRequest ReadSendRequest(const json::object& o) {
  WalletService::SendRequest r;
  // Nothing is rejected while reading. Send judges the values later, and an amount of 0 there
  // means that none was given.
  r.node_name = Text(o, "node_name");
  r.from_type = Text(o, "from_type");
  r.from_id = Text(o, "from_id");
  r.to = Text(o, "to");
  r.amount = Number(o, "amount");
  r.custom_fee = Number(o, "custom_fee");
  r.password = Text(o, "password");
  r.gross = Flag(o, "amount_is_gross");
  return r;
}

bool IsMiningRole(std::string_view role) {
  return role == "validator" || role == "validator-premium";
}

}  // namespace

util::Result<uint64_t> ZideToZivi(double zide) {
  // Computed once, on the first call; the language makes the initialisation of a local static
  // thread-safe.
  static const double kSupplyZivi =
      static_cast<double>(config::CalculateTheoreticalMaxSupply().zivi);
  // NaN compares false with everything, so `zide <= 0` alone would let it through; isfinite
  // catches it along with both infinities.
  if (!std::isfinite(zide) || zide <= 0) return util::Error(std::string(kInvalidAmount));
  const double zivi = zide * kZivi;
  if (zivi > kSupplyZivi) return util::Error(std::string(kInvalidAmount));
  const auto out = static_cast<uint64_t>(zivi);
  // A positive amount can still vanish in the truncation: 0.000000001 ZIDE is 0.1 zivi and becomes
  // 0.
  if (out == 0) return util::Error(std::string(kInvalidAmount));
  return out;
}

util::Result<> ValidateZideAddress(std::string_view text) {
  const std::string_view t = util::TrimAscii(text);
  // `ok` carries the verdict through: a wrong length or prefix keeps the loop below from running,
  // and the first character that isn't a hex digit ends it. Only a verdict is returned, so callers
  // trim and lower the text themselves.
  bool ok = t.size() == core::kAddressLength && util::AsciiLower(t.substr(0, 4)) == "zide";
  for (size_t i = 4; ok && i < t.size(); ++i) ok = HexDigitValue(t[i]) >= 0;
  if (!ok) return util::Error(std::string(kBadAddress));
  return util::Ok();
}

util::Result<ZovuduvRecipient> NormalizeZovuduvRecipient(std::string_view text) {
  const std::string_view t = util::TrimAscii(text);
  if (t.empty()) return util::Error("Empfaenger fehlt");
  // Without the scheme the text must be a bare address, and its error is passed on unprefixed. The
  // length is compared first because a shorter text can't hold the scheme.
  if (t.size() < kScheme.size() || util::AsciiLower(t.substr(0, kScheme.size())) != kScheme) {
    ZV_RETURN_IF_ERROR(ValidateZideAddress(t));
    return ZovuduvRecipient{util::AsciiLower(t), std::nullopt};
  }
  std::string_view rest = t.substr(kScheme.size());
  if (rest.starts_with("//")) rest.remove_prefix(2);
  rest = util::TrimAscii(rest);
  const size_t q = rest.find('?');
  const std::string_view address = util::TrimAscii(rest.substr(0, q));
  const std::string_view query =
      q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  if (util::Result<> valid = ValidateZideAddress(address); !valid.ok()) {
    return util::Errorf("zovuduv-URI: %w", valid.error());
  }
  ZovuduvRecipient r{util::AsciiLower(address), std::nullopt};
  if (query.empty()) return r;
  std::optional<std::string> amount;
  if (!QueryFirst(query, "amount", &amount)) return util::Error("zovuduv-URI: ungueltige Query");
  if (!amount) return r;
  const std::string trimmed(util::TrimAscii(*amount));
  // An empty amount counts as no amount, not as an error, so the sender's own figure applies.
  if (trimmed.empty()) return r;
  double v = 0;
  if (!ParseFloat(trimmed, &v) || v < 0) return util::Error("zovuduv-URI: ungueltiger amount");
  // Zero and NaN leave the amount unset, since neither is above 0. Infinity is stored here and
  // refused later, when ZideToZivi converts it.
  if (v > 0) r.amount = v;
  return r;
}

core::Transaction BuildTransfer(std::string from, std::string to, uint64_t amount, uint64_t fee,
                                int64_t timestamp, uint64_t nonce) {
  core::Transaction tx;
  tx.type = std::string(core::kTxTransfer);
  tx.from = std::move(from);
  tx.to = std::move(to);
  tx.amount = amount;
  tx.fee = fee;
  tx.timestamp = timestamp;
  tx.nonce = nonce;
  // The hash is taken after every field above is set; a field changed later would leave it stale.
  tx.hash = tx.CalculateHash();
  return tx;
}

// Members are initialised in their declared order, so deps_ comes first and the others read from
// it, not from the moved-from parameter. An empty data_dir becomes "." for the wallets, while the
// history receives it unchanged.
WalletService::WalletService(WalletSendDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? deps_.clock : &util::GetClock()),
      wallets_(deps_.data_dir.empty() ? std::string(".") : deps_.data_dir),
      history_(deps_.data_dir, clock_) {
  wallets_.Load();
}

bool WalletService::StressAllowed() const {
  // The switch is passed as a C string, which works because kStressSwitch views a whole literal
  // with its terminating null. Only the exact value "1" allows the calls; "true" or "yes" do not.
  const std::optional<std::string> v =
      deps_.env ? deps_.env(kStressSwitch.data()) : config::ProcessEnv(kStressSwitch.data());
  return v.has_value() && *v == "1";
}

void WalletService::RecordMetric(std::string_view kind) {
  // A process without nodes has no manager, so the metric is dropped without an error.
  if (deps_.manager == nullptr) return;
  deps_.manager->RecordOperationalMetric(kind);
}

// Success means that the file was read, not that the key is open. A wallet that stays locked is
// returned as well, and its caller learns of it from SignTransaction.
util::Result<core::Wallet> WalletService::LoadStandalone(const WalletEntry& entry) {
  ZV_ASSIGN_OR_RETURN(core::Wallet w, core::LoadWalletFromFile(wallets_.FolderOf(entry.name)));
  if (w.IsLocked()) {
    // A failed opening shows up when the wallet signs.
    if (auto held = deps_.lock->KeyForWalletFiles()) (void)w.DecryptPrivateKey(held->key.bytes());
  }
  return w;
}

util::Result<> WalletService::WriteStandalone(const core::Wallet& wallet,
                                              const std::string& folder) {
  // The lock is asked twice, first whether a master password exists and then for the key. If no
  // key is to be had at the second call, nothing is written.
  if (deps_.lock->View().master_configured) {
    auto held = deps_.lock->KeyForWalletFiles();
    // Never a plain key file behind a master password.
    if (!held) return util::Error(std::string(kWalletsLocked));
    return wallet.SaveToFileEncrypted(folder, held->key.bytes(), held->enc_salt);
  }
  return wallet.SaveToFile(folder);
}

WalletService::SendOutcome WalletService::Send(SendRequest r, bool ws) {
  SendOutcome out;
  // Fills the shared outcome and returns a copy, so a refusal still carries the sender and
  // recipient found so far. SendTransactionWS writes both into the history.
  auto fail = [&](int status, std::string error) {
    out.status = status;
    out.error = std::move(error);
    return out;
  };
  if (!deps_.lock->IsWalletUnlocked()) {
    out.locked = true;
    return fail(403, std::string(kWalletsLocked));
  }
  // Recipient: a registered name, an address or a payment URI.
  out.to = r.to;
  if (core::IsNameZide(r.to)) {
    // Without a node the name can't be looked up; it stays in out.to and goes to the address check
    // below like any other text.
    if (node::NodePtr n = HighestChainNode(deps_.manager)) {
      std::string owner;
      {
        // The reader lock covers just the lookup and ends with this block. The owner is copied
        // out, so nothing from the ledger is used once it is released.
        const core::Blockchain& chain = *n->chain();
        util::ReaderLock l(&chain.mu());
        owner = chain.LedgerLocked().name_reg.Resolve(r.to);
      }
      if (owner.empty()) return fail(400, util::Format("Name '%s' nicht gefunden", r.to));
      out.to = owner;
    }
  }
  util::Result<ZovuduvRecipient> to = NormalizeZovuduvRecipient(out.to);
  if (!to.ok()) return fail(400, to.error().message());
  out.to = to->address;
  // An amount in the request wins over the one in the URI: with 2 in the request and "?amount=5"
  // in the URI, 2 is sent.
  if (to->amount && r.amount <= 0) r.amount = *to->amount;

  if (!deps_.lock->VerifyWalletPassword(r.password)) return fail(401, std::string(kWrongPassword));
  // A bare node_name is shorthand for a node sender. Once from_type is given, node_name is
  // ignored.
  if (r.from_type.empty() && !r.node_name.empty()) {
    r.from_type = "node";
    r.from_id = r.node_name;
  }
  // Only the live feed takes the light path; an HTTP send goes on to the node check below. The
  // flag is set before the call so that a refusal is also recorded as "light".
  if (ws && deps_.light_mode) {
    out.light = true;
    SendLight(r, &out);
    return out;
  }
  std::vector<node::NodePtr> nodes;
  if (deps_.manager != nullptr) nodes = deps_.manager->GetAllNodes();
  if (nodes.empty()) return fail(503, std::string(kNoNodes));

  // Sender: a node signs with its own wallet; a standalone wallet is loaded from its folder.
  node::NodePtr node;
  std::optional<core::Wallet> standalone;
  std::string origin;
  if (r.from_type == "node") {
    util::Result<node::NodePtr> n = deps_.manager->GetNode(r.from_id);
    if (!n.ok()) return fail(404, n.error().message());
    node = *n;
    out.from = node->WithWallet([](const core::Wallet& w) { return w.address(); });
    origin = node->name();
  } else if (r.from_type == "wallet") {
    // A standalone wallet has no chain of its own, so the first node lends its chain and pool.
    // `origin` stays empty because no node is the sender.
    node = nodes.front();
    std::optional<WalletEntry> entry = wallets_.FindByAddress(r.from_id);
    util::Result<core::Wallet> w =
        entry ? LoadStandalone(*entry) : util::Result<core::Wallet>(util::Error("kein Eintrag"));
    if (!w.ok()) {
      return fail(400, ws ? "Wallet-Schluessel nicht verfuegbar (kann nicht signieren)"
                          : "Wallet-Schluessel nicht verfuegbar");
    }
    standalone.emplace(std::move(*w));
    out.from = r.from_id;
  } else {
    return fail(400, ws ? "Ungueltiger Absender-Typ" : "from_type oder node_name erforderlich");
  }
  core::Blockchain* chain = node->chain();
  if (chain == nullptr) return fail(503, std::string(kNoNodes));

  // Height, balance and nonce are read in separate calls, so another send may get in between. The
  // pool decides at the end.
  const uint64_t height = chain->GetHeight();
  const uint64_t balance = chain->GetBalance(out.from);
  uint64_t net = 0;
  uint64_t fee = 0;
  if (r.gross) {
    if (!ws && r.custom_fee > 0) {
      return fail(400, "Bei Brutto-Betrag (amount_is_gross) ist keine Custom-Fee erlaubt");
    }
    util::Result<uint64_t> debit = ZideToZivi(r.amount);
    if (!debit.ok()) return fail(400, debit.error().message());
    // The debit is capped at the balance before the split, so a gross amount can empty an account:
    // 10 ZIDE asked with 7 on hand splits 7.
    const config::NetAndFee split =
        config::NetAndFeeFromGrossDebit(std::min(*debit, balance), height);
    net = split.net;
    fee = split.fee;
    // The values are unsigned, so `balance < net` must be tested before the subtraction, which
    // would otherwise wrap to a huge number and pass.
    if (net == 0 || balance < net || balance - net < fee) {
      return fail(400, ws ? "Brutto-Betrag zu niedrig fuer Fee oder ungenuegend Guthaben"
                          : "Brutto-Betrag zu niedrig fuer Mindest-Fee oder kein Guthaben");
    }
  } else {
    util::Result<uint64_t> amount = ZideToZivi(r.amount);
    if (!amount.ok()) return fail(400, amount.error().message());
    net = *amount;
    fee = config::CalculateFee(net, height);
    // Zero means no custom fee. Negative and non-finite values are let in on purpose, so that
    // ZideToZivi refuses them and they don't silently fall back to the computed fee.
    if (!ws && (r.custom_fee > 0 || !std::isfinite(r.custom_fee) || r.custom_fee < 0)) {
      util::Result<uint64_t> custom = ZideToZivi(r.custom_fee);
      if (!custom.ok()) return fail(400, custom.error().message());
      if (*custom < fee) {
        return fail(400, util::Format("Custom-Fee (%.6f ZIDE) ist unter dem Minimum (%.6f ZIDE)",
                                      r.custom_fee, ZideOf(fee)));
      }
      fee = *custom;
    }
    // A transfer the balance cannot cover would never apply; refuse it on both paths.
    if (balance < net || balance - net < fee) {
      return fail(400, util::Format("Nicht genug Guthaben: Brutto %.8f ZIDE (%.8f + %.8f Fee), "
                                    "Guthaben: %.8f ZIDE",
                                    ZideOf(net + fee), r.amount, ZideOf(fee), ZideOf(balance)));
    }
  }

  core::Transaction tx = BuildTransfer(out.from, out.to, net, fee, clock_->UnixSeconds(),
                                       chain->GetNextNonce(out.from));
  util::Result<> signed_tx =
      standalone ? standalone->SignTransaction(&tx)
                 : node->WithWallet([&](const core::Wallet& w) { return w.SignTransaction(&tx); });
  if (!signed_tx.ok())
    return fail(500, util::Format("Signieren fehlgeschlagen: %v", signed_tx.error()));
  // The local pool must accept the transfer before it is recorded or distributed, so a refused one
  // never reaches the manager.
  if (!chain->Pool().AddTransaction(tx)) {
    if (!ws) RecordMetric(node::kOpWalletSendReject);
    return fail(400, std::string(kPoolRefused));
  }
  out.tx = std::move(tx);
  if (ws) history_.RecordSubmitted(out.tx, r.from_type, r.from_id, "full");
  deps_.manager->DistributeTransaction(out.tx, origin);
  if (!ws) RecordMetric(node::kOpWalletSendOk);
  return out;
}

LedgerTxOutcome WalletService::SubmitLedgerTx(const LedgerTx& r) {
  LedgerTxOutcome out;
  auto fail = [&](int status, std::string error) {
    out.status = status;
    out.error = std::move(error);
    return out;
  };
  if (!deps_.lock->VerifyWalletPassword(r.password)) {
    return fail(r.wrong_password_status, std::string(kWrongPassword));
  }
  if (deps_.manager == nullptr) return fail(503, std::string(kNoManager));
  std::string chosen = r.node;
  // The callbacks run in a fixed order, node, then signer, then check, and each builds on the
  // result of the one before. The first status other than 200 ends the call.
  if (r.choose_node) {
    LedgerTx::Refusal refused = r.choose_node(&chosen);
    if (refused.status != 200) return fail(refused.status, std::move(refused.error));
  }
  LedgerTx::Signer signer{.node = chosen};
  if (r.choose_signer) {
    LedgerTx::Refusal refused = r.choose_signer(&signer);
    if (refused.status != 200) return fail(refused.status, std::move(refused.error));
    // The signer callback may have changed the node, so the lookup below uses its choice.
    chosen = signer.node;
  }
  const bool standalone = signer.wallet.has_value();
  util::Result<node::NodePtr> found = deps_.manager->GetNode(chosen);
  if (!found.ok()) return fail(404, found.error().message());
  const node::NodePtr node = *found;
  core::Blockchain* chain = node->chain();
  if (chain == nullptr) return fail(503, std::string(kNoManager));
  if (standalone) {
    out.from = signer.address;
  } else {
    // A locked node wallet yields an empty address, which the test below turns into the 403. A
    // standalone signer without an address ends there too.
    out.from = node->WithWallet([](const core::Wallet& w) {
      return w.IsLocked() ? std::string() : std::string(w.address());
    });
  }
  if (out.from.empty()) return fail(403, std::string(r.locked_error));
  if (r.check) {
    LedgerTx::Refusal refused = r.check(*chain, out.from);
    if (refused.status != 200) return fail(refused.status, std::move(refused.error));
  }

  core::Transaction tx =
      core::NewTransaction(r.kind, out.from, r.to_sender ? out.from : r.to, r.amount, r.fee);
  tx.timestamp = clock_->UnixSeconds();  // the clock the pool's replay window reads
  tx.nonce = chain->GetNextNonce(out.from);
  tx.data = r.payload;
  // Hashing comes after the timestamp, nonce and payload are in place, and before signing.
  tx.hash = tx.CalculateHash();
  const util::Result<> signed_tx =
      standalone ? signer.wallet->SignTransaction(&tx)
                 : node->WithWallet([&](const core::Wallet& w) { return w.SignTransaction(&tx); });
  if (!signed_tx.ok()) {
    return fail(500, util::Format("%s: %v", r.sign_error, signed_tx.error()));
  }
  if (!chain->Pool().AddTransaction(tx)) return fail(400, std::string(r.refused_error));
  out.tx = std::move(tx);
  deps_.manager->DistributeTransaction(out.tx, standalone ? signer.source : node->name());
  return out;
}

void WalletService::HandleSend(const Request& req, Response& res) {
  // This path never writes to the send history; its outcome shows in the response and, once the
  // pool has decided, in a metric.
  const SendOutcome out = Send(ReadSendRequest(BodyObject(req)), /*ws=*/false);
  if (out.status != 200) return JsonError(res, out.error, out.status);
  json::object o;
  o["success"] = true;
  o["tx_hash"] = out.tx.hash;
  o["from"] = out.from;
  o["fee"] = out.tx.FeeInZide();
  JsonResponse(res, Encode(o));
}

void WalletService::SendTransactionWS(const json::object& data, const FrameSink& reply) {
  SendRequest r = ReadSendRequest(data);
  r.custom_fee = 0;  // the live feed has no custom fee
  // Send gets a copy of the request, so its node_name shorthand isn't visible in `r` afterwards.
  // The failure record below therefore works out the sender type and id again.
  const SendOutcome out = Send(r, /*ws=*/true);
  json::object frame;
  if (out.status != 200) {
    if (!out.locked) {
      history_.RecordFailure(r.from_type.empty() && !r.node_name.empty() ? "node" : r.from_type,
                             r.from_type.empty() && !r.node_name.empty() ? r.node_name : r.from_id,
                             out.from, out.to, r.amount, out.light ? "light" : "full", out.error);
    }
    frame["type"] = "error";
    frame["message"] = out.error;
    return reply(Encode(frame));
  }
  const double net = out.tx.AmountInZide();
  const double fee = out.tx.FeeInZide();
  frame["type"] = "transaction_sent";
  frame["tx_hash"] = out.tx.hash;
  frame["amount"] = net;
  frame["fee"] = fee;
  // The gross figure is what leaves the account: a net of 2 with a fee of 0.5 reports 2.5.
  frame["brutto"] = net + fee;
  frame["message"] = util::Format("%.8f ZIDE Netto an %s (Fee: %.8f ZIDE, Brutto %.8f)%s", net,
                                  std::string_view(out.tx.to).substr(0, 16), fee, net + fee,
                                  out.light ? " [via Remote-Node]" : "");
  reply(Encode(frame));
}

void WalletService::HandleFee(const Request& req, Response& res) {
  // In light mode the reply has already been written, so nothing more may be sent.
  if (LightForward(req, res)) return;
  const std::string amount_text = req.QueryValue("amount");
  if (amount_text.empty()) return JsonError(res, "amount Parameter fehlt", 400);
  double amount = 0;
  if (!ParseFloat(amount_text, &amount)) return JsonError(res, kInvalidAmount, 400);
  util::Result<uint64_t> zivi = ZideToZivi(amount);
  if (!zivi.ok()) return JsonError(res, kInvalidAmount, 400);
  const std::string gross_text = req.QueryValue("gross");
  const bool gross = gross_text == "1" || gross_text == "true";
  const std::string address(util::TrimAscii(req.QueryValue("address")));
  const node::NodePtr first = FirstNode(deps_.manager);
  core::Blockchain* chain = first ? first->chain() : nullptr;
  // Without a local chain the preview still answers, using the fee rule at height 0.
  const uint64_t height = chain != nullptr ? chain->GetHeight() : 0;

  json::object o;
  uint64_t debit = 0;
  if (gross) {
    debit = *zivi;
    if (chain != nullptr && !address.empty()) {
      const uint64_t balance = chain->GetBalance(address);
      // A balance of 0 doesn't cap the debit, so an address without coins still gets a preview for
      // the full amount. With 7 ZIDE on hand and 10 asked, gross_zide stays 10 while gross_zivi
      // and brutto_zide reflect 7.
      if (balance > 0 && balance < debit) debit = balance;
    }
    const config::NetAndFee split = config::NetAndFeeFromGrossDebit(debit, height);
    o["amount_is_gross"] = true;
    o["gross_zide"] = amount;
    o["gross_zivi"] = debit;
    o["net_zide"] = ZideOf(split.net);
    o["net_zivi"] = split.net;
    o["fee_zide"] = ZideOf(split.fee);
    o["fee_zivi"] = split.fee;
    o["brutto_zide"] = ZideOf(debit);
  } else {
    const uint64_t fee = config::CalculateFee(*zivi, height);
    debit = *zivi + fee;
    o["amount_zide"] = amount;
    o["fee_zide"] = ZideOf(fee);
    o["fee_zivi"] = fee;
    o["brutto_zide"] = amount + ZideOf(fee);
  }
  o["chain_height"] = height;
  // A chain here implies a manager, since it came from one of the manager's nodes, so the loop can
  // use deps_.manager without a test.
  if (chain != nullptr && !address.empty() && debit > 0 && height >= 500) {
    // A local validator whose effective balance would fall below the 10-ZIDE minimum.
    for (const node::NodePtr& n : deps_.manager->GetAllNodes()) {
      if (n->address() != address || !IsMiningRole(n->role())) continue;
      const uint64_t effective = chain->GetEffectiveBalance(address);
      // The first comparison keeps the unsigned subtraction from wrapping. An effective balance of
      // 12 ZIDE less a debit of 3 leaves 9, below 10, and warns; less a debit of 2 it leaves
      // exactly 10 and stays silent.
      if (effective < debit || effective - debit >= 10 * config::kZiviPerZide) break;
      o["validator_balance_warning"] = util::Format(
          "Achtung: Nach dieser Ueberweisung betraegt die effektive Balance nur noch ca. %.4f "
          "ZIDE (Minimum fuer Validator/Premium: %.0f ZIDE). Nach der Gnadenfrist kann eine "
          "automatische Demotion erfolgen.",
          ZideOf(effective - debit), 10.0);
      break;
    }
  }
  JsonResponse(res, Encode(o));
}

std::shared_ptr<WalletService> RegisterWalletSendRoutes(Router* router, WalletSendDeps deps) {
  // Each handler captures this shared pointer by value, so the service lives as long as the router
  // keeps a route, even if the caller drops the returned pointer.
  auto service = std::make_shared<WalletService>(std::move(deps));
  auto add = [&](std::string path, Methods methods,
                 void (WalletService::*fn)(const Request&, Response&), bool hashes_passwords,
                 std::string_view bad_body = kBadBodyError) {
    Route r{std::move(path), methods, std::string(DefaultMethodError(methods)), kDefaultBodyLimit,
            [service, fn](const Request& req, Response& res) { ((*service).*fn)(req, res); }};
    // Set after construction because the braces above fill just the leading fields. The flag and
    // the bad-body text differ from route to route, so a new route has to choose both.
    r.hashes_passwords = hashes_passwords;
    r.bad_body_error = bad_body;
    router->Handle(std::move(r));
  };
  add("/api/wallet/send", Methods::kPost, &WalletService::HandleSend, true);
  add("/api/wallet/fee", Methods::kAny, &WalletService::HandleFee, false);
  add("/api/wallet/list", Methods::kAny, &WalletService::HandleList, false);
  add("/api/wallet/balance", Methods::kAny, &WalletService::HandleBalance, false);
  add("/api/wallet/history", Methods::kAny, &WalletService::HandleHistory, false);
  add("/api/wallet/pending", Methods::kAny, &WalletService::HandlePending, false);
  add("/api/wallet/create", Methods::kPost, &WalletService::HandleCreate, false);
  add("/api/wallet/rename", Methods::kPost, &WalletService::HandleRename, false);
  add("/api/wallet/delete", Methods::kPost, &WalletService::HandleDelete, true);
  add("/api/wallet/export", Methods::kPost, &WalletService::HandleExport, true,
      "name Parameter fehlt");
  add("/api/wallet/import", Methods::kPost, &WalletService::HandleImport, true,
      "node_name und private_key Parameter erforderlich");
  add("/api/wallet/import-standalone", Methods::kPost, &WalletService::HandleImportStandalone, true,
      "private_key erforderlich");
  add("/api/wallet/remove-standalone", Methods::kPost, &WalletService::HandleRemoveStandalone, true,
      "name erforderlich");
  add("/api/registry/peers", Methods::kAny, &WalletService::HandleRegistryPeers, false);
  // Built by hand because its wrong-method text is fixed here, while `add` derives that text from
  // the allowed methods.
  Route candidate{
      "/api/registry/set-candidate", Methods::kPost, "Method not allowed", kDefaultBodyLimit,
      [service](const Request& req, Response& res) { service->HandleSetCandidate(req, res); }};
  candidate.bad_body_error = "Ungueltige Anfrage";
  router->Handle(std::move(candidate));
  add("/api/wallet/local-tx-history", Methods::kAny, &WalletService::HandleLocalTxHistory, false);
  return service;
}

}  // namespace zovuduv::api
