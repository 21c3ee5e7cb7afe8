/*
 * Watches for signs that the local chain and the network disagree, and keeps three verdicts under
 * mu_: a fork halt, a network isolation and a timed divergence pause. Run makes the periodic fork
 * and isolation checks, while rejected blocks and state divergences are reported from outside
 * through the Record methods. Chains and peers come in through the callbacks in deps_, which are
 * read with mu_ released, so state may change between a check's first look and its write.
 * GetForkProtectionStatusDetails folds the verdicts into one status. A burst of rejected blocks
 * sets no verdict; it can start a fast sync reset instead.
 */
#include "node/sync/fork_protection.h"

#include <algorithm>
#include <map>
#include <utility>

#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/manager/operational_kinds.h"
#include "util/format.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

// Rounds to the nearest second, so 89.6s is shown as 90s. Used for the status texts only, not for
// comparing times.
util::Nanos ProtectWholeSeconds(util::Nanos d) {
  return std::chrono::round<std::chrono::seconds>(d);
}

// Keeps empty parts: "/ip4/x" gives "", "ip4", "x", and an empty input gives one empty part, so
// the result has at least one element.
std::vector<std::string> SplitSlash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find('/', start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::string ExtractIPFromMultiaddrRaw(std::string_view addr) {
  const std::vector<std::string> parts = SplitSlash(addr);
  // The bound leaves room for parts[i + 1]: an address that ends in "ip4" has no value after it
  // and yields an empty string. The first match wins and its text is not checked.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "ip4" || parts[i] == "ip6") return parts[i + 1];
  }
  return {};
}

// The order of the list decides: the first address that passes the filters is returned, and an
// empty string means that none did.
std::string ExtractFirstPublicIPFromAddrs(const std::vector<std::string>& addrs) {
  for (const std::string& a : addrs) {
    const std::string ip = ExtractIPFromMultiaddrRaw(a);
    if (ip.empty() || ip == "127.0.0.1" || ip == "::1") continue;
    if (ip.starts_with("10.") || ip.starts_with("100.")) continue;
    return ip;
  }
  return {};
}

std::string IpToSubnet24(std::string_view ip) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = ip.find('.', start);
    parts.push_back(ip.substr(start, at == std::string_view::npos ? ip.npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // Only text with exactly three dots is cut: a.b.c.d becomes "a.b.c.0/24". An IPv6 address
  // without dots comes back whole, so it matches a subnet set only as that exact address.
  if (parts.size() != 4) return std::string(ip);
  return util::Format("%s.%s.%s.0/24", parts[0], parts[1], parts[2]);
}

ForkProtection::ForkProtection(ForkProtectionDeps deps) : deps_(std::move(deps)) {}

void ForkProtection::RecordRejectedBlock(uint64_t height, const std::string& sender,
                                         const std::string& peer, const std::string& prev_hash) {
  const util::WallTime now = deps_.clock->Now();
  // Names are the sender's claim; the peer identity is proven by the connection.
  const std::string& source = peer.empty() ? sender : peer;
  int count = 0;
  bool escalate = false;
  {
    util::MutexLock l(&mu_);
    // One entry per (source, height): a repeated bad block refreshes its time only.
    auto same = std::find_if(rejects_.begin(), rejects_.end(), [&](const RejectedBlock& r) {
      return r.height == height && r.source == source;
    });
    // Erasing and appending again keeps the queue in order of arrival, so the size limit below
    // drops the entry that was refreshed longest ago.
    if (same != rejects_.end()) rejects_.erase(same);
    rejects_.push_back(RejectedBlock{height, sender, source, now, prev_hash});
    while (rejects_.size() > kMaxRejectEntries) rejects_.pop_front();
    std::erase_if(rejects_, [&](const RejectedBlock& r) { return !(r.at > now - kRejectWindow); });
    // Counted after the pruning, so this is the number of distinct (source, height) pairs within
    // the window. One source repeating one bad block stays at 1; three bad heights from it count
    // 3.
    count = static_cast<int>(rejects_.size());
    escalate =
        count >= kRejectEscalationCount &&
        (last_escalation_ == util::WallTime{} || now - last_escalation_ > kRejectEscalationSpacing);
  }
  // Started with mu_ released, because the task takes it again. The task holds a bare this, so the
  // object must outlive it.
  if (escalate) {
    deps_.start_task([this, count] { EscalateRejectedBlockFork(count); },
                     "forkProtection-rejectEscalation");
  }
}

void ForkProtection::EscalateRejectedBlockFork(int rejects) {
  const util::WallTime now = deps_.clock->Now();
  {
    // Several rejects can start a task before the first one gets here. Testing and stamping under
    // one lock lets a single task through per spacing; the stamp also counts when no reset
    // follows.
    util::MutexLock l(&mu_);
    if (last_escalation_ != util::WallTime{} && now - last_escalation_ < kRejectEscalationSpacing)
      return;
    last_escalation_ = now;
  }
  logging::Warn(logging::kCatChain, kManagerComponent,
                "[FORK-PROTECT] PrevHash-Reject-Kaskade: %d Rejects in %v — pruefe ob lokale "
                "Chain korrekt ist",
                rejects, kRejectWindow);
  uint64_t local = 0;
  for (const ForkLocalChain& c : deps_.chains()) local = std::max(local, c.height);
  int ahead = 0;
  uint64_t top = 0;
  for (const ForkPeerView& p : deps_.peers(kForkPeerWindow)) {
    // Only a proven handshake makes a peer's height evidence.
    if (!p.proven || p.height <= local) continue;
    ++ahead;
    top = std::max(top, p.height);
  }
  // A lead of one block is not enough: with local 100, a top of 101 changes nothing and 102 starts
  // the reset. With no local chain, local is 0.
  if (top > local + 1) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "[FORK-PROTECT] ESKALATION: %d Peers weiter (max=%d, lokal=%d), %d Rejects — "
                  "starte HTTP-Fast-Sync-Reset",
                  ahead, top, local, rejects);
    deps_.record_event(kOpForkRejectEscalationReset);
    deps_.fast_sync_reset();
    return;
  }
  logging::Info(logging::kCatChain, kManagerComponent,
                "[FORK-PROTECT] Kein Peer signifikant weiter (max_peer=%d, lokal=%d) — kein Reset "
                "noetig",
                top, local);
}

