/*
 * Saving starts on the calling thread: SavePartsLater turns the snapshot's parts into JSON text
 * and queues it with the folder's writer, and Save and SaveParts do the same and then wait for the
 * outcome. On the writer's thread WriteFiles replaces the current file, adds the rotated copy,
 * prunes old copies and raises the last height, in that order. Loading waits for the folder's
 * queued writes first, then parses the files and compares them with the chain. MaybeCreateSnapshot
 * ties this to block processing and logs the outcome from the save's callback.
 */
#include "core/snapshot/snapshot_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "logging/logger.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

constexpr std::string_view kRotatedPrefix = "state_snapshot_";
constexpr std::string_view kJsonSuffix = ".json";

util::Error SysError(int err) { return util::Error(util::ErrnoText(err)); }

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names matching "state_snapshot_*.json", in name order; none when the folder cannot be read.
std::optional<std::vector<std::string>> ListRotated(const std::string& dir) {
  // With the error code a missing or unreadable folder gives nullopt here instead of an exception,
  // so callers can tell it from a folder without copies.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    // The prefix ends in an underscore, so "state_snapshot.json" does not match, and a leftover
    // ".tmp" file fails on the suffix.
    if (name.size() >= kRotatedPrefix.size() + kJsonSuffix.size() &&
        name.starts_with(kRotatedPrefix) && name.ends_with(kJsonSuffix)) {
      names.push_back(std::move(name));
    }
  }
  // A directory iterator promises no order; LoadBest's stable sort keeps this one among copies of
  // equal height.
  std::sort(names.begin(), names.end());
  return names;
}

// Writes `text` to `path` with mode 0644 through "<path>.tmp"; failures are ignored.
void WriteCopy(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  // write() may take fewer bytes than asked for, so the loop goes on from `done`; an interrupted
  // call is simply repeated, and 0 bytes counts as failure, which keeps the loop from spinning.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // close() stands on the left so that it runs even when writing has failed; the other way round
  // the descriptor would leak.
  ok = ::close(fd) == 0 && ok;
  // The rename is reached only with a complete file, so `path` is not replaced by a cut-off text.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// Gives the file at `current` the name `path` too, replacing what `path` held: the rotated
// copy shares the current file's written and synced bytes, and nothing rewrites either name in
// place (every write goes through a ".tmp" file and a rename). False when the file system
// refuses the link; the caller then writes the copy.
bool LinkCopy(const std::string& current, const std::string& path) {
  // link() refuses a name that exists, while rename() replaces it. The link is therefore made
  // under the ".tmp" name, after removing a leftover of that name, and then moved over `path`.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  if (::link(current.c_str(), tmp.c_str()) != 0) return false;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string RotatedSnapshotName(uint64_t height, std::string_view block_hash) {
  return util::Format("state_snapshot_%d_%s.json", height, block_hash.substr(0, 12));
}

// For "state_snapshot_19_abcdef012345.json" the prefix goes, the cut at the next '_' leaves "19",
// and the result is 19. "state_snapshot.json" keeps its prefix, is cut to "state" and has no
// height.
std::optional<uint64_t> SnapshotFileHeight(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.size() > 14 && name.starts_with(kRotatedPrefix))
    name.remove_prefix(kRotatedPrefix.size());
  // Without a further '_' find() gives npos and the whole rest stays, so "state_snapshot_7.json"
  // is read as "7.json".
  name = name.substr(0, name.find('_'));
  uint64_t height = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), height);
  // The digits must fill the whole text: "7.json" stops at the dot and is refused. A number of
  // 2^64 or more comes back as an out-of-range error, not as a wrapped height.
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return height;
}

