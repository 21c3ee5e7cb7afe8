// The wallet routes beside the send: list, balance, history, pending, the standalone wallets
// (create, rename, delete, key export, the two test routes), the registry view, the bootstrap
// candidate flag and the local send history.

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/api_util.h"
#include "api/wallet_lock.h"
#include "api/wallet_route_util.h"
#include "api/wallet_send.h"
#include "config/emission.h"
#include "core/blockchain/blockchain.h"
#include "core/did/did.h"
#include "core/name_service/name_service.h"
#include "core/wallet/wallet.h"
#include "logging/logger.h"
#include "node/instance/wallet_backup.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using internal::BodyObject;
using internal::Encode;
using internal::Text;
using wallet_internal::EncodeOrdered;
using wallet_internal::FirstNode;
using wallet_internal::HighestChainNode;
using wallet_internal::kWrongPassword;
using wallet_internal::RecordValue;
using wallet_internal::Sorted;
using wallet_internal::ZideOf;

constexpr std::string_view kBadRequest = "Ungueltiger Request";
// Only reported to the client; the entries listed are not cut to this number here.
constexpr int kRegistryMaxSize = 40;
constexpr std::string_view kKeyWarning =
    "ACHTUNG: Dieser Private Key gibt vollen Zugriff auf diese Wallet. Niemals teilen! Sicher "
    "aufbewahren!";

// The body as an object, or none when it does not decode.
std::optional<json::object> StrictBody(const Request& req) {
  auto o = util::json::ParseObject(req.body());
  if (!o.ok()) return std::nullopt;
  return std::move(*o);
}

// The whole trimmed text must be a decimal number that fits 64 bits. "12x" fails because parsing
// stops before the end, and so do an empty text, a leading "+" and an overflow. After a failure
// *out may already hold a partial value such as 12, so callers must set it again.
bool ParseInt(std::string_view text, int64_t* out) {
  text = util::TrimAscii(text);
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The same wording the manager uses for an unknown node, for the paths where there is no manager
// to ask.
std::string NodeNotFound(std::string_view name) {
  return util::Format("node '%s' nicht gefunden", name);
}

// Takes the chain's reader lock itself, so call it without holding that lock.
bool HoldsTokens(const core::Blockchain& chain, const std::string& address) {
  util::ReaderLock l(&chain.mu());
  return !chain.TokensLocked().GetTokensForAddress(address).empty();
}

// The name and identity keys of `address` on `chain`, into the view `v`.
void AddNameAndIdentity(const core::Blockchain* chain, const std::string& address,
                        json::object* v) {
  // Without a chain the view stays as it is, so the keys are absent rather than empty.
  if (chain == nullptr) return;
  std::string name;
  std::optional<core::DIDDocument> doc;
  {
    // One lock covers both lookups, so name and identity come from the same ledger state. They are
    // copied out, and the JSON is built after the lock is gone.
    util::ReaderLock l(&chain->mu());
    name = chain->LedgerLocked().name_reg.ReverseLookup(address);
    doc = chain->LedgerLocked().did_reg.GetByAddress(address);
  }
  // The registry keeps the name without its prefix: "alice" is shown as "zide.alice".
  if (!name.empty()) (*v)["zide_name"] = "zide." + name;
  // A missing or inactive identity adds no did_ keys at all, so clients do not see did_active as
  // false.
  if (!doc || !doc->active()) return;
  (*v)["did_active"] = true;
  (*v)["did_display_name"] = doc->display_name;
  (*v)["did_bio"] = doc->bio;
  (*v)["did_website"] = doc->website;
  (*v)["did_avatar_url"] = doc->avatar_url;
  (*v)["did_public_note"] = doc->public_note;
  (*v)["did_node_operator"] = doc->node_operator;
  (*v)["did_attestation_count"] = doc->attestations.size();
  // An empty list goes out as null, not as [].
  json::array atts;
  for (const core::DIDAttestationDoc& a : doc->attestations) atts.push_back(RecordValue(a));
  (*v)["did_attestations"] = atts.empty() ? json::value(nullptr) : json::value(std::move(atts));
}

}  // namespace

