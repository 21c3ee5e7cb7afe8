/*
 * Counts which validators attested each block hash and lets a caller wait for a quorum. A peer's
 * claim passes cheap lookups first, then the key and signature checks, then the equivocation
 * detector, and is counted last by AddAttestation, which verifies nothing itself. The entries and
 * their insertion-order index describe the same set of hashes and must change together under the
 * mutex. WaitForQuorum is not woken by new votes; it polls the same entries by the collector's
 * clock.
 */
#include "consensus/collector.h"

#include <algorithm>
#include <utility>

#include "core/attestation/attestation.h"
#include "core/wallet/address.h"
#include "logging/logger.h"
#include "util/strings.h"

namespace zovuduv::consensus {
namespace {

constexpr std::string_view kCollectorComponent = "Attestation";
// From this elapsed time on each tick logs its progress; before it, only a tick with a changed
// count does.
constexpr util::Nanos kProgressAfter = std::chrono::seconds(2);

// The signed text of a claim: the nine-field slot text for exactly (slot, leader, set hash,
// committee hash, round id), else the plain text with the extras appended.
std::string SignText(const AttestationClaim& c) {
  using Kind = util::FmtArg::Kind;
  const auto& x = c.extras;
  // The size test comes first so that x[0] and begin() + 1 exist. Five extras of other kinds fall
  // through to the joined text.
  if (x.size() == 5 && x[0].kind() == Kind::kUint &&
      std::all_of(x.begin() + 1, x.end(),
                  [](const util::FmtArg& a) { return a.kind() == Kind::kString; })) {
    return core::VNextAttestationSignBytes(c.block_index, x[0].uint_value(), c.attempt, c.prev_hash,
                                           c.block_hash, x[1].string_value(), x[2].string_value(),
                                           x[3].string_value(), x[4].string_value());
  }
  return core::AttestationSignBytesArgs(c.block_hash, c.block_index, c.prev_hash, c.attempt, x);
}

}  // namespace

int64_t RequiredAttestations(int64_t n) {
  if (n < 2) return 1;
  // A simple majority: 4 gives 3, 9 gives 5.
  if (n <= 9) return n / 2 + 1;
  // Integer division drops the rest: 10 gives 660 / 100 = 6, 41 gives 2520 / 100 = 25.
  return std::min(n, std::max<int64_t>(2, (60 * n + 60) / 100));
}

AttestationCollector::AttestationCollector(util::Clock* clock)
    : clock_(clock != nullptr ? clock : &util::GetClock()) {}

// Records the name without looking at any signature; peers' claims get here through
// VerifyAndAddAttestation. The first vote for a hash creates its entry, later ones only extend the
// set of names.
std::pair<bool, int64_t> AttestationCollector::AddAttestation(std::string_view block_hash,
                                                              uint64_t block_index,
                                                              std::string_view validator) {
  const util::MonoTime now = clock_->MonotonicNow();
  util::MutexLock lock(&mu_);
  auto it = entries_.find(block_hash);
  if (it == entries_.end()) {
    // Room is made before the insertion, so the map never exceeds the limit. Sequence numbers only
    // grow, so the first index element is the oldest entry: with h0 to h9999 held, adding h10000
    // drops h0.
    if (entries_.size() >= kMaxAttestedBlocks && !by_sequence_.empty()) {
      // The index element holds the key used here, so it must be erased second.
      entries_.erase(by_sequence_.begin()->second);
      by_sequence_.erase(by_sequence_.begin());
    }
    const uint64_t seq = next_sequence_++;
    // The index and the creation time are set once. Later votes do not refresh them, so an entry's
    // age runs from its first vote, however many follow.
    it = entries_.emplace(std::string(block_hash), Entry{block_index, {}, now, seq}).first;
    by_sequence_.emplace(seq, it->first);
  }
  auto& validators = it->second.validators;
  // The set refuses a name it already holds, which makes simultaneous copies of one vote count
  // once.
  const bool added = validators.emplace(validator).second;
  return {added, static_cast<int64_t>(validators.size())};
}

std::optional<int64_t> AttestationCollector::CountIfCounted(std::string_view block_hash,
                                                            std::string_view validator) const {
  util::MutexLock lock(&mu_);
  const auto it = entries_.find(block_hash);
  if (it == entries_.end() || !it->second.validators.contains(validator)) return std::nullopt;
  return static_cast<int64_t>(it->second.validators.size());
}

// Answers from the remembered key when both key and address match, otherwise derives the address
// and remembers the pair. Only successes are stored, so a key that fails cannot displace the one
// remembered for that name.
bool AttestationCollector::KeyDerivesAddress(std::string_view name, std::string_view public_key,
                                             std::string_view address) {
  {
    util::MutexLock lock(&mu_);
    const auto it = proven_keys_.find(name);
    // The address is compared as well, so a name whose known address has changed has its key
    // derived again.
    if (it != proven_keys_.end() && it->second.address == address &&
        it->second.public_key == public_key) {
      return true;
    }
  }
  // This hash runs with the mutex released. Two threads may derive the same key at once; the later
  // insert then merely overwrites an equal pair.
  if (core::PublicKeyToAddress(public_key) != address) return false;
  util::MutexLock lock(&mu_);
  // Dropping the whole cache loses no votes; each validator's next new vote only costs one more
  // derivation.
  if (proven_keys_.size() >= kMaxProvenKeys) proven_keys_.clear();
  proven_keys_.insert_or_assign(std::string(name),
                                ProvenKey{std::string(public_key), std::string(address)});
  return true;
}

// The checks go from cheap to costly, and nothing is counted until the last has passed. The mutex
// is taken only inside the helpers, never across the whole method, so the state may change between
// two steps.
VerifyResult AttestationCollector::VerifyAndAddAttestation(const AttestationClaim& claim,
                                                           const KnownAddresses& known,
                                                           EquivocationDetector* detector) {
  const auto reject = [](std::string_view reason) {
    VerifyResult r;
    r.reason = reason;
    return r;
  };
  const auto it = known.find(claim.validator_name);
  if (it == known.end()) return reject(kReasonUnknownValidator);
  // A name without a known address proves nothing: anyone could sign for it.
  if (it->second.empty() || it->second != claim.validator_address) {
    return reject(kReasonAddressMismatch);
  }
  if (claim.signature.empty() || claim.public_key.empty()) return reject(kReasonMissingSignature);
  // Relays deliver each vote several times; repeats must not cost a Dilithium check.
  if (auto count = CountIfCounted(claim.block_hash, claim.validator_name)) {
    // The present count is reported although nothing is added. The key and signature of the repeat
    // have not been checked at this point, so this answer says nothing about them.
    VerifyResult r;
    r.count = *count;
    r.reason = kReasonAlreadyAttested;
    return r;
  }
  if (!KeyDerivesAddress(claim.validator_name, claim.public_key, claim.validator_address)) {
    return reject(kReasonKeyMismatch);
  }
  if (!core::VerifySignature(claim.public_key, SignText(claim), claim.signature)) {
    return reject(kReasonBadSignature);
  }

  // Kept aside until AddAttestation tells whether this copy of the vote is the one counted.
  EquivocationEvidence evidence;
  if (detector != nullptr && !claim.prev_hash.empty()) {
    const auto& x = claim.extras;
    // The empty test must come first, since x[0] does not exist on an empty span. Without a
    // leading unsigned number the slot is recorded as 0.
    const uint64_t slot =
        !x.empty() && x[0].kind() == util::FmtArg::Kind::kUint ? x[0].uint_value() : 0;
    evidence = detector->RecordAttestation(AttestationRecord{
        claim.block_hash, claim.block_index, claim.prev_hash, claim.attempt, slot,
        claim.validator_name, claim.validator_address, claim.signature, claim.public_key});
  }
  // Another thread may have counted the same vote since CountIfCounted looked, because the mutex
  // was free during the signature check. `added` decides which copy is accepted; the others drop
  // their evidence and answer as repeats.
  const auto [added, count] =
      AddAttestation(claim.block_hash, claim.block_index, claim.validator_name);
  VerifyResult r;
  r.count = count;
  if (added) {
    r.accepted = true;
    r.evidence = std::move(evidence);
  } else {
    r.reason = kReasonAlreadyAttested;
  }
  return r;
}

// Copies the names under the mutex, so the caller's list stays as it was while votes keep
// arriving.
std::optional<std::vector<std::string>> AttestationCollector::GetAttestations(
    std::string_view block_hash) const {
  util::MutexLock lock(&mu_);
  const auto it = entries_.find(block_hash);
  if (it == entries_.end()) return std::nullopt;
  return std::vector<std::string>(it->second.validators.begin(), it->second.validators.end());
}

int64_t AttestationCollector::GetAttestationCount(std::string_view block_hash) const {
  util::MutexLock lock(&mu_);
  const auto it = entries_.find(block_hash);
  return it == entries_.end() ? 0 : static_cast<int64_t>(it->second.validators.size());
}

AttestationStats AttestationCollector::Stats() const {
  util::MutexLock lock(&mu_);
  AttestationStats s;
  s.entries = static_cast<int64_t>(entries_.size());
  // Walks all entries with the mutex held, so the cost grows with the number of hashes.
  for (const auto& [hash, e] : entries_) s.votes += static_cast<int64_t>(e.validators.size());
  return s;
}

// An unknown hash counts 0 and is never confirmed, since the quorum is at least 1 even for an
// empty committee.
bool AttestationCollector::IsConfirmed(std::string_view block_hash, int64_t committee_size) const {
  return GetAttestationCount(block_hash) >= RequiredAttestations(committee_size);
}

std::pair<std::string, int64_t> AttestationCollector::GetBestAttestedBlock(
    uint64_t block_index) const {
  util::MutexLock lock(&mu_);
  std::pair<std::string, int64_t> best{"", 0};
  // Hashes are walked in ascending order and only a strictly larger count wins, so equal
  // counts keep the lowest hash.
  for (const auto& [hash, e] : entries_) {
    const auto count = static_cast<int64_t>(e.validators.size());
    // Starting from a count of 0 means that a hash needs at least one vote to win.
    if (e.block_index == block_index && count > best.second) best = {hash, count};
  }
  return best;
}

void AttestationCollector::Cleanup() {
  const util::MonoTime now = clock_->MonotonicNow();
  size_t removed = 0;
  size_t left = 0;
  {
    util::MutexLock lock(&mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Strictly greater: an entry exactly 300 s old stays, one of 300.001 s goes.
      if (now - it->second.created_at > kAttestationEntryMaxAge) {
        // The index goes first because its key is read from the entry erased next. A leftover
        // index element would later use up an eviction without freeing an entry.
        by_sequence_.erase(it->second.sequence);
        it = entries_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    left = entries_.size();
  }
  if (removed > 0) {
    logging::Debug(logging::kCatConsensus, kCollectorComponent,
                   "Cleanup: %d alte Eintraege entfernt, %d verbleibend", removed, left);
  }
}

// Sleeps until the next tick or the deadline, whichever is earlier, then handles a due tick and
// after it a due deadline. When both fall together, as at 1 s with a timeout of 1 s, the tick
// looks for the quorum before the deadline can end the wait.
bool AttestationCollector::WaitForQuorum(std::string_view block_hash, int64_t required,
                                         util::Nanos timeout, std::stop_token cancel) {
  const util::MonoTime start = clock_->MonotonicNow();
  if (required < 1) {
    logging::Debug(logging::kCatConsensus, kCollectorComponent,
                   "WaitForQuorum: Kein Quorum benoetigt (required=%d)", required);
    return true;
  }
  const std::string_view block = util::Prefix(block_hash, 8);
  int64_t count = GetAttestationCount(block_hash);
  logging::Info(logging::kCatConsensus, kCollectorComponent,
                "WaitForQuorum START: block=%s, required=%d, current=%d, timeout=%v", block,
                required, count, timeout);
  // Tested before any deadline exists, so a quorum already present succeeds even with a timeout of
  // 0.
  if (count >= required) {
    logging::Info(logging::kCatConsensus, kCollectorComponent,
                  "WaitForQuorum: Quorum sofort erreicht (current=%d >= required=%d)", count,
                  required);
    return true;
  }

  util::MonoTime deadline = start + timeout;
  util::MonoTime next_tick = start + kQuorumPollInterval;
  bool grace_used = false;
  int64_t previous = count;
  for (;;) {
    util::MonoTime now = clock_->MonotonicNow();
    const util::MonoTime wake = std::min(next_tick, deadline);
    // A false result from SleepUntil is taken as a cancel. The token is also asked directly,
    // because no sleep happens when the wake time has already passed. A cancel seen here wins over
    // votes that arrived during the sleep.
    if ((wake > now && !clock_->SleepUntil(wake, cancel)) || cancel.stop_requested()) {
      logging::Info(logging::kCatConsensus, kCollectorComponent,
                    "WaitForQuorum: Abbruch durch cancel Signal (current=%d/%d)",
                    GetAttestationCount(block_hash), required);
      return false;
    }
    now = clock_->MonotonicNow();
    const util::Nanos elapsed = now - start;

    // Worked in milliseconds from the start: with a tick due at 200 and a wake-up at 650, (450 /
    // 200 + 1) * 200 = 600 is added, so the next tick is 800 and stays on the 200 ms grid.
    if (now >= next_tick) {
      // Like a ticker, missed ticks are dropped rather than delivered late.
      next_tick += ((now - next_tick) / kQuorumPollInterval + 1) * kQuorumPollInterval;
      // One snapshot supplies both the number and the names, so a log line cannot show a count
      // that differs from its list. The entry may also have vanished through Cleanup or eviction,
      // which reads as 0.
      const auto attesters = GetAttestations(block_hash);
      count = attesters ? static_cast<int64_t>(attesters->size()) : 0;
      if (elapsed >= kProgressAfter || count != previous) {
        if (attesters) {
          logging::Debug(
              logging::kCatConsensus, kCollectorComponent,
              "WaitForQuorum PROGRESS: block=%s, %d/%d attestations, elapsed=%v, validators=%v",
              block, count, required, elapsed, *attesters);
        } else {
          logging::Debug(logging::kCatConsensus, kCollectorComponent,
                         "WaitForQuorum PROGRESS: block=%s, %d/%d attestations, elapsed=%v, "
                         "NO_ENTRY",
                         block, count, required, elapsed);
        }
      }
      previous = count;
      if (count >= required) {
        if (attesters) {
          logging::Info(logging::kCatConsensus, kCollectorComponent,
                        "WaitForQuorum SUCCESS nach %v: block=%s, required=%d, received=%d, "
                        "validators=%v",
                        elapsed, block, required, count, *attesters);
        } else {
          logging::Info(logging::kCatConsensus, kCollectorComponent,
                        "WaitForQuorum SUCCESS nach %v: block=%s, required=%d, received=%d",
                        elapsed, block, required, count);
        }
        return true;
      }
    }

    if (now >= deadline) {
      const auto attesters = GetAttestations(block_hash);
      count = attesters ? static_cast<int64_t>(attesters->size()) : 0;
      // With 5 required, 4 votes earn the extension and 3 do not; 1 required with none present
      // also qualifies. grace_used limits it to one, so the wait still ends when the last vote
      // stays away.
      if (!grace_used && required - count == 1) {
        logging::Info(logging::kCatConsensus, kCollectorComponent,
                      "WaitForQuorum NEAR-QUORUM: block=%s, required=%d, received=%d — Grace %v",
                      block, required, count, kQuorumGrace);
        // Counted from when the first limit ran out, so a late wake-up does not stretch it.
        deadline += kQuorumGrace;
        grace_used = true;
        // Polling goes on during the grace, so the missing vote is noticed at the next tick rather
        // than at the new deadline.
        continue;
      }
      if (attesters) {
        logging::Warn(logging::kCatConsensus, kCollectorComponent,
                      "WaitForQuorum TIMEOUT nach %v: block=%s, required=%d, received=%d, "
                      "validators=%v",
                      elapsed, block, required, count, *attesters);
      } else {
        logging::Warn(logging::kCatConsensus, kCollectorComponent,
                      "WaitForQuorum TIMEOUT nach %v: block=%s, required=%d, received=%d, "
                      "NO_ENTRY_FOUND",
                      elapsed, block, required, count);
      }
      return false;
    }
  }
}

}  // namespace zovuduv::consensus
