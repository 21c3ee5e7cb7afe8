#include "pagestore/internal/common/verify.h"

#include <cstdlib>
#include <string>

#include "util/strings.h"

namespace zovuduv::pagestore::common {

bool IsVerificationEnabled(std::string_view kind) {
  const char* value = std::getenv("DIZEZ_VERIFY");
  if (value == nullptr) return false;
  const std::string v = util::AsciiLower(std::string_view(value));
  return v == "all" || v == util::AsciiLower(kind);
}

}  // namespace zovuduv::pagestore::common
