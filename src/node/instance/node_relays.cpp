// Notifications, update messages, bond requests and governance items between peers.
//
// Bond requests and governance items spread by flooding: every node handles an item once (the
// first insertion of its key into a relay set wins) and passes it on to every peer but the
// sender. Notifications and update messages end at the receiving process; the manager decides
// what travels further. What a peer sends is checked before it takes a relay key: a vote must
// carry a signature under the key of the voter's registered address, an update proposal the
// founder's signature, and texts stay within fixed bounds, so a forged or oversized item can
// neither be counted, nor relayed, nor keep the genuine one out.
#include <string>
#include <utility>
#include <vector>

#include "core/bond/bond.h"
#include "core/wallet/address.h"
#include "logging/logger.h"
#include "node/instance/node.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

// Candidate and timestamp identify a request. The same candidate at 100 and at 200 gives two keys,
// so both are handled; the same pair with another amount or message counts as a repeat.
std::string BondKey(std::string_view address, int64_t timestamp) {
  return util::Format("bond:%s:%d", address, timestamp);
}
// Proposals and votes share the kGovMessages set, so the two prefixes keep a proposal id from
// colliding with a vote key.
std::string GovProposalKey(std::string_view id) { return util::Format("gov-prop:%s", id); }
// The choice and the timestamp are not part of the key: while it is in the set, a further vote
// message of the same validator on the same proposal is dropped, whatever it chooses.
std::string GovVoteKey(std::string_view id, std::string_view validator) {
  return util::Format("gov-vote:%s:%s", id, validator);
}

// Fractions of a second are cut off, so a time of 1700000000.9 is sent as 1700000000. Whole
// seconds are also what the vote signature covers, so they must survive the way into the book and
// back.
int64_t RelayUnixSeconds(util::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
util::WallTime RelayFromUnixSeconds(int64_t s) { return util::WallTime(std::chrono::seconds(s)); }

// Turns a vote from the book back into its wire form for SyncGovernanceToPeer. Public key and
// signature must go along, or the receiver could not check the vote itself.
network::GovVotePayload VotePayload(const std::string& proposal_id, const consensus::Vote& v) {
  network::GovVotePayload out;
  out.proposal_id = proposal_id;
  out.validator = v.validator;
  out.address = v.address;
  out.choice = v.choice;
  out.weight = v.weight;
  out.timestamp = RelayUnixSeconds(v.timestamp);
  out.public_key = v.public_key;
  out.signature = v.signature;
  return out;
}

}  // namespace

// Neither the status nor the votes are part of this payload; a sync sends the votes in a list of
// their own.
network::GovProposalPayload GovProposalToPayload(const consensus::Proposal& p) {
  network::GovProposalPayload out;
  out.id = p.id;
  out.type = p.type;
  out.title = p.title;
  out.description = p.description;
  out.proposer = p.proposer;
  out.proposer_addr = p.proposer_addr;
  out.created_at = RelayUnixSeconds(p.created_at);
  out.ends_at = RelayUnixSeconds(p.ends_at);
  out.param_key = p.param_key;
  out.param_value = p.param_value;
  out.param_old = p.param_old;
  return out;
}

consensus::Proposal ProposalFromPayload(const network::GovProposalPayload& p) {
  consensus::Proposal out;
  out.id = p.id;
  // The comparison is exact and case-sensitive: "parameter" is kept, while "Parameter" or an
  // unknown type is stored as "text".
  out.type = p.type == "parameter" ? "parameter" : "text";
  out.title = p.title;
  out.description = p.description;
  out.proposer = p.proposer;
  out.proposer_addr = p.proposer_addr;
  // The payload carries no status, so an imported proposal starts as active.
  out.status = std::string(consensus::kProposalActive);
  out.created_at = RelayFromUnixSeconds(p.created_at);
  out.ends_at = RelayFromUnixSeconds(p.ends_at);
  out.param_key = p.param_key;
  out.param_value = p.param_value;
  out.param_old = p.param_old;
  return out;
}

