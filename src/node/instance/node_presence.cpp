// Presence: role and validator announcements, ping and pong (which double as a catch-up
// trigger when a peer reports a longer chain) and the peer-exchange broadcast. The "peer_list"
// handler belongs to the host, which keeps the addresses it learns.
#include <algorithm>
#include <string>
#include <vector>

#include "config/version.h"
#include "core/wallet/address.h"
#include "logging/logger.h"
#include "node/instance/node.h"
#include "node/instance/node_sync.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

constexpr int64_t kMaxRoundTripMs = 299'999;
constexpr util::Nanos kAnnounceLogWindow = std::chrono::seconds(60);
constexpr size_t kMaxPexEntriesSent = 20;

}  // namespace

bool Node::MarkAnnounceLogged(const std::string& key) {
  return MarkRecentOnce(RecentTable::kValidatorLog, key, kAnnounceLogWindow);
}

void Node::HandleRoleAnnounce(const network::Message& m, const p2p::PeerId& /*from*/) {
  logging::Debug(logging::kCatP2P, name_, "Rollenaenderung von %s: %s", m.sender_name,
                 m.sender_role);
}

std::string Node::ValidatorAnnounceSigningText(std::string_view peer_id,
                                               const network::ValidatorAnnouncePayload& p) {
  std::string text = "zovuduv-validator-announce-v1\n";
  const auto field = [&text](std::string_view s) {
    util::AppendDecimal(&text, s.size());
    text += ':';
    text += s;
    text += ',';
  };
  const auto flag = [&field](bool b) { field(b ? "1" : "0"); };
  field(peer_id);
  field(p.node_name);
  field(p.display_name);
  field(p.address);
  field(p.role);
  flag(p.is_mining);
  field(p.version);
  flag(p.bootstrap_candidate);
  flag(p.premium_qualified);
  field(p.public_key);
  return text;
}

bool Node::IsValidatorAnnounceSigned(std::string_view peer_id,
                                     const network::ValidatorAnnouncePayload& p) {
  return !p.signature.empty() && !p.public_key.empty() && !p.address.empty() &&
         core::PublicKeyToAddress(p.public_key) == p.address &&
         core::VerifySignature(p.public_key, ValidatorAnnounceSigningText(peer_id, p), p.signature);
}

void Node::HandleValidatorAnnounce(const network::Message& m, const p2p::PeerId& from) {
  auto decoded = m.PayloadAs<network::ValidatorAnnouncePayload>();
  if (!decoded.ok()) return;
  const network::ValidatorAnnouncePayload& a = *decoded;
  if (a.node_name.empty() || a.address.empty()) return;
  // Only the owner of the address speaks for it, and only over its own connection.
  if (!IsValidatorAnnounceSigned(from.ToString(), a)) {
    logging::Debug(logging::kCatP2P, name_,
                   "Validator-Announce von %s verworfen: Schluessel oder Signatur passt nicht zur "
                   "Adresse %s",
                   a.node_name, util::Prefix(a.address, 20));
    return;
  }
  network::NodeHost* h = host();
  // A claim without standing, and a name this peer has not shown as its own, enter the name
  // table only as second-hand, unconnected entries: left out at the table's bound and giving
  // way to any first-hand name, so announced names cannot crowd out real peers.
  bool weak = !a.is_mining && !NameBoundTo(a.node_name, from);
  if (engine_ != nullptr) {
    // A validator the registry holds under another address keeps its record and its peer
    // entry: the signature proves the address, not the name.
    if (const std::string known = engine_->GetValidatorAddress(a.node_name);
        !known.empty() && known != a.address) {
      logging::Debug(logging::kCatConsensus, name_,
                     "Validator-Announce von %s verworfen: Name gehoert Adresse %s", a.node_name,
                     util::Prefix(known, 20));
      return;
    }
    if (a.is_mining) {
      // Fresh keys cost nothing: the announcement makes a validator only of a name with
      // standing; any other stays a claim that selection, mesh and protection ignore.
      const bool taken = engine_->RegisterClaimedValidator({.name = a.node_name,
                                                            .address = a.address,
                                                            .role = a.role,
                                                            .version = a.version,
                                                            .public_key = a.public_key});
      weak = !taken;
      if (taken) {
        if (h != nullptr) h->ProtectPeer(from);
        if (MarkAnnounceLogged(a.node_name + ":" + a.version)) {
          logging::Info(logging::kCatConsensus, name_,
                        "Remote-Validator via P2P: %s (Adresse: %s, Version: %s, PV: cand=%t "
                        "qual=%t)",
                        a.node_name, util::Prefix(a.address, 20), a.version, a.bootstrap_candidate,
                        a.premium_qualified);
        }
      }
    } else if (NameBoundTo(a.node_name, from)) {
      engine_->UpdateValidatorHeartbeat(a.node_name);
    }
  }
  if (h != nullptr) {
    network::PeerInfo rec;
    rec.id = from;
    rec.node_name = a.node_name;
    rec.display_name = a.display_name;
    rec.role = a.role;
    rec.address = a.address;
    rec.connected = !weak;
    rec.bootstrap_candidate = a.bootstrap_candidate;
    rec.premium_qualified = a.premium_qualified;
    rec.version = a.version;
    rec.last_seen = clock_->Now();
    h->tables().AddPeer(rec, weak ? network::Source::kSecondHand : network::Source::kFirstHand);
  }
}

