// The API server: HTTP/1.1 (HTTPS when both a certificate and a key are given) on one io
// context run by a small thread pool, with the rate limiter, the access gate and the router in
// front of every handler.
//
//   api::Server server(options);
//   server.Handle("/api/wallet/send", api::Methods::kPost, handler);  // before Start
//   util::Result<> r = server.Start();  // blocks; returns ErrServerClosed() after shutdown
//   ...
//   server.GracefulShutdown();          // from another thread
//
// Each request passes: path cleaning (a 301 to the clean path for "//", dot segments and
// their escapes) -> rate limiter -> access gate (cross-origin headers, refusals) -> router
// (405 by the route's method rule, 413 above its body limit) -> the handler. A handler that may
// block runs under one of the handler pool's slots (POST requests of password routes on the
// password lane instead), on the thread that read the request when a slot is free: the io
// context has a thread for each slot beyond the io threads, so however many handlers block,
// `io_threads` threads stay free for io and no io work waits for a handler. Input is bounded:
// headers of 16 KiB (431), the header, body, idle and write time-outs, at most `max_connections`
// connections and `max_connections_per_address` per non-loopback client, a share of the slots
// kept for loopback clients, and when full the oldest connection still sending its first
// headers making room for a new one.
//
// A handler may hold its finished answer back (Response::DelayAnswer); the pause runs on the
// server's clock in one timer thread, so no handler thread waits for it.
//
// Ownership: the server owns its threads, connections and sessions; the interfaces in the options
// are not owned and must outlive it. Thread-safety: Handle before Start only; GracefulShutdown and
// port() from any thread. Errors: Listen returns the bind, certificate and dashboard errors
// ("dashboard-Dateien laden fehlgeschlagen: %w"); nothing throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "api/access.h"
#include "api/chain_backup_routes.h"
#include "api/chain_export_route.h"
#include "api/dashboard.h"
#include "api/http.h"
#include "api/live_feed.h"
#include "api/router.h"
#include "api/session.h"
#include "api/status_routes.h"
#include "config/env.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::httpclient {
class Client;
}  // namespace zovuduv::httpclient

namespace zovuduv::node {
class UpdateService;
}  // namespace zovuduv::node

namespace zovuduv::lightclient {
class RemoteClient;
}  // namespace zovuduv::lightclient

namespace zovuduv::api {

class LocalWallets;
class PasswordHasher;
class SecretProtector;
class WalletLock;

struct ServerOptions {
  int port = 8080;           // 0 picks a free port (tests)
  std::string bind_address;  // empty: every interface
  std::string tls_cert;      // HTTPS only when both are set
  std::string tls_key;
  util::Nanos header_timeout = std::chrono::seconds(10);  // from accept or first byte
  util::Nanos body_timeout = std::chrono::seconds(120);
  util::Nanos write_timeout = std::chrono::seconds(120);  // renewed by each write's progress
  util::Nanos idle_timeout = std::chrono::seconds(120);   // between kept-alive requests
  util::Nanos shutdown_deadline = std::chrono::seconds(10);
  size_t max_header_bytes = 16 * 1024;
  int max_connections = 1024;
  int max_connections_per_address = 64;
  // Of max_connections, this many only loopback clients (the dashboard of this machine) may
  // take. When the slots a client may take are full, the oldest connection of an outside
  // client that has not finished its first request's headers is closed for the new one.
  int loopback_reserved_connections = 128;
  int io_threads = 2;
  int handler_threads = 8;  // handlers that may block at once; as many more io context threads
  std::string version;      // empty: the build version
  // Rate limiter time and the pause after a wrong password; null: the process clock.
  util::Clock* clock = nullptr;
  std::string data_dir = ".";  // holds session.json, master.json and .enc-key
  std::string api_key;         // empty: no API key is accepted
  // The key other seeds prove themselves with when they push blocks ("X-Seed-Push-Key", at
  // least 32 characters); it lets their POST of blocks through and nothing else. Empty: none.
  std::string seed_push_key;
  // The local nodes' wallets behind the master password; null: no local nodes.
  LocalWallets* local_wallets = nullptr;
  // Protects the persisted wallet key; null: a FileKeyProtector in the user's state folder.
  SecretProtector* secret_protector = nullptr;
  // The wallet lock's password hashing; null: Argon2id (tests hold derivations with theirs).
  PasswordHasher* password_hasher = nullptr;
  // Stands in for the server's own wallet lock where the gate and the login read it (tests of
  // those parts); null: the server's own, which the wallet routes always use.
  WalletLockState* wallet = nullptr;
  NodeManager* manager = nullptr;    // null: no dashboard name, no notifications
  ChainExportProvider chain_export;  // the chain /api/chain/export streams; null: 501
  // The local nodes the status and node routes read and drive; null: a process without nodes.
  node::Manager* node_manager = nullptr;
  // What the status routes read of the sync, seed and observability parts; unset: nothing.
  StatusSources status_sources;
  // The dashboard folder; null: the embedded files.
  std::function<util::Result<std::span<const DashboardFile>>()> dashboard_files;
  // --- block serving, receive and push ---
  // The client of the pull and push routes' calls to other nodes; null: the real client.
  httpclient::Client* http_client = nullptr;

