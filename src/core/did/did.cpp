/*
 * Holds one identity document per name, with a reverse index from owner address to name, and
 * checks the JSON payloads that change these documents. A payload is trimmed, decoded, normalised
 * and length-checked by a Parse function, and a Validate function then compares it with the
 * registry. Applying a change is a separate step through Upsert, AddAttestation or OnNameTransfer,
 * which repeat few of those checks, so validation has to come first. One reader/writer lock covers
 * both maps, and lookups return copies that stay usable after the lock is released. The message
 * builders at the end produce the exact text that is signed.
 */
#include "core/did/did.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <set>
#include <utility>

#include "core/block/patterns.h"
#include "core/name_service/name_service.h"
#include "core/name_service/unicode_text.h"
#include "core/wallet/address.h"
#include "crypto/dilithium.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::core {
namespace json = util::json;

namespace {

// Common form for comparing addresses, hex keys and nonces: two inputs that differ only in case or
// outer whitespace become equal.
std::string TrimLower(std::string_view s) { return UnicodeLower(TrimUnicodeSpace(s)); }

// Leaves out the key altogether when the value is empty, so a reader of the JSON sees an absent
// field and not an empty string.
void StringIfNotEmpty(json::Writer* w, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  w->Key(key);
  w->String(value);
}

// Profile texts and the attestation statement.
util::Result<> CheckText(std::string_view field, std::string_view value, size_t max_chars) {
  if (value.empty()) return util::Ok();
  // The limit counts code points, not bytes, and is inclusive: an "ä" counts once although UTF-8
  // needs two bytes for it.
  if (CountCodePoints(value) > max_chars) {
    return util::Errorf("did_update: %s max. %d Zeichen", field, max_chars);
  }
  // The explicit length 4 keeps the leading NUL in the search set; built from the bare literal,
  // the view would end at that NUL and the search would match nothing.
  if (value.find_first_of(std::string_view("\0\r\n\t", 4)) != std::string_view::npos) {
    return util::Errorf("did_update: %s darf keine Steuerzeichen enthalten", field);
  }
  return util::Ok();
}

// An empty URL passes because the field is optional. Otherwise the length is checked first, then
// the syntax, then the scheme.
util::Result<> CheckUrl(std::string_view field, std::string_view value) {
  if (value.empty()) return util::Ok();
  if (CountCodePoints(value) > kDIDUrlMax) {
    return util::Errorf("did_update: %s max. %d Zeichen", field, kDIDUrlMax);
  }
  const auto url = boost::urls::parse_absolute_uri(value);
  // The error test must come first, since the result holds a URL only on success. The host test
  // rejects texts that parse but name no host, such as "mailto:a@b".
  if (url.has_error() || url->encoded_host().empty()) {
    return util::Errorf("did_update: %s muss eine gueltige URL sein", field);
  }
  const std::string scheme = util::AsciiLower(url->scheme());
  if (scheme != "http" && scheme != "https") {
    return util::Errorf("did_update: %s muss mit https:// oder http:// beginnen", field);
  }
  return util::Ok();
}

// Returns the guardians in input order, trimmed and lower-cased, or the first error.
// ValidateDIDRecoveryGuardians relies on this form, because it compares the entries as they are.
util::Result<std::vector<std::string>> NormalizeGuardians(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& entry : in) {
    std::string g = TrimLower(entry);
    if (g.empty())
      return util::Error("did_update: leere recovery_guardian-Eintraege nicht erlaubt");
    if (!IsZideAddressFormat(g)) {
      return util::Errorf("did_update: ungueltige recovery_guardian-Adresse: %s", g);
    }
    // Compared after normalising, so the same address written once in upper and once in lower case
    // counts as a duplicate and fails the whole list.
    if (std::find(out.begin(), out.end(), g) != out.end()) {
      return util::Errorf("did_update: recovery_guardian doppelt: %s", g);
    }
    out.push_back(std::move(g));
  }
  // Checked after the loop, so a bad or repeated entry is reported before an overlong list.
  if (out.size() > kDIDMaxGuardians) {
    return util::Errorf("did_update: maximal %d recovery_guardians", kDIDMaxGuardians);
  }
  return out;
}

