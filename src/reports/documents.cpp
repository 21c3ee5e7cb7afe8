/*
 * Builds the JSON status documents from figures and records that the caller has already gathered.
 * Lenient readers such as IntOf and TextOf turn a missing or mistyped field into a zero value, so
 * an incomplete record still gives a complete document. Constant parts are built once, on first
 * use, into static objects that are never destroyed; builders copy them and add the live fields.
 * Key order is part of the output: a builder either ends in SortedKeys or writes its keys
 * alphabetically by hand, and a key added to the latter kind must go in its alphabetical place.
 */
#include "reports/documents.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <set>
#include <utility>

#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::reports {
namespace json = boost::json;
namespace {

json::array Texts(std::initializer_list<std::string_view> texts) {
  json::array a;
  for (std::string_view t : texts) a.emplace_back(t);
  return a;
}

// Numbers as integers whatever their stored kind (fractions cut off); anything else is 0.
int64_t IntOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) {
    const double d = v->get_double();
    // NaN and the infinities have no integer value and converting them would be undefined
    // behaviour, so they read as 0. A finite 2.9 becomes 2 and -2.9 becomes -2.
    if (!std::isfinite(d)) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  return 0;
}

// Only a JSON true counts: the number 1 or the text "true" reads as false, like a missing key.
bool BoolOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// A number is not turned into text; it gives the empty string, which callers cannot tell from a
// stored empty one.
std::string TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Accepts all three kinds in which a JSON number can be stored, because a rate of 12 may arrive as
// an integer and 12.5 as a double. Anything else is 0.
double DoubleOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}

// A nested object; anything else, or nothing, is an empty object.
json::object MapFromMap(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? v->get_object() : json::object{};
}

// One finding of a node report. code and severity are views because only string literals are
// stored in them; detail owns its text, since some messages are put together from numbers.
struct Issue {
  std::string_view code;
  std::string_view severity;
  std::string detail;
};

// Looks at the first action only, so the order of the checks in BuildCompetitivenessNodeReport
// picks the advice, not the priority. A node that is paused and syncing, but not blocked, gathers
// pause_validator before wait_for_sync and gets the pause text, although syncing weighs 80 and the
// pause 70. An action without a case of its own gets the general text at the end.
std::string_view NextActionFor(const std::vector<std::string_view>& actions) {
  if (actions.empty()) return "Keine Aktion notwendig; Node ist konkurrenzfaehig.";
  const std::string_view a = actions.front();
  if (a == "fresh_sync") {
    return "Fresh-Sync anbieten, wenn Sync/DB/Attestation-Health weiter schlecht bleibt.";
  }
  if (a == "restart_node") return "Node sauber neu starten und danach Sync/PoR beobachten.";
  if (a == "wait_for_sync") {
    return "Sync laufen lassen und danach PoR/Committee-Health erneut pruefen.";
  }
  if (a == "pause_validator") {
    return "Pause-Status pruefen und Validator nach Recovery wieder aktivieren.";
  }
  if (a == "reconnect_peers") return "Peer-Verbindungen pruefen und Reconnect ausloesen.";
  return "Node beobachten und Diagnose erneut ausfuehren.";
}

// One entry of the action catalogue. The two flags are independent: restart_node asks for
// confirmation without being marked destructive.
json::object Action(std::string_view id, std::string_view label, bool destructive, bool confirm) {
  json::object o;
  o["destructive"] = destructive;
  o["id"] = id;
  o["label"] = label;
  o["requires_confirmation"] = confirm;
  return o;
}

// Sorts the finished object, so callers may name the pairs in reading order: message,
// responsibility, authority comes out as authority, message, responsibility.
json::object Triple(std::string_view k1, std::string_view v1, std::string_view k2,
                    std::string_view v2, std::string_view k3, std::string_view v3) {
  json::object o;
  o[k1] = v1;
  o[k2] = v2;
  o[k3] = v3;
  return SortedKeys(std::move(o));
}

}  // namespace

// ---- Writing

json::object SortedKeys(json::object o) {
  // Boost.JSON objects keep insertion order, so sorting means taking the members out and putting
  // them back in order. Keys are compared byte by byte: upper case comes before lower case, and
  // "a10" before "a9". Nested objects keep their order; SortedDeep handles those.
  std::vector<std::pair<std::string, json::value>> items;
  items.reserve(o.size());
  for (auto& kv : o) items.emplace_back(std::string(kv.key()), std::move(kv.value()));
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object out;
  out.reserve(items.size());
  for (auto& [k, v] : items) out.emplace(k, std::move(v));
  return out;
}

// Works from the inside out: array elements are sorted each on its own and stay in their
// positions, member values are sorted before the object that holds them, and scalars pass through.
// {"b":[{"d":1,"c":2}],"a":0} becomes {"a":0,"b":[{"c":2,"d":1}]}. The recursion is as deep as the
// value is nested.
json::value SortedDeep(json::value v) {
  if (v.is_array()) {
    for (json::value& e : v.get_array()) e = SortedDeep(std::move(e));
    return v;
  }
  if (!v.is_object()) return v;
  json::object o = std::move(v.get_object());
  for (auto& kv : o) kv.value() = SortedDeep(std::move(kv.value()));
  return SortedKeys(std::move(o));
}

// A value that cannot be written gives the text {}, so the caller gets a JSON object text in that
// case too.
std::string Encode(const json::value& v) {
  util::Result<std::string> text = util::json::MarshalOrdered(v);
  return text.ok() ? *text : std::string("{}");
}

// Text that does not parse as an object gives an empty object, from which the readers above then
// yield their zero values.
json::object RecordObject(std::string_view text) {
  util::Result<json::object> o = util::json::ParseObject(text);
  return o.ok() ? std::move(*o) : json::object{};
}

// ---- Competitiveness

