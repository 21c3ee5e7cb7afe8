// Sibling sync after a chain was moved on outside the block flow, the reload of a chain from
// its database, and the emergency rebuild of every ledger state.
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

// Largest gap, inclusive, that is closed block by block: a sibling at height 100 is appended to up
// to a target of 149, while a target of 150 goes to the rebuild path.
constexpr uint64_t kIncrementalSyncMaxGap = 49;
constexpr std::string_view kStateSnapshotFile = "state_snapshot.json";

// Does not check for an empty snapshot directory; EmergencyStateRebuild filters those out before
// it calls this.
std::string SnapshotPath(const core::Blockchain& chain) {
  return chain.SnapshotDir() + "/" + std::string(kStateSnapshotFile);
}

// Appends the stored blocks [from, to) to `chain`; the number appended, stopping at the first
// block that is missing or refused.
uint64_t AppendStoredBlocks(const std::string& name, core::Blockchain& chain, core::BlockDB& db,
                            uint64_t from, uint64_t to) {
  // The range is half-open because a height is one above the last index: from 100 to 103 appends
  // blocks 100, 101 and 102. Blocks added before a failure stay in the chain, so the caller has to
  // compare the count with the gap.
  uint64_t added = 0;
  for (uint64_t k = from; k < to; ++k) {
    util::Result<core::Block> block = db.Get(k);
    if (!block.ok()) {
      logging::Warn(logging::kCatChain, name,
                    "Sibling-IncrSync: Block #%d nicht in DB — Fallback auf Rebuild", k);
      break;
    }
    if (util::Result<> r = chain.AddBlock(std::move(block).value()); !r.ok()) {
      logging::Warn(logging::kCatChain, name,
                    "Sibling-IncrSync: AddBlock #%d fehlgeschlagen: %v — Fallback auf Rebuild", k,
                    r.error().message());
      break;
    }
    ++added;
  }
  return added;
}

}  // namespace

// Brings every other node's chain up to the source's height. Each sibling goes through the
// cheapest way that applies: appending a few blocks, then a rebuild from the snapshot, then a full
// sync, and last a repair of the in-memory view.
void Manager::SyncSiblingBlockchainsFromDB(const core::Blockchain* source) {
  if (source == nullptr) return;
  std::vector<std::pair<std::string, NodePtr>> siblings;
  for (auto& entry : CopyNodesExcept({})) {
    // Nodes without a chain are left out, and so is any node whose chain is the source object
    // itself.
    if (entry.second->chain() != nullptr && entry.second->chain() != source) {
      siblings.push_back(std::move(entry));
    }
  }
  // Read once, so all siblings aim at the same height even if the source grows during the loop.
  const uint64_t target = source->GetHeight();
  int synced = 0;
  for (const auto& [name, node] : siblings) {
    core::Blockchain& chain = *node->chain();
    const uint64_t h = chain.GetHeight();
    const std::shared_ptr<core::BlockDB> db = chain.GetBlockDB();
    // The order of the tests matters: the heights are unsigned, so target - h would wrap to a huge
    // number for a sibling ahead of the source.
    if (db && target > h && target - h <= kIncrementalSyncMaxGap) {
      const uint64_t added = AppendStoredBlocks(name, chain, *db, h, target);
      // Only a complete append ends here. After a partial one the code falls through to the
      // rebuild, with h still holding the height from before.
      if (added == target - h) {
        node->AddBlocksSeen(added);
        logging::Info(logging::kCatChain, name,
                      "Sibling-IncrSync: %d Blocks inkrementell hinzugefuegt (sofort, kein "
                      "Rebuild)",
                      added);
        ++synced;
        continue;
      }
    }
    // Rebuild path; the credit is taken from the height before any appended block, so a
    // fallback credits the whole gain once.
    // A sibling level with the source needs no state rebuild (a snapshot is nearly always
    // there, so the rebuild would run on every call); only a drift of its view is repaired.
    if (h != target && util::FileExists(SnapshotPath(chain)) && chain.RebuildFromTipFirstSync()) {
      // For example, with h = 100, three blocks appended before a failure and a rebuild up to 140,
      // the credit runs from 100 to 140 and not from 103.
      node->CreditChainChange(h, chain.GetHeight());
      logging::Info(logging::kCatChain, name,
                    "Sibling-Blockchain State aus Snapshot + DB synchronisiert");
    } else if (chain.SyncFromSharedDB()) {
      // Reached when the heights are equal, when no snapshot exists, or when the snapshot rebuild
      // returned false.
      node->CreditChainChange(h, chain.GetHeight());
      logging::Info(logging::kCatChain, name,
                    "Sibling-Blockchain State aus shared DB synchronisiert");
    } else if (chain.HealInMemoryFromBlockDB()) {
      (void)node->SaveMetadata();
      // This path saves the node's metadata but credits no blocks, since it repairs the view of a
      // chain and is not treated as a gain.
      logging::Info(logging::kCatChain, name,
                    "Sibling-Blockchain In-Memory/DB-Drift aus shared DB repariert");
    } else {
      // None of the ways changed anything, so the sibling is not counted as synced.
      continue;
    }
    ++synced;
  }
  if (synced > 0) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "HTTP-Fast-Sync: %d Sibling-Blockchain(s) aus shared DB synchronisiert", synced);
  }
}

