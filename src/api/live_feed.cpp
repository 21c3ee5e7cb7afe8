/*
 * Keeps connected dashboard clients up to date and carries out the commands they send. Open
 * registers a connection in a table shared under one mutex and sends it a first full status;
 * HandleFrame then turns each incoming frame into a reply or a change on the node manager. Start
 * adds three sources that reach every client through Table::Broadcast: new notifications, node
 * events and a periodic status. Connections are copied out of the table under the lock and used
 * after it is released. Stop ends the sources, and the destructor calls it.
 */
#include "api/live_feed.h"

#include <unistd.h>

#include <exception>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "api/api_util.h"
#include "api/node_routes.h"
#include "api/session.h"
#include "config/emission.h"
#include "config/node_config.h"
#include "core/notifications/notification_center.h"
#include "logging/logger.h"
#include "node/instance/names.h"
#include "node/manager/manager.h"
#include "node/manager/vitals.h"
#include "util/format.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using internal::Text;

// The text of a frame; empty when it does not encode.
std::string EncodeFrame(const json::object& o) {
  // The empty result for a failed encoding is the signal that SendWSJSON relies on: it drops empty
  // text, so no broken frame goes out.
  auto text = util::json::Marshal(o);
  return text.ok() ? *std::move(text) : std::string();
}

std::string ErrorMessage(std::string_view message) {
  json::object o;
  o["type"] = "error";
  o["message"] = message;
  return EncodeFrame(o);
}

// The frame's `data` as an object; absent, null or another kind reads as empty.
json::object DataObject(std::string_view data) {
  if (data.empty()) return {};
  auto o = util::json::ParseObject(data);
  return o.ok() ? std::move(*o) : json::object{};
}

// A plain line on standard error with the date and time in front ("2006/01/02 15:04:05 ").
void StderrLine(util::Clock* clock, std::string_view text) {
  std::string stamp = util::FormatLocal(clock->Now(), util::LocalLayout::kDateTimeMillis);
  // 19 characters are the length of "2006-01-02 15:04:05", so the cut removes the fraction of a
  // second. The loop then changes dashes within the first ten characters, the date.
  stamp.resize(std::min<size_t>(stamp.size(), 19));
  for (size_t i = 0; i < stamp.size() && i < 10; ++i) {
    if (stamp[i] == '-') stamp[i] = '/';
  }
  std::string line = stamp + " " + std::string(text) + "\n";
  // write may take only part of the line, so the loop goes on from the offset reached. An error or
  // a zero ends it, and the rest of the line is given up.
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// The keys are written by hand in byte order, the order BuildStatus uses as well. A new key has to
// go in at its sorted place.
void WriteNotification(util::json::Writer& w, const core::Notification& n, int unread) {
  w.BeginObject();
  w.Key("notification");
  n.WriteJson(&w);
  w.Key("type");
  w.String("notification");
  w.Key("unread");
  w.Int(unread);
  w.EndObject();
}

// The feed creates a peer at log level info unless asked otherwise.
config::Config CreateConfig(const json::object& data) {
  config::Config base = config::DefaultConfig();
  base.role = "peer";
  base.log_level = "info";
  return NodeConfigFromClient(data, std::move(base));
}

}  // namespace

// Copies the values into strings of their own, because the credential must outlive the upgrade
// request: StillAuthenticated checks it again for each change asked for later.
FeedCredential CredentialOf(const Request& req) {
  FeedCredential c;
  c.authorization = std::string(req.Header("Authorization"));
  c.api_key = std::string(req.Header("X-API-Key"));
  c.cookie = std::string(req.Header("Cookie"));
  c.remote_ip = std::string(req.remote_ip());
  return c;
}

// All clients share one immutable copy of the text. Send runs after the lock is released, so a
// slow connection does not block the table, and a Send that leads to Closed can take the same
// mutex. A client that leaves in between may still be handed the frame.
void LiveFeed::Table::Broadcast(std::string json) {
  auto frame = std::make_shared<const std::string>(std::move(json));
  std::vector<std::shared_ptr<FeedConnection>> conns;
  {
    util::MutexLock lock(&mu);
    conns.reserve(clients.size());
    for (const auto& [id, c] : clients) conns.push_back(c.conn);
  }
  for (const auto& c : conns) c->Send(frame);
}

