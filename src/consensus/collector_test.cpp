/*
 * Exercises the quorum table, the checks on signed claims, counting under concurrency, the bounds
 * on held entries and the waiting for a quorum. Claims are signed with the shared test wallets,
 * and entry ages and timeouts run on a fake clock that the tests advance. WaitForQuorum runs on a
 * second thread, so those tests first wait for a log line that proves how far it has come and only
 * then add votes or move the clock. Reworded log messages therefore break these tests too.
 */
#include "consensus/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/attestation/attestation.h"
#include "core/wallet/test_wallets.h"
#include "logging/logger.h"

namespace zovuduv::consensus {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RequiredAttestationsTest, Table) {
  // The rows cover both changes of formula: 1 to 2 leaves the fixed value, 9 to 10 leaves the
  // simple majority.
  const std::pair<int64_t, int64_t> cases[] = {
      {-3, 1}, {0, 1}, {1, 1}, {2, 2},  {3, 2},   {4, 3},   {5, 3},   {6, 4},
      {7, 4},  {8, 5}, {9, 5}, {10, 6}, {20, 12}, {40, 24}, {41, 25}, {100, 60},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(RequiredAttestations(n), want) << n;
}

// Signed attestations of the shared test wallets: wallet_ is the validator "v1", other_ an
// attacker.
class CollectorTest : public core::testing::TwoWalletsTest {
 protected:
  // Owns the strings that a claim only views. Its defaults describe a vote of "v1", so a test
  // changes just the field it is about.
  struct Signed {
    std::string hash;
    std::string prev = "prev";
    uint64_t index = 7;
    uint64_t attempt = 0;
    std::string name = "v1";
    std::string address;
    std::string signature;
    std::string public_key;
    std::vector<util::FmtArg> extras;

    // The result points into this object and must not outlive it. Calling it on a temporary inside
    // a call's argument works, since the temporary lives until the full expression ends.
    AttestationClaim Claim() const {
      return {hash, index, prev, attempt, name, address, signature, public_key, extras};
    }
  };

  // An attestation of `hash` by `signer`, claimed for "v1" at v1's address.
  static Signed Make(std::string hash, const core::Wallet& signer,
                     std::vector<util::FmtArg> extras = {}, std::string sign_text = "") {
    Signed s;
    s.hash = std::move(hash);
    // The address is v1's whoever signs. With other_ as signer the claim passes the address
    // comparison and fails only at the key.
    s.address = wallet_->address();
    s.public_key = signer.public_key();
    s.extras = std::move(extras);
    // An empty text means the joined form; a caller that wants the nine-field form signed passes
    // it in.
    if (sign_text.empty()) {
      sign_text = core::AttestationSignBytesArgs(s.hash, s.index, s.prev, s.attempt, s.extras);
    }
    s.signature = *signer.Sign(sign_text);
    return s;
  }

  KnownAddresses Known() const { return {{"v1", wallet_->address()}, {"v2", ""}}; }

