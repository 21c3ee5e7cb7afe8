/*
 * Feeds hand-built peers, round events and blocks to the report builders and compares the
 * resulting JSON with fixed verdicts, counts and percentages. The pure tests go through small
 * input helpers and call the builders directly, with the time, tip and peers under their control.
 * Tests of recurrence pass one history through several reports, because its contents change the
 * verdict from the third report on; the others use a new history per case or none. The last two
 * tests go through a manager with a real local chain, a peer table and a shared test clock, which
 * also covers gathering the inputs.
 */
#include "node/ops/network_health.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "consensus/collector.h"
#include "node/manager/chain_manager_test_support.h"
#include "node/ops/observability_service.h"
#include "p2p/identity.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::node::health_test {
namespace {

namespace json = boost::json;
using std::chrono::seconds;

// The fixed "now" of the pure tests. Peer ages are subtracted from it, so an age such as 120 s is
// exact and does not drift with the real clock.
const util::WallTime kNow{seconds(1'700'000'000)};
const std::string kTip(64, 'a');

// Each call generates a new key, so two calls give different identities. The check is EXPECT and
// not ASSERT because a gtest ASSERT returns without a value and cannot be used in a function that
// returns one.
p2p::PeerId NewPeerId() {
  util::Result<p2p::PrivateKey> key = p2p::PrivateKey::Generate();
  EXPECT_TRUE(key.ok());
  return p2p::PeerId::FromPublicKey(key.value().public_key());
}

// The conversion must be exact: to_number throws if the stored number does not fit an int or has a
// fraction, so percentages are read through Dbl, which accepts integers as well.
int Int(const json::value& v) { return v.to_number<int>(); }
double Dbl(const json::value& v) { return v.to_number<double>(); }
// Keeps the array's order, so comparing the result with a list checks the order of warnings or
// actions and not just which ones are present.
std::vector<std::string> Texts(const json::value& v) {
  std::vector<std::string> out;
  for (const json::value& x : v.as_array()) out.emplace_back(x.as_string());
  return out;
}

network::PeerInfo Peer(std::string name, uint64_t height, std::string hash, int age_sec) {
  network::PeerInfo p;
  p.node_name = std::move(name);
  p.chain_height = height;
  p.last_block_hash = std::move(hash);
  // A negative age leaves last_seen at its default, which stands for a peer that was never seen;
  // the peer rows then show the age as -1.
  if (age_sec >= 0) p.last_seen = kNow - seconds(age_sec);
  return p;
}

// `n` peers named prefix0.. at `height` with `hash`, last seen `age_sec` ago (-1: never).
void AddPeers(std::vector<network::PeerInfo>* out, const std::string& prefix, int n,
              uint64_t height, const std::string& hash, int age_sec) {
  // The number makes names unique within one call only. Groups added to the same list need
  // different prefixes, since the name also serves as the key under which peer issues are counted.
  for (int i = 0; i < n; ++i) {
    out->push_back(Peer(prefix + std::to_string(i), height, hash, age_sec));
  }
}

// A report input without peers, noise or hotspots. A height of 0 with an empty hash stands for
// having no local chain; tests add what they need to the returned value.
NetworkHealthInputs Inputs(uint64_t height, std::string hash) {
  NetworkHealthInputs in;
  in.local_height = height;
  in.local_hash = std::move(hash);
  in.now = kNow;
  // The element type is spelled out because RoundNoiseFromEvents is overloaded for two vector
  // types and a bare {} would be ambiguous. Running the real builders on nothing gives the report
  // objects with their usual keys and zero counts.
  in.round_noise = RoundNoiseFromEvents(std::vector<json::object>{});
  in.hotspots = AnalyzeAttesterHotspotsFromBlocks({});
  return in;
}

// Makes the map form of round events with just the two keys that the noise count reads. The events
// are identical, so n is directly the count expected for that label.
std::vector<json::object> Events(const std::string& result, int n,
                                 const std::string& leader = "v1") {
  std::vector<json::object> out;
  for (int i = 0; i < n; ++i) {
    json::object o;
    o["result"] = result;
    o["leader"] = leader;
    out.push_back(std::move(o));
  }
  return out;
}

// One row per verdict. The warnings are compared as an ordered list, so a rule that adds its
// warning earlier or later than the others fails here even when the status is unchanged.
TEST(NetworkConsensusHealthTest, VerdictsFollowTheStatusRules) {
  // The rows are filled by position, and four neighbouring fields are plain strings: status,
  // reason, local state, peer state. Swapping two of them in the declaration would still compile
  // and quietly change what each row expects.
  struct Case {
    std::string what;
    NetworkHealthInputs in;
    std::string status, reason, local, peers;
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases;
  {
    // Without a chain there is nothing to compare peers with, so both states are "unknown". The
    // missing peers bring no warning of their own; the missing chain is the one reason given.
    Case c{"no chain, no peers",     Inputs(0, ""), "degraded",
           "no_local_chain_loaded",  "unknown",     "unknown",
           {"no_local_chain_loaded"}};
    cases.push_back(std::move(c));
  }
  // Having no peers at all is not a fault: a node that runs alone on its chain is healthy. The
  // few_fresh_peers warning needs at least one known peer, as the next case shows.
  cases.push_back(
      {"a chain, no peers", Inputs(12, kTip), "healthy", "local_tip_ok", "ok", "ok", {}});
  {
    // The single fresh peer agrees with the local tip, yet one voice is too few to confirm it. The
    // local state is therefore "unknown" rather than "ok", and the peer side is degraded.
    Case c{"one fresh peer on the tip, three stale without hash",
           Inputs(12, kTip),
           "degraded",
           "too_few_fresh_peers",
           "unknown",
           "degraded",
           {"few_fresh_peers"}};
    AddPeers(&c.in.peers, "f", 1, 12, kTip, 5);
    AddPeers(&c.in.peers, "s", 3, 12, "", 500);
    cases.push_back(std::move(c));
  }
  {
    // Two stale peers beside four fresh ones do not spoil the verdict; being stale in a single
    // report raises no warning.
    Case c{"four fresh and two stale on the tip",
           Inputs(12, kTip),
           "healthy",
           "local_tip_ok",
           "ok",
           "ok",
           {}};
    // An age of exactly 120 s equals kPeerFreshAge and still counts as fresh, while 121 s is one
    // second too old. Changing the limit means moving both ages.
    AddPeers(&c.in.peers, "f", 4, 12, kTip, 120);
    AddPeers(&c.in.peers, "s", 2, 12, kTip, 121);
    cases.push_back(std::move(c));
  }
  {
    // Only 2 of 10 fresh peers hold the local tip, which is 20 %, but the other 8 are a single
    // block ahead. That is read as a block still spreading, so the result is noisy and
    // low_tip_agreement is not raised.
    Case c{"eight fresh one block ahead, two on the tip",
           Inputs(12, kTip),
           "noisy",
           "near_tip_propagation",
           "ok",
           "noisy",
           {"near_tip_propagation"}};
    AddPeers(&c.in.peers, "a", 8, 13, "next", 1);
    AddPeers(&c.in.peers, "t", 2, 12, kTip, 1);
    cases.push_back(std::move(c));
  }
  {
    // Agreement is 1 of 4, or 25 %, and the three others share one hash at the same height 12.
    // That is a competing tip rather than a delay, so the local chain is "at_risk". Both warnings
    // are raised and the second one gives the reason.
    Case c{"the majority at the local height holds another tip",
           Inputs(12, kTip),
           "degraded",
           "local_tip_not_peer_majority",
           "at_risk",
           "degraded",
           {"low_tip_agreement", "local_tip_not_peer_majority"}};
    AddPeers(&c.in.peers, "o", 3, 12, "other", 1);
    AddPeers(&c.in.peers, "t", 1, 12, kTip, 1);
    cases.push_back(std::move(c));
  }
  {
    // Agreement is again 1 of 4, but the three others are at height 9, behind the local 12. A
    // majority that lags does not contradict the local tip, so the local state stays "ok" and only
    // the spread is reported.
    Case c{"peers spread over heights",
           Inputs(12, kTip),
           "noisy",
           "peer_tip_dispersion",
           "ok",
           "noisy",
           {"peer_tip_dispersion"}};
    AddPeers(&c.in.peers, "b", 3, 9, "old", 1);
    AddPeers(&c.in.peers, "t", 1, 12, kTip, 1);
    cases.push_back(std::move(c));
  }
  {
    // Round noise alone is enough to turn a healthy report noisy. It marks the local side and
    // leaves the peer side "ok", because the events come from this node's own rounds.
    Case c{"six tip forks on a healthy tip", Inputs(12, kTip), "noisy",
           "local_tip_fork_noise",           "noisy",          "ok",
           {"local_tip_fork_noise"}};
    c.in.round_noise = RoundNoiseFromEvents(Events("TIP_FORK", 6));
    cases.push_back(std::move(c));
  }
  {
    // Noise may add its warning and set the local state, but it must not soften a worse status or
    // replace its reason. The warning comes after the one about the tip.
    Case c{"six tip forks without a chain keep the degraded reason",
           Inputs(0, ""),
           "degraded",
           "no_local_chain_loaded",
           "noisy",
           "unknown",
           {"no_local_chain_loaded", "local_tip_fork_noise"}};
    c.in.round_noise = RoundNoiseFromEvents(Events("TIP_FORK", 6));
    cases.push_back(std::move(c));
  }
  {
    Case c{"ten failed attempts",  Inputs(12, kTip), "noisy", "local_attempt_noise", "noisy", "ok",
           {"local_attempt_noise"}};
    c.in.round_noise = RoundNoiseFromEvents(Events("NO_PROPOSAL", 10));
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new history for each row keeps the rows independent: the rules on recurrence need three
    // samples, and a shared history would reach that number after a few rows.
    NetworkConsensusHealthHistory history;
    const json::object r = BuildNetworkConsensusHealth(c.in, &history);
    EXPECT_EQ(r.at("status").as_string(), c.status);
    EXPECT_EQ(r.at("status_reason").as_string(), c.reason);
    EXPECT_EQ(r.at("local_chain_state").as_string(), c.local);
    EXPECT_EQ(r.at("peer_network_state").as_string(), c.peers);
    EXPECT_EQ(Texts(r.at("warnings")), c.warnings);
    EXPECT_EQ(r.at("mode").as_string(), "passive_observability");
    EXPECT_FALSE(r.at("safe_actions_enabled").as_bool());
    // Only the healthy rows are checked for having no actions. The converse does not hold:
    // no_local_chain_loaded is degraded and recommends nothing either.
    if (c.status == "healthy") {
      EXPECT_TRUE(r.at("recommended_safe_actions").as_array().empty());
    }
    EXPECT_EQ(history.size(), 1u);
  }
}

TEST(NetworkConsensusHealthTest, CountsPercentagesAndMajority) {
  {
    // With no peers the percentages have nothing to divide by; they must come out as 0 and not as
    // NaN or an error. The null history also has to be accepted.
    SCOPED_TRACE("no chain, no peers: every figure is zero");
    const json::object r = BuildNetworkConsensusHealth(Inputs(0, ""), nullptr);
    for (const char* key :
         {"local_height", "peer_count", "fresh_peer_count", "stale_peer_count",
          "same_height_peer_count", "same_tip_peer_count", "same_height_different_peer_count",
          "near_tip_peer_count", "transient_ahead_peer_count", "behind_peer_count",
          "ahead_peer_count", "unknown_tip_peer_count", "majority_tip_height",
          "majority_tip_peer_count"}) {
      EXPECT_EQ(Int(r.at(key)), 0) << key;
    }
    for (const char* key :
         {"tip_agreement_pct", "near_tip_agreement_pct", "majority_tip_peer_pct"}) {
      EXPECT_EQ(Dbl(r.at(key)), 0) << key;
    }
    EXPECT_EQ(r.at("majority_tip_hash").as_string(), "");
    EXPECT_EQ(r.at("local_tip_hash").as_string(), "");
    EXPECT_TRUE(r.at("recommended_safe_actions").as_array().empty());
    EXPECT_TRUE(r.at("peers").as_array().empty());
  }
  {
    SCOPED_TRACE("agreement counts stale peers on the tip and is not capped");
    NetworkHealthInputs in = Inputs(12, kTip);
    AddPeers(&in.peers, "f", 4, 12, kTip, 10);
    AddPeers(&in.peers, "s", 2, 12, kTip, 600);
    const json::object r = BuildNetworkConsensusHealth(in, nullptr);
    EXPECT_EQ(Int(r.at("same_tip_peer_count")), 6);
    // The six peers on the tip include the two stale ones, while the divisor is the four fresh
    // peers: 6 / 4 = 150 %. Readers of this field must expect values above 100.
    EXPECT_EQ(Dbl(r.at("tip_agreement_pct")), 150);
    EXPECT_EQ(Int(r.at("stale_peer_count")), 2);
    EXPECT_EQ(Dbl(r.at("majority_tip_peer_pct")), 150);
  }
  {
    SCOPED_TRACE("near tip");
    NetworkHealthInputs in = Inputs(12, kTip);
    AddPeers(&in.peers, "a", 8, 13, "next", 1);
    AddPeers(&in.peers, "t", 2, 12, kTip, 1);
    const json::object r = BuildNetworkConsensusHealth(in, nullptr);
    // Of ten fresh peers two hold the tip, giving 20 %. The near-tip figure adds the eight that
    // are one block ahead: (2 + 8) / 10 = 100 %. The gap between the two figures tells a spreading
    // block from a real split.
    EXPECT_EQ(Dbl(r.at("tip_agreement_pct")), 20);
    EXPECT_EQ(Dbl(r.at("near_tip_agreement_pct")), 100);
    EXPECT_EQ(Int(r.at("transient_ahead_peer_count")), 8);
    EXPECT_EQ(r.at("majority_tip_hash").as_string(), "next");
    EXPECT_EQ(Int(r.at("majority_tip_height")), 13);
    EXPECT_EQ(
        Texts(r.at("recommended_safe_actions")),
        (std::vector<std::string>{"observe_next_block_window", "inspect_peer_tip_distribution"}));
  }
  {
    // The losing hash "ffff" is both higher (14 against 13) and added first, so neither height nor
    // input order can explain the result. Breaking the tie by hash keeps the majority the same
    // however the peers are listed.
    SCOPED_TRACE("two hashes with three votes each: the lower hash wins");
    NetworkHealthInputs in = Inputs(12, kTip);
    AddPeers(&in.peers, "x", 3, 14, "ffff", 1);
    AddPeers(&in.peers, "y", 3, 13, "1111", 1);
    const json::object r = BuildNetworkConsensusHealth(in, nullptr);
    EXPECT_EQ(r.at("majority_tip_hash").as_string(), "1111");
    EXPECT_EQ(Int(r.at("majority_tip_height")), 13);
    EXPECT_EQ(Int(r.at("majority_tip_peer_count")), 3);
  }
}

// The input order is neither the age order nor the name order, and zeta comes before alpha at the
// same age of 30 s, so the tie on age is really settled by name. The never-seen peer sorts first
// because its age is -1.
TEST(NetworkConsensusHealthTest, PeerRowsAreOrderedByAgeThenName) {
  NetworkHealthInputs in = Inputs(12, kTip);
  in.peers.push_back(Peer("zeta", 12, kTip, 30));
  in.peers.push_back(Peer("beta", 11, "old", -1));
  in.peers.push_back(Peer("alpha", 12, kTip, 30));
  in.peers.push_back(Peer("gamma", 12, "", 0));
  in.peers.push_back(Peer("delta", 12, "fork", 7));
  const json::object r = BuildNetworkConsensusHealth(in, nullptr);
  std::vector<std::string> names, status;
  std::vector<int> ages;
  for (const json::value& v : r.at("peers").as_array()) {
    names.emplace_back(v.at("node_name").as_string());
    status.emplace_back(v.at("tip_status").as_string());
    ages.push_back(Int(v.at("last_seen_age_sec")));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"beta", "gamma", "delta", "alpha", "zeta"}));
  // In row order: beta is at 11, below the local 12; gamma is at 12 but gave no hash, so it cannot
  // be judged; delta is at 12 with another hash; alpha and zeta match.
  EXPECT_EQ(status, (std::vector<std::string>{"behind", "unknown", "different", "same", "same"}));
  EXPECT_EQ(ages, (std::vector<int>{-1, 0, 7, 30, 30}));
  // An age of -1 is numerically below the 120 s limit, so never having been seen has to be handled
  // apart from the age comparison.
  EXPECT_FALSE(r.at("peers").as_array()[0].at("fresh").as_bool());
}

TEST(NetworkConsensusHealthTest, HistoryTracksRecurringPeerIssuesAndKeeps120Samples) {
  NetworkConsensusHealthHistory history;
  NetworkHealthInputs in = Inputs(12, kTip);
  // Three fresh peers on the tip keep the first reports healthy, so the change at the third one
  // can come only from the stale peer's repeated issue.
  AddPeers(&in.peers, "f", 3, 12, kTip, 1);
  in.peers.push_back(Peer("", 12, kTip, 900));  // stale, no name: tracked by its identity
  in.peers.back().id = NewPeerId();
  const std::string id = in.peers.back().id.ToString();
  ASSERT_FALSE(id.empty());
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const json::object r = BuildNetworkConsensusHealth(in, &history);
    const json::array& rec = r.at("history").at("recurring_peer_issues").as_array();
    EXPECT_EQ(Int(r.at("history").at("sample_count")), i);
    // A report appends its own sample before the history is analysed, so the threshold of three
    // issues is met in the third report itself and not in the one after it.
    if (i < 3) {
      EXPECT_TRUE(rec.empty());
      EXPECT_EQ(r.at("status").as_string(), "healthy");
      continue;
    }
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].at("node_name").as_string(), id);
    EXPECT_EQ(rec[0].at("issue").as_string(), "stale");
    EXPECT_EQ(Int(rec[0].at("count")), 3);
    EXPECT_EQ(r.at("status").as_string(), "noisy");
    EXPECT_EQ(r.at("status_reason").as_string(), "recurring_peer_issues");
    EXPECT_EQ(r.at("peer_network_state").as_string(), "noisy");
    EXPECT_EQ(Texts(r.at("warnings")), std::vector<std::string>{"recurring_peer_issues"});
    EXPECT_EQ(Texts(r.at("recommended_safe_actions")),
              (std::vector<std::string>{"cooldown_repeated_bad_peers", "refresh_seed_peers"}));
  }
  // These 118 reports bring the total to 121, one more than the limit, so exactly one sample has
  // to be dropped.
  for (int i = 4; i <= 121; ++i) BuildNetworkConsensusHealth(in, &history);
  EXPECT_EQ(history.size(), 120u);
}

