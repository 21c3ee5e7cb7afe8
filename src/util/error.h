// Error values shared by every module.
//
// An Error is an immutable, cheaply copyable handle to a message and an optional wrapped cause.
// Copies share identity: two Errors compare equal only when they come from the same
// construction, so a module can export error values (e.g. `ErrTxClosed`) and callers can test
// for them with `Is`, also through any number of wrapping layers.
//
// Thread-safety: Error is immutable and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zovuduv::util {

class Error {
 public:
  // A new error with its own identity and no cause.
  explicit Error(std::string message);
  // A new error whose text is `message` and that keeps `cause` for `Is` and `Unwrap`.
  Error(std::string message, Error cause);

  // The full text, including the cause's text where the message embeds it.
  const std::string& message() const { return rep_->message; }
  // The wrapped cause; nullptr when there is none.
  const Error* cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

  // True when this error or any error in its cause chain is `target` (identity, not text).
  bool Is(const Error& target) const;

  // `error` with the same text, naming `subject` (for example the transaction a block refusal
  // is about), so that a caller far up can act on it; `Is` still finds `error`.
  static Error WithSubject(Error error, std::string subject);
  // The subject nearest to this error in its cause chain; empty when none names one.
  std::string_view Subject() const;

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::string subject;
  };
  std::shared_ptr<const Rep> rep_;
};

}  // namespace zovuduv::util
