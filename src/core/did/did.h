// Decentralised identities ("ZideID"): a public profile document bound to a registered name,
// with the owner's Dilithium3 public key, profile texts, up to three recovery guardians and
// the attestations node operators have issued about it.
//
// Three transaction kinds drive it: `did_update` writes the document of the sender's name,
// `did_attestation` lets a node operator vouch for another identity, and `did_recovery` lets
// the guardians install a new key. A name transfer moves the document to the new owner and
// clears it. A document is active when its public key is not empty.
//
// The texts signed for a login and for a recovery are fixed here. A recovery text binds the
// document's present `update_tx_hash`, so guardian signatures lose their force with the next
// write of the document and cannot be replayed after the owner has restored a key.
//
// Ownership: a DIDRegistry owns its documents; readers get copies, and a copy of a registry
// shares no document or list with the original (a rollback copy stays as it was).
// Thread-safety: every method may be called from any thread; the writers take the registry's
// own read-write lock exclusively, the lookups shared, each for its own duration. The
// validation functions call the lookups and hold no lock between them. Lock order: the chain's
// lock, then the name registry's or this one, never both registry locks at once.
// Errors: the German texts given with each function; the first failing rule is reported.
// The registry's writers do not fail: a missing or inactive target changes nothing.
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

class NameRegistry;

inline constexpr std::string_view kTxDIDUpdate = "did_update";
inline constexpr std::string_view kTxDIDAttestation = "did_attestation";
inline constexpr std::string_view kTxDIDRecovery = "did_recovery";

inline constexpr uint64_t kDIDFeeZivi = 10'000'000;  // 0.1 ZIDE, each of the three kinds
inline constexpr size_t kDIDUpdateMaxDataBytes = 2048;
inline constexpr size_t kDIDAttestationMaxDataBytes = 1024;
inline constexpr size_t kDIDRecoveryMaxDataBytes = 65'536;
inline constexpr size_t kDIDMaxGuardians = 3;
// Limits in characters (code points).
inline constexpr size_t kDIDDisplayNameMax = 64;
inline constexpr size_t kDIDBioMax = 180;
inline constexpr size_t kDIDPublicNoteMax = 180;
inline constexpr size_t kDIDUrlMax = 160;
inline constexpr size_t kDIDStatementMax = 160;

inline constexpr std::string_view kDIDLoginTag = "zovuduv-did-login-v1";
inline constexpr std::string_view kDIDRecoveryTag = "zovuduv-did-recovery-v2";
inline constexpr std::string_view kDIDDefaultAudience = "zovuduv-oidc";

struct DIDAttestationDoc {
  std::string attester_name;     // normalised
  std::string attester_address;  // trimmed, lower-cased
  std::string attester_display_name;
  std::string statement;
  uint64_t block = 0;
  std::string tx_hash;

  // Keys attester_name, attester_address, attester_display_name (left out when empty),
  // statement (left out when empty), block, tx_hash.
  void WriteJson(util::json::Writer* w) const;
  friend bool operator==(const DIDAttestationDoc&, const DIDAttestationDoc&) = default;
};
util::Result<DIDAttestationDoc> DIDAttestationDocFromJson(const boost::json::object& o);

struct DIDDocument {
  std::string name;           // normalised; its key in the registry
  std::string owner;          // owner address
  std::string pq_public_key;  // hex Dilithium3 public key; empty: inactive
  std::string display_name;
  std::string bio;
  std::string website;
  std::string avatar_url;
  std::string public_note;
  bool node_operator = false;                   // may issue attestations
  std::vector<std::string> recovery_guardians;  // 0 to 3 lower-case addresses
  std::vector<DIDAttestationDoc> attestations;  // one per attester, in order of arrival
  uint64_t update_block = 0;  // block of the transaction that last wrote the document
  std::string update_tx_hash;

  bool active() const { return !pq_public_key.empty(); }

  // Keys name, owner, pq_public_key, display_name, bio, website, avatar_url, public_note,
  // node_operator, recovery_guardians, attestations (each left out when empty or false),
  // update_block, update_tx_hash.
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;
  friend bool operator==(const DIDDocument&, const DIDDocument&) = default;
};
util::Result<DIDDocument> DIDDocumentFromJson(const boost::json::object& o);

