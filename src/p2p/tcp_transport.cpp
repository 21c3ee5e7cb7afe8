// The TCP transport: the io_context and its threads, listeners and dialling.
//
// Locks: mu_ is a leaf; the owner is called without it.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "p2p/internal/buffer_pool.h"
#include "p2p/internal/tcp_asio.h"
#include "ruriro/tasks.h"
#include "util/format.h"
#include "util/sync.h"

namespace zovuduv::p2p::tcp {

using boost::system::error_code;

util::Result<Target> ToTarget(const Multiaddr& addr) {
  const Multiaddr transport = addr.WithoutPeerId();
  const auto& c = transport.components();
  if (c.size() != 2 || c[1].code != proto_code::kTcp) {
    return util::Errorf("unsupported transport address %s", addr.ToString());
  }
  Target t;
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

std::vector<Multiaddr> ExpandUnspecified(const Multiaddr& listen) {
  auto t = ToTarget(listen);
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

namespace {

template <typename T>
using Awaitable = asio::awaitable<T, Executor>;
// After a failed accept (out of descriptors and the like) the listener pauses this long.
constexpr util::Nanos kAcceptBackoff = std::chrono::milliseconds(100);

struct Listener {
  explicit Listener(Executor ex) : acceptor(std::move(ex)) {}
  Acceptor acceptor;
};

class AsioTransport final : public Transport {
 public:
  AsioTransport(ConnectionOwner* owner, util::Nanos negotiation_timeout)
      : owner_(owner),
        negotiation_timeout_(negotiation_timeout),
        work_(asio::make_work_guard(io_)) {}
  ~AsioTransport() override { Stop(); }

  void StartThreads(int n) {
    for (int i = 0; i < n; ++i) {
      // A handler that throws ends io_context::run, not the thread's part in the work:
      // the loop logs the fault and runs it again.
      tasks_.StartLoop([this] { io_.run(); }, 0, "p2p-io");
    }
  }

  util::Result<Multiaddr> Listen(const Multiaddr& addr) override;
  util::Result<std::shared_ptr<Connection>> Dial(const Target& target,
                                                 std::optional<PeerId> expected,
                                                 util::Nanos timeout,
                                                 std::stop_token stop) override;
  void Post(std::function<void()> job) override { asio::post(io_, std::move(job)); }
  size_t UpgradeBufferBytes() const override {
    return buffers_->upgrade_bytes.load(std::memory_order_relaxed);
  }
  void CloseListeners() override;
  void Stop() override;

 private:
  Awaitable<void> AcceptLoop(std::shared_ptr<Listener> l);

  ConnectionOwner* const owner_;
  const util::Nanos negotiation_timeout_;
  const std::shared_ptr<ConnectionBuffers> buffers_ =
      std::make_shared<ConnectionBuffers>(kDataBlockSize, kMaxIdleDataBlocks);
  // Declared before everything holding sockets or timers, so it is destroyed last.
  asio::io_context io_;
  asio::executor_work_guard<IoExecutor> work_;
  util::Mutex mu_;
  bool closed_ ZV_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Listener>> listeners_ ZV_GUARDED_BY(mu_);
  ruriro::TaskGroup tasks_;
};

util::Result<Multiaddr> AsioTransport::Listen(const Multiaddr& addr) {
  auto t = ToTarget(addr);
  if (!t.ok()) return t.error();
  if (t->kind != proto_code::kIp4 && t->kind != proto_code::kIp6) {
    return util::Errorf("cannot listen on %s", addr.ToString());
  }
  error_code ec;
  const auto ip = asio::ip::make_address(t->host, ec);
  if (ec) return NetError("listen address", ec);
  auto l = std::make_shared<Listener>(asio::make_strand(io_));
  const AsioTcp::endpoint ep(ip, t->port);
  l->acceptor.open(ep.protocol(), ec);
  if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ip.is_v6()) l->acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) l->acceptor.bind(ep, ec);
  if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return NetError(util::Format("listen on %s", addr.ToString()), ec);
  const Multiaddr bound = FromEndpoint(l->acceptor.local_endpoint(ec));
  {
    util::MutexLock lock(&mu_);
    if (closed_) return util::Error("host closed");
    listeners_.push_back(l);
  }
  asio::co_spawn(l->acceptor.get_executor(), AcceptLoop(l), asio::detached);
  return bound;
}

Awaitable<void> AsioTransport::AcceptLoop(std::shared_ptr<Listener> l) {
  Timer backoff(l->acceptor.get_executor());
  for (;;) {
    error_code ec;
    Socket socket(asio::make_strand(io_));
    co_await l->acceptor.async_accept(socket, asio::redirect_error(kUseAwaitable, ec));
    if (!l->acceptor.is_open()) co_return;
    if (ec) {
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(asio::redirect_error(kUseAwaitable, ec));
      continue;
    }
    auto conn =
        NewConnection(owner_, io_.get_executor(), std::move(socket), Direction::kInbound, buffers_);
    if (!owner_->AdmitPending(conn, Direction::kInbound)) continue;  // closes the socket
    StartAccept(conn, negotiation_timeout_);
  }
}

util::Result<std::shared_ptr<Connection>> AsioTransport::Dial(const Target& target,
                                                              std::optional<PeerId> expected,
                                                              util::Nanos timeout,
                                                              std::stop_token stop) {
  auto conn = NewConnection(owner_, io_.get_executor(), Socket(asio::make_strand(io_)),
                            Direction::kOutbound, buffers_);
  if (!owner_->AdmitPending(conn, Direction::kOutbound)) return util::Error("host closed");
  auto promise = std::make_shared<std::promise<util::Result<>>>();
  auto future = promise->get_future();
  StartDial(conn, target, std::move(expected), timeout, [promise](util::Result<> r) {
    try {
      promise->set_value(std::move(r));
    } catch (const std::future_error&) {  // a fault after the outcome was given
    }
  });
  std::stop_callback on_stop(stop, [conn] { conn->Abort(util::Error("dial cancelled")); });
  util::Result<> r = future.get();
  if (!r.ok()) return r.error();
  return conn;
}

void AsioTransport::CloseListeners() {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    util::MutexLock lock(&mu_);
    closed_ = true;
    listeners.swap(listeners_);
  }
  for (auto& l : listeners) {
    asio::post(l->acceptor.get_executor(), [l] {
      error_code ignored;
      l->acceptor.close(ignored);
    });
  }
}

void AsioTransport::Stop() {
  work_.reset();
  io_.stop();
  tasks_.RequestStop();
  tasks_.Join();
}

}  // namespace

std::unique_ptr<Transport> Transport::Create(ConnectionOwner* owner, int io_threads,
                                             util::Nanos negotiation_timeout) {
  auto t = std::make_unique<AsioTransport>(owner, negotiation_timeout);
  t->StartThreads(std::max(1, io_threads));
  return t;
}

}  // namespace zovuduv::p2p::tcp
