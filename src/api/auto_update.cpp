/*
 * Carries an update proposal from its discovery to the restart of the process, staggered across
 * the network. Proposals enter through Trigger, which the periodic check and the watchdog call; it
 * starts the cascade at once or, for a hard fork, a wait that starts it at lock-in. The cascade
 * prepares the binary, waits its turn behind the seeds and then runs the phase that pauses
 * validators, checks the quorum, installs and restarts. The flag and start time in the
 * UpdateService keep a second cascade out, while mu_ covers the object's own state. Background
 * work goes through Spawn or StartLoops, which start nothing after Close.
 */
#include "api/auto_update.h"

#include <boost/json/serialize.hpp>
#include <utility>

#include "api/update_routes.h"
#include "config/env.h"
#include "config/version.h"
#include "core/notifications/notification_center.h"
#include "core/update/update_manager.h"
#include "logging/logger.h"
#include "node/update/update_service.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;

constexpr std::string_view kAutoUpdateComponent = "Server";
constexpr auto kPeriodicTimeout = std::chrono::seconds(10);

// Both the empty text and "--" mean that there is no version to compare with, so the periodic
// check and the watchdog do nothing for such a build.
bool NoBuildVersion(const std::string& v) { return v.empty() || v == "--"; }

std::string TrimSlash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The member "version" of a JSON object answer; empty when the body is no such object.
std::string VersionOf(std::string_view body) {
  util::Result<json::object> o = util::json::ParseObject(body);
  if (!o.ok()) return {};
  // A missing member and one of another type, such as {"version":5}, are treated alike; as_string
  // would throw on the number.
  const json::value* v = o->if_contains("version");
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

// Clears the guard when the cascade that set it returns, but only while it still holds that
// cascade's start: a forced cascade beside a stuck one owns the guard from then on.
class GuardRelease {
 public:
  // Must be built after the start time has been stored, with that same value, since the destructor
  // recognises its own cascade by it.
  GuardRelease(node::UpdateService* u, int64_t started) : u_(u), started_(started) {}
  ~GuardRelease() {
    // A failed exchange overwrites its first argument with the current value, so it works on a
    // copy of the const member.
    int64_t mine = started_;
    // The start is cleared before the flag. In between, the flag still reads 1 and the start 0,
    // which ExecuteCascade takes for an active cascade, so no other one can slip in halfway
    // through the release.
    if (u_->update_started_at().compare_exchange_strong(mine, 0)) {
      u_->update_in_progress().store(0);
    }
  }
  GuardRelease(const GuardRelease&) = delete;
  GuardRelease& operator=(const GuardRelease&) = delete;

 private:
  node::UpdateService* const u_;
  const int64_t started_;
};

}  // namespace

AutoUpdate::AutoUpdate(AutoUpdateDeps deps)
    : d_(std::move(deps)), clock_(d_.clock ? d_.clock : &util::GetClock()) {
  // Two draws of random_device are joined into one 64-bit seed, the first as the upper half, so
  // that nodes starting together get different jitters.
  std::random_device rd;
  util::MutexLock l(&mu_);
  rng_.seed((uint64_t{rd()} << 32) ^ rd());
}

// Uses the injected client or else one of its own, made at the first request. If making it fails,
// the error is returned and own_client_ stays empty, so the next request tries again.
util::Result<httpclient::Response> AutoUpdate::Fetch(const httpclient::Request& req) {
  httpclient::Client* c = d_.client;
  if (c == nullptr) {
    util::MutexLock l(&mu_);
    if (!own_client_) {
      util::Result<std::unique_ptr<httpclient::Client>> made = httpclient::NewClient();
      if (!made.ok()) return made.error();
      own_client_ = std::move(made).value();
    }
    c = own_client_.get();
  }
  // The request runs without mu_, because it can last until its timeout and would otherwise hold
  // up Close, Spawn and the watchdog. The pointer stays valid since own_client_ is not replaced
  // once it is set.
  return c->Do(req);
}

// Callers must not hold mu_, which is taken here. Their jobs capture shared_from_this(), so the
// object has to be owned by a shared_ptr and lives at least as long as the job. After Close the
// job is dropped without a log line.
void AutoUpdate::Spawn(ruriro::Job job, std::string_view name) {
  // Under the lock, so that Close cannot pass between the check and the start.
  util::MutexLock l(&mu_);
  if (closed_) return;
  d_.tasks->StartTask(std::move(job), name);
}

// Only bars new work. Tasks already running are not stopped or waited for here; they end through
// their stop tokens.
void AutoUpdate::Close() {
  util::MutexLock l(&mu_);
  closed_ = true;
}

// Gives a value from 0 to n - 1, so Random(10) is at most 9; zero or a negative n gives 0. The
// injected source is called without mu_, while the own generator changes state with each draw and
// needs the lock.
int64_t AutoUpdate::Random(int64_t n) {
  if (n <= 0) return 0;
  if (d_.random) return d_.random(n);
  util::MutexLock l(&mu_);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(rng_);
}