// Tries the same sync and repair as the sibling path, then falls back to a full InitBlockchain. It
// works on a bare chain without its node, so it neither credits blocks nor saves metadata.
void Manager::ReloadChainFromDB(core::Blockchain& chain) {
  // Skipped only when both directories are empty; either one is enough to go on.
  if (chain.GetBlockDBDir().empty() && chain.GetDataDir().empty()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "reloadChainFromDB: Kein DataDir — Reload uebersprungen");
    return;
  }
  if (chain.SyncFromSharedDB()) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "reloadChainFromDB: Chain erfolgreich aus DB neu geladen — Hoehe: #%d",
                  chain.GetHeight());
    return;
  }
  if (chain.HealInMemoryFromBlockDB()) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "reloadChainFromDB: In-Memory/DB-Drift aus shared DB repariert — Hoehe: #%d",
                  chain.GetHeight());
    return;
  }
  // Reached only after both the sync and the repair have returned false.
  chain.InitBlockchain();
  logging::Info(logging::kCatChain, kManagerComponent,
                "reloadChainFromDB: Chain via InitBlockchain neu geladen — Hoehe: #%d",
                chain.GetHeight());
}

// Works in two passes over one fixed list of nodes: first all snapshots are deleted, then each
// chain rebuilds its state. Keeping the passes apart means no rebuild starts while another node's
// old snapshot is still waiting to be deleted.
boost::json::object Manager::EmergencyStateRebuild() {
  logging::Warn(logging::kCatChain, kManagerComponent,
                "EmergencyStateRebuild: State-Snapshot wird geloescht, State wird aus blocks.db "
                "neu aufgebaut...");
  NamedNodes nodes;
  for (auto& entry : CopyNodesExcept({})) {
    if (entry.second->chain() != nullptr) nodes.push_back(std::move(entry));
  }
  int deleted = 0;
  std::set<std::string> dirs;
  for (const auto& [name, node] : nodes) {
    const std::string& dir = node->chain()->SnapshotDir();
    // Chains may share a snapshot directory; the set lets each directory through once, so a shared
    // file is neither tried nor counted twice.
    if (dir.empty() || !dirs.insert(dir).second) continue;
    const std::string path = SnapshotPath(*node->chain());
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error, and it returns true only when
    // a file was really removed, so an absent snapshot leaves the counter alone.
    if (std::filesystem::remove(path, ec)) {
      logging::Info(logging::kCatChain, name, "EmergencyStateRebuild: Snapshot geloescht: %s",
                    path);
      ++deleted;
    }
  }
  int rebuilt = 0;
  boost::json::array heights;
  for (const auto& [name, node] : nodes) {
    core::Blockchain& chain = *node->chain();
    const uint64_t before = chain.GetHeight();
    chain.RebuildStateFromBlockDB();
    const uint64_t after = chain.GetHeight();
    // A chain still at height 0 does not count as rebuilt and adds no height. The "heights" array
    // therefore has exactly "nodes_rebuilt" elements, and its positions need not match those of
    // the node list.
    if (after != 0) {
      ++rebuilt;
      heights.push_back(after);
    }
    logging::Info(logging::kCatChain, name,
                  "EmergencyStateRebuild: State neu aufgebaut (vorher: #%d, nachher: #%d)", before,
                  after);
  }
  logging::Info(logging::kCatChain, kManagerComponent,
                "EmergencyStateRebuild abgeschlossen: %d Snapshots geloescht, %d Nodes neu "
                "aufgebaut",
                deleted, rebuilt);
  return boost::json::object{
      {"success", true},
      {"snapshots_deleted", deleted},
      {"nodes_rebuilt", rebuilt},
      {"heights", std::move(heights)},
      {"message", util::Format("State-Rebuild abgeschlossen: %d Snapshots geloescht, %d Nodes neu "
                               "aufgebaut",
                               deleted, rebuilt)}};
}

}  // namespace zovuduv::node
