/*
 * Serves four HTTP routes that let a client create a wallet on this node, send from it, and read
 * the balance and history of an address. Create runs in a fixed order: Reserve claims a place,
 * WriteKey makes the key folder, Commit stores the entry, and a failure between Reserve and Commit
 * has to go through Release. Send finds the entry by address and token hash, opens the key with
 * the token, then builds, hashes, signs and pools a transaction. Balance and History only read
 * from the node that HighestChainNode picks. The handlers hold no changing state; the list and the
 * reservation count live in LightWallets under one lock.
 */
#include "api/light_wallets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/api_util.h"
#include "api/http.h"
#include "api/wallet_route_util.h"
#include "api/wallet_send.h"
#include "config/emission.h"
#include "core/blockchain/blockchain.h"
#include "core/name_service/name_service.h"
#include "core/security/kdf.h"
#include "core/wallet/wallet.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace zovuduv::api {
namespace {
namespace light {

namespace json = boost::json;
using internal::Encode;
using wallet_internal::HighestChainNode;
using wallet_internal::ZideOf;

constexpr std::string_view kComponent = "LightWallet";
constexpr size_t kBodyLimit = size_t{64} << 10;
constexpr std::string_view kBadBody = "Ungueltiger Request-Body";
constexpr std::string_view kTokenRequired = "wallet_token erforderlich";
constexpr std::string_view kTokenTooShort = "wallet_token muss mindestens 32 Zeichen lang sein";
constexpr std::string_view kCreateFailed = "Wallet erstellen fehlgeschlagen: ";
constexpr std::string_view kSaveFailed = "Wallet speichern fehlgeschlagen";
// Names that sanitise to one folder ("../x" and "__x") would share a key file.
constexpr std::string_view kFolderTaken =
    "Wallet-Name \"%s\" ergibt den Ordner \"%s\", den bereits ein anderes Light-Wallet belegt";
// Marker error that WriteKey attaches when the folder already exists. Create recognises it with
// Is() and answers 400 instead of 500, so both have to use this one shared object.
const util::Error& FolderTaken() {
  static const util::Error e("ordner belegt");
  return e;
}
constexpr std::string_view kNameTooLong = "name zu lang (hoechstens 256 Bytes)";
constexpr std::string_view kTooMany = "Zu viele Light-Wallets auf diesem Node";
constexpr std::string_view kSendFields = "wallet_token, from, to und amount (>0) erforderlich";
constexpr std::string_view kBadAuth = "Ungueltige Authentifizierung oder Wallet nicht gefunden";
constexpr std::string_view kKeyNotLoadable = "Wallet-Schluessel nicht ladbar";
constexpr std::string_view kNoChain = "Keine Blockchain verfuegbar";
constexpr std::string_view kPoolRefused = "Transaktion abgelehnt (ungueltig oder Duplikat)";
constexpr std::string_view kNoAddress = "Parameter 'address' fehlt";
// Stands in for a limit that is absent, not a number or out of range: a request for 501 entries
// gets 50, not 500.
constexpr int64_t kDefaultHistoryLimit = 50;
constexpr int64_t kMaxHistoryLimit = 500;
// The pause before a refused token is answered, as after a wrong dashboard password.
constexpr util::Nanos kBadTokenDelay = std::chrono::milliseconds(500);

// The top two bits of a UTF-8 continuation byte are 10. 0xA9 & 0xC0 is 0x80, so it continues a
// character; 0xC3 & 0xC0 is 0xC0, so it starts one.
bool Utf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there, fall
// below 0x20 and be taken for a control character.
bool ControlByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// Scans from left to right and doesn't look at replaced text again, so ".." to "_" turns "..."
// into "_.". `from` must not be empty, because pos would then never advance.
void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = s->find(from, pos);
    if (hit == std::string::npos) break;
    out.append(*s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(*s, pos, std::string::npos);
  *s = std::move(out);
}

// All or nothing: one element that is not an object, or one field that GetString refuses, fails
// the whole decode, and no partial list is returned.
util::Result<std::vector<LightWalletEntry>> DecodeList(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(json::value v, util::json::Parse(text));
  if (!v.is_array()) return util::Error("keine Liste");
  std::vector<LightWalletEntry> out;
  for (const json::value& item : v.as_array()) {
    if (!item.is_object()) return util::Error("kein Objekt");
    LightWalletEntry e;
    const json::object& o = item.as_object();
    ZV_RETURN_IF_ERROR(util::json::GetString(o, "name", &e.name));
    ZV_RETURN_IF_ERROR(util::json::GetString(o, "address", &e.address));
    ZV_RETURN_IF_ERROR(util::json::GetString(o, "token_hash", &e.token_hash));
    out.push_back(std::move(e));
  }
  return out;
}

// Removes a key folder this creation made (and the key file in it).
void RemoveKeyFolder(const std::string& folder) {
  (void)::unlink((folder + "/" + std::string(core::kWalletFileName)).c_str());
  (void)::rmdir(folder.c_str());
}

class LightWalletRoutes {
 public:
  explicit LightWalletRoutes(LightWalletDeps deps)
      : deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : &util::GetClock()) {}

