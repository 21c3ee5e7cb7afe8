// The built program run as a process: command dispatch, start and shutdown with the service
// manager's notify socket, the one-instance lock, the crash-loop rollback and the service
// commands against a recording systemctl.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/routes.h"
#include "cmd/test_files.h"
#include "config/machine.h"
#include "core/update/test_proposals.h"
#include "httpclient/client.h"
#include "httpclient/test_certs.h"
#include "httpclient/test_server.h"
#include "testsupport/private_network.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "util/hex.h"
#include "util/sha256.h"
#include "watchdog/service.h"
#include "zovuduv_test_paths.h"

extern char** environ;

namespace zovuduv {
namespace {

using namespace std::chrono_literals;
using cmd::ReadOrEmpty;
using ::testing::HasSubstr;
using ::testing::Not;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A base port whose next two ports are free too, below the ephemeral range that FreePort draws
// from, so a test's nodes never take a port another running test was just given.
int FreePortRun(int count) {
  for (int base = 20000 + (::getpid() % 300) * 30; base < 32000; base += count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(base + i));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        break;
      }
      fds.push_back(fd);
    }
    const bool all = static_cast<int>(fds.size()) == count;
    for (int fd : fds) ::close(fd);
    if (all) return base;
  }
  return 0;
}

// An abstract datagram socket handed to the program as NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string name =
        "zovuduv-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    address_ = "@" + name;
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& address() const { return address_; }
  std::optional<std::string> Next(std::chrono::seconds wait = 20s) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count());
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  static inline int counter_ = 0;
  int fd_ = -1;
  std::string address_;
};

// A copy of the program in its own folder (so its default data folder, backup file and crash
// history are the test's), started with chosen arguments and environment.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    std::filesystem::copy_file(ZOVUDUV_BINARY, exe_);
    std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
  }
  ~ProgramTest() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  pid_t Spawn(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}, const std::string& tag = "a") {
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      if (env.count(key) == 0 && key != "NOTIFY_SOCKET" && key != "WATCHDOG_USEC") {
        envs.push_back(kv);
      }
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = Out(tag), err = Err(tag);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, exe_.c_str(), &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    running_.push_back(pid);
    return pid;
  }

  // The exit code, or -1 after `limit` (the process is then killed by the fixture).
  int Wait(pid_t pid, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(running_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  int Run(const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}) {
    return Wait(Spawn(args, env));
  }

  std::string Out(const std::string& tag = "a") { return dir_.File("out-" + tag); }
  std::string Err(const std::string& tag = "a") { return dir_.File("err-" + tag); }
  std::string Data() { return dir_.File("data"); }
  std::string Log() { return ReadOrEmpty(Data() + "/logs/zovuduv.log"); }

  testsupport::TempDir dir_{"program"};
  std::string exe_ = dir_.File("zovuduv");
  std::vector<pid_t> running_;
};

TEST_F(ProgramTest, DispatchAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // expected in standard error
    std::string out;  // expected in standard output
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of ", ""},
      {{"-port", "x"}, 2, "invalid value \"x\" for flag -port: parse error", ""},
      {{"-h"}, 0, "  -tls-key string\n", ""},
      {{"-data", Data(), "-remote-node", "http://127.0.0.1:1"},
       1,
       "",
       "  ❌ Remote-Node nicht erreichbar: "},
      {{"export-chain", "--data-dir", Data() + "/none"}, 1, "", "=== Zovuduv Chain-Export ===\n"},
      {{"export-chain", "--bogus"}, 2, "Usage of export-chain:", ""},
      {{"wipe-chain", "--data", Data() + "/none"}, 1, "", "Fehler: Datenverzeichnis \""},
      {{"install-service", "-bogus"}, 2, "Usage of install-service:", ""},
      {{"install-service", "-h"}, 0, "Datenverzeichnis (Standard: neben Binary)", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), c.code) << c.args[0];
    EXPECT_THAT(ReadOrEmpty(Err()), HasSubstr(c.err)) << c.args[0];
    EXPECT_THAT(ReadOrEmpty(Out()), HasSubstr(c.out)) << c.args[0];
  }
}

