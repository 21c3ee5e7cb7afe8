// Catch-up between nodes: block-range and whole-chain requests and answers, batch application
// with the gap and fork ladders, fork repair with a peer's blocks, the relay set caps and the
// fast-sync reset guard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/emission.h"
#include "config/env.h"
#include "core/block/genesis.h"
#include "core/wallet/test_wallets.h"
#include "logging/logger.h"
#include "network/test_support.h"
#include "node/instance/node.h"
#include "node/instance/node_sync.h"
#include "node/instance/test_block_maker.h"
#include "p2p/mem_host.h"
#include "pagestore/mem_env.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::node {

// Reaches the handlers and the follow-up requests of a node.
class SyncTestPeer {
 public:
  static void Open(Node& n, std::string_view type, const p2p::PeerId& peer) {
    n.OpenRequest(type, peer);
  }
  static void ResponseBlocks(Node& n, const network::Message& m, const p2p::PeerId& from) {
    n.HandleResponseBlocks(m, from);
  }
  static void ResponseChain(Node& n, const network::Message& m, const p2p::PeerId& from) {
    n.HandleResponseChain(m, from);
  }
  static void RequestBlocks(Node& n, const network::Message& m, const p2p::PeerId& from) {
    n.HandleRequestBlocks(m, from);
  }
  static void MarkAnswering(Node& n, const p2p::PeerId& peer) {
    util::MutexLock l(&n.ranges_mu_);
    n.active_sync_responses_.insert(peer);
  }
  static void DoneAnswering(Node& n, const p2p::PeerId& peer) {
    util::MutexLock l(&n.ranges_mu_);
    n.active_sync_responses_.erase(peer);
  }
  static void MarkProven(Node& n, const p2p::PeerId& peer, bool proven) {
    n.MarkProven(peer, proven);
  }
  static void HookRequests(Node& n, std::function<void(const p2p::PeerId&, uint64_t)> hook) {
    n.range_request_hook_ = std::move(hook);
  }
};

namespace {

using network::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::TestBlockMaker;

constexpr int kMade = 1100;  // blocks of the suite's producer above genesis

class SyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = new testsupport::TempDir("sync-maker");
    maker_ = new TestBlockMaker(suite_dir_->File("main"));
    maker_->Extend(kMade);
  }
  static void TearDownTestSuite() {
    delete maker_;
    delete suite_dir_;
    maker_ = nullptr;
    suite_dir_ = nullptr;
  }
  static const std::vector<core::Block>& Main() { return maker_->blocks(); }
  // Main blocks [from, to).
  static std::vector<core::Block> Range(uint64_t from, uint64_t to) {
    return {Main().begin() + static_cast<std::ptrdiff_t>(from),
            Main().begin() + static_cast<std::ptrdiff_t>(to)};
  }

  struct Counters {
    std::atomic<int> acquired{0};
    std::atomic<int> released{0};
    std::atomic<int> received{0};
    std::atomic<int> synced{0};
    std::atomic<int> resets{0};
    std::atomic<bool> lock_busy{false};
    std::atomic<uint64_t> received_index{0};
  };

  NodeOptions Options(bool own_db) {
    NodeOptions o;
    o.clock = &clock_;
    o.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts) {
      return net_.NewHost(key, std::move(opts));
    };
    o.host.seed_sources = [] { return network::SeedSources{}; };
    o.host.mdns = network::testing::SilentMdnsStarter();
    o.protocol_limits = limits_;
    o.chain_loader =
        [this, own_db](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      core::BlockchainOptions bo;
      bo.clock = &clock_;
      bo.db.env = &mem_env_;
      bo.db.clock = &clock_;
      std::unique_ptr<core::Blockchain> chain;
      if (own_db) {
        chain = core::Blockchain::WithOwnDB(r.node_dir, std::move(bo));
      } else {
        core::BlockDBOptions dbo;
        dbo.env = &mem_env_;
        dbo.clock = &clock_;
        auto db = core::BlockDB::Open(r.node_dir, dbo);
        if (!db.ok()) return db.error();
        chain = core::Blockchain::WithSharedDB(r.node_dir, *db, r.node_dir, false, std::move(bo));
      }
      ZV_RETURN_IF_ERROR(chain->InitBlockchainV2(core::CreateGenesisBlock()));
      return chain;
    };
    return o;
  }

  // A node over the test wallet `wallet` whose chain holds main blocks 0..height-1.
  Node& MakeNode(const std::string& name, uint64_t height, size_t wallet = 0, bool own_db = false) {
    std::filesystem::create_directories(tmp_.File(name));
    EXPECT_TRUE(core::testing::TestWallet(wallet).SaveToFile(tmp_.File(name)).ok());
    config::Config cfg;
    cfg.node_name = name;
    cfg.role = "peer";
    cfg.p2p_port = 4002;
    cfg.data_dir = tmp_.path();
    auto made = Node::NewNode(&cfg, Options(own_db));
    EXPECT_TRUE(made.ok()) << made.error().message();
    Node& n = *nodes_.emplace_back(std::move(made).value());
    if (height > 1) {
      EXPECT_TRUE(TestBlockMaker::Feed(*n.chain(), Range(1, height)).ok());
    }
    auto& c = *counters_.emplace_back(std::make_unique<Counters>());
    NodeCallbacks& cb = n.callbacks();
    cb.try_acquire_shared_sync_lock = [&c] {
      if (c.lock_busy.load()) return false;
      ++c.acquired;
      return true;
    };
    cb.release_shared_sync_lock = [&c] { ++c.released; };
    cb.on_block_received = [&c](const core::Block& b, const std::string&, const std::string&) {
      c.received_index = b.index;
      ++c.received;
    };
    cb.on_chain_synced = [&c](const std::vector<core::Block>&, const std::string&,
                              const std::string&, bool) { ++c.synced; };
    cb.on_shared_db_reset_needed = [&c] {
      ++c.resets;
      return true;
    };
    Node::SyncGuards guards;
    guards.ordered_resync_running = [this] { return ordered_resync_.load(); };
    guards.confirmed_minority_fork = [this] { return minority_fork_.load(); };
    n.SetSyncGuards(std::move(guards));
    return n;
  }
  Counters& CountersOf(size_t i) { return *counters_[i]; }

  // Records the node's follow-up range requests instead of sending them.
  void HookRequests(Node& n) {
    SyncTestPeer::HookRequests(n, [this](const p2p::PeerId&, uint64_t from) {
      std::lock_guard l(requests_mu_);
      requests_.push_back(from);
    });
  }
  std::vector<uint64_t> TakeRequests() {
    std::lock_guard l(requests_mu_);
    return std::exchange(requests_, {});
  }

  network::Message Batch(const std::vector<core::Block>& blocks, uint64_t peer_height,
                         std::string sender = "far") {
    network::ChainPayload p;
    p.blocks = blocks;
    network::Message m;
    m.type = std::string(network::msg::kResponseBlocks);
    m.sender_name = std::move(sender);
    m.sender_id = peer_.ToString();
    m.payload = network::EncodePayload(p).value();
    m.chain_height = peer_height;
    return m;
  }
  // Delivers an asked-for batch from the test peer.
  void Deliver(Node& n, const std::vector<core::Block>& blocks, uint64_t peer_height) {
    SyncTestPeer::Open(n, network::msg::kResponseBlocks, peer_);
    SyncTestPeer::ResponseBlocks(n, Batch(blocks, peer_height), peer_);
  }

  int CountLogs(std::string_view text) const {
    int n = 0;
    for (const auto& e : logging::GlobalLogger().GetRecentLogs(2000)) {
      if (e == log_mark_) break;
      n += e->message.find(text) != std::string::npos;
    }
    return n;
  }
  bool Logged(std::string_view text) const { return CountLogs(text) > 0; }

  // Connects two started nodes' hosts.
  void Connect(Node& a, Node& b) {
    p2p::Host& ha = a.host()->host();
    p2p::Host& hb = b.host()->host();
    ASSERT_TRUE(ha.Connect({hb.id(), hb.ListenAddrs()}).ok());
  }
  static p2p::PeerId IdOf(Node& n) { return n.host()->host().id(); }

  // DEBUG lines count too; the level is put back afterwards.
  struct DebugLevel {
    int saved = logging::GlobalLogger().min_level();
    DebugLevel() { logging::GlobalLogger().set_min_level(logging::kDebug); }
    ~DebugLevel() { logging::GlobalLogger().set_min_level(saved); }
  } debug_level_;
  const logging::EntryPtr log_mark_ = [] {
    auto newest = logging::GlobalLogger().GetRecentLogs(1);
    return newest.empty() ? nullptr : newest.front();
  }();
  static inline testsupport::TempDir* suite_dir_ = nullptr;
  static inline TestBlockMaker* maker_ = nullptr;

  config::ScopedEnvSettings env_{config::EnvSettings{}};
  testsupport::TempDir tmp_{"sync"};
  util::FakeClock clock_{util::WallTime(std::chrono::seconds(testing::kMakerNow))};
  p2p::MemNetwork net_{&clock_};
  pagestore::MemEnv mem_env_;
  network::ProtocolLimits limits_;
  const p2p::PeerId peer_ = network::testing::Peer(7);
  std::atomic<bool> ordered_resync_{false};
  std::atomic<bool> minority_fork_{false};
  std::mutex requests_mu_;
  std::vector<uint64_t> requests_;
  std::vector<std::unique_ptr<Counters>> counters_;
  // Last: the nodes stop before the network, the clock and the folders go.
  std::vector<std::unique_ptr<Node>> nodes_;
};

