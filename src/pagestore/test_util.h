// Helpers for the page-store tests: temporary folders, file images built page by page, the
// sizes of the long suites, and access to the handle's internals.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "pagestore/bucket.h"
#include "pagestore/db.h"
#include "pagestore/internal/common/inode.h"
#include "pagestore/internal/common/meta.h"
#include "pagestore/internal/common/page.h"
#include "pagestore/internal/db_impl.h"
#include "pagestore/mem_env.h"
#include "pagestore/tx.h"
#include "testsupport/temp_dir.h"
#include "util/format.h"
#include "util/result.h"

namespace zovuduv::pagestore {

// The page size of the tests' files, and the path of a file in a MemEnv.
inline constexpr uint32_t kPage = 4096;
inline constexpr const char* kPath = "/mem/blocks.db";

// Keys that sort as their numbers do.
inline std::string Key(int i) { return util::Format("%08d", i); }

// A fresh folder, removed with everything in it at the end of the test.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("pagestore") {}
};

// The sizes of the long randomized suites. Each comes from its own environment variable (a
// positive integer); unset, the suite runs the size given here, meant for a developer's
// scripts/test. CI sets every one of them explicitly.
//   ZOVUDUV_PAGESTORE_KILL_ROUNDS     processes killed in the middle of a commit (on disk)
//   ZOVUDUV_PAGESTORE_CRASH_STRIDE    1 runs every injected-fault and power-cut case of a
//                                     commit; n runs one in n of them, each kind of case at
//                                     every n-th step of the commit
//   ZOVUDUV_PAGESTORE_MODEL_TXS       random transactions per model-test variant
//   ZOVUDUV_PAGESTORE_READER_COMMITS  commits while a reader keeps its snapshot
inline constexpr const char* kKillRoundsVar = "ZOVUDUV_PAGESTORE_KILL_ROUNDS";
inline constexpr const char* kCrashStrideVar = "ZOVUDUV_PAGESTORE_CRASH_STRIDE";
inline constexpr const char* kModelTxsVar = "ZOVUDUV_PAGESTORE_MODEL_TXS";
inline constexpr const char* kReaderCommitsVar = "ZOVUDUV_PAGESTORE_READER_COMMITS";

inline int SuiteSize(const char* variable, int fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  const std::string_view v(text);
  int n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1) {
    ADD_FAILURE() << variable << "=" << v << " is not a positive integer; using " << fallback;
    return fallback;
  }
  return n;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The same for a file of a MemEnv (empty when missing).
inline std::vector<uint8_t> ReadAll(const MemEnv& env, const std::string& path) {
  const std::optional<std::string> c = env.Contents(path);
  if (!c) return {};
  return std::vector<uint8_t>(c->begin(), c->end());
}

