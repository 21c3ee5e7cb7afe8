// Small pieces the wallet route files share: answer texts and amounts, the key order of
// answers and the choice of the local node whose chain a route reads. Internal to the api
// module.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/http.h"
#include "config/emission.h"
#include "node/manager/manager.h"
#include "util/json.h"

namespace zovuduv::api::wallet_internal {

inline constexpr std::string_view kWrongPassword = "Falsches Passwort";

// One coin in zivi; amounts are answered in coins.
inline constexpr double kZivi = static_cast<double>(config::kZiviPerZide);
inline double ZideOf(uint64_t zivi) { return static_cast<double>(zivi) / kZivi; }

// Maps in answers list their keys in byte order; records nested in them keep their field order.
// `Sorted` orders one map's keys, `EncodeOrdered` writes every object as its keys stand.
inline boost::json::object Sorted(const boost::json::object& o) {
  std::vector<std::string_view> keys;
  for (const auto& kv : o) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  boost::json::object out;
  for (std::string_view k : keys) out[k] = o.at(k);
  return out;
}
inline std::string EncodeOrdered(const boost::json::value& v) {
  auto text = util::json::MarshalOrdered(v);
  return text.ok() ? *text : std::string("{}");
}
// A record as its own writer puts it, as a value that keeps the field order.
template <typename T>
boost::json::value RecordValue(const T& record) {
  std::string text;
  util::json::Writer w(&text);
  record.WriteJson(&w);
  auto v = util::json::Parse(text);
  return v.ok() ? std::move(*v) : boost::json::value(nullptr);
}

// The local node whose chain is highest (the first in the manager's order on a tie). The node
// is returned so that its chain outlives a removal meanwhile.
inline node::NodePtr HighestChainNode(node::Manager* m) {
  if (m == nullptr) return nullptr;
  node::NodePtr best;
  uint64_t best_height = 0;
  for (const node::NodePtr& n : m->GetAllNodes()) {
    if (n->chain() == nullptr) continue;
    const uint64_t h = n->chain()->GetHeight();
    if (!best || h > best_height) {
      best = n;
      best_height = h;
    }
  }
  return best;
}

// The first node of the manager's list; null without one.
inline node::NodePtr FirstNode(node::Manager* m) {
  if (m == nullptr) return nullptr;
  std::vector<node::NodePtr> all = m->GetAllNodes();
  return all.empty() ? nullptr : all.front();
}

}  // namespace zovuduv::api::wallet_internal
