/*
 * Builds one view of the remote peers out of the peer tables of several local hosts, and asks a
 * seed over HTTP for the hash of one block. Both functions return plain values and share no state.
 * An empty hash means that the seed gave no usable answer, so a caller must not compare it as if
 * it were a hash.
 */
#include "node/manager/sync_services.h"

#include <boost/json/parse.hpp>

#include "core/block/block.h"
#include "logging/logger.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"

namespace zovuduv::node {

std::map<std::string, MergedPeer> CollectMergedPeers(const std::vector<NodePtr>& nodes,
                                                     util::WallTime now, util::Nanos window) {
  std::map<std::string, MergedPeer> out;
  for (const NodePtr& node : nodes) {
    if (node == nullptr) continue;
    network::NodeHost* host = node->host();
    if (host == nullptr) continue;
    for (network::PeerInfo& p : host->tables().GetConnectedPeers()) {
      if (!p.id.valid() || !p.genesis_validated) continue;
      // A default-constructed time marks a peer without a last-seen. An age of exactly the window
      // still passes.
      if (p.last_seen == util::WallTime{} || now - p.last_seen > window) continue;
      const std::string key = p.id.ToString();
      auto it = out.find(key);
      // With heights 7, 9 and 9 for one identity, the second record replaces the first and the
      // third is dropped, so the earlier route stays.
      if (it != out.end() && it->second.height >= p.chain_height) continue;
      // Read before std::move(p) gives the record away.
      const uint64_t height = p.chain_height;
      out[key] = MergedPeer{height, std::move(p), node};
    }
  }
  return out;
}

std::string FetchRemoteBlockHash(httpclient::Client& client, const std::string& root,
                                 uint64_t height, util::Nanos timeout) {
  const std::string url =
      root + "/api/blockchain/blocks?from=" + std::to_string(height) + "&limit=1&ascending=true";
  util::Result<httpclient::Response> got = client.Get(url, timeout, kMaxBlockHashAnswerBytes);
  if (!got.ok()) return {};
  if (got->status != 200) {
    logging::Debug(logging::kCatChain, kManagerComponent,
                   "fetchRemoteBlockHash: HTTP %d von %s für Block #%d", got->status, root, height);
    return {};
  }
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(got->body, ec);
  const boost::json::array* blocks = ec ? nullptr : v.if_array();
  if (blocks == nullptr) {
    logging::Debug(logging::kCatChain, kManagerComponent,
                   "fetchRemoteBlockHash: Decode fehlgeschlagen für Block #%d von %s: %v", height,
                   root, ec ? ec.message() : std::string("keine Block-Liste"));
    return {};
  }
  if (blocks->empty()) return {};
  util::Result<core::Block> first = core::BlockFromJson(blocks->front());
  if (!first.ok()) {
    logging::Debug(logging::kCatChain, kManagerComponent,
                   "fetchRemoteBlockHash: Decode fehlgeschlagen für Block #%d von %s: %v", height,
                   root, first.error().message());
    return {};
  }
  // The query only sets where the list begins, so the first block may have another index; its hash
  // must not pass for the one asked for.
  if (first->index != height) return {};
  return first->hash;
}

}  // namespace zovuduv::node
