// SHA-256 and HMAC-SHA256 of byte strings, as records, messages and tokens are hashed.
//
// Thread-safety: pure functions. Hashing cannot fail; an OpenSSL fault (which only a broken
// installation or memory exhaustion causes) ends the process, since no record could be
// hashed correctly afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zovuduv::util {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
Sha256Digest Sha256(std::span<const uint8_t> data);
// The digest of `a` followed by `b`, without copying them together (running transcript hashes).
Sha256Digest Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The digest as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

// HMAC-SHA256 (RFC 2104) of `data` under `key`; keys of any length.
Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

}  // namespace zovuduv::util
