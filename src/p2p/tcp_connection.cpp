// The data path of a TCP connection (see internal/tcp_connection.h).
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "logging/logger.h"
#include "p2p/internal/tcp_connection.h"
#include "util/format.h"

namespace zovuduv::p2p::tcp {
namespace {

using boost::system::error_code;

constexpr size_t kMaxQueuedCipher = 8 * 1024 * 1024;  // encrypted, not yet sent
// Sent buffers kept for reuse; an unusually large one is freed rather than kept.
constexpr size_t kMaxSpareCipherBuffers = 8;
constexpr size_t kMinCipherBuffer = 512 * 1024;
constexpr size_t kMaxSpareCipherBuffer = kDataBlockSize;
constexpr size_t kRxBuffer = kDataBlockSize;
constexpr size_t kMaxRxBuffers = 8;  // read, not yet decrypted
// A read this small suggests the connection is going quiet (see HandOffFrames).
constexpr size_t kQuietRead = 16 * 1024;
// How often the session's keep-alive is checked; its own clock decides what is due.
constexpr util::Nanos kTickInterval = std::chrono::seconds(1);
// A closing connection sends what is left, half-closes and waits for the peer to close
// within this (socket) time, then closes regardless.
constexpr util::Nanos kCloseFlushTimeout = std::chrono::seconds(1);

}  // namespace

util::Error NetError(std::string_view what, const error_code& ec) {
  return util::Error(util::Format("%s: %s", what, ec.message()));
}

Multiaddr FromEndpoint(const AsioTcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  auto m = Multiaddr::FromTcp(addr.to_string(), ep.port());
  return m.ok() ? *m : Multiaddr();
}

std::shared_ptr<Connection> NewConnection(ConnectionOwner* owner, IoExecutor io, Socket socket,
                                          Direction dir,
                                          std::shared_ptr<ConnectionBuffers> buffers) {
  return std::make_shared<AsioConnection>(owner, io, std::move(socket), dir, std::move(buffers));
}

AsioConnection::AsioConnection(ConnectionOwner* owner, IoExecutor io, Socket socket, Direction dir,
                               std::shared_ptr<ConnectionBuffers> buffers)
    : owner_(owner),
      io_(io),
      buffers_(std::move(buffers)),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()) {
  info_.direction = dir;
  if (socket_.is_open()) {
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) info_.remote_addr = FromEndpoint(remote);
  }
}

void AsioConnection::ReleaseUpgradeBuffer() {
  if (rbuf_.capacity() == 0) return;
  buffers_->upgrade_bytes.fetch_sub(rbuf_.capacity(), std::memory_order_relaxed);
  rbuf_.Free();
  rbeg_ = rend_ = 0;
}

// ---------------------------------------------------------------------------------------
// Data path

void AsioConnection::Abort(util::Error reason) {
  asio::post(executor(), [self = shared_from_this(), reason] {
    self->aborted_ = true;
    self->Fail(reason);
  });
}

void AsioConnection::CloseAfterFlush() {
  asio::post(executor(), [self = shared_from_this()] { self->BeginClose(); });
}

void AsioConnection::Attach(std::shared_ptr<const ConnInfo> info,
                            std::shared_ptr<yamux::Session> session) {
  shared_info_ = std::move(info);
  session_ = std::move(session);
  offload_ = [io = io_](std::function<void()> job) { asio::post(io, std::move(job)); };
  std::weak_ptr<AsioConnection> weak = weak_from_this();
  session_->SetWakeWriter([weak] {
    if (auto c = weak.lock()) c->Kick();
  });
  ConnectionOwner* owner = owner_;
  session_->SetAcceptHandler(
      [owner](std::shared_ptr<yamux::StreamImpl> s) { owner->OnInboundStream(std::move(s)); });
}

void AsioConnection::StartDataPath() {
  session_->Start();
  if (!pbuf_.empty()) {
    auto r = session_->Receive(pbuf_);
    pbuf_.clear();
    if (!r.ok()) {
      BeginClose();
      return;
    }
  }
  // Frames that arrived together with the last upgrade message start the inbound pipeline;
  // the upgrade's read buffer is not needed any more.
  rx_buf_ = TakeRxBuffer();
  rx_len_ = rend_ - rbeg_;
  if (rx_len_ > 0) std::memcpy(rx_buf_.data(), rbuf_.data() + rbeg_, rx_len_);
  ReleaseUpgradeBuffer();
  if (!HandOffFrames(rx_len_)) return;
  ReadMore();
  Kick();
  ScheduleTick();
}

