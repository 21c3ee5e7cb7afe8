#include "p2p/yamux.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>

#include "util/format.h"
#include "util/sync.h"

namespace zovuduv::p2p::yamux {
namespace {

// Largest DATA frame we send; keeps each copy under the session lock short.
constexpr uint32_t kMaxDataFrame = 256 * 1024;
// Control frames a peer can make us queue (ping answers, RSTs) while it does not read.
constexpr size_t kControlSlack = 1024 * 1024;
constexpr util::MonoTime kNoDeadline = util::MonoTime::max();
constexpr util::Nanos kMinGrowthRtt = std::chrono::microseconds(2500);
// Received data waits for its reader in blocks of this size, recycled through the session.
constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kMaxSpareBlocks = 64;
// Capacity an idle session's outbound buffers keep.
constexpr size_t kIdleOutCapacity = 64 * 1024;

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Receive blocks are mapped from the system directly, so that a freed one returns its pages
// at once; from the general allocator, the blocks of a burst would stay resident as free
// heap long after the burst.
struct BlockUnmap {
  void operator()(uint8_t* p) const { ::munmap(p, kBlockSize); }
};
using Block = std::unique_ptr<uint8_t[], BlockUnmap>;

Block NewBlock() {
  void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return Block(static_cast<uint8_t*>(p));
}

// Spare receive blocks of one session, so steady traffic neither allocates nor touches fresh
// pages. Guarded by the session mutex.
class BlockPool {
 public:
  Block Take() {
    ++takes_;
    if (spare_.empty()) return NewBlock();
    Block b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void Give(Block b) {
    if (spare_.size() < kMaxSpareBlocks) spare_.push_back(std::move(b));
  }
  // Frees the spares when no block was taken since the last call: an idle session keeps
  // only what its streams hold unread.
  void ReleaseIfIdle() {
    if (takes_ == takes_seen_) std::vector<Block>().swap(spare_);
    takes_seen_ = takes_;
  }

 private:
  std::vector<Block> spare_;
  uint64_t takes_ = 0;
  uint64_t takes_seen_ = 0;
};

// A stream's received bytes in arrival order: appended at the back, read from the front.
class RecvBuffer {
 public:
  size_t size() const { return size_; }

  void Append(std::span<const uint8_t> data, BlockPool& pool) {
    while (!data.empty()) {
      if (blocks_.empty() || tail_ == kBlockSize) {
        blocks_.push_back(pool.Take());
        tail_ = 0;
      }
      const size_t n = std::min(kBlockSize - tail_, data.size());
      std::memcpy(blocks_.back().get() + tail_, data.data(), n);
      tail_ += n;
      size_ += n;
      data = data.subspan(n);
    }
  }

  size_t Read(std::span<uint8_t> out, BlockPool& pool) {
    size_t copied = 0;
    while (copied < out.size() && size_ > 0) {
      const size_t end = blocks_.size() == 1 ? tail_ : kBlockSize;
      const size_t n = std::min(out.size() - copied, end - head_);
      std::memcpy(out.data() + copied, blocks_.front().get() + head_, n);
      copied += n;
      head_ += n;
      size_ -= n;
      if (head_ == end) {
        pool.Give(std::move(blocks_.front()));
        blocks_.pop_front();
        head_ = 0;
      }
    }
    if (size_ == 0) Clear(pool);
    return copied;
  }

  void Clear(BlockPool& pool) {
    for (auto& b : blocks_) pool.Give(std::move(b));
    blocks_.clear();
    head_ = 0;
    tail_ = kBlockSize;
    size_ = 0;
  }

 private:
  std::deque<Block> blocks_;
  size_t head_ = 0;           // read position in the front block
  size_t tail_ = kBlockSize;  // bytes filled in the back block
  size_t size_ = 0;
};

}  // namespace

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  PutBe32(out + 4, h.stream_id);
  PutBe32(out + 8, h.length);
}

util::Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in) {
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = Be32(in.data() + 4);
  h.length = Be32(in.data() + 8);
  if (h.version != kVersion) return util::Errorf("yamux: unsupported version %d", h.version);
  if (h.type > kGoAway) return util::Errorf("yamux: unknown frame type %d", h.type);
  return h;
}

