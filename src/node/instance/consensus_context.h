// The consensus context of a block produced in a slot: two fingerprints of name sets (the
// validators and the attestation committee) and the round identifier that folds them together
// with the block's index, previous hash, slot, attempt and leader. Proposers write these values
// into blocks, pre-commits and proposals; followers recompute them from their own round and
// refuse to attest when they differ, so every side must compute byte-identical texts.
//
// Thread-safety: pure functions; LogAttestationSkip writes to the global logger.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zovuduv::node {

// SHA-256 (64 lower-case hex digits) of the names sorted by bytes and joined with ",".
// Repeated names stay; nothing is trimmed or case-folded; no names hash the empty text.
std::string ConsensusNameSetHash(const std::vector<std::string>& names);

// SHA-256 of "index|prev_hash|slot|attempt|leader|validator_set_hash|committee_hash".
std::string ConsensusRoundID(uint64_t index, std::string_view prev_hash, uint64_t slot,
                             uint64_t attempt, std::string_view leader,
                             std::string_view validator_set_hash, std::string_view committee_hash);

struct ConsensusContextIDs {
  std::string round_id;
  std::string validator_set_hash;
  std::string committee_hash;
};

// The two name-set hashes of the lists and the round identifier made from them.
ConsensusContextIDs ConsensusRoundIDFromContext(uint64_t index, std::string_view prev_hash,
                                                uint64_t slot, uint64_t attempt,
                                                std::string_view leader,
                                                const std::vector<std::string>& validators,
                                                const std::vector<std::string>& committee);

// A short text of a name list for log lines: all names joined with "," when `limit` <= 0 or
// not below the count, else the first `limit` names followed by ",+<left out>".
std::string SummarizeNames(const std::vector<std::string>& names, int limit);

// The one INFO line (category CONSENSUS, component `node_name`) of every decision not to
// attest: "ATTEST-SKIP: Block #%d reason=%s slot=%d attempt=%d hash=%s prev=%s committee=[%s]",
// hashes cut to 16 characters, the committee summarised at 12 names, then " <detail>" when
// the detail is not empty.
void LogAttestationSkip(std::string_view node_name, std::string_view reason, uint64_t block_index,
                        std::string_view block_hash, std::string_view prev_hash, uint64_t slot,
                        uint64_t attempt, const std::vector<std::string>& committee,
                        std::string_view detail);

}  // namespace zovuduv::node
