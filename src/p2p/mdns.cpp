/*
 * Lets a host find peers on the local link and be found by them over multicast DNS. Start opens
 * one UDP socket, joins the group on the chosen interfaces and only then starts two tasks. The
 * query task multicasts a question on a timer; the receive task decodes each packet and either
 * answers it or turns it into peers for the callback. Both tasks and outside callers of Query
 * share the socket, so sends go through one mutex. Close signals the tasks, joins them and only
 * then closes the descriptors, because the receive task reads them without that mutex.
 */
#include "p2p/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "logging/logger.h"
#include "p2p/crypto.h"
#include "ruriro/tasks.h"
#include "util/format.h"
#include "util/sync.h"

namespace zovuduv::p2p::mdns {
namespace {

constexpr std::string_view kLogComponent = "mDNS";
constexpr std::string_view kDomain = "local";
// Asking PTR for this name lists the service types on the link (DNS-SD); Answer replies with the
// service name rather than an instance.
constexpr std::string_view kMetaQuery = "_services._dns-sd._udp.local";
constexpr std::string_view kDnsaddrKey = "dnsaddr=";
constexpr util::Nanos kSecondQueryDelay = std::chrono::seconds(1);
// RFC 6762 section 6: a record is multicast at most once a second per interface.
constexpr util::Nanos kMinMulticastGap = std::chrono::seconds(1);
constexpr uint32_t kLegacyMaxTtl = 10;  // RFC 6762 section 6.7
// Bounds the addresses collected from one response, before they are grouped by peer.
constexpr size_t kMaxFoundAddrs = 256;

// Reads errno, so call it directly after the failed call, before anything else can overwrite it.
util::Error SysError(std::string_view what) {
  return util::Error(util::Format("mdns: %s: %s", what, std::strerror(errno)));
}

std::string RandomPeerName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t raw[kPeerNameLength];
  if (!crypto::RandomBytes(raw).ok()) {
    // Only uniqueness matters; fall back to a weaker source rather than fail the start.
    std::random_device rd;
    for (uint8_t& b : raw) b = static_cast<uint8_t>(rd());
  }
  std::string name;
  // The minus one leaves out the terminating NUL, so the modulus is 36: byte 200 gives index 20,
  // which is 'u'. Since 256 is not a multiple of 36 the first four letters come up slightly more
  // often, which does not matter for a name that need only be unique.
  for (uint8_t b : raw) name.push_back(kAlphabet[b % (sizeof(kAlphabet) - 1)]);
  return name;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  // The size test comes first so that a string shorter than the prefix is refused instead of being
  // compared in part.
  return s.size() >= prefix.size() && NameEquals(s.substr(0, prefix.size()), prefix);
}

// An ip4/ip6 address component is first, a tcp or udp port follows.
bool Announceable(const Multiaddr& a) {
  const auto& c = a.components();
  if (c.size() < 2) return false;
  if (c[0].code != proto_code::kIp4 && c[0].code != proto_code::kIp6) return false;
  if (c[1].code != proto_code::kTcp && c[1].code != proto_code::kUdp) return false;
  // Matches fe80::/10: the first byte is 0xfe and the top two bits of the second are 10, so fe80
  // to febf are refused while fec0 passes.
  if (c[0].code == proto_code::kIp6 && c[0].value.size() == 16 && c[0].value[0] == 0xfe &&
      (c[0].value[1] & 0xc0) == 0x80) {
    return false;  // link-local needs a zone a multiaddr cannot carry
  }
  // Refuses the unspecified address, which tells a peer nothing about where to dial. An empty
  // value is refused too, as all_of is true for an empty range.
  return !std::all_of(c[0].value.begin(), c[0].value.end(), [](uint8_t b) { return b == 0; });
}

// Listen addresses with 0.0.0.0 / :: replaced by the interface addresses behind them.
std::vector<Multiaddr> AnnouncedAddrs(const std::vector<Multiaddr>& listen) {
  std::vector<Multiaddr> out;
  auto push = [&](Multiaddr m) {
    // Two wildcard listeners, or a wildcard and a concrete address, can expand to the same result,
    // so duplicates are dropped here and the order of first appearance is kept.
    if (Announceable(m) && std::find(out.begin(), out.end(), m) == out.end()) {
      out.push_back(std::move(m));
    }
  };
  ifaddrs* list = nullptr;
  bool have_list = false;
  for (const Multiaddr& a : listen) {
    const std::string text = a.ToString();
    int family = AF_UNSPEC;
    std::string_view rest;
    for (auto [prefix, f] : {std::pair{std::string_view("/ip4/0.0.0.0"), AF_INET},
                             std::pair{std::string_view("/ip6/::"), AF_INET6}}) {
      // The prefix must end the text or be followed by a slash. Without that, "/ip6/::1/tcp/4001"
      // would be taken for the wildcard "/ip6/::".
      if (text.starts_with(prefix) &&
          (text.size() == prefix.size() || text[prefix.size()] == '/')) {
        family = f;
        rest = std::string_view(text).substr(prefix.size());
      }
    }
    if (family == AF_UNSPEC) {
      push(a);
      continue;
    }
    // The interface list is fetched at the first wildcard and reused for later ones. If that
    // fails, this wildcard is skipped, but concrete addresses are still announced.
    if (!have_list) have_list = getifaddrs(&list) == 0;
    if (!have_list) continue;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // ifa_addr can be null for an interface without an address, so it is tested before the
      // family is read.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
      if ((i->ifa_flags & IFF_UP) == 0) continue;
      char buf[INET6_ADDRSTRLEN];
      const void* ip = family == AF_INET
                           ? static_cast<const void*>(
                                 &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                           : static_cast<const void*>(
                                 &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
      if (inet_ntop(family, ip, buf, sizeof buf) == nullptr) continue;
      const std::string expanded =
          std::string(family == AF_INET ? "/ip4/" : "/ip6/") + buf + std::string(rest);
      if (auto m = Multiaddr::Parse(expanded); m.ok()) push(std::move(*m));
    }
  }
  if (have_list) freeifaddrs(list);
  return out;
}

class ServiceImpl final : public Service {
 public:
  ServiceImpl(Host& host, Options options, PeerFoundHandler on_found)
      : host_(host),
        options_(std::move(options)),
        on_found_(std::move(on_found)),
        peer_name_(RandomPeerName()),
        service_fqdn_(options_.service_name + "." + std::string(kDomain)),
        instance_fqdn_(peer_name_ + "." + service_fqdn_),
        clock_(*options_.clock) {}
  ~ServiceImpl() override { Close(); }

  util::Result<> Open();
  void Run();

  const std::string& peer_name() const override { return peer_name_; }
  uint16_t port() const override { return port_; }
  void Query() override;
  void Close() override;

 private:
  void ReceiveLoop(std::stop_token stop);
  void QueryLoop(std::stop_token stop);
  void Handle(std::span<const uint8_t> packet, const sockaddr_in& from);
  void Answer(const Message& query, const sockaddr_in& from);
  void SendMulticast(std::span<const uint8_t> data);
  void SendTo(std::span<const uint8_t> data, const sockaddr_in& to);

  Host& host_;
  // Members are initialised in declaration order: service_fqdn_ and clock_ read options_, and
  // instance_fqdn_ reads peer_name_ and service_fqdn_. Keep each one below those it depends on.
  const Options options_;
  const PeerFoundHandler on_found_;
  const std::string peer_name_;
  const std::string service_fqdn_;
  const std::string instance_fqdn_;
  int fd_ = -1;  // closed under send_mu_, after the tasks are joined
  // An eventfd that Close writes to, so that the receive task leaves a poll that has no timeout.
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  in_addr group_{};
  std::vector<in_addr> interfaces_;  // joined; fixed after Open

  util::Clock& clock_;
  util::Mutex send_mu_;  // serialises IP_MULTICAST_IF changes and sends
  util::MonoTime last_multicast_ ZV_GUARDED_BY(send_mu_){};
  std::atomic<bool> closed_{false};
  ruriro::TaskGroup tasks_{&clock_};  // after clock_: loops back off on the owner's clock
};

// An error return may leave fd_ open; the destructor then releases it through Close, which copes
// with either descriptor still being -1. Must finish before Run, since the tasks read the
// descriptors, port_ and interfaces_.
util::Result<> ServiceImpl::Open() {
  if (inet_pton(AF_INET, options_.group.c_str(), &group_) != 1) {
    return util::Errorf("mdns: bad group address %q", options_.group);
  }
  std::vector<in_addr> wanted;
  if (options_.interfaces.empty()) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return SysError("getifaddrs");
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
      wanted.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    }
    freeifaddrs(list);
  } else {
    for (const std::string& text : options_.interfaces) {
      in_addr a{};
      if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return util::Errorf("mdns: bad interface address %q", text);
      }
      wanted.push_back(a);
    }
  }

  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return SysError("socket");
  const int one = 1, zero = 0, ttl = 255;
  // Other responders on this machine share the port.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in bind_addr{};
  bind_addr.sin_family = AF_INET;
  bind_addr.sin_port = htons(options_.port);
  // Binding to any address, not to the group, lets the same socket also receive unicast datagrams,
  // such as replies to a question sent with the unicast bit.
  bind_addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&bind_addr), sizeof bind_addr) != 0) {
    return SysError("bind");
  }
  // Reads back the port in use, which matters when options_.port is 0. From here on port_ is both
  // the destination of multicasts and the port that tells mDNS senders from legacy ones.
  socklen_t len = sizeof bind_addr;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bind_addr), &len) != 0) {
    return SysError("getsockname");
  }
  port_ = ntohs(bind_addr.sin_port);
  // Only the groups this socket joined, not those of every socket on the port.
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // Several nodes on one machine must hear each other.
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
  for (const in_addr& a : wanted) {
    ip_mreq mreq{};
    mreq.imr_multiaddr = group_;
    mreq.imr_interface = a;
    // A failed join only drops that address. On Linux a second address of an already joined
    // interface also fails here, so such an interface is listed, and sent to, once.
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) {
      interfaces_.push_back(a);
    } else {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a, buf, sizeof buf);
      logging::Debug(logging::kCatDiscovery, kLogComponent, "Gruppe auf %s nicht beigetreten: %s",
                     std::string_view(buf), std::string_view(std::strerror(errno)));
    }
  }
  if (interfaces_.empty()) return util::Error("mdns: no interface joined the multicast group");
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return SysError("eventfd");
  return util::Ok();
}