// Sizes are counted in bytes, not characters, and a text exactly at its limit passes. The id must
// not be empty because the relay key is built from it. The type is bounded but not checked for a
// known value, which ProposalFromPayload settles.
bool GovProposalWithinBounds(const network::GovProposalPayload& p) {
  return !p.id.empty() && p.id.size() <= kMaxGovParamBytes && p.title.size() <= kMaxGovTitleBytes &&
         p.description.size() <= kMaxGovDescriptionBytes &&
         p.param_key.size() <= kMaxGovParamBytes && p.param_value.size() <= kMaxGovParamBytes &&
         p.param_old.size() <= kMaxGovParamBytes && p.proposer.size() <= kMaxGovParamBytes &&
         p.proposer_addr.size() <= kMaxGovParamBytes && p.type.size() <= kMaxGovParamBytes;
}

// The amount must lie between 1 and kMaxBondRequestAmount, both included, so a request for 0 is
// dropped. The candidate name may be empty, the address must have the right form.
bool BondRequestWithinBounds(const network::BondRequestPayload& p) {
  return core::IsZideAddressFormat(p.candidate_address) && p.amount_needed >= 1 &&
         p.amount_needed <= kMaxBondRequestAmount &&
         p.message.size() <= kMaxBondRequestMessageBytes &&
         p.candidate_name.size() <= kMaxGovParamBytes;
}

// Only lengths are checked, so empty fields pass. A title or message has its own limit; the short
// fields share the governance parameter limit.
bool NotificationWithinBounds(const network::NotificationPayload& n) {
  return n.title.size() <= kMaxNotificationTitleBytes &&
         n.message.size() <= kMaxNotificationMessageBytes && n.id.size() <= kMaxGovParamBytes &&
         n.level.size() <= kMaxGovParamBytes && n.category.size() <= kMaxGovParamBytes &&
         n.source.size() <= kMaxGovParamBytes && n.version.size() <= kMaxGovParamBytes &&
         n.demotion_address.size() <= kMaxGovParamBytes;
}

// The weight is left out on purpose of the type: SignedVote gets none here, so a peer's claimed
// weight does not reach the import. A vote sent with weight 1000000000 is still counted by what
// the engine knows of the validator.
consensus::SignedVote SignedVoteOf(const network::GovVotePayload& v) {
  consensus::SignedVote out;
  out.proposal_id = v.proposal_id;
  out.validator = v.validator;
  out.address = v.address;
  out.choice = v.choice;
  out.timestamp_unix = v.timestamp;
  out.public_key = v.public_key;
  out.signature = v.signature;
  return out;
}

// --- Notifications and update messages.

void Node::HandleNotification(const network::Message& m, const p2p::PeerId&) {
  auto decoded = m.PayloadAs<network::NotificationPayload>();
  if (!decoded.ok()) return;
  const network::NotificationPayload& n = *decoded;
  // The list keeps what peers send: an oversized notice is not taken.
  if (!NotificationWithinBounds(n)) {
    logging::Debug(logging::kCatP2P, name_, "Notification von %s verworfen: ausserhalb der Grenzen",
                   m.sender_name);
    return;
  }
  // Both conditions must hold: a critical security notice from a peer stops here, while a security
  // notice of level "warning" still reaches the callback.
  if (n.category == "security" && n.level == "critical") {
    logging::Debug(logging::kCatP2P, name_, "Remote Fork-Notification ignoriert: %s", n.title);
    return;
  }
  logging::Info(logging::kCatP2P, name_, "Notification empfangen: [%s] %s", n.level, n.title);
  // A demotion notice is unsigned: taking its cooldown would let any peer hold back a
  // candidate's promotion. The node's own cooldown comes from its engine and its metadata.
  if (n.category == "demotion" && !n.demotion_address.empty() && n.demotion_until != 0 &&
      n.demotion_address == address()) {
    // This branch only logs. The notice still goes on to the callback below, but no cooldown is
    // set from it.
    logging::Debug(logging::kCatConsensus, name_,
                   "Demotion-Notification nicht uebernommen (unsigniert): %s", n.title);
  }
  if (callbacks_.on_notification) callbacks_.on_notification(n);
}

