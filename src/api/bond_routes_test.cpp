/*
 * Checks the bond amount conversion by itself, then drives the bond routes over HTTP against local
 * nodes and compares status codes, error texts and replies with what reached the pools, the
 * ledgers and a connected peer. The fixture's helpers build signed transactions against the
 * maker's chain, put them into blocks and feed those to the nodes; a bond posted through a route
 * sits in the pools until such a block applies it. Amounts and block counts are set right at the
 * limits, so one zivi or one block decides between acceptance and refusal. Time comes from a fake
 * clock, which a test advances itself.
 */
#include "api/bond_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/wallet_send_test_support.h"
#include "config/emission.h"
#include "core/bond/bond.h"
#include "node/instance/peer_flow_test_support.h"
#include "util/format.h"
#include "util/sync.h"

namespace zovuduv::api {
namespace {
namespace bond_test {

namespace json = boost::json;
using testing::ErrorOf;
using testing::Fetch;
using testing::kSendPassword;
using testing::Obj;
using testing::Reply;

// The amount table below maps 10.5 coins to 1'050'000'000 zivi, so one coin is 100'000'000 zivi
// and the eighth decimal place is the last that counts.
constexpr uint64_t kZide = config::kZiviPerZide;

// Gives "" for a missing key and for a value that is not a string, so a wrong reply shows up as a
// failed comparison and not as an exception from the JSON library.
std::string TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The two errors split on more than size: -1e300 is finite and merely below the minimum, while
// negative infinity is refused as no amount at all. 9.99999999 is one zivi short of the minimum.
TEST(BondAmountTest, AmountsAreCheckedBeforeTheyBecomeZivi) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double zide;
    uint64_t zivi;      // when accepted
    std::string error;  // empty: accepted
  } kCases[] = {
      {10, 10 * kZide, ""},
      {10.5, 1'050'000'000, ""},
      {9.99999999, 0, "Mindestbetrag: 10 ZIDE"},
      {0, 0, "Mindestbetrag: 10 ZIDE"},
      {-5, 0, "Mindestbetrag: 10 ZIDE"},
      {-1e300, 0, "Mindestbetrag: 10 ZIDE"},
      {kNaN, 0, "Ungueltiger Betrag"},
      {kInf, 0, "Ungueltiger Betrag"},
      {-kInf, 0, "Ungueltiger Betrag"},
      {1e300, 0, "Ungueltiger Betrag"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zide);
    const util::Result<uint64_t> r = BondAmountZivi(c.zide);
    if (c.error.empty()) {
      // Has to be an ASSERT: the next line dereferences the result, which holds a value only on
      // success.
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.zivi);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The bond routes over three local nodes (alpha with the maker's coins, bravo, charlie) and a
// real server. Blocks are made by the fixture's maker at the fake clock's time and fed to every
// node, so the transactions the server stamps fit their replay window.
class BondRoutesTest : public testing::WalletSendTest {
 protected:
  // The raw peers were built on the fixture's net_ and clock_, so they go before the base class is
  // torn down.
  ~BondRoutesTest() override { peers_.clear(); }

  // The base set-up must come first, since Create and maker_ are used right after it. Charlie then
  // receives the blocks made so far; without them it would be behind the others and MineAt would
  // skip it.
  void SetUp() override {
    WalletSendTest::SetUp();
    charlie_ = Create("charlie", "peer", 2);
    ASSERT_NE(charlie_, nullptr);
    Feed(charlie_, maker_.blocks());
  }

  std::vector<node::NodePtr> All() const { return {alpha_, bravo_, charlie_}; }
  std::string Charlie() const { return charlie_->address(); }

  // Builds and signs a transaction as a client would. The nonce is the next one on the maker's
  // chain plus `offset`; that chain knows only mined transactions, so several from one wallet in
  // the same block need offsets 0, 1, 2 and so on.
  core::Transaction Signed(const core::Wallet& w, std::string_view kind, std::string data,
                           uint64_t fee, uint64_t offset, std::string to, uint64_t amount) {
    core::Transaction tx = core::NewTransaction(kind, w.address(), std::move(to), amount, fee);
    tx.timestamp = stamp_.value_or(clock_.UnixSeconds());
    tx.nonce = maker_.chain().GetNextNonce(w.address()) + offset;
    tx.data = std::move(data);
    // The hash is taken after time, nonce and data are set, and the signature after the hash; a
    // field changed later would no longer match either.
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(w.SignTransaction(&tx).ok());
    return tx;
  }
  static const core::Wallet& Miner() { return node::testing::TestBlockMaker::MinerWallet(); }
  // A transfer from the miner (alpha's wallet).
  core::Transaction Fund(const std::string& to, uint64_t zivi, uint64_t offset = 0) {
    // The fee follows from the amount and the maker's height at the moment of the call, so build
    // the transfer just before the block that is to carry it.
    return Signed(Miner(), core::kTxTransfer, "", config::CalculateFee(zivi, maker_.Height()),
                  offset, to, zivi);
  }
  // A bond signed by `w` directly, not through the route.
  core::Transaction DirectBond(const core::Wallet& w, const std::string& candidate, uint64_t zivi,
                               uint64_t offset = 0) {
    return Signed(w, core::kTxBond, "", core::kBondFeeZivi, offset, candidate, zivi);
  }

  // Early blocks pay about 1 ZIDE each to alpha.
  void Earn(int n) {
    // The maker extends its chain once and the same blocks go to every node, which keeps the local
    // ledgers identical.
    const std::vector<core::Block> run = maker_.Extend(n);
    for (const node::NodePtr& node : All()) Feed(node, run);
  }
  // The next block at `at` with a coinbase and `txs`, fed to the nodes of `to` that have every
  // block before it; returns its index.
  uint64_t MineAt(int64_t at, std::vector<core::Transaction> txs,
                  const std::vector<node::NodePtr>& to) {
    // The coinbase goes in ahead of the given transactions. Its reward depends on the block's
    // index, which is why the block is filled in inside the callback, where the index is known.
    const core::Block b = maker_.NextEdited([&](core::Block& block) {
      block.timestamp = at;
      core::Transaction cb;
      cb.type = std::string(core::kTxCoinbase);
      cb.to = Miner().address();
      cb.amount = config::CalculateBlockReward(block.index);
      cb.timestamp = at;
      // The index as nonce keeps coinbase hashes apart even for blocks with the same reward and
      // time.
      cb.nonce = block.index;
      cb.hash = cb.CalculateHash();
      block.transactions.push_back(std::move(cb));
      for (core::Transaction& tx : txs) block.transactions.push_back(std::move(tx));
    });
    for (const node::NodePtr& n : to) {
      // Height is the number of blocks, so a node at height 31 is ready for the block with index
      // 31. A node further behind is passed over, yet its pool still drops the block's
      // transactions on the next line.
      if (n->chain()->GetHeight() == b.index) Feed(n, {b});
      n->chain()->Pool().RemoveTransactions(b.transactions);
    }
    // Holds only when alpha is among `to` and accepted the block; a transaction the ledger rejects
    // therefore shows up here, not in some later balance.
    EXPECT_EQ(alpha_->chain()->GetHeight(), b.index + 1);
    return b.index;
  }
  // The next block with `txs` at the clock's time (3 s after the tip at the earliest), fed to
  // every node.
  uint64_t Mine(std::vector<core::Transaction> txs) {
    // With the tip and the clock both at T, the clock moves to T+3 and the block carries T+3. If
    // the clock was already at T+10, the block carries T+13.
    clock_.Advance(std::chrono::seconds(3));
    return MineAt(std::max(maker_.Tip().timestamp + 3, clock_.UnixSeconds()), std::move(txs),
                  All());
  }
  // Reads alpha's pool alone: a transaction pending only at another node would not be mined.
  uint64_t MinePool() { return Mine(alpha_->chain()->Pool().Pending()); }

  Reply PostBond(const std::string& node, const std::string& candidate, const std::string& amount,
                 const std::string& password = kSendPassword) {
    // `amount` is inserted without quotes, so a caller can send a number, 1e300 or a quoted
    // string. Nothing is escaped; the other arguments must not contain quotes or backslashes.
    return Post("/api/bond/create", R"({"node_name":")" + node + R"(","candidate_address":")" +
                                        candidate + R"(","amount":)" + amount + R"(,"password":")" +
                                        password + "\"}");
  }
  Reply PostUnbond(const std::string& node, const std::string& hash,
                   const std::string& password = kSendPassword) {
    return Post("/api/bond/unbond", R"({"node_name":")" + node + R"(","bond_tx_hash":")" + hash +
                                        R"(","password":")" + password + "\"}");
  }
  Reply PostRequest(const std::string& node, const std::string& message = "") {
    return Post("/api/bond/request",
                R"({"node_name":")" + node + R"(","message":")" + message + "\"}");
  }
  std::optional<core::Transaction> PooledOf(const Reply& r) {
    // Looks in alpha's pool whichever node signed. An error reply has no hash to look for, so
    // check the status first.
    return Pooled(alpha_, TextOf(Obj(r.body), "tx_hash"));
  }
  // A transaction held by three nodes counts three times; the sum is meant for comparing with
  // zero.
  size_t PoolSizes() const {
    size_t n = 0;
    for (const node::NodePtr& node : All()) n += node->chain()->Pool().Count();
    return n;
  }
  static std::vector<core::BondRequest> Requests(const node::NodePtr& n) {
    // Returns the requests by value, so they can be examined after the lock is released.
    util::WriterLock l(&n->chain()->mu());
    return n->chain()->LedgerLocked().bond_mgr.GetPendingRequests();
  }

  // A bare peer that greeted `nodes`.
  node::testing::RawPeer& GreetedPeer(const std::vector<node::NodePtr>& nodes) {
    // Held by pointer so that the returned reference stays valid when a later peer makes the
    // vector grow.
    peers_.push_back(std::make_unique<node::testing::RawPeer>(net_, &clock_, "beobachter"));
    node::testing::RawPeer& peer = *peers_.back();
    for (const node::NodePtr& n : nodes) {
      peer.Connect(*n);
      peer.Send(*n, network::msg::kHandshake, peer.Handshake(core::testing::TestWallet(6), 1, ""),
                1);
      // The ping follows the handshake on the same connection; waiting for its answer ensures the
      // node has dealt with the greeting before a test relies on it having a peer.
      peer.PingAndWait(*n);
    }
    return peer;
  }

  // The bond managers age requests by the process clock.
  util::ScopedClock scoped_clock_{&clock_};
  // The time transactions built here carry, when not the clock's.
  std::optional<int64_t> stamp_;
  node::NodePtr charlie_;
  std::vector<std::unique_ptr<node::testing::RawPeer>> peers_;
};

// The refusals come first and must leave the pools empty; then the smallest allowed bond is
// followed from the request into a block and the status view.
TEST_F(BondRoutesTest, CreateBuildsTheBondAndRefusesBadInputBeforeSigning) {
  // Some 30 ZIDE for alpha, well above the 12 that a bond of 10 with its fee costs, so no refusal
  // below can stem from the balance.
  Earn(30);
  const std::string ok = Charlie();
  // Each row spoils one input of an otherwise acceptable request. A quoted "20" is not read as a
  // number and ends at the minimum. Alpha's own address between blanks gets the self-bond error
  // and not the format error, which shows that trimming happens before the comparison.
  const struct {
    std::string node;
    std::string candidate;
    std::string amount;
    std::string password;
    int status;
    std::string error;
  } kCases[] = {
      {"alpha", ok, "9.99999999", kSendPassword, 400, "Mindestbetrag: 10 ZIDE"},
      {"alpha", ok, "-5", kSendPassword, 400, "Mindestbetrag: 10 ZIDE"},
      {"alpha", ok, "\"20\"", kSendPassword, 400, "Mindestbetrag: 10 ZIDE"},
      {"alpha", ok, "1e300", kSendPassword, 400, "Ungueltiger Betrag"},
      {"alpha", "", "10", kSendPassword, 400, "candidate_address erforderlich"},
      {"alpha", "zide12", "10", kSendPassword, 400, "candidate_address ungueltig"},
      {"alpha", ok + "0", "10", kSendPassword, 400, "candidate_address ungueltig"},
      {"alpha", " " + Alpha() + " ", "10", kSendPassword, 400,
       "Kann nicht fuer sich selbst bonden"},
      {"alpha", ok, "10", "falsch", 403, "Falsches Passwort"},
      {"delta", ok, "10", kSendPassword, 404, "node 'delta' nicht gefunden"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.node + " " + c.candidate + " " + c.amount);
    const Reply r = PostBond(c.node, c.candidate, c.amount, c.password);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  // Summed over the three nodes: no refused request left a transaction anywhere.
  EXPECT_EQ(PoolSizes(), 0u);

  // Exactly 10 ZIDE, to a candidate given in capitals: the ledger's lower-case form is bonded.
  std::string shouted = ok;
  // The prefix is capitalised along with the rest, so the format check has to work on the
  // lower-cased form as well.
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), ::toupper);
  const Reply r = PostBond("alpha", shouted, "10");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object o = Obj(r.body);
  EXPECT_TRUE(o.at("success").as_bool());
  EXPECT_EQ(TextOf(o, "bonder"), Alpha());
  EXPECT_EQ(TextOf(o, "candidate"), ok);
  EXPECT_EQ(o.at("amount").to_number<double>(), 10);
  EXPECT_FALSE(o.at("already_sufficient").as_bool());
  // Charlie has neither coins nor applied bonds yet, and the new bond is still pending.
  EXPECT_EQ(o.at("candidate_balance_zide").to_number<double>(), 0);
  EXPECT_EQ(TextOf(o, "message"), "Bond ueber 10.00 ZIDE fuer " + ok.substr(0, 16) + " erstellt");
  const std::optional<core::Transaction> tx = PooledOf(r);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->type, core::kTxBond);
  EXPECT_EQ(tx->from, Alpha());
  EXPECT_EQ(tx->to, ok);
  EXPECT_EQ(tx->amount, 10 * kZide);
  // 2 ZIDE, paid on top of the bonded 10.
  EXPECT_EQ(tx->fee, 200'000'000u);
  EXPECT_EQ(tx->data, "");
  EXPECT_TRUE(tx->Verify().ok());
  // Alpha signed it, yet bravo's pool holds it too: the submission reaches other local nodes.
  EXPECT_TRUE(InPool(bravo_, tx->hash));
  EXPECT_EQ(
      CountLinesOf("Server", "Bond erstellt: " + Alpha().substr(0, 16) + " → " + ok.substr(0, 16) +
                                 " (10.00 ZIDE, TX: " + tx->hash.substr(0, 16) + ")"),
      1);

