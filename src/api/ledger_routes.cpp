/*
 * Turns HTTP requests about names and tokens into signed ledger transactions or into JSON views of
 * chain state. A building handler reads every field through Body, stops with 400 if one was bad,
 * fills a LedgerTx with kind, fee, payload and usually a check callback, and hands it to the
 * WalletService, whose outcome becomes either an error or a "pending" answer. A reading handler
 * picks a node through HighestChainNode, copies what it needs inside a short ReaderLock scope and
 * builds the JSON after the lock is released. RegisterLedgerRoutes binds both kinds to their paths
 * on one shared LedgerRoutes object.
 */
#include "api/ledger_routes.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/http.h"
#include "api/wallet_route_util.h"
#include "config/emission.h"
#include "core/blockchain/blockchain.h"
#include "core/name_service/name_service.h"
#include "core/token/token.h"
#include "core/transaction/transaction.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/sync.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using wallet_internal::EncodeOrdered;
using wallet_internal::HighestChainNode;
using wallet_internal::RecordValue;
using wallet_internal::Sorted;
using wallet_internal::ZideOf;
using Refusal = LedgerTx::Refusal;

// 64 shifted left by 10 is 65536 bytes. The operand is a size_t so the shift is done in the type
// the limit is passed in.
constexpr size_t kLedgerBodyLimit = size_t{64} << 10;
constexpr std::string_view kBadRequest = "ungueltige Anfrage";
constexpr std::string_view kNoLedgerChain = "keine Blockchain verfuegbar";
// Name and token routes word this refusal differently only in the first letter. Clients may
// compare the text, so keep the two constants apart.
constexpr std::string_view kNamesLocked = "Wallet nicht entsperrt";
constexpr std::string_view kTokensLocked = "wallet nicht entsperrt";
constexpr std::string_view kRefusedOrDuplicate = "TX wurde abgelehnt (doppelt oder ungueltig)";
constexpr std::string_view kRefused = "TX wurde abgelehnt";
constexpr std::string_view kNoToken = "token nicht gefunden";
constexpr std::string_view kPending = "pending";
// Creating a token costs ten whole ZIDE, expressed in ZIVI like every fee put into a LedgerTx. It
// must stay non-zero, because Submit reads a zero fee as "not set" and would replace it with
// kTokenOpFeeZivi.
constexpr uint64_t kTokenCreateFeeZivi = 10 * config::kZiviPerZide;
constexpr uint64_t kTokenOpFeeZivi = config::kMinFeeZivi;

// A request body read field by field; a body that is no JSON object, or a field of the wrong
// type (a float or negative number in an unsigned field, a decimals value above 255), makes
// the whole body bad. Absent fields and null read as empty.
class Body {
 public:
  // The object is moved out only after a successful parse. After a failed one o_ stays empty, so a
  // handler can still call the getters before it looks at ok().
  explicit Body(const Request& req) {
    util::Result<json::object> o = util::json::ParseObject(req.body());
    ok_ = o.ok();
    if (ok_) o_ = std::move(*o);
  }
  // Meaningful only after the last getter has run: a field of the wrong type is noticed when it is
  // read, not when the body is parsed. That is why the handlers read all their fields first and
  // test once.
  bool ok() const { return ok_; }
  std::string Text(std::string_view key) {
    std::string out;
    Note(util::json::GetString(o_, key, &out));
    return out;
  }
  uint64_t Unsigned(std::string_view key) {
    uint64_t out = 0;
    Note(util::json::GetUint64(o_, key, &out));
    return out;
  }
  // Reads into 32 bits first so that an oversized value can be seen before it is narrowed: 255
  // passes, while 256 would be cast to 0 and therefore marks the body bad.
  uint8_t Byte(std::string_view key) {
    uint32_t out = 0;
    Note(util::json::GetUint32(o_, key, &out));
    if (out > UINT8_MAX) ok_ = false;
    return static_cast<uint8_t>(out);
  }
  bool Flag(std::string_view key) {
    bool out = false;
    Note(util::json::GetBool(o_, key, &out));
    return out;
  }

 private:
  // The flag can only go from true to false. A later good field never hides an earlier bad one,
  // and a body that failed to parse stays bad whatever is read from it.
  void Note(const util::Result<>& r) { ok_ = ok_ && r.ok(); }
  json::object o_;
  bool ok_ = false;
};

