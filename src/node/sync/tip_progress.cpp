/*
 * Turns a plain bundle of readings into the progress record and its JSON text, and decides when an
 * automatic state rebuild may start. BuildTipSyncProgress applies the display rules, takes the
 * phase text from PhaseHintDE and repeats some results in the nested chain_visual.
 * EncodeTipSyncProgress then writes that record without judging it again, so a rule belongs in the
 * builder and an omission in the encoder. AutoHealDue stands apart from both. The current time
 * arrives as an argument, which lets a caller fix it.
 */
#include "node/sync/tip_progress.h"

#include <algorithm>

#include "util/format.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::node {

// fill_active only matters in phase 4. A phase above 4 gets the neutral last text instead of an
// error, so 7 gives "Synchronisation…".
std::string PhaseHintDE(uint32_t phase, bool fill_active) {
  switch (phase) {
    case 0:
      return "Startpipeline wird gleich gestartet oder wartet auf freien Sync-Slot.";
    case 1:
      return "Schritt 1/4: Netzhöhe wird bei gesunden Seeds und frischen Peers erfragt und mit "
             "sync_reference.log abgeglichen.";
    case 2:
      return "Schritt 2/4: Snapshot und aktuelle Blöcke werden von Seeds geladen (Tip-Sync).";
    case 3:
      return "Schritt 3/4: Kurze Prüfung, ob das Netz weitergezogen ist — ggf. Nachladen.";
    case 4:
      if (fill_active) {
        return "Schritt 4/4: Normalbetrieb — historische Blöcke werden bei Bedarf im Hintergrund "
               "nachgezogen (History Fill).";
      }
      return "Schritt 4/4: Synchronisations-Startpipeline abgeschlossen — Mining ist freigegeben.";
    default:
      return "Synchronisation…";
  }
}

