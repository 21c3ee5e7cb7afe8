// The TCP host: connections of the TCP transport (internal/tcp_transport.h) upgraded with
// multistream-select → Noise → multistream-select → Yamux, and what runs over them.
//
// Threads: the transport's io threads run the sockets. Blocking calls (Connect, NewStream,
// stream handlers, identify) run on the callers' threads or on tasks of the host's
// TaskGroup, never on io threads.
//
// Time: stream deadlines, keep-alive, the identify push delay, the connection manager and the
// peer store run on HostOptions::clock; dial time limits and the close wait are socket time.
//
// Locks: mu_ may be held while taking the notifier's locks or a session's mutex; the
// notifier's locks and a dial's mutex are leaves. No lock is held while calling user callbacks, the
// transport or a connection, or while waiting on the network.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <unordered_map>

#include "logging/logger.h"
#include "p2p/host.h"
#include "p2p/identify.h"
#include "p2p/internal/notifier.h"
#include "p2p/internal/tcp_transport.h"
#include "p2p/internal/wait.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"
#include "ruriro/tasks.h"
#include "util/format.h"
#include "util/sync.h"

namespace zovuduv::p2p {
namespace {

// Keeps a node's peer connections and opens, negotiates and dispatches streams over them. A
// connection enters pending_ through AdmitPending, moves to conns_ in AddConnection, is identified
// on a task and leaves through OnConnectionClosed; Connect and NewStream reach the transport by
// way of DialPeer and DialOne. mu_ guards these maps and the counters that must stay in step with
// them, so methods copy entries out under the lock and act on the copies after it. Init must run
// before the host is used, since it creates the transport, and Close shuts down in a fixed order.
constexpr std::string_view kLogComponent = "Host";
constexpr util::Nanos kPushDelay = std::chrono::milliseconds(100);
// Close waits this long (socket time) for the connections to flush and close; they do so
// within their own close timeout, so this only guards against a stuck io thread.
constexpr util::Nanos kCloseWait = std::chrono::seconds(5);
// Bounds what ReadIdentify merges from one stream: after the fourth message it stops reading and
// uses what it has, so a remote cannot stretch its answer without end.
constexpr int kMaxIdentifyMessages = 4;
// A duplicate connection stays open at least this long, so that the remote, which decides the
// same on its own, has registered it too and stopped opening streams over it; and at most the
// second limit, for streams that never end.
constexpr util::Nanos kDrainSettle = std::chrono::seconds(1);
constexpr util::Nanos kMaxDrain = std::chrono::seconds(60);

// Reads one multistream message from a stream without reading past it.
util::Result<std::string> ReadStreamMessage(Stream& s) {
  // The length is checked before the buffer is allocated, so a prefix that CheckLength refuses
  // costs no memory. Exactly n bytes are then read, which leaves the following bytes to the next
  // reader.
  ZV_ASSIGN_OR_RETURN(const uint64_t len, ReadUvarint(s));
  ZV_ASSIGN_OR_RETURN(const size_t n, multistream::CheckLength(len));
  std::vector<uint8_t> body(n);
  ZV_RETURN_IF_ERROR(ReadFull(s, body));
  ZV_ASSIGN_OR_RETURN(auto text, multistream::ParseBody(body));
  return std::string(text);
}

// A registered connection as the host keeps it.
struct ConnEntry {
  std::shared_ptr<tcp::Connection> conn;
  std::shared_ptr<const ConnInfo> info;
  std::shared_ptr<yamux::Session> session;
  util::MonoTime opened;  // on the host's clock
  // A duplicate of the connection kept to the same peer: no new streams go over it, and it
  // closes once its streams have ended (see DrainDuplicates).
  bool draining = false;
  // Set together with draining and without meaning before that; TrimConnections measures both
  // drain limits from it.
  util::MonoTime drain_since;
};

// One dial to a peer that concurrent Connect calls share.
struct DialCall {
  util::Mutex mu;
  std::condition_variable cv;
  bool done ZV_GUARDED_BY(mu) = false;
  // Written before done under the same lock, so a waiter that sees done reads the final outcome.
  // The initial error is a placeholder that Connect does not hand out.
  util::Result<PeerId> result ZV_GUARDED_BY(mu) = util::Error("dial pending");
};

// Serves two sides: the Host API for callers, and ConnectionOwner, through which the transport
// asks for admission and reports connections and streams. Init hands the transport a plain `this`,
// so the object must stay in place until transport_ has stopped.
class HostImpl final : public Host, public tcp::ConnectionOwner {
 public:
  // The order of initialization matters: clock_ refers to the clock named by options_, not by the
  // moved-from parameter, and options.clock must not be null. Nothing is started here; that is
  // left to Init.
  HostImpl(const PrivateKey& identity, HostOptions options)
      : identity_(identity),
        id_(PeerId::FromPublicKey(identity.public_key())),
        options_(std::move(options)),
        clock_(*options_.clock),
        peers_(options_.clock),
        conn_manager_(options_.conn_manager, options_.clock) {}
  // Close returns at once when it has run before, so an explicit Close followed by destruction
  // tears down only once.
  ~HostImpl() override { Close(); }

  util::Result<> Init();

