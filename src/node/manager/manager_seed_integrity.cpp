// The seed-chain integrity verdict, the seed-health verdict built on it, the refusal of bulk
// history and the chain-health report.
#include <optional>
#include <string>
#include <utility>

#include "config/env.h"
#include "consensus/collector.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "node/manager/operational_kinds.h"
#include "node/manager/seed_integrity.h"
#include "util/format.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::node {

namespace json = boost::json;

// Judges by the first and last stored heights alone and does not walk the blocks between. First 5
// fails with "#5 statt #0"; first 0 and last 0 passes but carries a note; first 0 and last 120
// passes with an empty detail. So a non-empty detail does not by itself mean failure.
SeedChainVerdict ClassifySeedChain(std::optional<uint64_t> first, std::optional<uint64_t> last) {
  if (!first || !last) return {false, "BlockDB-Metadaten unvollstaendig"};
  if (*first != 0)
    return {false, util::Format("erster gespeicherter Block ist #%d statt #0", *first)};
  if (*last == 0) return {true, "BlockDB enthaelt nur Genesis oder keine nutzbare Tip-Hoehe"};
  return {true, ""};
}

json::object ChainTipAttestationHealth(const core::Blockchain* chain) {
  json::object out;
  // Starts as true, so a tip that needs no attestations counts as fulfilled; a missing chain and
  // too few attestations set it to false.
  out["tip_attestation_quorum_ok"] = true;
  if (chain == nullptr) {
    out["tip_attestation_quorum_ok"] = false;
    out["tip_attestation_status"] = "no_blockchain";
    return out;
  }
  const std::optional<core::Block> tip = chain->GetLastBlock();
  // No tip, an empty block or a block without a committee has no quorum to measure. The numeric
  // fields are then left out, so readers must not expect them.
  if (!tip || tip->is_empty || tip->attestation_committee.empty()) {
    out["tip_attestation_status"] = "not_required";
    return out;
  }
  const int64_t committee = static_cast<int64_t>(tip->attestation_committee.size());
  const int64_t required = consensus::RequiredAttestations(committee);
  const int64_t received = static_cast<int64_t>(tip->block_attestations.size());
  // Reaching exactly the required number is enough.
  const bool ok = received >= required;
  out["tip_attestation_quorum_ok"] = ok;
  out["tip_attestation_status"] = ok ? "ok" : "under_attested";
  out["tip_attestation_received"] = received;
  out["tip_attestation_required"] = required;
  out["tip_attestation_committee"] = committee;
  out["tip_attestation_height"] = tip->index;
  out["tip_attestation_hash"] = tip->hash;
  return out;
}

// Gives the BlockDB of the first node, in map order, whose chain is in archive mode and has one.
// The shared pointer keeps it usable after the manager lock is released.
std::shared_ptr<core::BlockDB> Manager::ArchiveModeBlockDB() const {
  util::ReaderLock lock(&mu_);
  for (const auto& [name, node] : nodes_) {
    core::Blockchain* chain = node->chain();
    if (chain == nullptr || !chain->ArchiveMode()) continue;
    if (std::shared_ptr<core::BlockDB> db = chain->GetBlockDB()) return db;
  }
  return nullptr;
}

// Asks for archive mode alone, so it can be true while ArchiveModeBlockDB finds no database.
bool Manager::HasArchiveChain() const {
  util::ReaderLock lock(&mu_);
  for (const auto& [name, node] : nodes_) {
    if (node->chain() != nullptr && node->chain()->ArchiveMode()) return true;
  }
  return false;
}

void Manager::StartSeedChainIntegrityWatchdog() {
  // Hosts that are neither a seed nor hold an archive database have nothing to watch. The running
  // flag is not set here, so a later call can still start the watchdog.
  if (!config::GetSeedPosition() && ArchiveModeBlockDB() == nullptr) return;
  {
    util::WriterLock lock(&mu_);
    // Test and set happen under one writer lock, so two simultaneous calls start one loop.
    if (seed_chain_watchdog_running_) return;
    seed_chain_watchdog_running_ = true;
  }
  // The first check runs in the caller, so a verdict is there when this returns and not only after
  // the first interval.
  RunSeedChainIntegrityCheckOnce();
  tasks_.StartLoop(
      [this](std::stop_token stop) {
        while (clock_->SleepFor(kSeedIntegrityInterval, stop)) RunSeedChainIntegrityCheckOnce();
      },
      0, "seed-chain-integrity");
}

