/*
 * Translates between HTTP and the governance book in the manager's consensus engine. A handler
 * reads its fields, asks the wallet service for the manager, lets the book decide and maps a
 * refusal to a status. Create stores a proposal before it broadcasts it; Vote signs, casts,
 * broadcasts and then tallies, and a refusal at signing or casting stops the steps after it. One
 * const object serves all five routes, so a handler keeps its working data in locals.
 */
#include "api/governance_routes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/http.h"
#include "api/wallet_route_util.h"
#include "consensus/engine.h"
#include "consensus/governance.h"
#include "logging/logger.h"
#include "network/messages.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {
namespace gov {

namespace json = boost::json;
using wallet_internal::AnswerSorted;
using wallet_internal::EncodeOrdered;
using wallet_internal::LooseBody;

// 65536 bytes. The largest texts that Create accepts add up to 200 + 10000 + 2 * 200 = 10600
// bytes, which fit even if JSON escaping turns each byte into six (63600).
constexpr size_t kGovernanceBodyLimit = size_t{64} << 10;
constexpr std::string_view kNoGovernance = "Governance nicht verfuegbar";
constexpr std::string_view kNoID = "id Parameter fehlt";
constexpr std::string_view kNoProposal = "Proposal nicht gefunden";
constexpr std::string_view kNodeWalletLocked = "Wallet nicht entsperrt";
// The numbers in the three length messages are written out, so they have to change together with
// the node::kMaxGov... limits they are sent for.
constexpr std::string_view kTitleTooLong = "Titel zu lang (max. 200 Bytes)";
constexpr std::string_view kDescriptionTooLong = "Beschreibung zu lang (max. 10000 Bytes)";
constexpr std::string_view kParamTooLong = "Parameter zu lang (max. 200 Bytes)";
constexpr std::string_view kApiComponent = "API";

// A record's own JSON text as a value that keeps its field order.
json::value OrderedValue(const std::string& text) {
  util::Result<json::value> v = util::json::Parse(text);
  // A record whose text does not parse becomes null in the answer, so one bad record does not cost
  // the caller the rest of the list.
  return v.ok() ? std::move(*v) : json::value(nullptr);
}

// The manager is fetched anew in each request and not stored, because the service may have none at
// the moment; each handler must check for null before it touches the engine.
class GovernanceRoutes {
 public:
  explicit GovernanceRoutes(GovernanceRouteDeps deps)
      : deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : &util::GetClock()) {}

  void Proposals(const Request&, Response& res) const {
    node::Manager* m = deps_.wallets->manager();
    if (m == nullptr) return JsonError(res, kNoGovernance, 503);
    json::object o;
    const std::vector<consensus::Proposal> all = m->engine().governance().GetAllProposals();
    if (all.empty()) {
      // An empty book is answered as {"proposals":null}, not as an empty array. Otherwise the list
      // keeps the order in which GetAllProposals returns it.
      o["proposals"] = nullptr;
    } else {
      json::array list;
      for (const consensus::Proposal& p : all) list.push_back(OrderedValue(p.ToJSON()));
      o["proposals"] = std::move(list);
    }
    JsonResponse(res, EncodeOrdered(o));
  }

  // The id is checked before the manager, so a request without one gets 400 even where governance
  // is unavailable. A missing parameter and an empty one are treated alike.
  void Proposal(const Request& req, Response& res) const {
    const std::string id = req.QueryValue("id");
    if (id.empty()) return JsonError(res, kNoID, 400);
    node::Manager* m = deps_.wallets->manager();
    if (m == nullptr) return JsonError(res, kNoGovernance, 503);
    const std::optional<consensus::Proposal> p = m->engine().governance().GetProposal(id);
    if (!p) return JsonError(res, kNoProposal, 404);
    JsonResponse(res, p->ToJSON());
  }

  void Stats(const Request&, Response& res) const {
    node::Manager* m = deps_.wallets->manager();
    if (m == nullptr) return JsonError(res, kNoGovernance, 503);
    JsonResponse(res, m->engine().governance().Stats().ToJSON());
  }

  // The proposer's name, address and block count come from the node found and not from the body,
  // so a request can only propose for a node of this manager. The sizes are checked before
  // CreateProposal, whose own refusals (too few blocks, no title, a proposal still active) are
  // passed on as 400.
  void Create(const Request& req, Response& res) const {
    const LooseBody body(req.body());
    const std::string node_name = body.Text("node_name");
    consensus::ProposalDraft draft;
    // The comparison is exact: "Parameter" or a missing type gives a text proposal, which still
    // keeps its param_key and param_value.
    draft.type = body.Text("type") == "parameter" ? "parameter" : "text";
    draft.title = body.Text("title");
    draft.description = body.Text("description");
    draft.param_key = body.Text("param_key");
    draft.param_value = body.Text("param_value");
    node::Manager* m = deps_.wallets->manager();
    if (m == nullptr) return JsonError(res, kNoGovernance, 503);
    util::Result<node::NodePtr> node = m->GetNode(node_name);
    if (!node.ok()) return JsonError(res, node.error().message(), 404);
    // Peers drop a proposal beyond these sizes; it would stay on this node alone.
    if (draft.title.size() > node::kMaxGovTitleBytes) return JsonError(res, kTitleTooLong, 400);
    // size() counts bytes, not characters. An umlaut takes two bytes in UTF-8, so 5001 of them
    // make 10002 bytes and are refused, while exactly 10000 bytes pass.
    if (draft.description.size() > node::kMaxGovDescriptionBytes) {
      return JsonError(res, kDescriptionTooLong, 400);
    }
    if (draft.param_key.size() > node::kMaxGovParamBytes ||
        draft.param_value.size() > node::kMaxGovParamBytes) {
      return JsonError(res, kParamTooLong, 400);
    }
    draft.proposer = (*node)->name();
    draft.proposer_addr = (*node)->address();
    draft.proposer_blocks = BlocksMined(*m, draft.proposer);
    util::Result<consensus::Proposal> created = m->engine().governance().CreateProposal(draft);
    if (!created.ok()) return JsonError(res, created.error().message(), 400);
    // Sent only after the local book has accepted the proposal, and as the record the book
    // returned, so peers get the same id.
    m->BroadcastGovProposalAll(*created);
    json::object o;
    o["proposal"] = OrderedValue(created->ToJSON());
    o["success"] = true;
    AnswerSorted(res, o);
  }