// ---- Pure rules

TEST(SyncRulesTest, AnswerSizes) {
  struct Case {
    int64_t asked;
    int64_t answered;
  };
  for (const Case c :
       {Case{0, 500}, Case{-3, 500}, Case{1, 1}, Case{2000, 2000}, Case{5000, 2000}}) {
    EXPECT_EQ(RangeAnswerSize(c.asked), c.answered) << c.asked;
  }
}

TEST(SyncRulesTest, QuickBootstrapWindow) {
  struct Case {
    const char* name;
    uint64_t first;
    size_t size;
    uint64_t local;
    uint64_t peer;
    bool applies;
  };
  const Case cases[] = {
      {"genesis-only node, far batch", 40000, 2000, 1, 42000, true},
      {"genesis-only node, nine blocks", 40000, 9, 1, 42000, false},
      {"batch from block 1", 1, 2000, 1, 2001, false},
      {"far behind, batch in the peer's last 2000", 7500, 10, 5000, 9000, true},
      {"far behind, batch older than the peer's last 2000", 7500, 10, 5000, 10000, false},
      {"not far enough behind", 7000, 10, 5000, 8000, false},
      {"peer below 2000", 2500, 10, 2, 1999, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuickBootstrapApplies(c.first, c.size, c.local, c.peer), c.applies) << c.name;
  }
}

TEST(SyncRulesTest, LadderPositions) {
  std::vector<uint64_t> fork;
  for (int k = 1; k <= 5; ++k) fork.push_back(ForkRequestFrom(1000, k));
  EXPECT_THAT(fork, ElementsAre(980, 960, 940, 920, 900));
  EXPECT_EQ(ForkRequestFrom(40, 2), 1u);  // 40 - 40 is not above 0
  EXPECT_EQ(ForkRequestFrom(41, 2), 1u);
  EXPECT_EQ(GapRequestFrom(1000), 980u);
  EXPECT_EQ(GapRequestFrom(20), 1u);
  EXPECT_EQ(RoundedSeconds(std::chrono::milliseconds(3723500)), "1h2m4s");
}

TEST_F(SyncTest, EncodedBatchIsThePayloadAndStaysWithinItsBudget) {
  const std::vector<core::Block> three = Range(1, 4);
  network::ChainPayload p;
  p.blocks = three;
  const std::string whole = network::EncodePayload(p).value();
  EncodedBlocks all = EncodeBlocksWithin(three, whole.size());
  EXPECT_EQ(all.count, 3u);
  EXPECT_EQ(all.json, whole);
  // One byte less: the third block no longer fits, and what is left still decodes.
  EncodedBlocks cut = EncodeBlocksWithin(three, whole.size() - 1);
  EXPECT_EQ(cut.count, 2u);
  EXPECT_LE(cut.json.size(), whole.size() - 1);
  network::Message m;
  m.payload = cut.json;
  auto back = m.PayloadAs<network::ChainPayload>();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->blocks, Range(1, 3));
}

TEST_F(SyncTest, StoredEncodingIsTheAnswerAsEncodedFromTheBlocks) {
  Node& n = MakeNode("store", 40);
  const size_t budget = 64 * 1024;
  const std::string rebuilt =
      EncodeBlocksWithin(n.chain()->GetBlocksFromHeightLimit(0, 500), budget).json;
  BlockListWriter list(budget);
  const size_t taken = n.chain()->ForEachEncodedBlockFrom(
      0, 500, [&](std::string_view json) { return list.Add(json); });
  const EncodedBlocks stored = std::move(list).Finish();
  EXPECT_EQ(taken, stored.count);
  EXPECT_GT(stored.count, 3u);
  EXPECT_EQ(stored.json, rebuilt);
  // Values that are not JSON objects are never spliced into an answer.
  BlockListWriter strict(budget);
  EXPECT_FALSE(strict.Add(""));
  EXPECT_FALSE(strict.Add("{\"index\":1"));
  EXPECT_EQ(std::move(strict).Finish().json, "{\"blocks\":null}");
}

// ---- Requests and answers over the network

// How long a catch-up of a few hundred blocks may take to be applied.
constexpr std::chrono::milliseconds kApplyLimit = std::chrono::minutes(2);

TEST_F(SyncTest, CatchUpAcrossAnswersCutAtTheLineCap) {
  // Lines of 64 KiB hold only a few dozen blocks: the asker goes on from its new height.
  limits_.max_line = 64 * 1024;
  Node& far = MakeNode("far", 301);
  Node& near = MakeNode("near", 1, 1);
  ASSERT_TRUE(far.Start().ok());
  ASSERT_TRUE(near.Start().ok());
  Connect(near, far);
  near.RequestBlocksFromPeer(IdOf(far), 1);
  ASSERT_TRUE(Eventually([&] { return near.chain()->GetHeight() == 301; }, kApplyLimit));
  EXPECT_EQ(near.chain()->GetLastBlock()->hash, Main()[300].hash);
  EXPECT_GT(CountLogs("Partial Sync: Bloecke ab #"), 2);  // several answers were needed
  // Every next range was asked for before the batch below it had been applied.
  std::vector<std::string> lines;  // near's, oldest first
  for (const auto& e : logging::GlobalLogger().GetRecentLogs(2000)) {
    if (e == log_mark_) break;
    if (e->component == "near") lines.insert(lines.begin(), e->message);
  }
  const auto line_of = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
           lines.begin();
  };
  int applied = 0;
  for (const std::string& l : lines) {
    unsigned count = 0, total = 0, height = 0;
    if (std::sscanf(l.c_str(), "Partial Sync: %u/%u Bloecke von far uebernommen (Hoehe: %u", &count,
                    &total, &height) != 3 ||
        height + 1 >= 301) {
      continue;
    }
    ++applied;
    EXPECT_LT(line_of(util::Format("Partial Sync: Bloecke ab #%d angefordert", height)), line_of(l))
        << l;
  }
  EXPECT_GT(applied, 1);
  // Counted once the last answer's blocks are all in.
  EXPECT_TRUE(Eventually([&] { return near.promotion_fields().blocks_seen == 300u; }));
  // The last handler may still be on its way out: the lock is given back on every path.
  EXPECT_TRUE(
      Eventually([&] { return CountersOf(1).acquired.load() == CountersOf(1).released.load(); }));
}

TEST_F(SyncTest, RangeAnswers) {
  Node& far = MakeNode("far", 601);
  Node& near = MakeNode("near", 1, 1);
  ASSERT_TRUE(far.Start().ok());
  ASSERT_TRUE(near.Start().ok());
  Connect(near, far);
  const p2p::PeerId far_id = IdOf(far);
  const p2p::PeerId near_id = IdOf(near);
  HookRequests(near);  // no continuation: each case sees one answer

  struct Case {
    const char* name;
    uint64_t from;
    int64_t max;
    bool answering;  // an answer to that peer is under way
    uint64_t height_after;
  };
  const Case cases[] = {
      {"max 0 gets up to 500", 1, 0, false, 501},
      {"the local height gets nothing", 601, 2000, false, 501},
      {"a second request while answering gets nothing", 501, 2000, true, 501},
      {"max 5000 gets up to 2000 (here: the rest)", 501, 5000, false, 601},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answering) SyncTestPeer::MarkAnswering(far, near_id);
    network::RequestBlocksPayload req;
    req.from_height = c.from;
    req.max_blocks = c.max;
    network::Message m = near.protocol()->CreateMessage(network::msg::kRequestBlocks, req).value();
    SyncTestPeer::Open(near, network::msg::kResponseBlocks, far_id);
    SyncTestPeer::RequestBlocks(far, m, near_id);
    if (c.height_after != near.chain()->GetHeight()) {
      // Hundreds of signed blocks to check: slow under the sanitizers on a busy machine.
      ASSERT_TRUE(
          Eventually([&] { return near.chain()->GetHeight() == c.height_after; }, kApplyLimit));
    }
    EXPECT_EQ(near.chain()->GetHeight(), c.height_after);
    if (c.answering) SyncTestPeer::DoneAnswering(far, near_id);
  }
  EXPECT_EQ(CountLogs("Partial Sync: 500 Bloecke ab #1 an near gesendet"), 1);
  EXPECT_EQ(CountLogs("Partial Sync: 100 Bloecke ab #501 an near gesendet"), 1);
}

