// The undo journal: a block applied with it and then undone leaves the ledger and the tokens
// exactly as before, for every kind's effect and for all of them in one block.
#include "core/ledger/ledger_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/attestation/attestation.h"
#include "core/bond/bond.h"
#include "core/did/did.h"
#include "core/ledger/bodrr_ops.h"
#include "core/ledger/credit_ops.h"
#include "core/ledger/totmann_ops.h"
#include "core/ledger/tx_application_test_support.h"
#include "core/name_service/name_service.h"
#include "core/peer_registry/peer_registry.h"
#include "core/peer_report/peer_report.h"
#include "core/token/token.h"
#include "core/totmann/totmann.h"
#include "core/validator_state/validator_pause.h"

namespace zovuduv::core::testing {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// Both windows of a switch armed and pinged at 0 are over here.
constexpr uint64_t kHeight = 2 * kTotmannInactivityBlocks;
// Transaction hash of carol's bond. Prepare stores the bond under it, and the unbond and auto
// unbond cases send it as their data to point at that bond.
const std::string kCarolBond(64, 'c');

// Everything a block can change in the ledger and the tokens, comparable as a whole.
struct Image {
  // Compared key by key, so an entry left behind with value 0 counts as a difference from an
  // absent one. That is why the journal records absence separately.
  AddressAmounts balances;
  AddressAmounts nonces;
  std::set<std::string, std::less<>> processed;
  uint64_t burned = 0;
  PauseMap pauses_start;
  PauseMap pauses_end;
  AddressAmounts unbans;
  AddressAmounts promotions;
  AddressAmounts equivocation;
  std::map<std::string, ValidatorAliveRecord, std::less<>> alive;
  TotmannSwitches totmann;
  std::string sweep_day;
  uint64_t pool = 0;
  std::string payout_day;
  CreditScanCounters credit;
  // Vectors compare in order, so the manager has to list equal contents in the same order before
  // and after for the undo to pass.
  std::vector<BondRecord> bonds;
  std::vector<BondRequest> bond_requests;
  std::vector<PeerRegistryEntry> registry;
  // One element per wallet, in the order alice, bob, carol, dave, as Take pushes them;
  // last_slashes runs parallel to it.
  std::vector<int64_t> report_counts;
  std::vector<std::optional<uint64_t>> last_slashes;
  std::vector<SlashData> slash_history;
  // This and the two members below hold exported states, so the comparison reaches as far as
  // ExportState does.
  NameRegistryState names;
  DIDRegistryState dids;
  TokenManagerState tokens;
};

// The names of the parts in which `a` and `b` differ.
std::vector<std::string> Differences(const Image& a, const Image& b) {
  // Stays empty when all the checked parts are equal. The names are also the vocabulary of
  // KindCase::changes and of the list in the block step test, so a renamed part has to change
  // there too. A new Image member needs its own check here, or a faulty undo of it goes unnoticed.
  std::vector<std::string> out;
  const auto check = [&out](bool same, const char* name) {
    if (!same) out.emplace_back(name);
  };
  check(a.balances == b.balances, "balances");
  check(a.nonces == b.nonces, "nonces");
  check(a.processed == b.processed, "processed");
  check(a.burned == b.burned, "burned");
  // Start and end share one name because the journal saves both maps together, for the same kind.
  check(a.pauses_start == b.pauses_start && a.pauses_end == b.pauses_end, "pauses");
  check(a.unbans == b.unbans, "unbans");
  check(a.promotions == b.promotions, "promotions");
  check(a.equivocation == b.equivocation, "equivocation");
  check(a.alive == b.alive, "alive");
  check(a.totmann == b.totmann, "totmann");
  check(a.sweep_day == b.sweep_day, "sweep day");
  check(a.pool == b.pool, "pool");
  check(a.payout_day == b.payout_day, "payout day");
  check(a.credit == b.credit, "credit counters");
  check(a.bonds == b.bonds && a.bond_requests == b.bond_requests, "bonds");
  check(a.registry == b.registry, "registry");
  // Three views of one aggregator, reported as one part: a difference in any of them names "peer
  // reports".
  check(a.report_counts == b.report_counts && a.last_slashes == b.last_slashes &&
            a.slash_history == b.slash_history,
        "peer reports");
  check(a.names == b.names, "names");
  check(a.dids == b.dids, "dids");
  check(a.tokens == b.tokens, "tokens");
  return out;
}

// Drives the round trip the tests are built on: Prepare makes a ledger on which the cases work,
// Take snapshots it, ApplyJournaled applies a block while recording, and a second Take after Undo
// is compared with the first. KindCases supplies the transactions. The ledger, tokens and chain
// come from the base fixture.
class LedgerJournalTest : public TxApplicationTest {
 protected:
  // Leaves a prepared ledger for each test. It has to come before KindCases, which reads the
  // token_id_ that Prepare sets.
  void SetUp() override { Prepare(); }

