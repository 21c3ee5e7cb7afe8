// Applying the value and validator kinds: balances, nonces, the processed set, the burned total,
// bonds, the peer registry, pauses, emergencies, equivocation and peer-report slashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/attestation/attestation.h"
#include "core/bond/bond.h"
#include "core/ledger/tx_application_test_support.h"
#include "core/peer_registry/peer_registry.h"
#include "core/peer_report/peer_report.h"
#include "core/validator_state/validator_pause.h"

namespace zovuduv::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using core::testing::kMax;

// Rebuilds the whole shortfall line that ApplyAt is expected to return, so any change to its
// wording, spacing or final newline breaks the comparison. Hash and sender are cut to their first
// 16 characters. The count passed in has to be the value after the shortfall was counted, not
// before.
std::string DivergenceLine(std::string_view label, const Transaction& tx, uint64_t balance,
                           uint64_t needed, uint64_t count) {
  return "[Blockchain] WARN processTransaction " + std::string(label) + "-TX " +
         tx.hash.substr(0, 16) + ": " + tx.from.substr(0, 16) + " hat " + std::to_string(balance) +
         " ZIVI (benoetigt " + std::to_string(needed) +
         ") — State-Divergenz toleriert, TX wird dennoch verarbeitet (Count: " +
         std::to_string(count) + ")\n";
}

// ---- every kind ----

