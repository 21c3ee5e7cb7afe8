/*
 * Moves typed messages between this node and its peers, each as one newline-terminated line on a
 * p2p stream. Inbound, a stream is read line by line against a token budget its peer's streams
 * share, parsed while it arrives, checked against the peer's id and dispatched: block messages
 * through a bounded queue to worker tasks, other types straight on the reading stream. Outbound,
 * single messages and broadcasts share one pooled stream per peer, while a message produced in
 * pieces opens its own. Budgets, job queue, pool, handlers and send queue each have their own
 * mutex, and none of these is taken while another is held.
 */
#include "network/protocol.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <optional>

#include "logging/logger.h"
#include "network/short_id.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::network {
namespace {

constexpr std::string_view kProtoComponent = "Protocol";

// Messages of these types are handled by BlockWorker, so a long-running block handler does not
// keep the stream's reader from its next line.
bool IsBlockType(std::string_view type) {
  return type == msg::kRequestBlocks || type == msg::kResponseBlocks;
}

bool IsNormalEnd(const util::Error& e) { return e.Is(p2p::ErrEof()); }

}  // namespace

// Starts the block workers before the stream handler is installed, so a stream that arrives at
// once already finds them. The stream callback holds its own reference to the Life record, because
// it may be called while the handler is being destroyed or after.
ProtocolHandler::ProtocolHandler(p2p::Host* host, PeerTables* tables, ProtocolLimits limits,
                                 util::Clock* clock)
    : host_(host),
      tables_(tables),
      limits_(limits),
      clock_(clock),
      own_id_(host->id().ToString()),
      tasks_(clock) {
  // At least one worker is started even for a setting of 0 or below; with none, queued block jobs
  // would never run.
  for (int i = 0; i < std::max(1, limits_.block_workers); ++i) {
    tasks_.StartTask([this](std::stop_token stop) { BlockWorker(stop); }, "blockWorker");
  }
  std::shared_ptr<Life> life = life_;
  host_->SetStreamHandler(std::string(kProtocolId),
                          [this, life](std::shared_ptr<p2p::Stream> stream) {
                            {
                              // Whether this object still exists is decided under life->mu before
                              // any member is touched. Once active is raised, the destructor waits
                              // for this call, so HandleStream can use the members freely.
                              util::MutexLock lock(&life->mu);
                              if (!life->alive) {
                                stream->Reset();
                                return;
                              }
                              ++life->active;
                              life->streams[stream.get()] = stream;
                            }
                            HandleStream(stream);
                            // From here on only the Life record is used. The last stream to leave
                            // wakes the destructor, which may finish as soon as the lock is
                            // released.
                            util::MutexLock lock(&life->mu);
                            life->streams.erase(stream.get());
                            if (--life->active == 0) life->cv.notify_all();
                          });
}

// The order matters: first no new streams, then the running readers are ended and waited for, so
// nothing submits block jobs any more; only then are workers and senders told to stop, and they
// are joined last because they use the members. It must not run from inside a message handler, as
// it would then wait for its own caller.
ProtocolHandler::~ProtocolHandler() {
  host_->RemoveStreamHandler(std::string(kProtocolId));
  {
    util::UniqueLock lock(&life_->mu);
    life_->alive = false;
    // Resetting the streams makes blocked reads return, which lets active fall to 0. The entries
    // are weak references, so a stream that is already gone is skipped.
    for (auto& [raw, weak] : life_->streams) {
      if (auto s = weak.lock()) s->Reset();
    }
    life_->cv.wait(lock.native(),
                   [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return life_->active == 0; });
  }
  {
    util::MutexLock lock(&work_mu_);
    // Workers still take the queued jobs they can run after this is set; a worker leaves once it
    // finds none.
    stopping_ = true;
  }
  work_cv_.notify_all();
  std::unordered_map<p2p::PeerId, std::shared_ptr<Pooled>> pool;
  {
    util::MutexLock lock(&pool_mu_);
    pool.swap(pool_);
  }
  // The resets happen outside pool_mu_ and without the streams' own write locks, so a sender in
  // the middle of a write does not hold them up.
  for (auto& [peer, pooled] : pool) pooled->stream->Reset();
  {
    util::MutexLock lock(&send_mu_);
    sends_stopping_ = true;
  }
  send_cv_.notify_all();
  tasks_.RequestStop();
  tasks_.Join();
}

