#include "p2p/noise.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <thread>

#include "p2p/protobuf.h"

namespace zovuduv::p2p::noise {
namespace {

PrivateKey Key() { return PrivateKey::Generate().value(); }

// Strips the 2-byte length prefix, checking it.
std::vector<uint8_t> Unframe(const std::vector<uint8_t>& framed) {
  EXPECT_GE(framed.size(), 2u);
  EXPECT_EQ(static_cast<size_t>((framed[0] << 8) | framed[1]), framed.size() - 2);
  return {framed.begin() + 2, framed.end()};
}

struct Pair {
  std::unique_ptr<Handshake> init, resp;
};

// Decrypts whole frames (no partial one at the end) into their joined plaintext.
util::Result<std::vector<uint8_t>> DecryptAll(CipherState& cs, std::vector<uint8_t> wire) {
  ZV_ASSIGN_OR_RETURN(const size_t whole, WholeFrames(wire));
  if (whole != wire.size()) return util::Error("partial frame");
  const std::span<uint8_t> bufs[] = {wire};
  std::vector<std::span<const uint8_t>> plain;
  ZV_RETURN_IF_ERROR(cs.DecryptFrames(bufs, &plain, nullptr));
  std::vector<uint8_t> out;
  for (auto p : plain) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs the three messages; returns the first error.
util::Result<> RunHandshake(Pair& p) {
  ZV_ASSIGN_OR_RETURN(auto m1, p.init->Write());
  ZV_RETURN_IF_ERROR(p.resp->Read(Unframe(m1)));
  ZV_ASSIGN_OR_RETURN(auto m2, p.resp->Write());
  ZV_RETURN_IF_ERROR(p.init->Read(Unframe(m2)));
  ZV_ASSIGN_OR_RETURN(auto m3, p.init->Write());
  return p.resp->Read(Unframe(m3));
}

TEST(NoiseTest, HandshakeAuthenticatesBothSidesAndTransportWorks) {
  const PrivateKey a = Key(), b = Key();
  Pair p{Handshake::Create(a, true, PeerId::FromPublicKey(b.public_key())).value(),
         Handshake::Create(b, false, std::nullopt).value()};
  EXPECT_TRUE(p.init->my_turn());
  EXPECT_FALSE(p.resp->my_turn());
  ASSERT_TRUE(RunHandshake(p).ok());
  ASSERT_TRUE(p.init->finished() && p.resp->finished());
  EXPECT_EQ(p.init->remote_peer(), PeerId::FromPublicKey(b.public_key()));
  EXPECT_EQ(p.resp->remote_peer(), PeerId::FromPublicKey(a.public_key()));

  HandshakeResult ia = p.init->Split(), rb = p.resp->Split();
  EXPECT_EQ(ia.handshake_hash, rb.handshake_hash);

  // 200 000 bytes travel as four frames, none above the limit.
  std::vector<uint8_t> msg(200000);
  std::iota(msg.begin(), msg.end(), 0);
  std::vector<uint8_t> wire;
  ASSERT_TRUE(EncryptFrames(*ia.send, msg, &wire).ok());
  EXPECT_EQ(wire.size(), msg.size() + 4 * (2 + crypto::kTagSize));
  auto got = DecryptAll(*rb.recv, wire);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, msg);

  // The other direction uses the other key.
  std::vector<uint8_t> back;
  ASSERT_TRUE(EncryptFrames(*rb.send, std::vector<uint8_t>{7}, &back).ok());
  auto n = ia.recv->DecryptInPlace(std::span(back).subspan(2));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(back[2], 7);
}

TEST(NoiseTest, TamperedReplayedOrReorderedFramesFail) {
  // A failed frame ends the connection, so every check starts from a fresh receiver.
  const crypto::Key32 key{1, 2, 3};
  auto fresh = [&] {
    auto cs = std::make_unique<CipherState>();
    cs->InitializeKey(key);
    return cs;
  };
  auto send = fresh();
  std::vector<uint8_t> f1, f2;
  const std::vector<uint8_t> same = {1, 2, 3};
  ASSERT_TRUE(EncryptFrames(*send, same, &f1).ok());
  ASSERT_TRUE(EncryptFrames(*send, same, &f2).ok());
  EXPECT_NE(f1, f2);  // a fresh nonce for every frame

  std::vector<uint8_t> flipped = f1;
  flipped[4] ^= 0x01;
  EXPECT_FALSE(DecryptAll(*fresh(), flipped).ok());
  auto replay = fresh();
  EXPECT_TRUE(DecryptAll(*replay, f1).ok());
  EXPECT_FALSE(DecryptAll(*replay, f1).ok());
  EXPECT_FALSE(DecryptAll(*fresh(), f2).ok());                           // out of order
  EXPECT_FALSE(DecryptAll(*fresh(), {0x00, 0x05, 1, 2, 3, 4, 5}).ok());  // shorter than a tag
}

TEST(NoiseTest, WholeFramesFindsFrameBoundaries) {
  std::vector<uint8_t> frame(2 + 20, 0xaa);
  frame[0] = 0;
  frame[1] = 20;
  std::vector<uint8_t> two = frame;
  two.insert(two.end(), frame.begin(), frame.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t whole;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"half a length", {0x00}, 0},
      {"length only", {0x00, 20}, 0},
      {"one frame", frame, 22},
      {"one and a bit",
       [&] {
         auto b = frame;
         b.push_back(0);
         return b;
       }(),
       22},
      {"two frames", two, 44},
      {"two less a byte", std::vector<uint8_t>(two.begin(), two.end() - 1), 22},
  };
  for (const auto& c : cases) {
    auto got = WholeFrames(c.bytes);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.whole) << c.name;
  }
  EXPECT_FALSE(WholeFrames(std::vector<uint8_t>{0x00, 0x0f}).ok());  // below the tag size
}