// tasks_ is built from clock_, so clock_ must stay declared before tasks_ in the class: members
// are initialised in the order of declaration, not of this list.
LiveFeed::LiveFeed(LiveFeedDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? deps_.clock : &util::GetClock()),
      tasks_(clock_) {}

// The loops hold a bare pointer to this object, so they must be joined before its members go away.
LiveFeed::~LiveFeed() { Stop(); }

// Takes effect once; the exchange turns a second call into a no-op. Notifications and manager are
// both optional, and without one of them its source is simply not set up. The status loop runs in
// either case.
void LiveFeed::Start() {
  if (started_.exchange(true)) return;
  if (deps_.notifications != nullptr) {
    // The callback holds the table weakly and does not touch this object, so a notification that
    // arrives while the feed goes away finds no table and ends quietly. The centre is held as a
    // plain pointer, since it is the one making the call.
    std::weak_ptr<Table> weak = table_;
    core::NotificationCenter* center = deps_.notifications;
    center->SetOnNewNotification([weak, center](const core::Notification& n) {
      const std::shared_ptr<Table> table = weak.lock();
      if (table == nullptr) return;
      std::string out;
      util::json::Writer w(&out);
      WriteNotification(w, n, center->GetUnreadCount());
      if (w.ok()) table->Broadcast(std::move(out));
    });
  }
  if (deps_.manager != nullptr) {
    tasks_.StartLoop([this](std::stop_token stop) { ForwardEvents(stop); }, 0, "ws-events");
  }
  // The first deadline is fixed here, before the task starts, so a late thread start does not
  // delay the first tick. The flag is false on the first run and true on any later one, which then
  // counts a full interval from its own start. It is shared because the loop function may be
  // copied.
  const util::MonoTime first = clock_->MonotonicNow() + kFeedStatusInterval;
  auto restart_at = std::make_shared<std::atomic<bool>>(false);
  tasks_.StartLoop(
      [this, first, restart_at](std::stop_token stop) {
        // A restart after a fault is a new ticker.
        const util::MonoTime at =
            restart_at->exchange(true) ? clock_->MonotonicNow() + kFeedStatusInterval : first;
        StatusLoop(stop, at);
      },
      0, "ws-status-updates");
}

// The callback is taken off only if Start had run, otherwise this would clear one that the feed
// never set. New notifications are cut off first, then the loops are asked to stop and waited for.
void LiveFeed::Stop() {
  if (stopped_.exchange(true)) return;
  if (started_.load() && deps_.notifications != nullptr) {
    deps_.notifications->SetOnNewNotification(nullptr);
  }
  tasks_.RequestStop();
  tasks_.Join();
}

// Pop waits for an event or for the stop request, and an empty result ends the loop. The outer
// keys are in byte order, while the inner object keeps its own order of type, name, data and time.
// An exception is logged and thrown on, which leaves the restart to the task runner.
void LiveFeed::ForwardEvents(std::stop_token stop) {
  try {
    node::EventQueue& queue = deps_.manager->events();
    while (std::optional<node::NodeEvent> e = queue.Pop(stop)) {
      std::string out;
      util::json::Writer w(&out);
      w.BeginObject();
      w.Key("event");
      w.BeginObject();
      w.Key("type");
      w.String(e->type);
      w.Key("node_name");
      w.String(e->node_name);
      w.Key("data");
      w.Value(e->data);
      w.Key("timestamp");
      w.String(util::FormatLocal(e->timestamp, util::LocalLayout::kRFC3339Nano));
      w.EndObject();
      w.Key("type");
      w.String("event");
      w.EndObject();
      // An event that cannot be encoded is not sent.
      if (w.ok()) table_->Broadcast(std::move(out));
    }
  } catch (const std::exception& ex) {
    logging::Error(logging::kCatAPI, kServerComponent, "PANIC in broadcastEvents: %v — Neustart",
                   std::string(ex.what()));
    throw;
  }
}