  // Declared before the collector and the detector because both receive its address; members are
  // destroyed in reverse order, so it also outlives them.
  util::FakeClock clock_;
  AttestationCollector collector_{&clock_};
  EquivocationDetector detector_{&clock_};
};

// Each row spoils one thing in a claim that would otherwise be accepted, so the reason shows which
// check refused it. The count of 0 and the empty statistics show that no refusal left an entry
// behind.
TEST_F(CollectorTest, RefusalsCountNothing) {
  const Signed good = Make("h1", *wallet_);
  struct Case {
    const char* what;
    Signed claim;
    std::string_view reason;
  } cases[] = {
      {"unknown name", good, kReasonUnknownValidator},
      {"known name without address", good, kReasonAddressMismatch},
      {"other address", good, kReasonAddressMismatch},
      {"no signature", good, kReasonMissingSignature},
      {"no key", good, kReasonMissingSignature},
      {"attacker's key for v1", Make("h1", *other_), kReasonKeyMismatch},
      {"signature over another block", good, kReasonBadSignature},
  };
  // These numbers refer to the rows above and must follow any reordering. Row 5 needs no edit, as
  // it was already built with the other wallet's key.
  cases[0].claim.name = "nobody";
  cases[1].claim.name = "v2";
  cases[2].claim.address = other_->address();
  cases[3].claim.signature.clear();
  cases[4].claim.public_key.clear();
  // Changed after signing: the key still derives v1's address, but the text to verify now names
  // "h2".
  cases[6].claim.hash = "h2";
  for (const auto& c : cases) {
    const VerifyResult r = collector_.VerifyAndAddAttestation(c.claim.Claim(), Known(), &detector_);
    EXPECT_FALSE(r.accepted) << c.what;
    EXPECT_EQ(r.reason, c.reason) << c.what;
    EXPECT_EQ(r.count, 0) << c.what;
    EXPECT_FALSE(r.evidence.found()) << c.what;
  }
  EXPECT_EQ(collector_.Stats().entries, 0);
  EXPECT_EQ(detector_.RecordCount(), 0u);  // refused votes never reach the detector
}

TEST_F(CollectorTest, RepeatIsAnsweredBeforeAnySignatureWork) {
  const Signed s = Make("h1", *wallet_);
  const VerifyResult first = collector_.VerifyAndAddAttestation(s.Claim(), Known(), &detector_);
  EXPECT_TRUE(first.accepted);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(first.reason, "");

  Signed garbled = s;
  // This could not pass a signature check, so getting the repeat answer shows that the check was
  // not reached.
  garbled.signature = "00";
  const VerifyResult again =
      collector_.VerifyAndAddAttestation(garbled.Claim(), Known(), &detector_);
  EXPECT_FALSE(again.accepted);
  EXPECT_EQ(again.count, 1);
  EXPECT_EQ(again.reason, kReasonAlreadyAttested);
  // A key once seen to derive v1's address does not vouch for another key.
  const VerifyResult forged =
      collector_.VerifyAndAddAttestation(Make("h2", *other_).Claim(), Known(), &detector_);
  EXPECT_EQ(forged.reason, kReasonKeyMismatch);
  EXPECT_EQ(collector_.GetAttestationCount("h2"), 0);
  EXPECT_EQ(collector_.AddAttestation("h1", 7, "v1"), std::make_pair(false, int64_t{1}));
  // Index 99 is ignored because the entry for "h1" already exists with index 7.
  EXPECT_EQ(collector_.AddAttestation("h1", 99, "v3"), std::make_pair(true, int64_t{2}));
  EXPECT_EQ(collector_.GetAttestations("h1"), (std::vector<std::string>{"v1", "v3"}));
  EXPECT_EQ(collector_.GetBestAttestedBlock(7), std::make_pair(std::string("h1"), int64_t{2}));
  EXPECT_EQ(collector_.GetBestAttestedBlock(99).second, 0);  // the first index stays
}

// Both votes share index, attempt and previous hash and differ only in the block hash, which is
// what the detector reports. The second vote is still accepted: evidence accompanies a vote and
// does not block it.
TEST_F(CollectorTest, TwoHashesOfOneSlotAreBothCountedWithEvidence) {
  const VerifyResult a =
      collector_.VerifyAndAddAttestation(Make("hA", *wallet_).Claim(), Known(), &detector_);
  const VerifyResult b =
      collector_.VerifyAndAddAttestation(Make("hB", *wallet_).Claim(), Known(), &detector_);
  EXPECT_TRUE(a.accepted);
  EXPECT_FALSE(a.evidence.found());
  EXPECT_TRUE(b.accepted);
  ASSERT_TRUE(b.evidence.found());
  EXPECT_EQ(b.evidence.block_hash_a, "hA");
  EXPECT_EQ(b.evidence.block_hash_b, "hB");
  EXPECT_EQ(collector_.GetAttestationCount("hA"), 1);
  EXPECT_EQ(collector_.GetAttestationCount("hB"), 1);

  // Without a previous hash the detector is not asked.
  Signed no_prev = Make("hC", *wallet_);
  no_prev.prev.clear();
  // The previous hash is part of the signed text, so clearing it calls for a new signature.
  no_prev.signature = *wallet_->Sign(core::AttestationSignBytes("hC", 7, "", 0));
  EXPECT_TRUE(collector_.VerifyAndAddAttestation(no_prev.Claim(), Known(), &detector_).accepted);
  // The vote for "hC" added nothing to the one record left by the two before it.
  EXPECT_EQ(detector_.RecordCount(), 1u);
}

TEST_F(CollectorTest, ExtraValuesSelectTheSignedText) {
  const uint64_t slot = 12;
  const std::vector<util::FmtArg> four = {slot, "lead", "sethash", "comhash"};
  const std::vector<util::FmtArg> five = {slot, "lead", "sethash", "comhash", "round"};
  const std::string nine = core::VNextAttestationSignBytes(7, slot, 0, "prev", "h5", "lead",
                                                           "sethash", "comhash", "round");
  // The last row carries five extras but a signature over the joined text. Since five of these
  // kinds select the nine-field text for verification, it must be refused.
  struct Case {
    const char* what;
    Signed claim;
    bool accepted;
  } cases[] = {
      {"four extras over the joined text", Make("h4", *wallet_, four), true},
      {"five extras over the nine-field text", Make("h5", *wallet_, five, nine), true},
      {"five extras over the joined text", Make("h6", *wallet_, five), false},
  };
  for (const auto& c : cases) {
    // Passing no detector also shows that votes are accepted without one.
    EXPECT_EQ(collector_.VerifyAndAddAttestation(c.claim.Claim(), Known(), nullptr).accepted,
              c.accepted)
        << c.what;
  }
  EXPECT_EQ(core::AttestationSignBytesArgs("h4", 7, "prev", 0, four),
            "h4|7|prev|0|12|lead|sethash|comhash");
}

// Relays deliver the same vote on several threads at once; it must count exactly once.
TEST_F(CollectorTest, ConcurrentCopiesCountOnce) {
  // Shared by all threads, which only read it; the claims view its strings, so it must live until
  // the threads are joined.
  const Signed s = Make("hc", *wallet_);
  constexpr int kThreads = 8;
  std::atomic<int> accepted{0};
  std::atomic<int> evidence{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Eight threads with three copies each make 24 deliveries, of which 23 must be answered as
      // repeats.
      for (int copy = 0; copy < 3; ++copy) {
        const VerifyResult r = collector_.VerifyAndAddAttestation(s.Claim(), Known(), &detector_);
        if (r.accepted) ++accepted;
        if (r.evidence.found()) ++evidence;
        EXPECT_TRUE(r.accepted || r.reason == kReasonAlreadyAttested) << r.reason;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(evidence.load(), 0);  // the same hash again is no equivocation
  EXPECT_EQ(collector_.GetAttestationCount("hc"), 1);
  EXPECT_EQ(detector_.RecordCount(), 1u);
}

TEST_F(CollectorTest, BestBlockTieGoesToTheLowestHash) {
  // The lowest hash is added neither first nor last, so the tie cannot be settled by insertion
  // order.
  for (const char* hash : {"cc", "aa", "bb"}) {
    collector_.AddAttestation(hash, 5, "v1");
    collector_.AddAttestation(hash, 5, "v2");
  }
  collector_.AddAttestation("zz", 6, "v1");
  EXPECT_EQ(collector_.GetBestAttestedBlock(5), std::make_pair(std::string("aa"), int64_t{2}));
  // A third vote outweighs the lower hash: the order of hashes matters on equal counts only.
  collector_.AddAttestation("cc", 5, "v3");
  EXPECT_EQ(collector_.GetBestAttestedBlock(5), std::make_pair(std::string("cc"), int64_t{3}));
  EXPECT_EQ(collector_.GetBestAttestedBlock(4), std::make_pair(std::string(), int64_t{0}));
  EXPECT_EQ(collector_.Stats().entries, 4);
  // Three votes for "cc", two each for "aa" and "bb", one for "zz".
  EXPECT_EQ(collector_.Stats().votes, 8);
  // A committee of 4 needs 4 / 2 + 1 = 3 votes; "cc" has three, "aa" two.
  EXPECT_TRUE(collector_.IsConfirmed("cc", 4));
  EXPECT_FALSE(collector_.IsConfirmed("aa", 4));
}

TEST_F(CollectorTest, EntriesAreBoundedByCountAndAge) {
  // One validator attesting ever new hashes for one slot.
  for (int i = 0; i < 20'000; ++i) collector_.AddAttestation("h" + std::to_string(i), 7, "v1");
  // Of h0 to h19999 the last 10,000 remain, so h9999 is the newest one dropped and h10000 the
  // oldest one held.
  EXPECT_EQ(collector_.Stats().entries, static_cast<int64_t>(kMaxAttestedBlocks));
  EXPECT_EQ(collector_.GetAttestations("h9999"), std::nullopt);
  EXPECT_EQ(collector_.GetAttestationCount("h10000"), 1);

  AttestationCollector c(&clock_);
  c.AddAttestation("old", 1, "v1");
  c.Cleanup();
  EXPECT_EQ(c.GetAttestationCount("old"), 1);  // right after: nothing removed
  clock_.Advance(seconds(200));
  c.AddAttestation("young", 1, "v1");
  // Brings "old" to 200 + 100 = 300 s and "young" to 100 s.
  clock_.Advance(seconds(100));
  c.Cleanup();
  EXPECT_EQ(c.GetAttestationCount("old"), 1);  // exactly 300 s old stays
  // One millisecond past the limit is enough, since the age is compared with strictly greater.
  clock_.Advance(milliseconds(1));
  c.Cleanup();
  EXPECT_EQ(c.GetAttestations("old"), std::nullopt);
  EXPECT_EQ(c.GetAttestationCount("young"), 1);
}

// Blocks until a log line containing `needle` was written (the waiting thread reached that
// point); false after 20 s of real time.
bool WaitForLog(const std::string& needle) {
  // 2000 rounds with a 10 ms pause give the 20 s. Lines from earlier tests can match too, so a
  // needle should carry a block prefix of its own.
  for (int i = 0; i < 2000; ++i) {
    for (const auto& e : logging::GlobalLogger().GetRecentByCategory("CONSENSUS", 200)) {
      if (e->message.find(needle) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// A block hash whose first 8 characters (what the log lines show) are new in this process.
std::string UniqueHash(std::string_view tag) {
  static std::atomic<int> next{0};
  // Four characters of the tag and a four-digit counter fill the eight shown in the logs: "grok"
  // with 0 gives "grok0000ffff". The counter repeats after 10,000 calls.
  return util::Format("%.4s%04dffff", tag, next++ % 10000);
}

// WaitForQuorum on its own thread; the result is read with a bound of real time, and a wait
// that would never end is cancelled instead of hanging the test binary.
class QuorumWaiter {
 public:
  // The lambda copies the hash, so the caller's string may go away while the thread is still
  // waiting.
  QuorumWaiter(AttestationCollector* c, const std::string& hash, int64_t required,
               util::Nanos timeout)
      : done_(std::async(std::launch::async, [=, this] {
          return c->WaitForQuorum(hash, required, timeout, cancel_.get_token());
        })) {}
  // The stop has to come before done_ is destroyed: the destructor of a future from std::async
  // blocks until its thread has finished.
  ~QuorumWaiter() { cancel_.request_stop(); }
  std::optional<bool> Result() {
    // This bound is real time, unlike the fake clock that governs the wait itself. Call Result
    // once only, since get() empties the future.
    if (done_.wait_for(seconds(20)) != std::future_status::ready) {
      cancel_.request_stop();
      return std::nullopt;
    }
    return done_.get();
  }
  void Cancel() { cancel_.request_stop(); }

 private:
  // Must stay above done_: the thread started by done_'s initializer uses this member at once.
  std::stop_source cancel_;
  std::future<bool> done_;
};

// With 5 required, four present votes get the grace and three do not. The two grace rows differ in
// whether the fifth vote arrives, and the closing log line shows the elapsed time: 1 s without the
// extension, 4 s with it.
TEST_F(CollectorTest, WaitForQuorumTakesTheGraceOnlyWithOneMissing) {
  struct Case {
    const char* tag;
    int present;
    bool add_during_grace;
    bool want;
    const char* end;  // the closing log line up to the block, or "" for success
  } cases[] = {
      {"grok", 4, true, true, ""},
      {"gren", 4, false, false, "TIMEOUT nach 4s: block="},
      {"nogr", 3, false, false, "TIMEOUT nach 1s: block="},
  };
  for (const auto& c : cases) {
    const std::string hash = UniqueHash(c.tag);
    const std::string block = hash.substr(0, 8);
    for (int i = 0; i < c.present; ++i) collector_.AddAttestation(hash, 1, "v" + std::to_string(i));
    QuorumWaiter waiter(&collector_, hash, 5, seconds(1));
    // The waiter reads its start time before it logs this line. Advancing the clock earlier could
    // move its deadline to a later point that the test never reaches.
    ASSERT_TRUE(WaitForLog("WaitForQuorum START: block=" + block)) << c.tag;
    clock_.Advance(seconds(1));
    if (c.present == 4) {
      // The vote must not be added before this line appears, or it could complete the quorum
      // without any grace.
      ASSERT_TRUE(WaitForLog("NEAR-QUORUM: block=" + block)) << c.tag;
      if (c.add_during_grace) {
        collector_.AddAttestation(hash, 1, "v9");
        // After the pass at 1 s the next tick is due at 1.2 s, so one interval is enough for the
        // new vote to be seen.
        clock_.Advance(milliseconds(200));
      } else {
        // Moves from 1 s to the extended deadline of 1 s + 3 s.
        clock_.Advance(seconds(3));
      }
    }
    // A wait that hung yields nullopt, which equals neither true nor false and so fails the row.
    EXPECT_EQ(waiter.Result(), c.want) << c.tag;
    if (*c.end != '\0') {
      EXPECT_TRUE(WaitForLog(c.end + block)) << c.tag;
    }
  }
}

TEST_F(CollectorTest, WaitForQuorumEndsOnQuorumOrCancel) {
  // Nothing required succeeds without a vote, an entry or any time to wait.
  EXPECT_TRUE(collector_.WaitForQuorum("nothing", 0, seconds(0), {}));
  collector_.AddAttestation("ready", 1, "v1");
  EXPECT_TRUE(collector_.WaitForQuorum("ready", 1, seconds(0), {}));

  const std::string pending = UniqueHash("pend");
  QuorumWaiter reached(&collector_, pending, 2, seconds(10));
  ASSERT_TRUE(WaitForLog("WaitForQuorum START: block=" + pending.substr(0, 8)));
  collector_.AddAttestation(pending, 1, "v1");
  collector_.AddAttestation(pending, 1, "v2");
  // The two votes alone do not wake the waiter; its next poll needs the clock to reach 200 ms, far
  // from the 10 s limit.
  clock_.Advance(milliseconds(200));
  EXPECT_EQ(reached.Result(), true);

  const std::string cancelled = UniqueHash("canc");
  QuorumWaiter waiter(&collector_, cancelled, 2, seconds(10));
  ASSERT_TRUE(WaitForLog("WaitForQuorum START: block=" + cancelled.substr(0, 8)));
  // The clock stands still here, so the cancel itself has to end the sleep.
  waiter.Cancel();
  EXPECT_EQ(waiter.Result(), false);
  EXPECT_TRUE(WaitForLog("Abbruch durch cancel Signal (current=0/2)"));
}

}  // namespace
}  // namespace zovuduv::consensus
