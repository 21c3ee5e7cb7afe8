// The slot driver loop: it keeps the slot engine on the best local chain, installs the epoch
// snapshots, works out each slot's offset and start from the time since the last block, waits
// for the start and hands the slot to the proposer, follower or bootstrap steps. Before its
// first slot it learns the network's validator set from the seeds.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "config/env.h"
#include "config/node_config.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "node/manager/slot_chain.h"
#include "node/manager/slot_constants.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr util::Nanos kSlot = kSlotLength;
inline constexpr uint64_t kBootstrapHeights = kSlotBootstrapHeights;
inline constexpr util::Nanos kIdlePause = seconds(1);
inline constexpr util::Nanos kSkipPause = milliseconds(100);

inline constexpr size_t kDiscoveryMinValidators = kSlotMinValidators;
// With a 5 s pause and seeds that answer at once, the rounds fall at 0, 5, ... 30 s, so an
// unchanged set is accepted in the seventh round at the earliest.
inline constexpr util::Nanos kDiscoveryStable = seconds(30);
inline constexpr util::Nanos kDiscoveryLimit = seconds(180);
inline constexpr util::Nanos kDiscoveryPause = seconds(5);
inline constexpr util::Nanos kDiscoveryRequestTimeout = seconds(5);
// A seed's answer is a list of its few local validator names; anything larger is no answer.
inline constexpr size_t kDiscoveryMaxBody = size_t{1} << 20;

// Discovery also compares these texts to notice a change, which works because its lists come
// sorted and without duplicates out of a std::set.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

util::Nanos WholeSeconds(util::Nanos d) { return std::chrono::duration_cast<seconds>(d); }

// The names of one seed's answer; none when it does not count as answering.
std::optional<std::vector<std::string>> SeedValidators(httpclient::Client& client,
                                                       const std::string& base) {
  util::Result<httpclient::Response> r =
      client.Get(base + "/api/v2/validators", kDiscoveryRequestTimeout, kDiscoveryMaxBody);
  if (!r.ok() || r->status != 200) return std::nullopt;
  util::Result<boost::json::value> v = util::json::Parse(r->body);
  if (!v.ok()) return std::nullopt;
  // A null list counts as an answer without names. The difference from nullopt matters: discovery
  // falls back to the local validators only when no seed answered.
  if (v->is_null()) return std::vector<std::string>{};
  if (!v->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const boost::json::value& e : v->as_array()) {
    if (!e.is_string()) return std::nullopt;
    names.emplace_back(e.as_string());
  }
  return names;
}

}  // namespace

// --- Timing ---

uint64_t Manager::ComputeSlotOffset(util::WallTime now, util::WallTime tip_time) {
  // Offset k begins k + 1 slots after the tip. With 30 s slots, an age of 45 s gives 45/30 - 1 = 0
  // and 65 s gives 2 - 1 = 1. The early return keeps the unsigned result from wrapping below zero
  // and also covers a tip time ahead of this clock.
  const util::Nanos d = now - tip_time;
  if (d < kSlot) return 0;
  return static_cast<uint64_t>(d / kSlot) - 1;
}

// Turns the tip's age into an offset and, where the slot has a fixed place in time, its start. No
// start means the slot runs at once, as on a genesis tip or when the tip is older than one slot
// per validator.
Manager::SlotTiming Manager::ComputeSlotTiming(util::WallTime now, util::WallTime tip_time,
                                               uint64_t tip_index, size_t validators) {
  SlotTiming t;
  if (tip_index == 0) return t;
  t.offset = ComputeSlotOffset(now, tip_time);
  // Past one full round the turns repeat: 200 s with 4 validators gives 200/30 - 1 = 5, and 5 mod
  // 4 = 1.
  if (validators > 0 && t.offset >= validators) t.offset %= validators;
  const util::Nanos d = now - tip_time;
  // With at least one validator, an age within this limit keeps the offset below the count, so it
  // was not wrapped and the start is exact: 3 validators at 90 s give offset 2 and a start at 90
  // s. The start may already have passed, as at 45 s.
  if (d <= kSlot * static_cast<int64_t>(validators)) {
    t.start = tip_time + kSlot * static_cast<int64_t>(t.offset + 1);
  }
  return t;
}

// --- Waits ---

