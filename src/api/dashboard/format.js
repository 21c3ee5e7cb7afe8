// Values as a user reads them: German labels for the keys the routes answer, German numbers,
// durations in words, local times. Every panel that shows a route's object goes through here,
// so no raw key or raw value reaches the page.
"use strict";

var FIELD_LABELS = {
  // discovery, reliability, watchdog
  alive_txs: "Alive-Transaktionen", attestations: "Attestierungen", ampel: "Ampel",
  avg_latency_ms: "Durchschn. Latenz", max_latency_ms: "Max. Latenz", latency_ms: "Latenz",
  peers: "Peers", peer_count: "Peers", connected: "Verbunden", connected_peers: "Verbundene Peers",
  validators: "Validatoren", validator_count: "Validatoren", total: "Gesamt", status: "Status",
  healthy: "Gesund", is_healthy: "Gesund", state: "Zustand", mode: "Modus", enabled: "Aktiv",
  active: "Aktiv", fork_detected: "Fork erkannt", local_height: "Lokale Hoehe",
  network_height: "Netzwerk-Hoehe", height: "Hoehe", chain_height: "Chain-Hoehe",
  best_height: "Beste Hoehe", last_check: "Letzte Pruefung", last_checked: "Letzte Pruefung",
  last_seen: "Zuletzt gesehen", last_block_time: "Letzter Block", last_block: "Letzter Block",
  last_block_height: "Letzter Block", missed_slots: "Verpasste Slots", missed: "Verpasst",
  proposals: "Vorschlaege", proposal_cooldown: "Vorschlags-Pause", cooldown: "Pause",
  uptime: "Laufzeit", uptime_seconds: "Laufzeit", interval: "Intervall", interval_ms: "Intervall",
  timeout: "Zeitlimit", timeout_ms: "Zeitlimit", reason: "Grund", message: "Meldung",
  score: "Wert", reliability: "Zuverlaessigkeit", success_rate: "Erfolgsquote", rate: "Quote",
  failures: "Fehlschlaege", failed: "Fehlgeschlagen", successes: "Erfolge", errors: "Fehler",
  count: "Anzahl", size: "Groesse", version: "Version", node: "Node", name: "Name",
  node_name: "Node", role: "Rolle", address: "Adresse", addrs: "Adressen", id: "Peer-ID",
  seeds: "Seeds", seed_healthy: "Seed gesund", online: "Online", offline_since: "Offline seit",
  mesh_interval_ms: "Mesh-Intervall", subnets: "Subnetze", discovered: "Entdeckt",
  known_peers: "Bekannte Peers", dialed: "Gewaehlt", dial_failures: "Verbindungsfehler",
  rounds: "Runden", round: "Runde", slot: "Slot", epoch: "Epoche", leader: "Leader",
  stalled: "Blockiert", stall_seconds: "Blockiert seit", last_progress: "Letzter Fortschritt",
  restarts: "Neustarts", recoveries: "Reparaturen", warnings: "Warnungen",
  // credit
  age_score: "Alter", uptime_score: "Verfuegbarkeit", activity_score: "Aktivitaet",
  stake_score: "Einsatz", reliability_score: "Zuverlaessigkeit", history_score: "Verlauf",
  penalty_score: "Strafen", tx_score: "Transaktionen", balance_score: "Guthaben",
  balance_score: "Guthaben", bond_score: "Bonds", career_score: "Laufbahn", did_score: "ZideID",
  discipline_penalty: "Disziplin-Abzug", discipline_score: "Disziplin", mining_score: "Mining",
  name_score: "Name", token_score: "Tokens", validator_zide_score: "Validator-ZIDE",
  zide_bonus: "ZIDE-Bonus", zide_score: "ZIDE", slash_penalty: "Slashing-Abzug",
  elevated_penalty: "Erhoehter Abzug", high_penalty: "Hoher Abzug", capped_score: "Gedeckelter Wert",
  raw_score: "Wert", pool_score: "Pool-Wert", successful_mine_bonus: "Bonus fuer Bloecke",
  // info page
  go_version: "Laufzeit-Version", build_time: "Gebaut", git_commit: "Commit", os: "System",
  arch: "Architektur", cpus: "Prozessoren", num_cpu: "Prozessoren", pid: "Prozess-ID",
  data_dir: "Datenordner", start_time: "Gestartet", started_at: "Gestartet",
  network_mode: "Netzwerk-Modus", api_port: "API-Port", p2p_port: "P2P-Port",
  node_count: "Nodes", max_nodes: "Max. Nodes", light_mode: "Light-Modus",
  block_time: "Blockzeit", slot_duration: "Slot-Dauer", genesis_time: "Genesis",
  chain_id: "Chain-ID", network: "Netzwerk", memory_mb: "Speicher", heap_mb: "Speicher",
  goroutines: "Tasks", tasks: "Tasks", disk_free_gb: "Freier Speicherplatz",
  homepage_registry_peers: "Peers aus der Registry", known_peer_candidates: "Bekannte Peer-Kandidaten",
  local_p2p_addrs: "Eigene P2P-Adressen", manual_connect_api: "Manuelle Verbindung (Route)",
  manual_connect_payload: "Manuelle Verbindung (Felder)", peer_addr: "Peer-Adresse",
  next_action: "Naechster Schritt", next_retry: "Naechster Versuch", last_error: "Letzter Fehler",
  ramp_up_percent: "Anlaufphase: Anteil", total_decay_percent: "Abnahme gesamt",
  blocks_mined: "Bloecke erzeugt", blocks_validated: "Bloecke validiert", avg_ping_rtt_ms: "Durchschn. Ping",
  demotion_count: "Herabstufungen", hash_rate: "Hash-Rate", total_reward: "Belohnung gesamt",
  validated_count: "Validiert", mining_stats: "Mining", pool_score_breakdown: "Score-Anteile",
  // chain statistics (info page)
  difficulty: "Schwierigkeit", genesis_time: "Genesis", chain_age_seconds: "Alter der Chain",
  total_mined_zide: "Insgesamt gemint", total_mined_zivi: "Insgesamt gemint (Zivi)",
  current_reward_zide: "Aktuelle Belohnung", current_reward_zivi: "Aktuelle Belohnung (Zivi)",
  initial_reward_zide: "Anfangsbelohnung", tail_emission_zide: "Tail-Emission",
  min_tail_emission_zide: "Min. Tail-Emission", miner_reward_percent: "Anteil Miner",
  validator_reward_percent: "Anteil Validatoren", ramp_up_active: "Anlaufphase aktiv",
  ramp_up_blocks_remaining: "Bloecke bis Ende der Anlaufphase",
  decay_percent_per_year: "Abnahme pro Jahr", current_year: "Aktuelles Jahr",
  years_until_tail: "Jahre bis Tail-Emission", theoretical_max_supply_zide: "Theoretische Max.-Menge",
  circulating_supply_zide: "Umlaufmenge", total_burned_zide: "Insgesamt verbrannt",
  total_burned_zivi: "Insgesamt verbrannt (Zivi)", supply_mined_percent: "Anteil gemint",
  burn_rate_per_block_zivi: "Verbrannt pro Block (Zivi)", burn_rate_per_block_zide: "Verbrannt pro Block",
  net_emission_per_block: "Netto-Emission pro Block", avg_fees_per_block_zivi: "Durchschn. Gebuehr pro Block (Zivi)",
  adaptive_reward_zide: "Adaptive Belohnung", avg_block_time_seconds: "Durchschn. Blockzeit",
  avg_mine_time_seconds: "Durchschn. Erzeugungszeit", blocks_per_hour: "Bloecke pro Stunde",
  blocks_per_day: "Bloecke pro Tag", block_interval_seconds: "Block-Intervall",
  total_transactions: "Transaktionen gesamt", coinbase_count: "Coinbase-Transaktionen",
  transfer_count: "Ueberweisungen", total_wallets: "Wallets gesamt", active_wallets: "Aktive Wallets",
  blocks_per_year: "Bloecke pro Jahr", zivi_per_zide: "Zivi pro ZIDE", min_fee_zivi: "Mindestgebuehr (Zivi)",
};

