#include "crypto/dilithium.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cpu.h"
#include "util/file.h"
#include "util/hex.h"
#include "util/json.h"
#include "zovuduv_test_paths.h"

namespace zovuduv::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kOmega = 55, kK = 6;
constexpr size_t kHintOffset = kDilithiumSignatureSize - kOmega - kK;

std::string Sha256Hex(std::span<const uint8_t> data) {
  uint8_t md[32];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr), 1);
  return util::HexEncode({md, n});
}

Bytes Hex(const std::string& text) {
  auto b = util::HexDecode(text);
  EXPECT_TRUE(b.ok()) << text;
  return b.ok() ? *b : Bytes{};
}

DilithiumSeed SeedOf(uint32_t n) {
  DilithiumSeed s;
  std::mt19937 rng(n);
  for (auto& b : s) b = static_cast<uint8_t>(rng());
  return s;
}

Bytes Message(size_t len, uint32_t n) {
  Bytes m(len);
  std::mt19937 rng(n + 1000);
  for (auto& b : m) b = static_cast<uint8_t>(rng());
  return m;
}

// Every test runs on the portable code and, where the CPU has it, on the AVX2 code.
class DilithiumTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !internal::CpuHasAvx2()) GTEST_SKIP() << "no AVX2 on this machine";
    internal::SetAvx2Allowed(GetParam());
  }
  void TearDown() override { internal::SetAvx2Allowed(true); }
};

INSTANTIATE_TEST_SUITE_P(Paths, DilithiumTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Avx2" : "Portable"; });

TEST_P(DilithiumTest, MatchesIndependentVectors) {
  auto text = util::ReadFile(std::string(ZOVUDUV_TESTDATA_DIR) + "/dilithium3.json");
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto root = util::json::ParseObject(*text);
  ASSERT_TRUE(root.ok()) << root.error().message();
  const boost::json::object& sizes = root->at("sizes").as_object();
  EXPECT_EQ(sizes.at("public_key").as_int64(), int64_t{kDilithiumPublicKeySize});
  EXPECT_EQ(sizes.at("secret_key").as_int64(), int64_t{kDilithiumSecretKeySize});
  EXPECT_EQ(sizes.at("signature").as_int64(), int64_t{kDilithiumSignatureSize});

  const boost::json::array& vectors = root->at("vectors").as_array();
  ASSERT_FALSE(vectors.empty());
  for (size_t v = 0; v < vectors.size(); ++v) {
    SCOPED_TRACE("vector " + std::to_string(v));
    const boost::json::object& vec = vectors[v].as_object();
    auto field = [&](const char* key) { return std::string(vec.at(key).as_string()); };
    const Bytes seed_bytes = Hex(field("seed"));
    ASSERT_EQ(seed_bytes.size(), kDilithiumSeedSize);
    DilithiumSeed seed;
    std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
    const Bytes message = Hex(field("message"));

    const DilithiumKeyPair keys = GenerateKeyPair(seed);
    EXPECT_EQ(Sha256Hex(keys.public_key), field("public_key_sha256"));
    EXPECT_EQ(Sha256Hex(keys.secret_key), field("secret_key_sha256"));
    auto sig = Sign(keys.secret_key, message);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_EQ(Sha256Hex(*sig), field("signature_sha256"));
    EXPECT_TRUE(Verify(keys.public_key, message, *sig));

    if (vec.contains("public_key")) {  // full encodings pin down where a mismatch starts
      EXPECT_EQ(util::HexEncode(keys.public_key), field("public_key"));
      EXPECT_EQ(util::HexEncode(keys.secret_key), field("secret_key"));
      EXPECT_EQ(util::HexEncode(*sig), field("signature"));
    }
  }
}

TEST_P(DilithiumTest, SignVerifyRoundTripIsDeterministic) {
  for (uint32_t n = 0; n < 12; ++n) {
    const DilithiumKeyPair keys = GenerateKeyPair(SeedOf(n));
    const Bytes message = Message(std::vector<size_t>{0, 1, 33, 136, 1000, 5000}[n % 6], n);
    auto sig = Sign(keys.secret_key, message);
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(Verify(keys.public_key, message, *sig)) << n;
    auto again = Sign(keys.secret_key, message);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *sig) << n;
  }
  EXPECT_EQ(GenerateKeyPair(SeedOf(1)).public_key, GenerateKeyPair(SeedOf(1)).public_key);
}

