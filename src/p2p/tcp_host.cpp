// The TCP host: Boost.Asio sockets on an io_context owned by the host, upgraded with
// multistream-select → Noise → multistream-select → Yamux.
//
// Threads: `io_threads` run the io_context. Every connection has its own strand for its
// socket, timers and upgrade; after the upgrade its data path is a pipeline: the strand
// reads and writes the socket, one decryptor at a time (on an io thread) authenticates
// incoming frames and feeds the Yamux session, and one encryptor at a time (on the thread
// that queued the data, usually a stream writer) seals outgoing frames. Blocking calls
// (Connect, NewStream, stream handlers, identify) run on the callers' threads or on tasks of
// the host's TaskGroup, never on io threads.
//
// Locks: HostImpl::mu_ may be held while taking a session's mutex or events_mu_; a
// connection's in_mu_/out_mu_ are leaves. No lock is held while calling user callbacks or
// waiting on the network.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "logging/logger.h"
#include "p2p/crypto.h"
#include "p2p/host.h"
#include "p2p/identify.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"
#include "p2p/yamux.h"
#include "ruriro/tasks.h"
#include "util/format.h"

namespace zovuduv::p2p {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Executor = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <typename T>
using Awaitable = asio::awaitable<T, Executor>;
constexpr auto kUseAwaitable = asio::use_awaitable_t<Executor>();

constexpr std::string_view kLogComponent = "Host";
constexpr size_t kReadBuffer = 1280 * 1024;           // holds several full Noise frames
constexpr size_t kMaxQueuedCipher = 8 * 1024 * 1024;  // encrypted, not yet sent
// Sent buffers kept for reuse; an unusually large one is freed rather than kept.
constexpr size_t kMaxSpareCipherBuffers = 8;
constexpr size_t kMinCipherBuffer = 512 * 1024;
constexpr size_t kMaxSpareCipherBuffer = 1024 * 1024;
constexpr size_t kRxBuffer = 1024 * 1024;
constexpr size_t kMaxRxBuffers = 8;  // read, not yet decrypted
constexpr util::Nanos kTickInterval = std::chrono::seconds(1);
constexpr util::Nanos kCloseFlushTimeout = std::chrono::seconds(1);
constexpr util::Nanos kPushDelay = std::chrono::milliseconds(100);
constexpr int kMaxIdentifyMessages = 4;
constexpr util::Nanos kPingIdleTimeout = std::chrono::seconds(60);
constexpr size_t kPingSize = 32;

util::Error NetError(std::string_view what, const error_code& ec) {
  return util::Error(util::Format("%s: %s", what, ec.message()));
}

util::MonoTime Deadline(util::Nanos timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout >= util::MonoTime::max() - now) return util::MonoTime::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

Multiaddr FromEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  auto m = Multiaddr::FromTcp(addr.to_string(), ep.port());
  return m.ok() ? *m : Multiaddr();
}

// ip4/ip6/dns*/ + tcp, the only transport this host dials and listens on.
struct TcpTarget {
  uint64_t kind = 0;  // proto_code of the first component
  std::string host;
  uint16_t port = 0;
};