// English state words the routes answer, as the page says them.
var STATE_WORDS = {
  pending: "ausstehend", done: "erledigt", failed: "fehlgeschlagen", success: "erfolgreich",
  ok: "OK", error: "Fehler", healthy: "gesund", unhealthy: "gestoert", degraded: "eingeschraenkt",
  active: "aktiv", inactive: "inaktiv", idle: "bereit", running: "laeuft", stopped: "gestoppt",
  syncing: "synchronisiert", synced: "synchron", unknown: "unbekannt", online: "online",
  offline: "offline", connected: "verbunden", disconnected: "getrennt", confirmed: "bestaetigt",
  rejected: "abgelehnt", expired: "abgelaufen", none: "keine", warning: "Warnung",
  critical: "kritisch", green: "gruen", yellow: "gelb", red: "rot", true: "ja", false: "nein",
  enabled: "aktiv", disabled: "aus", stalled: "blockiert", paused: "pausiert",
};

function germanNumber(n, digits) {
  var x = Number(n);
  if (!isFinite(x)) return "–";
  return x.toLocaleString("de-DE", { maximumFractionDigits: digits == null ? 2 : digits });
}

// A duration in seconds as people write it: "8 min 51 s", "2 h 05 min", "3 d 4 h", "350 ms".
function formatDurationSeconds(sec) {
  var s = Number(sec);
  if (!isFinite(s)) return "–";
  var neg = s < 0;
  s = Math.abs(s);
  var out;
  if (s === 0) out = "0 s";
  else if (s < 1) out = Math.round(s * 1000) + " ms";
  else if (s < 60) out = germanNumber(s, s < 10 ? 1 : 0) + " s";
  else {
    var t = Math.floor(s);
    var d = Math.floor(t / 86400), h = Math.floor((t % 86400) / 3600);
    var m = Math.floor((t % 3600) / 60), r = t % 60;
    if (d > 0) out = d + " d" + (h ? " " + h + " h" : "");
    else if (h > 0) out = h + " h" + (m ? " " + m + " min" : "");
    else out = m + " min" + (r ? " " + r + " s" : "");
  }
  return (neg ? "−" : "") + out;
}

