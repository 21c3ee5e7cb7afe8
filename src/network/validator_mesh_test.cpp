/*
 * Drives a ValidatorMesh over an in-memory network with a fake clock and checks which peers it
 * dials, protects and reports. The tests set up peers through the shared tables, real connections
 * or hand-made records, then run a pass, a trigger or a disconnect notice and read the effect from
 * dial counts, protection flags, log counts and the status object. Dials finish on background
 * tasks, so an expected effect is polled with Eventually, and the mesh is stopped before a final
 * count is asserted. Time moves through clock_.Advance, which lets the throttle and the reconnect
 * delay be tested to the millisecond.
 */
#include "network/validator_mesh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>

#include "network/short_id.h"
#include "network/test_support.h"
#include "p2p/mem_host.h"

namespace zovuduv::network {
namespace {

using namespace std::chrono_literals;
using testing::CountLogs;
using testing::Eventually;

class ValidatorMeshTest : public ::testing::Test {
 protected:
  std::unique_ptr<p2p::Host> NewHost() {
    return net_.NewHost(p2p::HostOptions{.clock = &clock_}).value();
  }
  // A known name (second-hand, so not in the connected table) with the host's address text.
  void Name(const std::string& name, const p2p::Host& host, std::string role = "validator",
            std::vector<std::string> addrs = {}) {
    // AddNameIfAbsent must succeed, so a test that reuses a name still in the table is caught
    // here. The ASSERT leaves this helper, not the calling test, which is marked failed but runs
    // on.
    PeerInfo rec;
    rec.id = host.id();
    rec.node_name = name;
    rec.role = std::move(role);
    rec.addrs = addrs.empty() ? std::vector<std::string>{host.ListenAddrs().front().ToString()}
                              : std::move(addrs);
    ASSERT_TRUE(tables_.AddNameIfAbsent(rec));
  }
  void Connect(const p2p::Host& host) {
    ASSERT_TRUE(self_->Connect({host.id(), host.ListenAddrs()}).ok());
  }
  // Ends every reconnect task, so the dial counts are final.
  void Settle() { mesh_.Stop(); }

