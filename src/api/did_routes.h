// The identity routes (/api/did/*): publishing and attesting identities ("ZideIDs") with a local
// node's wallet, reading them, logging in by signed challenge, opening a dashboard session by
// identity, and moving a lost identity to a new key through its guardians.
//
//   RegisterDIDRoutes(&router, {wallets, &wallet_lock, &sessions, clock});
//
// The building routes (update, attest, recovery) sign through WalletService::SubmitLedgerTx and
// answer "pending"; the registry changes only when a block carrying the transaction is applied.
// The reads answer from the local chain with the greatest height.
//
// Login challenges: a challenge is a random 32-byte nonce with an expiry 120 s ahead and the
// relying party's audience, kept in memory only (at most kMaxDIDChallenges open). It can be
// signed any number of times by the identity's own node, and verified once: the verify takes it
// out whatever the outcome, so a signature is never accepted twice and a wrong guess burns the
// challenge. A signature counts only under the identity's on-chain key. Expired challenges are
// pruned when the next challenge is issued, 60 s after their expiry.
//
// Passwords are hashed only by the wallet lock (outside its lock, under the process-wide
// derivation limit); nothing here logs or keeps a password, key or signature.
//
// Thread-safety: the handlers run on any request thread at the same time. The challenge map has
// its own mutex, held for a prune-and-insert, a lookup or a lookup-and-remove, never while a
// chain, node, wallet or the wallet lock is called. `deps` interfaces are not owned and must
// outlive the routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "api/router.h"
#include "api/wallet_send.h"
#include "util/clock.h"

namespace zovuduv::api {

class Sessions;
class WalletLock;

inline constexpr size_t kMaxDIDChallenges = 2048;
inline constexpr int64_t kDIDChallengeTTLSec = 120;
// How long past its expiry a challenge still answers "Challenge abgelaufen".
inline constexpr int64_t kDIDChallengePruneAfterSec = 60;
inline constexpr std::string_view kDIDDashboardAudience = "zovuduv-dashboard";

struct DIDRouteDeps {
  std::shared_ptr<WalletService> wallets;  // required; its manager may be null
  WalletLock* lock = nullptr;              // required
  Sessions* sessions = nullptr;            // required
  util::Clock* clock = nullptr;            // null: the process clock
};

// Registers the ten identity routes: 64 KiB bodies, 192 KiB for /api/did/recovery.
void RegisterDIDRoutes(Router* router, DIDRouteDeps deps);

}  // namespace zovuduv::api
