/*
 * Picks the remote bases for a light start, builds the client over them and words the console
 * output. ChooseLightRemotes takes one of two paths, registry discovery or the comma-separated
 * option; both fill the same list and line before the client is built from that list. LightBox
 * pads its lines by terminal columns, not bytes, which is why it relies on DisplayWidth.
 */
#include "cmd/light_start.h"

#include <utility>

#include "lightdiscovery/discovery.h"
#include "util/format.h"
#include "util/strings.h"

namespace zovuduv::cmd {
namespace {

constexpr size_t kBoxInner = 46;  // between the two frame characters

// Content wider than kBoxInner gets no padding and pushes the right frame out; without the test
// the unsigned subtraction would wrap to a huge count.
std::string BoxLine(const std::string& content) {
  const size_t w = DisplayWidth(content);
  return "║" + content + std::string(w < kBoxInner ? kBoxInner - w : 0, ' ') + "║\n";
}

}  // namespace

size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the UTF-8 length, so the bytes after it go uncounted: ä starts with 0xc3
    // and takes two bytes but one column. This needs valid UTF-8.
    const size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    // Four-byte characters here are the emoji of the start's lines, two columns each.
    width += len == 4 ? 2 : 1;
    i += len;
  }
  return width;
}

std::string LightBox(int port, std::string_view first_base) {
  std::string out = "\n╔";
  for (size_t i = 0; i < kBoxInner; ++i) out += "═";
  out += "╗\n";
  out += BoxLine("  🟢 Zovuduv Light Wallet läuft!");
  out += BoxLine(util::Format("  📊 http://localhost:%d", port));
  // The prefix takes 16 columns, so a base padded to 30 fills the 46 exactly.
  out += BoxLine(util::Format("  🔗 Remote(s): %-30s", first_base));
  out += BoxLine("  💡 Nur Wallet — kein Mining/P2P");
  out += "╚";
  for (size_t i = 0; i < kBoxInner; ++i) out += "═";
  out += "╝\n\n";
  return out;
}

util::Result<LightRemotes> ChooseLightRemotes(const Options& opts, const LightRemoteSources& src) {
  LightRemotes out;
  if (opts.discover_pv) {
    // Here remote_node only feeds the seeds; it is not added to the bases, nor tried when
    // discovery fails.
    const std::vector<std::string> seeds =
        src.seeds ? src.seeds(opts.remote_node)
                  : lightdiscovery::CollectLightDiscoverySeeds(opts.remote_node);
    if (seeds.empty()) {
      return util::Error(
          "  ❌ --discover-pv: keine Discovery-Seeds (ZOVUDUV_LIGHT_SEEDS, --remote-node oder "
          "Seed-Hosts)");
    }
    // The registry names P2P addresses; their API is always on the default port.
    util::Result<std::vector<std::string>> found = lightdiscovery::DiscoverPremiumHTTPBases(
        src.discovery_client, seeds, lightdiscovery::kDefaultAPIPort);
    if (!found.ok()) return util::Errorf("  ❌ PV-Discovery: %v", found.error());
    out.bases = std::move(*found);
    out.line = util::Format("  🔗 Trusted Remotes (Premium, On-Chain-Registry): %v\n", out.bases);
  } else {
    for (std::string_view rest = opts.remote_node;;) {
      const size_t comma = rest.find(',');
      // Trimming comes before the slash loop, so a trailing blank can't hide a slash. For the last
      // entry comma is npos, which takes the whole rest.
      std::string_view one = util::TrimAscii(rest.substr(0, comma));
      while (!one.empty() && one.back() == '/') one.remove_suffix(1);
      if (!one.empty()) out.bases.emplace_back(one);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (out.bases.empty()) {
      return util::Error("  ❌ Light-Mode: --remote-node oder --discover-pv erforderlich");
    }
    out.line = util::Format("  🔗 Verbinde mit Remote(s): %v\n", out.bases);
  }
  util::Result<std::unique_ptr<lightclient::RemoteClient>> client =
      lightclient::NewRemoteClientFromBases(out.bases, src.remote_client);
  if (!client.ok()) return util::Errorf("  ❌ %v", client.error());
  out.client = std::move(*client);
  return out;
}

}  // namespace zovuduv::cmd
