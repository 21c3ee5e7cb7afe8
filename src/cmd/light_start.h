// The light-mode start: the trusted remotes from the options (given, or the active premium
// validators that discovery finds), and the box the start prints.
//
//   util::Result<cmd::LightRemotes> r = cmd::ChooseLightRemotes(opts, {});
//   if (!r.ok()) { ConsoleWrite(r.error().message() + "\n"); ExitProcess(1); }
//
// Errors are the console lines of the start ("  ❌ ..."), without the line end.
// Thread-safety: no state of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/options.h"
#include "httpclient/client.h"
#include "lightclient/remote_client.h"
#include "util/result.h"

namespace zovuduv::cmd {

struct LightRemotes {
  std::vector<std::string> bases;  // as listed in the start's line and log
  std::unique_ptr<lightclient::RemoteClient> client;
  std::string line;  // "  🔗 ..." with its line end
};

struct LightRemoteSources {
  // Asks the registry with discover-pv; null: a real client.
  httpclient::Client* discovery_client = nullptr;
  // The remote client's HTTP client; null: a real one.
  std::shared_ptr<httpclient::Client> remote_client;
  // The discovery seeds of `remote_node`; unset: ZOVUDUV_LIGHT_SEEDS and the seed hosts too.
  std::function<std::vector<std::string>(std::string_view remote_node)> seeds;
};

util::Result<LightRemotes> ChooseLightRemotes(const Options& opts, const LightRemoteSources& src);

// The box of a running light process, one string of lines: 48 columns wide, each inner line
// padded to stand under the top line's right corner, the first remote base left-aligned in 30.
std::string LightBox(int port, std::string_view first_base);

// The columns `s` takes on a terminal: two for an emoji, one for any other character.
size_t DisplayWidth(std::string_view s);

}  // namespace zovuduv::cmd
