// What the wallet lock needs of the local nodes' wallets: their list, opening each with the
// wallet key, and writing each again in encrypted form. The node manager implements it; tests
// use a fake.
//
// Thread-safety: implementations are called from any request thread and from the auto-lock
// timer, and must be safe for that. The wallet lock calls them while it holds its own lock
// for writing, so an implementation must never call back into the wallet lock while it holds
// a lock of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zovuduv::api {

// One local node's wallet as the wallet lock sees it.
struct LocalWalletInfo {
  std::string node;      // the node's name
  bool locked = false;   // holds an encrypted private key that has not been opened yet
  std::string enc_salt;  // the salt stored with its encrypted key; empty when none
};

class LocalWallets {
 public:
  virtual ~LocalWallets() = default;
  // Every local node that has a wallet, in the manager's order.
  virtual std::vector<LocalWalletInfo> List() const = 0;
  // Opens `node`'s wallet with the 32-byte wallet key; succeeds at once when it is not
  // locked. Errors: an unknown node, and the wallet's decryption errors (a wrong key leaves
  // it locked and unchanged).
  virtual util::Result<> Unlock(std::string_view node, std::span<const uint8_t> key) = 0;
  // Writes `node`'s wallet file in encrypted form under `key`, storing `enc_salt` with it.
  // Errors: an unknown node, a wallet whose private key is not in memory, the write's errors
  // (a failed write keeps the old file).
  virtual util::Result<> SaveEncrypted(std::string_view node, std::span<const uint8_t> key,
                                       std::string_view enc_salt) = 0;
};

}  // namespace zovuduv::api
