/*
 * Checks the ledger's slash, peer-report and pause operations against real managers, with no mocks
 * in between. The burn functions are tested alone first, then through signed reports from four
 * wallets that pass the quorum, window and cooldown rules, and last through copies of the whole
 * state. Most tests read the result from several places at once (bonds, balance, burned total,
 * history, console text), because a slash has to change some of them and leave the others as they
 * were.
 */
#include "core/ledger/ledger_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ledger/ledger_test_values.h"
#include "core/wallet/wallet.h"
#include "util/console.h"

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using core::testing::kZide;
const std::string kTarget = "zide00000000000000000000000000000000000000aa";

// Builds an active bond with end block 0 and no resolver, the form an untouched bond must still
// have. Tests compare whole records against it, so a change in any field shows up. The values are
// positional and follow the field order of BondRecord.
BondRecord Bond(std::string hash, std::string candidate, uint64_t amount) {
  return {"zide-bonder", std::move(candidate), amount, 1, std::move(hash), true, 0, ""};
}

std::vector<uint64_t> Amounts(const BondManager& m) {
  std::vector<uint64_t> out;
  for (const BondRecord& b : m.GetAllBonds()) out.push_back(b.amount);
  return out;
}

// Each row gives the bonds and balance before the slash, then the burn and what must be left. A
// bond's `active` flag depends on what remains of it, not on how much was cut.
TEST(EquivocationSlashTest, TakesBondsFirstThenTheBalanceUpToHalfAZide) {
  struct Case {
    std::string name;
    std::vector<uint64_t> bonds;
    uint64_t balance;
    uint64_t burned;
    std::vector<uint64_t> left;
    std::vector<bool> active;
    uint64_t balance_left;
  };
  // In "two small bonds" the first gives all 30,000,000 and the second the missing 20,000,000 of
  // its 40,000,000, so the balance keeps its 80,000,000. In "bonds short of the cap" the bond
  // gives 30,000,000 and the balance 20,000,000, leaving 60,000,000.
  const Case cases[] = {
      {"one large bond", {1'000'000'000}, 0, 50'000'000, {950'000'000}, {true}, 0},
      {"a bond falls below 5 ZIDE", {520'000'000}, 0, 50'000'000, {470'000'000}, {false}, 0},
      {"two small bonds",
       {30'000'000, 40'000'000},
       80'000'000,
       50'000'000,
       {0, 20'000'000},
       {false, false},
       80'000'000},
      {"bonds short of the cap", {30'000'000}, 80'000'000, 50'000'000, {0}, {false}, 60'000'000},
      {"balance below the cap", {}, 10'000'000, 10'000'000, {}, {}, 0},
      {"balance above the cap", {}, 80'000'000, 50'000'000, {}, {}, 30'000'000},
      {"nothing to take", {}, 0, 0, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerState s;
    // Starting above zero shows that the burn is added to the total and does not replace it.
    s.total_burned = 7;
    s.balances["offender"] = c.balance;
    s.balances["bystander"] = 123;
    // Added first, so it sits at index 0 of the list and the offender's bonds follow from index 1.
    s.bond_mgr.AddBond(Bond("other", "bystander", 900'000'000));
    for (size_t i = 0; i < c.bonds.size(); ++i) {
      s.bond_mgr.AddBond(Bond("b" + std::to_string(i), "offender", c.bonds[i]));
    }

    EXPECT_EQ(ExecuteEquivocationSlash(s, "offender", 4321), c.burned);
    EXPECT_EQ(s.total_burned, 7 + c.burned);
    EXPECT_EQ(s.BalanceOf("offender"), c.balance_left);
    EXPECT_EQ(s.BalanceOf("bystander"), 123u);
    const std::vector<BondRecord> all = s.bond_mgr.GetAllBonds();
    EXPECT_EQ(all[0], Bond("other", "bystander", 900'000'000));
    for (size_t i = 0; i < c.bonds.size(); ++i) {
      const BondRecord& b = all[i + 1];
      EXPECT_EQ(b.amount, c.left[i]);
      EXPECT_EQ(b.active, c.active[i]);
      // A bond that was cut but stays active keeps its empty end fields; only one that fell below
      // the floor gets the height and the reason.
      EXPECT_EQ(b.end_block, c.active[i] ? 0u : 4321u);
      EXPECT_EQ(b.resolved_by, c.active[i] ? "" : "slash");
    }
  }
}

TEST(EquivocationSlashTest, EndedBondsAndAMissingBalanceAreLeftAlone) {
  LedgerState s;
  s.bond_mgr.AddBond(Bond("old", "offender", 2'000'000'000));
  // Ending a bond keeps its record and amount, so the slash has to skip it by its state, although
  // 2,000,000,000 would cover the cap many times.
  ASSERT_TRUE(s.bond_mgr.RemoveBond("old", 5, kResolvedByUnbond));
  EXPECT_EQ(ExecuteEquivocationSlash(s, "offender", 10), 0u);
  EXPECT_EQ(s.bond_mgr.FindBondByTxHash("old")->amount, 2'000'000'000u);
  // BalanceOf returns 0 for a missing entry and a zero entry alike, so the map itself is asked.
  EXPECT_FALSE(s.balances.contains("offender")) << "no zero balance is made up";
}

TEST(ExecuteSlashTest, BurnsThePercentOfEveryBondAndPrintsTheLine) {
  LedgerState s;
  s.balances[kTarget] = 40 * kZide;
  s.bond_mgr.AddBond(Bond("ten", kTarget, 10 * kZide));
  s.bond_mgr.AddBond(Bond("six", kTarget, 6 * kZide));
  util::ScopedConsoleCapture out;

  // Half of 10 ZIDE and half of 6 ZIDE make 5 + 3 = 8 ZIDE. The two bonds land on either side of
  // the floor: 5 stays active, 3 ends.
  EXPECT_EQ(ExecuteSlash(s, kTarget, SlashPercent("integrity_fail"), 777), 8 * kZide);
  EXPECT_EQ(out.text(), "[SLASH] 800000000 ZIVI (8.00 ZIDE) von " + kTarget +
                            " geburned (50% von 1600000000 ZIVI gebondet)\n");
  EXPECT_EQ(s.total_burned, 8 * kZide);
  EXPECT_EQ(s.BalanceOf(kTarget), 40 * kZide) << "the balance is not touched";
  const BondRecord ten = *s.bond_mgr.FindBondByTxHash("ten");
  const BondRecord six = *s.bond_mgr.FindBondByTxHash("six");
  EXPECT_EQ(ten.amount, 5 * kZide);
  EXPECT_TRUE(ten.active) << "exactly 5 ZIDE is not below the floor";
  EXPECT_EQ(six.amount, 3 * kZide);
  EXPECT_FALSE(six.active);
  EXPECT_EQ(six.end_block, 777u);
  EXPECT_EQ(six.resolved_by, "slash");
}

TEST(ExecuteSlashTest, NothingToCutBurnsAndPrintsNothing) {
  const struct {
    int64_t percent;
    uint64_t bond;
  } cases[] = {{0, 10 * kZide}, {101, 10 * kZide}, {15, 0}, {5, 19}};
  // 0 and 101 lie just outside the valid percent range, 15 meets no bond at all, and 5% of 19 zivi
  // is 0.95, which rounds down to nothing.
  for (const auto& c : cases) {
    LedgerState s;
    if (c.bond != 0) s.bond_mgr.AddBond(Bond("b", kTarget, c.bond));
    util::ScopedConsoleCapture out;
    EXPECT_EQ(ExecuteSlash(s, kTarget, c.percent, 9), 0u) << c.percent;
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(s.total_burned, 0u);
  }
}

// Four validators that report `kTarget`.
class PeerReportLedgerTest : public ::testing::Test {
 protected:
  // The wallets are made once and shared by the suite, while the state and the console capture are
  // new for each test.
  static void SetUpTestSuite() {
    for (auto& w : wallets_) w = std::make_unique<Wallet>(*NewWallet());
  }
  static void TearDownTestSuite() {
    for (auto& w : wallets_) w.reset();
  }
  // Valid for 'A' to 'D' only; the letter is turned straight into an array index.
  static const Wallet& W(char name) { return *wallets_[name - 'A']; }

  // Signs with the reporter's own wallet, so the result passes verification until a test alters
  // it. The node name given here comes back as the validator name of the slash record.
  static Transaction Report(char reporter, std::string_view category,
                            const std::string& target = kTarget) {
    PeerReportData d;
    d.target = "node-target";
    d.target_address = target;
    d.category = std::string(category);
    d.observations = 10;
    return *CreatePeerReportTX(W(reporter), target, d, 1'700'000'000);
  }

  // Applies a freshly signed report to the fixture's state; the block number is the only clock, as
  // the timestamp is the same for every report.
  std::optional<Transaction> Process(char reporter, uint64_t block,
                                     std::string_view category = kReportMissedLeader) {
    return ProcessPeerReport(state_, Report(reporter, category), block);
  }

  LedgerState state_;
  util::ScopedConsoleCapture console_;

  static inline std::unique_ptr<Wallet> wallets_[4];
};

TEST_F(PeerReportLedgerTest, QuorumInsideTheWindowSlashesTheCategoryPercent) {
  state_.bond_mgr.AddBond(Bond("b", kTarget, 20 * kZide));
  EXPECT_EQ(Process('A', 100), std::nullopt);
  EXPECT_EQ(Process('B', 2000), std::nullopt);
  // A's report is 2881 blocks old here, which leaves only B and C. At 2990 B's report is 990
  // blocks old, so B, C and D make the quorum.
  EXPECT_EQ(Process('C', 2981), std::nullopt) << "A lies before the window at 2981";
  EXPECT_EQ(state_.total_burned, 0u);

  const std::optional<Transaction> slash = Process('D', 2990);
  ASSERT_TRUE(slash.has_value());
  // 15% of 20 ZIDE.
  EXPECT_EQ(state_.total_burned, 3 * kZide);
  EXPECT_EQ(state_.bond_mgr.FindBondByTxHash("b")->amount, 17 * kZide);

  std::vector<std::string> quorum = {W('B').address(), W('C').address(), W('D').address()};
  // The record lists its reporters in address order, which need not be the order in which the
  // wallets were made or reported.
  std::sort(quorum.begin(), quorum.end());
  const SlashData want{"missed_leader", "node-target", kTarget, 15, 3 * kZide, 3, quorum, 2990};
  EXPECT_EQ(slash->type, "slash");
  EXPECT_EQ(slash->from, "");
  EXPECT_EQ(slash->to, kTarget);
  EXPECT_EQ(slash->amount, 3 * kZide);
  EXPECT_EQ(slash->data, want.ToJSON());
  EXPECT_THAT(state_.peer_report_agg.GetSlashHistory(0), ElementsAre(want));
  // A's report is gone as well, although it was too old to count towards the quorum.
  EXPECT_EQ(state_.peer_report_agg.GetReportCount(kTarget), 0);
  EXPECT_EQ(state_.peer_report_agg.GetLastSlashBlock(kTarget), 2990u);
}

TEST_F(PeerReportLedgerTest, TheCooldownHoldsForTwoThousandEightHundredEightyBlocks) {
  state_.bond_mgr.AddBond(Bond("b", kTarget, 100 * kZide));
  for (char r : {'A', 'B'}) Process(r, 1000);
  ASSERT_TRUE(Process('C', 1000).has_value());

  // The first slash cleared the earlier reports, so A, B and C report anew and three is again a
  // full quorum. Only the cooldown can hold the slash back.
  for (char r : {'A', 'B'}) Process(r, 1000 + 2879);
  EXPECT_EQ(Process('C', 1000 + 2879), std::nullopt) << "quorum 2879 blocks after the slash";
  EXPECT_EQ(state_.peer_report_agg.GetReportCount(kTarget), 3) << "reports keep accumulating";
  // Block 3880 is exactly 2880 after the slash, the first height at which another may follow. D
  // joins the three waiting reports, hence the reporter count of 4 below.
  const std::optional<Transaction> second = Process('D', 1000 + 2880);
  ASSERT_TRUE(second.has_value());

  const std::vector<SlashData> history = state_.peer_report_agg.GetSlashHistory(0);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].block_height, 3880u) << "newest first";
  EXPECT_EQ(history[0].reporter_count, 4);
  EXPECT_EQ(history[1].block_height, 1000u);
  // The second cut is taken from what the first one left: 15% of 100 ZIDE is 15, then 15% of 85 is
  // 12.75.
  EXPECT_EQ(state_.total_burned, history[0].slashed_amount + history[1].slashed_amount);
}

// Takes the two bonds of the direct ExecuteSlash test through signed reports, to show that the
// category alone selects the percent.
TEST_F(PeerReportLedgerTest, IntegrityFailBurnsHalfOfEachBond) {
  state_.bond_mgr.AddBond(Bond("ten", kTarget, 10 * kZide));
  state_.bond_mgr.AddBond(Bond("six", kTarget, 6 * kZide));
  for (char r : {'A', 'B'}) Process(r, 50, kReportIntegrityFail);
  ASSERT_TRUE(Process('C', 50, kReportIntegrityFail).has_value());

  EXPECT_EQ(console_.text(), "[SLASH] 800000000 ZIVI (8.00 ZIDE) von " + kTarget +
                                 " geburned (50% von 1600000000 ZIVI gebondet)\n");
  EXPECT_EQ(Amounts(state_.bond_mgr), (std::vector<uint64_t>{5 * kZide, 3 * kZide}));
  EXPECT_TRUE(state_.bond_mgr.FindBondByTxHash("ten")->active);
  EXPECT_EQ(state_.bond_mgr.FindBondByTxHash("six")->resolved_by, "slash");
}

// Two categories each hold two reports, one short of a quorum. C completes only the offline one,
// which costs 5% of 100 ZIDE.
TEST_F(PeerReportLedgerTest, OneSlashClearsEveryCategoryOfTheTarget) {
  state_.bond_mgr.AddBond(Bond("b", kTarget, 100 * kZide));
  for (char r : {'A', 'B'}) Process(r, 70, kReportLatencyHigh);
  for (char r : {'A', 'B'}) Process(r, 71, kReportOffline);
  ASSERT_TRUE(Process('C', 72, kReportOffline).has_value());
  EXPECT_EQ(state_.total_burned, 5 * kZide);
  // This count is what proves the clearing: at block 73 the new cooldown alone would also stop C's
  // latency report.
  EXPECT_EQ(state_.peer_report_agg.GetReportCount(kTarget), 0);
  EXPECT_EQ(Process('C', 73, kReportLatencyHigh), std::nullopt);
  EXPECT_EQ(state_.total_burned, 5 * kZide);
}

// The quorum is reached but the burn is 0, so ProcessPeerReport leaves before it records anything.
TEST_F(PeerReportLedgerTest, ATargetWithoutBondsKeepsItsReportsAndNoCooldown) {
  for (char r : {'A', 'B', 'C'}) EXPECT_EQ(Process(r, 500), std::nullopt);
  EXPECT_EQ(state_.peer_report_agg.GetReportCount(kTarget), 3);
  EXPECT_EQ(state_.peer_report_agg.GetLastSlashBlock(kTarget), std::nullopt);
  EXPECT_THAT(state_.peer_report_agg.GetSlashHistory(0), IsEmpty());
  EXPECT_EQ(console_.text(), "");

  // Bonds arrive; the next report completes the standing quorum at once.
  state_.bond_mgr.AddBond(Bond("b", kTarget, 20 * kZide));
  // D is the fourth reporter; the first three still count because the fruitless quorum neither
  // cleared them nor started a cooldown.
  EXPECT_TRUE(Process('D', 501).has_value());
}

// Two valid reports stand, so a single wrongly counted one would complete the quorum and burn.
TEST_F(PeerReportLedgerTest, UnsignedOrForgedReportsAreNotCounted) {
  state_.bond_mgr.AddBond(Bond("b", kTarget, 20 * kZide));
  Process('A', 10);
  Process('B', 11);

  Transaction unsigned_report = Report('C', kReportMissedLeader);
  unsigned_report.signature.clear();
  unsigned_report.public_key.clear();
  // C's signed report, posing as D with the hash made to fit.
  Transaction forged = Report('C', kReportMissedLeader);
  forged.from = W('D').address();
  // With the hash recomputed, only the check of the signature and key against the sender can
  // reject this one.
  forged.hash = forged.CalculateHash();
  Transaction not_a_report = Report('C', kReportMissedLeader);
  // Fails at parsing, before its signature is looked at.
  not_a_report.data = "{";

  for (const Transaction* tx : {&unsigned_report, &forged, &not_a_report}) {
    EXPECT_EQ(ProcessPeerReport(state_, *tx, 12), std::nullopt);
  }
  EXPECT_EQ(state_.peer_report_agg.GetReportCount(kTarget), 2);
  EXPECT_EQ(state_.total_burned, 0u);

  Transaction transfer = Report('C', kReportMissedLeader);
  // Keeps a payload that parses, so the type check alone has to turn it away.
  transfer.type = std::string(kTxTransfer);
  EXPECT_EQ(ProcessPeerReport(state_, transfer, 12), std::nullopt) << "only peer_report counts";
  // C's genuine report still counts, so the rejected attempts in C's name left no trace.
  EXPECT_TRUE(Process('C', 12).has_value());
}

TEST(ProcessSlashTest, RecordsTheSlashWithoutTouchingBonds) {
  LedgerState s;
  s.bond_mgr.AddBond(Bond("b", kTarget, 20 * kZide));
  // Two standing reports give the recording something to clear.
  for (const char* r : {"x", "y"}) s.peer_report_agg.AddReport(kTarget, "offline", r, 100);
  const SlashData record{"offline", "node-t", kTarget, 5, 123, 3, {"x", "y", "z"}, 400};

  ProcessSlash(s, CreateSlashTX(kTarget, 123, record, 1));
  // Sent to the same target, so a wrongly accepted record would show as a second history entry.
  Transaction broken = CreateSlashTX(kTarget, 1, record, 1);
  broken.data = "not json";
  ProcessSlash(s, broken);
  // Goes to another address, where a wrongly recorded slash would show as its last slash block.
  Transaction report = CreateSlashTX("zide-other", 1, record, 1);
  report.type = std::string(kTxPeerReport);
  ProcessSlash(s, report);

  EXPECT_THAT(s.peer_report_agg.GetSlashHistory(0), ElementsAre(record));
  EXPECT_EQ(s.peer_report_agg.GetLastSlashBlock(kTarget), 400u);
  EXPECT_EQ(s.peer_report_agg.GetReportCount(kTarget), 0);
  EXPECT_EQ(s.peer_report_agg.GetLastSlashBlock("zide-other"), std::nullopt);
  EXPECT_EQ(s.bond_mgr.GetBondedForBalance(kTarget), 20 * kZide);
  // The record claims 123 zivi, yet the total stays 0: counting the burn is the task of
  // ExecuteSlash, not of recording.
  EXPECT_EQ(s.total_burned, 0u);
}

TEST(LedgerPauseTest, AppliesToTheStatesMaps) {
  // The transaction has neither sender nor signature; the pause is applied from its type and
  // payload alone.
  LedgerState s;
  Transaction tx;
  tx.type = std::string(kTxValidatorPause);
  tx.data = R"({"node_name":"v1","action":"start","duration_blocks":720})";
  ASSERT_TRUE(ApplyValidatorPauseFromTx(s, tx, 1000).ok());
  EXPECT_EQ(s.validator_pause_start, (PauseMap{{"v1", 1000}}));
  // The last covered height is 1000 + 720.
  EXPECT_EQ(s.validator_pause_end, (PauseMap{{"v1", 1720}}));
  // One block over the maximum; the refusal must leave the running pause as it was.
  tx.data = R"({"node_name":"v1","action":"start","duration_blocks":721})";
  const util::Result<> refused = ApplyValidatorPauseFromTx(s, tx, 1001);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "duration_blocks > max (720)");
  EXPECT_EQ(s.validator_pause_end.at("v1"), 1720u);
}

// Changes bonds, reports and the registry in place after the copy, since a record shared between
// the two states would show in the copy too.
TEST(LedgerStateTest, ACopyIsUnchangedBySlashesOfTheOriginal) {
  LedgerState original;
  original.balances["offender"] = 80'000'000;
  original.bond_mgr.AddBond(Bond("b1", "offender", 520'000'000));
  original.bond_mgr.AddBond(Bond("b2", kTarget, 10 * kZide));
  for (const char* r : {"x", "y"}) original.peer_report_agg.AddReport(kTarget, "offline", r, 5);
  ASSERT_TRUE(original.peer_registry.Register({.validator_address = "v", .active = true}).ok());
  // Taken after the setup and before the first change, as the chain does ahead of a block.
  const LedgerState before = original;

  util::ScopedConsoleCapture quiet;
  ExecuteEquivocationSlash(original, "offender", 50);
  ExecuteSlash(original, kTarget, 50, 51);
  original.bond_mgr.RemoveBond("b2", 52, kResolvedByUnbond);
  // An empty record is enough here: what matters is that the reports are cleared and a last slash
  // block is set.
  original.peer_report_agg.RecordSlash(kTarget, 53, {});
  original.peer_registry.Deregister("v", 54);

  EXPECT_EQ(before.BalanceOf("offender"), 80'000'000u);
  EXPECT_EQ(before.total_burned, 0u);
  EXPECT_EQ(before.bond_mgr.GetAllBonds(),
            (std::vector<BondRecord>{Bond("b1", "offender", 520'000'000),
                                     Bond("b2", kTarget, 10 * kZide)}));
  EXPECT_EQ(before.peer_report_agg.GetReportCount(kTarget), 2);
  EXPECT_TRUE(before.peer_registry.IsRegistered("v"));

  // A rollback by assignment brings every record back.
  original = before;
  EXPECT_EQ(original.bond_mgr.GetAllBonds(), before.bond_mgr.GetAllBonds());
  EXPECT_EQ(original.BalanceOf("offender"), 80'000'000u);
  EXPECT_TRUE(original.peer_registry.IsRegistered("v"));
  // The slash at 53 is forgotten as well, so no cooldown from the undone blocks survives the
  // rollback.
  EXPECT_EQ(original.peer_report_agg.GetLastSlashBlock(kTarget), std::nullopt);
}

}  // namespace
}  // namespace zovuduv::core