// Walks the copies from the highest height down and counts the first kSnapshotRotatedKeep as kept.
// A multiple of 1000 among them takes a slot like the others: with 1000, 399, 379 and so on in
// steps of 20, the tenth kept is 239. Failed deletions are ignored, so such a file is met again at
// the next pruning.
void PruneRotatedSnapshots(const std::string& dir) {
  const std::optional<std::vector<std::string>> names = ListRotated(dir);
  if (!names.has_value() || names->empty()) return;
  struct Named {
    std::string name;
    std::optional<uint64_t> height;
  };
  std::vector<Named> list;
  for (const std::string& n : *names) list.push_back({n, SnapshotFileHeight(n)});
  // Names without a height first; then higher heights first, equal heights by name.
  std::sort(list.begin(), list.end(), [](const Named& a, const Named& b) {
    // Splitting the two groups first means that heights are dereferenced below only when both are
    // set; two names without a height compare equal there and go on to the name.
    if (a.height.has_value() != b.height.has_value()) return !a.height.has_value();
    if (a.height != b.height) return *a.height > *b.height;
    return a.name < b.name;
  });
  int kept = 0;
  for (const Named& n : list) {
    if (!n.height.has_value()) continue;
    // The remainder test runs only once the slots are used up. A copy at height 0 also passes as a
    // multiple of 1000 and stays.
    if (kept >= kSnapshotRotatedKeep && *n.height % 1000 != 0) {
      ::unlink((dir + "/" + n.name).c_str());
    }
    if (kept < kSnapshotRotatedKeep) ++kept;
  }
}

// Without a directory writer_ stays null, which Wait and WaitOwn check for; SavePartsLater returns
// before it would use the writer.
SnapshotStore::SnapshotStore(SnapshotStoreOptions options) : options_(std::move(options)) {
  if (!options_.dir.empty()) writer_ = SnapshotWriter::ForFolder(options_.dir);
}

// Queued jobs hold `this` and use the store's members, so they must be finished before the members
// are destroyed.
SnapshotStore::~SnapshotStore() { WaitOwn(); }

void SnapshotStore::Wait() const {
  if (writer_ != nullptr) writer_->Wait();
}

void SnapshotStore::WaitOwn() const {
  if (writer_ != nullptr) writer_->WaitFor(last_ticket_.load());
}

// Waiting first makes the answer include a save that is still queued; reading the atomic alone
// could give the height from before it.
uint64_t SnapshotStore::last_snapshot_height() const {
  WaitOwn();
  return last_height_.load();
}

std::string SnapshotStore::CurrentPath() const {
  if (options_.dir.empty()) return "";
  return options_.dir + "/" + std::string(kSnapshotFileName);
}

util::Result<> SnapshotStore::Step(std::string_view step) const {
  if (options_.fault) return options_.fault(step);
  return util::Ok();
}

// Writes the whole text beside the current file and moves it into place as the last step, so a
// failure at an earlier step leaves the old file untouched. Before each step the fault hook may
// return an error, which then takes the place of the system's.
util::Result<> SnapshotStore::WriteCurrent(const std::string& text) const {
  const std::string path = CurrentPath();
  const std::string tmp = path + ".tmp";
  const auto fail = [](std::string_view format, const util::Error& cause) {
    return util::Errorf(format, cause);
  };

  util::Result<> step = Step("open");
  // With an injected error open() is not called and the descriptor is -1, so both kinds of failure
  // meet in the check below, which picks the matching cause.
  const int fd =
      step.ok() ? ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  if (fd < 0) {
    return fail("snapshot oeffnen fehlgeschlagen: %w", step.ok() ? SysError(errno) : step.error());
  }
  // Callers build `cause` from errno before this runs, so close() and unlink() cannot overwrite
  // the error that is reported.
  const auto abandon = [&](std::string_view format, const util::Error& cause) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(format, cause);
  };

  step = Step("write");
  if (!step.ok()) return abandon("snapshot schreiben fehlgeschlagen: %w", step.error());
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("snapshot schreiben fehlgeschlagen: %w", SysError(errno));
    // A write of 0 bytes sets no errno, so EIO stands in as the cause.
    if (n == 0) return abandon("snapshot schreiben fehlgeschlagen: %w", SysError(EIO));
    done += static_cast<size_t>(n);
  }

  step = Step("fsync");
  if (!step.ok()) return abandon("snapshot fsync fehlgeschlagen: %w", step.error());
  // The data has to be on disk before the rename; otherwise a crash could leave the current name
  // pointing at an incomplete file.
  if (::fsync(fd) != 0) return abandon("snapshot fsync fehlgeschlagen: %w", SysError(errno));

  step = Step("close");
  // An injected error still closes the descriptor, and the -1 then leads into the same failure
  // path as a real one.
  const int close_rc = step.ok() ? ::close(fd) : (::close(fd), -1);
  if (close_rc != 0) {
    // Taken before unlink(), which may change errno.
    const util::Error cause = step.ok() ? SysError(errno) : step.error();
    ::unlink(tmp.c_str());
    return fail("snapshot close fehlgeschlagen: %w", cause);
  }

  // A failed rename leaves the temporary file: its text is whole and fsynced.
  step = Step("rename");
  if (!step.ok()) return fail("snapshot rename fehlgeschlagen: %w", step.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail("snapshot rename fehlgeschlagen: %w", SysError(errno));
  }
  return util::Ok();
}

