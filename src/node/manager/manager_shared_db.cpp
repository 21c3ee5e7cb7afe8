/*
 * Opens one block database in the data folder for all local chains, fills it from the best
 * per-node database when it is empty, and later swaps or resets it. At start-up InitSharedBlockDB
 * opens, migrates and indexes recent blocks before it publishes the handle, then leaves the older
 * index entries to a background task. A later bind swaps the handle first and then moves each
 * chain over. A reset is admitted by a flag, a cooldown, a seed height check and a wallet backup,
 * in that order, and then runs on its own task. The manager's lock covers the handle and the reset
 * time, and is released before database work, HTTP requests and chain calls.
 */
#include "node/manager/manager_shared_db.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "config/env.h"
#include "logging/logger.h"
#include "node/instance/node_util.h"
#include "node/manager/manager_data_state.h"
#include "pagestore/db.h"
#include "util/error.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

// One entry with this role is enough for the migration to copy the whole chain instead of the
// recent window, even if another node's database is the source.
constexpr std::string_view kRoleValidatorPremium = "validator-premium";

// The best per-node database: the greatest stored height, the first entry on equal heights.
struct Source {
  std::string dir;
  // One more than the highest block index: the migration reads up to height - 1 and saves the top
  // index plus one.
  uint64_t height = 0;
};

// Looks at each entry's own folder and returns nothing when no readable database with stored meta
// is found. A source of height 0 can still be returned, so the caller checks for that.
std::optional<Source> ChooseSource(const std::vector<NodeEntry>& entries,
                                   const core::BlockDBOptions& db_options) {
  std::optional<Source> best;
  for (const NodeEntry& e : entries) {
    const std::string path = JoinPath(e.dir, core::kBlockDBFileName);
    if (!util::FileExists(path)) continue;
    // A damaged file is looked at read-only, so it stays exactly as it is, and said out loud:
    // its blocks are not moved, and the node would otherwise start on a fresh chain unnoticed.
    pagestore::Options probe;
    probe.read_only = true;
    probe.env = db_options.env;
    util::Result<std::unique_ptr<pagestore::DB>> ro = pagestore::DB::Open(path, 0600, &probe);
    if (ro.ok()) (void)(*ro)->Close();
    // A failed probe passes its error into the same result type, so the branch below reports both
    // a file that fails read-only and one that fails the normal open.
    auto db = ro.ok() ? core::BlockDB::Open(e.dir, db_options)
                      : util::Result<std::shared_ptr<core::BlockDB>>(ro.error());
    if (!db.ok()) {
      logging::Error(logging::kCatManager, kManagerComponent,
                     "SharedDB-Migration: %s von Node %s ist beschaedigt und wird nicht "
                     "uebernommen (%v); die Datei bleibt unveraendert erhalten",
                     path, e.name, db.error());
      continue;
    }
    const core::ChainMeta meta = (*db)->LoadMeta();
    (void)(*db)->Close();
    if (!meta.found) continue;
    // The strict comparison keeps the earlier entry on a tie: heights 700, 900, 900 choose the
    // second entry.
    if (!best || meta.height > best->height) best = Source{e.dir, meta.height};
  }
  return best;
}

// Copies blocks into the shared database in write transactions of kMigrationBatch blocks. A
// failed batch stores nothing of itself; what earlier batches stored stays.
class Copier {
 public:
  explicit Copier(core::BlockDB& dst) : dst_(dst) {}

  // A full batch is written at once, so the result can be the error of a write that covers earlier
  // blocks too. Blocks that do not fill a batch stay in memory until the caller flushes.
  util::Result<> Add(const core::Block& block) {
    batch_.push_back(block);
    if (batch_.size() >= kMigrationBatch) return Flush();
    return {};
  }
  // The batch is emptied on failure as well, so a later flush does not try the same blocks again.
  // An empty batch succeeds without opening a transaction.
  util::Result<> Flush() {
    if (batch_.empty()) return {};
    util::Result<> written = dst_.Update([&](core::BlockDB::WriteTxn& tx) -> util::Result<> {
      for (const core::Block& b : batch_) ZV_RETURN_IF_ERROR(tx.PutBlock(b));
      // The index height commits together with the blocks and names the position after the last
      // one: a batch ending at block 999 sets 1000. Blocks must therefore be added in ascending
      // order.
      return tx.SetIndexHeight(batch_.back().index + 1);
    });
    if (written.ok()) {
      for (const core::Block& b : batch_) {
        ++copied_;
        // Taken only after the commit and as a maximum, so the top never names a block whose batch
        // was rolled back.
        if (!top_ || b.index > *top_) top_ = b.index;
      }
    }
    batch_.clear();
    return written;
  }
  // Includes the blocks still waiting in the batch, which suits progress reports; stored() counts
  // committed blocks only and is what the migration returns.
  uint64_t copied() const { return copied_ + batch_.size(); }
  uint64_t stored() const { return copied_; }
  std::optional<uint64_t> top() const { return top_; }

