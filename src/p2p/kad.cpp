// Locks: Shared::mu, a lookup's own mutex and adv_mu_ are never held while waiting on the
// network. A lookup's mutex may be held while reading the host's peer store and connection
// state, and Shared::mu while resetting streams; neither calls back into the DHT. The routing
// table and provider store lock internally and call nothing.
#include "p2p/kad.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <unordered_set>

#include "logging/logger.h"
#include "p2p/crypto.h"
#include "p2p/internal/wait.h"
#include "p2p/kad_providers.h"
#include "ruriro/tasks.h"
#include "util/format.h"
#include "util/sync.h"

namespace zovuduv::p2p::kad {
namespace {

// Runs a node of a Kademlia-style distributed hash table on a Host: it finds the peers nearest to
// a key, publishes and finds provider records, and answers such requests from others while in
// server mode. Searches go through Lookup, which asks peers in parallel through Request and feeds
// the answers into its candidates, the peer store and the routing table. The table gains peers
// that answered a request, in a lookup or when a probe loop tests a newly connected peer. Host
// callbacks and stream handlers share one state object, whose closed flag and handler count let
// Close wind down in order.
constexpr std::string_view kLogComponent = "DHT";
constexpr util::Nanos kInboundIdleTimeout = std::chrono::minutes(1);
constexpr util::Nanos kFirstAdvertiseRetry = std::chrono::seconds(5);
constexpr util::Nanos kMaxAdvertiseRetry = std::chrono::minutes(5);
constexpr size_t kProbeWorkers = 2;
constexpr size_t kProvideWorkers = 4;
// Tries to find a random key of a given common prefix length; 2^(cpl+1) expected.
constexpr int kMaxRandomKeyTries = 1 << 20;

// Runs fn(0..n-1) on up to `workers` threads (the caller being one) and waits for all.
void ParallelFor(size_t n, size_t workers, const std::function<void(size_t)>& fn) {
  // Threads draw indices from one shared counter, so a slow call holds up just its own thread.
  // With n = 5 and workers = 4, three tasks start and the caller is the fourth; with n = 0 no task
  // starts and run returns at once.
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  ruriro::TaskGroup group;
  for (size_t w = 1; w < std::min(workers, n); ++w) group.StartTask(run, "kad-worker");
  run();
  // The tasks use next and fn by reference, so they must end before this frame does.
  group.Join();
}

bool IsUnspecified(const Multiaddr& a) {
  for (const MultiaddrComponent& c : a.components()) {
    if (c.code == proto_code::kIp4 || c.code == proto_code::kIp6) {
      return std::all_of(c.value.begin(), c.value.end(), [](uint8_t b) { return b == 0; });
    }
  }
  return false;
}

// Keeps the first addresses in their order. Unwanted ones have to be erased beforehand, or they
// use up places.
std::vector<Multiaddr> Truncated(std::vector<Multiaddr> addrs) {
  if (addrs.size() > kMaxAddrsPerPeer) addrs.resize(kMaxAddrsPerPeer);
  return addrs;
}

// Lookups block the calling thread and borrow helpers from ParallelFor; probing, cleanup, refresh
// and repeated advertising run in tasks_. Both kinds of work use the host by reference, so the
// host has to outlive this object.
class DhtImpl final : public Dht {
 public:
  DhtImpl(Host& host, DhtOptions options)
      : host_(host),
        options_(std::move(options)),
        clock_(*options_.clock),
        protocol_(ProtocolId(options_.protocol_prefix)),
        table_(host.id(), options_.bucket_size),
        providers_(ProviderStoreOptions{options_.provider_ttl, options_.max_provider_keys,
                                        options_.max_providers_per_key,
                                        options_.max_keys_per_provider}),
        mode_(options_.mode) {}
  // Close returns at its first check when it has already run, so an explicit Close followed by
  // destruction does the work once.
  ~DhtImpl() override { Close(); }

  void Start();

  Mode mode() const override { return mode_.load(); }
  void SetMode(Mode mode) override;
  const std::string& protocol() const override { return protocol_; }
  const RoutingTable& routing_table() const override { return table_; }

  util::Result<> Bootstrap(std::stop_token stop) override;
  util::Result<std::vector<AddrInfo>> GetClosestPeers(std::span<const uint8_t> key,
                                                      std::stop_token stop) override;
  util::Result<AddrInfo> FindPeer(const PeerId& peer, std::stop_token stop) override;
  util::Result<size_t> Provide(std::span<const uint8_t> key, std::stop_token stop) override;
  util::Result<std::vector<AddrInfo>> FindProviders(std::span<const uint8_t> key, size_t limit,
                                                    std::stop_token stop) override;
  util::Result<size_t> Advertise(std::string_view ns) override;
  void StopAdvertising(std::string_view ns) override;
  util::Result<std::vector<AddrInfo>> FindPeers(std::string_view ns, size_t limit,
                                                std::stop_token stop) override;
  void Close() override;