// Lists the nodes' wallets first and the standalone ones after them, with balances from the
// highest chain so that all rows refer to the same height. Light mode has its own answer.
void WalletService::HandleList(const Request&, Response& res) {
  if (deps_.light_mode) return HandleListLight(res);
  const node::NodePtr top = HighestChainNode(deps_.manager);
  const core::Blockchain* chain = top ? top->chain() : nullptr;
  json::array views;
  if (deps_.manager != nullptr) {
    for (const node::NodePtr& n : deps_.manager->GetAllNodes()) {
      // Without a highest chain each node falls back to its own, and with neither the balance is
      // 0.
      const core::Blockchain* c = chain != nullptr ? chain : n->chain();
      const std::string address = n->address();
      const std::string display = n->display_name();
      const uint64_t balance = c != nullptr ? c->GetBalance(address) : 0;
      json::object v;
      // A node "alpha" without a display name is shown as "Node alpha"; display_name itself stays
      // empty.
      v["name"] = display.empty() ? "Node " + n->name() : display;
      v["address"] = address;
      v["display_name"] = display;
      v["balance_zivi"] = balance;
      v["balance_zide"] = ZideOf(balance);
      v["type"] = "node";
      v["node_name"] = n->name();
      v["node_role"] = n->role();
      v["effective_balance_zide"] = ZideOf(c != nullptr ? c->GetEffectiveBalance(address) : 0);
      AddNameAndIdentity(chain, address, &v);
      views.push_back(Sorted(v));
    }
  }
  for (const WalletEntry& e : wallets_.List()) {
    // A standalone wallet has no chain of its own to fall back on, so without a highest chain it
    // shows 0.
    const uint64_t balance = chain != nullptr ? chain->GetBalance(e.address) : 0;
    json::object v;
    v["name"] = e.name;
    v["address"] = e.address;
    v["balance_zivi"] = balance;
    v["balance_zide"] = ZideOf(balance);
    v["type"] = "standalone";
    AddNameAndIdentity(chain, e.address, &v);
    views.push_back(Sorted(v));
  }
  json::object o;
  // Must be read before the next statement moves the array away.
  o["count"] = views.size();
  o["wallets"] = views.empty() ? json::value(nullptr) : json::value(std::move(views));
  JsonResponse(res, EncodeOrdered(o));
}

// When LightForward returns true it has already written the answer. Otherwise the balance comes
// from the named node's own chain, which may lag behind the highest chain that HandleList reads.
void WalletService::HandleBalance(const Request& req, Response& res) {
  if (LightForward(req, res)) return;
  const std::string name = req.QueryValue("name");
  // No manager is reported like an unknown node, so the client gets a 404 either way.
  if (deps_.manager == nullptr) return JsonError(res, NodeNotFound(name), 404);
  util::Result<node::NodePtr> n = deps_.manager->GetNode(name);
  if (!n.ok()) return JsonError(res, n.error().message(), 404);
  const core::Blockchain* chain = (*n)->chain();
  // A node without a chain answers 200 with a balance of 0.
  const uint64_t balance = chain != nullptr ? chain->GetBalance((*n)->address()) : 0;
  json::object o;
  o["address"] = (*n)->address();
  o["balance_zide"] = ZideOf(balance);
  o["balance_zivi"] = balance;
  JsonResponse(res, Encode(o));
}

// Returns one page of an address's transactions from the highest chain, with its balance. The
// address does not have to belong to a local wallet.
void WalletService::HandleHistory(const Request& req, Response& res) {
  const std::string address = req.QueryValue("address");
  if (address.empty()) return JsonError(res, "address Parameter fehlt", 400);
  const node::NodePtr top = HighestChainNode(deps_.manager);
  if (!top) return JsonError(res, "Keine Nodes verfuegbar", 503);
  int64_t limit = 0;
  // A missing, malformed, zero or negative limit becomes 50. 9000 is cut to 5000 below, but a
  // number too large for 64 bits fails to parse and so becomes 50 as well.
  if (!ParseInt(req.QueryValue("limit"), &limit) || limit <= 0) limit = 50;
  if (limit > 5000) limit = 5000;
  int64_t offset = 0;
  // Bad or negative offsets start at the first entry instead of failing the request.
  if (!ParseInt(req.QueryValue("offset"), &offset) || offset < 0) offset = 0;
  const core::TxHistoryPage page = top->chain()->GetTransactionHistoryPaged(address, offset, limit);
  const uint64_t balance = top->chain()->GetBalance(address);
  json::array list;
  for (const core::TxHistoryEntry& e : page.entries) list.push_back(RecordValue(e));
  json::object o;
  o["address"] = address;
  o["balance_zide"] = ZideOf(balance);
  o["balance_zivi"] = balance;
  o["has_more"] = page.has_more;
  o["limit"] = limit;
  o["offset"] = offset;
  // An address without transactions on this page gets null, not [].
  o["transactions"] = list.empty() ? json::value(nullptr) : json::value(std::move(list));
  // Counts the entries of this page, not the address's whole history; has_more tells whether to
  // ask again.
  o["tx_count"] = page.entries.size();
  JsonResponse(res, EncodeOrdered(o));
}

