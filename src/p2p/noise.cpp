#include "p2p/noise.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "p2p/protobuf.h"
#include "util/format.h"
#include "util/sync.h"

namespace zovuduv::p2p::noise {
namespace {

constexpr size_t kDhLen = 32;
constexpr uint64_t kMaxNonce = std::numeric_limits<uint64_t>::max();  // reserved by Noise
// Below this many frames a batch is not worth waking a worker for.
constexpr size_t kMinOffloadFrames = 2;

// Frames of one batch, claimed one at a time by the caller and at most one worker thread.
struct Batch {
  explicit Batch(size_t n) : count(n) {}
  const size_t count;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::function<util::Result<>(size_t, crypto::AeadCipher&)> work;
  util::Mutex mu;
  std::optional<util::Error> error ZV_GUARDED_BY(mu);

  void Drain(crypto::AeadCipher& cipher) {
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      if (auto r = work(i, cipher); !r.ok()) {
        util::MutexLock lock(&mu);
        if (!error) error = r.error();
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) done.notify_all();
    }
  }
};

// Walks the length fields of `buf`; appends each whole frame (ciphertext and tag) to
// `*frames` when given and returns the bytes they span.
template <typename Byte>
util::Result<size_t> CutFrames(std::span<Byte> buf, std::vector<std::span<Byte>>* frames) {
  size_t pos = 0;
  while (buf.size() - pos >= 2) {
    const size_t len = (static_cast<size_t>(buf[pos]) << 8) | buf[pos + 1];
    if (len < crypto::kTagSize) return util::Error("noise: frame shorter than its tag");
    if (buf.size() - pos - 2 < len) break;
    if (frames != nullptr) frames->push_back(buf.subspan(pos + 2, len));
    pos += 2 + len;
  }
  return pos;
}

// A worker that starts late finds every frame claimed and touches nothing but the batch,
// which it shares; frames it did claim are finished before this returns.
util::Result<> RunBatch(const std::shared_ptr<Batch>& batch, crypto::AeadCipher& mine,
                        crypto::AeadCipher& worker, const Offload* offload) {
  if (offload != nullptr && *offload && batch->count >= kMinOffloadFrames) {
    (*offload)([batch, &worker] { batch->Drain(worker); });
  }
  batch->Drain(mine);
  for (size_t d = batch->done.load(std::memory_order_acquire); d != batch->count;
       d = batch->done.load(std::memory_order_acquire)) {
    batch->done.wait(d, std::memory_order_acquire);
  }
  util::MutexLock lock(&batch->mu);
  if (batch->error) return *batch->error;
  return util::Ok();
}

// HKDF of the Noise framework (section 4.3) with two outputs.
std::pair<crypto::Key32, crypto::Key32> Hkdf2(const crypto::Key32& ck,
                                              std::span<const uint8_t> ikm) {
  crypto::Key32 temp = crypto::HmacSha256(ck, ikm);
  const uint8_t one = 0x01;
  crypto::Key32 out1 = crypto::HmacSha256(temp, std::span<const uint8_t>(&one, 1));
  uint8_t buf[33];
  std::copy(out1.begin(), out1.end(), buf);
  buf[32] = 0x02;
  crypto::Key32 out2 = crypto::HmacSha256(temp, buf);
  OPENSSL_cleanse(temp.data(), temp.size());
  OPENSSL_cleanse(buf, sizeof(buf));
  return {out1, out2};
}

std::vector<uint8_t> SignedMessage(const crypto::Key32& static_pub) {
  std::vector<uint8_t> msg(kSignaturePrefix.size() + static_pub.size());
  std::memcpy(msg.data(), kSignaturePrefix.data(), kSignaturePrefix.size());
  std::memcpy(msg.data() + kSignaturePrefix.size(), static_pub.data(), static_pub.size());
  return msg;
}

}  // namespace

const util::Error& ErrPeerIdMismatch() {
  static const util::Error err("noise: remote peer id does not match the dialled one");
  return err;
}

