// Noise XX_25519_ChaChaPoly_SHA256 (Noise Protocol Framework, revision 34) with the libp2p
// handshake payload ("/noise").
//
//   -> e
//   <- e, ee, s, es   + responder payload
//   -> s, se          + initiator payload
//
// The payload is the NoiseHandshakePayload protobuf: identity_key (1, the protobuf public
// key), identity_sig (2, Ed25519 signature over "noise-libp2p-static-key:" ‖ the static
// X25519 key) and extensions (4, read for stream_muxers and otherwise ignored). The prologue
// is empty. Every handshake and transport message travels with a 2-byte big-endian length;
// a transport frame holds at most 65535 bytes of ciphertext (65519 bytes of plaintext).
//
// Everything here is I/O free. Thread-safety: one object per thread; after the handshake the
// two directions (the `send` and `recv` cipher states) may be used by two threads at once,
// and a batch call may share its frames with one worker thread for its duration.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/crypto.h"
#include "p2p/identity.h"
#include "p2p/peer_id.h"
#include "util/result.h"

namespace zovuduv::p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";
inline constexpr size_t kMaxFrame = 65535;
inline constexpr size_t kMaxPlaintext = kMaxFrame - crypto::kTagSize;
// The handshake payload carries a key, a signature and small extensions.
inline constexpr size_t kMaxPayload = 8192;

// Returned (by identity) when the remote peer's key is not the one dialled.
const util::Error& ErrPeerIdMismatch();

// Runs a job on another thread (e.g. posts it to a thread pool); lets a large batch of
// frames use two cores.
using Offload = std::function<void(std::function<void()>)>;

// A Noise CipherState: a key and a nonce counter that never repeats.
class CipherState {
 public:
  void InitializeKey(const crypto::Key32& k);
  bool has_key() const { return has_key_; }
  // Appends ciphertext (plaintext when there is no key yet) to `*out`.
  util::Result<> EncryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                               std::vector<uint8_t>* out);
  util::Result<> DecryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                               std::vector<uint8_t>* out);
  // In-place variants for transport frames: `buf` holds the plaintext and room for the tag
  // (Encrypt) or the ciphertext and tag (Decrypt, which returns the plaintext length).
  util::Result<> EncryptInPlace(std::span<uint8_t> buf);
  // Encrypts `plaintext` into `out` (plaintext.size() + tag bytes).
  util::Result<> EncryptTo(std::span<const uint8_t> plaintext, uint8_t* out);
  util::Result<size_t> DecryptInPlace(std::span<uint8_t> buf);
  uint64_t nonce() const { return n_; }

  // Batches of transport frames; frame i of a batch uses the i-th next nonce. With
  // `offload`, a batch of several frames is shared between the calling thread and one
  // worker thread; the call returns when all frames are done. A failed batch uses up its nonces
  // (the connection must end).
  //
  // Writes FramedSize(plaintext.size()) bytes of frames to `out`.
  util::Result<> EncryptFrames(std::span<const uint8_t> plaintext, uint8_t* out,
                               const Offload* offload);
  // Each of `bufs` holds whole frames (see WholeFrames). Each frame is decrypted in place;
  // `*plain` gets the non-empty plaintexts in order.
  util::Result<> DecryptFrames(std::span<const std::span<uint8_t>> bufs,
                               std::vector<std::span<const uint8_t>>* plain,
                               const Offload* offload);

 private:
  util::Result<uint64_t> NextNonce();
  util::Result<uint64_t> TakeNonces(size_t count);
  crypto::AeadCipher cipher_;
  crypto::AeadCipher worker_cipher_;  // the offloaded share of a batch
  bool has_key_ = false;
  uint64_t n_ = 0;
};

struct HandshakeResult {
  std::unique_ptr<CipherState> send;
  std::unique_ptr<CipherState> recv;
  crypto::Key32 handshake_hash{};
  crypto::Key32 remote_static{};
};

// The XX pattern state machine. Messages and payloads exclude the 2-byte length prefix.
class HandshakeState {
 public:
  // `ephemeral` fixes the ephemeral key (tests only); otherwise a fresh one is generated.
  HandshakeState(bool initiator, const crypto::X25519KeyPair& static_key,
                 std::optional<crypto::X25519KeyPair> ephemeral = std::nullopt);

