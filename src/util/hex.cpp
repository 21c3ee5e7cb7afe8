#include "util/hex.h"

#include <array>

namespace zovuduv::util {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Two output characters per byte value, so encoding is one table load per byte.
constexpr std::array<std::array<char, 2>, 256> kEncodeTable = [] {
  std::array<std::array<char, 2>, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = {kDigits[i >> 4], kDigits[i & 15]};
  return t;
}();

constexpr uint8_t kBad = 0xFF;
constexpr std::array<uint8_t, 256> kDecodeTable = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<uint8_t>(10 + i);
    t['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}();

// Go prints the offending byte with %#U: "U+0067 'g'", the character left out when it is not
// printable. For code points below 256 the printable ones are ASCII 0x20-0x7E and Latin-1
// 0xA1-0xFF except the soft hyphen.
Error InvalidByte(uint8_t b) {
  std::string msg = "encoding/hex: invalid byte: U+00";
  constexpr char kUpper[] = "0123456789ABCDEF";
  msg.push_back(kUpper[b >> 4]);
  msg.push_back(kUpper[b & 15]);
  const bool printable = (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b != 0xAD);
  if (printable) {
    msg += " '";
    if (b < 0x80) {
      msg.push_back(static_cast<char>(b));
    } else {
      msg.push_back(static_cast<char>(0xC0 | (b >> 6)));
      msg.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    msg += "'";
  }
  return Error(std::move(msg));
}

Error OddLength() { return Error("encoding/hex: odd length hex string"); }

// Decodes the complete pairs of `text` into `out` (which holds text.size() / 2 bytes, or is
// empty to only check), then reports a trailing half pair the way Go does.
Result<> DecodePairs(std::string_view text, uint8_t* out) {
  const size_t pairs = text.size() / 2;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < pairs; ++i) {
    const uint8_t hi = kDecodeTable[in[2 * i]];
    const uint8_t lo = kDecodeTable[in[2 * i + 1]];
    if ((hi | lo) > 15) {  // kBad has the high bits set
      return InvalidByte(hi == kBad ? in[2 * i] : in[2 * i + 1]);
    }
    if (out != nullptr) out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    const uint8_t last = in[text.size() - 1];
    if (kDecodeTable[last] == kBad) return InvalidByte(last);
    return OddLength();
  }
  return Ok();
}

}  // namespace

void AppendHex(std::string* out, std::span<const uint8_t> data) {
  const size_t start = out->size();
  out->resize(start + 2 * data.size());
  char* p = out->data() + start;
  for (uint8_t b : data) {
    p[0] = kEncodeTable[b][0];
    p[1] = kEncodeTable[b][1];
    p += 2;
  }
}

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  AppendHex(&out, data);
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 2);
  ZV_RETURN_IF_ERROR(DecodePairs(text, out.data()));
  return out;
}

std::vector<uint8_t> HexDecodePrefix(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const uint8_t hi = kDecodeTable[in[i]];
    const uint8_t lo = kDecodeTable[in[i + 1]];
    if ((hi | lo) > 15) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

Result<> HexDecodeInto(std::string_view text, std::span<uint8_t> out) {
  if (text.size() == 2 * out.size()) return DecodePairs(text, out.data());
  ZV_RETURN_IF_ERROR(DecodePairs(text, nullptr));
  return Error("encoding/hex: wrong length " + std::to_string(text.size() / 2) + ", want " +
               std::to_string(out.size()));
}

}  // namespace zovuduv::util
