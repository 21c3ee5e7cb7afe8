// A scripted HTTP server on a loopback port for the tests of this module and of the modules
// that fetch over HTTP. Tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/sync.h"

namespace zovuduv::httpclient::testing {

// Sends all of `data`; false once the peer is gone.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the request head and, when Content-Length says so, its body.
inline std::string ReadRequest(int fd) {
  std::string in;
  char buf[4096];
  size_t want = std::string::npos;
  while (in.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    const size_t head_end = in.find("\r\n\r\n");
    if (want == std::string::npos && head_end != std::string::npos) {
      size_t length = 0;
      const size_t cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) length = std::stoul(in.substr(cl + 16));
      want = head_end + 4 + length;
    }
  }
  return in;
}

// Blocks until the client closes its side.
inline void WaitClosed(int fd) {
  char buf[256];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// A loopback TCP server; each connection runs `serve(fd, request)` on the accept thread.
class ScriptServer {
 public:
  using Serve = std::function<void(int fd, const std::string& request)>;

  explicit ScriptServer(Serve serve) : serve_(std::move(serve)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        const std::string request = ReadRequest(fd);
        {
          util::MutexLock l(&mu_);
          requests_.push_back(request);
        }
        serve_(fd, request);
        ::close(fd);
      }
    });
  }
  ~ScriptServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  std::vector<std::string> requests() const {
    util::MutexLock l(&mu_);
    return requests_;
  }

 private:
  Serve serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable util::Mutex mu_;
  std::vector<std::string> requests_ ZV_GUARDED_BY(mu_);
};

inline ScriptServer::Serve Answer(std::string raw) {
  return [raw = std::move(raw)](int fd, const std::string&) { SendAll(fd, raw); };
}

}  // namespace zovuduv::httpclient::testing
