// JSON helpers of the route tests: answers parsed with a test failure instead of an exception.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "api/test_client.h"

namespace zovuduv::api::testing {

// The value of `text`; a parse error fails the test and gives null.
inline boost::json::value ParseJson(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << text.substr(0, 300);
  return v;
}

// `text` as an object; a parse error fails the test, and any text but an object gives an empty
// one.
inline boost::json::object Obj(const std::string& text) {
  const boost::json::value v = ParseJson(text);
  return v.is_object() ? v.get_object() : boost::json::object{};
}

// The "error" text of an answer; empty when it has none.
inline std::string ErrorOf(const Reply& r) {
  const boost::json::object o = Obj(r.body);
  const boost::json::value* e = o.if_contains("error");
  return e != nullptr && e->is_string() ? std::string(e->get_string()) : std::string();
}

}  // namespace zovuduv::api::testing
