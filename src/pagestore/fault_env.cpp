#include "pagestore/fault_env.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "util/format.h"

namespace zovuduv::pagestore {

const util::Error& ErrInjectedFault() {
  static const util::Error* e = new util::Error("injected fault");
  return *e;
}

namespace {

bool Changes(FileOp op) {
  return op == FileOp::kWrite || op == FileOp::kTruncate || op == FileOp::kSync ||
         op == FileOp::kSyncDir || op == FileOp::kRename;
}

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Length of the first `sectors` sector pieces of a write of `length` bytes at `offset`.
uint64_t SectorPrefix(uint64_t offset, uint64_t length, uint64_t sectors) {
  if (sectors == 0) return 0;
  const uint64_t end = (offset / kSectorSize + sectors) * kSectorSize;
  return std::min(length, end - offset);
}

void ApplyWrite(std::string* image, uint64_t offset, std::string_view data) {
  if (data.empty()) return;
  if (image->size() < offset + data.size()) image->resize(offset + data.size(), '\0');
  image->replace(offset, data.size(), data);
}

}  // namespace

CrashPlan CrashPlan::DropAll() {
  return CrashPlan([](const UnsyncedOp&, uint64_t) { return false; });
}

CrashPlan CrashPlan::KeepAll() {
  return CrashPlan([](const UnsyncedOp&, uint64_t) { return true; });
}

CrashPlan CrashPlan::KeepPrefix(size_t ops, uint64_t torn_sectors) {
  return CrashPlan([ops, torn_sectors](const UnsyncedOp& op, uint64_t sector) {
    if (op.index < ops) return true;
    return op.index == ops && sector < torn_sectors;
  });
}

CrashPlan CrashPlan::RandomSectors(uint64_t seed, double keep) {
  return CrashPlan([seed, keep](const UnsyncedOp& op, uint64_t sector) {
    const uint64_t h = SplitMix(seed ^ SplitMix(op.index * 0x100000001B3ull + sector));
    return static_cast<double>(h >> 11) * 0x1.0p-53 < keep;
  });
}

CrashPlan CrashPlan::Custom(SectorFilter filter) { return CrashPlan(std::move(filter)); }

class FaultInjectionEnv::FaultFile final : public File {
 public:
  FaultFile(FaultInjectionEnv* env, std::unique_ptr<File> base)
      : env_(env), base_(std::move(base)) {}
  ~FaultFile() override {
    if (!closed_) env_->Closed(base_->name());
  }

  const std::string& name() const override { return base_->name(); }
  bool created() const override { return base_->created(); }

  util::Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> buf) override {
    if (env_->Before(FileOp::kRead, name(), offset, buf.size()).fail) return ErrInjectedFault();
    return base_->ReadAt(offset, buf);
  }

  util::Result<> WriteAt(uint64_t offset, std::span<const uint8_t> data) override {
    const FaultDecision d = env_->Before(FileOp::kWrite, name(), offset, data.size());
    if (d.fail) {
      const uint64_t torn = SectorPrefix(offset, data.size(), d.torn_sectors);
      if (torn > 0 && base_->WriteAt(offset, data.first(torn)).ok()) {
        env_->RecordWrite(name(), offset, data.first(torn));
      }
      return ErrInjectedFault();
    }
    ZV_RETURN_IF_ERROR(base_->WriteAt(offset, data));
    env_->RecordWrite(name(), offset, data);
    return util::Ok();
  }

  util::Result<uint64_t> Size() override { return base_->Size(); }

  util::Result<> Truncate(uint64_t size) override {
    if (env_->Before(FileOp::kTruncate, name(), size, 0).fail) return ErrInjectedFault();
    ZV_RETURN_IF_ERROR(base_->Truncate(size));
    env_->RecordTruncate(name(), size);
    return util::Ok();
  }

  util::Result<> Sync() override {
    if (env_->Before(FileOp::kSync, name(), 0, 0).fail) return ErrInjectedFault();
    ZV_RETURN_IF_ERROR(base_->Sync());
    env_->ApplySync(name());
    return util::Ok();
  }

