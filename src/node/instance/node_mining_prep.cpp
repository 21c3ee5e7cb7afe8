// Mining preparation: the announcement that a node leads (or stands by for) an attempt of the
// next slot. The leader prepares its standby pre-commit and reaches for its committee; a
// committee member reaches for the leader. Nothing is answered or passed on; the block itself
// waits for the round's leader election.
#include <algorithm>
#include <string>

#include "logging/logger.h"
#include "node/instance/consensus_context.h"
#include "node/instance/node.h"
#include "util/strings.h"

namespace zovuduv::node {

void Node::HandleMiningPrep(const network::Message& m, const p2p::PeerId& /*from*/) {
  util::Result<network::MiningPrepPayload> decoded = m.PayloadAs<network::MiningPrepPayload>();
  if (!decoded.ok()) return;
  const network::MiningPrepPayload& p = *decoded;
  // Negative attempts are no attempt of any round.
  if (p.attempt_slot < 0) return;
  const uint64_t attempt = static_cast<uint64_t>(p.attempt_slot);
  const bool blocked = HasManager() && round_hooks_.participation_blocked();
  const std::string committee = SummarizeNames(p.attestation_committee, 12);
  network::NodeHost* h = host();

  if (p.leader_name == name_) {
    if (blocked) return;
    PrepareForLeadership(p.for_round, p.slot, attempt, util::FromUnixSeconds(p.activates_at),
                         util::FromUnixSeconds(p.deadline_at));
    if (p.attestation_committee.empty() || h == nullptr) return;
    const int n = h->TriggerValidatorReconnect(p.attestation_committee);
    RecordMetric("mining_prep_leader_warmup");
    if (n > 0) RecordMetric("mining_prep_leader_reconnect_planned");
    logging::Info(logging::kCatConsensus, name_,
                  "MiningPrep-PEER-WARMUP: round=%d slot=%d attempt=%d leader=%s committee=[%s] "
                  "reconnect_planned=%d valset=%s committee_hash=%s",
                  p.for_round, p.slot, p.attempt_slot, p.leader_name, committee, n,
                  util::Prefix(p.validator_set_hash, 12), util::Prefix(p.committee_hash, 12));
    return;
  }

  const bool member = std::find(p.attestation_committee.begin(), p.attestation_committee.end(),
                                name_) != p.attestation_committee.end();
  if (!member || h == nullptr || blocked) return;
  const std::string leader[] = {p.leader_name};
  const int n = h->TriggerValidatorReconnect(leader);
  RecordMetric("mining_prep_committee_warmup");
  if (n > 0) RecordMetric("mining_prep_committee_reconnect_planned");
  logging::Info(logging::kCatConsensus, name_,
                "MiningPrep-COMMITTEE-WARMUP: round=%d slot=%d attempt=%d leader=%s "
                "reconnect_planned=%d committee=[%s] valset=%s committee_hash=%s",
                p.for_round, p.slot, p.attempt_slot, p.leader_name, n, committee,
                util::Prefix(p.validator_set_hash, 12), util::Prefix(p.committee_hash, 12));
}

}  // namespace zovuduv::node
