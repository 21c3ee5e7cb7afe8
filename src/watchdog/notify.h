// Service-manager notification: the datagrams a supervisor such as systemd reads on the socket
// it names in NOTIFY_SOCKET ("READY=1", "WATCHDOG=1", "STOPPING=1").
//
// Thread-safety: pure functions and stateless sends; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace zovuduv::watchdog {

inline constexpr std::string_view kReady = "READY=1";
inline constexpr std::string_view kWatchdogAlive = "WATCHDOG=1";
inline constexpr std::string_view kStopping = "STOPPING=1";

inline constexpr util::Nanos kDefaultKeepAlive = std::chrono::seconds(30);
inline constexpr util::Nanos kMinKeepAlive = std::chrono::seconds(5);

// Sends `text` as one datagram to the AF_UNIX datagram socket `socket_path` on a fresh socket
// that is closed right after. A leading "@" names an abstract socket (the "@" stands for the
// leading NUL byte). Every error is ignored: a missing socket only means nobody listens.
void SdNotify(const std::string& socket_path, std::string_view text);

// NOTIFY_SOCKET of the process environment; empty when unset.
std::string NotifySocketFromEnv();

// The keep-alive interval for a WATCHDOG_USEC value: half of a positive microsecond count, at
// least 5 s; 30 s when the value is missing, zero, negative or not an integer.
util::Nanos KeepAliveInterval(std::optional<std::string_view> watchdog_usec);

}  // namespace zovuduv::watchdog