 private:
  // State the host's callbacks reach; they hold it by shared_ptr, so a late callback finds
  // `closed` set instead of a destroyed object.
  struct Shared {
    util::Mutex mu;
    std::condition_variable_any cv;
    bool closed ZV_GUARDED_BY(mu) = false;
    // Handlers now inside Serve. Each one raises the count under mu after seeing closed unset, so
    // once Close has set closed the count can only fall.
    int active_handlers ZV_GUARDED_BY(mu) = 0;
    // Streams being served, kept so that Close can reset them and end reads that would otherwise
    // last until the idle timeout.
    std::set<std::shared_ptr<Stream>> inbound ZV_GUARDED_BY(mu);
    std::deque<PeerId> probes ZV_GUARDED_BY(mu);
    // Holds the same peers as probes, for a quick duplicate test. Both must change together under
    // mu: a peer left here without a queue entry would never be queued again.
    std::unordered_set<PeerId> queued ZV_GUARDED_BY(mu);
  };

  // Called for each answer of a lookup, under the lookup's lock; returns true to end the
  // lookup early.
  using OnAnswer = std::function<bool(const PeerId& from, const Message& answer)>;

  // One request and its answer on a stream of its own. Every failure after opening resets the
  // stream; success closes it. The answer has been decoded and has the request's type, but its
  // contents are otherwise as the peer sent them.
  util::Result<Message> Request(const PeerId& peer, const Message& req, std::stop_token stop);
  util::Result<> Send(const PeerId& peer, const Message& msg, std::stop_token stop);
  // Iterative search: alpha workers keep asking the nearest unasked candidate and add the peers
  // its answer names, until the bucket_size nearest that have not failed have all answered,
  // on_answer returns true, query_timeout passes or a stop comes. The result is the peers that
  // answered, nearest first, at most bucket_size of them. It is an error to have no one to ask, to
  // be stopped or to get no answer; a timeout after some answers still returns those.
  util::Result<std::vector<PeerId>> Lookup(std::span<const uint8_t> key, MessageType type,
                                           std::vector<PeerId> seeds, const OnAnswer& on_answer,
                                           std::stop_token stop);
  void Refresh(std::stop_token stop);
  void ConnectBootstrapPeers(std::stop_token stop);
  void StartRefreshLoop();

  // The stream handler; it reaches `this` only while registered as active, which Close()
  // waits out.
  StreamHandler Handler();
  void Serve(Stream& s);
  util::Result<std::optional<Message>> Answer(const PeerId& from, const Message& req);
  std::vector<PeerEntry> CloserPeers(std::span<const uint8_t> key, const PeerId& requester);
  PeerEntry EntryFor(const PeerId& peer);
  std::vector<Multiaddr> OwnAddrs() const;
  void LearnAddrs(const PeerEntry& e, util::Nanos ttl);

  static void EnqueueProbe(Shared& shared, const PeerId& peer, size_t max_pending);
  void ProbeLoop(std::stop_token stop);
  util::MonoTime Now() const { return clock_.MonotonicNow(); }

  Host& host_;
  // Declared before clock_, protocol_, table_, providers_ and mode_, whose initialisers read it;
  // the constructor's own parameter has been moved from by then.
  const DhtOptions options_;
  util::Clock& clock_;
  const std::string protocol_;
  RoutingTable table_;
  ProviderStore providers_;
  std::atomic<Mode> mode_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  uint64_t subscription_ = 0;
  std::stop_source stop_;  // ends lookups at Close
  // Lets StartRefreshLoop run once however often Bootstrap is called, which includes calls from
  // the refresh loop itself.
  std::atomic<bool> refresh_started_{false};

  util::Mutex adv_mu_;
  // One stop source per advertised namespace; the entry also marks the namespace as having a
  // running task. The transparent comparison allows lookups by string_view without building a
  // string.
  std::map<std::string, std::stop_source, std::less<>> adverts_ ZV_GUARDED_BY(adv_mu_);

