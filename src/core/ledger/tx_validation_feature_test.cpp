// Block rules of names, identities, tokens and the dead-man switch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/did/did.h"
#include "core/ledger/tx_rules.h"
#include "core/ledger/tx_validation_test_support.h"
#include "util/console.h"

namespace zovuduv::core::testing {
namespace {

// Judges small blocks and compares the exact refusal text. A test funds accounts and fills the
// registries in ledger_, then hands a table to Run, which validates the transactions of a row as
// one block and expects either ok or a refusal naming one of them. Validation reads ledger_
// without writing it, so rows share one starting state and cannot influence one another. What a
// block would do to balances therefore shows only in its trial state, which ExpectTrialBalance and
// TrialBalanceAtLeast examine.
class TxFeatureRulesTest : public TxRulesTest {
 protected:
  struct Case {
    std::string name;
    std::vector<Transaction> txs;
    std::string want;  // Expected() form with %s for the hash of txs[culprit], or "ok"
    // Position in txs of the transaction whose hash the refusal must carry; it is not read when
    // want is "ok". A value of 1 means the first transaction was accepted and the second one
    // refused, which is how a row shows that a rule sees the state left by an earlier transaction.
    size_t culprit = 0;
  };
  // Judges each row as its own block at height index. The text is compared whole, so a row also
  // fails when the right transaction is refused by another check than the one expected.
  void Run(const std::vector<Case>& cases, uint64_t index = 0) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Text(ValidateAt(index, c.txs)),
                c.want == "ok" ? "ok" : Expected(index, c.want, c.txs[c.culprit].hash));
    }
  }
};