// A second registration for the same type replaces the first. An empty handler makes the type
// count as unknown in Dispatch.
void ProtocolHandler::RegisterHandler(std::string_view type, MessageHandler handler) {
  util::MutexLock lock(&handlers_mu_);
  handlers_[std::string(type)] = std::move(handler);
}

void ProtocolHandler::SetOnMessageReceived(MessageHandler observer) {
  util::MutexLock lock(&handlers_mu_);
  on_message_ = std::move(observer);
}

// Fills in this node's own id as sender. A receiver running the same ReadLoop drops a message
// whose sender_id differs from the id of the peer on the stream.
Message ProtocolHandler::CreateMessage(std::string_view type) const {
  Message m;
  m.type = std::string(type);
  m.sender_name = tables_->node_name();
  m.sender_id = own_id_;
  return m;
}

// Counts the stream against its peer for as long as ReadLoop runs. The budget entry is shared by
// all streams and block jobs of the peer and is erased only when both counts are 0.
void ProtocolHandler::HandleStream(std::shared_ptr<p2p::Stream> stream) {
  const p2p::PeerId peer = stream->conn().remote_peer;
  {
    util::MutexLock lock(&budget_mu_);
    PeerBudget& b = budgets_[peer];
    if (b.inbound_streams >= limits_.max_inbound_streams_per_peer) {
      stream->Reset();
      return;
    }
    // Only a peer with no streams, no jobs and no earlier strike starts with a full bucket.
    // Without the struck test, a peer that had used up its tokens could refill them just by
    // reconnecting.
    if (b.inbound_streams == 0 && b.block_jobs == 0 && !b.struck) {
      b.tokens = limits_.burst;
      b.refilled = clock_->MonotonicNow();
    }
    ++b.inbound_streams;
  }
  ReadLoop(*stream, peer);
  stream->Close();
  util::MutexLock lock(&budget_mu_);
  auto it = budgets_.find(peer);
  if (it != budgets_.end() && --it->second.inbound_streams == 0 && it->second.block_jobs == 0) {
    // Forget an idle peer unless its budget still tells of a recent flood.
    const bool recent_flood =
        it->second.struck &&
        clock_->MonotonicNow() - it->second.last_excess_strike < limits_.excess_strike_interval;
    if (!recent_flood) budgets_.erase(it);
  }
}

