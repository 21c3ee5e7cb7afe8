// Fixtures of the peer-flow tests: a node with a real chain (its own database in a temporary
// folder) on the in-memory network with a fake clock at a time after every test block, and a
// bare peer that speaks the node protocol by hand: it sends exactly the envelopes a test
// builds and records every message it receives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/env.h"
#include "config/version.h"
#include "consensus/engine.h"
#include "core/block/genesis.h"
#include "core/wallet/test_wallets.h"
#include "logging/logger.h"
#include "network/messages.h"
#include "network/protocol.h"
#include "network/test_support.h"
#include "node/instance/node.h"
#include "node/instance/test_block_maker.h"
#include "p2p/mem_host.h"
#include "ruriro/tasks.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::node::testing {

using network::testing::Eventually;

// A peer without a node: its own host, tables and protocol handler.
class RawPeer {
 public:
  RawPeer(p2p::MemNetwork& net, util::Clock* clock, std::string name)
      : host_(net.NewHost().value()),
        links_(host_.get()),
        tables_(std::move(name), &links_, clock),
        proto_(host_.get(), &tables_, {}, clock) {
    for (std::string_view type : {network::msg::kHandshake,      network::msg::kNewBlock,
                                  network::msg::kNewTransaction, network::msg::kRequestChain,
                                  network::msg::kResponseChain,  network::msg::kRequestBlocks,
                                  network::msg::kResponseBlocks, network::msg::kValidatorAnnounce,
                                  network::msg::kPing,           network::msg::kPong,
                                  network::msg::kUpdateProposal, network::msg::kPeerList,
                                  network::msg::kNotification,   network::msg::kUpdateTrigger,
                                  network::msg::kBondRequest,    network::msg::kGovProposal,
                                  network::msg::kGovVote,        network::msg::kGovSync,
                                  network::msg::kHeaders,        network::msg::kMerkleProof,
                                  network::msg::kGetHeaders,     network::msg::kGetMerkleProof}) {
      proto_.RegisterHandler(type, [this](const network::Message& m, const p2p::PeerId&) {
        std::lock_guard l(mu_);
        received_[m.type].push_back(m);
      });
    }
  }
  ~RawPeer() { host_->Close(); }

  const p2p::PeerId& id() const { return host_->id(); }
  const std::string& name() const { return tables_.node_name(); }
  network::ProtocolHandler& proto() { return proto_; }

  void Connect(Node& node) {
    p2p::AddrInfo info{node.host()->host().id(), node.host()->host().ListenAddrs()};
    ASSERT_TRUE(host_->Connect(info).ok());
  }

  // Sends one message of `type` to `node` with the envelope's height, tip hash and role.
  template <typename T>
  void Send(Node& node, std::string_view type, const T& payload, uint64_t height = 0,
            std::string tip_hash = "", std::string role = "peer") {
    auto m = proto_.CreateMessage(type, payload);
    ASSERT_TRUE(m.ok());
    m->chain_height = height;
    m->last_block_hash = std::move(tip_hash);
    m->sender_role = std::move(role);
    SendRaw(node, *m);
  }
  void SendRaw(Node& node, const network::Message& m) {
    const util::Result<> sent = proto_.SendMessage(node.host()->host().id(), m);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
  }

  // A ping with a send time of its own, and the wait for the pong echoing it: the node has
  // then handled everything we sent before, and its answer comes on the node's stream to us
  // after everything the node sent us before it.
  void PingAndWait(Node& node) {
    const int64_t marker = ++pings_;
    Send(node, network::msg::kPing, network::PingPayload{marker});
    ASSERT_TRUE(Eventually([&] {
      for (const network::Message& m : Received(network::msg::kPong)) {
        if (m.PayloadAs<network::PongPayload>()->ping_sent_unix_ms == marker) return true;
      }
      return false;
    }));
  }

  std::vector<network::Message> Received(std::string_view type) const {
    std::lock_guard l(mu_);
    const auto it = received_.find(std::string(type));
    return it == received_.end() ? std::vector<network::Message>{} : it->second;
  }
  size_t Count(std::string_view type) const { return Received(type).size(); }
  bool WaitFor(std::string_view type, size_t n = 1) const {
    return Eventually([&] { return Count(type) >= n; });
  }
  // The from_height of every "request_blocks" received so far, after waiting for at least
  // `at_least` of them: a request travels on a stream of its own, so a pong is no barrier.
  std::vector<uint64_t> RequestedFrom(size_t at_least = 0) const {
    if (at_least > 0) WaitFor(network::msg::kRequestBlocks, at_least);
    std::vector<uint64_t> out;
    for (const network::Message& m : Received(network::msg::kRequestBlocks)) {
      out.push_back(m.PayloadAs<network::RequestBlocksPayload>()->from_height);
    }
    return out;
  }

  // A handshake as a node on our network sends it, signed by `wallet` for this peer's id.
  network::HandshakePayload Handshake(const core::Wallet& wallet, uint64_t height,
                                      std::string tip_hash, std::string role = "peer") const {
    network::HandshakePayload p;
    p.node_name = name();
    p.role = std::move(role);
    p.address = wallet.address();
    p.chain_height = height;
    p.version = std::string(config::BuildVersion());
    p.last_block_hash = std::move(tip_hash);
    p.genesis_hash = core::GenesisBlockHash();
    p.public_key = wallet.public_key();
    p.signature = wallet.Sign(Node::HandshakeSigningText(id().ToString(), p)).value();
    return p;
  }

