#include "watchdog/watchdog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/test_certs.h"
#include "httpclient/test_server.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"
#include "util/sync.h"
#include "watchdog/notify.h"

namespace zovuduv::watchdog {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(KeepAliveIntervalTest, HalfTheServiceManagersTimeoutAtLeastFiveSeconds) {
  struct Case {
    std::optional<std::string_view> usec;
    util::Nanos want;
  };
  const Case cases[] = {
      {"20000000", 10s},   {"6000000", 5s},    {"120000000", 60s}, {"1", 5s},
      {"0", 30s},          {"-1", 30s},        {"x", 30s},         {"", 30s},
      {std::nullopt, 30s}, {"20000000 ", 30s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeepAliveInterval(c.usec), c.want) << c.usec.value_or("<unset>");
  }
}

// A datagram socket standing in for the service manager's notify socket.
class NotifyReceiver {
 public:
  // `abstract`: a name in the abstract namespace, given to the program as "@name".
  NotifyReceiver(const testsupport::TempDir& dir, bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    socklen_t len = 0;
    if (abstract) {
      const std::string name = "zovuduv-test-" + std::to_string(::getpid()) + "-" +
                               std::to_string(reinterpret_cast<uintptr_t>(this));
      a.sun_path[0] = '\0';
      std::memcpy(a.sun_path + 1, name.data(), name.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      address_ = "@" + name;
    } else {
      address_ = dir.File("notify.sock");
      std::memcpy(a.sun_path, address_.c_str(), address_.size() + 1);
      len = sizeof a;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
  }
  ~NotifyReceiver() { ::close(fd_); }
  const std::string& address() const { return address_; }

  // The next datagram within `wait`; nullopt when none came.
  std::optional<std::string> Next(std::chrono::milliseconds wait = 5s) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  std::optional<std::string> Pending() {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  std::string address_;
};

TEST(SdNotifyTest, ReachesPathAndAbstractSockets) {
  testsupport::TempDir dir("notify");
  for (bool abstract : {false, true}) {
    NotifyReceiver rx(dir, abstract);
    SdNotify(rx.address(), "READY=1");
    EXPECT_EQ(rx.Next(), "READY=1") << rx.address();
    ::unlink(dir.File("notify.sock").c_str());
  }
  // Nobody listening is no error.
  SdNotify(dir.File("missing.sock"), "READY=1");
  SdNotify("", "READY=1");
}

// Health answers scripted per check; each check is counted so tests can step the loops.
class ScriptedHealth {
 public:
  explicit ScriptedHealth(std::deque<bool> answers) : answers_(std::move(answers)) {}
  bool Check() {
    util::MutexLock l(&mu_);
    bool ok = answers_.empty() ? true : answers_.front();
    if (!answers_.empty()) answers_.pop_front();
    ++checks_;
    return ok;
  }
  int checks() {
    util::MutexLock l(&mu_);
    return checks_;
  }

 private:
  util::Mutex mu_;
  std::deque<bool> answers_ ZV_GUARDED_BY(mu_);
  int checks_ ZV_GUARDED_BY(mu_) = 0;
};

// Moves `clock` on in one-second steps while the loop sleeps, until `done()` holds; then waits
// until the loop is parked again (it has sent whatever follows its check). The loop is the
// clock's only sleeper, and nothing moves while it is busy.
void AdvanceUntil(util::FakeClock* clock, const std::function<bool()>& done) {
  while (!done()) {
    if (clock->sleepers() > 0) clock->Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  clock->WaitForSleepers(1);
}

TEST(WatchdogTest, ReadyFirstThenKeepAliveOnlyAfterHealthyChecks) {
  testsupport::TempDir dir("dog");
  NotifyReceiver rx(dir, /*abstract=*/true);
  util::FakeClock clock;
  ScriptedHealth health({true, false, true});
  WatchdogOptions o;
  o.health_url = "http://127.0.0.1:1/api/version";
  o.clock = &clock;
  o.check = [&](const std::string&, util::Nanos timeout) {
    EXPECT_EQ(timeout, kNotifyCheckTimeout);
    return health.Check();
  };
  o.notify_socket = rx.address();
  o.keep_alive = 10s;
  o.self_watchdog = false;
  util::ScopedConsoleCapture out;
  Watchdog dog(o);
  dog.Start();
  EXPECT_EQ(rx.Next(), "READY=1");
  EXPECT_THAT(out.text(), HasSubstr("Self-Watchdog + Systemd-Watchdog aktiv (Interval: 10s)"));

  AdvanceUntil(&clock, [&] { return health.checks() == 1; });
  EXPECT_EQ(rx.Pending(), "WATCHDOG=1");
  AdvanceUntil(&clock, [&] { return health.checks() == 2; });
  EXPECT_EQ(rx.Pending(), std::nullopt);
  EXPECT_THAT(out.text(), HasSubstr("Systemd-Watchdog: Health-Check fehlgeschlagen (1 in Folge)"));
  AdvanceUntil(&clock, [&] { return health.checks() == 3; });
  EXPECT_EQ(rx.Pending(), "WATCHDOG=1");
  EXPECT_THAT(out.text(), HasSubstr("Systemd-Watchdog: Health wiederhergestellt nach 1 Checks"));
  dog.Stop();
}

TEST(WatchdogTest, WithoutNotifySocketNothingIsSent) {
  util::FakeClock clock;
  WatchdogOptions o;
  o.clock = &clock;
  o.check = [](const std::string&, util::Nanos) { return true; };
  util::ScopedConsoleCapture out;
  Watchdog dog(o);
  dog.Start();
  EXPECT_THAT(out.text(), HasSubstr("Self-Watchdog aktiv (kein systemd erkannt)"));
}

// The self watchdog against a real API answering with scripted statuses.
class SelfWatchdogTest : public ::testing::Test {
 protected:
  // Runs the self watchdog against a server giving `statuses` in turn, for that many checks.
  void Run(std::vector<int> statuses) {
    std::atomic<size_t> next{0};
    httpclient::testing::ScriptServer server([&](int fd, const std::string&) {
      const size_t i = next.fetch_add(1);
      const int status = i < statuses.size() ? statuses[i] : 200;
      httpclient::testing::SendAll(
          fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n");
    });
    util::FakeClock clock;
    WatchdogOptions o;
    o.health_url = server.url("/api/version");
    o.clock = &clock;
    std::atomic<int> checks{0};
    o.check = [&](const std::string& url, util::Nanos timeout) {
      const bool ok = CheckHealth(url, timeout);
      ++checks;
      return ok;
    };
    o.exit = [&](int code) { exit_code_ = code; };
    Watchdog dog(o);
    dog.Start();
    const util::MonoTime start = clock.MonotonicNow();
    while (checks < static_cast<int>(statuses.size()) && exit_code_ < 0) {
      if (clock.sleepers() > 0) clock.Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    // The first check comes after the grace and one period, then one per period: never
    // earlier (the clock may have moved on a little further while a check was starting).
    EXPECT_GE(clock.MonotonicNow() - start,
              kSelfWatchdogGrace + kSelfWatchdogPeriod * static_cast<int>(statuses.size()));
    dog.Stop();
    EXPECT_EQ(server.requests().size(), statuses.size());
  }

  util::ScopedConsoleCapture out_;
  std::atomic<int> exit_code_{-1};
};

TEST_F(SelfWatchdogTest, FiveFailuresInARowEndTheProcess) {
  Run({500, 401, 500, 500, 500});
  EXPECT_EQ(exit_code_, 1);
  EXPECT_THAT(out_.text(), HasSubstr("Self-Watchdog: Health-Check fehlgeschlagen (5/5)"));
  EXPECT_THAT(out_.text(), HasSubstr("Self-Watchdog: 5 aufeinanderfolgende Fehlschlaege — "
                                     "Prozess wird beendet"));
}

TEST_F(SelfWatchdogTest, ASuccessResetsTheCount) {
  Run({500, 500, 500, 500, 200, 500, 500, 500, 500});
  EXPECT_EQ(exit_code_, -1);
  EXPECT_THAT(out_.text(),
              HasSubstr("Self-Watchdog: Health wiederhergestellt nach 4 Fehlschlaegen"));
  EXPECT_THAT(out_.text(), Not(HasSubstr("(5/5)")));
}

// --- HTTPS health check against a self-signed server certificate.

// A loopback HTTPS API answering every health check with `status`, under a self-signed
// certificate for a public host name, as an operator's API server would carry.
class TlsApi {
 public:
  explicit TlsApi(int status)
      : key_(EVP_EC_gen("P-256")),
        cert_(httpclient::testing::MakeCert(key_.get(), nullptr, nullptr, 7, "node.example",
                                            nullptr)),
        server_(cert_.get(), key_.get(),
                "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n") {}
  int port() const { return server_.port(); }

 private:
  httpclient::testing::Key key_;
  httpclient::testing::Cert cert_;
  httpclient::testing::TlsServer server_;
};

TEST(HealthCheckTest, SpeaksTLSToItsOwnLoopbackServer) {
  TlsApi ok(200);
  EXPECT_EQ(HealthURL(ok.port(), true),
            "https://127.0.0.1:" + std::to_string(ok.port()) + "/api/version");
  EXPECT_TRUE(CheckHealth(HealthURL(ok.port(), true), 5s));
  // Plain HTTP to a TLS server gets no 200, which is why the scheme follows the server.
  EXPECT_FALSE(CheckHealth(HealthURL(ok.port(), false), 5s));
  // Only loopback addresses skip the check: a host name is still verified.
  EXPECT_FALSE(CheckHealth("https://localhost:" + std::to_string(ok.port()) + "/api/version", 5s));
  TlsApi failing(500);
  EXPECT_FALSE(CheckHealth(HealthURL(failing.port(), true), 5s));
}

TEST(HealthCheckTest, PlainAnswersOtherThan200AreFailures) {
  for (int status : {200, 204, 401, 500}) {
    httpclient::testing::ScriptServer server(httpclient::testing::Answer(
        "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(CheckHealth(server.url("/api/version"), 5s), status == 200) << status;
  }
  int unused = 0;
  {
    httpclient::testing::ScriptServer gone(httpclient::testing::Answer(""));
    unused = gone.port();
  }
  EXPECT_FALSE(CheckHealth(HealthURL(unused, false), 5s));
}

}  // namespace
}  // namespace zovuduv::watchdog