util::Result<TcpTarget> ToTcpTarget(const Multiaddr& addr) {
  const Multiaddr transport = addr.WithoutPeerId();
  const auto& c = transport.components();
  if (c.size() != 2 || c[1].code != proto_code::kTcp) {
    return util::Errorf("unsupported transport address %s", addr.ToString());
  }
  TcpTarget t;
  t.kind = c[0].code;
  t.port = static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  if (t.kind == proto_code::kIp4) {
    const auto& v = c[0].value;
    t.host = util::Format("%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  } else if (t.kind == proto_code::kIp6) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, c[0].value.data(), buf, sizeof(buf));
    t.host = buf;
  } else if (t.kind == proto_code::kDns || t.kind == proto_code::kDns4 ||
             t.kind == proto_code::kDns6) {
    t.host.assign(c[0].value.begin(), c[0].value.end());
  } else {
    return util::Errorf("unsupported transport address %s", addr.ToString());
  }
  return t;
}

// The interface addresses behind 0.0.0.0 / :: (what remote peers can actually dial).
std::vector<Multiaddr> ExpandUnspecified(const Multiaddr& listen) {
  auto t = ToTcpTarget(listen);
  if (!t.ok() || (t->host != "0.0.0.0" && t->host != "::")) return {listen};
  const bool v4 = t->host == "0.0.0.0";
  std::vector<Multiaddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {listen};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char buf[64];
    if (v4 && i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (!v4 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    auto m = Multiaddr::FromTcp(buf, t->port);
    if (m.ok() && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
  }
  freeifaddrs(list);
  return out.empty() ? std::vector<Multiaddr>{listen} : out;
}

// Reads one multistream message from a stream without reading past it.
util::Result<std::string> ReadStreamMessage(Stream& s) {
  ZV_ASSIGN_OR_RETURN(const uint64_t len, ReadUvarint(s));
  ZV_ASSIGN_OR_RETURN(const size_t n, multistream::CheckLength(len));
  std::vector<uint8_t> body(n);
  ZV_RETURN_IF_ERROR(ReadFull(s, body));
  ZV_ASSIGN_OR_RETURN(auto text, multistream::ParseBody(body));
  return std::string(text);
}

class HostImpl;

// A byte buffer that grows without zero-filling; its users write every byte (a socket read,
// the encryptor) before reading it.
class RawBuffer {
 public:
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t capacity() const { return capacity_; }
  // Makes room for `n` bytes; the contents are lost when it grows.
  void Reserve(size_t n) {
    if (n <= capacity_) return;
    data_.reset(new uint8_t[n]);
    capacity_ = n;
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
};

// One TCP connection through its whole life: dial or accept, upgrade, then the Noise/Yamux
// data path. Everything but the noted members runs on the socket's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HostImpl* host, Socket socket, Direction dir)
      : host_(host), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    info_.direction = dir;
  }

  const Executor& executor() { return socket_.get_executor(); }
  // Immutable once the connection is registered with the host.
  const std::shared_ptr<const ConnInfo>& info() const { return shared_info_; }
  const std::shared_ptr<yamux::Session>& session() const { return session_; }
  util::MonoTime opened() const { return opened_; }

  // `self` keeps the connection alive while the coroutine runs.
  Awaitable<void> Dial(std::shared_ptr<Connection> self, TcpTarget target,
                       std::optional<PeerId> expected, util::Nanos timeout,
                       std::function<void(util::Result<>)> done);
  Awaitable<void> Accept(std::shared_ptr<Connection> self, util::Nanos timeout);

  // Ends the connection now (from any thread).
  void Abort(util::Error reason) {
    asio::post(executor(), [self = shared_from_this(), reason] {
      self->aborted_ = true;
      self->Fail(reason);
    });
  }
  // Sends GO_AWAY, flushes and closes (from any thread). Streams fail at once.
  void Shutdown() {
    if (session_) session_->Terminate(ErrConnClosed());
    asio::post(executor(), [self = shared_from_this()] { self->CloseAfterFlush(); });
  }

 private:
  Awaitable<util::Result<>> Upgrade(bool initiator, std::optional<PeerId> expected);
  Awaitable<util::Result<>> Fill(size_t need);
  Awaitable<util::Result<>> WriteRaw(std::span<const uint8_t> data);
  Awaitable<util::Result<std::string>> ReadRawMessage();
  Awaitable<util::Result<std::string>> ReadSecureMessage();
  Awaitable<util::Result<>> WriteSecure(std::span<const uint8_t> plain);
  Awaitable<util::Result<std::vector<uint8_t>>> ReadNoiseMessage();
  template <typename Negotiator, typename Reader, typename Writer>
  Awaitable<util::Result<std::string>> Negotiate(Negotiator& n, Reader read, Writer write);
  void StartDeadline(util::Nanos timeout);
  void Finish(util::Result<> upgrade);

  void StartDataPath();
  RawBuffer TakeRxBuffer();
  void ReadMore();
  void OnRead(const error_code& ec, size_t n);
  bool HandOffFrames();
  void StartDecryptor();
  void DecryptMore();
  void Kick();
  void EncryptMore();
  void SendMore();
  void Sent();
  void ScheduleTick();
  void CloseAfterFlush();
  void Fail(const util::Error& reason);

  HostImpl* const host_;
  Socket socket_;
  Timer timer_;  // upgrade deadline, then keep-alive ticks and the close fallback
  ConnInfo info_;
  std::shared_ptr<const ConnInfo> shared_info_;
  std::optional<PublicKey> remote_key_;
  std::unique_ptr<noise::CipherState> send_, recv_;
  std::shared_ptr<yamux::Session> session_;
  util::MonoTime opened_{};

  std::vector<uint8_t> rbuf_ = std::vector<uint8_t>(kReadBuffer);
  size_t rbeg_ = 0, rend_ = 0;
  std::vector<uint8_t> pbuf_;  // decrypted bytes not yet consumed during the upgrade
  // Outbound pipeline. plain_ and send_ belong to the one running encryptor.
  std::vector<uint8_t> plain_;
  std::mutex out_mu_;
  std::deque<std::pair<RawBuffer, size_t>> cipher_queue_;  // guarded by out_mu_
  std::vector<RawBuffer> spare_;                           // guarded by out_mu_
  size_t queued_bytes_ = 0;                                // guarded by out_mu_
  bool encrypting_ = false;                                // guarded by out_mu_
  bool encrypt_paused_ = false;                            // guarded by out_mu_
  bool kick_again_ = false;                                // guarded by out_mu_
  std::atomic<bool> dead_{false};                          // set once the connection failed
  bool send_active_ = false;  // guarded by out_mu_; a sender is scheduled or writing
  std::vector<std::pair<RawBuffer, size_t>> sending_bufs_;  // the write in flight
  bool sending_ = false;

  // Inbound pipeline. After the upgrade recv_ and plain_parts_ belong to the one running
  // decryptor; rx_buf_ and rx_len_ to the strand.
  std::mutex in_mu_;
  std::deque<std::pair<RawBuffer, size_t>> rx_queue_;  // guarded by in_mu_
  std::vector<RawBuffer> rx_spare_;                    // guarded by in_mu_
  bool decrypting_ = false;                            // guarded by in_mu_
  bool read_paused_ = false;                           // guarded by in_mu_
  RawBuffer rx_buf_;                                   // the strand's buffer of the read in flight
  size_t rx_len_ = 0;                                  // bytes in rx_buf_
  std::vector<std::span<const uint8_t>> plain_parts_;
  std::vector<std::pair<RawBuffer, size_t>> rx_batch_;
  // Large batches of frames are encrypted or decrypted on two threads.
  noise::Offload offload_;            // set before the data path starts
  std::atomic<bool> closing_{false};  // also read by the encryptor
  bool closed_ = false;
  bool timed_out_ = false;
  bool aborted_ = false;
  bool upgrade_done_ = false;
  bool registered_ = false;  // guarded by HostImpl::mu_

  friend class HostImpl;
};

struct ListenerState {
  explicit ListenerState(Executor ex) : acceptor(std::move(ex)) {}
  Acceptor acceptor;
  Multiaddr addr;
};

// One dial to a peer that concurrent Connect calls share.
struct DialCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  util::Result<PeerId> result = util::Error("dial pending");
};

class HostImpl final : public Host {
 public:
  HostImpl(const PrivateKey& identity, HostOptions options)
      : identity_(identity),
        id_(PeerId::FromPublicKey(identity.public_key())),
        options_(std::move(options)),
        work_(asio::make_work_guard(io_)) {}
  ~HostImpl() override { Close(); }

  util::Result<> Init();

  const PeerId& id() const override { return id_; }
  std::vector<Multiaddr> ListenAddrs() const override;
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
  uint64_t Subscribe(NetworkNotifiee notifiee) override;
  void Unsubscribe(uint64_t handle) override;
  void Protect(const PeerId& peer, std::string_view tag) override;
  bool Unprotect(const PeerId& peer, std::string_view tag) override;
  bool IsProtected(const PeerId& peer) const override;
  void TagPeer(const PeerId& peer, std::string_view tag, int value) override;
  void UntagPeer(const PeerId& peer, std::string_view tag) override;
  void Close() override;

  // --- called by connections ---
  const PrivateKey& identity() const { return identity_; }
  const HostOptions& options() const { return options_; }
  asio::io_context::executor_type io_executor() { return io_.get_executor(); }
  yamux::Options MuxerOptions(bool client) const;
  // Registers an upgraded connection; fails when the host is closing.
  util::Result<> AddConnection(const std::shared_ptr<Connection>& conn);
  void OnConnectionClosed(const std::shared_ptr<Connection>& conn);
  void OnInboundStream(std::shared_ptr<yamux::StreamImpl> stream);

 private:
  util::Result<PeerId> DialPeer(const PeerId& peer, std::vector<Multiaddr> addrs,
                                const DialOptions& opts);
  util::Result<PeerId> DialOne(const Multiaddr& addr, const PeerId& expected, util::Nanos timeout,
                               std::stop_token stop);
  std::shared_ptr<Connection> PickConn(const PeerId& peer) const;
  util::Result<std::shared_ptr<Stream>> OpenStreamOn(const std::shared_ptr<Connection>& conn,
                                                     std::span<const std::string> protocols,
                                                     util::MonoTime deadline);
  void HandleInbound(std::shared_ptr<yamux::StreamImpl> s);
  Awaitable<void> AcceptLoop(std::shared_ptr<ListenerState> l);
  Awaitable<void> MaintenanceLoop();
  void TrimConnections();
  void QueueEventLocked(bool connected, const ConnInfo& info);
  void DispatchEvents(std::stop_token stop);

  IdentifyInfo OwnIdentify(const ConnInfo& conn) const;
  void RunIdentify(std::shared_ptr<Connection> conn);
  void ReadIdentify(Stream& s, const PeerId& peer);
  void ServeIdentify(std::shared_ptr<Stream> s);
  void SchedulePush();

  const PrivateKey identity_;
  const PeerId id_;
  const HostOptions options_;
  // Declared before everything holding sockets or timers, so it is destroyed last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  PeerStore peers_;
  std::atomic<uint64_t> next_conn_id_{1};

  mutable std::mutex mu_;
  std::condition_variable conns_cv_;  // a connection went away (Close waits on it)
  bool closed_ = false;               // guarded by mu_
  std::vector<std::shared_ptr<ListenerState>> listeners_;                       // guarded by mu_
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Connection>>> conns_;  // guarded
  std::set<std::shared_ptr<Connection>> pending_;  // being dialled or upgraded; guarded
  std::map<std::string, StreamHandler, std::less<>> handlers_;                // guarded by mu_
  std::unordered_map<PeerId, std::shared_ptr<DialCall>> dials_;               // guarded by mu_
  std::map<uint64_t, NetworkNotifiee> notifiees_;                             // guarded by mu_
  uint64_t next_notifiee_ = 1;                                                // guarded by mu_
  std::unordered_map<PeerId, std::set<std::string, std::less<>>> protected_;  // guarded
  std::unordered_map<PeerId, std::map<std::string, int, std::less<>>> tags_;  // guarded
  bool push_scheduled_ = false;                                               // guarded by mu_

  std::mutex events_mu_;
  std::condition_variable_any events_cv_;
  std::deque<std::pair<bool, ConnInfo>> events_;  // guarded by events_mu_

  ruriro::TaskGroup tasks_;
};

// ---------------------------------------------------------------------------------------
// Connection: upgrade

void Connection::StartDeadline(util::Nanos timeout) {
  timer_.expires_at(Deadline(timeout));
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->upgrade_done_) return;  // the upgrade finished in time
    self->timed_out_ = true;
    error_code ignored;
    self->socket_.close(ignored);
  });
}