// Keys of the answer in byte order; records placed in it keep their own field order.
void Answer(Response& res, const json::object& o) { JsonResponse(res, EncodeOrdered(Sorted(o))); }

// Registry entries and payloads carry the name without the prefix; it is added only for display,
// so the result must not be passed back into a registry lookup.
std::string Shown(std::string_view name) {
  std::string out(core::kNamePrefix);
  out += name;
  return out;
}

// The address a payload carries: trimmed and lower-cased, as the ledger compares bytes.
std::string AddressForm(std::string_view text) { return util::AsciiLower(util::TrimAscii(text)); }

// The recipient fields `fields` of a request must be addresses; the first that is not names
// itself in the refusal.
Refusal CheckAddresses(
    std::initializer_list<std::pair<std::string_view, const std::string*>> fields) {
  // Fields are tried in the order listed, so with both "from" and "to" malformed the message names
  // "from".
  for (const auto& [field, value] : fields) {
    if (!ValidateZideAddress(*value).ok()) {
      return {400, util::Format("Ungueltige Adresse in '%s'", field)};
    }
  }
  // A default Refusal means "no objection": its status is 200, which is what NameTransfer compares
  // against before it goes on to its next test.
  return {};
}

// Holds nothing but the service pointer, and every handler is const, so one instance can serve
// concurrent requests. Anything a request needs lives in locals of its handler.
class LedgerRoutes {
 public:
  explicit LedgerRoutes(std::shared_ptr<WalletService> wallets) : wallets_(std::move(wallets)) {}

  // ---- Names

  void NameRegister(const Request& req, Response& res) const {
    Body body(req);
    LedgerTx tx{.node = body.Text("node"), .password = body.Text("password")};
    const std::string name = core::NormalizeName(body.Text("name"));
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    tx.kind = core::kTxNameRegister;
    // The fee depends on the normalized name and is fixed here, before the name has been
    // validated. NameAvailable quotes its price from the same function, so the two agree for the
    // same input.
    tx.fee = config::NameRegisterFeeZivi(name);
    tx.payload = core::NameRegisterData{name}.ToJSON();
    // Name handlers call the service directly instead of going through Submit, which would
    // overwrite this text with the token wording.
    tx.locked_error = kNamesLocked;
    tx.refused_error = kRefusedOrDuplicate;
    // The sender arrives as an argument because the handler knows only a node and a password, not
    // the wallet's address. The callback borrows name by reference, so it must not be kept beyond
    // this call; the fee is copied.
    tx.check = [&name, fee = tx.fee](const core::Blockchain& chain, const std::string& sender) {
      if (util::Result<> valid = core::ValidateName(name); !valid.ok()) {
        return Refusal{400, valid.error().message()};
      }
      {
        // LedgerLocked may be used only while mu() is held, hence the inner block. Both registry
        // questions are asked under one lock and so see the same state, and the lock is gone
        // before GetBalance is called, since the chain takes its own locks.
        util::ReaderLock l(&chain.mu());
        const core::NameRegistry& names = chain.LedgerLocked().name_reg;
        if (!names.IsAvailable(name)) {
          return Refusal{409, util::Format("Name 'zide.%s' ist bereits vergeben", name)};
        }
        // An address may own one name at a time, so a sender that already has one is refused with
        // 409 even if the wanted name is free.
        if (std::string owned = names.ReverseLookup(sender); !owned.empty()) {
          return Refusal{409, util::Format("Adresse hat bereits den Namen 'zide.%s'", owned)};
        }
      }
      // A balance equal to the fee is enough: with a fee of 500 ZIVI, 500 passes and 499 is
      // refused. The message gives the amount in both units, with ZideOf doing the conversion.
      if (chain.GetBalance(sender) < fee) {
        return Refusal{400, util::Format("ungenuegend Guthaben (benoetigt: %d ZIVI = %.2f ZIDE "
                                         "fuer %d-Zeichen-Name)",
                                         fee, ZideOf(fee), name.size())};
      }
      return Refusal{};
    };
    const LedgerTxOutcome out = wallets_->SubmitLedgerTx(tx);
    if (out.status != 200) return JsonError(res, out.error, out.status);
    json::object o;
    o["tx_hash"] = out.tx.hash;
    o["name"] = Shown(name);
    o["owner"] = out.from;
    o["fee_zide"] = ZideOf(tx.fee);
    o["status"] = kPending;
    Answer(res, o);
  }

