/*
 * Serves the identity requests: publishing, attesting, lookup, login by signed challenge,
 * dashboard login and recovery through guardians. The handlers that write to the ledger build a
 * payload, hand SubmitLedgerTx a check callback to run against the chosen node's chain, and answer
 * "pending" once the transaction is accepted. Lookups by name or address read the highest local
 * chain and treat an inactive document as absent. A challenge login goes from Challenge through an
 * optional SignChallenge on the owner's machine to Verify, which uses the challenge up. These
 * three share one mutex-guarded table of open challenges, capped per client and in total.
 */
#include "api/did_routes.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/http.h"
#include "api/rate_limiter.h"
#include "api/session.h"
#include "api/wallet_lock.h"
#include "api/wallet_route_util.h"
#include "core/blockchain/blockchain.h"
#include "core/did/did.h"
#include "core/name_service/name_service.h"
#include "core/session/session.h"
#include "core/wallet/address.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/random.h"
#include "util/strings.h"
#include "util/sync.h"

namespace zovuduv::api {
namespace {
namespace did {

namespace json = boost::json;
using wallet_internal::EncodeOrdered;
using wallet_internal::HighestChainNode;
using wallet_internal::kWrongPassword;
using wallet_internal::RecordValue;
using wallet_internal::Sorted;
using wallet_internal::ZideOf;
using Refusal = LedgerTx::Refusal;

// 64 KiB (65536 bytes) for the usual request and 192 KiB (196608 bytes) for /api/did/recovery,
// whose body carries a list of attestations with a public key and a signature each. These bound
// the HTTP body; the size of the ledger payload is checked separately in the check callbacks.
constexpr size_t kDIDBodyLimit = size_t{64} << 10;
constexpr size_t kDIDRecoveryBodyLimit = size_t{192} << 10;
constexpr std::string_view kBadRequest = "ungueltige Anfrage";
constexpr std::string_view kWalletNotOpen = "Wallet nicht entsperrt";
constexpr std::string_view kNoChain = "Blockchain nicht verfuegbar";
constexpr std::string_view kNoAnyChain = "keine Blockchain verfuegbar";
constexpr std::string_view kPoolRefused = "TX wurde abgelehnt (doppelt oder ungueltig)";
constexpr std::string_view kPending = "pending";
constexpr std::string_view kNoNodeOrAddress = "Parameter 'node' oder 'address' erforderlich";
constexpr std::string_view kUnknownChallenge = "Unbekannte oder bereits verwendete Challenge";
constexpr std::string_view kChallengeExpired = "Challenge abgelaufen";
constexpr std::string_view kKeyMismatch =
    "DID-Key und Wallet passen nicht zur Kette — bitte did_update erneuern";
constexpr std::string_view kSessionComponent = "Session";

// A request body read field by field; a body that is no JSON object or a field of the wrong
// type makes the whole body bad. Absent fields and null read as empty.
class Body {
 public:
  // When parsing fails, o_ stays an empty object, so the readers below still work and return empty
  // values. A handler can thus read all its fields first and ask ok() once afterwards.
  explicit Body(const Request& req) {
    util::Result<json::object> o = util::json::ParseObject(req.body());
    ok_ = o.ok();
    if (ok_) o_ = std::move(*o);
  }
  bool ok() const { return ok_; }
  std::string Text(std::string_view key) {
    std::string out;
    Note(util::json::GetString(o_, key, &out));
    return out;
  }
  bool Flag(std::string_view key) {
    bool out = false;
    Note(util::json::GetBool(o_, key, &out));
    return out;
  }
  std::vector<std::string> Texts(std::string_view key) {
    std::vector<std::string> out;
    Note(util::json::GetStringList(o_, key, &out));
    return out;
  }
  // A null element becomes an attestation with empty fields and keeps its place in the list, while
  // a number, string or list makes the body bad. For example [null, {"address": "a"}] gives two
  // entries, the first one blank, and [5] turns ok() false.
  std::vector<core::DIDRecoveryAttestation> Attestations(std::string_view key) {
    std::vector<core::DIDRecoveryAttestation> out;
    const json::array* list = nullptr;
    Note(util::json::GetArray(o_, key, &list));
    if (list == nullptr) return out;
    for (const json::value& v : *list) {
      core::DIDRecoveryAttestation a;
      if (v.is_object()) {
        const json::object& o = v.get_object();
        Note(util::json::GetString(o, "address", &a.address));
        Note(util::json::GetString(o, "public_key", &a.public_key));
        Note(util::json::GetString(o, "signature", &a.signature));
      } else if (!v.is_null()) {
        ok_ = false;
      }
      out.push_back(std::move(a));
    }
    return out;
  }

