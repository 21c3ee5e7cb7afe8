// Leader preparation after a block: the next slot's leaders learn early that their attempt
// comes, so the leader holds its pre-commit and every committee member is already connected to
// it when the attempt starts.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "config/slot_clock.h"
#include "logging/logger.h"
#include "network/messages.h"
#include "node/instance/consensus_context.h"
#include "node/manager/manager.h"
#include "util/strings.h"

namespace zovuduv::node {

namespace {

// Attempts are numbered from 0, so a value of 3 covers attempts 0, 1 and 2 of a slot.
constexpr uint64_t kPreparedAttempts = 3;

// Drops fractions of a second: an attempt starting at 100.9 s is carried as 100.
int64_t UnixSeconds(util::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Peeks at the round for each attempt of one slot and turns it into a payload, in rising attempt
// order. The result may be empty.
std::vector<network::MiningPrepPayload> Manager::PlanLeaderPrep(uint64_t height, uint64_t slot) {
  std::vector<network::MiningPrepPayload> out;
  for (uint64_t attempt = 0; attempt < kPreparedAttempts; ++attempt) {
    std::shared_ptr<const consensus::RoundInfo> r = engine_->PeekRoundInfo(height, slot, attempt);
    // A skipped attempt leaves no gap in the list, so a payload's position is not its attempt
    // number; read `attempt_slot` for that.
    if (!r || r->leader.empty()) continue;
    network::MiningPrepPayload p;
    p.leader_name = r->leader;
    p.for_round = r->round;
    p.slot = r->slot;
    p.block_height = height;
    p.attempt_slot = static_cast<int64_t>(r->attempt);
    p.activates_at = UnixSeconds(r->attempt_start);
    p.deadline_at = UnixSeconds(r->attempt_deadline);
    p.attestation_committee = r->attestation_committee;
    p.validator_set_hash = ConsensusNameSetHash(r->validators);
    p.committee_hash = ConsensusNameSetHash(r->attestation_committee);
    out.push_back(std::move(p));
  }
  return out;
}

// Plans the coming slot once, then handles each attempt by where its leader lives: a local leader
// is prepared by direct call, a remote one by a message sent from a background task.
void Manager::ScheduleLeaderPrep(const core::Block& block) {
  if (IsConsensusParticipationBlocked()) return;
  // The slot comes from the clock at the time of the call, not from the block: during slot 41 the
  // plan is for slot 42.
  const uint64_t slot = config::ConsensusCurrentSlot(clock_->Now()) + 1;
  const std::vector<network::MiningPrepPayload> plan = PlanLeaderPrep(block.index, slot);
  if (plan.empty()) return;
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  // The first local node with a protocol sends for all attempts. It stays null if there is none,
  // and then only local leaders are prepared.
  NodePtr sender;
  for (const auto& [name, node] : *nodes) {
    if (node && node->protocol() != nullptr) {
      sender = node;
      break;
    }
  }
  for (const network::MiningPrepPayload& p : plan) {
    const auto local = nodes->find(p.leader_name);
    if (local != nodes->end() && local->second) {
      Node& leader = *local->second;
      // Uses the payload's whole-second times, so a local leader works with the same values a
      // remote one is sent.
      leader.PrepareForLeadership(p.for_round, p.slot, static_cast<uint64_t>(p.attempt_slot),
                                  util::FromUnixSeconds(p.activates_at),
                                  util::FromUnixSeconds(p.deadline_at));
      network::NodeHost* h = leader.host();
      // The leader is already prepared here; only the reconnect is left out.
      if (p.attestation_committee.empty() || h == nullptr) continue;
      const int n = h->TriggerValidatorReconnect(p.attestation_committee);
      RecordOperationalMetric("mining_prep_local_leader_warmup");
      logging::Info(logging::kCatConsensus, p.leader_name,
                    "LeaderPrep-LOCAL: round=%d slot=%d attempt=%d committee=[%s] "
                    "reconnect_planned=%d",
                    p.for_round, p.slot, p.attempt_slot,
                    SummarizeNames(p.attestation_committee, 12), n);
      continue;
    }
    if (!sender) continue;
    // The remote leader and the remote committee members: the leader prepares, the members
    // reach for the leader.
    std::vector<std::string> targets{p.leader_name};
    // Seeded with the leader so it is not targeted twice. With leader "a", committee a, b, b, c
    // and "c" local, the targets are a and b.
    std::set<std::string> seen{p.leader_name};
    for (const std::string& m : p.attestation_committee) {
      if (!nodes->contains(m) && seen.insert(m).second) targets.push_back(m);
    }
    const std::string_view type =
        p.attempt_slot == 0 ? network::msg::kMiningPrep : network::msg::kMiningStandby;
    // The task may run after this function has returned, so it owns copies of the payload, type
    // and targets; `this` is a bare pointer, so the manager must outlive the task.
    tasks_.StartTask(
        [this, sender, p, type = std::string(type), targets = std::move(targets)] {
          const NamedSendReport sent = sender->SendMessageToNodeNamesDetailed(type, p, targets);
          int planned = 0;
          if (!sent.missing.empty()) {
            if (network::NodeHost* h = sender->host(); h != nullptr) {
              planned = h->TriggerValidatorReconnect(sent.missing);
            }
          }
          RecordOperationalMetric("mining_prep_delivery");
          // One delivery can count as both sent and missing when only some targets were reached.
          if (!sent.reached.empty()) RecordOperationalMetric("mining_prep_direct_sent");
          if (!sent.missing.empty()) RecordOperationalMetric("mining_prep_direct_missing");
          if (planned > 0) RecordOperationalMetric("mining_prep_reconnect_planned");
          logging::Debug(logging::kCatConsensus, kManagerComponent,
                         "%s an %s: round=%d slot=%d attempt=%d direct_sent=%d "
                         "direct_missing=[%s] reconnect_planned=%d",
                         type, p.leader_name, p.for_round, p.slot, p.attempt_slot, sent.sent,
                         SummarizeNames(sent.missing, 12), planned);
        },
        "sendMiningPrep");
  }
}

}  // namespace zovuduv::node
