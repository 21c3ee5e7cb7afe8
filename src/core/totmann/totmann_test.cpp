#include "core/totmann/totmann.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <string>

#include "util/json.h"

namespace zovuduv::core {
namespace {

const std::string kHex40 = "0123456789abcdef0123456789abcdef01234567";

constexpr int64_t kDec14At18 = 1'797'271'200;  // 2026-12-14 18:00:00 UTC

TEST(TotmannBeneficiaryTest, ZideAndLowerCaseHex) {
  struct Case {
    std::string address;
    bool valid;
  };
  const Case cases[] = {
      {"zide" + kHex40, true},
      {"  zide" + kHex40 + "\n", true},
      {"zide" + kHex40 + "8", true},  // 41 digits
      {"zide" + kHex40.substr(0, 39), false},
      {"zide0123456789Abcdef0123456789abcdef01234567", false},
      {"Zide" + kHex40, false},
      {"zide" + kHex40.substr(0, 39) + "g", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ValidTotmannBeneficiary(c.address), c.valid);
  }
}

TEST(TotmannWindowTest, FiresOnlyOnceBothWindowsHavePassed) {
  struct Case {
    uint64_t armed;
    uint64_t ping;
    uint64_t height;
    bool fires;
  };
  const Case cases[] = {
      {1000, 1000, 1'052'199, false},
      {1000, 1000, 1'052'200, true},
      {1000, 500'000, 1'052'200, false},  // a heartbeat moves the deadline
      {1000, 500'000, 1'551'199, false},
      {1000, 500'000, 1'551'200, true},
      {1000, 1000, 0, false},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    EXPECT_EQ(TotmannCanFire({"zide" + kHex40, c.armed, c.ping}, c.height), c.fires);
  }
  EXPECT_FALSE(TotmannCanFire({"", 0, 0}, 5'000'000)) << "an inactive switch never fires";
  EXPECT_EQ(kTotmannInactivityBlocks, 1'051'200u);
  EXPECT_EQ(kTotmannArmBlocks, 1'051'200u);
  EXPECT_EQ(kTotmannWarnBlocks, 86'400u);
}

TEST(TotmannInfoTest, CountsAndFlagsAtTheTip) {
  const TotmannState armed_at_1000{"zide" + kHex40, 1000, 1000};
  // Armed long ago, pinged so that the deadline is 86,400 blocks away.
  const TotmannState warned{"zide" + kHex40, 0, 2'000'000 - kTotmannInactivityBlocks + 86'400};
  struct Case {
    std::string name;
    const TotmannState* state;
    uint64_t block_count;
    uint64_t to_earliest;
    uint64_t to_deadline;
    bool warning;
    bool claim;
  };
  const Case cases[] = {
      {"claim possible", &armed_at_1000, 1'052'201, 0, 0, false, true},
      {"neither window passed", &armed_at_1000, 1'000'001, 52'200, 52'200, false, false},
      {"deadline 86,400 ahead", &warned, 2'000'001, 0, 86'400, true, false},
      {"deadline 86,401 ahead", &warned, 2'000'000, 0, 86'401, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TotmannInfo info = ComputeTotmannInfo(c.state, c.block_count);
    EXPECT_TRUE(info.enabled);
    EXPECT_EQ(info.tip_block, c.block_count - 1);
    EXPECT_EQ(info.blocks_to_earliest_claim, c.to_earliest);
    EXPECT_EQ(info.blocks_to_deadline, c.to_deadline);
    EXPECT_EQ(info.in_warning_window, c.warning);
    EXPECT_EQ(info.claim_possible_now, c.claim);
  }

  EXPECT_EQ(ComputeTotmannInfo(nullptr, 0), TotmannInfo{});
  const TotmannInfo none = ComputeTotmannInfo(nullptr, 10);
  EXPECT_EQ(none.ToJSON(),
            "{\"enabled\":false,\"armed_block\":0,\"last_ping_block\":0,\"tip_block\":9,"
            "\"blocks_to_earliest_claim\":0,\"blocks_to_deadline\":0,\"in_warning_window\":false,"
            "\"claim_possible_now\":false,\"inactivity_blocks\":1051200,\"arm_blocks\":1051200,"
            "\"warn_blocks\":86400}");
  EXPECT_TRUE(ComputeTotmannInfo(&armed_at_1000, 1'052'201)
                  .ToJSON()
                  .starts_with("{\"enabled\":true,\"beneficiary\":\"zide" + kHex40 +
                               "\",\"armed_block\":1000,"));
}

TEST(TotmannPayloadTest, AutoPayoutPayloadIsExactAndParsesBack) {
  const std::string owner = "zide" + kHex40;
  const std::string payload = FormatTotmannAutoPayoutPayload("  " + owner + " ");
  EXPECT_EQ(payload, "{\"owner\":\"" + owner + "\",\"m\":\"TOTMANN_AUTO_V1\"}");
  util::Result<std::string> back = ParseTotmannAutoPayoutPayload(payload);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, owner);

  struct Case {
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {" \n ", "totmann_auto_payout: leeres Data"},
      {"{\"owner\":", "totmann_auto_payout: json: "},
      {"{\"owner\":7,\"m\":\"TOTMANN_AUTO_V1\"}", "totmann_auto_payout: json: cannot unmarshal"},
      {"{\"owner\":\"zide1\",\"m\":\"TOTMANN_AUTO_V2\"}",
       "totmann_auto_payout: ungueltiger Marker"},
      {"{\"owner\":\"zide1\"}", "totmann_auto_payout: ungueltiger Marker"},
      {"{\"owner\":\"  \",\"m\":\"TOTMANN_AUTO_V1\"}", "totmann_auto_payout: owner fehlt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    util::Result<std::string> r = ParseTotmannAutoPayoutPayload(c.data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
  }
}

TEST(TotmannPayloadTest, ConfigurePayload) {
  util::Result<TotmannConfigurePayload> p =
      ParseTotmannConfigurePayload("{\"enabled\":true,\"beneficiary\":\"zide" + kHex40 + "\"}");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->enabled);
  EXPECT_EQ(p->beneficiary, "zide" + kHex40);
  EXPECT_EQ((TotmannConfigurePayload{false, ""}).ToJSON(), "{\"enabled\":false}");
  EXPECT_EQ(ParseTotmannConfigurePayload(p->ToJSON()).value(), *p);

  EXPECT_EQ(ParseTotmannConfigurePayload("  ").error().message(),
            "totmann_configure: fehlendes Data-JSON");
  EXPECT_EQ(ParseTotmannConfigurePayload("{\"enabled\":1}").error().message().substr(0, 25),
            "totmann_configure: json: ");
  EXPECT_EQ(ParseTotmannConfigurePayload("[").error().message().substr(0, 25),
            "totmann_configure: json: ");
}

TEST(TotmannSweepTest, DueOncePerUtcDayFromSixPm) {
  struct Case {
    std::string name;
    int64_t t;
    std::string last_day;
    bool due;
  };
  const Case cases[] = {
      {"17:59:59", kDec14At18 - 1, "", false},
      {"18:00:00", kDec14At18, "", true},
      {"20:00 after the day's sweep", kDec14At18 + 2 * 3600, "2026-12-14", false},
      {"23:59:59 after the day's sweep", kDec14At18 + 6 * 3600 - 1, "2026-12-14", false},
      {"next day 17:00", kDec14At18 + 23 * 3600, "2026-12-14", false},
      {"next day 18:00", kDec14At18 + 24 * 3600, "2026-12-14", true},
      {"time 0", 0, "", false},
      {"negative time at 18:00 UTC", -6 * 3600, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TotmannAutoSweepDue(c.t, c.last_day), c.due);
  }
}

TEST(TotmannSweepTest, PayoutKeepsBackTheFeeAmountAndIsUnsigned) {
  struct Case {
    uint64_t balance;
    uint64_t amount;
  };
  const Case cases[] = {{0, 0}, {100'000, 0}, {100'001, 1}, {5'000'000'000, 4'999'900'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.balance);
    EXPECT_EQ(TotmannAutoPayoutAmount(c.balance), c.amount);
  }

  const std::string owner = "zide" + kHex40;
  const TotmannState s{"zidebeneficiary", 3, 4};
  const Transaction tx = NewTotmannAutoPayout(owner, s, 250'000, kDec14At18);
  EXPECT_EQ(tx.type, "totmann_auto_payout");
  EXPECT_EQ(tx.from, "");
  EXPECT_EQ(tx.to, "zidebeneficiary");
  EXPECT_EQ(tx.amount, 150'000u);
  EXPECT_EQ(tx.fee, 0u);
  EXPECT_EQ(tx.nonce, 0u);
  EXPECT_EQ(tx.timestamp, kDec14At18);
  EXPECT_EQ(tx.data, FormatTotmannAutoPayoutPayload(owner));
  EXPECT_EQ(tx.signature, "");
  EXPECT_EQ(tx.public_key, "");
  EXPECT_EQ(tx.hash, tx.CalculateHash());
  EXPECT_TRUE(tx.Verify().ok());
}

TEST(TotmannStateTest, JsonRoundTrip) {
  const TotmannState s{"zide" + kHex40, 12, 34};
  std::string out;
  util::json::Writer w(&out);
  s.WriteJson(&w);
  EXPECT_EQ(out,
            "{\"beneficiary\":\"zide" + kHex40 + "\",\"armed_block\":12,\"last_ping_block\":34}");
  util::Result<boost::json::object> o = util::json::ParseObject(out);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(TotmannStateFromJson(*o).value(), s);
}

}  // namespace
}  // namespace zovuduv::core