 private:
  // Once false, ok_ stays false, so a good field cannot cover up an earlier bad one. This is also
  // why ok() has to be asked after the last field has been read: asked earlier, it says nothing
  // about the fields still to come.
  void Note(const util::Result<>& r) { ok_ = ok_ && r.ok(); }
  json::object o_;
  bool ok_ = false;
};

void Answer(Response& res, const json::object& o) { JsonResponse(res, EncodeOrdered(Sorted(o))); }

// Expects a bare name, such as a document's name or the result of NormalizeName. The prefix is
// added without a look at the text, so a name that already carries it would show it twice.
std::string Shown(std::string_view name) {
  std::string out(core::kNamePrefix);
  out += name;
  return out;
}

// Brings nonces, keys and guardian addresses to one form before they are looked up, compared or
// signed, for example " AB12 " to "ab12". The two sides of a comparison both have to go through
// it.
std::string LowerTrim(std::string_view text) { return util::AsciiLower(util::TrimAscii(text)); }

// The profile fields every identity answer carries.
void PutProfile(json::object& o, const core::DIDDocument& doc) {
  o["address"] = doc.owner;
  o["display_name"] = doc.display_name;
  o["bio"] = doc.bio;
  o["website"] = doc.website;
  o["avatar_url"] = doc.avatar_url;
  o["public_note"] = doc.public_note;
  o["node_operator"] = doc.node_operator;
}

// The document view of resolve and by-address.
json::object DocumentView(const core::DIDDocument& doc) {
  json::object o;
  o["zide_name"] = Shown(doc.name);
  PutProfile(o, doc);
  o["pq_public_key"] = doc.pq_public_key;
  // An empty list goes out as null and not as [], but the key is present either way. The
  // attestations below follow the same rule, with attestation_count then being 0.
  if (doc.recovery_guardians.empty()) {
    o["recovery_guardians"] = nullptr;
  } else {
    json::array g;
    for (const std::string& a : doc.recovery_guardians) g.emplace_back(a);
    o["recovery_guardians"] = std::move(g);
  }
  if (doc.attestations.empty()) {
    o["attestations"] = nullptr;
  } else {
    json::array list;
    for (const core::DIDAttestationDoc& a : doc.attestations) list.push_back(RecordValue(a));
    o["attestations"] = std::move(list);
  }
  o["attestation_count"] = doc.attestations.size();
  o["update_block"] = doc.update_block;
  o["update_tx"] = doc.update_tx_hash;
  return o;
}

using ChallengeMap = DIDChallengeTable;

class DIDRoutes {
 public:
  // Without a clock in the deps the process clock is used, so clock_ is set in both cases. It
  // decides when challenges expire, which lets a test with its own clock move past that moment.
  explicit DIDRoutes(DIDRouteDeps deps)
      : deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : &util::GetClock()) {}

  // ---- Publishing

  void Update(const Request& req, Response& res) const {
    Body body(req);
    LedgerTx tx{.node = body.Text("node"), .password = body.Text("password")};
    const std::string address = body.Text("address");
    core::DIDUpdateData data;
    data.display_name = body.Text("display_name");
    data.bio = body.Text("bio");
    data.website = body.Text("website");
    data.avatar_url = body.Text("avatar_url");
    data.public_note = body.Text("public_note");
    data.node_operator = body.Flag("node_operator");
    data.recovery_guardians = body.Texts("recovery_guardians");
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    // The payload as sent: the ledger normalises it again when it applies it.
    const std::string payload = data.ToJSON();
    // Filled by the check callback and read again for the answer after SubmitLedgerTx returns. The
    // callback holds `name` and `payload` by reference, so it must not be run after this handler
    // has ended.
    std::string name;
    tx.kind = core::kTxDIDUpdate;
    tx.fee = core::kDIDFeeZivi;
    tx.payload = payload;
    tx.locked_error = kWalletNotOpen;
    tx.refused_error = kPoolRefused;
    tx.choose_node =
        ChooseNode(tx.node, address, "Kein Node mit dieser Wallet-Adresse — bitte 'node' angeben");
    tx.check = [&](const core::Blockchain& chain, const std::string& sender) {
      {
        // The reader lock covers just the name lookup, and the name is copied out under it. The
        // block ends before GetBalance is called further down, so that call is made without this
        // lock being held.
        util::ReaderLock l(&chain.mu());
        name = chain.LedgerLocked().name_reg.ReverseLookup(sender);
      }
      if (name.empty()) {
        return Refusal{400,
                       "Zuerst einen zide.name registrieren (Name Service), dann DID aktivieren"};
      }
      if (payload.size() > core::kDIDUpdateMaxDataBytes) {
        return Refusal{400, "DID-Daten zu gross oder ungueltig"};
      }
      // Parses the very text that is going to the ledger, not the `data` it was made from.
      // Guardian checks thus see the list as it reads after parsing, and a field the parser
      // refuses is reported here before a transaction is made.
      util::Result<core::DIDUpdateData> parsed = core::ParseDIDUpdateData(payload);
      if (!parsed.ok()) return Refusal{400, parsed.error().message()};
      if (util::Result<> g = core::ValidateDIDRecoveryGuardians(parsed->recovery_guardians, sender);
          !g.ok()) {
        return Refusal{400, g.error().message()};
      }
      // The balance has to reach the full fee; a balance equal to the fee passes. The test comes
      // last, so a sender with bad data hears about the data first and not about the money.
      if (chain.GetBalance(sender) < core::kDIDFeeZivi) {
        return Refusal{400, util::Format("Unzureichend ZIDE fuer DID-Gebuehr (%.4f ZIDE)",
                                         ZideOf(core::kDIDFeeZivi))};
      }
      return Refusal{};
    };
    const LedgerTxOutcome out = deps_.wallets->SubmitLedgerTx(tx);
    if (out.status != 200) return JsonError(res, out.error, out.status);
    json::object o;
    o["tx_hash"] = out.tx.hash;
    o["zide_name"] = Shown(name);
    o["fee_zide"] = ZideOf(core::kDIDFeeZivi);
    o["status"] = kPending;
    o["message"] = "DID-TX im Pool. Nach dem naechsten Block ist die Identitaet on-chain sichtbar.";
    Answer(res, o);
  }

