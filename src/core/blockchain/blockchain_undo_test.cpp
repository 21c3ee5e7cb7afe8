// A refused block is taken back exactly: through the undo journal for the covered kinds, through
// a full copy of the state for a block with any other kind. Refused at its last transaction, at
// the state-hash check or at the store write, it leaves the state hash, the validator state hash
// and the snapshot JSON as before, and the same block goes in afterwards. The replay from
// genesis, which leaves the hashes of blocks below the processed window out, ends in the state
// the blocks gave when they were accepted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/attestation/attestation.h"
#include "core/blockchain/blockchain_test_chain.h"
#include "core/bond/bond.h"
#include "core/did/did.h"
#include "core/ledger/ledger_journal.h"
#include "core/name_service/name_service.h"
#include "core/peer_registry/peer_registry.h"
#include "core/token/token.h"
#include "core/totmann/totmann.h"
#include "core/validator_state/validator_pause.h"

namespace zovuduv::core::chaintest {
namespace {

using ::testing::StartsWith;

constexpr uint64_t kZide = 100'000'000;

class UndoTest : public ChainFixture {
 protected:
  static const Wallet& dave() { return testing::TestWallet(3); }

  static Transaction Signed(const Wallet& from, std::string_view kind, std::string to,
                            uint64_t amount, uint64_t fee, std::string data, int64_t timestamp) {
    Transaction tx;
    tx.type = std::string(kind);
    tx.from = from.address();
    tx.to = std::move(to);
    tx.amount = amount;
    tx.fee = fee;
    tx.data = std::move(data);
    tx.timestamp = timestamp;
    tx.nonce = ++nonce_;
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(from.SignTransaction(&tx).ok());
    return tx;
  }

  // A started chain whose ledger holds what the block's kinds act on, made the state of block 1
  // (so the tip check holds): funded wallets, a bond request for bob and carol's bond to dave,
  // the names of alice and carol with carol's identity as node operator, alice's switch for bob
  // and alice's token.
  void Prepare() {
    Restart();
    {
      util::WriterLock lock(&chain_->mu());
      LedgerState& l = chain_->LedgerLocked();
      for (const Wallet* w : {&alice(), &bob(), &carol(), &dave()}) {
        l.balances[w->address()] = 1000 * kZide;
      }
      l.bond_mgr.AddRequest({.candidate_address = bob().address(), .amount_needed = kZide});
      l.bond_mgr.AddBond({.bonder = carol().address(),
                          .candidate = dave().address(),
                          .amount = 10 * kZide,
                          .start_block = 0,
                          .tx_hash = std::string(64, 'c'),
                          .active = true});
      ASSERT_TRUE(l.name_reg.Register("alice", alice().address(), 0, "n1").ok());
      ASSERT_TRUE(l.name_reg.Register("carol", carol().address(), 0, "n2").ok());
      l.did_reg.Upsert("carol", carol().address(), carol().public_key(),
                       {.display_name = "Carol", .node_operator = true}, 0, "d2");
      l.totmann_by_owner[alice().address()] = {bob().address(), 0, 0};
      ASSERT_TRUE(chain_->TokensLocked()
                      .CreateToken({.name = "Zovu Coin",
                                    .symbol = "ZOV",
                                    .total_supply = 1000,
                                    .mintable = true,
                                    .burnable = true},
                                   alice().address(), 0, kDefaultGenesisTimestamp, "t1")
                      .ok());
    }
    token_id_ = GenerateTokenID(alice().address(), "ZOV", kDefaultGenesisTimestamp);
    Grow(*chain_, 1);
  }