  // --- updates ---
  // The proposal store and the Updater; null: the update routes answer without them.
  std::shared_ptr<node::UpdateService> updates;
  // The graceful restart after an installed update; null: the server's own (GracefulRestart).
  std::function<void(const std::string& reason)> graceful_restart;
  // Listen starts the periodic update check and the update watchdog (the program sets it).
  bool update_loops = false;

  // --- live feed and dashboard poll ---
  // What the feed and the poll read of later parts of the node; unset: their empty values.
  DashboardSources dashboard_sources;
  // The feed action `send_transaction`; unset: the wallet service's send when the server has
  // one, else answered "Nicht implementiert".
  FeedSendHandler feed_send_transaction;
  // The seed hosts the poll lists; unset: the process settings.
  std::function<std::vector<std::string>()> poll_seed_hosts;

  // --- metrics endpoint ---
  // What the /metrics collector reads beside the manager: the network sync figures and the
  // chain backup's status map; unset: an unknown network (zeros) and no backup manager.
  std::function<boost::json::object()> metrics_network_sync;
  std::function<boost::json::object()> metrics_backup_status;

  // --- chain backup, tip sync and emergency wipes ---
  // The operations the backup, sync-progress and wipe routes start; unset ones are the node
  // manager's, as chain_backup_routes.h says.
  ChainBackupRouteHooks chain_backup;

  // --- light mode ---
  // A light node holds no chain: the routes that need one answer that they are unavailable,
  // the chain views answer their light-mode objects, the read routes forward to the remote
  // nodes through `light_proxy_get` (unset: the proxy over `remote`), the wallet list reads
  // remote balances and the live feed's send goes through `remote`. Both are set before the
  // server is built and never change; `remote` is not owned (null: none).
  bool light_mode = false;
  lightclient::RemoteClient* remote = nullptr;
  std::function<void(const Request&, Response&)> light_proxy_get;
};

// The API key of a process environment: ZOVUDUV_API_KEY when non-empty; otherwise, when
// ZOVUDUV_DASHBOARD_PASSWORD is non-empty, a fresh random key of 64 hex digits (shown by
// /api/auth/api-key); otherwise none (empty). Logs which of these holds, never the key.
std::string ApiKeyFromEnvironment(const config::EnvLookup& env);

// The auto-mining setting of a process environment: on unless ZOVUDUV_AUTO_MINING is exactly
// "false" or exactly "0" (then logged).
bool AutoMiningFromEnvironment(const config::EnvLookup& env);

class Server {
 public:
  // Registers every route (later handlers answer 501 until set) and starts the limiter's
  // clean-up loop. Does not listen.
  explicit Server(ServerOptions options);
  // Shuts down when still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets the handler of `pattern` (an exact path, or a subtree ending in "/"). Before Listen.
  void Handle(std::string pattern, Methods methods, Handler handler,
              size_t body_limit = kDefaultBodyLimit, std::string method_error = {});
  // The same with every route setting (e.g. hashes_passwords for routes that check a
  // password). Before Listen.
  void Handle(Route route);

  // Prepares the routes and the dashboard, binds, logs the addresses and prints the banner.
  util::Result<> Listen();
  // Serves until GracefulShutdown; then returns ErrServerClosed().
  util::Result<> Serve();
  // Listen, then Serve.
  util::Result<> Start();
  // Stops accepting, closes idle connections and waits up to the shutdown deadline for
  // running requests. Does nothing before Listen has bound.
  void GracefulShutdown();

  // Stops the nodes, leaves the restart marker, arranges the replacement process and ends the
  // process with exit code 42 (see graceful_restart.h). Runs once; never returns.
  void GracefulRestart(const std::string& reason);

  // The bound port after Listen (the option's port before).
  int port() const;

  // The dashboard sessions; the record is loaded from the data directory at construction.
  Sessions& sessions();

  // The wallet lock: IsWalletUnlocked and VerifyWalletPassword for the signing routes.
  WalletLock& wallet_lock();

  // Start-up, once, after construction and before the nodes are restored: reads master.json,
  // reports the session record (its dashboard name goes to the manager), and with
  // ZOVUDUV_WALLET_PASSWORD sets up the session record when none exists and unlocks the
  // wallets without auto-lock; when they are still locked, tries the persisted key.
  void LoadMasterConfig();
  // Start-up, once, after LoadMasterConfig: reads auto_update.json (updates stay on unless it
  // switches them off).
  void LoadAutoUpdateSetting();
  // Start-up, once, before Start: reads light-wallets.json (an unreadable file lists none).
  void LoadLightWallets();
  // Once, right after the manager has restored the local nodes: opens their wallets with the
  // key an earlier unlock left.
  void UnlockRestoredWallets();

  // Answers held back by DelayAnswer right now.
  size_t held_answers() const;
  // Requests that hash passwords waiting for a thread of their lane right now.
  size_t queued_password_requests() const;

  // What Serve returns after a shutdown; test with Error::Is.
  static const util::Error& ErrServerClosed();

  // --- live feed and dashboard poll ---
  // The live feed: BroadcastWSJSON sends an encoded JSON object to every open /ws connection.
  LiveFeed& live_feed();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zovuduv::api
