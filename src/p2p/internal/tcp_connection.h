// The TCP connection of the transport, for tcp_connection.cpp (data path) and
// tcp_upgrade.cpp (dial, accept and upgrade) only.
//
// Everything but the noted members runs on the socket's strand. After the upgrade its data
// path is a pipeline: the strand reads and writes the socket, one decryptor at a time (on an
// io thread) authenticates incoming frames and feeds the Yamux session, and one encryptor at
// a time (on the thread that queued the data, usually a stream writer) seals outgoing frames.
//
// Locks: in_mu_ and out_mu_ are leaves; the session is called without them.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/internal/buffer_pool.h"
#include "p2p/internal/tcp_asio.h"
#include "p2p/noise.h"
#include "util/sync.h"

namespace zovuduv::p2p::tcp {

template <typename T>
using Awaitable = asio::awaitable<T, Executor>;

// The upgrade reads into a small buffer that grows only as far as a message needs (a Noise
// message is at most 2 + 65535 bytes), so that connections that never finish the handshake
// hold little; the data path reads into blocks of the shared pool.
inline constexpr size_t kUpgradeBufferStart = 4 * 1024;
inline constexpr size_t kMaxUpgradeBuffer = 2 + 65535;

class AsioConnection final : public Connection,
                             public std::enable_shared_from_this<AsioConnection> {
 public:
  AsioConnection(ConnectionOwner* owner, IoExecutor io, Socket socket, Direction dir,
                 std::shared_ptr<ConnectionBuffers> buffers);
  ~AsioConnection() override { ReleaseUpgradeBuffer(); }

  const Executor& executor() { return socket_.get_executor(); }

  // --- Connection ---
  const ConnInfo& upgrade_info() const override { return info_; }
  const std::optional<PublicKey>& remote_key() const override { return remote_key_; }
  void Attach(std::shared_ptr<const ConnInfo> info,
              std::shared_ptr<yamux::Session> session) override;
  void Start() override { StartDataPath(); }
  void Abort(util::Error reason) override;
  void CloseAfterFlush() override;

  // `self` keeps the connection alive while the coroutine runs.
  Awaitable<void> Dial(std::shared_ptr<AsioConnection> self, Target target,
                       std::optional<PeerId> expected, util::Nanos timeout,
                       std::function<void(util::Result<>)> done);
  Awaitable<void> Accept(std::shared_ptr<AsioConnection> self, util::Nanos timeout);

 private:
  Awaitable<util::Result<>> Upgrade(bool initiator, std::optional<PeerId> expected);
  Awaitable<util::Result<>> Fill(size_t need);
  Awaitable<util::Result<>> WriteRaw(std::span<const uint8_t> data);
  Awaitable<util::Result<std::string>> ReadRawMessage();
  Awaitable<util::Result<std::string>> ReadSecureMessage();
  Awaitable<util::Result<>> WriteSecure(std::span<const uint8_t> plain);
  Awaitable<util::Result<std::vector<uint8_t>>> ReadNoiseMessage();
  template <typename Negotiator, typename Reader, typename Writer>
  Awaitable<util::Result<std::string>> Negotiate(Negotiator& n, Reader read, Writer write);
  void StartDeadline(util::Nanos timeout);
  void ReleaseUpgradeBuffer();
  void Finish(const util::Result<>& upgrade);

  void StartDataPath();
  // A read buffer: a spare of this connection if there is one and `from_pool` is false; else a
  // block of the pool, the spares then going back to it.
  RawBuffer TakeRxBuffer(bool from_pool = false);
  void ReadMore();
  void OnRead(const boost::system::error_code& ec, size_t n);
  bool HandOffFrames(size_t last_read);
  void StartDecryptor();
  void DecryptMore();
  void Kick();
  void EncryptMore();
  void SendMore();
  void Sent();
  void ScheduleTick();
  // Gives the spare buffers back when nothing was read or sent since the last tick.
  void ReleaseSparesIfIdle();
  void BeginClose();
  void Drain();
  void Fail(const util::Error& reason);

  ConnectionOwner* const owner_;
  const IoExecutor io_;
  // First, so that every buffer below goes back to the pool before the pool may go.
  const std::shared_ptr<ConnectionBuffers> buffers_;
  Socket socket_;
  Timer timer_;  // upgrade deadline, then keep-alive ticks and the close fallback
  ConnInfo info_;
  std::shared_ptr<const ConnInfo> shared_info_;
  std::optional<PublicKey> remote_key_;
  std::unique_ptr<noise::CipherState> send_, recv_;
  std::shared_ptr<yamux::Session> session_;

  RawBuffer rbuf_;  // the upgrade's reads; counted in buffers_->upgrade_bytes
  size_t rbeg_ = 0, rend_ = 0;
  std::vector<uint8_t> pbuf_;  // decrypted bytes not yet consumed during the upgrade
  // Outbound pipeline. plain_ and send_ belong to the one running encryptor.
  std::vector<uint8_t> plain_;
  util::Mutex out_mu_;
  std::deque<std::pair<RawBuffer, size_t>> cipher_queue_ ZV_GUARDED_BY(out_mu_);
  std::vector<RawBuffer> spare_ ZV_GUARDED_BY(out_mu_);
  size_t queued_bytes_ ZV_GUARDED_BY(out_mu_) = 0;
  bool encrypting_ ZV_GUARDED_BY(out_mu_) = false;
  bool encrypt_paused_ ZV_GUARDED_BY(out_mu_) = false;
  bool kick_again_ ZV_GUARDED_BY(out_mu_) = false;
  // A sender is scheduled or writing.
  bool send_active_ ZV_GUARDED_BY(out_mu_) = false;
  std::atomic<bool> dead_{false};  // set once the connection failed: both pipelines stop
  // Reads and completed writes; a tick that sees no change since the last gives the spare
  // buffers back, so an idle connection holds no more than its read in flight.
  std::atomic<uint64_t> activity_{0};
  uint64_t activity_seen_ = 0;                              // the tick's
  std::vector<std::pair<RawBuffer, size_t>> sending_bufs_;  // the write in flight
  bool sending_ = false;

  // Inbound pipeline. After the upgrade recv_ and plain_parts_ belong to the one running
  // decryptor; rx_buf_ and rx_len_ to the strand.
  util::Mutex in_mu_;
  std::deque<std::pair<RawBuffer, size_t>> rx_queue_ ZV_GUARDED_BY(in_mu_);
  std::vector<RawBuffer> rx_spare_ ZV_GUARDED_BY(in_mu_);
  bool decrypting_ ZV_GUARDED_BY(in_mu_) = false;
  bool read_paused_ ZV_GUARDED_BY(in_mu_) = false;
  RawBuffer rx_buf_;   // the strand's buffer of the read in flight
  size_t rx_len_ = 0;  // bytes in rx_buf_
  std::vector<std::span<const uint8_t>> plain_parts_;
  std::vector<std::pair<RawBuffer, size_t>> rx_batch_;
  // Set when the input is done with (a bad frame, or a muxer error whose GO_AWAY still has
  // to go out): the decryptor stops, the encryptor does not.
  std::atomic<bool> input_dead_{false};
  // Large batches of frames are encrypted or decrypted on two threads.
  noise::Offload offload_;            // set before the data path starts
  std::atomic<bool> closing_{false};  // also read by the encryptor
  bool reading_ = false;              // a socket read is in flight
  bool draining_ = false;             // all sent and half-closed; reading until the peer closes
  bool closed_ = false;
  bool timed_out_ = false;
  bool aborted_ = false;
  bool upgrade_done_ = false;
};

}  // namespace zovuduv::p2p::tcp
