/*
 * Answers requests from a map of handlers keyed by exact URL. Each request is logged before its
 * handler is looked up, so refused and cancelled ones are counted too. One mutex guards both the
 * map and the log.
 */
#include "httpclient/fake_client.h"

#include <utility>

namespace zovuduv::httpclient {

void FakeClient::Handle(const std::string& url, Handler handler) {
  util::MutexLock l(&mu_);
  handlers_[url] = std::move(handler);
}

void FakeClient::Reply(const std::string& url, int status, std::string body) {
  Handle(url, [status, body = std::move(body)](const Request&) -> util::Result<Response> {
    Response r;
    r.status = status;
    r.body = body;
    return r;
  });
}

util::Result<Response> FakeClient::Do(const Request& request) {
  Handler handler;
  {
    util::MutexLock l(&mu_);
    requests_.push_back(request);
    auto it = handlers_.find(request.url);
    // Copied out, so a Handle call for the same URL cannot replace the function while it runs.
    if (it != handlers_.end()) handler = it->second;
  }
  // Handlers run without the lock so that they may block or call back into the fake.
  if (!handler) return util::Error("HTTP: Verbindung " + request.url + ": connection refused");
  // Tested after the lookup: an unknown URL gives the connection error even when stop was already
  // requested.
  if (request.cancel.stop_requested()) {
    return util::Error(ErrCancelled().message(), ErrCancelled());
  }
  auto r = handler(request);
  // A body of exactly max_body bytes passes: with a cap of 10, 10 bytes are handed back and 11
  // fail.
  if (r.ok() && r->body.size() > request.max_body) {
    return util::Error(ErrBodyTooLarge().message(), ErrBodyTooLarge());
  }
  return r;
}

std::vector<Request> FakeClient::requests() const {
  util::MutexLock l(&mu_);
  return requests_;
}

int FakeClient::Count(const std::string& url) const {
  util::MutexLock l(&mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.url == url ? 1 : 0;
  return n;
}

}  // namespace zovuduv::httpclient