json::object BuildCompetitivenessNodeReport(const json::object& info, bool consensus_blocked) {
  // Without these nested records the scores read as 0 and syncing as false. A missing peer_count
  // likewise reads as 0 and so raises no_peers below.
  const json::object breakdown = MapFromMap(info, "pool_score_breakdown");
  const json::object sync = MapFromMap(info, "sync_progress");
  const int64_t pool = IntOf(info, "pool_score");
  const int64_t peers = IntOf(info, "peer_count");
  const bool mining = BoolOf(info, "is_mining");
  const bool paused = BoolOf(info, "is_paused");
  const bool active = BoolOf(info, "is_active_validator");
  const int64_t career = IntOf(breakdown, "career_score");
  const int64_t recent = IntOf(breakdown, "recent_health");
  const int64_t attestation = IntOf(breakdown, "recent_attestation_health");
  const int64_t block = IntOf(breakdown, "recent_block_health");
  const int64_t penalty = IntOf(breakdown, "discipline_penalty");
  const int64_t mined = IntOf(breakdown, "blocks_mined");
  const bool syncing = BoolOf(sync, "is_syncing");

  std::vector<Issue> issues;
  std::vector<std::string_view> actions;
  // The weight of the heaviest issue, not a sum. It decides the state below and the sort order in
  // BuildCompetitivenessStatus.
  int64_t priority = 0;
  // Records one issue, adds those of its actions that are not yet listed, and raises the priority.
  // A blocked and syncing node gets two issues but wait_for_sync only once, with priority max(60,
  // 80) = 80.
  auto add = [&](std::string_view code, std::string_view severity, std::string detail,
                 std::initializer_list<std::string_view> acts, int64_t prio) {
    issues.push_back({code, severity, std::move(detail)});
    for (std::string_view a : acts) {
      if (std::find(actions.begin(), actions.end(), a) == actions.end()) actions.push_back(a);
    }
    priority = std::max(priority, prio);
  };

  if (consensus_blocked) {
    add("consensus_blocked", "warning",
        "Consensus-Teilnahme ist lokal durch Sync/State-Gates blockiert.", {"wait_for_sync"}, 60);
  }
  if (paused) {
    add("validator_paused", "warning",
        "Validator ist aktuell pausiert und konkurriert nicht als Primary-Leader.",
        {"pause_validator"}, 70);
  }
  if (syncing) {
    add("sync_active", "warning",
        "Node synchronisiert aktuell; Mining/Attestation kann verzögert oder blockiert sein.",
        {"wait_for_sync"}, 80);
  }
  // Tested apart from is_syncing, so a stalled sync is reported even if the record does not say
  // that one is running. Either limit suffices. 95 is the highest weight here and makes any node
  // that is not an observer not_competitive.
  if (IntOf(sync, "stuck_count") >= 3 || IntOf(sync, "stuck_duration_seconds") >= 120) {
    add("sync_stuck", "critical", "Sync-Fortschritt wirkt festgefahren.",
        {"fresh_sync", "restart_node"}, 95);
  }
  // With no peers the weight of 90 is enough for not_competitive on its own; with one or two it is
  // 65, which by itself means degraded. From three peers on nothing is reported.
  if (peers == 0) {
    add("no_peers", "critical", "Keine P2P-Peers verbunden.", {"reconnect_peers", "restart_node"},
        90);
  } else if (peers == 1 || peers == 2) {
    add("low_peers", "warning", "Weniger P2P-Peers als fuer stabilen Betrieb erwartet.",
        {"reconnect_peers"}, 65);
  }
  // Two bands: critical from kDisciplineMax up, a warning from 9 to just below it. The upper limit
  // is tested first, so at most one of the two issues is raised.
  if (penalty >= kDisciplineMax) {
    add("high_penalty", "critical",
        "Deterministischer Leader-Pool-Ban aktiv (Penalty >= " + std::to_string(kDisciplineMax) +
            "). Node wurde zu oft als Primary-Leader uebersprungen.",
        {"restart_node"}, 85);
  } else if (penalty >= 9) {
    add("elevated_penalty", "warning",
        "Erhoehte Det. Penalty (" + std::to_string(penalty) + "/" + std::to_string(kDisciplineMax) +
            "); Leader-Pool-Teilnahme eingeschraenkt.",
        {"restart_node"}, 60);
  }
  // Recent and attestation health are judged only once the career score is high enough, so a new
  // node with low values is not flagged for them. Recent health of 49 is critical, 50 to 74 is a
  // warning and 75 is fine; for attestation the warning band runs to 79.
  if (career >= kAttesterCareerMin) {
    if (recent < 50) {
      add("recent_health_low", "critical", "Recent Health ist trotz ausreichender Career schwach.",
          {"fresh_sync", "restart_node"}, 80);
    } else if (recent < 75) {
      add("recent_health_degraded", "warning",
          "Recent Health ist reduziert; Konkurrenzfaehigkeit sinkt.", {"restart_node"}, 50);
    }
    if (attestation < 50) {
      add("attestation_health_low", "critical",
          "Recent Attestation Health ist niedrig; Committee-Beitraege fehlen haeufig.",
          {"reconnect_peers", "fresh_sync"}, 80);
    } else if (attestation < 80) {
      add("attestation_health_degraded", "warning", "Recent Attestation Health ist nicht optimal.",
          {"reconnect_peers"}, 45);
    }
  }
  // Counts only for a mining node that has mined at least one block; otherwise a 0 that merely
  // means "no blocks yet" would raise a critical issue.
  if (mining && mined > 0) {
    if (block < 50) {
      add("block_health_low", "critical",
          "Recent Block Health ist niedrig; Leader-Produktion ist aktuell schwach.",
          {"restart_node", "fresh_sync"}, 75);
    } else if (block < 80) {
      add("block_health_degraded", "warning", "Recent Block Health ist reduziert.",
          {"restart_node"}, 45);
    }
  }

  std::string_view state;
  // The first match wins. Observer comes first, so a node that neither mines nor is an active
  // validator keeps that state whatever its issues. After that, weight and pool score decide: with
  // a good score, a node whose only issue is the pause has 70 and is recovering, one whose only
  // issue is two peers has 65 and is degraded. The lightest issue weighs 45, so a competitive node
  // has no issues at all.
  if (!mining && !active) {
    state = "observer";
  } else if (pool < 30 || priority >= 90) {
    state = "not_competitive";
  } else if (syncing || priority >= 70) {
    state = "recovering";
  } else if (pool < kLeaderPoolScoreMin || priority >= 45) {
    state = "degraded";
  } else {
    state = "competitive";
  }

  json::object r;
  r["name"] = TextOf(info, "name");
  r["state"] = state;
  r["priority"] = priority;
  r["pool_score"] = pool;
  // Both eligibility flags are plain threshold tests on a score; a pause or a blocked consensus
  // does not turn them off.
  r["leader_eligible"] = pool >= kLeaderPoolScoreMin;
  r["attester_eligible"] = career >= kAttesterCareerMin;
  r["is_leader"] = BoolOf(info, "is_leader");
  r["is_active_validator"] = active;
  r["is_mining"] = mining;
  r["is_paused"] = paused;
  r["peer_count"] = peers;
  r["chain_height"] = IntOf(info, "chain_height");
  r["career_score"] = career;
  r["recent_health"] = recent;
  r["attestation_health"] = attestation;
  r["block_health"] = block;
  r["discipline_penalty"] = penalty;
  r["blocks_mined"] = mined;
  r["attestations"] = IntOf(breakdown, "attestations");
  r["alive_txs"] = IntOf(breakdown, "alive_txs");
  // Passed through whole, so fields of the record that are not read above reach the document too.
  r["sync_progress"] = SortedDeep(sync);
  json::array list;
  for (const Issue& i : issues) {
    json::object o;
    o["code"] = i.code;
    o["detail"] = i.detail;
    o["severity"] = i.severity;
    list.push_back(std::move(o));
  }
  r["issues"] = std::move(list);
  json::array acts;
  for (std::string_view a : actions) acts.emplace_back(a);
  r["recommended_actions"] = std::move(acts);
  r["next_action"] = NextActionFor(actions);
  return SortedKeys(std::move(r));
}

