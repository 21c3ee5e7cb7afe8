// The premium validators' full chain: the missing history below the first stored block comes
// from a seed or the chain backup, is checked link by link before it is stored, and the node
// registers its endpoint once its chain starts at block 0.
#include <algorithm>
#include <filesystem>
#include <set>

#include <boost/json/serialize.hpp>

#include "config/env.h"
#include "core/block/genesis.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "node/manager/manager_peer_loops.h"
#include "node/manager/multiaddr_hosts.h"
#include "node/manager/operational_kinds.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

// Repairs a block store that begins above height 0 and tells whether an archive reaches back to
// the genesis block. A run waits for other sync work, probes seeds for block 0, downloads from the
// first that has it, and turns to backup chunks if a gap remains. Both sources stage their blocks
// in a temporary store, and one shared walk copies to the real store what links to the block
// already held. After a repair the state is rebuilt before the node registers, and the integrity
// record carries the outcome to the readiness check.
constexpr std::string_view kFullChainComponent = "PV-FULLCHAIN";
// Together with the 10 second step this bounds the wait for other sync work: 180 passes make 1800
// seconds, or 30 minutes. A run that uses them all goes on to the repair instead of giving up.
constexpr int kSyncWaitPasses = 180;
constexpr util::Nanos kSyncWaitStep = std::chrono::seconds(10);
constexpr util::Nanos kProbeTimeout = std::chrono::seconds(10);
constexpr util::Nanos kBatchTimeout = std::chrono::seconds(60);
constexpr uint64_t kProgressEvery = 2000;

std::string SeedBase(std::string_view host) {
  return util::Format("http://%s:%d", host, kSeedAPIPort);
}

// The blocks of a seed's answer: an HTTP 200 (unless `need_ok` is false) with a JSON array of at
// most `max_blocks` blocks, none larger than the block limit. Errors say which rule broke.
util::Result<std::vector<core::Block>> DecodeBlockArray(const httpclient::Response& r,
                                                        size_t max_blocks, bool need_ok = true) {
  if (need_ok && r.status != 200) return util::Errorf("HTTP %d", r.status);
  ZV_ASSIGN_OR_RETURN(boost::json::value v, util::json::Parse(r.body));
  if (!v.is_array()) return util::Error("keine Block-Liste");
  const boost::json::array& a = v.as_array();
  if (a.size() > max_blocks) return util::Errorf("%d Bloecke (max. %d)", a.size(), max_blocks);
  std::vector<core::Block> out;
  out.reserve(a.size());
  for (const boost::json::value& e : a) {
    // The size is taken from the re-serialized element, so whitespace in the seed's answer does
    // not count towards the limit. One oversized or undecodable block rejects the whole answer,
    // including the blocks decoded before it.
    if (boost::json::serialize(e).size() > Manager::kHistoryMaxBlockBytes) {
      return util::Error("Block zu gross");
    }
    ZV_ASSIGN_OR_RETURN(core::Block b, core::BlockFromJson(e));
    out.push_back(std::move(b));
  }
  return out;
}

// A temporary block store beside the real one, removed on every way out.
class StagingStore {
 public:
  static util::Result<std::unique_ptr<StagingStore>> Open(const core::BlockDB& beside,
                                                          const std::string& node) {
    const std::filesystem::path dir =
        std::filesystem::path(beside.Path()).parent_path() / ("pv_history_staging_" + node);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // a leftover of an interrupted run
    // Every staged block is checked again before it is copied, and the store goes with the run.
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<core::BlockDB> db,
                        core::BlockDB::Open(dir.string(), {.no_sync = true}));
    return std::unique_ptr<StagingStore>(new StagingStore(dir, std::move(db)));
  }
  ~StagingStore() {
    (void)db_->Close();
    // The handle is let go before the directory is deleted, since an open database would still
    // hold files in it. Open clears whatever a failed removal leaves behind.
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  core::BlockDB& db() { return *db_; }

 private:
  StagingStore(std::filesystem::path dir, std::shared_ptr<core::BlockDB> db)
      : dir_(std::move(dir)), db_(std::move(db)) {}
  std::filesystem::path dir_;
  std::shared_ptr<core::BlockDB> db_;
};

bool IsPremiumCandidate(const Node& node) {
  const std::string role = node.role();
  return role == config::kRoleValidatorPremium ||
         (role == config::kRoleValidator && node.promotion_fields().bootstrap_candidate);
}

}  // namespace