  // The order of these members matters: each one takes pointers to members above it, and
  // destruction runs in reverse, so the mesh goes first and the clock last. self_ also calls
  // NewHost() while the fixture is being built, which needs clock_ and net_ to exist already.
  util::FakeClock clock_;
  p2p::MemNetwork net_{&clock_};
  std::unique_ptr<p2p::Host> self_ = NewHost();
  testing::HostLinks links_{self_.get()};
  PeerTables tables_{"mesh", &links_, &clock_};
  Reconnector rc_{self_.get(), &tables_, &clock_};
  ValidatorMesh mesh_{self_.get(), &tables_, &rc_, &clock_};
};

TEST_F(ValidatorMeshTest, PassesWithoutValidatorsAreSilent) {
  auto plain = NewHost();
  Name("plain", *plain, "peer");
  // The table's one validator is the host itself. If the pass counted its own identity, it would
  // have something to report and the log count below would change.
  PeerInfo own;
  own.id = self_->id();
  own.node_name = "ich";
  own.role = "validator";
  ASSERT_TRUE(tables_.AddNameIfAbsent(own));
  const int before = CountLogs("ValidatorMesh:");
  mesh_.MaintainValidatorMesh();
  // A dial started by the pass could still be on its way; after the stop, a count of zero is
  // final.
  Settle();
  EXPECT_EQ(CountLogs("ValidatorMesh:"), before);
  EXPECT_EQ(net_.dial_attempts(plain->id()), 0u);
}

TEST_F(ValidatorMeshTest, PassProtectsConnectedAndSchedulesTheOthers) {
  auto up = NewHost();
  auto down = NewHost();
  auto banned = NewHost();
  Name("v-up", *up, "validator-premium");
  Name("v-up-alias", *up);  // one identity counts once
  Name("v-down", *down);
  Name("v-banned", *banned);
  Connect(*up);
  // The peer store knows `down`, so a failed dial hands it to the reconnect queue.
  Connect(*down);
  self_->ClosePeer(down->id());
  // The close is waited for, since a pass that still saw `down` as connected would protect it
  // instead of planning a reconnect.
  ASSERT_TRUE(Eventually([&] { return !self_->IsConnected(down->id()); }));
  net_.FailDials(down->id(), -1);
  tables_.BanPeer(banned->id(), 1h, "test");
  // The ban forgot the banned names; a later announcement brings the name back.
  Name("v-banned", *banned);

  // Four names give three identities, because v-up and v-up-alias share one: `up` is connected and
  // protected, `down` gets the planned reconnect, and `banned` counts in the total but is not
  // dialled.
  const std::string line =
      "ValidatorMesh: 1/3 Validators verbunden, 1 geschuetzt, 1 Reconnect geplant";
  const int before = CountLogs(line);
  mesh_.MaintainValidatorMesh();
  EXPECT_TRUE(self_->IsProtected(up->id()));
  EXPECT_EQ(CountLogs(line), before + 1);
  ASSERT_TRUE(Eventually([&] { return rc_.IsQueued(down->id()); }));
  EXPECT_EQ(net_.dial_attempts(banned->id()), 0u);
  EXPECT_FALSE(self_->IsProtected(banned->id()));

  // Protection is renewed on every pass.
  EXPECT_FALSE(self_->Unprotect(up->id(), kValidatorProtectTag));
  // The tag was just taken off, so `up` can be protected again only if this second pass sets it.
  mesh_.MaintainValidatorMesh();
  EXPECT_TRUE(self_->IsProtected(up->id()));
  // The reconnect tasks end before the faults are lifted; the other way round, a late retry could
  // still connect `down` during teardown.
  Settle();
  net_.ClearDialFaults();
}

TEST_F(ValidatorMeshTest, ReconnectsToOneValidatorAreTenSecondsApart) {
  auto v = NewHost();
  Name("v", *v);
  net_.FailDials(v->id(), -1);
  const std::vector<std::string> names = {"v"};
  EXPECT_EQ(mesh_.TriggerValidatorReconnect(names), 1);
  // The first dial must have happened before the clock moves, or a late one could be mistaken for
  // a dial made after the advance.
  ASSERT_TRUE(Eventually([&] { return net_.dial_attempts(v->id()) == 1; }));
  clock_.Advance(kValidatorReconnectThrottle - 1ms);
  EXPECT_EQ(mesh_.TriggerValidatorReconnect(names), 1);  // counted, but not dialled
  mesh_.MaintainValidatorMesh();                         // nor by the mesh pass
  clock_.Advance(1ms);
  EXPECT_EQ(mesh_.TriggerValidatorReconnect(names), 1);
  ASSERT_TRUE(Eventually([&] { return net_.dial_attempts(v->id()) == 2; }));
  Settle();
  // The wait above ends as soon as the count is 2. Checking again after the stop shows that the
  // throttled trigger and the mesh pass added no third dial.
  EXPECT_EQ(net_.dial_attempts(v->id()), 2u);
  EXPECT_FALSE(mesh_.AllowValidatorReconnect(p2p::PeerId()));
  net_.ClearDialFaults();
}

TEST_F(ValidatorMeshTest, TriggerHandlesEachIdentityOnce) {
  auto v = NewHost();
  auto up = NewHost();
  Name("a", *v);
  Name("b", *v);
  Name("up", *up);
  Connect(*up);
  // "a" and " a " are one name after trimming, "b" is the same identity, "" and "fehlt" match no
  // one, and `up` is already connected. That leaves one reconnect, so the trigger returns 1.
  const std::vector<std::string> names = {"a", " a ", "b", "", "fehlt", "up"};
  EXPECT_EQ(mesh_.TriggerValidatorReconnect(names), 1);
  // Checked without waiting: a connected peer is protected within the call itself, while `v` gets
  // its protection after the background dial.
  EXPECT_TRUE(self_->IsProtected(up->id()));
  ASSERT_TRUE(Eventually([&] { return self_->IsConnected(v->id()); }));
  // Recorded texts only (no peer-store addresses): the known-address dial, then protection.
  ASSERT_TRUE(Eventually([&] { return self_->IsProtected(v->id()); }));
  EXPECT_TRUE(Eventually([&] {
    return CountLogs("ValidatorMesh: Reconnect zu Validator a via KnownAddr erfolgreich") >= 1;
  }));
  Settle();
  EXPECT_EQ(net_.dial_attempts(v->id()), 1u);
  EXPECT_EQ(mesh_.TriggerValidatorReconnect(std::vector<std::string>{}), 0);
}

TEST_F(ValidatorMeshTest, DisconnectDialsAfterHalfASecondOnlyWithAnAddress) {
  auto v = NewHost();
  PeerInfo rec;
  rec.id = v->id();
  rec.node_name = "v";
  rec.role = "validator";
  rec.addrs = {v->ListenAddrs().front().ToString()};
  auto lost = NewHost();
  // The copy keeps the validator role, so what sets it apart is its identity, its empty name and
  // an address text that does not parse.
  PeerInfo bare = rec;
  bare.id = lost->id();
  bare.node_name = "";
  bare.addrs = {"kaputt"};

  // Tasks may already be asleep on the clock, so the count is taken relative to them. Both notices
  // start a delayed task, even the one without a usable address, hence idle + 2. Both must be
  // asleep before the clock moves, or their delay would start from the later time.
  const int idle = clock_.sleepers();
  mesh_.OnValidatorDisconnected(bare.id, bare);
  mesh_.OnValidatorDisconnected(rec.id, rec);
  ASSERT_TRUE(Eventually([&] { return clock_.sleepers() == idle + 2; }));
  clock_.Advance(kImmediateReconnectDelay - 1ms);
  EXPECT_EQ(net_.dial_attempts(v->id()), 0u);
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return self_->IsProtected(v->id()); }));
  EXPECT_TRUE(Eventually([&] {
    return CountLogs("ValidatorMesh: Sofort-Reconnect zu Validator v erfolgreich") >= 1;
  }));
  Settle();
  EXPECT_EQ(net_.dial_attempts(v->id()), 1u);
  EXPECT_EQ(net_.dial_attempts(lost->id()), 0u);
}

