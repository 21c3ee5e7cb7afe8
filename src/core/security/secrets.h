// Wiping of secret buffers, shared by the password, wallet and session code (their random
// bytes come from util/random.h).
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zovuduv::core {

// Overwrites the bytes in a way the compiler can't drop (OPENSSL_cleanse).
void WipeBytes(std::span<uint8_t> bytes);
// Overwrites the string's whole buffer, then empties it.
void WipeString(std::string* s);

}  // namespace zovuduv::core
