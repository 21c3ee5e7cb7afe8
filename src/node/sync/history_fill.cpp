// The background history fill: the heights below the stored tip range, 200 blocks a step
// from healthy seeds, each batch checked as a linked run that fits the stored blocks on both
// sides before it is written.
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/sync/chain_sync_service.h"
#include "node/sync/seed_answers.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

constexpr util::Nanos kBaselineDelay = std::chrono::milliseconds(800);

std::string LocalClock(util::WallTime t) {
  // to_time_t accepts only the system clock's own duration, hence the cast from the finer or
  // coarser WallTime.
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  struct tm tm {};
  // Fills the caller's buffer instead of a shared static one, so several threads may format times
  // at once. The result is in the server's local time zone and has no date.
  localtime_r(&secs, &tm);
  return util::Format("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// Counts the unbroken run of blocks from #0, which is also the first missing height. With #0 to
// #399 and #900 upwards stored it returns 400; with an empty database, or one that starts at #900,
// it returns 0. It relies on ForEach going up by index and reads each block of the run, so it is
// costly on a long chain.
uint64_t ComputeHistoryFillResumeCursor(const core::BlockDB& db) {
  uint64_t count = 0;
  // The walk ends at the first block out of line; that early end is no failure.
  const util::Error stop_walk("ende");
  (void)db.ForEach([&](const core::Block& b) -> util::Result<> {
    if (b.index != count) return stop_walk;
    ++count;
    return {};
  });
  return count;
}

uint64_t ChainSyncService::HistoryFillCursor() const {
  util::MutexLock l(&fill_mu_);
  return fill_.cursor;
}

void ChainSyncService::SetHistoryFillCursor(uint64_t cursor) {
  util::MutexLock l(&fill_mu_);
  fill_.cursor = cursor;
}

// The locked fields are copied as one consistent set. The two atomics are read afterwards and may
// already belong to a later moment, which is enough for a display.
HistoryFillStatus ChainSyncService::GetHistoryFillStatus() const {
  HistoryFillStatus out;
  {
    util::MutexLock l(&fill_mu_);
    out = fill_;
  }
  out.paused = history_fill_paused_.load() != 0;
  out.retry_at_height = history_fill_retry_at_.load();
  return out;
}

void ChainSyncService::AppendHistoryFillUX(const std::string& text) {
  if (text.empty()) return;
  Manager* m = manager();
  // Read before the lock is taken, so fill_mu_ is held only for the text fields. Without a manager
  // the global clock steps in.
  const util::WallTime now = m != nullptr ? m->clock()->Now() : util::GetClock().Now();
  util::MutexLock l(&fill_mu_);
  // Set even when the log line below is dropped as a repeat, so the current message is up to date
  // in both cases.
  fill_.message = text;
  // The comparison leaves out the time in front: "12:00:01 — x" followed by x at 12:00:31 adds no
  // line. A step that repeats the same notice each period would otherwise push everything else out
  // of the log. Only the last entry is compared, so a text may return after a different one.
  const std::string tail = " — " + text;
  if (!fill_.log.empty() && fill_.log.back().size() >= tail.size() &&
      fill_.log.back().compare(fill_.log.back().size() - tail.size(), tail.size(), tail) == 0) {
    return;
  }
  // Drops the oldest entry before adding, so the log never grows beyond the limit.
  if (fill_.log.size() >= kHistoryFillLogEntries) fill_.log.erase(fill_.log.begin());
  fill_.log.push_back(LocalClock(now) + tail);
}

void ChainSyncService::ResetHistoryFillUX() {
  util::MutexLock l(&fill_mu_);
  fill_.message.clear();
  fill_.log.clear();
}

// Decides from the database whether a fill is needed. An archive node must hold the complete
// chain; another node needs a fill if its first block lies above #0 or if there is a hole after
// #0. Whatever needs none is marked done, without a baseline backup.
void ChainSyncService::ResumeHistoryFillIfNeeded() {
  Manager* m = manager();
  if (m == nullptr) return;
  std::shared_ptr<core::Blockchain> chain = m->GetPreferredBlockchain();
  if (chain == nullptr) return;
  std::shared_ptr<core::BlockDB> db = chain->GetBlockDB();
  if (db == nullptr) return;
  const std::optional<uint64_t> first = db->GetFirstHeight();
  // A completed fill counts as busy too, so this method does not start it again.
  // RunHistoryFillBatch clears the complete flag itself when it finds a gap.
  const bool busy = ctx_.history_fill_complete.load() != 0 || ctx_.history_fill_running.load() != 0;
  if (chain->ArchiveMode()) {
    // Nothing is marked done here: with no stored tip there is no upper edge to fill towards, and
    // the node still owes its history.
    if (!first) {
      logging::Info(logging::kCatChain, kManagerComponent,
                    "HISTORY-FILL: PV-Node erkannt, aber DB leer — warte auf Tip-Sync vor History "
                    "Fill");
      return;
    }
    const std::optional<uint64_t> last = db->GetLastHeight();
    // First and last key alone miss a hole between them, which an archive must not keep.
    const bool full = *first == 0 && last && *last + 1 >= chain->GetHeight() &&
                      db->ValidateConsistency().is_consistent;
    if (!full) {
      if (busy) return;
      logging::Info(logging::kCatChain, kManagerComponent,
                    "HISTORY-FILL: PV-Node PFLICHT — starte History Fill (ArchiveMode=true). "
                    "firstHeight=%d, lastHeight=%d, hasLast=%v",
                    *first, last.value_or(0), last.has_value());
      StartHistoryFillWithCursorDetection(*db, db->ValidateConsistency());
      return;
    }
    logging::Info(logging::kCatChain, kManagerComponent,
                  "HISTORY-FILL: PV-Node hat bereits vollstaendige Chain #%d-#%d — kein Fill "
                  "noetig",
                  *first, *last);
    MarkHistoryFillDone(false);
    return;
  }
  if (first && *first > 0) {
    if (busy) return;
    logging::Info(logging::kCatChain, kManagerComponent,
                  "HISTORY-FILL: Non-PV hat Tip-First Luecke (erster Block: #%d) — starte "
                  "Background-Fill",
                  *first);
    StartHistoryFillWithCursorDetection(*db, db->ValidateConsistency());
    return;
  }
  // A database that starts at #0 can still have a hole further up. An empty one skips this block
  // and is marked done below.
  if (first) {
    const core::ConsistencyResult r = db->ValidateConsistency();
    if (!r.is_consistent) {
      if (busy) return;
      logging::Info(logging::kCatChain, kManagerComponent,
                    "HISTORY-FILL: Non-PV mit Luecke ab #0 — starte Background-Fill (GapCount=%d)",
                    r.gap_count);
      StartHistoryFillWithCursorDetection(*db, r);
      return;
    }
  }
  MarkHistoryFillDone(false);
}

// Sets the cursor before the loop is started, so its first step finds the right height. The user
// message appears only if this call really started the fill.
void ChainSyncService::StartHistoryFillWithCursorDetection(
    const core::BlockDB& db, const core::ConsistencyResult& consistency) {
  const uint64_t r = ComputeHistoryFillResumeCursor(db);
  SetHistoryFillCursor(r);
  // Also keeps the `r - 1` in the message from wrapping around at 0.
  if (r > 0) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "HISTORY-FILL: Resume — History bis #%d vorhanden, Cursor auf #%d gesetzt. "
                  "Tip-Chain bei #%d-#%d.",
                  r - 1, r, consistency.consistent_from, consistency.consistent_to);
  } else {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "HISTORY-FILL: Start bei #0 (keine vorhandenen History-Blocks). Tip-Chain bei "
                  "#%d-#%d.",
                  consistency.consistent_from, consistency.consistent_to);
  }
  if (StartBackgroundHistoryFill()) {
    AppendHistoryFillUX(
        util::Format("Hintergrund-Fill gestartet — naechster HTTP-Batch ab #%d (ca. alle 30s). "
                     "Voraussetzung: ein Seed mit seed_healthy=true und vollstaendiger Historie.",
                     r));
  }
}