// The tally the history keeps as samples come and go says what an analysis of the samples
// it still holds says.
TEST(NetworkConsensusHealthTest, KeptTallyMatchesTheAnalysisOfTheKeptSamples) {
  NetworkConsensusHealthHistory history;
  json::object last;
  // 150 reports against a limit of 120 push out the first 30, so the tally must have taken samples
  // out again and not just added them.
  for (int report = 0; report < 150; ++report) {
    NetworkHealthInputs in = Inputs(12, kTip);
    for (int i = 0; i < 7; ++i) {
      // One peer in seven is stale in turn, and p3 is also stale in reports 0 to 59. The kept
      // samples are 30 to 149, so the dropped ones hold many of p3's issues; a tally that failed
      // to subtract them would show too high a count.
      const bool stale = report % 7 == i || (report < 60 && i == 3);
      in.peers.push_back(Peer("p" + std::to_string(i), report % 5 == i ? 20 : 12,
                              report % 3 == 0 ? "" : kTip, stale ? 600 : 1));
    }
    last = BuildNetworkConsensusHealth(in, &history);
  }
  // The left side comes from the running tally and the right side is counted afresh from the kept
  // samples. The object is wrapped in a value so that both sides have the same type.
  EXPECT_EQ(last.at("history"),
            json::value(AnalyzeNetworkConsensusHealthHistory(history.Samples())));
  EXPECT_EQ(Int(last.at("history").at("sample_count")), 120);
  // Guards the comparison above: two empty lists would be equal too and would prove nothing about
  // the issue counts.
  EXPECT_FALSE(last.at("history").at("recurring_peer_issues").as_array().empty());
}