  util::Result<bool> TryLock(bool exclusive) override {
    if (env_->Before(FileOp::kLock, name(), 0, 0).fail) return ErrInjectedFault();
    return base_->TryLock(exclusive);
  }

  util::Result<> Unlock() override { return base_->Unlock(); }

  util::Result<std::unique_ptr<Mapping>> Map(uint64_t size, int extra_flags) override {
    if (env_->Before(FileOp::kMap, name(), 0, size).fail) return ErrInjectedFault();
    return base_->Map(size, extra_flags);
  }

  util::Result<FileId> Id() override {
    if (env_->Before(FileOp::kId, name(), 0, 0).fail) return ErrInjectedFault();
    return base_->Id();
  }

  util::Result<> Close() override {
    if (closed_) return util::Ok();
    closed_ = true;
    const bool fail = env_->Before(FileOp::kClose, name(), 0, 0).fail;
    auto r = base_->Close();
    env_->Closed(name());
    if (fail) return ErrInjectedFault();
    return r;
  }

 private:
  FaultInjectionEnv* const env_;
  std::unique_ptr<File> base_;
  bool closed_ = false;
};

FaultInjectionEnv::FaultInjectionEnv(Env* base) : base_(base) {}

FaultInjectionEnv::~FaultInjectionEnv() = default;

util::Result<std::unique_ptr<File>> FaultInjectionEnv::OpenFile(const std::string& path,
                                                                OpenMode mode, mode_t permission) {
  if (Before(FileOp::kOpen, path, 0, 0).fail) return ErrInjectedFault();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<File> file, base_->OpenFile(path, mode, permission));
  return Track(std::move(file));
}

util::Result<std::unique_ptr<File>> FaultInjectionEnv::OpenForReading(const std::string& path,
                                                                      int flags) {
  if (Before(FileOp::kOpen, path, 0, 0).fail) return ErrInjectedFault();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<File> file, base_->OpenForReading(path, flags));
  return Track(std::move(file));
}

util::Result<std::unique_ptr<File>> FaultInjectionEnv::Track(std::unique_ptr<File> file) {
  const std::string path = file->name();
  bool known;
  {
    util::MutexLock lock(&mu_);
    known = files_.contains(path) && !file->created();
  }
  std::string content;
  if (!known && !file->created()) {
    // A file met for the first time counts as durable as it is.
    ZV_ASSIGN_OR_RETURN(const uint64_t size, file->Size());
    content.resize(size);
    ZV_ASSIGN_OR_RETURN(
        const size_t n,
        file->ReadAt(
            0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(content.data()), content.size())));
    content.resize(n);
  }
  util::MutexLock lock(&mu_);
  FileState& state = files_[path];
  if (!known) {
    state.durable = std::move(content);
    state.entry_durable = !file->created();
    state.unsynced.clear();
  }
  ++state.open_count;
  return std::unique_ptr<File>(new FaultFile(this, std::move(file)));
}

util::Result<> FaultInjectionEnv::RemoveFile(const std::string& path) {
  ZV_RETURN_IF_ERROR(base_->RemoveFile(path));
  util::MutexLock lock(&mu_);
  if (auto it = files_.find(path); it != files_.end() && it->second.open_count == 0) {
    files_.erase(it);
  }
  return util::Ok();
}

util::Result<> FaultInjectionEnv::SyncDir(const std::string& dir) {
  if (Before(FileOp::kSyncDir, dir, 0, 0).fail) return ErrInjectedFault();
  ZV_RETURN_IF_ERROR(base_->SyncDir(dir));
  util::MutexLock lock(&mu_);
  for (auto& [path, state] : files_) {
    if (DirName(path) == dir) {
      state.entry_durable = true;
      state.replaced.reset();
    }
  }
  return util::Ok();
}

util::Result<std::optional<FileId>> FaultInjectionEnv::Stat(const std::string& path) {
  return base_->Stat(path);
}