bool Manager::SlotSleep(util::Nanos d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  const util::MonoTime until = clock_->MonotonicNow() + d;
  // Published before the wait begins, so that SlotDriverParkedUntil can tell another thread when
  // the driver will wake; the -1 below withdraws it.
  slot_parked_until_ns_.store(until.time_since_epoch().count());
  // Sleeps to the published time itself: a test that moves the clock to it wakes this wait.
  const bool slept = clock_->SleepUntil(until, stop);
  slot_parked_until_ns_.store(-1);
  return slept && !stop.stop_requested();
}

// Sleeps first and asks done() afterwards, so a condition that already holds still costs one poll.
// False stands for both the time limit and a stop.
bool Manager::SlotPoll(util::Nanos limit, util::Nanos poll, std::stop_token stop,
                       const std::function<bool()>& done) {
  const util::MonoTime deadline = clock_->MonotonicNow() + limit;
  for (;;) {
    const util::Nanos left = deadline - clock_->MonotonicNow();
    if (left <= util::Nanos::zero()) return false;
    // The last sleep is cut to what is left: a limit of 250 ms with a 100 ms poll sleeps 100, 100
    // and 50 ms and asks done() after each.
    if (!SlotSleep(std::min(poll, left), stop)) return false;
    if (done()) return true;
  }
}

std::optional<util::MonoTime> Manager::SlotDriverParkedUntil() const {
  const int64_t ns = slot_parked_until_ns_.load();
  if (ns < 0) return std::nullopt;
  return util::MonoTime(util::MonoTime::duration(ns));
}

// --- Nodes ---

NodePtr Manager::GetBestSlotNode() const {
  NodePtr best;
  uint64_t best_height = 0;
  // The map is ordered by name, so among equal heights the lowest name stays.
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    core::Blockchain* chain = node->chain();
    if (chain == nullptr) continue;
    const uint64_t h = chain->GetHeight();
    if (best == nullptr || h > best_height) {
      best = node;
      best_height = h;
    }
  }
  return best;
}

// Builds the list from the current node map, by role alone. Discovery rounds and driver passes
// repeat the call, so nodes that join or leave meanwhile are picked up.
void Manager::UpdateLocalValidatorNamesV2(consensus::EngineV2& engine) const {
  std::vector<std::string> names;
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    if (config::ShouldMine(node->role())) names.push_back(name);
  }
  engine.SetLocalValidatorNames(std::move(names));
}

// An injected client comes first; otherwise one client is made under the lock and shared by later
// calls. A failed creation leaves the field null, so the result can be null and the next call
// tries again.
std::shared_ptr<httpclient::Client> Manager::SeedHttpClient() {
  if (slot_options_.seed_http) return slot_options_.seed_http;
  util::MutexLock lock(&seed_http_mu_);
  if (seed_http_ == nullptr) {
    util::Result<std::unique_ptr<httpclient::Client>> made = httpclient::NewClient();
    if (made.ok()) seed_http_ = std::move(made).value();
  }
  return seed_http_;
}

// --- Setup and loop ---

void Manager::SetupConsensusV2(const SlotEnginePtr& engine) {
  UpdateLocalValidatorNamesV2(*engine);
  slot_engine_.Store(engine);
  InstallConsensusEngineV2(engine);
  // Without a node or a block this step is left out; SlotDriverPass updates the engine once its
  // height or hash differs from the best chain's.
  if (NodePtr best = GetBestSlotNode(); best != nullptr) {
    if (std::optional<core::Block> last = best->chain()->GetLastBlock(); last.has_value()) {
      engine->UpdateChainState(last->index, last->hash, BlockTime(*last),
                               ValidatorStateOf(*best->chain()));
    }
  }
  const std::vector<std::string> names = [&] {
    std::vector<std::string> out;
    for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
      if (config::ShouldMine(node->role())) out.push_back(name);
    }
    return out;
  }();
  logging::Info(logging::kCatConsensus, kManagerV2Component,
                "Consensus v2 Setup abgeschlossen: %d lokale Validators=%v", names.size(), names);
}

