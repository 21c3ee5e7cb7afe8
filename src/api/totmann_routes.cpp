/*
 * Serves the view of an address's switch straight from the chain's ledger and turns three POST
 * bodies into ledger transactions. Each POST handler passes Prepare, fills a LedgerTx through
 * Base, adds what its kind needs and hands it to SubmitLedgerTx; Fail or Answer then writes the
 * outcome. The parts that depend on the signer or on a recipient are callbacks (choose_signer,
 * check) that finish the local transaction while it is being submitted. Their refusals travel back
 * as a status and a text, and a default Refusal means go on.
 */
#include "api/totmann_routes.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "api/http.h"
#include "api/wallet_lock.h"
#include "api/wallet_route_util.h"
#include "core/blockchain/blockchain.h"
#include "core/ledger/totmann_ops.h"
#include "core/name_service/name_service.h"
#include "core/transaction/transaction.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::api {
namespace {
namespace totmann {

namespace json = boost::json;
using wallet_internal::FirstNode;
using Refusal = LedgerTx::Refusal;

// 64 << 10 is 65536 bytes; RegisterTotmannRoutes gives this limit to each of the four routes.
constexpr size_t kBodyLimit = size_t{64} << 10;
// Configure and claim pay a fee; Heartbeat passes 0 to Base instead, so keeping a switch alive
// costs nothing.
constexpr uint64_t kConfigureFee = 100'000;
constexpr uint64_t kClaimFee = 100'000;
constexpr std::string_view kLightMode = "Light-Modus: Totmann nicht verfuegbar";
constexpr std::string_view kNoNodes = "Keine Nodes verfuegbar";
constexpr std::string_view kBadBody = "Ungueltiger JSON-Body";
constexpr std::string_view kRefused = "Transaktion abgelehnt (ungueltig oder Duplikat)";
// A claim has its own refusal text because it can also be turned down for a deadline not yet
// reached or a missing switch.
constexpr std::string_view kClaimRefused =
    "Transaktion abgelehnt (Frist nicht erreicht, kein Totmann, oder Duplikat)";
constexpr std::string_view kKeyUnavailable = "Wallet-Schluessel nicht verfuegbar";

// The fields of a request body; false when it is no JSON object or a field has another type.
struct Body {
  std::string node_name;
  std::string beneficiary;
  std::string owner_address;
  std::string password;
  bool enabled = false;
  // Starts as false, so a body that does not parse is refused without further marking.
  bool ok = false;
};
// A missing key is no error: its field keeps the default, and each handler judges later whether it
// needed it. So {"node_name":"alpha"} is accepted with enabled == false, while "enabled":"ja"
// leaves ok false. The chain stops at the first key of a wrong type, so the fields after it are
// not filled; use them only when ok is true.
Body ReadBody(const Request& req) {
  Body b;
  util::Result<json::object> o = util::json::ParseObject(req.body());
  if (!o.ok()) return b;
  b.ok = util::json::GetString(*o, "node_name", &b.node_name).ok() &&
         util::json::GetString(*o, "beneficiary", &b.beneficiary).ok() &&
         util::json::GetString(*o, "owner_address", &b.owner_address).ok() &&
         util::json::GetString(*o, "password", &b.password).ok() &&
         util::json::GetBool(*o, "enabled", &b.enabled).ok();
  return b;
}

class TotmannRoutes {
 public:
  explicit TotmannRoutes(TotmannRouteDeps deps) : deps_(std::move(deps)) {}

  void View(const Request& req, Response& res) const {
    if (deps_.light_mode) return JsonError(res, kLightMode, 501);
    // Trimming and lower-casing come before the empty test, so a parameter of spaces counts as
    // missing and an upper-case address finds the same switch.
    const std::string address = util::AsciiLower(util::TrimAscii(req.QueryValue("address")));
    if (address.empty()) return JsonError(res, "address Parameter fehlt", 400);
    const node::NodePtr n = FirstNode(manager());
    if (!n || n->chain() == nullptr) return JsonError(res, kNoNodes, 503);
    const core::Blockchain& chain = *n->chain();
    // Declared outside the locked block so that the result outlives the lock and the JSON is
    // written after the chain is released.
    core::TotmannInfo info;
    {
      // The ledger may be read only while the chain's mutex is held; a shared lock is enough
      // because nothing is changed.
      util::ReaderLock l(&chain.mu());
      info = core::TotmannInfoForAddress(chain.LedgerLocked(), chain, address);
    }
    JsonResponse(res, info.ToJSON());
  }