// `next` is the deadline of the coming tick. The loop waits for it, sets the following one before
// doing any work, and then sends a status.
void LiveFeed::StatusLoop(std::stop_token stop, util::MonoTime next) {
  try {
    while (true) {
      // Sleeping to a deadline, not for a span read off the clock, so a clock that moves in
      // between cannot push the tick one interval late.
      while (clock_->MonotonicNow() < next) {
        // False means that the sleep was ended by the stop request. A true result leads back to
        // the clock, so waking early does no harm.
        if (!clock_->SleepUntil(next, stop)) return;
      }
      if (stop.stop_requested()) return;
      // Ticks that passed while a status was built are dropped, as a ticker does.
      next += kFeedStatusInterval;
      // Example with an interval I: a tick at T sets the next to T+I, but building takes 2.5 I.
      // The loop then runs at once, finds T+2I already past and sets T+3.5I. One late tick is made
      // and the others are skipped, so there is no burst.
      if (const util::MonoTime now = clock_->MonotonicNow(); next <= now) {
        next = now + kFeedStatusInterval;
      }
      // Without clients no status is built, which spares the manager the queries. The tick is
      // counted all the same, and only after a broadcast of that tick has been handed out.
      if (client_count() > 0) {
        status_builds_.fetch_add(1);
        table_->Broadcast(BuildStatusUpdate());
      }
      status_ticks_.fetch_add(1);
    }
  } catch (const std::exception& ex) {
    logging::Error(logging::kCatAPI, kServerComponent,
                   "PANIC in periodicStatusUpdates: %v — Neustart", std::string(ex.what()));
    throw;
  }
}

// The source is an optional function; without one the default limit applies.
int StrikeMaxOf(const DashboardSources& sources) {
  return sources.strike_max ? sources.strike_max() : kDefaultStrikeMax;
}

int LiveFeed::StrikeMax() const { return StrikeMaxOf(deps_.sources); }

std::string LiveFeed::BuildInitialData() { return BuildStatus(true); }
std::string LiveFeed::BuildStatusUpdate() { return BuildStatus(false); }

// Builds both kinds of status frame. They differ in the type and in one field of `system`: the
// first message carries the version, the later ones the time in Unix seconds.
std::string LiveFeed::BuildStatus(bool initial) {
  node::Manager* m = deps_.manager;
  const DashboardSources& src = deps_.sources;
  // Read in a fixed order: nodes, count, vitals, start-up, transactions, strikes, pools.
  json::array nodes;
  int count = 0;
  node::VitalsSnapshot vitals;
  json::object startup;
  json::object tx_stats;
  if (m != nullptr) {
    // The manager may have no cached infos to give, and the node list then stays empty.
    if (auto infos = m->GetAllNodeInfosCached(); infos != nullptr) {
      for (const json::object& info : *infos) nodes.emplace_back(info);
    }
    count = m->NodeCount();
    vitals = node::GetVitals(*m, src.vitals);
    startup = m->GetStartupStatus();
    tx_stats = m->GetTxStats();
  } else {
    // Without a manager the client still gets the start-up and transaction keys with starting
    // values, so it reads the same shape of message in both cases.
    vitals.timestamp = clock_->Now();
    startup["ready"] = false;
    startup["phase"] = "init";
    tx_stats["total_tx"] = 0;
    tx_stats["pending_tx"] = 0;
    tx_stats["total_burned_zivi"] = uint64_t{0};
    tx_stats["total_burned_zide"] = 0.0;
  }
  json::object strikes;
  if (src.on_chain_strikes) {
    for (const auto& [name, n] : src.on_chain_strikes()) strikes[name] = n;
  }
  const int strike_max = StrikeMax();
  const json::object pools = src.consensus_pools ? src.consensus_pools() : json::object{};

  json::object system;
  // A light server reports 0 because it offers no room for local nodes.
  system["max_nodes"] = deps_.light_mode ? 0 : node::kMaxLocalNodes;
  system["node_count"] = count;
  if (initial) {
    system["version"] = deps_.version;
  } else {
    system["timestamp"] = clock_->UnixSeconds();
  }
  // Both forms of a light server name its remotes.
  if (deps_.light_mode) {
    system["light_mode"] = true;
    system["remote_node"] = deps_.remote_bases.empty() ? "" : deps_.remote_bases.front();
    json::array bases;
    for (const std::string& b : deps_.remote_bases) bases.emplace_back(b);
    system["remote_nodes"] = std::move(bases);
  }
  // Encoded apart from the rest, with the order of its own keys kept, and inserted below as raw
  // text. If that fails, an empty object takes its place so that the whole frame stays valid JSON.
  auto vitals_text = util::json::MarshalOrdered(node::VitalsToJSON(vitals));

  // Keys in byte order, as a map is written.
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  w.Key("consensus_pools");
  w.Value(pools);
  w.Key("nodes");
  w.Value(nodes);
  w.Key("on_chain_strikes");
  w.Value(strikes);
  w.Key("startup");
  w.Value(startup);
  w.Key("strike_max");
  w.Int(strike_max);
  w.Key("strike_window");
  w.Int(kFeedStrikeWindow);
  w.Key("system");
  w.Value(system);
  w.Key("tx_stats");
  w.Value(tx_stats);
  w.Key("type");
  w.String(initial ? "initial_data" : "status_update");
  w.Key("vitals");
  w.Raw(vitals_text.ok() ? *vitals_text : std::string("{}"));
  w.EndObject();
  return w.ok() ? out : std::string();
}

