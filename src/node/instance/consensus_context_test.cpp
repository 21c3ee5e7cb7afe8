/*
 * Pins the exact texts behind the consensus hashes and the skip line, because nodes compare these
 * values with each other. Expected hashes are built from hand-written joined texts and, in two
 * places, compared with literal digests. The log test reads its result back from the global
 * logger.
 */
#include "node/instance/consensus_context.h"

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "util/sha256.h"

namespace zovuduv::node {
namespace {

TEST(ConsensusContextTest, NameSetHash) {
  struct Case {
    std::vector<std::string> names;
    std::string joined;  // what must be hashed
  } cases[] = {
      {{}, ""},
      {{"b", "a"}, "a,b"},
      {{"a", "b", "a"}, "a,a,b"},    // a repeated name is kept
      {{"B", "a", " c"}, " c,B,a"},  // byte order, no trimming or case folding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsensusNameSetHash(c.names), util::Sha256Hex(c.joined)) << c.joined;
  }
  // A literal digest, so the check does not lean on the same Sha256Hex that the code under test
  // calls.
  EXPECT_EQ(ConsensusNameSetHash({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(ConsensusNameSetHash({"a", "b"}), ConsensusNameSetHash({"a", "b", "b"}));
}

TEST(ConsensusContextTest, RoundID) {
  const std::string validators = ConsensusNameSetHash({"A", "B", "C"});
  const std::string committee = ConsensusNameSetHash({"A", "B"});
  const std::string id = ConsensusRoundID(31, "00ab", 7, 1, "A", validators, committee);
  // The literal catches a change in the hash helper, the next check a change in the joined text.
  EXPECT_EQ(id, "d340a2fb5b12e3567eb0784d96c09c2987a9ff67b3a4215e95e08f2f8807d8da");
  EXPECT_EQ(id, util::Sha256Hex("31|00ab|7|1|A|" + validators + "|" + committee));
  // Only the attempt differs, which must be enough for a new identifier.
  EXPECT_NE(id, ConsensusRoundID(31, "00ab", 7, 0, "A", validators, committee));

  // Both lists come in another order than above; sorting has to bring them to the same hashes.
  const ConsensusContextIDs ids =
      ConsensusRoundIDFromContext(31, "00ab", 7, 1, "A", {"C", "A", "B"}, {"B", "A"});
  EXPECT_EQ(ids.round_id, id);
  EXPECT_EQ(ids.validator_set_hash, validators);
  EXPECT_EQ(ids.committee_hash, committee);
}

TEST(ConsensusContextTest, SummarizeNames) {
  std::vector<std::string> fourteen;
  for (int i = 0; i < 14; ++i) fourteen.push_back("n" + std::to_string(i));
  std::vector<std::string> twelve(fourteen.begin(), fourteen.begin() + 12);
  const std::string first12 = "n0,n1,n2,n3,n4,n5,n6,n7,n8,n9,n10,n11";
  struct Case {
    std::vector<std::string> names;
    int limit;
    std::string want;
  } cases[] = {
      {{}, 12, ""},
      {fourteen, 12, first12 + ",+2"},
      {twelve, 12, first12},  // exactly the limit: no count
      {{"a", "b", "c"}, 0, "a,b,c"},
      {{"a", "b", "c"}, -1, "a,b,c"},
      {{"a", "b", "c"}, 1, "a,+2"},
  };
  for (const auto& c : cases) EXPECT_EQ(SummarizeNames(c.names, c.limit), c.want);
}

TEST(ConsensusContextTest, AttestationSkipLine) {
  // Reads just the newest entry, so it must be called right after the line under test, before
  // anything else logs.
  auto newest = [] {
    auto e = logging::GlobalLogger().GetRecentLogs(1);
    return e.empty() ? std::string() : e.front()->message;
  };
  // The 20-character hash must be cut to 16, while the shorter "abc" stays whole.
  LogAttestationSkip("N1", "proposal_window_elapsed", 12, "0123456789abcdef0123", "abc", 3, 0,
                     {"A", "B"}, "");
  EXPECT_EQ(newest(),
            "ATTEST-SKIP: Block #12 reason=proposal_window_elapsed slot=3 attempt=0 "
            "hash=0123456789abcdef prev=abc committee=[A,B]");
  // Empty hashes and an empty committee keep their labels, and the detail follows after one blank.
  LogAttestationSkip("N1", "already_attested_local", 12, "", "", 3, 1, {}, "conflicting_hash=x");
  EXPECT_EQ(newest(),
            "ATTEST-SKIP: Block #12 reason=already_attested_local slot=3 attempt=1 hash= prev= "
            "committee=[] conflicting_hash=x");
}

}  // namespace
}  // namespace zovuduv::node
