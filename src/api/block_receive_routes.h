// The routes that move blocks between nodes over HTTP, beside the peer-to-peer protocol:
//
//   /api/block/receive             one final block pushed by its producer, offered to every
//                                  local node (open; body at most 4 MiB)
//   /api/chain/receive-blocks      a batch of consecutive blocks appended through block
//                                  acceptance to the preferred chain (body at most 128 MiB)
//   /api/chain/receive-blocks-raw  a batch written straight into the block database, only in
//                                  restore mode (ZOVUDUV_RESTORE_MODE exactly "1")
//   /api/chain/http-sync           pulls blocks from another node's bulk route until caught up
//   /api/chain/push-blocks-to      pushes blocks to another node's receive-blocks route
//
// All are POST routes (other methods: 405 "POST erforderlich"); errors after that are JSON error
// objects. Nothing reaches a chain that block acceptance refuses, except the raw route, which
// writes what it is given (restore only). Answers read from other nodes are bounded as the
// bodies are (128 MiB); the pull and push calls never retry.
//
// Thread-safety: the handlers run on any handler thread at the same time; block acceptance
// serialises the appends. `deps.manager` and `deps.client` must outlive the routes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/router.h"
#include "util/clock.h"

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::httpclient {
class Client;
}  // namespace zovuduv::httpclient

namespace zovuduv::api {

inline constexpr size_t kBlockReceiveBodyLimit = size_t{4} << 20;
inline constexpr size_t kBlockBatchBodyLimit = size_t{128} << 20;

struct BlockReceiveDeps {
  node::Manager* manager = nullptr;      // null: no local node
  httpclient::Client* client = nullptr;  // null: the real client, made once
  // Looks up an environment variable on every call; unset: the process environment.
  std::function<std::optional<std::string>(const char* name)> env;
};

std::vector<Route> BlockReceiveRoutes(BlockReceiveDeps deps);

// The chain read routes and the block receive and push routes of the server, over the
// process's one set of bulk slots.
void RegisterBlockRoutes(Router* router, node::Manager* manager, util::Clock* clock,
                         httpclient::Client* client);

}  // namespace zovuduv::api
