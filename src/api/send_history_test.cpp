/*
 * Checks the send history through its public methods, the JSON file it writes and the warnings it
 * logs. The fixture tests run without a chain on a fake clock, so creation times and ages are
 * exact; the last test adds a real chain with its pool. A second LocalTxHistory over the same
 * folder acts as a restart, and a log mark taken beforehand separates a test's own log lines from
 * earlier ones in the shared global logger.
 */
#include "api/send_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "api/wallet_send.h"
#include "core/wallet/test_wallets.h"
#include "logging/logger.h"
#include "node/instance/test_block_maker.h"
#include "testsupport/temp_dir.h"
#include "util/clock.h"
#include "util/file.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Log lines newer than the mark that contain `text`.
int CountLogsSince(const logging::EntryPtr& mark, std::string_view text) {
  int n = 0;
  for (const auto& e : logging::GlobalLogger().GetRecentLogs(1000)) {
    // Relies on the logger answering newest first and compares pointers, not texts, so an equal
    // older message cannot end the loop early. A null mark never matches, and then all fetched
    // lines count.
    if (e == mark) break;
    n += e->message.find(text) != std::string::npos;
  }
  return n;
}
// Null when nothing has been logged yet, which CountLogsSince handles. Take the mark before the
// call whose messages are to be counted.
logging::EntryPtr LogMark() {
  auto newest = logging::GlobalLogger().GetRecentLogs(1);
  return newest.empty() ? nullptr : newest.front();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
// returns an empty array, so the callers' size assertions stop the test before they index into it.
json::array FileEntries(const std::string& path) {
  auto text = util::ReadFile(path);
  EXPECT_TRUE(text.ok());
  auto v = util::json::Parse(text.ok() ? *text : "");
  EXPECT_TRUE(v.ok() && v->is_array()) << (text.ok() ? *text : "");
  return v.ok() && v->is_array() ? v->get_array() : json::array();
}

// Leaves `created_at` at 0, so Record stamps it from the fake clock.
LocalTxHistoryEntry Submitted(std::string hash, std::string from, std::string to) {
  LocalTxHistoryEntry e;
  e.tx_hash = std::move(hash);
  e.status = "pending";
  e.from = std::move(from);
  e.to = std::move(to);
  e.mode = "full";
  return e;
}

class SendHistoryTest : public ::testing::Test {
 protected:
  std::string File() const { return dir_.File(std::string(kLocalTxHistoryFile)); }

  // The order of these members matters: `history_` is built from the folder and the clock, so both
  // must be declared before it, and they are destroyed after it.
  testsupport::TempDir dir_{"send-history"};
  util::FakeClock clock_{util::WallTime(std::chrono::seconds(1'700'000'000))};
  LocalTxHistory history_{dir_.path(), &clock_};
};

TEST_F(SendHistoryTest, HundredAndFirstEntryDropsTheOldestAndTheFileIsPrivate) {
  // Counts from 0 to 100, which makes 101 entries; "fehler 0" is the one pushed out. All carry the
  // same second, so the order checked below comes from insertion alone.
  for (int i = 0; i <= 100; ++i) {
    history_.RecordFailure("node", "alpha", "", "zide1", 1, "full", "fehler " + std::to_string(i));
  }
  const std::vector<LocalTxHistoryEntry> all = history_.Get(0, "", nullptr);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().error, "fehler 100");
  EXPECT_EQ(all.back().error, "fehler 1");
  EXPECT_EQ(FileEntries(File()).size(), 100u);
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SendHistoryTest, SameHashKeepsOneEntryInItsPlaceWithTheFirstCreationTime) {
  const int64_t t0 = clock_.UnixSeconds();
  history_.Record(Submitted("h1", "zidea", "zideb"));
  clock_.Advance(3s);
  history_.Record(Submitted("h2", "zidea", "zideb"));
  clock_.Advance(3s);
  // Timeline: h1 at t0, h2 at t0 + 3, h1 again at t0 + 6 with another receiver. The two failures
  // then go in front, which puts h2 at index 2 and h1 at index 3 in the file.
  LocalTxHistoryEntry again = Submitted("h1", "zidea", "zidec");
  history_.Record(again);
  // Two failures alike are two entries: a failure has no hash.
  history_.RecordFailure("node", "a", "", "zideb", 1, "full", "x");
  history_.RecordFailure("node", "a", "", "zideb", 1, "full", "x");
  const json::array file = FileEntries(File());
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[3].at("tx_hash").as_string(), "h1");
  EXPECT_EQ(file[3].at("to").as_string(), "zidec");
  EXPECT_EQ(file[3].at("created_at").to_number<int64_t>(), t0);
  EXPECT_EQ(file[3].at("updated_at").to_number<int64_t>(), t0 + 6);
  EXPECT_EQ(file[2].at("tx_hash").as_string(), "h2");
  // Reading sorts the answer by creation time; the failures are newest.
  const std::vector<LocalTxHistoryEntry> read = history_.Get(0, "", nullptr);
  ASSERT_EQ(read.size(), 4u);
  // h1 was updated last but still comes after h2, because the sort uses t0 against t0 + 3 and not
  // the update time.
  EXPECT_EQ(read[2].tx_hash, "h2");
  EXPECT_EQ(read[3].tx_hash, "h1");
}

TEST_F(SendHistoryTest, AddressFilterIgnoresCaseAndLeavesTheListAlone) {
  history_.Record(Submitted("h1", "zideaa", "zidebb"));
  history_.Record(Submitted("h2", "zidecc", "zidedd"));
  history_.Record(Submitted("h3", "zidebb", "zideee"));
  // The clock stands still, so all three entries share one second; h3 before h1 shows that ties
  // keep the list order. h3 matches by sender, h1 by receiver.
  const std::vector<LocalTxHistoryEntry> b = history_.Get(10, "ZIDEBB", nullptr);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].tx_hash, "h3");
  EXPECT_EQ(b[1].tx_hash, "h1");
  EXPECT_TRUE(history_.Get(10, "zideff", nullptr).empty());
  EXPECT_EQ(history_.Get(2, "", nullptr).size(), 2u);
  // All three are still there, so neither the filter nor the limit of the earlier reads cut the
  // stored list.
  EXPECT_EQ(history_.Get(0, "", nullptr).size(), 3u);
}

