// Helpers for the tests of the password, session and wallet code (library
// zovuduv_core_security_testing, linked by test binaries only).
//
// Thread-safety: install these before starting threads that depend on them; don't nest them
// across threads.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace zovuduv::core::testing {

// While alive, every derivation of kdf.h runs at Argon2id's lowest cost, for tests that set up
// many passwords; the derivation rules (inputs, output size, salt decoding) stay the same.
// Nests: the cost before it comes back when it ends.
class ScopedFastKdf {
 public:
  ScopedFastKdf();
  ~ScopedFastKdf();
  ScopedFastKdf(const ScopedFastKdf&) = delete;
  ScopedFastKdf& operator=(const ScopedFastKdf&) = delete;

 private:
  bool previous_;
};

// While alive, no derivation of kdf.h starts: it holds every derivation slot, so a test can
// check what is answered while logins wait, however slow the machine. Derivations that wait
// meanwhile run once it ends.
class HeldDerivations {
 public:
  HeldDerivations();
  ~HeldDerivations();
  HeldDerivations(const HeldDerivations&) = delete;
  HeldDerivations& operator=(const HeldDerivations&) = delete;

  // Derivations waiting for a slot right now (also those waiting without a holder).
  static int Waiting();
};

// While alive, every write of this process past `max_bytes` of a file fails with EFBIG. This
// makes a save fail part-way through writing, also when the tests run as root (who ignores
// folder permissions).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t max_bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit previous_;
  sighandler_t previous_handler_;
};

}  // namespace zovuduv::core::testing
