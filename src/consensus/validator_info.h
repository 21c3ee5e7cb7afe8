// A validator's standing in the consensus engine: one record per known validator, local or
// remote, keyed by node name.
//
// Times are wall-clock instants of the project clock; the default-constructed WallTime (the
// Unix epoch) means "never". Counters start at 0.
//
// Thread-safety: a plain record. The engine hands out copies; a copy is owned by its caller.
#pragma once

#include <cstdint>
#include <string>

#include "util/clock.h"

namespace zovuduv::consensus {

struct ValidatorInfo {
  std::string name;     // equals the registry key
  std::string address;  // "zide" + 40 hex digits; empty when nobody registered one
  bool is_local = false;
  bool is_mining = false;
  util::WallTime last_seen{};
  util::WallTime last_seen_block{};
  uint64_t blocks_mined = 0;
  uint64_t blocks_validated = 0;
  bool is_active = false;  // set on registration and heartbeat; nothing clears it
  int missed_rounds = 0;
  util::WallTime last_missed_at{};
  uint64_t total_leader_rounds = 0;
  uint64_t total_missed_rounds = 0;
  int reputation = 0;  // 10 to 100; 50 at registration
  util::WallTime registered_at{};
  util::WallTime grace_until{};
  util::WallTime demoted_at{};
  std::string role;        // "validator", "validator-premium", ...; empty when not announced
  std::string version;     // announced program version; empty when unknown
  std::string public_key;  // hex; only ever a key that derives `address`
  int demotion_count = 0;
  uint64_t zide_score = 0;
  util::WallTime last_zide_score_update{};
  uint64_t last_blocks_mined = 0;
  uint64_t last_blocks_validated = 0;
  uint64_t last_total_missed_rounds = 0;
  util::WallTime first_bond_time{};
  double avg_latency_ms = 0;
  uint64_t latency_samples = 0;
  double avg_ping_rtt_ms = 0;
  uint64_t ping_rtt_samples = 0;
  uint64_t integrity_checks = 0;
  uint64_t integrity_violations = 0;
  uint64_t last_integrity_checks = 0;
  uint64_t last_integrity_violations = 0;
  int no_pre_commit_strikes = 0;
  util::WallTime last_no_pre_commit_at{};
  int credit_level = 0;  // stays 0; credit levels live in the engine's chain-derived map

  // Compact JSON, fields in the order above with snake_case keys; `role` and `public_key` are
  // left out when empty, "never" is written as 0001-01-01T00:00:00Z.
  std::string ToJSON() const;
};

}  // namespace zovuduv::consensus