// Two flags with different lives: history_fill_running is cleared whenever a fill is done,
// history_fill_loop_started_ stays set. A later start therefore returns true without adding a
// second loop, and the existing one picks up the work.
bool ChainSyncService::StartBackgroundHistoryFill() {
  Manager* m = manager();
  if (m == nullptr) return false;
  int32_t idle = 0;
  if (!ctx_.history_fill_running.compare_exchange_strong(idle, 1)) return false;
  int32_t not_started = 0;
  if (history_fill_loop_started_.compare_exchange_strong(not_started, 1)) {
    // One loop for the manager's life; each step decides from the database alone.
    m->tasks().StartLoop(
        [this, m](std::stop_token stop) {
          // SleepFor returns false on a stop request, which ends the loop. The first batch comes
          // after a full period, and only a step that stored blocks is followed by the additional
          // rest.
          while (m->clock()->SleepFor(kHistoryFillPeriod, stop)) {
            if (RunHistoryFillBatch(stop) && !m->clock()->SleepFor(kHistoryFillRest, stop)) return;
          }
        },
        0, "history-fill");
  }
  logging::Info(logging::kCatChain, kManagerComponent,
                "HISTORY-FILL: Background History Fill gestartet");
  return true;
}

// The chain is complete only if it starts at #0, has no gap and is not empty. Returns true on each
// call while that holds, not just at the change.
bool ChainSyncService::HistoryFillTryComplete(const core::BlockDB& db) {
  const std::optional<uint64_t> first = db.GetFirstHeight();
  if (!first || *first != 0) return false;
  const core::ConsistencyResult r = db.ValidateConsistency();
  if (!r.is_consistent || r.total_blocks == 0) return false;
  // Must be read before MarkHistoryFillDone sets the flag. Only the change from incomplete to
  // complete logs and asks for the baseline; later calls stay quiet.
  const bool was = ctx_.history_fill_complete.load() != 0;
  MarkHistoryFillDone(!was);
  if (!was) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "HISTORY-FILL: Chain lückenlos ab #0 bis #%d (%d Blocks) — Full Node!",
                  r.highest_height, r.total_blocks);
  }
  return true;
}

