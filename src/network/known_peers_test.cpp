/*
 * Checks the cache functions, mostly against real files in a temporary directory, with a fake
 * clock as the base of the ages. Tests of saving go through SaveKnownPeers and read back with
 * LoadKnownPeers or as raw text; tests of loading write the text by hand, so that old, unordered
 * and broken content can be tried. gtest builds a fresh fixture for each test, so no cache carries
 * over.
 */
#include "network/known_peers.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::network {
namespace {

using namespace std::chrono_literals;

// A data directory with one node folder in it; the cache lies next to the node folder.
class KnownPeersTest : public ::testing::Test {
 protected:
  KnownPeersTest() : node_(dir_.File("node1")) { std::filesystem::create_directory(node_); }

  util::TimeWithOffset Ago(util::Nanos d) const {
    return util::TimeWithOffset::FromSysTime(clock_.Now() - d);
  }
  // The address depends on n alone, so equal n means the same peer; the default age of 1h is well
  // inside the seven-day limit.
  KnownPeerEntry Entry(int n, std::string role, int64_t success, util::Nanos age = 1h) const {
    return {"/ip4/10.0.0." + std::to_string(n) + "/tcp/4001/p2p/Qm" + std::to_string(n), Ago(age),
            success, std::move(role)};
  }
  void WriteCache(const std::string& text) const {
    // A failed ASSERT leaves this helper only; the calling test runs on, with the failure
    // recorded.
    ASSERT_TRUE(util::WriteFileAtomic(dir_.File("known_peers.json"), text).ok());
  }
  std::string ReadCache() const {
    auto r = util::ReadFile(dir_.File("known_peers.json"));
    return r.ok() ? *r : "<missing>";
  }

  testsupport::TempDir dir_;
  std::string node_;
  util::FakeClock clock_;
};

TEST_F(KnownPeersTest, FileLiesInTheParentOfTheNodeFolder) {
  EXPECT_EQ(KnownPeersFile("/data/node1"), "/data/known_peers.json");
  EXPECT_EQ(KnownPeersFile("/data/node1/"), "/data/known_peers.json");
  EXPECT_EQ(KnownPeersFile(node_), dir_.File("known_peers.json"));
}

// 80 entries become the best 50: all premium validators, then validators, then peers, each
// group by success count descending. The cut falls inside the peer group.
TEST_F(KnownPeersTest, SaveKeepsBestFiftyByRoleThenSuccess) {
  std::vector<KnownPeerEntry> in;
  for (int i = 0; i < 80; ++i) {
    // Interleave roles and counts so that neither input order nor count alone gives the result.
    const char* role = i % 4 == 0 ? "validator-premium" : i % 4 == 1 ? "validator" : "peer";
    // 37 and 90 share no factor, so the 80 counts all differ: i = 0, 1, 2, 3 give 1, 38, 75, 22.
    // No tie can blur the expected order.
    in.push_back(Entry(i, role, (i * 37) % 90 + 1));
  }
  ASSERT_TRUE(SaveKnownPeers(node_, in, &clock_).ok());
  const auto out = LoadKnownPeers(node_, &clock_);
  ASSERT_EQ(out.size(), 50u);
  int premium = 0, validators = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    premium += out[i].role == "validator-premium";
    validators += out[i].role == "validator";
    if (i == 0) continue;
    const int prev = KnownPeerRoleRank(out[i - 1].role);
    const int cur = KnownPeerRoleRank(out[i].role);
    ASSERT_LE(prev, cur) << i;
    if (prev == cur) {
      EXPECT_GE(out[i - 1].success_count, out[i].success_count) << i;
    }
  }
  // Of the 80 entries 20 are premium, 20 are validators and 40 are peers, so 50 - 40 leaves room
  // for ten peers.
  EXPECT_EQ(premium, 20);
  EXPECT_EQ(validators, 20);
  // The ten peers kept are the ten with the highest counts.
  std::vector<int64_t> peer_counts;
  for (const auto& e : in) {
    if (e.role == "peer") peer_counts.push_back(e.success_count);
  }
  std::sort(peer_counts.rbegin(), peer_counts.rend());
  // Index 9 is the tenth highest count. The loaded list ends with the weakest peer kept, so this
  // one comparison fixes where the cut fell.
  EXPECT_EQ(out.back().success_count, peer_counts[9]);
}

TEST_F(KnownPeersTest, SaveDropsEntriesOlderThanSevenDays) {
  // Ages of 8 days and of one second past 7 days fall out, leaving the 6-day entry; the better
  // role of entry 3 does not save it.
  ASSERT_TRUE(SaveKnownPeers(node_,
                             {Entry(1, "peer", 1, 8 * 24h), Entry(2, "peer", 1, 6 * 24h),
                              Entry(3, "validator", 1, 7 * 24h + 1s)},
                             &clock_)
                  .ok());
  const auto out = LoadKnownPeers(node_, &clock_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].multiaddr, Entry(2, "", 0).multiaddr);
}