  void Configure(const Request& req, Response& res) const {
    Body body;
    if (!Prepare(req, res, &body)) return;
    const bool enabled = body.enabled;
    // Trimmed here because a disabled switch stores this text as it is: " zide.nobody " with
    // enabled false ends up as "zide.nobody", with no lookup at all.
    const std::string beneficiary(util::TrimAscii(body.beneficiary));
    LedgerTx tx = Base(body, core::kTxTotmannConfigure, kConfigureFee, kRefused);
    // The payload names the resolved beneficiary, which needs the signer's address.
    tx.check = [this, &tx, enabled, beneficiary](const core::Blockchain&,
                                                 const std::string& sender) {
      std::string stored = beneficiary;
      // Only an enabled switch needs a beneficiary that resolves. Switching off has to work with
      // an empty text or with a name that no longer exists.
      if (enabled) {
        util::Result<std::string> to = ResolveRecipient(beneficiary);
        if (!to.ok()) return Refusal{400, to.error().message()};
        // Compared after resolving and without regard to case, so the signer's own registered name
        // and an upper-case spelling of the own address are both refused.
        if (util::AsciiLower(*to) == util::AsciiLower(sender)) {
          return Refusal{400, "Beguenstigter darf nicht die eigene Adresse sein"};
        }
        stored = std::move(*to);
      }
      std::string data;
      util::json::Writer w(&data);
      w.BeginObject();
      w.Key("beneficiary");
      w.String(stored);
      w.Key("enabled");
      w.Bool(enabled);
      w.EndObject();
      // Written through the captured reference, so the closure may run only while this handler's
      // tx is alive.
      tx.payload = std::move(data);
      return Refusal{};
    };
    const LedgerTxOutcome out = deps_.wallets->SubmitLedgerTx(tx);
    if (out.status != 200) return Fail(res, out);
    logging::Info(logging::kCatWallet, "Server", "TotmannConfigure von %s", Cut(out.from));
    Answer(res, out);
  }

  void Heartbeat(const Request& req, Response& res) const {
    Body body;
    if (!Prepare(req, res, &body)) return;
    LedgerTx tx = Base(body, core::kTxTotmannHeartbeat, 0, kRefused);
    // A heartbeat carries an empty JSON object as its payload, not an empty string.
    tx.payload = "{}";
    const LedgerTxOutcome out = deps_.wallets->SubmitLedgerTx(tx);
    if (out.status != 200) return Fail(res, out);
    Answer(res, out);
  }

  void Claim(const Request& req, Response& res) const {
    Body body;
    if (!Prepare(req, res, &body)) return;
    LedgerTx tx = Base(body, core::kTxTotmannClaim, kClaimFee, kClaimRefused);
    const std::string owner(util::TrimAscii(body.owner_address));
    // The owner is resolved before the signer, as the recipient of the claim.
    auto pick = std::move(tx.choose_signer);
    tx.choose_signer = [this, &tx, owner, pick](LedgerTx::Signer* s) {
      util::Result<std::string> to = ResolveRecipient(owner);
      // A bad owner is reported before the signer is looked up, so a request with both mistakes
      // answers the owner's error.
      if (!to.ok()) return Refusal{400, to.error().message()};
      if (to->empty()) return Refusal{400, "owner_address ungueltig"};
      // The recipient is set during submission, through the reference to the local tx; the signer
      // is chosen only after that.
      tx.to = std::move(*to);
      return pick(s);
    };
    const LedgerTxOutcome out = deps_.wallets->SubmitLedgerTx(tx);
    if (out.status != 200) return Fail(res, out);
    Answer(res, out);
  }

 private:
  node::Manager* manager() const { return deps_.wallets->manager(); }

  // Light mode, the wallet lock and the body, in this order; false when answered.
  bool Prepare(const Request& req, Response& res, Body* body) const {
    if (deps_.light_mode) {
      JsonError(res, kLightMode, 501);
      return false;
    }
    // Tested before the body is parsed, so locked wallets answer 403 even to broken JSON.
    if (!deps_.lock->IsWalletUnlocked()) {
      JsonError(res, kWalletsLocked, 403);
      return false;
    }
    *body = ReadBody(req);
    if (!body->ok) {
      JsonError(res, kBadBody, 400);
      return false;
    }
    return true;
  }

  // Fills what the three transactions share. The node name is passed on untrimmed, since
  // ChooseSigner matches names exactly. The closure keeps a bare this, which holds because the
  // routes own the handler object.
  LedgerTx Base(const Body& body, std::string_view kind, uint64_t fee,
                std::string_view refused) const {
    LedgerTx tx{.node = body.node_name, .password = body.password, .kind = kind, .fee = fee};
    tx.locked_error = kKeyUnavailable;
    tx.refused_error = refused;
    tx.choose_signer = [this](LedgerTx::Signer* s) { return ChooseSigner(s); };
    return tx;
  }