TEST_F(TxApplicationTest, TheNonceOnlyEverRises) {
  struct Case {
    std::string name;
    std::optional<uint64_t> stored;
    uint64_t nonce;
    uint64_t want;
  };
  // Each expected value is the larger of the stored nonce and the transaction's nonce plus one.
  // With 8 stored, nonce 5 gives 6 and the 8 stays, nonce 8 gives 9, and nonce 20 gives 21. For
  // kMax the plus one would wrap to 0 and reopen every old nonce, so the result stays at kMax.
  const Case cases[] = {
      {"first transaction", std::nullopt, 0, 1},
      {"lower than stored", 8, 5, 8},
      {"equal to stored", 8, 8, 9},
      {"above stored", 8, 20, 21},
      {"highest nonce does not wrap to 0", 3, kMax, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // A case without a stored value leaves the sender out of the map altogether, which is how an
    // address looks before its first transaction.
    if (c.stored) ledger_.nonces[alice().address()] = *c.stored;
    // Unfunded, so the transfer has no effect: the nonce is kept all the same.
    const Transaction tx =
        Signed(alice(), kTxTransfer, {.to = bob().address(), .amount = 1, .nonce = c.nonce});
    ApplyAt(10, tx);
    EXPECT_EQ(NonceOf(alice().address()), c.want);
    EXPECT_TRUE(Processed(tx));
  }
}

TEST_F(TxApplicationTest, AnUnknownKindIsOnlyMarkedProcessedWithItsNonce) {
  SetBalance(alice(), 10 * kZide);
  // A misspelled kind still carries a valid signature.
  const Transaction tx = Signed(alice(), "Transfer",
                                {.to = bob().address(), .amount = kZide, .fee = 1000, .nonce = 4});
  // Checked first, and fatally, so that the missing effects below can only come from the unknown
  // kind and not from a bad signature.
  ASSERT_TRUE(tx.Verify().ok());
  // An empty string means that nothing was logged: an unknown kind is passed over silently, and
  // even its fee of 1000 is neither taken nor burned. The nonce still moves from 4 to 5.
  EXPECT_EQ(ApplyAt(10, tx), "");
  EXPECT_EQ(Balance(alice()), 10 * kZide);
  EXPECT_EQ(Balance(bob()), 0u);
  EXPECT_EQ(ledger_.total_burned, 0u);
  EXPECT_TRUE(Processed(tx));
  EXPECT_EQ(NonceOf(alice().address()), 5u);
}

// ---- value kinds ----

TEST_F(TxApplicationTest, TransferMovesTheAmountAndBurnsTheFeeOnlyWhenCovered) {
  struct Case {
    std::string name;
    uint64_t sender;
    uint64_t recipient;
    uint64_t amount;
    uint64_t fee;
    bool to_self;
    uint64_t want_sender;
    uint64_t want_recipient;
    uint64_t want_burned;
    uint64_t want_divergences;
  };
  // The two kMax cases guard different mistakes. A wrapped sum of kMax + 1 is 0, which even an
  // empty balance would cover. A sum capped at kMax would still be covered by a balance of kMax,
  // so the overflow itself has to count as a shortfall. The refused recipient credit is different:
  // the sender could pay, so nothing moves but no divergence is counted.
  const Case cases[] = {
      {"funded", 10 * kZide, 0, 3 * kZide, 1000, false, 7 * kZide - 1000, 3 * kZide, 1000, 0},
      {"exactly covered", 3 * kZide + 1000, 5, 3 * kZide, 1000, false, 0, 3 * kZide + 5, 1000, 0},
      // No coins from nothing: nothing is debited, credited or burned.
      {"overdrawn", 5 * kZide, 0, 10 * kZide, 1000, false, 5 * kZide, 0, 0, 1},
      {"fee alone overdraws", 3 * kZide, 0, 3 * kZide, 1, false, 3 * kZide, 0, 0, 1},
      {"amount plus fee passes 2^64", 0, 0, kMax, 1, false, 0, 0, 0, 1},
      {"funded, amount plus fee passes 2^64", kMax, 0, kMax, 1, false, kMax, 0, 0, 1},
      {"recipient credit would pass 2^64", 10 * kZide, kMax - 1, 2, 0, false, 10 * kZide, kMax - 1,
       0, 0},
      {"to oneself only the fee goes", 10 * kZide, 0, 3 * kZide, 1000, true, 10 * kZide - 1000,
       10 * kZide - 1000, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture. Without the reset, balances, the burned total and the
    // divergence count would carry over, and a second case expecting exactly one divergence would
    // see two.
    Reset();
    const Wallet& to = c.to_self ? alice() : bob();
    SetBalance(alice(), c.sender);
    if (!c.to_self) SetBalance(bob(), c.recipient);
    const Transaction tx =
        Signed(alice(), kTxTransfer, {.to = to.address(), .amount = c.amount, .fee = c.fee});
    ApplyAt(10, tx);
    EXPECT_EQ(Balance(alice()), c.want_sender);
    // For a transfer to oneself this reads the sender's balance again, which is why both expected
    // columns hold the same value, 10 * kZide - 1000: the amount leaves and returns, and only the
    // fee is gone.
    EXPECT_EQ(Balance(to), c.want_recipient);
    EXPECT_EQ(ledger_.total_burned, c.want_burned);
    EXPECT_EQ(divergences_, c.want_divergences);
    EXPECT_TRUE(Processed(tx));
  }
}

TEST_F(TxApplicationTest, ShortfallLineNamesBalanceNeedAndTheRaisedCount) {
  struct Case {
    std::string name;
    std::string kind;
    std::string label;
    uint64_t balance;
    uint64_t amount;
    uint64_t fee;
    uint64_t needed;
  };
  // The needed sum depends on the kind. Transfer and bond ask for amount plus fee, while stake
  // asks for the amount alone, so its fee of 1000 does not appear in the expected 2 * kZide. A sum
  // that does not fit in 64 bits is shown as kMax instead of its wrapped value.
  const Case cases[] = {
      {"transfer", std::string(kTxTransfer), "Transfer", 5 * kZide, 10 * kZide, 1000,
       10 * kZide + 1000},
      {"sum beyond 2^64 shows the largest value", std::string(kTxTransfer), "Transfer", 0, kMax, 1,
       kMax},
      {"stake needs no fee", std::string(kTxStake), "Stake", kZide, 2 * kZide, 1000, 2 * kZide},
      {"bond", std::string(kTxBond), "Bond", 10 * kZide, 10 * kZide, kBondFeeZivi,
       10 * kZide + kBondFeeZivi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Starting from 4 instead of 0 shows that the line prints the running count after it was
    // raised, here 5, and not a fixed 1 or the old value.
    divergences_ = 4;
    SetBalance(alice(), c.balance);
    const Transaction tx =
        Signed(alice(), c.kind, {.to = bob().address(), .amount = c.amount, .fee = c.fee});
    EXPECT_EQ(ApplyAt(10, tx), DivergenceLine(c.label, tx, c.balance, c.needed, 5));
    EXPECT_EQ(divergences_, 5u);
  }
}

// A stake leaves the sender's balance without being credited to the address in the to field and
// without counting as burned. The first stake takes 5 - 2 = 3 kZide. The second wants 4 out of the
// remaining 3, so it changes nothing and counts the only divergence.
TEST_F(TxApplicationTest, StakeTakesTheAmountButNeverTheFee) {
  SetBalance(alice(), 5 * kZide);
  ApplyAt(10, Signed(alice(), kTxStake, {.to = bob().address(), .amount = 2 * kZide, .fee = 1000}));
  EXPECT_EQ(Balance(alice()), 3 * kZide);
  EXPECT_EQ(Balance(bob()), 0u);
  EXPECT_EQ(ledger_.total_burned, 0u);

  ApplyAt(11, Signed(alice(), kTxStake, {.to = bob().address(), .amount = 4 * kZide}));
  EXPECT_EQ(Balance(alice()), 3 * kZide);
  EXPECT_EQ(divergences_, 1u);
}

TEST_F(TxApplicationTest, RewardsCreditTheRecipientWithoutWrapping) {
  // Two halves of 2^63 add up to exactly 2^64, the smallest sum that wraps a 64-bit balance to 0.
  // The second credit is dropped as a whole; it does not fill the balance up to kMax.
  const uint64_t half = uint64_t{1} << 63;
  const Transaction first = Unsigned(kTxCoinbase, {.to = bob().address(), .amount = half});
  const Transaction second = Unsigned(kTxCoinbase, {.to = bob().address(), .amount = half});
  const Transaction payout =
      Unsigned(kTxBodrrPayout,
               {.to = carol().address(), .amount = 7000, .data = std::string(kBodrrPayoutMarker)});
  ApplyBlock(10, {first, second, payout});
  EXPECT_EQ(Balance(bob()), half);  // the second would have made 2^64
  EXPECT_EQ(Balance(carol()), 7000u);
  EXPECT_EQ(ledger_.total_burned, 0u);
  EXPECT_TRUE(Processed(first) && Processed(second) && Processed(payout));
  EXPECT_THAT(ledger_.nonces, IsEmpty());  // system kinds have no sender
}

// ---- bonds ----

TEST_F(TxApplicationTest, BondThenUnbondReturnsAllButTheBondFee) {
  SetBalance(alice(), 20 * kZide);
  // An open request for exactly the amount about to be bonded. The bond fulfils it, so the request
  // list is expected to be empty afterwards.
  ledger_.bond_mgr.AddRequest({.candidate_address = bob().address(), .amount_needed = 10 * kZide});
  const Transaction bond =
      Signed(alice(), kTxBond, {.to = bob().address(), .amount = 10 * kZide, .fee = kBondFeeZivi});
  ApplyAt(100, bond);

  // 20 kZide less the bond of 10 leaves 8, so the fee accounts for 2 kZide. Only that fee is
  // burned; the 10 stay claimable through the bond record.
  EXPECT_EQ(Balance(alice()), 8 * kZide);
  EXPECT_EQ(Balance(bob()), 0u);  // the bond is held in its record, not credited
  EXPECT_EQ(ledger_.total_burned, kBondFeeZivi);
  EXPECT_THAT(ledger_.bond_mgr.GetAllBonds(), ElementsAre(BondRecord{.bonder = alice().address(),
                                                                     .candidate = bob().address(),
                                                                     .amount = 10 * kZide,
                                                                     .start_block = 100,
                                                                     .tx_hash = bond.hash,
                                                                     .active = true}));
  EXPECT_THAT(ledger_.bond_mgr.GetAllRequests(), IsEmpty());

  // The unbond's fee is not taken.
  const Transaction unbond = Signed(alice(), kTxUnbond, {.fee = 1000, .data = bond.hash});
  ApplyAt(2100, unbond);
  EXPECT_EQ(Balance(alice()), 20 * kZide - kBondFeeZivi);
  EXPECT_EQ(ledger_.total_burned, kBondFeeZivi);
  // Ending a bond does not delete its record. It stays findable by hash with the end height and
  // the way it ended, and the inactive flag is what a later unbond of the same hash runs into.
  const std::optional<BondRecord> ended = ledger_.bond_mgr.FindBondByTxHash(bond.hash);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->active);
  EXPECT_EQ(ended->end_block, 2100u);
  EXPECT_EQ(ended->resolved_by, kResolvedByUnbond);

  // An ended bond pays out nothing more.
  ApplyAt(2101, Signed(alice(), kTxUnbond, {.data = bond.hash}));
  EXPECT_EQ(Balance(alice()), 20 * kZide - kBondFeeZivi);
}

// The balance equals the bond amount exactly, so only the fee on top is missing. Amount and fee
// are taken together or not at all: no fee is burned on its own, no record appears and the
// candidate's request stays open for another bonder.
TEST_F(TxApplicationTest, AnUnfundedBondCreatesNoBond) {
  SetBalance(alice(), 10 * kZide);
  ledger_.bond_mgr.AddRequest({.candidate_address = bob().address(), .amount_needed = 10 * kZide});
  const Transaction bond =
      Signed(alice(), kTxBond, {.to = bob().address(), .amount = 10 * kZide, .fee = kBondFeeZivi});
  ApplyAt(100, bond);
  EXPECT_EQ(Balance(alice()), 10 * kZide);
  EXPECT_EQ(ledger_.total_burned, 0u);
  EXPECT_THAT(ledger_.bond_mgr.GetAllBonds(), IsEmpty());
  EXPECT_EQ(ledger_.bond_mgr.GetAllRequests().size(), 1u);
  EXPECT_EQ(divergences_, 1u);
  EXPECT_TRUE(Processed(bond));
}

// The candidate signs an auto-unbond, the bonder in the to field gets the bond back, and the fee
// comes out of the candidate's own balance. A zero fee is what marks the end as a demotion.
TEST_F(TxApplicationTest, AutoUnbondEndsTheBondByItsFee) {
  struct Case {
    std::string name;
    uint64_t fee;
    uint64_t candidate_balance;
    std::string_view want_resolution;
    uint64_t want_candidate;
    uint64_t want_burned;
  };
  // The last case is one unit short of the fee of 20'000'000. The bond still ends and the bonder
  // is still repaid in full; the candidate keeps the 19'999'999, since the fee is taken whole or
  // not at all.
  const Case cases[] = {
      {"demotion takes no fee", 0, kZide, kResolvedByDemotion, kZide, 0},
      {"fee of 2 % of the bond", 20'000'000, kZide, kResolvedByAutoUnbond, kZide - 20'000'000,
       20'000'000},
      {"fee the candidate cannot pay", 20'000'000, 19'999'999, kResolvedByAutoUnbond, 19'999'999,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::string bond_hash(64, 'b');
    ledger_.bond_mgr.AddBond({.bonder = alice().address(),
                              .candidate = bob().address(),
                              .amount = 10 * kZide,
                              .start_block = 5,
                              .tx_hash = bond_hash,
                              .active = true});
    SetBalance(bob(), c.candidate_balance);
    const Transaction first =
        Signed(bob(), kTxAutoUnbond,
               {.to = alice().address(), .amount = 10 * kZide, .fee = c.fee, .data = bond_hash});
    const Transaction again =
        Signed(bob(), kTxAutoUnbond,
               {.to = alice().address(), .amount = 10 * kZide, .fee = c.fee, .data = bond_hash});
    // Both transactions name the same bond in one block, so the second meets a bond that the first
    // has just ended. If it were applied again, the bonder would hold 20 kZide and the candidate
    // would pay the fee twice.
    ApplyBlock(50, {first, again});
    EXPECT_EQ(Balance(alice()), 10 * kZide);  // credited once
    EXPECT_EQ(Balance(bob()), c.want_candidate);
    EXPECT_EQ(ledger_.total_burned, c.want_burned);
    const std::optional<BondRecord> ended = ledger_.bond_mgr.FindBondByTxHash(bond_hash);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->active);
    EXPECT_EQ(ended->end_block, 50u);
    EXPECT_EQ(ended->resolved_by, c.want_resolution);
    EXPECT_TRUE(Processed(again));
  }
}

// ---- peer registry, pauses and liveness ----

std::string RegisterData(std::string node) {
  return PeerRegisterData{.action = std::string(kPeerRegisterActionRegister),
                          .multiaddr = "/ip4/10.0.0.1/tcp/4001/p2p/12D3KooWA",
                          .peer_id = "12D3KooWA",
                          .node_name = std::move(node)}
      .ToJSON();
}

TEST_F(TxApplicationTest, RegistrationPriceIsBurnedWholeAndUnpaidRegistersNothing) {
  struct Case {
    std::string name;
    uint64_t balance;
    uint64_t amount;
    bool want_entry;
    uint64_t want_balance;
    uint64_t want_burned;
  };
  // The unpaid case is one unit below the price: nothing is burned and no entry is made. A price
  // of 0 registers even an empty account, which later tests use to register nodes without funding
  // anyone.
  const Case cases[] = {
      {"paid", 2 * kZide, kZide, true, kZide, kZide},
      {"unpaid", kZide - 1, kZide, false, kZide - 1, 0},
      {"free", 0, 0, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    SetBalance(alice(), c.balance);
    // The fee is never taken: the amount is the price.
    const Transaction tx =
        Signed(alice(), kTxPeerRegister,
               {.amount = c.amount, .fee = 1000, .data = RegisterData("node-a")});
    ApplyAt(77, tx);
    EXPECT_EQ(Balance(alice()), c.want_balance);
    EXPECT_EQ(ledger_.total_burned, c.want_burned);
    const std::optional<PeerRegistryEntry> entry =
        ledger_.peer_registry.GetEntry(alice().address());
    ASSERT_EQ(entry.has_value(), c.want_entry);
    if (entry) {
      EXPECT_EQ(*entry, (PeerRegistryEntry{.validator_address = alice().address(),
                                           .peer_id = "12D3KooWA",
                                           .multiaddr = "/ip4/10.0.0.1/tcp/4001/p2p/12D3KooWA",
                                           .node_name = "node-a",
                                           .register_block = 77,
                                           .active = true,
                                           .tx_hash = tx.hash}));
    }
    // An unpaid registration is refused without raising the divergence count, unlike an unpaid
    // transfer, stake or bond.
    EXPECT_EQ(divergences_, 0u);
  }
}

TEST_F(TxApplicationTest, AFullRegistryRefusesANewEntryButKeepsThePriceBurned) {
  for (int i = 0; i < kPeerRegistryMaxActive; ++i) {
    PeerRegistryEntry e;
    // Two padded digits keep each address distinct and as long as the others, "zide" plus 40
    // characters: 7 becomes 07. The padding fits as long as the limit stays at 100 entries or
    // below.
    e.validator_address = "zide" + std::string(38, '0') + (i < 10 ? "0" : "") + std::to_string(i);
    e.active = true;
    ASSERT_TRUE(ledger_.peer_registry.Register(e).ok());
  }
  SetBalance(alice(), 2 * kZide);
  // The price is burned before the registry decides, and a refusal does not give it back: 2 kZide
  // become 1 although no entry exists.
  ApplyAt(10, Signed(alice(), kTxPeerRegister, {.amount = kZide, .data = RegisterData("node-a")}));
  EXPECT_FALSE(ledger_.peer_registry.HasEntry(alice().address()));
  EXPECT_EQ(Balance(alice()), kZide);
  EXPECT_EQ(ledger_.total_burned, kZide);
}

// One entry is followed through its life, so the order of the steps matters. Pause windows are
// stored under the node name, while registry entries and liveness records are stored under the
// validator address.
TEST_F(TxApplicationTest, RegistryFollowsPauseLivenessAndDeregistration) {
  ApplyAt(10, Signed(alice(), kTxPeerRegister, {.data = RegisterData("node-a")}));

  const std::string pause = ValidatorPauseData{.node_name = "node-a",
                                               .action = "start",
                                               .duration_blocks = 30,
                                               .reason = "binary_update"}
                                .ToJSON();
  EXPECT_EQ(ApplyAt(20, Signed(alice(), kTxValidatorPause, {.data = pause})),
            "[PeerRegistry] node-a deaktiviert via ValidatorPause (Block #20, Grund: "
            "binary_update)\n");
  // A paused node keeps its entry; IsRegistered is false because the entry is inactive. The window
  // runs from the pause's own block, so 20 plus a duration of 30 ends at 50.
  EXPECT_FALSE(ledger_.peer_registry.IsRegistered(alice().address()));
  EXPECT_EQ(ledger_.peer_registry.GetEntry(alice().address())->deactivate_block, 20u);
  EXPECT_EQ(ledger_.validator_pause_start.at("node-a"), 20u);
  EXPECT_EQ(ledger_.validator_pause_end.at("node-a"), 50u);

  const std::string alive = ValidatorAliveData{.node_name = "node-a", .version = "2.4.1"}.ToJSON();
  // A sign of life inside the pause window, at block 30 of 20 to 50, is enough to reactivate the
  // entry. The log line appears only when the entry really was inactive, as the silent repeat one
  // block later shows.
  EXPECT_EQ(ApplyAt(30, Signed(alice(), kTxValidatorAlive, {.data = alive})),
            "[PeerRegistry] node-a reaktiviert via ValidatorAlive (Block #30)\n");
  EXPECT_TRUE(ledger_.peer_registry.IsRegistered(alice().address()));
  EXPECT_EQ(ledger_.validator_alive_blocks.at(alice().address()),
            (ValidatorAliveRecord{.block = 30, .node_name = "node-a", .version = "2.4.1"}));
  // Alive again while active: recorded, nothing to reactivate.
  EXPECT_EQ(ApplyAt(31, Signed(alice(), kTxValidatorAlive, {.data = alive})), "");
  EXPECT_EQ(ledger_.validator_alive_blocks.at(alice().address()).block, 31u);

  const std::string clear = ValidatorPauseData{.node_name = "node-a", .action = "clear"}.ToJSON();
  EXPECT_EQ(ApplyAt(32, Signed(alice(), kTxValidatorPause, {.data = clear})), "");
  EXPECT_THAT(ledger_.validator_pause_start, IsEmpty());
  EXPECT_THAT(ledger_.validator_pause_end, IsEmpty());
  EXPECT_TRUE(ledger_.peer_registry.IsRegistered(alice().address()));

  // Deregistering only switches the entry off. It stays in the registry with its first
  // register_block of 10, which pausing and reactivating have not changed.
  const std::string leave = PeerRegisterData{.action = "deregister"}.ToJSON();
  ApplyAt(40, Signed(alice(), kTxPeerRegister, {.data = leave}));
  const std::optional<PeerRegistryEntry> left = ledger_.peer_registry.GetEntry(alice().address());
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->active);
  EXPECT_EQ(left->deactivate_block, 40u);
  EXPECT_EQ(left->register_block, 10u);
}

TEST_F(TxApplicationTest, PeerCheckCountsTheSenderAsChecker) {
  ApplyAt(10, Signed(alice(), kTxPeerRegister, {.data = RegisterData("node-a")}));
  // The target has to be registered as well, because the failure count and the list of checkers
  // live in its registry entry.
  ApplyAt(10, Signed(bob(), kTxPeerRegister, {.data = RegisterData("node-b")}));
  const auto check = [&](std::string result) {
    return PeerCheckData{.target_address = bob().address(), .result = std::move(result)}.ToJSON();
  };
  ApplyAt(11, Signed(alice(), kTxPeerCheck, {.data = check("timeout")}));
  PeerRegistryEntry target = *ledger_.peer_registry.GetEntry(bob().address());
  EXPECT_EQ(target.fail_count, 1);
  EXPECT_THAT(target.last_fail_checkers, ElementsAre(alice().address()));

  // One success from a different checker clears both the count and the list. Carol never
  // registered here, so a checker needs no entry of its own.
  ApplyAt(12, Signed(carol(), kTxPeerCheck, {.data = check("reachable")}));
  target = *ledger_.peer_registry.GetEntry(bob().address());
  EXPECT_EQ(target.fail_count, 0);
  EXPECT_THAT(target.last_fail_checkers, IsEmpty());
}

TEST_F(TxApplicationTest, EmergencyRecordsTheBlockUnderItsTargetAddress) {
  struct Case {
    std::string name;
    std::string kind;
    std::string data;
    bool want_unban;
    bool want_promotion;
  };
  const std::string target = carol().address();
  const std::string payload = *Encode(
      EmergencyPayload{.target_name = "node-c", .target_address = target, .reason = "stuck"});
  const std::string no_address = *Encode(EmergencyPayload{.target_name = "node-c"});
  // Both maps are looked at in every case, so an unban that also recorded a promotion would fail.
  // A payload without an address or one that does not parse leaves no record for the target.
  const Case cases[] = {
      {"unban", std::string(kTxEmergencyUnban), payload, true, false},
      {"promote", std::string(kTxEmergencyPromote), payload, false, true},
      {"no target address", std::string(kTxEmergencyUnban), no_address, false, false},
      {"payload does not parse", std::string(kTxEmergencyPromote), "{", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ApplyAt(300, Signed(alice(), c.kind, {.data = c.data}));
    EXPECT_EQ(ledger_.emergency_unbans.contains(target), c.want_unban);
    EXPECT_EQ(ledger_.emergency_promotions.contains(target), c.want_promotion);
    if (c.want_unban) {
      EXPECT_EQ(ledger_.emergency_unbans.at(target), 300u);
    }
    if (c.want_promotion) {
      EXPECT_EQ(ledger_.emergency_promotions.at(target), 300u);
    }
  }
}

// ---- slashes ----

std::string ProofData(const std::string& offender, uint64_t slot, std::string prev = "prev") {
  EquivocationProofData p;
  p.marker = std::string(kEquivocationProofMarker);
  p.offender_address = offender;
  p.block_index = slot;
  p.prev_hash = std::move(prev);
  p.block_hash_a = "aa";
  p.block_hash_b = "bb";
  p.signature_a = p.signature_b = "00";
  p.public_key_a = p.public_key_b = "00";
  return p.ToJSON();
}

TEST_F(TxApplicationTest, EquivocationSlashesAnOffenceOnceAndThenWaitsOutTheCooldown) {
  constexpr uint64_t kFee = 1000;
  const std::string offender = dave().address();
  SetBalance(dave(), 80'000'000);
  SetBalance(alice(), kZide);
  struct Step {
    std::string name;
    uint64_t height;
    uint64_t slot;
    uint64_t want_offender;
    uint64_t want_reporter;
    uint64_t want_burned_delta;
  };
  // The steps build on each other without a reset. A slash takes up to 50'000'000: 80 million drop
  // to 30, and the last step takes the 30 that are left. The cooldown is 2000 blocks, so after a
  // slash at 5000 height 6999 is still too early and 7000 is not.
  const Step steps[] = {
      // The reporter of a proof that slashed gets its fee back.
      {"first proof slashes half a ZIDE", 5000, 100, 30'000'000, kZide, 50'000'000},
      {"the same offence again burns only the fee", 5000, 100, 30'000'000, kZide - kFee, kFee},
      {"another slot inside the cooldown", 6999, 101, 30'000'000, kZide - 2 * kFee, kFee},
      {"after the cooldown it slashes again", 7000, 102, 0, kZide - 2 * kFee, 30'000'000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const uint64_t burned_before = ledger_.total_burned;
    const Transaction proof =
        Signed(alice(), kTxEquivocationProof,
               {.to = offender, .fee = kFee, .data = ProofData(offender, s.slot)});
    ApplyAt(s.height, proof);
    EXPECT_EQ(Balance(dave()), s.want_offender);
    EXPECT_EQ(Balance(alice()), s.want_reporter);
    EXPECT_EQ(ledger_.total_burned - burned_before, s.want_burned_delta);
    // The key is recorded for a proof inside the cooldown too, although it slashed nothing. That
    // is why the last step needs the new slot 102: slot 101 already counts as dealt with.
    EXPECT_TRUE(ledger_.processed_tx_hashes.contains(
        EquivocationDeduplicationKey(offender, s.slot, "prev", 0)));
    EXPECT_TRUE(Processed(proof));
  }
  EXPECT_EQ(ledger_.equivocation_last_slash_block.at(offender), 7000u);
}

TEST_F(TxApplicationTest, AProofThatSlashesNothingBurnsItsFee) {
  SetBalance(alice(), kZide);
  ApplyAt(10, Signed(alice(), kTxEquivocationProof,
                     {.fee = 1000, .data = ProofData(dave().address(), 9)}));
  EXPECT_EQ(Balance(alice()), kZide - 1000);
  EXPECT_EQ(ledger_.total_burned, 1000u);
  // The offender has no coins, so nothing could be taken, yet the height is stored and the
  // cooldown starts all the same.
  EXPECT_EQ(ledger_.equivocation_last_slash_block.at(dave().address()), 10u);

  // A payload that does not parse takes nothing.
  ApplyAt(11, Signed(alice(), kTxEquivocationProof, {.fee = 1000, .data = "not json"}));
  EXPECT_EQ(Balance(alice()), kZide - 1000);
}

TEST_F(TxApplicationTest, AReporterThatCannotPayStillGetsTheOffenderSlashed) {
  SetBalance(alice(), 999);
  SetBalance(dave(), 80'000'000);
  ApplyAt(10, Signed(alice(), kTxEquivocationProof,
                     {.fee = 1000, .data = ProofData(dave().address(), 9)}));
  // One unit short of the fee. Refunding a fee that was not taken would create 1000 units, so the
  // balance must still be exactly 999, and the burned total is the slash alone.
  EXPECT_EQ(Balance(alice()), 999u);  // nothing taken, so nothing given back
  EXPECT_EQ(Balance(dave()), 30'000'000u);
  EXPECT_EQ(ledger_.total_burned, 50'000'000u);
}

TEST_F(TxApplicationTest, PeerReportsSlashOnlyWhenTheirReportersSigned) {
  const std::string target = dave().address();
  ledger_.bond_mgr.AddBond({.bonder = carol().address(),
                            .candidate = target,
                            .amount = 10 * kZide,
                            .start_block = 1,
                            .tx_hash = std::string(64, 'c'),
                            .active = true});
  const std::string report = PeerReportData{.target = "node-d",
                                            .target_address = target,
                                            .category = std::string(kReportMissedLeader),
                                            .block_height = 100}
                                 .ToJSON();
  // Three reports in the names of invented reporters, without signatures.
  std::vector<Transaction> forged;
  // The invented senders differ from each other and have the usual address length, so the missing
  // signatures are what sets them apart from the three reports in the next block.
  for (char c : {'1', '2', '3'}) {
    forged.push_back(
        Unsigned(kTxPeerReport, {.to = target, .data = report}, "zide" + std::string(40, c)));
  }
  ApplyBlock(100, forged);
  EXPECT_EQ(ledger_.bond_mgr.GetBondedForBalance(target), 10 * kZide);
  EXPECT_EQ(ledger_.total_burned, 0u);

  // Three different signers send the same payload about one target. Their reports slash the bond,
  // not the target's balance: 15 % of 10 kZide is 1.5, leaving 8.5. The slash is dated by the
  // block that applied it, 101, not by the height of 100 named in the reports.
  ApplyBlock(101, {Signed(alice(), kTxPeerReport, {.to = target, .data = report}),
                   Signed(bob(), kTxPeerReport, {.to = target, .data = report}),
                   Signed(carol(), kTxPeerReport, {.to = target, .data = report})});
  EXPECT_EQ(ledger_.total_burned, 15 * kZide / 10);  // 15 % of the bond
  EXPECT_EQ(ledger_.bond_mgr.GetBondedForBalance(target), 85 * kZide / 10);
  EXPECT_EQ(ledger_.peer_report_agg.GetLastSlashBlock(target), 101u);
}

// A slash record only notes that a slash took place. Its height of 90 comes from the payload and
// not from the block at 100, and neither the amount nor the 50 percent is taken from balance or
// bond.
TEST_F(TxApplicationTest, ASlashRecordMovesNoCoins) {
  SetBalance(dave(), kZide);
  ledger_.bond_mgr.AddBond({.bonder = carol().address(),
                            .candidate = dave().address(),
                            .amount = 10 * kZide,
                            .tx_hash = std::string(64, 'c'),
                            .active = true});
  const std::string record = SlashData{.reason = std::string(kReportIntegrityFail),
                                       .validator_address = dave().address(),
                                       .slash_percent = 50,
                                       .slashed_amount = 5 * kZide,
                                       .block_height = 90}
                                 .ToJSON();
  ApplyAt(100, Unsigned(kTxSlash, {.to = dave().address(), .amount = 5 * kZide, .data = record}));
  EXPECT_EQ(ledger_.peer_report_agg.GetLastSlashBlock(dave().address()), 90u);
  EXPECT_EQ(Balance(dave()), kZide);
  EXPECT_EQ(ledger_.bond_mgr.GetBondedForBalance(dave().address()), 10 * kZide);
  EXPECT_EQ(ledger_.total_burned, 0u);
}

TEST_F(TxApplicationTest, AReplayThatReplacesTheProcessedSetLeavesOnlyPlainHashesOut) {
  SetBalance(alice(), kZide);
  SetBalance(dave(), 80'000'000);
  const Transaction transfer =
      Signed(alice(), kTxTransfer, {.to = bob().address(), .amount = 5, .fee = 1, .nonce = 7});
  const Transaction proof = Signed(
      alice(), kTxEquivocationProof,
      {.to = dave().address(), .fee = 1000, .data = ProofData(dave().address(), 9), .nonce = 8});
  // A system transaction whose hash field is shaped like an equivocation key.
  Transaction key_shaped = Unsigned(kTxCoinbase, {.to = bob().address(), .amount = 1});
  // Overwritten after the transaction is built, so that a hash with the shape of a key goes
  // through the same path as plain ones. It is kept in the set even though the replay records no
  // plain hashes.
  key_shaped.hash = EquivocationDeduplicationKey(carol().address(), 3, "p", 0);
  const TxBlockContext replay{.index = 10, .timestamp = kBlockTime, .record_tx_hash = false};
  for (const Transaction& tx : {transfer, proof, key_shaped}) {
    ProcessTransaction(ledger_, tokens_, chain_, tx, replay);
  }
  // The effects and nonces are those of a normal application.
  EXPECT_EQ(Balance(bob()), 6u);
  EXPECT_EQ(Balance(dave()), 30'000'000u);
  EXPECT_EQ(NonceOf(alice().address()), 9u);
  // Compares the whole set, so the hashes of the transfer and of the proof must be absent. What
  // remains is the key of the proven offence and the coinbase's key-shaped hash.
  EXPECT_EQ(ledger_.processed_tx_hashes,
            (std::set<std::string, std::less<>>{
                EquivocationDeduplicationKey(dave().address(), 9, "prev", 0), key_shaped.hash}));
  // The key recorded by the replay still stops the same proof from slashing twice.
  ProcessTransaction(ledger_, tokens_, chain_, proof, replay);
  EXPECT_EQ(Balance(dave()), 30'000'000u);
}

// ---- no coins from nothing ----

TEST_F(TxApplicationTest, UnfundedTransferBondAndRegistrationLeaveTheSupplyAsItWas) {
  SetBalance(alice(), kZide);
  SetBalance(bob(), 3 * kZide);
  // Taken after the funding, so later differences come from the block alone. The 128-bit type
  // leaves room for a sum of amounts that would wrap in 64 bits and hide newly made coins.
  const unsigned __int128 before = Supply();
  // Each of the four asks for more than its sender has: 50 and 10 kZide against 1, 4 against 3,
  // and a last sum that passes 2^64. They run in one block, so a wrongly applied one would also
  // show in what follows it.
  const std::vector<Transaction> block = {
      Signed(alice(), kTxTransfer, {.to = carol().address(), .amount = 50 * kZide, .fee = 1000}),
      Signed(alice(), kTxBond, {.to = dave().address(), .amount = 10 * kZide}),
      Signed(bob(), kTxPeerRegister, {.amount = 4 * kZide, .data = RegisterData("node-b")}),
      Signed(alice(), kTxTransfer, {.to = carol().address(), .amount = kMax, .fee = 1})};
  ApplyBlock(10, block);
  EXPECT_TRUE(Supply() == before);
  EXPECT_EQ(Balance(alice()), kZide);
  EXPECT_EQ(Balance(bob()), 3 * kZide);
  EXPECT_EQ(Balance(carol()), 0u);
  EXPECT_THAT(ledger_.bond_mgr.GetAllBonds(), IsEmpty());
  EXPECT_FALSE(ledger_.peer_registry.HasEntry(bob().address()));
  EXPECT_EQ(divergences_, 3u);  // transfer, bond, transfer; registrations name no divergence
  for (const Transaction& tx : block) EXPECT_TRUE(Processed(tx));
}

}  // namespace
}  // namespace zovuduv::core::testing
