// Runs the API server on every interface at the given port with the test session stand-in,
// prints "READY" once it listens and shuts down when its standard input closes. The network
// namespace test starts it inside a namespace of its own.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/server.h"
#include "api/test_fakes.h"

int main(int argc, char** argv) {
  using namespace zovuduv;
  using namespace std::chrono_literals;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  api::testing::FakeSession session;
  api::ServerOptions o;
  o.port = std::atoi(argv[1]);
  o.header_timeout = 20s;
  o.idle_timeout = 20s;
  o.write_timeout = 5s;
  o.body_timeout = 5s;
  o.shutdown_deadline = 2s;
  o.auth = &session;
  api::Server server(o);
  if (auto r = server.Listen(); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::thread serve([&] { (void)server.Serve(); });
  std::printf("READY\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  server.GracefulShutdown();
  serve.join();
  return 0;
}
