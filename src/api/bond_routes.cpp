/*
 * Serves the HTTP endpoints for bonds: listing them, creating and dissolving them, and asking
 * other nodes' owners to provide one. Creating and dissolving go through a ledger transaction
 * whose check callback holds the bond rules and fills in the amount, while the wallet service
 * submits it. Asking for a bond writes no transaction: the request goes to the node manager and
 * then out to peers, and the open ones are read back from the first local node's bond manager.
 * Bond data sits in each chain's ledger and is touched under that chain's mutex, as a reader for
 * lookups and as a writer for pending requests.
 */
#include "api/bond_routes.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/http.h"
#include "api/wallet_lock.h"
#include "api/wallet_route_util.h"
#include "core/blockchain/blockchain.h"
#include "core/bond/bond.h"
#include "core/transaction/transaction.h"
#include "core/wallet/address.h"
#include "logging/logger.h"
#include "network/messages.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/sync.h"

namespace zovuduv::api {

// Turns the amount typed by a user into zivi, or an error text that Create passes on with status
// 400. NaN and infinity are refused first, because neither could be converted to an integer. There
// is no upper bound here; Create compares the result with the sender's free balance.
util::Result<uint64_t> BondAmountZivi(double zide) {
  if (!std::isfinite(zide)) return util::Error(std::string(kInvalidAmount));
  // Fractions of a zivi are cut before the comparison, so rounding can't lift an amount to the
  // minimum: with a minimum of M zivi, M - 0.5 becomes M - 1 and is refused.
  const double zivi = std::trunc(zide * wallet_internal::kZivi);
  if (zivi < static_cast<double>(core::kMinBondZivi)) {
    return util::Errorf("Mindestbetrag: %.0f ZIDE", wallet_internal::ZideOf(core::kMinBondZivi));
  }
  // Within the supply, the double has an unsigned value.
  return ZideToZivi(zide);
}

namespace {
namespace bond {

namespace json = boost::json;
using wallet_internal::AnswerSorted;
using wallet_internal::FirstNode;
using wallet_internal::LooseBody;
using wallet_internal::RecordValue;
using wallet_internal::Short16;
using wallet_internal::ZideOf;
using Refusal = LedgerTx::Refusal;

// 64 * 1024 = 65536 bytes, applied to each route registered below.
constexpr size_t kBondBodyLimit = size_t{64} << 10;
constexpr std::string_view kServerComponent = "Server";
constexpr std::string_view kNoNodes = "Keine Nodes verfuegbar";
constexpr std::string_view kBondRefused = "Bond-TX abgelehnt";
constexpr std::string_view kUnbondRefused = "Unbond-TX abgelehnt";
constexpr std::string_view kSignFailed = "Signieren fehlgeschlagen";
constexpr std::string_view kNoCandidate = "candidate_address erforderlich";
constexpr std::string_view kBadCandidate = "candidate_address ungueltig";
constexpr std::string_view kSelfBond = "Kann nicht fuer sich selbst bonden";
constexpr std::string_view kNoBond = "Bond nicht gefunden";
constexpr std::string_view kNotBonder = "Nur der Bonder kann den Bond aufloesen";
constexpr std::string_view kAlreadyEnough = "Balance bereits ausreichend fuer Promotion";
constexpr std::string_view kMessageTooLong = "Nachricht zu lang (max. 256 Bytes)";
constexpr std::string_view kNoOwnRequest = "Kein offener Bond-Request fuer diesen Node gefunden";

// The figures the dashboard shows beside the bonds.
constexpr int kPromotionMinZide = 50;
// These figures are only reported by Status. Create and AskForBonds decide by
// core::kMinEffectiveBalanceZivi, so an edit here changes the display and no rule in this code.
constexpr int kValidatorMinZide = 10;
constexpr int kAutoUnbondOwnMinZide = 12;
constexpr int kAutoUnbondFeePercent = 2;

// An empty list becomes JSON null, not []. Clients have to expect both forms; the count sent
// beside each list is 0 in that case.
json::value RecordList(const std::vector<core::BondRecord>& records) {
  if (records.empty()) return nullptr;
  json::array list;
  for (const core::BondRecord& r : records) list.push_back(RecordValue(r));
  return list;
}

// The null test on the host has to come before its peer table is read. A node without a host or
// protocol counts as having no peers, so Broadcast skips it.
bool HasPeers(const node::Node& n) {
  network::NodeHost* host = n.host();
  return host != nullptr && n.protocol() != nullptr && host->tables().PeerCount() > 0;
}

// One const instance serves all the routes. Its own members don't change after construction, so
// handlers share no state through it; what changes lives in the chains and the manager. The
// wallets and lock pointers in the deps are used without a null test and must be set, while the
// clock may be null.
class BondRoutes {
 public:
  // Relies on deps_ being declared before clock_: members are initialised in declaration order, so
  // clock_ reads the filled deps_ and not the parameter that was just moved from. Swapping the two
  // declarations would break this.
  explicit BondRoutes(BondRouteDeps deps)
      : deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : &util::GetClock()) {}