void ServiceImpl::Run() {
  tasks_.StartLoop([this](std::stop_token stop) { ReceiveLoop(stop); }, 0, "mdns-receive");
  tasks_.StartLoop([this](std::stop_token stop) { QueryLoop(stop); }, 0, "mdns-query");
}

void ServiceImpl::Close() {
  // The exchange lets exactly one caller do the shutdown, so an explicit Close followed by the
  // destructor does not close the descriptors twice.
  if (closed_.exchange(true)) return;
  tasks_.RequestStop();
  if (wake_fd_ >= 0) {
    // The stop request alone cannot interrupt poll. The counter is not read back, so wake_fd_
    // stays readable and the wake-up is not lost even if the receive task is busy in Handle at
    // this moment.
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
  // The receive task uses fd_ and wake_fd_ without a lock, so both must stay open until it has
  // ended. The mutex is taken only after the join, because a task may still need it to finish a
  // send.
  tasks_.Join();
  util::MutexLock lock(&send_mu_);  // a late Query() must not send on a closed socket
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  fd_ = wake_fd_ = -1;
}

void ServiceImpl::QueryLoop(std::stop_token stop) {
  // With the default interval of one minute, questions go out at about 0, 1 and 61 seconds, then
  // every minute. The early repeat covers a first packet lost on the link. A false result from
  // SleepFor ends the task.
  Query();
  if (!clock_.SleepFor(kSecondQueryDelay, stop)) return;
  Query();
  while (clock_.SleepFor(options_.query_interval, stop)) Query();
}

void ServiceImpl::Query() {
  // Only a shortcut: Close may begin right after this test. The check of fd_ under the mutex in
  // SendMulticast is what keeps a late question off a closed socket.
  if (closed_.load()) return;
  auto bytes = EncodeMessage(BuildQuery(service_fqdn_));
  if (bytes.ok()) SendMulticast(*bytes);
}

void ServiceImpl::ReceiveLoop(std::stop_token stop) {
  // The extra byte reveals oversized datagrams: recvfrom cuts them to the buffer, so a result of
  // kMaxMessageSize + 1 means the packet was over the limit.
  std::vector<uint8_t> buf(kMaxMessageSize + 1);
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logging::Warn(logging::kCatDiscovery, kLogComponent, "poll fehlgeschlagen: %s",
                    std::string_view(std::strerror(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_DONTWAIT is needed although poll reported data: the kernel may still discard the
    // datagram, and a blocking read would then not notice wake_fd_.
    const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 || static_cast<size_t>(n) > kMaxMessageSize) continue;  // oversized: dropped
    Handle(std::span(buf).first(static_cast<size_t>(n)), from);
  }
}

void ServiceImpl::Handle(std::span<const uint8_t> packet, const sockaddr_in& from) {
  auto msg = DecodeMessage(packet);
  if (!msg.ok()) return;
  // RFC 6762 section 18: other opcodes and non-zero response codes are ignored.
  if (msg->opcode() != 0 || msg->rcode() != 0) return;
  if (!msg->is_response()) {
    Answer(*msg, from);
    return;
  }
  for (const AddrInfo& info : PeersFromResponse(*msg, service_fqdn_, instance_fqdn_)) {
    // PeersFromResponse already leaves out this instance's name; this also leaves out records that
    // carry our own peer ID under another instance name.
    if (info.id == host_.id()) continue;
    if (on_found_) on_found_(info);
  }
}

void ServiceImpl::Answer(const Message& query, const sockaddr_in& from) {
  bool want_all = false, want_txt = false, want_meta = false, unicast = false;
  for (const Question& q : query.questions) {
    // In DNS the ANY class and the ANY type have the same number, 255, so the type constant serves
    // for the class here.
    if (q.qclass != kClassIn && q.qclass != kTypeAny) continue;
    const bool ptr = q.type == kTypePtr || q.type == kTypeAny;
    bool hit = false;
    if (ptr && NameEquals(q.name, service_fqdn_)) hit = want_all = true;
    if ((q.type == kTypeTxt || q.type == kTypeAny) && NameEquals(q.name, instance_fqdn_)) {
      hit = want_txt = true;
    }
    if (ptr && NameEquals(q.name, kMetaQuery)) hit = want_meta = true;
    // Only questions this node can answer count. One of them with the unicast bit turns the whole
    // reply into a unicast one.
    if (hit && q.unicast_response) unicast = true;
  }
  // With nothing to offer the node stays silent: in mDNS a question is not answered with an error.
  if (!want_all && !want_txt && !want_meta) return;

  Message resp;
  if (want_all || want_txt) {
    // The listen and interface addresses are read anew for each answer, so changes since the start
    // show up without a restart.
    resp = BuildResponse(service_fqdn_, instance_fqdn_, host_.id(),
                         AnnouncedAddrs(host_.ListenAddrs()), options_.ttl_seconds);
    if (!want_all) {  // only the TXT record was asked for
      // BuildResponse puts the PTR record in answers and the TXT record in additionals. Moving the
      // latter over discards the PTR and makes the TXT the direct answer.
      resp.answers = std::move(resp.additionals);
      resp.additionals.clear();
    }
  }
  if (want_meta) {
    ResourceRecord ptr;
    ptr.name = std::string(kMetaQuery);
    ptr.type = kTypePtr;
    ptr.ttl = options_.ttl_seconds;
    ptr.target = service_fqdn_;
    resp.answers.push_back(std::move(ptr));
  }
  // Needed when only the meta query matched, as BuildResponse has not run then. SendMulticast also
  // recognises a response by this flag and would not apply the rate limit without it.
  resp.flags = kFlagResponse | kFlagAuthoritative;

  // A legacy resolver (not sending from the mDNS port) expects a plain unicast DNS answer.
  const bool legacy = ntohs(from.sin_port) != port_;
  if (legacy) {
    // A plain DNS client matches a reply by its ID and question, so both are echoed. It also knows
    // nothing of the cache-flush bit, hence the reset below.
    resp.id = query.id;
    resp.questions = query.questions;
    for (auto* section : {&resp.answers, &resp.additionals}) {
      for (ResourceRecord& rr : *section) {
        rr.ttl = std::min(rr.ttl, kLegacyMaxTtl);
        rr.cache_flush = false;
      }
    }
  }
  auto bytes = EncodeMessage(resp);
  if (!bytes.ok()) return;
  if (legacy || unicast) {
    SendTo(*bytes, from);
  } else {
    SendMulticast(*bytes);
  }
}

void ServiceImpl::SendMulticast(std::span<const uint8_t> data) {
  util::MutexLock lock(&send_mu_);
  if (fd_ < 0) return;
  // Byte 2 is the high half of the flags that follow the two-byte ID, and its top bit marks a
  // response. Questions skip the limit.
  if (data.size() >= 4 && (data[2] & 0x80) != 0) {  // a response
    const util::MonoTime now = clock_.MonotonicNow();
    // A response inside the gap is dropped, not delayed: after one at 5.0 s, one at 5.4 s is lost
    // and one at 6.0 s goes out. The default MonoTime means nothing has been sent yet. One
    // timestamp covers all interfaces and all kinds of response.
    if (last_multicast_ != util::MonoTime() && now - last_multicast_ < kMinMulticastGap) return;
    last_multicast_ = now;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr = group_;
  for (const in_addr& a : interfaces_) {
    // The outgoing interface is a setting of the whole socket, so it is chosen anew before each
    // send, and the mutex must span both calls. A failure on one interface does not stop the
    // others.
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
    if (sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
      logging::Debug(logging::kCatDiscovery, kLogComponent, "Senden fehlgeschlagen: %s",
                     std::string_view(std::strerror(errno)));
    }
  }
}

void ServiceImpl::SendTo(std::span<const uint8_t> data, const sockaddr_in& to) {
  util::MutexLock lock(&send_mu_);
  // Close sets fd_ to -1 under the same mutex, so an open descriptor seen here stays open for the
  // send.
  if (fd_ < 0) return;
  (void)sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

Message BuildQuery(std::string_view service_fqdn) {
  Message m;
  m.questions.push_back({std::string(service_fqdn), kTypePtr, kClassIn, false});
  return m;
}

Message BuildResponse(std::string_view service_fqdn, std::string_view instance_fqdn,
                      const PeerId& self, const std::vector<Multiaddr>& addrs, uint32_t ttl) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  ResourceRecord ptr;
  ptr.name = std::string(service_fqdn);
  ptr.type = kTypePtr;
  ptr.ttl = ttl;
  ptr.target = std::string(instance_fqdn);
  m.answers.push_back(std::move(ptr));

  ResourceRecord txt;
  txt.name = std::string(instance_fqdn);
  txt.type = kTypeTxt;
  txt.cache_flush = true;  // a unique record (RFC 6762 section 10.2)
  txt.ttl = ttl;
  // Header, the PTR record and the TXT record's own fields, both names uncompressed.
  size_t size = 12 + (service_fqdn.size() + 2 + 10 + instance_fqdn.size() + 2) +
                (instance_fqdn.size() + 2 + 10);
  // An encoded name takes its text length plus 2, and the 10 covers type, class, TTL and data
  // length. For "_p2p._udp.local" (15) and its instance name (48) the size starts at 12 + 77 + 60
  // = 149.
  for (const Multiaddr& a : addrs) {
    std::string s = std::string(kDnsaddrKey) + a.WithPeerId(self).ToString();
    // The added 1 is the length byte before each TXT string. An address that does not fit is
    // skipped rather than ending the loop, so a shorter one after it can still go in.
    if (s.size() > kMaxTxtString || size + s.size() + 1 > kMaxMessageSize) continue;
    size += s.size() + 1;
    txt.txt.push_back(std::move(s));
  }
  m.additionals.push_back(std::move(txt));
  return m;
}

std::vector<AddrInfo> PeersFromResponse(const Message& msg, std::string_view service_fqdn,
                                        std::string_view own_instance) {
  std::vector<Multiaddr> found;
  for (const auto* section : {&msg.answers, &msg.additionals}) {
    for (const ResourceRecord& rr : *section) {
      if (rr.type != kTypeTxt || rr.rclass != kClassIn) continue;
      // "<one label>.<service>"
      if (rr.name.size() <= service_fqdn.size() + 1) continue;
      // The size test above keeps this subtraction from wrapping and leaves room for a label and a
      // dot. For "ab._p2p._udp.local" (18) and a service name of 15, cut is 3, the dot sits at
      // index 2 and the label is "ab".
      const size_t cut = rr.name.size() - service_fqdn.size();
      if (rr.name[cut - 1] != '.' ||
          !NameEquals(std::string_view(rr.name).substr(cut), service_fqdn)) {
        continue;
      }
      // A dot in the part before the service means more than one label, as in
      // "a.b._p2p._udp.local", which is not an instance name.
      if (std::string_view(rr.name).substr(0, cut - 1).find('.') != std::string_view::npos) {
        continue;
      }
      if (NameEquals(rr.name, own_instance)) continue;
      for (const std::string& s : rr.txt) {
        // Leaves only this record's strings; later records meet the same test at once, so the cap
        // holds for the whole message.
        if (found.size() >= kMaxFoundAddrs) break;
        if (!StartsWithNoCase(s, kDnsaddrKey)) continue;
        auto a = Multiaddr::Parse(std::string_view(s).substr(kDnsaddrKey.size()));
        // Addresses are grouped by peer ID next, so one without an ID is of no use. A string that
        // does not parse is skipped without spoiling the others.
        if (a.ok() && a->GetPeerId()) found.push_back(std::move(*a));
      }
    }
  }
  auto infos = AddrInfosFromMultiaddrs(found);
  if (!infos.ok()) return {};
  std::vector<AddrInfo> out;
  for (AddrInfo& i : *infos) {
    // Tested before the cap, so a peer without addresses does not use up one of the
    // kMaxPeersPerResponse places.
    if (i.addrs.empty()) continue;
    if (out.size() == kMaxPeersPerResponse) break;
    out.push_back(std::move(i));
  }
  return out;
}

util::Result<std::unique_ptr<Service>> Service::Start(Host& host, Options options,
                                                      PeerFoundHandler on_found) {
  if (options.service_name.empty()) return util::Error("mdns: empty service name");
  // The unique_ptr owns the object before Open runs, so a failed Open destroys it and releases
  // what was opened. The tasks start only after Open has succeeded.
  auto s = std::make_unique<ServiceImpl>(host, std::move(options), std::move(on_found));
  ZV_RETURN_IF_ERROR(s->Open());
  s->Run();
  return std::unique_ptr<Service>(std::move(s));
}

}  // namespace zovuduv::p2p::mdns
