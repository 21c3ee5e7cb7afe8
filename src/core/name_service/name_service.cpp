/*
 * Keeps a two-way registry of names and the addresses that own them, with the text rules for names
 * and the JSON forms of payloads, entries and the whole state. Names handed to the registry's
 * methods are normalised first, so different spellings meet at one key. Register and Transfer make
 * their checks and changes under one exclusive lock and touch the maps only after the last check,
 * so `names` and `addr_to_name` change together or not at all. ImportState swaps in both maps
 * without comparing them and relies on the caller for their agreement.
 */
#include "core/name_service/name_service.h"

#include <boost/json/object.hpp>
#include <utility>

#include "core/block/patterns.h"
#include "core/name_service/unicode_text.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::core {
namespace json = util::json;

// Trimming and lower-casing come first because the prefix and suffix are compared in lower case.
// The suffix is tested on what the prefix step left: "zide.zide" becomes "zide", too short to end
// in ".zide". Each is removed at most once, so a second call on the result can strip more.
std::string NormalizeName(std::string_view name) {
  std::string n = UnicodeLower(TrimUnicodeSpace(name));
  if (n.starts_with(kNamePrefix)) n.erase(0, kNamePrefix.size());
  if (n.ends_with(kNameSuffix)) n.resize(n.size() - kNameSuffix.size());
  return n;
}

// Expects a normalised name, since the reserved words are compared in lower case. The first broken
// rule decides the message, with length ahead of characters. A non-ASCII letter counts with all
// its UTF-8 bytes.
util::Result<> ValidateName(std::string_view name) {
  if (name.size() < kNameMinLength) {
    return util::Errorf("name zu kurz (min %d Zeichen)", kNameMinLength);
  }
  if (name.size() > kNameMaxLength) {
    return util::Errorf("name zu lang (max %d Zeichen)", kNameMaxLength);
  }
  if (!IsValidNameLabel(name)) {
    return util::Error("name darf nur a-z, 0-9 und Bindestriche enthalten (nicht am Anfang/Ende)");
  }
  // Whole names are compared, so "admin" is refused while "admin2" gets past this loop.
  for (std::string_view reserved : kReservedNames) {
    if (name == reserved) return util::Errorf("name '%s' ist reserviert", name);
  }
  return util::Ok();
}

// Nothing is stripped here, so "zide." alone counts as a name although it normalises to nothing.
// "zidealice" has no full stop and does not count.
bool IsNameZide(std::string_view text) {
  const std::string t = UnicodeLower(TrimUnicodeSpace(text));
  return t.size() >= 5 && (t.starts_with(kNamePrefix) || t.ends_with(kNameSuffix));
}

// Writes the name as held; normalising is left to ParseNameRegisterData on the reading side.
std::string NameRegisterData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.EndObject();
  return out;
}

std::string NameTransferData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("to");
  w.String(to);
  w.EndObject();
  return out;
}

// Normalising before validating makes the limits apply to the bare name: " Alice.Zide " is checked
// as the five bytes "alice". A missing key leaves the name empty, which ValidateName reports as
// too short.
util::Result<NameRegisterData> ParseNameRegisterData(std::string_view data) {
  if (data.empty()) return util::Error("leeres Data-Feld");
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(data));
  NameRegisterData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "name", &d.name));
  d.name = NormalizeName(d.name);
  ZV_RETURN_IF_ERROR(ValidateName(d.name));
  return d;
}

// The name is not validated because Transfer refuses whatever is not registered.
util::Result<NameTransferData> ParseNameTransferData(std::string_view data) {
  if (data.empty()) return util::Error("leeres Data-Feld");
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(data));
  NameTransferData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "name", &d.name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "to", &d.to));
  d.name = NormalizeName(d.name);
  // Checked after normalising, so " zide. " counts as missing, as does an absent key.
  if (d.name.empty()) return util::Error("name fehlt");
  if (d.to.empty()) return util::Error("ziel-adresse fehlt");
  return d;
}

// Writes one complete object through the caller's writer, so that the registry can nest entries in
// its own output.
void NameEntry::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("name");
  w->String(name);
  w->Key("owner");
  w->String(owner);
  w->Key("register_block");
  w->Uint(register_block);
  w->Key("register_tx_hash");
  w->String(register_tx_hash);
  w->EndObject();
}

std::string NameEntry::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  return out;
}

util::Result<NameEntry> NameEntryFromJson(const boost::json::object& o) {
  NameEntry e;
  ZV_RETURN_IF_ERROR(json::GetString(o, "name", &e.name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "owner", &e.owner));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "register_block", &e.register_block));
  ZV_RETURN_IF_ERROR(json::GetString(o, "register_tx_hash", &e.register_tx_hash));
  return e;
}

// Both maps iterate in byte order, so equal states give identical text.
void NameRegistryState::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("names");
  w->BeginObject();
  for (const auto& [name, e] : names) {
    w->Key(name);
    e.WriteJson(w);
  }
  w->EndObject();
  w->Key("addr_to_name");
  w->BeginObject();
  for (const auto& [address, name] : addr_to_name) {
    w->Key(address);
    w->String(name);
  }
  w->EndObject();
  w->EndObject();
}

