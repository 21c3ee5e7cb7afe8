/*
 * Asks other nodes over HTTP for block hashes and for runs of blocks, and decides which answers
 * count. For a hash, peer lists become base URLs, one task per base collects an answer under a
 * mutex, and MajorityHash picks the reference; an empty string stands for no answer and no
 * majority alike, which is what the retry loop tests. For a repair, RepairDBGapFromSeeds takes the
 * seeds one after another and writes the first run that passes CheckForeignRun.
 */
#include "node/backup/backup_seeds.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <latch>
#include <map>
#include <set>
#include <tuple>

#include "core/block/block.h"
#include "logging/logger.h"
#include "node/backup/chunk_files.h"
#include "node/manager/sync_services.h"
#include "ruriro/tasks.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/sync.h"

namespace zovuduv::node {
namespace {

bool PrivateV4(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool LinkLocalV4(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 169 && b[1] == 254;
}

bool FilteredSeedAddr(std::string_view addr) {
  // The closing slash makes each pattern match a whole address part; a loopback address that ends
  // the text is left to the later test on the host.
  return addr.find("/127.0.0.1/") != std::string_view::npos ||
         addr.find("/::1/") != std::string_view::npos ||
         addr.find("/p2p-circuit/") != std::string_view::npos;
}

}  // namespace

bool BackupVerifyHostQueryable(std::string_view host) {
  host = util::TrimAscii(host);
  if (host.empty()) return false;
  boost::system::error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    if (ip.is_loopback()) return false;
    if (ip.is_v4()) return !PrivateV4(ip.to_v4()) && !LinkLocalV4(ip.to_v4());
    const boost::asio::ip::address_v6 v6 = ip.to_v6();
    if (v6.is_v4_mapped()) {
      const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
      return !v4.is_loopback() && !PrivateV4(v4) && !LinkLocalV4(v4);
    }
    // fc00::/7 is the private range.
    return !v6.is_link_local() && (v6.to_bytes()[0] & 0xfe) != 0xfc;
  }
  // Nothing is resolved here: a one-word name such as localhost is refused for want of a dot.
  return host.find('.') != std::string_view::npos || host.find(':') != std::string_view::npos;
}

std::vector<std::string> BackupVerifyHTTPBases(
    const std::vector<std::string>& push_peers, const std::vector<boost::json::object>& seed_peers,
    const std::function<std::string(std::string_view)>& multiaddr_host) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string base) {
    // A duplicate fails the insert and uses up no place. Push peers are added first and so have
    // the first claim on the places.
    if (out.size() < kMaxVerifySeedBases && seen.insert(base).second) out.push_back(base);
  };
  for (const std::string& p : push_peers) {
    std::string_view s = util::TrimAscii(p);
    if (!s.starts_with("http://") && !s.starts_with("https://")) continue;
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    s = util::TrimAscii(s);
    add(std::string(s));
  }
  if (!multiaddr_host) return out;
  for (const boost::json::object& e : seed_peers) {
    const boost::json::value* ma = e.if_contains("multiaddr");
    if (ma == nullptr || !ma->is_string()) continue;
    const std::string_view addr = ma->get_string();
    if (addr.empty() || FilteredSeedAddr(addr)) continue;
    const std::string host = multiaddr_host(addr);
    if (host.empty() || !BackupVerifyHostQueryable(host)) continue;
    add(host.find(':') != std::string::npos ? "http://[" + host + "]:8080"
                                            : "http://" + host + ":8080");
  }
  return out;
}

std::string BaseHost(std::string_view base) {
  std::string_view s = base;
  if (const size_t at = s.find("://"); at != std::string_view::npos) s.remove_prefix(at + 3);
  s = s.substr(0, s.find('/'));
  if (s.starts_with('[')) {
    const size_t close = s.find(']');
    return std::string(s.substr(1, close == std::string_view::npos ? s.npos : close - 1));
  }
  if (const size_t colon = s.rfind(':'); colon != std::string_view::npos) s = s.substr(0, colon);
  return s.empty() ? std::string(base) : std::string(s);
}