Awaitable<util::Result<>> Connection::Fill(size_t need) {
  while (rend_ - rbeg_ < need) {
    if (need > rbuf_.size()) co_return util::Error("message larger than the read buffer");
    if (rbuf_.size() - rbeg_ < need) {
      std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, rend_ - rbeg_);
      rend_ -= rbeg_;
      rbeg_ = 0;
    }
    error_code ec;
    const size_t n =
        co_await socket_.async_read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_),
                                         asio::redirect_error(kUseAwaitable, ec));
    if (ec) co_return NetError("read", ec);
    rend_ += n;
  }
  co_return util::Ok();
}

Awaitable<util::Result<>> Connection::WriteRaw(std::span<const uint8_t> data) {
  error_code ec;
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(kUseAwaitable, ec));
  if (ec) co_return NetError("write", ec);
  co_return util::Ok();
}

Awaitable<util::Result<std::string>> Connection::ReadRawMessage() {
  for (;;) {
    size_t used = 0;
    auto m = multistream::TryParseMessage(
        std::span<const uint8_t>(rbuf_.data() + rbeg_, rend_ - rbeg_), &used);
    if (!m.ok()) co_return m.error();
    if (m->has_value()) {
      rbeg_ += used;
      co_return std::move(**m);
    }
    auto r = co_await Fill(rend_ - rbeg_ + 1);
    if (!r.ok()) co_return r.error();
  }
}

Awaitable<util::Result<std::vector<uint8_t>>> Connection::ReadNoiseMessage() {
  auto r = co_await Fill(2);
  if (!r.ok()) co_return r.error();
  const size_t len = (static_cast<size_t>(rbuf_[rbeg_]) << 8) | rbuf_[rbeg_ + 1];
  r = co_await Fill(2 + len);
  if (!r.ok()) co_return r.error();
  std::vector<uint8_t> msg(rbuf_.begin() + rbeg_ + 2, rbuf_.begin() + rbeg_ + 2 + len);
  rbeg_ += 2 + len;
  co_return msg;
}

Awaitable<util::Result<std::string>> Connection::ReadSecureMessage() {
  for (;;) {
    size_t used = 0;
    auto m = multistream::TryParseMessage(pbuf_, &used);
    if (!m.ok()) co_return m.error();
    if (m->has_value()) {
      pbuf_.erase(pbuf_.begin(), pbuf_.begin() + used);
      co_return std::move(**m);
    }
    auto frame = co_await ReadNoiseMessage();
    if (!frame.ok()) co_return frame.error();
    auto n = recv_->DecryptInPlace(*frame);
    if (!n.ok()) co_return n.error();
    pbuf_.insert(pbuf_.end(), frame->begin(), frame->begin() + *n);
  }
}

Awaitable<util::Result<>> Connection::WriteSecure(std::span<const uint8_t> plain) {
  std::vector<uint8_t> out;
  auto e = noise::EncryptFrames(*send_, plain, &out);
  if (!e.ok()) co_return e.error();
  co_return co_await WriteRaw(out);
}

template <typename Negotiator, typename Reader, typename Writer>
Awaitable<util::Result<std::string>> Connection::Negotiate(Negotiator& n, Reader read,
                                                           Writer write) {
  auto w = co_await write(n.Start());
  if (!w.ok()) co_return w.error();
  for (;;) {
    auto msg = co_await read();
    if (!msg.ok()) co_return msg.error();
    auto step = n.OnMessage(*msg);
    if (!step.ok()) co_return step.error();
    if (!step->send.empty()) {
      w = co_await write(std::move(step->send));
      if (!w.ok()) co_return w.error();
    }
    if (step->done) co_return step->protocol;
  }
}

Awaitable<util::Result<>> Connection::Upgrade(bool initiator, std::optional<PeerId> expected) {
  auto raw_read = [this] { return ReadRawMessage(); };
  auto raw_write = [this](std::vector<uint8_t> b) -> Awaitable<util::Result<>> {
    co_return co_await WriteRaw(b);
  };
  auto sec_read = [this] { return ReadSecureMessage(); };
  auto sec_write = [this](std::vector<uint8_t> b) -> Awaitable<util::Result<>> {
    co_return co_await WriteSecure(b);
  };
  const std::vector<std::string> security = {std::string(noise::kProtocolId)};
  const std::vector<std::string> muxer = {std::string(yamux::kProtocolId)};

  // 1. Security protocol.
  util::Result<std::string> agreed = util::Error("unset");
  if (initiator) {
    multistream::Dialer d(security);
    agreed = co_await Negotiate(d, raw_read, raw_write);
  } else {
    multistream::Listener l([](std::string_view p) { return p == noise::kProtocolId; });
    agreed = co_await Negotiate(l, raw_read, raw_write);
  }
  if (!agreed.ok()) co_return util::Errorf("security negotiation: %w", agreed.error());

  // 2. Noise handshake.
  auto hs = noise::Handshake::Create(host_->identity(), initiator, std::move(expected));
  if (!hs.ok()) co_return hs.error();
  while (!(*hs)->finished()) {
    if ((*hs)->my_turn()) {
      auto msg = (*hs)->Write();
      if (!msg.ok()) co_return msg.error();
      auto w = co_await WriteRaw(*msg);
      if (!w.ok()) co_return w.error();
    } else {
      auto msg = co_await ReadNoiseMessage();
      if (!msg.ok()) co_return msg.error();
      auto r = (*hs)->Read(*msg);
      if (!r.ok()) co_return util::Errorf("noise handshake: %w", r.error());
    }
  }
  info_.remote_peer = (*hs)->remote_peer();
  remote_key_ = (*hs)->remote_key();
  auto keys = (*hs)->Split();
  send_ = std::move(keys.send);
  recv_ = std::move(keys.recv);

  // 3. Stream muxer, inside the secure channel.
  if (initiator) {
    multistream::Dialer d(muxer);
    agreed = co_await Negotiate(d, sec_read, sec_write);
  } else {
    multistream::Listener l([](std::string_view p) { return p == yamux::kProtocolId; });
    agreed = co_await Negotiate(l, sec_read, sec_write);
  }
  if (!agreed.ok()) co_return util::Errorf("muxer negotiation: %w", agreed.error());
  co_return util::Ok();
}

void Connection::Finish(util::Result<> upgrade) {
  upgrade_done_ = true;
  timer_.cancel();
  if (!upgrade.ok()) {
    Fail(upgrade.error());
    return;
  }
  error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (!ec) info_.local_addr = FromEndpoint(local);
  opened_ = util::GetClock().MonotonicNow();
}

