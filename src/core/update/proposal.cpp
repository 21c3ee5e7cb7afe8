/*
 * Turns update proposals into JSON and back, and signs and checks them. WriteProposal produces
 * both the stored form and the bytes to hash, so the two differ only in indentation and the
 * signature. Sign and Verify both go through CanonicalJson and HashBytes, which is why they agree
 * on the message. Parsing does not check the signature, so a caller must still run Verify on what
 * ProposalFromJson returns. Changing a hashed field after Sign makes the signature stale.
 */
#include "core/update/proposal.h"

#include <regex>
#include <vector>

#include <boost/json.hpp>

#include "util/format.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/sha256.h"

namespace zovuduv::core {
namespace {

void WriteMap(util::json::Writer& w, const StringMap& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {  // std::map: ascending byte order, as the hash needs
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

// Member order and the rules for leaving members out are part of the hash: moving a key, or
// writing an empty min_version, would invalidate signatures made before.
void WriteProposal(util::json::Writer& w, const UpdateProposal& p, bool with_signature) {
  w.BeginObject();
  w.Key("version");
  w.String(p.version);
  if (!p.min_version.empty()) {
    w.Key("min_version");
    w.String(p.min_version);
  }
  w.Key("release_notes");
  w.String(p.release_notes);
  w.Key("is_hard_fork");
  w.Bool(p.is_hard_fork);
  if (p.activation_block != 0) {
    w.Key("activation_block");
    w.Uint(p.activation_block);
  }
  w.Key("binary_hashes");
  // Absent and empty maps give different bytes, null and {}, and so different hashes.
  // download_urls makes no such distinction.
  if (p.binary_hashes) {
    WriteMap(w, *p.binary_hashes);
  } else {
    w.Null();
  }
  if (!p.download_urls.empty()) {
    w.Key("download_urls");
    WriteMap(w, p.download_urls);
  }
  w.Key("proposed_at");
  w.Time(p.proposed_at);
  w.Key("proposed_at_block");
  w.Uint(p.proposed_at_block);
  w.Key("founder_signature");
  w.String(with_signature ? p.founder_signature : "");
  w.EndObject();
}

util::Sha256Digest HashBytes(const UpdateProposal& p) { return util::Sha256(p.CanonicalJson()); }

}  // namespace

std::string UpdateProposal::CanonicalJson() const {
  std::string out;
  util::json::Writer w(&out);
  WriteProposal(w, *this, false);
  return out;
}

std::string UpdateProposal::ProposalHash() const { return util::HexEncode(HashBytes(*this)); }

util::Result<> UpdateProposal::Verify(const p2p::PublicKey& founder) const {
  util::Result<std::vector<uint8_t>> sig = util::HexDecode(founder_signature);
  if (!sig.ok()) return util::Errorf("ungültige Signatur (hex): %w", sig.error());
  // Counts bytes, not digits: 126 hex digits decode to 63 bytes and are reported as 63.
  if (sig->size() != p2p::kEd25519SignatureSize) {
    return util::Error(util::Format("Signatur hat falsche Laenge: %d", sig->size()));
  }
  // The signature covers the 32 hash bytes, not their hex text.
  const util::Sha256Digest hash = HashBytes(*this);
  if (!founder.Verify(hash, *sig)) return util::Error("Founder-Signatur ungültig");
  return util::Ok();
}

util::Result<> UpdateProposal::Sign(std::string_view seed_hex) {
  util::Result<std::vector<uint8_t>> seed = util::HexDecode(seed_hex);
  if (!seed.ok()) return util::Errorf("ungültiger Private Key Seed: %w", seed.error());
  if (seed->size() != p2p::kEd25519KeySize) {
    return util::Error(util::Format("Private Key Seed hat falsche Laenge: %d", seed->size()));
  }
  ZV_ASSIGN_OR_RETURN(p2p::PrivateKey key, p2p::PrivateKey::FromSeed(*seed));
  const util::Sha256Digest hash = HashBytes(*this);
  ZV_ASSIGN_OR_RETURN(auto sig, key.Sign(hash));
  // Assigned last, so an error above leaves the earlier signature as it was.
  founder_signature = util::HexEncode(sig);
  return util::Ok();
}

std::string UpdateProposal::BinaryHash(std::string_view platform) const {
  if (!binary_hashes) return {};
  auto it = binary_hashes->find(platform);
  // A proposal without a map, a map without the platform and an entry with empty text all give the
  // same empty result.
  return it == binary_hashes->end() ? std::string() : it->second;
}

std::string UpdateProposal::ToJson(int indent) const {
  std::string out;
  util::json::Writer w(&out, indent);
  WriteProposal(w, *this, true);
  return out;
}

util::Result<UpdateProposal> ProposalFromJson(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(boost::json::object o, util::json::ParseObject(text));
  UpdateProposal p;
  namespace json = util::json;
  ZV_RETURN_IF_ERROR(json::GetString(o, "version", &p.version));
  ZV_RETURN_IF_ERROR(json::GetString(o, "min_version", &p.min_version));
  ZV_RETURN_IF_ERROR(json::GetString(o, "release_notes", &p.release_notes));
  ZV_RETURN_IF_ERROR(json::GetBool(o, "is_hard_fork", &p.is_hard_fork));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "activation_block", &p.activation_block));
  // Null and missing members skip this block, so binary_hashes stays unset. An empty object still
  // gives an empty map, which keeps the hash the same after a round trip.
  if (const boost::json::value* h = o.if_contains("binary_hashes"); h != nullptr && !h->is_null()) {
    StringMap m;
    ZV_RETURN_IF_ERROR(json::GetStringMap(o, "binary_hashes", &m));
    p.binary_hashes = std::move(m);
  }
  ZV_RETURN_IF_ERROR(json::GetStringMap(o, "download_urls", &p.download_urls));
  ZV_RETURN_IF_ERROR(json::GetTime(o, "proposed_at", &p.proposed_at));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "proposed_at_block", &p.proposed_at_block));
  ZV_RETURN_IF_ERROR(json::GetString(o, "founder_signature", &p.founder_signature));
  return p;
}

util::Result<p2p::PublicKey> ParseFounderPublicKey(std::string_view hex) {
  std::array<uint8_t, p2p::kEd25519KeySize> raw{};
  // Checked first so that the digits fill raw exactly, two per byte: 32 bytes need 64.
  if (hex.size() != 2 * raw.size()) {
    return util::Error(util::Format("Founder-Key: %d Hex-Zeichen statt 64", hex.size()));
  }
  ZV_RETURN_IF_ERROR(util::HexDecodeInto(hex, raw));
  return p2p::PublicKey::FromRaw(raw);
}

const p2p::PublicKey& BuiltInFounderPublicKey() {
  // Built once on first use and never freed, so the reference stays valid during program exit too.
  static const p2p::PublicKey* const kKey =
      new p2p::PublicKey(*ParseFounderPublicKey(kBuiltInFounderPublicKeyHex));
  return *kKey;
}

bool IsSafeVersionText(std::string_view version) {
  static const std::regex kPattern("^[0-9]+(\\.[0-9]+){0,2}$");
  return std::regex_match(version.begin(), version.end(), kPattern);
}

}  // namespace zovuduv::core