// Only maps JSON to fields and stops at the first field that fails to decode. Trimming, limits and
// the error prefix are added by ParseDIDUpdateData.
util::Result<DIDUpdateData> DecodeUpdate(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(text));
  DIDUpdateData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "display_name", &d.display_name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "bio", &d.bio));
  ZV_RETURN_IF_ERROR(json::GetString(o, "website", &d.website));
  ZV_RETURN_IF_ERROR(json::GetString(o, "avatar_url", &d.avatar_url));
  ZV_RETURN_IF_ERROR(json::GetString(o, "public_note", &d.public_note));
  ZV_RETURN_IF_ERROR(json::GetBool(o, "node_operator", &d.node_operator));
  ZV_RETURN_IF_ERROR(json::GetStringList(o, "recovery_guardians", &d.recovery_guardians));
  return d;
}

util::Result<DIDAttestationData> DecodeAttestation(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(text));
  DIDAttestationData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "target_name", &d.target_name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "statement", &d.statement));
  return d;
}

util::Result<DIDRecoveryData> DecodeRecovery(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(text));
  DIDRecoveryData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "name", &d.name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "new_pq_public_key", &d.new_pq_public_key));
  ZV_RETURN_IF_ERROR(json::GetString(o, "nonce", &d.nonce));
  // Stays null when the helper finds no list to hand out; the record then simply has no
  // attestations, which ParseDIDRecoveryData rejects.
  const boost::json::array* list = nullptr;
  ZV_RETURN_IF_ERROR(json::GetArray(o, "attestations", &list));
  if (list != nullptr) {
    for (const boost::json::value& v : *list) {
      const boost::json::object* a = nullptr;
      ZV_RETURN_IF_ERROR(json::Decode(v, "attestations", &a));
      DIDRecoveryAttestation att;
      // A null element is still appended, as an empty attestation. It keeps its position in the
      // list and is later refused as incomplete by ValidateDIDRecoveryContent, whereas
      // DIDDocumentFromJson skips such elements.
      if (a != nullptr) {
        ZV_RETURN_IF_ERROR(json::GetString(*a, "address", &att.address));
        ZV_RETURN_IF_ERROR(json::GetString(*a, "public_key", &att.public_key));
        ZV_RETURN_IF_ERROR(json::GetString(*a, "signature", &att.signature));
      }
      d.attestations.push_back(std::move(att));
    }
  }
  return d;
}

// Drops `address` from the reverse index when it points at `name`: the index must never lose
// the entry of another document.
void Unmap(std::map<std::string, std::string, std::less<>>& index, std::string_view address,
           std::string_view name) {
  const auto it = index.find(address);
  if (it != index.end() && it->second == name) index.erase(it);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

void DIDAttestationDoc::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("attester_name");
  w->String(attester_name);
  w->Key("attester_address");
  w->String(attester_address);
  StringIfNotEmpty(w, "attester_display_name", attester_display_name);
  StringIfNotEmpty(w, "statement", statement);
  w->Key("block");
  w->Uint(block);
  w->Key("tx_hash");
  w->String(tx_hash);
  w->EndObject();
}

util::Result<DIDAttestationDoc> DIDAttestationDocFromJson(const boost::json::object& o) {
  DIDAttestationDoc a;
  ZV_RETURN_IF_ERROR(json::GetString(o, "attester_name", &a.attester_name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "attester_address", &a.attester_address));
  ZV_RETURN_IF_ERROR(json::GetString(o, "attester_display_name", &a.attester_display_name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "statement", &a.statement));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "block", &a.block));
  ZV_RETURN_IF_ERROR(json::GetString(o, "tx_hash", &a.tx_hash));
  return a;
}

