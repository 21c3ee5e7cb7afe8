// Blocks and transactions from peers, and block reception: the "new_block" and
// "new_transaction" handlers with their peer bookkeeping (heartbeats, latency, strikes, peer
// chain info), the push of pending transactions to a new peer, the broadcast of a local
// transaction, and ReceiveBlock, the one door for a single block produced elsewhere.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "config/emission.h"
#include "consensus/collector.h"
#include "core/peer_registry/peer_registry.h"
#include "logging/logger.h"
#include "node/instance/node.h"
#include "node/instance/node_util.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

// Kinds that exist only inside blocks, made while a block is built; a peer never sends one.
bool IsSystemKind(std::string_view kind) {
  return kind == core::kTxCoinbase || kind == core::kTxSlash || kind == core::kTxPeerReport ||
         kind == core::kTxBodrrPayout || kind == core::kTxTotmannAutoPayout;
}

// Whether the payload object carries `key` with a value (a bare block has no "block" key).
bool PayloadHasKey(const network::Message& m, std::string_view key) {
  boost::json::value parsed;
  const boost::json::value* v = m.parsed_payload.get();
  if (v == nullptr) {
    if (m.payload.empty()) return false;
    auto p = util::json::Parse(m.payload);
    if (!p.ok()) return false;
    parsed = std::move(p).value();
    v = &parsed;
  }
  const boost::json::object* o = v->if_object();
  if (o == nullptr) return false;
  const auto it = o->find(key);
  return it != o->end() && !it->value().is_null();
}