  // The next block with a transaction of (almost) every kind a block may carry; `extra` last.
  Block EveryKindBlock(std::vector<Transaction> extra = {}) {
    const Block tip = Tip(*chain_);
    const int64_t ts = tip.timestamp + kBlockSpacing;
    const std::string a = alice().address(), b = bob().address(), c = carol().address(),
                      d = dave().address();
    const std::string& t = token_id_;
    std::vector<Transaction> txs = {
        Coinbase(tip.index + 1, b, 5),
        Signed(alice(), kTxTransfer, "zide" + std::string(40, '7'), 7, 3, "", ts),
        Signed(bob(), kTxStake, "", kZide, 0, "", ts),
        Signed(alice(), kTxBond, b, 10 * kZide, kBondFeeZivi, "", ts),
        Signed(bob(), kTxPeerRegister, "", kZide, 0,
               PeerRegisterData{.action = std::string(kPeerRegisterActionRegister),
                                .multiaddr = "/ip4/10.0.0.2/tcp/4001/p2p/12D3KooWB",
                                .peer_id = "12D3KooWB",
                                .node_name = "node-b"}
                   .ToJSON(),
               ts),
        Signed(alice(), kTxValidatorAlive, "", 0, 0,
               ValidatorAliveData{.node_name = "node1", .version = "2.4.1"}.ToJSON(), ts),
        Signed(alice(), kTxNameTransfer, "", 0, kNameTransferFeeZivi,
               NameTransferData{.name = "alice", .to = d}.ToJSON(), ts),
        Signed(carol(), kTxDidUpdate, "", 0, kDIDFeeZivi,
               DIDUpdateData{.display_name = "C.", .node_operator = true}.ToJSON(), ts),
        Signed(bob(), kTxNameRegister, "", 0, 2'500'000'000,
               NameRegisterData{.name = "bobby"}.ToJSON(), ts),
        Signed(bob(), kTxTokenCreate, "", 0, 1000,
               TokenCreateData{.name = "Bob Coin", .symbol = "BOB", .total_supply = 5}.ToJSON(),
               ts),
        Signed(alice(), kTxTokenTransfer, "", 0, 1000,
               TokenTransferData{.token_id = t, .to = b, .amount = 9}.ToJSON(), ts),
        Signed(alice(), kTxTokenMint, "", 0, 1000,
               TokenMintData{.token_id = t, .to = c, .amount = 4}.ToJSON(), ts),
        Signed(alice(), kTxTokenBurn, "", 0, 1000,
               TokenBurnData{.token_id = t, .amount = 2}.ToJSON(), ts),
        Signed(alice(), kTxTokenApprove, "", 0, 1000,
               TokenApproveData{.token_id = t, .spender = b, .amount = 50}.ToJSON(), ts),
        Signed(bob(), kTxTokenTransferFrom, "", 0, 1000,
               TokenTransferFromData{.token_id = t, .from = a, .to = c, .amount = 30}.ToJSON(), ts),
        Signed(dave(), kTxTotmannConfigure, "", 0, kTotmannMinFeeZivi,
               TotmannConfigurePayload{.enabled = true, .beneficiary = c}.ToJSON(), ts),
        Signed(alice(), kTxTotmannHeartbeat, "", 0, 0, "", ts),
    };
    txs.insert(txs.end(), extra.begin(), extra.end());
    return Next(tip, std::move(txs));
  }

  std::string ValidatorStateHash() const {
    util::ReaderLock lock(&chain_->mu());
    const auto& vs = chain_->GetValidatorStateUnsafe();
    return vs ? vs->Hash() : "none";
  }

