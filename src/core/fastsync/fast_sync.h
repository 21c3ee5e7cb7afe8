// Fast sync from the seed nodes: a node without chain data, or far behind, fetches the best
// seed's state snapshot and a consistent copy of its block database over the seeds' HTTP API
// (`/api/snapshot/info`, `/api/snapshot/state`, `/api/snapshot/blocks`) instead of replaying
// the chain block by block.
//
//   core::FastSync sync({});  // the process clock, a real client, config::SeedHTTPBases()
//   if (sync.FastSyncFromSeeds(dir)) OpenAndLoad(dir);  // dir/blocks.db, dir/state_snapshot.json
//
// What a download writes is somebody else's data. It is streamed through a gzip decompressor
// into `<name>.tmp` (0600) in bounded pieces, never held whole, with the decompressed size held
// to the announced `X-Uncompressed-Size` and to a cap; the file is fsynced, renamed over the
// destination and the folder fsynced, so a failed, oversized or interrupted download leaves
// nothing under the destination name and the local chain as it was. Whether the data belongs
// to this network is checked before the swap: the downloaded `blocks.db` is opened read-only
// in its temporary place and proven from this network's genesis block to its tip
// (CheckBlockDBFile), its size held to what the seed's info announced (plus a margin) and to
// the free disk space; the chain store takes the snapshot beside it only when it matches the
// block at its height (SnapshotStore::LoadBest), so nothing here trusts the snapshot's content.
//
// Every wait (the seed answers' 10 s, the download's 600 s and its 60 s idle limit, the 5 s
// progress interval) runs on the clock given in the options, so tests drive it by hand; the
// HTTP client's own real-time limits stay behind as a backstop.
//
// All outcome texts are console lines ("[FastSync] ...", "[TurboSync] ..."); no operation
// returns an error to its caller.
//
// Ownership: the object owns the background tasks of its exchanges and joins them when it is
// destroyed (which also ends exchanges still running). The client is shared.
// Thread-safety: every method may be called from several threads at once. Downloads into one
// folder run one at a time: a second caller for the same folder and the same operation waits
// for the running one and takes its result; another operation on that folder waits and then
// runs. Nothing here touches chain state or takes a chain lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpclient/client.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"
#include "util/time_text.h"

namespace zovuduv::core {

inline constexpr uint64_t kMaxBlockDBDownloadBytes = uint64_t{64} << 30;
inline constexpr uint64_t kMaxSnapshotDownloadBytes = uint64_t{1} << 30;
inline constexpr size_t kMaxSeedInfoBytes = size_t{64} << 10;
inline constexpr util::Nanos kSeedInfoTimeout = std::chrono::seconds(10);
inline constexpr util::Nanos kDownloadTimeout = std::chrono::seconds(600);
inline constexpr util::Nanos kDownloadIdleTimeout = std::chrono::seconds(60);
inline constexpr util::Nanos kDownloadProgressInterval = std::chrono::seconds(5);
inline constexpr size_t kDownloadPiece = size_t{256} << 10;
// A block database may grow between the seed's info answer and its download by this much
// (an eighth of the announced size, plus this many bytes).
inline constexpr uint64_t kBlockDBGrowthMargin = uint64_t{4} << 20;
// What a download leaves free on the disk of its folder.
inline constexpr uint64_t kDiskReserveBytes = uint64_t{256} << 20;
// Blocks are at least this far apart, so no chain can be higher than the time since genesis
// allows.
inline constexpr int64_t kMinBlockSpacingSeconds = 3;

// A seed's answer to `/api/snapshot/info`.
struct FastSyncInfo {
  bool available = false;
  uint64_t height = 0;  // of the seed's snapshot
  std::string block_hash;
  util::TimeWithOffset created_at;
  uint64_t chain_height = 0;
  int64_t snapshot_size = 0;
  int64_t blocks_db_size = 0;  // uncompressed
  std::string base;            // the base URL asked (not part of the answer)
};

// Decodes the answer; unknown members are ignored, absent ones keep their zero value. Errors:
// the JSON reader's.
util::Result<FastSyncInfo> ParseFastSyncInfo(std::string_view body);

// "1023 B", "1.5 KB", "1.0 MB", ... up to "EB".
std::string FormatBytes(int64_t bytes);

// The highest chain height a seed can honestly claim at `unix_now`: one block per
// kMinBlockSpacingSeconds since the genesis time, plus the genesis block.
uint64_t PlausibleChainHeightCeiling(int64_t unix_now, int64_t genesis_timestamp);

struct FastSyncOptions {
  // Null: a real client with the default options.
  std::shared_ptr<httpclient::Client> client;
  util::Clock* clock = nullptr;  // null: util::GetClock(); must outlive the object
  // The seed base URLs ("http://host:8080"); null: config::SeedHTTPBases().
  std::function<std::vector<std::string>()> seed_bases;
  // The genesis time the height ceiling counts from; null: GenesisTimestamp().
  std::function<int64_t()> genesis_timestamp;
  uint64_t max_blocks_db_bytes = kMaxBlockDBDownloadBytes;
  uint64_t max_snapshot_bytes = kMaxSnapshotDownloadBytes;
  // Tests: called with each seed's base once its info query has ended (answer or failure),
  // in arrival order, once that result is counted.
  std::function<void(const std::string& base)> on_seed_answer;
  // Tests: called with a download's URL once its answer's head is in.
  std::function<void(const std::string& url)> on_download_head;
  // Tests: fault injection before a download's temporary file is renamed into place
  // ("before-rename"); an error there fails the download like a failed rename.
  std::function<util::Result<>(std::string_view step)> fault;
};

class FastSync {
 public:
  explicit FastSync(FastSyncOptions options);
  // Ends exchanges still running and joins their tasks.
  ~FastSync();
  FastSync(const FastSync&) = delete;
  FastSync& operator=(const FastSync&) = delete;

