#include "core/security/kdf.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <atomic>
#include <semaphore>
#include <vector>

#include "core/security/kdf_test_hook.h"
#include "core/security/secrets.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/random.h"

namespace zovuduv::core {
namespace {

struct KdfParams {
  uint32_t time_cost;
  uint32_t memory_kib;
  uint32_t parallelism;
};
constexpr KdfParams kProductionParams = {3, 64 * 1024, 4};
// Argon2id's lowest cost; only tests switch to it (kdf_test_hook.h).
constexpr KdfParams kFastParamsForTesting = {1, 64, 1};

std::atomic<bool> g_fast_for_testing{false};

KdfParams CurrentParams() {
  return g_fast_for_testing.load(std::memory_order_acquire) ? kFastParamsForTesting
                                                            : kProductionParams;
}

std::counting_semaphore<kMaxConcurrentDerivations>& DerivationSlots() {
  static std::counting_semaphore<kMaxConcurrentDerivations> slots(kMaxConcurrentDerivations);
  return slots;
}

std::atomic<int> g_waiting_for_slot{0};

util::Result<> Argon2id(std::string_view password, std::string_view salt_hex,
                        std::span<uint8_t, kEncryptionKeySize> out) {
  const std::vector<uint8_t> salt = util::HexDecodePrefix(salt_hex);
  const KdfParams p = CurrentParams();
  g_waiting_for_slot.fetch_add(1, std::memory_order_relaxed);
  DerivationSlots().acquire();
  g_waiting_for_slot.fetch_sub(1, std::memory_order_relaxed);
  const int rc = argon2_hash(p.time_cost, p.memory_kib, p.parallelism, password.data(),
                             password.size(), salt.data(), salt.size(), out.data(), out.size(),
                             nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  DerivationSlots().release();
  if (rc != ARGON2_OK) {
    WipeBytes(out);
    return util::Error(util::Format("argon2id fehlgeschlagen: %s", argon2_error_message(rc)));
  }
  return util::Ok();
}

}  // namespace

EncryptionKey::~EncryptionKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

util::Result<std::string> GenerateSalt() {
  std::array<uint8_t, kSaltSize> salt;
  ZV_RETURN_IF_ERROR(util::RandomBytes(salt));
  return util::HexEncode(salt);
}

util::Result<std::string> HashPassword(std::string_view password, std::string_view salt_hex) {
  EncryptionKey key;
  ZV_RETURN_IF_ERROR(Argon2id(password, salt_hex, key.mutable_bytes()));
  return util::HexEncode(key.bytes());
}

util::Result<EncryptionKey> DeriveEncryptionKey(std::string_view password,
                                                std::string_view salt_hex) {
  EncryptionKey key;
  ZV_RETURN_IF_ERROR(Argon2id(password, salt_hex, key.mutable_bytes()));
  return key;
}

bool PasswordMatches(std::string_view password, std::string_view salt_hex,
                     std::string_view expected_hash) {
  if (expected_hash.empty()) return false;
  util::Result<std::string> hash = HashPassword(password, salt_hex);
  if (!hash.ok()) return false;
  // The length of a hash is public (always 64); only the digits are compared in constant time.
  const bool equal = hash->size() == expected_hash.size() &&
                     CRYPTO_memcmp(hash->data(), expected_hash.data(), hash->size()) == 0;
  WipeString(&*hash);
  return equal;
}

namespace internal {

bool UseFastKdfForTesting(bool fast) {
  return g_fast_for_testing.exchange(fast, std::memory_order_acq_rel);
}

void TakeDerivationSlotForTesting() { DerivationSlots().acquire(); }

void ReturnDerivationSlotForTesting() { DerivationSlots().release(); }

int DerivationsWaitingForTesting() { return g_waiting_for_slot.load(std::memory_order_relaxed); }

}  // namespace internal

}  // namespace zovuduv::core
