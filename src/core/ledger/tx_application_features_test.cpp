// Applying the feature kinds: names, identities, tokens and the dead-man switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/did/did.h"
#include "core/ledger/tx_application_test_support.h"
#include "core/name_service/name_service.h"
#include "core/token/token.h"
#include "core/totmann/totmann.h"

namespace zovuduv::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Equal to 25 kZide, so a sender starting with 30 kZide is left with 5 once it is burned.
constexpr uint64_t kNameFee = 2'500'000'000;

std::string NameData(std::string name) {
  return NameRegisterData{.name = std::move(name)}.ToJSON();
}

// ---- names ----

TEST_F(TxApplicationTest, NameRegistrationBurnsTheFeeAndRegistersForTheSender) {
  struct Case {
    std::string name;
    std::string data;
    uint64_t balance;
    bool taken_by_bob;
    std::string want_owner;  // of "alice"; "" for none
    uint64_t want_balance;
    uint64_t want_burned;
  };
  const std::string a = alice().address();
  const std::string b = bob().address();
  // The first row also shows that the name is normalized: "Zide.Alice" is registered and then
  // found as "alice".
  const Case cases[] = {
      {"free name", NameData("Zide.Alice"), 30 * kZide, false, a, 5 * kZide, kNameFee},
      // The fee decides nothing here; a registration is made paid or not.
      {"fee not covered", NameData("alice"), kZide, false, a, kZide, 0},
      {"name taken: the fee stays burned", NameData("alice"), 30 * kZide, true, b, 5 * kZide,
       kNameFee},
      {"payload does not parse", "", 30 * kZide, false, "", 30 * kZide, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh ledger the name registered by one row would be taken in the next.
    Reset();
    if (c.taken_by_bob) {
      // Goes to the registry directly, so bob's entry costs no fee and the burned total holds only
      // what alice's transaction burned.
      ASSERT_TRUE(ledger_.name_reg.Register("alice", b, 1, "h").ok());
    }
    SetBalance(alice(), c.balance);
    const Transaction tx = Signed(alice(), kTxNameRegister, {.fee = kNameFee, .data = c.data});
    ApplyAt(40, tx);
    EXPECT_EQ(ledger_.name_reg.Resolve("alice"), c.want_owner);
    EXPECT_EQ(Balance(alice()), c.want_balance);
    EXPECT_EQ(ledger_.total_burned, c.want_burned);
    // Only an entry made by this transaction carries block 40 and its hash; in the taken row the
    // entry is still the one bob got at block 1.
    if (c.want_owner == a) {
      EXPECT_EQ(ledger_.name_reg.GetEntry("alice")->register_block, 40u);
      EXPECT_EQ(ledger_.name_reg.GetEntry("alice")->register_tx_hash, tx.hash);
    }
    // The hash is recorded after the effect whatever came of it, so a refused or unreadable
    // registration counts as processed too.
    EXPECT_TRUE(Processed(tx));
  }
}

class NameAndIdentityTest : public TxApplicationTest {
 protected:
  // alice owns "alice" with an active identity that carol, a node operator, has attested.
  void SetUp() override {
    ASSERT_TRUE(ledger_.name_reg.Register("alice", alice().address(), 1, "n1").ok());
    ASSERT_TRUE(ledger_.name_reg.Register("carol", carol().address(), 1, "n2").ok());
    ledger_.did_reg.Upsert("alice", alice().address(), alice().public_key(),
                           {.display_name = "Alice", .recovery_guardians = {bob().address()}}, 2,
                           "d1");
    ledger_.did_reg.Upsert("carol", carol().address(), carol().public_key(),
                           {.display_name = "Carol", .node_operator = true}, 2, "d2");
    ledger_.did_reg.AddAttestation("alice", {.attester_name = "carol",
                                             .attester_address = carol().address(),
                                             .statement = "known",
                                             .block = 3,
                                             .tx_hash = "a1"});
    // bob and dave own no name but can pay fees, which lets the tests tell a refusal that costs
    // the fee from one that costs nothing.
    for (const Wallet* w : {&alice(), &bob(), &carol(), &dave()}) SetBalance(*w, kZide);
  }

  static std::string TransferData(std::string to) {
    return NameTransferData{.name = "alice", .to = std::move(to)}.ToJSON();
  }
};

TEST_F(NameAndIdentityTest, OnlyTheOwnersTransferMovesTheNameAndClearsItsIdentity) {
  // A full copy, so that the comparison below notices a change in any compared field, attestations
  // included.
  const DIDDocument before = *ledger_.did_reg.GetByName("alice");

  // bob is not the owner: the registry refuses the transfer, and NameTransfer returns before it
  // touches the identity. The fee was paid before that and is not given back.
  ApplyAt(50, Signed(bob(), kTxNameTransfer,
                     {.fee = kNameTransferFeeZivi, .data = TransferData(dave().address())}));
  EXPECT_EQ(ledger_.name_reg.Resolve("alice"), alice().address());
  EXPECT_EQ(*ledger_.did_reg.GetByName("alice"), before);
  EXPECT_EQ(Balance(bob()), kZide - kNameTransferFeeZivi);
  EXPECT_EQ(ledger_.total_burned, kNameTransferFeeZivi);

  ApplyAt(51, Signed(alice(), kTxNameTransfer,
                     {.fee = kNameTransferFeeZivi, .data = TransferData(dave().address())}));
  EXPECT_EQ(ledger_.name_reg.Resolve("alice"), dave().address());
  // The document stays under the name but now belongs to dave, without alice's profile or carol's
  // attestation. It is inactive until the new owner writes an update with a key of their own.
  const DIDDocument moved = *ledger_.did_reg.GetByName("alice");
  EXPECT_EQ(moved.owner, dave().address());
  EXPECT_FALSE(moved.active());
  EXPECT_THAT(moved.attestations, IsEmpty());
  EXPECT_EQ(moved.display_name, "");
  // One fee from bob's refused attempt and one from alice's transfer.
  EXPECT_EQ(ledger_.total_burned, 2 * kNameTransferFeeZivi);
}

// ---- identities ----

TEST_F(NameAndIdentityTest, DidUpdateWritesTheDocumentOfTheSendersNameWithItsKey) {
  const DIDUpdateData profile{.display_name = "Dave", .bio = "runs a node", .node_operator = true};
  // dave has no name yet: only the fee is taken.
  ApplyAt(60, Signed(dave(), kTxDidUpdate, {.fee = kDIDFeeZivi, .data = profile.ToJSON()}));
  // The fee is taken before the name lookup, so a sender without a name pays and gets no document.
  EXPECT_FALSE(ledger_.did_reg.GetByAddress(dave().address()));
  EXPECT_EQ(Balance(dave()), kZide - kDIDFeeZivi);

  // Registered directly rather than by a transaction, so that no name fee enters the burned total
  // checked at the end.
  ASSERT_TRUE(ledger_.name_reg.Register("dave", dave().address(), 61, "n3").ok());
  const Transaction update =
      Signed(dave(), kTxDidUpdate, {.fee = kDIDFeeZivi, .data = profile.ToJSON()});
  ApplyAt(62, update);
  const std::optional<DIDDocument> doc = ledger_.did_reg.GetByAddress(dave().address());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->name, "dave");
  // The key comes from the transaction's public key field; the profile payload has no say in it.
  EXPECT_EQ(doc->pq_public_key, dave().public_key());
  EXPECT_EQ(doc->display_name, "Dave");
  EXPECT_EQ(doc->bio, "runs a node");
  EXPECT_TRUE(doc->node_operator);
  EXPECT_EQ(doc->update_block, 62u);
  EXPECT_EQ(doc->update_tx_hash, update.hash);
  EXPECT_EQ(ledger_.total_burned, 2 * kDIDFeeZivi);
  // Both fees were covered, so no shortfall was counted.
  EXPECT_EQ(divergences_, 0u);
}

