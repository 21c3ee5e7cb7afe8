// The epoch and batch download from one seed, the fork repair against it and the full chain
// reset from its blocks. Every block a seed sends goes through the chain's acceptance (or, for
// the reset's first batch, the link and hash check before anything is cleared).
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <optional>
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

using Blocks = std::vector<core::Block>;

// Brings a local chain up to a target index with blocks pulled over HTTP from one seed.
// HttpFastSyncFromSeed takes whole epochs while the gap is large, then batches, with the next
// batch fetched through a PrefetchSlot while the current one is applied. When the seed's blocks
// start above the local height or do not link to the local tip, it hands over to HttpForkRepair,
// which cuts back to a common block and reloads. If that returns 0, HttpFullChainReset rebuilds
// the chain from the seed's run. The chain height serves as the index of the next block wanted, so
// the download loops run while it is at most the target.
double DownloadSeconds(util::Nanos d) { return std::chrono::duration<double>(d).count(); }

// The one pending prefetch of a batch download: the task owns its request, puts its one
// result here and ends; a reader that went away leaves the result unread.
class PrefetchSlot {
 public:
  PrefetchSlot(uint64_t from, uint64_t limit) : from_(from), limit_(limit) {}
  uint64_t from() const { return from_; }
  uint64_t limit() const { return limit_; }

  // The first result wins. PrefetchFiller's destructor also calls this after a normal run, and the
  // early return keeps that late error from replacing the real blocks.
  void Put(util::Result<Blocks> r, uint64_t limit) ZV_EXCLUDES(mu_) {
    {
      util::MutexLock l(&mu_);
      if (result_) return;
      result_.emplace(std::move(r));
      limit_taken_ = limit;
    }
    cv_.notify_all();
  }
  // The result, or none when `stop` came first.
  std::optional<util::Result<Blocks>> Wait(std::stop_token stop, uint64_t* limit) ZV_EXCLUDES(mu_) {
    // Must be set up before the lock is taken: if stop was already requested, the callback runs
    // right here in the constructor and locks mu_ itself. The reverse order of destruction matters
    // too, since the lock is released before the callback's destructor waits for a callback still
    // running. Locking inside the callback keeps the notify from falling between the waiter's test
    // and its sleep.
    std::stop_callback wake(stop, [this] {
      util::MutexLock l(&mu_);
      cv_.notify_all();
    });
    util::UniqueLock l(&mu_);
    while (!result_ && !stop.stop_requested()) cv_.wait(l.native());
    // A result that is already there is handed out even if stop was requested as well; only an
    // empty slot gives none.
    if (!result_) return std::nullopt;
    *limit = limit_taken_;
    // The move leaves result_ engaged but emptied of its content, so a slot can be waited on only
    // once. Callers drop it right after.
    return std::move(result_);
  }

 private:
  // Fixed at construction and therefore read without the mutex, unlike the result.
  const uint64_t from_;
  const uint64_t limit_;
  util::Mutex mu_;
  std::condition_variable cv_;
  std::optional<util::Result<Blocks>> result_ ZV_GUARDED_BY(mu_);
  // The limit the fetch ended with, which is below limit_ when FetchBatch had to shrink the
  // request. Written together with result_, so a reader that sees one sees the matching other.
  uint64_t limit_taken_ ZV_GUARDED_BY(mu_) = 0;
};

// Fills the slot with an error when the task's job is dropped without having run.
struct PrefetchFiller {
  std::shared_ptr<PrefetchSlot> slot;
  ~PrefetchFiller() {
    // Without this a reader in Wait would sleep until its stop token fires, because nobody else
    // would fill the slot of a dropped job. The slot is null only until start_prefetch sets it.
    if (slot) slot->Put(util::Error("Prefetch abgebrochen"), slot->limit());
  }
};

}  // namespace

