// The process watchdog: the program asks its own API for its version at a fixed pace and ends
// itself after five failed checks in a row, so that its supervisor starts it afresh; under a
// service manager with a notify socket it reports readiness once and sends a keep-alive after
// every healthy check, so a hung process is restarted by the manager too.
//
//   watchdog::Watchdog dog(watchdog::DefaultOptions(port, tls));
//   dog.Start();   // logs, sends READY=1, starts the loops
//   ...
//   dog.Stop();    // at shutdown: stops and joins both loops
//
// Self watchdog: waits 120 s, then checks every 30 s (10-s request limit); the fifth failure in
// a row ends the process with exit code 1. Notify loop: checks every keep-alive interval (5-s
// request limit); healthy sends "WATCHDOG=1", unhealthy sends nothing. All waits use the
// options' clock, so tests drive the loops with a FakeClock.
//
// Thread-safety: Start and Stop are called by the owner's thread; the loops share nothing but
// the immutable options.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ruriro/tasks.h"
#include "util/clock.h"

namespace zovuduv::watchdog {

inline constexpr int kSelfWatchdogMaxFailures = 5;
inline constexpr int kSelfWatchdogExitCode = 1;
inline constexpr util::Nanos kSelfWatchdogGrace = std::chrono::seconds(120);
inline constexpr util::Nanos kSelfWatchdogPeriod = std::chrono::seconds(30);
inline constexpr util::Nanos kSelfCheckTimeout = std::chrono::seconds(10);
inline constexpr util::Nanos kNotifyCheckTimeout = std::chrono::seconds(5);

// "http://127.0.0.1:%d/api/version"; "https://..." when the API server runs HTTPS.
std::string HealthURL(int port, bool tls);

// True when a GET of `url` answers with status 200 within `timeout`. HTTPS to a loopback
// address is spoken without certificate verification: the server's certificate names its
// public host, never 127.0.0.1.
bool CheckHealth(const std::string& url, util::Nanos timeout);

struct WatchdogOptions {
  std::string health_url;
  util::Clock* clock = nullptr;  // null: the process clock
  // The health check; null: CheckHealth.
  std::function<bool(const std::string& url, util::Nanos timeout)> check;
  // Ends the process; null: ExitProcess. A test's version returns and the loop ends.
  std::function<void(int code)> exit;
  // Empty: no service manager, only the self watchdog runs.
  std::string notify_socket;
  util::Nanos keep_alive = std::chrono::seconds(30);
  // Off while the process has no API server to ask (the self watchdog would end it).
  bool self_watchdog = true;
};

// Options from the environment: NOTIFY_SOCKET and WATCHDOG_USEC.
WatchdogOptions DefaultOptions(int port, bool tls);

class Watchdog {
 public:
  explicit Watchdog(WatchdogOptions options);
  // Stops and joins the loops.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Logs which watchdogs run, sends "READY=1" when a notify socket is set and starts the
  // loops; returns at once. Call once.
  void Start();
  void Stop();

 private:
  void SelfLoop(std::stop_token stop);
  void NotifyLoop(std::stop_token stop);
  bool Check(util::Nanos timeout) const;

  const WatchdogOptions options_;
  util::Clock* const clock_;
  ruriro::TaskGroup tasks_;
};

}  // namespace zovuduv::watchdog