  // Gives two different answers: the balances and bonds of one address when the query names one,
  // otherwise the active bonds of the whole chain plus the fixed figures. Both come from the first
  // node, and without a chain there the answer is 503.
  void Status(const Request& req, Response& res) const {
    const node::NodePtr first = FirstNode(manager());
    core::Blockchain* chain = first ? first->chain() : nullptr;
    if (chain == nullptr) return JsonError(res, kNoNodes, 503);
    const core::Blockchain& view = *chain;
    json::object o;
    if (const std::string address = req.QueryValue("address"); !address.empty()) {
      std::vector<core::BondRecord> received;
      std::vector<core::BondRecord> given;
      {
        // The records are copied out under the reader lock, and the JSON is built after its
        // release, so a long list doesn't hold up writers.
        util::ReaderLock l(&view.mu());
        const core::BondManager& bonds = view.LedgerLocked().bond_mgr;
        received = bonds.GetBondsForCandidate(address);
        given = bonds.GetBondsByBonder(address);
      }
      const uint64_t bonded_for = chain->GetBondedForBalance(address);
      const uint64_t own = chain->GetOwnBalance(address);
      o["address"] = address;
      o["bonded_for_zivi"] = bonded_for;
      o["bonded_for_zide"] = ZideOf(bonded_for);
      o["effective_balance"] = ZideOf(chain->GetEffectiveBalance(address));
      o["own_balance_zide"] = ZideOf(own);
      o["free_balance_zide"] = ZideOf(chain->GetFreeBalance(address));
      o["bonds_received_count"] = received.size();
      o["bonds_given_count"] = given.size();
      o["bonds_received"] = RecordList(received);
      o["bonds_given"] = RecordList(given);
      return AnswerSorted(res, o);
    }
    std::vector<core::BondRecord> active;
    // Optional so that "not asked for" differs from "asked for and empty": the first leaves both
    // history fields out, the second sends a count of 0 and a null list.
    std::optional<std::vector<core::BondRecord>> history;
    {
      util::ReaderLock l(&view.mu());
      const core::BondManager& bonds = view.LedgerLocked().bond_mgr;
      active = bonds.GetAllActiveBonds();
      // Only the exact text "1" turns the history on; "true" or "01" does not.
      if (req.QueryValue("history") == "1") {
        history = bonds.GetInactiveBondsHistory(kBondHistoryShown);
      }
    }
    o["total_bonds"] = active.size();
    o["bonds"] = RecordList(active);
    o["chain_height"] = chain->GetHeight();
    o["promotion_min_zide"] = kPromotionMinZide;
    o["validator_min_zide"] = kValidatorMinZide;
    o["auto_unbond_own_min_zide"] = kAutoUnbondOwnMinZide;
    o["auto_unbond_fee_percent"] = kAutoUnbondFeePercent;
    o["unbonding_period_blocks"] = core::kUnbondingPeriodBlocks;
    if (history) {
      o["bond_history_count"] = history->size();
      o["bond_history"] = RecordList(*history);
    }
    AnswerSorted(res, o);
  }