Awaitable<void> Connection::Dial(std::shared_ptr<Connection> self, TcpTarget target,
                                 std::optional<PeerId> expected, util::Nanos timeout,
                                 std::function<void(util::Result<>)> done) {
  StartDeadline(timeout);
  auto fail = [&](util::Error e) -> util::Error {
    if (timed_out_) return util::Errorf("dial timed out: %w", e);
    if (aborted_) return util::Errorf("dial cancelled: %w", e);
    return e;
  };
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (target.kind == proto_code::kIp4 || target.kind == proto_code::kIp6) {
    auto ip = asio::ip::make_address(target.host, ec);
    if (ec) {
      Fail(NetError("bad address", ec));
      done(NetError("bad address", ec));
      co_return;
    }
    endpoints.emplace_back(ip, target.port);
  } else {
    asio::ip::basic_resolver<tcp, Executor> resolver(executor());
    auto results = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                   asio::redirect_error(kUseAwaitable, ec));
    if (ec) {
      Fail(NetError("resolve", ec));
      done(fail(NetError("resolve " + target.host, ec)));
      co_return;
    }
    for (const auto& r : results) {
      const bool v4 = r.endpoint().address().is_v4();
      if ((target.kind == proto_code::kDns4 && !v4) || (target.kind == proto_code::kDns6 && v4)) {
        continue;
      }
      endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) {
      Fail(util::Error("no address"));
      done(util::Errorf("resolve %s: no matching address", target.host));
      co_return;
    }
  }
  util::Result<> connected = util::Error("no endpoint");
  for (const auto& ep : endpoints) {
    error_code cec;
    if (socket_.is_open()) socket_.close(cec);
    co_await socket_.async_connect(ep, asio::redirect_error(kUseAwaitable, cec));
    if (!cec) {
      connected = util::Ok();
      info_.remote_addr = FromEndpoint(ep);
      break;
    }
    connected = NetError("connect", cec);
    if (timed_out_ || aborted_) break;
  }
  if (!connected.ok()) {
    Fail(connected.error());
    done(fail(connected.error()));
    co_return;
  }
  error_code nd;
  socket_.set_option(tcp::no_delay(true), nd);
  auto up = co_await Upgrade(true, std::move(expected));
  if (!up.ok()) up = fail(up.error());
  if (up.ok() && closed_) up = util::Error("dial cancelled");
  Finish(up);
  if (up.ok()) up = host_->AddConnection(self);
  if (!up.ok()) Fail(up.error());
  done(up);
}

Awaitable<void> Connection::Accept(std::shared_ptr<Connection> self, util::Nanos timeout) {
  StartDeadline(timeout);
  error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) info_.remote_addr = FromEndpoint(remote);
  socket_.set_option(tcp::no_delay(true), ec);
  auto up = co_await Upgrade(false, std::nullopt);
  if (!up.ok() && timed_out_) up = util::Errorf("upgrade timed out: %w", up.error());
  if (up.ok() && closed_) up = util::Error("connection closed");
  Finish(up);
  if (up.ok()) up = host_->AddConnection(self);
  if (!up.ok()) {
    logging::Debug(logging::kCatP2P, kLogComponent, "Eingehende Verbindung abgelehnt: %v",
                   up.error());
    Fail(up.error());
  }
}

// ---------------------------------------------------------------------------------------
// Connection: data path

void Connection::StartDataPath() {
  offload_ = [host = host_](std::function<void()> job) {
    asio::post(host->io_executor(), std::move(job));
  };
  std::weak_ptr<Connection> weak = weak_from_this();
  session_->SetWakeWriter([weak] {
    if (auto c = weak.lock()) c->Kick();
  });
  HostImpl* host = host_;
  session_->SetAcceptHandler(
      [host](std::shared_ptr<yamux::StreamImpl> s) { host->OnInboundStream(std::move(s)); });
  session_->Start();
  if (!pbuf_.empty()) {
    auto r = session_->Receive(pbuf_);
    pbuf_.clear();
    if (!r.ok()) {
      CloseAfterFlush();
      return;
    }
  }
  // Frames that arrived together with the last upgrade message start the inbound pipeline;
  // the upgrade's read buffer is not needed any more.
  rx_buf_ = TakeRxBuffer();
  rx_len_ = rend_ - rbeg_;
  std::memcpy(rx_buf_.data(), rbuf_.data() + rbeg_, rx_len_);
  rbuf_ = {};
  rbeg_ = rend_ = 0;
  if (!HandOffFrames()) return;
  ReadMore();
  Kick();
  ScheduleTick();
}

// Inbound path: the strand only reads from the socket and cuts the bytes at frame
// boundaries; a decryptor on another io thread authenticates the frames in place and feeds
// the session, so reading and decrypting overlap. A decryptor that falls behind stops the
// reads (and so, through TCP, the sender).
RawBuffer Connection::TakeRxBuffer() {
  RawBuffer buf;
  {
    std::lock_guard lock(in_mu_);
    if (!rx_spare_.empty()) {
      buf = std::move(rx_spare_.back());
      rx_spare_.pop_back();
    }
  }
  buf.Reserve(kRxBuffer);
  return buf;
}