void ForkProtection::RecordStateDivergenceForForkProtection() {
  {
    util::MutexLock l(&mu_);
    if (divergence_paused_ && deps_.clock->Now() < divergence_pause_until_) return;
  }
  // Chains are read before the state lock: no manager or chain lock is taken under it.
  uint64_t most = 0;
  for (const ForkLocalChain& c : deps_.chains()) most = std::max(most, c.post_rebuild_divergences);
  util::MutexLock l(&mu_);
  // Tested again because the lock was released while the chains were read, and two callers may
  // arrive together. An expired pause still has its flag set until GetForkProtectionStatusDetails
  // clears it, so no new pause begins before that call.
  if (most < kDivergencePauseCount || divergence_paused_) return;
  divergence_paused_ = true;
  divergence_pause_until_ = deps_.clock->Now() + kDivergencePause;
  logging::Warn(logging::kCatChain, kManagerComponent,
                "[FORK-PROTECT] STATE-DIVERGENZ-Eskalation: %d post-rebuild Divergenzen — Mining "
                "fuer %v pausiert",
                most, kDivergencePause);
  deps_.record_event(kOpForkDivergenceMiningPause);
}

// Groups the peers at exactly this height by their differing hash and returns the largest group.
// Hashes B, B and C against a local A give B with count 2; no mismatch gives count 0 and an empty
// hash. Peers carrying a local node's name are left out, so our own nodes cannot vote.
ForkProtection::Mismatch ForkProtection::TopMismatch(uint64_t height, const std::string& local_hash,
                                                     const std::set<std::string>& local_names,
                                                     bool with_names) {
  std::map<std::string, Mismatch> by_hash;  // ordered: the lowest hash wins a tie
  for (const ForkPeerView& p : deps_.peers(kForkPeerWindow)) {
    if (p.height == 0 || p.last_block_hash.empty() || local_names.contains(p.node_name)) continue;
    if (p.height != height || p.last_block_hash == local_hash) continue;
    Mismatch& m = by_hash[p.last_block_hash];
    m.hash = p.last_block_hash;
    ++m.count;
    if (with_names) {
      const std::string name =
          p.node_name.empty() ? std::string(util::Prefix(p.id, 8)) : p.node_name;
      m.names.push_back(util::Format("%s@%d", name, p.height));
    }
  }
  Mismatch best;
  for (auto& [hash, m] : by_hash) {
    if (m.count > best.count) best = std::move(m);
  }
  return best;
}

