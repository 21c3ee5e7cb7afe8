#include "testsupport/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace zovuduv::testsupport {
namespace {

// A new namespace has loopback down; it is brought up here rather than with `ip`, which a
// machine may lack.
bool LoopbackUp(std::string* why) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) *why = std::string("loopback up: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

bool RunInPrivateNetwork(const std::function<void()>& body, std::string* why) {
  bool ran = false;
  std::string reason;
  // unshare() moves only the calling thread, so the test's own thread keeps the machine's
  // network and later tests of the same binary are not affected.
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      reason = std::string("no network namespace of its own (needs root): ") + std::strerror(errno);
      return;
    }
    if (!LoopbackUp(&reason)) return;
    ran = true;
    body();
  });
  inside.join();
  if (!ran && why != nullptr) *why = reason;
  return ran;
}

}  // namespace zovuduv::testsupport