// The credential is checked before the client enters the table, and the result is kept with it for
// Dispatch. Registration comes before the first message because SendWSJSON finds the connection by
// its id. A broadcast from another thread may therefore reach the client ahead of its initial
// data.
uint64_t LiveFeed::Open(std::shared_ptr<FeedConnection> conn, FeedCredential credential) {
  Client c{std::move(conn), std::move(credential), false};
  c.authenticated = StillAuthenticated(c);
  uint64_t id = 0;
  size_t active = 0;
  {
    util::MutexLock lock(&table_->mu);
    id = table_->next_id++;
    table_->clients.emplace(id, c);
    active = table_->clients.size();
  }
  logging::Info(logging::kCatWebSocket, kServerComponent, "Neuer Client verbunden (%d aktiv)",
                static_cast<int>(active));
  // A fault while the first message is built costs this message, not the connection.
  std::string fault;
  try {
    SendWSJSON(id, BuildInitialData());
    return id;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unbekannter Fehler";
  }
  logging::Error(logging::kCatWebSocket, kServerComponent, "PANIC in WS-Handler: %v", fault);
  ReplyError(id, "Interner Fehler");
  return id;
}

// An id that is no longer in the table returns at once, so a second call does nothing. The entry
// is removed under the lock, but the connection is closed after it, in case Close leads back into
// the feed.
void LiveFeed::Closed(uint64_t id) {
  std::shared_ptr<FeedConnection> conn;
  size_t left = 0;
  {
    util::MutexLock lock(&table_->mu);
    auto it = table_->clients.find(id);
    if (it == table_->clients.end()) return;
    conn = std::move(it->second.conn);
    table_->clients.erase(it);
    left = table_->clients.size();
  }
  conn->Close();
  StderrLine(clock_, util::Format("[WS] Client getrennt (%d aktiv)", static_cast<int>(left)));
}

void LiveFeed::BroadcastWSJSON(std::string json) {
  if (json.empty()) return;
  table_->Broadcast(std::move(json));
}

// A client that has left in the meantime, or an empty text, means the message is dropped without
// an error. Callers can thus answer late without checking whether anyone is still there.
void LiveFeed::SendWSJSON(uint64_t id, std::string json) {
  if (json.empty()) return;
  std::shared_ptr<FeedConnection> conn;
  {
    util::MutexLock lock(&table_->mu);
    auto it = table_->clients.find(id);
    if (it == table_->clients.end()) return;
    conn = it->second.conn;
  }
  conn->Send(std::make_shared<const std::string>(std::move(json)));
}