  // Prepares a bond transaction and leaves the rules that need the sender to tx.check. The
  // callback captures locals by reference and writes tx.amount and candidate_effective, so it may
  // only run while this call is active.
  void Create(const Request& req, Response& res) const {
    if (!deps_.lock->IsWalletUnlocked()) return JsonError(res, kWalletsLocked, 403);
    const LooseBody body(req.body());
    const double amount = body.Number("amount");
    const std::string raw_candidate = body.Text("candidate_address");
    // Trimmed and lower-cased once, so that the format test, the self-bond comparison, the ledger
    // lookups and the transaction's recipient all use the same spelling.
    const std::string candidate = util::AsciiLower(util::TrimAscii(raw_candidate));
    LedgerTx tx = Signed(body, core::kTxBond, kBondRefused);
    // The fee is fixed here and not taken from the body.
    tx.fee = core::kBondFeeZivi;
    tx.to = candidate;
    uint64_t candidate_effective = 0;
    // A default Refusal means accepted; any other carries the HTTP status and text. The tests that
    // need only the input come first, then those that need the sender, then the ones that read
    // balances and bonds.
    tx.check = [&](const core::Blockchain& chain, const std::string& sender) {
      util::Result<uint64_t> zivi = BondAmountZivi(amount);
      if (!zivi.ok()) return Refusal{400, zivi.error().message()};
      tx.amount = *zivi;
      if (candidate.empty()) return Refusal{400, std::string(kNoCandidate)};
      // A typo would lock the coins for the whole unbonding period.
      if (!core::IsZideAddressFormat(candidate)) return Refusal{400, std::string(kBadCandidate)};
      if (candidate == sender) return Refusal{400, std::string(kSelfBond)};
      const uint64_t free = chain.GetFreeBalance(sender);
      // The first comparison protects the unsigned subtraction in the second. With 50 free and a
      // bond of 60, 50 - 60 would wrap to a huge number and pass the fee test. With 100 free, a
      // bond of 99 and a fee of 2, only 1 is left, so the bond is refused.
      if (free < *zivi || free - *zivi < core::kBondFeeZivi) {
        return Refusal{400, util::Format("Nicht genuegend freies Guthaben: %.2f ZIDE (benoetigt: "
                                         "%.2f Bond + %.2f Fee)",
                                         ZideOf(free), amount, ZideOf(core::kBondFeeZivi))};
      }
      candidate_effective = chain.GetEffectiveBalance(candidate);
      size_t received = 0;
      size_t given = 0;
      {
        util::ReaderLock l(&chain.mu());
        const core::BondManager& bonds = chain.LedgerLocked().bond_mgr;
        received = bonds.GetBondsForCandidate(candidate).size();
        given = bonds.GetBondsByBonder(sender).size();
      }
      // A candidate exactly at the threshold already counts as sufficient. This is the one 409 in
      // the check; the other refusals use 400.
      if (candidate_effective >= core::kMinEffectiveBalanceZivi) {
        return Refusal{409, util::Format("Kandidat hat bereits ausreichend EffectiveBalance (%.2f "
                                         "ZIDE, %d aktive Bonds). Weiterer Bond nicht noetig.",
                                         ZideOf(candidate_effective), received)};
      }
      // Counts the bonds the sender has already given, without the new one. With a limit of N, the
      // Nth bond still goes through (N - 1 given) and the next is refused.
      if (given >= static_cast<size_t>(kMaxActiveBondsPerBonder)) {
        return Refusal{
            400, util::Format("Maximum %d aktive Bonds pro Bonder", kMaxActiveBondsPerBonder)};
      }
      return Refusal{};
    };
    const LedgerTxOutcome out = deps_.wallets->SubmitLedgerTx(tx);
    if (out.status != 200) return JsonError(res, out.error, out.status);
    logging::Info(logging::kCatAPI, kServerComponent, "Bond erstellt: %s → %s (%.2f ZIDE, TX: %s)",
                  Short16(out.from), Short16(candidate), amount, Short16(out.tx.hash));
    json::object o;
    o["success"] = true;
    o["tx_hash"] = out.tx.hash;
    o["bonder"] = out.from;
    o["candidate"] = candidate;
    o["amount"] = amount;
    // Constant, because a candidate that already has enough was refused with 409 before this
    // point.
    o["already_sufficient"] = false;
    // The balance as the check read it, before submission, so the new bond is not included.
    o["candidate_balance_zide"] = ZideOf(candidate_effective);
    o["message"] =
        util::Format("Bond ueber %.2f ZIDE fuer %s erstellt", amount, Short16(candidate));
    AnswerSorted(res, o);
  }