TEST_F(ProgramTest, StartsReportsReadyAndShutsDownOnTerminate) {
  NotifySocket notify;
  const int port = FreePort();
  const pid_t pid = Spawn({"-data", Data(), "-port", std::to_string(port), "-p2p-port",
                           std::to_string(FreePortRun(3)), "--log-json=false"},
                          {{"NOTIFY_SOCKET", notify.address()}, {"WATCHDOG_USEC", "20000000"}});
  ASSERT_EQ(notify.Next(), "READY=1");
  EXPECT_EQ(watchdog::ReadPIDFile(Data() + "/zovuduv.pid"), pid);
  // The start time beside the PID is what lets a later start's port guard tell this process
  // from another that got its PID after a crash.
  const std::optional<watchdog::PIDRecord> record =
      watchdog::ReadPIDRecord(Data() + "/zovuduv.pid");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->start_time, watchdog::ProcessStartTime(pid));
  // A terminate signal while the start is still going on runs the whole shutdown.
  ::kill(pid, SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_FALSE(util::FileExists(Data() + "/zovuduv.pid"));
  const std::string log = Log();
  size_t at = 0;
  for (const char* line : {"Zovuduv v0.30.22 gestartet", "Datenverzeichnis: ", "MachineID: ",
                           "Self-Watchdog + Systemd-Watchdog aktiv (Interval: 10s)",
                           "Shutdown-Signal empfangen...", "Auf Wiedersehen!"}) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_THAT(ReadOrEmpty(Out()), HasSubstr("Version: 0.30.22 | 1 ZIDE = 100.000.000 ZIVI"));
  EXPECT_THAT(ReadOrEmpty(Out()), HasSubstr("  📅 Netzwerk-Phase: "));
}

// A scraper on the same machine reads the running program's metrics without credentials.
TEST_F(ProgramTest, RunningProgramServesItsMetricsToLoopbackScrapers) {
  NotifySocket notify;
  const int port = FreePort();
  const pid_t pid = Spawn({"-data", Data(), "-port", std::to_string(port), "-p2p-port",
                           std::to_string(FreePortRun(3)), "--log-json=false"},
                          {{"NOTIFY_SOCKET", notify.address()}, {"WATCHDOG_USEC", "20000000"}});
  ASSERT_EQ(notify.Next(), "READY=1");
  auto client = httpclient::NewClient();
  ASSERT_TRUE(client.ok());
  httpclient::Request r;
  r.method = "GET";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  r.timeout = 5s;
  auto res = (*client)->Do(r);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("\nzovuduv_build_info{version=\"0.30.22\"} 1\n"));
  EXPECT_THAT(res->body, HasSubstr("\nzovuduv_light_mode 0\n"));
  EXPECT_THAT(res->body, HasSubstr("\nzovuduv_backup_enabled 0\n"));
  EXPECT_THAT(res->body, HasSubstr("# TYPE process_start_time_seconds gauge\n"));
  EXPECT_THAT(Log(), HasSubstr("Prometheus: GET http://localhost:" + std::to_string(port) +
                               "/metrics (Loopback oder API-Key/Session)"));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
}

// A stored ZIP archive of `entries`, as any ZIP writer may send it.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto put = [](std::string& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string zip, central;
  for (const auto& [name, data] : entries) {
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto size = static_cast<uint32_t>(data.size());
    const auto offset = static_cast<uint32_t>(zip.size());
    put(zip, 0x04034b50, 4);
    put(central, 0x02014b50, 4);
    put(central, 20, 2);
    for (std::string* b : {&zip, &central}) {
      put(*b, 20, 2);  // version needed
      put(*b, 0, 4);   // flags, stored
      put(*b, 0, 4);   // time, date
      put(*b, crc, 4);
      put(*b, size, 4);
      put(*b, size, 4);
      put(*b, static_cast<uint32_t>(name.size()), 2);
      put(*b, 0, 2);  // extra
    }
    put(central, 0, 6);  // comment, disk, internal attributes
    put(central, 0, 4);  // external attributes
    put(central, offset, 4);
    central += name;
    zip += name + data;
  }
  const auto cd_at = static_cast<uint32_t>(zip.size());
  zip += central;
  put(zip, 0x06054b50, 4);
  put(zip, 0, 4);
  put(zip, static_cast<uint32_t>(entries.size()), 2);
  put(zip, static_cast<uint32_t>(entries.size()), 2);
  put(zip, static_cast<uint32_t>(central.size()), 4);
  put(zip, cd_at, 4);
  put(zip, 0, 2);
  return zip;
}

