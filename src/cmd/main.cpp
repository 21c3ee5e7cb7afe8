// Program entry: dispatches the one-word commands, then runs the ordinary start in its fixed
// order and shuts down on an interrupt or terminate signal.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/graceful_restart.h"
#include "api/manager_access.h"
#include "api/server.h"
#include "cmd/chain_commands.h"
#include "cmd/graph/program_graph.h"
#include "cmd/light_start.h"
#include "cmd/options.h"
#include "cmd/shutdown.h"
#include "config/env.h"
#include "config/machine.h"
#include "config/phase.h"
#include "config/version.h"
#include "core/block/genesis.h"
#include "core/update/proposal.h"
#include "lightclient/remote_client.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "node/manager/vitals.h"
#include "ruriro/tasks.h"
#include "util/console.h"
#include "util/file.h"
#include "util/memory.h"
#include "util/strings.h"
#include "watchdog/guards.h"
#include "watchdog/notify.h"
#include "watchdog/service.h"
#include "watchdog/watchdog.h"

namespace zovuduv {
namespace {

constexpr std::string_view kComponent = "Main";
constexpr util::Nanos kMemoryCheckPeriod = std::chrono::seconds(10);

std::optional<std::string_view> Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::optional<std::string_view>(v) : std::nullopt;
}

void PrintBanner() {
  util::ConsolePrintf(
      "\n"
      "  ███████╗ ██████╗ ██╗   ██╗██╗   ██╗██████╗ ██╗   ██╗██╗   ██╗\n"
      "  ╚══███╔╝██╔═══██╗██║   ██║██║   ██║██╔══██╗██║   ██║██║   ██║\n"
      "    ███╔╝ ██║   ██║██║   ██║██║   ██║██║  ██║██║   ██║██║   ██║\n"
      "   ███╔╝  ██║   ██║╚██╗ ██╔╝██║   ██║██║  ██║██║   ██║╚██╗ ██╔╝\n"
      "  ███████╗╚██████╔╝ ╚████╔╝ ╚██████╔╝██████╔╝╚██████╔╝ ╚████╔╝ \n"
      "  ╚══════╝ ╚═════╝   ╚═══╝   ╚═════╝ ╚═════╝  ╚═════╝   ╚═══╝  \n"
      "\n"
      "  Version: %s | 1 ZIDE = 100.000.000 ZIVI\n"
      "  Dezentrale Blockchain mit P2P (libp2p)\n"
      "\n",
      config::BuildVersion());
}

// Prints the parse error or the usage; returns the exit code, or -1 to go on.
int HandleParse(const cmd::ParseResult& r, const cmd::FlagSet& flags) {
  switch (r.outcome) {
    case cmd::ParseOutcome::kOk:
      return -1;
    case cmd::ParseOutcome::kHelp:
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    case cmd::ParseOutcome::kError:
      std::fprintf(stderr, "%s\n%s", r.error.c_str(), flags.Usage().c_str());
      return 2;
  }
  return 2;
}

// Resident set size in bytes, from /proc/self/statm; 0 when unreadable.
uint64_t ResidentBytes() {
  auto text = util::ReadFile("/proc/self/statm");
  if (!text.ok()) return 0;
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(text->c_str(), "%llu %llu", &size, &resident) != 2) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The soft memory limit: freed heap pages go back to the system once the resident size passes
// limit × reclaim target, so the process stays near its limit instead of only growing.
void StartMemoryTuning(int limit_mb, int reclaim_percent) {
  const uint64_t threshold =
      static_cast<uint64_t>(limit_mb) * 1'048'576 * static_cast<uint64_t>(reclaim_percent) / 100;
  ruriro::StartLoop(
      [threshold](std::stop_token stop) {
        while (util::GetClock().SleepFor(kMemoryCheckPeriod, stop)) {
          if (ResidentBytes() > threshold) ::malloc_trim(0);
        }
      },
      0, "memory-tuning");
}

// The program's object graph and the steps of the ordinary start that use it, in the order the
// start calls them. Lives until the process ends, like the tasks that use it.
class ManagerSteps {
 public:
  void BuildGraph(const cmd::Options& opts, const std::vector<std::string>& bootstrap) {
    cmd::ProgramGraphOptions o;
    o.data_dir = opts.data;
    o.api_port = opts.port;
    o.tls_cert = opts.tls_cert;
    o.tls_key = opts.tls_key;
    o.p2p_port = opts.p2p_port;
    o.bootstrap = bootstrap;
    o.founder_pubkey_hex = config::Env()->founder_pubkey;
    graph_ = cmd::ProgramGraph::Build(std::move(o));
  }