  ruriro::TaskGroup tasks_{&clock_};  // after clock_: loops back off on the owner's clock
};

// ---- lifecycle ------------------------------------------------------------------------

void DhtImpl::Start() {
  // Host callbacks may still run after Unsubscribe; they only touch `Shared`.
  subscription_ =
      host_.Subscribe({[shared = shared_, max = options_.max_pending_probes](const ConnInfo& c) {
                         // Captures the shared state and a copied limit, never `this`, and just
                         // queues: the probe itself does network work, which belongs on the probe
                         // loops and not on the host's callback thread.
                         EnqueueProbe(*shared, c.remote_peer, max);
                       },
                       nullptr});
  if (mode_.load() == Mode::kServer) host_.SetStreamHandler(protocol_, Handler());
  for (size_t i = 0; i < kProbeWorkers; ++i) {
    tasks_.StartLoop([this](std::stop_token stop) { ProbeLoop(stop); }, 0, "kad-probe");
  }
  tasks_.StartLoop(
      [this](std::stop_token stop) {
        // SleepFor returning false ends the loop, which is how a stop gets through. The first
        // expiry comes one full interval after the start.
        while (clock_.SleepFor(options_.cleanup_interval, stop)) {
          providers_.Expire(Now());
        }
      },
      0, "kad-cleanup");
}

void DhtImpl::SetMode(Mode mode) {
  {
    util::MutexLock lock(&shared_->mu);
    if (shared_->closed) return;
    // exchange gives back the old mode, so setting the current mode again touches no handler.
    if (mode_.exchange(mode) == mode) return;
  }
  if (mode == Mode::kServer) {
    host_.SetStreamHandler(protocol_, Handler());
  } else {
    host_.RemoveStreamHandler(protocol_);
  }
}

// Shuts down in an order that matters. Setting closed first turns away new handlers and probes;
// resetting the inbound streams and requesting the stops then makes running work end; only after
// that does it wait for handlers and tasks. Waiting earlier could last as long as an idle stream
// or a sleeping loop.
void DhtImpl::Close() {
  {
    util::MutexLock lock(&shared_->mu);
    if (shared_->closed) return;
    shared_->closed = true;
    for (const auto& s : shared_->inbound) s->Reset();
  }
  host_.Unsubscribe(subscription_);
  if (mode_.load() == Mode::kServer) host_.RemoveStreamHandler(protocol_);
  stop_.request_stop();
  tasks_.RequestStop();
  {
    // Handlers use `this` inside Serve, so the object may not go away before the count is zero.
    // The loop also covers spurious wake-ups.
    util::UniqueLock lock(&shared_->mu);
    shared_->cv.notify_all();
    while (shared_->active_handlers != 0) shared_->cv.wait(lock.native());
  }
  tasks_.Join();
}

// ---- RPC ------------------------------------------------------------------------------

util::Result<Message> DhtImpl::Request(const PeerId& peer, const Message& req,
                                       std::stop_token stop) {
  const std::string protocols[] = {protocol_};
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Stream> s,
                      host_.NewStream(peer, protocols, options_.rpc_timeout));
  // A stop resets the stream, which ends a blocked read or write. If stop was already requested,
  // the callback runs right here. It is declared after s and so is destroyed first, and its
  // destructor waits for a callback running on another thread, so s stays valid for it.
  std::stop_callback abort(stop, [&s] { s->Reset(); });
  // The deadline is computed on the stream's clock, not clock_, since the stream is what measures
  // it. It covers the write and the read together.
  s->SetDeadline(Deadline(s->clock(), options_.rpc_timeout));
  auto fail = [&s](const util::Error& e) -> util::Error {
    s->Reset();
    return e;
  };
  if (auto w = WriteLengthPrefixed(*s, EncodeMessage(req)); !w.ok()) return fail(w.error());
  auto data = ReadLengthPrefixed(*s, kMaxMessageSize);
  if (!data.ok()) return fail(data.error());
  auto answer = DecodeMessage(*data);
  if (!answer.ok()) return fail(answer.error());
  // A server copies the request's type into its answer, so another type means the peer is not
  // following the protocol.
  if (answer->type != req.type) return fail(util::Error("kad: answer of another type"));
  s->Close();
  return answer;
}

// Sends a message that gets no answer, such as ADD_PROVIDER, and returns once the remote has ended
// the stream.
util::Result<> DhtImpl::Send(const PeerId& peer, const Message& msg, std::stop_token stop) {
  const std::string protocols[] = {protocol_};
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Stream> s,
                      host_.NewStream(peer, protocols, options_.rpc_timeout));
  std::stop_callback abort(stop, [&s] { s->Reset(); });
  s->SetDeadline(Deadline(s->clock(), options_.rpc_timeout));
  if (auto w = WriteLengthPrefixed(*s, EncodeMessage(msg)); !w.ok()) {
    s->Reset();
    return w.error();
  }
  // Closing our write side lets the remote's read loop see the end of the stream after this
  // message instead of waiting for another.
  if (auto c = s->CloseWrite(); !c.ok()) {
    s->Reset();
    return c.error();
  }
  // Written and closed: the message is delivered. No answer comes; the remote ends the
  // stream once it has read (and handled) the message, with a close or, meeting our close
  // where it looks for a next message, a reset. Waiting for either makes a record stored by
  // the time we return.
  uint8_t byte;
  auto r = s->Read(std::span(&byte, 1));
  s->Close();
  if (!r.ok() && !r.error().Is(ErrEof()) && !r.error().Is(ErrStreamReset())) return r.error();
  return util::Ok();
}

// ---- lookups --------------------------------------------------------------------------