void AutoUpdate::Progress(std::string_view phase, std::string_view version, std::string_view title,
                          std::string_view message) const {
  // Progress is optional: without a broadcast function the cascade runs the same way, just without
  // events.
  if (d_.broadcast) d_.broadcast(UpdateProgressEvent(phase, version, title, message));
}

// --- The switch.

bool AutoUpdate::enabled() const {
  // Without an update service the switch reads as on. Trigger therefore tests for the service
  // separately.
  return d_.updates == nullptr || d_.updates->auto_update_enabled().load();
}

void AutoUpdate::LoadSetting() {
  if (d_.updates == nullptr) return;
  // On is set before the file is read, so each early return below leaves the default in force.
  d_.updates->auto_update_enabled().store(true);
  util::Result<std::string> text = util::ReadFile(d_.data_dir + "/auto_update.json");
  if (!text.ok()) {
    logging::Info(logging::kCatAPI, kAutoUpdateComponent, "Auto-Update ist aktiviert (Default)");
    return;
  }
  util::Result<json::object> o = util::json::ParseObject(*text);
  if (!o.ok()) return;
  // One member that is not a boolean discards the whole file: {"enabled":false,"x":1} leaves
  // auto-update on. The check also means that as_bool below cannot throw.
  for (const auto& member : *o) {
    if (!member.value().is_bool()) return;
  }
  bool on = true;
  if (const json::value* v = o->if_contains("enabled")) on = v->as_bool();
  d_.updates->auto_update_enabled().store(on);
  logging::Info(logging::kCatAPI, kAutoUpdateComponent,
                on ? "Auto-Update ist aktiviert (aus Einstellungen geladen)"
                   : "Auto-Update ist deaktiviert (aus Einstellungen geladen)");
}

void AutoUpdate::SetEnabled(bool on) {
  // The switch in memory takes effect first and does not depend on the write. If the write fails,
  // the choice holds for this process, and the next LoadSetting goes by whatever the file then
  // contains.
  if (d_.updates != nullptr) d_.updates->auto_update_enabled().store(on);
  const std::string text = on ? R"({"enabled":true})" : R"({"enabled":false})";
  if (util::Result<> r =
          util::WriteFileAtomic(d_.data_dir + "/auto_update.json", text, util::kPublicFileMode);
      !r.ok()) {
    logging::Warn(logging::kCatAPI, kAutoUpdateComponent,
                  "auto_update.json schreiben fehlgeschlagen: %v", r.error());
  }
  logging::Info(logging::kCatAPI, kAutoUpdateComponent, "Auto-Update %s",
                on ? "aktiviert" : "deaktiviert");
}

// --- Trigger and governance wait.

void AutoUpdate::Trigger(const core::UpdateProposal& p) {
  {
    // The lock is held just for this check, because Spawn takes mu_ again further down. Spawn
    // repeats the check, so a Close in between still starts nothing.
    util::MutexLock l(&mu_);
    if (closed_) return;
  }
  if (!enabled() || d_.updates == nullptr || d_.updates->updater() == nullptr) return;
  const std::string& v = p.version;
  // Equal and older versions stop here, which makes repeated triggers for an installed version
  // harmless.
  if (!config::IsNewerVersion(v, d_.version)) {
    logging::Debug(logging::kCatSystem, kAutoUpdateComponent,
                   "Auto-Update: v%s uebersprungen (aktuelle Version v%s ist bereits aktuell)", v,
                   d_.version);
    return;
  }
  if (p.is_hard_fork) {
    {
      // One wait per version: the watchdog and every peer's copy trigger again, and each
      // wait would otherwise start its own cascade at lock-in.
      util::MutexLock l(&mu_);
      if (!governance_waits_.insert(v).second) return;
    }
    logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                  "Governance-Update: v%s (Hard Fork) — warte auf Netzwerk-Signaling (%d Bloecke, "
                  "%d%% Zustimmung)",
                  v, core::kSignalingPeriod, core::kApprovalThresholdPercent);
    // The job takes its own copy of the proposal, since the caller's reference may be gone by the
    // time it runs.
    Spawn(
        [self = shared_from_this(), p](std::stop_token stop) { self->WaitForGovernance(p, stop); },
        "update-governance-wait");
    return;
  }
  logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                "Auto-Update: v%s erkannt — Kaskadiertes Rolling Update wird geplant", v);
  // Repeated triggers are not filtered here as they are for hard forks; ExecuteCascade turns the
  // extra ones away at its guard.
  Spawn([self = shared_from_this(), p](std::stop_token stop) { self->ExecuteCascade(p, stop); },
        "update-cascade");
}