// Reads until the stream ends, its memory charge is evicted, a line is too long or the peer is
// banned. A malformed line, a wrong sender or an exhausted budget costs only that line, and
// reading goes on with the next.
void ProtocolHandler::ReadLoop(p2p::Stream& stream, const p2p::PeerId& peer) {
  const std::string sid = ShortId(peer);
  p2p::LineReader reader(limits_.max_line);
  // A line is parsed as its pieces arrive, so a batch of many megabytes is never held as text
  // too; the line cap bounds it, not the parser.
  // What the parser holds of the line in hand counts against the budget of the process as
  // the bytes arrive; the charge outlives the parser, which gives everything back.
  LineBudget* const budget =
      limits_.line_budget != nullptr ? limits_.line_budget : &ProcessLineBudget();
  // Eviction resets the stream, which makes the pending read fail; charge.evicted() then tells
  // this case from an ordinary broken link.
  LineBudget::Charge charge(budget, [&stream] { stream.Reset(); });
  util::json::ParseLimits parse_limits;
  parse_limits.max_bytes = limits_.max_line + 1;
  parse_limits.meter = &charge;
  // The blocks of a batch are decoded as each one's text closes, so the batch is never one
  // tree and its decoding overlaps its arrival.
  BlockListSink blocks;
  util::json::StreamParser parser(parse_limits);
  parser.TakeElements(BlockListSink::Path(), &blocks);
  for (;;) {
    stream.SetReadDeadline(p2p::Deadline(stream.clock(), limits_.idle_timeout));
    // Parser and block sink are reused from line to line, so whatever an unparsed or malformed
    // line left behind must be cleared first.
    parser.Reset();
    blocks.Clear();
    // The budget is taken as a line starts: a line over it is skipped unparsed.
    std::optional<bool> in_budget;
    auto line = reader.Next(stream, [&](std::string_view piece) {
      if (!in_budget) in_budget = TakeToken(peer);
      if (*in_budget) (void)parser.Write(piece);
    });
    // Tested before the other read errors, because the reset done by the eviction would otherwise
    // look like a lost link and earn no strike.
    if (!line.ok() && charge.evicted()) {
      tables_->RecordStrike(
          peer, util::Format("unvollstaendige Nachrichten ueber dem Speicherbudget (%d von %d "
                             "Bytes, Stream: %v)",
                             charge.held(), budget->capacity(), line.error()));
      return;
    }
    if (!line.ok()) {
      const util::Error& e = line.error();
      if (e.Is(p2p::ErrLineTooLong())) {
        // Longer than any message we accept: the rest of the stream cannot be trusted.
        stream.Reset();
        tables_->RecordStrike(peer,
                              util::Format("nachricht zu lang (> %d Bytes)", limits_.max_line));
      } else if (!IsNormalEnd(e)) {
        // A closed, reset or failed link or stream is its end, never the peer's fault.
        logging::Debug(logging::kCatP2P, kProtoComponent, "Stream von %s beendet: %v", sid,
                       e.message());
      }
      return;
    }
    // No piece arrived, so the callback never took a token. Taking it here makes empty lines cost
    // as much as messages.
    if (!in_budget) in_budget = TakeToken(peer);  // an empty line
    // The line has been read to its newline although it was not parsed, so the reader stands at
    // the start of the next one.
    if (!*in_budget) continue;
    auto parsed = parser.Finish();
    auto m = parsed.ok() ? DecodeParsedMessage(std::move(parsed).value())
                         : util::Result<Message>(parsed.error());
    // The blocks were taken out of the parsed tree while the line arrived, so the message is
    // complete only after this.
    if (m.ok()) blocks.Attach(&m.value());
    if (!m.ok()) {
      logging::Warn(logging::kCatP2P, kProtoComponent, "JSON-Fehler von %s: %v", sid,
                    m.error().message());
      continue;
    }
    // Asked again for each message, since a ban can come from another stream of the peer or from a
    // strike during this one.
    if (tables_->IsBanned(peer)) return;
    // The stream's peer id is what counts; this keeps a peer from sending messages in another
    // peer's name.
    if (m.value().sender_id != peer.ToString()) {
      logging::Debug(logging::kCatP2P, kProtoComponent,
                     "Nachricht %s von %s verworfen: sender_id %q gehoert nicht zum Peer",
                     m.value().type, sid, m.value().sender_id);
      continue;
    }
    Dispatch(std::move(m).value(), stream, peer);
  }
}

// Token bucket, refilled from the time since the last call and capped at the burst. With a rate of
// 10 per second and a burst of 20, 0.5 tokens after 0.25 s become 3, and taking one leaves 2;
// after 10 s the sum of 100.5 is cut to 20.
bool ProtocolHandler::TakeToken(const p2p::PeerId& peer) {
  const util::MonoTime now = clock_->MonotonicNow();
  bool strike = false;
  {
    util::MutexLock lock(&budget_mu_);
    PeerBudget& b = budgets_[peer];
    const double elapsed = std::chrono::duration<double>(now - b.refilled).count();
    b.tokens = std::min(limits_.burst, b.tokens + elapsed * limits_.rate_per_second);
    b.refilled = now;
    if (b.tokens >= 1) {
      b.tokens -= 1;
      return true;
    }
    // A flood earns one strike per interval, not one per refused line. The first refusal strikes
    // at once because struck is still false.
    if (!b.struck || now - b.last_excess_strike >= limits_.excess_strike_interval) {
      b.struck = true;
      b.last_excess_strike = now;
      strike = true;
    }
  }
  if (strike) tables_->RecordStrike(peer, "zu viele Nachrichten");
  return false;
}