// `did_update` payload. Every key is left out when empty or false.
struct DIDUpdateData {
  std::string display_name;
  std::string bio;
  std::string website;
  std::string avatar_url;
  std::string public_note;
  bool node_operator = false;
  std::vector<std::string> recovery_guardians;

  std::string ToJSON() const;
  friend bool operator==(const DIDUpdateData&, const DIDUpdateData&) = default;
};

// `did_attestation` payload.
struct DIDAttestationData {
  std::string target_name;
  std::string statement;  // left out when empty

  std::string ToJSON() const;
  friend bool operator==(const DIDAttestationData&, const DIDAttestationData&) = default;
};

// One guardian signature of a recovery text.
struct DIDRecoveryAttestation {
  std::string address;     // the guardian
  std::string public_key;  // its hex Dilithium3 public key
  std::string signature;   // hex

  friend bool operator==(const DIDRecoveryAttestation&, const DIDRecoveryAttestation&) = default;
};

// `did_recovery` payload.
struct DIDRecoveryData {
  std::string name;
  std::string new_pq_public_key;
  std::string nonce;  // 64 hex digits
  std::vector<DIDRecoveryAttestation> attestations;

  std::string ToJSON() const;
  friend bool operator==(const DIDRecoveryData&, const DIDRecoveryData&) = default;
};

// The registry's two maps as a snapshot holds them.
struct DIDRegistryState {
  std::map<std::string, DIDDocument, std::less<>> docs;          // by normalised name
  std::map<std::string, std::string, std::less<>> addr_to_name;  // owner -> normalised name

  // {"docs":{...},"addr_to_didname":{...}}, keys in byte order.
  void WriteJson(util::json::Writer* w) const;
  friend bool operator==(const DIDRegistryState&, const DIDRegistryState&) = default;
};
// Reads the form WriteJson writes; absent or null maps read as empty.
util::Result<DIDRegistryState> DIDRegistryStateFromJson(const boost::json::object& o);

class DIDRegistry {
 public:
  DIDRegistry() = default;
  DIDRegistry(const DIDRegistry& other) ZV_EXCLUDES(other.mu_);
  DIDRegistry& operator=(const DIDRegistry& other) ZV_EXCLUDES(mu_, other.mu_);

  // The document of the name `address` owns; the address is used byte for byte.
  std::optional<DIDDocument> GetByAddress(std::string_view address) const ZV_EXCLUDES(mu_);
  // The name is normalised.
  std::optional<DIDDocument> GetByName(std::string_view name) const ZV_EXCLUDES(mu_);
  bool HasActiveDID(std::string_view address) const ZV_EXCLUDES(mu_);
  size_t CountActive() const ZV_EXCLUDES(mu_);

  // Writes the whole document of `name`, a normalised name used as given: the profile, mark and
  // guardians from `data`, the given key, block and hash. Attestations stay while the owner
  // stays; a new owner starts without them, and the old owner no longer finds the document.
  void Upsert(std::string_view name, std::string_view owner, std::string_view public_key,
              const DIDUpdateData& data, uint64_t block, std::string_view tx_hash) ZV_EXCLUDES(mu_);
  // Adds the attestation to an active document, replacing an earlier one of the same attester
  // address (the new one goes to the end). Names and address are normalised here.
  void AddAttestation(std::string_view target_name, DIDAttestationDoc attestation) ZV_EXCLUDES(mu_);
  // Moves the document of `name` to `new_owner` and clears everything but the name: it stays,
  // inactive, until the new owner's `did_update`.
  void OnNameTransfer(std::string_view name, std::string_view new_owner) ZV_EXCLUDES(mu_);

  DIDRegistryState ExportState() const ZV_EXCLUDES(mu_);
  // Replaces both maps as given (loading a snapshot).
  void ImportState(DIDRegistryState state) ZV_EXCLUDES(mu_);
  // The form of DIDRegistryState::WriteJson.
  void WriteJson(util::json::Writer* w) const ZV_EXCLUDES(mu_);

