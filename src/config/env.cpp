#include "config/env.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "config/machine.h"
#include "util/strings.h"

namespace zovuduv::config {
namespace {

using util::AsciiLower;
using util::TrimAscii;

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    const std::string_view item =
        TrimAscii(text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Seconds of the push time limit, clamped. A number too large for 64 bits is still a number
// and clamps like any other; only an empty or non-numeric text keeps the default.
std::optional<util::Nanos> ParsePushTimeout(std::string_view text) {
  text = TrimAscii(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const int64_t cap = kMaxHTTPPushTimeout.count() + 1;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<int64_t>(value * 10 + (c - '0'), cap);
  }
  if (negative) value = -value;
  return std::chrono::seconds(
      std::clamp<int64_t>(value, kMinHTTPPushTimeout.count(), kMaxHTTPPushTimeout.count()));
}

// The window size: a decimal that does not fit 64 bits is no number (the default), any other
// is clamped.
int ParseBlockRAMWindow(std::string_view text) {
  text = TrimAscii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return kDefaultBlockRAMWindow;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultBlockRAMWindow;
    const int digit = c - '0';
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return kDefaultBlockRAMWindow;
    value = value * 10 + digit;
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<int64_t>(value, kMinBlockRAMWindow, kMaxBlockRAMWindow));
}

// "http://h:8080", with an IPv6 address in brackets (unless it already has them).
std::string BaseOf(std::string_view host) {
  const std::string port = std::to_string(kSeedHTTPPort);
  if (host.find(':') == std::string_view::npos) {
    return "http://" + std::string(host) + ":" + port;
  }
  if (host.front() == '[' && host.back() == ']') {
    return "http://" + std::string(host) + ":" + port;
  }
  return "http://[" + std::string(host) + "]:" + port;
}

void AddUnique(std::vector<std::string>* out, std::string value) {
  if (std::find(out->begin(), out->end(), value) == out->end()) out->push_back(std::move(value));
}

std::mutex g_env_mu;
std::shared_ptr<const EnvSettings> g_env;  // guarded by g_env_mu; null until first read

}  // namespace

std::vector<std::string> EnvSettings::SeedHTTPBases() const {
  std::vector<std::string> out;
  for (const std::string& entry : seed_hosts) {
    const std::string_view host = TrimAscii(entry);
    if (host.empty()) continue;
    AddUnique(&out, BaseOf(host));
  }
  return out;
}

std::string EnvSettings::SeedHTTPBase(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= seed_hosts.size()) return "";
  const std::string_view host = TrimAscii(seed_hosts[static_cast<size_t>(index)]);
  if (host.empty()) return "";
  return BaseOf(host);
}

std::vector<std::string> EnvSettings::PeerDiscoveryHTTPBases() const {
  std::vector<std::string> out;
  for (const std::string& base : SeedHTTPBases()) {
    const std::string_view b = TrimAscii(TrimTrailingSlashes(base));
    if (!b.empty()) AddUnique(&out, std::string(b));
  }
  for (const std::string& entry : push_peers) {
    const std::string_view p = TrimAscii(entry);
    if (!p.starts_with("http://") && !p.starts_with("https://")) continue;
    const std::string_view b = TrimAscii(TrimTrailingSlashes(p));
    if (!b.empty()) AddUnique(&out, std::string(b));
  }
  return out;
}