  // Applied by a block, the bond counts for charlie.
  const uint64_t at = MinePool();
  const Reply status = Get("/api/bond/status?address=" + ok);
  const json::object s = Obj(status.body);
  // Own balance 0 plus 10 lent gives the effective balance of 10 on the next line.
  EXPECT_EQ(s.at("bonded_for_zivi").to_number<uint64_t>(), 10 * kZide);
  EXPECT_EQ(s.at("effective_balance").to_number<double>(), 10);
  EXPECT_EQ(s.at("bonds_received_count").to_number<int>(), 1);
  const json::object& bond = s.at("bonds_received").as_array().at(0).as_object();
  EXPECT_EQ(bond.at("start_block").to_number<uint64_t>(), at);
  EXPECT_EQ(TextOf(bond, "tx_hash"), tx->hash);
  // An empty bond list is null in this view, not an empty array.
  EXPECT_TRUE(s.at("bonds_given").is_null());
}

// Walks three limits from both sides: the bonder's free balance, the 50 ZIDE from which a
// candidate needs no further bond, and the number of active bonds per bonder.
TEST_F(BondRoutesTest, CreateWeighsFreeBalanceCandidateBalanceAndBondCount) {
  // Roughly 200 ZIDE for alpha, which spends about 112 of it on the transfers, bonds and bond fees
  // below.
  Earn(200);
  // bravo holds exactly 10 ZIDE + fee; charlie 1 zivi short of 40 ZIDE and a bond of 10.
  Mine({Fund(Bravo(), 12 * kZide), Fund(Charlie(), 40 * kZide - 1, 1),
        DirectBond(Miner(), Charlie(), 10 * kZide, 2)});
  // Own coins of 40 ZIDE less one zivi plus the bonded 10, one zivi under the limit.
  ASSERT_EQ(alpha_->chain()->GetEffectiveBalance(Charlie()), 50 * kZide - 1);
  // Needs 12.00000001 ZIDE against the 12 bravo has. The message rounds to two decimals, so the
  // amounts in it look sufficient.
  const Reply short_by_one = PostBond("bravo", Charlie(), "10.00000001");
  EXPECT_EQ(short_by_one.status, 400);
  EXPECT_EQ(ErrorOf(short_by_one),
            "Nicht genuegend freies Guthaben: 12.00 ZIDE (benoetigt: 10.00 Bond + 2.00 Fee)");
  // 49.99999999 ZIDE still takes a bond, from a free balance of exactly amount + fee.
  const Reply exact = PostBond("bravo", Charlie(), "10");
  ASSERT_EQ(exact.status, 200) << exact.body;
  EXPECT_EQ(Obj(exact.body).at("candidate_balance_zide").to_number<double>(), 49.99999999);

  // This block carries the one-zivi transfer alone. Bravo's bond from above stays pending, which
  // is why charlie lands on exactly 50 ZIDE and the refusal below still counts one active bond.
  Mine({Fund(Charlie(), 1)});
  ASSERT_EQ(alpha_->chain()->GetEffectiveBalance(Charlie()), 50 * kZide);
  const Reply enough = PostBond("alpha", Charlie(), "10");
  EXPECT_EQ(enough.status, 409);
  EXPECT_EQ(ErrorOf(enough),
            "Kandidat hat bereits ausreichend EffectiveBalance (50.00 ZIDE, 1 aktive Bonds). "
            "Weiterer Bond nicht noetig.");

  // Four bonds of alpha's are active: a fifth passes, a sixth not.
  std::vector<core::Transaction> four;
  // Three bonds to three new candidates, nonce offsets 0 to 2; with the one charlie already has
  // from alpha that makes four.
  for (uint64_t i = 0; i < 3; ++i) {
    four.push_back(DirectBond(Miner(), core::testing::TestWallet(7 + i).address(), 10 * kZide, i));
  }
  Mine(four);
  // Another unused candidate, so that its effective balance cannot be the cause of a refusal.
  const std::string fifth_candidate = core::testing::TestWallet(10).address();
  const Reply fifth = PostBond("alpha", fifth_candidate, "10");
  ASSERT_EQ(fifth.status, 200) << fifth.body;
  MinePool();
  {
    // The count is read from the ledger to prove the fifth bond was applied. The block scope drops
    // the lock before the next request; a handler needing the chain's lock could otherwise wait
    // for this thread while it waits for the reply.
    const core::Blockchain& chain = *alpha_->chain();
    util::ReaderLock l(&chain.mu());
    ASSERT_EQ(chain.LedgerLocked().bond_mgr.GetBondsByBonder(Alpha()).size(), 5u);
  }
  const Reply sixth = PostBond("alpha", core::testing::TestWallet(11).address(), "10");
  EXPECT_EQ(sixth.status, 400);
  EXPECT_EQ(ErrorOf(sixth), "Maximum 5 aktive Bonds pro Bonder");
}

