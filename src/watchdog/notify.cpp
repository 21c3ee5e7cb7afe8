/*
 * Sends state datagrams to the service manager's socket and turns the two environment values
 * behind that into usable settings. The functions share no state, so the socket path is handed in
 * on each send. Bad input leads to silence or to a default, not to an error.
 */
#include "watchdog/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zovuduv::watchdog {

void SdNotify(const std::string& socket_path, std::string_view text) {
  if (socket_path.empty()) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() > sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  // The length counts just the name's bytes, because trailing zeros would become part of an
  // abstract name: "@ab" gives the sun_path offset plus 3.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  if (socket_path[0] == '@') {
    // Abstract namespace: the name is the bytes after a leading NUL, with no terminator.
    addr.sun_path[0] = '\0';
  } else if (socket_path.size() < sizeof addr.sun_path) {
    ++len;  // include the terminating NUL of a path name
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

std::string NotifySocketFromEnv() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  return v != nullptr ? std::string(v) : std::string();
}

util::Nanos KeepAliveInterval(std::optional<std::string_view> watchdog_usec) {
  if (!watchdog_usec || watchdog_usec->empty()) return kDefaultKeepAlive;
  std::string_view s = *watchdog_usec;
  // from_chars does not accept a leading plus sign.
  if (s[0] == '+') s.remove_prefix(1);
  int64_t usec = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), usec);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty() || usec <= 0) {
    return kDefaultKeepAlive;
  }
  const util::Nanos half = std::chrono::microseconds(usec / 2);
  // 60000000 gives 30 s; 4000000 gives 2 s, which is raised to 5 s.
  return half < kMinKeepAlive ? kMinKeepAlive : half;
}

}  // namespace zovuduv::watchdog
