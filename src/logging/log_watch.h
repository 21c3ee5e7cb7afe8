// For tests: the lines the process logger writes from a point on.
//
// A LogWatch marks the newest line when it is made; Lines() and Has() see only what came after,
// up to the newest 1000 (the logger's ring of recent lines). Not thread-safe itself; the logger
// it reads is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace zovuduv::logging {

class LogWatch {
 public:
  LogWatch() {
    auto recent = GlobalLogger().GetRecentLogs(1);
    if (!recent.empty()) mark_ = recent.front();
  }

  // The messages written since the mark, oldest first.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : GlobalLogger().GetRecentLogs(1000)) {
      if (e == mark_) break;
      out.insert(out.begin(), e->message);
    }
    return out;
  }

  // True when a message written since the mark contains `needle`.
  bool Has(std::string_view needle) const {
    for (const auto& e : GlobalLogger().GetRecentLogs(1000)) {
      if (e == mark_) break;
      if (e->message.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  EntryPtr mark_;
};

}  // namespace zovuduv::logging
