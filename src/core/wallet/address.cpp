#include "core/wallet/address.h"

#include <vector>

#include "crypto/dilithium.h"
#include "util/hex.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace zovuduv::core {
namespace {

// Length of the white-space rune (Unicode White_Space, as Go's unicode.IsSpace) that starts
// `s`, or 0.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  if (s.size() >= 2 && b == 0xc2 && (s[1] == '\x85' || s[1] == '\xa0')) return 2;
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    const uint32_t r = (b & 0x0f) << 12 | (b1 & 0x3f) << 6 | (b2 & 0x3f);
    if ((b & 0xf0) == 0xe0 && (b1 & 0xc0) == 0x80 && (b2 & 0xc0) == 0x80 &&
        (r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f ||
         r == 0x205f || r == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

// The same at the end: the white-space runes are 1, 2 or 3 bytes long.
size_t SpaceAtBack(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAtFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string PublicKeyToAddress(std::string_view public_key_hex) {
  if (public_key_hex.empty()) return {};
  util::Result<std::vector<uint8_t>> bytes = util::HexDecode(public_key_hex);
  if (!bytes.ok()) return {};
  return AddressOfPublicKey(*bytes);
}

bool IsZideAddressFormat(std::string_view text) {
  for (size_t n; (n = SpaceAtFront(text)) != 0;) text.remove_prefix(n);
  for (size_t n; (n = SpaceAtBack(text)) != 0;) text.remove_suffix(n);
  if (text.size() != kAddressLength) return false;
  for (size_t i = 0; i < kAddressPrefix.size(); ++i) {
    if (util::AsciiLower(text[i]) != kAddressPrefix[i]) return false;
  }
  for (size_t i = kAddressPrefix.size(); i < text.size(); ++i) {
    if (!IsHexDigit(text[i])) return false;
  }
  return true;
}

bool VerifySignature(std::string_view public_key_hex, std::span<const uint8_t> message,
                     std::string_view signature_hex) {
  util::Result<std::vector<uint8_t>> key = util::HexDecode(public_key_hex);
  util::Result<std::vector<uint8_t>> sig = util::HexDecode(signature_hex);
  if (!key.ok() || !sig.ok() || key->size() != crypto::kDilithiumPublicKeySize) return false;
  const util::Sha256Digest digest = util::Sha256(message);
  return crypto::Verify(*key, digest, *sig);
}

bool VerifySignature(std::string_view public_key_hex, std::string_view message,
                     std::string_view signature_hex) {
  return VerifySignature(
      public_key_hex,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()),
      signature_hex);
}

}  // namespace zovuduv::core