  void NameTransfer(const Request& req, Response& res) const {
    Body body(req);
    LedgerTx tx{.node = body.Text("node"), .password = body.Text("password")};
    const std::string name = core::NormalizeName(body.Text("name"));
    const std::string raw_to = body.Text("to");
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    // The payload, the reverse lookup and the answer all use this form, while the check tests
    // raw_to. The conversion waits until the body is known to be good.
    const std::string to = AddressForm(raw_to);
    tx.kind = core::kTxNameTransfer;
    tx.fee = core::kNameTransferFeeZivi;
    tx.payload = core::NameTransferData{name, to}.ToJSON();
    tx.locked_error = kNamesLocked;
    tx.refused_error = kRefused;
    // The order of the tests decides which status the client gets: 400 for a missing or malformed
    // target, 404 for an unknown name, 403 for a foreign one, 409 for a target that already has a
    // name, and last 400 for a balance below the fee. The callback captures by reference and must
    // run before this handler returns.
    tx.check = [&](const core::Blockchain& chain, const std::string& sender) {
      if (raw_to.empty()) return Refusal{400, "Ziel-Adresse fehlt"};
      if (Refusal bad = CheckAddresses({{"to", &raw_to}}); bad.status != 200) return bad;
      {
        util::ReaderLock l(&chain.mu());
        const core::NameRegistry& names = chain.LedgerLocked().name_reg;
        const std::string owner = names.Resolve(name);
        // Resolve reports an unregistered name as an empty owner. This must be tested before the
        // comparison with the sender, or an unknown name would be answered as belonging to
        // somebody else.
        if (owner.empty()) {
          return Refusal{404, util::Format("Name 'zide.%s' ist nicht registriert", name)};
        }
        if (owner != sender) return Refusal{403, "Nur der Besitzer kann den Namen uebertragen"};
        if (std::string owned = names.ReverseLookup(to); !owned.empty()) {
          return Refusal{409, util::Format("Ziel-Adresse hat bereits den Namen 'zide.%s'", owned)};
        }
      }
      if (chain.GetBalance(sender) < core::kNameTransferFeeZivi) {
        return Refusal{400, "ungenuegend Guthaben fuer Transfer-Fee"};
      }
      return Refusal{};
    };
    const LedgerTxOutcome out = wallets_->SubmitLedgerTx(tx);
    if (out.status != 200) return JsonError(res, out.error, out.status);
    json::object o;
    o["tx_hash"] = out.tx.hash;
    o["name"] = Shown(name);
    o["from"] = out.from;
    o["to"] = to;
    o["fee_zide"] = ZideOf(tx.fee);
    o["status"] = kPending;
    Answer(res, o);
  }

  void NameResolve(const Request& req, Response& res) const {
    const std::string query = req.QueryValue("name");
    if (query.empty()) return JsonError(res, "Parameter 'name' erforderlich", 400);
    // The node pointer is kept in a local for the whole handler, because the chain used below is a
    // reference reached through it. An empty pointer means there is no chain to read, which is
    // answered with 503.
    const node::NodePtr n = HighestChainNode(wallets_->manager());
    if (!n) return JsonError(res, kNoLedgerChain, 503);
    const std::string name = core::NormalizeName(query);
    std::string owner;
    {
      const core::Blockchain& chain = *n->chain();
      util::ReaderLock l(&chain.mu());
      // The owner is copied into a local declared outside the block, so that the lock covers the
      // lookup alone and not the formatting or writing of the answer.
      owner = chain.LedgerLocked().name_reg.Resolve(name);
    }
    if (owner.empty()) {
      return JsonError(res, util::Format("Name 'zide.%s' nicht gefunden", name), 404);
    }
    json::object o;
    o["name"] = Shown(name);
    o["address"] = owner;
    Answer(res, o);
  }