// Hands a decoded trigger on as it came; which version to act on is the manager's decision. It is
// not relayed to other peers.
void Node::HandleUpdateTrigger(const network::Message& m, const p2p::PeerId&) {
  auto decoded = m.PayloadAs<network::UpdateTriggerPayload>();
  if (!decoded.ok()) {
    logging::Warn(logging::kCatP2P, name_, "Update-Trigger ungueltig: %v", decoded.error());
    return;
  }
  logging::Info(logging::kCatP2P, name_, "Update-Trigger v%s von %s empfangen",
                decoded->proposal_version, decoded->triggered_by);
  if (callbacks_.on_update_trigger) callbacks_.on_update_trigger(*decoded);
}

void Node::HandleUpdateProposal(const network::Message& m, const p2p::PeerId&) {
  auto decoded = m.PayloadAs<network::UpdateProposalPayload>();
  if (!decoded.ok()) {
    logging::Warn(logging::kCatP2P, name_, "Update-Proposal ungueltig: %v", decoded.error());
    return;
  }
  // An empty text or a JSON null means that the peer has no proposal to offer, so it is dropped
  // without a warning.
  if (decoded->proposal_json.empty() || decoded->proposal_json == "null") return;
  auto proposal = core::ProposalFromJson(decoded->proposal_json);
  if (!proposal.ok()) {
    logging::Warn(logging::kCatP2P, name_, "Update-Proposal ungueltig: %v", proposal.error());
    return;
  }
  // The callback replaces the built-in founder key rather than adding to it, so exactly one of the
  // two checks decides. It must pass before on_update_proposal sees the proposal.
  const util::Result<> verified = callbacks_.verify_update_proposal
                                      ? callbacks_.verify_update_proposal(*proposal)
                                      : proposal->Verify(core::BuiltInFounderPublicKey());
  if (!verified.ok()) {
    logging::Warn(logging::kCatP2P, name_, "Update-Proposal Signatur ungueltig: %v",
                  verified.error());
    return;
  }
  logging::Info(logging::kCatP2P, name_, "Update-Proposal empfangen: v%s (Hard-Fork: %v)",
                proposal->version, proposal->is_hard_fork);
  if (callbacks_.on_update_proposal) callbacks_.on_update_proposal(*proposal);
}

// Without a protocol handler, or if the message cannot be built, nothing is sent and the caller is
// not told.
void Node::BroadcastNotification(const network::NotificationPayload& n) {
  network::ProtocolHandler* p = protocol();
  if (p == nullptr) return;
  auto built = p->CreateMessage(network::msg::kNotification, n);
  if (!built.ok()) return;
  p->BroadcastMessage(*built);
}

void Node::BroadcastUpdateProposal(const core::UpdateProposal& proposal) {
  network::ProtocolHandler* p = protocol();
  if (p == nullptr) return;
  // The proposal travels as one JSON text inside the payload, which HandleUpdateProposal parses
  // again on the other side before it checks the signature.
  auto built = p->CreateMessage(network::msg::kUpdateProposal,
                                network::UpdateProposalPayload{proposal.ToJson()});
  if (!built.ok()) return;
  p->BroadcastMessage(*built);
  logging::Info(logging::kCatP2P, name_, "Update-Proposal v%s an alle Peers gebroadcastet",
                proposal.version);
}

// --- Bond requests.

void Node::HandleBondRequest(const network::Message& m, const p2p::PeerId& from) {
  auto decoded = m.PayloadAs<network::BondRequestPayload>();
  if (!decoded.ok()) {
    logging::Warn(logging::kCatP2P, name_, "Bond-Request ungueltig: %v", decoded.error());
    return;
  }
  const network::BondRequestPayload& r = *decoded;
  if (!BondRequestWithinBounds(r)) {
    logging::Debug(logging::kCatP2P, name_, "Bond-Request von %s verworfen: ausserhalb der Grenzen",
                   m.sender_name);
    return;
  }
  // A request for this node's own address is neither recorded nor relayed, and it takes no relay
  // key.
  if (r.candidate_address == address()) return;
  // From here on the request counts as seen. The checks above must stay before this line, or a
  // dropped request would block a valid one with the same address and timestamp.
  if (!MarkRelayedOnce(RelaySet::kBondRequests, BondKey(r.candidate_address, r.timestamp))) return;
  core::BondRequest request;
  request.candidate_address = r.candidate_address;
  request.candidate_name = r.candidate_name;
  request.amount_needed = r.amount_needed;
  request.timestamp = r.timestamp;
  request.message = r.message;
  // Taken locally before the relay, so the request is handled here even when no protocol handler
  // exists to pass it on.
  TakeBondRequest(request);
  if (network::ProtocolHandler* p = protocol()) {
    // A fresh message is built from the decoded payload. The peer it came from is left out; other
    // peers that already have it drop it by their own relay key.
    if (auto built = p->CreateMessage(network::msg::kBondRequest, r); built.ok()) {
      p->BroadcastMessageExcept(*built, from);
    }
  }
  logging::Info(logging::kCatP2P, name_,
                "Bond-Request empfangen + relayed: %s (%s) benoetigt Bonding", r.candidate_name,
                r.candidate_address.substr(0, 16));
}