// Looks at the proposal store once per tick until the update is locked in, the proposal is gone,
// this node is up to date, the time is over or a stop comes. It installs nothing itself: at
// lock-in it starts the cascade as a separate task.
void AutoUpdate::WaitForGovernance(const core::UpdateProposal& p, std::stop_token stop) {
  const std::string& v = p.version;
  // Takes the version out of governance_waits_ on every return, so a later Trigger can wait for it
  // again. Without this, a wait that ran out would block that version for the life of the object.
  // The raw pointer is good because the job that runs this holds a shared_ptr.
  struct Done {
    AutoUpdate* self;
    std::string version;
    ~Done() {
      util::MutexLock l(&self->mu_);
      self->governance_waits_.erase(version);
    }
  } done{this, v};
  const util::MonoTime start = clock_->MonotonicNow();
  const util::MonoTime deadline = start + kGovernanceWait;
  for (int64_t tick = 1;; ++tick) {
    // Ticks are counted from the start, not from the end of the last pass, so the time spent in a
    // pass does not add up: tick 3 is due at start plus three periods.
    if (!clock_->SleepUntil(start + tick * kGovernanceTick, stop)) return;
    // The comparison is strict, so a tick that falls exactly on the deadline still gets its look
    // at the store.
    if (clock_->MonotonicNow() > deadline) {
      logging::Warn(logging::kCatSystem, kAutoUpdateComponent,
                    "Governance-Update v%s: Signaling-Phase abgelaufen (kein Quorum in %.0f "
                    "Stunden)",
                    v, std::chrono::duration<double>(kGovernanceWait).count() / 3600);
      return;
    }
    core::UpdateManager* store = d_.updates ? &d_.updates->proposals() : nullptr;
    if (store == nullptr || !store->HasActiveProposal()) {
      logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                    "Governance-Update v%s: Proposal nicht mehr aktiv — abgebrochen", v);
      return;
    }
    if (!config::IsNewerVersion(v, d_.version)) {
      logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                    "Governance-Update v%s: lokal bereits aktuell — kein Update noetig", v);
      return;
    }
    const json::object info = store->GetInfo();
    const json::object* signaling = nullptr;
    // The signaling object may be absent or of another type; the wait goes on without it and loses
    // only the numbers in its messages. The pointer refers into info, which lives until the end of
    // this pass.
    if (const json::value* s = info.if_contains("signaling"); s && s->is_object()) {
      signaling = &s->as_object();
    }
    if (store->IsUpdateLockedIn()) {
      // The percentage is for display. Lock-in has been decided by the store, so a missing figure
      // shows as 0 and does not hold the update back.
      int64_t percent = 0;
      if (signaling != nullptr) {
        if (const json::value* a = signaling->if_contains("approval_percent");
            a && a->is_number()) {
          percent = a->to_number<int64_t>();
        }
      }
      logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                    "Governance-Update v%s: LOCKED IN (%d%% Zustimmung) — starte kaskadiertes "
                    "Update",
                    v, percent);
      if (d_.notifications != nullptr) {
        d_.notifications->AddLocal("critical", "system", "Governance-Update genehmigt",
                                   util::Format("Version %s wurde vom Netzwerk genehmigt (%d%% "
                                                "Validator-Signaling). Kaskadiertes Update wird "
                                                "gestartet.",
                                                v, percent),
                                   "", d_.version);
      }
      Progress("governance_locked", v, "Governance-Update genehmigt (v" + v + ")",
               util::Format("Das Netzwerk hat mindestens %d%% Validator-Signaling erreicht. Es "
                            "startet jetzt das kaskadierte Rolling-Update — der Fortschritt "
                            "erscheint im Vollbild-Overlay.",
                            percent));
      Spawn([self = shared_from_this(), p](std::stop_token s) { self->ExecuteCascade(p, s); },
            "update-cascade");
      return;
    }
    // Ticks count from 1, so the state is logged at ticks 10, 20 and so on, which keeps a long
    // wait from filling the log.
    if (tick % 10 == 0 && signaling != nullptr) {
      const auto member = [signaling](const char* k) {
        const json::value* x = signaling->if_contains(k);
        return x != nullptr && x->is_number() ? x->to_number<int64_t>() : int64_t{0};
      };
      logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                    "Governance-Update v%s: Signaling laeuft — %v/%v Bloecke, %v%% Zustimmung "
                    "(Ziel: %d%%)",
                    v, member("signal_count"), member("total_blocks"), member("approval_percent"),
                    core::kApprovalThresholdPercent);
    }
  }
}

// --- The cascade.