  void NameReverse(const Request& req, Response& res) const {
    const std::string address = req.QueryValue("address");
    if (address.empty()) return JsonError(res, "Parameter 'address' erforderlich", 400);
    const node::NodePtr n = HighestChainNode(wallets_->manager());
    if (!n) return JsonError(res, kNoLedgerChain, 503);
    std::string name;
    {
      const core::Blockchain& chain = *n->chain();
      util::ReaderLock l(&chain.mu());
      name = chain.LedgerLocked().name_reg.ReverseLookup(address);
    }
    json::object o;
    o["address"] = address;
    // An address without a name is a normal result here: the answer is 200 with a JSON null,
    // whereas NameResolve answers 404 for a name without an owner.
    if (name.empty()) {
      o["name"] = nullptr;
    } else {
      o["name"] = Shown(name);
    }
    Answer(res, o);
  }

  void NameAvailable(const Request& req, Response& res) const {
    const std::string query = req.QueryValue("name");
    if (query.empty()) return JsonError(res, "Parameter 'name' erforderlich", 400);
    const node::NodePtr n = HighestChainNode(wallets_->manager());
    if (!n) return JsonError(res, kNoLedgerChain, 503);
    const std::string name = core::NormalizeName(query);
    // Validation needs no chain state and so runs before the lock is taken. A failure does not end
    // the request; it is reported in the answer.
    const util::Result<> valid = core::ValidateName(name);
    bool free = false;
    {
      const core::Blockchain& chain = *n->chain();
      util::ReaderLock l(&chain.mu());
      free = chain.LedgerLocked().name_reg.IsAvailable(name);
    }
    json::object o;
    o["name"] = Shown(name);
    // A client can tell the cases apart by both fields: a taken but well-formed name gives
    // available false with an empty validation_error, an ill-formed one gives false with the
    // reason. The fee is quoted in either case.
    o["available"] = valid.ok() && free;
    o["validation_error"] = valid.ok() ? std::string() : valid.error().message();
    o["fee_zide"] = ZideOf(config::NameRegisterFeeZivi(name));
    Answer(res, o);
  }

  void NameList(const Request&, Response& res) const {
    const node::NodePtr n = HighestChainNode(wallets_->manager());
    if (!n) return JsonError(res, kNoLedgerChain, 503);
    std::vector<core::NameEntry> entries;
    {
      const core::Blockchain& chain = *n->chain();
      util::ReaderLock l(&chain.mu());
      entries = chain.LedgerLocked().name_reg.GetAll();  // sorted by name
    }
    json::array names;
    for (const core::NameEntry& e : entries) {
      json::object row;
      row["name"] = Shown(e.name);
      row["owner"] = e.owner;
      row["register_block"] = e.register_block;
      // Answer sorts only the outer object, so each row has to be sorted here to have its keys in
      // byte order too.
      names.push_back(Sorted(row));
    }
    json::object o;
    // The count is taken before the array is moved into the answer; afterwards names would no
    // longer hold the rows. TokenHolders, TokenList and TokenPortfolio depend on the same order.
    o["total"] = names.size();
    o["names"] = std::move(names);
    Answer(res, o);
  }

  void NameInfo(const Request& req, Response& res) const {
    const std::string query = req.QueryValue("name");
    if (query.empty()) return JsonError(res, "Parameter 'name' erforderlich", 400);
    const node::NodePtr n = HighestChainNode(wallets_->manager());
    if (!n) return JsonError(res, kNoLedgerChain, 503);
    const std::string name = core::NormalizeName(query);
    const core::Blockchain& chain = *n->chain();
    std::optional<core::NameEntry> entry;
    {
      util::ReaderLock l(&chain.mu());
      entry = chain.LedgerLocked().name_reg.GetEntry(name);
    }
    if (!entry) return JsonError(res, util::Format("Name 'zide.%s' nicht registriert", name), 404);
    // Read after the registry lock has been released, so a block applied in between may already
    // show in the balance while the entry is from just before it.
    const uint64_t balance = chain.GetBalance(entry->owner);
    json::object o;
    o["name"] = Shown(entry->name);
    o["owner"] = entry->owner;
    o["register_block"] = entry->register_block;
    o["register_tx"] = entry->register_tx_hash;
    o["balance_zivi"] = balance;
    o["balance_zide"] = ZideOf(balance);
    Answer(res, o);
  }

  // ---- Token transactions

