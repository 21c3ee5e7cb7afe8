// The program's object graph: the node manager with the subsystems handed to it, the API
// server over it and the sources of the vitals loop, built as the ordinary start builds them,
// so that a test can build the same graph on a temporary data folder and list its hooks.
//
//   cmd::ProgramGraphOptions o;
//   o.data_dir = opts.data;
//   std::unique_ptr<cmd::ProgramGraph> graph = cmd::ProgramGraph::Build(std::move(o));
//   graph->server().Start();
//
// Building neither listens nor dials: the server binds in Start, and the nodes' hosts come
// with the nodes (RestoreNodes, CreateNode).
//
// Ownership: the graph owns the manager, the manager access and the server, and shares the
// remote client; the access and the
// server point into the manager and go first. The graph installs its fast sync as the chain
// store's process-wide download while it lives and puts the one before back when it goes.
// Thread-safety: Build and WiredHooks from one thread at a time; the parts are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/manager_access.h"
#include "api/server.h"
#include "config/env.h"
#include "core/blockchain/blockchain.h"
#include "core/fastsync/fast_sync.h"
#include "lightclient/remote_client.h"
#include "node/instance/hook_states.h"
#include "node/manager/manager.h"
#include "node/manager/vitals.h"
#include "util/clock.h"

namespace zovuduv::cmd {

struct ProgramGraphOptions {
  std::string data_dir = ".";
  int api_port = 8080;  // 0: a free port, taken when the server starts
  std::string tls_cert;
  std::string tls_key;
  int p2p_port = 0;  // base port of the nodes' hosts; 0: the manager's default
  std::vector<std::string> bootstrap;
  config::EnvLookup env = config::ProcessEnv;  // where the API key is read from
  util::Clock* clock = nullptr;                // null: the process clock
  // The founder key update proposals must be signed with (64 hex digits); one that does not
  // parse falls back to the built-in key (the entry point refuses such a setting first).
  std::string founder_pubkey_hex{config::kBuiltInFounderPublicKeyHex};
  // The template every node is built with (host factory, chain loader); default: real hosts.
  node::NodeOptions node_options;
  // The download from the seeds behind core::FastSyncFromSeeds; null: one on `clock` with a
  // real client and the configured seed hosts.
  std::shared_ptr<core::FastSync> fast_sync;
  // Light mode: the trusted full nodes that chain reads and coin sends go to; the server runs
  // in light mode over them. Null: a full node, whose read proxy answers that it has no bases.
  std::shared_ptr<lightclient::RemoteClient> remote;
};

class ProgramGraph {
 public:
  // Builds the subsystems, the manager with them, the manager access and the API server, and
  // loads the server's master configuration from the data folder. Never fails.
  static std::unique_ptr<ProgramGraph> Build(ProgramGraphOptions options);
  ~ProgramGraph();
  ProgramGraph(const ProgramGraph&) = delete;
  ProgramGraph& operator=(const ProgramGraph&) = delete;

  node::Manager& manager() { return *manager_; }
  api::Server& server() { return *server_; }
  // What the vitals loop is started with.
  const node::VitalsSources& vitals_sources() const { return vitals_sources_; }
  // The fast sync the graph installed as core::FastSyncFromSeeds (the chain store's download
  // for a chain that owns its block database); also the one the runtime sync paths use.
  const std::shared_ptr<core::FastSync>& fast_sync() const { return fast_sync_; }

  // Every hook and source of the graph by name, with whether it is set: the server's, the
  // vitals loop's, the manager's and its nodes' (a node hook counts as set only when every
  // node holds it; without nodes none is listed).
  node::HookStates WiredHooks() const;

 private:
  ProgramGraph() = default;

  std::shared_ptr<core::FastSync> fast_sync_;
  core::FastSyncFn previous_fast_sync_;
  // Its jobs run on the manager's tasks, which the manager joins: it goes after the manager.
  std::unique_ptr<node::Manager> manager_;
  std::unique_ptr<api::ManagerAccess> access_;
  std::shared_ptr<lightclient::RemoteClient> remote_;  // outlives the server
  node::HookStates server_hooks_;                      // of the options the server was built with
  node::HookStates backup_hooks_;                      // of the chain backup's options
  std::unique_ptr<api::Server> server_;
  node::VitalsSources vitals_sources_;
};

}  // namespace zovuduv::cmd