void AutoUpdate::ExecuteCascade(const core::UpdateProposal& p, std::stop_token stop) {
  if (d_.updates == nullptr) return;
  const std::string& v = p.version;
  std::atomic<int32_t>& flag = d_.updates->update_in_progress();
  std::atomic<int64_t>& started_at = d_.updates->update_started_at();
  int32_t idle = 0;
  // The exchange from 0 to 1 lets one of several simultaneous triggers through. The others go on
  // to the age check.
  if (!flag.compare_exchange_strong(idle, 1)) {
    const int64_t since = started_at.load();
    const int64_t now = clock_->UnixSeconds();
    // A start of 0 or less means that the holder has set the flag but not yet its start, or is
    // just releasing the guard. Either way the guard is in use and must not be taken as stuck.
    if (since <= 0 || now - since <= std::chrono::seconds(kStuckCascade).count()) {
      logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                    "Kaskadiertes Auto-Update: Bereits aktiv -> ignoriere neuen Trigger");
      return;
    }
    // Rounded to whole minutes for the log: 5500 s, about 91.7 minutes, shows as 92.
    const auto elapsed =
        std::chrono::round<std::chrono::minutes>(std::chrono::seconds(now - since));
    logging::Warn(logging::kCatSystem, kAutoUpdateComponent,
                  "Auto-Update Watchdog: Update haengt seit %v — force-reset und Neustart",
                  std::chrono::duration_cast<util::Nanos>(elapsed));
    // The stuck cascade may have returned since the exchange failed and set the flag to 0, so it
    // is set again and not assumed.
    flag.store(1);
  }
  const int64_t mine = clock_->UnixSeconds();
  // The new start makes this cascade the owner. A stuck one that returns later finds a foreign
  // value and leaves the guard alone.
  started_at.store(mine);
  // Created after the guard is won, so the return above for an ignored trigger cannot release
  // another cascade's guard. From here on each return releases it.
  GuardRelease release(d_.updates, mine);

  Progress("cascade_start", v, "Automatisches Update v" + v,
           "Das Netzwerk hat eine neuere Zovuduv-Version freigegeben.\n\nAlle Knoten laden und "
           "pruefen die Binary sofort parallel. Nur der kurze Dienst-Neustart wird danach "
           "gestaffelt.\n\nDieses Overlay zeigt jeden Schritt — bitte den Browser-Tab nicht "
           "schliessen.");
  // The binary is fetched before any staggered wait, so nodes download in parallel and take turns
  // only for the installation and restart. Without a binary there is no reason to wait, and the
  // cascade ends.
  if (!PrepareBinary(p, "Parallel-Prepare", stop)) return;

  // No value means that this node is not a seed and follows them. Positions count from 0; the
  // texts that show "n of m" add 1.
  const std::optional<int> position = config::GetSeedPosition();
  const int seeds = static_cast<int>(config::SeedHosts().size());
  const std::vector<std::string> seed_bases = config::SeedHTTPBases();
  std::string label;
  std::chrono::seconds jitter;
  if (position) {
    // From 0 to 9 s for a seed and from 0 to 19 s for a follower, so that nodes triggered at the
    // same moment do not act in step.
    jitter = std::chrono::seconds(Random(10));
    logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                  "Kaskadiertes Update: Seed-Position %d/%d — Initial-Jitter %v", *position + 1,
                  seeds, util::Nanos(jitter));
    Progress("seed_delay", v,
             util::Format("Seed-Peer %d/%d — gestaffeltes Update", *position + 1, seeds),
             util::Format("Seed-Peers aktualisieren gestaffelt — jeder wartet bis der vorherige "
                          "Seed zurueck ist.\n\nPosition %d von %d: Jitter %v...",
                          *position + 1, seeds, util::Nanos(jitter)));
    label = util::Format("Seed[%d]", *position);
  } else {
    jitter = std::chrono::seconds(Random(20));
    logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                  "Kaskadiertes Update: Nicht-Seed-Node — Jitter %v, dann warte auf Seed-Peers",
                  util::Nanos(jitter));
    Progress("follower_delay", v, "Warte auf Seed-Peers",
             util::Format("Seed-Peers (%d Stueck) aktualisieren zuerst.\n\nDieser Knoten wartet "
                          "bis mindestens ein Seed v%s meldet (Jitter %v).",
                          seeds, v, util::Nanos(jitter)));
    label = "Follower";
  }
  if (!clock_->SleepFor(jitter, stop)) return;

  if (!position) {
    const util::MonoTime deadline = clock_->MonotonicNow() + kFollowerWait;
    logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                  "Kaskadiertes Update Follower: warte bis ein Seed v%s meldet (max %v, %d Seeds)",
                  v, util::Nanos(kFollowerWait), static_cast<int>(seed_bases.size()));
    Progress("follower_wait_seed", v, "Warte auf aktualisierten Seed",
             util::Format("Pruefe alle %v ob ein Seed bereits v%s hat.\nMaximal %v.",
                          util::Nanos(kPeerPoll), v, util::Nanos(kFollowerWait)));
    bool found = false;
    // One seed that reports the version is enough, and the order of the list decides who is asked
    // first. The pause is skipped after a hit, and a stop during it ends the cascade.
    while (!found && clock_->MonotonicNow() < deadline) {
      for (const std::string& base : seed_bases) {
        if (CheckPeerVersion(base, v, stop)) {
          logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                        "Kaskadiertes Update Follower: Seed %s meldet v%s — eigenes Update startet",
                        base, v);
          found = true;
          break;
        }
      }
      if (!found && !clock_->SleepFor(kPeerPoll, stop)) return;
    }
    // A timeout does not cancel the update: the follower goes on without a seed to lean on, and
    // the quorum check in ExecutePhase still applies.
    if (!found) {
      logging::Warn(
          logging::kCatSystem, kAutoUpdateComponent,
          "Kaskadiertes Update Follower: kein Seed meldet v%s nach %v — versuche trotzdem", v,
          util::Nanos(kFollowerWait));
    }
  } else if (const int s = *position; s >= 1) {
    const std::string base = config::GetSeedHTTPBase(s - 1);
    if (!base.empty()) {
      const util::MonoTime deadline = clock_->MonotonicNow() + kSeedWait;
      logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                    "Kaskadiertes Update Seed[%d]: warte bis Seed[%d] (%s) v%s meldet (max %v)", s,
                    s - 1, base, v, util::Nanos(kSeedWait));
      // The log lines count seeds from 0, this text from 1. With s = 2 of 3 seeds it says that
      // seed 3 waits for seed 2, and the title reads 2/3.
      Progress("seed_wait_prev", v, util::Format("Warte auf Seed %d/%d", s, seeds),
               util::Format("Seed[%d] wartet bis Seed[%d] mit v%s zurueck ist.\nMaximal %v.", s + 1,
                            s, v, util::Nanos(kSeedWait)));
      while (true) {
        if (CheckPeerVersion(base, v, stop)) {
          logging::Info(
              logging::kCatSystem, kAutoUpdateComponent,
              "Kaskadiertes Update Seed[%d]: Seed[%d] meldet v%s — eigenes Update startet", s,
              s - 1, v);
          break;
        }
        // Tested after the query, so the predecessor is asked at least once and once more when the
        // time is up. Going on after the timeout keeps a seed that is down from blocking all those
        // behind it.
        if (clock_->MonotonicNow() >= deadline) {
          logging::Warn(logging::kCatSystem, kAutoUpdateComponent,
                        "Kaskadiertes Update Seed[%d]: Seed[%d] Timeout nach %v — fahre trotzdem "
                        "fort",
                        s, s - 1, util::Nanos(kSeedWait));
          break;
        }
        if (!clock_->SleepFor(kPeerPoll, stop)) return;
      }
    }
  }
  Progress("phase_begin", v, "Update auf v" + v + " — laeuft (" + label + ")",
           "Binary ist lokal vorbereitet. Starte Quorum-Pruefung und gestaffelte Installation.");
  ExecutePhase(p, label + "-Phase", stop);
}

