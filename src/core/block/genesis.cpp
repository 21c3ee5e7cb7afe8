#include "core/block/genesis.h"

#include <memory>
#include <mutex>

#include "util/console.h"

namespace zovuduv::core {
namespace {

struct GenesisState {
  int64_t timestamp;
  std::string hash;
};

std::shared_ptr<const GenesisState> MakeState(int64_t timestamp) {
  return std::make_shared<const GenesisState>(
      GenesisState{timestamp, GenesisBlockFor(timestamp).hash});
}

// The current pair. A plain lock rather than std::atomic<std::shared_ptr>: reads are rare
// (handshakes, start-up) and the lock is understood by every race checker.
class Current {
 public:
  std::shared_ptr<const GenesisState> Get() {
    std::lock_guard lock(mu_);
    return state_;
  }
  void Set(std::shared_ptr<const GenesisState> s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const GenesisState> state_ = MakeState(kDefaultGenesisTimestamp);
};

// Built on first use, so no other static's initialisation order matters; never destroyed,
// so a task still reading at exit finds it intact.
Current& State() {
  static Current& current = *new Current;
  return current;
}

}  // namespace

int64_t GenesisTimestamp() { return State().Get()->timestamp; }

std::string GenesisBlockHash() { return State().Get()->hash; }

Block GenesisBlockFor(int64_t timestamp) {
  Block b;
  b.index = 0;
  b.timestamp = timestamp;
  b.prev_hash = std::string(64, '0');
  b.nonce = 0;
  b.difficulty = 1;
  b.miner_name = "genesis";
  b.miner_address = "genesis";
  b.validators_null = false;
  b.transactions_null = false;
  b.merkle_root = std::string(kEmptyMerkleRoot);
  b.hash = b.CalculateHash();
  return b;
}

Block CreateGenesisBlock() { return GenesisBlockFor(GenesisTimestamp()); }

void SetGenesisTimestamp(int64_t timestamp) {
  auto state = MakeState(timestamp);
  State().Set(state);
  const std::string_view hash = state->hash;
  util::ConsolePrintf("[Genesis] Timestamp=%d Hash=%s\n", state->timestamp, hash.substr(0, 16));
}

}  // namespace zovuduv::core