// The running program answers the node archive, chain backup and wipe routes from its own
// manager: an uploaded archive lands in the data folder without starting a node and comes back
// in the export; a program without an archive node has no chain backup to run; a chain wipe
// starts on the program's own sync service.
TEST_F(ProgramTest, RunningProgramServesTheArchiveBackupAndWipeRoutes) {
  NotifySocket notify;
  const int port = FreePort();
  const std::string key = "archive-routes-test-key";
  Spawn({"-data", Data(), "-port", std::to_string(port), "-p2p-port",
         std::to_string(FreePortRun(3)), "--log-json=false"},
        {{"NOTIFY_SOCKET", notify.address()}, {"ZOVUDUV_API_KEY", key}});
  ASSERT_EQ(notify.Next(), "READY=1");
  auto client = httpclient::NewClient();
  ASSERT_TRUE(client.ok());
  auto call = [&](const std::string& method, const std::string& path, const std::string& body,
                  const std::string& type) {
    httpclient::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    r.headers = {{"X-API-Key", key}};
    if (!type.empty()) r.headers.push_back({"Content-Type", type});
    r.body = body;
    r.timeout = 10s;
    auto res = (*client)->Do(r);
    return res.ok() ? *res : httpclient::Response{};
  };
  const std::string zip =
      StoredZip({{"alpha/wallet.json", "{\"address\":\"zi0\"}"},
                 {"alpha/p2p_identity.key", "key"},
                 {"_backup_meta.json", "{\"format\":\"zovuduv-node-backup\"}"}});
  const std::string form =
      "--zb\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"n.zip\"\r\n\r\n" + zip +
      "\r\n--zb--\r\n";
  httpclient::Response r =
      call("POST", "/api/nodes/import-backup", form, "multipart/form-data; boundary=zb");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("\"restored\":[\"alpha\"]"));
  EXPECT_EQ(ReadOrEmpty(Data() + "/alpha/p2p_identity.key"), "key");
  r = call("GET", "/api/nodes/export-all", "", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("alpha/wallet.json"));
  EXPECT_THAT(r.body, HasSubstr("_backup_meta.json"));
  r = call("GET", "/api/nodes/export-status", "", "");
  EXPECT_THAT(r.body, HasSubstr("\"node_count\":0"));

  r = call("GET", "/api/backup/status", "", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("\"enabled\":false"));
  r = call("POST", "/api/backup/run", "{\"catch_up\":true}", "application/json");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("Chain-Backup nicht aktiviert (kein Archive-Node)"));
  EXPECT_EQ(call("GET", "/api/sync/progress", "", "").status, 200);
  r = call("POST", "/api/sync/wipe-chain", "{\"confirm\":\"WIPE_CHAIN_ONLY\"}", "application/json");
  EXPECT_EQ(r.status, 200) << r.body;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (Log().find("Emergency-Wipe: keine Nodes oder DataDir leer") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(Log(), HasSubstr("Emergency-Wipe: keine Nodes oder DataDir leer"));
  // The wipe kept the imported folder.
  EXPECT_EQ(ReadOrEmpty(Data() + "/alpha/p2p_identity.key"), "key");
}

TEST_F(ProgramTest, CapitalisedCommandWordIsAnOrdinaryStart) {
  // Options after the word are ignored, so the program starts with its default data folder and
  // ports: in a network of its own, where no other server holds them. The notify socket is
  // abstract, so it is made inside that network too.
  std::string why;
  const bool ran = testsupport::RunInPrivateNetwork(
      [&] {
        NotifySocket notify;
        const pid_t pid = Spawn({"Wipe-Chain", "-data", "/nonexistent/never"},
                                {{"NOTIFY_SOCKET", notify.address()}});
        ASSERT_EQ(notify.Next(), "READY=1");
        ::kill(pid, SIGINT);
        EXPECT_EQ(Wait(pid), 0);
      },
      &why);
  if (!ran) GTEST_SKIP() << why;
  EXPECT_THAT(Log(), HasSubstr("Datenverzeichnis: " + Data()));
  EXPECT_THAT(Log(), HasSubstr("Dashboard: http://:8080"));
  EXPECT_THAT(Log(), HasSubstr("Node-Manager erstellt (P2P-Basis-Port: 4001)"));
  EXPECT_THAT(Log(), HasSubstr("Auf Wiedersehen!"));
}

TEST_F(ProgramTest, SecondInstanceOnTheSameDataFolderIsRefused) {
  NotifySocket notify;
  const pid_t first = Spawn({"-data", Data(), "-port", std::to_string(FreePort()), "-p2p-port",
                             std::to_string(FreePortRun(3))},
                            {{"NOTIFY_SOCKET", notify.address()}}, "first");
  ASSERT_EQ(notify.Next(), "READY=1");
  EXPECT_EQ(Wait(Spawn({"-data", Data(), "-port", std::to_string(FreePort()), "-p2p-port",
                        std::to_string(FreePortRun(3))},
                       {}, "second")),
            1);
  EXPECT_THAT(ReadOrEmpty(Out("second")),
              HasSubstr("  ❌ Datenverzeichnis " + Data() +
                        " wird bereits von einem anderen Zovuduv-Prozess verwendet (PID " +
                        std::to_string(first) + ")"));
  // The running instance keeps its PID file and ends cleanly.
  EXPECT_EQ(watchdog::ReadPIDFile(Data() + "/zovuduv.pid"), first);
  ::kill(first, SIGTERM);
  EXPECT_EQ(Wait(first), 0);
  EXPECT_FALSE(util::FileExists(Data() + "/zovuduv.pid"));
}

TEST_F(ProgramTest, TakenAPIPortEndsTheStartWithCodeOne) {
  // A listening socket of this test: not our program, so the port guard leaves it alone.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  EXPECT_EQ(Run({"-data", Data(), "-port", std::to_string(port), "-p2p-port",
                 std::to_string(FreePortRun(3))}),
            1);
  ::close(fd);
  EXPECT_THAT(ReadOrEmpty(Out()) + Log(), HasSubstr("Server starten fehlgeschlagen: "));
}

