// The WebSocket side of the live feed: the upgrade of a /ws request on the server's connection
// and the connection's life afterwards (read loop, write queue, close). Included only by the
// server's source and its own, so Beast's WebSocket templates stay out of every other file.
//
// Each connection writes from a queue on its own strand, one frame at a time; a frame that is
// not written within kFeedWriteDeadline closes the connection, as does a queue that grows past
// a bound (a client that stopped reading). Client frames above kMaxFeedClientFrame close it
// too. Frames are handled on the server's handler pool, one after another per connection.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "api/live_feed.h"

namespace zovuduv::api {

// The completion token of the server's coroutines: a failed operation returns its error in a
// tuple instead of throwing.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

struct FeedUpgrade {
  LiveFeed* feed = nullptr;
  FeedCredential credential;
  // Runs a job on a worker thread (frames and the initial message touch the manager).
  std::function<void(std::function<void()>)> submit;
  // Kept alive for as long as the connection exists (the server's record of the socket).
  std::shared_ptr<void> keep_alive;
};

using FeedRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Whether the request asks for a WebSocket upgrade.
bool IsFeedUpgrade(const FeedRequest& req);

// Accepts the upgrade on `stream` and serves the connection until it ends. A failed upgrade is
// logged ("WebSocket Upgrade fehlgeschlagen: %v") and answered by the handshake itself.
boost::asio::awaitable<void> ServeFeedConnection(boost::beast::tcp_stream& stream, FeedRequest req,
                                                 FeedUpgrade up);
boost::asio::awaitable<void> ServeFeedConnection(
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, FeedRequest req, FeedUpgrade up);

}  // namespace zovuduv::api
