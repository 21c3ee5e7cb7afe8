// The node protocol "/zovuduv/1.1.0" on a p2p::Host: reads inbound streams line by line,
// dispatches each message to the handler registered for its type, and sends messages to one
// peer or to all peers over pooled outbound streams (one per peer, writes serialised).
//
// What a peer can make us spend is bounded (limits in `ProtocolLimits`; tests shrink them):
//   - a line longer than max_line resets the stream and counts a strike;
//   - the lines being received on all streams of the process share one budget (line_budget);
//     past it, the stream holding the most is reset and its peer struck;
//   - at most max_inbound_streams_per_peer inbound streams per peer; more are reset at once;
//   - a per-peer budget of rate_per_second messages (burst `burst`); excess is dropped and
//     counts one strike per excess_strike_interval. A line takes its token as it starts, and
//     one over the budget is skipped unparsed;
//   - a line is parsed as its pieces arrive (never gathered as text), and the blocks of a
//     block list are decoded one by one as each closes (never one tree of the whole list);
//     only a whole line that parsed reaches a handler;
//   - "request_blocks" and "response_blocks" run on a pool of block_workers threads with at
//     most one queued and one running per peer (more are dropped), not on the reading task;
//   - broadcasts have max_sends_in_flight slots; the caller waits for a free one. The sends
//     run on at most as many sender threads, started when first needed and kept until the
//     handler goes, so a broadcast to many peers starts no thread per peer.
// A message whose sender_id is not the stream's authenticated peer is dropped before it
// reaches the tables, a handler or the observer. Answers never go out on an inbound stream.
//
// Thread-safety: every method may be called from any thread. Handlers run on the reading task
// of their peer's stream (or on a block worker) and must be safe to run for several peers at
// once. No lock of this class is held while a handler runs, a stream is opened or written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <unordered_map>

#include "network/line_budget.h"
#include "network/messages.h"
#include "network/peer_tables.h"
#include "p2p/host.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::network {

struct ProtocolLimits {
  size_t max_line = size_t{64} << 20;
  int max_inbound_streams_per_peer = 4;
  double rate_per_second = 500;
  double burst = 2000;
  util::Nanos excess_strike_interval = std::chrono::seconds(10);
  int block_workers = 4;
  size_t block_queue = 256;  // across all peers
  util::Nanos idle_timeout = std::chrono::seconds(300);
  util::Nanos write_timeout = std::chrono::seconds(10);
  util::Nanos open_timeout = std::chrono::seconds(10);
  // The bound on partly received lines shared with every other reader; null: the process's.
  LineBudget* line_budget = nullptr;
};

inline constexpr int kMaxSendsInFlight = 16;

using MessageHandler = std::function<void(const Message&, const p2p::PeerId&)>;

class ProtocolHandler {
 public:
  // Installs the stream handler on `host`. `host`, `tables` and `clock` are not owned and must
  // outlive the handler; `tables.node_name()` is the sender name of created messages.
  ProtocolHandler(p2p::Host* host, PeerTables* tables, ProtocolLimits limits = {},
                  util::Clock* clock = &util::GetClock());
  // Removes the stream handler, resets pooled streams and joins the workers. The host's own
  // reading tasks end with its streams (Host::Close).
  ~ProtocolHandler();
  ProtocolHandler(const ProtocolHandler&) = delete;
  ProtocolHandler& operator=(const ProtocolHandler&) = delete;

  // A later registration for the same type replaces the earlier one.
  void RegisterHandler(std::string_view type, MessageHandler handler) ZV_EXCLUDES(handlers_mu_);
  // Called with every dispatched message of a peer that is not banned (set before traffic).
  void SetOnMessageReceived(MessageHandler observer) ZV_EXCLUDES(handlers_mu_);

  // type, sender_name, sender_id and the payload; the rest is the caller's to fill.
  template <typename T>
  util::Result<Message> CreateMessage(std::string_view type, const T& payload) const {
    auto json = EncodePayload(payload);
    if (!json.ok()) return util::Errorf("payload serialisieren fehlgeschlagen: %w", json.error());
    Message m = CreateMessage(type);
    m.payload = std::move(json).value();
    return m;
  }
  // A message without payload (null).
  Message CreateMessage(std::string_view type) const;

  // One retry on a fresh stream after a failed write. Errors: "stream öffnen fehlgeschlagen:
  // %w", "nachricht serialisieren fehlgeschlagen: %w", "nachricht senden fehlgeschlagen: %w".
  util::Result<> SendMessage(const p2p::PeerId& peer, const Message& m) ZV_EXCLUDES(pool_mu_);
  // Produces a payload's text while its line goes out: `put` writes one piece and returns
  // the write's error, which the producer passes on.
  using PayloadPut = std::function<util::Result<>(std::string_view piece)>;
  using PayloadPieces = std::function<util::Result<>(const PayloadPut& put)>;
  // Sends `m` (whose own payload is left out) with the payload `pieces` produces, written as it
  // comes, so that an answer of many megabytes is never gathered first; the bytes are those of
  // SendMessage with the whole payload. The line takes a stream of its own: no other line
  // waits behind the producer, and no lock is held while it runs. The line starts with the
  // first nonempty piece: when there is none nothing is sent and the result is false. One
  // retry on a fresh stream after a failed write, producing the payload again. Errors: those
  // of SendMessage, or the producer's own (the line is then reset).
  util::Result<bool> SendMessageInPieces(const p2p::PeerId& peer, const Message& m,
                                         const PayloadPieces& pieces);
  // To every peer of the connected table (but `except`); returns once every send started.
  void BroadcastMessage(const Message& m);
  void BroadcastMessageExcept(const Message& m, const p2p::PeerId& except);
  void ClosePoolStream(const p2p::PeerId& peer) ZV_EXCLUDES(pool_mu_);

