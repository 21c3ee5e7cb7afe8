// The signing text and the signature check of transactions.
#include <span>
#include <string>
#include <vector>

#include "core/transaction/transaction.h"
#include "crypto/dilithium.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace zovuduv::core {
namespace {

using util::AppendDecimal;

// L(s): the byte length in decimal, ":", s and ",".
void AppendField(std::string* out, std::string_view s) {
  // The length counts bytes, not characters. It keeps neighbouring fields apart: "ab" and "c" give
  // "2:ab,1:c,", while "a" and "bc" give "1:a,2:bc,".
  AppendDecimal(out, s.size());
  *out += ':';
  *out += s;
  *out += ',';
}

}  // namespace

// Hashes the key twice with SHA-256 and writes the first 20 bytes as 40 hex digits after the
// prefix.
std::string AddressOfPublicKey(std::span<const uint8_t> public_key) {
  const util::Sha256Digest d1 = util::Sha256(public_key);
  const util::Sha256Digest d2 = util::Sha256(d1);
  std::string address(kAddressPrefix);
  util::AppendHex(&address, std::span<const uint8_t>(d2.data(), 20));
  return address;
}

// Covers `public_key` and `data`, which CalculateHash leaves out. Any change to the order or
// separators invalidates existing signatures.
std::string Transaction::SigningText() const {
  std::string text = "zovuduv-tx-v1\n";
  text.reserve(text.size() + type.size() + from.size() + to.size() + public_key.size() +
               data.size() + 128);
  AppendField(&text, type);
  AppendField(&text, from);
  AppendField(&text, to);
  AppendDecimal(&text, amount);
  text += ',';
  AppendDecimal(&text, fee);
  text += ',';
  AppendDecimal(&text, timestamp);
  text += ',';
  AppendDecimal(&text, nonce);
  text += ',';
  AppendField(&text, public_key);
  AppendField(&text, data);
  return text;
}

util::Result<> Transaction::Verify() const {
  if (!IsSignedTxType(type)) return util::Ok();
  const std::string_view short_hash = std::string_view(hash).substr(0, 16);
  if (signature.empty()) return util::Errorf("TX %s: keine Signatur vorhanden", short_hash);
  if (public_key.empty()) return util::Errorf("TX %s: kein Public Key vorhanden", short_hash);
  // The signature does not cover the `hash` field, so this comparison is what ties the stored hash
  // to the contents.
  if (CalculateHash() != hash) return util::Errorf("TX %s: Hash-Integritaet verletzt", short_hash);
  util::Result<std::vector<uint8_t>> key = util::HexDecode(public_key);
  if (!key.ok()) return util::Errorf("TX %s: ungueltiger Public Key (hex)", short_hash);
  // Ties the key to the sender; otherwise any valid key pair could sign for any `from`.
  if (AddressOfPublicKey(*key) != from) {
    return util::Errorf("TX %s: Public Key passt nicht zur Absender-Adresse", short_hash);
  }
  util::Result<std::vector<uint8_t>> sig = util::HexDecode(signature);
  const util::Sha256Digest digest = util::Sha256(SigningText());
  // The order matters: `*sig` may be read only once decoding succeeded, and the key size is
  // checked before the key reaches the verifier.
  if (!sig.ok() || key->size() != crypto::kDilithiumPublicKeySize ||
      !crypto::Verify(*key, digest, *sig)) {
    return util::Errorf("TX %s: ungueltige Dilithium-Signatur", short_hash);
  }
  return util::Ok();
}

}  // namespace zovuduv::core