  // Dissolves a bond named by its transaction hash. The amount is taken from the ledger's record
  // and never from the request, so the caller can't choose how much is released.
  void Unbond(const Request& req, Response& res) const {
    if (!deps_.lock->IsWalletUnlocked()) return JsonError(res, kWalletsLocked, 403);
    const LooseBody body(req.body());
    const std::string bond_hash = body.Text("bond_tx_hash");
    LedgerTx tx = Signed(body, core::kTxUnbond, kUnbondRefused);
    // The coins go back to the signing address, so no recipient is set here; the check makes sure
    // that this address is the bonder.
    tx.to_sender = true;
    tx.fee = 0;
    tx.payload = bond_hash;  // the bond's hash as plain text, as the ledger reads it
    tx.check = [&](const core::Blockchain& chain, const std::string& sender) {
      std::optional<core::BondRecord> bond;
      core::CanUnbondAnswer can;
      // Read before the lock scope below. The handlers call the chain's balance and height getters
      // outside their own mu() scopes; keep to that when adding more.
      const uint64_t height = chain.GetHeight();
      {
        util::ReaderLock l(&chain.mu());
        const core::BondManager& bonds = chain.LedgerLocked().bond_mgr;
        // The record is held by value in the optional, so the tests below can use it once the lock
        // is gone. CanUnbond is asked in the same scope, so both answers describe the same ledger
        // state.
        bond = bonds.FindBondByTxHash(bond_hash);
        if (bond) can = bonds.CanUnbond(bond_hash, height);
      }
      // The order matters: the bond must exist before its bonder is read, and `can` is only filled
      // when a bond was found. Someone who isn't the bonder gets 403 and doesn't learn whether the
      // bond could be dissolved yet.
      if (!bond) return Refusal{404, std::string(kNoBond)};
      if (bond->bonder != sender) return Refusal{403, std::string(kNotBonder)};
      if (!can.ok) return Refusal{400, can.message};
      tx.amount = bond->amount;
      return Refusal{};
    };
    const LedgerTxOutcome out = deps_.wallets->SubmitLedgerTx(tx);
    if (out.status != 200) return JsonError(res, out.error, out.status);
    const double zide = ZideOf(out.tx.amount);
    logging::Info(logging::kCatAPI, kServerComponent, "Unbond: %s (%.2f ZIDE, Bond-TX: %s)",
                  Short16(out.from), zide, Short16(bond_hash));
    json::object o;
    o["success"] = true;
    o["tx_hash"] = out.tx.hash;
    o["amount_zide"] = zide;
    o["message"] =
        util::Format("Bond aufgeloest: %.2f ZIDE zurueck an %s", zide, Short16(out.from));
    AnswerSorted(res, o);
  }

  // Announces that a local node needs bonds to reach the effective balance threshold. Nothing is
  // signed, so it takes no password and doesn't look at the wallet lock. Having no peers is no
  // error for the caller: Broadcast logs a warning and the answer still reports success.
  void AskForBonds(const Request& req, Response& res) const {
    const LooseBody body(req.body());
    const std::string node_name = body.Text("node_name");
    const std::string message = body.Text("message");
    node::Manager* m = manager();
    if (m == nullptr) return JsonError(res, kNoNodes, 503);
    util::Result<node::NodePtr> found = m->GetNode(node_name);
    if (!found.ok()) return JsonError(res, found.error().message(), 404);
    const node::NodePtr& node = *found;
    if (node->chain() == nullptr) return JsonError(res, kNoNodes, 503);
    // Peers drop a longer one; it would stay on this machine.
    if (message.size() > node::kMaxBondRequestMessageBytes) {
      return JsonError(res, kMessageTooLong, 400);
    }
    const std::string address = node->address();
    const uint64_t effective = node->chain()->GetEffectiveBalance(address);
    // Also guards the unsigned subtraction below: past this line the threshold is strictly larger.
    // With a threshold of 50 and an effective balance of 37, 13 is requested, and the result is
    // never 0.
    if (effective >= core::kMinEffectiveBalanceZivi) return JsonError(res, kAlreadyEnough, 400);
    core::BondRequest request;
    request.candidate_address = address;
    request.candidate_name = node->name();
    request.amount_needed = core::kMinEffectiveBalanceZivi - effective;
    request.timestamp = clock_->UnixSeconds();
    request.message = message;
    // The manager gets the request before any peer does.
    m->RedistributeBondRequest(request, node->name());
    Broadcast(*m, node, request);
    const double needed = ZideOf(request.amount_needed);
    logging::Info(logging::kCatAPI, kServerComponent,
                  "Bond-Request gesendet: %s benoetigt %.2f ZIDE", Short16(address), needed);
    json::object o;
    o["success"] = true;
    o["needed_zide"] = needed;
    o["candidate"] = address;
    o["message"] = util::Format("Bond-Request gesendet: %.2f ZIDE benoetigt", needed);
    AnswerSorted(res, o);
  }

