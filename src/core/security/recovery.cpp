#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/security/bip39.h"
#include "core/security/kdf.h"
#include "core/security/master.h"
#include "core/security/secrets.h"
#include "util/random.h"

namespace zovuduv::core {

std::string RecoverySeedFromEntropy(std::span<const uint8_t, kRecoveryEntropySize> entropy) {
  static_assert(kRecoveryEntropySize * 8 == kRecoveryWordCount * 11);
  const auto words = internal::Bip39EnglishWords();
  std::string phrase;
  phrase.reserve(kRecoveryWordCount * 9);
  for (size_t i = 0; i < kRecoveryWordCount; ++i) {
    uint32_t index = 0;
    for (size_t bit = 11 * i; bit < 11 * i + 11; ++bit) {
      index = index << 1 | ((entropy[bit / 8] >> (7 - bit % 8)) & 1);
    }
    if (i > 0) phrase += ' ';
    phrase += words[index];
  }
  return phrase;
}

std::string GenerateRecoverySeed() {
  std::array<uint8_t, kRecoveryEntropySize> entropy;
  if (util::Result<> r = util::RandomBytes(entropy); !r.ok()) {
    std::fprintf(stderr, "fatal: recovery-seed: %s\n", r.error().message().c_str());
    std::abort();
  }
  std::string phrase = RecoverySeedFromEntropy(entropy);
  WipeBytes(entropy);
  return phrase;
}

bool VerifyRecoverySeed(const MasterConfig& config, std::string_view phrase) {
  if (config.recovery_seed_hash.empty() || config.recovery_salt.empty()) return false;
  return PasswordMatches(phrase, config.recovery_salt, config.recovery_seed_hash);
}

}  // namespace zovuduv::core
