/*
 * Keeps the protection tags and the valued tags of peers in two tables under one mutex, and reads
 * both to pick connections to close. SelectVictims works on the caller's list and answers with
 * indices into it, changing no state. ConnToKeep uses neither table, only the two ids and the
 * directions.
 */
#include "p2p/conn_manager.h"

#include <algorithm>

namespace zovuduv::p2p {

ConnManager::ConnManager(ConnManagerOptions options, util::Clock* clock)
    : options_(options), clock_(*clock) {}

void ConnManager::Protect(const PeerId& peer, std::string_view tag) {
  util::MutexLock lock(&mu_);
  protected_[peer].emplace(tag);
}

bool ConnManager::Unprotect(const PeerId& peer, std::string_view tag) {
  util::MutexLock lock(&mu_);
  auto it = protected_.find(peer);
  if (it == protected_.end()) return false;
  if (auto t = it->second.find(tag); t != it->second.end()) it->second.erase(t);
  // An empty set must not stay behind: IsProtected and SelectVictims take the mere presence of the
  // peer's entry as protection.
  if (it->second.empty()) {
    protected_.erase(it);
    return false;
  }
  return true;
}

bool ConnManager::IsProtected(const PeerId& peer) const {
  util::MutexLock lock(&mu_);
  return protected_.contains(peer);
}

void ConnManager::TagPeer(const PeerId& peer, std::string_view tag, int value) {
  util::MutexLock lock(&mu_);
  // A repeated tag replaces its old value; only different tags add up in the score.
  tags_[peer][std::string(tag)] = value;
}

void ConnManager::UntagPeer(const PeerId& peer, std::string_view tag) {
  util::MutexLock lock(&mu_);
  auto it = tags_.find(peer);
  if (it == tags_.end()) return;
  if (auto t = it->second.find(tag); t != it->second.end()) it->second.erase(t);
  if (it->second.empty()) tags_.erase(it);
}

std::vector<size_t> ConnManager::SelectVictims(std::span<const Conn> conns) const {
  if (!enabled() || conns.size() <= options_.high_water) return {};
  size_t count = 0;  // unprotected connections
  struct Candidate {
    int score;
    util::MonoTime opened;
    size_t index;
  };
  std::vector<Candidate> candidates;
  const util::MonoTime now = clock_.MonotonicNow();
  {
    util::MutexLock lock(&mu_);
    for (size_t i = 0; i < conns.size(); ++i) {
      const Conn& c = conns[i];
      if (protected_.contains(c.peer)) continue;
      // Counted before the grace check: a young connection adds to the pressure on older ones
      // though it can't be chosen itself.
      ++count;
      if (now - c.opened < options_.grace_period) continue;
      int score = 0;
      if (auto t = tags_.find(c.peer); t != tags_.end()) {
        for (const auto& [name, v] : t->second) score += v;
      }
      candidates.push_back({score, c.opened, i});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score < b.score;
    return a.opened > b.opened;
  });
  std::vector<size_t> victims;
  if (count <= options_.high_water) return victims;
  // With marks 2 and 3 and five unprotected connections, three are chosen; if only one of the five
  // is past its grace period, the list ends there, still above low_water.
  for (const Candidate& c : candidates) {
    if (count <= options_.low_water) break;
    victims.push_back(c.index);
    --count;
  }
  return victims;
}

size_t ConnToKeep(const PeerId& self, const PeerId& remote, std::span<const Direction> conns) {
  // Directions are mirrored between the ends, so this names the same connections at both: outbound
  // at the lower id, inbound at the higher.
  const Direction lower_dials = self < remote ? Direction::kOutbound : Direction::kInbound;
  for (size_t i = conns.size(); i-- > 0;) {
    if (conns[i] == lower_dials) return i;
  }
  return conns.empty() ? 0 : conns.size() - 1;
}

}  // namespace zovuduv::p2p