// Each thread keeps its own matrix between verifies: a verify under one key right after one
// under another must expand it afresh, and threads must not see each other's.
TEST_P(DilithiumTest, VerifiesOnSeveralThreadsAtOnceUnderChangingKeys) {
  struct Signed {
    DilithiumKeyPair keys;
    Bytes message;
    DilithiumSignature sig;
  };
  std::vector<Signed> all;
  for (uint32_t n = 0; n < 3; ++n) {
    Signed s{GenerateKeyPair(SeedOf(n)), Message(100, n), {}};
    s.sig = Sign(s.keys.secret_key, s.message).value();
    all.push_back(s);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        const Signed& s = all[static_cast<size_t>(t + i) % all.size()];
        const Signed& other = all[static_cast<size_t>(t + i + 1) % all.size()];
        if (!Verify(s.keys.public_key, s.message, s.sig)) ++wrong;
        if (Verify(other.keys.public_key, s.message, s.sig)) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(DilithiumTest, RandomKeyPairsDiffer) {
  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->public_key, b->public_key);
  const Bytes message = Message(10, 0);
  auto sig = Sign(a->secret_key, message);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(Verify(a->public_key, message, *sig));
  EXPECT_FALSE(Verify(b->public_key, message, *sig));
}

class DilithiumRejectTest : public DilithiumTest {
 protected:
  void SetUp() override {
    DilithiumTest::SetUp();
    keys_ = GenerateKeyPair(SeedOf(42));
    message_ = Message(100, 42);
    auto sig = Sign(keys_.secret_key, message_);
    ASSERT_TRUE(sig.ok());
    sig_.assign(sig->begin(), sig->end());
    ASSERT_TRUE(Verify(keys_.public_key, message_, sig_));
  }

  DilithiumKeyPair keys_;
  Bytes message_;
  Bytes sig_;
};

INSTANTIATE_TEST_SUITE_P(Paths, DilithiumRejectTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Avx2" : "Portable"; });

TEST_P(DilithiumRejectTest, ChangedMessageOrKey) {
  Bytes m = message_;
  m[37] ^= 0x01;
  EXPECT_FALSE(Verify(keys_.public_key, m, sig_));
  m = message_;
  m.push_back(0);
  EXPECT_FALSE(Verify(keys_.public_key, m, sig_));
  EXPECT_FALSE(Verify(keys_.public_key, {}, sig_));

  EXPECT_FALSE(Verify(GenerateKeyPair(SeedOf(43)).public_key, message_, sig_));
  for (size_t pos : {0, 31, 32, 1000, 1951}) {  // rho and t1
    DilithiumPublicKey pk = keys_.public_key;
    pk[pos] ^= 0x10;
    EXPECT_FALSE(Verify(pk, message_, sig_)) << "public key byte " << pos;
  }
}

TEST_P(DilithiumRejectTest, EverySignatureRegionIsBound) {
  // c~, the first and last z bytes, a hint index and a hint count.
  const size_t used = sig_[kHintOffset + kOmega + kK - 1];
  ASSERT_GT(used, 0u);
  for (size_t pos :
       {size_t{0}, size_t{31}, size_t{32}, kHintOffset - 1, kHintOffset, kHintOffset + used - 1}) {
    for (int bit : {0, 7}) {
      Bytes s = sig_;
      s[pos] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_FALSE(Verify(keys_.public_key, message_, s)) << "byte " << pos << " bit " << bit;
    }
  }
}

TEST_P(DilithiumRejectTest, WrongSizes) {
  Bytes s = sig_;
  s.push_back(0);
  EXPECT_FALSE(Verify(keys_.public_key, message_, s));
  s.resize(sig_.size() - 1);
  EXPECT_FALSE(Verify(keys_.public_key, message_, s));
  EXPECT_FALSE(Verify(keys_.public_key, message_, {}));
  Bytes pk(keys_.public_key.begin(), keys_.public_key.end());
  pk.push_back(0);
  EXPECT_FALSE(Verify(pk, message_, sig_));
  pk.resize(kDilithiumPublicKeySize - 1);
  EXPECT_FALSE(Verify(pk, message_, sig_));
  EXPECT_FALSE(Verify({}, message_, sig_));
}

// The hint part of a signature, decoded to (polynomial, index) pairs, and back.
struct Hints {
  std::vector<std::vector<uint8_t>> per_poly;

  static Hints Decode(const Bytes& sig) {
    Hints h;
    size_t k = 0;
    for (size_t i = 0; i < kK; ++i) {
      const size_t end = sig[kHintOffset + kOmega + i];
      h.per_poly.emplace_back(sig.begin() + kHintOffset + k, sig.begin() + kHintOffset + end);
      k = end;
    }
    return h;
  }
  // Writes the lists as given, without sorting or checking.
  void EncodeInto(Bytes* sig) const {
    std::fill(sig->begin() + kHintOffset, sig->end(), 0);
    size_t k = 0;
    for (size_t i = 0; i < kK; ++i) {
      for (uint8_t idx : per_poly[i]) (*sig)[kHintOffset + k++] = idx;
      (*sig)[kHintOffset + kOmega + i] = static_cast<uint8_t>(k);
    }
  }
};

// Each change keeps the same set of hint bits, so only the canonical-encoding checks can
// reject it: a lax decoder would accept the signature.
TEST_P(DilithiumRejectTest, NonCanonicalHintsWithTheSameBits) {
  Hints hints = Hints::Decode(sig_);
  size_t total = 0;
  int with_two = -1;
  for (size_t i = 0; i < kK; ++i) {
    total += hints.per_poly[i].size();
    if (hints.per_poly[i].size() >= 2 && with_two < 0) with_two = static_cast<int>(i);
  }
  ASSERT_LT(total, kOmega) << "need a free hint slot";
  ASSERT_GE(with_two, 0) << "need a polynomial with two hints";
  {
    Bytes s = sig_;
    hints.EncodeInto(&s);
    ASSERT_EQ(s, sig_);  // the helper itself is faithful
  }
  struct Case {
    const char* name;
    void (*mutate)(Hints*, int);
  };
  const Case cases[] = {
      {"indices swapped", [](Hints* h, int i) { std::swap(h->per_poly[i][0], h->per_poly[i][1]); }},
      {"index repeated",
       [](Hints* h, int i) { h->per_poly[i].insert(h->per_poly[i].begin(), h->per_poly[i][0]); }},
  };
  for (const Case& c : cases) {
    Hints h = hints;
    c.mutate(&h, with_two);
    Bytes s = sig_;
    h.EncodeInto(&s);
    EXPECT_FALSE(Verify(keys_.public_key, message_, s)) << c.name;
  }
  for (size_t pad = total; pad < kOmega; pad += 7) {
    Bytes s = sig_;
    s[kHintOffset + pad] = 1;
    EXPECT_FALSE(Verify(keys_.public_key, message_, s)) << "padding byte " << pad;
  }
}

TEST_P(DilithiumRejectTest, MalformedHintCounts) {
  struct Case {
    const char* name;
    size_t pos;
    std::vector<uint8_t> bytes;  // written at pos
  };
  const size_t counts = kHintOffset + kOmega;
  const Case cases[] = {
      {"last count above omega", counts + kK - 1, {kOmega + 1}},
      {"last count 255", counts + kK - 1, {255}},
      {"first count above omega", counts, {kOmega + 1}},
      {"all counts omega", counts, {kOmega, kOmega, kOmega, kOmega, kOmega, kOmega}},
      {"count decreases", counts, {5, 4, 4, 4, 4, 4}},
      {"all bytes zero", kHintOffset, std::vector<uint8_t>(kOmega + kK, 0)},
  };
  for (const Case& c : cases) {
    Bytes s = sig_;
    std::copy(c.bytes.begin(), c.bytes.end(), s.begin() + c.pos);
    EXPECT_FALSE(Verify(keys_.public_key, message_, s)) << c.name;
  }
}

// Coefficient n of z polynomial j is a 20-bit little-endian field holding gamma1 - z.
size_t ZBit(int j, int n) {
  return (32 + 640 * static_cast<size_t>(j)) * 8 + 20 * static_cast<size_t>(n);
}

int32_t GetZ(const Bytes& sig, int j, int n) {
  const size_t bit = ZBit(j, n);
  uint32_t v = 0;
  for (int b = 0; b < 20; ++b) v |= uint32_t{(sig[(bit + b) / 8] >> ((bit + b) % 8)) & 1u} << b;
  return (1 << 19) - static_cast<int32_t>(v);
}

void SetZ(Bytes* sig, int j, int n, int32_t z) {
  const uint32_t v = static_cast<uint32_t>((1 << 19) - z) & 0xFFFFF;
  const size_t bit = ZBit(j, n);
  for (int b = 0; b < 20; ++b) {
    uint8_t& byte = (*sig)[(bit + b) / 8];
    const uint8_t mask = static_cast<uint8_t>(1 << ((bit + b) % 8));
    byte = static_cast<uint8_t>(((v >> b) & 1) ? byte | mask : byte & ~mask);
  }
}

TEST_P(DilithiumRejectTest, ZOutOfRange) {
  constexpr int32_t kGamma1 = 1 << 19, kBeta = 196;
  struct Case {
    int j, n;
    int32_t z;
  };
  // gamma1 - beta is the first magnitude refused; the field can also hold gamma1 and
  // 1 - gamma1.
  const Case cases[] = {{0, 0, kGamma1 - kBeta},
                        {4, 255, -(kGamma1 - kBeta)},
                        {2, 17, kGamma1},
                        {3, 128, 1 - kGamma1},
                        {1, 1, kGamma1 - kBeta + 1}};
  for (const Case& c : cases) {
    Bytes s = sig_;
    SetZ(&s, c.j, c.n, c.z);
    EXPECT_FALSE(Verify(keys_.public_key, message_, s)) << c.j << "/" << c.n << " = " << c.z;
  }
  // The helpers address real coefficients: all decode in range, and a value written back
  // leaves the signature unchanged.
  for (int j = 0; j < 5; ++j) {
    for (int n = 0; n < 256; ++n) ASSERT_LT(std::abs(GetZ(sig_, j, n)), kGamma1 - kBeta);
  }
  Bytes s = sig_;
  SetZ(&s, 3, 128, GetZ(sig_, 3, 128));
  EXPECT_EQ(s, sig_);
}

TEST_P(DilithiumTest, SignRejectsBadSecretKeys) {
  const DilithiumKeyPair keys = GenerateKeyPair(SeedOf(7));
  const Bytes message = Message(5, 7);
  Bytes sk(keys.secret_key.begin(), keys.secret_key.end());
  auto wrong_size = Sign(Bytes(sk.begin(), sk.end() - 1), message);
  ASSERT_FALSE(wrong_size.ok());
  EXPECT_TRUE(wrong_size.error().Is(ErrBadSecretKey));
  EXPECT_FALSE(Sign({}, message).ok());

  // s1 starts after rho, K and tr (96 bytes), s2 after the five s1 polynomials (640 bytes).
  // Each nibble holds eta - s, so 9..15 are out of range.
  struct Case {
    const char* name;
    size_t pos;
    bool high_nibble;
    uint8_t nibble;
  };
  const Case cases[] = {
      {"s1 first, low 9", 96, false, 9},         {"s1 middle, high 15", 96 + 100, true, 15},
      {"s1 last, high 9", 96 + 639, true, 9},    {"s2 first, low 10", 96 + 640, false, 10},
      {"s2 last, high 15", 96 + 1407, true, 15},
  };
  for (const Case& c : cases) {
    Bytes bad = sk;
    bad[c.pos] = c.high_nibble ? static_cast<uint8_t>((bad[c.pos] & 0x0F) | (c.nibble << 4))
                               : static_cast<uint8_t>((bad[c.pos] & 0xF0) | c.nibble);
    auto r = Sign(bad, message);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrBadSecretKey)) << c.name;
  }
  // The largest in-range value (8, i.e. s = -eta) everywhere is fine.
  Bytes edge = sk;
  std::fill(edge.begin() + 96, edge.begin() + 96 + 1408, 0x88);
  EXPECT_TRUE(Sign(edge, message).ok());
}

// The public key recomputed from a secret key must be key generation's, for any seed; a
// damaged secret key is refused.
TEST(DilithiumPublicKeyTest, RecomputedFromSecretKey) {
  for (uint8_t fill : {0, 1, 0x5a, 0xff}) {
    DilithiumSeed seed;
    seed.fill(fill);
    seed[0] = 7;
    const DilithiumKeyPair pair = GenerateKeyPair(seed);
    util::Result<DilithiumPublicKey> pk = PublicKeyFromSecretKey(pair.secret_key);
    ASSERT_TRUE(pk.ok()) << pk.error().message();
    EXPECT_EQ(*pk, pair.public_key) << int(fill);

    DilithiumSecretKey damaged = pair.secret_key;
    damaged[64 + 10] ^= 1;  // inside tr
    EXPECT_TRUE(PublicKeyFromSecretKey(damaged).error().Is(ErrBadSecretKey));
  }
  EXPECT_TRUE(PublicKeyFromSecretKey(std::vector<uint8_t>(10)).error().Is(ErrBadSecretKey));
}

}  // namespace
}  // namespace zovuduv::crypto