TEST_F(ValidatorMeshTest, TheValidatorCheckDecidesWhoIsMeshed) {
  auto kept = NewHost();
  auto claimed = NewHost();
  auto claimed_away = NewHost();
  Name("claimed", *claimed);
  Name("kept", *kept);
  Name("kept-alias", *claimed);  // a passing name under an identity behind a failing one
  Name("claimed-away", *claimed_away);
  Connect(*kept);
  Connect(*claimed);
  std::atomic<int> asked{0};
  // The check holds `asked` by reference, and `asked` is destroyed before mesh_. The stop and the
  // later reset of the check keep it from being called after the test body.
  mesh_.SetValidatorCheck([&](const std::string& name, const PeerInfo&) {
    ++asked;
    return name.starts_with("kept");
  });
  mesh_.MaintainValidatorMesh();
  EXPECT_GT(asked.load(), 0);
  EXPECT_TRUE(self_->IsProtected(kept->id()));
  // The identity passes under its other name.
  EXPECT_TRUE(self_->IsProtected(claimed->id()));
  const boost::json::object st = mesh_.GetValidatorMeshStatus();
  EXPECT_EQ(st.at("total").as_int64(), 2);

  // Names that fail the check are neither dialled, reconnected nor protected.
  auto lone = NewHost();
  // `lone` is connected and `claimed-away` is not, so the failing check is tried on both paths:
  // protecting a live peer and dialling an absent one.
  Name("lone", *lone);
  Connect(*lone);
  const std::vector<std::string> names = {"lone", "claimed-away"};
  EXPECT_EQ(mesh_.TriggerValidatorReconnect(names), 0);
  // The stored record carries a good address, so a missing dial cannot be put down to the address.
  PeerInfo rec = *tables_.GetKnownPeerByNodeName("claimed-away");
  mesh_.OnValidatorDisconnected(rec.id, rec);
  mesh_.MaintainValidatorMesh();
  clock_.Advance(kImmediateReconnectDelay);
  Settle();
  EXPECT_FALSE(self_->IsProtected(lone->id()));
  EXPECT_EQ(net_.dial_attempts(claimed_away->id()), 0u);

  // Without a check every validator-role name counts again.
  mesh_.SetValidatorCheck({});
  // Five names stand for four identities: kept, claimed, claimed_away and lone.
  EXPECT_EQ(mesh_.GetValidatorMeshStatus().at("total").as_int64(), 4);
}