util::Result<> SnapshotStore::Save(const StateSnapshot& snapshot) {
  return SaveParts(snapshot.Parts());
}

// The callback writes to a local variable from the writer's thread, so the wait has to come before
// the return. If the text cannot be made, nothing was queued and the error is returned directly.
util::Result<> SnapshotStore::SaveParts(const SnapshotJsonParts& parts) {
  util::Result<> outcome = util::Ok();
  ZV_RETURN_IF_ERROR(
      SavePartsLater(parts, [&outcome](const util::Result<>& saved) { outcome = saved; }));
  WaitOwn();
  return outcome;
}

util::Result<> SnapshotStore::SavePartsLater(const SnapshotJsonParts& parts, SavedFn saved) {
  // For heights other than 0 the check waits for this store's earlier writes, so it compares with
  // what was really written: after a failed write the same height may be saved again. Height 0
  // skips the comparison and is written regardless.
  if (options_.dir.empty() || (parts.height != 0 && last_snapshot_height() >= parts.height)) {
    saved(util::Ok());
    return util::Ok();
  }
  std::string text;
  {
    // Takes the buffer the writer handed back. If a write still holds it, the string here is empty
    // and this save allocates its own.
    util::MutexLock lock(&spare_mu_);
    text = std::move(spare_text_);
  }
  // Drops the previous text but keeps the capacity, and gives the moved-from string a known state
  // when there was no buffer.
  text.clear();
  util::json::Writer w(&text);
  WriteSnapshotJson(&w, parts);
  if (util::Result<> encoded = w.status(); !encoded.ok()) {
    return util::Errorf("snapshot serialisierung fehlgeschlagen: %w", encoded.error());
  }
  // The job runs after `parts` may be gone, so the hash is copied out of its view. The lambda is
  // mutable because it moves the text back into spare_text_ when it is done.
  last_ticket_ = writer_->Queue([this, text = std::move(text), height = parts.height,
                                 block_hash = std::string(parts.block_hash),
                                 saved = std::move(saved)]() mutable {
    const util::Result<> written = WriteFiles(text, height, block_hash);
    {
      util::MutexLock lock(&spare_mu_);
      spare_text_ = std::move(text);
    }
    saved(written);
  });
  return util::Ok();
}

util::Result<> SnapshotStore::WriteFiles(const std::string& text, uint64_t height,
                                         std::string_view block_hash) {
  // Returning here on failure skips the rotated copy, the pruning and the height, so the next
  // attempt at this height is not taken for a repeat.
  ZV_RETURN_IF_ERROR(WriteCurrent(text));
  const std::string copy = options_.dir + "/" + RotatedSnapshotName(height, block_hash);
  if (!LinkCopy(CurrentPath(), copy)) WriteCopy(copy, text);
  // Runs once the new copy is in the folder, so that the copy counts among those kept.
  PruneRotatedSnapshots(options_.dir);
  (void)util::SyncDir(options_.dir);  // best effort: the rename already took effect
  // Only this folder's writer raises it, one write at a time.
  if (height > last_height_.load()) last_height_.store(height);
  return util::Ok();
}