// Inbound path: the strand only reads from the socket and cuts the bytes at frame
// boundaries; a decryptor on another io thread authenticates the frames in place and feeds
// the session, so reading and decrypting overlap. A decryptor that falls behind stops the
// reads (and so, through TCP, the sender).
RawBuffer AsioConnection::TakeRxBuffer(bool from_pool) {
  RawBuffer buf(&buffers_->pool);
  std::vector<RawBuffer> dropped;
  {
    util::MutexLock lock(&in_mu_);
    if (from_pool) {
      dropped.swap(rx_spare_);
    } else if (!rx_spare_.empty()) {
      buf = std::move(rx_spare_.back());
      rx_spare_.pop_back();
    }
  }
  buf.Reserve(kRxBuffer);
  return buf;  // `dropped` goes back to the pool outside the lock
}

void AsioConnection::ReadMore() {
  if (closed_ || reading_) return;
  if (!draining_) {
    util::MutexLock lock(&in_mu_);
    if (rx_queue_.size() >= kMaxRxBuffers) {
      read_paused_ = true;
      return;
    }
  }
  reading_ = true;
  socket_.async_read_some(
      asio::buffer(rx_buf_.data() + rx_len_, rx_buf_.capacity() - rx_len_),
      [self = shared_from_this()](const error_code& ec, size_t n) { self->OnRead(ec, n); });
}

void AsioConnection::OnRead(const error_code& ec, size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    Fail(ec == asio::error::eof ? ErrConnClosed() : NetError("read", ec));
    return;
  }
  if (draining_) {
    ReadMore();  // what the peer still sends is of no use
    return;
  }
  rx_len_ += n;
  activity_.fetch_add(1, std::memory_order_relaxed);
  if (HandOffFrames(n)) ReadMore();
}

// Queues the whole frames of rx_buf_ for the decryptor and carries a partial last frame over
// to a fresh buffer (the buffer holds many frames, so that copy is small). After a small read
// the next read goes into a block of the pool, whose pages were given back, rather than into
// a spare a burst wrote through: the read a quiet connection keeps in flight, for minutes
// perhaps, then holds only the pages small reads touch.
bool AsioConnection::HandOffFrames(size_t last_read) {
  auto whole = noise::WholeFrames(std::span<const uint8_t>(rx_buf_.data(), rx_len_));
  if (!whole.ok()) {
    Fail(whole.error());
    return false;
  }
  if (*whole == 0) return true;
  RawBuffer next = TakeRxBuffer(last_read <= kQuietRead);
  const size_t rest = rx_len_ - *whole;
  std::memcpy(next.data(), rx_buf_.data() + *whole, rest);
  {
    util::MutexLock lock(&in_mu_);
    rx_queue_.emplace_back(std::move(rx_buf_), *whole);
  }
  rx_buf_ = std::move(next);
  rx_len_ = rest;
  StartDecryptor();
  return true;
}

void AsioConnection::StartDecryptor() {
  {
    util::MutexLock lock(&in_mu_);
    if (decrypting_) return;
    decrypting_ = true;
  }
  asio::post(io_, [self = shared_from_this()] { self->DecryptMore(); });
}

