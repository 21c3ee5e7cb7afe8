// The name service: short names owned by addresses, created by `name_register` and moved by
// `name_transfer` transactions.
//
// Users write a name as "zide.alice", "alice.zide" or "alice"; the registry stores and compares
// only the normalised form ("alice", see NormalizeName), and messages show it as "zide.alice".
// A name has one owner and an address owns at most one name; addresses are compared byte for
// byte.
//
// Ownership: a NameRegistry owns its entries; readers get copies, and a copy of a registry
// shares nothing with the original (a rollback copy stays as it was).
// Thread-safety: every method may be called from any thread; the writers take the registry's
// own read-write lock exclusively, the readers shared, each for its own duration. Lock order:
// the chain's lock before this one; no other manager's lock is held together with it.
// Errors: the German texts given with each function.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

inline constexpr size_t kNameMinLength = 3;                   // bytes of the normalised name
inline constexpr size_t kNameMaxLength = 32;                  // bytes of the normalised name
inline constexpr uint64_t kNameTransferFeeZivi = 10'000'000;  // 0.1 ZIDE
// What users write before or after a name; messages show names with the prefix.
inline constexpr std::string_view kNamePrefix = "zide.";
inline constexpr std::string_view kNameSuffix = ".zide";

// The names nobody may register, in the order they are compared.
inline constexpr std::string_view kReservedNames[] = {
    "zovuduv",   "zide",  "admin", "system",  "root",      "genesis", "founder",
    "validator", "miner", "node",  "network", "chain",     "block",   "token",
    "wallet",    "api",   "test",  "null",    "undefined",
};

// Trims Unicode white space, lower-cases by the simple Unicode mapping, then removes one
// leading "zide." and one trailing ".zide": "  Zide.Alice " -> "alice", "zide.zide.alice" ->
// "zide.alice", "zide." -> "". Every component normalises before it stores, compares or looks
// up a name.
std::string NormalizeName(std::string_view name);

// Checks a normalised name, lengths in bytes: "name zu kurz (min 3 Zeichen)", "name zu lang
// (max 32 Zeichen)", "name darf nur a-z, 0-9 und Bindestriche enthalten (nicht am
// Anfang/Ende)" (full stops and underscores inside are valid nevertheless), "name '%s' ist
// reserviert".
util::Result<> ValidateName(std::string_view name);

// Whether a text is meant as a name rather than an address: trimmed and lower-cased as in
// NormalizeName, at least 5 bytes, beginning with "zide." or ending with ".zide".
bool IsNameZide(std::string_view text);

// `name_register` payload.
struct NameRegisterData {
  std::string name;

  std::string ToJSON() const;  // {"name":...}
  friend bool operator==(const NameRegisterData&, const NameRegisterData&) = default;
};

// `name_transfer` payload.
struct NameTransferData {
  std::string name;
  std::string to;  // the new owner

  std::string ToJSON() const;  // {"name":...,"to":...}
  friend bool operator==(const NameTransferData&, const NameTransferData&) = default;
};

// "leeres Data-Feld" for empty data, else the decoding error as it is; the name comes back
// normalised and validated (ValidateName's error).
util::Result<NameRegisterData> ParseNameRegisterData(std::string_view data);
// "leeres Data-Feld", the decoding error, then "name fehlt" and "ziel-adresse fehlt"; the name
// comes back normalised but not validated, and the target's form is not checked.
util::Result<NameTransferData> ParseNameTransferData(std::string_view data);

struct NameEntry {
  std::string name;   // normalised; its key in the registry
  std::string owner;  // changed in place by a transfer
  uint64_t register_block = 0;
  std::string register_tx_hash;

  // Keys name, owner, register_block, register_tx_hash.
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;

  friend bool operator==(const NameEntry&, const NameEntry&) = default;
};
util::Result<NameEntry> NameEntryFromJson(const boost::json::object& o);

// The registry's two maps as a snapshot holds them.
struct NameRegistryState {
  std::map<std::string, NameEntry, std::less<>> names;           // by normalised name
  std::map<std::string, std::string, std::less<>> addr_to_name;  // owner -> normalised name

  // {"names":{...},"addr_to_name":{...}}, keys in byte order.
  void WriteJson(util::json::Writer* w) const;
  friend bool operator==(const NameRegistryState&, const NameRegistryState&) = default;
};
// Reads the form WriteJson writes; absent or null maps read as empty.
util::Result<NameRegistryState> NameRegistryStateFromJson(const boost::json::object& o);

class NameRegistry {
 public:
  NameRegistry() = default;
  NameRegistry(const NameRegistry& other) ZV_EXCLUDES(other.mu_);
  NameRegistry& operator=(const NameRegistry& other) ZV_EXCLUDES(mu_, other.mu_);

  // Normalises and validates `name` (ValidateName's errors), then refuses "name 'zide.%s' ist
  // bereits registriert" and "adresse hat bereits den Namen 'zide.%s'" (the owner's name).
  util::Result<> Register(std::string_view name, std::string_view owner, uint64_t block,
                          std::string_view tx_hash) ZV_EXCLUDES(mu_);
  // "name 'zide.%s' nicht registriert", "nur der Besitzer kann den Namen uebertragen",
  // "ziel-adresse hat bereits den Namen 'zide.%s'" (also for a transfer to oneself). The entry
  // keeps its registration block and hash.
  util::Result<> Transfer(std::string_view name, std::string_view from, std::string_view to)
      ZV_EXCLUDES(mu_);

  // The owner of the name, "" when it is not registered.
  std::string Resolve(std::string_view name) const ZV_EXCLUDES(mu_);
  // The normalised name `address` owns, "" when none; the address is used as given.
  std::string ReverseLookup(std::string_view address) const ZV_EXCLUDES(mu_);
  // Not registered; the name is normalised, not validated.
  bool IsAvailable(std::string_view name) const ZV_EXCLUDES(mu_);
  std::optional<NameEntry> GetEntry(std::string_view name) const ZV_EXCLUDES(mu_);
  // Every entry, sorted by name.
  std::vector<NameEntry> GetAll() const ZV_EXCLUDES(mu_);
  size_t Count() const ZV_EXCLUDES(mu_);

  NameRegistryState ExportState() const ZV_EXCLUDES(mu_);
  // Replaces both maps as given (loading a snapshot).
  void ImportState(NameRegistryState state) ZV_EXCLUDES(mu_);
  // The form of NameRegistryState::WriteJson.
  void WriteJson(util::json::Writer* w) const ZV_EXCLUDES(mu_);

 private:
  mutable util::RWLock mu_;
  NameRegistryState state_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::core
