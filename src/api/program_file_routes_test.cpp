/*
 * Drives the program-file routes over real HTTP against an in-process server, while time, outgoing
 * requests and the installed program are replaced by a fake clock, fake clients and a file in a
 * temporary folder. The fixture's Start builds an update service and a server around that file; a
 * test then sends requests and checks both the answer and what lies on disk afterwards. Background
 * downloads are awaited by destroying the server, and delayed restarts by advancing the fake
 * clock. Restart requests are recorded instead of ending the process. One test calls ServeFile
 * directly, without a server, to watch a download slot being taken and released.
 */
#include "api/program_file_routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/test_client.h"
#include "api/test_json.h"
#include "api/test_server.h"
#include "core/chainexport/chainexport.h"
#include "core/update/test_proposals.h"
#include "httpclient/client.h"
#include "httpclient/fake_client.h"
#include "logging/logger.h"
#include "node/update/update_service.h"
#include "testsupport/sanitizers.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "util/sync.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::kKey;
using testing::Obj;
using testing::Reply;
using testing::TestServer;

// The result has a fixed size with the version text at offset 1000, so another `fill` gives a file
// of the same version and length but with a different hash.
std::string TestProgramFile(const std::string& version, char fill = 'p') {
  std::string f(node::kMinProgramFileBytes, fill);
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the "E" would become part of the escape. Four bytes replace four, so the size stays the
  // same.
  f.replace(0, 4,
            "\x7f"
            "ELF");
  f.replace(1000, version.size(), version);
  return f;
}

// `out` is complete only after Close, because the gzip trailer with checksum and length comes
// last.
std::string TestGzip(std::string_view data) {
  std::string out;
  auto w = core::GzipWriter::Open(core::kFastestLevel, [&](std::string_view b) {
    out.append(b);
    return util::Ok();
  });
  EXPECT_TRUE(w.ok());
  EXPECT_TRUE((*w)->Write(data).ok());
  EXPECT_TRUE((*w)->Close().ok());
  return out;
}

// The installed program lives in `data_`, while the program store lives in the server's own
// folder, so a test can change one without touching the other. State in `data_`, `exe_` and
// `restarts_` carries over when a test calls Start a second time.
class ProgramFileRoutesTest : public ::testing::Test {
 protected:
  ProgramFileRoutesTest() {
    EXPECT_TRUE(util::WriteFileAtomic(exe_, TestProgramFile("0.30.22"), 0755).ok());
  }
  // Makes a new update service and server over the same data folder. Tests call it before anything
  // that uses `server_` or `updates_`, and again after resetting the server.
  void Start() {
    ServerOptions o = testing::FastOptions();
    o.clock = &clock_;
    o.version = "0.30.22";
    // Two clients keep the traffic apart: `http_` answers the routes' own questions to a peer
    // (latest proposal, version), and `peer_files_` answers the update service's file downloads.
    o.http_client = &http_;
    node::UpdateServiceOptions u;
    u.data_dir = data_.path();
    u.founder = core::testing::TestFounderKey();
    u.clock = &clock_;
    u.client = peer_files_;
    // Every variable reads as unset, so the environment of the machine running the tests cannot
    // change the outcome.
    u.env = [](const char*) { return std::optional<std::string>(); };
    u.program_path = [this]() -> util::Result<std::string> { return exe_; };
    updates_ = node::MakeUpdateService(u);
    o.updates = updates_;
    // Runs on a thread of the server while the test thread reads the list, hence the lock.
    o.graceful_restart = [this](const std::string& reason) {
      util::MutexLock l(&mu_);
      restarts_.push_back(reason);
    };
    server_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_TRUE(server_->listen.ok());
  }
  // Sends the test credentials unless the caller passes its own headers; `{}` makes an anonymous
  // request.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             testing::Headers h = kKey) {
    if (!body.empty()) h.push_back({"Content-Type", "application/octet-stream"});
    return testing::Fetch(server_->port(), method, target, h, body);
  }
  // The folder belongs to the server object, so this needs Start first.
  std::string Store(const std::string& name) {
    return server_->dir.File("updates/binaries/" + name);
  }
  // `path` must contain a '/', since the part before the last one is created as the parent folder.
  void Put(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(util::MakeDirs(path.substr(0, path.rfind('/'))).ok());
    ASSERT_TRUE(util::WriteFileAtomic(path, bytes).ok());
  }
  // Returns a copy, so callers can poll or compare without holding the lock.
  std::vector<std::string> restarts() const {
    util::MutexLock l(&mu_);
    return restarts_;
  }

  util::FakeClock clock_;
  testsupport::TempDir data_{"program-files"};
  // Initialised from `data_`, which therefore has to be declared before it.
  std::string exe_ = data_.File("zovuduv");
  httpclient::FakeClient http_;
  std::shared_ptr<httpclient::FakeClient> peer_files_ = std::make_shared<httpclient::FakeClient>();
  // Held here as well as by the server, so a test can still ask for the update state after
  // `server_.reset()`.
  std::shared_ptr<node::UpdateService> updates_;
  std::unique_ptr<TestServer> server_;
  mutable util::Mutex mu_;
  std::vector<std::string> restarts_ ZV_GUARDED_BY(mu_);
};