TipSyncProgress BuildTipSyncProgress(const TipProgressInputs& in) {
  TipSyncProgress p;
  p.state_divergence_count = in.state_divergence_count;
  // The limit is inclusive: 10 blocks behind still counts as synced, 11 does not. A caller may
  // leave blocks_behind at 0 when the node is not operational or a download runs, because those
  // terms already make the result false.
  p.tip_synced = in.operational && !in.http_sync_running &&
                 in.blocks_behind <= kTipSyncedMaxBehind && !in.participation_blocked;
  // Copied only during a run, so leftovers of an earlier one stay hidden. Otherwise the fields
  // keep their empty or zero defaults, which the encoder leaves out.
  if (in.http_sync_running) {
    p.tip_sync_phase = in.overlay.phase;
    p.tip_sync_detail = in.overlay.detail;
    p.tip_sync_local = in.overlay.local_height;
    p.tip_sync_target = in.overlay.target_height;
    p.tip_sync_blocks_loaded = in.overlay.loaded;
    p.tip_sync_bps = in.overlay.blocks_per_second;
  }
  p.history_complete = in.history_complete;
  // Completeness wins over a running flag that is still set.
  p.history_fill_active = in.history_running && !in.history_complete;
  if (p.history_fill_active) {
    // The fill works towards the lowest stored block, so that height is the upper end of the
    // range. 0 stands for "no edge known" and covers both an empty store and a lowest block of 0;
    // the fill's own target then takes over below.
    uint64_t to = in.lowest_stored && *in.lowest_stored > 0 ? *in.lowest_stored : 0;
    const uint64_t from = in.fill_cursor;
    p.history_fill_detail_de = in.fill_detail;
    p.history_fill_log = in.fill_log;
    // A zero time means no batch yet; the text stays empty and its key is left out.
    if (in.fill_last_batch != util::WallTime{})
      p.last_fill_batch = util::FormatRFC3339Nano(util::ToLocal(in.fill_last_batch));
    p.fill_blocks_per_sec = in.fill_blocks_per_sec;
    p.history_fill_paused_no_archive = in.fill_paused;
    p.history_fill_retry_at_height = in.fill_retry_at;
    if (to == 0) to = in.fill_target;
    p.history_fill_from = from;
    p.history_fill_to = to;
    if (to != 0) {
      // The cursor's share of the upper end: 300 of 600 gives 0.5. A cursor above the end, such as
      // 700 of 600, reports 0 rather than more than the whole.
      p.history_fill_progress =
          from > to ? 0
                    : std::min(1.0, static_cast<double>(from) /
                                        static_cast<double>(std::max<uint64_t>(1, to)));
    }
  }
  // Set after the fill branch because a complete history never enters it: progress is 1 while from
  // and to stay 0.
  if (p.history_complete) p.history_fill_progress = 1;

  // A zero time means no heal has happened. The window is exclusive, so a heal exactly 10 minutes
  // old is no longer shown.
  if (in.last_auto_heal != util::WallTime{} && in.now - in.last_auto_heal < kAutoHealShown) {
    const util::Nanos age = in.now - in.last_auto_heal;
    p.auto_heal_triggered = true;
    p.auto_heal_age_sec = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    // The cast cuts off the rest: 90 s is 1 minute, and 9 min 59 s is 9.
    const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(age).count();
    if (minutes == 0) {
      p.auto_heal_detail_de = "Auto-Heal wurde gerade eben ausgelöst.";
    } else if (minutes == 1) {
      p.auto_heal_detail_de = "Auto-Heal wurde vor 1 Minute ausgelöst.";
    } else {
      p.auto_heal_detail_de = util::Format("Auto-Heal wurde vor %d Minuten ausgelöst.", minutes);
    }
  }
  p.sync_bootstrap_phase = in.bootstrap_phase;
  p.sync_bootstrap_operational = in.operational;

  ChainSyncVisual& v = p.chain_visual;
  v.local_tip = in.local_tip;
  // With no network height known, the node's own height stands in, so the picture does not show a
  // network at 0.
  v.network_estimate = in.network_tip != 0 ? in.network_tip : in.local_tip;
  // 0 can mean an empty store or one that reaches down to block 0.
  v.lowest_stored = in.lowest_stored.value_or(0);
  v.bootstrap_phase = in.bootstrap_phase;
  v.bootstrap_operational = in.operational;
  v.http_sync_active = in.http_sync_running;
  v.catch_up_active = in.catch_up_mode;
  // Needs history_fill_active as worked out above, not the raw running flag.
  v.phase_hint_de = PhaseHintDE(in.bootstrap_phase, p.history_fill_active);
  v.http_progress_unix_ms = in.http_progress_unix_ms;
  v.history_fill_active = p.history_fill_active;
  v.history_complete = p.history_complete;

  // The order sets the priority: a running repair hides both the missing tip and the last failure.
  // With none of the three the hint stays empty and is not encoded.
  if (in.ordered_resync_running) {
    p.repair_hint_de =
        in.ordered_resync_target != 0
            ? util::Format("Ketten-Reparatur läuft (HTTP): grob Block #%d, Ziel-Tip ~#%d.",
                           in.ordered_resync_current, in.ordered_resync_target)
            : "Ketten-Reparatur läuft (HTTP-Download und Abgleich) …";
  } else if (in.tip_missing) {
    p.repair_hint_de =
        "Lokale Kette inkonsistent (Höhe bekannt, Spitzenblock fehlt im RAM). Der Node startet "
        "Reparaturversuche per HTTP — bitte einige Minuten warten.";
    if (!in.recent_resync_fail.empty())
      p.repair_hint_de += " Letzter Versuch: " + in.recent_resync_fail;
  } else {
    p.repair_hint_de = in.recent_resync_fail;
  }
  p.chain_storage_health = in.storage;
  return p;
}

