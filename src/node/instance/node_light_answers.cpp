// The answers a full node gives light clients: runs of block headers and Merkle proofs of single
// transactions, each sent to the asking peer alone.
//
// A header request reads at most core::kMaxHeadersPerRead headers by index, whatever count it
// asks for (0 or less included): the answer never makes the node read or send its whole chain,
// and the asker goes on from its new height with its next request.
#include <algorithm>
#include <string>
#include <vector>

#include "core/blockchain/blockchain.h"
#include "logging/logger.h"
#include "network/messages.h"
#include "node/instance/node.h"

namespace zovuduv::node {

void Node::HandleGetHeaders(const network::Message& m, const p2p::PeerId& from) {
  auto req = m.PayloadAs<network::GetHeadersPayload>();
  if (!req.ok()) {
    logging::Warn(logging::kCatP2P, name_, "GetHeaders-Payload ungueltig: %v", req.error());
    return;
  }
  network::ProtocolHandler* proto = protocol();
  if (proto == nullptr || chain_ == nullptr) return;
  const size_t max =
      req->max_headers <= 0
          ? core::kMaxHeadersPerRead
          : static_cast<size_t>(std::min<int64_t>(req->max_headers, core::kMaxHeadersPerRead));
  network::HeadersPayload answer;
  answer.headers = chain_->GetHeaders(req->from_height, 0, max);
  auto built = proto->CreateMessage(network::msg::kHeaders, answer);
  if (!built.ok()) {
    logging::Warn(logging::kCatP2P, name_, "Headers-Response erstellen fehlgeschlagen: %v",
                  built.error());
    return;
  }
  if (auto sent = proto->SendMessage(from, *built); !sent.ok()) {
    logging::Warn(logging::kCatP2P, name_, "Headers-Response senden fehlgeschlagen: %v",
                  sent.error());
    return;
  }
  logging::Debug(logging::kCatP2P, name_, "SPV: %d Headers ab Hoehe %d an %s gesendet",
                 answer.headers.size(), req->from_height, m.sender_name);
}

void Node::HandleGetMerkleProof(const network::Message& m, const p2p::PeerId& from) {
  auto req = m.PayloadAs<network::GetMerkleProofPayload>();
  if (!req.ok()) {
    logging::Warn(logging::kCatP2P, name_, "GetMerkleProof-Payload ungueltig: %v", req.error());
    return;
  }
  network::ProtocolHandler* proto = protocol();
  if (proto == nullptr || chain_ == nullptr) return;
  // A block or transaction we do not hold is answered too, so the asker need not wait out
  // its time-out; the failure itself is the asker's business.
  network::MerkleProofPayload answer;
  answer.block_index = req->block_index;
  answer.tx_hash = req->tx_hash;
  if (auto proof = chain_->GetMerkleProof(req->block_index, req->tx_hash); proof.ok()) {
    answer.merkle_root = std::move(proof->merkle_root);
    answer.proof = std::move(proof->proof);
    answer.found = true;
  }
  if (auto built = proto->CreateMessage(network::msg::kMerkleProof, answer); built.ok()) {
    if (auto sent = proto->SendMessage(from, *built); !sent.ok()) {
      logging::Warn(logging::kCatP2P, name_, "MerkleProof-Response senden fehlgeschlagen: %v",
                    sent.error());
      return;
    }
  }
  logging::Debug(logging::kCatP2P, name_,
                 "SPV: MerkleProof fuer TX %s in Block #%d an %s gesendet (found=%v)",
                 req->tx_hash.substr(0, 16), req->block_index, m.sender_name, answer.found);
}

}  // namespace zovuduv::node
