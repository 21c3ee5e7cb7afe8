#include "p2p/kad_routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "p2p/kad_providers.h"

namespace zovuduv::p2p::kad {
namespace {

using namespace std::chrono_literals;

// Peer IDs in the SHA-256 form, cheap to make in bulk.
std::vector<PeerId> RandomPeers(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<PeerId> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> b = {0x12, 0x20};
    for (int j = 0; j < 32; ++j) b.push_back(static_cast<uint8_t>(rng()));
    out.push_back(PeerId::FromBytes(b).value());
  }
  return out;
}

Key KeyWithBits(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  Key k{};
  for (auto [i, v] : bytes) k[i] = v;
  return k;
}

TEST(KadDistance, CommonPrefixAndOrdering) {
  const Key zero{};
  EXPECT_EQ(CommonPrefixLength(zero, zero), 256);
  EXPECT_EQ(CommonPrefixLength(zero, KeyWithBits({{0, 0x80}})), 0);
  EXPECT_EQ(CommonPrefixLength(zero, KeyWithBits({{0, 0x01}})), 7);
  EXPECT_EQ(CommonPrefixLength(zero, KeyWithBits({{31, 0x01}})), 255);
  EXPECT_EQ(CommonPrefixLength(KeyWithBits({{3, 0xf0}}), KeyWithBits({{3, 0xe0}})), 27);

  // XOR, compared as a big-endian number: a difference in an early byte outweighs any
  // number of differences later.
  const Key near = KeyWithBits({{1, 0xff}, {31, 0xff}});
  const Key far = KeyWithBits({{0, 0x01}});
  EXPECT_TRUE(Closer(zero, near, far));
  EXPECT_FALSE(Closer(zero, far, near));
  EXPECT_FALSE(Closer(zero, near, near));
  EXPECT_EQ(Distance(near, near), Key{});
  EXPECT_EQ(Distance(near, far), Distance(far, near));
}

TEST(KadDistance, KeysAreTheSha256OfTheBytes) {
  const auto peer = RandomPeers(1, 1)[0];
  // sha256("") = e3b0c442...
  EXPECT_EQ(KeyFromBytes({})[0], 0xe3);
  EXPECT_EQ(KeyOf(peer), KeyFromBytes(peer.bytes()));
  EXPECT_NE(KeyOf(peer), KeyFromBytes(std::span(peer.bytes()).first(33)));
}

class KadRoutingTable : public ::testing::Test {
 protected:
  const PeerId self_ = RandomPeers(1, 99)[0];
  RoutingTable table_{self_, 4};
};

TEST_F(KadRoutingTable, KeepsAtMostKPeersPerPrefixLengthAndKeepsTheOldOnes) {
  const auto peers = RandomPeers(400, 2);
  std::vector<PeerId> refused, added;
  for (const PeerId& p : peers) {
    switch (table_.Update(p)) {
      case RoutingTable::UpdateResult::kAdded:
        added.push_back(p);
        break;
      case RoutingTable::UpdateResult::kBucketFull:
        refused.push_back(p);
        break;
      default:
        ADD_FAILURE() << "unexpected result";
    }
  }
  // About half of random peers share no bit with us: bucket 0 overflows.
  ASSERT_FALSE(refused.empty());
  for (int cpl = 0; cpl < kKeyBits; ++cpl) EXPECT_LE(table_.BucketCount(cpl), 4u) << cpl;
  EXPECT_EQ(table_.size(), added.size());
  for (const PeerId& p : added) EXPECT_TRUE(table_.Contains(p));
  for (const PeerId& p : refused) EXPECT_FALSE(table_.Contains(p));
  EXPECT_EQ(table_.Update(added[0]), RoutingTable::UpdateResult::kPresent);
  EXPECT_EQ(table_.Update(self_), RoutingTable::UpdateResult::kSelf);
  EXPECT_FALSE(table_.Contains(self_));

  // A failed peer makes room in its bucket for a newcomer of the same bucket.
  const PeerId newcomer = refused[0];
  const int cpl = CommonPrefixLength(table_.self_key(), KeyOf(newcomer));
  auto victim = std::find_if(added.begin(), added.end(), [&](const PeerId& p) {
    return CommonPrefixLength(table_.self_key(), KeyOf(p)) == cpl;
  });
  ASSERT_NE(victim, added.end());
  EXPECT_TRUE(table_.Remove(*victim));
  EXPECT_FALSE(table_.Remove(*victim));
  EXPECT_EQ(table_.Update(newcomer), RoutingTable::UpdateResult::kAdded);
  EXPECT_EQ(table_.MaxCommonPrefix(), [&] {
    int m = -1;
    for (const PeerId& p : table_.Peers()) {
      m = std::max(m, CommonPrefixLength(table_.self_key(), KeyOf(p)));
    }
    return m;
  }());
}

TEST_F(KadRoutingTable, NearestPeersMatchesABruteForceSort) {
  RoutingTable big(self_, 20);
  for (const PeerId& p : RandomPeers(300, 3)) (void)big.Update(p);
  std::vector<PeerId> all = big.Peers();
  for (const PeerId& target_peer : RandomPeers(5, 4)) {
    const Key target = KeyOf(target_peer);
    std::sort(all.begin(), all.end(),
              [&](const PeerId& a, const PeerId& b) { return Closer(target, KeyOf(a), KeyOf(b)); });
    const auto nearest = big.NearestPeers(target, 20);
    ASSERT_EQ(nearest.size(), 20u);
    EXPECT_TRUE(std::equal(nearest.begin(), nearest.end(), all.begin()));
  }
  EXPECT_EQ(big.NearestPeers(KeyOf(self_), 1000).size(), big.size());
  EXPECT_TRUE(table_.NearestPeers(KeyOf(self_), 3).empty());
  EXPECT_EQ(table_.MaxCommonPrefix(), -1);
}

class KadProviderStore : public ::testing::Test {
 protected:
  static ProviderStoreOptions Small() {
    ProviderStoreOptions o;
    o.ttl = 48h;
    o.max_keys = 3;
    o.max_providers_per_key = 2;
    o.max_keys_per_provider = 2;
    return o;
  }
  const util::MonoTime t0_ = util::MonoTime(1000h);
  const std::vector<PeerId> peers_ = RandomPeers(4, 5);
  const std::vector<std::vector<uint8_t>> keys_ = {{1}, {2}, {3}, {4}};
  ProviderStore store_{Small()};
};

TEST_F(KadProviderStore, RecordsExpireUnlessRenewed) {
  ASSERT_TRUE(store_.Add(keys_[0], peers_[0], t0_).ok());
  ASSERT_TRUE(store_.Add(keys_[0], peers_[1], t0_ + 10h).ok());
  EXPECT_EQ(store_.Get(keys_[0], t0_ + 1h, 10), (std::vector{peers_[1], peers_[0]}));
  EXPECT_EQ(store_.Get(keys_[0], t0_ + 1h, 1), (std::vector{peers_[1]}));
  EXPECT_EQ(store_.Get(keys_[0], t0_ + 48h - 1ns, 10).size(), 2u);
  EXPECT_EQ(store_.Get(keys_[0], t0_ + 48h, 10), (std::vector{peers_[1]}));

  // Renewal moves the expiry.
  ASSERT_TRUE(store_.Add(keys_[0], peers_[1], t0_ + 40h).ok());
  EXPECT_EQ(store_.Get(keys_[0], t0_ + 60h, 10), (std::vector{peers_[1]}));
  store_.Expire(t0_ + 88h);
  EXPECT_EQ(store_.num_keys(), 0u);
  EXPECT_TRUE(store_.Get(keys_[1], t0_, 10).empty());
}

TEST_F(KadProviderStore, BoundsKeysPerProviderProvidersPerKeyAndKeys) {
  // One peer may hold two keys; a third is refused until one of its records expires.
  ASSERT_TRUE(store_.Add(keys_[0], peers_[0], t0_).ok());
  ASSERT_TRUE(store_.Add(keys_[1], peers_[0], t0_ + 1h).ok());
  EXPECT_FALSE(store_.Add(keys_[2], peers_[0], t0_ + 2h).ok());
  EXPECT_TRUE(store_.Add(keys_[1], peers_[0], t0_ + 3h).ok());  // renewing is no new key
  store_.Expire(t0_ + 48h);
  EXPECT_TRUE(store_.Add(keys_[2], peers_[0], t0_ + 48h).ok());

  // A full key gives way: the least recently renewed provider goes.
  ASSERT_TRUE(store_.Add(keys_[1], peers_[1], t0_ + 49h).ok());
  ASSERT_TRUE(store_.Add(keys_[1], peers_[2], t0_ + 50h).ok());
  EXPECT_EQ(store_.Get(keys_[1], t0_ + 50h, 10), (std::vector{peers_[2], peers_[1]}));
  // peers_[0] lost that record, so its quota has room again.
  EXPECT_TRUE(store_.Add(keys_[0], peers_[0], t0_ + 51h).ok());

  // Three keys in all: a fourth is refused, existing keys still take providers.
  ASSERT_EQ(store_.num_keys(), 3u);
  EXPECT_FALSE(store_.Add(keys_[3], peers_[3], t0_ + 52h).ok());
  EXPECT_TRUE(store_.Add(keys_[2], peers_[3], t0_ + 52h).ok());
  // The refused peer was not charged for the key it did not get.
  EXPECT_TRUE(store_.Add(keys_[0], peers_[3], t0_ + 53h).ok());
}

}  // namespace
}  // namespace zovuduv::p2p::kad