  // A ledger on which every kind below has its effect: funded wallets, a bond request for bob
  // and carol's bond to dave, alice and carol in the registry, names and identities for alice and
  // carol (a node operator), alice's token, switches of alice (for bob) and dave (for alice) that
  // may fire, a reward pool, and credit counters that end just below the block.
  void Prepare() {
    // Starts from a clean ledger, because Prepare is called again for each case of the first test,
    // after an earlier case has already run on the same members.
    Reset();
    // The auto payout case computes its amount from this same 100 * kZide, as dave's balance.
    // Changing the funding here means changing it there too.
    for (const Wallet* w : {&alice(), &bob(), &carol(), &dave()}) SetBalance(*w, 100 * kZide);
    // Asks for exactly the one kZide that alice puts up in the bond case.
    ledger_.bond_mgr.AddRequest({.candidate_address = bob().address(), .amount_needed = kZide});
    // Serves two cases: carol withdraws it with an unbond, and dave returns it with an auto unbond
    // whose amount repeats these 10 * kZide. Keep the amounts equal.
    ledger_.bond_mgr.AddBond({.bonder = carol().address(),
                              .candidate = dave().address(),
                              .amount = 10 * kZide,
                              .start_block = 1,
                              .tx_hash = kCarolBond,
                              .active = true});
    // ASSERT_TRUE returns from the enclosing function on failure, which is why Prepare returns
    // void. Alice's entry is the one the peer check case reports on.
    ASSERT_TRUE(ledger_.peer_registry
                    .Register({.validator_address = alice().address(),
                               .peer_id = "12D3KooWA",
                               .multiaddr = "/ip4/10.0.0.1/tcp/4001/p2p/12D3KooWA",
                               .node_name = "node-a",
                               .register_block = 1,
                               .active = true,
                               .tx_hash = "r1"})
                    .ok());
    // Carol's node name and address are repeated as the target of the emergency payload in
    // KindCases.
    ASSERT_TRUE(ledger_.peer_registry
                    .Register({.validator_address = carol().address(),
                               .peer_id = "12D3KooWC",
                               .multiaddr = "/ip4/10.0.0.3/tcp/4001/p2p/12D3KooWC",
                               .node_name = "node-c",
                               .register_block = 1,
                               .active = true,
                               .tx_hash = "r2"})
                    .ok());
    ASSERT_TRUE(ledger_.name_reg.Register("alice", alice().address(), 1, "n1").ok());
    ASSERT_TRUE(ledger_.name_reg.Register("carol", carol().address(), 1, "n2").ok());
    // Alice's identity is the target of the recovery and attestation cases and the subject of the
    // update, so it has to exist before any of them is applied.
    ledger_.did_reg.Upsert("alice", alice().address(), alice().public_key(),
                           {.display_name = "Alice"}, 2, "d1");
    ledger_.did_reg.Upsert("carol", carol().address(), carol().public_key(),
                           {.display_name = "Carol", .node_operator = true}, 2, "d2");
    // Mintable and burnable because the mint and burn cases act on this token. The supply of 1000
    // leaves ample room for what the cases take from alice: 9 transferred, 2 burned and 30 moved
    // by bob.
    ASSERT_TRUE(tokens_
                    .CreateToken({.name = "Zovu Coin",
                                  .symbol = "ZOV",
                                  .total_supply = 1000,
                                  .mintable = true,
                                  .burnable = true},
                                 alice().address(), 1, kBlockTime - 100, "t1")
                    .ok());
    // Has to repeat the creator, symbol and time given to CreateToken, as the cases find the token
    // by this id. The same inputs give the same id on each Prepare, so cases built once stay
    // usable after the ledger is rebuilt.
    token_id_ = GenerateTokenID(alice().address(), "ZOV", kBlockTime - 100);
    // The two zeros put arming and last ping at block 0, which is what makes both windows over at
    // kHeight. The heartbeat case therefore has a value to move as well.
    ledger_.totmann_by_owner[alice().address()] = {bob().address(), 0, 0};
    ledger_.totmann_by_owner[dave().address()] = {alice().address(), 0, 0};
    // More than the one kZide that the payout transactions pay out.
    ledger_.bodrr_pool_zivi = 5 * kZide;
    // The counters have to end at the parent of the block under test: ApplyJournaled uses index
    // kHeight and prev_hash "prev", which continue this index and hash.
    Block prev;
    prev.index = kHeight - 1;
    prev.hash = "prev";
    ledger_.credit_counters.FoldUnchecked(prev);
  }