  void Attest(const Request& req, Response& res) const {
    Body body(req);
    LedgerTx tx{.node = body.Text("node"), .password = body.Text("password")};
    const std::string address = body.Text("address");
    // The braces evaluate their parts from left to right, so target_name and statement are read in
    // that order. Both reads must stand before the ok() test in the next statement, or a field of
    // the wrong type would go through as empty text.
    const core::DIDAttestationData data{body.Text("target_name"), body.Text("statement")};
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    const std::string payload = data.ToJSON();
    tx.kind = core::kTxDIDAttestation;
    tx.fee = core::kDIDFeeZivi;
    tx.payload = payload;
    tx.locked_error = kWalletNotOpen;
    tx.refused_error = kPoolRefused;
    tx.choose_node =
        ChooseNode(tx.node, address, "Kein Node mit dieser Adresse — bitte 'node' angeben");
    tx.check = [&](const core::Blockchain& chain, const std::string& sender) {
      if (payload.size() > core::kDIDAttestationMaxDataBytes) {
        return Refusal{400, "Attestation-Daten zu gross oder ungueltig"};
      }
      {
        // Validation gets a pointer into the live registry, so the lock has to be held for the
        // whole call and for as long as that pointer is in use. The size test above needs no
        // ledger data and runs without the lock.
        util::ReaderLock l(&chain.mu());
        if (util::Result<> valid =
                core::ValidateDIDAttestationContent(payload, sender, &chain.LedgerLocked().did_reg);
            !valid.ok()) {
          return Refusal{400, valid.error().message()};
        }
      }
      if (chain.GetBalance(sender) < core::kDIDFeeZivi) {
        return Refusal{400, util::Format("Unzureichend ZIDE fuer Attestation-Gebuehr (%.4f ZIDE)",
                                         ZideOf(core::kDIDFeeZivi))};
      }
      return Refusal{};
    };
    const LedgerTxOutcome out = deps_.wallets->SubmitLedgerTx(tx);
    if (out.status != 200) return JsonError(res, out.error, out.status);
    json::object o;
    o["tx_hash"] = out.tx.hash;
    o["fee_zide"] = ZideOf(core::kDIDFeeZivi);
    o["status"] = kPending;
    o["target_name"] = Shown(core::NormalizeName(data.target_name));
    o["message"] =
        "did_attestation im Pool. Nach dem naechsten Block ist die Bestaetigung sichtbar.";
    Answer(res, o);
  }

  // ---- Reading

  void Resolve(const Request& req, Response& res) const {
    const std::string query = req.QueryValue("name");
    if (query.empty()) return JsonError(res, "Parameter 'name' erforderlich", 400);
    const std::string name = core::NormalizeName(query);
    // Lookup returns no document both when there is no chain and when the name is unknown. This
    // flag keeps the two apart: 503 for the first, 404 for the second. It must be tested before
    // the document.
    bool chain = false;
    const std::optional<core::DIDDocument> doc = Lookup(name, /*by_address=*/false, &chain);
    if (!chain) return JsonError(res, kNoAnyChain, 503);
    if (!doc) return JsonError(res, util::Format("Keine aktive DID fuer 'zide.%s'", name), 404);
    json::object o = DocumentView(*doc);
    // Overwrites the name from the document with the normalised name that was asked for, so the
    // answer matches the request.
    o["zide_name"] = Shown(name);
    Answer(res, o);
  }

  void ByAddress(const Request& req, Response& res) const {
    const std::string address = req.QueryValue("address");
    if (address.empty()) return JsonError(res, "Parameter 'address' erforderlich", 400);
    bool chain = false;
    // The address exactly as received: the registry compares bytes.
    const std::optional<core::DIDDocument> doc = Lookup(address, /*by_address=*/true, &chain);
    if (!chain) return JsonError(res, kNoAnyChain, 503);
    if (!doc) return JsonError(res, "Keine aktive DID fuer diese Adresse", 404);
    Answer(res, DocumentView(*doc));
  }

  // ---- Login by challenge

  void Challenge(const Request& req, Response& res) const {
    // A missing or bad body counts as an empty audience.
    std::string audience;
    // A field of the wrong type is treated like a missing one: the text is cleared, and
    // StoredAudience then puts the default audience in its place. No body can make this handler
    // answer 400.
    if (util::Result<json::object> o = util::json::ParseObject(req.body()); o.ok()) {
      if (!util::json::GetString(*o, "audience", &audience).ok()) audience.clear();
    }
    std::array<uint8_t, 32> bytes{};
    if (!util::RandomBytes(bytes).ok()) {
      return JsonError(res, "Nonce-Generierung fehlgeschlagen", 500);
    }
    const std::string nonce = util::HexEncode(bytes);
    const int64_t now = clock_->UnixSeconds();
    // The message is built from the entry's own expiry and cleaned audience, not from the raw
    // input. SignChallenge and Verify rebuild it later from the stored entry, so all three must
    // use the same values or the signature will not match.
    ChallengeMap::Entry entry{now + kDIDChallengeTTLSec, StoredAudience(audience)};
    const std::string message = core::DIDLoginMessageV1(nonce, entry.expires, entry.audience);
    json::object o;
    o["nonce"] = nonce;
    o["expires"] = entry.expires;
    o["audience"] = entry.audience;
    o["message"] = message;
    o["version"] = core::kDIDLoginTag;
    o["ttl_sec"] = kDIDChallengeTTLSec;
    // The entry is moved away here, which is why the answer's fields are filled in beforehand. The
    // answer is sent only after the table has accepted the nonce, so a client does not get a
    // challenge that Verify would not know.
    if (!challenges_.Insert(nonce, std::move(entry), now, ClientKey(req.remote_ip()),
                            req.remote_loopback())) {
      return JsonError(res, "Zu viele offene Challenges — bitte spaeter erneut", 503);
    }
    Answer(res, o);
  }