TEST_F(NameAndIdentityTest, AnUnpaidIdentityFeeIsReportedAndTakesNothing) {
  struct Case {
    std::string name;
    std::string kind;
    std::string label;
    std::string data;
  };
  // The two kinds differ after the fee step: the update goes on to write alice's document, while
  // the attestation stops because alice is not a node operator.
  const Case cases[] = {
      {"update", std::string(kTxDidUpdate), "DIDUpdate",
       DIDUpdateData{.display_name = "A"}.ToJSON()},
      {"attestation", std::string(kTxDidAttestation), "DIDAttestation",
       DIDAttestationData{.target_name = "carol"}.ToJSON()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One unit short of the fee. The ledger is not reset between rows, so the balance and the
    // divergence count are set again here.
    SetBalance(alice(), kDIDFeeZivi - 1);
    divergences_ = 0;
    // The burned total is compared with its value before the transaction, since the rows share one
    // ledger.
    const uint64_t burned = ledger_.total_burned;
    const Transaction tx = Signed(alice(), c.kind, {.fee = kDIDFeeZivi, .data = c.data});
    // ApplyAt returns the console text of the call, which must name the kind by its label.
    EXPECT_THAT(ApplyAt(70, tx), HasSubstr("WARN processTransaction " + c.label + "-TX"));
    EXPECT_EQ(divergences_, 1u);
    EXPECT_EQ(Balance(alice()), kDIDFeeZivi - 1);
    EXPECT_EQ(ledger_.total_burned, burned);
  }
  // The document is written all the same.
  EXPECT_EQ(ledger_.did_reg.GetByAddress(alice().address())->display_name, "A");
}

TEST_F(NameAndIdentityTest, OnlyAnActiveNodeOperatorAttests) {
  const Transaction by_carol =
      Signed(carol(), kTxDidAttestation,
             {.fee = kDIDFeeZivi,
              .data = DIDAttestationData{.target_name = "alice", .statement = "met"}.ToJSON()});
  ApplyAt(80, by_carol);
  // Exactly one entry is expected: carol's new statement replaces the "known" one from SetUp
  // instead of standing beside it. Her display name is taken from her own document, not from the
  // payload.
  EXPECT_THAT(ledger_.did_reg.GetByName("alice")->attestations,
              ElementsAre(DIDAttestationDoc{.attester_name = "carol",
                                            .attester_address = carol().address(),
                                            .attester_display_name = "Carol",
                                            .statement = "met",
                                            .block = 80,
                                            .tx_hash = by_carol.hash}));

  // alice's own identity is not marked as node operator: the fee goes, nothing is attested.
  ApplyAt(81, Signed(alice(), kTxDidAttestation,
                     {.fee = kDIDFeeZivi,
                      .data = DIDAttestationData{.target_name = "carol"}.ToJSON()}));
  // DIDAttestation pays the fee first and checks the attester's mark afterwards, which is why
  // alice's balance still drops.
  EXPECT_THAT(ledger_.did_reg.GetByName("carol")->attestations, IsEmpty());
  EXPECT_EQ(Balance(alice()), kZide - kDIDFeeZivi);
}

TEST_F(NameAndIdentityTest, RecoveryInstallsTheNewKeyAndKeepsEverythingElse) {
  // Varies only the name and the new key; the nonce and the single attestation are the same in
  // both calls because the expected results depend on neither.
  const auto recovery = [](std::string name, std::string key) {
    return DIDRecoveryData{.name = std::move(name),
                           .new_pq_public_key = std::move(key),
                           .nonce = std::string(64, 'e'),
                           .attestations = {{.address = "g", .public_key = "k", .signature = "s"}}}
        .ToJSON();
  };
  const DIDDocument before = *ledger_.did_reg.GetByName("alice");

  // A key that is no Dilithium key changes nothing but the fee.
  ApplyAt(90, Signed(bob(), kTxDidRecovery, {.fee = kDIDFeeZivi, .data = recovery("alice", "ab")}));
  // "ab" fails the key check, which comes after the fee and before any write, so the whole
  // document must equal the copy.
  EXPECT_EQ(*ledger_.did_reg.GetByName("alice"), before);
  EXPECT_EQ(Balance(bob()), kZide - kDIDFeeZivi);

  // Blanks, the prefix and capitals in the name must all be normalized away to reach the document
  // of "alice". The sender is bob, so the fee is his and the document's owner stays alice.
  const Transaction tx =
      Signed(bob(), kTxDidRecovery,
             {.fee = kDIDFeeZivi, .data = recovery(" Zide.Alice ", dave().public_key())});
  ApplyAt(91, tx);
  // The expected document is the old one with three fields changed. Comparing it whole catches a
  // recovery that drops the display name, the guardians or the attestation, as would happen if
  // DIDRecovery left a field out of the profile it copies.
  DIDDocument want = before;
  want.pq_public_key = dave().public_key();
  want.update_block = 91;
  want.update_tx_hash = tx.hash;
  EXPECT_EQ(*ledger_.did_reg.GetByName("alice"), want);
}

TEST_F(NameAndIdentityTest, RecoveryNeedsTheNameToStillResolveToTheOwner) {
  // The name moved on in the registry while the document still names alice.
  NameRegistryState names = ledger_.name_reg.ExportState();
  // The owner is edited in the exported state because a name transfer transaction would also hand
  // the identity document over, and the two would agree again.
  names.names.at("alice").owner = dave().address();
  ledger_.name_reg.ImportState(names);
  const DIDDocument before = *ledger_.did_reg.GetByName("alice");
  ApplyAt(92, Signed(bob(), kTxDidRecovery,
                     {.fee = kDIDFeeZivi,
                      .data = DIDRecoveryData{.name = "alice",
                                              .new_pq_public_key = dave().public_key(),
                                              .nonce = std::string(64, 'e'),
                                              .attestations = {{.address = "g"}}}
                                  .ToJSON()}));
  // The name resolves to dave while the document names alice, so DIDRecovery returns before it
  // installs the key.
  EXPECT_EQ(*ledger_.did_reg.GetByName("alice"), before);
}

// ---- tokens ----

TEST_F(TxApplicationTest, TokenKindsActForTheSenderAfterItsFeeIsPaid) {
  SetBalance(alice(), kZide);
  SetBalance(bob(), kZide);
  const Transaction create = Signed(alice(), kTxTokenCreate,
                                    {.fee = 1000,
                                     .data = TokenCreateData{.name = "Zovu Coin",
                                                             .symbol = "zov",
                                                             .total_supply = 1000,
                                                             .mintable = true,
                                                             .burnable = true}
                                                 .ToJSON()});
  ApplyAt(5, create);
  // The id follows from creator, symbol and block time, so it can be computed here without reading
  // the manager. It matches only while the block that ApplyAt builds is stamped kBlockTime.
  const std::string id = GenerateTokenID(alice().address(), "zov", kBlockTime);
  const std::optional<TokenContract> token = tokens_.GetToken(id);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->created_block, 5u);
  EXPECT_EQ(token->tx_hash, create.hash);
  // The whole initial supply belongs to the creator.
  EXPECT_EQ(tokens_.GetBalance(id, alice().address()), 1000u);

  // One token transaction and the three balances expected after it; a refused one repeats the
  // balances of the step before.
  struct Step {
    std::string name;
    const Wallet* from;
    std::string kind;
    std::string data;
    uint64_t want_alice;
    uint64_t want_bob;
    uint64_t want_carol;
  };
  const std::string a = alice().address(), b = bob().address(), c = carol().address();
  // The steps build on each other, so their order matters. An approval moves no tokens; it only
  // lets bob spend up to 50 of alice's, and the next step takes 30 of them, from 900 to 870. A new
  // step in the middle shifts the expected values of those after it.
  const Step steps[] = {
      {"transfer", &alice(), std::string(kTxTokenTransfer),
       TokenTransferData{.token_id = id, .to = b, .amount = 100}.ToJSON(), 900, 100, 0},
      {"approve", &alice(), std::string(kTxTokenApprove),
       TokenApproveData{.token_id = id, .spender = b, .amount = 50}.ToJSON(), 900, 100, 0},
      {"transfer_from spends the allowance", &bob(), std::string(kTxTokenTransferFrom),
       TokenTransferFromData{.token_id = id, .from = a, .to = c, .amount = 30}.ToJSON(), 870, 100,
       30},
      {"mint by the creator", &alice(), std::string(kTxTokenMint),
       TokenMintData{.token_id = id, .to = b, .amount = 10}.ToJSON(), 870, 110, 30},
      {"mint by another is refused", &bob(), std::string(kTxTokenMint),
       TokenMintData{.token_id = id, .to = b, .amount = 10}.ToJSON(), 870, 110, 30},
      {"burn", &bob(), std::string(kTxTokenBurn),
       TokenBurnData{.token_id = id, .amount = 5}.ToJSON(), 870, 105, 30},
      {"payload does not decode", &alice(), std::string(kTxTokenTransfer), "[1]", 870, 105, 30},
  };
  // Starts with the fee already burned by the creation.
  uint64_t fees = 1000;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ApplyAt(6, Signed(*s.from, s.kind, {.fee = 1000, .data = s.data}));
    fees += 1000;
    EXPECT_EQ(tokens_.GetBalance(id, a), s.want_alice);
    EXPECT_EQ(tokens_.GetBalance(id, b), s.want_bob);
    EXPECT_EQ(tokens_.GetBalance(id, c), s.want_carol);
    EXPECT_EQ(ledger_.total_burned, fees);  // refused or not, the fee is burned
  }
  // 50 approved less the 30 that bob moved to carol.
  EXPECT_EQ(tokens_.GetAllowance(id, a, b), 20u);
  // 1000 created plus 10 minted less 5 burned, which equals the final balances 870 + 105 + 30. The
  // refused mint adds nothing.
  EXPECT_EQ(tokens_.GetToken(id)->total_supply, 1005u);
}