util::Result<std::vector<PeerId>> DhtImpl::Lookup(std::span<const uint8_t> key, MessageType type,
                                                  std::vector<PeerId> seeds,
                                                  const OnAnswer& on_answer, std::stop_token stop) {
  enum class State { kNew, kWaiting, kAnswered, kFailed };
  struct Candidate {
    PeerId id;
    State state = State::kNew;
  };
  const Key target = KeyFromBytes(key);
  const size_t k = options_.bucket_size;

  // The lookup's state below is shared by its workers under `mu`.
  util::Mutex mu;
  std::condition_variable cv;
  std::map<Key, Candidate> candidates;  // by distance to the target
  bool finished = false;
  bool any_answer = false;
  uint64_t version = 0;  // bumped on every answer or failure
  // Joins the caller's token and the one of Close, so requests and waits have a single token to
  // watch.
  std::stop_source local;
  std::stop_callback on_close(stop_.get_token(), [&] { local.request_stop(); });
  std::stop_callback on_caller(stop, [&] { local.request_stop(); });
  // Waiting workers see a stop at once.
  std::stop_callback wake(local.get_token(), [&] {
    // Taking mu first keeps the notification from falling between a worker's check of its
    // condition and its sleep, where it would be lost. For the same reason local must not be
    // stopped by a thread that holds mu.
    util::MutexLock lock(&mu);
    cv.notify_all();
  });
  const util::MonoTime deadline = Deadline(clock_, options_.query_timeout);

  auto add = [&](const PeerId& p) {
    // Peers often name us in their answers, above all when the target is our own ID; without this
    // test we would try to query ourselves.
    if (p == host_.id()) return;
    // try_emplace leaves an existing entry alone, so a peer named by several answers keeps its
    // state and is asked at most once per lookup.
    candidates.try_emplace(Distance(target, KeyOf(p)), Candidate{p});
  };
  for (const PeerId& p : table_.NearestPeers(target, k)) add(p);
  for (const PeerId& p : seeds) add(p);
  if (candidates.empty()) return util::Error("kad: no peers to query");

  Message req;
  req.type = type;
  req.key.assign(key.begin(), key.end());

  auto worker = [&] {
    util::UniqueLock lock(&mu);
    for (;;) {
      if (finished || local.stop_requested()) break;
      // The next peer to ask: the nearest unasked one among the k nearest that have not
      // failed. With none, the lookup ends once those k have all answered.
      Candidate* pick = nullptr;
      bool waiting = false;
      size_t alive = 0;
      for (auto& [dist, c] : candidates) {
        if (c.state == State::kFailed) continue;
        // Failed peers do not count, so the window slides outward past them. With k = 3 and the
        // states failed, answered, waiting, new, new, the window holds the second to fourth
        // entries: the first new one is picked and the last is not looked at.
        if (alive++ == k) break;
        if (c.state == State::kNew && pick == nullptr) pick = &c;
        if (c.state == State::kWaiting) waiting = true;
      }
      if (pick == nullptr) {
        // Nothing left to ask and nothing in flight means no answer can change the window any
        // more. While a request is in flight it may still bring nearer peers, so the worker waits
        // instead.
        if (!waiting) {
          finished = true;
          cv.notify_all();
          break;
        }
        // Read under the lock, so an answer arriving from here on changes version and wakes the
        // wait; the worker then scans the candidates afresh.
        const uint64_t seen = version;
        clock_.WaitUntil(lock.native(), cv, deadline,
                         [&] { return version != seen || finished || local.stop_requested(); });
        if (clock_.MonotonicNow() >= deadline) {
          finished = true;
          cv.notify_all();
          break;
        }
        continue;
      }
      // Marked before the lock is released, so that no other worker picks the same peer.
      pick->state = State::kWaiting;
      const PeerId peer = pick->id;
      // The request may take up to its timeout, and the other workers need the candidates
      // meanwhile. From here on the code uses the copied peer instead of pick.
      lock.Unlock();
      auto answer = Request(peer, req, local.get_token());
      if (answer.ok()) {
        // It answered our protocol, so it is a server.
        table_.Update(peer);
        // Has to come before the candidates are extended below, because a peer counts as reachable
        // there once the peer store has an address for it.
        for (const PeerEntry& e : answer->closer_peers) {
          if (e.id != host_.id()) LearnAddrs(e, PeerStore::kTempAddrTTL);
        }
      } else {
        // A peer that fails leaves the routing table and comes back when a later lookup or probe
        // gets an answer from it.
        table_.Remove(peer);
        logging::Debug(logging::kCatP2P, kLogComponent, "Anfrage an %s fehlgeschlagen: %v",
                       peer.ToString(), answer.error());
      }
      lock.Lock();
      // Always finds the entry: candidates are added but never erased during a lookup.
      auto it = candidates.find(Distance(target, KeyOf(peer)));
      if (answer.ok()) {
        it->second.state = State::kAnswered;
        any_answer = true;
        for (const PeerEntry& e : answer->closer_peers) {
          // Peers that are neither connected nor have a known address could not be reached, and
          // would use up places in the window until they failed.
          if (host_.IsConnected(e.id) || !host_.peer_store().Addrs(e.id).empty()) add(e.id);
        }
        // Runs under mu, so a callback may change its captured state without a lock of its own. It
        // can be called again after returning true, by workers whose request was in flight when
        // the lookup finished.
        if (on_answer && on_answer(peer, *answer)) finished = true;
      } else {
        it->second.state = State::kFailed;
      }
      ++version;
      cv.notify_all();
      // The deadline is tested between steps and does not cut off a request already running; that
      // one ends by its own timeout.
      if (clock_.MonotonicNow() >= deadline) finished = true;
    }
  };
  // One index per worker. A worker returns when the lookup is finished or stopped, so a thread
  // that draws a second index leaves again at once.
  ParallelFor(options_.alpha, options_.alpha, [&](size_t) { worker(); });

  // A stopped lookup is an error even if peers answered, so that a partial result does not pass
  // for the nearest peers. Callers that gather results in on_answer still have theirs.
  if (stop.stop_requested() || stop_.stop_requested()) return util::Error("kad: lookup stopped");
  if (!any_answer) return util::Error("kad: no peer answered");
  std::vector<PeerId> closest;
  for (const auto& [dist, c] : candidates) {
    // Peers that were merely named, or whose request failed, are left out: each ID returned has
    // answered during this lookup.
    if (c.state != State::kAnswered) continue;
    closest.push_back(c.id);
    if (closest.size() == k) break;
  }
  return closest;
}

