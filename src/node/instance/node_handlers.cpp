// The message handler table: every message type a node answers, bound once by Start.
//
// Handlers run on the reading task of the sending peer's stream ("request_blocks" and
// "response_blocks" on the protocol's block workers), so the messages of one stream are handled
// in arrival order. A type without an entry is logged and dropped by the protocol handler.
// Handlers that have not been written yet drop their message with a DEBUG line.
#include <string>

#include "logging/logger.h"
#include "node/instance/node.h"

namespace zovuduv::node {
namespace {

using HandlerFn = void (Node::*)(const network::Message&, const p2p::PeerId&);

}  // namespace

std::vector<HandlerBinding> MessageHandlerTable() {
  return {
      {"handshake", "handleHandshake"},
      {"new_block", "handleNewBlock"},
      {"new_transaction", "handleNewTransaction"},
      {"request_chain", "handleRequestChain"},
      {"response_chain", "handleResponseChain"},
      {"role_announce", "handleRoleAnnounce"},
      {"validator_announce", "handleValidatorAnnounce"},
      {"ping", "handlePing"},
      {"pong", "handlePong"},
      {"request_blocks", "handleRequestBlocks"},
      {"response_blocks", "handleResponseBlocks"},
      {"notification", "handleNotification"},
      {"update_proposal", "handleUpdateProposal"},
      {"update_trigger", "handleUpdateTrigger"},
      {"leader_election", "handleLeaderElection"},
      {"pre_commit", "handlePreCommit"},
      {"bond_request", "handleBondRequest"},
      {"gov_proposal", "handleGovProposal"},
      {"gov_vote", "handleGovVote"},
      {"gov_sync", "handleGovSync"},
      {"get_headers", "handleGetHeaders"},
      {"get_merkle_proof", "handleGetMerkleProof"},
      {"block_attestation", "handleBlockAttestation"},
      {"block_proposal", "handleBlockProposal"},
      {"peer_list", "handlePeerExchange"},
      {"mining_prep", "handleMiningPrep"},
      {"mining_standby", "handleMiningPrep"},
  };
}

void Node::RegisterMessageHandlers(network::ProtocolHandler& proto, network::NodeHost& host) {
  struct Entry {
    std::string_view type;
    HandlerFn fn;  // null: the host's own handler
  };
  static constexpr Entry kEntries[] = {
      {"handshake", &Node::HandleHandshake},
      {"new_block", &Node::HandleNewBlock},
      {"new_transaction", &Node::HandleNewTransaction},
      {"request_chain", &Node::HandleRequestChain},
      {"response_chain", &Node::HandleResponseChain},
      {"role_announce", &Node::HandleRoleAnnounce},
      {"validator_announce", &Node::HandleValidatorAnnounce},
      {"ping", &Node::HandlePing},
      {"pong", &Node::HandlePong},
      {"request_blocks", &Node::HandleRequestBlocks},
      {"response_blocks", &Node::HandleResponseBlocks},
      {"notification", &Node::HandleNotification},
      {"update_proposal", &Node::HandleUpdateProposal},
      {"update_trigger", &Node::HandleUpdateTrigger},
      {"leader_election", &Node::HandleLeaderElection},
      {"pre_commit", &Node::HandlePreCommit},
      {"bond_request", &Node::HandleBondRequest},
      {"gov_proposal", &Node::HandleGovProposal},
      {"gov_vote", &Node::HandleGovVote},
      {"gov_sync", &Node::HandleGovSync},
      {"get_headers", &Node::HandleGetHeaders},
      {"get_merkle_proof", &Node::HandleGetMerkleProof},
      {"block_attestation", &Node::HandleBlockAttestation},
      {"block_proposal", &Node::HandleBlockProposal},
      {"peer_list", nullptr},
      {"mining_prep", &Node::HandleMiningPrep},
      {"mining_standby", &Node::HandleMiningPrep},
  };
  for (const Entry& e : kEntries) {
    if (e.fn == nullptr) {
      // Peer exchange belongs to the host: it offers and takes the addresses it keeps.
      host.RegisterPeerExchange(proto);
      continue;
    }
    const HandlerFn fn = e.fn;
    proto.RegisterHandler(e.type, [this, fn](const network::Message& m, const p2p::PeerId& from) {
      (this->*fn)(m, from);
    });
  }
}

void Node::DropUnhandled(std::string_view handler, const network::Message& m,
                         const p2p::PeerId& from) {
  logging::Debug(logging::kCatP2P, name_, "%s: Nachricht %s von %s ohne Verarbeitung verworfen",
                 handler, m.type, from.ToString().substr(0, 12));
}

}  // namespace zovuduv::node