// One stream's state. Guarded by the session's mutex (Session::Inner::mu), which guards the
// session and all its streams together; the analysis cannot name another object's mutex, so
// the fields carry no annotations: touch them only with that mutex held.
struct StreamState {
  uint32_t id = 0;
  bool inbound = false;
  bool in_map = true;
  std::condition_variable cv;  // readers and writers of this stream, under the session mutex
  int waiters = 0;             // threads blocked on cv; data arrival wakes only when > 0
  bool wake_queued = false;    // already in the list of streams Receive wakes

  // Receive side: bounded by the window we advertised.
  RecvBuffer received;
  uint32_t recv_window = kInitialWindow;  // credit the peer still has
  uint32_t window_size = kInitialWindow;  // current target window
  uint32_t unacked = 0;                   // consumed bytes not yet credited back
  util::MonoTime last_update{};

  // Send side.
  uint64_t send_window = kInitialWindow;

  bool local_fin = false;    // we sent FIN
  bool remote_fin = false;   // the peer sent FIN
  bool read_closed = false;  // we stopped reading (Close)
  bool reset = false;
  // CloseWriteWhenAnswered: the peer's FIN is answered with ours once no request is in hand,
  // that is, nothing was read since the last Write, or a Read found the buffer empty.
  bool close_when_answered = false;
  bool answered = true;
  std::optional<util::Error> error;  // session ended

  util::MonoTime read_deadline = kNoDeadline;
  util::MonoTime write_deadline = kNoDeadline;
};

// The session's state and the steps that need its mutex.
struct Session::Inner {
  explicit Inner(const Options& o) : options(o), clock(*o.clock), next_id(o.client ? 1 : 2) {}

  // Queues one frame; marks the writer busy (TakeWakeLocked then says to wake it).
  void QueueFrameLocked(const Header& h, std::span<const uint8_t> payload = {}) ZV_REQUIRES(mu);
  // Whether the writer must be woken once the lock is released; clears the request.
  bool TakeWakeLocked() ZV_REQUIRES(mu) { return std::exchange(wake_needed, false); }
  util::Result<> ReceiveLocked(std::span<const uint8_t> data,
                               std::vector<std::shared_ptr<StreamState>>* accepted,
                               std::vector<std::shared_ptr<StreamState>>* woken) ZV_REQUIRES(mu);
  util::Result<> HandleHeaderLocked(const Header& h,
                                    std::vector<std::shared_ptr<StreamState>>* accepted)
      ZV_REQUIRES(mu);
  void ApplyFlagsLocked(StreamState& st, uint16_t flags) ZV_REQUIRES(mu);
  // Sends our FIN if the stream closes when answered and the peer's FIN is all that is left.
  void CloseIfAnsweredLocked(StreamState& st) ZV_REQUIRES(mu);
  void RemoveLocked(StreamState& st) ZV_REQUIRES(mu);
  void SendPingLocked(util::MonoTime now) ZV_REQUIRES(mu);
  util::Result<> ProtocolErrorLocked(std::string what) ZV_REQUIRES(mu);
  std::shared_ptr<StreamState> NewStateLocked(uint32_t id, bool inbound) ZV_REQUIRES(mu);

  const Options& options;  // the session's
  util::Clock& clock;

  mutable util::Mutex mu;
  std::condition_variable space_cv;  // writers waiting for outbound room
  int space_waiters ZV_GUARDED_BY(mu) = 0;
  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams ZV_GUARDED_BY(mu);
  size_t inbound ZV_GUARDED_BY(mu) = 0;
  uint32_t next_id ZV_GUARDED_BY(mu);
  std::vector<uint8_t> out ZV_GUARDED_BY(mu);
  bool writer_idle ZV_GUARDED_BY(mu) = true;
  // The writer went from idle to busy; wake it after unlocking.
  bool wake_needed ZV_GUARDED_BY(mu) = false;
  bool terminated ZV_GUARDED_BY(mu) = false;
  std::optional<util::Error> error ZV_GUARDED_BY(mu);
  bool local_goaway ZV_GUARDED_BY(mu) = false;
  bool remote_goaway ZV_GUARDED_BY(mu) = false;
  BlockPool blocks ZV_GUARDED_BY(mu);

  // Frame parser state.
  uint8_t hdr[kHeaderSize] ZV_GUARDED_BY(mu);
  size_t hdr_len ZV_GUARDED_BY(mu) = 0;
  uint32_t data_remaining ZV_GUARDED_BY(mu) = 0;
  uint16_t data_flags ZV_GUARDED_BY(mu) = 0;
  std::shared_ptr<StreamState> data_target ZV_GUARDED_BY(mu);  // null: discard