const json::array& CompetitivenessActions() {
  // The ids must match those passed to add in BuildCompetitivenessNodeReport, since
  // recommended_actions carries bare ids and the labels stand only here. Only fresh_sync is marked
  // destructive, and only wait_for_sync needs no confirmation. The array is allocated once and
  // never freed, so the returned reference stays valid during shutdown.
  static const auto* const kActions = new json::array{
      Action("wait_for_sync", "Sync abwarten", false, false),
      Action("reconnect_peers", "Peers neu verbinden", false, true),
      Action("restart_node", "Node neu starten", false, true),
      Action("fresh_sync", "Chain frisch synchronisieren", true, true),
      Action("pause_validator", "Validator temporaer pausieren", false, true),
  };
  return *kActions;
}

json::object BuildCompetitivenessStatus(const std::vector<json::object>& infos,
                                        const json::object& chain_sync, bool consensus_blocked,
                                        int64_t now_unix) {
  // Filled with all five states up front so that the document shows a 0 for a state no node has.
  // The names must match those the node report assigns: operator[] would add an unknown one as a
  // sixth entry.
  std::map<std::string, int64_t> summary = {{"competitive", 0},
                                            {"degraded", 0},
                                            {"recovering", 0},
                                            {"not_competitive", 0},
                                            {"observer", 0}};
  std::vector<json::object> reports;
  reports.reserve(infos.size());
  for (const json::object& info : infos) {
    reports.push_back(BuildCompetitivenessNodeReport(info, consensus_blocked));
    ++summary[TextOf(reports.back(), "state")];
  }
  // Highest priority first, then by name: 60 for b, 95 for c and 60 for a give c, a, b. The stable
  // sort keeps nodes that are equal in both in the order of infos.
  std::stable_sort(reports.begin(), reports.end(),
                   [](const json::object& a, const json::object& b) {
                     const int64_t pa = IntOf(a, "priority");
                     const int64_t pb = IntOf(b, "priority");
                     if (pa != pb) return pa > pb;
                     return TextOf(a, "name") < TextOf(b, "name");
                   });
  // Here degraded means that at least one node is not_competitive; nodes that are themselves
  // degraded or recovering only lead to watch. Observers are ignored, and an empty infos gives
  // healthy.
  std::string_view state = "healthy";
  if (summary["not_competitive"] > 0) {
    state = "degraded";
  } else if (summary["recovering"] > 0 || summary["degraded"] > 0) {
    state = "watch";
  }
  json::object doc;
  doc["actions"] = CompetitivenessActions();
  doc["chain_sync"] = SortedDeep(chain_sync);
  doc["consensus_blocked"] = consensus_blocked;
  json::array nodes;
  for (json::object& r : reports) nodes.push_back(std::move(r));
  doc["nodes"] = std::move(nodes);
  doc["state"] = state;
  json::object s;
  for (const auto& [k, n] : summary) s[k] = n;  // std::map: already sorted
  doc["summary"] = std::move(s);
  doc["updated_unix"] = now_unix;
  return SortedKeys(std::move(doc));
}

// ---- Consensus and P2P

namespace {

// The constant part of the consensus document. Its texts and flags are literals, not derived from
// running state. Nested objects are sorted here, once; the outer one is left unsorted because
// BuildConsensusStatus sorts it after adding the live fields.
json::object ConsensusFixed() {
  json::object d;
  d["state"] = "defined";
  // An array, so the order of the entries is the order of the steps and survives the sorting of
  // keys.
  d["flow"] = Texts({"height_h", "determine_validator_set_from_chain_state",
                     "determine_reliability_roles_from_chain_state",
                     "determine_committee_deterministically", "determine_leader_deterministically",
                     "leader_proposes_context_bound_block", "committee_validates_proposal",
                     "committee_votes_with_context_bound_signatures",
                     "quorum_certificate_finalizes_block", "advance_to_height_h_plus_1"});
  json::object src;
  src["validator_set_source"] = "on_chain_validator_state_at_parent_height";
  src["reliability_source"] = "on_chain_reliability_state_at_parent_height";
  src["committee_source"] =
      "deterministic_subset_from_validator_set_parent_hash_height_slot_attempt";
  src["leader_source"] = "deterministic_leader_from_validator_set_parent_hash_height_slot_attempt";
  src["tie_breaking"] = "canonical_name_sort_then_deterministic_hash_index";
  src["local_time_role"] = "slot_deadline_only_not_randomness";
  d["deterministic_sources"] = SortedKeys(std::move(src));
  json::object payloads;
  payloads["proposal"] = Texts({"height", "slot", "attempt", "previous_block_hash",
                                "proposed_block_hash", "state_hash", "leader", "validator_set_hash",
                                "committee_hash", "round_id", "leader_signature"});
  payloads["vote"] =
      Texts({"height", "slot", "attempt", "previous_block_hash", "proposed_block_hash", "leader",
             "validator_set_hash", "committee_hash", "round_id", "validator_name",
             "validator_address", "validator_signature"});
  d["payloads"] = SortedKeys(std::move(payloads));
  json::object qc;
  qc["format"] = "zovuduv-vnext-qc-v1";
  qc["threshold"] = "two_thirds_of_committee";
  qc["signatures_bind_to"] =
      "height_slot_attempt_prev_hash_block_hash_leader_validator_set_hash_committee_hash_round_id";
  qc["duplicate_votes"] = "ignored_after_first_valid_vote_per_validator";
  qc["equivocation"] =
      "detected_when_same_validator_votes_for_conflicting_block_hash_in_same_context";
  d["quorum_certificate"] = SortedKeys(std::move(qc));
  json::object fin;
  fin["block_without_quorum_certificate_finalized"] = false;
  fin["finalizes_when"] = Texts({"proposal_is_valid_for_deterministic_context",
                                 "votes_are_valid_context_bound_committee_votes",
                                 "quorum_certificate_reaches_two_thirds_committee_threshold",
                                 "block_state_hash_matches_locally_computed_state"});
  fin["chain_truth_source"] = "local_chain_validation_plus_quorum_certificate_not_p2p_health";
  d["finalization_rule"] = SortedKeys(std::move(fin));
  json::object fail;
  fail["no_proposal"] = "same_height_next_deterministic_attempt";
  fail["no_quorum"] = "same_height_next_deterministic_attempt";
  fail["invalid_proposal"] = "reject_and_wait_for_next_attempt";
  fail["invalid_vote"] = "reject_vote_without_finalizing";
  fail["fallback_empty_blocks"] = false;
  fail["height_advances_on_fail"] = false;
  d["failure_behavior"] = SortedKeys(std::move(fail));
  json::object legacy;
  legacy["current_round_system"] = "mapped_to_vnext_flow_for_visibility";
  legacy["legacy_round_context_allowed"] = true;
  legacy["strict_round_id_target"] = true;
  legacy["production_empty_block_target"] = false;
  d["legacy_compatibility"] = SortedKeys(std::move(legacy));
  return d;
}

// The constant part of the P2P document, sorted on the inside only, as in ConsensusFixed. It
// copies the table of P2PMessageResponsibilities, which may be built for the first time during
// this call.
json::object P2PFixed() {
  json::object d;
  d["state"] = "transport_only";
  d["protocol"] = "/zovuduv/1.1.0";
  json::object resp;
  resp["may"] = Texts({"discover_peers", "transport_block_proposals",
                       "transport_votes_and_attestations", "transport_finalized_blocks",
                       "transport_snapshot_and_tail_availability_metadata", "report_peer_health"});
  resp["must_not"] =
      Texts({"decide_chain_truth", "decide_leader_eligibility", "decide_validator_set",
             "finalize_blocks", "allow_mining_when_state_machine_blocks_it"});
  d["responsibilities"] = SortedKeys(std::move(resp));
  d["message_responsibilities"] = P2PMessageResponsibilities();
  json::object abuse;
  abuse["peer_strikes"] = true;
  abuse["ban_after_strikes"] = true;
  abuse["stream_deadline"] = "5m read / 10s write";
  abuse["broadcast_semaphore"] = true;
  abuse["genesis_handshake"] = true;
  d["abuse_protection"] = SortedKeys(std::move(abuse));
  d["next_action"] =
      "P2P darf Daten transportieren und Health melden; Chain-Wahrheit, Leader, Validator-Set "
      "und Finalitaet muessen durch Consensus/State-Machine entschieden werden.";
  return d;
}

}  // namespace