TEST_F(SendHistoryTest, BrokenFileIsReportedOnceAndReplaced) {
  ASSERT_TRUE(util::WriteFileAtomic(File(), "{kaputt").ok());
  // Taken before the first Get, because that call loads the file and logs the warning.
  const logging::EntryPtr mark = LogMark();
  LocalTxHistory h(dir_.path(), &clock_);
  EXPECT_TRUE(h.Get(10, "", nullptr).empty());
  // The first Get has already saved an empty list over the broken file; this second one must add
  // no further warning.
  EXPECT_TRUE(h.Get(10, "", nullptr).empty());
  h.RecordFailure("node", "a", "", "zideb", 1, "full", "x");
  EXPECT_EQ(CountLogsSince(mark, "Lokale TX-History konnte nicht gelesen werden"), 1);
  const json::array file = FileEntries(File());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].at("status").as_string(), "failed");
  EXPECT_EQ(file[0].at("error").as_string(), "x");
  EXPECT_FALSE(file[0].as_object().contains("block_index"));
}

TEST_F(SendHistoryTest, StoredEntriesSurviveARestart) {
  history_.Record(Submitted("h1", "zidea", "zideb"));
  // `history_` is still alive here, which shows that Record has written the file by the time it
  // returns and needs no destructor to flush it.
  LocalTxHistory again(dir_.path(), &clock_);
  const std::vector<LocalTxHistoryEntry> read = again.Get(0, "", nullptr);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].tx_hash, "h1");
}

TEST(SendHistoryMemoryTest, WithoutDataFolderNothingIsWritten) {
  util::FakeClock clock;
  const logging::EntryPtr mark = LogMark();
  LocalTxHistory h("", &clock);
  h.RecordFailure("node", "a", "", "zideb", 1, "full", "x");
  EXPECT_EQ(h.Get(0, "", nullptr).size(), 1u);
  // All load and save warnings begin with this text, so a count of 0 covers both directions.
  EXPECT_EQ(CountLogsSince(mark, "Lokale TX-History"), 0);
}

