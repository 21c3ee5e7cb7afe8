/*
 * Keeps provider expiries per key in `records_`, and in `keys_per_provider_` the number of keys
 * each peer is recorded under. The two change together under `mu_`, and removals go through
 * RemoveLocked to keep them in step. Reads merely skip expired records, which go on using up quota
 * until Expire or an eviction removes them.
 */
#include "p2p/kad_providers.h"

#include <algorithm>

namespace zovuduv::p2p::kad {

ProviderStore::ProviderStore(ProviderStoreOptions options) : options_(options) {}

void ProviderStore::RemoveLocked(Records::iterator it, Providers::iterator p) {
  // The count goes first because it needs `p->first`, which the erase below destroys. Afterwards
  // `p` is invalid, and so is `it` if that was the key's last provider.
  auto count = keys_per_provider_.find(p->first);
  if (count != keys_per_provider_.end() && --count->second == 0) {
    keys_per_provider_.erase(count);
  }
  it->second.erase(p);
  if (it->second.empty()) records_.erase(it);
}

util::Result<> ProviderStore::Add(std::span<const uint8_t> key, const PeerId& provider,
                                  util::MonoTime now) {
  const util::MonoTime expires = now + options_.ttl;
  util::MutexLock lock(&mu_);
  std::vector<uint8_t> key_bytes(key.begin(), key.end());
  auto it = records_.find(key_bytes);
  if (it != records_.end()) {
    // Renewal comes before the limits, so a peer at its quota can still renew in a full store.
    if (auto p = it->second.find(provider); p != it->second.end()) {
      p->second = expires;
      return util::Ok();
    }
  }
  auto& quota = keys_per_provider_[provider];
  if (quota >= options_.max_keys_per_provider) {
    return util::Error("kad: provider holds too many keys");
  }
  if (it == records_.end()) {
    if (records_.size() >= options_.max_keys) {
      // The lookup above may have created a zero count; dropping it keeps refused peers from
      // growing the map.
      if (quota == 0) keys_per_provider_.erase(provider);
      return util::Error("kad: provider store full");
    }
    it = records_.emplace(key_bytes, Providers()).first;
  } else if (it->second.size() >= options_.max_providers_per_key) {
    // All records get the same ttl, so the smallest expiry belongs to the least recent Add.
    auto oldest =
        std::min_element(it->second.begin(), it->second.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    RemoveLocked(it, oldest);
    it = records_.try_emplace(std::move(key_bytes)).first;  // erased with its last provider
  }
  it->second.emplace(provider, expires);
  ++keys_per_provider_[provider];
  return util::Ok();
}

std::vector<PeerId> ProviderStore::Get(std::span<const uint8_t> key, util::MonoTime now,
                                       size_t max) const {
  std::vector<std::pair<util::MonoTime, PeerId>> found;
  {
    util::MutexLock lock(&mu_);
    auto it = records_.find(std::vector<uint8_t>(key.begin(), key.end()));
    if (it == records_.end()) return {};
    for (const auto& [peer, expires] : it->second) {
      // Strict: a record added at 1000h with a 48h ttl is gone at exactly 1048h, matching `<=` in
      // Expire.
      if (expires > now) found.emplace_back(expires, peer);
    }
  }
  // Equal expiries are ordered by peer ID, as the hash map's order is unspecified.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<PeerId> out;
  for (size_t i = 0; i < found.size() && i < max; ++i) out.push_back(found[i].second);
  return out;
}

void ProviderStore::Expire(util::MonoTime now) {
  util::MutexLock lock(&mu_);
  for (auto it = records_.begin(); it != records_.end();) {
    auto next = std::next(it);
    for (auto p = it->second.begin(); p != it->second.end();) {
      auto pn = std::next(p);
      if (p->second <= now) {
        // Removing the last provider destroys the map being walked, so the loop must leave without
        // touching `p` or `pn`.
        if (it->second.size() == 1) {
          RemoveLocked(it, p);  // erases the key too
          break;
        }
        RemoveLocked(it, p);
      }
      p = pn;
    }
    it = next;
  }
}

size_t ProviderStore::num_keys() const {
  util::MutexLock lock(&mu_);
  return records_.size();
}

}  // namespace zovuduv::p2p::kad