void ForkProtection::CheckP2PForkDivergence() {
  bool halted = false;
  {
    util::MutexLock l(&mu_);
    const util::WallTime now = deps_.clock->Now();
    // Applies to the halted case too, so the attempts to lift a halt are spaced the same way as
    // the search for a fork.
    if (last_p2p_check_ != util::WallTime{} && now - last_p2p_check_ < kP2PForkCheckSpacing) return;
    last_p2p_check_ = now;
    halted = halt_;
  }
  if (halted) {
    // Called without mu_, which CheckForkResolved takes itself.
    CheckForkResolved();
    return;
  }
  const std::vector<ForkLocalChain> chains = deps_.chains();
  std::set<std::string> names;
  const ForkLocalChain* ref = nullptr;
  for (const ForkLocalChain& c : chains) {
    names.insert(c.name);
    // The highest chain speaks for all; at equal height the first one stays. The pointer refers
    // into chains, which must therefore live until the last use of ref.
    if (ref == nullptr || c.height > ref->height) ref = &c;
  }
  if (ref == nullptr || ref->height < kP2PForkMinHeight || ref->last_hash.empty()) return;
  Mismatch m = TopMismatch(ref->height, ref->last_hash, names, true);
  // Two peers must agree on the same other hash. One peer reporting B and another reporting C give
  // a top count of 1 and no halt.
  if (m.count < 2) return;
  {
    util::MutexLock l(&mu_);
    halt_ = true;
    halt_at_ = deps_.clock->Now();
    halt_height_ = ref->height;
    halt_mismatch_ = m.count;
  }
  // Shortens the logged list only; halt_mismatch_ and the logged count keep the full number.
  if (m.names.size() > kMaxHaltLoggedPeers) m.names.resize(kMaxHaltLoggedPeers);
  logging::Warn(logging::kCatChain, kManagerComponent,
                "🚨 [FORK-PROTECT] FORK BESTAETIGT! %d P2P-Peers melden denselben anderen Hash bei "
                "gleicher Hoehe #%d. Mining GESTOPPT bis Fork aufgeloest. hash=%s peers=%v",
                m.count, ref->height, util::Prefix(m.hash, 16), m.names);
  deps_.record_event(kOpForkConfirmedP2PHalt);
}

void ForkProtection::CheckForkResolved() {
  const std::vector<ForkLocalChain> chains = deps_.chains();
  std::set<std::string> names;
  const ForkLocalChain* ref = nullptr;
  for (const ForkLocalChain& c : chains) {
    names.insert(c.name);
    if (ref == nullptr || c.height > ref->height) ref = &c;
  }
  // Without a local chain there is nothing to compare, so the halt stays.
  if (ref == nullptr) return;
  const uint64_t local = ref->height;
  uint64_t fork = 0;
  {
    util::MutexLock l(&mu_);
    fork = halt_height_;
  }
  // The margins are added rather than subtracted, because the heights are unsigned and a low fork
  // height would wrap. If both margins were 5 and the fork at 100, heights 95 to 105 would keep
  // the halt under test, while 94 or 106 would lift it.
  if (local > fork + kForkHaltLiftAbove || local + kForkHaltLiftBelow < fork) {
    {
      util::MutexLock l(&mu_);
      halt_ = false;
      halt_mismatch_ = 0;
    }
    logging::Info(logging::kCatChain, kManagerComponent,
                  "[FORK-PROTECT] Fork-Halt aufgehoben: Chain-Hoehe hat sich geaendert (%d → %d, "
                  "Fork war bei %d)",
                  fork, local, fork);
    return;
  }
  // Inside the margins the peers are asked again at the present local height, which may differ
  // from the height where the fork was found.
  if (!ref->last_hash.empty() && TopMismatch(local, ref->last_hash, names, false).count >= 2)
    return;
  {
    util::MutexLock l(&mu_);
    halt_ = false;
    halt_mismatch_ = 0;
    // The lift by changed height leaves this text alone. It is reported only while a halt is
    // active, so it shows up in the status of the next halt.
    last_halt_result_ = "resolved_no_confirmed_same_height_majority";
  }
  logging::Info(logging::kCatChain, kManagerComponent,
                "[FORK-PROTECT] Fork-Halt aufgehoben: Keine bestaetigte Same-Height-Fork-Mehrheit "
                "mehr vorhanden");
}

void ForkProtection::MarkWatchdogStarted() {
  util::MutexLock l(&mu_);
  // Only the first call sets the time, so a repeated call does not restart the grace period of the
  // isolation check.
  if (watchdog_started_ == util::WallTime{}) watchdog_started_ = deps_.clock->Now();
}

