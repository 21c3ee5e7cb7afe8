// The frame of block validation: count limits, signatures, the time window, overflow, the
// reward limit, repeated transactions, and that judging a block leaves the ledger alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "config/emission.h"
#include "core/ledger/tx_rules.h"
#include "core/ledger/tx_validation_test_support.h"

namespace zovuduv::core::testing {
namespace {

using core::testing::kMax;

// Exercises the checks that surround the rules by kind, using the ledger and chain that a test
// prepares in ledger_ and chain_. Blocks are validated and the result is compared as text, with
// the hash of the transaction at fault where the refusal names one. Signature results are worked
// out ahead of the pass over the transactions, so several tests fix which refusal must win.
// Nothing is applied to the ledger: a test that needs an already processed transaction inserts its
// hash by hand. The last test compares the ledger before and after an accepted block.
class TxFrameTest : public TxRulesTest {};

// Signed transactions and coinbases have a limit of 100 each. The first row holds 105 transactions
// and passes, which a common limit would refuse.
TEST_F(TxFrameTest, CountsSignedKindsAndCoinbasesSeparately) {
  // 101 cheap signed transactions of a kind no rule names, made once.
  static const std::vector<Transaction> signed_txs = [] {
    std::vector<Transaction> out;
    for (int i = 0; i < 101; ++i) out.push_back(Signed(alice(), "trasnfer", bob().address(), 0, 0));
    return out;
  }();
  // Takes the first signed_count prepared transactions and appends the coinbases. signed_count
  // must not exceed 101, the number prepared, or the copy runs past the end of the vector.
  auto block = [](size_t signed_count, size_t coinbases) {
    std::vector<Transaction> txs(signed_txs.begin(), signed_txs.begin() + signed_count);
    for (size_t i = 0; i < coinbases; ++i) txs.push_back(Coinbase(bob().address(), 0));
    return txs;
  };
  struct Case {
    size_t signed_count;
    size_t coinbases;
    std::string want;
  };
  const Case cases[] = {
      {100, 5, "ok"},
      {101, 0, "Block #0: zu viele Transaktionen (101 > max 100)"},
      {0, 100, "ok"},
      // Zero coinbases cost nothing against the reward limit; the cap stops them anyway.
      {0, 101, "Block #0: zu viele Coinbase-Transaktionen (101 > max 100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Text(Validate(block(c.signed_count, c.coinbases))), c.want);
  }
}

// A block may claim its own reward plus the rewards of the empty blocks directly before it. The
// walk goes backwards, ends at the first block that is not empty, takes ten at most and leaves out
// block 0. With 13 empty blocks, block 13 gets the rewards of heights 12 down to 3.
TEST_F(TxFrameTest, CoinbaseSumMeetsTheRewardWithCarryOverOfEmptyBlocks) {
  auto reward = [](uint64_t h) { return config::CalculateBlockReward(h); };
  struct Case {
    std::string name;
    std::vector<bool> chain_empty;  // is_empty of blocks 0, 1, ...
    std::vector<uint64_t> carried;  // heights whose reward is carried over
  };
  const Case cases[] = {
      {"no empty block", {false, false}, {}},
      {"three empty blocks", {false, false, true, true, true}, {2, 3, 4}},
      {"walk stops at a full block", {false, true, false, true}, {3}},
      {"at most ten", std::vector<bool>(13, true), {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"never block 0", {true, true}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts a new chain for each row, since the heights in carried count from block 0 of that
    // row.
    chain_ = MemoryChainView();
    for (bool empty : c.chain_empty) {
      Block b = MakeBlock(chain_.Height(), {});
      // Set by hand because the blocks made here carry no transactions in either case. The walk
      // has to follow this flag, not the transaction list, for the rows with false to end it.
      b.is_empty = empty;
      chain_.Append(std::move(b));
    }
    // The block under test comes right after the chain, so its height equals the number of blocks
    // appended.
    const uint64_t index = chain_.Height();
    uint64_t allowed = reward(index);
    for (uint64_t h : c.carried) allowed += reward(h);
    // Split over two coinbases: the limit is on the sum.
    EXPECT_TRUE(
        Validate({Coinbase(alice().address(), allowed - 7), Coinbase(bob().address(), 7)}).ok());
    // One ZIVI over the limit is refused. The number in the text is how many heights were carried
    // over, so a wrong walk shows up even where the sums happen to agree.
    EXPECT_EQ(Text(Validate({Coinbase(alice().address(), allowed + 1)})),
              "Block #" + std::to_string(index) + ": Coinbase-Summe " +
                  std::to_string(allowed + 1) + " ZIVI ueberschreitet erlaubte Belohnung " +
                  std::to_string(allowed) + " ZIVI (inkl. " + std::to_string(c.carried.size()) +
                  " Carry-Over)");
  }
}

// Unchecked, these sums would wrap to small numbers and slip past later checks: kMax + 1 becomes
// 0, which an empty account covers, and 2^63 + 2^63 becomes 0, which stays under the reward limit.
// In the full account row the coinbase of 5 first gives alice the coin she sends, so the credit to
// bob is what fails. In the payout row the pool covers either payout alone.
TEST_F(TxFrameTest, EverySumAndCreditIsCheckedForOverflow) {
  const std::string overflow = "TX %s: Betrag-Ueberlauf";
  struct Case {
    std::string name;
    uint64_t bob_balance;
    uint64_t pool;
    std::vector<Transaction> txs;
    size_t culprit;  // the transaction the text names
  };
  std::vector<Case> cases;
  cases.push_back({"transfer amount + fee from an empty account",
                   0,
                   0,
                   {Signed(alice(), kTxTransfer, bob().address(), kMax, 1)},
                   0});
  cases.push_back({"two coinbases of 2^63",
                   0,
                   0,
                   {Coinbase(alice().address(), 1ull << 63), Coinbase(bob().address(), 1ull << 63)},
                   1});
  cases.push_back({"bond amount + fee",
                   0,
                   0,
                   {Signed(alice(), kTxBond, bob().address(), kMax, 200'000'000)},
                   0});
  cases.push_back(
      {"credit of a transfer to a full account",
       kMax,
       0,
       {Coinbase(alice().address(), 5), Signed(alice(), kTxTransfer, bob().address(), 1, 0)},
       1});
  cases.push_back({"payout sum",
                   0,
                   kMax,
                   {Payout(alice().address(), 1ull << 63), Payout(carol().address(), 1ull << 63)},
                   1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ledger for each row, so that balances and pool hold just what the row gives. An
    // entry of 0 for bob reads the same as no entry.
    ledger_ = LedgerState();
    ledger_.balances[bob().address()] = c.bob_balance;
    ledger_.bodrr_pool_zivi = c.pool;
    EXPECT_EQ(Text(Validate(c.txs)), Expected(0, overflow, c.txs[c.culprit].hash));
  }
}

// The untouched transaction passes first, so each refusal below is caused by its one change.
// Rewriting data gives a signature error and not a hash error, which shows that the hash leaves
// data out and the signature has to cover it.
TEST_F(TxFrameTest, SignatureCoversEveryField) {
  const Transaction good = Signed(alice(), kTxTransfer, bob().address(), 1, 23, "memo");
  ledger_.balances[alice().address()] = 1000;
  ASSERT_TRUE(Validate({good}).ok());

  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture. They reach other
    // wallets through free functions such as bob().
    void (*mutate)(Transaction*);
    std::string text;
  };
  const Case cases[] = {
      {"data rewritten", [](Transaction* t) { t->data = "other"; },
       "ungueltige Dilithium-Signatur"},
      {"digits moved from fee to amount (same hash)",
       [](Transaction* t) {
         // Amount 1 with fee 23 and amount 12 with fee 3 both put the digits 123 one after the
         // other, and the hash comes out the same. Only the signature tells the two apart.
         t->amount = 12;
         t->fee = 3;
       },
       "ungueltige Dilithium-Signatur"},
      {"public key of another wallet", [](Transaction* t) { t->public_key = bob().public_key(); },
       "Public Key passt nicht zur Absender-Adresse"},
      {"signature removed", [](Transaction* t) { t->signature.clear(); },
       "keine Signatur vorhanden"},
      {"hash not of the fields", [](Transaction* t) { t->hash = std::string(64, 'a'); },
       "Hash-Integritaet verletzt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = good;
    c.mutate(&tx);
    // The name of the row is significant: this text switches on the extra check that the hash
    // really stayed the same. Renaming the row would drop that check without a failure.
    if (c.name.find("same hash") != std::string::npos) {
      ASSERT_EQ(tx.CalculateHash(), good.hash);
    }
    // Uses the hash of the changed transaction, since one row replaces the hash itself.
    EXPECT_EQ(Text(Validate({tx})), Expected(0, "TX %s: " + c.text, tx.hash));
  }
}

TEST_F(TxFrameTest, FirstFailingTransactionInBlockOrderDecides) {
  ledger_.balances[alice().address()] = 100 * kZide;
  std::vector<Transaction> txs;
  // The transfers have equal arguments but are built one by one. They must have different hashes,
  // or the second would be refused as a double spend and the block would not pass the assertion
  // below.
  for (int i = 0; i < 40; ++i) txs.push_back(Signed(alice(), kTxTransfer, bob().address(), 1, 0));
  ASSERT_TRUE(Validate(txs).ok());

  // Signatures are checked ahead of the pass, possibly in parallel: the earlier bad one wins.
  std::vector<Transaction> two_bad = txs;
  // Changing data breaks the signature and leaves the hash as it was, so the expected text can
  // still name the transaction by it.
  two_bad[13].data = "forged";
  two_bad[30].data = "forged";
  EXPECT_EQ(Text(Validate(two_bad)),
            Expected(0, "TX %s: ungueltige Dilithium-Signatur", two_bad[13].hash));

  // Unsigned system transactions in between must not shift a signature's result onto an
  // earlier position: the rule failing at 14 comes before the bad signature at 15.
  std::vector<Transaction> interleaved = txs;
  interleaved.insert(interleaved.begin(), Coinbase(bob().address(), 0));
  // begin() is taken again because the first insertion invalidates iterators. Position 5 already
  // counts the coinbase put in front.
  interleaved.insert(interleaved.begin() + 5, Coinbase(bob().address(), 0));
  interleaved[14] = Signed(alice(), kTxBond, bob().address(), 5, 0);
  // With two coinbases ahead of it, the transaction at position 15 is number 13 among the signed
  // ones, counting from 0. If results were stored by that number and read by block position, the
  // bad signature would appear at 13 and wrongly beat the bond at 14.
  interleaved[15].data = "forged";
  EXPECT_EQ(
      Text(Validate(interleaved)),
      Expected(0, "Bond-TX %s: Betrag unter Minimum (5 < 1000000000 ZIVI)", interleaved[14].hash));

  // A rule failing early beats a bad signature later in the block.
  std::vector<Transaction> rule_first = txs;
  rule_first[2] = Signed(alice(), kTxBond, bob().address(), 5, 0);
  rule_first[30].data = "forged";
  EXPECT_EQ(
      Text(Validate(rule_first)),
      Expected(0, "Bond-TX %s: Betrag unter Minimum (5 < 1000000000 ZIVI)", rule_first[2].hash));

  // Each refusal names the transaction it is about, whichever check refused it.
  EXPECT_EQ(Validate(rule_first).error().Subject(), rule_first[2].hash);
  EXPECT_EQ(Validate(two_bad).error().Subject(), two_bad[13].hash);
}

// The window reaches from 2700 seconds before the block time to 120 seconds after it, both ends
// included. The rows take each end and one second beyond it.
TEST_F(TxFrameTest, SignedTransactionsMustLieInTheTimeWindow) {
  const std::string outside = "TX %s: Zeitstempel ausserhalb des Gueltigkeitsfensters";
  struct Case {
    int64_t offset;  // transaction time minus block time
    bool ok;
  };
  const Case cases[] = {{-2700, true}, {-2701, false}, {120, true}, {121, false}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const Transaction tx =
        Signed(alice(), kTxTransfer, bob().address(), 0, 0, "", kBlockTime + c.offset);
    EXPECT_EQ(Text(Validate({tx})), c.ok ? "ok" : Expected(0, outside, tx.hash));
    if (!c.ok) {
      EXPECT_EQ(Validate({tx}).error().Subject(), tx.hash);
    }
  }
  // System kinds carry no signature and no window.
  Transaction old_coinbase = Coinbase(bob().address(), 0);
  old_coinbase.timestamp = 0;
  // The timestamp was changed after the hash was made, so the hash is renewed. This leaves the age
  // of the coinbase as the one unusual thing about it.
  old_coinbase.hash = old_coinbase.CalculateHash();
  EXPECT_TRUE(Validate({old_coinbase}).ok());
}

TEST_F(TxFrameTest, ReplayAfterTheProcessedSetForgotItIsRefused) {
  // Included at height 5; 1001 blocks later (at least 3 s each) the processed set, which
  // covers 1000 blocks, no longer holds it.
  ledger_.balances[alice().address()] = 10 * kZide;
  // The hash is deliberately not put into the processed set, which plays the part of a set that
  // has dropped it. The time window is then the remaining guard: 1000 blocks of 3 seconds cover
  // 3000 seconds, more than the 2700 a transaction stays valid. Widening the window past that span
  // would open a gap in which a transfer could be repeated.
  const Transaction tx = Signed(alice(), kTxTransfer, bob().address(), kZide, 0);
  ASSERT_TRUE(ValidateAt(5, {tx}).ok());
  // 1001 * 3 moves the block time on by 3003 seconds, beyond the 2700 allowed.
  EXPECT_EQ(Text(ValidateAt(1006, {tx}, kBlockTime + 1001 * 3)),
            Expected(1006, "TX %s: Zeitstempel ausserhalb des Gueltigkeitsfensters", tx.hash));
}

// Two sources feed the check. Within a block it is the hashes of the earlier transactions, and
// across blocks it is the processed set of the ledger. Alice could afford each transaction twice,
// so a missing check would let the repeat through and not be masked by a lack of funds.
TEST_F(TxFrameTest, RepeatedTransactionIsRefusedInLaterAndInTheSameBlock) {
  ledger_.balances[alice().address()] = 10 * kZide;
  const Transaction transfer = Signed(alice(), kTxTransfer, bob().address(), kZide, 0);
  const Transaction stake = Signed(alice(), kTxStake, "", kZide, 0);
  const std::string double_spend = "TX %s bereits verarbeitet (Double-Spend)";
  const std::string stake_again = "Stake-TX %s bereits verarbeitet";

  EXPECT_EQ(Text(Validate({transfer, transfer})), Expected(0, double_spend, transfer.hash));
  EXPECT_EQ(Text(Validate({stake, stake})), Expected(0, stake_again, stake.hash));
  // Marks both as processed without applying them, so the balances stay as they were and the hash
  // alone causes the refusals.
  ledger_.processed_tx_hashes.insert(transfer.hash);
  ledger_.processed_tx_hashes.insert(stake.hash);
  EXPECT_EQ(Text(Validate({transfer})), Expected(0, double_spend, transfer.hash));
  EXPECT_EQ(Text(Validate({stake})), Expected(0, stake_again, stake.hash));
}

// Transfer and stake are covered by the test above. The token kinds share one text, and a repeated
// kTxValidatorAlive is accepted instead of refusing the block. The transactions have no payload
// and no fee, so moving the processed check behind another check would change the text.
TEST_F(TxFrameTest, ProcessedCheckOfEveryKind) {
  struct Case {
    std::string_view kind;
    std::string text;  // "" when the repeat passes silently
  };
  const Case cases[] = {
      {kTxBond, "Bond-TX %s bereits verarbeitet"},
      {kTxUnbond, "Unbond-TX %s bereits verarbeitet"},
      {kTxAutoUnbond, "AutoUnbond-TX %s bereits verarbeitet"},
      {kTxPeerRegister, "PeerRegister-TX %s bereits verarbeitet"},
      {kTxPeerCheck, "PeerCheck-TX %s bereits verarbeitet"},
      {kTxValidatorAlive, ""},
      {kTxValidatorPause, "ValidatorPause-TX %s bereits verarbeitet"},
      {kTxEmergencyUnban, "EmergencyUnban-TX %s bereits verarbeitet"},
      {kTxEmergencyPromote, "EmergencyPromote-TX %s bereits verarbeitet"},
      {kTxEquivocationProof, "EquivocationProof-TX %s bereits verarbeitet"},
      {kTxNameRegister, "NameRegister-TX %s bereits verarbeitet"},
      {kTxNameTransfer, "NameTransfer-TX %s bereits verarbeitet"},
      {kTxDidUpdate, "DIDUpdate-TX %s bereits verarbeitet"},
      {kTxDidAttestation, "DIDAttestation-TX %s bereits verarbeitet"},
      {kTxDidRecovery, "DIDRecovery-TX %s bereits verarbeitet"},
      {kTxTokenCreate, "Token-TX %s bereits verarbeitet"},
      {kTxTokenTransfer, "Token-TX %s bereits verarbeitet"},
      {kTxTokenTransferFrom, "Token-TX %s bereits verarbeitet"},
      {kTxTokenApprove, "Token-TX %s bereits verarbeitet"},
      {kTxTokenMint, "Token-TX %s bereits verarbeitet"},
      {kTxTokenBurn, "Token-TX %s bereits verarbeitet"},
      {kTxTotmannConfigure, "TotmannConfigure-TX %s bereits verarbeitet"},
      {kTxTotmannHeartbeat, "TotmannHeartbeat-TX %s bereits verarbeitet"},
      {kTxTotmannClaim, "TotmannClaim-TX %s bereits verarbeitet"},
      {kTxTotmannAutoPayout, "TotmannAutoPayout-TX %s bereits verarbeitet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The check comes first: the payload (here none) is never looked at.
    const Transaction tx =
        IsSignedTxType(c.kind) ? Signed(alice(), c.kind, "", 0, 0) : Unsigned(c.kind, "", 0, 0);
    // Must come before the validation, as a hash entered afterwards would leave the other checks
    // to judge the bare transaction.
    ledger_.processed_tx_hashes.insert(tx.hash);
    EXPECT_EQ(Text(Validate({tx})), c.text.empty() ? "ok" : Expected(0, c.text, tx.hash));
  }
}

// A kind without a rule still counts as signed, so a spelling mistake cannot bypass the signature.
// Alice has no balance set here and the 5 kZide pass, because no rule reads the amount or moves
// coins.
TEST_F(TxFrameTest, MisspelledSignedKindPassesOnlyWithItsSignature) {
  Transaction tx = Signed(alice(), "transfre", bob().address(), 5 * kZide, 0);
  EXPECT_TRUE(Validate({tx}).ok());  // no rule, and no debit on the trial balances
  tx.data = "x";
  EXPECT_EQ(Text(Validate({tx})), Expected(0, "TX %s: ungueltige Dilithium-Signatur", tx.hash));
}

// What validation may not touch, gathered for comparison.
struct LedgerView {
  AddressAmounts balances;
  TotmannSwitches switches;
  std::set<std::string, std::less<>> processed;
  std::vector<BondRecord> bonds;
  uint64_t pool;
  uint64_t burned;
  NameRegistryState names;

  // Takes copies, not references, so that a view made before validation keeps the old values
  // whatever happens to the ledger afterwards.
  explicit LedgerView(const LedgerState& s)
      : balances(s.balances),
        switches(s.totmann_by_owner),
        processed(s.processed_tx_hashes),
        bonds(s.bond_mgr.GetAllBonds()),
        pool(s.bodrr_pool_zivi),
        burned(s.total_burned),
        names(s.name_reg.ExportState()) {}
  // Compares member by member. A member added to the struct joins the comparison by itself, but it
  // says something about the ledger only once the constructor fills it.
  bool operator==(const LedgerView&) const = default;
};

// Runs many kinds of transaction through one accepted block, so that trial balances, switches,
// bonds, pool and names are all in play. A rule that wrote to the live ledger would leave a
// difference between the two views.
TEST_F(TxFrameTest, ValidationNeverChangesTheLedger) {
  const uint64_t index = kTotmannArmBlocks;
  ledger_.balances[alice().address()] = 50 * kZide;
  ledger_.balances[bob().address()] = 3 * kZide;
  ledger_.balances[carol().address()] = 5'000'000;
  ledger_.bodrr_pool_zivi = 10 * kZide;
  ledger_.bond_mgr.AddBond(
      {alice().address(), bob().address(), 20 * kZide, 1, "bond-1", true, 0, ""});
  ledger_.totmann_by_owner[bob().address()] = {carol().address(), 0, 0};
  ledger_.totmann_by_owner[carol().address()] = {alice().address(), 0, 0};
  // 5'000'000 less the 100'000 kept back gives 4'900'000. The payout has to stand ahead of the
  // transfer to carol in the block, because that transfer would raise her balance and with it the
  // amount expected.
  Transaction auto_payout = Unsigned(kTxTotmannAutoPayout, alice().address(), 4'900'000, 0,
                                     FormatTotmannAutoPayoutPayload(carol().address()));
  // Taken once the setup is complete, since anything added to the ledger later would count as a
  // change.
  const LedgerView before(ledger_);

  const std::vector<Transaction> txs = {
      Coinbase(alice().address(), config::CalculateBlockReward(index)),
      auto_payout,
      Signed(alice(), kTxTransfer, carol().address(), 2 * kZide, kZide),
      Signed(bob(), kTxAutoUnbond, "", 0, 0, "bond-1"),
      Signed(alice(), kTxTotmannClaim, bob().address(), 0, 100'000),
      Payout(bob().address(), 10 * kZide),
      Signed(alice(), kTxNameRegister, "", 0, 10 * kZide, NameJson("alicewonder")),
      Signed(alice(), kTxTotmannConfigure, "", 0, 100'000, ConfigureJson(true, bob().address())),
      Signed(alice(), kTxStake, "", kZide, 0),
  };
  // Acceptance has to be certain before the views are compared. A refused block stops at the
  // failing transaction, and the rules after it would not have been tried.
  ASSERT_EQ(Text(ValidateAt(index, txs)), "ok");
  EXPECT_TRUE(LedgerView(ledger_) == before);
}

}  // namespace
}  // namespace zovuduv::core::testing