TEST_F(KnownPeersTest, SavedFileIsIndentedVersionTwoAndLoadsBackExactly) {
  KnownPeerEntry e = Entry(7, "validator", 3);
  e.last_seen.nanos = 123456789;
  ASSERT_TRUE(SaveKnownPeers(node_, {e}, &clock_).ok());
  const std::string text = ReadCache();
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"version\": 2,\n  \"peers\": [\n    {\n"
                                          "      \"multiaddr\": "));
  EXPECT_LT(text.find("\"last_seen\""), text.find("\"success_count\""));
  EXPECT_LT(text.find("\"success_count\""), text.find("\"role\""));
  EXPECT_EQ(std::filesystem::status(dir_.File("known_peers.json")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0644));
  const auto out = LoadKnownPeers(node_, &clock_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].multiaddr, e.multiaddr);
  EXPECT_EQ(out[0].last_seen, e.last_seen);
  EXPECT_EQ(out[0].success_count, 3);
  EXPECT_EQ(out[0].role, "validator");
}

TEST_F(KnownPeersTest, EmptyListWritesNothing) {
  ASSERT_TRUE(SaveKnownPeers(node_, {}, &clock_).ok());
  EXPECT_FALSE(util::FileExists(dir_.File("known_peers.json")));
  WriteCache("[\"/ip4/1.2.3.4/tcp/1/p2p/QmA\"]");
  ASSERT_TRUE(SaveKnownPeers(node_, {}, &clock_).ok());
  EXPECT_EQ(ReadCache(), "[\"/ip4/1.2.3.4/tcp/1/p2p/QmA\"]");
}

TEST_F(KnownPeersTest, OlderListFormLoadsInFileOrderWithCountOneAndNoRole) {
  // The addresses are in descending order, so sorting by address would swap them and be noticed.
  WriteCache(R"(["/ip4/10.0.0.9/tcp/1/p2p/QmZ", "/ip4/10.0.0.1/tcp/1/p2p/QmA"])");
  const auto out = LoadKnownPeers(node_, &clock_);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].multiaddr, "/ip4/10.0.0.9/tcp/1/p2p/QmZ");
  EXPECT_EQ(out[1].multiaddr, "/ip4/10.0.0.1/tcp/1/p2p/QmA");
  for (const auto& e : out) {
    EXPECT_EQ(e.success_count, 1);
    EXPECT_EQ(e.role, "");
    EXPECT_EQ(e.last_seen, util::TimeWithOffset::FromSysTime(clock_.Now()));
  }
  EXPECT_EQ(
      LoadKnownPeersAddrs(node_, &clock_),
      (std::vector<std::string>{"/ip4/10.0.0.9/tcp/1/p2p/QmZ", "/ip4/10.0.0.1/tcp/1/p2p/QmA"}));
}

TEST_F(KnownPeersTest, CurrentFormLoadsOrderedWhateverTheFileOrder) {
  WriteCache(R"({"version":2,"peers":[
    {"multiaddr":"a","last_seen":"2026-01-01T00:00:00Z","success_count":9,"role":"peer"},
    {"multiaddr":"b","last_seen":"2026-01-01T00:00:00Z","success_count":1,"role":"validator"},
    {"multiaddr":"c","last_seen":"2026-01-01T00:00:00Z","success_count":5,"role":"odd"},
    {"multiaddr":"d","last_seen":"2026-01-01T00:00:00Z","success_count":2,"role":"validator"}]})");
  // d and b are validators with counts 2 and 1, then comes the peer a; c is last because an
  // unknown role ranks 3, even with count 5. Loading applies no age limit, so the fixed dates do
  // not matter.
  EXPECT_EQ(LoadKnownPeersAddrs(node_, &clock_), (std::vector<std::string>{"d", "b", "a", "c"}));
}

// A torn or foreign file loads as empty and is not touched.
TEST_F(KnownPeersTest, TornOrForeignFileLoadsEmptyAndStays) {
  // The texts fail at several points: parsing, the version check, a field's type, the time text,
  // the type of peers or the array's elements. In the list case one number discards the valid
  // address before it.
  const char* kFiles[] = {
      "",
      "{\"version\":2,\"peers\":[{\"multiaddr\":\"/ip4/1.2.3.4/tcp/1/p2p/QmA\",\"last_se",
      "{\"version\":1,\"peers\":[]}",
      "{\"peers\":[]}",
      "{\"version\":2,\"peers\":[{\"multiaddr\":5}]}",
      "{\"version\":2,\"peers\":[{\"multiaddr\":\"x\",\"last_seen\":\"gestern\"}]}",
      "{\"version\":2,\"peers\":{}}",
      "[\"/ip4/1.2.3.4/tcp/1/p2p/QmA\", 7]",
      "\"text\"",
      "42",
      "\x89PNG\r\n\x1a\n",
  };
  for (const char* file : kFiles) {
    SCOPED_TRACE(file);
    WriteCache(file);
    EXPECT_TRUE(LoadKnownPeers(node_, &clock_).empty());
    EXPECT_EQ(ReadCache(), file);
  }
  // Last case: no file at all, where ReadFile fails before any parsing.
  std::filesystem::remove(dir_.File("known_peers.json"));
  EXPECT_TRUE(LoadKnownPeers(node_, &clock_).empty());
}

}  // namespace
}  // namespace zovuduv::network