// The answer to a range request, written piece by piece as the store is read, is byte for
// byte the line of the whole answer encoded at once: in full, cut at the request's size, and
// cut at the line cap.
TEST_F(SyncTest, RangeAnswerInPiecesIsTheWholeAnswer) {
  std::unique_ptr<p2p::Host> raw = net_.NewHost().value();
  util::Mutex mu;
  std::vector<std::string> lines;
  raw->SetStreamHandler(std::string(network::kProtocolId), [&](std::shared_ptr<p2p::Stream> s) {
    std::string bytes;
    uint8_t buf[65536];
    for (auto n = s->Read(buf); n.ok(); n = s->Read(buf)) {
      bytes.append(reinterpret_cast<const char*>(buf), *n);
    }
    util::MutexLock lock(&mu);
    lines.push_back(std::move(bytes));
  });
  struct Case {
    const char* name;
    size_t max_line;
    uint64_t from;
    int64_t max_blocks;
    size_t want_blocks;
  };
  const Case cases[] = {
      {"every block after the first, in several pieces", network::ProtocolLimits{}.max_line, 2,
       2000, kMade - 1},
      {"500 for a request without a size", network::ProtocolLimits{}.max_line, 1, 0, 500},
      {"cut at a line cap of 600 KiB, after more than a piece", 600 * 1024, 1, 2000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    limits_.max_line = c.max_line;
    Node& far = MakeNode(std::string("far") + std::to_string(nodes_.size()), kMade + 1);
    ASSERT_TRUE(far.Start().ok());
    ASSERT_TRUE(raw->Connect({IdOf(far), far.host()->host().ListenAddrs()}).ok());
    const EncodedBlocks blocks = EncodeBlocksWithin(
        far.chain()->GetBlocksFromHeightLimit(c.from, RangeAnswerSize(c.max_blocks)),
        c.max_line - kEnvelopeReserve);
    if (c.want_blocks != 0) {
      EXPECT_EQ(blocks.count, c.want_blocks);
    }
    network::Message answer = far.protocol()->CreateMessage(network::msg::kResponseBlocks);
    answer.payload = blocks.json;
    answer.chain_height = far.chain()->GetHeight();
    const std::string want = network::EncodeLine(answer).value();

    network::Message ask;
    ask.type = std::string(network::msg::kRequestBlocks);
    ask.sender_id = raw->id().ToString();
    ask.payload =
        network::EncodePayload(network::RequestBlocksPayload{c.from, c.max_blocks}).value();
    const std::string protocols[] = {std::string(network::kProtocolId)};
    auto s = raw->NewStream(IdOf(far), protocols);
    ASSERT_TRUE(s.ok());
    const std::string line = network::EncodeLine(ask).value();
    ASSERT_TRUE((*s)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()),
                                                     line.size()))
                    .ok());
    ASSERT_TRUE(Eventually([&] {
      util::MutexLock lock(&mu);
      return !lines.empty();
    }));
    (*s)->Close();
    util::MutexLock lock(&mu);
    EXPECT_TRUE(lines.back() == want) << lines.back().size() << " bytes, want " << want.size();
    if (c.max_line == network::ProtocolLimits{}.max_line && c.from == 2) {
      EXPECT_GT(want.size(), 2 * kAnswerPiece);  // so it went out in several pieces
    } else if (c.max_line != network::ProtocolLimits{}.max_line) {
      EXPECT_LT(blocks.count, size_t{kMade});  // the cap, not the size, cut it
      EXPECT_GT(want.size(), kAnswerPiece);
    }
    lines.clear();
  }
  raw->Close();
}

// A batch line that turns bad part-way, cut off by its stream's end or with a broken byte
// near its end, applies nothing: no block of it is used before the whole line has come and
// parsed. The same line whole then applies every block, once.
TEST_F(SyncTest, BatchLineBrokenPartWayChangesNoChain) {
  Node& n = MakeNode("near", 1);
  ASSERT_TRUE(n.Start().ok());
  std::unique_ptr<p2p::Host> raw = net_.NewHost().value();
  ASSERT_TRUE(raw->Connect({IdOf(n), n.host()->host().ListenAddrs()}).ok());
  network::Message m = Batch(Range(1, kMade + 1), kMade + 1);
  m.sender_id = raw->id().ToString();
  const std::string line = network::EncodeLine(m).value();
  std::string corrupt = line;
  corrupt[line.size() - 100] = '\x01';  // no JSON text holds a raw control byte
  SyncTestPeer::Open(n, network::msg::kResponseBlocks, raw->id());
  const std::string protocols[] = {std::string(network::kProtocolId)};
  auto send = [&](std::string_view text, bool close) {
    auto s = raw->NewStream(IdOf(n), protocols);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                     text.size()))
                    .ok());
    if (!close) return;
    ASSERT_TRUE((*s)->CloseWrite().ok());
    uint8_t buf[8];
    EXPECT_FALSE((*s)->Read(buf).ok());  // the node read to the end and closed
  };
  send(std::string_view(line).substr(0, line.size() - 2), true);
  send(corrupt, true);
  EXPECT_TRUE(Eventually([&] { return Logged("JSON-Fehler von"); }));
  EXPECT_EQ(n.chain()->GetHeight(), 1u);
  send(line, false);
  ASSERT_TRUE(
      Eventually([&] { return n.chain()->GetHeight() == uint64_t{kMade} + 1; }, kApplyLimit));
  EXPECT_TRUE(Eventually([&] { return CountersOf(0).received.load() == 1; }));
  EXPECT_EQ(CountLogs("Partial Sync: 1100/1100 Bloecke von far uebernommen"), 1);
  raw->Close();
}