Manager::SeedChainIntegrity Manager::SeedChainIntegrityRecord() const {
  util::ReaderLock l(&seed_chain_integrity_mu_);
  return {seed_chain_integrity_ok_, seed_chain_integrity_gap_at_, seed_chain_integrity_detail_,
          seed_chain_integrity_check_time_};
}

void Manager::SetSeedChainIntegrityRecord(SeedChainIntegrity record) {
  util::WriterLock l(&seed_chain_integrity_mu_);
  seed_chain_integrity_ok_ = record.ok;
  seed_chain_integrity_gap_at_ = record.gap_at;
  seed_chain_integrity_detail_ = std::move(record.detail);
  seed_chain_integrity_check_time_ = record.check_time;
}

// Returns quickly and leaves the long repair to a background task. A repeated call does not start
// a second repair beside a running one, because EnsureFullChainForPV turns it away.
void Manager::PrepareFullChainForPremiumCandidate(Node& node, const std::string& reason) {
  core::Blockchain* chain = node.chain();
  if (chain == nullptr || !IsPremiumCandidate(node)) return;
  if (!chain->ArchiveMode()) {
    chain->SetArchiveMode(true);
    logging::Info(logging::kCatConsensus, kManagerComponent,
                  "Premium-FullChain-Prebuild: %s ArchiveMode=true (%s)", node.name(), reason);
  }
  services_.chain_backup->StartChainBackup();
  services_.operations->StartSeedChainIntegrityWatchdog();
  services_.chain_sync->ResumeHistoryFillIfNeeded();
  const std::string name = node.name();
  tasks_.StartTask(
      [this, name](std::stop_token stop) {
        // The task captured the node's name and not the reference, which may no longer be valid by
        // now. If the lookup fails, the task ends without doing anything.
        util::Result<NodePtr> n = GetNode(name);
        if (n.ok()) EnsureFullChainForPV(**n, stop);
      },
      "premium-fullchain-prebuild-" + name);
}

// Order matters to the caller, which probes from the front and stops at the first usable seed, so
// configured hosts are preferred to registry peers. Duplicates keep their first place: seed.one,
// seed.two, seed.one yields two entries.
std::vector<std::string> Manager::CollectAllSeedURLs(const Node& node) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string base) {
    if (seen.insert(base).second) out.push_back(std::move(base));
  };
  for (const std::string& host : config::SeedHosts()) {
    if (!host.empty()) add(SeedBase(host));
  }
  if (node.chain() == nullptr) return out;
  const std::string own = node.address();
  for (const core::PeerRegistryEntry& e : UnsweptRegistryEntries(*node.chain())) {
    if (e.validator_address == own) continue;
    const std::string ip = ExtractIPFromMultiaddr(e.multiaddr);
    if (!ip.empty()) add(SeedBase(ip));
  }
  return out;
}

