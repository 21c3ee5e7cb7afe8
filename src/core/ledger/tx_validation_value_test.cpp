// Block rules of the kinds that move coins or concern validators.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/attestation/attestation.h"
#include "core/ledger/tx_rules.h"
#include "core/ledger/tx_validation_test_support.h"
#include "util/console.h"

namespace zovuduv::core::testing {
namespace {

using ::testing::HasSubstr;

// Runs blocks through validation against a hand-built ledger and pins three outcomes: the exact
// refusal text, the warnings a passing block prints, and the balances its trial run leaves. A test
// first sets up ledger_, and chain_ where the chain's age or miners matter, then goes through Run,
// Warnings or the trial balance checks. That state is shared by the checks within one test, so a
// later step sees what an earlier one set, and the order of statements matters. The cases separate
// faults that refuse a block from shortfalls that are merely logged and move no coins.
class TxValueRulesTest : public TxRulesTest {
 protected:
  // Each case: a ledger set-up, a block and the expected text ("ok" when it passes).
  struct Case {
    std::string name;
    std::vector<Transaction> txs;
    std::string want;  // Expected() form with %s for the hash of txs[culprit]
    // Picks the transaction whose hash goes into the expected text. It must be a valid position in
    // txs when want is an error, even if the text has no %s.
    size_t culprit = 0;
  };
  // Cases are not isolated from each other: all of them meet the ledger and chain as they stand at
  // the call. index is the height the block is validated at, so rules about age or waiting periods
  // need it passed explicitly.
  void Run(const std::vector<Case>& cases, uint64_t index = 0) {
    for (const Case& c : cases) {
      // All cases share the one EXPECT_EQ below, so without the trace a failure would not tell
      // which case broke.
      SCOPED_TRACE(c.name);
      // The hash is looked up only when an error is expected; an "ok" case never touches
      // txs[culprit].
      EXPECT_EQ(Text(ValidateAt(index, c.txs)),
                c.want == "ok" ? "ok" : Expected(index, c.want, c.txs[c.culprit].hash));
    }
  }
  // The capture must exist before the validation runs, or the output would be missed. The block
  // has to pass, since a warning is not a refusal. All captured text is returned, so comparing it
  // with EXPECT_EQ also proves that nothing else was printed, and "" means a silent pass.
  std::string Warnings(const std::vector<Transaction>& txs, uint64_t index = 0) {
    util::ScopedConsoleCapture capture;
    EXPECT_EQ(Text(ValidateAt(index, txs)), "ok");
    return capture.text();
  }
  // The log lines shorten hashes and addresses to 16 characters; a shorter string comes back
  // whole.
  static std::string S(const std::string& s) { return s.substr(0, 16); }
};

TEST_F(TxValueRulesTest, OverdrawnTransferMovesNothing) {
  ledger_.balances[alice().address()] = 10 * kZide;
  // Amount and fee count together: 20 + 1 = 21 kZide, which is the 2100000000 in the warning,
  // against 10 kZide or 1000000000.
  const Transaction overdrawn = Signed(alice(), kTxTransfer, bob().address(), 20 * kZide, kZide);
  EXPECT_EQ(Warnings({overdrawn}),
            "[Blockchain] WARN Block #0: TX " + S(overdrawn.hash) + " von " + S(alice().address()) +
                ": ungenuegend Guthaben (hat 1000000000, braucht 2100000000 — State-Divergenz "
                "toleriert)\n");
  // Neither debited nor credited: the recipient cannot spend coins the sender never had.
  ExpectTrialBalance({overdrawn}, alice(), 10 * kZide);
  // The probe is tiny next to the 20 kZide of the transfer, so even a partial credit to the
  // recipient would show.
  EXPECT_FALSE(TrialBalanceAtLeast({overdrawn}, bob(), 100'000));

  const Transaction funded = Signed(alice(), kTxTransfer, bob().address(), 4 * kZide, kZide);
  // 10 - 4 - 1 = 5 kZide stay with the sender, while the recipient gains the 4 without the fee.
  ExpectTrialBalance({funded}, alice(), 5 * kZide);
  ExpectTrialBalance({funded}, bob(), 4 * kZide);
}

TEST_F(TxValueRulesTest, SecondTransferSeesTheBalanceLeftByTheFirst) {
  ledger_.balances[alice().address()] = 10 * kZide;
  const Transaction first = Signed(alice(), kTxTransfer, bob().address(), 6 * kZide, 0);
  const Transaction second = Signed(alice(), kTxTransfer, bob().address(), 6 * kZide, 0);
  // Either transfer alone is covered by 10 kZide. The first leaves 10 - 6 = 4, so the second is
  // measured against 400000000 and falls short; checking both against the opening balance would
  // miss this.
  EXPECT_THAT(Warnings({first, second}),
              HasSubstr("TX " + S(second.hash) + " von " + S(alice().address()) +
                        ": ungenuegend Guthaben (hat 400000000, braucht 600000000"));
}

TEST_F(TxValueRulesTest, StakeShortfallTakesNothing) {
  ledger_.balances[alice().address()] = kZide;
  // The stake asks for 2 kZide with 1 in hand. Its warning carries no amounts, unlike the one for
  // a transfer.
  const Transaction stake = Signed(alice(), kTxStake, "", 2 * kZide, 0);
  EXPECT_EQ(Warnings({stake}), "[Blockchain] WARN Block #0: Stake-TX " + S(stake.hash) + " von " +
                                   S(alice().address()) +
                                   ": ungenuegend Guthaben (State-Divergenz toleriert)\n");
  ExpectTrialBalance({stake}, alice(), kZide);
  // The fee plays no part; the amount is taken.
  ExpectTrialBalance({Signed(alice(), kTxStake, "", kZide / 2, 5 * kZide)}, alice(), kZide / 2);
}

TEST_F(TxValueRulesTest, BondRules) {
  // Ample funds keep the shortfall warning out of the way, so each refusal below comes from the
  // bond rule its case names.
  ledger_.balances[alice().address()] = 100 * kZide;
  const std::string to = bob().address();
  // The minimum amount is inclusive: 1000000000 passes and one unit less is refused. The fee may
  // be 0 or at least 200000000; everything tried in between, 1 as well as 150000000, is refused,
  // so zero is a special case and not the low end of a range.
  Run({
      {"below the minimum",
       {Signed(alice(), kTxBond, to, 999'999'999, 0)},
       "Bond-TX %s: Betrag unter Minimum (999999999 < 1000000000 ZIVI)"},
      {"minimum with fee 0", {Signed(alice(), kTxBond, to, 1'000'000'000, 0)}, "ok"},
      {"fee 150,000,000",
       {Signed(alice(), kTxBond, to, 1'000'000'000, 150'000'000)},
       "Bond-TX %s: Fee zu niedrig (150000000 < 200000000 ZIVI)"},
      {"fee 1",
       {Signed(alice(), kTxBond, to, 1'000'000'000, 1)},
       "Bond-TX %s: Fee zu niedrig (1 < 200000000 ZIVI)"},
      {"fee 200,000,000", {Signed(alice(), kTxBond, to, 1'000'000'000, 200'000'000)}, "ok"},
      {"to itself",
       {Signed(alice(), kTxBond, alice().address(), 1'000'000'000, 0)},
       "Bond-TX %s: Selbst-Bond nicht erlaubt"},
  });
  // Here the fee is taken along with the amount, unlike for a stake: 100 - 10 - 2 = 88 kZide.
  ExpectTrialBalance({Signed(alice(), kTxBond, to, 10 * kZide, 2 * kZide)}, alice(), 88 * kZide);
}

TEST_F(TxValueRulesTest, UnfundedBondWarnsAndTakesNothing) {
  ledger_.balances[alice().address()] = 5 * kZide;
  // The bond needs 10 + 2 = 12 kZide and finds 5. The block still passes, but neither amount nor
  // fee is taken.
  const Transaction bond = Signed(alice(), kTxBond, bob().address(), 10 * kZide, 2 * kZide);
  EXPECT_EQ(Warnings({bond}), "[Blockchain] WARN Block #0: Bond-TX " + S(bond.hash) + " von " +
                                  S(alice().address()) +
                                  ": ungenuegend Guthaben (hat 500000000, braucht 1200000000 — "
                                  "State-Divergenz toleriert)\n");
  ExpectTrialBalance({bond}, alice(), 5 * kZide);
}

TEST_F(TxValueRulesTest, BondToAWellFundedCandidateOnlyWarns) {
  ledger_.balances[alice().address()] = 100 * kZide;
  ledger_.balances[bob().address()] = 10 * kZide;
  // The values are, in order, bonder, candidate, amount, start block, the reference an unbond
  // names, and whether the bond is active. The list is positional, so a new field in the middle
  // would silently shift the rest if the types still fit.
  ledger_.bond_mgr.AddBond({carol().address(), bob().address(), 40 * kZide, 1, "b0", true, 0, ""});
  // Bob owns 10 kZide and has 40 bonded to him, together exactly the 5000000000 minimum. The
  // comparison includes equality, so a further bond is reported as a duplicate but not refused.
  const Transaction bond = Signed(alice(), kTxBond, bob().address(), 10 * kZide, 0);
  EXPECT_EQ(Warnings({bond}), "[Blockchain] WARN Block #0: Bond-TX " + S(bond.hash) +
                                  ": Kandidat " + S(bob().address()) +
                                  " hat bereits ausreichend EffectiveBalance (1000000000 own + "
                                  "4000000000 bonded >= 5000000000 min) — Duplikat-Bond\n");
  // One unit less gives 4999999999, just under the minimum, and the same bond passes in silence.
  ledger_.balances[bob().address()] = 10 * kZide - 1;
  EXPECT_EQ(Warnings({Signed(alice(), kTxBond, bob().address(), 10 * kZide, 0)}), "");
}

TEST_F(TxValueRulesTest, UnbondRules) {
  ledger_.bond_mgr.AddBond(
      {alice().address(), bob().address(), 20 * kZide, 10, "bond-1", true, 0, ""});
  // This bond exists but is inactive; the rules give it the same answer as a reference that was
  // never recorded.
  ledger_.bond_mgr.AddBond(
      {alice().address(), bob().address(), 20 * kZide, 10, "bond-2", false, 50, "unbond"});
  // The bond starts at block 10 and must stand for 2000 blocks, so block 2010 is the first at
  // which it can be released.
  const uint64_t due = 10 + 2000;
  // All these cases run at the due block, so the waiting period cannot be what refuses them.
  Run(
      {
          {"period over", {Signed(alice(), kTxUnbond, "", 0, 0, "bond-1")}, "ok"},
          {"empty reference",
           {Signed(alice(), kTxUnbond, "", 0, 0)},
           "Unbond-TX %s: fehlende Bond-TX-Referenz"},
          {"unknown bond",
           {Signed(alice(), kTxUnbond, "", 0, 0, "bond-9")},
           "Unbond-TX %s: Bond bond-9 nicht gefunden oder inaktiv"},
          {"ended bond",
           {Signed(alice(), kTxUnbond, "", 0, 0, "bond-2")},
           "Unbond-TX %s: Bond bond-2 nicht gefunden oder inaktiv"},
          {"not the bonder",
           {Signed(bob(), kTxUnbond, "", 0, 0, "bond-1")},
           "Unbond-TX %s: nur Bonder darf aufloesen"},
      },
      due);
  // At block 2009 the bond has stood for 2009 - 10 = 1999 blocks, one short of the period.
  Run({{"one block early",
        {Signed(alice(), kTxUnbond, "", 0, 0, "bond-1")},
        "Unbond-TX %s: Unbonding-Periode nicht abgelaufen (1999/2000 Bloecke)"}},
      due - 1);
  // A state whose bond starts above the block counts no time, instead of wrapping around.
  Run({{"start above the block",
        {Signed(alice(), kTxUnbond, "", 0, 0, "bond-1")},
        "Unbond-TX %s: Unbonding-Periode nicht abgelaufen (0/2000 Bloecke)"}},
      5);
}

TEST_F(TxValueRulesTest, AutoUnbondCreditsTheBonderOnce) {
  ledger_.bond_mgr.AddBond(
      {alice().address(), bob().address(), 30 * kZide, 1, "bond-1", true, 0, ""});
  // The candidate signs, yet the coins go back to the bonder.
  const Transaction first = Signed(bob(), kTxAutoUnbond, "", 0, 0, "bond-1");
  const Transaction second = Signed(bob(), kTxAutoUnbond, "", 0, 0, "bond-1");
  // Alice starts without a balance here, so the 30 kZide can come only from the bond.
  ExpectTrialBalance({first}, alice(), 30 * kZide);
  // Two releases of the same bond in one block still give 30 kZide, not 60; the trial run has to
  // remember which bonds it has already paid out.
  ExpectTrialBalance({first, second}, alice(), 30 * kZide);

  // Bob has no balance in this test, so a fee of 1 is already uncovered. For this kind that
  // refuses the block, whereas an unfunded transfer is just warned about.
  Run({
      {"not the candidate",
       {Signed(carol(), kTxAutoUnbond, "", 0, 0, "bond-1")},
       "AutoUnbond-TX %s: nur Candidate darf Auto-Unbond ausloesen"},
      {"fee not covered",
       {Signed(bob(), kTxAutoUnbond, "", 0, 1, "bond-1")},
       "AutoUnbond-TX %s: Candidate hat nicht genug Balance fuer Fee"},
      {"empty reference",
       {Signed(bob(), kTxAutoUnbond, "", 0, 0)},
       "AutoUnbond-TX %s: fehlende Bond-TX-Referenz"},
      {"unknown bond",
       {Signed(bob(), kTxAutoUnbond, "", 0, 0, "bond-7")},
       "AutoUnbond-TX %s: Bond bond-7 nicht gefunden oder inaktiv"},
  });
}

TEST_F(TxValueRulesTest, AutoUnbondAfterUnbondInOneBlockDoesNotCreditTwice) {
  // The unbond itself leaves the trial balances alone; the auto_unbond after it must not
  // credit a bond the block already released.
  ledger_.bond_mgr.AddBond(
      {alice().address(), bob().address(), 30 * kZide, 1, "bond-1", true, 0, ""});
  // Height 5000 is well past the bond's start at 1 plus 2000 blocks, so the unbond in front is
  // due. Alice has no other coins, and staying below 100000 shows that the 30 kZide were not
  // credited.
  EXPECT_FALSE(TrialBalanceAtLeast({Signed(alice(), kTxUnbond, "", 0, 0, "bond-1"),
                                    Signed(bob(), kTxAutoUnbond, "", 0, 0, "bond-1")},
                                   alice(), 100'000, 5000));
}

TEST_F(TxValueRulesTest, PayoutsAreBoundedByThePool) {
  ledger_.bodrr_pool_zivi = 1000;
  Transaction lower = Payout(alice().address(), 5);
  lower.data = "bodrr_payout";
  // The hash is recomputed after the edit so that it matches the changed content and the marker is
  // the one thing wrong.
  lower.hash = lower.CalculateHash();
  Transaction with_fee = Unsigned(kTxBodrrPayout, alice().address(), 5, 1, "BODRR_PAYOUT");
  Transaction with_from = Payout(alice().address(), 5);
  with_from.from = bob().address();
  with_from.hash = with_from.CalculateHash();
  // The pool limits the sum over the block, not the single payout: 600 + 400 = 1000 uses it up
  // exactly, and 600 + 401 = 1001 is refused although each part would fit. The fault belongs to
  // the block as a whole, so its text names no transaction.
  Run({
      {"marker in lower case",
       {lower},
       "BODRR-TX %s: ungueltiger Marker (erwartet \"BODRR_PAYOUT\")"},
      {"fee", {with_fee}, "BODRR-TX %s: Fee muss 0 sein"},
      {"sender", {with_from}, "BODRR-TX %s: From muss leer sein (System-TX)"},
      {"amount 0", {Payout(alice().address(), 0)}, "BODRR-TX %s: Amount muss > 0 sein"},
      {"the whole pool", {Payout(alice().address(), 600), Payout(bob().address(), 400)}, "ok"},
      {"pool + 1",
       {Payout(alice().address(), 600), Payout(bob().address(), 401)},
       "BODRR-Summe 1001 ZIVI ueberschreitet Pool 1000 ZIVI"},
  });
  // A second payout block the same day finds the pool emptied.
  ledger_.bodrr_pool_zivi = 0;
  Run({{"empty pool",
        {Payout(alice().address(), 1)},
        "BODRR-Summe 1 ZIVI ueberschreitet Pool 0 ZIVI"}});
  ledger_.bodrr_pool_zivi = kZide;
  // The pool now holds 1 kZide, or 100000000, so 900000 is covered and lands on an account that
  // had nothing.
  ExpectTrialBalance({Payout(alice().address(), 900'000)}, alice(), 900'000);
}

TEST_F(TxValueRulesTest, PeerRegistryKinds) {
  ledger_.balances[alice().address()] = 10 * kZide;
  Run({
      {"bad register payload",
       {Signed(alice(), kTxPeerRegister, "", 0, 0, "{\"action\":\"join\"}")},
       "PeerRegister-TX %s: ungueltige Action: join (erwartet: register oder deregister)"},
      {"deregister",
       {Signed(alice(), kTxPeerRegister, "", 0, 0, "{\"action\":\"deregister\"}")},
       "ok"},
      {"check payload",
       {Signed(alice(), kTxPeerCheck, "", 0, 0, "{\"result\":\"reachable\"}")},
       "PeerCheck-TX %s: target_address ist erforderlich"},
      {"check with fee",
       {Signed(alice(), kTxPeerCheck, "", 0, 1, CheckJson(bob().address()))},
       "PeerCheck-TX %s: Amount und Fee muessen 0 sein"},
      {"check", {Signed(alice(), kTxPeerCheck, "", 0, 0, CheckJson(bob().address()))}, "ok"},
  });
  // The price is taken when covered, and only warned about otherwise.
  ExpectTrialBalance({Signed(alice(), kTxPeerRegister, "", 3 * kZide, 7, RegisterJson("n1"))},
                     alice(), 7 * kZide);
  // The price of 30 kZide exceeds the 10 in hand. The registration stays in the block with a
  // warning, and the balance is left whole instead of being drained as far as it goes.
  const Transaction unpaid =
      Signed(alice(), kTxPeerRegister, "", 30 * kZide, 0, RegisterJson("n1"));
  EXPECT_EQ(Warnings({unpaid}), "[Blockchain] WARN Block #0: PeerRegister-TX " + S(unpaid.hash) +
                                    " von " + S(alice().address()) +
                                    ": ungenuegend Guthaben (State-Divergenz toleriert)\n");
  ExpectTrialBalance({unpaid}, alice(), 10 * kZide);
}

TEST_F(TxValueRulesTest, ValidatorAliveMustComeFromTheNamedValidator) {
  // This binds the name node-c to Carol's wallet. It is an ASSERT because the cases below mean
  // nothing if the entry is missing.
  ASSERT_TRUE(
      ledger_.peer_registry
          .Register({.validator_address = carol().address(), .node_name = "node-c", .active = true})
          .ok());
  ledger_.balances[alice().address()] = 10 * kZide;
  // A name bound to a wallet can be used by that wallet alone, while a name without a binding,
  // such as node-a, is open to any of these senders.
  Run({
      {"another validator's name",
       {Signed(alice(), kTxValidatorAlive, "", 0, 0, AliveJson("node-c"))},
       "ValidatorAlive-TX %s: From muss Wallet des Validators node-c sein"},
      {"own name", {Signed(carol(), kTxValidatorAlive, "", 0, 0, AliveJson("node-c"))}, "ok"},
      {"unbound name", {Signed(alice(), kTxValidatorAlive, "", 0, 0, AliveJson("node-a"))}, "ok"},
      {"bad payload",
       {Signed(alice(), kTxValidatorAlive, "", 0, 0, "{}")},
       "ValidatorAlive-TX %s: node_name ist erforderlich"},
      {"fee",
       {Signed(alice(), kTxValidatorAlive, "", 0, 1, AliveJson("node-a"))},
       "ValidatorAlive-TX %s: Amount und Fee muessen 0 sein"},
  });
  // Bob has no bond, balance or registry entry, which earns a warning but no refusal.
  const Transaction poor = Signed(bob(), kTxValidatorAlive, "", 0, 0, AliveJson("node-b"));
  EXPECT_EQ(Warnings({poor}), "[Blockchain] WARN Block #0: ValidatorAlive-TX " + S(poor.hash) +
                                  " von " + S(bob().address()) +
                                  " ohne Bond/Balance/Registry (State-Divergenz toleriert)\n");
  // Alice is not registered and has no bond either; her 10 kZide alone are enough to keep the log
  // quiet.
  EXPECT_EQ(Warnings({Signed(alice(), kTxValidatorAlive, "", 0, 0, AliveJson("node-a"))}), "");
}

TEST_F(TxValueRulesTest, ValidatorPauseNeedsTheNodesWallet) {
  // The mined block ties node-a to Alice's wallet, with no registry entry needed. It takes height
  // 0, so the cases below are validated at 1.
  Block mined = MakeBlock(0, {});
  mined.miner_name = "node-a";
  mined.miner_address = alice().address();
  chain_.Append(mined);
  // A pause is stricter than a liveness message: a name that nobody has used is refused here
  // instead of being accepted as unbound.
  Run(
      {
          {"own node", {Signed(alice(), kTxValidatorPause, "", 0, 0, PauseJson("node-a"))}, "ok"},
          {"another's node",
           {Signed(bob(), kTxValidatorPause, "", 0, 0, PauseJson("node-a"))},
           "ValidatorPause-TX %s: From muss Wallet des Validators node-a sein"},
          {"unknown node",
           {Signed(alice(), kTxValidatorPause, "", 0, 0, PauseJson("ghost"))},
           "ValidatorPause-TX %s: unbekannter node_name \"ghost\" (kein Miner/Registry/Alive)"},
          {"amount",
           {Signed(alice(), kTxValidatorPause, "", 1, 0, PauseJson("node-a"))},
           "ValidatorPause-TX %s: Amount und Fee muessen 0 sein"},
          {"payload",
           {Signed(alice(), kTxValidatorPause, "", 0, 0, "")},
           "ValidatorPause-TX %s: leeres Data-Feld"},
      },
      1);
}

TEST_F(TxValueRulesTest, EmergencyKindsNeedAValidatorAndAStuckChain) {
  // Bob counts as a validator through his liveness record; the tip is 149 s old at kBlockTime.
  ledger_.validator_alive_blocks[bob().address()] = {1, "node-b", "0.30.22"};
  ledger_.balances[carol().address()] = 10 * kZide;
  ledger_.balances[offender().address()] = 5;
  // Two blocks fill heights 0 and 1, so the next block is 2. The tip's age is one second short of
  // the 150 that count as stuck.
  GrowChain(2, kBlockTime - 149);
  const std::string target = EmergencyJson("node-c", carol().address());
  // Both kinds go through the same checks, and only the label in front of the text differs.
  for (const std::string kind : {"emergency_unban", "emergency_promote"}) {
    const std::string label = kind == "emergency_unban" ? "EmergencyUnban" : "EmergencyPromote";
    SCOPED_TRACE(kind);
    Run(
        {
            {"fresh wallet",
             {Signed(alice(), kind, "", 0, 0, target)},
             label + "-TX %s: Absender ist kein Validator"},
            {"149 s",
             {Signed(bob(), kind, "", 0, 0, target)},
             label + "-TX %s: Chain nicht stuck genug (149s < 150s)"},
            {"no target",
             {Signed(bob(), kind, "", 0, 0, EmergencyJson("node-c", ""))},
             label + "-TX %s: target_name/target_address fehlt"},
            {"fee",
             {Signed(bob(), kind, "", 0, 1, target)},
             label + "-TX %s: Amount und Fee muessen 0 sein"},
        },
        2);
    // The payload is not valid JSON. Run compares whole texts, so this case stands apart and pins
    // the label and hash while leaving the parser's wording open.
    const Transaction garbled = Signed(bob(), kind, "", 0, 0, "[");
    EXPECT_THAT(Text(ValidateAt(2, {garbled})),
                ::testing::StartsWith(Expected(2, label + "-TX %s: ", garbled.hash)));
  }
}

TEST_F(TxValueRulesTest, EmergencyPassesAfter150Seconds) {
  ledger_.validator_alive_blocks[bob().address()] = {1, "node-b", "0.30.22"};
  ledger_.balances[carol().address()] = 10 * kZide;
  ledger_.balances[offender().address()] = 5;
  // Exactly 150 seconds is enough; the limit is inclusive.
  GrowChain(2, kBlockTime - 150);
  // Carol's 10 kZide equal the 1000000000 a promotion target must hold, so she just qualifies,
  // while the offender's 5 units do not.
  Run(
      {
          {"unban",
           {Signed(bob(), kTxEmergencyUnban, "", 0, 0, EmergencyJson("node-c", carol().address()))},
           "ok"},
          {"promote",
           {Signed(bob(), kTxEmergencyPromote, "", 0, 0,
                   EmergencyJson("node-c", carol().address()))},
           "ok"},
          {"promote a poor target",
           {Signed(bob(), kTxEmergencyPromote, "", 0, 0,
                   EmergencyJson("node-o", offender().address()))},
           "EmergencyPromote-TX %s: Target node-o Balance 5 < 1000000000"},
      },
      2);
  // A miner or a registered validator may order it too.
  Block mined = MakeBlock(2, {}, kBlockTime - 150);
  // Mining this block is what makes Alice count as a validator; in the test above, without it, she
  // was refused. The block carries the same time as the old tip, so the chain still looks 150
  // seconds stuck.
  mined.miner_name = "node-a";
  mined.miner_address = alice().address();
  chain_.Append(mined);
  ASSERT_TRUE(
      ledger_.peer_registry
          .Register({.validator_address = carol().address(), .node_name = "node-c", .active = true})
          .ok());
  // The appended block took height 2, so these are validated at 3. Carol names herself as the
  // target, and that is allowed.
  Run(
      {
          {"miner",
           {Signed(alice(), kTxEmergencyUnban, "", 0, 0,
                   EmergencyJson("node-c", carol().address()))},
           "ok"},
          {"registered",
           {Signed(carol(), kTxEmergencyUnban, "", 0, 0,
                   EmergencyJson("node-c", carol().address()))},
           "ok"},
      },
      3);
}

TEST_F(TxValueRulesTest, EquivocationProofRules) {
  ledger_.balances[alice().address()] = kZide;
  // High enough that going back 2881 slots stays above zero; these are unsigned numbers and would
  // wrap otherwise.
  const uint64_t index = 10'000;
  const std::string to = offender().address();
  // Varies just the proof and the fee. The recipient is fixed to the offender, and the default fee
  // of 100000 is exactly the minimum.
  auto proof_tx = [&](const EquivocationProofData& p, uint64_t fee = 100'000) {
    return Signed(alice(), kTxEquivocationProof, to, 0, fee, p.ToJSON());
  };
  EquivocationProofData forged = Proof(index - 5);
  // The copied signature was made for the other block hash, so it cannot verify against
  // block_hash_a.
  forged.signature_a = forged.signature_b;
  // Age is the distance from the block to the slot: 10000 - 7120 = 2880 is accepted and 10000 -
  // 7119 = 2881 is too old. Slot 10003 lies ahead of the block and passes, so the age must not be
  // computed by a subtraction that wraps. An uncovered fee refuses the block here and is not
  // merely logged.
  Run(
      {
          {"2880 blocks back", {proof_tx(Proof(index - 2880))}, "ok"},
          {"2881 blocks back",
           {proof_tx(Proof(index - 2881))},
           "EquivocationProof-TX %s: Slot #7119 zu alt (max Alter 2880 Bloecke)"},
          {"a slot ahead", {proof_tx(Proof(index + 3))}, "ok"},
          {"fee too low",
           {proof_tx(Proof(index - 5), 99'999)},
           "EquivocationProof-TX %s: Fee zu niedrig (min 100000 ZIVI)"},
          {"fee not covered",
           {proof_tx(Proof(index - 5), 2 * kZide)},
           "EquivocationProof-TX %s: ungenuegend Guthaben fuer Fee"},
          {"amount",
           {Signed(alice(), kTxEquivocationProof, to, 1, 100'000, Proof(index).ToJSON())},
           "EquivocationProof-TX %s: Amount muss 0 sein"},
          {"forged signature",
           {proof_tx(forged)},
           "EquivocationProof-TX %s: Proof ungueltig — signature_a ungueltig fuer block_hash_a"},
          {"recipient not the offender",
           {Signed(alice(), kTxEquivocationProof, bob().address(), 0, 100'000,
                   Proof(index).ToJSON())},
           "EquivocationProof-TX %s: To muss OffenderAddress sein"},
      },
      index);
  // The proof's fee is taken only while the offence is punishable.
  const EquivocationProofData p = Proof(index - 1);
  ExpectTrialBalance({proof_tx(p, 300'000)}, alice(), kZide - 300'000, index);
  // Recording the key marks this very offence as already handled. The same proof still passes, but
  // costs the sender nothing.
  ledger_.processed_tx_hashes.insert(
      EquivocationDeduplicationKey(p.offender_address, p.block_index, p.prev_hash, p.attempt));
  ExpectTrialBalance({proof_tx(p, 300'000)}, alice(), kZide, index);
  // Another offence by an offender still on cool-down: no fee either; 2000 blocks on, a fee.
  ledger_.equivocation_last_slash_block[to] = index - 1999;
  // A different slot is used because the earlier offence is already recorded and would hide the
  // effect of the cool-down. The last slash was at 8001, and 10000 - 8001 = 1999 is still inside
  // it.
  ExpectTrialBalance({proof_tx(Proof(index - 2), 300'000)}, alice(), kZide, index);
  ledger_.equivocation_last_slash_block[to] = index - 2000;
  // With the last slash at 8000 the distance is exactly 2000, the cool-down is over and the fee is
  // due again.
  ExpectTrialBalance({proof_tx(Proof(index - 2), 300'000)}, alice(), kZide - 300'000, index);
}

TEST_F(TxValueRulesTest, SlashesComeOnlyFromTheChainAndReportsMustBeSigned) {
  Run({{"slash",
        {Unsigned(kTxSlash, bob().address(), 50'000'000, 0, "{}")},
        "Slash-TX %s: nicht erlaubt"}});
  // Three reports by invented reporters, none able to sign: the first refuses the block.
  std::vector<Transaction> forged;
  for (const char* who :
       {"zide00000000000000000000000000000000000001", "zide00000000000000000000000000000000000002",
        "zide00000000000000000000000000000000000003"}) {
    // These senders are plain strings without a key, so from is filled in by hand and the hash is
    // recomputed to cover it.
    Transaction r =
        Unsigned(kTxPeerReport, bob().address(), 0, 0, "{\"category\":\"integrity_fail\"}");
    r.from = who;
    r.hash = r.CalculateHash();
    forged.push_back(r);
  }
  // culprit stays 0, so the text must carry the hash of the first report, not of a later one.
  Run({{"unsigned reports", forged, "TX %s: keine Signatur vorhanden"}});
  // The same recipient and payload pass once a real key has signed, which leaves the signature as
  // the deciding difference.
  Run({{"signed report",
        {Signed(alice(), kTxPeerReport, bob().address(), 0, 0,
                "{\"category\":\"integrity_fail\"}")},
        "ok"}});
}

}  // namespace
}  // namespace zovuduv::core::testing