TEST_F(ProgramFileRoutesTest, ServeBinaryNamesOnlyFilesOfTheStore) {
  Start();
  Put(Store("zovuduv-linux-amd64"), "linux file");
  Put(Store("zovuduv-windows-amd64"), "windows raw");
  Put(Store("zovuduv-windows-amd64.zip"), "windows zip");
  // Lies exactly where "../../secret" leads from updates/binaries, so a name that escaped the
  // store would find a real file and not fail merely because nothing is there.
  Put(server_->dir.File("secret"), "not for you");
  // Without a platform the running program itself is sent. For windows-amd64 the zip wins when
  // both files exist, and `zip=0` asks for the raw file, which gets ".exe" only in its download
  // name. The escaped names show that the check sees the decoded text: "..%2F" is refused as
  // "../".
  struct Case {
    std::string query;
    int status;
    std::string body;         // for 200
    std::string type;         // for 200
    std::string disposition;  // for 200
    std::string error;        // otherwise
  } cases[] = {
      {"", 200, TestProgramFile("0.30.22"), "application/octet-stream",
       "attachment; filename=zovuduv", ""},
      {"?platform=linux-amd64", 200, "linux file", "application/octet-stream",
       "attachment; filename=zovuduv-linux-amd64", ""},
      {"?platform=windows-amd64", 200, "windows zip", "application/zip",
       "attachment; filename=Zovuduv-Windows.zip", ""},
      {"?platform=windows-amd64&zip=0", 200, "windows raw", "application/octet-stream",
       "attachment; filename=zovuduv-windows-amd64.exe", ""},
      {"?platform=linux-arm64", 404, "", "", "",
       "Keine Binary fuer Plattform linux-arm64 verfuegbar"},
      {"?platform=../x", 404, "", "", "", "Keine Binary fuer Plattform ../x verfuegbar"},
      {"?platform=..%2F..%2Fsecret", 404, "", "", "",
       "Keine Binary fuer Plattform ../../secret verfuegbar"},
      {"?platform=a%5Cb", 404, "", "", "", "Keine Binary fuer Plattform a\\b verfuegbar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Open to other nodes: no credentials.
    Reply r = Call("GET", "/api/update/serve-binary" + c.query, "", {});
    EXPECT_EQ(r.status, c.status);
    // The caching headers are expected on the 404 answers too, so a missing platform is not
    // remembered once its file has been uploaded.
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.Header("Pragma"), "no-cache");
    if (c.status == 200) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole program files.
      EXPECT_TRUE(r.body == c.body);
      EXPECT_EQ(r.Header("Content-Type"), c.type);
      EXPECT_EQ(r.Header("Content-Disposition"), c.disposition);
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
    } else {
      EXPECT_EQ(testing::ErrorOf(r), c.error);
    }
  }
}