// Lets `fetch` fill a staging store, copies the verified part into `db` and returns the number of
// blocks written, which is 0 if the store is empty or already starts at 0. Copying goes downward
// from the first block, so the store grows without a hole even when the source is incomplete, and
// a later call resumes at the new first height.
uint64_t Manager::FillBelowFirstHeight(
    Node& node, core::BlockDB& db,
    const std::function<void(core::BlockDB& staging, uint64_t first)>& fetch,
    const std::string& source) {
  const std::optional<uint64_t> first = db.GetFirstHeight();
  if (!first.has_value() || *first == 0) return 0;
  util::Result<core::Block> top = db.Get(*first);
  if (!top.ok()) return 0;
  util::Result<std::unique_ptr<StagingStore>> staging = StagingStore::Open(db, node.name());
  if (!staging.ok()) {
    logging::Warn(logging::kCatManager, kFullChainComponent,
                  "PV %s: Staging-Speicher nicht verfuegbar: %v", node.name(), staging.error());
    return 0;
  }
  fetch((*staging)->db(), *first);

  // Trust runs downward from the stored block: a staged block is kept only when it hashes to
  // its own hash and that hash is the previous hash of the trusted block above it.
  const std::string genesis = core::GenesisBlockHash();
  std::string expect = top->prev_hash;
  uint64_t written = 0;
  std::vector<core::Block> batch;
  auto flush = [&] {
    if (batch.empty()) return true;
    if (util::Result<> r = db.PutBatch(batch); !r.ok()) {
      logging::Warn(logging::kCatManager, kFullChainComponent,
                    "PV History-Fill: DB-Write ab #%d fehlgeschlagen: %v", batch.back().index,
                    r.error());
      return false;
    }
    written += batch.size();
    batch.clear();
    return true;
  };
  // The staged blocks are read one batch-sized window at a time, top down, so a window costs
  // one read transaction instead of one per block.
  std::vector<core::Block> window;
  // With a first height of 1234 and batches of 500, the windows are 734 to 1233, 234 to 733 and 0
  // to 233. The comparison before the subtraction keeps the unsigned value from wrapping in the
  // last one.
  for (uint64_t top_h = *first; top_h > 0;) {
    const uint64_t low = top_h > kHistoryBatch ? top_h - kHistoryBatch : 0;
    window.clear();
    (void)(*staging)->db().GetRange(low, top_h - 1, &window);  // what decodes, in height order
    // In height order with missing heights left out: walking down, height h is the last
    // window entry not yet taken, or it was not staged and the walk ends.
    size_t pos = window.size();
    bool ended = false;
    // The decrement sits in the condition, so the body still handles height 0, where a plain `h >=
    // low` test on an unsigned counter would never end.
    for (uint64_t h = top_h; h-- > low;) {
      // A gap ends the walk without a warning: with no block at this height there is no previous
      // hash to check the lower ones against.
      if (pos == 0 || window[pos - 1].index != h) {
        ended = true;
        break;
      }
      core::Block& b = window[--pos];
      // The recalculated hash ties the content to the claimed hash, and `expect` ties that hash to
      // the block above. Without the first, altered content could keep the right hash field;
      // without the second, a self-consistent foreign chain would pass.
      const bool links = b.index == h && b.CalculateHash() == b.hash && b.hash == expect &&
                         (h != 0 || b.hash == genesis);
      if (!links) {
        logging::Warn(logging::kCatManager, kFullChainComponent,
                      "PV History-Fill: Seed %s liefert ungueltige Bloecke ab #%d: %v", source, h,
                      util::Error(h == 0 && b.hash != genesis ? "fremder Genesis-Block"
                                                              : "Hash-Kette gebrochen"));
        ended = true;
        break;
      }
      expect = b.prev_hash;
      batch.push_back(std::move(b));
      // On a failed write the walk stops at once, because storing lower blocks after it would
      // leave a hole in the chain.
      if (batch.size() >= kHistoryBatch && !flush()) return written;
    }
    if (ended) break;
    top_h = low;
  }
  flush();
  return written;
}

// Downloads ascending batches from one seed into staging and returns how many blocks passed the
// walk in FillBelowFirstHeight. `first` serves the log line and must be above 0, or first - 1
// would wrap; the caller ensures that.
uint64_t Manager::DownloadHistoryFromSeed(Node& node, core::BlockDB& db, const std::string& base,
                                          uint64_t first, std::stop_token stop) {
  logging::Info(logging::kCatManager, kFullChainComponent,
                "PV %s: History-Fill von %s (Bloecke #0–#%d)...", node.name(), base, first - 1);
  std::shared_ptr<httpclient::Client> client = SeedHttpClient();
  uint64_t total = 0;
  if (client != nullptr) {
    total = FillBelowFirstHeight(
        node, db,
        [&](core::BlockDB& staging, uint64_t f) {
          uint64_t staged = 0;
          for (uint64_t from = 0; from < f && !stop.stop_requested(); from += kHistoryBatch) {
            const std::string url =
                util::Format("%s/api/blockchain/blocks?from=%d&limit=%d&ascending=true", base, from,
                             kHistoryBatch);
            util::Result<httpclient::Response> r =
                client->Get(url, kBatchTimeout, kHistoryMaxAnswerBytes);
            if (!r.ok()) {
              logging::Warn(logging::kCatManager, kFullChainComponent,
                            "PV History-Fill: Download ab #%d fehlgeschlagen: %v", from, r.error());
              // Going on to the next batch is worthwhile because the walk starts at the top. If
              // with f = 1234 the batch from 500 is lost, heights 1233 down to 1000 are still
              // stored, and the walk ends at 999.
              continue;
            }
            util::Result<std::vector<core::Block>> blocks = DecodeBlockArray(*r, kHistoryBatch);
            if (!blocks.ok()) {
              logging::Warn(logging::kCatManager, kFullChainComponent,
                            "PV History-Fill: Seed %s liefert ungueltige Bloecke ab #%d: %v", base,
                            from, blocks.error());
              continue;
            }
            if (blocks->empty()) {
              logging::Warn(logging::kCatManager, kFullChainComponent,
                            "PV History-Fill: Leere Antwort bei #%d", from);
              continue;
            }
            // The last batch can reach past the gap: from 1000 with limit 500 it may bring 1000 to
            // 1499, and with f = 1234 the blocks from 1234 up are dropped.
            std::erase_if(*blocks, [&](const core::Block& b) { return b.index >= f; });
            if (blocks->empty()) continue;
            if (util::Result<> w = staging.PutBatch(*blocks); !w.ok()) {
              logging::Warn(logging::kCatManager, kFullChainComponent,
                            "PV History-Fill: DB-Write ab #%d fehlgeschlagen: %v", from, w.error());
              continue;
            }
            staged += blocks->size();
            if (staged % kProgressEvery == 0) {
              logging::Info(logging::kCatManager, kFullChainComponent,
                            "PV %s: History-Fill Fortschritt: %d/%d Blocks geladen", node.name(),
                            staged, f);
            }
          }
        },
        base);
  }
  logging::Info(logging::kCatManager, kFullChainComponent,
                "PV %s: Seed-Download abgeschlossen: %d Blocks eingefuegt", node.name(), total);
  return total;
}

