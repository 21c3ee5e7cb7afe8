// The peer registry transactions: endpoint registration, the reachability checks of registered
// endpoints and the sweep of silent seed peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/emission.h"
#include "core/peer_registry/peer_registry.h"
#include "node/manager/chain_manager_test_support.h"
#include "node/manager/multiaddr_hosts.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

using testing::ChainManagerTest;
using testing::TestBlockMaker;

// Drives registration, choice, execution and sweep through a manager fixture whose clock the tests
// move by hand. Helpers write registry entries, alive blocks and balances straight into a node's
// ledger, so a case gets its state without blocks that would produce it. Results are read back
// from the node's pool, which this function filters by kind, from the log lines and from the
// manager's own queries. Cases that share a node clear the pool, the registry or the remote
// validators in between, because the expected counts and positions depend on a known start.
std::vector<core::Transaction> PendingOfKind(const Node& node, std::string_view kind) {
  std::vector<core::Transaction> out;
  for (core::Transaction& tx : node.chain()->Pool().Pending()) {
    if (tx.type == kind) out.push_back(std::move(tx));
  }
  return out;
}

TEST(MultiaddrHostsTest, PublicIPv4AndBestAddress) {
  struct Case {
    std::string addr;
    std::string ip;
  };
  // The first case passes only if the search goes on after a hidden address. "/ip4" alone ends
  // right after its marker and so has no address to give.
  const std::vector<Case> cases = {
      {"/ip4/10.0.0.1/tcp/4001/ip4/8.8.4.4/tcp/1", "8.8.4.4"},
      {"/ip4/172.16.0.1/tcp/4001", ""},
      {"/ip4/172.200.1.1/tcp/4001", ""},  // every 172 address, not only the private block
      {"/ip4/127.0.0.1/tcp/1/ip4/192.168.1.2/tcp/2", ""},
      {"/ip4/203.0.113.7/tcp/4001/p2p/12D3Koo", "203.0.113.7"},
      {"/ip6/2001:db8::1/tcp/4001", ""},
      {"/dns4/seed.example/tcp/4001", ""},
      {"/ip4", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(ExtractIPFromMultiaddr(c.addr), c.ip);
  }

  struct Best {
    std::string name;
    std::vector<std::string> addrs;
    std::string want;
  };
  const std::vector<Best> best = {
      {"only loopback and private: the first",
       {"/ip4/127.0.0.1/tcp/1/p2p/X", "/ip4/10.1.1.1/tcp/1/p2p/X", "/ip4/172.31.0.1/tcp/1/p2p/X"},
       "/ip4/127.0.0.1/tcp/1/p2p/X"},
      {"IPv6 counts as public",
       {"/ip4/127.0.0.1/tcp/1/p2p/X", "/ip6/::1/tcp/1/p2p/X", "/ip4/8.8.8.8/tcp/1/p2p/X"},
       "/ip6/::1/tcp/1/p2p/X"},
      {"public IPv4 after private",
       {"/ip4/192.168.0.2/tcp/1", "/ip4/1.2.3.4/tcp/1"},
       "/ip4/1.2.3.4/tcp/1"},
      {"none", {}, ""},
  };
  for (const Best& b : best) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(BestPublicMultiaddr(b.addrs), b.want);
  }
}

