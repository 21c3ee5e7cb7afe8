/*
 * Runs a WebSocket connection to /ws on a loopback port, with a background thread doing the reads
 * and writes after a blocking handshake. Incoming messages go into a queue under a mutex, where
 * Next and NextOfType wait for them; outgoing ones are posted to the io thread and written one at
 * a time. Handlers share ownership of State, and the destructor closes the socket and joins the
 * thread so that they finish first.
 */
#include "api/test_ws_client.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace zovuduv::api::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

struct WsClient::State : std::enable_shared_from_this<WsClient::State> {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  beast::flat_buffer buffer;
  // `out`, `writing` and `buffer` have no lock: once the thread runs, only handlers on it touch
  // them.
  std::deque<std::string> out;  // on the io thread
  bool writing = false;

  // Guards `frames` and `closed`, which the io thread fills and the test's thread waits on.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
  bool ok = false;
  int status = 0;

  void ReadNext() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        std::lock_guard l(self->mu);
        self->closed = true;
        self->cv.notify_all();
        return;
      }
      {
        std::lock_guard l(self->mu);
        self->frames.push_back(beast::buffers_to_string(self->buffer.data()));
        self->cv.notify_all();
      }
      // async_read appends to the buffer, so without this the next frame would begin with the text
      // of this one.
      self->buffer.consume(self->buffer.size());
      self->ReadNext();
    });
  }
  // The stream allows one write at a time, hence `writing`. The string being sent stays at the
  // front of `out` until its handler pops it; push_back on a deque does not move it.
  void WriteNext() {
    writing = true;
    ws.text(true);
    ws.async_write(net::buffer(out.front()),
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->out.pop_front();
                     self->writing = false;
                     if (!ec && !self->out.empty()) self->WriteNext();
                   });
  }
};

WsClient::WsClient(int port, WsOptions options) : s_(std::make_shared<State>()) {
  beast::error_code ec;
  tcp::socket& sock = s_->ws.next_layer();
  sock.open(tcp::v4(), ec);
  if (!ec && options.receive_buffer > 0) {
    // Set before connect, because the TCP window scale is agreed while connecting.
    sock.set_option(net::socket_base::receive_buffer_size(options.receive_buffer), ec);
  }
  if (!ec) sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return;
  s_->ws.set_option(
      websocket::stream_base::decorator([h = options.headers](websocket::request_type& req) {
        for (const auto& [k, v] : h) req.set(k, v);
      }));
  s_->ws.read_message_max(64 << 20);
  websocket::response_type res;
  s_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
  // Kept before the error check so that a refused upgrade still shows its code: a 401 answer gives
  // status 401 and ok false.
  s_->status = static_cast<int>(res.result_int());
  if (ec) return;
  s_->ok = true;
  // Keeps run() from returning while nothing is pending, as happens between sends when
  // options.read is false.
  s_->work.emplace(s_->io.get_executor());
  if (options.read) s_->ReadNext();
  s_->thread = std::thread([s = s_] { s->io.run(); });
}

WsClient::~WsClient() {
  if (s_->thread.joinable()) {
    // Posted because the socket may be in use on the io thread. This ends the TCP connection
    // without a WebSocket close frame.
    net::post(s_->io, [s = s_] {
      beast::error_code ec;
      s->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      s->ws.next_layer().close(ec);
    });
    // The pending read ends with the socket; then the io thread runs out of work.
    s_->work.reset();
    s_->thread.join();
  }
}

bool WsClient::ok() const { return s_->ok; }
int WsClient::status() const { return s_->status; }

void WsClient::Send(std::string text) {
  if (!s_->ok) return;
  net::post(s_->io, [s = s_, text = std::move(text)]() mutable {
    s->out.push_back(std::move(text));
    if (!s->writing) s->WriteNext();
  });
}

// Frames queued before a close are still handed out; nullopt comes only when the queue is empty
// after the wait.
std::optional<std::string> WsClient::Next(std::chrono::milliseconds timeout) {
  std::unique_lock l(s_->mu);
  s_->cv.wait_for(l, timeout, [&] { return !s_->frames.empty() || s_->closed; });
  if (s_->frames.empty()) return std::nullopt;
  std::string f = std::move(s_->frames.front());
  s_->frames.pop_front();
  return f;
}

// Frames of other types, and those that are not JSON objects, are dropped and cannot be fetched
// later. The timeout covers the whole search: of 1000 ms, an unrelated frame after 300 ms leaves
// 700 ms for the rest.
std::optional<std::string> WsClient::NextOfType(const std::string& type,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> f = Next(left);
    if (!f) return std::nullopt;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(*f, ec);
    if (ec || !v.is_object()) continue;
    const boost::json::value* t = v.get_object().if_contains("type");
    if (t != nullptr && t->is_string() && t->get_string() == type) return f;
  }
}

// Only a failed read sets `closed`, so with options.read false this waits out the timeout and
// gives false.
bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock l(s_->mu);
  return s_->cv.wait_for(l, timeout, [&] { return s_->closed; });
}

}  // namespace zovuduv::api::testing
