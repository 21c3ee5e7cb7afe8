/*
 * Exercises Governance from creation through voting and tallying to its JSON forms, with a fake
 * clock standing in for real time. The tests drive it through the public calls only and compare
 * exact German error texts, so rewording a message breaks them. Time moves only through
 * clock_.Advance, which lets one test reach the end of a 14-day vote at once. Tests that need
 * several nodes or a fresh start build their own Governance objects on the same clock.
 */
#include "consensus/governance.h"

#include <gtest/gtest.h>

namespace zovuduv::consensus {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The default of 10 blocks is exactly the minimum a proposer needs, so a draft passes unless a
// test lowers it. The address is built from d.proposer because the parameter has already been
// moved from.
ProposalDraft Draft(std::string proposer, uint64_t blocks = 10, std::string title = "T") {
  ProposalDraft d;
  d.type = "text";
  d.title = std::move(title);
  d.proposer = std::move(proposer);
  d.proposer_addr = "zide-" + d.proposer;
  d.proposer_blocks = blocks;
  return d;
}

class GovernanceTest : public ::testing::Test {
 protected:
  // Returns "" when creation fails. EXPECT_TRUE records the failure without stopping the test, so
  // the calls after it still run, with an empty ID.
  std::string Create(std::string proposer) {
    auto p = gov_.CreateProposal(Draft(std::move(proposer)));
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? p->id : "";
  }

