/*
 * Keeps the standalone wallets as name and address pairs in memory, mirrored in a JSON index, with
 * one folder per wallet for its key file. Load has to run before any change: the constructor does
 * not read the index, and the next save would replace it with the entries in memory alone. Add,
 * Rename and the removals hold mu_ as writers for their whole run, work on the folder first, then
 * change entries_ and call SaveLocked. Lookups take the reader lock and return copies, so callers
 * keep no reference into the list.
 */
#include "api/wallets.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/api_util.h"
#include "logging/logger.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Path separators are left out, so a name built from these characters stays a single folder name.
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

WalletsReply WalletsRefusal(int status, std::string error) {
  WalletsReply r;
  r.status = status;
  r.error = std::move(error);
  return r;
}

// symlink_status does not follow links, so a dangling link also counts as existing and keeps its
// name taken.
bool PathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// "." and ".." consist of allowed characters but would point at the wallets folder or its parent,
// hence their own test.
bool ValidWalletName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    if (!NameChar(c)) return false;
  }
  return true;
}

// An empty mover selects a plain rename; a caller may pass another one, for instance to make a
// move fail.
Wallets::Wallets(std::string data_dir, WalletFolderMover move)
    : data_dir_(std::move(data_dir)),
      move_(move ? std::move(move)
                 : [](const std::string& from, const std::string& to) -> util::Result<> {
        std::error_code ec;
        fs::rename(from, to, ec);
        if (ec) return util::Error(ec.message());
        return util::Ok();
      }) {}

// A missing or unparsable index, or one that is not an array, yields an empty list without an
// error. Elements that are not objects are skipped, and a missing field stays empty.
void Wallets::Load() {
  std::vector<WalletEntry> loaded;
  if (auto text = util::ReadFile(data_dir_ + "/" + std::string(kWalletsIndexFile)); text.ok()) {
    auto v = util::json::Parse(*text);
    if (v.ok() && v->is_array()) {
      for (const json::value& e : v->get_array()) {
        if (!e.is_object()) continue;
        WalletEntry entry;
        (void)util::json::GetString(e.get_object(), "name", &entry.name);
        (void)util::json::GetString(e.get_object(), "address", &entry.address);
        loaded.push_back(std::move(entry));
      }
    }
  }
  // Reading and parsing are done before the lock, so readers wait only for the swap.
  util::WriterLock lock(&mu_);
  entries_ = std::move(loaded);
}

std::vector<WalletEntry> Wallets::List() const {
  util::ReaderLock lock(&mu_);
  return entries_;
}

std::optional<WalletEntry> Wallets::FindByAddress(std::string_view address) const {
  util::ReaderLock lock(&mu_);
  for (const WalletEntry& e : entries_) {
    if (e.address == address) return e;
  }
  return std::nullopt;
}

std::optional<WalletEntry> Wallets::FindByName(std::string_view name) const {
  util::ReaderLock lock(&mu_);
  for (const WalletEntry& e : entries_) {
    if (e.name == name) return e;
  }
  return std::nullopt;
}

std::string Wallets::FolderOf(std::string_view name) const {
  return data_dir_ + "/" + std::string(kWalletsFolder) + "/" + std::string(name);
}

// The caller must hold mu_, so that the name cannot be taken between this answer and its use.
bool Wallets::NameTakenLocked(std::string_view name) const {
  for (const WalletEntry& e : entries_) {
    if (e.name == name) return true;
  }
  // A folder no entry lists (left by an unreadable index) may still hold a key.
  return PathExists(FolderOf(name));
}

// The entry is listed only once its key file is written, so a failure leaves the list as it was. A
// name or address already in use gives 409, a bad name 400, a file error 500.
WalletsReply Wallets::Add(std::string name, const core::Wallet& wallet,
                          const WalletFileWriter& write, bool default_name) {
  util::WriterLock lock(&mu_);
  if (name.empty() && default_name) {
    // Counting starts after the number of entries and does not fill gaps: with Wallet-1 and
    // Wallet-3 it tries Wallet-3, finds it taken and picks Wallet-4.
    for (size_t n = entries_.size() + 1;; ++n) {
      std::string candidate = util::Format("Wallet-%d", n);
      if (!NameTakenLocked(candidate)) {
        name = std::move(candidate);
        break;
      }
    }
  }
  if (!ValidWalletName(name)) return WalletsRefusal(400, std::string(kWalletNameRule));
  if (NameTakenLocked(name)) return WalletsRefusal(409, std::string(kWalletNameTaken));
  for (const WalletEntry& e : entries_) {
    if (e.address == wallet.address()) {
      return WalletsRefusal(409, "Adresse bereits als eigenstaendiges Wallet registriert");
    }
  }
  const std::string folder = FolderOf(name);
  util::Result<> written = util::MakeDirs(data_dir_ + "/" + std::string(kWalletsFolder), 0700);
  if (written.ok()) {
    std::error_code ec;
    // create_directory returns false without an error when the folder already exists. Treating
    // that as a failure means the cleanup below can only delete a folder made here.
    if (!fs::create_directory(folder, ec) || ec) {
      written = util::Errorf("verzeichnis erstellen fehlgeschlagen: %s",
                             ec ? ec.message() : std::string("existiert bereits"));
    } else {
      // Access is narrowed to the owner before the key is written into the folder.
      fs::permissions(folder, fs::perms::owner_all, ec);
      written = write(wallet, folder);
      if (!written.ok()) fs::remove_all(folder, ec);
    }
  }
  if (!written.ok()) {
    return WalletsRefusal(
        500, util::Format("Wallet-Datei speichern fehlgeschlagen: %v", written.error()));
  }
  WalletsReply r;
  r.entry = {name, wallet.address()};
  entries_.push_back(r.entry);
  SaveLocked();
  return r;
}

