/*
 * Builds the parameter table of the metrics page: seven titled groups of rows, each with a key, a
 * German label, a value, an optional unit and a target text. Group turns a list of Row entries
 * into JSON, and ConsensusParamGroups calls it once per group in display order. Some values come
 * from the constants of the config, consensus, core and network headers, while others are literals
 * written in the table. A literal only describes a setting: changing it here changes what is shown
 * and nothing else. The one value that can differ between calls is the strike limit passed in.
 */
#include "node/ops/consensus_params.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "config/emission.h"
#include "consensus/engine.h"
#include "consensus/standing.h"
#include "core/ledger/tx_rules.h"
#include "core/validator_state/validator_pause.h"
#include "network/maintenance.h"
#include "node/manager/observability.h"
#include "node/manager/slot_constants.h"

namespace zovuduv::node {
namespace {

// Limits the round safety checks use before a demotion (they match the trend's yellow limits).
constexpr double kDemotionSafetyRetryQuoteRed = 35.0;
// Local to this file and read only by the last group below, so a new value here changes the table
// and not the behaviour of any check.
constexpr double kDemotionSafetyNoPeersRed = 8.0;

using Value = std::variant<int64_t, double>;

// One line of the table. The views do not own their text; the rows below use string literals,
// which live as long as the program. Text built at run time would have to outlive the call to
// Group.
struct Row {
  std::string_view key;
  std::string_view label;
  // Integer or floating point is kept apart up to the JSON value, so a count is not turned into a
  // fraction. The table writes int64_t{...} around its literals to name the alternative outright.
  Value value;
  // A row with std::nullopt gets no unit field at all, which differs from a field with an empty
  // string.
  std::optional<std::string_view> unit;
  std::string_view soll;
};

// An unsigned 64-bit value fits neither alternative of Value without narrowing, so unsigned
// constants are cast here first. The constants must lie within the int64_t range to keep their
// value.
int64_t I(uint64_t v) { return static_cast<int64_t>(v); }

// Rows are written in the order given, and the fields of a row in the order key, label, value,
// unit, soll. The result holds its own copies of the texts, so the row list may be a temporary, as
// it is in each call below.
boost::json::object Group(std::string_view title, const std::vector<Row>& rows) {
  boost::json::array out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    boost::json::object o;
    o["key"] = r.key;
    o["label"] = r.label;
    // get_if gives null when the row holds a double, so the else branch can call std::get without
    // a risk of throwing.
    if (const auto* i = std::get_if<int64_t>(&r.value)) {
      o["value"] = *i;
    } else {
      o["value"] = std::get<double>(r.value);
    }
    if (r.unit) o["unit"] = *r.unit;
    o["soll"] = r.soll;
    out.push_back(std::move(o));
  }
  boost::json::object g;
  g["title"] = title;
  g["rows"] = std::move(out);
  return g;
}

}  // namespace