  // Must stay declared before gov_, which takes its address: members are constructed in
  // declaration order and destroyed in reverse, so the clock outlives its user.
  util::FakeClock clock_;
  Governance gov_{{}, &clock_};
};

// The first case breaks two rules at once, 9 blocks and an empty title, and expects the block
// error, which fixes the order of the checks. Create("a") then succeeds, so refused drafts leave
// neither an active proposal nor a cooldown behind.
TEST_F(GovernanceTest, CreateChecksInOrder) {
  struct Case {
    ProposalDraft draft;
    std::string error;
  } cases[] = {
      {Draft("a", 9, ""), "mindestens 10 geminte Blocks erforderlich (hat 9)"},
      {Draft("a", 10, ""), "Titel erforderlich"},
  };
  for (const auto& c : cases) {
    const auto r = gov_.CreateProposal(c.draft);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  const std::string id = Create("a");
  const auto again = gov_.CreateProposal(Draft("a"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "bereits ein aktives Proposal vorhanden (ID: " + id + ")");
  EXPECT_TRUE(gov_.CreateProposal(Draft("b")).ok());

  // Closed 23 hours later, the next one must wait for the rest of the day.
  clock_.Advance(hours(23));
  // One vote with one expected voter closes the proposal at hour 23. The cooldown runs from
  // creation, not from closing: 24 - 23 leaves the 1h0m0s in the message, and at exactly 24 hours
  // a new proposal is accepted.
  ASSERT_TRUE(gov_.CastVote(id, "x", "zx", true, 1).ok());
  gov_.TallyProposals(1, 100);
  ASSERT_NE(gov_.GetProposal(id)->status, kProposalActive);
  const auto cooldown = gov_.CreateProposal(Draft("a"));
  ASSERT_FALSE(cooldown.ok());
  EXPECT_EQ(cooldown.error().message(), "Cooldown aktiv — naechstes Proposal in 1h0m0s moeglich");
  clock_.Advance(hours(1));
  EXPECT_TRUE(gov_.CreateProposal(Draft("a")).ok());
}

TEST_F(GovernanceTest, IdsAreUniqueAcrossNodesAndDriveTheCounter) {
  // Both nodes start counting at 1, so their IDs share the number and differ only in the 8
  // characters after it.
  Governance a({}, &clock_);
  Governance b({}, &clock_);
  const auto pa = a.CreateProposal(Draft("node-a"));
  const auto pb = b.CreateProposal(Draft("node-b"));
  ASSERT_TRUE(pa.ok() && pb.ok());
  EXPECT_TRUE(pa->id.starts_with("GOV-0001-"));
  EXPECT_EQ(pa->id.size(), std::string("GOV-0001-").size() + 8);
  EXPECT_NE(pa->id, pb->id);

  Governance c({}, &clock_);
  EXPECT_TRUE(c.ImportProposal(*pa));
  EXPECT_TRUE(c.ImportProposal(*pb));
  EXPECT_FALSE(c.ImportProposal(*pa));
  EXPECT_EQ(c.GetAllProposals().size(), 2u);
  // Two imports, but both numbered 1: the counter moves to one past the highest number seen, not
  // by the count of proposals.
  EXPECT_EQ(c.NextID(), 2u);

  // The cases run in order against the same object, so each expectation builds on the ones before.
  // 42 lifts the counter from 5 to 43, the lower 7 leaves it there, a foreign prefix or a missing
  // number does not touch it, and 100 lifts it to 101. All five are imported regardless.
  struct Case {
    const char* id;
    uint64_t next_after;
  } cases[] = {{"GOV-0042", 43},
               {"GOV-0007-abcdef01", 43},
               {"X-0099", 43},
               {"GOV-x1", 43},
               {"GOV-0100-beef", 101}};
  Governance d({}, &clock_);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(d.CreateProposal(Draft("p" + std::to_string(i))).ok());
  ASSERT_EQ(d.NextID(), 5u);
  for (const auto& c : cases) {
    Proposal p;
    p.id = c.id;
    p.status = "active";
    EXPECT_TRUE(d.ImportProposal(p));
    EXPECT_EQ(d.NextID(), c.next_after) << c.id;
  }
  EXPECT_TRUE(d.CreateProposal(Draft("later"))->id.starts_with("GOV-0101-"));
}

TEST_F(GovernanceTest, VotesWeighAtLeastOneAndOncePerValidator) {
  const std::string id = Create("a");
  // A weight of 0 is stored as 1. The second vote asks for the opposite choice with weight 5 and
  // must change nothing, as the totals further down confirm.
  ASSERT_TRUE(gov_.CastVote(id, "v1", "z1", true, 0).ok());
  const auto twice = gov_.CastVote(id, "v1", "z1", false, 5);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "Validator v1 hat bereits abgestimmt");
  EXPECT_FALSE(gov_.ImportVote(id, "v1", "z1", false, 5, clock_.Now()));
  EXPECT_TRUE(gov_.ImportVote(id, "v2", "z2", false, 0, clock_.Now()));
  EXPECT_FALSE(gov_.ImportVote("GOV-9999", "v3", "z3", true, 1, clock_.Now()));
  const auto p = gov_.GetProposal(id);
  EXPECT_EQ(p->yes_weight, 1u);
  EXPECT_EQ(p->no_weight, 1u);
  EXPECT_EQ(p->total_voters, 2);
  EXPECT_EQ(p->votes.at("v1").weight, 1u);

  const auto unknown = gov_.CastVote("GOV-9999", "v1", "z1", true, 1);
  EXPECT_EQ(unknown.error().message(), "Proposal GOV-9999 nicht gefunden");
  // 20160 minutes are 14 days, the default voting period; one more second puts the clock past the
  // end.
  clock_.Advance(minutes(20160) + std::chrono::seconds(1));
  EXPECT_EQ(gov_.CastVote(id, "v3", "z3", true, 1).error().message(),
            "Abstimmung fuer Proposal " + id + " ist abgelaufen");
  // Imports ignore the end of the voting period.
  EXPECT_TRUE(gov_.ImportVote(id, "v4", "z4", true, 1, clock_.Now()));
  // The late import counts: v1 and v4 against v2 give 2 of 3, or 66.67 percent, which passes the
  // 66 percent threshold. Without v4 it would be 1 of 2 and fail.
  gov_.TallyProposals(0, 1);
  EXPECT_EQ(gov_.CastVote(id, "v5", "z5", true, 1).error().message(),
            "Proposal " + id + " ist nicht mehr aktiv (Status: passed)");
}

TEST_F(GovernanceTest, TallyQuorumAndThreshold) {
  struct Case {
    uint64_t yes;
    uint64_t no;
    uint64_t total_weight;
    std::string_view status;
  } cases[] = {
      {66, 34, 100, kProposalPassed},   {65, 35, 100, kProposalRejected},
      {2, 1, 3, kProposalPassed},       {20, 12, 100, kProposalExpired},  // 32 < 33
      {20, 13, 100, kProposalRejected}, {1, 0, 2, kProposalPassed},       // quorum raised to 1
      {0, 0, 0, kProposalExpired},
  };
  // A new Governance for each case, since proposer "a" would otherwise run into the active
  // proposal or cooldown of the case before.
  for (const auto& c : cases) {
    Governance g({}, &clock_);
    const std::string id = g.CreateProposal(Draft("a"))->id;
    // A zero weight must be skipped rather than imported, because an imported vote of weight 0
    // would count as 1.
    if (c.yes > 0) g.ImportVote(id, "yes", "zy", true, c.yes, clock_.Now());
    if (c.no > 0) g.ImportVote(id, "no", "zn", false, c.no, clock_.Now());
    // Every expected voter has voted: the proposal closes before its end.
    const int64_t voters = (c.yes > 0) + (c.no > 0);
    const auto passed = g.TallyProposals(voters, c.total_weight);
    if (voters == 0) {
      EXPECT_EQ(g.GetProposal(id)->status, kProposalActive);  // E = 0 waits for the end
      clock_.Advance(minutes(20160) + std::chrono::seconds(1));
      g.TallyProposals(0, c.total_weight);
    }
    EXPECT_EQ(g.GetProposal(id)->status, c.status) << c.yes << "/" << c.no;
    EXPECT_EQ(passed.size(), c.status == kProposalPassed ? 1u : 0u);
  }
}

// One of two expected voters is not enough to close early, even with all the weight in favour. The
// end time itself still belongs to the voting period, so the proposal closes one second later.
TEST_F(GovernanceTest, OpenProposalsStayUntilAllVotedOrEnded) {
  const std::string id = Create("a");
  gov_.ImportVote(id, "v1", "z1", true, 10, clock_.Now());
  EXPECT_TRUE(gov_.TallyProposals(2, 10).empty());
  EXPECT_EQ(gov_.GetActiveProposals().size(), 1u);
  clock_.Advance(minutes(20160));
  EXPECT_TRUE(gov_.TallyProposals(2, 10).empty());  // at the end itself still open
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(gov_.TallyProposals(2, 10), std::vector<std::string>{id});
  const GovernanceStats s = gov_.Stats();
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.passed, 1);
  EXPECT_EQ(s.active, 0);
}

TEST_F(GovernanceTest, ListsAndJson) {
  const std::string first = Create("a");
  // Gives the two proposals different creation times, without which "newest first" would not
  // decide their order.
  clock_.Advance(std::chrono::seconds(1));
  const std::string second = Create("b");
  const auto all = gov_.GetAllProposals();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, second);  // newest first
  EXPECT_EQ(all[1].id, first);