// The helpers that touch the ledger take the chain's writer lock themselves, so a test calls them
// outside its own lock scopes.
class PeerChecksTest : public ChainManagerTest {
 protected:
  // Creates a node and feeds it the first blocks of the shared maker. New blocks are made only up
  // to the requested height, so a second validator receives the same ones as the first. A failed
  // creation returns nullptr, which the tests assert against before they use the node.
  NodePtr Validator(const std::string& name, uint64_t blocks, size_t wallet,
                    std::string role = "validator") {
    NodePtr n = Create(name, role, wallet);
    if (n == nullptr) return nullptr;
    while (maker_.Height() < blocks) maker_.Next();
    // The span cuts the maker's list to the requested count, as an earlier call may have made
    // more.
    EXPECT_TRUE(TestBlockMaker::Feed(*n->chain(),
                                     std::span<const core::Block>(maker_.blocks().data(), blocks))
                    .ok());
    return n;
  }
  // Entries share one multiaddr unless the caller gives another, which is enough where only the
  // address of the validator matters.
  static void AddEntry(Node& on, const std::string& address, const std::string& node_name,
                       std::string multiaddr = "/ip4/8.8.8.8/tcp/4001") {
    core::PeerRegistryEntry e;
    e.validator_address = address;
    e.node_name = node_name;
    e.multiaddr = std::move(multiaddr);
    e.peer_id = "peer-" + node_name;
    e.active = true;
    util::WriterLock l(&on.chain()->mu());
    // ASSERT_TRUE leaves the function with a plain return, so this helper has to return void.
    ASSERT_TRUE(on.chain()->LedgerLocked().peer_registry.Register(e).ok());
  }
  static void SetAlive(Node& on, const std::string& address, uint64_t block) {
    util::WriterLock l(&on.chain()->mu());
    on.chain()->LedgerLocked().validator_alive_blocks[address] =
        core::ValidatorAliveRecord{block, "x", "0.1.0"};
  }
  static void SetBalance(Node& on, uint64_t amount) {
    util::WriterLock l(&on.chain()->mu());
    on.chain()->LedgerLocked().balances[on.address()] = amount;
  }
  // Makes a validator known to the consensus engine alone: no local node and no registry entry
  // come with it. The heartbeat is keyed by the name, not the address, so it has to follow the
  // registration under the same name.
  void RegisterRemote(const std::string& name, const std::string& address) {
    mgr().engine().RegisterValidator(name, address, false, true, consensus::AddressProof::kProven);
    mgr().engine().UpdateValidatorHeartbeat(name);
  }
};

TEST_F(PeerChecksTest, TheCheckerRotatesByHeightOverTheActiveValidatorsByName) {
  NodePtr v = Validator("m", 5, 1);
  ASSERT_NE(v, nullptr);
  // A target other than the checker itself; with an empty registry no height would yield a check.
  AddEntry(*v, "ZVremote-entry", "far");
  // Remote names sorting before and after "m" put the local validator at each position.
  const std::vector<std::string> before = {"a", "b", "c"};
  const std::vector<std::string> after = {"x", "y", "z"};
  // pos names from the first list and 3 - pos from the second always make three remotes. For pos 1
  // these are a, x and y, which puts "m" second of four.
  for (size_t pos = 0; pos < 4; ++pos) {
    SCOPED_TRACE(pos);
    std::vector<std::string> names;
    for (size_t i = 0; i < pos; ++i) names.push_back(before[i]);
    for (size_t i = 0; i < 3 - pos; ++i) names.push_back(after[i]);
    for (const std::string& n : names) RegisterRemote(n, "ZVaddr-" + n);
    // The rotation divides by the size of this list, so the heights expected below hold only for
    // exactly four.
    ASSERT_EQ(mgr().engine().GetActiveValidatorAddresses().size(), 4u);
    std::vector<uint64_t> chosen;
    for (uint64_t h = 1; h <= 12; ++h) {
      // With one registry entry each hash picks index 0, so only the height decides here.
      if (mgr().ChoosePeerCheck(h, "00000000aa")) chosen.push_back(h);
    }
    // Heights 3, 6, 9, 12 go to positions 3, 2, 1, 0; other heights to nobody.
    EXPECT_EQ(chosen, std::vector<uint64_t>{12 - 3 * pos});
    // Leaves the local validator alone again, so that the next round can place it anew.
    for (const std::string& n : names) mgr().engine().UnregisterValidator(n);
  }
}

TEST_F(PeerChecksTest, TheTargetComesFromTheHashAndNeverIsTheChecker) {
  NodePtr v = Validator("m", 5, 1);
  ASSERT_NE(v, nullptr);
  // Only the local validator is active: it checks at every multiple of 3.
  ASSERT_EQ(mgr().engine().GetActiveValidatorAddresses(), std::vector<std::string>{v->address()});
  AddEntry(*v, "ZVa", "alpha");
  AddEntry(*v, "ZVb", "beta");
  AddEntry(*v, "ZVc", "gamma");
  struct Case {
    std::string hash;
    std::optional<std::string> target;
  };
  // The first eight characters, big-endian, mod 3 (entries by address: ZVa, ZVb, ZVc).
  const std::vector<Case> cases = {
      {"0000000000000000", "ZVa"},
      {"00000001abcdef", "ZVb"},
      {"a1b2c3d4e5f6", "ZVc"},
      {"7", "ZVb"},  // a short hash folds what it has
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    std::optional<Manager::PeerCheckChoice> got = mgr().ChoosePeerCheck(3, c.hash);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->node, v);
    EXPECT_EQ(got->entry.validator_address, *c.target);
  }
  // Same hash and registry as the first case, so the height alone refuses the check.
  EXPECT_FALSE(mgr().ChoosePeerCheck(4, "0000000000000000"));

  // The checker's own entry as target: no check.
  {
    util::WriterLock l(&v->chain()->mu());
    // Clears the three remote entries, so that the checker's own becomes the only one a hash can
    // pick.
    v->chain()->LedgerLocked().peer_registry.ReplaceEntries({});
  }
  AddEntry(*v, v->address(), "m");
  EXPECT_FALSE(mgr().ChoosePeerCheck(3, "0000000000000000"));
}

