/*
 * Tests the state transition from single steps up to whole chains. The first tests feed hand-built
 * records and blocks to ApplyBlock and check counters, weights and boundaries. The later ones use
 * TestChain, which builds each block with ComputeNextValidatorStateHash and accepts it with
 * ApplyValidatorStateTransition, then replay, prune or snapshot that chain and compare the hashes.
 * Console output is captured where the printed reports are part of the contract.
 */
#include "core/validator_state/transition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/attestation/attestation.h"
#include "core/peer_registry/peer_registry.h"
#include "util/console.h"

namespace zovuduv::core {
namespace {

using ::testing::HasSubstr;

// The expected Hash() of a state with no records, height 0 and window start 0. BlockZeroOnNoState
// checks it beside the text being hashed, so a change to either shows up there.
constexpr std::string_view kEmptyStateHash =
    "2ff58fa812bb762c87e764bad3bfeda39bca8d8c8069af7bc8cc6befb42f154a";

// The payload goes through ToJSON so that ApplyBlock has to parse it as it would parse a real
// transaction. Tests that need a malformed one overwrite `data` afterwards.
Transaction AliveTx(const std::string& node) {
  Transaction tx;
  tx.type = std::string(kTxValidatorAlive);
  tx.data = ValidatorAliveData{.node_name = node, .version = "0.30.22"}.ToJSON();
  return tx;
}

// An empty offender yields a proof that parses but names nobody, which ApplyBlock skips. The
// transition reads only the offender's name, not the address.
Transaction ProofTx(const std::string& offender) {
  Transaction tx;
  tx.type = std::string(kTxEquivocationProof);
  EquivocationProofData p;
  p.offender_name = offender;
  p.offender_address = "zide-" + offender;
  tx.data = p.ToJSON();
  return tx;
}

// Without a miner the block credits no producer, so a test can observe the other steps on their
// own.
Block At(uint64_t index, std::string miner = "") {
  Block b;
  b.index = index;
  b.miner_name = std::move(miner);
  return b;
}

// A state at `height` holding one record, as a previous block left it.
ValidatorState With(uint64_t height, ValidatorRecord r, uint64_t epoch_start = 0) {
  ValidatorState s;
  s.height = height;
  // The next block rolls the window if it is 200 or more above this start, so tests at large
  // heights pass a start close to them to keep the counters.
  s.epoch_start = epoch_start;
  // The key is copied out first because the record it comes from is moved into the map in the same
  // call.
  std::string name = r.name;
  s.validators.emplace(std::move(name), std::move(r));
  return s;
}

ValidatorState Apply(const ValidatorState& s, const Block& b) { return ApplyBlock(&s, b); }

// For tests that already pass a state: StartingValidatorState then returns before it consults the
// lookup.
BlockLookup NoBlocks() {
  return [](uint64_t) { return std::optional<Block>(); };
}

// A null state and a block with no content must give the same result as an empty state at height
// 0.
TEST(ValidatorTransitionTest, BlockZeroOnNoState) {
  const ValidatorState s = ApplyBlock(nullptr, At(0));
  EXPECT_TRUE(s.validators.empty());
  EXPECT_EQ(s.HashText(), "vs|h0|e0|");
  EXPECT_EQ(s.Hash(), kEmptyStateHash);
}

TEST(ValidatorTransitionTest, InitialStateOfListedValidators) {
  // The repeated v2 must yield a single record, and the order of the input must not show in the
  // hash text, which lists v1 first.
  const std::vector<std::string> names = {"v2", "v1", "v2"};
  const ValidatorState s = InitialValidatorState(names);
  EXPECT_EQ(s.HashText(), "vs|h0|e0|v1:50:true:0:0:0:0:0:0:0:0:0|v2:50:true:0:0:0:0:0:0:0:0:0|");
  // The first block recomputes the weights from the counters.
  EXPECT_EQ(ApplyBlock(&s, At(1, "v1")).validators.at("v2").committee_weight, 50);
  // v1 produced the block, so one window block is added to the base: 50 + 1 = 51.
  EXPECT_EQ(ApplyBlock(&s, At(1, "v1")).validators.at("v1").committee_weight, 51);
}

TEST(ValidatorTransitionTest, WindowRollsBeforeTheBlockCounts) {
  const ValidatorRecord busy{.name = "p",
                             .is_active = true,
                             .window_blocks = 9,
                             .window_alive = 4,
                             .epoch_committee_slots = 6,
                             .epoch_attestations = 5};
  // Each case checks one side of the boundary. At 199 the window is still 0..199 and 9 blocks
  // become 10; at 200 it rolls first, so the 9 are dropped and the producer's block is the only
  // one left.
  const struct {
    uint64_t height;
    uint64_t epoch_start;  // before the block
    uint64_t want_start;
    uint64_t want_blocks;  // the block's own producer counts once after a roll
    uint64_t want_slots;
  } cases[] = {
      {199, 0, 0, 10, 6},
      {200, 0, 200, 1, 0},
      {399, 200, 200, 10, 6},
      // A gap of several windows lands on the window of the height itself.
      {1234, 200, 1200, 1, 0},
  };
  for (const auto& c : cases) {
    const ValidatorState s = Apply(With(c.height - 1, busy, c.epoch_start), At(c.height, "p"));
    const ValidatorRecord& r = s.validators.at("p");
    EXPECT_EQ(s.epoch_start, c.want_start) << c.height;
    EXPECT_EQ(r.window_blocks, c.want_blocks) << c.height;
    // A want_blocks of 1 marks the cases that rolled, where the earlier 4 liveness counts must be
    // gone as well.
    EXPECT_EQ(r.window_alive, c.want_blocks == 1 ? 0u : 4u) << c.height;
    EXPECT_EQ(r.epoch_committee_slots, c.want_slots) << c.height;
    // Slots and attestations are cleared together, so want_slots of 0 also tells that the 5
    // attestations are gone.
    EXPECT_EQ(r.epoch_attestations, c.want_slots == 0 ? 0u : 5u) << c.height;
  }
}

TEST(ValidatorTransitionTest, ProducerAndLiveness) {
  // An empty block earns its producer nothing, and does not create its record either.
  Block empty = At(10, "p");
  // The flag outweighs the miner's name: the producer step is skipped before GetOrCreate can add a
  // record.
  empty.is_empty = true;
  EXPECT_TRUE(ApplyBlock(nullptr, empty).validators.empty());

  ValidatorState s = ApplyBlock(nullptr, At(10, "p"));
  EXPECT_EQ(s.validators.at("p").window_blocks, 1u);
  EXPECT_EQ(s.validators.at("p").committee_weight, 51);

  Block alive = At(11);
  // q sends two liveness transactions in one block, and each one counts towards its window.
  alive.transactions = {AliveTx("p"), AliveTx("q"), AliveTx("q")};
  Transaction broken = AliveTx("r");
  // Cut-off JSON fails to parse, so the transaction is ignored without failing the block and no
  // record for r appears.
  broken.data = "{";
  alive.transactions.push_back(broken);
  s = ApplyBlock(&s, alive);
  EXPECT_EQ(s.validators.count("r"), 0u);
  EXPECT_EQ(s.validators.at("p").last_alive_height, 11u);
  EXPECT_EQ(s.validators.at("q").window_alive, 2u);
  // 50 + 2 liveness counts, with no produced blocks, gives 52.
  EXPECT_EQ(s.validators.at("q").committee_weight, 52);
}

TEST(ValidatorTransitionTest, SilenceAfterLivenessTurnsInactive) {
  // Silence is measured from height 100. The second record keeps last_alive_height at 0, which the
  // transition treats as no liveness yet rather than as silence since genesis.
  const ValidatorRecord seen{.name = "v", .is_active = true, .last_alive_height = 100};
  const ValidatorRecord never{.name = "n", .is_active = true};
  const struct {
    ValidatorRecord record;
    uint64_t height;
    bool active;
  } cases[] = {
      {seen, 600, true},    // 100 + 500 is not below 600
      {seen, 601, false},   // more than 500 blocks of silence
      {never, 5000, true},  // never sent one: kept active
  };
  for (const auto& c : cases) {
    // The window start is rounded down to a multiple of 200 (601 gives 600), so the block does not
    // roll the window.
    const ValidatorState s =
        Apply(With(c.height - 1, c.record, c.height - c.height % 200), At(c.height));
    const ValidatorRecord& r = s.validators.at(c.record.name);
    EXPECT_EQ(r.is_active, c.active) << c.record.name << "@" << c.height;
    // Neither record has window counts, so an active one weighs the bare 50. An inactive one
    // weighs 0, below the minimum of 1 that ComputeOnChainWeight can return.
    EXPECT_EQ(r.committee_weight, c.active ? 50 : 0) << c.record.name << "@" << c.height;
  }

  // A block it produces or a liveness transaction brings it back.
  ValidatorRecord asleep = seen;
  asleep.is_active = false;
  Block back = At(700);
  // The transaction sets last_alive_height to 700 before the silence check, and 700 + 500 is not
  // below 700, so the record stays active. One liveness count then makes the weight 51.
  back.transactions = {AliveTx("v")};
  const ValidatorState s = Apply(With(699, asleep, 600), back);
  EXPECT_TRUE(s.validators.at("v").is_active);
  EXPECT_EQ(s.validators.at("v").committee_weight, 51);
}

TEST(ValidatorTransitionTest, DisciplineFromCommitteesAndMissedProposals) {
  // Covers the floor at 0, the cap at 50 and repeated seats. At 49 a miss would give 51 and is cut
  // to 50; two missed seats give 10 + 2 + 2 = 14, and two attested ones 10 − 1 − 1 = 8.
  const struct {
    const char* what;
    int64_t discipline;
    int64_t streak;
    bool attested;
    int seats;  // times the name is listed on the committee
    int64_t want_discipline;
    int64_t want_streak;
    uint64_t want_slots;
    uint64_t want_attestations;
  } cases[] = {
      {"attest at 0 stays 0", 0, 3, true, 1, 0, 0, 1, 1},
      {"attest lowers by 1", 10, 0, true, 1, 9, 0, 1, 1},
      {"miss raises by 2", 10, 1, false, 1, 12, 2, 1, 0},
      {"miss at 49 caps at 50", 49, 0, false, 1, 50, 1, 1, 0},
      {"two seats count twice", 10, 0, false, 2, 14, 2, 2, 0},
      {"two attested seats", 10, 0, true, 2, 8, 0, 2, 2},
  };
  for (const auto& c : cases) {
    Block b = At(50);
    // Lists "m" once per seat, since the transition counts seats and not distinct names.
    b.attestation_committee.assign(c.seats, "m");
    b.attestation_committee.push_back("other");
    // "other" attests in each case, so a miss by "m" is judged against a list that is not empty.
    b.prev_block_attestations = {"other"};
    // One entry is enough for both seats, because attestations are looked up by name.
    if (c.attested) b.prev_block_attestations.push_back("m");
    // Block 50 is inside the window that starts at 0 and far below the anchor height, so neither
    // reset can disturb the expected values.
    const ValidatorState s = Apply(With(49, {.name = "m",
                                             .is_active = true,
                                             .discipline_score = c.discipline,
                                             .attest_miss_streak = c.streak}),
                                   b);
    const ValidatorRecord& r = s.validators.at("m");
    EXPECT_EQ(r.discipline_score, c.want_discipline) << c.what;
    EXPECT_EQ(r.attest_miss_streak, c.want_streak) << c.what;
    EXPECT_EQ(r.epoch_committee_slots, c.want_slots) << c.what;
    EXPECT_EQ(r.epoch_attestations, c.want_attestations) << c.what;
  }

  // Attestations without a committee list count nothing.
  Block no_committee = At(50);
  // The attester alone must not create a record: without a committee the whole step is skipped.
  no_committee.prev_block_attestations = {"m"};
  EXPECT_TRUE(ApplyBlock(nullptr, no_committee).validators.empty());

  // Missed proposers: +5 each listing, capped; names never seen before get active records.
  Block missed = At(50);
  // m is listed twice, so 42 + 5 = 47 and then 52, capped to 50. The empty name is skipped before
  // a record could be created for it.
  missed.missed_proposers = {"m", "", "new", "m"};
  const ValidatorState s =
      Apply(With(49, {.name = "m", .is_active = true, .discipline_score = 42}), missed);
  EXPECT_EQ(s.validators.at("m").discipline_score, 50);
  EXPECT_EQ(s.validators.at("new").discipline_score, 5);
  EXPECT_TRUE(s.validators.at("new").is_active);
  EXPECT_EQ(s.validators.count(""), 0u);
}

TEST(ValidatorTransitionTest, AnchorHeightResetsOnce) {
  // Each field the anchor reset clears starts non-zero, so a forgotten one would show.
  const ValidatorRecord strained{.name = "d",
                                 .is_active = true,
                                 .discipline_score = 30,
                                 .attest_miss_streak = 4,
                                 .epoch_committee_slots = 7,
                                 .epoch_attestations = 3};
  // One height on either side of the anchor proves that the reset neither comes early nor repeats
  // on the following block.
  const struct {
    uint64_t height;
    bool reset;
  } cases[] = {{20967, false}, {20968, true}, {20969, false}};
  for (const auto& c : cases) {
    // The window start keeps the window from rolling; the block's own miss counts after the
    // reset.
    Block b = At(c.height);
    b.attestation_committee = {"d"};
    const ValidatorState s = Apply(With(c.height - 1, strained, 20800), b);
    const ValidatorRecord& r = s.validators.at("d");
    // With the reset 30 becomes 0 and the miss adds 2; without it the miss gives 32. The streak
    // and slots follow the same pattern, 0 + 1 against 4 + 1 and 7 + 1.
    EXPECT_EQ(r.discipline_score, c.reset ? 2 : 32) << c.height;
    EXPECT_EQ(r.attest_miss_streak, c.reset ? 1 : 5) << c.height;
    EXPECT_EQ(r.epoch_committee_slots, c.reset ? 1u : 8u) << c.height;
    EXPECT_EQ(r.epoch_attestations, c.reset ? 0u : 3u) << c.height;
  }
}

// Checks the formula apart from ApplyBlock. The negative score in the last case is the way to
// reach the upper clamp: 50 + 160 = 210 is cut to 100, whereas the capped counters alone stop at
// 85.
TEST(ValidatorTransitionTest, OnChainWeight) {
  const struct {
    uint64_t alive, blocks;
    int64_t discipline;
    uint64_t height;
    int64_t want;
  } cases[] = {
      {20, 15, 50, 20968, 45},  // 20 + 15 + 50 − 40
      {0, 0, 30, 20968, 10},    // 50 − 40
      {20, 15, 50, 20967, 85},  // no penalty below the anchor
      {99, 99, 0, 20968, 85},   // window counters are capped
      {0, 0, 10, 30000, 30},    // 50 − 20
      {0, 0, -80, 30000, 100},  // never above 100
  };
  for (const auto& c : cases) {
    const ValidatorRecord r{.name = "w",
                            .window_blocks = c.blocks,
                            .window_alive = c.alive,
                            .discipline_score = c.discipline};
    EXPECT_EQ(ComputeOnChainWeight(r, c.height), c.want)
        << c.alive << "/" << c.blocks << "/" << c.discipline << "@" << c.height;
  }
}

TEST(ValidatorTransitionTest, EquivocationsExcludeForTenEpochs) {
  Block first = At(105);
  first.transactions = {ProofTx("x")};
  // Epoch 105 / 20 = 5, plus 10, excludes x until epoch 15.
  ValidatorState s = ApplyBlock(nullptr, first);
  EXPECT_EQ(s.validators.at("x").equivocation_count, 1);
  EXPECT_EQ(s.validators.at("x").excluded_until_epoch, 15u);

  Block second = At(300);
  second.transactions = {ProofTx("x")};
  // Height 300 also rolls the counting window, and the equivocation count must survive that. The
  // new end is 300 / 20 + 10 = 25, later than 15, so it replaces the old one.
  s = ApplyBlock(&s, second);
  EXPECT_EQ(s.validators.at("x").equivocation_count, 2);
  EXPECT_EQ(s.validators.at("x").excluded_until_epoch, 25u);

  // An exclusion never shrinks; proofs without an offender name or that do not parse count
  // nothing.
  ValidatorState later = With(40, {.name = "x", .is_active = true, .excluded_until_epoch = 90});
  Transaction broken = ProofTx("x");
  broken.data = "not json";
  Block third = At(41);
  // Only the first of the three proofs counts. It would end at 41 / 20 + 10 = 12, which the
  // maximum discards in favour of 90. The nameless proof must not add a record either, hence the
  // size of 1 below.
  third.transactions = {ProofTx("x"), ProofTx(""), broken};
  later = ApplyBlock(&later, third);
  EXPECT_EQ(later.validators.at("x").excluded_until_epoch, 90u);
  EXPECT_EQ(later.validators.at("x").equivocation_count, 1);
  EXPECT_EQ(later.validators.size(), 1u);
}

TEST(ValidatorTransitionTest, InputStateIsNotChanged) {
  const ValidatorState before = With(9, {.name = "p", .is_active = true});
  const ValidatorState copy = before;
  Block b = At(10, "p");
  b.missed_proposers = {"p"};
  // Together with the producer and the missed proposal, these make several steps write to the same
  // record, so a copy that shared its records with the input would be noticed.
  b.transactions = {AliveTx("p"), ProofTx("p")};
  (void)ApplyBlock(&before, b);
  EXPECT_EQ(before, copy);
}

// A small chain whose blocks exercise every step: rotating producers, committees with a
// missing attester, liveness, missed proposers, empty blocks and one equivocation. Builders
// set validator_state_hash before the block is final, as block production does.
class TestChain {
 public:
  // Builds and accepts block by block from no state at all. Block 0 starts from an empty state
  // that counts as verified, and since each step inherits that flag, the whole chain stays
  // verified.
  explicit TestChain(uint64_t length) {
    ChainValidatorState state;
    for (uint64_t h = 0; h < length; ++h) {
      Block b = Make(h);
      // Computed while the field is still empty and then stored. Acceptance must arrive at the
      // same value with the field filled in.
      b.validator_state_hash = ComputeNextValidatorStateHash(state, b, Lookup());
      auto step = ApplyValidatorStateTransition(state, b, Lookup());
      EXPECT_TRUE(step.ok()) << h;
      // EXPECT_TRUE does not stop a constructor, and step->next needs a result. Leaving early
      // keeps the chain short, which the size check in BuilderHashEqualsAcceptedHashWithoutReport
      // notices.
      if (!step.ok()) return;
      state = step->next;
      blocks_.push_back(std::move(b));
      // Pushed in step with blocks_, so the index into both vectors is the block's height.
      hashes_.push_back(step->computed_hash);
    }
    tip_ = state;
  }

