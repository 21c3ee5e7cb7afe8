// Light wallets: wallets a full node keeps for remote users without a node of their own
// (/api/light/wallet-create, -send, -balance, -history).
//
//   auto lights = std::make_shared<LightWallets>(data_dir);
//   lights->Load();                                    // once at start
//   RegisterLightWalletRoutes(&router, {lights, manager, clock});
//
// A client creates a wallet with a secret token of its own choosing (at least 32 bytes) and
// later sends from it by presenting the address and the token. The node keeps the list in
// `light-wallets.json` (name, address and the SHA-256 of the token; 0600, since the hashes are
// secrets at rest) and each key in `light-wallets/<folder>/wallet.json`, encrypted under a key
// derived from the token (Argon2id, fresh salt), so the key file alone opens nothing. The token
// itself is never stored or logged. A wrong token and an unknown address get the same 401, and
// that answer is held back a moment so a guesser gains nothing from speed; the routes that
// derive keys count in the rate limiter's write class.
//
// Folders: the display name is kept as sent; the folder name replaces "/", "\", ".." and control
// characters by "_", is cut to 64 bytes on a UTF-8 boundary, and "" or "." become "_". Folders
// are created exclusively, so two wallets never share one and an existing key is never
// overwritten. A failed save of the list removes the new entry and its folder again.
//
// Bounds: at most kMaxLightWallets wallets (then 503, nothing written); names of at most
// kMaxLightNameBytes bytes.
//
// Thread-safety: all members may be called from any thread. One read-write lock guards the list; it
// is held for the bound check, the append with the list write that follows, and the lookups, never
// while a key is derived or a chain, pool or manager is called. The routes share ownership of
// the LightWallets; the manager and clock are not owned and must outlive the routes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::api {

inline constexpr std::string_view kLightWalletsFile = "light-wallets.json";
inline constexpr std::string_view kLightWalletsFolder = "light-wallets";
inline constexpr size_t kMaxLightWallets = 10'000;
inline constexpr size_t kMinWalletTokenBytes = 32;
inline constexpr size_t kMaxLightFolderBytes = 64;
inline constexpr size_t kMaxLightMemoBytes = 256;
inline constexpr size_t kMaxLightNameBytes = 256;

struct LightWalletEntry {
  std::string name;        // as the client sent it, or "LightWallet-%d"
  std::string address;     // zide + 40 hex digits
  std::string token_hash;  // lower-case hex SHA-256 of the token
  friend bool operator==(const LightWalletEntry&, const LightWalletEntry&) = default;
};

// 64 lower-case hex digits of SHA-256 over the token's bytes.
std::string HashLightWalletToken(std::string_view token);

// The folder name of a wallet name (see the header comment); never empty, ".", ".." or
// containing "/".
std::string SanitizeLightWalletName(std::string_view name);

class LightWallets {
 public:
  // `data_dir` holds the list and the key folders.
  explicit LightWallets(std::string data_dir);

  // Reads the list; a missing or undecodable file gives an empty list.
  void Load() ZV_EXCLUDES(mu_);

  std::vector<LightWalletEntry> List() const ZV_EXCLUDES(mu_);

  // The first entry whose address equals `address` ignoring case and whose hash equals
  // `token_hash`; every candidate's hash is compared in constant time.
  std::optional<LightWalletEntry> Find(std::string_view address, std::string_view token_hash) const
      ZV_EXCLUDES(mu_);

  // "<data>/light-wallets/<sanitised name>".
  std::string FolderOf(std::string_view name) const;
  const std::string& data_dir() const { return data_dir_; }

  // Creation in two steps, so that the key derivation runs under no lock. Reserve checks the
  // bound and, for an empty name, picks "LightWallet-<n>"; it fails with 503 when full.
  // Commit appends the entry and writes the list; on a failed write the entry is dropped again.
  // Release gives the reservation back after a failure before Commit.
  struct Reservation {
    std::string name;
  };
  util::Result<Reservation> Reserve(std::string name) ZV_EXCLUDES(mu_);
  util::Result<> Commit(LightWalletEntry entry) ZV_EXCLUDES(mu_);
  void Release() ZV_EXCLUDES(mu_);

 private:
  util::Result<> SaveLocked() const ZV_REQUIRES_SHARED(mu_);

  const std::string data_dir_;
  mutable util::RWLock mu_;
  std::vector<LightWalletEntry> entries_ ZV_GUARDED_BY(mu_);
  size_t reserved_ ZV_GUARDED_BY(mu_) = 0;  // creations between Reserve and Commit
};

struct LightWalletDeps {
  std::shared_ptr<LightWallets> wallets;  // required
  node::Manager* manager = nullptr;       // null: a process without a local chain
  util::Clock* clock = nullptr;           // null: the process clock
};

// Registers the four routes (64 KiB bodies); create and send run on the password lane.
void RegisterLightWalletRoutes(Router* router, LightWalletDeps deps);

}  // namespace zovuduv::api