void CipherState::InitializeKey(const crypto::Key32& k) {
  cipher_.SetKey(k);
  worker_cipher_.SetKey(k);
  has_key_ = true;
  n_ = 0;
}

util::Result<uint64_t> CipherState::NextNonce() {
  if (n_ == kMaxNonce) return util::Error("noise: nonce space exhausted");
  return n_++;
}

util::Result<uint64_t> CipherState::TakeNonces(size_t count) {
  if (kMaxNonce - n_ < count) return util::Error("noise: nonce space exhausted");
  const uint64_t base = n_;
  n_ += count;
  return base;
}

util::Result<> CipherState::EncryptFrames(std::span<const uint8_t> plaintext, uint8_t* out,
                                          const Offload* offload) {
  const size_t frames = (plaintext.size() + kMaxPlaintext - 1) / kMaxPlaintext;
  if (frames == 0) return util::Ok();
  ZV_ASSIGN_OR_RETURN(const uint64_t base, TakeNonces(frames));
  auto batch = std::make_shared<Batch>(frames);
  batch->work = [&](size_t i, crypto::AeadCipher& cipher) -> util::Result<> {
    const size_t pos = i * kMaxPlaintext;
    const size_t n = std::min(plaintext.size() - pos, kMaxPlaintext);
    const size_t len = n + crypto::kTagSize;
    uint8_t* frame = out + i * (2 + kMaxFrame);
    frame[0] = static_cast<uint8_t>(len >> 8);
    frame[1] = static_cast<uint8_t>(len);
    return cipher.Encrypt(base + i, {}, plaintext.subspan(pos, n), frame + 2);
  };
  return RunBatch(batch, cipher_, worker_cipher_, offload);
}

util::Result<> CipherState::DecryptFrames(std::span<const std::span<uint8_t>> bufs,
                                          std::vector<std::span<const uint8_t>>* plain,
                                          const Offload* offload) {
  // Cut first, so that every frame knows its nonce.
  std::vector<std::span<uint8_t>> frames;
  for (const auto& buf : bufs) {
    ZV_ASSIGN_OR_RETURN(const size_t whole, CutFrames(buf, &frames));
    if (whole != buf.size()) return util::Error("noise: partial frame");
  }
  if (frames.empty()) return util::Ok();
  ZV_ASSIGN_OR_RETURN(const uint64_t base, TakeNonces(frames.size()));
  auto batch = std::make_shared<Batch>(frames.size());
  batch->work = [&](size_t i, crypto::AeadCipher& cipher) -> util::Result<> {
    return cipher.Decrypt(base + i, {}, frames[i], frames[i].data());
  };
  ZV_RETURN_IF_ERROR(RunBatch(batch, cipher_, worker_cipher_, offload));
  for (const auto& f : frames) {
    if (f.size() > crypto::kTagSize) plain->emplace_back(f.data(), f.size() - crypto::kTagSize);
  }
  return util::Ok();
}

util::Result<> CipherState::EncryptWithAd(std::span<const uint8_t> ad,
                                          std::span<const uint8_t> plaintext,
                                          std::vector<uint8_t>* out) {
  const size_t start = out->size();
  if (!has_key_) {
    out->insert(out->end(), plaintext.begin(), plaintext.end());
    return util::Ok();
  }
  ZV_ASSIGN_OR_RETURN(const uint64_t n, NextNonce());
  out->resize(start + plaintext.size() + crypto::kTagSize);
  return cipher_.Encrypt(n, ad, plaintext, out->data() + start);
}

util::Result<> CipherState::DecryptWithAd(std::span<const uint8_t> ad,
                                          std::span<const uint8_t> ciphertext,
                                          std::vector<uint8_t>* out) {
  if (!has_key_) {
    out->insert(out->end(), ciphertext.begin(), ciphertext.end());
    return util::Ok();
  }
  if (ciphertext.size() < crypto::kTagSize) return util::Error("noise: ciphertext too short");
  // A failed decryption does not use up the nonce (the session ends anyway).
  if (n_ == kMaxNonce) return util::Error("noise: nonce space exhausted");
  const size_t start = out->size();
  out->resize(start + ciphertext.size() - crypto::kTagSize);
  auto r = cipher_.Decrypt(n_, ad, ciphertext, out->data() + start);
  if (!r.ok()) {
    out->resize(start);
    return r;
  }
  ++n_;
  return util::Ok();
}

