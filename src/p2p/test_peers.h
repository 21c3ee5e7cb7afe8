// Test support: peer ids that need no key pair.
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/peer_id.h"

namespace zovuduv::p2p::testing {

// A distinct, well-formed peer id for each `n` (a SHA-256 multihash of `n` repeated).
inline PeerId FakePeer(uint8_t n) {
  std::vector<uint8_t> b = {0x12, 0x20};
  b.resize(34, n);
  return PeerId::FromBytes(b).value();
}

}  // namespace zovuduv::p2p::testing