  void SignChallenge(const Request& req, Response& res) const {
    Body body(req);
    const std::string raw_nonce = body.Text("nonce");
    const std::string name = body.Text("name");
    const std::string address = body.Text("address");
    const std::string password = body.Text("password");
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    const std::string nonce = LowerTrim(raw_nonce);
    if (!core::ValidDIDLoginNonce(nonce)) return JsonError(res, "nonce (64 hex) erforderlich", 400);
    // Find leaves the challenge in the table, because signing is just the middle step and Verify
    // still has to take it. The same challenge can therefore be signed again until it expires or
    // is used up.
    const std::optional<ChallengeMap::Entry> entry = challenges_.Find(nonce);
    if (Refusal r = Usable(entry); r.status != 200) return JsonError(res, r.error, r.status);
    core::DIDDocument doc;
    if (Refusal r = FindIdentity(name, address, &doc); r.status != 200) {
      return JsonError(res, r.error, r.status);
    }
    // Signing needs the private key, so the owner's wallet must belong to a node in this process.
    // An identity known on the chain but held elsewhere ends here with 403.
    const node::NodePtr owner = OwnerNode(doc.owner);
    if (!owner) return JsonError(res, "Keine passende lokale Node-Wallet fuer diese ZideID", 403);
    if (Refusal r = OpenOwnerWallet(*owner, password); r.status != 200) {
      return JsonError(res, r.error, r.status);
    }
    std::string signature;
    // The text to sign is rebuilt from the stored challenge, and the client supplies just the
    // nonce. A caller thus cannot have this wallet sign a text of its own choice.
    const std::string message = core::DIDLoginMessageV1(nonce, entry->expires, entry->audience);
    if (Refusal r = SignAsIdentity(*owner, doc, message, &signature); r.status != 200) {
      return JsonError(res, r.error, r.status);
    }
    json::object o;
    o["signature"] = signature;
    o["message"] = message;
    o["nonce"] = nonce;
    o["expires"] = entry->expires;
    o["audience"] = entry->audience;
    o["zide_name"] = Shown(doc.name);
    PutProfile(o, doc);
    o["pq_public_key"] = doc.pq_public_key;
    o["version"] = core::kDIDLoginTag;
    Answer(res, o);
  }

  void Verify(const Request& req, Response& res) const {
    Body body(req);
    const std::string raw_nonce = body.Text("nonce");
    const std::string raw_signature = body.Text("signature");
    const std::string name = body.Text("name");
    const std::string address = body.Text("address");
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    const std::string nonce = LowerTrim(raw_nonce);
    const std::string signature(util::TrimAscii(raw_signature));
    // Tested before the challenge is taken, so a malformed nonce or a blank signature costs the
    // client nothing. From Take onwards each failure, an unknown name included, means asking for a
    // new challenge.
    if (!core::ValidDIDLoginNonce(nonce) || signature.empty()) {
      return JsonError(res, "nonce (64 hex) und signature erforderlich", 400);
    }
    // Used up whatever follows: a failed guess must not leave the challenge open for the next.
    const std::optional<ChallengeMap::Entry> entry = challenges_.Take(nonce);
    if (Refusal r = Usable(entry); r.status != 200) return JsonError(res, r.error, r.status);
    core::DIDDocument doc;
    if (Refusal r = FindIdentity(name, address, &doc); r.status != 200) {
      return JsonError(res, r.error, r.status);
    }
    const std::string message = core::DIDLoginMessageV1(nonce, entry->expires, entry->audience);
    if (!core::VerifySignature(doc.pq_public_key, message, signature)) {
      return JsonError(res, "Signatur ungueltig", 401);
    }
    json::object o;
    o["valid"] = true;
    o["zide_name"] = Shown(doc.name);
    PutProfile(o, doc);
    o["pq_public_key"] = doc.pq_public_key;
    o["version"] = core::kDIDLoginTag;
    Answer(res, o);
  }

  // ---- Dashboard login by identity

  void LoginSession(const Request& req, Response& res) const {
    // The shared pointer keeps this configuration alive to the end of the request, so the token
    // below is made with the secret of the configuration that was tested here, even if the current
    // one is replaced meanwhile.
    const std::shared_ptr<const core::SessionConfig> config = deps_.sessions->Current();
    if (!config) {
      return JsonError(res, "Session-Passwort nicht eingerichtet — DID-Login nicht verfuegbar",
                       400);
    }
    Body body(req);
    const std::string raw_name = body.Text("name");
    const std::string password = body.Text("password");
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    if (util::TrimAscii(raw_name).empty() || password.empty()) {
      return JsonError(res, "name und password erforderlich", 400);
    }
    const std::string name = core::NormalizeName(raw_name);
    bool chain = false;
    const std::optional<core::DIDDocument> doc = Lookup(name, /*by_address=*/false, &chain);
    if (!chain) return JsonError(res, kNoAnyChain, 503);
    if (!doc) return JsonError(res, util::Format("Keine aktive DID fuer 'zide.%s'", name), 404);
    const node::NodePtr owner = OwnerNode(doc->owner);
    if (!owner) {
      return JsonError(res,
                       "Keine passende Node-Wallet auf diesem Rechner — nutze /api/did/challenge "
                       "+ /api/did/verify extern",
                       403);
    }
    // The password must pass even when the wallet is already open. This has to come before
    // signing, since signing itself asks for no password.
    if (Refusal r = OpenOwnerWallet(*owner, password); r.status != 200) {
      return JsonError(res, r.error, r.status);
    }
    // Proof that this machine holds the identity's key: a fresh login text, never stored.
    std::array<uint8_t, 32> bytes{};
    if (!util::RandomBytes(bytes).ok()) return JsonError(res, "interner Fehler", 500);
    // Uses the dashboard audience and a nonce that is not put into the challenge table. The
    // signature serves as a check inside this handler and is not part of the answer, so there is
    // nothing for Verify to redeem.
    const std::string message = core::DIDLoginMessageV1(
        util::HexEncode(bytes), clock_->UnixSeconds() + kDIDChallengeTTLSec, kDIDDashboardAudience);
    std::string signature;
    if (Refusal r = SignAsIdentity(*owner, *doc, message, &signature); r.status != 200) {
      return JsonError(res, r.error, r.status);
    }
    util::Result<std::string> token =
        core::GenerateSessionToken(config->token_secret, core::kSessionTokenValidity);
    if (!token.ok()) return JsonError(res, "Token-Generierung fehlgeschlagen", 500);
    // Reached only after the password, the signature and the token have all succeeded, so a failed
    // attempt sets no cookie and is not marked as a login. The token goes out twice, in the cookie
    // and in the body.
    res.AddHeader("Set-Cookie", SessionCookie(*token, req.tls()));
    deps_.sessions->MarkLogin();
    logging::Info(logging::kCatAPI, kSessionComponent,
                  "DID-Login (zide.%s) — Session-Cookie gesetzt", name);
    json::object o;
    o["success"] = true;
    o["token"] = *token;
    o["zide_name"] = Shown(name);
    PutProfile(o, *doc);
    Answer(res, o);
  }

