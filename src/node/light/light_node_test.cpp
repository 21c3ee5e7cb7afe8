#include "node/light/light_node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "config/env.h"
#include "core/block/genesis.h"
#include "core/headerchain/headerchain.h"
#include "core/wallet/test_wallets.h"
#include "httpclient/fake_client.h"
#include "logging/logger.h"
#include "network/test_support.h"
#include "node/instance/peer_flow_test_support.h"
#include "node/instance/test_block_maker.h"
#include "node/manager/manager.h"
#include "p2p/mem_host.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::node::testing {
namespace {

using network::testing::Eventually;

// Managers with light nodes on one in-memory network and one fake clock; full nodes' chains are
// fed from one block maker whose block 5 holds four transactions.
class LightNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    while (maker_.Height() < 5) maker_.Next();
    std::vector<core::Transaction> txs;
    for (uint64_t i = 0; i < 3; ++i) {
      txs.push_back(maker_.Transfer(TestBlockMaker::MinerWallet(),
                                    core::testing::TestWallet(1).address(), 100 + i, 1, i));
    }
    block5_ = maker_.Next(std::move(txs));
    while (maker_.Height() < 120) maker_.Next();
  }
  void TearDown() override {
    for (auto& m : managers_) m->StopAll();
  }

  struct Made {
    Manager* mgr;
    std::shared_ptr<LightNodeService> lights;
  };
  // A manager in the data folder `dir` (under the test's folder); with `chains` its nodes
  // get a chain of their own.
  Made NewManager(const std::string& dir, bool chains) {
    ManagerOptions o;
    o.clock = &clock_;
    o.node_options.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts) {
      return net_.NewHost(key, std::move(opts));
    };
    o.node_options.host.seed_sources = [] { return network::SeedSources{}; };
    o.node_options.host.mdns = network::testing::SilentMdnsStarter();
    o.node_options.chain_loader =
        [this, chains](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      if (!chains) return std::unique_ptr<core::Blockchain>();
      core::BlockchainOptions co;
      co.clock = &clock_;
      auto chain = core::Blockchain::WithOwnDB(r.node_dir, std::move(co));
      ZV_RETURN_IF_ERROR(chain->InitBlockchainV2(core::CreateGenesisBlock()));
      return chain;
    };
    o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    auto lights = MakeLightNodes();
    o.services.light_nodes = lights;
    managers_.push_back(std::make_unique<Manager>(std::move(o)));
    Manager* m = managers_.back().get();
    m->set_data_dir(tmp_.File(dir));
    std::filesystem::create_directories(tmp_.File(dir));
    lights->Attach(m);
    return {m, lights};
  }
  // A full node `name` of `m` over test wallet `wallet`, its chain (when it has one) at 120.
  NodePtr Full(Manager& m, const std::string& name, size_t wallet) {
    EXPECT_TRUE(core::testing::TestWallet(wallet).SaveToFile(m.data_dir() + "/" + name).ok());
    config::Config cfg;
    cfg.node_name = name;
    cfg.role = "peer";
    auto n = m.CreateNode(cfg);
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) return nullptr;
    if ((*n)->chain() != nullptr) {
      EXPECT_TRUE(TestBlockMaker::Feed(*(*n)->chain(), maker_.blocks()).ok());
    }
    return *n;
  }
  // A peer connected to `to`; with `handshake` it enters the node's peer table, so that light
  // nodes riding on `to` may ask it, else it can only send.
  std::unique_ptr<RawPeer> Peer(const std::string& name, Node& to, bool handshake = true) {
    auto p = std::make_unique<RawPeer>(net_, &clock_, name);
    p->Connect(to);
    if (!handshake) return p;
    const size_t before = to.host()->tables().GetConnectedPeers().size();
    p->Send(to, network::msg::kHandshake,
            p->Handshake(core::testing::TestWallet(next_wallet_++), 0, ""));
    EXPECT_TRUE(
        Eventually([&] { return to.host()->tables().GetConnectedPeers().size() > before; }));
    return p;
  }
  // Connects the nodes; they enter each other's tables with the handshakes sent a little later.
  void Link(Node& a, Node& b) {
    p2p::AddrInfo info{b.host()->host().id(), b.host()->host().ListenAddrs()};
    ASSERT_TRUE(a.host()->host().Connect(info).ok());
    ASSERT_TRUE(StepUntil([&] {
      return !a.host()->tables().GetConnectedPeers().empty() &&
             !b.host()->tables().GetConnectedPeers().empty();
    }));
  }
  std::vector<core::BlockHeader> Headers(uint64_t from, uint64_t to) const {
    std::vector<core::BlockHeader> out;
    for (uint64_t i = from; i <= to; ++i) out.push_back(maker_.blocks()[i].Header());
    return out;
  }
  // The from_height of the n-th header request `peer` received (waiting for it).
  static uint64_t AskedFrom(RawPeer& peer, size_t n) {
    EXPECT_TRUE(peer.WaitFor(network::msg::kGetHeaders, n));
    const auto got = peer.Received(network::msg::kGetHeaders);
    if (got.size() < n) return UINT64_MAX;
    auto p = got[n - 1].PayloadAs<network::GetHeadersPayload>();
    EXPECT_EQ(p->max_headers, kMaxHeadersPerRequest);
    return p->from_height;
  }
  // Moves the clock on a second at a time until `pred` holds.
  template <typename Pred>
  bool StepUntil(Pred pred, int max_steps = 120) {
    for (int i = 0; i < max_steps; ++i) {
      if (pred()) return true;
      clock_.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Answers already on their way need no more clock, only time to arrive on a slow machine.
    return Eventually(pred);
  }
  static size_t StoredHeaders(const std::string& folder) {
    auto loaded = core::LoadHeaderChain(folder);
    return loaded.ok() ? static_cast<size_t>((*loaded)->Height()) : SIZE_MAX;
  }
  int CountLogs(std::string_view text) const {
    int n = 0;
    for (const auto& e : logging::GlobalLogger().GetRecentLogs(2000)) {
      if (e == log_mark_) break;
      n += e->message.find(text) != std::string::npos;
    }
    return n;
  }

  const logging::EntryPtr log_mark_ = [] {
    auto newest = logging::GlobalLogger().GetRecentLogs(1);
    return newest.empty() ? nullptr : newest.front();
  }();
  config::ScopedEnvSettings env_{config::EnvSettings{}};
  testsupport::TempDir tmp_{"light"};
  util::FakeClock clock_{util::WallTime(std::chrono::seconds(kMakerNow))};
  p2p::MemNetwork net_{&clock_};
  TestBlockMaker maker_{tmp_.File("maker")};
  core::Block block5_;
  size_t next_wallet_ = 5;
  std::vector<std::unique_ptr<Manager>> managers_;
};

