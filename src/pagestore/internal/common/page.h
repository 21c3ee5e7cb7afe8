// Page views: the 16-byte page header and the branch and leaf elements after it.
//
// A `Page` is a view onto bytes it does not own: a page of the mapped file (read-only), a page
// buffer of a writable transaction, or the inline page image inside a bucket value. It knows how
// many bytes belong to the page (the header's page plus its overflow pages, or the value), and
// every access to elements, keys, values and free-list ids is checked against that extent: a
// field that would reach outside it is a damaged-page fault (Fault::kCorrupt), never an
// out-of-bounds read. Setters may only be used on views of writable bytes.
//
// Layout (little-endian): id u64 @0, flags u16 @8, count u16 @10, overflow u32 @12. Branch
// element i at 16 + 16 i: pos u32, ksize u32, pgid u64. Leaf element i: flags u32, pos u32,
// ksize u32, vsize u32. `pos` is relative to the element; a leaf's value follows its key.
//
// Thread-safety: a view is a value; concurrent reads are safe, writes need external locking.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pagestore/internal/common/bucket.h"
#include "pagestore/internal/common/types.h"

namespace zovuduv::pagestore::common {

struct Meta;
class LeafPageElement;
class BranchPageElement;
using Pgids = std::vector<Pgid>;

class Page {
 public:
  Page() = default;
  // A read-only view of `size` bytes starting at the page header. Fewer than 16 bytes is a
  // damaged page.
  // (Inline: every page access of a read makes one.)
  Page(const uint8_t* data, size_t size) : data_(data), size_(size), writable_(false) {
    if (data == nullptr || size < kPageHeaderSize) TooShort(size);
  }
  // A writable view (a page buffer).
  Page(uint8_t* data, size_t size) : Page(static_cast<const uint8_t*>(data), size) {
    writable_ = true;
  }

  const uint8_t* data() const { return data_; }
  // The bytes for writing; a fault on a read-only view.
  uint8_t* mutable_data() const;
  size_t size() const { return size_; }
  bool writable() const { return writable_; }

  Pgid id() const { return LoadU64(data_); }
  uint16_t flags() const { return LoadU16(data_ + 8); }
  uint16_t count() const { return LoadU16(data_ + 10); }
  uint32_t overflow() const { return LoadU32(data_ + 12); }
  void set_id(Pgid id) { StoreU64(mutable_data(), id); }
  void set_flags(uint16_t flags) { StoreU16(mutable_data() + 8, flags); }
  void set_count(uint16_t count) { StoreU16(mutable_data() + 10, count); }
  void set_overflow(uint32_t overflow) { StoreU32(mutable_data() + 12, overflow); }

  // "branch", "leaf", "meta", "freelist" or "unknown<%02x>".
  std::string Typ() const;
  bool IsBranchPage() const { return flags() == kBranchPageFlag; }
  bool IsLeafPage() const { return flags() == kLeafPageFlag; }
  bool IsMetaPage() const { return flags() == kMetaPageFlag; }
  bool IsFreelistPage() const { return flags() == kFreelistPageFlag; }

  // The Meta record at offset 16.
  common::Meta Meta() const;

  // Damaged-page test for a page reached by id `id`: the header must name that id and one of
  // the four page types. A failure is an assertion fault of kind kCorrupt.
  void FastCheck(Pgid id) const {
    const uint16_t f = flags();
    if (this->id() != id || (f != kBranchPageFlag && f != kLeafPageFlag && f != kMetaPageFlag &&
                             f != kFreelistPageFlag)) {
      FastCheckFailed(id);
    }
  }

  // The key of element `index` of a branch page, and key and value of a leaf element: the
  // checks of the element accessors, inline for searches and scans (a failing check takes the
  // checked accessor, which faults).
  ByteView BranchKey(uint16_t index) const {
    const uint64_t at = kPageHeaderSize + kPageElementSize * uint64_t{index};
    if (at + kPageElementSize <= size_) {
      const uint64_t pos = LoadU32(data_ + at);
      const uint64_t ksize = LoadU32(data_ + at + 4);
      if (pos + ksize <= kMaxAllocSize && at + pos + ksize <= size_) {
        return ByteView(data_ + at + pos, ksize);
      }
    }
    return SlowBranchKey(index);
  }
  Pgid BranchPgid(uint16_t index) const {
    const uint64_t at = kPageHeaderSize + kPageElementSize * uint64_t{index};
    if (at + kPageElementSize <= size_) return LoadU64(data_ + at + 8);
    return SlowBranchPgid(index);
  }
  struct LeafEntry {
    ByteView key;
    ByteView value;
    uint32_t flags;
  };
  LeafEntry LeafAt(uint16_t index) const {
    const uint64_t at = kPageHeaderSize + kPageElementSize * uint64_t{index};
    if (at + kPageElementSize <= size_) {
      const uint64_t pos = LoadU32(data_ + at + 4);
      const uint64_t ksize = LoadU32(data_ + at + 8);
      const uint64_t vsize = LoadU32(data_ + at + 12);
      if (pos + ksize + vsize <= kMaxAllocSize && at + pos + ksize + vsize <= size_) {
        return LeafEntry{ByteView(data_ + at + pos, ksize),
                         ByteView(data_ + at + pos + ksize, vsize), LoadU32(data_ + at)};
      }
    }
    return SlowLeafAt(index);
  }
  // LeafAt's common case without its fault: false when the element or its bytes lie outside
  // the page (LeafAt then tells why).
  bool TryLeafAt(uint16_t index, LeafEntry* out) const {
    const uint64_t at = kPageHeaderSize + kPageElementSize * uint64_t{index};
    if (at + kPageElementSize > size_) return false;
    const uint64_t pos = LoadU32(data_ + at + 4);
    const uint64_t ksize = LoadU32(data_ + at + 8);
    const uint64_t vsize = LoadU32(data_ + at + 12);
    if (pos + ksize + vsize > kMaxAllocSize || at + pos + ksize + vsize > size_) return false;
    *out = LeafEntry{ByteView(data_ + at + pos, ksize), ByteView(data_ + at + pos + ksize, vsize),
                     LoadU32(data_ + at)};
    return true;
  }
  ByteView LeafKey(uint16_t index) const {
    const uint64_t at = kPageHeaderSize + kPageElementSize * uint64_t{index};
    if (at + kPageElementSize <= size_) {
      const uint64_t pos = LoadU32(data_ + at + 4);
      const uint64_t ksize = LoadU32(data_ + at + 8);
      const uint64_t vsize = LoadU32(data_ + at + 12);
      if (pos + ksize + vsize <= kMaxAllocSize && at + pos + ksize <= size_) {
        return ByteView(data_ + at + pos, ksize);
      }
    }
    return SlowLeafAt(index).key;
  }

