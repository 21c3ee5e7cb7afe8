// Kademlia key space and routing table (libp2p kad-dht protocol).
//
// Every key (a peer ID's bytes, or any other DHT key) is placed in the key space by its
// SHA-256; the distance of two keys is the XOR of those hashes, compared as big-endian
// numbers. The routing table keeps up to `bucket_size` peers for each length of common
// prefix with the local key (0..255), which is what the lazily split k-buckets of the
// Kademlia paper hold.
//
// Admission is the caller's decision: only peers that answered a DHT request in server mode
// may be passed to Update. A full bucket keeps its peers (long-lived peers are the most
// likely to stay); the newcomer is refused until a peer of that bucket fails and is removed.
//
// Thread-safety: all methods of RoutingTable are safe from any thread (one internal mutex,
// never held while calling out).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/peer_id.h"
#include "util/sync.h"

namespace zovuduv::p2p::kad {

inline constexpr size_t kBucketSize = 20;  // k, the replication parameter
inline constexpr int kKeyBits = 256;

using Key = std::array<uint8_t, 32>;

Key KeyFromBytes(std::span<const uint8_t> bytes);
inline Key KeyOf(const PeerId& peer) { return KeyFromBytes(peer.bytes()); }
Key Distance(const Key& a, const Key& b);
// Number of leading bits a and b share (256 when equal).
int CommonPrefixLength(const Key& a, const Key& b);
// True when `a` is strictly closer to `target` than `b`.
bool Closer(const Key& target, const Key& a, const Key& b);

class RoutingTable {
 public:
  enum class UpdateResult { kAdded, kPresent, kBucketFull, kSelf };

  explicit RoutingTable(const PeerId& self, size_t bucket_size = kBucketSize);

  // Adds `peer` unless present or its bucket is full.
  UpdateResult Update(const PeerId& peer);
  // Returns whether the peer was present.
  bool Remove(const PeerId& peer);
  bool Contains(const PeerId& peer) const;

  // Up to `count` peers, nearest to `target` first.
  std::vector<PeerId> NearestPeers(const Key& target, size_t count) const;
  std::vector<PeerId> Peers() const;
  size_t size() const;
  // Peers sharing exactly `cpl` leading bits with the local key.
  size_t BucketCount(int cpl) const;
  // The longest common prefix of any peer with the local key; -1 when the table is empty.
  int MaxCommonPrefix() const;

  const Key& self_key() const { return self_key_; }

 private:
  struct Entry {
    PeerId id;
    Key key;
  };
  struct Bucket {
    std::vector<Entry> entries;
  };
  int BucketIndex(const Key& key) const;

  const PeerId self_;
  const Key self_key_;
  const size_t bucket_size_;
  mutable util::Mutex mu_;
  std::array<Bucket, kKeyBits> buckets_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::p2p::kad