// Adds three live records to a copy of the fixed document. The first two are sorted at every
// level, while node_state is stored as given, so the order of its keys is the caller's choice.
json::object BuildConsensusStatus(json::object round_info, json::object leader_snapshot,
                                  json::object node_state) {
  // Initialised by the first call; the language makes concurrent first calls wait until that is
  // done. The next line copies the object, so no call leaves its live fields behind for the next
  // one.
  static const auto* const kFixed = new json::object(ConsensusFixed());
  json::object d = *kFixed;
  d["current_consensus_info"] = SortedDeep(std::move(round_info));
  d["leader_snapshot"] = SortedDeep(std::move(leader_snapshot));
  d["node_state"] = std::move(node_state);
  return SortedKeys(std::move(d));
}

const json::array& P2PMessageResponsibilities() {
  static const auto* const kTable = new json::array{
      Triple("message", "block_proposal", "responsibility", "proposal_gossip", "authority",
             "consensus_validates"),
      Triple("message", "block_attestation", "responsibility", "vote_attestation_gossip",
             "authority", "consensus_validates"),
      Triple("message", "new_block", "responsibility", "finalized_block_gossip", "authority",
             "chain_validation_accepts_or_rejects"),
      Triple("message", "request_blocks", "responsibility", "tail_block_request", "authority",
             "sync_engine_validates"),
      Triple("message", "response_blocks", "responsibility", "tail_block_response", "authority",
             "sync_engine_validates"),
      Triple("message", "handshake", "responsibility", "peer_identity_and_chain_id", "authority",
             "genesis_hash_filter_only"),
      Triple("message", "peer_list", "responsibility", "peer_exchange", "authority",
             "discovery_only"),
      Triple("message", "ping", "responsibility", "health_probe", "authority", "health_only"),
      Triple("message", "pong", "responsibility", "health_probe_response", "authority",
             "health_only"),
  };
  return *kTable;
}

// Takes the entries by value so that it can sort them and move their diagnostics into the
// document. Entries with the same name keep the order in which they came.
json::object BuildP2PStatus(std::vector<P2PNodeEntry> nodes, bool consensus_blocked) {
  static const auto* const kFixed = new json::object(P2PFixed());
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const P2PNodeEntry& a, const P2PNodeEntry& b) { return a.name < b.name; });
  json::array list;
  for (P2PNodeEntry& n : nodes) {
    json::object e;
    e["node_name"] = n.name;
    json::object p2p;
    if (n.diagnostics) {
      // Diagnostics keep their own fields, sorted at every level. An entry without any gets the
      // single field available: false, so p2p is an object in both cases.
      p2p = SortedDeep(std::move(*n.diagnostics)).get_object();
    } else {
      p2p["available"] = false;
    }
    e["p2p"] = std::move(p2p);
    e["role"] = n.role;
    list.push_back(std::move(e));
  }
  json::object d = *kFixed;
  d["nodes"] = std::move(list);
  json::object guards;
  // The only guard taken from the caller; the others are constant statements.
  guards["consensus_guard_blocks_mining"] = consensus_blocked;
  guards["mining_prep_state_guarded"] = true;
  guards["p2p_decides_chain_truth"] = false;
  guards["p2p_decides_leader"] = false;
  guards["p2p_decides_validator_set"] = false;
  guards["p2p_finalizes_blocks"] = false;
  d["guards"] = std::move(guards);
  return SortedKeys(std::move(d));
}

// ---- Discovery

std::string KnownPeerDetail(const DiscoveryFigures& f) {
  // For 3 known nodes, 2 candidates, 4 peerstore addresses and 1 persisted address this gives
  // known_nodes=3,connectable_candidates=2,peerstore_addrs=4,persisted_known_peer_addrs=1.
  return "known_nodes=" + std::to_string(f.known_nodes) +
         ",connectable_candidates=" + std::to_string(f.candidates) +
         ",peerstore_addrs=" + std::to_string(f.peerstore_addrs) +
         ",persisted_known_peer_addrs=" + std::to_string(f.persisted);
}

namespace {

// One source record, in its field order; empty texts are left out.
json::object Source(std::string_view name, bool available, int64_t count, std::string_view status,
                    std::string_view detail = {}, std::string_view error = {},
                    std::string_view next_action = {}) {
  json::object o;
  o["name"] = name;
  o["available"] = available;
  o["count"] = count;
  o["status"] = status;
  // The optional texts are positional, so a caller that wants next_action without an error passes
  // {} for the error. The views are copied into the object, which lets BuildDiscoveryStatus pass
  // temporary strings.
  if (!detail.empty()) o["detail"] = detail;
  if (!error.empty()) o["error"] = error;
  if (!next_action.empty()) o["next_action"] = next_action;
  return o;
}

// No parts give an empty text, which Source then leaves out of the record.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ",";
    out += parts[i];
  }
  return out;
}

}  // namespace

