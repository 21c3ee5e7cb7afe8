// Small pieces the API's sources share: the components of their log lines, answers more than
// one of them gives, and the helpers of request bodies and JSON answers. Internal to the api
// module.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/http.h"
#include "util/json.h"

namespace zovuduv::api {

// The components of the log lines.
inline constexpr std::string_view kServerComponent = "Server";
inline constexpr std::string_view kApiComponent = "API";

// Error texts and answers that more than one source gives.
inline constexpr std::string_view kNoManager = "keine lokalen Nodes verfuegbar";
inline constexpr std::string_view kAuthRequired =
    R"({"error":"Nicht authentifiziert","code":"auth_required"})";
inline constexpr std::string_view kSetupRequired =
    R"({"error":"Session-Passwort muss zuerst eingerichtet werden","code":"setup_required"})";

namespace internal {

inline bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// An unsigned decimal number: digits only, no sign, within 64 bits.
inline std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The answer text of `v`; "{}" when it does not encode.
inline std::string Encode(const boost::json::value& v) {
  auto text = util::json::Marshal(v);
  return text.ok() ? *text : std::string("{}");
}

// The body as an object; a body that does not decode reads as empty.
inline boost::json::object BodyObject(const Request& req) {
  auto o = util::json::ParseObject(req.body());
  return o.ok() ? std::move(*o) : boost::json::object{};
}

// A text field; a missing or mistyped value reads as empty.
inline std::string Text(const boost::json::object& o, std::string_view key) {
  std::string out;
  (void)util::json::GetString(o, key, &out);
  return out;
}

}  // namespace internal
}  // namespace zovuduv::api
