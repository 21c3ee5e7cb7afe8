/*
 * Tests the detector's conflict rule, its pruning and its bounded evidence list, then the text
 * forms of the evidence. OwnedAttestation supplies attestations that share default values, so a
 * test names just the fields that matter to it. The fixture gives the detector a fake clock, which
 * makes detection times exact.
 */
#include "consensus/detector.h"

#include <gtest/gtest.h>

namespace zovuduv::consensus {
namespace {

// An attestation that owns its texts; it converts to the detector's views.
struct OwnedAttestation {
  // The signature is built from this->hash because the parameter of that name has been moved from
  // by then; the member is declared before signature and so is already set. Hash h1 gives sig-h1,
  // which shows later whose signature ended up in the evidence.
  explicit OwnedAttestation(std::string hash, uint64_t slot = 4, std::string address = "zideA",
                            uint64_t index = 100, std::string name = "v1")
      : hash(std::move(hash)),
        slot(slot),
        address(std::move(address)),
        index(index),
        name(std::move(name)),
        signature("sig-" + this->hash) {}
  // The views point into this object, so it must outlive the call; a temporary passed as the
  // argument lives to the end of the full expression.
  operator AttestationRecord() const {  // NOLINT(google-explicit-constructor)
    return {hash, index, prev, 1, slot, name, address, signature, "pk"};
  }

