// One-slot signal queues of the legacy round protocol: a pre-commit or proposal that matches
// the active round leaves a signal that the round's waiting phase takes.
//
// A signal carries the round it is for (leader, round, slot, attempt). A slot that still holds
// the signal of an earlier round (the wait it was meant for ended another way) is overwritten
// by the next round's signal instead of refusing it, so a leftover never satisfies, nor
// blocks, the wait of a later round. A second signal for the same round is refused.
//
// Thread-safety: every method may be called from any thread. Offering never waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {

struct RoundSignalKey {
  std::string leader;
  uint64_t round = 0;
  uint64_t slot = 0;
  uint64_t attempt = 0;

  bool operator==(const RoundSignalKey&) const = default;
};

class RoundSignal {
 public:
  enum class Offered {
    kStored,    // the slot was empty
    kReplaced,  // the slot held an earlier round's signal, which is gone now
    kFull,      // the slot holds a signal for this round already; nothing changed
  };

  Offered Offer(const RoundSignalKey& key) ZV_EXCLUDES(mu_);
  // Takes the signal when it is for `key`; a signal for another round stays.
  bool TryTake(const RoundSignalKey& key) ZV_EXCLUDES(mu_);
  // Waits on `clock` up to `timeout` for a signal for `key` and takes it. False at the time-out
  // or when `stop` is requested first.
  bool WaitTake(const RoundSignalKey& key, util::Clock& clock, util::Nanos timeout,
                std::stop_token stop) ZV_EXCLUDES(mu_);
  // The round of the signal held, if any.
  std::optional<RoundSignalKey> Held() const ZV_EXCLUDES(mu_);

 private:
  mutable util::Mutex mu_;
  std::condition_variable cv_;
  std::optional<RoundSignalKey> held_ ZV_GUARDED_BY(mu_);
};

// The pre-commit that arrived while no round, or another round, was active.
struct PendingPreCommit {
  std::string leader;
  uint64_t round = 0;
  uint64_t slot = 0;
  uint64_t attempt = 0;
  std::string tip_hash;  // empty when it came during another active round

  bool operator==(const PendingPreCommit&) const = default;
};

}  // namespace zovuduv::node