util::Result<std::vector<AddrInfo>> DhtImpl::GetClosestPeers(std::span<const uint8_t> key,
                                                             std::stop_token stop) {
  ZV_ASSIGN_OR_RETURN(auto ids, Lookup(key, MessageType::kFindNode, {}, nullptr, stop));
  std::vector<AddrInfo> out;
  for (const PeerId& id : ids) out.push_back({id, host_.peer_store().Addrs(id)});
  return out;
}

util::Result<AddrInfo> DhtImpl::FindPeer(const PeerId& peer, std::stop_token stop) {
  if (host_.IsConnected(peer)) return AddrInfo{peer, host_.peer_store().Addrs(peer)};
  bool found = false;
  auto r = Lookup(
      peer.bytes(), MessageType::kFindNode, {},
      [&](const PeerId& from, const Message& answer) {
        // Keeps an earlier hit, since later answers may arrive after the one that ended the
        // lookup. The peer counts as found when it answered itself or when someone named it with
        // at least one address.
        found = found || from == peer ||
                std::any_of(answer.closer_peers.begin(), answer.closer_peers.end(),
                            [&](const PeerEntry& e) { return e.id == peer && !e.addrs.empty(); });
        return found;
      },
      stop);
  // Tested before r, because a hit stands even if the lookup was stopped afterwards.
  if (found) return AddrInfo{peer, host_.peer_store().Addrs(peer)};
  if (!r.ok()) return util::Errorf("kad: peer %s not found: %w", peer.ToString(), r.error());
  return util::Errorf("kad: peer %s not found", peer.ToString());
}

void DhtImpl::ConnectBootstrapPeers(std::stop_token stop) {
  const auto& peers = options_.bootstrap_peers;
  // One thread per bootstrap peer, so an unreachable one does not delay the others. Failures are
  // just logged; Bootstrap judges success by the routing table.
  ParallelFor(peers.size(), peers.size(), [&](size_t i) {
    if (peers[i].id == host_.id()) return;
    DialOptions opts;
    opts.timeout = options_.rpc_timeout;
    opts.stop = stop;
    if (auto r = host_.Connect(peers[i], opts); !r.ok()) {
      logging::Debug(logging::kCatP2P, kLogComponent, "Bootstrap-Peer %s nicht erreichbar: %v",
                     peers[i].id.ToString(), r.error());
    }
  });
}

void DhtImpl::Refresh(std::stop_token stop) {
  // Our own neighbourhood first, then one random key per bucket up to the deepest one
  // that holds peers.
  (void)Lookup(host_.id().bytes(), MessageType::kFindNode, {}, nullptr, stop);
  // Buckets beyond the deepest filled one are skipped, and max_refresh_cpl bounds the search for
  // keys, whose cost doubles with each further bit: about 2 tries for cpl 0, about 65536 for cpl
  // 15.
  const int max_cpl = std::min(table_.MaxCommonPrefix(), options_.max_refresh_cpl);
  std::mt19937_64 rng(std::random_device{}());
  for (int cpl = 0; cpl <= max_cpl && !stop.stop_requested(); ++cpl) {
    // A random SHA-256 peer ID whose key shares exactly `cpl` bits with ours.
    std::vector<uint8_t> id(34);
    // The two bytes are the multihash header: the code of SHA-256 and the digest length, 32. The
    // digest itself is random, filled eight bytes at a time from offsets 2, 10, 18 and 26.
    id[0] = 0x12;
    id[1] = 0x20;
    bool found = false;
    for (int i = 0; i < kMaxRandomKeyTries && !found; ++i) {
      for (size_t j = 2; j < id.size(); j += 8) {
        const uint64_t v = rng();
        std::memcpy(&id[j], &v, std::min<size_t>(8, id.size() - j));
      }
      found = CommonPrefixLength(table_.self_key(), KeyFromBytes(id)) == cpl;
    }
    // When the tries run out without a match, this bucket is left for the next refresh.
    if (found) (void)Lookup(id, MessageType::kFindNode, {}, nullptr, stop);
  }
}

util::Result<> DhtImpl::Bootstrap(std::stop_token stop) {
  ConnectBootstrapPeers(stop);
  std::vector<PeerId> seeds;
  for (const AddrInfo& p : options_.bootstrap_peers) {
    if (p.id != host_.id()) seeds.push_back(p.id);
  }
  // The seeds are passed explicitly because the table may still be empty: connecting alone does
  // not add a peer, an answer does.
  auto self = Lookup(host_.id().bytes(), MessageType::kFindNode, seeds, nullptr, stop);
  // Started before the result is judged, so that a failed bootstrap is tried again by the loop
  // after refresh_interval.
  StartRefreshLoop();
  if (seeds.empty() && table_.size() == 0) return util::Ok();  // the first node of a network
  if (table_.size() == 0) {
    if (!self.ok()) return util::Errorf("kad: bootstrap failed: %w", self.error());
    return util::Error("kad: bootstrap failed: no server peer answered");
  }
  Refresh(stop);
  return util::Ok();
}

