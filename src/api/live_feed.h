// The live feed behind /ws: the table of open dashboard connections, the messages pushed to
// them (initial_data, status_update every 2 s, event, notification) and the actions they send
// back (get_status, create_node, remove_node, set_role, send_transaction, start_mining,
// stop_mining).
//
// The WebSocket layer (websocket_session.h) owns the sockets; the feed sees each connection as a
// FeedConnection whose Send only queues a frame. A broadcast encodes its JSON once and hands the
// same bytes to every connection; the table lock is held only to copy the table, never while a
// frame is queued or written, so a slow client never holds up the others or the table.
//
// Changing actions run only on a connection whose upgrade request was authenticated AND whose
// credential is still valid when the action arrives (a logout, a session reset or an expired
// token ends the right on open connections too). No path or port comes from a client: create
// ignores `data_dir`, `p2p_port` and `api_port`, and a node name must pass the node layer's
// folder-name rule.
//
// Thread-safety: every method may be called from any thread. The table's lock guards only the
// client table. Ownership: borrows the manager, the sessions and the sources, which must outlive
// it; Stop (also run by the destructor) ends and joins the two loops and detaches the notification
// hook.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "api/http.h"
#include "node/manager/vitals.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::core {
class NotificationCenter;
}  // namespace zovuduv::core

namespace zovuduv::api {

class Sessions;
class WalletLock;

inline constexpr std::string_view kFeedPath = "/ws";
// Client frames above this close the connection.
inline constexpr size_t kMaxFeedClientFrame = 64 * 1024;
// One frame write that takes longer closes the connection.
inline constexpr util::Nanos kFeedWriteDeadline = std::chrono::seconds(5);
inline constexpr util::Nanos kFeedStatusInterval = std::chrono::seconds(2);
inline constexpr int kFeedStrikeWindow = 200;
inline constexpr int kDefaultStrikeMax = 30;

// One open connection as the feed sees it.
class FeedConnection {
 public:
  virtual ~FeedConnection() = default;
  // Queues one text frame and returns at once; frames go out one at a time in queue order.
  // A write that fails or misses its deadline closes the connection (its read loop then ends
  // and the connection leaves the table).
  virtual void Send(std::shared_ptr<const std::string> frame) = 0;
  virtual void Close() = 0;
};

// What the upgrade request carried, kept so each changing action can check it again.
struct FeedCredential {
  std::string authorization;
  std::string api_key;
  std::string cookie;
  std::string remote_ip;
};
FeedCredential CredentialOf(const Request& req);

// Sources of the feed and the dashboard poll that belong to later parts of the node. An unset
// one gives its empty value: no strikes, a strike maximum of 30, empty objects, no seed names.
struct DashboardSources {
  // Validator name -> on-chain strikes in the last 200 blocks.
  std::function<std::map<std::string, int64_t>()> on_chain_strikes;
  std::function<int()> strike_max;
  std::function<boost::json::object()> consensus_pools;
  std::function<boost::json::object()> chain_health;
  std::function<boost::json::object()> vnext_discovery;
  std::function<boost::json::object()> vnext_reliability;
  // Seed host -> the display name the network knows it by.
  std::function<std::map<std::string, std::string>()> seed_names;
  // What the feed's vitals add to the manager's own figures (the same as the vitals log).
  node::VitalsSources vitals;
};

// The strike maximum the feed and the poll report: the source's, else 30.
int StrikeMaxOf(const DashboardSources& sources);

// The feed action `send_transaction`: gets the action's `data` as raw JSON and answers through
// `reply` (one encoded JSON object per call; `transaction_sent` or `error`).
using FeedSendHandler =
    std::function<void(std::string_view data, const std::function<void(std::string)>& reply)>;

struct LiveFeedDeps {
  node::Manager* manager = nullptr;  // null: a process without nodes; changes are refused
  Sessions* sessions = nullptr;      // null: no connection is authenticated
  core::NotificationCenter* notifications = nullptr;  // null: no notification messages
  util::Clock* clock = nullptr;                       // null: the process clock
  std::string version;
  DashboardSources sources;
  FeedSendHandler send_transaction;  // unset: answered "Nicht implementiert"
  // Hands its key to a node created here while the wallets are unlocked, as the create route
  // does; null: no key (creation is then refused once a master password is set).
  const WalletLock* wallet_lock = nullptr;
  // Light mode: the system part says so and names the remote bases, and no node is offered.
  bool light_mode = false;
  std::vector<std::string> remote_bases;
};

class LiveFeed {
 public:
  explicit LiveFeed(LiveFeedDeps deps);
  ~LiveFeed();
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // Starts the event forwarder and the status loop and installs the notification hook. Once.
  void Start();
  // Ends and joins both loops and removes the hook. Idempotent.
  void Stop();

  // --- The WebSocket layer's calls, from the connection's own task.
  // Adds the connection (authenticated or not by its credential), logs it and sends it
  // initial_data. Returns its id.
  uint64_t Open(std::shared_ptr<FeedConnection> conn, FeedCredential credential);
  // Handles one client frame completely; faults are answered "Interner Fehler".
  void HandleFrame(uint64_t id, std::string_view frame);
  // Takes the connection out of the table after its read loop ended.
  void Closed(uint64_t id);

  // --- Sending.
  // `json` to every connection; the bytes are shared, not copied.
  void BroadcastWSJSON(std::string json);
  // `json` to one connection; nothing when it has gone.
  void SendWSJSON(uint64_t id, std::string json);
  // Closes every connection (shutdown).
  void CloseAll();

  // The messages as sent now.
  std::string BuildInitialData();
  std::string BuildStatusUpdate();
  // The strike maximum the feed and the poll report.
  int StrikeMax() const;

  size_t client_count() const;
  // Status loop ticks seen and status messages built (tests).
  uint64_t status_ticks() const { return status_ticks_.load(); }
  uint64_t status_builds() const { return status_builds_.load(); }

 private:
  struct Client {
    std::shared_ptr<FeedConnection> conn;
    FeedCredential credential;
    bool authenticated = false;
  };
  // The table, shared with the notification hook so a late hook call finds it alive.
  struct Table {
    mutable util::Mutex mu;
    std::map<uint64_t, Client> clients ZV_GUARDED_BY(mu);
    uint64_t next_id ZV_GUARDED_BY(mu) = 1;
    void Broadcast(std::string json) ZV_EXCLUDES(mu);
  };

  std::string BuildStatus(bool initial);
  bool StillAuthenticated(const Client& c) const;
  void Dispatch(uint64_t id, const Client& c, std::string_view frame);
  void CreateNode(uint64_t id, std::string_view data);
  void RemoveNode(uint64_t id, std::string_view data);
  void SetRole(uint64_t id, std::string_view data);
  void ReplyError(uint64_t id, std::string_view message);
  void ForwardEvents(std::stop_token stop);
  void StatusLoop(std::stop_token stop, util::MonoTime first_tick);

  const LiveFeedDeps deps_;
  util::Clock* const clock_;
  const std::shared_ptr<Table> table_ = std::make_shared<Table>();
  std::atomic<uint64_t> status_ticks_{0};
  std::atomic<uint64_t> status_builds_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  ruriro::TaskGroup tasks_;  // last: its loops use everything above
};

}  // namespace zovuduv::api
