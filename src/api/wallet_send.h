// Sending coins and the wallet routes of the dashboard: the HTTP send (/api/wallet/send), the
// live feed's send action, the fee preview, and the standalone-wallet, balance, history, key
// export and import, registry and send-history routes (/api/wallet/*, /api/registry/*).
//
//   auto wallets = RegisterWalletSendRoutes(&router, deps);   // loads wallets.json
//   wallets->SendTransactionWS(data, [&](std::string frame) { conn.Write(frame); });
//
// A send: the wallets must be unlocked and the password right; the recipient (address,
// `.zide` name or `zovuduv:` URI) is resolved; the amount in ZIDE becomes zivi (truncated)
// only after it proved finite, positive and within the total supply; the fee is computed, or
// a gross amount split into net and fee; the balance must cover net and fee; the transfer
// carries the chain's next nonce, is signed, pooled and handed to the manager, which puts it
// into the other local pools and broadcasts it once. The live-feed path also records every
// attempt in the local send history.
//
// The signed ledger transactions of the API (names, tokens and the other ledger kinds) are built
// by SubmitLedgerTx: the wallet password, the node, its open wallet, the route's own checks,
// then a transaction of the route's kind and payload with the node's next nonce, signed,
// pooled and handed to the manager.
//
// Private keys leave the node only to loopback clients or over TLS. A key imported into a node
// replaces its old one only after the old key file was backed up and the new one written.
//
// Thread-safety: the handlers run on any request thread at the same time. No lock of this
// group is held while the manager, a node, its chain or its pool is called; the standalone
// wallets' lock is held while their key files are written (the writer reads the wallet lock's
// key: order standalone wallets -> wallet lock). `deps` interfaces are not owned and must
// outlive the routes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "api/router.h"
#include "api/send_history.h"
#include "api/wallets.h"
#include "config/env.h"
#include "core/transaction/transaction.h"
#include "core/wallet/wallet.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::core {
class Blockchain;
}  // namespace zovuduv::core

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::lightclient {
class RemoteClient;
}  // namespace zovuduv::lightclient

namespace zovuduv::api {

class WalletLock;

inline constexpr std::string_view kInvalidAmount = "Ungueltiger Betrag";
inline constexpr std::string_view kStressSwitch = "ZOVUDUV_ALLOW_STRESS_WALLET_API";

// ZIDE to zivi, truncated toward zero (0.29 gives 28,999,999). A non-finite, zero or negative
// amount, one above the total supply, or one that truncates to 0 zivi is refused with
// kInvalidAmount: a double outside the range has no defined unsigned value, and a zero
// transfer is free pool spam.
util::Result<uint64_t> ZideToZivi(double zide);

// Trims white space and checks "(?i)^zide[0-9a-f]{40}$"; error "ungueltige Zovuduv-Adresse".
util::Result<> ValidateZideAddress(std::string_view text);

struct ZovuduvRecipient {
  std::string address;           // lower case
  std::optional<double> amount;  // ZIDE, only when the URI carries one above 0
};
// An address, or a `zovuduv:` payment URI ("zovuduv:[//]<address>[?amount=..&..]", scheme in
// any case). Errors: "Empfaenger fehlt", "ungueltige Zovuduv-Adresse", "zovuduv-URI: %w" around
// the address error, "zovuduv-URI: ungueltige Query", "zovuduv-URI: ungueltiger amount".
util::Result<ZovuduvRecipient> NormalizeZovuduvRecipient(std::string_view text);

// The unsigned transfer: type "transfer", the fields given, `hash` over them.
core::Transaction BuildTransfer(std::string from, std::string to, uint64_t amount, uint64_t fee,
                                int64_t timestamp, uint64_t nonce);

struct WalletSendDeps {
  WalletLock* lock = nullptr;        // required
  node::Manager* manager = nullptr;  // null: a process without nodes
  std::string data_dir;              // wallets.json, wallets/, tx_history.json; empty: memory only
  util::Clock* clock = nullptr;      // null: the process clock
  // Reads ZOVUDUV_ALLOW_STRESS_WALLET_API on every call; null: the process environment.
  config::EnvLookup env;
  // Writes an imported key into a node's folder; null: as a standalone wallet file is written
  // (encrypted behind a master password). A seam for fault tests.
  std::function<util::Result<>(const core::Wallet& wallet, const std::string& folder)>
      write_node_wallet;
  // Light mode: no local chain. The list reads its balances from `remote` (not owned; null:
  // none), the balance and fee routes answer through `light_proxy_get`, and the live feed's
  // send prepares on the remote, signs here with a standalone wallet and submits there.
  bool light_mode = false;
  lightclient::RemoteClient* remote = nullptr;
  std::function<void(const Request&, Response&)> light_proxy_get;
};

// A signed ledger transaction of a route: what it builds and the texts it refuses with.
struct LedgerTx {
  std::string node;       // the local node whose wallet signs
  std::string password;   // the wallet password (empty passes within the grace)
  std::string_view kind;  // the views name constants that outlive the call
  uint64_t fee = 0;
  std::string payload;     // the transaction's `data`, compact JSON
  std::string to;          // the transaction's recipient; empty for the name and token kinds
  bool to_sender = false;  // the recipient is the signer's own address (`to` is ignored)
  uint64_t amount = 0;
  std::string_view locked_error;   // 403 when the node's wallet is not open
  std::string_view refused_error;  // 400 when the pool refuses the transaction
  int wrong_password_status = 401;
  std::string_view sign_error = "signieren fehlgeschlagen";  // 500 "<sign_error>: <cause>"
  // The route's checks against the node's chain and address, after the wallet check and before
  // anything is signed; a status other than 200 refuses with its text. Null: none. Must not
  // hold the chain's lock when it returns. It may still set `amount` of the LedgerTx it belongs
  // to (an amount the ledger decides), which is read after it returns.
  struct Refusal {
    int status = 200;
    std::string error;
  };
  std::function<Refusal(const core::Blockchain& chain, const std::string& sender)> check;
  // Picks the node after the password check, for routes that also take an address: sets the
  // node's name, or refuses with a status other than 200. Null: `node` as given.
  std::function<Refusal(std::string* node)> choose_node;
  // Picks the signer after `choose_node`, for routes that also sign with standalone wallets:
  // `node` starts as the chosen name; a `wallet` set here signs instead of the node's, with
  // `address` as the sender, while the node lends its chain and pool, and the manager hands the
  // transaction on as coming from `source`. Null: the node's wallet.
  struct Signer {
    std::string node;
    std::optional<core::Wallet> wallet;
    std::string address;
    std::string source;
  };
  std::function<Refusal(Signer* signer)> choose_signer;
};

struct LedgerTxOutcome {
  int status = 200;
  std::string error;
  std::string from;      // the node's address, once known
  core::Transaction tx;  // the pooled transaction on success
};

class WalletService;

// Registers every route of this group and returns the service behind them (for the live
// feed's send action).
std::shared_ptr<WalletService> RegisterWalletSendRoutes(Router* router, WalletSendDeps deps);

class WalletService {
 public:
  explicit WalletService(WalletSendDeps deps);
  WalletService(const WalletService&) = delete;
  WalletService& operator=(const WalletService&) = delete;