// Clears running, pause, retry height, failure count and messages together, so that a later fill
// starts without leftovers. The baseline is for archive nodes only, and only on request.
void ChainSyncService::MarkHistoryFillDone(bool with_baseline) {
  ctx_.history_fill_complete.store(1);
  ctx_.history_fill_running.store(0);
  history_fill_paused_.store(0);
  history_fill_retry_at_.store(0);
  history_fill_failures_.store(0);
  ResetHistoryFillUX();
  if (!with_baseline) return;
  Manager* m = manager();
  if (m == nullptr) return;
  std::shared_ptr<core::Blockchain> chain = m->GetPreferredBlockchain();
  if (chain == nullptr || !chain->ArchiveMode()) return;
  // Runs as a task of its own because it sleeps first, which would otherwise hold up the caller. A
  // stop during the delay skips the baseline.
  m->tasks().StartTask(
      [this, m](std::stop_token stop) {
        if (!m->clock()->SleepFor(kBaselineDelay, stop)) return;
        if (options_.full_baseline_after_history) options_.full_baseline_after_history();
      },
      "backup-full-baseline-after-history");
}

void ChainSyncService::HistoryFillRecordNoSeedFailure(const core::Blockchain& chain) {
  // fetch_add returns the old value, so one is added to get the number of failures including this
  // one.
  const int count = history_fill_failures_.fetch_add(1) + 1;
  if (count < kHistoryFillMaxFailures) {
    AppendHistoryFillUX(
        "Kein geeigneter Seed: alle eingetragenen Seeds unreachable oder melden "
        "seed_healthy=false. Ohne gesunden Seed mit History ab Genesis können keine alten Blöcke "
        "nachgeladen werden — siehe auch Logs auf dem Server (journalctl -u zovuduv).");
    return;
  }
  const uint64_t retry = chain.GetHeight() + kHistoryFillRetryGrowth;
  // Stored before the pause flag, so a step that sees the pause also finds its threshold.
  history_fill_retry_at_.store(retry);
  history_fill_paused_.store(1);
  // After the pause the seeds get the full number of attempts again, not just one.
  history_fill_failures_.store(0);
  logging::Warn(logging::kCatChain, kManagerComponent,
                "HISTORY-FILL: keine Archiv-Seed-Quelle — Pause bis lokale Kettenhoehe >= %d",
                retry);
  AppendHistoryFillUX(
      "Es wurde keine Archiv Node gefunden, daher ist eine Synchronisation derzeit nicht "
      "möglich.");
  AppendHistoryFillUX(
      util::Format("Naechster Kurz-Versuch, sobald die lokale Kettenhoehe "
                   "mindestens %d erreicht hat (ca. alle %d neue Bloecke).",
                   retry, kHistoryFillRetryGrowth));
}

