/*
 * Makes one blocking connection per Client, plain or TLS, and runs requests over it one after
 * another. The constructor does all connecting and sets State::ok only as its last step, so a
 * failure at an earlier step leaves a client whose sends and reads return an empty Reply. Send
 * builds a request, writes it and hands over to Read; WriteRaw and Read do the two halves
 * separately. Both paths share State's stream, its read buffer and the ok flag, which a failed
 * Read clears for good.
 */
#include "api/test_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <optional>

#include "api/paths.h"

namespace zovuduv::api::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

std::string Reply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

// Tells a header sent with an empty value from an absent one, which Header cannot.
bool Reply::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return true;
  }
  return false;
}

// Member order matters: tls refers to sock and was built from ctx, and sock needs io, so
// destruction in reverse order takes down each user before what it uses.
struct Client::State {
  net::io_context io;
  tcp::socket sock{io};
  ssl::context ctx{ssl::context::tls_client};
  std::optional<ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buf;
  std::string host;
  bool ok = false;

  // The plain and TLS streams are different types, so `f` must be a generic callable that returns
  // the same type for both.
  template <class F>
  auto WithStream(F&& f) {
    if (tls) return f(*tls);
    return f(sock);
  }
};

namespace {

void SetTimeouts(tcp::socket& s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

Client::Client(const std::string& host, int port, const std::string& source, bool tls)
    : s_(std::make_unique<State>()) {
  s_->host = host + ":" + std::to_string(port);
  beast::error_code ec;
  // Parses numeric addresses only, without name lookup: "localhost" leaves the client unconnected.
  const auto addr = net::ip::make_address(host, ec);
  if (ec) return;
  s_->sock.open(addr.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (ec) return;
  if (!source.empty()) {
    // Port 0 lets the system choose the local port; only the address is fixed.
    s_->sock.bind(tcp::endpoint(net::ip::make_address(source, ec), 0), ec);
    if (ec) return;
  }
  SetTimeouts(s_->sock, 5);
  s_->sock.connect(tcp::endpoint(addr, static_cast<unsigned short>(port)), ec);
  if (ec) return;
  if (tls) {
    s_->ctx.set_verify_mode(ssl::verify_none);
    s_->tls.emplace(s_->sock, s_->ctx);
    s_->tls->handshake(ssl::stream_base::client, ec);
    if (ec) return;
  }
  s_->ok = true;
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
Client::~Client() = default;

bool Client::connected() const { return s_->ok; }

Reply Client::Send(const std::string& method, const std::string& target, const Headers& headers,
                   const std::string& body) {
  if (!s_->ok) return {};
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool host_set = false;
  bool type_set = false;
  for (const auto& [k, v] : headers) {
    // insert keeps repeated names, so a test can send the same header twice; set would replace the
    // first one.
    req.insert(k, v);
    if (EqualsIgnoreCase(k, "Host")) host_set = true;
    if (EqualsIgnoreCase(k, "Content-Type")) type_set = true;
  }
  if (!host_set) req.set(http::field::host, s_->host);
  // Bodies go as JSON unless a test names another type.
  if (!type_set && !body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Derives Content-Length from the body. An empty POST goes through it too, and so says
  // Content-Length: 0.
  if (!body.empty() || method == "POST") req.prepare_payload();
  beast::error_code ec;
  s_->WithStream([&](auto& st) { http::write(st, req, ec); });
  if (ec) return {};
  return Read(method == "HEAD");
}

bool Client::WriteRaw(const std::string& bytes) {
  if (!s_->ok) return false;
  beast::error_code ec;
  s_->WithStream([&](auto& st) { net::write(st, net::buffer(bytes), ec); });
  return !ec;
}

Reply Client::Read(bool head) {
  Reply out;
  if (!s_->ok) return out;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD may carry a Content-Length with no body after it; without skip the parser
  // would wait for those bytes.
  parser.skip(head);
  parser.body_limit(64 << 20);
  beast::error_code ec;
  // The buffer belongs to State because a read may take in bytes past this answer; the next Read
  // starts with them.
  s_->WithStream([&](auto& st) { http::read(st, s_->buf, parser, ec); });
  if (ec) {
    s_->ok = false;
    return out;
  }
  auto& msg = parser.get();
  out.status = static_cast<int>(msg.result_int());
  // Repeated headers stay separate entries in the order received.
  for (const auto& f : msg) out.headers.emplace_back(f.name_string(), f.value());
  out.body = msg.body();
  out.keep_alive = msg.keep_alive();
  return out;
}

// Watches the raw socket below TLS and the read buffer, and throws away what it receives, so an
// answer still on its way is lost to a later Read. Gives true at once when the client is not
// connected.
bool Client::WaitClosed(double seconds) {
  if (!s_->ok) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char c[256];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{s_->sock.native_handle(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone ends the wait
    // with false.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(s_->sock.native_handle(), c, sizeof c, MSG_DONTWAIT);
    if (n == 0) return true;
    // Errors other than "nothing to read now" or an interruption, such as a reset, count as
    // closed.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
}

// The connection closes on return, after the whole answer has been copied into the Reply.
Reply Fetch(int port, const std::string& method, const std::string& target, const Headers& headers,
            const std::string& body) {
  Client c("127.0.0.1", port);
  return c.Send(method, target, headers, body);
}

}  // namespace zovuduv::api::testing