  void TokenCreate(const Request& req, Response& res) const {
    Body body(req);
    LedgerTx tx{.node = body.Text("node"), .password = body.Text("password")};
    // No check callback is set for a creation, so the only refusal made in this handler itself is
    // the one for a bad body; others come back through the outcome.
    core::TokenCreateData data;
    data.name = body.Text("name");
    data.symbol = body.Text("symbol");
    data.decimals = body.Byte("decimals");
    data.total_supply = body.Unsigned("total_supply");
    data.max_supply = body.Unsigned("max_supply");
    data.mintable = body.Flag("mintable");
    data.burnable = body.Flag("burnable");
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    tx.kind = core::kTxTokenCreate;
    tx.fee = kTokenCreateFeeZivi;
    tx.payload = data.ToJSON();
    tx.refused_error = kRefusedOrDuplicate;
    // The transaction is given away here, so nothing below may read tx. The answer uses data and
    // the fee constant instead, unlike the name handlers, which keep tx and read its fee
    // afterwards.
    const LedgerTxOutcome out = Submit(std::move(tx));
    if (out.status != 200) return JsonError(res, out.error, out.status);
    json::object o;
    o["tx_hash"] = out.tx.hash;
    o["symbol"] = data.symbol;
    o["fee_zide"] = ZideOf(kTokenCreateFeeZivi);
    o["status"] = kPending;
    o["message"] =
        util::Format("Token '%s' (%s) wird erstellt — wartet auf Mining", data.name, data.symbol);
    Answer(res, o);
  }

  void TokenTransfer(const Request& req, Response& res) const {
    TokenMove(req, res, core::kTxTokenTransfer);
  }
  void TokenMint(const Request& req, Response& res) const {
    TokenMove(req, res, core::kTxTokenMint);
  }

  void TokenBurn(const Request& req, Response& res) const {
    Body body(req);
    LedgerTx tx{.node = body.Text("node"), .password = body.Text("password")};
    // A burn names no recipient, so there is no address to check and no callback. The fee and
    // refusal text are left unset for Submit to fill in.
    core::TokenBurnData data{.token_id = body.Text("token_id"), .amount = body.Unsigned("amount")};
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    tx.kind = core::kTxTokenBurn;
    tx.payload = data.ToJSON();
    const LedgerTxOutcome out = Submit(std::move(tx));
    if (out.status != 200) return JsonError(res, out.error, out.status);
    json::object o;
    o["tx_hash"] = out.tx.hash;
    o["token_id"] = data.token_id;
    o["amount"] = data.amount;
    o["status"] = kPending;
    Answer(res, o);
  }

  void TokenApprove(const Request& req, Response& res) const {
    Body body(req);
    LedgerTx tx{.node = body.Text("node"), .password = body.Text("password")};
    const std::string token_id = body.Text("token_id");
    const std::string spender = body.Text("spender");
    const uint64_t amount = body.Unsigned("amount");
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    // Built only after the body has passed, and also the source of the answer, so the client sees
    // the spender exactly as it stands in the payload, not as it was typed.
    const core::TokenApproveData data{token_id, AddressForm(spender), amount};
    tx.kind = core::kTxTokenApprove;
    tx.payload = data.ToJSON();
    // The chain and the sender are ignored; they are in the signature because LedgerTx expects it.
    // Only the form of the address is tested, not whether the sender holds the token.
    tx.check = [&](const core::Blockchain&, const std::string&) {
      return CheckAddresses({{"spender", &spender}});
    };
    const LedgerTxOutcome out = Submit(std::move(tx));
    if (out.status != 200) return JsonError(res, out.error, out.status);
    json::object o;
    o["tx_hash"] = out.tx.hash;
    o["token_id"] = data.token_id;
    o["spender"] = data.spender;
    o["amount"] = data.amount;
    o["status"] = kPending;
    Answer(res, o);
  }

  void TokenTransferFrom(const Request& req, Response& res) const {
    Body body(req);
    LedgerTx tx{.node = body.Text("node"), .password = body.Text("password")};
    const std::string token_id = body.Text("token_id");
    const std::string from = body.Text("from");
    const std::string to = body.Text("to");
    const uint64_t amount = body.Unsigned("amount");
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    // Both addresses go into the payload in ledger form, and the callback below checks both raw
    // texts, so neither party can be signed for without having been validated.
    const core::TokenTransferFromData data{token_id, AddressForm(from), AddressForm(to), amount};
    tx.kind = core::kTxTokenTransferFrom;
    tx.payload = data.ToJSON();
    tx.check = [&](const core::Blockchain&, const std::string&) {
      return CheckAddresses({{"from", &from}, {"to", &to}});
    };
    const LedgerTxOutcome out = Submit(std::move(tx));
    if (out.status != 200) return JsonError(res, out.error, out.status);
    json::object o;
    o["tx_hash"] = out.tx.hash;
    o["token_id"] = data.token_id;
    o["from"] = data.from;
    o["to"] = data.to;
    o["amount"] = data.amount;
    o["status"] = kPending;
    Answer(res, o);
  }

