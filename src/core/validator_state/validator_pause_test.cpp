/*
 * Checks the pause rules from the parser through single transactions to whole blocks, then the
 * JSON form of both payload kinds. Most pause cases build a transaction around a JSON text, apply
 * it to local maps and compare the maps as a whole, so a stray entry fails as well as a wrong
 * height. The emergency cases encode and parse without any maps.
 */
#include "core/validator_state/validator_pause.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace zovuduv::core {
namespace {

using ::testing::StartsWith;

// The type parameter lets a test send a valid pause payload under another transaction type. The
// hash is computed last, once the other fields are set.
Transaction PauseTx(std::string data, std::string_view type = kTxValidatorPause) {
  Transaction tx;
  tx.type = std::string(type);
  tx.from = "zide-sender";
  tx.data = std::move(data);
  tx.hash = tx.CalculateHash();
  return tx;
}

using util::ErrorText;

TEST(ValidatorPauseTest, ParserChecksInOrder) {
  // The expected text "ok" stands for a successful parse. The pair 721 and 720 pins the limit as
  // inclusive.
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {"", "leeres Data-Feld"},
      {R"({"action":"start"})", "node_name fehlt"},
      {R"({"node_name":"","action":"Start"})", "node_name fehlt"},
      {R"({"node_name":"n","action":"Start"})", "action muss start oder clear sein"},
      {R"({"node_name":"n","action":"stop"})", "action muss start oder clear sein"},
      {R"({"node_name":"n"})", "action muss start oder clear sein"},
      {R"({"node_name":"n","action":"start","duration_blocks":721})",
       "duration_blocks > max (720)"},
      {R"({"node_name":"n","action":"start","duration_blocks":720})", "ok"},
      {R"({"node_name":"n","action":"clear","duration_blocks":5000})", "ok"},
      {R"({"node_name":"n","action":"start","reason":"binary_update"})", "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorText(ParseValidatorPauseData(c.data)), c.want) << c.data;

  // Text that is not the record: the decoder's own error, unwrapped.
  for (const char* bad : {"{", "[]", R"({"node_name":"n","duration_blocks":-1})"}) {
    const auto r = ParseValidatorPauseData(bad);
    // Stops the test here on success, since the next line reads the error.
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().message(), StartsWith("json: ")) << bad;
  }
}

TEST(ValidatorPauseTest, StartAndClearKeepBothMaps) {
  struct Case {
    std::string data;
    uint64_t end;
    uint64_t first_paused, last_paused;
  };
  // All cases start in block 1000, so the first paused height is 1001 throughout; a duration of 1
  // makes the first and last paused heights the same.
  const Case cases[] = {
      {R"({"node_name":"n","action":"start"})", 18446744073709551615u, 1001, 18446744073709551615u},
      {R"({"node_name":"n","action":"start","duration_blocks":720})", 1720, 1001, 1720},
      {R"({"node_name":"n","action":"start","duration_blocks":1})", 1001, 1001, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    PauseMap start, end;
    ASSERT_TRUE(ApplyValidatorPauseFromTx(1000, PauseTx(c.data), &start, &end).ok());
    EXPECT_EQ(start, (PauseMap{{"n", 1000}}));
    EXPECT_EQ(end, (PauseMap{{"n", c.end}}));
    EXPECT_FALSE(IsPausedAt(start, end, "n", 1000)) << "the carrying block is not covered";
    EXPECT_TRUE(IsPausedAt(start, end, "n", c.first_paused));
    EXPECT_TRUE(IsPausedAt(start, end, "n", c.last_paused));
    // For a pause without end, last_paused + 1 would wrap to 0, a height that is never paused, so
    // the check would prove nothing.
    if (c.last_paused != kPauseForever) {
      EXPECT_FALSE(IsPausedAt(start, end, "n", c.last_paused + 1));
    }
    EXPECT_FALSE(IsPausedAt(start, end, "other", c.first_paused));

    // In the one-block case the pause ran out at 1001, yet its entries are still there at 1500:
    // only a clear removes them.
    ASSERT_TRUE(ApplyValidatorPauseFromTx(1500, PauseTx(R"({"node_name":"n","action":"clear"})"),
                                          &start, &end)
                    .ok());
    EXPECT_TRUE(start.empty());
    EXPECT_TRUE(end.empty());
    EXPECT_FALSE(IsPausedAt(start, end, "n", c.first_paused));
  }
}

TEST(ValidatorPauseTest, OtherKindsAndBadPayloadsChangeNothing) {
  PauseMap start{{"n", 10}}, end{{"n", 20}};
  const PauseMap start0 = start, end0 = end;
  // The payload would remove "n" if the transaction type were ignored, so unchanged maps show that
  // the type is tested first.
  EXPECT_TRUE(ApplyValidatorPauseFromTx(
                  50, PauseTx(R"({"node_name":"n","action":"clear"})", kTxTransfer), &start, &end)
                  .ok());
  // The capital C must be refused, because actions are compared exactly.
  const util::Result<> bad =
      ApplyValidatorPauseFromTx(50, PauseTx(R"({"node_name":"n","action":"Clear"})"), &start, &end);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "action muss start oder clear sein");
  EXPECT_TRUE(
      ApplyValidatorPauseFromTx(50, PauseTx(R"({"node_name":"x","action":"clear"})"), &start, &end)
          .ok())
      << "clearing a name without a pause";
  EXPECT_EQ(start, start0);
  EXPECT_EQ(end, end0);

  // The earlier end of 20 has no influence: the new end is 60 + 5 = 65.
  ASSERT_TRUE(
      ApplyValidatorPauseFromTx(
          60, PauseTx(R"({"node_name":"n","action":"start","duration_blocks":5})"), &start, &end)
          .ok());
  EXPECT_EQ(start.at("n"), 60u) << "a new start replaces the running pause";
  EXPECT_EQ(end.at("n"), 65u);
}

TEST(ValidatorPauseTest, BlocksApplyAtTheirIndexInOrder) {
  Block block;
  block.index = 300;
  // Traced in order: "a" gets 300 and 310, "b" is refused because 999 exceeds 720, "c" loses its
  // preset entries, "a" is overwritten with 300 and 320, and "d" is ignored for its type. Only "a"
  // remains.
  block.transactions = {
      PauseTx(R"({"node_name":"a","action":"start","duration_blocks":10})"),
      PauseTx(R"({"node_name":"b","action":"start","duration_blocks":999})"),  // refused
      PauseTx(R"({"node_name":"c","action":"clear"})"),
      PauseTx(R"({"node_name":"a","action":"start","duration_blocks":20})"),
      PauseTx(R"({"node_name":"d","action":"start"})", kTxTransfer),
  };
  // "c" is paused beforehand so that its clear has something to remove, and so that the refused
  // "b" just before it is shown not to stop the block.
  PauseMap start{{"c", 7}}, end{{"c", 9}};
  ApplyValidatorPauseFromBlock(&block, &start, &end);
  EXPECT_EQ(start, (PauseMap{{"a", 300}}));
  EXPECT_EQ(end, (PauseMap{{"a", 320}}));
  ApplyValidatorPauseFromBlock(nullptr, &start, &end);
  EXPECT_EQ(start.size(), 1u);
}

TEST(ValidatorPauseTest, JsonLeavesOutZeroDurationAndEmptyReason) {
  const ValidatorPauseData d{"n", "start", 0, ""};
  EXPECT_EQ(d.ToJSON(), R"({"node_name":"n","action":"start"})");
  const ValidatorPauseData full{"n", "start", 30, "binary_update"};
  EXPECT_EQ(full.ToJSON(),
            R"({"node_name":"n","action":"start","duration_blocks":30,"reason":"binary_update"})");
  // Comparing whole structs covers all four fields, including the two optional keys.
  EXPECT_EQ(*ParseValidatorPauseData(full.ToJSON()), full);
}

TEST(EmergencyPayloadTest, AllFiveKeysAlwaysAndNothingChecked) {
  // Unlike the pause payload, zero numbers and empty strings are written out.
  EXPECT_EQ(*Encode(EmergencyPayload{}),
            R"({"target_name":"","target_address":"","reason":"","healthy_at_trigger":0,)"
            R"("stuck_seconds_at_trigger":0})");
  const EmergencyPayload p{"node-2", "zide0123", "stuck", 1, 185};
  EXPECT_EQ(*ParseEmergencyUnbanData(*Encode(p)), p);
  EXPECT_EQ(*ParseEmergencyPromoteData(*Encode(p)), p);

  // The three absent keys and the empty address are accepted: parsing does not enforce required
  // fields.
  const auto empty_target =
      ParseEmergencyUnbanData(R"({"target_name":"node-2","target_address":""})");
  ASSERT_TRUE(empty_target.ok());
  EXPECT_EQ(empty_target->target_address, "");
  EXPECT_EQ(empty_target->target_name, "node-2");
  // A string in an integer field is a decoding error, not a silent 0.
  EXPECT_FALSE(ParseEmergencyPromoteData(R"({"healthy_at_trigger":"two"})").ok());
  EXPECT_FALSE(ParseEmergencyUnbanData("").ok());
}

}  // namespace
}  // namespace zovuduv::core