json::object BuildDiscoveryStatus(const DiscoveryFigures& f, json::object node_state) {
  const int64_t seeds = static_cast<int64_t>(f.seed_bases.size());
  const bool registry_set = !f.registry_address.empty();
  // Takes all three: an address, no error and at least one peer. A registry that answers with no
  // peers is therefore set but not ok.
  const bool registry_ok = registry_set && f.registry_error.empty() && f.registry_peers > 0;
  std::string_view bases_status = "available";
  // The order keeps "no bases" apart from "no reachable bases": 0 of 0 is empty, 0 of 4 is
  // unreachable, 2 of 4 is partial and 4 of 4 is available.
  if (f.discovery_bases == 0) {
    bases_status = "empty";
  } else if (f.reachable == 0) {
    bases_status = "unreachable";
  } else if (f.reachable < f.discovery_bases) {
    bases_status = "partial";
  }
  std::string_view registry_status = "available";
  // An error outranks the count: a registry that failed is unreachable even though it also has no
  // peers, and empty is left for one without an error.
  if (!registry_set) {
    registry_status = "missing";
  } else if (!f.registry_error.empty()) {
    registry_status = "unreachable";
  } else if (f.registry_peers == 0) {
    registry_status = "empty";
  }
  // A plain sum; the two figures are not matched against each other, and KnownPeerDetail lists
  // them separately.
  const int64_t known = f.candidates + f.persisted;
  auto plain = [](int64_t n) { return n > 0 ? "available" : "empty"; };
  // available, count and status are worked out separately. With 4 HTTP bases and none reachable,
  // the record shows available false, count 4 and status unreachable: the count is of the bases
  // there are, not of those that answer.
  json::array sources{
      Source("built_in_seed_hosts", seeds > 0, seeds, plain(seeds), Join(f.seed_bases)),
      Source("peer_discovery_http_bases", f.reachable > 0, f.discovery_bases, bases_status,
             f.bases_detail, {}, "Seeds muessen /api/network/height erreichbar ausliefern."),
      Source("configured_bootstrap_peers", f.bootstrap_peers > 0, f.bootstrap_peers,
             plain(f.bootstrap_peers)),
      Source("homepage_seed_registry", registry_ok, f.registry_peers, registry_status,
             f.registry_address, f.registry_error,
             "Registry muss JSON mit peers[].multiaddr liefern."),
      Source("connected_p2p_peers", f.connected >= 1, f.connected, plain(f.connected)),
      Source("known_peer_cache", f.candidates > 0 || f.persisted > 0, known, plain(known),
             KnownPeerDetail(f), {},
             "Known-Peers werden bei niedrigem Peer-Count automatisch versucht; manuell kann "
             "/api/network/connect genutzt werden."),
      Source("local_p2p_addresses", f.local_addrs > 0, f.local_addrs, plain(f.local_addrs)),
  };

  std::string_view state;
  std::string_view next;
  // A ladder in which the first match wins. Seeds that do not answer outrank the peer caches: 2
  // seeds, none reachable, and 4 known nodes give seed_http_unreachable, and trying_known_peers is
  // reached only with no seeds and no bases. The state is read off the figures; no connection is
  // tried here.
  if (f.connected >= 1) {
    state = "connected";
    next = "P2P-Verbindungen vorhanden. Sync/Consensus-Status pruefen.";
  } else if (f.reachable >= 1) {
    state = "trying_seed_http";
    next =
        "Erreichbare HTTP-Seeds vorhanden, aber noch keine P2P-Peers verbunden. P2P-Port, "
        "Bootstrap-Multiaddrs und Firewall pruefen.";
  } else if (seeds > 0 || f.discovery_bases > 0) {
    state = "seed_http_unreachable";
    next =
        "HTTP-Seed-Quellen konfiguriert, aber /api/network/height ist nicht erreichbar. "
        "API-Port, Firewall oder Seed-Prozess pruefen.";
  } else if (f.known_nodes >= 1) {
    state = "trying_known_peers";
    next =
        "Known-Peer-Cache vorhanden, aber keine aktive Verbindung. Reconnect/Firewall/P2P-Port "
        "pruefen.";
  } else if (f.persisted >= 1) {
    // Shares its state with the case before; only the advice differs, because persisted addresses
    // were found but no known nodes.
    state = "trying_known_peers";
    next = "Persistierter Known-Peer-Cache vorhanden. Reconnect/Firewall/P2P-Port pruefen.";
  } else if (f.bootstrap_peers >= 1) {
    state = "trying_bootstrap_peers";
    next =
        "Bootstrap-Peers konfiguriert, aber keine aktive Verbindung. Multiaddrs und Peer-IDs "
        "pruefen.";
  } else if (registry_ok) {
    state = "trying_homepage_registry";
    next =
        "Homepage Seed Registry ist konfiguriert. Registry-Erreichbarkeit und Seed-Inhalt "
        "pruefen.";
  } else if (registry_set) {
    // Reached when an address is set but the registry failed or listed no peers, as registry_ok
    // was ruled out just before.
    state = "homepage_registry_unusable";
    next =
        "Homepage Seed Registry ist konfiguriert, liefert aber keine nutzbaren Peers. "
        "Registry-JSON und Erreichbarkeit pruefen.";
  } else {
    state = "offline_degraded";
    next =
        "Keine Discovery-Quelle aktiv. ZOVUDUV_SEED_HOSTS setzen, Bootstrap-Peer manuell "
        "verbinden oder Seed-Registry pruefen.";
  }

  json::object d;
  d["state"] = state;
  d["node_state"] = std::move(node_state);
  d["sources"] = std::move(sources);
  d["connected_peers"] = f.connected;
  d["known_peers"] = f.known_nodes;
  d["known_peer_candidates"] = f.candidates;
  d["peerstore_addrs"] = f.peerstore_addrs;
  d["persisted_known_peer_addrs"] = f.persisted;
  d["local_p2p_addrs"] = f.local_addrs;
  d["reachable_http_seeds"] = f.reachable;
  d["homepage_registry_peers"] = f.registry_peers;
  // The fewer peers, the sooner the retry: 0 gives 5 seconds, 1 to 5 give 15, and from 6 on it is
  // 60.
  d["next_retry_seconds"] = f.connected == 0 ? 5 : (f.connected <= 5 ? 15 : 60);
  d["next_action"] = next;
  d["manual_connect_api"] = "/api/network/connect";
  // A template for a call to manual_connect_api; both values are placeholders to be filled in, not
  // data of this node.
  json::object payload;
  payload["node_name"] = "<local-node-name>";
  payload["peer_addr"] = "<multiaddr>";
  d["manual_connect_payload"] = std::move(payload);
  return SortedKeys(std::move(d));
}

// ---- Reliability and simulation

