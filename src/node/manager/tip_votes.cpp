/*
 * Counts tip hashes, picks a winner and judges whether our own hash is clearly outvoted; a
 * separate function gives the quorum for a validator count. The tally from the first step is the
 * input of the verdict, which must get the same own hash.
 */
#include "node/manager/tip_votes.h"

#include <algorithm>

namespace zovuduv::node {

TipVoteTally MajorityHashFromTipVotes(const std::string& own_hash, int own_weight,
                                      const std::vector<std::string>& same_tip_hashes,
                                      const std::vector<std::string>& fork_hashes,
                                      const std::function<int64_t(const std::string&)>& attested) {
  TipVoteTally t;
  // Own hashes in the lists below add to this start value: weight 0 becomes 1, and two same-tip
  // votes for it make 3.
  t.counts[own_hash] = std::max(own_weight, 1);
  for (const std::string& h : same_tip_hashes) ++t.counts[h];
  for (const std::string& h : fork_hashes) ++t.counts[h];
  const auto attestations = [&](const std::string& h) -> int64_t {
    return attested ? attested(h) : 0;
  };
  t.majority_hash = own_hash;
  t.majority_count = t.counts[own_hash];
  for (const auto& [hash, count] : t.counts) {
    if (hash == t.majority_hash) continue;
    bool take = count > t.majority_count;
    if (count == t.majority_count) {
      const int64_t a = attestations(hash);
      const int64_t b = attestations(t.majority_hash);
      // At two votes each, 5 attestations beat 4; without a callback both have 0 and the smaller
      // string wins.
      take = a > b || (a == b && hash < t.majority_hash);
    }
    if (take) {
      t.majority_hash = hash;
      t.majority_count = count;
    }
  }
  return t;
}

bool IsMinorityVerdict(const TipVoteTally& tally, const std::string& own_hash) {
  const auto it = tally.counts.find(own_hash);
  const int ours = it == tally.counts.end() ? 0 : it->second;
  // 3 against 1 is a verdict, 3 against 2 is not.
  return tally.majority_hash != own_hash && tally.majority_count >= 3 &&
         tally.majority_count - ours >= 2;
}

int AttestationQuorum(int n) {
  if (n <= 1) return 1;
  if (n <= 9) return n / 2 + 1;
  return std::min(n, std::max(2, (60 * n + 60) / 100));
}

}  // namespace zovuduv::node
