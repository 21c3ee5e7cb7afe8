// Process-wide settings from `ZOVUDUV_*` environment variables, and the seed addresses
// derived from them.
//
//   ZOVUDUV_NETWORK_MODE        "public" (default), "isolated" or "controlled"; trimmed, any case
//   ZOVUDUV_ISOLATED_GENESIS    exactly "1" (trimmed) forces "isolated"
//   ZOVUDUV_BOOTSTRAP_PEERS     comma list -> EnvBootstrapPeers
//   ZOVUDUV_SEED_HOSTS          comma list -> SeedHosts (IP addresses or host names)
//   ZOVUDUV_PUSH_PEERS          comma list -> PushPeers (targets of block pushes)
//   ZOVUDUV_SEED_URLS           comma list -> SeedUrls (seed-list URLs replacing the others)
//   ZOVUDUV_SEED_LIST_HOST      host of the operators' seed-list page (letters, digits, ".",
//                               "-" and ":" only; anything else leaves it unset)
//   ZOVUDUV_HTTP_PUSH_TIMEOUT_SEC  whole seconds, clamped to [5, 180]; default 28
//   ZOVUDUV_EQUIVOCATION_AUTO_SUBMIT  read on every call; "0", "false", "off", "no" turn it off
//   ZOVUDUV_PROMETHEUS_DISABLE  exactly "1" switches the Prometheus endpoint off
//   ZOVUDUV_BLOCK_RAM_WINDOW    blocks each chain keeps in memory: a trimmed decimal clamped to
//                               [32, 500]; 200 when unset, empty or not a number
//   ZOVUDUV_WALLET_PASSWORD     the master password that unlocks the wallets at start, as given
//                               (not trimmed); empty when unset
//
// Lists are split at ",", each entry trimmed, empty entries dropped, order kept. In the
// isolated mode the four lists are empty whatever the variables say.
//
// The variables are read once, on the first access to Env() (start-up, before any task runs);
// afterwards the settings are an immutable snapshot. Tests install their own snapshot with
// ScopedEnvSettings, or ResetEnvSettingsForTest() to read the environment again.
//
// Thread-safety: all functions may be called from any thread. Snapshots are immutable and
// shared; installing a new one does not change snapshots already handed out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace zovuduv::config {

inline constexpr std::string_view kNetworkModePublic = "public";
inline constexpr std::string_view kNetworkModeIsolated = "isolated";
inline constexpr std::string_view kNetworkModeControlled = "controlled";

inline constexpr int kSeedHTTPPort = 8080;
inline constexpr std::chrono::seconds kDefaultHTTPPushTimeout{28};
inline constexpr std::chrono::seconds kMinHTTPPushTimeout{5};
inline constexpr std::chrono::seconds kMaxHTTPPushTimeout{180};
inline constexpr int kDefaultBlockRAMWindow = 200;
inline constexpr int kMinBlockRAMWindow = 32;
inline constexpr int kMaxBlockRAMWindow = 500;

// The founder's Ed25519 public key built into the program (64 hex digits): only proposals it
// signed are accepted. ZOVUDUV_FOUNDER_PUBKEY replaces it; no private key is built in.
inline constexpr std::string_view kBuiltInFounderPublicKeyHex =
    "933e6df30fbf72dc2aa703e734744ae833252e94d7530a96414f7a2189f7833d";

struct EnvSettings {
  std::string network_mode{kNetworkModePublic};
  std::vector<std::string> seed_hosts;
  std::vector<std::string> env_bootstrap_peers;
  std::vector<std::string> push_peers;
  std::vector<std::string> seed_urls;
  std::string seed_list_host;  // empty: the seed-list page is not asked
  util::Nanos http_push_timeout = kDefaultHTTPPushTimeout;
  bool prometheus_disabled = false;
  int block_ram_window = kDefaultBlockRAMWindow;
  std::string wallet_password;  // secret: never logged
  // As set, not checked here: the program refuses to start with one that is not a key.
  std::string founder_pubkey{kBuiltInFounderPublicKeyHex};

  // The HTTP API base of every non-blank seed host ("http://10.0.0.1:8080",
  // "http://[fe80::1]:8080"), duplicates dropped, in order of first occurrence.
  std::vector<std::string> SeedHTTPBases() const;
  // The base of the seed host at `index`; empty when out of range or blank.
  std::string SeedHTTPBase(int index) const;
  // The seed bases, then the http:// and https:// entries of push_peers, trailing "/"
  // removed, without repeats.
  std::vector<std::string> PeerDiscoveryHTTPBases() const;
};

// Looks up one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Builds the settings from `lookup` (pure; the process environment is one such lookup).
EnvSettings ReadEnvSettings(const EnvLookup& lookup);
// The process environment as an EnvLookup.
std::optional<std::string> ProcessEnv(const char* name);

// The process-wide snapshot; the first call reads the process environment.
std::shared_ptr<const EnvSettings> Env();

// Shorthands for fields of Env().
std::string NetworkMode();
std::vector<std::string> SeedHosts();
std::vector<std::string> EnvBootstrapPeers();
std::vector<std::string> PushPeers();
std::vector<std::string> SeedUrls();
util::Nanos HTTPPushTimeout();
int BlockRAMWindow();
bool IsIsolatedNetworkMode();
bool IsControlledNetworkMode();
bool AllowsPublicSeedDiscovery();
std::vector<std::string> SeedHTTPBases();
std::string GetSeedHTTPBase(int index);
std::vector<std::string> PeerDiscoveryHTTPBases();

// The index in SeedHosts of the first entry equal to one of this machine's IPv4 addresses
// (GetLocalIPs in config/machine.h); host names never match. nullopt when none does.
std::optional<int> GetSeedPosition();

// Reads ZOVUDUV_EQUIVOCATION_AUTO_SUBMIT now (not from the snapshot): on unless it is "0",
// "false", "off" or "no" (trimmed, any case).
bool EquivocationAutoSubmitEnabled();

// Installs `settings` as the snapshot for this object's lifetime (tests).
class ScopedEnvSettings {
 public:
  explicit ScopedEnvSettings(EnvSettings settings);
  ~ScopedEnvSettings();
  ScopedEnvSettings(const ScopedEnvSettings&) = delete;
  ScopedEnvSettings& operator=(const ScopedEnvSettings&) = delete;

 private:
  std::shared_ptr<const EnvSettings> previous_;
};

// Drops the snapshot so that the next Env() reads the process environment again (tests).
void ResetEnvSettingsForTest();

}  // namespace zovuduv::config