// Fetches one block list from `from`. `limit` is both input and output: it goes in as the wanted
// count and comes back as the count last asked for, which lets callers remember that a smaller
// size was needed. With 1000 going in and one answer over the byte cap, the second request asks
// for 500, provided the floor is not higher. Each retry asks for strictly less, so the loop ends
// at the floor; an answer too large even there is returned as the error, as is any other failure.
util::Result<Blocks> ChainSyncService::FetchBatch(httpclient::Client& client,
                                                  const std::string& root, uint64_t from,
                                                  uint64_t* limit, util::Nanos timeout,
                                                  std::stop_token cancel) {
  while (true) {
    util::Result<Blocks> r =
        FetchBlockList(client, root, from, *limit, timeout, options_.max_block_list_bytes, cancel);
    // A chain of large blocks must not stall at the cap: the same range in smaller steps.
    if (!r.ok() && r.error().Is(httpclient::ErrBodyTooLarge()) && *limit > kMinShrunkBatchLimit) {
      *limit = std::max(kMinShrunkBatchLimit, *limit / 2);
      continue;
    }
    return r;
  }
}

// Returns the number of blocks added, or 0 when the manager or client is missing. Once a repair or
// reset has taken over, its count is returned instead, without the blocks loaded here before.
int64_t ChainSyncService::HttpFastSyncFromSeed(core::Blockchain& chain, const std::string& root,
                                               uint64_t target, std::stop_token stop) {
  Manager* m = manager();
  std::shared_ptr<httpclient::Client> client = http();
  if (m == nullptr || client == nullptr) return 0;
  util::Clock* clock = m->clock();
  uint64_t local = chain.GetHeight();
  const util::MonoTime started = clock->MonotonicNow();
  // The floor of 0.05 seconds keeps the rates below from dividing by zero right after the start.
  auto elapsed = [&] { return std::max(0.05, DownloadSeconds(clock->MonotonicNow() - started)); };
  int64_t loaded = 0;
  ReportHTTPFastSyncProgress(
      "HTTP-Download",
      util::Format("Starte Batch-Abgleich mit Seed.\n%s\nZiel: Block bis Index #%d (adaptiv: "
                   "große Batches, in den letzten %d kleinere).",
                   root, target, 1000),
      local, target, 0, 0);

  // Epoch phase.
  if (target > local + kEpochPhaseMinGap) {
    // Only epochs that end at or before the target are asked for. If an epoch held 1000 blocks,
    // local 2500 and target 7200 would give epochs 2 to 6: epoch 2 also brings blocks already
    // held, and the unfinished epoch 7 is left to the batches.
    const uint64_t first = local / kDownloadEpochSize;
    const uint64_t last = target / kDownloadEpochSize - 1;
    uint64_t epochs = 0;
    // Stop is looked at between epochs only; the epoch request gets a timeout but no stop token.
    for (uint64_t k = first; k <= last && !stop.stop_requested(); ++k) {
      util::Result<EpochAnswer> a = FetchEpochBlocks(*client, root, k, kEpochRequestTimeout);
      if (!a.ok()) {
        // A body that is not a gzip block list is a decoding failure, anything else transport.
        const std::string& text = a.error().message();
        // The choice rests on how the error text begins, so it must be kept in step with the
        // messages of FetchEpochBlocks. It affects the log level alone, as both cases leave the
        // phase.
        if (text.rfind("gzip", 0) == 0 || text.rfind("keine Block-Liste", 0) == 0) {
          logging::Warn(logging::kCatChain, kManagerComponent,
                        "Epoch-Sync: Decode Epoch %d fehlgeschlagen: %v — Fallback auf Batches", k,
                        a.error());
        } else {
          logging::Debug(logging::kCatChain, kManagerComponent,
                         "Epoch-Sync: Request fuer Epoch %d fehlgeschlagen: %v — Fallback auf "
                         "Batches",
                         k, a.error());
        }
        break;
      }
      if (a->status != 200) {
        logging::Debug(logging::kCatChain, kManagerComponent,
                       "Epoch-Sync: Seed unterstuetzt keine Epochen (Status %d) — Fallback auf "
                       "Batches",
                       a->status);
        break;
      }
      if (a->blocks.empty()) break;
      core::Blockchain::BatchResult r = chain.AddBlockBatch(std::move(a->blocks), false);
      // Progress is judged by the applied count and not by the error, since a batch can fail after
      // some of its blocks went in. Such a partial epoch is still counted below and then ends the
      // phase.
      if (r.applied == 0) {
        // An epoch that adds nothing ends the phase; the batch phase finds the reason.
        if (r.error) {
          logging::Warn(logging::kCatChain, kManagerComponent,
                        "Epoch-Sync: AddBlockBatch Epoch %d fehlgeschlagen: %v", k, *r.error);
        }
        break;
      }
      local = chain.GetHeight();
      ++epochs;
      loaded += r.applied;
      if (epochs % 5 == 0 || k == last) {
        const double rate = static_cast<double>(loaded) / elapsed();
        // No estimate is made from a rate of 0.2 blocks per second or less, nor once the target is
        // reached, where the unsigned subtraction would wrap. 2000 missing blocks at 500 per
        // second give 4 seconds.
        const double remaining =
            rate > 0.2 && target > local ? static_cast<double>(target - local) / rate : 0;
        ReportHTTPFastSyncProgress(
            "Epoch-Schnell-Sync",
            util::Format("Epoch %d/%d geladen (%d Blocks gesamt)\nLokale Spitze: #%d — Tempo: "
                         "%.1f Bl./s — Rest: ~%.0f s",
                         k, last, loaded, local, rate, remaining),
            local, target, loaded, rate);
        logging::Info(logging::kCatChain, kManagerComponent,
                      "Epoch-Sync: %d Epochen geladen, %d Blocks total, Chain bei #%d (%.0f Bl/s)",
                      epochs, loaded, local, rate);
      }
      if (r.error) break;
    }
    if (epochs > 0) {
      logging::Info(logging::kCatChain, kManagerComponent,
                    "Epoch-Sync abgeschlossen: %d Epochen, %d Blocks geladen. Restliche Blocks per "
                    "Batch-Sync.",
                    epochs, loaded);
    }
  }

  // Batch phase, with the next batch asked for while the current one is applied. A limit that
  // had to shrink under the byte cap stays shrunk, so later batches do not meet the cap again.
  uint64_t limit_cap = UINT64_MAX;
  // Reads limit_cap by reference, so a cap lowered after one batch already holds for the prefetch
  // started later in the same round.
  auto next_limit = [&](uint64_t from) {
    return std::min(HttpBatchLimit(target, from), limit_cap);
  };
  std::shared_ptr<PrefetchSlot> slot;
  auto start_prefetch = [&](uint64_t from) {
    // Dropping the old slot does not end its task. The task keeps the slot alive through its
    // filler and puts a result there that nobody reads.
    slot.reset();
    if (from > target) return;
    auto s = std::make_shared<PrefetchSlot>(from, next_limit(from));
    slot = s;
    auto filler = std::make_shared<PrefetchFiller>();
    filler->slot = s;
    m->tasks().StartTask(
        // The job is copied on its way to the task: the filler goes with the last copy.
        [this, client, root, filler](std::stop_token task_stop) {
          uint64_t limit = filler->slot->limit();
          util::Result<Blocks> r = FetchBatch(*client, root, filler->slot->from(), &limit,
                                              kBatchRequestTimeout, task_stop);
          filler->slot->Put(std::move(r), limit);
        },
        "http-sync-prefetch");
  };
  start_prefetch(local);
  while (local <= target && !stop.stop_requested()) {
    util::Result<Blocks> got = util::Error("kein Batch");
    const uint64_t asked = next_limit(local);
    uint64_t limit = asked;
    // The prefetch counts only if it begins exactly at the current height. After a batch that
    // ended at 499 but was applied only up to 449, the slot starts at 500 while 450 is needed, so
    // the batch is fetched directly.
    if (slot != nullptr && slot->from() == local) {
      std::optional<util::Result<Blocks>> r = slot->Wait(stop, &limit);
      slot.reset();
      // Wait gives none only on stop, so this leaves the loop for the closing log and returns what
      // was loaded so far.
      if (!r) break;
      got = std::move(*r);
    } else {
      // A prefetch for another height (a batch applied only in part) is of no use.
      slot.reset();
      got = FetchBatch(*client, root, local, &limit, kBatchRequestTimeout, stop);
    }
    // Has to come before start_prefetch below, or the next request would run into the byte cap
    // again. If 1000 were asked and 500 came through, no later request in this call asks for more
    // than 500.
    if (limit < asked) limit_cap = limit;
    if (!got.ok()) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "HTTP-Fast-Sync: Batch ab #%d von %s fehlgeschlagen: %v", local, root,
                    got.error());
      break;
    }
    Blocks blocks = std::move(got).value();
    if (blocks.empty()) break;
    const uint64_t first_index = blocks.front().index;
    // The seed no longer has the block needed next. With local at 120 and a first index of 500,
    // blocks 120 to 499 are missing, 380 in all, and no further batch from this seed can close
    // that gap.
    if (first_index > local) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "HTTP-Fast-Sync: Luecke erkannt! Seed %s hat keine Blocks %d-%d (Luecke: %d "
                    "Blocks). Starte Fork-Repair.",
                    root, local, first_index - 1, first_index - local);
      ReportHTTPFastSyncProgress(
          "Lücken-Reparatur",
          util::Format("Der Seed hat keine Blöcke #%d–#%d (%d fehlen).\nSuche gemeinsamen Anker "
                       "(Fork-Repair) und fülle die Kette wieder auf…",
                       local, first_index - 1, first_index - local),
          local, target, loaded, 0);
      const int64_t r = HttpForkRepair(chain, root, target, stop);
      // Any repaired block counts as success. On 0 the reset begins at the seed's first available
      // block, since lower ones cannot be had here.
      if (r > 0) return r;
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "HTTP-Fast-Sync: Fork-Repair fehlgeschlagen, versuche Full-Chain-Reset via "
                    "BootstrapFromBlocks (Seed-Blocks ab #%d)",
                    first_index);
      return HttpFullChainReset(chain, root, target, first_index, stop);
    }
    // Size and last index are read now because the blocks are moved into the chain further down.
    const size_t received = blocks.size();
    const uint64_t last_index = blocks.back().index;
    bool fork = false;
    // The link is tested only when the batch starts right after the local tip. An empty chain has
    // no tip and cannot fork, and a batch that starts lower is left for AddBlockBatch to judge.
    if (std::optional<core::Block> tip = chain.GetLastBlock();
        tip && first_index == local && blocks.front().prev_hash != tip->hash) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "HTTP-Fast-Sync: Fork erkannt! Block #%d vom Seed passt nicht auf lokale Chain "
                    "(PrevHash-Mismatch). Starte Fork-Repair von %s",
                    first_index, root);
      fork = true;
    }
    // Started before the batch is applied so that download and checking overlap. On a fork nothing
    // is prefetched, because the repair changes the height to go on from.
    if (!fork) start_prefetch(last_index + 1);
    int64_t added = 0;
    uint64_t new_height = local;
    if (!fork) {
      core::Blockchain::BatchResult r = chain.AddBlockBatch(std::move(blocks), true);
      added = r.applied;
      if (r.error) {
        logging::Warn(logging::kCatChain, kManagerComponent,
                      "HTTP-Fast-Sync: Batch ab #%d fehlgeschlagen nach %d Blocks: %v", local,
                      added, *r.error);
        // Recognised by the wording of the chain's error, so a change of that text would turn this
        // case into an ordinary partial batch.
        if (r.error->message().find("StateHash-Mismatch") != std::string::npos) {
          // Nothing of a batch whose state went wrong stays.
          if (local > 0) chain.TruncateToHeight(local - 1);
          return loaded;
        }
      }
      new_height = chain.GetHeight();
    }
    loaded += added;
    const double rate = static_cast<double>(loaded) / elapsed();
    if (added > 0) {
      const double remaining =
          rate > 0.2 && target > new_height ? static_cast<double>(target - new_height) / rate : 0;
      const std::string tail =
          target > new_height && target - new_height <= 1000
              ? util::Format(
                    "\nLetzte ~%d Blöcke: kleinere HTTP-Batches (genauer am Netzwerk-Tip).", 1000)
              : "";
      ReportHTTPFastSyncProgress(
          "Blöcke werden eingespielt",
          util::Format("Lokale Spitze: #%d\nNetzwerk-Ziel: #%d\nIn dieser Session: %d "
                       "Blöcke\nTempo: ca. %.1f Bl./s — geschätzte Restzeit ca. %.0f s.%s",
                       new_height, target, loaded, rate, remaining, tail),
          new_height, target, loaded, rate);
    }
    if (fork) {
      const int64_t r = HttpForkRepair(chain, root, target, stop);
      if (r > 0) return r;
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "HTTP-Fast-Sync: Fork-Repair fehlgeschlagen bei PrevHash-Mismatch. Fallback: "
                    "Full-Chain-Reset von %s",
                    root);
      // Unlike the gap case, the seed does have the block at the local height, so the reset's run
      // starts there.
      return HttpFullChainReset(chain, root, target, local, stop);
    }
    // True about once per thousand blocks, when the total has just passed a multiple of 1000.
    // Going from 900 to 1300 with 400 received gives 300 < 400 and logs; going from 500 to 900
    // gives 900 and stays quiet.
    if (loaded > 0 && static_cast<size_t>(loaded % 1000) < received) {
      logging::Info(logging::kCatChain, kManagerComponent,
                    "HTTP-Fast-Sync: %d/%d Blocks geladen (%.0f Blocks/s, ~%.0fs verbleibend)",
                    new_height, target, rate,
                    rate > 0 && target > new_height ? (target - new_height) / rate : 0.0);
    }
    // Without progress the next round would ask for the same range again, without end.
    if (added == 0) break;
    local = new_height;
  }
  if (loaded > 0) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "HTTP-Fast-Sync abgeschlossen: %d Blocks in %.1fs (%.0f Blocks/s). Chain jetzt "
                  "bei #%d",
                  loaded, elapsed(), static_cast<double>(loaded) / elapsed(), chain.GetHeight());
  }
  return loaded;
}