  // Choice, weight and time are fixed once and then used for the signature, the cast and the
  // broadcast, so the vote in the local book and the one sent to peers cannot differ.
  void Vote(const Request& req, Response& res) const {
    const LooseBody body(req.body());
    const std::string node_name = body.Text("node_name");
    const std::string proposal_id = body.Text("proposal_id");
    const bool choice = body.Flag("choice");
    node::Manager* m = deps_.wallets->manager();
    if (m == nullptr) return JsonError(res, kNoGovernance, 503);
    util::Result<node::NodePtr> found = m->GetNode(node_name);
    if (!found.ok()) return JsonError(res, found.error().message(), 404);
    const node::NodePtr& node = *found;
    // May be 0. The book then counts the vote as 1, while the answer below still names 0.
    const uint64_t weight = BlocksMined(*m, node->name());

    // Signed before it is cast: the book keeps the signed vote, and a node that cannot sign
    // casts nothing that peers could not check.
    if (node->IsWalletLocked()) return JsonError(res, kNodeWalletLocked, 403);
    // The signature covers this second, and the seal hands the same one to the book. With a second
    // reading of the clock, a kept vote might no longer match its signature.
    const int64_t at = clock_->UnixSeconds();
    util::Result<network::GovVotePayload> signed_vote =
        node->SignGovVote(proposal_id, choice, weight, at);
    if (!signed_vote.ok()) {
      return JsonError(res, util::Format("Signieren fehlgeschlagen: %v", signed_vote.error()), 500);
    }
    consensus::Governance& book = m->engine().governance();
    const consensus::Governance::VoteSeal seal{util::FromUnixSeconds(at), signed_vote->public_key,
                                               signed_vote->signature};
    // The book refuses a repeated vote and an unknown or closed proposal. Returning here keeps a
    // vote that the local book does not hold from going out to the peers.
    if (util::Result<> cast =
            book.CastVote(proposal_id, node->name(), signed_vote->address, choice, weight, &seal);
        !cast.ok()) {
      return JsonError(res, cast.error().message(), 400);
    }
    m->BroadcastGovVoteAll(*signed_vote);

    const uint64_t height = node->chain() != nullptr ? node->chain()->GetHeight() : 0;
    // Tallied right after the cast, so a proposal can close with the vote of its last expected
    // voter instead of waiting for its term to end. With three active validators that is the third
    // vote. The result is only logged; the answer reports the vote, not the outcome.
    const std::vector<std::string> passed =
        book.TallyProposals(m->engine().GetActiveValidatorCount(), height);
    if (!passed.empty()) {
      logging::Info(logging::kCatConsensus, kApiComponent,
                    "Governance: %d Proposal(s) fruehzeitig angenommen nach Vote: %v",
                    passed.size(), passed);
    }
    json::object o;
    o["message"] = util::Format("Stimme '%s' fuer Proposal %s abgegeben (Gewicht: %d)",
                                choice ? "Ja" : "Nein", proposal_id, weight);
    o["success"] = true;
    AnswerSorted(res, o);
  }

 private:
  // The mined-block count of the engine's record for `name`; 0 for no known validator.
  static uint64_t BlocksMined(node::Manager& m, const std::string& name) {
    const std::optional<consensus::ValidatorInfo> v = m.engine().GetValidatorInfo(name);
    return v ? v->blocks_mined : 0;
  }

  // Must stay declared before clock_: members are initialized in declaration order, and clock_ is
  // read from deps_.
  const GovernanceRouteDeps deps_;
  util::Clock* const clock_;
};

}  // namespace gov
}  // namespace

// The routes are given the shared pointer because the local variable `routes` ends with this
// function, while the handlers are called long after it.
void RegisterGovernanceRoutes(Router* router, GovernanceRouteDeps deps) {
  auto routes = std::make_shared<const gov::GovernanceRoutes>(std::move(deps));
  auto add = [&](std::string path, Methods methods,
                 void (gov::GovernanceRoutes::*fn)(const Request&, Response&) const) {
    Route r = MemberRoute(std::move(path), methods, routes, fn, gov::kGovernanceBodyLimit);
    // A body that does not decode leaves the fields empty; the handlers refuse what is missing.
    r.json_body = false;
    router->Handle(std::move(r));
  };
  // The three reads accept any method, create and vote only POST. Whether a request needs a
  // session is decided by the gate and not here: it lets an anonymous GET of the list through once
  // a password is set, but not a POST to vote.
  add("/api/governance/proposals", Methods::kAny, &gov::GovernanceRoutes::Proposals);
  add("/api/governance/proposal", Methods::kAny, &gov::GovernanceRoutes::Proposal);
  add("/api/governance/create", Methods::kPost, &gov::GovernanceRoutes::Create);
  add("/api/governance/vote", Methods::kPost, &gov::GovernanceRoutes::Vote);
  add("/api/governance/stats", Methods::kAny, &gov::GovernanceRoutes::Stats);
}

}  // namespace zovuduv::api
