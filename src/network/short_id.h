// How log lines show a peer: the first 12 characters of its base58 identity.
#pragma once

#include <string>

#include "p2p/peer_id.h"

namespace zovuduv::network {

std::string ShortId(const p2p::PeerId& peer);

}  // namespace zovuduv::network
