/*
 * Looks up headers, cookies and query parameters in a parsed request and builds the answers that
 * handlers give. Lookups scan on each call and keep no index, so the first match in message order
 * wins. The JSON writers for values and filled objects end in JsonResponse on success and in
 * JsonError on failure, so a failed encoding never leaves partial JSON in the body.
 */
#include "api/http.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "api/paths.h"
#include "api/rate_limiter.h"
#include "util/strings.h"

namespace zovuduv::api {

Request::Request(std::string_view method, std::string_view target, std::string path,
                 std::string_view query, std::vector<HeaderField> headers,
                 std::string_view remote_ip)
    : method_(method),
      target_(target),
      path_(std::move(path)),
      query_(query),
      headers_(std::move(headers)),
      remote_ip_(remote_ip),
      remote_loopback_(IsLoopbackAddress(remote_ip)) {}

// A header sent with an empty value looks the same as a missing one here; HasHeader tells them
// apart.
std::string_view Request::Header(std::string_view name) const {
  for (const HeaderField& h : headers_) {
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(),
                     [&](const HeaderField& h) { return EqualsIgnoreCase(h.name, name); });
}

std::string_view Request::Cookie(std::string_view name) const {
  for (const HeaderField& h : headers_) {
    if (!EqualsIgnoreCase(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string_view pair = util::TrimAscii(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = pair.find('=');
      // Unlike header names, cookie names are compared with case. Only the first "=" splits the
      // pair, so "t=a=b" gives "a=b" for t.
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      // One pair of surrounding quotes is removed; the size check keeps a value that is a single
      // quote from being cut as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

std::string Request::QueryValue(std::string_view name) const {
  std::string_view rest = query_;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Decoded before the comparison, so "%61=1" is found as "a". Without "=", the whole piece is
    // the key and the result is empty.
    const auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return {};
    // A value that cannot be decoded gives an empty string, and later parameters of the same name
    // are not tried.
    return PercentDecode(pair.substr(eq + 1), true).value_or(std::string());
  }
  return {};
}

// Removes before it appends, so a replaced header moves to the end of the list, and `name` must
// not be a view into this response's own headers.
void Response::SetHeader(std::string_view name, std::string value) {
  RemoveHeader(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::AddHeader(std::string_view name, std::string value) {
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::RemoveHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

std::string_view Response::GetHeader(std::string_view name) const {
  for (const auto& h : headers_) {
    if (EqualsIgnoreCase(h.first, name)) return h.second;
  }
  return {};
}

void Response::Redirect(std::string_view location, int status) {
  SetHeader("Location", std::string(location));
  status_ = status;
  // Clears only the text body; a stream source or shared body set earlier stays in place.
  body_.clear();
}

void JsonValueResponse(Response& res, const boost::json::value& v) {
  util::Result<std::string> text = util::json::Marshal(v);
  if (!text.ok()) {
    JsonError(res, "Antwort kodieren fehlgeschlagen", 500);
    return;
  }
  JsonResponse(res, *text);
}

void JsonResponse(Response& res, std::string_view json) {
  res.SetHeader("Content-Type", std::string(kContentTypeJSON));
  res.SetStatus(200);
  res.body().assign(json);
  res.body().push_back('\n');
}

void JsonResponseWith(Response& res, const std::function<void(util::json::Writer&)>& fill) {
  std::string out;
  util::json::Writer w(&out);
  fill(w);
  // `fill` writes into a local string, so its output reaches the response only after the writer
  // reports no error.
  if (!w.ok()) {
    JsonError(res, w.status().error().message(), 500);
    return;
  }
  JsonResponse(res, out);
}

void JsonError(Response& res, std::string_view message, int status) {
  res.SetHeader("Content-Type", std::string(kContentTypeJSON));
  res.SetStatus(status);
  std::string& body = res.body();
  body.assign("{\"error\":");
  util::json::AppendQuoted(&body, message);
  body.append("}\n");
}

void PlainError(Response& res, std::string_view text, int status) {
  res.SetHeader("Content-Type", std::string(kContentTypePlain));
  // Keeps browsers from guessing another content type, such as HTML, from the text.
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetStatus(status);
  res.body().assign(text);
  res.body().push_back('\n');
}

}  // namespace zovuduv::api