TEST_F(ProgramTest, FreshSeedCreatesItsThreeValidators) {
  // This machine is the network's only seed when its own address is the seed list.
  const std::vector<std::string> ips = config::GetLocalIPs();
  if (ips.empty()) GTEST_SKIP() << "no non-loopback address to act as a seed host";
  NotifySocket notify;
  const pid_t pid =
      Spawn({"-data", Data(), "-port", std::to_string(FreePort()), "-p2p-port",
             std::to_string(FreePortRun(3))},
            {{"NOTIFY_SOCKET", notify.address()}, {"ZOVUDUV_SEED_HOSTS", ips.front()}});
  ASSERT_EQ(notify.Next(), "READY=1");
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (Log().find("Startup abgeschlossen") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Seed-Node ohne Nodes — erstelle 3 Validator-Nodes automatisch"));
  int created = 0;
  for (size_t at = 0; (at = log.find("erstellt (Rolle: validator)", at)) != std::string::npos;
       ++at) {
    ++created;
  }
  EXPECT_EQ(created, 3) << log;
  // Each validator has its folder with wallet and node.json; they come back on the next start.
  int folders = 0;
  for (const auto& e : std::filesystem::directory_iterator(Data())) {
    if (e.is_directory() && util::FileExists(e.path().string() + "/wallet.json") &&
        util::FileExists(e.path().string() + "/node.json")) {
      ++folders;
    }
  }
  EXPECT_EQ(folders, 3);
}

TEST_F(ProgramTest, CrashLoopRollsBackToTheBackupProgram) {
  ASSERT_TRUE(util::MakeDirs(Data()).ok());
  ASSERT_TRUE(util::WriteFileAtomic(exe_ + ".backup", "#!/bin/sh\nexit 0\n", 0755).ok());
  const std::string current = ReadOrEmpty(exe_);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string history;
  for (int64_t ago : {60, 45, 30, 15}) history += std::to_string(now - ago) + "\n";
  ASSERT_TRUE(util::WriteFileAtomic(Data() + "/startup_times.json", history).ok());
  EXPECT_EQ(Run({"-data", Data(), "-port", std::to_string(FreePort()), "-p2p-port",
                 std::to_string(FreePortRun(3))}),
            42);
  EXPECT_EQ(ReadOrEmpty(exe_), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(ReadOrEmpty(exe_ + ".backup"), current);
  EXPECT_FALSE(util::FileExists(Data() + "/startup_times.json"));
  EXPECT_THAT(Log(), HasSubstr("CRASH-LOOP ERKANNT: 5 Starts in 90 Sekunden!"));
}

// A program whose update is applied through its routes: the new file is installed, the old one
// kept as the backup, and the process ends with 42 into its replacement.
class UpdateRestartTest : public ProgramTest {
 protected:
  static constexpr const char* kKey = "update-restart-test-key";

  // Appended bytes leave an ELF program runnable; they carry the new version text.
  void SetUp() override {
    old_ = ReadOrEmpty(exe_);
    new_ = old_ + "\nzovuduv version 0.99.0\n";
    core::UpdateProposal p = core::testing::SignedProposal("0.99.0", new_);
    p.download_urls = {{"linux-amd64", source_.url("/zovuduv")}};
    ASSERT_TRUE(p.Sign(core::testing::kTestFounderSeed).ok());
    ASSERT_TRUE(util::MakeDirs(Data()).ok());
    ASSERT_TRUE(util::WriteFileAtomic(Data() + "/update_proposal.json", p.ToJson(2)).ok());
    auto c = httpclient::NewClient();
    ASSERT_TRUE(c.ok());
    client_ = std::move(*c);
  }

  std::map<std::string, std::string> Env() {
    return {{"ZOVUDUV_API_KEY", kKey},
            {"ZOVUDUV_FOUNDER_PUBKEY", util::HexEncode(core::testing::TestFounderKey().raw())},
            {"ZOVUDUV_SEED_HOSTS", "127.0.0.1"}};
  }
  std::vector<std::string> Args() {
    return {
        "-data", Data(), "-port", std::to_string(port_), "-p2p-port", std::to_string(p2p_port_)};
  }

  httpclient::Response Call(const std::string& method, const std::string& path,
                            std::chrono::seconds timeout = 5s) {
    httpclient::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.headers = {{"X-API-Key", kKey}};
    r.timeout = timeout;
    auto res = client_->Do(r);
    return res.ok() ? *res : httpclient::Response{};
  }
  // Waits until the updater reports `status`.
  bool WaitForUpdater(const std::string& status) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
      if (Call("GET", "/api/update/updater-status").body.find("\"status\":\"" + status + "\"") !=
          std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Downloads and applies the update; gives the exit code of the process.
  int ApplyAndWait(pid_t pid) {
    // The stored proposal is loaded when the nodes are restored, after the server is up.
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (Call("POST", "/api/update/download").status != 200) {
      if (std::chrono::steady_clock::now() > end) return -3;
      std::this_thread::sleep_for(50ms);
    }
    if (!WaitForUpdater("ready")) return -4;
    // The install hashes and copies the whole program file before it answers: under a
    // sanitizer on a busy machine that takes far longer than a status call.
    if (Call("POST", "/api/update/apply", 120s).status != 200) return -5;
    return Wait(pid, 90s);
  }

  httpclient::testing::ScriptServer source_{[this](int fd, const std::string&) {
    httpclient::testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                         std::to_string(new_.size()) + "\r\n\r\n" + new_);
  }};
  std::string old_, new_;
  int port_ = FreePort();
  int p2p_port_ = FreePortRun(3);
  std::unique_ptr<httpclient::Client> client_;
};

TEST_F(UpdateRestartTest, AppliedUpdateRestartsIntoTheNewProgram) {
  const pid_t pid = Spawn(Args(), Env());
  ASSERT_EQ(ApplyAndWait(pid), 42) << Log();
  EXPECT_TRUE(ReadOrEmpty(exe_) == new_);
  EXPECT_TRUE(ReadOrEmpty(exe_ + ".backup") == old_);
  std::string log = Log();
  size_t at = 0;
  for (const std::string& line : std::vector<std::string>{
           "Graceful Restart: Manuelles Update auf v0.99.0",
           "Graceful Restart: Stoppe alle Nodes...", "Graceful Restart: Alle Nodes gestoppt",
           "Graceful Restart: Port " + std::to_string(port_) + " freigegeben",
           std::string("Graceful Restart: Neustart wird eingeleitet..."),
           std::string("Neustart-Prozess gestartet")}) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  // The replacement runs the new file with the old arguments once the old process has gone,
  // and its start does not count towards a crash loop.
  std::optional<pid_t> next;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    next = watchdog::ReadPIDFile(Data() + "/zovuduv.pid");
    if (next && *next != pid && Call("GET", "/api/version").status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(next && *next != pid) << Log();
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*next) + "/exe").string(),
            exe_);
  const std::string cmdline = ReadOrEmpty("/proc/" + std::to_string(*next) + "/cmdline");
  EXPECT_THAT(cmdline, HasSubstr(std::string("-port") + '\0' + std::to_string(port_)));
  EXPECT_FALSE(util::FileExists(Data() + "/.graceful_exit"));
  EXPECT_FALSE(util::FileExists(Data() + "/startup_times.json"));
  ::kill(*next, SIGTERM);
  for (int i = 0; i < 600 && ::kill(*next, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(::kill(*next, 0), 0);
}

TEST_F(UpdateRestartTest, UnderSystemdTheServiceManagerRestartsIt) {
  const std::string units = dir_.File("units");
  ASSERT_TRUE(util::MakeDirs(units).ok());
  ASSERT_TRUE(util::WriteFileAtomic(units + "/zovuduv.service",
                                    "[Service]\nExecStart=" + watchdog::QuoteUnitArg(exe_, false) +
                                        " \"-data\"\nRestart=always\n")
                  .ok());
  std::map<std::string, std::string> env = Env();
  env["INVOCATION_ID"] = "0123";
  env["ZOVUDUV_SYSTEMD_UNIT_DIR"] = units;
  const pid_t pid = Spawn(Args(), env);
  ASSERT_EQ(ApplyAndWait(pid), 42) << Log();
  EXPECT_TRUE(ReadOrEmpty(exe_) == new_);
  EXPECT_THAT(Log(), HasSubstr("systemd: Dienst erkannt, beende Prozess (systemd startet neu)"));
  EXPECT_THAT(Log(), Not(HasSubstr("Neustart-Prozess gestartet")));
  // The marker tells the next start that this exit was requested.
  const std::string marker = ReadOrEmpty(Data() + "/.graceful_exit");
  EXPECT_FALSE(marker.empty());
  EXPECT_EQ(marker.find('\n'), std::string::npos);
}

TEST_F(ProgramTest, MalformedFounderKeyEndsTheStart) {
  EXPECT_EQ(Run({"-data", Data(), "-port", std::to_string(FreePort())},
                {{"ZOVUDUV_FOUNDER_PUBKEY", "abcd"}}),
            1);
  EXPECT_THAT(ReadOrEmpty(Out()),
              HasSubstr("ZOVUDUV_FOUNDER_PUBKEY ungueltig (64 Hex-Zeichen erwartet)"));
}

TEST_F(ProgramTest, ServiceCommandsDriveSystemctl) {
  const std::string units = dir_.File("units");
  const std::string bin = dir_.File("bin");
  ASSERT_TRUE(util::MakeDirs(units).ok());
  ASSERT_TRUE(util::MakeDirs(bin).ok());
  // Records each call's arguments, one per line, to show they arrive unsplit.
  ASSERT_TRUE(
      util::WriteFileAtomic(bin + "/systemctl",
                            "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" +
                                dir_.File("calls") + "'\necho >> '" + dir_.File("calls") + "'\n",
                            0755)
          .ok());
  const char* path = std::getenv("PATH");
  const std::map<std::string, std::string> env = {
      {"PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
      {"ZOVUDUV_SYSTEMD_UNIT_DIR", units}};
  const std::string data = dir_.File("data with blanks $HOME %i \"q\"");

  EXPECT_EQ(Run({"install-service", "-port", "9000", "--data", data}, env), 0);
  EXPECT_EQ(ReadOrEmpty(dir_.File("calls")),
            "[daemon-reload]\n[enable][zovuduv]\n[start][zovuduv]\n");
  const std::string unit = ReadOrEmpty(units + "/zovuduv.service");
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"" + exe_ +
                              "\" \"--port\" \"9000\" \"--p2p-port\" \"4001\" \"--data\" "
                              "\"" +
                              dir_.File("data with blanks $$HOME %%i \\\"q\\\"") + "\"\n"));
  EXPECT_THAT(unit, HasSubstr("Type=notify\n"));
  EXPECT_THAT(ReadOrEmpty(Out()),
              HasSubstr("  Zovuduv Service installiert (systemd)\n  Binary:  " + exe_));

  EXPECT_EQ(Run({"install-service"}, env), 1);
  EXPECT_THAT(ReadOrEmpty(Out()), HasSubstr("  Service existiert bereits. Deinstalliere zuerst:"));

  ::unlink(dir_.File("calls").c_str());
  EXPECT_EQ(Run({"uninstall-service"}, env), 0);
  EXPECT_EQ(ReadOrEmpty(dir_.File("calls")),
            "[stop][zovuduv]\n[disable][zovuduv]\n[daemon-reload]\n");
  EXPECT_FALSE(util::FileExists(units + "/zovuduv.service"));
  EXPECT_THAT(ReadOrEmpty(Out()), HasSubstr("  Zovuduv Service deinstalliert (systemd)"));

  EXPECT_EQ(Run({"uninstall-service"}, env), 0);
  EXPECT_THAT(ReadOrEmpty(Out()), HasSubstr("  Service nicht gefunden (bereits deinstalliert?)."));
}

// Light mode: the refusals before the server runs, each with its line and exit code 1.
TEST_F(ProgramTest, LightModeStartRefusals) {
  httpclient::testing::ScriptServer busy(
      httpclient::testing::Answer("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n"));
  const std::string busy_base = busy.url("");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out;
  };
  const Case cases[] = {
      {{"-remote-node", " , / ,//"},
       {},
       "  ❌ Light-Mode: --remote-node oder --discover-pv erforderlich\n"},
      {{"-discover-pv"},
       {{"ZOVUDUV_LIGHT_SEEDS", " "}, {"ZOVUDUV_SEED_HOSTS", ""}},
       "  ❌ --discover-pv: keine Discovery-Seeds (ZOVUDUV_LIGHT_SEEDS, --remote-node oder "
       "Seed-Hosts)\n"},
      {{"-discover-pv"},
       {{"ZOVUDUV_LIGHT_SEEDS", busy_base + "/"}, {"ZOVUDUV_SEED_HOSTS", ""}},
       "  ❌ PV-Discovery: keine Premium-HTTP-Basis aus Registry: registry " + busy_base +
           ": HTTP 503\n"},
      {{"-remote-node", "http://127.0.0.1:1/,http://127.0.0.1:2"},
       {},
       "  🔗 Verbinde mit Remote(s): [http://127.0.0.1:1 http://127.0.0.1:2]\n"
       "  ❌ Remote-Node nicht erreichbar: "},
      {{"-remote-node", busy_base}, {}, "  ❌ Remote-Node antwortet mit Status 503\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-data", Data(), "-port", std::to_string(FreePort())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Run(args, c.env), 1) << c.args.back();
    EXPECT_THAT(ReadOrEmpty(Out()), HasSubstr(c.out)) << c.args.back();
    EXPECT_FALSE(std::filesystem::exists(Data() + "/zovuduv.pid"));
  }
}

