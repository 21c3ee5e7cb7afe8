// Salts, password hashes and wallet encryption keys.
//
// Every hash and key is Argon2id (version 1.3) over the UTF-8 bytes of the password and the
// bytes of a salt given as hex text: time cost 3, 64 MiB, 4 lanes, 32 bytes out, no secret and
// no associated data. A password hash is that output as 64 lower-case hex digits, a key the
// raw 32 bytes.
//
// Cost: each derivation holds 64 MiB for a noticeable fraction of a second. At most
// kMaxConcurrentDerivations run at once in the process; further callers wait, so a burst of
// logins can't exhaust memory. Don't call these under a wallet or chain lock.
//
// Salts: the hex text is read up to the first invalid digit pair (salts from GenerateSalt always
// decode fully). Argon2 needs at least 8 salt bytes; a shorter salt, which only a damaged or
// hand-edited record holds, makes the derivation fail.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zovuduv::core {

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kEncryptionKeySize = 32;
inline constexpr int kMaxConcurrentDerivations = 2;

// A derived 32-byte key. Wiped when destroyed; copies are wiped too.
class EncryptionKey {
 public:
  EncryptionKey() { bytes_.fill(0); }
  EncryptionKey(const EncryptionKey&) = default;
  EncryptionKey& operator=(const EncryptionKey&) = default;
  ~EncryptionKey();

  std::span<const uint8_t, kEncryptionKeySize> bytes() const { return bytes_; }
  std::span<uint8_t, kEncryptionKeySize> mutable_bytes() { return bytes_; }

 private:
  std::array<uint8_t, kEncryptionKeySize> bytes_;
};

// 16 bytes from the secure random source as 32 lower-case hex digits.
util::Result<std::string> GenerateSalt();

// The password hash of `password` under `salt_hex`. Fails only for a salt under 8 bytes or
// when Argon2 can't get its memory ("argon2id fehlgeschlagen: <reason>").
util::Result<std::string> HashPassword(std::string_view password, std::string_view salt_hex);

// The raw key of `password` under `salt_hex`; fails like HashPassword.
util::Result<EncryptionKey> DeriveEncryptionKey(std::string_view password,
                                                std::string_view salt_hex);

// Whether HashPassword(password, salt_hex) equals `expected_hash`, compared in constant time.
// False when the derivation fails and for an empty `expected_hash`, so a record with blank
// fields never accepts a password.
bool PasswordMatches(std::string_view password, std::string_view salt_hex,
                     std::string_view expected_hash);

}  // namespace zovuduv::core