// One step of the fill: find the lower edge of the stored tip range, correct the cursor, respect
// tip sync and pause, then take the first seed whose batch fits and write it. Returns true only if
// blocks were stored, which makes the loop rest; each other outcome waits for the next period.
bool ChainSyncService::RunHistoryFillBatch(std::stop_token stop) {
  Manager* m = manager();
  if (m == nullptr) return false;
  std::shared_ptr<core::Blockchain> chain = m->GetPreferredBlockchain();
  if (chain == nullptr) return false;
  std::shared_ptr<core::BlockDB> db = chain->GetBlockDB();
  if (db == nullptr) return false;
  const std::optional<uint64_t> lowest = db->GetFirstHeight();
  // Without any stored block there is no edge to fill up to, so the tip sync has to go first.
  if (!lowest) return false;
  uint64_t edge = *lowest;
  if (edge == 0) {
    const core::ConsistencyResult r = db->ValidateConsistency();
    if (r.is_consistent && r.total_blocks > 0) {
      HistoryFillTryComplete(*db);
      return false;
    }
    // The database starts at #0 but has a hole, so the lowest height is no use as the edge. The
    // start of the consistent range is taken instead: with that range at #900 to #1500, the edge
    // is 900.
    edge = r.consistent_count > 0 ? r.consistent_from : 0;
  }
  if (edge == 0) {
    MarkHistoryFillDone(false);
    return false;
  }
  // Needed if a gap turns up after an earlier completion: closing it then counts as a new
  // completion in HistoryFillTryComplete.
  ctx_.history_fill_complete.store(0);
  {
    util::MutexLock l(&fill_mu_);
    fill_.target = edge;
  }
  // The tip has priority over old blocks. The step stops before it contacts a seed and leaves
  // cursor and failure count alone.
  if (ctx_.http_sync_running.load() != 0) {
    AppendHistoryFillUX(
        "History Fill angehalten — es läuft gerade HTTP-/Tip-Sync. Sobald der fertig ist, werden "
        "hier wieder alte Blöcke nachgeladen.");
    return false;
  }
  uint64_t cursor = HistoryFillCursor();
  // A cursor above the edge is out of date, for example 1200 with an edge of 900. It is worked out
  // again from the stored blocks and this step goes on with the new value.
  if (cursor > edge) {
    const uint64_t r = ComputeHistoryFillResumeCursor(*db);
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "HISTORY-FILL: Cursor #%d > Unterkante #%d — Recovery-Cursor #%d", cursor, edge,
                  r);
    cursor = r;
    SetHistoryFillCursor(r);
  }
  // Past this block the cursor is below the edge, which the unsigned `edge - cursor` further down
  // depends on. If the chain is not complete, the cursor is recomputed and used by the next step.
  if (cursor >= edge) {
    if (HistoryFillTryComplete(*db)) return false;
    const uint64_t r = ComputeHistoryFillResumeCursor(*db);
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "HISTORY-FILL: Cursor #%d >= Unterkante #%d, Complete noch nicht moeglich — "
                  "Recovery-Cursor #%d",
                  cursor, edge, r);
    SetHistoryFillCursor(r);
    return false;
  }
  if (history_fill_paused_.load() != 0) {
    const uint64_t retry = history_fill_retry_at_.load();
    // The pause ends by chain growth, not by time: the threshold was set from the height at the
    // moment the seeds were given up.
    if (retry != 0 && chain->GetHeight() < retry) {
      AppendHistoryFillUX(
          "Es wurde keine Archiv Node gefunden, daher ist eine Synchronisation derzeit nicht "
          "möglich.");
      return false;
    }
    history_fill_paused_.store(0);
    if (retry != 0) {
      history_fill_failures_.store(0);
      AppendHistoryFillUX(util::Format(
          "Erneuter History-Fill-Versuch — lokale Kettenhoehe %d hat Schwelle %d erreicht.",
          chain->GetHeight(), retry));
    }
  }
  const std::vector<HistorySeedCandidate> seeds = CollectSeedsForHistory();
  if (seeds.empty()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "HISTORY-FILL: kein erreichbarer Seed fuer Batch ab #%d", cursor);
    HistoryFillRecordNoSeedFailure(*chain);
    return false;
  }
  std::shared_ptr<httpclient::Client> client = http();
  if (client == nullptr) return false;
  // At most one batch, and never beyond the edge: with edge 900, cursor 400 asks for 200 blocks
  // and cursor 850 for 50.
  const uint64_t limit = std::min<uint64_t>(edge - cursor, kHistoryFillBatch);
  // The stored neighbours the batch must fit between.
  const util::Result<core::Block> below =
      cursor > 0 ? db->Get(cursor - 1) : util::Result<core::Block>(util::Error("keiner"));
  std::vector<core::Block> accepted;
  const HistorySeedCandidate* from_seed = nullptr;
  for (const HistorySeedCandidate& seed : seeds) {
    if (stop.stop_requested()) return false;
    logging::Info(logging::kCatChain, kManagerComponent,
                  "HISTORY-FILL: Versuch Blocks #%d — #%d (Unterkante DB #%d) von Seed %s H=%d "
                  "limit=%d",
                  cursor, cursor + limit - 1, edge, seed.url, seed.height, limit);
    util::Result<std::vector<core::Block>> got =
        FetchBlockList(*client, seed.url, cursor, limit, kHistoryFillRequestTimeout,
                       options_.max_block_list_bytes, stop);
    if (!got.ok()) {
      // Decode errors and HTTP error codes move on to the next seed without a log line; other
      // failures leave a debug entry.
      if (got.error().message().rfind("JSON-Decode fehlgeschlagen", 0) != 0 &&
          got.error().message().rfind("HTTP ", 0) != 0) {
        logging::Debug(logging::kCatChain, kManagerComponent,
                       "HISTORY-FILL: Batch ab #%d von %s fehlgeschlagen: %v", cursor, seed.url,
                       got.error());
      }
      continue;
    }
    if (got->empty()) {
      logging::Debug(logging::kCatChain, kManagerComponent,
                     "HISTORY-FILL: leere Antwort from=%d Seed=%s — naechster Seed", cursor,
                     seed.url);
      continue;
    }
    // A batch that starts higher would leave a hole below it, and the cursor would move past that
    // hole.
    if (got->front().index != cursor) {
      logging::Debug(logging::kCatChain, kManagerComponent,
                     "HISTORY-FILL: erwartet #%d, Seed %s lieferte #%d — naechster Seed", cursor,
                     seed.url, got->front().index);
      continue;
    }
    // Only a run that continues the stored block below and leads into the stored block above
    // may be written.
    util::Result<> fits = CheckLinkedRun(*got);
    if (fits.ok() && below.ok() && got->front().prev_hash != below->hash) {
      fits = util::Error(util::Format("Block #%d passt nicht auf #%d", cursor, cursor - 1));
    }
    if (fits.ok()) {
      // Mostly the height after the batch is not stored yet and there is nothing to compare: #400
      // to #599 looks up #600 in the gap. The last batch, #800 to #899, meets the stored #900,
      // whose prev_hash must then equal the hash of #899.
      const uint64_t after = got->back().index + 1;
      if (util::Result<core::Block> above = db->Get(after);
          above.ok() && above->prev_hash != got->back().hash) {
        fits = util::Error(util::Format("Block #%d passt nicht unter #%d", after - 1, after));
      }
    }
    // A batch is refused as a whole, even if only one link at its end is wrong, and nothing of it
    // is written.
    if (!fits.ok()) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "HISTORY-FILL: Batch von %s abgelehnt: %v — naechster Seed", seed.url,
                    fits.error());
      continue;
    }
    accepted = std::move(got).value();
    // Points into `seeds`, which lives to the end of the function and is not changed after this.
    from_seed = &seed;
    break;
  }
  if (from_seed == nullptr) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "HISTORY-FILL: alle %d Seeds lieferten keinen Batch ab #%d — spaeter erneut",
                  seeds.size(), cursor);
    // Seeds that answer without a usable batch count the same as no seed at all, so both lead to
    // the pause.
    HistoryFillRecordNoSeedFailure(*chain);
    return false;
  }
  const uint64_t first = accepted.front().index;
  const uint64_t last = accepted.back().index;
  logging::Info(logging::kCatChain, kManagerComponent,
                "HISTORY-FILL: Batch von %s (H=%d) akzeptiert (#%d—#%d)", from_seed->url,
                from_seed->height, first, last);
  // A failed write is not counted against the seeds, and the cursor stays where it is, so the next
  // step asks for the same range again.
  if (util::Result<> w = db->PutBatch(accepted); !w.ok()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "HISTORY-FILL: DB-Write fehlgeschlagen: %v", w.error());
    AppendHistoryFillUX(util::Format(
        "Schreiben in blocks.db fehlgeschlagen: %v — nächster Versuch beim nächsten Ticker.",
        w.error()));
    return false;
  }
  // A single stored batch wipes out earlier failures; only failures without a success between them
  // add up to a pause.
  history_fill_failures_.store(0);
  history_fill_paused_.store(0);
  history_fill_retry_at_.store(0);
  // Capped at the edge, so a seed that sends more than was asked for cannot push the cursor above
  // it.
  const uint64_t next = std::min(edge, last + 1);
  const size_t count = accepted.size();
  logging::Info(logging::kCatChain, kManagerComponent,
                "HISTORY-FILL: %d Blocks gespeichert (#%d — #%d). Nächster Batch ab #%d", count,
                first, last, next);
  AppendHistoryFillUX(
      util::Format("%d Blöcke #%d–#%d gespeichert — weiter ab #%d.", count, first, last, next));
  {
    util::MutexLock l(&fill_mu_);
    fill_.cursor = next;
    fill_.last_batch = m->clock()->Now();
    // A nominal rate over a fixed 30 seconds, not a measured one: 200 blocks give about 6.7.
    fill_.blocks_per_second = static_cast<double>(count) / 30.0;
  }
  return true;
}

}  // namespace zovuduv::node
