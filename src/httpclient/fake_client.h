// A Client for unit tests: answers come from handlers registered per URL, nothing touches the
// network. Requests are recorded in order.
//
// Thread-safety: all members may be called from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "httpclient/client.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::httpclient {

class FakeClient : public Client {
 public:
  using Handler = std::function<util::Result<Response>(const Request&)>;

  // Answers requests for exactly `url` (any method) through `handler`.
  void Handle(const std::string& url, Handler handler) ZV_EXCLUDES(mu_);
  // Shorthand: a fixed status and body for `url`.
  void Reply(const std::string& url, int status, std::string body) ZV_EXCLUDES(mu_);

  // Unknown URLs fail with a connection error. A body larger than the request's max_body
  // fails with ErrBodyTooLarge, as the real client does.
  util::Result<Response> Do(const Request& request) override ZV_EXCLUDES(mu_);
  // Stream (inherited) runs Do and hands the handler's body on in pieces, so decoders of
  // streamed answers meet the same cap and piece boundaries as with the real client.

  std::vector<Request> requests() const ZV_EXCLUDES(mu_);
  // How many requests named `url`.
  int Count(const std::string& url) const ZV_EXCLUDES(mu_);

 private:
  mutable util::Mutex mu_;
  std::map<std::string, Handler> handlers_ ZV_GUARDED_BY(mu_);
  std::vector<Request> requests_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::httpclient
