#include "pagestore/internal/common/page.h"

#include "pagestore/internal/common/fault.h"
#include "pagestore/internal/common/meta.h"
#include "util/format.h"

namespace zovuduv::pagestore::common {

void Page::TooShort(size_t size) {
  Corruptf("page of %d bytes is shorter than its %d-byte header", size, kPageHeaderSize);
}

uint8_t* Page::mutable_data() const {
  if (!writable_) Panic("write access to a read-only page view");
  return const_cast<uint8_t*>(data_);
}

std::string Page::Typ() const {
  switch (flags()) {
    case kBranchPageFlag:
      return "branch";
    case kLeafPageFlag:
      return "leaf";
    case kMetaPageFlag:
      return "meta";
    case kFreelistPageFlag:
      return "freelist";
    default:
      return util::Format("unknown<%02x>", flags());
  }
}

common::Meta Page::Meta() const {
  return common::Meta::Decode(Bytes(kPageHeaderSize, kMetaSize).data());
}

void Page::FastCheckFailed(Pgid id) const {
  AssertPage(this->id() == id, "Page expected to be: %v, but self identifies as %v", id,
             this->id());
  const uint16_t f = flags();
  AssertPage(
      f == kBranchPageFlag || f == kLeafPageFlag || f == kMetaPageFlag || f == kFreelistPageFlag,
      "page %v: has unexpected type/flags: %x", this->id(), f);
  Panic("page check failed without a cause");
}

ByteView Page::Bytes(uint64_t offset, uint64_t length) const {
  if (offset > size_ || length > size_ - offset) {
    Corruptf("page %d: %d bytes at offset %d lie outside the page of %d bytes", id(), length,
             offset, size_);
  }
  return ByteView(data_ + offset, length);
}

std::span<uint8_t> Page::MutableBytes(uint64_t offset, uint64_t length) const {
  if (offset > size_ || length > size_ - offset) {
    Panicf("page %d: %d bytes at offset %d lie outside the page buffer of %d bytes", id(), length,
           offset, size_);
  }
  return std::span<uint8_t>(mutable_data() + offset, length);
}

common::LeafPageElement Page::LeafPageElement(uint16_t index) const {
  const uint64_t offset = kPageHeaderSize + kPageElementSize * uint64_t{index};
  Bytes(offset, kPageElementSize);
  return common::LeafPageElement(*this, offset);
}

common::BranchPageElement Page::BranchPageElement(uint16_t index) const {
  const uint64_t offset = kPageHeaderSize + kPageElementSize * uint64_t{index};
  Bytes(offset, kPageElementSize);
  return common::BranchPageElement(*this, offset);
}

ByteView Page::SlowBranchKey(uint16_t index) const { return BranchPageElement(index).Key(); }

Pgid Page::SlowBranchPgid(uint16_t index) const { return BranchPageElement(index).pgid(); }

Page::LeafEntry Page::SlowLeafAt(uint16_t index) const {
  const common::LeafPageElement e = LeafPageElement(index);
  return LeafEntry{e.Key(), e.Value(), e.flags()};
}

std::vector<common::LeafPageElement> Page::LeafPageElements() const {
  std::vector<common::LeafPageElement> out;
  const uint16_t n = count();
  if (n == 0) return out;
  Bytes(kPageHeaderSize, kPageElementSize * uint64_t{n});
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.emplace_back(*this, kPageHeaderSize + kPageElementSize * i);
  return out;
}

std::vector<common::BranchPageElement> Page::BranchPageElements() const {
  std::vector<common::BranchPageElement> out;
  const uint16_t n = count();
  if (n == 0) return out;
  Bytes(kPageHeaderSize, kPageElementSize * uint64_t{n});
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.emplace_back(*this, kPageHeaderSize + kPageElementSize * i);
  return out;
}

std::pair<uint64_t, uint64_t> Page::FreelistPageCount() const {
  AssertPage(IsFreelistPage(), "can't get freelist page count from a non-freelist page: %2x",
             flags());
  if (count() < kFreelistCountOverflow) return {0, count()};
  const uint64_t n = LoadU64(Bytes(kPageHeaderSize, 8).data());
  if (static_cast<int64_t>(n) < 0) {
    Corruptf("leading element count %d overflows int", static_cast<int64_t>(n));
  }
  return {1, n};
}

Pgids Page::FreelistPageIds() const {
  AssertPage(IsFreelistPage(), "can't get freelist page IDs from a non-freelist page: %2x",
             flags());
  const auto [index, n] = FreelistPageCount();
  if (n == 0) return {};
  const uint64_t offset = kPageHeaderSize + 8 * index;
  if (n > (size_ - std::min<uint64_t>(offset, size_)) / 8) {
    Corruptf("page %d: free list of %d ids does not fit its %d bytes", id(), n, size_);
  }
  const ByteView bytes = Bytes(offset, 8 * n);
  Pgids ids(n);
  std::memcpy(ids.data(), bytes.data(), bytes.size());
  return ids;
}

std::string Page::String() const {
  return util::Format("ID: %d, Type: %s, count: %d, overflow: %d", id(), Typ(), count(),
                      overflow());
}

namespace {

// Checks an element's offset limit and returns its key, or key and value, bytes.
ByteView ElementBytes(const Page& page, size_t offset, uint64_t pos, uint64_t ksize, uint64_t vsize,
                      uint64_t skip, uint64_t length) {
  if (pos + ksize + vsize > kMaxAllocSize) {
    Corruptf("page %d: element %d: pos %d + ksize %d + vsize %d exceeds %d", page.id(),
             (offset - kPageHeaderSize) / kPageElementSize, pos, ksize, vsize, kMaxAllocSize);
  }
  return page.Bytes(offset + pos + skip, length);
}

}  // namespace

ByteView LeafPageElement::Key() const {
  return ElementBytes(page_, offset_, pos(), ksize(), vsize(), 0, ksize());
}

ByteView LeafPageElement::Value() const {
  return ElementBytes(page_, offset_, pos(), ksize(), vsize(), ksize(), vsize());
}

std::optional<InBucket> LeafPageElement::Bucket() const {
  if (!IsBucketEntry()) return std::nullopt;
  return InBucket::Decode(Value());
}

ByteView BranchPageElement::Key() const {
  return ElementBytes(page_, offset_, pos(), ksize(), 0, 0, ksize());
}

}  // namespace zovuduv::pagestore::common
