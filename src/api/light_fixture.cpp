// Runs the API server in light mode on every interface at the given port: no chain and no
// nodes, every chain read and send going to the given remote bases. The API key is
// ZOVUDUV_API_KEY (else the test key); ZOVUDUV_WALLET_PASSWORD sets up and unlocks the wallets
// as at a program start. Prints "READY" once it listens and shuts down when its standard input
// closes. The light-mode process test starts it inside a network namespace of its own.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "api/test_fakes.h"
#include "lightclient/remote_client.h"
#include "node/manager/manager.h"

int main(int argc, char** argv) {
  using namespace zovuduv;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT DATA_DIR BASE...\n", argv[0]);
    return 2;
  }
  auto remote =
      lightclient::NewRemoteClientFromBases(std::vector<std::string>(argv + 3, argv + argc));
  if (!remote.ok()) {
    std::fprintf(stderr, "%s\n", remote.error().message().c_str());
    return 1;
  }
  api::ServerOptions o;
  const char* key = std::getenv("ZOVUDUV_API_KEY");
  o.api_key = key != nullptr && *key != '\0' ? key : api::testing::kTestAPIKey;
  o.port = std::atoi(argv[1]);
  o.data_dir = argv[2];
  o.light_mode = true;
  o.remote = remote->get();
  // A manager that never gets a node, as in light mode.
  node::Manager manager(node::ManagerOptions{});
  manager.set_data_dir(o.data_dir);
  o.node_manager = &manager;
  api::Server server(o);
  server.LoadLightWallets();
  server.LoadMasterConfig();
  if (auto r = server.Listen(); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::thread serve([&] { (void)server.Serve(); });
  std::printf("READY\n");
  std::fflush(stdout);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) ::dup2(null_fd, 1);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  server.GracefulShutdown();
  serve.join();
  return 0;
}