util::Result<> CipherState::EncryptInPlace(std::span<uint8_t> buf) {
  if (buf.size() < crypto::kTagSize) return util::Error("noise: buffer too short");
  ZV_ASSIGN_OR_RETURN(const uint64_t n, NextNonce());
  return cipher_.Encrypt(n, {}, buf.first(buf.size() - crypto::kTagSize), buf.data());
}

util::Result<> CipherState::EncryptTo(std::span<const uint8_t> plaintext, uint8_t* out) {
  ZV_ASSIGN_OR_RETURN(const uint64_t n, NextNonce());
  return cipher_.Encrypt(n, {}, plaintext, out);
}

util::Result<size_t> CipherState::DecryptInPlace(std::span<uint8_t> buf) {
  if (buf.size() < crypto::kTagSize) return util::Error("noise: frame shorter than its tag");
  if (n_ == kMaxNonce) return util::Error("noise: nonce space exhausted");
  ZV_RETURN_IF_ERROR(cipher_.Decrypt(n_, {}, buf, buf.data()));
  ++n_;
  return buf.size() - crypto::kTagSize;
}

HandshakeState::HandshakeState(bool initiator, const crypto::X25519KeyPair& static_key,
                               std::optional<crypto::X25519KeyPair> ephemeral)
    : initiator_(initiator), s_(static_key), e_(std::move(ephemeral)) {
  // The protocol name is exactly HASHLEN bytes, so it is used as h without hashing.
  static_assert(kProtocolName.size() == 32);
  std::copy(kProtocolName.begin(), kProtocolName.end(), h_.begin());
  ck_ = h_;
  MixHash({});  // empty prologue
  if (!e_) {
    auto e = crypto::X25519Generate();
    if (e.ok()) {
      e_ = *e;
    } else {
      init_error_ = e.error();
    }
  }
}

void HandshakeState::MixHash(std::span<const uint8_t> data) { h_ = crypto::Sha256(h_, data); }

void HandshakeState::MixKey(std::span<const uint8_t> ikm) {
  auto [ck, k] = Hkdf2(ck_, ikm);
  ck_ = ck;
  cs_.InitializeKey(k);
  OPENSSL_cleanse(k.data(), k.size());
}