  std::string hash;
  uint64_t slot;
  std::string address;
  uint64_t index;
  std::string name;
  std::string signature;
  std::string prev = "prev";
};

class DetectorTest : public ::testing::Test {
 protected:
  // Declared before the detector, which keeps a pointer to it and so must be destroyed first.
  util::FakeClock clock_;
  EquivocationDetector detector_{&clock_};
};

TEST_F(DetectorTest, ConflictNeedsSameAddressAndWholeSlotKey) {
  struct Case {
    const char* what;
    OwnedAttestation second;
    bool conflict;
  } cases[] = {
      {"same hash again", OwnedAttestation("h1"), false},
      {"other slot number", OwnedAttestation("h2", 5), false},
      {"other height", OwnedAttestation("h2", 4, "zideA", 101), false},
      {"other address", OwnedAttestation("h2", 4, "zideB"), false},
      {"other name, same address", OwnedAttestation("h2", 4, "zideA", 100, "v1-alias"), true},
  };
  for (const auto& c : cases) {
    // A fresh detector for each case keeps one case's conflict out of the next one's counts.
    EquivocationDetector d(&clock_);
    EXPECT_FALSE(d.RecordAttestation(OwnedAttestation("h1")).found());
    const EquivocationEvidence e = d.RecordAttestation(c.second);
    EXPECT_EQ(e.found(), c.conflict) << c.what;
    EXPECT_EQ(d.GetEvidenceCount(), c.conflict ? 1u : 0u) << c.what;
    EXPECT_EQ(d.HasEquivocated("zideA"), c.conflict) << c.what;
  }
  // Without a previous hash nothing is filed, so the count stays at 0.
  OwnedAttestation no_prev("h1");
  no_prev.prev.clear();
  EXPECT_FALSE(detector_.RecordAttestation(no_prev).found());
  EXPECT_EQ(detector_.RecordCount(), 0u);
}

TEST_F(DetectorTest, EveryFurtherHashIsEvidenceAgainstTheFirst) {
  detector_.RecordAttestation(OwnedAttestation("h1"));
  // Moves time on after the first attestation, so the check of detected_at proves that evidence
  // carries the time of the conflict and not that of the first record.
  clock_.Advance(std::chrono::seconds(5));
  const EquivocationEvidence second = detector_.RecordAttestation(OwnedAttestation("h2"));
  const EquivocationEvidence third = detector_.RecordAttestation(OwnedAttestation("h3"));
  ASSERT_TRUE(second.found());
  ASSERT_TRUE(third.found());
  for (const auto* e : {&second, &third}) {
    EXPECT_EQ(e->block_hash_a, "h1");
    EXPECT_EQ(e->signature_a, "sig-h1");
    EXPECT_EQ(e->validator_address, "zideA");
    EXPECT_EQ(e->block_index, 100u);
    EXPECT_EQ(e->attempt, 1u);
    EXPECT_EQ(e->detected_at, clock_.Now());
  }
  EXPECT_EQ(second.block_hash_b, "h2");
  EXPECT_EQ(third.block_hash_b, "h3");
  EXPECT_EQ(third.signature_b, "sig-h3");
  EXPECT_EQ(detector_.GetEvidenceCount(), 2u);
  EXPECT_EQ(detector_.GetEvidence()[1].block_hash_b, "h3");
}

TEST_F(DetectorTest, PruneKeepsTheGivenHeight) {
  detector_.RecordAttestation(OwnedAttestation("a", 4, "zideA", 99));
  detector_.RecordAttestation(OwnedAttestation("b", 4, "zideA", 100));
  detector_.RecordAttestation(OwnedAttestation("c", 4, "zideB", 99));
  detector_.Prune(100);
  // The records at 99 of both addresses go, and the one of zideA at 100 is left.
  EXPECT_EQ(detector_.RecordCount(), 1u);
  // The record of 99 is gone, so a new hash there is a first attestation again.
  EXPECT_FALSE(detector_.RecordAttestation(OwnedAttestation("a2", 4, "zideA", 99)).found());
  EXPECT_TRUE(detector_.RecordAttestation(OwnedAttestation("b2", 4, "zideA", 100)).found());
  detector_.Prune(1000);
  EXPECT_EQ(detector_.RecordCount(), 0u);
  EXPECT_EQ(detector_.GetEvidenceCount(), 1u);  // evidence is not pruned
}

TEST_F(DetectorTest, EvidenceListKeepsTheNewest) {
  detector_.RecordAttestation(OwnedAttestation("first"));
  // Each hash conflicts with the first one. Of 20000 pieces of evidence, h0 to h18999 are pushed
  // out and h19000 to h19999 stay.
  for (int i = 0; i < 20'000; ++i)
    detector_.RecordAttestation(OwnedAttestation("h" + std::to_string(i)));
  EXPECT_EQ(detector_.GetEvidenceCount(), kMaxEquivocationEvidence);
  // Conflicting hashes add no slot record, so only the first attestation is held.
  EXPECT_EQ(detector_.RecordCount(), 1u);
  const auto evidence = detector_.GetEvidence();
  EXPECT_EQ(evidence.front().block_hash_b, "h19000");
  EXPECT_EQ(evidence.back().block_hash_b, "h19999");
  EXPECT_EQ(evidence.back().block_hash_a, "first");
}

TEST(EquivocationEvidenceTest, TextAndJson) {
  EquivocationEvidence e;
  e.validator_name = "v1";
  // This is 24 characters long, so String must cut it to 16 while ToJSON writes it whole.
  e.validator_address = "zide0123456789abcdef0123";
  e.block_index = 42;
  e.prev_hash = "p";
  e.block_hash_a = "aaaaaaaaaaaaaaaaaaaa";
  e.block_hash_b = "bb";
  e.detected_at = util::WallTime(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(e.String(),
            "Equivocation: Validator v1 (zide0123456789ab) attestierte Block #42 attempt=0 "
            "(prevHash p...) zweimal: aaaaaaaaaaaaaaaa... vs bb...");
  EXPECT_EQ(e.ToJSON(),
            R"({"validator_name":"v1","validator_address":"zide0123456789abcdef0123",)"
            R"("block_index":42,"prev_hash":"p","block_hash_a":"aaaaaaaaaaaaaaaaaaaa",)"
            R"("signature_a":"","public_key_a":"","block_hash_b":"bb","signature_b":"",)"
            R"("public_key_b":"","detected_at":"2023-11-14T22:13:20Z"})");
  // The JSON checked above has no attempt key because the value was 0; a non-zero one must follow
  // prev_hash directly.
  e.attempt = 2;
  EXPECT_NE(e.ToJSON().find(R"("prev_hash":"p","attempt":2,)"), std::string::npos);
}

}  // namespace
}  // namespace zovuduv::consensus
