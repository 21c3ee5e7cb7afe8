/*
 * Tests who counts as a validator and which messages from peers may change the engine's state.
 * Registration makes a record, and records feed the name lists, counts, version histogram and
 * selection. An announcement handed in as a claim stays apart from them until the
 * has_chain_standing hook confirms its name and address; then it becomes a record. Attestations
 * and votes are checked against the address in the record, so a validator is registered before it
 * sends any. The fake clock drives activity, pruning and maintenance, and the second wallet signs
 * what the validator itself did not.
 */
#include "consensus/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/version.h"
#include "consensus/selection.h"
#include "core/attestation/attestation.h"
#include "core/wallet/test_wallets.h"

namespace zovuduv::consensus {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using AddressProof::kProven;
using AddressProof::kUnproven;

// wallet_ belongs to the validator "v1", other_ to an attacker.
class EngineTest : public core::testing::TwoWalletsTest {
 protected:
  // Called while engine_ is being initialised, so clock_ must stay declared before engine_. A
  // second engine built from these options shares the same clock.
  EngineOptions Options() {
    EngineOptions o;
    o.clock = &clock_;
    // 3000 s of chain time: no honest height above 1001.
    o.genesis_timestamp = clock_.UnixSeconds() - 3000;
    return o;
  }

  util::FakeClock clock_;
  Engine engine_{Options()};
};

// A second registration refreshes what is announced, such as address and mining, and keeps what
// was gathered: version, block counts, registration time and grace period.
TEST_F(EngineTest, RegistrationCreatesAndRefreshes) {
  engine_.RegisterValidator("v1", "zideA", /*is_local=*/false, /*is_mining=*/true, kProven);
  const util::WallTime registered = clock_.Now();
  auto v = *engine_.GetValidatorInfo("v1");
  EXPECT_EQ(v.reputation, kInitialReputation);
  EXPECT_EQ(v.grace_until, registered + minutes(5));
  EXPECT_EQ(v.version, "");
  EXPECT_TRUE(v.is_active);

  engine_.SetValidatorVersion("v1", "0.30.1");
  engine_.RecordMinedBlock("v1");
  clock_.Advance(hours(1));
  engine_.RegisterValidator("v1", "zideB", false, false, kProven);
  v = *engine_.GetValidatorInfo("v1");
  EXPECT_EQ(v.address, "zideB");
  EXPECT_FALSE(v.is_mining);
  EXPECT_EQ(v.version, "0.30.1");
  EXPECT_EQ(v.blocks_mined, 1u);
  // For a remote validator registering again is no sign of life: last_seen stays an hour old. The
  // grace period still ends five minutes after the first registration, so repeating the call gains
  // no new grace.
  EXPECT_EQ(v.last_seen, registered);
  EXPECT_EQ(v.grace_until, registered + minutes(5));
  EXPECT_EQ(v.registered_at, registered);

  // For a local validator registering does count as being seen, and the version becomes that of
  // the running build in place of the 0.30.1 set before.
  engine_.RegisterValidator("v1", "zideB", true, true, kProven);
  v = *engine_.GetValidatorInfo("v1");
  EXPECT_EQ(v.last_seen, clock_.Now());
  EXPECT_EQ(v.version, config::BuildVersion());
  EXPECT_TRUE(v.is_local);
}

// Pins the text form that readers of the JSON rely on: the key order, the form of unset times and
// which keys vanish when empty.
TEST_F(EngineTest, ValidatorInfoJson) {
  engine_.RegisterValidator("v1", wallet_->address(), false, true, kProven);
  ValidatorInfo v = *engine_.GetValidatorInfo("v1");
  std::string json = v.ToJSON();
  EXPECT_TRUE(json.starts_with(R"({"name":"v1","address":")" + wallet_->address() +
                               R"(","is_local":false,"is_mining":true,"last_seen":"2023-11-14T)"))
      << json;
  // A time that was never set is written as the first day of year 1, not as null and not left out.
  EXPECT_NE(json.find(R"("last_seen_block":"0001-01-01T00:00:00Z","blocks_mined":0,)"),
            std::string::npos);
  // With an empty role, version follows demoted_at directly. The version key itself stays even
  // when its value is empty.
  EXPECT_NE(json.find(R"("demoted_at":"0001-01-01T00:00:00Z","version":"","demotion_count")"),
            std::string::npos);  // no role, no key
  EXPECT_TRUE(
      json.ends_with(R"("no_pre_commit_strikes":0,)"
                     R"("last_no_pre_commit_at":"0001-01-01T00:00:00Z","credit_level":0})"));
  // v is a copy, so these changes show up in its JSON only and leave the engine's record alone.
  v.role = "validator";
  v.public_key = "ab";
  v.avg_latency_ms = 12.5;
  json = v.ToJSON();
  EXPECT_NE(json.find(R"("role":"validator","version":"","public_key":"ab",)"), std::string::npos);
  EXPECT_NE(json.find(R"("avg_latency_ms":12.5,)"), std::string::npos);
}