// A light process against one dead and one answering remote: it starts on the answering one,
// serves the wallet side in light mode without chain, P2P or watchdog, and a terminate signal
// ends it with code 0 and no PID file.
TEST_F(ProgramTest, LightModeServesAgainstTheAnsweringRemote) {
  httpclient::testing::ScriptServer full(httpclient::testing::Answer(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
      "Connection: close\r\n\r\n{\"version\":\"0.30.22\"}"));
  const int port = FreePort();
  const pid_t pid = Spawn({"-data", Data(), "-port", std::to_string(port), "-remote-node",
                           "http://127.0.0.1:1/ ," + full.url("/")},
                          {{"ZOVUDUV_API_KEY", std::string(40, 'k')}});
  const std::string box =
      "\n╔══════════════════════════════════════════════╗\n"
      "║  🟢 Zovuduv Light Wallet läuft!              ║\n"
      "║  📊 http://localhost:" +
      std::to_string(port) + std::string(24 - std::to_string(port).size(), ' ') + "║\n" +
      "║  🔗 Remote(s): http://127.0.0.1:1            ║\n"
      "║  💡 Nur Wallet — kein Mining/P2P             ║\n"
      "╚══════════════════════════════════════════════╝\n\n";
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (ReadOrEmpty(Out()).find("Nur Wallet") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string out = ReadOrEmpty(Out());
  EXPECT_THAT(out, HasSubstr("  ✅ Remote erreichbar (v0.30.22)\n"));
  EXPECT_THAT(out, HasSubstr(box));
  auto client = httpclient::NewClient();
  ASSERT_TRUE(client.ok());
  util::Result<httpclient::Response> status = util::Error("nie gefragt");
  for (int i = 0; i < 200; ++i) {
    status =
        (*client)->Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/api/system/status",
                       .headers = {{"X-API-Key", std::string(40, 'k')}}});
    if (status.ok()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_THAT(status->body, HasSubstr(R"("light_mode":true)"));
  EXPECT_THAT(status->body, HasSubstr(R"("remote_version":"0.30.22")"));
  // The light server is the program's server: every route answers, except the two profiling
  // pages that are not built and the dead-man switch a light node does not keep.
  const std::set<std::string_view> unanswered = {
      "/debug/pprof/profile",          "/debug/pprof/trace",
      "/api/wallet/totmann",           "/api/wallet/totmann/configure",
      "/api/wallet/totmann/heartbeat", "/api/wallet/totmann/claim"};
  for (const api::RouteEntry& r : api::RouteTable()) {
    if (unanswered.contains(r.path)) continue;
    const bool get = r.methods != api::Methods::kPost;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(r.path);
    if (r.path == "/api/update/serve-binary") url += "?platform=none";  // not the program itself
    util::Result<httpclient::Response> got = (*client)->Do(
        {.method = get ? "GET" : "POST",
         .url = url,
         .headers = {{"X-API-Key", std::string(40, 'k')}, {"Content-Type", "application/json"}},
         .body = get ? "" : "{}",
         .max_body = size_t{64} << 20});
    ASSERT_TRUE(got.ok()) << r.path << ": " << got.error().message();
    EXPECT_NE(got->status, 501) << r.path << ": " << got->body;
  }
  EXPECT_EQ(watchdog::ReadPIDFile(Data() + "/zovuduv.pid"), pid);
  EXPECT_FALSE(std::filesystem::exists(Data() + "/blocks.db"));
  EXPECT_THAT(Log(), HasSubstr("Light-Mode aktiv — Remotes: [http://127.0.0.1:1 " + full.url("") +
                               "] (v0.30.22)"));
  EXPECT_THAT(Log(), Not(HasSubstr("P2P-Host")));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_THAT(Log(), HasSubstr("Shutdown-Signal empfangen"));
  EXPECT_FALSE(std::filesystem::exists(Data() + "/zovuduv.pid"));
}

TEST_F(ProgramTest, LightModeOnATakenPortEndsWithCodeOne) {
  httpclient::testing::ScriptServer full(httpclient::testing::Answer(
      "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nConnection: close\r\n\r\n{\"version\":\"1.0\"}"));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(Run({"-data", Data(), "-port", std::to_string(ntohs(a.sin_port)), "-remote-node",
                 full.url("")}),
            1);
  ::close(fd);
  EXPECT_THAT(ReadOrEmpty(Out()) + Log(), HasSubstr("Server starten fehlgeschlagen: "));
}

// Light mode over TLS on both sides: an https remote is checked against the CAs of the process
// (here the test's own, through SSL_CERT_FILE), and the light server itself speaks HTTPS when
// both TLS options are given, since wallet passwords and session tokens cross it.
TEST_F(ProgramTest, LightModeSpeaksTlsWhereConfigured) {
  using httpclient::testing::Cert;
  using httpclient::testing::Key;
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  Cert ca = httpclient::testing::MakeCert(ca_key.get(), nullptr, nullptr, 1, "Test CA", nullptr);
  Cert leaf = httpclient::testing::MakeCert(leaf_key.get(), ca.get(), ca_key.get(), 2, "light",
                                            "IP:127.0.0.1,DNS:localhost");
  ASSERT_TRUE(
      util::WriteFileAtomic(dir_.File("ca.pem"), httpclient::testing::Pem(ca.get()), 0600).ok());
  ASSERT_TRUE(
      util::WriteFileAtomic(dir_.File("cert.pem"), httpclient::testing::Pem(leaf.get()), 0600)
          .ok());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* key_data = nullptr;
  const long key_len = BIO_get_mem_data(bio, &key_data);
  ASSERT_TRUE(util::WriteFileAtomic(dir_.File("key.pem"),
                                    std::string(key_data, static_cast<size_t>(key_len)), 0600)
                  .ok());
  BIO_free(bio);
  httpclient::testing::TlsServer remote(
      leaf.get(), leaf_key.get(),
      "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\n{\"version\":\"9.9.9\"}");

  // Without the test's CA the remote's certificate is refused.
  const std::string base = "https://127.0.0.1:" + std::to_string(remote.port());
  EXPECT_EQ(Run({"-data", Data(), "-port", std::to_string(FreePort()), "-remote-node", base}), 1);
  EXPECT_THAT(ReadOrEmpty(Out()), HasSubstr("  ❌ Remote-Node nicht erreichbar: "));

  const int port = FreePort();
  const pid_t pid = Spawn({"-data", Data(), "-port", std::to_string(port), "-remote-node", base,
                           "-tls-cert", dir_.File("cert.pem"), "-tls-key", dir_.File("key.pem")},
                          {{"SSL_CERT_FILE", dir_.File("ca.pem")}});
  httpclient::ClientOptions co;
  co.extra_ca_pem = httpclient::testing::Pem(ca.get());
  auto client = httpclient::NewClient(co);
  ASSERT_TRUE(client.ok());
  util::Result<httpclient::Response> https = util::Error("nie gefragt");
  for (int i = 0; i < 300 && !https.ok(); ++i) {
    std::this_thread::sleep_for(20ms);
    https = (*client)->Do({.url = "https://127.0.0.1:" + std::to_string(port) + "/api/version"});
  }
  ASSERT_TRUE(https.ok()) << https.error().message() << ReadOrEmpty(Out());
  EXPECT_EQ(https->status, 200);
  EXPECT_THAT(ReadOrEmpty(Out()), HasSubstr("  ✅ Remote erreichbar (v9.9.9)\n"));
  util::Result<httpclient::Response> plain =
      (*client)->Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/api/version"});
  EXPECT_TRUE(!plain.ok() || plain->status != 200);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
}

// A loopback server on a fixed address and port (inside a test's own network) that gives one
// answer to every request.
class FixedServer {
 public:
  FixedServer(const char* ip, int port, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip << ":" << port;
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        (void)httpclient::testing::ReadRequest(c);
        httpclient::testing::SendAll(c, answer_);
        ::close(c);
      }
    });
  }
  ~FixedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  std::string answer_;
  int fd_ = -1;
  std::thread thread_;
};

