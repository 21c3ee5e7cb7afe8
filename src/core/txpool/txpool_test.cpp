// Admission, fee market, block selection and queries of the transaction pool.
#include "core/txpool/txpool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/attestation/attestation.h"
#include "core/txpool/txpool_test_support.h"
#include "util/console.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the pool's decisions: what it admits, what it evicts when full, in which order it hands
// transactions out and how its queries answer. Signed transactions go into a pool, and the tests
// look at the return value, the list left behind and often the console text, where silence is as
// much a result as an exact line. The pools have no folder, and their clock moves only through
// Advance, so limits in time can be hit to the second. Cases that would disturb one another build
// their own pool instead of sharing `pool_`. A derived fixture adds equivocation proofs with two
// real signatures.
class TxPoolTest : public testing::TxPoolWallets {
 protected:
  util::FakeClock clock_{testing::kStartTime};
  // Declared after the clock whose address it takes, so it is built later and destroyed earlier.
  TxPool pool_{"", &clock_};
};

// --- Admission -------------------------------------------------------------------------------

TEST_F(TxPoolTest, AdmissionRefusals) {
  const Transaction base = Signed(*wallet_, kTxTransfer, 5);
  Transaction bad_sig = Signed(*wallet_, kTxTransfer, 5);
  // A real signature by the same wallet, but for a transaction with fee 6, so hash and fields
  // still agree and only the signature check can fail.
  bad_sig.signature = Signed(*wallet_, kTxTransfer, 6).signature;
  Transaction bad_hash = Signed(*wallet_, kTxTransfer, 5);
  bad_hash.fee = 6;  // the hash no longer matches
  Transaction no_sig = Signed(*wallet_, kTxTransfer, 5);
  no_sig.signature.clear();

  struct Case {
    std::string name;
    std::function<void(TxPool*)> before;
    Transaction tx;
    bool want;
    std::string want_output;
  };
  // A hash that is pending or processed is refused without a word; a failed check prints the first
  // 16 characters of the hash and the reason.
  const std::vector<Case> cases = {
      {"first time", nullptr, base, true, ""},
      {"same transaction twice", [&](TxPool* p) { p->AddTransaction(base); }, base, false, ""},
      {"hash marked processed",
       [&](TxPool* p) { p->MarkProcessed(std::vector<std::string>{base.hash}); }, base, false, ""},
      {"forged signature", nullptr, bad_sig, false,
       "[TxPool] TX abgelehnt: TX " + bad_sig.hash.substr(0, 16) +
           ": ungueltige Dilithium-Signatur\n"},
      {"changed field", nullptr, bad_hash, false,
       "[TxPool] TX abgelehnt: TX " + bad_hash.hash.substr(0, 16) +
           ": Hash-Integritaet verletzt\n"},
      {"no signature", nullptr, no_sig, false,
       "[TxPool] TX abgelehnt: TX " + no_sig.hash.substr(0, 16) + ": keine Signatur vorhanden\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxPool pool("", &clock_);
    // Runs before the capture starts, so output from the preparation can't mix with that of the
    // admission under test.
    if (c.before) c.before(&pool);
    util::ScopedConsoleCapture capture;
    EXPECT_EQ(pool.AddTransaction(c.tx), c.want);
    EXPECT_EQ(capture.text(), c.want_output);
  }
}

TEST_F(TxPoolTest, KindsOutsideThePoolAreRefusedWhateverTheirFields) {
  for (std::string_view kind :
       {kTxCoinbase, kTxBodrrPayout, kTxSlash, kTxPeerReport, kTxTotmannAutoPayout}) {
    SCOPED_TRACE(std::string(kind));
    Transaction bare;
    bare.type = std::string(kind);
    bare.to = wallet_->address();
    bare.amount = 50;
    bare.timestamp = testing::kStartSeconds;
    // Computed last, because the hash covers the fields set above; changing one afterwards would
    // break it.
    bare.hash = bare.CalculateHash();
    // Signed by a real wallet, so only the kind can be the reason.
    const Transaction signed_one = Signed(*wallet_, kind, 1'000'000);
    ASSERT_TRUE(signed_one.Verify().ok());

    util::ScopedConsoleCapture capture;
    EXPECT_FALSE(pool_.AddTransaction(bare));
    EXPECT_FALSE(pool_.AddTransaction(signed_one));
    // An unsigned transfer does print a line, so silence for `bare` shows that its kind was
    // refused before its signature was looked at.
    EXPECT_EQ(capture.text(), "");
  }
  EXPECT_EQ(pool_.Count(), 0u);
}

TEST_F(TxPoolTest, ReplayWindowAtAdmission) {
  struct Case {
    int64_t shift;  // timestamp relative to now
    bool want;
  };
  // Both ends belong to the window: 2700 seconds back and 120 ahead pass, one second more on
  // either side fails.
  for (const Case& c :
       {Case{-2700, true}, Case{-2701, false}, Case{120, true}, Case{121, false}, Case{0, true}}) {
    SCOPED_TRACE(c.shift);
    TxPool pool("", &clock_);
    const Transaction tx = Signed(*wallet_, kTxTransfer, 5, "", testing::kStartSeconds + c.shift);
    EXPECT_EQ(pool.AddTransaction(tx), c.want);
  }
}

TEST_F(TxPoolTest, PendingTransactionLeavesSelectionOnceItLeavesTheWindow) {
  const Transaction old = Signed(*wallet_, kTxTransfer, 5);
  const Transaction young = Signed(*wallet_, kTxTransfer, 4, "", testing::kStartSeconds + 100);
  ASSERT_TRUE(pool_.AddTransaction(old));
  ASSERT_TRUE(pool_.AddTransaction(young));

  clock_.Advance(std::chrono::seconds(2700));
  // `old` is exactly 2700 seconds old, the last second it may be selected; it leads with fee 5
  // against 4.
  EXPECT_THAT(Hashes(pool_.GetTransactions(10)), ElementsAre(old.hash, young.hash));

  clock_.Advance(std::chrono::seconds(1));
  // At 2701 seconds `old` is out, while `young`, stamped 100 seconds later, is 2601 seconds old.
  EXPECT_THAT(Hashes(pool_.GetTransactions(10)), ElementsAre(young.hash));
  EXPECT_EQ(pool_.Count(), 1u);  // dropped, not only skipped
}

// --- Equivocation proofs ---------------------------------------------------------------------

class TxPoolProofTest : public TxPoolTest {
 protected:
  // A proof against `offender_` (valid unless `break_b`) sent by `sender`.
  Transaction ProofTx(const Wallet& sender, bool break_b = false) {
    EquivocationProofData p;
    p.marker = std::string(kEquivocationProofMarker);
    p.offender_address = offender_->address();
    // Both signatures cover this same index and previous hash but different block hashes, and that
    // contradiction is what the proof shows.
    p.block_index = 42;
    p.prev_hash = "prevhash";
    p.block_hash_a = "hash-a";
    p.block_hash_b = "hash-b";
    p.signature_a = *offender_->Sign(AttestationSignBytes("hash-a", 42, "prevhash", 0));
    // With `break_b` the signature covers "other" while the proof still claims "hash-b", so the
    // second signature doesn't match its block hash.
    p.signature_b =
        *offender_->Sign(AttestationSignBytes(break_b ? "other" : "hash-b", 42, "prevhash", 0));
    p.public_key_a = offender_->public_key();
    p.public_key_b = offender_->public_key();
    // The sender signs the outer transaction; the offender's signatures are only inside the data.
    // The two checks can therefore fail independently.
    return Signed(sender, kTxEquivocationProof, 0, p.ToJSON());
  }
};

TEST_F(TxPoolProofTest, OneProofPerOffenderWhoeverSendsIt) {
  const Transaction first = ProofTx(*wallet_);
  ASSERT_TRUE(pool_.AddTransaction(first));
  EXPECT_TRUE(pool_.HasPendingEquivocationProofForOffender(offender_->address()));
  EXPECT_FALSE(pool_.HasPendingEquivocationProofForOffender(""));
  EXPECT_FALSE(pool_.HasPendingEquivocationProofForOffender(wallet_->address()));

  util::ScopedConsoleCapture capture;
  EXPECT_FALSE(pool_.AddTransaction(ProofTx(*wallet_)));
  // Another sender gives a transaction with another hash, so the shared offender must be what
  // refuses it.
  EXPECT_FALSE(pool_.AddTransaction(ProofTx(*other_)));
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(pool_.Count(), 1u);
}

TEST_F(TxPoolProofTest, BrokenProofsAreRefused) {
  // This data is no JSON at all, the next is valid JSON without any field. Both carry a good outer
  // signature, so the refusal comes from the proof.
  Transaction unparsable = Signed(*wallet_, kTxEquivocationProof, 0, "{not json");
  Transaction empty = Signed(*wallet_, kTxEquivocationProof, 0, "{}");
  util::ScopedConsoleCapture capture;
  EXPECT_FALSE(pool_.AddTransaction(ProofTx(*wallet_, /*break_b=*/true)));
  EXPECT_FALSE(pool_.AddTransaction(unparsable));
  EXPECT_FALSE(pool_.AddTransaction(empty));
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(pool_.Count(), 0u);
  // A refused proof holds no place: a valid one against the same offender still gets in.
  EXPECT_TRUE(pool_.AddTransaction(ProofTx(*wallet_)));
}

TEST_F(TxPoolProofTest, OuterSignatureIsCheckedBeforeTheProof) {
  Transaction tx = ProofTx(*wallet_, /*break_b=*/true);
  // Now both layers are wrong. A broken proof alone is refused silently, so the signature line in
  // the output shows which check came first.
  tx.signature = ProofTx(*other_).signature;
  util::ScopedConsoleCapture capture;
  EXPECT_FALSE(pool_.AddTransaction(tx));
  EXPECT_EQ(capture.text(), "[TxPool] TX abgelehnt: TX " + tx.hash.substr(0, 16) +
                                ": ungueltige Dilithium-Signatur\n");
}

TEST_F(TxPoolProofTest, CountsProofsByExactSender) {
  ASSERT_TRUE(pool_.AddTransaction(ProofTx(*wallet_)));
  ASSERT_TRUE(pool_.AddTransaction(Signed(*wallet_, kTxTransfer, 1)));
  EXPECT_EQ(pool_.CountPendingEquivocationProofsFromSender(wallet_->address()), 1);
  // Addresses are compared as they are written, without folding case; the transfer from the same
  // sender doesn't count either.
  EXPECT_EQ(pool_.CountPendingEquivocationProofsFromSender(Upper(wallet_->address())), 0);
  EXPECT_EQ(pool_.CountPendingEquivocationProofsFromSender(other_->address()), 0);
}

// --- Fee market ------------------------------------------------------------------------------

TEST_F(TxPoolTest, FullPoolEvictsTheFirstCheapestForAHigherFee) {
  const std::vector<Transaction>& full = FullOfTransfers();
  for (const Transaction& tx : full) ASSERT_TRUE(pool_.AddTransaction(tx));
  ASSERT_EQ(pool_.Count(), kTxPoolMaxSize);

  util::ScopedConsoleCapture capture;
  // Matching the cheapest fee in the pool, 5, is not enough: a newcomer has to pay more.
  EXPECT_FALSE(pool_.AddTransaction(Signed(*wallet_, kTxTransfer, 5)));
  EXPECT_EQ(capture.text(), "");

  const Transaction richer = Signed(*wallet_, kTxTransfer, 6);
  EXPECT_TRUE(pool_.AddTransaction(richer));
  EXPECT_EQ(capture.text(), "[TxPool] Fee-Market: TX " + richer.hash.substr(0, 16) +
                                " (Fee 6) verdraengt TX " + full[0].hash.substr(0, 16) +
                                " (Fee 5)\n");
  const std::vector<Transaction> pending = pool_.Pending();
  ASSERT_EQ(pending.size(), kTxPoolMaxSize);
  // Among equally cheap ones the first in the list goes, here full[0], and the newcomer joins at
  // the end instead of taking over the free place.
  EXPECT_EQ(pending.front().hash, full[1].hash);
  EXPECT_EQ(pending.back().hash, richer.hash);

  // The evicted one is not taken for carried: with room again it is admitted.
  EXPECT_EQ(pool_.KnownCount(), 0u);
  // Makes room, so that a fee of 5 needn't outbid anyone.
  pool_.RemoveTransactions(std::vector<Transaction>{full[1]});
  EXPECT_TRUE(pool_.AddTransaction(full[0]));
}

TEST_F(TxPoolTest, EvictionPassesOverPausesAndTakesTheCheapestAnywhere) {
  const std::vector<Transaction>& full = FullOfTransfers();
  // A cheap pause at the front and a fee-4 transfer further back.
  ASSERT_TRUE(
      pool_.AddTransaction(Signed(*wallet_, kTxValidatorPause, 0, PauseData("n", "start"))));
  // Together with the pause before and the cheap transfer after it, this fills the pool exactly: 1
  // + 998 + 1 = 1000.
  for (size_t i = 0; i + 2 < kTxPoolMaxSize; ++i) ASSERT_TRUE(pool_.AddTransaction(full[i]));
  const Transaction cheap = Signed(*wallet_, kTxTransfer, 4);
  ASSERT_TRUE(pool_.AddTransaction(cheap));
  ASSERT_EQ(pool_.Count(), kTxPoolMaxSize);

  // A fee of 5 beats only the transfer with fee 4, not the others at 5, so the search must go past
  // the front of the list to find it.
  const Transaction newcomer = Signed(*wallet_, kTxTransfer, 5);
  util::ScopedConsoleCapture capture;
  ASSERT_TRUE(pool_.AddTransaction(newcomer));
  EXPECT_EQ(capture.text(), "[TxPool] Fee-Market: TX " + newcomer.hash.substr(0, 16) +
                                " (Fee 5) verdraengt TX " + cheap.hash.substr(0, 16) +
                                " (Fee 4)\n");
  const std::vector<Transaction> pending = pool_.Pending();
  EXPECT_FALSE(Contains(pending, cheap.hash));
  EXPECT_TRUE(Contains(pending, full[0].hash));
  // The pause has the lowest fee of all, 0, and still keeps its place.
  EXPECT_EQ(pending.front().type, kTxValidatorPause);
}

TEST_F(TxPoolTest, PoolFullOfPausesRefusesEveryone) {
  for (const Transaction& tx : FullOfPauses()) ASSERT_TRUE(pool_.AddTransaction(tx));
  util::ScopedConsoleCapture capture;
  // With nothing but pauses in the pool there is nobody to evict, so no fee is high enough, and a
  // further pause gets no better treatment than a transfer.
  EXPECT_FALSE(pool_.AddTransaction(Signed(*wallet_, kTxTransfer, 1'000'000'000)));
  EXPECT_FALSE(pool_.AddTransaction(
      Signed(*wallet_, kTxValidatorPause, 1'000'000'000, PauseData("x", "clear"))));
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(pool_.Count(), kTxPoolMaxSize);
}

// --- Selection and summary -------------------------------------------------------------------

TEST_F(TxPoolTest, SelectionByPriorityThenFeeKeepsAdmissionOrder) {
  const Transaction f10 = Signed(*wallet_, kTxTransfer, 10);
  const Transaction f30 = Signed(*wallet_, kTxTransfer, 30);
  const Transaction f20 = Signed(*wallet_, kTxTransfer, 20);
  const Transaction clear = Signed(*wallet_, kTxValidatorPause, 0, PauseData("n1", "clear"));
  for (const Transaction* tx : {&f10, &f30, &f20, &clear}) ASSERT_TRUE(pool_.AddTransaction(*tx));

  // The pause pays nothing but ranks first; the limit of 3 then cuts off f10, the lowest fee.
  EXPECT_THAT(Hashes(pool_.GetTransactions(3)), ElementsAre(clear.hash, f30.hash, f20.hash));
  // Selecting leaves the stored list alone: it is still in order of admission.
  EXPECT_THAT(Hashes(pool_.Pending()), ElementsAre(f10.hash, f30.hash, f20.hash, clear.hash));

  // Below "clear": any other pause, a broken one too; equal entries in admission order.
  const Transaction start = Signed(*wallet_, kTxValidatorPause, 1, PauseData("n2", "start"));
  // Data that doesn't parse is no reason to refuse a pause; it only costs the higher rank.
  const Transaction broken = Signed(*wallet_, kTxValidatorPause, 1, "{");
  const Transaction f20b = Signed(*wallet_, kTxTransfer, 20);
  for (const Transaction* tx : {&start, &broken, &f20b}) ASSERT_TRUE(pool_.AddTransaction(*tx));
  // Fees count only within a rank, so `start` with fee 1 comes before f30. Ties keep their order
  // of admission: `start` before `broken`, f20 before f20b.
  EXPECT_THAT(
      Hashes(pool_.GetTransactions(100)),
      ElementsAre(clear.hash, start.hash, broken.hash, f30.hash, f20.hash, f20b.hash, f10.hash));
  EXPECT_THAT(pool_.GetTransactions(0), IsEmpty());
  EXPECT_THAT(TxPool("", &clock_).GetTransactions(100), IsEmpty());
}

TEST(TxPoolPriorityTest, PauseRanks) {
  struct Case {
    std::string type;
    std::string data;
    int want;
  };
  // Only a pause that parses and asks for "clear" gets 1000; other pauses get 100. The same data
  // on another kind of transaction has no effect, which gives 0.
  const std::vector<Case> cases = {
      {"validator_pause", R"({"node_name":"n","action":"clear"})", 1000},
      {"validator_pause", R"({"node_name":"n","action":"start","duration_blocks":5})", 100},
      {"validator_pause", R"({"action":"clear"})", 100},  // no node name: doesn't parse
      {"validator_pause", "", 100},
      {"transfer", R"({"node_name":"n","action":"clear"})", 0},
      {"equivocation_proof", "", 0},
  };
  for (const Case& c : cases) {
    // Only type and data are filled in: the rank needs neither a hash nor a signature.
    Transaction tx;
    tx.type = c.type;
    tx.data = c.data;
    EXPECT_EQ(TxPoolSelectionPriority(tx), c.want) << c.type << " " << c.data;
  }
}

TEST_F(TxPoolTest, MempoolInfo) {
  struct Case {
    std::vector<uint64_t> fees;
    MempoolInfo want;
  };
  // The median is the element at size / 2 of the sorted fees, not a mean: 1, 2, 3, 4 gives index 2
  // and so 3, not 2.5. One zide is 100'000'000 zivi, so a fee of 50'000'000 shows as 0.5. An empty
  // pool reports only its maximum size, with the rest at zero.
  const std::vector<Case> cases = {
      {{}, {.size = 0, .max_size = 1000}},
      {{3, 1, 4, 2},
       {.size = 4,
        .max_size = 1000,
        .min_fee_zivi = 1,
        .max_fee_zivi = 4,
        .median_fee_zivi = 3,
        .total_fees_zivi = 10,
        .min_fee_zide = 1e-8,
        .max_fee_zide = 4e-8,
        .median_fee_zide = 3e-8}},
      {{250'000'000, 50'000'000, 100'000'000},
       {.size = 3,
        .max_size = 1000,
        .min_fee_zivi = 50'000'000,
        .max_fee_zivi = 250'000'000,
        .median_fee_zivi = 100'000'000,
        .total_fees_zivi = 400'000'000,
        .min_fee_zide = 0.5,
        .max_fee_zide = 2.5,
        .median_fee_zide = 1}},
  };
  for (const Case& c : cases) {
    TxPool pool("", &clock_);
    for (uint64_t fee : c.fees)
      ASSERT_TRUE(pool.AddTransaction(Signed(*wallet_, kTxTransfer, fee)));
    EXPECT_EQ(pool.GetMempoolInfo(), c.want) << ::testing::PrintToString(c.fees);
  }
}

TEST(MempoolInfoJsonTest, KeysInOrder) {
  std::string out;
  util::json::Writer w(&out);
  WriteMempoolInfoJson({.size = 2,
                        .max_size = 1000,
                        .min_fee_zivi = 1,
                        .max_fee_zivi = 150'000'000,
                        .median_fee_zivi = 150'000'000,
                        .total_fees_zivi = 150'000'001,
                        .min_fee_zide = 1e-8,
                        .max_fee_zide = 1.5,
                        .median_fee_zide = 1.5},
                       &w);
  // Compared as text, because key order and number form matter here: 1e-8 keeps its exponent, and
  // zivi amounts stay whole numbers.
  EXPECT_EQ(out, R"({"size":2,"max_size":1000,"min_fee_zivi":1,"max_fee_zivi":150000000,)"
                 R"("median_fee_zivi":150000000,"total_fees_zivi":150000001,"min_fee_zide":1e-8,)"
                 R"("max_fee_zide":1.5,"median_fee_zide":1.5})");
}

// --- Known hashes and expiry -----------------------------------------------------------------

TEST_F(TxPoolTest, SyncKnownHashesReplacesTheSetAndReportsBigPrunes) {
  TxHashSet thousand;
  for (int i = 0; i < 1000; ++i) thousand.insert("h" + std::to_string(i));
  struct Case {
    size_t keep;
    std::string want;
  };
  // Shrinking from 1000 to 899 loses 101 hashes and is reported; losing exactly 100, down to 900,
  // is not.
  for (const Case& c : {Case{899, "[TxPool] KnownHashes gepruned: 1000 → 899 Eintraege\n"},
                        Case{900, ""}, Case{1000, ""}}) {
    SCOPED_TRACE(c.keep);
    TxPool pool("", &clock_);
    pool.SyncKnownHashes(thousand);
    // Which hashes remain makes no difference, only how many, so the iteration order of the set
    // doesn't matter.
    TxHashSet smaller(thousand.begin(), std::next(thousand.begin(), static_cast<long>(c.keep)));
    util::ScopedConsoleCapture capture;
    pool.SyncKnownHashes(smaller);
    EXPECT_EQ(capture.text(), c.want);
    EXPECT_EQ(pool.KnownCount(), c.keep);
  }

  // The new set rules admission: a hash only in the old set gets in, one in the new doesn't.
  const Transaction a = Signed(*wallet_, kTxTransfer, 1);
  const Transaction b = Signed(*wallet_, kTxTransfer, 1);
  pool_.MarkProcessed(std::vector<std::string>{a.hash});
  // Replaces the set instead of adding to it: `a`, marked just before, is unknown again
  // afterwards.
  pool_.SyncKnownHashes({b.hash});
  EXPECT_TRUE(pool_.AddTransaction(a));
  EXPECT_FALSE(pool_.AddTransaction(b));
}

TEST_F(TxPoolTest, ForgetKnownHashesAsksForAFullSyncOnADifferentCount) {
  TxHashSet three{"a", "b", "c"};
  struct Case {
    std::vector<std::string> forget;
    size_t want_size;
    bool ok;
    size_t left;
  } cases[] = {
      {{"a"}, 2, true, 2},
      {{"a", "x"}, 2, true, 2},  // a hash never known changes nothing
      {{"a"}, 3, false, 2},      // the chain's set holds one the pool lacks: sync in full
      {{}, 3, true, 3},
  };
  for (const Case& c : cases) {
    TxPool pool("", &clock_);
    pool.SyncKnownHashes(three);
    // The result says whether the number left equals the expected one. Forgetting "a" leaves 2 of
    // 3, so an expected 3 gives false, yet the removal isn't undone.
    EXPECT_EQ(pool.ForgetKnownHashes(c.forget, c.want_size), c.ok);
    EXPECT_EQ(pool.KnownCount(), c.left);
  }

  // A forgotten hash is admitted again.
  const Transaction a = Signed(*wallet_, kTxTransfer, 1);
  pool_.MarkProcessed(std::vector<std::string>{a.hash});
  EXPECT_FALSE(pool_.AddTransaction(a));
  // `a` was the only known hash, so none remain and the expected count is 0.
  ASSERT_TRUE(pool_.ForgetKnownHashes(std::vector<std::string>{a.hash}, 0));
  EXPECT_TRUE(pool_.AddTransaction(a));
}

TEST_F(TxPoolTest, ExpireOldTransactions) {
  // After the 50 minutes below this one is 600 + 3000 = 3600 seconds old, exactly one hour, and
  // stays; `older` has 3601 and goes.
  const Transaction at_cutoff = Signed(*wallet_, kTxTransfer, 1, "", testing::kStartSeconds - 600);
  const Transaction older = Signed(*wallet_, kTxTransfer, 1, "", testing::kStartSeconds - 601);
  const Transaction fresh = Signed(*wallet_, kTxTransfer, 1);
  for (const Transaction* tx : {&older, &at_cutoff, &fresh}) ASSERT_TRUE(pool_.AddTransaction(*tx));
  clock_.Advance(std::chrono::minutes(50));  // cut-off for 1h: start - 600 s

  util::ScopedConsoleCapture capture;
  EXPECT_EQ(pool_.ExpireOldTransactions(std::chrono::hours(1)), 1);
  EXPECT_EQ(capture.text(), "[TxPool] 1 abgelaufene Transaktionen entfernt (aelter als 1h0m0s)\n");
  // `fresh` is 3000 seconds old by now, beyond the 2700 of the replay window. It stays in the list
  // because expiry looks only at the age it was given.
  EXPECT_THAT(Hashes(pool_.Pending()), ElementsAre(at_cutoff.hash, fresh.hash));

  EXPECT_EQ(pool_.ExpireOldTransactions(std::chrono::hours(1)), 0);
  // The capture keeps collecting, so the unchanged text means that a call which removes nothing
  // prints nothing.
  EXPECT_EQ(capture.text(), "[TxPool] 1 abgelaufene Transaktionen entfernt (aelter als 1h0m0s)\n");
}

// --- Queries ---------------------------------------------------------------------------------

TEST_F(TxPoolTest, PendingQueriesMatchExactly) {
  const std::string unbond = R"({"bond_id":"b1"})";
  ASSERT_TRUE(pool_.AddTransaction(Signed(*wallet_, kTxAutoUnbond, 1, unbond)));
  ASSERT_TRUE(
      pool_.AddTransaction(Signed(*wallet_, kTxValidatorPause, 1, PauseData("node-a", "clear"))));
  ASSERT_TRUE(
      pool_.AddTransaction(Signed(*wallet_, kTxValidatorPause, 1, PauseData("node-b", "start"))));
  // Says "clear" for node-c but doesn't parse (no node name key spelled right).
  ASSERT_TRUE(pool_.AddTransaction(
      Signed(*wallet_, kTxValidatorPause, 1, R"({"nodename":"node-c","action":"clear"})")));

  EXPECT_TRUE(pool_.HasPendingForData(kTxAutoUnbond, unbond));
  // The same data under another kind is no match; kind and data must both agree.
  EXPECT_FALSE(pool_.HasPendingForData(kTxUnbond, unbond));
  // The same JSON with one more space doesn't match, since the data is compared as text and not by
  // meaning.
  EXPECT_FALSE(pool_.HasPendingForData(kTxAutoUnbond, R"({"bond_id": "b1"})"));

  EXPECT_TRUE(pool_.HasPendingValidatorPauseClear("node-a"));
  EXPECT_FALSE(pool_.HasPendingValidatorPauseClear("node-A"));
  // node-b does have a pause pending, but its action is "start".
  EXPECT_FALSE(pool_.HasPendingValidatorPauseClear("node-b"));
  EXPECT_FALSE(pool_.HasPendingValidatorPauseClear("node-c"));
}

}  // namespace
}  // namespace zovuduv::core