// Brings a bond to one block before the end of its period, tries the refusals there, then adds the
// missing block and takes the bond back.
TEST_F(BondRoutesTest, UnbondAfterThePeriodByTheBonderOnly) {
  Earn(30);
  // The bonds start early enough that 2000 blocks 3 s apart end before the clock's now, which
  // the chains take as the latest time a block may carry.
  const int64_t t0 = node::testing::kMakerNow - 7000;
  // Transactions must carry the time of the early block they go into; the clock's own time would
  // put them 7000 s ahead of it.
  stamp_ = t0;
  MineAt(t0, {Fund(Bravo(), 20 * kZide)}, All());
  stamp_ = t0 + 3;
  // Two signers, so both bonds use offset 0. Bravo's wallet was given 20 ZIDE in the block before,
  // enough for 10 and the fee.
  const core::Transaction alphas = DirectBond(Miner(), Charlie(), 10 * kZide);
  const core::Transaction bravos = DirectBond(core::testing::TestWallet(1), Charlie(), 10 * kZide);
  const uint64_t start = MineAt(t0 + 3, {alphas, bravos}, All());
  stamp_.reset();
  // The bond's block itself leaves the height at start + 1, so 1998 empty blocks lead to start +
  // 1999. They go to alpha alone; bravo and charlie stay behind for the rest of the test.
  while (alpha_->chain()->GetHeight() < start + 1999) {
    MineAt(maker_.Tip().timestamp + 3, {}, {alpha_});
  }
  // The elapsed period is height minus start block, the figure the refusal below quotes as
  // 1999/2000.
  ASSERT_EQ(alpha_->chain()->GetHeight() - start, 1999u);
  ASSERT_LT(maker_.Tip().timestamp, clock_.UnixSeconds());

  // The rows also fix the order of checks: a wrong password is reported ahead of the unfinished
  // period, and so is a bond that belongs to someone else. An empty hash is simply not found.
  const struct {
    std::string hash;
    std::string password;
    int status;
    std::string error;
  } kCases[] = {
      {alphas.hash, kSendPassword, 400,
       "Unbonding-Periode nicht abgelaufen (1999/2000 Bloecke, noch 1)"},
      // Another hash: one whose first byte differs (the bond's own may begin with "ff").
      {(alphas.hash.compare(0, 2, "ff") == 0 ? "00" : "ff") + alphas.hash.substr(2), kSendPassword,
       404, "Bond nicht gefunden"},
      {"", kSendPassword, 404, "Bond nicht gefunden"},
      {bravos.hash, kSendPassword, 403, "Nur der Bonder kann den Bond aufloesen"},
      {alphas.hash, "falsch", 403, "Falsches Passwort"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hash + " " + c.error);
    const Reply r = PostUnbond("alpha", c.hash, c.password);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(alpha_->chain()->Pool().Count(), 0u);

  // The 2000th block: the hash refused in the first row is now accepted.
  MineAt(maker_.Tip().timestamp + 3, {}, {alpha_});
  // Someone else's bond stays closed after the period too.
  EXPECT_EQ(ErrorOf(PostUnbond("alpha", bravos.hash)), "Nur der Bonder kann den Bond aufloesen");
  const Reply r = PostUnbond("alpha", alphas.hash);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object o = Obj(r.body);
  EXPECT_EQ(o.at("amount_zide").to_number<double>(), 10);
  EXPECT_EQ(TextOf(o, "message"),
            "Bond aufgeloest: 10.00 ZIDE zurueck an " + Alpha().substr(0, 16));
  const std::optional<core::Transaction> tx = PooledOf(r);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->type, core::kTxUnbond);
  EXPECT_EQ(tx->from, Alpha());
  // An unbond goes from the bonder to itself, returns the full amount without a fee and names its
  // bond by hash in the data field.
  EXPECT_EQ(tx->to, Alpha());
  EXPECT_EQ(tx->amount, 10 * kZide);
  EXPECT_EQ(tx->fee, 0u);
  EXPECT_EQ(tx->data, alphas.hash);
  EXPECT_TRUE(tx->Verify().ok());

  // Applied, the bond is resolved; a second unbond is refused.
  const uint64_t balance = Balance(Alpha());
  // Stamped with the clock's now, where the unbond was made; this is later than the tip, as
  // asserted before the table.
  const uint64_t at = MineAt(clock_.UnixSeconds(), alpha_->chain()->Pool().Pending(), {alpha_});
  // Alpha's wallet is also the miner, so the block reward arrives together with the returned
  // coins.
  EXPECT_EQ(Balance(Alpha()), balance + 10 * kZide + config::CalculateBlockReward(at));
  const Reply again = PostUnbond("alpha", alphas.hash);
  // A resolved bond is still known to the ledger, hence 400 and not the 404 of an unknown hash.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(ErrorOf(again), "Bond ist bereits aufgeloest");
}

