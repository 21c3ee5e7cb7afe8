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
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/router.h"
#include "api/wallet_send.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::api {

class Sessions;
class WalletLock;

inline constexpr size_t kMaxDIDChallenges = 2048;
// Open challenges one outside client (its address, an IPv6 one by its /64) may hold; its
// oldest makes room for a new one. Loopback clients share the table's bound only.
inline constexpr size_t kMaxDIDChallengesPerClient = 8;
inline constexpr int64_t kDIDChallengeTTLSec = 120;
// How long past its expiry a challenge still answers "Challenge abgelaufen".
inline constexpr int64_t kDIDChallengePruneAfterSec = 60;
inline constexpr std::string_view kDIDDashboardAudience = "zovuduv-dashboard";

// The open login challenges by nonce, with who asked for each. Entries are never changed once
// stored. Thread-safe.
class DIDChallengeTable {
 public:
  struct Entry {
    int64_t expires = 0;  // Unix seconds
    std::string audience;
  };

  // Prunes what expired more than kDIDChallengePruneAfterSec ago, then stores `entry` for
  // `client` (ClientKey of the remote address; empty or `loopback`: no share of its own). A
  // client at kMaxDIDChallengesPerClient loses its oldest first. In a full table the oldest
  // challenge of the client holding the most goes, unless that is the asking client itself:
  // then false (nothing stored), so no crowd of addresses can keep a newcomer out.
  bool Insert(const std::string& nonce, Entry entry, int64_t now, const std::string& client,
              bool loopback) ZV_EXCLUDES(mu_);
  std::optional<Entry> Find(const std::string& nonce) const ZV_EXCLUDES(mu_);
  // Looks up and removes in one hold, so one challenge is verified at most once.
  std::optional<Entry> Take(const std::string& nonce) ZV_EXCLUDES(mu_);
  size_t size() const ZV_EXCLUDES(mu_);

 private:
  struct Stored {
    Entry entry;
    std::string client;
  };
  void EraseLocked(std::map<std::string, Stored, std::less<>>::iterator it) ZV_REQUIRES(mu_);

  mutable util::Mutex mu_;
  std::map<std::string, Stored, std::less<>> open_ ZV_GUARDED_BY(mu_);
  // Each client's nonces, oldest first.
  std::map<std::string, std::deque<std::string>, std::less<>> by_client_ ZV_GUARDED_BY(mu_);
};

struct DIDRouteDeps {
  std::shared_ptr<WalletService> wallets;  // required; its manager may be null
  WalletLock* lock = nullptr;              // required
  Sessions* sessions = nullptr;            // required
  util::Clock* clock = nullptr;            // null: the process clock
};

// Registers the ten identity routes: 64 KiB bodies, 192 KiB for /api/did/recovery.
void RegisterDIDRoutes(Router* router, DIDRouteDeps deps);

}  // namespace zovuduv::api