// Shows the first node's pool, not that of the highest chain, and asks it for 100 transactions.
// Without a node or chain the answer is still 200, with an empty list and nothing burned.
void WalletService::HandlePending(const Request&, Response& res) {
  const node::NodePtr first = FirstNode(deps_.manager);
  json::array list;
  uint64_t burned = 0;
  if (first && first->chain() != nullptr) {
    for (const core::Transaction& tx : first->chain()->Pool().GetTransactions(100)) {
      json::object v;
      v["amount_zide"] = tx.AmountInZide();
      v["amount_zivi"] = tx.amount;
      // What the sender pays in total: an amount of 2 with a fee of 0.5 gives 2.5.
      v["brutto_zide"] = tx.AmountInZide() + tx.FeeInZide();
      v["fee_zide"] = tx.FeeInZide();
      v["fee_zivi"] = tx.fee;
      v["from"] = tx.from;
      v["hash"] = tx.hash;
      v["timestamp"] = tx.timestamp;
      v["to"] = tx.to;
      v["type"] = tx.type;
      list.push_back(std::move(v));
    }
    burned = first->chain()->GetTotalBurned();
  }
  json::object o;
  // Read before the list is moved. It counts the transactions listed here, not the whole pool.
  o["count"] = list.size();
  o["pending"] = std::move(list);
  o["total_burned_zide"] = ZideOf(burned);
  o["total_burned_zivi"] = burned;
  JsonResponse(res, Encode(o));
}

// Makes a new key pair and hands it to the wallet store together with a callback. The store
// settles the name and the folder, and the callback writes the wallet file there.
void WalletService::HandleCreate(const Request& req, Response& res) {
  // Locked wallets block creation only once a master password is set up; before that there is
  // nothing to unlock.
  if (deps_.lock->View().master_configured && !deps_.lock->IsWalletUnlocked()) {
    return JsonError(res, kWalletsLocked, 403);
  }
  const std::string name = Text(BodyObject(req), "name");
  // An empty name is allowed and skips the rule, because default_name tells the store to choose
  // one.
  if (!name.empty() && !ValidWalletName(name)) return JsonError(res, kWalletNameRule, 400);
  util::Result<core::Wallet> w = core::NewWallet();
  if (!w.ok())
    return JsonError(res, "Wallet erstellen fehlgeschlagen: " + w.error().message(), 500);
  const WalletsReply r = wallets_.Add(
      name, *w,
      [this](const core::Wallet& wallet, const std::string& folder) {
        return WriteStandalone(wallet, folder);
      },
      /*default_name=*/true);
  if (!r.ok()) return JsonError(res, r.error, r.status);
  json::object entry;
  // Taken from the store's entry, since the name may have been chosen there. The private key is
  // not part of the answer.
  entry["name"] = r.entry.name;
  entry["address"] = r.entry.address;
  json::object o;
  o["message"] = util::Format("Wallet '%s' erstellt: %s", r.entry.name, r.entry.address);
  o["success"] = true;
  o["wallet"] = std::move(entry);
  JsonResponse(res, EncodeOrdered(o));
}

