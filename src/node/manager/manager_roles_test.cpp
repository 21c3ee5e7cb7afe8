/*
 * Checks how the manager moves a node between the roles peer, candidate, validator and
 * validator-premium, by the checked SetNodeRole and by ForceSetNodeRole, which skips the checks. A
 * test makes a node with NodeIn, changes its role and then compares what depends on the role:
 * registration with the consensus engine, mining, archive mode of the chain, the promotion
 * counters, the log text and the metadata on disk. Refused changes are expected to leave the role
 * and these side effects as they were. The engine is shared by the nodes of one test, so
 * registrations and cooldowns made earlier in a test still count later in it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "node/manager/manager.h"
#include "node/manager/manager_test_support.h"

namespace zovuduv::node {
namespace {

using testing::ManagerTest;
using ::testing::StartsWith;

// Compared as a whole with the manager's error, so a change of wording there must be made here
// too. The %s takes the refused target role: for "validator" the text starts with "ungueltige
// Rollen-Aenderung: peer → validator nicht erlaubt".
constexpr const char* kLadderError =
    "ungueltige Rollen-Aenderung: peer → %s nicht erlaubt. Node muss zuerst Candidate werden "
    "(peer → candidate → validator)";

class ManagerRolesTest : public ManagerTest {
 protected:
  void SetUp() override { loader_ = OpenChainOnly(&clock_); }

  // A node in `role`, made through the forced change where the ladder would refuse.
  NodePtr NodeIn(const std::string& name, const std::string& role, size_t wallet = 0) {
    // Nodes start as peer and are then forced straight to `role`. When creation fails the null
    // pointer is passed on, and the ASSERT_NE in the test ends it there. A test that keeps two
    // nodes at once gives the second another wallet, so that they have different addresses.
    NodePtr n = Create(name, "peer", wallet);
    if (n != nullptr && role != "peer") {
      // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
      // compile in a function that returns a NodePtr.
      EXPECT_TRUE(mgr().ForceSetNodeRole(name, role).ok());
    }
    return n;
  }
  // Fills the engine's premium count with validators that have no local node. They are known to
  // consensus by name only, which is what lets the limit test tell a network-wide count from a
  // local one.
  void FillPremiumValidators(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "remote-pv-" + std::to_string(i);
      // The number is padded with zeros to 40 characters after the prefix, so each address is
      // distinct and equally long: i = 7 gives 39 zeros and "7", i = 48 gives 38 zeros and "48".
      mgr().engine().RegisterValidator(
          name, "zide" + std::string(40 - std::to_string(i).size(), '0') + std::to_string(i), false,
          true, consensus::AddressProof::kProven);
      mgr().engine().SetValidatorRole(name, config::kRoleValidatorPremium);
    }
  }
};

// Both targets are tried on the same node. This works because a refusal must leave it a peer, so
// the second pass starts from the same state as the first.
TEST_F(ManagerRolesTest, LadderRefusesPeerToValidatorRoles) {
  NodePtr n = NodeIn("ladder", "peer");
  ASSERT_NE(n, nullptr);
  for (const char* role : {"validator", "validator-premium"}) {
    SCOPED_TRACE(role);
    auto r = mgr().SetNodeRole("ladder", role);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), util::Format(kLadderError, role));
    EXPECT_EQ(n->role(), "peer");
    EXPECT_FALSE(mgr().engine().HasValidator("ladder"));
    EXPECT_FALSE(n->is_mining());
  }
}

TEST_F(ManagerRolesTest, EnteringCandidacyResetsTheUptimeCounters) {
  NodePtr n = NodeIn("cand", "peer");
  ASSERT_NE(n, nullptr);
  {
    // The appends run under the chain's writer lock, and the inner scope releases it before the
    // role change works on the same node. Blocks 0 to 3 give the height 4 expected below.
    util::WriterLock l(&n->chain()->mu());
    for (uint64_t i = 0; i < 4; ++i) {
      core::Block b;
      b.index = i;
      ASSERT_TRUE(n->chain()->AppendBlockLocked(b).ok());
    }
  }
  Node::PromotionFields f = n->promotion_fields();
  // Both fields get values that differ from the expected result, so the reset is visible:
  // blocks_seen must go from 55 to 0, and join_height from 1 to the current height 4.
  f.blocks_seen = 55;
  f.join_height = 1;
  n->set_promotion_fields(f);
  ASSERT_TRUE(mgr().SetNodeRole("cand", "candidate").ok());
  EXPECT_EQ(n->role(), "candidate");
  EXPECT_EQ(n->promotion_fields().blocks_seen, 0u);
  EXPECT_EQ(n->promotion_fields().join_height, 4u);
  EXPECT_EQ(CountLogs("Node cand: peer → Candidate (Uptime-Counter reset ab Height 4)"), 1);
  // Reads the metadata back from the node's directory, which shows that the new role was saved and
  // not just set in memory.
  auto meta = LoadNodeMetadata(tmp_.File("cand"));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->role, "candidate");
}

TEST_F(ManagerRolesTest, PromotionAsksTheCandidatesEligibility) {
  // A young node in the network's bootstrap phase may be promoted; one whose address is still
  // in a demotion cooldown may not, and keeps its demotion record.
  for (const bool cooled : {true, false}) {
    SCOPED_TRACE(cooled ? "in cooldown" : "eligible");
    const std::string name = cooled ? "cooled" : "eager";
    // The two passes share one engine, and the cooldown hangs on the address. The second node
    // therefore needs another wallet, or it would inherit the cooldown of the first.
    NodePtr n = NodeIn(name, "candidate", cooled ? 0 : 1);
    ASSERT_NE(n, nullptr);
    Node::PromotionFields f = n->promotion_fields();
    // Both nodes carry the same demotion record, but only the cooled one gets a cooldown in the
    // engine. The eligible pass thus shows that the record alone does not block promotion, and
    // that a successful promotion clears it.
    f.demotion_reason = "missed_rounds";
    f.demotion_cooldown_until = 500;
    n->set_promotion_fields(f);
    if (cooled) mgr().engine().SetAddressCooldown(n->address(), 500);
    // The verdict is taken before the role change because its status text is expected as the tail
    // of the manager's error message.
    const PromotionVerdict verdict = n->CheckPromotionEligibility();
    ASSERT_EQ(verdict.eligible, !cooled);

    auto r = mgr().SetNodeRole(name, "validator");
    if (cooled) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "promotion nicht moeglich: " + verdict.status);
      EXPECT_EQ(n->role(), "candidate");
      EXPECT_FALSE(mgr().engine().HasValidator(name));
      EXPECT_EQ(n->promotion_fields().demotion_reason, "missed_rounds");
      EXPECT_EQ(n->promotion_fields().demotion_cooldown_until, 500u);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(n->role(), "validator");
      EXPECT_TRUE(mgr().engine().HasValidator(name));
      EXPECT_TRUE(n->is_mining());
      EXPECT_EQ(n->promotion_fields().demotion_reason, "");
      EXPECT_EQ(n->promotion_fields().demotion_cooldown_until, 0u);
      EXPECT_EQ(CountLogs("Node eager promoted: Candidate → Validator"), 1);
    }
  }
}

TEST_F(ManagerRolesTest, PremiumLimitCountsTheNetworksPremiumValidators) {
  NodePtr n = NodeIn("hopeful", "candidate");
  ASSERT_NE(n, nullptr);
  // 49 premium validators leave room for exactly one more: "hopeful" becomes number 50, and the
  // next new one has to be refused.
  FillPremiumValidators(49);
  // Candidate → premium is not asked for eligibility and passes below the limit.
  ASSERT_TRUE(mgr().SetNodeRole("hopeful", "validator-premium").ok());
  EXPECT_EQ(n->role(), "validator-premium");
  EXPECT_EQ(mgr().engine().GetPremiumValidatorCount(), 50);
  EXPECT_TRUE(n->chain()->ArchiveMode());
  EXPECT_TRUE(rec_->WaitFor("EnsureFullChainForPV:hopeful"));
  EXPECT_TRUE(rec_->WaitFor("BroadcastValidatorAnnounce:hopeful"));

  // Staying premium is no new premium validator: not limited, the archive steps run again.
  const int backups = rec_->Count("StartChainBackup");
  ASSERT_TRUE(mgr().SetNodeRole("hopeful", "validator-premium").ok());
  EXPECT_EQ(rec_->Count("StartChainBackup"), backups + 1);
  // The first change has already recorded this event once, so the wait asks for two.
  EXPECT_TRUE(rec_->WaitFor("EnsureFullChainForPV:hopeful", 2));

  // A second local candidate meets the full limit.
  NodePtr late = NodeIn("late", "candidate", 1);
  ASSERT_NE(late, nullptr);
  auto r = mgr().SetNodeRole("late", "validator-premium");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "PV-Limit erreicht (50/50): keine weiteren Premium-Validators moeglich");
  EXPECT_EQ(late->role(), "candidate");
  EXPECT_FALSE(late->chain()->ArchiveMode());
}

TEST_F(ManagerRolesTest, RoleChangesBetweenValidatorRoles) {
  struct Case {
    std::string label;
    std::string from;
    std::string to;
    // The flags in each row follow this order: forced, registered, mining, archive,
    // demotion_warning. The last is set for the rows that lose validator status altogether;
    // premium → validator stays registered and mining, so no warning is expected.
    bool forced;
    bool registered;
    bool mining;
    bool archive;
    bool demotion_warning;
  };
  const Case cases[] = {
      {"validator → candidate", "validator", "candidate", false, false, false, false, true},
      {"premium → validator keeps the registration", "validator-premium", "validator", false, true,
       true, false, false},
      {"premium → peer", "validator-premium", "peer", false, false, false, false, true},
      {"forced peer → validator", "peer", "validator", true, true, true, false, false},
      {"forced peer → premium", "peer", "validator-premium", true, true, true, true, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh name per case (rc0, rc1 and so on) keeps log lines of earlier cases out of the
    // counts, because the name is part of the expected texts.
    const std::string name = "rc" + std::to_string(i++);
    NodePtr n = NodeIn(name, c.from);
    ASSERT_NE(n, nullptr);
    const std::string warning =
        util::Format("Node %s degradiert: %s → %s (Mining gestoppt)", name, c.from, c.to);
    const std::string force = util::Format(
        "FORCE: Node %s Rolle geaendert: %s → %s (ohne Promotion-Check)", name, c.from, c.to);
    // Compared before and after the call, so the last check sees just what this call logged,
    // whatever NodeIn forced to set up the starting role.
    const int forced_before = CountLogs(force);
    auto r = c.forced ? mgr().ForceSetNodeRole(name, c.to) : mgr().SetNodeRole(name, c.to);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(n->role(), c.to);
    EXPECT_EQ(mgr().engine().HasValidator(name), c.registered);
    EXPECT_EQ(n->is_mining(), c.mining);
    EXPECT_EQ(n->chain()->ArchiveMode(), c.archive);
    EXPECT_EQ(CountLogs(warning), c.demotion_warning ? 1 : 0);
    EXPECT_EQ(CountLogs(force), forced_before + (c.forced ? 1 : 0));
    auto meta = LoadNodeMetadata(tmp_.File(name));
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta->role, c.to);
    // Every case uses wallet 0, so the node has to go before the next case creates another one
    // with the same address.
    ASSERT_TRUE(mgr().RemoveNode(name).ok());
  }
}

// Stepping down to candidate starts the candidacy afresh: the 300 blocks seen as a validator must
// not count towards the next promotion.
TEST_F(ManagerRolesTest, ValidatorBackToCandidateResetsCounters) {
  NodePtr n = NodeIn("back", "validator");
  ASSERT_NE(n, nullptr);
  Node::PromotionFields f = n->promotion_fields();
  f.blocks_seen = 300;
  n->set_promotion_fields(f);
  ASSERT_TRUE(mgr().SetNodeRole("back", "candidate").ok());
  EXPECT_EQ(n->promotion_fields().blocks_seen, 0u);
  EXPECT_FALSE(mgr().engine().HasValidator("back"));
  EXPECT_FALSE(n->is_mining());
}

TEST_F(ManagerRolesTest, DisplayNameIsStoredAndUnknownNodesAreReported) {
  NodePtr n = NodeIn("shown", "peer");
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(mgr().SetNodeDisplayName("shown", "Mein Knoten").ok());
  EXPECT_EQ(n->display_name(), "Mein Knoten");
  auto meta = LoadNodeMetadata(tmp_.File("shown"));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->display_name, "Mein Knoten");

  // The unary plus turns each captureless lambda into a plain function pointer. Without it the
  // three lambdas have three different types and the braced list has no common element type to
  // loop over.
  for (auto call : {+[](Manager& m) { return m.SetNodeDisplayName("ghost", "x"); },
                    +[](Manager& m) { return m.SetNodeRole("ghost", "candidate"); },
                    +[](Manager& m) { return m.ForceSetNodeRole("ghost", "validator"); }}) {
    auto r = call(mgr());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "node 'ghost' nicht gefunden");
  }
  // A call for an unknown name must not leave a directory behind as a side effect of trying to
  // save metadata.
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("ghost")));
}

}  // namespace
}  // namespace zovuduv::node
