/*
 * Fills a buffer from OpenSSL's generator and stops at the first failed call, returning OpenSSL's
 * reason text.
 */
#include "util/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "util/format.h"

namespace zovuduv::util {

Result<> RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so a larger buffer is filled in pieces.
    const size_t n = out.size() < INT_MAX ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      return Error(Format("zufallsquelle (RAND_bytes) fehlgeschlagen: %s", reason));
    }
    out = out.subspan(n);
  }
  return Ok();
}

}  // namespace zovuduv::util