  // Keep-alive.
  uint32_t ping_id ZV_GUARDED_BY(mu) = 0;
  std::optional<util::MonoTime> ping_sent ZV_GUARDED_BY(mu);  // outstanding ping
  util::MonoTime last_ping ZV_GUARDED_BY(mu){};
  std::optional<util::Nanos> rtt ZV_GUARDED_BY(mu);
};

Session::Session(const Options& options, std::shared_ptr<const ConnInfo> conn)
    : options_(options), conn_(std::move(conn)), in_(std::make_unique<Inner>(options_)) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::Create(const Options& options,
                                         std::shared_ptr<const ConnInfo> conn) {
  return std::shared_ptr<Session>(new Session(options, std::move(conn)));
}

void Session::Start() {
  util::UniqueLock lock(&in_->mu);
  if (in_->terminated) return;
  if (options_.keepalive_interval > util::Nanos::zero()) {
    in_->SendPingLocked(in_->clock.MonotonicNow());
  }
  const bool wake = in_->TakeWakeLocked();
  lock.Unlock();
  Wake(wake);
}

void Session::SetWakeWriter(std::function<void()> wake) { wake_ = std::move(wake); }
void Session::SetAcceptHandler(AcceptHandler handler) { accept_ = std::move(handler); }

void Session::Inner::QueueFrameLocked(const Header& h, std::span<const uint8_t> payload) {
  uint8_t header[kHeaderSize];
  EncodeHeader(h, header);
  out.insert(out.end(), header, header + kHeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
  if (writer_idle) {
    writer_idle = false;
    wake_needed = true;
  }
}

std::shared_ptr<StreamState> Session::Inner::NewStateLocked(uint32_t id, bool inbound_stream) {
  auto st = std::make_shared<StreamState>();
  st->id = id;
  st->inbound = inbound_stream;
  st->last_update = clock.MonotonicNow();
  streams.emplace(id, st);
  if (inbound_stream) ++inbound;
  return st;
}

void Session::Inner::RemoveLocked(StreamState& st) {
  if (!st.in_map) return;
  st.in_map = false;
  if (st.inbound) --inbound;
  streams.erase(st.id);
}

void Session::Inner::ApplyFlagsLocked(StreamState& st, uint16_t flags) {
  if (flags & kRst) {
    st.reset = true;
    st.received.Clear(blocks);
    RemoveLocked(st);
    st.cv.notify_all();
    space_cv.notify_all();
    return;
  }
  if (flags & kFin) {
    st.remote_fin = true;
    CloseIfAnsweredLocked(st);
    if (st.local_fin) RemoveLocked(st);
    st.cv.notify_all();
  }
}

void Session::Inner::CloseIfAnsweredLocked(StreamState& st) {
  if (!st.close_when_answered || !st.answered || !st.remote_fin || st.local_fin || st.reset ||
      st.error || st.received.size() > 0) {
    return;
  }
  st.local_fin = true;
  QueueFrameLocked({kVersion, kWindowUpdate, kFin, st.id, 0});
}

void Session::Inner::SendPingLocked(util::MonoTime now) {
  ++ping_id;
  ping_sent = now;
  last_ping = now;
  QueueFrameLocked({kVersion, kPing, kSyn, 0, ping_id});
}

util::Result<> Session::Inner::ProtocolErrorLocked(std::string what) {
  if (!local_goaway) {
    local_goaway = true;
    QueueFrameLocked({kVersion, kGoAway, 0, 0, kProtocolError});
  }
  return util::Error("yamux: " + what);
}

util::Result<> Session::Inner::HandleHeaderLocked(
    const Header& h, std::vector<std::shared_ptr<StreamState>>* accepted) {
  if (h.type == kPing) {
    if (h.flags & kSyn) {
      if (out.size() > options.max_pending_out + kControlSlack) {
        return ProtocolErrorLocked("peer does not read its ping answers");
      }
      QueueFrameLocked({kVersion, kPing, kAck, 0, h.length});
    } else if ((h.flags & kAck) && ping_sent && h.length == ping_id) {
      const util::Nanos sample = clock.MonotonicNow() - *ping_sent;
      rtt = rtt ? (*rtt * 7 + sample) / 8 : sample;
      ping_sent.reset();
    }
    return util::Ok();
  }
  if (h.type == kGoAway) {
    remote_goaway = true;
    return util::Ok();
  }
  if (h.stream_id == 0) return ProtocolErrorLocked("stream frame for stream 0");
  auto it = streams.find(h.stream_id);
  std::shared_ptr<StreamState> st = it == streams.end() ? nullptr : it->second;

  auto discard = [&](uint32_t limit) ZV_REQUIRES(mu) -> util::Result<> {
    if (h.type != kData) return util::Ok();
    if (h.length > limit) return ProtocolErrorLocked("data beyond the window");
    data_remaining = h.length;
    data_target.reset();
    return util::Ok();
  };

  if (h.flags & kSyn) {
    if (st) return ProtocolErrorLocked(util::Format("duplicate SYN for stream %d", h.stream_id));
    const bool peer_odd = !options.client;
    if ((h.stream_id % 2 == 1) != peer_odd) {
      return ProtocolErrorLocked(util::Format("stream id %d has our parity", h.stream_id));
    }
    if (local_goaway || inbound >= options.max_inbound_streams) {
      if (out.size() > options.max_pending_out + kControlSlack) {
        return ProtocolErrorLocked("peer does not read its stream refusals");
      }
      QueueFrameLocked({kVersion, kWindowUpdate, kRst, h.stream_id, 0});
      return discard(kInitialWindow);
    }
    st = NewStateLocked(h.stream_id, true);
    QueueFrameLocked({kVersion, kWindowUpdate, kAck, h.stream_id, 0});
    accepted->push_back(st);
  } else if (!st) {
    // A stream we already closed or reset: its late frames are dropped.
    return discard(options.max_window);
  }

  if (h.type == kWindowUpdate) {
    st->send_window = std::min<uint64_t>(st->send_window + h.length, uint64_t{1} << 32);
    if (st->waiters > 0) st->cv.notify_all();
    ApplyFlagsLocked(*st, h.flags);
    return util::Ok();
  }
  // DATA
  if (h.length > st->recv_window) {
    return ProtocolErrorLocked(util::Format("stream %d: %d bytes exceed the window of %d",
                                            h.stream_id, h.length, st->recv_window));
  }
  st->recv_window -= h.length;
  if (h.length == 0) {
    ApplyFlagsLocked(*st, h.flags);
    return util::Ok();
  }
  data_remaining = h.length;
  data_flags = h.flags;
  data_target = st;
  return util::Ok();
}

util::Result<> Session::Receive(std::span<const uint8_t> data) {
  const std::span<const uint8_t> parts[] = {data};
  return Receive(parts);
}

util::Result<> Session::Receive(std::span<const std::span<const uint8_t>> parts) {
  std::vector<std::shared_ptr<StreamState>> accepted;
  std::vector<std::shared_ptr<StreamState>> woken;
  util::UniqueLock lock(&in_->mu);
  if (in_->terminated) return in_->error.value_or(ErrConnClosed());
  util::Result<> result;
  for (auto part = parts.begin(); part != parts.end() && result.ok(); ++part) {
    result = in_->ReceiveLocked(*part, &accepted, &woken);
  }
  for (auto& st : woken) st->wake_queued = false;
  const bool wake = in_->TakeWakeLocked();
  lock.Unlock();
  Wake(wake);
  // Readers are woken after unlocking so that they do not wait for the mutex at once.
  for (auto& st : woken) st->cv.notify_all();
  if (!result.ok()) return result;
  for (auto& st : accepted) {
    auto stream = std::make_shared<StreamImpl>(shared_from_this(), st);
    if (accept_) {
      accept_(std::move(stream));
    } else {
      stream->Reset();
    }
  }
  return util::Ok();
}

util::Result<> Session::Inner::ReceiveLocked(std::span<const uint8_t> data,
                                             std::vector<std::shared_ptr<StreamState>>* accepted,
                                             std::vector<std::shared_ptr<StreamState>>* woken) {
  while (!data.empty()) {
    if (data_remaining > 0) {
      const size_t n = std::min<size_t>(data.size(), data_remaining);
      StreamState* st = data_target.get();
      if (st != nullptr && !st->reset) {
        if (st->read_closed) {
          st->unacked += static_cast<uint32_t>(n);  // dropped, but credited back below
        } else {
          st->received.Append(data.first(n), blocks);
          if (st->waiters > 0 && !st->wake_queued) {
            st->wake_queued = true;
            woken->push_back(data_target);
          }
        }
      }
      data_remaining -= static_cast<uint32_t>(n);
      data = data.subspan(n);
      if (data_remaining == 0 && st != nullptr) {
        if (st->read_closed && st->unacked > 0 && !st->remote_fin && !st->reset &&
            !(data_flags & (kFin | kRst))) {
          QueueFrameLocked({kVersion, kWindowUpdate, 0, st->id, st->unacked});
          st->recv_window += st->unacked;
          st->unacked = 0;
        }
        ApplyFlagsLocked(*st, data_flags);
        data_target.reset();
      }
      continue;
    }
    const size_t n = std::min(kHeaderSize - hdr_len, data.size());
    std::memcpy(hdr + hdr_len, data.data(), n);
    hdr_len += n;
    data = data.subspan(n);
    if (hdr_len < kHeaderSize) break;
    hdr_len = 0;
    auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(hdr, kHeaderSize));
    if (!h.ok()) return ProtocolErrorLocked(h.error().message());
    ZV_RETURN_IF_ERROR(HandleHeaderLocked(*h, accepted));
  }
  return util::Ok();
}

