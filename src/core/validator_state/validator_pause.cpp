/*
 * Turns pause payloads into JSON and back, and folds pause transactions into two maps that hold a
 * start and an end height per node name. The parser does all the checking, so the apply step
 * writes to the maps only once a payload has passed. A query reads both maps and compares heights
 * without changing them. The emergency payloads share one struct and one parser, and their
 * contents are not checked here.
 */
#include "core/validator_state/validator_pause.h"

#include <boost/json/object.hpp>

#include "util/format.h"
#include "util/json.h"

namespace zovuduv::core {
namespace json = util::json;

std::string ValidatorPauseData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("node_name");
  w.String(node_name);
  w.Key("action");
  w.String(action);
  // The parser leaves duration_blocks at 0 when the key is absent, so omitting it here still
  // round-trips.
  if (duration_blocks != 0) {
    w.Key("duration_blocks");
    w.Uint(duration_blocks);
  }
  if (!reason.empty()) {
    w.Key("reason");
    w.String(reason);
  }
  w.EndObject();
  return out;
}

util::Result<ValidatorPauseData> ParseValidatorPauseData(std::string_view text) {
  if (text.empty()) return util::Error("leeres Data-Feld");
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(text));
  ValidatorPauseData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "node_name", &d.node_name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "action", &d.action));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "duration_blocks", &d.duration_blocks));
  ZV_RETURN_IF_ERROR(json::GetString(o, "reason", &d.reason));
  // The name is checked before the action, so an empty name with action "Start" reports the
  // missing name.
  if (d.node_name.empty()) return util::Error("node_name fehlt");
  if (d.action != kPauseActionStart && d.action != kPauseActionClear) {
    return util::Error("action muss start oder clear sein");
  }
  // Only a start is capped: a clear with 5000 blocks passes because its duration is never used.
  // The cap also keeps the later sum height + duration_blocks small.
  if (d.action == kPauseActionStart && d.duration_blocks > kMaxPauseDurationBlocks) {
    return util::Errorf("duration_blocks > max (%d)", kMaxPauseDurationBlocks);
  }
  return d;
}

util::Result<> ApplyValidatorPauseFromTx(uint64_t height, const Transaction& tx, PauseMap* start,
                                         PauseMap* end) {
  if (tx.type != kTxValidatorPause) return util::Ok();
  // Parsing comes before any write, so an error return leaves both maps untouched.
  ZV_ASSIGN_OR_RETURN(const ValidatorPauseData d, ParseValidatorPauseData(tx.data));
  if (d.action == kPauseActionClear) {
    start->erase(d.node_name);
    end->erase(d.node_name);
    return util::Ok();
  }
  // Both entries are overwritten, so a new start can also shorten a pause: 5 blocks at height 60
  // end at 65, whatever end stood before.
  if (d.action == kPauseActionStart) {
    (*start)[d.node_name] = height;
    (*end)[d.node_name] = d.duration_blocks == 0 ? kPauseForever : height + d.duration_blocks;
    return util::Ok();
  }
  return util::Error("ungueltige action");
}

void ApplyValidatorPauseFromBlock(const Block* block, PauseMap* start, PauseMap* end) {
  if (block == nullptr) return;
  // Order matters: a start followed by a clear of the same name leaves no pause, the reverse
  // leaves one.
  for (const Transaction& tx : block->transactions) {
    // A failing transaction leaves the maps as they were; the next one still applies.
    (void)ApplyValidatorPauseFromTx(block->index, tx, start, end);
  }
}

bool IsPausedAt(const PauseMap& start, const PauseMap& end, std::string_view node_name,
                uint64_t height) {
  const auto s = start.find(node_name);
  // A start of 0 counts as no pause. With start 1000 and end 1001, height 1000 fails here, 1001 is
  // paused, and 1002 fails the end test.
  if (s == start.end() || s->second == 0 || s->second >= height) return false;
  const auto e = end.find(node_name);
  return e != end.end() && e->second >= height;
}

util::Result<std::string> Encode(const EmergencyPayload& p) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("target_name");
  w.String(p.target_name);
  w.Key("target_address");
  w.String(p.target_address);
  w.Key("reason");
  w.String(p.reason);
  w.Key("healthy_at_trigger");
  w.Int(p.healthy_at_trigger);
  w.Key("stuck_seconds_at_trigger");
  w.Int(p.stuck_seconds_at_trigger);
  w.EndObject();
  // A writer error is returned in place of the text written so far.
  ZV_RETURN_IF_ERROR(w.status());
  return out;
}

namespace {

// Serves both emergency kinds, whose types are aliases of one struct; absent keys keep their
// defaults.
util::Result<EmergencyPayload> ParseEmergency(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(text));
  EmergencyPayload p;
  ZV_RETURN_IF_ERROR(json::GetString(o, "target_name", &p.target_name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "target_address", &p.target_address));
  ZV_RETURN_IF_ERROR(json::GetString(o, "reason", &p.reason));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "healthy_at_trigger", &p.healthy_at_trigger));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "stuck_seconds_at_trigger", &p.stuck_seconds_at_trigger));
  return p;
}

}  // namespace

util::Result<EmergencyUnbanData> ParseEmergencyUnbanData(std::string_view text) {
  return ParseEmergency(text);
}

util::Result<EmergencyPromoteData> ParseEmergencyPromoteData(std::string_view text) {
  return ParseEmergency(text);
}

}  // namespace zovuduv::core