  void Create(const Request& req, Response& res) const;
  void Send(const Request& req, Response& res) const;
  void Balance(const Request& req, Response& res) const;
  void History(const Request& req, Response& res) const;

 private:
  // Writes the new key into its own, freshly made folder; never into an existing one.
  util::Result<std::string> WriteKey(const core::Wallet& wallet, const std::string& name,
                                     std::string_view token) const;

  // Must stay declared before clock_: members are initialised in declaration order, and clock_ is
  // read from deps_ because the constructor's argument has already been moved from.
  const LightWalletDeps deps_;
  util::Clock* const clock_;
};

// Returns the folder it made, which Create needs in order to undo the work if Commit fails. On an
// error, nothing made by this call is meant to stay behind.
util::Result<std::string> LightWalletRoutes::WriteKey(const core::Wallet& wallet,
                                                      const std::string& name,
                                                      std::string_view token) const {
  const std::string root = deps_.wallets->data_dir() + "/" + std::string(kLightWalletsFolder);
  // Only the parent may exist beforehand. The wallet's own folder is made with plain mkdir below,
  // which creates a single level and fails if the name is there, and that failure is the check for
  // a taken folder.
  ZV_RETURN_IF_ERROR(util::MakeDirs(root, 0755));
  const std::string folder = deps_.wallets->FolderOf(name);
  if (::mkdir(folder.c_str(), 0755) != 0) {
    // Saved at once, since the formatting calls that follow may change errno.
    const int err = errno;
    util::Error e(
        util::Format("verzeichnis erstellen fehlgeschlagen: %s: %s", folder, util::ErrnoText(err)));
    // This return comes before any cleanup on purpose: the existing folder belongs to another
    // wallet, and removing it would destroy that wallet's key.
    return err == EEXIST ? util::Error(e.message(), FolderTaken()) : e;
  }
  // Salt, key and save form a chain in which each step runs only if the one before succeeded and
  // otherwise passes its error on. The single check on `saved` therefore covers all three.
  util::Result<std::string> salt = core::GenerateSalt();
  util::Result<core::EncryptionKey> key = salt.ok()
                                              ? core::DeriveEncryptionKey(token, *salt)
                                              : util::Result<core::EncryptionKey>(salt.error());
  util::Result<> saved = key.ok() ? wallet.SaveToFileEncrypted(folder, key->bytes(), *salt)
                                  : util::Result<>(key.error());
  if (!saved.ok()) {
    RemoveKeyFolder(folder);
    return saved.error();
  }
  return folder;
}

// Cheap checks on the request come first, so a bad token or name costs neither a reservation nor a
// key derivation.
void LightWalletRoutes::Create(const Request& req, Response& res) const {
  util::Result<json::object> body = util::json::ParseObject(req.body());
  std::string name;
  std::string token;
  if (!body.ok() || !util::json::GetString(*body, "name", &name).ok() ||
      !util::json::GetString(*body, "wallet_token", &token).ok()) {
    return JsonError(res, kBadBody, 400);
  }
  if (token.empty()) return JsonError(res, kTokenRequired, 400);
  if (token.size() < kMinWalletTokenBytes) return JsonError(res, kTokenTooShort, 400);
  // Every create rewrites the whole list: a bounded name keeps that small at the bound.
  if (name.size() > kMaxLightNameBytes) return JsonError(res, kNameTooLong, 400);

  // Claims a place before the slow key work, so that parallel creations cannot together exceed the
  // bound. From here to Commit, each error exit has to call Release, or the place stays occupied
  // until the process ends.
  util::Result<LightWallets::Reservation> reserved = deps_.wallets->Reserve(std::move(name));
  if (!reserved.ok()) return JsonError(res, kTooMany, 503);
  // Takes the name back from the reservation because Reserve fills in a default for an empty one.
  // The folder, the entry and the answer must all use this final name.
  name = std::move(reserved->name);

  util::Result<core::Wallet> wallet = core::NewWallet();
  if (!wallet.ok()) {
    deps_.wallets->Release();
    return JsonError(res, std::string(kCreateFailed) + wallet.error().message(), 500);
  }
  util::Result<std::string> folder = WriteKey(*wallet, name, token);
  // A taken folder is something the client can solve by choosing another name, hence 400 with both
  // names in the text. For "../x" the folder shown is "__x".
  if (!folder.ok() && folder.error().Is(FolderTaken())) {
    deps_.wallets->Release();
    std::string shown = name;
    for (char& c : shown) {
      if (ControlByte(c)) c = '_';
    }
    return JsonError(res, util::Format(kFolderTaken, shown, SanitizeLightWalletName(name)), 400);
  }
  if (!folder.ok()) {
    deps_.wallets->Release();
    logging::Warn(logging::kCatWallet, kComponent, "Wallet-Datei speichern fehlgeschlagen: %v",
                  folder.error());
    return JsonError(res, kSaveFailed, 500);
  }
  LightWalletEntry entry{name, wallet->address(), HashLightWalletToken(token)};
  // Commit gives up the reservation whether or not the write succeeds, so Release must not be
  // called here: it would take away the place of another creation in progress. The folder has to
  // go, since no entry refers to it and it would block the name for a later attempt.
  if (util::Result<> committed = deps_.wallets->Commit(std::move(entry)); !committed.ok()) {
    RemoveKeyFolder(*folder);
    logging::Warn(logging::kCatWallet, kComponent, "Wallet-Datei speichern fehlgeschlagen: %v",
                  committed.error());
    return JsonError(res, kSaveFailed, 500);
  }
  // Control characters of a client's name never reach the log as such.
  std::string shown = name;
  for (char& c : shown) {
    if (ControlByte(c)) c = '_';
  }
  logging::Info(logging::kCatWallet, kComponent, "Neues Light-Wallet erstellt: %s (%s)", shown,
                util::Prefix(wallet->address(), 16));
  json::object o;
  o["success"] = true;
  o["address"] = wallet->address();
  o["name"] = name;
  JsonResponse(res, Encode(o));
}

// Works in stages: check the fields, resolve a name to an address, authenticate, open the key,
// check the funds, then sign and pool. Nothing is handed to the pool until all earlier stages have
// passed.
void LightWalletRoutes::Send(const Request& req, Response& res) const {
  util::Result<json::object> body = util::json::ParseObject(req.body());
  std::string token;
  std::string from;
  std::string to;
  std::string memo;
  double amount = 0;
  if (!body.ok() || !util::json::GetString(*body, "wallet_token", &token).ok() ||
      !util::json::GetString(*body, "from", &from).ok() ||
      !util::json::GetString(*body, "to", &to).ok() ||
      !util::json::GetString(*body, "memo", &memo).ok() ||
      !util::json::GetDouble(*body, "amount", &amount).ok()) {
    return JsonError(res, kBadBody, 400);
  }
  // ZideToZivi also refuses non-finite amounts, amounts beyond the supply and dust that
  // truncates to nothing, before any conversion.
  util::Result<uint64_t> zivi = ZideToZivi(amount);
  // Written as !(amount > 0) rather than amount <= 0 so that NaN is refused as well, because every
  // ordered comparison with NaN is false.
  if (token.empty() || from.empty() || to.empty() || !(amount > 0) || !zivi.ok()) {
    return JsonError(res, kSendFields, 400);
  }

  std::string recipient = to;
  node::NodePtr best = HighestChainNode(deps_.manager);
  if (core::IsNameZide(to) && best) {
    // The owner is copied out inside the inner block, so the chain's read lock is released before
    // the wallet list is locked and the key is opened.
    std::string owner;
    {
      const core::Blockchain& chain = *best->chain();
      util::ReaderLock l(&chain.mu());
      owner = chain.LedgerLocked().name_reg.Resolve(to);
    }
    if (owner.empty()) return JsonError(res, util::Format("Name '%s' nicht gefunden", to), 400);
    recipient = owner;
  }

  const std::optional<LightWalletEntry> entry =
      deps_.wallets->Find(from, HashLightWalletToken(token));
  if (!entry) {
    res.DelayAnswer(kBadTokenDelay);
    return JsonError(res, kBadAuth, 401);
  }
  // From here on the stored spelling of the address is used, not the one in the request, which
  // Find matches without regard to case and surrounding blanks.
  const std::string& sender = entry->address;

  util::Result<core::Wallet> wallet =
      core::LoadWalletFromFile(deps_.wallets->FolderOf(entry->name));
  // The token doubles as the password, matching WriteKey, which derived the encryption key from
  // it. A failed decryption replaces the wallet with the error, so the check below handles load
  // failure, decryption failure and a foreign key in one place.
  if (wallet.ok() && wallet->IsLocked()) {
    if (util::Result<> opened = wallet->DecryptWithPassword(token); !opened.ok()) {
      wallet = opened.error();
    }
  }
  // A key file that belongs to another address would sign for the wrong sender.
  if (!wallet.ok() || util::AsciiLower(wallet->address()) != util::AsciiLower(sender)) {
    return JsonError(res, kKeyNotLoadable, 500);
  }

  // The chain may have grown while the key was opened.
  best = HighestChainNode(deps_.manager);
  if (!best) return JsonError(res, kNoChain, 503);
  // Checked only now so that an address obtained from a name passes the same validation as one
  // typed by the client. It is then trimmed and lower-cased, and that form goes into the
  // transaction.
  if (!recipient.empty() && ValidateZideAddress(recipient).ok()) {
    recipient = util::AsciiLower(util::TrimAscii(recipient));
  } else {
    return JsonError(res, "ungueltige Zovuduv-Adresse", 400);
  }
  core::Blockchain* chain = best->chain();
  const uint64_t height = chain->GetHeight();
  const uint64_t fee = config::CalculateFee(*zivi, height);
  const uint64_t balance = chain->GetBalance(sender);
  // Subtracts instead of adding amount and fee, as their sum could overflow; the first test keeps
  // the subtraction from going below zero. With a balance of 100, an amount of 90 and a fee of 20,
  // 10 remain, which is less than 20, so the send is refused. The doubles below serve only the
  // message.
  if (balance < *zivi || balance - *zivi < fee) {
    const double needed = ZideOf(*zivi) + ZideOf(fee);
    return JsonError(
        res,
        util::Format("Nicht genug Guthaben: %.8f ZIDE verfuegbar, %.8f ZIDE benoetigt (inkl. Fee)",
                     ZideOf(balance), needed),
        400);
  }

  core::Transaction tx = BuildTransfer(sender, recipient, *zivi, fee, clock_->UnixSeconds(),
                                       chain->GetNextNonce(sender));
  // The memo has to be in place before the hash is calculated. One longer than kMaxLightMemoBytes
  // is left out, and the transfer goes ahead without it.
  if (!memo.empty() && memo.size() <= kMaxLightMemoBytes) tx.data = memo;
  // Fields first, then hash, then signature: a field changed after this line would leave tx.hash
  // describing a different transaction.
  tx.hash = tx.CalculateHash();
  if (util::Result<> s = wallet->SignTransaction(&tx); !s.ok()) {
    return JsonError(res, util::Format("Signieren fehlgeschlagen: %v", s.error()), 500);
  }
  // Only a transaction that the local pool has accepted is passed on to the manager for
  // distribution.
  if (!chain->Pool().AddTransaction(tx)) return JsonError(res, kPoolRefused, 400);
  deps_.manager->DistributeTransaction(tx, "");
  logging::Info(logging::kCatWallet, kComponent, "TX gesendet: %s → %s, %.8f ZIDE (Fee: %.8f)",
                util::Prefix(sender, 16), util::Prefix(recipient, 16), tx.AmountInZide(),
                tx.FeeInZide());
  json::object o;
  o["success"] = true;
  o["tx_hash"] = tx.hash;
  o["from"] = sender;
  o["to"] = recipient;
  o["amount"] = tx.AmountInZide();
  o["fee"] = tx.FeeInZide();
  JsonResponse(res, Encode(o));
}

// Answers for whatever address the query names, whether or not it is in the wallet list. The
// amount is given twice: balance_zivi is the exact integer, balance the same value as a
// floating-point number of ZIDE.
void LightWalletRoutes::Balance(const Request& req, Response& res) const {
  const std::string address(util::TrimAscii(req.QueryValue("address")));
  if (address.empty()) return JsonError(res, kNoAddress, 400);
  const node::NodePtr best = HighestChainNode(deps_.manager);
  if (!best) return JsonError(res, kNoChain, 503);
  const uint64_t balance = best->chain()->GetBalance(address);
  json::object o;
  o["address"] = address;
  o["balance"] = ZideOf(balance);
  o["balance_zivi"] = balance;
  JsonResponse(res, Encode(o));
}

// A whole decimal number, or none.
std::optional<int64_t> ParseInt(std::string_view s) {
  s = util::TrimAscii(s);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  // from_chars stops at the first character that does not fit, so the end pointer must be checked
  // too: "12x" parses as 12 but ends early and yields none. A value too large for int64_t sets ec.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void LightWalletRoutes::History(const Request& req, Response& res) const {
  const std::string address(util::TrimAscii(req.QueryValue("address")));
  if (address.empty()) return JsonError(res, kNoAddress, 400);
  const node::NodePtr best = HighestChainNode(deps_.manager);
  if (!best) return JsonError(res, kNoChain, 503);
  std::optional<int64_t> limit = ParseInt(req.QueryValue("limit"));
  if (!limit || *limit < 1 || *limit > kMaxHistoryLimit) limit = kDefaultHistoryLimit;
  std::optional<int64_t> offset = ParseInt(req.QueryValue("offset"));
  // A missing, malformed or negative offset counts as 0, which also makes the cast to size_t below
  // valid.
  if (!offset || *offset < 0) offset = 0;

  const core::Blockchain& chain = *best->chain();
  const std::vector<core::TxHistoryEntry> all = chain.GetTransactionHistory(address);
  // Read after the history, so every listed block lies below it.
  const uint64_t height = chain.GetHeight();
  // Both ends are clamped to the list. With 120 entries, offset 100 and limit 50, the page runs
  // from 100 to 120; with offset 500, start and end are both 120 and the page is empty. The answer
  // reports this clamped start as its offset.
  const size_t start = std::min(static_cast<size_t>(*offset), all.size());
  const size_t end = std::min(all.size(), start + static_cast<size_t>(*limit));
  const std::string lower = util::AsciiLower(address);
  json::array txs;
  for (size_t i = start; i < end; ++i) {
    const core::TxHistoryEntry& e = all[i];
    json::object t;
    t["hash"] = e.tx_hash;
    t["from"] = e.from;
    t["to"] = e.to;
    t["amount"] = e.amount_zide;
    t["fee"] = e.fee_zide;
    t["timestamp"] = e.timestamp;
    t["block_height"] = e.block_index;
    // The values are unsigned, so the comparison keeps the difference from wrapping. At height 10,
    // a transaction in block 7 has 3 confirmations.
    t["confirmations"] = height > e.block_index ? height - e.block_index : 0;
    // Only the sender is compared, so a transfer from an address to itself is listed as "send".
    t["type"] = util::AsciiLower(e.from) == lower ? "send" : "receive";
    txs.push_back(std::move(t));
  }
  json::object o;
  o["transactions"] = std::move(txs);
  o["total"] = all.size();
  o["offset"] = start;
  o["limit"] = *limit;
  JsonResponse(res, Encode(o));
}

}  // namespace light
}  // namespace

