/*
 * Exercises the process snapshot in two stages: first the pure conversions (elapsed-time text,
 * JSON, log line, kernel status parsing), then collection against a manager running on a fake
 * clock. The pure tests feed hand-made values and compare exact text, so a renamed key, swapped
 * field or changed order fails. The manager tests fill chains, peer tables, relay marks and
 * attestations with known counts, then read them back through GetVitals and through the line that
 * CollectAndLogVitals leaves in the log. The last test runs the periodic loop, wrapping the
 * fixture's clock so that waits are recorded and time advances only when the test says so.
 */
#include "node/manager/vitals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/blockchain/blockchain.h"
#include "logging/logger.h"
#include "network/test_support.h"
#include "node/manager/manager.h"
#include "node/manager/manager_test_support.h"
#include "util/clock.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using network::testing::Eventually;

// ---- Pure parts

TEST(SinceLastBlockTextTest, RoundsToWholeSecondsAndWritesUnits) {
  // Rounding comes before the split into units, so a carry must reach the minutes: 59.5 s becomes
  // 60 s and reads "1m0s", not "59s" or "60s". Once a larger unit is written the smaller ones
  // follow even when zero, and hours do not roll over into days, hence "30h0m0s".
  const struct {
    std::optional<util::Nanos> since;
    std::string want;
  } kCases[] = {
      {std::nullopt, "n/a"},
      {0s, "0s"},
      {499ms, "0s"},
      {500ms, "1s"},  // halves round away from zero
      {6s, "6s"},
      {59s + 500ms, "1m0s"},
      {4min + 5s, "4m5s"},
      {1h + 2min + 3s, "1h2m3s"},
      {1h + 600ms, "1h0m1s"},
      {30h, "30h0m0s"},
      {-3s, "0s"},  // the wall clock stepped back
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SinceLastBlockText(c.since), c.want)
        << (c.since ? std::to_string(c.since->count()) + "ns" : "never");
  }
}

// Every field a different value, so a key that shows the wrong field is seen.
VitalsSnapshot DistinctSnapshot() {
  VitalsSnapshot v;
  // The half second checks the fraction's form: 450 ms must come out as ".45", with the trailing
  // zeros of the nanoseconds dropped.
  v.timestamp = util::WallTime(std::chrono::seconds(1'700'000'123) + 450ms);
  v.uptime_seconds = 1;
  v.heap_mb = 2;
  v.heap_inuse_mb = 3;
  v.heap_idle_mb = 4;
  v.heap_released_mb = 5;
  v.stack_inuse_mb = 6;
  // The largest 64-bit value, which has no signed counterpart: a conversion through int64_t on the
  // way to the text would show -1. gc_runs does the same for 32 bits.
  v.heap_objects = 18'446'744'073'709'551'615u;  // unsigned 64-bit
  v.next_gc_mb = 8;
  v.last_gc_pause_ms = 9;
  v.sys_mb = 10;
  v.gc_runs = 4'294'967'295u;  // unsigned 32-bit
  v.tasks = 12;
  // Stays zero to pin how a floating-point zero is written: the JSON below expects a plain 0,
  // without a fraction or an exponent.
  v.cpu_percent = 0;
  v.nodes = 13;
  v.mining_nodes = 14;
  v.peers = 15;
  v.chain_height = 16;
  v.txpool_size = 17;
  v.ram_blocks = 18;
  v.balances = 19;
  v.nonces = 20;
  v.processed_tx = 21;
  v.validator_alive = 22;
  v.emergency_unbans = 23;
  v.emergency_promotions = 24;
  v.equivocation_slash_refs = 25;
  v.totmann_states = 26;
  v.credit_scores = 27;
  v.validator_zide_scores = 28;
  v.attestation_entries = 29;
  v.attestation_votes = 30;
  v.recent_dedup_entries = 31;
  v.relay_dedup_entries = 32;
  v.update_trigger_versions = 33;
  v.round_metric_history = 34;
  v.node_event_queue = 35;
  v.manager_event_queue = 36;
  v.ticker_running = true;
  v.since_last_block = "1h2m3s";
  return v;
}

// Compares the whole text, so key order counts as well as values. Two keys differ from their field
// names: processed_tx is written as "processed_tx_hashes" and validator_alive as
// "validator_alive_blocks". Clients of the API see the keys, so renaming a field must leave them
// alone.
TEST(VitalsFormTest, JsonHasEveryKeyInFieldOrder) {
  const util::Result<std::string> text =
      util::json::MarshalOrdered(VitalsToJSON(DistinctSnapshot()));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"timestamp":"2023-11-14T22:15:23.45Z","uptime_seconds":1,"heap_mb":2,)"
            R"("heap_inuse_mb":3,"heap_idle_mb":4,"heap_released_mb":5,"stack_inuse_mb":6,)"
            R"("heap_objects":18446744073709551615,"next_gc_mb":8,"last_gc_pause_ms":9,)"
            R"("sys_mb":10,"gc_runs":4294967295,"tasks":12,"cpu_percent":0,"nodes":13,)"
            R"("mining_nodes":14,"peers":15,"chain_height":16,"txpool_size":17,"ram_blocks":18,)"
            R"("balances":19,"nonces":20,"processed_tx_hashes":21,"validator_alive_blocks":22,)"
            R"("emergency_unbans":23,"emergency_promotions":24,"equivocation_slash_refs":25,)"
            R"("totmann_states":26,"credit_scores":27,"validator_zide_scores":28,)"
            R"("attestation_entries":29,"attestation_votes":30,"recent_dedup_entries":31,)"
            R"("relay_dedup_entries":32,"update_trigger_versions":33,"round_metric_history":34,)"
            R"("node_event_queue":35,"manager_event_queue":36,"ticker_running":true,)"
            R"("since_last_block":"1h2m3s"})");
}

