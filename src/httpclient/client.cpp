#include "httpclient/client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <optional>
#include <stop_token>

#include "util/strings.h"

namespace zovuduv::httpclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

const util::Error& ErrTimeout() {
  static const util::Error e("HTTP: Zeitlimit ueberschritten");
  return e;
}

const util::Error& ErrBodyTooLarge() {
  static const util::Error e("HTTP: Antwort zu gross");
  return e;
}

const util::Error& ErrBadUrl() {
  static const util::Error e("HTTP: ungueltige URL");
  return e;
}

const util::Error& ErrCancelled() {
  static const util::Error e("HTTP: abgebrochen");
  return e;
}

std::string Response::Header(std::string_view name) const {
  const std::string want = util::AsciiLower(name);
  for (const auto& [k, v] : headers) {
    if (util::AsciiLower(k) == want) return v;
  }
  return {};
}

util::Result<Response> Client::Get(const std::string& url, std::chrono::nanoseconds timeout,
                                   std::size_t max_body) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  r.max_body = max_body;
  return Do(r);
}

util::Result<Response> Client::Post(const std::string& url, const std::string& content_type,
                                    std::string body, std::chrono::nanoseconds timeout,
                                    std::size_t max_body) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers.emplace_back("Content-Type", content_type);
  r.body = std::move(body);
  r.timeout = timeout;
  r.max_body = max_body;
  return Do(r);
}

util::Result<Response> Client::Stream(const Request& request, const BodySink& sink) {
  ZV_ASSIGN_OR_RETURN(Response r, Do(request));
  if (sink.head) {
    ResponseHead head;
    head.status = r.status;
    head.status_text = std::to_string(r.status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(r.status)));
    head.headers = r.headers;
    head.content_length = r.body.size();
    ZV_RETURN_IF_ERROR(sink.head(head));
  }
  constexpr size_t kPiece = size_t{64} << 10;
  std::string_view body = r.body;
  while (!body.empty()) {
    const size_t n = std::min(kPiece, body.size());
    if (sink.data) ZV_RETURN_IF_ERROR(sink.data(body.substr(0, n)));
    body.remove_prefix(n);
  }
  r.body.clear();
  return r;
}

namespace {

// Pieces read per step of a streamed answer.
constexpr size_t kStreamPiece = size_t{64} << 10;

struct Target {
  bool tls = false;
  std::string host;       // without IPv6 brackets: for lookup, SNI and certificate checks
  std::string host_port;  // as written in the URL: for the Host header
  std::string port;
  std::string path;
};

util::Result<Target> ParseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return util::Error("HTTP: ungueltige URL " + url, ErrBadUrl());
  Target t;
  const std::string scheme = util::AsciiLower(u->scheme());
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return util::Error("HTTP: ungueltige URL " + url, ErrBadUrl());
  }
  t.host = u->host_address();
  if (t.host.empty()) return util::Error("HTTP: ungueltige URL " + url, ErrBadUrl());
  t.host_port = std::string(u->encoded_host_and_port());
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.path = std::string(u->encoded_target());
  if (t.path.empty()) t.path = "/";
  return t;
}

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