using light::LightWalletRoutes;
namespace json = boost::json;

std::string HashLightWalletToken(std::string_view token) { return util::Sha256Hex(token); }

// The same name must keep giving the same folder. The list stores only the name, and Send
// recomputes the folder from it, so a changed rule here would leave existing keys out of reach.
std::string SanitizeLightWalletName(std::string_view name) {
  std::string s(name);
  // Separators go first, then dots: "../x" becomes ".._x" and then "__x".
  light::ReplaceAll(&s, "/", "_");
  light::ReplaceAll(&s, "\\", "_");
  light::ReplaceAll(&s, "..", "_");
  for (char& c : s) {
    if (light::ControlByte(c)) c = '_';
  }
  if (s.size() > kMaxLightFolderBytes) {
    // s[cut] is the first byte to be dropped. If it continues a character, the cut moves back to
    // that character's first byte, so the character goes as a whole: a two-byte character at
    // indexes 63 and 64 gives a cut at 63.
    size_t cut = kMaxLightFolderBytes;
    while (cut > 0 && light::Utf8Continuation(s[cut])) --cut;
    s.resize(cut);
  }
  if (s.empty() || s == "." || s == "..") s = "_";
  return s;
}

LightWallets::LightWallets(std::string data_dir) : data_dir_(std::move(data_dir)) {}