// Tries the nodes first and the standalone wallets only if no node has the address. For a node
// this sets the display name; the node's own name, under which other routes find it, stays.
void WalletService::HandleRename(const Request& req, Response& res) {
  const std::optional<json::object> body = StrictBody(req);
  if (!body) return JsonError(res, kBadRequest, 400);
  const std::string address = Text(*body, "address");
  if (address.empty()) return JsonError(res, "address Parameter fehlt", 400);
  // TrimAscii gives a view, so the string is built from it in the same statement, while the text
  // it points into still exists.
  const std::string new_name(util::TrimAscii(Text(*body, "new_name")));
  json::object o;
  if (deps_.manager != nullptr) {
    for (const node::NodePtr& n : deps_.manager->GetAllNodes()) {
      if (n->address() != address) continue;
      // The first node with the address settles the request: a failure here is answered at once
      // and does not go on to the standalone wallets.
      if (util::Result<> r = deps_.manager->SetNodeDisplayName(n->name(), new_name); !r.ok()) {
        return JsonError(res, r.error().message(), 400);
      }
      o["message"] = util::Format("Anzeigename fuer Node %s gesetzt: %s", n->name(), new_name);
      o["success"] = true;
      o["type"] = "node";
      return JsonResponse(res, Encode(o));
    }
  }
  const WalletsReply r = wallets_.Rename(address, new_name);
  if (!r.ok()) return JsonError(res, r.error, r.status);
  // Shows the names the store reports, so the message reflects what was really changed.
  o["message"] = util::Format("Wallet umbenannt: %s → %s", r.old_name, r.entry.name);
  o["success"] = true;
  o["type"] = "standalone";
  JsonResponse(res, Encode(o));
}

// Deletes a node or a standalone wallet, depending on "type". The password is checked before any
// look at the chain, so a wrong one reveals nothing about balance or tokens. Both deletions share
// the balance and token checks, which therefore come before the branch.
void WalletService::HandleDelete(const Request& req, Response& res) {
  if (deps_.light_mode) return JsonError(res, "Im Light-Modus nicht verfuegbar", 400);
  if (deps_.manager == nullptr) return JsonError(res, "Manager nicht verfuegbar", 503);
  if (!deps_.lock->IsWalletUnlocked()) return JsonError(res, kWalletsLocked, 403);
  const std::optional<json::object> body = StrictBody(req);
  if (!body) return JsonError(res, kBadRequest, 400);
  const std::string address(util::TrimAscii(Text(*body, "address")));
  // Case and surrounding blanks do not matter: " Node " counts as "node".
  const std::string type = util::AsciiLower(util::TrimAscii(Text(*body, "type")));
  if (address.empty()) return JsonError(res, "address erforderlich", 400);
  if (type != "node" && type != "standalone") {
    return JsonError(res, "type muss node oder standalone sein", 400);
  }
  if (!deps_.lock->VerifyWalletPassword(Text(*body, "password"))) {
    return JsonError(res, kWrongPassword, 401);
  }
  const node::NodePtr top = HighestChainNode(deps_.manager);
  // Without a chain nobody can tell whether the wallet is empty, so the deletion is refused
  // instead of assuming a zero balance.
  if (!top) return JsonError(res, "Keine Blockchain verfuegbar", 503);
  // Compared in the smallest unit, so even a single zivi blocks the deletion; the message converts
  // it to ZIDE.
  if (const uint64_t balance = top->chain()->GetBalance(address); balance > 0) {
    return JsonError(
        res, util::Format("Guthaben muss 0 ZIDE sein (aktuell %.8f ZIDE)", ZideOf(balance)), 400);
  }
  // Tokens held by a deleted key would be lost for good.
  if (HoldsTokens(*top->chain(), address)) {
    return JsonError(
        res, "Wallet hat noch DOD-Token-Guthaben — bitte zuerst transferieren oder verbrennen",
        400);
  }
  json::object o;
  o["address"] = address;
  o["success"] = true;
  if (type == "node") {
    // Keeps its own reference to the node, so the name can still be read for the log and the
    // answer after RemoveNode.
    node::NodePtr found;
    for (const node::NodePtr& n : deps_.manager->GetAllNodes()) {
      if (n->address() == address) found = n;
      if (found) break;
    }
    if (!found) return JsonError(res, "Kein Node mit dieser Wallet-Adresse", 404);
    if (util::Result<> r = deps_.manager->RemoveNode(found->name()); !r.ok()) {
      return JsonError(res, r.error().message(), 400);
    }
    // The log gets only the first 16 characters of the address.
    logging::Warn(logging::kCatWallet, kServerComponent, "Dashboard: Node geloescht (%s, Adr %s)",
                  found->name(), std::string_view(address).substr(0, 16));
    o["node_name"] = found->name();
    o["removed"] = "node";
    return JsonResponse(res, Encode(o));
  }
  // An address that belongs to a node is not looked up among the nodes here; with type
  // "standalone" it simply ends in the 404.
  const WalletsReply r = wallets_.RemoveByAddress(address);
  if (r.removed.empty())
    return JsonError(res, "Kein eigenstaendiges Wallet mit dieser Adresse", 404);
  logging::Warn(logging::kCatWallet, kServerComponent,
                "Dashboard: Standalone-Wallet geloescht (%s, Adr %s)", r.entry.name,
                std::string_view(address).substr(0, 16));
  o["name"] = r.entry.name;
  o["removed"] = "standalone";
  JsonResponse(res, Encode(o));
}

