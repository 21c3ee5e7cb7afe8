#include "util/error.h"

#include <utility>

namespace zovuduv::util {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, {}})) {}

Error::Error(std::string message, Error cause)
    : rep_(std::make_shared<const Rep>(
          Rep{std::move(message), std::make_shared<const Error>(std::move(cause)), {}})) {}

Error Error::WithSubject(Error error, std::string subject) {
  Error out(error.message(), error);
  // Same text and cause as the plain wrap; only the subject is added.
  out.rep_ =
      std::make_shared<const Rep>(Rep{out.rep_->message, out.rep_->cause, std::move(subject)});
  return out;
}

std::string_view Error::Subject() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->rep_->subject.empty()) return e->rep_->subject;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (*e == target) return true;
  }
  return false;
}

}  // namespace zovuduv::util
