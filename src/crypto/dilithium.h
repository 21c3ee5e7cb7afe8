// CRYSTALS-Dilithium signatures, security level 3 (Dilithium3), exactly as in the round-3
// document, version 3.1: (k, l) = (6, 5), eta = 4, tau = 49, gamma1 = 2^19, gamma2 = (q-1)/32,
// omega = 55, with deterministic signing. Keys and signatures use that document's packed
// encodings, so they interoperate with other implementations of the same version.
//
//   DilithiumKeyPair keys = GenerateKeyPair(seed);        // or GenerateKeyPair() for a fresh one
//   Result<DilithiumSignature> sig = Sign(keys.secret_key, message);
//   bool ok = Verify(keys.public_key, message, *sig);
//
// Sizes: public key 1952 bytes, secret key 4000 bytes, signature 3293 bytes, seed 32 bytes.
//
// Signing is deterministic: the same key and message always give the same signature.
//
// Timing: arithmetic, packing and the rejection tests on secrets take time independent of
// their values. What varies is the number of signing attempts (public in the scheme), where
// a discarded attempt failed, and the challenge sampling of each attempt, which branches on
// its hash input as the round-3 document's SampleInBall does (that input is published for the
// final attempt).
//
// Errors: Verify returns false for anything but a valid signature of `message` under
// `public_key`, including inputs of the wrong size and non-canonical encodings (hint indices
// not strictly increasing, more than omega hints, non-zero hint padding, z out of range). Sign
// fails with an error that `Is(ErrBadSecretKey)` for a secret key of the wrong size, with
// secret coefficients outside [-eta, eta], or so malformed that no attempt succeeds within
// the 16-bit nonce space; GenerateKeyPair() fails only when the system's random source does.
//
// Speed: on x86-64 CPUs with AVX2 the NTT and the SHAKE expansions of the matrix and vectors
// run on AVX2 code (chosen at run time), elsewhere on portable code; results are identical.
//
// Thread-safety: all functions are pure and may be called from any number of threads. Each
// call needs under 30 KB of stack. Key generation and signing allocate 30 KB of heap for the
// public matrix, and signing keeps its other state (about 55 KB) on the heap too and wipes it
// before returning; verifying uses one matrix per thread, made on the thread's first verify
// and freed when the thread ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/error.h"
#include "util/result.h"

namespace zovuduv::crypto {

inline constexpr size_t kDilithiumSeedSize = 32;
inline constexpr size_t kDilithiumPublicKeySize = 1952;
inline constexpr size_t kDilithiumSecretKeySize = 4000;
inline constexpr size_t kDilithiumSignatureSize = 3293;

using DilithiumSeed = std::array<uint8_t, kDilithiumSeedSize>;
using DilithiumPublicKey = std::array<uint8_t, kDilithiumPublicKeySize>;
using DilithiumSecretKey = std::array<uint8_t, kDilithiumSecretKeySize>;
using DilithiumSignature = std::array<uint8_t, kDilithiumSignatureSize>;

struct DilithiumKeyPair {
  DilithiumPublicKey public_key;
  DilithiumSecretKey secret_key;
};

// The secret key passed to Sign has the wrong size or is not a valid encoding.
extern const util::Error ErrBadSecretKey;
// The system random source failed.
extern const util::Error ErrRandomSource;

// The key pair of `seed`, expanded as the round-3 document does.
DilithiumKeyPair GenerateKeyPair(std::span<const uint8_t, kDilithiumSeedSize> seed);

// A key pair from a fresh seed of the process's secure random source (util/random.h).
util::Result<DilithiumKeyPair> GenerateKeyPair();

// The deterministic signature of `message`.
util::Result<DilithiumSignature> Sign(std::span<const uint8_t> secret_key,
                                      std::span<const uint8_t> message);

// The public key of `secret_key`, recomputed from rho, s1 and s2 as key generation does. Fails,
// wrapping ErrBadSecretKey, for a key of the wrong size, with secret coefficients outside
// [-eta, eta], or whose tr or t0 don't belong to the recomputed public key (a damaged or forged
// key). Wallets use it to check an imported or stored key pair.
util::Result<DilithiumPublicKey> PublicKeyFromSecretKey(std::span<const uint8_t> secret_key);

// True only if `signature` is a valid, canonically encoded signature of `message` under
// `public_key`.
bool Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature);

}  // namespace zovuduv::crypto