// The three forms carry different amounts. The field map lacks timestamp, uptime_seconds and
// cpu_percent, which takes 40 keys down to 37. The text further lacks the two emergency counts,
// the slash references, the totmann states, the alive blocks and the round history, and joins
// entries and votes into one "Att=29/30" pair: 37 - 6 - 1 = 30.
TEST(VitalsFormTest, LogLineHasThirtyPairsAndThirtySevenFields) {
  const VitalsSnapshot v = DistinctSnapshot();
  EXPECT_EQ(VitalsLogText(v),
            "Heap=2MB Inuse=3MB Idle=4MB Released=5MB Sys=10MB Stack=6MB NextGC=8MB "
            "Obj=18446744073709551615 GC=4294967295 Pause=9ms Tasks=12 Nodes=13 Mining=14 "
            "Peers=15 Height=16 TxPool=17 RAMBlocks=18 Processed=21 Balances=19 Nonces=20 "
            "Credit=27 Zide=28 Att=29/30 RecentDedup=31 RelayDedup=32 Triggers=33 NodeQ=35 "
            "MgrQ=36 Ticker=true LastBlock=1h2m3s");

  // The expected keys run alphabetically here, not in field order. Three are also shorter than in
  // the API answer: "mining", "ticker" and "txpool" stand for mining_nodes, ticker_running and
  // txpool_size.
  const util::Result<std::string> fields = util::json::Marshal(VitalsLogFields(v));
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(*fields,
            R"({"attestation_entries":29,"attestation_votes":30,"balances":19,"chain_height":16,)"
            R"("credit_scores":27,"emergency_promotions":24,"emergency_unbans":23,)"
            R"("equivocation_slash_refs":25,"gc_runs":4294967295,"heap_idle_mb":4,)"
            R"("heap_inuse_mb":3,"heap_mb":2,"heap_objects":18446744073709551615,)"
            R"("heap_released_mb":5,"last_gc_pause_ms":9,"manager_event_queue":36,"mining":14,)"
            R"("next_gc_mb":8,"node_event_queue":35,"nodes":13,"nonces":20,"peers":15,)"
            R"("processed_tx_hashes":21,"ram_blocks":18,"recent_dedup_entries":31,)"
            R"("relay_dedup_entries":32,"round_metric_history":34,"since_last_block":"1h2m3s",)"
            R"("stack_inuse_mb":6,"sys_mb":10,"tasks":12,"ticker":true,"totmann_states":26,)"
            R"("txpool":17,"update_trigger_versions":33,"validator_alive_blocks":22,)"
            R"("validator_zide_scores":28})");
  EXPECT_EQ(VitalsLogFields(v).size(), 37u);
}

