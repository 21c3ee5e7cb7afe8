/*
 * Decides at start whether a data folder still belongs to the network phase in force, and deletes
 * files when it doesn't. ChainSyncService::CheckPhaseTransition picks the phase from the clock,
 * wraps the manager's wallet copy and status calls as hooks, and hands over to
 * CheckPhaseTransitionFor. That compares the stored phase id and genesis timestamp with the
 * current ones and either leaves the record, rewrites it, or runs DeleteAllData or
 * DeleteChainData. On the reset path the new record is saved last, after the deletion.
 */
#include "node/sync/phase_reset.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/block/genesis.h"
#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/sync/chain_sync_service.h"
#include "util/console.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

// The size test demands at least one character after the prefix: "light_x" is a light folder,
// while a bare "light_" has exactly 6 characters and is treated as an ordinary node folder.
bool IsLightNodeFolder(std::string_view name) {
  return name.size() > 6 && name.starts_with("light_");
}

// Removes `path` (a file only when `tree` is false); true when something was removed.
bool RemoveEntry(const fs::path& path, bool tree) {
  std::error_code ec;
  // On failure remove_all returns the largest uintmax_t, which would pass the `> 0` test, so `ec`
  // must be checked as well. A missing path gives 0 and no error, hence false.
  if (tree) return fs::remove_all(path, ec) > 0 && !ec;
  // symlink_status looks at the link itself, so a link to a directory counts as a removable file
  // and only the link goes, not its target. A real directory is refused here, since fs::remove
  // would delete an empty one.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || fs::is_directory(st)) return false;
  return fs::remove(path, ec) && !ec;
}

}  // namespace

bool HasExistingNodes(const std::string& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) return false;
  for (const fs::directory_entry& e : it) {
    std::error_code dec;
    if (!e.is_directory(dec)) continue;
    const std::string name = e.path().filename().string();
    if (name == "logs" || name == "updates" || name == "wallet_backups") continue;
    // Only a node.json directly inside a first-level subfolder counts; one in the data folder
    // itself or nested deeper does not.
    if (fs::exists(e.path() / "node.json", dec)) return true;
  }
  return false;
}

void DeleteAllData(const std::string& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) {
    util::ConsolePrintf("[Full-Reset] Fehler beim Lesen von %s: %s\n", data_dir, ec.message());
    return;
  }
  // Paths are collected before anything is removed, because it is unspecified whether a directory
  // iterator notices entries deleted while it runs.
  std::vector<fs::path> entries;
  for (const fs::directory_entry& e : it) entries.push_back(e.path());
  for (const fs::path& p : entries) {
    const std::string name = p.filename().string();
    if (name == "logs" || name == std::string(config::kPhaseFileName) || name == "backups") {
      continue;
    }
    std::error_code rec;
    fs::remove_all(p, rec);
    // A failed entry is reported and the loop goes on, so one locked file does not keep the others
    // from being removed.
    if (rec) {
      util::ConsolePrintf("[Full-Reset] Fehler beim Loeschen von %s: %s\n", name, rec.message());
    } else {
      util::ConsolePrintf("[Full-Reset] Geloescht: %s\n", name);
    }
  }
}

