#include "api/chain_export_route.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <stop_token>
#include <string>
#include <utility>

#include "core/blockdb/blockdb.h"
#include "core/chainexport/chainexport.h"
#include "logging/logger.h"
#include "ruriro/tasks.h"
#include "util/format.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::api {
namespace {

constexpr std::string_view kComponent = "API";
// Compressed pieces waiting for the connection; a slow client holds the walk back instead of
// letting the chain pile up in memory.
constexpr size_t kMaxQueuedChunks = 8;

// The process-wide export slot.
std::atomic<bool> export_running{false};

// The hand-over between the walk (producer, its own task) and the response body (consumer,
// the connection's handler thread). Shared by both, so either may end first.
class ExportStream {
 public:
  // Producer: waits while the queue is full. Fails once the download is gone.
  util::Result<> Push(std::string_view bytes) ZV_EXCLUDES(mu_) {
    util::UniqueLock lock(&mu_);
    while (chunks_.size() >= kMaxQueuedChunks && !cancelled_) cv_.wait(lock.native());
    if (cancelled_) return util::Error("download abgebrochen");
    chunks_.emplace_back(bytes);
    cv_.notify_all();
    return util::Ok();
  }
  void Finish() ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Cancel() ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // Consumer: the next piece; false with the last one.
  util::Result<bool> Pull(std::string* chunk) ZV_EXCLUDES(mu_) {
    util::UniqueLock lock(&mu_);
    while (chunks_.empty() && !done_) cv_.wait(lock.native());
    chunk->clear();
    if (!chunks_.empty()) {
      *chunk = std::move(chunks_.front());
      chunks_.pop_front();
      cv_.notify_all();
    }
    return !(chunks_.empty() && done_);
  }

 private:
  util::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_ ZV_GUARDED_BY(mu_);
  bool done_ ZV_GUARDED_BY(mu_) = false;
  bool cancelled_ ZV_GUARDED_BY(mu_) = false;
};

// Lives as long as the response body: when the server drops it (the download finished or
// the connection failed), the walk is told to stop.
struct BodyGuard {
  std::shared_ptr<ExportStream> stream;
  ~BodyGuard() { stream->Cancel(); }
};

void RunExport(std::stop_token stop, const std::shared_ptr<core::BlockDB>& db, core::GzipWriter* gz,
               ExportStream* stream, uint64_t height) {
  std::stop_callback on_stop(stop, [&] { stream->Cancel(); });
  core::ChainExportCount count;
  util::Result<> walk =
      db->View([&](pagestore::Tx& tx) { return core::WriteChainExportInTx(tx, gz, &count); });
  // The trailer also follows a stopped walk, so the file ends as a valid gzip stream. The
  // last compressed bytes leave only here, so a client lost at the end is a failure too.
  util::Result<> closed = gz->Close();
  if (walk.ok() && !closed.ok()) walk = closed;
  if (!walk.ok()) {
    logging::Error(logging::kCatChain, kComponent, "Chain-Export fehlgeschlagen nach %d Blocks: %v",
                   count.blocks, walk.error());
  } else {
    logging::Info(logging::kCatChain, kComponent, "Chain-Export abgeschlossen: %d Blocks (Tip #%d)",
                  count.blocks, height);
  }
  // Released before the end of the body reaches the client, so a client that starts the
  // next export right after this one finished is never refused.
  export_running.store(false);
  stream->Finish();
}

void HandleChainExport(const ChainExportProvider& provider, const Request& req, Response& res) {
  if (req.method() != "GET") {
    JsonError(res, "GET erforderlich", 405);
    return;
  }
  if (export_running.exchange(true)) {
    JsonError(res, "Ein Chain-Export laeuft bereits — bitte warten", 429);
    return;
  }
  // Until the walk owns the slot, every refusal gives it back.
  bool handed_over = false;
  struct SlotRelease {
    bool* handed_over;
    ~SlotRelease() {
      if (!*handed_over) export_running.store(false);
    }
  } release{&handed_over};

  const ExportChain chain = provider ? provider() : ExportChain{};
  if (!chain.has_chain) {
    JsonError(res, "Keine Blockchain verfuegbar", 503);
    return;
  }
  if (chain.db == nullptr) {
    JsonError(res, "Keine BlockDB verfuegbar", 503);
    return;
  }
  auto stream = std::make_shared<ExportStream>();
  auto gz = core::GzipWriter::Open(
      core::kFastestLevel, [stream](std::string_view bytes) { return stream->Push(bytes); });
  if (!gz.ok()) {
    JsonError(res, "Gzip-Fehler", 500);
    return;
  }

  const std::string name = core::ChainExportFileName(chain.height);
  res.SetStatus(200);
  res.SetHeader("Content-Type", "application/gzip");
  res.SetHeader("Content-Disposition", "attachment; filename=" + name);
  res.SetHeader("X-Chain-Height", util::Format("%d", chain.height));
  res.SetHeader("X-Chain-Export-Format", "jsonl");
  // Built in place: a temporary guard would cancel the stream as it goes.
  std::shared_ptr<BodyGuard> guard(new BodyGuard{stream});
  res.StreamBody([guard](std::string* chunk) { return guard->stream->Pull(chunk); });

  handed_over = true;
  ruriro::StartTask(
      [db = chain.db, gz = std::shared_ptr<core::GzipWriter>(std::move(*gz)), stream,
       height = chain.height](std::stop_token stop) {
        RunExport(stop, db, gz.get(), stream.get(), height);
      },
      "chain-export");
}

}  // namespace

Route ChainExportRoute(ChainExportProvider provider) {
  Route r;
  r.pattern = "/api/chain/export";
  r.methods = Methods::kAny;
  r.handler = [provider = std::move(provider)](const Request& req, Response& res) {
    HandleChainExport(provider, req, res);
  };
  return r;
}

}  // namespace zovuduv::api