// Each case starts from the marker values 7 and 9, so an untouched figure can be told from one
// overwritten with 0. Accepted lines are converted from kB to bytes: 132 kB of stack gives 132 *
// 1024 = 135168. The first two cases also swap the order of the two lines, so the parser may not
// rely on it. "VmRSSmax" and "VmStkX" show that the key has to match as a whole, not just as a
// prefix.
TEST(VitalsMemoryTest, ProcStatusGivesStackAndResidentMemory) {
  const struct {
    const char* name;
    std::string status;
    uint64_t want_stack;
    uint64_t want_sys;
  } kCases[] = {
      {"both", "Name:\tzovuduv\nVmRSS:\t  204800 kB\nVmData:\t 999 kB\nVmStk:\t     132 kB\n",
       132 * 1024, 204800ull * 1024},
      {"last line without newline", "VmStk:\t8 kB\nVmRSS:\t1 kB", 8 * 1024, 1024},
      // A missing or unreadable line keeps what the allocator said.
      {"missing", "Name:\tzovuduv\n", 7, 9},
      {"not a number", "VmRSS:\t12x kB\nVmStk:\t kB\n", 7, 9},
      {"no unit", "VmRSS:\t12\n", 7, 9},
      {"longer key", "VmRSSmax:\t5 kB\nVmStkX:\t5 kB\n", 7, 9},
  };
  for (const auto& c : kCases) {
    MemoryFigures m;
    m.stack_inuse = 7;
    m.sys = 9;
    ApplyProcStatus(c.status, &m);
    EXPECT_EQ(m.stack_inuse, c.want_stack) << c.name;
    EXPECT_EQ(m.sys, c.want_sys) << c.name;
  }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, Clang through __has_feature. The Clang check is
// nested because a preprocessor without __has_feature could not parse the call if it shared one
// condition with the defined() test.
constexpr bool kAllocatorReplaced = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAllocatorReplaced = true;
#else
constexpr bool kAllocatorReplaced = false;
#endif
#else
constexpr bool kAllocatorReplaced = false;
#endif

// Compares the figures before and during one 64 MiB allocation. The checks ask for only 60 MiB,
// which leaves 4 MiB of room for other memory released between the two readings.
TEST(VitalsMemoryTest, LiveHeapCountsLargeAllocations) {
  if (kAllocatorReplaced) GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
  const MemoryFigures before = ReadMemoryFigures();
  EXPECT_GT(before.sys, 0u);
  EXPECT_GE(before.heap_inuse, before.heap_alloc);
  {
    // Large enough to be mapped on its own, which only the mmap part of the figures sees.
    std::vector<char> block(64u << 20, 1);
    // The volatile read keeps the compiler from dropping the otherwise unused block. Filling it
    // with 1 also touches its pages, so they are resident and show up in the sys figure.
    volatile char sink = block[block.size() / 2];
    (void)sink;
    const MemoryFigures during = ReadMemoryFigures();
    EXPECT_GE(during.heap_alloc, before.heap_alloc + (60u << 20));
    EXPECT_GE(during.sys, 60u << 20);
  }
}

// ---- With a manager

// A manager whose nodes get chains of the given number of blocks, each block with one
// balance, nonce, processed hash and credit entry, so sums and maxima can be told apart.
class VitalsTest : public testing::ManagerTest {
 protected:
  // The loader reads blocks_ when it runs, not when the fixture is built, so a test has to fill
  // blocks_ before it creates its nodes. The last part of the node directory is the lookup key; a
  // name not in the map gets an empty chain.
  VitalsTest() {
    loader_ = [this](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      auto chain = core::Blockchain::WithOwnDB(r.node_dir);
      const std::string name = std::filesystem::path(r.node_dir).filename().string();
      const uint64_t blocks = blocks_.contains(name) ? blocks_.at(name) : 0;
      util::WriterLock l(&chain->mu());
      for (uint64_t i = 0; i < blocks; ++i) {
        core::Block b;
        b.index = i;
        b.timestamp = 1'700'000'000 + static_cast<int64_t>(i);
        b.hash = name + "-h" + std::to_string(i);
        if (i > 0) b.prev_hash = name + "-h" + std::to_string(i - 1);
        // EXPECT, not ASSERT: a failing ASSERT returns without a value, which does not compile in
        // a lambda that returns a Result.
        EXPECT_TRUE(chain->AppendBlockLocked(b).ok());
        core::LedgerState& ledger = chain->LedgerLocked();
        const std::string key = name + std::to_string(i);
        ledger.balances[key] = 1;
        ledger.nonces[key] = 1;
        ledger.processed_tx_hashes.insert(key);
        ledger.credit_scores[key] = {};
      }
      // Only the pointer moves into the result; the chain stays where it is on the heap, so the
      // writer lock, released after the move, still refers to a living chain.
      return chain;
    };
  }

  // The vitals lines of this test, oldest first.
  std::vector<logging::EntryPtr> VitalsLines() const {
    std::vector<logging::EntryPtr> out;
    for (const logging::EntryPtr& e : LogsOfThisTest()) {
      // Inserting at the front reverses the order in which LogsOfThisTest hands out the entries.
      if (e->component == kVitalsComponent) out.insert(out.begin(), e);
    }
    return out;
  }

  std::map<std::string, uint64_t> blocks_;
};

// The fake clock moves only through Advance, so the 90 s show up exactly as uptime and the
// snapshot's timestamp can be compared for equality. The two events pushed by hand stay in the
// manager's queue and appear as MgrQ=2.
TEST_F(VitalsTest, WithoutNodesTheFiguresAreZeroAndTheLineIsWritten) {
  ASSERT_TRUE(mgr().events().TryPush(NodeEvent{.type = "a"}));
  ASSERT_TRUE(mgr().events().TryPush(NodeEvent{.type = "b"}));
  clock_.Advance(90s);

  const VitalsSnapshot v = GetVitals(mgr());
  EXPECT_EQ(v.timestamp, clock_.Now());
  EXPECT_EQ(v.uptime_seconds, 90);
  EXPECT_EQ(v.nodes, 0);
  EXPECT_EQ(v.peers, 0);
  EXPECT_EQ(v.chain_height, 0u);
  EXPECT_EQ(v.manager_event_queue, 2);
  EXPECT_GE(v.tasks, 1);
  // No collector in this process: never a collection, so never a pause.
  EXPECT_EQ(v.last_gc_pause_ms, 0u);
  EXPECT_EQ(v.gc_runs, 0u);
  EXPECT_EQ(v.next_gc_mb, 0u);
  EXPECT_EQ(v.cpu_percent, 0);
  EXPECT_FALSE(v.ticker_running);
  EXPECT_EQ(v.since_last_block, "n/a");
  const boost::json::object o = VitalsToJSON(v);
  EXPECT_EQ(o.at("since_last_block").as_string(), "n/a");
  EXPECT_EQ(o.at("cpu_percent").to_number<double>(), 0);
  EXPECT_EQ(o.at("last_gc_pause_ms").to_number<uint64_t>(), 0u);

  CollectAndLogVitals(mgr());
  const std::vector<logging::EntryPtr> lines = VitalsLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]->level, logging::kInfo);
  EXPECT_EQ(lines[0]->category, logging::kCatSystem);
  EXPECT_NE(lines[0]->message.find(" Nodes=0 Mining=0 Peers=0 Height=0 "), std::string::npos)
      << lines[0]->message;
  EXPECT_TRUE(lines[0]->message.ends_with(" MgrQ=2 Ticker=false LastBlock=n/a"))
      << lines[0]->message;
}

