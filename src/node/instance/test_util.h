// Helpers of the node tests: the newest lines the process logger keeps, and a node's events.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "node/instance/node.h"

namespace zovuduv::node::testing {

// How many of the newest `newest` log lines contain `text`.
inline int CountLogs(std::string_view text, int newest = 400) {
  int n = 0;
  for (const auto& e : logging::GlobalLogger().GetRecentLogs(newest)) {
    if (e->message.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Whether one of the newest `newest` log lines contains `text`.
inline bool Logged(std::string_view text, int newest = 200) {
  for (const auto& e : logging::GlobalLogger().GetRecentLogs(newest)) {
    if (e->message.find(text) != std::string::npos) return true;
  }
  return false;
}

// Takes every event the node has queued, oldest first.
inline std::vector<NodeEvent> Drain(Node& n) {
  std::vector<NodeEvent> out;
  while (auto e = n.events().TryPop()) out.push_back(std::move(*e));
  return out;
}

}  // namespace zovuduv::node::testing
