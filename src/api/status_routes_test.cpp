/*
 * Checks the status answers at two levels. The first tests fill the input structs by hand and call
 * the builders directly, so each rule can be tried without a server. The later ones run a real
 * server over the fixture's manager and compare the JSON it sends with what the manager reports.
 * Between the two, one test registers the routes on a bare router and calls a handler itself.
 * Tables of cases start from fresh inputs on each pass, so no case depends on the one before it.
 */
#include "api/status_routes.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/test_client.h"
#include "api/test_json.h"
#include "api/test_server.h"
#include "config/slot_clock.h"
#include "node/manager/manager_test_support.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using testing::kKey;
using testing::Obj;
using testing::Reply;
using testing::TestServer;

// Whole seconds since the epoch, the unit in which the mining status reports its times. The cast
// drops fractions, so expected times lose theirs as well.
int64_t Unix(util::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ---- Health

TEST(HealthTest, StatusAndWarningsFollowTheChecks) {
  // Every warning key is looked at in every case, so a warning that appears uninvited fails the
  // test just as a missing one does.
  const std::vector<std::string> warning_keys = {"seed_warning",          "timing_warning",
                                                 "ordered_resync_active", "ordered_resync_warning",
                                                 "seed_chain_warning",    "network_fork_warning"};
  // The smallest input that answers "healthy". Most cases below start from it and add one
  // deviation, so a changed status can be blamed on that deviation alone.
  auto ready_with_node = [](HealthInputs& in) {
    in.ready = true;
    in.node_count = 1;
  };
  // `set` changes a fresh HealthInputs. `texts` names all the warnings the case expects; a warning
  // key that is not in it must be absent from the answer.
  struct Case {
    std::string name;
    std::function<void(HealthInputs&)> set;
    int http;
    std::string status;
    std::map<std::string, std::string> texts;  // warning key -> text
  };
  // A placeholder time: the cases below look at how many seeds are offline, not at when.
  const util::WallTime t0{};
  const std::vector<Case> cases = {
      {"starting", [](HealthInputs&) {}, 503, "starting", {}},
      {"starting stays starting with warnings",
       [](HealthInputs& in) {
         // Both conditions would degrade a ready process. Here they add their warnings, but
         // "starting" and 503 take precedence because `ready` is still false.
         in.node_count = 2;
         in.timing.leader_skips_last30 = 5;
         in.ordered_resync_running = true;
       },
       503,
       "starting",
       {{"timing_warning", "5 Leader-Skips in den letzten 30 Blocks"},
        {"ordered_resync_warning", "orderedChainResync läuft (Battling-Reparatur aktiv)"}}},
      {"ready without nodes", [](HealthInputs& in) { in.ready = true; }, 200, "degraded", {}},
      {"ready with a node", ready_with_node, 200, "healthy", {}},
      {"two leader skips stay healthy",
       [&](HealthInputs& in) {
         ready_with_node(in);
         // Two skips are the highest count that stays healthy; the next case shows that three
         // degrade. Seven slow blocks change neither the status nor the warnings, they are just
         // reported.
         in.timing.leader_skips_last30 = 2;
         in.timing.slow_blocks_last30 = 7;
       },
       200,
       "healthy",
       {}},
      {"three leader skips degrade",
       [&](HealthInputs& in) {
         ready_with_node(in);
         in.timing.leader_skips_last30 = 3;
       },
       200,
       "degraded",
       {{"timing_warning", "3 Leader-Skips in den letzten 30 Blocks"}}},
      {"ordered resync degrades",
       [&](HealthInputs& in) {
         ready_with_node(in);
         // Adds two keys at once: the warning text and the `ordered_resync_active` flag, which the
         // loop below checks separately.
         in.ordered_resync_running = true;
       },
       200,
       "degraded",
       {{"ordered_resync_warning", "orderedChainResync läuft (Battling-Reparatur aktiv)"}}},
      {"an offline seed degrades",
       [&](HealthInputs& in) {
         ready_with_node(in);
         in.seeds["10.0.0.1"] = {true, t0, t0, 0};
         // One host of three is offline, which gives "1/3": the offline hosts over all known
         // hosts, not over the online ones.
         in.seeds["10.0.0.2"] = {false, t0, t0, 4};
         in.seeds["10.0.0.3"] = {true, t0, t0, 0};
       },
       200,
       "degraded",
       {{"seed_warning", "1/3 Seeds nicht erreichbar"}}},
      {"all seeds online stay healthy",
       [&](HealthInputs& in) {
         ready_with_node(in);
         in.seeds["10.0.0.1"] = {true, t0, t0, 0};
       },
       200,
       "healthy",
       {}},
      {"a seed chain with gaps degrades",
       [&](HealthInputs& in) {
         ready_with_node(in);
         // The gap warning needs all three values: this host is a seed, a check has run, and the
         // chain was found not contiguous. The next case drops the check time, and
         // SeedChainIntegrityIsShownOnlyOnASeed turns off `seed_host`; each is enough to silence
         // the warning.
         in.seed_chain_integrity["seed_host"] = true;
         in.seed_chain_integrity["chain_integrity_checked_at"] = "2026-01-01T00:00:00Z";
         in.seed_chain_integrity["chain_contiguous_from_genesis"] = false;
       },
       200,
       "degraded",
       {{"seed_chain_warning",
         "Archive-Chain hat Lücken oder beginnt nicht bei Genesis — HTTP-Bulk-Sync von diesem "
         "Seed deaktiviert"}}},
      {"an unchecked seed chain stays healthy",
       [&](HealthInputs& in) {
         ready_with_node(in);
         in.seed_chain_integrity["seed_host"] = true;
         // Without `chain_integrity_checked_at`, false means "not checked yet" and not "gaps
         // found", so it must not degrade the seed.
         in.seed_chain_integrity["chain_contiguous_from_genesis"] = false;
       },
       200,
       "healthy",
       {}},
      {"a minority fork degrades",
       [&](HealthInputs& in) {
         ready_with_node(in);
         json::object fork;
         fork["on_minority_fork"] = true;
         in.network_fork = fork;
       },
       200,
       "degraded",
       {{"network_fork_warning",
         "Lokaler Tip weicht vom Seed-Quorum ab (Minderheits-Fork) — Auto-Repair laeuft"}}},
      {"a fork check on the majority stays healthy",
       [&](HealthInputs& in) {
         ready_with_node(in);
         json::object fork;
         // A fork check that has run is no warning in itself; the flag inside it decides. The
         // `network_fork` object is still shown, as the last check in the loop requires.
         fork["on_minority_fork"] = false;
         in.network_fork = fork;
       },
       200,
       "healthy",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh inputs for each case, so nothing set by an earlier one carries over. The version is
    // set first and no case changes it.
    HealthInputs in;
    in.version = "1.2.3";
    c.set(in);
    const HealthAnswer a = BuildHealth(in);
    EXPECT_EQ(a.http_status, c.http);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.checks.at("startup_ready").as_bool(), in.ready);
    EXPECT_EQ(a.checks.at("node_count").to_number<int64_t>(), in.node_count);
    EXPECT_EQ(a.checks.at("version").as_string(), "1.2.3");
    EXPECT_EQ(a.checks.at("leader_skips_last30").to_number<int64_t>(),
              in.timing.leader_skips_last30);
    EXPECT_EQ(a.checks.at("slow_blocks_last30").to_number<int64_t>(), in.timing.slow_blocks_last30);
    for (const std::string& k : warning_keys) {
      // This key is a flag without a text, so it is compared with the input and not looked up in
      // `texts`.
      if (k == "ordered_resync_active") {
        EXPECT_EQ(a.checks.contains(k), in.ordered_resync_running) << k;
        continue;
      }
      const auto want = c.texts.find(k);
      if (want == c.texts.end()) {
        EXPECT_FALSE(a.checks.contains(k)) << k;
      } else {
        // Must be an ASSERT: `at` throws on a missing key, and this stops the test with the key's
        // name before that happens.
        ASSERT_TRUE(a.checks.contains(k)) << k;
        EXPECT_EQ(a.checks.at(k).as_string(), want->second);
      }
    }
    // Empty sources leave their key out altogether; they do not show up as an empty table or as
    // null.
    EXPECT_EQ(a.checks.contains("seeds"), !in.seeds.empty());
    EXPECT_EQ(a.checks.contains("network_fork"), in.network_fork.has_value());
  }
}

// Uses one host of each kind side by side. For the online host the offline keys must be missing,
// not present with a zero count or an empty time.
TEST(HealthTest, SeedTableShowsOfflineDetailsOnlyForOfflineHosts) {
  HealthInputs in;
  in.ready = true;
  in.node_count = 1;
  const util::WallTime t{std::chrono::seconds(1'700'000'000)};
  in.seeds["up"] = {true, t, util::WallTime{}, 0};
  // Went offline five minutes before the last check, so that the two times must come out as
  // different texts.
  in.seeds["down"] = {false, t, t - std::chrono::minutes(5), 6};
  // Takes a copy, because BuildHealth returns a temporary: a reference into its `checks` would
  // dangle after this statement, while `up` and `down` point into this object until the end of the
  // test.
  const json::object seeds = BuildHealth(in).checks.at("seeds").as_object();
  const json::object& up = seeds.at("up").as_object();
  const json::object& down = seeds.at("down").as_object();
  EXPECT_TRUE(up.at("online").as_bool());
  EXPECT_FALSE(up.contains("offline_since"));
  EXPECT_FALSE(up.contains("consecutive_fails"));
  EXPECT_FALSE(down.at("online").as_bool());
  EXPECT_EQ(down.at("consecutive_fails").to_number<int64_t>(), 6);
  // Checks the shape of the time and not its digits, so the test holds whatever time zone the text
  // is written in. The size is asserted first because the indexing below needs it.
  for (const json::object* o : {&up, &down}) {
    const std::string last(o->at("last_check").as_string());
    ASSERT_EQ(last.size(), 8u) << last;  // hh:mm:ss
    EXPECT_EQ(last[2], ':');
    EXPECT_EQ(last[5], ':');
  }
  // Catches an `offline_since` that was filled from `last_check` by mistake.
  EXPECT_NE(down.at("offline_since").as_string(), down.at("last_check").as_string());
}

// The same findings as in the gaps case above, but with `seed_host` false: neither the object nor
// its warning may appear, and the status stays healthy.
TEST(HealthTest, SeedChainIntegrityIsShownOnlyOnASeed) {
  HealthInputs in;
  in.ready = true;
  in.node_count = 1;
  in.seed_chain_integrity["seed_host"] = false;
  in.seed_chain_integrity["chain_integrity_checked_at"] = "2026-01-01T00:00:00Z";
  in.seed_chain_integrity["chain_contiguous_from_genesis"] = false;
  const HealthAnswer a = BuildHealth(in);
  EXPECT_EQ(a.status, "healthy");
  EXPECT_FALSE(a.checks.contains("seed_chain_integrity"));
  EXPECT_FALSE(a.checks.contains("seed_chain_warning"));
}

// ---- Mining status

TEST(MiningStatusTest, BlockTimeIsClampedAroundTheSlot) {
  // Covers both limits, a value inside them and values beyond them: 25 is raised to 28.5 and 40 is
  // lowered to 31.5. Zero and negative means both report 0, the value for "no mean", and are not
  // raised to the lower limit.
  const struct {
    double mean, want;
  } cases[] = {{0, 0}, {-3, 0}, {25, 28.5}, {28.5, 28.5}, {29.7, 29.7}, {31.5, 31.5}, {40, 31.5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ClampedBlockTime(c.mean), c.want) << c.mean;
}

// Leaves every input but the time at its default. The block fields must then be present with zero
// or empty values, `round` and `leader` must be null, and the keys of the optional parts must be
// missing.
TEST(MiningStatusTest, WithoutNodesEverythingIsZero) {
  MiningInputs in;
  in.now = util::GetClock().Now();
  const json::object o = Obj(BuildMiningStatus(in));
  EXPECT_EQ(o.at("highest_block").to_number<uint64_t>(), 0u);
  // Zero although `now` is a real time: with no height there is no slot to report.
  EXPECT_EQ(o.at("slot_start").to_number<int64_t>(), 0);
  EXPECT_EQ(o.at("avg_block_time").to_number<double>(), 0);
  EXPECT_TRUE(o.at("is_bootstrap").as_bool());
  EXPECT_FALSE(o.at("is_mining").as_bool());
  EXPECT_FALSE(o.at("is_syncing").as_bool());
  EXPECT_FALSE(o.at("seed_healthy").as_bool());
  EXPECT_EQ(o.at("block_interval").to_number<int64_t>(), 30);
  for (const char* k : {"state_hash", "last_block_hash", "last_block_prev_hash", "last_block_miner",
                        "last_block_miner_address"}) {
    EXPECT_EQ(o.at(k).as_string(), "") << k;
  }
  for (const char* k : {"last_block_time", "last_block_index", "last_block_tx_count",
                        "last_block_committee_size", "last_block_attestation_count"}) {
    EXPECT_EQ(o.at(k).to_number<int64_t>(), 0) << k;
  }
  EXPECT_TRUE(o.at("round").is_null());
  EXPECT_TRUE(o.at("leader").is_null());
  for (const char* k : {"fork_protection_reason", "catch_up_info", "round_start", "round_leader",
                        "attestation_quorum_required"}) {
    EXPECT_FALSE(o.contains(k)) << k;
  }
}

// Derives the name, address and previous hash from `hash`, so a failed check shows at once which
// block a field was taken from.
core::Block BlockAt(uint64_t index, int64_t timestamp, std::string hash, std::string state_hash) {
  core::Block b;
  b.index = index;
  b.timestamp = timestamp;
  b.hash = std::move(hash);
  // Reads `b.hash` and not `hash`, which has been moved from on the line above.
  b.prev_hash = "prev-" + b.hash;
  b.miner_name = "miner-" + b.hash;
  b.miner_address = "addr-" + b.hash;
  b.state_hash = std::move(state_hash);
  // Has an exact binary form, so adding it to the timestamp gives exactly 1000.75 as the
  // completion time of the "top" block.
  b.mine_time = 0.75;
  return b;
}

// The callers pass a height one above the index of the last block, as the height counts the
// genesis block at index 0.
NodeChainView View(std::string role, uint64_t height, std::optional<core::Block> last,
                   double avg = 0, uint64_t divergences = 0) {
  NodeChainView v;
  v.role = std::move(role);
  v.height = height;
  v.last_block = std::move(last);
  v.avg_block_time = avg;
  v.state_divergence_count = divergences;
  return v;
}

TEST(MiningStatusTest, NodesFeedTheBlockFieldsInListOrder) {
  MiningInputs in;
  in.now = util::GetClock().Now();
  core::Block top = BlockAt(40, 1'000, "top", "");
  // The four list sizes, 3, 2, 1 and 4, all differ, so a count read from the wrong list cannot
  // pass unnoticed.
  top.transactions.resize(3);
  top.attestation_committee = {"a", "b"};
  top.block_attestations = {"a"};
  top.prev_block_attestations = {"a", "b", "c", "d"};
  // "tie" is as high as "top" but later in the list; "hashed" is the first with a state hash.
  in.nodes = {View("peer", 3, std::nullopt, 0), View("candidate", 41, top, 25),
              View("validator", 12, BlockAt(11, 900, "hashed", "st-1"), 40, 7),
              View("validator-premium", 41, BlockAt(40, 1'000, "tie", "st-2"), 31, 9)};
  const json::object o = Obj(BuildMiningStatus(in));
  // Two of the four: the validator and the premium validator. The candidate does not count as
  // mining, although its chain is the one that supplies the last block.
  EXPECT_EQ(o.at("mining_nodes").to_number<int64_t>(), 2);
  EXPECT_TRUE(o.at("is_mining").as_bool());
  // This is the chain height, 41, while `last_block_index` is the index of the newest block, 40.
  EXPECT_EQ(o.at("highest_block").to_number<uint64_t>(), 41u);
  EXPECT_EQ(o.at("local_chain_height").to_number<uint64_t>(), 41u);
  EXPECT_FALSE(o.at("is_bootstrap").as_bool());
  EXPECT_EQ(o.at("last_block_hash").as_string(), "top");
  EXPECT_EQ(o.at("last_block_prev_hash").as_string(), "prev-top");
  EXPECT_EQ(o.at("last_block_miner").as_string(), "miner-top");
  EXPECT_EQ(o.at("last_block_miner_address").as_string(), "addr-top");
  EXPECT_EQ(o.at("last_block_index").to_number<uint64_t>(), 40u);
  EXPECT_EQ(o.at("last_block_time").to_number<int64_t>(), 1'000);
  EXPECT_DOUBLE_EQ(o.at("last_block_completion").to_number<double>(), 1'000.75);
  EXPECT_EQ(o.at("last_block_tx_count").to_number<int64_t>(), 3);
  EXPECT_EQ(o.at("last_block_committee_size").to_number<int64_t>(), 2);
  EXPECT_EQ(o.at("last_block_attestation_count").to_number<int64_t>(), 1);
  EXPECT_EQ(o.at("last_block_prev_attestation_count").to_number<int64_t>(), 4);
  // The first positive mean (25) wins over later ones, and is clamped.
  EXPECT_DOUBLE_EQ(o.at("avg_block_time").to_number<double>(), 28.5);
  // The "top" block has an empty state hash, so the search goes on down the list. It stops at the
  // first hash it finds, even though that node is at height 12 and a later one at 41 has "st-2".
  EXPECT_EQ(o.at("state_hash").as_string(), "st-1");
  // The count of the node that also supplied the state hash: neither the sum over the nodes, 16,
  // nor the largest value, 9.
  EXPECT_EQ(o.at("state_divergence_count").to_number<uint64_t>(), 7u);
}

TEST(MiningStatusTest, SlotStartIsTheNextSlotWhileTheNewestBlockIsCurrent) {
  // A slot 500 ahead of the real time. If the builder read the clock itself instead of `in.now`,
  // the cases that expect `start` would get a slot start far too early.
  const uint64_t slot = config::ConsensusCurrentSlot(util::GetClock().Now()) + 500;
  const util::WallTime start = config::ConsensusSlotStartTime(slot);
  const util::WallTime now = start + std::chrono::seconds(7);
  auto block = [](util::WallTime t) { return BlockAt(9, Unix(t), "b", ""); };
  // With S as the current slot: a newest block in S gives S+1, one in S+2 gives S+3, and one in
  // S-1 or S-3 gives S. The block one second before `start` sits right at the edge, since it
  // belongs to S-1 and so the current slot is still open.
  const struct {
    const char* name;
    std::optional<core::Block> newest;
    util::WallTime want;
  } cases[] = {
      {"inside the current slot", block(start + std::chrono::seconds(2)),
       config::ConsensusSlotStartTime(slot + 1)},
      {"at the slot's first second", block(start), config::ConsensusSlotStartTime(slot + 1)},
      {"a slot ahead of this clock", block(config::ConsensusSlotStartTime(slot + 2)),
       config::ConsensusSlotStartTime(slot + 3)},
      {"three slots old", block(config::ConsensusSlotStartTime(slot - 3)), start},
      {"in the slot before", block(start - std::chrono::seconds(1)), start},
      {"no block at all", std::nullopt, start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MiningInputs in;
    in.now = now;
    // The height is 10 even in the case without a block, because height 0 would give 0 and hide
    // the rule under test.
    in.nodes = {View("peer", 10, c.newest)};
    const json::object o = Obj(BuildMiningStatus(in));
    EXPECT_EQ(o.at("slot_start").to_number<int64_t>(), Unix(c.want));
  }
  EXPECT_EQ(MiningSlotStart(0, nullptr, now), 0);
}

TEST(MiningStatusTest, RoundBlockCarriesTheCommitteeQuorum) {
  const util::WallTime ts{std::chrono::seconds(5'000)};
  // An empty committee still needs one vote. A plain majority, half rounded down plus one,
  // explains the rows up to 10, but would give 11 for a committee of 20, where 12 is required.
  const struct {
    size_t committee;
    int64_t quorum;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {9, 5}, {10, 6}, {20, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.committee);
    auto r = std::make_shared<consensus::RoundInfo>();
    r->leader = "lead";
    r->slot = 77;
    r->attempt = 2;
    // Fixed at two validators while the committee size varies, so `round_validator_count` cannot
    // be taken from the committee without failing most rows.
    r->validators = {"v1", "v2"};
    r->validator_addresses = {"a1", "a2"};
    r->timestamp = ts;
    for (size_t i = 0; i < c.committee; ++i)
      r->attestation_committee.push_back("c" + std::to_string(i));
    MiningInputs in;
    in.round_active = true;
    in.current_round = r;
    // The number 12 is set nowhere in the RoundInfo, so `round` has to come from the engine's
    // object, while the slot 77 and attempt 2 have to come from the RoundInfo.
    in.round_info["round"] = 12;
    in.round_info["leader"] = "lead";
    const json::object o = Obj(BuildMiningStatus(in));
    EXPECT_EQ(o.at("attestation_quorum_required").to_number<int64_t>(), c.quorum);
    EXPECT_EQ(o.at("attestation_committee_size").to_number<uint64_t>(), c.committee);
    EXPECT_EQ(o.at("round").to_number<int64_t>(), 12);
    EXPECT_EQ(o.at("round_leader").as_string(), "lead");
    EXPECT_EQ(o.at("round_slot").to_number<uint64_t>(), 77u);
    EXPECT_EQ(o.at("round_attempt").to_number<uint64_t>(), 2u);
    EXPECT_EQ(o.at("round_validator_count").to_number<uint64_t>(), 2u);
    EXPECT_EQ(o.at("round_validator_addresses").as_array().size(), 2u);
    // Without a first-attempt start, the round's own time.
    EXPECT_EQ(o.at("round_start").to_number<int64_t>(), 5'000);
  }

  auto r = std::make_shared<consensus::RoundInfo>();
  r->timestamp = ts;
  // Twenty seconds before the round's own time, so 5000 becomes 4980: a round that is tried again
  // keeps the start of its first attempt.
  r->first_attempt_start = ts - std::chrono::seconds(20);
  MiningInputs in;
  in.round_active = true;
  in.current_round = r;
  EXPECT_EQ(Obj(BuildMiningStatus(in)).at("round_start").to_number<int64_t>(), 4'980);
  // An inactive round shows no round block even when round information is left over.
  in.round_active = false;
  EXPECT_FALSE(Obj(BuildMiningStatus(in)).contains("round_start"));
}

TEST(MiningStatusTest, SyncAndForkProtectionKeys) {
  MiningInputs in;
  // In field order: local height, network tip, blocks behind, sample flag. The 85 is 90 minus 5.
  in.sync = {5, 90, 85, true};
  in.http_fast_sync_running = true;
  in.seed_healthy = true;
  json::object o = Obj(BuildMiningStatus(in));
  EXPECT_EQ(o.at("network_tip_height").to_number<uint64_t>(), 90u);
  EXPECT_EQ(o.at("blocks_behind_network").to_number<uint64_t>(), 85u);
  EXPECT_TRUE(o.at("peer_height_sample_ok").as_bool());
  EXPECT_TRUE(o.at("is_syncing").as_bool());  // a fast sync alone counts as syncing
  EXPECT_FALSE(o.at("catch_up_mode").as_bool());
  EXPECT_FALSE(o.contains("catch_up_info"));
  EXPECT_TRUE(o.at("seed_healthy").as_bool());
  EXPECT_FALSE(o.at("fork_protection_active").as_bool());
  EXPECT_FALSE(o.contains("fork_protection_reason"));

  // Switched off so that `is_syncing` in the second answer can come from the catch-up mode alone.
  in.http_fast_sync_running = false;
  in.catch_up_mode = true;
  in.catch_up_info["active"] = true;
  // Filled by position, so a field added or moved inside ForkProtectionStatus shifts these values.
  // Halted and isolated differ on purpose, so that swapping them shows.
  in.fork_protection = {true, true, false, "Fork erkannt", 120, 3, "ok"};
  o = Obj(BuildMiningStatus(in));
  EXPECT_TRUE(o.at("is_syncing").as_bool());
  EXPECT_TRUE(o.at("catch_up_info").as_object().at("active").as_bool());
  EXPECT_EQ(o.at("fork_protection_reason").as_string(), "Fork erkannt");
  EXPECT_TRUE(o.at("fork_protection_halted").as_bool());
  EXPECT_FALSE(o.at("fork_protection_isolated").as_bool());
  EXPECT_EQ(o.at("fork_protection_fork_height").to_number<uint64_t>(), 120u);
  EXPECT_EQ(o.at("fork_protection_mismatch_count").to_number<int64_t>(), 3);
  EXPECT_EQ(o.at("fork_protection_last_repair_result").as_string(), "ok");
}

TEST(MiningStatusTest, KeysAscendWhileTheNodeStateKeepsItsFieldOrder) {
  MiningInputs in;
  in.node_state_json = node::SnapshotOf(node::kStateReady, "init", "m", util::WallTime{}).ToJson();
  // The encoded text is kept because the field order of the node state is checked on it directly.
  const std::string text = BuildMiningStatus(in);
  const json::object o = Obj(text);
  std::vector<std::string> keys;
  // A Boost.JSON object is walked in insertion order, so these are the keys in the order in which
  // they were parsed.
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_NE(text.find(R"("node_state":{"state":"READY","reason":"init","message":"m")"),
            std::string::npos)
      << text;
}

// ---- The routes over a real server and manager

class StatusRoutesTest : public node::testing::ManagerTest {
 protected:
  // Starts a server over the fixture's manager and keeps it in `server_`. A second call replaces
  // the first server, so references returned earlier become invalid. The listen check is an EXPECT
  // because an ASSERT cannot be used in a function that returns a value.
  TestServer& Server(StatusSources sources = {}) {
    ServerOptions o = testing::FastOptions();
    o.node_manager = &mgr();
    o.status_sources = std::move(sources);
    server_ = std::make_unique<TestServer>(std::move(o));
    EXPECT_TRUE(server_->listen.ok());
    return *server_;
  }
  // Belongs to the derived fixture, so it is destroyed before the members of ManagerTest.
  std::unique_ptr<TestServer> server_;
};

TEST_F(StatusRoutesTest, HealthAnswersStartingUntilReadyThenByTheChecks) {
  int skips = 0;
  StatusSources sources;
  // Captures `skips` by reference and is called again for later requests, so the test can change
  // the health answer below without starting a new server.
  sources.block_timing = [&] { return BlockTimingStats{0, skips}; };
  TestServer& s = Server(sources);

  Reply r = s.Get("/api/health");  // open: no credentials
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(Obj(r.body).at("status").as_string(), "starting");

  mgr().SetStartupReady();
  r = s.Get("/api/health");
  EXPECT_EQ(r.status, 200);
  json::object o = Obj(r.body);
  EXPECT_EQ(o.at("status").as_string(), "degraded");  // ready, but no node
  EXPECT_TRUE(o.at("checks").as_object().at("startup_ready").as_bool());

  ASSERT_NE(Create("a"), nullptr);
  o = Obj(s.Get("/api/health").body);
  EXPECT_EQ(o.at("status").as_string(), "healthy");
  EXPECT_EQ(o.at("checks").as_object().at("node_count").to_number<int64_t>(), 1);
  EXPECT_FALSE(o.at("checks").as_object().contains("timing_warning"));

  skips = 3;
  r = s.Get("/api/health");
  EXPECT_EQ(r.status, 200);  // degraded still answers 200
  o = Obj(r.body);
  EXPECT_EQ(o.at("status").as_string(), "degraded");
  EXPECT_EQ(o.at("checks").as_object().at("timing_warning").as_string(),
            "3 Leader-Skips in den letzten 30 Blocks");
}

TEST_F(StatusRoutesTest, StartupStatusIsTheManagersObject) {
  TestServer& s = Server();
  mgr().SetStartupProgress("restore", "Nodes werden geladen", 1, 3);
  mgr().SetHardwareHint(2, 12.5, 8, "mittel");
  const Reply r = s.Get("/api/startup/status");
  EXPECT_EQ(r.status, 200);
  // Compared as JSON values, where the order of the keys does not matter, so the route is free to
  // sort them.
  EXPECT_EQ(json::value(Obj(r.body)), json::value(mgr().GetStartupStatus()));
}

TEST_F(StatusRoutesTest, MiningStatusIsOpenAndReadsTheLocalChains) {
  // Set before the first Create, as in each test here that compares an answer with
  // MaxLocalChainHeight.
  loader_ = node::OpenAndLoadChain(&clock_);
  TestServer& s = Server();
  Reply r = s.Get("/api/mining/status");
  ASSERT_EQ(r.status, 200);
  json::object o = Obj(r.body);
  EXPECT_EQ(o.at("highest_block").to_number<uint64_t>(), 0u);
  EXPECT_EQ(o.at("slot_start").to_number<int64_t>(), 0);
  EXPECT_FALSE(o.at("is_mining").as_bool());
  EXPECT_TRUE(o.at("node_state").is_object());
  EXPECT_TRUE(o.at("round_active").is_bool());

  // A peer and a validator: both have a chain, but just the validator counts in `mining_nodes`,
  // hence 1 below.
  ASSERT_NE(Create("p", "peer", 0), nullptr);
  ASSERT_NE(Create("v", "validator", 1), nullptr);
  o = Obj(s.Get("/api/mining/status").body);
  // Read after the answer came back, so the comparison relies on no block being added in between.
  const uint64_t height = mgr().MaxLocalChainHeight();
  ASSERT_GE(height, 1u);
  EXPECT_EQ(o.at("highest_block").to_number<uint64_t>(), height);
  EXPECT_EQ(o.at("mining_nodes").to_number<int64_t>(), 1);
  EXPECT_TRUE(o.at("is_mining").as_bool());
  EXPECT_TRUE(o.at("is_bootstrap").as_bool());
  // Node "p" comes first in the list, and at equal heights the first node supplies the last block.
  const auto last = mgr().GetNode("p").value()->chain()->GetLastBlock();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(o.at("last_block_hash").as_string(), last->hash);
  EXPECT_GT(o.at("slot_start").to_number<int64_t>(), 0);
}

// Each session route is asked twice, without and with the key, so a 401 cannot come from a broken
// route.
TEST_F(StatusRoutesTest, SessionRoutesNeedASession) {
  TestServer& s = Server();
  for (const char* path : {"/api/system/status", "/api/system/vitals", "/api/mining/trend"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(s.Get(path).status, 401);
    EXPECT_EQ(s.Get(path, kKey).status, 200);
  }
  for (const char* path :
       {"/api/health", "/api/startup/status", "/api/sync/tip-progress", "/api/mining/status"}) {
    // Tests for "not 401" and not for 200, because the health probe answers 503 here: the start-up
    // was never marked ready.
    EXPECT_NE(s.Get(path).status, 401) << path;
  }
}

TEST_F(StatusRoutesTest, SystemStatusListsTheNodesAndTheLimit) {
  ASSERT_NE(Create("a"), nullptr);
  ASSERT_NE(Create("b", "peer", 1), nullptr);
  // The first argument comes back as `hw_recommended_nodes` and the last as `hw_cpu_category`.
  mgr().SetHardwareHint(3, 40.0, 4, "schnell");
  TestServer& s = Server();
  const json::object o = Obj(s.Get("/api/system/status", kKey).body);
  EXPECT_EQ(o.at("max_nodes").to_number<int64_t>(), 3);
  EXPECT_EQ(o.at("node_count").to_number<int64_t>(), 2);
  EXPECT_FALSE(o.at("light_mode").as_bool());
  ASSERT_EQ(o.at("nodes").as_array().size(), 2u);
  EXPECT_EQ(o.at("nodes").as_array()[0].as_object().at("name").as_string(), "a");
  EXPECT_TRUE(o.at("consensus").is_object());
  EXPECT_EQ(o.at("hw_recommended_nodes").to_number<int64_t>(), 3);
  EXPECT_EQ(o.at("hw_cpu_category").as_string(), "schnell");
  EXPECT_FALSE(o.contains("remote_node"));
}

// The switch compares the whole text with "1": "true" and a "1" with a space on either side leave
// it off, as do an empty and an unset variable.
TEST(SystemStatusTest, StressWalletSwitchNeedsExactlyOne) {
  const struct {
    std::optional<std::string> value;
    bool want;
  } cases[] = {{"1", true},   {"true", false}, {"0", false},         {" 1", false},
               {"1 ", false}, {"", false},     {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Declared before the router, so it is destroyed after it; the routes need `deps` to outlive
    // them.
    StatusRouteDeps deps;
    deps.version = "9.9.9";
    // Stands in for the process environment, so the test neither changes nor depends on real
    // variables. It holds `c` by reference, which is fine as the handler runs within the same pass
    // of the loop.
    deps.env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "ZOVUDUV_ALLOW_STRESS_WALLET_API") return c.value;
      return std::nullopt;
    };
    Router router;
    RegisterStatusRoutes(&router, deps);
    const Route* route = router.Find("/api/system/status").route;
    ASSERT_NE(route, nullptr);
    const Request req("GET", "/api/system/status", "/api/system/status", "", {}, "127.0.0.1");
    Response res;
    // Called directly, without a server, so the request needs no key.
    route->handler(req, res);
    const json::object o = Obj(res.body());
    EXPECT_EQ(o.at("stress_wallet_api_enabled").as_bool(), c.want);
    // Without a manager: a process without nodes.
    EXPECT_EQ(o.at("node_count").to_number<int64_t>(), 0);
    EXPECT_EQ(o.at("max_nodes").to_number<int64_t>(), 3);
    EXPECT_TRUE(o.at("nodes").as_array().empty());
    EXPECT_EQ(o.at("version").as_string(), "9.9.9");
  }
}

TEST_F(StatusRoutesTest, VitalsCountTheLocalNodes) {
  loader_ = node::OpenAndLoadChain(&clock_);
  ASSERT_NE(Create("a", "peer", 0), nullptr);
  ASSERT_NE(Create("v", "validator", 1), nullptr);
  TestServer& s = Server();
  const Reply r = s.Get("/api/system/vitals", kKey);
  ASSERT_EQ(r.status, 200);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test on
  // the raw text, where the field order is still visible.
  EXPECT_EQ(r.body.rfind(R"({"timestamp":")", 0), 0u) << r.body;  // a record: field order
  const json::object o = Obj(r.body);
  EXPECT_EQ(o.at("nodes").to_number<int64_t>(), 2);
  EXPECT_EQ(o.at("mining_nodes").to_number<int64_t>(), 1);
  EXPECT_EQ(o.at("chain_height").to_number<uint64_t>(), mgr().MaxLocalChainHeight());
  // Lower bounds, since the exact figures depend on what else runs in the process.
  EXPECT_GE(o.at("tasks").to_number<int64_t>(), 1);
  EXPECT_GE(o.at("ram_blocks").to_number<int64_t>(), 2);  // a genesis block per chain
  // Server() was given no sources, so the figures that come from VitalsSources read as zero or
  // "n/a".
  EXPECT_EQ(o.at("cpu_percent").to_number<double>(), 0);
  EXPECT_EQ(o.at("since_last_block").as_string(), "n/a");
}

TEST_F(StatusRoutesTest, TipProgressAndTrendWithoutTheirSources) {
  loader_ = node::OpenAndLoadChain(&clock_);
  ASSERT_NE(Create("a"), nullptr);
  TestServer& s = Server();
  json::object tip = Obj(s.Get("/api/sync/tip-progress").body);
  EXPECT_FALSE(tip.at("tip_synced").as_bool());
  const json::object& visual = tip.at("chain_visual").as_object();
  // Even without a source, the local tip is the manager's real height and not zero.
  EXPECT_EQ(visual.at("local_tip").to_number<uint64_t>(), mgr().MaxLocalChainHeight());
  for (const char* k : {"tip_sync_phase", "tip_sync_local", "last_fill_batch", "auto_heal_age_sec",
                        "repair_hint_de"}) {
    EXPECT_FALSE(tip.contains(k)) << k;
  }

  const json::object trend = Obj(s.Get("/api/mining/trend", kKey).body);
  EXPECT_EQ(trend.at("window_minutes").to_number<int64_t>(), 30);
  EXPECT_EQ(trend.at("total_rounds").to_number<int64_t>(), 0);
  // With no rounds at all the block rate is red, while the retry quote, with nothing retried, is
  // green. The overall level follows the worse of the two.
  EXPECT_EQ(trend.at("blockrate").as_object().at("level").as_string(), "red");
  EXPECT_EQ(trend.at("retry_quote").as_object().at("level").as_string(), "green");
  EXPECT_EQ(trend.at("no_peers_share").as_object().at("warning").to_number<double>(), 8);
  EXPECT_EQ(trend.at("overall").as_string(), "red");

  StatusSources sources;
  sources.tip_sync_progress = [] { return std::string(R"({"tip_synced":true})"); };
  // Stops the first server before the second one is built. From here on `s` refers to a destroyed
  // object and must not be used.
  server_.reset();
  TestServer& fed = Server(sources);
  // The record from the source goes out unchanged, with a newline added at the end.
  EXPECT_EQ(fed.Get("/api/sync/tip-progress").body, "{\"tip_synced\":true}\n");
}

}  // namespace
}  // namespace zovuduv::api
