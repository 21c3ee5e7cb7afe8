// Asio types and the connection factory of the TCP transport, shared by tcp_connection.cpp
// and tcp_transport.cpp only (keep Asio out of every other file).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "p2p/internal/tcp_transport.h"

namespace zovuduv::p2p::tcp {

namespace asio = boost::asio;
using AsioTcp = asio::ip::tcp;
using IoExecutor = asio::io_context::executor_type;
using Executor = asio::strand<IoExecutor>;
using Socket = asio::basic_stream_socket<AsioTcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<AsioTcp, Executor>;
// Socket time only: these timers bound real socket operations.
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
inline constexpr auto kUseAwaitable = asio::use_awaitable_t<Executor>();
// The component the TCP host's log lines name.
inline constexpr std::string_view kLogComponent = "Host";

util::Error NetError(std::string_view what, const boost::system::error_code& ec);
Multiaddr FromEndpoint(const AsioTcp::endpoint& ep);

struct ConnectionBuffers;

// A connection over `socket` (on its own strand); `io` runs its offloaded crypto work. An
// inbound one knows its remote address from the start.
std::shared_ptr<Connection> NewConnection(ConnectionOwner* owner, IoExecutor io, Socket socket,
                                          Direction dir,
                                          std::shared_ptr<ConnectionBuffers> buffers);
// Upgrades an accepted connection within `timeout`, then hands it to the owner.
void StartAccept(const std::shared_ptr<Connection>& conn, util::Nanos timeout);
// Connects to `target`, upgrades within `timeout` and hands the connection to the owner;
// `done` gets the outcome once (it may run on an io thread).
void StartDial(const std::shared_ptr<Connection>& conn, Target target,
               std::optional<PeerId> expected, util::Nanos timeout,
               std::function<void(util::Result<>)> done);

}  // namespace zovuduv::p2p::tcp
