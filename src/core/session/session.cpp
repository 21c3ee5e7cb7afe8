#include "core/session/session.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <charconv>
#include <vector>

#include "core/security/kdf.h"
#include "core/security/master.h"
#include "core/security/secrets.h"
#include "util/clock.h"
#include "util/file.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/random.h"
#include "util/sha256.h"

namespace zovuduv::core {
namespace {

constexpr size_t kTokenSecretBytes = 32;

std::string SessionPath(const std::string& folder) {
  return folder + "/" + std::string(kSessionFileName);
}

// The token secret's bytes, wiped when the holder goes.
class SecretBytes {
 public:
  explicit SecretBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~SecretBytes() { WipeBytes(bytes_); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

util::Result<std::vector<uint8_t>> DecodeSecret(std::string_view hex) {
  ZV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, util::HexDecode(hex));
  if (bytes.size() < kMinTokenSecretBytes) {
    const size_t n = bytes.size();
    WipeBytes(bytes);
    return util::Error(util::Format("zu kurz (%d Bytes, mindestens %d)", n, kMinTokenSecretBytes));
  }
  return bytes;
}

// Lower-case hex of HMAC-SHA256(key, text).
std::string HmacHex(const std::vector<uint8_t>& key, std::string_view text) {
  return util::HexEncode(util::HmacSha256(
      key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

util::Result<> WriteConfig(const std::string& folder, const SessionConfig& config) {
  std::string json = EncodeSessionConfig(config);
  util::Result<> r = util::WriteFileAtomic(SessionPath(folder), json, util::kPrivateFileMode);
  WipeString(&json);
  return r;
}

}  // namespace

std::string EncodeSessionConfig(const SessionConfig& config) {
  std::string out;
  util::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("session_password_hash");
  w.String(config.session_password_hash);
  w.Key("session_salt");
  w.String(config.session_salt);
  w.Key("token_secret");
  w.String(config.token_secret);
  if (!config.dashboard_name.empty()) {
    w.Key("dashboard_name");
    w.String(config.dashboard_name);
  }
  w.EndObject();
  return out;
}

util::Result<SessionConfig> SetupSessionPassword(const std::string& folder,
                                                 std::string_view password,
                                                 std::string_view dashboard_name) {
  if (password.size() < kMinPasswordBytes) {
    return util::Error("session-passwort muss mindestens 4 Zeichen lang sein");
  }
  SessionConfig c;
  ZV_ASSIGN_OR_RETURN(c.session_salt, GenerateSalt());
  std::array<uint8_t, kTokenSecretBytes> secret;
  ZV_RETURN_IF_ERROR(util::RandomBytes(secret));
  c.token_secret = util::HexEncode(secret);
  WipeBytes(secret);
  ZV_ASSIGN_OR_RETURN(c.session_password_hash, HashPassword(password, c.session_salt));
  c.dashboard_name = std::string(dashboard_name);
  ZV_RETURN_IF_ERROR(util::MakeDirs(folder, 0755));
  ZV_RETURN_IF_ERROR(WriteConfig(folder, c));
  return c;
}

util::Result<> UpdateDashboardName(const std::string& folder, SessionConfig* config,
                                   std::string_view name) {
  config->dashboard_name = std::string(name);
  return WriteConfig(folder, *config);
}

util::Result<SessionConfig> LoadSessionConfig(const std::string& folder) {
  ZV_ASSIGN_OR_RETURN(std::string text, util::ReadFile(SessionPath(folder)));
  util::Result<boost::json::object> o = util::json::ParseObject(text);
  WipeString(&text);
  if (!o.ok()) return o.error();
  SessionConfig c;
  namespace json = util::json;
  ZV_RETURN_IF_ERROR(json::GetString(*o, "session_password_hash", &c.session_password_hash));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "session_salt", &c.session_salt));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "token_secret", &c.token_secret));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "dashboard_name", &c.dashboard_name));
  return c;
}

util::Result<> ResetSessionPassword(const std::string& folder) {
  const std::string path = SessionPath(folder);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return util::Ok();
    return util::Error(util::Format("remove %s: %s", path, util::ErrnoText(errno)));
  }
  // The removal is done; a failed folder sync only risks it coming back after a crash.
  (void)util::SyncDir(folder);
  return util::Ok();
}

bool VerifySessionPassword(const SessionConfig& config, std::string_view password) {
  return PasswordMatches(password, config.session_salt, config.session_password_hash);
}

util::Result<std::string> GenerateSessionToken(std::string_view token_secret_hex,
                                               std::chrono::nanoseconds validity) {
  util::Result<std::vector<uint8_t>> decoded = DecodeSecret(token_secret_hex);
  if (!decoded.ok()) return util::Errorf("token-secret ungueltig: %w", decoded.error());
  const SecretBytes secret(std::move(*decoded));
  const auto expiry_time = util::GetClock().Now() + validity;
  const int64_t expiry =
      std::chrono::floor<std::chrono::seconds>(expiry_time.time_since_epoch()).count();
  const std::string e = std::to_string(expiry);
  const std::span<const uint8_t> e_bytes(reinterpret_cast<const uint8_t*>(e.data()), e.size());
  return util::HexEncode(e_bytes) + "." + HmacHex(secret.bytes(), e);
}

bool ValidateSessionToken(std::string_view token_secret_hex, std::string_view token) {
  util::Result<std::vector<uint8_t>> decoded = DecodeSecret(token_secret_hex);
  if (!decoded.ok()) return false;
  const SecretBytes secret(std::move(*decoded));

  const size_t dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == token.size()) return false;
  util::Result<std::vector<uint8_t>> e_bytes = util::HexDecode(token.substr(0, dot));
  if (!e_bytes.ok()) return false;
  const std::string e(e_bytes->begin(), e_bytes->end());

  const std::string expected = HmacHex(secret.bytes(), e);
  const std::string_view mac = token.substr(dot + 1);
  if (expected.empty() || mac.size() != expected.size() ||
      CRYPTO_memcmp(mac.data(), expected.data(), expected.size()) != 0) {
    return false;
  }

  // Only this server makes e (the HMAC matched), so it is the decimal text written above; a
  // leading number is all that is read.
  int64_t expiry = 0;
  const char* begin = e.data();
  const auto [end, ec] = std::from_chars(begin, e.data() + e.size(), expiry);
  if (ec != std::errc() || end == begin) return false;
  return util::GetClock().UnixSeconds() < expiry;
}

}  // namespace zovuduv::core
