// Local peer discovery over multicast DNS (libp2p mDNS discovery protocol, RFC 6762,
// RFC 6763).
//
// Every node picks a random peer name (32 lower-case letters and digits) at start. It asks
// the link for "<service>.local" PTR at start, one second later and then every
// `query_interval`, and answers such questions (its own included, so that others learn of
// it passively) with
//
//   answer:     <service>.local PTR <peer-name>.<service>.local
//   additional: <peer-name>.<service>.local TXT "dnsaddr=<multiaddr>/p2p/<peer-id>" ...
//
// The service defaults to "_p2p._udp" as libp2p does; a network of its own
// uses a name of its own, so that its nodes only find each other. Answers from other peers
// are reported through the PeerFoundHandler, once per answer (the handler should be cheap
// and idempotent, e.g. dial unless connected). Questions with the unicast-response bit, and
// legacy questions from a port other than the mDNS port, are answered by unicast.
//
// IPv4 only: the group 224.0.0.251 on port 5353, joined on every up, multicast-capable
// interface or on the ones given. Received packets go through the strict decoder of
// mdns_message.h; anything it refuses is dropped.
//
// Threads: a receive task and a query task of the service's own task group; the handler
// runs on the receive task. Ownership: the Host must outlive the Service.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/host.h"
#include "p2p/mdns_message.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::p2p::mdns {

inline constexpr std::string_view kDefaultServiceName = "_p2p._udp";
inline constexpr size_t kPeerNameLength = 32;
inline constexpr size_t kMaxPeersPerResponse = 16;

struct Options {
  std::string service_name = std::string(kDefaultServiceName);
  std::string group = "224.0.0.251";
  uint16_t port = 5353;  // 0 binds an ephemeral port (tests)
  // IPv4 addresses of the interfaces to use; empty: every up, multicast-capable one.
  std::vector<std::string> interfaces;
  util::Nanos query_interval = std::chrono::minutes(1);
  uint32_t ttl_seconds = 120;
  // The query schedule and the multicast rate limit run on it. Not owned; it must outlive
  // the service.
  util::Clock* clock = &util::GetClock();
};

using PeerFoundHandler = std::function<void(const AddrInfo&)>;

class Service {
 public:
  // Opens the socket, joins the group and starts querying.
  // Errors: the socket cannot be bound, no interface could join the group.
  static util::Result<std::unique_ptr<Service>> Start(Host& host, Options options,
                                                      PeerFoundHandler on_found);
  virtual ~Service() = default;

  virtual const std::string& peer_name() const = 0;
  // The UDP port bound (differs from options.port when that was 0).
  virtual uint16_t port() const = 0;
  // Sends a question now, besides the periodic ones.
  virtual void Query() = 0;
  // Stops both tasks and closes the socket. Idempotent; the destructor calls it.
  virtual void Close() = 0;
};

// The building blocks, for tests and fuzzing.

// "<service>.local" PTR.
Message BuildQuery(std::string_view service_fqdn);
// The answer described at the top, with as many dnsaddr strings as fit (each at most 255
// bytes, the whole message at most kMaxMessageSize).
Message BuildResponse(std::string_view service_fqdn, std::string_view instance_fqdn,
                      const PeerId& self, const std::vector<Multiaddr>& addrs, uint32_t ttl);
// The peers a response announces for `service_fqdn`: TXT records of instances
// "<name>.<service_fqdn>" other than `own_instance` (in the answer or additional section),
// their dnsaddr strings parsed, grouped by peer ID; at most kMaxPeersPerResponse peers.
std::vector<AddrInfo> PeersFromResponse(const Message& msg, std::string_view service_fqdn,
                                        std::string_view own_instance);

}  // namespace zovuduv::p2p::mdns
