/*
 * Pins down the registry's rules and the exact JSON and error texts of its payloads. The registry
 * tests fill a fresh PeerRegistry through the Entry helper, drive it with registrations and check
 * results at chosen block numbers, and compare the stored entries. The payload tests feed literal
 * JSON to the parsers and send structs through ToJSON and back. Many block numbers sit right at
 * the 100-block grace, so a change to the constants or to the order of checks shows up here.
 */
#include "core/peer_registry/peer_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "util/json.h"

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds an active entry whose texts all derive from the address, so two calls with the same
// address and block compare equal. The address is moved into the entry last because the lines
// before it still read it.
PeerRegistryEntry Entry(std::string address, uint64_t block = 10) {
  PeerRegistryEntry e;
  e.peer_id = "12D3Koo" + address;
  e.multiaddr = "/ip4/10.0.0.1/tcp/4001/p2p/12D3Koo" + address;
  e.node_name = "node-" + address;
  e.register_block = block;
  e.active = true;
  e.tx_hash = "tx-" + address;
  e.validator_address = std::move(address);
  return e;
}

using util::ErrorText;

TEST(PeerRegistryTest, AFullRegistryRefusesNewAddressesButNotKnownOnes) {
  PeerRegistry r;
  for (int i = 0; i < kPeerRegistryMaxActive; ++i) {
    ASSERT_TRUE(r.Register(Entry("v" + std::to_string(i))).ok());
  }
  // The loop has filled all 40 places, so a new address is refused until v0 leaves.
  ASSERT_FALSE(r.Register(Entry("sleeper", 5)).ok());
  r.Deregister("v0", 300);
  ASSERT_TRUE(r.Register(Entry("sleeper", 5)).ok());  // 39 active made room
  ASSERT_EQ(r.GetActiveCount(), 40);

  EXPECT_EQ(ErrorText(r.Register(Entry("newcomer"))), "Registry voll: 40/40 aktive Eintraege");
  EXPECT_FALSE(r.HasEntry("newcomer"));

  // Block 900 differs from the 10 of the first registration, so the check below can tell that the
  // old block was kept.
  PeerRegistryEntry again = Entry("v0", 900);
  again.multiaddr = "/ip4/10.0.0.9/tcp/4001";
  EXPECT_EQ(ErrorText(r.Register(again)), "ok") << "a known, inactive address comes back";
  // 40 were active and v0 came back through the refresh path, which skips the limit.
  EXPECT_EQ(r.GetActiveCount(), 41);
  const PeerRegistryEntry v0 = *r.GetEntry("v0");
  EXPECT_TRUE(v0.active);
  EXPECT_EQ(v0.register_block, 10u) << "the first registration block stays";
  EXPECT_EQ(v0.multiaddr, "/ip4/10.0.0.9/tcp/4001");
  EXPECT_EQ(v0.deactivate_block, 0u);

  // The count drops to 40 and Reactivate brings it to 41 again, as it has no limit either.
  r.Deregister("v1", 301);
  EXPECT_TRUE(r.Reactivate("v1"));
  EXPECT_FALSE(r.Reactivate("v1")) << "already active";
  EXPECT_FALSE(r.Reactivate("unknown"));
  EXPECT_EQ(r.GetActiveCount(), 41);
}

// Failing checks reported against "target"; every checker named c<n> has an active entry.
struct Check {
  std::string checker;
  uint64_t block;
  // Failing is the default, so {"c1", 1000} in the tables is a failed check at block 1000.
  bool reachable = false;
};
// The fields after the checks are the target's expected state once all checks have run, in the
// order the assertions read them.
struct GraceCase {
  std::string name;
  std::vector<Check> checks;
  bool active;
  uint64_t grace_start;
  int64_t fail_count;
  uint64_t deactivate_block;
};