// Optional fields appear only when set, while name, owner, update_block and update_tx_hash are
// written even when empty or zero. A new field has to be added here and in DIDDocumentFromJson, or
// it is lost when state is saved and loaded.
void DIDDocument::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("name");
  w->String(name);
  w->Key("owner");
  w->String(owner);
  StringIfNotEmpty(w, "pq_public_key", pq_public_key);
  StringIfNotEmpty(w, "display_name", display_name);
  StringIfNotEmpty(w, "bio", bio);
  StringIfNotEmpty(w, "website", website);
  StringIfNotEmpty(w, "avatar_url", avatar_url);
  StringIfNotEmpty(w, "public_note", public_note);
  // Written only when true; false is expressed by leaving the key out, as in
  // DIDUpdateData::ToJSON.
  if (node_operator) {
    w->Key("node_operator");
    w->Bool(true);
  }
  if (!recovery_guardians.empty()) {
    w->Key("recovery_guardians");
    w->StringList(recovery_guardians);
  }
  if (!attestations.empty()) {
    w->Key("attestations");
    w->BeginArray();
    for (const DIDAttestationDoc& a : attestations) a.WriteJson(w);
    w->EndArray();
  }
  w->Key("update_block");
  w->Uint(update_block);
  w->Key("update_tx_hash");
  w->String(update_tx_hash);
  w->EndObject();
}

std::string DIDDocument::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  return out;
}

// Counterpart of WriteJson. It restores stored values as they are, without the trimming and limits
// that ParseDIDUpdateData applies to new payloads.
util::Result<DIDDocument> DIDDocumentFromJson(const boost::json::object& o) {
  DIDDocument d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "name", &d.name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "owner", &d.owner));
  ZV_RETURN_IF_ERROR(json::GetString(o, "pq_public_key", &d.pq_public_key));
  ZV_RETURN_IF_ERROR(json::GetString(o, "display_name", &d.display_name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "bio", &d.bio));
  ZV_RETURN_IF_ERROR(json::GetString(o, "website", &d.website));
  ZV_RETURN_IF_ERROR(json::GetString(o, "avatar_url", &d.avatar_url));
  ZV_RETURN_IF_ERROR(json::GetString(o, "public_note", &d.public_note));
  ZV_RETURN_IF_ERROR(json::GetBool(o, "node_operator", &d.node_operator));
  ZV_RETURN_IF_ERROR(json::GetStringList(o, "recovery_guardians", &d.recovery_guardians));
  const boost::json::array* list = nullptr;
  ZV_RETURN_IF_ERROR(json::GetArray(o, "attestations", &list));
  if (list != nullptr) {
    for (const boost::json::value& v : *list) {
      const boost::json::object* a = nullptr;
      ZV_RETURN_IF_ERROR(json::Decode(v, "attestations", &a));
      // Null elements are dropped, so the loaded list can be shorter than the JSON array.
      if (a == nullptr) continue;
      ZV_ASSIGN_OR_RETURN(DIDAttestationDoc att, DIDAttestationDocFromJson(*a));
      d.attestations.push_back(std::move(att));
    }
  }
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "update_block", &d.update_block));
  ZV_RETURN_IF_ERROR(json::GetString(o, "update_tx_hash", &d.update_tx_hash));
  return d;
}

std::string DIDUpdateData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  StringIfNotEmpty(&w, "display_name", display_name);
  StringIfNotEmpty(&w, "bio", bio);
  StringIfNotEmpty(&w, "website", website);
  StringIfNotEmpty(&w, "avatar_url", avatar_url);
  StringIfNotEmpty(&w, "public_note", public_note);
  if (node_operator) {
    w.Key("node_operator");
    w.Bool(true);
  }
  if (!recovery_guardians.empty()) {
    w.Key("recovery_guardians");
    w.StringList(recovery_guardians);
  }
  w.EndObject();
  return out;
}

std::string DIDAttestationData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("target_name");
  w.String(target_name);
  StringIfNotEmpty(&w, "statement", statement);
  w.EndObject();
  return out;
}