// The argument goes unchanged into the on_chain_max_strikes row, with no check against the 10-30
// range named in that row's text. The table is built anew on each call and keeps no state between
// calls, so concurrent calls do not affect each other.
boost::json::array ConsensusParamGroups(int64_t on_chain_max_strikes) {
  // The cast drops any fraction of a second: a slot of 2500 ms would be shown as 2.
  const int64_t slot_sec = std::chrono::duration_cast<std::chrono::seconds>(kSlotLength).count();
  // The reward row shows this same whole-number quotient. A change of either constant that moves
  // it away from 5 stops the build, so the displayed reward cannot change unnoticed.
  static_assert(config::kFullRewardZivi / config::kZiviPerZide == 5);
  boost::json::array groups;
  // Interval and production timeout both come from slot_sec, so they move together when
  // kSlotLength changes. The grace and retry delays next to them are literals in milliseconds and
  // stay as they are.
  groups.push_back(Group(
      "Block & Timing",
      {
          {"block_interval_sec", "Block-Intervall (Ziel)", slot_sec, "s",
           "Soll: stabiles Netz-Taktintervall (alle Nodes gleich)"},
          {"block_production_timeout_sec", "Block-Produktions-Timeout", slot_sec, "s",
           "Soll: typisch = Blockintervall (Offline-Leader)"},
          {"tip_propagation_grace_ms", "Tip-Propagation-Grace", int64_t{2000}, "ms",
           "Soll: kurz; weniger False-Forks"},
          {"non_leader_retry_delay_ms", "Non-Leader-Retry-Delay", int64_t{1000}, "ms",
           "Soll: niedrig; schnellere Rotation"},
          {"max_consecutive_same_miner", "Max. gleicher Miner hintereinander", int64_t{1},
           std::nullopt, "Soll: Dezentralisierung / kein Dauer-Leader"},
          {"max_transactions_per_block", "Max. TX pro Block (ohne Coinbase)",
           I(core::kMaxTransactionsPerBlock), std::nullopt, "Soll: Blockgroesse / Mempool-Schutz"},
          {"block_reward_zide", "Block-Reward", I(config::kFullRewardZivi / config::kZiviPerZide),
           "ZIDE", "Soll: Emission laut Protokoll"},
      }));
  // The minimum appears twice, from kSlotMinValidators and from kMinRoundValidators. They are
  // separate constants, and the second row's text calls them identical, so a change to one needs
  // the other to follow. The peer minimum of 3 and the initial target of 5 also appear as literals
  // in the gauges and live figures of the overview.
  groups.push_back(Group(
      "Validator & Leader-Pool",
      {
          {"min_validators_consensus", "Min. Validatoren (Konsens / Leader-Pool)",
           I(kSlotMinValidators), std::nullopt, "Soll: Ist im Netz >= dieser Schwelle fuer Mining"},
          {"min_remote_peer_connections", "Min. P2P-Verbindungen (Summe Mining-Nodes)", int64_t{3},
           std::nullopt, "Soll: Peer-Summe >= Min. (Fork-Schutz)"},
          {"min_validators_legacy_alias", "Alias MinValidators (= Konsens)",
           I(consensus::kMinRoundValidators), std::nullopt,
           "Soll: identisch zu Min. Validatoren (Konsens)"},
          {"initial_validators", "Ziel Initial-Validators", int64_t{5}, std::nullopt,
           "Soll: Netzaufbauphase / angestrebte Poolgroesse"},
          {"max_validators_per_block", "Max. Validatoren pro Block",
           I(consensus::kMaxRoundValidators), std::nullopt,
           "Soll: Obergrenze Quorum / Blockheader"},
          {"validator_quorum_percent", "Quorum-Anteil (grosse Pools)", int64_t{67}, "%",
           "Soll: ~2/3-Logik bei grossen Pools"},
          {"validator_active_window_sec", "Validator-P2P-Aktiv-Fenster", int64_t{60}, "s",
           "Soll: frische Heartbeats zaehlen"},
          {"validator_alive_interval_sec", "ValidatorAlive-Intervall", int64_t{30}, "s",
           "Soll: regelmaessige Alive-TX"},
          {"validator_alive_max_block_age", "ValidatorAlive max. Block-Alter", int64_t{20},
           "Blocks", "Soll: keine veralteten Alive-Signale"},
          {"validator_alive_max_per_block", "ValidatorAlive max. pro Block", int64_t{10},
           std::nullopt, "Soll: Spam-Obergrenze"},
          {"leader_sync_ready_recent_mine_window", "Sync-Ready: Mine-Fenster (Blocks)", int64_t{20},
           std::nullopt, "Soll: nur sync-fertige Validatoren als Leader"},
          {"bootstrap_phase_blocks", "Bootstrap-Phase (Blocks)", I(kSlotBootstrapHeights),
           std::nullopt, "Soll: fruehe Chain bis zu dieser Hoehe"},
          {"proof_of_reliability_activation_height", "PoR-Aktivierung ab Hoehe", int64_t{0},
           std::nullopt, "Soll: Schalter historisch vs. PoR"},
          {"round_robin_activation_height", "Round-Robin ab Hoehe", int64_t{0}, std::nullopt,
           "Soll: kleine Pools fair rotieren"},
          {"strike_filter_activation_height", "Strike-Filter ab Hoehe", int64_t{0}, std::nullopt,
           "Soll: On-Chain-Strikes ab dieser Hoehe"},
          {"demotion_safety_min_validators", "Demotion-Safety (min. Pool)", int64_t{4},
           std::nullopt, "Soll: Demotion aus bei knappem Pool"},
      }));
  // The target row follows network::kPeerTarget, while the peer target statistics of the overview
  // compare with kMinTargetPeersSoll. The page shows both, so they should be changed together. The
  // maximum of 50 and the two intervals are literals.
  groups.push_back(Group(
      "P2P",
      {
          {"max_peers", "Max. Peers pro Node", int64_t{50}, std::nullopt,
           "Soll: harte Verbindungsobergrenze"},
          {"min_target_peers", "Ziel Mindest-Peers (Seek)", I(network::kPeerTarget), std::nullopt,
           "Soll: angestrebte Verbindungsqualitaet"},
          {"ping_interval_sec", "Ping-Intervall", int64_t{30}, "s", "Soll: Health-Check-Takt"},
          {"sync_interval_sec", "Sync-Intervall", int64_t{10}, "s", "Soll: Chain-Sync-Frequenz"},
      }));
  // All rows of this group are literals. The bulk limit of 5000 is repeated inside its target
  // text, so a new limit has to be written in both places.
  groups.push_back(Group("Sync & Catch-up",
                         {
                             {"catch_up_threshold", "Catch-up ab Luecke (Blocks)", int64_t{10},
                              std::nullopt, "Soll: IBD ab dieser Luecke"},
                             {"fast_sync_threshold", "HTTP-Fast-Sync ab Luecke", int64_t{50},
                              std::nullopt, "Soll: Bulk-Download ab grosser Luecke"},
                             {"fast_sync_bulk_batch_max", "HTTP-Fast-Sync Bulk max. / Request",
                              int64_t{5000}, std::nullopt, "Soll: <= API-Limit 5000"},
                             {"fast_sync_tail_threshold", "Tail: letzte N Blocks kleiner batchen",
                              int64_t{1000}, std::nullopt, "Soll: Bulk vs. genauer Tip"},
                             {"fast_sync_tail_batch_size", "Tail: max. Blocks / Request",
                              int64_t{100}, std::nullopt, "Soll: RAM vs. Stabilitaet am Tip"},
                             {"fast_sync_batch_size", "Fast-Sync Batch (Legacy-Anzeige)",
                              int64_t{500}, std::nullopt, "Soll: siehe Tail-Batch"},
                         }));
  // The wait of 38 s is described as at least the block interval plus a buffer, but it is a
  // literal and does not follow slot_sec: a longer slot needs a new number here. For
  // kMaxPreCommitStrikes the braces reject a constant that would be narrowed, whereas I() casts
  // without such a check.
  groups.push_back(Group(
      "PreCommit, Leader-Strikes & Pause",
      {
          {"pre_commit_grace_period_ms", "PreCommit-Grace", int64_t{4000}, "ms",
           "Soll: WAN-Jitter abdecken"},
          {"remote_phase2_max_wait_sec", "Remote Phase-2 Max-Wartezeit", int64_t{38}, "s",
           "Soll: >= Blockintervall + Puffer (kein Fork)"},
          {"max_leader_strikes", "Max. Leader-Strikes (lokal)", int64_t{8}, std::nullopt,
           "Soll: Offline-Leader aus Leader-Rotation"},
          {"pre_commit_strikes_max", "PreCommit-Strikes Max",
           int64_t{consensus::kMaxPreCommitStrikes}, std::nullopt, "Soll: Ghost-Leader aus Pool"},
          {"pre_commit_strikes_decay_after_sec", "PreCommit-Strike-Decay", int64_t{300}, "s",
           "Soll: Rehabilitation nach Ruhe"},
          {"validator_pause_max_duration_blocks", "Pause max. Dauer (Blocks)",
           I(core::kMaxPauseDurationBlocks), std::nullopt, "Soll: On-Chain-Pause-Limit"},
          {"validator_pause_update_blocks", "Pause vor Update (Blocks)", int64_t{10}, std::nullopt,
           "Soll: Update-Fenster"},
          {"validator_pause_wait_timeout_sec", "Pause-Warte-Timeout", int64_t{120}, "s",
           "Soll: max. Wartezeit Coordinator"},
          {"validator_pause_max_per_block", "Pause-TX max. pro Block", int64_t{8}, std::nullopt,
           "Soll: Spam-Schutz"},
      }));
  // Only the strike limit of this group is live. Its target text repeats the range 10-30, so that
  // text must change if the rule behind the passed value does.
  groups.push_back(
      Group("On-Chain-Strikes",
            {
                {"on_chain_strike_window", "Strike-Fenster (Blocks)", int64_t{200}, std::nullopt,
                 "Soll: ausreichend History"},
                // The limit falls from 30 to 10 as the pool grows.
                {"on_chain_max_strikes", "Max. Strikes (Ausschluss, dynamisch)",
                 on_chain_max_strikes, std::nullopt, "Skaliert mit Validator-Anzahl (10-30)"},
                {"on_chain_strike_decay_interval", "Strike-Decay (saubere Blocks)", int64_t{10},
                 std::nullopt, "Soll: Abbau bei gutem Verhalten"},
                {"on_chain_strike_attempt_window_sec", "Strike Attempt-Fenster", int64_t{3}, "s",
                 "Soll: mit consensus attemptWindow uebereinstimmen"},
                {"on_chain_strike_max_schedule_attempts", "Strike max. Schedule-Attempts",
                 int64_t{48}, std::nullopt, "Soll: DoS-Schutz"},
                {"re_entry_cooldown_blocks", "Re-Entry Cooldown (Blocks)", int64_t{20},
                 std::nullopt, "Soll: Ban-Cooldown vor Wiederaufnahme"},
            }));
  // The window and the green and yellow limits use the same constants as TrendReference in the
  // overview, so the table and the trend reference cannot drift apart. For the block rate a higher
  // value is better and the limits are minimums; for the retry and NO_PEERS shares a lower value
  // is better and they are maximums.
  groups.push_back(
      Group("Trend-Ampel (30 Min)",
            {
                {"round_trend_window_min", "Analysefenster", int64_t{kRoundTrendWindowMinutes},
                 "min", "Soll: gleiches Fenster wie Auswertung"},
                {"trend_block_rate_green_min", "Blockrate gruen ab", kBlockRateGreenMin, "blk/min",
                 "Soll: gruen wenn Ist >= Schwelle"},
                {"trend_block_rate_yellow_min", "Blockrate gelb ab", kBlockRateYellowMin, "blk/min",
                 "Soll: gelb zwischen gelb und gruen"},
                {"trend_retry_quote_green_max", "Retry-Quote gruen bis", kRetryQuoteGreenMax, "%",
                 "Soll: gruen wenn Ist <= Schwelle"},
                {"trend_retry_quote_yellow_max", "Retry-Quote gelb bis", kRetryQuoteYellowMax, "%",
                 "Soll: gelb bis zu dieser Quote"},
                {"trend_no_peers_share_green_max", "NO_PEERS-Anteil gruen bis",
                 kNoPeersShareGreenMax, "%", "Soll: wenig isolierte Runden"},
                {"trend_no_peers_share_yellow_max", "NO_PEERS-Anteil gelb bis",
                 kNoPeersShareYellowMax, "%", "Soll: Warnbereich-Obergrenze"},
                {"demotion_safety_retry_quote_red", "Demotion-Safety Retry rot ab",
                 kDemotionSafetyRetryQuoteRed, "%", "Soll: Netz instabil / Schutz aktiv"},
                {"demotion_safety_no_peers_red", "Demotion-Safety NO_PEERS rot ab",
                 kDemotionSafetyNoPeersRed, "%", "Soll: viele isolierte Runden"},
            }));
  return groups;
}

}  // namespace zovuduv::node