void Connection::ReadMore() {
  if (closed_) return;
  {
    std::lock_guard lock(in_mu_);
    if (rx_queue_.size() >= kMaxRxBuffers) {
      read_paused_ = true;
      return;
    }
  }
  socket_.async_read_some(
      asio::buffer(rx_buf_.data() + rx_len_, rx_buf_.capacity() - rx_len_),
      [self = shared_from_this()](const error_code& ec, size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(const error_code& ec, size_t n) {
  if (closed_) return;
  if (ec) {
    Fail(ec == asio::error::eof ? ErrConnClosed() : NetError("read", ec));
    return;
  }
  rx_len_ += n;
  if (HandOffFrames()) ReadMore();
}

// Queues the whole frames of rx_buf_ for the decryptor and carries a partial last frame over
// to a fresh buffer (the buffer holds many frames, so that copy is small).
bool Connection::HandOffFrames() {
  auto whole = noise::WholeFrames(std::span<const uint8_t>(rx_buf_.data(), rx_len_));
  if (!whole.ok()) {
    Fail(whole.error());
    return false;
  }
  if (*whole == 0) return true;
  RawBuffer next = TakeRxBuffer();
  const size_t rest = rx_len_ - *whole;
  std::memcpy(next.data(), rx_buf_.data() + *whole, rest);
  {
    std::lock_guard lock(in_mu_);
    rx_queue_.emplace_back(std::move(rx_buf_), *whole);
  }
  rx_buf_ = std::move(next);
  rx_len_ = rest;
  StartDecryptor();
  return true;
}

void Connection::StartDecryptor() {
  {
    std::lock_guard lock(in_mu_);
    if (decrypting_) return;
    decrypting_ = true;
  }
  asio::post(host_->io_executor(), [self = shared_from_this()] { self->DecryptMore(); });
}

void Connection::DecryptMore() {
  for (;;) {
    bool resume = false;
    {
      std::lock_guard lock(in_mu_);
      if (dead_ || rx_queue_.empty()) {
        decrypting_ = false;
        return;
      }
      // Everything queued is one batch: the more frames, the better two threads share them.
      rx_batch_.clear();
      while (!rx_queue_.empty()) {
        rx_batch_.push_back(std::move(rx_queue_.front()));
        rx_queue_.pop_front();
      }
      resume = read_paused_;
      read_paused_ = false;
    }
    if (resume) {
      asio::post(executor(), [self = shared_from_this()] { self->ReadMore(); });
    }
    std::vector<std::span<uint8_t>> bufs;
    for (auto& [b, n] : rx_batch_) bufs.emplace_back(b.data(), n);
    plain_parts_.clear();
    auto r = recv_->DecryptFrames(bufs, &plain_parts_, &offload_);
    bool muxer_error = false;
    if (r.ok() && !plain_parts_.empty()) {
      r = session_->Receive(plain_parts_);
      muxer_error = !r.ok();
    }
    {
      std::lock_guard lock(in_mu_);
      for (auto& [b, n] : rx_batch_) {
        if (rx_spare_.size() < kMaxRxBuffers) rx_spare_.push_back(std::move(b));
      }
    }
    rx_batch_.clear();
    if (!r.ok()) {
      logging::Debug(logging::kCatP2P, kLogComponent, "Verbindung zu %s beendet: %v",
                     info_.remote_peer.ToString(), r.error());
      dead_ = true;
      {
        std::lock_guard lock(in_mu_);
        decrypting_ = false;
      }
      asio::post(executor(), [self = shared_from_this(), err = r.error(), muxer_error] {
        if (muxer_error) {
          // The session queued a GO_AWAY; send it before closing.
          self->CloseAfterFlush();
        } else {
          self->Fail(err);  // a bad frame: nothing more is trusted on this connection
        }
      });
      if (muxer_error) session_->Terminate(r.error());
      return;
    }
  }
}

// Outbound path: the thread that queues frames for an idle connection (usually a stream
// writer) turns the session's plaintext into Noise frames right away, and the strand sends
// them, so encryption and sending of consecutive batches run in parallel on two threads.
// One encryptor at a time keeps the nonces in order.
void Connection::Kick() {
  {
    std::lock_guard lock(out_mu_);
    if (encrypting_) {
      kick_again_ = true;
      return;
    }
    encrypting_ = true;
  }
  EncryptMore();
}

void Connection::EncryptMore() {
  for (;;) {
    {
      std::lock_guard lock(out_mu_);
      kick_again_ = false;
      if (dead_ || queued_bytes_ >= kMaxQueuedCipher) {
        // Sending resumes the encryptor once the queue drains.
        encrypting_ = false;
        encrypt_paused_ = !dead_;
        return;
      }
    }
    if (!session_->TakeOutbound(&plain_)) {
      std::lock_guard lock(out_mu_);
      if (kick_again_) continue;
      encrypting_ = false;
      break;
    }
    RawBuffer buf;
    {
      std::lock_guard lock(out_mu_);
      if (!spare_.empty()) {
        buf = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // Buffers are recycled and only grow, so steady traffic does not allocate.
    const size_t size = noise::FramedSize(plain_.size());
    buf.Reserve(std::max(size, kMinCipherBuffer));
    if (auto e = send_->EncryptFrames(plain_, buf.data(), &offload_); !e.ok()) {
      Abort(e.error());
      std::lock_guard lock(out_mu_);
      encrypting_ = false;
      return;
    }
    bool start_sender = false;
    {
      std::lock_guard lock(out_mu_);
      cipher_queue_.emplace_back(std::move(buf), size);
      queued_bytes_ += size;
      start_sender = !send_active_;
      send_active_ = true;
    }
    // A running sender picks the buffer up by itself; waking the strand for every batch
    // would cost a thread wake-up each.
    if (start_sender) asio::post(executor(), [self = shared_from_this()] { self->SendMore(); });
  }
  // Idle: let a closing connection finish once everything is out.
  if (closing_) {
    asio::post(executor(), [self = shared_from_this()] { self->SendMore(); });
  }
}

void Connection::SendMore() {
  if (sending_ || closed_) return;
  bool flushed = false;
  {
    std::lock_guard lock(out_mu_);
    if (cipher_queue_.empty()) {
      send_active_ = false;
      flushed = !encrypting_;
    } else {
      send_active_ = true;
      // Everything queued goes out in one gathered write.
      while (!cipher_queue_.empty()) {
        sending_bufs_.push_back(std::move(cipher_queue_.front()));
        cipher_queue_.pop_front();
      }
    }
  }
  if (flushed) {
    if (closing_) Fail(ErrConnClosed());
    return;
  }
  sending_ = true;
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(sending_bufs_.size());
  for (const auto& [b, n] : sending_bufs_) bufs.emplace_back(b.data(), n);
  asio::async_write(socket_, bufs, [self = shared_from_this()](const error_code& ec, size_t) {
    self->sending_ = false;
    if (ec) {
      self->Fail(NetError("write", ec));
      return;
    }
    self->Sent();
  });
}

void Connection::Sent() {
  bool resume = false;
  {
    std::lock_guard lock(out_mu_);
    for (auto& [b, n] : sending_bufs_) {
      queued_bytes_ -= n;
      if (spare_.size() < kMaxSpareCipherBuffers && b.capacity() <= kMaxSpareCipherBuffer) {
        spare_.push_back(std::move(b));
      }
    }
    sending_bufs_.clear();
    if (encrypt_paused_ && queued_bytes_ < kMaxQueuedCipher) {
      encrypt_paused_ = false;
      resume = true;
    }
  }
  if (resume) Kick();
  SendMore();
}

void Connection::ScheduleTick() {
  if (closed_ || closing_) return;
  timer_.expires_after(kTickInterval);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->closed_ || self->closing_) return;
    if (auto r = self->session_->Tick(std::chrono::steady_clock::now()); !r.ok()) {
      self->Fail(r.error());
      return;
    }
    self->ScheduleTick();
  });
}

void Connection::CloseAfterFlush() {
  if (closed_ || closing_) return;
  if (!session_ || !send_) {
    Fail(ErrConnClosed());
    return;
  }
  closing_ = true;
  session_->GoAway(yamux::kNormal);
  session_->Terminate(ErrConnClosed());
  timer_.cancel();
  timer_.expires_after(kCloseFlushTimeout);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->Fail(ErrConnClosed());
  });
  Kick();
}

void Connection::Fail(const util::Error& reason) {
  if (closed_) return;
  closed_ = true;
  dead_ = true;
  {
    std::lock_guard lock(out_mu_);
    cipher_queue_.clear();
    spare_.clear();
  }
  {
    std::lock_guard lock(in_mu_);
    rx_queue_.clear();
  }
  if (session_) session_->Terminate(reason);
  error_code ignored;
  timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  host_->OnConnectionClosed(shared_from_this());
}

// ---------------------------------------------------------------------------------------
// Host

yamux::Options HostImpl::MuxerOptions(bool client) const {
  yamux::Options o;
  o.client = client;
  o.max_window = std::max(options_.max_stream_window, yamux::kInitialWindow);
  o.max_inbound_streams = options_.max_inbound_streams_per_conn;
  o.keepalive_interval = options_.keepalive_interval;
  o.keepalive_timeout = options_.keepalive_timeout;
  return o;
}

util::Result<> HostImpl::Init() {
  const int threads = std::max(1, options_.io_threads);
  for (int i = 0; i < threads; ++i) {
    tasks_.StartTask([this] { io_.run(); }, "p2p-io");
  }
  tasks_.StartTask([this](std::stop_token stop) { DispatchEvents(stop); }, "p2p-events");
  SetStreamHandler(std::string(kIdentifyProtocol),
                   [this](std::shared_ptr<Stream> s) { ServeIdentify(std::move(s)); });
  SetStreamHandler(std::string(kIdentifyPushProtocol), [this](std::shared_ptr<Stream> s) {
    ReadIdentify(*s, s->conn().remote_peer);
    s->Close();
  });
  SetStreamHandler(std::string(kPingProtocol), HandlePing);
  for (const Multiaddr& a : options_.listen_addrs) ZV_RETURN_IF_ERROR(Listen(a));
  asio::co_spawn(asio::make_strand(io_), MaintenanceLoop(), asio::detached);
  return util::Ok();
}

