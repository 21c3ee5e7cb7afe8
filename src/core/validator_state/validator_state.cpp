/*
 * Keeps one record per validator name and gives the whole set two text forms: a fixed line format
 * that is hashed, and JSON that can be read back. Both walk the same name-ordered map, so equal
 * states give equal text whatever order the records were inserted in. The list queries return
 * copies, while GetOrCreate hands out a reference for changing a record in place. Reading JSON
 * rebuilds the map from the names inside the records.
 */
#include "core/validator_state/validator_state.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <utility>

#include "util/json.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace zovuduv::core {
namespace json = util::json;

void ValidatorRecord::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("name");
  w->String(name);
  w->Key("committee_weight");
  w->Int(committee_weight);
  w->Key("is_active");
  w->Bool(is_active);
  w->Key("last_alive_height");
  w->Uint(last_alive_height);
  w->Key("window_blocks");
  w->Uint(window_blocks);
  w->Key("window_alive");
  w->Uint(window_alive);
  w->Key("discipline_score");
  w->Int(discipline_score);
  w->Key("attest_miss_streak");
  w->Int(attest_miss_streak);
  w->Key("epoch_committee_slots");
  w->Uint(epoch_committee_slots);
  w->Key("epoch_attestations");
  w->Uint(epoch_attestations);
  // The reader leaves an absent count at 0, so dropping a zero here loses nothing. The hash text,
  // in contrast, always contains both optional fields.
  if (equivocation_count != 0) {
    w->Key("equivocation_count");
    w->Int(equivocation_count);
  }
  if (excluded_until_epoch != 0) {
    w->Key("excluded_until_epoch");
    w->Uint(excluded_until_epoch);
  }
  w->EndObject();
}

util::Result<ValidatorRecord> ValidatorRecordFromJson(const boost::json::object& o) {
  ValidatorRecord r;
  ZV_RETURN_IF_ERROR(json::GetString(o, "name", &r.name));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "committee_weight", &r.committee_weight));
  ZV_RETURN_IF_ERROR(json::GetBool(o, "is_active", &r.is_active));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "last_alive_height", &r.last_alive_height));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "window_blocks", &r.window_blocks));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "window_alive", &r.window_alive));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "discipline_score", &r.discipline_score));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "attest_miss_streak", &r.attest_miss_streak));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "epoch_committee_slots", &r.epoch_committee_slots));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "epoch_attestations", &r.epoch_attestations));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "equivocation_count", &r.equivocation_count));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "excluded_until_epoch", &r.excluded_until_epoch));
  return r;
}

// Any change to field order, separators or number format changes the hash of every state that has
// records. At height 201 with epoch_start 200, a record "n" of weight 10, active, last alive at
// 201, with both window counters 1 and the rest 0, gives
// "vs|h201|e200|n:10:true:201:1:1:0:0:0:0:0:0|".
std::string ValidatorState::HashText() const {
  std::string text = "vs|h";
  util::AppendDecimal(&text, height);
  text += "|e";
  util::AppendDecimal(&text, epoch_start);
  text += '|';
  for (const auto& [key, r] : validators) {
    text += r.name;
    text += ':';
    util::AppendDecimal(&text, r.committee_weight);
    // This piece carries the colons on both sides of the word, so the loop below starts directly
    // with a number.
    text += r.is_active ? ":true:" : ":false:";
    for (const uint64_t v : {r.last_alive_height, r.window_blocks, r.window_alive}) {
      util::AppendDecimal(&text, v);
      text += ':';
    }
    util::AppendDecimal(&text, r.discipline_score);
    text += ':';
    util::AppendDecimal(&text, r.attest_miss_streak);
    text += ':';
    util::AppendDecimal(&text, r.epoch_committee_slots);
    text += ':';
    util::AppendDecimal(&text, r.epoch_attestations);
    text += ':';
    util::AppendDecimal(&text, r.equivocation_count);
    text += ':';
    util::AppendDecimal(&text, r.excluded_until_epoch);
    text += '|';
  }
  return text;
}

std::string ValidatorState::Hash() const { return util::Sha256Hex(HashText()); }

std::vector<std::string> ValidatorState::SortedNames() const {
  std::vector<std::string> names;
  names.reserve(validators.size());
  for (const auto& [name, r] : validators) names.push_back(name);
  return names;
}

std::vector<ValidatorRecord> ValidatorState::ActiveValidators() const {
  std::vector<ValidatorRecord> out;
  // Records are copied, so changing the result does not touch the state.
  for (const auto& [name, r] : validators) {
    if (r.is_active) out.push_back(r);
  }
  return out;
}

std::vector<ValidatorRecord> ValidatorState::SortedByWeight() const {
  std::vector<ValidatorRecord> out = ActiveValidators();  // already in name order
  // The stable sort keeps equal weights in name order: a with 5, b with 9 and c with 5 become b,
  // a, c. A plain sort could swap a and c.
  std::stable_sort(out.begin(), out.end(), [](const ValidatorRecord& a, const ValidatorRecord& b) {
    return a.committee_weight > b.committee_weight;
  });
  return out;
}

// The reference points into the map and stays valid when other names are inserted, but not once
// its own record is erased. A new record is active with committee_weight still 0, so setting the
// weight is left to the caller.
ValidatorRecord& ValidatorState::GetOrCreate(std::string_view name) {
  auto it = validators.find(name);
  if (it == validators.end()) {
    ValidatorRecord r;
    // The name goes into both the record and the key. The hash text prints the record's name but
    // is ordered by the key, so the two must stay equal.
    r.name = std::string(name);
    r.is_active = true;
    it = validators.emplace(std::string(name), std::move(r)).first;
  }
  return it->second;
}

void ValidatorState::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("validators");
  w->BeginArray();
  for (const auto& [name, r] : validators) r.WriteJson(w);
  w->EndArray();
  w->Key("height");
  w->Uint(height);
  w->Key("epoch_start");
  w->Uint(epoch_start);
  w->EndObject();
}

std::string ValidatorState::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  return out;
}

util::Result<ValidatorState> ValidatorStateFromJson(const boost::json::object& o) {
  ValidatorState s;
  const boost::json::array* list = nullptr;
  ZV_RETURN_IF_ERROR(json::GetArray(o, "validators", &list));
  // The pointer stays null when there is no list, and the heights below are still read.
  if (list != nullptr) {
    for (const boost::json::value& e : *list) {
      const boost::json::object* ro = nullptr;
      ZV_RETURN_IF_ERROR(json::Decode(e, "validators", &ro));
      // An element that decodes without error but yields no object is skipped, while a record that
      // fails to decode ends the whole read.
      if (ro == nullptr) continue;
      ZV_ASSIGN_OR_RETURN(ValidatorRecord r, ValidatorRecordFromJson(*ro));
      // The key is copied out first because the record itself is moved into the map.
      std::string key = r.name;
      // Overwrites on a repeated name: two records "n" with weights 3 and 8 leave the one with 8,
      // where emplace would keep the first.
      s.validators.insert_or_assign(std::move(key), std::move(r));
    }
  }
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "height", &s.height));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "epoch_start", &s.epoch_start));
  return s;
}

util::Result<ValidatorState> ParseValidatorState(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(boost::json::object o, json::ParseObject(text));
  return ValidatorStateFromJson(o);
}

}  // namespace zovuduv::core