TEST_F(EngineTest, HeartbeatAndTenMinuteActivity) {
  engine_.UpdateValidatorHeartbeat("ghost");
  EXPECT_FALSE(engine_.HasValidator("ghost"));

  engine_.RegisterValidator("v1", "zideA", false, true, kProven);
  engine_.RegisterValidator("v2", "zideB", false, true, kProven);
  // Without an address v3 still counts as active and appears by name, but it adds nothing to the
  // address list.
  engine_.RegisterValidator("v3", "", false, true, kProven);
  struct Case {
    nanoseconds since;
    int active;
  } cases[] = {{minutes(10) - nanoseconds(1), 3}, {nanoseconds(1), 0}};
  // The steps add up: the first lands 1 ns short of ten minutes with all three active, the second
  // on exactly ten minutes, where none is.
  for (const auto& c : cases) {
    clock_.Advance(c.since);
    EXPECT_EQ(engine_.GetActiveValidatorCount(), c.active);
  }
  // Seen exactly 10 minutes ago: not active. A heartbeat revives one after hours.
  clock_.Advance(hours(5));
  engine_.UpdateValidatorHeartbeat("v2");
  engine_.UpdateValidatorHeartbeat("v3");
  EXPECT_EQ(engine_.GetActiveValidatorCount(), 2);
  EXPECT_THAT(engine_.GetSortedValidatorNames(), ElementsAre("v2", "v3"));
  EXPECT_THAT(engine_.GetActiveValidatorAddresses(), ElementsAre("zideB"));
  EXPECT_THAT(engine_.GetMiningValidatorsSeenInLast(minutes(1)), ElementsAre("v2", "v3"));
  // This list ignores last_seen: v1 has been silent for over five hours and is still in it, while
  // the timed list above leaves it out.
  EXPECT_THAT(engine_.GetAllMiningValidators(), ElementsAre("v1", "v2", "v3"));
  EXPECT_TRUE(engine_.IsValidatorRecentlySeen("v2", seconds(1)));
  EXPECT_FALSE(engine_.IsValidatorRecentlySeen("v1", hours(1)));
  EXPECT_FALSE(engine_.IsValidatorRecentlySeen("ghost", hours(1)));

  // A round's validator list takes precedence.
  engine_.SetActiveValidators({"a", "b", "c", "d"});
  // None of the four names is registered, yet the count is 4: the list is taken as given and not
  // checked against records or heartbeats.
  EXPECT_EQ(engine_.GetActiveValidatorCount(), 4);
}