// Runs on the stream's reader, so a handler called directly here delays the next line of that
// stream until it returns. The observer also sees messages of unknown type and block messages that
// were dropped.
void ProtocolHandler::Dispatch(Message m, const p2p::Stream& stream, const p2p::PeerId& peer) {
  if (!tables_->HasConnectedEntry(peer)) {
    PeerInfo info;
    info.id = peer;
    info.connected = true;
    info.addrs.push_back(stream.conn().remote_addr.ToString());
    tables_->AddPeer(info);
  }
  MessageHandler handler;
  MessageHandler observer;
  {
    // Handler and observer are copied out and called without the lock, so they may register
    // handlers themselves. One that is replaced meanwhile still finishes this message.
    util::MutexLock lock(&handlers_mu_);
    if (auto it = handlers_.find(m.type); it != handlers_.end()) handler = it->second;
    observer = on_message_;
  }
  if (!handler) {
    logging::Debug(logging::kCatP2P, kProtoComponent, "Unbekannter Nachrichtentyp: %s von %s",
                   m.type, ShortId(peer));
  } else if (IsBlockType(m.type)) {
    // The job gets its own copy of the message, because the observer below still reads m, possibly
    // while a worker is already handling the job.
    if (!SubmitBlockJob(BlockJob{handler, m, peer})) {
      logging::Debug(logging::kCatP2P, kProtoComponent, "%s von %s verworfen: Warteschlange voll",
                     m.type, ShortId(peer));
    }
  } else {
    handler(m, peer);
  }
  if (observer) observer(m, peer);
}

// Reserves a slot in the peer's budget first and gives it back if the queue is full or stopping.
// Returns false when the job was not taken.
bool ProtocolHandler::SubmitBlockJob(BlockJob job) {
  {
    util::MutexLock lock(&budget_mu_);
    PeerBudget& b = budgets_[job.peer];
    if (b.block_jobs >= 2) return false;  // one running and one queued
    ++b.block_jobs;
  }
  {
    util::MutexLock lock(&work_mu_);
    if (!stopping_ && work_.size() < limits_.block_queue) {
      work_.push_back(std::move(job));
      work_cv_.notify_one();
      return true;
    }
  }
  util::MutexLock lock(&budget_mu_);
  // The job is moved from only on the successful path, so job.peer is still valid here. The entry
  // need not be erased at 0 jobs, because the submitting stream still counts in it and
  // HandleStream cleans up.
  --budgets_[job.peer].block_jobs;
  return false;
}

// Runs block jobs one at a time per peer and in arrival order for that peer, while different peers
// run side by side.
void ProtocolHandler::BlockWorker(std::stop_token stop) {
  for (;;) {
    BlockJob job;
    {
      util::UniqueLock lock(&work_mu_);
      auto next = work_.end();
      work_cv_.wait(lock.native(), [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
        // Takes the oldest job whose peer has none running. With A1 running and A2, B1 queued, a
        // free worker passes over A2 and takes B1. The iterator stays valid because the lock is
        // held from this search to the erase.
        next = std::find_if(work_.begin(), work_.end(),
                            [&](const BlockJob& j) ZV_NO_THREAD_SAFETY_ANALYSIS {
                              return !running_.contains(j.peer);
                            });
        return stopping_ || next != work_.end() || stop.stop_requested();
      });
      if (next == work_.end()) return;
      job = std::move(*next);
      work_.erase(next);
      running_[job.peer] = true;
    }
    job.handler(job.message, job.peer);
    {
      // Counted off before the peer's next job may start: a message that job waits for (the
      // answer to a request it sends) must find the slot it leaves.
      util::MutexLock lock(&budget_mu_);
      if (auto it = budgets_.find(job.peer); it != budgets_.end()) {
        --it->second.block_jobs;
        if (it->second.inbound_streams == 0 && it->second.block_jobs == 0 && !it->second.struck) {
          budgets_.erase(it);
        }
      }
    }
    {
      util::MutexLock lock(&work_mu_);
      running_.erase(job.peer);
    }
    // Finishing a job can make a queued job of the same peer runnable. The notification sent when
    // that job was queued may have been used up by a worker that could not take it yet.
    work_cv_.notify_all();
  }
}

