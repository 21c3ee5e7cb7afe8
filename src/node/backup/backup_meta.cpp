/*
 * Converts a BackupMeta record to JSON text and back, and loads or saves that text as a file in a
 * backup folder. Encoding streams the fields through one json::Writer and leaves out many of the
 * empty or zero ones; decoding starts from a default record and overwrites what it can read, so a
 * field left out comes back with its default. Loading and saving put file access around that pair,
 * and the lookup of corrupt files is built on loading. The two directions spell the key names
 * separately, so a renamed key has to change in both. No state is kept between calls.
 */
#include "node/backup/backup_meta.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "node/backup/chunk_files.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

namespace json = util::json;

// Writes one sample as an object. The height and local_db_has_block appear even when 0 or false,
// while empty strings and zero local heights are dropped. A sample with only height 7 and reason
// "x" becomes {"height":7,"reason":"x","local_db_has_block":false}.
void WriteSample(const BackupVerifyDebugSample& s, json::Writer* w) {
  w->BeginObject();
  if (!s.file.empty()) {
    w->Key("file");
    w->String(s.file);
  }
  w->Key("height");
  w->Uint(s.height);
  // Returns before Key when the value is empty, because a key written without a value after it
  // would break the object.
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w->Key(key);
    w->String(v);
  };
  text("reason", s.reason);
  text("backup_hash_prefix", s.backup_hash_prefix);
  text("seed_hash_prefix", s.seed_hash_prefix);
  text("local_hash_prefix", s.local_hash_prefix);
  // Dropping 0 loses nothing on a round trip, as the decoder's default is 0 too, but the file
  // cannot tell a height of 0 from one that was not set.
  if (s.local_chain_height != 0) {
    w->Key("local_chain_height");
    w->Uint(s.local_chain_height);
  }
  if (s.local_db_last_height != 0) {
    w->Key("local_db_last_height");
    w->Uint(s.local_db_last_height);
  }
  w->Key("local_db_has_block");
  w->Bool(s.local_db_has_block);
  text("local_db_error", s.local_db_error);
  w->EndObject();
}

// Must be called inside an open object. An empty list writes neither key nor array, so the check
// has to come before Key.
void WriteSamples(std::string_view key, const std::vector<BackupVerifyDebugSample>& list,
                  json::Writer* w) {
  if (list.empty()) return;
  w->Key(key);
  w->BeginArray();
  for (const BackupVerifyDebugSample& s : list) WriteSample(s, w);
  w->EndArray();
}

// Each reader ignores its own error: a field of the wrong type keeps its zero value.
void ReadSamples(const boost::json::object& o, std::string_view key,
                 std::vector<BackupVerifyDebugSample>* out) {
  // Starts as null and is tested together with the status, so a call that succeeds without setting
  // it does not lead to a null dereference below.
  const boost::json::array* list = nullptr;
  if (!json::GetArray(o, key, &list).ok() || list == nullptr) return;
  // Cleared only once an array was found; without one the caller's list stays as it was.
  out->clear();
  for (const boost::json::value& v : *list) {
    // An element that is no object is skipped and the rest are kept, so the result can be shorter
    // than the array: [1, {"height":5}] gives one sample.
    if (!v.is_object()) continue;
    const boost::json::object& e = v.as_object();
    // A fresh sample for each element, so that a field missing here gets its default and not the
    // value of the element before.
    BackupVerifyDebugSample s;
    (void)json::GetString(e, "file", &s.file);
    (void)json::GetUint64(e, "height", &s.height);
    (void)json::GetString(e, "reason", &s.reason);
    (void)json::GetString(e, "backup_hash_prefix", &s.backup_hash_prefix);
    (void)json::GetString(e, "seed_hash_prefix", &s.seed_hash_prefix);
    (void)json::GetString(e, "local_hash_prefix", &s.local_hash_prefix);
    (void)json::GetUint64(e, "local_chain_height", &s.local_chain_height);
    (void)json::GetUint64(e, "local_db_last_height", &s.local_db_last_height);
    (void)json::GetBool(e, "local_db_has_block", &s.local_db_has_block);
    (void)json::GetString(e, "local_db_error", &s.local_db_error);
    out->push_back(std::move(s));
  }
}

}  // namespace

