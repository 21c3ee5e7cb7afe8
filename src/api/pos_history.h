// The local proof-of-stake history: after each new highest chain height that the node list or
// the dashboard poll serves, one line with the pool score, tier, discipline and state of every
// local node is appended to "<data>/pos_history/pos_snapshots.jsonl" (folder 0755, file 0600,
// whatever the umask). GET /api/nodes/pos-history reads the newest lines back.
//
//   PoSHistory history(data_dir, clock);
//   history.MaybeRecord(*manager->GetAllNodeInfosCached());   // from the node list and poll
//   RegisterPoSHistoryRoute(router, &history);
//
// Each line goes out in one write() on an O_APPEND handle, so concurrent writers never mix
// lines. The reader reads the file from its end and stops once it holds `limit` records, so a
// request costs the same on a file of a million lines as on one of `limit` lines.
//
// Thread-safety: every method may be called from any thread; the mutex guards only the height
// last decided on. Errors: writing logs and returns; reading treats a missing file as empty and
// skips undecodable lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/router.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::api {

// Loose values of node records, as the history takes them (absent values give 0).
int64_t IntFromAny(const boost::json::value* v);
uint64_t Uint64FromAny(const boost::json::value* v);
double FloatFromAny(const boost::json::value* v);
// An object as it is; anything else present goes through its JSON text; none on failure.
std::optional<boost::json::object> MapFromAny(const boost::json::value* v);

// The tier of a pool score: "unknown" (< 1), "probe", "candidate" (35), "stable" (60),
// "producer" (80).
std::string_view PoSTier(int64_t pool_score);

// One record line: the encoded snapshot of `infos` at `height` and `unix_seconds`.
std::string BuildPoSHistorySnapshot(uint64_t height, int64_t unix_seconds,
                                    const std::vector<boost::json::object>& infos);
// The line again, re-encoded, when it decodes as a snapshot.
std::optional<std::string> DecodePoSHistoryLine(std::string_view line);

class PoSHistory {
 public:
  // `data_dir` empty: no history (nothing written, the path reads as "").
  PoSHistory(std::string data_dir, util::Clock* clock);

  // Appends at most one record for the highest `chain_height` of `infos`.
  void MaybeRecord(const std::vector<boost::json::object>& infos) ZV_EXCLUDES(mu_);
  // The newest `limit` records (encoded), oldest first; empty when limit < 1.
  std::vector<std::string> Read(int limit) const;
  const std::string& path() const { return path_; }

 private:
  const std::string dir_;
  const std::string path_;
  util::Clock* const clock_;
  util::Mutex mu_;
  uint64_t last_written_ ZV_GUARDED_BY(mu_) = 0;
};

// GET /api/nodes/pos-history?limit= (288 by default, at most 2000). `history` outlives the
// router.
void RegisterPoSHistoryRoute(Router* router, const PoSHistory* history);

}  // namespace zovuduv::api