void Manager::RunSeedChainIntegrityCheckOnce() {
  const bool seed = config::GetSeedPosition().has_value();
  const std::shared_ptr<core::BlockDB> db = ArchiveModeBlockDB();
  if (!seed && db == nullptr) return;
  // Stays in force on a seed host without an archive database, where there are no heights to
  // classify.
  SeedChainVerdict verdict{true, ""};
  if (db != nullptr) verdict = ClassifySeedChain(db->GetFirstHeight(), db->GetLastHeight());
  const util::WallTime now = clock_->Now();
  bool previous = false;
  {
    // The database has been read before this lock. The fields change together under it, so readers
    // never see a new verdict with an old detail or check time.
    util::WriterLock lock(&seed_chain_integrity_mu_);
    previous = seed_chain_integrity_ok_;
    seed_chain_integrity_ok_ = verdict.ok;
    seed_chain_integrity_gap_at_ = 0;
    seed_chain_integrity_detail_ = verdict.detail;
    seed_chain_integrity_check_time_ = now;
  }
  if (verdict.ok) return;
  logging::Warn(logging::kCatChain, kManagerComponent,
                "SEED-CHAIN-INTEGRITY: fehlgeschlagen — %s (gap_at=%d) — historischer "
                "HTTP-Bulk-Sync wird abgelehnt bis behoben",
                verdict.detail, 0);
  // The warning repeats at each failed check, but the metric counts only the change from good to
  // bad: good, bad, bad, good, bad records two gaps.
  if (previous) RecordOperationalMetric(kOpSeedChainGapDetected);
}

// Reports once on the first node that has a BlockDB, whether or not its chain is in archive mode.
// It only logs and leaves the stored integrity verdict alone.
void Manager::LogChainStartupScan() {
  std::shared_ptr<core::BlockDB> db;
  uint64_t chain_height = 0;
  {
    util::ReaderLock lock(&mu_);
    for (const auto& [name, node] : nodes_) {
      core::Blockchain* chain = node->chain();
      if (chain == nullptr) continue;
      db = chain->GetBlockDB();
      if (db == nullptr) continue;
      // The height comes from the same chain as the database, so both parts of the warning
      // describe one node.
      chain_height = chain->GetHeight();
      break;
    }
  }
  if (db == nullptr) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "STARTUP-CHAIN-SCAN: keine BlockDB vorhanden (neuer Node?)");
    return;
  }
  const std::optional<uint64_t> first = db->GetFirstHeight();
  const std::optional<uint64_t> last = db->GetLastHeight();
  // Last height 0 passes here as well: a chain with just its genesis block is complete.
  if (first && last && *first == 0) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "✓ STARTUP-CHAIN-SCAN: Metadaten OK von #0 bis #%d — Full-Scan ausgelassen",
                  *last);
    return;
  }
  const std::string reason =
      first ? util::Format("erster gespeicherter Block ist #%d statt #0", *first)
            : std::string("BlockDB-Metadaten unvollstaendig");
  logging::Warn(logging::kCatChain, kManagerComponent,
                "✗ STARTUP-CHAIN-SCAN: LÜCKE GEFUNDEN bei Block #%d — %s (Chain-Tip: #%d)",
                first.value_or(0), reason, chain_height);
}