  common::LeafPageElement LeafPageElement(uint16_t index) const;
  common::BranchPageElement BranchPageElement(uint16_t index) const;
  // All `count` elements (empty when count is 0).
  std::vector<common::LeafPageElement> LeafPageElements() const;
  std::vector<common::BranchPageElement> BranchPageElements() const;

  // The free-list count rule: (index of the first id in 8-byte units after the header, number
  // of ids).
  std::pair<uint64_t, uint64_t> FreelistPageCount() const;
  // The ids of a free-list page, in page order.
  Pgids FreelistPageIds() const;

  // "ID: %d, Type: %s, count: %d, overflow: %d".
  std::string String() const;

  // The `length` bytes at `offset`; a range outside the page is a damaged-page fault.
  ByteView Bytes(uint64_t offset, uint64_t length) const;
  // The same for writing (writable views only).
  std::span<uint8_t> MutableBytes(uint64_t offset, uint64_t length) const;

 private:
  [[noreturn]] void FastCheckFailed(Pgid id) const;
  [[noreturn]] static void TooShort(size_t size);
  ByteView SlowBranchKey(uint16_t index) const;
  Pgid SlowBranchPgid(uint16_t index) const;
  LeafEntry SlowLeafAt(uint16_t index) const;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool writable_ = false;
};

class LeafPageElement {
 public:
  LeafPageElement(Page page, size_t offset) : page_(page), offset_(offset) {}

  uint32_t flags() const { return LoadU32(page_.data() + offset_); }
  uint32_t pos() const { return LoadU32(page_.data() + offset_ + 4); }
  uint32_t ksize() const { return LoadU32(page_.data() + offset_ + 8); }
  uint32_t vsize() const { return LoadU32(page_.data() + offset_ + 12); }
  void set_flags(uint32_t v) { StoreU32(page_.mutable_data() + offset_, v); }
  void set_pos(uint32_t v) { StoreU32(page_.mutable_data() + offset_ + 4, v); }
  void set_ksize(uint32_t v) { StoreU32(page_.mutable_data() + offset_ + 8, v); }
  void set_vsize(uint32_t v) { StoreU32(page_.mutable_data() + offset_ + 12, v); }

  // Key and value (checked against the page extent and the 2^31 - 1 offset limit).
  ByteView Key() const;
  ByteView Value() const;
  bool IsBucketEntry() const { return (flags() & kBucketLeafFlag) != 0; }
  // The bucket header at the start of the value, for a bucket entry.
  std::optional<InBucket> Bucket() const;

 private:
  Page page_;
  size_t offset_;
};

class BranchPageElement {
 public:
  BranchPageElement(Page page, size_t offset) : page_(page), offset_(offset) {}

  uint32_t pos() const { return LoadU32(page_.data() + offset_); }
  uint32_t ksize() const { return LoadU32(page_.data() + offset_ + 4); }
  Pgid pgid() const { return LoadU64(page_.data() + offset_ + 8); }
  void set_pos(uint32_t v) { StoreU32(page_.mutable_data() + offset_, v); }
  void set_ksize(uint32_t v) { StoreU32(page_.mutable_data() + offset_ + 4, v); }
  void set_pgid(Pgid v) { StoreU64(page_.mutable_data() + offset_ + 8, v); }

  ByteView Key() const;

 private:
  Page page_;
  size_t offset_;
};

// Sorts page views by id (dirty pages are written in id order).
inline void SortPagesById(std::vector<Page>& pages) {
  std::sort(pages.begin(), pages.end(),
            [](const Page& a, const Page& b) { return a.id() < b.id(); });
}

}  // namespace zovuduv::pagestore::common