 private:
  core::BlockDB& dst_;
  std::vector<core::Block> batch_;
  uint64_t copied_ = 0;
  std::optional<uint64_t> top_;
};

// Copies the chosen source into the shared database and returns the number of blocks committed. A
// failure is logged, not returned: the shared database keeps what was committed, and the open goes
// on with it.
uint64_t Migrate(core::BlockDB& shared, const Source& src, bool archive,
                 const SharedDBOpenOptions& options) {
  const uint64_t h = src.height;
  // An archive or a short chain is copied from block 0, any other only from its last
  // kMigrationWindow blocks. A chain 10 blocks longer than the window starts at block 10. The
  // comparison comes first because the unsigned subtraction would wrap on a shorter chain.
  const uint64_t start = (archive || h <= kMigrationWindow) ? 0 : h - kMigrationWindow;
  logging::Info(logging::kCatManager, kManagerComponent,
                "Migriere %d Bloecke von %s in shared BlockDB (archive=%v, ab #%d)...", h - start,
                src.dir, archive, start);
  auto source = core::BlockDB::Open(src.dir, options.db);
  // Nothing has been written yet, so the shared database stays empty and gets no meta.
  if (!source.ok()) return 0;

  Copier copier(shared);
  util::Result<> outcome;
  bool whole = start == 0;
  if (!whole) {
    std::vector<core::Block> blocks;
    util::Result<> range = (*source)->GetRange(start, h - 1, &blocks);
    if (range.ok()) {
      for (const core::Block& b : blocks) {
        outcome = copier.Add(b);
        if (!outcome.ok()) break;
      }
    } else {
      logging::Warn(logging::kCatManager, kManagerComponent,
                    "GetRange(%d,%d) fehlgeschlagen: %v — Fallback auf ForEach", start, h - 1,
                    range.error());
      // The range is read completely before the first block is added, so the fallback starts with
      // an empty copier and no block is added twice. It walks the entire source, not just the
      // window.
      whole = true;
    }
  }
  if (whole) {
    // False in the fallback from a window copy, which therefore reports no progress.
    const bool report = start == 0;
    outcome = (*source)->ForEach([&](const core::Block& b) -> util::Result<> {
      ZV_RETURN_IF_ERROR(copier.Add(b));
      const uint64_t n = copier.copied();
      if (report && options.progress && n % kMigrationProgressStep == 0) {
        options.progress("loading", util::Format("BlockDB-Migration: %d/%d Bloecke...", n, h),
                         static_cast<int>(n), static_cast<int>(h));
      }
      return {};
    });
  }
  // The blocks read before a failure are good: store them too.
  util::Result<> flushed = copier.Flush();
  // The first error wins; the flush result counts only when reading and adding went well. After a
  // failed write the batch is already empty, so this last flush has nothing to do.
  if (outcome.ok()) outcome = flushed;
  (void)(*source)->Close();
  if (!outcome.ok()) {
    logging::Warn(logging::kCatManager, kManagerComponent, "SharedDB-Migration abgebrochen: %v",
                  outcome.error());
  }
  if (copier.top()) {
    // The chain loads up to the stored top, so the meta names the top, not the count.
    if (auto saved = shared.SaveMeta(*copier.top() + 1, 0); !saved.ok()) {
      logging::Warn(logging::kCatManager, kManagerComponent,
                    "SharedDB-Migration: Meta schreiben "
                    "fehlgeschlagen: %v",
                    saved.error());
    }
  }
  logging::Info(logging::kCatManager, kManagerComponent,
                "SharedDB-Migration abgeschlossen: %d Bloecke "
                "(archive=%v)",
                copier.stored(), archive);
  return copier.stored();
}

}  // namespace

