// The equivocation detector: remembers, per validator address and slot, the first block hash a
// validator attested, and turns a second, different hash for the same slot into evidence.
//
// A slot is (block index, previous hash, attempt, slot number) compared as a whole. The first
// record of a slot stays, so every further differing hash gives one more evidence against the
// same first attestation.
//
// Bounds: slot records live until Prune; the evidence list keeps the newest
// kMaxEquivocationEvidence entries (a validator that signs thousands of hashes for one slot
// cannot grow it without end).
//
// Thread-safety: every method may be called from any thread; one mutex guards all state and is
// held for each whole call. It is never held while calling out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::consensus {

inline constexpr size_t kMaxEquivocationEvidence = 1000;

// Two conflicting signed attestations of one validator for one slot. An empty
// `validator_name` means that nothing was found.
struct EquivocationEvidence {
  std::string validator_name;  // the name given with the second attestation
  std::string validator_address;
  uint64_t block_index = 0;
  std::string prev_hash;
  uint64_t attempt = 0;
  std::string block_hash_a;  // the first attestation
  std::string signature_a;
  std::string public_key_a;
  std::string block_hash_b;  // the conflicting one
  std::string signature_b;
  std::string public_key_b;
  util::WallTime detected_at{};

  bool found() const { return !validator_name.empty(); }
  // "Equivocation: Validator <name> (<address>) attestierte Block #<index> attempt=<n>
  // (prevHash <prev>...) zweimal: <a>... vs <b>..." with address and hashes cut to 16
  // characters.
  std::string String() const;
  // Compact JSON; `attempt` is left out when 0.
  std::string ToJSON() const;
};

// One verified attestation; views of the caller's texts, valid for the call only.
struct AttestationRecord {
  std::string_view block_hash;
  uint64_t block_index = 0;
  std::string_view prev_hash;
  uint64_t attempt = 0;
  uint64_t slot = 0;
  std::string_view validator_name;
  std::string_view validator_address;
  std::string_view signature;
  std::string_view public_key;
};

class EquivocationDetector {
 public:
  // `clock` stamps `detected_at`; not owned, must outlive the detector; null means the
  // process clock.
  explicit EquivocationDetector(util::Clock* clock = nullptr);

  // Records a verified attestation. An empty previous hash records nothing. Returns the
  // evidence when the validator's address already attested another hash for the same slot.
  EquivocationEvidence RecordAttestation(const AttestationRecord& a) ZV_EXCLUDES(mu_);

  std::vector<EquivocationEvidence> GetEvidence() const ZV_EXCLUDES(mu_);
  size_t GetEvidenceCount() const ZV_EXCLUDES(mu_);
  bool HasEquivocated(std::string_view validator_address) const ZV_EXCLUDES(mu_);
  // Drops every slot record below `lowest_index_to_keep`; evidence stays.
  void Prune(uint64_t lowest_index_to_keep) ZV_EXCLUDES(mu_);
  // Number of slot records held (all validators).
  size_t RecordCount() const ZV_EXCLUDES(mu_);

 private:
  using SlotKey = std::tuple<uint64_t, std::string, uint64_t, uint64_t>;
  struct SlotRecord {
    std::string block_hash;
    std::string signature;
    std::shared_ptr<const std::string> public_key;
  };
  struct AddressRecords {
    std::map<SlotKey, SlotRecord> records;
    // A validator signs with one key; its records share one copy of it.
    std::shared_ptr<const std::string> last_key;
  };

  util::Clock* const clock_;
  mutable util::Mutex mu_;
  std::map<std::string, AddressRecords, std::less<>> slots_ ZV_GUARDED_BY(mu_);
  std::deque<EquivocationEvidence> evidence_ ZV_GUARDED_BY(mu_);  // oldest first
};

}  // namespace zovuduv::consensus
