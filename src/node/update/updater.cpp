/*
 * Fetches a program file, proves it against the SHA-256 in the proposal and installs it over the
 * running program. The download and staging methods claim the job through Enter, leave a checked
 * file at StagedPath with the status "ready" and finish with Leave; ApplyUpdate then takes that
 * file through Install. busy_ admits one job at a time, while mu_ is held just for short state
 * changes, so network and disk work run without it. Once a job has begun, its failures go through
 * Fail, which records the text and calls the status hook.
 */
#include "node/update/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "logging/logger.h"
#include "util/file.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

constexpr std::string_view kComponent = "Updater";
constexpr size_t kPieceBytes = 64 * 1024;
// No program file of ours comes near this; the cap keeps a hostile source from filling the disk.
constexpr size_t kMaxProgramFileBytes = size_t{1} << 30;
// Applies to one request, so each retry starts with a full 480 seconds.
constexpr auto kRequestTimeout = std::chrono::seconds(480);
constexpr std::string_view kCancelled = "Download abgebrochen (Reset)";

// Reads errno, so it must run right after the failed call, before an unlink or another call can
// overwrite it.
util::Error SysError(const std::string& what) { return util::Error(what + util::ErrnoText(errno)); }

std::string First16(const std::string& s) { return s.substr(0, 16); }

util::Error Mismatch(const std::string& source, const std::string& want, const std::string& got) {
  return util::Error(util::Format("Hash-Mismatch von %s (erwartet: %s..., erhalten: %s...)", source,
                                  First16(want), First16(got)));
}