// Returns true once the updater holds the binary of this version, downloading it if need be. The
// proposal's own source comes first, then each discovery base in turn until one succeeds. A binary
// that is ready returns at once, without events, so the call can be repeated cheaply.
bool AutoUpdate::PrepareBinary(const core::UpdateProposal& p, std::string_view label,
                               std::stop_token stop) {
  std::shared_ptr<node::Updater> u = d_.updates ? d_.updates->updater() : nullptr;
  if (u == nullptr) return false;
  const std::string& v = p.version;
  if (u->IsReadyForVersion(v)) return true;
  logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                "Auto-Update %s: Starte Parallel-Download von v%s", label, v);
  Progress("prepare_download", v, "Update vorbereiten v" + v,
           "Die neue Binary wird sofort geladen und kryptographisch geprüft. Der eigentliche "
           "Neustart folgt erst nach der Staffelung.");
  if (util::Result<> r = u->DownloadAndVerify(p); !r.ok()) {
    logging::Warn(logging::kCatSystem, kAutoUpdateComponent,
                  "Auto-Update %s Download fehlgeschlagen (%v) — Fallback auf Direct-Sync von "
                  "Seed-Nodes",
                  label, r.error());
    Progress("download_retry", v, "Download — alternative Quelle",
             "Haupt-Download fehlgeschlagen; versuche direkten Abgleich von Seed-Knoten.");
    bool ok = false;
    for (const std::string& base : config::PeerDiscoveryHTTPBases()) {
      // A stop leaves without the "failed" event, because the sources have not all been tried.
      if (stop.stop_requested()) return false;
      // The Updater takes the hash from the active verified proposal and refuses any other.
      if (util::Result<> d = u->DownloadDirect(base, v); d.ok()) {
        logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                      "Auto-Update %s: Direct-Sync von %s erfolgreich", label, base);
        ok = true;
        break;
      } else {
        logging::Warn(logging::kCatSystem, kAutoUpdateComponent,
                      "Auto-Update %s: Direct-Sync von %s fehlgeschlagen: %v", label, base,
                      d.error());
      }
    }
    if (!ok) {
      logging::Error(logging::kCatSystem, kAutoUpdateComponent,
                     "Auto-Update %s: Alle Download-Quellen fehlgeschlagen — Update abgebrochen",
                     label);
      Progress("failed", v, "Download fehlgeschlagen",
               "Die neue Binary konnte aus keiner Quelle verifiziert geladen werden. Bitte Logs "
               "prüfen; das Dashboard bleibt nutzbar.");
      return false;
    }
  }
  Progress("ready", v, "Binary vorbereitet",
           "Version v" + v +
               " wurde heruntergeladen und verifiziert. Der Knoten wartet jetzt auf sein sicheres "
               "Neustart-Fenster.");
  return true;
}