  Wallets& wallets() { return wallets_; }
  LocalTxHistory& history() { return history_; }

  // The live feed's `send_transaction`: answers one frame ("transaction_sent" or "error")
  // through `reply`, and records the attempt in the send history (not a locked-wallets
  // refusal).
  using FrameSink = std::function<void(const std::string& frame)>;
  void SendTransactionWS(const boost::json::object& data, const FrameSink& reply);

  // The route handlers.
  void HandleSend(const Request& req, Response& res);
  void HandleFee(const Request& req, Response& res);
  void HandleList(const Request& req, Response& res);
  void HandleBalance(const Request& req, Response& res);
  void HandleHistory(const Request& req, Response& res);
  void HandlePending(const Request& req, Response& res);
  void HandleCreate(const Request& req, Response& res);
  void HandleRename(const Request& req, Response& res);
  void HandleDelete(const Request& req, Response& res);
  void HandleExport(const Request& req, Response& res);
  void HandleImport(const Request& req, Response& res);
  void HandleImportStandalone(const Request& req, Response& res);
  void HandleRemoveStandalone(const Request& req, Response& res);
  void HandleRegistryPeers(const Request& req, Response& res);
  void HandleSetCandidate(const Request& req, Response& res);
  void HandleLocalTxHistory(const Request& req, Response& res);

  struct SendRequest {
    std::string node_name;
    std::string from_type;
    std::string from_id;
    std::string to;
    double amount = 0;
    double custom_fee = 0;
    std::string password;
    bool gross = false;
  };
  struct SendOutcome {
    int status = 200;
    std::string error;
    bool locked = false;   // refused because the wallets are locked
    std::string from;      // the sender address, once known
    std::string to;        // the recipient as resolved so far
    core::Transaction tx;  // the pooled transfer on success
    bool light = false;    // sent (or refused) by the light-mode send
  };
  // The send recipe shared by both paths; `ws` selects the live feed's texts.
  SendOutcome Send(SendRequest r, bool ws);

  // The ledger transaction recipe. Refusals in order: `wrong_password_status` "Falsches
  // Passwort", the node choice's refusal, 404 the manager's "node '%s' nicht gefunden", 403
  // `locked_error` (no wallet, or its key not open), the check's refusal, 500 "`sign_error`: %v",
  // 400 `refused_error`. No nonce is reserved: two requests at once build the same nonce and the
  // pool and chain decide.
  LedgerTxOutcome SubmitLedgerTx(const LedgerTx& r);

  // A standalone wallet's key file, opened with the wallet lock's key when it is encrypted and
  // the wallets are unlocked (else it loads but cannot sign). Errors: the loader's.
  util::Result<core::Wallet> OpenStandalone(const WalletEntry& entry) {
    return LoadStandalone(entry);
  }

  node::Manager* manager() const { return deps_.manager; }

 private:
  bool StressAllowed() const;
  util::Result<core::Wallet> LoadStandalone(const WalletEntry& entry);
  // The light-mode send after the lock, recipient and password checks: prepare on the remote,
  // check its fee against the fee rule at its height, sign here, submit to the remote. Private
  // keys never leave the process.
  void SendLight(const SendRequest& r, SendOutcome* out);
  // In light mode answers through the read proxy and returns true.
  bool LightForward(const Request& req, Response& res);
  // The light-mode wallet list: the standalone wallets with their balances on the remote.
  void HandleListLight(Response& res);
  util::Result<> WriteStandalone(const core::Wallet& wallet, const std::string& folder);
  void RecordMetric(std::string_view kind);

  const WalletSendDeps deps_;
  util::Clock* const clock_;
  Wallets wallets_;
  LocalTxHistory history_;
};

}  // namespace zovuduv::api
