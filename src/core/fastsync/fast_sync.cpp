/*
 * Fetches a state snapshot and a block database from seed nodes over HTTP and puts them into a
 * data directory. Each of the four operations enters through SingleFlight, which admits one run
 * per directory at a time. Unless the caller names a seed, FindBestSeed queries them in parallel
 * and picks the highest plausible chain. DownloadGzipFile then pulls the body through a
 * TimedStream and an Inflater into a temporary file, which is renamed only once it is complete. A
 * full sync installs the snapshot first and the database second.
 */
#include "core/fastsync/fast_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <stop_token>
#include <system_error>
#include <utility>

#include "config/env.h"
#include "core/block/genesis.h"
#include "core/blockdb/blockdb.h"
#include "core/snapshot/snapshot.h"
#include "core/snapshot/snapshot_store.h"
#include "util/console.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::core {
namespace {

namespace fs = std::filesystem;

// Where a snapshot lands before its parse has been checked, so a rejected download never
// replaces the snapshot already there.
constexpr std::string_view kStagedSuffix = ".download";

// ---- A streamed exchange timed on the caller's clock

// The hand-over between one streamed exchange, which runs on a background task, and the
// reader that times it. Both own it: a read the reader gave up on may still finish into it
// later, and what it delivers is dropped with it.
struct Channel {
  util::Mutex mu;
  // Serves both directions: the reader waits on it for a head, a piece or the end, and the data
  // callback waits on it for the slot to empty.
  std::condition_variable cv;
  // Head() copies this and leaves it set, whereas a piece is taken out of its slot when read.
  std::optional<httpclient::ResponseHead> head ZV_GUARDED_BY(mu);
  std::optional<std::string> piece ZV_GUARDED_BY(mu);   // one slot
  std::optional<util::Result<>> end ZV_GUARDED_BY(mu);  // the exchange's outcome
  // Set by Abandon and not cleared again; from then on both callbacks answer with an error, which
  // tells the client to stop delivering.
  bool abandoned ZV_GUARDED_BY(mu) = false;
  std::stop_source cancel;  // thread-safe itself
};

util::Error Abandoned() { return util::Error("Download abgebrochen"); }

// Lets a reader put its own deadline on each wait of a streamed HTTP exchange. The constructor
// starts the exchange on a background task, and the two sides meet only in the Channel. The
// destructor cancels but does not wait, so the task may outlive this object, though not its share
// of the Channel.
class TimedStream {
 public:
  TimedStream(ruriro::TaskGroup* tasks, std::shared_ptr<httpclient::Client> client,
              util::Clock* clock, httpclient::Request request)
      : clock_(clock), ch_(std::make_shared<Channel>()) {
    // The token must be in place before the request is moved into the task, since this is how
    // Abandon reaches the running exchange.
    request.cancel = ch_->cancel.get_token();
    tasks->StartTask(
        [ch = ch_, client = std::move(client), request = std::move(request)](std::stop_token stop) {
          // Forwards a stop of the whole task group to this one exchange, so that either the group
          // or the reader can cancel it.
          std::stop_callback on_stop(stop, [&ch] { ch->cancel.request_stop(); });
          httpclient::BodySink sink;
          sink.head = [&ch](const httpclient::ResponseHead& h) -> util::Result<> {
            util::MutexLock l(&ch->mu);
            if (ch->abandoned) return Abandoned();
            ch->head = h;
            ch->cv.notify_all();
            return util::Ok();
          };
          sink.data = [&ch](std::string_view p) -> util::Result<> {
            // Holds the producer back until the reader has emptied the slot, so at most one
            // undelivered piece is kept in memory however fast the seed sends.
            util::UniqueLock l(&ch->mu);
            // Waits for the reader, not for time: the reader's own limits end this.
            ch->cv.wait(l.native(), [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
              return !ch->piece.has_value() || ch->abandoned;
            });
            if (ch->abandoned) return Abandoned();
            // Copied because the view does not own its bytes and the reader uses them after this
            // callback has returned.
            ch->piece = std::string(p);
            ch->cv.notify_all();
            return util::Ok();
          };
          util::Result<httpclient::Response> r = client->Stream(request, sink);
          util::MutexLock l(&ch->mu);
          // Only success or the error is kept, as head and body have already gone through the
          // callbacks. A last piece may still sit in the slot at this point.
          ch->end = r.ok() ? util::Result<>(util::Ok()) : util::Result<>(r.error());
          ch->cv.notify_all();
        },
        "fastsync-read");
  }
  ~TimedStream() { Abandon(); }
  TimedStream(const TimedStream&) = delete;
  TimedStream& operator=(const TimedStream&) = delete;

  // Closes the exchange; a pending read ends with it.
  void Abandon() {
    {
      util::MutexLock l(&ch_->mu);
      ch_->abandoned = true;
      // Empties the slot as well, so a producer waiting for room wakes up, sees the flag and gives
      // up.
      ch_->piece.reset();
      ch_->cv.notify_all();
    }
    // Called after the lock is released because request_stop runs registered stop callbacks on
    // this very thread. A second Abandon, such as the destructor's after an explicit one, changes
    // nothing.
    ch_->cancel.request_stop();
  }

