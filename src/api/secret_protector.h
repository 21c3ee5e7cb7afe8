// Protection of a secret at rest (the persisted wallet key), so that a copy of the data folder
// alone does not give the secret away.
//
// `FileKeyProtector` wraps the secret with AES-256-GCM under a random 32-byte wrapping key kept
// in a file of its own, outside the data folder (by default in the user's state folder). The
// protected form names neither the secret nor its hex. This guards against copies of the data
// folder (backups, archives, a stolen disk image without the home folder); it does not guard
// against the same account, which can read the wrapping key as well. Another backend (a
// system key store) can take its place behind the same interface.
//
// Wrapping key file: exactly 32 bytes, mode 0600, owned by this account; its folder is created
// 0700. It is created on the first Protect, through a temporary file that is fsynced and then
// linked into place without replacing, so two processes starting at once agree on one key. A
// key file that others may read, or that another account owns, is refused.
//
// Thread-safety: all methods may be called from any thread.
// Errors: German texts wrapping the system's, the random source's and the cipher's errors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::api {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // The protected form of `secret`, as text to store in a file.
  virtual util::Result<std::string> Protect(std::span<const uint8_t> secret) = 0;
  // The secret of a text that Protect made; an error for any other text, a changed text or a
  // missing wrapping key. The caller owns (and should wipe) the result.
  virtual util::Result<std::string> Unprotect(std::string_view text) = 0;
};

class FileKeyProtector final : public SecretProtector {
 public:
  // `key_path`: the wrapping key file; empty makes every call fail.
  explicit FileKeyProtector(std::string key_path);

  util::Result<std::string> Protect(std::span<const uint8_t> secret) override ZV_EXCLUDES(mu_);
  util::Result<std::string> Unprotect(std::string_view text) override ZV_EXCLUDES(mu_);

  const std::string& key_path() const { return key_path_; }

 private:
  const std::string key_path_;
  util::Mutex mu_;  // serialises the creation of the key file
};

// "$XDG_STATE_HOME/zovuduv/wallet-wrap.key" when XDG_STATE_HOME is an absolute path, else
// "<home>/.local/state/zovuduv/wallet-wrap.key" with $HOME or, without it, the account's home
// folder; empty when none is known.
std::string DefaultWrappingKeyPath();

}  // namespace zovuduv::api