// Each case replays its checks in order on a registry of its own, so no fail state carries over.
TEST(PeerRegistryTest, FailedChecksOfRegisteredCheckersDeactivateAfterTheGrace) {
  // The shared start of most cases: three distinct failures, the last of which starts the grace at
  // 1006 with a count of 3.
  const std::vector<Check> three = {{"c1", 1000}, {"c2", 1003}, {"c3", 1006}};
  // Copies the three checks before appending, so the cases don't affect one another.
  auto with = [&](std::vector<Check> more) {
    std::vector<Check> all = three;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The grace ends at 1006 + 100 = 1106, so 1105 and 1106 test both sides of the bound. In the
  // case with a fifth checker, c4 is used up at 1105 and only c5 can deactivate at 1106. The same
  // three checkers stay at a count of 3 even at 1400, since repeats are ignored. After a reachable
  // result at 1100 the failure at 1200 is a first one again: count 1 and no grace.
  const GraceCase cases[] = {
      {"three start the grace", three, true, 1006, 3, 0},
      {"a fourth at 1105 only counts", with({{"c4", 1105}}), true, 1006, 4, 0},
      {"a fourth at 1106 deactivates", with({{"c4", 1106}}), false, 1006, 4, 1106},
      {"a fifth after 1105", with({{"c4", 1105}, {"c5", 1106}}), false, 1006, 5, 1106},
      {"the same three again", with({{"c1", 1200}, {"c2", 1300}, {"c3", 1400}}), true, 1006, 3, 0},
      {"reachable resets", with({{"c9", 1100, true}, {"c4", 1200}}), true, 0, 1, 0},
      {"reachable from an unregistered address resets", with({{"u1", 1100, true}}), true, 0, 0, 0},
      {"unregistered checkers count nothing",
       {{"u1", 1000}, {"u2", 1100}, {"u3", 1150}, {"u4", 1200}},
       true,
       0,
       0,
       0},
      {"an inactive checker counts nothing", with({{"gone", 1106}}), true, 1006, 3, 0},
  };
  for (const GraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRegistry r;
    // The names u1 to u4 are missing here on purpose, as they play the unregistered checkers.
    for (const char* a : {"target", "c1", "c2", "c3", "c4", "c5", "c9", "gone"}) {
      ASSERT_TRUE(r.Register(Entry(a)).ok());
    }
    // Leaves an entry that exists but is inactive, a different case from an address that was never
    // registered.
    r.Deregister("gone", 900);
    bool deactivated = false;
    for (const Check& k : c.checks) {
      const bool now = r.RecordCheckResult("target", k.checker, k.reachable, k.block);
      // Once the target is inactive, later checks must return false, so a caller sees the
      // deactivation a single time.
      EXPECT_FALSE(deactivated && now) << "deactivated twice";
      deactivated = deactivated || now;
    }
    const PeerRegistryEntry e = *r.GetEntry("target");
    EXPECT_EQ(e.active, c.active);
    EXPECT_EQ(deactivated, !c.active);
    EXPECT_EQ(e.grace_start_block, c.grace_start);
    EXPECT_EQ(e.fail_count, c.fail_count);
    // Each counted failure adds exactly one checker, so the list and the count must have the same
    // length.
    EXPECT_EQ(static_cast<int64_t>(e.last_fail_checkers.size()), c.fail_count);
    EXPECT_EQ(e.deactivate_block, c.deactivate_block);
  }
}

TEST(PeerRegistryTest, ChecksOfAbsentOrInactiveTargetsChangeNothing) {
  PeerRegistry r;
  for (const char* a : {"target", "c1", "c2", "c3", "c4"}) ASSERT_TRUE(r.Register(Entry(a)).ok());
  r.Deregister("target", 50);
  const PeerRegistryEntry before = *r.GetEntry("target");
  for (const char* c : {"c1", "c2", "c3", "c4"}) {
    EXPECT_FALSE(r.RecordCheckResult("target", c, false, 1000));
    EXPECT_FALSE(r.RecordCheckResult("absent", c, false, 1000));
  }
  // Compares the whole entry, so a change to the count, the checkers or the grace start would show
  // as well.
  EXPECT_EQ(*r.GetEntry("target"), before);
  EXPECT_FALSE(r.HasEntry("absent"));
}

TEST(PeerRegistryTest, ReRegisteringClearsTheFailStateAndKeepsTheFirstBlock) {
  PeerRegistry r;
  for (const char* a : {"target", "c1", "c2", "c3", "c4"}) ASSERT_TRUE(r.Register(Entry(a)).ok());
  for (const char* c : {"c1", "c2", "c3"}) r.RecordCheckResult("target", c, false, 1000);
  // The third failure started the grace at 1000, so 1100 is the first block at which a fourth can
  // deactivate.
  ASSERT_TRUE(r.RecordCheckResult("target", "c4", false, 1100));

  ASSERT_TRUE(r.Register(Entry("target", 2000)).ok());
  // Expects block 10 although 2000 was passed in. Entry leaves the fail fields and the
  // deactivation block at their defaults, so equality also proves that they were cleared.
  PeerRegistryEntry want = Entry("target", 10);
  EXPECT_EQ(*r.GetEntry("target"), want);
}

TEST(PeerRegistryTest, ListsAreSortedCopies) {
  PeerRegistry r;
  for (const char* a : {"zz", "aa", "mm"}) ASSERT_TRUE(r.Register(Entry(a)).ok());
  r.Deregister("mm", 20);
  auto addresses = [](const std::vector<PeerRegistryEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.validator_address);
    return out;
  };
  EXPECT_THAT(addresses(r.GetAllEntries()), ElementsAre("aa", "mm", "zz"));
  std::vector<PeerRegistryEntry> active = r.GetActiveEntries();
  EXPECT_THAT(addresses(active), ElementsAre("aa", "zz"));
  // Changes the returned copy only; the registry must still report aa as active.
  active[0].active = false;
  EXPECT_TRUE(r.IsRegistered("aa"));
  EXPECT_FALSE(r.IsRegistered("mm"));
  EXPECT_TRUE(r.HasEntry("mm"));
}