TEST_F(ProgramFileRoutesTest, FilesAnswerRangesAndConditionalRequests) {
  Start();
  Put(Store("zovuduv-linux-amd64"), "0123456789");
  const std::string url = "/api/update/serve-binary?platform=linux-amd64";
  const Reply whole = Call("GET", url);
  // Taken from a real answer, so the 304 case sends exactly the file's own time: an equal time
  // counts as not modified.
  const std::string modified = whole.Header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // The file has 10 bytes, positions 0 to 9. "bytes=-2" means the last two, 10 - 2 = 8, so 8-9;
  // "5-100" is cut to 5-9; "10-" starts at the size and gets 416 with the size alone. Two ranges
  // in one header are not served as parts: the whole file comes back with 200 and no
  // Content-Range.
  struct Case {
    testing::Headers headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {{{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {{{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {{{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
      {{{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {{{"If-Modified-Since", modified}}, 304, "", ""},
      {{{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.front().second);
    Reply r = Call("GET", url, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Range"), c.content_range);
  }
}

// SHA-256 fed piece by piece, so that a large download is never held whole.
class PieceHash {
 public:
  PieceHash() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~PieceHash() { EVP_MD_CTX_free(ctx_); }
  void Add(std::string_view piece) { EVP_DigestUpdate(ctx_, piece.data(), piece.size()); }
  // Finishes the digest, so it is called once and nothing may be added afterwards; another hash
  // needs a new object.
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += util::Format("%02x", d[i]);
    return out;
  }

 private:
  // Owned and freed in the destructor, so an object is used in place and not copied.
  EVP_MD_CTX* ctx_;
};

// kB of a "Vm…:" line of /proc/self/status.
int64_t StatusKiB(std::string_view key) {
  // An unreadable file becomes empty text, which ends in the same -1 as a missing key.
  const std::string text = util::ReadFile("/proc/self/status").value_or("");
  const size_t at = text.find(std::string(key) + ":");
  if (at == std::string::npos) return -1;
  // The + 1 steps over the colon; strtoll then skips the padding and stops at the unit, so "VmRSS:
  // 1234 kB" gives 1234.
  return std::strtoll(text.c_str() + at + key.size() + 1, nullptr, 10);
}

// A program file far larger than any answer the node keeps in memory goes out from disk in
// pieces: eight downloads at once cost little memory and each gets the file's bytes; those
// beyond the download slots are told to come back and do so.
TEST_F(ProgramFileRoutesTest, LargeFilesStreamFromDiskWithinTheDownloadSlots) {
  Start();
  const std::string path = Store("zovuduv-linux-amd64");
  constexpr uint64_t kSize = uint64_t{300} << 20;
  {
    // Sparse, with a mark every 64 MiB: made at once without writing 300 MiB.
    ASSERT_TRUE(util::MakeDirs(path.substr(0, path.rfind('/'))).ok());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    // Marks land at 0, 64, 128, 192 and 256 MiB. The rest reads as zeros, so the hash depends on
    // these marks arriving at their own offsets.
    for (uint64_t at = 0; at < kSize; at += uint64_t{64} << 20) {
      ASSERT_EQ(::pwrite(fd, "zovuduv", 7, static_cast<off_t>(at)), 7);
    }
    ::close(fd);
  }
  std::string want;
  {
    // The expected hash is taken from the file itself through a 1 MiB buffer. The block ends
    // before the memory baseline is read, so the buffer is released by then.
    PieceHash h;
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string buf(size_t{1} << 20, '\0');
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      h.Add(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    want = h.Hex();
  }
  // Read after the preparations, so that their memory belongs to the baseline and not to the
  // growth measured below.
  const int64_t before = StatusKiB("VmRSS");
  // From here on VmHWM is the peak of this test's downloads.
  {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    ASSERT_GE(fd, 0);
    // Resets the kernel's recorded peak to the current size; otherwise a higher peak from an
    // earlier test in the same process would be charged to these downloads.
    ASSERT_EQ(::write(fd, "5", 1), 1);
    ::close(fd);
  }

  const std::string url = util::Format(
      "http://127.0.0.1:%d/api/update/serve-binary?platform=linux-amd64", server_->port());
  std::atomic<int> busy{0};
  // Sized once and not resized while the threads run; each thread writes only its own element, so
  // no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> downloads;
  for (size_t i = 0; i < got.size(); ++i) {
    downloads.emplace_back([&, i] {
      std::unique_ptr<httpclient::Client> client = httpclient::NewClient().value();
      // A refused download tries again at once. If the attempts run out, `got[i]` stays empty and
      // the comparison with `want` fails.
      for (int attempt = 0; attempt < 100000 && got[i].empty(); ++attempt) {
        httpclient::Request req;
        req.url = url;
        req.timeout = std::chrono::minutes(5);
        // 1 MiB above the file's size, so the client's own body limit does not end the download.
        req.max_body = kSize + (size_t{1} << 20);
        // A fresh hash for each attempt, filled only by a 200 answer, so the text of a 503 cannot
        // get into it. The head callback stores the status that the data callback relies on.
        PieceHash h;
        int status = 0;
        util::Result<httpclient::Response> r = client->Stream(
            req, {.head = [&](const httpclient::ResponseHead& head) -> util::Result<> {
                    status = head.status;
                    if (status == 200) {
                      EXPECT_EQ(head.content_length, kSize);
                    }
                    return util::Ok();
                  },
                  .data = [&](std::string_view piece) -> util::Result<> {
                    if (status == 200) h.Add(piece);
                    return util::Ok();
                  }});
        ASSERT_TRUE(r.ok()) << r.error().message();
        if (r->status == 503) {
          busy.fetch_add(1);
          std::this_thread::yield();
          continue;
        }
        ASSERT_EQ(r->status, 200);
        got[i] = h.Hex();
      }
    });
  }
  // The threads hold references to locals of this test, and `got` may be read only once they have
  // finished.
  for (std::thread& t : downloads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
  EXPECT_GT(busy.load(), 0);  // eight at once are more than the slots
  const int64_t peak = StatusKiB("VmHWM");
  // Recorded before the limit is checked, so the figures are reported even in builds where the
  // check is skipped.
  RecordProperty("rss_growth_kib", static_cast<int>(peak - before));
  RecordProperty("answers_503", busy.load());
  if (!testsupport::kResidentMemoryInflated) {
    // The limit is 65536 KiB, or 64 MiB. Four running downloads with about two 1 MiB pieces each
    // need about 8 MiB, while holding even one file whole would take 307200 KiB.
    EXPECT_LT(peak - before, int64_t{64} << 10) << "RSS " << before << " kB -> peak " << peak;
  }
}

// The slots directly: a body that is not yet sent holds its slot; once the answer is gone the
// slot is free again. Only answers with a body take one.
TEST(ServeFileTest, DownloadSlotsAreHeldUntilTheAnswerEnds) {
  testsupport::TempDir dir("serve-file");
  const std::string path = dir.File("f");
  ASSERT_TRUE(util::WriteFileAtomic(path, "0123456789").ok());
  // With a single slot the second answer must be refused as long as the first exists.
  auto gate = std::make_shared<FileDownloadGate>(1);
  const Request get("GET", "/f", "/f", "", {}, "127.0.0.1");
  auto first = std::make_unique<Response>();
  ASSERT_TRUE(ServeFile(get, *first, path, "application/octet-stream", gate));
  EXPECT_EQ(first->status(), 200);
  // Nothing has been read from the source yet: the slot is taken when the answer is prepared, not
  // when its first byte is sent.
  ASSERT_TRUE(first->body_source());
  EXPECT_EQ(first->stream_length(), std::optional<uint64_t>(10));
  Response second;
  // True although the download is refused, because an answer was written; false is kept for a file
  // that cannot be read.
  ASSERT_TRUE(ServeFile(get, second, path, "application/octet-stream", gate));
  EXPECT_EQ(second.status(), 503);
  EXPECT_NE(second.body().find(kTooManyDownloads), std::string::npos);
  // Destroying the response drops its body source and with it the token that holds the slot.
  first.reset();
  EXPECT_EQ(gate->active(), 0);
  Response third;
  ASSERT_TRUE(ServeFile(get, third, path, "application/octet-stream", gate));
  EXPECT_EQ(third.status(), 200);
  std::string body;
  for (bool more = true; more;) {
    std::string piece;
    util::Result<bool> r = third.body_source()(&piece);
    ASSERT_TRUE(r.ok());
    // The piece is appended below even when this turns false, so bytes that arrive together with
    // the end are counted.
    more = *r;
    body += piece;
  }
  EXPECT_EQ(body, "0123456789");
}

TEST_F(ProgramFileRoutesTest, UploadStoresCheckedFilesOnly) {
  Start();
  // Exactly kMinUploadBytes, the smallest size accepted; the 1023-byte case lies just below it.
  const std::string file(1024, 'b');
  // A gzip body that unpacks beyond the upload limit.
  const std::string bomb = TestGzip(std::string(kProgramUploadLimit + 1, '\0'));
  // Shows that the packed body is far below the 200 MiB limit, so only a check of the unpacked
  // size can refuse it.
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  // The order matters: the refused uploads come first and expect no stored file, since a
  // successful one leaves its file for the cases after it. "not gzip" sends a single byte yet
  // expects the gzip error, so unpacking comes before the size check. Gzip is announced either by
  // `gzip=1` or by Content-Encoding.
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    testing::Headers headers;
    int status;
    std::string error;  // prefix
    size_t stored;      // size of zovuduv-linux-amd64 afterwards (0: none)
  } cases[] = {
      {"no platform", "", file, {}, 400, "Parameter 'platform' erforderlich (z.B. linux-amd64)", 0},
      {"unknown platform", "?platform=../x", file, {}, 400, "Ungueltige Plattform: ../x", 0},
      {"1023 bytes",
       "?platform=linux-amd64",
       std::string(1023, 'b'),
       {},
       400,
       "Binary zu klein — ungueltig",
       0},
      {"bad version",
       "?platform=linux-amd64&version=../1",
       file,
       {},
       400,
       "Ungueltige Version: ",
       0},
      {"gzip bomb",
       "?platform=linux-amd64&gzip=1",
       bomb,
       {},
       400,
       "gzip-Dekompression fehlgeschlagen: ",
       0},
      {"not gzip",
       "?platform=linux-amd64",
       "x",
       {{"Content-Encoding", "gzip"}},
       400,
       "gzip-Dekompression fehlgeschlagen: ",
       0},
      {"1024 bytes", "?platform=linux-amd64&version=0.30.23", file, {}, 200, "", 1024},
      // Small on the wire, measured unpacked.
      {"gzip",
       "?platform=linux-amd64",
       TestGzip(std::string(4096, 'g')),
       {{"Content-Encoding", "gzip"}},
       200,
       "",
       4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Headers h = kKey;
    h.insert(h.end(), c.headers.begin(), c.headers.end());
    Reply r = Call("POST", "/api/update/upload-binary" + c.query, c.body, h);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(testing::ErrorOf(r).rfind(c.error, 0), 0u) << r.body;
    } else {
      // The reported size is that of the unpacked file, 4096 for the gzip case, and not the number
      // of bytes sent.
      EXPECT_EQ(Obj(r.body)["size"].to_number<uint64_t>(), c.stored);
    }
    util::Result<std::string> stored = util::ReadFile(Store("zovuduv-linux-amd64"));
    EXPECT_EQ(stored.ok() ? stored->size() : 0u, c.stored);
  }
  struct stat st {};
  ASSERT_EQ(::stat(Store("zovuduv-linux-amd64").c_str(), &st), 0);
  // The stored program must be executable, whatever mode the upload had on its way.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Call("GET", "/api/update/upload-binary").body, "POST erforderlich\n");
  // The last upload named no version, so the one from the 1024-byte case is still there.
  EXPECT_EQ(Call("GET", "/api/update/binary-version", "", {}).body, "{\"version\":\"0.30.23\"}\n");
  EXPECT_EQ(Call("POST", "/api/update/upload-binary?platform=linux-amd64", file, {}).status, 401);
}

// A body announced above the limit is refused before it is read, in the route's own words.
TEST_F(ProgramFileRoutesTest, OversizedUploadsAreFailedUploads) {
  Start();
  const struct {
    const char* target;
    const char* error;
  } cases[] = {
      {"/api/update/upload-binary?platform=linux-amd64",
       "Upload fehlgeschlagen: http: request body too large"},
      {"/api/update/push", "Binary-Upload fehlgeschlagen: http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A raw connection, because only the head is sent: announcing 209715201 bytes costs nothing,
    // and a server that waited for the body would not answer.
    testing::Client client("127.0.0.1", server_->port());
    ASSERT_TRUE(client.connected());
    std::string head = std::string("POST ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : kKey) head += name + ": " + value + "\r\n";
    head += "Content-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(kProgramUploadLimit + 1) + "\r\n\r\n";
    ASSERT_TRUE(client.WriteRaw(head));
    const Reply r = client.Read();
    // Expected as 400 like other failed uploads, not as 413.
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
  }
}

TEST_F(ProgramFileRoutesTest, PushInstallsOnlyTheSignedFile) {
  Start();
  const std::string signed_file = TestProgramFile("0.30.23");
  // Carries the hash of `signed_file`, so a push is accepted for these exact bytes only.
  core::UpdateProposal p = core::testing::SignedProposal("0.30.23", signed_file);
  ASSERT_TRUE(updates_->AcceptProposal(p, 10).ok());
  // Any other program file, however well-formed, changes nothing.
  for (const std::string& attack :
       std::vector<std::string>{TestProgramFile("0.30.23", 'x'), TestProgramFile("0.99.0")}) {
    // The first file has the right version but other bytes, the second a higher version. Neither
    // the version text nor the ELF header helps when the hash differs.
    Reply r = Call("POST", "/api/update/push", attack);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(testing::ErrorOf(r), "Binary passt nicht zum aktiven Update-Proposal");
    EXPECT_TRUE(*util::ReadFile(exe_) == TestProgramFile("0.30.22"));
    // No backup means that the refusal came before any step of the replacement.
    EXPECT_FALSE(util::FileExists(exe_ + ".backup"));
  }
  // One byte below the minimum gives 400 and not 403, so the size is checked before the proposal.
  EXPECT_EQ(Call("POST", "/api/update/push", std::string(1023, 'x')).status, 400);

  // Other tasks may already be sleeping on the fake clock, so the pending restart is recognised as
  // one sleeper more than before.
  const int sleepers = clock_.sleepers();
  Reply r = Call("POST", "/api/update/push", signed_file);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Obj(r.body), (json::object{{"success", true},
                                       {"message", "Binary ersetzt — Neustart in 2 Sekunden"},
                                       {"size", signed_file.size()}}));
  // The file is replaced by the time the answer arrives; only the restart is delayed.
  EXPECT_TRUE(*util::ReadFile(exe_) == signed_file);
  EXPECT_TRUE(*util::ReadFile(exe_ + ".backup") == TestProgramFile("0.30.22"));
  // The restart follows the answer, through the graceful restart.
  clock_.WaitForSleepers(sleepers + 1);
  EXPECT_TRUE(restarts().empty());
  clock_.Advance(2s);
  while (restarts().empty()) std::this_thread::yield();
  EXPECT_EQ(restarts(), std::vector<std::string>{"Update-Push auf v0.30.23"});
}

TEST_F(ProgramFileRoutesTest, FetchFromPeerAndDirectSyncTakeOnlySignedNewerVersions) {
  Start();
  const std::string peer = "http://peer.test";
  // Validly signed but of the running version, so it passes the signature check and is refused
  // only for not being newer.
  core::UpdateProposal current = core::testing::SignedProposal("0.30.22");
  core::UpdateProposal forged = core::testing::SignedProposal("0.30.23");
  // Changed after signing, so the signature no longer matches the content.
  forged.release_notes = "changed";
  struct Case {
    const char* name;
    std::string body;  // request
    // No value stands for a peer that cannot be reached, as opposed to one that answers badly.
    std::optional<std::string> answer;
    int status;
    std::string error;
  } cases[] = {
      {"no peer", "{}", std::nullopt, 400, "peer_url Parameter fehlt"},
      {"unreachable", R"({"peer_url":"http://peer.test"})", std::nullopt, 502,
       "Peer nicht erreichbar: "},
      {"no JSON", R"({"peer_url":"http://peer.test"})", "<html>", 502,
       "Ungueltige Antwort vom Peer: "},
      {"none", R"({"peer_url":"http://peer.test"})", R"({"has_proposal":false})", 404,
       "Peer hat kein Update-Proposal"},
      {"forged", R"({"peer_url":"http://peer.test"})",
       R"({"has_proposal":true,"proposal":)" + forged.ToJson() + "}", 403,
       "Signatur des Proposals ungueltig: "},
      {"build version", R"({"peer_url":"http://peer.test"})",
       R"({"has_proposal":true,"proposal":)" + current.ToJson() + "}", 409,
       "Proposal v0.30.22 ist nicht neuer als aktuelle Version v0.30.22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_.Handle(peer + "/api/update/latest-proposal",
                 [a = c.answer](const httpclient::Request&) -> util::Result<httpclient::Response> {
                   if (!a) return util::Error("connection refused");
                   return httpclient::Response{200, {}, *a};
                 });
    Reply r = Call("POST", "/api/update/fetch-from-peer", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(testing::ErrorOf(r).rfind(c.error, 0), 0u) << r.body;
    // Checked after each case: a refused proposal must not become the active one.
    EXPECT_FALSE(updates_->HasActiveProposal());
  }

  // Direct sync from a peer with a newer version but no verified proposal of it: accepted, the
  // download fails without fetching anything, nothing is installed.
  http_.Reply(peer + "/api/version", 200, R"({"version":"0.30.23"})");
  Reply r = Call("POST", "/api/update/direct-sync", R"({"peer_url":"http://peer.test/"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Obj(r.body), (json::object{{"success", true},
                                       {"version", "0.30.23"},
                                       {"message", "Direkter Download von v0.30.23 gestartet"},
                                       {"platform", "linux-amd64"}}));
  server_.reset();  // joins the download task
  // Without an active proposal there is no signed hash to compare with, so the task must give up
  // before it asks for a file.
  EXPECT_EQ(peer_files_->requests().size(), 0u);
  EXPECT_TRUE(*util::ReadFile(exe_) == TestProgramFile("0.30.22"));
  EXPECT_TRUE(restarts().empty());

  Start();
  http_.Reply(peer + "/api/version", 200, R"({"version":"0.30.22"})");
  r = Call("POST", "/api/update/direct-sync", R"({"peer_url":"http://peer.test"})");
  // An equal version is refused as well; only a higher one starts a download.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(testing::ErrorOf(r),
            "Peer-Version v0.30.22 ist nicht neuer als aktuelle Version v0.30.22");
  // Valid JSON without a version field counts as a bad answer, not as an old version.
  http_.Reply(peer + "/api/version", 200, "{}");
  EXPECT_EQ(testing::ErrorOf(
                Call("POST", "/api/update/direct-sync", R"({"peer_url":"http://peer.test"})")),
            "Ungueltige Version-Antwort vom Peer");
}

// The peer's proposal is signed; its file comes from the proposal's own address and is installed
// only when it hashes to the signed value.
TEST_F(ProgramFileRoutesTest, FetchFromPeerInstallsOnlyTheSignedHash) {
  const std::string good = TestProgramFile("0.30.23");
  core::UpdateProposal p = core::testing::SignedProposal("0.30.23", good);
  p.download_urls = {{"linux-amd64", "http://files.test/f"}};
  // Signed again once the download address is set, so that the signature is made over the final
  // proposal.
  ASSERT_TRUE(p.Sign(core::testing::kTestFounderSeed).ok());
  struct Case {
    const char* name;
    std::string served;
    bool installs;
  } cases[] = {{"tampered", TestProgramFile("0.30.23", 'x'), false}, {"signed", good, true}};
  // The tampered file has to come first: both rounds share the program file and the restart list,
  // and its checks expect the old program and no restart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    http_.Reply("http://peer.test/api/update/latest-proposal", 200,
                R"({"has_proposal":true,"proposal":)" + p.ToJson() + "}");
    peer_files_->Reply("http://files.test/f", 200, c.served);
    Reply r = Call("POST", "/api/update/fetch-from-peer", R"({"peer_url":"http://peer.test"})");
    // Success here means only that the download has started, so the tampered file gets it too; the
    // outcome shows after the server is gone.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Obj(r.body)["message"], "Proposal v0.30.23 von Peer geholt — Download gestartet");
    server_.reset();  // joins the fetch task
    // The proposal stays active even when its file was refused.
    EXPECT_EQ(updates_->ActiveVersion(), "0.30.23");
    if (c.installs) {
      EXPECT_TRUE(*util::ReadFile(exe_) == good);
      // Recorded without the test advancing the clock, unlike the restart after a push.
      EXPECT_EQ(restarts(), std::vector<std::string>{"Fetch-from-Peer Update auf v0.30.23"});
    } else {
      EXPECT_EQ(updates_->updater()->status(), "failed");
      // The error names the address the file came from, so an operator can tell which source
      // delivered other bytes.
      const std::string error(updates_->updater()->GetStatus()["error"].as_string());
      EXPECT_NE(error.find("Hash-Mismatch von http://files.test/f"), std::string::npos) << error;
      EXPECT_FALSE(updates_->updater()->IsReady());
      EXPECT_TRUE(*util::ReadFile(exe_) == TestProgramFile("0.30.22"));
      EXPECT_TRUE(restarts().empty());
    }
  }
}

TEST_F(ProgramFileRoutesTest, InstallerDownloadsStayInTheirFolder) {
  Start();
  Put(server_->dir.File("downloads/setup.sh"), "echo hi");
  Put(server_->dir.File("downloads/Zovuduv.zip"), "zip");
  // One level above the downloads folder, where "../secret" would lead.
  Put(server_->dir.File("secret"), "not for you");
  // "..secret" would stay inside the folder but is refused too, because any ".." in a name is
  // enough. An empty name is a bad name (400), while a well-formed name without a file is 404.
  struct Case {
    std::string path;
    int status;
    std::string body_or_error;
    std::string type;
  } cases[] = {
      {"/api/download/setup.sh", 200, "echo hi", "text/plain; charset=utf-8"},
      {"/api/download/Zovuduv.zip", 200, "zip", "application/zip"},
      {"/api/download/a/b", 400, "Ungueltiger Dateiname", ""},
      {"/api/download/..secret", 400, "Ungueltiger Dateiname", ""},
      // The server's path cleaning redirects an escaped dot segment before any handler.
      {"/api/download/..%2Fsecret", 301, "", ""},
      {"/api/download/a%5Cb", 400, "Ungueltiger Dateiname", ""},
      {"/api/download/", 400, "Ungueltiger Dateiname", ""},
      {"/api/download/missing.pkg", 404, "Datei nicht verfuegbar: missing.pkg", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Call("GET", c.path, "", {});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body_or_error);
      EXPECT_EQ(r.Header("Content-Type"), c.type);
      EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
      EXPECT_EQ(r.Header("Content-Disposition"),
                "attachment; filename=" + c.path.substr(std::string("/api/download/").size()));
    } else if (c.status != 301) {
      // The redirect is left out because it comes from the server's path cleaning and carries no
      // error text of this route.
      EXPECT_EQ(testing::ErrorOf(r), c.body_or_error);
    }
    // Holds for every case, including the redirect, whose body is not compared otherwise.
    EXPECT_EQ(r.body.find("not for you"), std::string::npos);
  }
}

}  // namespace
}  // namespace zovuduv::api