TEST(NetworkConsensusHealthTest, RecurringMinorityTipDegrades) {
  NetworkConsensusHealthHistory history;
  NetworkHealthInputs in = Inputs(12, kTip);
  AddPeers(&in.peers, "o", 3, 12, "other", 1);
  json::object r;
  // Each of the three reports sees 0 of 3 peers agreeing and another majority at the local height,
  // so all three window counters reach 3. By the last report the recurrence replaces the
  // single-report reason local_tip_not_peer_majority.
  for (int i = 0; i < 3; ++i) r = BuildNetworkConsensusHealth(in, &history);
  EXPECT_EQ(Int(r.at("history").at("local_tip_not_majority_windows")), 3);
  EXPECT_EQ(Int(r.at("history").at("low_tip_agreement_windows")), 3);
  EXPECT_EQ(Int(r.at("history").at("degraded_windows")), 3);
  EXPECT_EQ(r.at("status_reason").as_string(), "recurring_local_minority_tip");
  EXPECT_EQ(Texts(r.at("warnings")).back(), "recurring_local_minority_tip");
  // The "different" peers recur as well.
  EXPECT_EQ(r.at("history").at("recurring_peer_issues").as_array().size(), 3u);
}

TEST(NetworkConsensusHealthTest, HistoryAnalysisPicksTheDominantIssue) {
  std::vector<NetworkConsensusHealthSample> samples(4);
  samples[0].peer_issues = {{"p", "unknown"}, {"q", "stale"}};
  samples[1].peer_issues = {{"p", "different"}, {"q", "stale"}};
  samples[2].peer_issues = {{"p", "different"}, {"q", "stale"}};
  samples[3].peer_issues = {{"p", "unknown"}};
  const json::object a = AnalyzeNetworkConsensusHealthHistory(samples);
  const json::array& rows = a.at("recurring_peer_issues").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // Four issues for p (two each: the first in order wins), three for q.
  EXPECT_EQ(rows[0].at("node_name").as_string(), "p");
  // The tie is settled by the order of the issue names, "different" before "unknown", although
  // "unknown" was recorded first. The row's count is the total of the peer's issues, 4, and not
  // the 2 that belong to the issue shown.
  EXPECT_EQ(rows[0].at("issue").as_string(), "different");
  EXPECT_EQ(Int(rows[0].at("count")), 4);
  EXPECT_EQ(rows[1].at("node_name").as_string(), "q");
  EXPECT_EQ(Int(rows[1].at("count")), 3);
}

