// Dial, accept and upgrade of a TCP connection (see internal/tcp_connection.h):
// multistream-select, Noise, multistream-select, Yamux, as coroutines on the strand.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "logging/logger.h"
#include "p2p/internal/tcp_connection.h"
#include "p2p/multistream.h"
#include "util/format.h"

namespace zovuduv::p2p::tcp {
namespace {

using boost::system::error_code;

}  // namespace

// ---------------------------------------------------------------------------------------
// Upgrade

void AsioConnection::StartDeadline(util::Nanos timeout) {
  timer_.expires_at(SocketDeadline(timeout));
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->upgrade_done_) return;  // the upgrade finished in time
    self->timed_out_ = true;
    error_code ignored;
    self->socket_.close(ignored);
  });
}

Awaitable<util::Result<>> AsioConnection::Fill(size_t need) {
  while (rend_ - rbeg_ < need) {
    if (need > kMaxUpgradeBuffer) co_return util::Error("message larger than the read buffer");
    if (rbuf_.capacity() - rbeg_ < need) {
      if (rbeg_ > 0) {
        std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, rend_ - rbeg_);
        rend_ -= rbeg_;
        rbeg_ = 0;
      }
      if (rbuf_.capacity() < need) {
        const size_t before = rbuf_.capacity();
        rbuf_.Reserve(
            std::clamp(std::max(need, 2 * before), kUpgradeBufferStart, kMaxUpgradeBuffer), rend_);
        buffers_->upgrade_bytes.fetch_add(rbuf_.capacity() - before, std::memory_order_relaxed);
      }
    }
    error_code ec;
    const size_t n = co_await socket_.async_read_some(
        asio::buffer(rbuf_.data() + rend_, rbuf_.capacity() - rend_),
        asio::redirect_error(kUseAwaitable, ec));
    if (ec) co_return NetError("read", ec);
    rend_ += n;
  }
  co_return util::Ok();
}

Awaitable<util::Result<>> AsioConnection::WriteRaw(std::span<const uint8_t> data) {
  error_code ec;
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(kUseAwaitable, ec));
  if (ec) co_return NetError("write", ec);
  co_return util::Ok();
}

Awaitable<util::Result<std::string>> AsioConnection::ReadRawMessage() {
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

Awaitable<util::Result<std::vector<uint8_t>>> AsioConnection::ReadNoiseMessage() {
  auto r = co_await Fill(2);
  if (!r.ok()) co_return r.error();
  const uint8_t* p = rbuf_.data() + rbeg_;
  const size_t len = (static_cast<size_t>(p[0]) << 8) | p[1];
  r = co_await Fill(2 + len);
  if (!r.ok()) co_return r.error();
  p = rbuf_.data() + rbeg_;
  std::vector<uint8_t> msg(p + 2, p + 2 + len);
  rbeg_ += 2 + len;
  co_return msg;
}

Awaitable<util::Result<std::string>> AsioConnection::ReadSecureMessage() {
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

Awaitable<util::Result<>> AsioConnection::WriteSecure(std::span<const uint8_t> plain) {
  std::vector<uint8_t> out;
  auto e = noise::EncryptFrames(*send_, plain, &out);
  if (!e.ok()) co_return e.error();
  co_return co_await WriteRaw(out);
}

template <typename Negotiator, typename Reader, typename Writer>
Awaitable<util::Result<std::string>> AsioConnection::Negotiate(Negotiator& n, Reader read,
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

Awaitable<util::Result<>> AsioConnection::Upgrade(bool initiator, std::optional<PeerId> expected) {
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
  auto hs = noise::Handshake::Create(owner_->identity(), initiator, std::move(expected));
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

void AsioConnection::Finish(const util::Result<>& upgrade) {
  upgrade_done_ = true;
  timer_.cancel();
  if (!upgrade.ok()) {
    Fail(upgrade.error());
    return;
  }
  error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (!ec) info_.local_addr = FromEndpoint(local);
}

Awaitable<void> AsioConnection::Dial(std::shared_ptr<AsioConnection> self, Target target,
                                     std::optional<PeerId> expected, util::Nanos timeout,
                                     std::function<void(util::Result<>)> done) {
  StartDeadline(timeout);
  auto fail = [&](util::Error e) -> util::Error {
    if (timed_out_) return util::Errorf("dial timed out: %w", e);
    if (aborted_) return util::Errorf("dial cancelled: %w", e);
    return e;
  };
  std::vector<AsioTcp::endpoint> endpoints;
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
    asio::ip::basic_resolver<AsioTcp, Executor> resolver(executor());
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
  socket_.set_option(AsioTcp::no_delay(true), nd);
  auto up = co_await Upgrade(true, std::move(expected));
  if (!up.ok()) up = fail(up.error());
  if (up.ok() && closed_) up = util::Error("dial cancelled");
  Finish(up);
  if (up.ok()) up = owner_->AddConnection(self);
  if (!up.ok()) Fail(up.error());
  done(up);
}

Awaitable<void> AsioConnection::Accept(std::shared_ptr<AsioConnection> self, util::Nanos timeout) {
  StartDeadline(timeout);
  error_code ec;
  socket_.set_option(AsioTcp::no_delay(true), ec);
  auto up = co_await Upgrade(false, std::nullopt);
  if (!up.ok() && timed_out_) up = util::Errorf("upgrade timed out: %w", up.error());
  if (up.ok() && closed_) up = util::Error("connection closed");
  Finish(up);
  if (up.ok()) up = owner_->AddConnection(self);
  if (!up.ok()) {
    logging::Debug(logging::kCatP2P, kLogComponent, "Eingehende Verbindung abgelehnt: %v",
                   up.error());
    Fail(up.error());
  }
}

void StartAccept(const std::shared_ptr<Connection>& conn, util::Nanos timeout) {
  auto c = std::static_pointer_cast<AsioConnection>(conn);
  asio::co_spawn(c->executor(), c->Accept(c, timeout), asio::detached);
}

void StartDial(const std::shared_ptr<Connection>& conn, Target target,
               std::optional<PeerId> expected, util::Nanos timeout,
               std::function<void(util::Result<>)> done) {
  auto c = std::static_pointer_cast<AsioConnection>(conn);
  asio::co_spawn(c->executor(), c->Dial(c, std::move(target), std::move(expected), timeout, done),
                 [c, done](std::exception_ptr e) {
                   if (e) {
                     c->Abort(util::Error("dial failed"));
                     done(util::Error("dial failed"));
                   }
                 });
}

}  // namespace zovuduv::p2p::tcp