  bool initiator() const { return initiator_; }
  // True when it is this side's turn to write.
  bool my_turn() const { return (message_index_ % 2 == 0) == initiator_; }
  bool finished() const { return message_index_ == 3; }
  int message_index() const { return message_index_; }
  const crypto::Key32& remote_static() const { return rs_; }

  util::Result<std::vector<uint8_t>> WriteMessage(std::span<const uint8_t> payload);
  // Returns the decrypted payload.
  util::Result<std::vector<uint8_t>> ReadMessage(std::span<const uint8_t> message);
  // Only after finished(): the transport ciphers in this side's send/receive order.
  HandshakeResult Split();

 private:
  void MixHash(std::span<const uint8_t> data);
  void MixKey(std::span<const uint8_t> ikm);
  util::Result<> EncryptAndHash(std::span<const uint8_t> plaintext, std::vector<uint8_t>* out);
  util::Result<std::vector<uint8_t>> DecryptAndHash(std::span<const uint8_t> ciphertext);
  util::Result<> MixDh(const crypto::Key32& priv, const crypto::Key32& pub);

  bool initiator_;
  int message_index_ = 0;
  crypto::X25519KeyPair s_;
  std::optional<crypto::X25519KeyPair> e_;
  crypto::Key32 rs_{};
  crypto::Key32 re_{};
  crypto::Key32 ck_{};
  crypto::Key32 h_{};
  CipherState cs_;
  util::Result<> init_error_;
};

struct HandshakePayload {
  std::vector<uint8_t> identity_key;
  std::vector<uint8_t> identity_sig;
  std::vector<std::string> stream_muxers;  // from the extensions, when present
};

std::vector<uint8_t> EncodePayload(const HandshakePayload& payload);
util::Result<HandshakePayload> DecodePayload(std::span<const uint8_t> data);

// The libp2p handshake over an XX HandshakeState: signs our static key and checks the
// remote's signature, key and (optionally) expected peer ID.
class Handshake {
 public:
  // `expected_remote` set: the handshake fails with ErrPeerIdMismatch() for any other peer.
  static util::Result<std::unique_ptr<Handshake>> Create(const PrivateKey& identity, bool initiator,
                                                         std::optional<PeerId> expected_remote);

  bool my_turn() const { return state_.my_turn(); }
  bool finished() const { return state_.finished(); }
  // The next message of this side, with its 2-byte length prefix.
  util::Result<std::vector<uint8_t>> Write();
  // One message of the remote without its length prefix.
  util::Result<> Read(std::span<const uint8_t> message);
  // After finished(): the remote's verified identity.
  const PublicKey& remote_key() const { return *remote_key_; }
  PeerId remote_peer() const { return PeerId::FromPublicKey(*remote_key_); }
  HandshakeResult Split() { return state_.Split(); }

 private:
  Handshake(const PrivateKey& identity, const crypto::X25519KeyPair& s, bool initiator,
            std::optional<PeerId> expected_remote);
  util::Result<> CheckRemotePayload(std::span<const uint8_t> payload);

  PrivateKey identity_;
  crypto::X25519KeyPair static_;
  HandshakeState state_;
  std::optional<PeerId> expected_remote_;
  std::optional<PublicKey> remote_key_;
};

// Appends `plaintext` to `*out` as transport frames (2-byte length, ciphertext, tag), each at
// most kMaxFrame bytes.
util::Result<> EncryptFrames(CipherState& cs, std::span<const uint8_t> plaintext,
                             std::vector<uint8_t>* out);
// The size EncryptFrames adds for `plaintext_size` bytes.
size_t FramedSize(size_t plaintext_size);
// Like EncryptFrames, into `out` with room for FramedSize(plaintext.size()) bytes.
util::Result<> EncryptFramesTo(CipherState& cs, std::span<const uint8_t> plaintext, uint8_t* out);

// The length of the longest prefix of `buf` made of whole transport frames (by their length
// fields only; nothing is decrypted). A frame shorter than a tag is an error.
util::Result<size_t> WholeFrames(std::span<const uint8_t> buf);

}  // namespace zovuduv::p2p::noise