void Node::BroadcastBondRequest(const core::BondRequest& request) {
  logging::Info(logging::kCatP2P, name_, "BroadcastBondRequest aufgerufen fuer %s",
                request.candidate_name);
  // Checked before the relay key is taken, so a call without a protocol handler does not mark a
  // request that was never sent.
  network::ProtocolHandler* p = protocol();
  if (p == nullptr) {
    logging::Warn(logging::kCatP2P, name_, "BroadcastBondRequest: Protocol ist nil");
    return;
  }
  // A copy that comes back from a peer is then not taken and passed on once more.
  (void)MarkRelayedOnce(RelaySet::kBondRequests,
                        BondKey(request.candidate_address, request.timestamp));
  // This function only sends. A copy that comes back is dropped by its key before TakeBondRequest,
  // so a caller that wants the request recorded on this node must do so itself.
  network::BondRequestPayload payload;
  payload.candidate_address = request.candidate_address;
  payload.candidate_name = request.candidate_name;
  payload.amount_needed = request.amount_needed;
  payload.timestamp = request.timestamp;
  payload.message = request.message;
  auto built = p->CreateMessage(network::msg::kBondRequest, payload);
  if (!built.ok()) {
    logging::Warn(logging::kCatP2P, name_, "BroadcastBondRequest: CreateMessage fehlgeschlagen: %v",
                  built.error());
    return;
  }
  p->BroadcastMessage(*built);
  logging::Info(logging::kCatP2P, name_, "Bond-Request gebroadcastet: %s benoetigt Bonding",
                request.candidate_name);
}

// --- Governance.

void Node::HandleGovProposal(const network::Message& m, const p2p::PeerId& from) {
  auto decoded = m.PayloadAs<network::GovProposalPayload>();
  if (!decoded.ok()) {
    logging::Warn(logging::kCatP2P, name_, "Gov-Proposal ungueltig: %v", decoded.error());
    return;
  }
  const network::GovProposalPayload& gp = *decoded;
  // The bounds come before the relay key, so an oversized proposal cannot use up the key of a
  // valid one with the same id.
  if (!GovProposalWithinBounds(gp)) {
    logging::Debug(logging::kCatP2P, name_, "Gov-Proposal von %s verworfen: ausserhalb der Grenzen",
                   m.sender_name);
    return;
  }
  if (!MarkRelayedOnce(RelaySet::kGovMessages, GovProposalKey(gp.id))) return;
  // A failed import does not end the function. A proposal already known from a sync is not
  // announced again, but its first message is still relayed, as it is when there is no engine.
  if (engine_ != nullptr && engine_->governance().ImportProposal(ProposalFromPayload(gp))) {
    logging::Info(logging::kCatP2P, name_, "Gov-Proposal %s (%s) via P2P importiert von %s", gp.id,
                  gp.title, m.sender_name);
    if (callbacks_.on_gov_proposal_received) {
      callbacks_.on_gov_proposal_received(gp.id, gp.title, gp.proposer);
    }
  }
  if (network::ProtocolHandler* p = protocol()) {
    // Sends the payload as received, not the stored form: a type of "Parameter" travels on
    // unchanged, and each receiver running this code turns it into "text" for its own book.
    if (auto built = p->CreateMessage(network::msg::kGovProposal, gp); built.ok()) {
      p->BroadcastMessageExcept(*built, from);
    }
  }
}