  EXPECT_EQ(GovernanceConfig{}.ToJSON(),
            R"({"voting_duration_blocks":20160,"quorum_percent":33,"pass_threshold_percent":66,)"
            R"("min_blocks_to_propose":10,"proposal_cooldown":86400000000000})");
  // ends_at stays unset to show how a zero time is written, and param_value stays empty to show
  // that the key is then left out.
  Proposal p;
  p.id = "GOV-0001";
  p.type = "parameter";
  p.param_key = "k";
  p.created_at = util::WallTime(std::chrono::seconds(1'700'000'000));
  p.votes["v"] = Vote{"v", "z", true, 3, p.created_at};
  const std::string json = p.ToJSON();
  EXPECT_NE(json.find(R"("ends_at":"0001-01-01T00:00:00Z","param_key":"k","votes":)"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("param_value"), std::string::npos);
  EXPECT_NE(json.find(R"("v":{"validator":"v","address":"z","choice":true,"weight":3,)"),
            std::string::npos);
  EXPECT_NE(gov_.Stats().ToJSON().find(R"("active_proposals":2,"config":{)"), std::string::npos);
}

TEST_F(GovernanceTest, ProposalsTravelAsJson) {
  ASSERT_TRUE(gov_.CreateProposal(Draft("a")).ok());
  Proposal p = gov_.GetAllProposals()[0];
  p.param_old = "alt";
  // The 5 extra nanoseconds detect a time that gets rounded on its way through the text.
  p.votes["v1"] = Vote{"v1", "z1", false, 7, clock_.Now() + std::chrono::nanoseconds(5)};
  p.no_weight = 7;
  p.total_voters = 1;
  const auto back = ParseProposal(p.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ToJSON(), p.ToJSON());
  // Comparing the two texts alone would miss a fraction lost while writing, since both would lack
  // it; hence the direct comparison of the times.
  EXPECT_EQ(back->votes.at("v1").timestamp, p.votes.at("v1").timestamp);
  EXPECT_EQ(back->ends_at, p.ends_at);

  // A cut-off text, a negative number for an unsigned field and a string where a number belongs,
  // the last one nested inside a vote.
  const char* bad[] = {"{", R"({"yes_weight":-1})", R"({"votes":{"v":{"weight":"x"}}})"};
  for (const char* text : bad) {
    const auto r = ParseProposal(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().message().starts_with("ungueltiges Proposal: ")) << text;
  }
}

// Each text field carries its length, as in 11 for GOV-0001-ab. Joined plainly, "a" with "bc" and
// "ab" with "c" would both read "abc", and one signature would fit two different votes.
TEST(GovernanceVoteTextTest, LengthPrefixedFields) {
  EXPECT_EQ(GovernanceVoteSignText("GOV-0001-ab", "v1", "zide12", true, 1700000000),
            "zovuduv-gov-vote-v1\n11:GOV-0001-ab,2:v1,6:zide12,true,1700000000");
  // Shifting text between fields changes the signed bytes.
  EXPECT_NE(GovernanceVoteSignText("a", "bc", "", false, 1),
            GovernanceVoteSignText("ab", "c", "", false, 1));
}

}  // namespace
}  // namespace zovuduv::consensus
