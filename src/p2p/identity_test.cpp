#include "p2p/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "p2p/peer_id.h"
#include "util/file.h"
#include "util/hex.h"

namespace zovuduv::p2p {
namespace {

std::vector<uint8_t> Seed1To32() {
  std::vector<uint8_t> seed(32);
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i + 1);
  return seed;
}

TEST(IdentityTest, KnownKeyFromSeed) {
  auto key = PrivateKey::FromSeed(Seed1To32());
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(util::HexEncode(key->public_key().raw()),
            "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");
  EXPECT_EQ(PeerId::FromPublicKey(key->public_key()).ToString(),
            "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf");

  const std::vector<uint8_t> file = key->ToProtobuf();
  ASSERT_EQ(file.size(), kKeyFileSize);
  EXPECT_EQ(util::HexEncode(std::span(file).first(4)), "08011240");
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 4, file.begin() + 36), Seed1To32());
  EXPECT_EQ(util::HexEncode(std::span(file).subspan(36)), util::HexEncode(key->public_key().raw()));
  EXPECT_EQ(util::HexEncode(key->public_key().ToProtobuf()),
            "08011220" + util::HexEncode(key->public_key().raw()));
}

TEST(IdentityTest, SignaturesVerifyOnlyForTheirMessageAndKey) {
  auto a = PrivateKey::Generate();
  auto b = PrivateKey::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  const std::vector<uint8_t> msg = {'h', 'i'};
  auto sig = a->Sign(msg);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(a->public_key().Verify(msg, *sig));
  EXPECT_FALSE(b->public_key().Verify(msg, *sig));
  EXPECT_FALSE(a->public_key().Verify(std::vector<uint8_t>{'h', 'o'}, *sig));
  auto bad = *sig;
  bad[10] ^= 1;
  EXPECT_FALSE(a->public_key().Verify(msg, bad));
  EXPECT_FALSE(a->public_key().Verify(msg, std::span(*sig).first(63)));
}

TEST(IdentityTest, PrivateKeyRoundTripAndRejects) {
  auto key = PrivateKey::FromSeed(Seed1To32());
  ASSERT_TRUE(key.ok());
  const auto good = key->ToProtobuf();
  auto back = PrivateKey::FromProtobuf(good);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->public_key(), key->public_key());

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  auto mutate = [&](size_t i, uint8_t v) {
    auto d = good;
    d[i] = v;
    return d;
  };
  const Case cases[] = {
      {"empty", {}},
      {"rsa key type", mutate(1, 0)},
      {"secp256k1 key type", mutate(1, 2)},
      {"public half does not match", mutate(67, good[67] ^ 1)},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"32-byte data",
       [&] {
         std::vector<uint8_t> d = {0x08, 0x01, 0x12, 0x20};
         d.insert(d.end(), good.begin() + 4, good.begin() + 36);
         return d;
       }()},
      {"trailing field",
       [&] {
         auto d = good;
         d.insert(d.end(), {0x18, 0x01});
         return d;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(PrivateKey::FromProtobuf(c.data).ok());
  }
}

TEST(IdentityTest, PublicKeyProtobufRejectsOtherTypes) {
  auto key = PrivateKey::FromSeed(Seed1To32());
  ASSERT_TRUE(key.ok());
  auto proto = key->public_key().ToProtobuf();
  ASSERT_TRUE(PublicKey::FromProtobuf(proto).ok());
  proto[1] = 3;  // ECDSA
  EXPECT_FALSE(PublicKey::FromProtobuf(proto).ok());
  EXPECT_FALSE(PublicKey::FromRaw(std::vector<uint8_t>(31)).ok());
}

TEST(IdentityTest, KeyFileIsPrivateAndRoundTrips) {
  const std::string dir = ::testing::TempDir() + "/p2p_key_" + std::to_string(::getpid());
  ASSERT_TRUE(util::MakeDirs(dir).ok());
  const std::string path = dir + "/p2p_identity.key";
  auto key = PrivateKey::FromSeed(Seed1To32());
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(SaveKeyFile(path, *key).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 68);
  auto loaded = LoadKeyFile(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->public_key(), key->public_key());

  ASSERT_TRUE(util::WriteFileAtomic(path, "garbage", 0600).ok());
  EXPECT_FALSE(LoadKeyFile(path).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zovuduv::p2p