// The password is right in both requests, so the lock alone refuses them.
TEST_F(BondRoutesTest, LockedWalletsRefuseBondAndUnbond) {
  ASSERT_EQ(server_->server->wallet_lock().Lock().status, 200);
  // "ab" matches no bond, yet the answer is the lock error: the lock is checked before the bond is
  // looked up.
  for (const Reply& r : {PostBond("alpha", Charlie(), "10"), PostUnbond("alpha", "ab")}) {
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(ErrorOf(r), "Wallets gesperrt — bitte zuerst entsperren");
  }
  EXPECT_EQ(PoolSizes(), 0u);
}

// Follows one candidate's request through being recorded without peers, replaced and sent out with
// a peer, listed, refused in variants and cancelled.
TEST_F(BondRoutesTest, RequestsReachEveryLocalBondManagerAndThePeers) {
  Earn(120);
  // Charlie gets 20 own and 10 bonded, so 20 are missing to the promotion minimum of 50. Bravo
  // reaches 50 from its own coins and serves as the node that needs nothing.
  Mine({Fund(Charlie(), 20 * kZide), DirectBond(Miner(), Charlie(), 10 * kZide, 1),
        Fund(Bravo(), 50 * kZide, 2)});
  ASSERT_EQ(alpha_->chain()->GetEffectiveBalance(Charlie()), 30 * kZide);

  // No node has peers: recorded everywhere all the same.
  const Reply lonely = PostRequest("charlie", "bitte");
  ASSERT_EQ(lonely.status, 200) << lonely.body;
  const json::object o = Obj(lonely.body);
  EXPECT_TRUE(o.at("success").as_bool());
  EXPECT_EQ(o.at("needed_zide").to_number<double>(), 20);
  EXPECT_EQ(TextOf(o, "candidate"), Charlie());
  EXPECT_EQ(TextOf(o, "message"), "Bond-Request gesendet: 20.00 ZIDE benoetigt");
  // One line for the whole request, not one per node without peers.
  EXPECT_EQ(CountLinesOf("Server", "Bond-Request: kein P2P-Node mit Peers verfuegbar"), 1);
  for (const node::NodePtr& n : All()) {
    const std::vector<core::BondRequest> got = Requests(n);
    ASSERT_EQ(got.size(), 1u) << n->name();
    EXPECT_EQ(got[0].candidate_address, Charlie());
    EXPECT_EQ(got[0].candidate_name, "charlie");
    EXPECT_EQ(got[0].amount_needed, 20 * kZide);
    EXPECT_EQ(got[0].message, "bitte");
  }

  // With a peer of every node, the second replaces the first and leaves from each of them;
  // the notification once, from charlie.
  node::testing::RawPeer& peer = GreetedPeer(All());
  // Gives the second request a different time, so the timestamp check below can tell it from the
  // first.
  clock_.Advance(std::chrono::seconds(7));
  const Reply second = PostRequest("charlie", "nochmal");
  ASSERT_EQ(second.status, 200) << second.body;
  for (const node::NodePtr& n : All()) {
    // Still one entry: a newer request from the same candidate takes the place of the older.
    const std::vector<core::BondRequest> got = Requests(n);
    ASSERT_EQ(got.size(), 1u) << n->name();
    EXPECT_EQ(got[0].message, "nochmal");
    EXPECT_EQ(got[0].timestamp, clock_.UnixSeconds());
  }
  // One peer is connected to three nodes and so expects at least three copies.
  ASSERT_TRUE(peer.WaitFor(network::msg::kBondRequest, 3));
  ASSERT_TRUE(peer.WaitFor(network::msg::kNotification));
  // A round trip with each node lets anything already on its way arrive, so that the counts taken
  // next are final.
  for (const node::NodePtr& n : All()) peer.PingAndWait(*n);
  // Kept for the comparison after the cancellation, which must add nothing to it.
  const size_t requests_seen = peer.Count(network::msg::kBondRequest);
  EXPECT_EQ(peer.Count(network::msg::kNotification), 1u);
  const auto sent =
      peer.Received(network::msg::kBondRequest)[0].PayloadAs<network::BondRequestPayload>();
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->candidate_address, Charlie());
  EXPECT_EQ(sent->amount_needed, 20 * kZide);
  EXPECT_EQ(sent->message, "nochmal");
  const auto note =
      peer.Received(network::msg::kNotification)[0].PayloadAs<network::NotificationPayload>();
  ASSERT_TRUE(note.ok());
  // The id joins the address prefix and the time in seconds; the clock has not moved since the
  // request, so the same value can be rebuilt here.
  EXPECT_EQ(note->id,
            util::Format("bond-req-%s-%d", Charlie().substr(0, 16), clock_.UnixSeconds()));
  EXPECT_EQ(note->message, "charlie (" + Charlie().substr(0, 16) +
                               ") benoetigt 20.00 ZIDE fuer Validator-Promotion");
  EXPECT_EQ(note->level, "info");
  EXPECT_EQ(note->category, "network");
  EXPECT_EQ(note->title, "Bond-Request");
  EXPECT_EQ(note->source, "charlie");

  // The list view.
  const json::object list = Obj(Get("/api/bond/requests").body);
  EXPECT_EQ(list.at("count").to_number<int>(), 1);
  const json::object& entry = list.at("requests").as_array().at(0).as_object();
  EXPECT_EQ(entry.at("amount_needed_zivi").to_number<uint64_t>(), 20 * kZide);
  EXPECT_EQ(entry.at("amount_needed_zide").to_number<double>(), 20);
  EXPECT_EQ(TextOf(entry, "candidate_name"), "charlie");

  // 257 bytes is one above the message limit. Charlie still lacks coins, so its row can fail on
  // the length alone.
  const struct {
    std::string node;
    std::string message;
    int status;
    std::string error;
  } kRefused[] = {
      {"bravo", "", 400, "Balance bereits ausreichend fuer Promotion"},
      {"charlie", std::string(257, 'm'), 400, "Nachricht zu lang (max. 256 Bytes)"},
      {"delta", "", 404, "node 'delta' nicht gefunden"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.node);
    const Reply r = PostRequest(c.node, c.message);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }

  // Cancelling removes it here and tells no peer.
  const Reply none = Post("/api/bond/cancel-request", R"({"node_name":"alpha"})");
  // Alpha's bond manager does hold charlie's request, but cancelling looks for one by the named
  // node itself.
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(ErrorOf(none), "Kein offener Bond-Request fuer diesen Node gefunden");
  const Reply cancel = Post("/api/bond/cancel-request", R"({"node_name":"charlie"})");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(TextOf(Obj(cancel.body), "message"),
            "Bond-Request fuer " + Charlie().substr(0, 16) + " storniert");
  // Charlie was named in the request, yet the entry is gone from the managers of the other nodes
  // too.
  for (const node::NodePtr& n : All()) EXPECT_TRUE(Requests(n).empty()) << n->name();
  // The whole body is compared: with nodes present an empty list is null and the answer ends in a
  // newline.
  EXPECT_EQ(Get("/api/bond/requests").body, "{\"count\":0,\"requests\":null}\n");
  // Without this round trip a message sent by the cancellation might arrive after the counts were
  // compared.
  for (const node::NodePtr& n : All()) peer.PingAndWait(*n);
  EXPECT_EQ(peer.Count(network::msg::kBondRequest), requests_seen);
  EXPECT_EQ(peer.Count(network::msg::kNotification), 1u);
  EXPECT_EQ(Post("/api/bond/cancel-request", R"({"node_name":"charlie"})").status, 404);
}

