// Yamux (the hashicorp yamux protocol as libp2p uses it, "/yamux/1.0.0"): streams multiplexed
// over one secure connection.
//
// Frames: a 12-byte header (version 0, type, flags, stream ID, length, big-endian), for DATA
// followed by `length` payload bytes. Types DATA, WINDOW_UPDATE, PING, GO_AWAY; flags SYN,
// ACK, FIN, RST. The dialling side (client) uses odd stream IDs, the other side even ones.
// Every stream starts with a 256 KiB receive window in each direction; window updates add
// credit, and a receiver that reads fast grows its window up to Options::max_window.
//
// The Session is independent of the transport: the connection feeds it decrypted bytes
// (Receive) on its reading thread and drains its outgoing bytes (TakeOutbound) on its writing
// thread. Receive never waits for the application: data goes into per-stream buffers, each
// bounded by the window we advertised, and a peer that sends beyond the window ends the
// session with a protocol error.
//
// Thread-safety: all methods may be called from any thread. One mutex guards the session and
// its streams; it is never held while calling the wake or accept callbacks, so those may
// call back into the session (but must not block on the network). Set the callbacks before
// Start, from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/stream.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";
inline constexpr uint8_t kVersion = 0;
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
enum GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  uint8_t version = kVersion;
  uint8_t type = kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]);
// Refuses versions other than 0 and unknown types; unknown flag bits are ignored.
util::Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in);

struct Options {
  bool client = true;                                         // odd stream IDs
  uint32_t max_window = 8 * 1024 * 1024;                      // per-stream receive window limit
  size_t max_inbound_streams = 512;                           // further SYNs are answered with RST
  size_t max_pending_out = 16 * 1024 * 1024;                  // queued bytes at which writers wait
  util::Nanos keepalive_interval = std::chrono::seconds(30);  // 0: no pings
  util::Nanos keepalive_timeout = std::chrono::seconds(30);   // unanswered ping ends it
  // Keep-alive, round trips, window growth and stream deadlines run on it. Not owned; it
  // must outlive the session.
  util::Clock* clock = &util::GetClock();
};

class StreamImpl;
struct StreamState;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using AcceptHandler = std::function<void(std::shared_ptr<StreamImpl>)>;

  static std::shared_ptr<Session> Create(const Options& options,
                                         std::shared_ptr<const ConnInfo> conn);
  ~Session();

  // --- transport side ---
  // Called whenever outbound bytes become pending while the writer is idle. Set before use.
  void SetWakeWriter(std::function<void()> wake);
  // Called for each stream the peer opens, on the thread that calls Receive; it must not
  // block. Without a handler inbound streams are reset.
  void SetAcceptHandler(AcceptHandler handler);
  // Call once after setting the callbacks: sends the first keep-alive ping, which also
  // measures the round trip that window growth is based on.
  void Start();
  // Feeds received bytes (any split). An error is a protocol violation: the caller queues
  // nothing more, flushes what TakeOutbound gives (a GO_AWAY is already queued) and closes.
  util::Result<> Receive(std::span<const uint8_t> data);
  // Receive for several pieces at once (e.g. the frames of one read), taking the lock once.
  util::Result<> Receive(std::span<const std::span<const uint8_t>> parts);
  // Moves all pending outbound bytes into `*out` (cleared first). Returns false, and marks
  // the writer idle so that the next frame wakes it, when nothing is pending.
  bool TakeOutbound(std::vector<uint8_t>* out);
  // Keep-alive: sends a ping when due; fails when the last one went unanswered too long.
  // Also frees the spare receive blocks when none was needed since the previous tick.
  // `now` is a time of the session's clock.
  util::Result<> Tick(util::MonoTime now);
  // Queues GO_AWAY: no new streams from either side; existing streams continue.
  void GoAway(uint32_t code = kNormal);
  // Ends the session: every stream fails with `reason` (or ErrConnClosed()).
  void Terminate(std::optional<util::Error> reason = std::nullopt);

  // --- application side ---
  util::Result<std::shared_ptr<StreamImpl>> OpenStream();
  bool terminated() const;
  size_t num_streams() const;
  // Smoothed round trip of keep-alive pings, once one was answered.
  std::optional<util::Nanos> rtt() const;
  const std::shared_ptr<const ConnInfo>& conn() const { return conn_; }
  // The clock of keep-alive and stream deadlines (Options::clock).
  util::Clock& clock() const { return *options_.clock; }

 private:
  friend class StreamImpl;
  struct Inner;
  Session(const Options& options, std::shared_ptr<const ConnInfo> conn);
  // Calls the wake callback when `wake` (taken under the lock, called after releasing it).
  void Wake(bool wake) const {
    if (wake && wake_) wake_();
  }

  const Options options_;
  const std::shared_ptr<const ConnInfo> conn_;
  std::function<void()> wake_;
  AcceptHandler accept_;
  std::unique_ptr<Inner> in_;  // the state, under its mutex
};

// One yamux stream. See Stream for the contract.
class StreamImpl final : public Stream {
 public:
  StreamImpl(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state);
  ~StreamImpl() override;

  const std::string& protocol() const override { return protocol_; }
  const ConnInfo& conn() const override { return *session_->conn(); }
  util::Result<size_t> Read(std::span<uint8_t> buf) override;
  util::Result<> Write(std::span<const uint8_t> data) override;
  util::Result<> CloseWrite() override;
  void Close() override;
  void Reset() override;
  void CloseWriteWhenAnswered() override;
  util::Clock& clock() const override { return *session_->options_.clock; }
  void SetReadDeadline(util::MonoTime deadline) override;
  void SetWriteDeadline(util::MonoTime deadline) override;

  uint32_t id() const;
  // Set once, before the stream is handed to the application.
  void set_protocol(std::string protocol) { protocol_ = std::move(protocol); }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> st_;
  std::string protocol_;
};

}  // namespace zovuduv::p2p::yamux
