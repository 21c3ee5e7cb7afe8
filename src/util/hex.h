// Hex texts of byte strings: lower-case on output, either case on input.
//
// Decoding errors carry the texts of Go's encoding/hex ("encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: U+0067 'g'"), because those texts reach logs and API answers.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zovuduv::util {

// Lower-case hex of `data`, two characters per byte.
std::string HexEncode(std::span<const uint8_t> data);

// Appends the lower-case hex of `data` to `*out`.
void AppendHex(std::string* out, std::span<const uint8_t> data);

// Decodes `text` (upper- or lower-case digits). An invalid digit is reported before an odd
// length, as Go does.
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

// Decodes `text` into exactly `out.size()` bytes, e.g. a 32-byte hash. On error `out` may be
// partly written. A well-formed text of another length fails with
// "encoding/hex: wrong length N, want M" (N and M in bytes).
Result<> HexDecodeInto(std::string_view text, std::span<uint8_t> out);

// The bytes of the complete pairs of `text` up to the first pair with an invalid digit; a lone
// last digit is dropped. Never fails: for stored values of which only the sound prefix counts.
std::vector<uint8_t> HexDecodePrefix(std::string_view text);

}  // namespace zovuduv::util