  // ---- Recovery

  void RecoverySign(const Request& req, Response& res) const {
    Body body(req);
    const std::string node = body.Text("node");
    const std::string address = body.Text("address");
    const std::string password = body.Text("password");
    const std::string raw_name = body.Text("name");
    const std::string raw_key = body.Text("new_pq_public_key");
    const std::string raw_nonce = body.Text("nonce");
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    // The password is checked before a node or document is looked up, so a caller without it
    // learns nothing about which nodes or names exist. Unlike the login handlers this one does not
    // unlock a wallet: a locked one leads to 403 below.
    if (!deps_.lock->VerifyWalletPassword(password)) {
      return JsonError(res, kWrongPassword, 401);
    }
    std::string chosen = node;
    // ChooseNode returns a function, which is called at once here instead of being left to
    // SubmitLedgerTx, because signing for a recovery makes no transaction. It writes the name of
    // the node into `chosen`.
    if (Refusal r =
            ChooseNode(node, address, "Kein lokaler Node mit dieser Buerge-Adresse")(&chosen);
        r.status != 200) {
      return JsonError(res, r.error, r.status);
    }
    node::Manager* manager = deps_.wallets->manager();
    if (manager == nullptr) return JsonError(res, kNoChain, 503);
    util::Result<node::NodePtr> found = manager->GetNode(chosen);
    if (!found.ok()) return JsonError(res, found.error().message(), 404);
    const node::NodePtr n = *found;
    // An empty address stands for a locked wallet, so one call under WithWallet answers both
    // questions: whether the wallet is open and who the guardian is.
    const std::string guardian = n->WithWallet([](const core::Wallet& w) {
      return w.IsLocked() ? std::string() : std::string(w.address());
    });
    if (guardian.empty()) return JsonError(res, kWalletNotOpen, 403);
    // Reads the guardian node's own chain, not the highest one that Lookup would pick. That is why
    // the test for an active document is repeated by hand below.
    const core::Blockchain* chain = n->chain();
    if (chain == nullptr) return JsonError(res, kNoChain, 503);
    const std::string name = core::NormalizeName(raw_name);
    std::optional<core::DIDDocument> doc;
    {
      util::ReaderLock l(&chain->mu());
      doc = chain->LedgerLocked().did_reg.GetByName(name);
    }
    if (!doc || !doc->active()) {
      return JsonError(res, util::Format("Keine aktive DID fuer 'zide.%s'", name), 404);
    }
    // Compares trimmed and lowercased addresses, so a guardian entered with other capitals still
    // counts. An empty guardian address cannot match here, since it was refused above.
    bool is_guardian = false;
    for (const std::string& g : doc->recovery_guardians) {
      is_guardian = is_guardian || LowerTrim(g) == LowerTrim(guardian);
    }
    if (!is_guardian) {
      return JsonError(res, "Diese lokale Wallet ist kein eingetragener Buerge fuer diese ZideID",
                       403);
    }
    // The cleaned key is the one that gets validated, compared and signed. Cleaning it first keeps
    // a mere change of capitals from passing as a new key in the comparison with the document's
    // present one.
    const std::string key = LowerTrim(raw_key);
    if (!core::ValidDilithiumMode3PublicKeyHex(key)) {
      return JsonError(res, "new_pq_public_key ungueltig (Dilithium Mode3)", 400);
    }
    const std::string nonce = LowerTrim(raw_nonce);
    if (!core::ValidDIDLoginNonce(nonce)) {
      return JsonError(res, "nonce muss 64 hex Zeichen sein", 400);
    }
    if (key == LowerTrim(doc->pq_public_key)) {
      return JsonError(res, "neuer Key identisch mit aktuellem", 400);
    }
    // Bound to the document's present write, so the attestation dies with the next update.
    const std::string message = core::DIDRecoveryMessageV2(name, doc->update_tx_hash, key, nonce);
    std::string public_key;
    // Public key and signature are taken inside one callback, so both come from the same wallet. A
    // failed signature leaves no attestation behind: the handler returns before the answer is
    // built.
    util::Result<std::string> signature = n->WithWallet([&](const core::Wallet& w) {
      public_key = w.public_key();
      return w.Sign(message);
    });
    if (!signature.ok()) {
      return JsonError(res, "Signatur fehlgeschlagen: " + signature.error().message(), 500);
    }
    json::object attestation;
    attestation["address"] = guardian;
    attestation["public_key"] = public_key;
    attestation["signature"] = *signature;
    json::object o;
    o["zide_name"] = Shown(name);
    o["message"] = message;
    o["attestation"] = Sorted(attestation);
    Answer(res, o);
  }

