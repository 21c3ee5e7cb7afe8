/*
 * Judges how well this node agrees with its peers on the chain tip and builds a JSON report with a
 * status, warnings and suggested actions. GatherNetworkHealthInputs takes the local tip, peer list
 * and attester hotspots from the Manager, and BuildNetworkConsensusHealth classifies each peer,
 * picks the most voted tip and derives the verdict. That verdict goes as a sample into a bounded
 * NetworkConsensusHealthHistory, whose running tally can then raise the status for problems that
 * recur. The block and round-event analyses are separate functions whose results enter the verdict
 * as JSON objects.
 */
#include "node/ops/network_health.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include "consensus/collector.h"
#include "node/manager/manager.h"
#include "util/time_text.h"

namespace zovuduv::node {
namespace {

namespace json = boost::json;

// The returned view points into `o`, so it is valid only while that object is alive and unchanged.
// A missing key and a non-string value both give an empty view.
std::string_view TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Boost.JSON keeps signed and unsigned integers as different kinds, so both are accepted. A
// missing key or another kind, doubles included, reads as 0, which lets threshold checks run on an
// empty object.
int64_t IntOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  return 0;
}

json::array Strings(const std::vector<std::string>& v, const json::storage_ptr& sp) {
  json::array a(sp);
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

// The two `_in` fields hold block numbers that start at 1, so the initial 0 means that no block
// has listed the member yet.
struct MemberStats {
  int committee = 0;
  int attested = 0;
  int misses = 0;
  std::vector<uint64_t> miss_heights;
  int64_t attested_in = 0;   // the last examined block that lists it as attester
  int64_t committee_in = 0;  // and as committee member
};

// `peer` points into the input's peer vector, which must stay unchanged while rows exist. An
// `age_sec` of -1 marks a peer without a last-seen time.
struct PeerRow {
  const network::PeerInfo* peer = nullptr;
  std::string peer_id;
  int64_t age_sec = -1;
  bool fresh = false;
  std::string tip_status;
};

// Returns true when the label belongs to attempt noise and names the specific counter to raise
// with it. ATTEMPT_RECOVERED yields an empty counter: it adds to the total only. On false,
// `*counter` is left untouched.
bool RoundNoiseCounter(std::string_view label, std::string_view* counter) {
  if (label == "NO_QUORUM" || label == "ATTEMPT_NO_QUORUM") {
    *counter = "attempt_no_quorum";
  } else if (label == "NO_PROPOSAL") {
    *counter = "no_proposals";
  } else if (label == "PRECOMMIT_MISS" || label == "ATTEMPT_PRECOMMIT_MISS") {
    *counter = "precommit_misses";
  } else if (label == "ATTEMPT_RECOVERED") {
    *counter = {};
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Tallies committee seats, attestations and misses per member over the given blocks, then keeps
// the members whose miss rate crosses a threshold. A miss is a block whose committee lists the
// member while its attestations do not.
json::object AnalyzeAttesterHotspotsFromBlocks(
    const std::vector<std::optional<core::Block>>& blocks) {
  // Names point into `blocks`, which outlive the analysis.
  std::unordered_map<std::string_view, MemberStats> members;
  std::unordered_map<std::string_view, std::unordered_map<std::string_view, int>> by_miner;
  int low_attestation = 0;
  // Each member's stats remember the last block that listed it, so one lookup per name
  // serves both the attester set and the committee (no per-block sets).
  int64_t block_no = 0;
  for (const std::optional<core::Block>& b : blocks) {
    if (!b.has_value() || b->attestation_committee.empty()) continue;
    // A bootstrap commit lists its committee but asks it for nothing (no quorum, no
    // attestations): nobody missed it.
    if (b->quorum_required == 0 && b->block_attestations.empty()) continue;
    // Raised only for blocks that are examined, so each has its own stamp for the `_in` fields.
    ++block_no;
    const auto f = static_cast<int64_t>(b->attestation_committee.size());
    const int64_t expected = consensus::RequiredAttestations(f);
    // Attesters must be stamped before the committee loop, which reads `attested_in` to decide on
    // a miss. An attester outside the committee also gets an entry, but with `committee` at 0 it
    // is filtered out below.
    for (const std::string& a : b->block_attestations) {
      if (a.empty()) continue;
      MemberStats& s = members[a];
      ++s.attested;
      s.attested_in = block_no;
    }
    for (const std::string& m : b->attestation_committee) {
      if (m.empty()) continue;
      MemberStats& s = members[m];
      if (s.committee_in == block_no) continue;  // listed twice
      s.committee_in = block_no;
      ++s.committee;
      if (s.attested_in == block_no) continue;
      ++s.misses;
      // Only the stored heights are capped; `misses` goes on counting, so it can exceed the length
      // of the list.
      if (s.miss_heights.size() < kMaxHotspotMissHeights) s.miss_heights.push_back(b->index);
      if (!b->miner_name.empty()) ++by_miner[b->miner_name][m];
    }
    if (static_cast<int64_t>(b->block_attestations.size()) < expected) ++low_attestation;
  }

  struct Hotspot {
    std::string_view name;
    const MemberStats* stats;
    double pct;
  };
  std::vector<Hotspot> hot;
  for (const auto& [name, s] : members) {
    if (s.committee < 3) continue;
    const double pct = static_cast<double>(s.misses) * 100.0 / s.committee;
    // The first rule decides only for 3 or 4 seats, since from 5 seats on the 25% rule already
    // covers it. For example, 2 misses in 4 seats (50%) is not a hotspot, 3 in 4 is, and 2 in 5
    // (40%) is as well.
    if ((s.misses >= 3 && pct >= 40) || (s.committee >= 5 && pct >= 25)) {
      hot.push_back({name, &s, pct});
    }
  }
  // Names are unique map keys, so the last comparison makes the order total and the unordered
  // map's iteration order cannot change which rows survive the cut.
  std::sort(hot.begin(), hot.end(), [](const Hotspot& a, const Hotspot& b) {
    if (a.stats->misses != b.stats->misses) return a.stats->misses > b.stats->misses;
    if (a.pct != b.pct) return a.pct > b.pct;
    return a.name < b.name;
  });
  if (hot.size() > kMaxHotspots) hot.resize(kMaxHotspots);

  json::array rows;
  for (const Hotspot& h : hot) {
    json::object r;
    r["node_name"] = h.name;
    r["committee"] = h.stats->committee;
    r["attested"] = h.stats->attested;
    r["misses"] = h.stats->misses;
    r["miss_pct"] = h.pct;
    json::array heights;
    for (uint64_t x : h.stats->miss_heights) heights.emplace_back(x);
    r["miss_heights"] = std::move(heights);
    rows.emplace_back(std::move(r));
  }
  json::object miners;
  for (const auto& [miner, missing] : by_miner) {
    json::object m;
    for (const auto& [member, n] : missing) m[member] = n;
    miners[miner] = std::move(m);
  }
  json::object o;
  // Counts every entry passed in, including empty ones and blocks skipped above.
  o["window_blocks"] = blocks.size();
  o["hotspots"] = std::move(rows);
  o["missing_attesters_by_miner"] = std::move(miners);
  o["low_attestation_blocks"] = low_attestation;
  return o;
}

namespace {

// Counts (label, leader) of each event that `next` hands out until it returns false.
template <typename Next>
json::object RoundNoise(size_t window, Next next) {
  // Seeding with zeros makes every counter appear in the report even when no event raised it.
  std::map<std::string_view, int> counts = {
      {"attempt_noise", 0}, {"tip_forks", 0},        {"remote_recoveries", 0},
      {"no_proposals", 0},  {"precommit_misses", 0}, {"attempt_no_quorum", 0},
  };
  // Owns its names, while the transparent comparator lets find() take a string_view, so a string
  // is built only for a leader's first event.
  std::map<std::string, int, std::less<>> leaders;
  std::string_view label;
  std::string_view leader;
  while (next(&label, &leader)) {
    std::string_view counter;
    // Tip forks and remote recoveries have their own counters and stay out of `attempt_noise`. A
    // NO_QUORUM event, in contrast, raises both `attempt_noise` and `attempt_no_quorum`.
    if (label == "TIP_FORK") {
      ++counts["tip_forks"];
    } else if (label == "REMOTE_P2_FORK_RECOVERY") {
      ++counts["remote_recoveries"];
    } else if (RoundNoiseCounter(label, &counter)) {
      ++counts["attempt_noise"];
      if (!counter.empty()) ++counts[counter];
    }
    // Applies to labels that no counter recognises too: anything but MINED counts against a named
    // leader.
    if (!leader.empty() && label != "MINED") {
      auto it = leaders.find(leader);
      if (it == leaders.end()) it = leaders.emplace(std::string(leader), 0).first;
      ++it->second;
    }
  }
  json::object o;
  o["window_events"] = window;
  for (const auto& [key, n] : counts) o[key] = n;
  json::object noisy;
  for (const auto& [name, n] : leaders) noisy[name] = n;
  o["noisy_leaders"] = std::move(noisy);
  return o;
}

}  // namespace

json::object RoundNoiseFromEvents(const std::vector<json::object>& events) {
  // The lambda advances this index by reference, and the views it hands out stay valid because
  // `events` outlives the call.
  size_t i = 0;
  return RoundNoise(events.size(), [&](std::string_view* label, std::string_view* leader) {
    if (i == events.size()) return false;
    *label = TextOf(events[i], "result");
    *leader = TextOf(events[i], "leader");
    ++i;
    return true;
  });
}

json::object RoundNoiseFromEvents(const std::vector<RoundMetricEvent>& events) {
  size_t i = 0;
  return RoundNoise(events.size(), [&](std::string_view* label, std::string_view* leader) {
    if (i == events.size()) return false;
    *label = events[i].result;
    *leader = events[i].leader;
    ++i;
    return true;
  });
}

// Returns the last block's height and hash from the node whose chain is highest. Nodes without a
// chain or a block are passed over; if none has one, the tip stays as constructed.
LocalConsensusTip LocalConsensusTipSnapshot(const Manager& manager) {
  LocalConsensusTip tip;
  bool have = false;
  for (const NodePtr& n : manager.GetAllNodes()) {
    const core::Blockchain* chain = n->chain();
    if (chain == nullptr) continue;
    std::optional<core::Block> last = chain->GetLastBlock();
    if (!last.has_value()) continue;
    // `have` lets a first block at height 0 be taken, which the comparison alone would reject
    // against a zero height. Equal heights keep the earlier node.
    if (!have || last->index > tip.height) {
      tip.height = last->index;
      tip.hash = std::move(last->hash);
      have = true;
    }
  }
  return tip;
}

// Analyses the newest `limit` blocks of the highest local chain; a limit of zero or less selects
// the default. With no chain, or at height 0, the analysis runs on an empty list.
json::object LocalAttesterHotspotSnapshot(const Manager& manager, int limit) {
  const core::Blockchain* picked = nullptr;
  uint64_t h = 0;
  // The nodes are held while their chains are read.
  const std::vector<NodePtr> nodes = manager.GetAllNodes();
  for (const NodePtr& n : nodes) {
    const core::Blockchain* chain = n->chain();
    if (chain == nullptr) continue;
    const uint64_t height = chain->GetHeight();
    if (picked == nullptr || height > h) {
      picked = chain;
      h = height;
    }
  }
  const uint64_t w = limit <= 0 ? kDefaultHotspotBlockLimit : static_cast<uint64_t>(limit);
  std::vector<std::optional<core::Block>> blocks;
  if (picked != nullptr && h > 0) {
    // The range includes both ends: height 100 with a window of 50 reads 51 to 100. Testing `h >=
    // w` first keeps the unsigned subtraction from wrapping, so height 10 with the same window
    // reads 1 to 10.
    const uint64_t from = h >= w ? std::max<uint64_t>(1, h - w + 1) : 1;
    for (uint64_t i = from; i <= h; ++i) {
      std::optional<core::Block> b = picked->GetBlockByIndex(i);
      // Heights without a block are left out, so `window_blocks` reports the blocks found, not the
      // window asked for.
      if (b.has_value()) blocks.push_back(std::move(b));
    }
  }
  return AnalyzeAttesterHotspotsFromBlocks(blocks);
}

json::object LocalRoundNoiseSnapshot(const Manager& manager, int limit) {
  return RoundNoiseFromEvents(manager.GetRecentRoundMetricsForAPI(limit));
}

// Adds a sample with sign +1 and takes it out with -1. Both calls must see identical sample data,
// or the counters drift away from the samples they describe.
void NetworkHealthHistoryTally::Count(const NetworkConsensusHealthSample& s, int sign) {
  samples += sign;
  if (s.status == "degraded" || s.status == "noisy") degraded += sign;
  // With no fresh peers the agreement is 0 by construction, so such a sample must not count as low
  // agreement.
  if (s.fresh_peers > 0 && s.tip_agreement_pct < 60) low_agreement += sign;
  if (!s.local_tip_hash.empty() && !s.majority_tip_hash.empty() &&
      s.local_tip_hash != s.majority_tip_hash) {
    not_majority += sign;
  }
  for (const auto& [key, issue] : s.peer_issues) {
    // try_emplace leaves an existing entry alone and starts a new one at zero, so the addition
    // below works in both cases.
    auto by_key = issues.try_emplace(key).first;
    auto by_issue = by_key->second.try_emplace(issue, 0).first;
    by_issue->second += sign;
    // Keys and issues that left with their samples are dropped, so the tally stays small.
    if (by_issue->second == 0) by_key->second.erase(by_issue);
    if (by_key->second.empty()) issues.erase(by_key);
  }
}

// Turns the tally into report form. A peer recurs once its issues add up to 3, of whatever kind,
// and is shown with its most frequent one. Two "stale" and one "ahead" give issue "stale" with
// count 3, the total and not the 2.
json::object AnalyzeNetworkConsensusHealthHistory(const NetworkHealthHistoryTally& tally) {
  struct Row {
    const std::string* key;
    const std::string* issue;
    int count;
  };
  // Rows hold pointers into `tally`, so sorting moves no strings; the text is copied when the JSON
  // is built.
  std::vector<Row> rows;
  for (const auto& [key, by_issue] : tally.issues) {
    int total = 0;
    const std::string* dominant = nullptr;
    int best = 0;
    // Ascending issue order and only a greater count wins: ties keep the first.
    for (const auto& [issue, n] : by_issue) {
      total += n;
      if (n > best) {
        best = n;
        dominant = &issue;
      }
    }
    if (total >= 3 && dominant != nullptr) rows.push_back({&key, dominant, total});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.count != b.count ? a.count > b.count : *a.key < *b.key;
  });
  if (rows.size() > kMaxRecurringPeerIssues) rows.resize(kMaxRecurringPeerIssues);
  json::array recurring;
  for (const Row& r : rows) {
    json::object o;
    o["node_name"] = *r.key;
    o["issue"] = *r.issue;
    o["count"] = r.count;
    recurring.emplace_back(std::move(o));
  }
  json::object o;
  o["sample_count"] = tally.samples;
  o["degraded_windows"] = tally.degraded;
  o["low_tip_agreement_windows"] = tally.low_agreement;
  o["local_tip_not_majority_windows"] = tally.not_majority;
  o["recurring_peer_issues"] = std::move(recurring);
  return o;
}

json::object AnalyzeNetworkConsensusHealthHistory(
    const std::vector<NetworkConsensusHealthSample>& samples) {
  NetworkHealthHistoryTally tally;
  for (const NetworkConsensusHealthSample& s : samples) tally.Count(s, +1);
  return AnalyzeNetworkConsensusHealthHistory(tally);
}

// Maps warnings to action names in warning order. The table keys must match the strings that
// BuildNetworkConsensusHealth adds, since an unknown warning is skipped silently.
std::vector<std::string> RecommendedNetworkConsensusActions(
    std::string_view status, const std::vector<std::string>& warnings) {
  // Allocated once and never destroyed, so it stays usable during static destruction at exit.
  static const auto* const kActions = new std::map<std::string_view, std::vector<std::string>>{
      {"few_fresh_peers", {"refresh_seed_peers", "reconnect_stale_peers"}},
      {"attester_hotspots", {"inspect_attester_hotspots", "verify_committee_only_nodes"}},
      {"low_tip_agreement",
       {"revalidate_tip_against_fresh_peers", "cooldown_repeated_minority_tip_peers"}},
      {"local_tip_not_peer_majority",
       {"revalidate_tip_against_fresh_peers", "cooldown_repeated_minority_tip_peers"}},
      {"local_attempt_noise", {"inspect_local_round_noise", "prefer_low_latency_fresh_peers"}},
      {"local_tip_fork_noise", {"inspect_local_round_noise", "prefer_low_latency_fresh_peers"}},
      {"peer_tip_dispersion", {"observe_next_block_window", "inspect_peer_tip_distribution"}},
      {"near_tip_propagation", {"observe_next_block_window", "inspect_peer_tip_distribution"}},
      {"recurring_peer_issues", {"cooldown_repeated_bad_peers", "refresh_seed_peers"}},
      {"recurring_local_minority_tip",
       {"revalidate_tip_against_fresh_peers", "request_safe_tip_repair"}},
  };
  std::vector<std::string> out;
  if (status == "healthy") return out;
  for (const std::string& w : warnings) {
    const auto it = kActions->find(w);
    if (it == kActions->end()) continue;
    for (const std::string& a : it->second) {
      // Several warnings share actions, for example `low_tip_agreement` and
      // `local_tip_not_peer_majority`, so each action is listed once, at its first position.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

// Adds a sample and returns the tally with it included. The copy is made under the lock, so the
// caller can analyse it without holding one.
NetworkHealthHistoryTally NetworkConsensusHealthHistory::Append(
    NetworkConsensusHealthSample sample) {
  util::WriterLock l(&mu_);
  // Must come before the move below, which empties the sample's strings and maps.
  tally_.Count(sample, +1);
  samples_.push_back(std::move(sample));
  while (samples_.size() > kNetworkHealthHistoryMax) {
    // The outgoing sample is subtracted before it is popped, which keeps the tally equal to the
    // sum over `samples_` without a recount.
    tally_.Count(samples_.front(), -1);
    samples_.pop_front();
  }
  return tally_;
}

// Copies the samples, oldest first, so the caller's list is unaffected by later appends.
std::vector<NetworkConsensusHealthSample> NetworkConsensusHealthHistory::Samples() const {
  util::ReaderLock l(&mu_);
  return {samples_.begin(), samples_.end()};
}

size_t NetworkConsensusHealthHistory::size() const {
  util::ReaderLock l(&mu_);
  return samples_.size();
}

// Works in a fixed order: classify peers, pick the majority tip, derive the verdict, fill the peer
// rows, record the sample, then let the history adjust the verdict. `history` may be null, in
// which case no recurring issue can be found.
json::object BuildNetworkConsensusHealth(const NetworkHealthInputs& in,
                                         NetworkConsensusHealthHistory* history) {
  const uint64_t local_h = in.local_height;
  const std::string& local_hash = in.local_hash;
  int fresh = 0, stale = 0, same_height = 0, same_tip = 0, same_height_diff = 0, near_tip = 0,
      transient_ahead = 0, behind = 0, ahead = 0, unknown_tip = 0;
  std::map<std::string, int> votes;
  std::map<std::string, uint64_t> vote_height;
  std::vector<PeerRow> rows;
  rows.reserve(in.peers.size());
  for (const network::PeerInfo& p : in.peers) {
    PeerRow r;
    r.peer = &p;
    r.peer_id = p.id.ToString();
    // A default time means the peer was never seen: it keeps age -1 and counts as stale.
    if (p.last_seen != util::WallTime{}) {
      const util::Nanos age = in.now - p.last_seen;
      r.age_sec = std::chrono::duration_cast<std::chrono::seconds>(age).count();
      r.fresh = age <= kPeerFreshAge;
    }
    // These three counters compare heights only and cover every peer, even one whose tip hash is
    // unknown.
    if (p.chain_height == local_h) {
      ++same_height;
    } else if (p.chain_height > local_h) {
      ++ahead;
    } else {
      ++behind;
    }
    ++(r.fresh ? fresh : stale);
    const bool one_ahead = p.chain_height == local_h + 1;
    if (p.last_block_hash.empty()) {
      r.tip_status = "unknown";
      ++unknown_tip;
    } else if (p.chain_height == local_h && !local_hash.empty() &&
               p.last_block_hash == local_hash) {
      r.tip_status = "same";
      ++same_tip;
    } else if (p.chain_height == local_h && !local_hash.empty()) {
      r.tip_status = "different";
      ++same_height_diff;
    } else if (p.chain_height > local_h) {
      r.tip_status = "ahead";
      if (r.fresh && one_ahead) ++transient_ahead;
    } else {
      r.tip_status = "behind";
    }
    // A fresh peer exactly one block ahead counts as near the tip, because a block just produced
    // takes time to spread. At local height 100, a peer at 101 qualifies and one at 102 does not.
    if (r.fresh && (r.tip_status == "same" || (r.tip_status == "ahead" && one_ahead))) {
      ++near_tip;
    }
    if (!p.last_block_hash.empty()) {
      ++votes[p.last_block_hash];
      vote_height[p.last_block_hash] = p.chain_height;
    }
    rows.push_back(std::move(r));
  }

  // The map is walked in ascending hash order and only more votes win: ties keep the lower hash.
  std::string majority;
  int majority_votes = 0;
  for (const auto& [hash, n] : votes) {
    if (n > majority_votes) {
      majority = hash;
      majority_votes = n;
    }
  }
  const uint64_t majority_h = majority.empty() ? 0 : vote_height[majority];
  // The base is the number of fresh peers, and 0 stands in when there are none. With 5 fresh
  // peers, 4 near the tip give 80.
  auto pct = [fresh](int n) { return fresh > 0 ? static_cast<double>(n) * 100.0 / fresh : 0.0; };
  const double agreement = pct(same_tip);
  const double near_agreement = pct(near_tip);
  const double majority_pct = majority.empty() ? 0.0 : pct(majority_votes);

  std::string s, reason, l, p;
  std::vector<std::string> w;
  auto add = [&w](std::string_view warning) { w.emplace_back(warning); };
  // `set` replaces the whole verdict, so a later degraded check overrides the reason of an earlier
  // one, while warnings in `w` accumulate.
  auto set = [&](const char* status, const char* why, const char* local, const char* peers) {
    s = status;
    reason = why;
    l = local;
    p = peers;
  };
  // A healthy verdict turns noisy for `why`.
  auto noisy = [&](const char* why) {
    s = "noisy";
    reason = why;
  };
  if (local_h > 0 && !local_hash.empty()) {
    set("healthy", "local_tip_ok", "ok", "ok");
  } else {
    set("degraded", "no_local_chain_loaded", "unknown", "unknown");
    add("no_local_chain_loaded");
  }
  // Needs at least one known peer: a node with an empty peer list does not get this warning.
  if (fresh < 2 && !in.peers.empty()) {
    add("few_fresh_peers");
    set("degraded", "too_few_fresh_peers", "unknown", "degraded");
  }
  if (fresh > 0 && agreement < 60) {
    // A rival majority at our own height is a real split and degrades the status. Otherwise low
    // agreement may be mere propagation: with 2 of 5 fresh peers on our tip and 3 one block ahead,
    // agreement is 40 but near agreement is 100, so the result is only noisy.
    if (same_height_diff > 0 && !majority.empty() && majority != local_hash &&
        majority_h == local_h) {
      add("low_tip_agreement");
      set("degraded", "same_height_different_tip_majority", "at_risk", "degraded");
    } else if (near_agreement >= 80 && same_height_diff == 0) {
      add("near_tip_propagation");
      if (s == "healthy") noisy("near_tip_propagation");
      p = "noisy";
    } else {
      add("peer_tip_dispersion");
      if (s == "healthy") noisy("peer_tip_dispersion");
      p = "noisy";
    }
  }
  // Two votes are required, so a single peer on another tip cannot trigger this, and the majority
  // must be at our height for the hashes to be comparable.
  if (!local_hash.empty() && !majority.empty() && majority != local_hash && majority_votes >= 2 &&
      majority_h == local_h) {
    add("local_tip_not_peer_majority");
    set("degraded", "local_tip_not_peer_majority", "at_risk", "degraded");
  }
  if (IntOf(in.round_noise, "tip_forks") >= 5) {
    if (s == "healthy") noisy("local_tip_fork_noise");
    add("local_tip_fork_noise");
    l = "noisy";
  }
  // Unlike tip forks, attempt noise is reported only while the verdict is still healthy; otherwise
  // not even the warning is added.
  if (IntOf(in.round_noise, "attempt_noise") >= 10 && s == "healthy") {
    add("local_attempt_noise");
    s = "noisy";
    reason = "local_attempt_noise";
    l = "noisy";
  }
  if (const json::value* hs = in.hotspots.if_contains("hotspots");
      hs != nullptr && hs->is_array() && !hs->get_array().empty()) {
    if (s == "healthy") s = "noisy";
    add("attester_hotspots");
  }

  // Most recently seen peers come first, after those never seen, whose age is -1. Peers equal in
  // age and name keep their input order.
  std::stable_sort(rows.begin(), rows.end(), [](const PeerRow& a, const PeerRow& b) {
    if (a.age_sec != b.age_sec) return a.age_sec < b.age_sec;
    return a.peer->node_name < b.peer->node_name;
  });
  // One arena for the whole report: it is built once and dropped whole.
  const json::storage_ptr sp = json::make_shared_resource<json::monotonic_resource>();
  json::array peers(sp);
  peers.reserve(rows.size());
  NetworkConsensusHealthSample sample;
  for (const PeerRow& r : rows) {
    const network::PeerInfo& x = *r.peer;
    json::object o(sp);
    // Room for the 14 keys set below. A monotonic resource does not reuse freed memory, so growing
    // step by step would leave the old buffers behind until the report is dropped.
    o.reserve(14);
    o["node_name"] = x.node_name;
    o["display_name"] = x.display_name;
    o["peer_id"] = r.peer_id;
    o["role"] = x.role;
    o["version"] = x.version;
    o["connected"] = x.connected;
    o["genesis_validated"] = x.genesis_validated;
    o["chain_height"] = x.chain_height;
    o["last_block_hash"] = x.last_block_hash;
    o["last_seen_age_sec"] = r.age_sec;
    o["fresh"] = r.fresh;
    o["tip_status"] = r.tip_status;
    o["send_failures"] = x.send_failures;
    o["send_successes"] = x.send_successes;
    peers.emplace_back(std::move(o));

    // Peers without a node name are tracked by peer id, so their issues can still add up across
    // samples.
    const std::string& key = x.node_name.empty() ? r.peer_id : x.node_name;
    if (key.empty()) continue;
    // A peer gets one issue per sample, and staleness outranks its tip status. Being behind is not
    // recorded, nor is being one block ahead: at local height 100, a fresh peer with a known hash
    // is "ahead" from 102 on.
    if (!r.fresh) {
      sample.peer_issues[key] = "stale";
    } else if (r.tip_status == "different" || r.tip_status == "unknown") {
      sample.peer_issues[key] = r.tip_status;
    } else if (r.tip_status == "ahead" && x.chain_height > local_h + 1) {
      sample.peer_issues[key] = "ahead";
    }
  }

  json::object report(sp);
  report.reserve(34);
  report["mode"] = "passive_observability";
  // Rounded down to whole seconds, while the sample below keeps the full-precision time.
  report["checked_at"] =
      util::FormatRFC3339Nano(util::ToLocal(std::chrono::floor<std::chrono::seconds>(in.now)));
  report["local_height"] = local_h;
  report["local_tip_hash"] = local_hash;
  report["peer_count"] = in.peers.size();
  report["fresh_peer_count"] = fresh;
  report["stale_peer_count"] = stale;
  report["same_height_peer_count"] = same_height;
  report["same_tip_peer_count"] = same_tip;
  report["same_height_different_peer_count"] = same_height_diff;
  report["near_tip_peer_count"] = near_tip;
  report["transient_ahead_peer_count"] = transient_ahead;
  report["behind_peer_count"] = behind;
  report["ahead_peer_count"] = ahead;
  report["unknown_tip_peer_count"] = unknown_tip;
  report["tip_agreement_pct"] = agreement;
  report["near_tip_agreement_pct"] = near_agreement;
  report["majority_tip_hash"] = majority;
  report["majority_tip_height"] = majority_h;
  report["majority_tip_peer_count"] = majority_votes;
  report["majority_tip_peer_pct"] = majority_pct;
  report["local_round_noise"] = in.round_noise;
  report["attester_hotspots"] = in.hotspots;
  report["peers"] = std::move(peers);
  report["safe_actions_enabled"] = false;

  // The sample holds the verdict before the history's own two steps.
  sample.at = in.now;
  sample.status = s;
  sample.local_height = local_h;
  sample.local_tip_hash = local_hash;
  sample.majority_tip_hash = majority;
  sample.fresh_peers = fresh;
  sample.peer_count = static_cast<int>(in.peers.size());
  sample.tip_agreement_pct = agreement;
  sample.warnings = w;
  // The sample is moved away here, so nothing after this may read it. The returned tally already
  // includes it, so an issue seen in two stored samples and again now reaches the limit of 3.
  const json::object analysis = AnalyzeNetworkConsensusHealthHistory(
      history != nullptr ? history->Append(std::move(sample)) : NetworkHealthHistoryTally{});

  if (!analysis.at("recurring_peer_issues").as_array().empty()) {
    if (s == "healthy") noisy("recurring_peer_issues");
    if (p == "ok") p = "noisy";
    add("recurring_peer_issues");
  }
  // Three stored windows off the majority are not enough alone: the current local state must also
  // be "at_risk", so a node that has returned to the majority tip is not degraded for its past.
  if (IntOf(analysis, "local_tip_not_majority_windows") >= 3 && l == "at_risk") {
    s = "degraded";
    reason = "recurring_local_minority_tip";
    add("recurring_local_minority_tip");
  }
  // Status, warnings and actions are written last because the two history steps above may still
  // change them.
  report["status"] = s;
  report["status_reason"] = reason;
  report["local_chain_state"] = l;
  report["peer_network_state"] = p;
  report["warnings"] = Strings(w, sp);
  report["history"] = analysis;
  report["recommended_safe_actions"] = Strings(RecommendedNetworkConsensusActions(s, w), sp);
  return report;
}

// Collects the inputs that come from the Manager. It does not set `round_noise`, and a counter
// missing there reads as 0 in the verdict.
NetworkHealthInputs GatherNetworkHealthInputs(const Manager& manager) {
  NetworkHealthInputs in;
  const LocalConsensusTip tip = LocalConsensusTipSnapshot(manager);
  in.local_height = tip.height;
  in.local_hash = tip.hash;
  in.peers = manager.GetRemotePeerInfos();
  in.hotspots = LocalAttesterHotspotSnapshot(manager, kNetworkHealthBlockLimit);
  // Read after the peer list, so a last-seen time taken from the same clock before then is not
  // ahead of `now`.
  in.now = manager.clock()->Now();
  return in;
}

}  // namespace zovuduv::node
