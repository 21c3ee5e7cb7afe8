// Governance: validators' proposals and weighted votes, held in memory and exchanged with peers.
//
// A vote weighs with the voter's produced blocks (at least 1). A tally closes an active
// proposal once its voting period is over or every expected voter has voted: "expired" below
// the quorum, else "passed" or "rejected" by the pass threshold. Passed proposals are only
// recorded, never executed.
//
// Ids are "GOV-%04d-%s": the local counter and the first 8 hex digits of SHA-256 of proposer
// address, creation time (Unix nanoseconds) and title, so that proposals made on different
// nodes never share an id. The number after "GOV-" of imported ids keeps the counter above
// every id seen.
//
// Votes from peers are taken through Engine::ImportSignedVote, which checks the voter's key
// and signature and computes the weight; ImportVote here trusts its caller's weight.
//
// Thread-safety: every method may be called from any thread; one reader-writer lock guards all
// state (shared for readers). Readers hand out copies.
// Errors: CreateProposal and CastVote return the German texts given with them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::consensus {

inline constexpr std::string_view kProposalActive = "active";
inline constexpr std::string_view kProposalPassed = "passed";
inline constexpr std::string_view kProposalRejected = "rejected";
inline constexpr std::string_view kProposalExpired = "expired";

struct GovernanceConfig {
  uint64_t voting_duration_blocks = 20160;  // counted in minutes: 14 days
  double quorum_percent = 33;
  double pass_threshold_percent = 66;
  uint64_t min_blocks_to_propose = 10;
  util::Nanos proposal_cooldown = std::chrono::hours(24);

  std::string ToJSON() const;
};

struct Vote {
  std::string validator;
  std::string address;
  bool choice = false;  // true = yes
  uint64_t weight = 0;
  util::WallTime timestamp{};
  // The voter's key and signature of a vote taken from a peer (empty for one cast here), kept
  // so that the book can be handed on and checked again by the next node.
  std::string public_key;
  std::string signature;
};

struct Proposal {
  std::string id;
  std::string type;  // "text" or "parameter"
  std::string title;
  std::string description;
  std::string proposer;
  std::string proposer_addr;
  std::string status;
  util::WallTime created_at{};
  util::WallTime ends_at{};
  std::string param_key;
  std::string param_value;
  std::string param_old;
  std::map<std::string, Vote> votes;  // by validator name
  uint64_t yes_weight = 0;
  uint64_t no_weight = 0;
  int64_t total_voters = 0;

  std::string ToJSON() const;
};

// Reads the JSON of Proposal::ToJSON, as peers send it. Errors: "ungueltiges Proposal: %w".
util::Result<Proposal> ParseProposal(std::string_view json);

// The new proposal of CreateProposal.
struct ProposalDraft {
  std::string type;
  std::string title;
  std::string description;
  std::string proposer;
  std::string proposer_addr;
  uint64_t proposer_blocks = 0;
  std::string param_key;
  std::string param_value;
  std::string param_old;
};

struct GovernanceStats {
  int64_t total = 0;
  int64_t active = 0;
  int64_t passed = 0;
  int64_t rejected = 0;
  int64_t expired = 0;
  GovernanceConfig config;

  // {"active_proposals":..,"config":{..},"expired_proposals":..,...} in key order.
  std::string ToJSON() const;
};

// The text a voter signs: "zovuduv-gov-vote-v1\n" + L(id) + L(validator) + L(address) +
// "true"/"false" + "," + Unix seconds, where L(s) is "<byte length>:<s>,".
std::string GovernanceVoteSignText(std::string_view proposal_id, std::string_view validator,
                                   std::string_view address, bool choice, int64_t timestamp_unix);

// The number after "GOV-" (nullopt when the id does not start with "GOV-" and a digit).
std::optional<uint64_t> ProposalNumber(std::string_view id);

class Governance {
 public:
  // `clock` is not owned and must outlive the object; null means the process clock.
  explicit Governance(GovernanceConfig config = {}, util::Clock* clock = nullptr);

  // Errors, checked in this order: "mindestens %d geminte Blocks erforderlich (hat %d)",
  // "Titel erforderlich", "bereits ein aktives Proposal vorhanden (ID: %s)", "Cooldown aktiv —
  // naechstes Proposal in %s moeglich" (remaining time to the minute).
  util::Result<Proposal> CreateProposal(const ProposalDraft& draft) ZV_EXCLUDES(mu_);
  // Errors: "Proposal %s nicht gefunden", "Proposal %s ist nicht mehr aktiv (Status: %s)",
  // "Abstimmung fuer Proposal %s ist abgelaufen", "Validator %s hat bereits abgestimmt".
  // With a seal the vote keeps the voter's signature and the time it signed, so that the book
  // handed to peers carries a vote they can check.
  struct VoteSeal {
    util::WallTime timestamp{};  // whole seconds, as signed
    std::string public_key;
    std::string signature;
  };
  util::Result<> CastVote(std::string_view id, std::string_view validator, std::string_view address,
                          bool choice, uint64_t weight, const VoteSeal* seal = nullptr)
      ZV_EXCLUDES(mu_);
  // False when the id is known already.
  bool ImportProposal(const Proposal& p) ZV_EXCLUDES(mu_);
  // False when the proposal is unknown or the validator voted on it; the proposal's status
  // and end are not looked at.
  bool ImportVote(std::string_view id, std::string_view validator, std::string_view address,
                  bool choice, uint64_t weight, util::WallTime timestamp,
                  std::string_view public_key = {}, std::string_view signature = {})
      ZV_EXCLUDES(mu_);
  // Closes what is due; returns the ids that passed in this call, ascending.
  std::vector<std::string> TallyProposals(int64_t expected_voters, uint64_t total_weight)
      ZV_EXCLUDES(mu_);

  std::optional<Proposal> GetProposal(std::string_view id) const ZV_EXCLUDES(mu_);
  // Newest creation first; equal times by id.
  std::vector<Proposal> GetAllProposals() const ZV_EXCLUDES(mu_);
  // By id.
  std::vector<Proposal> GetActiveProposals() const ZV_EXCLUDES(mu_);
  GovernanceStats Stats() const ZV_EXCLUDES(mu_);
  uint64_t NextID() const ZV_EXCLUDES(mu_);
  GovernanceConfig Config() const ZV_EXCLUDES(mu_);

 private:
  static void AddVote(Proposal* p, std::string_view validator, std::string_view address,
                      bool choice, uint64_t weight, util::WallTime timestamp);

  util::Clock* const clock_;
  mutable util::RWLock mu_;
  std::map<std::string, Proposal, std::less<>> proposals_ ZV_GUARDED_BY(mu_);
  GovernanceConfig config_ ZV_GUARDED_BY(mu_);
  uint64_t next_id_ ZV_GUARDED_BY(mu_) = 1;
};

}  // namespace zovuduv::consensus