util::Result<bool> FaultInjectionEnv::RenameNoReplace(const std::string& from,
                                                      const std::string& to) {
  if (Before(FileOp::kRename, from, 0, 0).fail) return ErrInjectedFault();
  ZV_ASSIGN_OR_RETURN(const bool moved, base_->RenameNoReplace(from, to));
  if (!moved) return false;
  util::MutexLock lock(&mu_);
  if (auto it = files_.find(from); it != files_.end()) {
    FileState state = std::move(it->second);
    files_.erase(it);
    state.entry_durable = false;
    files_[to] = std::move(state);
  }
  return true;
}

util::Result<> FaultInjectionEnv::Rename(const std::string& from, const std::string& to) {
  if (Before(FileOp::kRename, from, 0, 0).fail) return ErrInjectedFault();
  ZV_RETURN_IF_ERROR(base_->Rename(from, to));
  if (from == to) return util::Ok();
  util::MutexLock lock(&mu_);
  std::optional<std::string> replaced;
  if (auto old = files_.find(to); old != files_.end()) {
    if (old->second.entry_durable) {
      replaced = old->second.durable;
    } else {
      replaced = old->second.replaced;
    }
    files_.erase(old);
  }
  const auto it = files_.find(from);
  // A file this env never opened stays untracked, as its bytes are.
  if (it == files_.end()) return util::Ok();
  FileState state = std::move(it->second);
  files_.erase(it);
  state.entry_durable = false;
  state.replaced = std::move(replaced);
  files_[to] = std::move(state);
  return util::Ok();
}

void FaultInjectionEnv::FailNth(FileOp op, uint64_t n, uint64_t torn_sectors) {
  util::MutexLock lock(&mu_);
  schedule_.push_back(Scheduled{op, counts_[op] + n, torn_sectors});
}

void FaultInjectionEnv::SetHook(Hook hook) {
  util::MutexLock lock(&mu_);
  hook_ = std::move(hook);
}

void FaultInjectionEnv::ClearFaults() {
  util::MutexLock lock(&mu_);
  schedule_.clear();
  hook_ = nullptr;
}

void FaultInjectionEnv::SetActive(bool active) {
  util::MutexLock lock(&mu_);
  active_ = active;
}

