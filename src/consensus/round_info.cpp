/*
 * Writes a RoundInfo as JSON and pairs its parallel name and address lists into maps. The JSON
 * goes through one Writer into a local string, so the order of the calls is the order of the keys.
 * Both map functions turn a null round into nullopt before calling Zip, so an empty map means a
 * round without names.
 */
#include "consensus/round_info.h"

#include "consensus/time_fields.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::consensus {
namespace {

std::optional<NameToAddress> Zip(const std::vector<std::string>& names,
                                 const std::vector<std::string>& addresses) {
  NameToAddress out;
  // Only names drive the loop, so surplus addresses are ignored. If a name occurs twice, the later
  // position wins.
  for (size_t i = 0; i < names.size(); ++i) {
    out[names[i]] = i < addresses.size() ? addresses[i] : std::string();
  }
  return out;
}

}  // namespace

std::string RoundInfo::ToJSON() const {
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  w.Key("round");
  w.Uint(round);
  w.Key("slot");
  w.Uint(slot);
  w.Key("leader");
  w.String(leader);
  w.Key("leader_address");
  w.String(leader_address);
  w.Key("validators");
  w.StringList(validators);
  w.Key("validator_addresses");
  w.StringList(validator_addresses);
  // The two lists are tested separately, so either key can appear without the other.
  if (!attestation_committee.empty()) {
    w.Key("attestation_committee");
    w.StringList(attestation_committee);
  }
  if (!attestation_addresses.empty()) {
    w.Key("attestation_addresses");
    w.StringList(attestation_addresses);
  }
  WriteTime(&w, "timestamp", timestamp);
  WriteTime(&w, "slot_start", slot_start);
  WriteTime(&w, "slot_end", slot_end);
  WriteTime(&w, "first_attempt_start", first_attempt_start);
  w.Key("seed");
  w.String(seed);
  w.Key("attempt");
  w.Uint(attempt);
  WriteTime(&w, "attempt_start", attempt_start);
  WriteTime(&w, "proposal_deadline", proposal_deadline);
  WriteTime(&w, "attestation_deadline", attestation_deadline);
  WriteTime(&w, "attempt_deadline", attempt_deadline);
  w.EndObject();
  return out;
}

std::optional<NameToAddress> ValidatorAddressMap(const RoundInfo* round) {
  if (round == nullptr) return std::nullopt;
  return Zip(round->validators, round->validator_addresses);
}

std::optional<NameToAddress> CommitteeAddressMap(const RoundInfo* round) {
  if (round == nullptr) return std::nullopt;
  return Zip(round->attestation_committee, round->attestation_addresses);
}

}  // namespace zovuduv::consensus