// Only closes the connections. The entries stay in the table, and client_count keeps counting
// them, until Closed is called for each id.
void LiveFeed::CloseAll() {
  std::vector<std::shared_ptr<FeedConnection>> conns;
  {
    util::MutexLock lock(&table_->mu);
    for (const auto& [id, c] : table_->clients) conns.push_back(c.conn);
  }
  for (const auto& c : conns) c->Close();
}

size_t LiveFeed::client_count() const {
  util::MutexLock lock(&table_->mu);
  return table_->clients.size();
}

// Rebuilds a request from the stored credential so that the sessions can judge it like any other.
// Headers that were empty are left out, so they look absent and not blank. Without a session store
// nobody counts as authenticated.
bool LiveFeed::StillAuthenticated(const Client& c) const {
  if (deps_.sessions == nullptr) return false;
  std::vector<HeaderField> headers;
  if (!c.credential.authorization.empty()) {
    headers.push_back({"Authorization", c.credential.authorization});
  }
  if (!c.credential.api_key.empty()) headers.push_back({"X-API-Key", c.credential.api_key});
  if (!c.credential.cookie.empty()) headers.push_back({"Cookie", c.credential.cookie});
  const Request req("GET", kFeedPath, std::string(kFeedPath), "", std::move(headers),
                    c.credential.remote_ip);
  return deps_.sessions->Authenticate(req) != AuthKind::kNone;
}

void LiveFeed::ReplyError(uint64_t id, std::string_view message) {
  SendWSJSON(id, ErrorMessage(message));
}

// Works on a copy of the client, since Closed may remove the entry on another thread while the
// frame is handled. A fault is logged and answered with an error; the connection stays open.
void LiveFeed::HandleFrame(uint64_t id, std::string_view frame) {
  Client c;
  {
    util::MutexLock lock(&table_->mu);
    auto it = table_->clients.find(id);
    if (it == table_->clients.end()) return;
    c = it->second;
  }
  std::string fault;
  try {
    Dispatch(id, c, frame);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unbekannter Fehler";
  }
  logging::Error(logging::kCatWebSocket, kServerComponent, "PANIC in WS-Handler: %v", fault);
  ReplyError(id, "Interner Fehler");
}

// Goes from checks to effects: parse the frame, answer what changes nothing, refuse unknown
// actions, check the credential, and only then act.
void LiveFeed::Dispatch(uint64_t id, const Client& c, std::string_view frame) {
  auto parsed = util::json::Parse(frame);
  std::string action;
  std::string data;
  // A missing or null `action` or `data` is still valid and reads as empty, so a frame without an
  // action ends as an unknown one. An action that is no string makes the frame invalid.
  bool valid = parsed.ok() && parsed->is_object();
  if (valid) {
    const json::object& o = parsed->get_object();
    if (const json::value* a = o.if_contains("action"); a != nullptr && !a->is_null()) {
      valid = a->is_string();
      if (valid) action = std::string(a->get_string());
    }
    if (const json::value* d = o.if_contains("data"); d != nullptr && !d->is_null()) {
      // The data is turned back into text because the handlers and send_transaction take it in
      // that form.
      auto text = util::json::Marshal(*d);
      valid = valid && text.ok();
      if (text.ok()) data = *std::move(text);
    }
  }
  if (!valid) return ReplyError(id, "Ungültige Nachricht");

  if (action == "get_status") return SendWSJSON(id, BuildInitialData());
  if (action == "start_mining") {
    return ReplyError(
        id, "Mining wird automatisch durch die Rolle gesteuert. Validator = Mining aktiv.");
  }
  if (action == "stop_mining") {
    return ReplyError(id,
                      "Mining wird automatisch durch die Rolle gesteuert. Um Mining zu stoppen, "
                      "Rolle auf 'peer' setzen.");
  }
  // Every action that changes something must be named here, as this list decides what reaches the
  // credential check. One that is handled below but missing here would be answered as unknown.
  const bool changing = action == "create_node" || action == "remove_node" ||
                        action == "set_role" || action == "send_transaction";
  if (!changing) return ReplyError(id, util::Format("Unbekannte Aktion: %s", action));
  // The upgrade's credential must still hold: a logout, a session reset or an expiry since
  // then ends the right to change anything.
  if (!c.authenticated || !StillAuthenticated(c)) return ReplyError(id, "Nicht authentifiziert");
  if (action == "create_node") return CreateNode(id, data);
  if (action == "remove_node") return RemoveNode(id, data);
  if (action == "set_role") return SetRole(id, data);
  if (!deps_.send_transaction) return ReplyError(id, "Nicht implementiert");
  // The reply may come after this call returns. It goes by id, so it is dropped if the client has
  // left, but the callback holds this object and must not outlive it.
  deps_.send_transaction(data, [this, id](std::string json) { SendWSJSON(id, std::move(json)); });
}