// Opens the stream without holding pool_mu_, so a slow peer does not block sends to others. Two
// callers may therefore both open one: the first to reach emplace wins, the other resets its own
// and uses the winner's.
util::Result<std::shared_ptr<ProtocolHandler::Pooled>> ProtocolHandler::GetOrOpen(
    const p2p::PeerId& peer) {
  {
    util::MutexLock lock(&pool_mu_);
    if (auto it = pool_.find(peer); it != pool_.end()) return it->second;
  }
  const std::string protocols[] = {std::string(kProtocolId)};
  auto stream = host_->NewStream(peer, protocols, limits_.open_timeout);
  if (!stream.ok()) return stream.error();
  auto fresh = std::make_shared<Pooled>();
  fresh->stream = std::move(stream).value();
  std::shared_ptr<Pooled> winner;
  {
    util::MutexLock lock(&pool_mu_);
    auto [it, inserted] = pool_.emplace(peer, fresh);
    winner = it->second;
    if (inserted) return winner;
  }
  fresh->stream->Reset();
  return winner;
}

// Removed from the pool before the reset, so a later sender opens a new stream. A sender caught in
// a write fails there and makes its one retry. An unknown peer is ignored.
void ProtocolHandler::ClosePoolStream(const p2p::PeerId& peer) {
  std::shared_ptr<Pooled> removed;
  {
    util::MutexLock lock(&pool_mu_);
    auto it = pool_.find(peer);
    if (it == pool_.end()) return;
    removed = std::move(it->second);
    pool_.erase(it);
  }
  removed->stream->Reset();
}

size_t ProtocolHandler::pooled_streams() const {
  util::MutexLock lock(&pool_mu_);
  return pool_.size();
}

// From 65,536 payload bytes on, the text holds only the envelope and payload_at marks where the
// payload belongs. Such a line must be sent together with the message it was encoded from.
util::Result<ProtocolHandler::OutLine> ProtocolHandler::EncodeOutLine(const Message& m) {
  // Below this the payload is copied into the line: one write is cheaper than three.
  constexpr size_t kPayloadApart = 64 * 1024;
  OutLine line;
  if (m.payload.size() >= kPayloadApart) {
    ZV_RETURN_IF_ERROR(EncodeMessage(m, &line.text, &line.payload_at));
  } else {
    ZV_RETURN_IF_ERROR(EncodeMessage(m, &line.text));
  }
  line.text.push_back('\n');
  return line;
}

// An encoding error is returned without counting as a send failure of the peer.
util::Result<> ProtocolHandler::SendMessage(const p2p::PeerId& peer, const Message& m) {
  auto line = EncodeOutLine(m);
  if (!line.ok()) return util::Errorf("nachricht serialisieren fehlgeschlagen: %w", line.error());
  return SendLine(peer, line.value(), m, true);
}