  // The answer's head, the exchange's error, or the time-out at `deadline`.
  util::Result<httpclient::ResponseHead> Head(util::MonoTime deadline) {
    util::UniqueLock l(&ch_->mu);
    clock_->WaitUntil(l.native(), ch_->cv, deadline, [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
      return ch_->head.has_value() || ch_->end.has_value();
    });
    // The head is looked at before the outcome, so an exchange that failed after answering still
    // yields its head here; the failure then comes out of Next.
    if (ch_->head) return *ch_->head;
    if (ch_->end && !ch_->end->ok()) return ch_->end->error();
    // The exchange ended without an error but never delivered a head.
    if (ch_->end) return util::Error("keine Antwort");
    return util::Error(httpclient::ErrTimeout().message(), httpclient::ErrTimeout());
  }

  // The next piece of the body; none at its end; `on_timeout` when nothing came by
  // `deadline`.
  util::Result<std::optional<std::string>> Next(util::MonoTime deadline,
                                                const util::Error& on_timeout) {
    util::UniqueLock l(&ch_->mu);
    clock_->WaitUntil(l.native(), ch_->cv, deadline, [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
      return ch_->piece.has_value() || ch_->end.has_value();
    });
    // The piece goes before the outcome: the exchange can finish while its last piece still waits
    // in the slot, and checking the end first would lose those bytes.
    if (ch_->piece) {
      std::optional<std::string> out = std::move(ch_->piece);
      // Moving from an optional leaves it engaged, so without the reset the slot would still count
      // as full and the producer would not continue.
      ch_->piece.reset();
      ch_->cv.notify_all();
      return out;
    }
    if (ch_->end) {
      if (!ch_->end->ok()) return ch_->end->error();
      // An empty optional marks the regular end of the body, as opposed to an error or an empty
      // piece.
      return std::optional<std::string>();
    }
    return on_timeout;
  }

 private:
  util::Clock* const clock_;
  std::shared_ptr<Channel> ch_;
};

// ---- gzip (RFC 1952) over pieces of input, one bounded piece of output at a time

class Inflater {
 public:
  Inflater() {
    // MAX_WBITS is 15, and adding 16 gives 31, which makes zlib accept only the gzip wrapper and
    // check its trailing checksum and length.
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
    if (ok_) inflateGetHeader(&zs_, &header_);
  }
  ~Inflater() {
    // inflateEnd may only follow a successful init, hence the flag.
    if (ok_) inflateEnd(&zs_);
  }
  // zlib keeps a pointer to header_, its internal state refers back to zs_, and zs_ points into
  // in_ and out_, so the object must stay where it was built.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool usable() const { return ok_; }
  // zlib leaves done at 0 while the header is still being read and can set it to -1 when there is
  // no gzip header, so only 1 counts.
  bool header_done() const { return header_.done == 1; }
  // The last member ended exactly at the end of the input given so far.
  bool complete() const { return member_end_ && zs_.avail_in == 0; }
  // Whether bytes have been given at all (an empty body is EOF, a cut header unexpected EOF).
  bool started() const { return started_; }
  // Whether Step has more to do before the next piece is needed.
  bool pending() const { return zs_.avail_in > 0 || out_full_; }

  // Replaces the current input, so it may only be called once the previous piece is used up;
  // unread bytes of that piece would be dropped.
  void Give(std::string piece) {
    started_ = started_ || !piece.empty();
    in_ = std::move(piece);
    // Taken after the move, because moving a string can change where its bytes lie.
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(in_.size());
  }

  // Inflates into at most kDownloadPiece bytes, valid until the next call. A member that
  // ends is followed only by another member (Go's multistream reading).
  util::Result<std::string_view> Step() {
    if (member_end_ && zs_.avail_in > 0) {
      // Input remains after a finished member, so a new member must start here. The reset keeps
      // next_in and avail_in, which already point at its first byte, but forgets the header
      // registration, so inflateGetHeader has to be called again.
      inflateReset(&zs_);
      header_ = gz_header{};
      inflateGetHeader(&zs_, &header_);
      // Makes complete() false again: a body that stops inside its second member counts as cut,
      // even though the first one was whole.
      member_end_ = false;
    }
    if (member_end_) return std::string_view();
    out_.resize(kDownloadPiece);
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    // The buffer has its full size before each call, so what is left in avail_out tells how much
    // was produced.
    const size_t produced = out_.size() - zs_.avail_out;
    out_full_ = zs_.avail_out == 0;
    if (rc == Z_STREAM_END) {
      member_end_ = true;
    } else if (rc == Z_BUF_ERROR) {
      out_full_ = false;  // nothing more without input
    } else if (rc != Z_OK) {
      // Also covers stray bytes behind a finished member: they are read as the header of a next
      // member and fail there. With the header done, the fault lies in the compressed data or the
      // trailer, and zlib's own message is used.
      if (!header_done()) return util::Error("gzip: invalid header");
      return util::Error(util::Format("gzip: %s", zs_.msg != nullptr ? zs_.msg : "corrupt input"));
    }
    return std::string_view(out_.data(), produced);
  }