// The chains have different lengths, 3 and 5, so that a sum (8), a maximum (5) and a single node's
// value cannot be mistaken for one another. The same snapshot is then checked through the log line
// and its field map.
TEST_F(VitalsTest, TwoNodesAreSummedAndTheHighestChainCounts) {
  blocks_ = {{"vitA", 3}, {"vitB", 5}};
  NodePtr a = Create("vitA", "validator", 0);
  NodePtr b = Create("vitB", "peer", 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(a->is_mining());
  ASSERT_FALSE(b->is_mining());
  ASSERT_FALSE(a->host()->GetMultiaddrs().empty());
  ASSERT_TRUE(b->host()->ConnectToAddr(a->host()->GetMultiaddrs()[0]).ok());
  // The host files a connected peer only after a protocol check 3 s later, which is followed by
  // handshakes and catch-up between the two chains; file them at once instead.
  for (const auto& [self, other] : {std::pair{a, b}, std::pair{b, a}}) {
    network::PeerInfo info;
    info.id = other->host()->host().id();
    info.connected = true;
    self->host()->tables().AddPeer(info);
  }
  ASSERT_TRUE(Eventually([&] {
    return a->host()->tables().PeerCount() == 1 && b->host()->tables().PeerCount() == 1;
  }));
  // Marks go into two sets of one node and one set of the other, so the expected 3 is reached only
  // by adding over both sets and nodes.
  ASSERT_TRUE(a->MarkRelayedOnce(Node::RelaySet::kBondRequests, "bond1"));
  ASSERT_TRUE(a->MarkRelayedOnce(Node::RelaySet::kProposals, "prop1"));
  ASSERT_TRUE(b->MarkRelayedOnce(Node::RelaySet::kEquivocationSubmits, "eq1"));
  // Two votes for blockX and one for blockY make two entries but three votes. They are filed with
  // the manager's engine, not with a node, so they are not multiplied by the number of nodes.
  mgr().engine().attestations().AddAttestation("blockX", 7, "val1");
  mgr().engine().attestations().AddAttestation("blockX", 7, "val2");
  mgr().engine().attestations().AddAttestation("blockY", 8, "val1");
  // The forwarding tasks empty the nodes' queues into the manager's.
  ASSERT_TRUE(Eventually([&] { return a->events().size() == 0 && b->events().size() == 0; }));

  const VitalsSnapshot v = GetVitals(mgr());
  EXPECT_EQ(v.nodes, 2);
  EXPECT_EQ(v.mining_nodes, 1);
  // Peers are counted per node: the one connection between the two nodes counts once at each end.
  EXPECT_EQ(v.peers, 2);
  // vitB's blocks have the indexes 0 to 4, so the height is the number of blocks, not the last
  // index.
  EXPECT_EQ(v.chain_height, 5u);  // the highest, not the sum
  EXPECT_EQ(v.ram_blocks, 8);
  EXPECT_EQ(v.balances, 8);
  EXPECT_EQ(v.nonces, 8);
  EXPECT_EQ(v.processed_tx, 8);
  EXPECT_EQ(v.credit_scores, 8);
  EXPECT_EQ(v.relay_dedup_entries, 3);
  EXPECT_EQ(v.attestation_entries, 2);
  EXPECT_EQ(v.attestation_votes, 3);
  EXPECT_EQ(v.node_event_queue, 0);
  EXPECT_GE(v.tasks, 2);

  CollectAndLogVitals(mgr());
  const std::vector<logging::EntryPtr> lines = VitalsLines();
  ASSERT_EQ(lines.size(), 1u);
  const logging::Entry& e = *lines[0];
  EXPECT_EQ(e.level, logging::kInfo);
  EXPECT_EQ(e.category, "SYSTEM");
  EXPECT_EQ(e.component, "Vitals");
  // Figures this test controls are spelled out; those that depend on the process or on timing,
  // such as memory, tasks and the manager's queue, accept any number. Released, NextGC, Obj, GC
  // and Pause are fixed at 0 because this platform supplies no value for them.
  static const std::regex kShape(
      "Heap=[0-9]+MB Inuse=[0-9]+MB Idle=[0-9]+MB Released=0MB Sys=[0-9]+MB Stack=[0-9]+MB "
      "NextGC=0MB Obj=0 GC=0 Pause=0ms Tasks=[0-9]+ Nodes=2 Mining=1 Peers=2 Height=5 TxPool=0 "
      "RAMBlocks=8 Processed=8 Balances=8 Nonces=8 Credit=8 Zide=0 Att=2/3 RecentDedup=0 "
      "RelayDedup=3 Triggers=0 NodeQ=0 MgrQ=[0-9]+ Ticker=false LastBlock=n/a");
  EXPECT_TRUE(std::regex_match(e.message, kShape)) << e.message;
  ASSERT_NE(e.fields, nullptr);
  EXPECT_EQ(e.fields->size(), 37u);
  EXPECT_EQ(e.fields->at("nodes").to_number<int64_t>(), 2);
  EXPECT_EQ(e.fields->at("mining").to_number<int64_t>(), 1);
  EXPECT_EQ(e.fields->at("chain_height").to_number<uint64_t>(), 5u);
  EXPECT_EQ(e.fields->at("txpool").to_number<int64_t>(), 0);
  EXPECT_EQ(e.fields->at("ticker").as_bool(), false);
  EXPECT_EQ(e.fields->at("since_last_block").as_string(), "n/a");
}

// Replaces each of the five sources and checks that its value arrives. The time since the last
// block is 3723.4 s, which rounds down to 3723 s and reads "1h2m3s". The de-duplication source is
// called per node and its answers are added: 10 + 20 = 30.
TEST_F(VitalsTest, SourcesFeedTheManagerFigures) {
  NodePtr a = Create("srcA", "peer", 0);
  NodePtr b = Create("srcB", "peer", 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const util::WallTime mined = clock_.Now();
  clock_.Advance(1h + 2min + 3s + 400ms);
  VitalsSources s;
  s.ticker_running = [] { return true; };
  s.last_block_mined_at = [&] { return std::optional<util::WallTime>(mined); };
  s.update_trigger_versions = [] { return int64_t{4}; };
  s.round_metric_history = [] { return int64_t{2048}; };
  s.recent_dedup_entries = [](const Node& n) { return n.name() == "srcA" ? 10 : 20; };

  const VitalsSnapshot v = GetVitals(mgr(), s);
  EXPECT_TRUE(v.ticker_running);
  EXPECT_EQ(v.since_last_block, "1h2m3s");
  EXPECT_EQ(v.update_trigger_versions, 4);
  EXPECT_EQ(v.round_metric_history, 2048);
  EXPECT_EQ(v.recent_dedup_entries, 30);

  CollectAndLogVitals(mgr(), s);
  const std::vector<logging::EntryPtr> lines = VitalsLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0]->message.find(" RecentDedup=30 RelayDedup=0 Triggers=4 "), std::string::npos)
      << lines[0]->message;
  EXPECT_TRUE(lines[0]->message.ends_with(" Ticker=true LastBlock=1h2m3s")) << lines[0]->message;
  // The round history has no pair in the text, so the field map is the only part of the log entry
  // where it can be checked.
  EXPECT_EQ(lines[0]->fields->at("round_metric_history").to_number<int64_t>(), 2048);
}