// Runs the part that affects the running node, in a fixed order: pause, quorum, install, tell the
// peers, restart. d_.updates must not be null here; ExecuteCascade has checked it.
void AutoUpdate::ExecutePhase(const core::UpdateProposal& p, const std::string& label,
                              std::stop_token stop) {
  const std::string& v = p.version;
  if (!config::IsNewerVersion(v, d_.version)) {
    logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                  "Auto-Update %s: v%s abgebrochen — aktuelle Version v%s ist bereits aktuell",
                  label, v, d_.version);
    Progress("cancelled", v, "Bereits auf dem Stand v" + d_.version,
             "Die lokale Software ist bereits aktuell — es war kein weiteres Update nötig.");
    return;
  }
  logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                "Auto-Update %s: Sende ValidatorPause-TXs vor Download (fruehzeitig aus "
                "Leader-Pool)",
                label);
  Progress("pause_sending", v, "Validator-Pause wird gesendet",
           "Lokale Nodes tragen sich aus dem Leader-Pool aus, bevor die neue Binary geladen "
           "wird.\n\nDas Netzwerk laeuft weiter — andere Validatoren uebernehmen die Runden.");
  // Sent before the quorum loop, so the other validators can take over the rounds while this node
  // is still waiting.
  if (d_.pause_validators) d_.pause_validators();
  Progress("quorum_check", v, "Netzwerk-Prüfung (v" + v + ")",
           "Stelle sicher, dass genügend Validatoren online sind — Konsensus und Chain müssen "
           "stabil sein, bevor automatisch eine neue Binary geladen wird.\n\n" +
               util::Format("Mindestanzahl: %d aktive Validatoren.", kUpdateQuorum));
  for (int check = 1;; ++check) {
    // Without a counting function the count is 0, so the quorum is not met and the phase ends
    // after the last check.
    const int count = d_.active_validators ? d_.active_validators() : 0;
    if (count >= kUpdateQuorum) {
      logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                    "Auto-Update %s: Quorum OK (%d Validatoren online >= %d minimum)", label, count,
                    kUpdateQuorum);
      break;
    }
    // The last failed check returns without another pause: with a limit of 3 there would be three
    // checks and two pauses.
    if (check == kQuorumChecks) {
      logging::Warn(logging::kCatSystem, kAutoUpdateComponent,
                    "Auto-Update %s: ABGEBROCHEN — nur %d Validatoren online (brauche %d)", label,
                    count, kUpdateQuorum);
      Progress("failed", v, "Update abgebrochen (Quorum)",
               util::Format("Nicht genügend aktive Validatoren (%d von mindestens %d). Die Chain "
                            "bleibt unverändert; ein erneuter Versuch erfolgt später automatisch.",
                            count, kUpdateQuorum));
      return;
    }
    logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                  "Auto-Update %s: Warte auf Quorum (%d/%d Validatoren, Versuch %d/%d)", label,
                  count, kUpdateQuorum, check, kQuorumChecks);
    // The 30 seconds are written out in the text and not taken from kQuorumRetry, so the two have
    // to be changed together.
    Progress("quorum_wait", v, "Warte auf genügend Validatoren",
             util::Format("Aktuell %d aktive Validatoren; benötigt mindestens %d.\n\nDie "
                          "Blockchain läuft weiter — erneuter Versuch in 30 Sekunden (%d/%d).",
                          count, kUpdateQuorum, check, kQuorumChecks));
    if (!clock_->SleepFor(kQuorumRetry, stop)) return;
  }
  std::shared_ptr<node::Updater> u = d_.updates->updater();
  if (u == nullptr) return;
  // Readiness is asked again because the quorum wait can be long and WatchdogTick may have called
  // Reset on the updater meanwhile. In the usual case the binary from the start of the cascade is
  // still there.
  if (!u->IsReadyForVersion(v) && !PrepareBinary(p, label, stop)) return;
  logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                "Auto-Update %s: v%s heruntergeladen und verifiziert, installiere...", label, v);
  Progress("install", v, "Installation v" + v,
           "Binary ist verifiziert. Die neue Version wird eingespielt — danach folgt ein kurzer "
           "Prozess-Neustart.\n\nNach dem Neustart bringt der Knoten die Chain automatisch auf "
           "den aktuellen Stand des Netzwerks.");
  util::Result<std::string> path = u->ApplyUpdate();
  if (!path.ok()) {
    logging::Error(logging::kCatSystem, kAutoUpdateComponent,
                   "Auto-Update %s Apply fehlgeschlagen: %v", label, path.error());
    Progress("failed", v, "Installation fehlgeschlagen",
             "Die Binary konnte nicht eingespielt werden: " + path.error().message());
    return;
  }
  logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                "Auto-Update %s: v%s installiert (%s), Neustart...", label, v, *path);
  // Peers are told before the restart, since afterwards this process may no longer be there to
  // send. It also comes after ApplyUpdate, so a failed installation announces nothing.
  if (d_.send_trigger) d_.send_trigger(v);
  logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                "Auto-Update: Update-Trigger an Peers gesendet VOR Restart (%s)", label);
  Progress("restart_pending", v, "Update — Dienst-Neustart",
           "Update eingespielt. Der Zovuduv-Dienst wird jetzt sauber beendet und neu "
           "gestartet.\n\nDas Dashboard pollt jetzt automatisch /api/version und lädt die Seite "
           "neu, sobald der Server wieder erreichbar ist (in der Regel unter einer Minute; bei "
           "langsamer Maschine länger).");
  if (d_.restart) d_.restart(util::Format("Kaskadiertes Auto-Update %s auf v%s", label, v));
}

