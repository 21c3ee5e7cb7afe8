// Noise: a responder reading a forged first and third handshake message, and transport
// frames under a fixed key.
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/noise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zovuduv::p2p;
  const std::span<const uint8_t> in(data, size);

  static const PrivateKey identity = PrivateKey::FromSeed(std::vector<uint8_t>(32, 7)).value();
  auto hs = noise::Handshake::Create(identity, /*initiator=*/false, std::nullopt);
  if (hs.ok() && (*hs)->Read(in).ok()) {
    (void)(*hs)->Write();
    (void)(*hs)->Read(in);
  }

  noise::CipherState cs;
  cs.InitializeKey(crypto::Key32{});
  std::vector<uint8_t> buf(data, data + size);
  if (auto whole = noise::WholeFrames(buf); whole.ok()) {
    const std::span<uint8_t> frames[] = {std::span(buf).first(*whole)};
    std::vector<std::span<const uint8_t>> plain;
    (void)cs.DecryptFrames(frames, &plain, nullptr);
  }
  return 0;
}