TEST_F(LightNodeTest, WithoutAHostTheNodeIsIdleAndNamesStayInTheirFolder) {
  Made a = NewManager("solo", false);
  auto made = a.mgr->CreateLightNode("idle");
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<LightNode> ln = *made;
  const LightNodeStatus s = ln->GetStatus();
  EXPECT_EQ(s.name, "idle");
  EXPECT_EQ(s.role, "light-client");
  EXPECT_EQ(s.mode, "light-client");
  EXPECT_EQ(s.header_height, 0u);
  EXPECT_FALSE(s.syncing);
  EXPECT_EQ(s.last_sync, -62135596800);
  EXPECT_EQ(s.peer_count, 0);
  auto verified = ln->VerifyTransaction(5, block5_.transactions[0].hash);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().message(), "P2P nicht initialisiert");
  // The loop does nothing without a host, also after its interval.
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(ln->GetStatus().last_sync, -62135596800);

  struct stat st {};
  ASSERT_EQ(::stat(tmp_.File("solo/light_idle").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto again = a.mgr->CreateLightNode("idle");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "light-node idle existiert bereits");
  EXPECT_EQ(a.mgr->GetLightNode("idle"), ln);

  const auto before = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path())) {
      out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> listed = before();
  for (const std::string name : {"../x", "a/b", "a\\b", "..", ".", "", " ", "x..y", "../../x"}) {
    auto bad = a.mgr->CreateLightNode(name);
    ASSERT_FALSE(bad.ok()) << name;
    EXPECT_NE(bad.error().message().find("ungueltiger Node-Name"), std::string::npos)
        << bad.error().message();
    EXPECT_EQ(a.mgr->GetLightNode(name), nullptr);
  }
  EXPECT_EQ(before(), listed);
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("light_x")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tmp_.path()).parent_path() / "x"));
  ASSERT_EQ(a.mgr->GetAllLightNodes().size(), 1u);

  // Creations of one name at the same time: one wins, the others are told it exists.
  std::vector<std::future<util::Result<std::shared_ptr<LightNode>>>> racing;
  for (int i = 0; i < 4; ++i) {
    racing.push_back(std::async(std::launch::async, [&] { return a.mgr->CreateLightNode("dup"); }));
  }
  int won = 0;
  for (auto& f : racing) {
    auto r = f.get();
    if (r.ok()) {
      ++won;
    } else {
      EXPECT_EQ(r.error().message(), "light-node dup existiert bereits");
    }
  }
  EXPECT_EQ(won, 1);
  ASSERT_EQ(a.mgr->GetAllLightNodes().size(), 2u);
  EXPECT_EQ(a.mgr->GetAllLightNodes()[0]->name(), "dup");  // name order

  // The loop ends with the manager.
  EXPECT_TRUE(Eventually([] {
    for (const auto& t : ruriro::RunningTasks()) {
      if (t.name == "light-sync-idle") return true;
    }
    return false;
  }));
  a.mgr->StopAll();
  EXPECT_TRUE(a.mgr->GetAllLightNodes().empty());
  for (const auto& t : ruriro::RunningTasks()) EXPECT_NE(t.name, "light-sync-idle");
}

