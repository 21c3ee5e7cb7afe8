/*
 * Serves four HTTP routes under /api/snapshot that describe, send and rebuild the state of the
 * local chain with the greatest height. The handlers share one RouteState, whose SnapshotShare
 * lets requests for the same tip use one compressed snapshot and whose CopySlots bounds the
 * simultaneous block database copies. The state route sends slices of a finished gzip buffer,
 * while the blocks route starts a background task that compresses the database into a bounded
 * stream as the response pulls from it. The info route reads only a stored snapshot, which the
 * rebuild route can create by replaying the blocks and saving the result.
 */
#include "api/snapshot_routes.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>

#include "api/api_util.h"
#include "api/chunk_stream.h"
#include "core/blockchain/blockchain.h"
#include "core/blockdb/blockdb.h"
#include "core/chainexport/chainexport.h"
#include "core/snapshot/snapshot_store.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "pagestore/tx.h"
#include "ruriro/tasks.h"
#include "util/format.h"
#include "util/json.h"
#include "util/sync.h"
#include "util/thread_annotations.h"
#include "util/time_text.h"

namespace zovuduv::api {
namespace {

// Pieces of the compressed copy waiting for the connection: a slow client holds the copy back
// instead of letting it pile up in memory.
constexpr size_t kSnapshotQueuedChunks = 8;
// Largest slice of the finished gzip buffer handed to the response at once: 150,000 bytes go out
// as 65,536, 65,536 and 18,928.
constexpr size_t kBodyChunk = 64 * 1024;

// The local chain with the greatest height (the first of equal ones); the node keeps the
// chain alive while a handler uses it.
struct ChosenChain {
  node::NodePtr node;
  core::Blockchain* chain = nullptr;
};

// A null manager, or nodes without a chain, give a result whose chain is null. The null test on
// best.chain lets a chain of height 0 be chosen, and the strict comparison keeps the earlier of
// two equals: heights 5, 9, 9 pick the second.
ChosenChain BestChain(node::Manager* manager) {
  ChosenChain best;
  if (manager == nullptr) return best;
  uint64_t best_height = 0;
  for (node::NodePtr& n : manager->GetAllNodes()) {
    core::Blockchain* chain = n->chain();
    if (chain == nullptr) continue;
    const uint64_t h = chain->GetHeight();
    if (best.chain == nullptr || h > best_height) {
      best_height = h;
      best.chain = chain;
      best.node = std::move(n);
    }
  }
  return best;
}

using MakeVerified = std::function<util::Result<core::StateSnapshot>(const core::Blockchain&)>;

// Errors carry the whole text of the 500 answer.
util::Result<SharedSnapshotPtr> MakeSharedSnapshot(const core::Blockchain& chain,
                                                   const MakeVerified& make) {
  // An empty maker means the chain's own verified snapshot; a supplied one replaces that step
  // only, and its result is serialised and compressed the same way.
  util::Result<core::StateSnapshot> snap = make ? make(chain) : chain.CreateVerifiedSnapshot();
  if (!snap.ok()) return util::Errorf("Snapshot erstellen fehlgeschlagen: %v", snap.error());
  util::Result<std::string> json = snap->ToJSON();
  if (!json.ok()) return util::Errorf("Snapshot serialisieren fehlgeschlagen: %v", json.error());
  auto out = std::make_shared<SharedSnapshot>();
  out->height = snap->height;
  out->state_hash = snap->state_hash;
  // Size before compression, which the state route logs once the download is complete.
  out->json_size = json->size();
  auto gz = core::GzipWriter::Open(core::kFastestLevel, [&](std::string_view bytes) {
    out->gz.append(bytes);
    return util::Ok();
  });
  if (!gz.ok()) return util::Error("Gzip Fehler");
  // Close has to succeed before the buffer is shared: it writes the rest of the compressed data
  // and the gzip trailer, and readers treat the buffer as finished.
  if (!(*gz)->Write(*json).ok() || !(*gz)->Close().ok()) return util::Error("Gzip Fehler");
  return SharedSnapshotPtr(std::move(out));
}

// A counting semaphore whose wait runs on the project clock.
class CopySlots {
 public:
  CopySlots(util::Clock* clock, int slots) : clock_(clock), free_(slots) {}

