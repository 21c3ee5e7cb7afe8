// The handshake: the first message each side of a new connection sends. It says who the node
// is (names, role, address, key, version), which network it belongs to (genesis hash), how far
// its chain reaches and which other nodes it knows. The receiver bans peers of another network
// or of a too old version, records the rest, starts catching up and hands the new peer its
// pending transactions and a newer update proposal.
//
// Everything a handshake claims is a claim until its signature binds it: the wallet signs the
// sender's own peer id together with its names, address, genesis hash and key, so a handshake
// replayed by another peer (or with a swapped key or address) does not verify. Only a proven
// handshake may move a name to a new identity. A validator role makes a validator only of a
// name the registry knows or the chain gives standing; a sibling list is second-hand and
// registers nothing new either.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/version.h"
#include "consensus/version_compare.h"
#include "core/block/genesis.h"
#include "core/wallet/address.h"
#include "logging/logger.h"
#include "node/instance/node.h"
#include "node/instance/node_sync.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

constexpr std::string_view kMinPeerVersion = "0.16.41";
constexpr util::Nanos kWrongGenesisBan = std::chrono::hours(24);
constexpr util::Nanos kTooOldBan = std::chrono::hours(1);
constexpr uint64_t kPartialSyncLogGap = 50;
constexpr uint64_t kForkStepBack = 20;

void AppendField(std::string* out, std::string_view s) {
  util::AppendDecimal(out, s.size());
  *out += ':';
  *out += s;
  *out += ',';
}

}  // namespace

std::string Node::HandshakeSigningText(std::string_view peer_id,
                                       const network::HandshakePayload& p) {
  std::string text = "zovuduv-handshake-v1\n";
  AppendField(&text, peer_id);
  AppendField(&text, p.node_name);
  AppendField(&text, p.role);
  AppendField(&text, p.address);
  AppendField(&text, p.genesis_hash);
  AppendField(&text, p.public_key);
  return text;
}

bool Node::IsProvenPeer(const p2p::PeerId& peer) const {
  util::MutexLock l(&proven_mu_);
  return proven_peers_.contains(peer);
}

void Node::MarkProven(const p2p::PeerId& peer, bool proven) {
  network::NodeHost* h = host();
  util::MutexLock l(&proven_mu_);
  if (!proven) {
    proven_peers_.erase(peer);
    return;
  }
  // Bounded by the live connections: identities that went away are dropped first.
  if (proven_peers_.size() >= network::kMaxKnownNodes && h != nullptr) {
    std::erase_if(proven_peers_, [h](const p2p::PeerId& p) { return !h->IsConnected(p); });
  }
  if (proven_peers_.size() < network::kMaxKnownNodes) proven_peers_.insert(peer);
}

void Node::SendHandshake(const p2p::PeerId& peer) {
  network::NodeHost* h = host();
  network::ProtocolHandler* p = protocol();
  if (h == nullptr || p == nullptr) return;
  network::HandshakePayload payload;
  payload.node_name = name_;
  PromotionFields promo;
  {
    util::ReaderLock l(&mu_);
    payload.display_name = display_name_;
    payload.role = role_;
    promo = promotion_;
  }
  if (payload.display_name.empty() && callbacks_.get_dashboard_name) {
    payload.display_name = callbacks_.get_dashboard_name();
  }
  payload.address = address();
  payload.version = std::string(config::BuildVersion());
  payload.bootstrap_candidate = promo.bootstrap_candidate;
  payload.premium_qualified = promo.premium_qualified;
  if (chain_ != nullptr) {
    payload.chain_height = chain_->GetHeight();
    if (auto tip = chain_->GetLastBlock(); tip.has_value()) payload.last_block_hash = tip->hash;
  }
  payload.genesis_hash = core::GenesisBlockHash();
  std::string signature;
  WithWallet([&](const core::Wallet& w) {
    payload.public_key = w.public_key();
    // A locked wallet cannot sign: the handshake then goes out unproven.
    if (auto signed_text = w.Sign(HandshakeSigningText(h->host().id().ToString(), payload));
        signed_text.ok()) {
      signature = std::move(signed_text).value();
    }
  });
  payload.signature = std::move(signature);
  if (callbacks_.get_sibling_nodes) payload.sibling_nodes = callbacks_.get_sibling_nodes(name_);
  if (callbacks_.get_known_remote_nodes) {
    std::set<std::string> leave_out{name_};
    for (const network::SiblingNodeInfo& s : payload.sibling_nodes) leave_out.insert(s.name);
    payload.known_nodes = callbacks_.get_known_remote_nodes(leave_out);
  }
  auto built = p->CreateMessage(network::msg::kHandshake, payload);
  if (!built.ok()) return;
  network::Message m = std::move(built).value();
  m.sender_role = payload.role;
  m.chain_height = payload.chain_height;
  logging::Debug(logging::kCatP2P, name_,
                 "Handshake sende: %s, Role=%s, BootstrapCandidate=%t, PremiumQualified=%t", name_,
                 payload.role, payload.bootstrap_candidate, payload.premium_qualified);
  (void)p->SendMessage(peer, m);
}