  void Recovery(const Request& req, Response& res) const {
    Body body(req);
    LedgerTx tx{.node = body.Text("node"), .password = body.Text("password")};
    const std::string address = body.Text("address");
    core::DIDRecoveryData data;
    // The three texts are trimmed before the payload is built, so stray blanks do not reach the
    // ledger. The attestations go in as received and are judged by the validation in the check
    // callback.
    data.name = std::string(util::TrimAscii(body.Text("name")));
    data.new_pq_public_key = std::string(util::TrimAscii(body.Text("new_pq_public_key")));
    data.nonce = std::string(util::TrimAscii(body.Text("nonce")));
    data.attestations = body.Attestations("attestations");
    if (!body.ok()) return JsonError(res, kBadRequest, 400);
    const std::string payload = data.ToJSON();
    tx.kind = core::kTxDIDRecovery;
    tx.fee = core::kDIDFeeZivi;
    tx.payload = payload;
    tx.locked_error = kWalletNotOpen;
    tx.refused_error = kPoolRefused;
    tx.choose_node =
        ChooseNode(tx.node, address, "Kein Node mit dieser Adresse — bitte 'node' angeben");
    tx.check = [&](const core::Blockchain& chain, const std::string& sender) {
      if (payload.size() > core::kDIDRecoveryMaxDataBytes) {
        return Refusal{400, "Recovery-Daten zu gross oder ungueltig"};
      }
      {
        // One lock spans both registries, so the validation sees the names and the documents of
        // the same ledger state. Taken one after the other, a block applied in between could make
        // them disagree.
        util::ReaderLock l(&chain.mu());
        const core::LedgerState& ledger = chain.LedgerLocked();
        if (util::Result<> valid = core::ValidateDIDRecoveryContent(
                payload, sender, &ledger.name_reg, &ledger.did_reg);
            !valid.ok()) {
          return Refusal{400, valid.error().message()};
        }
      }
      if (chain.GetBalance(sender) < core::kDIDFeeZivi) {
        return Refusal{400, util::Format("Unzureichend ZIDE fuer Recovery-Gebuehr (%.4f ZIDE)",
                                         ZideOf(core::kDIDFeeZivi))};
      }
      return Refusal{};
    };
    const LedgerTxOutcome out = deps_.wallets->SubmitLedgerTx(tx);
    if (out.status != 200) return JsonError(res, out.error, out.status);
    json::object o;
    o["tx_hash"] = out.tx.hash;
    o["fee_zide"] = ZideOf(core::kDIDFeeZivi);
    o["status"] = kPending;
    o["zide_name"] = Shown(core::NormalizeName(data.name));
    o["message"] = "did_recovery im Pool. Nach dem naechsten Block ist der neue PQ-Key aktiv.";
    Answer(res, o);
  }

 private:
  // Trims the ends, then drops each '|', and falls back to the default audience when nothing is
  // left. So " shop|a " becomes "shopa", while "||" and blank input both give the default.
  static std::string StoredAudience(std::string_view audience) {
    std::string out;
    for (char c : util::TrimAscii(audience)) {
      if (c != '|') out += c;
    }
    return out.empty() ? std::string(core::kDIDDefaultAudience) : out;
  }

  // The signing node: `node` when it is not blank (looked up as sent, so a padded name fails
  // the lookup with the manager's text), else the first local node in name order whose wallet
  // address is the trimmed `address`.
  std::function<Refusal(std::string*)> ChooseNode(const std::string& node,
                                                  const std::string& address,
                                                  std::string_view not_found) const {
    // Node and address are copied into the function, so it may outlive the caller's strings.
    // `not_found` is a view and is not copied: it must point to text that lives as long as the
    // function, as the string literals passed here do.
    return [this, node, address, not_found](std::string* chosen) {
      *chosen = node;
      if (!util::TrimAscii(node).empty()) return Refusal{};
      const std::string_view wanted = util::TrimAscii(address);
      // With neither a node nor an address there is nothing to choose by, which is a bad request
      // (400). An address that no local node has gives 404 with the caller's own text, and so does
      // a missing manager.
      if (wanted.empty()) return Refusal{400, std::string(kNoNodeOrAddress)};
      node::Manager* manager = deps_.wallets->manager();
      if (manager != nullptr) {
        for (const node::NodePtr& n : manager->GetAllNodes()) {
          const std::string a = n->address();
          if (!a.empty() && a == wanted) {
            *chosen = n->name();
            return Refusal{};
          }
        }
      }
      return Refusal{404, std::string(not_found)};
    };
  }

  // The active document of a normalised name, or of an address, from the highest local chain;
  // `*chain` tells whether one was there.
  std::optional<core::DIDDocument> Lookup(const std::string& key, bool by_address,
                                          bool* chain) const {
    // The node's chain is dereferenced below without a further test, so this relies on
    // HighestChainNode returning either null or a node that has a chain.
    const node::NodePtr n = HighestChainNode(deps_.wallets->manager());
    *chain = n != nullptr;
    if (!n) return std::nullopt;
    // Declared outside the locked block so the document is copied out under the lock and used
    // after it is released. Callers can then verify signatures or build answers without holding up
    // the ledger.
    std::optional<core::DIDDocument> doc;
    {
      const core::Blockchain& c = *n->chain();
      util::ReaderLock l(&c.mu());
      const core::DIDRegistry& reg = c.LedgerLocked().did_reg;
      doc = by_address ? reg.GetByAddress(key) : reg.GetByName(key);
    }
    // An inactive document is turned into "none", so callers going through Lookup need no test of
    // their own and answer 404 as for an unknown name.
    if (doc && !doc->active()) doc.reset();
    return doc;
  }