  // Returns false when no slot comes free within the wait, and then nothing was taken. Each true
  // result must be matched by exactly one Release, otherwise the number of possible copies shrinks
  // or grows for good.
  bool Acquire(util::Nanos wait) ZV_EXCLUDES(mu_) {
    util::UniqueLock lock(&mu_);
    if (!clock_->WaitFor(lock.native(), cv_, wait,
                         [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return free_ > 0; }))
      return false;
    --free_;
    return true;
  }
  void Release() ZV_EXCLUDES(mu_) {
    {
      util::MutexLock lock(&mu_);
      ++free_;
    }
    // Notified after the lock is dropped, so a woken waiter does not run straight into a mutex
    // still held here.
    cv_.notify_all();
  }

 private:
  util::Clock* const clock_;
  util::Mutex mu_;
  std::condition_variable cv_;
  int free_ ZV_GUARDED_BY(mu_);
};

// Lives as long as any route handler or running copy task holds it, since the copy task returns
// its slot after the handler may have ended.
struct RouteState {
  node::Manager* manager = nullptr;
  MakeVerified make_verified;
  SnapshotShare share;
  CopySlots slots;

  explicit RouteState(const SnapshotRouteDeps& deps)
      : manager(deps.manager),
        make_verified(deps.make_verified),
        slots(deps.clock != nullptr ? deps.clock : &util::GetClock(), kMaxBlockDBCopies) {}
};

// The error_code overload keeps a missing or unreadable file from throwing; such a file is
// reported as size 0.
int64_t FileSizeOrZero(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// The method check and the chain every snapshot route works on; null after answering the
// refusal.
core::Blockchain* ChainForRequest(node::Manager* manager, std::string_view method,
                                  const Request& req, Response& res) {
  // Checked before the chain is looked up, so a wrong method gets 405 even on a node without a
  // chain.
  if (req.method() != method) {
    JsonError(res, util::Format("%s erforderlich", method), 405);
    return nullptr;
  }
  core::Blockchain* chain = BestChain(manager).chain;
  if (chain == nullptr) JsonError(res, "Keine Blockchain verfuegbar", 503);
  return chain;
}

// Does not create a snapshot: if none can be loaded the answer is 404. In the answer chain_height
// is the chain's height and height is that of the stored snapshot, so a chain of 25 blocks with a
// snapshot at its last block gives 25 and 24.
void HandleSnapshotInfo(const RouteState& s, const Request& req, Response& res) {
  core::Blockchain* const chain = ChainForRequest(s.manager, "GET", req, res);
  if (chain == nullptr) return;
  util::Result<core::StateSnapshot> snap = chain->LoadSnapshot();
  if (!snap.ok()) {
    JsonError(res, "Kein Snapshot verfuegbar", 404);
    return;
  }
  const int64_t file_size =
      FileSizeOrZero(chain->SnapshotDir() + "/" + std::string(core::kSnapshotFileName));
  const std::optional<core::Block> tip = chain->GetLastBlock();
  const uint64_t chain_height = chain->GetHeight();
  const int64_t db_size = chain->ConsistentBlockDBSize();
  // A key table: keys in ascending order.
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("available");
    w.Bool(true);
    w.Key("block_hash");
    w.String(snap->block_hash);
    w.Key("blocks_db_size");
    w.Int(db_size);
    w.Key("chain_height");
    w.Uint(chain_height);
    w.Key("created_at");
    w.Time(snap->created_at);
    w.Key("height");
    w.Uint(snap->height);
    w.Key("snapshot_size");
    w.Int(file_size);
    w.Key("snapshot_version");
    w.Int(snap->version);
    w.Key("state_hash");
    w.String(tip ? tip->state_hash : std::string());
    w.EndObject();
  });
}

void HandleSnapshotState(RouteState& s, const Request& req, Response& res) {
  core::Blockchain* const chain = ChainForRequest(s.manager, "GET", req, res);
  if (chain == nullptr) return;
  const std::optional<core::Block> tip = chain->GetLastBlock();
  util::Result<SharedSnapshotPtr> snap =
      s.share.Get({chain, tip ? tip->index : 0, tip ? tip->hash : std::string()},
                  [&] { return MakeSharedSnapshot(*chain, s.make_verified); });
  if (!snap.ok()) {
    JsonError(res, snap.error().message(), 500);
    return;
  }
  res.SetStatus(200);
  res.SetHeader("Content-Type", "application/gzip");
  res.SetHeader("Content-Disposition", "attachment; filename=state_snapshot.json.gz");
  res.SetHeader("X-Snapshot-Height", util::Format("%d", (*snap)->height));
  res.SetHeader("X-Snapshot-StateHash", (*snap)->state_hash);

  // Sends slices of the shared file; the guard reports a download that ended early.
  struct Sender {
    // Keeps the bytes alive for this download even when the share has meanwhile replaced its
    // cached snapshot with a newer one.
    SharedSnapshotPtr snap;
    size_t offset = 0;
    bool sent = false;
    ~Sender() {
      if (!sent) {
        logging::Error(logging::kCatChain, kApiComponent,
                       "Snapshot-State senden fehlgeschlagen: %v",
                       util::Error("download abgebrochen"));
      }
    }
  };
  // Held by pointer so that copies of the body callback share one offset, and the destructor's
  // check runs once, when the last copy goes, instead of once per copy.
  auto sender = std::make_shared<Sender>();
  sender->snap = *snap;
  // True means more follows; the last slice comes together with false. A buffer of exactly 65,536
  // bytes is therefore sent whole in a single call that returns false.
  res.StreamBody([sender](std::string* chunk) -> util::Result<bool> {
    const std::string& gz = sender->snap->gz;
    const size_t n = std::min(kBodyChunk, gz.size() - sender->offset);
    chunk->assign(gz, sender->offset, n);
    sender->offset += n;
    if (sender->offset < gz.size()) return true;
    // Keeps the success message to one line if the callback is called again after the end; such a
    // call yields an empty chunk.
    if (!sender->sent) {
      sender->sent = true;
      logging::Info(logging::kCatChain, kApiComponent,
                    "Verifizierter Snapshot gesendet: Height=%d StateHash=%s (%d Bytes)",
                    sender->snap->height, core::HashPrefix16(sender->snap->state_hash),
                    sender->snap->json_size);
    }
    return false;
  });
}

// The copy: one read transaction gives the size (handed to the handler before the headers)
// and the image, so both describe the same state.
void RunBlockDBCopy(std::stop_token stop, const std::shared_ptr<core::BlockDB>& db,
                    core::GzipWriter* gz, ChunkStream* stream,
                    std::promise<util::Result<int64_t>>* size) {
  std::stop_callback on_stop(stop, [&] { stream->Cancel(); });
  // The handler blocks on the promise and a promise can be set only once, so this records whether
  // the transaction callback already did it.
  bool size_sent = false;
  int64_t written = 0;
  util::Result<> copy = db->View([&](pagestore::Tx& tx) -> util::Result<> {
    // Must come before WriteTo. The handler starts pulling only after it has the size, and the
    // stream queues a limited number of chunks, so a large copy made first would wait for a reader
    // that is itself waiting for the size.
    size->set_value(tx.Size());
    size_sent = true;
    util::Result<int64_t> n = tx.WriteTo([&](std::span<const uint8_t> bytes) -> util::Result<> {
      ZV_RETURN_IF_ERROR(
          gz->Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
      // Counts bytes before compression, the same unit as the size announced to the client.
      written += static_cast<int64_t>(bytes.size());
      return util::Ok();
    });
    if (!n.ok()) return n.error();
    return util::Ok();
  });
  // The transaction callback never ran, so no data was written and the handler can still answer
  // with a plain 500.
  if (!size_sent) {
    size->set_value(copy.ok() ? util::Error("keine Lesetransaktion") : copy.error());
    return;
  }
  // The trailer also follows a failed copy, so the file ends as a valid (short) gzip stream;
  // the client checks the size against X-Uncompressed-Size.
  util::Result<> closed = gz->Close();
  // A failed Close is reported only if the copy itself succeeded; otherwise the copy's error, the
  // earlier cause, is kept.
  if (copy.ok() && !closed.ok()) copy = closed;
  if (!copy.ok()) {
    logging::Error(logging::kCatChain, kApiComponent,
                   "BlockDB konsistent senden fehlgeschlagen nach %d Bytes: %v", written,
                   copy.error());
  } else {
    logging::Info(logging::kCatChain, kApiComponent, "BlockDB konsistent gesendet (%d Bytes)",
                  written);
  }
}

// Takes a slot, starts the copy task, waits for the size and then streams what the task produces.
// From the start of the task on, the slot belongs to the task; before that, each early return
// after Acquire has to release it here. The state is passed as a shared pointer because the task
// can outlive the request.
void HandleSnapshotBlocks(const std::shared_ptr<RouteState>& s, const Request& req, Response& res) {
  core::Blockchain* const chain = ChainForRequest(s->manager, "GET", req, res);
  if (chain == nullptr) return;
  std::shared_ptr<core::BlockDB> db = chain->GetBlockDB();
  if (db == nullptr) {
    JsonError(res, "Keine BlockDB verfuegbar", 404);
    return;
  }
  if (!s->slots.Acquire(kBlockDBCopyWait)) {
    JsonError(res, "Server ausgelastet — bitte kurz warten", 503);
    return;
  }
  auto stream = std::make_shared<ChunkStream>(kSnapshotQueuedChunks);
  auto gz = core::GzipWriter::Open(
      core::kFastestLevel, [stream](std::string_view bytes) { return stream->Push(bytes); });
  if (!gz.ok()) {
    s->slots.Release();
    JsonError(res, "Gzip Fehler", 500);
    return;
  }
  // Shared with the task because get() can return, and this handler can finish, while set_value is
  // still at work on the promise.
  auto size = std::make_shared<std::promise<util::Result<int64_t>>>();
  std::future<util::Result<int64_t>> size_future = size->get_future();
  ruriro::StartTask(
      [s, db, gz = std::shared_ptr<core::GzipWriter>(std::move(*gz)), stream,
       size](std::stop_token stop) {
        RunBlockDBCopy(stop, db, gz.get(), stream.get(), size.get());
        // Given back before the end of the body reaches the client, so a client that asks
        // again right after its download is never refused.
        s->slots.Release();
        stream->Finish();
      },
      "snapshot-blockdb-copy");
  // Built in place: a temporary guard would cancel the stream as it goes.
  std::shared_ptr<ChunkStreamGuard> guard(new ChunkStreamGuard{stream});
  // Waits until the task has opened its read transaction or failed to. No header is set yet, so a
  // failure here can still become a 500; a later one only shows as a body shorter than announced.
  const util::Result<int64_t> total = size_future.get();
  if (!total.ok()) {
    JsonError(res,
              util::Format("BlockDB konsistent senden fehlgeschlagen nach %d Bytes: %v", 0,
                           total.error()),
              500);
    return;
  }
  res.SetStatus(200);
  res.SetHeader("Content-Type", "application/gzip");
  res.SetHeader("Content-Disposition", "attachment; filename=blocks.db.gz");
  res.SetHeader("X-Uncompressed-Size", util::Format("%d", *total));
  // The callback owns the guard, so dropping the response body, finished or not, cancels the
  // stream and a copy without a reader can end.
  res.StreamBody([guard](std::string* chunk) { return guard->stream->Pull(chunk); });
}

// Replays the state from the blocks first, then creates, parses and saves a snapshot of it. The
// answer also compares its state hash with the one recorded in the tip block.
void HandleSnapshotRebuild(const RouteState& s, const Request& req, Response& res) {
  core::Blockchain* const found = ChainForRequest(s.manager, "POST", req, res);
  if (found == nullptr) return;
  core::Blockchain& chain = *found;
  logging::Info(logging::kCatChain, kApiComponent, "State-Rebuild aus BlockDB gestartet...");
  chain.RebuildStateFromBlockDB();
  util::Result<std::string> json = chain.CreateFreshSnapshot();
  if (!json.ok()) {
    JsonError(res,
              util::Format("Rebuild OK, aber Snapshot-Erstellung fehlgeschlagen: %v", json.error()),
              500);
    return;
  }
  util::Result<core::StateSnapshot> snap = core::ParseStateSnapshot(*json);
  if (!snap.ok()) {
    JsonError(res, util::Format("Snapshot-Parse fehlgeschlagen: %v", snap.error()), 500);
    return;
  }
  util::Result<> saved = util::Ok();
  {
    // SaveSnapshotLocked is called with the chain's writer lock held; the block ends the lock
    // before the tip is read through GetLastBlock below.
    util::WriterLock lock(&chain.mu());
    saved = chain.SaveSnapshotLocked(*snap);
  }
  // A failed save is only logged. The answer describes the snapshot in memory and still has status
  // ok.
  if (!saved.ok()) {
    logging::Warn(logging::kCatChain, kApiComponent, "Snapshot speichern fehlgeschlagen: %v",
                  saved.error());
  }
  std::string block_state_hash;
  // The tip may have moved on since the snapshot was made. With a snapshot at 24 and a tip at 25
  // the two hashes describe different states, so block_state_hash stays empty rather than being
  // taken from the wrong block.
  if (const std::optional<core::Block> tip = chain.GetLastBlock();
      tip && tip->index == snap->height) {
    block_state_hash = tip->state_hash;
  }
  const bool match = block_state_hash == snap->state_hash;
  logging::Info(logging::kCatChain, kApiComponent,
                "State-Rebuild + Snapshot abgeschlossen: Height=%d StateHash=%s BlockMatch=%v",
                snap->height, core::HashPrefix16(snap->state_hash), match);
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("block_hash");
    w.String(snap->block_hash);
    w.Key("block_state_hash");
    w.String(block_state_hash);
    w.Key("hash_match");
    w.Bool(match);
    w.Key("height");
    w.Uint(snap->height);
    w.Key("state_hash");
    w.String(snap->state_hash);
    w.Key("status");
    w.String("ok");
    w.EndObject();
  });
}