void DeleteChainData(const std::string& data_dir) {
  const fs::path dir(data_dir);
  // Names are matched exactly, so a file such as "state_snapshot_12.json" stays. A blocks.db that
  // is a directory is passed over here and handled by the next step.
  for (const char* f : {"blocks.db", "state_snapshot.json", "chain_meta.json"}) {
    if (RemoveEntry(dir / f, false)) util::ConsolePrintf("[Phase-Reset] Geloescht: %s\n", f);
  }
  std::error_code ec;
  // The block database may be a single file or a directory; the loop above removes the first form,
  // this branch the second.
  if (fs::is_directory(dir / "blocks.db", ec) && RemoveEntry(dir / "blocks.db", true)) {
    util::ConsoleWrite("[Phase-Reset] Geloescht: blocks.db/\n");
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> folders;
  for (const fs::directory_entry& e : it) {
    std::error_code dec;
    // Linked folders are left out, so the reset does not follow a link and delete chain files
    // outside the data folder.
    if (e.is_directory(dec) && !e.is_symlink(dec)) folders.push_back(e.path());
  }
  for (const fs::path& sub : folders) {
    const std::string name = sub.filename().string();
    if (name == "logs" || name == "updates" || name == "wallet_backups" || name == "backups" ||
        IsLightNodeFolder(name)) {
      continue;
    }
    for (const char* f : {"blocks.db", "state_snapshot.json", "chain_meta.json", "txpool.json",
                          "known_peers.json"}) {
      // Only blocks.db is removed as a tree, which covers both its file and directory forms. The
      // other names go only if they are not directories.
      if (RemoveEntry(sub / f, std::string_view(f) == "blocks.db")) {
        util::ConsolePrintf("[Phase-Reset] Geloescht: %s/%s\n", name, f);
      }
    }
  }
}

void CheckPhaseTransitionFor(const std::string& data_dir, const config::Phase& current,
                             const PhaseCheckHooks& hooks) {
  // Comes before all the early returns, so the process uses the current genesis even when the
  // folder needs no reset.
  core::SetGenesisTimestamp(current.genesis_timestamp);
  const int stored = config::LoadStoredPhaseID(data_dir);
  // Id 0 is taken as no stored phase. The folder is then only stamped with the current one, even
  // if it already holds nodes or a block database.
  if (stored == 0) {
    (void)config::SavePhaseID(data_dir, current, false);
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Netzwerk-Phase initialisiert: %s (ID=%d)", current.name, current.id);
    return;
  }
  const int64_t stored_genesis = config::LoadStoredGenesisTimestamp(data_dir);
  // A rewrite without a reset keeps the record of an earlier one.
  const bool earlier_reset = config::GetPhaseStatusForDir(data_dir).last_was_full_reset;
  // An equal or greater stored id never leads to a reset, even when the genesis differs. The
  // record is rewritten only to fill in a missing timestamp.
  if (stored >= current.id) {
    if (stored_genesis == 0 && current.genesis_timestamp != 0) {
      (void)config::SavePhaseID(data_dir, current, earlier_reset);
      logging::Info(logging::kCatManager, kManagerComponent,
                    "Netzwerk-Phase: %s (ID=%d) — genesis_timestamp ergaenzt (%d)", current.name,
                    current.id, current.genesis_timestamp);
    } else {
      logging::Info(logging::kCatManager, kManagerComponent,
                    "Netzwerk-Phase: %s (ID=%d) — kein Wechsel noetig", current.name, current.id);
    }
    return;
  }
  // An equal genesis means the chain still fits and only the id is behind, so the data stays. The
  // test against 0 keeps two unset timestamps from passing as a match.
  if (stored_genesis != 0 && stored_genesis == current.genesis_timestamp) {
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "Phase-ID veraltet (stored=%d, aktuell=%d=%s), aber Genesis stimmt (%d) — "
                  "phase.json wird aktualisiert, KEIN Reset",
                  stored, current.id, current.name, current.genesis_timestamp);
    (void)config::SavePhaseID(data_dir, current, earlier_reset);
    return;
  }
  // Without a stored genesis nothing proves the chain is outdated, so existing nodes are spared.
  // Stored id 2 with no genesis and current id 5 resets only a folder in which HasExistingNodes
  // finds none.
  if (stored_genesis == 0 && HasExistingNodes(data_dir)) {
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "Phase-ID veraltet (stored=%d, aktuell=%d=%s), alte phase.json ohne Genesis. "
                  "Existierende Nodes gefunden — phase.json wird aktualisiert, KEIN Reset",
                  stored, current.id, current.name);
    (void)config::SavePhaseID(data_dir, current, earlier_reset);
    return;
  }

  const std::string old_name = config::PhaseByID(stored).name;
  std::string top = "╔";
  std::string bottom = "╚";
  // The border character takes several bytes in UTF-8, so it is appended as a string 58 times
  // instead of using the std::string fill constructor.
  for (int i = 0; i < 58; ++i) {
    top += "═";
    bottom += "═";
  }
  top += "╗";
  bottom += "╝";
  logging::Warn(logging::kCatManager, kManagerComponent, "%s", top);
  logging::Warn(logging::kCatManager, kManagerComponent, "║  NETZWERK-PHASENWECHSEL: %s → %s",
                old_name, current.name);
  logging::Warn(logging::kCatManager, kManagerComponent,
                "║  Chain wird zurueckgesetzt (Clean Genesis Reset)        ║");
  logging::Warn(logging::kCatManager, kManagerComponent, "%s", bottom);
  // Hooks may be empty, and calling an empty std::function throws, so each is tested before use.
  if (hooks.set_startup_status) {
    hooks.set_startup_status(
        "phase_reset", "Phasenwechsel: " + old_name + " → " + current.name + " — Chain-Reset...");
  }
  // The full reset makes no wallet copy first; the chain reset asks for one although it leaves
  // wallet files in place.
  if (current.full_reset) {
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "Vollreset: alle Daten werden geloescht (Wallets, Session, Chain)");
    DeleteAllData(data_dir);
  } else {
    const std::string reason =
        "phase_" + std::to_string(stored) + "_to_" + std::to_string(current.id);
    // A missing hook becomes an error result, so it takes the same path as a failed copy: it is
    // logged and the chain reset still runs.
    util::Result<std::string> copied =
        hooks.backup_wallets ? hooks.backup_wallets(reason)
                             : util::Result<std::string>(util::Error("kein Wallet-Backup"));
    if (!copied.ok()) {
      logging::Error(logging::kCatManager, kManagerComponent,
                     "Wallet-Backup vor Phasenwechsel fehlgeschlagen: %s",
                     copied.error().message());
    } else {
      logging::Info(logging::kCatManager, kManagerComponent,
                    "Wallet-Backup vor Phasenwechsel erstellt");
    }
    // The deletion precedes the save of the new phase. If the process stops in between, phase.json
    // still holds the old id and the next start decides from that record again.
    DeleteChainData(data_dir);
  }
  (void)config::SavePhaseID(data_dir, current, current.full_reset);
  logging::Info(logging::kCatManager, kManagerComponent,
                "Phasenwechsel abgeschlossen: %s (Genesis=%d). Chain startet bei Block #0.",
                current.name, current.genesis_timestamp);
}

void ChainSyncService::CheckPhaseTransition(const std::string& data_dir) {
  Manager* m = manager();
  const util::Clock& clock = m != nullptr ? *m->clock() : util::GetClock();
  PhaseCheckHooks hooks;
  // Without a manager both hooks stay empty and the clock is the global one; the check itself
  // still runs in full. The lambdas hold the bare pointer, which is enough because `hooks` lives
  // only for this call.
  if (m != nullptr) {
    hooks.backup_wallets = [m](std::string_view reason) { return m->BackupWallets(reason); };
    hooks.set_startup_status = [m](std::string phase, std::string message) {
      m->SetStartupStatus(std::move(phase), std::move(message));
    };
  }
  CheckPhaseTransitionFor(data_dir, config::PhaseAtTime(clock.Now()), hooks);
}

}  // namespace zovuduv::node