// True if the node reports the wanted version or a newer one: for 1.2.0 an answer of 1.3.0 counts
// too, so a seed that has already moved on does not keep the others waiting. An unreachable node
// or an unreadable answer counts as not yet updated.
bool AutoUpdate::CheckPeerVersion(const std::string& base, const std::string& version,
                                  std::stop_token stop) {
  httpclient::Request req;
  req.url = TrimSlash(base) + "/api/version";
  req.timeout = kPeerVersionTimeout;
  req.max_body = kVersionAnswerLimit;
  req.cancel = stop;
  util::Result<httpclient::Response> res = Fetch(req);
  if (!res.ok()) return false;
  // Whatever the status: a node that answers its version has that version running.
  const std::string reported = VersionOf(res->body);
  if (reported.empty()) return false;
  return reported == version || config::IsNewerVersion(reported, version);
}

// --- Periodic check and watchdog.

std::vector<std::string> AutoUpdate::DiscoveryBases() const {
  return config::PeerDiscoveryHTTPBases();
}

// Asks the discovery bases in order and acts on the first one with a verified proposal newer than
// this build; the rest are not asked. An unusable answer just moves on to the next base.
void AutoUpdate::PeriodicCheckOnce(std::stop_token stop) {
  if (NoBuildVersion(d_.version) || d_.updates == nullptr) return;
  core::UpdateManager& store = d_.updates->proposals();
  for (const std::string& base : DiscoveryBases()) {
    if (stop.stop_requested()) return;
    httpclient::Request req;
    req.url = base + "/api/update/latest-proposal";
    req.timeout = kPeriodicTimeout;
    // The answer comes from another node, so its size is bounded before it is parsed.
    req.max_body = kLatestProposalAnswerLimit;
    req.cancel = stop;
    util::Result<httpclient::Response> res = Fetch(req);
    if (!res.ok()) continue;
    util::Result<json::object> o = util::json::ParseObject(res->body);
    if (!o.ok()) continue;
    const json::value* has = o->if_contains("has_proposal");
    const json::value* proposal = o->if_contains("proposal");
    if (has == nullptr || !has->is_bool() || !has->as_bool() || proposal == nullptr ||
        !proposal->is_object()) {
      continue;
    }
    util::Result<core::UpdateProposal> p = core::ProposalFromJson(json::serialize(*proposal));
    // The proposal is checked against the founder held by the local store before it is submitted,
    // saved or triggered. The peer that delivers it is just a carrier.
    if (!p.ok() || !p->Verify(store.founder()).ok()) continue;
    if (!config::IsNewerVersion(p->version, d_.version)) continue;
    logging::Info(logging::kCatSystem, kAutoUpdateComponent,
                  "Neuere Version v%s bei Peer %s (Proposal) — starte Auto-Update", p->version,
                  base);
    // Submitted before Trigger, because the governance wait and the direct download both rely on
    // the store's active proposal. A refused submission is only logged, and the steps below still
    // run.
    if (util::Result<> r = store.SubmitProposal(*p); !r.ok()) {
      logging::Debug(logging::kCatSystem, kAutoUpdateComponent, "Proposal-Submit: %v", r.error());
    }
    store.SaveProposal(d_.updates->data_dir());
    Trigger(*p);
    return;
  }
}

int AutoUpdate::watchdog_count() const {
  util::MutexLock l(&mu_);
  return watchdog_count_;
}

