// The standalone wallets: key pairs that belong to no node, listed in `wallets.json` of the
// data folder and stored each as `wallets/<name>/wallet.json`.
//
//   Wallets w(data_dir);
//   w.Load();                                   // once at start; an unreadable file lists none
//   WalletsReply r = w.Add("savings", wallet, write_key, /*default_name=*/true);
//
// Names follow "^[a-zA-Z0-9._-]{1,64}$" and are neither "." nor ".."; no two entries share a
// name or an address, and no entry takes a folder that already exists on disk (a folder that an
// unreadable index no longer lists may still hold a key).
//
// Files: the index is written atomically (temporary file, fsync, rename), mode 0644; the wallet
// folders are 0700 and the key files 0600 (the writer given to Add uses core::Wallet's atomic
// save). Every change writes the key file or moves the folder first and changes the index
// only after that succeeded, so a failure leaves the old state on disk and in memory.
//
// Thread-safety: one read-write lock guards the list; every change holds it for writing
// together with the index write that follows, so readers never see an entry whose index or
// key file is half written. Callbacks run under that lock and must not call back in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wallet/wallet.h"
#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::api {

inline constexpr std::string_view kWalletsIndexFile = "wallets.json";
inline constexpr std::string_view kWalletsFolder = "wallets";
inline constexpr std::string_view kWalletNameRule =
    "Ungueltiger name (1–64 Zeichen: Buchstaben, Ziffern, . _ -)";
inline constexpr std::string_view kWalletNameTaken = "Name bereits vergeben";

struct WalletEntry {
  std::string name;
  std::string address;
  friend bool operator==(const WalletEntry&, const WalletEntry&) = default;
};

// Whether `name` may name a standalone wallet (and thus its folder).
bool ValidWalletName(std::string_view name);

// The outcome of a change: status 200, or the refusal's HTTP status and text.
struct WalletsReply {
  int status = 200;
  std::string error;
  WalletEntry entry;                 // the entry added or renamed
  std::string old_name;              // rename: the name before
  std::vector<std::string> removed;  // removals: the names dropped
  bool ok() const { return status == 200; }
};

// Writes `wallet` into the folder (which exists); plain or encrypted as the caller decides.
using WalletFileWriter =
    std::function<util::Result<>(const core::Wallet& wallet, const std::string& folder)>;

// Moves a wallet folder (a rename within the wallets folder); a seam for fault tests.
using WalletFolderMover =
    std::function<util::Result<>(const std::string& from, const std::string& to)>;

class Wallets {
 public:
  // `move` null: a plain rename.
  explicit Wallets(std::string data_dir, WalletFolderMover move = {});

  // Reads the index; a missing or unreadable file gives an empty list.
  void Load() ZV_EXCLUDES(mu_);

  std::vector<WalletEntry> List() const ZV_EXCLUDES(mu_);
  std::optional<WalletEntry> FindByAddress(std::string_view address) const ZV_EXCLUDES(mu_);
  std::optional<WalletEntry> FindByName(std::string_view name) const ZV_EXCLUDES(mu_);
  // The folder of the entry `name` ("<data>/wallets/<name>").
  std::string FolderOf(std::string_view name) const;

  // Adds `wallet` under `name`. An empty name with `default_name` becomes the first free
  // "Wallet-%d" from the number of entries plus one on. Refusals: 400 kWalletNameRule, 409
  // kWalletNameTaken (also for a folder already on disk), 409 "Adresse bereits als
  // eigenstaendiges Wallet registriert", 500 "Wallet-Datei speichern fehlgeschlagen: %v"
  // (nothing added, no folder left behind).
  WalletsReply Add(std::string name, const core::Wallet& wallet, const WalletFileWriter& write,
                   bool default_name) ZV_EXCLUDES(mu_);

  // Renames the entry of `address`; an empty name becomes "Wallet-" and the first 8 characters
  // of the address. Refusals: 404 "Wallet mit dieser Adresse nicht gefunden", 400
  // kWalletNameRule, 409 kWalletNameTaken, 500 "Wallet-Ordner umbenennen fehlgeschlagen: %v"
  // (nothing changed).
  WalletsReply Rename(std::string_view address, std::string new_name) ZV_EXCLUDES(mu_);

  // Drops every entry of that address (or name) and removes its folder. `removed` is empty when
  // none matched. A folder that cannot be removed is logged and its entry dropped all the same.
  WalletsReply RemoveByAddress(std::string_view address) ZV_EXCLUDES(mu_);
  WalletsReply RemoveByName(std::string_view name) ZV_EXCLUDES(mu_);

 private:
  bool NameTakenLocked(std::string_view name) const ZV_REQUIRES_SHARED(mu_);
  WalletsReply RemoveLocked(const std::function<bool(const WalletEntry&)>& match) ZV_REQUIRES(mu_);
  // Writes the index; a failure is logged (the entries stay as they are in memory).
  void SaveLocked() const ZV_REQUIRES(mu_);

  const std::string data_dir_;
  const WalletFolderMover move_;
  mutable util::RWLock mu_;
  std::vector<WalletEntry> entries_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::api