inline void WriteAll(MemEnv& env, const std::string& path, const std::vector<uint8_t>& bytes) {
  auto r = env.SetContents(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(r.ok()) << r.error().message();
}

// Polls until `done()` holds; false when it still does not after a long real-time bound, which
// only a stuck or broken engine reaches. For waiting on a state another thread reaches, never
// for deciding that something did not happen.
template <typename F>
bool Eventually(F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The value of `key` in `b`; a failed read fails the test (and reads as missing).
inline std::optional<std::string_view> MustGet(Bucket* b, std::string_view key) {
  auto v = b->Get(key);
  if (!v.ok()) {
    ADD_FAILURE() << "Get(" << key << "): " << v.error().message();
    return std::nullopt;
  }
  return *v;
}

inline common::ByteView Bytes(const std::string& s) {
  return common::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Leaf entries of plain values.
inline common::Inode Entry(const std::string& key, const std::string& value, uint32_t flags = 0) {
  // The strings must outlive the image's write: keep them in a static pool.
  static std::vector<std::unique_ptr<std::string>>* pool =
      new std::vector<std::unique_ptr<std::string>>();
  pool->push_back(std::make_unique<std::string>(key));
  const std::string& k = *pool->back();
  pool->push_back(std::make_unique<std::string>(value));
  const std::string& v = *pool->back();
  common::Inode in;
  in.flags = flags;
  in.key = Bytes(k);
  in.value = Bytes(v);
  return in;
}

// A database file image assembled page by page.
class FileImage {
 public:
  FileImage(uint32_t page_size, size_t pages) : page_size_(page_size), bytes_(page_size * pages) {}

  uint32_t page_size() const { return page_size_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  size_t pages() const { return bytes_.size() / page_size_; }

  common::Page PageAt(common::Pgid id, size_t count = 1) {
    if ((id + count) * page_size_ > bytes_.size()) bytes_.resize((id + count) * page_size_);
    return common::Page(bytes_.data() + id * page_size_, count * page_size_);
  }

  // A valid meta at page `id` (0 or 1) with the given fields.
  common::Meta& SetMeta(common::Pgid id, common::Txid txid, common::Pgid root = 3,
                        common::Pgid freelist = 2, common::Pgid hwm = 4) {
    common::Meta& m = metas_[id];
    m = common::Meta{};
    m.magic = common::kMagic;
    m.version = common::kVersion;
    m.page_size = page_size_;
    m.root = common::InBucket{root, 0};
    m.freelist = freelist;
    m.pgid = hwm;
    m.txid = txid;
    WriteMeta(id);
    return m;
  }
  // Writes the meta record of page `id` as it is now, with its checksum recomputed.
  void WriteMeta(common::Pgid id) {
    common::Page p = PageAt(id);
    std::memset(p.mutable_data(), 0, page_size_);
    common::Meta& m = metas_[id];
    p.set_id(id);
    p.set_flags(common::kMetaPageFlag);
    m.checksum = m.Sum64();
    m.Encode(p.mutable_data() + common::kPageHeaderSize);
  }
  common::Meta& meta(common::Pgid id) { return metas_[id]; }

  void SetFreelist(common::Pgid id, const std::vector<common::Pgid>& ids = {}) {
    common::Page p = PageAt(id);
    p.set_id(id);
    p.set_flags(common::kFreelistPageFlag);
    p.set_count(static_cast<uint16_t>(ids.size()));
    if (!ids.empty()) std::memcpy(p.mutable_data() + 16, ids.data(), ids.size() * 8);
  }

  // A leaf page of `count` pages holding `entries` (flags, key, value).
  void SetLeaf(common::Pgid id, const std::vector<common::Inode>& entries, size_t count = 1) {
    common::Page p = PageAt(id, count);
    p.set_id(id);
    p.set_flags(common::kLeafPageFlag);
    p.set_count(static_cast<uint16_t>(entries.size()));
    p.set_overflow(static_cast<uint32_t>(count - 1));
    common::WriteInodeToPage(entries, p);
  }

  // A branch page whose children are (key, child id). Written element by element, so that
  // damaged trees (a page naming itself) can be built too.
  void SetBranch(common::Pgid id, const std::vector<std::pair<std::string, common::Pgid>>& kids) {
    common::Page p = PageAt(id);
    std::memset(p.mutable_data(), 0, page_size_);
    p.set_id(id);
    p.set_flags(common::kBranchPageFlag);
    p.set_count(static_cast<uint16_t>(kids.size()));
    size_t data = 16 + 16 * kids.size();
    for (size_t i = 0; i < kids.size(); ++i) {
      const size_t elem = 16 + 16 * i;
      common::BranchPageElement e(p, elem);
      e.set_pos(static_cast<uint32_t>(data - elem));
      e.set_ksize(static_cast<uint32_t>(kids[i].first.size()));
      e.set_pgid(kids[i].second);
      std::memcpy(p.mutable_data() + data, kids[i].first.data(), kids[i].first.size());
      data += kids[i].first.size();
    }
  }

  void Save(const std::string& path) { WriteAll(path, bytes_); }
  void Save(MemEnv& env, const std::string& path) { WriteAll(env, path, bytes_); }

 private:
  uint32_t page_size_;
  std::vector<uint8_t> bytes_;
  common::Meta metas_[2];
};

// The value of a bucket entry whose tree starts at page `root`.
inline std::string BucketValue(common::Pgid root, uint64_t sequence = 0) {
  std::string v(16, '\0');
  common::InBucket{root, sequence}.Encode(reinterpret_cast<uint8_t*>(v.data()));
  return v;
}

// The whole content of a bucket tree, in plain containers: what tests compare.
struct Content {
  std::map<std::string, std::string> values;
  std::map<std::string, Content> buckets;
  friend bool operator==(const Content&, const Content&) = default;
};

// A short text of the first differences between two contents ("" when equal), with keys in
// hex where they are not printable.
inline std::string Diff(const Content& got, const Content& want, const std::string& at = "/") {
  auto show = [](const std::string& k) {
    std::string out;
    for (const char ch : k.substr(0, 24)) {
      if (ch >= 0x21 && ch < 0x7f) {
        out += ch;
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[(static_cast<unsigned char>(ch)) >> 4];
        out += kHex[static_cast<unsigned char>(ch) & 15];
      }
    }
    if (k.size() > 24) out += "...(" + std::to_string(k.size()) + " bytes)";
    return out;
  };
  std::string out;
  for (const auto& [k, v] : want.values) {
    const auto it = got.values.find(k);
    if (it == got.values.end()) {
      out += at + show(k) + " missing; ";
    } else if (it->second != v) {
      out += at + show(k) + " differs (" + std::to_string(it->second.size()) + " vs " +
             std::to_string(v.size()) + " bytes); ";
    }
    if (out.size() > 2000) return out;
  }
  for (const auto& [k, v] : got.values) {
    if (!want.values.contains(k)) out += at + show(k) + " unexpected; ";
    if (out.size() > 2000) return out;
  }
  for (const auto& [k, c] : want.buckets) {
    const auto it = got.buckets.find(k);
    if (it == got.buckets.end()) {
      out += at + show(k) + "/ bucket missing; ";
    } else {
      out += Diff(it->second, c, at + show(k) + "/");
    }
  }
  for (const auto& [k, c] : got.buckets) {
    if (!want.buckets.contains(k)) out += at + show(k) + "/ bucket unexpected; ";
  }
  return out;
}

// Reads bucket `b` and everything nested in it through cursors (so key order is checked too:
// a map insert after a larger key would betray a cursor that walks out of order).
inline Content ReadContent(Bucket* b, std::string* order_error = nullptr) {
  Content c;
  std::string last;
  bool first = true;
  Cursor cur = b->Cursor();
  for (CursorEntry e = cur.First(); e; e = cur.Next()) {
    const std::string key(*e.key);
    if (!first && key <= last && order_error != nullptr) *order_error = "out of order: " + key;
    first = false;
    last = key;
    if (e.value) {
      c.values[key] = std::string(*e.value);
    } else {
      Bucket* child = b->GetBucket(key);
      if (child != nullptr) c.buckets[key] = ReadContent(child, order_error);
    }
  }
  return c;
}

// The content of the whole database, read in one read-only transaction.
inline util::Result<Content> ReadDB(DB& db) {
  Content out;
  std::string order_error;
  ZV_RETURN_IF_ERROR(db.View([&](Tx& tx) -> util::Result<> {
    out = ReadContent(tx.RootBucket(), &order_error);
    return util::Ok();
  }));
  if (!order_error.empty()) return util::Error(order_error);
  return out;
}

// Writes `c` below bucket `b` (which must be empty of those names).
inline util::Result<> WriteContent(Bucket* b, const Content& c) {
  for (const auto& [k, v] : c.values) ZV_RETURN_IF_ERROR(b->Put(k, v));
  for (const auto& [name, child] : c.buckets) {
    ZV_ASSIGN_OR_RETURN(Bucket * nb, b->CreateBucketIfNotExists(name));
    ZV_RETURN_IF_ERROR(WriteContent(nb, child));
  }
  return util::Ok();
}

// Access to the handle's internals.
class DBTestPeer {
 public:
  static common::Meta Meta(const DB& db) { return Impl(db).meta(); }
  static uint64_t MappedSize(const DB& db) { return Impl(db).datasz_; }
  static uint32_t PageSize(const DB& db) { return Impl(db).page_size_; }
  static freelist::Freelist* Freelist(DB& db) { return Impl(db).freelist_.get(); }
  static util::Result<common::PageBuffer> Allocate(DB& db, common::Txid txid, int count,
                                                   common::Pgid* hwm) {
    return Impl(db).Allocate(txid, count, hwm);
  }
  static util::Result<> Grow(DB& db, uint64_t size) { return Impl(db).Grow(size); }
  static util::Result<> WritePage(DB& db, const common::PageBuffer& b) {
    return Impl(db).WritePageBuffer(b, nullptr);
  }
  static util::Result<> WriteMeta(DB& db, common::Meta* m) {
    return Impl(db).WriteMeta(m, nullptr);
  }
  static util::Result<common::Pgids> FreePages(DB& db) { return Impl(db).FreePages(); }
  static common::Page PageAt(const DB& db, common::Pgid id, common::Pgid hwm) {
    return Impl(db).PageAt(id, hwm);
  }
  static void SetMetaLimit(DB& db, uint64_t pages) { Impl(db).meta_pgid_limit_.store(pages); }
  static void ReadLock(DB& db) ZV_NO_THREAD_SAFETY_ANALYSIS { Impl(db).mmaplock_.LockShared(); }
  // Whether another thread holds the meta lock now.
  static bool MetaLockTaken(DB& db) ZV_NO_THREAD_SAFETY_ANALYSIS {
    std::mutex& mu = Impl(db).metalock_.native();
    if (!mu.try_lock()) return true;
    mu.unlock();
    return false;
  }
  static void ReadUnlock(DB& db) ZV_NO_THREAD_SAFETY_ANALYSIS { Impl(db).mmaplock_.UnlockShared(); }
};

}  // namespace zovuduv::pagestore