TEST_F(ValidatorMeshTest, StatusReportsConnectionsAndSubnets) {
  auto both = NewHost();
  auto same = NewHost();
  Name("both", *both);
  Name("same", *same);
  Connect(*both);
  net_.FailDials(same->id(), -1);
  mesh_.MaintainValidatorMesh();  // protects `both`; the dial to `same` fails
  struct Case {
    const char* name;
    std::optional<SubnetPeerSet> set;
  };
  SubnetPeerSet subnet;
  subnet.mode = "subnet";
  subnet.subnet_id = 2;
  subnet.subnet_count = 4;
  // "x" is in no table. It counts in target_peers, which is the size of the set (3), but not in
  // the total of 2 known validators.
  subnet.target_peers = {"both", "same", "x"};
  subnet.subnet_peers = {"both", "same"};
  // `both` is listed as a subnet peer and as a bridge; the status must report it as "bridge".
  subnet.bridge_peers = {"both"};
  SubnetPeerSet full = subnet;
  full.mode = "full_mesh";
  // No pass runs between the cases, so connections and protection stay the same and the peer set
  // alone changes the report. Without a set the subnet keys are absent; "full_mesh" has them at
  // the top level but gives the validators no "subnet" entry.
  for (const Case& c : {Case{"none", std::nullopt}, Case{"subnet", subnet}, Case{"full", full}}) {
    SCOPED_TRACE(c.name);
    mesh_.SetSubnetPeerSet(c.set);
    const boost::json::object st = mesh_.GetValidatorMeshStatus();
    EXPECT_EQ(st.at("total").as_int64(), 2);
    EXPECT_EQ(st.at("connected").as_int64(), 1);
    EXPECT_EQ(st.at("mesh_interval_ms").as_int64(), 5000);
    for (const char* key : {"subnet_mode", "subnet_id", "subnet_count", "target_peers"}) {
      EXPECT_EQ(st.contains(key), c.set.has_value()) << key;
    }
    if (c.set) {
      EXPECT_EQ(st.at("subnet_mode").as_string(), c.set->mode);
      EXPECT_EQ(st.at("target_peers").as_int64(), 3);
    }
    for (const auto& v : st.at("validators").as_array()) {
      const auto& e = v.as_object();
      const std::string name(e.at("node_name").as_string());
      const bool is_both = name == "both";
      EXPECT_EQ(e.at("peer_id").as_string(), ShortId(is_both ? both->id() : same->id()));
      EXPECT_EQ(e.at("connected").as_bool(), is_both);
      EXPECT_EQ(e.at("protected").as_bool(), is_both);
      if (c.set && c.set->mode == "subnet") {
        EXPECT_EQ(e.at("subnet").as_string(), is_both ? "bridge" : "same") << name;
      } else {
        EXPECT_FALSE(e.contains("subnet")) << name;
      }
    }
  }
  EXPECT_FALSE(mesh_.GetSubnetPeerSet()->mode.empty());
  Settle();
  net_.ClearDialFaults();
}

}  // namespace
}  // namespace zovuduv::network
