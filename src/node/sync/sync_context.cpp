/*
 * Keeps the sync state that does not fit into one atomic. Getters return copies made under a lock
 * and setters change their fields in one locked step, so a single getter never returns half an
 * update. Four locks cover four unrelated groups, and no method takes two of them, so there is no
 * lock order to keep.
 */
#include "node/sync/sync_context.h"

#include <utility>

namespace zovuduv::node {

CatchUpState SyncContext::CatchUp() const {
  util::ReaderLock l(&mu_);
  return catch_up_;
}

void SyncContext::EnterCatchUp(util::WallTime now) {
  util::WriterLock l(&mu_);
  // Keeps the first start time: entering at 10:00 and again at 10:05 leaves `since` at 10:00.
  if (catch_up_.mode) return;
  catch_up_.mode = true;
  catch_up_.since = now;
}

bool SyncContext::LeaveCatchUp() {
  util::WriterLock l(&mu_);
  // `since` is left as it was, so it means something only while the mode is on; the next
  // EnterCatchUp overwrites it.
  const bool was = catch_up_.mode;
  catch_up_.mode = false;
  catch_up_.hard = false;
  catch_up_.last_height = 0;
  catch_up_.last_check = {};
  return was;
}

SyncContext::CachedSeedHeight SyncContext::SeedHeight() const {
  util::ReaderLock l(&mu_);
  return seed_height_;
}

void SyncContext::StoreSeedHeight(uint64_t height, util::WallTime at) {
  util::WriterLock l(&mu_);
  seed_height_ = {height, at};
}

void SyncContext::SetResyncFail(std::string text, int64_t unix_seconds) {
  util::WriterLock l(&fail_mu_);
  resync_fail_text_ = std::move(text);
  resync_fail_unix_ = unix_seconds;
}

void SyncContext::ClearResyncFail() {
  util::WriterLock l(&fail_mu_);
  resync_fail_text_.clear();
  resync_fail_unix_ = 0;
}

std::string SyncContext::ResyncFailText() const {
  util::ReaderLock l(&fail_mu_);
  return resync_fail_text_;
}

int64_t SyncContext::ResyncFailUnix() const {
  util::ReaderLock l(&fail_mu_);
  return resync_fail_unix_;
}

NetworkForkRecord SyncContext::ForkRecord() const {
  util::MutexLock l(&fork_mu_);
  return fork_record_;
}

void SyncContext::SetForkRecord(NetworkForkRecord record) {
  util::MutexLock l(&fork_mu_);
  fork_record_ = std::move(record);
}

void SyncContext::ReportProgress(SyncOverlay values, int64_t now_ms) {
  sync_http_wall_ms.store(now_ms);
  // A download outside an HTTP catch-up (a resync's bulk step, a fork repair) moves only the
  // time stamp.
  if (http_sync_running.load() == 0) return;
  util::WriterLock l(&overlay_mu_);
  overlay_ = std::move(values);
}

void SyncContext::ClearOverlay(int64_t now_ms) {
  // Stamped even when the overlay was already empty, so the stamp alone does not show that a
  // download is running.
  sync_http_wall_ms.store(now_ms);
  util::WriterLock l(&overlay_mu_);
  overlay_ = SyncOverlay{};
}

SyncOverlay SyncContext::Overlay() const {
  util::ReaderLock l(&overlay_mu_);
  return overlay_;
}

}  // namespace zovuduv::node