 private:
  z_stream zs_{};
  gz_header header_{};
  bool ok_ = false;
  bool started_ = false;
  bool member_end_ = false;
  bool out_full_ = false;
  std::string in_;
  std::string out_;
};

// A file descriptor closed on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over to the caller; the destructor then sees -1 and does not close it a
  // second time.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

util::Error SysError(int err) { return util::Error(util::ErrnoText(err)); }

// write may take only part of the data, so the loop goes on with the rest: of 10 bytes with 4
// accepted, the next call gets the remaining 6.
util::Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno and would otherwise loop forever, so it is reported as an I/O
    // error.
    if (n <= 0) return SysError(n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return util::Ok();
}

// X-Uncompressed-Size as a decimal count; 0 (not announced) when absent or unreadable.
uint64_t AnnouncedSize(const httpclient::ResponseHead& head) {
  std::string text;
  const std::string want = "x-uncompressed-size";
  for (const auto& [k, v] : head.headers) {
    // Header names are case-insensitive in HTTP; the first match wins.
    if (util::AsciiLower(k) == want) {
      text = v;
      break;
    }
  }
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number that fits 64 bits. "1200" gives 1200, while "12a", "-5", an
  // empty value or an overflow gives 0, and the download then falls back to the caller's limit.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return n;
}

// Gives the directory to sync after a rename; a bare file name such as "blocks.db" has an empty
// parent, which stands for the current directory.
std::string Parent(const std::string& path) {
  const std::string p = fs::path(path).parent_path().string();
  return p.empty() ? std::string(".") : p;
}

void RemoveFile(const std::string& path) {
  // The error_code overload does not throw on a filesystem error, and the result is dropped
  // because removal is only tidying up on paths that have already failed.
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// ---- Small pieces

util::Result<FastSyncInfo> ParseFastSyncInfo(std::string_view body) {
  // The first field that fails to read ends the parse with its error. The seed's own address is
  // not part of the body; QuerySeedInfo fills in base afterwards.
  ZV_ASSIGN_OR_RETURN(boost::json::object o, util::json::ParseObject(body));
  FastSyncInfo info;
  ZV_RETURN_IF_ERROR(util::json::GetBool(o, "available", &info.available));
  ZV_RETURN_IF_ERROR(util::json::GetUint64(o, "height", &info.height));
  ZV_RETURN_IF_ERROR(util::json::GetString(o, "block_hash", &info.block_hash));
  ZV_RETURN_IF_ERROR(util::json::GetTime(o, "created_at", &info.created_at));
  ZV_RETURN_IF_ERROR(util::json::GetUint64(o, "chain_height", &info.chain_height));
  ZV_RETURN_IF_ERROR(util::json::GetInt64(o, "snapshot_size", &info.snapshot_size));
  ZV_RETURN_IF_ERROR(util::json::GetInt64(o, "blocks_db_size", &info.blocks_db_size));
  return info;
}

std::string FormatBytes(int64_t bytes) {
  constexpr int64_t kUnit = 1024;
  if (bytes < kUnit) return util::Format("%d B", bytes);
  int64_t div = kUnit;
  int exp = 0;
  // Each round moves up one unit. 1536 gives n = 1, so the loop is skipped and the result is "1.5
  // KB"; 5242880 gives 5120 and then 5, so one round leads to "5.0 MB". The largest int64 needs
  // five rounds and ends at 'E', the last letter of the table.
  for (int64_t n = bytes / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return util::Format("%.1f %cB", static_cast<double>(bytes) / static_cast<double>(div),
                      static_cast<int64_t>("KMGTPE"[exp]));
}

uint64_t PlausibleChainHeightCeiling(int64_t unix_now, int64_t genesis_timestamp) {
  // A clock that stands before genesis counts as no time elapsed, which gives a ceiling of 1 and
  // not a huge number from converting a negative value to unsigned.
  const int64_t elapsed = std::max<int64_t>(0, unix_now - genesis_timestamp);
  return static_cast<uint64_t>(elapsed / kMinBlockSpacingSeconds) + 1;
}

// ---- The object

struct FastSync::Flight {
  // Names the kind of run; only waiters with the same op may take over its outcome.
  std::string op;
  // Set together with outcome under flights_mu_, so a waiter that sees it true can read the
  // outcome.
  bool done = false;
  Outcome outcome;
};

namespace {

std::shared_ptr<httpclient::Client> DefaultClient() {
  util::Result<std::unique_ptr<httpclient::Client>> c = httpclient::NewClient();
  // Null is a valid state for client_: QuerySeedInfo and DownloadGzipFile check for it and report
  // an error.
  if (!c.ok()) return nullptr;
  return std::shared_ptr<httpclient::Client>(std::move(*c));
}

}  // namespace

FastSync::FastSync(FastSyncOptions options)
    : clock_(options.clock != nullptr ? options.clock : &util::GetClock()),
      options_(std::move(options)),
      client_(options_.client != nullptr ? options_.client : DefaultClient()),
      tasks_(clock_) {}

FastSync::~FastSync() {
  // The stop request reaches the exchanges through their stop callbacks. The join must come before
  // any member goes away, since seed queries hold a plain pointer to this object.
  tasks_.RequestStop();
  tasks_.Join();
}

std::vector<std::string> FastSync::BuildSeedURLs() const {
  return options_.seed_bases ? options_.seed_bases() : config::SeedHTTPBases();
}

util::Result<FastSyncInfo> FastSync::QuerySeedInfo(const std::string& base) {
  if (client_ == nullptr) {
    return util::Errorf("verbindung fehlgeschlagen: %w", util::Error("kein HTTP-Client"));
  }
  httpclient::Request req;
  req.url = base + "/api/snapshot/info";
  req.timeout = kSeedInfoTimeout;
  req.max_body = kMaxSeedInfoBytes;
  // One deadline for head and body together, so a seed that trickles its answer cannot stretch the
  // query piece by piece.
  const util::MonoTime deadline = clock_->MonotonicNow() + kSeedInfoTimeout;
  const util::Error timeout(httpclient::ErrTimeout().message(), httpclient::ErrTimeout());
  TimedStream stream(&tasks_, client_, clock_, std::move(req));
  util::Result<httpclient::ResponseHead> head = stream.Head(deadline);
  if (!head.ok()) return util::Errorf("verbindung fehlgeschlagen: %w", head.error());
  if (head->status != 200) return util::Errorf("status %d", head->status);
  std::string body;
  for (;;) {
    util::Result<std::optional<std::string>> piece = stream.Next(deadline, timeout);
    if (!piece.ok()) return util::Errorf("verbindung fehlgeschlagen: %w", piece.error());
    if (!piece->has_value()) break;
    body += **piece;
  }
  util::Result<FastSyncInfo> info = ParseFastSyncInfo(body);
  if (!info.ok()) return util::Errorf("json decode fehlgeschlagen: %w", info.error());
  // Taken from the caller and not from the answer, so a seed cannot send later downloads to
  // another address.
  info->base = base;
  return info;
}

std::optional<FastSyncInfo> FastSync::FindBestSeed(const std::vector<std::string>& bases) {
  struct Results {
    util::Mutex mu;
    std::condition_variable cv;
    std::vector<util::Result<FastSyncInfo>> got ZV_GUARDED_BY(mu);  // in arrival order
    size_t finished ZV_GUARDED_BY(mu) = 0;                          // tasks done with `got`
  };
  // Shared with the tasks, each of which keeps it alive until it has finished notifying.
  auto results = std::make_shared<Results>();
  for (const std::string& base : bases) {
    tasks_.StartTask(
        [this, results, base] {
          // Runs without the lock, so the queries overlap and the total wait is about that of the
          // slowest seed, not the sum of all.
          util::Result<FastSyncInfo> r = QuerySeedInfo(base);
          {
            util::MutexLock l(&results->mu);
            results->got.push_back(std::move(r));
          }
          // Called with no lock held and before the task is counted as finished, so FindBestSeed
          // does not return while a hook is still running.
          if (options_.on_seed_answer) options_.on_seed_answer(base);
          util::MutexLock l(&results->mu);
          ++results->finished;
          results->cv.notify_all();
        },
        "fastsync-seed-info");
  }
  std::vector<util::Result<FastSyncInfo>> got;
  {
    util::UniqueLock l(&results->mu);
    // Every query ends by its own 10-s limit on the clock.
    results->cv.wait(l.native(), [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
      return results->finished == bases.size();
    });
    got = std::move(results->got);
  }
  const int64_t genesis =
      options_.genesis_timestamp ? options_.genesis_timestamp() : GenesisTimestamp();
  const uint64_t ceiling = PlausibleChainHeightCeiling(clock_->UnixSeconds(), genesis);
  std::optional<FastSyncInfo> best;
  for (util::Result<FastSyncInfo>& r : got) {
    if (!r.ok() || !r->available) continue;
    if (r->chain_height > ceiling) {
      // No chain can be that high yet: a seed claiming it is lying, whatever it serves.
      util::ConsolePrintf(
          "[FastSync] Seed %s uebergangen: Chain-Hoehe %d unmoeglich (hoechstens %d)\n", r->base,
          r->chain_height, ceiling);
      continue;
    }
    // The strict comparison keeps the earlier entry on a tie, and entries stand in arrival order,
    // so among equal heights the seed that answered first wins.
    if (!best || r->chain_height > best->chain_height) best = std::move(*r);
  }
  return best;
}

// Streams a gzip body into dest + ".tmp", then syncs, checks and renames it, so dest changes only
// on full success. max_bytes limits the unpacked data, and check, if given, sees the finished
// temporary file before the rename.
util::Result<> FastSync::DownloadGzipFile(const std::string& url, const std::string& dest,
                                          uint64_t max_bytes, const FileCheck& check) {
  if (client_ == nullptr) {
    return util::Errorf("HTTP-Request fehlgeschlagen: %w", util::Error("kein HTTP-Client"));
  }
  httpclient::Request req;
  req.url = url;
  req.timeout = kDownloadTimeout;
  // The compressed body of data within the limit is at most a little larger than the data.
  req.max_body = static_cast<size_t>(max_bytes + max_bytes / 64 + (uint64_t{1} << 20));
  const util::MonoTime overall = clock_->MonotonicNow() + kDownloadTimeout;
  TimedStream stream(&tasks_, client_, clock_, std::move(req));
  util::Result<httpclient::ResponseHead> head = stream.Head(overall);
  if (!head.ok()) return util::Errorf("HTTP-Request fehlgeschlagen: %w", head.error());
  if (options_.on_download_head) options_.on_download_head(url);
  if (head->status != 200) return util::Errorf("HTTP Status %d", head->status);
  const uint64_t announced = AnnouncedSize(*head);
  if (announced > max_bytes) {
    return util::Errorf("lesen fehlgeschlagen: %w",
                        util::Errorf("angekuendigte Groesse %d ueber der Grenze von %d Bytes",
                                     announced, max_bytes));
  }
  // An announced size becomes the limit itself, so a body that unpacks to more is stopped at the
  // first excess piece and not only at max_bytes.
  const uint64_t limit = announced > 0 ? announced : max_bytes;

  const util::Error idle_timeout =
      util::Errorf("idle timeout: keine Daten seit %v", kDownloadIdleTimeout);
  const util::Error whole_timeout(httpclient::ErrTimeout().message(), httpclient::ErrTimeout());
  // Each read may wait the idle time-out, and all of them together the whole time limit.
  auto next = [&]() -> util::Result<std::optional<std::string>> {
    const util::MonoTime idle = clock_->MonotonicNow() + kDownloadIdleTimeout;
    // Whichever deadline comes first also decides the error text: near the end of the overall time
    // a stall is reported as the whole time-out and not as an idle one.
    return idle < overall ? stream.Next(idle, idle_timeout) : stream.Next(overall, whole_timeout);
  };

  Inflater gz;
  if (!gz.usable()) {
    return util::Errorf("gzip Reader fehlgeschlagen: %w", util::Error("zlib init"));
  }
  // Up to the end of the gzip header nothing is written; what inflates with it waits here.
  std::string early;
  // Opening the file waits for a valid gzip header, so a body that is not gzip at all, or an empty
  // one, never touches the disk.
  while (!gz.header_done()) {
    if (!gz.pending()) {
      util::Result<std::optional<std::string>> piece = next();
      if (!piece.ok()) return util::Errorf("gzip Reader fehlgeschlagen: %w", piece.error());
      if (!piece->has_value()) {
        return util::Errorf("gzip Reader fehlgeschlagen: %w",
                            util::Error(gz.started() ? "unexpected EOF" : "EOF"));
      }
      gz.Give(std::move(**piece));
      continue;
    }
    util::Result<std::string_view> out = gz.Step();
    if (!out.ok()) return util::Errorf("gzip Reader fehlgeschlagen: %w", out.error());
    // Assigning is enough, as nothing is inflated before the header is done: only the step that
    // completes the header can yield data, and the loop ends after it. The copy is needed because
    // the view lasts only until the next Step.
    early.assign(*out);
  }

  // The name is fixed, so two downloads to the same dest would write into one file; for the four
  // operations SingleFlight keeps them apart. A leftover from an earlier run is truncated.
  const std::string tmp = dest + ".tmp";
  Fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, util::kPrivateFileMode));
  if (fd.get() < 0) return util::Errorf("Datei erstellen fehlgeschlagen: %w", SysError(errno));
  // Whatever fails from here on leaves no file behind.
  bool keep = false;
  // Declared after tmp and keep, so it is destroyed before the two things it refers to.
  struct Cleanup {
    const std::string& path;
    const bool& keep;
    ~Cleanup() {
      if (!keep) RemoveFile(path);
    }
  } cleanup{tmp, keep};

  uint64_t written = 0;
  std::optional<util::MonoTime> last_progress;
  auto write = [&](std::string_view data) -> util::Result<> {
    if (data.empty()) return util::Ok();
    // Checked before writing, so the file never grows past the limit: with a limit of 100 and 90
    // written, a 20-byte piece fails and none of it is stored.
    if (written + data.size() > limit) {
      return util::Errorf("lesen fehlgeschlagen: %w",
                          util::Errorf("entpackte Daten ueber %d Bytes", limit));
    }
    if (util::Result<> w = WriteAll(fd.get(), data); !w.ok()) {
      return util::Errorf("schreiben fehlgeschlagen: %w", w.error());
    }
    written += data.size();
    const util::MonoTime now = clock_->MonotonicNow();
    // With no previous report the first piece prints at once; after that a line appears only when
    // the interval has passed.
    if (!last_progress || now - *last_progress > kDownloadProgressInterval) {
      last_progress = now;
      if (announced < 1) {
        util::ConsolePrintf("[FastSync] Download-Progress: %s\n",
                            FormatBytes(static_cast<int64_t>(written)));
      } else {
        util::ConsolePrintf("[FastSync] Download-Progress: %s / %s (%.1f%%)\n",
                            FormatBytes(static_cast<int64_t>(written)),
                            FormatBytes(static_cast<int64_t>(announced)),
                            static_cast<double>(written) * 100.0 / static_cast<double>(announced));
      }
    }
    return util::Ok();
  };

  ZV_RETURN_IF_ERROR(write(early));
  for (;;) {
    if (gz.pending()) {
      util::Result<std::string_view> out = gz.Step();
      if (!out.ok()) return util::Errorf("lesen fehlgeschlagen: %w", out.error());
      ZV_RETURN_IF_ERROR(write(*out));
      continue;
    }
    util::Result<std::optional<std::string>> piece = next();
    if (!piece.ok()) return util::Errorf("lesen fehlgeschlagen: %w", piece.error());
    if (!piece->has_value()) break;
    gz.Give(std::move(**piece));
  }
  // The HTTP body can end cleanly in the middle of a gzip member. Only a finished member with no
  // input left over counts as whole.
  if (!gz.complete()) {
    return util::Errorf("lesen fehlgeschlagen: %w", util::Error("unexpected EOF"));
  }
  // The seed announces the exact size: less is a cut copy.
  if (announced > 0 && written != announced) {
    return util::Errorf("lesen fehlgeschlagen: %w",
                        util::Errorf("%d von %d angekuendigten Bytes", written, announced));
  }
  stream.Abandon();  // the body is read to its end; nothing more is taken from it

  // The data must be on disk before the rename, or a crash could leave dest pointing at a file
  // with missing contents.
  if (::fsync(fd.get()) != 0) return util::Errorf("schreiben fehlgeschlagen: %w", SysError(errno));
  // Closed by hand because close can still report a write error, which the destructor would
  // ignore. Release comes first so the descriptor is not closed twice.
  if (::close(fd.Release()) != 0) {
    return util::Errorf("schreiben fehlgeschlagen: %w", SysError(errno));
  }
  if (check) {
    // Runs on the closed temporary file; a refusal returns here, Cleanup deletes the file, and
    // dest keeps its old content.
    if (util::Result<> c = check(tmp); !c.ok()) {
      return util::Errorf("pruefung fehlgeschlagen: %w", c.error());
    }
  }
  if (options_.fault) {
    if (util::Result<> f = options_.fault("before-rename"); !f.ok()) {
      return util::Errorf("umbenennen fehlgeschlagen: %w", f.error());
    }
  }
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (ec) return util::Errorf("umbenennen fehlgeschlagen: %w", util::Error(ec.message()));
  // Set only after the rename. Before that, each return, including one after a failed rename,
  // removes the temporary file.
  keep = true;
  (void)util::SyncDir(Parent(dest));
  return util::Ok();
}

// ---- The four operations

FastSync::Outcome FastSync::SingleFlight(const std::string& dir, const std::string& op,
                                         const std::function<Outcome()>& run) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  fs::path normal = (ec ? fs::path(dir) : abs).lexically_normal();
  // Makes spellings of one directory share a key: "/data/x/" and "/data/./x" both become
  // "/data/x". The root has no relative path and is left as it is.
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  const std::string key = normal.string();
  std::shared_ptr<Flight> mine;
  {
    util::UniqueLock l(&flights_mu_);
    // Looks again after each wait, because another waiter may have registered a new flight for the
    // directory before this one got the lock back.
    for (;;) {
      auto it = flights_.find(key);
      if (it == flights_.end()) break;
      // Holding a share keeps the flight and its outcome readable after its runner has erased it
      // from the map.
      std::shared_ptr<Flight> running = it->second;
      ++waiters_;
      flights_cv_.wait(l.native(), [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return running->done; });
      --waiters_;
      if (running->op == op) return running->outcome;
    }
    mine = std::make_shared<Flight>();
    mine->op = op;
    flights_[key] = mine;
  }
  // Runs without the lock, so other directories go ahead and later callers for this one can queue
  // up.
  const Outcome out = run();
  {
    util::MutexLock l(&flights_mu_);
    mine->outcome = out;
    mine->done = true;
    // Erased in the same locked step that marks it done, so a new caller starts a fresh run and
    // does not receive an old outcome.
    flights_.erase(key);
    flights_cv_.notify_all();
  }
  return out;
}