// Nodes hear of validators in different orders; what selection reads must not show it.
TEST_F(EngineTest, RegistrationOrderDoesNotReachSelection) {
  // Both engines use the same clock and get the same validators at the same moment; only the order
  // of arrival differs.
  Engine other(Options());
  const std::vector<std::string> names = {"delta", "alpha", "echo", "charlie", "bravo",
                                          "zulu",  "kilo",  "lima", "mike",    "golf"};
  for (const auto& n : names) engine_.RegisterValidator(n, "zide-" + n, false, true, kProven);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    other.RegisterValidator(*it, "zide-" + *it, false, true, kProven);
  }
  const auto a = engine_.GetAllValidatorInfos();
  const auto b = other.GetAllValidatorInfos();
  EXPECT_EQ(engine_.GetSortedValidatorNames(), other.GetSortedValidatorNames());
  EXPECT_EQ(engine_.GetAllValidatorNames(), other.GetAllValidatorNames());
  // Height feeds the seed, so the comparison covers nineteen different draws and a match by luck
  // is unlikely. Nodes that disagreed here would expect different leaders for the same slot.
  for (uint64_t height = 1; height < 20; ++height) {
    const std::string seed = GenerateSeed("zovuduv-committee", height);
    // a[3] and b[3] are the same validator only if both engines list their records in the same
    // order, so this call depends on that order too.
    const auto ca = SelectAttestationCommittee(a, &a[3], seed, {});
    const auto cb = SelectAttestationCommittee(b, &b[3], seed, {});
    ASSERT_EQ(ca.size(), cb.size());
    for (size_t i = 0; i < ca.size(); ++i) EXPECT_EQ(ca[i].name, cb[i].name);
    EXPECT_EQ(ComputeLeaderForSlot(height, 0, 0, engine_.GetAllValidatorNames(), {}),
              ComputeLeaderForSlot(height, 0, 0, other.GetAllValidatorNames(), {}));
  }
}

TEST_F(EngineTest, PremiumCountsIgnoreLastSeen) {
  engine_.RegisterValidator("p1", "zide1", false, true, kProven);
  engine_.RegisterValidator("p2", "zide2", true, true, kProven);
  engine_.RegisterValidator("r", "zide3", false, true, kProven);
  engine_.SetValidatorRole("p1", kRolePremiumValidator);
  engine_.SetValidatorRole("p2", kRolePremiumValidator);
  engine_.SetValidatorRole("r", "validator");
  engine_.SetValidatorRole("ghost", kRolePremiumValidator);
  clock_.Advance(hours(24));
  // p1 and p2 have the role and only p2 is local, hence 2 and 1. A day without a heartbeat lowers
  // neither, and the role set for "ghost" made no third record.
  EXPECT_EQ(engine_.GetPremiumValidatorCount(), 2);
  EXPECT_EQ(engine_.GetLocalPremiumValidatorCount(), 1);
}

TEST_F(EngineTest, VersionsHistogramAndSignalledCount) {
  const std::pair<const char*, const char*> records[] = {
      {"a", " 1.2.3 "}, {"b", "1.2.3"},  {"c", ""},   {"d", "0.30.22"},
      {"e", "0.31.0"},  {"f", "0.31.1"}, {"g", "  "},
  };
  for (const auto& [name, version] : records) {
    engine_.RegisterValidator(name, std::string("zide") + name, false, true, kProven);
    engine_.SetValidatorVersion(name, version);
  }
  // Spaces around a version are cut off, so " 1.2.3 " and "1.2.3" share one entry. What is empty
  // after that, c and g, goes under "(unbekannt)".
  EXPECT_THAT(engine_.GetValidatorVersionHistogram(),
              UnorderedElementsAre(Pair("(unbekannt)", 2), Pair("0.30.22", 1), Pair("0.31.0", 1),
                                   Pair("0.31.1", 1), Pair("1.2.3", 2)));
  // Counts the records whose version is older than the argument. Against 0.31.0 that is only d
  // with 0.30.22; e is equal and does not count. Against 2.0 it is a, b, d, e and f. Records
  // without a version stay out, and an empty argument gives 0.
  EXPECT_EQ(engine_.CountValidatorsWhereSignaledVersionIsNewer("0.31.0"), 1);
  EXPECT_EQ(engine_.CountValidatorsWhereSignaledVersionIsNewer("2.0"), 5);
  EXPECT_EQ(engine_.CountValidatorsWhereSignaledVersionIsNewer(""), 0);
  EXPECT_EQ(engine_.GetValidatorVersion("d"), "0.30.22");
  EXPECT_EQ(engine_.GetValidatorVersion("ghost"), "");
}