  // ---- Token reads

  void TokenInfo(const Request& req, Response& res) const {
    // The token reads look for a chain before they look at their parameters, so without a chain
    // even a request with missing parameters gets 503. The name reads test in the opposite order
    // and answer 400.
    const node::NodePtr n = HighestChainNode(wallets_->manager());
    if (!n) return JsonError(res, kNoLedgerChain, 503);
    const std::string id = req.QueryValue("id");
    const std::string symbol = req.QueryValue("symbol");
    if (id.empty() && symbol.empty()) {
      return JsonError(res, "parameter 'id' oder 'symbol' erforderlich", 400);
    }
    std::optional<core::TokenContract> token;
    size_t holders = 0;
    {
      const core::Blockchain& chain = *n->chain();
      util::ReaderLock l(&chain.mu());
      const core::TokenManager& tokens = chain.TokensLocked();
      // An id takes precedence over a symbol. If both are given and the id is unknown, the symbol
      // is not tried and the answer is 404.
      token = !id.empty() ? tokens.GetToken(id) : tokens.GetTokenBySymbol(symbol);
      // Uses the id from the contract found, since the request may have carried only a symbol.
      // Counting under the same lock keeps the count and the token from the same state.
      if (token) holders = tokens.GetTokenHolders(token->token_id).size();
    }
    if (!token) return JsonError(res, kNoToken, 404);
    json::object o;
    o["token"] = RecordValue(*token);
    o["holder_count"] = holders;
    o["standard"] = core::kTokenStandard;
    Answer(res, o);
  }

  void TokenBalance(const Request& req, Response& res) const {
    const node::NodePtr n = HighestChainNode(wallets_->manager());
    if (!n) return JsonError(res, kNoLedgerChain, 503);
    const std::string id = req.QueryValue("id");
    const std::string address = req.QueryValue("address");
    if (id.empty() || address.empty()) {
      return JsonError(res, "parameter 'id' und 'address' erforderlich", 400);
    }
    std::optional<core::TokenContract> token;
    uint64_t balance = 0;
    {
      const core::Blockchain& chain = *n->chain();
      util::ReaderLock l(&chain.mu());
      const core::TokenManager& tokens = chain.TokensLocked();
      token = tokens.GetToken(id);
      // The token is looked up first so that an unknown id ends in 404 and is not mistaken for an
      // address with a zero balance.
      if (token) balance = tokens.GetBalance(id, address);
    }
    if (!token) return JsonError(res, kNoToken, 404);
    json::object o;
    o["token_id"] = id;
    o["symbol"] = token->symbol;
    o["address"] = address;
    o["balance"] = balance;
    o["decimals"] = static_cast<uint64_t>(token->decimals);
    Answer(res, o);
  }

  void TokenHolders(const Request& req, Response& res) const {
    const node::NodePtr n = HighestChainNode(wallets_->manager());
    if (!n) return JsonError(res, kNoLedgerChain, 503);
    const std::string id = req.QueryValue("id");
    if (id.empty()) return JsonError(res, "parameter 'id' erforderlich", 400);
    std::optional<core::TokenContract> token;
    core::TokenAmounts held;
    {
      const core::Blockchain& chain = *n->chain();
      util::ReaderLock l(&chain.mu());
      const core::TokenManager& tokens = chain.TokensLocked();
      token = tokens.GetToken(id);
      if (token) held = tokens.GetTokenHolders(id);
    }
    if (!token) return JsonError(res, kNoToken, 404);
    // Copied into a vector because a map cannot be reordered by its values.
    std::vector<std::pair<std::string, uint64_t>> rows(held.begin(), held.end());
    // Largest first; the map's address order stays among equal balances.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    // A zero supply is replaced by 1 to keep the division below defined. Shares are floating point
    // and may be rounded for large amounts, while the balance in the same row stays an exact
    // integer.
    const double supply = static_cast<double>(token->total_supply == 0 ? 1 : token->total_supply);
    json::array holders;
    for (const auto& [address, balance] : rows) {
      json::object row;
      row["address"] = address;
      row["balance"] = balance;
      // With a supply of 1000, a balance of 250 gives 250 / 1000 * 100 = 25. The row needs no
      // Sorted call because its three keys are inserted in byte order already.
      row["percent"] = static_cast<double>(balance) / supply * 100;
      holders.push_back(std::move(row));
    }
    json::object o;
    o["token_id"] = id;
    o["symbol"] = token->symbol;
    o["holder_count"] = holders.size();
    o["holders"] = std::move(holders);
    Answer(res, o);
  }

