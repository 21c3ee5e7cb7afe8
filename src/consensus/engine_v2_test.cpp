/*
 * Drives EngineV2 through its public methods and compares the results with values taken from
 * genesis snapshots, which are computed from a fixed list of names and a fixed seed and therefore
 * repeat on each run. Most cases follow the same path: install an epoch snapshot, set the chain
 * tip where it matters, prepare a slot, then feed events or proposals and read the state back. The
 * slot state comes out as a copy, so the tests hold earlier copies against later ones. The last
 * case runs several threads against one engine to check that its updates are not lost.
 */
#include "consensus/engine_v2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"

namespace zovuduv::consensus {
namespace {

using ::testing::ElementsAre;

// Gives one-character names in alphabetical order; n must stay at or below 26, or the characters
// run past "z".
std::vector<std::string> Letters(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(1, static_cast<char>('a' + i));
  return out;
}

// Twelve validators, seed "epoch:0": slot index 1 (height 41) is scheduled for "d" with the
// committee [d e g i]; committees have 4 seats.
std::shared_ptr<const core::EpochSnapshot> Twelve(uint64_t epoch = 2) {
  // An epoch spans 20 heights, so the default epoch 2 covers 40 to 59 and holds the height 41 used
  // below, while epoch 3 covers 60 to 79.
  return core::ComputeGenesisEpochSnapshot(Letters(12), "epoch:0", epoch);
}

TEST(EngineV2Test, QuorumBySize) {
  const struct {
    size_t committee;
    int64_t quorum;
  } cases[] = {{1, 1}, {2, 2}, {3, 2},  {4, 3},  {5, 3},  {6, 4},  {7, 4},
               {8, 5}, {9, 6}, {10, 6}, {12, 7}, {15, 9}, {20, 12}};
  // Each expected quorum is more than half of its committee, such as 4 of 7 or 6 of 10, so two
  // quorums of the same committee share at least one member.
  for (const auto& c : cases) EXPECT_EQ(V2QuorumRequired(c.committee), c.quorum) << c.committee;

  // The prepared slot carries the quorum of its committee.
  const struct {
    size_t validators;
    size_t committee;
    int64_t quorum;
  } slots[] = {{3, 3, 2}, {12, 4, 3}, {20, 6, 4}, {60, 20, 12}};
  // The quorum follows the committee, not the validator set: 12 validators give 4 seats and a
  // quorum of 3, whereas 3 validators all sit and need 2.
  for (const auto& c : slots) {
    std::vector<std::string> names;
    for (size_t i = 0; i < c.validators; ++i) names.push_back("n" + std::to_string(i));
    EngineV2 engine;
    engine.SetEpochSnapshot(core::ComputeGenesisEpochSnapshot(names, "q"));
    const auto slot = engine.PrepareSlot(5, 0);
    ASSERT_TRUE(slot.has_value()) << c.validators;
    EXPECT_EQ(slot->committee.size(), c.committee) << c.validators;
    EXPECT_EQ(slot->quorum_required, c.quorum) << c.validators;
  }
}

// Pins the numeric value of each phase as well as its name; 7 and -1 have no name and must reach
// the fallback text.
TEST(EngineV2Test, PhaseNames) {
  const struct {
    int value;
    const char* name;
  } cases[] = {{0, "IDLE"},   {1, "PROPOSE"}, {2, "ATTEST"},
               {3, "COMMIT"}, {7, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const auto& c : cases) {
    EXPECT_EQ(V2SlotPhaseName(static_cast<V2SlotPhase>(c.value)), c.name) << c.value;
  }
}

TEST(EngineV2Test, PrepareSlotNeedsASnapshot) {
  util::FakeClock clock;
  EngineV2 engine(&clock);
  EXPECT_EQ(engine.PrepareSlot(41, 0), std::nullopt);
  // The failed call must leave the default state behind, with no half-filled slot.
  EXPECT_EQ(engine.GetCurrentSlotState(), V2SlotState{});

  engine.SetEpochSnapshot(Twelve());
  // Moving the clock between construction and preparation lets the slot_start check tell the two
  // moments apart.
  clock.Advance(std::chrono::seconds(30));
  const auto slot = engine.PrepareSlot(41, 2);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->height, 41u);
  EXPECT_EQ(slot->slot_offset, 2u);
  EXPECT_EQ(slot->phase, V2SlotPhase::kPropose);
  EXPECT_EQ(slot->proposer, "f");
  EXPECT_EQ(slot->committee, *Twelve()->CommitteeForSlotOffset(41, 2));
  EXPECT_EQ(slot->quorum_required, 3);
  // Offset 2 means that two attempts came before it, so the proposers of offsets 0 and 1 are
  // listed as missed, in that order.
  EXPECT_THAT(slot->missed_proposers, ElementsAre("d", "e"));
  EXPECT_EQ(slot->slot_start, clock.Now());
  EXPECT_EQ(engine.GetCurrentSlotState(), *slot);

  // A snapshot without a schedule gives none and keeps the prepared slot.
  engine.SetEpochSnapshot(std::make_shared<const core::EpochSnapshot>());
  EXPECT_EQ(engine.PrepareSlot(42, 0), std::nullopt);
  EXPECT_EQ(engine.GetCurrentSlotState(), *slot);
}

TEST(EngineV2Test, SlotProgress) {
  EngineV2 engine;
  engine.SetEpochSnapshot(Twelve());
  // This copy is kept so that it can be compared after the engine's own state has moved on.
  const auto prepared = engine.PrepareSlot(41, 0);
  ASSERT_TRUE(prepared.has_value());
  ASSERT_EQ(prepared->quorum_required, 3);

  engine.AdvancePhase(V2SlotPhase::kAttest);
  engine.RecordProposal("hash-41");
  // Counting goes on past the quorum and keeps answering true.
  const bool answers[] = {engine.RecordAttestation(), engine.RecordAttestation(),
                          engine.RecordAttestation(), engine.RecordAttestation()};
  // A braced list is evaluated from left to right, so the answers stand in call order: counts 1
  // and 2 are below the quorum of 3, counts 3 and 4 are not.
  EXPECT_THAT(answers, ElementsAre(false, false, true, true));
  V2SlotState s = engine.GetCurrentSlotState();
  EXPECT_EQ(s.phase, V2SlotPhase::kAttest);
  EXPECT_TRUE(s.proposal_received);
  EXPECT_EQ(s.proposal_block_hash, "hash-41");
  EXPECT_EQ(s.received_attestations, 4);
  EXPECT_TRUE(s.quorum_reached);
  // The copy handed out before is not touched.
  EXPECT_EQ(prepared->received_attestations, 0);

  // No order is enforced; skipping goes idle.
  engine.AdvancePhase(V2SlotPhase::kPropose);
  engine.SkipSlot("no_final_block");
  s = engine.GetCurrentSlotState();
  EXPECT_TRUE(s.skipped);
  EXPECT_EQ(s.phase, V2SlotPhase::kIdle);

  // The next attempt replaces the slot wholesale.
  const auto retry = engine.PrepareSlot(41, 1);
  ASSERT_TRUE(retry.has_value());
  s = engine.GetCurrentSlotState();
  EXPECT_FALSE(s.skipped);
  EXPECT_FALSE(s.proposal_received);
  EXPECT_EQ(s.received_attestations, 0);
  EXPECT_EQ(s.proposer, "e");
  // Offset 1 passes over only the proposer of offset 0, which also shows that the list is built
  // anew for the retry.
  EXPECT_THAT(s.missed_proposers, ElementsAre("d"));
}

TEST(EngineV2Test, ValidateProposal) {
  const auto snap = Twelve();
  const std::vector<std::string> c0 = *snap->CommitteeForSlotOffset(41, 0);
  const std::vector<std::string> c2 = *snap->CommitteeForSlotOffset(41, 2);
  // Same members in another order, to show that the committee is compared as a sequence and not as
  // a set.
  std::vector<std::string> c2_reversed(c2.rbegin(), c2.rend());

  EngineV2 engine;
  EXPECT_EQ(engine.ValidateProposal(41, "h40", "f", c2).reason, "no_epoch_snapshot");
  engine.SetEpochSnapshot(snap);
  // The tip is at 40, so only a proposal for height 41 that builds on "h40" can fit.
  engine.UpdateChainState(40, "h40", util::WallTime(std::chrono::seconds(1700000000)), nullptr);
  // Preparing offset 2 ties height 41 to this one attempt; "d" with c0 would be right for offset 0
  // and is still refused in the table below.
  ASSERT_TRUE(engine.PrepareSlot(41, 2).has_value());

  const struct {
    const char* what;
    uint64_t height;
    std::string prev;
    std::string proposer;
    std::vector<std::string> committee;
    std::string reason;
  } cases[] = {
      {"prepared slot", 41, "h40", "f", c2, ""},
      {"height behind", 40, "h40", "f", c2, "wrong_height"},
      {"height ahead", 42, "h40", "f", c2, "wrong_height"},
      {"other tip", 41, "h39", "f", c2, "prevhash_mismatch"},
      {"offset-0 proposer", 41, "h40", "d", c0, "wrong_proposer"},
      {"committee reordered", 41, "h40", "f", c2_reversed, "committee_mismatch"},
      {"committee short", 41, "h40", "f", {c2.begin(), c2.end() - 1}, "committee_mismatch"},
  };
  for (const auto& c : cases) {
    const ProposalVerdict v = engine.ValidateProposal(c.height, c.prev, c.proposer, c.committee);
    EXPECT_EQ(v.reason, c.reason) << c.what;
    // An empty reason and acceptance must go together, so the two fields can't contradict each
    // other.
    EXPECT_EQ(v.accepted, c.reason.empty()) << c.what;
  }

  // The next height before its slot is prepared: any attempt 0..2n−1, matched exactly.
  engine.UpdateChainState(41, "h41", util::WallTime(std::chrono::seconds(1700000030)), nullptr);
  const uint64_t n = snap->validator_set.size();
  // With n = 12 the offsets are 0, 5, 15 and 23: both ends of the range and one value from each
  // round. The engine still holds the slot for height 41, so none of these can be matched against
  // a prepared slot.
  for (const uint64_t offset : {uint64_t{0}, uint64_t{5}, n + 3, 2 * n - 1}) {
    const std::string p = snap->ProposerForSlotOffset(42, offset);
    const auto committee = *snap->CommitteeForSlotOffset(42, offset);
    EXPECT_TRUE(engine.ValidateProposal(42, "h41", p, committee).accepted) << offset;
  }
  // Offsets 5 and 17 are one full round of 12 apart and so name the same proposer.
  const std::string p5 = snap->ProposerForSlotOffset(42, 5);
  const auto c5 = *snap->CommitteeForSlotOffset(42, 5);
  const auto c5n = *snap->CommitteeForSlotOffset(42, 5 + n);
  ASSERT_NE(c5, c5n);  // same proposer, a committee of its own
  std::vector<std::string> foreign = c5;
  foreign.back() = "zz";
  const struct {
    std::string proposer;
    std::vector<std::string> committee;
  } misses[] = {{p5, foreign}, {p5, {c5.rbegin(), c5.rend()}}, {"zz", c5}, {p5, {}}};
  // Each pair departs from the valid p5 and c5 in one way: a foreign last member, the reverse
  // order, an unknown proposer, no committee at all.
  for (const auto& m : misses) {
    EXPECT_EQ(engine.ValidateProposal(42, "h41", m.proposer, m.committee).reason,
              "no_matching_slot_offset")
        << m.proposer << " " << testing::PrintToString(m.committee);
  }
  // The proposer and committee are valid here, so the reason can only come from the previous hash.
  EXPECT_EQ(engine.ValidateProposal(42, "h40", p5, c5).reason, "prevhash_mismatch");
}

TEST(EngineV2Test, EpochAndChainState) {
  EngineV2 engine;
  EXPECT_TRUE(engine.NeedsNewEpoch(0));
  engine.SetEpochSnapshot(Twelve(3));
  const struct {
    uint64_t height;
    bool needs;
  } cases[] = {{59, true}, {60, false}, {79, false}, {80, true}, {0, true}};
  // The edges matter most: 60 and 79 still belong to epoch 3, while 59 and 80 do not. A height
  // below the epoch asks for a new snapshot just as one above it does.
  for (const auto& c : cases) EXPECT_EQ(engine.NeedsNewEpoch(c.height), c.needs) << c.height;

  // Clearing the snapshot keeps the epoch number but asks for a new snapshot.
  engine.SetEpochSnapshot(nullptr);
  EXPECT_EQ(engine.GetEpochSnapshot(), nullptr);
  // Height 65 lies inside epoch 3, so the answer is true only because the snapshot is gone.
  EXPECT_TRUE(engine.NeedsNewEpoch(65));
  EXPECT_EQ(engine.DiagnosticSnapshot().current_epoch, 3u);

  auto state = std::make_shared<const core::ValidatorState>();
  const util::WallTime t(std::chrono::seconds(1700000123));
  engine.UpdateChainState(64, "h64", t, state);
  EXPECT_EQ(engine.GetChainHeight(), 64u);
  EXPECT_EQ(engine.GetLastBlockHash(), "h64");
  EXPECT_EQ(engine.GetLastBlockTime(), t);
  // Comparing shared pointers compares addresses: the engine must return the very object it was
  // given, not an equal copy.
  EXPECT_EQ(engine.GetValidatorState(), state);

  engine.SetGlobalBootstrapValidators({"s1", "s2"});
  EXPECT_THAT(engine.GetGlobalBootstrapValidators(), ElementsAre("s1", "s2"));
}

TEST(EngineV2Test, LocalRoles) {
  EngineV2 engine;
  // The slot is filled by hand, since both role checks take it as an argument and need neither a
  // snapshot nor a prepared slot.
  V2SlotState slot;
  slot.proposer = "c";
  slot.committee = {"a", "c", "e"};
  EXPECT_FALSE(engine.IsLocalProposer(slot));
  EXPECT_EQ(engine.IsLocalInCommittee(slot), "");
  // The first local name in list order wins, not in committee order.
  engine.SetLocalValidatorNames({"x", "e", "a"});
  EXPECT_FALSE(engine.IsLocalProposer(slot));
  // "x" has no seat and is passed over; "e" comes next in the local list and wins, although "a"
  // sits first in the committee.
  EXPECT_EQ(engine.IsLocalInCommittee(slot), "e");
  engine.SetLocalValidatorNames({"c"});
  EXPECT_TRUE(engine.IsLocalProposer(slot));
  EXPECT_EQ(engine.IsLocalInCommittee(slot), "c");
}

TEST(EngineV2Test, Diagnostics) {
  EngineV2 engine;
  // Captures the engine by reference, so each call renders the state of that moment.
  const auto text = [&] {
    std::string out;
    util::json::Writer w(&out);
    engine.DiagnosticSnapshot().WriteJson(&w);
    return out;
  };
  // The text is compared byte for byte, which fixes the key order too. Without a snapshot the
  // three epoch_ keys are left out entirely, not written as empty values.
  EXPECT_EQ(text(), R"({"chain_height":0,"current_epoch":0,"last_block_hash":"","slot_attested":0,)"
                    R"("slot_committee":[],"slot_height":0,"slot_phase":"IDLE","slot_proposer":"",)"
                    R"("slot_quorum":0,"slot_quorum_ok":false,"slot_skipped":false})");

  const auto snap = core::ComputeGenesisEpochSnapshot(Letters(3), "epoch:0", 2);
  engine.SetEpochSnapshot(snap);
  engine.UpdateChainState(40, "h40", {}, nullptr);
  ASSERT_TRUE(engine.PrepareSlot(41, 0).has_value());
  // One vote against a quorum of 2 makes slot_attested 1 while slot_quorum_ok stays false.
  engine.RecordAttestation();
  EXPECT_EQ(text(), R"({"chain_height":40,"current_epoch":2,"epoch_hash":")" + snap->Hash() +
                        R"(","epoch_validator_count":3,"epoch_validators":["a","b","c"],)"
                        R"("last_block_hash":"h40","slot_attested":1,)"
                        R"("slot_committee":["a","b","c"],"slot_height":41,"slot_phase":)"
                        R"("PROPOSE","slot_proposer":")" +
                        snap->ProposerForHeight(41) +
                        R"(","slot_quorum":2,"slot_quorum_ok":false,"slot_skipped":false})");
}

TEST(EngineV2Test, ConcurrentCallersLoseNoUpdates) {
  EngineV2 engine;
  engine.SetEpochSnapshot(Twelve());
  // A failed ASSERT returns from the test, so it has to come before the threads start: destroying
  // a thread that was not joined ends the process.
  ASSERT_TRUE(engine.PrepareSlot(41, 0).has_value());
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Only this call is counted; the two reads after it put load on the same state, and their
        // results are dropped.
        engine.RecordAttestation();
        (void)engine.ValidateProposal(41, "", "d", {});
        (void)engine.DiagnosticSnapshot();
      }
    });
  }
  // The threads use the engine by reference, and the total is final only once all have ended: 4
  // times 500 is 2000, and a lost update would leave less.
  for (auto& t : threads) t.join();
  EXPECT_EQ(engine.GetCurrentSlotState().received_attestations, kThreads * kEach);
}

}  // namespace
}  // namespace zovuduv::consensus