void Manager::RunConsensusV2(const SlotEnginePtr& engine, std::stop_token stop) {
  logging::Info(logging::kCatConsensus, kManagerV2Component, "Consensus v2 Loop gestartet");
  const std::vector<std::string> set = DiscoverGlobalValidators(*engine, stop);
  // Discovery comes back empty only after a stop; while it has no names it keeps asking.
  if (set.empty()) {
    logging::Warn(logging::kCatConsensus, kManagerV2Component,
                  "Keine Validators entdeckt — Loop beendet");
    return;
  }
  logging::Info(logging::kCatConsensus, kManagerV2Component,
                "Registrierungsphase abgeschlossen: %d Validators [%s]", set.size(),
                JoinNames(set));
  // Has to be set before the first pass, because ComputeAndSetEpoch builds the bootstrap snapshots
  // from it.
  engine->SetGlobalBootstrapValidators(set);
  // Validators of the set met before it was known take their standing now.
  engine_->PromoteStandingClaims();
  while (SlotDriverPass(engine, stop)) {
  }
}

// Handles at most one slot; false ends the driver. Node, tip and offset are worked out again in
// each pass, which is how a new block or a passed-over proposer takes effect.
bool Manager::SlotDriverPass(const SlotEnginePtr& engine, std::stop_token stop) {
  if (stop.stop_requested()) {
    logging::Info(logging::kCatConsensus, kManagerV2Component, "Consensus v2 Loop gestoppt");
    return false;
  }
  // A pause that a stop cuts short still ends the pass; the stop is logged at the top.
  auto idle = [&] {
    SlotSleep(kIdlePause, stop);
    return true;
  };
  UpdateLocalValidatorNamesV2(*engine);
  NodePtr best = GetBestSlotNode();
  if (best == nullptr) return idle();
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    // One node with a pending sync holds back the whole process, even when the best node is ready.
    if (node->IsSyncPending()) return idle();
  }
  std::optional<core::Block> last = best->chain()->GetLastBlock();
  if (!last.has_value()) return idle();
  // The hash is compared too, because a tip replaced by another block of the same index would
  // leave the height equal.
  if (engine->GetChainHeight() != last->index || engine->GetLastBlockHash() != last->hash) {
    engine->UpdateChainState(last->index, last->hash, BlockTime(*last),
                             ValidatorStateOf(*best->chain()));
  }
  const uint64_t h = last->index + 1;
  if (engine->NeedsNewEpoch(h)) ComputeAndSetEpoch(*engine, *best, h);
  std::shared_ptr<const core::EpochSnapshot> snapshot = engine->GetEpochSnapshot();
  if (snapshot == nullptr) {
    logging::Warn(logging::kCatConsensus, kManagerV2Component,
                  "Kein EpochSnapshot fuer Height %d — warte", h);
    return idle();
  }
  const SlotTiming timing = ComputeSlotTiming(clock_->Now(), BlockTime(*last), last->index,
                                              snapshot->validator_set.size());
  std::optional<consensus::V2SlotState> slot = engine->PrepareSlot(h, timing.offset);
  if (!slot.has_value()) {
    logging::Warn(logging::kCatConsensus, kManagerV2Component,
                  "Slot-Vorbereitung fehlgeschlagen fuer Height %d offset %d", h, timing.offset);
    return idle();
  }
  if (timing.start.has_value()) {
    // Block times are wall time, while SlotSleep waits on the monotonic clock, so only the
    // difference is handed over. Zero or less means the slot has already begun and is joined at
    // once.
    const util::Nanos wait = *timing.start - clock_->Now();
    if (wait > util::Nanos::zero()) {
      logging::Info(logging::kCatConsensus, kManagerV2Component,
                    "Slot #%d (offset=%d): warte %v (proposer=%s committee=%v quorum=%d "
                    "missed=%v)",
                    h, timing.offset, std::chrono::round<milliseconds>(wait), slot->proposer,
                    slot->committee, slot->quorum_required, slot->missed_proposers);
      // A stop during the wait ends the driver without a word.
      if (!SlotSleep(wait, stop)) return false;
    }
  }
  if (ExecuteSlotV2(engine, best, *slot, h <= kBootstrapHeights, stop)) {
    logging::Info(logging::kCatConsensus, kManagerV2Component,
                  "Slot #%d (offset=%d): Block produziert ✓", h, timing.offset);
    return true;
  }
  logging::Info(logging::kCatConsensus, kManagerV2Component,
                "Slot #%d (offset=%d): Skip (proposer=%s) — naechster Proposer", h, timing.offset,
                slot->proposer);
  SlotSleep(kSkipPause, stop);
  return true;
}