Route MakeRoute(std::string pattern, Handler handler) {
  // Any method reaches the handlers, which answer the JSON 405 themselves.
  return Route{std::move(pattern), Methods::kAny, {}, kDefaultBodyLimit, std::move(handler)};
}

}  // namespace

// Lets one caller build while the others wait. A waiter with the same tip takes the finished
// result, error included; one with another tip goes round the loop and finds a cached match, waits
// again or builds itself. For example, while A builds for tip 24, B (24) and C (25) wait; then B
// returns A's result and C becomes the next builder.
util::Result<SharedSnapshotPtr> SnapshotShare::Get(const Tip& tip, const Maker& make) {
  util::UniqueLock lock(&mu_);
  while (true) {
    if (cached_ != nullptr && cached_tip_ == tip) return cached_;
    if (!making_) break;
    // Waiting for this number to change, not for making_ to turn false, matters because another
    // caller may start the next build before this waiter wakes; it would then miss the result it
    // waited for.
    const uint64_t generation = generation_;
    ++waiting_;
    cv_.wait(lock.native(),
             [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return generation_ != generation; });
    --waiting_;
    if (last_tip_ == tip) return last_;
  }
  // Set before the lock is dropped, so no second caller can start a build. The maker runs unlocked
  // because it is slow, and others must be able to enter and wait meanwhile.
  making_ = true;
  lock.Unlock();
  util::Result<SharedSnapshotPtr> made = make();
  lock.Lock();
  making_ = false;
  ++generation_;
  last_tip_ = tip;
  // Failures are kept here for the waiters but not in cached_, so a later call tries again and an
  // earlier good snapshot stays available for its own tip.
  last_ = made;
  if (made.ok()) {
    cached_tip_ = tip;
    cached_ = *made;
  }
  cv_.notify_all();
  return made;
}

