// Signing transactions with a wallet and checking them with Transaction::Verify.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "core/transaction/transaction.h"
#include "core/wallet/address.h"
#include "core/wallet/test_wallets.h"
#include "core/wallet/wallet.h"
#include "util/clock.h"
#include "util/strings.h"

namespace zovuduv::core {
namespace {

using util::AsciiUpper;

std::string VerifyText(const Transaction& tx) {
  util::Result<> r = tx.Verify();
  return r.ok() ? "ok" : r.error().message();
}

class TransactionSigningTest : public testing::TwoWalletsTest {
 protected:
  // A signed token transfer with a payload, as the API builds it.
  Transaction Signed() const {
    Transaction tx = NewTransaction(kTxTokenTransfer, wallet_->address(), other_->address(), 1, 23);
    tx.nonce = 7;
    tx.data = R"({"token_id":"t1","to":")" + other_->address() + R"(","amount":5})";
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(wallet_->SignTransaction(&tx).ok());
    return tx;
  }
  std::string Short(const Transaction& tx) const { return tx.hash.substr(0, 16); }

  util::FakeClock clock_;
  util::ScopedClock use_clock_{&clock_};
};

TEST_F(TransactionSigningTest, SigningTextCoversEveryFieldWithLengths) {
  Transaction tx;
  tx.type = "transfer";
  tx.from = "zideaa";
  tx.to = "";
  tx.amount = 12;
  tx.fee = 3;
  tx.timestamp = -5;
  tx.nonce = 18446744073709551615u;
  tx.public_key = "abcd";
  tx.data = "{\"ä\":1}";
  tx.hash = "ignored";
  tx.signature = "ignored";
  EXPECT_EQ(tx.SigningText(),
            "zovuduv-tx-v1\n8:transfer,6:zideaa,0:,12,3,-5,18446744073709551615,4:abcd,"
            "8:{\"\xc3\xa4\":1},");
}

TEST_F(TransactionSigningTest, SignedTransactionVerifiesAlsoAfterReserialising) {
  const Transaction tx = Signed();
  EXPECT_EQ(tx.public_key, wallet_->public_key());
  EXPECT_EQ(tx.signature, *wallet_->Sign(tx.SigningText()));
  EXPECT_EQ(VerifyText(tx), "ok");
  util::Result<Transaction> copy = DecodeTransaction(EncodeTransaction(tx));
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(VerifyText(*copy), "ok");
}

TEST_F(TransactionSigningTest, ChangesAfterSigningAreCaught) {
  const Transaction base = Signed();
  const std::string integrity = "TX " + Short(base) + ": Hash-Integritaet verletzt";
  struct Case {
    const char* name;
    std::function<void(Transaction*)> change;
    bool rehash;  // the relay also recomputed the hash
    std::string error_suffix;
  };
  const std::string bad_sig = ": ungueltige Dilithium-Signatur";
  const Case cases[] = {
      {"amount", [](Transaction* t) { t->amount += 1; }, false, ": Hash-Integritaet verletzt"},
      {"fee", [](Transaction* t) { t->fee = 0; }, false, ": Hash-Integritaet verletzt"},
      {"nonce", [](Transaction* t) { t->nonce = 8; }, false, ": Hash-Integritaet verletzt"},
      {"timestamp", [](Transaction* t) { t->timestamp -= 1; }, false,
       ": Hash-Integritaet verletzt"},
      {"kind", [](Transaction* t) { t->type = "token_mint"; }, false,
       ": Hash-Integritaet verletzt"},
      {"recipient", [](Transaction* t) { t->to = t->from; }, false, ": Hash-Integritaet verletzt"},
      {"amount, rehashed", [](Transaction* t) { t->amount += 1; }, true, bad_sig},
      {"fee, rehashed", [](Transaction* t) { t->fee = 0; }, true, bad_sig},
      {"nonce, rehashed", [](Transaction* t) { t->nonce = 8; }, true, bad_sig},
      {"timestamp, rehashed", [](Transaction* t) { t->timestamp -= 1; }, true, bad_sig},
      {"kind, rehashed", [](Transaction* t) { t->type = "token_mint"; }, true, bad_sig},
      {"recipient, rehashed", [](Transaction* t) { t->to = t->from; }, true, bad_sig},
      {"sender, rehashed", [](Transaction* t) { t->from = other_->address(); }, true,
       ": Public Key passt nicht zur Absender-Adresse"},
      // The hash doesn't cover the payload; the signature does.
      {"payload", [](Transaction* t) { t->data = R"({"token_id":"t1","to":"x","amount":5})"; },
       false, bad_sig},
      {"payload removed", [](Transaction* t) { t->data.clear(); }, false, bad_sig},
      // Amount 1 and fee 23 hash like 12 and 3 (no separators); the signature tells them apart.
      {"digit moved from fee to amount",
       [](Transaction* t) {
         t->amount = 12;
         t->fee = 3;
       },
       false, bad_sig},
      {"public key re-cased", [](Transaction* t) { t->public_key = AsciiUpper(t->public_key); },
       false, bad_sig},
  };
  for (const Case& c : cases) {
    Transaction tx = base;
    c.change(&tx);
    if (c.rehash) tx.hash = tx.CalculateHash();
    EXPECT_EQ(VerifyText(tx), "TX " + Short(tx) + c.error_suffix) << c.name;
  }
  Transaction moved = base;
  moved.amount = 12;
  moved.fee = 3;
  EXPECT_EQ(moved.CalculateHash(), base.hash);
}

TEST_F(TransactionSigningTest, ChecksRunInOrder) {
  const Transaction base = Signed();
  const std::string s = "TX " + Short(base) + ": ";
  struct Case {
    const char* name;
    std::function<void(Transaction*)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no signature, no key, wrong hash",
       [](Transaction* t) {
         t->signature.clear();
         t->public_key.clear();
         t->amount += 1;
       },
       s + "keine Signatur vorhanden"},
      {"no key, wrong hash",
       [](Transaction* t) {
         t->public_key.clear();
         t->amount += 1;
       },
       s + "kein Public Key vorhanden"},
      {"wrong hash, key not hex",
       [](Transaction* t) {
         t->public_key = "xyz";
         t->amount += 1;
       },
       s + "Hash-Integritaet verletzt"},
      {"hash in upper case", [](Transaction* t) { t->hash = AsciiUpper(t->hash); },
       "TX " + AsciiUpper(Short(base)) + ": Hash-Integritaet verletzt"},
      {"key not hex, other sender",
       [](Transaction* t) {
         t->public_key = "xyz";
         t->from = "zide00";
         t->hash = t->CalculateHash();
       },
       "TX %s: ungueltiger Public Key (hex)"},
      {"another wallet's valid key and signature",
       [](Transaction* t) {
         Transaction o = *t;
         EXPECT_TRUE(other_->SignTransaction(&o).ok());
         t->public_key = o.public_key;
         t->signature = o.signature;
       },
       s + "Public Key passt nicht zur Absender-Adresse"},
      {"signature not hex", [](Transaction* t) { t->signature = "zz" + t->signature.substr(2); },
       s + "ungueltige Dilithium-Signatur"},
      {"signature cut short", [](Transaction* t) { t->signature.resize(100); },
       s + "ungueltige Dilithium-Signatur"},
      {"key of the wrong size with a matching address",
       [](Transaction* t) {
         t->public_key = "00";
         t->from = PublicKeyToAddress("00");
         t->hash = t->CalculateHash();
       },
       "TX %s: ungueltige Dilithium-Signatur"},
  };
  for (const Case& c : cases) {
    Transaction tx = base;
    c.change(&tx);
    std::string want = c.error;
    if (const size_t p = want.find("%s"); p != std::string::npos) want.replace(p, 2, Short(tx));
    EXPECT_EQ(VerifyText(tx), want) << c.name;
  }
}

TEST_F(TransactionSigningTest, OldHashOnlySignatureNoLongerVerifies) {
  Transaction tx = Signed();
  tx.signature = *wallet_->Sign(tx.hash);
  EXPECT_EQ(VerifyText(tx), "TX " + Short(tx) + ": ungueltige Dilithium-Signatur");
}

TEST_F(TransactionSigningTest, UpperCaseKeyIsAcceptedWhenItWasSigned) {
  Transaction tx = Signed();
  tx.public_key = AsciiUpper(wallet_->public_key());
  tx.signature = *wallet_->Sign(tx.SigningText());
  EXPECT_EQ(VerifyText(tx), "ok");
}

TEST_F(TransactionSigningTest, UnsignedKindsPassWhateverTheyHold) {
  for (const char* kind : {"coinbase", "slash", "bodrr_payout", "totmann_auto_payout"}) {
    Transaction tx;
    tx.type = kind;
    tx.hash = "nonsense";
    tx.from = "x";
    tx.public_key = "not hex";
    tx.signature = "zz";
    EXPECT_EQ(VerifyText(tx), "ok") << kind;
  }
  // Peer reports burn other people's bonds, so they must be signed.
  Transaction report;
  report.type = "peer_report";
  report.hash = "abc";
  EXPECT_EQ(VerifyText(report), "TX abc: keine Signatur vorhanden");
  // Unknown kinds are checked like signed ones; a short hash appears whole.
  Transaction unknown;
  unknown.type = "neu";
  EXPECT_EQ(VerifyText(unknown), "TX : keine Signatur vorhanden");
}

TEST_F(TransactionSigningTest, SigningAgainGivesTheSameRecord) {
  // Deterministic signatures: a re-signed transaction is byte for byte the same record.
  Transaction a = Signed();
  Transaction b = a;
  b.signature.clear();
  b.public_key.clear();
  ASSERT_TRUE(wallet_->SignTransaction(&b).ok());
  EXPECT_EQ(b, a);
}

}  // namespace
}  // namespace zovuduv::core