  // --- Host ---
  const PeerId& id() const override { return id_; }
  std::vector<Multiaddr> ListenAddrs() const override;
  std::vector<Multiaddr> Addrs() const override;
  util::Result<> Listen(const Multiaddr& addr) override;
  util::Result<PeerId> Connect(const AddrInfo& info, const DialOptions& opts) override;
  util::Result<std::shared_ptr<Stream>> NewStream(const PeerId& peer,
                                                  std::span<const std::string> protocols,
                                                  util::Nanos timeout) override;
  void SetStreamHandler(std::string protocol, StreamHandler handler) override;
  void RemoveStreamHandler(const std::string& protocol) override;
  std::vector<std::string> Protocols() const override;
  bool IsConnected(const PeerId& peer) const override;
  std::vector<PeerId> ConnectedPeers() const override;
  std::vector<ConnInfo> ConnsToPeer(const PeerId& peer) const override;
  size_t NumStreams(const PeerId& peer) const override;
  void ClosePeer(const PeerId& peer) override;
  PeerStore& peer_store() override { return peers_; }
  UpgradeStats PendingUpgrades() const override;
  uint64_t Subscribe(NetworkNotifiee notifiee) override;
  void Unsubscribe(uint64_t handle) override;
  void Protect(const PeerId& peer, std::string_view tag) override {
    conn_manager_.Protect(peer, tag);
  }
  bool Unprotect(const PeerId& peer, std::string_view tag) override {
    return conn_manager_.Unprotect(peer, tag);
  }
  bool IsProtected(const PeerId& peer) const override { return conn_manager_.IsProtected(peer); }
  void TagPeer(const PeerId& peer, std::string_view tag, int value) override {
    conn_manager_.TagPeer(peer, tag, value);
  }
  void UntagPeer(const PeerId& peer, std::string_view tag) override {
    conn_manager_.UntagPeer(peer, tag);
  }
  void Close() override;

  // --- tcp::ConnectionOwner ---
  const PrivateKey& identity() const override { return identity_; }
  bool AdmitPending(const std::shared_ptr<tcp::Connection>& conn, Direction dir) override;
  util::Result<> AddConnection(const std::shared_ptr<tcp::Connection>& conn) override;
  void OnConnectionClosed(const std::shared_ptr<tcp::Connection>& conn) override;
  void OnInboundStream(std::shared_ptr<yamux::StreamImpl> stream) override;

 private:
  yamux::Options MuxerOptions(bool client) const;
  util::Result<PeerId> DialPeer(const PeerId& peer, std::vector<Multiaddr> addrs,
                                const DialOptions& opts);
  util::Result<PeerId> DialOne(const Multiaddr& addr, const PeerId& expected, util::Nanos timeout,
                               std::stop_token stop);
  std::optional<ConnEntry> PickConn(const PeerId& peer) const ZV_EXCLUDES(mu_);
  util::Result<std::shared_ptr<Stream>> OpenStreamOn(const ConnEntry& conn,
                                                     std::span<const std::string> protocols,
                                                     util::MonoTime deadline);
  void HandleInbound(std::shared_ptr<yamux::StreamImpl> s);
  // Sends GO_AWAY, fails the streams at once, flushes and closes.
  static void Shutdown(const ConnEntry& c);
  void TrimConnections() ZV_EXCLUDES(mu_);
  // Marks all but the connection to keep (ConnToKeep) of `list` as draining.
  void MarkDuplicatesLocked(const PeerId& peer, std::vector<ConnEntry>& list) ZV_REQUIRES(mu_);
  void QueueEventLocked(bool connected, const ConnInfo& info) ZV_REQUIRES(mu_);
  void ErasePendingLocked(const std::shared_ptr<tcp::Connection>& conn) ZV_REQUIRES(mu_);
  struct Pending;
  // Takes an inbound one out of the pending budget (once).
  void UncountPendingLocked(Pending& p) ZV_REQUIRES(mu_);

  IdentifyInfo OwnIdentify(const ConnInfo& conn) const;
  void RunIdentify(const ConnEntry& conn);
  void ReadIdentify(Stream& s, const PeerId& peer);
  void ServeIdentify(std::shared_ptr<Stream> s);
  void SchedulePush() ZV_EXCLUDES(mu_);

  const PrivateKey identity_;
  const PeerId id_;
  const HostOptions options_;
  util::Clock& clock_;
  PeerStore peers_;
  ConnManager conn_manager_;
  // Atomic because AddConnection takes an id before it locks mu_. Ids start at 1, and a connection
  // that is then refused leaves a gap.
  std::atomic<uint64_t> next_conn_id_{1};

  mutable util::Mutex mu_;
  std::condition_variable conns_cv_;  // a connection went away (Close waits on it)
  // Set by Close and never cleared. AdmitPending and AddConnection test it under mu_, so nothing
  // enters pending_ or conns_ once Close has copied them.
  bool closed_ ZV_GUARDED_BY(mu_) = false;
  std::vector<Multiaddr> listen_addrs_ ZV_GUARDED_BY(mu_);
  // A key is present only while its list has an entry: OnConnectionClosed erases an emptied list,
  // so IsConnected needs just the key. New entries go to the back, so the newest is last.
  std::unordered_map<PeerId, std::vector<ConnEntry>> conns_ ZV_GUARDED_BY(mu_);
  // Being dialled or upgraded, with the remote IP address of inbound ones (empty for
  // outbound); the inbound ones per address.
  struct Pending {
    std::string key;       // the remote IP address of an inbound one; empty for outbound
    uint64_t seq = 0;      // order of admission
    bool counted = false;  // inbound and still in the budget (not dropped for a newer one)
  };
  std::map<std::shared_ptr<tcp::Connection>, Pending> pending_ ZV_GUARDED_BY(mu_);
  // The counted inbound ones, oldest first: the first to go when the budget is full.
  std::map<uint64_t, std::shared_ptr<tcp::Connection>> pending_order_ ZV_GUARDED_BY(mu_);
  uint64_t pending_seq_ ZV_GUARDED_BY(mu_) = 0;
  // Equal to the size of pending_order_ and to the sum over pending_per_addr_ whenever mu_ is
  // free. A change to one of the three must change the others too.
  size_t pending_inbound_ ZV_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, size_t> pending_per_addr_ ZV_GUARDED_BY(mu_);
  size_t registered_ ZV_GUARDED_BY(mu_) = 0;  // connections in conns_
  // The transparent comparison lets HandleInbound look up a string_view without building a string.
  std::map<std::string, StreamHandler, std::less<>> handlers_ ZV_GUARDED_BY(mu_);
  // An entry lives only while its owner is inside DialPeer; finding none means the caller becomes
  // the owner.
  std::unordered_map<PeerId, std::shared_ptr<DialCall>> dials_ ZV_GUARDED_BY(mu_);
  // True from the scheduling of a push until its delay is over, not until it has been sent.
  bool push_scheduled_ ZV_GUARDED_BY(mu_) = false;