  void TokenList(const Request&, Response& res) const {
    const node::NodePtr n = HighestChainNode(wallets_->manager());
    if (!n) return JsonError(res, kNoLedgerChain, 503);
    std::vector<core::TokenContract> all;
    {
      const core::Blockchain& chain = *n->chain();
      util::ReaderLock l(&chain.mu());
      all = chain.TokensLocked().GetAllTokens();  // by token id
    }
    json::array tokens;
    for (const core::TokenContract& t : all) tokens.push_back(RecordValue(t));
    json::object o;
    o["count"] = tokens.size();
    o["tokens"] = std::move(tokens);
    o["standard"] = core::kTokenStandard;
    Answer(res, o);
  }

  void TokenAllowance(const Request& req, Response& res) const {
    const node::NodePtr n = HighestChainNode(wallets_->manager());
    if (!n) return JsonError(res, kNoLedgerChain, 503);
    const std::string id = req.QueryValue("id");
    const std::string owner = req.QueryValue("owner");
    const std::string spender = req.QueryValue("spender");
    if (id.empty() || owner.empty() || spender.empty()) {
      return JsonError(res, "parameter 'id', 'owner' und 'spender' erforderlich", 400);
    }
    uint64_t allowance = 0;
    {
      const core::Blockchain& chain = *n->chain();
      util::ReaderLock l(&chain.mu());
      // The token itself is not looked up, so this route has no 404: it reports whatever
      // GetAllowance returns for the three values.
      allowance = chain.TokensLocked().GetAllowance(id, owner, spender);
    }
    json::object o;
    o["token_id"] = id;
    o["owner"] = owner;
    o["spender"] = spender;
    o["allowance"] = allowance;
    Answer(res, o);
  }

  void TokenPortfolio(const Request& req, Response& res) const {
    const node::NodePtr n = HighestChainNode(wallets_->manager());
    if (!n) return JsonError(res, kNoLedgerChain, 503);
    const std::string address = req.QueryValue("address");
    if (address.empty()) return JsonError(res, "parameter 'address' erforderlich", 400);
    std::vector<core::TokenHolding> holdings;
    {
      const core::Blockchain& chain = *n->chain();
      util::ReaderLock l(&chain.mu());
      // An address for which no holdings come back is not an error; it gets a count of 0 and an
      // empty list.
      holdings = chain.TokensLocked().GetTokensForAddress(address);  // by token id
    }
    json::array tokens;
    for (const core::TokenHolding& h : holdings) tokens.push_back(RecordValue(h));
    json::object o;
    o["address"] = address;
    o["count"] = tokens.size();
    o["tokens"] = std::move(tokens);
    Answer(res, o);
  }

 private:
  // The settings every token transaction shares; create sets its own fee and refusal first.
  LedgerTxOutcome Submit(LedgerTx tx) const {
    // Zero stands for "not set", so a token transaction cannot ask for a zero fee through this
    // path. The transaction is taken by value, which lets these defaults be filled in without
    // touching the caller's object.
    if (tx.fee == 0) tx.fee = kTokenOpFeeZivi;
    if (tx.refused_error.empty()) tx.refused_error = kRefused;
    // Set without a test, unlike the two fields above, so a value chosen by a caller would be
    // lost.
    tx.locked_error = kTokensLocked;
    return wallets_->SubmitLedgerTx(tx);
  }

