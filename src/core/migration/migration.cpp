#include "core/migration/migration.h"

#include <algorithm>
#include <boost/json.hpp>
#include <utility>

#include "util/console.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

util::Result<> Unchanged(Blockchain&) { return util::Ok(); }

util::Result<AppliedMigration> AppliedFromJson(const boost::json::value& v) {
  if (!v.is_object()) {
    return util::Error("json: cannot unmarshal value into field \"applied_migrations\"");
  }
  const boost::json::object& o = v.as_object();
  AppliedMigration m;
  ZV_RETURN_IF_ERROR(util::json::GetInt64(o, "version", &m.version));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "name", &m.name));
  ZV_RETURN_IF_ERROR(util::json::GetTime(o, "applied_at", &m.applied_at));
  ZV_RETURN_IF_ERROR(util::json::GetInt64(o, "duration_ms", &m.duration_ms));
  ZV_RETURN_IF_ERROR(util::json::GetInt64(o, "blocks_fixed", &m.blocks_fixed));
  return m;
}

}  // namespace

util::Result<std::string> EncodeMigrationRecord(const MigrationRecord& record) {
  std::string out;
  util::json::Writer w(&out, /*indent=*/2);
  w.BeginObject();
  w.Key("version");
  w.Int(record.version);
  w.Key("applied_migrations");
  if (record.applied_migrations.empty()) {
    w.Null();  // an empty record has never had a list
  } else {
    w.BeginArray();
    for (const AppliedMigration& m : record.applied_migrations) {
      w.BeginObject();
      w.Key("version");
      w.Int(m.version);
      w.Key("name");
      w.String(m.name);
      w.Key("applied_at");
      w.Time(m.applied_at);
      w.Key("duration_ms");
      w.Int(m.duration_ms);
      if (m.blocks_fixed != 0) {
        w.Key("blocks_fixed");
        w.Int(m.blocks_fixed);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  ZV_RETURN_IF_ERROR(w.status());
  return out;
}

util::Result<MigrationRecord> DecodeMigrationRecord(std::string_view json) {
  ZV_ASSIGN_OR_RETURN(boost::json::object o, util::json::ParseObject(json));
  MigrationRecord r;
  ZV_RETURN_IF_ERROR(util::json::GetInt64(o, "version", &r.version));
  const boost::json::array* list = nullptr;
  ZV_RETURN_IF_ERROR(util::json::GetArray(o, "applied_migrations", &list));
  if (list != nullptr) {
    for (const boost::json::value& v : *list) {
      ZV_ASSIGN_OR_RETURN(AppliedMigration m, AppliedFromJson(v));
      r.applied_migrations.push_back(std::move(m));
    }
  }
  return r;
}

std::vector<Migration> ChainMigrations() {
  return {
      {1, "initial", "Initiale Schema-Version, keine Änderungen", Unchanged},
      {2, "add_supported_version",
       "Fügt SupportedVersion Feld zu Blöcken hinzu (bereits in Block-Struct)", Unchanged},
  };
}

MigrationEngine::MigrationEngine(std::string data_dir, std::vector<Migration> migrations,
                                 util::Clock* clock)
    : data_dir_(std::move(data_dir)),
      migrations_(std::move(migrations)),
      clock_(clock != nullptr ? clock : &util::GetClock()) {}

std::string MigrationEngine::RecordPath() const {
  return data_dir_ + "/" + std::string(kMigrationRecordFile);
}

util::Result<> MigrationEngine::LoadRecord() {
  util::Result<std::string> text = util::ReadFile(RecordPath());
  if (!text.ok()) {
    record_ = MigrationRecord{};
    return util::Ok();
  }
  util::Result<MigrationRecord> decoded = DecodeMigrationRecord(*text);
  if (!decoded.ok()) {
    return util::Errorf("migration record lesen fehlgeschlagen: %w", decoded.error());
  }
  record_ = std::move(*decoded);
  return util::Ok();
}

util::Result<> MigrationEngine::SaveRecord() const {
  util::Result<std::string> json = EncodeMigrationRecord(record_);
  if (!json.ok()) {
    return util::Errorf("migration record serialisierung fehlgeschlagen: %w", json.error());
  }
  return util::WriteFileAtomic(RecordPath(), *json, util::kPublicFileMode);
}

std::vector<Migration> MigrationEngine::PendingMigrations() const {
  std::vector<Migration> pending;
  for (const Migration& m : migrations_) {
    if (m.version > record_.version) pending.push_back(m);
  }
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return pending;
}

MigrationRunResult MigrationEngine::RunMigrations(Blockchain& chain) {
  MigrationRunResult run;
  if (util::Result<> loaded = LoadRecord(); !loaded.ok()) {
    run.status = loaded;
    return run;
  }
  const std::vector<Migration> pending = PendingMigrations();
  if (pending.empty()) return run;
  util::ConsolePrintf("[Migration] %d ausstehende Migration(en) gefunden\n", pending.size());
  for (const Migration& m : pending) {
    util::ConsolePrintf("[Migration] Führe v%d '%s' aus: %s\n", m.version, m.name, m.description);
    const util::MonoTime began = clock_->MonotonicNow();
    const util::Result<> applied = m.apply ? m.apply(chain) : util::Ok();
    if (!applied.ok()) {
      run.status =
          util::Errorf("migration v%d '%s' fehlgeschlagen: %w", m.version, m.name, applied.error());
      return run;
    }
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->MonotonicNow() - began)
            .count();
    record_.version = m.version;
    record_.applied_migrations.push_back(
        AppliedMigration{m.version, m.name, util::ToLocal(clock_->Now()), ms});
    if (util::Result<> saved = SaveRecord(); !saved.ok()) {
      run.status = util::Errorf("migration record speichern fehlgeschlagen: %w", saved.error());
      return run;
    }
    ++run.applied;
    util::ConsolePrintf("[Migration] v%d '%s' abgeschlossen (%dms)\n", m.version, m.name, ms);
  }
  util::ConsolePrintf("[Migration] %d Migration(en) erfolgreich durchgeführt\n", run.applied);
  return run;
}

util::Result<> RunChainMigrations(Blockchain& chain, util::Clock* clock) {
  return RunChainMigrations(chain, ChainMigrations(), clock);
}

util::Result<> RunChainMigrations(Blockchain& chain, const std::vector<Migration>& migrations,
                                  util::Clock* clock) {
  if (chain.GetDataDir().empty()) return util::Ok();
  MigrationEngine engine(chain.GetDataDir(), migrations, clock);
  const MigrationRunResult run = engine.RunMigrations(chain);
  ZV_RETURN_IF_ERROR(run.status);
  if (run.applied > 0) {
    util::ConsolePrintf("[Migration] Chain wird nach %d Migration(en) neu gespeichert...\n",
                        run.applied);
    if (util::Result<> saved = chain.SaveAll(); !saved.ok()) {
      return util::Errorf("chain speichern nach migration fehlgeschlagen: %w", saved.error());
    }
  }
  return util::Ok();
}

}  // namespace zovuduv::core