// The file is read and decoded before the lock is taken, so the lock covers only the exchange. The
// list in memory is replaced, not merged.
void LightWallets::Load() {
  std::vector<LightWalletEntry> loaded;
  if (util::Result<std::string> text =
          util::ReadFile(data_dir_ + "/" + std::string(kLightWalletsFile));
      text.ok()) {
    if (auto decoded = light::DecodeList(*text); decoded.ok()) loaded = std::move(*decoded);
  }
  util::WriterLock l(&mu_);
  entries_ = std::move(loaded);
}

std::vector<LightWalletEntry> LightWallets::List() const {
  util::ReaderLock l(&mu_);
  return entries_;
}

std::optional<LightWalletEntry> LightWallets::Find(std::string_view address,
                                                   std::string_view token_hash) const {
  const std::string wanted = util::AsciiLower(util::TrimAscii(address));
  util::ReaderLock l(&mu_);
  for (const LightWalletEntry& e : entries_) {
    if (util::AsciiLower(e.address) != wanted) continue;
    // The sizes are compared first because CRYPTO_memcmp reads the given number of bytes from both
    // sides.
    if (e.token_hash.size() == token_hash.size() &&
        CRYPTO_memcmp(e.token_hash.data(), token_hash.data(), token_hash.size()) == 0) {
      return e;
    }
  }
  return std::nullopt;
}

