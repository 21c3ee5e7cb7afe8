#include "api/chain_export_route.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <stop_token>
#include <string>
#include <utility>

#include "api/api_util.h"
#include "api/chunk_stream.h"
#include "core/blockdb/blockdb.h"
#include "core/chainexport/chainexport.h"
#include "logging/logger.h"
#include "ruriro/tasks.h"
#include "util/format.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::api {
namespace {

// Compressed pieces waiting for the connection; a slow client holds the walk back instead of
// letting the chain pile up in memory.
constexpr size_t kExportQueuedChunks = 8;

// The process-wide export slot.
std::atomic<bool> export_running{false};

void RunExport(std::stop_token stop, const std::shared_ptr<core::BlockDB>& db, core::GzipWriter* gz,
               ChunkStream* stream, uint64_t height) {
  std::stop_callback on_stop(stop, [&] { stream->Cancel(); });
  core::ChainExportCount count;
  util::Result<> walk =
      db->View([&](pagestore::Tx& tx) { return core::WriteChainExportInTx(tx, gz, &count); });
  // The trailer also follows a stopped walk, so the file ends as a valid gzip stream. The
  // last compressed bytes leave only here, so a client lost at the end is a failure too.
  util::Result<> closed = gz->Close();
  if (walk.ok() && !closed.ok()) walk = closed;
  if (!walk.ok()) {
    logging::Error(logging::kCatChain, kApiComponent,
                   "Chain-Export fehlgeschlagen nach %d Blocks: %v", count.blocks, walk.error());
  } else {
    logging::Info(logging::kCatChain, kApiComponent,
                  "Chain-Export abgeschlossen: %d Blocks (Tip #%d)", count.blocks, height);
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
  auto stream = std::make_shared<ChunkStream>(kExportQueuedChunks);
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
  std::shared_ptr<ChunkStreamGuard> guard(new ChunkStreamGuard{stream});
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