// The single write calls are not checked one by one; a failure is read from the writer's status at
// the end, and the text is then dropped.
util::Result<std::string> EncodeBackupMeta(const BackupMeta& m) {
  std::string out;
  // The writer works on out through its address, so out is declared first and holds a complete
  // document only after the last EndObject.
  json::Writer w(&out, 2);
  auto strings = [&](std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    w.Key(key);
    w.StringList(list);
  };
  // Kept apart from int_opt because heights are unsigned: 2^63 passed through an int64_t would
  // come out as a negative number.
  auto uint_opt = [&](std::string_view key, uint64_t v) {
    if (v == 0) return;
    w.Key(key);
    w.Uint(v);
  };
  // Only 0 is left out; a negative value such as -1 is still written.
  auto int_opt = [&](std::string_view key, int64_t v) {
    if (v == 0) return;
    w.Key(key);
    w.Int(v);
  };
  w.BeginObject();
  w.Key("last_backup_height");
  w.Uint(m.last_backup_height);
  w.Key("last_backup_time");
  w.Time(m.last_backup_time);
  w.Key("total_files");
  w.Int(m.total_files);
  w.Key("total_blocks");
  w.Uint(m.total_blocks);
  w.Key("chain_height");
  w.Uint(m.chain_height);
  w.Key("node_name");
  w.String(m.node_name);
  w.Key("last_verify_time");
  w.Time(m.last_verify_time);
  w.Key("last_verify_ok");
  w.Bool(m.last_verify_ok);
  w.Key("last_verify_conclusive");
  w.Bool(m.last_verify_conclusive);
  if (!m.last_verify_reason.empty()) {
    w.Key("last_verify_reason");
    w.String(m.last_verify_reason);
  }
  w.Key("verify_checks_planned");
  w.Int(m.verify_checks_planned);
  w.Key("verify_checks_had_seed_hash");
  w.Int(m.verify_checks_had_seed_hash);
  // Left out at 0, unlike the two counters before it, which are written in any case; all three
  // read back as 0.
  int_opt("verify_checks_with_local", m.verify_checks_with_local);
  w.Key("verified_up_to_height");
  w.Uint(m.verified_up_to_height);
  strings("corrupt_files", m.corrupt_files);
  int_opt("verify_debug_seed_bases", m.verify_debug_seed_bases);
  int_opt("verify_debug_candidates", m.verify_debug_candidates);
  strings("verify_debug_picked_files", m.verify_debug_picked_files);
  strings("verify_debug_skipped_out_of_range", m.verify_debug_skipped_out_of_range);
  uint_opt("verify_debug_local_chain_height", m.verify_debug_local_chain_height);
  uint_opt("verify_debug_local_db_last_height", m.verify_debug_local_db_last_height);
  WriteSamples("verify_debug_missing_refs", m.verify_debug_missing_refs, &w);
  WriteSamples("verify_debug_seed_divergence", m.verify_debug_seed_divergence, &w);
  WriteSamples("verify_debug_hash_mismatches", m.verify_debug_hash_mismatches, &w);
  w.Key("last_successful_verify_time");
  w.Time(m.last_successful_verify_time);
  w.Key("last_standalone_verify_attempt");
  w.Time(m.last_standalone_verify_attempt);
  w.Key("last_db_gap_repair_attempt");
  w.Time(m.last_db_gap_repair_attempt);
  // Points keep their order in the list. The three numbers of a point are written even when 0, and
  // only an empty phase is left out.
  if (!m.backup_series.empty()) {
    w.Key("backup_series");
    w.BeginArray();
    for (const BackupSeriesPoint& p : m.backup_series) {
      w.BeginObject();
      w.Key("unix_ms");
      w.Int(p.unix_ms);
      w.Key("last_backup_height");
      w.Uint(p.last_backup_height);
      w.Key("chain_tip");
      w.Uint(p.chain_tip);
      if (!p.phase.empty()) {
        w.Key("phase");
        w.String(p.phase);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("backup_gapless");
  w.Bool(m.backup_gapless);
  w.Key("gaps_checked_at");
  w.Time(m.gaps_checked_at);
  w.Key("gaps_checked_until");
  w.Uint(m.gaps_checked_until);
  w.EndObject();
  // Has to come after the closing EndObject, so that an error from any of the writes above is seen
  // before the text is returned.
  ZV_RETURN_IF_ERROR(w.status());
  return out;
}

// The text {} is a valid record with every field at its default, which callers can tell apart from
// the empty optional given for broken text or for a top-level array such as [].
std::optional<BackupMeta> DecodeBackupMeta(std::string_view text) {
  util::Result<boost::json::value> parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  // A reference into parsed, which therefore has to live until the last field is read.
  const boost::json::object& o = parsed->as_object();
  BackupMeta m;
  (void)json::GetUint64(o, "last_backup_height", &m.last_backup_height);
  (void)json::GetTime(o, "last_backup_time", &m.last_backup_time);
  (void)json::GetInt64(o, "total_files", &m.total_files);
  (void)json::GetUint64(o, "total_blocks", &m.total_blocks);
  (void)json::GetUint64(o, "chain_height", &m.chain_height);
  (void)json::GetString(o, "node_name", &m.node_name);
  (void)json::GetTime(o, "last_verify_time", &m.last_verify_time);
  (void)json::GetBool(o, "last_verify_ok", &m.last_verify_ok);
  (void)json::GetBool(o, "last_verify_conclusive", &m.last_verify_conclusive);
  (void)json::GetString(o, "last_verify_reason", &m.last_verify_reason);
  (void)json::GetInt64(o, "verify_checks_planned", &m.verify_checks_planned);
  (void)json::GetInt64(o, "verify_checks_had_seed_hash", &m.verify_checks_had_seed_hash);
  (void)json::GetInt64(o, "verify_checks_with_local", &m.verify_checks_with_local);
  (void)json::GetUint64(o, "verified_up_to_height", &m.verified_up_to_height);
  (void)json::GetStringList(o, "corrupt_files", &m.corrupt_files);
  (void)json::GetInt64(o, "verify_debug_seed_bases", &m.verify_debug_seed_bases);
  (void)json::GetInt64(o, "verify_debug_candidates", &m.verify_debug_candidates);
  (void)json::GetStringList(o, "verify_debug_picked_files", &m.verify_debug_picked_files);
  (void)json::GetStringList(o, "verify_debug_skipped_out_of_range",
                            &m.verify_debug_skipped_out_of_range);
  (void)json::GetUint64(o, "verify_debug_local_chain_height", &m.verify_debug_local_chain_height);
  (void)json::GetUint64(o, "verify_debug_local_db_last_height",
                        &m.verify_debug_local_db_last_height);
  ReadSamples(o, "verify_debug_missing_refs", &m.verify_debug_missing_refs);
  ReadSamples(o, "verify_debug_seed_divergence", &m.verify_debug_seed_divergence);
  ReadSamples(o, "verify_debug_hash_mismatches", &m.verify_debug_hash_mismatches);
  (void)json::GetTime(o, "last_successful_verify_time", &m.last_successful_verify_time);
  (void)json::GetTime(o, "last_standalone_verify_attempt", &m.last_standalone_verify_attempt);
  (void)json::GetTime(o, "last_db_gap_repair_attempt", &m.last_db_gap_repair_attempt);
  // No clear is needed here as in ReadSamples, because m was created in this call and its series
  // is still empty.
  const boost::json::array* series = nullptr;
  if (json::GetArray(o, "backup_series", &series).ok() && series != nullptr) {
    for (const boost::json::value& v : *series) {
      // The same rule as for samples: one bad point is dropped without losing the others.
      if (!v.is_object()) continue;
      BackupSeriesPoint p;
      (void)json::GetInt64(v.as_object(), "unix_ms", &p.unix_ms);
      (void)json::GetUint64(v.as_object(), "last_backup_height", &p.last_backup_height);
      (void)json::GetUint64(v.as_object(), "chain_tip", &p.chain_tip);
      (void)json::GetString(v.as_object(), "phase", &p.phase);
      m.backup_series.push_back(std::move(p));
    }
  }
  (void)json::GetBool(o, "backup_gapless", &m.backup_gapless);
  (void)json::GetTime(o, "gaps_checked_at", &m.gaps_checked_at);
  (void)json::GetUint64(o, "gaps_checked_until", &m.gaps_checked_until);
  return m;
}

// A failed read and text that is no JSON object give the same empty result, and the read error
// itself is dropped, so callers cannot tell the two apart.
std::optional<BackupMeta> LoadBackupMetaFromBackupDir(pagestore::Env* env,
                                                      const std::string& backup_dir) {
  util::Result<std::string> text =
      ReadWholeFile(env, backup_dir + "/" + std::string(kBackupMetaFile));
  if (!text.ok()) return std::nullopt;
  return DecodeBackupMeta(*text);
}

// An empty set means the record was read and lists no bad file; an empty optional means nothing is
// known, so callers should not treat the two alike. The set also sorts and merges names: b, a, b
// becomes a, b.
std::optional<std::set<std::string>> LoadCorruptFilesFromMeta(pagestore::Env* env,
                                                              const std::string& backup_dir) {
  const std::optional<BackupMeta> meta = LoadBackupMetaFromBackupDir(env, backup_dir);
  if (!meta) return std::nullopt;
  return std::set<std::string>(meta->corrupt_files.begin(), meta->corrupt_files.end());
}

// Encodes the whole record first, so an encoding error returns before the existing file is
// touched.
util::Result<> SaveBackupMeta(pagestore::Env* env, const std::string& backup_dir,
                              const BackupMeta& meta) {
  ZV_ASSIGN_OR_RETURN(const std::string text, EncodeBackupMeta(meta));
  return WriteFileDurably(env, backup_dir + "/" + std::string(kBackupMetaFile), text, 0644);
}

}  // namespace zovuduv::node