bool Session::TakeOutbound(std::vector<uint8_t>* out) {
  out->clear();
  util::MutexLock lock(&in_->mu);
  if (in_->out.empty()) {
    in_->writer_idle = true;
    // The two buffers trade places at every batch and keep the capacity of the largest one
    // ever sent; a writer going idle drops that beyond a small size.
    if (out->capacity() > kIdleOutCapacity) std::vector<uint8_t>().swap(*out);
    if (in_->out.capacity() > kIdleOutCapacity) std::vector<uint8_t>().swap(in_->out);
    return false;
  }
  std::swap(*out, in_->out);
  if (in_->space_waiters > 0) in_->space_cv.notify_all();
  return true;
}

util::Result<> Session::Tick(util::MonoTime now) {
  util::UniqueLock lock(&in_->mu);
  if (in_->terminated) return in_->error.value_or(ErrConnClosed());
  util::Result<> result;
  if (options_.keepalive_interval > util::Nanos::zero()) {
    if (in_->ping_sent && now - *in_->ping_sent > options_.keepalive_timeout) {
      result = util::Error("yamux: keep-alive ping timed out");
    } else if (!in_->ping_sent && now - in_->last_ping >= options_.keepalive_interval) {
      in_->SendPingLocked(now);
    }
  }
  in_->blocks.ReleaseIfIdle();
  const bool wake = in_->TakeWakeLocked();
  lock.Unlock();
  Wake(wake);
  return result;
}