json::object Manager::GetSeedChainIntegrity() const {
  json::object out;
  const bool seed = config::GetSeedPosition().has_value();
  out["seed_host"] = seed;
  // Other hosts get "seed_host": false and no further keys.
  if (!seed) return out;
  util::ReaderLock lock(&seed_chain_integrity_mu_);
  out["chain_integrity_gap_at"] = seed_chain_integrity_gap_at_;
  if (!seed_chain_integrity_detail_.empty()) {
    out["chain_integrity_detail"] = seed_chain_integrity_detail_;
  }
  // The default time means no check has run yet. The verdict is then left out, so a reader is not
  // shown a value that nobody has measured.
  if (seed_chain_integrity_check_time_ != util::WallTime{}) {
    const util::WallTime whole =
        std::chrono::time_point_cast<std::chrono::seconds>(seed_chain_integrity_check_time_);
    out["chain_integrity_checked_at"] = util::FormatRFC3339Nano(util::ToLocal(whole));
    out["chain_contiguous_from_genesis"] = seed_chain_integrity_ok_;
  }
  return out;
}

// Merges several reports into one object. Later parts overwrite equal keys of earlier ones, so the
// order of the merges decides which value wins.
json::object Manager::GetChainHealth() const {
  json::object out = GetForkStatus();
  for (auto& [key, value] : GetSeedChainIntegrity()) out[key] = value;
  const NodePtr preferred = GetPreferredNode();
  core::Blockchain* chain = preferred != nullptr ? preferred->chain() : nullptr;
  const std::shared_ptr<core::BlockDB> db = chain != nullptr ? chain->GetBlockDB() : nullptr;
  // Keeps its default values when there is no preferred node, chain or BlockDB, so the key
  // "chain_storage_quick" is present in any case.
  core::StorageQuickHealth quick;
  if (db != nullptr) quick = db->ComputeStorageQuickHealth(chain->GetHeight());
  std::string text;
  util::json::Writer w(&text);
  core::WriteStorageQuickHealthJson(quick, &w);
  // The storage report exists as a text writer, so its output is parsed back to become a nested
  // object. A parse failure gives an empty object instead of failing the whole report.
  util::Result<json::object> parsed = util::json::ParseObject(text);
  out["chain_storage_quick"] = parsed.ok() ? std::move(*parsed) : json::object{};
  if (db != nullptr) {
    for (auto& [key, value] : ChainTipAttestationHealth(chain)) out[key] = value;
  }
  return out;
}

// Each condition can refuse on its own, and doubt counts as unhealthy: no archive chain, blocked
// participation, a running HTTP sync, a missing, stale or failed integrity verdict, or a preferred
// node whose tip lacks its quorum.
bool Manager::IsSeedHealthy() const {
  if (!HasArchiveChain()) return false;
  if (IsConsensusParticipationBlocked()) return false;
  if (services_.chain_sync->IsHTTPSyncRunning()) return false;
  {
    util::ReaderLock lock(&seed_chain_integrity_mu_);
    if (seed_chain_integrity_check_time_ == util::WallTime{}) return false;
    // A verdict older than the limit no longer counts, so if the watchdog stops running the host
    // turns unhealthy by itself.
    if (clock_->Now() - seed_chain_integrity_check_time_ > kSeedIntegrityMaxAge) return false;
    if (!seed_chain_integrity_ok_) return false;
  }
  const NodePtr preferred = GetPreferredNode();
  if (preferred == nullptr || preferred->chain() == nullptr) return false;
  const json::object tip = ChainTipAttestationHealth(preferred->chain());
  const json::value* ok = tip.if_contains("tip_attestation_quorum_ok");
  // The value must exist, be a bool and be true; a key that is missing or of another type counts
  // as unhealthy.
  return ok != nullptr && ok->is_bool() && ok->get_bool();
}

bool Manager::SeedMustRefuseHistoricalBulkSync() const {
  if (!config::GetSeedPosition()) return false;
  util::ReaderLock lock(&seed_chain_integrity_mu_);
  // Before the first check nothing is refused, the opposite of IsSeedHealthy, which treats the
  // same state as unhealthy. Refusal needs a check that has actually failed.
  if (seed_chain_integrity_check_time_ == util::WallTime{}) return false;
  return !seed_chain_integrity_ok_;
}

}  // namespace zovuduv::node