  // Diagnostics and tests.
  int sends_in_flight() const { return in_flight_.load(); }
  int peak_sends_in_flight() const { return peak_in_flight_.load(); }
  size_t pooled_streams() const ZV_EXCLUDES(pool_mu_);

 private:
  struct Pooled {
    std::shared_ptr<p2p::Stream> stream;
    util::Mutex mu;  // serialises writes
  };
  struct PeerBudget {
    int inbound_streams = 0;
    double tokens = 0;
    util::MonoTime refilled{};
    util::MonoTime last_excess_strike{};
    bool struck = false;
    int block_jobs = 0;  // queued or running
  };
  struct BlockJob {
    MessageHandler handler;
    Message message;
    p2p::PeerId peer;
  };
  // A message's line: `text` whole, or for a large payload held as text the envelope around
  // it, the payload going in at `payload_at` (see EncodeMessage).
  struct OutLine {
    std::string text;
    size_t payload_at = std::string::npos;
  };
  struct SendJob {
    p2p::PeerId peer;
    std::shared_ptr<const OutLine> line;
    std::shared_ptr<const Message> message;
  };

  void HandleStream(std::shared_ptr<p2p::Stream> stream);
  void ReadLoop(p2p::Stream& stream, const p2p::PeerId& peer);
  // False when the message is over the peer's budget.
  bool TakeToken(const p2p::PeerId& peer) ZV_EXCLUDES(budget_mu_);
  void Dispatch(Message m, const p2p::Stream& stream, const p2p::PeerId& peer)
      ZV_EXCLUDES(handlers_mu_);
  bool SubmitBlockJob(BlockJob job) ZV_EXCLUDES(budget_mu_, work_mu_);
  void BlockWorker(std::stop_token stop) ZV_EXCLUDES(budget_mu_, work_mu_);
  // Hands `job` (whose send slot is taken) to a sender thread, starting one when none is free.
  void QueueSend(SendJob job) ZV_EXCLUDES(send_mu_);
  void Sender(std::stop_token stop) ZV_EXCLUDES(send_mu_);
  static util::Result<OutLine> EncodeOutLine(const Message& m);
  // Writes `line` of `m` (whose payload it may leave out) in one go on the peer's stream.
  util::Result<> SendLine(const p2p::PeerId& peer, const OutLine& line, const Message& m,
                          bool retry) ZV_EXCLUDES(pool_mu_);
  util::Result<std::shared_ptr<Pooled>> GetOrOpen(const p2p::PeerId& peer) ZV_EXCLUDES(pool_mu_);
  void Broadcast(const Message& m, const p2p::PeerId* except);

  // Keeps the host's reading tasks off a handler that is being destroyed.
  struct Life {
    util::Mutex mu;
    std::condition_variable cv;
    bool alive ZV_GUARDED_BY(mu) = true;
    int active ZV_GUARDED_BY(mu) = 0;
    std::unordered_map<p2p::Stream*, std::weak_ptr<p2p::Stream>> streams ZV_GUARDED_BY(mu);
  };

  p2p::Host* const host_;
  PeerTables* const tables_;
  const std::shared_ptr<Life> life_ = std::make_shared<Life>();
  const ProtocolLimits limits_;
  util::Clock* const clock_;
  const std::string own_id_;

  mutable util::Mutex handlers_mu_;
  std::unordered_map<std::string, MessageHandler> handlers_ ZV_GUARDED_BY(handlers_mu_);
  MessageHandler on_message_ ZV_GUARDED_BY(handlers_mu_);

  mutable util::Mutex pool_mu_;
  std::unordered_map<p2p::PeerId, std::shared_ptr<Pooled>> pool_ ZV_GUARDED_BY(pool_mu_);

  util::Mutex budget_mu_;
  std::unordered_map<p2p::PeerId, PeerBudget> budgets_ ZV_GUARDED_BY(budget_mu_);

  util::Mutex work_mu_;
  std::condition_variable work_cv_;
  std::deque<BlockJob> work_ ZV_GUARDED_BY(work_mu_);
  std::unordered_map<p2p::PeerId, bool> running_ ZV_GUARDED_BY(work_mu_);  // one job per peer
  bool stopping_ ZV_GUARDED_BY(work_mu_) = false;

  util::Mutex send_mu_;
  std::condition_variable send_cv_;
  std::deque<SendJob> sends_ ZV_GUARDED_BY(send_mu_);
  int idle_senders_ ZV_GUARDED_BY(send_mu_) = 0;  // started ones included
  bool sends_stopping_ ZV_GUARDED_BY(send_mu_) = false;

  std::counting_semaphore<kMaxSendsInFlight> send_slots_{kMaxSendsInFlight};
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_in_flight_{0};

  ruriro::TaskGroup tasks_;  // block workers and senders; last, so it joins first
};

}  // namespace zovuduv::network
