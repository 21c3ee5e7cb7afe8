#include "core/ledger/tx_rules.h"

namespace zovuduv::core {

util::Result<> ValidateTransactions(const LedgerState& /*ledger*/, const TokenManager& /*tokens*/,
                                    const ChainView& /*chain*/, const Block& /*block*/) {
  return util::Ok();
}

}  // namespace zovuduv::core