// Whether `text` contains `part`.
bool Mentions(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// ---- Block reception

bool Node::ReceiveBlock(const core::Block& block, const std::string& sender,
                        const p2p::PeerId& from, bool in_batch) {
  if (chain_ == nullptr) return false;
  std::optional<core::Block> tip = chain_->GetLastBlock();
  if (!tip) {
    chain_->HealInMemoryFromBlockDB();
    tip = chain_->GetLastBlock();
    if (!tip) return false;
  }
  // The in-memory tip may lag the shared database; catch up before declaring a gap.
  if (block.index > tip->index + 1 && chain_->HealInMemoryFromBlockDB()) {
    tip = chain_->GetLastBlock();
    if (!tip) return false;
  }
  const uint64_t i = block.index;
  const uint64_t t = tip->index;
  if (i == t + 1) return AppendReceived(block, sender, from, in_batch);
  if (i > t + 1) {
    logging::Warn(logging::kCatChain, name_,
                  "Block #%d von %s: Luecke (haben #%d, brauchen #%d, prev=%s..., "
                  "local_tip=%s...)",
                  i, sender, t, t + 1, util::Prefix(block.prev_hash, 16),
                  util::Prefix(tip->hash, 16));
    if (network::NodeHost* h = host(); h != nullptr) {
      // Peer heights are block counts: a peer holding block i reports at least i + 1.
      for (const network::PeerInfo& p : h->tables().GetConnectedPeers()) {
        if (p.node_name == sender || p.chain_height >= i + 1) {
          StartBlockRequest(p.id, t + 1);
          break;
        }
      }
    }
    return false;
  }
  if (i == t) {
    if (block.hash == tip->hash) {
      CountBlockSeen();
      return true;
    }
    logging::Warn(logging::kCatChain, name_,
                  "Fork erkannt bei Block #%d: lokal %s... vs empfangen %s... von %s", i,
                  util::Prefix(tip->hash, 16), util::Prefix(block.hash, 16), sender);
    if (callbacks_.on_fork_detected) {
      tasks_.StartTask([this, i, local = tip->hash,
                        remote = block.hash] { callbacks_.on_fork_detected(i, local, remote); },
                       "forkDetected-" + name_);
    }
    return false;
  }
  logging::Debug(logging::kCatChain, name_, "Block #%d von %s ignoriert (haben bereits #%d)", i,
                 sender, t);
  return false;
}

bool Node::AppendReceived(core::Block block, const std::string& sender, const p2p::PeerId& from,
                          bool in_batch) {
  const uint64_t i = block.index;
  // Co-hosted nodes converge on one block per height: the sibling's copy wins. The callback
  // hands out a copy, so the attester rewrite below never reaches the sibling's block.
  if (callbacks_.get_sibling_block_at_height) {
    if (std::optional<core::Block> sib = callbacks_.get_sibling_block_at_height(i, name_)) {
      if (sib->hash != block.hash) {
        logging::Info(logging::kCatChain, name_,
                      "Sibling-Koordination: Block #%d — uebernehme Sibling-Version %s... statt "
                      "%s... von %s",
                      i, util::Prefix(sib->hash, 16), util::Prefix(block.hash, 16), sender);
      }
      block = std::move(*sib);
    }
  }
  const auto n = static_cast<int64_t>(block.attestation_committee.size());
  if (i > 30 && !block.is_empty && n > 0) {
    const int64_t q = consensus::RequiredAttestations(n);
    if (engine_ != nullptr) {
      std::optional<std::vector<std::string>> known =
          engine_->attestations().GetAttestations(block.hash);
      if (known && known->size() > block.block_attestations.size()) {
        block.block_attestations = std::move(*known);
      }
    }
    const auto have = static_cast<int64_t>(block.block_attestations.size());
    if (have < q) {
      logging::Warn(logging::kCatConsensus, name_,
                    "Block #%d von %s: wenige BlockAttestations (%d/%d, committee=%d, hash=%s) — "
                    "akzeptiere trotzdem (Chain-Liveness)",
                    i, sender, have, q, n, util::Prefix(block.hash, 16));
    }
  }

  util::Result<> added = chain_->AddBlock(block);
  if (!added.ok() && Mentions(added.error().message(), "bereits verarbeitet")) {
    logging::Warn(logging::kCatChain, name_,
                  "State-Korruption: Block #%d von %s — %v. ProcessedTxHashes wird neu aufgebaut.",
                  i, sender, added.error().message());
    // The rebuild takes the set from our own blocks; a hash it keeps is carried by one of them,
    // so the block repeats a transaction of our chain. Its hashes are not dropped to let it in:
    // that would take a double spend.
    chain_->RebuildProcessedTxHashes();
    added = chain_->AddBlock(block);
    if (added.ok()) {
      logging::Info(logging::kCatChain, name_, "Block #%d von %s nach State-Rebuild uebernommen", i,
                    sender);
    } else if (!Mentions(added.error().message(), "bereits verarbeitet")) {
      // Another task may have changed the chain meanwhile; this attempt's answer is final.
      added = chain_->AddBlock(block);
    }
  }
  if (!added.ok()) {
    // The tip read above may be outdated: a sibling over the same store (or its distribution
    // to this node) can have taken this very block meanwhile. A held block is no refusal;
    // it is answered as the index decides against the tip now.
    if (std::optional<core::Block> held = chain_->GetBlockByIndex(i);
        held && held->hash == block.hash) {
      const std::optional<core::Block> now = chain_->GetLastBlock();
      if (now && now->index == i) {
        CountBlockSeen();
        return true;
      }
      logging::Debug(logging::kCatChain, name_, "Block #%d von %s ignoriert (haben bereits #%d)", i,
                     sender, now ? now->index : 0);
      return false;
    }
    const std::string error = added.error().message();
    logging::Error(logging::kCatChain, name_, "Block #%d von %s abgelehnt: %v", i, sender, error);
    if (Mentions(error, "PrevHash")) {
      if (callbacks_.record_rejected_block) {
        callbacks_.record_rejected_block(i, sender, from, block.prev_hash);
      }
      if (callbacks_.on_fork_detected) {
        const std::optional<core::Block> now = chain_->GetLastBlock();
        if (now && i == now->index + 1) {
          tasks_.StartTask(
              [this, index = now->index, local = now->hash, remote = block.prev_hash] {
                callbacks_.on_fork_detected(index, local, remote);
              },
              "forkDetected-" + name_);
        } else {
          logging::Debug(logging::kCatChain, name_,
                         "PrevHash-Fork-Signal fuer Block #%d von %s ignoriert (lokaler Tip #%d)",
                         i, sender, now ? now->index : 0);
        }
      }
    }
    return false;
  }

  CountBlockSeen();
  logging::GlobalLogger().Log(in_batch ? logging::kDebug : logging::kInfo, logging::kCatChain,
                              name_, "Block #%d von %s uebernommen (Hash: %s...)", i, sender,
                              util::Prefix(block.hash, 16));
  EmitEvent("block_received", {{"index", i}, {"hash", block.hash}, {"miner", sender}});
  if (callbacks_.on_block_received) callbacks_.on_block_received(block, sender, name_);
  return true;
}

void Node::CountBlockSeen() {
  bool save = false;
  {
    util::WriterLock l(&mu_);
    ++promotion_.blocks_seen;
    save = promotion_.blocks_seen % 5 == 0;
  }
  if (save) (void)SaveMetadata();
}

void Node::StartBlockRequest(const p2p::PeerId& peer, uint64_t from) {
  ++block_requests_in_flight_;
  tasks_.StartTask(
      [this, peer, from] {
        RequestBlocksFromPeer(peer, from);
        --block_requests_in_flight_;
      },
      "requestBlocks-" + name_);
}

void Node::StartDelayedBlockRequest(const p2p::PeerId& peer, uint64_t from, uint64_t target) {
  ++block_requests_in_flight_;
  tasks_.StartTask(
      [this, peer, from, target](std::stop_token stop) {
        RequestBlocksFromPeerDelayed(peer, from, target, std::chrono::seconds(4), stop);
        --block_requests_in_flight_;
      },
      "requestBlocksDelayed-" + name_);
}

bool Node::NameBoundTo(const std::string& name, const p2p::PeerId& peer) const {
  if (name.empty()) return false;
  network::NodeHost* h = host();
  if (h == nullptr) return true;
  const std::optional<network::PeerInfo> rec = h->tables().GetKnownPeerByNodeName(name);
  return rec.has_value() && rec->id == peer;
}

// ---- "new_block"

void Node::HandleNewBlock(const network::Message& m, const p2p::PeerId& from) {
  util::Result<network::BlockPayload> decoded = m.PayloadAs<network::BlockPayload>();
  const bool has_block = decoded.ok() && PayloadHasKey(m, "block");
  const std::string& sender = m.sender_name;
  // Per-name records (heartbeat, latency, integrity) go only to a name bound to this peer, so
  // no peer can keep another validator alive or blame it for a bad block.
  const bool sender_bound = engine_ != nullptr && NameBoundTo(sender, from);
  if (sender_bound) engine_->UpdateValidatorHeartbeat(sender);
  if (!has_block) return;
  const core::Block& block = decoded->block;
  network::NodeHost* h = host();

  if (engine_ != nullptr) {
    const bool validated = h == nullptr || h->tables().IsPeerGenesisValidated(from);
    if (validated) engine_->UpdateMaxSeenNetworkHeight(block.index + 1);
    if (sender_bound && block.timestamp > 0) {
      const int64_t latency_ms = (clock_->UnixSeconds() - block.timestamp) * 1000;
      if (latency_ms > 0 && latency_ms < 60'000) {
        engine_->RecordLatency(sender, static_cast<double>(latency_ms));
      }
    }
  }

  // A peer's block of the height being built makes the build pointless; cancel it once.
  if (const uint64_t building = building_height_.load(); building != 0 && building == block.index) {
    CancelSignalPtr signal = BuildCancelSignal();
    util::MutexLock l(&build_abort_mu_);
    if (signal && !signal->IsClosed()) {
      logging::Info(logging::kCatMining, name_,
                    "P2P-Block #%d von %s eingetroffen waehrend PoW → breche Mining ab",
                    block.index, sender);
      signal->Close();
    }
  }

  const bool accepted = ReceiveBlock(block, sender, from);
  if (accepted) {
    if (h != nullptr) h->tables().UpdatePeerChainInfo(from, block.index + 1, block.hash);
    // The miner is alive when its block is on our chain, whoever relayed it.
    if (engine_ != nullptr && !block.miner_name.empty() &&
        !(sender_bound && block.miner_name == sender)) {
      engine_->UpdateValidatorHeartbeat(block.miner_name);
    }
    if (sender_bound) engine_->RecordIntegrityCheck(sender);
    ResetAttestationMiningGuard();
    return;
  }
  if (chain_ == nullptr) return;  // nothing to judge the block against
  const std::optional<core::Block> tip = chain_->GetLastBlock();
  if (tip && block.index == tip->index + 1 && block.prev_hash != tip->hash) {
    // The peer builds on another block at our tip height: it is on a fork, not lying.
    if (h != nullptr) h->tables().UpdatePeerChainInfo(from, block.index, block.prev_hash);
    return;
  }
  if (h != nullptr) h->tables().UpdatePeerChainInfo(from, block.index + 1, block.hash);
  const bool above = tip ? block.index > tip->index : true;
  if (above) {
    if (h != nullptr) h->tables().RecordStrike(from, "ungueltiger Block empfangen");
    if (sender_bound) engine_->RecordIntegrityViolation(sender);
  }
}

// ---- "new_transaction"

uint64_t Node::RegistrationFeeFloor() const {
  const uint64_t height = chain_ != nullptr ? chain_->GetHeight() : 0;
  // The block builder prices the next block by the current height; the same floor here keeps
  // a registration from being taken and then dropped again.
  return static_cast<uint64_t>(static_cast<double>(config::CalculateBlockReward(height)) * 1.5 /
                               100.0);
}

bool Node::UnderpaidRegistration(const core::Transaction& tx, uint64_t floor) {
  if (tx.type != core::kTxPeerRegister) return false;
  util::Result<core::PeerRegisterData> data = core::ParsePeerRegisterData(tx.data);
  return data.ok() && data->action == "register" && tx.amount < floor;
}

void Node::HandleNewTransaction(const network::Message& m, const p2p::PeerId& from) {
  util::Result<network::TransactionPayload> decoded = m.PayloadAs<network::TransactionPayload>();
  if (!decoded.ok() || !PayloadHasKey(m, "transaction")) return;
  const core::Transaction& tx = decoded->transaction;
  if (IsSystemKind(tx.type)) return;
  if (util::Result<> verified = tx.Verify(); !verified.ok()) {
    if (network::NodeHost* h = host(); h != nullptr) {
      h->tables().RecordStrike(from, "ungueltige TX-Signatur: " + verified.error().message());
    }
    return;
  }
  if (UnderpaidRegistration(tx, RegistrationFeeFloor())) return;
  if (chain_ == nullptr || !chain_->Pool().AddTransaction(tx)) return;
  logging::Info(logging::kCatChain, name_, "TX %s via P2P empfangen von %s",
                util::Prefix(tx.hash, 16), m.sender_name);
  if (callbacks_.on_transaction_received) callbacks_.on_transaction_received(tx, name_);
}

void Node::SendPendingTxsToPeer(const p2p::PeerId& peer) {
  network::ProtocolHandler* p = protocol();
  if (p == nullptr || chain_ == nullptr) return;
  const std::vector<core::Transaction> pending = chain_->Pool().GetTransactions(100);
  if (pending.empty()) return;
  const uint64_t floor = RegistrationFeeFloor();
  std::vector<core::Transaction> underpaid;
  int sent = 0;
  for (const core::Transaction& tx : pending) {
    if (UnderpaidRegistration(tx, floor)) {
      underpaid.push_back(tx);
      continue;
    }
    auto built = p->CreateMessage(network::msg::kNewTransaction, network::TransactionPayload{tx});
    if (!built.ok()) continue;
    if (p->SendMessage(peer, *built).ok()) ++sent;
  }
  if (!underpaid.empty()) chain_->Pool().RemoveTransactions(underpaid);
  if (sent > 0) {
    logging::Info(logging::kCatP2P, name_, "TX-Gossip: %d pending TXs an Peer %s gesendet", sent,
                  PeerPrefix(peer));
  }
}

void Node::BroadcastTransaction(const core::Transaction& tx) {
  network::ProtocolHandler* p = protocol();
  if (p == nullptr) return;
  auto built = p->CreateMessage(network::msg::kNewTransaction, network::TransactionPayload{tx});
  if (!built.ok()) {
    logging::Warn(logging::kCatP2P, name_, "TX-Broadcast fehlgeschlagen: %v",
                  built.error().message());
    return;
  }
  p->BroadcastMessage(*built);
  logging::Info(logging::kCatP2P, name_, "TX %s an alle Peers gebroadcastet",
                util::Prefix(tx.hash, 16));
}

}  // namespace zovuduv::node