// Hands out a private key, first looking for a node of that name and then for a standalone wallet.
// Connection, lock state, name and password are checked in that order before any wallet is
// touched, and each successful export is logged with name and address but without the key.
void WalletService::HandleExport(const Request& req, Response& res) {
  // A private key never crosses a network in clear text.
  if (!req.remote_loopback() && !req.tls()) {
    return JsonError(res, "Schluessel-Export nur lokal oder ueber HTTPS", 403);
  }
  if (!deps_.lock->IsWalletUnlocked()) {
    return JsonError(res, "Wallets sind gesperrt — bitte zuerst entsperren", 403);
  }
  const std::optional<json::object> body = StrictBody(req);
  // A body that does not decode counts as a missing name. That also covers the later uses of
  // *body, which are reached only when a body exists.
  const std::string name = body ? Text(*body, "name") : std::string();
  if (name.empty()) return JsonError(res, "name Parameter fehlt", 400);
  // The password is asked for here even during the password grace.
  const std::string password = Text(*body, "password");
  // An empty password is refused without asking the lock.
  if (password.empty() || !deps_.lock->VerifyWalletPassword(password)) {
    return JsonError(res, kWrongPassword, 401);
  }
  json::object o;
  o["crypto_alg"] = core::kWalletCryptoAlg;
  o["node_name"] = name;
  o["warning"] = kKeyWarning;
  if (deps_.manager != nullptr) {
    // A node wins over a standalone wallet of the same name. An unknown node is no error yet; the
    // search goes on below.
    if (util::Result<node::NodePtr> n = deps_.manager->GetNode(name); n.ok()) {
      // The callback cannot answer the request itself, so it reports through this flag whether a
      // usable key was there.
      bool held = false;
      (*n)->WithWallet([&](const core::Wallet& w) {
        // A locked wallet or one without a private key leaves the answer object without any key
        // members.
        held = !w.IsLocked() && !w.private_key().empty();
        if (!held) return;
        o["address"] = w.address();
        o["public_key"] = w.public_key();
        o["private_key"] = w.private_key();
      });
      if (!held) return JsonError(res, "Wallet nicht verfuegbar oder Private Key gesperrt", 400);
      logging::Warn(logging::kCatAPI, kServerComponent,
                    "Private Key Export fuer Node %s (Adresse: %s)", name, (*n)->address());
      o["wallet_kind"] = "node";
      return JsonResponse(res, Encode(o));
    }
  }
  const std::optional<WalletEntry> entry = wallets_.FindByName(name);
  if (!entry) return JsonError(res, "Wallet/Node nicht gefunden: " + name, 404);
  // Read afresh from the file; the store's entry supplies only the name and the address.
  util::Result<core::Wallet> w = core::LoadWalletFromFile(wallets_.FolderOf(entry->name));
  if (!w.ok()) return JsonError(res, "Wallet-Datei nicht lesbar: " + w.error().message(), 400);
  // Guards against a folder that holds another wallet's file, whose key would go out under the
  // wrong name. It compares only when both addresses are known.
  if (!w->address().empty() && !entry->address.empty() && w->address() != entry->address) {
    return JsonError(res, "Wallet-Adresse stimmt nicht mit Eintrag ueberein", 500);
  }
  if (w->IsLocked()) {
    // Can still be missing although the unlock check above passed, so it is tested again before
    // use.
    auto key = deps_.lock->KeyForWalletFiles();
    if (!key) {
      return JsonError(
          res, "Private Key gesperrt — bitte Wallets entsperren oder Master-Passwort mitsenden",
          400);
    }
    // Decrypts the copy loaded above; this handler writes nothing back to the file.
    if (util::Result<> d = w->DecryptPrivateKey(key->key.bytes()); !d.ok()) {
      return JsonError(res, "Private Key entschluesseln fehlgeschlagen: " + d.error().message(),
                       400);
    }
  }
  // Also catches a wallet file that is not locked but holds no private key.
  if (w->private_key().empty()) return JsonError(res, "Private Key nicht verfuegbar", 400);
  logging::Warn(logging::kCatAPI, kServerComponent,
                "Private Key Export fuer eigenstaendiges Wallet %s (Adresse: %s)", name,
                w->address());
  o["address"] = w->address();
  o["public_key"] = w->public_key();
  o["private_key"] = w->private_key();
  o["wallet_kind"] = "standalone";
  JsonResponse(res, Encode(o));
}