// Picks the snapshot from the chain's records, from the bootstrap set with a seed per epoch, or,
// at bootstrap heights, from that set with the genesis hash. Processes must arrive at the same
// snapshot, since it decides the proposers.
void Manager::ComputeAndSetEpoch(consensus::EngineV2& engine, Node& node, uint64_t height) {
  const uint64_t epoch = height / core::kSlotsPerEpoch;
  const std::vector<std::string> set = engine.GetGlobalBootstrapValidators();
  std::optional<core::Block> genesis = node.chain()->GetBlockByIndex(0);
  std::shared_ptr<const core::EpochSnapshot> snapshot;
  bool from_chain = false;
  // The epoch must also begin after the bootstrap heights. With 20 slots per epoch and 30
  // bootstrap heights, height 35 lies in epoch 1, which began at 20, and takes the seeded set;
  // epoch 2 begins at 40 and reads the chain.
  if (height > kBootstrapHeights && epoch * core::kSlotsPerEpoch > kBootstrapHeights) {
    // Every node holding this chain derives the same set from it.
    snapshot = ScheduledEpochSnapshot(*node.chain(), height);
    from_chain = snapshot != nullptr;
  }
  if (snapshot == nullptr && height > kBootstrapHeights) {
    const std::string seed = genesis.has_value() ? util::Format("%s:epoch:%d", genesis->hash, epoch)
                                                 : util::Format("epoch:%d", epoch);
    snapshot = core::ComputeGenesisEpochSnapshot(set, seed, epoch);
  } else if (snapshot == nullptr) {
    // No epoch is passed, so this snapshot carries epoch 0. Heights 20 to 30 belong to epoch 1, so
    // the engine asks for a new epoch at each of them and the same snapshot is installed again.
    snapshot = core::ComputeGenesisEpochSnapshot(set, genesis.has_value() ? genesis->hash : "");
  }
  if (snapshot == nullptr) {
    logging::Info(logging::kCatConsensus, kManagerV2Component,
                  "Epoch %d: On-Chain ungenügend — Fallback auf GlobalBootstrapSet (%d Validators)",
                  epoch, set.size());
    logging::Warn(logging::kCatConsensus, kManagerV2Component,
                  "EpochSnapshot-Berechnung ergab nil fuer Epoch %d", epoch);
    return;
  }
  engine.SetEpochSnapshot(snapshot);
  engine_->PromoteStandingClaims();
  logging::Info(logging::kCatConsensus, kManagerV2Component,
                "[EPOCH] Epoch %d gestartet: %d Validatoren, Snapshot-Hash=%s, Set=%v%s", epoch,
                snapshot->validator_set.size(), snapshot->Hash(), snapshot->validator_set,
                from_chain ? " (On-Chain)" : "");
  UpdateSubnetTopology(snapshot.get());
}

// Chooses one of four slot routines by phase and by whether the proposer is local. On true the
// driver starts its next pass without a pause; false is logged as a skip.
bool Manager::ExecuteSlotV2(const SlotEnginePtr& engine, const NodePtr& best,
                            const consensus::V2SlotState& slot, bool bootstrap,
                            std::stop_token stop) {
  const bool local = engine->IsLocalProposer(slot);
  if (bootstrap) {
    return local ? ExecuteBootstrapSlot(engine, slot)
                 : ExecuteBootstrapFollower(engine, best, slot, stop);
  }
  logging::Info(logging::kCatConsensus, kManagerV2Component,
                "[SLOT] Height=%d Proposer=%s LocalProposer=%v Committee=%v Quorum=%d/%d",
                slot.height, slot.proposer, local, slot.committee, slot.quorum_required,
                slot.committee.size());
  return local ? ExecuteSlotAsProposer(engine, slot, stop)
               : ExecuteSlotAsFollower(engine, best, slot, stop);
}

// --- Discovery ---

