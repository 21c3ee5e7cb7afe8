#include "crypto/dilithium.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "crypto/dilithium_internal.h"
#include "crypto/dilithium_poly.h"
#include "crypto/dilithium_sample.h"
#include "crypto/keccak.h"
#include "util/random.h"

namespace zovuduv::crypto {

const util::Error ErrBadSecretKey("dilithium: invalid secret key");
const util::Error ErrRandomSource("dilithium: random source failed");

namespace {

using internal::AddQIfNegative;
using internal::CenteredReduce;
using internal::Freeze;
using internal::kBeta;
using internal::kCrhBytes;
using internal::kCTildeBytes;
using internal::kD;
using internal::kEta;
using internal::kGamma1;
using internal::kGamma2;
using internal::kK;
using internal::kL;
using internal::kN;
using internal::kOmega;
using internal::kPolyEtaBytes;
using internal::kPolyT0Bytes;
using internal::kPolyT1Bytes;
using internal::kPolyW1Bytes;
using internal::kPolyZBytes;
using internal::kSeedBytes;
using internal::kTrBytes;
using internal::Poly;

static_assert(internal::kPublicKeyBytes == kDilithiumPublicKeySize);
static_assert(internal::kSecretKeyBytes == kDilithiumSecretKeySize);
static_assert(internal::kSignatureBytes == kDilithiumSignatureSize);

// Offsets in the packed encodings.
constexpr size_t kSkKeyOffset = kSeedBytes;
constexpr size_t kSkTrOffset = 2 * kSeedBytes;
constexpr size_t kSkS1Offset = kSkTrOffset + kTrBytes;
constexpr size_t kSkS2Offset = kSkS1Offset + kL * kPolyEtaBytes;
constexpr size_t kSkT0Offset = kSkS2Offset + kK * kPolyEtaBytes;
constexpr size_t kSigZOffset = kCTildeBytes;
constexpr size_t kSigHintOffset = kSigZOffset + kL * kPolyZBytes;

// ---- Bit packing: coefficients as consecutive little-endian bit fields. Work goes by groups
// of coefficients that fill whole bytes; every loop has constant bounds and unrolls into
// straight-line code, so packing secrets takes the same time whatever their values.

template <int kBits>
struct BitGroup {
  static constexpr int kCoeffs = kBits % 8 == 0 ? 1 : kBits % 4 == 0 ? 2 : kBits % 2 == 0 ? 4 : 8;
  static constexpr int kBytes = kBits * kCoeffs / 8;
};

template <int kBits>
void PackBits(const uint32_t* v, uint8_t* out) {
  using G = BitGroup<kBits>;
  for (int g = 0; g < kN / G::kCoeffs; ++g, v += G::kCoeffs, out += G::kBytes) {
#pragma GCC unroll 16
    for (int b = 0; b < G::kBytes; ++b) {
      uint32_t byte = 0;
#pragma GCC unroll 8
      for (int i = 0; i < G::kCoeffs; ++i) {
        const int shift = i * kBits - 8 * b;  // where coefficient i starts, seen from byte b
        if (shift < 8 && shift + kBits > 0) byte |= shift >= 0 ? v[i] << shift : v[i] >> -shift;
      }
      out[b] = static_cast<uint8_t>(byte);
    }
  }
}

template <int kBits>
void UnpackBits(const uint8_t* in, uint32_t* v) {
  using G = BitGroup<kBits>;
  for (int g = 0; g < kN / G::kCoeffs; ++g, v += G::kCoeffs, in += G::kBytes) {
#pragma GCC unroll 8
    for (int i = 0; i < G::kCoeffs; ++i) {
      uint32_t x = 0;
#pragma GCC unroll 16
      for (int b = 0; b < G::kBytes; ++b) {
        const int shift = 8 * b - i * kBits;  // where byte b starts, seen from coefficient i
        if (shift < kBits && shift + 8 > 0) {
          x |= shift >= 0 ? uint32_t{in[b]} << shift : uint32_t{in[b]} >> -shift;
        }
      }
      v[i] = x & ((uint32_t{1} << kBits) - 1);
    }
  }
}

// Packs offset - a[i] (offset = 0 packs a itself, with sign = +1).
template <int kBits>
void PackPoly(const Poly& a, int32_t offset, int32_t sign, uint8_t* out) {
  uint32_t v[kN];
  for (int i = 0; i < kN; ++i) v[i] = static_cast<uint32_t>(offset - sign * a.c[i]);
  PackBits<kBits>(v, out);
}

template <int kBits>
void UnpackPoly(const uint8_t* in, int32_t offset, int32_t sign, Poly* a) {
  uint32_t v[kN];
  UnpackBits<kBits>(in, v);
  for (int i = 0; i < kN; ++i) a->c[i] = sign * (offset - static_cast<int32_t>(v[i]));
}

void PackT1(const Poly& a, uint8_t* out) { PackPoly<10>(a, 0, -1, out); }
void UnpackT1(const uint8_t* in, Poly* a) { UnpackPoly<10>(in, 0, -1, a); }
void PackT0(const Poly& a, uint8_t* out) { PackPoly<kD>(a, 1 << (kD - 1), 1, out); }
void UnpackT0(const uint8_t* in, Poly* a) { UnpackPoly<kD>(in, 1 << (kD - 1), 1, a); }
void PackEta(const Poly& a, uint8_t* out) { PackPoly<4>(a, kEta, 1, out); }
void PackZ(const Poly& a, uint8_t* out) { PackPoly<20>(a, kGamma1, 1, out); }
void UnpackZ(const uint8_t* in, Poly* a) { UnpackPoly<20>(in, kGamma1, 1, a); }
void PackW1(const Poly& a, uint8_t* out) { PackPoly<4>(a, 0, -1, out); }

// Unpacks a secret polynomial with coefficients in [-eta, eta]; returns all ones (as a mask)
// when some field is above 2 * eta, without branching on the values.
uint32_t UnpackEta(const uint8_t* in, Poly* a) {
  uint32_t v[kN];
  UnpackBits<4>(in, v);
  uint32_t bad = 0;
  for (int i = 0; i < kN; ++i) {
    bad |= static_cast<uint32_t>(2 * kEta) - v[i];  // wraps to a huge value when v > 2*eta
    a->c[i] = kEta - static_cast<int32_t>(v[i]);
  }
  return 0u - (bad >> 31);
}

// Constant-time: true when some |a[i]| >= bound, for centered coefficients.
bool NormAtLeast(const Poly* a, int count, int32_t bound) {
  uint32_t over = 0;
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < kN; ++i) {
      const int32_t x = a[p].c[i];
      const int32_t mag = x - ((x >> 31) & (2 * x));
      over |= static_cast<uint32_t>(bound - 1 - mag);  // negative exactly when mag >= bound
    }
  }
  return (over >> 31) != 0;
}