std::string EncodeTipSyncProgress(const TipSyncProgress& p) {
  std::string out;
  util::json::Writer w(&out);
  // Skips key and value together, so an empty text never leaves a key without a value.
  auto str = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  w.BeginObject();
  w.Key("tip_synced");
  w.Bool(p.tip_synced);
  str("tip_sync_phase", p.tip_sync_phase);
  str("tip_sync_detail", p.tip_sync_detail);
  // In this group 0 means unset, whereas the history_fill_from, history_fill_to and
  // history_fill_progress fields below are written even at 0.
  if (p.tip_sync_local != 0) {
    w.Key("tip_sync_local");
    w.Uint(p.tip_sync_local);
  }
  if (p.tip_sync_target != 0) {
    w.Key("tip_sync_target");
    w.Uint(p.tip_sync_target);
  }
  if (p.tip_sync_blocks_loaded != 0) {
    w.Key("tip_sync_blocks_loaded");
    w.Int(p.tip_sync_blocks_loaded);
  }
  if (p.tip_sync_bps != 0) {
    w.Key("tip_sync_bps");
    w.Double(p.tip_sync_bps);
  }
  w.Key("history_fill_active");
  w.Bool(p.history_fill_active);
  w.Key("history_fill_from");
  w.Uint(p.history_fill_from);
  w.Key("history_fill_to");
  w.Uint(p.history_fill_to);
  w.Key("history_fill_progress");
  w.Double(p.history_fill_progress);
  w.Key("history_complete");
  w.Bool(p.history_complete);
  str("last_fill_batch", p.last_fill_batch);
  w.Key("fill_blocks_per_sec");
  w.Double(p.fill_blocks_per_sec);
  str("history_fill_detail_de", p.history_fill_detail_de);
  if (!p.history_fill_log.empty()) {
    w.Key("history_fill_log");
    w.StringList(p.history_fill_log);
  }
  if (p.history_fill_paused_no_archive) {
    w.Key("history_fill_paused_no_archive");
    w.Bool(true);
  }
  if (p.history_fill_retry_at_height != 0) {
    w.Key("history_fill_retry_at_height");
    w.Uint(p.history_fill_retry_at_height);
  }
  w.Key("state_divergence_count");
  w.Uint(p.state_divergence_count);
  w.Key("auto_heal_triggered");
  w.Bool(p.auto_heal_triggered);
  // A heal less than a second old has age 0, so this key can be missing while auto_heal_triggered
  // is true.
  if (p.auto_heal_age_sec != 0) {
    w.Key("auto_heal_age_sec");
    w.Int(p.auto_heal_age_sec);
  }
  str("auto_heal_detail_de", p.auto_heal_detail_de);
  w.Key("sync_bootstrap_phase");
  w.Uint(p.sync_bootstrap_phase);
  w.Key("sync_bootstrap_operational");
  w.Bool(p.sync_bootstrap_operational);
  const ChainSyncVisual& v = p.chain_visual;
  w.Key("chain_visual");
  w.BeginObject();
  w.Key("local_tip");
  w.Uint(v.local_tip);
  w.Key("network_estimate");
  w.Uint(v.network_estimate);
  w.Key("lowest_stored");
  w.Uint(v.lowest_stored);
  w.Key("bootstrap_phase");
  w.Uint(v.bootstrap_phase);
  w.Key("bootstrap_operational");
  w.Bool(v.bootstrap_operational);
  w.Key("http_sync_active");
  w.Bool(v.http_sync_active);
  w.Key("catch_up_active");
  w.Bool(v.catch_up_active);
  w.Key("phase_hint_de");
  w.String(v.phase_hint_de);
  w.Key("http_progress_unix_ms");
  w.Int(v.http_progress_unix_ms);
  w.Key("history_fill_active");
  w.Bool(v.history_fill_active);
  w.Key("history_complete");
  w.Bool(v.history_complete);
  w.EndObject();
  str("repair_hint_de", p.repair_hint_de);
  if (p.chain_storage_health) {
    w.Key("chain_storage_health");
    core::WriteStorageQuickHealthJson(*p.chain_storage_health, &w);
  }
  w.EndObject();
  return out;
}

bool AutoHealDue(uint64_t post_rebuild, bool verified_from_genesis, util::WallTime last,
                 util::WallTime now) {
  // Strictly above the threshold: 20 divergences do not heal, 21 do.
  if (post_rebuild <= kAutoHealThreshold) return false;
  const util::Nanos cooldown =
      verified_from_genesis ? kAutoHealCooldownVerified : kAutoHealCooldown;
  // The cooldown is inclusive, so an unverified chain is due again at exactly 5 minutes and a
  // verified one at exactly an hour.
  return last == util::WallTime{} || now - last >= cooldown;
}

}  // namespace zovuduv::node