void Node::HandleGovVote(const network::Message& m, const p2p::PeerId& from) {
  auto decoded = m.PayloadAs<network::GovVotePayload>();
  if (!decoded.ok()) {
    logging::Warn(logging::kCatP2P, name_, "Gov-Vote ungueltig: %v", decoded.error());
    return;
  }
  const network::GovVotePayload& v = *decoded;
  // Checked before the relay key: a forged vote must not take the key of the genuine one.
  const consensus::SignedVote signed_vote = SignedVoteOf(v);
  // Without an engine no signature can be checked, so the vote is dropped unrelayed, whereas a
  // proposal is passed on even then.
  if (engine_ == nullptr || !engine_->VerifySignedVote(signed_vote)) {
    logging::Debug(logging::kCatP2P, name_,
                   "Gov-Vote %s fuer %s von %s verworfen: Signatur oder Adresse ungueltig",
                   v.validator, v.proposal_id, m.sender_name);
    return;
  }
  if (!MarkRelayedOnce(RelaySet::kGovMessages, GovVoteKey(v.proposal_id, v.validator))) return;
  // The import may refuse a correctly signed vote, for example when this node does not know the
  // proposal. The vote is then not announced, but it still travels on to peers that may know it.
  if (engine_->ImportSignedVote(signed_vote)) {
    logging::Info(logging::kCatP2P, name_, "Gov-Vote %s=%s fuer %s via P2P importiert von %s",
                  v.validator, v.choice ? "Ja" : "Nein", v.proposal_id, m.sender_name);
    if (callbacks_.on_gov_vote_received) {
      callbacks_.on_gov_vote_received(v.proposal_id, v.validator, v.choice);
    }
  }
  if (network::ProtocolHandler* p = protocol()) {
    // The payload keeps its public key and signature, so the next node can verify the vote without
    // relying on this one.
    if (auto built = p->CreateMessage(network::msg::kGovVote, v); built.ok()) {
      p->BroadcastMessageExcept(*built, from);
    }
  }
}

void Node::BroadcastGovProposal(const consensus::Proposal& proposal) {
  // As with bond requests, the handler is checked before the key is taken. The proposal is not
  // imported here, and its lengths are not checked: receivers drop one that exceeds the bounds.
  network::ProtocolHandler* p = protocol();
  if (p == nullptr) return;
  (void)MarkRelayedOnce(RelaySet::kGovMessages, GovProposalKey(proposal.id));
  auto built = p->CreateMessage(network::msg::kGovProposal, GovProposalToPayload(proposal));
  if (!built.ok()) return;
  p->BroadcastMessage(*built);
  logging::Info(logging::kCatP2P, name_, "Gov-Proposal %s an alle Peers gebroadcastet",
                proposal.id);
}

// Expects a payload that is already signed, such as SignGovVote returns; it is sent unchanged, and
// receivers discard a vote whose signature does not verify.
void Node::BroadcastGovVote(const network::GovVotePayload& signed_vote) {
  network::ProtocolHandler* p = protocol();
  if (p == nullptr) return;
  (void)MarkRelayedOnce(RelaySet::kGovMessages,
                        GovVoteKey(signed_vote.proposal_id, signed_vote.validator));
  auto built = p->CreateMessage(network::msg::kGovVote, signed_vote);
  if (!built.ok()) return;
  p->BroadcastMessage(*built);
  logging::Info(logging::kCatP2P, name_, "Gov-Vote fuer %s an alle Peers gebroadcastet",
                signed_vote.proposal_id);
}

// Builds and signs this node's vote without sending or counting it. The timestamp is in Unix
// seconds and goes into both the payload and the signed text; if they differed, the receiver's
// check would fail.
util::Result<network::GovVotePayload> Node::SignGovVote(const std::string& proposal_id, bool choice,
                                                        uint64_t weight, int64_t timestamp) const {
  network::GovVotePayload v;
  v.proposal_id = proposal_id;
  v.validator = name_;
  v.choice = choice;
  v.weight = weight;
  v.timestamp = timestamp;
  // Held until the return, so that address, public key and signature all come from the same wallet
  // state.
  util::MutexLock lock(&wallet_mu_);
  v.address = wallet_.address();
  v.public_key = wallet_.public_key();
  // The address must be set before this line because it is part of the signed text, along with
  // proposal, validator, choice and timestamp. The weight is not covered by the signature. If
  // signing fails, its error is returned instead of a payload.
  ZV_ASSIGN_OR_RETURN(v.signature, wallet_.Sign(consensus::GovernanceVoteSignText(
                                       proposal_id, name_, v.address, choice, timestamp)));
  return v;
}