  // Lists the open requests as the first local node knows them. Without any node the list is [],
  // while with a node but nothing pending it is null; the count is 0 in both cases.
  void Requests(const Request&, Response& res) const {
    json::object o;
    node::Manager* m = manager();
    const std::vector<node::NodePtr> nodes =
        m != nullptr ? m->GetAllNodes() : std::vector<node::NodePtr>{};
    if (nodes.empty()) {
      o["requests"] = json::array();
      o["count"] = 0;
      return AnswerSorted(res, o);
    }
    const std::vector<core::BondRequest> pending = Pending(*nodes.front());
    json::array list;
    for (const core::BondRequest& r : pending) {
      json::object e;
      e["candidate_address"] = r.candidate_address;
      e["candidate_name"] = r.candidate_name;
      e["amount_needed_zivi"] = r.amount_needed;
      e["amount_needed_zide"] = ZideOf(r.amount_needed);
      e["timestamp"] = r.timestamp;
      e["message"] = r.message;
      // Each entry is sorted on its own before it joins the array.
      list.push_back(wallet_internal::Sorted(e));
    }
    o["count"] = pending.size();
    o["requests"] = pending.empty() ? json::value(nullptr) : json::value(std::move(list));
    AnswerSorted(res, o);
  }

  // Withdraws the request of the named local node. Whether one is open is judged by the first
  // node's list, as in Requests, but the removal goes through the chains of all local nodes.
  void CancelRequest(const Request& req, Response& res) const {
    const LooseBody body(req.body());
    node::Manager* m = manager();
    if (m == nullptr) return JsonError(res, kNoNodes, 503);
    util::Result<node::NodePtr> found = m->GetNode(body.Text("node_name"));
    if (!found.ok()) return JsonError(res, found.error().message(), 404);
    const std::string address = (*found)->address();
    const std::vector<node::NodePtr> nodes = m->GetAllNodes();
    bool open = false;
    if (!nodes.empty()) {
      for (const core::BondRequest& r : Pending(*nodes.front())) {
        open = open || r.candidate_address == address;
      }
    }
    if (!open) return JsonError(res, kNoOwnRequest, 404);
    // Peers are not told: the request ends there by its age.
    for (const node::NodePtr& n : nodes) {
      core::Blockchain* chain = n->chain();
      if (chain == nullptr) continue;
      // Removal changes the ledger's bond manager, so it needs the writer lock. The lock lives for
      // one loop pass, which means two chains are never locked at once here.
      util::WriterLock l(&chain->mu());
      chain->LedgerLocked().bond_mgr.RemoveRequest(address);
    }
    logging::Info(logging::kCatAPI, kServerComponent, "Bond-Request storniert: %s (%s)",
                  (*found)->name(), Short16(address));
    json::object o;
    o["success"] = true;
    o["message"] = util::Format("Bond-Request fuer %s storniert", Short16(address));
    AnswerSorted(res, o);
  }

 private:
  // Fetched anew on each call and may be null, so handlers test it before calling into it.
  node::Manager* manager() const { return deps_.wallets->manager(); }