void Node::HandleHandshake(const network::Message& m, const p2p::PeerId& from) {
  network::HandshakePayload hs;
  if (auto decoded = m.PayloadAs<network::HandshakePayload>(); decoded.ok()) {
    hs = std::move(decoded).value();
  }
  network::NodeHost* h = host();
  const std::string own_genesis = core::GenesisBlockHash();
  if (!hs.genesis_hash.empty() && hs.genesis_hash != own_genesis) {
    logging::Warn(logging::kCatP2P, name_,
                  "Peer %s abgelehnt: falscher GenesisHash %s (erwartet: %s) — anderes Netzwerk",
                  hs.node_name, util::Prefix(hs.genesis_hash, 16), util::Prefix(own_genesis, 16));
    if (h != nullptr) h->tables().BanPeer(from, kWrongGenesisBan, "wrong-genesis-hash");
    return;
  }
  if (!hs.version.empty() && consensus::IsNewerVersion(kMinPeerVersion, hs.version)) {
    logging::Warn(logging::kCatP2P, name_, "Peer %s abgelehnt: Version %s zu alt (Minimum: %s)",
                  hs.node_name, hs.version, kMinPeerVersion);
    if (h != nullptr) h->tables().BanPeer(from, kTooOldBan, "version-too-old");
    return;
  }

  // Only a peer that named our genesis has shown it is on our network; its heights count.
  const bool genesis_ok = !hs.genesis_hash.empty();
  const bool proven =
      !hs.signature.empty() && !hs.public_key.empty() && !hs.address.empty() &&
      core::PublicKeyToAddress(hs.public_key) == hs.address &&
      core::VerifySignature(hs.public_key, HandshakeSigningText(from.ToString(), hs), hs.signature);
  MarkProven(from, proven);
  RememberProvenAddress(from, proven ? hs.address : std::string());
  const uint64_t peer_height = genesis_ok ? hs.chain_height : 0;

  logging::Info(logging::kCatP2P, name_, "Handshake von %s (Rolle: %s, Chain: %d)", hs.node_name,
                hs.role, hs.chain_height);
  if (engine_ != nullptr && peer_height != 0) engine_->UpdateMaxSeenNetworkHeight(peer_height);

  if (h != nullptr) {
    network::PeerInfo rec;
    rec.id = from;
    rec.node_name = hs.node_name;
    rec.display_name = hs.display_name;
    rec.role = hs.role;
    rec.address = hs.address;
    rec.connected = true;
    rec.chain_height = peer_height;
    if (genesis_ok) rec.last_block_hash = hs.last_block_hash;
    rec.version = hs.version;
    rec.bootstrap_candidate = hs.bootstrap_candidate;
    rec.premium_qualified = hs.premium_qualified;
    rec.genesis_validated = genesis_ok;
    rec.last_seen = clock_->Now();
    h->tables().AddPeer(rec, proven ? network::Source::kProven : network::Source::kFirstHand);
    if (genesis_ok) h->tables().SetPeerGenesisValidated(from);
  }

  // Attributes and heartbeats go to a validator record only when its name is filed under this
  // peer and the record holds the claimed address, so an unproven claim on another
  // validator's name (a replay included) changes nothing of that validator.
  const auto bound = [this, &from](const std::string& name, const std::string& address) {
    return NameBoundTo(name, from) && engine_->GetValidatorAddress(name) == address;
  };
  if (network::IsValidatorRole(hs.role)) {
    if (engine_ != nullptr && !hs.node_name.empty() && !hs.address.empty()) {
      const bool known = engine_->HasValidator(hs.node_name);
      // A proven handshake shows the sender owns the address, not that it is a validator:
      // fresh identities cost nothing. Without standing on the chain it stays a claim that
      // selection, mesh and protection ignore; an unproven one only refreshes a known record.
      // An unproven one brings no version or key; records bound to this peer take them below.
      engine_->RegisterClaimedValidator({.name = hs.node_name,
                                         .address = hs.address,
                                         .role = hs.role,
                                         .version = proven ? hs.version : std::string(),
                                         .public_key = proven ? hs.public_key : std::string(),
                                         .proven = proven});
      if (bound(hs.node_name, hs.address)) {
        engine_->UpdateValidatorHeartbeat(hs.node_name);
        if (!hs.version.empty()) engine_->SetValidatorVersion(hs.node_name, hs.version);
        if (!hs.public_key.empty()) engine_->SetValidatorPublicKey(hs.node_name, hs.public_key);
        engine_->SetValidatorRole(hs.node_name, hs.role);
        if (!known) {
          logging::Info(logging::kCatConsensus, name_,
                        "Remote-Validator %s via Handshake als bekannter Validator registriert "
                        "(Adresse: %s)",
                        hs.node_name, util::Prefix(hs.address, 16));
        }
      }
    }
    logging::Debug(logging::kCatConsensus, name_,
                   "Remote-Validator %s erkannt via Handshake (Adresse: %s, Version: %s)",
                   hs.node_name, util::Prefix(hs.address, 20), hs.version);
  }

  if (h != nullptr && !hs.sibling_nodes.empty()) {
    for (const network::SiblingNodeInfo& s : hs.sibling_nodes) {
      network::PeerInfo rec;
      rec.id = from;
      rec.node_name = s.name;
      rec.display_name = s.display_name;
      rec.role = s.role;
      rec.address = s.address;
      rec.chain_height = genesis_ok ? std::max(hs.chain_height, s.chain_height) : 0;
      rec.version = s.version.empty() ? hs.version : s.version;
      bool held = engine_ == nullptr;
      if (engine_ != nullptr && !s.name.empty()) {
        // A second-hand entry proves nothing: it refreshes a known record or one the chain
        // gives standing, and is never remembered as a claim.
        if (s.is_mining && !s.address.empty()) {
          engine_->RegisterClaimedValidator(
              {.name = s.name, .address = s.address, .role = s.role, .proven = false});
        }
        held = !s.address.empty() && engine_->GetValidatorAddress(s.name) == s.address;
        if (bound(s.name, s.address)) {
          engine_->SetValidatorRole(s.name, s.role);
          if (!rec.version.empty()) engine_->SetValidatorVersion(s.name, rec.version);
        }
      }
      // Entries the registry does not hold are kept as unconnected names, which the name
      // table's bound lets first-hand peers replace: a long list cannot crowd out real peers.
      rec.connected = held;
      h->tables().AddPeer(rec, network::Source::kSecondHand);
    }
    logging::Info(logging::kCatP2P, name_, "%d Sibling-Nodes von %s registriert",
                  hs.sibling_nodes.size(), hs.node_name);
  }

  if (h != nullptr && !hs.known_nodes.empty()) {
    int taken = 0;
    for (const network::SiblingNodeInfo& k : hs.known_nodes) {
      if (k.name == name_) continue;
      network::PeerInfo rec;
      rec.id = from;
      rec.node_name = k.name;
      rec.display_name = k.display_name;
      rec.role = k.role;
      rec.address = k.address;
      rec.connected = false;
      rec.chain_height = !genesis_ok ? 0 : (k.chain_height != 0 ? k.chain_height : hs.chain_height);
      rec.version = k.version.empty() ? hs.version : k.version;
      h->tables().AddPeer(rec, network::Source::kSecondHand);
      if (engine_ != nullptr && !rec.version.empty() && bound(k.name, k.address)) {
        engine_->SetValidatorVersion(k.name, rec.version);
      }
      ++taken;
    }
    if (taken > 0) {
      logging::Debug(logging::kCatP2P, name_, "%d KnownNodes via 2-Hop-Gossip von %s gelernt",
                     taken, hs.node_name);
    }
  }

  // Catch-up, only from a peer on our network.
  if (genesis_ok && chain_ != nullptr) {
    const uint64_t local = chain_->GetHeight();
    const uint64_t u = hs.chain_height;
    if (u > local) {
      const uint64_t gap = u - local;
      if (local <= 1) {
        const uint64_t start = u > kQuickSyncWindow ? u - kQuickSyncWindow : 0;
        logging::Info(logging::kCatChain, name_,
                      "Peer %s hat laengere Chain (%d > %d), Quick Sync ab #%d (letzte %d Bloecke)",
                      hs.node_name, u, local, start, kQuickSyncWindow);
        StartBlockRequest(from, start);
      } else if (gap > kPartialSyncLogGap) {
        logging::Info(logging::kCatChain, name_,
                      "Peer %s hat laengere Chain (%d > %d, Luecke: %d), Partial Sync ab #%d",
                      hs.node_name, u, local, gap, local);
        StartBlockRequest(from, local);
      } else if (gap == 1) {
        StartDelayedBlockRequest(from, local, u);
      } else {
        logging::Info(logging::kCatChain, name_,
                      "Peer %s hat laengere Chain (%d > %d, Luecke: %d), Partial Sync",
                      hs.node_name, u, local, gap);
        StartBlockRequest(from, local);
      }
    } else if (u == local && !hs.last_block_hash.empty()) {
      const std::optional<core::Block> tip = chain_->GetLastBlock();
      if (tip && tip->hash != hs.last_block_hash) {
        logging::Warn(logging::kCatChain, name_,
                      "FORK erkannt! Peer %s hat gleiche Hoehe %d aber anderen Hash (lokal: %s... "
                      "remote: %s...)",
                      hs.node_name, local, util::Prefix(tip->hash, 16),
                      util::Prefix(hs.last_block_hash, 16));
        StartBlockRequest(from, local > kForkStepBack ? local - kForkStepBack : 1);
      }
    }
  }

  tasks_.StartTask([this, from] { SendPendingTxsToPeer(from); }, "sendPendingTxs-" + name_);
  tasks_.StartTask([this, from] { SyncGovernanceToPeer(from); }, "syncGovernance-" + name_);

  network::ProtocolHandler* p = protocol();
  if (callbacks_.get_active_update_proposal && p != nullptr && !hs.version.empty()) {
    const auto [version, proposal_json] = callbacks_.get_active_update_proposal();
    if (!version.empty() && consensus::IsNewerVersion(version, hs.version)) {
      auto built = p->CreateMessage(network::msg::kUpdateProposal,
                                    network::UpdateProposalPayload{proposal_json});
      if (!built.ok()) return;
      (void)p->SendMessage(from, *built);
      logging::Info(logging::kCatP2P, name_, "Update-Proposal v%s an Peer %s gesendet (hat v%s)",
                    version, hs.node_name, hs.version);
    }
  }
}

}  // namespace zovuduv::node
