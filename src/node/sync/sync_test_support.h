// Fixtures of the sync tests: a manager (nodes on the in-memory network, chains from the test
// block maker, a fake clock) with the sync service attached as the program attaches it, peers
// written straight into the nodes' peer tables, and a fake HTTP client for the seeds.
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/machine.h"
#include "httpclient/fake_client.h"
#include "node/manager/chain_manager_test_support.h"
#include "node/sync/chain_sync.h"
#include "p2p/peer_id.h"

namespace zovuduv::node::testing {

// A peer identity made from `n` (a SHA-256 multihash of a fixed pattern), distinct per `n`.
inline p2p::PeerId PeerIdOf(uint32_t n) {
  std::vector<uint8_t> mh = {0x12, 0x20};
  for (int i = 0; i < 32; ++i) mh.push_back(static_cast<uint8_t>((n >> ((i % 4) * 8)) + i));
  return p2p::PeerId::FromBytes(mh).value();
}

// The slot driver's pause-clearing sends, recorded; a node named in `fail` is refused.
class PauseRecorder : public RecordingServices {
 public:
  util::Result<> SendValidatorPauseClearTx(Node& node) override {
    Record("SendValidatorPauseClearTx:" + node.name());
    if (node.name() == fail) return util::Error("TX-Pool akzeptiert validator_pause clear nicht");
    return {};
  }
  std::string fail;
};

class SyncTest : public ChainManagerTest {
 protected:
  SyncTest() {
    rec_ = pause_;
    rec_->clock = &clock_;
  }

  // The manager is made first, so that the base fixture's node helpers use it.
  void SetUp() override { mgr(); }
  // The manager goes before this fixture's members that its tasks may reach.
  void TearDown() override { mgr_.reset(); }

  // The manager with the sync service, attached and installed as the program does it.
  Manager& mgr() {
    if (!mgr_) {
      SyncServiceOptions so;
      so.http = http_;
      so.page_http = page_http_;
      so.query_seed_network_height = [this] {
        return query_seed_height_ ? query_seed_height_() : 0;
      };
      parts_ = MakeSyncParts(std::move(so));
      sync_ = parts_.service;
      ManagerOptions o;
      o.clock = &clock_;
      o.node_options = NodeTemplate();
      o.services = rec_->AsServices(rec_);
      o.services.chain_sync = parts_.chain_sync;
      if (light_nodes_) o.services.light_nodes = light_nodes_;
      mgr_ = std::make_unique<Manager>(std::move(o));
      mgr_->set_data_dir(tmp_.path());
      sync_->Attach(mgr_.get());
      mgr_->SetChainSyncServices(parts_.chain_sync_services, sync_->http());
    }
    return *mgr_;
  }
  ChainSyncService& sync() {
    mgr();
    return *sync_;
  }

  // Writes a peer record into the node's table, seen `age` before now.
  void AddPeer(const NodePtr& n, uint32_t id, uint64_t height,
               util::Nanos age = std::chrono::seconds(1), std::vector<std::string> addrs = {}) {
    network::PeerInfo p;
    p.id = PeerIdOf(id);
    p.node_name = "peer-" + std::to_string(id);
    p.chain_height = height;
    p.last_seen = clock_.Now() - age;
    p.genesis_validated = true;
    p.addrs = std::move(addrs);
    p.connected = true;
    n->host()->tables().AddPeer(p);
  }

  // This machine's interfaces: loopback and the given addresses.
  void SetOwnAddresses(const std::vector<std::vector<uint8_t>>& addrs) {
    config::NetInterface lo;
    lo.name = "lo";
    lo.up = true;
    lo.loopback = true;
    lo.addresses = {{127, 0, 0, 1}};
    config::NetInterface eth;
    eth.name = "eth0";
    eth.up = true;
    eth.addresses = addrs;
    machine_.interfaces = std::vector<config::NetInterface>{lo, eth};
  }

  std::shared_ptr<PauseRecorder> pause_ = std::make_shared<PauseRecorder>();
  // The light-node factory of the manager; null: the default, which builds none. Set before
  // the manager is made.
  std::shared_ptr<LightNodeFactory> light_nodes_;
  std::shared_ptr<httpclient::FakeClient> http_ = std::make_shared<httpclient::FakeClient>();
  std::shared_ptr<httpclient::FakeClient> page_http_ = std::make_shared<httpclient::FakeClient>();
  std::function<uint64_t()> query_seed_height_;
  config::FakeMachineSource machine_;
  config::ScopedMachineSource scoped_machine_{&machine_};
  SyncParts parts_;
  std::shared_ptr<ChainSyncService> sync_;
};

}  // namespace zovuduv::node::testing