util::Result<StateSnapshot> SnapshotStore::LoadFile(const std::string& path) {
  const util::Result<std::string> text = util::ReadFile(path);
  if (!text.ok()) return util::Errorf("snapshot lesen fehlgeschlagen: %w", text.error());
  util::Result<StateSnapshot> parsed = ParseStateSnapshot(*text);
  if (!parsed.ok()) {
    return util::Errorf("snapshot deserialisierung fehlgeschlagen: %w", parsed.error());
  }
  // A file of another format version that still parses is refused here, with its own message. The
  // protocol version is not looked at in this function.
  if (parsed->version != kSnapshotVersion) {
    return util::Errorf("snapshot version %d nicht unterstützt (erwartet %d)", parsed->version,
                        kSnapshotVersion);
  }
  return parsed;
}

util::Result<StateSnapshot> SnapshotStore::Load() const {
  if (options_.dir.empty()) return util::Error("kein Datenverzeichnis");
  // Waits for the whole folder, since another store of the same folder may be replacing the
  // current file.
  Wait();
  return LoadFile(CurrentPath());
}

util::Result<SnapshotStore::Found> SnapshotStore::LoadBest(
    uint64_t chain_height, const SnapshotBlockLookup& lookup) const {
  if (options_.dir.empty()) return util::Error("kein Datenverzeichnis");
  Wait();
  // Listed first so that the stable sort below puts it before a rotated copy of equal height.
  std::vector<std::string> paths = {CurrentPath()};
  if (const auto rotated = ListRotated(options_.dir); rotated.has_value()) {
    for (const std::string& n : *rotated) paths.push_back(options_.dir + "/" + n);
  }
  struct Candidate {
    std::string path;
    util::Result<StateSnapshot> loaded;
  };
  std::vector<Candidate> candidates;
  for (std::string& p : paths) {
    // The heights compared below come from the parsed contents, not from the file names, so each
    // file is read before the sort.
    util::Result<StateSnapshot> loaded = LoadFile(p);
    candidates.push_back({std::move(p), std::move(loaded)});
  }
  // Highest first; unreadable last; equal heights keep the listing order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     // Two unreadable candidates compare equal in both directions, which keeps
                     // this a valid ordering for the sort.
                     if (a.loaded.ok() != b.loaded.ok()) return a.loaded.ok();
                     return a.loaded.ok() && a.loaded->height > b.loaded->height;
                   });
  util::Error last("kein Snapshot gefunden");
  for (Candidate& c : candidates) {
    if (!c.loaded.ok()) {
      // Overwritten by each later failure. As unreadable files are tried last, their error hides
      // the message about a readable snapshot that did not fit.
      last = c.loaded.error();
      continue;
    }
    if (SnapshotAlignsWithChain(&*c.loaded, chain_height, lookup)) {
      return Found{std::move(c.loaded).value(), std::move(c.path)};
    }
    last = util::Errorf("snapshot %s passt nicht zur Chain", BaseName(c.path));
  }
  return last;
}

// Looks at the current file alone: when that one does not fit the chain the result is 0, even if a
// rotated copy would. A snapshot at height 0 cannot be told from none.
uint64_t SnapshotStore::TrustedHeightOrZero(uint64_t chain_height,
                                            const SnapshotBlockLookup& lookup) const {
  const util::Result<StateSnapshot> s = Load();
  if (!s.ok() || s->height == 0) return 0;
  return SnapshotAlignsWithChain(&*s, chain_height, lookup) ? s->height : 0;
}