  static inline uint64_t nonce_ = 5000;
  std::string token_id_;
};

TEST_F(UndoTest, TheEveryKindBlockIsValidAndChangesTheState) {
  Prepare();
  const std::string before = chain_->ComputeStateHash();
  const Block block = EveryKindBlock();
  ASSERT_TRUE(LedgerJournal::Covers(block));
  util::ScopedConsoleCapture quiet;
  util::Result<> r = chain_->AddBlock(block);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(chain_->ComputeStateHash(), before);
}

TEST_F(UndoTest, ARefusedBlockLeavesEverythingAsBefore) {
  enum class Refusal { kLastTransaction, kStateHash, kSave };
  struct Case {
    std::string name;
    Refusal refusal;
    bool journaled;  // false: a kind the journal does not cover, so the full copy guards
    std::string want_prefix;
  };
  const Case cases[] = {
      {"journal, last transaction", Refusal::kLastTransaction, true, "ungültiger Block: "},
      {"journal, state hash", Refusal::kStateHash, true, "StateHash-Mismatch bei Block #2: "},
      {"journal, store write", Refusal::kSave, true,
       "chain persistieren fehlgeschlagen, Block #2 verworfen: "},
      {"full copy, last transaction", Refusal::kLastTransaction, false, "ungültiger Block: "},
      {"full copy, state hash", Refusal::kStateHash, false, "StateHash-Mismatch bei Block #2: "},
      {"full copy, store write", Refusal::kSave, false,
       "chain persistieren fehlgeschlagen, Block #2 verworfen: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    const int64_t ts = Tip(*chain_).timestamp + kBlockSpacing;
    std::vector<Transaction> extra;
    if (!c.journaled) {
      // A kind without effect of its own that the journal does not know.
      extra.push_back(Signed(carol(), "contract_call", "", 0, 0, "{}", ts));
    }
    const Block good = EveryKindBlock(extra);
    ASSERT_EQ(LedgerJournal::Covers(good), c.journaled);
    // The state the valid block gives when nothing was refused before it.
    std::string want_after;
    {
      util::ScopedConsoleCapture quiet;
      ASSERT_TRUE(chain_->AddBlock(good).ok());
      want_after = Dump(*chain_);
      Prepare();
    }
    Block block = good;
    if (c.refusal == Refusal::kLastTransaction) {
      // The same block with an unsigned transfer from a rich address at its end.
      Transaction forged = Transfer(alice(), bob().address(), kZide, 0, ts, 1, /*sign=*/false);
      block.transactions.push_back(forged);
      block = Rehash(block);
    } else if (c.refusal == Refusal::kStateHash) {
      block.state_hash = std::string(64, 'a');
      block = Rehash(block);
    }
    const std::string state_hash = chain_->ComputeStateHash();
    const std::string validators = ValidatorStateHash();
    const std::string dump = Dump(*chain_);
    const std::vector<uint64_t> window = WindowIndexes(*chain_);
    const size_t known = chain_->Pool().KnownCount();

    if (c.refusal == Refusal::kSave) {
      fault_env_.SetHook([](const pagestore::FileOpInfo& op) {
        return pagestore::FaultDecision{.fail = op.op == pagestore::FileOp::kWrite};
      });
    }
    util::Result<> r = [&] {
      util::ScopedConsoleCapture quiet;
      return chain_->AddBlock(block);
    }();
    fault_env_.ClearFaults();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith(c.want_prefix));
    EXPECT_EQ(chain_->ComputeStateHash(), state_hash);
    EXPECT_EQ(ValidatorStateHash(), validators);
    EXPECT_EQ(Dump(*chain_), dump);
    EXPECT_EQ(WindowIndexes(*chain_), window);
    EXPECT_EQ(chain_->Pool().KnownCount(), known);
    EXPECT_TRUE(chain_->ValidateTipStateHash().ok);

    // Nothing of the refused block is left behind: the valid block then gives exactly the state
    // it gives without the refusal.
    util::Result<> again = [&] {
      util::ScopedConsoleCapture quiet;
      return chain_->AddBlock(good);
    }();
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(Dump(*chain_), want_after);
    EXPECT_NE(Dump(*chain_), dump);
  }
}

TEST_F(UndoTest, ReplayFromGenesisOverMoreThanTheWindowEndsInTheLiveState) {
  // No snapshot is ever written, so the rebuild replays every block from genesis.
  chain_ = NewChain(db_, [](std::string_view) -> util::Result<> { return util::Error("full"); });
  ASSERT_TRUE(chain_->InitBlockchainV2(CreateGenesisBlock()).ok());
  util::ScopedConsoleCapture quiet;
  Grow(*chain_, 1100);
  const std::string live = RoadState(*chain_);
  const std::set<std::string, std::less<>> processed = LedgerCopy(*chain_).processed_tx_hashes;
  ASSERT_EQ(processed.size(), 1000u);
  {
    util::WriterLock lock(&chain_->mu());
    ASSERT_EQ(chain_->LastSnapshotHeightLocked(), 0u);
    chain_->RebuildStateLocked();
  }
  EXPECT_EQ(RoadState(*chain_), live);
  EXPECT_EQ(LedgerCopy(*chain_).processed_tx_hashes, processed);
  EXPECT_TRUE(chain_->ValidateTipStateHash().ok);
}

}  // namespace
}  // namespace zovuduv::core::chaintest