// Hands every wait to a fake clock and records the lengths of the sleeps, so a test sees each
// wait of a loop as it begins.
// Without a source the figure is the nodes' own time-window tables, summed over the tables
// and the nodes.
TEST_F(VitalsTest, RecentTablesOfTheNodesAreSummed) {
  NodePtr a = Create("recA", "peer", 0);
  NodePtr b = Create("recB", "peer", 1);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  const VitalsSnapshot before = GetVitals(mgr());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a->MarkRecentOnce(Node::RecentTable::kLeaderSeen, "l" + std::to_string(i), 1min));
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(b->MarkRecentOnce(Node::RecentTable::kValidatorLog, "v" + std::to_string(i), 1min));
  }
  EXPECT_EQ(RecentDedupEntries(*a), 3);
  // Takes the difference from the earlier snapshot, so entries present before the marks do not
  // count: 3 + 4 = 7.
  EXPECT_EQ(GetVitals(mgr()).recent_dedup_entries - before.recent_dedup_entries, 7);
}

// Forwards to the inner clock, which it does not own and which must outlive it. Only SleepFor is
// recorded; WaitOnce passes through unrecorded, so waits on a condition variable do not disturb
// the expected list.
class SleepRecordingClock final : public util::Clock {
 public:
  explicit SleepRecordingClock(util::FakeClock* inner) : inner_(inner) {}
  util::WallTime Now() const override { return inner_->Now(); }
  util::MonoTime MonotonicNow() const override { return inner_->MonotonicNow(); }
  bool SleepFor(util::Nanos d, std::stop_token stop) override {
    {
      // The lock covers only the recording and ends before the inner sleep. Held across it,
      // sleeps() would block until the clock advanced, while the test waits for sleeps() before it
      // advances the clock.
      std::lock_guard l(mu_);
      sleeps_.push_back(d);
    }
    return inner_->SleepFor(d, stop);
  }
  void WaitOnce(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                util::MonoTime deadline) override {
    inner_->WaitOnce(lock, cv, deadline);
  }
  std::vector<util::Nanos> sleeps() const {
    // Returns a copy made under the lock, because the loop may append from its own thread while
    // the test compares.
    std::lock_guard l(mu_);
    return sleeps_;
  }