void Session::GoAway(uint32_t code) {
  util::UniqueLock lock(&in_->mu);
  if (in_->terminated || in_->local_goaway) return;
  in_->local_goaway = true;
  in_->QueueFrameLocked({kVersion, kGoAway, 0, 0, code});
  const bool wake = in_->TakeWakeLocked();
  lock.Unlock();
  Wake(wake);
}

void Session::Terminate(std::optional<util::Error> reason) {
  util::MutexLock lock(&in_->mu);
  if (in_->terminated) return;
  in_->terminated = true;
  // Whatever ended the session (a keep-alive time-out, a transport or protocol error), its
  // streams see the end of their connection, with the reason in the text.
  if (!reason || reason->Is(ErrConnClosed())) {
    in_->error = reason.value_or(ErrConnClosed());
  } else {
    in_->error = util::Error(util::Format("%s: %s", ErrConnClosed().message(), reason->message()),
                             ErrConnClosed());
  }
  for (auto& [id, st] : in_->streams) {
    st->in_map = false;
    st->error = in_->error;
    st->cv.notify_all();
  }
  in_->streams.clear();
  in_->inbound = 0;
  in_->data_target.reset();
  in_->space_cv.notify_all();
}

util::Result<std::shared_ptr<StreamImpl>> Session::OpenStream() {
  util::UniqueLock lock(&in_->mu);
  if (in_->terminated) return in_->error.value_or(ErrConnClosed());
  if (in_->remote_goaway || in_->local_goaway) {
    return util::Error("yamux: session is going away");
  }
  if (in_->next_id > 0xffffffffu - 2) return util::Error("yamux: stream ids exhausted");
  const uint32_t id = in_->next_id;
  in_->next_id += 2;
  auto st = in_->NewStateLocked(id, false);
  in_->QueueFrameLocked({kVersion, kWindowUpdate, kSyn, id, 0});
  const bool wake = in_->TakeWakeLocked();
  lock.Unlock();
  Wake(wake);
  return std::make_shared<StreamImpl>(shared_from_this(), std::move(st));
}

