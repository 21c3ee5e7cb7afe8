/*
 * Serves the list of double-sign evidence and takes in proofs of it by hand. The evidence handler
 * reads the engine's detector, folds repeats of one offence into a single item and asks the first
 * node's chain whether each was already slashed. The submit handler decodes a proof from the body,
 * passes it to the wallet service as a ledger transaction together with a check to run against the
 * chain, and turns the outcome into JSON. Both routes are bound to one const handler object, so
 * requests share only what deps_ points to.
 */
#include "api/equivocation_routes.h"

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "api/http.h"
#include "api/wallet_lock.h"
#include "api/wallet_route_util.h"
#include "consensus/detector.h"
#include "consensus/engine.h"
#include "core/attestation/attestation.h"
#include "core/blockchain/blockchain.h"
#include "core/transaction/transaction.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::api {
namespace {
namespace equivocation {

namespace json = boost::json;
using wallet_internal::FirstNode;
using Refusal = LedgerTx::Refusal;

constexpr size_t kBodyLimit = size_t{64} << 10;

// Members appear in the order of these calls. A reader must take a missing attempt as 0, since it
// is written only when non-zero.
void WriteItem(util::json::Writer& w, const consensus::EquivocationEvidence& e, bool slashed) {
  w.BeginObject();
  w.Key("validator_name");
  w.String(e.validator_name);
  w.Key("validator_address");
  w.String(e.validator_address);
  w.Key("block_index");
  w.Uint(e.block_index);
  w.Key("prev_hash");
  w.String(e.prev_hash);
  if (e.attempt != 0) {
    w.Key("attempt");
    w.Uint(e.attempt);
  }
  w.Key("block_hash_a");
  w.String(e.block_hash_a);
  w.Key("block_hash_b");
  w.String(e.block_hash_b);
  w.Key("detected_at");
  w.Time(util::TimeWithOffset::FromSysTime(e.detected_at));
  w.Key("public_key_a");
  w.String(e.public_key_a);
  w.Key("signature_a");
  w.String(e.signature_a);
  w.Key("public_key_b");
  w.String(e.public_key_b);
  w.Key("signature_b");
  w.String(e.signature_b);
  w.Key("already_slashed");
  w.Bool(slashed);
  w.EndObject();
}

class EquivocationRoutes {
 public:
  explicit EquivocationRoutes(EquivocationRouteDeps deps) : deps_(std::move(deps)) {}

  // Without a manager or without nodes the reply is still a 200 with an empty list and a total of
  // 0. The vectors kept and slashed grow in step, so index i means the same offence in both.
  void Evidence(const Request&, Response& res) const {
    node::Manager* m = deps_.wallets->manager();
    const std::vector<node::NodePtr> nodes =
        m != nullptr ? m->GetAllNodes() : std::vector<node::NodePtr>{};
    std::vector<consensus::EquivocationEvidence> kept;
    std::vector<bool> slashed;
    if (!nodes.empty()) {
      const core::Blockchain* chain = nodes.front()->chain();
      // All local nodes share the process's one engine: its list stands for every node's.
      std::set<std::string, std::less<>> keys;
      for (consensus::EquivocationEvidence& e : m->engine().equivocations().GetEvidence()) {
        // The key holds the address, block index, previous hash and attempt, but no block hash. If
        // a validator signed blocks a, b and c in one slot, the detector may list several pairs;
        // the first one listed is kept and the others are skipped here.
        if (!keys.insert(core::EquivocationDeduplicationKey(e.validator_address, e.block_index,
                                                            e.prev_hash, e.attempt))
                 .second) {
          continue;
        }
        const uint64_t attempt[] = {e.attempt};
        // Has to run before the move below, which may leave the strings read here empty. Without a
        // chain the flag is false.
        slashed.push_back(
            chain != nullptr &&
            chain->IsEquivocationSlashed(e.validator_address, e.block_index, e.prev_hash, attempt));
        kept.push_back(std::move(e));
      }
    }
    JsonResponseWith(res, [&](util::json::Writer& w) {
      w.BeginObject();
      w.Key("evidence");
      w.BeginArray();
      for (size_t i = 0; i < kept.size(); ++i) WriteItem(w, kept[i], slashed[i]);
      w.EndArray();
      w.Key("total_evidence");
      w.Uint(kept.size());
      w.EndObject();
    });
  }

