// Network phases: the built-in table of beta phases and production, the phase in force at a
// time, and the data directory's `phase.json`, which records the phase its data belongs to.
//
// Each phase has a start instant and a genesis timestamp; entering a phase starts a new chain
// whose genesis block carries that timestamp and whose slot clock counts from it. The table is
// fixed at build time; "now" is always the project clock (util::GetClock()).
//
// Thread-safety: everything here may be called from any thread. The table is immutable;
// `phase.json` is read and written with plain file operations (concurrent writers race, the
// last one wins; a reader never sees a half-written file).
// Errors: only SavePhaseID fails; every reader treats a missing or broken file as "no phase".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace zovuduv::config {

struct Phase {
  std::string name;               // display name, e.g. "Beta 2.1"
  int id = 0;                     // identity stored in phase.json; not in table order
  util::WallTime start_utc{};     // the phase is in force from this instant on
  int64_t genesis_timestamp = 0;  // Unix seconds of the genesis block, zero of the slot clock
  bool is_beta = false;
  bool full_reset = false;  // entering the phase deletes wallets and sessions too

  friend bool operator==(const Phase&, const Phase&) = default;
};

// The phase report served by the API.
struct PhaseStatus {
  Phase current;
  std::optional<Phase> next;
  int64_t countdown_sec = 0;   // whole seconds until `next` starts; 0 when none lies ahead
  std::string countdown_text;  // FormatCountdown of the same span; empty when countdown_sec is 0
  bool is_production = false;
  std::vector<Phase> all_phases;
  std::string last_reset_at;  // "reset_at" of phase.json; empty when unknown
  bool last_was_full_reset = false;
};

inline constexpr std::string_view kPhaseFileName = "phase.json";

// The 11 phases in order of their start times (not of their ids).
std::span<const Phase> PhaseTable();

// The last phase whose start is not after `t`; the first phase when `t` precedes them all.
Phase PhaseAtTime(util::WallTime t);
Phase CurrentPhase();

// The first phase (in table order) that starts after `t`; nullopt once all have started.
std::optional<Phase> NextPhaseAfter(util::WallTime t);
std::optional<Phase> NextPhase();

// The first phase with that id, or an empty Phase (id 0, empty name).
Phase PhaseByID(int id);

// Writes `<data_dir>/phase.json` for `phase` (mode 0644, replaced atomically), with "reset_at"
// set to the local time now and "was_full_reset" when `full_reset_done` (a full reset of this
// folder happened; a phase that calls for one does not make one happen). Returns the file
// system's error unchanged.
util::Result<> SavePhaseID(const std::string& data_dir, const Phase& phase, bool full_reset_done);

// "phase_id" / "genesis_timestamp" of `<data_dir>/phase.json`; 0 when the file is missing,
// unreadable or not a valid record, or the key is absent.
int LoadStoredPhaseID(const std::string& data_dir);
int64_t LoadStoredGenesisTimestamp(const std::string& data_dir);

// The phase report at the present time. An empty `data_dir` skips phase.json.
PhaseStatus GetPhaseStatusForDir(const std::string& data_dir);

// A span as German text: "2 Tage, 3 Std, 4 Min", "3 Std, 0 Min", "0 Min"; "jetzt" for d <= 0.
std::string FormatCountdown(util::Nanos d);

// JSON forms as the API serves them (field order fixed).
void WritePhase(util::json::Writer* w, const Phase& phase);
void WritePhaseStatus(util::json::Writer* w, const PhaseStatus& status);

}  // namespace zovuduv::config