int FastSync::waiters() const {
  util::MutexLock l(&flights_mu_);
  return waiters_;
}

bool FastSync::FastSyncFromSeeds(const std::string& dir) {
  if (dir.empty()) return false;
  // "full" and "turbo" are different ops although both run FullSync: one waits for the other to
  // end and then syncs itself.
  return SingleFlight(dir, "full", [&] { return FullSync(dir, false); }).ok;
}

std::pair<std::string, bool> FastSync::RuntimeTurboSync(const std::string& dir) {
  if (dir.empty()) return {std::string(), false};
  const Outcome out = SingleFlight(dir, "turbo", [&] { return FullSync(dir, true); });
  return {out.ok ? out.base : std::string(), out.ok};
}

bool FastSync::DownloadStateSnapshotFromSeed(const std::string& dir) {
  if (dir.empty()) return false;
  return SingleFlight(
             dir, "snapshot",
             [&]() -> Outcome {
               const std::vector<std::string> bases = BuildSeedURLs();
               if (bases.empty()) return {};
               const std::optional<FastSyncInfo> best = FindBestSeed(bases);
               if (!best) {
                 util::ConsoleWrite(
                     "[FastSync] DownloadStateSnapshot: Kein erreichbarer Seed-Node\n");
                 return {};
               }
               if (!util::MakeDirs(dir).ok()) return {};
               return {SnapshotOnly(best->base, best->chain_height, true, dir), best->base};
             })
      .ok;
}

