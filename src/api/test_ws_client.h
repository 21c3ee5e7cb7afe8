// A WebSocket client of the live feed for the tests: a real socket, one io thread, frames
// collected in arrival order. Tests only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/test_client.h"

namespace zovuduv::api::testing {

struct WsOptions {
  Headers headers;         // sent with the upgrade request (Origin, Cookie, X-API-Key, ...)
  bool read = true;        // false: never reads (a client that stopped reading)
  int receive_buffer = 0;  // SO_RCVBUF before connecting; 0: the system's
};

class WsClient {
 public:
  WsClient(int port, WsOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The upgrade succeeded.
  bool ok() const;
  // The HTTP status of the upgrade answer (101 on success, 0 without an answer).
  int status() const;

  // Queues one text frame.
  void Send(std::string text);
  // The next frame, waiting up to `timeout`; none on time-out or once closed and drained.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next frame whose "type" is `type`; frames of other types are skipped.
  std::optional<std::string> NextOfType(
      const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the server closed the connection (within `timeout`).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace zovuduv::api::testing
