// Restores of the block database from the chunk files of a backup folder. They read the meta
// record from disk (no BackupStore needed): chunks listed corrupt and chunks ending above the
// record's backup height are skipped. Every chunk is checked by the continuity rule, every block
// hash must recompute, and a chunk that starts an empty database must start with this network
// phase's genesis block.
//
// Thread-safety: the functions keep no state; they read and check chunks on a few threads of
// their own, joined before they return; the database's own write transactions order the writes.
// Errors: as listed; each call also reports the blocks it wrote before an error, which stay in the
// database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/blockdb/blockdb.h"
#include "pagestore/env.h"
#include "util/result.h"

namespace zovuduv::node {

struct RestoreOptions {
  pagestore::Env* env = nullptr;  // null: the real file system; not owned
  // Told the size of every write transaction, after it committed.
  std::function<void(size_t blocks)> on_batch;
};

struct RestoreResult {
  uint64_t written = 0;
  util::Result<> status;
};

// Appends the chunks onto what `db` holds, each new block linking to the tip before it, in write
// transactions of whole chunks, kTipRestoreBatch blocks or a few more; the blocks checked before
// an error are written before it returns. Errors: "backup-verzeichnis lesen fehlgeschlagen: %w",
// "backup-datei %s lesen fehlgeschlagen: %w", "backup-datei %s: ungültiger Dateiname (erwarte
// blocks_START-END.json.gz)", "restore %s: chunk ungültig: %w", "restore %s: Reihenfolge/Luecke
// — DB-Spitze #%d, Datei beginnt #%d", "restore %s: Vorgaenger #%d nicht lesbar: %v", "restore
// %s: PrevHash passt nicht zu DB-Tip #%d", "restore %s: leere DB erwartet Genesis #%d, habe
// #%d", "bloecke aus %s schreiben fehlgeschlagen: %w".
RestoreResult RestoreFromBackup(const std::string& backup_dir, core::BlockDB& db,
                                const RestoreOptions& options = {});

// Fills an empty `db` from height 0 in write transactions of 250 blocks. Errors: "keine BlockDB",
// "RestoreFromBackupFast: Ziel-DB muss leer sein (aktuell %d Bloecke)", "backup-verzeichnis lesen
// fehlgeschlagen: %w", "backup-datei %s lesen fehlgeschlagen: %w", "backup-datei %s: ungültiger
// Dateiname", "restore %s: chunk ungültig: %w", "restore %s: erwarte Block #%d, habe #%d",
// "restore %s: PrevHash passt nicht zu Block #%d", "PutBatch: %w"; the open batch is not
// written then.
RestoreResult RestoreFromBackupFast(const std::string& backup_dir, core::BlockDB* db,
                                    const RestoreOptions& options = {});

inline constexpr size_t kFastRestoreBatch = 250;
// A tip restore's transactions: 1,000 blocks share a commit, about 1 MB of blocks held.
inline constexpr size_t kTipRestoreBatch = 1000;
inline constexpr uint64_t kAutoRestoreMaxBlocks = 50;

// At node creation over a shared database holding at most 50 blocks: restores the chunks when
// the folder's record has a backup height, and puts the backup's state snapshot beside the
// database when none is there. Whether blocks came from the backup. Logs its outcome.
bool AutoRestoreFromBackupIfNeeded(const std::string& backup_dir, core::BlockDB& db,
                                   const RestoreOptions& options = {});

}  // namespace zovuduv::node