TEST_F(EngineTest, NetworkHeightAndBootstrapPhase) {
  EXPECT_TRUE(engine_.IsBootstrap());
  // The highest seen height only rises through claims, so 5 after 31 leaves 31. A claim above what
  // the time since genesis allows is dropped whole, not cut down to the bound: the huge one leaves
  // 31 and does not set 1001.
  struct Step {
    uint64_t claim;
    uint64_t max_seen;
    bool bootstrap_at_10;
  } steps[] = {
      {30, 30, true},      {31, 31, false},     {5, 31, false}, {1'000'000'000'000, 31, false},
      {1001, 1001, false}, {1002, 1001, false},  // 3000 s since genesis allow 1001 blocks
  };
  for (const auto& s : steps) {
    engine_.UpdateMaxSeenNetworkHeight(s.claim);
    EXPECT_EQ(engine_.GetMaxSeenNetworkHeight(), s.max_seen) << s.claim;
    // The phase holds while neither the own height nor the highest seen one is above 30. Here the
    // own height is 10, so the seen height decides: 30 is still inside, 31 is not.
    EXPECT_EQ(engine_.IsNetworkBootstrapPhase(10), s.bootstrap_at_10) << s.claim;
  }
  // Unlike a claim, this call may lower the value. With 5 seen, the own height decides in turn: 30
  // is inside the phase, 31 is not.
  engine_.ForceSetMaxSeenNetworkHeight(5);
  EXPECT_EQ(engine_.GetMaxSeenNetworkHeight(), 5u);
  EXPECT_TRUE(engine_.IsNetworkBootstrapPhase(30));
  EXPECT_FALSE(engine_.IsNetworkBootstrapPhase(31));
  // Clamping works downwards only, so a bound above the present value changes nothing.
  engine_.ClampMaxSeenNetworkHeight(1'000'000'000'000);
  EXPECT_EQ(engine_.GetMaxSeenNetworkHeight(), 5u);
  engine_.ResetMaxSeenNetworkHeight();
  EXPECT_EQ(engine_.GetMaxSeenNetworkHeight(), 0u);
}

TEST_F(EngineTest, PruningSparesLocalKeptAndRecentRecords) {
  for (const char* name : {"at-cutoff", "kept", "local"}) {
    engine_.RegisterValidator(name, "", std::string(name) == "local", true, kProven);
  }
  // This nanosecond sets the ages apart: at pruning time the first three records are exactly one
  // hour old and "recent" is 1 ns younger.
  clock_.Advance(nanoseconds(1));
  engine_.RegisterValidator("recent", "", false, true, kProven);
  clock_.Advance(hours(1) - nanoseconds(1));
  // An age equal to the limit is already stale, so "at-cutoff" goes. "kept" is as old but spared
  // by its true entry, and "local" by being local. The false entry gives "recent" no protection;
  // its age does.
  const int removed = engine_.PruneStaleValidators({{"kept", true}, {"recent", false}}, hours(1));
  EXPECT_EQ(removed, 1);
  EXPECT_THAT(engine_.GetAllValidatorNames(), ElementsAre("kept", "local", "recent"));
}

TEST_F(EngineTest, UnprovenAddressesNeverRebindARecord) {
  engine_.RegisterValidator("v1", wallet_->address(), false, true, kProven);
  // A peer claims "v1" lives at the attacker's address.
  engine_.RegisterValidator("v1", other_->address(), false, true, kUnproven);
  // An unproven empty address must not blank the known one either.
  engine_.RegisterValidator("v1", "", false, true, kUnproven);
  EXPECT_EQ(engine_.GetValidatorAddress("v1"), wallet_->address());
  // The attacker's key is not kept for v1; v1's own is.
  engine_.SetValidatorPublicKey("v1", other_->public_key());
  // A key is stored only if it belongs to the address in the record. Otherwise later signatures
  // could be checked against a key that is not the validator's.
  EXPECT_EQ(engine_.GetValidatorInfo("v1")->public_key, "");
  engine_.SetValidatorPublicKey("v1", wallet_->public_key());
  EXPECT_EQ(engine_.GetValidatorInfo("v1")->public_key, wallet_->public_key());

  // Unproven claims may fill an empty address or repeat the known one.
  engine_.RegisterValidator("v2", "", false, true, kUnproven);
  // v2 has no address yet, so there is nothing to displace and the unproven one is taken.
  engine_.RegisterValidator("v2", other_->address(), false, true, kUnproven);
  EXPECT_EQ(engine_.GetValidatorAddress("v2"), other_->address());

  // A proven move drops the key that belonged to the old address.
  engine_.RegisterValidator("v1", other_->address(), true, true, kProven);
  // Only a proven registration may move a record. The stored key has to go with the old address,
  // since it no longer fits the new one.
  EXPECT_EQ(engine_.GetValidatorAddress("v1"), other_->address());
  EXPECT_EQ(engine_.GetValidatorInfo("v1")->public_key, "");
  // Two records on one address: the lowest name.
  EXPECT_THAT(engine_.GetAddressToNameMap(), ElementsAre(Pair(other_->address(), "v1")));
}

