/*
 * Turns the facts of a consensus round into fixed texts and hashes them with SHA-256.
 * ConsensusRoundIDFromContext hashes the validator and committee lists first and feeds both
 * results into ConsensusRoundID, so a changed member list changes the round identifier too.
 * SummarizeNames shares the joining helper but serves log lines alone, among them those of
 * LogAttestationSkip. Nothing is kept between calls.
 */
#include "node/instance/consensus_context.h"

#include <algorithm>

#include "logging/logger.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

// `count` must not exceed names.size(), since the elements are read without a bounds check. A
// count of 0 gives an empty text.
std::string Join(const std::vector<std::string>& names, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  return out;
}

}  // namespace

std::string ConsensusNameSetHash(const std::vector<std::string>& names) {
  // Sorting works on a copy, so the caller's list keeps its order and two nodes holding the same
  // names in different order get the same hash.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  return util::Sha256Hex(Join(sorted, sorted.size()));
}

std::string ConsensusRoundID(uint64_t index, std::string_view prev_hash, uint64_t slot,
                             uint64_t attempt, std::string_view leader,
                             std::string_view validator_set_hash, std::string_view committee_hash) {
  // The separators keep neighbouring numbers apart: slot 1 with attempt 12 and slot 11 with
  // attempt 2 would otherwise both read "112". Changing order, separator or number format changes
  // every identifier.
  std::string text = std::to_string(index);
  text += '|';
  text += prev_hash;
  text += '|';
  text += std::to_string(slot);
  text += '|';
  text += std::to_string(attempt);
  text += '|';
  text += leader;
  text += '|';
  text += validator_set_hash;
  text += '|';
  text += committee_hash;
  return util::Sha256Hex(text);
}

ConsensusContextIDs ConsensusRoundIDFromContext(uint64_t index, std::string_view prev_hash,
                                                uint64_t slot, uint64_t attempt,
                                                std::string_view leader,
                                                const std::vector<std::string>& validators,
                                                const std::vector<std::string>& committee) {
  ConsensusContextIDs ids;
  ids.validator_set_hash = ConsensusNameSetHash(validators);
  ids.committee_hash = ConsensusNameSetHash(committee);
  ids.round_id = ConsensusRoundID(index, prev_hash, slot, attempt, leader, ids.validator_set_hash,
                                  ids.committee_hash);
  return ids;
}

std::string SummarizeNames(const std::vector<std::string>& names, int limit) {
  if (limit <= 0 || static_cast<size_t>(limit) >= names.size()) {
    return Join(names, names.size());
  }
  std::string out = Join(names, static_cast<size_t>(limit));
  // The early return leaves only limits below the count, so the subtraction cannot wrap: 14 names
  // at limit 12 end in ",+2".
  out += ",+";
  out += std::to_string(names.size() - static_cast<size_t>(limit));
  return out;
}

void LogAttestationSkip(std::string_view node_name, std::string_view reason, uint64_t block_index,
                        std::string_view block_hash, std::string_view prev_hash, uint64_t slot,
                        uint64_t attempt, const std::vector<std::string>& committee,
                        std::string_view detail) {
  const std::string names = SummarizeNames(committee, 12);
  // Two formats, so that a line without detail ends at the bracket and carries no trailing blank.
  if (detail.empty()) {
    logging::Info(logging::kCatConsensus, node_name,
                  "ATTEST-SKIP: Block #%d reason=%s slot=%d attempt=%d hash=%s prev=%s "
                  "committee=[%s]",
                  block_index, reason, slot, attempt, util::Prefix(block_hash, 16),
                  util::Prefix(prev_hash, 16), names);
  } else {
    logging::Info(logging::kCatConsensus, node_name,
                  "ATTEST-SKIP: Block #%d reason=%s slot=%d attempt=%d hash=%s prev=%s "
                  "committee=[%s] %s",
                  block_index, reason, slot, attempt, util::Prefix(block_hash, 16),
                  util::Prefix(prev_hash, 16), names, detail);
  }
}

}  // namespace zovuduv::node
