// Pool admission of a block builder. Both builders, the round leader's and the slot
// proposer's, take pool transactions only through here, so a block they build carries only
// what the chain will accept on top of the tip it was built on.
//
// Thread-safety: takes the chain's read lock for its reads and the pool's lock for removals;
// the pool may change meanwhile. Errors: none; every verdict is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/blockchain/blockchain.h"
#include "core/transaction/transaction.h"

namespace zovuduv::node {

// Where the verdicts go: the builder's log category and component.
struct AdmissionLog {
  std::string_view category;
  std::string component;
};

struct PoolAdmission {
  std::vector<core::Transaction> accepted;  // in block order, after the leading ones
  size_t removed = 0;                       // taken out of the pool for good
};

// Examines `pending` (the pool's order) for the block at `height` stamped `block_time` on
// `chain`'s tip, whose first transactions are `leading` (the coinbases). Each candidate passes
// the per-kind rules against working balances, then the chain's validation after everything
// admitted before it. One that can never fit (already processed, too old, refused by the
// chain) leaves the pool with a WARN naming it; one that may fit later (short of funds, a per-
// block limit, stamped ahead of the block) stays there. Nothing is removed for an accepted one.
// `pending` comes from the pool, which admits only transactions that pass Verify: signatures
// are not checked again here (the chain checks them when it takes the block).
PoolAdmission AdmitPoolTransactions(core::Blockchain& chain, const AdmissionLog& log,
                                    std::span<const core::Transaction> leading,
                                    std::span<const core::Transaction> pending, uint64_t height,
                                    int64_t block_time);

}  // namespace zovuduv::node