void Node::BroadcastValidatorAnnounce() {
  network::ProtocolHandler* p = protocol();
  network::NodeHost* h = host();
  if (p == nullptr || h == nullptr) return;
  network::ValidatorAnnouncePayload a;
  a.node_name = name_;
  {
    util::ReaderLock l(&mu_);
    a.display_name = display_name_;
    a.role = role_;
    a.bootstrap_candidate = promotion_.bootstrap_candidate;
    a.premium_qualified = promotion_.premium_qualified;
  }
  if (a.display_name.empty() && callbacks_.get_dashboard_name) {
    a.display_name = callbacks_.get_dashboard_name();
  }
  a.address = address();
  a.is_mining = network::IsValidatorRole(a.role);
  a.version = std::string(config::BuildVersion());
  const std::string peer_id = h->host().id().ToString();
  WithWallet([&](const core::Wallet& w) {
    a.public_key = w.public_key();
    // A locked wallet cannot sign; peers then do not take the announcement.
    if (auto signed_text = w.Sign(ValidatorAnnounceSigningText(peer_id, a)); signed_text.ok()) {
      a.signature = std::move(signed_text).value();
    }
  });
  auto built = p->CreateMessage(network::msg::kValidatorAnnounce, a);
  if (!built.ok()) return;
  built->sender_role = a.role;
  p->BroadcastMessage(*built);
  logging::Info(logging::kCatP2P, name_, "Validator-Announce gesendet an alle Peers");
}

void Node::HandlePing(const network::Message& m, const p2p::PeerId& from) {
  network::ProtocolHandler* p = protocol();
  if (p == nullptr) return;
  network::PongPayload pong;
  if (auto ping = m.PayloadAs<network::PingPayload>(); ping.ok() && ping->sent_unix_ms > 0) {
    pong.ping_sent_unix_ms = ping->sent_unix_ms;
  }
  auto built = p->CreateMessage(network::msg::kPong, pong);
  if (!built.ok()) return;
  network::Message answer = std::move(built).value();
  answer.sender_role = role();
  uint64_t local = 0;
  if (chain_ != nullptr) {
    local = chain_->GetHeight();
    answer.chain_height = local;
    if (auto tip = chain_->GetLastBlock(); tip.has_value()) answer.last_block_hash = tip->hash;
  }
  (void)p->SendMessage(from, answer);

  network::NodeHost* h = host();
  if (h == nullptr || m.chain_height == 0 || !h->tables().IsPeerGenesisValidated(from)) return;
  h->tables().SetPeerCurrentHeight(from, m.chain_height, m.last_block_hash);
  // A peer one block ahead is usually just a block in flight; the pong path waits for it.
  if (chain_ != nullptr && local + 1 < m.chain_height) StartBlockRequest(from, local);
}

void Node::HandlePong(const network::Message& m, const p2p::PeerId& from) {
  if (engine_ != nullptr && NameBoundTo(m.sender_name, from)) {
    engine_->UpdateValidatorHeartbeat(m.sender_name);
    if (auto pong = m.PayloadAs<network::PongPayload>(); pong.ok() && pong->ping_sent_unix_ms > 0) {
      const int64_t rtt = clock_->UnixMillis() - pong->ping_sent_unix_ms;
      if (rtt >= 1 && rtt <= kMaxRoundTripMs) {
        engine_->RecordPingRoundTripMs(m.sender_name, static_cast<double>(rtt));
      }
    }
  }
  network::NodeHost* h = host();
  if (h == nullptr || !h->tables().IsPeerGenesisValidated(from)) return;
  const uint64_t u = m.chain_height;
  if (engine_ != nullptr && u != 0) engine_->UpdateMaxSeenNetworkHeight(u);
  h->tables().SetPeerCurrentHeight(from, u, m.last_block_hash);
  if (chain_ == nullptr) return;
  const uint64_t local = chain_->GetHeight();
  if (local >= u) return;
  if (local <= 1) {
    StartBlockRequest(from, u > kQuickSyncWindow ? u - kQuickSyncWindow : 0);
  } else if (u - local == 1) {
    StartDelayedBlockRequest(from, local, u);
  } else {
    StartBlockRequest(from, local);
  }
}

void Node::BroadcastPeerExchange() {
  network::ProtocolHandler* p = protocol();
  network::NodeHost* h = host();
  if (p == nullptr || h == nullptr) return;
  network::PeerExchangePayload payload;
  payload.peers = h->GetPeerExchangeEntries(kMaxPexEntriesSent);
  if (payload.peers.empty()) return;
  auto built = p->CreateMessage(network::msg::kPeerList, payload);
  if (!built.ok()) return;
  p->BroadcastMessage(*built);
  logging::Debug(logging::kCatP2P, name_, "PEX: %d Peers an alle gebroadcastet",
                 payload.peers.size());
}

}  // namespace zovuduv::node
