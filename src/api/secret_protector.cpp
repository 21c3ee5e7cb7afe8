/*
 * Encrypts secrets with a wrapping key that lives in a private file of the running account.
 * Protect makes the key file if it is missing, reads it and returns one line: prefix, nonce, ":"
 * and ciphertext. Unprotect takes that line apart and decrypts it, but does not create a key,
 * since a new one could not open an old text. Both hold the mutex only while they touch the key
 * file.
 */
#include "api/secret_protector.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>

#include "core/security/cipher.h"
#include "core/security/secrets.h"
#include "util/file.h"
#include "util/format.h"
#include "util/random.h"

namespace zovuduv::api {
namespace {

constexpr size_t kWrappingKeySize = 32;
// Names the format, so a later backend can tell its own texts from these.
constexpr std::string_view kPrefix = "zovuduv-wrap-v1:";

using WrappingKey = std::array<uint8_t, kWrappingKeySize>;

// Wipes the wrapping key when the call that read it ends.
struct KeyWipe {
  // Declare the key before its KeyWipe: locals are destroyed in reverse order, so the wipe runs
  // while the key still exists, also on early returns.
  WrappingKey* key;
  ~KeyWipe() { core::WipeBytes(*key); }
};

// "/a/b.key" gives "/a", "/b.key" gives "/" and "b.key" gives ".".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads the key file; refuses one that is no regular file of this account, that others may
// read or write, or that has another size.
util::Result<> ReadKeyFile(const std::string& path, WrappingKey* out) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks below use the open
  // descriptor, so they apply to the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return util::Errorf("Schutzschluessel %s oeffnen fehlgeschlagen: %s", path,
                        util::ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return util::Errorf("Schutzschluessel %s pruefen fehlgeschlagen: %s", path,
                        util::ErrnoText(err));
  }
  // The mask covers all group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is
  // refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return util::Errorf("Schutzschluessel %s ist nicht nur fuer dieses Konto lesbar", path);
  }
  if (st.st_size != static_cast<off_t>(kWrappingKeySize)) {
    ::close(fd);
    return util::Errorf("Schutzschluessel %s hat eine falsche Groesse", path);
  }
  // One read may return fewer bytes than asked for, so the loop goes on until 32 are there. A
  // return of 0 means the file ended early; errno says nothing then, hence EIO.
  size_t got = 0;
  while (got < kWrappingKeySize) {
    const ssize_t n = ::read(fd, out->data() + got, kWrappingKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return util::Errorf("Schutzschluessel %s lesen fehlgeschlagen: %s", path,
                          util::ErrnoText(err));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return util::Ok();
}

// Makes a new key file unless one exists: written whole to a temporary file, then linked
// into place, which fails rather than replace a key another process made meanwhile.
util::Result<> CreateKeyFile(const std::string& path) {
  const std::string dir = DirOf(path);
  ZV_RETURN_IF_ERROR(util::MakeDirs(dir, 0700));
  WrappingKey key;
  KeyWipe wipe{&key};
  ZV_RETURN_IF_ERROR(util::RandomBytes(key));
  // Only makes the temporary name differ between processes; the key itself comes from RandomBytes.
  std::random_device rd;
  const std::string tmp = util::Format("%s.new-%d-%x", path, static_cast<int64_t>(::getpid()),
                                       static_cast<uint64_t>(rd()));
  ZV_RETURN_IF_ERROR(util::WriteFileAtomic(
      tmp, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
      util::kPrivateFileMode));
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  // EEXIST counts as success: another process was first and its key stays, while the one made here
  // is dropped.
  if (rc != 0 && err != EEXIST) {
    return util::Errorf("Schutzschluessel %s anlegen fehlgeschlagen: %s", path,
                        util::ErrnoText(err));
  }
  return util::SyncDir(dir);
}

}  // namespace

FileKeyProtector::FileKeyProtector(std::string key_path) : key_path_(std::move(key_path)) {}

util::Result<std::string> FileKeyProtector::Protect(std::span<const uint8_t> secret) {
  if (key_path_.empty()) return util::Error("kein Ordner fuer den Schutzschluessel bekannt");
  WrappingKey key;
  KeyWipe wipe{&key};
  {
    util::MutexLock lock(&mu_);
    if (!util::FileExists(key_path_)) ZV_RETURN_IF_ERROR(CreateKeyFile(key_path_));
    // Reads the file even right after creating it, because the key in place may be another
    // process's.
    ZV_RETURN_IF_ERROR(ReadKeyFile(key_path_, &key));
  }
  ZV_ASSIGN_OR_RETURN(
      core::SealedText sealed,
      core::EncryptData(
          key, std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size())));
  std::string out(kPrefix);
  out += sealed.nonce;
  out += ":";
  out += sealed.ciphertext;
  out += "\n";
  return out;
}

util::Result<std::string> FileKeyProtector::Unprotect(std::string_view text) {
  if (key_path_.empty()) return util::Error("kein Ordner fuer den Schutzschluessel bekannt");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.starts_with(kPrefix)) return util::Error("unbekanntes Format des geschuetzten Werts");
  text.remove_prefix(kPrefix.size());
  // The prefix with its own colon is already gone, so the first colon left ends the nonce: "n:c"
  // gives nonce "n" and ciphertext "c".
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return util::Error("unbekanntes Format des geschuetzten Werts");
  }
  WrappingKey key;
  KeyWipe wipe{&key};
  {
    util::MutexLock lock(&mu_);
    ZV_RETURN_IF_ERROR(ReadKeyFile(key_path_, &key));
  }
  // The ciphertext is passed first, the reverse of its place in the text.
  return core::DecryptData(key, text.substr(colon + 1), text.substr(0, colon));
}

// With XDG_STATE_HOME=/s the result is "/s/zovuduv/wallet-wrap.key", with only HOME=/h
// "/h/.local/state/zovuduv/wallet-wrap.key". Relative values are ignored. Without a home folder
// the path is empty, which Protect and Unprotect answer with an error.
std::string DefaultWrappingKeyPath() {
  constexpr std::string_view kTail = "/zovuduv/wallet-wrap.key";
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return std::string(state) + std::string(kTail);
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else {
    // Services often run without HOME: the account's own home folder then.
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings of the account entry lie in this buffer, so the folder is copied into home
    // before the block ends.
    std::array<char, 4096> buf{};
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return {};
  return home + "/.local/state" + std::string(kTail);
}

}  // namespace zovuduv::api