// Claims: announcements of remote validators that the chain gives no standing.
class ClaimTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineHooks hooks;
    // Standing needs both the name and exactly this address; a known name under another address
    // has none.
    hooks.has_chain_standing = [this](std::string_view name, std::string_view address) {
      std::lock_guard l(mu_);
      const auto it = chain_.find(std::string(name));
      return it != chain_.end() && it->second == address;
    };
    engine_.SetHooks(std::move(hooks));
  }
  // Stands in for the chain binding a name to an address. It takes the same lock as the hook,
  // because both use chain_.
  void ChainBinds(const std::string& name, const std::string& address) {
    std::lock_guard l(mu_);
    chain_[name] = address;
  }
  // Without a key the claim carries an empty one; role and version are fixed because the claim
  // tests do not vary them.
  static ValidatorClaim Claim(std::string name, std::string address, std::string key = "") {
    return {.name = std::move(name),
            .address = std::move(address),
            .role = "validator",
            .version = "0.30.0",
            .public_key = std::move(key)};
  }
  std::vector<std::string> SnapshotNames(bool active) const {
    std::vector<std::string> out;
    // Kept in a variable because the loop walks an array inside it; a temporary could be gone
    // before the first step.
    const boost::json::object snapshot = engine_.LeaderSnapshot();
    for (const auto& e : snapshot.at("all_validators").as_array()) {
      // Names keep the order of the snapshot, so callers can check that order too.
      if (e.at("is_active").as_bool() == active) out.emplace_back(e.at("name").as_string());
    }
    return out;
  }

  std::mutex mu_;
  std::map<std::string, std::string> chain_;
};

TEST_F(ClaimTest, AClaimWithoutStandingIsCountedNowhere) {
  engine_.RegisterValidator("local", "zideL", true, true, kProven);
  // "ghost" is on the chain's miner list, so its address would surface in the round as soon as the
  // engine took it from the claim. Comparing the addresses before and after catches that.
  engine_.SetChainMiners({"local", "ghost", "other"});
  const auto round_addresses = [&] {
    return engine_.PeekRoundInfo(5, 100, 0)->validator_addresses;
  };
  const std::vector<std::string> before = round_addresses();

  EXPECT_FALSE(
      engine_.RegisterClaimedValidator(Claim("ghost", other_->address(), other_->public_key())));
  // The claim is held, but no lookup, count, list or address map may show it.
  EXPECT_EQ(engine_.ClaimCount(), 1u);
  EXPECT_FALSE(engine_.HasValidator("ghost"));
  EXPECT_EQ(engine_.GetValidatorAddress("ghost"), "");
  EXPECT_EQ(engine_.GetActiveValidatorCount(), 1);
  EXPECT_THAT(engine_.GetSortedValidatorNames(), ElementsAre("local"));
  EXPECT_THAT(engine_.GetAllMiningValidators(), ElementsAre("local"));
  EXPECT_EQ(engine_.GetKnownValidatorAddresses().size(), 1u);
  EXPECT_EQ(engine_.GetAddressToNameMap().size(), 1u);
  EXPECT_EQ(engine_.GetPremiumValidatorCount(), 0);
  EXPECT_EQ(round_addresses(), before);
  // A heartbeat or an attribute for the name makes no record of the claim.
  engine_.UpdateValidatorHeartbeat("ghost");
  // Both calls act on records only. If they created one, a mere claim could become a validator
  // just by being heard again.
  engine_.SetValidatorRole("ghost", "validator-premium");
  EXPECT_FALSE(engine_.HasValidator("ghost"));
  // Shown, inactive, in name order with the records.
  EXPECT_THAT(SnapshotNames(false), ElementsAre("ghost"));
  EXPECT_THAT(SnapshotNames(true), ElementsAre("local"));
  // The total counts records only, although the list beside it also shows the claim.
  EXPECT_EQ(engine_.LeaderSnapshot().at("total_validators").as_uint64(), 1u);
}

