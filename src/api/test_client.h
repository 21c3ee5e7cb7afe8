// A small blocking HTTP/1.1 client for the API tests: real sockets, one connection per object,
// kept alive between requests. Tests only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zovuduv::api::testing {

struct Reply {
  int status = 0;  // 0: no answer (the connection was closed or timed out)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = false;
  // The first header of that name (any case); empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  // Connects to host:port, optionally from `source` (an address of this machine); `tls` speaks
  // HTTPS without checking the certificate. Fails the connection quietly: connected() tells.
  Client(const std::string& host, int port, const std::string& source = "", bool tls = false);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const;
  // Sends one request (Host defaults to host:port) and reads the answer; status 0 when the
  // server closed the connection or gave no answer within 5 s. A body goes as application/json
  // unless `headers` name a Content-Type.
  Reply Send(const std::string& method, const std::string& target, const Headers& headers = {},
             const std::string& body = "");
  // Writes raw bytes (for malformed or trickled requests); false when the write failed.
  bool WriteRaw(const std::string& bytes);
  // Reads one answer after raw writes (`head`: the answer to a HEAD request, without body).
  Reply Read(bool head = false);
  // True when the server closed the connection (EOF or reset) within `seconds`.
  bool WaitClosed(double seconds);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// One request on a fresh connection.
Reply Fetch(int port, const std::string& method, const std::string& target,
            const Headers& headers = {}, const std::string& body = "");

}  // namespace zovuduv::api::testing
