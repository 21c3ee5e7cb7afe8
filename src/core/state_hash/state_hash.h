// The state hash: the fingerprint of the ledger state every node must agree on after each
// block (balances, nonces, the burned total, the reward pool, the active bonds and the token
// balances), carried by blocks and snapshots in their `state_hash` field.
//
// The digest is SHA-256 over the state text, one line per entry, each ending in "\n":
//   B:<address>:<balance>   every non-zero balance, addresses ascending
//   N:<address>:<nonce>     every non-zero nonce, addresses ascending
//   TB:<burned>             always
//   BODRR:<pool>            always
//   BOND:<tx hash>          every active bond, hashes ascending (duplicates kept)
//   T:<token>:<addr>:<bal>  every non-zero token balance, token ids then addresses ascending
// Ascending is the byte order of the raw strings. Everything else of the state (bond amounts,
// requests, allowances, names, identities, dead-man switches, the peer registry, liveness,
// scores, the validator state) is left out, so it can change without touching the hash.
//
// Thread-safety: pure functions of their inputs. The caller excludes writers of the plain
// ledger fields (the chain's lock); the bond and token managers are read under their own read
// locks, one after the other, never both at once. A large state is digested on a helper thread
// while the caller's thread walks the maps; it is joined before the call returns.
// Errors: none; hashing cannot fail.
#pragma once

#include <map>
#include <string>

#include "core/ledger/ledger_state.h"
#include "core/token/token.h"

namespace zovuduv::core {

// Token id -> holder -> amount, as the token manager and snapshots hold it.
using TokenBalanceTable = std::map<std::string, TokenAmounts, std::less<>>;

// The 64 lower-case hex digits of the state hash. `tokens` is null for a chain without a
// token manager, which then has no token section.
std::string ComputeStateHash(const LedgerState& state, const TokenManager* tokens);

// The same over a token balance table held outside a manager (a snapshot's); null: no token
// section.
std::string ComputeStateHash(const LedgerState& state, const TokenBalanceTable* token_balances);

}  // namespace zovuduv::core
