// Provider records: which peers said they provide a key (ADD_PROVIDER), kept until they
// expire unless renewed.
//
// Bounded against floods from any one peer: at most `max_keys` keys in all,
// `max_providers_per_key` providers per key (the least recently renewed one gives way to a
// new provider, so a stale crowd cannot lock fresh peers out) and `max_keys_per_provider`
// keys per providing peer (further keys of that peer are refused).
//
// Times are passed in by the caller (monotonic times of its clock), so expiry is exact in
// tests.
//
// Thread-safety: all methods are safe from any thread (one internal mutex).
#pragma once

#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "p2p/peer_id.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::p2p::kad {

struct ProviderStoreOptions {
  util::Nanos ttl = std::chrono::hours(48);
  size_t max_keys = 10000;
  size_t max_providers_per_key = 200;
  size_t max_keys_per_provider = 256;
};

class ProviderStore {
 public:
  explicit ProviderStore(ProviderStoreOptions options = {});

  // Records or renews `provider` for `key`. Errors: the store or the provider's key quota
  // is full.
  util::Result<> Add(std::span<const uint8_t> key, const PeerId& provider, util::MonoTime now);
  // Unexpired providers of `key`, most recently renewed first, at most `max`.
  std::vector<PeerId> Get(std::span<const uint8_t> key, util::MonoTime now, size_t max) const;
  // Drops expired records.
  void Expire(util::MonoTime now);
  size_t num_keys() const;

 private:
  using Providers = std::unordered_map<PeerId, util::MonoTime>;  // provider → expiry
  using Records = std::map<std::vector<uint8_t>, Providers>;
  // Removes one provider of `it`, and the key when it was the last.
  void RemoveLocked(Records::iterator it, Providers::iterator p) ZV_REQUIRES(mu_);

  const ProviderStoreOptions options_;
  mutable util::Mutex mu_;
  Records records_ ZV_GUARDED_BY(mu_);
  std::unordered_map<PeerId, size_t> keys_per_provider_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::p2p::kad
