// Addresses and signature checks of Dilithium3 keys.
//
// An address is "zide" followed by the first 20 bytes of SHA-256(SHA-256(public key bytes)) as
// 40 lower-case hex digits; the rule itself (AddressOfPublicKey, kAddressPrefix,
// kAddressLength) lives with the transaction record, whose check needs it. What is signed is
// always SHA-256 of the message; keys and signatures travel as hex text (either case accepted
// on input).
//
// Thread-safety: pure functions. Errors: none; malformed input gives "" or false.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/transaction/transaction.h"

namespace zovuduv::core {

// The address of a hex public key; "" when the text is empty or not hex. The key's length
// plays no part.
std::string PublicKeyToAddress(std::string_view public_key_hex);

// The syntax check of addresses: after trimming white space and folding ASCII case, exactly
// "zide" and 40 hex digits. No checksum is looked at.
bool IsZideAddressFormat(std::string_view text);

// Whether `signature_hex` is a valid Dilithium3 signature of SHA-256(message) under
// `public_key_hex`; false for bad hex and for a key or signature of the wrong size.
bool VerifySignature(std::string_view public_key_hex, std::span<const uint8_t> message,
                     std::string_view signature_hex);
bool VerifySignature(std::string_view public_key_hex, std::string_view message,
                     std::string_view signature_hex);

}  // namespace zovuduv::core
