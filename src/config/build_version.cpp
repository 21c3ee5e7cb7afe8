// Alone in its file: a test program links its own definition instead (see CMakeLists.txt).
#include "config/version.h"

namespace zovuduv::config {

std::string_view BuildVersion() { return ZOVUDUV_BUILD_VERSION; }

}  // namespace zovuduv::config
