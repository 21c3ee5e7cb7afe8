// The request and answer as API handlers see them, and the answer writers every handler uses.
//
// Handlers never see the HTTP library: the server fills a `Request` from the parsed message and
// turns the `Response` into the answer after the handler returns. A `Request` refers to the
// server's copy of the message (its views stay valid for the handler's call only).
//
// Writers:
//   JsonResponse(res, json)       200, "application/json", the JSON text and "\n"
//   JsonError(res, message, 400)  {"error": message} and "\n"
//   PlainError(res, text, 405)    "text/plain; charset=utf-8", nosniff, the text and "\n"
//
// Thread-safety: a Request and its Response belong to one handler call on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace zovuduv::api {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

class Request {
 public:
  // `method`, `target`, the header views and `remote_ip` must outlive the Request. `path` is
  // the decoded, cleaned path the router matched; `query` the raw text after "?".
  Request(std::string_view method, std::string_view target, std::string path,
          std::string_view query, std::vector<HeaderField> headers, std::string_view remote_ip);

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  const std::string& path() const { return path_; }
  std::string_view query() const { return query_; }
  // The host part of the connection's remote address ("10.0.0.2", "::1"); headers never
  // change it.
  std::string_view remote_ip() const { return remote_ip_; }
  bool remote_loopback() const { return remote_loopback_; }
  // The connection speaks HTTPS.
  bool tls() const { return tls_; }
  void set_tls(bool tls) { tls_ = tls; }

  // The first header of that name (any case); empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  const std::vector<HeaderField>& headers() const { return headers_; }
  // The value of the first cookie `name` in the Cookie headers; empty when absent.
  std::string_view Cookie(std::string_view name) const;
  // The decoded value of the first query parameter `name`; empty when absent.
  std::string QueryValue(std::string_view name) const;

  const std::string& body() const { return body_; }
  void set_body(std::string body) { body_ = std::move(body); }

  // --- client presence ---
  // True once the client has closed or reset the connection; false while it is open or when
  // the server cannot tell. For handlers that wait, so a gone client stops holding a place.
  bool ClientGone() const { return client_gone_ && client_gone_(); }
  void set_client_gone_probe(std::function<bool()> probe) { client_gone_ = std::move(probe); }

 private:
  std::string_view method_;
  std::string_view target_;
  std::string path_;
  std::string_view query_;
  std::vector<HeaderField> headers_;
  std::string_view remote_ip_;
  bool remote_loopback_;
  bool tls_ = false;
  std::string body_;
  // --- client presence ---
  std::function<bool()> client_gone_;
};

// Fills `*chunk` with the next piece of a streamed body and returns true while more follow,
// false after the last piece (which may be empty). An error ends the answer and closes the
// connection. Runs on a handler thread, one call at a time.
using BodySource = std::function<util::Result<bool>(std::string* chunk)>;

class Response {
 public:
  int status() const { return status_; }
  void SetStatus(int status) { status_ = status; }

  // Replaces every header of that name (any case).
  void SetHeader(std::string_view name, std::string value);
  // Adds one more header line (Set-Cookie).
  void AddHeader(std::string_view name, std::string value);
  void RemoveHeader(std::string_view name);
  // The first header of that name; empty when absent.
  std::string_view GetHeader(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  void Write(std::string_view bytes) { body_.append(bytes); }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

  // Sends the body in pieces from `source` instead of body(); for large downloads. Chunked,
  // or with a Content-Length of `length` when known (a source that gives another count of
  // bytes then ends the connection).
  void StreamBody(BodySource source, std::optional<uint64_t> length = std::nullopt) {
    source_ = std::move(source);
    stream_length_ = length;
  }
  const BodySource& body_source() const { return source_; }
  std::optional<uint64_t> stream_length() const { return stream_length_; }

  // Sends `bytes` instead of body(), written from where they are without a copy, for a large
  // answer kept in memory; they must not change until the answer is written.
  void ShareBody(std::shared_ptr<const std::string> bytes) { shared_ = std::move(bytes); }
  const std::shared_ptr<const std::string>& shared_body() const { return shared_; }

  // Redirects with `status` (301, 303) to `location`.
  void Redirect(std::string_view location, int status);

  // Holds the finished answer back for `d` on the server's clock before it is written (the
  // pause after a wrong password); no thread waits meanwhile.
  void DelayAnswer(util::Nanos d) { delay_ = d; }
  util::Nanos delay() const { return delay_; }

 private:
  int status_ = 200;
  util::Nanos delay_{0};
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  BodySource source_;
  std::optional<uint64_t> stream_length_;
  std::shared_ptr<const std::string> shared_;
};

using Handler = std::function<void(const Request&, Response&)>;

inline constexpr std::string_view kContentTypeJSON = "application/json";
inline constexpr std::string_view kContentTypePlain = "text/plain; charset=utf-8";

// 200 with `json` (already in the project's JSON form) and a newline.
void JsonResponse(Response& res, std::string_view json);
// 200 with the object that `fill` writes into a json::Writer (Writer::status errors give 500).
void JsonResponseWith(Response& res, const std::function<void(util::json::Writer&)>& fill);
// 200 with `v` in the project's JSON form; 500 "Antwort kodieren fehlgeschlagen" when it
// cannot be encoded.
void JsonValueResponse(Response& res, const boost::json::value& v);
// `status` with {"error": message}.
void JsonError(Response& res, std::string_view message, int status);
// `status` with the plain text (the server's own refusals and the 405 answers).
void PlainError(Response& res, std::string_view text, int status);

}  // namespace zovuduv::api
