// Support for tests that must run the program with its fixed default ports (8080, 4001): they
// run in a network namespace of their own, with only loopback, so a node or any other server
// on the machine cannot make them fail, and they never take a port a user's node needs.
//
// Thread-safety: each call runs `body` on a new thread of its own and joins it; the namespace
// belongs to that thread and to the threads and processes it starts, never to the caller.
#pragma once

#include <functional>
#include <string>

namespace zovuduv::testsupport {

// Runs `body` in a fresh network namespace with loopback up. Returns false with the reason in
// `*why` when no namespace can be made here (it needs root or CAP_SYS_ADMIN); `body` has then
// not run and the caller reports the test as skipped.
bool RunInPrivateNetwork(const std::function<void()>& body, std::string* why);

}  // namespace zovuduv::testsupport
