// Dialling an explicit list of peer addresses: the node's configured bootstrap peers, the
// manager's local and sibling addresses and the API's connect route.
//
// Texts of one peer are merged, so a peer named with several addresses is dialled once with
// all of them. Each peer gets up to kBootstrapTries dials, one peer after the other, pausing
// 100 ms after the first failure and 200 ms after the second (on the given clock). The host
// itself and peers already connected are skipped. Bad texts are logged and skipped.
//
// Thread-safety: the function keeps no state; it blocks the calling task until every dial has
// ended or `stop` is requested.
#pragma once

#include <span>
#include <stop_token>
#include <string>

#include "p2p/host.h"
#include "util/clock.h"

namespace zovuduv::network {

inline constexpr int kBootstrapTries = 3;
inline constexpr util::Nanos kBootstrapRetryStep = std::chrono::milliseconds(100);

// Returns how many peers were connected.
int ConnectToBootstrapList(p2p::Host& host, std::span<const std::string> texts,
                           const std::string& node_name, util::Clock* clock,
                           std::stop_token stop = {});

}  // namespace zovuduv::network