util::Result<> HandshakeState::MixDh(const crypto::Key32& priv, const crypto::Key32& pub) {
  ZV_ASSIGN_OR_RETURN(crypto::Key32 shared, crypto::X25519(priv, pub));
  MixKey(shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  return util::Ok();
}

util::Result<> HandshakeState::EncryptAndHash(std::span<const uint8_t> plaintext,
                                              std::vector<uint8_t>* out) {
  const size_t start = out->size();
  ZV_RETURN_IF_ERROR(cs_.EncryptWithAd(h_, plaintext, out));
  MixHash(std::span<const uint8_t>(*out).subspan(start));
  return util::Ok();
}

util::Result<std::vector<uint8_t>> HandshakeState::DecryptAndHash(
    std::span<const uint8_t> ciphertext) {
  std::vector<uint8_t> plain;
  ZV_RETURN_IF_ERROR(cs_.DecryptWithAd(h_, ciphertext, &plain));
  MixHash(ciphertext);
  return plain;
}

util::Result<std::vector<uint8_t>> HandshakeState::WriteMessage(std::span<const uint8_t> payload) {
  ZV_RETURN_IF_ERROR(init_error_);
  if (finished() || !my_turn()) return util::Error("noise: not our turn to write");
  std::vector<uint8_t> out;
  switch (message_index_) {
    case 0:  // -> e
      out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
      MixHash(e_->public_key);
      break;
    case 1:  // <- e, ee, s, es
      out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
      MixHash(e_->public_key);
      ZV_RETURN_IF_ERROR(MixDh(e_->private_key, re_));
      ZV_RETURN_IF_ERROR(EncryptAndHash(s_.public_key, &out));
      ZV_RETURN_IF_ERROR(MixDh(s_.private_key, re_));
      break;
    case 2:  // -> s, se
      ZV_RETURN_IF_ERROR(EncryptAndHash(s_.public_key, &out));
      ZV_RETURN_IF_ERROR(MixDh(s_.private_key, re_));
      break;
  }
  ZV_RETURN_IF_ERROR(EncryptAndHash(payload, &out));
  if (out.size() > kMaxFrame) return util::Error("noise: handshake message too long");
  ++message_index_;
  return out;
}

util::Result<std::vector<uint8_t>> HandshakeState::ReadMessage(std::span<const uint8_t> message) {
  ZV_RETURN_IF_ERROR(init_error_);
  if (finished() || my_turn()) return util::Error("noise: not our turn to read");
  auto take = [&](size_t n, crypto::Key32* into) -> util::Result<> {
    if (message.size() < n) return util::Error("noise: handshake message too short");
    std::copy(message.begin(), message.begin() + kDhLen, into->begin());
    message = message.subspan(n);
    return util::Ok();
  };
  auto take_static = [&]() -> util::Result<> {
    const size_t n = kDhLen + crypto::kTagSize;
    if (message.size() < n) return util::Error("noise: handshake message too short");
    ZV_ASSIGN_OR_RETURN(auto plain, DecryptAndHash(message.first(n)));
    std::copy(plain.begin(), plain.end(), rs_.begin());
    message = message.subspan(n);
    return util::Ok();
  };
  switch (message_index_) {
    case 0:  // -> e
      ZV_RETURN_IF_ERROR(take(kDhLen, &re_));
      MixHash(re_);
      break;
    case 1:  // <- e, ee, s, es
      ZV_RETURN_IF_ERROR(take(kDhLen, &re_));
      MixHash(re_);
      ZV_RETURN_IF_ERROR(MixDh(e_->private_key, re_));
      ZV_RETURN_IF_ERROR(take_static());
      ZV_RETURN_IF_ERROR(MixDh(e_->private_key, rs_));
      break;
    case 2:  // -> s, se
      ZV_RETURN_IF_ERROR(take_static());
      ZV_RETURN_IF_ERROR(MixDh(e_->private_key, rs_));
      break;
  }
  ZV_ASSIGN_OR_RETURN(auto payload, DecryptAndHash(message));
  ++message_index_;
  return payload;
}

HandshakeResult HandshakeState::Split() {
  auto [k1, k2] = Hkdf2(ck_, {});
  HandshakeResult r;
  r.send = std::make_unique<CipherState>();
  r.recv = std::make_unique<CipherState>();
  r.send->InitializeKey(initiator_ ? k1 : k2);
  r.recv->InitializeKey(initiator_ ? k2 : k1);
  r.handshake_hash = h_;
  r.remote_static = rs_;
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  OPENSSL_cleanse(ck_.data(), ck_.size());
  return r;
}

std::vector<uint8_t> EncodePayload(const HandshakePayload& payload) {
  pb::Writer w;
  w.Bytes(1, payload.identity_key);
  w.Bytes(2, payload.identity_sig);
  if (!payload.stream_muxers.empty()) {
    pb::Writer ext;
    for (const auto& m : payload.stream_muxers) ext.String(2, m);
    w.Bytes(4, ext.data());
  }
  return w.Take();
}

util::Result<HandshakePayload> DecodePayload(std::span<const uint8_t> data) {
  if (data.size() > kMaxPayload) return util::Error("noise: handshake payload too long");
  HandshakePayload p;
  pb::Reader r(data);
  pb::Field f;
  for (;;) {
    auto more = r.Next(&f);
    if (!more.ok()) return util::Errorf("noise: bad handshake payload: %w", more.error());
    if (!*more) break;
    if (f.type != pb::WireType::kLength) continue;
    if (f.number == 1) {
      p.identity_key.assign(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 2) {
      p.identity_sig.assign(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 4) {
      pb::Reader er(f.bytes);
      pb::Field ef;
      for (;;) {
        auto emore = er.Next(&ef);
        if (!emore.ok()) return util::Errorf("noise: bad extensions: %w", emore.error());
        if (!*emore) break;
        if (ef.number == 2 && ef.type == pb::WireType::kLength && p.stream_muxers.size() < 16) {
          p.stream_muxers.emplace_back(ef.text());
        }
      }
    }
  }
  return p;
}

Handshake::Handshake(const PrivateKey& identity, const crypto::X25519KeyPair& s, bool initiator,
                     std::optional<PeerId> expected_remote)
    : identity_(identity),
      static_(s),
      state_(initiator, s),
      expected_remote_(std::move(expected_remote)) {}

util::Result<std::unique_ptr<Handshake>> Handshake::Create(const PrivateKey& identity,
                                                           bool initiator,
                                                           std::optional<PeerId> expected) {
  // A fresh static Noise key per connection; the identity key vouches for it.
  ZV_ASSIGN_OR_RETURN(auto s, crypto::X25519Generate());
  return std::unique_ptr<Handshake>(new Handshake(identity, s, initiator, std::move(expected)));
}

util::Result<std::vector<uint8_t>> Handshake::Write() {
  std::vector<uint8_t> payload;
  // The first message is unencrypted: it carries no payload.
  if (state_.message_index() != 0) {
    HandshakePayload p;
    p.identity_key = identity_.public_key().ToProtobuf();
    ZV_ASSIGN_OR_RETURN(auto sig, identity_.Sign(SignedMessage(static_.public_key)));
    p.identity_sig.assign(sig.begin(), sig.end());
    payload = EncodePayload(p);
  }
  ZV_ASSIGN_OR_RETURN(auto msg, state_.WriteMessage(payload));
  std::vector<uint8_t> framed = {static_cast<uint8_t>(msg.size() >> 8),
                                 static_cast<uint8_t>(msg.size())};
  framed.insert(framed.end(), msg.begin(), msg.end());
  return framed;
}

util::Result<> Handshake::Read(std::span<const uint8_t> message) {
  const bool first = state_.message_index() == 0;
  ZV_ASSIGN_OR_RETURN(auto payload, state_.ReadMessage(message));
  // Whatever rides on "-> e" is unauthenticated; libp2p sends nothing there.
  if (first) return util::Ok();
  return CheckRemotePayload(payload);
}

util::Result<> Handshake::CheckRemotePayload(std::span<const uint8_t> payload) {
  ZV_ASSIGN_OR_RETURN(HandshakePayload p, DecodePayload(payload));
  auto key = PublicKey::FromProtobuf(p.identity_key);
  if (!key.ok()) return util::Errorf("noise: bad identity key: %w", key.error());
  if (!key->Verify(SignedMessage(state_.remote_static()), p.identity_sig)) {
    return util::Error("noise: identity signature does not verify");
  }
  if (expected_remote_ && expected_remote_->valid() && !expected_remote_->Matches(*key)) {
    return ErrPeerIdMismatch();
  }
  remote_key_ = *key;
  return util::Ok();
}

size_t FramedSize(size_t plaintext_size) {
  const size_t frames = (plaintext_size + kMaxPlaintext - 1) / kMaxPlaintext;
  return plaintext_size + frames * (2 + crypto::kTagSize);
}

util::Result<> EncryptFramesTo(CipherState& cs, std::span<const uint8_t> plaintext, uint8_t* out) {
  return cs.EncryptFrames(plaintext, out, nullptr);
}

util::Result<size_t> WholeFrames(std::span<const uint8_t> buf) {
  return CutFrames<const uint8_t>(buf, nullptr);
}

util::Result<> EncryptFrames(CipherState& cs, std::span<const uint8_t> plaintext,
                             std::vector<uint8_t>* out) {
  const size_t start = out->size();
  out->resize(start + FramedSize(plaintext.size()));
  return EncryptFramesTo(cs, plaintext, out->data() + start);
}

}  // namespace zovuduv::p2p::noise