// Finds a block both chains share, cuts the local chain to it and reloads from the seed. Returns
// the blocks reloaded; 0 makes the caller try the full reset, even if the cut has already been
// made.
int64_t ChainSyncService::HttpForkRepair(core::Blockchain& chain, const std::string& root,
                                         uint64_t target, std::stop_token stop) {
  Manager* m = manager();
  std::shared_ptr<httpclient::Client> client = http();
  if (m == nullptr || client == nullptr) return 0;
  const uint64_t L = chain.GetHeight();
  if (L == 0) return 0;
  logging::Info(logging::kCatChain, kManagerComponent,
                "HTTP-Fork-Repair: Suche Common Ancestor zwischen lokaler Chain (%d) und Seed %s "
                "(%d)...",
                L, root, target);
  ReportHTTPFastSyncProgress(
      "Fork-Reparatur (1/3)",
      util::Format("Vergleiche Block-Hashes mit dem Seed (binäre Suche).\nLokal #%d, Seed bis #%d.",
                   L, target),
      L, target, 0, 0);
  // Binary search for the highest equal hash, which assumes the chains agree up to the fork and
  // differ above it. With L = 8 and a fork after 5, block 4 matches, 6 differs and 5 matches, so
  // the anchor is 5. The search starts at 1, which leaves 0 free to mean that no match was found
  // and keeps mid - 1 from wrapping.
  uint64_t lo = 1, hi = L, anchor = 0;
  while (hi >= lo && !stop.stop_requested()) {
    const uint64_t mid = lo + (hi - lo) / 2;
    std::optional<core::Block> local = chain.GetBlockByHeight(mid);
    if (!local) {
      lo = mid + 1;
      continue;
    }
    std::optional<std::string> remote = FetchBlockHash(*client, root, mid, kHashProbeTimeout);
    if (!remote) {
      // A height the seed gives no hash for says nothing about the fork, so the search moves up
      // without touching the anchor. The anchor only ever holds a height where both hashes were
      // compared and equal.
      lo = mid + 1;
      continue;
    }
    if (*remote == local->hash) {
      anchor = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (anchor == 0) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "HTTP-Fork-Repair: Kein Common Ancestor gefunden! Seed %s hat komplett andere "
                  "Chain.",
                  root);
    return 0;
  }
  logging::Info(logging::kCatChain, kManagerComponent,
                "HTTP-Fork-Repair: Common Ancestor bei #%d (Fork-Tiefe: %d Blocks). Truncate und "
                "Re-Sync...",
                anchor, L - anchor);
  ReportHTTPFastSyncProgress(
      "Fork-Reparatur (2/3)",
      util::Format("Gemeinsamer Anker: Block #%d (Fork-Tiefe %d).\nLokale Kette wird auf diesen "
                   "Stand gekürzt und danach wieder aufgefüllt…",
                   anchor, L - anchor),
      L, target, 0, 0);
  // Runs only once an anchor is known, and before the cut, so that the blocks above the anchor are
  // still there to be saved.
  m->services().chain_backup->BackupBeforeReset();
  // Cutting to the anchor of a chain that agrees throughout removes nothing; the state is
  // rebuilt all the same.
  if (!chain.TruncateToHeight(anchor)) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "HTTP-Fork-Repair: TruncateToHeight(%d) fehlgeschlagen!", anchor);
    return 0;
  }
  logging::Info(logging::kCatChain, kManagerComponent,
                "HTTP-Fork-Repair: Chain truncated auf #%d. Lade jetzt Blocks %d-%d von %s...",
                anchor, anchor + 1, target, root);
  ReportHTTPFastSyncProgress("Fork-Reparatur (3/3)",
                             util::Format("Kette gekürzt auf #%d.\nLade Blöcke #%d–#%d vom Seed…",
                                          anchor, anchor + 1, target),
                             chain.GetHeight(), target, 0, 0);

  util::Clock* clock = m->clock();
  const util::MonoTime started = clock->MonotonicNow();
  auto elapsed = [&] { return std::max(0.05, DownloadSeconds(clock->MonotonicNow() - started)); };
  uint64_t next = anchor + 1;
  int64_t loaded = 0;
  uint64_t limit_cap = UINT64_MAX;
  while (next <= target && !stop.stop_requested()) {
    uint64_t limit = std::min(HttpBatchLimit(target, next), limit_cap);
    const uint64_t asked = limit;
    util::Result<Blocks> got = FetchBatch(*client, root, next, &limit, kBatchRequestTimeout, stop);
    if (limit < asked) limit_cap = limit;
    if (!got.ok()) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "HTTP-Fork-Repair: Batch ab #%d fehlgeschlagen: %v", next, got.error());
      break;
    }
    if (got->empty()) break;
    // Taken before the move below, since the check for a chain refilled by peers needs the batch's
    // size, last index and hash afterwards.
    const int64_t batch_size = static_cast<int64_t>(got->size());
    const uint64_t batch_last = got->back().index;
    const std::string batch_last_hash = got->back().hash;
    core::Blockchain::BatchResult r = chain.AddBlockBatch(std::move(got).value(), false);
    if (r.error) {
      logging::Debug(logging::kCatChain, kManagerComponent,
                     "HTTP-Fork-Repair: Batch ab #%d teilweise fehlgeschlagen nach %d Blocks: %v",
                     next, r.applied, *r.error);
    }
    if (r.applied == 0 && !r.error) {
      // Peers may have refilled the cut chain while the batch was on its way. When the chain
      // now holds the batch as the seed has it, those blocks are repaired all the same; a
      // chain refilled from the minority's blocks is not.
      const std::optional<core::Block> held = chain.GetBlockByIndex(batch_last);
      if (held && held->hash == batch_last_hash) {
        // Counting the batch matters for the caller, which would answer a total of 0 with a full
        // reset of a chain that is in fact repaired. If 201 to 300 are already held, loaded grows
        // by 100 and the loop goes on from the current height.
        loaded += batch_size;
        next = chain.GetHeight();
        continue;
      }
    }
    loaded += r.applied;
    if (r.applied > 0) {
      const double rate = static_cast<double>(loaded) / elapsed();
      ReportHTTPFastSyncProgress(
          "Fork-Reparatur — Nachladen",
          util::Format("Lokale Spitze #%d / Ziel #%d\n%d Blöcke seit Anker-Reparatur (~%.1f "
                       "Bl./s).",
                       chain.GetHeight(), target, loaded, rate),
          chain.GetHeight(), target, loaded, rate);
    }
    if (loaded > 0 && static_cast<uint64_t>(loaded % 1000) < limit) {
      logging::Info(logging::kCatChain, kManagerComponent,
                    "HTTP-Fork-Repair: %d/%d Blocks geladen (%.0f/s)", chain.GetHeight(), target,
                    static_cast<double>(loaded) / elapsed());
    }
    // A batch that failed partway but added something is not the end: the loop asks again from the
    // new height.
    if (r.applied == 0) break;
    next = chain.GetHeight();
  }
  logging::Info(logging::kCatChain, kManagerComponent,
                "HTTP-Fork-Repair abgeschlossen: Common Ancestor #%d, %d Blocks geladen in %.1fs. "
                "Chain jetzt bei #%d (von %s)",
                anchor, loaded, elapsed(), chain.GetHeight(), root);
  return loaded;
}

