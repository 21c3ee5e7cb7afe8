#include "core/state_hash/state_hash.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <functional>
#include <string>
#include <vector>

#include "util/hex.h"
#include "util/sha256.h"

namespace zovuduv::core {
namespace {

BondRecord Bond(std::string tx_hash, bool active, uint64_t amount = kMinBondZivi) {
  BondRecord b;
  b.bonder = "zidebonder";
  b.candidate = "zidecand";
  b.amount = amount;
  b.start_block = 1;
  b.tx_hash = std::move(tx_hash);
  b.active = active;
  return b;
}

// The worked example: balances zidea 7, zideB 3, zidec 0; nonce zideB 5; burned 100; pool 9;
// active bonds aa, aa, bb and an inactive cc; tokens t1 {zideB 0, zidea 2} and t2 {zidea 4}.
struct Example {
  LedgerState state;
  TokenManager tokens;

  Example() {
    state.balances = {{"zidea", 7}, {"zideB", 3}, {"zidec", 0}};
    state.nonces = {{"zideB", 5}};
    state.total_burned = 100;
    state.bodrr_pool_zivi = 9;
    state.bond_mgr.AddBond(Bond("bb", true));
    state.bond_mgr.AddBond(Bond("aa", true));
    state.bond_mgr.AddBond(Bond("cc", false));
    state.bond_mgr.AddBond(Bond("aa", true));
    TokenManagerState t;
    for (const char* id : {"t1", "t2"}) {
      TokenContract c;
      c.token_id = id;
      c.symbol = std::string("SYM") + id;
      t.tokens[id] = c;
    }
    t.balances["t1"] = {{"zideB", 0}, {"zidea", 2}};
    t.balances["t2"] = {{"zidea", 4}};
    tokens.ImportState(std::move(t));
  }
  std::string Hash() const { return ComputeStateHash(state, &tokens); }
};

constexpr char kEmptyHash[] = "7d19768378b6219631478a288e41b0e6ece6e63f03ff10e53f67f808c125f114";
constexpr char kExampleHash[] = "6f9921d17a97e476bdb702d227692d71540a16923b434de4d4f5fe17b879a283";

TEST(StateHashTest, KnownTexts) {
  const LedgerState empty;
  EXPECT_EQ(ComputeStateHash(empty, static_cast<const TokenManager*>(nullptr)), kEmptyHash);
  // An empty token manager adds no line either.
  const TokenManager no_tokens;
  EXPECT_EQ(ComputeStateHash(empty, &no_tokens), kEmptyHash);

  const Example ex;
  EXPECT_EQ(ex.Hash(), kExampleHash);
  // The table form, as a snapshot holds it, gives the same digest.
  const TokenBalanceTable table = ex.tokens.ExportState().balances;
  EXPECT_EQ(ComputeStateHash(ex.state, &table), kExampleHash);
}

TEST(StateHashTest, InsertionOrderDoesNotMatter) {
  Example reversed;
  reversed.state.balances.clear();
  reversed.state.balances.emplace("zidec", 0);
  reversed.state.balances.emplace("zideB", 3);
  reversed.state.balances.emplace("zidea", 7);
  reversed.state.bond_mgr.RebuildFromBonds(
      {Bond("aa", true), Bond("cc", false), Bond("aa", true), Bond("bb", true)});
  EXPECT_EQ(reversed.Hash(), kExampleHash);
}

// Changes outside the covered state leave the hash as it was; changes inside move it.
TEST(StateHashTest, CoveredAndUncoveredChanges) {
  struct Case {
    const char* what;
    std::function<void(Example&)> change;
    bool changes_hash;
  };
  const std::vector<Case> cases = {
      {"token allowance",
       [](Example& e) { ASSERT_TRUE(e.tokens.Approve("t1", "zidea", "zideB", 5).ok()); }, false},
      {"name registered",
       [](Example& e) { ASSERT_TRUE(e.state.name_reg.Register("alice", "zidea", 3, "h").ok()); },
       false},
      {"bond amount",
       [](Example& e) {
         e.state.bond_mgr.RebuildFromBonds({Bond("aa", true, 5 * kMinBondZivi), Bond("aa", true),
                                            Bond("bb", true, 1), Bond("cc", false)});
       },
       false},
      {"bond request",
       [](Example& e) {
         e.state.bond_mgr.AddRequest({"zidea", "node-a", 10, 1, "bitte"});
       },
       false},
      {"zero balance added", [](Example& e) { e.state.balances["zided"] = 0; }, false},
      {"zero nonce added", [](Example& e) { e.state.nonces["zidea"] = 0; }, false},
      {"validator liveness",
       [](Example& e) {
         e.state.validator_alive_blocks["zidea"] = {4, "n", "1"};
       },
       false},
      {"bond deactivated",
       [](Example& e) { ASSERT_TRUE(e.state.bond_mgr.RemoveBond("bb", 9, kResolvedByUnbond)); },
       true},
      {"token balance moved",
       [](Example& e) { ASSERT_TRUE(e.tokens.Transfer("t2", "zidea", "zideB", 1).ok()); }, true},
      {"nonce of a zero balance", [](Example& e) { e.state.nonces["zidec"] = 1; }, true},
      {"burned total", [](Example& e) { e.state.total_burned += 1; }, true},
      {"reward pool", [](Example& e) { e.state.bodrr_pool_zivi = 0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Example ex;
    c.change(ex);
    if (c.changes_hash) {
      EXPECT_NE(ex.Hash(), kExampleHash);
    } else {
      EXPECT_EQ(ex.Hash(), kExampleHash);
    }
  }
}

TEST(StateHashTest, TokensWithoutHoldersAndMissingManager) {
  Example ex;
  TokenManagerState t = ex.tokens.ExportState();
  t.balances["t0"] = {{"zidea", 0}, {"zideb", 0}};
  ex.tokens.ImportState(t);
  EXPECT_EQ(ex.Hash(), kExampleHash);

  // Without a token manager there is no token section: the same as having no balances.
  ex.tokens.ImportState({});
  EXPECT_EQ(ComputeStateHash(ex.state, static_cast<const TokenManager*>(nullptr)), ex.Hash());
}

// A text of several megabytes is hashed in many buffers, some lines longer than one buffer;
// the digest must equal that of the whole text at once, whether a helper thread hashes the
// buffers beside the walk or, on a thread held to one core, the walk hashes them itself.
TEST(StateHashTest, LargeStateMatchesWholeText) {
  LedgerState state;
  std::string text;
  state.balances[std::string(300'000, 'A')] = 5;
  text += "B:" + std::string(300'000, 'A') + ":5\n";
  for (int i = 0; i < 40000; ++i) {
    const std::string addr = "zide" + std::string(50, '0') + std::to_string(100000 + i);
    state.balances[addr] = static_cast<uint64_t>(i) + 1;
    text += "B:" + addr + ":" + std::to_string(i + 1) + "\n";
  }
  text += "TB:18446744073709551615\nBODRR:0\n";
  state.total_burned = UINT64_MAX;
  const std::string want = util::HexEncode(util::Sha256(text));
  EXPECT_EQ(ComputeStateHash(state, static_cast<const TokenManager*>(nullptr)), want);

  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const std::string on_one_core =
      ComputeStateHash(state, static_cast<const TokenManager*>(nullptr));
  sched_setaffinity(0, sizeof(saved), &saved);
  EXPECT_EQ(on_one_core, want);
}

}  // namespace
}  // namespace zovuduv::core