// Actions follow the order of the warnings, and one that is already listed is not added again. In
// the third row recurring_peer_issues would also bring refresh_seed_peers, but few_fresh_peers has
// already put it first. A healthy status gives no actions even when a warning is passed.
TEST(NetworkConsensusHealthTest, ActionsFollowTheWarningsWithoutRepeats) {
  struct Case {
    std::string status;
    std::vector<std::string> warnings;
    std::vector<std::string> actions;
  } cases[] = {
      {"healthy", {"few_fresh_peers"}, {}},
      {"degraded", {"no_local_chain_loaded"}, {}},
      {"degraded",
       {"few_fresh_peers", "low_tip_agreement", "local_tip_not_peer_majority",
        "recurring_peer_issues"},
       {"refresh_seed_peers", "reconnect_stale_peers", "revalidate_tip_against_fresh_peers",
        "cooldown_repeated_minority_tip_peers", "cooldown_repeated_bad_peers"}},
      {"noisy",
       {"attester_hotspots", "local_attempt_noise", "local_tip_fork_noise"},
       {"inspect_attester_hotspots", "verify_committee_only_nodes", "inspect_local_round_noise",
        "prefer_low_latency_fresh_peers"}},
      {"degraded",
       {"recurring_local_minority_tip"},
       {"revalidate_tip_against_fresh_peers", "request_safe_tip_repair"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecommendedNetworkConsensusActions(c.status, c.warnings), c.actions);
  }
}

TEST(RoundNoiseTest, CountsLabelsAndNoisyLeaders) {
  {
    const json::object o = RoundNoiseFromEvents(std::vector<json::object>{});
    EXPECT_EQ(Int(o.at("window_events")), 0);
    for (const char* key : {"attempt_noise", "tip_forks", "remote_recoveries", "no_proposals",
                            "precommit_misses", "attempt_no_quorum"}) {
      EXPECT_EQ(Int(o.at(key)), 0) << key;
    }
    EXPECT_TRUE(o.at("noisy_leaders").as_object().empty());
  }
  std::vector<json::object> events;
  for (auto& e : Events("NO_QUORUM", 1, "v1")) events.push_back(e);
  for (auto& e : Events("ATTEMPT_PRECOMMIT_MISS", 2, "v2")) events.push_back(e);
  for (auto& e : Events("ATTEMPT_RECOVERED", 1, "")) events.push_back(e);
  for (auto& e : Events("REMOTE_P2_FORK_RECOVERY", 1, "v1")) events.push_back(e);
  for (auto& e : Events("MINED", 3, "v3")) events.push_back(e);
  json::object odd;
  odd["result"] = 7;  // not a text: an empty label
  odd["leader"] = "v4";
  events.push_back(odd);
  const json::object o = RoundNoiseFromEvents(events);
  // Each event counts here whatever its label: 1 + 2 + 1 + 1 + 3 + 1 = 9.
  EXPECT_EQ(Int(o.at("window_events")), 9);
  EXPECT_EQ(Int(o.at("attempt_noise")), 4);
  EXPECT_EQ(Int(o.at("attempt_no_quorum")), 1);
  EXPECT_EQ(Int(o.at("precommit_misses")), 2);
  EXPECT_EQ(Int(o.at("remote_recoveries")), 1);
  EXPECT_EQ(Int(o.at("no_proposals")), 0);
  const json::object& leaders = o.at("noisy_leaders").as_object();
  // The recovered attempt with an empty leader gets no entry, which leaves v1, v2 and v4.
  EXPECT_EQ(leaders.size(), 3u);  // v3 only mined
  // One NO_QUORUM and one REMOTE_P2_FORK_RECOVERY: a leader's count covers different kinds of
  // noise together. Even the empty label counts against v4.
  EXPECT_EQ(Int(leaders.at("v1")), 2);
  EXPECT_EQ(Int(leaders.at("v2")), 2);
  EXPECT_EQ(Int(leaders.at("v4")), 1);
}

core::Block CommitteeBlock(uint64_t index, std::vector<std::string> committee,
                           std::vector<std::string> attesters, std::string miner = "m") {
  core::Block b;
  b.index = index;
  b.miner_name = std::move(miner);
  // As the slot driver commits a regular block: the quorum it asked its committee for.
  b.quorum_required = committee.empty()
                          ? 0
                          : consensus::RequiredAttestations(static_cast<int64_t>(committee.size()));
  // The committee is moved only after its size was used for the quorum. Moved earlier, it would
  // normally read as empty and the quorum would become 0, which the analysis treats as a block
  // committed without an attestation round.
  b.attestation_committee = std::move(committee);
  b.block_attestations = std::move(attesters);
  return b;
}

// The first 30 blocks of a network are committed without an attestation round: their
// committee is listed, no quorum asked and nobody attested. None of them is a miss.
TEST(AttesterHotspotsTest, BootstrapCommitsCountForNobody) {
  std::vector<std::optional<core::Block>> blocks;
  for (uint64_t i = 1; i <= 30; ++i) {
    core::Block b = CommitteeBlock(i, {"a", "b", "c"}, {});
    // Overrides the quorum the helper worked out. A quorum of 0 is what tells these blocks from
    // regular ones that nobody attested.
    b.quorum_required = 0;
    blocks.push_back(std::move(b));
  }
  // Five fully attested blocks give each member enough places to be judged. If the bootstrap
  // blocks counted, each member would have 30 misses in 35 places, about 86 %, and would be
  // listed.
  for (uint64_t i = 31; i <= 35; ++i)
    blocks.push_back(CommitteeBlock(i, {"a", "b", "c"}, {"a", "b", "c"}));
  const json::object o = AnalyzeAttesterHotspotsFromBlocks(blocks);
  EXPECT_TRUE(o.at("hotspots").as_array().empty()) << json::serialize(o);
  EXPECT_EQ(Int(o.at("low_attestation_blocks")), 0);
  // A regular block that nobody attested is a miss for all.
  blocks.assign(5, CommitteeBlock(40, {"a", "b", "c"}, {}));
  const json::object missed = AnalyzeAttesterHotspotsFromBlocks(blocks);
  EXPECT_EQ(missed.at("hotspots").as_array().size(), 3u);
}

TEST(AttesterHotspotsTest, MembersBecomeHotspotsByMissesAndShare) {
  // Per member: committee places and misses.
  struct Member {
    std::string name;
    int places;
    int misses;
    bool hotspot;
  } members[] = {
      {"never", 4, 4, true},  // 100 %
      {"two", 2, 2, false},   // fewer than 3 places
      {"ten", 10, 3, true},   // 30 % of at least 5 places
      {"four", 4, 1, false},  // 25 % of fewer than 5 places
  };
  std::vector<std::optional<core::Block>> blocks;
  // A member sits in the first `places` blocks and misses the first `misses` of them. "ten" is
  // thus in blocks 1 to 10 and absent from the attesters of 1, 2 and 3, which are the miss heights
  // expected below.
  for (uint64_t i = 1; i <= 10; ++i) {
    std::vector<std::string> committee, attesters;
    for (const Member& m : members) {
      if (static_cast<int>(i) > m.places) continue;
      committee.push_back(m.name);
      if (static_cast<int>(i) > m.misses) attesters.push_back(m.name);
    }
    blocks.push_back(CommitteeBlock(i, committee, attesters));
  }
  blocks.push_back(std::nullopt);
  blocks.push_back(CommitteeBlock(11, {}, {"never", "never"}));  // no committee: nothing counts
  const json::object o = AnalyzeAttesterHotspotsFromBlocks(blocks);
  // The window counts entries, not usable blocks: ten with a committee, one absent and one without
  // a committee.
  EXPECT_EQ(Int(o.at("window_blocks")), 12);
  const json::array& hot = o.at("hotspots").as_array();
  ASSERT_EQ(hot.size(), 2u);
  EXPECT_EQ(hot[0].at("node_name").as_string(), "never");
  EXPECT_EQ(Int(hot[0].at("committee")), 4);
  // "never" is named twice as attester of block 11, but that block has no committee, so its
  // attested count stays 0.
  EXPECT_EQ(Int(hot[0].at("attested")), 0);
  EXPECT_EQ(Dbl(hot[0].at("miss_pct")), 100);
  EXPECT_EQ(hot[1].at("node_name").as_string(), "ten");
  EXPECT_EQ(Int(hot[1].at("attested")), 7);
  EXPECT_EQ(Dbl(hot[1].at("miss_pct")), 30);
  std::vector<int> heights;
  for (const json::value& h : hot[1].at("miss_heights").as_array()) heights.push_back(Int(h));
  EXPECT_EQ(heights, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Int(o.at("missing_attesters_by_miner").at("m").at("never")), 4);
}

TEST(AttesterHotspotsTest, LowAttestationBlocksUseTheSharedQuorum) {
  auto names = [](int n, const std::string& p) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(p + std::to_string(i));
    return v;
  };
  // The pairs sit on both sides of the quorum: a committee of 10 needs 6, one of 4 needs 3 and one
  // of 21 needs 13. Reaching the quorum exactly is not low. Each run holds a single block, so the
  // count is 0 or 1.
  struct Case {
    int committee;
    int attestations;
    int low;
  } cases[] = {{10, 5, 1}, {10, 6, 0}, {4, 3, 0}, {4, 2, 1}, {1, 0, 1}, {21, 12, 1}, {21, 13, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.committee) + "/" + std::to_string(c.attestations));
    // Both lists use the prefix "c", so the attesters are the first members of the committee and
    // not strangers.
    const json::object o = AnalyzeAttesterHotspotsFromBlocks(
        {CommitteeBlock(1, names(c.committee, "c"), names(c.attestations, "c"))});
    EXPECT_EQ(Int(o.at("low_attestation_blocks")), c.low);
  }
}