std::string Http200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// With discover-pv the registry's active premium validators become the remotes, always on the
// default API port, whatever port the light server itself listens on; the first of them is
// down, so the reachability check passes on the second.
TEST_F(ProgramTest, DiscoveredPremiumValidatorsServeALightStartOnAnotherPort) {
  std::string why;
  const bool ran = testsupport::RunInPrivateNetwork(
      [&] {
        FixedServer registry(
            "127.0.0.1", 18080,
            Http200(R"({"entries":[{"multiaddr":"/ip4/127.0.0.2/tcp/4001","active":true},)"
                    R"({"multiaddr":"/ip4/127.0.0.9/tcp/4001","active":false},)"
                    R"({"multiaddr":"/ip4/127.0.0.3/tcp/4001","active":true}]})"));
        FixedServer full("127.0.0.3", 8080, Http200(R"({"version":"0.30.22"})"));
        const pid_t pid =
            Spawn({"-data", Data(), "-port", "9090", "-discover-pv"},
                  {{"ZOVUDUV_LIGHT_SEEDS", "http://127.0.0.1:18080/"}, {"ZOVUDUV_SEED_HOSTS", ""}});
        auto client = httpclient::NewClient();
        ASSERT_TRUE(client.ok());
        util::Result<httpclient::Response> version = util::Error("nie gefragt");
        for (int i = 0; i < 300 && !version.ok(); ++i) {
          std::this_thread::sleep_for(20ms);
          version = (*client)->Do({.url = "http://127.0.0.1:9090/api/version"});
        }
        ASSERT_TRUE(version.ok()) << ReadOrEmpty(Out());
        EXPECT_EQ(version->status, 200);
        ::kill(pid, SIGTERM);
        EXPECT_EQ(Wait(pid), 0);
      },
      &why);
  if (!ran) GTEST_SKIP() << why;
  const std::string out = ReadOrEmpty(Out());
  EXPECT_THAT(out, HasSubstr("  🔗 Trusted Remotes (Premium, On-Chain-Registry): "
                             "[http://127.0.0.2:8080 http://127.0.0.3:8080]\n"));
  EXPECT_THAT(out, HasSubstr("  ✅ Remote erreichbar (v0.30.22)\n"));
  EXPECT_THAT(out, HasSubstr("║  📊 http://localhost:9090                    ║\n"));
}

}  // namespace
}  // namespace zovuduv
