// The build version of the test program that stands for the next release: linked in place of
// the project's own, the rest of the program unchanged.
#include "config/version.h"

namespace zovuduv::config {

std::string_view BuildVersion() { return "0.30.23"; }

}  // namespace zovuduv::config