// Headers count only from the peer that was asked, for the request that is open, and only as
// far as they link on from our genesis block; whatever is refused leaves the file alone.
TEST_F(LightNodeTest, HeaderAnswersAreTakenOnlyWhereTheyFit) {
  Made a = NewManager("a", false);
  NodePtr full = Full(*a.mgr, "bare", 3);
  auto asked = Peer("asked", *full);
  auto ln = a.mgr->CreateLightNode("hc");
  ASSERT_TRUE(ln.ok());
  const std::string folder = tmp_.File("a/light_hc");
  ASSERT_EQ(AskedFrom(*asked, 1), 0u);
  EXPECT_EQ((*ln)->GetStatus().peer_count, 1);

  // A peer that was not asked, and a chain from another genesis block, change nothing.
  auto other = Peer("other", *full, false);
  other->Send(*full, network::msg::kHeaders, network::HeadersPayload{Headers(0, 59)});
  other->PingAndWait(*full);
  EXPECT_EQ(CountLogs("Unangeforderte Headers von"), 1);
  std::vector<core::BlockHeader> foreign = Headers(0, 59);
  foreign[0].hash = std::string(64, 'f');
  foreign[1].prev_hash = foreign[0].hash;
  asked->Send(*full, network::msg::kHeaders, network::HeadersPayload{foreign});
  asked->PingAndWait(*full);
  EXPECT_EQ((*ln)->GetStatus().header_height, 0u);
  EXPECT_FALSE(std::filesystem::exists(folder + "/headerchain.json"));
  EXPECT_GE(CountLogs("header 0 ist nicht der genesis-block"), 1);

  // The next pass asks again; the answer it gets is taken once.
  ASSERT_TRUE(StepUntil([&] { return asked->Count(network::msg::kGetHeaders) >= 2; }));
  EXPECT_EQ(AskedFrom(*asked, 2), 0u);
  asked->Send(*full, network::msg::kHeaders, network::HeadersPayload{Headers(0, 59)});
  asked->Send(*full, network::msg::kHeaders, network::HeadersPayload{Headers(60, 69)});
  asked->PingAndWait(*full);
  EXPECT_EQ((*ln)->GetStatus().header_height, 60u);
  EXPECT_EQ(StoredHeaders(folder), 60u);
  EXPECT_GT((*ln)->GetStatus().last_sync, 0);

  struct Case {
    std::string what;
    std::vector<core::BlockHeader> answer;
    uint64_t height_after;
    std::string log;
  };
  std::vector<core::BlockHeader> future = Headers(60, 70);
  future[5].timestamp = clock_.UnixSeconds() + 3600;  // ends the batch at #65
  std::vector<core::BlockHeader> crowded = Headers(65, 70);
  crowded[3].timestamp = crowded[2].timestamp + 1;  // #68 one second after #67
  std::vector<core::BlockHeader> broken = Headers(67, 75);
  broken[4].prev_hash = std::string(64, 'a');  // #71 links elsewhere
  std::vector<core::BlockHeader> unhashed = Headers(71, 75);
  unhashed[0].hash = "";  // #71 without a hash, #72 linked to that
  unhashed[1].prev_hash = "";
  const Case cases[] = {
      {"from below", Headers(50, 62), 63, "Light-Client: 3 neue Headers (Hoehe: 63)"},
      {"gap", Headers(70, 80), 63, "header luecke: erwartet index=63, bekommen=70"},
      {"future", future, 65, "in der Zukunft"},
      {"crowded", crowded, 68, "nach dem vorigen (min 3s)"},
      {"broken link", broken, 71, "header verkettung ungueltig bei index=71"},
      {"no hash", unhashed, 71, "header #71: hash ungueltig"},
      {"empty", {}, 71, ""},
  };
  size_t requests = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t stored = StoredHeaders(folder);
    // The clock stops once the request is out: moving it on while the request travels on a
    // slow machine would close its 30-s answer window before the answer comes.
    const int sent = CountLogs("Light-Client: Header ab Hoehe");
    ASSERT_TRUE(StepUntil([&] {
      return asked->Count(network::msg::kGetHeaders) > requests ||
             CountLogs("Light-Client: Header ab Hoehe") > sent;
    }));
    ASSERT_TRUE(Eventually([&] { return asked->Count(network::msg::kGetHeaders) > requests; }));
    ++requests;
    asked->Send(*full, network::msg::kHeaders, network::HeadersPayload{c.answer});
    asked->PingAndWait(*full);
    EXPECT_EQ((*ln)->GetStatus().header_height, c.height_after);
    if (!c.log.empty()) {
      EXPECT_GE(CountLogs(c.log), 1);
    }
    // A refused batch saves nothing; one that fits is saved.
    const bool refused = c.what != "from below" && c.what != "empty";
    if (refused) {
      EXPECT_EQ(StoredHeaders(folder), stored);
    }
  }
  EXPECT_EQ(StoredHeaders(folder), 63u);

  // Dropping the table (as the instance wipe does) ends the node; one of the same name starts
  // again from the saved headers.
  a.mgr->DropLightNodes();
  EXPECT_TRUE(a.mgr->GetAllLightNodes().empty());
  EXPECT_TRUE(Eventually([] {
    for (const auto& t : ruriro::RunningTasks()) {
      if (t.name == "light-sync-hc") return false;
    }
    return true;
  }));
  auto again = a.mgr->CreateLightNode("hc");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->GetStatus().header_height, 63u);
  EXPECT_EQ(AskedFrom(*asked, requests + 1), 63u);
}