TEST_F(ClaimTest, StandingFromTheChainMakesTheRecord) {
  ChainBinds("v1", wallet_->address());
  // Standing under another address is none.
  EXPECT_FALSE(engine_.RegisterClaimedValidator(Claim("v1", other_->address())));
  // The claim with the wrong address is held but makes no record, and it does not stand in the way
  // of the right one that follows.
  EXPECT_FALSE(engine_.HasValidator("v1"));
  EXPECT_TRUE(
      engine_.RegisterClaimedValidator(Claim("v1", wallet_->address(), wallet_->public_key())));
  const auto v = engine_.GetValidatorInfo("v1");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->address, wallet_->address());
  EXPECT_EQ(v->public_key, wallet_->public_key());
  EXPECT_EQ(v->version, "0.30.0");
  EXPECT_TRUE(v->is_active);
  // Record and claim of one name must not exist side by side, otherwise the snapshot would list
  // the name twice.
  EXPECT_EQ(engine_.ClaimCount(), 0u);  // the record replaced the claim
  EXPECT_THAT(engine_.GetSortedValidatorNames(), ElementsAre("v1"));
  // Once a record, it keeps its address against later claims.
  EXPECT_FALSE(engine_.RegisterClaimedValidator(Claim("v1", other_->address())));
  // The refused claim is not even stored: for a name that has a record, a differing address is
  // simply dropped.
  EXPECT_EQ(engine_.GetValidatorAddress("v1"), wallet_->address());
  EXPECT_EQ(engine_.ClaimCount(), 0u);
}

// Standing can arrive after the claim. PromoteStandingClaims asks the hook again about the claims
// held and returns how many became records.
TEST_F(ClaimTest, ClaimsThatGainStandingArePromoted) {
  EXPECT_FALSE(engine_.RegisterClaimedValidator(Claim("early", wallet_->address())));
  EXPECT_FALSE(engine_.RegisterClaimedValidator(Claim("squatter", other_->address())));
  EXPECT_EQ(engine_.PromoteStandingClaims(), 0);
  ChainBinds("early", wallet_->address());
  ChainBinds("squatter", wallet_->address());  // the chain binds the name elsewhere
  EXPECT_EQ(engine_.PromoteStandingClaims(), 1);
  EXPECT_EQ(engine_.GetValidatorAddress("early"), wallet_->address());
  EXPECT_FALSE(engine_.HasValidator("squatter"));
  // The chain knows "squatter" under another address than the claim gives, so the claim stays a
  // claim.
  EXPECT_EQ(engine_.ClaimCount(), 1u);
}

TEST_F(ClaimTest, ClaimsAreBoundedAndTheOldestLeaveFirst) {
  // Forty more than fit, so exactly forty have to leave.
  const size_t n = kMaxValidatorClaims + 40;
  for (size_t i = 0; i < n; ++i) {
    // One second apart, so every claim has an age of its own and the oldest is well defined.
    clock_.Advance(seconds(1));
    engine_.RegisterClaimedValidator(
        Claim("c" + std::to_string(1000 + i), "zide" + std::to_string(i)));
    // The first claim keeps being refreshed: a refresh makes it the newest.
    if (i % 10 == 0) engine_.RegisterClaimedValidator(Claim("c1000", "zide0"));
  }
  EXPECT_EQ(engine_.ClaimCount(), kMaxValidatorClaims);
  const std::vector<std::string> shown = SnapshotNames(false);
  ASSERT_EQ(shown.size(), kMaxValidatorClaims);
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_EQ(shown.front(), "c1000");  // refreshed, so kept
  // c1000 survives through its refreshes, so the forty that leave are c1001 to c1040 and the next
  // name shown is c1041: 1000 + 40 + 1.
  EXPECT_EQ(shown[1], "c" + std::to_string(1000 + n - kMaxValidatorClaims + 1));
  EXPECT_EQ(shown.back(), "c" + std::to_string(1000 + n - 1));
  EXPECT_EQ(engine_.GetActiveValidatorCount(), 0);
  // A later claim of a name replaces its earlier one; unregistering forgets it.
  engine_.RegisterClaimedValidator(Claim("c1000", "zideX"));
  // Replacing a claim does not take a second place, so the count stays at the limit.
  EXPECT_EQ(engine_.ClaimCount(), kMaxValidatorClaims);
  engine_.UnregisterValidator("c1000");
  EXPECT_EQ(engine_.ClaimCount(), kMaxValidatorClaims - 1);
}