TEST(PeerRegistryTest, ACopySharesNoEntryWithTheOriginal) {
  PeerRegistry original;
  for (const char* a : {"target", "c1", "c2", "c3", "c4"}) {
    ASSERT_TRUE(original.Register(Entry(a)).ok());
  }
  // Two failures are one short of the grace, so the copies are taken from an entry with a fail
  // state in progress.
  for (const char* c : {"c1", "c2"}) original.RecordCheckResult("target", c, false, 1000);
  const PeerRegistry copy(original);
  // Constructed empty and assigned on a separate line, because an initialization with = would call
  // the copy constructor instead of operator=.
  PeerRegistry assigned;
  assigned = original;
  const std::vector<PeerRegistryEntry> before = original.GetAllEntries();

  // Takes the original through the grace start and the deactivation, which changes every fail
  // field that the copies must keep.
  original.RecordCheckResult("target", "c3", false, 1000);
  original.RecordCheckResult("target", "c4", false, 1100);
  original.Deregister("c1", 1200);
  ASSERT_FALSE(original.IsRegistered("target"));

  EXPECT_EQ(copy.GetAllEntries(), before);
  EXPECT_EQ(assigned.GetAllEntries(), before);
}

TEST(PeerRegistryTest, JsonKeepsKeyOrderAndOmissions) {
  PeerRegistryEntry e = Entry("a", 3);
  // A fresh entry has no checkers and no deactivation block, so both keys must be missing from the
  // exact text.
  EXPECT_EQ(e.ToJSON(),
            R"({"validator_address":"a","peer_id":"12D3Kooa","multiaddr":)"
            R"("/ip4/10.0.0.1/tcp/4001/p2p/12D3Kooa","node_name":"node-a","register_block":3,)"
            R"("active":true,"fail_count":0,"grace_start_block":0,"tx_hash":"tx-a"})");
  e.active = false;
  e.fail_count = 1;
  e.last_fail_checkers = {"c1"};
  e.deactivate_block = 8;
  const std::string text = e.ToJSON();
  EXPECT_THAT(text, HasSubstr(R"("fail_count":1,"last_fail_checkers":["c1"],)"));
  EXPECT_THAT(text, HasSubstr(R"("tx_hash":"tx-a","deactivate_block":8})"));
  EXPECT_EQ(*PeerRegistryEntryFromJson(*util::json::ParseObject(text)), e);

  PeerRegistry r;
  // The entries are given as b, then a, so the output order must come from the map and not from
  // the vector.
  r.ReplaceEntries({Entry("b"), e});
  std::string out;
  util::json::Writer w(&out);
  r.WriteJson(&w);
  EXPECT_THAT(out, StartsWith(R"({"entries":{"a":{"validator_address":"a",)"));
  EXPECT_THAT(out, HasSubstr(R"(},"b":{"validator_address":"b",)"));
  // The inactive flag must survive loading: replacing entries does not activate them.
  EXPECT_FALSE(r.IsRegistered("a"));
}