// The hint encoding: for each polynomial the indices of its ones, ascending, in omega bytes
// shared by all polynomials, then per polynomial the running count of indices.
void PackHint(const Poly* h, uint8_t* out) {
  std::memset(out, 0, kOmega + kK);
  int k = 0;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      if (h[i].c[j] != 0) out[k++] = static_cast<uint8_t>(j);
    }
    out[kOmega + i] = static_cast<uint8_t>(k);
  }
}

// Decodes a hint and rejects every encoding PackHint would not produce: counts that decrease
// or pass omega, indices not strictly increasing within a polynomial, non-zero unused bytes.
bool UnpackHint(const uint8_t* in, Poly* h) {
  std::memset(h, 0, sizeof(Poly) * kK);
  int k = 0;
  for (int i = 0; i < kK; ++i) {
    const int end = in[kOmega + i];
    if (end < k || end > kOmega) return false;
    for (int j = k; j < end; ++j) {
      if (j > k && in[j] <= in[j - 1]) return false;
      h[i].c[in[j]] = 1;
    }
    k = end;
  }
  for (int j = k; j < kOmega; ++j) {
    if (in[j] != 0) return false;
  }
  return true;
}

// ---- Hashing helpers.

void HashMu(const uint8_t tr[kTrBytes], std::span<const uint8_t> message, uint8_t mu[kCrhBytes]) {
  Shake256 h;
  h.Absorb({tr, kTrBytes});
  h.Absorb(message);
  h.Squeeze({mu, kCrhBytes});
}

