/*
 * Carries one live-feed connection over plain TCP or TLS. After the upgrade, a coroutine registers
 * the connection with the feed, then reads client frames and hands each to a worker before reading
 * the next. Outgoing frames take the other path: they are posted to the stream's executor, queued
 * and written one at a time. Queue and flags are touched only on that executor and so need no
 * lock.
 */
#include "api/websocket_session.h"

#include <deque>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "api/api_util.h"
#include "logging/logger.h"

namespace zovuduv::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Frames waiting for one connection; a client this far behind has stopped reading.
constexpr size_t kMaxQueuedFrames = 512;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// Pending handlers and the feed share ownership, so an object can outlive the read loop. ws only
// refers to the stream; keep_alive_ holds the server's record of the socket meanwhile.
template <class Stream>
class WsConnection final : public FeedConnection,
                           public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(Stream& stream, std::shared_ptr<void> keep_alive)
      : ws(stream), timer_(stream.get_executor()), keep_alive_(std::move(keep_alive)) {}

  void Send(std::shared_ptr<const std::string> frame) override {
    net::post(ws.get_executor(), [self = this->shared_from_this(), frame = std::move(frame)] {
      if (self->closed_) return;
      // The frame being written still counts, as it leaves the queue only on completion: with 512
      // queued, the next one closes the connection.
      if (self->queue_.size() >= kMaxQueuedFrames) return self->CloseNow();
      self->queue_.push_back(std::move(frame));
      if (!self->writing_) self->WriteNext();
    });
  }

  void Close() override {
    net::post(ws.get_executor(), [self = this->shared_from_this()] { self->CloseNow(); });
  }

  // On the strand: the read loop ended.
  void MarkEnded() {
    // Leaves shut_ false, so a later CloseNow still shuts the socket down.
    closed_ = true;
    queue_.clear();
    timer_.cancel();
  }

  websocket::stream<Stream&> ws;

 private:
  // On the strand.
  void WriteNext() {
    writing_ = true;
    // Example: the timer of write 1 has fired, but its handler runs only after write 2 began. It
    // carries 1 while write_seq_ is 2, so write 2 is not cut off.
    const uint64_t seq = ++write_seq_;
    timer_.expires_after(kFeedWriteDeadline);
    timer_.async_wait([self = this->shared_from_this(), seq](beast::error_code ec) {
      // A timer cancelled after it fired still reports success: the sequence tells.
      if (!ec && self->writing_ && self->write_seq_ == seq) self->CloseNow();
    });
    ws.text(true);
    // This copy, also held by the completion handler, keeps the bytes alive if the queue is
    // cleared during the write.
    const std::shared_ptr<const std::string> frame = queue_.front();
    ws.async_write(net::buffer(*frame),
                   [self = this->shared_from_this(), frame](beast::error_code ec, size_t) {
                     self->timer_.cancel();
                     self->writing_ = false;
                     // Must come before pop_front: closing has emptied the queue, and popping an
                     // empty deque is undefined.
                     if (ec || self->closed_) return self->CloseNow();
                     self->queue_.pop_front();
                     if (!self->queue_.empty()) self->WriteNext();
                   });
  }

  // On the strand. Ends the socket under the WebSocket layer: the pending read and write fail,
  // and the read loop then takes the connection out of the feed.
  void CloseNow() {
    if (closed_ && shut_) return;
    closed_ = true;
    shut_ = true;
    queue_.clear();
    timer_.cancel();
    auto& lowest = beast::get_lowest_layer(ws);
    beast::error_code ec;
    // The error is ignored because the peer may already be gone. No WebSocket close frame is sent.
    lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest.cancel();
  }

  net::steady_timer timer_;
  std::shared_ptr<void> keep_alive_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  uint64_t write_seq_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool shut_ = false;
};

// Runs `job` through `submit` and resumes the caller on its own executor.
template <class F>
auto OnWorker(const std::function<void(std::function<void()>)>& submit, F&& job) {
  // submit and job are captured by reference, so the result has to be awaited in the expression
  // that creates it; temporaries then live until the coroutine resumes.
  return net::async_initiate<decltype(net::use_awaitable), void()>(
      [&submit, &job](auto handler) {
        // The handler can only be moved, while std::function needs a copyable callable, hence the
        // shared pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        submit([h, &job] {
          job();
          auto ex = net::get_associated_executor(*h);
          // Posting returns the coroutine to its own executor instead of continuing on the worker
          // thread.
          net::post(ex, [h]() mutable { std::move (*h)(); });
        });
      },
      net::use_awaitable);
}

template <class Stream>
net::awaitable<void> Serve(Stream& stream, FeedRequest req, FeedUpgrade up) {
  auto conn = std::make_shared<WsConnection<Stream>>(stream, up.keep_alive);
  auto& ws = conn->ws;
  // The WebSocket layer keeps its own time: no time-out on the raw stream.
  beast::get_lowest_layer(stream).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kHandshakeTimeout;
  // A quiet client may stay connected without limit; stalled writes are caught by the connection's
  // own timer.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(kMaxFeedClientFrame);
  auto [ec] = co_await ws.async_accept(req, kTuple);
  if (ec) {
    logging::Error(logging::kCatWebSocket, kServerComponent, "WebSocket Upgrade fehlgeschlagen: %v",
                   ec.message());
    co_return;
  }
  uint64_t id = 0;
  // Awaited before the first read, so id is set by the time HandleFrame needs it.
  co_await OnWorker(up.submit, [&] { id = up.feed->Open(conn, std::move(up.credential)); });
  beast::flat_buffer buffer;
  while (true) {
    auto [rec, n] = co_await ws.async_read(buffer, kTuple);
    (void)n;
    // Ends on any read error: a close by the peer, an oversized frame or the shutdown in CloseNow.
    if (rec) break;
    std::string frame = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // Waiting here keeps the frames in order and lets frame be passed by reference.
    co_await OnWorker(up.submit, [&] { up.feed->HandleFrame(id, frame); });
  }
  // Marked first, so frames the feed still sends until Closed removes the connection are dropped.
  conn->MarkEnded();
  up.feed->Closed(id);
}

}  // namespace

bool IsFeedUpgrade(const FeedRequest& req) { return websocket::is_upgrade(req); }

net::awaitable<void> ServeFeedConnection(beast::tcp_stream& stream, FeedRequest req,
                                         FeedUpgrade up) {
  // The request and upgrade data move into the coroutine, but stream stays a reference and must
  // outlive it.
  return Serve(stream, std::move(req), std::move(up));
}

net::awaitable<void> ServeFeedConnection(beast::ssl_stream<beast::tcp_stream>& stream,
                                         FeedRequest req, FeedUpgrade up) {
  return Serve(stream, std::move(req), std::move(up));
}

}  // namespace zovuduv::api
