/*
 * Runs the periodic work that keeps the node's connection count up. Each tick works the reconnect
 * queue inline, decides under the lock which rules are due and stamps them, and only then, with
 * the lock released, starts the matching passes as tasks. The timestamps, the sibling function and
 * the seek cursor share one mutex, while an atomic flag per kind of pass keeps a second run of
 * that kind from starting. The passes take a stop token, so that Stop can end them between dials.
 */
#include "network/maintenance.h"

#include <algorithm>
#include <unordered_set>

#include "logging/logger.h"
#include "network/short_id.h"
#include "p2p/multiaddr.h"

namespace zovuduv::network {

Maintenance::Maintenance(p2p::Host* host, PeerTables* tables, Reconnector* reconnector,
                         MaintenanceOptions options)
    : host_(host),
      tables_(tables),
      reconnector_(reconnector),
      options_(std::move(options)),
      tasks_(options_.clock) {}

Maintenance::~Maintenance() { Stop(); }

void Maintenance::Start() {
  tasks_.StartLoop(
      [this](std::stop_token stop) {
        while (options_.clock->SleepFor(kMaintenancePeriod, stop)) Tick(stop);
      },
      0, "reconnectLoop");
}

void Maintenance::Stop() {
  // The request must come before Join, which would otherwise wait on a loop that never ends.
  tasks_.RequestStop();
  tasks_.Join();
}

void Maintenance::SetSiblingPeerAddrsFunc(SiblingPeerAddrsFunc fn) {
  util::MutexLock lock(&mu_);
  siblings_ = std::move(fn);
}

bool Maintenance::Idle() const {
  return !bootstrap_flight_.running.load() && !seek_flight_.running.load() &&
         !sibling_flight_.running.load();
}

bool Maintenance::Due(const std::optional<util::MonoTime>& last, util::MonoTime now,
                      util::Nanos period) {
  return !last || now - *last >= period;
}

void Maintenance::StartPass(Flight* flight, std::string_view name,
                            std::function<void(std::stop_token)> job) {
  // exchange tests and sets in one step, so of two simultaneous callers only one starts the job.
  if (flight->running.exchange(true)) return;
  tasks_.StartTask(
      [flight, job = std::move(job)](std::stop_token stop) {
        // A destructor clears the flag however the job leaves; a flag left set would block this
        // pass for good.
        struct Done {
          Flight* f;
          ~Done() { f->running.store(false); }
        } done{flight};
        job(stop);
      },
      name);
}

void Maintenance::StartBootstrapPass() {
  StartPass(&bootstrap_flight_, "BootstrapRound", [this](std::stop_token s) {
    if (options_.bootstrap) options_.bootstrap(s);
  });
}

void Maintenance::Tick(std::stop_token stop) {
  reconnector_->ProcessQueue(stop);
  // Read after the queue work, so time spent there counts towards the periods below.
  const util::MonoTime now = options_.clock->MonotonicNow();
  bool sweep = false;
  {
    util::MutexLock lock(&mu_);
    if (Due(last_sweep_, now, kStaleSweepInterval)) {
      last_sweep_ = now;
      sweep = true;
    }
  }
  if (sweep) {
    if (const int removed = tables_->CleanStalePeers(); removed > 0) {
      logging::Debug(logging::kCatP2P, options_.node_name,
                     "Stale-Peer-Cleanup: %d getrennte Peers entfernt", removed);
    }
  }
  const size_t count = tables_->PeerCount();
  bool rebootstrap = false, seed_refresh = false, seek = false, siblings = false;
  {
    util::MutexLock lock(&mu_);
    if (count == 0 && Due(last_rebootstrap_, now, kRebootstrapInterval)) {
      // Stamped when the rule fires, even if StartPass then refuses because the last pass still
      // runs; the next try waits a full period.
      last_rebootstrap_ = now;
      rebootstrap = true;
      siblings = static_cast<bool>(siblings_);
    }
    if (count < kPeerTarget &&
        Due(last_seed_refresh_, now, count < kFewPeers ? kSeedRefreshFew : kSeedRefreshSome)) {
      last_seed_refresh_ = now;
      seed_refresh = true;
    }
    if (count < kPeerTarget && Due(last_seek_, now, count < kFewPeers ? kSeekFew : kSeekSome)) {
      last_seek_ = now;
      seek = true;
    }
  }
  if (rebootstrap) {
    logging::Warn(logging::kCatP2P, options_.node_name,
                  "0 Zovuduv-Peers verbunden \u2014 starte Re-Bootstrap");
    StartBootstrapPass();
    if (siblings) {
      StartPass(&sibling_flight_, "SiblingPeers",
                [this](std::stop_token s) { ConnectToSiblingPeers(s); });
    }
  }
  if (seed_refresh) {
    logging::Info(logging::kCatP2P, options_.node_name,
                  "Peer-Count niedrig (%d/%d) \u2014 HTTP-Seed-Refresh",
                  static_cast<int64_t>(count), static_cast<int64_t>(kPeerTarget));
    // At 0 peers both rules can fire in one tick; this call then starts nothing while the first
    // pass still runs.
    StartBootstrapPass();
  }
  if (seek) {
    StartPass(&seek_flight_, "PeerSeeking", [this](std::stop_token s) { SeekMorePeers(s); });
  }
}

int Maintenance::SeekMorePeers(std::stop_token stop) {
  struct Candidate {
    p2p::AddrInfo peer;
    std::string name;
  };
  const std::vector<p2p::PeerId> ids = tables_->ConnectedPeerIds();
  const std::unordered_set<p2p::PeerId> connected(ids.begin(), ids.end());
  std::vector<Candidate> all;
  for (const auto& [name, rec] : tables_->GetKnownNodesCopy()) {
    if (!rec.id.valid() || rec.id == host_->id() || connected.contains(rec.id)) continue;
    // Addresses from the peer store win; the recorded texts are used only when it has none.
    std::vector<p2p::Multiaddr> addrs = host_->peer_store().Addrs(rec.id);
    if (addrs.empty()) {
      for (const std::string& text : rec.addrs) {
        auto a = p2p::Multiaddr::Parse(text);
        if (!a.ok()) continue;
        // A text naming another identity is no address of this peer.
        if (auto id = a->GetPeerId(); id && *id != rec.id) continue;
        addrs.push_back(a->WithoutPeerId());
      }
    }
    if (!addrs.empty()) all.push_back({{rec.id, std::move(addrs)}, name});
  }
  if (all.empty()) return 0;
  size_t start = 0;
  {
    util::MutexLock lock(&mu_);
    // The candidate count can change between passes, hence the modulo. With 25 candidates and
    // start 20, this pass takes 20 to 24 and 0 to 4, stores 30, and the next starts at 5.
    start = seek_cursor_ % all.size();
    seek_cursor_ = start + std::min(all.size(), kMaxSeekCandidates);
  }
  const size_t taken = std::min(all.size(), kMaxSeekCandidates);
  int successes = 0;
  for (size_t i = 0; i < taken && !stop.stop_requested(); ++i) {
    const Candidate& c = all[(start + i) % all.size()];
    // Checked again because the snapshot above may be outdated by the time this dial comes up.
    if (host_->IsConnected(c.peer.id)) continue;
    if (!host_->Connect(c.peer, p2p::DialOptions{.timeout = kSeekDialLimit, .stop = stop}).ok())
      continue;
    ++successes;
    logging::Info(logging::kCatP2P, options_.node_name, "Peer-Seeking: %s (%s) verbunden",
                  ShortId(c.peer.id), c.name);
  }
  logging::Debug(logging::kCatP2P, options_.node_name,
                 "Peer-Seeking: %d/%d Verbindungen hergestellt (Kandidaten: %d)", successes,
                 static_cast<int64_t>(taken), static_cast<int64_t>(taken));
  return successes;
}

int Maintenance::ConnectToSiblingPeers(std::stop_token stop) {
  SiblingPeerAddrsFunc fn;
  {
    util::MutexLock lock(&mu_);
    // Copied so that the call and the dials run without mu_, and a concurrent replacement cannot
    // destroy it midway.
    fn = siblings_;
  }
  if (!fn) return 0;
  int successes = 0;
  for (const std::string& text : fn()) {
    // Only successful dials count; failures do not use up the limit.
    if (successes >= kMaxSiblingSuccesses || stop.stop_requested()) break;
    auto addr = p2p::Multiaddr::Parse(text);
    if (!addr.ok()) continue;
    const auto id = addr->GetPeerId();
    if (!id || *id == host_->id() || host_->IsConnected(*id)) continue;
    const p2p::AddrInfo info{*id, {addr->WithoutPeerId()}};
    if (host_->Connect(info, p2p::DialOptions{.timeout = kSiblingDialLimit, .stop = stop}).ok()) {
      ++successes;
    }
  }
  if (successes > 0) {
    logging::Info(logging::kCatP2P, options_.node_name,
                  "Sibling-Peer-Sharing: %d Peers von lokaler Geschwister-Node uebernommen",
                  successes);
  }
  return successes;
}

}  // namespace zovuduv::network
