#include "util/memory.h"

#include <malloc.h>

namespace zovuduv::util {

bool GiveLargeBlocksBack() {
  // A fixed threshold also turns off the allocator's own raising of it.
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes)) == 1;
}

}  // namespace zovuduv::util