// Decides whether the same source deserves another try. The text is lowercased first, so the
// markers must be lowercase too. "HTTP 404: Not Found" matches none of them and sends RunDownload
// to the next source, while "HTTP 504: Gateway Timeout" matches "timeout" and is tried again.
bool Transient(const util::Error& e) {
  if (e.Is(httpclient::ErrTimeout())) return true;
  const std::string text = util::AsciiLower(e.message());
  for (std::string_view marker : {"connection refused", "eof", "timeout", "reset by peer",
                                  "no route to host", "end of stream"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so after an explicit, checked close the destructor does not close the same
  // number again.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct Sha256Stream {
  Sha256Stream() : ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  }
  void Update(std::string_view d) { EVP_DigestUpdate(ctx.get(), d.data(), d.size()); }
  // Finalises the context: call it once, with no Update after it.
  std::string Hex() {
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
    return util::HexEncode(out);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx;
};

// write may take fewer bytes than offered, so the loop drops what was written and continues with
// the rest. A signal before the first byte (EINTR) is simply retried; a return of 0 counts as an
// error, which keeps the loop from spinning.
util::Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return SysError("");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return util::Ok();
}

// Whether `needle` (not empty) occurs in the `n` bytes at `data`: memchr finds candidates for
// its first byte at memory speed, which beats memmem on the short texts searched here.
bool Contains(const char* data, size_t n, const std::string& needle) {
  const size_t m = needle.size();
  if (m == 0 || n < m) return m == 0;
  // The last start at which the whole needle still fits: with 10 bytes and a needle of 3 it is
  // data + 7, so memchr looks at 8 bytes at most and memcmp stays inside the data.
  const char* const last = data + (n - m);
  for (const char* p = data; p <= last;) {
    p = static_cast<const char*>(std::memchr(p, needle[0], static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return false;
    if (std::memcmp(p + 1, needle.data() + 1, m - 1) == 0) return true;
    ++p;
  }
  return false;
}

// One pass over a file: its hash, its size, its first bytes and whether one of `needles`
// occurs in it (also across two pieces).
struct FileScan {
  std::string hash;
  uint64_t size = 0;
  std::string header;
  bool found = false;
};

// Without `hash` the hash stays empty, and with no needles `found` stays false; size and header
// are filled either way.
util::Result<FileScan> ScanFile(const std::string& path, const std::vector<std::string>& needles,
                                bool hash) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SysError("");
  FileScan out;
  Sha256Stream sha;
  size_t keep = 0;
  for (const std::string& n : needles) keep = std::max(keep, n.size());
  // One byte less than the longest needle is enough to catch a match that straddles two pieces:
  // for "1.2.3" 4 bytes are kept, and the room in front of the piece is rounded up from 4 to 64.
  keep = keep > 0 ? keep - 1 : 0;
  // Pieces are read to an aligned offset; the tail of the previous piece sits right before
  // it, so a match across two pieces is found without moving the piece itself.
  const size_t front = (keep + 63) / 64 * 64;
  std::vector<char> buf(front + kPieceBytes);
  char* const piece_at = buf.data() + front;
  size_t carried = 0;  // tail bytes of the previous piece before piece_at
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece_at, kPieceBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("");
    if (n == 0) break;
    const std::string_view piece(piece_at, static_cast<size_t>(n));
    if (hash) sha.Update(piece);
    // A read may return fewer than four bytes, so the header is gathered over as many pieces as it
    // takes.
    if (out.header.size() < 4) out.header.append(piece.substr(0, 4 - out.header.size()));
    out.size += static_cast<uint64_t>(n);
    // After a hit the search and the carrying stop, but reading goes on, since hash and size need
    // the whole file.
    if (!out.found) {
      const char* from = piece_at - carried;
      const size_t have = carried + piece.size();
      for (const std::string& needle : needles) {
        if (Contains(from, have, needle)) {
          out.found = true;
          break;
        }
      }
      // With keep = 4 and a first piece of 65536 bytes, its last 4 bytes move to just before
      // piece_at and the next search starts there. After a very short piece `have` can be below
      // `keep`, and min takes what there is; source and target may then overlap, hence memmove.
      const size_t tail = std::min(keep, have);
      std::memmove(piece_at - tail, from + have - tail, tail);
      carried = tail;
    }
  }
  if (hash) out.hash = sha.Hex();
  return out;
}

// Copies `from` to a new file `to` (mode `mode`), fsynced.
util::Result<> CopyFileSynced(const std::string& from, const std::string& to, mode_t mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return SysError("");
  ::unlink(to.c_str());
  // O_EXCL fails if the name has reappeared since the unlink, so the copy always lands in a newly
  // created file and not in whatever a link at that name points to.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.get() < 0) return SysError("");
  std::vector<char> buf(kPieceBytes);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("");
    if (n == 0) break;
    ZV_RETURN_IF_ERROR(WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  // open filters the mode through the umask; fchmod sets it exactly. The fsync puts the data on
  // disk before the caller renames the copy into place.
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) return SysError("");
  // A write error may show up only at close, so its result is checked.
  if (::close(out.Release()) != 0) return SysError("");
  return util::Ok();
}

std::string Parent(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

// canonical follows the link to the real file and gives an absolute path; with the error_code
// overload a failure becomes a returned error instead of an exception.
util::Result<std::string> ProgramPathAtStart() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return util::Error(ec.message());
  return p.string();
}

const util::Error& ErrUpdateBusy() {
  static const util::Error e("Update-Download laeuft bereits");
  return e;
}

Updater::Updater(UpdaterOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &util::GetClock()),
      client_(options_.client) {}

Updater::~Updater() {
  // Cancels and waits; the staged file stays for the next process.
  util::UniqueLock l(&mu_);
  if (!busy_) return;
  cancel_.request_stop();
  while (busy_) cv_.wait(l.native());
}

void Updater::SetBeforeApply(std::function<void()> hook) {
  util::MutexLock l(&mu_);
  before_apply_ = std::move(hook);
}
void Updater::SetGetPeerURLs(std::function<std::vector<std::string>()> hook) {
  util::MutexLock l(&mu_);
  peer_urls_ = std::move(hook);
}
void Updater::SetOnStatusChange(std::function<void(const std::string&, const std::string&)> hook) {
  util::MutexLock l(&mu_);
  on_status_ = std::move(hook);
}

// For version 1.2.3 the file name is "zovuduv-1.2.3-" followed by the platform. The version
// becomes part of a path, so the methods that stage a file pass it through IsSafeVersionText
// first.
std::string Updater::StagedPath(const std::string& version) const {
  return (std::filesystem::path(options_.data_dir) / "updates" /
          util::Format("zovuduv-%s-%s", version, core::kUpdatePlatform))
      .string();
}

std::string Updater::ServingDir() const {
  return (std::filesystem::path(options_.data_dir) / "updates" / "binaries").string();
}

boost::json::object Updater::GetStatus() const {
  util::MutexLock l(&mu_);
  boost::json::object o;
  o["status"] = status_;
  o["status_message"] = status_message_;
  o["progress"] = progress_;
  o["platform"] = core::kUpdatePlatform;
  if (!target_version_.empty()) o["target_version"] = target_version_;
  if (!error_.empty()) o["error"] = error_;
  if (downloaded_at_) {
    util::TimeWithOffset t = *downloaded_at_;
    // Cleared so that the time is printed in whole seconds.
    t.nanos = 0;
    o["downloaded_at"] = util::FormatRFC3339Nano(t);
  }
  return o;
}

std::string Updater::status() const {
  util::MutexLock l(&mu_);
  return status_;
}

bool Updater::IsReady() const {
  util::MutexLock l(&mu_);
  return status_ == "ready";
}

bool Updater::Busy() const {
  util::MutexLock l(&mu_);
  return busy_;
}

// "ready" alone could refer to a file staged for another version, so the target version and the
// path are compared as well.
bool Updater::IsReadyForVersion(const std::string& version) const {
  util::MutexLock l(&mu_);
  return status_ == "ready" && target_version_ == version && !download_path_.empty();
}

// Created on first use under mu_ when the options gave none, so concurrent callers end up with the
// same one. It takes mu_ itself and must be called without it.
httpclient::Client& Updater::client() {
  util::MutexLock l(&mu_);
  if (!client_) {
    auto c = httpclient::NewClient();
    if (c.ok()) client_ = std::shared_ptr<httpclient::Client>(std::move(*c));
  }
  return *client_;
}

// An empty `status` keeps the current one, which is how RunDownload changes just the text and the
// progress. Call it without mu_, which is taken here and again in Emit.
void Updater::SetMessage(std::string status, std::string message, int progress) {
  {
    util::MutexLock l(&mu_);
    if (!status.empty()) status_ = std::move(status);
    status_message_ = std::move(message);
    progress_ = progress;
  }
  Emit();
}

// Copies the hook and the texts under mu_ and calls the hook after releasing it, so a hook can
// call GetStatus() or status() without deadlock.
void Updater::Emit() {
  std::function<void(const std::string&, const std::string&)> hook;
  std::string status, message;
  {
    util::MutexLock l(&mu_);
    hook = on_status_;
    status = status_;
    message = status_message_;
  }
  if (hook) hook(status, message);
}

// Hands the error back so that callers can write `return Fail(...)`. target_version_ is kept, so
// GetStatus still names the version that failed. The job is not ended here: busy_ stays set until
// Leave.
util::Result<> Updater::Fail(const util::Error& e) {
  {
    util::MutexLock l(&mu_);
    status_ = "failed";
    status_message_ = error_ = e.message();
  }
  Emit();
  return e;
}

// Claims the single job slot. A download that meets a running download of the same version waits
// and takes over its result: `shared` is then true and the caller must not call Leave. In every
// other clash the answer is ErrUpdateBusy. A caller that did get the slot must call Leave exactly
// once, or Reset and the destructor would wait forever.
util::Result<std::stop_token> Updater::Enter(const std::string& version, bool download,
                                             bool* shared) {
  util::UniqueLock l(&mu_);
  *shared = false;
  if (busy_) {
    if (!download || !busy_download_ || busy_version_ != version) return ErrUpdateBusy();
    // The wait watches the counter and not busy_, because a new job may have set busy_ again
    // before this thread wakes. A caller that noted 4 goes on once Leave has made it 5.
    const uint64_t flight = flight_;
    while (flight_ == flight) cv_.wait(l.native());
    *shared = true;
    if (!last_result_.ok()) return last_result_.error();
    return std::stop_token();
  }
  busy_ = true;
  busy_download_ = download;
  busy_version_ = version;
  // A stop request cannot be taken back, so each job gets its own source; a used one would cancel
  // the next job at once.
  cancel_ = std::stop_source();
  return cancel_.get_token();
}

// The result is stored under the same lock that advances flight_, so a joined download finds it
// when it wakes. notify_all is needed because joined downloads, Reset and the destructor wait on
// the same condition variable.
void Updater::Leave(util::Result<> result) {
  {
    util::MutexLock l(&mu_);
    busy_ = false;
    last_result_ = std::move(result);
    ++flight_;
  }
  cv_.notify_all();
}

// Waits for the running job's Leave before clearing the fields, so that job cannot write into them
// afterwards. RunDownload notices the stop during a retry wait, before a fetch and at each
// received piece; Install does not look at it and runs to its end first.
void Updater::Reset() {
  util::UniqueLock l(&mu_);
  if (busy_) {
    cancel_.request_stop();
    while (busy_) cv_.wait(l.native());
  }
  if (!download_path_.empty()) ::unlink(download_path_.c_str());
  status_ = "idle";
  status_message_.clear();
  progress_ = 0;
  target_version_.clear();
  error_.clear();
  download_path_.clear();
  staged_hash_.clear();
  downloaded_at_.reset();
}

// Streams one URL into `temp`, hashing the same bytes on the way, and returns the hex hash;
// comparing it is left to RunDownload. After a failure the file may still exist, and RunDownload
// unlinks it.
util::Result<std::string> Updater::FetchTo(const std::string& url, const std::string& temp,
                                           std::stop_token stop) {
  ::unlink(temp.c_str());
  // No execute bit is needed here, since Install makes its own copy and sets that copy's mode.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return util::Error("Datei erstellen fehlgeschlagen: " + util::ErrnoText(errno));
  Sha256Stream sha;
  std::optional<uint64_t> length;
  uint64_t received = 0;
  bool got_head = false;
  // Holds the error with which a callback stopped the transfer, so that it can be returned below
  // in place of the client's own report of the broken-off request.
  std::optional<util::Error> sink_error;
  httpclient::BodySink sink;
  sink.head = [&](const httpclient::ResponseHead& h) -> util::Result<> {
    got_head = true;
    if (h.status != 200) {
      sink_error = util::Error(util::Format("HTTP %d: %s", h.status, h.status_text));
      return *sink_error;
    }
    length = h.content_length;
    return util::Ok();
  };
  sink.data = [&](std::string_view piece) -> util::Result<> {
    if (stop.stop_requested()) {
      sink_error = util::Error(std::string(kCancelled));
      return *sink_error;
    }
    if (util::Result<> w = WriteAll(fd.get(), piece); !w.ok()) {
      sink_error = util::Errorf("Schreiben fehlgeschlagen: %w", w.error());
      return *sink_error;
    }
    sha.Update(piece);
    received += piece.size();
    // Without an announced length, or with a length of 0, there is no percentage, which also
    // avoids a division by zero. 30 MB of 120 MB gives 25. The fields are set without Emit, so
    // GetStatus sees each step but the hook is not called for each piece.
    if (length && *length > 0) {
      util::MutexLock l(&mu_);
      progress_ = static_cast<int>(received * 100 / *length);
      status_message_ = util::Format("Lade herunter... %d%%", progress_);
    }
    return util::Ok();
  };
  httpclient::Request req;
  req.url = url;
  req.timeout = kRequestTimeout;
  req.max_body = kMaxProgramFileBytes;
  util::Result<httpclient::Response> r = client().Stream(req, sink);
  if (!r.ok()) {
    if (sink_error) return *sink_error;
    // got_head separates a request that never got an answer from one that broke off while the body
    // was read.
    if (!got_head) return util::Errorf("HTTP-Request fehlgeschlagen: %w", r.error());
    return util::Errorf("Lesen fehlgeschlagen: %w", r.error());
  }
  // Catches a body that ended early without a client error. The text contains none of the markers
  // in Transient, so RunDownload moves on without a retry.
  if (length && *length != received) {
    return util::Error(
        util::Format("Download unvollstaendig: %d von %d Bytes empfangen — Verbindung abgebrochen",
                     received, *length));
  }
  // The data must be on disk before RunDownload renames the file. If fsync fails, close is skipped
  // here and the Fd destructor does it.
  if (::fsync(fd.get()) != 0 || ::close(fd.Release()) != 0) {
    return util::Error("Schreiben fehlgeschlagen: " + util::ErrnoText(errno));
  }
  return sha.Hex();
}

// Checks everything it can before Enter, so a refusal here leaves the status alone and needs no
// Leave. Without a hash for this platform no source is contacted.
util::Result<> Updater::DownloadAndVerify(const core::UpdateProposal& proposal) {
  const std::string platform(core::kUpdatePlatform);
  const std::string expected = proposal.BinaryHash(platform);
  if (expected.empty()) {
    return util::Error(util::Format(
        "kein Binary-Hash fuer Plattform %s im Proposal (keine Peer-Fallbacks konfiguriert)",
        platform));
  }
  if (!core::IsSafeVersionText(proposal.version)) {
    return util::Error(util::Format("ungueltige Version: %q", proposal.version));
  }
  std::vector<std::string> sources;
  // Keeps the first occurrence: the proposal's own URL stays in front, and a peer listed twice is
  // asked as one source.
  auto add = [&](std::string s) {
    if (std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
  };
  if (auto it = proposal.download_urls.find(platform);
      it != proposal.download_urls.end() && !it->second.empty()) {
    add(it->second);
  }
  std::function<std::vector<std::string>()> peers;
  {
    util::MutexLock l(&mu_);
    peers = peer_urls_;
  }
  if (peers) {
    // The hook runs on a copy and outside mu_, so a slow one does not hold up the status calls.
    for (std::string base : peers()) {
      while (!base.empty() && base.back() == '/') base.pop_back();
      // Trailing slashes are gone by now, so a base written with and without one gives the same
      // text and is recognised as a duplicate.
      add(base + "/api/update/serve-binary?platform=" + platform + "&zip=0");
    }
  }
  if (sources.empty()) {
    return util::Error(util::Format(
        "kein Download fuer Plattform %s verfuegbar (keine URLs im Proposal und keine Peers)",
        platform));
  }
  bool shared = false;
  ZV_ASSIGN_OR_RETURN(std::stop_token stop, Enter(proposal.version, true, &shared));
  if (shared) return util::Ok();
  {
    util::MutexLock l(&mu_);
    status_ = "downloading";
    status_message_ =
        util::Format("Lade Binary herunter... (%d Quellen verfuegbar)", sources.size());
    progress_ = 0;
    target_version_ = proposal.version;
    error_.clear();
  }
  Emit();
  // Nothing between Enter and Leave may return early, or busy_ would stay set.
  util::Result<> r = RunDownload(sources, true, proposal.version, expected, stop, nullptr);
  Leave(r);
  return r;
}

// Takes one named peer and gives it one try. The expected hash comes from the active proposal, not
// from the peer; for a version other than the proposed one it stays empty and the call is refused.
util::Result<> Updater::DownloadDirect(const std::string& peer_base, const std::string& version) {
  const std::string platform(core::kUpdatePlatform);
  std::string expected;
  if (options_.active_proposal) {
    std::optional<core::UpdateProposal> p = options_.active_proposal();
    if (p && p->version == version) expected = p->BinaryHash(platform);
  }
  if (expected.empty()) {
    return util::Error(util::Format(
        "kein Binary-Hash fuer Plattform %s im Proposal (keine Peer-Fallbacks konfiguriert)",
        platform));
  }
  if (!core::IsSafeVersionText(version)) {
    return util::Error(util::Format("ungueltige Version: %q", version));
  }
  std::string base = peer_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string source = base + "/api/update/serve-binary?platform=" + platform + "&zip=0";
  bool shared = false;
  ZV_ASSIGN_OR_RETURN(std::stop_token stop, Enter(version, true, &shared));
  if (shared) return util::Ok();
  {
    util::MutexLock l(&mu_);
    status_ = "downloading";
    status_message_ = util::Format("Lade Binary v%s direkt von Peer herunter...", version);
    progress_ = 0;
    target_version_ = version;
    error_.clear();
  }
  Emit();
  util::Result<> r = RunDownload({source}, false, version, expected, stop,
                                 "Binary-Integritaetspruefung fehlgeschlagen: ");
  Leave(r);
  return r;
}

// For a program file already in memory. The hash is compared before Enter, so a mismatch changes
// neither the status nor a file staged earlier. It enters as a download, so a running download of
// the same version is joined.
util::Result<> Updater::StageBytes(const core::UpdateProposal& proposal, std::string_view bytes,
                                   const std::string& source) {
  const std::string expected = proposal.BinaryHash(core::kUpdatePlatform);
  if (expected.empty()) {
    return util::Error(
        util::Format("kein Binary-Hash fuer Plattform %s im Proposal", core::kUpdatePlatform));
  }
  const std::string& version = proposal.version;
  if (!core::IsSafeVersionText(version)) {
    return util::Error(util::Format("ungueltige Version: %q", version));
  }
  const std::string got = util::Sha256Hex(bytes);
  if (got != expected) return Mismatch(source, expected, got);
  bool shared = false;
  ZV_ASSIGN_OR_RETURN(std::stop_token stop, Enter(version, true, &shared));
  (void)stop;
  if (shared) return util::Ok();
  const std::string updates = Parent(StagedPath(version));
  const std::string target = StagedPath(version);
  util::Result<> r = util::MakeDirs(updates, 0700);
  if (r.ok()) {
    ::chmod(updates.c_str(), 0700);
    r = util::WriteFileAtomic(target, bytes, 0700);
  }
  if (r.ok()) {
    r = VerifyBinaryIntegrity(target, version);
    // The file already has its final name at this point, so a failed check has to remove it.
    if (!r.ok()) ::unlink(target.c_str());
  }
  if (!r.ok()) {
    r = Fail(r.error());
  } else {
    CacheForServing(target, version);
    {
      util::MutexLock l(&mu_);
      status_ = "ready";
      status_message_ = util::Format("Binary v%s verifiziert — bereit zum Update", version);
      progress_ = 100;
      target_version_ = version;
      error_.clear();
      download_path_ = target;
      staged_hash_ = expected;
      downloaded_at_ = util::TimeWithOffset::FromSysTime(clock_->Now());
    }
    Emit();
  }
  Leave(r);
  return r;
}

// Asks the sources in order until one delivers the expected hash. With `retries`, a source gets up
// to kDownloadTries tries and a failed fetch or hash leads to the next source; without, the first
// failure is final. `failure_prefix` is used only without `retries`, so it may be null otherwise.
util::Result<> Updater::RunDownload(const std::vector<std::string>& sources, bool retries,
                                    const std::string& version, const std::string& expected,
                                    std::stop_token stop, const char* failure_prefix) {
  const std::string updates = Parent(StagedPath(version));
  if (util::Result<> d = util::MakeDirs(updates, 0700); !d.ok()) {
    return Fail(util::Errorf("Update-Verzeichnis erstellen fehlgeschlagen: %w", d.error()));
  }
  ::chmod(updates.c_str(), 0700);  // staged program files are for this user alone
  const std::string target = StagedPath(version);
  // Partly written data stays off the final name, and the rename below stays within one folder.
  const std::string temp = target + ".part";
  const int n = static_cast<int>(sources.size());
  const int tries = retries ? kDownloadTries : 1;
  std::optional<util::Error> last;
  for (int i = 0; i < n; ++i) {
    const std::string& source = sources[static_cast<size_t>(i)];
    util::Result<std::string> got = util::Error("");
    for (int k = 1; k <= tries; ++k) {
      if (retries) {
        SetMessage("",
                   k == 1 ? util::Format("Lade herunter... (Quelle %d/%d)", i + 1, n)
                          : util::Format("Lade herunter... (Quelle %d/%d, Versuch %d/%d — "
                                         "warte nach Fehler)",
                                         i + 1, n, k, tries),
                   0);
      }
      if (k > 1) {
        // The wait grows by 30 seconds a try: 30 before the second, 60 before a third.
        const auto wait = std::chrono::seconds(30 * (k - 1));
        logging::Info(logging::kCatSystem, kComponent, "Download-Retry %d/%d fuer %s in %v (%v)", k,
                      tries, source, std::chrono::nanoseconds(wait), got.error());
        if (!clock_->SleepFor(wait, stop)) break;
      }
      if (stop.stop_requested()) break;
      got = FetchTo(source, temp, stop);
      if (got.ok()) break;
      ::unlink(temp.c_str());
      if (!Transient(got.error())) break;
    }
    // Tested before `got`, because a cancelled fetch also leaves an error there, and that must not
    // send the loop to the next source.
    if (stop.stop_requested()) {
      ::unlink(temp.c_str());
      return Fail(util::Error(std::string(kCancelled)));
    }
    if (!got.ok()) {
      if (!retries) return Fail(util::Errorf("Direct-Download fehlgeschlagen: %w", got.error()));
      last = util::Errorf("Download von %s fehlgeschlagen: %w", source, got.error());
      continue;
    }
    if (retries) {
      SetMessage("verifying", util::Format("Verifiziere Binary-Hash... (Quelle %d/%d)", i + 1, n),
                 100);
    }
    if (*got != expected) {
      ::unlink(temp.c_str());
      last = Mismatch(source, expected, *got);
      if (!retries) return Fail(util::Errorf("%s%w", failure_prefix, *last));
      continue;
    }
    // Downloads with `retries` skip these file checks here; Install makes them for every file
    // before it replaces the program.
    if (!retries) {
      if (util::Result<> v = VerifyBinaryIntegrity(temp, version); !v.ok()) {
        ::unlink(temp.c_str());
        return Fail(util::Errorf("%s%w", failure_prefix, v.error()));
      }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const util::Error e = SysError("Update-Datei umbenennen fehlgeschlagen: ");
      ::unlink(temp.c_str());
      return Fail(e);
    }
    (void)util::SyncDir(updates);
    CacheForServing(target, version);
    {
      util::MutexLock l(&mu_);
      status_ = "ready";
      status_message_ = util::Format("Binary v%s verifiziert — bereit zum Update", version);
      progress_ = 100;
      download_path_ = target;
      staged_hash_ = expected;
      downloaded_at_ = util::TimeWithOffset::FromSysTime(clock_->Now());
    }
    // The job still holds busy_ during this call, so an ApplyUpdate made from inside the hook gets
    // ErrUpdateBusy although the status is "ready".
    Emit();
    return util::Ok();
  }
  // `last` is set here: the list is not empty when `retries` is on, and each pass that goes on to
  // the next source sets it first.
  return Fail(util::Errorf("Download von allen Quellen fehlgeschlagen: %w", *last));
}

// Best effort: a failure is dropped without touching the status, since the staged update does not
// depend on this copy. Only the value "0" turns it off; an unset variable leaves it on. The rename
// lets a reader find either the old file or the whole new one.
void Updater::CacheForServing(const std::string& path, const std::string& version) {
  if (options_.env) {
    if (std::optional<std::string> v = options_.env("ZOVUDUV_UPDATE_SERVE"); v && *v == "0") return;
  }
  const std::string dir = ServingDir();
  if (!util::MakeDirs(dir, 0755).ok()) return;
  const std::string copy = dir + "/zovuduv-" + std::string(core::kUpdatePlatform);
  if (!CopyFileSynced(path, copy + ".tmp", 0755).ok() ||
      ::rename((copy + ".tmp").c_str(), copy.c_str()) != 0) {
    ::unlink((copy + ".tmp").c_str());
    return;
  }
  // Written last, so the text does not name a version before its file is in place.
  if (!version.empty()) (void)util::WriteFileAtomic(dir + "/VERSION", version, 0644);
}

util::Result<std::string> Updater::HashFile(const std::string& path) {
  util::Result<FileScan> s = ScanFile(path, {}, true);
  if (!s.ok()) return s.error();
  return s->hash;
}

// Checks size, ELF header and version text; an empty version skips the text search. `hash` is
// filled before the checks can refuse the file, so Install can report a changed file as a
// mismatch.
util::Result<> Updater::VerifyBinaryIntegrity(const std::string& path, const std::string& version,
                                              std::string* hash) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("Binary nicht lesbar: ");
  std::vector<std::string> needles;
  if (!version.empty()) {
    needles.push_back(version);
    if (version[0] != 'v') needles.push_back("v" + version);
  }
  // Small files are refused unread, unless the caller wants the hash as well.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::optional<FileScan> scan;
  if (size >= kMinProgramFileBytes || hash != nullptr) {
    // "v" + version contains the version itself, so one search covers both texts.
    util::Result<FileScan> s = ScanFile(
        path, needles.empty() ? needles : std::vector<std::string>{version}, hash != nullptr);
    if (!s.ok()) return util::Errorf("Binary nicht oeffenbar: %w", s.error());
    if (hash != nullptr) *hash = s->hash;
    scan = std::move(*s);
  }
  // The shift by 20 rounds down to whole MB in the message: 5000000 bytes appear as 4 MB.
  if (size < kMinProgramFileBytes) {
    return util::Error(util::Format(
        "Binary zu klein (%d MB, erwartet mind. %d MB) — Download moeglicherweise abgebrochen",
        size >> 20, kMinProgramFileBytes >> 20));
  }
  // `scan` has a value here, because it is left unset only for a file that is too small, and that
  // case has returned above.
  if (scan->header.size() < 4) return util::Error("Binary-Header nicht lesbar: EOF");
  // The literal is split because E is a hex digit: written as one, the escape would swallow it.
  if (scan->header !=
      "\x7f"
      "ELF") {
    return util::Error(
        "Binary hat ungueltigen Header (keine gueltige linux-Binary) — Download moeglicherweise "
        "korrupt");
  }
  if (!version.empty() && !scan->found) {
    return util::Error(util::Format(
        "Version '%s' nicht in Binary gefunden — Binary passt nicht zum Update (erwartet einen "
        "der Strings: %v)",
        version, needles));
  }
  logging::Info(logging::kCatSystem, kComponent,
                "Binary-Integritaet OK: %.1f MB, gueltiger %s-Header, Version '%s' gefunden",
                static_cast<double>(scan->size) / (1 << 20), "linux", version);
  return util::Ok();
}

// Claims the job itself instead of through Enter, because the "ready" test and the claim must
// happen under one lock; otherwise a Reset in between could unlink the staged file. After a failed
// install the status is "failed", so another attempt needs a newly staged file.
util::Result<std::string> Updater::ApplyUpdate() {
  std::string staged, expected, version;
  {
    util::MutexLock l(&mu_);
    if (status_ != "ready") {
      return util::Error(
          util::Format("kein verifiziertes Update verfuegbar (Status: %s)", status_));
    }
    if (busy_) return ErrUpdateBusy();
    busy_ = true;
    busy_download_ = false;
    busy_version_.clear();
    cancel_ = std::stop_source();
    staged = download_path_;
    expected = staged_hash_;
    version = target_version_;
    status_ = "applying";
    status_message_ = "Ersetze Binary...";
  }
  Emit();
  util::Result<std::string> r = Install(staged, expected, version);
  Leave(r.ok() ? util::Result<>() : util::Result<>(r.error()));
  return r;
}

// Until the rename near the end, the program's path still holds the old file, so an earlier
// failure leaves the installed program in place.
util::Result<std::string> Updater::Install(const std::string& staged, const std::string& expected,
                                           const std::string& version) {
  util::Result<std::string> exe =
      options_.program_path ? options_.program_path() : ProgramPathAtStart();
  if (!exe.ok()) {
    return Fail(util::Errorf("Laufende Binary nicht gefunden: %w", exe.error())).error();
  }
  const std::string tmp = *exe + ".tmp";
  const std::string backup = *exe + ".backup";
  // The bytes checked are the bytes installed: copy first, then hash and check the copy.
  if (util::Result<> c = CopyFileSynced(staged, tmp, 0700); !c.ok()) {
    ::unlink(tmp.c_str());
    return Fail(util::Errorf("Binary ersetzen fehlgeschlagen: %w", c.error())).error();
  }
  // One read gives the hash and the file checks; a changed file is a mismatch first of all.
  std::string hash;
  util::Result<> check = VerifyBinaryIntegrity(tmp, version, &hash);
  // An empty hash means the copy could not be read, and `check` already holds that error.
  if (!hash.empty() && hash != expected) check = Mismatch(staged, expected, hash);
  if (!check.ok()) {
    ::unlink(tmp.c_str());
    return Fail(util::Errorf("Pre-Apply Integritaetspruefung fehlgeschlagen: %w", check.error()))
        .error();
  }
  std::function<void()> before;
  {
    util::MutexLock l(&mu_);
    before = before_apply_;
  }
  // Runs after the checks have passed and before the program file is touched, without mu_. A later
  // step can still fail, so the hook having run does not mean that the update was installed.
  if (before) before();
  if (::chmod(tmp.c_str(), 0755) != 0) {
    const util::Error e = SysError("Chmod fehlgeschlagen: ");
    ::unlink(tmp.c_str());
    return Fail(e).error();
  }
  // The old program stays reachable as the backup; a hard link needs no copy and leaves the
  // program in place until the rename below swaps the new one in.
  ::unlink(backup.c_str());
  // link refuses an existing name, which is why the old backup is removed first. Where no hard
  // link can be made, a full copy takes its place.
  if (::link(exe->c_str(), backup.c_str()) != 0) {
    if (util::Result<> c = CopyFileSynced(*exe, backup, 0755); !c.ok()) {
      ::unlink(tmp.c_str());
      return Fail(util::Errorf("Backup der laufenden Binary fehlgeschlagen: %w", c.error()))
          .error();
    }
  }
  // The swap is atomic: the path names either the old program or the new one. The running process
  // keeps executing the old file, hence the restart asked for below.
  if (::rename(tmp.c_str(), exe->c_str()) != 0) {
    const util::Error e = SysError("Binary ersetzen fehlgeschlagen: ");
    ::unlink(tmp.c_str());
    return Fail(e).error();
  }
  (void)util::SyncDir(Parent(*exe));
  ::unlink(staged.c_str());
  {
    util::MutexLock l(&mu_);
    status_ = "done";
    status_message_ = util::Format("Update auf v%s installiert — Neustart erforderlich", version);
    // The staged file has just been unlinked, so its path and hash are dropped with it.
    download_path_.clear();
    staged_hash_.clear();
  }
  Emit();
  return *exe;
}

}  // namespace zovuduv::node