// Counts callers waiting for another caller's build; the builder is not included.
int SnapshotShare::waiting() const {
  util::MutexLock lock(&mu_);
  return waiting_;
}

// Each call creates its own state, so the snapshot cache and the limit on copies are shared among
// the four routes of one call, not between calls.
std::vector<Route> SnapshotRoutes(const SnapshotRouteDeps& deps) {
  auto s = std::make_shared<RouteState>(deps);
  std::vector<Route> routes;
  routes.push_back(MakeRoute("/api/snapshot/info", [s](const Request& req, Response& res) {
    HandleSnapshotInfo(*s, req, res);
  }));
  routes.push_back(MakeRoute("/api/snapshot/state", [s](const Request& req, Response& res) {
    HandleSnapshotState(*s, req, res);
  }));
  routes.push_back(MakeRoute("/api/snapshot/blocks", [s](const Request& req, Response& res) {
    HandleSnapshotBlocks(s, req, res);
  }));
  routes.push_back(MakeRoute("/api/snapshot/rebuild", [s](const Request& req, Response& res) {
    HandleSnapshotRebuild(*s, req, res);
  }));
  return routes;
}

void RegisterSnapshotRoutes(Router* router, const SnapshotRouteDeps& deps) {
  for (Route& r : SnapshotRoutes(deps)) router->Handle(std::move(r));
}

}  // namespace zovuduv::api