  // Copies everything by value, so a snapshot stays as it was while the ledger goes on changing.
  Image Take() const {
    Image m;
    m.balances = ledger_.balances;
    m.nonces = ledger_.nonces;
    m.processed = ledger_.processed_tx_hashes;
    m.burned = ledger_.total_burned;
    m.pauses_start = ledger_.validator_pause_start;
    m.pauses_end = ledger_.validator_pause_end;
    m.unbans = ledger_.emergency_unbans;
    m.promotions = ledger_.emergency_promotions;
    m.equivocation = ledger_.equivocation_last_slash_block;
    m.alive = ledger_.validator_alive_blocks;
    m.totmann = ledger_.totmann_by_owner;
    m.sweep_day = ledger_.totmann_auto_last_sweep_day;
    m.pool = ledger_.bodrr_pool_zivi;
    m.payout_day = ledger_.bodrr_last_payout_day;
    m.credit = ledger_.credit_counters;
    // The managers are read through their accessors, not copied, so the comparison covers what
    // these calls return.
    m.bonds = ledger_.bond_mgr.GetAllBonds();
    m.bond_requests = ledger_.bond_mgr.GetAllRequests();
    m.registry = ledger_.peer_registry.GetAllEntries();
    // Counts and last slashes are asked for by address, so only these four wallets are seen. Dave
    // is the one the slash and report cases target.
    for (const Wallet* w : {&alice(), &bob(), &carol(), &dave()}) {
      m.report_counts.push_back(ledger_.peer_report_agg.GetReportCount(w->address()));
      m.last_slashes.push_back(ledger_.peer_report_agg.GetLastSlashBlock(w->address()));
    }
    m.slash_history = ledger_.peer_report_agg.GetSlashHistory(1000);
    m.names = ledger_.name_reg.ExportState();
    m.dids = ledger_.did_reg.ExportState();
    // The tokens live outside the ledger, which is why Undo takes both.
    m.tokens = tokens_.ExportState();
    return m;
  }

  // The block at kHeight (stamped after 18:00 UTC) as every road applies it, with the journal.
  void ApplyJournaled(const std::vector<Transaction>& txs) {
    // Lives until the end of the function, so it spans the transactions and the block steps alike.
    util::ScopedConsoleCapture quiet;
    Block b;
    b.index = kHeight;
    b.timestamp = kBlockTime;
    b.prev_hash = "prev";
    b.hash = "this";
    b.transactions = txs;
    // A separate field from the list itself; assigning `transactions` does not touch it.
    b.transactions_null = false;
    // Before the first transaction, since this is the one moment the scalars are saved. The pool,
    // payout day and sweep day change in steps that get no journal, so this copy alone brings them
    // back.
    journal_.Begin(ledger_);
    // Carries the journal to the writers. The index and time repeat those of the block, so the
    // transactions and the later block steps see the same height and day.
    const TxBlockContext ctx{.index = kHeight,
                             .timestamp = kBlockTime,
                             .divergence_count = &divergences_,
                             .journal = &journal_};
    for (const Transaction& tx : txs) ProcessTransaction(ledger_, tokens_, chain_, tx, ctx);
    // Has to stand directly before the advance: after it, the journal would save counters that
    // already include this block.
    journal_.NoteCreditFold(ledger_, b);
    AdvanceCreditCounters(ledger_, b);
    // These last three steps take only the ledger and the block. What they change is restored from
    // the scalars saved by Begin.
    AccrueBODRRPool(ledger_, b);
    FinalizeBODRRPayout(ledger_, b);
    FinalizeTotmannAutoSweepCalendar(ledger_, b);
  }