bool FastSync::DownloadStateSnapshotFromURL(const std::string& base, const std::string& dir) {
  if (base.empty() || dir.empty()) return false;
  // The base is part of the op, so calls naming different seeds do not share an outcome; only
  // calls for the same seed are merged.
  return SingleFlight(dir, "snapshot-url " + base,
                      [&]() -> Outcome {
                        if (!util::MakeDirs(dir).ok()) return {};
                        return {SnapshotOnly(base, 0, false, dir), base};
                      })
      .ok;
}

bool FastSync::SnapshotOnly(const std::string& base, uint64_t shown_height, bool show_height,
                            const std::string& dir) {
  if (show_height) {
    util::ConsolePrintf("[FastSync] Lade State-Snapshot von %s (Height %d)...\n", base,
                        shown_height);
  } else {
    util::ConsolePrintf("[FastSync] Lade State-Snapshot von %s...\n", base);
  }
  const std::string dest = (fs::path(dir) / std::string(kSnapshotFileName)).string();
  // The download goes through two names: DownloadGzipFile writes the staged path plus ".tmp" and
  // renames it to the staged path, and only a parsed snapshot of the right version is renamed to
  // dest.
  const std::string staged = dest + std::string(kStagedSuffix);
  if (util::Result<> r =
          DownloadGzipFile(base + "/api/snapshot/state", staged, options_.max_snapshot_bytes);
      !r.ok()) {
    util::ConsolePrintf("[FastSync] Snapshot-Download fehlgeschlagen: %v\n", r.error());
    return false;
  }
  util::Result<std::string> text = util::ReadFile(staged);
  if (!text.ok()) {
    RemoveFile(staged);
    return false;
  }
  util::Result<StateSnapshot> snap = ParseStateSnapshot(*text);
  if (!snap.ok()) {
    util::ConsolePrintf("[FastSync] Heruntergeladener Snapshot ungültig: %v — wird ignoriert\n",
                        snap.error());
    RemoveFile(staged);
    return false;
  }
  if (snap->protocol_version != kSnapshotProtocolVersion) {
    util::ConsolePrintf(
        "[FastSync] Snapshot ProtocolVersion %d != erwartet %d — ignoriert (Full-Rebuild)\n",
        snap->protocol_version, kSnapshotProtocolVersion);
    // Here a version mismatch is a failure and the snapshot already at dest stays, whereas
    // FullSync deletes that one and goes on to the blocks.
    RemoveFile(staged);
    return false;
  }
  std::error_code ec;
  fs::rename(staged, dest, ec);
  if (ec) {
    RemoveFile(staged);
    return false;
  }
  (void)util::SyncDir(dir);
  util::ConsolePrintf("[FastSync] State-Snapshot OK — Height %d, %d Balances\n", snap->height,
                      snap->ledger.balances.size());
  return true;
}

