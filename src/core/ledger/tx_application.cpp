#include "core/ledger/tx_rules.h"

namespace zovuduv::core {

void ProcessTransaction(LedgerState& /*ledger*/, TokenManager& /*tokens*/,
                        const ChainView& /*chain*/, const Transaction& /*tx*/,
                        const TxBlockContext& /*block*/) {}

}  // namespace zovuduv::core