std::string LightWallets::FolderOf(std::string_view name) const {
  return data_dir_ + "/" + std::string(kLightWalletsFolder) + "/" + SanitizeLightWalletName(name);
}

util::Result<LightWallets::Reservation> LightWallets::Reserve(std::string name) {
  util::WriterLock l(&mu_);
  // Open reservations count like entries, since each may still become one.
  if (entries_.size() + reserved_ >= kMaxLightWallets)
    return util::Error(std::string(light::kTooMany));
  // The number includes open reservations: with 3 entries and 1 reservation the name is
  // "LightWallet-5".
  if (name.empty()) name = util::Format("LightWallet-%d", entries_.size() + reserved_ + 1);
  ++reserved_;
  return Reservation{std::move(name)};
}

void LightWallets::Release() {
  util::WriterLock l(&mu_);
  // Without the check, a surplus call would wrap the unsigned count from 0 to its largest value
  // and upset the bound in Reserve.
  if (reserved_ > 0) --reserved_;
}

// Turning the reservation into an entry happens under one lock, so the total that Reserve checks
// doesn't dip in between. The lock stays held through the file write, so writes follow one another
// and pop_back removes exactly the entry added here.
util::Result<> LightWallets::Commit(LightWalletEntry entry) {
  util::WriterLock l(&mu_);
  if (reserved_ > 0) --reserved_;
  entries_.push_back(std::move(entry));
  util::Result<> saved = SaveLocked();
  if (!saved.ok()) entries_.pop_back();
  return saved;
}