void ForkProtection::CheckNetworkIsolation() {
  {
    util::MutexLock l(&mu_);
    // Until MarkWatchdogStarted has run, and for the grace period after it, few or only local
    // peers are no sign of isolation.
    if (watchdog_started_ == util::WallTime{} ||
        deps_.clock->Now() - watchdog_started_ < kIsolationGrace)
      return;
  }
  const std::set<std::string> subnets = deps_.local_subnets();
  if (subnets.empty()) return;
  int total = 0;
  int remote = 0;
  for (const ForkPeerView& p : deps_.peers(kIsolationPeerWindow)) {
    ++total;
    const std::string ip = ExtractFirstPublicIPFromAddrs(p.addrs);
    // A peer without a usable address counts as remote, so missing knowledge speaks against
    // isolation. Three peers all in local subnets raise the verdict; one unknown among them
    // prevents it.
    if (ip.empty() || !subnets.contains(IpToSubnet24(ip))) ++remote;
  }
  util::MutexLock l(&mu_);
  // Fewer than three peers are too few to judge and also end an isolation already declared, even
  // with remote at 0.
  if (total < 3 || remote > 0) {
    if (isolated_) {
      logging::Info(logging::kCatChain, kManagerComponent,
                    "[FORK-PROTECT] Netzwerk-Isolation AUFGEHOBEN: %d Remote-Peers verbunden",
                    remote);
      isolated_ = false;
    }
    return;
  }
  // Keeps isolated_at_ at the start of the isolation and limits the warning and the event to once
  // per isolation.
  if (isolated_) return;
  isolated_ = true;
  isolated_at_ = deps_.clock->Now();
  logging::Warn(logging::kCatChain, kManagerComponent,
                "🚨 [FORK-PROTECT] NETZWERK-ISOLATION ERKANNT! Nur %d Remote-Peers (min %d), alle "
                "%d Peers auf lokalem Subnetz. Mining GESTOPPT bis Remote-Verbindung hergestellt.",
                remote, 1, total);
  deps_.record_event(kOpNetworkIsolationDetected);
}

// Reports one cause at a time: a fork halt hides an isolation, and both hide a divergence pause.
// Not a pure read, since it also ends an expired pause.
ForkProtectionStatus ForkProtection::GetForkProtectionStatusDetails() {
  const util::WallTime now = deps_.clock->Now();
  util::MutexLock l(&mu_);
  ForkProtectionStatus s;
  if (halt_) {
    s.active = true;
    s.fork_halted = true;
    s.reason = util::Format("FORK bei #%d: %d Peers melden anderen Hash (seit %v)", halt_height_,
                            halt_mismatch_, ProtectWholeSeconds(now - halt_at_));
    s.fork_height = halt_height_;
    s.mismatch_count = halt_mismatch_;
    s.last_repair_result = last_halt_result_;
    return s;
  }
  if (isolated_) {
    s.active = true;
    s.isolated = true;
    s.reason = util::Format("NETZWERK-ISOLATION: Keine Remote-Peers seit %v",
                            ProtectWholeSeconds(now - isolated_at_));
    return s;
  }
  if (divergence_paused_) {
    if (now > divergence_pause_until_) {
      divergence_paused_ = false;
      return s;
    }
    s.active = true;
    s.reason = util::Format("STATE-DIVERGENZ-PAUSE: Mining pausiert noch %v",
                            ProtectWholeSeconds(divergence_pause_until_ - now));
  }
  return s;
}

void ForkProtection::Run(std::stop_token stop) {
  MarkWatchdogStarted();
  if (!deps_.clock->SleepFor(kEnhancedWatchdogFirstWait, stop)) return;
  // A false result from SleepFor ends the loop, so the wait is also the exit. The status is read
  // after both checks and so includes their fresh verdicts; a divergence pause alone is not logged
  // here.
  while (deps_.clock->SleepFor(kEnhancedWatchdogPeriod, stop)) {
    CheckP2PForkDivergence();
    CheckNetworkIsolation();
    const ForkProtectionStatus s = GetForkProtectionStatusDetails();
    if (s.fork_halted || s.isolated) {
      logging::Warn(logging::kCatChain, kManagerComponent, "[FORK-PROTECT] Mining GESPERRT: %s",
                    s.reason);
    }
  }
}

}  // namespace zovuduv::node