// Bonds are written straight into the bond managers, which gives hundreds of ended ones without
// mining their blocks.
TEST_F(BondRoutesTest, StatusListsBondsAndTheNewestHistory) {
  const json::object empty = Obj(Get("/api/bond/status?address=" + Charlie()).body);
  EXPECT_TRUE(empty.at("bonds_received").is_null());
  EXPECT_TRUE(empty.at("bonds_given").is_null());
  EXPECT_EQ(empty.at("bonds_received_count").to_number<int>(), 0);
  EXPECT_EQ(TextOf(empty, "address"), Charlie());

  // 305 ended bonds and one active, in every local ledger (the status reads the first node's).
  for (const node::NodePtr& n : All()) {
    util::WriterLock l(&n->chain()->mu());
    core::BondManager& bonds = n->chain()->LedgerLocked().bond_mgr;
    // 305 is five more than the history shows. Ends rise every third bond and starts cycle through
    // 0 to 6, so ends tie while starts differ: bonds 300, 301 and 302 all end at 1100 and start at
    // 6, 0 and 1.
    for (uint64_t i = 0; i < 305; ++i) {
      // The counter padded to 64 digits gives each bond its own hash, by which the next lines add
      // and then resolve it.
      const std::string hash = util::Format("%064d", i);
      bonds.AddBond({Alpha(), Charlie(), 10 * kZide, i % 7, hash, true});
      ASSERT_TRUE(bonds.RemoveBond(hash, 1000 + i / 3, core::kResolvedByUnbond));
    }
    bonds.AddBond({Alpha(), Charlie(), 10 * kZide, 3, "active", true});
  }
  const json::object plain = Obj(Get("/api/bond/status").body);
  // Ended bonds are not counted here, and the history appears only when asked for.
  EXPECT_EQ(plain.at("total_bonds").to_number<int>(), 1);
  EXPECT_EQ(plain.at("bonds").as_array().size(), 1u);
  EXPECT_EQ(plain.at("chain_height").to_number<uint64_t>(), alpha_->chain()->GetHeight());
  EXPECT_FALSE(plain.contains("bond_history"));
  const struct {
    const char* key;
    int value;
  } kFigures[] = {{"promotion_min_zide", 50},
                  {"validator_min_zide", 10},
                  {"auto_unbond_own_min_zide", 12},
                  {"auto_unbond_fee_percent", 2},
                  {"unbonding_period_blocks", 2000}};
  for (const auto& f : kFigures) EXPECT_EQ(plain.at(f.key).to_number<int>(), f.value) << f.key;

  const json::object full = Obj(Get("/api/bond/status?history=1").body);
  const json::array& history = full.at("bond_history").as_array();
  EXPECT_EQ(full.at("bond_history_count").to_number<int>(), 300);
  ASSERT_EQ(history.size(), 300u);
  // Compares neighbours: later ends first, and for equal ends later starts first. Bonds 300, 302,
  // 301 is thus the right order for the tie at 1100.
  for (size_t i = 1; i < history.size(); ++i) {
    const json::object& a = history[i - 1].as_object();
    const json::object& b = history[i].as_object();
    const auto end_a = a.at("end_block").to_number<uint64_t>();
    const auto end_b = b.at("end_block").to_number<uint64_t>();
    ASSERT_GE(end_a, end_b) << i;
    if (end_a == end_b) {
      ASSERT_GE(a.at("start_block").to_number<uint64_t>(),
                b.at("start_block").to_number<uint64_t>())
          << i;
    }
  }
  // Bond 304 ends last, at 1000 + 101 = 1101; were the oldest 300 kept instead, the first entry
  // would end at 1000 + 299 / 3 = 1099.
  EXPECT_EQ(history[0].as_object().at("end_block").to_number<uint64_t>(), 1000u + 304 / 3);
  EXPECT_EQ(TextOf(history[0].as_object(), "resolved_by"), "unbond");

  const json::object per = Obj(Get("/api/bond/status?address=" + Alpha()).body);
  // Alpha gave 306 bonds, but the per-address view counts the active one alone.
  EXPECT_EQ(per.at("bonds_given_count").to_number<int>(), 1);
  EXPECT_TRUE(per.at("bonds_received").is_null());
}

