/*
 * Burns and records validator penalties on a LedgerState, with the balance, pause and address
 * lookups beside them. A peer report runs the full path: it is checked, added to the aggregator
 * and tested for a quorum, and only a burn that took something is recorded and returned as a slash
 * transaction. ProcessSlash covers just the recording half, so applying such a transaction burns
 * nothing a second time. Both burn functions cut bonds through the bond manager and raise the same
 * burned total.
 */
#include "core/ledger/ledger_state.h"

#include <algorithm>

#include "config/emission.h"
#include "util/console.h"

namespace zovuduv::core {

uint64_t LedgerState::BalanceOf(std::string_view address) const {
  const auto it = balances.find(address);
  return it == balances.end() ? 0 : it->second;
}

uint64_t ExecuteEquivocationSlash(LedgerState& state, std::string_view offender, uint64_t height) {
  uint64_t total = state.bond_mgr.SlashUpTo(offender, kEquivocationSlashZivi, height);
  // With 30,000,000 taken from bonds, the balance owes at most the other 20,000,000. The test also
  // keeps the unsigned subtraction below from wrapping.
  if (total < kEquivocationSlashZivi) {
    // Uses find rather than operator[], so an offender without a balance entry gets no zero entry.
    if (const auto it = state.balances.find(offender); it != state.balances.end()) {
      const uint64_t take = std::min(kEquivocationSlashZivi - total, it->second);
      it->second -= take;
      total += take;
    }
  }
  state.total_burned += total;
  return total;
}

uint64_t ExecuteSlash(LedgerState& state, std::string_view candidate, int64_t percent,
                      uint64_t block_index) {
  const BondSlash s = state.bond_mgr.SlashByPercent(candidate, percent, block_index);
  if (!s.cut) return 0;
  state.total_burned += s.burned;
  util::ConsolePrintf("[SLASH] %d ZIVI (%.2f ZIDE) von %s geburned (%d%% von %d ZIVI gebondet)\n",
                      s.burned, static_cast<double>(s.burned) / config::kZiviPerZide, candidate,
                      percent, s.bonded);
  return s.burned;
}

std::optional<Transaction> ProcessPeerReport(LedgerState& state, const Transaction& tx,
                                             uint64_t block_index) {
  if (tx.type != kTxPeerReport) return std::nullopt;
  const util::Result<PeerReportData> report = ParsePeerReportData(tx.data);
  if (!report.ok()) return std::nullopt;
  // Reports burn other people's bonds: a sender that did not sign counts for nothing.
  if (!tx.Verify().ok()) return std::nullopt;

  const std::string& target = tx.to;
  PeerReportAggregator& agg = state.peer_report_agg;
  // Added before the quorum check so that this report counts towards it; it stays stored when the
  // quorum is missed.
  agg.AddReport(target, report->category, tx.from, block_index);
  std::optional<std::vector<std::string>> reporters =
      agg.CheckSlashQuorum(target, report->category, block_index);
  if (!reporters) return std::nullopt;

  const int64_t percent = SlashPercent(report->category);
  const uint64_t amount = ExecuteSlash(state, target, percent, block_index);
  // Leaving before RecordSlash keeps a target without bonds free of a cooldown, with its reports
  // standing for a later attempt.
  if (amount == 0) return std::nullopt;

  SlashData record;
  record.reason = report->category;
  record.validator_name = report->target;
  record.validator_address = target;
  record.slash_percent = percent;
  record.slashed_amount = amount;
  // Counted before the next line moves the list away.
  record.reporter_count = static_cast<int64_t>(reporters->size());
  record.reporters = std::move(*reporters);
  record.block_height = block_index;
  agg.RecordSlash(target, block_index, record);
  return CreateSlashTX(target, amount, record, tx.timestamp);
}

void ProcessSlash(LedgerState& state, const Transaction& tx) {
  if (tx.type != kTxSlash) return;
  util::Result<SlashData> record = ParseSlashData(tx.data);
  if (!record.ok()) return;
  // Read out first: the call below moves the record, and the order in which its arguments are
  // evaluated is unspecified.
  const uint64_t height = record->block_height;
  state.peer_report_agg.RecordSlash(tx.to, height, std::move(*record));
}

std::string ResolveMinerAddressForNodeName(const LedgerState& state, const ChainView& chain,
                                           std::string_view node_name) {
  if (node_name.empty()) return {};
  if (std::string miner = chain.MinerAddress(node_name); !miner.empty()) return miner;
  if (std::string registered = state.peer_registry.FindAddressByNodeName(node_name);
      !registered.empty()) {
    return registered;
  }
  // Ordered by address: the first match is the lowest.
  for (const auto& [address, record] : state.validator_alive_blocks) {
    if (record.node_name == node_name) return address;
  }
  return {};
}

util::Result<> ApplyValidatorPauseFromTx(LedgerState& state, const Transaction& tx,
                                         uint64_t block_index) {
  // The different argument order selects the overload on plain maps, so this does not call itself.
  return ApplyValidatorPauseFromTx(block_index, tx, &state.validator_pause_start,
                                   &state.validator_pause_end);
}

}  // namespace zovuduv::core