// Replaces the whole chain with the seed's run starting at `first`. Every check comes before the
// chain is emptied, so each refusal up to that point returns 0 and leaves the chain's blocks in
// place. Afterwards a failed bootstrap also returns 0, but the old chain is then gone.
int64_t ChainSyncService::HttpFullChainReset(core::Blockchain& chain, const std::string& root,
                                             uint64_t target, uint64_t first,
                                             std::stop_token stop) {
  Manager* m = manager();
  std::shared_ptr<httpclient::Client> client = http();
  if (m == nullptr || client == nullptr) return 0;
  if (chain.ArchiveMode()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "HTTP-Full-Chain-Reset: BLOCKIERT — ArchiveMode aktiv (Seed-Node). Chain bleibt "
                  "erhalten.");
    return 0;
  }
  const uint64_t L = chain.GetHeight();
  if (L > 100) {
    // A seed must reach 80 percent of the local height. At L = 1000 the threshold is 800, so a
    // target of 799 is refused and 800 passes. Chains of up to 100 blocks skip this and the gap
    // check.
    const uint64_t threshold = L * 40 / 50;
    if (target < threshold) {
      logging::Error(
          logging::kCatChain, kManagerComponent,
          "HTTP-Full-Chain-Reset: BLOCKIERT — Seed-Height %d ist drastisch unter lokaler "
          "Height %d (Schwelle: %d). Reset wuerde %d Bloecke verlieren! Chain bleibt "
          "erhalten.",
          target, L, threshold, L - target);
      return 0;
    }
    // With L = 500 and first = 800, blocks 500 to 799 would be in neither the old chain nor the
    // new one. Equality passes, as the run then joins directly.
    if (L < first) {
      logging::Error(logging::kCatChain, kManagerComponent,
                     "HTTP-Full-Chain-Reset: BLOCKIERT — Seed hat keine Bloecke unter %d, lokal "
                     "bei %d. Reset wuerde eine Luecke erzeugen. Chain bleibt erhalten.",
                     first, L);
      return 0;
    }
  }
  util::Clock* clock = m->clock();
  const util::MonoTime started = clock->MonotonicNow();
  ReportHTTPFastSyncProgress(
      "Ketten-Neuaufbau",
      util::Format("Voller Neuaufbau aus Seed-Daten (Bootstrap).\n%s — Zielhöhe #%d", root, target),
      L, target, 0, 0);
  if (stop.stop_requested()) return 0;
  // Inclusive count, so target 12000 and first 8000 ask for 4001 blocks, with 5000 as the ceiling.
  // A target below first would wrap the subtraction, so a single block is asked for instead.
  uint64_t limit = target >= first ? std::min<uint64_t>(target - first + 1, 5000) : 1;
  util::Result<Blocks> got =
      FetchBatch(*client, root, first, &limit, kFullResetRequestTimeout, stop);
  if (!got.ok()) {
    const std::string& text = got.error().message();
    if (text.rfind("keine Block-Liste", 0) == 0 || text.rfind("HTTP ", 0) == 0) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "HTTP-Full-Chain-Reset: JSON-Decode fehlgeschlagen: %v", got.error());
    } else {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "HTTP-Full-Chain-Reset: Download ab #%d fehlgeschlagen: %v", first,
                    got.error());
    }
    return 0;
  }
  Blocks run = std::move(got).value();
  if (run.empty()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "HTTP-Full-Chain-Reset: Seed lieferte 0 Blocks");
    return 0;
  }
  logging::Info(logging::kCatChain, kManagerComponent,
                "HTTP-Full-Chain-Reset: %d Blocks von Seed geladen (#%d-#%d). Truncate + "
                "Bootstrap...",
                run.size(), run.front().index, run.back().index);
  // The bootstrap checks the same, but only after the chain was emptied: a run or snapshot it
  // would refuse must cost neither the chain nor the stored snapshot.
  util::Result<> linked = CheckLinkedRun(run);
  // The run must start exactly where the caller said, because the gap check above and the choice
  // between genesis proof and snapshot below both rest on `first`.
  if (linked.ok() && run.front().index != first) {
    linked = util::Error(util::Format("erster Block #%d statt #%d", run.front().index, first));
  }
  // A run from block 0 or 1 can be proven from the genesis and needs no snapshot. A later start
  // has no such proof and must find a matching snapshot further down.
  if (linked.ok() && first <= 1) linked = chain.ProveRunFromGenesis(run);
  if (!linked.ok()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "HTTP-Full-Chain-Reset: ab Block #%d nur mit Snapshot sicher — Abbruch vor "
                  "Reset: %v",
                  first, linked.error());
    return 0;
  }
  // A snapshot counts only as the state at one of the run's blocks: that block's hash, and
  // the state hash the block records, recomputed from the snapshot's content.
  const auto anchored = [&](const core::StateSnapshot& s) -> util::Result<> {
    const uint64_t at = s.height;
    // The range test has to come first, as it guards the index into the run. With a run from 800,
    // a snapshot at 1200 is compared with run[400], which relies on the run having no gaps.
    if (at < run.front().index || at > run.back().index ||
        run[at - run.front().index].hash != s.block_hash) {
      return util::Error(
          util::Format("Snapshot #%d passt zu keinem Block des Seeds ab #%d", at, first));
    }
    const std::string& recorded = run[at - run.front().index].state_hash;
    const std::string computed = s.ComputeHash();
    // A block without a recorded state hash cannot vouch for a snapshot and is refused. The
    // snapshot's own state_hash may be empty, but if it is set it must equal the recomputed one.
    if (recorded.empty() || computed != recorded ||
        (!s.state_hash.empty() && s.state_hash != computed)) {
      return util::Error(util::Format("Snapshot #%d: StateHash passt nicht (Block=%s berechnet=%s)",
                                      at, core::HashPrefix16(recorded),
                                      core::HashPrefix16(computed)));
    }
    return util::Ok();
  };
  std::optional<core::StateSnapshot> snapshot = DownloadSeedSnapshot(chain, root, anchored);
  // For a run from the genesis a missing snapshot is no obstacle. Otherwise the locally stored one
  // may stand in, if it passes the same anchoring check.
  if (first > 1 && !snapshot) {
    util::Result<core::StateSnapshot> s = chain.LoadSnapshot();
    if (s.ok()) {
      // Turning the mismatch into the result's error lets the one test below handle both a failed
      // load and a snapshot that does not fit.
      if (util::Result<> fits = anchored(*s); !fits.ok()) s = fits.error();
    }
    if (!s.ok()) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "HTTP-Full-Chain-Reset: ab Block #%d nur mit Snapshot sicher — Abbruch vor "
                    "Reset: %v",
                    first, s.error());
      return 0;
    }
  }
  // Last look at stop before the chain is emptied. None follows until the bootstrap is through, so
  // a stop cannot leave the chain cleared and not refilled.
  if (stop.stop_requested()) return 0;
  if (chain.GetHeight() > 1) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "HTTP-Full-Chain-Reset: Chain bei #%d — leere fuer sauberen Bootstrap",
                  chain.GetHeight());
    // The backup must precede the clearing, which removes what it is meant to save. A chain of
    // height 0 or 1 skips both steps.
    m->services().chain_backup->BackupBeforeReset();
    chain.ClearChainForReset(false);
  }
  int64_t n = static_cast<int64_t>(run.size());
  if (util::Result<> b = chain.BootstrapFromBlocks(run, false); !b.ok()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "HTTP-Full-Chain-Reset: BootstrapFromBlocks fehlgeschlagen: %v", b.error());
    return 0;
  }
  logging::Info(logging::kCatChain, kManagerComponent,
                "HTTP-Full-Chain-Reset: Bootstrap erfolgreich. Chain bei #%d. Lade restliche "
                "Blocks...",
                chain.GetHeight());
  // The height is the next index wanted, so equality with the target still means one block is
  // missing.
  while (target >= chain.GetHeight() && !stop.stop_requested()) {
    const uint64_t h = chain.GetHeight();
    uint64_t l = HttpBatchLimit(target, h);
    util::Result<Blocks> more = FetchBatch(*client, root, h, &l, kFullResetRequestTimeout, stop);
    if (!more.ok() || more->empty()) break;
    int64_t appended = 0;
    for (core::Block& b : *more) {
      // The height is read anew for each block, so blocks already held are skipped. The first
      // refused block ends the batch, because those after it build on it; if nothing was appended,
      // the outer loop ends as well.
      if (b.index < chain.GetHeight()) continue;
      if (!chain.AddBlock(std::move(b)).ok()) break;
      ++appended;
    }
    n += appended;
    if (appended == 0) break;
  }
  logging::Info(logging::kCatChain, kManagerComponent,
                "HTTP-Full-Chain-Reset abgeschlossen: %d Blocks in %.1fs. Chain bei #%d (von %s)",
                n, DownloadSeconds(clock->MonotonicNow() - started), chain.GetHeight(), root);
  return n;
}

}  // namespace zovuduv::node