// Without the hook nothing can confirm standing, so the answer is no, even for a claim whose key
// fits its address.
TEST_F(EngineTest, WithoutAStandingHookNoClaimBecomesARecord) {
  EXPECT_FALSE(engine_.RegisterClaimedValidator(
      {.name = "v1", .address = wallet_->address(), .public_key = wallet_->public_key()}));
  EXPECT_EQ(engine_.PromoteStandingClaims(), 0);
  EXPECT_FALSE(engine_.HasValidator("v1"));
  // A record that exists is refreshed by its own claim.
  engine_.RegisterValidator("v1", wallet_->address(), false, true, kProven);
  // The address equals that of the record, so the claim counts as the validator's own news and
  // updates the version without asking for standing.
  EXPECT_TRUE(engine_.RegisterClaimedValidator(
      {.name = "v1", .address = wallet_->address(), .version = "0.31.0"}));
  EXPECT_EQ(engine_.GetValidatorVersion("v1"), "0.31.0");
  EXPECT_EQ(engine_.ClaimCount(), 0u);
}

// An earlier date is accepted, a later one ignored, so a validator's age can grow through this
// call but not shrink.
TEST_F(EngineTest, RegisteredAtOnlyMovesBack) {
  engine_.RegisterValidator("v1", "zideA", false, true, kProven);
  const util::WallTime first = clock_.Now();
  engine_.SetValidatorRegisteredAt("v1", first + hours(1));
  EXPECT_EQ(engine_.GetValidatorInfo("v1")->registered_at, first);
  engine_.SetValidatorRegisteredAt("v1", first - hours(48));
  EXPECT_EQ(engine_.GetValidatorInfo("v1")->registered_at, first - hours(48));
}

TEST_F(EngineTest, AttestationSignedWithAnotherKeyIsNotCounted) {
  engine_.RegisterValidator("v1", wallet_->address(), false, true, kProven);
  const std::string text = core::AttestationSignBytes("hash1", 9, "prev", 0);
  // This signature is valid for the key sent along with it. What gives it away is that the key
  // does not belong to the address of v1.
  const std::string forged_sig = *other_->Sign(text);
  AttestationClaim forged{
      "hash1", 9, "prev", 0, "v1", wallet_->address(), forged_sig, other_->public_key(), {}};
  const VerifyResult r = engine_.VerifyAndAddAttestation(forged);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.reason, kReasonKeyMismatch);
  // The rejected message reaches neither the vote count nor the equivocation detector. If it
  // reached the detector, anyone could make v1 look as if it had attested twice.
  EXPECT_EQ(engine_.attestations().GetAttestationCount("hash1"), 0);
  EXPECT_EQ(engine_.equivocations().RecordCount(), 0u);

  const std::string sig = *wallet_->Sign(text);
  AttestationClaim honest{
      "hash1", 9, "prev", 0, "v1", wallet_->address(), sig, wallet_->public_key(), {}};
  EXPECT_TRUE(engine_.VerifyAndAddAttestation(honest).accepted);
  EXPECT_EQ(engine_.attestations().GetAttestationCount("hash1"), 1);
  EXPECT_EQ(engine_.equivocations().RecordCount(), 1u);
  // Unregistered names prove nothing.
  honest.validator_name = "v9";
  // The signature is as good as before, but without a record there is no address to hold it
  // against.
  EXPECT_EQ(engine_.VerifyAndAddAttestation(honest).reason, kReasonUnknownValidator);
}