bool IsLoopbackLiteral(const std::string& host) {
  boost::system::error_code ec;
  const auto addr = net::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

util::Error Transport(const std::string& what, const beast::error_code& ec) {
  return util::Error("HTTP: " + what + ": " + ec.message());
}

// One exchange on a private io_context. A timer at the deadline closes the socket, which ends
// whatever step is running; the timed_out flag tells that error apart from a real fault.
class Exchange {
 public:
  Exchange(ssl::context* tls_ctx, const Target& target, const Request& request,
           const std::string& user_agent, bool unverified_loopback, const BodySink* sink,
           std::string connect_host, std::string connect_port)
      : tls_ctx_(tls_ctx),
        target_(target),
        request_(request),
        user_agent_(user_agent),
        unverified_loopback_(unverified_loopback),
        sink_(sink),
        connect_host_(std::move(connect_host)),
        connect_port_(std::move(connect_port)) {}

  util::Result<Response> Run() {
    timer_.expires_after(request_.timeout);
    timer_.async_wait([this](const beast::error_code& ec) {
      if (ec) return;
      timed_out_ = true;
      resolver_.cancel();
      beast::error_code ignored;
      socket_.close(ignored);
    });
    net::co_spawn(io_, Steps(), [this](std::exception_ptr e) {
      if (e) result_ = util::Error("HTTP: interner Fehler");
      timer_.cancel();
    });
    {
      // Runs on the caller's thread; the close itself happens on the exchange's own thread.
      // The callback ends before this scope does, so it never posts into a destroyed context.
      std::stop_callback on_cancel(request_.cancel, [this] {
        net::post(io_, [this] {
          cancelled_ = true;
          resolver_.cancel();
          beast::error_code ignored;
          socket_.close(ignored);
        });
      });
      io_.run();
    }
    return std::move(result_);
  }

 private:
  net::awaitable<void> Steps() { result_ = Step(co_await Body()); }

  util::Result<Response> Step(util::Result<Response> r) {
    if (!r.ok() && cancelled_) return util::Error(ErrCancelled().message(), ErrCancelled());
    if (!r.ok() && timed_out_) return util::Error(ErrTimeout().message(), ErrTimeout());
    return r;
  }

  net::awaitable<util::Result<Response>> Body() {
    beast::error_code ec;
    auto tok = net::redirect_error(net::use_awaitable, ec);
    // An address literal needs no lookup; the resolver would start a thread of its own for
    // every exchange.
    beast::error_code literal;
    const net::ip::address addr = net::ip::make_address(connect_host_, literal);
    unsigned short port = 0;
    const char* port_end = connect_port_.data() + connect_port_.size();
    const bool numeric_port = !connect_port_.empty() &&
                              std::from_chars(connect_port_.data(), port_end, port).ptr == port_end;
    if (!literal && numeric_port) {
      co_await socket_.async_connect(tcp::endpoint(addr, port), tok);
    } else {
      auto endpoints = co_await resolver_.async_resolve(connect_host_, connect_port_, tok);
      if (ec) co_return Transport("Namensaufloesung " + target_.host, ec);
      co_await net::async_connect(socket_, endpoints, tok);
    }
    if (ec) co_return Transport("Verbindung " + target_.host_port, ec);
    if (!target_.tls) co_return co_await Talk(socket_);

    ssl::stream<tcp::socket&> tls(socket_, *tls_ctx_);
    if (!IsIpLiteral(target_.host) &&
        !SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str())) {
      co_return util::Error("HTTP: TLS-Servername nicht setzbar");
    }
    if (unverified_loopback_ && IsLoopbackLiteral(target_.host)) {
      tls.set_verify_mode(ssl::verify_none);
    } else {
      tls.set_verify_callback(ssl::host_name_verification(target_.host));
    }
    co_await tls.async_handshake(ssl::stream_base::client, tok);
    if (ec) co_return Transport("TLS-Handshake " + target_.host_port, ec);
    co_return co_await Talk(tls);
  }

  template <class Stream>
  net::awaitable<util::Result<Response>> Talk(Stream& stream) {
    beast::error_code ec;
    auto tok = net::redirect_error(net::use_awaitable, ec);
    http::request<http::string_body> req;
    req.method_string(request_.method);
    req.target(target_.path);
    req.version(11);
    req.set(http::field::host, target_.host_port);
    req.set(http::field::user_agent, user_agent_);
    req.set(http::field::connection, "close");
    for (const auto& [k, v] : request_.headers) req.set(k, v);
    if (request_.method != "GET" || !request_.body.empty()) {
      req.body() = request_.body;
      req.prepare_payload();
    }
    co_await http::async_write(stream, req, tok);
    if (ec) co_return Transport("Senden", ec);
    if (sink_ != nullptr) co_return co_await ReadStreamed(stream);

    http::response_parser<http::string_body> parser;
    parser.body_limit(request_.max_body);
    beast::flat_buffer buf;
    co_await http::async_read(stream, buf, parser, tok);
    if (ec == http::error::body_limit) {
      co_return util::Error(ErrBodyTooLarge().message(), ErrBodyTooLarge());
    }
    if (ec) co_return Transport("Empfangen", ec);
    auto& msg = parser.get();
    Response out;
    out.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) out.headers.emplace_back(f.name_string(), f.value());
    out.body = std::move(msg.body());
    co_return out;
  }

  // Reads the answer in pieces of at most kStreamPiece into the sink.
  template <class Stream>
  net::awaitable<util::Result<Response>> ReadStreamed(Stream& stream) {
    beast::error_code ec;
    auto tok = net::redirect_error(net::use_awaitable, ec);
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(request_.max_body);
    beast::flat_buffer buf;
    co_await http::async_read_header(stream, buf, parser, tok);
    // A stated length over the cap is refused with the head already.
    if (ec == http::error::body_limit) {
      co_return util::Error(ErrBodyTooLarge().message(), ErrBodyTooLarge());
    }
    if (ec) co_return Transport("Empfangen", ec);
    Response out;
    out.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) out.headers.emplace_back(f.name_string(), f.value());
    if (sink_->head) {
      ResponseHead head;
      head.status = out.status;
      head.status_text = std::to_string(out.status) + " " + std::string(parser.get().reason());
      head.headers = out.headers;
      if (auto n = parser.content_length()) head.content_length = *n;
      if (util::Result<> r = sink_->head(head); !r.ok()) co_return r.error();
    }
    std::vector<char> piece(kStreamPiece);
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      co_await http::async_read(stream, buf, parser, tok);
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::body_limit) {
        co_return util::Error(ErrBodyTooLarge().message(), ErrBodyTooLarge());
      }
      if (ec == http::error::partial_message) co_return util::Error("unexpected EOF");
      if (ec) co_return Transport("Empfangen", ec);
      const size_t n = piece.size() - parser.get().body().size;
      if (n == 0 || !sink_->data) continue;
      util::Result<> taken = sink_->data(std::string_view(piece.data(), n));
      if (!taken.ok()) co_return taken.error();
    }
    co_return out;
  }

  ssl::context* tls_ctx_;
  const Target& target_;
  const Request& request_;
  const std::string& user_agent_;
  const bool unverified_loopback_;
  const BodySink* const sink_;
  const std::string connect_host_;
  const std::string connect_port_;
  net::io_context io_{1};
  tcp::resolver resolver_{io_};
  tcp::socket socket_{io_};
  net::steady_timer timer_{io_};
  bool timed_out_ = false;
  bool cancelled_ = false;  // set and read on the exchange's thread
  util::Result<Response> result_ = util::Error("HTTP: kein Ergebnis");
};

