/*
 * Checks the DHT message codec at the byte level, then the key and protocol helpers beside it.
 * Expected and malformed input is put together by hand or with pb::Writer, so the decoder also
 * meets bytes that EncodeMessage would not produce. The tests separate two kinds of bad input:
 * broken structure or an exceeded size limit fails the whole message, while a well-formed part
 * with unusable content is dropped and the rest kept.
 */
#include "p2p/kad_message.h"

#include <gtest/gtest.h>

#include "p2p/crypto.h"
#include "p2p/protobuf.h"
#include "util/hex.h"

namespace zovuduv::p2p::kad {
namespace {

// The key comes from 32 copies of `seed`, so equal seeds give equal IDs on every run and different
// tests can name the same peer.
PeerId TestPeer(uint8_t seed) {
  std::array<uint8_t, 32> s{};
  s.fill(seed);
  return PeerId::FromPublicKey(PrivateKey::FromSeed(s).value().public_key());
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length prefix is a single byte, which is a valid varint only up to 127; a body of 128 bytes
// would give 0x80, whose top bit announces another byte.
std::vector<uint8_t> Len(const std::vector<uint8_t>& body) {
  return Cat({{static_cast<uint8_t>(body.size())}, body});
}

TEST(KadMessage, EncodesTheWireFieldNumbersAndLeavesDefaultsOut) {
  const PeerId peer = TestPeer(7);
  const Multiaddr addr = Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001").value();
  Message m;
  m.type = MessageType::kFindNode;
  m.key = {0xab, 0xcd};
  m.closer_peers.push_back({peer, {addr}, ConnectionType::kConnected});
  m.provider_peers.push_back({peer, {}, ConnectionType::kNotConnected});

  // A tag is the field number shifted left by three, plus the wire type: 0x0a is field 1 as bytes,
  // 0x12 field 2 as bytes, and 0x18 field 3 as a varint, here 1 for kConnected.
  const auto peer_with_addr =
      Cat({{0x0a}, Len(peer.bytes()), {0x12}, Len(addr.bytes()), {0x18, 0x01}});
  // With no addresses and the zero connection type, only the ID is left to write.
  const auto peer_bare = Cat({{0x0a}, Len(peer.bytes())});
  // Closer peers are field 8 (8 * 8 + 2 = 0x42) and provider peers field 9 (0x4a).
  const auto want = Cat(
      {{0x08, 0x04, 0x12, 0x02, 0xab, 0xcd}, {0x42}, Len(peer_with_addr), {0x4a}, Len(peer_bare)});
  EXPECT_EQ(util::HexEncode(EncodeMessage(m)), util::HexEncode(want));

  // PUT_VALUE is the zero value: an empty message.
  EXPECT_TRUE(EncodeMessage(Message{}).empty());
}

TEST(KadMessage, RoundTripsEveryField) {
  Message m;
  m.type = MessageType::kGetProviders;
  m.key = NamespaceKey("zovuduv-rendezvous-v1");
  m.record = Record{{1, 2}, {3}, "2024-01-01T00:00:00Z"};
  m.closer_peers.push_back({TestPeer(1),
                            {Multiaddr::Parse("/ip4/10.0.0.1/tcp/1").value(),
                             Multiaddr::Parse("/ip6/::1/udp/2/quic-v1").value()},
                            ConnectionType::kCanConnect});
  m.provider_peers.push_back({TestPeer(2), {}, ConnectionType::kCannotConnect});
  auto d = DecodeMessage(EncodeMessage(m));
  // The fatal check keeps the lines below from reading a message that was not decoded.
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->type, m.type);
  EXPECT_EQ(d->key, m.key);
  ASSERT_TRUE(d->record.has_value());
  EXPECT_EQ(d->record->key, m.record->key);
  EXPECT_EQ(d->record->value, m.record->value);
  EXPECT_EQ(d->record->time_received, m.record->time_received);
  ASSERT_EQ(d->closer_peers.size(), 1u);
  EXPECT_EQ(d->closer_peers[0].id, m.closer_peers[0].id);
  EXPECT_EQ(d->closer_peers[0].addrs, m.closer_peers[0].addrs);
  EXPECT_EQ(d->closer_peers[0].connection, ConnectionType::kCanConnect);
  ASSERT_EQ(d->provider_peers.size(), 1u);
  EXPECT_EQ(d->provider_peers[0].connection, ConnectionType::kCannotConnect);
}

// Wraps `peer` unchecked as a length-delimited field, so broken peers can be nested too: field 8
// with {0x10, 0x01} becomes 42 02 10 01.
std::vector<uint8_t> PeerField(uint32_t field, const std::vector<uint8_t>& peer) {
  pb::Writer w;
  w.Bytes(field, peer);
  return w.Take();
}

TEST(KadMessage, DecoderRefusesMalformedOrOversizedMessages) {
  const auto good_peer = Cat({{0x0a}, Len(TestPeer(3).bytes())});
  std::vector<uint8_t> many_peers;
  // The `<=` makes one peer more than the limit, each of them valid, so only their number can be
  // the reason for refusal.
  for (size_t i = 0; i <= kMaxPeersPerMessage; ++i) {
    const auto f = PeerField(8, good_peer);
    many_peers.insert(many_peers.end(), f.begin(), f.end());
  }
  // The length varint 0x82 0x02 reads as 2 + 2 * 128 = 258, and the resize supplies all those
  // bytes, so the field is not truncated.
  std::vector<uint8_t> long_key = {0x12, 0x82, 0x02};  // key field, length 258
  long_key.resize(3 + 258, 0x01);
  std::vector<uint8_t> huge(kMaxMessageSize + 1, 0);

  // Several rows keep a known field number but change its wire type: 0x0a is field 1 as bytes,
  // 0x10 field 2 as a varint, 0x40 field 8 as a varint. 0x1b and 0x1c open and close a group in
  // field 3.
  const struct {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"truncated varint", {0x08, 0x80}},
      {"truncated length field", {0x12, 0x05, 0x01}},
      {"unknown message type", {0x08, 0x06}},
      {"type sent as bytes", {0x0a, 0x01, 0x04}},
      {"key sent as varint", {0x10, 0x01}},
      {"key above the limit", long_key},
      {"closer peers sent as varint", {0x40, 0x01}},
      {"peer with addrs as varint", PeerField(8, {0x10, 0x01})},
      {"too many closer peers", many_peers},
      {"group wire type", {0x1b, 0x1c}},
      {"field number zero", {0x00, 0x01}},
      {"record with a varint key", Cat({{0x1a, 0x02}, {0x08, 0x01}})},
      {"message above 1 MiB", huge},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeMessage(c.data).ok()) << c.name;
  }
}