// Unlike the other payload writers this one emits each field even when it is empty, because
// ParseDIDRecoveryData requires name, key, nonce and at least one attestation.
std::string DIDRecoveryData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("new_pq_public_key");
  w.String(new_pq_public_key);
  w.Key("nonce");
  w.String(nonce);
  w.Key("attestations");
  w.BeginArray();
  for (const DIDRecoveryAttestation& a : attestations) {
    w.BeginObject();
    w.Key("address");
    w.String(a.address);
    w.Key("public_key");
    w.String(a.public_key);
    w.Key("signature");
    w.String(a.signature);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

// Writes the documents and the reverse index side by side. The index cannot simply be derived from
// the documents: when one address owns several names, only the index records which of them it
// resolves to.
void DIDRegistryState::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("docs");
  w->BeginObject();
  for (const auto& [name, doc] : docs) {
    w->Key(name);
    doc.WriteJson(w);
  }
  w->EndObject();
  w->Key("addr_to_didname");
  w->BeginObject();
  for (const auto& [address, name] : addr_to_name) {
    w->Key(address);
    w->String(name);
  }
  w->EndObject();
  w->EndObject();
}

util::Result<DIDRegistryState> DIDRegistryStateFromJson(const boost::json::object& o) {
  DIDRegistryState s;
  const boost::json::object* docs = nullptr;
  ZV_RETURN_IF_ERROR(json::GetObject(o, "docs", &docs));
  if (docs != nullptr) {
    for (const auto& [k, v] : *docs) {
      const boost::json::object* d = nullptr;
      ZV_RETURN_IF_ERROR(json::Decode(v, "docs", &d));
      if (d == nullptr) continue;
      ZV_ASSIGN_OR_RETURN(DIDDocument doc, DIDDocumentFromJson(*d));
      // The map key comes from the JSON key, not from the name inside the document; the two are
      // not compared here.
      s.docs.insert_or_assign(std::string(k), std::move(doc));
    }
  }
  // The index is loaded as stored and not rebuilt from the documents. An entry whose document is
  // absent does no harm in GetByAddress, which then returns nothing.
  ZV_RETURN_IF_ERROR(json::GetStringMap(o, "addr_to_didname", &s.addr_to_name));
  return s;
}

// ---------------------------------------------------------------------------------------------
// DIDRegistry

DIDRegistry::DIDRegistry(const DIDRegistry& other) {
  // Only the source needs locking, since no other thread can reach the object under construction
  // yet.
  util::ReaderLock lock(&other.mu_);
  state_ = other.state_;
}

DIDRegistry& DIDRegistry::operator=(const DIDRegistry& other) {
  if (this == &other) return *this;
  // Never two registry locks at once: copy out under the source's lock, then swap in.
  DIDRegistryState copy = other.ExportState();
  util::WriterLock lock(&mu_);
  state_ = std::move(copy);
  return *this;
}

// Both lookups run under one lock, so the index entry and the document belong to the same state.
// The address is matched exactly; callers with raw input normalise it first, as
// ValidateDIDAttestationContent does.
std::optional<DIDDocument> DIDRegistry::GetByAddress(std::string_view address) const {
  util::ReaderLock lock(&mu_);
  const auto name = state_.addr_to_name.find(address);
  if (name == state_.addr_to_name.end()) return std::nullopt;
  const auto it = state_.docs.find(name->second);
  if (it == state_.docs.end()) return std::nullopt;
  return it->second;
}

std::optional<DIDDocument> DIDRegistry::GetByName(std::string_view name) const {
  // Normalised before taking the lock, which keeps the locked section down to the lookup and the
  // copy.
  const std::string n = NormalizeName(name);
  util::ReaderLock lock(&mu_);
  const auto it = state_.docs.find(n);
  if (it == state_.docs.end()) return std::nullopt;
  return it->second;
}

// Goes through GetByAddress and takes no lock of its own; for an address with several names it
// judges only the one the index points to.
bool DIDRegistry::HasActiveDID(std::string_view address) const {
  const std::optional<DIDDocument> doc = GetByAddress(address);
  return doc.has_value() && doc->active();
}

size_t DIDRegistry::CountActive() const {
  util::ReaderLock lock(&mu_);
  return static_cast<size_t>(std::count_if(state_.docs.begin(), state_.docs.end(),
                                           [](const auto& e) { return e.second.active(); }));
}