// The report through the manager: its chains' tip, its hosts' peer records, its clock.
class NetworkHealthManagerTest : public node::testing::ChainManagerTest {
 protected:
  // The manager and the service need each other: the options hand the service to the manager, and
  // Attach then gives the service the finished manager, so it has to come last. Both use clock_,
  // which makes peer ages exact, and the fake client keeps registry pushes off the network.
  std::unique_ptr<Manager> NewObservedManager() {
    ManagerOptions o;
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    o.services = rec_->AsServices(rec_);
    o.services.observability = obs_;
    o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    auto m = std::make_unique<Manager>(std::move(o));
    m->set_data_dir(tmp_.path());
    obs_->Attach(m.get());
    return m;
  }
  // Created with the fixture, before any manager exists, so a test can ask it for a report first.
  // Its history carries on when a manager is attached later.
  std::shared_ptr<ObservabilityService> obs_ = MakeObservability({.clock = &clock_});
};

TEST_F(NetworkHealthManagerTest, ReportReadsTheLocalTipPeersAndClock) {
  {
    // Without a manager the service still answers.
    const json::object r = obs_->GetNetworkConsensusHealth();
    EXPECT_EQ(r.at("status_reason").as_string(), "no_local_chain_loaded");
  }
  mgr_ = NewObservedManager();
  NodePtr n = Local("node-1", 41);  // blocks 0 .. 40
  ASSERT_NE(n, nullptr);
  const core::Block tip = *n->chain()->GetLastBlock();
  ASSERT_EQ(tip.index, 40u);

  network::PeerInfo p;
  p.id = NewPeerId();
  p.node_name = "remote-1";
  p.chain_height = tip.index;
  p.last_block_hash = tip.hash;
  // Taken from the manager's own clock and not from kNow, so the report finds an age of exactly 3
  // s.
  p.last_seen = clock_.Now() - seconds(3);
  n->host()->tables().AddPeer(p);

  const json::object r = mgr_->GetNetworkConsensusHealth();
  EXPECT_EQ(Int(r.at("local_height")), 40);
  EXPECT_EQ(r.at("local_tip_hash").as_string(), tip.hash);
  EXPECT_EQ(Int(r.at("peer_count")), 1);
  EXPECT_EQ(Int(r.at("same_tip_peer_count")), 1);
  EXPECT_EQ(Texts(r.at("warnings")), std::vector<std::string>{"few_fresh_peers"});
  const json::object& row = r.at("peers").as_array().at(0).as_object();
  EXPECT_EQ(row.at("peer_id").as_string(), p.id.ToString());
  EXPECT_EQ(Int(row.at("last_seen_age_sec")), 3);
  // The chain has 41 blocks, fewer than the limit of 100, and the genesis block is left out, which
  // leaves blocks 1 to 40.
  EXPECT_EQ(Int(r.at("attester_hotspots").at("window_blocks")), 40);
  EXPECT_EQ(Int(r.at("local_round_noise").at("window_events")), 0);
  util::Result<util::TimeWithOffset> at = util::ParseRFC3339(r.at("checked_at").as_string());
  ASSERT_TRUE(at.ok()) << r.at("checked_at").as_string();
  // The time is given in whole seconds, without a fraction.
  EXPECT_EQ(r.at("checked_at").as_string().find('.'), std::string::npos);
  // The report before the manager was attached counts too.
  EXPECT_EQ(Int(r.at("history").at("sample_count")), 2);
  EXPECT_EQ(Int(mgr_->GetNetworkConsensusHealth().at("history").at("sample_count")), 3);

  // A window below the chain height ends at the height (41, no block), so the limit of 10
  // examines 9 blocks.
  EXPECT_EQ(Int(LocalAttesterHotspotSnapshot(*mgr_, 10).at("window_blocks")), 9);
  mgr_->StopAll();
}