std::vector<Multiaddr> HostImpl::ListenAddrs() const {
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  for (const auto& l : listeners_) out.push_back(l->addr);
  return out;
}

util::Result<> HostImpl::Listen(const Multiaddr& addr) {
  auto t = ToTcpTarget(addr);
  if (!t.ok()) return t.error();
  if (t->kind != proto_code::kIp4 && t->kind != proto_code::kIp6) {
    return util::Errorf("cannot listen on %s", addr.ToString());
  }
  error_code ec;
  const auto ip = asio::ip::make_address(t->host, ec);
  if (ec) return NetError("listen address", ec);
  auto l = std::make_shared<ListenerState>(asio::make_strand(io_));
  const tcp::endpoint ep(ip, t->port);
  l->acceptor.open(ep.protocol(), ec);
  if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ip.is_v6()) l->acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) l->acceptor.bind(ep, ec);
  if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return NetError(util::Format("listen on %s", addr.ToString()), ec);
  l->addr = FromEndpoint(l->acceptor.local_endpoint(ec));
  {
    std::lock_guard lock(mu_);
    if (closed_) return util::Error("host closed");
    listeners_.push_back(l);
  }
  asio::co_spawn(l->acceptor.get_executor(), AcceptLoop(l), asio::detached);
  return util::Ok();
}

Awaitable<void> HostImpl::AcceptLoop(std::shared_ptr<ListenerState> l) {
  Timer backoff(l->acceptor.get_executor());
  for (;;) {
    error_code ec;
    Socket socket(asio::make_strand(io_));
    co_await l->acceptor.async_accept(socket, asio::redirect_error(kUseAwaitable, ec));
    if (!l->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(asio::redirect_error(kUseAwaitable, ec));
      continue;
    }
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      size_t count = pending_.size();
      for (const auto& [peer, list] : conns_) count += list.size();
      if (count >= options_.max_connections) {
        error_code ignored;
        socket.close(ignored);
        continue;
      }
      conn = std::make_shared<Connection>(this, std::move(socket), Direction::kInbound);
      pending_.insert(conn);
    }
    asio::co_spawn(conn->executor(), conn->Accept(conn, options_.negotiation_timeout),
                   asio::detached);
  }
}

Awaitable<void> HostImpl::MaintenanceLoop() {
  Timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(5));
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(kUseAwaitable, ec));
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
    }
    TrimConnections();
  }
}

util::Result<> HostImpl::AddConnection(const std::shared_ptr<Connection>& conn) {
  auto info = std::make_shared<ConnInfo>(conn->info_);
  info->id = next_conn_id_++;
  conn->info_ = *info;
  conn->shared_info_ = info;
  conn->session_ =
      yamux::Session::Create(MuxerOptions(info->direction == Direction::kOutbound), info);
  {
    std::lock_guard lock(mu_);
    pending_.erase(conn);
    if (closed_) return util::Error("host closed");
    conns_[info->remote_peer].push_back(conn);
    conn->registered_ = true;
    QueueEventLocked(true, *info);
  }
  if (conn->remote_key_) peers_.SetPublicKey(info->remote_peer, *conn->remote_key_);
  if (info->direction == Direction::kOutbound) {
    peers_.AddAddr(info->remote_peer, info->remote_addr, PeerStore::kConnectedAddrTTL);
  }
  conn->StartDataPath();
  tasks_.StartTask([this, conn] { RunIdentify(conn); }, "p2p-identify");
  if (options_.conn_manager.high_water > 0) {
    asio::post(io_, [this] { TrimConnections(); });
  }
  return util::Ok();
}

void HostImpl::OnConnectionClosed(const std::shared_ptr<Connection>& conn) {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    pending_.erase(conn);
    if (conn->registered_) {
      const PeerId& peer = conn->info_.remote_peer;
      auto it = conns_.find(peer);
      if (it != conns_.end()) {
        auto& list = it->second;
        auto pos = std::find(list.begin(), list.end(), conn);
        if (pos != list.end()) {
          list.erase(pos);
          QueueEventLocked(false, conn->info_);
        }
        if (list.empty()) {
          conns_.erase(it);
          last = true;
        }
      }
    }
  }
  conns_cv_.notify_all();
  if (last) {
    peers_.UpdateAddrs(conn->info_.remote_peer, PeerStore::kConnectedAddrTTL,
                       PeerStore::kRecentlyConnectedAddrTTL);
  }
}

void HostImpl::QueueEventLocked(bool connected, const ConnInfo& info) {
  std::lock_guard lock(events_mu_);
  events_.emplace_back(connected, info);
  events_cv_.notify_one();
}

void HostImpl::DispatchEvents(std::stop_token stop) {
  for (;;) {
    std::pair<bool, ConnInfo> ev;
    {
      std::unique_lock lock(events_mu_);
      events_cv_.wait(lock, stop, [&] { return !events_.empty(); });
      if (events_.empty()) return;  // stop requested and everything delivered
      ev = std::move(events_.front());
      events_.pop_front();
    }
    std::vector<NetworkNotifiee> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& [h, n] : notifiees_) targets.push_back(n);
    }
    for (const auto& n : targets) {
      const auto& fn = ev.first ? n.connected : n.disconnected;
      if (fn) fn(ev.second);
    }
  }
}

void HostImpl::OnInboundStream(std::shared_ptr<yamux::StreamImpl> stream) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      stream->Reset();
      return;
    }
  }
  tasks_.StartTask([this, s = std::move(stream)]() mutable { HandleInbound(std::move(s)); },
                   "p2p-stream");
}

void HostImpl::HandleInbound(std::shared_ptr<yamux::StreamImpl> s) {
  s->SetDeadline(Deadline(options_.negotiation_timeout));
  multistream::Listener l(
      [this](std::string_view p) {
        std::lock_guard lock(mu_);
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
    if (!step.ok() || (!step->send.empty() && !s->Write(step->send).ok())) {
      s->Reset();
      return;
    }
    if (!step->done) continue;
    StreamHandler handler;
    {
      std::lock_guard lock(mu_);
      auto it = handlers_.find(step->protocol);
      if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
      s->Reset();
      return;
    }
    s->set_protocol(step->protocol);
    s->SetDeadline(util::MonoTime::max());
    handler(std::move(s));
    return;
  }
}

util::Result<PeerId> HostImpl::Connect(const AddrInfo& info, const DialOptions& opts) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return util::Error("host closed");
  }
  if (info.id.valid()) {
    if (info.id == id_) return util::Error("dial to self");
    if (IsConnected(info.id)) return info.id;
    peers_.AddAddrs(info.id, info.addrs, PeerStore::kTempAddrTTL);
  }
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
    std::lock_guard lock(mu_);
    auto& slot = dials_[info.id];
    if (!slot) {
      slot = std::make_shared<DialCall>();
      owner = true;
    }
    call = slot;
  }
  if (!owner) {
    std::unique_lock lock(call->mu);
    if (!call->cv.wait_for(lock, opts.timeout, [&] { return call->done; })) {
      return util::Error("dial timed out");
    }
    return call->result;
  }
  auto result = DialPeer(info.id, std::move(addrs), opts);
  {
    std::lock_guard lock(mu_);
    dials_.erase(info.id);
  }
  {
    std::lock_guard lock(call->mu);
    call->result = result;
    call->done = true;
  }
  call->cv.notify_all();
  return result;
}

