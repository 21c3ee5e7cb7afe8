#include "httpclient/client.h"

#include <openssl/ssl.h>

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
#include <optional>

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

util::Result<> Client::Stream(const Request& request, const BodySink& sink) {
  ZV_ASSIGN_OR_RETURN(Response r, Do(request));
  ResponseHead head;
  head.status = r.status;
  head.status_text = std::to_string(r.status) + " " +
                     std::string(http::obsolete_reason(http::int_to_status(r.status)));
  head.headers = r.headers;
  head.content_length = r.body.size();
  if (sink.head) ZV_RETURN_IF_ERROR(sink.head(head));
  constexpr size_t kPiece = 32 * 1024;
  for (size_t at = 0; at < r.body.size(); at += kPiece) {
    if (sink.data) ZV_RETURN_IF_ERROR(sink.data(std::string_view(r.body).substr(at, kPiece)));
  }
  return util::Ok();
}

namespace {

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
  // A non-null `sink` streams the answer body to it; the Response then has no body.
  Exchange(ssl::context* tls_ctx, const Target& target, const Request& request,
           const std::string& user_agent, bool unverified_loopback, const BodySink* sink = nullptr)
      : tls_ctx_(tls_ctx),
        target_(target),
        request_(request),
        user_agent_(user_agent),
        unverified_loopback_(unverified_loopback),
        sink_(sink) {}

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
    io_.run();
    return std::move(result_);
  }

 private:
  net::awaitable<void> Steps() { result_ = Step(co_await Body()); }

  util::Result<Response> Step(util::Result<Response> r) {
    if (!r.ok() && timed_out_) return util::Error(ErrTimeout().message(), ErrTimeout());
    return r;
  }

  net::awaitable<util::Result<Response>> Body() {
    beast::error_code ec;
    auto tok = net::redirect_error(net::use_awaitable, ec);
    auto endpoints = co_await resolver_.async_resolve(target_.host, target_.port, tok);
    if (ec) co_return Transport("Namensaufloesung " + target_.host, ec);
    co_await net::async_connect(socket_, endpoints, tok);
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

  template <class Stream>
  net::awaitable<util::Result<Response>> ReadStreamed(Stream& stream) {
    beast::error_code ec;
    auto tok = net::redirect_error(net::use_awaitable, ec);
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(request_.max_body);
    beast::flat_buffer buf;
    co_await http::async_read_header(stream, buf, parser, tok);
    if (ec) co_return Transport("Empfangen", ec);
    Response out;
    {
      auto& msg = parser.get();
      out.status = static_cast<int>(msg.result_int());
      for (const auto& f : msg) out.headers.emplace_back(f.name_string(), f.value());
      ResponseHead head;
      head.status = out.status;
      head.status_text = std::to_string(out.status) + " " + std::string(msg.reason());
      head.headers = out.headers;
      if (auto n = parser.content_length()) head.content_length = *n;
      if (sink_->head) {
        if (util::Result<> r = sink_->head(head); !r.ok()) co_return r.error();
      }
    }
    std::vector<char> piece(32 * 1024);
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
      if (n > 0 && sink_->data) {
        if (util::Result<> r = sink_->data(std::string_view(piece.data(), n)); !r.ok()) {
          co_return r.error();
        }
      }
    }
    co_return out;
  }

  ssl::context* tls_ctx_;
  const Target& target_;
  const Request& request_;
  const std::string& user_agent_;
  const bool unverified_loopback_;
  const BodySink* sink_;
  net::io_context io_{1};
  tcp::resolver resolver_{io_};
  tcp::socket socket_{io_};
  net::steady_timer timer_{io_};
  bool timed_out_ = false;
  util::Result<Response> result_ = util::Error("HTTP: kein Ergebnis");
};

class RealClient : public Client {
 public:
  RealClient(std::unique_ptr<ssl::context> ctx, std::string user_agent, bool unverified_loopback)
      : ctx_(std::move(ctx)),
        user_agent_(std::move(user_agent)),
        unverified_loopback_(unverified_loopback) {}

  util::Result<Response> Do(const Request& request) override {
    if (request.method != "GET" && request.method != "POST") {
      return util::Error("HTTP: Methode nicht unterstuetzt: " + request.method);
    }
    ZV_ASSIGN_OR_RETURN(Target target, ParseTarget(request.url));
    // The context is set up once and only read afterwards, so exchanges may share it.
    Exchange exchange(ctx_.get(), target, request, user_agent_, unverified_loopback_);
    return exchange.Run();
  }

  util::Result<> Stream(const Request& request, const BodySink& sink) override {
    if (request.method != "GET") return util::Error("HTTP: Streaming nur fuer GET");
    ZV_ASSIGN_OR_RETURN(Target target, ParseTarget(request.url));
    Exchange exchange(ctx_.get(), target, request, user_agent_, unverified_loopback_, &sink);
    ZV_RETURN_IF_ERROR(exchange.Run());
    return util::Ok();
  }

 private:
  std::unique_ptr<ssl::context> ctx_;
  std::string user_agent_;
  bool unverified_loopback_;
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
  return std::unique_ptr<Client>(std::make_unique<RealClient>(
      std::move(ctx), std::move(options.user_agent), options.unverified_loopback));
}

}  // namespace zovuduv::httpclient
