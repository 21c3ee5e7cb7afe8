/*
 * Runs up to two periodic health checks against the program's own HTTP endpoint. Start launches a
 * loop that ends the process after repeated failures and, if a notify socket is known, a second
 * one that pings the service manager after each successful check. Each loop counts its failures in
 * a local variable, so the two share just the options and the clock.
 */
#include "watchdog/watchdog.h"

#include <cstdlib>

#include "httpclient/client.h"
#include "logging/logger.h"
#include "util/format.h"
#include "watchdog/guards.h"
#include "watchdog/notify.h"

namespace zovuduv::watchdog {
namespace {

constexpr std::string_view kWatchdogComponent = "Watchdog";

}  // namespace

std::string HealthURL(int port, bool tls) {
  return util::Format("%s://127.0.0.1:%d/api/version", tls ? "https" : "http", port);
}

bool CheckHealth(const std::string& url, util::Nanos timeout) {
  httpclient::ClientOptions opts;
  opts.unverified_loopback = true;
  auto client = httpclient::NewClient(std::move(opts));
  // Failing to build a client counts as unhealthy, like a failed request or a status other than
  // 200.
  if (!client.ok()) return false;
  // The body is not looked at; a small cap keeps a broken answer cheap.
  auto r = (*client)->Get(url, timeout, 64 * 1024);
  return r.ok() && r->status == 200;
}

WatchdogOptions DefaultOptions(int port, bool tls) {
  WatchdogOptions o;
  o.health_url = HealthURL(port, tls);
  o.notify_socket = NotifySocketFromEnv();
  const char* usec = std::getenv("WATCHDOG_USEC");
  o.keep_alive =
      KeepAliveInterval(usec != nullptr ? std::optional<std::string_view>(usec) : std::nullopt);
  return o;
}

Watchdog::Watchdog(WatchdogOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &util::GetClock()),
      tasks_(clock_) {}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Stop() {
  // The request must come before Join, because the loops otherwise keep sleeping and checking and
  // Join would not return.
  tasks_.RequestStop();
  tasks_.Join();
}

// A check supplied in the options replaces the HTTP request for both loops.
bool Watchdog::Check(util::Nanos timeout) const {
  return options_.check ? options_.check(options_.health_url, timeout)
                        : CheckHealth(options_.health_url, timeout);
}

void Watchdog::Start() {
  if (options_.self_watchdog) {
    tasks_.StartTask([this](std::stop_token stop) { SelfLoop(stop); }, "self-watchdog");
  }
  if (options_.notify_socket.empty()) {
    logging::Info(logging::kCatSystem, kWatchdogComponent,
                  "Self-Watchdog aktiv (kein systemd erkannt)");
    return;
  }
  logging::Info(logging::kCatSystem, kWatchdogComponent,
                "Self-Watchdog + Systemd-Watchdog aktiv (Interval: %v)", options_.keep_alive);
  // READY=1 completes the start of a Type=notify unit, so it goes out at once instead of after the
  // first keep-alive interval.
  SdNotify(options_.notify_socket, kReady);
  tasks_.StartTask([this](std::stop_token stop) { NotifyLoop(stop); }, "systemd-watchdog");
}

void Watchdog::SelfLoop(std::stop_token stop) {
  // SleepFor gives false once a stop is requested, so a stop during the grace period ends the loop
  // before any check.
  if (!clock_->SleepFor(kSelfWatchdogGrace, stop)) return;
  int failures = 0;
  while (clock_->SleepFor(kSelfWatchdogPeriod, stop)) {
    if (Check(kSelfCheckTimeout)) {
      if (failures > 0) {
        logging::Info(logging::kCatSystem, kWatchdogComponent,
                      "Self-Watchdog: Health wiederhergestellt nach %d Fehlschlaegen", failures);
      }
      // One success clears the count, so only consecutive failures lead to the exit.
      failures = 0;
      continue;
    }
    ++failures;
    logging::Warn(logging::kCatSystem, kWatchdogComponent,
                  "Self-Watchdog: Health-Check fehlgeschlagen (%d/%d)", failures,
                  kSelfWatchdogMaxFailures);
    if (failures >= kSelfWatchdogMaxFailures) {
      logging::Error(logging::kCatSystem, kWatchdogComponent,
                     "Self-Watchdog: %d aufeinanderfolgende Fehlschlaege — Prozess wird beendet "
                     "(Restart durch systemd/launchd)",
                     failures);
      if (options_.exit) {
        options_.exit(kSelfWatchdogExitCode);
        // A supplied exit function may return, so the loop has to be left here.
        return;
      }
      ExitProcess(kSelfWatchdogExitCode);
    }
  }
}

void Watchdog::NotifyLoop(std::stop_token stop) {
  int failures = 0;
  while (clock_->SleepFor(options_.keep_alive, stop)) {
    if (!Check(kNotifyCheckTimeout)) {
      ++failures;
      logging::Warn(logging::kCatSystem, kWatchdogComponent,
                    "Systemd-Watchdog: Health-Check fehlgeschlagen (%d in Folge)", failures);
      // No ping is sent after a failed check. If they stay away past the unit's watchdog limit,
      // systemd ends the service, and Restart=always brings it back.
      continue;
    }
    SdNotify(options_.notify_socket, kWatchdogAlive);
    if (failures > 0) {
      logging::Info(logging::kCatSystem, kWatchdogComponent,
                    "Systemd-Watchdog: Health wiederhergestellt nach %d Checks", failures);
    }
    failures = 0;
  }
}

}  // namespace zovuduv::watchdog