  // Transfer and mint: one payload form {token_id, to, amount}.
  void TokenMove(const Request& req, Response& res, std::string_view kind) const {
    Body body(req);
    LedgerTx tx{.node = body.Text("node"), .password = body.Text("password")};
    const std::string token_id = body.Text("token_id");
    const std::string to = body.Text("to");
    const uint64_t amount = body.Unsigned("amount");
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    tx.kind = kind;
    // Every kind other than mint is encoded as a transfer. A third kind with the same fields would
    // need its own branch here, or its payload would not match tx.kind.
    tx.payload = kind == core::kTxTokenMint
                     ? core::TokenMintData{token_id, AddressForm(to), amount}.ToJSON()
                     : core::TokenTransferData{token_id, AddressForm(to), amount}.ToJSON();
    tx.check = [&](const core::Blockchain&, const std::string&) {
      return CheckAddresses({{"to", &to}});
    };
    const LedgerTxOutcome out = Submit(std::move(tx));
    if (out.status != 200) return JsonError(res, out.error, out.status);
    json::object o;
    o["tx_hash"] = out.tx.hash;
    o["token_id"] = token_id;
    // The payload struct was a temporary, so the ledger form is derived again from the same text
    // and equals what was signed.
    o["to"] = AddressForm(to);
    o["amount"] = amount;
    o["status"] = kPending;
    Answer(res, o);
  }

  // Shared ownership keeps the service alive for as long as this object exists; the pointer is
  // const, so handlers can read it at the same time without a lock.
  const std::shared_ptr<WalletService> wallets_;
};

}  // namespace

void RegisterLedgerRoutes(Router* router, std::shared_ptr<WalletService> wallets) {
  // One object is passed to every route below, so they all work through the same WalletService.
  auto routes = std::make_shared<const LedgerRoutes>(std::move(wallets));
  // The member pointer type requires a const handler with this exact signature. The lambda borrows
  // router and routes, which is fine because it is used only within this function.
  auto add = [&](std::string path, Methods methods,
                 void (LedgerRoutes::*fn)(const Request&, Response&) const) {
    Route r = MemberRoute(std::move(path), methods, routes, fn, kLedgerBodyLimit);
    // The building routes check the wallet password, which may hash it.
    r.hashes_passwords = methods == Methods::kPost;
    // The same text the handlers send when Body rejects a request, so a client sees one wording
    // for a bad body.
    r.bad_body_error = kBadRequest;
    router->Handle(std::move(r));
  };
  // Routes that sign and submit accept only POST, which also sets hashes_passwords above; reads
  // accept any method. A new route that takes a password must be registered with kPost to get that
  // flag.
  add("/api/name/register", Methods::kPost, &LedgerRoutes::NameRegister);
  add("/api/name/transfer", Methods::kPost, &LedgerRoutes::NameTransfer);
  add("/api/name/resolve", Methods::kAny, &LedgerRoutes::NameResolve);
  add("/api/name/reverse", Methods::kAny, &LedgerRoutes::NameReverse);
  add("/api/name/available", Methods::kAny, &LedgerRoutes::NameAvailable);
  add("/api/name/list", Methods::kAny, &LedgerRoutes::NameList);
  add("/api/name/info", Methods::kAny, &LedgerRoutes::NameInfo);
  add("/api/token/create", Methods::kPost, &LedgerRoutes::TokenCreate);
  add("/api/token/transfer", Methods::kPost, &LedgerRoutes::TokenTransfer);
  add("/api/token/mint", Methods::kPost, &LedgerRoutes::TokenMint);
  add("/api/token/burn", Methods::kPost, &LedgerRoutes::TokenBurn);
  add("/api/token/approve", Methods::kPost, &LedgerRoutes::TokenApprove);
  add("/api/token/transfer-from", Methods::kPost, &LedgerRoutes::TokenTransferFrom);
  add("/api/token/info", Methods::kAny, &LedgerRoutes::TokenInfo);
  add("/api/token/balance", Methods::kAny, &LedgerRoutes::TokenBalance);
  add("/api/token/holders", Methods::kAny, &LedgerRoutes::TokenHolders);
  add("/api/token/list", Methods::kAny, &LedgerRoutes::TokenList);
  add("/api/token/allowance", Methods::kAny, &LedgerRoutes::TokenAllowance);
  add("/api/token/portfolio", Methods::kAny, &LedgerRoutes::TokenPortfolio);
}

}  // namespace zovuduv::api