void DhtImpl::StartRefreshLoop() {
  if (refresh_started_.exchange(true)) return;
  tasks_.StartLoop(
      [this](std::stop_token stop) {
        while (clock_.SleepFor(options_.refresh_interval, stop)) {
          // An empty table leaves a lookup no peer to start from, so the bootstrap peers are
          // connected again first.
          if (table_.size() == 0 && !options_.bootstrap_peers.empty()) {
            (void)Bootstrap(stop);
          } else {
            Refresh(stop);
          }
        }
      },
      0, "kad-refresh");
}

// ---- provider records -----------------------------------------------------------------

util::Result<size_t> DhtImpl::Provide(std::span<const uint8_t> key, std::stop_token stop) {
  if (!IsMultihash(key)) return util::Error("kad: provider key is no multihash");
  // Just a server keeps its own record, since a client registers no handler that could give it
  // out. Lookup never returns our own ID, so the record would not get here by way of Send.
  if (mode_.load() == Mode::kServer) (void)providers_.Add(key, host_.id(), Now());
  ZV_ASSIGN_OR_RETURN(auto peers, Lookup(key, MessageType::kFindNode, {}, nullptr, stop));
  Message msg;
  msg.type = MessageType::kAddProvider;
  msg.key.assign(key.begin(), key.end());
  msg.provider_peers.push_back({host_.id(), OwnAddrs(), ConnectionType::kConnected});
  std::atomic<size_t> stored{0};
  ParallelFor(peers.size(), kProvideWorkers, [&](size_t i) {
    if (Send(peers[i], msg, stop).ok()) stored.fetch_add(1);
  });
  // One peer that took the record is enough for success; the count tells the caller how widely it
  // was stored.
  if (stored.load() == 0) return util::Error("kad: no peer took the provider record");
  return stored.load();
}

util::Result<std::vector<AddrInfo>> DhtImpl::FindProviders(std::span<const uint8_t> key,
                                                           size_t limit, std::stop_token stop) {
  if (!IsMultihash(key)) return util::Error("kad: provider key is no multihash");
  std::vector<AddrInfo> found;
  std::unordered_set<PeerId> seen;
  // Needs no lock: it runs on this thread before the lookup, and under the lookup's mutex during
  // it.
  auto take = [&](const PeerId& id) {
    if (!seen.insert(id).second) return;
    found.push_back({id, id == host_.id() ? OwnAddrs() : host_.peer_store().Addrs(id)});
  };
  auto full = [&] { return limit != 0 && found.size() >= limit; };
  // Without a limit the local store still gets a bound, that of one answer to a remote.
  const size_t local_max = limit == 0 ? options_.max_providers_per_answer : limit;
  for (const PeerId& p : providers_.Get(key, Now(), local_max)) take(p);
  if (full()) return found;
  auto r = Lookup(
      key, MessageType::kGetProviders, {},
      [&](const PeerId&, const Message& answer) {
        for (const PeerEntry& e : answer.provider_peers) {
          if (full()) break;
          // Comes before take, which reads the addresses back from the peer store; the other way
          // round, a new provider would be returned without the ones just learnt.
          if (e.id != host_.id()) LearnAddrs(e, PeerStore::kTempAddrTTL);
          take(e.id);
        }
        return full();
      },
      stop);
  // Providers found before a failure or stop are still returned; the error shows when there are
  // none.
  if (!r.ok() && found.empty()) return r.error();
  return found;
}

util::Result<size_t> DhtImpl::Advertise(std::string_view ns) {
  const std::vector<uint8_t> key = NamespaceKey(ns);
  // Runs before adv_mu_ is taken, since it waits on the network. The caller gets this first
  // outcome, and even a failed one leads to retries in the background.
  auto first = Provide(key, stop_.get_token());
  util::MutexLock lock(&adv_mu_);
  // A namespace already advertised gets the fresh Provide above but no second task.
  if (stop_.stop_requested() || adverts_.count(ns) != 0) return first;
  std::stop_source own;
  adverts_.emplace(std::string(ns), own);
  const bool ok = first.ok();
  tasks_.StartTask(
      [this, key, own, ok](std::stop_token group) {
        // Copies of a stop_source share one state, so this is the source StopAdvertising stops
        // through the map. Linking the group's token to it lets one token serve for both
        // StopAdvertising and Close.
        std::stop_source mine = own;
        std::stop_callback link(group, [&mine] { mine.request_stop(); });
        const std::stop_token stop = mine.get_token();
        util::Nanos retry = kFirstAdvertiseRetry;
        util::Nanos wait = ok ? options_.republish_interval : retry;
        while (clock_.SleepFor(wait, stop)) {
          if (Provide(key, stop).ok()) {
            retry = kFirstAdvertiseRetry;
            wait = options_.republish_interval;
          } else {
            // Backs off by doubling up to the cap. If every try fails, the waits are 5, 5, 10, 20,
            // 40, 80 and 160 seconds, then 5 minutes each; the first 5 is set before the loop. A
            // success starts the series over.
            wait = retry;
            retry = std::min(retry * 2, kMaxAdvertiseRetry);
          }
        }
      },
      "kad-advertise");
  return first;
}

