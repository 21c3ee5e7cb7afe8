// Test support: peer ids that need no key pair, an echo protocol, and polling waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "p2p/host.h"
#include "p2p/peer_id.h"
#include "util/clock.h"

namespace zovuduv::p2p::testing {

// How long the tests wait for what a host does on its own tasks.
inline constexpr util::Nanos kPatience = std::chrono::seconds(10);
inline constexpr char kEcho[] = "/test/echo/1.0.0";

// A distinct, well-formed peer id for each `n` (a SHA-256 multihash of `n` repeated).
inline PeerId FakePeer(uint8_t n) {
  std::vector<uint8_t> b = {0x12, 0x20};
  b.resize(34, n);
  return PeerId::FromBytes(b).value();
}

// The handler of kEcho: copies everything it reads back, then half-closes.
inline void Echo(std::shared_ptr<Stream> s) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = s->Read(buf);
    if (!n.ok()) break;
    if (!s->Write(std::span(buf).first(*n)).ok()) return;
  }
  (void)s->CloseWrite();
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Polls `pred` (real time: hosts run real tasks) until it holds or `limit` passed.
template <typename F>
bool Eventually(F pred, util::Nanos limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace zovuduv::p2p::testing