util::Result<NameRegistryState> NameRegistryStateFromJson(const boost::json::object& o) {
  NameRegistryState s;
  // Stays null when the key is absent or null, and the map is then left empty.
  const boost::json::object* names = nullptr;
  ZV_RETURN_IF_ERROR(json::GetObject(o, "names", &names));
  if (names != nullptr) {
    for (const auto& [k, v] : *names) {
      const boost::json::object* entry = nullptr;
      ZV_RETURN_IF_ERROR(json::Decode(v, "names", &entry));
      // A null entry is skipped, not treated as an error.
      if (entry == nullptr) continue;
      ZV_ASSIGN_OR_RETURN(NameEntry e, NameEntryFromJson(*entry));
      // Filed under the JSON key, not under the entry's own name field; the two are not compared.
      s.names.insert_or_assign(std::string(k), std::move(e));
    }
  }
  ZV_RETURN_IF_ERROR(json::GetStringMap(o, "addr_to_name", &s.addr_to_name));
  return s;
}

// Copies in the body and not in an initialiser, because the source's lock must be held before its
// maps are read. The lock itself is not copied, and the new object needs no locking as no other
// thread can see it yet.
NameRegistry::NameRegistry(const NameRegistry& other) {
  util::ReaderLock lock(&other.mu_);
  state_ = other.state_;
}

NameRegistry& NameRegistry::operator=(const NameRegistry& other) {
  if (this == &other) return *this;
  // Never two registry locks at once: copy out under the source's lock, then swap in.
  NameRegistryState copy = other.ExportState();
  util::WriterLock lock(&mu_);
  // Copying is already finished, so the exclusive lock covers just the move.
  state_ = std::move(copy);
  return *this;
}

util::Result<> NameRegistry::Register(std::string_view name, std::string_view owner, uint64_t block,
                                      std::string_view tx_hash) {
  // Done before locking, since it touches only the arguments.
  const std::string n = NormalizeName(name);
  ZV_RETURN_IF_ERROR(ValidateName(n));
  util::WriterLock lock(&mu_);
  // Checks and inserts share one lock; otherwise two threads could both find the name free.
  if (state_.names.contains(n)) return util::Errorf("name 'zide.%s' ist bereits registriert", n);
  if (const auto it = state_.addr_to_name.find(owner); it != state_.addr_to_name.end()) {
    return util::Errorf("adresse hat bereits den Namen 'zide.%s'", it->second);
  }
  // The checks above showed both keys to be absent, so these two calls add entries and overwrite
  // nothing.
  state_.names.insert_or_assign(n, NameEntry{n, std::string(owner), block, std::string(tx_hash)});
  state_.addr_to_name.insert_or_assign(std::string(owner), n);
  return util::Ok();
}

util::Result<> NameRegistry::Transfer(std::string_view name, std::string_view from,
                                      std::string_view to) {
  const std::string n = NormalizeName(name);
  util::WriterLock lock(&mu_);
  const auto entry = state_.names.find(n);
  if (entry == state_.names.end()) return util::Errorf("name 'zide.%s' nicht registriert", n);
  // Tested before the target, so a stranger gets this error even if the target already owns a
  // name.
  if (entry->second.owner != from) {
    return util::Error("nur der Besitzer kann den Namen uebertragen");
  }
  // Also catches a transfer to oneself, because the owner is in this map already.
  if (const auto it = state_.addr_to_name.find(to); it != state_.addr_to_name.end()) {
    return util::Errorf("ziel-adresse hat bereits den Namen 'zide.%s'", it->second);
  }
  // Must run before the owner is overwritten, as the old owner is the key to erase. Left in place,
  // that key would keep the old owner from registering another name.
  state_.addr_to_name.erase(entry->second.owner);
  entry->second.owner = std::string(to);
  state_.addr_to_name.insert_or_assign(std::string(to), n);
  return util::Ok();
}

std::string NameRegistry::Resolve(std::string_view name) const {
  const std::string n = NormalizeName(name);
  util::ReaderLock lock(&mu_);
  const auto it = state_.names.find(n);
  return it == state_.names.end() ? std::string() : it->second.owner;
}

std::string NameRegistry::ReverseLookup(std::string_view address) const {
  util::ReaderLock lock(&mu_);
  // The address is compared as given: "ZIDEA" does not find "zidea".
  const auto it = state_.addr_to_name.find(address);
  return it == state_.addr_to_name.end() ? std::string() : it->second;
}

bool NameRegistry::IsAvailable(std::string_view name) const {
  const std::string n = NormalizeName(name);
  util::ReaderLock lock(&mu_);
  // Looks for an existing entry only, so "admin" counts as available although Register refuses it.
  return !state_.names.contains(n);
}

std::optional<NameEntry> NameRegistry::GetEntry(std::string_view name) const {
  const std::string n = NormalizeName(name);
  util::ReaderLock lock(&mu_);
  const auto it = state_.names.find(n);
  if (it == state_.names.end()) return std::nullopt;
  // The copy is made before the lock is released, so the caller's entry is unaffected by later
  // transfers.
  return it->second;
}

std::vector<NameEntry> NameRegistry::GetAll() const {
  util::ReaderLock lock(&mu_);
  std::vector<NameEntry> out;
  out.reserve(state_.names.size());
  for (const auto& [name, e] : state_.names) out.push_back(e);
  return out;
}

size_t NameRegistry::Count() const {
  util::ReaderLock lock(&mu_);
  return state_.names.size();
}

NameRegistryState NameRegistry::ExportState() const {
  util::ReaderLock lock(&mu_);
  // One lock covers both maps, so the copy shows them at the same moment.
  return state_;
}

void NameRegistry::ImportState(NameRegistryState state) {
  util::WriterLock lock(&mu_);
  state_ = std::move(state);
}

void NameRegistry::WriteJson(json::Writer* w) const {
  // Held until the last key is written, so no transfer can fall between the two maps.
  util::ReaderLock lock(&mu_);
  state_.WriteJson(w);
}

}  // namespace zovuduv::core