util::Result<PeerId> HostImpl::DialPeer(const PeerId& peer, std::vector<Multiaddr> addrs,
                                        const DialOptions& opts) {
  const auto deadline = Deadline(opts.timeout);
  std::optional<util::Error> last;
  for (const Multiaddr& a : addrs) {
    if (auto id = a.GetPeerId(); id && peer.valid() && *id != peer) continue;
    if (opts.stop.stop_requested()) return util::Error("dial cancelled");
    const auto now = std::chrono::steady_clock::now();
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
  auto target = ToTcpTarget(addr);
  if (!target.ok()) return target.error();
  std::optional<PeerId> want;
  if (expected.valid()) {
    want = expected;
  } else if (auto id = addr.GetPeerId()) {
    want = *id;
  }
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return util::Error("host closed");
    conn = std::make_shared<Connection>(this, Socket(asio::make_strand(io_)), Direction::kOutbound);
    pending_.insert(conn);
  }
  auto promise = std::make_shared<std::promise<util::Result<>>>();
  auto future = promise->get_future();
  asio::co_spawn(conn->executor(),
                 conn->Dial(conn, *target, want, timeout,
                            [promise](util::Result<> r) { promise->set_value(std::move(r)); }),
                 [conn, promise](std::exception_ptr e) {
                   if (e) {
                     conn->Abort(util::Error("dial failed"));
                     try {
                       promise->set_value(util::Error("dial failed"));
                     } catch (const std::future_error&) {
                     }
                   }
                 });
  std::stop_callback on_stop(stop, [conn] { conn->Abort(util::Error("dial cancelled")); });
  util::Result<> r = future.get();
  if (!r.ok()) return r.error();
  return conn->info_.remote_peer;
}

std::shared_ptr<Connection> HostImpl::PickConn(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(peer);
  if (it == conns_.end()) return nullptr;
  // The newest live connection.
  for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
    if (!(*c)->session_->terminated()) return *c;
  }
  return nullptr;
}

util::Result<std::shared_ptr<Stream>> HostImpl::NewStream(const PeerId& peer,
                                                          std::span<const std::string> protocols,
                                                          util::Nanos timeout) {
  if (protocols.empty()) return util::Error("no protocol given");
  const auto deadline = Deadline(timeout);
  auto conn = PickConn(peer);
  if (!conn) {
    DialOptions opts;
    opts.timeout = timeout;
    auto c = Connect({peer, {}}, opts);
    if (!c.ok()) return util::Errorf("no connection to %s: %w", peer.ToString(), c.error());
    conn = PickConn(peer);
    if (!conn) return util::Errorf("no connection to %s", peer.ToString());
  }
  return OpenStreamOn(conn, protocols, deadline);
}

util::Result<std::shared_ptr<Stream>> HostImpl::OpenStreamOn(
    const std::shared_ptr<Connection>& conn, std::span<const std::string> protocols,
    util::MonoTime deadline) {
  auto s = conn->session_->OpenStream();
  if (!s.ok()) return s.error();
  auto& stream = *s;
  stream->SetDeadline(deadline);
  multistream::Dialer d(std::vector<std::string>(protocols.begin(), protocols.end()));
  auto fail = [&](const util::Error& e) -> util::Error {
    stream->Reset();
    return util::Errorf("protocol negotiation with %s: %w", conn->info_.remote_peer.ToString(), e);
  };
  if (auto w = stream->Write(d.Start()); !w.ok()) return fail(w.error());
  for (;;) {
    auto msg = ReadStreamMessage(*stream);
    if (!msg.ok()) return fail(msg.error());
    auto step = d.OnMessage(*msg);
    if (!step.ok()) return fail(step.error());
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

void HostImpl::SetStreamHandler(std::string protocol, StreamHandler handler) {
  {
    std::lock_guard lock(mu_);
    handlers_[std::move(protocol)] = std::move(handler);
  }
  SchedulePush();
}

void HostImpl::RemoveStreamHandler(const std::string& protocol) {
  {
    std::lock_guard lock(mu_);
    handlers_.erase(protocol);
  }
  SchedulePush();
}

std::vector<std::string> HostImpl::Protocols() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

bool HostImpl::IsConnected(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return conns_.contains(peer);
}

std::vector<PeerId> HostImpl::ConnectedPeers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [peer, list] : conns_) out.push_back(peer);
  return out;
}

std::vector<ConnInfo> HostImpl::ConnsToPeer(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  std::vector<ConnInfo> out;
  auto it = conns_.find(peer);
  if (it == conns_.end()) return out;
  for (const auto& c : it->second) out.push_back(*c->shared_info_);
  return out;
}

size_t HostImpl::NumStreams(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  auto it = conns_.find(peer);
  if (it == conns_.end()) return 0;
  for (const auto& c : it->second) n += c->session_->num_streams();
  return n;
}

void HostImpl::ClosePeer(const PeerId& peer) {
  std::vector<std::shared_ptr<Connection>> list;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(peer);
    if (it != conns_.end()) list = it->second;
  }
  for (auto& c : list) c->Shutdown();
}

uint64_t HostImpl::Subscribe(NetworkNotifiee notifiee) {
  std::lock_guard lock(mu_);
  const uint64_t h = next_notifiee_++;
  notifiees_[h] = std::move(notifiee);
  return h;
}

void HostImpl::Unsubscribe(uint64_t handle) {
  std::lock_guard lock(mu_);
  notifiees_.erase(handle);
}

void HostImpl::Protect(const PeerId& peer, std::string_view tag) {
  std::lock_guard lock(mu_);
  protected_[peer].emplace(tag);
}

bool HostImpl::Unprotect(const PeerId& peer, std::string_view tag) {
  std::lock_guard lock(mu_);
  auto it = protected_.find(peer);
  if (it == protected_.end()) return false;
  if (auto t = it->second.find(tag); t != it->second.end()) it->second.erase(t);
  if (it->second.empty()) {
    protected_.erase(it);
    return false;
  }
  return true;
}

bool HostImpl::IsProtected(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return protected_.contains(peer);
}

void HostImpl::TagPeer(const PeerId& peer, std::string_view tag, int value) {
  std::lock_guard lock(mu_);
  tags_[peer][std::string(tag)] = value;
}

void HostImpl::UntagPeer(const PeerId& peer, std::string_view tag) {
  std::lock_guard lock(mu_);
  auto it = tags_.find(peer);
  if (it == tags_.end()) return;
  if (auto t = it->second.find(tag); t != it->second.end()) it->second.erase(t);
  if (it->second.empty()) tags_.erase(it);
}