TEST(PeerRegistryPayloadTest, ParsersCheckInTheirOrder) {
  struct Case {
    std::string name;
    util::Result<> result;
    std::string want;  // "ok", the whole error text, or its start followed by "..."
  };
  // Drops the value type, so the results of all three parsers fit into one table.
  auto status = [](const auto& r) -> util::Result<> {
    if (r.ok()) return util::Ok();
    return r.error();
  };
  // Several inputs break more than one rule, and the expected text then shows which check runs
  // first. An empty result without a target, for example, must report the result.
  const Case cases[] = {
      {"register",
       status(ParsePeerRegisterData(R"({"action":"register","multiaddr":"/ip4/1",)"
                                    R"("peer_id":"p","node_name":"n"})")),
       "ok"},
      {"register without peer_id",
       status(ParsePeerRegisterData(R"({"action":"register","multiaddr":"/ip4/1"})")),
       "register erfordert multiaddr und peer_id"},
      {"register without multiaddr",
       status(ParsePeerRegisterData(R"({"action":"register","peer_id":"p"})")),
       "register erfordert multiaddr und peer_id"},
      {"deregister needs neither", status(ParsePeerRegisterData(R"({"action":"deregister"})")),
       "ok"},
      {"action in capitals", status(ParsePeerRegisterData(R"({"action":"Register"})")),
       "ungueltige Action: Register (erwartet: register oder deregister)"},
      {"register not json", status(ParsePeerRegisterData("{")),
       "ungueltige PeerRegister-Daten: ..."},
      {"check timeout", status(ParsePeerCheckData(R"({"target_address":"t","result":"timeout"})")),
       "ok"},
      {"check result", status(ParsePeerCheckData(R"({"target_address":"t","result":"lost"})")),
       "ungueltiges Result: lost"},
      {"result before target", status(ParsePeerCheckData(R"({"result":""})")),
       "ungueltiges Result: "},
      {"check without target", status(ParsePeerCheckData(R"({"result":"unreachable"})")),
       "target_address ist erforderlich"},
      {"check float attempts",
       status(
           ParsePeerCheckData(R"({"target_address":"t","result":"reachable","check_block":1.5})")),
       "ungueltige PeerCheck-Daten: ..."},
      {"alive", status(ParseValidatorAliveData(R"({"node_name":"n","version":"1.2"})")), "ok"},
      {"alive without name", status(ParseValidatorAliveData(R"({"version":"1.2"})")),
       "node_name ist erforderlich"},
      {"alive not an object", status(ParseValidatorAliveData("[]")),
       "ungueltige ValidatorAlive-Daten: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ErrorText(c.result);
    if (c.want.ends_with("...")) {
      // Cuts off the three dots and compares the prefix only, as the text after it comes from the
      // JSON decoder.
      EXPECT_THAT(got, StartsWith(c.want.substr(0, c.want.size() - 3)));
      EXPECT_GT(got.size(), c.want.size() - 3) << "the decoder's text follows";
    } else {
      EXPECT_EQ(got, c.want);
    }
  }

  const PeerCheckData check = *ParsePeerCheckData(R"({"target_address":"t","result":"timeout"})");
  EXPECT_FALSE(check.reachable()) << "a timeout counts as a failure";
}

TEST(PeerRegistryPayloadTest, PayloadsRoundTrip) {
  // An empty peer_id and a ts of 0 must both disappear from the text; the full payload below
  // covers the case where they are written.
  const ValidatorAliveData alive{"node", "1.4.2", "", 0};
  EXPECT_EQ(alive.ToJSON(), R"({"node_name":"node","version":"1.4.2"})");
  const ValidatorAliveData full{"node", "1.4.2", "12D3", 1700000000};
  EXPECT_EQ(*ParseValidatorAliveData(full.ToJSON()), full);

  const PeerRegisterData reg{"register", "/ip4/1", "p", "n"};
  EXPECT_EQ(reg.ToJSON(),
            R"({"action":"register","multiaddr":"/ip4/1","peer_id":"p","node_name":"n"})");
  EXPECT_EQ(*ParsePeerRegisterData(reg.ToJSON()), reg);

  // The three numbers all differ, so a swap of attempts, latency and block in the writer or the
  // decoder would fail the comparison.
  const PeerCheckData check{"t", "/ip4/2", "reachable", 2, 35, 99};
  EXPECT_EQ(check.ToJSON(),
            R"({"target_address":"t","target_multiaddr":"/ip4/2","result":"reachable",)"
            R"("attempts":2,"latency_ms":35,"check_block":99})");
  EXPECT_EQ(*ParsePeerCheckData(check.ToJSON()), check);
}

}  // namespace
}  // namespace zovuduv::core