 private:
  mutable util::RWLock mu_;
  DIDRegistryState state_ ZV_GUARDED_BY(mu_);
};

// ---------------------------------------------------------------------------------------------
// Payload rules. Text limits count code points (an invalid byte counts as one); the URL rule
// wants an absolute URI with a host and the scheme http or https in any case.

// Empty data (after trimming) is valid and gives an empty payload, which clears the profile.
// Errors: "did_update: ungueltiges JSON: %w"; per field, in the order display_name (64), bio
// (180), website, avatar_url, public_note (180): "did_update: %s max. %d Zeichen",
// "did_update: %s darf keine Steuerzeichen enthalten" (NUL, CR, LF, tab), "did_update: %s max.
// 160 Zeichen", "did_update: %s muss eine gueltige URL sein", "did_update: %s muss mit https://
// oder http:// beginnen"; then the guardians: "did_update: leere recovery_guardian-Eintraege
// nicht erlaubt", "did_update: ungueltige recovery_guardian-Adresse: %s", "did_update:
// recovery_guardian doppelt: %s", "did_update: maximal 3 recovery_guardians". Text fields come
// back trimmed, guardians trimmed and lower-cased.
util::Result<DIDUpdateData> ParseDIDUpdateData(std::string_view data);
// "did_update: recovery_guardian darf nicht die eigene Adresse sein".
util::Result<> ValidateDIDRecoveryGuardians(const std::vector<std::string>& guardians,
                                            std::string_view owner);

// "did_attestation: leeres Data", "did_attestation: ungueltiges JSON: %w", "did_attestation:
// target_name erforderlich", then the statement's text rule (160, with the "did_update:"
// wording). The target name comes back normalised, the statement trimmed.
util::Result<DIDAttestationData> ParseDIDAttestationData(std::string_view data);
// "did_attestation: Data zu gross (max 1024 Bytes)", the parser's errors, "did_attestation:
// DID Registry nicht verfuegbar" (null registry), "did_attestation: Ziel-ZideID nicht aktiv",
// "did_attestation: Attester braucht aktive ZideID", "did_attestation: Attester muss als
// Node-Operator markiert sein", "did_attestation: Self-Attestation nicht erlaubt".
util::Result<> ValidateDIDAttestationContent(std::string_view data, std::string_view attester,
                                             const DIDRegistry* registry);

// "did_recovery: leeres Data", "did_recovery: ungueltiges JSON: %w", "did_recovery: name,
// new_pq_public_key und nonce erforderlich", "did_recovery: nonce muss 64 hex Zeichen sein",
// "did_recovery: mindestens eine attestation noetig". The name comes back trimmed, key and
// nonce trimmed and lower-cased.
util::Result<DIDRecoveryData> ParseDIDRecoveryData(std::string_view data);
// Every rule of a recovery sent by `fee_payer`; see the definition for the texts in order.
// Null registries give "did_recovery: Registry nicht verfuegbar".
util::Result<> ValidateDIDRecoveryContent(std::string_view data, std::string_view fee_payer,
                                          const NameRegistry* names, const DIDRegistry* dids);

// The trimmed text is hex and decodes to exactly 1952 bytes.
bool ValidDilithiumMode3PublicKeyHex(std::string_view text);
// The text, trimmed and lower-cased, is exactly 64 hex digits.
bool ValidDIDLoginNonce(std::string_view text);

// "zovuduv-did-login-v1|<nonce lower>|<expires>|<audience>": the audience trimmed, "" made
// "zovuduv-oidc", every '|' removed.
std::string DIDLoginMessageV1(std::string_view nonce, int64_t expires, std::string_view audience);
// "zovuduv-did-recovery-v2|<name>|<update_tx_hash>|<new key lower>|<nonce lower>": the name
// normalised, `update_tx_hash` the document's present one.
std::string DIDRecoveryMessageV2(std::string_view name, std::string_view update_tx_hash,
                                 std::string_view new_public_key, std::string_view nonce);

}  // namespace zovuduv::core