// Retries an update that is pending but not installed. Decisions and the count are made under mu_,
// while logging, the updater and Spawn come after the block, as Spawn takes mu_ itself.
void AutoUpdate::WatchdogTick() {
  if (d_.updates == nullptr) return;
  int attempt = 0;
  std::string pending;
  {
    util::MutexLock l(&mu_);
    if (!enabled()) {
      // Switching off starts the count anew, as does having nothing pending, so it covers only an
      // unbroken row of ticks with a pending update.
      watchdog_count_ = 0;
      return;
    }
    if (NoBuildVersion(d_.version)) return;
    pending = d_.updates->proposals().GetActiveVersion();
    if (pending.empty() || !config::IsNewerVersion(pending, d_.version)) {
      watchdog_count_ = 0;
      return;
    }
    attempt = ++watchdog_count_;
    // With a limit of N, ticks 1 to N retry and tick N + 1 only logs. The count is then 0 again,
    // so the tick after that counts as attempt 1.
    if (attempt > kWatchdogAttempts) {
      watchdog_count_ = 0;
    }
  }
  if (attempt > kWatchdogAttempts) {
    logging::Warn(logging::kCatSystem, kAutoUpdateComponent,
                  "Update-Watchdog: v%s seit %d Versuchen nicht installiert — gebe auf (manuelles "
                  "Update noetig)",
                  pending, kWatchdogAttempts);
    return;
  }
  logging::Warn(logging::kCatSystem, kAutoUpdateComponent,
                "Update-Watchdog: v%s verfuegbar, aber v%s laeuft noch (Update aktiv: %v, Versuch "
                "%d/%d) — erzwinge Retry",
                pending, d_.version, d_.updates->update_in_progress().load() == 1, attempt,
                kWatchdogAttempts);
  if (std::shared_ptr<node::Updater> u = d_.updates->updater()) u->Reset();
  if (std::optional<core::UpdateProposal> p = d_.updates->proposals().GetActiveProposal()) {
    // Goes through Trigger like a new proposal, so its filters hold here too: a hard fork already
    // being waited for is not doubled, and a running cascade keeps the guard unless it counts as
    // stuck.
    Spawn([self = shared_from_this(), p = *p](std::stop_token) { self->Trigger(p); },
          "update-watchdog-retry");
  }
}

// Starts both loops under one lock, so Close comes before both or after both. Each loop holds a
// shared_ptr and so keeps the object alive until its stop token ends it.
void AutoUpdate::StartLoops() {
  util::MutexLock l(&mu_);
  if (closed_) return;
  d_.tasks->StartLoop(
      [self = shared_from_this()](std::stop_token stop) {
        util::Clock* c = self->clock_;
        if (!c->SleepFor(kPeriodicFirst, stop)) return;
        self->PeriodicCheckOnce(stop);
        // Ticks that fall due while a pass runs collapse into one.
        util::MonoTime next = c->MonotonicNow() + kPeriodicEvery;
        while (c->SleepUntil(next, stop)) {
          self->PeriodicCheckOnce(stop);
          while (next <= c->MonotonicNow()) next += kPeriodicEvery;
        }
      },
      0, "periodic-update-check");
  d_.tasks->StartLoop(
      [self = shared_from_this()](std::stop_token stop) {
        util::Clock* c = self->clock_;
        // The watchdog's times are measured from the start of the loop. Its first tick comes one
        // full kWatchdogEvery after kWatchdogFirst, as the first wait itself runs no tick.
        const util::MonoTime start = c->MonotonicNow();
        if (!c->SleepUntil(start + kWatchdogFirst, stop)) return;
        util::MonoTime next = start + kWatchdogFirst + kWatchdogEvery;
        while (c->SleepUntil(next, stop)) {
          self->WatchdogTick();
          while (next <= c->MonotonicNow()) next += kWatchdogEvery;
        }
      },
      0, "update-watchdog");
}

// Returns the highest version that the bases report, or an empty text if none answers usably.
// Answers of 1.2.0, 1.4.0 and 1.3.0 give 1.4.0. The versions are unverified reports, good as a
// hint but not as a reason to install. A stop returns the best found so far.
std::string AutoUpdate::NetworkHintVersion(const std::vector<std::string>& bases,
                                           std::stop_token stop) {
  std::string best;
  for (const std::string& base : bases) {
    if (stop.stop_requested()) break;
    httpclient::Request req;
    // The base is used as it is, without TrimSlash, so it should come without a trailing slash.
    req.url = base + "/api/version";
    req.timeout = kPeerVersionTimeout;
    req.max_body = kVersionAnswerLimit;
    req.cancel = stop;
    util::Result<httpclient::Response> res = Fetch(req);
    if (!res.ok()) continue;
    const std::string v = VersionOf(res->body);
    if (!v.empty() && (best.empty() || config::IsNewerVersion(v, best))) best = v;
  }
  return best;
}

}  // namespace zovuduv::api