// Ends the repetition and lets a later Advertise start a new task. Nothing is sent to the peers
// that hold the record, so they may go on naming us for a while.
void DhtImpl::StopAdvertising(std::string_view ns) {
  util::MutexLock lock(&adv_mu_);
  auto it = adverts_.find(ns);
  if (it == adverts_.end()) return;
  it->second.request_stop();
  adverts_.erase(it);
}

util::Result<std::vector<AddrInfo>> DhtImpl::FindPeers(std::string_view ns, size_t limit,
                                                       std::stop_token stop) {
  ZV_ASSIGN_OR_RETURN(auto found,
                      FindProviders(NamespaceKey(ns), limit == 0 ? 0 : limit + 1, stop));
  std::erase_if(found, [&](const AddrInfo& a) { return a.id == host_.id(); });
  if (limit != 0 && found.size() > limit) found.resize(limit);
  return found;
}

// ---- serving --------------------------------------------------------------------------

StreamHandler DhtImpl::Handler() {
  return [this, shared = shared_](std::shared_ptr<Stream> s) {
    {
      // The check and the registration share one critical section; otherwise Close could see no
      // active handler just before this one went on to use `this`.
      util::MutexLock lock(&shared->mu);
      if (shared->closed) {
        s->Reset();
        return;
      }
      ++shared->active_handlers;
      shared->inbound.insert(s);
    }
    Serve(*s);
    // From here on just the captured shared state is used: once the count is zero and the lock
    // released, Close may return and the object may be destroyed.
    util::MutexLock lock(&shared->mu);
    shared->inbound.erase(s);
    --shared->active_handlers;
    shared->cv.notify_all();
  };
}

// Serves requests one after another on the same stream until the remote closes, stays idle too
// long or sends something invalid. Both a message that does not decode and a request that Answer
// rejects end the stream with a reset.
void DhtImpl::Serve(Stream& s) {
  const PeerId from = s.conn().remote_peer;
  s.CloseWriteWhenAnswered();
  for (;;) {
    // Set anew for each message, so the timeout limits the gap between requests and not the life
    // of the stream.
    s.SetReadDeadline(Deadline(s.clock(), kInboundIdleTimeout));
    auto data = ReadLengthPrefixed(s, kMaxMessageSize);
    if (!data.ok()) {
      if (data.error().Is(ErrEof())) {
        s.Close();
      } else {
        s.Reset();
      }
      return;
    }
    auto req = DecodeMessage(*data);
    std::optional<util::Error> err;
    if (req.ok()) {
      auto answer = Answer(from, *req);
      if (!answer.ok()) {
        err = answer.error();
      } else if (*answer) {
        s.SetWriteDeadline(Deadline(s.clock(), options_.rpc_timeout));
        if (!WriteLengthPrefixed(s, EncodeMessage(**answer)).ok()) {
          s.Reset();
          return;
        }
      }
    } else {
      err = req.error();
    }
    if (err) {
      logging::Debug(logging::kCatP2P, kLogComponent, "Anfrage von %s verworfen: %v",
                     from.ToString(), *err);
      s.Reset();
      return;
    }
  }
}

// Three outcomes: a message to send back, an empty optional when the request was handled but gets
// no answer, and an error that makes Serve reset the stream.
util::Result<std::optional<Message>> DhtImpl::Answer(const PeerId& from, const Message& req) {
  Message answer;
  answer.type = req.type;
  switch (req.type) {
    case MessageType::kPing:
      return std::optional<Message>(std::move(answer));
    case MessageType::kFindNode:
    case MessageType::kGetValue:
      // No values are stored here; a GET_VALUE still gets the closer peers.
      answer.key = req.key;
      answer.closer_peers = CloserPeers(req.key, from);
      return std::optional<Message>(std::move(answer));
    case MessageType::kGetProviders: {
      if (!IsMultihash(req.key)) return util::Error("kad: provider key is no multihash");
      answer.key = req.key;
      for (const PeerId& p : providers_.Get(req.key, Now(), options_.max_providers_per_answer)) {
        answer.provider_peers.push_back(EntryFor(p));
      }
      answer.closer_peers = CloserPeers(req.key, from);
      return std::optional<Message>(std::move(answer));
    }
    case MessageType::kAddProvider: {
      if (!IsMultihash(req.key)) return util::Error("kad: provider key is no multihash");
      // Only the sender may announce itself; entries for other peers are ignored.
      for (const PeerEntry& e : req.provider_peers) {
        // `from` is the remote peer of the connection, so a sender cannot register somebody else
        // by writing their ID into the message.
        if (e.id != from) continue;
        if (auto r = providers_.Add(req.key, from, Now()); !r.ok()) {
          logging::Debug(logging::kCatP2P, kLogComponent, "Provider %s abgelehnt: %v",
                         from.ToString(), r.error());
          // A record the store refuses must not leave long-lived addresses behind, so this skips
          // LearnAddrs.
          break;
        }
        LearnAddrs(e, options_.provider_addr_ttl);
        break;
      }
      // Empty on purpose: Serve writes nothing and goes on to read, where it meets the close that
      // Send waits to see answered.
      return std::optional<Message>();
    }
    case MessageType::kPutValue:
      break;
  }
  return util::Error("kad: PUT_VALUE not supported");
}