void AsioConnection::DecryptMore() {
  for (;;) {
    bool resume = false;
    {
      util::MutexLock lock(&in_mu_);
      if (dead_ || input_dead_ || rx_queue_.empty()) {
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
      util::MutexLock lock(&in_mu_);
      for (auto& [b, n] : rx_batch_) {
        if (rx_spare_.size() < kMaxRxBuffers) rx_spare_.push_back(std::move(b));
      }
    }
    rx_batch_.clear();
    if (!r.ok()) {
      logging::Debug(logging::kCatP2P, kLogComponent, "Verbindung zu %s beendet: %v",
                     info_.remote_peer.ToString(), r.error());
      // No further input is read; the output keeps going, so that a GO_AWAY the session
      // queued for a muxer error still reaches the peer.
      input_dead_ = true;
      {
        util::MutexLock lock(&in_mu_);
        decrypting_ = false;
      }
      if (muxer_error) session_->Terminate(r.error());
      asio::post(executor(), [self = shared_from_this(), err = r.error(), muxer_error] {
        if (muxer_error) {
          self->BeginClose();
        } else {
          self->Fail(err);  // a bad frame: nothing more is trusted on this connection
        }
      });
      return;
    }
  }
}

// Outbound path: the thread that queues frames for an idle connection (usually a stream
// writer) turns the session's plaintext into Noise frames right away, and the strand sends
// them, so encryption and sending of consecutive batches run in parallel on two threads.
// One encryptor at a time keeps the nonces in order.
void AsioConnection::Kick() {
  {
    util::MutexLock lock(&out_mu_);
    if (encrypting_) {
      kick_again_ = true;
      return;
    }
    encrypting_ = true;
  }
  EncryptMore();
}

void AsioConnection::EncryptMore() {
  for (;;) {
    {
      util::MutexLock lock(&out_mu_);
      kick_again_ = false;
      if (dead_ || queued_bytes_ >= kMaxQueuedCipher) {
        // Sending resumes the encryptor once the queue drains.
        encrypting_ = false;
        encrypt_paused_ = !dead_;
        return;
      }
    }
    if (!session_->TakeOutbound(&plain_)) {
      util::MutexLock lock(&out_mu_);
      if (kick_again_) continue;
      encrypting_ = false;
      break;
    }
    RawBuffer buf(&buffers_->pool);
    {
      util::MutexLock lock(&out_mu_);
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
      util::MutexLock lock(&out_mu_);
      encrypting_ = false;
      return;
    }
    bool start_sender = false;
    {
      util::MutexLock lock(&out_mu_);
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

void AsioConnection::SendMore() {
  if (sending_ || closed_) return;
  bool flushed = false;
  {
    util::MutexLock lock(&out_mu_);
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
    if (closing_) Drain();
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

void AsioConnection::Sent() {
  bool resume = false;
  {
    util::MutexLock lock(&out_mu_);
    for (auto& [b, n] : sending_bufs_) {
      queued_bytes_ -= n;
      if (spare_.size() < kMaxSpareCipherBuffers && b.capacity() <= kMaxSpareCipherBuffer) {
        spare_.push_back(std::move(b));
      }
    }
    sending_bufs_.clear();
    activity_.fetch_add(1, std::memory_order_relaxed);
    if (encrypt_paused_ && queued_bytes_ < kMaxQueuedCipher) {
      encrypt_paused_ = false;
      resume = true;
    }
  }
  if (resume) Kick();
  SendMore();
}

void AsioConnection::ScheduleTick() {
  if (closed_ || closing_) return;
  timer_.expires_after(kTickInterval);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->closed_ || self->closing_) return;
    auto& session = *self->session_;
    if (auto r = session.Tick(session.clock().MonotonicNow()); !r.ok()) {
      self->Fail(r.error());
      return;
    }
    self->ReleaseSparesIfIdle();
    self->ScheduleTick();
  });
}

void AsioConnection::ReleaseSparesIfIdle() {
  const uint64_t now = activity_.load(std::memory_order_relaxed);
  if (now != activity_seen_) {
    activity_seen_ = now;
    return;
  }
  std::vector<RawBuffer> out, in;
  {
    util::MutexLock lock(&out_mu_);
    out.swap(spare_);
  }
  {
    util::MutexLock lock(&in_mu_);
    in.swap(rx_spare_);
  }
  // Freed here, outside the locks: back to the pool, which keeps no pages of idle blocks.
}

void AsioConnection::BeginClose() {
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

// Everything is sent. Closing now, with the peer's bytes unread, would make the kernel
// answer with a reset, which can destroy our last frames (the GO_AWAY) before the peer read
// them; so half-close and read until the peer closes too (or the close timer fires).
void AsioConnection::Drain() {
  if (draining_) return;
  draining_ = true;
  input_dead_ = true;
  error_code ignored;
  socket_.shutdown(AsioTcp::socket::shutdown_send, ignored);
  if (rx_buf_.capacity() == 0) rx_buf_ = TakeRxBuffer();  // a close before the data path ran
  rx_len_ = 0;
  {
    util::MutexLock lock(&in_mu_);
    rx_queue_.clear();
    read_paused_ = false;
  }
  ReadMore();
}

void AsioConnection::Fail(const util::Error& reason) {
  if (closed_) return;
  closed_ = true;
  dead_ = true;
  input_dead_ = true;
  ReleaseUpgradeBuffer();
  {
    util::MutexLock lock(&out_mu_);
    cipher_queue_.clear();
    spare_.clear();
  }
  {
    util::MutexLock lock(&in_mu_);
    rx_queue_.clear();
  }
  if (session_) session_->Terminate(reason);
  error_code ignored;
  timer_.cancel();
  socket_.shutdown(AsioTcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  owner_->OnConnectionClosed(shared_from_this());
}

}  // namespace zovuduv::p2p::tcp