// Replaces the whole document and does not merge: a profile field left empty in the update clears
// the stored one. Only the attestations can survive, and only if the owner stays the same. No
// content is checked here.
void DIDRegistry::Upsert(std::string_view name, std::string_view owner, std::string_view public_key,
                         const DIDUpdateData& data, uint64_t block, std::string_view tx_hash) {
  DIDDocument doc;
  // As given: callers pass a stored (normalised) name, and normalising that again could strip
  // a "zide." that belongs to it.
  doc.name = std::string(name);
  doc.owner = std::string(owner);
  doc.pq_public_key = std::string(public_key);
  doc.display_name = data.display_name;
  doc.bio = data.bio;
  doc.website = data.website;
  doc.avatar_url = data.avatar_url;
  doc.public_note = data.public_note;
  doc.node_operator = data.node_operator;
  doc.recovery_guardians = data.recovery_guardians;
  doc.update_block = block;
  doc.update_tx_hash = std::string(tx_hash);

  util::WriterLock lock(&mu_);
  if (const auto old = state_.docs.find(doc.name); old != state_.docs.end()) {
    // Attestations were given to the old owner, so a new owner starts without them. The old
    // owner's index entry goes as well, but only if it still points to this name.
    if (old->second.owner == doc.owner) {
      doc.attestations = old->second.attestations;
    } else if (!old->second.owner.empty()) {
      Unmap(state_.addr_to_name, old->second.owner, doc.name);
    }
  }
  // The latest update wins the index: if an address updates "x" and then "y", it resolves to "y",
  // while the document "x" remains reachable by name. This must run before doc is moved away
  // below.
  state_.addr_to_name.insert_or_assign(doc.owner, doc.name);
  // The key is copied out first so that it does not depend on doc, which is moved in the same
  // call.
  std::string key = doc.name;
  state_.docs.insert_or_assign(std::move(key), std::move(doc));
}

// Keeps at most one attestation per attester address: a newer one replaces the older and goes to
// the end of the list. If the target is unknown or not active, the call returns silently without
// storing anything.
void DIDRegistry::AddAttestation(std::string_view target_name, DIDAttestationDoc attestation) {
  const std::string target = NormalizeName(target_name);
  attestation.attester_name = NormalizeName(attestation.attester_name);
  attestation.attester_address = TrimLower(attestation.attester_address);
  util::WriterLock lock(&mu_);
  const auto it = state_.docs.find(target);
  if (it == state_.docs.end() || !it->second.active()) return;
  std::vector<DIDAttestationDoc>& list = it->second.attestations;
  std::erase_if(list, [&](const DIDAttestationDoc& a) {
    // The stored address is normalised again for the comparison, because attestations loaded
    // through ImportState did not pass through this method.
    return TrimLower(a.attester_address) == attestation.attester_address;
  });
  list.push_back(std::move(attestation));
}

// Resets the document to name and new owner only, so key, profile, guardians and attestations of
// the previous owner are gone. Names without a document are ignored and get no index entry.
void DIDRegistry::OnNameTransfer(std::string_view name, std::string_view new_owner) {
  const std::string n = NormalizeName(name);
  util::WriterLock lock(&mu_);
  const auto it = state_.docs.find(n);
  if (it == state_.docs.end()) return;
  // Has to happen while the old owner is still in the document. Unmapping before the insert below
  // also keeps the entry intact when old and new owner are the same address.
  if (!it->second.owner.empty()) Unmap(state_.addr_to_name, it->second.owner, n);
  DIDDocument cleared;
  cleared.name = n;
  cleared.owner = std::string(new_owner);
  it->second = std::move(cleared);
  state_.addr_to_name.insert_or_assign(std::string(new_owner), n);
}

DIDRegistryState DIDRegistry::ExportState() const {
  util::ReaderLock lock(&mu_);
  return state_;
}

// Replaces the complete state, with no merging and no consistency check between documents and
// index. Taking the argument by value means that any copying is done before the lock is held.
void DIDRegistry::ImportState(DIDRegistryState state) {
  util::WriterLock lock(&mu_);
  state_ = std::move(state);
}

void DIDRegistry::WriteJson(json::Writer* w) const {
  // Held until the whole state is written, so the output is one consistent snapshot without an
  // extra copy; writers wait for that time.
  util::ReaderLock lock(&mu_);
  state_.WriteJson(w);
}