// Sends one body to all six routes, first without a session, then with a valid session but another
// site's origin, and checks that neither leaves a request or transaction behind.
TEST_F(BondRoutesTest, EveryBondRouteNeedsASessionAndItsOwnOrigin) {
  const std::string cookie = "zovuduv_session=" + server_->token;
  // Carries the fields for a bond and for a request, so a refusal is due to the session or origin
  // and not to a missing field.
  const std::string body = R"({"node_name":"charlie","candidate_address":")" + Alpha() +
                           R"(","amount":10,"password":"x"})";
  for (const char* path : {"/api/bond/status", "/api/bond/create", "/api/bond/unbond",
                           "/api/bond/request", "/api/bond/requests", "/api/bond/cancel-request"}) {
    SCOPED_TRACE(path);
    const Reply anonymous =
        Fetch(server_->port(), "POST", path, {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(TextOf(Obj(anonymous.body), "code"), "auth_required");
    const Reply foreign = Fetch(server_->port(), "POST", path,
                                {{"Content-Type", "application/json"},
                                 {"Cookie", cookie},
                                 {"Origin", "http://evil.example"}},
                                body);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(TextOf(Obj(foreign.body), "code"), "origin_forbidden");
  }
  // Charlie has no coins and would qualify for a bond request, so an empty list means the handler
  // never ran.
  for (const node::NodePtr& n : All()) EXPECT_TRUE(Requests(n).empty());
  EXPECT_EQ(PoolSizes(), 0u);
  EXPECT_EQ(Fetch(server_->port(), "GET", "/api/bond/create", testing::kKey).status, 405);
  // Bodies above 64 KiB are refused before the handler.
  EXPECT_EQ(PostRequest("charlie", std::string(70 << 10, 'm')).status, 413);
  // The message was 70 * 1024 = 71680 bytes. The handler's own length check would have answered
  // 400; the 413 comes from the body limit.
  for (const node::NodePtr& n : All()) EXPECT_TRUE(Requests(n).empty());
}

// Without local nodes the status has nothing to read and the request list is empty.
TEST(BondRoutesNoNodesTest, StatusUnavailableAndAnEmptyList) {
  testing::TestServer server;
  ASSERT_TRUE(server.listen.ok());
  // Authenticated by key, so the 503 reflects the missing nodes.
  const Reply status = Fetch(server.port(), "GET", "/api/bond/status", testing::kKey);
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(ErrorOf(status), "Keine Nodes verfuegbar");
  const Reply list = Fetch(server.port(), "GET", "/api/bond/requests", testing::kKey);
  EXPECT_EQ(list.status, 200);
  // Here the empty list is [], whereas with nodes present it is null.
  EXPECT_EQ(list.body, "{\"count\":0,\"requests\":[]}\n");
}

}  // namespace bond_test
}  // namespace
}  // namespace zovuduv::api