TEST_F(PeerChecksTest, AttemptsLatencyAndPayload) {
  NodePtr v = Validator("m", 5, 1);
  ASSERT_NE(v, nullptr);
  core::PeerRegistryEntry target;
  target.validator_address = "ZVtarget";
  target.multiaddr = "/ip4/8.8.8.8/tcp/4001/p2p/T";
  target.node_name = "far";
  struct Case {
    std::string name;
    std::vector<bool> answers;  // per attempt
    std::string result;
    int64_t attempts;
    int64_t latency;
  };
  // The second case spends 10 s on its failed dial, yet expects 40: the time of earlier attempts
  // is not part of the latency. When both dials fail the latency stays 0.
  const std::vector<Case> cases = {
      {"first attempt", {true}, "reachable", 1, 40},
      {"second attempt", {false, true}, "reachable", 2, 40},
      {"never", {false, false}, "unreachable", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects exactly one check transaction in the pool, so the one from the case before
    // has to go.
    v->chain()->Pool().RemoveTransactions(v->chain()->Pool().Pending());
    clock_.Advance(std::chrono::seconds(1));
    size_t attempt = 0;
    std::vector<std::string> dialled;
    mgr().ExecutePeerCheck(*v, target, 12, {}, [&](const std::string& addr, std::stop_token) {
      dialled.push_back(addr);
      // A failed attempt uses up its 10 s; a good one answers after 40 ms.
      const bool ok = c.answers.at(attempt++);
      // Moves the same clock that ExecutePeerCheck reads before and after the dial, which makes
      // the latency exact.
      clock_.Advance(ok ? std::chrono::milliseconds(40) : std::chrono::milliseconds(10000));
      return ok ? util::Ok() : util::Result<>(util::Error("refused"));
    });
    EXPECT_EQ(dialled, std::vector<std::string>(c.answers.size(), target.multiaddr));
    const std::vector<core::Transaction> txs = PendingOfKind(*v, core::kTxPeerCheck);
    ASSERT_EQ(txs.size(), 1u);
    // Compares the whole text, which pins field names and their order as well as the values. The
    // 12 is the height passed to ExecutePeerCheck.
    EXPECT_EQ(txs[0].data, util::Format("{\"target_address\":\"ZVtarget\",\"target_multiaddr\":"
                                        "\"/ip4/8.8.8.8/tcp/4001/p2p/T\",\"result\":\"%s\","
                                        "\"attempts\":%d,\"latency_ms\":%d,\"check_block\":12}",
                                        c.result, c.attempts, c.latency));
    EXPECT_EQ(txs[0].amount, 0u);
    EXPECT_EQ(txs[0].fee, 0u);
    EXPECT_EQ(txs[0].from, v->address());
    EXPECT_TRUE(txs[0].Verify().ok());
  }
}

TEST_F(PeerChecksTest, TheHostDialsOnceWithinTenSeconds) {
  NodePtr a = Validator("a", 5, 1);
  NodePtr b = Validator("b", 5, 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string to_b = b->host()->GetMultiaddrs().front();
  ASSERT_FALSE(a->host()->IsConnectedToAddr(to_b));

  // Exactly one dial is set to fail. The first check has to report that failure instead of
  // dialling again by itself, and the second then gets through.
  net_.FailDials(b->host()->host().id(), 1);
  EXPECT_FALSE(a->host()->CheckPeerReachable(to_b).ok()) << "a refused dial";
  EXPECT_TRUE(a->host()->CheckPeerReachable(to_b).ok());

  NodePtr c = Validator("c", 5, 3);
  ASSERT_NE(c, nullptr);
  const std::string to_c = c->host()->GetMultiaddrs().front();
  net_.FailDials(c->host()->host().id(), 1, p2p::DialFault::kTimeout);
  // Runs on another thread because the call returns only once the dial has timed out, and it is
  // this thread that moves the clock.
  auto pending =
      std::async(std::launch::async, [&] { return a->host()->CheckPeerReachable(to_c); });
  // Waiting for zero seconds only asks whether the call has returned, so the condition does not
  // block while the clock is being advanced.
  ASSERT_TRUE(AdvanceUntil(
      [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(1)));
  EXPECT_FALSE(pending.get().ok());
  EXPECT_FALSE(a->host()->CheckPeerReachable("/ip4/8.8.8.8").ok()) << "no peer part";
}

TEST_F(PeerChecksTest, SweepMarksSilentRemoteSeedsAndLeavesTheLedgerAlone) {
  NodePtr v = Validator("m", 5, 1);
  ASSERT_NE(v, nullptr);
  struct Entry {
    std::string address;
    std::string name;
    std::optional<uint64_t> alive;
    std::string line;  // empty: stays
  };
  // At height 60 the entry last alive at 30 has a gap of exactly 30 and stays, while 29 gives 31
  // and is swept. The one without a record is swept too, and the one alive at 70 is ahead of the
  // sweep and stays. The addresses are longer than the 12 characters that the log line prints.
  const std::vector<Entry> entries = {
      {"ZVthirtyaaaaaaaaa", "thirty", 30, ""},
      {"ZVtwentynineaaaa", "twentynine", 29,
       "Seed-Peer twentynine (ZVtwentynine) deaktiviert: keine Alive-TX seit 31 Blocks"},
      {"ZVneveraaaaaaaaaa", "never", std::nullopt,
       "Seed-Peer never (ZVneveraaaaa) deaktiviert: keine Alive-TX seit 0 Blocks"},
      {"ZVaheadaaaaaaaaaa", "ahead", 70, ""},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    AddEntry(*v, e.address, e.name, util::Format("/ip4/8.8.8.%d/tcp/4001", i + 1));
    if (e.alive) SetAlive(*v, e.address, *e.alive);
  }
  AddEntry(*v, v->address(), "m");  // the process's own node: never swept
  // Kept for a comparison after the sweep, which may change only the manager's marks.
  std::vector<core::PeerRegistryEntry> ledger_before;
  const core::Blockchain& chain = *v->chain();
  {
    util::ReaderLock l(&chain.mu());
    ledger_before = chain.LedgerLocked().peer_registry.GetAllEntries();
  }

  // 65 is not a multiple of ten, so this call returns before it looks at a single entry.
  mgr().SweepInactiveSeedPeers(65);
  for (const Entry& e : entries) EXPECT_FALSE(mgr().IsSweptSeedPeer(*v->chain(), e.address));

  mgr().SweepInactiveSeedPeers(60);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    // An entry with an expected log line is one that must be swept; the table states both with one
    // field.
    EXPECT_EQ(mgr().IsSweptSeedPeer(*v->chain(), e.address), !e.line.empty());
    if (!e.line.empty()) {
      EXPECT_EQ(CountLinesOf(kManagerComponent, e.line), 1);
    }
  }
  EXPECT_FALSE(mgr().IsSweptSeedPeer(*v->chain(), v->address()));
  {
    util::ReaderLock l(&chain.mu());
    EXPECT_EQ(chain.LedgerLocked().peer_registry.GetAllEntries(), ledger_before)
        << "the chain's registry is the chain's";
  }

  // A swept seed is offered no more and checked no more; a second sweep logs nothing new for
  // it (at 70 the entry last alive at 30 falls silent too).
  mgr().SweepInactiveSeedPeers(70);
  EXPECT_EQ(CountLogs("Seed-Peer never"), 1);
  EXPECT_EQ(CountLogs("Seed-Peer thirty (ZVthirtyaaaa) deaktiviert: keine Alive-TX seit 40"), 1);
  std::vector<std::string> targets;
  for (const core::PeerRegistryEntry& e : mgr().UnsweptRegistryEntries(*v->chain())) {
    targets.push_back(e.validator_address);
  }
  // "ahead" survives height 70 because an alive block equal to the height counts as alive. The
  // order is that of the addresses, as UnsweptRegistryEntries sorts them.
  EXPECT_EQ(targets, (std::vector<std::string>{"ZVaheadaaaaaaaaaa", v->address()}));
  const std::vector<std::string> hosts = mgr().GetRegistryHosts();
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "8.8.8.4"), 1) << "ahead is offered";
  for (const char* swept : {"8.8.8.1", "8.8.8.2", "8.8.8.3"}) {
    EXPECT_EQ(std::count(hosts.begin(), hosts.end(), swept), 0) << swept;
  }
  // The ledger still counts the swept entries: a registry at 40 refuses a 41st here as on
  // every node that never swept.
  for (int i = 0; i < core::kPeerRegistryMaxActive - 5; ++i) {
    AddEntry(*v, util::Format("ZVfill%02d", i), util::Format("fill%d", i));
  }
  {
    util::WriterLock l(&v->chain()->mu());
    core::PeerRegistryEntry extra;
    extra.validator_address = "ZVextra";
    extra.active = true;
    // Calls Register directly, since AddEntry would assert the success that must not happen here.
    util::Result<> r = v->chain()->LedgerLocked().peer_registry.Register(extra);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Registry voll: 40/40 aktive Eintraege");
  }
  // An alive record after the sweep brings it back.
  SetAlive(*v, "ZVneveraaaaaaaaaa", 71);
  // The mark from height 60 is still stored, but 71 lies above it and so it no longer counts.
  EXPECT_FALSE(mgr().IsSweptSeedPeer(*v->chain(), "ZVneveraaaaaaaaaa"));
}