std::vector<PeerEntry> DhtImpl::CloserPeers(std::span<const uint8_t> key, const PeerId& requester) {
  std::vector<PeerEntry> out;
  // The peer asked for, when we are connected to it, helps FIND_NODE finish at once.
  if (auto target = PeerId::FromBytes(key);
      target.ok() && *target != requester && *target != host_.id() && host_.IsConnected(*target)) {
    if (PeerEntry e = EntryFor(*target); !e.addrs.empty()) out.push_back(std::move(e));
  }
  // Asks for two more than needed, as the requester and the target already placed first may both
  // be among the nearest. Peers without a known address are also passed over, so the answer can be
  // shorter than the maximum.
  for (const PeerId& p : table_.NearestPeers(KeyFromBytes(key), options_.max_closer_peers + 2)) {
    if (out.size() >= options_.max_closer_peers) break;
    // Comparing with out[0] is enough: the one possible duplicate is the target added above, which
    // is then at the front.
    if (p == requester || (!out.empty() && out[0].id == p)) continue;
    PeerEntry e = EntryFor(p);
    if (!e.addrs.empty()) out.push_back(std::move(e));
  }
  return out;
}

PeerEntry DhtImpl::EntryFor(const PeerId& peer) {
  // Happens when we are a provider of the key ourselves; our addresses come from the listeners,
  // not from the peer store.
  if (peer == host_.id()) return {peer, OwnAddrs(), ConnectionType::kConnected};
  return {peer, Truncated(host_.peer_store().Addrs(peer)),
          host_.IsConnected(peer) ? ConnectionType::kConnected : ConnectionType::kNotConnected};
}

std::vector<Multiaddr> DhtImpl::OwnAddrs() const {
  // Unspecified listen addresses say nothing to a remote; it knows our dialable ones from
  // identify.
  std::vector<Multiaddr> out = host_.ListenAddrs();
  // Erased before truncating, so that unusable addresses do not push out usable ones.
  std::erase_if(out, IsUnspecified);
  return Truncated(std::move(out));
}

void DhtImpl::LearnAddrs(const PeerEntry& e, util::Nanos ttl) {
  std::vector<Multiaddr> addrs = e.addrs;
  // An unspecified address from a remote would point back at this machine when dialled. If nothing
  // else remains, the peer store is not touched.
  std::erase_if(addrs, IsUnspecified);
  if (!addrs.empty()) host_.peer_store().AddAddrs(e.id, addrs, ttl);
}

// ---- probes ---------------------------------------------------------------------------

void DhtImpl::EnqueueProbe(Shared& shared, const PeerId& peer, size_t max_pending) {
  if (!peer.valid()) return;
  util::MutexLock lock(&shared.mu);
  // Tested before the peer enters queued, so that a peer turned away here leaves no mark and can
  // be queued at its next connection. A full queue drops the newcomer.
  if (shared.closed || shared.probes.size() >= max_pending) return;
  if (!shared.queued.insert(peer).second) return;
  shared.probes.push_back(peer);
  shared.cv.notify_all();
}

void DhtImpl::ProbeLoop(std::stop_token stop) {
  for (;;) {
    PeerId peer;
    {
      util::UniqueLock lock(&shared_->mu);
      // Two loops share the queue and every push wakes both, so the one that comes second has to
      // find it empty and wait again.
      while (shared_->probes.empty()) {
        if (stop.stop_requested()) return;
        internal::WaitOnce(shared_->cv, lock, stop);
      }
      peer = std::move(shared_->probes.front());
      shared_->probes.pop_front();
      // Removed when taken and not when the probe ends, so a peer that reconnects during its probe
      // can be queued again.
      shared_->queued.erase(peer);
    }
    // A peer gone meanwhile is not dialled back; it is probed again when it reconnects.
    if (table_.Contains(peer) || !host_.IsConnected(peer)) continue;
    // A FIND_NODE for our own key: a server answers (and tells us of our neighbours), a
    // client refuses the protocol.
    Message req;
    req.type = MessageType::kFindNode;
    req.key = host_.id().bytes();
    auto answer = Request(peer, req, stop);
    // No answer keeps the peer out of the table, which lookups start from; it stays an ordinary
    // connection of the host.
    if (!answer.ok()) continue;
    table_.Update(peer);
    for (const PeerEntry& e : answer->closer_peers) {
      if (e.id != host_.id()) LearnAddrs(e, PeerStore::kTempAddrTTL);
    }
  }
}

}  // namespace

util::Result<std::unique_ptr<Dht>> Dht::Create(Host& host, DhtOptions options) {
  // With alpha 0 ParallelFor would run no worker, and with bucket size 0 the window of nearest
  // candidates would be empty, so no lookup could ask anyone.
  if (options.alpha == 0 || options.bucket_size == 0) {
    return util::Error("kad: alpha and bucket size must be positive");
  }
  if (options.protocol_prefix.empty() || options.protocol_prefix[0] != '/') {
    return util::Error("kad: protocol prefix must start with '/'");
  }
  auto dht = std::make_unique<DhtImpl>(host, std::move(options));
  // Subscribes and starts the loops once the object is fully built, as their threads use its
  // members at once. The checks above return before anything has to be undone.
  dht->Start();
  return std::unique_ptr<Dht>(std::move(dht));
}

}  // namespace zovuduv::p2p::kad
