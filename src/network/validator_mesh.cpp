/*
 * Keeps connections to validators up and protected. The periodic pass, a lost connection and a
 * request by name all lead to a dial, and each must first pass AllowValidatorReconnect, which
 * allows one attempt per validator and interval. Dials run as tasks in tasks_ and protect the peer
 * when they succeed. The lock mu_ covers the check, the attempt times and the subnet set, and is
 * released before the check, the host or the tables are called.
 */
#include "network/validator_mesh.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <map>
#include <unordered_set>

#include "logging/logger.h"
#include "network/short_id.h"
#include "util/strings.h"

namespace zovuduv::network {

namespace {

std::string NameOrUnknown(const PeerInfo& record) {
  return record.node_name.empty() ? "unknown" : record.node_name;
}

}  // namespace

ValidatorMesh::ValidatorMesh(p2p::Host* host, PeerTables* tables, Reconnector* reconnector,
                             util::Clock* clock)
    : host_(host), tables_(tables), reconnector_(reconnector), clock_(clock), tasks_(clock) {}

// The tasks capture this, so they must have ended before any member goes away.
ValidatorMesh::~ValidatorMesh() { Stop(); }

void ValidatorMesh::Start() {
  tasks_.StartLoop(
      [this](std::stop_token stop) {
        if (!clock_->SleepFor(kMeshStartDelay, stop)) return;
        // The period runs from the end of one pass to the start of the next: a pass at 10 s that
        // takes 1 s is followed by one at 16 s. A stop during either sleep ends the loop.
        do {
          MaintainValidatorMesh();
        } while (clock_->SleepFor(kMeshPeriod, stop));
      },
      0, "validatorMeshLoop");
}

void ValidatorMesh::Stop() {
  // The stop request has to come first. It wakes the sleeping loop and reaches running dials
  // through their tokens; Join alone would wait for a loop that does not end by itself.
  tasks_.RequestStop();
  tasks_.Join();
}

void ValidatorMesh::SetValidatorCheck(ValidatorCheck check) {
  util::MutexLock lock(&mu_);
  check_ = std::move(check);
}

// Tests neither role nor ban, and passes every record while no check is set, so callers must sort
// those out themselves. The check runs on a copy without mu_ and may therefore call back into this
// class.
bool ValidatorMesh::IsMeshValidator(const std::string& name, const PeerInfo& record) const {
  ValidatorCheck check;
  {
    util::MutexLock lock(&mu_);
    check = check_;
  }
  return !check || check(name, record);
}

std::vector<ValidatorMesh::Validator> ValidatorMesh::CollectValidators() const {
  std::vector<Validator> named;
  const p2p::PeerId& own = host_->id();
  // Copies the candidates out, so that the tables' lock is held for this scan and no longer.
  tables_->RLockKnownNodes([&](const std::map<std::string, PeerInfo>& known) {
    for (const auto& [name, rec] : known) {
      if (!rec.id.valid() || rec.id == own || !IsValidatorRole(rec.role)) continue;
      named.push_back({rec.id, name, rec});
    }
  });
  // The check runs without the tables' lock; an identity counts once, under its first name
  // that passes.
  ValidatorCheck check;
  {
    util::MutexLock lock(&mu_);
    check = check_;
  }
  std::vector<Validator> out;
  std::unordered_set<p2p::PeerId> seen;
  for (Validator& v : named) {
    // Names come in map order. If "a" and "b" share an identity and the check rejects "a", "b" is
    // still tried; if "a" passes, "b" is skipped without asking the check.
    if (seen.contains(v.id) || (check && !check(v.name, v.record))) continue;
    // The identity is read here because the next line moves it away.
    seen.insert(v.id);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<p2p::Multiaddr> ValidatorMesh::RecordedAddrs(const PeerInfo& record) {
  std::vector<p2p::Multiaddr> out;
  for (const std::string& text : record.addrs) {
    auto a = p2p::Multiaddr::Parse(text);
    if (!a.ok()) continue;
    // A text without a peer part is kept. The part is cut from the others as well, since Connect
    // is given the identity separately.
    if (auto id = a->GetPeerId(); id && *id != record.id) continue;
    out.push_back(a->WithoutPeerId());
  }
  return out;
}

void ValidatorMesh::MaintainValidatorMesh() {
  const std::vector<Validator> validators = CollectValidators();
  if (validators.empty()) return;
  int connected = 0, scheduled = 0;
  for (const Validator& v : validators) {
    // A banned validator still counts in the total. With five validators, one banned, three
    // connected and one missing, the log says 3/5 and one reconnect.
    if (tables_->IsBanned(v.id)) continue;
    if (host_->IsConnected(v.id)) {
      host_->Protect(v.id, kValidatorProtectTag);
      ++connected;
    } else {
      ScheduleValidatorReconnect(v.id, v.record);
      // Counts missing validators, not dials. With a pass every 5 s and one attempt per 10 s, a
      // validator that stays away is counted in each pass but dialled in about every second one.
      ++scheduled;
    }
  }
  const auto total = static_cast<int64_t>(validators.size());
  // A complete mesh is logged at debug level, so the info log gets no line every few seconds while
  // nothing is missing.
  if (scheduled == 0) {
    logging::Debug(logging::kCatP2P, tables_->node_name(),
                   "ValidatorMesh: %d/%d Validators verbunden + geschuetzt", connected, total);
  } else {
    logging::Info(logging::kCatP2P, tables_->node_name(),
                  "ValidatorMesh: %d/%d Validators verbunden, %d geschuetzt, %d Reconnect geplant",
                  connected, total, connected, scheduled);
  }
}

bool ValidatorMesh::AllowValidatorReconnect(const p2p::PeerId& peer) {
  if (!peer.valid()) return false;
  const util::MonoTime now = clock_->MonotonicNow();
  // Test and update share one lock, so of two callers arriving together just one is allowed. A
  // refused call leaves the stored time alone; otherwise frequent callers could push the next
  // attempt back without end.
  util::MutexLock lock(&mu_);
  auto it = last_reconnect_.find(peer);
  if (it != last_reconnect_.end() && now - it->second < kValidatorReconnectThrottle) return false;
  // Entries older than the throttle allow like absent ones; drop them before the table grows
  // past the name bound (identities come and go over a long run).
  if (it == last_reconnect_.end() && last_reconnect_.size() >= kMaxKnownNodes) {
    std::erase_if(last_reconnect_,
                  [&](const auto& kv) { return now - kv.second >= kValidatorReconnectThrottle; });
  }
  last_reconnect_[peer] = now;
  return true;
}

void ValidatorMesh::ScheduleValidatorReconnect(const p2p::PeerId& peer, const PeerInfo& record) {
  // The ban is tested first, so a banned peer uses up no attempt. The attempt is recorded before
  // addresses are looked up, so a validator without any also waits out the interval.
  if (tables_->IsBanned(peer) || !AllowValidatorReconnect(peer)) return;
  const std::string name = NameOrUnknown(record);
  std::vector<p2p::Multiaddr> stored = host_->peer_store().Addrs(peer);
  if (!stored.empty()) {
    tasks_.StartTask(
        [this, peer, record, name, addrs = std::move(stored)](std::stop_token stop) {
          auto r = host_->Connect({peer, addrs},
                                  p2p::DialOptions{.timeout = kValidatorDialLimit, .stop = stop});
          if (r.ok()) {
            host_->Protect(peer, kValidatorProtectTag);
            logging::Info(logging::kCatP2P, tables_->node_name(),
                          "ValidatorMesh: Reconnect zu Validator %s erfolgreich", name);
          } else if (!stop.stop_requested()) {
            reconnector_->Schedule(peer, record);
          }
        },
        "ValidatorReconnect");
    return;
  }
  // Recorded texts come from connections and rarely carry the identity; the identity is
  // dialled with all of them (as the immediate reconnect does).
  std::vector<p2p::Multiaddr> recorded = RecordedAddrs(record);
  if (recorded.empty()) return;
  tasks_.StartTask(
      [this, peer, name, addrs = std::move(recorded)](std::stop_token stop) {
        auto r = host_->Connect({peer, addrs},
                                p2p::DialOptions{.timeout = kValidatorDialLimit, .stop = stop});
        // A failure here is not queued; a later mesh pass tries again while the validator is still
        // missing.
        if (!r.ok()) return;
        logging::Info(logging::kCatP2P, tables_->node_name(),
                      "ValidatorMesh: Reconnect zu Validator %s via KnownAddr erfolgreich", name);
        host_->Protect(peer, kValidatorProtectTag);
      },
      "ValidatorReconnect");
}

void ValidatorMesh::OnValidatorDisconnected(const p2p::PeerId& peer, const PeerInfo& record) {
  // The check comes first, so a peer it rejects leaves no entry in the attempt table. The attempt
  // is taken now rather than after the delay, which keeps a mesh pass from dialling the same peer
  // in the meantime.
  if (!IsMeshValidator(record.node_name, record) || !AllowValidatorReconnect(peer)) return;
  tasks_.StartTask(
      [this, peer, record](std::stop_token stop) {
        if (!clock_->SleepFor(kImmediateReconnectDelay, stop)) return;
        // Looked up after the delay, so addresses learned since the disconnect are used too.
        std::vector<p2p::Multiaddr> addrs = host_->peer_store().Addrs(peer);
        if (addrs.empty()) addrs = RecordedAddrs(record);
        if (addrs.empty()) return;
        const std::string name = NameOrUnknown(record);
        auto r = host_->Connect({peer, std::move(addrs)},
                                p2p::DialOptions{.timeout = kValidatorDialLimit, .stop = stop});
        if (r.ok()) {
          host_->Protect(peer, kValidatorProtectTag);
          logging::Info(logging::kCatP2P, tables_->node_name(),
                        "ValidatorMesh: Sofort-Reconnect zu Validator %s erfolgreich", name);
        } else {
          logging::Debug(logging::kCatP2P, tables_->node_name(),
                         "ValidatorMesh: Sofort-Reconnect zu Validator %s fehlgeschlagen \u2014 "
                         "Mesh-Loop uebernimmt",
                         name);
        }
      },
      "ValidatorSofortReconnect");
}

int ValidatorMesh::TriggerValidatorReconnect(std::span<const std::string> names) {
  if (names.empty()) return 0;
  int scheduled = 0;
  std::unordered_set<p2p::PeerId> handled;
  for (const std::string& raw : names) {
    const std::string_view name = util::TrimAscii(raw);
    if (name.empty()) continue;
    const std::optional<PeerInfo> rec = tables_->GetKnownPeerByNodeName(name);
    if (!rec || !rec->id.valid() || rec->id == host_->id()) continue;
    // The identity is marked before the ban and the check are tested, so the first name given for
    // it decides; a second name is not tried.
    if (!handled.insert(rec->id).second) continue;
    if (tables_->IsBanned(rec->id) || !IsMeshValidator(std::string(name), *rec)) continue;
    if (host_->IsConnected(rec->id)) {
      host_->Protect(rec->id, kValidatorProtectTag);
      continue;
    }
    ScheduleValidatorReconnect(rec->id, *rec);
    ++scheduled;
  }
  return scheduled;
}

// An empty optional clears the set, and the status then leaves out the subnet fields.
void ValidatorMesh::SetSubnetPeerSet(std::optional<SubnetPeerSet> set) {
  util::MutexLock lock(&mu_);
  subnet_ = std::move(set);
}

std::optional<SubnetPeerSet> ValidatorMesh::GetSubnetPeerSet() const {
  util::MutexLock lock(&mu_);
  return subnet_;
}

boost::json::object ValidatorMesh::GetValidatorMeshStatus() const {
  const std::optional<SubnetPeerSet> subnet = GetSubnetPeerSet();
  std::map<std::string, std::string, std::less<>> relation;
  if (subnet && subnet->mode == "subnet") {
    // Bridge names are written second, so a name in both lists is reported as "bridge". In another
    // mode the map stays empty and no entry gets a "subnet" field.
    for (const auto& n : subnet->subnet_peers) relation[n] = "same";
    for (const auto& n : subnet->bridge_peers) relation[n] = "bridge";
  }
  boost::json::array entries;
  int64_t connected = 0;
  for (const Validator& v : CollectValidators()) {
    boost::json::object e;
    e["node_name"] = v.name;
    e["peer_id"] = ShortId(v.id);
    // Read once and used for both the entry and the sum, so the two agree even if the connection
    // drops in between.
    const bool is_connected = host_->IsConnected(v.id);
    e["connected"] = is_connected;
    e["protected"] = host_->IsProtected(v.id);
    if (auto it = relation.find(v.name); it != relation.end()) e["subnet"] = it->second;
    connected += is_connected ? 1 : 0;
    entries.push_back(std::move(e));
  }
  boost::json::object out;
  // The size must be taken before the next statement moves the array away.
  out["total"] = static_cast<int64_t>(entries.size());
  out["validators"] = std::move(entries);
  out["connected"] = connected;
  out["mesh_interval_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(kMeshPeriod).count();
  if (subnet) {
    out["subnet_mode"] = subnet->mode;
    out["subnet_id"] = subnet->subnet_id;
    out["subnet_count"] = subnet->subnet_count;
    out["target_peers"] = static_cast<int64_t>(subnet->target_peers.size());
  }
  return out;
}

}  // namespace zovuduv::network