namespace {

// The constant part of the reliability document. The numbers are literals, so they do not follow a
// change made to scoring rules elsewhere; it has to be repeated here by hand. The outer object is
// left to BuildReliabilityStatus to sort.
json::object ReliabilityFixed() {
  json::object d;
  d["state"] = "defined";
  d["goals"] = Texts({"preserve_reliability_por_as_foundation",
                      "make_scoring_deterministic_from_chain_state",
                      "avoid_permanent_bans_for_live_nodes", "give_late_joiners_stable_rejoin_path",
                      "never_override_sync_state_or_finality_rules"});
  json::array roles;
  const std::pair<std::string_view, std::string_view> kRoles[] = {
      {"Observer", "syncs_and_observes_without_consensus_duties"},
      {"Candidate", "announced_or_bonded_node_waiting_for_stability"},
      {"Attester", "eligible_for_committee_duties_after_stable_behavior"},
      {"ProducerProbe", "limited_producer_trial_after_reliable_attestation_and_liveness"},
      {"Producer", "full_leader_pool_eligibility_after_successful_probe_and_score_threshold"},
  };
  // The roles go into an array so that the order of the table, from Observer to Producer, is kept;
  // an object keyed by role would be sorted by name.
  for (const auto& [role, meaning] : kRoles) {
    json::object o;
    o["meaning"] = meaning;
    o["role"] = role;
    roles.push_back(std::move(o));
  }
  d["roles"] = std::move(roles);
  d["score_inputs"] =
      Texts({"successful_mined_blocks", "successful_attestations", "validator_alive_transactions",
             "leader_miss_events", "attestation_miss_events", "invalid_proposals_or_votes",
             "equivocation_events", "voluntary_validator_pause"});
  json::object window;
  window["discipline_window_blocks"] = uint64_t{200};
  window["on_chain_strike_window_blocks"] = uint64_t{200};
  window["discipline_decay_interval_blocks"] = uint64_t{10};
  window["attestation_bonus_interval"] = 2;
  window["reentry_cooldown_blocks"] = uint64_t{20};
  window["reentry_jitter"] = "deterministic_per_node";
  d["score_window_decay"] = SortedKeys(std::move(window));
  json::object thresholds;
  thresholds["observer"] = "default_for_unsynced_or_unknown_nodes";
  thresholds["candidate"] = "bonded_or_announced_but_not_yet_stable";
  thresholds["attester"] = "recent_alive_and_sync_ready_with_score_below_committee_threshold";
  thresholds["producer_probe"] = "stable_attester_with_low_score_and_recent_liveness";
  thresholds["producer"] = "successful_probe_and_score_below_producer_threshold";
  thresholds["probation"] = "reentry_after_cooldown_starts_below_max_score_but_not_at_zero";
  d["role_thresholds"] = SortedKeys(std::move(thresholds));
  d["late_join_path"] =
      Texts({"observer_syncs_to_ready_state", "candidate_announces_liveness_or_bond",
             "candidate_sends_stable_alive_transactions",
             "candidate_becomes_attester_before_producer", "attester_builds_success_history",
             "attester_receives_producer_probe", "successful_probe_unlocks_producer_eligibility"});
  json::object probe;
  // A name added to this list is published as true; a flag that is false needs a line of its own.
  for (std::string_view k :
       {"requires_ready_state", "requires_recent_liveness", "requires_attester_history",
        "limited_leader_exposure", "success_improves_score", "miss_returns_to_attester_path"}) {
    probe[k] = true;
  }
  d["producer_probe_rules"] = SortedKeys(std::move(probe));
  json::object penalties;
  penalties["missed_leader_duty"] = 3;
  penalties["missed_attestation_duty"] = 1;
  penalties["successful_mine_bonus"] = 3;
  penalties["invalid_behavior"] = "reject_and_penalize_or_slash_when_provable";
  penalties["equivocation"] = "slashable_evidence";
  penalties["no_penalty_when_not_synced"] = true;
  d["penalties"] = SortedKeys(std::move(penalties));
  json::object guards;
  for (std::string_view k : {"sync_state_overrides_reliability", "state_machine_overrides_mining",
                             "finality_not_decided_by_score", "p2p_health_not_score_authority",
                             "no_permanent_ban_for_live_nodes"}) {
    guards[k] = true;
  }
  d["guards"] = SortedKeys(std::move(guards));
  return d;
}

// Each scenario carries the same false flag, in line with the acceptance criterion
// no_test_requires_fallback_empty_blocks.
json::object Scenario(std::string_view name, std::string_view expected) {
  json::object o;
  o["expected"] = expected;
  o["fallback_empty_blocks_required"] = false;
  o["name"] = name;
  return o;
}

// There is no sorting call, as the keys are written in alphabetical order on each level.
// SimulationScenarios may build its static array during this call; it must not call
// SimulationStatus in turn, or the initialisation of kDoc would re-enter itself, which is
// undefined behaviour.
json::object SimulationDocument() {
  json::object d;
  json::object criteria;
  criteria["late_joiner_becomes_ready_quickly"] = true;
  criteria["live_monitor_explains_failures"] = true;
  criteria["no_test_requires_fallback_empty_blocks"] = true;
  criteria["syncing_nodes_never_participate"] = true;
  d["acceptance_criteria"] = std::move(criteria);
  json::object policy;
  policy["required_monitor"] = "./zovuduv-monitor";
  policy["required_status_apis"] = Texts(
      {"/api/vnext/node-status", "/api/vnext/cluster-status", "/api/vnext/simulation-status"});
  policy["run_before_live_deployment"] = true;
  policy["touch_live_machines"] = false;
  d["execution_policy"] = std::move(policy);
  d["goal"] = "prove_behavior_before_touching_live_machines";
  d["required_scenarios"] = SimulationScenarios();
  d["state"] = "defined";
  return d;
}

}  // namespace

json::object BuildReliabilityStatus(const StrikeFigures& strikes, json::object node_state) {
  static const auto* const kFixed = new json::object(ReliabilityFixed());
  json::object d = *kFixed;
  // null and an empty object differ here: null says that no figures were given, {} that they were
  // given but hold no entries. Both arms are spelled as json::value because the conditional
  // operator needs one common type.
  d["on_chain_strikes"] =
      strikes.counts ? json::value(SortedKeys(*strikes.counts)) : json::value(nullptr);
  d["on_chain_strike_blocks"] =
      strikes.heights ? json::value(SortedKeys(*strikes.heights)) : json::value(nullptr);
  d["node_state"] = std::move(node_state);
  return SortedKeys(std::move(d));
}

const json::array& SimulationScenarios() {
  static const auto* const kScenarios = new json::array{
      Scenario("3-node fresh chain", "nodes_discover_sync_ready_and_finalize_with_quorum"),
      Scenario("5-node fresh chain", "nodes_discover_sync_ready_and_finalize_with_quorum"),
      Scenario("Seed offline at startup",
               "use_known_peers_registry_or_clear_seed_unreachable_reason"),
      Scenario("Website seed registry unavailable",
               "continue_with_http_seeds_known_peers_or_clear_registry_reason"),
      Scenario("New node joins late", "late_joiner_syncs_to_ready_before_consensus_participation"),
      Scenario("New node fast-syncs from snapshot", "snapshot_and_tail_verified_then_ready"),
      Scenario("Leader offline", "same_height_next_deterministic_attempt_with_reason_code"),
      Scenario("Attester offline",
               "committee_miss_or_no_quorum_reason_without_unsafe_finalization"),
      Scenario("No quorum", "same_height_next_deterministic_attempt_no_finalization"),
      Scenario("Bad snapshot", "snapshot_rejected_and_node_not_ready"),
      Scenario("Invalid vote", "vote_rejected_with_invalid_attestation_context_reason"),
      Scenario("Network partition", "no_conflicting_finalization_without_valid_qc"),
      Scenario("Full restart", "nodes_restore_discover_sync_ready_and_resume"),
      Scenario("Version mismatch", "version_below_min_protocol_reason_and_no_unsafe_committee_use"),
  };
  return *kScenarios;
}