TEST_F(SyncTest, DelayedRequestAsksOnlyWhileStillBehind) {
  // Level with its peer, so the handshake starts no catch-up of its own that would hold the
  // one request this node sends at a time.
  Node& far = MakeNode("far", 12);
  Node& near = MakeNode("near", 12, 1);
  ASSERT_TRUE(far.Start().ok());
  ASSERT_TRUE(near.Start().ok());
  Connect(near, far);
  const p2p::PeerId far_id = IdOf(far);
  struct Case {
    const char* name;
    uint64_t target;
    int requests;
  };
  // Still behind 4 s later: asks. Already at the target by then: does not.
  for (const Case c : {Case{"caught up meanwhile", 10, 0}, Case{"still behind", 1000, 1}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> returned{false};
    util::Nanos waited{};
    std::thread waiter([&] {
      const util::MonoTime start = clock_.MonotonicNow();
      near.RequestBlocksFromPeerDelayed(far_id, 5, c.target, std::chrono::seconds(4));
      waited = clock_.MonotonicNow() - start;
      returned = true;
    });
    // Other tasks sleep on the same clock, so the clock is driven until the waiter is back.
    while (!returned.load()) {
      clock_.Advance(std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    // Nothing is decided before the delay has passed.
    EXPECT_GE(waited, std::chrono::seconds(4));
    EXPECT_TRUE(Eventually(
        [&] { return CountLogs("Partial Sync: Bloecke ab #5 angefordert von") == c.requests; }));
  }
}

TEST_F(SyncTest, WholeChainRequestAndAnswer) {
  Node& far = MakeNode("far", 41);
  Node& near = MakeNode("near", 31, 1);
  ASSERT_TRUE(far.Start().ok());
  ASSERT_TRUE(near.Start().ok());
  Connect(near, far);
  near.RequestChainFromPeer(IdOf(far));
  ASSERT_TRUE(Eventually([&] { return near.chain()->GetHeight() == 41; }));
  // The sender logs after its answer is out, so the line can follow the applied chain.
  EXPECT_TRUE(Eventually([&] { return Logged("Chain gesendet (41 Bloecke) an near"); }));
  EXPECT_TRUE(Eventually([&] { return CountersOf(1).synced.load() == 1; }));
  EXPECT_EQ(CountersOf(1).acquired.load(), CountersOf(1).released.load());
}

TEST_F(SyncTest, ChainOverTheLineCapIsNotSent) {
  limits_.max_line = 64 * 1024;
  Node& far = MakeNode("far", 301);
  Node& near = MakeNode("near", 31, 1);
  ASSERT_TRUE(far.Start().ok());
  ASSERT_TRUE(near.Start().ok());
  Connect(near, far);
  near.RequestChainFromPeer(IdOf(far));
  ASSERT_TRUE(Eventually([&] {
    return Logged("Chain zu gross fuer eine Nachricht (301 Bloecke) — Bloecke einzeln anfordern");
  }));
  EXPECT_FALSE(Logged("Chain gesendet"));
  EXPECT_EQ(near.chain()->GetHeight(), 31u);
}

TEST_F(SyncTest, WholeChainAnswerMovesJoinHeightOrBlocksSeen) {
  struct Case {
    const char* name;
    uint64_t start;  // blocks before (JoinHeight 0)
    uint64_t chain;  // blocks in the answer
    uint64_t seen;   // BlocksSeen before
    bool majority;
    uint64_t height, join, seen_after;
    bool majority_left;
  };
  const Case cases[] = {
      {"six more at 1006: JoinHeight 1006 - 40", 1000, 1006, 40, false, 1006, 966, 40, false},
      {"six more: JoinHeight = new height - BlocksSeen", 31, 37, 4, false, 37, 33, 4, false},
      {"six more, BlocksSeen above the height: nothing", 31, 37, 40, false, 37, 0, 40, false},
      {"five more: BlocksSeen + 5", 31, 36, 4, true, 36, 0, 9, false},
      {"a shorter chain is ignored, the majority repair stays", 31, 20, 4, true, 31, 0, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node& n = MakeNode(std::string("n") + std::to_string(nodes_.size()), c.start);
    Node::PromotionFields f = n.promotion_fields();
    f.blocks_seen = c.seen;
    n.set_promotion_fields(f);
    if (c.majority) n.SetPendingMajorityRepair();
    network::Message m = Batch(Range(0, c.chain), c.chain);
    m.type = std::string(network::msg::kResponseChain);
    SyncTestPeer::Open(n, network::msg::kResponseChain, peer_);
    SyncTestPeer::ResponseChain(n, m, peer_);
    EXPECT_EQ(n.chain()->GetHeight(), c.height);
    EXPECT_EQ(n.promotion_fields().join_height, c.join);
    EXPECT_EQ(n.promotion_fields().blocks_seen, c.seen_after);
    EXPECT_EQ(n.pending_majority_repair(), c.majority_left);
  }
  EXPECT_TRUE(
      Logged("Chain synchronisiert auf Hoehe 37 (+6, JoinHeight angepasst auf 33, "
             "BlocksSeen: 4)"));
  EXPECT_TRUE(
      Logged("Mehrheits-Repair Chain-Sync von far: 36 Bloecke empfangen (lokal: 31, "
             "Tiebreaker deaktiviert)"));
  EXPECT_TRUE(Logged("Chain synchronisiert auf Hoehe 36 (+5, BlocksSeen: 9)"));
}

TEST_F(SyncTest, UnaskedAnswersChangeNothing) {
  Node& n = MakeNode("victim", 1);
  // 2,000 blocks from 40,000 that would bootstrap a genesis-only node if they had been asked
  // for; and a longer whole chain.
  std::vector<core::Block> far_run;
  core::Block b;
  b.index = 39999;
  b.hash = std::string(64, '2');
  b.timestamp = Main().back().timestamp;
  for (int i = 0; i < 2000; ++i) {
    core::Block next;
    next.index = b.index + 1;
    next.prev_hash = b.hash;
    next.timestamp = b.timestamp + 30;
    next.transactions_null = false;
    next.merkle_root = next.CalculateMerkleRoot();
    next.hash = next.CalculateHash();
    far_run.push_back(next);
    b = next;
  }
  SyncTestPeer::ResponseBlocks(n, Batch(far_run, 42000), peer_);
  network::Message chain = Batch(Range(0, 50), 50);
  chain.type = std::string(network::msg::kResponseChain);
  SyncTestPeer::ResponseChain(n, chain, peer_);
  // An answer after its request expired is not taken either.
  SyncTestPeer::Open(n, network::msg::kResponseBlocks, peer_);
  clock_.Advance(Node::kOpenRequestLifetime);
  SyncTestPeer::ResponseBlocks(n, Batch(Range(1, 50), 50), peer_);
  EXPECT_EQ(n.chain()->GetHeight(), 1u);
  EXPECT_EQ(CountersOf(0).acquired.load(), 0);
  EXPECT_EQ(CountLogs("Unangeforderte Bloecke von far verworfen"), 2);
  EXPECT_EQ(CountLogs("Unangeforderte Chain von far verworfen"), 1);
}

// ---- Batch application

TEST_F(SyncTest, QuickBootstrapOnlyFromAProvenPeer) {
  // A run from 40,000 on: its state comes from a snapshot of its first block.
  std::vector<core::Block> run;
  core::Block b;
  b.index = 39999;
  b.hash = std::string(64, '2');
  b.timestamp = Main()[1].timestamp;
  for (int i = 0; i < 2000; ++i) {
    core::Block next;
    next.index = b.index + 1;
    next.prev_hash = b.hash;
    next.timestamp = b.timestamp + 30;
    next.miner_name = "far";
    next.transactions_null = false;
    next.merkle_root = next.CalculateMerkleRoot();
    next.hash = next.CalculateHash();
    run.push_back(next);
    b = next;
  }
  struct Case {
    const char* name;
    bool proven;
    bool genesis_validated;
    size_t size;
    uint64_t height_after;
  };
  const Case cases[] = {
      {"an unproven peer", false, true, 2000, 1},
      {"a peer without a validated genesis", true, false, 2000, 1},
      {"a proven, genesis-validated peer", true, true, 2000, 42000},
      {"nine blocks go the normal way (a gap)", true, true, 9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node& n = MakeNode(std::string("n") + std::to_string(nodes_.size()), 1);
    ASSERT_TRUE(n.Start().ok());
    HookRequests(n);
    auto snap = n.chain()->CreateSnapshotSafe();
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    snap->height = run[0].index;
    snap->block_hash = run[0].hash;
    std::ofstream(n.chain()->SnapshotDir() + "/state_snapshot.json") << *snap->ToJSON();
    SyncTestPeer::MarkProven(n, peer_, c.proven);
    if (c.genesis_validated) {
      network::PeerInfo info;
      info.id = peer_;
      info.node_name = "far";
      n.host()->tables().AddPeer(info);
      n.host()->tables().SetPeerGenesisValidated(peer_);
    }
    const int synced = CountersOf(counters_.size() - 1).synced.load();
    Deliver(n, {run.begin(), run.begin() + static_cast<std::ptrdiff_t>(c.size)}, 42000);
    EXPECT_EQ(n.chain()->GetHeight(), c.height_after);
    EXPECT_EQ(CountersOf(counters_.size() - 1).synced.load(), synced + (c.height_after > 1));
    if (c.height_after > 1) {
      EXPECT_EQ(n.promotion_fields().blocks_seen, 2000u);
    }
  }
  EXPECT_EQ(CountLogs("Quick Sync Bootstrap: 2000 Bloecke von far (Hoehe: 42000)"), 1);
  // The nine blocks met a gap at the genesis-only node.
  EXPECT_TRUE(
      Logged("Luecke bei Block #40000 (lokal: 1). Fordere Bloecke ab #1 fuer Sync "
             "(Versuch 1/5)."));
}

TEST_F(SyncTest, AppendedBatchIsCountedAndContinued) {
  Node& n = MakeNode("n", 1001);
  HookRequests(n);
  Deliver(n, Range(1001, 1031), 2000);
  EXPECT_EQ(n.chain()->GetHeight(), 1031u);
  EXPECT_EQ(n.promotion_fields().blocks_seen, 30u);
  EXPECT_EQ(CountersOf(0).received.load(), 1);
  EXPECT_EQ(CountersOf(0).received_index.load(), 1030u);
  EXPECT_THAT(TakeRequests(), ElementsAre(1031));
  EXPECT_TRUE(
      Logged("Partial Sync: 30/30 Bloecke von far uebernommen (Hoehe: 1031, BlocksSeen: 30)"));

  // A batch of 30 whose 11th block is refused keeps the first ten but neither counts them nor
  // hands them on.
  std::vector<core::Block> bad = Range(1031, 1061);
  bad[10].hash = std::string(64, 'f');
  Deliver(n, bad, 2000);
  EXPECT_EQ(n.chain()->GetHeight(), 1041u);
  EXPECT_EQ(n.promotion_fields().blocks_seen, 30u);
  EXPECT_EQ(CountersOf(0).received.load(), 1);

  // All below the height: dropped.
  Deliver(n, Range(900, 950), 2000);
  EXPECT_TRUE(
      Logged("Partial Sync: 50 Bloecke von far verworfen (alle <= Hoehe 1041, letzter: "
             "#949)"));
  EXPECT_EQ(n.chain()->GetHeight(), 1041u);
  EXPECT_EQ(CountersOf(0).acquired.load(), CountersOf(0).released.load());
}

TEST_F(SyncTest, BatchAtTheTipAsksForTheNextRangeBeforeItIsApplied) {
  auto branch = maker_->Branch(95, tmp_.File("branch"), "other");
  const std::vector<core::Block> theirs = branch->Extend(40);  // 95..134
  struct Case {
    const char* name;
    std::vector<core::Block> batch;
    uint64_t peer_height;
    // The requests of the batch: where from, and the local height when asked.
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    uint64_t height_after;
  };
  const Case cases[] = {
      {"links to the tip: asked ahead, nothing after", Range(101, 131), 2000, {{131, 101}}, 131},
      {"reaches the peer's height: nothing", Range(101, 131), 132, {}, 131},
      {"above the tip: only the gap ladder", Range(105, 131), 2000, {{81, 101}}, 101},
      {"does not link: only the fork ladder",
       {theirs.begin() + 6, theirs.end()},
       2000,
       {{81, 101}},
       101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node& n = MakeNode(std::string("n") + std::to_string(nodes_.size()), 101);
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    SyncTestPeer::HookRequests(n, [&](const p2p::PeerId&, uint64_t from) {
      asked.emplace_back(from, n.chain()->GetHeight());
    });
    Deliver(n, c.batch, c.peer_height);
    EXPECT_EQ(n.chain()->GetHeight(), c.height_after);
    EXPECT_EQ(asked, c.asked);
    if (c.height_after == 131 && !c.asked.empty()) {
      // The prefetched answer needs no other open request and asks ahead in turn.
      SyncTestPeer::ResponseBlocks(n, Batch(Range(131, 161), c.peer_height), peer_);
      EXPECT_EQ(n.chain()->GetHeight(), 161u);
      EXPECT_EQ(asked.back(), std::make_pair(uint64_t{161}, uint64_t{131}));
      // Taken once: the same answer again is unasked.
      SyncTestPeer::ResponseBlocks(n, Batch(Range(131, 161), c.peer_height), peer_);
      EXPECT_TRUE(Logged("Unangeforderte Bloecke von far verworfen"));
    }
  }
}

TEST_F(SyncTest, FailedBatchDropsItsPrefetchedAnswer) {
  Node& n = MakeNode("n", 101);
  HookRequests(n);
  // The batch links, but its 11th block pays a coinbase of one more than the reward and is
  // refused: the first ten stay and the fork ladder asks from 110 - 20.
  std::vector<core::Block> bad = Range(101, 131);
  bad[10].transactions.front().amount += 1;
  Deliver(n, bad, 2000);
  EXPECT_EQ(n.chain()->GetHeight(), 111u);
  EXPECT_THAT(TakeRequests(), ElementsAre(131, 90));
  // The prefetched answer comes while another request to the peer is open: it is dropped,
  // and neither applied nor taken for a gap of the ladder.
  SyncTestPeer::Open(n, network::msg::kResponseBlocks, peer_);
  SyncTestPeer::ResponseBlocks(n, Batch(Range(131, 161), 2000), peer_);
  EXPECT_EQ(n.chain()->GetHeight(), 111u);
  EXPECT_TRUE(
      Logged("Vorab angeforderte Bloecke ab #131 von far verworfen (vorheriger Batch nicht "
             "uebernommen)"));
  EXPECT_FALSE(Logged("Luecke bei Block"));
  EXPECT_TRUE(TakeRequests().empty());
  // The open request still takes its own answer.
  SyncTestPeer::ResponseBlocks(n, Batch(Range(111, 141), 141), peer_);
  EXPECT_EQ(n.chain()->GetHeight(), 141u);
  EXPECT_EQ(CountersOf(0).acquired.load(), CountersOf(0).released.load());
}

TEST_F(SyncTest, BusySharedSyncLockDropsTheBatch) {
  Node& n = MakeNode("n", 11);
  CountersOf(0).lock_busy = true;
  Deliver(n, Range(11, 20), 20);
  EXPECT_EQ(n.chain()->GetHeight(), 11u);
  CountersOf(0).lock_busy = false;
  Deliver(n, Range(11, 20), 20);
  EXPECT_EQ(n.chain()->GetHeight(), 20u);
}

TEST_F(SyncTest, ForkLadderAsksFurtherBackThenHeals) {
  // The branch parts from main after block 994; its blocks from 1001 do not link to ours.
  auto branch = maker_->Branch(995, tmp_.File("branch"), "other");
  const std::vector<core::Block> theirs = branch->Extend(40);  // 995..1034
  Node& n = MakeNode("n", 1000);
  HookRequests(n);
  const std::vector<core::Block> from_1001(theirs.begin() + 6, theirs.end());
  for (int i = 0; i < 5; ++i) Deliver(n, from_1001, 1035);
  EXPECT_THAT(TakeRequests(), ElementsAre(980, 960, 940, 920, 900));
  EXPECT_TRUE(
      Logged("Fork bei Block #1001: PrevHash stimmt nicht. Fordere Bloecke ab #960 fuer "
             "Fork-Repair (Versuch 2)."));
  EXPECT_EQ(n.sync_fail_count(), 5) << "each ladder step is sync trouble";
  EXPECT_EQ(n.last_self_heal_at(), util::WallTime{});
  // The sixth: self-healing. This batch holds no block at or below 1000 of ours, so there is
  // no fork point: a deep truncation to 500 would roll back 500 blocks and is refused.
  Deliver(n, from_1001, 1035);
  EXPECT_TRUE(
      Logged("Fork-Request-Loop erschoepft nach 6 Versuchen bei Hoehe 1000. Starte "
             "Self-Healing."));
  EXPECT_TRUE(
      Logged("Self-Healing: Kein Fork-Punkt in Payload. Deep-Truncate auf #500 (von "
             "#1000, Versuch 1/3)."));
  EXPECT_TRUE(
      Logged("DESTRUCTIVE-FORK-REPAIR BLOCKIERT: tiefer Rollback ohne bestaetigten "
             "Mehrheits-Repair (sender=far sender_height=1035 lokal=1000 target=500 "
             "rollback=500)."));
  EXPECT_EQ(n.chain()->GetHeight(), 1000u);
  EXPECT_TRUE(TakeRequests().empty());
  // Our block 1000, then their block 1000: a fork point at 1000, truncated below it.
  Deliver(n, {Main()[1000], theirs[5]}, 1035);
  EXPECT_TRUE(Logged("Self-Healing: Fork bei #1000 erkannt, truncate auf #999"));
  EXPECT_EQ(n.sync_fail_count(), 0) << "the truncation dealt with it";
  EXPECT_EQ(n.last_self_heal_at(), clock_.Now());
  EXPECT_EQ(n.chain()->GetHeight(), 1000u);
  EXPECT_EQ(n.chain()->GetLastBlock()->hash, Main()[999].hash);
  EXPECT_THAT(TakeRequests(), ElementsAre(999));
  EXPECT_EQ(CountersOf(0).acquired.load(), CountersOf(0).released.load());
}

TEST_F(SyncTest, ABatchThatAppendsEndsTheSyncTrouble) {
  auto branch = maker_->Branch(995, tmp_.File("branch"), "other");
  const std::vector<core::Block> theirs = branch->Extend(40);
  Node& n = MakeNode("n", 1000);
  HookRequests(n);
  const std::vector<core::Block> from_1001(theirs.begin() + 6, theirs.end());
  Deliver(n, from_1001, 1035);
  Deliver(n, from_1001, 1035);
  EXPECT_EQ(n.sync_fail_count(), 2);
  Deliver(n, Range(1000, 1005), 1005);
  EXPECT_EQ(n.chain()->GetHeight(), 1005u);
  EXPECT_EQ(n.sync_fail_count(), 0);
}

TEST_F(SyncTest, OlderAnswersWhileTheLadderWaitsAreNoAttempts) {
  // n forked from main after block 9 (its 10..12 are the branch's); several peers answer its
  // catch-up from #13 at once, so answers to that request keep coming after the ladder has
  // asked from #1.
  auto branch = maker_->Branch(10, tmp_.File("branch"), "other");
  const std::vector<core::Block> theirs = branch->Extend(3);  // 10..12
  Node& n = MakeNode("n", 10);
  ASSERT_TRUE(TestBlockMaker::Feed(*n.chain(), theirs).ok());
  // Below n, so n's handshake starts no catch-up (a peer of n's height with another tip would
  // start a fork request of its own); it never answers n's requests.
  Node& p = MakeNode("p", 12, 1);
  ASSERT_TRUE(n.Start().ok());
  ASSERT_TRUE(p.Start().ok());
  Connect(n, p);
  const p2p::PeerId p_id = IdOf(p);
  SyncTestPeer::MarkAnswering(p, IdOf(n));
  auto stale = [&] {
    SyncTestPeer::Open(n, network::msg::kResponseBlocks, p_id);
    SyncTestPeer::ResponseBlocks(n, Batch(Range(13, 16), 16, "p"), p_id);
  };
  // p runs a ladder of its own once the clock moves: only n's lines count.
  auto logs_of_n = [&](std::string_view text) {
    int count = 0;
    for (const auto& e : logging::GlobalLogger().GetRecentLogs(2000)) {
      if (e == log_mark_) break;
      count += e->component == "n" && e->message.find(text) != std::string::npos;
    }
    return count;
  };
  auto ladder_requests = [&] { return logs_of_n("Partial Sync: Bloecke ab #1 angefordert von"); };

  // The first fork answer asks from #1, even while another request of n is being sent.
  n.SetPartialSyncInProgress(true);
  stale();
  ASSERT_TRUE(Eventually([&] { return ladder_requests() == 1; }));
  n.SetPartialSyncInProgress(false);
  // Far more older answers than the ladder has attempts: none counts, nothing is cut or reset.
  for (int i = 0; i < 2 * kLadderRequests + 2; ++i) stale();
  EXPECT_EQ(logs_of_n("Fordere Bloecke ab #1 fuer Fork-Repair (Versuch 1)."), 1);
  EXPECT_EQ(logs_of_n("Fork-Repair (Versuch 2)"), 0);
  EXPECT_EQ(logs_of_n("Self-Healing"), 0);
  EXPECT_EQ(CountersOf(0).resets.load(), 0);
  EXPECT_EQ(n.chain()->GetHeight(), 13u);
  EXPECT_EQ(n.chain()->GetLastBlock()->hash, theirs.back().hash);

  // An unanswered ladder request expires; the next fork answer is the next attempt.
  clock_.Advance(Node::kOpenRequestLifetime);
  stale();
  EXPECT_EQ(logs_of_n("Fordere Bloecke ab #1 fuer Fork-Repair (Versuch 2)."), 1);
  ASSERT_TRUE(Eventually([&] { return ladder_requests() == 2; }));

  // The ladder's answer is taken although the older answers used up every plain request,
  // and repairs the fork.
  SyncTestPeer::ResponseBlocks(n, Batch(Range(1, 16), 16, "p"), p_id);
  EXPECT_EQ(n.chain()->GetHeight(), 16u);
  EXPECT_EQ(n.chain()->GetLastBlock()->hash, Main()[15].hash);
  EXPECT_EQ(1,
            logs_of_n("Fork-Repair erfolgreich: Common Ancestor bei #9, neue Hoehe: 16 (von p)"));
  SyncTestPeer::DoneAnswering(p, IdOf(n));
  EXPECT_EQ(CountersOf(0).acquired.load(), CountersOf(0).released.load());
}

TEST_F(SyncTest, DeepTruncationsWithoutAForkPointThenTheReset) {
  // With a majority repair pending the deep truncations may run: 600 -> 100 -> reset.
  auto branch = maker_->Branch(595, tmp_.File("branch"), "other");
  const std::vector<core::Block> theirs = branch->Extend(10);  // 595..604
  const std::vector<core::Block> from_601(theirs.begin() + 6, theirs.end());
  Node& n = MakeNode("n", 600);
  HookRequests(n);
  n.SetPendingMajorityRepair();
  for (int i = 0; i < 6; ++i) Deliver(n, from_601, 700);
  EXPECT_TRUE(
      Logged("Self-Healing: Kein Fork-Punkt in Payload. Deep-Truncate auf #100 (von #600, "
             "Versuch 1/3)."));
  EXPECT_EQ(n.chain()->GetHeight(), 101u);
  EXPECT_THAT(TakeRequests(), ElementsAre(580, 560, 540, 520, 500, 100));
  EXPECT_EQ(CountersOf(0).resets.load(), 0);
  // At 101 a deep truncation has nowhere to go: the reset runs inside the handler.
  core::Block stranger;
  stranger.index = 102;
  stranger.prev_hash = std::string(64, 'e');
  stranger.transactions_null = false;
  stranger.hash = stranger.CalculateHash();
  for (int i = 0; i < 6; ++i) Deliver(n, {stranger}, 700);
  EXPECT_TRUE(
      Logged("Self-Healing: Kein Fork-Punkt in Payload. Deep-Truncate auf #0 (von #101, "
             "Versuch 2/3)."));
  // Below one step the truncation keeps genesis alone and asks again from there.
  EXPECT_EQ(n.chain()->GetHeight(), 1u);
  EXPECT_EQ(n.chain()->GetLastBlock()->hash, Main()[0].hash);
  EXPECT_THAT(TakeRequests(), ElementsAre(81, 61, 41, 21, 1, 0));
  EXPECT_EQ(CountersOf(0).resets.load(), 0);
  // The third deep truncation without a fork point is the reset; a genesis-only chain has
  // nothing left to cut.
  stranger.index = 2;
  stranger.hash = stranger.CalculateHash();
  for (int i = 0; i < 6; ++i) Deliver(n, {stranger}, 700);
  EXPECT_TRUE(
      Logged("Self-Healing: 3 Deep-Truncates ohne Fork-Punkt — Chain komplett divergiert. "
             "Starte Full-Wipe (Fast-Sync-Reset)."));
  EXPECT_FALSE(Logged("Self-Healing: Deep-Truncate fehlgeschlagen. Starte Fast-Sync-Reset."));
  EXPECT_EQ(CountersOf(0).resets.load(), 1);
  EXPECT_FALSE(n.fast_sync_grace_bypass());
  EXPECT_EQ(CountersOf(0).acquired.load(), CountersOf(0).released.load());
}

TEST_F(SyncTest, YoungChainForkedAt40HealsFromGenesisWithoutAReset) {
  // Ours: main 0..59. Theirs parts after 39; its answers start above our tip, so no batch
  // holds a fork point and the ladder ends in a deep truncation that reaches genesis.
  auto branch = maker_->Branch(40, tmp_.File("branch"), "other");
  const std::vector<core::Block> theirs = branch->Extend(30);  // 40..69
  const std::vector<core::Block> from_61(theirs.begin() + 21, theirs.end());
  Node& n = MakeNode("n", 60);
  HookRequests(n);
  for (int i = 0; i < 6; ++i) Deliver(n, from_61, 70);
  EXPECT_TRUE(
      Logged("Self-Healing: Kein Fork-Punkt in Payload. Deep-Truncate auf #0 (von #60, "
             "Versuch 1/3)."));
  EXPECT_THAT(TakeRequests(), ElementsAre(40, 20, 1, 1, 1, 0));
  EXPECT_EQ(n.chain()->GetHeight(), 1u);
  EXPECT_EQ(n.chain()->GetLastBlock()->hash, Main()[0].hash);
  // The answer from genesis on takes their chain.
  const std::vector<core::Block> all(branch->blocks().begin() + 1, branch->blocks().end());
  Deliver(n, all, 70);
  EXPECT_EQ(n.chain()->GetHeight(), 70u);
  EXPECT_EQ(n.chain()->GetLastBlock()->hash, theirs.back().hash);
  EXPECT_EQ(CountersOf(0).resets.load(), 0);
  EXPECT_FALSE(Logged("Fast-Sync-Reset"));
}

TEST_F(SyncTest, ForcedResetOfAYoungOwnStoreStartsAgainFromGenesis) {
  // No seed store can be fetched here; a chain of 41 blocks is cut back to genesis instead.
  Node& n = MakeNode("n", 41, 0, /*own_db=*/true);
  minority_fork_ = true;  // passes the guard of the snapshot written at 39
  clock_.Advance(std::chrono::hours(3));
  n.TriggerFastSyncReset();
  EXPECT_TRUE(Logged("Fast-Sync-Reset erfolgreich! Chain bei Height 1"));
  EXPECT_FALSE(Logged("Fast-Sync-Reset fehlgeschlagen"));
  EXPECT_EQ(n.chain()->GetHeight(), 1u);
  EXPECT_EQ(n.chain()->GetLastBlock()->hash, Main()[0].hash);
  // The catch-up refills it.
  ASSERT_TRUE(TestBlockMaker::Feed(*n.chain(), Range(1, 41)).ok());
  EXPECT_EQ(n.chain()->GetHeight(), 41u);
  // An older chain keeps the error: more than one deep truncation would be lost.
  Node& old = MakeNode("old", 600, 0, /*own_db=*/true);
  old.SetFastSyncGraceBypass();
  old.TriggerFastSyncReset();
  EXPECT_TRUE(Logged("Fast-Sync-Reset fehlgeschlagen — manueller Eingriff noetig"));
  EXPECT_EQ(old.chain()->GetHeight(), 600u);
}

TEST_F(SyncTest, GapLadderResetsOnlyAfterTheGrace) {
  Node& n = MakeNode("n", 1000);
  HookRequests(n);
  const std::vector<core::Block> ahead = Range(1005, 1020);
  for (int i = 0; i < 5; ++i) Deliver(n, ahead, 1100);
  EXPECT_THAT(TakeRequests(), ElementsAre(980, 980, 980, 980, 980));
  Deliver(n, ahead, 1100);  // the sixth, 0 s after start
  EXPECT_TRUE(
      Logged("Gap-Sync bei Height #1000 (Peer ab #1005): Warte auf HTTP-Sync (Uptime: "
             "0s, Grace: 2min)"));
  EXPECT_EQ(CountersOf(0).resets.load(), 0);
  clock_.Advance(std::chrono::seconds(120));
  for (int i = 0; i < 6; ++i) Deliver(n, ahead, 1100);
  EXPECT_TRUE(
      Logged("Gap-Sync-Loop erschoepft: 6 Versuche bei Height #1000, Peer hat nur ab "
             "#1005. Starte Fast-Sync-Reset."));
  // The reset passes the start-up grace through the bypass; the chain's own snapshot at 999
  // then holds it back.
  EXPECT_TRUE(Eventually([&] {
    return Logged(
        "Fast-Sync-Reset: Startup-Grace umgangen nach P2P-/Fork-/Emergency-Eskalation "
        "(Uptime 2m0s)");
  }));
  EXPECT_TRUE(Eventually([&] {
    return Logged(
        "Fast-Sync-Reset: BLOCKIERT — verifizierbarer Snapshot (passt zur blocks.db bei "
        "Height 999).");
  }));
  EXPECT_EQ(CountersOf(0).resets.load(), 0);
  EXPECT_EQ(n.chain()->GetHeight(), 1000u);
}

TEST_F(SyncTest, AlreadyProcessedTransactionStaysRefused) {
  // Block 21 of a branch repeats a transfer that our block 20 applied.
  auto branch = maker_->Branch(20, tmp_.File("branch"), "other");
  const core::Transaction pay =
      branch->Transfer(TestBlockMaker::MinerWallet(), core::testing::TestWallet(1).address(), 7, 1);
  branch->Next({pay});  // block 20 with the transfer
  Node& n = MakeNode("n", 20);
  ASSERT_TRUE(TestBlockMaker::Feed(*n.chain(), {&branch->blocks()[20], 1}).ok());
  core::Block replay = branch->blocks()[20];
  replay.index = 21;
  replay.prev_hash = branch->blocks()[20].hash;
  replay.timestamp += 30;
  replay.state_hash.clear();
  core::Transaction coinbase = replay.transactions.front();
  coinbase.amount = config::CalculateBlockReward(21);
  coinbase.timestamp = replay.timestamp;
  coinbase.nonce = 21;
  coinbase.hash = coinbase.CalculateHash();
  replay.transactions = {coinbase, pay};
  replay.merkle_root = replay.CalculateMerkleRoot();
  replay.hash = replay.CalculateHash();
  const uint64_t balance = n.chain()->GetBalance(core::testing::TestWallet(1).address());
  HookRequests(n);
  Deliver(n, {replay}, 30);
  EXPECT_EQ(n.chain()->GetHeight(), 21u);
  EXPECT_EQ(n.chain()->GetBalance(core::testing::TestWallet(1).address()), balance);
  EXPECT_TRUE(Logged("ProcessedTxHashes wird neu aufgebaut"));
  EXPECT_TRUE(Logged("auch nach Neuaufbau der ProcessedTxHashes abgelehnt"));
}

// ---- Fork repair

TEST_F(SyncTest, ShallowForkIsReplacedWhenTheMergedChainIsLonger) {
  struct Case {
    const char* name;
    int above;  // branch blocks above the ancestor 969
    uint64_t height_after;
  };
  const Case cases[] = {
      {"40 above: 1010 blocks replace 1000", 40, 1010},
      {"30 above: 1000 blocks, one short", 30, 1000},
  };
  auto branch = maker_->Branch(970, tmp_.File("branch"), "other");
  const std::vector<core::Block> theirs = branch->Extend(40);  // 970..1009
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node& n = MakeNode(std::string("n") + std::to_string(nodes_.size()), 1000);
    HookRequests(n);
    std::vector<core::Block> batch = Range(960, 970);
    batch.insert(batch.end(), theirs.begin(), theirs.begin() + c.above);
    Deliver(n, batch, 1100);
    EXPECT_EQ(n.chain()->GetHeight(), c.height_after);
    if (c.height_after == 1010) {
      EXPECT_EQ(n.chain()->GetLastBlock()->hash, theirs.back().hash);
      EXPECT_EQ(CountersOf(counters_.size() - 1).synced.load(), 1);
    }
  }
  EXPECT_TRUE(
      Logged("Fork-Repair erfolgreich: Common Ancestor bei #969, neue Hoehe: 1010 (von far)"));
  EXPECT_TRUE(Logged("Fork-Repair: Merged Chain kuerzer (merged: 1000, lokal: 1001)"));
}

TEST_F(SyncTest, DeepForkTruncatesWithinTheRollbackLimit) {
  struct Case {
    const char* name;
    uint64_t ancestor;  // the local height is 1100
    bool majority;
    uint64_t height_after;
  };
  const Case cases[] = {
      {"150 below: truncated to the ancestor", 950, false, 951},
      {"250 below: refused", 850, false, 1100},
      {"250 below with a majority repair pending", 850, true, 851},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto branch = maker_->Branch(c.ancestor + 1, tmp_.File(std::string("b") + c.name), "other");
    const std::vector<core::Block> theirs = branch->Extend(3);
    Node& n = MakeNode(std::string("n") + std::to_string(nodes_.size()), 1100);
    HookRequests(n);
    if (c.majority) n.SetPendingMajorityRepair();
    std::vector<core::Block> batch = Range(c.ancestor - 2, c.ancestor + 1);
    batch.insert(batch.end(), theirs.begin(), theirs.end());
    Deliver(n, batch, 1200);
    EXPECT_EQ(n.chain()->GetHeight(), c.height_after);
    if (c.height_after != 1100) {
      EXPECT_THAT(TakeRequests(), ElementsAre(c.ancestor));
    }
  }
  EXPECT_TRUE(
      Logged("Fork-Repair: Fork zu tief (150 Bloecke, max 100) — Truncation auf #950 "
             "eingeleitet."));
  EXPECT_TRUE(Logged("Fork-Repair: Chain auf #950 gekuerzt, Resync eingeleitet von far"));
  EXPECT_TRUE(
      Logged("DESTRUCTIVE-FORK-REPAIR BLOCKIERT: tiefer Rollback ohne bestaetigten "
             "Mehrheits-Repair (sender=far sender_height=1200 lokal=1100 target=850 "
             "rollback=250)."));
}

TEST_F(SyncTest, DestructiveRepairGuard) {
  Node& n = MakeNode("n", 1);
  struct Case {
    const char* name;
    uint64_t sender_height, local, target;
    bool majority;
    bool refused;
    const char* line;
  };
  const Case cases[] = {
      {"a rollback of 200", 1000, 1000, 800, false, false, ""},
      {"a target at the height", 1000, 1000, 1000, false, false, ""},
      {"a rollback of 201", 1000, 1000, 799, false, true,
       "DESTRUCTIVE-FORK-REPAIR BLOCKIERT: tiefer Rollback ohne bestaetigten Mehrheits-Repair "
       "(sender=far sender_height=1000 lokal=1000 target=799 rollback=201)."},
      {"a stale sender", 700, 1000, 799, false, true,
       "DESTRUCTIVE-FORK-REPAIR BLOCKIERT: Sender far ist deutlich hinter lokaler Chain "
       "(sender=700 lokal=1000 target=799 rollback=201). Minderheits-/stale Peer darf keine "
       "lokale Chain kuerzen."},
      {"a pending majority repair", 700, 1000, 0, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.majority) n.SetPendingMajorityRepair();
    EXPECT_EQ(n.BlockDestructiveForkRepair("far", c.sender_height, c.local, c.target), c.refused);
    if (c.refused) {
      EXPECT_TRUE(Logged(c.line));
    }
    // Only read, never consumed.
    EXPECT_EQ(n.pending_majority_repair(), c.majority);
  }
}

TEST_F(SyncTest, AncestorSearchGoesBackThenResets) {
  Node& n = MakeNode("n", 1000);
  HookRequests(n);
  // Blocks of nobody's chain: nothing links.
  const auto stranger = [](uint64_t first) {
    std::vector<core::Block> out;
    for (uint64_t i = first; i < first + 5; ++i) {
      core::Block b;
      b.index = i;
      b.prev_hash = std::string(64, 'e');
      b.transactions_null = false;
      b.hash = b.CalculateHash();
      out.push_back(b);
    }
    return out;
  };
  Deliver(n, stranger(900), 1100);
  EXPECT_TRUE(
      Logged("Fork-Repair: Kein Common Ancestor gefunden (Tiefe: 120), fordere Bloecke ab "
             "#880 an"));
  EXPECT_THAT(TakeRequests(), ElementsAre(880));
  Deliver(n, stranger(800), 1100);
  EXPECT_TRUE(
      Logged("Fork-Repair: Kein Common Ancestor nach 220 Bloecken Suche. Starte "
             "Fast-Sync-Reset..."));
  // The reset ran with the bypass and was held back by the chain's snapshot.
  EXPECT_TRUE(Eventually([&] { return Logged("Fast-Sync-Reset: BLOCKIERT — verifizierbarer"); }));
  EXPECT_FALSE(n.fast_sync_grace_bypass());
  EXPECT_EQ(n.chain()->GetHeight(), 1000u);
}

// ---- The fast-sync reset guard and the relay sets

TEST_F(SyncTest, FastSyncResetGuard) {
  struct Case {
    const char* name;
    util::Nanos uptime;
    bool bypass;
    bool ordered_resync;
    const char* line;  // "" = none of the guard's lines
    bool reset;
    bool bypass_after;
  };
  const Case cases[] = {
      {"1 h without the bypass", std::chrono::hours(1), false, false,
       "Fast-Sync-Reset: BLOCKIERT — Startup-Grace aktiv (Uptime 1h0m0s < 2h). Warte bis Netzwerk "
       "stabil ist bevor destruktive Resets erlaubt werden.",
       false, false},
      {"1 h with the bypass", std::chrono::hours(1), true, false,
       "Fast-Sync-Reset: Startup-Grace umgangen nach P2P-/Fork-/Emergency-Eskalation (Uptime "
       "1h0m0s)",
       true, false},
      {"3 h with the bypass", std::chrono::hours(3), true, false, "", true, false},
      {"during an ordered resync", std::chrono::hours(3), true, true,
       "Fast-Sync-Reset: Ordered-Resync aktiv — uebersprungen (warte auf Abschluss)", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node& n = MakeNode(std::string("n") + std::to_string(nodes_.size()), 5);
    Counters& k = CountersOf(counters_.size() - 1);
    clock_.Advance(c.uptime);
    ordered_resync_ = c.ordered_resync;
    if (c.bypass) n.SetFastSyncGraceBypass();
    const int grace_lines = CountLogs("Startup-Grace");
    n.TriggerFastSyncReset();
    if (*c.line != '\0') {
      EXPECT_TRUE(Logged(c.line));
    } else {
      EXPECT_EQ(CountLogs("Startup-Grace"), grace_lines);
    }
    EXPECT_EQ(k.resets.load(), c.reset ? 1 : 0);
    EXPECT_EQ(n.fast_sync_grace_bypass(), c.bypass_after);
    EXPECT_EQ(n.chain()->GetHeight(), 5u);
    ordered_resync_ = false;
  }
  // Without the manager's callback a shared store cannot be reset.
  Node& lone = MakeNode("lone", 5);
  lone.callbacks().on_shared_db_reset_needed = nullptr;
  lone.SetFastSyncGraceBypass();
  lone.TriggerFastSyncReset();
  EXPECT_TRUE(
      Logged("Fast-Sync-Reset: Shared BlockDB ohne Manager-Callback — manueller Eingriff "
             "noetig"));
}

TEST_F(SyncTest, SnapshotGuardYieldsOnlyToAConfirmedMinorityFork) {
  Node& n = MakeNode("n", 41);  // the chain wrote its snapshot at 39
  clock_.Advance(std::chrono::hours(3));
  const std::string snapshot = n.chain()->SnapshotDir() + "/state_snapshot.json";
  ASSERT_TRUE(std::filesystem::exists(snapshot));
  n.TriggerFastSyncReset();
  EXPECT_TRUE(
      Logged("Fast-Sync-Reset: BLOCKIERT — verifizierbarer Snapshot (passt zur blocks.db "
             "bei Height 39)."));
  EXPECT_EQ(CountersOf(0).resets.load(), 0);
  EXPECT_TRUE(std::filesystem::exists(snapshot));

  minority_fork_ = true;
  n.TriggerFastSyncReset();
  EXPECT_TRUE(
      Logged("Fast-Sync-Reset: Snapshot-Guard UEBERGANGEN — Netz-Quorum bestaetigt "
             "Minderheits-Fork (Snapshot bei #39 quarantaeniert)"));
  EXPECT_FALSE(std::filesystem::exists(snapshot));
  EXPECT_TRUE(Logged("Fast-Sync-Reset: Shared BlockDB — delegiere Reset an Manager"));
  EXPECT_EQ(CountersOf(0).resets.load(), 1);
}

TEST_F(SyncTest, RelaySetsAreEmptiedAboveTheirCaps) {
  Node& n = MakeNode("n", 1);
  struct Case {
    Node::RelaySet set;
    size_t cap;
    const char* line;  // printed when emptied
  };
  const Case cases[] = {
      {Node::RelaySet::kBondRequests, 500,
       "[n] relayedBondReqs gepruned: 501 Eintraege entfernt\n"},
      {Node::RelaySet::kGovMessages, 500, "[n] relayedGovMsgs gepruned: 501 Eintraege entfernt\n"},
      {Node::RelaySet::kProposals, 200, ""},
      {Node::RelaySet::kEquivocationSubmits, 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    for (size_t i = 0; i < c.cap; ++i) ASSERT_TRUE(n.MarkRelayedOnce(c.set, std::to_string(i)));
    EXPECT_FALSE(n.MarkRelayedOnce(c.set, "0"));  // seen: not relayed again
    n.PruneRelayMaps();
    EXPECT_EQ(n.RelaySetSize(c.set), c.cap);
    EXPECT_TRUE(n.MarkRelayedOnce(c.set, "one more"));
    util::ScopedConsoleCapture capture;
    n.PruneRelayMaps();
    EXPECT_EQ(capture.text(), c.line);
    EXPECT_EQ(n.RelaySetSize(c.set), 0u);
    EXPECT_TRUE(n.MarkRelayedOnce(c.set, "0"));  // forgotten: relayed once more
  }
}

}  // namespace
}  // namespace zovuduv::node
