// The component names of the node manager's log lines, for the sources outside manager.h's
// reach that log as the manager (the node state control, the wallet backups).
#pragma once

#include <string_view>

namespace zovuduv::node {

inline constexpr std::string_view kManagerComponent = "Manager";
inline constexpr std::string_view kManagerV2Component = "ManagerV2";

}  // namespace zovuduv::node