// Installs the snapshot, then the block database. The turbo flag changes only the log output, not
// the steps. An empty Outcome means failure, and a successful one names the seed used.
FastSync::Outcome FastSync::FullSync(const std::string& dir, bool turbo) {
  const std::string_view tag = turbo ? "[TurboSync]" : "[FastSync]";
  const std::vector<std::string> bases = BuildSeedURLs();
  if (bases.empty()) {
    if (!turbo) util::ConsoleWrite("[FastSync] Keine Seed-URLs konfiguriert\n");
    return {};
  }
  if (!turbo) {
    util::ConsolePrintf("[FastSync] Starte Fast Sync — %d Seed-Nodes verfuegbar\n", bases.size());
  }
  const std::optional<FastSyncInfo> best = FindBestSeed(bases);
  if (!best) {
    util::ConsolePrintf("%s Kein Seed-Node mit Snapshot erreichbar\n", tag);
    return {};
  }
  const std::string& base = best->base;
  if (turbo) {
    util::ConsolePrintf("[TurboSync] Runtime Turbo Sync gestartet — Seed: %s (Chain: %d, DB: %s)\n",
                        base, best->chain_height, FormatBytes(best->blocks_db_size));
  } else {
    util::ConsolePrintf("[FastSync] Bester Seed: %s (Chain-Hoehe: %d, Snapshot bei %d, DB: %s)\n",
                        base, best->chain_height, best->height, FormatBytes(best->blocks_db_size));
  }
  if (util::Result<> made = util::MakeDirs(dir); !made.ok()) {
    if (!turbo) {
      util::ConsolePrintf("[FastSync] Verzeichnis erstellen fehlgeschlagen: %v\n", made.error());
    }
    return {};
  }

  util::ConsoleWrite(turbo ? "[TurboSync] Lade State-Snapshot...\n"
                           : "[FastSync] Lade State-Snapshot herunter...\n");
  const std::string snapshot = (fs::path(dir) / std::string(kSnapshotFileName)).string();
  const std::string staged = snapshot + std::string(kStagedSuffix);
  if (util::Result<> r =
          DownloadGzipFile(base + "/api/snapshot/state", staged, options_.max_snapshot_bytes);
      !r.ok()) {
    util::ConsolePrintf("%s Snapshot-Download fehlgeschlagen: %v\n", tag, r.error());
    return {};
  }
  util::Result<std::string> text = util::ReadFile(staged);
  if (!text.ok()) {
    if (!turbo) util::ConsolePrintf("[FastSync] Snapshot lesen fehlgeschlagen: %v\n", text.error());
    RemoveFile(staged);
    return {};
  }
  {
    // Scoped: the parsed state is not needed during the database download.
    util::Result<StateSnapshot> snap = ParseStateSnapshot(*text);
    // Frees the raw text as soon as it is parsed, so it is not held in memory next to the parsed
    // state.
    text = std::string();
    if (!snap.ok()) {
      util::ConsolePrintf("%s Snapshot ungueltig: %v\n", tag, snap.error());
      RemoveFile(staged);
      return {};
    }
    if (snap->protocol_version != kSnapshotProtocolVersion) {
      util::ConsolePrintf(
          "%s Snapshot ProtocolVersion %d != erwartet %d — ignoriert (Full-Rebuild)\n", tag,
          snap->protocol_version, kSnapshotProtocolVersion);
      // The state is rebuilt from the blocks; no older snapshot may stand in for it.
      RemoveFile(staged);
      RemoveFile(snapshot);
    } else {
      std::error_code ec;
      fs::rename(staged, snapshot, ec);
      if (ec) {
        util::ConsolePrintf(
            "%s Snapshot-Download fehlgeschlagen: %v\n", tag,
            util::Errorf("umbenennen fehlgeschlagen: %w", util::Error(ec.message())));
        RemoveFile(staged);
        return {};
      }
      (void)util::SyncDir(dir);
      if (turbo) {
        util::ConsolePrintf("[TurboSync] Snapshot OK — Height %d, %d Balances\n", snap->height,
                            snap->ledger.balances.size());
      } else {
        util::ConsolePrintf("[FastSync] Snapshot OK — Height %d, %d Balances, %d Miner-Stats\n",
                            snap->height, snap->ledger.balances.size(),
                            snap->chain.miner_stats.size());
      }
    }
  }

  if (turbo) {
    util::ConsolePrintf("[TurboSync] Lade blocks.db (%s)...\n", FormatBytes(best->blocks_db_size));
  } else {
    util::ConsolePrintf("[FastSync] Lade blocks.db herunter (%s unkomprimiert)...\n",
                        FormatBytes(best->blocks_db_size));
  }
  const std::string db = (fs::path(dir) / "blocks.db").string();
  // The measured time includes the database check and the rename, since both happen inside
  // DownloadGzipFile.
  const util::MonoTime started = clock_->MonotonicNow();
  // The seed said how large its database is; more than that (and its growth since) is not
  // its database, and nothing may take the disk's last free bytes.
  const uint64_t announced = static_cast<uint64_t>(std::max<int64_t>(best->blocks_db_size, 0));
  uint64_t cap =
      std::min(options_.max_blocks_db_bytes, announced + announced / 8 + kBlockDBGrowthMargin);
  {
    std::error_code ec;
    const fs::space_info space = fs::space(dir, ec);
    // A failed space query counts as no free space. The reserve is compared before it is
    // subtracted, as the unsigned difference would otherwise wrap around.
    const uint64_t usable = ec || space.available < kDiskReserveBytes
                                ? 0
                                : static_cast<uint64_t>(space.available) - kDiskReserveBytes;
    if (announced > usable) {
      util::ConsolePrintf(
          "%s BlockDB-Download fehlgeschlagen: zu wenig Speicherplatz (%s frei, "
          "%s angekuendigt)\n",
          tag, FormatBytes(static_cast<int64_t>(usable)),
          FormatBytes(static_cast<int64_t>(announced)));
      return {};
    }
    // The announced size fits, but the margin on top of it might not, so the cap is also held to
    // the usable space.
    cap = std::min(cap, usable);
  }
  // Passed as the check, so it runs on the temporary file against our own genesis block hash; a
  // database that fails it never replaces blocks.db. Hence no staged name is needed, as there is
  // for the snapshot.
  const auto prove = [](const std::string& tmp) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(CheckedBlockDB checked, CheckBlockDBFile(tmp, GenesisBlockHash()));
    (void)checked;
    return util::Ok();
  };
  if (util::Result<> r = DownloadGzipFile(base + "/api/snapshot/blocks", db, cap, prove); !r.ok()) {
    util::ConsolePrintf("%s BlockDB-Download fehlgeschlagen: %v\n", tag, r.error());
    return {};
  }
  const util::Nanos took = clock_->MonotonicNow() - started;
  std::error_code ec;
  // Only for the log line: the database is already in place, so failing to read its size does not
  // turn the sync into a failure.
  const uintmax_t size = fs::file_size(db, ec);
  if (!ec) {
    util::ConsolePrintf("%s blocks.db heruntergeladen: %s in %v\n", tag,
                        FormatBytes(static_cast<int64_t>(size)),
                        util::Nanos(std::chrono::duration_cast<std::chrono::milliseconds>(took)));
  }
  if (turbo) {
    util::ConsolePrintf("[TurboSync] Runtime Turbo Sync abgeschlossen von %s (%.1fs gesamt)\n",
                        base, std::chrono::duration<double>(took).count());
  } else {
    util::ConsolePrintf("[FastSync] Fast Sync abgeschlossen! Chain-Daten von %s geladen.\n", base);
  }
  return {true, base};
}

}  // namespace zovuduv::core