namespace {

// A snapshot point's snapshot written from the live state, whose hash is known: the text
// CreateSnapshot's copy would give, without making and hashing that copy. The caller has
// checked the source; the provider's scores are the chain's from now on, saved or not, as
// they are with a copy.
util::Result<> SaveLiveSnapshot(const SnapshotSource& source, LedgerState* live,
                                SnapshotStore* store, std::string_view live_state_hash,
                                SnapshotStore::SavedFn saved) {
  util::Clock* clock = source.clock != nullptr ? source.clock : &util::GetClock();
  // The provider's scores are merged into a copy, which the parts point to while the text is made.
  AddressAmounts scores = live->validator_zide_scores;
  MergeProviderScores(source, &scores);
  std::optional<TokenManagerState> tokens;
  if (source.tokens != nullptr) tokens = source.tokens->ExportState();
  util::Result<> queued = store->SavePartsLater({.height = *source.tip_height,
                                                 .block_hash = source.tip.hash,
                                                 .created_at = util::ToLocal(clock->Now()),
                                                 .chain = source.chain,
                                                 .ledger = live,
                                                 .zide_scores = &scores,
                                                 .tokens = tokens ? &*tokens : nullptr,
                                                 .state_hash = live_state_hash,
                                                 .validator_state = source.validator_state},
                                                std::move(saved));
  // Moved only after SavePartsLater has returned, because the text is made from `scores` inside
  // that call. It happens even when that call fails.
  live->validator_zide_scores = std::move(scores);
  return queued;
}

}  // namespace

void MaybeCreateSnapshot(uint64_t chain_height, const SnapshotSource& source, LedgerState* live,
                         SnapshotStore* store, const SnapshotPointHooks& hooks,
                         std::string_view live_state_hash) {
  // The last height is asked for at the end of the condition, so blocks between snapshot points do
  // not wait for the writer. The stored height is that of the tip: at chain height 20 it is 19.
  if (chain_height == 0 || chain_height % kSnapshotIntervalBlocks != 0 ||
      store->last_snapshot_height() >= chain_height) {
    return;
  }
  if (hooks.refresh_credit_scores) hooks.refresh_credit_scores();
  const auto not_created = [&](const util::Error& e) {
    logging::Warn(logging::kCatChain, kSnapshotComponent,
                  "Erstellen fehlgeschlagen bei Height %d: %v", chain_height, e);
  };
  // The snapshot holds the live ledger's entries, copied or not; the line names them as they
  // were saved.
  SnapshotStore::SavedFn log = [chain_height, height = *source.tip_height,
                                balances = live->balances.size(),
                                nonces = live->nonces.size()](const util::Result<>& saved) {
    // Usually runs on the writer's thread, when the ledger may have moved on, so it works from
    // captured values alone. A failure is logged with the chain height, a success with the tip's
    // height, for example 20 and 19.
    if (!saved.ok()) {
      logging::Warn(logging::kCatChain, kSnapshotComponent,
                    "Speichern fehlgeschlagen bei Height %d: %v", chain_height, saved.error());
      return;
    }
    logging::Info(logging::kCatChain, kSnapshotComponent,
                  "State-Snapshot bei Height %d geschrieben (%d Balances, %d Nonces)", height,
                  balances, nonces);
  };
  util::Result<> queued = util::Ok();
  if (!live_state_hash.empty()) {
    // The live path makes no verified copy, so the tip is checked before anything is written or
    // the live scores are changed.
    if (util::Result<> checked = CheckSnapshotTip(source, live_state_hash); !checked.ok()) {
      not_created(checked.error());
      return;
    }
    queued = SaveLiveSnapshot(source, live, store, live_state_hash, log);
  } else {
    util::Result<StateSnapshot> snapshot = CreateSnapshot(source);
    if (!snapshot.ok()) {
      not_created(snapshot.error());
      return;
    }
    // Done before queueing, so the live ledger has the scores whatever becomes of the save.
    StoreSnapshotScores(*snapshot, live);
    queued = store->SavePartsLater(snapshot->Parts(), log);
  }
  // A text that could not be made is not queued; it is reported as a failed save.
  if (!queued.ok()) log(queued);
}

}  // namespace zovuduv::core