bool Session::terminated() const {
  util::MutexLock lock(&in_->mu);
  return in_->terminated;
}

size_t Session::num_streams() const {
  util::MutexLock lock(&in_->mu);
  return in_->streams.size();
}

std::optional<util::Nanos> Session::rtt() const {
  util::MutexLock lock(&in_->mu);
  return in_->rtt;
}

// --- StreamImpl ---

StreamImpl::StreamImpl(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state)
    : session_(std::move(session)), st_(std::move(state)) {}

StreamImpl::~StreamImpl() { Close(); }

uint32_t StreamImpl::id() const { return st_->id; }

util::Result<size_t> StreamImpl::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  Session::Inner& in = *session_->in_;
  util::UniqueLock lock(&in.mu);
  StreamState& st = *st_;
  for (;;) {
    if (st.reset) return ErrStreamReset();
    if (st.received.size() > 0) break;
    if (st.read_closed) return ErrStreamClosed();
    if (st.close_when_answered && !st.answered) {
      // Waiting for the next request: nothing is in hand.
      st.answered = true;
      in.CloseIfAnsweredLocked(st);
      if (st.local_fin && st.remote_fin) in.RemoveLocked(st);
      if (in.TakeWakeLocked()) {
        lock.Unlock();
        session_->Wake(true);
        lock.Lock();
        continue;
      }
    }
    if (st.remote_fin) return ErrEof();
    if (st.error) return *st.error;
    if (st.read_deadline != kNoDeadline && in.clock.MonotonicNow() >= st.read_deadline) {
      return ErrDeadline();
    }
    ++st.waiters;
    if (st.read_deadline == kNoDeadline) {
      st.cv.wait(lock.native());
    } else {
      in.clock.WaitOnce(lock.native(), st.cv, st.read_deadline);
    }
    --st.waiters;
  }
  const size_t copied = st.received.Read(buf, in.blocks);
  st.unacked += static_cast<uint32_t>(copied);
  st.answered = false;
  // Credit the peer once half the window is consumed. A window drained within a few round
  // trips is too small for the path, so it doubles (up to the limit); the floor on the round
  // trip stands for the thread wake-ups that a loopback or LAN ping hardly shows.
  if (!st.remote_fin && !st.error && st.unacked >= st.window_size / 2) {
    const util::MonoTime now = in.clock.MonotonicNow();
    uint32_t delta = st.unacked;
    const util::Nanos rtt = std::max<util::Nanos>(in.rtt.value_or(kMinGrowthRtt), kMinGrowthRtt);
    const uint32_t max_window = in.options.max_window;
    if (now - st.last_update < 4 * rtt && st.window_size < max_window) {
      const uint32_t grown = std::min(st.window_size * 2, max_window);
      delta += grown - st.window_size;
      st.window_size = grown;
    }
    st.last_update = now;
    st.recv_window += delta;
    st.unacked = 0;
    in.QueueFrameLocked({kVersion, kWindowUpdate, 0, st.id, delta});
  }
  const bool wake = in.TakeWakeLocked();
  lock.Unlock();
  session_->Wake(wake);
  return copied;
}

