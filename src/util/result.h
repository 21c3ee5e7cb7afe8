// Result<T>: a value or an Error, the one way operations report failure.
//
//   Result<Block> b = db.GetBlock(7);
//   if (!b.ok()) return b.error();
//   Use(*b);
//
// Result<void> (spelled `Result<>`) carries only success or an Error; `Ok()` makes a success.
// Accessing the value of a failed Result, or the error of a successful one, is a programming
// error and aborts.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.h"

namespace zovuduv::util {

template <typename T = void>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(value) {}          // NOLINT(google-explicit-constructor)
  Result(T&& value) : v_(std::move(value)) {}    // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { Check(true); return std::get<0>(v_); }
  T& value() & { Check(true); return std::get<0>(v_); }
  T&& value() && { Check(true); return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  const Error& error() const { Check(false); return std::get<1>(v_); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void Check(bool want_value) const {
    if (ok() != want_value) std::abort();
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (ok()) std::abort();
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

inline Result<> Ok() { return {}; }

// "ok" for a success, else the error's message: what tests compare and log lines show.
template <typename T>
std::string ErrorText(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

}  // namespace zovuduv::util

// Returns the error of `expr` (a Result) from the enclosing function.
#define ZV_RETURN_IF_ERROR(expr)                 \
  do {                                           \
    auto zv_result_ = (expr);                    \
    if (!zv_result_.ok()) return zv_result_.error(); \
  } while (0)

#define ZV_CONCAT_INNER_(a, b) a##b
#define ZV_CONCAT_(a, b) ZV_CONCAT_INNER_(a, b)
#define ZV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.error();              \
  lhs = std::move(tmp).value()

// `ZV_ASSIGN_OR_RETURN(auto x, Compute());` assigns the value or returns the error.
#define ZV_ASSIGN_OR_RETURN(lhs, expr) \
  ZV_ASSIGN_OR_RETURN_IMPL_(ZV_CONCAT_(zv_result_, __LINE__), lhs, expr)