TEST(KadMessage, DecoderDropsWhatItCannotUseButKeepsTheMessage) {
  const PeerId peer = TestPeer(4);
  const auto addr = Multiaddr::Parse("/ip4/1.2.3.4/tcp/5").value();
  pb::Writer p;
  p.Bytes(1, peer.bytes());
  p.Bytes(2, std::vector<uint8_t>{0xff, 0xff, 0xff});  // no multiaddr we know
  // Five addresses beyond the cap, after one that does not parse: the surplus is cut off without
  // failing the peer, and the first address kept must be a good one.
  for (size_t i = 0; i < kMaxAddrsPerPeer + 5; ++i) p.Bytes(2, addr.bytes());
  p.Varint(3, 9);  // a connection type from the future
  // This peer's ID is not accepted, so its whole entry goes: two closer peers are written and one
  // comes back.
  pb::Writer bad_id;
  bad_id.Bytes(1, std::vector<uint8_t>{0x55, 0x01, 0x02});
  pb::Writer m;
  m.Varint(1, 4);
  m.Bytes(8, p.data());
  m.Bytes(8, bad_id.data());
  m.Varint(10, 3);                       // clusterLevelRaw
  m.Bytes(99, std::vector<uint8_t>{1});  // unknown field

  auto d = DecodeMessage(m.data());
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_EQ(d->closer_peers.size(), 1u);
  EXPECT_EQ(d->closer_peers[0].id, peer);
  EXPECT_EQ(d->closer_peers[0].addrs.size(), kMaxAddrsPerPeer);
  EXPECT_EQ(d->closer_peers[0].addrs[0], addr);
  // The unknown value 9 falls back to kNotConnected.
  EXPECT_EQ(d->closer_peers[0].connection, ConnectionType::kNotConnected);
}

TEST(KadMessage, NamespaceKeyIsTheSha256MultihashOfTheText) {
  const std::string ns = "zovuduv-rendezvous-v1";
  const auto key = NamespaceKey(ns);
  const auto digest = crypto::Sha256({reinterpret_cast<const uint8_t*>(ns.data()), ns.size()});
  // One byte of hash code, one of length (0x20 = 32) and 32 of digest make 34; the size must hold
  // before the bytes are indexed below.
  ASSERT_EQ(key.size(), 34u);
  EXPECT_EQ(key[0], 0x12);
  EXPECT_EQ(key[1], 0x20);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), key.begin() + 2));
  EXPECT_TRUE(IsMultihash(key));
}

TEST(KadMessage, IsMultihashChecksTheDigestLength) {
  // The length byte must match what follows it exactly. The first row passes with a two-byte
  // digest, so the check does not insist on 32 bytes for code 0x12.
  const struct {
    std::vector<uint8_t> key;
    bool ok;
  } cases[] = {
      {{0x12, 0x02, 0xaa, 0xbb}, true},
      {{0x00, 0x00}, true},               // identity, empty digest
      {{0x12, 0x02, 0xaa}, false},        // short
      {{0x12, 0x01, 0xaa, 0xbb}, false},  // long
      {{0x12}, false},
      {{}, false},
      {{0x80, 0x00, 0x00}, false},  // non-minimal varint code
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMultihash(c.key), c.ok) << util::HexEncode(c.key);
  }
  EXPECT_EQ(ProtocolId("/zovuduv"), "/zovuduv/kad/1.0.0");
}

}  // namespace
}  // namespace zovuduv::p2p::kad