// Committee members of the chain's blocks that never attest make the report noisy; the
// reason stays the tip's.
TEST_F(NetworkHealthManagerTest, HotspotsOfTheChainMakeTheReportNoisy) {
  mgr_ = NewObservedManager();
  // A length of 1 is the genesis block alone, so the six blocks added below are the whole window
  // that the hotspot analysis sees.
  NodePtr n = Local("node-1", 1);
  ASSERT_NE(n, nullptr);
  for (int i = 0; i < 6; ++i) {
    const core::Block b = maker_.NextEdited([](core::Block& x) {
      // "lazy" has six places and six misses, past the minimum of three places, while "busy" and
      // "other" attest each block and must stay off the list.
      x.attestation_committee = {"busy", "lazy", "other"};
      x.block_attestations = {"busy", "other"};
    });
    ASSERT_TRUE(n->chain()->AddBlock(b).ok());
  }
  const json::object r = mgr_->GetNetworkConsensusHealth();
  EXPECT_EQ(r.at("status").as_string(), "noisy");
  EXPECT_EQ(r.at("status_reason").as_string(), "local_tip_ok");
  EXPECT_EQ(Texts(r.at("warnings")), std::vector<std::string>{"attester_hotspots"});
  const json::array& hot = r.at("attester_hotspots").at("hotspots").as_array();
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_EQ(hot[0].at("node_name").as_string(), "lazy");
  EXPECT_EQ(Int(hot[0].at("misses")), 6);
  EXPECT_EQ(Int(r.at("attester_hotspots").at("missing_attesters_by_miner").at("maker").at("lazy")),
            6);
  EXPECT_EQ(Texts(r.at("recommended_safe_actions")),
            (std::vector<std::string>{"inspect_attester_hotspots", "verify_committee_only_nodes"}));
  mgr_->StopAll();
}

}  // namespace
}  // namespace zovuduv::node::health_test