  BlockLookup Lookup() const {
    // Captures `this`, so the chain must outlive the lookup. Heights not yet built give no block,
    // as a real store would for the future.
    return [this](uint64_t h) {
      return h < blocks_.size() ? std::optional<Block>(blocks_[h]) : std::nullopt;
    };
  }
  // A lookup that has lost everything below `first` (a pruned store).
  BlockLookup PrunedBelow(uint64_t first) const {
    return [this, first](uint64_t h) {
      return h >= first && h < blocks_.size() ? std::optional<Block>(blocks_[h]) : std::nullopt;
    };
  }
  const std::vector<Block>& blocks() const { return blocks_; }
  const std::vector<std::string>& hashes() const { return hashes_; }
  const ChainValidatorState& tip() const { return tip_; }

  // Depends on the height alone, so the same length gives the same chain in each test. Block 22,
  // for example, is produced by cy, reports dee as a missed proposer, and seats cy, dee and ana.
  static Block Make(uint64_t h) {
    static const std::vector<std::string> kNames = {"ana", "bo", "cy", "dee"};
    Block b = At(h, h == 0 ? "" : kNames[h % 4]);
    b.is_empty = h % 13 == 0;
    if (h % 7 == 0) b.transactions.push_back(AliveTx(kNames[(h / 7) % 4]));
    if (h % 11 == 0) b.missed_proposers = {kNames[(h + 1) % 4]};
    if (h == 150) b.transactions.push_back(ProofTx("cy"));
    // Block 0 has no predecessor to attest to, so it carries no committee.
    if (h > 0) {
      b.attestation_committee = {kNames[h % 4], kNames[(h + 1) % 4], kNames[(h + 2) % 4]};
      b.prev_block_attestations = {kNames[h % 4], kNames[(h + 1) % 4]};
      // The third seat attests only at multiples of 5; at other heights it is a miss, which keeps
      // discipline scores moving both ways.
      if (h % 5 == 0) b.prev_block_attestations.push_back(kNames[(h + 2) % 4]);
    }
    return b;
  }