  // A local node by its exact name, else a standalone wallet by its exact name.
  Refusal ChooseSigner(LedgerTx::Signer* s) const {
    node::Manager* m = manager();
    const std::vector<node::NodePtr> nodes =
        m != nullptr ? m->GetAllNodes() : std::vector<node::NodePtr>{};
    // A missing manager and an empty node list answer alike. Even a standalone wallet stops here,
    // since it needs a node to submit through.
    if (nodes.empty()) return Refusal{400, std::string(kNoNodes)};
    if (util::TrimAscii(s->node).empty()) return Refusal{400, "node_name erforderlich"};
    for (const node::NodePtr& n : nodes) {
      // Nodes are tried before wallets, so a node wins a shared name. The signer is left as it
      // came, without a wallet of its own.
      if (n->name() == s->node) return Refusal{};
    }
    const std::optional<WalletEntry> entry = deps_.wallets->wallets().FindByName(s->node);
    if (!entry) return Refusal{400, util::Format("Node oder Wallet %q nicht gefunden", s->node)};
    util::Result<core::Wallet> w = deps_.wallets->OpenStandalone(*entry);
    if (!w.ok()) return Refusal{400, std::string(kKeyUnavailable)};
    s->wallet.emplace(std::move(*w));
    s->address = entry->address;
    s->source = entry->name;
    // Replaced last: until here s->node is the wallet name that the lookup and its error text use.
    // From now on it names the first node, which takes the transaction for the wallet.
    s->node = nodes.front()->name();
    return Refusal{};
  }

  // A registered name through the name registry, else an address or payment URI.
  util::Result<std::string> ResolveRecipient(std::string_view text) const {
    const std::string trimmed(util::TrimAscii(text));
    if (trimmed.empty()) return util::Error("Empfaenger fehlt");
    std::string candidate = trimmed;
    // Only a text in the form of a name needs a chain. A plain address resolves even when no node
    // has one.
    if (core::IsNameZide(trimmed)) {
      const core::Blockchain* chain = AnyChain();
      if (chain == nullptr) return util::Error("Name-Service nicht verfuegbar");
      {
        // The lock covers just the lookup; the name is copied into candidate, and an empty answer
        // means it is not registered.
        util::ReaderLock l(&chain->mu());
        candidate = chain->LedgerLocked().name_reg.Resolve(trimmed);
      }
      if (candidate.empty()) return util::Error(util::Format("Name '%s' nicht gefunden", trimmed));
    }
    // Both paths end here, so a registry answer is checked like typed input. A payment URI such as
    // "zovuduv:ZIDE...?amount=2" yields the bare address, and its amount is ignored.
    ZV_ASSIGN_OR_RETURN(ZovuduvRecipient r, NormalizeZovuduvRecipient(candidate));
    return std::move(r.address);
  }

  // Nodes without a chain are passed over; null means that no node has one.
  const core::Blockchain* AnyChain() const {
    node::Manager* m = manager();
    if (m == nullptr) return nullptr;
    for (const node::NodePtr& n : m->GetAllNodes()) {
      if (n->chain() != nullptr) return n->chain();
    }
    return nullptr;
  }

  // Shortens an address for the log: 17 or more characters become the first 16 and "...", while
  // exactly 16 stay whole.
  static std::string Cut(const std::string& address) {
    return address.size() > 16 ? address.substr(0, 16) + "..." : address;
  }

  static void Fail(Response& res, const LedgerTxOutcome& out) {
    // The recipe's signing text, in this group's spelling.
    constexpr std::string_view kSignPrefix = "signieren fehlgeschlagen: ";
    // Only the first letter changes: "signieren fehlgeschlagen: x" is answered as "Signieren
    // fehlgeschlagen: x". The prefix counts only with status 500; other outcomes pass through
    // unchanged.
    if (out.status == 500 && out.error.starts_with(kSignPrefix)) {
      return JsonError(res, "Signieren fehlgeschlagen: " + out.error.substr(kSignPrefix.size()),
                       500);
    }
    JsonError(res, out.error, out.status);
  }

  static void Answer(Response& res, const LedgerTxOutcome& out) {
    json::object o;
    o["success"] = true;
    o["tx_hash"] = out.tx.hash;
    JsonResponse(res, wallet_internal::EncodeOrdered(o));
  }

  // Const after construction, so concurrent handlers read it without a lock.
  const TotmannRouteDeps deps_;
};

}  // namespace totmann
}  // namespace

void RegisterTotmannRoutes(Router* router, TotmannRouteDeps deps) {
  // One handler object serves the four routes; each keeps a share of it, so it lives as long as
  // the last route.
  auto h = std::make_shared<const totmann::TotmannRoutes>(std::move(deps));
  auto add = [&](std::string path, Methods methods,
                 void (totmann::TotmannRoutes::*fn)(const Request&, Response&) const) {
    Route r =
        MemberRoute<totmann::TotmannRoutes>(std::move(path), methods, h, fn, totmann::kBodyLimit);
    r.json_body = false;  // a bad body answers this group's own text
    // The POST routes take a password in the body and are marked for it; the view takes none.
    r.hashes_passwords = methods == Methods::kPost;
    router->Handle(std::move(r));
  };
  add("/api/wallet/totmann", Methods::kGet, &totmann::TotmannRoutes::View);
  add("/api/wallet/totmann/configure", Methods::kPost, &totmann::TotmannRoutes::Configure);
  add("/api/wallet/totmann/heartbeat", Methods::kPost, &totmann::TotmannRoutes::Heartbeat);
  add("/api/wallet/totmann/claim", Methods::kPost, &totmann::TotmannRoutes::Claim);
}

}  // namespace zovuduv::api
