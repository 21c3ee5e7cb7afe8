// Basic types, constants and little-endian field access of the page-store file format.
//
// Every multi-byte integer in the file is little-endian with a fixed width; fields are read and
// written through these helpers (memcpy based), so no field needs any alignment.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace zovuduv::pagestore::common {

static_assert(std::endian::native == std::endian::little, "the file format is little-endian");

using Pgid = uint64_t;
using Txid = uint64_t;
using ByteView = std::span<const uint8_t>;

// The same bytes seen as bytes and as text; no copy.
inline ByteView BytesOf(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view TextOf(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

inline constexpr size_t kPageHeaderSize = 16;
// Every element header takes 16 bytes, branch and leaf alike.
inline constexpr size_t kPageElementSize = 16;
inline constexpr size_t kMetaSize = 64;
inline constexpr size_t kInBucketSize = 16;

inline constexpr uint16_t kBranchPageFlag = 0x01;
inline constexpr uint16_t kLeafPageFlag = 0x02;
inline constexpr uint16_t kMetaPageFlag = 0x04;
inline constexpr uint16_t kFreelistPageFlag = 0x10;
inline constexpr uint32_t kBucketLeafFlag = 0x01;

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
// A meta's `freelist` value when no free-list page is stored.
inline constexpr Pgid kPgidNoFreelist = ~Pgid{0};
// Upper bound of pos + ksize (+ vsize) in an element.
inline constexpr uint64_t kMaxAllocSize = 0x7FFFFFFF;
// A branch or leaf page holds at most this many elements; 0xFFFF is never used as a count.
inline constexpr size_t kMaxPageElements = 65534;
// The most levels (pages from a bucket's root down to a leaf, the leaf included) a sound bucket
// tree can have; a descent past it, or one meeting a page already on its path, meets a damaged
// file. Every branch page of a sound tree has at least two children (a root branch with one child
// collapses, any other branch below the minimum merges with a sibling), so a tree of d levels has
// at least 2^(d-1) leaves. Page ids are 64-bit, so there are fewer than 2^64 pages and d <= 64,
// whatever the file size.
inline constexpr size_t kMaxTreeDepth = 64;
// Free-list pages with this many ids or more keep the real count in the first 8 bytes.
inline constexpr size_t kFreelistCountOverflow = 0xFFFF;

// Page sizes a file may carry: powers of two from 1 KiB to 16 MiB (the range that open probes).
inline constexpr uint32_t kMinPageSize = 1024;
inline constexpr uint32_t kMaxPageSize = 1u << 24;
inline constexpr bool IsValidPageSize(uint64_t size) {
  return size >= kMinPageSize && size <= kMaxPageSize && std::has_single_bit(size);
}

inline uint16_t LoadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t LoadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void StoreU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Bytewise order of keys: memcmp over the common prefix, then the shorter first. Short keys
// (the chain's are 8 bytes) compare in 8-byte big-endian words without a call.
inline int CompareBytes(ByteView a, ByteView b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  if (n <= 64) {
    for (; i + 8 <= n; i += 8) {
      const uint64_t x = __builtin_bswap64(LoadU64(a.data() + i));
      const uint64_t y = __builtin_bswap64(LoadU64(b.data() + i));
      if (x != y) return x < y ? -1 : 1;
    }
  }
  if (i < n) {
    const int c = std::memcmp(a.data() + i, b.data() + i, n - i);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
inline bool BytesEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace zovuduv::pagestore::common
