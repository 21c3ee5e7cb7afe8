#include "pagestore/internal/common/inode.h"

#include <cstring>

#include "pagestore/internal/common/fault.h"

namespace zovuduv::pagestore::common {

Inodes ReadInodeFromPage(const Page& page) {
  const uint16_t n = page.count();
  Inodes inodes;
  // A node is read to be changed: room for one more entry spares the first insert a regrowth.
  inodes.reserve(n + size_t{1});
  inodes.resize(n);
  if (n == 0) return inodes;
  // The element array lies inside the page (else the fault names the page); each element's
  // bytes are checked by the accessors below, which fault through the element view.
  (void)page.Bytes(kPageHeaderSize, kPageElementSize * uint64_t{n});
  if (page.IsLeafPage()) {
    for (uint16_t i = 0; i < n; ++i) {
      const Page::LeafEntry e = page.LeafAt(i);
      inodes[i].flags = e.flags;
      inodes[i].key = e.key;
      inodes[i].value = e.value;
    }
  } else {
    for (uint16_t i = 0; i < n; ++i) {
      inodes[i].pgid = page.BranchPgid(i);
      inodes[i].key = page.BranchKey(i);
    }
  }
  for (const Inode& in : inodes) {
    AssertPage(!in.key.empty(), "read: zero-length inode key");
  }
  return inodes;
}

uint32_t WriteInodeToPage(const Inodes& inodes, Page& page) {
  const bool leaf = page.IsLeafPage();
  uint64_t off = kPageHeaderSize + kPageElementSize * uint64_t{inodes.size()};
  if (off > page.size()) {
    Panicf("write: %d elements do not fit a page buffer of %d bytes", inodes.size(), page.size());
  }
  if (inodes.empty()) return static_cast<uint32_t>(off);
  // Every commit encodes each dirty node this way: the elements are written straight into the
  // buffer (its extent is checked per entry below, the element array above).
  uint8_t* const base = page.mutable_data();
  const uint64_t size = page.size();
  const Pgid self = page.id();
  for (size_t i = 0; i < inodes.size(); ++i) {
    const Inode& item = inodes[i];
    Assert(!item.key.empty(), "write: zero-length inode key");
    const uint64_t sz = uint64_t{item.key.size()} + item.value.size();
    if (sz > kMaxAllocSize) {
      Panicf("write: inode of %d bytes exceeds the limit of %d bytes", sz, kMaxAllocSize);
    }
    if (off > size || sz > size - off) (void)page.MutableBytes(off, sz);  // faults
    const uint64_t elem_off = kPageHeaderSize + kPageElementSize * i;
    uint8_t* const elem = base + elem_off;
    const uint32_t pos = static_cast<uint32_t>(off - elem_off);
    if (leaf) {
      StoreU32(elem, item.flags);
      StoreU32(elem + 4, pos);
      StoreU32(elem + 8, static_cast<uint32_t>(item.key.size()));
      StoreU32(elem + 12, static_cast<uint32_t>(item.value.size()));
    } else {
      StoreU32(elem, pos);
      StoreU32(elem + 4, static_cast<uint32_t>(item.key.size()));
      StoreU64(elem + 8, item.pgid);
      Assert(item.pgid != self, "write: circular dependency occurred");
    }
    uint8_t* const data = base + off;
    std::memcpy(data, item.key.data(), item.key.size());
    if (!item.value.empty())
      std::memcpy(data + item.key.size(), item.value.data(), item.value.size());
    off += sz;
  }
  return static_cast<uint32_t>(off);
}

}  // namespace zovuduv::pagestore::common