// Fills what is still missing from backup chunks, through the same staging and checks as a seed
// download. The count returned covers verified blocks written, not blocks read.
uint64_t Manager::RestoreMissingBlocksFromBackup(Node& node, core::BlockDB& db) {
  ChainBackup& backup = *services_.chain_backup;
  const std::string dir = backup.ChunkFolder();
  util::Result<std::vector<ChainBackup::Chunk>> chunks = backup.ListChunks();
  if (!chunks.ok()) {
    logging::Warn(logging::kCatManager, kFullChainComponent,
                  "PV %s: Backup-Verzeichnis nicht lesbar: %v", node.name(), chunks.error());
    return 0;
  }
  // The height is read afresh, since a partial seed download may have moved it down since the run
  // began.
  const std::optional<uint64_t> first = db.GetFirstHeight();
  if (!first.has_value() || *first == 0) return 0;
  logging::Info(logging::kCatManager, kFullChainComponent,
                "PV %s: Backup-Fallback — suche Blocks #0–#%d in %s", node.name(), *first - 1, dir);
  // The loop below stops at the first chunk starting at or above the gap's end, which relies on
  // name order matching height order.
  std::sort(chunks->begin(), chunks->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  const uint64_t total = FillBelowFirstHeight(
      node, db,
      [&](core::BlockDB& staging, uint64_t f) {
        for (const ChainBackup::Chunk& c : *chunks) {
          if (c.start >= f) break;
          util::Result<std::vector<core::Block>> blocks = backup.ReadChunk(c.name);
          if (!blocks.ok()) {
            logging::Warn(logging::kCatManager, kFullChainComponent,
                          "PV Backup-Restore: Datei %s nicht lesbar: %v", c.name, blocks.error());
            continue;
          }
          std::erase_if(*blocks, [&](const core::Block& b) { return b.index >= f; });
          if (blocks->empty()) continue;
          if (util::Result<> w = staging.PutBatch(*blocks); !w.ok()) {
            logging::Warn(logging::kCatManager, kFullChainComponent,
                          "PV Backup-Restore: DB-Write aus %s fehlgeschlagen: %v", c.name,
                          w.error());
            continue;
          }
          logging::Info(logging::kCatManager, kFullChainComponent,
                        "PV %s: %d Blocks aus Backup %s wiederhergestellt (#%d–#%d)", node.name(),
                        blocks->size(), c.name, c.start, c.end);
        }
      },
      "Backup");
  if (total == 0) {
    logging::Warn(logging::kCatManager, kFullChainComponent,
                  "PV %s: Backup-Fallback — keine passenden Backup-Dateien gefunden", node.name());
  } else {
    logging::Info(logging::kCatManager, kFullChainComponent,
                  "PV %s: Backup-Fallback erfolgreich — %d Blocks wiederhergestellt", node.name(),
                  total);
  }
  return total;
}

// Runs the whole repair on the calling thread, which may take long. A stop request ends the wait
// and is checked before each probe and after the download. A repaired or already complete chain
// leads to an integrity check and a registration attempt; a failed repair leaves an operational
// metric and a record that is not ok.
void Manager::EnsureFullChainForPV(Node& node, std::stop_token stop) {
  core::Blockchain* chain = node.chain();
  if (chain == nullptr) return;
  const std::string name = node.name();
  {
    util::MutexLock l(&full_chain_mu_);
    if (!full_chain_running_.insert(name).second) {
      logging::Debug(logging::kCatManager, kFullChainComponent,
                     "PV %s: Full-Chain-Lauf laeuft bereits", name);
      return;
    }
  }
  // Removes the mark on all later returns. It is created after the insert succeeded, so a call
  // that was turned away does not erase the mark of the run in progress.
  struct Done {
    Manager* m;
    std::string name;
    ~Done() {
      util::MutexLock l(&m->full_chain_mu_);
      m->full_chain_running_.erase(name);
    }
  } done{this, name};

  if (!chain->ArchiveMode()) {
    chain->SetArchiveMode(true);
    logging::Info(logging::kCatManager, kFullChainComponent,
                  "PV %s: ArchiveMode fuer Full-Chain-Aufbau aktiviert", name);
  }
  std::shared_ptr<core::BlockDB> db = chain->GetBlockDB();
  if (db == nullptr) return;

  // The first height is read after this loop, because sync work still running could change it or
  // even close the gap without this repair.
  for (int pass = 0; pass < kSyncWaitPasses; ++pass) {
    services_.chain_sync->ResumeHistoryFillIfNeeded();
    if (!services_.chain_sync->IsHistoryFillRunning() &&
        !services_.chain_sync->IsHTTPSyncRunning()) {
      break;
    }
    if (pass == 0) {
      logging::Info(logging::kCatManager, kFullChainComponent,
                    "PV %s: Warte auf laufenden Sync/History-Fill...", name);
    }
    if (!clock_->SleepFor(kSyncWaitStep, stop)) return;
  }

  const std::optional<uint64_t> first = db->GetFirstHeight();
  if (!first.has_value() || *first == 0) {
    logging::Info(logging::kCatManager, kFullChainComponent,
                  "✓ PV %s: Full Chain bereits vorhanden (ab #0). Sende PeerRegister-TX...", name);
    services_.operations->RunSeedChainIntegrityCheckOnce();
    if (TrySendPeerRegisterTX(node, "full-chain-ready")) {
      logging::Info(logging::kCatManager, kFullChainComponent,
                    "★ PV %s: PeerRegister-TX gesendet — Node wird als Seed-Peer registriert",
                    name);
    }
    return;
  }
  const uint64_t f = *first;
  logging::Error(logging::kCatManager, kFullChainComponent,
                 "⚠ ALARM: PV %s hat KEINE Full Chain! Erster Block: #%d — %d Blocks fehlen. "
                 "Starte sofortigen Repair...",
                 name, f, f);
  {
    // Marking the record as not ok right away makes IsPVFullChainOnBoardReady answer false while
    // the repair runs.
    util::WriterLock l(&seed_chain_integrity_mu_);
    seed_chain_integrity_ok_ = false;
    seed_chain_integrity_gap_at_ = f;
    seed_chain_integrity_detail_ =
        util::Format("PV %s: Repair aktiv — %d fehlende Blocks (#0–#%d)", name, f, f - 1);
    seed_chain_integrity_check_time_ = clock_->Now();
  }

  std::string chosen;
  if (std::shared_ptr<httpclient::Client> client = SeedHttpClient(); client != nullptr) {
    for (const std::string& base : CollectAllSeedURLs(node)) {
      if (stop.stop_requested()) return;
      util::Result<httpclient::Response> r =
          client->Get(base + "/api/blockchain/blocks?from=0&limit=1&ascending=true", kProbeTimeout,
                      kHistoryMaxBlockBytes + 1024);
      if (!r.ok()) continue;
      // The status is ignored here, as the probe just picks a seed by whether its first block has
      // index 0. That proves nothing about the blocks: the download demands a 200 for its batches
      // and the walk checks the hashes.
      util::Result<std::vector<core::Block>> probe = DecodeBlockArray(*r, 1, /*need_ok=*/false);
      if (probe.ok() && !probe->empty() && probe->front().index == 0) {
        chosen = base;
        logging::Info(logging::kCatManager, kFullChainComponent,
                      "PV %s: Seed mit Full Chain gefunden: %s", name, base);
        break;
      }
    }
  }
  uint64_t n = chosen.empty() ? 0 : DownloadHistoryFromSeed(node, *db, chosen, f, stop);
  if (stop.stop_requested()) return;
  // The backup also takes over after a partial download. If the seed left the store starting at
  // 1000, the chunks have to supply 0 to 999, and both counts add up in n.
  if (n == 0 || db->GetFirstHeight().value_or(0) > 0) {
    logging::Warn(logging::kCatManager, kFullChainComponent,
                  "PV %s: Seed-Download unvollstaendig (%d Blocks). Versuche Backup-Fallback...",
                  name, n);
    n += RestoreMissingBlocksFromBackup(node, *db);
  }
  const std::optional<uint64_t> f2 = db->GetFirstHeight();
  if (f2.has_value() && *f2 > 0) {
    logging::Error(logging::kCatManager, kFullChainComponent,
                   "✗ KRITISCH: PV %s hat nach Repair immer noch KEINE Full Chain! Erster Block: "
                   "#%d. Weder Seeds noch Backup konnten die fehlenden Blocks liefern. MANUELLE "
                   "INTERVENTION ERFORDERLICH!",
                   name, *f2);
    RecordOperationalMetric(kOpPVFullchainRepairFailed);
    {
      util::WriterLock l(&seed_chain_integrity_mu_);
      seed_chain_integrity_ok_ = false;
      seed_chain_integrity_detail_ =
          util::Format("KRITISCH: PV %s — Repair fehlgeschlagen, erster Block: #%d", name, *f2);
    }
    // A partial fill has changed the store's blocks, so the state is rebuilt even though the
    // repair failed; with nothing written there is no need.
    if (n > 0) chain->RebuildStateFromBlockDB();
    return;
  }
  logging::Info(logging::kCatManager, kFullChainComponent,
                "✓ PV %s: Full Chain wiederhergestellt! %d Blocks eingefuegt. Chain beginnt jetzt "
                "ab #0.",
                name, n);
  logging::Info(logging::kCatManager, kFullChainComponent,
                "PV %s: State-Rebuild nach History-Fill (Balances/Nonces aus voller Chain)...",
                name);
  // Must come before the registration, because balances and nonces are taken from the blocks now
  // present and the transaction depends on them.
  chain->RebuildStateFromBlockDB();
  logging::Info(logging::kCatManager, kFullChainComponent,
                "PV %s: State-Rebuild abgeschlossen, Height: #%d", name, chain->GetHeight());
  services_.operations->RunSeedChainIntegrityCheckOnce();
  logging::Info(logging::kCatManager, kFullChainComponent,
                "PV %s: Full Chain komplett — sende PeerRegister-TX fuer Seed-Aufnahme...", name);
  if (TrySendPeerRegisterTX(node, "full-chain-ready")) {
    logging::Info(logging::kCatManager, kFullChainComponent,
                  "★ PV %s: PeerRegister-TX gesendet — Node wird als Seed-Peer registriert", name);
  } else {
    logging::Warn(logging::kCatManager, kFullChainComponent,
                  "PV %s: PeerRegister-TX konnte nicht gesendet werden (wird beim naechsten "
                  "Zyklus wiederholt)",
                  name);
  }
}

// Ready means that a chain is in archive mode, the history fill is complete, the archive starts at
// block 0 and the integrity record is ok. The first archive chain with a block store stands for
// them all.
bool Manager::IsPVFullChainOnBoardReady() const {
  std::shared_ptr<core::BlockDB> archive_db;
  bool archive = false;
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    core::Blockchain* chain = node->chain();
    if (chain == nullptr || !chain->ArchiveMode()) continue;
    archive = true;
    if (archive_db == nullptr) archive_db = chain->GetBlockDB();
  }
  if (!archive) return false;
  if (!services_.chain_sync->IsHistoryFillComplete()) return false;
  if (archive_db == nullptr) return false;
  // Comparing with an optional holding 0 makes an empty store fail too, since it has no first
  // height; value_or(0) would count it as complete.
  if (archive_db->GetFirstHeight() != std::optional<uint64_t>(0)) return false;
  util::ReaderLock l(&seed_chain_integrity_mu_);
  return seed_chain_integrity_ok_;
}

}  // namespace zovuduv::node