void Node::HandleGovSync(const network::Message& m, const p2p::PeerId&) {
  auto decoded = m.PayloadAs<network::GovSyncPayload>();
  if (!decoded.ok()) {
    logging::Warn(logging::kCatP2P, name_, "Gov-Sync ungueltig: %v", decoded.error());
    return;
  }
  if (engine_ == nullptr) return;
  const network::GovSyncPayload& sync = *decoded;
  // A sync that is too large is not refused as a whole; the loops below stop at the limits. With
  // three proposals more than the limit, the last three are not read.
  if (sync.proposals.size() > kMaxGovSyncProposals || sync.votes.size() > kMaxGovSyncVotes) {
    logging::Warn(logging::kCatP2P, name_,
                  "Gov-Sync von %s zu gross: nur %d Proposals und %d Votes werden gelesen",
                  m.sender_name, kMaxGovSyncProposals, kMaxGovSyncVotes);
  }
  consensus::Governance& book = engine_->governance();
  // Counts imported proposals and votes together. A sync that brings nothing new leaves it at 0
  // and logs no import.
  int taken = 0;
  const size_t proposals = std::min(sync.proposals.size(), kMaxGovSyncProposals);
  for (size_t i = 0; i < proposals; ++i) {
    const network::GovProposalPayload& gp = sync.proposals[i];
    // An entry that is too large or that the book refuses is skipped, and the rest are still read.
    // No relay key is taken, so the same proposal arriving later as a message is still relayed
    // once.
    if (!GovProposalWithinBounds(gp) || !book.ImportProposal(ProposalFromPayload(gp))) continue;
    ++taken;
    if (callbacks_.on_gov_proposal_received) {
      callbacks_.on_gov_proposal_received(gp.id, gp.title, gp.proposer);
    }
  }
  // Votes follow the proposals because a vote for an unknown proposal is not counted; this way a
  // vote can refer to a proposal from the same sync. Unlike HandleGovVote, this loop does not call
  // on_gov_vote_received.
  const size_t votes = std::min(sync.votes.size(), kMaxGovSyncVotes);
  for (size_t i = 0; i < votes; ++i) {
    if (engine_->ImportSignedVote(SignedVoteOf(sync.votes[i]))) ++taken;
  }
  if (taken > 0) {
    logging::Info(logging::kCatP2P, name_,
                  "Gov-Sync von %s: %d Proposals/Votes importiert (%d Props, %d Votes empfangen)",
                  m.sender_name, taken, sync.proposals.size(), sync.votes.size());
  }
}

void Node::SyncGovernanceToPeer(const p2p::PeerId& peer) {
  network::ProtocolHandler* p = protocol();
  if (p == nullptr || engine_ == nullptr) return;
  const std::vector<consensus::Proposal> all = engine_->governance().GetAllProposals();
  // An empty book sends no message at all, so a peer is not sent an empty sync.
  if (all.empty()) return;
  network::GovSyncPayload sync;
  for (const consensus::Proposal& pr : all) {
    sync.proposals.push_back(GovProposalToPayload(pr));
    // The votes of all proposals go into one flat list. Each carries its proposal id, by which the
    // receiver assigns it again.
    for (const auto& [voter, vote] : pr.votes) sync.votes.push_back(VotePayload(pr.id, vote));
  }
  // The whole book goes into a single message with no limit applied on this side; a receiver reads
  // up to the limits in HandleGovSync.
  auto built = p->CreateMessage(network::msg::kGovSync, sync);
  if (!built.ok()) return;
  (void)p->SendMessage(peer, *built);
  logging::Debug(logging::kCatP2P, name_, "Gov-Sync an Peer gesendet: %d Proposals, %d Votes",
                 sync.proposals.size(), sync.votes.size());
}

}  // namespace zovuduv::node
