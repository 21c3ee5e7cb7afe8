// Yamux: a session fed arbitrary frames; accepted streams are read and closed at once.
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/yamux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zovuduv::p2p;
  yamux::Options opts;
  opts.client = size > 0 && (data[0] & 1);
  opts.max_inbound_streams = 8;
  auto session = yamux::Session::Create(opts, std::make_shared<ConnInfo>());
  std::vector<std::shared_ptr<yamux::StreamImpl>> streams;
  session->SetAcceptHandler([&](std::shared_ptr<yamux::StreamImpl> s) { streams.push_back(s); });
  std::vector<uint8_t> out;
  // Feed in uneven pieces so frames straddle calls.
  size_t pos = 0, step = 1;
  while (pos < size) {
    const size_t n = std::min(step, size - pos);
    if (!session->Receive(std::span<const uint8_t>(data + pos, n)).ok()) break;
    pos += n;
    step = step * 3 % 97 + 1;
    for (auto& s : streams) {
      s->SetReadDeadline(zovuduv::util::MonoTime::min());  // passed: reads never wait
      uint8_t buf[512];
      (void)s->Read(buf);
    }
    while (session->TakeOutbound(&out)) {
    }
  }
  for (auto& s : streams) s->Close();
  session->Terminate();
  return 0;
}