TEST_F(TxApplicationTest, ATokenTransactionWhoseFeeIsNotCoveredHasNoEffect) {
  // One unit short of the fee of 1000.
  SetBalance(alice(), 999);
  const Transaction create = Signed(
      alice(), kTxTokenCreate,
      {.fee = 1000,
       .data = TokenCreateData{.name = "Zovu Coin", .symbol = "ZOV", .total_supply = 1000}.ToJSON(),
       .nonce = 6});
  // Unlike the identity kinds, an unpaid token transaction prints nothing and counts no
  // divergence; Token simply returns when PayFee fails.
  EXPECT_EQ(ApplyAt(5, create), "");
  EXPECT_EQ(tokens_.TokenCount(), 0u);
  EXPECT_EQ(Balance(alice()), 999u);
  EXPECT_EQ(ledger_.total_burned, 0u);
  EXPECT_EQ(divergences_, 0u);
  // The hash and the nonce are recorded outside the effect, so a transaction without effect still
  // uses up nonce 6 and the stored next one is 7.
  EXPECT_TRUE(Processed(create));
  EXPECT_EQ(NonceOf(alice().address()), 7u);
}

// ---- dead-man switch ----

constexpr uint64_t kWindow = kTotmannInactivityBlocks;

// Builds the payload of a configure transaction; the beneficiary is passed through unchanged so
// that rows can hand over blanks or invalid addresses.
std::string Configure(bool enabled, std::string beneficiary) {
  return TotmannConfigurePayload{.enabled = enabled, .beneficiary = std::move(beneficiary)}
      .ToJSON();
}