const json::object& SimulationStatus() {
  // Shared by the callers through a const reference; one that wants to add fields has to copy the
  // object first.
  static const auto* const kDoc = new json::object(SimulationDocument());
  return *kDoc;
}

// ---- Finalized tip, snapshot metadata, sync

json::object BuildFinalizedTipResponse(const core::Block& b, uint64_t trusted_height) {
  // available is constantly true, so a caller without a finalized block has to answer in another
  // way. attestation_count is the length of the block's list, whereas quorum_received is copied
  // from the block; the two are not compared here.
  json::object d;
  d["attempt"] = b.consensus_attempt;
  d["attestation_count"] = static_cast<int64_t>(b.block_attestations.size());
  d["available"] = true;
  d["block_hash"] = b.hash;
  d["committee_hash"] = b.consensus_committee;
  d["finality_model"] = "vnext_checkpoint_tip";
  d["height"] = b.index;
  d["leader"] = b.consensus_leader;
  d["prev_attestation_count"] = static_cast<int64_t>(b.prev_block_attestations.size());
  d["prev_hash"] = b.prev_hash;
  d["quorum_received"] = b.quorum_received;
  d["quorum_required"] = b.quorum_required;
  d["round"] = b.consensus_round;
  d["round_id"] = b.consensus_round_id;
  d["slot"] = b.consensus_slot;
  d["state_hash"] = b.state_hash;
  d["trusted_snapshot_height"] = trusted_height;
  d["validator_set_hash"] = b.consensus_validator_set;
  return d;  // keys written in order above
}

namespace {

json::object CheckpointPolicy() {
  json::object p;
  p["format"] = "zovuduv-vnext-checkpoint-policy-v1";
  // The first two literals have no comma between them and form one entry, so the list has four
  // rules.
  p["planned_signature_rules"] = Texts(
      {"checkpoint_payload_includes_chain_id_height_block_hash_state_hash_round_id_validator_set_"
       "hash_committee_hash",
       "checkpoint_requires_quorum_of_active_validator_signatures",
       "signatures_are_verified_before_snapshot_apply",
       "unsigned_snapshots_remain_allowed_only_in_legacy_compatibility_mode_until_vnext_cutoff"});
  p["rules"] = Texts(
      {"snapshot_protocol_version_must_match", "snapshot_block_hash_must_match_anchor_block",
       "snapshot_state_hash_must_match_applied_state", "tail_blocks_must_replay_deterministically",
       "final_computed_state_hash_must_match_tip_block_state_hash",
       "ready_state_only_after_successful_verification"});
  p["signature_required"] = false;
  p["signature_status"] = "planned";
  p["trust_model"] = "state_hash_anchor_until_checkpoint_signatures";
  return p;
}

}  // namespace

json::object BuildSnapshotMetadata(const core::StateSnapshot& s,
                                   const std::optional<core::Block>& anchor,
                                   int64_t blocks_db_size) {
  static const auto* const kPolicy = new json::object(CheckpointPolicy());
  const std::string block_state = anchor ? anchor->state_hash : std::string();
  std::string block_hash = s.block_hash;
  // The snapshot's own hash takes precedence; the anchor's fills in only when that is empty.
  // Without either, block_hash is published as an empty text.
  if (block_hash.empty() && anchor) block_hash = anchor->hash;
  json::object d;
  d["available"] = true;
  d["block_hash"] = block_hash;
  d["block_state_hash"] = block_state;
  d["blocks_db_size"] = blocks_db_size;
  d["checkpoint_policy"] = *kPolicy;
  d["created_at"] = util::FormatRFC3339Nano(s.created_at);
  json::object download;
  download["blocks"] = "/api/snapshot/blocks";
  download["state"] = "/api/snapshot/state";
  d["download"] = std::move(download);
  d["format"] = "zovuduv-vnext-snapshot-metadata-v1";
  d["height"] = s.height;
  d["snapshot_state_hash"] = s.state_hash;
  d["snapshot_version"] = s.version;
  // True unless both hashes are present and differ: ab against cd gives false, but a missing
  // anchor or an empty hash gives true. The field thus reports that no contradiction was found,
  // not that a comparison took place.
  d["state_hash_match"] =
      block_state.empty() || s.state_hash.empty() || block_state == s.state_hash;
  return d;
}

TipProgressFields TipProgressOf(const json::object& r) {
  TipProgressFields t;
  t.tip_synced = BoolOf(r, "tip_synced");
  t.history_complete = BoolOf(r, "history_complete");
  t.history_fill_active = BoolOf(r, "history_fill_active");
  t.sync_bootstrap_operational = BoolOf(r, "sync_bootstrap_operational");
  // Negative counts are raised to 0 before the cast; otherwise -1 would become
  // 18446744073709551615.
  t.state_divergence_count =
      static_cast<uint64_t>(std::max<int64_t>(0, IntOf(r, "state_divergence_count")));
  t.tip_sync_phase = TextOf(r, "tip_sync_phase");
  t.tip_sync_bps = DoubleOf(r, "tip_sync_bps");
  t.fill_blocks_per_sec = DoubleOf(r, "fill_blocks_per_sec");
  t.tip_sync_blocks_loaded = IntOf(r, "tip_sync_blocks_loaded");
  // Left unset unless the record holds an object, which lets BuildSyncStatus omit the key rather
  // than publish an empty object.
  if (const json::value* h = r.if_contains("chain_storage_health");
      h != nullptr && h->is_object()) {
    t.chain_storage_health = h->get_object();
  }
  return t;
}