// Fails only when the database cannot be opened. Problems in the migration or the indexing are
// logged and still give a usable handle, with the migrated and unindexed counts telling the caller
// what happened.
util::Result<SharedDBOpened> OpenSharedBlockDB(const std::string& data_dir,
                                               const std::vector<NodeEntry>& entries,
                                               const SharedDBOpenOptions& options) {
  // A writable open maps (and so grows) the file before it checks it; a damaged file is first
  // tried read-only so that it is refused exactly as it is.
  if (const std::string path = JoinPath(data_dir, core::kBlockDBFileName); util::FileExists(path)) {
    pagestore::Options probe;
    probe.read_only = true;
    probe.env = options.db.env;
    util::Result<std::unique_ptr<pagestore::DB>> ro = pagestore::DB::Open(path, 0600, &probe);
    if (!ro.ok()) return util::Errorf("blockdb oeffnen fehlgeschlagen: %w", ro.error());
    (void)(*ro)->Close();
  }
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<core::BlockDB> db, core::BlockDB::Open(data_dir, options.db));
  SharedDBOpened opened;
  opened.db = db;
  const core::ChainMeta meta = db->LoadMeta();
  // Only a database without meta or with height 0 is filled, so a later start does not copy over a
  // chain that is already there.
  if (!(meta.found && meta.height != 0)) {
    if (std::optional<Source> src = ChooseSource(entries, options.db); src && src->height > 0) {
      bool archive = options.seed_position;
      for (const NodeEntry& e : entries) archive = archive || e.meta.role == kRoleValidatorPremium;
      opened.migrated = Migrate(*db, *src, archive, options);
    }
  }
  if (options.progress) options.progress("loading", "Block-Indizes erstellen...", 0, 0);
  util::Result<uint64_t> lazy = db->BuildIndexesLazy(kLazyIndexWindow);
  if (lazy.ok()) {
    // The number of blocks from 0 upwards that still lack index entries; InitSharedBlockDB hands
    // it to the background task.
    opened.unindexed = *lazy;
  } else {
    logging::Warn(logging::kCatManager, kManagerComponent, "Lazy-Index fehlgeschlagen: %v",
                  lazy.error());
  }
  return opened;
}

std::string SeedStatusURL(const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return util::Format(
      v6 ? "http://[%s]:8080/api/mining/status" : "http://%s:8080/api/mining/status", host);
}