// Replaces a node's wallet with one made from a given private key. The key is parsed before the
// node is looked up, and the swap happens inside ReplaceWallet, whose callback first backs up the
// old files and then writes the new one.
void WalletService::HandleImport(const Request& req, Response& res) {
  if (!deps_.lock->IsWalletUnlocked()) return JsonError(res, kWalletsLocked, 403);
  const std::optional<json::object> body = StrictBody(req);
  const std::string key = body ? Text(*body, "private_key") : std::string();
  // Only the key is tested here. An empty node_name goes on to the lookup and is answered as an
  // unknown node.
  if (key.empty()) return JsonError(res, "node_name und private_key Parameter erforderlich", 400);
  if (!deps_.lock->VerifyWalletPassword(Text(*body, "password"))) {
    return JsonError(res, kWrongPassword, 401);
  }
  util::Result<core::Wallet> imported = core::ImportWallet(key);
  if (!imported.ok()) {
    return JsonError(res, "Ungueltiger Private Key: " + imported.error().message(), 400);
  }
  const std::string name = Text(*body, "node_name");
  util::Result<node::NodePtr> n = deps_.manager != nullptr
                                      ? deps_.manager->GetNode(name)
                                      : util::Result<node::NodePtr>(util::Error("kein Manager"));
  if (!n.ok()) return JsonError(res, "Node nicht gefunden: " + name, 404);
  const node::NodePtr node = *n;
  const std::string old_address = node->address();
  // Read now because the wallet is moved into ReplaceWallet below.
  const std::string new_address = imported->address();
  const std::string data_dir = deps_.manager->data_dir();
  // The old key survives in the backups, and the node keeps it until the new one is on disk.
  const util::Result<> replaced =
      node->ReplaceWallet(std::move(*imported), [&](const core::Wallet& wallet) -> util::Result<> {
        // The old address names the backup, so two imports within one second never share
        // (and overwrite) one backup folder.
        util::Result<node::WalletBackupResult> backup =
            node::BackupWallets(data_dir, "wallet-import-" + old_address.substr(0, 16), clock_);
        if (!backup.ok()) return backup.error();
        // A backup that copied no file counts as a failure, since overwriting would then destroy
        // the only copy of the old key.
        if (backup->files == 0) return util::Error("keine Wallet-Datei gesichert");
        // Uses the injected writer when there is one, otherwise the same writer as for standalone
        // wallets.
        return deps_.write_node_wallet ? deps_.write_node_wallet(wallet, node->node_dir())
                                       : WriteStandalone(wallet, node->node_dir());
      });
  // A failed backup and a failed write both end here with 500, and the message carries the cause.
  if (!replaced.ok()) {
    return JsonError(
        res, util::Format("Wallet-Datei speichern fehlgeschlagen: %v", replaced.error()), 500);
  }
  logging::Info(logging::kCatAPI, kServerComponent, "Wallet importiert fuer Node %s: %s → %s", name,
                std::string_view(old_address).substr(0, 16),
                std::string_view(new_address).substr(0, 16));
  json::object o;
  o["new_address"] = new_address;
  o["node_name"] = name;
  o["old_address"] = old_address;
  o["success"] = true;
  JsonResponse(res, Encode(o));
}

