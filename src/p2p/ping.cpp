// Ping ("/ipfs/ping/1.0.0") over any Host.
#include <array>

#include "p2p/crypto.h"
#include "p2p/host.h"
#include "util/format.h"

namespace zovuduv::p2p {
namespace {

constexpr util::Nanos kPingIdleTimeout = std::chrono::seconds(60);
constexpr size_t kPingSize = 32;

}  // namespace

util::Result<util::Nanos> Ping(Host& host, const PeerId& peer, util::Nanos timeout) {
  const std::string protocols[] = {std::string(kPingProtocol)};
  ZV_ASSIGN_OR_RETURN(auto s, host.NewStream(peer, protocols, timeout));
  util::Clock& clock = s->clock();
  s->SetDeadline(Deadline(clock, timeout));
  std::array<uint8_t, kPingSize> out{}, in{};
  ZV_RETURN_IF_ERROR(crypto::RandomBytes(out));
  const util::MonoTime start = clock.MonotonicNow();
  auto r = s->Write(out);
  if (r.ok()) r = ReadFull(*s, in);
  const util::Nanos rtt = clock.MonotonicNow() - start;
  if (!r.ok()) {
    s->Reset();
    return util::Errorf("ping %s: %w", peer.ToString(), r.error());
  }
  s->Close();
  if (in != out) return util::Errorf("ping %s: wrong echo", peer.ToString());
  return rtt;
}

void HandlePing(std::shared_ptr<Stream> stream) {
  // A peer may allow only one ping stream at a time, counting it until our close arrives.
  stream->CloseWriteWhenAnswered();
  std::array<uint8_t, kPingSize> buf{};
  for (;;) {
    stream->SetReadDeadline(Deadline(stream->clock(), kPingIdleTimeout));
    auto r = ReadFull(*stream, buf);
    if (!r.ok()) {
      if (r.error().Is(ErrEof())) {
        stream->Close();
      } else {
        stream->Reset();
      }
      return;
    }
    if (!stream->Write(buf).ok()) {
      stream->Reset();
      return;
    }
  }
}

}  // namespace zovuduv::p2p
