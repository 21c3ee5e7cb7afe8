// The one seam through which tests lower the Argon2id cost of kdf.h, so that tests which set
// up many passwords stay fast. It can only switch between the production cost and Argon2id's
// lowest (t=1, 64 KiB, 1 lane); the derivation rules (inputs, output size, salt decoding) stay
// the same.
//
// Only the test-only library zovuduv_core_security_testing includes this header (through
// testing::ScopedFastKdf in test_support.h); production code never does: the lowest cost
// makes every password hash trivial to brute-force.
//
// Thread-safety: the slot functions may be called from any thread. The switch is atomic, but
// derivations already running keep the cost they started with; switch before starting threads that
// derive.
#pragma once

namespace zovuduv::core::internal {

// Makes every following derivation use the lowest cost (`fast`) or the production cost;
// returns the previous setting.
bool UseFastKdfForTesting(bool fast);

// Takes one of the kMaxConcurrentDerivations slots as a derivation would (waiting for one),
// and gives it back: while a test holds them all, no derivation starts.
void TakeDerivationSlotForTesting();
void ReturnDerivationSlotForTesting();

// Derivations waiting for a slot right now.
int DerivationsWaitingForTesting();

}  // namespace zovuduv::core::internal
