#include "core/security/test_support.h"

#include "core/security/kdf.h"
#include "core/security/kdf_test_hook.h"

namespace zovuduv::core::testing {

ScopedFastKdf::ScopedFastKdf() : previous_(internal::UseFastKdfForTesting(true)) {}

ScopedFastKdf::~ScopedFastKdf() { internal::UseFastKdfForTesting(previous_); }

HeldDerivations::HeldDerivations() {
  for (int i = 0; i < kMaxConcurrentDerivations; ++i) internal::TakeDerivationSlotForTesting();
}

HeldDerivations::~HeldDerivations() {
  for (int i = 0; i < kMaxConcurrentDerivations; ++i) internal::ReturnDerivationSlotForTesting();
}

int HeldDerivations::Waiting() { return internal::DerivationsWaitingForTesting(); }

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t max_bytes) {
  ::getrlimit(RLIMIT_FSIZE, &previous_);
  previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = previous_;
  limit.rlim_cur = max_bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &previous_);
  ::signal(SIGXFSZ, previous_handler_);
}

}  // namespace zovuduv::core::testing
