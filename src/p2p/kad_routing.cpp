/*
 * Places peers by the SHA-256 of their ID and sorts them into 256 buckets by how many leading bits
 * they share with the local key. Update, Remove and Contains hash the peer before taking `mu_` and
 * then search a single bucket, while NearestPeers looks through all of them. The local peer is
 * never stored.
 */
#include "p2p/kad_routing.h"

#include <algorithm>
#include <bit>

#include "p2p/crypto.h"

namespace zovuduv::p2p::kad {

Key KeyFromBytes(std::span<const uint8_t> bytes) { return crypto::Sha256(bytes); }

Key Distance(const Key& a, const Key& b) {
  Key d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

int CommonPrefixLength(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    const uint8_t x = a[i] ^ b[i];
    // Whole equal bytes count eight bits each, then the zeros above the first differing bit: 0xf0
    // against 0xe0 in byte 3 gives 0x10, so 24 + 3 = 27.
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return kKeyBits;
}

bool Closer(const Key& target, const Key& a, const Key& b) {
  for (size_t i = 0; i < target.size(); ++i) {
    const uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    // The first differing byte decides, as in a big-endian comparison. Equal distances yield
    // false, which sorting needs from a strict ordering.
    if (da != db) return da < db;
  }
  return false;
}

RoutingTable::RoutingTable(const PeerId& self, size_t bucket_size)
    : self_(self), self_key_(KeyOf(self)), bucket_size_(bucket_size) {}

int RoutingTable::BucketIndex(const Key& key) const {
  // A key equal to the local one shares 256 bits; the clamp puts it in bucket 255, inside the
  // array.
  return std::min(CommonPrefixLength(self_key_, key), kKeyBits - 1);
}

RoutingTable::UpdateResult RoutingTable::Update(const PeerId& peer) {
  if (peer == self_) return UpdateResult::kSelf;
  const Key key = KeyOf(peer);
  util::MutexLock lock(&mu_);
  Bucket& b = buckets_[BucketIndex(key)];
  // Looked up before the size check, so a known peer in a full bucket is reported as present. Its
  // position does not change.
  for (const Entry& e : b.entries) {
    if (e.id == peer) return UpdateResult::kPresent;
  }
  if (b.entries.size() >= bucket_size_) return UpdateResult::kBucketFull;
  b.entries.push_back({peer, key});
  return UpdateResult::kAdded;
}

bool RoutingTable::Remove(const PeerId& peer) {
  if (peer == self_) return false;
  const Key key = KeyOf(peer);
  util::MutexLock lock(&mu_);
  auto& entries = buckets_[BucketIndex(key)].entries;
  auto it =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == peer; });
  if (it == entries.end()) return false;
  entries.erase(it);
  return true;
}

bool RoutingTable::Contains(const PeerId& peer) const {
  if (peer == self_) return false;
  const Key key = KeyOf(peer);
  util::MutexLock lock(&mu_);
  const auto& entries = buckets_[BucketIndex(key)].entries;
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == peer; });
}

std::vector<PeerId> RoutingTable::NearestPeers(const Key& target, size_t count) const {
  // These pointers into the buckets hold only while the lock does, so the IDs are copied out
  // before returning.
  std::vector<const Entry*> all;
  util::MutexLock lock(&mu_);
  for (const Bucket& b : buckets_) {
    for (const Entry& e : b.entries) all.push_back(&e);
  }
  // Without this cap a large `count` would put the sort's middle iterator past the end.
  const size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(),
                    [&](const Entry* a, const Entry* b) { return Closer(target, a->key, b->key); });
  std::vector<PeerId> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(all[i]->id);
  return out;
}

// Ordered by bucket, fewest shared bits first, and by insertion within a bucket; not by distance
// to a target.
std::vector<PeerId> RoutingTable::Peers() const {
  std::vector<PeerId> out;
  util::MutexLock lock(&mu_);
  for (const Bucket& b : buckets_) {
    for (const Entry& e : b.entries) out.push_back(e.id);
  }
  return out;
}

size_t RoutingTable::size() const {
  size_t n = 0;
  util::MutexLock lock(&mu_);
  for (const Bucket& b : buckets_) n += b.entries.size();
  return n;
}

size_t RoutingTable::BucketCount(int cpl) const {
  // `cpl` comes from the caller and indexes the array directly; 256 has no bucket of its own.
  if (cpl < 0 || cpl >= kKeyBits) return 0;
  util::MutexLock lock(&mu_);
  return buckets_[cpl].entries.size();
}

int RoutingTable::MaxCommonPrefix() const {
  util::MutexLock lock(&mu_);
  for (int i = kKeyBits - 1; i >= 0; --i) {
    if (!buckets_[i].entries.empty()) return i;
  }
  return -1;
}

}  // namespace zovuduv::p2p::kad