// Two managers: the light nodes of one ride on a full node without a chain and learn the chain
// of the other's full node; proofs are checked against their own headers.
TEST_F(LightNodeTest, LightNodesFollowAPeersChainAndCheckProofs) {
  Made b = NewManager("b", true);
  NodePtr served = Full(*b.mgr, "server", 4);
  Made a = NewManager("a", false);
  NodePtr bare = Full(*a.mgr, "bare", 3);
  Link(*bare, *served);

  auto l1 = a.mgr->CreateLightNode("l1");
  auto l2 = a.mgr->CreateLightNode("l2");
  ASSERT_TRUE(l1.ok() && l2.ok());
  ASSERT_TRUE(StepUntil([&] {
    return (*l1)->GetStatus().header_height == 120 && (*l2)->GetStatus().header_height == 120;
  }));
  // The height counts as soon as the headers are taken; the file is written after it.
  EXPECT_TRUE(Eventually([&] { return StoredHeaders(tmp_.File("a/light_l1")) == 120u; }))
      << StoredHeaders(tmp_.File("a/light_l1"));

  struct Case {
    uint64_t index;
    std::string hash;
    bool ok;
    bool valid;
    std::string error;
  };
  const std::string missing(64, 'e');
  const Case cases[] = {
      {5, block5_.transactions[0].hash, true, true, ""},
      {5, block5_.transactions[3].hash, true, true, ""},
      {6, block5_.transactions[1].hash, false, false,
       "TX " + block5_.transactions[1].hash + " nicht in Block #6"},
      {5, missing, false, false, "TX " + missing + " nicht in Block #5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash + "@" + std::to_string(c.index));
    // Two light nodes ask for the same key at once; each gets its answer.
    auto f1 =
        std::async(std::launch::async, [&] { return (*l1)->VerifyTransaction(c.index, c.hash); });
    auto f2 =
        std::async(std::launch::async, [&] { return (*l1)->VerifyTransaction(c.index, c.hash); });
    auto f3 =
        std::async(std::launch::async, [&] { return (*l2)->VerifyTransaction(c.index, c.hash); });
    for (auto* f : {&f1, &f2, &f3}) {
      util::Result<bool> r = f->get();
      ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
      if (c.ok) {
        EXPECT_EQ(*r, c.valid);
      } else {
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  }

  // On the serving side the light node takes proofs from its full node's chain, but checks them
  // only against headers it holds: its full node's one peer has no chain to give.
  auto local = b.mgr->CreateLightNode("local");
  ASSERT_TRUE(local.ok());
  auto r = (*local)->VerifyTransaction(5, block5_.transactions[0].hash);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "block #5 nicht in header-kette");
  auto not_held = (*local)->VerifyTransaction(120, block5_.transactions[0].hash);
  ASSERT_FALSE(not_held.ok());
  EXPECT_EQ(not_held.error().message(),
            "proof vom lokalen node fehlgeschlagen: block #120 nicht gefunden");
}

// A proof answer counts only from the asked peer, within the time-out, and is checked against
// our header, not the root it brings.
TEST_F(LightNodeTest, ProofAnswersAreBoundToTheirRequest) {
  Made a = NewManager("a", false);
  NodePtr bare = Full(*a.mgr, "bare", 3);
  auto asked = Peer("asked", *bare);
  auto ln = a.mgr->CreateLightNode("pf");
  ASSERT_TRUE(ln.ok());
  ASSERT_EQ(AskedFrom(*asked, 1), 0u);
  asked->Send(*bare, network::msg::kHeaders, network::HeadersPayload{Headers(0, 9)});
  asked->PingAndWait(*bare);
  ASSERT_EQ((*ln)->GetStatus().header_height, 10u);

  auto proof = core::GetMerkleProofForBlock(&block5_, block5_.transactions[1].hash);
  ASSERT_TRUE(proof.ok());
  network::MerkleProofPayload good{5, block5_.transactions[1].hash, block5_.merkle_root, *proof,
                                   true};
  // A proof that fits the root it brings but not our header.
  network::MerkleProofPayload forged = good;
  forged.proof[0].hash = std::string(64, '0');
  forged.merkle_root = "";

  struct Case {
    std::string what;
    network::MerkleProofPayload answer;
    bool late;
    bool ok;
    bool valid;
    std::string error;
  };
  // More steps than any tree has: not taken, so the request runs out.
  network::MerkleProofPayload too_long = good;
  too_long.proof.resize(kMaxProofSteps + 1, good.proof[0]);
  network::MerkleProofPayload absent = good;
  absent.found = false;
  absent.proof.clear();
  const Case cases[] = {
      {"good", good, false, true, true, ""},
      {"forged", forged, false, true, false, ""},
      {"not found", absent, false, false, false, "TX " + good.tx_hash + " nicht in Block #5"},
      {"late", good, true, false, false, "merkle-proof timeout (10s)"},
      {"too long", too_long, false, false, false, "merkle-proof timeout (10s)"},
  };
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f =
        std::async(std::launch::async, [&] { return (*ln)->VerifyTransaction(5, good.tx_hash); });
    ASSERT_TRUE(asked->WaitFor(network::msg::kGetMerkleProof, ++requests));
    // An answer from a peer that was not asked is never taken.
    auto stranger = Peer("stranger" + std::to_string(requests), *bare, false);
    stranger->Send(*bare, network::msg::kMerkleProof, good);
    stranger->PingAndWait(*bare);
    if (c.late) {
      ASSERT_TRUE(StepUntil(
          [&] { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
    }
    asked->Send(*bare, network::msg::kMerkleProof, c.answer);
    asked->PingAndWait(*bare);
    // An answer that counts ends the wait at once; else the time-out does.
    ASSERT_TRUE(StepUntil(
        [&] { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
    util::Result<bool> r = f.get();
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, c.valid);
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zovuduv::node::testing