TEST_F(PeerChecksTest, RegistrationAmountEntryAndBalance) {
  NodePtr v = Validator("m", 5, 1, "validator-premium");
  ASSERT_NE(v, nullptr);
  const uint64_t reward = config::CalculateBlockReward(v->chain()->GetHeight());
  // The expected floor is 1.5 percent of the block reward at the current height, with the fraction
  // cut off by the cast.
  const uint64_t amount = static_cast<uint64_t>(static_cast<double>(reward) * 1.5 / 100.0);
  EXPECT_EQ(v->RegistrationFeeFloor(), amount);
  EXPECT_EQ(static_cast<uint64_t>(static_cast<double>(100'000'000) * 1.5 / 100.0), 1'500'000u);

  // One unit below the floor must stop the registration before anything is signed or pooled.
  SetBalance(*v, amount - 1);
  EXPECT_FALSE(mgr().TrySendPeerRegisterTX(*v, "full-chain-ready"));
  EXPECT_EQ(CountLinesOf(kManagerComponent,
                         util::Format("PeerRegister m: Balance zu niedrig (%d < %d ZIVI fuer Fee)",
                                      amount - 1, amount)),
            1);
  EXPECT_TRUE(PendingOfKind(*v, core::kTxPeerRegister).empty());

  // Exactly the floor is enough, because the balance check refuses only smaller values.
  SetBalance(*v, amount);
  ASSERT_TRUE(mgr().TrySendPeerRegisterTX(*v, "full-chain-ready"));
  const std::vector<core::Transaction> txs = PendingOfKind(*v, core::kTxPeerRegister);
  ASSERT_EQ(txs.size(), 1u);
  // The payment travels as the transaction's amount, and its fee field stays zero.
  EXPECT_EQ(txs[0].amount, amount);
  EXPECT_EQ(txs[0].fee, 0u);
  EXPECT_TRUE(txs[0].Verify().ok());
  const std::string multiaddr = Manager::GetBestPublicMultiaddr(*v);
  ASSERT_FALSE(multiaddr.empty());
  EXPECT_EQ(txs[0].data,
            (core::PeerRegisterData{"register", multiaddr, v->host()->host().id().ToString(), "m"}
                 .ToJSON()));

  // An entry, even an inactive one, means registered: nothing more is sent.
  v->chain()->Pool().RemoveTransactions(v->chain()->Pool().Pending());
  AddEntry(*v, v->address(), "m");
  {
    util::WriterLock l(&v->chain()->mu());
    // Deregistering leaves the entry in place as inactive, and the lookup before sending still
    // finds it. The next call therefore returns true although the pool stays empty.
    v->chain()->LedgerLocked().peer_registry.Deregister(v->address(), 7);
  }
  EXPECT_TRUE(mgr().TrySendPeerRegisterTX(*v, "full-chain-ready"));
  EXPECT_TRUE(PendingOfKind(*v, core::kTxPeerRegister).empty());
  EXPECT_EQ(CountLinesOf(kManagerComponent,
                         "PeerRegister m: bereits on-chain registriert (full-chain-ready)"),
            1);
}

}  // namespace
}  // namespace zovuduv::node
