// The in-memory network and its hosts.
//
// Objects: the network state (hosts by id, listeners by address, the faults), one Link per
// connection (shared by both hosts), one Pipe per stream (shared by both ends).
//
// Locks, in the order they may be taken: State::mu → a host's mu_ → Link::mu → Pipe::mu, and
// a host's mu_ → its notifier's locks. A host's peer store and connection manager lock leaves
// of their own. Links are added and closed only under State::mu, so the host pointers of a link
// stay valid while it is held: a host leaves the network (under State::mu) before it goes.
// No lock is held while a handler or notification runs, nor while a host waits out latency.
#include "p2p/mem_host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include "p2p/internal/notifier.h"
#include "p2p/internal/wait.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"
#include "ruriro/tasks.h"
#include "util/format.h"
#include "util/sync.h"

namespace zovuduv::p2p {
namespace {

// Listen searches upward from here when asked for port 0, and NewHost asks for this port when the
// caller names no listen address.
constexpr uint16_t kFirstPort = 4001;
// Dialling ends take their ports from here up to 65535 and then start again from here, so the
// source port alone does not identify a link for good.
constexpr uint16_t kFirstEphemeralPort = 49152;

class MemHost;

// `d` after `t`, saturating at MonoTime::max().
util::MonoTime After(util::MonoTime t, util::Nanos d) {
  // Compares against the room left before the maximum, since computing t + d first could overflow.
  // A deadline of max stays max, which WaitLocked reads as no deadline.
  if (d >= util::MonoTime::max() - t) return util::MonoTime::max();
  return t + d;
}

Multiaddr TcpAddr(const std::array<uint8_t, 4>& ip, uint16_t port) {
  const std::string text = util::Format("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
  return Multiaddr::FromTcp(text, port).value();
}

// One stream: a bounded pipe per direction. Side 0 opened it, side 1 accepted it.
struct Pipe {
  // One piece queued by a pass through Write's loop, with at least one byte in it. The offset
  // moves as Read takes part of it, so a short read needs no copying of the rest.
  struct Chunk {
    std::vector<uint8_t> data;
    size_t offset = 0;
    util::MonoTime arrival;  // on the network clock
  };
  // Data written by one side.
  struct Dir {
    std::deque<Chunk> chunks;
    size_t buffered = 0;  // unread bytes, in flight included
    bool fin = false;     // the writer closed its side
    util::MonoTime fin_arrival;
    bool reader_closed = false;  // the reader called Close: further data is dropped
    size_t window = 0;           // the reader's: unread bytes before the writer blocks
  };
  struct Side {
    // Set by CloseWriteWhenAnswered and then kept. Together with the flag below it lets the side
    // finish its writing by itself, at the point where nothing it has read is still waiting for a
    // reply.
    bool close_when_answered = false;
    // True while no request is in hand, hence the initial value: a side that has read nothing owes
    // nothing. Read clears it when it returns bytes; a completed Write sets it, and so does a
    // later Read that finds no landed data.
    bool answered = true;
    util::MonoTime read_deadline = util::MonoTime::max();
    util::MonoTime write_deadline = util::MonoTime::max();
  };

  Pipe(util::Clock* net_clock, std::shared_ptr<std::atomic<int64_t>> latency, size_t opener_window,
       size_t acceptor_window, util::Nanos jitter = util::Nanos(0))
      : net_clock(*net_clock), latency(std::move(latency)), jitter(jitter) {
    util::MutexLock lock(&mu);
    // The windows cross over: dir[0] holds what the opener writes, so the acceptor's window bounds
    // it, and the other way round for dir[1].
    dir[0].window = acceptor_window;
    dir[1].window = opener_window;
  }

  // Gives the landing time of something sent now, on the network clock. If the latency drops from
  // 100 ms to 10 ms, a write at 20 ms would land at 30 ms and overtake one made at 0 that lands at
  // 100 ms; taking the maximum with the last queued chunk holds it back to 100 ms.
  util::MonoTime ArrivalLocked(const Dir& d) const ZV_REQUIRES(mu) {
    const util::MonoTime at = net_clock.MonotonicNow() + util::Nanos(latency->load()) + jitter;
    // Later writes never overtake earlier ones, even when the latency shrinks.
    if (!d.chunks.empty()) return std::max(at, d.chunks.back().arrival);
    return at;
  }
  // A pipe finished in both directions may still hold unread bytes. It counts as done all the
  // same: it takes no stream slot, and closing the link leaves it alone so that the reader can
  // drain it.
  bool DoneLocked() const ZV_REQUIRES(mu) {
    return reset || conn_closed || (dir[0].fin && dir[1].fin);
  }
  // End of stream shows only after the last byte has been read and the FIN has had time to travel.
  // Testing the flag alone would let the reader see the end ahead of data still in flight.
  bool FinVisibleLocked(const Dir& d) const ZV_REQUIRES(mu) {
    return d.fin && d.chunks.empty() && net_clock.MonotonicNow() >= d.fin_arrival;
  }
  // Ends one direction, at most once: a second call returns at the first test. That test also
  // stops the recursion with CloseIfAnsweredLocked, which may close the other side from here and
  // come back once.
  void CloseWriteLocked(int s) ZV_REQUIRES(mu) {
    Dir& d = dir[s];
    if (d.fin) return;
    // Taken while the queue still shows the last chunk, so the FIN lands no earlier than the data
    // before it.
    d.fin_arrival = ArrivalLocked(d);
    d.fin = true;
    // The duplicate ends where the opener ends; without this its handler would wait for more input
    // that cannot come.
    if (s == 0 && twin) {
      util::MutexLock lock(&twin->mu);
      twin->CloseWriteLocked(0);
    }
    // The peer may have been waiting for just this FIN: if it has read everything and owes no
    // answer, it closes its own direction now.
    CloseIfAnsweredLocked(1 - s);
    cv.notify_all();
  }
  // Closes side `s` for writing when it answers once answered and the peer has finished.
  void CloseIfAnsweredLocked(int s) ZV_REQUIRES(mu) {
    const Side& me = side[s];
    const Dir& in = dir[1 - s];
    // Unread chunks hold the close back, because they may be a request that still needs an answer.
    // The test on dir[s].fin keeps the two closing functions from calling each other without end.
    if (!me.close_when_answered || !me.answered || !in.fin || !in.chunks.empty() || dir[s].fin ||
        reset || conn_closed) {
      return;
    }
    CloseWriteLocked(s);
  }

  util::Clock& net_clock;
  const std::shared_ptr<std::atomic<int64_t>> latency;  // one way, in nanoseconds
  const util::Nanos jitter;                             // this stream's own extra delay
  // A duplicate the network made: it carries what the opener (side 0) writes here to a second
  // stream of the acceptor's, whose answers nobody reads. Set before the pipe is shared; its
  // lock is taken after ours, never the other way round.
  std::shared_ptr<Pipe> twin;
  util::Mutex mu;
  std::condition_variable cv;  // any change
  Dir dir[2] ZV_GUARDED_BY(mu);
  Side side[2] ZV_GUARDED_BY(mu);
  bool reset ZV_GUARDED_BY(mu) = false;
  bool conn_closed ZV_GUARDED_BY(mu) = false;
};

// One connection. Side 0 dialled, side 1 accepted.
struct Link {
  // Compared with a host's own pointer to tell which side it is on. Following the pointer to the
  // other host needs State::mu and a link that is still listed or not closed.
  MemHost* host[2] = {nullptr, nullptr};  // valid while the link is open (see the top)
  ConnInfo info[2];                       // as each side sees it
  util::MonoTime opened[2];               // on each host's clock
  // Shared with the pipes of this link, so one store in UpdateLatencyLocked changes the delay of
  // later writes on streams that are already open. Chunks in flight keep the arrival they were
  // given.
  std::shared_ptr<std::atomic<int64_t>> latency = std::make_shared<std::atomic<int64_t>>(0);

  util::Mutex mu;
  bool closed ZV_GUARDED_BY(mu) = false;
  // Streams with the side of this link that opened each.
  std::vector<std::pair<std::weak_ptr<Pipe>, int>> streams ZV_GUARDED_BY(mu);

  bool is_closed() ZV_EXCLUDES(mu) {
    util::MutexLock lock(&mu);
    return closed;
  }
  // Open streams; with `opened_by` >= 0 only those that side opened.
  size_t CountStreams(int opened_by) ZV_EXCLUDES(mu) {
    util::MutexLock lock(&mu);
    size_t n = 0;
    // Counting also prunes: entries whose pipe is gone or done are erased on the way, which keeps
    // the list from growing with every stream the link has carried.
    std::erase_if(streams, [&](const auto& s) {
      // Declared before the lock below, so it is destroyed after it. Should this be the last
      // reference, the mutex is released before the pipe that contains it goes.
      auto p = s.first.lock();
      if (!p) return true;
      util::MutexLock plock(&p->mu);
      if (p->DoneLocked()) return true;
      if (opened_by < 0 || s.second == opened_by) ++n;
      return false;
    });
    return n;
  }
};

// One end of a Pipe. The two ends share all mutable state through the pipe and its mutex; an end
// itself holds only constants, so both can be used from different threads.
class MemStream final : public Stream {
 public:
  MemStream(std::shared_ptr<Pipe> pipe, int side, std::string protocol, ConnInfo conn,
            util::Clock* clock)
      : pipe_(std::move(pipe)),
        side_(side),
        protocol_(std::move(protocol)),
        conn_(std::move(conn)),
        clock_(*clock) {}
  // Dropping the last reference finishes the stream gracefully: bytes already written stay
  // readable by the peer, followed by the end of the stream.
  ~MemStream() override { Close(); }

  const std::string& protocol() const override { return protocol_; }
  const ConnInfo& conn() const override { return conn_; }
  util::Clock& clock() const override { return clock_; }

  util::Result<size_t> Read(std::span<uint8_t> buf) override;
  util::Result<> Write(std::span<const uint8_t> data) override;
  util::Result<> CloseWrite() override;
  void Close() override;
  void Reset() override;
  void CloseWriteWhenAnswered() override;
  void SetReadDeadline(util::MonoTime deadline) override;
  void SetWriteDeadline(util::MonoTime deadline) override;

 private:
  // Waits until notified, `deadline` of our clock or `arrival` of the network clock.
  void WaitLocked(Pipe& p, util::UniqueLock& lock, util::MonoTime deadline, util::MonoTime arrival)
      ZV_REQUIRES(p.mu);

  const std::shared_ptr<Pipe> pipe_;
  const int side_;
  const std::string protocol_;
  const ConnInfo conn_;
  util::Clock& clock_;
};

// Makes one wait and may return early, so the caller must test its conditions again in a loop. An
// arrival of max means nothing is in flight.
void MemStream::WaitLocked(Pipe& p, util::UniqueLock& lock, util::MonoTime deadline,
                           util::MonoTime arrival) {
  if (arrival != util::MonoTime::max()) {
    // The network clock tells when data lands; our clock measures the wait for it.
    const util::Nanos left = arrival - p.net_clock.MonotonicNow();
    // Turns a time on the network clock into one on the host's clock by way of the remaining span.
    // With data due in 30 ms, our clock at 500 ms and a deadline of 600 ms, the wait ends at 530
    // ms; with a deadline of 510 ms it ends there. A span already past counts as zero.
    deadline = std::min(deadline, After(clock_.MonotonicNow(), std::max(left, util::Nanos(0))));
  }
  if (deadline == util::MonoTime::max()) {
    p.cv.wait(lock.native());
  } else {
    clock_.WaitOnce(lock.native(), p.cv, deadline);
  }
}

// Blocks until at least one byte has landed or the stream ends. The order of the tests decides
// what wins: a reset beats everything, then landed data beats the end, a closed connection and an
// expired deadline, so bytes that arrived in time are still delivered.
util::Result<size_t> MemStream::Read(std::span<uint8_t> buf) {
  // An empty buffer returns at once, even on a reset stream, and leaves the answered state alone.
  if (buf.empty()) return size_t{0};
  Pipe& p = *pipe_;
  util::UniqueLock lock(&p.mu);
  Pipe::Dir& in = p.dir[1 - side_];
  Pipe::Side& me = p.side[side_];
  for (;;) {
    if (p.reset) return ErrStreamReset();
    util::MonoTime arrival = util::MonoTime::max();
    // Only the front chunk matters, because arrivals in the queue do not decrease. One still in
    // flight sets the time to wake up.
    if (!in.chunks.empty()) {
      arrival = in.chunks.front().arrival;
      if (p.net_clock.MonotonicNow() >= arrival) break;
    }
    if (in.reader_closed) return ErrStreamClosed();
    if (me.close_when_answered && !me.answered) {
      // Waiting for the next request: nothing is in hand.
      me.answered = true;
      // May finish our own direction if the peer has finished and nothing is queued. It has to
      // come before the wait: a peer that reads until our end would otherwise wait for us while we
      // wait for it.
      p.CloseIfAnsweredLocked(side_);
    }
    if (p.FinVisibleLocked(in)) return ErrEof();
    if (p.conn_closed) return ErrConnClosed();
    // The FIN is on its way with nothing queued before it, so wake when it lands; no notification
    // comes at that moment.
    if (in.fin && in.chunks.empty()) arrival = in.fin_arrival;
    if (clock_.MonotonicNow() >= me.read_deadline) return ErrDeadline();
    WaitLocked(p, lock, me.read_deadline, arrival);
  }
  size_t copied = 0;
  const util::MonoTime now = p.net_clock.MonotonicNow();
  // Gathers as many landed chunks as fit and stops at the first one in flight. With chunks of 4
  // and 6 bytes landed and a buffer of 8, it returns 8: the first chunk is popped, and the second
  // stays with offset 4 and 2 bytes left.
  while (copied < buf.size() && !in.chunks.empty() && in.chunks.front().arrival <= now) {
    Pipe::Chunk& c = in.chunks.front();
    const size_t n = std::min(buf.size() - copied, c.data.size() - c.offset);
    std::copy_n(c.data.begin() + static_cast<ptrdiff_t>(c.offset), n, buf.begin() + copied);
    c.offset += n;
    copied += n;
    if (c.offset == c.data.size()) in.chunks.pop_front();
  }
  // This is what opens the window again; the notification below wakes a writer that found no room.
  in.buffered -= copied;
  // Bytes were handed over, so a request is now in hand and an automatic close waits until a Write
  // completes or the next Read finds nothing landed.
  me.answered = false;
  p.cv.notify_all();
  return copied;
}

// Queues all the data, in pieces when the window is short, and blocks while there is no room.
// After an error part of the data may already be queued for the peer, and the result does not say
// how much. Empty data skips the loop and its error tests but still counts as an answer.
util::Result<> MemStream::Write(std::span<const uint8_t> data) {
  Pipe& p = *pipe_;
  util::UniqueLock lock(&p.mu);
  Pipe::Dir& out = p.dir[side_];
  Pipe::Side& me = p.side[side_];
  size_t pos = 0;
  while (pos < data.size()) {
    if (p.reset) return ErrStreamReset();
    if (p.conn_closed) return ErrConnClosed();
    if (out.fin) return ErrStreamClosed();
    if (out.reader_closed) break;  // the peer drops it unread, as over a real connection
    // With a window of 10 and 7 bytes unread, a write of 5 queues 3 and waits; once the reader
    // takes 4, room is 4 and the last 2 follow. The minimum keeps the unsigned subtraction from
    // wrapping below zero.
    const size_t room = out.window - std::min(out.window, out.buffered);
    if (room == 0) {
      // The deadline matters only when the writer would block: a write that finds room goes
      // through even after it has expired.
      if (clock_.MonotonicNow() >= me.write_deadline) return ErrDeadline();
      WaitLocked(p, lock, me.write_deadline, util::MonoTime::max());
      continue;
    }
    const size_t n = std::min(room, data.size() - pos);
    Pipe::Chunk c;
    c.data.assign(data.begin() + static_cast<ptrdiff_t>(pos),
                  data.begin() + static_cast<ptrdiff_t>(pos + n));
    c.arrival = p.ArrivalLocked(out);
    if (side_ == 0 && p.twin) {
      // The duplicate takes the bytes beside the window: its reader is not this writer's.
      Pipe& t = *p.twin;
      util::MutexLock twin_lock(&t.mu);
      Pipe::Dir& dup = t.dir[0];
      if (!t.reset && !t.conn_closed && !dup.fin && !dup.reader_closed) {
        Pipe::Chunk copy;
        copy.data = c.data;
        // The copy gets its arrival from its own pipe and that pipe's jitter, so it can land
        // before or after the original.
        copy.arrival = t.ArrivalLocked(dup);
        dup.chunks.push_back(std::move(copy));
        dup.buffered += n;
        t.cv.notify_all();
      }
    }
    out.chunks.push_back(std::move(c));
    out.buffered += n;
    pos += n;
    p.cv.notify_all();
  }
  // Reached after the whole of the data is queued, or after the peer stopped reading; both count
  // as an answer. An error return above leaves the request open.
  if (me.close_when_answered) {
    me.answered = true;
    p.CloseIfAnsweredLocked(side_);
  }
  return util::Ok();
}

// Ends only our direction; reading goes on. Calling it again succeeds without effect, unless the
// stream was reset or the connection closed in between.
util::Result<> MemStream::CloseWrite() {
  Pipe& p = *pipe_;
  util::MutexLock lock(&p.mu);
  if (p.reset) return ErrStreamReset();
  if (p.conn_closed) return ErrConnClosed();
  p.CloseWriteLocked(side_);
  return util::Ok();
}

// Gives up reading and finishes writing. Unread input is thrown away, which also frees a peer
// blocked on a full window: its Write then reports success and the bytes are dropped. What we
// wrote before stays queued for the peer.
void MemStream::Close() {
  Pipe& p = *pipe_;
  util::MutexLock lock(&p.mu);
  if (p.reset || p.conn_closed) return;
  Pipe::Dir& in = p.dir[1 - side_];
  if (!in.reader_closed) {
    in.reader_closed = true;
    in.chunks.clear();
    in.buffered = 0;
  }
  p.CloseWriteLocked(side_);
  // CloseWriteLocked returns before its own notification when the direction was finished earlier,
  // yet a blocked peer or a Read of ours must still learn that reading has stopped.
  p.cv.notify_all();
}

// Aborts both directions: queued bytes are lost, and blocked calls on either end wake with
// ErrStreamReset. A stream that is already reset or lost its connection keeps its first state.
void MemStream::Reset() {
  Pipe& p = *pipe_;
  util::MutexLock lock(&p.mu);
  if (p.reset || p.conn_closed) return;
  p.reset = true;
  for (auto& d : p.dir) {
    d.chunks.clear();
    d.buffered = 0;
  }
  // The duplicate ends with what it carried so far.
  if (side_ == 0 && p.twin) {
    util::MutexLock twin_lock(&p.twin->mu);
    p.twin->CloseWriteLocked(0);
  }
  p.cv.notify_all();
}

// Tests the condition at once, since the peer may have finished and been answered before this
// call, in which case no later event would trigger the close.
void MemStream::CloseWriteWhenAnswered() {
  Pipe& p = *pipe_;
  util::MutexLock lock(&p.mu);
  p.side[side_].close_when_answered = true;
  p.CloseIfAnsweredLocked(side_);
}

void MemStream::SetReadDeadline(util::MonoTime deadline) {
  util::MutexLock lock(&pipe_->mu);
  pipe_->side[side_].read_deadline = deadline;
  // A Read already blocked chose its wake-up time from the old deadline. Waking it makes its loop
  // look at the new one, so a deadline can also be shortened to interrupt a read.
  pipe_->cv.notify_all();
}

void MemStream::SetWriteDeadline(util::MonoTime deadline) {
  util::MutexLock lock(&pipe_->mu);
  pipe_->side[side_].write_deadline = deadline;
  pipe_->cv.notify_all();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Network state

struct MemNetwork::State {
  explicit State(util::Clock* c) : clock(*c) {}

  struct Fault {
    // Positive: that many dials still fail. Zero: used up, dials pass. Negative: not counted down,
    // so dials fail until the entry is replaced or cleared.
    int count = 0;
    DialFault fault = DialFault::kRefuse;
  };
  using Pair = std::pair<PeerId, PeerId>;
  // Puts a pair in one fixed order, so that cuts and latencies set for (a, b) are found for (b, a)
  // too.
  static Pair Ordered(const PeerId& a, const PeerId& b) { return a < b ? Pair{a, b} : Pair{b, a}; }

  // A latency set for the pair wins over the default, even when it is zero.
  util::Nanos LatencyLocked(const PeerId& a, const PeerId& b) const ZV_REQUIRES(mu) {
    auto it = latency.find(Ordered(a, b));
    return it != latency.end() ? it->second : default_latency;
  }
  bool CutLocked(const PeerId& a, const PeerId& b) const ZV_REQUIRES(mu) {
    return cuts.contains(Ordered(a, b));
  }
  void CloseLinkLocked(const std::shared_ptr<Link>& link) ZV_REQUIRES(mu);
  // Every open link, with the host of side 0 (a snapshot).
  std::vector<std::shared_ptr<Link>> LinksLocked() const ZV_REQUIRES(mu);
  void UpdateLatencyLocked() ZV_REQUIRES(mu);

  util::Clock& clock;
  util::Mutex mu;
  // Plain pointers, not owners. A host removes its entry in Close, which its destructor calls, so
  // an entry found under the lock points to a living host.
  std::unordered_map<PeerId, MemHost*> hosts ZV_GUARDED_BY(mu);
  std::map<Multiaddr, PeerId> listeners ZV_GUARDED_BY(mu);
  uint32_t next_host ZV_GUARDED_BY(mu) = 0;
  uint16_t next_ephemeral ZV_GUARDED_BY(mu) = kFirstEphemeralPort;
  std::set<Pair> cuts ZV_GUARDED_BY(mu);
  std::unordered_map<PeerId, Fault> faults ZV_GUARDED_BY(mu);
  std::map<Pair, util::Nanos> latency ZV_GUARDED_BY(mu);
  util::Nanos default_latency ZV_GUARDED_BY(mu){0};
  // Counted by the target of the dial, and kept after that host leaves.
  std::unordered_map<PeerId, uint64_t> attempts ZV_GUARDED_BY(mu);
  // SetStreamFaults.
  util::Nanos max_jitter ZV_GUARDED_BY(mu){0};
  int duplicate_percent ZV_GUARDED_BY(mu) = 0;
  std::mt19937_64 rng ZV_GUARDED_BY(mu);
  // Draws a whole number of nanoseconds from 0 to max_jitter inclusive, hence the + 1: a maximum
  // of 3 gives rng() % 4, which is 0 to 3. With no jitter set nothing is drawn, so the generator
  // does not advance.
  util::Nanos JitterLocked() ZV_REQUIRES(mu) {
    if (max_jitter <= util::Nanos(0)) return util::Nanos(0);
    return util::Nanos(
        static_cast<int64_t>(rng() % (static_cast<uint64_t>(max_jitter.count()) + 1)));
  }
  bool DuplicateLocked() ZV_REQUIRES(mu) {
    // rng() % 100 yields 0 to 99, so 25 percent matches the 25 values 0 to 24, and 100 percent
    // matches each draw. At 0 percent no number is drawn.
    return duplicate_percent > 0 && static_cast<int>(rng() % 100) < duplicate_percent;
  }
};

namespace {

// A link as one host sees it. The side picks this host's entry in the link's info and opened
// arrays.
struct ConnEnd {
  std::shared_ptr<Link> link;
  int side = 0;
};

// A host keeps its own view of its links in conns_, while the network state holds what hosts
// share. Operations that add or close links take State::mu first and then update both ends through
// AddEnd and RemoveEnd, locking one host at a time, so two hosts' mutexes are not held together.
class MemHost final : public Host {
 public:
  using State = MemNetwork::State;

  // A window of 0 would leave writers without room forever, so it is raised to 1. The members are
  // initialised in the order of their declaration: options_ must stay ahead of clock_, peers_ and
  // conn_manager_, which read it.
  MemHost(std::shared_ptr<State> net, const PrivateKey& identity, HostOptions options,
          size_t window, std::array<uint8_t, 4> ip)
      : net_(std::move(net)),
        identity_(identity),
        id_(PeerId::FromPublicKey(identity.public_key())),
        options_(std::move(options)),
        window_(std::max<size_t>(window, 1)),
        ip_(ip),
        clock_(*options_.clock),
        peers_(options_.clock),
        conn_manager_(options_.conn_manager, options_.clock) {}
  ~MemHost() override { Close(); }

  // Registers on the network and starts the tasks.
  util::Result<> Init();

  // --- Host ---
  const PeerId& id() const override { return id_; }
  std::vector<Multiaddr> ListenAddrs() const override {
    util::MutexLock lock(&mu_);
    return listen_addrs_;
  }
  util::Result<> Listen(const Multiaddr& addr) override;
  util::Result<PeerId> Connect(const AddrInfo& info, const DialOptions& opts) override;
  util::Result<std::shared_ptr<Stream>> NewStream(const PeerId& peer,
                                                  std::span<const std::string> protocols,
                                                  util::Nanos timeout) override;
  void SetStreamHandler(std::string protocol, StreamHandler handler) override;
  void RemoveStreamHandler(const std::string& protocol) override;
  std::vector<std::string> Protocols() const override;
  bool IsConnected(const PeerId& peer) const override;
  std::vector<PeerId> ConnectedPeers() const override;
  std::vector<ConnInfo> ConnsToPeer(const PeerId& peer) const override;
  size_t NumStreams(const PeerId& peer) const override;
  void ClosePeer(const PeerId& peer) override;
  PeerStore& peer_store() override { return peers_; }
  UpgradeStats PendingUpgrades() const override { return {}; }
  uint64_t Subscribe(NetworkNotifiee notifiee) override;
  void Unsubscribe(uint64_t handle) override;
  void Protect(const PeerId& peer, std::string_view tag) override {
    conn_manager_.Protect(peer, tag);
  }
  bool Unprotect(const PeerId& peer, std::string_view tag) override {
    return conn_manager_.Unprotect(peer, tag);
  }
  bool IsProtected(const PeerId& peer) const override { return conn_manager_.IsProtected(peer); }
  void TagPeer(const PeerId& peer, std::string_view tag, int value) override {
    conn_manager_.TagPeer(peer, tag, value);
  }
  void UntagPeer(const PeerId& peer, std::string_view tag) override {
    conn_manager_.UntagPeer(peer, tag);
  }
  void Close() override;

  // --- for the network and the other hosts ---
  const std::array<uint8_t, 4>& ip() const { return ip_; }
  std::vector<std::shared_ptr<Link>> Links() const ZV_EXCLUDES(mu_);
  // Tells the peer store what identify would: the remote's key, protocols and addresses.
  void LearnPeer(const MemHost& remote) ZV_EXCLUDES(mu_);
  void AddEnd(const std::shared_ptr<Link>& link, int side) ZV_EXCLUDES(mu_);
  void RemoveEnd(const std::shared_ptr<Link>& link, int side) ZV_EXCLUDES(mu_);
  bool HasHandler(std::string_view protocol) const ZV_EXCLUDES(mu_);
  // Runs the handler of `protocol` for an accepted stream on a task of this host.
  void Accept(std::shared_ptr<MemStream> stream) ZV_EXCLUDES(mu_);
  size_t max_inbound_streams() const { return options_.max_inbound_streams_per_conn; }
  size_t NumConns() const ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    size_t n = 0;
    for (const auto& [peer, list] : conns_) n += list.size();
    return n;
  }
  util::Clock* clock() const { return options_.clock; }
  size_t window() const { return window_; }

 private:
  // Waits `d` on our clock; false when the host closes or `stop` fires first.
  bool Sleep(util::Nanos d, std::stop_token stop);
  util::Result<PeerId> DialOne(const Multiaddr& addr, const PeerId& expected,
                               util::MonoTime deadline, std::stop_token stop);
  std::shared_ptr<Link> PickLink(const PeerId& peer) const ZV_EXCLUDES(mu_);
  void PushProtocols() ZV_EXCLUDES(mu_);
  void QueueEventLocked(bool connected, const ConnInfo& info) ZV_REQUIRES(mu_);
  void TrimLoop() ZV_EXCLUDES(mu_);
  void RequestTrim() ZV_EXCLUDES(mu_);

  // Shared ownership keeps the state alive for hosts that outlive the MemNetwork that made them.
  const std::shared_ptr<State> net_;
  const PrivateKey identity_;
  const PeerId id_;
  const HostOptions options_;
  const size_t window_;
  const std::array<uint8_t, 4> ip_;
  util::Clock& clock_;
  PeerStore peers_;
  ConnManager conn_manager_;
  // Connection ids are local to a host, so the two ends of a link carry separate numbers. A remote
  // host that dials us draws from this counter as well.
  std::atomic<uint64_t> next_conn_id_{1};
  std::stop_source stop_;  // Close requests it: wakes latency waits

  mutable util::Mutex mu_;
  std::condition_variable trim_cv_;
  bool closed_ ZV_GUARDED_BY(mu_) = false;
  bool trim_requested_ ZV_GUARDED_BY(mu_) = false;
  std::vector<Multiaddr> listen_addrs_ ZV_GUARDED_BY(mu_);
  // A peer without connections has no entry, as RemoveEnd erases an emptied list. IsConnected and
  // ConnectedPeers rely on that and look only at the keys. Within a list the newest connection is
  // last.
  std::unordered_map<PeerId, std::vector<ConnEnd>> conns_ ZV_GUARDED_BY(mu_);
  // The transparent comparison lets HasHandler look up a string_view without building a string.
  std::map<std::string, StreamHandler, std::less<>> handlers_ ZV_GUARDED_BY(mu_);

  internal::Notifier notifier_;

  // Declared last, so it is destroyed before the members that its tasks use.
  ruriro::TaskGroup tasks_{&clock_};
};

util::Result<> MemHost::Init() {
  {
    util::MutexLock lock(&net_->mu);
    // One identity can be on the network once. On this error no task has been started, and the
    // host is not in the table.
    if (net_->hosts.contains(id_)) {
      return util::Errorf("peer %s is on the network already", id_.ToString());
    }
    net_->hosts[id_] = this;
  }
  {
    util::MutexLock lock(&mu_);
    handlers_[std::string(kPingProtocol)] = HandlePing;
  }
  tasks_.StartLoop([this](std::stop_token stop) { notifier_.Run(stop); }, 0, "p2p-events");
  if (conn_manager_.enabled()) tasks_.StartLoop([this] { TrimLoop(); }, 0, "p2p-trim");
  return util::Ok();
}

util::Result<> MemHost::Listen(const Multiaddr& addr) {
  const auto& c = addr.components();
  if (c.size() != 2 || c[0].code != proto_code::kIp4 || c[1].code != proto_code::kTcp ||
      c[0].value.size() != 4 || c[1].value.size() != 2) {
    return util::Errorf("address %s is not ip4 + tcp", addr.ToString());
  }
  std::array<uint8_t, 4> ip = {c[0].value[0], c[0].value[1], c[0].value[2], c[0].value[3]};
  if (ip == std::array<uint8_t, 4>{0, 0, 0, 0} || ip[0] == 127) ip = ip_;
  // The port is stored high byte first: bytes 15 and 161 give 15 * 256 + 161 = 4001.
  const uint16_t port = static_cast<uint16_t>(c[1].value[0] << 8 | c[1].value[1]);
  // Held from the closed_ test to the last update. Close sets closed_ before it takes this lock,
  // so either the test sees it, or Close runs its cleanup afterwards and finds the new address in
  // listen_addrs_.
  util::MutexLock net_lock(&net_->mu);
  {
    util::MutexLock lock(&mu_);
    if (closed_) return util::Error("host closed");
  }
  Multiaddr bound;
  if (port != 0) {
    bound = TcpAddr(ip, port);
    if (net_->listeners.contains(bound)) {
      return util::Errorf("listen %s: address already in use", bound.ToString());
    }
  } else {
    for (uint32_t p = kFirstPort; p <= 65535; ++p) {
      bound = TcpAddr(ip, static_cast<uint16_t>(p));
      if (!net_->listeners.contains(bound)) break;
    }
  }
  net_->listeners[bound] = id_;
  util::MutexLock lock(&mu_);
  listen_addrs_.push_back(bound);
  return util::Ok();
}

// A request on either token, even one made before the call, passes through the callbacks to the
// one token that the clock watches. The callbacks are declared after the source they refer to, so
// they are unregistered before it is destroyed.
bool MemHost::Sleep(util::Nanos d, std::stop_token stop) {
  // Both tokens end the wait: the caller's and the host's.
  std::stop_source either;
  std::stop_callback a(stop, [&] { either.request_stop(); });
  std::stop_callback b(stop_.get_token(), [&] { either.request_stop(); });
  return clock_.SleepFor(d, either.get_token());
}

// Tries the addresses one after another until one succeeds. An existing connection to the peer is
// reused without dialling. If several addresses fail, the error of the last one tried is returned.
util::Result<PeerId> MemHost::Connect(const AddrInfo& info, const DialOptions& opts) {
  {
    util::MutexLock lock(&mu_);
    if (closed_) return util::Error("host closed");
  }
  if (info.id.valid()) {
    if (info.id == id_) return util::Error("dial to self");
    if (IsConnected(info.id)) return info.id;
    peers_.AddAddrs(info.id, info.addrs, PeerStore::kTempAddrTTL);
  }
  std::vector<Multiaddr> addrs = info.addrs;
  // Addresses passed by the caller are used as they are; the peer store is asked only when there
  // are none and the peer is known.
  if (addrs.empty() && info.id.valid()) addrs = peers_.Addrs(info.id);
  if (addrs.empty()) return util::Errorf("no addresses for peer %s", info.id.ToString());
  // One deadline covers the whole list, so an address that hangs uses up the time of those after
  // it.
  const util::MonoTime deadline = Deadline(clock_, opts.timeout);
  std::optional<util::Error> last;
  for (const Multiaddr& a : addrs) {
    // An address that names another peer cannot lead to the wanted one, so it is skipped without a
    // dial.
    if (auto id = a.GetPeerId(); id && info.id.valid() && *id != info.id) continue;
    if (opts.stop.stop_requested()) return util::Error("dial cancelled");
    if (clock_.MonotonicNow() >= deadline) break;
    auto r = DialOne(a, info.id, deadline, opts.stop);
    if (r.ok()) return r;
    last = util::Errorf("dial %s: %w", a.ToString(), r.error());
  }
  if (last) return *last;
  return util::Errorf("dial %s: timed out", info.id.ToString());
}

// Works in two steps under State::mu with the latency wait between them, when no lock is held. The
// first looks up the target and its faults; the second checks again whatever may have changed
// during the wait and then adds both ends of the link.
util::Result<PeerId> MemHost::DialOne(const Multiaddr& addr, const PeerId& expected,
                                      util::MonoTime deadline, std::stop_token stop) {
  const Multiaddr target_addr = addr.WithoutPeerId();
  PeerId want = expected;
  // Without an expected peer the id inside the address is taken, if it has one. If there is none
  // either, whoever listens at the address is accepted.
  if (!want.valid()) {
    if (auto id = addr.GetPeerId()) want = *id;
  }
  PeerId target;
  bool hang = false;
  util::Nanos one_way{0};
  {
    util::MutexLock lock(&net_->mu);
    auto it = net_->listeners.find(target_addr);
    if (it == net_->listeners.end()) return util::Error("connection refused");
    target = it->second;
    if (target == id_) return util::Error("dial to self");
    // Counted before cuts and faults are looked at, so dials that fail for those reasons are
    // included. Dials to an address without a listener and to oneself are not.
    ++net_->attempts[target];
    if (net_->CutLocked(id_, target)) return util::Error("network unreachable");
    if (auto f = net_->faults.find(target); f != net_->faults.end() && f->second.count != 0) {
      if (f->second.count > 0) --f->second.count;
      if (f->second.fault == DialFault::kRefuse) return util::Error("connection refused");
      hang = true;
    }
    one_way = net_->LatencyLocked(id_, target);
  }
  const util::Nanos left = deadline - clock_.MonotonicNow();
  // The exchange needs a round trip. With 300 ms one way and 500 ms left, 600 exceeds 500, so the
  // dial waits out the 500 ms and times out, just like a hanging one.
  if (hang || 2 * one_way > left) {
    if (!Sleep(left, stop)) return util::Error("dial cancelled");
    return util::Error("dial timed out");
  }
  if (one_way > util::Nanos(0) && !Sleep(2 * one_way, stop)) {
    return util::Error("dial cancelled");
  }

  // During the wait the target may have closed, stopped listening or been cut off. From here the
  // lock is held until both ends are added, so neither a partition nor a closing host can slip in
  // between.
  util::MutexLock lock(&net_->mu);
  auto it = net_->hosts.find(target);
  if (it == net_->hosts.end() || !net_->listeners.contains(target_addr)) {
    return util::Error("connection refused");
  }
  if (net_->CutLocked(id_, target)) return util::Error("network unreachable");
  MemHost* remote = it->second;
  if (remote->NumConns() >= remote->options_.max_connections) {
    return util::Error("connection refused");
  }
  if (want.valid() && target != want) {
    return util::Errorf("handshake with %s: %w", target.ToString(), noise::ErrPeerIdMismatch());
  }
  {
    // If Close marks this host after the test, it still has to wait for State::mu and then finds
    // the new link in conns_ and closes it. The scope ends before AddEnd, which locks mu_ again.
    util::MutexLock own(&mu_);
    if (closed_) return util::Error("host closed");
    // A dial that raced ours connected already: share its connection.
    if (conns_.contains(target)) return target;
  }
  auto link = std::make_shared<Link>();
  link->host[0] = this;
  link->host[1] = remote;
  link->latency->store(one_way.count());
  const uint16_t port = net_->next_ephemeral;
  net_->next_ephemeral = port == 65535 ? kFirstEphemeralPort : port + 1;
  const Multiaddr ephemeral = TcpAddr(ip_, port);
  // The two entries mirror each other: the target's address is remote for us and local for the
  // other side, and the ephemeral address the reverse.
  link->info[0] = {next_conn_id_++, target, target_addr, ephemeral, Direction::kOutbound};
  link->info[1] = {remote->next_conn_id_++, id_, ephemeral, target_addr, Direction::kInbound};
  link->opened[0] = clock_.MonotonicNow();
  link->opened[1] = remote->clock_.MonotonicNow();
  // Identify first, so that a connect notification finds the peer store filled.
  LearnPeer(*remote);
  remote->LearnPeer(*this);
  peers_.AddAddr(target, target_addr, PeerStore::kConnectedAddrTTL);
  AddEnd(link, 0);
  remote->AddEnd(link, 1);
  return target;
}

void MemHost::LearnPeer(const MemHost& remote) {
  const PeerId& peer = remote.id();
  peers_.SetPublicKey(peer, remote.identity_.public_key());
  const std::vector<Multiaddr> addrs = remote.ListenAddrs();
  peers_.AddAddrs(peer, addrs, PeerStore::kConnectedAddrTTL);
  if (!remote.options_.agent_version.empty()) {
    peers_.SetMetadata(peer, "AgentVersion", remote.options_.agent_version);
  }
  if (!remote.options_.protocol_version.empty()) {
    peers_.SetMetadata(peer, "ProtocolVersion", remote.options_.protocol_version);
  }
  // Last, as after an identify exchange: the protocols mark a peer as learnt.
  peers_.SetProtocols(peer, remote.Protocols());
}

// The event is queued under the same lock that changes conns_, so events enter the notifier in the
// order the connections changed.
void MemHost::AddEnd(const std::shared_ptr<Link>& link, int side) {
  {
    util::MutexLock lock(&mu_);
    const ConnInfo& info = link->info[side];
    conns_[info.remote_peer].push_back({link, side});
    QueueEventLocked(true, info);
  }
  RequestTrim();
}

// Does nothing if the link is not listed. The link argument must be the caller's own copy, not the
// one inside conns_, because erasing the entry would destroy that one while it is in use here.
void MemHost::RemoveEnd(const std::shared_ptr<Link>& link, int side) {
  const PeerId& peer = link->info[side].remote_peer;
  bool last = false;
  {
    util::MutexLock lock(&mu_);
    auto it = conns_.find(peer);
    if (it == conns_.end()) return;
    auto& list = it->second;
    auto pos =
        std::find_if(list.begin(), list.end(), [&](const ConnEnd& e) { return e.link == link; });
    if (pos == list.end()) return;
    QueueEventLocked(false, link->info[side]);
    list.erase(pos);
    if (list.empty()) {
      conns_.erase(it);
      last = true;
    }
  }
  // With the last connection gone the peer's addresses drop from the connected lifetime to the
  // shorter-lived class for recent peers, and are no longer kept as those of a connected peer.
  if (last) {
    peers_.UpdateAddrs(peer, PeerStore::kConnectedAddrTTL, PeerStore::kRecentlyConnectedAddrTTL);
  }
}

std::vector<std::shared_ptr<Link>> MemHost::Links() const {
  util::MutexLock lock(&mu_);
  std::vector<std::shared_ptr<Link>> out;
  for (const auto& [peer, list] : conns_) {
    for (const auto& e : list) out.push_back(e.link);
  }
  return out;
}

std::shared_ptr<Link> MemHost::PickLink(const PeerId& peer) const {
  std::vector<ConnEnd> list;
  {
    util::MutexLock lock(&mu_);
    auto it = conns_.find(peer);
    if (it == conns_.end()) return nullptr;
    list = it->second;
  }
  // The newest open connection.
  for (auto c = list.rbegin(); c != list.rend(); ++c) {
    // CloseLinkLocked marks a link closed before it takes it out of the hosts' lists, so a listed
    // link may already be closed.
    if (!c->link->is_closed()) return c->link;
  }
  return nullptr;
}

bool MemHost::HasHandler(std::string_view protocol) const {
  util::MutexLock lock(&mu_);
  return handlers_.find(protocol) != handlers_.end();
}

// Copies the handler under the lock and runs it on a task, so the handler may use the host freely.
// NewStream calls this with State::mu held, which is why the handler must not run here directly.
void MemHost::Accept(std::shared_ptr<MemStream> stream) {
  StreamHandler handler;
  {
    util::MutexLock lock(&mu_);
    auto it = handlers_.find(stream->protocol());
    if (!closed_ && it != handlers_.end()) handler = it->second;
  }
  // The handler can vanish between NewStream's HasHandler test and this lookup, as removing one
  // needs only mu_. The opener then sees a reset stream.
  if (!handler) {
    stream->Reset();
    return;
  }
  tasks_.StartTask(
      [handler = std::move(handler), s = std::move(stream)]() mutable { handler(std::move(s)); },
      "p2p-stream");
}

// Opens a stream on the newest open link, connecting first if there is none. The first protocol in
// the caller's order that the remote handles is chosen. Negotiation is not sent as bytes: the
// round trip is waited out and the remote's handlers are looked up directly.
util::Result<std::shared_ptr<Stream>> MemHost::NewStream(const PeerId& peer,
                                                         std::span<const std::string> protocols,
                                                         util::Nanos timeout) {
  if (protocols.empty()) return util::Error("no protocol given");
  const util::MonoTime deadline = Deadline(clock_, timeout);
  auto link = PickLink(peer);
  if (!link) {
    DialOptions opts;
    opts.timeout = timeout;
    auto c = Connect({peer, {}}, opts);
    if (!c.ok()) return util::Errorf("no connection to %s: %w", peer.ToString(), c.error());
    link = PickLink(peer);
    if (!link) return util::Errorf("no connection to %s", peer.ToString());
  }
  const int side = link->host[0] == this ? 0 : 1;
  // Negotiation takes a round trip.
  const util::Nanos one_way(link->latency->load());
  if (one_way > util::Nanos(0)) {
    const util::Nanos left = deadline - clock_.MonotonicNow();
    if (2 * one_way > left) {
      (void)Sleep(left, {});
      return util::Errorf("protocol negotiation with %s: %w", peer.ToString(), ErrDeadline());
    }
    // The empty token does not fire, so only closing this host can cut the wait short.
    if (!Sleep(2 * one_way, {})) return util::Error("host closed");
  }

  std::shared_ptr<MemStream> remote_end;
  std::shared_ptr<MemStream> local_end;
  {
    util::MutexLock lock(&net_->mu);
    // The link may have closed during the wait. Once it is known to be open under State::mu, the
    // pointer to the remote host is valid until the lock is released.
    if (link->is_closed()) {
      return util::Errorf("protocol negotiation with %s: %w", peer.ToString(), ErrConnClosed());
    }
    MemHost* remote = link->host[1 - side];
    const std::string* chosen = nullptr;
    for (const std::string& p : protocols) {
      if (remote->HasHandler(p)) {
        chosen = &p;
        break;
      }
    }
    if (chosen == nullptr) {
      return util::Errorf("protocol negotiation with %s: %w", peer.ToString(),
                          multistream::ErrNoProtocol());
    }
    // Counts the streams this side opened on this link, duplicates included, against the limit of
    // the remote. With a limit of 4 and 4 still open, the fifth is refused as if the remote had
    // reset it.
    if (link->CountStreams(side) >= remote->max_inbound_streams()) {
      return util::Errorf("open stream to %s: %w", peer.ToString(), ErrStreamReset());
    }
    auto pipe = std::make_shared<Pipe>(&net_->clock, link->latency, window_, remote->window(),
                                       net_->JitterLocked());
    std::shared_ptr<MemStream> twin_end;
    if (net_->DuplicateLocked()) {
      pipe->twin = std::make_shared<Pipe>(&net_->clock, link->latency, window_, remote->window(),
                                          net_->JitterLocked());
      // What the handler answers on the duplicate is dropped unread.
      util::MutexLock tlock(&pipe->twin->mu);
      // Makes the handler's writes on the duplicate succeed without being stored. Otherwise they
      // would fill a window that no one empties, and the handler would block.
      pipe->twin->dir[1].reader_closed = true;
      twin_end = std::make_shared<MemStream>(pipe->twin, 1, *chosen, link->info[1 - side],
                                             remote->clock());
    }
    {
      util::MutexLock llock(&link->mu);
      // Listed before the streams are handed out, so closing the link reaches them. The references
      // are weak: the stream ends own the pipe.
      link->streams.emplace_back(pipe, side);
      if (pipe->twin) link->streams.emplace_back(pipe->twin, side);
    }
    // Side 0 of the pipe is ours; each end measures deadlines on its host's clock.
    local_end = std::make_shared<MemStream>(pipe, 0, *chosen, link->info[side], &clock_);
    remote_end =
        std::make_shared<MemStream>(pipe, 1, *chosen, link->info[1 - side], remote->clock());
    remote->Accept(std::move(remote_end));
    if (twin_end) remote->Accept(std::move(twin_end));
  }
  return std::shared_ptr<Stream>(std::move(local_end));
}

void MemHost::SetStreamHandler(std::string protocol, StreamHandler handler) {
  {
    util::MutexLock lock(&mu_);
    handlers_[std::move(protocol)] = std::move(handler);
  }
  // Called after mu_ is released, because PushProtocols takes State::mu, which comes before a
  // host's mutex in the lock order.
  PushProtocols();
}

void MemHost::RemoveStreamHandler(const std::string& protocol) {
  {
    util::MutexLock lock(&mu_);
    handlers_.erase(protocol);
  }
  PushProtocols();
}

// Writes our protocol list straight into the peer stores of connected hosts. Others get it from
// LearnPeer when they connect, which runs under the same network lock and so cannot miss a change.
void MemHost::PushProtocols() {
  util::MutexLock lock(&net_->mu);
  // Read under the network lock, so the last of concurrent changes is what peers keep.
  const std::vector<std::string> protocols = Protocols();
  for (const auto& link : Links()) {
    const int side = link->host[0] == this ? 0 : 1;
    link->host[1 - side]->peers_.SetProtocols(id_, protocols);
  }
}

std::vector<std::string> MemHost::Protocols() const {
  util::MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

bool MemHost::IsConnected(const PeerId& peer) const {
  util::MutexLock lock(&mu_);
  return conns_.contains(peer);
}

std::vector<PeerId> MemHost::ConnectedPeers() const {
  util::MutexLock lock(&mu_);
  std::vector<PeerId> out;
  for (const auto& [peer, list] : conns_) out.push_back(peer);
  return out;
}

std::vector<ConnInfo> MemHost::ConnsToPeer(const PeerId& peer) const {
  util::MutexLock lock(&mu_);
  std::vector<ConnInfo> out;
  auto it = conns_.find(peer);
  if (it == conns_.end()) return out;
  for (const auto& c : it->second) out.push_back(c.link->info[c.side]);
  return out;
}

size_t MemHost::NumStreams(const PeerId& peer) const {
  std::vector<ConnEnd> list;
  {
    util::MutexLock lock(&mu_);
    auto it = conns_.find(peer);
    if (it == conns_.end()) return 0;
    list = it->second;
  }
  size_t n = 0;
  // An argument of -1 counts streams opened by either side.
  for (const auto& c : list) n += c.link->CountStreams(-1);
  return n;
}

void MemHost::ClosePeer(const PeerId& peer) {
  util::MutexLock lock(&net_->mu);
  std::vector<ConnEnd> list;
  {
    util::MutexLock own(&mu_);
    auto it = conns_.find(peer);
    // Copied so that mu_ is free again when the links are closed: RemoveEnd locks it to take each
    // link out of conns_.
    if (it != conns_.end()) list = it->second;
  }
  for (const auto& c : list) net_->CloseLinkLocked(c.link);
}

uint64_t MemHost::Subscribe(NetworkNotifiee notifiee) {
  return notifier_.Subscribe(std::move(notifiee));
}

void MemHost::Unsubscribe(uint64_t handle) { notifier_.Unsubscribe(handle); }

void MemHost::QueueEventLocked(bool connected, const ConnInfo& info) {
  notifier_.Queue(connected, info);
}

void MemHost::RequestTrim() {
  if (!conn_manager_.enabled()) return;
  util::MutexLock lock(&mu_);
  // The flag keeps a request that comes while the loop is busy trimming and not waiting; the
  // notification alone would be lost.
  trim_requested_ = true;
  trim_cv_.notify_all();
}

// Runs a pass on request or after each interval, and ends once the host is closed.
void MemHost::TrimLoop() {
  for (;;) {
    {
      util::UniqueLock lock(&mu_);
      const util::MonoTime until = After(clock_.MonotonicNow(), kTrimInterval);
      while (!closed_ && !trim_requested_ && clock_.MonotonicNow() < until) {
        clock_.WaitOnce(lock.native(), trim_cv_, until);
      }
      if (closed_) return;
      // Cleared before the connections are read, so one added after the snapshot sets it again and
      // gets a pass of its own.
      trim_requested_ = false;
    }
    // Taken after the wait has released mu_, to keep the lock order, and held until the victims
    // are closed.
    util::MutexLock net_lock(&net_->mu);
    std::vector<ConnEnd> all;
    {
      util::MutexLock lock(&mu_);
      for (const auto& [peer, list] : conns_) all.insert(all.end(), list.begin(), list.end());
    }
    std::vector<ConnManager::Conn> conns;
    conns.reserve(all.size());
    for (const ConnEnd& c : all) {
      conns.push_back({c.link->info[c.side].remote_peer, c.link->opened[c.side]});
    }
    // The victims are indices into conns, which was filled in the order of all, so the same index
    // finds the link.
    for (size_t i : conn_manager_.SelectVictims(conns)) net_->CloseLinkLocked(all[i].link);
  }
}

// Marks the host closed, leaves the network, then waits for its tasks. Only the first call does
// the work; a later one returns at once and may do so before the first has finished.
void MemHost::Close() {
  {
    util::MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    trim_cv_.notify_all();
  }
  // Wakes dials and stream openings of this host that are waiting out latency.
  stop_.request_stop();
  {
    util::MutexLock lock(&net_->mu);
    // The entry may belong to another host: when Init fails because the identity is taken, the
    // destructor still comes here and must leave the registered host in place.
    if (auto it = net_->hosts.find(id_); it != net_->hosts.end() && it->second == this) {
      net_->hosts.erase(it);
    }
    for (const Multiaddr& a : ListenAddrs()) net_->listeners.erase(a);
    for (const auto& link : Links()) net_->CloseLinkLocked(link);
  }
  tasks_.RequestStop();
  // Joined with no lock held, since a handler or a trim pass may need State::mu or mu_ to finish.
  // Closing the links beforehand wakes handlers that were blocked on their streams.
  tasks_.Join();
}

}  // namespace

// Closing a link twice is harmless, as the second call stops at the flag. Callers pass a reference
// from a snapshot of their own, because RemoveEnd erases the copies held in conns_.
void MemNetwork::State::CloseLinkLocked(const std::shared_ptr<Link>& link) {
  std::vector<std::shared_ptr<Pipe>> pipes;
  {
    util::MutexLock lock(&link->mu);
    if (link->closed) return;
    link->closed = true;
    for (const auto& [weak, side] : link->streams) {
      if (auto p = weak.lock()) pipes.push_back(std::move(p));
    }
    link->streams.clear();
  }
  for (const auto& p : pipes) {
    util::MutexLock lock(&p->mu);
    // A stream finished in both directions is not marked, so its remaining bytes and its end can
    // still be read. On the others, landed bytes can be read before ErrConnClosed shows.
    if (p->DoneLocked()) continue;
    p->conn_closed = true;
    p->cv.notify_all();
  }
  link->host[0]->RemoveEnd(link, 0);
  link->host[1]->RemoveEnd(link, 1);
}

std::vector<std::shared_ptr<Link>> MemNetwork::State::LinksLocked() const {
  std::vector<std::shared_ptr<Link>> out;
  for (const auto& [id, host] : hosts) {
    for (auto& link : host->Links()) {
      // Both hosts list the link; taking it only from the host that dialled makes it appear once.
      if (link->host[0] == host) out.push_back(std::move(link));
    }
  }
  return out;
}

void MemNetwork::State::UpdateLatencyLocked() {
  for (const auto& link : LinksLocked()) {
    const util::Nanos d = LatencyLocked(link->host[0]->id(), link->host[1]->id());
    link->latency->store(d.count());
  }
}

// ---------------------------------------------------------------------------------------
// MemNetwork

MemNetwork::MemNetwork(util::Clock* clock) : state_(std::make_shared<State>(clock)) {}

MemNetwork::~MemNetwork() = default;

util::Result<std::unique_ptr<Host>> MemNetwork::NewHost(const PrivateKey& identity,
                                                        HostOptions options, size_t stream_window) {
  // Taken out of the options because addresses can be bound only after Init has put the host on
  // the network.
  std::vector<Multiaddr> listen = std::move(options.listen_addrs);
  options.listen_addrs.clear();
  uint32_t n = 0;
  {
    util::MutexLock lock(&state_->mu);
    n = state_->next_host++;
  }
  const std::array<uint8_t, 4> ip = {10, 9, static_cast<uint8_t>(n / 254 % 256),
                                     static_cast<uint8_t>(n % 254 + 1)};
  auto host = std::make_unique<MemHost>(state_, identity, std::move(options), stream_window, ip);
  ZV_RETURN_IF_ERROR(host->Init());
  if (listen.empty()) listen.push_back(TcpAddr(host->ip(), kFirstPort));
  for (const Multiaddr& a : listen) {
    if (auto r = host->Listen(a); !r.ok()) {
      // Takes the host off the network again, together with the addresses bound before the one
      // that failed.
      host->Close();
      return r.error();
    }
  }
  return std::unique_ptr<Host>(std::move(host));
}

util::Result<std::unique_ptr<Host>> MemNetwork::NewHost(HostOptions options) {
  ZV_ASSIGN_OR_RETURN(auto key, PrivateKey::Generate());
  return NewHost(key, std::move(options));
}

// Cuts each pair across the two groups; pairs inside a group stay connected. With {A} and {B, C},
// A loses B and C while B still reaches C. Cuts add to earlier ones, and links across them close
// under the same lock, so no dial gets in between.
void MemNetwork::Partition(const std::vector<PeerId>& a, const std::vector<PeerId>& b) {
  util::MutexLock lock(&state_->mu);
  for (const PeerId& x : a) {
    for (const PeerId& y : b) {
      if (x != y) state_->cuts.insert(State::Ordered(x, y));
    }
  }
  for (const auto& link : state_->LinksLocked()) {
    if (state_->CutLocked(link->host[0]->id(), link->host[1]->id())) {
      state_->CloseLinkLocked(link);
    }
  }
}

// Removes the cuts of all partitions but does not bring back closed links; hosts have to dial
// again.
void MemNetwork::Heal() {
  util::MutexLock lock(&state_->mu);
  state_->cuts.clear();
}

void MemNetwork::FailDials(const PeerId& to, int count, DialFault fault) {
  util::MutexLock lock(&state_->mu);
  // Replaces an earlier fault for the same target, with whatever was left of its count. It applies
  // to dials from any host.
  state_->faults[to] = {count, fault};
}

// A dial that is already hanging is not released: it took its decision before its wait and still
// times out.
void MemNetwork::ClearDialFaults() {
  util::MutexLock lock(&state_->mu);
  state_->faults.clear();
}

void MemNetwork::SetLatency(const PeerId& a, const PeerId& b, util::Nanos one_way) {
  util::MutexLock lock(&state_->mu);
  state_->latency[State::Ordered(a, b)] = std::max(one_way, util::Nanos(0));
  state_->UpdateLatencyLocked();
}

// Affects streams opened from now on, since a pipe keeps the jitter it was created with. Seeding
// restarts the generator, so the same order of stream openings draws the same faults.
void MemNetwork::SetStreamFaults(util::Nanos max_jitter, int duplicate_percent, uint64_t seed) {
  util::MutexLock lock(&state_->mu);
  state_->max_jitter = std::max(max_jitter, util::Nanos(0));
  state_->duplicate_percent = std::clamp(duplicate_percent, 0, 100);
  state_->rng.seed(seed);
}

// Reaches open links too, except those of pairs with a latency of their own.
void MemNetwork::SetDefaultLatency(util::Nanos one_way) {
  util::MutexLock lock(&state_->mu);
  state_->default_latency = std::max(one_way, util::Nanos(0));
  state_->UpdateLatencyLocked();
}

uint64_t MemNetwork::dial_attempts(const PeerId& to) const {
  util::MutexLock lock(&state_->mu);
  auto it = state_->attempts.find(to);
  return it == state_->attempts.end() ? 0 : it->second;
}

}  // namespace zovuduv::p2p