  // The lock is tested before the body is parsed, so a locked wallet answers 403 even for a
  // malformed body.
  void Submit(const Request& req, Response& res) const {
    if (!deps_.lock->IsWalletUnlocked()) return JsonError(res, kWalletsLocked, 403);
    util::Result<json::object> body = util::json::ParseObject(req.body());
    core::EquivocationProofData p;
    p.marker = std::string(core::kEquivocationProofMarker);
    LedgerTx tx;
    // Holds the first error met and stops the later reads. It starts as the parse error because
    // *body may be read only when parsing succeeded.
    util::Result<> fields = body.ok() ? util::Result<>() : util::Result<>(body.error());
    auto text = [&](std::string_view key, std::string* out) {
      if (fields.ok()) fields = util::json::GetString(*body, key, out);
    };
    text("node_name", &tx.node);
    text("password", &tx.password);
    text("offender_address", &p.offender_address);
    text("offender_name", &p.offender_name);
    text("prev_hash", &p.prev_hash);
    text("block_hash_a", &p.block_hash_a);
    text("signature_a", &p.signature_a);
    text("public_key_a", &p.public_key_a);
    text("block_hash_b", &p.block_hash_b);
    text("signature_b", &p.signature_b);
    text("public_key_b", &p.public_key_b);
    if (fields.ok()) fields = util::json::GetUint64(*body, "block_index", &p.block_index);
    // A body without attempt is treated as attempt 0, and its signatures are then verified against
    // the text for attempt 0.
    if (fields.ok()) fields = util::json::GetUint64(*body, "attempt", &p.attempt);
    if (!fields.ok()) {
      return JsonError(res, util::Format("Ungültiger Request: %v", fields.error()), 400);
    }

    const std::string payload = p.ToJSON();
    tx.kind = core::kTxEquivocationProof;
    tx.fee = kEquivocationProofFee;
    tx.to = p.offender_address;
    tx.payload = payload;
    tx.locked_error = "Wallet-Schluessel nicht verfuegbar";
    tx.refused_error = "EquivocationProof-TX abgelehnt (bereits im Pool oder ungültig)";
    // Tests run from the request itself towards the chain's state, and the first failure decides
    // the answer. The lambda refers to p by reference, so it must not be called after Submit has
    // returned.
    tx.check = [&p](const core::Blockchain& chain, const std::string&) {
      // An empty string gets through the decoder and is caught here. The block index and attempt
      // are left out of the test because 0 is a valid value for them, and the offender's name is
      // optional.
      if (p.offender_address.empty() || p.prev_hash.empty() || p.block_hash_a.empty() ||
          p.block_hash_b.empty() || p.signature_a.empty() || p.signature_b.empty() ||
          p.public_key_a.empty() || p.public_key_b.empty()) {
        return Refusal{400,
                       "Pflichtfelder fehlen (offender_address, prev_hash, block_hash_a/b, "
                       "signature_a/b, public_key_a/b)"};
      }
      if (util::Result<> valid = core::VerifyEquivocationProof(p); !valid.ok()) {
        return Refusal{400, util::Format("Proof ungültig: %v", valid.error())};
      }
      const uint64_t attempt[] = {p.attempt};
      // Asked before the cooldown so that a repeat of a slashed slot gets the more exact answer;
      // another slot of the same offender falls through to the cooldown text.
      if (chain.IsEquivocationSlashed(p.offender_address, p.block_index, p.prev_hash, attempt)) {
        return Refusal{
            409, util::Format("Dieser Slot (%s) wurde bereits on-chain geslashed",
                              core::EquivocationDeduplicationKey(p.offender_address, p.block_index,
                                                                 p.prev_hash, p.attempt))};
      }
      if (chain.IsEquivocationSlashOnCooldown(p.offender_address, chain.GetHeight())) {
        return Refusal{409, "Dieser Validator befindet sich noch im Equivocation-Cooldown"};
      }
      // The limit is one pending proof for an offender, whatever slot the new one is about.
      if (chain.Pool().HasPendingEquivocationProofForOffender(p.offender_address)) {
        return Refusal{409, "Fuer diesen Validator ist bereits eine EquivocationProof-TX im Pool"};
      }
      // A default Refusal means no objection.
      return Refusal{};
    };
    const LedgerTxOutcome out = deps_.wallets->SubmitLedgerTx(tx);
    if (out.status != 200) {
      // Only the first letter changes: "signieren fehlgeschlagen: x" goes out as "Signieren
      // fehlgeschlagen: x". Other errors keep their text and status.
      constexpr std::string_view kSignPrefix = "signieren fehlgeschlagen: ";
      if (out.status == 500 && out.error.starts_with(kSignPrefix)) {
        return JsonError(res, "Signieren fehlgeschlagen: " + out.error.substr(kSignPrefix.size()),
                         500);
      }
      return JsonError(res, out.error, out.status);
    }
    // Taking substr of a string_view shortens without a copy, and a text below 16 characters is
    // logged whole.
    logging::Info(logging::kCatConsensus, "API",
                  "EquivocationProof eingereicht: Offender %s (Block #%d), TX %s",
                  std::string_view(p.offender_address).substr(0, 16), p.block_index,
                  std::string_view(out.tx.hash).substr(0, 16));
    json::object o;
    o["block_index"] = p.block_index;
    o["message"] = "EquivocationProof-TX in Pool aufgenommen und verteilt";
    o["offender_address"] = p.offender_address;
    o["success"] = true;
    o["tx_hash"] = out.tx.hash;
    JsonResponse(res, wallet_internal::EncodeOrdered(o));
  }

 private:
  const EquivocationRouteDeps deps_;
};

}  // namespace equivocation
}  // namespace

void RegisterEquivocationRoutes(Router* router, EquivocationRouteDeps deps) {
  auto h = std::make_shared<const equivocation::EquivocationRoutes>(std::move(deps));
  // With kAny a POST reads the list just as a GET does.
  Route evidence = MemberRoute<equivocation::EquivocationRoutes>(
      "/api/equivocation/evidence", Methods::kAny, h, &equivocation::EquivocationRoutes::Evidence,
      equivocation::kBodyLimit);
  router->Handle(std::move(evidence));
  Route submit = MemberRoute<equivocation::EquivocationRoutes>(
      "/api/equivocation/submit", Methods::kPost, h, &equivocation::EquivocationRoutes::Submit,
      equivocation::kBodyLimit);
  submit.json_body = false;  // a bad body answers the decoder's text
  submit.hashes_passwords = true;
  router->Handle(std::move(submit));
}

}  // namespace zovuduv::api