// ---------------------------------------------------------------------------------------------
// Payload rules

util::Result<DIDUpdateData> ParseDIDUpdateData(std::string_view data) {
  const std::string_view text = TrimUnicodeSpace(data);
  // An empty payload is valid and yields default data; passed on to Upsert, it clears the profile.
  if (text.empty()) return DIDUpdateData{};
  util::Result<DIDUpdateData> decoded = DecodeUpdate(text);
  if (!decoded.ok()) return util::Errorf("did_update: ungueltiges JSON: %w", decoded.error());
  DIDUpdateData d = std::move(decoded).value();
  // Trimming comes before the checks, so outer whitespace does not count towards the limits and a
  // field of blanks only is treated as empty.
  d.display_name = std::string(TrimUnicodeSpace(d.display_name));
  d.bio = std::string(TrimUnicodeSpace(d.bio));
  d.website = std::string(TrimUnicodeSpace(d.website));
  d.avatar_url = std::string(TrimUnicodeSpace(d.avatar_url));
  d.public_note = std::string(TrimUnicodeSpace(d.public_note));
  ZV_RETURN_IF_ERROR(CheckText("display_name", d.display_name, kDIDDisplayNameMax));
  ZV_RETURN_IF_ERROR(CheckText("bio", d.bio, kDIDBioMax));
  ZV_RETURN_IF_ERROR(CheckUrl("website", d.website));
  ZV_RETURN_IF_ERROR(CheckUrl("avatar_url", d.avatar_url));
  ZV_RETURN_IF_ERROR(CheckText("public_note", d.public_note, kDIDPublicNoteMax));
  ZV_ASSIGN_OR_RETURN(d.recovery_guardians, NormalizeGuardians(d.recovery_guardians));
  return d;
}

util::Result<> ValidateDIDRecoveryGuardians(const std::vector<std::string>& guardians,
                                            std::string_view owner) {
  // Only the owner is normalised, so the list must already come from ParseDIDUpdateData. The test
  // is separate from the parser because the payload does not contain the owner's address.
  const std::string self = TrimLower(owner);
  if (std::find(guardians.begin(), guardians.end(), self) != guardians.end()) {
    return util::Error("did_update: recovery_guardian darf nicht die eigene Adresse sein");
  }
  return util::Ok();
}

util::Result<DIDAttestationData> ParseDIDAttestationData(std::string_view data) {
  const std::string_view text = TrimUnicodeSpace(data);
  if (text.empty()) return util::Error("did_attestation: leeres Data");
  util::Result<DIDAttestationData> decoded = DecodeAttestation(text);
  if (!decoded.ok()) {
    return util::Errorf("did_attestation: ungueltiges JSON: %w", decoded.error());
  }
  DIDAttestationData d = std::move(decoded).value();
  d.target_name = NormalizeName(d.target_name);
  if (d.target_name.empty()) return util::Error("did_attestation: target_name erforderlich");
  d.statement = std::string(TrimUnicodeSpace(d.statement));
  ZV_RETURN_IF_ERROR(CheckText("statement", d.statement, kDIDStatementMax));
  return d;
}

util::Result<> ValidateDIDAttestationContent(std::string_view data, std::string_view attester,
                                             const DIDRegistry* registry) {
  // Measured in raw bytes, including outer whitespace, and done first so that oversized input is
  // never parsed.
  if (data.size() > kDIDAttestationMaxDataBytes) {
    return util::Errorf("did_attestation: Data zu gross (max %d Bytes)",
                        kDIDAttestationMaxDataBytes);
  }
  ZV_ASSIGN_OR_RETURN(const DIDAttestationData d, ParseDIDAttestationData(data));
  if (registry == nullptr) return util::Error("did_attestation: DID Registry nicht verfuegbar");
  const std::optional<DIDDocument> target = registry->GetByName(d.target_name);
  if (!target || !target->active()) return util::Error("did_attestation: Ziel-ZideID nicht aktiv");
  const std::optional<DIDDocument> self = registry->GetByAddress(TrimLower(attester));
  if (!self || !self->active()) {
    return util::Error("did_attestation: Attester braucht aktive ZideID");
  }
  if (!self->node_operator) {
    return util::Error("did_attestation: Attester muss als Node-Operator markiert sein");
  }
  // Comparing names is not enough: one address may own two names, and attesting from one to the
  // other is caught by the owner comparison.
  if (self->name == target->name || UnicodeLower(self->owner) == UnicodeLower(target->owner)) {
    return util::Error("did_attestation: Self-Attestation nicht erlaubt");
  }
  return util::Ok();
}