std::vector<std::string> Manager::DiscoverGlobalValidators(consensus::EngineV2& engine,
                                                           std::stop_token stop) {
  const std::vector<std::string> bases = config::SeedHTTPBases();
  const size_t s = bases.size();
  // One seed may stay silent: 4 seeds need 3 answers, 2 need 1. Without seeds the value is still
  // 1, which zero answers cannot meet, so such a run lasts until the time limit.
  const size_t needed = std::max<size_t>(1, s > 0 ? s - 1 : 0);
  logging::Info(logging::kCatConsensus, kManagerV2Component,
                "HTTP-Discovery gestartet: %d Seed-Hosts, min %d Validators, stabil fuer %v", s,
                kDiscoveryMinValidators, kDiscoveryStable);
  std::shared_ptr<httpclient::Client> client = s > 0 ? SeedHttpClient() : nullptr;
  const util::MonoTime start = clock_->MonotonicNow();
  util::MonoTime stable_since = start;
  std::string previous;
  for (;;) {
    if (stop.stop_requested()) return {};
    UpdateLocalValidatorNamesV2(engine);
    std::set<std::string> set;
    size_t answered = 0;
    for (const std::string& base : bases) {
      if (client == nullptr) break;
      std::optional<std::vector<std::string>> names = SeedValidators(*client, base);
      if (!names.has_value()) continue;
      ++answered;
      for (std::string& n : *names) {
        if (!n.empty() && n != "genesis") set.insert(std::move(n));
      }
    }
    // Every process must choose each slot's proposer from the same set: the seeds' answers.
    // A local validator they do not list yet would make this process's set one larger than
    // everyone else's and give its slots a second proposer. Only without any answering seed
    // is there no shared view, and the local mining validators are the set.
    if (answered == 0) {
      for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
        if (node->is_mining() && config::ShouldMine(node->role())) set.insert(name);
      }
    }
    const std::vector<std::string> list(set.begin(), set.end());
    const std::string text = JoinNames(list);
    // Taken after the requests, so time spent on slow seeds counts toward both the stable time and
    // the limit.
    const util::MonoTime now = clock_->MonotonicNow();
    if (text != previous) {
      // The first set found is not reported as a change, since there is nothing to compare it
      // with; the stable time restarts either way.
      if (!previous.empty()) {
        logging::Info(logging::kCatConsensus, kManagerV2Component,
                      "HTTP-Discovery: Set geaendert → %d Validators (seeds=%d/%d) [%s]",
                      list.size(), answered, s, text);
      }
      stable_since = now;
      previous = text;
    }
    const util::Nanos elapsed = now - start;
    const util::Nanos stable = now - stable_since;
    // The seeds are counted in this round alone, so one that drops out now can delay the end
    // although the set has not changed.
    if (list.size() >= kDiscoveryMinValidators && stable >= kDiscoveryStable &&
        answered >= needed) {
      logging::Info(logging::kCatConsensus, kManagerV2Component,
                    "HTTP-Discovery abgeschlossen: %d Validators stabil seit %v (seeds=%d/%d) [%s]",
                    list.size(), WholeSeconds(stable), answered, s, text);
      return list;
    }
    if (elapsed >= kDiscoveryLimit) {
      if (list.size() >= kDiscoveryMinValidators) {
        logging::Warn(logging::kCatConsensus, kManagerV2Component,
                      "HTTP-Discovery-Timeout nach %v: starte mit %d Validators [%s]",
                      WholeSeconds(elapsed), list.size(), text);
        return list;
      }
      logging::Warn(logging::kCatConsensus, kManagerV2Component,
                    "HTTP-Discovery-Timeout nach %v: nur %d Validators (min %d) [%s]",
                    WholeSeconds(elapsed), list.size(), kDiscoveryMinValidators, text);
      // Fewer names than the minimum still start the driver. With none the loop goes on, and each
      // later round comes through this branch again until a name turns up.
      if (!list.empty()) return list;
    }
    logging::Debug(logging::kCatConsensus, kManagerV2Component,
                   "HTTP-Discovery: %d Validators, seeds=%d/%d, stabil %v/%v, elapsed %v/%v",
                   list.size(), answered, s, WholeSeconds(stable), kDiscoveryStable,
                   WholeSeconds(elapsed), kDiscoveryLimit);
    if (!SlotSleep(kDiscoveryPause, stop)) return {};
  }
}

}  // namespace zovuduv::node
