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

// A request body read as far as it goes: a body that is no JSON object reads as empty fields,
// and a field of the wrong kind as empty (false, 0), so such a body fails the route's own
// checks rather than being refused as a whole.
class LooseBody {
 public:
  explicit LooseBody(std::string_view text) {
    if (auto o = util::json::ParseObject(text); o.ok()) o_ = std::move(*o);
  }
  std::string Text(std::string_view key) const {
    std::string out;
    if (!util::json::GetString(o_, key, &out).ok()) out.clear();
    return out;
  }
  bool Flag(std::string_view key) const {
    bool out = false;
    if (!util::json::GetBool(o_, key, &out).ok()) out = false;
    return out;
  }
  double Number(std::string_view key) const {
    double out = 0;
    if (!util::json::GetDouble(o_, key, &out).ok()) out = 0;
    return out;
  }

 private:
  boost::json::object o_;
};

// Answers `o` with its keys in byte order; records placed in it keep their own field order.
inline void AnswerSorted(Response& res, const boost::json::object& o) {
  JsonResponse(res, EncodeOrdered(Sorted(o)));
}

// At most the first 16 characters, as log lines and messages show addresses and hashes.
inline std::string_view Short16(std::string_view s) { return s.substr(0, 16); }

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