// The refresh against a real chain and its pool: carried, pooled, lost and failed entries.
TEST(SendHistoryRefreshTest, StatusFollowsTheChainAndThePool) {
  testsupport::TempDir dir{"send-history-chain"};
  node::testing::TestBlockMaker maker(dir.File("maker"));
  const core::Wallet& miner = node::testing::TestBlockMaker::MinerWallet();
  const std::string other = core::testing::TestWallet(1).address();
  maker.Extend(2);
  const core::Transaction carried = maker.Transfer(miner, other, 1000, 100'000);
  // Must come before GetNextNonce below, so that the pooled transfer gets the nonce following the
  // one `carried` uses.
  const core::Block block = maker.Next({carried});
  // A pooled transfer, stamped at the chain clock's now so the pool takes it.
  core::Transaction pooled =
      BuildTransfer(miner.address(), other, 2000, 100'000, node::testing::kMakerNow,
                    maker.chain().GetNextNonce(miner.address()));
  ASSERT_TRUE(miner.SignTransaction(&pooled).ok());
  ASSERT_TRUE(maker.chain().Pool().AddTransaction(pooled));

  util::FakeClock clock{util::WallTime(std::chrono::seconds(1'700'000'000))};
  LocalTxHistory h(dir.path(), &clock);
  h.RecordSubmitted(carried, "node", "alpha", "full");
  h.RecordSubmitted(pooled, "node", "alpha", "full");
  // A hash of 64 times 'f' is in neither the chain nor the pool, so only its age decides the
  // status.
  LocalTxHistoryEntry lost = Submitted(std::string(64, 'f'), miner.address(), other);
  h.Record(lost);
  // Received by the miner's address, but sent by another: not in the other's own history.
  LocalTxHistoryEntry foreign = Submitted(carried.hash, "zide" + std::string(40, '1'), other);
  h.RecordFailure("node", "alpha", miner.address(), other, 1, "full", "x");

  // Each call runs a full Get, which refreshes and saves every entry at the clock's current time;
  // the calls and clock steps below therefore depend on their order. An unknown hash gives an
  // empty entry, whose status matches none of the expected ones.
  auto status_of = [&](const std::string& hash) {
    for (const LocalTxHistoryEntry& e : h.Get(0, "", &maker.chain())) {
      if (e.tx_hash == hash) return e;
    }
    return LocalTxHistoryEntry{};
  };
  clock.Advance(600s);
  const LocalTxHistoryEntry done = status_of(carried.hash);
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.block_index, block.index);
  EXPECT_EQ(done.block_hash, block.hash);
  EXPECT_EQ(done.direction, "out");
  EXPECT_EQ(status_of(pooled.hash).status, "pending");
  EXPECT_EQ(status_of(lost.tx_hash).status, "pending");  // exactly 600 s: not yet
  clock.Advance(1s);
  EXPECT_EQ(status_of(lost.tx_hash).status, "unknown");
  // This entry is 601 s old as well, but the pool hit returns before the age test.
  EXPECT_EQ(status_of(pooled.hash).status, "pending");
  // `foreign` is never recorded, since its hash would replace the entry of `carried`. It is dated
  // now so that age cannot change it; staying pending shows that the chain hit was rejected
  // because of its sender.
  foreign.created_at = clock.UnixSeconds();
  EXPECT_EQ(LocalTxHistory::Refresh(maker.chain(), {}, foreign, clock.UnixSeconds()).status,
            "pending");
  // The refreshed fields went back into the file; the failure stays as it was.
  const json::array file = FileEntries(dir.File(std::string(kLocalTxHistoryFile)));
  // New entries go to the front, so the file holds the failure, the lost, the pooled and the
  // carried entry, in that order.
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[0].at("status").as_string(), "failed");
  EXPECT_EQ(file[1].at("status").as_string(), "unknown");
  EXPECT_EQ(file[3].at("status").as_string(), "done");
  EXPECT_EQ(file[3].at("block_index").to_number<uint64_t>(), block.index);
}

}  // namespace
}  // namespace zovuduv::api