  // Runs the server on a thread of its own; a failure to serve ends the process. It listens
  // before the thread starts, so a shutdown that follows at once always finds it to stop (a
  // server stopped before it listened would serve on, and its thread would never be joined).
  void StartServer() {
    auto failed = [](const util::Result<>& r) {
      if (!r.ok() && !r.error().Is(api::Server::ErrServerClosed())) {
        logging::Fatal(logging::kCatSystem, kComponent, "Server starten fehlgeschlagen: %v",
                       r.error());
      }
    };
    failed(graph_->server().Listen());
    server_thread_ = std::thread([server = &graph_->server(), failed] { failed(server->Serve()); });
  }

  void SetHardwareHint(const cmd::BenchmarkResult& bench) {
    graph_->manager().SetHardwareHint(bench.hardware.advised_nodes, bench.mhs, bench.cpus,
                                      std::string(bench.hardware.category));
  }

  int RestoreNodes(const std::string& data_dir) { return graph_->manager().RestoreNodes(data_dir); }

  // A seed host that starts without nodes makes its three validators, stopping at the first
  // failure.
  void AutoCreateSeedValidators(const std::string& data_dir) {
    logging::Info(logging::kCatManager, kComponent,
                  "Seed-Node ohne Nodes — erstelle %d Validator-Nodes automatisch",
                  node::kMaxLocalNodes);
    for (int i = 1; i <= node::kMaxLocalNodes; ++i) {
      config::Config cfg;
      cfg.role = "validator";
      cfg.p2p_port = node::kDefaultBaseP2PPort;
      cfg.api_port = node::kBaseAPIPort;
      cfg.data_dir = data_dir;
      cfg.log_level = "info";
      util::Result<node::NodePtr> created = graph_->manager().CreateNode(std::move(cfg));
      if (!created.ok()) {
        logging::Error(logging::kCatManager, kComponent, "Auto-Create Node %d fehlgeschlagen: %v",
                       i, created.error());
        return;
      }
      const node::NodePtr& n = *created;
      n->SyncMiningWithRole();
      graph_->manager().engine().RegisterValidator(n->name(), n->address(), true, true,
                                                   consensus::AddressProof::kProven);
      logging::Info(logging::kCatManager, kComponent, "Auto-Create: Node %s erstellt (Rolle: %s)",
                    n->name(), n->role());
    }
  }

  void UnlockRestoredWallets() { graph_->server().UnlockRestoredWallets(); }
  void SetStartupReady() { graph_->manager().SetStartupReady(); }
  // The start-up sync pipeline ("sync-bootstrap") on the manager's tasks.
  void StartSyncBootstrap() {
    graph_->manager().services().chain_sync->StartSyncBootstrapOrchestrator();
  }
  void StartVitalsLoop() { node::StartVitalsLogging(graph_->manager(), graph_->vitals_sources()); }
  // Stops the server and joins its thread, which ends once serving has stopped.
  void GracefulShutdown() {
    graph_->server().GracefulShutdown();
    if (server_thread_.joinable()) server_thread_.join();
  }
  void StopAll() { graph_->manager().StopAll(); }
  void InterruptWaits() { graph_->manager().InterruptWaits(); }