// The rows sit at the edges of the price steps: 3 characters cost 10'000'000'000 ZIVI, 4 and 7
// cost 2'500'000'000, and 8 cost 1'000'000'000. "Zide.Abc" is 8 characters as typed but is priced
// as the 3 of "abc", so the prefix must be gone before the length is taken.
TEST_F(TxFeatureRulesTest, NameRegistrationFeeFollowsTheNormalisedLength) {
  ledger_.balances[alice().address()] = 200 * kZide;
  struct Fee {
    std::string name;
    uint64_t min;
    size_t length;
  };
  const Fee fees[] = {
      {"abc", 10'000'000'000, 3},    {"Zide.Abc", 10'000'000'000, 3}, {"abcd", 2'500'000'000, 4},
      {"abcdefg", 2'500'000'000, 7}, {"abcdefgh", 1'000'000'000, 8},
  };
  for (const Fee& f : fees) {
    SCOPED_TRACE(f.name);
    // The exact minimum passes and one ZIVI less is refused, for "abc" 10'000'000'000 against
    // 9'999'999'999. Each is a block of its own, so the balance set above is whole again for the
    // next one.
    const Transaction at_min = Signed(alice(), kTxNameRegister, "", 0, f.min, NameJson(f.name));
    EXPECT_TRUE(Validate({at_min}).ok());
    const Transaction below = Signed(alice(), kTxNameRegister, "", 0, f.min - 1, NameJson(f.name));
    EXPECT_EQ(Text(Validate({below})),
              Expected(0,
                       "NameRegister-TX %s: Fee zu niedrig (min " + std::to_string(f.min) +
                           " ZIVI fuer " + std::to_string(f.length) + "-Zeichen-Name)",
                       below.hash));
  }
  // The fee offered is debited in full, not cut down to the minimum: 200 - 12 leaves 188 kZide.
  ExpectTrialBalance({Signed(alice(), kTxNameRegister, "", 0, 12 * kZide, NameJson("abcdefgh"))},
                     alice(), 188 * kZide);
}

// Alice can pay for her rows, so the rule named in the text is the one that refuses them. Bob has
// no balance here and offers a sufficient fee, which lets his rows get as far as the coverage
// check. For a transfer the fee limit lies between 9'999'999 and 10'000'000.
TEST_F(TxFeatureRulesTest, NameRules) {
  ledger_.balances[alice().address()] = 200 * kZide;
  Run({
      {"name too short",
       {Signed(alice(), kTxNameRegister, "", 0, 100 * kZide, NameJson("ab"))},
       "NameRegister-TX %s: name zu kurz (min 3 Zeichen)"},
      {"register amount",
       {Signed(alice(), kTxNameRegister, "", 1, 10 * kZide, NameJson("abcdefgh"))},
       "NameRegister-TX %s: Amount muss 0 sein"},
      {"register fee not covered",
       {Signed(bob(), kTxNameRegister, "", 0, 10 * kZide, NameJson("abcdefgh"))},
       "NameRegister-TX %s: ungenuegend Guthaben fuer Fee"},
      {"transfer",
       {Signed(alice(), kTxNameTransfer, "", 0, 10'000'000,
               NameTransferJson("abc", bob().address()))},
       "ok"},
      {"transfer fee too low",
       {Signed(alice(), kTxNameTransfer, "", 0, 9'999'999,
               NameTransferJson("abc", bob().address()))},
       "NameTransfer-TX %s: Fee zu niedrig"},
      {"transfer without target",
       {Signed(alice(), kTxNameTransfer, "", 0, 10'000'000, NameTransferJson("abc", ""))},
       "NameTransfer-TX %s: ziel-adresse fehlt"},
      {"transfer amount",
       {Signed(alice(), kTxNameTransfer, "", 1, 10'000'000,
               NameTransferJson("abc", bob().address()))},
       "NameTransfer-TX %s: Amount muss 0 sein"},
      {"transfer fee not covered",
       {Signed(bob(), kTxNameTransfer, "", 0, 10'000'000,
               NameTransferJson("abc", alice().address()))},
       "NameTransfer-TX %s: ungenuegend Guthaben fuer Fee"},
  });
}

TEST_F(TxFeatureRulesTest, IdentityUpdateNeedsANameAndFitsIn2048Bytes) {
  // The accounts are split so that a row fails on one point: alice has funds and a name, bob has
  // funds but no name, carol has a name but no funds. Giving bob a name or carol a balance would
  // turn their rows into accepted updates.
  ledger_.balances[alice().address()] = kZide;
  ledger_.balances[bob().address()] = kZide;
  ASSERT_TRUE(ledger_.name_reg.Register("alice", alice().address(), 1, "h1").ok());
  ASSERT_TRUE(ledger_.name_reg.Register("carol", carol().address(), 1, "h2").ok());
  // Trailing spaces keep the JSON valid at any size, so the 2048 and 2049 byte rows differ in
  // length alone. The text itself has 12 characters; a smaller size would cut it off and test the
  // parser instead.
  auto padded = [](size_t size) {
    std::string data = "{\"bio\":\"hi\"}";
    data.resize(size, ' ');
    return data;
  };
  const uint64_t fee = 10'000'000;
  Run({
      {"2048 bytes", {Signed(alice(), kTxDidUpdate, "", 0, fee, padded(2048))}, "ok"},
      {"2049 bytes",
       {Signed(alice(), kTxDidUpdate, "", 0, fee, padded(2049))},
       "DIDUpdate-TX %s: Data zu gross (max 2048 Bytes)"},
      {"no name, whatever the fee",
       {Signed(bob(), kTxDidUpdate, "", 0, kZide, "{}")},
       "DIDUpdate-TX %s: keine zide.name fuer Absender — zuerst Namen registrieren"},
      {"own guardian",
       {Signed(alice(), kTxDidUpdate, "", 0, fee,
               "{\"recovery_guardians\":[\"" + alice().address() + "\"]}")},
       "DIDUpdate-TX %s: did_update: recovery_guardian darf nicht die eigene Adresse sein"},
      {"fee too low",
       {Signed(alice(), kTxDidUpdate, "", 0, fee - 1, "{}")},
       "DIDUpdate-TX %s: Fee zu niedrig (min 10000000 ZIVI)"},
      {"amount",
       {Signed(alice(), kTxDidUpdate, "", 1, fee, "{}")},
       "DIDUpdate-TX %s: Amount muss 0 sein"},
      {"fee not covered",
       {Signed(carol(), kTxDidUpdate, "", 0, fee, "{}")},
       "DIDUpdate-TX %s: ungenuegend Guthaben fuer Fee"},
  });
  // Kept out of the table because Run compares whole texts, while here the message of the JSON
  // parser follows the prefix. Matching the start keeps the test independent of the parser's
  // wording.
  const Transaction garbled = Signed(alice(), kTxDidUpdate, "", 0, fee, "{");
  EXPECT_THAT(Text(Validate({garbled})),
              ::testing::StartsWith(
                  Expected(0, "DIDUpdate-TX %s: did_update: ungueltiges JSON: ", garbled.hash)));
}

TEST_F(TxFeatureRulesTest, AttestationAndRecoveryFrames) {
  ledger_.balances[alice().address()] = kZide;
  // Alice and bob both enter the identity registry, bob under the name "bobby". That entry is what
  // lets the vouch for "bobby" pass while "nobody" is refused as not active.
  DIDUpdateData op;
  op.node_operator = true;
  ledger_.did_reg.Upsert("alice", alice().address(), alice().public_key(), op, 1, "h1");
  ledger_.did_reg.Upsert("bobby", bob().address(), bob().public_key(), {}, 1, "h2");
  const std::string vouch = "{\"target_name\":\"bobby\",\"statement\":\"kenne ich\"}";
  const uint64_t fee = 10'000'000;
  // The size rows lie one byte past their limits: the vouch is filled with spaces to 1025 bytes,
  // and the recovery is 65'537 spaces. The latter is no JSON either, yet the size text is
  // expected, so size has to be checked before content.
  Run({
      {"attestation", {Signed(alice(), kTxDidAttestation, "", 0, fee, vouch)}, "ok"},
      {"attestation with recipient",
       {Signed(alice(), kTxDidAttestation, "x", 0, fee, vouch)},
       "DIDAttestation-TX %s: To muss leer sein"},
      {"unknown target",
       {Signed(alice(), kTxDidAttestation, "", 0, fee, "{\"target_name\":\"nobody\"}")},
       "DIDAttestation-TX %s: did_attestation: Ziel-ZideID nicht aktiv"},
      {"attestation too large",
       {Signed(alice(), kTxDidAttestation, "", 0, fee,
               vouch + std::string(1025 - vouch.size(), ' '))},
       "DIDAttestation-TX %s: Data zu gross (max 1024 Bytes)"},
      {"attestation fee too low",
       {Signed(alice(), kTxDidAttestation, "", 0, fee - 1, vouch)},
       "DIDAttestation-TX %s: Fee zu niedrig (min 10000000 ZIVI)"},
      {"recovery too large",
       {Signed(alice(), kTxDidRecovery, "", 0, fee, std::string(65'537, ' '))},
       "DIDRecovery-TX %s: Data zu gross (max 65536 Bytes)"},
      {"recovery content",
       {Signed(alice(), kTxDidRecovery, "", 0, fee, "")},
       "DIDRecovery-TX %s: did_recovery: leeres Data"},
  });
  // Three times the minimum fee is offered and three times is debited, so the surplus is not left
  // with the sender.
  ExpectTrialBalance({Signed(alice(), kTxDidAttestation, "", 0, 3 * fee, vouch)}, alice(),
                     kZide - 3 * fee);
}

// A token transaction whose sender cannot pay is accepted with a console warning, unlike the names
// and identities above, where the same shortfall refuses the block. Turning the warning into a
// refusal would change which blocks are valid.
TEST_F(TxFeatureRulesTest, TokenFeeShortfallOnlyWarns) {
  ledger_.balances[alice().address()] = kZide;
  for (std::string_view kind : {kTxTokenCreate, kTxTokenTransfer, kTxTokenMint, kTxTokenBurn,
                                kTxTokenApprove, kTxTokenTransferFrom}) {
    SCOPED_TRACE(kind);
    // Bob has no balance, so a fee of 1 is already too much. The payload is no JSON and the block
    // still passes, so these rules do not reject a token transaction for its content.
    const Transaction unpaid = Signed(bob(), kind, "", 0, 1, "not even json");
    // Created anew for each kind, so the comparison below sees the warning of one validation and
    // nothing from the previous round.
    util::ScopedConsoleCapture capture;
    EXPECT_TRUE(Validate({unpaid}).ok());
    EXPECT_EQ(capture.text(), "[Blockchain] WARN Block #0: Token-TX " + unpaid.hash.substr(0, 16) +
                                  " von " + bob().address().substr(0, 16) +
                                  ": ungenuegend Guthaben fuer Fee (State-Divergenz toleriert)\n");
    // When the sender can pay, the fee does leave the trial balance: a quarter of kZide goes and
    // three quarters remain.
    ExpectTrialBalance({Signed(alice(), kind, "", 0, kZide / 4, "{}")}, alice(), kZide * 3 / 4);
  }
}

// Rules for the switch must read the trial state, not the live ledger, where alice has no switch
// set by this test. The claim after arming is refused for its deadline rather than for a missing
// switch, which shows that the arming was seen.
TEST_F(TxFeatureRulesTest, DeadManSwitchSeesEarlierTransactionsOfTheBlock) {
  ledger_.balances[alice().address()] = kZide;
  ledger_.balances[carol().address()] = kZide;
  const Transaction arm =
      Signed(alice(), kTxTotmannConfigure, "", 0, 100'000, ConfigureJson(true, bob().address()));
  // Switching off takes no beneficiary, so the address is empty. Alice's balance has to cover the
  // fees of both configurations, because one row puts them in the same block.
  const Transaction disarm =
      Signed(alice(), kTxTotmannConfigure, "", 0, 100'000, ConfigureJson(false, ""));
  Run(
      {
          {"arm and claim",
           {arm, Signed(carol(), kTxTotmannClaim, alice().address(), 0, 100'000)},
           "TotmannClaim-TX %s: Frist noch nicht abgelaufen",
           1},
          {"arm and heartbeat", {arm, Signed(alice(), kTxTotmannHeartbeat, "", 0, 0)}, "ok"},
          {"heartbeat without switch",
           {Signed(alice(), kTxTotmannHeartbeat, "", 0, 0)},
           "TotmannHeartbeat-TX %s: Totmann nicht aktiv"},
          {"arm, disarm, heartbeat",
           {arm, disarm, Signed(alice(), kTxTotmannHeartbeat, "", 0, 0)},
           "TotmannHeartbeat-TX %s: Totmann nicht aktiv",
           2},
          {"heartbeat with fee 1",
           {arm, Signed(alice(), kTxTotmannHeartbeat, "", 0, 1)},
           "TotmannHeartbeat-TX %s: Amount und Fee muessen 0 sein",
           1},
      },
      100);
}

// The limit for the fee lies between 99'999 and 100'000. Bob, who has no funds, names carol as
// beneficiary because naming himself would break the owner rule as well.
TEST_F(TxFeatureRulesTest, ConfigureRules) {
  ledger_.balances[alice().address()] = kZide;
  const std::string self = alice().address();
  // An address is refused for a single upper-case digit, and surrounding spaces do not hide that
  // the beneficiary is the owner. A payload of one space counts as absent.
  Run({
      {"beneficiary with an upper-case digit",
       {Signed(alice(), kTxTotmannConfigure, "", 0, 100'000,
               ConfigureJson(true, "zide" + std::string(39, 'a') + "A"))},
       "TotmannConfigure-TX %s: ungueltige Beguenstigten-Adresse"},
      {"beneficiary is the owner",
       {Signed(alice(), kTxTotmannConfigure, "", 0, 100'000, ConfigureJson(true, self))},
       "TotmannConfigure-TX %s: Beguenstigter darf nicht identisch mit Inhaber sein"},
      {"the owner padded with spaces",
       {Signed(alice(), kTxTotmannConfigure, "", 0, 100'000,
               ConfigureJson(true, " " + self + " "))},
       "TotmannConfigure-TX %s: Beguenstigter darf nicht identisch mit Inhaber sein"},
      {"fee too low",
       {Signed(alice(), kTxTotmannConfigure, "", 0, 99'999, ConfigureJson(true, bob().address()))},
       "TotmannConfigure-TX %s: Fee zu niedrig"},
      {"no payload",
       {Signed(alice(), kTxTotmannConfigure, "", 0, 100'000, " ")},
       "TotmannConfigure-TX %s: totmann_configure: fehlendes Data-JSON"},
      {"amount",
       {Signed(alice(), kTxTotmannConfigure, "", 1, 100'000, ConfigureJson(true, bob().address()))},
       "TotmannConfigure-TX %s: Amount muss 0 sein"},
      {"fee not covered",
       {Signed(bob(), kTxTotmannConfigure, "", 0, 100'000, ConfigureJson(true, carol().address()))},
       "TotmannConfigure-TX %s: ungenuegend Guthaben fuer Fee"},
  });
}

TEST_F(TxFeatureRulesTest, ClaimDeadlineCountsFromArmingAndLastPing) {
  ledger_.balances[carol().address()] = kZide;
  // Hides the fixture's Case within this test. The three heights are the block of arming, the
  // block of the last ping and the block being judged.
  struct Case {
    uint64_t armed;
    uint64_t ping;
    uint64_t index;
    bool ok;
  };
  // The wait is 1'051'200 blocks and ends on the block that completes it: 1000 + 1'051'200 =
  // 1'052'200 passes, one block less does not. A ping at 500'000 moves the end to 1'551'200;
  // counting from arming alone would let a claim through although the owner had pinged since.
  const Case cases[] = {
      {1000, 1000, 1'052'200, true},
      {1000, 1000, 1'052'199, false},
      {1000, 500'000, 1'551'200, true},
      {1000, 500'000, 1'551'199, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Replaces the switch of the previous round, in the order beneficiary, arming, last ping.
    // Alice is given no balance here, and the claim still passes, so an empty estate does not
    // block it.
    ledger_.totmann_by_owner[alice().address()] = {bob().address(), c.armed, c.ping};
    const Transaction claim = Signed(carol(), kTxTotmannClaim, alice().address(), 0, 100'000);
    EXPECT_EQ(
        Text(ValidateAt(c.index, {claim})),
        c.ok ? "ok"
             : Expected(c.index, "TotmannClaim-TX %s: Frist noch nicht abgelaufen", claim.hash));
  }
}

TEST_F(TxFeatureRulesTest, ClaimMovesTheEstateAndEndsTheSwitch) {
  // With arming and ping at 0, this is the first block at which the switch is due.
  const uint64_t index = kTotmannInactivityBlocks;
  ledger_.balances[alice().address()] = 7 * kZide;
  ledger_.balances[carol().address()] = kZide;
  ledger_.totmann_by_owner[alice().address()] = {bob().address(), 0, 0};
  const Transaction claim = Signed(carol(), kTxTotmannClaim, alice().address(), 0, 100'000);
  // Bob receives the whole 7 kZide, since the fee of 100'000 comes from carol, who carries out the
  // claim. Nothing is held back from the estate, in contrast to the automatic payout in the next
  // test.
  ExpectTrialBalance({claim}, bob(), 7 * kZide, index);
  ExpectTrialBalance({claim}, carol(), kZide - 100'000, index);
  EXPECT_FALSE(TrialBalanceAtLeast({claim}, alice(), 100'000, index));
  // A second call to Signed instead of a copy of claim. A copy would have the same hash and be
  // refused as already processed before the ended switch is looked at.
  const Transaction again = Signed(carol(), kTxTotmannClaim, alice().address(), 0, 100'000);
  Run(
      {
          {"second claim",
           {claim, again},
           "TotmannClaim-TX %s: kein aktiver Totmann fuer Inhaber",
           1},
          {"no owner",
           {Signed(carol(), kTxTotmannClaim, "  ", 0, 100'000)},
           "TotmannClaim-TX %s: To (Inhaber) fehlt"},
          {"fee too low",
           {Signed(carol(), kTxTotmannClaim, alice().address(), 0, 99'999)},
           "TotmannClaim-TX %s: Fee zu niedrig"},
          {"amount",
           {Signed(carol(), kTxTotmannClaim, alice().address(), 1, 100'000)},
           "TotmannClaim-TX %s: Amount muss 0 sein"},
          {"executor cannot pay",
           {Signed(offender(), kTxTotmannClaim, alice().address(), 0, 100'000)},
           "TotmannClaim-TX %s: Claim-Ausfuehrer hat nicht genug fuer Fee"},
      },
      index);
}

TEST_F(TxFeatureRulesTest, AutoPayoutMustCarryTheBalanceLessTheKeptBack) {
  const uint64_t index = kTotmannInactivityBlocks;
  ledger_.totmann_by_owner[carol().address()] = {bob().address(), 0, 0};
  // Builds a payout as the rules want it: no sender, no signature and fee 0. The owner is known
  // from the payload alone, so a test can combine any recipient, amount and owner.
  auto payout = [](std::string to, uint64_t amount, std::string owner) {
    return Unsigned(kTxTotmannAutoPayout, std::move(to), amount, 0,
                    FormatTotmannAutoPayoutPayload(owner));
  };
  const std::string ben = bob().address();
  const std::string owner = carol().address();
  struct Case {
    uint64_t balance;
    uint64_t amount;
    std::string want;
  };
  // The amount must equal the owner's balance less 100'000, with 0 as the floor: 5'000'000 gives
  // 4'900'000, while 100'000 and 60'000 both give 0. A plain unsigned subtraction for 60'000 would
  // wrap to a huge number.
  const Case amounts[] = {
      {100'000, 0, "ok"},
      {100'000, 1, "TotmannAutoPayout-TX %s: Amount erwartet 0 ZIVI, ist 1"},
      {60'000, 0, "ok"},
      {5'000'000, 4'900'000, "ok"},
      {5'000'000, 5'000'000, "TotmannAutoPayout-TX %s: Amount erwartet 4900000 ZIVI, ist 5000000"},
  };
  for (const Case& c : amounts) {
    SCOPED_TRACE(c.balance);
    // The last row leaves 5'000'000 in place, and the payouts of 4'900'000 further down depend on
    // it. Reordering or extending the table changes what they must carry.
    ledger_.balances[owner] = c.balance;
    const Transaction tx = payout(ben, c.amount, owner);
    EXPECT_EQ(Text(ValidateAt(index, {tx})),
              c.want == "ok" ? "ok" : Expected(index, c.want, tx.hash));
  }

  Transaction with_sender = payout(ben, 4'900'000, owner);
  with_sender.from = alice().address();
  // The sender was changed after the hash was made, so the hash is renewed to fit the fields
  // again. The marker case below needs no such step, because data is not part of the hash.
  with_sender.hash = with_sender.CalculateHash();
  Transaction bad_marker = payout(ben, 4'900'000, owner);
  bad_marker.data = "{\"owner\":\"" + owner + "\",\"m\":\"TOTMANN_AUTO_V2\"}";
  // In "paid twice" the second payout carries 0, the right amount for the 100'000 left after the
  // first. It can therefore be refused only because the first payout ended the switch.
  Run(
      {
          {"to someone else",
           {payout(alice().address(), 4'900'000, owner)},
           "TotmannAutoPayout-TX %s: To muss Beguenstigter sein"},
          {"with a sender",
           {with_sender},
           "TotmannAutoPayout-TX %s: From leer und Fee 0 erforderlich"},
          {"owner without switch",
           {payout(ben, 0, alice().address())},
           "TotmannAutoPayout-TX %s: kein aktiver Totmann fuer Inhaber"},
          {"marker",
           {bad_marker},
           "TotmannAutoPayout-TX %s: totmann_auto_payout: ungueltiger Marker"},
          {"paid twice",
           {payout(ben, 4'900'000, owner), payout(ben, 0, owner)},
           "TotmannAutoPayout-TX %s: kein aktiver Totmann fuer Inhaber",
           1},
      },
      index);
  // The same payout is accepted one block later, so the deadline is the reason for the refusal.
  Run({{"one block early",
        {payout(ben, 4'900'000, owner)},
        "TotmannAutoPayout-TX %s: Frist noch nicht abgelaufen"}},
      index - 1);
  ExpectTrialBalance({payout(ben, 4'900'000, owner)}, bob(), 4'900'000, index);
}

}  // namespace
}  // namespace zovuduv::core::testing