// Batches shared with a worker thread give the same frames as the single-frame path, in
// either direction, and a worker that starts after the batch is done touches nothing else.
TEST(NoiseTest, BatchesMatchTheFrameByFramePath) {
  enum class Worker { kNone, kThread, kLate };
  struct Case {
    size_t size;
    Worker worker;
  };
  const Case cases[] = {
      {0, Worker::kThread},
      {1, Worker::kThread},
      {kMaxPlaintext, Worker::kThread},
      {kMaxPlaintext + 1, Worker::kThread},
      {40 * kMaxPlaintext + 5, Worker::kNone},
      {40 * kMaxPlaintext + 5, Worker::kThread},
      {40 * kMaxPlaintext + 5, Worker::kLate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " worker " << int(c.worker));
    crypto::Key32 key{};
    key[0] = 9;
    CipherState batch_send, frame_send, batch_recv, frame_recv;
    for (auto* cs : {&batch_send, &frame_send, &batch_recv, &frame_recv}) cs->InitializeKey(key);

    std::vector<std::thread> threads;
    std::vector<std::function<void()>> late;
    Offload offload = [&](std::function<void()> job) {
      if (c.worker == Worker::kThread) {
        threads.emplace_back(std::move(job));
      } else {
        late.push_back(std::move(job));
      }
    };
    const Offload* use = c.worker == Worker::kNone ? nullptr : &offload;
    auto finish_workers = [&] {
      for (auto& t : threads) t.join();
      threads.clear();
      for (auto& job : late) job();
      late.clear();
    };

    std::vector<uint8_t> msg(c.size);
    std::iota(msg.begin(), msg.end(), 3);
    std::vector<uint8_t> batched(FramedSize(msg.size()));
    ASSERT_TRUE(batch_send.EncryptFrames(msg, batched.data(), use).ok());
    finish_workers();
    std::vector<uint8_t> single;
    ASSERT_TRUE(EncryptFrames(frame_send, msg, &single).ok());
    EXPECT_EQ(batched, single);

    // Decrypt in two buffers cut at a frame boundary, as the reader hands them over.
    const size_t cut = WholeFrames(std::span(batched).first(batched.size() / 2)).value();
    std::vector<uint8_t> wire = batched;
    const std::span<uint8_t> bufs[] = {std::span(wire).first(cut), std::span(wire).subspan(cut)};
    std::vector<std::span<const uint8_t>> plain;
    ASSERT_TRUE(batch_recv.DecryptFrames(bufs, &plain, use).ok());
    finish_workers();
    std::vector<uint8_t> got;
    for (auto p : plain) got.insert(got.end(), p.begin(), p.end());
    EXPECT_EQ(got, msg);
    EXPECT_EQ(batch_recv.nonce(), batch_send.nonce());

    auto again = DecryptAll(frame_recv, single);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, msg);
  }
}

