// HTTP client seam: one request and its whole answer, for seed lists, fast sync and the node.
//
//   auto client = httpclient::NewClient();
//   auto r = client->Get("https://seed.example/peers", 10s, 1 << 20);
//   if (!r.ok()) return r.error();
//   Use(r->status, r->body);
//
// Every exchange has a time limit for the whole of it (name lookup, connect, TLS handshake,
// request and answer together) and a cap on the answer body, because the other side is outside
// input: a server that trickles or sends an endless body costs at most the limit and the cap.
// HTTPS checks the server certificate and its host name against the system CAs (plus any extra
// CA given in the options). Redirects are not followed.
//
// Thread-safety: a Client may be used from several threads at once; each call runs on its own
// connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace zovuduv::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // http:// or https://
  Headers headers;             // sent as given; Host, User-Agent and Content-Length are added
  std::string body;            // POST only
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);  // the whole exchange
  std::size_t max_body = std::size_t{1} << 20;                  // larger answers are an error
  // Ends the exchange early when stop is requested on it (the connection is closed, the call
  // fails with ErrCancelled), so a caller that times a stream on its own clock can drop it.
  std::stop_token cancel;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The first header of that name (any case); empty when absent.
  std::string Header(std::string_view name) const;
};

// Error values callers may test with Error::Is.
const util::Error& ErrTimeout();       // the time limit ran out
const util::Error& ErrBodyTooLarge();  // the answer body exceeded max_body
const util::Error& ErrBadUrl();        // the URL could not be used
const util::Error& ErrCancelled();     // the request's cancel token asked to stop

// What a streamed answer starts with.
struct ResponseHead {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  Headers headers;
  std::optional<uint64_t> content_length;  // when the answer states it
};

// Takes a streamed answer: the head once (when set), then the body piece by piece. An error
// from either ends the exchange with that error.
struct BodySink {
  std::function<util::Result<>(const ResponseHead&)> head;
  std::function<util::Result<>(std::string_view piece)> data;
};

class Client {
 public:
  virtual ~Client() = default;
  // Runs one exchange. Any HTTP status is a success; transport faults, the time limit, the
  // body cap and unusable URLs are errors.
  virtual util::Result<Response> Do(const Request& request) = 0;
  // The same exchange with the body handed to `sink` in pieces as it arrives (the answer's
  // `body` stays empty), so a large answer is decoded or stored without being held whole. The
  // time limit and `max_body` (over all pieces) hold as for Do; a body that ends before its
  // stated length fails with "unexpected EOF". The default runs Do and hands on its body
  // (test fakes).
  virtual util::Result<Response> Stream(const Request& request, const BodySink& sink);

  util::Result<Response> Get(const std::string& url, std::chrono::nanoseconds timeout,
                             std::size_t max_body);
  util::Result<Response> Post(const std::string& url, const std::string& content_type,
                              std::string body, std::chrono::nanoseconds timeout,
                              std::size_t max_body);
};

struct ClientOptions {
  // PEM text of CAs trusted besides the system ones (tests use a CA they generate).
  std::string extra_ca_pem;
  std::string user_agent = "zovuduv-node";
  // TLS to a loopback address literal (127.0.0.0/8, ::1) skips the certificate check. Only for
  // a process asking its own server, whose certificate names its public host, not 127.0.0.1.
  bool unverified_loopback = false;
  // Tests only: "host:port" as written in a URL -> the loopback "127.0.0.1:port" to connect
  // to instead, so that a test's seeds keep addresses of the form http://198.18.0.x:8080 and
  // pass every address filter. The Host header still names the URL's host. Empty in the
  // program.
  std::map<std::string, std::string> connect_map;
};

// The real client on Boost.Beast and OpenSSL. Fails when the TLS setup cannot be made (e.g. the
// extra CA text does not parse).
util::Result<std::unique_ptr<Client>> NewClient(ClientOptions options = {});

}  // namespace zovuduv::httpclient
