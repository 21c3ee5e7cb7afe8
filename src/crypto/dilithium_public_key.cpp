// Recomputing the public key that belongs to a packed secret key.
#include "crypto/dilithium.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <memory>

#include "crypto/dilithium_internal.h"
#include "crypto/dilithium_poly.h"
#include "crypto/dilithium_sample.h"
#include "crypto/keccak.h"
#include "util/format.h"

namespace zovuduv::crypto {
namespace {

namespace ci = internal;
using ci::kK;
using ci::kL;
using ci::kN;
using ci::Poly;

// Offsets in the packed secret key: rho, K, tr, s1, s2, t0.
constexpr size_t kTrOffset = 2 * ci::kSeedBytes;
constexpr size_t kS1Offset = kTrOffset + ci::kTrBytes;
constexpr size_t kS2Offset = kS1Offset + kL * ci::kPolyEtaBytes;
constexpr size_t kT0Offset = kS2Offset + kK * ci::kPolyEtaBytes;
static_assert(kT0Offset + kK * ci::kPolyT0Bytes == crypto::kDilithiumSecretKeySize);

// Little-endian bit fields of `bits` each, as the packed encodings use.
template <int kBits>
uint32_t Field(const uint8_t* in, int i) {
  const size_t bit = static_cast<size_t>(i) * kBits;
  uint32_t v = 0;
  for (int b = 0; b < kBits; ++b) {
    v |= static_cast<uint32_t>((in[(bit + b) / 8] >> ((bit + b) % 8)) & 1) << b;
  }
  return v;
}

template <int kBits>
void PutField(uint8_t* out, int i, uint32_t v) {
  const size_t bit = static_cast<size_t>(i) * kBits;
  for (int b = 0; b < kBits; ++b) {
    out[(bit + b) / 8] |= static_cast<uint8_t>(((v >> b) & 1) << ((bit + b) % 8));
  }
}

// Coefficients eta - v; returns non-zero when some v is above 2 * eta. No branch on the values.
uint32_t UnpackEtaChecked(const uint8_t* in, Poly* a) {
  uint32_t bad = 0;
  for (int n = 0; n < kN; ++n) {
    const uint32_t v = Field<4>(in, n);
    bad |= (static_cast<uint32_t>(2 * ci::kEta) - v) >> 31;
    a->c[n] = ci::kEta - static_cast<int32_t>(v);
  }
  return bad;
}

struct Scratch {
  Poly a[kK][kL];  // public, but 30 KB: on the heap with the rest
  Poly s1[kL];
  Poly s1_hat[kL];
  Poly s2[kK];
  Poly t;
};

struct ScratchWiper {
  void operator()(Scratch* s) const {
    OPENSSL_cleanse(s, sizeof(Scratch));
    delete s;
  }
};

util::Error Bad(std::string_view what) {
  return util::Errorf("%w: %s", crypto::ErrBadSecretKey, what);
}

}  // namespace

util::Result<DilithiumPublicKey> PublicKeyFromSecretKey(std::span<const uint8_t> secret_key) {
  if (secret_key.size() != crypto::kDilithiumSecretKeySize) {
    return util::Errorf("%w: %d Bytes statt %d", crypto::ErrBadSecretKey, secret_key.size(),
                        crypto::kDilithiumSecretKeySize);
  }
  const uint8_t* sk = secret_key.data();
  std::unique_ptr<Scratch, ScratchWiper> s(new Scratch);
  uint32_t bad = 0;
  for (int j = 0; j < kL; ++j)
    bad |= UnpackEtaChecked(sk + kS1Offset + j * ci::kPolyEtaBytes, &s->s1[j]);
  for (int i = 0; i < kK; ++i)
    bad |= UnpackEtaChecked(sk + kS2Offset + i * ci::kPolyEtaBytes, &s->s2[i]);
  if (bad != 0) return Bad("koeffizient ausserhalb [-eta, eta]");
  for (int j = 0; j < kL; ++j) {
    s->s1_hat[j] = s->s1[j];
    ci::Ntt(&s->s1_hat[j]);
  }

  // t = A * s1 + s2, split into t1 (public) and t0, as key generation does.
  crypto::DilithiumPublicKey pk{};
  std::memcpy(pk.data(), sk, ci::kSeedBytes);  // rho
  uint32_t t0_differs = 0;
  ci::ExpandA(sk, s->a);
  for (int i = 0; i < kK; ++i) {
    ci::PointwiseAccMontgomery(&s->t, s->a[i], s->s1_hat, kL);
    ci::InvNttToMont(&s->t);
    uint8_t* t1_out = pk.data() + ci::kSeedBytes + i * ci::kPolyT1Bytes;
    const uint8_t* t0_in = sk + kT0Offset + i * ci::kPolyT0Bytes;
    for (int n = 0; n < kN; ++n) {
      int32_t t1 = 0, t0 = 0;
      ci::Power2Round(ci::Freeze(s->t.c[n] + s->s2[i].c[n]), &t1, &t0);
      PutField<10>(t1_out, n, static_cast<uint32_t>(t1));
      t0_differs |= Field<ci::kD>(t0_in, n) ^ static_cast<uint32_t>((1 << (ci::kD - 1)) - t0);
    }
  }
  if (t0_differs != 0) return Bad("t0 passt nicht zu s1 und s2");

  std::array<uint8_t, ci::kTrBytes> tr;
  crypto::Shake256Hash(pk, tr);
  if (CRYPTO_memcmp(tr.data(), sk + kTrOffset, tr.size()) != 0) {
    return Bad("tr passt nicht zum public key");
  }
  return pk;
}

}  // namespace zovuduv::crypto
