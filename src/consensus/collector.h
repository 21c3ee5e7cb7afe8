// The attestation collector: which validators attested which block hash, with every
// attestation from a peer verified before it counts.
//
// An attestation counts only when the validator's name has a non-empty known address, the
// attestation names that address, its public key derives that address and its signature holds
// over the attestation text (core/attestation). Verified attestations with a previous hash are
// shown to the equivocation detector before they are counted.
//
// Bounds: at most kMaxAttestedBlocks block hashes are held (the oldest is dropped for a new
// one); Cleanup drops entries older than kAttestationEntryMaxAge.
//
// Thread-safety: every method may be called from any thread. One mutex guards the entries; it
// is never held while a signature is checked, while the detector is called or while
// WaitForQuorum waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/detector.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/sync.h"

namespace zovuduv::consensus {

inline constexpr size_t kMaxAttestedBlocks = 10'000;
inline constexpr util::Nanos kAttestationEntryMaxAge = std::chrono::seconds(300);
inline constexpr util::Nanos kQuorumPollInterval = std::chrono::milliseconds(200);
inline constexpr util::Nanos kQuorumGrace = std::chrono::seconds(3);
// Validators whose key was last seen to derive their address; cleared when full.
inline constexpr size_t kMaxProvenKeys = 4096;

// Rejection reasons of VerifyAndAddAttestation.
inline constexpr std::string_view kReasonUnknownValidator = "unbekannter Validator";
inline constexpr std::string_view kReasonAddressMismatch = "Adresse stimmt nicht";
inline constexpr std::string_view kReasonMissingSignature = "fehlende Signatur oder PublicKey";
inline constexpr std::string_view kReasonAlreadyAttested = "bereits attestiert";
inline constexpr std::string_view kReasonKeyMismatch = "PublicKey passt nicht zur Adresse";
inline constexpr std::string_view kReasonBadSignature = "ungueltige Signatur";

// The quorum of a committee of n: 1 below 2, n / 2 + 1 up to 9, else
// min(n, max(2, (60 n + 60) / 100)).
int64_t RequiredAttestations(int64_t committee_size);

struct AttestationStats {
  int64_t entries = 0;  // block hashes held
  int64_t votes = 0;    // attesters over all of them
};

struct VerifyResult {
  bool accepted = false;
  int64_t count = 0;
  EquivocationEvidence evidence;  // found() only with a newly counted vote
  std::string reason;             // empty when accepted
};

// One attestation from a peer. The extra values follow the four plain fields of the signed
// text; exactly five (slot, leader, validator-set hash, committee hash, round id) select the
// nine-field slot text instead. A first extra value that is an unsigned number is the slot.
struct AttestationClaim {
  std::string_view block_hash;
  uint64_t block_index = 0;
  std::string_view prev_hash;
  uint64_t attempt = 0;
  std::string_view validator_name;
  std::string_view validator_address;
  std::string_view signature;
  std::string_view public_key;
  std::span<const util::FmtArg> extras;  // views; valid for the call only
};

using KnownAddresses = std::map<std::string, std::string, std::less<>>;

class AttestationCollector {
 public:
  // `clock` times entries and WaitForQuorum; not owned, must outlive the collector; null
  // means the process clock.
  explicit AttestationCollector(util::Clock* clock = nullptr);

  // Counts `validator` for `block_hash`; the index is taken from the first attestation of a
  // hash. Returns whether the name was new and the number of attesters.
  std::pair<bool, int64_t> AddAttestation(std::string_view block_hash, uint64_t block_index,
                                          std::string_view validator) ZV_EXCLUDES(mu_);

  // Checks a peer's attestation and counts it (see the class comment). Rejections count
  // nothing and name their reason; a vote counted already answers "bereits attestiert" before
  // any signature work. `detector` may be null.
  VerifyResult VerifyAndAddAttestation(const AttestationClaim& claim, const KnownAddresses& known,
                                       EquivocationDetector* detector) ZV_EXCLUDES(mu_);

  // Attesters sorted ascending; nullopt for an unknown hash.
  std::optional<std::vector<std::string>> GetAttestations(std::string_view block_hash) const
      ZV_EXCLUDES(mu_);
  int64_t GetAttestationCount(std::string_view block_hash) const ZV_EXCLUDES(mu_);
  AttestationStats Stats() const ZV_EXCLUDES(mu_);
  bool IsConfirmed(std::string_view block_hash, int64_t committee_size) const ZV_EXCLUDES(mu_);
  // The most attested hash at `block_index`; on equal counts the lowest hash. ("", 0) when none.
  std::pair<std::string, int64_t> GetBestAttestedBlock(uint64_t block_index) const ZV_EXCLUDES(mu_);
  // Drops entries created more than kAttestationEntryMaxAge ago.
  void Cleanup() ZV_EXCLUDES(mu_);

  // Waits until `block_hash` has `required` attesters (true), polling every 200 ms of the
  // clock. Gives up (false) when `cancel` fires or when `timeout` passes; a timeout with exactly
  // one attestation missing is extended once by kQuorumGrace. required < 1 is true at once.
  bool WaitForQuorum(std::string_view block_hash, int64_t required, util::Nanos timeout,
                     std::stop_token cancel) ZV_EXCLUDES(mu_);

 private:
  struct Entry {
    uint64_t block_index = 0;
    std::set<std::string, std::less<>> validators;
    util::MonoTime created_at{};
    uint64_t sequence = 0;  // insertion order, for dropping the oldest
  };

  struct ProvenKey {
    std::string public_key;
    std::string address;
  };

  // Whether the key derives the address. Validators attest every block with the same key, so
  // the last key that derived a name's address is remembered: deriving hashes the whole key.
  bool KeyDerivesAddress(std::string_view name, std::string_view public_key,
                         std::string_view address) ZV_EXCLUDES(mu_);
  // The number of attesters when `validator` is among them.
  std::optional<int64_t> CountIfCounted(std::string_view block_hash,
                                        std::string_view validator) const ZV_EXCLUDES(mu_);

  util::Clock* const clock_;
  mutable util::Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ ZV_GUARDED_BY(mu_);
  std::map<uint64_t, std::string> by_sequence_ ZV_GUARDED_BY(mu_);
  uint64_t next_sequence_ ZV_GUARDED_BY(mu_) = 0;
  std::map<std::string, ProvenKey, std::less<>> proven_keys_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::consensus