  // The common part of the two signed kinds: the node, the password (refused with 403 on these
  // routes), the texts.
  static LedgerTx Signed(const LooseBody& body, std::string_view kind,
                         std::string_view refused_error) {
    LedgerTx tx{.node = body.Text("node_name"), .password = body.Text("password"), .kind = kind};
    tx.locked_error = kWalletsLocked;
    tx.refused_error = refused_error;
    // Create and Unbond use 403 for locked wallets too, so only the error text tells a client the
    // two cases apart.
    tx.wrong_password_status = 403;
    tx.sign_error = kSignFailed;
    return tx;
  }

  // The pending requests of `n`'s bond manager (which drops the expired ones); none without a
  // chain.
  static std::vector<core::BondRequest> Pending(const node::Node& n) {
    core::Blockchain* chain = n.chain();
    if (chain == nullptr) return {};
    // A writer lock although this looks like a read: dropping expired requests modifies the bond
    // manager, which must not happen beside readers.
    util::WriterLock l(&chain->mu());
    return chain->LedgerLocked().bond_mgr.GetPendingRequests();
  }

  // Out from every local node with connected peers, then one notification: from the requesting
  // node when it has peers, else from the first node that sent.
  static void Broadcast(node::Manager& m, const node::NodePtr& requester,
                        const core::BondRequest& request) {
    node::NodePtr notifier;
    for (const node::NodePtr& n : m.GetAllNodes()) {
      if (!HasPeers(*n)) continue;
      n->BroadcastBondRequest(request);
      // Takes the first sender, then lets the requester replace it. For nodes A, B and C with B
      // asking, A is taken, B replaces it and C changes nothing; if B has no peers it was skipped
      // above and A stays.
      if (!notifier || n == requester) notifier = n;
    }
    if (!notifier) {
      logging::Warn(logging::kCatAPI, kServerComponent,
                    "Bond-Request: kein P2P-Node mit Peers verfuegbar");
      return;
    }
    // A view, not a copy: it must not outlive the request, which the caller keeps alive for the
    // whole call.
    const std::string_view short_address = Short16(request.candidate_address);
    network::NotificationPayload note;
    // Built from the shortened address and the request's second, so repeating the same request
    // yields the same id.
    note.id = util::Format("bond-req-%s-%d", short_address, request.timestamp);
    note.level = "info";
    note.category = "network";
    note.title = "Bond-Request";
    note.message =
        util::Format("%s (%s) benoetigt %.2f ZIDE fuer Validator-Promotion", request.candidate_name,
                     short_address, ZideOf(request.amount_needed));
    note.source = request.candidate_name;
    note.timestamp = request.timestamp;
    notifier->BroadcastNotification(note);
  }

  const BondRouteDeps deps_;
  util::Clock* const clock_;
};

}  // namespace bond
}  // namespace

// Binds the paths to one shared handler object. The router must not be null, since it is used
// directly.
void RegisterBondRoutes(Router* router, BondRouteDeps deps) {
  auto routes = std::make_shared<const bond::BondRoutes>(std::move(deps));
  auto add = [&](std::string path, Methods methods,
                 void (bond::BondRoutes::*fn)(const Request&, Response&) const, bool hashes) {
    Route r = MemberRoute(std::move(path), methods, routes, fn, bond::kBondBodyLimit);
    // Set for Create and Unbond, the two handlers that read a password from the body.
    r.hashes_passwords = hashes;
    // A body that does not decode leaves the fields empty; the handlers refuse what is missing.
    r.json_body = false;
    router->Handle(std::move(r));
  };
  // The two listing routes accept any method; those that submit, announce or withdraw something
  // accept only POST.
  add("/api/bond/status", Methods::kAny, &bond::BondRoutes::Status, false);
  add("/api/bond/create", Methods::kPost, &bond::BondRoutes::Create, true);
  add("/api/bond/unbond", Methods::kPost, &bond::BondRoutes::Unbond, true);
  add("/api/bond/request", Methods::kPost, &bond::BondRoutes::AskForBonds, false);
  add("/api/bond/requests", Methods::kAny, &bond::BondRoutes::Requests, false);
  add("/api/bond/cancel-request", Methods::kPost, &bond::BondRoutes::CancelRequest, false);
}

}  // namespace zovuduv::api
