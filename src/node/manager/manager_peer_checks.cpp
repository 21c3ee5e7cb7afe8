// The peer registry transactions of the local validators: the registration of a premium
// validator's public endpoint, the reachability checks of registered endpoints and the sweep
// of silent seed peers from this manager's seed lists.
#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "config/node_config.h"
#include "core/peer_registry/peer_registry.h"
#include "logging/logger.h"
#include "network/node_host.h"
#include "node/manager/manager.h"
#include "node/manager/manager_peer_loops.h"
#include "node/manager/multiaddr_hosts.h"

namespace zovuduv::node {
namespace {

// Acts on block heights: at multiples of three it may pick one registry entry to dial and report
// on, at multiples of ten it marks silent remote entries as swept. ChoosePeerCheck decides,
// TriggerPeerCheck hands the choice to a background task, and ExecutePeerCheck dials, signs, pools
// and distributes. The sweep marks live in swept_seed_peers_ under swept_mu_, outside the ledger;
// UnsweptRegistryEntries filters by them, so a swept entry also drops out of later checks and
// sweeps. Registration runs apart from this and sends only while the ledger has no entry for the
// node's address.
constexpr uint64_t kPeerCheckEvery = 3;
constexpr uint64_t kSeedSweepEvery = 10;
// Counted in blocks, and the limit itself still passes: at height 60 a last alive block of 30
// stays, 29 is swept.
constexpr uint64_t kSeedSweepSilence = 30;
// Also the number an unreachable verdict reports as its attempts.
constexpr int kPeerCheckAttempts = 2;

// Compared as plain text, so the closing dots matter: "10" without one would also hide 100.1.1.1.
// "172." hides every address that begins with 172.
constexpr std::array<std::string_view, 4> kNonPublicIPv4Prefixes = {"127.", "10.", "192.168.",
                                                                    "172."};

bool IsValidatorNode(const Node& node) {
  const std::string role = node.role();
  return role == config::kRoleValidator || role == config::kRoleValidatorPremium;
}

// Signed like every validator transaction of the manager, with an amount.
util::Result<core::Transaction> SignWithAmount(const Node& node, std::string_view kind,
                                               std::string data, uint64_t amount,
                                               util::Clock* clock) {
  core::Transaction tx = core::NewTransaction(kind, node.address(), "", amount, 0);
  tx.timestamp = clock->UnixSeconds();
  tx.data = std::move(data);
  tx.nonce = node.chain() != nullptr ? node.chain()->GetNextNonce(tx.from) : 0;
  // Taken once timestamp, data and nonce are in place, and before the signature, so that the hash
  // covers the finished transaction.
  tx.hash = tx.CalculateHash();
  ZV_RETURN_IF_ERROR(
      node.WithWallet([&](const core::Wallet& w) { return w.SignTransaction(&tx); }));
  return tx;
}

// The first eight bytes of the hash text, first byte most significant.
uint64_t FoldHashPrefix(std::string_view hash) {
  uint64_t v = 0;
  // Folds character codes, not hex digits: "7" gives 0x37, which is 55. A short text folds what it
  // has and an empty one gives 0.
  for (size_t i = 0; i < hash.size() && i < 8; ++i) {
    // Where char is signed, a byte above 127 would be sign-extended without the cast and overwrite
    // the higher bits.
    v = (v << 8) | static_cast<uint8_t>(hash[i]);
  }
  return v;
}

}  // namespace

std::string ExtractIPFromMultiaddr(std::string_view multiaddr) {
  bool after_ip4 = false;
  size_t pos = 0;
  while (pos <= multiaddr.size()) {
    // With no slash left, min turns npos into the end of the text; pos then becomes size + 1 and
    // the loop ends after this part.
    const size_t slash = std::min(multiaddr.find('/', pos), multiaddr.size());
    const std::string_view part = multiaddr.substr(pos, slash - pos);
    pos = slash + 1;
    if (after_ip4) {
      after_ip4 = false;
      const bool hidden = std::any_of(kNonPublicIPv4Prefixes.begin(), kNonPublicIPv4Prefixes.end(),
                                      [&](std::string_view p) { return part.starts_with(p); });
      if (!hidden) return std::string(part);
      continue;
    }
    // An "ip4" with no part after it has nothing to offer.
    after_ip4 = part == "ip4" && slash < multiaddr.size();
  }
  return {};
}

// Stricter than the extraction above: one hidden ip4 part anywhere makes the whole address
// non-public, even if a public one follows. Text without such a part, /ip6/::1 included, counts as
// public.
bool IsPublicMultiaddr(std::string_view multiaddr) {
  for (std::string_view p : kNonPublicIPv4Prefixes) {
    if (multiaddr.find(std::string("/ip4/") + std::string(p)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// List order decides among public addresses. With none, the first address is returned, so a host
// with only private ones still gets a result.
std::string BestPublicMultiaddr(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return {};
  for (const std::string& a : addrs) {
    if (IsPublicMultiaddr(a)) return a;
  }
  return addrs.front();
}

std::string Manager::GetBestPublicMultiaddr(const Node& node) {
  const network::NodeHost* host = node.host();
  if (host == nullptr) return {};
  return BestPublicMultiaddr(host->GetMultiaddrs());
}

// True means that an entry exists or that a transaction was sent just now; false means that
// nothing went out.
bool Manager::TrySendPeerRegisterTX(Node& node, const std::string& reason) {
  core::Blockchain* chain = node.chain();
  if (chain == nullptr || node.IsWalletLocked()) return false;
  const std::string address = node.address();
  bool present = false;
  {
    const core::Blockchain& c = *chain;
    util::ReaderLock l(&c.mu());
    // HasEntry also finds deregistered entries, so a node that was deregistered is not registered
    // again from here.
    present = c.LedgerLocked().peer_registry.HasEntry(address);
  }
  if (present) {
    logging::Debug(logging::kCatConsensus, kManagerComponent,
                   "PeerRegister %s: bereits on-chain registriert (%s)", node.name(), reason);
    return true;
  }
  const std::string multiaddr = GetBestPublicMultiaddr(node);
  if (multiaddr.empty()) return false;
  // host() cannot be null here: without a host GetBestPublicMultiaddr returns an empty string, and
  // the line above has already returned.
  const std::string peer_id = node.host()->host().id().ToString();
  const uint64_t amount = node.RegistrationFeeFloor();
  const uint64_t balance = chain->GetBalance(address);
  if (balance < amount) {
    logging::Debug(logging::kCatConsensus, kManagerComponent,
                   "PeerRegister %s: Balance zu niedrig (%d < %d ZIVI fuer Fee)", node.name(),
                   balance, amount);
    return false;
  }
  core::PeerRegisterData data{std::string(core::kPeerRegisterActionRegister), multiaddr, peer_id,
                              node.name()};
  util::Result<core::Transaction> tx =
      SignWithAmount(node, core::kTxPeerRegister, data.ToJSON(), amount, clock_);
  if (!tx.ok()) {
    logging::Warn(logging::kCatConsensus, kManagerComponent,
                  "PeerRegister %s: Signieren fehlgeschlagen (%s): %v", node.name(), reason,
                  tx.error());
    return false;
  }
  // The node's own pool judges first; a transaction it refuses is not distributed.
  if (!chain->Pool().AddTransaction(*tx)) {
    logging::Warn(logging::kCatConsensus, kManagerComponent, "PeerRegister %s: TX abgelehnt (%s)",
                  node.name(), reason);
    return false;
  }
  DistributeTransaction(*tx, node.name());
  logging::Info(logging::kCatConsensus, kManagerComponent,
                "★ PeerRegister-TX gesendet: %s → On-Chain (%s, Fee: %d ZIVI, Addr: %s)",
                node.name(), reason, amount, multiaddr);
  return true;
}

std::optional<Manager::PeerCheckChoice> Manager::ChoosePeerCheck(uint64_t height,
                                                                 const std::string& hash) const {
  if (height % kPeerCheckEvery != 0) return std::nullopt;
  // The lowest-named local validator with a host checks for the process (the node map is
  // ordered by name), so the choice does not depend on the order nodes were made in.
  NodePtr checker;
  {
    const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
    for (const auto& [name, node] : *nodes) {
      if (node->host() != nullptr && IsValidatorNode(*node)) {
        checker = node;
        break;
      }
    }
  }
  if (checker == nullptr || checker->chain() == nullptr) return std::nullopt;
  std::vector<core::PeerRegistryEntry> entries = UnsweptRegistryEntries(*checker->chain());
  if (entries.empty()) return std::nullopt;
  const std::vector<std::string> validators = engine_->GetActiveValidatorAddresses();
  if (validators.empty()) return std::nullopt;
  const std::string own = checker->address();
  // The turn rotates with the height: with four active validators, heights 3, 6, 9 and 12 fall to
  // positions 3, 2, 1 and 0.
  if (validators[height % validators.size()] != own) return std::nullopt;
  // The entries come sorted by address, so equal registries and hashes give equal targets. Hash
  // "7" folds to 55, and 55 % 3 picks the second of three.
  core::PeerRegistryEntry& target = entries[FoldHashPrefix(hash) % entries.size()];
  if (target.validator_address == own) return std::nullopt;
  return PeerCheckChoice{std::move(checker), std::move(target)};
}

void Manager::TriggerPeerCheck(uint64_t height, const std::string& hash) {
  std::optional<PeerCheckChoice> choice = ChoosePeerCheck(height, hash);
  if (!choice) return;
  // The task owns the moved choice, so node and entry stay valid after this method returns, and
  // the caller does not wait for the dials.
  tasks_.StartTask([this, c = std::move(*choice), height](
                       std::stop_token stop) { ExecutePeerCheck(*c.node, c.entry, height, stop); },
                   "executePeerCheck");
}

// A given dial function replaces the host's own check, which is why a missing host is accepted
// only together with one. The chain is needed either way, for its pool.
void Manager::ExecutePeerCheck(Node& node, const core::PeerRegistryEntry& entry, uint64_t height,
                               std::stop_token stop, const PeerDial& dial) {
  network::NodeHost* host = node.host();
  core::Blockchain* chain = node.chain();
  if ((host == nullptr && !dial) || chain == nullptr) return;
  core::PeerCheckData data;
  data.target_address = entry.validator_address;
  data.target_multiaddr = entry.multiaddr;
  // Starts from the failed verdict; only a successful dial overwrites result, attempts and
  // latency.
  data.result = std::string(core::kPeerCheckUnreachable);
  data.attempts = kPeerCheckAttempts;
  data.check_block = height;
  for (int attempt = 1; attempt <= kPeerCheckAttempts; ++attempt) {
    // Restarted for each attempt, so the latency covers the successful dial alone: a failure of 10
    // s followed by an answer after 40 ms reports 40.
    const util::MonoTime start = clock_->MonotonicNow();
    util::Result<> r =
        dial ? dial(entry.multiaddr, stop) : host->CheckPeerReachable(entry.multiaddr, stop);
    if (r.ok()) {
      data.result = std::string(core::kPeerCheckReachable);
      data.attempts = attempt;
      data.latency_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_->MonotonicNow() - start)
              .count();
      break;
    }
    logging::Debug(logging::kCatP2P, node.name(), "Peer-Check Attempt %d: %s nicht erreichbar: %v",
                   attempt, entry.node_name, r.error());
    if (stop.stop_requested()) return;  // shutting down: no verdict from a cut-off dial
  }
  util::Result<core::Transaction> tx =
      SignNodeTransaction(node, core::kTxPeerCheck, data.ToJSON(), clock_);
  if (!tx.ok()) {
    logging::Error(logging::kCatP2P, node.name(), "PeerCheck-TX Signieren fehlgeschlagen: %v",
                   tx.error());
    return;
  }
  if (!chain->Pool().AddTransaction(*tx)) return;
  DistributeTransaction(*tx, node.name());
  if (data.reachable()) {
    logging::Info(logging::kCatP2P, node.name(), "✓ Peer-Check: %s erreichbar (%dms, %d Versuche)",
                  entry.node_name, data.latency_ms, data.attempts);
  } else {
    logging::Warn(logging::kCatP2P, node.name(), "✗ Peer-Check: %s NICHT erreichbar (%d Versuche)",
                  entry.node_name, data.attempts);
  }
}

void Manager::SweepInactiveSeedPeers(uint64_t height) {
  if (height % kSeedSweepEvery != 0) return;
  std::shared_ptr<core::Blockchain> chain = GetPreferredBlockchain();
  if (chain == nullptr) return;
  const std::vector<core::PeerRegistryEntry> entries = UnsweptRegistryEntries(*chain);
  if (entries.empty()) return;
  // The process's own nodes are exempt from the sweep, however long they have been silent.
  std::set<std::string, std::less<>> local;
  {
    const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
    for (const auto& [name, node] : *nodes) local.insert(node->address());
  }
  for (const core::PeerRegistryEntry& e : entries) {
    if (local.contains(e.validator_address)) continue;
    const std::optional<uint64_t> alive = chain->GetValidatorAliveBlock(e.validator_address);
    // The first comparison guards the unsigned subtraction: with alive 70 at height 60, 60 - 70
    // would wrap to a huge gap and sweep a validator that is ahead. An address without an alive
    // record is swept at once.
    if (alive.has_value() && (*alive >= height || height - *alive <= kSeedSweepSilence)) continue;
    {
      util::MutexLock l(&swept_mu_);
      // Overwrites an older mark, for a peer that came back after one sweep and fell silent again.
      swept_seed_peers_[e.validator_address] = height;
    }
    logging::Warn(logging::kCatConsensus, kManagerComponent,
                  "Seed-Peer %s (%s) deaktiviert: keine Alive-TX seit %d Blocks", e.node_name,
                  e.validator_address.substr(0, 12), alive.has_value() ? height - *alive : 0);
  }
}

// A mark holds until an alive block above the sweep height appears, so nothing has to erase it:
// swept at 60 and alive at 71 gives false, alive at 60 still gives true.
bool Manager::IsSweptSeedPeer(const core::Blockchain& chain, std::string_view address) const {
  uint64_t swept_at = 0;
  {
    util::MutexLock l(&swept_mu_);
    auto it = swept_seed_peers_.find(address);
    if (it == swept_seed_peers_.end()) return false;
    // Copied out so that swept_mu_ is released before the chain is asked.
    swept_at = it->second;
  }
  const std::optional<uint64_t> alive = chain.GetValidatorAliveBlock(address);
  return !alive.has_value() || *alive <= swept_at;
}

std::vector<core::PeerRegistryEntry> Manager::UnsweptRegistryEntries(
    const core::Blockchain& chain) const {
  std::vector<core::PeerRegistryEntry> entries = ActiveRegistryEntries(chain);
  // Fixes the order that the hash index in ChoosePeerCheck relies on; erase_if keeps it.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.validator_address < b.validator_address; });
  std::erase_if(entries, [&](const core::PeerRegistryEntry& e) {
    return IsSweptSeedPeer(chain, e.validator_address);
  });
  return entries;
}

}  // namespace zovuduv::node
