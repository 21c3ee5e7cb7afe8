// The secure random source of the process: OpenSSL's CSPRNG, seeded by the kernel.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "util/result.h"

namespace zovuduv::util {

// Fills `out` with random bytes. Fails only when the generator does (unseeded or broken), with
// "zufallsquelle (RAND_bytes) fehlgeschlagen: <OpenSSL's reason>"; `out` is then partly
// written and must not be used.
Result<> RandomBytes(std::span<uint8_t> out);

}  // namespace zovuduv::util