void HashCommitment(const uint8_t mu[kCrhBytes], const uint8_t w1[kK * kPolyW1Bytes],
                    uint8_t c_tilde[kCTildeBytes]) {
  Shake256 h;
  h.Absorb({mu, kCrhBytes});
  h.Absorb({w1, kK * kPolyW1Bytes});
  h.Squeeze({c_tilde, kCTildeBytes});
}

// Everything signing keeps across attempts, on the heap; all but the public matrix is wiped
// afterwards.
struct SignState {
  Poly s1_hat[kL];
  Poly s2_hat[kK];
  Poly t0_hat[kK];
  Poly y[kL];
  Poly y_hat[kL];
  Poly z[kL];
  Poly w1[kK];
  Poly w0[kK];  // LowBits(w), then w0 - c*s2
  Poly h[kK];
  Poly c_hat;
  Poly tmp;
  uint8_t key[kSeedBytes];
  uint8_t mu[kCrhBytes];
  uint8_t rho_prime[kCrhBytes];
  internal::MaskStream masks;
  uint8_t w1_packed[kK * kPolyW1Bytes];
  Poly a[kK][kL];  // ExpandA(rho), NTT domain; must stay last (see Wiper)
};

struct Wiper {
  void operator()(SignState* s) const {
    OPENSSL_cleanse(s, offsetof(SignState, a));
    delete s;
  }
};

// The public matrix of this thread's verifications, made on its first one. A fresh 30 KB
// block for each call lands past whatever small records outlived the previous call, so a
// long-lived thread that verifies all day keeps growing its heap and faulting in new pages.
// The matrix is public data: nothing to wipe.
internal::PolyMatrix& VerifyMatrix() {
  thread_local std::unique_ptr<internal::PolyMatrix> matrix;
  if (matrix == nullptr) matrix = std::make_unique_for_overwrite<internal::PolyMatrix>();
  return *matrix;
}

}  // namespace

DilithiumKeyPair GenerateKeyPair(std::span<const uint8_t, kDilithiumSeedSize> seed) {
  DilithiumKeyPair out;
  uint8_t expanded[2 * kSeedBytes + kCrhBytes];
  Shake256Hash(seed, expanded);
  const uint8_t* rho = expanded;
  const uint8_t* rho_prime = expanded + kSeedBytes;
  const uint8_t* key = expanded + kSeedBytes + kCrhBytes;

  Poly s1[kL], s1_hat[kL], s2[kK];
  internal::ExpandS(rho_prime, s1, s2);
  for (int j = 0; j < kL; ++j) {
    s1_hat[j] = s1[j];
    internal::Ntt(&s1_hat[j]);
  }

  uint8_t* pk = out.public_key.data();
  uint8_t* sk = out.secret_key.data();
  std::memcpy(pk, rho, kSeedBytes);
  auto matrix = std::make_unique_for_overwrite<internal::PolyMatrix>();
  internal::ExpandA(rho, matrix->a);
  Poly t, t0[kK];
  for (int i = 0; i < kK; ++i) {
    internal::PointwiseAccMontgomery(&t, matrix->a[i], s1_hat, kL);
    internal::InvNttToMont(&t);
    Poly t1;
    for (int n = 0; n < kN; ++n) {
      internal::Power2Round(Freeze(t.c[n] + s2[i].c[n]), &t1.c[n], &t0[i].c[n]);
    }
    PackT1(t1, pk + kSeedBytes + i * kPolyT1Bytes);
  }

  std::memcpy(sk, rho, kSeedBytes);
  std::memcpy(sk + kSkKeyOffset, key, kSeedBytes);
  Shake256Hash(out.public_key, {sk + kSkTrOffset, kTrBytes});
  for (int j = 0; j < kL; ++j) PackEta(s1[j], sk + kSkS1Offset + j * kPolyEtaBytes);
  for (int i = 0; i < kK; ++i) PackEta(s2[i], sk + kSkS2Offset + i * kPolyEtaBytes);
  for (int i = 0; i < kK; ++i) PackT0(t0[i], sk + kSkT0Offset + i * kPolyT0Bytes);

  OPENSSL_cleanse(expanded, sizeof(expanded));
  OPENSSL_cleanse(s1, sizeof(s1));
  OPENSSL_cleanse(s1_hat, sizeof(s1_hat));
  OPENSSL_cleanse(s2, sizeof(s2));
  OPENSSL_cleanse(t0, sizeof(t0));
  OPENSSL_cleanse(&t, sizeof(t));
  return out;
}

