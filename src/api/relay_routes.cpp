/*
 * Serves three routes: two take a signed proposal or attestation over HTTP and pass it into the
 * local consensus state and on to peers, the third reads back a cached proposal. Both relays run
 * in the same order: decode, check completeness, compare the signer with the validator registry,
 * verify the signature, and only then change state or send. A proposal that passes goes into the
 * cache and through Forward() to the slot handlers, the network and the committee; an attestation
 * goes to the collector, the current slot and the network. One shared handler object serves the
 * routes, so what the proposal relay stores is what the reading route finds.
 */
#include "api/relay_routes.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_util.h"
#include "core/attestation/attestation.h"
#include "core/block/block.h"
#include "logging/logger.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "node/rounds/consensus_v2_p2p.h"
#include "util/json.h"

namespace zovuduv::api {

// ---- Cache

void ProposalRelayCache::Store(uint64_t height, const network::BlockProposalPayload& payload) {
  // A known height is overwritten, so the newest payload wins. The map is ordered and grows by at
  // most one entry per call, so erasing the first entry once restores the limit. The new entry can
  // itself be the lowest: with heights 10 to 14 held, storing 9 drops 9 again.
  util::WriterLock lock(&mu_);
  entries_.insert_or_assign(height, payload);
  if (entries_.size() > kProposalCacheHeights) entries_.erase(entries_.begin());
}

// Returns a copy, so the caller can go on using the proposal after the lock is released and the
// entry has been replaced.
std::optional<network::BlockProposalPayload> ProposalRelayCache::Get(uint64_t height) const {
  util::ReaderLock lock(&mu_);
  auto it = entries_.find(height);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t ProposalRelayCache::size() const {
  util::ReaderLock lock(&mu_);
  return entries_.size();
}

namespace {

namespace json = boost::json;

constexpr std::string_view kBadProposal = "Ungueltige Proposal-Daten";
constexpr std::string_view kBadLeaderSignature = "Leader-Signatur ungueltig";
constexpr std::string_view kBadAttestation = "Ungueltige Attestation-Daten";
constexpr std::string_view kKeyMismatch = "PublicKey passt nicht zur ValidatorAddress";
constexpr std::string_view kNotInCommittee = "Validator nicht im Committee";

// The hash the block's contents give: its fields with the Merkle root of its transactions, so
// that swapped transactions under the old root do not pass.
std::string RecomputedHash(const core::Block& block) {
  const std::string merkle = block.CalculateMerkleRoot();
  // When the stated root is right the block can be hashed as it is; only a differing root costs a
  // copy of the block.
  if (merkle == block.merkle_root) return block.CalculateHash();
  core::Block copy = block;
  copy.merkle_root = merkle;
  return copy.CalculateHash();
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The value under `key` of a body that is a JSON object; null when the body is no object or
// lacks the key.
util::Result<json::value> Member(std::string_view body, std::string_view key) {
  ZV_ASSIGN_OR_RETURN(json::object o, util::json::ParseObject(body));
  json::value* v = o.if_contains(key);
  // A missing key and an explicit null give the same null value; callers cannot tell them apart.
  // The value is moved out because the parsed object ends with this function.
  return v == nullptr ? json::value() : std::move(*v);
}

// Looks at the raw JSON because the decoded payload holds its block as a plain member, which does
// not show whether the sender supplied one.
bool HasNonNull(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (o == nullptr) return false;
  const json::value* m = o->if_contains(key);
  return m != nullptr && !m->is_null();
}

// The handlers are const and run concurrently on one instance. What changes between requests lives
// behind the pointers in `deps_`, in the cache and the manager's objects.
class RelayHandlers {
 public:
  explicit RelayHandlers(RelayRouteDeps deps) : deps_(std::move(deps)) {
    // From here on the cache is never null, so the handlers use it without a check.
    if (deps_.cache == nullptr) deps_.cache = std::make_shared<ProposalRelayCache>();
  }

  void ProposalRelay(const Request& req, Response& res) const {
    util::Result<json::value> raw = Member(req.body(), "proposal");
    // A null gets past this test but no further than HasNonNull() below, so a missing "proposal"
    // ends in a 400 either way.
    if (!raw.ok() || !(raw->is_object() || raw->is_null())) {
      JsonError(res, kBadProposal, 400);
      return;
    }
    util::Result<network::BlockProposalPayload> decoded =
        network::BlockProposalPayload::FromJson(*raw);
    if (!decoded.ok()) {
      JsonError(res, kBadProposal, 400);
      return;
    }
    if (!HasNonNull(*raw, "block")) {
      JsonError(res, "Kein Block im Proposal", 400);
      return;
    }
    const network::BlockProposalPayload& p = *decoded;
    const core::Block& block = p.block;
    if (block.hash.empty() || block.miner_name.empty()) {
      JsonError(res, "Block unvollstaendig", 400);
      return;
    }
    // The signature covers only the hash. This comparison ties the hash to the contents; without
    // it a signed hash could be sent along with a different block.
    if (RecomputedHash(block) != block.hash) {
      JsonError(res, "Block-Hash ungueltig", 400);
      return;
    }
    node::Manager* mgr = deps_.manager;
    // Without a manager there is no registry to ask, so the proposal is refused just like an
    // unsigned one.
    if (mgr == nullptr || p.signature.empty() || p.public_key.empty()) {
      JsonError(res, kBadLeaderSignature, 403);
      return;
    }
    // The key must be the one the registry holds for the proposer: a key of one's own that
    // merely derives the block's miner_address proves nothing about who leads the slot.
    const std::string registered = mgr->engine().GetValidatorAddress(block.miner_name);
    // The emptiness test comes first because an empty registry answer would otherwise equal an
    // empty miner_address. The signature is verified last, once the names and addresses agree.
    if (registered.empty() || registered != block.miner_address ||
        !mgr->GetV2P2PState()->memo.VerifyBoundSignature(block.hash, block.miner_address,
                                                         p.public_key, p.signature)) {
      JsonError(res, kBadLeaderSignature, 403);
      return;
    }

    const std::vector<node::NodePtr> nodes = mgr->GetAllNodes();
    bool injected = false;
    bool broadcast = false;
    int direct_sent = 0;
    if (WithinWindow(nodes, block.index)) {
      // Stored before the sends, so a follower can already fetch the proposal while Forward() is
      // still at work.
      deps_.cache->Store(block.index, p);
      Forward(*mgr, nodes, p, &injected, &broadcast, &direct_sent);
    } else {
      // Debug only: the route is open, and a flood of far-off proposals must not flood the log.
      logging::Debug(logging::kCatConsensus, kApiComponent,
                     "PROPOSAL-RELAY: Block #%d von %s ausserhalb des Hoehenfensters ignoriert",
                     block.index, block.miner_name);
    }
    logging::Info(logging::kCatConsensus, kApiComponent,
                  "PROPOSAL-RELAY: Block #%d von %s empfangen (injected=%v broadcast=%v "
                  "direct=%d committee=%d)",
                  block.index, block.miner_name, injected, broadcast, direct_sent,
                  block.attestation_committee.size());
    json::object o;
    // Success means that the proposal passed the checks. Outside the height window the answer is
    // still success, with injected and broadcast false and direct_sent 0.
    o["success"] = true;
    o["injected"] = injected;
    o["broadcast"] = broadcast;
    o["direct_sent"] = direct_sent;
    o["height"] = block.index;
    o["proposer"] = block.miner_name;
    JsonValueResponse(res, o);
  }

  void AttestationRelay(const Request& req, Response& res) const {
    util::Result<json::value> raw = Member(req.body(), "attestation");
    if (!raw.ok() || !(raw->is_object() || raw->is_null())) {
      JsonError(res, kBadAttestation, 400);
      return;
    }
    util::Result<network::BlockAttestationPayload> decoded =
        network::BlockAttestationPayload::FromJson(*raw);
    if (!decoded.ok()) {
      JsonError(res, kBadAttestation, 400);
      return;
    }
    network::BlockAttestationPayload a = std::move(decoded).value();
    if (a.block_hash.empty() || a.validator_name.empty() || a.signature.empty() ||
        a.public_key.empty()) {
      JsonError(res,
                "Unvollstaendige Attestation (block_hash, validator_name, signature, "
                "public_key erforderlich)",
                400);
      return;
    }
    node::Manager* mgr = deps_.manager;
    // An attester the registry does not know could be anyone: only a registered name with its
    // registered address may count.
    const std::string registered =
        mgr == nullptr ? std::string() : mgr->engine().GetValidatorAddress(a.validator_name);
    // With a null manager `registered` is empty, so this return also guards every use of `mgr`
    // below. Empty addresses are refused first because two empty strings would match.
    if (a.validator_address.empty() || registered.empty() || registered != a.validator_address) {
      JsonError(res, kKeyMismatch, 403);
      return;
    }
    const std::shared_ptr<node::V2P2PState> state = mgr->GetV2P2PState();
    // The registry comparison above covers only the address the sender wrote down; this one ties
    // the supplied key to that address.
    if (state->memo.AddressOf(a.public_key) != a.validator_address) {
      JsonError(res, kKeyMismatch, 403);
      return;
    }
    // All four context fields must be present for the long message. If, say, only committee_hash
    // is missing, the signature is checked against the bare block hash, and the error text says
    // legacy.
    const bool with_context = !a.round_id.empty() && !a.leader.empty() &&
                              !a.validator_set_hash.empty() && !a.committee_hash.empty();
    const std::string message =
        with_context ? core::VNextAttestationSignBytes(
                           a.block_index, a.slot, a.attempt, a.prev_hash, a.block_hash, a.leader,
                           a.validator_set_hash, a.committee_hash, a.round_id)
                     : a.block_hash;
    if (!state->memo.VerifyBoundSignature(message, a.validator_address, a.public_key,
                                          a.signature)) {
      JsonError(res,
                with_context ? "Attestation-Signatur ungueltig"
                             : "Attestation-Signatur ungueltig (legacy)",
                403);
      return;
    }

    const std::vector<node::NodePtr> nodes = mgr->GetAllNodes();
    const std::shared_ptr<consensus::EngineV2> slot_engine = FirstSlotEngine(*mgr, nodes);
    std::optional<consensus::V2SlotState> slot;
    if (slot_engine != nullptr) slot = slot_engine->GetCurrentSlotState();
    // The committee is checked only when a slot engine exists and its slot has a height other than
    // 0; otherwise the registry and signature checks above decide alone.
    if (slot && slot->height != 0 && !Contains(slot->committee, a.validator_name)) {
      JsonError(res, kNotInCommittee, 403);
      return;
    }

    const auto [added, count] =
        state->collector.AddAttestation(a.block_hash, a.block_index, a.validator_name);
    // An attestation the collector does not add is not recorded in the slot either, but it is
    // still forwarded below.
    if (added) {
      logging::Info(logging::kCatConsensus, kApiComponent,
                    "ATTESTATION-RELAY-V2: Block #%d von %s direkt in Collector injiziert (%d "
                    "total)",
                    a.block_index, a.validator_name, count);
      // Only the slot's own proposal at its height moves it towards its quorum.
      if (slot && slot->height != 0 && slot->height == a.block_index &&
          !slot->proposal_block_hash.empty() && slot->proposal_block_hash == a.block_hash) {
        // `slot_engine` cannot be null here, since `slot` is only filled from it.
        slot_engine->RecordAttestation();
      }
    }

    // Discards whatever hop count the sender put in; both the direct send and the broadcast go out
    // with 0.
    a.hop = 0;
    int direct_sent = 0;
    int broadcast = 0;
    // Only the first node with both a protocol and a host sends, then the loop ends, so several
    // local nodes do not repeat the message. The leader gets a direct copy unless that node is the
    // leader itself.
    for (const node::NodePtr& n : nodes) {
      if (n->protocol() == nullptr || n->host() == nullptr) continue;
      if (!a.leader.empty() && a.leader != n->name()) {
        direct_sent =
            n->SendMessageToNodeNamesDetailed(network::msg::kBlockAttestation, a, {a.leader}).sent;
      }
      n->BroadcastBlockAttestation(a);
      broadcast = 1;
      break;
    }

    json::object o;
    // `broadcast` becomes 1 as soon as a usable node is found, so the else branch is reached only
    // when no node could send and the collector added nothing.
    if (direct_sent > 0 || broadcast == 1 || added) {
      logging::Info(logging::kCatConsensus, kApiComponent,
                    "ATTESTATION-RELAY: Block #%d von %s relayed (collector=%v direct_sent=%d "
                    "broadcast=%d slot=%d)",
                    a.block_index, a.validator_name, added, direct_sent, broadcast, a.slot);
      o["success"] = true;
      o["collector_injected"] = added;
      o["direct_sent"] = direct_sent;
      o["broadcast"] = broadcast;
      o["height"] = a.block_index;
    } else {
      logging::Warn(logging::kCatConsensus, kApiComponent,
                    "ATTESTATION-RELAY: Keine Zustellung moeglich fuer Block #%d von %s",
                    a.block_index, a.validator_name);
      o["success"] = false;
      o["accepted"] = 0;
      o["reason"] = "no_delivery";
    }
    JsonValueResponse(res, o);
  }

  void ProposalCurrent(const Request& req, Response& res) const {
    const std::string text = req.QueryValue("height");
    if (text.empty()) {
      JsonError(res, "height Parameter erforderlich", 400);
      return;
    }
    uint64_t height = 0;
    if (!ParseUint64(text, &height)) {
      JsonError(res, "height muss eine Zahl sein", 400);
      return;
    }
    const std::optional<network::BlockProposalPayload> p = deps_.cache->Get(height);
    // A height that is not cached is a normal answer, not an error: "found" is false and the
    // "proposal" key is left out.
    JsonResponseWith(res, [&](util::json::Writer& w) {
      w.BeginObject();
      w.Key("found");
      w.Bool(p.has_value());
      if (p) {
        w.Key("proposal");
        p->Write(&w);
      }
      w.EndObject();
    });
  }

 private:
  // Accepts decimal digits only, so signs and spaces are refused. The largest uint64_t has 20
  // digits, hence the length limit, to which leading zeros count as well. `out` is written only on
  // success.
  static bool ParseUint64(std::string_view s, uint64_t* out) {
    if (s.empty() || s.size() > 20) return false;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so `v` never wraps. With v = 1844674407370955161 a final 5 still
      // fits and gives the maximum, while a final 6 lowers the bound to 1844674407370955160 and is
      // refused.
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
    *out = v;
    return true;
  }

  // Whether `index` lies within the window around the local chains' height. A process
  // without a chain has no height to judge by and keeps every proposal.
  static bool WithinWindow(const std::vector<node::NodePtr>& nodes, uint64_t index) {
    bool any_chain = false;
    uint64_t height = 0;
    for (const node::NodePtr& n : nodes) {
      if (n->chain() == nullptr) continue;
      any_chain = true;
      // With several local chains the highest one sets the window, so a node that lags behind does
      // not shift it.
      height = std::max(height, n->chain()->GetHeight());
    }
    if (!any_chain) return true;
    // Subtracts the smaller from the larger because unsigned values would wrap. At height 100 the
    // window of 5 takes 95 to 105 and leaves out 94 and 106.
    const uint64_t distance = index > height ? index - height : height - index;
    return distance <= kProposalRelayWindow;
  }

  // Takes the first node in list order that has an engine. The returned shared_ptr keeps that
  // engine alive while the caller uses it; null means that no local node runs one.
  static std::shared_ptr<consensus::EngineV2> FirstSlotEngine(
      const node::Manager& mgr, const std::vector<node::NodePtr>& nodes) {
    for (const node::NodePtr& n : nodes) {
      std::shared_ptr<node::V2NodeMessages> v2 = mgr.GetV2NodeMessages(n->name());
      if (v2 != nullptr && v2->engine() != nullptr) return v2->engine();
    }
    return nullptr;
  }

  // Hands the proposal to the local slot handlers, broadcasts it from one node and sends it
  // to the committee. No lock is held here.
  static void Forward(const node::Manager& mgr, const std::vector<node::NodePtr>& nodes,
                      const network::BlockProposalPayload& p, bool* injected, bool* broadcast,
                      int* direct_sent) {
    // Encoded once for all local handlers. If encoding fails, only this first loop is skipped; the
    // broadcast and the committee send below are still tried.
    util::Result<std::string> payload = network::EncodePayload(p);
    for (const node::NodePtr& n : nodes) {
      if (n->protocol() == nullptr || n->host() == nullptr || !payload.ok()) continue;
      std::shared_ptr<node::V2NodeMessages> v2 = mgr.GetV2NodeMessages(n->name());
      if (v2 == nullptr || v2->engine() == nullptr) continue;
      network::Message m;
      m.type = std::string(network::msg::kBlockProposal);
      m.payload = *payload;
      // The proposal came over HTTP, so there is no sending peer to name and the id stays default.
      // `injected` then records that a handler was called, not what it decided.
      v2->HandleBlockProposalV2(m, p2p::PeerId());
      *injected = true;
    }
    for (const node::NodePtr& n : nodes) {
      network::ProtocolHandler* proto = n->protocol();
      if (proto == nullptr) continue;
      network::BlockProposalPayload copy = p;
      // Only the broadcast copy is marked as having made one hop; the committee send below uses
      // `p` with the hop count it came with.
      copy.hop = 1;
      util::Result<network::Message> m = proto->CreateMessage(network::msg::kBlockProposal, copy);
      if (m.ok()) {
        proto->BroadcastMessage(*m);
        *broadcast = true;
      }
      // The first node with a protocol is the only one tried, even when its message could not be
      // created; `broadcast` then stays false.
      break;
    }
    // Without a committee there is nobody to address by name, and `direct_sent` keeps the caller's
    // 0.
    if (p.block.attestation_committee.empty()) return;
    for (const node::NodePtr& n : nodes) {
      if (n->protocol() == nullptr || n->host() == nullptr) continue;
      *direct_sent = n->SendMessageToNodeNamesDetailed(network::msg::kBlockProposal, p,
                                                       p.block.attestation_committee)
                         .sent;
      break;
    }
  }

  RelayRouteDeps deps_;
};

Route MakeRoute(std::string pattern, Methods methods, size_t limit,
                std::shared_ptr<const RelayHandlers> h,
                void (RelayHandlers::*fn)(const Request&, Response&) const) {
  Route r = MemberRoute(std::move(pattern), methods, std::move(h), fn, limit);
  r.json_body = false;  // the handlers refuse a bad body with their own texts
  return r;
}

}  // namespace

std::vector<Route> RelayRoutes(RelayRouteDeps deps) {
  // All routes must share this one object: with no cache passed in, separate objects would each
  // make their own, and the reading route would never find a relayed proposal.
  auto h = std::make_shared<const RelayHandlers>(std::move(deps));
  return {
      MakeRoute("/api/proposal/relay", Methods::kPost, kProposalRelayBodyLimit, h,
                &RelayHandlers::ProposalRelay),
      MakeRoute("/api/attestation/relay", Methods::kPost, kAttestationRelayBodyLimit, h,
                &RelayHandlers::AttestationRelay),
      MakeRoute("/api/proposal/current", Methods::kGet, kDefaultBodyLimit, h,
                &RelayHandlers::ProposalCurrent),
  };
}

void RegisterRelayRoutes(Router* router, RelayRouteDeps deps) {
  for (Route& r : RelayRoutes(std::move(deps))) router->Handle(std::move(r));
}

}  // namespace zovuduv::api