void HostImpl::TrimConnections() {
  const auto& cm = options_.conn_manager;
  if (cm.high_water == 0) return;
  std::vector<std::shared_ptr<Connection>> victims;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    size_t count = 0;
    for (const auto& [peer, list] : conns_) count += list.size();
    if (count <= cm.high_water) return;
    struct Candidate {
      int score;
      util::MonoTime opened;
      std::shared_ptr<Connection> conn;
    };
    std::vector<Candidate> candidates;
    const auto now = util::GetClock().MonotonicNow();
    for (const auto& [peer, list] : conns_) {
      if (protected_.contains(peer)) continue;
      int score = 0;
      if (auto t = tags_.find(peer); t != tags_.end()) {
        for (const auto& [name, v] : t->second) score += v;
      }
      for (const auto& c : list) {
        if (now - c->opened_ < cm.grace_period) continue;
        candidates.push_back({score, c->opened_, c});
      }
    }
    // Lowest value first; among equals the newest goes first, so long-lived peers stay.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.score != b.score) return a.score < b.score;
      return a.opened > b.opened;
    });
    for (auto& c : candidates) {
      if (count <= cm.low_water) break;
      victims.push_back(c.conn);
      --count;
    }
  }
  for (auto& c : victims) c->Shutdown();
}

IdentifyInfo HostImpl::OwnIdentify(const ConnInfo& conn) const {
  IdentifyInfo info;
  info.protocol_version = options_.protocol_version;
  info.agent_version = options_.agent_version;
  info.public_key = identity_.public_key();
  for (const Multiaddr& a : ListenAddrs()) {
    for (Multiaddr& e : ExpandUnspecified(a)) info.listen_addrs.push_back(std::move(e));
  }
  if (!conn.remote_addr.empty()) info.observed_addr = conn.remote_addr;
  info.protocols = Protocols();
  return info;
}

void HostImpl::ServeIdentify(std::shared_ptr<Stream> s) {
  s->SetWriteDeadline(Deadline(options_.negotiation_timeout));
  const auto msg = EncodeIdentify(OwnIdentify(s->conn()));
  if (!WriteLengthPrefixed(*s, msg).ok()) {
    s->Reset();
    return;
  }
  s->Close();
}

void HostImpl::ReadIdentify(Stream& s, const PeerId& peer) {
  s.SetReadDeadline(Deadline(options_.negotiation_timeout));
  IdentifyInfo merged;
  int messages = 0;
  for (; messages < kMaxIdentifyMessages; ++messages) {
    auto msg = ReadLengthPrefixed(s, kMaxIdentifyMessage);
    if (!msg.ok()) {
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
    if (!info->agent_version.empty()) merged.agent_version = info->agent_version;
    if (info->public_key) merged.public_key = info->public_key;
    if (info->observed_addr) merged.observed_addr = info->observed_addr;
    merged.listen_addrs.insert(merged.listen_addrs.end(), info->listen_addrs.begin(),
                               info->listen_addrs.end());
    merged.protocols.insert(merged.protocols.end(), info->protocols.begin(), info->protocols.end());
  }
  if (messages == 0) return;
  if (merged.public_key && !peer.Matches(*merged.public_key)) {
    logging::Debug(logging::kCatP2P, kLogComponent, "Identify von %s: fremder Schluessel",
                   peer.ToString());
    return;
  }
  if (merged.public_key) peers_.SetPublicKey(peer, *merged.public_key);
  peers_.SetProtocols(peer, std::move(merged.protocols));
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
}

void HostImpl::RunIdentify(std::shared_ptr<Connection> conn) {
  const std::string protocols[] = {std::string(kIdentifyProtocol)};
  auto s = OpenStreamOn(conn, protocols, Deadline(options_.negotiation_timeout));
  if (!s.ok()) {
    logging::Debug(logging::kCatP2P, kLogComponent, "Identify zu %s nicht moeglich: %v",
                   conn->info_.remote_peer.ToString(), s.error());
    return;
  }
  ReadIdentify(**s, conn->info_.remote_peer);
  (*s)->Close();
}

void HostImpl::SchedulePush() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || push_scheduled_ || conns_.empty()) return;
    push_scheduled_ = true;
  }
  tasks_.StartTask(
      [this](std::stop_token stop) {
        // Coalesce a burst of handler changes into one push.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, kPushDelay, [] { return false; });
        std::vector<std::shared_ptr<Connection>> targets;
        {
          std::lock_guard l(mu_);
          push_scheduled_ = false;
          if (closed_) return;
          for (const auto& [peer, list] : conns_) {
            if (!list.empty()) targets.push_back(list.back());
          }
        }
        const std::string protocols[] = {std::string(kIdentifyPushProtocol)};
        for (const auto& c : targets) {
          if (stop.stop_requested()) return;
          auto s = OpenStreamOn(c, protocols, Deadline(options_.negotiation_timeout));
          if (!s.ok()) continue;
          (void)WriteLengthPrefixed(**s, EncodeIdentify(OwnIdentify(*c->shared_info_)));
          (*s)->Close();
        }
      },
      "p2p-identify-push");
}

void HostImpl::Close() {
  std::vector<std::shared_ptr<ListenerState>> listeners;
  std::vector<std::shared_ptr<Connection>> conns, pending;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    listeners.swap(listeners_);
    for (const auto& [peer, list] : conns_) conns.insert(conns.end(), list.begin(), list.end());
    pending.assign(pending_.begin(), pending_.end());
  }
  for (auto& l : listeners) {
    asio::post(l->acceptor.get_executor(), [l] {
      error_code ignored;
      l->acceptor.close(ignored);
    });
  }
  for (auto& c : conns) c->Shutdown();
  for (auto& c : pending) c->Abort(util::Error("host closed"));
  {
    // Connections close within their flush timeout; the bound only guards against a stuck
    // io thread.
    std::unique_lock lock(mu_);
    conns_cv_.wait_for(lock, std::chrono::seconds(5),
                       [&] { return conns_.empty() && pending_.empty(); });
  }
  work_.reset();
  io_.stop();
  tasks_.RequestStop();
  tasks_.Join();
  std::lock_guard lock(mu_);
  conns_.clear();
  pending_.clear();
}

}  // namespace

util::Result<std::unique_ptr<Host>> NewTcpHost(const PrivateKey& identity, HostOptions options) {
  auto host = std::make_unique<HostImpl>(identity, std::move(options));
  if (auto r = host->Init(); !r.ok()) {
    host->Close();
    return r.error();
  }
  return std::unique_ptr<Host>(std::move(host));
}

util::Result<util::Nanos> Ping(Host& host, const PeerId& peer, util::Nanos timeout) {
  const std::string protocols[] = {std::string(kPingProtocol)};
  ZV_ASSIGN_OR_RETURN(auto s, host.NewStream(peer, protocols, timeout));
  s->SetDeadline(Deadline(timeout));
  std::array<uint8_t, kPingSize> out{}, in{};
  ZV_RETURN_IF_ERROR(crypto::RandomBytes(out));
  const auto start = std::chrono::steady_clock::now();
  auto r = s->Write(out);
  if (r.ok()) r = ReadFull(*s, in);
  const auto rtt = std::chrono::steady_clock::now() - start;
  if (!r.ok()) {
    s->Reset();
    return util::Errorf("ping %s: %w", peer.ToString(), r.error());
  }
  s->Close();
  if (in != out) return util::Errorf("ping %s: wrong echo", peer.ToString());
  return std::chrono::duration_cast<util::Nanos>(rtt);
}

void HandlePing(std::shared_ptr<Stream> stream) {
  std::array<uint8_t, kPingSize> buf{};
  for (;;) {
    stream->SetReadDeadline(Deadline(kPingIdleTimeout));
    auto r = ReadFull(*stream, buf);
    if (!r.ok()) {
      if (r.error().Is(ErrEof())) {
        stream->Close();
      } else {
        stream->Reset();
      }
      return;
    }
    if (!stream->Write(buf).ok()) {
      stream->Reset();
      return;
    }
  }
}

}  // namespace zovuduv::p2p