// A test route that stays closed unless StressAllowed lets it through. It stores a given private
// key as a standalone wallet, under the same wallet password check as the node import.
void WalletService::HandleImportStandalone(const Request& req, Response& res) {
  if (!StressAllowed()) {
    return JsonError(res, "Deaktiviert — ZOVUDUV_ALLOW_STRESS_WALLET_API=1 setzen", 403);
  }
  if (deps_.light_mode) return JsonError(res, "Nicht im Light-Mode verfuegbar", 400);
  if (!deps_.lock->IsWalletUnlocked()) return JsonError(res, kWalletsLocked, 403);
  const std::optional<json::object> body = StrictBody(req);
  const std::string key = body ? Text(*body, "private_key") : std::string();
  if (key.empty()) return JsonError(res, "private_key erforderlich", 400);
  if (!deps_.lock->VerifyWalletPassword(Text(*body, "password"))) {
    return JsonError(res, kWrongPassword, 401);
  }
  std::string name(util::TrimAscii(Text(*body, "name")));
  if (name.empty()) {
    // A name made from the clock in nanoseconds, so unnamed imports in a row get different names
    // as long as the clock moves.
    name = util::Format("st_pingpong_%d", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              clock_->Now().time_since_epoch())
                                              .count());
  }
  if (!ValidWalletName(name)) return JsonError(res, kWalletNameRule, 400);
  // Tested before the key is parsed, so a taken name answers 409 even when the key is bad as well.
  if (wallets_.FindByName(name)) return JsonError(res, kWalletNameTaken, 409);
  util::Result<core::Wallet> w = core::ImportWallet(key);
  if (!w.ok()) return JsonError(res, w.error().message(), 400);
  // With default_name false the store gets a name that is already filled in and has passed the
  // rule above.
  const WalletsReply r = wallets_.Add(
      name, *w,
      [this](const core::Wallet& wallet, const std::string& folder) {
        return WriteStandalone(wallet, folder);
      },
      /*default_name=*/false);
  if (!r.ok()) return JsonError(res, r.error, r.status);
  logging::Info(logging::kCatWallet, kServerComponent, "Standalone-Wallet importiert: %s (%s)",
                r.entry.name, std::string_view(r.entry.address).substr(0, 12));
  json::object o;
  o["address"] = r.entry.address;
  o["name"] = r.entry.name;
  o["success"] = true;
  JsonResponse(res, Encode(o));
}

// The counterpart to the import: the same gate, lock and password checks, but it finds the wallet
// by name, where HandleDelete goes by address.
void WalletService::HandleRemoveStandalone(const Request& req, Response& res) {
  if (!StressAllowed()) {
    return JsonError(res, "Deaktiviert — ZOVUDUV_ALLOW_STRESS_WALLET_API=1 setzen", 403);
  }
  if (deps_.light_mode) return JsonError(res, "Nicht im Light-Mode verfuegbar", 400);
  if (!deps_.lock->IsWalletUnlocked()) return JsonError(res, kWalletsLocked, 403);
  const std::optional<json::object> body = StrictBody(req);
  // The string is built within the same statement, because the trimmed view points into the text
  // that Text returned.
  const std::string name(body ? util::TrimAscii(Text(*body, "name")) : std::string_view());
  if (name.empty()) return JsonError(res, "name erforderlich", 400);
  if (!deps_.lock->VerifyWalletPassword(Text(*body, "password"))) {
    return JsonError(res, kWrongPassword, 401);
  }
  if (!ValidWalletName(name)) return JsonError(res, "Ungueltiger name", 400);
  const WalletsReply r = wallets_.RemoveByName(name);
  // The store reports what it removed; an empty result means that no wallet had this name.
  if (r.removed.empty()) return JsonError(res, "Wallet nicht gefunden", 404);
  logging::Info(logging::kCatWallet, kServerComponent, "Standalone-Wallet entfernt: %s", name);
  json::object o;
  o["removed"] = name;
  o["success"] = true;
  JsonResponse(res, Encode(o));
}