util::Result<DilithiumKeyPair> GenerateKeyPair() {
  DilithiumSeed seed;
  if (!util::RandomBytes(seed).ok()) return ErrRandomSource;
  DilithiumKeyPair keys = GenerateKeyPair(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return keys;
}

util::Result<DilithiumSignature> Sign(std::span<const uint8_t> secret_key,
                                      std::span<const uint8_t> message) {
  if (secret_key.size() != kDilithiumSecretKeySize) return ErrBadSecretKey;
  const uint8_t* sk = secret_key.data();
  std::unique_ptr<SignState, Wiper> st(new SignState);

  uint32_t bad = 0;
  for (int j = 0; j < kL; ++j) {
    bad |= UnpackEta(sk + kSkS1Offset + j * kPolyEtaBytes, &st->s1_hat[j]);
  }
  for (int i = 0; i < kK; ++i) {
    bad |= UnpackEta(sk + kSkS2Offset + i * kPolyEtaBytes, &st->s2_hat[i]);
  }
  if (bad != 0) return ErrBadSecretKey;
  for (int i = 0; i < kK; ++i) UnpackT0(sk + kSkT0Offset + i * kPolyT0Bytes, &st->t0_hat[i]);
  for (auto& p : st->s1_hat) internal::Ntt(&p);
  for (auto& p : st->s2_hat) internal::Ntt(&p);
  for (auto& p : st->t0_hat) internal::Ntt(&p);
  internal::ExpandA(sk, st->a);

  std::memcpy(st->key, sk + kSkKeyOffset, kSeedBytes);
  HashMu(sk + kSkTrOffset, message, st->mu);
  {
    Shake256 h;  // rho' = H(K || mu): deterministic signing
    h.Absorb(st->key);
    h.Absorb(st->mu);
    h.Squeeze(st->rho_prime);
  }
  st->masks.Start(st->rho_prime);

  DilithiumSignature sig;
  uint8_t* c_tilde = sig.data();
  // Each attempt uses l nonces; a 16-bit nonce bounds the attempts. A valid key needs about
  // five on average, so running out means the key is not one (its t0 forces too many hints).
  for (uint32_t attempt = 0; (attempt + 1) * kL <= 0x10000; ++attempt) {
    st->masks.Next(st->y);
    for (int j = 0; j < kL; ++j) {
      st->y_hat[j] = st->y[j];
      internal::Ntt(&st->y_hat[j]);
    }
    for (int i = 0; i < kK; ++i) {
      Poly& w = st->tmp;
      internal::PointwiseAccMontgomery(&w, st->a[i], st->y_hat, kL);
      internal::InvNttToMont(&w);
      for (int n = 0; n < kN; ++n) {
        internal::Decompose(AddQIfNegative(w.c[n]), &st->w1[i].c[n], &st->w0[i].c[n]);
      }
      PackW1(st->w1[i], st->w1_packed + i * kPolyW1Bytes);
    }
    HashCommitment(st->mu, st->w1_packed, c_tilde);
    internal::SampleInBall(c_tilde, &st->c_hat);
    internal::Ntt(&st->c_hat);

    // The two rejection tests, polynomial by polynomial, stopping at the first failing one.
    // The output is the same in any order (the first attempt passing all tests); the low-bits
    // test rejects more often, so it goes first. Stopping early reveals where a discarded
    // attempt failed, not the secret: a coefficient fails with a probability that does not
    // depend on it (for z exactly, as y is uniform on a range the secret shifts by <= beta).
    //
    // LowBits(w - c*s2) below gamma2 - beta: then w0 - c*s2 is that low part and the high
    // part of w - c*s2 is still w1, which the verifier recomputes from Az - c*t1*2^d.
    bool reject = false;
    for (int i = 0; i < kK && !reject; ++i) {
      internal::PointwiseMontgomery(&st->tmp, st->c_hat, st->s2_hat[i]);
      internal::InvNttToMont(&st->tmp);
      for (int n = 0; n < kN; ++n) {
        st->w0[i].c[n] = CenteredReduce(st->w0[i].c[n] - st->tmp.c[n]);
      }
      reject = NormAtLeast(&st->w0[i], 1, kGamma2 - kBeta);
    }
    // z = y + c*s1 below gamma1 - beta, or z would leak s1.
    for (int j = 0; j < kL && !reject; ++j) {
      internal::PointwiseMontgomery(&st->tmp, st->c_hat, st->s1_hat[j]);
      internal::InvNttToMont(&st->tmp);
      for (int n = 0; n < kN; ++n) st->z[j].c[n] = CenteredReduce(st->y[j].c[n] + st->tmp.c[n]);
      reject = NormAtLeast(&st->z[j], 1, kGamma1 - kBeta);
    }
    if (reject) continue;

    // The hints carry what the verifier's missing c*t0 changes in the high bits.
    int hints = 0;
    for (int i = 0; i < kK && !reject; ++i) {
      internal::PointwiseMontgomery(&st->tmp, st->c_hat, st->t0_hat[i]);
      internal::InvNttToMont(&st->tmp);
      for (int n = 0; n < kN; ++n) st->tmp.c[n] = CenteredReduce(st->tmp.c[n]);
      reject = NormAtLeast(&st->tmp, 1, kGamma2);
      for (int n = 0; n < kN; ++n) {
        st->h[i].c[n] = internal::MakeHint(st->w0[i].c[n] + st->tmp.c[n], st->w1[i].c[n]);
        hints += st->h[i].c[n];
      }
    }
    if (reject || hints > kOmega) continue;

    for (int j = 0; j < kL; ++j) PackZ(st->z[j], sig.data() + kSigZOffset + j * kPolyZBytes);
    PackHint(st->h, sig.data() + kSigHintOffset);
    return sig;
  }
  return util::Error("dilithium: signing did not finish", ErrBadSecretKey);
}

bool Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature) {
  if (public_key.size() != kDilithiumPublicKeySize || signature.size() != kDilithiumSignatureSize) {
    return false;
  }
  const uint8_t* pk = public_key.data();
  const uint8_t* sig = signature.data();

  Poly z_hat[kL];
  for (int j = 0; j < kL; ++j) UnpackZ(sig + kSigZOffset + j * kPolyZBytes, &z_hat[j]);
  if (NormAtLeast(z_hat, kL, kGamma1 - kBeta)) return false;
  Poly h[kK];
  if (!UnpackHint(sig + kSigHintOffset, h)) return false;

  uint8_t tr[kTrBytes], mu[kCrhBytes];
  Shake256Hash(public_key, tr);
  HashMu(tr, message, mu);

  Poly c_hat;
  internal::SampleInBall(sig, &c_hat);
  internal::Ntt(&c_hat);
  for (auto& p : z_hat) internal::Ntt(&p);

  // w1' = UseHint(h, A*z - c*t1*2^d), row by row.
  internal::PolyMatrix& matrix = VerifyMatrix();
  internal::ExpandA(pk, matrix.a);
  uint8_t w1_packed[kK * kPolyW1Bytes];
  for (int i = 0; i < kK; ++i) {
    Poly w, ct1;
    internal::PointwiseAccMontgomery(&w, matrix.a[i], z_hat, kL);
    UnpackT1(pk + kSeedBytes + i * kPolyT1Bytes, &ct1);
    for (int n = 0; n < kN; ++n) ct1.c[n] <<= kD;
    internal::Ntt(&ct1);
    internal::PointwiseMontgomery(&ct1, c_hat, ct1);
    for (int n = 0; n < kN; ++n) w.c[n] = internal::Reduce32(w.c[n] - ct1.c[n]);
    internal::InvNttToMont(&w);
    for (int n = 0; n < kN; ++n) w.c[n] = internal::UseHint(AddQIfNegative(w.c[n]), h[i].c[n]);
    PackW1(w, w1_packed + i * kPolyW1Bytes);
  }

  uint8_t c_tilde[kCTildeBytes];
  HashCommitment(mu, w1_packed, c_tilde);
  return CRYPTO_memcmp(c_tilde, sig, kCTildeBytes) == 0;
}

}  // namespace zovuduv::crypto
