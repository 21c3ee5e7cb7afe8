// One round of block production: the chain height it is built on + 1, its slot and attempt,
// the leader, the round validators and the attestation committee, and the attempt's deadlines.
//
// Ownership: the engine builds a RoundInfo once and hands it out as shared_ptr<const RoundInfo>;
// holders share it and never change it.
// Thread-safety: immutable after construction, so any thread may read it without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"

namespace zovuduv::consensus {

struct RoundInfo {
  uint64_t round = 0;
  uint64_t slot = 0;
  std::string leader;
  std::string leader_address;  // empty for a name the registry does not know
  std::vector<std::string> validators;
  std::vector<std::string> validator_addresses;  // same positions as `validators`
  std::vector<std::string> attestation_committee;
  std::vector<std::string> attestation_addresses;
  util::WallTime timestamp{};  // start of the attempt
  util::WallTime slot_start{};
  util::WallTime slot_end{};
  util::WallTime first_attempt_start{};
  std::string seed;  // 64 hex digits
  uint64_t attempt = 0;
  util::WallTime attempt_start{};
  util::WallTime proposal_deadline{};
  util::WallTime attestation_deadline{};
  util::WallTime attempt_deadline{};

  // Compact JSON, fields in the order above with snake_case keys; the committee and its
  // addresses are left out when empty; times as RFC 3339 with the fraction as needed.
  std::string ToJSON() const;
};

using NameToAddress = std::map<std::string, std::string>;

// Each round validator (committee member) to the address at its position; "" when the address
// list is shorter. None for a null round.
std::optional<NameToAddress> ValidatorAddressMap(const RoundInfo* round);
std::optional<NameToAddress> CommitteeAddressMap(const RoundInfo* round);

}  // namespace zovuduv::consensus
