/*
 * Checks the proposal format and the voting rules that act on it. The ProposalTest cases pin exact
 * bytes, hashes and signatures, so a change in the JSON writer or the hash input shows up here.
 * The UpdateManagerTest cases feed signed proposals and made-up block heights to a manager and
 * read the outcome through its getters. Votes and expiry depend on block heights; the fake clock
 * only stamps the history.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/update/proposal.h"
#include "core/update/test_proposals.h"
#include "core/update/update_manager.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "util/hex.h"
#include "util/sha256.h"

namespace zovuduv::core {
namespace {

using testing::kTestFounderSeed;
using testing::SignedProposal;
using testing::TestFounderKey;

// Left unsigned, so a test can alter fields before signing. The notes hold characters that the
// JSON writer escapes.
UpdateProposal Example() {
  UpdateProposal p;
  p.version = "0.31.0";
  p.release_notes = "Fix <a> & b";
  p.binary_hashes = StringMap{{"linux-amd64", util::Sha256Hex("x")}};
  p.proposed_at = {1767323045, 500'000'000, 0};  // 2026-01-02T03:04:05.5Z
  p.proposed_at_block = 1000;
  return p;
}

// Ed25519 signatures are deterministic, so the same seed and hash give the same signature on each
// run and it can be compared with a literal.
TEST(ProposalTest, CanonicalBytesHashAndSignatureAreFixed) {
  UpdateProposal p = Example();
  EXPECT_EQ(
      p.CanonicalJson(),
      R"({"version":"0.31.0","release_notes":"Fix \u003ca\u003e \u0026 b","is_hard_fork":false,)"
      R"("binary_hashes":{"linux-amd64":"2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"},)"
      R"("proposed_at":"2026-01-02T03:04:05.5Z","proposed_at_block":1000,"founder_signature":""})");
  EXPECT_EQ(p.ProposalHash(), "f15bcf4fa37092d7573a938bb5942ddfe50a96286b6a92d92d0ef48132758fac");
  EXPECT_EQ(util::HexEncode(TestFounderKey().raw()),
            "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");
  ASSERT_TRUE(p.Sign(kTestFounderSeed).ok());
  EXPECT_EQ(p.founder_signature,
            "7faf13a841956294acd91d83a83d0ae6e9996eca936aa7593daa761b76e0a8ca"
            "b8f0458c59b3bf523a2c90ab5d585128f19eaa61aa992c0637943d10667f3b0b");
  // The signature stays out of the hash.
  EXPECT_EQ(p.ProposalHash(), "f15bcf4fa37092d7573a938bb5942ddfe50a96286b6a92d92d0ef48132758fac");
  EXPECT_TRUE(p.Verify(TestFounderKey()).ok());
  // Through the stored form and back, unknown members dropped.
  std::string stored = p.ToJson(2);
  // Position 1 is just after the opening brace, so the text stays valid JSON with one more member.
  stored.insert(1, "\"extra\":1,");
  auto back = ProposalFromJson(stored);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ProposalHash(), p.ProposalHash());
  EXPECT_TRUE(back->Verify(TestFounderKey()).ok());
}

// Each of these presence rules changes the hashed bytes, and a reader that mixed up null and {}
// would break valid signatures.
TEST(ProposalTest, HashesAbsentAndEmptyMapsAndOptionalMembers) {
  UpdateProposal p = Example();
  p.binary_hashes.reset();
  EXPECT_NE(p.CanonicalJson().find(R"("binary_hashes":null)"), std::string::npos);
  p.binary_hashes = StringMap{};
  EXPECT_NE(p.CanonicalJson().find(R"("binary_hashes":{})"), std::string::npos);
  EXPECT_EQ(p.CanonicalJson().find("min_version"), std::string::npos);
  p.min_version = "0.30.0";
  p.activation_block = 7;
  p.download_urls = {{"linux-amd64", "http://h/x"}};
  // The searches below span neighbouring members, so they check order as well as presence.
  const std::string j = p.CanonicalJson();
  EXPECT_NE(j.find(R"("version":"0.31.0","min_version":"0.30.0","release_notes")"),
            std::string::npos);
  EXPECT_NE(j.find(R"("is_hard_fork":false,"activation_block":7,"binary_hashes")"),
            std::string::npos);
  EXPECT_NE(j.find(R"(},"download_urls":{"linux-amd64":"http://h/x"},"proposed_at")"),
            std::string::npos);
  // Null and {} read back as they were.
  auto back = ProposalFromJson(R"({"version":"1","binary_hashes":null})");
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->binary_hashes.has_value());
  back = ProposalFromJson(R"({"version":"1","binary_hashes":{}})");
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->binary_hashes.has_value());
  EXPECT_TRUE(back->binary_hashes->empty());
}

// Each case makes one change to a copy of a properly signed proposal, so a refusal can only come
// from that change.
TEST(ProposalTest, VerifyRefusesForgeries) {
  UpdateProposal signed_one = Example();
  ASSERT_TRUE(signed_one.Sign(kTestFounderSeed).ok());
  // A signature over the hex text of the hash rather than its bytes.
  UpdateProposal over_hex = Example();
  {
    // Signs directly with the key instead of through UpdateProposal::Sign. The key and the fields
    // are right, and only the message differs: 64 text characters in place of 32 bytes.
    auto key = p2p::PrivateKey::FromSeed(*util::HexDecode(kTestFounderSeed));
    const std::string hex = over_hex.ProposalHash();
    auto sig = key->Sign(std::span(reinterpret_cast<const uint8_t*>(hex.data()), hex.size()));
    over_hex.founder_signature = util::HexEncode(*sig);
  }
  // The length cases change the text by two digits, which keeps it decodable: 126 digits give 63
  // bytes and 130 give 65. In the last case the hash begins with 2, so writing 3 is a real change.
  struct Case {
    const char* name;
    std::function<void(UpdateProposal&)> change;
    std::string want;
  } cases[] = {
      {"changed note", [](UpdateProposal& p) { p.release_notes += "!"; },
       "Founder-Signatur ungültig"},
      {"63 bytes", [](UpdateProposal& p) { p.founder_signature.resize(126); },
       "Signatur hat falsche Laenge: 63"},
      {"65 bytes", [](UpdateProposal& p) { p.founder_signature += "00"; },
       "Signatur hat falsche Laenge: 65"},
      {"not hex", [](UpdateProposal& p) { p.founder_signature[0] = 'z'; },
       "ungültige Signatur (hex): "},
      {"over the hex text",
       [&](UpdateProposal& p) { p.founder_signature = over_hex.founder_signature; },
       "Founder-Signatur ungültig"},
      {"other hash", [](UpdateProposal& p) { (*p.binary_hashes)["linux-amd64"][0] = '3'; },
       "Founder-Signatur ungültig"},
  };
  for (const Case& c : cases) {
    UpdateProposal p = signed_one;
    c.change(p);
    util::Result<> r = p.Verify(TestFounderKey());
    ASSERT_FALSE(r.ok()) << c.name;
    // Compares only the start, because the hex error carries the decoder's own text after the
    // colon.
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << c.name;
  }
  // The built-in key is another key: a test-signed proposal is refused by it.
  EXPECT_FALSE(signed_one.Verify(BuiltInFounderPublicKey()).ok());
}

TEST(ProposalTest, SignAndFounderKeyTexts) {
  UpdateProposal p = Example();
  EXPECT_EQ(p.Sign("zz").error().message().rfind("ungültiger Private Key Seed: ", 0), 0u);
  EXPECT_EQ(p.Sign("0102").error().message(), "Private Key Seed hat falsche Laenge: 2");
  EXPECT_TRUE(ParseFounderPublicKey(kBuiltInFounderPublicKeyHex).ok());
  EXPECT_FALSE(ParseFounderPublicKey("abcd").ok());
  // Has the right length, so unlike abcd it reaches the digit check and fails there.
  EXPECT_FALSE(ParseFounderPublicKey(std::string(64, 'g')).ok());
}

TEST(ProposalTest, SafeVersionTexts) {
  // The accepted texts have one, two or three parts. The others are refused for a fourth part, an
  // empty part or a character that is neither digit nor dot.
  struct Case {
    const char* v;
    bool ok;
  } cases[] = {{"1", true},        {"0.31.0", true},   {"10.2", true},    {"1.2.3.4", false},
               {"../../x", false}, {"", false},        {"v1.2.3", false}, {"1..2", false},
               {"1.2.", false},    {"1.2.3\n", false}, {"1.2/3", false}};
  for (const Case& c : cases) EXPECT_EQ(IsSafeVersionText(c.v), c.ok) << c.v;
}

class UpdateManagerTest : public ::testing::Test {
 protected:
  // Declared before m_, which keeps a pointer to it: members are built in this order and destroyed
  // in reverse.
  util::FakeClock clock_;
  UpdateManager m_{TestFounderKey(), &clock_};
};

TEST_F(UpdateManagerTest, SubmissionRules) {
  UpdateProposal bad = SignedProposal("0.31.0");
  bad.release_notes = "changed";
  EXPECT_EQ(m_.SubmitProposal(bad).error().message(),
            "Proposal abgelehnt: Founder-Signatur ungültig");
  EXPECT_FALSE(m_.HasActiveProposal());

  ASSERT_TRUE(m_.SubmitProposal(SignedProposal("0.30.10")).ok());
  m_.StartSignaling(5);
  m_.RecordBlock(6, true);
  // The same proposal again keeps the counters.
  ASSERT_TRUE(m_.SubmitProposal(SignedProposal("0.30.10")).ok());
  // SignedProposal rebuilds the proposal from the same values, so the hash matches and the signal
  // from height 6 is still counted.
  EXPECT_EQ(m_.GetInfo().at("signaling").at("signal_count").as_uint64(), 1u);
  EXPECT_EQ(m_.Status(), "signaling");
  // Older refused.
  EXPECT_EQ(m_.SubmitProposal(SignedProposal("0.30.9")).error().message(),
            "Proposal-Version 0.30.9 ist aelter als aktives Proposal 0.30.10");
  // Same version, other hash: replaces, the old one archived as expired.
  ASSERT_TRUE(m_.SubmitProposal(SignedProposal("0.30.10", "other")).ok());
  // The status went back from signaling to proposed: signals for the old file don't carry over to
  // the new one.
  EXPECT_EQ(m_.Status(), "proposed");
  ASSERT_EQ(m_.History().size(), 1u);
  EXPECT_EQ(m_.History()[0].final_status, "expired");
  EXPECT_EQ(m_.History()[0].signal_count, 1u);
  EXPECT_EQ(m_.GetActiveProposal()->BinaryHash("linux-amd64"), util::Sha256Hex("other"));
}

TEST_F(UpdateManagerTest, SignallingPeriod) {
  struct Case {
    uint64_t signalling;
    const char* want;
  } cases[] = {{670, "locked_in"}, {669, "rejected"}, {1000, "locked_in"}, {0, "rejected"}};
  for (const Case& c : cases) {
    // A manager per case, so each history starts empty and holds one record after a rejection.
    UpdateManager m(TestFounderKey(), &clock_);
    ASSERT_TRUE(m.SubmitProposal(SignedProposal("0.31.0")).ok());
    m.StartSignaling(5000);
    // Heights 5001 to 6000 fill one period. The signals all come first, which makes no difference
    // because the share is tested only at the thousandth block.
    for (uint64_t i = 0; i < 1000; ++i) m.RecordBlock(5001 + i, i < c.signalling);
    if (std::string(c.want) == "rejected") {
      EXPECT_FALSE(m.HasActiveProposal()) << c.signalling;
      ASSERT_EQ(m.History().size(), 1u);
      EXPECT_EQ(m.History()[0].final_status, "rejected");
      EXPECT_EQ(m.History()[0].total_blocks, 1000u);
      ASSERT_TRUE(m.GetLatestProposal().has_value());
      EXPECT_EQ(m.GetLatestProposal()->version, "0.31.0");
    } else {
      EXPECT_EQ(m.Status(), c.want) << c.signalling;
      EXPECT_TRUE(m.IsUpdateLockedIn());
    }
  }
}

TEST_F(UpdateManagerTest, EachHeightCountsOncePerPeriod) {
  ASSERT_TRUE(m_.SubmitProposal(SignedProposal("0.31.0")).ok());
  m_.StartSignaling(5000);
  // Three local nodes hand the same 1000 blocks on: one period, not three.
  for (uint64_t i = 0; i < 1000; ++i) {
    // Counting calls would end the period at the 334th height, whose first call is number 1000.
    // The last two calls find the vote already locked in, and height 6000 is below activation at
    // 8000.
    for (int node = 0; node < 3; ++node) m_.RecordBlock(5001 + i, i < 700);
    if (i == 998) {
      EXPECT_EQ(m_.Status(), "signaling");
      EXPECT_EQ(m_.GetInfo().at("signaling").at("total_blocks").as_uint64(), 999u);
    }
  }
  EXPECT_EQ(m_.Status(), "locked_in");
}

TEST_F(UpdateManagerTest, ActivationAndExpiry) {
  // 7999 and 8000 sit on either side of activation. At 100000 the last case is also far past the
  // expiry height of 11000, yet stays locked in.
  struct Case {
    uint64_t start;
    uint64_t height;
    const char* want;
  } cases[] = {{5000, 7999, "locked_in"}, {5000, 8000, "active"}, {0, 100000, "locked_in"}};
  for (const Case& c : cases) {
    UpdateManager m(TestFounderKey(), &clock_);
    ASSERT_TRUE(m.SubmitProposal(SignedProposal("0.31.0")).ok());
    m.StartSignaling(c.start);
    // Ends at start plus 1000, well short of activation, so the single call below decides the
    // outcome.
    for (uint64_t i = 0; i < 1000; ++i) m.RecordBlock(c.start + 1 + i, true);
    ASSERT_EQ(m.Status(), "locked_in");
    m.RecordBlock(c.height, true);
    EXPECT_EQ(m.Status(), c.want) << c.start << " " << c.height;
  }
  // Expiry counts from proposed_at_block, strictly after the distance.
  ASSERT_TRUE(m_.SubmitProposal(SignedProposal("0.31.0", "x", 100)).ok());
  // 100 plus 10,000 is 10100, and the comparison is strict, so 10101 is the first height that
  // expires the proposal.
  m_.RecordBlock(10100, false);
  EXPECT_TRUE(m_.HasActiveProposal());
  m_.RecordBlock(10101, false);
  EXPECT_FALSE(m_.HasActiveProposal());
  EXPECT_EQ(m_.History().back().final_status, "expired");
}

TEST_F(UpdateManagerTest, InfoAndPersistence) {
  boost::json::object info = m_.GetInfo();
  EXPECT_FALSE(info.at("has_proposal").as_bool());
  EXPECT_FALSE(info.contains("proposal"));
  ASSERT_TRUE(m_.SubmitProposal(SignedProposal("0.31.0")).ok());
  info = m_.GetInfo();
  EXPECT_EQ(info.at("signaling").at("approval_percent").as_uint64(), 0u);
  // GetInfo lists min_version even when it is empty, unlike the stored JSON.
  EXPECT_EQ(info.at("proposal").at("min_version").as_string(), "");
  EXPECT_EQ(info.at("proposal").at("proposed_at").as_string(), "2026-01-02T03:04:05.5Z");

  testsupport::TempDir dir("update");
  const std::string sub = dir.File("d");
  m_.SaveProposal(sub);
  const std::string file = sub + "/update_proposal.json";
  ASSERT_TRUE(util::FileExists(file));
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644));
  UpdateManager loaded(TestFounderKey(), &clock_);
  // Loads first, because the manager with another key below deletes the file.
  loaded.LoadProposal(sub);
  EXPECT_EQ(loaded.GetActiveVersion(), "0.31.0");
  EXPECT_EQ(loaded.Status(), "proposed");
  // Another founder key refuses the file and deletes it.
  UpdateManager other(BuiltInFounderPublicKey(), &clock_);
  other.LoadProposal(sub);
  EXPECT_FALSE(other.HasActiveProposal());
  EXPECT_FALSE(util::FileExists(file));
  // A broken file changes nothing and stays.
  ASSERT_TRUE(util::WriteFileAtomic(file, "{not json").ok());
  // The manager still holds its proposal from the earlier load, so this shows that a failed parse
  // doesn't clear it.
  loaded.LoadProposal(sub);
  EXPECT_EQ(loaded.GetActiveVersion(), "0.31.0");
  EXPECT_TRUE(util::FileExists(file));
  // Saving without a proposal deletes the file.
  loaded.DismissProposal();
  // The file now holds the broken text; with no active proposal it is removed without being read.
  loaded.SaveProposal(sub);
  EXPECT_FALSE(util::FileExists(file));
}

}  // namespace
}  // namespace zovuduv::core