TEST_F(TxApplicationTest, ConfigureArmsOrDisarmsOnlyWithItsFeePaid) {
  // One configure transaction with the switch's state before and after. A want_burned of 0 marks
  // the rows in which the transaction is refused and nothing may change.
  struct Case {
    std::string name;
    std::string data;
    uint64_t amount;
    uint64_t fee;
    uint64_t balance;
    bool armed_before;
    bool want_armed;
    uint64_t want_burned;
  };
  const std::string ben = bob().address();
  // Two outcomes must be kept apart. A transaction with a wrong amount, a fee too low or not
  // covered, or an unreadable payload is refused and leaves an existing switch armed. A paid one
  // that is disabled or names an unusable beneficiary removes the switch.
  const Case cases[] = {
      {"arms", Configure(true, ben), 0, kTotmannMinFeeZivi, kZide, false, true, kTotmannMinFeeZivi},
      {"blanks around the beneficiary", Configure(true, " " + ben + "\t"), 0, kTotmannMinFeeZivi,
       kZide, false, true, kTotmannMinFeeZivi},
      {"re-arming restarts the windows", Configure(true, ben), 0, kTotmannMinFeeZivi, kZide, true,
       true, kTotmannMinFeeZivi},
      {"fee below the minimum", Configure(true, ben), 0, kTotmannMinFeeZivi - 1, kZide, true, true,
       0},
      {"amount not 0", Configure(true, ben), 1, kTotmannMinFeeZivi, kZide, false, false, 0},
      {"fee not covered", Configure(true, ben), 0, kTotmannMinFeeZivi, kTotmannMinFeeZivi - 1,
       false, false, 0},
      {"payload does not parse", "", 0, kTotmannMinFeeZivi, kZide, true, true, 0},
      {"disabled disarms", Configure(false, ""), 0, kTotmannMinFeeZivi, kZide, true, false,
       kTotmannMinFeeZivi},
      {"oneself as beneficiary disarms", Configure(true, alice().address()), 0, kTotmannMinFeeZivi,
       kZide, true, false, kTotmannMinFeeZivi},
      {"invalid beneficiary disarms", Configure(true, "zide12"), 0, kTotmannMinFeeZivi, kZide, true,
       false, kTotmannMinFeeZivi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Armed at block 3 and pinged at 4, both unlike the 100 used below, so a re-arming can be told
    // from a switch left as it was.
    if (c.armed_before) ledger_.totmann_by_owner[alice().address()] = {ben, 3, 4};
    SetBalance(alice(), c.balance);
    ApplyAt(100, Signed(alice(), kTxTotmannConfigure,
                        {.amount = c.amount, .fee = c.fee, .data = c.data}));
    EXPECT_EQ(ledger_.total_burned, c.want_burned);
    // Only the burned fee may leave the balance; the row with amount 1 loses nothing either.
    EXPECT_EQ(Balance(alice()), c.balance - c.want_burned);
    const auto it = ledger_.totmann_by_owner.find(alice().address());
    ASSERT_EQ(it != ledger_.totmann_by_owner.end(), c.want_armed);
    // A refused row keeps the old switch with its blocks 3 and 4, so the new values are expected
    // only where the fee was burned.
    if (c.want_armed && c.want_burned > 0) {
      // Both blocks restart at 100, and the beneficiary is stored without the blanks that one row
      // puts around it.
      EXPECT_EQ(it->second, (TotmannState{ben, 100, 100}));
    }
  }
}

TEST_F(TxApplicationTest, OnlyAFreeHeartbeatMovesTheDeadline) {
  ledger_.totmann_by_owner[alice().address()] = {bob().address(), 10, 10};
  SetBalance(alice(), kZide);
  // A heartbeat must have fee 0 and amount 0; this one is ignored, and its fee of 1 is not taken.
  ApplyAt(500, Signed(alice(), kTxTotmannHeartbeat, {.fee = 1}));
  EXPECT_EQ(ledger_.totmann_by_owner.at(alice().address()).last_ping_block, 10u);
  EXPECT_EQ(Balance(alice()), kZide);

  ApplyAt(501, Signed(alice(), kTxTotmannHeartbeat));
  // Only the ping block moves to 501; the block at which the switch was armed stays 10.
  EXPECT_EQ(ledger_.totmann_by_owner.at(alice().address()),
            (TotmannState{bob().address(), 10, 501}));

  // Without a switch a heartbeat creates none.
  ApplyAt(502, Signed(carol(), kTxTotmannHeartbeat));
  EXPECT_FALSE(ledger_.totmann_by_owner.contains(carol().address()));
}

TEST_F(TxApplicationTest, AClaimFiresFromTheEndOfBothWindowsOn) {
  struct Case {
    std::string name;
    uint64_t height;
    uint64_t fee;
    bool want_paid;
  };
  // With a switch armed and pinged at block 1000, the first height that pays is 1000 + kWindow
  // itself. The middle row is late enough but one unit short in its fee.
  const Case cases[] = {
      {"one block early", 1000 + kWindow - 1, kTotmannMinFeeZivi, false},
      {"fee below the minimum", 1000 + kWindow, kTotmannMinFeeZivi - 1, false},
      {"exactly at the window", 1000 + kWindow, kTotmannMinFeeZivi, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ledger_.totmann_by_owner[alice().address()] = {bob().address(), 1000, 1000};
    // Three different parties are funded, so the assertions show who pays what: alice loses her
    // balance, bob gains it, carol pays the fee.
    SetBalance(alice(), 7 * kZide);
    SetBalance(bob(), kZide);
    SetBalance(carol(), kZide);
    // Anyone may execute the claim; the owner is named with blanks around it.
    ApplyAt(c.height,
            Signed(carol(), kTxTotmannClaim, {.to = " " + alice().address() + " ", .fee = c.fee}));
    EXPECT_EQ(Balance(alice()), c.want_paid ? 0 : 7 * kZide);
    // bob's own 1 kZide plus alice's whole 7; a claim keeps nothing back, unlike the automatic
    // payout.
    EXPECT_EQ(Balance(bob()), c.want_paid ? 8 * kZide : kZide);
    // The fee is taken only after every check has passed, so a claim that comes too early costs
    // carol nothing.
    EXPECT_EQ(Balance(carol()), c.want_paid ? kZide - c.fee : kZide);
    EXPECT_EQ(ledger_.total_burned, c.want_paid ? c.fee : 0);
    // A fired switch is erased, so it cannot fire a second time; a refused claim leaves it in
    // place.
    EXPECT_EQ(ledger_.totmann_by_owner.contains(alice().address()), !c.want_paid);
  }
}

TEST_F(TxApplicationTest, AutoPayoutKeepsBackAndBurnsUpToTheReserve) {
  struct Case {
    std::string name;
    uint64_t owner_balance;
    uint64_t amount;
    std::string to;  // "" for the beneficiary
    uint64_t height;
    bool want_paid;
    uint64_t want_beneficiary_gain;
    uint64_t want_burned;
  };
  // Well past the first possible height, which is kWindow for a switch armed and pinged at block
  // 0.
  const uint64_t due = 2 * kWindow;
  // The amount must be exactly the balance less the 100,000 reserve, or 0 when the balance does
  // not exceed it: 5,000,000 pays 4,900,000 and burns 100,000, while 60,000 pays nothing and burns
  // all of it. Any other amount or recipient leaves the ledger's balances and the switch
  // untouched.
  const Case cases[] = {
      {"owner with 5,000,000", 5'000'000, 4'900'000, "", due, true, 4'900'000, 100'000},
      {"owner with exactly the reserve", 100'000, 0, "", due, true, 0, 100'000},
      {"owner below the reserve", 60'000, 0, "", due, true, 0, 60'000},
      {"owner with nothing", 0, 0, "", due, true, 0, 0},
      {"amount that is not the balance less the reserve", 5'000'000, 5'000'000, "", due, false, 0,
       0},
      {"amount 0 for an owner above the reserve", 5'000'000, 0, "", due, false, 0, 0},
      {"recipient that is not the beneficiary", 5'000'000, 4'900'000, "carol", due, false, 0, 0},
      {"before the windows passed", 5'000'000, 4'900'000, "", kWindow - 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ledger_.totmann_by_owner[alice().address()] = {bob().address(), 0, 0};
    SetBalance(alice(), c.owner_balance);
    SetBalance(bob(), kZide);
    const std::string to = c.to.empty() ? bob().address() : carol().address();
    // The owner is named in the payload, not by the sender field, and the payout carries no fee;
    // what is burned comes out of the owner's balance.
    const Transaction tx = Unsigned(
        kTxTotmannAutoPayout,
        {.to = to, .amount = c.amount, .data = FormatTotmannAutoPayoutPayload(alice().address())});
    ApplyAt(c.height, tx);
    EXPECT_EQ(Balance(alice()), c.want_paid ? 0 : c.owner_balance);
    // In each paid row the beneficiary's gain and the burned amount add up to the owner's former
    // balance, so no coins appear or vanish.
    EXPECT_EQ(Balance(bob()), kZide + c.want_beneficiary_gain);
    EXPECT_EQ(Balance(carol()), 0u);
    EXPECT_EQ(ledger_.total_burned, c.want_burned);
    // The switch is used up even when the owner had nothing to pay out.
    EXPECT_EQ(ledger_.totmann_by_owner.contains(alice().address()), !c.want_paid);
    // A payout that fails a check is still recorded as processed, since only its effect is
    // skipped.
    EXPECT_TRUE(Processed(tx));
  }
}

}  // namespace
}  // namespace zovuduv::core::testing