void LiveFeed::CreateNode(uint64_t id, std::string_view data) {
  node::Manager* m = deps_.manager;
  if (m == nullptr) return ReplyError(id, kNoManager);
  const json::object body = DataObject(data);
  // An empty name passes the check below and is left for the manager to deal with. Any other name
  // must be valid before the manager is called.
  config::Config cfg = CreateConfig(body);
  bool bootstrap_candidate = false;
  (void)util::json::GetBool(body, "bootstrap_candidate", &bootstrap_candidate);
  // The name becomes the node's folder: nothing that leaves the data folder.
  if (!cfg.node_name.empty() && !node::ValidateNodeName(cfg.node_name).ok()) {
    return ReplyError(id, "Ungueltiger Node-Name");
  }
  auto made = m->CreateNode(std::move(cfg), std::nullopt, KeyForNewNode(deps_.wallet_lock));
  if (!made.ok()) return ReplyError(id, made.error().message());
  const node::NodePtr& n = *made;
  if (bootstrap_candidate) {
    // The fields are read, changed and written back as a whole, so the other promotion fields keep
    // their values. If the save fails, only a warning is logged: the node exists and is still
    // reported as created.
    node::Node::PromotionFields f = n->promotion_fields();
    f.bootstrap_candidate = true;
    n->set_promotion_fields(f);
    if (auto saved = n->SaveMetadata(); !saved.ok()) {
      logging::Warn(logging::kCatWebSocket, kServerComponent,
                    "node.json speichern fehlgeschlagen: %v", saved.error());
    }
  }
  json::object o;
  o["type"] = "node_created";
  o["node"] = n->GetInfo();
  o["message"] = util::Format("Node %s erstellt", n->name());
  SendWSJSON(id, EncodeFrame(o));
}

// The name is read before the manager is checked because the error for a missing manager repeats
// it. A refusal by the manager is passed on in its own words.
void LiveFeed::RemoveNode(uint64_t id, std::string_view data) {
  node::Manager* m = deps_.manager;
  const std::string name = Text(DataObject(data), "name");
  if (m == nullptr) return ReplyError(id, util::Format("node '%s' nicht gefunden", name));
  if (auto r = m->RemoveNode(name); !r.ok()) return ReplyError(id, r.error().message());
  json::object o;
  o["type"] = "node_removed";
  o["name"] = name;
  o["message"] = util::Format("Node %s entfernt", name);
  SendWSJSON(id, EncodeFrame(o));
}

// The role goes to the manager as received, and SetNodeRole decides whether it is known. The
// success message is built only after the change has gone through.
void LiveFeed::SetRole(uint64_t id, std::string_view data) {
  node::Manager* m = deps_.manager;
  const json::object body = DataObject(data);
  const std::string name = Text(body, "name");
  const std::string role = Text(body, "role");
  if (m == nullptr) return ReplyError(id, util::Format("node '%s' nicht gefunden", name));
  if (auto r = m->SetNodeRole(name, role); !r.ok()) return ReplyError(id, r.error().message());
  json::object o;
  o["type"] = "role_changed";
  o["name"] = name;
  o["role"] = role;
  o["message"] = util::Format("Rolle von %s geändert zu %s", name, role);
  SendWSJSON(id, EncodeFrame(o));
}

}  // namespace zovuduv::api