  Refusal FindIdentity(const std::string& name, const std::string& address,
                       core::DIDDocument* out) const {
    // The name wins when both are given; the address is then ignored and not compared with the
    // document. `out` is written only on success, and a default Refusal means success, since
    // callers test its status against 200.
    const std::string_view n = util::TrimAscii(name);
    const std::string_view a = util::TrimAscii(address);
    if (n.empty() && a.empty()) return {400, "name oder address erforderlich"};
    bool chain = false;
    std::optional<core::DIDDocument> doc =
        n.empty() ? Lookup(std::string(a), /*by_address=*/true, &chain)
                  : Lookup(core::NormalizeName(n), /*by_address=*/false, &chain);
    if (!chain) return {503, std::string(kNoAnyChain)};
    if (!doc) return {404, "Keine aktive DID"};
    *out = std::move(*doc);
    return {};
  }

  Refusal Usable(const std::optional<ChallengeMap::Entry>& entry) const {
    if (!entry) return {401, std::string(kUnknownChallenge)};
    // The second of expiry itself is still valid: with expires = 1000 a request at 1000 passes and
    // one at 1001 is refused. An expired entry has its own text, which shows as long as the table
    // still holds it.
    if (entry->expires < clock_->UnixSeconds()) return {401, std::string(kChallengeExpired)};
    return {};
  }

  // The first local node in name order whose wallet is the identity's owner.
  node::NodePtr OwnerNode(const std::string& owner) const {
    node::Manager* manager = deps_.wallets->manager();
    // An empty owner is turned away first, as it would otherwise match a node whose address is
    // empty too. The comparison below is exact, capitals included.
    if (manager == nullptr || owner.empty()) return nullptr;
    for (const node::NodePtr& n : manager->GetAllNodes()) {
      if (n->address() == owner) return n;
    }
    return nullptr;
  }

  // Opens the wallets with the master password when the owner's is locked, then checks the
  // password as every signing route does.
  Refusal OpenOwnerWallet(const node::Node& owner, const std::string& password) const {
    if (owner.IsWalletLocked()) {
      // Asked before Unlock, so a setup without a master password gets its own message and no
      // unlocking is tried.
      if (!deps_.lock->View().master_configured) {
        return {401, "Wallet ist gesperrt (kein Master-Passwort)"};
      }
      const WalletReply unlocked = deps_.lock->Unlock(password);
      if (unlocked.status == 401) return {401, std::string(kWrongPassword)};
      if (unlocked.status == 400) return {401, "Wallet ist gesperrt (kein Master-Passwort)"};
      // An unlock that reports success must have opened this very wallet, or it counts as failed.
      // If it reports that the wallets were open already, this test is skipped, and a wallet that
      // is still locked ends at the last check with 403.
      if (unlocked.status != 200 || (!unlocked.already && owner.IsWalletLocked())) {
        return {401, "Wallet entsperren fehlgeschlagen"};
      }
    }
    // Runs for an open wallet as well; without it, anyone reaching the route could sign with a
    // wallet that someone else had unlocked.
    if (!deps_.lock->VerifyWalletPassword(password)) return {401, std::string(kWrongPassword)};
    if (owner.IsWalletLocked()) return {403, std::string(kWalletNotOpen)};
    return {};
  }

  // Signs `message` with the owner's wallet and checks the signature under the document's key.
  static Refusal SignAsIdentity(const node::Node& owner, const core::DIDDocument& doc,
                                const std::string& message, std::string* signature) {
    util::Result<std::string> signed_text =
        owner.WithWallet([&](const core::Wallet& w) { return w.Sign(message); });
    if (!signed_text.ok()) {
      return {500, "Signatur fehlgeschlagen: " + signed_text.error().message()};
    }
    // A wallet can own the address while the document names another key. Checking the fresh
    // signature here reports that mismatch with a text that says what to renew, and `signature` is
    // left untouched in that case.
    if (!core::VerifySignature(doc.pq_public_key, message, *signed_text)) {
      return {401, std::string(kKeyMismatch)};
    }
    *signature = std::move(*signed_text);
    return {};
  }

  // Has to stay declared before clock_: members are initialised in the order of declaration, and
  // clock_ is read from deps_.
  const DIDRouteDeps deps_;
  util::Clock* const clock_;
  // Mutable because the handlers are const members that may still add and take challenges. The
  // table locks its own mutex in each call, so handlers use it without further locking.
  mutable ChallengeMap challenges_;
};

}  // namespace did
}  // namespace

// The caller must hold mu_ and pass a valid iterator. The client's list is cleaned first, as it
// needs the nonce and client stored in the entry. Dropping a list that has become empty keeps the
// rule that each client in by_client_ has at least one nonce, on which the front() calls in Insert
// depend.
void DIDChallengeTable::EraseLocked(std::map<std::string, Stored, std::less<>>::iterator it) {
  if (auto c = by_client_.find(it->second.client); c != by_client_.end()) {
    std::erase(c->second, it->first);
    if (c->second.empty()) by_client_.erase(c);
  }
  open_.erase(it);
}