// Checks the form only. The name is trimmed but not yet normalised, and whether the key is well
// formed is left to ValidateDIDRecoveryContent.
util::Result<DIDRecoveryData> ParseDIDRecoveryData(std::string_view data) {
  const std::string_view text = TrimUnicodeSpace(data);
  if (text.empty()) return util::Error("did_recovery: leeres Data");
  util::Result<DIDRecoveryData> decoded = DecodeRecovery(text);
  if (!decoded.ok()) return util::Errorf("did_recovery: ungueltiges JSON: %w", decoded.error());
  DIDRecoveryData d = std::move(decoded).value();
  d.name = std::string(TrimUnicodeSpace(d.name));
  d.new_pq_public_key = TrimLower(d.new_pq_public_key);
  d.nonce = TrimLower(d.nonce);
  if (d.name.empty() || d.new_pq_public_key.empty() || d.nonce.empty()) {
    return util::Error("did_recovery: name, new_pq_public_key und nonce erforderlich");
  }
  if (!ValidDIDLoginNonce(d.nonce)) {
    return util::Error("did_recovery: nonce muss 64 hex Zeichen sein");
  }
  if (d.attestations.empty())
    return util::Error("did_recovery: mindestens eine attestation noetig");
  return d;
}

// Decides whether guardians may replace the key of a document. The cheap checks on size,
// ownership, key format and guardian membership come first, the signature checks last. Nothing is
// changed here; success only means that the recovery may be applied.
util::Result<> ValidateDIDRecoveryContent(std::string_view data, std::string_view fee_payer,
                                          const NameRegistry* names, const DIDRegistry* dids) {
  if (data.size() > kDIDRecoveryMaxDataBytes) {
    return util::Errorf("did_recovery: Data zu gross (max %d Bytes)", kDIDRecoveryMaxDataBytes);
  }
  ZV_ASSIGN_OR_RETURN(const DIDRecoveryData d, ParseDIDRecoveryData(data));
  if (names == nullptr || dids == nullptr) {
    return util::Error("did_recovery: Registry nicht verfuegbar");
  }
  const std::string name = NormalizeName(d.name);
  const std::string owner = names->Resolve(name);
  if (owner.empty()) return util::Error("did_recovery: zide.name unbekannt");
  const std::optional<DIDDocument> doc = dids->GetByName(name);
  if (!doc || !doc->active()) return util::Error("did_recovery: keine aktive DID");
  // The name registry and the document must agree on the owner, compared exactly. A document left
  // from another owner therefore cannot be recovered.
  if (doc->owner != owner) return util::Error("did_recovery: Besitzer stimmt nicht");
  if (doc->recovery_guardians.empty()) {
    return util::Error("did_recovery: keine recovery_guardians — zuerst in did_update setzen");
  }
  if (!ValidDilithiumMode3PublicKeyHex(d.new_pq_public_key)) {
    return util::Error("did_recovery: new_pq_public_key ungueltig (Dilithium Mode3)");
  }
  if (d.new_pq_public_key == TrimLower(doc->pq_public_key)) {
    return util::Error("did_recovery: neuer Key identisch mit aktuellem");
  }
  std::set<std::string, std::less<>> guardians;
  for (const std::string& g : doc->recovery_guardians) {
    std::string normalised = TrimLower(g);
    if (!normalised.empty()) guardians.insert(std::move(normalised));
  }
  // Passing this also proves that the set is not empty, because empty entries were never inserted.
  // The fee payer need not be among the signers.
  if (!guardians.contains(TrimLower(fee_payer))) {
    return util::Error("did_recovery: Fee-Zahler (From) muss ein eingetragener Buerge sein");
  }
  // The distinct guardians decide; a stored list never holds an empty or repeated entry.
  const size_t required = guardians.size() >= 2 ? 2 : 1;
  if (d.attestations.size() < required) {
    return util::Errorf("did_recovery: mindestens %d attestation(s) noetig", required);
  }
  // The document's last update hash is part of the signed text, so signatures collected earlier
  // stop matching once Upsert stores a new hash.
  const std::string message =
      DIDRecoveryMessageV2(name, doc->update_tx_hash, d.new_pq_public_key, d.nonce);
  std::set<std::string, std::less<>> seen;
  // Every listed signature must hold, also those beyond the required number.
  for (size_t i = 0; i < d.attestations.size(); ++i) {
    const DIDRecoveryAttestation& a = d.attestations[i];
    const std::string address = TrimLower(a.address);
    const std::string_view key = TrimUnicodeSpace(a.public_key);
    const std::string_view signature = TrimUnicodeSpace(a.signature);
    if (address.empty() || key.empty() || signature.empty()) {
      return util::Errorf("did_recovery: attestation %d unvollstaendig", i);
    }
    if (!guardians.contains(address)) {
      return util::Errorf("did_recovery: attestation %s kein Buerge", address);
    }
    // The count above looks at list entries, not signers: with two required, the same guardian
    // listed twice passes it and is stopped here.
    if (!seen.insert(address).second) {
      return util::Errorf("did_recovery: doppelte attestation fuer %s", address);
    }
    // Ties the supplied key to the guardian's address. Without it, a signature made with an
    // unrelated key could be presented under a guardian's address.
    if (PublicKeyToAddress(key) != address) {
      return util::Errorf("did_recovery: public_key passt nicht zu address %s", address);
    }
    if (!VerifySignature(key, message, signature)) {
      return util::Errorf("did_recovery: ungueltige Signatur von %s", address);
    }
  }
  return util::Ok();
}