  // Snapshot and block database from the best seed into `dir` (created when missing); true
  // when both were written (a snapshot of another protocol version is deleted and the block
  // database still fetched).
  bool FastSyncFromSeeds(const std::string& dir);
  // The same while the node runs, with "[TurboSync]" lines: the chosen seed's base and true,
  // or an empty base and false.
  std::pair<std::string, bool> RuntimeTurboSync(const std::string& dir);
  // Only the snapshot, from the best seed or from `base`: true when `dir` now holds a parsed
  // snapshot of protocol version 6 (any other download is deleted). Whether it fits a chain
  // is for the caller to check.
  bool DownloadStateSnapshotFromSeed(const std::string& dir);
  bool DownloadStateSnapshotFromURL(const std::string& base, const std::string& dir);

  // The steps, for tests and the operations above.
  // The seed bases (the option's source).
  std::vector<std::string> BuildSeedURLs() const;
  // Asks every base at once; of the answers with `available` true and a plausible
  // chain height, the highest chain height, the earliest answer among equal ones; none when no
  // seed qualifies. Waits at most kSeedInfoTimeout on the clock.
  std::optional<FastSyncInfo> FindBestSeed(const std::vector<std::string>& bases);
  // Errors: "verbindung fehlgeschlagen: %w", "status %d", "json decode fehlgeschlagen: %w".
  util::Result<FastSyncInfo> QuerySeedInfo(const std::string& base);
  // Streams the gzip body at `url` into `dest`, at most `max_bytes` decompressed. Errors:
  // "HTTP-Request fehlgeschlagen: %w", "HTTP Status %d", "gzip Reader fehlgeschlagen: %w",
  // "Datei erstellen fehlgeschlagen: %w", "schreiben fehlgeschlagen: %w", "lesen
  // fehlgeschlagen: %w" (also the idle time-out, a corrupt or short stream and a breach of
  // the size limits), "pruefung fehlgeschlagen: %w" (`check` refused the whole, synced
  // temporary file, which is then deleted), "umbenennen fehlgeschlagen: %w".
  using FileCheck = std::function<util::Result<>(const std::string& tmp_path)>;
  util::Result<> DownloadGzipFile(const std::string& url, const std::string& dest,
                                  uint64_t max_bytes, const FileCheck& check = {});
  // Callers parked behind another download into their folder (tests).
  int waiters() const ZV_EXCLUDES(flights_mu_);

 private:
  struct Flight;
  struct Outcome {
    bool ok = false;
    std::string base;
  };
  // Runs `run` as the one download into `dir`; a caller with the same `op` while one runs
  // takes that run's outcome.
  Outcome SingleFlight(const std::string& dir, const std::string& op,
                       const std::function<Outcome()>& run) ZV_EXCLUDES(flights_mu_);

  Outcome FullSync(const std::string& dir, bool turbo);
  bool SnapshotOnly(const std::string& base, uint64_t shown_height, bool show_height,
                    const std::string& dir);

  util::Clock* const clock_;
  FastSyncOptions options_;
  std::shared_ptr<httpclient::Client> client_;  // null when the default one could not be made
  ruriro::TaskGroup tasks_;

  mutable util::Mutex flights_mu_;
  std::condition_variable flights_cv_;
  std::map<std::string, std::shared_ptr<Flight>> flights_ ZV_GUARDED_BY(flights_mu_);
  int waiters_ ZV_GUARDED_BY(flights_mu_) = 0;
};

}  // namespace zovuduv::core