 private:
  // Declared before the handler: its destructor waits for running handlers, which record
  // here, so the record must outlive it.
  mutable std::mutex mu_;
  std::map<std::string, std::vector<network::Message>> received_;
  std::unique_ptr<p2p::Host> host_;
  network::testing::HostLinks links_;
  network::PeerTables tables_;
  network::ProtocolHandler proto_;
  std::atomic<int64_t> pings_{0};
};

class PeerFlowTest : public ::testing::Test {
 protected:
  PeerFlowTest() {
    // Standing as the manager derives it: the chain binds the name to the address; tests may
    // grant more through GrantStanding.
    consensus::EngineHooks hooks;
    hooks.has_chain_standing = [this](std::string_view name, std::string_view address) {
      std::lock_guard l(standing_mu_);
      if (standing_.contains(std::string(name) + "/" + std::string(address))) return true;
      return standing_chain_ != nullptr &&
             standing_chain_->ResolveMinerAddressForNodeName(name) == address;
    };
    engine_.SetHooks(std::move(hooks));
  }

  static const core::Wallet& PeerWallet(size_t i) { return core::testing::TestWallet(i); }

  void GrantStanding(const std::string& name, const std::string& address) {
    std::lock_guard l(standing_mu_);
    standing_.insert(name + "/" + address);
  }
  // The chain of `node` gives standing to the names it binds to their addresses.
  void StandingFrom(const Node& node) {
    std::lock_guard l(standing_mu_);
    standing_chain_ = node.chain();
  }

  NodeOptions Options() {
    NodeOptions o;
    o.clock = &clock_;
    o.engine = &engine_;
    o.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts) {
      return net_.NewHost(key, std::move(opts));
    };
    o.host.seed_sources = [] { return network::SeedSources{}; };
    o.host.mdns = network::testing::SilentMdnsStarter();
    o.chain_loader =
        [this](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      core::BlockchainOptions co;
      co.clock = &clock_;
      auto chain = core::Blockchain::WithOwnDB(r.node_dir, std::move(co));
      ZV_RETURN_IF_ERROR(chain->InitBlockchainV2(core::CreateGenesisBlock()));
      return chain;
    };
    return o;
  }

  // A started node whose chain holds the maker's first `height` blocks (genesis included);
  // `callbacks` are set before the start.
  std::unique_ptr<Node> MakeNode(const std::string& name, uint64_t height,
                                 NodeCallbacks callbacks = {}, std::string role = "peer",
                                 size_t wallet = 3) {
    EXPECT_TRUE(core::testing::TestWallet(wallet).SaveToFile(tmp_.File(name)).ok());
    config::Config cfg;
    cfg.node_name = name;
    cfg.role = std::move(role);
    cfg.p2p_port = 4002;
    cfg.data_dir = tmp_.path();
    auto made = Node::NewNode(&cfg, Options());
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (!made.ok()) return nullptr;
    std::unique_ptr<Node> node = std::move(made).value();
    node->callbacks() = std::move(callbacks);
    EXPECT_TRUE(node->Start().ok());
    Grow(*node, height);
    return node;
  }
  // Brings the node's chain to `height` blocks of the maker.
  void Grow(Node& node, uint64_t height) {
    while (maker_.Height() < height) maker_.Next();
    const std::vector<core::Block>& run = maker_.blocks();
    const util::Result<> fed = TestBlockMaker::Feed(
        *node.chain(), std::span<const core::Block>(run.data(), static_cast<size_t>(height)));
    ASSERT_TRUE(fed.ok()) << fed.error().message();
  }
  std::unique_ptr<RawPeer> Peer(const std::string& name) {
    return std::make_unique<RawPeer>(net_, &clock_, name);
  }

  // Log lines of this test that contain `text`.
  int CountLogs(std::string_view text) const {
    int n = 0;
    for (const auto& e : logging::GlobalLogger().GetRecentLogs(2000)) {
      if (e == log_mark_) break;
      n += e->message.find(text) != std::string::npos;
    }
    return n;
  }
  static bool TaskRunning(std::string_view name) {
    for (const auto& t : ruriro::RunningTasks()) {
      if (t.name == name) return true;
    }
    return false;
  }
  // Moves the clock on a second at a time until `pred` holds (bounded); tasks that start to
  // wait only after a step are reached by the next one.
  template <typename Pred>
  bool StepUntil(Pred pred, int max_steps = 60) {
    for (int i = 0; i < max_steps; ++i) {
      if (pred()) return true;
      clock_.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }
  // Waits until every block request the node's handlers started has finished sending; what
  // they sent is then on the node's stream to the peer, ahead of any later answer.
  static bool RequestsSettled(const Node& node) {
    return Eventually([&] { return node.block_requests_in_flight() == 0; });
  }

  const logging::EntryPtr log_mark_ = [] {
    auto newest = logging::GlobalLogger().GetRecentLogs(1);
    return newest.empty() ? nullptr : newest.front();
  }();
  config::ScopedEnvSettings env_{config::EnvSettings{}};
  testsupport::TempDir tmp_{"peerflow"};
  util::FakeClock clock_{util::WallTime(std::chrono::seconds(kMakerNow))};
  p2p::MemNetwork net_{&clock_};
  // Declared before the engine, whose standing hook reads them.
  std::mutex standing_mu_;
  std::set<std::string> standing_;
  const core::Blockchain* standing_chain_ = nullptr;
  consensus::Engine engine_{consensus::EngineOptions{&clock_}};
  TestBlockMaker maker_{tmp_.File("maker")};
};

}  // namespace zovuduv::node::testing