EnvSettings ReadEnvSettings(const EnvLookup& lookup) {
  EnvSettings s;
  if (auto v = lookup("ZOVUDUV_NETWORK_MODE")) {
    const std::string mode = AsciiLower(TrimAscii(*v));
    if (mode == kNetworkModePublic || mode == kNetworkModeIsolated ||
        mode == kNetworkModeControlled) {
      s.network_mode = mode;
    }
  }
  if (auto v = lookup("ZOVUDUV_ISOLATED_GENESIS"); v && TrimAscii(*v) == "1") {
    s.network_mode = kNetworkModeIsolated;
  }
  if (auto v = lookup("ZOVUDUV_BOOTSTRAP_PEERS")) s.env_bootstrap_peers = SplitList(*v);
  // Duplicates stay: positions in this list are seed positions.
  if (auto v = lookup("ZOVUDUV_SEED_HOSTS")) s.seed_hosts = SplitList(*v);
  if (auto v = lookup("ZOVUDUV_PUSH_PEERS")) s.push_peers = SplitList(*v);
  if (auto v = lookup("ZOVUDUV_SEED_URLS")) s.seed_urls = SplitList(*v);
  if (auto v = lookup("ZOVUDUV_SEED_LIST_HOST")) {
    // A host name (with an optional port) only: the text becomes part of a URL.
    const std::string host(TrimAscii(*v));
    const bool plain = !host.empty() && host.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789.-:") == std::string::npos;
    if (plain) s.seed_list_host = host;
  }
  if (s.network_mode == kNetworkModeIsolated) {
    s.seed_hosts.clear();
    s.push_peers.clear();
    s.env_bootstrap_peers.clear();
    s.seed_urls.clear();
  }
  if (auto v = lookup("ZOVUDUV_HTTP_PUSH_TIMEOUT_SEC")) {
    if (auto t = ParsePushTimeout(*v)) s.http_push_timeout = *t;
  }
  // Exactly "1": " 1" or "true" leave the endpoint on.
  if (auto v = lookup("ZOVUDUV_PROMETHEUS_DISABLE"); v && *v == "1") s.prometheus_disabled = true;
  if (auto v = lookup("ZOVUDUV_BLOCK_RAM_WINDOW")) s.block_ram_window = ParseBlockRAMWindow(*v);
  if (auto v = lookup("ZOVUDUV_WALLET_PASSWORD")) s.wallet_password = *v;
  if (auto v = lookup("ZOVUDUV_FOUNDER_PUBKEY")) s.founder_pubkey = TrimAscii(*v);
  return s;
}

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::shared_ptr<const EnvSettings> Env() {
  std::lock_guard<std::mutex> lock(g_env_mu);
  if (!g_env) g_env = std::make_shared<const EnvSettings>(ReadEnvSettings(ProcessEnv));
  return g_env;
}

std::string NetworkMode() { return Env()->network_mode; }
std::vector<std::string> SeedHosts() { return Env()->seed_hosts; }
std::vector<std::string> EnvBootstrapPeers() { return Env()->env_bootstrap_peers; }
std::vector<std::string> PushPeers() { return Env()->push_peers; }
std::vector<std::string> SeedUrls() { return Env()->seed_urls; }
util::Nanos HTTPPushTimeout() { return Env()->http_push_timeout; }
int BlockRAMWindow() { return Env()->block_ram_window; }
bool IsIsolatedNetworkMode() { return Env()->network_mode == kNetworkModeIsolated; }
bool IsControlledNetworkMode() { return Env()->network_mode == kNetworkModeControlled; }
bool AllowsPublicSeedDiscovery() { return Env()->network_mode == kNetworkModePublic; }
std::vector<std::string> SeedHTTPBases() { return Env()->SeedHTTPBases(); }
std::string GetSeedHTTPBase(int index) { return Env()->SeedHTTPBase(index); }
std::vector<std::string> PeerDiscoveryHTTPBases() { return Env()->PeerDiscoveryHTTPBases(); }

std::optional<int> GetSeedPosition() {
  const std::shared_ptr<const EnvSettings> env = Env();
  if (env->seed_hosts.empty()) return std::nullopt;
  const std::vector<std::string> local = GetLocalIPs();
  for (size_t i = 0; i < env->seed_hosts.size(); ++i) {
    if (std::find(local.begin(), local.end(), env->seed_hosts[i]) != local.end()) {
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

bool EquivocationAutoSubmitEnabled() {
  const std::optional<std::string> v = ProcessEnv("ZOVUDUV_EQUIVOCATION_AUTO_SUBMIT");
  if (!v) return true;
  const std::string s = AsciiLower(TrimAscii(*v));
  return !(s == "0" || s == "false" || s == "off" || s == "no");
}

ScopedEnvSettings::ScopedEnvSettings(EnvSettings settings) {
  auto next = std::make_shared<const EnvSettings>(std::move(settings));
  std::lock_guard<std::mutex> lock(g_env_mu);
  previous_ = std::exchange(g_env, std::move(next));
}

ScopedEnvSettings::~ScopedEnvSettings() {
  std::lock_guard<std::mutex> lock(g_env_mu);
  g_env = std::move(previous_);
}

void ResetEnvSettingsForTest() {
  std::lock_guard<std::mutex> lock(g_env_mu);
  g_env.reset();
}

}  // namespace zovuduv::config