std::optional<uint64_t> ParseSeedStatus(const httpclient::Response& response) {
  if (response.status != 200) return std::nullopt;
  util::Result<boost::json::object> o = util::json::ParseObject(response.body);
  if (!o.ok()) return std::nullopt;
  const boost::json::value* v = o->if_contains("highest_block");
  if (v == nullptr) return std::nullopt;
  // The JSON parser stores ordinary integers as signed and uses the unsigned kind only for values
  // beyond the signed range, so both are accepted. Negative numbers, fractions and strings give no
  // height.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

// Asks the hosts one after another, so silent seeds can add up to one timeout each. Failed or
// unusable answers are skipped, and 0 means that no seed reported a height above 0.
uint64_t BestSeedHeight(httpclient::Client& client, const std::vector<std::string>& hosts,
                        const std::function<std::string(const std::string&)>& url_for) {
  uint64_t best = 0;
  for (const std::string& host : hosts) {
    const std::string url = url_for ? url_for(host) : SeedStatusURL(host);
    util::Result<httpclient::Response> r = client.Get(url, kSeedStatusTimeout, kSeedStatusMaxBody);
    if (!r.ok()) continue;
    if (std::optional<uint64_t> h = ParseSeedStatus(*r); h && *h > best) best = *h;
  }
  return best;
}

std::string ResetCooldownText(util::Nanos elapsed) {
  using std::chrono::seconds;
  // Rounded to whole seconds, halves away from zero (as the durations print elsewhere).
  auto round = [](util::Nanos d) {
    const seconds s = std::chrono::round<seconds>(d);
    const util::Nanos rest = d - s;
    // The library rounds halves to the even second: 2.5 s gives 2 with a rest of +500 ms and is
    // raised to 3, while 3.5 s already gives 4 with a rest of -500 ms and stays.
    return rest == std::chrono::milliseconds(500) ? s + seconds(1) : s;
  };
  return util::Format("Shared-DB-Reset: Cooldown aktiv (letzter Reset vor %s, naechster in %s)",
                      util::FormatDuration(round(elapsed)),
                      util::FormatDuration(round(kSharedDBResetCooldown - elapsed)));
}

void PreserveResetFiles(const std::string& data_dir, const std::vector<std::string>& node_names,
                        int64_t unix_seconds) {
  // Moves the two state files out of the way under a name with the reset time, so a reload does
  // not find them under their usual names. Only the shared folder's files are logged.
  auto preserve = [&](const std::string& dir, bool log) {
    for (std::string_view file : {"state_snapshot.json", "chain_meta.json"}) {
      const std::string path = JoinPath(dir, file);
      std::error_code ec;
      if (!fs::exists(path, ec)) continue;
      const std::string target = util::Format("%s.preserved-%d", path, unix_seconds);
      if (std::rename(path.c_str(), target.c_str()) == 0) {
        if (log) {
          logging::Info(logging::kCatManager, kManagerComponent,
                        "Shared-DB-Reset: %s preserviert als %s", file,
                        fs::path(target).filename().string());
        }
        continue;
      }
      // Saved before the logging calls, which may change errno.
      const int err = errno;
      if (log) {
        logging::Warn(logging::kCatManager, kManagerComponent,
                      "Shared-DB-Reset: Konnte %s nicht preservieren (%v) — entferne direkt", file,
                      util::Error(util::ErrnoText(err)));
      }
      fs::remove(path, ec);
    }
  };
  preserve(data_dir, true);
  for (const std::string& name : node_names) preserve(JoinPath(data_dir, name), false);
}

// ---- The manager's shared database

void Manager::InitSharedBlockDB(const std::string& data_dir,
                                const std::vector<NodeEntry>& entries) {
  SharedDBOpenOptions options;
  options.seed_position = config::GetSeedPosition().has_value();
  options.db.clock = clock_;
  options.db.env = block_db_env_;
  options.progress = [this](const std::string& phase, const std::string& message, int progress,
                            int total) { SetStartupProgress(phase, message, progress, total); };
  util::Result<SharedDBOpened> opened = OpenSharedBlockDB(data_dir, entries, options);
  if (!opened.ok()) {
    logging::Error(logging::kCatManager, kManagerComponent,
                   "Shared BlockDB oeffnen fehlgeschlagen: %v (Fallback auf per-Node DBs)",
                   opened.error());
    return;
  }
  std::shared_ptr<core::BlockDB> db = opened->db;
  {
    // Published only after migration and recent indexing, so other tasks do not get a half-filled
    // database. If the open failed, the handle is left untouched.
    util::WriterLock lock(&mu_);
    shared_block_db_ = db;
  }
  logging::Info(logging::kCatManager, kManagerComponent, "Shared BlockDB initialisiert");
  const uint64_t below = opened->unindexed;
  if (below == 0) return;
  tasks_.StartTask(
      [db, below](std::stop_token stop) {
        logging::Info(logging::kCatManager, kManagerComponent,
                      "Hintergrund-Indexierung gestartet (Bloecke 0-%d)...", below - 1);
        util::Result<> built = db->BuildIndexesBackground(
            below,
            [below](uint64_t count) {
              if (count % core::kIndexProgressStep == 0) {
                logging::Info(logging::kCatManager, kManagerComponent,
                              "Hintergrund-Indexierung: %d/%d Bloecke...", count, below);
              }
            },
            stop);
        if (!built.ok()) {
          logging::Warn(logging::kCatManager, kManagerComponent,
                        "Hintergrund-Indexierung fehlgeschlagen: %v", built.error());
        }
      },
      "sharedDB-background-index");
}

std::shared_ptr<core::BlockDB> Manager::SharedBlockDB() const {
  util::ReaderLock lock(&mu_);
  return shared_block_db_;
}

// Returns the previous handle without closing it; the caller decides when that may happen, since
// chains can still be using it.
std::shared_ptr<core::BlockDB> Manager::ExchangeSharedBlockDB(std::shared_ptr<core::BlockDB> db) {
  util::WriterLock lock(&mu_);
  std::swap(shared_block_db_, db);
  return db;
}

// Changes nothing and stops at the first chain that refuses, so a bind can be turned down while
// every chain is still on its old database.
util::Result<> Manager::CheckChainsTakeSharedBlockDB() const {
  const std::string dir = data_dir();
  if (dir.empty()) return util::Error("DataDir leer");
  for (const NodePtr& n : GetAllNodes()) {
    const core::Blockchain* chain = n->chain();
    if (chain == nullptr) continue;
    if (util::Result<> r = chain->CheckRebindFolder(dir); !r.ok()) {
      return util::Errorf("Node %s: %w", n->name(), r.error());
    }
  }
  return util::Ok();
}

util::Result<> Manager::BindChainsToSharedBlockDB(std::shared_ptr<core::BlockDB> db) {
  if (db == nullptr) return util::Error("keine BlockDB");
  ZV_RETURN_IF_ERROR(CheckChainsTakeSharedBlockDB());
  const std::string dir = data_dir();
  // Swapped before the chains move, so SharedBlockDB() already returns the new handle during the
  // loop. It is not swapped back when a chain fails.
  std::shared_ptr<core::BlockDB> old = ExchangeSharedBlockDB(db);
  std::string failed;
  bool old_still_held = false;
  for (const NodePtr& n : GetAllNodes()) {
    core::Blockchain* chain = n->chain();
    if (chain == nullptr) continue;
    if (util::Result<> r = chain->RebindSharedBlockDB(db, dir); !r.ok()) {
      logging::Error(logging::kCatManager, kManagerComponent, "Node %s: %v", n->name(), r.error());
      failed += (failed.empty() ? "" : ", ") + n->name();
      // A chain that failed to move may still read and write the old database; one such chain is
      // enough to keep it open.
      old_still_held = old_still_held || (old != nullptr && chain->GetBlockDB() == old);
      continue;
    }
    chain->InitBlockchain();
  }
  // A reader that copied the old handle gets its closed error, never freed memory.
  if (old != nullptr && old != db && !old_still_held) {
    if (util::Result<> c = old->Close(); !c.ok()) {
      logging::Warn(logging::kCatManager, kManagerComponent, "Close BlockDB: %v", c.error());
    }
  }
  if (!failed.empty()) {
    return util::Errorf("BlockDB nicht uebernommen von: %s", failed);
  }
  return util::Ok();
}

// True means that the reset task was started, not that the reset succeeded. The checks run on the
// caller's task, including the seed requests, so the call can take a while.
bool Manager::TriggerSharedDBReset() {
  // The flag stays set from here until the reset task ends, or until a refusal returns.
  auto flag = std::make_shared<TryFlagGuard>(&shared_db_reset_in_progress_);
  if (!flag->held()) return false;

  const util::MonoTime now = clock_->MonotonicNow();
  std::optional<util::Nanos> since_last;
  {
    util::ReaderLock lock(&mu_);
    if (has_last_shared_db_reset_) since_last = now - last_shared_db_reset_;
  }
  if (since_last && *since_last < kSharedDBResetCooldown) {
    logging::Info(logging::kCatManager, kManagerComponent, "%s", ResetCooldownText(*since_last));
    return false;
  }

  const uint64_t local = MaxLocalChainHeight();
  if (local > kSeedGuardMinHeight) {
    const DataServices ds = data_->Services();
    const uint64_t best =
        ds.seed_client ? BestSeedHeight(*ds.seed_client, config::SeedHosts(), ds.seed_status_url)
                       : 0;
    // A reset goes ahead only if some seed is at least as high as the local chain. With local 1200
    // and a best seed of 1150 it is refused, as 50 blocks would be lost; 1200 against 1200 passes.
    // Without a seed client the best height is 0, which also refuses.
    if (best < local) {
      logging::Error(logging::kCatManager, kManagerComponent,
                     "Shared-DB-Reset: BLOCKIERT — kein Seed hat unsere Height %d erreicht (bester "
                     "Seed: %d). Wuerden %d Bloecke verlieren! Auto-Reset verweigert.",
                     local, best, local - best);
      util::WriterLock lock(&mu_);
      // Backdated so that a refusal costs less waiting than a real reset: the next attempt is held
      // back for kSharedDBResetCooldown minus kRefusedResetAge.
      last_shared_db_reset_ = now - kRefusedResetAge;
      has_last_shared_db_reset_ = true;
      return false;
    }
  }

  logging::Warn(
      logging::kCatManager, kManagerComponent,
      "Shared-DB In-Place-Reset: Chain komplett divergiert — leere und lade per HTTP neu");
  // Must succeed before any chain is touched. A failure here records no reset time, so the next
  // attempt is not delayed by the cooldown.
  if (util::Result<std::string> backup = BackupWallets("shared-db-reset"); !backup.ok()) {
    logging::Error(logging::kCatManager, kManagerComponent,
                   "KRITISCH: Wallet-Backup fehlgeschlagen: %v — Reset abgebrochen!",
                   backup.error());
    return false;
  }
  tasks_.StartTask(
      [this, flag](std::stop_token stop) mutable {
        RunSharedDBReset(stop);
        flag.reset();  // the flag is cleared as the reset ends, whatever it did
      },
      "sharedDBReset");
  return true;
}

// Runs on the reset task while the flag is held. Every chain is emptied before the sync begins,
// and the steps after the sync run even when a stop was requested, so no chain is left empty
// without a start-up load.
void Manager::RunSharedDBReset(std::stop_token stop) {
  const DataServices ds = data_->Services();
  engine_->ResetMaxSeenNetworkHeight();
  const std::vector<NodePtr> nodes = GetAllNodes();
  bool first = true;
  std::vector<std::string> names;
  for (const NodePtr& node : nodes) {
    // Added before the chain check, so the state files of a node without a chain are moved aside
    // too.
    names.push_back(node->name());
    core::Blockchain* chain = node->chain();
    if (chain == nullptr) continue;
    if (first) {
      logging::Info(logging::kCatManager, kManagerComponent,
                    "Shared-DB-Reset: Leere Chain von %s (Height: %d)", node->name(),
                    chain->GetHeight());
      first = false;
    }
    ds.chain_reset->ClearChainForReset(*chain);
  }
  const std::string dir = data_dir();
  PreserveResetFiles(dir, names, clock_->UnixSeconds());
  {
    util::WriterLock lock(&mu_);
    // The cooldown counts from the moment the chains were emptied; until the task ends, the flag
    // keeps a second reset out.
    last_shared_db_reset_ = clock_->MonotonicNow();
    has_last_shared_db_reset_ = true;
  }
  logging::Info(logging::kCatManager, kManagerComponent,
                "Shared-DB-Reset: Alle Chains geleert. Starte HTTP-Fast-Sync von Seed-Nodes...");
  services_.chain_sync->HttpFastSyncIfNeeded(stop);

  // Asked for after the sync. The node pointer stays in scope to the end because `best` is a raw
  // pointer to its chain.
  const NodePtr preferred = GetPreferredNode();
  core::Blockchain* best = preferred ? preferred->chain() : nullptr;
  for (const NodePtr& node : nodes) {
    core::Blockchain* chain = node->chain();
    // The preferred node's chain is left as the sync left it; the others are loaded from the
    // store.
    if (chain == nullptr || chain == best) continue;
    if (util::Result<> loaded = ds.chain_reset->Reload(*chain); !loaded.ok()) {
      logging::Warn(logging::kCatManager, kManagerComponent,
                    "Shared-DB-Reset: Chain-Reload fuer %s fehlgeschlagen: %v", node->name(),
                    loaded.error());
    } else {
      logging::Info(logging::kCatManager, kManagerComponent,
                    "Shared-DB-Reset: Chain fuer %s aus DB geladen (Height: %d)", node->name(),
                    chain->GetHeight());
    }
  }
  // Without a seed to load from the chains stay empty, and an empty chain takes no block
  // again: every node keeps at least its genesis block and catches up from its peers.
  for (const NodePtr& node : nodes) {
    core::Blockchain* chain = node->chain();
    // Covers the preferred chain as well, which the reload loop skipped. A chain that already has
    // blocks is not initialised again.
    if (chain == nullptr || chain->GetHeight() != 0) continue;
    // The start-up load: what the store holds, or the genesis block into an empty store.
    chain->InitBlockchain();
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "Shared-DB-Reset: Chain von %s leer — neu initialisiert (Height: %d)",
                  node->name(), chain->GetHeight());
  }
  if (best != nullptr) {
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Shared-DB-Reset abgeschlossen. Chain bei Height #%d", best->GetHeight());
  }
  if (const std::vector<std::string> missing = VerifyWalletsIntact(); !missing.empty()) {
    logging::Error(logging::kCatManager, kManagerComponent,
                   "KRITISCH: %d Wallet(s) fehlen nach Reset: %v — Backup pruefen in "
                   "%s/wallet_backups/",
                   missing.size(), missing, dir);
  }
}

}  // namespace zovuduv::node