std::string MajorityHash(const std::vector<SeedHashAnswer>& answers) {
  std::set<std::string> hosts;
  std::map<std::string, size_t> counts;
  for (const SeedHashAnswer& a : answers) {
    // An empty hash is skipped before its host is recorded, so it neither raises the number of
    // hosts nor bars a later answer of that host.
    if (a.hash.empty() || !hosts.insert(a.host).second) continue;
    ++counts[a.hash];
  }
  // Map order: ties cannot reach a strict majority, so the choice never depends on it.
  for (const auto& [hash, n] : counts) {
    // Two of three hosts win (4 > 3), two of four do not (4 > 4 fails), and a lone host fails the
    // first test.
    if (n >= 2 && n * 2 > hosts.size()) return hash;
  }
  return {};
}

std::string FetchOneSeedBlockHash(httpclient::Client& client, const std::string& base,
                                  uint64_t height, std::stop_token stop) {
  httpclient::Request req;
  req.cancel = stop;
  req.url = util::Format("%s/api/blockchain/block?height=%d", base, height);
  req.timeout = kSeedHashTimeout;
  req.max_body = kMaxBlockHashAnswerBytes;
  util::Result<httpclient::Response> resp = client.Do(req);
  if (!resp.ok() || resp->status != 200) return {};
  util::Result<boost::json::value> v = util::json::Parse(resp->body);
  if (!v.ok()) return {};
  util::Result<core::Block> b = core::BlockFromJson(*v);
  // An answer for another height is no answer.
  if (!b.ok() || b->index != height) return {};
  return b->hash;
}

std::string FetchBlockHashFromSeeds(httpclient::Client& client,
                                    const std::vector<std::string>& bases, uint64_t height,
                                    ruriro::TaskGroup& tasks, std::stop_token stop) {
  if (bases.empty()) return {};
  util::Mutex mu;
  std::vector<SeedHashAnswer> answers;
  // The latch expects one count per base, so each turn of the loop below must start exactly one
  // task; a skipped turn would leave the wait hanging.
  std::latch done(static_cast<std::ptrdiff_t>(bases.size()));
  for (const std::string& base : bases) {
    tasks.StartTask(
        [&client, &mu, &answers, &done, base, height, stop] {
          // Counted down however the request ends, also by a fault.
          struct CountDown {
            std::latch& l;
            // As the first local of the task this is destroyed last, after the mutex lock is
            // released, so no task still holds mu when the waiting function returns.
            ~CountDown() { l.count_down(); }
          } count_down{done};
          std::string h = FetchOneSeedBlockHash(client, base, height, stop);
          if (h.empty()) return;
          util::MutexLock lock(&mu);
          answers.push_back({BaseHost(base), std::move(h)});
        },
        "backup-verify-seed");
  }
  // The tasks hold references to mu, answers and done on this stack, so the function may not
  // return earlier, not even on a stop request.
  done.wait();
  util::MutexLock lock(&mu);
  // Answer order is the tasks' finishing order; sorted, a host's counted answer is fixed.
  std::sort(answers.begin(), answers.end(), [](const SeedHashAnswer& a, const SeedHashAnswer& b) {
    return std::tie(a.host, a.hash) < std::tie(b.host, b.hash);
  });
  return MajorityHash(answers);
}

std::string FetchBlockHashFromSeedsWithRetry(httpclient::Client& client,
                                             const std::vector<std::string>& bases, uint64_t height,
                                             ruriro::TaskGroup& tasks, util::Clock& clock,
                                             std::stop_token stop) {
  for (int attempt = 0; attempt < kSeedHashAttempts; ++attempt) {
    if (stop.stop_requested()) return {};
    std::string h = FetchBlockHashFromSeeds(client, bases, height, tasks, stop);
    if (!h.empty()) return h;
    // No pause follows the last attempt: five attempts sleep at most four times, 2.8 s in all. A
    // false from SleepFor ends the retries.
    if (attempt + 1 < kSeedHashAttempts && !clock.SleepFor(kSeedHashRetryPause, stop)) return {};
  }
  return {};
}