class RealClient : public Client {
 public:
  RealClient(std::unique_ptr<ssl::context> ctx, std::string user_agent, bool unverified_loopback,
             std::map<std::string, std::string> connect_map)
      : ctx_(std::move(ctx)),
        user_agent_(std::move(user_agent)),
        unverified_loopback_(unverified_loopback),
        connect_map_(std::move(connect_map)) {}

  util::Result<Response> Do(const Request& request) override { return Run(request, nullptr); }
  util::Result<Response> Stream(const Request& request, const BodySink& sink) override {
    return Run(request, &sink);
  }

 private:
  util::Result<Response> Run(const Request& request, const BodySink* sink) {
    if (request.method != "GET" && request.method != "POST") {
      return util::Error("HTTP: Methode nicht unterstuetzt: " + request.method);
    }
    ZV_ASSIGN_OR_RETURN(Target target, ParseTarget(request.url));
    std::string host = target.host;
    std::string port = target.port;
    if (auto it = connect_map_.find(target.host_port); it != connect_map_.end()) {
      const size_t colon = it->second.rfind(':');
      if (colon == std::string::npos)
        return util::Error("HTTP: ungueltige URL " + request.url, ErrBadUrl());
      host = it->second.substr(0, colon);
      port = it->second.substr(colon + 1);
    }
    // The context is set up once and only read afterwards, so exchanges may share it.
    Exchange exchange(ctx_.get(), target, request, user_agent_, unverified_loopback_, sink,
                      std::move(host), std::move(port));
    return exchange.Run();
  }

  std::unique_ptr<ssl::context> ctx_;
  std::string user_agent_;
  bool unverified_loopback_;
  const std::map<std::string, std::string> connect_map_;
};

}  // namespace

util::Result<std::unique_ptr<Client>> NewClient(ClientOptions options) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return Transport("TLS-Einstellungen", ec);
  ctx->set_default_verify_paths(ec);
  if (ec) return Transport("System-CAs", ec);
  if (!options.extra_ca_pem.empty()) {
    ctx->add_certificate_authority(net::buffer(options.extra_ca_pem), ec);
    if (ec) return Transport("CA", ec);
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Transport("TLS-Pruefung", ec);
  return std::unique_ptr<Client>(
      std::make_unique<RealClient>(std::move(ctx), std::move(options.user_agent),
                                   options.unverified_loopback, std::move(options.connect_map)));
}

}  // namespace zovuduv::httpclient
