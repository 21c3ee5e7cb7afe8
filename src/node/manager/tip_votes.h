// The arithmetic of the fork check: who holds the majority among the tip votes, and the
// attestation quorum shown with the local tip.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zovuduv::node {

struct TipVoteTally {
  std::string majority_hash;
  int majority_count = 0;
  std::map<std::string, int> counts;
};

// Our hash counts `own_weight` (at least 1); every same-tip and fork hash adds one. Another
// hash takes the majority with more votes; on equal votes with more attestations, then with
// the lower byte order. The result does not depend on the order of the lists.
TipVoteTally MajorityHashFromTipVotes(const std::string& own_hash, int own_weight,
                                      const std::vector<std::string>& same_tip_hashes,
                                      const std::vector<std::string>& fork_hashes,
                                      const std::function<int64_t(const std::string&)>& attested);

// Whether the tally shows our chain in a clear minority: another hash with at least 3 votes
// leading ours by at least 2.
bool IsMinorityVerdict(const TipVoteTally& tally, const std::string& own_hash);

// The attestation quorum for `n` active validators: 1 up to 1; a simple majority up to 9;
// above, 60 % rounded up but at least 2 and at most n.
int AttestationQuorum(int n);

}  // namespace zovuduv::node