// Tests length and hex digits only, at two characters per key byte after trimming; both letter
// cases depend on what HexDecode accepts.
bool ValidDilithiumMode3PublicKeyHex(std::string_view text) {
  const std::string_view t = TrimUnicodeSpace(text);
  if (t.size() != 2 * crypto::kDilithiumPublicKeySize) return false;
  return util::HexDecode(t).ok();
}

// Lower-cases before testing, so upper-case hex passes too. ParseDIDRecoveryData uses it for the
// recovery nonce as well.
bool ValidDIDLoginNonce(std::string_view text) { return IsLowerHex64(TrimLower(text)); }

// Builds tag|nonce|expires|audience. Signer and verifier need identical bytes, hence the fixed
// order and the lower-cased nonce. Nonce "AB", expires 5 and audience "a|b" give the tag followed
// by "|ab|5|ab".
std::string DIDLoginMessageV1(std::string_view nonce, int64_t expires, std::string_view audience) {
  std::string aud(TrimUnicodeSpace(audience));
  if (aud.empty()) aud = std::string(kDIDDefaultAudience);
  // "|" separates the fields, so removing it keeps an audience from looking like additional ones.
  std::erase(aud, '|');
  std::string text(kDIDLoginTag);
  text.push_back('|');
  text.append(UnicodeLower(nonce));
  text.push_back('|');
  util::AppendDecimal(&text, expires);
  text.push_back('|');
  text.append(aud);
  return text;
}

std::string DIDRecoveryMessageV2(std::string_view name, std::string_view update_tx_hash,
                                 std::string_view new_public_key, std::string_view nonce) {
  std::string text(kDIDRecoveryTag);
  // The order of the parts belongs to the signed format; changing it invalidates existing
  // signatures. Each part gets its separator even when empty, so a missing update hash shows up as
  // "||" and the later parts keep their place.
  for (const std::string& part : {NormalizeName(name), std::string(update_tx_hash),
                                  UnicodeLower(new_public_key), UnicodeLower(nonce)}) {
    text.push_back('|');
    text.append(part);
  }
  return text;
}

}  // namespace zovuduv::core