TEST(NoiseTest, BatchWithOneBadFrameFailsWhole) {
  crypto::Key32 key{};
  CipherState send, recv;
  send.InitializeKey(key);
  recv.InitializeKey(key);
  std::vector<uint8_t> msg(20 * kMaxPlaintext, 1);
  std::vector<uint8_t> wire;
  ASSERT_TRUE(EncryptFrames(send, msg, &wire).ok());
  wire[13 * (2 + kMaxFrame) + 100] ^= 0x40;  // inside frame 13
  std::vector<std::thread> threads;
  Offload offload = [&](std::function<void()> job) { threads.emplace_back(std::move(job)); };
  const std::span<uint8_t> bufs[] = {wire};
  std::vector<std::span<const uint8_t>> plain;
  auto r = recv.DecryptFrames(bufs, &plain, &offload);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(plain.empty());
}

TEST(NoiseTest, WrongExpectedPeerStopsBeforeRevealingIdentity) {
  const PrivateKey a = Key(), b = Key(), other = Key();
  Pair p{Handshake::Create(a, true, PeerId::FromPublicKey(other.public_key())).value(),
         Handshake::Create(b, false, std::nullopt).value()};
  auto m1 = p.init->Write().value();
  ASSERT_TRUE(p.resp->Read(Unframe(m1)).ok());
  auto m2 = p.resp->Write().value();
  auto r = p.init->Read(Unframe(m2));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrPeerIdMismatch()));
}

TEST(NoiseTest, TamperedHandshakeMessageFails) {
  const PrivateKey a = Key(), b = Key();
  Pair p{Handshake::Create(a, true, std::nullopt).value(),
         Handshake::Create(b, false, std::nullopt).value()};
  auto m1 = p.init->Write().value();
  ASSERT_TRUE(p.resp->Read(Unframe(m1)).ok());
  auto m2 = Unframe(p.resp->Write().value());
  m2[40] ^= 0x80;  // inside the encrypted static key
  EXPECT_FALSE(p.init->Read(m2).ok());
}

TEST(NoiseTest, SignatureOverAnotherStaticKeyIsRefused) {
  // A raw initiator that signs a different X25519 key than the one it uses.
  const PrivateKey a = Key(), b = Key();
  auto s = crypto::X25519Generate().value();
  auto decoy = crypto::X25519Generate().value();
  HandshakeState init(true, s);
  auto resp = Handshake::Create(b, false, std::nullopt).value();
  ASSERT_TRUE(resp->Read(init.WriteMessage({}).value()).ok());
  ASSERT_TRUE(init.ReadMessage(Unframe(resp->Write().value())).ok());
  std::vector<uint8_t> signed_msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  signed_msg.insert(signed_msg.end(), decoy.public_key.begin(), decoy.public_key.end());
  HandshakePayload payload;
  payload.identity_key = a.public_key().ToProtobuf();
  auto sig = a.Sign(signed_msg).value();
  payload.identity_sig.assign(sig.begin(), sig.end());
  auto m3 = init.WriteMessage(EncodePayload(payload)).value();
  auto r = resp->Read(m3);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("signature"), std::string::npos);
}

TEST(NoiseTest, PayloadCodec) {
  HandshakePayload p;
  p.identity_key = {1, 2};
  p.identity_sig = {3};
  p.stream_muxers = {"/yamux/1.0.0"};
  auto back = DecodePayload(EncodePayload(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->identity_key, p.identity_key);
  EXPECT_EQ(back->identity_sig, p.identity_sig);
  EXPECT_EQ(back->stream_muxers, p.stream_muxers);
  EXPECT_FALSE(DecodePayload(std::vector<uint8_t>{0x0a, 0x05, 1}).ok());
  EXPECT_FALSE(DecodePayload(std::vector<uint8_t>(kMaxPayload + 1)).ok());
}

}  // namespace
}  // namespace zovuduv::p2p::noise