 private:
  std::vector<Block> blocks_;
  std::vector<std::string> hashes_;
  ChainValidatorState tip_;
};

TEST(ValidatorTransitionTest, BuilderHashEqualsAcceptedHashWithoutReport) {
  // Must exist before the chain is built, because a mismatch would be printed during construction.
  util::ScopedConsoleCapture out;
  const TestChain chain(420);
  // Stops here if construction ended early, as the later checks index up to the last block.
  ASSERT_EQ(chain.blocks().size(), 420u);
  for (size_t h = 0; h < chain.blocks().size(); ++h) {
    EXPECT_EQ(chain.blocks()[h].validator_state_hash, chain.hashes()[h]) << h;
  }
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(chain.tip().verified);
  // Every step of the chain left a mark on the final records.
  const ValidatorState& s = *chain.tip().state;
  EXPECT_EQ(s.height, 419u);
  EXPECT_EQ(s.epoch_start, 400u);
  EXPECT_EQ(s.validators.at("cy").equivocation_count, 1);
  EXPECT_GT(s.validators.at("ana").window_blocks, 0u);
  // In the last block, 419, bo holds the third seat and does not attest, so its score is at least
  // 2.
  EXPECT_GT(s.validators.at("bo").discipline_score, 0);
}

TEST(ValidatorTransitionTest, MissingStateIsReplayedFromEarlierBlocks) {
  const TestChain chain(420);
  // A replay that does not reach back to genesis may lose history (here the equivocation at
  // 150 or the liveness before block 10) and then only reports the block's differing hash.
  const struct {
    uint64_t height;
    bool pruned;
    std::string line;
    bool verified;
    bool reports;
  } cases[] = {
      {150, false, "height=149 validators=4 replay=0..149", true, false},
      {200, false, "height=199 validators=4 replay=0..199", true, false},
      {201, false, "height=200 validators=4 replay=1..200", false, false},
      {419, false, "height=418 validators=4 replay=219..418", false, true},
      {150, true, "height=149 validators=4 replay=0..149", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.height << (c.pruned ? " pruned" : ""));
    const BlockLookup lookup = c.pruned ? chain.PrunedBelow(10) : chain.Lookup();
    const ChainValidatorState none;
    util::ScopedConsoleCapture out;
    const Block& b = chain.blocks()[c.height];
    const std::string predicted = ComputeNextValidatorStateHash(none, b, lookup);
    EXPECT_EQ(out.text(), "");  // the builder's replay is silent
    const auto step = ApplyValidatorStateTransition(none, b, lookup);
    // These heights are all below the anchor, so a differing hash is reported and the step still
    // succeeds.
    ASSERT_TRUE(step.ok());
    EXPECT_EQ(step->next.verified, c.verified);
    EXPECT_EQ(step->computed_hash, predicted);
    // The test's expectation of a report is tied to a real difference from the hash the chain
    // recorded.
    EXPECT_EQ(step->computed_hash == chain.hashes()[c.height], !c.reports);
    const std::string built = "[VALIDATOR-STATE] Genesis-State gebaut: " + c.line + "\n";
    if (c.reports) {
      // The rebuild line must come first, since the state is rebuilt before the block is compared.
      EXPECT_THAT(out.text(),
                  testing::StartsWith(built + "[VALIDATOR-STATE] WARNING: ValidatorStateHash-"));
    } else {
      EXPECT_EQ(out.text(), built);
    }
  }

  // The replay of a range alone, heights missing from the store skipped.
  const ValidatorState range = BuildGenesisValidatorState(chain.PrunedBelow(205), 201, 210);
  ValidatorState by_hand;
  // Matches the start derived from `first`: 200 × (201 / 200) = 200.
  by_hand.epoch_start = 200;
  for (uint64_t h = 205; h <= 210; ++h) by_hand = ApplyBlock(&by_hand, chain.blocks()[h]);
  EXPECT_EQ(range, by_hand);
  EXPECT_EQ(range.height, 210u);
}

TEST(ValidatorTransitionTest, CarriedHashIsCheckedFromTheAnchorHeight) {
  // Runs the same cases on the last height that only warns and the first that refuses.
  for (const uint64_t height : {uint64_t{20967}, uint64_t{20968}}) {
    const ValidatorState before = With(height - 1, {.name = "p", .is_active = true}, 20800);
    Block b = At(height, "p");
    // Computed while the block's field is empty. It stays valid for each case below because the
    // carried hash does not enter the state.
    const std::string right = ApplyBlock(&before, b).Hash();
    const struct {
      const char* what;
      std::string carried;
      bool verified;
      bool refused;
      std::string report;  // the start of the printed line, "" for none
    } cases[] = {
        {"right", right, true, false, ""},
        {"wrong", std::string(64, 'f'), true, height >= 20968,
         height >= 20968 ? "[VALIDATOR-STATE] REJECT" : "[VALIDATOR-STATE] WARNING"},
        {"missing", "", true, height >= 20968, height >= 20968 ? "[VALIDATOR-STATE] REJECT" : ""},
        // An unverified state only reports.
        {"wrong, unverified", std::string(64, 'f'), false, false,
         height >= 20968 ? "[VALIDATOR-STATE] REJECT" : "[VALIDATOR-STATE] WARNING"},
        {"missing, unverified", "", false, false, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << height << " " << c.what);
      b.validator_state_hash = c.carried;
      const ChainValidatorState current{std::make_shared<const ValidatorState>(before), c.verified};
      // A fresh capture per case keeps one report from leaking into the next check.
      util::ScopedConsoleCapture out;
      const auto step = ApplyValidatorStateTransition(current, b, NoBlocks());
      EXPECT_EQ(step.ok(), !c.refused);
      if (c.report.empty()) {
        EXPECT_EQ(out.text(), "");
      } else {
        EXPECT_THAT(out.text(), testing::StartsWith(c.report));
      }
      // The block is never written to; a refused block leaves the caller's state as it was.
      EXPECT_EQ(b.validator_state_hash, c.carried);
      EXPECT_EQ(*current.state, before);
      if (step.ok()) {
        EXPECT_EQ(step->computed_hash, right);
        // Acceptance must pass the flag on unchanged; a matching hash does not turn an unverified
        // state into a verified one.
        EXPECT_EQ(step->next.verified, c.verified);
      } else {
        // The height can be written out because 20967 refuses nothing. Unlike the printed line,
        // the error carries both hashes in full.
        EXPECT_EQ(step.error().message(), "ValidatorStateHash-Mismatch bei Block #20968: block=" +
                                              c.carried + " computed=" + right);
      }
    }
  }

  // The report's exact wording, with 16-character prefixes.
  const ValidatorState before = With(20967, {.name = "p", .is_active = true}, 20800);
  Block b = At(20968, "p");
  const std::string right = ApplyBlock(&before, b).Hash();
  // 20 characters, so the report has to cut it to the 16 expected below.
  b.validator_state_hash = "0123456789abcdef0123";
  util::ScopedConsoleCapture out;
  EXPECT_FALSE(ApplyValidatorStateTransition({std::make_shared<const ValidatorState>(before), true},
                                             b, NoBlocks())
                   .ok());
  EXPECT_EQ(out.text(),
            "[VALIDATOR-STATE] REJECT: ValidatorStateHash-Mismatch bei Block #20968! "
            "block=0123456789abcdef computed=" +
                right.substr(0, 16) + " (hash-anchored attestations aktiv)\n");
  // The same wrong hash on a block below the anchor: the step succeeds and the line changes to a
  // warning.
  b.index = 20000;
  util::ScopedConsoleCapture low;
  EXPECT_TRUE(ApplyValidatorStateTransition({std::make_shared<const ValidatorState>(With(
                                                 19999, {.name = "p", .is_active = true}, 19800)),
                                             true},
                                            b, NoBlocks())
                  .ok());
  EXPECT_THAT(low.text(), testing::StartsWith("[VALIDATOR-STATE] WARNING: ValidatorStateHash-"
                                              "Mismatch bei Block #20000! block=0123456789abcdef "
                                              "computed="));
}

TEST(ValidatorTransitionTest, RestartFromSnapshotAgreesWithNodeThatRanThroughout) {
  // The loop below ends with block 519, so 520 blocks are exactly what 300 steps after the
  // snapshot need.
  const TestChain chain(520);
  // Node A ran throughout; node B restarted at height 219 from a snapshot carrying the state
  // in its JSON form, checked against the block at that height.
  constexpr uint64_t kSnapshotHeight = 219;
  ChainValidatorState a{std::make_shared<const ValidatorState>(
                            BuildGenesisValidatorState(chain.Lookup(), 0, kSnapshotHeight)),
                        true};
  // A replay from block 0 must reproduce the accepted state before it can stand in for node A.
  ASSERT_EQ(a.state->Hash(), chain.hashes()[kSnapshotHeight]);
  // The round trip through JSON must keep each hashed field, or the snapshot check that follows
  // would fail.
  const auto loaded = ParseValidatorState(a.state->ToJSON());
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(CheckSnapshotValidatorState(*loaded, chain.blocks()[kSnapshotHeight]).ok());
  // Marked verified because the snapshot's hash matched its block, so B judges later blocks as
  // strictly as A does.
  ChainValidatorState b{std::make_shared<const ValidatorState>(*loaded), true};

  for (uint64_t h = kSnapshotHeight + 1; h < kSnapshotHeight + 301; ++h) {
    const Block& block = chain.blocks()[h];
    auto step_a = ApplyValidatorStateTransition(a, block, chain.Lookup());
    // B cannot reach blocks before the snapshot, and does not need to: its state is present, so no
    // replay takes place.
    auto step_b = ApplyValidatorStateTransition(b, block, chain.PrunedBelow(kSnapshotHeight));
    ASSERT_TRUE(step_a.ok() && step_b.ok()) << h;
    ASSERT_EQ(step_a->computed_hash, step_b->computed_hash) << h;
    // Agreement between A and B is not enough; both must also match the hash the builder put into
    // the block.
    ASSERT_EQ(step_a->computed_hash, block.validator_state_hash) << h;
    a = step_a->next;
    b = step_b->next;
  }

  // A node that could only replay the last 200 blocks has lost the equivocation at 150:
  // its state differs from the chain's, which is why such a state only reports.
  const auto replayed = StartingValidatorState({}, 400, chain.PrunedBelow(kSnapshotHeight), false);
  EXPECT_FALSE(replayed.verified);
  // The replay for height 400 ends with block 399, so it is compared with the hash recorded there.
  EXPECT_NE(replayed.state->Hash(), chain.hashes()[399]);
}

TEST(ValidatorTransitionTest, SnapshotStateMustMatchItsBlock) {
  const TestChain chain(30);
  // The state after block 20, matching the block it is checked against in both height and hash.
  const ValidatorState good = BuildGenesisValidatorState(chain.Lookup(), 0, 20);
  Block block = chain.blocks()[20];
  EXPECT_TRUE(CheckSnapshotValidatorState(good, block).ok());

  ValidatorState tampered = good;
  tampered.GetOrCreate("ana").discipline_score = 0;
  tampered.GetOrCreate("ana").excluded_until_epoch = 0;
  // A weight of 100 cannot come from a non-negative discipline score, where 85 is the most, so
  // this state is sure to differ from the good one.
  tampered.GetOrCreate("ana").committee_weight = 100;
  const auto refused = CheckSnapshotValidatorState(tampered, block);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(),
              HasSubstr("ValidatorState des Snapshots passt nicht zu Block #20"));

  // Of another height: refused even when the block carries no hash.
  block.validator_state_hash.clear();
  // With the field empty there is no hash to compare, so the matching height decides and even the
  // altered state is accepted.
  EXPECT_TRUE(CheckSnapshotValidatorState(tampered, block).ok());
  // The untouched state belongs to height 20 and is refused for block 21.
  EXPECT_FALSE(CheckSnapshotValidatorState(good, chain.blocks()[21]).ok());
  block.index = 21;
  EXPECT_FALSE(CheckSnapshotValidatorState(good, block).ok());
}

}  // namespace
}  // namespace zovuduv::core