util::Result<> StreamImpl::Write(std::span<const uint8_t> data) {
  Session::Inner& in = *session_->in_;
  util::UniqueLock lock(&in.mu);
  StreamState& st = *st_;
  const size_t max_pending = in.options.max_pending_out;
  size_t pos = 0;
  while (pos < data.size()) {
    if (st.reset) return ErrStreamReset();
    if (st.error) return *st.error;
    if (st.local_fin) return ErrStreamClosed();
    const bool no_credit = st.send_window == 0;
    const bool no_room = in.out.size() >= max_pending;
    if (no_credit || no_room) {
      if (st.write_deadline != kNoDeadline && in.clock.MonotonicNow() >= st.write_deadline) {
        return ErrDeadline();
      }
      auto& cv = no_credit ? st.cv : in.space_cv;
      int& waiters = no_credit ? st.waiters : in.space_waiters;
      ++waiters;
      if (st.write_deadline == kNoDeadline) {
        cv.wait(lock.native());
      } else {
        in.clock.WaitOnce(lock.native(), cv, st.write_deadline);
      }
      --waiters;
      continue;
    }
    const uint32_t n = static_cast<uint32_t>(
        std::min<uint64_t>({data.size() - pos, st.send_window, kMaxDataFrame}));
    in.QueueFrameLocked({kVersion, kData, 0, st.id, n}, data.subspan(pos, n));
    st.send_window -= n;
    pos += n;
    if (pos == data.size() && st.close_when_answered) {
      // The answer is queued; a FIN that came meanwhile follows it in the same wake-up.
      st.answered = true;
      in.CloseIfAnsweredLocked(st);
      if (st.local_fin && st.remote_fin) in.RemoveLocked(st);
    }
    if (in.TakeWakeLocked()) {
      lock.Unlock();
      session_->Wake(true);
      lock.Lock();
    }
  }
  return util::Ok();
}

util::Result<> StreamImpl::CloseWrite() {
  Session::Inner& in = *session_->in_;
  util::UniqueLock lock(&in.mu);
  StreamState& st = *st_;
  if (st.reset) return ErrStreamReset();
  if (st.error) return *st.error;
  if (st.local_fin) return util::Ok();
  st.local_fin = true;
  in.QueueFrameLocked({kVersion, kWindowUpdate, kFin, st.id, 0});
  if (st.remote_fin) in.RemoveLocked(st);
  st.cv.notify_all();
  const bool wake = in.TakeWakeLocked();
  lock.Unlock();
  session_->Wake(wake);
  return util::Ok();
}

void StreamImpl::Close() {
  Session::Inner& in = *session_->in_;
  util::UniqueLock lock(&in.mu);
  StreamState& st = *st_;
  if (st.reset || st.error) return;
  if (!st.read_closed) {
    st.read_closed = true;
    // Buffered data is dropped; credit it back so the peer is not left waiting.
    st.unacked += static_cast<uint32_t>(st.received.size());
    st.received.Clear(in.blocks);
    if (st.unacked > 0 && !st.remote_fin) {
      in.QueueFrameLocked({kVersion, kWindowUpdate, 0, st.id, st.unacked});
      st.recv_window += st.unacked;
    }
    st.unacked = 0;
  }
  if (!st.local_fin) {
    st.local_fin = true;
    in.QueueFrameLocked({kVersion, kWindowUpdate, kFin, st.id, 0});
  }
  if (st.remote_fin) in.RemoveLocked(st);
  st.cv.notify_all();
  in.space_cv.notify_all();
  const bool wake = in.TakeWakeLocked();
  lock.Unlock();
  session_->Wake(wake);
}

void StreamImpl::Reset() {
  Session::Inner& in = *session_->in_;
  util::UniqueLock lock(&in.mu);
  StreamState& st = *st_;
  if (st.reset || st.error) return;
  st.reset = true;
  st.received.Clear(in.blocks);
  if (st.in_map) in.QueueFrameLocked({kVersion, kWindowUpdate, kRst, st.id, 0});
  in.RemoveLocked(st);
  st.cv.notify_all();
  in.space_cv.notify_all();
  const bool wake = in.TakeWakeLocked();
  lock.Unlock();
  session_->Wake(wake);
}

void StreamImpl::CloseWriteWhenAnswered() {
  Session::Inner& in = *session_->in_;
  util::UniqueLock lock(&in.mu);
  StreamState& st = *st_;
  st.close_when_answered = true;
  in.CloseIfAnsweredLocked(st);
  if (st.local_fin && st.remote_fin) in.RemoveLocked(st);
  const bool wake = in.TakeWakeLocked();
  lock.Unlock();
  session_->Wake(wake);
}

void StreamImpl::SetReadDeadline(util::MonoTime deadline) {
  Session::Inner& in = *session_->in_;
  util::MutexLock lock(&in.mu);
  st_->read_deadline = deadline;
  st_->cv.notify_all();
}

void StreamImpl::SetWriteDeadline(util::MonoTime deadline) {
  Session::Inner& in = *session_->in_;
  util::MutexLock lock(&in.mu);
  st_->write_deadline = deadline;
  st_->cv.notify_all();
  in.space_cv.notify_all();
}

}  // namespace zovuduv::p2p::yamux