// An empty new name becomes "Wallet-" plus the first eight characters of the address. Keeping the
// current name succeeds without a move or a save.
WalletsReply Wallets::Rename(std::string_view address, std::string new_name) {
  util::WriterLock lock(&mu_);
  WalletEntry* entry = nullptr;
  for (WalletEntry& e : entries_) {
    if (e.address == address) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return WalletsRefusal(404, "Wallet mit dieser Adresse nicht gefunden");
  if (new_name.empty()) new_name = "Wallet-" + std::string(address.substr(0, 8));
  if (!ValidWalletName(new_name)) return WalletsRefusal(400, std::string(kWalletNameRule));
  WalletsReply r;
  r.old_name = entry->name;
  // Without this test the wallet's own entry would make its name count as taken.
  if (new_name != entry->name) {
    if (NameTakenLocked(new_name)) return WalletsRefusal(409, std::string(kWalletNameTaken));
    const std::string from = FolderOf(entry->name);
    // A wallet without a folder is renamed in the index alone.
    if (PathExists(from)) {
      if (util::Result<> moved = move_(from, FolderOf(new_name)); !moved.ok()) {
        return WalletsRefusal(
            500, util::Format("Wallet-Ordner umbenennen fehlgeschlagen: %v", moved.error()));
      }
    }
    // Changed only after the move succeeded, so name and folder stay in step.
    entry->name = new_name;
    SaveLocked();
  }
  r.entry = *entry;
  return r;
}

WalletsReply Wallets::RemoveByAddress(std::string_view address) {
  util::WriterLock lock(&mu_);
  return RemoveLocked([&](const WalletEntry& e) { return e.address == address; });
}

WalletsReply Wallets::RemoveByName(std::string_view name) {
  util::WriterLock lock(&mu_);
  return RemoveLocked([&](const WalletEntry& e) { return e.name == name; });
}

// Expects mu_ held for writing. A folder that cannot be deleted is logged, and its entry is
// dropped all the same. No match leaves removed empty.
WalletsReply Wallets::RemoveLocked(const std::function<bool(const WalletEntry&)>& match) {
  WalletsReply r;
  std::vector<WalletEntry> kept;
  for (WalletEntry& e : entries_) {
    if (!match(e)) {
      kept.push_back(std::move(e));
      continue;
    }
    std::error_code ec;
    // Names are checked on entry, so the folder lies inside the wallets folder.
    if (ValidWalletName(e.name)) fs::remove_all(FolderOf(e.name), ec);
    if (ec) {
      logging::Warn(logging::kCatWallet, kServerComponent,
                    "Wallet-Ordner entfernen fehlgeschlagen: %s", ec.message());
    }
    // Keeps the first match; the copy has to come before the name is moved out on the next line.
    if (r.entry.address.empty()) r.entry = e;
    r.removed.push_back(std::move(e.name));
  }
  entries_ = std::move(kept);
  if (!r.removed.empty()) SaveLocked();
  return r;
}

// Callers hold mu_. A failed save is logged and not returned, so the change in memory stands
// either way.
void Wallets::SaveLocked() const {
  json::array list;
  for (const WalletEntry& e : entries_) {
    json::object o;
    o["name"] = e.name;
    o["address"] = e.address;
    list.emplace_back(std::move(o));
  }
  util::Result<std::string> text = util::json::MarshalOrdered(list, 2);
  // r carries the first error along, so the write runs only after both earlier steps worked.
  util::Result<> r = text.ok() ? util::MakeDirs(data_dir_, 0755) : util::Result<>(text.error());
  if (r.ok()) {
    r = util::WriteFileAtomic(data_dir_ + "/" + std::string(kWalletsIndexFile), *text,
                              util::kPublicFileMode);
  }
  if (!r.ok()) {
    logging::Warn(logging::kCatWallet, kServerComponent,
                  "wallets.json speichern fehlgeschlagen: %v", r.error());
  }
}

}  // namespace zovuduv::api