 private:
  util::FakeClock* const inner_;
  mutable std::mutex mu_;
  std::vector<util::Nanos> sleeps_;
};

TEST_F(VitalsTest, LoopWritesAfterOneMinuteThenEveryFiveMinutes) {
  // Declared before the manager, so it is destroyed after it; the manager keeps using the clock
  // through the pointer in its options.
  SleepRecordingClock clock(&clock_);
  ManagerOptions o;
  o.clock = &clock;
  o.node_options = NodeTemplate();
  Manager m(std::move(o));

  StartVitalsLogging(m);
  EXPECT_TRUE(Eventually([] { return TaskRunning(kVitalsTaskName); }));
  // The loop writes its line before it starts the next wait, so the n-th wait means n - 1 lines.
  using Sleeps = std::vector<util::Nanos>;
  ASSERT_TRUE(Eventually([&] { return clock.sleeps().size() == 1; }));
  EXPECT_EQ(clock.sleeps(), (Sleeps{60s}));
  EXPECT_TRUE(VitalsLines().empty());

  clock_.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return clock.sleeps().size() == 2; }));
  // The parentheses around the list are needed: the preprocessor would otherwise take the comma
  // inside the braces as separating macro arguments.
  EXPECT_EQ(clock.sleeps(), (Sleeps{60s, 300s}));
  EXPECT_EQ(VitalsLines().size(), 1u);

  clock_.Advance(300s);
  ASSERT_TRUE(Eventually([&] { return clock.sleeps().size() == 3; }));
  EXPECT_EQ(clock.sleeps(), (Sleeps{60s, 300s, 300s}));
  EXPECT_EQ(VitalsLines().size(), 2u);

  // Stopping the manager's tasks ends the loop in its wait.
  m.StopAll();
  // Checked at once, without Eventually: StopAll is expected to return only when the loop has
  // ended. The line count after it stays at 2, so a wait cut short by the stop must not write
  // another line.
  EXPECT_FALSE(TaskRunning(kVitalsTaskName));
  EXPECT_EQ(VitalsLines().size(), 2u);
}

}  // namespace
}  // namespace zovuduv::node