namespace {

// The run's own checks beyond the chunk rule: every hash recomputes and the run links to the
// stored neighbours.
util::Result<> CheckForeignRun(const core::BlockDB& db, const std::vector<core::Block>& blocks,
                               uint64_t from, uint64_t to) {
  ZV_RETURN_IF_ERROR(VerifyBackupChunkContinuity(blocks, from, to));
  for (const core::Block& b : blocks) {
    if (!b.IsValid()) return util::Errorf("Hash von Block #%d stimmt nicht", b.index);
  }
  // Block 0 has no predecessor, and from - 1 would wrap to the largest uint64_t.
  if (from > 0) {
    // A neighbour that cannot be read is passed over, so a hole wider than the run can be filled
    // piece by piece. For 100 to 199, block 100 is compared with stored block 99, and stored block
    // 200 with block 199.
    if (util::Result<core::Block> before = db.Get(from - 1); before.ok()) {
      if (blocks.front().prev_hash != before->hash) {
        return util::Errorf("Block #%d passt nicht an gespeicherten Block #%d", from, from - 1);
      }
    }
  }
  if (util::Result<core::Block> after = db.Get(to + 1); after.ok()) {
    if (after->prev_hash != blocks.back().hash) {
      return util::Errorf("gespeicherter Block #%d passt nicht an Block #%d", to + 1, to);
    }
  }
  return {};
}

}  // namespace

util::Result<> RepairDBGapFromSeeds(core::BlockDB& db, uint64_t from, uint64_t to,
                                    const std::vector<BackupSeed>& seeds,
                                    httpclient::Client& client) {
  if (seeds.empty()) return util::Error("keine erreichbaren Seeds verfuegbar");
  for (const BackupSeed& seed : seeds) {
    if (seed.height < to) continue;
    httpclient::Request req;
    // Both ends are included: 100 to 199 asks for 100 blocks. from must not exceed to, or the
    // unsigned count wraps.
    req.url = util::Format("%s/api/blockchain/blocks?from=%d&limit=%d&ascending=true", seed.url,
                           from, to - from + 1);
    req.timeout = kGapRepairTimeout;
    req.max_body = kGapRepairMaxAnswerBytes;
    util::Result<httpclient::Response> resp = client.Do(req);
    if (!resp.ok()) {
      logging::Debug(logging::kCatManager, kBackupLogComponent,
                     "DB-Gap-Repair: Seed %s nicht erreichbar: %v", seed.url, resp.error());
      continue;
    }
    util::Result<boost::json::value> v = util::json::Parse(resp->body);
    if (!v.ok() || !v->is_array() || v->as_array().empty()) continue;
    std::vector<core::Block> blocks;
    bool decoded = true;
    for (const boost::json::value& e : v->as_array()) {
      util::Result<core::Block> b = core::BlockFromJson(e);
      if (!b.ok()) {
        decoded = false;
        break;
      }
      blocks.push_back(std::move(*b));
    }
    // The order matters: when the first element fails to decode, blocks is empty and front() must
    // not be reached.
    if (!decoded || blocks.front().index != from) continue;
    if (util::Result<> ok = CheckForeignRun(db, blocks, from, to); !ok.ok()) {
      logging::Warn(logging::kCatManager, kBackupLogComponent,
                    "DB-Gap-Repair: Seed %s lieferte inkonsistente Bloecke %d-%d: %v", seed.url,
                    from, to, ok.error());
      continue;
    }
    // A failed write lies with the local database, so another seed would not help.
    if (util::Result<> put = db.PutBatch(blocks); !put.ok()) {
      return util::Errorf("PutBatch fehlgeschlagen: %w", put.error());
    }
    logging::Info(logging::kCatManager, kBackupLogComponent,
                  "DB-Gap-Repair: %d Bloecke #%d–#%d von Seed %s in DB geschrieben", blocks.size(),
                  from, to, seed.url);
    return {};
  }
  return util::Errorf("kein Seed konnte Bloecke #%d–#%d liefern", from, to);
}

uint64_t ProbeHoleEnd(const core::BlockDB& db, uint64_t a) {
  for (uint64_t k = 1; k <= 1000; ++k) {
    // With a = 100 and 105 the first stored block, k reaches 5 and the result is 104. Block a
    // itself is not looked up.
    if (db.Get(a + k).ok()) return a + k - 1;
  }
  // A block stored exactly at a + 1000 gives this same value, so the result alone does not tell
  // whether the hole goes on.
  return a + 999;
}

}  // namespace zovuduv::node