  internal::Notifier notifier_;

  ruriro::TaskGroup tasks_{&clock_};  // after clock_: loops back off on the owner's clock
  // Last, so its io threads stop before the members above go; set in Init.
  std::unique_ptr<tcp::Transport> transport_;
};

// ---------------------------------------------------------------------------------------
// Connections

yamux::Options HostImpl::MuxerOptions(bool client) const {
  yamux::Options o;
  // The dialing end is the client. Yamux gives the client odd stream ids and the server even ones,
  // so the two ends of a connection must take different roles or their ids would collide.
  o.client = client;
  // A configured limit below Yamux's initial window is raised to it, because streams start with
  // that window anyway.
  o.max_window = std::max(options_.max_stream_window, yamux::kInitialWindow);
  o.max_inbound_streams = options_.max_inbound_streams_per_conn;
  o.keepalive_interval = options_.keepalive_interval;
  o.keepalive_timeout = options_.keepalive_timeout;
  o.clock = options_.clock;
  return o;
}

// The transport comes first because Listen uses it, and the built-in handlers come before the
// listeners, so the first inbound stream already finds them. An address that cannot be bound ends
// Init with earlier listeners still open; NewTcpHost then closes the host.
util::Result<> HostImpl::Init() {
  transport_ = tcp::Transport::Create(this, options_.io_threads, options_.negotiation_timeout);
  // A notification that throws must not end the delivery of later ones.
  tasks_.StartLoop([this](std::stop_token stop) { notifier_.Run(stop); }, 0, "p2p-events");
  // Runs even with the connection manager disabled, because TrimConnections also closes drained
  // duplicates.
  tasks_.StartLoop(
      [this](std::stop_token stop) {
        while (clock_.SleepFor(kTrimInterval, stop)) TrimConnections();
      },
      0, "p2p-trim");
  SetStreamHandler(std::string(kIdentifyProtocol),
                   [this](std::shared_ptr<Stream> s) { ServeIdentify(std::move(s)); });
  // The peer is taken from the connection and not from the message, so a push only changes the
  // records of the peer that sent it.
  SetStreamHandler(std::string(kIdentifyPushProtocol), [this](std::shared_ptr<Stream> s) {
    ReadIdentify(*s, s->conn().remote_peer);
    s->Close();
  });
  SetStreamHandler(std::string(kPingProtocol), HandlePing);
  for (const Multiaddr& a : options_.listen_addrs) ZV_RETURN_IF_ERROR(Listen(a));
  return util::Ok();
}

std::vector<Multiaddr> HostImpl::ListenAddrs() const {
  util::MutexLock lock(&mu_);
  return listen_addrs_;
}

std::vector<Multiaddr> HostImpl::Addrs() const {
  std::vector<Multiaddr> out;
  for (const Multiaddr& a : ListenAddrs()) {
    for (Multiaddr& e : tcp::ExpandUnspecified(a)) {
      // When two listeners expand to an equal address, the first one stays, and the order of
      // listening is kept.
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
    }
  }
  return out;
}

// Records what the transport returned instead of the address asked for; one that fails to bind is
// not recorded. mu_ is taken only after the transport call, as the lock rules demand.
util::Result<> HostImpl::Listen(const Multiaddr& addr) {
  ZV_ASSIGN_OR_RETURN(const Multiaddr bound, transport_->Listen(addr));
  util::MutexLock lock(&mu_);
  listen_addrs_.push_back(bound);
  return util::Ok();
}

// The IP address of an ip4/ip6 address, as a map key.
std::string IpKey(const Multiaddr& addr) {
  // The key is the first component's code, a slash and its raw bytes, so it is not printable text.
  // Later components such as the port are left out, which lets all connections from one IP address
  // share a key.
  const auto& c = addr.components();
  // Must not be empty: PendingUpgrades takes an empty key for an outbound connection.
  if (c.empty()) return "?";
  std::string key = std::to_string(c[0].code) + "/";
  key.append(c[0].value.begin(), c[0].value.end());
  return key;
}

// Decides whether a connection may start its handshake. Outbound ones are refused only by a closed
// host; inbound ones must pass the connection limit, then the per-address limit, then the pending
// limit, and only the last makes room. With a pending limit of 2 and handshakes 5 and 7 waiting,
// number 8 evicts 5, and the count goes from 2 to 1 and back to 2.
bool HostImpl::AdmitPending(const std::shared_ptr<tcp::Connection>& conn, Direction dir) {
  std::shared_ptr<tcp::Connection> dropped;
  {
    util::MutexLock lock(&mu_);
    if (closed_) return false;
    Pending p;
    p.seq = ++pending_seq_;
    if (dir == Direction::kInbound) {
      // registered_ counts both directions, so outbound connections use up room for inbound ones
      // as well.
      if (registered_ >= options_.max_connections) return false;
      p.key = IpKey(conn->upgrade_info().remote_addr);
      auto from = pending_per_addr_.find(p.key);
      // Checked before anything is evicted, so an address already at its own limit cannot push out
      // the handshakes of others.
      if (from != pending_per_addr_.end() &&
          from->second >= options_.max_pending_inbound_per_addr) {
        return false;
      }
      // Full: the handshake that has waited longest makes room. Sockets that never speak
      // from many addresses then cannot keep an honest dialer out for longer than it takes
      // to connect again.
      if (pending_inbound_ >= options_.max_pending_inbound) {
        // Reached only with a limit of 0, where 0 >= 0 holds with nothing to evict; inbound
        // connections are then refused altogether.
        if (pending_order_.empty()) return false;
        dropped = pending_order_.begin()->second;
        // Uncounted now, so the next admission picks another victim, although the entry stays in
        // pending_ until the abort comes back.
        UncountPendingLocked(pending_.at(dropped));
      }
      // Looked up afresh, not through `from`: uncounting the dropped handshake may have erased the
      // entry of this very address and left the iterator invalid.
      ++pending_per_addr_[p.key];
      ++pending_inbound_;
      p.counted = true;
      pending_order_.emplace(p.seq, conn);
    }
    pending_.emplace(conn, std::move(p));
  }
  // Outside the lock: its end comes back through ErasePendingLocked.
  if (dropped) dropped->Abort(util::Error("pending handshake dropped for a newer one"));
  return true;
}

// Called twice for an evicted handshake, at the eviction and again from ErasePendingLocked. The
// flag makes the second call do nothing; without it the unsigned counters would wrap below zero.
void HostImpl::UncountPendingLocked(Pending& p) {
  if (!p.counted) return;
  p.counted = false;
  pending_order_.erase(p.seq);
  --pending_inbound_;
  auto a = pending_per_addr_.find(p.key);
  // An address at zero is removed, so the map does not grow with every address that ever
  // connected.
  if (a != pending_per_addr_.end() && --a->second == 0) pending_per_addr_.erase(a);
}

// A missing connection is normal: one that AddConnection registered has left pending_ long before
// OnConnectionClosed calls this.
void HostImpl::ErasePendingLocked(const std::shared_ptr<tcp::Connection>& conn) {
  auto it = pending_.find(conn);
  if (it == pending_.end()) return;
  UncountPendingLocked(it->second);
  pending_.erase(it);
}

Host::UpgradeStats HostImpl::PendingUpgrades() const {
  UpgradeStats stats;
  {
    util::MutexLock lock(&mu_);
    // A handshake dropped for a newer one stays listed until its abort comes back; it holds
    // no slot any more, so it is not counted.
    for (const auto& [conn, p] : pending_) {
      // An empty key marks an outbound connection, which is never counted in the budget but is
      // still being upgraded.
      if (p.counted || p.key.empty()) ++stats.connections;
    }
  }
  // Read after mu_ is released, so the two figures may belong to slightly different moments.
  // transport_ is null before Init.
  if (transport_) stats.buffer_bytes = transport_->UpgradeBufferBytes();
  return stats;
}

// Moves an upgraded connection from pending_ to conns_ and starts what runs over it. Its pending
// slot is released before the checks, so a refused connection frees it too; on an error nothing
// was registered and no event queued.
util::Result<> HostImpl::AddConnection(const std::shared_ptr<tcp::Connection>& conn) {
  auto info = std::make_shared<ConnInfo>(conn->upgrade_info());
  // Set before the session and Attach receive info, since they share this one object with the
  // entry, which holds it as const.
  info->id = next_conn_id_++;
  ConnEntry entry{
      conn, info,
      yamux::Session::Create(MuxerOptions(info->direction == Direction::kOutbound), info),
      clock_.MonotonicNow()};
  // Done before the entry is published, so a thread that finds it in conns_ meets a connection
  // already tied to its session.
  conn->Attach(info, entry.session);
  {
    util::MutexLock lock(&mu_);
    ErasePendingLocked(conn);
    if (closed_) return util::Error("host closed");
    // Checked again because several handshakes may have been admitted for the same free place.
    // With a limit of 100 and 99 registered, two can pass AdmitPending; the first to finish makes
    // it 100 and the second ends here.
    if (info->direction == Direction::kInbound && registered_ >= options_.max_connections) {
      return util::Error("too many connections");
    }
    auto& list = conns_[info->remote_peer];
    list.push_back(entry);
    // Runs after the push_back so that the new connection takes part in the choice and may itself
    // be the one marked.
    MarkDuplicatesLocked(info->remote_peer, list);
    ++registered_;
    QueueEventLocked(true, *info);
  }
  if (conn->remote_key()) peers_.SetPublicKey(info->remote_peer, *conn->remote_key());
  // The address of an inbound connection is not stored: its port is the one the remote's socket
  // happened to use, usually not one it listens on.
  if (info->direction == Direction::kOutbound) {
    peers_.AddAddr(info->remote_peer, info->remote_addr, PeerStore::kConnectedAddrTTL);
  }
  // Only after registration, so that whatever follows from starting, a close included, finds the
  // entry in conns_.
  conn->Start();
  // Identify blocks on the network, so it gets a task of its own. The copied entry keeps
  // connection and session alive for as long as the task runs.
  tasks_.StartTask([this, entry] { RunIdentify(entry); }, "p2p-identify");
  // Applies the limits soon after an addition instead of at the next interval. It is posted so
  // that no Shutdown runs inside this call.
  if (conn_manager_.enabled()) transport_->Post([this] { TrimConnections(); });
  return util::Ok();
}

// Takes both a failed handshake, found only in pending_, and a registered connection, found only
// in conns_. The disconnect event is queued only for the latter, so one that AddConnection refused
// yields no event.
void HostImpl::OnConnectionClosed(const std::shared_ptr<tcp::Connection>& conn) {
  const PeerId& peer = conn->upgrade_info().remote_peer;
  bool last = false;
  {
    util::MutexLock lock(&mu_);
    ErasePendingLocked(conn);
    auto it = conns_.find(peer);
    if (it != conns_.end()) {
      auto& list = it->second;
      auto pos = std::find_if(list.begin(), list.end(),
                              [&](const ConnEntry& e) { return e.conn == conn; });
      if (pos != list.end()) {
        // Queued before the erase, which destroys the entry that pos points to.
        QueueEventLocked(false, *pos->info);
        list.erase(pos);
        --registered_;
        if (list.empty()) {
          conns_.erase(it);
          last = true;
        }
      }
    }
  }
  // Also needed when only a pending connection ended, because Close waits for both maps to become
  // empty.
  conns_cv_.notify_all();
  // While another connection to the peer remains, its addresses keep the lifetime of a connected
  // peer.
  if (last) {
    peers_.UpdateAddrs(peer, PeerStore::kConnectedAddrTTL, PeerStore::kRecentlyConnectedAddrTTL);
  }
}

// live holds indices into list and dirs the matching directions, so the answer of ConnToKeep is a
// position in live. With three entries, the first already draining, live is {1, 2}; an answer of 0
// keeps list[1] and marks list[2].
void HostImpl::MarkDuplicatesLocked(const PeerId& peer, std::vector<ConnEntry>& list) {
  std::vector<size_t> live;
  std::vector<Direction> dirs;
  for (size_t i = 0; i < list.size(); ++i) {
    // A terminated session must not take part, or the choice could fall on a dead connection and
    // drain the working one.
    if (list[i].draining || list[i].session->terminated()) continue;
    live.push_back(i);
    dirs.push_back(list[i].info->direction);
  }
  if (live.size() < 2) return;
  const size_t keep = live[ConnToKeep(id_, peer, dirs)];
  const util::MonoTime now = clock_.MonotonicNow();
  for (size_t i : live) {
    if (i == keep) continue;
    list[i].draining = true;
    list[i].drain_since = now;
  }
}

// GO_AWAY has to come before Terminate, while the session still runs, and the flush last, so that
// it still reaches the remote. The entry stays in conns_ until OnConnectionClosed removes it;
// PickConn passes over it meanwhile because its session is terminated.
void HostImpl::Shutdown(const ConnEntry& c) {
  c.session->GoAway(yamux::kNormal);
  c.session->Terminate(ErrConnClosed());
  c.conn->CloseAfterFlush();
}

// Queued under mu_, so events stand in the same order as the changes to conns_. Delivery happens
// later on the p2p-events loop, where callbacks run without the lock.
void HostImpl::QueueEventLocked(bool connected, const ConnInfo& info) {
  notifier_.Queue(connected, info);
}

// ---------------------------------------------------------------------------------------
// Streams

void HostImpl::OnInboundStream(std::shared_ptr<yamux::StreamImpl> stream) {
  {
    // Once Close has begun, a new stream is reset and gets no task.
    util::MutexLock lock(&mu_);
    if (closed_) {
      stream->Reset();
      return;
    }
  }
  // The handler runs on this task: a fault in it ends the task alone.
  tasks_.StartTask([this, s = std::move(stream)]() mutable { HandleInbound(std::move(s)); },
                   "p2p-stream");
}

// Agrees on a protocol as the listening side and then runs its handler on the same task. The
// deadline is set once for the whole negotiation, so a remote that sends slowly cannot extend it
// message by message. A failure before the handler runs resets the stream.
void HostImpl::HandleInbound(std::shared_ptr<yamux::StreamImpl> s) {
  s->SetDeadline(Deadline(s->clock(), options_.negotiation_timeout));
  // Both callbacks lock mu_ themselves, so the listener must not be driven with mu_ held.
  multistream::Listener l(
      [this](std::string_view p) {
        util::MutexLock lock(&mu_);
        return handlers_.find(p) != handlers_.end();
      },
      [this] { return Protocols(); });
  if (!s->Write(l.Start()).ok()) {
    s->Reset();
    return;
  }
  for (;;) {
    auto msg = ReadStreamMessage(*s);
    if (!msg.ok()) {
      s->Reset();
      return;
    }
    auto step = l.OnMessage(*msg);
    // A step can carry an answer and be done at once; the answer is written first, so the remote
    // learns the result before the handler's own data.
    if (!step.ok() || (!step->send.empty() && !s->Write(step->send).ok())) {
      s->Reset();
      return;
    }
    if (!step->done) continue;
    StreamHandler handler;
    {
      // Looked up again because the handler may have been removed since the listener accepted the
      // protocol. The copy lets it run without mu_ and stay valid if it is replaced or removed
      // meanwhile.
      util::MutexLock lock(&mu_);
      auto it = handlers_.find(step->protocol);
      if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
      s->Reset();
      return;
    }
    s->set_protocol(step->protocol);
    // Lifts the negotiation limit; handlers set their own deadlines, as ServeIdentify and
    // ReadIdentify do.
    s->SetDeadline(util::MonoTime::max());
    handler(std::move(s));
    return;
  }
}

// A valid peer id allows three shortcuts: refusing a dial to oneself, returning when a connection
// exists, and sharing a dial under way. Without an id there is no key to share by, so the address
// is dialled directly and the caller learns the id from the result.
util::Result<PeerId> HostImpl::Connect(const AddrInfo& info, const DialOptions& opts) {
  {
    util::MutexLock lock(&mu_);
    if (closed_) return util::Error("host closed");
  }
  if (info.id.valid()) {
    if (info.id == id_) return util::Error("dial to self");
    if (IsConnected(info.id)) return info.id;
    peers_.AddAddrs(info.id, info.addrs, PeerStore::kTempAddrTTL);
  }
  // Addresses from the caller are used alone; the peer store is asked only when none were given,
  // which is how NewStream calls this.
  std::vector<Multiaddr> addrs = info.addrs;
  if (addrs.empty() && info.id.valid()) addrs = peers_.Addrs(info.id);
  if (addrs.empty()) {
    return util::Errorf("no addresses for peer %s", info.id.ToString());
  }
  if (!info.id.valid()) return DialPeer(info.id, std::move(addrs), opts);

  // One dial per peer; later callers wait for its outcome.
  std::shared_ptr<DialCall> call;
  bool owner = false;
  {
    util::MutexLock lock(&mu_);
    // operator[] creates an empty slot for the first caller, who fills it and becomes the owner.
    // Doing both under one lock ensures that two callers cannot both own the dial.
    auto& slot = dials_[info.id];
    if (!slot) {
      slot = std::make_shared<DialCall>();
      owner = true;
    }
    call = slot;
  }
  if (!owner) {
    // The dial waited for runs on socket time, and so does this wait for it.
    const util::SocketTime until = tcp::SocketDeadline(opts.timeout);
    util::UniqueLock lock(&call->mu);
    while (!call->done) {
      // done is tested once more after a timeout, so an outcome that arrives at the last moment is
      // still returned; the loop takes care of spurious wakeups. A waiter that gives up does not
      // end the dial.
      if (call->cv.wait_until(lock.native(), until) == std::cv_status::timeout && !call->done) {
        return util::Error("dial timed out");
      }
    }
    return call->result;
  }
  auto result = DialPeer(info.id, std::move(addrs), opts);
  {
    util::MutexLock lock(&mu_);
    // Removed before the outcome is published, so later callers start afresh instead of joining a
    // finished dial. Waiters hold their own reference to the call.
    dials_.erase(info.id);
  }
  {
    util::MutexLock lock(&call->mu);
    call->result = result;
    call->done = true;
  }
  call->cv.notify_all();
  return result;
}

// Tries the addresses one after another in the given order until one succeeds, all under a single
// deadline. With a timeout of 10 s and a first attempt failing after 4 s, the second gets the
// remaining 6 s. If none succeeds, the error of the last attempt is returned.
util::Result<PeerId> HostImpl::DialPeer(const PeerId& peer, std::vector<Multiaddr> addrs,
                                        const DialOptions& opts) {
  const util::SocketTime deadline = tcp::SocketDeadline(opts.timeout);
  std::optional<util::Error> last;
  for (const Multiaddr& a : addrs) {
    // An address that names a different peer than the one wanted is passed over without an
    // attempt.
    if (auto id = a.GetPeerId(); id && peer.valid() && *id != peer) continue;
    if (opts.stop.stop_requested()) return util::Error("dial cancelled");
    const util::SocketTime now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto r = DialOne(a, peer, deadline - now, opts.stop);
    if (r.ok()) return r;
    last = util::Errorf("dial %s: %w", a.ToString(), r.error());
  }
  if (last) return *last;
  return util::Errorf("dial %s: timed out", peer.ToString());
}

util::Result<PeerId> HostImpl::DialOne(const Multiaddr& addr, const PeerId& expected,
                                       util::Nanos timeout, std::stop_token stop) {
  ZV_ASSIGN_OR_RETURN(tcp::Target target, tcp::ToTarget(addr));
  // The caller's id goes first, then the one in the address. With neither, want stays empty and
  // the remote's id is known only from the finished connection.
  std::optional<PeerId> want;
  if (expected.valid()) {
    want = expected;
  } else if (auto id = addr.GetPeerId()) {
    want = *id;
  }
  ZV_ASSIGN_OR_RETURN(auto conn, transport_->Dial(target, std::move(want), timeout, stop));
  return conn->upgrade_info().remote_peer;
}

// Returns a copy whose shared pointers keep the session alive after mu_ is released. The
// connection may still end before it is used, so callers must expect OpenStreamOn to fail.
std::optional<ConnEntry> HostImpl::PickConn(const PeerId& peer) const {
  util::MutexLock lock(&mu_);
  auto it = conns_.find(peer);
  if (it == conns_.end()) return std::nullopt;
  // The newest live connection that is not a duplicate on its way out.
  for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
    if (!c->draining && !c->session->terminated()) return *c;
  }
  return std::nullopt;
}

// Uses an existing connection or dials the peer at its stored addresses. The deadline is fixed
// before the dial, so both steps draw on one timeout: of 10 s, a dial taking 7 s leaves 3 s for
// the negotiation.
util::Result<std::shared_ptr<Stream>> HostImpl::NewStream(const PeerId& peer,
                                                          std::span<const std::string> protocols,
                                                          util::Nanos timeout) {
  if (protocols.empty()) return util::Error("no protocol given");
  const util::MonoTime deadline = Deadline(clock_, timeout);
  auto conn = PickConn(peer);
  if (!conn) {
    DialOptions opts;
    opts.timeout = timeout;
    auto c = Connect({peer, {}}, opts);
    if (!c.ok()) return util::Errorf("no connection to %s: %w", peer.ToString(), c.error());
    // Connect yields only an id, so the connection is picked anew; it may have ended or begun
    // draining in between.
    conn = PickConn(peer);
    if (!conn) return util::Errorf("no connection to %s", peer.ToString());
  }
  return OpenStreamOn(*conn, protocols, deadline);
}

// Negotiates as the dialing side and blocks until a protocol is agreed, the deadline passes or the
// stream fails. The stream comes back with its protocol set and without a deadline.
util::Result<std::shared_ptr<Stream>> HostImpl::OpenStreamOn(const ConnEntry& conn,
                                                             std::span<const std::string> protocols,
                                                             util::MonoTime deadline) {
  auto s = conn.session->OpenStream();
  if (!s.ok()) return s.error();
  auto& stream = *s;
  stream->SetDeadline(deadline);
  multistream::Dialer d(std::vector<std::string>(protocols.begin(), protocols.end()));
  // Errors after the opening go through here, so a half-negotiated stream is reset and does not
  // linger on the connection.
  auto fail = [&](const util::Error& e) -> util::Error {
    stream->Reset();
    return util::Errorf("protocol negotiation with %s: %w", conn.info->remote_peer.ToString(), e);
  };
  if (auto w = stream->Write(d.Start()); !w.ok()) return fail(w.error());
  for (;;) {
    auto msg = ReadStreamMessage(*stream);
    if (!msg.ok()) return fail(msg.error());
    auto step = d.OnMessage(*msg);
    if (!step.ok()) return fail(step.error());
    // A step may ask for more to be sent without being done, such as the next proposal after a
    // refusal.
    if (!step->send.empty()) {
      if (auto w = stream->Write(step->send); !w.ok()) return fail(w.error());
    }
    if (step->done) {
      stream->set_protocol(step->protocol);
      stream->SetDeadline(util::MonoTime::max());
      return std::shared_ptr<Stream>(std::move(stream));
    }
  }
}

// Replaces a handler of the same name; streams already running keep the copy they took.
// SchedulePush locks mu_ itself, hence the inner scope.
void HostImpl::SetStreamHandler(std::string protocol, StreamHandler handler) {
  {
    util::MutexLock lock(&mu_);
    handlers_[std::move(protocol)] = std::move(handler);
  }
  SchedulePush();
}

void HostImpl::RemoveStreamHandler(const std::string& protocol) {
  {
    util::MutexLock lock(&mu_);
    handlers_.erase(protocol);
  }
  SchedulePush();
}

// Sorted by name, as the map is, and includes the built-in identify, push and ping protocols.
std::vector<std::string> HostImpl::Protocols() const {
  util::MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

// Also true for connections that are draining or shut down but not yet removed; PickConn is
// stricter.
bool HostImpl::IsConnected(const PeerId& peer) const {
  util::MutexLock lock(&mu_);
  return conns_.contains(peer);
}

std::vector<PeerId> HostImpl::ConnectedPeers() const {
  util::MutexLock lock(&mu_);
  std::vector<PeerId> out;
  for (const auto& [peer, list] : conns_) out.push_back(peer);
  return out;
}

std::vector<ConnInfo> HostImpl::ConnsToPeer(const PeerId& peer) const {
  util::MutexLock lock(&mu_);
  std::vector<ConnInfo> out;
  auto it = conns_.find(peer);
  if (it == conns_.end()) return out;
  for (const auto& c : it->second) out.push_back(*c.info);
  return out;
}

// Includes draining connections, whose remaining streams still run.
size_t HostImpl::NumStreams(const PeerId& peer) const {
  util::MutexLock lock(&mu_);
  size_t n = 0;
  auto it = conns_.find(peer);
  if (it == conns_.end()) return 0;
  for (const auto& c : it->second) n += c.session->num_streams();
  return n;
}

// Works on a copy because Shutdown must run without mu_, which OnConnectionClosed needs. It
// returns before the connections are gone, and for an unknown peer it does nothing.
void HostImpl::ClosePeer(const PeerId& peer) {
  std::vector<ConnEntry> list;
  {
    util::MutexLock lock(&mu_);
    auto it = conns_.find(peer);
    if (it != conns_.end()) list = it->second;
  }
  for (auto& c : list) Shutdown(c);
}

uint64_t HostImpl::Subscribe(NetworkNotifiee notifiee) {
  return notifier_.Subscribe(std::move(notifiee));
}

void HostImpl::Unsubscribe(uint64_t handle) { notifier_.Unsubscribe(handle); }

// First closes duplicates that have drained, then lets the connection manager choose among the
// rest. Draining connections are not offered to it, so they do not count towards its limits.
void HostImpl::TrimConnections() {
  std::vector<ConnEntry> all;
  std::vector<ConnEntry> drained;
  {
    util::MutexLock lock(&mu_);
    if (closed_) return;
    const util::MonoTime now = clock_.MonotonicNow();
    for (const auto& [peer, list] : conns_) {
      for (const ConnEntry& e : list) {
        if (!e.draining) {
          all.push_back(e);
          continue;
        }
        const util::Nanos waited = now - e.drain_since;
        // An idle duplicate marked at 0 s stays at 0.5 s and goes at the first trim from 1 s on;
        // with a stream still open it stays until the first trim from 60 s on.
        if ((waited >= kDrainSettle && e.session->num_streams() == 0) || waited >= kMaxDrain) {
          drained.push_back(e);
        }
      }
    }
  }
  for (const ConnEntry& e : drained) Shutdown(e);
  if (!conn_manager_.enabled()) return;
  std::vector<ConnManager::Conn> conns;
  conns.reserve(all.size());
  // Built in the order of all, so the indices from SelectVictims apply to both vectors.
  for (const ConnEntry& c : all) conns.push_back({c.info->remote_peer, c.opened});
  for (size_t i : conn_manager_.SelectVictims(conns)) Shutdown(all[i]);
}

// ---------------------------------------------------------------------------------------
// Identify

IdentifyInfo HostImpl::OwnIdentify(const ConnInfo& conn) const {
  // Addrs and Protocols each lock mu_, so this must be called without it.
  IdentifyInfo info;
  info.protocol_version = options_.protocol_version;
  info.agent_version = options_.agent_version;
  info.public_key = identity_.public_key();
  info.listen_addrs = Addrs();
  // Tells the remote the address it is seen under from here, which it may not know behind address
  // translation.
  if (!conn.remote_addr.empty()) info.observed_addr = conn.remote_addr;
  info.protocols = Protocols();
  return info;
}

void HostImpl::ServeIdentify(std::shared_ptr<Stream> s) {
  s->SetWriteDeadline(Deadline(s->clock(), options_.negotiation_timeout));
  const auto msg = EncodeIdentify(OwnIdentify(s->conn()));
  if (!WriteLengthPrefixed(*s, msg).ok()) {
    s->Reset();
    return;
  }
  // The end of the stream marks the end of the answer; a reader like ReadIdentify goes on until it
  // sees that.
  s->Close();
}

// Collects the messages first and stores afterwards, so a failed read or an undecodable message
// discards the earlier ones too. Serves both the answers RunIdentify asks for and the pushes of
// remotes.
void HostImpl::ReadIdentify(Stream& s, const PeerId& peer) {
  s.SetReadDeadline(Deadline(s.clock(), options_.negotiation_timeout));
  IdentifyInfo merged;
  int messages = 0;
  for (; messages < kMaxIdentifyMessages; ++messages) {
    auto msg = ReadLengthPrefixed(s, kMaxIdentifyMessage);
    if (!msg.ok()) {
      // The end of the stream is the normal finish; other errors, the deadline included, drop the
      // whole answer.
      if (!msg.error().Is(ErrEof())) {
        logging::Debug(logging::kCatP2P, kLogComponent, "Identify von %s fehlgeschlagen: %v",
                       peer.ToString(), msg.error());
        return;
      }
      break;
    }
    auto info = DecodeIdentify(*msg);
    if (!info.ok()) {
      logging::Debug(logging::kCatP2P, kLogComponent, "Identify von %s unlesbar: %v",
                     peer.ToString(), info.error());
      return;
    }
    // Large answers may come split into several messages; later fields add to earlier ones.
    if (!info->protocol_version.empty()) merged.protocol_version = info->protocol_version;
    // Single values are replaced by a later non-empty one, while the lists below grow: protocols
    // {a} and then {b} give {a, b}.
    if (!info->agent_version.empty()) merged.agent_version = info->agent_version;
    if (info->public_key) merged.public_key = info->public_key;
    if (info->observed_addr) merged.observed_addr = info->observed_addr;
    merged.listen_addrs.insert(merged.listen_addrs.end(), info->listen_addrs.begin(),
                               info->listen_addrs.end());
    merged.protocols.insert(merged.protocols.end(), info->protocols.begin(), info->protocols.end());
  }
  // Without this, a stream closed before its first message would replace the peer's known
  // protocols with an empty list.
  if (messages == 0) return;
  // The key must belong to the id of the connection's peer; otherwise the addresses and protocols
  // sent with it are discarded as well. An answer without a key is accepted.
  if (merged.public_key && !peer.Matches(*merged.public_key)) {
    logging::Debug(logging::kCatP2P, kLogComponent, "Identify von %s: fremder Schluessel",
                   peer.ToString());
    return;
  }
  if (merged.public_key) peers_.SetPublicKey(peer, *merged.public_key);
  // The connection may have ended during the read. OnConnectionClosed would then have adjusted the
  // lifetimes already, and addresses added as connected would keep theirs.
  if (IsConnected(peer)) {
    peers_.AddAddrs(peer, merged.listen_addrs, PeerStore::kConnectedAddrTTL);
  } else {
    peers_.AddAddrs(peer, merged.listen_addrs, PeerStore::kRecentlyConnectedAddrTTL);
  }
  if (!merged.agent_version.empty()) {
    peers_.SetMetadata(peer, "AgentVersion", merged.agent_version);
  }
  if (!merged.protocol_version.empty()) {
    peers_.SetMetadata(peer, "ProtocolVersion", merged.protocol_version);
  }
  // Last: whoever sees the protocols of an identified peer finds its addresses and agent too.
  peers_.SetProtocols(peer, std::move(merged.protocols));
}

// Asks over this very connection, not one chosen by PickConn. A failure is only logged and leaves
// the connection open.
void HostImpl::RunIdentify(const ConnEntry& conn) {
  const std::string protocols[] = {std::string(kIdentifyProtocol)};
  auto s = OpenStreamOn(conn, protocols, Deadline(clock_, options_.negotiation_timeout));
  if (!s.ok()) {
    logging::Debug(logging::kCatP2P, kLogComponent, "Identify zu %s nicht moeglich: %v",
                   conn.info->remote_peer.ToString(), s.error());
    return;
  }
  ReadIdentify(**s, conn.info->remote_peer);
  (*s)->Close();
}

void HostImpl::SchedulePush() {
  {
    util::MutexLock lock(&mu_);
    // One waiting push covers all changes made before it runs: three handlers set within 100 ms
    // lead to one push. Without connections there is nobody to tell, and later ones can ask
    // through identify.
    if (closed_ || push_scheduled_ || conns_.empty()) return;
    push_scheduled_ = true;
  }
  tasks_.StartTask(
      [this](std::stop_token stop) {
        // Coalesce a burst of handler changes into one push.
        (void)clock_.SleepFor(kPushDelay, stop);
        std::vector<ConnEntry> targets;
        {
          util::MutexLock lock(&mu_);
          // Cleared before the protocols are read further down, so a change from here on schedules
          // another push and is not lost.
          push_scheduled_ = false;
          if (closed_) return;
          for (const auto& [peer, list] : conns_) {
            // One push per peer is enough, so only the newest connection is used.
            if (!list.empty()) targets.push_back(list.back());
          }
        }
        const std::string protocols[] = {std::string(kIdentifyPushProtocol)};
        for (const auto& c : targets) {
          // Each target can block for up to the negotiation timeout, so a stop is checked between
          // them.
          if (stop.stop_requested()) return;
          auto s = OpenStreamOn(c, protocols, Deadline(clock_, options_.negotiation_timeout));
          if (!s.ok()) continue;
          (void)WriteLengthPrefixed(**s, EncodeIdentify(OwnIdentify(*c.info)));
          (*s)->Close();
        }
      },
      "p2p-identify-push");
}

// Refuses new work first, then ends the connections, the transport and the tasks. A second call
// returns at once, even if the first is still waiting.
void HostImpl::Close() {
  std::vector<ConnEntry> conns;
  std::vector<std::shared_ptr<tcp::Connection>> pending;
  {
    util::MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    for (const auto& [peer, list] : conns_) conns.insert(conns.end(), list.begin(), list.end());
    for (const auto& [conn, key] : pending_) pending.push_back(conn);
  }
  if (transport_) transport_->CloseListeners();
  for (auto& c : conns) Shutdown(c);
  for (auto& c : pending) c->Abort(util::Error("host closed"));
  // The copies are dropped before the wait, so they do not keep the connections alive until Close
  // returns.
  conns.clear();
  pending.clear();
  {
    const util::SocketTime until = tcp::SocketDeadline(kCloseWait);
    util::UniqueLock lock(&mu_);
    // A wakeup may stand for a single connection, so both maps are tested each time; at the time
    // limit the rest is left to the clearing below.
    while (!conns_.empty() || !pending_.empty()) {
      if (conns_cv_.wait_until(lock.native(), until) == std::cv_status::timeout) break;
    }
  }
  // Stopped before the tasks are joined, so the transport does not hand new streams to a task
  // group that is ending.
  if (transport_) transport_->Stop();
  tasks_.RequestStop();
  tasks_.Join();
  util::MutexLock lock(&mu_);
  // Normally empty by now. What outlasted the wait is dropped here, and the counters are reset
  // along with the maps they describe.
  conns_.clear();
  registered_ = 0;
  pending_.clear();
  pending_order_.clear();
  pending_inbound_ = 0;
  pending_per_addr_.clear();
}

}  // namespace

// Init can fail with listeners and loops already running, so the host is closed before the error
// is returned; the Close in the destructor then finds nothing to do.
util::Result<std::unique_ptr<Host>> NewTcpHost(const PrivateKey& identity, HostOptions options) {
  auto host = std::make_unique<HostImpl>(identity, std::move(options));
  if (auto r = host->Init(); !r.ok()) {
    host->Close();
    return r.error();
  }
  return std::unique_ptr<Host>(std::move(host));
}

}  // namespace zovuduv::p2p
