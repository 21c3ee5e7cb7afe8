// A round end to end inside one manager: the leader builds, proposes and commits its block
// once the co-hosted committee members attested it; without a round of its own the committee
// refuses, and the leader gives up without a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/slot_clock.h"
#include "consensus/engine.h"
#include "core/wallet/test_wallets.h"
#include "node/instance/consensus_context.h"
#include "node/manager/local_relay_test_support.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::node::testing {
namespace {

using network::testing::Eventually;
using namespace std::chrono_literals;

// Nodes run on a clock that the test moves by hand. The helpers build on one another in a fixed
// order: create the validators, link them, install a round, then build. Linking comes first so
// that the members know each other before a leader asks for votes.
class RoundProtocolTest : public LocalRelayTest {
 protected:
  // The position in the list goes to Create as its index, so the nodes of one call get 0, 1, 2 and
  // no two share one.
  std::vector<NodePtr> Validators(const std::vector<std::string>& names) {
    std::vector<NodePtr> out;
    for (size_t i = 0; i < names.size(); ++i) out.push_back(Create(names[i], "validator", i));
    return out;
  }

  // Links every pair over the in-memory network and waits for the handshakes, so that each
  // node reaches the others by name.
  void Mesh(const std::vector<NodePtr>& nodes) {
    std::vector<std::string> names;
    for (const NodePtr& n : nodes) names.push_back(n->name());
    // Starting j at i + 1 dials each pair once: three nodes give 0-1, 0-2 and 1-2, and no node
    // dials itself.
    for (size_t i = 0; i < nodes.size(); ++i) {
      for (size_t j = i + 1; j < nodes.size(); ++j) {
        p2p::Host& b = nodes[j]->host()->host();
        ASSERT_TRUE(nodes[i]->host()->host().Connect(p2p::AddrInfo{b.id(), b.ListenAddrs()}).ok());
      }
    }
    // `names` includes the asking node's own name, so a node has to count itself as well: with
    // three nodes each must report 3, not 2.
    auto complete = [&] {
      for (const NodePtr& n : nodes) {
        if (n->CountKnownCommitteePeers(names) != static_cast<int>(names.size())) return false;
      }
      return true;
    };
    // Each pass moves the test clock by 100 ms for timers and sleeps 2 ms of real time so that the
    // network threads get to run. After 1000 passes, 100 s on the test clock, the loop gives up
    // and the assertion below reports it.
    for (int k = 0; k < 1000 && !complete(); ++k) {
      clock_.Advance(100ms);
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(complete());
  }

  // The engine's round for the block after the tip, installed one second into the next slot.
  std::shared_ptr<const consensus::RoundInfo> StartRound(const std::vector<NodePtr>& nodes) {
    std::vector<std::string> names;
    for (const NodePtr& n : nodes) names.push_back(n->name());
    // The pools go in before StartNewRound, which is handed no names and so depends on what the
    // engine already holds.
    mgr().engine().SetChainMiners(names);
    mgr().engine().SetChainAttesters(names);
    const core::Block tip = *nodes.front()->chain()->GetLastBlock();
    // Taking the slot after the current one keeps the wall clock moving forward, and a round begun
    // one second in has nearly the whole slot left for its build.
    const uint64_t slot = config::ConsensusCurrentSlot(clock_.Now()) + 1;
    clock_.SetWall(config::ConsensusSlotStartTime(slot) + 1s);
    return mgr().engine().StartNewRound(tip.hash, tip.index, tip.timestamp);
  }

  // Runs the build on a thread of its own and moves the clock until it returns.
  void Build(Node& leader, const consensus::RoundInfo& round) {
    // The build waits on the clock that this thread moves, so a direct call would block the very
    // thread that has to end the wait. The flag is atomic because both threads touch it.
    std::atomic<bool> done{false};
    std::thread t([&] {
      leader.MineBlockForRound(round);
      done.store(true);
    });
    // The outcome is kept and asserted only after the join. A fatal assertion returns from the
    // helper at once, and destroying a thread that is still joinable would terminate the whole
    // test program.
    const bool finished = AdvanceUntil([&] { return done.load(); }, 100ms);
    t.join();
    ASSERT_TRUE(finished);
  }

  // Null when no node of the list has the name, which can happen because a pool may hold names
  // that have no node here; callers assert on the result.
  NodePtr ByName(const std::vector<NodePtr>& nodes, const std::string& name) {
    for (const NodePtr& n : nodes) {
      if (n->name() == name) return n;
    }
    return nullptr;
  }

  // Events are popped until one matches, so those ahead of it are lost for later calls. An empty
  // queue ends one try, not the wait: Eventually asks again, since the event may be published
  // after the build returned.
  bool ManagerSawEvent(const std::string& type, const std::string& node) {
    return Eventually([&] {
      while (std::optional<NodeEvent> e = mgr().events().TryPop()) {
        if (e->type == type && e->node_name == node) return true;
      }
      return false;
    });
  }
};

// The leader's own vote counts, so three validators give three attestations against a quorum of
// two. The test checks the leader's state, then the block's fields against the round, and last
// that the other nodes hold the same block.
TEST_F(RoundProtocolTest, LeaderCommitsOnceTheCoHostedCommitteeAttested) {
  const std::vector<NodePtr> nodes = Validators({"alpha", "bravo", "charlie"});
  ASSERT_EQ(nodes.size(), 3u);
  Mesh(nodes);
  const auto round = StartRound(nodes);
  ASSERT_NE(round, nullptr);
  ASSERT_EQ(round->attestation_committee.size(), 3u);
  const NodePtr leader = ByName(nodes, round->leader);
  ASSERT_NE(leader, nullptr);

  Build(*leader, *round);

  EXPECT_EQ(leader->GetLastMineAbortReason(), "");
  // Zero means that no build is in progress, so the next round finds the leader free.
  EXPECT_EQ(leader->building_height(), 0u);
  EXPECT_EQ(leader->mining_stats().blocks_mined, 1u);
  const core::Block block = *leader->chain()->GetLastBlock();
  ASSERT_EQ(block.index, 1u);
  // Compared as an ordered list: the names must stand in alphabetical order, whatever order the
  // votes arrived in.
  EXPECT_EQ(block.block_attestations, (std::vector<std::string>{"alpha", "bravo", "charlie"}));
  EXPECT_EQ(block.quorum_required, 2);
  EXPECT_EQ(block.quorum_received, 3);
  // The id is rebuilt here from the height, the previous hash and the round's own fields, with
  // both name lists reduced to hashes. A change to any of these inputs on the building side shows
  // up as a mismatch.
  EXPECT_EQ(block.consensus_round_id,
            ConsensusRoundID(1, block.prev_hash, round->slot, round->attempt, round->leader,
                             ConsensusNameSetHash(round->validators),
                             ConsensusNameSetHash(round->attestation_committee)));
  // The block carries the start of its slot in whole seconds, not the time of the build, which ran
  // at least one second later.
  EXPECT_EQ(block.timestamp,
            std::chrono::duration_cast<std::chrono::seconds>(round->slot_start.time_since_epoch())
                .count());
  // The other nodes take the block over on their own threads, so their tips are polled. Comparing
  // hashes rather than heights proves that it is the same block.
  for (const NodePtr& n : nodes) {
    EXPECT_TRUE(Eventually([&] {
      auto tip = n->chain()->GetLastBlock();
      return tip && tip->hash == block.hash;
    })) << n->name();
  }
  EXPECT_TRUE(ManagerSawEvent("block_mined", leader->name()));
}

// The leader is handed a round that the engine does not know. The other members check a proposal
// against their own round information, find none and refuse, which leaves the leader with its own
// vote.
TEST_F(RoundProtocolTest, WithoutARoundTheCommitteeRefusesAndTheLeaderGivesUp) {
  const std::vector<NodePtr> nodes = Validators({"alpha", "bravo", "charlie"});
  ASSERT_EQ(nodes.size(), 3u);
  Mesh(nodes);
  // No chain miners: the engine has no round and can build none.
  const uint64_t slot = config::ConsensusCurrentSlot(clock_.Now()) + 1;
  clock_.SetWall(config::ConsensusSlotStartTime(slot) + 1s);
  // The precondition of the whole test: with a round installed the members could match the
  // proposal and vote for it.
  ASSERT_EQ(mgr().engine().GetCurrentRoundInfo(), nullptr);
  consensus::RoundInfo round;
  round.round = 1;
  round.slot = slot;
  round.leader = "alpha";
  round.validators = {"alpha", "bravo", "charlie"};
  // Addresses are appended in the order of the nodes, which is also the order of the names above,
  // so entry i of both lists belongs to the same validator.
  for (const NodePtr& n : nodes) round.validator_addresses.push_back(n->address());
  round.attestation_committee = round.validators;
  round.attestation_addresses = round.validator_addresses;
  round.slot_start = config::ConsensusSlotStartTime(slot);

  Build(*nodes[0], round);

  // count=1 is alpha's own vote, one short of the two required. Only the start is compared, as
  // more text may follow the round number.
  EXPECT_TRUE(nodes[0]->GetLastMineAbortReason().starts_with(
      "full_attestation_no_quorum height=1 count=1 required=2 round=1"))
      << nodes[0]->GetLastMineAbortReason();
  // The height counts blocks, the first one included: the mined block in the test above has index
  // 1, so a height of 1 here means that nothing was added.
  EXPECT_EQ(nodes[0]->chain()->GetHeight(), 1u);
  EXPECT_EQ(nodes[0]->building_height(), 0u);
  // One refusal each from bravo and charlie; they log on their own threads, hence the wait.
  EXPECT_TRUE(Eventually([&] { return CountLogs("reason=proposal_no_matching_round_info") >= 2; }));
}

// Two managers mean two engines that share no round state. The test first makes both arrive at the
// same round from the same inputs, then lets whichever node leads collect votes across the
// boundary.
TEST_F(RoundProtocolTest, AttestationsTravelBetweenManagers) {
  // alpha and bravo here, delta in a second process on the same network; both engines get the
  // same pools and build the same round.
  testsupport::TempDir second_dir{"manager-second"};
  auto second_rec = std::make_shared<RecordingServices>();
  second_rec->clock = &clock_;
  ManagerOptions o;
  o.clock = &clock_;
  o.node_options = NodeTemplate();
  o.services = second_rec->AsServices(second_rec);
  // Cleared before the options are moved into the manager, which therefore starts without a relay
  // service.
  o.services.relay = nullptr;
  auto second = std::make_unique<Manager>(std::move(o));
  second->set_data_dir(second_dir.path());
  // The wallet is stored under the node's name before the node is created. Number 2 keeps it apart
  // from alpha and bravo, which are created with indices 0 and 1.
  ASSERT_TRUE(core::testing::TestWallet(2).SaveToFile(second_dir.File("delta")).ok());
  NodePtr delta;
  {
    auto made = second->CreateNode(Cfg("delta", "validator"));
    ASSERT_TRUE(made.ok()) << made.error().message();
    delta = std::move(made).value();
  }

  std::vector<NodePtr> nodes = Validators({"alpha", "bravo"});
  ASSERT_EQ(nodes.size(), 2u);
  nodes.push_back(delta);
  Mesh(nodes);
  const std::vector<std::string> names{"alpha", "bravo", "delta"};
  // Both engines learn all three nodes, including those the other manager hosts, and get the same
  // pools. A difference in either would let the two rounds diverge.
  for (consensus::Engine* e : {&mgr().engine(), &second->engine()}) {
    for (const NodePtr& n : nodes) {
      e->RegisterValidator(n->name(), n->address(), false, true, consensus::AddressProof::kProven);
    }
    e->SetChainMiners(names);
    e->SetChainAttesters(names);
  }
  const core::Block tip = *nodes.front()->chain()->GetLastBlock();
  const uint64_t slot = config::ConsensusCurrentSlot(clock_.Now()) + 1;
  clock_.SetWall(config::ConsensusSlotStartTime(slot) + 1s);
  const auto round = mgr().engine().StartNewRound(tip.hash, tip.index, tip.timestamp);
  const auto other = second->engine().StartNewRound(tip.hash, tip.index, tip.timestamp);
  ASSERT_NE(round, nullptr);
  ASSERT_NE(other, nullptr);
  // The rounds are separate objects, so their serialised forms are compared: leader, committee and
  // the rest of the output must agree before a vote can count on both sides.
  ASSERT_EQ(round->ToJSON(), other->ToJSON());
  ASSERT_EQ(round->attestation_committee.size(), 3u);
  const NodePtr leader = ByName(nodes, round->leader);
  ASSERT_NE(leader, nullptr);

  Build(*leader, *round);

  EXPECT_EQ(leader->GetLastMineAbortReason(), "");
  const core::Block block = *leader->chain()->GetLastBlock();
  ASSERT_EQ(block.index, 1u);
  // The member in the other process is counted too: its vote came over the network.
  EXPECT_EQ(block.block_attestations, names);
  for (const NodePtr& n : nodes) {
    EXPECT_TRUE(Eventually([&] {
      auto t = n->chain()->GetLastBlock();
      return t && t->hash == block.hash;
    })) << n->name();
  }
  // The test's list and its own handle to delta are dropped before the manager that created the
  // node goes.
  nodes.clear();
  delta.reset();
  second.reset();
}

// After a block the next slot's attempts are prepared: a co-hosted leader holds its pre-commit
// for its attempt and reaches for its committee, a remote leader is sent the announcement.
TEST_F(RoundProtocolTest, LeaderPrepReadiesLocalLeadersAndAnnouncesRemoteOnes) {
  const std::vector<NodePtr> nodes = Validators({"alpha", "bravo", "charlie"});
  ASSERT_EQ(nodes.size(), 3u);
  Mesh(nodes);
  // "zulu" is in the pools but has no node here, so the manager has to treat it as a remote
  // leader.
  const std::vector<std::string> pool = {"alpha", "bravo", "charlie", "zulu"};
  mgr().engine().SetChainMiners(pool);
  mgr().engine().SetChainAttesters(pool);
  const core::Block tip = *nodes.front()->chain()->GetLastBlock();
  // A slot whose attempts are led both here and by the remote "zulu".
  const uint64_t first = config::ConsensusCurrentSlot(clock_.Now()) + 1;
  uint64_t slot = 0;
  std::vector<network::MiningPrepPayload> plan;
  // The loop tests `slot` before it plans again, so when a slot fits, `plan` still holds that
  // slot's attempts. Slot 0 stands for "not found" and fails the assertion below.
  for (uint64_t s = first; s < first + 200 && slot == 0; ++s) {
    plan = mgr().PlanLeaderPrep(tip.index, s);
    const auto remote = std::count_if(plan.begin(), plan.end(),
                                      [](const auto& p) { return p.leader_name == "zulu"; });
    // Both kinds must occur: of three attempts, one or two led by zulu fit, none or all three do
    // not.
    if (remote > 0 && remote < static_cast<long>(plan.size())) slot = s;
  }
  ASSERT_NE(slot, 0u);
  ASSERT_EQ(plan.size(), 3u);
  for (size_t i = 0; i < plan.size(); ++i) {
    const network::MiningPrepPayload& p = plan[i];
    // The round is numbered after the block to be built and block_height after the tip: on a tip
    // of index 0 they are 1 and 0.
    EXPECT_EQ(p.for_round, tip.index + 1);
    EXPECT_EQ(p.slot, slot);
    EXPECT_EQ(p.block_height, tip.index);
    EXPECT_EQ(p.attempt_slot, static_cast<int64_t>(i));
    EXPECT_EQ(util::FromUnixSeconds(p.activates_at),
              config::ConsensusAttemptStartTimeForSlot(slot, i));
    EXPECT_FALSE(p.attestation_committee.empty());
    EXPECT_EQ(p.committee_hash, ConsensusNameSetHash(p.attestation_committee));
  }
  // The block arrives late in the slot before.
  clock_.SetWall(config::ConsensusSlotStartTime(slot) - 5s);
  mgr().ScheduleLeaderPrep(tip);

  std::map<std::string, network::MiningPrepPayload> last;  // one pre-commit per node
  int remote = 0;
  for (const network::MiningPrepPayload& p : plan) {
    if (p.leader_name == "zulu") {
      ++remote;
    } else {
      // Later attempts overwrite earlier ones: a node leading attempts 0 and 2 is left with
      // attempt 2, the one it is expected to hold.
      last[p.leader_name] = p;
    }
  }
  // Checked without waiting, so the pre-commits must be in place when ScheduleLeaderPrep returns.
  for (const auto& [name, p] : last) {
    const NodePtr leader = ByName(nodes, name);
    ASSERT_NE(leader, nullptr);
    EXPECT_TRUE(
        leader->ConsumeStandbyPreCommit(p.for_round, p.slot, static_cast<uint64_t>(p.attempt_slot)))
        << name << " attempt " << p.attempt_slot;
  }
  // Counts attempts, not nodes: for alpha, zulu, alpha it is 2, although `last` has one entry. The
  // metrics are compared on this basis.
  const int local = static_cast<int>(plan.size()) - remote;
  EXPECT_TRUE(Eventually([&] {
    std::map<std::string, int> c = mgr().OperationalMetricCounts30m();
    // Each announcement to zulu counts twice, as a delivery and as a missing direct connection,
    // because no such peer is linked.
    return c["mining_prep_local_leader_warmup"] == local && c["mining_prep_delivery"] == remote &&
           c["mining_prep_direct_missing"] == remote;
  }));
}

}  // namespace
}  // namespace zovuduv::node::testing