  // One transaction (or a few) of each kind with a real effect on the prepared ledger, with the
  // part of the ledger it changes besides balances, nonces and the processed set.
  struct KindCase {
    // Shown through SCOPED_TRACE, so a failure inside the loop tells which case it belongs to.
    std::string name;
    // More than one where the effect needs several senders: three reports to reach the quorum, or
    // an approval before the transfer that spends it.
    std::vector<Transaction> txs;
    // Has to be spelled as in Differences. It should name a part the kind itself changes: the
    // block steps move the pool, sweep day and credit counters even without such a transaction, so
    // naming those would prove nothing about the kind.
    std::string changes;
  };
  std::vector<KindCase> KindCases() const {
    const std::string a = alice().address(), b = bob().address(), c = carol().address(),
                      d = dave().address();
    // Sent unchanged by alice, bob and carol, so the three reports agree on target, category and
    // height and add up to one quorum against dave.
    const std::string report = PeerReportData{.target = "node-d",
                                              .target_address = d,
                                              .category = std::string(kReportMissedLeader),
                                              .block_height = kHeight}
                                   .ToJSON();
    // Shared by the unban and the promote case; the transaction kind decides which of the two maps
    // gets the entry.
    const std::string emergency =
        *Encode(EmergencyPayload{.target_name = "node-c", .target_address = c, .reason = "stuck"});
    // Two different block hashes for one index and one parent, which is the contradiction such a
    // proof states.
    EquivocationProofData proof;
    proof.marker = std::string(kEquivocationProofMarker);
    proof.offender_address = d;
    proof.block_index = 100;
    proof.prev_hash = "prev";
    proof.block_hash_a = "aa";
    proof.block_hash_b = "bb";
    proof.signature_a = proof.signature_b = proof.public_key_a = proof.public_key_b = "00";
    // The slash kind is listed with the peer reports as its only whole copy, so this case checks
    // that copy by itself, whereas the quorum case needs the bonds as well.
    const std::string slash = SlashData{.reason = std::string(kReportIntegrityFail),
                                        .validator_address = d,
                                        .slash_percent = 50,
                                        .slashed_amount = kZide,
                                        .block_height = 90}
                                  .ToJSON();
    // Replaces the key of alice's identity with dave's, while bob signs the transaction and pays
    // the fee.
    const std::string recovery = DIDRecoveryData{
        .name = "alice",
        .new_pq_public_key = dave().public_key(),
        .nonce = std::string(64, 'e'),
        .attestations = {
            {.address = "g"}}}.ToJSON();
    // A reference to the fixture's member, copied into the payloads while the list is built.
    const std::string& t = token_id_;
    // Where a kind changes several parts, the less obvious one is named. The quorum names "bonds",
    // as the third report reaches past the aggregator; the name transfer names "dids", as the
    // identity changes along with the name. Both match the two bits those kinds carry in the
    // coverage table. In the last token case bob spends 30 of the 50 alice approved, so the
    // approval has to come first.
    return {
        {"coinbase", {Unsigned(kTxCoinbase, {.to = b, .amount = kZide})}, "balances"},
        {"payout",
         {Unsigned(kTxBodrrPayout,
                   {.to = c, .amount = kZide, .data = std::string(kBodrrPayoutMarker)})},
         "payout day"},
        {"transfer to a new address",
         {Signed(a, kTxTransfer, {.to = "zide" + std::string(40, '9'), .amount = 7, .fee = 3})},
         "burned"},
        {"stake", {Signed(b, kTxStake, {.amount = kZide})}, "balances"},
        {"bond", {Signed(a, kTxBond, {.to = b, .amount = kZide, .fee = kBondFeeZivi})}, "bonds"},
        {"unbond", {Signed(c, kTxUnbond, {.data = kCarolBond})}, "bonds"},
        {"auto unbond",
         {Signed(d, kTxAutoUnbond,
                 {.to = c, .amount = 10 * kZide, .fee = 1000, .data = kCarolBond})},
         "bonds"},
        {"slash record", {Unsigned(kTxSlash, {.to = d, .data = slash})}, "peer reports"},
        {"peer reports to a quorum",
         {Signed(a, kTxPeerReport, {.to = d, .data = report}),
          Signed(b, kTxPeerReport, {.to = d, .data = report}),
          Signed(c, kTxPeerReport, {.to = d, .data = report})},
         "bonds"},
        {"peer register",
         {Signed(b, kTxPeerRegister,
                 {.amount = kZide,
                  .data = PeerRegisterData{.action = std::string(kPeerRegisterActionRegister),
                                           .multiaddr = "/ip4/10.0.0.2/tcp/4001/p2p/12D3KooWB",
                                           .peer_id = "12D3KooWB",
                                           .node_name = "node-b"}
                              .ToJSON()})},
         "registry"},
        {"peer check",
         {Signed(c, kTxPeerCheck,
                 {.data = PeerCheckData{.target_address = a, .result = "timeout"}.ToJSON()})},
         "registry"},
        {"validator alive",
         {Signed(a, kTxValidatorAlive,
                 {.data = ValidatorAliveData{.node_name = "node-a", .version = "2.4.1"}.ToJSON()})},
         "alive"},
        {"validator pause",
         {Signed(a, kTxValidatorPause,
                 {.data = ValidatorPauseData{.node_name = "node-a",
                                             .action = "start",
                                             .duration_blocks = 30,
                                             .reason = "binary_update"}
                              .ToJSON()})},
         "pauses"},
        {"emergency unban", {Signed(a, kTxEmergencyUnban, {.data = emergency})}, "unbans"},
        {"emergency promote", {Signed(a, kTxEmergencyPromote, {.data = emergency})}, "promotions"},
        {"equivocation proof",
         {Signed(a, kTxEquivocationProof, {.to = d, .fee = 1000, .data = proof.ToJSON()})},
         "equivocation"},
        {"name register",
         {Signed(b, kTxNameRegister,
                 {.fee = 2'500'000'000, .data = NameRegisterData{.name = "bobby"}.ToJSON()})},
         "names"},
        {"name transfer",
         {Signed(a, kTxNameTransfer,
                 {.fee = kNameTransferFeeZivi,
                  .data = NameTransferData{.name = "alice", .to = d}.ToJSON()})},
         "dids"},
        {"did update",
         {Signed(a, kTxDidUpdate,
                 {.fee = kDIDFeeZivi, .data = DIDUpdateData{.display_name = "A."}.ToJSON()})},
         "dids"},
        {"did recovery",
         {Signed(b, kTxDidRecovery, {.fee = kDIDFeeZivi, .data = recovery})},
         "dids"},
        {"did attestation",
         {Signed(
             c, kTxDidAttestation,
             {.fee = kDIDFeeZivi,
              .data = DIDAttestationData{.target_name = "alice", .statement = "met"}.ToJSON()})},
         "dids"},
        {"token create",
         {Signed(b, kTxTokenCreate,
                 {.fee = 1000,
                  .data = TokenCreateData{.name = "Bob Coin", .symbol = "BOB", .total_supply = 5}
                              .ToJSON()})},
         "tokens"},
        {"token transfer",
         {Signed(a, kTxTokenTransfer,
                 {.fee = 1000,
                  .data = TokenTransferData{.token_id = t, .to = b, .amount = 9}.ToJSON()})},
         "tokens"},
        {"token mint",
         {Signed(
             a, kTxTokenMint,
             {.fee = 1000, .data = TokenMintData{.token_id = t, .to = c, .amount = 4}.ToJSON()})},
         "tokens"},
        {"token burn",
         {Signed(a, kTxTokenBurn,
                 {.fee = 1000, .data = TokenBurnData{.token_id = t, .amount = 2}.ToJSON()})},
         "tokens"},
        {"token approve and transfer from",
         {Signed(a, kTxTokenApprove,
                 {.fee = 1000,
                  .data = TokenApproveData{.token_id = t, .spender = b, .amount = 50}.ToJSON()}),
          Signed(b, kTxTokenTransferFrom,
                 {.fee = 1000,
                  .data = TokenTransferFromData{.token_id = t, .from = a, .to = c, .amount = 30}
                              .ToJSON()})},
         "tokens"},
        {"totmann configure",
         {Signed(b, kTxTotmannConfigure,
                 {.fee = kTotmannMinFeeZivi,
                  .data = TotmannConfigurePayload{.enabled = true, .beneficiary = c}.ToJSON()})},
         "totmann"},
        {"totmann heartbeat", {Signed(a, kTxTotmannHeartbeat, {})}, "totmann"},
        {"totmann claim",
         {Signed(c, kTxTotmannClaim, {.to = a, .fee = kTotmannMinFeeZivi})},
         "totmann"},
        {"totmann auto payout",
         {Unsigned(kTxTotmannAutoPayout, {.to = a,
                                          .amount = TotmannAutoPayoutAmount(100 * kZide),
                                          .data = FormatTotmannAutoPayoutPayload(d)})},
         "totmann"},
    };
  }

  // Hides the base fixture's Signed, hence the qualified call below. It takes an address so the
  // case list can use one short string both as sender and inside payloads.
  static Transaction Signed(const std::string& from, std::string_view kind, TxFields fields) {
    for (const Wallet* w : {&alice(), &bob(), &carol(), &dave()}) {
      // `fields` is moved at most once, because the function returns in the same statement.
      if (w->address() == from) return TxApplicationTest::Signed(*w, kind, std::move(fields));
    }
    // ADD_FAILURE does not return, unlike the ASSERT macros, so it can be used in a function with
    // a result; the default transaction only satisfies the return type.
    ADD_FAILURE() << "no wallet " << from;
    return {};
  }

  // One journal for all the blocks of a test, so its reuse through Begin is exercised too.
  LedgerJournal journal_;
  std::string token_id_;
};

TEST_F(LedgerJournalTest, UndoLeavesTheLedgerExactlyAsBeforeForEveryKind) {
  std::vector<Transaction> all;
  std::vector<KindCase> cases = KindCases();
  // Collected before the combined case is added, and in list order, which keeps the approval ahead
  // of the transfer that relies on it.
  for (const KindCase& c : cases) all.insert(all.end(), c.txs.begin(), c.txs.end());
  // Every kind in one block: many writes to the same entries, undone in the right order.
  cases.push_back({"every kind in one block", all, "bonds"});
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ledger per case, so a case whose undo fails cannot spoil the ones after it. The
    // snapshot has to follow it, as it is the state both comparisons refer to.
    Prepare();
    const Image before = Take();
    ApplyJournaled(c.txs);
    // The case must really change what it names, or its undo proves nothing.
    EXPECT_THAT(Differences(Take(), before), Contains(c.changes));
    // The journal still holds the records here; reading the ledger for the check above does not
    // disturb them.
    journal_.Undo(ledger_, tokens_);
    EXPECT_THAT(Differences(Take(), before), IsEmpty());
  }
}

TEST_F(LedgerJournalTest, EveryBlockStepChangesSomethingTheUndoRestores) {
  // The block-level steps on their own: pool accrual and payout day, sweep day, credit counters.
  const Image before = Take();
  // A payout is listed with no whole copies, so this undo rests on the entry records, the scalars
  // and the credit counters alone.
  ApplyJournaled({Unsigned(
      kTxBodrrPayout,
      {.to = bob().address(), .amount = kZide, .data = std::string(kBodrrPayoutMarker)})});
  const std::vector<std::string> changed = Differences(Take(), before);
  // "balances" comes from the payout to bob, the others from the block-level state. Checking each
  // part by name shows that the empty difference after the undo is not just a block without
  // effect.
  for (const char* part : {"pool", "payout day", "sweep day", "credit counters", "balances"}) {
    EXPECT_THAT(changed, Contains(part));
  }
  journal_.Undo(ledger_, tokens_);
  EXPECT_THAT(Differences(Take(), before), IsEmpty());
}

TEST_F(LedgerJournalTest, AJournalKeptAcrossBlocksTakesBackOnlyTheLastOne) {
  const std::vector<KindCase> cases = KindCases();
  std::vector<Transaction> first;
  // Even positions go into the first block (0 coinbase, 2 transfer, 4 bond), odd ones into the
  // second (1 payout, 3 stake, 5 unbond). No transaction is in both. Both blocks hold kinds that
  // save the bonds, so a copy left over from the first would take the bonds back too far.
  for (size_t i = 0; i < cases.size(); i += 2) {
    first.insert(first.end(), cases[i].txs.begin(), cases[i].txs.end());
  }
  ApplyJournaled(first);  // kept: never undone
  // The state the undo must stop at: after the first block, not before it.
  const Image kept = Take();
  std::vector<Transaction> second;
  for (size_t i = 1; i < cases.size(); i += 2) {
    second.insert(second.end(), cases[i].txs.begin(), cases[i].txs.end());
  }
  // Begin runs again inside and forgets the first block's records; from here on the journal can
  // reach back no further than `kept`.
  ApplyJournaled(second);
  // Guards against a second block that changes nothing, for which the check after the undo would
  // hold trivially.
  EXPECT_THAT(Differences(Take(), kept), Not(IsEmpty()));
  journal_.Undo(ledger_, tokens_);
  EXPECT_THAT(Differences(Take(), kept), IsEmpty());
  // An emptied journal undoes nothing more.
  journal_.Undo(ledger_, tokens_);
  // Holds because the lists and whole copies are gone, and the scalars written again are the ones
  // already in place.
  EXPECT_THAT(Differences(Take(), kept), IsEmpty());
}

TEST(LedgerJournalCoverage, CoversEveryKindWithAnEffectAndNoOther) {
  // Written out by hand rather than taken from the table, so a kind dropped there fails here. A
  // new kind with an effect has to be added in both places.
  const std::string_view every_kind[] = {kTxTransfer,
                                         kTxCoinbase,
                                         kTxStake,
                                         kTxBond,
                                         kTxUnbond,
                                         kTxAutoUnbond,
                                         kTxSlash,
                                         kTxPeerReport,
                                         kTxPeerRegister,
                                         kTxPeerCheck,
                                         kTxValidatorAlive,
                                         kTxValidatorPause,
                                         kTxEmergencyUnban,
                                         kTxEmergencyPromote,
                                         kTxEquivocationProof,
                                         kTxNameRegister,
                                         kTxNameTransfer,
                                         kTxTokenCreate,
                                         kTxTokenTransfer,
                                         kTxTokenTransferFrom,
                                         kTxTokenApprove,
                                         kTxTokenMint,
                                         kTxTokenBurn,
                                         kTxDidUpdate,
                                         kTxDidRecovery,
                                         kTxDidAttestation,
                                         kTxTotmannConfigure,
                                         kTxTotmannHeartbeat,
                                         kTxTotmannClaim,
                                         kTxTotmannAutoPayout,
                                         kTxBodrrPayout};
  for (std::string_view kind : every_kind) {
    EXPECT_TRUE(LedgerJournal::CoversKind(kind)) << kind;
  }
  // Near misses: another case or a trailing space is not matched, as kinds are compared exactly.
  for (std::string_view kind : {"", "Transfer", "transfer ", "contract_call"}) {
    EXPECT_FALSE(LedgerJournal::CoversKind(kind)) << kind;
  }
  // One transaction of an uncovered kind is enough to make the whole block uncovered, even beside
  // a covered one.
  Block block;
  block.transactions.resize(2);
  block.transactions[0].type = std::string(kTxTransfer);
  block.transactions[1].type = std::string(kTxCoinbase);
  EXPECT_TRUE(LedgerJournal::Covers(block));
  block.transactions[1].type = "contract_call";
  EXPECT_FALSE(LedgerJournal::Covers(block));
  // A block without transactions has nothing that could go unrecorded, so it counts as covered.
  EXPECT_TRUE(LedgerJournal::Covers(Block{}));
}

}  // namespace
}  // namespace zovuduv::core::testing
