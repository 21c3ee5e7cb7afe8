// Light nodes: header-only clients of the chain that ride on a full local node. Each keeps the
// block headers in its own HeaderChain (saved as headerchain.json in its folder), asks a peer
// of its full node for the next headers every 30 s, and checks a transaction by a Merkle proof
// against the stored header of its block.
//
//   auto lights = node::MakeLightNodes();
//   m.services.light_nodes = lights;
//   auto mgr = std::make_unique<Manager>(std::move(m));
//   lights->Attach(mgr.get());
//   auto ln = mgr->CreateLightNode("l1");
//
// What a peer can make a light node take is bounded: a "headers" answer counts only from the
// peer that was asked, within kHeaderAnswerWindow of the request, only its first
// kMaxHeadersPerRequest headers, and only as far as each header links to the one before (the
// first one being our genesis block), has a hash of 64 lower-case hex digits, lies no more than
// kMaxHeaderFutureSeconds in the future
// and, from index 2 on, keeps kMinHeaderSpacingSeconds to its predecessor; a "merkle_proof"
// answer counts only for a request waiting under its key that went to the answering peer, and
// only with at most kMaxProofSteps steps. The proof is always checked against our own header.
//
// One router per full node takes that node's "headers" and "merkle_proof" handlers and hands
// each answer on: "headers" to the light node whose request to that peer is open (the one
// asked from the answer's first index when several are), "merkle_proof" to every request
// waiting under its key, so several light nodes on one full node each get their answers.
//
// Ownership: the manager holds the factory and the light nodes; a light node holds the full
// node it rides on (so its host, handler and chain stay valid) and its header loop runs on the
// manager's tasks and clock; the loop ends at Stop or when the manager's tasks stop.
// Thread-safety: every method may be called from any thread; each light node has one lock for
// its sync state, one for its open header request and one for its waiting proof requests, none
// held while a message is sent, a file written or the header chain changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "node/manager/light_nodes.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {

class Manager;

inline constexpr util::Nanos kHeaderSyncInterval = std::chrono::seconds(30);
inline constexpr int64_t kMaxHeadersPerRequest = 500;
inline constexpr util::Nanos kProofTimeout = std::chrono::seconds(10);
inline constexpr util::Nanos kHeaderAnswerWindow = std::chrono::seconds(30);
inline constexpr size_t kMaxProofSteps = 64;
inline constexpr int64_t kMaxHeaderFutureSeconds = 120;
inline constexpr int64_t kMinHeaderSpacingSeconds = 3;

class LightNodeService;

// Builds a light node factory; Attach binds it to its manager before the first light node.
std::shared_ptr<LightNodeService> MakeLightNodes();

class LightNodeService final : public LightNodeFactory {
 public:
  LightNodeService();
  ~LightNodeService() override;
  // Once, before the manager's first light node.
  void Attach(Manager* manager);
  util::Result<std::shared_ptr<LightNode>> StartLightNode(
      const std::string& name, const std::string& folder,
      const std::shared_ptr<Node>& ride) override;

 private:
  struct Routers;
  Manager* manager_ = nullptr;
  std::unique_ptr<Routers> routers_;
};

}  // namespace zovuduv::node