// A duration text in the runtime's form ("8m51.024066296s", "1h2m3s", "350ms", "2.5µs"), in
// seconds; null when the text is none.
function parseDurationText(text) {
  var m = /^(-?)((?:\d+(?:\.\d+)?(?:h|m|s|ms|us|µs|ns))+)$/.exec(String(text).trim());
  if (!m) return null;
  var unit = { h: 3600, m: 60, s: 1, ms: 1e-3, us: 1e-6, "µs": 1e-6, ns: 1e-9 };
  var total = 0;
  m[2].replace(/(\d+(?:\.\d+)?)(ms|us|µs|ns|h|m|s)/g, function (_, n, u) {
    total += Number(n) * unit[u];
    return "";
  });
  return m[1] ? -total : total;
}

function formatLocalTime(unixSeconds) {
  var s = Number(unixSeconds);
  if (!isFinite(s) || s <= 0) return "–";
  if (s > 1e14) s = s / 1e9;  // nanoseconds
  else if (s > 1e11) s = s / 1000;  // milliseconds
  return new Date(s * 1000).toLocaleString("de-DE");
}

// The German label of a key; an unknown key reads as words, first letter capital.
function fieldLabel(key) {
  var k = String(key);
  if (FIELD_LABELS[k]) return FIELD_LABELS[k];
  var words = k.replace(/_(ms|ns|sec|secs|seconds|s)$/, "").replace(/_/g, " ").trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

function stateWord(v) {
  var w = STATE_WORDS[String(v).toLowerCase()];
  return w !== undefined ? w : String(v);
}

// One value under its key as text. Units come from the key's ending; durations in the
// runtime's text form are rewritten; objects are summarised by their labelled values.
function fieldText(key, v) {
  var k = String(key || "");
  if (v === undefined || v === null || v === "") return "–";
  if (typeof v === "boolean") return v ? "ja" : "nein";
  if (typeof v === "number") {
    if (/_ns$/.test(k) || k === "proposal_cooldown" || k === "cooldown") {
      return formatDurationSeconds(v / 1e9);
    }
    if (/(_ms|latency)$/.test(k) || /_ms_/.test(k)) return formatDurationSeconds(v / 1000);
    if (/(_sec|_secs|_seconds|_s|uptime|duration|_age)$/.test(k)) return formatDurationSeconds(v);
    if (/(_at|_time|_since|_until|^timestamp|^last_seen|^last_check)$/.test(k) && v > 1e9) {
      return formatLocalTime(v);
    }
    if (/_zide$/.test(k)) return formatZide(v);
    if (/_zivi$/.test(k)) return germanNumber(v, 0) + " Zivi";
    if (/_percent(_per_year)?$/.test(k)) return germanNumber(v, 2) + " %";
    if (k === "current_year" || k === "zivi_per_zide" || /_blocks?_remaining$/.test(k)) return germanNumber(v, 0);
    if (/(success_rate|_ratio|^rate)$/.test(k) && v <= 1) {
      return germanNumber(v * 100, 1) + " %";
    }
    if (/(percent|_pct)$/.test(k)) return germanNumber(v, 1) + " %";
    return germanNumber(v);
  }
  if (typeof v === "string") {
    var d = parseDurationText(v);
    if (d !== null) return formatDurationSeconds(d);
    if (/(_at|_time|_since|^timestamp)$/.test(k) && /^\d{4}-\d\d-\d\dT/.test(v)) {
      var t = Date.parse(v);
      if (isFinite(t)) return new Date(t).toLocaleString("de-DE");
    }
    var w = stateWord(v);
    // A code of the node's ("sync_ready") reads as words.
    if (w === v && /^[a-z][a-z0-9]*(_[a-z0-9]+)+$/.test(v)) w = v.replace(/_/g, " ");
    return w;
  }
  if (Array.isArray(v)) {
    if (!v.length) return "keine";
    if (v.every(function (x) { return typeof x !== "object" || x === null; })) {
      return v.slice(0, 8).map(function (x) { return fieldText(k, x); }).join(", ") +
        (v.length > 8 ? " … (" + v.length + ")" : "");
    }
    return v.length + " Eintraege";
  }
  var parts = [];
  Object.keys(v).slice(0, 6).forEach(function (sub) {
    var x = v[sub];
    parts.push(fieldLabel(sub) + " " + (typeof x === "object" && x !== null ? "…" : fieldText(sub, x)));
  });
  return parts.join(" · ") || "–";
}

// Rows for every field of `d` into `box`; nested objects become an indented group of their own.
function appendFieldRows(box, d, depth) {
  Object.keys(d).forEach(function (k) {
    var v = d[k];
    if (v && typeof v === "object" && !Array.isArray(v) && (depth || 0) < 2 && Object.keys(v).length) {
      var group = el("div", "kv-group");
      group.appendChild(el("div", "kv-group-title", fieldLabel(k)));
      appendFieldRows(group, v, (depth || 0) + 1);
      box.appendChild(group);
      return;
    }
    box.appendChild(kvRow(fieldLabel(k), fieldText(k, v), k));
  });
}