TEST_F(EngineTest, PeerVotesWeighWithTheVotersBlocks) {
  engine_.RegisterValidator("v1", wallet_->address(), false, true, kProven);
  // Twelve mined blocks give v1 the weight that is expected below.
  for (int i = 0; i < 12; ++i) engine_.RecordMinedBlock("v1");
  ProposalDraft d;
  d.title = "t";
  d.proposer = "v1";
  d.proposer_blocks = 12;
  const std::string id = engine_.governance().CreateProposal(d)->id;

  // choice is what the message says and signed_choice what the signature covers, so a vote altered
  // on the way can be built by letting the two differ.
  const auto vote = [&](const core::Wallet& signer, bool choice, bool signed_choice) {
    SignedVote v;
    v.proposal_id = id;
    v.validator = "v1";
    v.address = wallet_->address();
    v.choice = choice;
    v.timestamp_unix = clock_.UnixSeconds();
    v.public_key = signer.public_key();
    v.signature =
        *signer.Sign(GovernanceVoteSignText(id, "v1", v.address, signed_choice, v.timestamp_unix));
    return v;
  };
  // The attacker signs a yes for v1 (its message may claim any weight; none is read).
  EXPECT_FALSE(engine_.ImportSignedVote(vote(*other_, true, true)));
  // A relay flips the choice under v1's signature.
  EXPECT_FALSE(engine_.ImportSignedVote(vote(*wallet_, false, true)));
  // The name is swapped after signing: v2 is not registered, and the signature still names v1.
  SignedVote stranger = vote(*wallet_, true, true);
  stranger.validator = "v2";
  EXPECT_FALSE(engine_.ImportSignedVote(stranger));
  auto p = engine_.governance().GetProposal(id);
  // None of the three refused votes may leave any weight behind.
  EXPECT_EQ(p->yes_weight + p->no_weight, 0u);

  EXPECT_TRUE(engine_.ImportSignedVote(vote(*wallet_, true, true)));
  // The same vote arriving again, as happens when peers pass it on, is refused and not added: the
  // weight stays 12 instead of 24.
  EXPECT_FALSE(engine_.ImportSignedVote(vote(*wallet_, true, true)));
  p = engine_.governance().GetProposal(id);
  EXPECT_EQ(p->yes_weight, 12u);
  // The stored time is the one the voter signed, in whole seconds.
  EXPECT_EQ(p->votes.at("v1").timestamp, util::WallTime(seconds(clock_.UnixSeconds())));
}

TEST_F(EngineTest, MaintenanceDropsOldAttestationsAndDetectorRecords) {
  // The hook reads this variable at each call; the height sets how far back records are kept.
  uint64_t chain_height = 3000;
  EngineHooks hooks;
  hooks.chain_height = [&chain_height] { return chain_height; };
  engine_.SetHooks(hooks);
  // With the chain at 3000 these heights lie 2881 and 2880 blocks back. One of the two records has
  // to go and one has to stay, which puts the cut between them.
  for (uint64_t index : {119u, 120u}) {
    const std::string hash = "h" + std::to_string(index);
    AttestationRecord r;
    r.block_hash = hash;
    r.block_index = index;
    r.prev_hash = "p";
    r.validator_address = "zideA";
    engine_.equivocations().RecordAttestation(r);
  }
  engine_.attestations().AddAttestation("old", 1, "v1");
  engine_.StartMaintenance();
  // Moving the clock before the loop sleeps on it would be lost: the loop would start its wait
  // from the later time and not wake.
  clock_.WaitForSleepers(1);
  // One step of 301 s has to be enough to bring on a maintenance pass.
  clock_.Advance(seconds(301));
  // The loop runs on its own task; wait (bounded) for its pass.
  for (int i = 0; i < 2000 && engine_.equivocations().RecordCount() != 1; ++i) {
    // A real sleep, since the fake clock says nothing about when the other task gets to run. 2000
    // rounds of 10 ms bound the wait at about 20 s; after that the checks below fail instead of
    // hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(engine_.equivocations().RecordCount(), 1u);
  EXPECT_EQ(engine_.attestations().GetAttestationCount("old"), 0);
}

}  // namespace
}  // namespace zovuduv::consensus
