// What the chain backup asks of seed nodes: the seed bases a verification asks for one block's
// hash and the majority rule over their answers, and the range repair of the archive block
// database from the seeds that report enough history (with the checks a foreign run of blocks
// must pass before it is written).
//
// Seeds are outside input: an answer counts once per host, a reference needs the same hash from
// at least two hosts and more than half of those that answered, and a run of blocks is written
// only when it keeps the chunk rule, every hash recomputes and it links to the stored
// neighbours, so a single seed can neither get a chunk deleted nor write another fork.
//
// Thread-safety: the functions keep no state; the client must be usable from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/blockdb/blockdb.h"
#include "httpclient/client.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::node {

// At most this many seed bases are asked for one block (the first after de-duplication).
inline constexpr size_t kMaxVerifySeedBases = 16;
inline constexpr util::Nanos kSeedHashTimeout = std::chrono::seconds(12);
inline constexpr int kSeedHashAttempts = 5;
inline constexpr util::Nanos kSeedHashRetryPause = std::chrono::milliseconds(700);
inline constexpr util::Nanos kGapRepairTimeout = std::chrono::seconds(30);
// A run of at most 1000 blocks of a few KiB each.
inline constexpr size_t kGapRepairMaxAnswerBytes = size_t{64} << 20;

// A seed that reported its history: its root and highest block.
struct BackupSeed {
  std::string url;
  uint64_t height = 0;
};

// Whether `host` may be asked: not empty; an IP address unless loopback, private or link-local;
// a name only when it holds "." or ":".
bool BackupVerifyHostQueryable(std::string_view host);

// The seed bases: the push peers that begin with "http://" or "https://" (trimmed, trailing "/"
// removed), then "http://<host>:8080" of every seed peer whose "multiaddr" is not a loopback or
// relay address and whose host (`multiaddr_host`) is queryable; each once, at most
// kMaxVerifySeedBases.
std::vector<std::string> BackupVerifyHTTPBases(
    const std::vector<std::string>& push_peers, const std::vector<boost::json::object>& seed_peers,
    const std::function<std::string(std::string_view)>& multiaddr_host);

// The host of a base URL ("http://[::1]:8080" -> "::1"); the base itself when it has none.
std::string BaseHost(std::string_view base);

struct SeedHashAnswer {
  std::string host;
  std::string hash;
};
// The reference among `answers`: the hash that at least two distinct hosts gave and more than
// half of the distinct hosts that answered (each host counted once, its first answer); empty
// otherwise.
std::string MajorityHash(const std::vector<SeedHashAnswer>& answers);

// The hash base + "/api/blockchain/block?height=<h>" answers (status 200, a block of that index,
// kSeedHashTimeout); empty otherwise.
std::string FetchOneSeedBlockHash(httpclient::Client& client, const std::string& base,
                                  uint64_t height, std::stop_token stop = {});
// Asks every base for block `height` at once (one task of `tasks` per base, all ended before
// the answer) and applies MajorityHash; `stop` cancels the requests. Empty without bases or a
// majority. Must not run on a task that `tasks` joins while this waits.
std::string FetchBlockHashFromSeeds(httpclient::Client& client,
                                    const std::vector<std::string>& bases, uint64_t height,
                                    ruriro::TaskGroup& tasks, std::stop_token stop = {});
// Up to kSeedHashAttempts of the above, kSeedHashRetryPause apart on `clock`; empty when none
// gave a hash or `stop` was requested.
std::string FetchBlockHashFromSeedsWithRetry(httpclient::Client& client,
                                             const std::vector<std::string>& bases, uint64_t height,
                                             ruriro::TaskGroup& tasks, util::Clock& clock,
                                             std::stop_token stop);

// Fills from..to of `db` from the first seed of `seeds` (in order) whose height is at least `to`
// and whose answer keeps the chunk rule, recomputes every hash and links to the stored blocks
// from - 1 and to + 1; other seeds are passed over. Errors: "keine erreichbaren Seeds
// verfuegbar", "PutBatch fehlgeschlagen: %w" (no further seed is tried), "kein Seed konnte
// Bloecke #%d–#%d liefern".
util::Result<> RepairDBGapFromSeeds(core::BlockDB& db, uint64_t from, uint64_t to,
                                    const std::vector<BackupSeed>& seeds,
                                    httpclient::Client& client);

// The end of the hole that begins at `a`: one below the first stored block among a+1 ..
// a+1000, else a + 999.
uint64_t ProbeHoleEnd(const core::BlockDB& db, uint64_t a);

}  // namespace zovuduv::node