// Shows the peer registry as the first node's chain holds it. Without a chain the answer is still
// 200, with an empty list and without total_count.
void WalletService::HandleRegistryPeers(const Request&, Response& res) {
  const node::NodePtr first = FirstNode(deps_.manager);
  json::object o;
  if (!first || first->chain() == nullptr) {
    o["active_count"] = 0;
    o["entries"] = json::array();
    o["max_size"] = kRegistryMaxSize;
    return JsonResponse(res, EncodeOrdered(o));
  }
  std::vector<core::PeerRegistryEntry> active;
  size_t total = 0;
  {
    const core::Blockchain& chain = *first->chain();
    // One lock for both reads, so the active entries and the total describe the same registry. The
    // entries are copied and encoded after the lock is released.
    util::ReaderLock l(&chain.mu());
    active = chain.LedgerLocked().peer_registry.GetActiveEntries();
    total = chain.LedgerLocked().peer_registry.GetAllEntries().size();
  }
  json::array entries;
  for (const core::PeerRegistryEntry& e : active) entries.push_back(RecordValue(e));
  o["active_count"] = active.size();
  o["entries"] = std::move(entries);
  o["max_size"] = kRegistryMaxSize;
  o["total_count"] = total;
  JsonResponse(res, EncodeOrdered(o));
}

// Turns a node's bootstrap candidacy on or off: first the flag in memory, then the effect on its
// chain, and last the node's metadata file.
void WalletService::HandleSetCandidate(const Request& req, Response& res) {
  const std::optional<json::object> body = StrictBody(req);
  if (!body) return JsonError(res, "Ungueltige Anfrage", 400);
  const std::string name = Text(*body, "node_name");
  // Starts as false, so a body without "candidate" ends the candidacy.
  bool candidate = false;
  (void)util::json::GetBool(*body, "candidate", &candidate);
  if (deps_.manager == nullptr) return JsonError(res, NodeNotFound(name), 404);
  util::Result<node::NodePtr> n = deps_.manager->GetNode(name);
  if (!n.ok()) return JsonError(res, n.error().message(), 404);
  node::Node& node = **n;
  // Reads the whole set, changes two members and writes it back, so the other promotion fields
  // keep their values.
  node::Node::PromotionFields f = node.promotion_fields();
  f.bootstrap_candidate = candidate;
  // Records the chain height at which the candidacy began, or 0 when it ends or the node has no
  // chain. Sending true again restarts it at the current height.
  f.bootstrap_candidate_since =
      candidate && node.chain() != nullptr ? node.chain()->GetHeight() : 0;
  node.set_promotion_fields(f);
  if (candidate) {
    // The driver is optional; without one the flag is set but no full chain is prepared.
    if (const auto& driver = deps_.manager->services().slot_driver) {
      driver->PrepareFullChainForPremiumCandidate(node, "premium-switch");
    }
  } else if (node.role() != "validator-premium" && node.chain() != nullptr) {
    // Archive mode ends with the candidacy, except for a premium validator.
    node.chain()->SetArchiveMode(false);
  }
  // A failed save is only logged. The flag already holds in memory, so the request still reports
  // success.
  if (util::Result<> saved = node.SaveMetadata(); !saved.ok()) {
    logging::Warn(logging::kCatAPI, kServerComponent, "node.json speichern fehlgeschlagen: %v",
                  saved.error());
  }
  json::object o;
  o["bootstrap_candidate"] = candidate;
  o["message"] =
      util::Format("Bootstrap-Candidate %s fuer %s", candidate ? "aktiviert" : "deaktiviert", name);
  o["node_name"] = name;
  o["success"] = true;
  JsonResponse(res, Encode(o));
}

// Returns up to 10 entries of the local send history, with the address as an optional argument.
// Without a node the history gets a null chain and the route still answers.
void WalletService::HandleLocalTxHistory(const Request& req, Response& res) {
  const std::string address(util::TrimAscii(req.QueryValue("address")));
  const node::NodePtr top = HighestChainNode(deps_.manager);
  const std::vector<LocalTxHistoryEntry> list =
      history_.Get(10, address, top ? top->chain() : nullptr);
  // Put together as text because each entry brings its own encoder. The limit stands both in the
  // Get call and in this string, so change them together. An empty history gives [] here, not
  // null.
  std::string out = util::Format("{\"count\":%d,\"limit\":10,\"transactions\":[", list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    out += EncodeLocalTxHistoryEntry(list[i]);
  }
  out += "]}";
  JsonResponse(res, out);
}

}  // namespace zovuduv::api
