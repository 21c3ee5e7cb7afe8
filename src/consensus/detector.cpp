/*
 * Detects validators that attest two different blocks for one slot. RecordAttestation files the
 * first attestation under the validator's address and slot key and compares later ones for that
 * key with it; a different block hash yields evidence, which is both returned and put in a bounded
 * list. The evidence queries read that list, while Prune and RecordCount work on the slot records
 * alone.
 */
#include "consensus/detector.h"

#include <algorithm>

#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/time_text.h"

namespace zovuduv::consensus {
std::string EquivocationEvidence::String() const {
  return util::Format(
      "Equivocation: Validator %s (%s) attestierte Block #%d attempt=%d (prevHash %s...) "
      "zweimal: %s... vs %s...",
      validator_name, util::Prefix(validator_address, 16), block_index, attempt,
      util::Prefix(prev_hash, 16), util::Prefix(block_hash_a, 16), util::Prefix(block_hash_b, 16));
}

std::string EquivocationEvidence::ToJSON() const {
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  w.Key("validator_name");
  w.String(validator_name);
  w.Key("validator_address");
  w.String(validator_address);
  w.Key("block_index");
  w.Uint(block_index);
  w.Key("prev_hash");
  w.String(prev_hash);
  if (attempt != 0) {
    w.Key("attempt");
    w.Uint(attempt);
  }
  w.Key("block_hash_a");
  w.String(block_hash_a);
  w.Key("signature_a");
  w.String(signature_a);
  w.Key("public_key_a");
  w.String(public_key_a);
  w.Key("block_hash_b");
  w.String(block_hash_b);
  w.Key("signature_b");
  w.String(signature_b);
  w.Key("public_key_b");
  w.String(public_key_b);
  w.Key("detected_at");
  w.Time(util::TimeWithOffset::FromSysTime(detected_at));
  w.EndObject();
  return out;
}

EquivocationDetector::EquivocationDetector(util::Clock* clock)
    : clock_(clock != nullptr ? clock : &util::GetClock()) {}

EquivocationEvidence EquivocationDetector::RecordAttestation(const AttestationRecord& a) {
  if (a.prev_hash.empty()) return {};
  // Read before the mutex is taken, so the clock is not called under the lock.
  const util::WallTime now = clock_->Now();
  util::MutexLock lock(&mu_);
  auto it_address = slots_.find(a.validator_address);
  if (it_address == slots_.end()) {
    it_address = slots_.emplace(std::string(a.validator_address), AddressRecords{}).first;
  }
  AddressRecords& ar = it_address->second;
  SlotKey key{a.block_index, std::string(a.prev_hash), a.attempt, a.slot};
  const auto it = ar.records.find(key);
  if (it == ar.records.end()) {
    // A new key string is made only when the key differs from the last one; older records keep
    // theirs through the shared pointer. Keys K1, K1, K2 give two strings for three records.
    if (!ar.last_key || *ar.last_key != a.public_key) {
      ar.last_key = std::make_shared<const std::string>(a.public_key);
    }
    ar.records.emplace(std::move(key), SlotRecord{std::string(a.block_hash),
                                                  std::string(a.signature), ar.last_key});
    return {};
  }
  // A repeat of the stored hash is no conflict, and the stored signature and key stay as they are.
  if (it->second.block_hash == a.block_hash) return {};
  EquivocationEvidence e;
  e.validator_name = a.validator_name;
  e.validator_address = a.validator_address;
  e.block_index = a.block_index;
  e.prev_hash = a.prev_hash;
  e.attempt = a.attempt;
  e.block_hash_a = it->second.block_hash;
  e.signature_a = it->second.signature;
  e.public_key_a = *it->second.public_key;
  e.block_hash_b = a.block_hash;
  e.signature_b = a.signature;
  e.public_key_b = a.public_key;
  e.detected_at = now;
  evidence_.push_back(e);
  // One entry was added, so dropping one is enough: at 1001 the oldest goes.
  if (evidence_.size() > kMaxEquivocationEvidence) evidence_.pop_front();
  return e;
}

std::vector<EquivocationEvidence> EquivocationDetector::GetEvidence() const {
  util::MutexLock lock(&mu_);
  return {evidence_.begin(), evidence_.end()};
}

size_t EquivocationDetector::GetEvidenceCount() const {
  util::MutexLock lock(&mu_);
  return evidence_.size();
}

// Scans the kept evidence only, so the answer turns false again once newer entries have pushed out
// the last one for this address.
bool EquivocationDetector::HasEquivocated(std::string_view validator_address) const {
  util::MutexLock lock(&mu_);
  return std::any_of(evidence_.begin(), evidence_.end(), [&](const EquivocationEvidence& e) {
    return e.validator_address == validator_address;
  });
}

// The given index itself is kept: Prune(100) drops 99 and leaves 100.
void EquivocationDetector::Prune(uint64_t lowest_index_to_keep) {
  util::MutexLock lock(&mu_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    auto& records = it->second.records;
    // Keys start with the block index, so the records to drop form the front of the map.
    records.erase(records.begin(),
                  records.lower_bound(SlotKey{lowest_index_to_keep, std::string(), 0, 0}));
    // An address without records goes as a whole, its shared key pointer included; erase returns
    // the next element, so the walk stays valid.
    it = records.empty() ? slots_.erase(it) : std::next(it);
  }
}

size_t EquivocationDetector::RecordCount() const {
  util::MutexLock lock(&mu_);
  size_t n = 0;
  for (const auto& [address, ar] : slots_) n += ar.records.size();
  return n;
}

}  // namespace zovuduv::consensus