uint64_t FaultInjectionEnv::OpCount(FileOp op) const {
  util::MutexLock lock(&mu_);
  const auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

FaultDecision FaultInjectionEnv::Before(FileOp op, const std::string& path, uint64_t offset,
                                        uint64_t length) {
  Hook hook;
  FileOpInfo info{op, path, offset, length, 0};
  {
    util::MutexLock lock(&mu_);
    info.seq = ++counts_[op];
    if (!active_ && Changes(op)) return FaultDecision{true, 0};
    for (auto it = schedule_.begin(); it != schedule_.end(); ++it) {
      if (it->op == op && it->at == info.seq) {
        const FaultDecision d{true, it->torn_sectors};
        schedule_.erase(it);
        return d;
      }
    }
    hook = hook_;
  }
  // Outside the lock: the hook may ask this env for counts.
  return hook ? hook(info) : FaultDecision{};
}

void FaultInjectionEnv::RecordWrite(const std::string& path, uint64_t offset,
                                    std::span<const uint8_t> data) {
  util::MutexLock lock(&mu_);
  files_[path].unsynced.push_back(
      Pending{FileOp::kWrite, offset,
              std::string(reinterpret_cast<const char*>(data.data()), data.size()), next_seq_++});
}

void FaultInjectionEnv::RecordTruncate(const std::string& path, uint64_t size) {
  util::MutexLock lock(&mu_);
  files_[path].unsynced.push_back(Pending{FileOp::kTruncate, size, {}, next_seq_++});
}

void FaultInjectionEnv::ApplySync(const std::string& path) {
  util::MutexLock lock(&mu_);
  FileState& state = files_[path];
  for (const Pending& p : state.unsynced) {
    if (p.op == FileOp::kTruncate) {
      state.durable.resize(p.offset, '\0');
    } else {
      ApplyWrite(&state.durable, p.offset, p.data);
    }
  }
  state.unsynced.clear();
}

void FaultInjectionEnv::Closed(const std::string& path) {
  util::MutexLock lock(&mu_);
  if (auto it = files_.find(path); it != files_.end() && it->second.open_count > 0) {
    --it->second.open_count;
  }
}

std::vector<UnsyncedOp> FaultInjectionEnv::Unsynced() const {
  std::vector<std::pair<uint64_t, UnsyncedOp>> all;
  {
    util::MutexLock lock(&mu_);
    for (const auto& [path, state] : files_) {
      for (const Pending& p : state.unsynced) {
        all.push_back({p.seq, UnsyncedOp{p.op, path, p.offset, p.data.size(), 0}});
      }
    }
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<UnsyncedOp> out;
  out.reserve(all.size());
  for (auto& [seq, op] : all) {
    op.index = out.size();
    out.push_back(std::move(op));
  }
  return out;
}

std::string FaultInjectionEnv::DurableContent(const std::string& path) const {
  util::MutexLock lock(&mu_);
  const auto it = files_.find(path);
  return it == files_.end() ? std::string() : it->second.durable;
}

util::Result<> FaultInjectionEnv::Crash(const CrashPlan& plan) {
  util::MutexLock lock(&mu_);
  for (const auto& [path, state] : files_) {
    if (state.open_count > 0) {
      return util::Error(util::Format("crash with open file %s", path));
    }
  }
  // Number the unsynced operations of all files in issue order.
  std::map<uint64_t, size_t> index_of;
  for (const auto& [path, state] : files_) {
    for (const Pending& p : state.unsynced) index_of[p.seq] = 0;
  }
  size_t next = 0;
  for (auto& [seq, index] : index_of) index = next++;

  std::optional<util::Error> first_error;
  for (auto it = files_.begin(); it != files_.end();) {
    const std::string& path = it->first;
    FileState& state = it->second;
    std::string image = state.durable;
    for (const Pending& p : state.unsynced) {
      const UnsyncedOp op{p.op, path, p.offset, p.data.size(), index_of[p.seq]};
      if (p.op == FileOp::kTruncate) {
        if (plan.Keeps(op, 0)) image.resize(p.offset, '\0');
        continue;
      }
      uint64_t pos = p.offset;
      for (uint64_t sector = 0; pos < p.offset + p.data.size(); ++sector) {
        const uint64_t end =
            std::min<uint64_t>(p.offset + p.data.size(), (pos / kSectorSize + 1) * kSectorSize);
        if (plan.Keeps(op, sector)) {
          ApplyWrite(&image, pos, std::string_view(p.data).substr(pos - p.offset, end - pos));
        }
        pos = end;
      }
    }
    if (!state.entry_durable && !plan.keep_unsynced_files()) {
      if (!state.replaced) {
        if (auto r = base_->RemoveFile(path); !r.ok() && !first_error) first_error = r.error();
        it = files_.erase(it);
        continue;
      }
      // The replacing rename did not reach the disk: the file it replaced is back.
      image = *state.replaced;
    }
    auto rewrite = [&]() -> util::Result<> {
      ZV_ASSIGN_OR_RETURN(std::unique_ptr<File> f,
                          base_->OpenFile(path, OpenMode::kReadWriteCreate, 0600));
      ZV_RETURN_IF_ERROR(f->Truncate(image.size()));
      ZV_RETURN_IF_ERROR(f->WriteAt(
          0,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()), image.size())));
      ZV_RETURN_IF_ERROR(f->Sync());
      return f->Close();
    };
    if (auto r = rewrite(); !r.ok() && !first_error) first_error = r.error();
    state.durable = std::move(image);
    state.unsynced.clear();
    state.entry_durable = true;
    state.replaced.reset();
    ++it;
  }
  if (first_error) return *first_error;
  return util::Ok();
}

}  // namespace zovuduv::pagestore