// Derives the status of each step from the progress record; nothing is downloaded or verified
// here. The entries stand in the order of the sync steps. A step that is not ok reads running
// while an overlay is active and pending otherwise, except for the last one, which has its own
// rule.
json::array BuildSyncVerificationCheckpoints(bool overlay, std::string_view node_state,
                                             const TipProgressFields& tip) {
  const std::string_view waiting = overlay ? "running" : "pending";
  auto checkpoint = [](std::string_view name, std::string_view status, std::string_view detail) {
    json::object o;
    o["detail"] = detail;
    o["implemented"] = true;
    o["name"] = name;
    o["status"] = status;
    return o;
  };
  const bool verified = tip.tip_synced || tip.state_divergence_count == 0;
  json::array a;
  a.push_back(checkpoint("snapshot_download",
                         tip.tip_synced || !tip.tip_sync_phase.empty() ? "ok" : waiting,
                         "Tip-First Sync downloads /api/snapshot/state from the selected seed."));
  a.push_back(checkpoint(
      "snapshot_verify", verified ? "ok" : waiting,
      "Downloaded snapshots are parsed, protocol-checked, applied, and verified by StateHash."));
  a.push_back(
      checkpoint("tail_download", tip.tip_synced || tip.tip_sync_blocks_loaded > 0 ? "ok" : waiting,
                 "Tip-First Sync downloads recent tail blocks via /api/blockchain/blocks."));
  a.push_back(
      checkpoint("tail_validate", verified ? "ok" : waiting,
                 "RebuildFromTipFirstSync checks the snapshot anchor block and replays tail "
                 "blocks deterministically."));
  a.push_back(checkpoint("final_state_hash", verified ? "ok" : waiting,
                         "After tail replay the computed state hash must match the DB tip "
                         "StateHash."));
  // blocked outranks ok, so a synced tip with an active overlay is still blocked. pending is left
  // for a node that nothing blocks but whose tip is not synced.
  std::string_view gate = "pending";
  if (node_state == "SYNCING" || overlay) {
    gate = "blocked";
  } else if (tip.tip_synced) {
    gate = "ok";
  }
  a.push_back(checkpoint("ready_gate", gate,
                         "Consensus remains blocked while node state is SYNCING/HALTED or sync "
                         "overlays are active."));
  return a;
}

// The records are taken by value and moved into the document at the end, so everything derived
// from them has to be read before that. tip and state_name hold their own copies and are not
// affected by the moves.
json::object BuildSyncStatus(json::object tip_record, json::object chain_sync,
                             json::object node_state, bool consensus_blocked) {
  const TipProgressFields tip = TipProgressOf(tip_record);
  const json::value* active = chain_sync.if_contains("active");
  const bool overlay = active != nullptr && active->is_bool() && active->get_bool();
  const std::string state_name = TextOf(node_state, "state");

  std::string_view state = "not_ready";
  if (state_name == "SYNCING" || overlay) {
    state = "syncing";
  } else if (tip.tip_synced) {
    state = "ready";
  }
  std::string_view next;
  // Split more finely than state: SYNCING and an overlay share the state syncing but get different
  // advice, and SYNCING wins when both hold.
  if (state_name == "SYNCING") {
    next =
        "Warte bis Snapshot/Tail/HTTP-Sync vollstaendig verifiziert ist; Consensus bleibt "
        "blockiert.";
  } else if (overlay) {
    next = "Ein Sync- oder Reparaturmodus ist aktiv; Details in modes und chain_sync pruefen.";
  } else if (tip.tip_synced) {
    next = "Node ist synchron genug fuer den aktuellen Betriebsmodus.";
  } else {
    next =
        "Tip ist noch nicht als synchron bestaetigt; Discovery, Seed-Health und Sync-Bootstrap "
        "pruefen.";
  }

  json::object verification;
  if (tip.chain_storage_health) {
    verification["chain_storage_health"] = *tip.chain_storage_health;
  }
  verification["checkpoints"] = BuildSyncVerificationCheckpoints(overlay, state_name, tip);
  verification["history_complete"] = tip.history_complete;
  verification["history_fill_active"] = tip.history_fill_active;
  // Comes from the caller's flag and is not derived from node_state here.
  verification["node_state_allows_consensus"] = !consensus_blocked;
  verification["state_divergence_count"] = tip.state_divergence_count;
  verification["sync_bootstrap_operational"] = tip.sync_bootstrap_operational;
  verification["tip_synced"] = tip.tip_synced;

  json::object speed;
  speed["history_fill_blocks_per_sec"] = tip.fill_blocks_per_sec;
  // The value is copied in whatever kind it has; null stands for a record without this key, which
  // keeps it apart from a measured 0. http points into chain_sync and must be used before the move
  // below.
  const json::value* http = chain_sync.if_contains("http_blocks_per_sec");
  speed["http_blocks_per_sec"] = http != nullptr ? *http : json::value(nullptr);
  speed["tip_blocks_loaded"] = tip.tip_sync_blocks_loaded;
  speed["tip_blocks_per_sec"] = tip.tip_sync_bps;

  // No sorting follows, so these keys are written in alphabetical order; the records passed in
  // keep the key order they came with.
  json::object d;
  d["chain_sync"] = std::move(chain_sync);
  d["next_action"] = next;
  d["node_state"] = std::move(node_state);
  d["speed"] = std::move(speed);
  d["state"] = state;
  d["sync_path"] = Texts({"discover_seed_or_peer", "select_network_tip",
                          "download_snapshot_or_http_blocks", "verify_snapshot_or_blocks",
                          "download_and_validate_tail", "verify_final_state_hash", "enter_ready"});
  d["tip_progress"] = std::move(tip_record);
  d["verification"] = std::move(verification);
  return d;
}

// ---- Node and cluster

const json::array& ReasonCodes() {
  // Parentheses, not braces: with braces the compiler may pick the initializer-list constructor
  // and wrap the list in a second array. The codes are published as they stand, so renaming one
  // changes the interface.
  static const auto* const kCodes = new json::array(Texts(
      {"node_state_blocks_consensus", "sync_in_progress", "tip_not_synced", "no_p2p_peers",
       "seed_unreachable", "not_in_leader_pool", "not_in_attester_pool", "consensus_round_inactive",
       "proposal_timeout", "no_quorum", "invalid_proposal_context", "invalid_attestation_context",
       "reliability_probation", "fork_protection_pause", "version_below_min_protocol"}));
  return *kCodes;
}

const json::array& DebugEndpoints() {
  static const auto* const kPaths =
      new json::array(Texts({"/api/health", "/api/dashboard/poll", "/api/debug/tasks",
                             "/debug/pprof/tasks", "/debug/pprof/heap"}));
  return *kPaths;
}

const json::object& ObservabilityRequirements() {
  // A lambda called on the spot, so that the object can be filled by statements and still
  // initialise the static only once. Its keys are written in alphabetical order.
  static const auto* const kDoc = [] {
    json::object o;
    o["dashboard_requirements"] =
        Texts({"state_height_version_peer_count_sync_status_role_score_last_error",
               "clear_not_mining_reason", "stable_reason_codes"});
    o["goals"] = Texts({"make_debugging_transparent_and_fast",
                        "allow_live_cluster_monitoring_from_mac_without_ssh_where_possible",
                        "surface_stable_reason_codes", "explain_why_node_is_not_mining"});
    o["required_endpoints"] = Texts({"/api/vnext/node-status", "/api/vnext/discovery-status",
                                     "/api/vnext/sync-status", "/api/vnext/consensus-status",
                                     "/api/vnext/reliability-status", "/api/vnext/cluster-status"});
    o["required_tooling"] =
        Texts({"./zovuduv-monitor", "./vaduzovuvuvu --live",
               "cluster_status_output_for_all_known_nodes", "structured_event_log_export"});
    return new json::object(std::move(o));
  }();
  return *kDoc;
}

}  // namespace zovuduv::reports