// Writes the envelope's head, the pieces as the producer delivers them, then the tail and newline,
// on a stream of its own. Returns true when sent and false when the producer gave no bytes, in
// which case nothing is written. A failed write is retried once by calling pieces again, so the
// producer must be able to start over.
util::Result<bool> ProtocolHandler::SendMessageInPieces(const p2p::PeerId& peer, const Message& m,
                                                        const PayloadPieces& pieces) {
  // The envelope around the payload; a payload held as text is left out of it.
  Message envelope = m;
  envelope.payload = "null";
  std::string text;
  size_t payload_at = std::string::npos;
  if (auto enc = EncodeMessage(envelope, &text, &payload_at); !enc.ok()) {
    return util::Errorf("nachricht serialisieren fehlgeschlagen: %w", enc.error());
  }
  text.push_back('\n');
  const std::string_view head = std::string_view(text).substr(0, payload_at);
  const std::string_view tail = std::string_view(text).substr(payload_at);
  const std::string protocols[] = {std::string(kProtocolId)};
  for (int attempt = 0;; ++attempt) {
    auto opened = host_->NewStream(peer, protocols, limits_.open_timeout);
    if (!opened.ok()) {
      tables_->TrackSendFailure(peer, util::Format("stream: %v", opened.error().message()));
      return util::Errorf("stream öffnen fehlgeschlagen: %w", opened.error());
    }
    p2p::Stream& stream = *opened.value();
    const auto write = [&](std::string_view bytes) {
      // Each piece has the whole write timeout: the producer's reads take time between them.
      stream.SetWriteDeadline(p2p::Deadline(stream.clock(), limits_.write_timeout));
      return stream.Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    };
    bool started = false;
    util::Result<> written;
    util::Result<> produced = pieces([&](std::string_view piece) -> util::Result<> {
      // After a failed write each further piece gets the same error back, so a producer that
      // carries on writes nothing more.
      if (!written.ok() || piece.empty()) return written;
      // The head waits for the first piece that is not empty, so a producer with nothing to send
      // leaves no half-written message behind.
      if (!started) {
        started = true;
        written = write(head);
      }
      if (written.ok()) written = write(piece);
      return written;
    });
    if (written.ok() && produced.ok()) {
      if (!started) {
        stream.Close();
        return false;
      }
      written = write(tail);
      if (written.ok()) {
        stream.Close();
        tables_->TrackSendSuccess(peer);
        return true;
      }
    }
    stream.Reset();
    // The writes were fine, so the producer itself failed: no retry, and no send failure is
    // recorded for the peer.
    if (written.ok()) return produced.error();
    if (attempt == 0) continue;
    tables_->TrackSendFailure(peer, util::Format("write: %v", written.error().message()));
    return util::Errorf("nachricht senden fehlgeschlagen: %w", written.error());
  }
}

// Sends one encoded line on the pooled stream. A failed write drops that stream and repeats the
// whole line once, as a pooled stream may have died since its last use; only the second failure is
// recorded against the peer.
util::Result<> ProtocolHandler::SendLine(const p2p::PeerId& peer, const OutLine& line,
                                         const Message& m, bool retry) {
  auto pooled = GetOrOpen(peer);
  if (!pooled.ok()) {
    tables_->TrackSendFailure(peer, util::Format("stream: %v", pooled.error().message()));
    return util::Errorf("stream öffnen fehlgeschlagen: %w", pooled.error());
  }
  Pooled& p = *pooled.value();
  util::Result<> written;
  {
    // Held for the whole line, so the parts of two messages to the same peer cannot mix.
    util::MutexLock lock(&p.mu);
    p.stream->SetWriteDeadline(p2p::Deadline(p.stream->clock(), limits_.write_timeout));
    const std::string_view text = line.text;
    // Without a separate payload the first part is the whole text, and the other two stay empty
    // because substr at npos would throw. With 200 bytes of text and payload_at 150, the parts are
    // bytes 0 to 149, the payload, then bytes 150 to 199.
    const std::string_view parts[] = {
        text.substr(0, line.payload_at),
        line.payload_at == std::string::npos ? std::string_view() : std::string_view(m.payload),
        line.payload_at == std::string::npos ? std::string_view() : text.substr(line.payload_at)};
    for (std::string_view part : parts) {
      if (part.empty()) continue;
      written = p.stream->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
      if (!written.ok()) break;
    }
  }
  if (written.ok()) {
    tables_->TrackSendSuccess(peer);
    return util::Ok();
  }
  // Only drop the stream that failed; a racing sender may have pooled a fresh one.
  {
    util::MutexLock lock(&pool_mu_);
    if (auto it = pool_.find(peer); it != pool_.end() && it->second == pooled.value()) {
      pool_.erase(it);
    }
  }
  p.stream->Reset();
  if (retry) return SendLine(peer, line, m, false);
  tables_->TrackSendFailure(peer, util::Format("write: %v", written.error().message()));
  return util::Errorf("nachricht senden fehlgeschlagen: %w", written.error());
}

