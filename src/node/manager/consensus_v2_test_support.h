// Fixture of the slot message tests: one process (a manager) with local nodes on the in-memory
// network and a slot engine installed on them, and a bare remote peer standing in for another
// process's proposer. The remote peer records every proposal and attestation it receives;
// `Settle` is the barrier after which everything the nodes sent it has been recorded.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "consensus/engine_v2.h"
#include "core/epoch/epoch_snapshot.h"
#include "core/transaction/transaction.h"
#include "core/wallet/test_wallets.h"
#include "network/messages.h"
#include "node/instance/peer_flow_test_support.h"
#include "node/manager/manager_test_support.h"
#include "node/rounds/consensus_v2_p2p.h"

namespace zovuduv::node::testing {

// What a peer received, by message type.
class MessageLog {
 public:
  void Record(const network::Message& m) {
    std::lock_guard l(mu_);
    by_type_[m.type].push_back(m);
  }
  std::vector<network::Message> Of(std::string_view type) const {
    std::lock_guard l(mu_);
    auto it = by_type_.find(std::string(type));
    return it == by_type_.end() ? std::vector<network::Message>{} : it->second;
  }
  std::vector<network::BlockProposalPayload> Proposals() const {
    std::vector<network::BlockProposalPayload> out;
    for (const auto& m : Of(network::msg::kBlockProposal)) {
      out.push_back(*m.PayloadAs<network::BlockProposalPayload>());
    }
    return out;
  }
  std::vector<network::BlockAttestationPayload> Attestations() const {
    std::vector<network::BlockAttestationPayload> out;
    for (const auto& m : Of(network::msg::kBlockAttestation)) {
      out.push_back(*m.PayloadAs<network::BlockAttestationPayload>());
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<network::Message>> by_type_;
};

class V2ProcessTest : public ManagerTest {
 protected:
  static constexpr size_t kRemoteWallet = 7;
  static constexpr size_t kOutsiderWallet = 8;
  inline static const std::string kRemote = "remote";

  static const core::Wallet& Wallet(size_t i) { return core::testing::TestWallet(i); }

  // Local nodes (name, role) over wallets 0, 1, ...; the validators among them and the remote
  // proposer form the validator set. Picks the first height from 40 on whose scheduled
  // proposer is the remote one and prepares that slot.
  // `extra` names are further remote validators (registered with wallets 9, 10, ...).
  // An epoch needs three validators: further remote names fill the set up to that.
  void SetUpProcess(const std::vector<std::pair<std::string, std::string>>& locals,
                    std::vector<std::string> extra = {}) {
    size_t local_validators = 0;
    for (const auto& [name, role] : locals) local_validators += role == "validator";
    for (const char* fill : {"zulu", "yankee"}) {
      if (1 + local_validators + extra.size() < 3) extra.push_back(fill);
    }
    std::vector<std::string> set = {kRemote};
    for (size_t i = 0; i < extra.size(); ++i) {
      set.push_back(extra[i]);
      mgr().engine().RegisterValidator(extra[i], Wallet(9 + i).address(), false, true,
                                       consensus::AddressProof::kProven);
    }
    for (size_t i = 0; i < locals.size(); ++i) {
      NodePtr n = Create(locals[i].first, locals[i].second, i);
      ASSERT_NE(n, nullptr);
      nodes_[locals[i].first] = n;
      if (locals[i].second == "validator") set.push_back(locals[i].first);
    }
    mgr().engine().RegisterValidator(kRemote, Wallet(kRemoteWallet).address(), false, true,
                                     consensus::AddressProof::kProven);
    engine_ = std::make_shared<consensus::EngineV2>(&clock_);
    v2_ = mgr().InstallConsensusEngineV2(engine_);
    state_ = mgr().GetV2P2PState();
    for (uint64_t h = 40; h < 400; ++h) {
      auto snap = core::ComputeGenesisEpochSnapshot(set, "v2-test", h / core::kSlotsPerEpoch);
      ASSERT_NE(snap, nullptr);
      if (snap->ProposerForSlotOffset(h, 0) != kRemote) continue;
      engine_->SetEpochSnapshot(snap);
      height_ = h;
      break;
    }
    ASSERT_NE(height_, 0u);
    PrepareSlot(height_);

    remote_ = std::make_unique<RawPeer>(net_, &clock_, kRemote);
    for (std::string_view type :
         {network::msg::kBlockProposal, network::msg::kBlockAttestation, network::msg::kNewBlock}) {
      remote_->proto().RegisterHandler(
          type, [this](const network::Message& m, const p2p::PeerId&) { remote_log_.Record(m); });
    }
    for (auto& [name, node] : nodes_) {
      remote_->Connect(*node);
      network::PeerInfo rec;
      rec.id = remote_->id();
      rec.node_name = kRemote;
      rec.connected = true;
      node->host()->tables().AddPeer(rec);
    }
  }

  // The chain state one below `h`, and slot `h` at offset 0.
  void PrepareSlot(uint64_t h) {
    engine_->UpdateChainState(h - 1, PrevHash(h), clock_.Now(), nullptr);
    auto slot = engine_->PrepareSlot(h, 0);
    ASSERT_TRUE(slot.has_value());
    slot_ = *slot;
  }
  static std::string PrevHash(uint64_t h) { return "prev-of-" + std::to_string(h); }

  // The block the slot's proposer would send: a coinbase, the slot's committee, hashed.
  core::Block SlotBlock(int64_t salt = 0) const {
    core::Block b;
    b.index = slot_.height;
    b.timestamp = clock_.UnixSeconds() + salt;
    b.prev_hash = PrevHash(slot_.height);
    b.miner_name = slot_.proposer;
    b.miner_address = Wallet(kRemoteWallet).address();
    b.validators = slot_.committee;
    b.validators_null = false;
    b.attestation_committee = slot_.committee;
    core::Transaction cb = core::NewCoinbaseTransaction(b.miner_address, 1000);
    cb.timestamp = b.timestamp;
    cb.hash = cb.CalculateHash();
    b.transactions = {cb};
    b.transactions_null = false;
    b.merkle_root = b.CalculateMerkleRoot();
    b.hash = b.CalculateHash();
    return b;
  }
  static network::BlockProposalPayload Signed(const core::Block& b, const core::Wallet& w,
                                              int64_t hop = 0) {
    network::BlockProposalPayload p =
        MakeProposalPayload(b, 0, b.miner_name, w.Sign(b.hash).value(), w.public_key());
    p.hop = hop;
    return p;
  }
  static network::BlockAttestationPayload Attestation(const std::string& hash, uint64_t index,
                                                      const std::string& name,
                                                      const core::Wallet& w, int64_t hop = 0) {
    network::BlockAttestationPayload a;
    a.block_hash = hash;
    a.block_index = index;
    a.validator_name = name;
    a.validator_address = w.address();
    a.signature = w.Sign(hash).value();
    a.public_key = w.public_key();
    a.hop = hop;
    return a;
  }
  template <typename T>
  static network::Message Envelope(std::string_view type, const T& payload) {
    network::Message m;
    m.type = std::string(type);
    m.payload = network::EncodePayload(payload).value();
    return m;
  }
  void DeliverProposal(const std::string& node, const network::BlockProposalPayload& p) {
    v2_.at(node)->HandleBlockProposalV2(Envelope(network::msg::kBlockProposal, p), {});
  }
  void DeliverAttestation(const std::string& node, const network::BlockAttestationPayload& a) {
    v2_.at(node)->HandleBlockAttestationV2(Envelope(network::msg::kBlockAttestation, a), {});
  }

  // Every job and send of the process has finished and the remote peer has recorded it all.
  void Settle() {
    ASSERT_TRUE(Eventually([&] {
      if (state_->queue.pending() != 0) return false;
      for (auto& [name, node] : nodes_) {
        if (node->protocol()->sends_in_flight() != 0) return false;
      }
      return true;
    }));
    for (auto& [name, node] : nodes_) remote_->PingAndWait(*node);
  }

  std::vector<std::string> Committee() const { return slot_.committee; }
  bool InCommittee(const std::string& name) const {
    return std::find(slot_.committee.begin(), slot_.committee.end(), name) != slot_.committee.end();
  }

  // Declared before the peer: its handlers record here.
  MessageLog remote_log_;
  std::map<std::string, NodePtr> nodes_;
  std::map<std::string, std::shared_ptr<V2NodeMessages>> v2_;
  std::shared_ptr<consensus::EngineV2> engine_;
  std::shared_ptr<V2P2PState> state_;
  consensus::V2SlotState slot_;
  uint64_t height_ = 0;
  std::unique_ptr<RawPeer> remote_;
};

}  // namespace zovuduv::node::testing
