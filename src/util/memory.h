// How the process takes memory from the system.
//
// Thread-safety: call once at start-up, before other threads allocate.
#pragma once

#include <cstddef>

namespace zovuduv::util {

// Blocks from this size up get mappings of their own.
inline constexpr size_t kOwnMappingBytes = 256 * 1024;

// Makes every block of kOwnMappingBytes or more a mapping of its own, so that freeing it gives
// the memory back to the system at once. Without this the allocator raises its threshold after
// the first large free and keeps later large blocks in per-thread arenas: lines of many
// megabytes read on many threads (a flood of them, or honest batches) stay resident after
// they are freed, and one thread cannot reuse another's. Returns false when the allocator
// refused the setting.
bool GiveLargeBlocksBack();

}  // namespace zovuduv::util