void ProtocolHandler::BroadcastMessage(const Message& m) { Broadcast(m, nullptr); }

void ProtocolHandler::BroadcastMessageExcept(const Message& m, const p2p::PeerId& except) {
  Broadcast(m, &except);
}

// Encodes the message once and shares line and message among the jobs, which keeps both alive
// until the last send is done. Results are not reported to the caller.
void ProtocolHandler::Broadcast(const Message& m, const p2p::PeerId* except) {
  std::vector<p2p::PeerId> peers = tables_->ConnectedPeerIds();
  if (except != nullptr) std::erase(peers, *except);
  if (peers.empty()) return;
  auto line = EncodeOutLine(m);
  if (!line.ok()) {
    logging::Debug(logging::kCatP2P, "Broadcast", "Send %s fehlgeschlagen: %v", m.type,
                   line.error().message());
    return;
  }
  auto shared_line = std::make_shared<const OutLine>(std::move(line).value());
  auto shared_msg = std::make_shared<const Message>(m);
  for (const p2p::PeerId& peer : peers) {
    // Blocks the caller while all slots are taken, so a broadcast to many peers queues no more
    // jobs than there are slots. Sender gives the slot back.
    send_slots_.acquire();
    const int now_in_flight = ++in_flight_;
    int peak = peak_in_flight_.load();
    // Raises the recorded peak without a lock. If 5 are in flight over a peak of 3 and another
    // thread stores 6 first, the exchange fails, reloads 6 and the loop ends.
    while (now_in_flight > peak && !peak_in_flight_.compare_exchange_weak(peak, now_in_flight)) {
    }
    QueueSend(SendJob{peer, shared_line, shared_msg});
  }
}

void ProtocolHandler::QueueSend(SendJob job) {
  util::MutexLock lock(&send_mu_);
  sends_.push_back(std::move(job));
  // A sender counts as idle from its start. Jobs hold slots, so there are at most
  // kMaxSendsInFlight jobs and senders.
  if (static_cast<int>(sends_.size()) > idle_senders_) {
    ++idle_senders_;
    tasks_.StartTask([this](std::stop_token stop) { Sender(stop); }, "broadcastSender");
  }
  send_cv_.notify_one();
}

void ProtocolHandler::Sender(std::stop_token stop) {
  for (;;) {
    SendJob job;
    {
      util::UniqueLock lock(&send_mu_);
      send_cv_.wait(lock.native(), [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
        return sends_stopping_ || !sends_.empty() || stop.stop_requested();
      });
      // The first sender to see the stop empties the queue and returns the slots of the dropped
      // jobs, which frees a caller waiting in Broadcast. The senders after it find nothing left
      // and release 0.
      if (sends_stopping_ || stop.stop_requested()) {
        // Not sent: the handler goes, and its pooled streams are reset already.
        const auto dropped = static_cast<int>(sends_.size());
        sends_.clear();
        in_flight_ -= dropped;
        send_slots_.release(dropped);
        --idle_senders_;
        return;
      }
      --idle_senders_;
      job = std::move(sends_.front());
      sends_.pop_front();
    }
    auto r = SendLine(job.peer, *job.line, *job.message, true);
    if (!r.ok()) {
      logging::Debug(logging::kCatP2P, "Broadcast", "Send %s an %s fehlgeschlagen: %v",
                     job.message->type, ShortId(job.peer), r.error().message());
    }
    {
      util::MutexLock lock(&send_mu_);
      // Must come before the slot is released. Otherwise a broadcast could take the slot, find no
      // idle sender and start another, pushing the number of senders past the number of slots.
      ++idle_senders_;
    }
    --in_flight_;
    send_slots_.release();
  }
}

}  // namespace zovuduv::network