// Makes room in three steps: it prunes old entries, then drops the asker's oldest challenge if the
// asker is at its own limit, then takes one from the largest holder if the table is full. A false
// return means the table is full and the asker has no claim to a place; the nonce is then not
// stored.
bool DIDChallengeTable::Insert(const std::string& nonce, Entry entry, int64_t now,
                               const std::string& client, bool loopback) {
  util::MutexLock l(&mu_);
  for (auto it = open_.begin(); it != open_.end();) {
    // The successor is fetched before the erase, since erasing from a map invalidates the iterator
    // to the erased element and leaves the others intact.
    auto next = std::next(it);
    // Expired entries stay for a while beyond their expiry, so that a late request can be told
    // "expired" and not "unknown". Usable is what refuses them in that time.
    if (it->second.entry.expires < now - kDIDChallengePruneAfterSec) EraseLocked(it);
    it = next;
  }
  // Loopback requests share the empty owner, and so does a caller whose client key is empty. This
  // group is exempt from the limit per client, but its challenges count towards the total and can
  // be evicted when it is the largest holder.
  const std::string owner = loopback ? std::string() : client;
  if (!owner.empty()) {
    auto mine = by_client_.find(owner);
    if (mine != by_client_.end() && mine->second.size() >= kMaxDIDChallengesPerClient) {
      EraseLocked(open_.find(mine->second.front()));
    }
  }
  if (open_.size() >= kMaxDIDChallenges) {
    // The largest holder makes room, unless the asker is that holder.
    auto largest = by_client_.end();
    // The comparison is strict, so among holders of equal size the first one met stays chosen.
    for (auto c = by_client_.begin(); c != by_client_.end(); ++c) {
      if (largest == by_client_.end() || c->second.size() > largest->second.size()) largest = c;
    }
    if (largest == by_client_.end() || largest->first == owner) return false;
    const size_t theirs = largest->second.size();
    // The asker must hold fewer than the largest holder, or two clients of equal size would keep
    // evicting each other. With 3 against 2, the largest drops to 2 and the asker rises to 3; with
    // 3 against 3 the asker is refused.
    const auto mine = by_client_.find(owner);
    if (mine != by_client_.end() && mine->second.size() >= theirs) return false;
    EraseLocked(open_.find(largest->second.front()));
  }
  // An entry with the same nonce is removed in full first. Otherwise emplace would keep the old
  // entry, and the nonce would then stand in by_client_ a second time.
  if (auto old = open_.find(nonce); old != open_.end()) EraseLocked(old);
  open_.emplace(nonce, Stored{std::move(entry), owner});
  // Appending keeps each list in order of arrival, so front() is the client's oldest challenge,
  // the one that eviction removes.
  by_client_[owner].push_back(nonce);
  return true;
}

// Returns a copy, so the caller can go on using it after the lock is released, even if another
// thread takes the challenge meanwhile. Expired entries are returned too; Usable judges them.
std::optional<DIDChallengeTable::Entry> DIDChallengeTable::Find(const std::string& nonce) const {
  util::MutexLock l(&mu_);
  const auto it = open_.find(nonce);
  if (it == open_.end()) return std::nullopt;
  return it->second.entry;
}

// Looking up and erasing happen under one lock, so when two requests bring the same nonce at the
// same moment, one gets the entry and the other gets nothing.
std::optional<DIDChallengeTable::Entry> DIDChallengeTable::Take(const std::string& nonce) {
  util::MutexLock l(&mu_);
  auto it = open_.find(nonce);
  if (it == open_.end()) return std::nullopt;
  // Moves out just the entry. The client name and the nonce stay in place, because EraseLocked
  // still needs them to find the client's list.
  Entry out = std::move(it->second.entry);
  EraseLocked(it);
  return out;
}

// Counts expired challenges as well until an Insert prunes them, as they take up room in the table
// until then.
size_t DIDChallengeTable::size() const {
  util::MutexLock l(&mu_);
  return open_.size();
}

void RegisterDIDRoutes(Router* router, DIDRouteDeps deps) {
  // One shared object stands behind all the routes. That is needed for the login, since Challenge,
  // SignChallenge and Verify have to see the same table, and the shared pointer keeps it alive as
  // long as a route holds it.
  auto routes = std::make_shared<const did::DIDRoutes>(std::move(deps));
  auto add = [&](std::string path, Methods methods,
                 void (did::DIDRoutes::*fn)(const Request&, Response&) const, bool hashes,
                 size_t limit = did::kDIDBodyLimit) {
    Route r = MemberRoute(std::move(path), methods, routes, fn, limit);
    // True for the handlers that take a wallet password from the body, false for the lookups,
    // Challenge and Verify. A new handler that checks a password should be registered with true.
    r.hashes_passwords = hashes;
    r.bad_body_error = did::kBadRequest;
    return r;
  };
  router->Handle(add("/api/did/update", Methods::kPost, &did::DIDRoutes::Update, true));
  router->Handle(add("/api/did/attest", Methods::kPost, &did::DIDRoutes::Attest, true));
  router->Handle(add("/api/did/resolve", Methods::kAny, &did::DIDRoutes::Resolve, false));
  router->Handle(add("/api/did/by-address", Methods::kAny, &did::DIDRoutes::ByAddress, false));
  Route challenge = add("/api/did/challenge", Methods::kPost, &did::DIDRoutes::Challenge, false);
  // Any body, or none, gives a challenge with the default audience.
  challenge.json_body = false;
  router->Handle(std::move(challenge));
  router->Handle(
      add("/api/did/sign-challenge", Methods::kPost, &did::DIDRoutes::SignChallenge, true));
  router->Handle(add("/api/did/verify", Methods::kPost, &did::DIDRoutes::Verify, false));
  router->Handle(
      add("/api/did/login-session", Methods::kPost, &did::DIDRoutes::LoginSession, true));
  router->Handle(
      add("/api/did/recovery-sign", Methods::kPost, &did::DIDRoutes::RecoverySign, true));
  router->Handle(add("/api/did/recovery", Methods::kPost, &did::DIDRoutes::Recovery, true,
                     did::kDIDRecoveryBodyLimit));
}

}  // namespace zovuduv::api