// Writes the complete list each time through an atomic file write. The caller must hold mu_, so
// that the entries cannot change while they are being encoded.
util::Result<> LightWallets::SaveLocked() const {
  json::array list;
  for (const LightWalletEntry& e : entries_) {
    json::object o;
    o["name"] = e.name;
    o["address"] = e.address;
    o["token_hash"] = e.token_hash;
    list.push_back(std::move(o));
  }
  ZV_ASSIGN_OR_RETURN(std::string text, util::json::MarshalOrdered(list, 2));
  ZV_RETURN_IF_ERROR(util::MakeDirs(data_dir_, 0755));
  return util::WriteFileAtomic(data_dir_ + "/" + std::string(kLightWalletsFile), text,
                               util::kPrivateFileMode);
}

void RegisterLightWalletRoutes(Router* router, LightWalletDeps deps) {
  // All four handlers share this one object, and each captures the shared pointer, so it lives as
  // long as any of the routes does.
  auto h = std::make_shared<const LightWalletRoutes>(std::move(deps));
  auto route = [&](std::string path, Methods m,
                   void (LightWalletRoutes::*fn)(const Request&, Response&) const, bool hashes) {
    Route r;
    r.pattern = std::move(path);
    r.methods = m;
    r.body_limit = light::kBodyLimit;
    r.handler = [h, fn](const Request& req, Response& res) { ((*h).*fn)(req, res); };
    r.hashes_passwords = hashes;
    r.bad_body_error = std::string(light::kBadBody);
    router->Handle(std::move(r));
  };
  // The last argument marks the routes that derive a key from the token; balance and history do no
  // such work.
  route("/api/light/wallet-create", Methods::kPost, &LightWalletRoutes::Create, true);
  route("/api/light/wallet-send", Methods::kPost, &LightWalletRoutes::Send, true);
  route("/api/light/wallet-balance", Methods::kAny, &LightWalletRoutes::Balance, false);
  route("/api/light/wallet-history", Methods::kAny, &LightWalletRoutes::History, false);
}

}  // namespace zovuduv::api
