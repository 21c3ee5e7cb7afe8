// Runs the API server on every interface at the given port, with the test API key and the data
// directory given (default: a "." data directory), optionally with smaller connection limits
// (all, per address, kept for loopback), prints "READY" once it listens and shuts down when
// its standard input closes. ZOVUDUV_SEED_PUSH_KEY in its environment becomes the server's seed
// push key. The network namespace test starts it inside a namespace of its own.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/server.h"
#include "api/test_fakes.h"
#include "node/manager/manager.h"

int main(int argc, char** argv) {
  using namespace zovuduv;
  using namespace std::chrono_literals;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [DATA_DIR [MAX PER_ADDRESS LOOPBACK_KEPT]]\n", argv[0]);
    return 2;
  }
  api::ServerOptions o;
  o.api_key = api::testing::kTestAPIKey;
  if (argc > 2) o.data_dir = argv[2];
  o.port = std::atoi(argv[1]);
  o.header_timeout = 20s;
  o.idle_timeout = 20s;
  o.write_timeout = 5s;
  o.body_timeout = 5s;
  o.shutdown_deadline = 2s;
  if (argc > 5) {
    o.max_connections = std::atoi(argv[3]);
    o.max_connections_per_address = std::atoi(argv[4]);
    o.loopback_reserved_connections = std::atoi(argv[5]);
  }
  if (const char* key = std::getenv("ZOVUDUV_SEED_PUSH_KEY"); key != nullptr) {
    o.seed_push_key = key;
  }
  // A manager without nodes: the routes that keep process state (the peer registry) have it.
  node::Manager manager(node::ManagerOptions{});
  manager.set_data_dir(o.data_dir);
  o.node_manager = &manager;
  api::Server server(o);
  if (auto r = server.Listen(); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::thread serve([&] { (void)server.Serve(); });
  std::printf("READY\n");
  std::fflush(stdout);
  // The test stops reading after READY; later log lines must not hit a closed pipe.
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) ::dup2(null_fd, 1);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  server.GracefulShutdown();
  serve.join();
  return 0;
}