 private:
  std::unique_ptr<cmd::ProgramGraph> graph_;
  std::thread server_thread_;
};

// Light mode after the first seven start steps: no chain, no nodes, no P2P, no watchdog. Every
// failure before the server runs prints its line and ends with code 1.
[[noreturn]] void RunLightMode(const cmd::Options& opts, sigset_t signals) {
  constexpr std::string_view kLight = "Light";
  util::Result<cmd::LightRemotes> remotes = cmd::ChooseLightRemotes(opts, {});
  if (!remotes.ok()) {
    util::ConsolePrintf("%s\n", remotes.error().message());
    watchdog::ExitProcess(1);
  }
  util::ConsoleWrite(remotes->line);
  lightclient::RemoteClient* remote = remotes->client.get();
  if (util::Result<> ping = remote->Ping(); !ping.ok()) {
    util::ConsolePrintf("  ❌ %v\n", ping.error());
    watchdog::ExitProcess(1);
  }
  util::Result<std::string> version = remote->GetVersion();
  const std::string remote_version = version.ok() ? *version : std::string();
  util::ConsolePrintf("  ✅ Remote erreichbar (v%s)\n", remote_version);

  // The program's own server over a manager that never gets a node, reading the chain from the
  // remotes; it lives until the process ends.
  cmd::ProgramGraphOptions o;
  o.data_dir = opts.data;
  o.api_port = opts.port;
  // Wallet passwords and session tokens cross this server: TLS is honoured as in a full start.
  o.tls_cert = opts.tls_cert;
  o.tls_key = opts.tls_key;
  o.founder_pubkey_hex = config::Env()->founder_pubkey;
  o.remote = std::shared_ptr<lightclient::RemoteClient>(std::move(remotes->client));
  static std::unique_ptr<cmd::ProgramGraph> graph = cmd::ProgramGraph::Build(std::move(o));
  logging::Info(logging::kCatSystem, kLight, "Light-Mode aktiv — Remotes: %v (v%s)", remotes->bases,
                remote_version);
  watchdog::EnsurePortFree(opts.port, opts.data);
  util::ConsoleWrite(cmd::LightBox(opts.port, remote->PrimaryBase()));

  // The shutdown task holds only copies and ends the process itself, so nothing joins it.
  const std::string data_dir = opts.data;
  std::thread([signals, data_dir] {
    int sig = 0;
    sigset_t set = signals;
    sigwait(&set, &sig);
    logging::Info(logging::kCatSystem, "Light", "Shutdown-Signal empfangen");
    watchdog::RemovePIDFile(data_dir);
    watchdog::ExitProcess(0);  // closes the log
  }).detach();

  if (util::Result<> r = graph->server().Start();
      !r.ok() && !r.error().Is(api::Server::ErrServerClosed())) {
    logging::Fatal(logging::kCatSystem, kLight, "Server starten fehlgeschlagen: %v", r.error());
  }
  watchdog::ExitProcess(0);
}

[[noreturn]] void MainAfterServiceCheck(const std::string& program,
                                        const std::vector<std::string>& args) {
  // 1. Options.
  cmd::Options opts;
  opts.data = cmd::DefaultDataDir();
  cmd::FlagSet flags(program);
  cmd::DefineStartOptions(&flags, &opts);
  if (int code = HandleParse(flags.Parse(args), flags); code >= 0) watchdog::ExitProcess(code);

  // Shutdown signals are blocked before any thread starts, so only the shutdown thread's
  // sigwait receives them; one that arrives earlier waits for it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // A process started by an update's restart waits until the old one has gone, so the two
  // never hold the data folder or the ports at once.
  api::WaitForRestartedParent(&util::GetClock());
  // Update proposals need a founder key; a malformed setting must not silently fall back.
  if (!core::ParseFounderPublicKey(config::Env()->founder_pubkey).ok()) {
    util::ConsoleWrite("ZOVUDUV_FOUNDER_PUBKEY ungueltig (64 Hex-Zeichen erwartet)\n");
    watchdog::ExitProcess(1);
  }
  // A program file staged beside this one by an older updater is never started.
  if (auto exe = watchdog::RunningExecutable(); exe.ok()) ::unlink((*exe + ".new").c_str());

  // 2. Memory tuning: the reclaim target first, then the limit.
  const int reclaim = cmd::ReclaimPercent(Env(cmd::kReclaimPercentEnv));
  const int limit_mb = cmd::MemoryLimitMB(Env(cmd::kMemoryLimitEnv));

  // 3.-5. Banner, data directory, network phase.
  PrintBanner();
  if (auto r = util::MakeDirs(opts.data, 0755); !r.ok()) {
    util::ConsolePrintf("Fehler: Datenverzeichnis erstellen fehlgeschlagen: %v\n", r.error());
    watchdog::ExitProcess(1);
  }
  const config::Phase phase = cmd::EnterCurrentNetworkPhase();
  const std::optional<config::Phase> next = config::NextPhase();
  util::ConsolePrintf(
      "%s\n", cmd::PhaseLine(phase.name, phase.is_beta,
                             next ? std::optional<std::string_view>(next->name) : std::nullopt,
                             next ? next->start_utc : util::WallTime()));

  // 6. Log.
  if (auto r = logging::SetupGlobal(logging::kDebug, opts.data, true); !r.ok()) {
    util::ConsolePrintf("Warnung: Datei-Logging konnte nicht aktiviert werden: %v\n", r.error());
  }
  if (opts.log_json) logging::GlobalLogger().set_enable_json_log(true);
  logging::Info(logging::kCatSystem, kComponent, "Zovuduv v%s gestartet", config::BuildVersion());
  logging::Info(logging::kCatSystem, kComponent, "Datenverzeichnis: %s", opts.data);
  logging::Info(logging::kCatSystem, kComponent, "%s", config::FormatInstanceInfo(opts.port));
  StartMemoryTuning(limit_mb, reclaim);

  // 7. Crash-loop guard (may end the process with 42).
  watchdog::CheckCrashLoopRollback(opts.data);

  // 8. Light mode: only the wallet side of the API, against trusted remotes.
  if (cmd::WantsLightMode(opts)) RunLightMode(opts, signals);

  // 9.-11. Bootstrap list, manager, API server and its files.
  const std::vector<std::string> bootstrap = cmd::SplitBootstrap(opts.bootstrap);
  if (!opts.bootstrap.empty()) {
    logging::Info(logging::kCatP2P, kComponent, "Bootstrap-Peers: %v", bootstrap);
  }
  static ManagerSteps manager;  // lives until the process ends, like the tasks using it
  manager.BuildGraph(opts, bootstrap);

  // 12. Port guard, the one-instance lock, then the PID file: the file names the instance
  // that owns the data directory and its API port.
  watchdog::FreeAPIPort(opts.port, opts.data);
  pid_t holder = 0;
  auto lock = watchdog::AcquireDataDirLock(opts.data, watchdog::kLockWait, nullptr, &holder);
  if (!lock.ok()) {
    util::ConsolePrintf("%s\n", lock.error().message());
    watchdog::ExitProcess(1);
  }
  static watchdog::DataDirLock data_lock = std::move(*lock);
  const std::string pid_file = opts.data + "/" + std::string(watchdog::kPIDFile);
  watchdog::WritePIDFile(pid_file, ::getpid());

  // 13.-15. API server task, a moment for it to listen, the watchdog.
  manager.StartServer();
  util::GetClock().SleepFor(std::chrono::milliseconds(200), std::stop_token());
  static watchdog::Watchdog dog(
      watchdog::DefaultOptions(opts.port, !opts.tls_cert.empty() && !opts.tls_key.empty()));
  dog.Start();

  // 16. The shutdown thread.
  const std::string data_dir = opts.data;
  const std::string notify_socket = watchdog::NotifySocketFromEnv();
  std::thread shutdown([signals, data_dir, notify_socket] {
    int sig = 0;
    sigset_t set = signals;
    sigwait(&set, &sig);
    cmd::ShutdownSteps steps;
    steps.notify_stopping = [&] { watchdog::SdNotify(notify_socket, watchdog::kStopping); };
    steps.request_stop = [] {
      ruriro::DefaultTasks().RequestStop();
      // A request parked in a wait would hold the server's drain.
      manager.InterruptWaits();
    };
    steps.graceful_shutdown = [] { manager.GracefulShutdown(); };
    steps.stop_all = [] { manager.StopAll(); };
    steps.join = [] {
      dog.Stop();
      ruriro::DefaultTasks().Join();
    };
    steps.remove_pid_file = [&] { watchdog::RemovePIDFile(data_dir); };
    steps.end_process = [] { watchdog::ExitProcess(0); };
    cmd::RunShutdown(steps, &util::GetClock());
  });

  // 17. CPU benchmark.
  util::ConsoleWrite("\r  ⏳ Leistung wird beurteilt...");
  const cmd::BenchmarkResult bench = cmd::RunCPUBenchmark(&util::GetClock());
  util::ConsolePrintf("\r  ✅ CPU: %.1f MH/s | %d Kerne | %s | Empfehlung: %d Node(s)   \n",
                      bench.mhs, bench.cpus, bench.hardware.category, bench.hardware.advised_nodes);
  logging::Info(logging::kCatSystem, kComponent,
                "CPU-Benchmark: %.1f MH/s | %d Kerne | Kategorie: %s | Empfehlung: %d Node(s)",
                bench.mhs, bench.cpus, bench.hardware.category, bench.hardware.advised_nodes);
  manager.SetHardwareHint(bench);

  // 18.-23. Nodes, wallets, readiness, the start-up sync pipeline and vitals.
  const int restored = manager.RestoreNodes(opts.data);
  if (restored > 0) {
    logging::Info(logging::kCatManager, kComponent, "%d Node(s) wiederhergestellt", restored);
  }
  if (restored == 0 && config::GetSeedPosition()) manager.AutoCreateSeedValidators(opts.data);
  manager.UnlockRestoredWallets();
  manager.SetStartupReady();
  manager.StartSyncBootstrap();
  logging::Info(logging::kCatSystem, kComponent, "Startup abgeschlossen — System bereit");
  manager.StartVitalsLoop();

  // 24. The process ends through the shutdown thread or another exit.
  shutdown.join();
  watchdog::ExitProcess(0);
}

int Main(int argc, char** argv) {
  // A peer that closes its socket must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: large messages read on many threads must not stay resident.
  (void)util::GiveLargeBlocksBack();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program = argc > 0 ? argv[0] : "zovuduv";
  const cmd::Command command = args.empty() ? cmd::Command::kNone : cmd::CommandFor(args[0]);
  switch (command) {
    case cmd::Command::kNone:
      break;
    case cmd::Command::kWipeChain:
      return cmd::RunWipeChain(std::vector<std::string>(args.begin() + 1, args.end()));
    case cmd::Command::kExportChain: {
      cmd::ExportChainOptions o;
      cmd::FlagSet flags("export-chain");
      cmd::DefineExportChainOptions(&flags, &o);
      const std::vector<std::string> rest(args.begin() + 1, args.end());
      if (int code = HandleParse(flags.Parse(rest), flags); code >= 0) return code;
      return cmd::RunExportChain(o);
    }
    case cmd::Command::kRestoreBackup: {
      cmd::RestoreBackupOptions o;
      cmd::FlagSet flags("restore-backup");
      cmd::DefineRestoreBackupOptions(&flags, &o);
      const std::vector<std::string> rest(args.begin() + 1, args.end());
      if (int code = HandleParse(flags.Parse(rest), flags); code >= 0) return code;
      return cmd::RunRestoreBackup(o);
    }
    case cmd::Command::kInstallService: {
      cmd::InstallOptions o;
      cmd::FlagSet flags("install-service");
      cmd::DefineInstallOptions(&flags, &o);
      const std::vector<std::string> rest(args.begin() + 1, args.end());
      if (int code = HandleParse(flags.Parse(rest), flags); code >= 0) return code;
      watchdog::SystemdBackend backend;
      watchdog::InstallRequest req;
      req.port = o.port;
      req.p2p_port = o.p2p_port;
      req.data_dir = o.data;
      return watchdog::InstallService(req, &backend);
    }
    case cmd::Command::kUninstallService: {
      watchdog::SystemdBackend backend;
      return watchdog::UninstallService(&backend);
    }
  }
  // Not started by a service manager's own run protocol on this platform, and no older start
  // method to migrate: the ordinary start follows directly.
  MainAfterServiceCheck(program, args);
}

}  // namespace
}  // namespace zovuduv

int main(int argc, char** argv) { return zovuduv::Main(argc, argv); }
