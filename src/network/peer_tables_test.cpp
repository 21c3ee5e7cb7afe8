/*
 * Checks the peer tables against a fake connection layer and a fake clock, so that liveness and
 * time change only when a test says so. Most table rules run as rows of one list, each with a step
 * that fills fresh tables and a step that inspects them. Separate tests cover name ownership, the
 * size bound, strikes and bans, disconnects and send counters, partly by counting log lines. The
 * last test compares the JSON of a full and an empty record byte for byte under a fixed time zone.
 */
#include "network/peer_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "network/short_id.h"
#include "network/test_support.h"
#include "util/clock.h"
#include "util/json.h"

namespace zovuduv::network {
namespace {

using testing::CountLogs;
using testing::FakeLinks;
using testing::Peer;

// Builds a record that claims to be connected. Peer number 0 leaves the identity invalid, which
// makes a record that can only enter the name table.
PeerInfo Rec(uint8_t peer, std::string name, uint64_t height = 0, std::string hash = "") {
  PeerInfo r;
  if (peer != 0) r.id = Peer(peer);
  r.node_name = std::move(name);
  r.connected = true;
  r.chain_height = height;
  r.last_block_hash = std::move(hash);
  return r;
}

// The clock and the links stand before the tables because the tables keep pointers to both:
// members are built in this order and destroyed in reverse.
class PeerTablesTest : public ::testing::Test {
 protected:
  util::FakeClock clock_;
  FakeLinks links_;
  PeerTables t_{"self", &links_, &clock_};
};

TEST_F(PeerTablesTest, TableOperations) {
  // `run` fills the tables and sets which peers are live; `check` gets the tables alone.
  struct Case {
    const char* name;
    std::function<void(PeerTables&, FakeLinks&)> run;
    std::function<void(PeerTables&)> check;
  };
  // The first record of a new connection: identity and the connection's remote address.
  const auto first = [](uint8_t peer, const char* addr) {
    // The empty name keeps this record out of the name table, so only the connected table learns
    // the address.
    PeerInfo r = Rec(peer, "");
    r.addrs = {addr};
    return r;
  };
  const Case cases[] = {
      {"the handshake's record keeps the connection's address",
       [first](PeerTables& t, FakeLinks&) {
         t.AddPeer(first(1, "/ip4/10.0.0.2/tcp/4001"));
         // This record has a name but no addresses. The merge keeps the connection's address, and
         // the new name then takes it from there.
         t.AddPeer(Rec(1, "a"), Source::kProven);
       },
       [](PeerTables& t) {
         const std::vector<PeerInfo> listed = t.GetConnectedPeers();
         ASSERT_EQ(listed.size(), 1u);
         EXPECT_EQ(listed[0].addrs, std::vector<std::string>{"/ip4/10.0.0.2/tcp/4001"});
       }},
      {"a name learned before the address gets it from the connection",
       [first](PeerTables& t, FakeLinks&) {
         // Neither name has an address yet. The nameless third record brings one for the same
         // identity, and AddPeer hands it to both.
         t.AddPeer(Rec(1, "a"));
         t.AddPeer(Rec(1, "sib"), Source::kSecondHand);
         t.AddPeer(first(1, "/ip4/10.0.0.2/tcp/4001"));
       },
       [](PeerTables& t) {
         for (const char* n : {"a", "sib"}) {
           EXPECT_EQ(t.GetKnownPeerByNodeName(n)->addrs,
                     std::vector<std::string>{"/ip4/10.0.0.2/tcp/4001"})
               << n;
         }
       }},
      {"a name held by another identity takes none of the newcomer's addresses",
       [first](PeerTables& t, FakeLinks&) {
         t.AddPeer(Rec(1, "v1"), Source::kProven);
         t.AddPeer(first(9, "/ip4/10.0.0.9/tcp/4001"));
         // A first-hand claim does not move the name, so "v1" stays with peer 1. Addresses are
         // filled in by identity, which leaves it out although peer 9 has one.
         t.AddPeer(Rec(9, "v1"));
       },
       [](PeerTables& t) { EXPECT_TRUE(t.GetKnownPeerByNodeName("v1")->addrs.empty()); }},
      {"height 120 merged onto 125 lowers it and clears the hash",
       [](PeerTables& t, FakeLinks&) {
         t.AddPeer(Rec(1, "a", 125, "h125"));
         t.AddPeer(Rec(1, "a", 120));
       },
       [](PeerTables& t) {
         auto a = t.GetKnownPeerByNodeName("a").value();
         EXPECT_EQ(a.chain_height, 120u);
         EXPECT_EQ(a.last_block_hash, "");
         // The connected record goes through the same merge as the name, so both show the lower
         // height.
         EXPECT_EQ(t.GetConnectedEntry(Peer(1))->chain_height, 120u);
       }},
      {"height 0 keeps height and hash; a source hash is taken",
       [](PeerTables& t, FakeLinks&) {
         t.AddPeer(Rec(1, "a", 125, "h125"));
         // Height 0 means unknown and changes nothing.
         t.AddPeer(Rec(1, "a", 0));
         t.AddPeer(Rec(2, "b", 125, "x"));
         // The height differs, so "x" is cleared first and "h120" is stored in its place.
         t.AddPeer(Rec(2, "b", 120, "h120"));
       },
       [](PeerTables& t) {
         EXPECT_EQ(t.GetKnownPeerByNodeName("a")->last_block_hash, "h125");
         EXPECT_EQ(t.GetKnownPeerByNodeName("b")->last_block_hash, "h120");
       }},
      {"RemovePeer of an identity under three names removes all three",
       [](PeerTables& t, FakeLinks&) {
         // Three names share one connected entry, so the removal must find the names by identity
         // and not by a single key.
         for (const char* n : {"a", "b", "c"}) t.AddPeer(Rec(1, n));
         t.AddPeer(Rec(2, "d"));
         t.RemovePeer(Peer(1));
       },
       [](PeerTables& t) {
         auto known = t.GetKnownNodesCopy();
         ASSERT_EQ(known.size(), 1u);
         EXPECT_TRUE(known.contains("d"));
         EXPECT_FALSE(t.HasConnectedEntry(Peer(1)));
       }},
      {"MergeKnownNodes never creates the own name; fills an empty identity",
       [](PeerTables& t, FakeLinks&) {
         t.AddPeer(Rec(0, "x"));
         // Of the three entries the own name and the empty one are skipped, and "x" gains identity
         // 4 because it was stored without one.
         t.MergeKnownNodes({{"self", Rec(3, "self")}, {"x", Rec(4, "x")}, {"", Rec(5, "")}});
       },
       [](PeerTables& t) {
         auto known = t.GetKnownNodesCopy();
         EXPECT_EQ(known.size(), 1u);
         EXPECT_EQ(known.at("x").id, Peer(4));
       }},
      {"a nameless record changes only the connected table",
       [](PeerTables& t, FakeLinks&) { t.AddPeer(Rec(1, "")); },
       [](PeerTables& t) {
         EXPECT_TRUE(t.GetKnownNodesCopy().empty());
         EXPECT_TRUE(t.HasConnectedEntry(Peer(1)));
       }},
      {"a second name under a known identity keeps both names",
       [](PeerTables& t, FakeLinks&) {
         t.AddPeer(Rec(1, "a"));
         t.AddPeer(Rec(1, "b"));
       },
       [](PeerTables& t) {
         EXPECT_EQ(t.GetKnownNodesCopy().size(), 2u);
         // The identity has one connected entry, which shows the name merged last.
         EXPECT_EQ(t.GetConnectedEntry(Peer(1))->node_name, "b");
       }},
      {"GetConnectedPeers prefers named records, else all connected entries",
       [](PeerTables& t, FakeLinks& l) {
         for (uint8_t i = 1; i <= 10; ++i) t.AddPeer(Rec(i, ""));
         t.AddPeer(Rec(11, "named"));
         // Only peer 1 is live, which PeerCount reports; GetConnectedPeers ignores liveness and
         // gives the one named record.
         l.live = {Peer(1)};
       },
       [](PeerTables& t) {
         auto got = t.GetConnectedPeers();
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(got[0].node_name, "named");
         EXPECT_EQ(t.PeerCount(), 1u);
         // With the last name gone, the list falls back to the ten nameless connected entries.
         t.RemovePeer(Peer(11));
         EXPECT_EQ(t.GetConnectedPeers().size(), 10u);
       }},
      {"UpdatePeerChainInfo raises only; equal height sets the hash",
       [](PeerTables& t, FakeLinks&) {
         t.AddPeer(Rec(1, "a", 10, "h10"));
         // Height 9 is below 10 and is ignored together with its hash; the equal height in the
         // next call replaces the hash.
         t.UpdatePeerChainInfo(Peer(1), 9, "h9");
         t.UpdatePeerChainInfo(Peer(1), 10, "h10b");
       },
       [](PeerTables& t) {
         auto a = t.GetKnownPeerByNodeName("a").value();
         EXPECT_EQ(a.chain_height, 10u);
         EXPECT_EQ(a.last_block_hash, "h10b");
         EXPECT_NE(a.last_seen, util::WallTime{});
       }},
      {"SetPeerCurrentHeight lowers; UpdatePeerChainHeight clears the hash on change",
       [](PeerTables& t, FakeLinks&) {
         t.AddPeer(Rec(1, "a", 10, "h10"));
         t.AddPeer(Rec(2, "b", 10, "h10"));
         // An empty hash leaves the stored one, so "h10" remains at height 5.
         t.SetPeerCurrentHeight(Peer(1), 5, "");
         // The height is the same, so the hash stays; only the step to 11 in the check clears it.
         t.UpdatePeerChainHeight(Peer(2), 10);
       },
       [](PeerTables& t) {
         EXPECT_EQ(t.GetKnownPeerByNodeName("a")->chain_height, 5u);
         EXPECT_EQ(t.GetKnownPeerByNodeName("a")->last_block_hash, "h10");
         EXPECT_EQ(t.GetKnownPeerByNodeName("b")->last_block_hash, "h10");
         t.UpdatePeerChainHeight(Peer(2), 11);
         EXPECT_EQ(t.GetConnectedEntry(Peer(2))->last_block_hash, "");
       }},
      {"blank name lookups give none; copies do not reach the table",
       [](PeerTables& t, FakeLinks&) { t.AddPeer(Rec(1, "a")); },
       [](PeerTables& t) {
         EXPECT_FALSE(t.GetKnownPeerByNodeName("  \t").has_value());
         auto copy = t.GetKnownPeerByNodeName("a").value();
         // Changing the returned value must not show in a second lookup, since results are copies.
         copy.role = "changed";
         EXPECT_EQ(t.GetKnownPeerByNodeName("a")->role, "");
       }},
      {"genesis validation marks every record of the identity; stale sweep keeps names",
       [](PeerTables& t, FakeLinks& l) {
         t.AddPeer(Rec(1, "a"));
         t.AddPeer(Rec(1, "b"));
         t.AddPeer(Rec(2, "c"));
         t.SetPeerGenesisValidated(Peer(1));
         l.live = {Peer(2)};
       },
       [](PeerTables& t) {
         EXPECT_TRUE(t.IsPeerGenesisValidated(Peer(1)));
         EXPECT_TRUE(t.GetKnownPeerByNodeName("b")->genesis_validated);
         EXPECT_FALSE(t.IsPeerGenesisValidated(Peer(2)));
         // Has to follow the validation checks, which read the connected entry that this sweep
         // drops. Peer 1 is the only one not live, so one entry goes while all three names stay.
         EXPECT_EQ(t.CleanStalePeers(), 1);
         EXPECT_EQ(t.GetKnownNodesCopy().size(), 3u);
         EXPECT_FALSE(t.HasConnectedEntry(Peer(1)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New links and tables for each row keep the cases independent. The links come first, because
    // the tables point to them.
    FakeLinks links;
    PeerTables t("self", &links, &clock_);
    c.run(t, links);
    c.check(t);
  }
}

TEST_F(PeerTablesTest, NameMovesToAnotherIdentityOnlyByProof) {
  t_.AddPeer(Rec(1, "v1"), Source::kProven);
  // This record is connected and has a valid identity, so the source alone decides whether the
  // name moves.
  PeerInfo impostor = Rec(9, "v1");
  impostor.role = "validator";
  for (Source s : {Source::kFirstHand, Source::kSecondHand}) {
    t_.AddPeer(impostor, s);
    EXPECT_EQ(t_.GetKnownPeerByNodeName("v1")->id, Peer(1));
  }
  // MergeKnownNodes is a separate way in and has to hold to the same rule.
  std::map<std::string, PeerInfo> gossip{{"v1", impostor}};
  t_.MergeKnownNodes(gossip);
  EXPECT_EQ(t_.GetKnownPeerByNodeName("v1")->id, Peer(1));
  // Fields still merge; the identity does not.
  EXPECT_EQ(t_.GetKnownPeerByNodeName("v1")->role, "validator");

  // A proven handshake moves the name even though another proven identity held it.
  t_.AddPeer(Rec(7, "v1"), Source::kProven);
  EXPECT_EQ(t_.GetKnownPeerByNodeName("v1")->id, Peer(7));
}

TEST_F(PeerTablesTest, KnownNodesStayBounded) {
  // A flood of second-hand names stops at the bound and never enters the connected table.
  for (int i = 0; i < 5000; ++i) {
    PeerInfo r = Rec(1, "g" + std::to_string(i));
    // Unconnected names are the ones that may be replaced later; connected ones would make the
    // first-hand insert below fail.
    r.connected = false;
    // Rec set an identity; without it AddPeer stops after the name table.
    r.id = p2p::PeerId();
    t_.AddPeer(r, Source::kSecondHand);
  }
  EXPECT_EQ(t_.GetKnownNodesCopy().size(), kMaxKnownNodes);
  // The names g0 to g1023 fill the 1024 places, so g1024 is the first one refused.
  EXPECT_FALSE(t_.GetKnownPeerByNodeName("g1024").has_value());
  t_.MergeKnownNodes({{"late", Rec(2, "late")}});
  EXPECT_FALSE(t_.GetKnownPeerByNodeName("late").has_value());
  EXPECT_FALSE(t_.HasConnectedEntry(Peer(2)));

  // A first-hand record replaces the oldest unconnected name.
  auto old = t_.GetKnownPeerByNodeName("g0").value();
  clock_.Advance(std::chrono::seconds(1));
  PeerInfo newer = old;
  newer.node_name = "g1";
  // Gives g1 a later time than the others, whose last_seen is still unset.
  newer.last_seen = clock_.Now();
  t_.AddPeer(newer, Source::kSecondHand);  // g1 exists: merged, no insert
  // The table is full, so one name must go. The names with an unset time tie as oldest, and g0
  // comes first in name order.
  t_.AddPeer(Rec(3, "first"), Source::kFirstHand);
  auto known = t_.GetKnownNodesCopy();
  EXPECT_EQ(known.size(), kMaxKnownNodes);
  EXPECT_TRUE(known.contains("first"));
  EXPECT_FALSE(known.contains("g0"));
  EXPECT_TRUE(known.contains("g1"));
}

TEST_F(PeerTablesTest, StrikesBanOnTheFifth) {
  t_.AddPeer(Rec(1, "bad"));
  links_.live = {Peer(1)};
  // Four strikes stay one below the limit: no ban and no closed connection yet.
  for (int i = 0; i < 4; ++i) t_.RecordStrike(Peer(1), "ungueltiger Block empfangen");
  EXPECT_EQ(t_.StrikeCount(Peer(1)), 4);
  EXPECT_FALSE(t_.IsBanned(Peer(1)));
  EXPECT_TRUE(links_.closed.empty());
  EXPECT_GE(CountLogs("STRIKE: peer=" + ShortId(Peer(1)) + "(bad) strikes=4/5 "), 1);

  t_.RecordStrike(Peer(1), "ungueltiger Block empfangen");
  EXPECT_TRUE(t_.IsBanned(Peer(1)));
  EXPECT_EQ(t_.StrikeCount(Peer(1)), 0);
  EXPECT_FALSE(t_.HasConnectedEntry(Peer(1)));
  // A strike ban drops the connected entry but keeps the name, unlike an explicit ban.
  EXPECT_TRUE(t_.GetKnownPeerByNodeName("bad").has_value());
  EXPECT_TRUE(links_.banned.empty());  // a strike ban leaves a queued reconnect alone
  EXPECT_EQ(links_.closed, std::vector<p2p::PeerId>{Peer(1)});
  EXPECT_EQ(CountLogs("*** PEER BANNED: " + ShortId(Peer(1)) + "(bad) until="), 1);
  EXPECT_EQ(CountLogs("duration=30m0s final_reason='ungueltiger Block empfangen'"), 1);

  // Exactly at the end the ban still holds; one millisecond later it is over.
  clock_.Advance(std::chrono::minutes(30));
  EXPECT_TRUE(t_.IsBanned(Peer(1)));
  clock_.Advance(std::chrono::milliseconds(1));
  const std::string expired = "Peer " + ShortId(Peer(1)) + " Ban abgelaufen";
  // The difference to this count shows that of the two calls below only the first removes the ban
  // and logs it.
  const int before = CountLogs(expired);
  EXPECT_FALSE(t_.IsBanned(Peer(1)));
  EXPECT_FALSE(t_.IsBanned(Peer(1)));
  EXPECT_EQ(CountLogs(expired), before + 1);
  EXPECT_EQ(t_.DiagnosticsSnapshot().at("banned_peers").as_uint64(), 0u);

  // The ban erased the strike entry, so counting starts again at one.
  t_.RecordStrike(Peer(1), "again");
  EXPECT_EQ(t_.StrikeCount(Peer(1)), 1);
  // Peer 2 was never added, so the log line has no name to show.
  t_.RecordStrike(Peer(2), "x");
  EXPECT_GE(CountLogs("STRIKE: peer=" + ShortId(Peer(2)) + "(unknown) strikes=1/5"), 1);
}

TEST_F(PeerTablesTest, ExplicitBanForgetsNamesAndReconnect) {
  t_.AddPeer(Rec(1, "a"));
  // With two names on the identity the log shows "a", the first in name order, and the ban has to
  // forget both.
  t_.AddPeer(Rec(1, "a2"));
  t_.RecordStrike(Peer(1), "s");
  t_.BanPeer(Peer(1), std::chrono::hours(1), "version-too-old");
  EXPECT_TRUE(t_.IsBanned(Peer(1)));
  EXPECT_TRUE(t_.GetKnownNodesCopy().empty());
  EXPECT_EQ(links_.banned, std::vector<p2p::PeerId>{Peer(1)});  // drops a queued reconnect
  EXPECT_EQ(t_.StrikeCount(Peer(1)), 1);  // an explicit ban leaves strikes alone
  EXPECT_EQ(CountLogs("EXPLICIT BAN: peer=" + ShortId(Peer(1)) + "(a) until="), 1);
  EXPECT_EQ(CountLogs("duration=1h0m0s reason='version-too-old' [banned_before=0 banned_after=1"),
            1);

  // A new ban replaces the end of a running one.
  t_.BanPeer(Peer(1), std::chrono::seconds(10), "short");
  clock_.Advance(std::chrono::seconds(11));
  EXPECT_FALSE(t_.IsBanned(Peer(1)));
}

TEST_F(PeerTablesTest, DisconnectForgetsWithoutBan) {
  t_.AddPeer(Rec(1, "a"));
  t_.DisconnectPeer(Peer(1));
  EXPECT_FALSE(t_.IsBanned(Peer(1)));
  EXPECT_TRUE(t_.GetKnownNodesCopy().empty());
  EXPECT_FALSE(t_.HasConnectedEntry(Peer(1)));
  // Removing the records is not enough: the connection has to be closed too, once.
  EXPECT_EQ(links_.closed.size(), 1u);
}

TEST_F(PeerTablesTest, SendCountersOnlyForConnectedEntries) {
  t_.AddPeer(Rec(1, "a"));
  t_.TrackSendSuccess(Peer(1));
  t_.TrackSendFailure(Peer(1), "write: boom");
  // Peer 2 has no connected entry, and counting a failure must not create one.
  t_.TrackSendFailure(Peer(2), "stream: x");
  auto e = t_.GetConnectedEntry(Peer(1)).value();
  EXPECT_EQ(e.send_successes, 1u);
  EXPECT_EQ(e.send_failures, 1u);
  EXPECT_EQ(e.last_failure_msg, "write: boom");
  // The clock has not moved since the failure, so the recorded time equals the current one.
  EXPECT_EQ(e.last_failure, clock_.Now());
  EXPECT_FALSE(t_.HasConnectedEntry(Peer(2)));
}

// The peer list serves this form unchanged, so its bytes bind: field order, omissions and
// the zero time for an unset one. A fixed zone without a zone file gives the local offset.
TEST(PeerInfoJsonTest, GoldenBytes) {
  // Copied into a string because setenv may invalidate the pointer from getenv; the optional tells
  // an unset variable from an empty one. In the zone text set below the sign is inverted, as POSIX
  // has it, so "ZVT-2" lies two hours ahead of UTC.
  std::optional<std::string> saved_tz;
  if (const char* tz = std::getenv("TZ")) saved_tz = tz;
  ::setenv("TZ", "ZVT-2", 1);
  ::tzset();
  auto encode = [](const PeerInfo& p) {
    std::string out;
    util::json::Writer w(&out);
    WritePeerInfo(&w, p);
    // The writer must have accepted the whole sequence of keys and values, apart from whether the
    // bytes match.
    EXPECT_TRUE(w.ok());
    return out;
  };

  PeerInfo full;
  full.id = Peer(1);
  full.node_name = "seed-1";
  full.display_name = "Seed Eins";
  full.role = "validator";
  full.address = "zide00112233445566778899aabbccddeeff00112233";
  full.addrs = {"/ip4/1.2.3.4/tcp/4001", "/ip4/5.6.7.8/tcp/4001"};
  full.connected = true;
  full.chain_height = 120;
  full.last_block_hash = "00ab";
  full.version = "0.30.22";
  full.bootstrap_candidate = true;
  full.premium_qualified = true;
  // 2026-07-01T12:00:00.5Z and two seconds before it
  full.last_seen = util::WallTime(std::chrono::nanoseconds(1782907200'500000000));
  full.send_failures = 2;
  full.send_successes = 7;
  full.genesis_validated = true;
  full.last_failure = util::WallTime(std::chrono::seconds(1782907198));
  full.last_failure_msg = "stream <reset>";
  const std::string id = Peer(1).ToString();
  // 12:00:00.5 UTC appears as 14:00:00.5+02:00, with the fraction kept and no trailing zeros; the
  // failure two seconds earlier has whole seconds and shows no fraction.
  EXPECT_EQ(encode(full),
            R"({"id":")" + id +
                R"(","node_name":"seed-1","display_name":"Seed Eins","role":"validator",)"
                R"("address":"zide00112233445566778899aabbccddeeff00112233",)"
                R"("addrs":["/ip4/1.2.3.4/tcp/4001","/ip4/5.6.7.8/tcp/4001"],"connected":true,)"
                R"("chain_height":120,"last_block_hash":"00ab","version":"0.30.22",)"
                R"("bootstrap_candidate":true,"premium_qualified":true,)"
                R"("last_seen":"2026-07-01T14:00:00.5+02:00","send_failures":2,)"
                R"("send_successes":7,"genesis_validated":true,)"
                R"("last_failure":"2026-07-01T13:59:58+02:00",)"
                R"("last_failure_msg":"stream \u003creset\u003e"})");

  // A default record shows what remains when nothing is set: id, node name, role and address stay
  // as empty strings, addresses become null, and the optional texts and flags vanish.
  EXPECT_EQ(encode(PeerInfo{}),
            R"({"id":"","node_name":"","role":"","address":"","addrs":null,"connected":false,)"
            R"("chain_height":0,"last_seen":"0001-01-01T00:00:00Z","send_failures":0,)"
            R"("send_successes":0,"last_failure":"0001-01-01T00:00:00Z"})");

  // Restores the process-wide zone for tests that run later. The checks above are EXPECTs, so a
  // mismatch does not skip this step.
  if (saved_tz) {
    ::setenv("TZ", saved_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace zovuduv::network
