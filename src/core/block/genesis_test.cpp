#include "core/block/genesis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

#include "config/phase.h"
#include "util/console.h"
#include "util/sha256.h"

namespace zovuduv::core {
namespace {

constexpr char kDefaultHash[] = "3f0a09f3b6039b56bbc7dea91e577cab48d4c3a1013a1294ea9ab7633e0b6f72";

// Restores the process-wide genesis values after each test.
class GenesisTest : public ::testing::Test {
 protected:
  void TearDown() override {
    util::ScopedConsoleCapture quiet;
    SetGenesisTimestamp(kDefaultGenesisTimestamp);
  }
};

TEST_F(GenesisTest, DefaultGenesisBlock) {
  EXPECT_EQ(GenesisTimestamp(), 1775595600);
  EXPECT_EQ(GenesisBlockHash(), kDefaultHash);
  // The built-in default is the genesis of the first network phase.
  EXPECT_EQ(kDefaultGenesisTimestamp, config::PhaseTable().front().genesis_timestamp);

  const Block g = CreateGenesisBlock();
  EXPECT_EQ(g.hash, kDefaultHash);
  EXPECT_TRUE(g.IsValid());
  EXPECT_EQ(g.hash, util::Sha256Hex("01775595600" + std::string(64, '0') + "0" +
                                    std::string(kEmptyMerkleRoot) + "1genesis"));
  auto json = EncodeBlock(g);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(
      *json,
      R"({"index":0,"timestamp":1775595600,"prev_hash":")" + std::string(64, '0') +
          R"(","hash":")" + kDefaultHash +
          R"(","nonce":0,"difficulty":1,"miner_name":"genesis",)"
          R"("miner_address":"genesis","validators":[],"transactions":[],)"
          R"("merkle_root":"2e1cfa82b035c26cbbbdae632cea070514eb8b773f616aaeaf668e2f0be8f10d",)"
          R"("state_hash":"","size":0,"mine_time":0,"pow_retries":0})");
}

TEST_F(GenesisTest, SetTimestampPrintsAndSwitches) {
  struct Case {
    int64_t ts;
    std::string line;
  };
  const Case cases[] = {
      {1777212600, "[Genesis] Timestamp=1777212600 Hash=" +
                       GenesisBlockFor(1777212600).hash.substr(0, 16) + "\n"},
      {-1, "[Genesis] Timestamp=-1 Hash=" + GenesisBlockFor(-1).hash.substr(0, 16) + "\n"},
      {1775595600, "[Genesis] Timestamp=1775595600 Hash=3f0a09f3b6039b56\n"},
  };
  for (const Case& c : cases) {
    util::ScopedConsoleCapture out;
    SetGenesisTimestamp(c.ts);
    EXPECT_EQ(out.text(), c.line);
    EXPECT_EQ(GenesisTimestamp(), c.ts);
    EXPECT_EQ(GenesisBlockHash(), GenesisBlockFor(c.ts).hash);
    EXPECT_EQ(CreateGenesisBlock().timestamp, c.ts);
  }
  EXPECT_NE(GenesisBlockFor(1777212600).hash, kDefaultHash);
}

TEST_F(GenesisTest, ReadersSeeWholeValuesDuringReset) {
  util::ScopedConsoleCapture quiet;
  const std::string other = GenesisBlockFor(1777543200).hash;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string h = GenesisBlockHash();
        if (h != kDefaultHash && h != other) bad.fetch_add(1);
        const Block g = CreateGenesisBlock();
        if (!g.IsValid()) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    SetGenesisTimestamp(i % 2 == 0 ? 1777543200 : kDefaultGenesisTimestamp);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zovuduv::core
