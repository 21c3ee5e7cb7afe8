/*
 * Drives the Updater from download to install against local scripted HTTP servers, a temporary
 * data directory and a fake clock, and checks error texts, status values, file bytes and modes.
 * The fixture hands the Updater hooks that read the fixture's own members, so a test steers it by
 * changing those members. A derived fixture stages a verified file before the test body starts,
 * which the install tests then apply or damage. Threads are lined up by waiting for sleepers,
 * status texts or a promise. The last tests cover UpdateService: storing, reloading and dismissing
 * a proposal, and counting block signals.
 */
#include "node/update/updater.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/update/test_proposals.h"
#include "httpclient/test_server.h"
#include "node/update/update_service.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "util/sha256.h"

namespace zovuduv::node {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::ScriptServer;
using httpclient::testing::SendAll;
using namespace std::chrono_literals;

// A program file of `bytes` bytes: the ELF magic, then `marker` in the middle of filler.
std::string ProgramFile(const std::string& marker, size_t bytes = kMinProgramFileBytes,
                        std::string_view magic =
                            "\x7f"
                            "ELF") {
  // Both replacements overwrite as many bytes as they insert, so the size stays `bytes`. With
  // "0.31.0" the marker starts at 196608 - 3 = 196605, three characters on either side of the
  // boundary. `bytes` must reach past that point: replace throws std::out_of_range for a start
  // beyond the end.
  std::string f(bytes, 'p');
  f.replace(0, magic.size(), magic);
  // Across a 64 KiB boundary, so the search must join two pieces.
  f.replace(3 * 65536 - marker.size() / 2, marker.size(), marker);
  return f;
}

// Content-Length is computed from the body, so a changed body still arrives as a complete answer
// and is turned down for its hash, not for a short read.
std::string Ok200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Keeps the permission bits with setuid, setgid and sticky and drops the file type: a regular file
// with st_mode 0100600 gives 0600.
mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The default lookup finds no variable, which keeps the environment of the test run out of the
  // results.
  UpdaterOptions Options(config::EnvLookup env = [](const char*) {
    return std::optional<std::string>();
  }) {
    UpdaterOptions o;
    o.data_dir = dir_.path();
    o.clock = &clock_;
    o.env = std::move(env);
    // Both hooks capture `this` and read the member when called, so a test may change active_
    // while the Updater lives. The Updater must therefore not outlive the fixture.
    o.program_path = [this]() -> util::Result<std::string> { return exe_; };
    o.active_proposal = [this] { return active_; };
    return o;
  }
  core::UpdateProposal Proposal(const std::string& version, const std::string& file,
                                const std::string& url) {
    core::UpdateProposal p = core::testing::SignedProposal(version, file);
    // Replaces the download addresses with the one given, because a test server's address is known
    // only once it runs. An empty `url` stands for a proposal without a usable address.
    p.download_urls = {{"linux-amd64", url}};
    return p;
  }

  testsupport::TempDir dir_{"updater"};
  util::FakeClock clock_;
  // Only a path at this point; tests that install write the file themselves. It must stay below
  // dir_, whose File() its initialiser calls.
  std::string exe_ = dir_.File("zovuduv");
  std::optional<core::UpdateProposal> active_;
};

TEST_F(UpdaterTest, DownloadOutcomes) {
  const std::string file = ProgramFile("0.31.0");
  struct Case {
    const char* name;
    std::string answer;
    std::function<void(core::UpdateProposal&)> change;
    std::string error;  // empty: ready
    // One request in every case: a wrong hash or a 404 is final for the source, unlike a refused
    // connection, which is tried again.
    size_t requests;
  } cases[] = {
      {"match", Ok200(file), nullptr, "", 1},
      {"upper-case hash never matches", Ok200(file),
       [](core::UpdateProposal& p) {
         // The digest stays the same number and only its letters change case, so the refusal shows
         // that hashes are compared as text, in lower case.
         std::string& h = (*p.binary_hashes)["linux-amd64"];
         for (char& c : h) c = static_cast<char>(std::toupper(c));
       },
       "Download von allen Quellen fehlgeschlagen: Hash-Mismatch von ", 1},
      {"other bytes", Ok200(file + "x"), nullptr,
       "Download von allen Quellen fehlgeschlagen: Hash-Mismatch von ", 1},
      {"404 at once", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", nullptr,
       "Download von allen Quellen fehlgeschlagen: Download von URL fehlgeschlagen: HTTP 404: 404 "
       "Not Found",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh data directory per case, so that a file staged by "match" cannot hide or fake the
    // outcome of a later case.
    testsupport::TempDir data("updater-case");
    UpdaterOptions o = Options();
    o.data_dir = data.path();
    Updater u(o);
    ScriptServer server(Answer(c.answer));
    core::UpdateProposal p = Proposal("0.31.0", file, server.url("/f"));
    if (c.change) c.change(p);
    util::Result<> r = u.DownloadAndVerify(p);
    const std::string staged = u.StagedPath("0.31.0");
    EXPECT_EQ(server.requests().size(), c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_TRUE(u.IsReadyForVersion("0.31.0"));
      EXPECT_FALSE(u.IsReadyForVersion("0.31.1"));
      EXPECT_EQ(*util::ReadFile(staged), file);
      EXPECT_EQ(Mode(staged), 0600u);
      EXPECT_EQ(Mode(data.File("updates")), 0700u);
      EXPECT_EQ(u.GetStatus().at("status").as_string(), "ready");
      EXPECT_TRUE(u.GetStatus().contains("downloaded_at"));
    } else {
      ASSERT_FALSE(r.ok());
      std::string want = c.error;
      // The table is built before the server exists, so "URL" holds the place of the real address
      // until now.
      if (auto at = want.find("URL"); at != std::string::npos) {
        want.replace(at, 3, server.url("/f"));
      }
      // Only the start is compared, since the message may go on with details such as the source.
      EXPECT_EQ(r.error().message().substr(0, want.size()), want);
      EXPECT_EQ(u.GetStatus().at("status").as_string(), "failed");
      EXPECT_EQ(u.GetStatus().at("error").as_string(), r.error().message());
      EXPECT_FALSE(util::FileExists(staged));
      // The partial download must be gone too, not just the staged name.
      EXPECT_FALSE(util::FileExists(staged + ".part"));
    }
  }
}

TEST_F(UpdaterTest, RefusedSourceIsTriedThriceAfter30And60Seconds) {
  std::string url;
  {
    // The server lives only inside this block. Once it is destroyed its port refuses connections,
    // which gives an address that fails quickly without leaving the machine.
    ScriptServer gone(Answer(""));
    url = gone.url("/f");
  }
  Updater u(Options());
  auto done = std::async(std::launch::async,
                         [&] { return u.DownloadAndVerify(Proposal("0.31.0", "x", url)); });
  // The first try has failed and the download sleeps before the second. The status already names
  // the coming try during the wait, hence "Versuch 2/3" here.
  clock_.WaitForSleepers(1);
  EXPECT_NE(u.GetStatus().at("status_message").as_string().find("Versuch 2/3"), std::string::npos);
  clock_.Advance(29s);
  // 29 of 30 seconds have passed on the fake clock; the 50 ms are real time, in which a call that
  // ended too early would show up.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1s);
  // The third try waits 60 s.
  while (u.GetStatus().at("status_message").as_string().find("Versuch 3/3") == std::string::npos) {
    std::this_thread::yield();
  }
  // The text changes before the sleep begins, so seeing "Versuch 3/3" is not enough. Time advanced
  // before the sleeper is registered would not count towards its 60 seconds, and the download
  // would wait on.
  clock_.WaitForSleepers(1);
  clock_.Advance(59s);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1s);
  util::Result<> r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("Download von " + url + " fehlgeschlagen: HTTP-Request"),
            std::string::npos)
      << r.error().message();
}

TEST_F(UpdaterTest, ResetCancelsAWaitingDownload) {
  std::string url;
  {
    ScriptServer gone(Answer(""));
    url = gone.url("/f");
  }
  Updater u(Options());
  auto done = std::async(std::launch::async,
                         [&] { return u.DownloadAndVerify(Proposal("0.31.0", "x", url)); });
  clock_.WaitForSleepers(1);
  // The clock is never advanced here, so the download can only return because Reset wakes it from
  // its 30 second wait.
  u.Reset();
  util::Result<> r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Download abgebrochen (Reset)");
  // The cancelled call returns an error, yet the state ends at "idle" and not "failed": Reset has
  // the last word.
  EXPECT_EQ(u.status(), "idle");
}

TEST_F(UpdaterTest, SingleFlightAcrossVersions) {
  const std::string file = ProgramFile("0.31.0");
  std::promise<void> release;
  // Shared, so that every request the server handles could wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> served{0};
  // Runs on the server's side while the test thread reads `served`, hence the atomic. Counting
  // before the wait tells the test that the first download is in flight and held there.
  ScriptServer server([&](int fd, const std::string&) {
    ++served;
    released.wait();
    SendAll(fd, Ok200(file));
  });
  Updater u(Options());
  const core::UpdateProposal a = Proposal("0.31.0", file, server.url("/a"));
  auto first = std::async(std::launch::async, [&] { return u.DownloadAndVerify(a); });
  while (served == 0) std::this_thread::yield();
  // Another version is refused at once and touches nothing.
  util::Result<> other = u.DownloadAndVerify(Proposal("0.32.0", "y", server.url("/b")));
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(ErrUpdateBusy()));
  // An install during a download is refused for its status, before the busy error comes into play.
  EXPECT_EQ(u.ApplyUpdate().error().message(),
            "kein verifiziertes Update verfuegbar (Status: downloading)");
  // The same version waits for the running download and shares its result.
  auto second = std::async(std::launch::async, [&] { return u.DownloadAndVerify(a); });
  // Besides showing that the second call blocks, the 50 ms give it time to join the running
  // flight. If it arrived after the release, it could start a download of its own and `served`
  // would be 2.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(served, 1);
  EXPECT_EQ(*Updater::HashFile(u.StagedPath("0.31.0")), util::Sha256Hex(file));
  EXPECT_FALSE(util::FileExists(u.StagedPath("0.32.0")));
}

TEST_F(UpdaterTest, IntegrityChecks) {
  // Each failing file breaks one rule and keeps the others, so the error names the check under
  // test. The passing files have exactly kMinProgramFileBytes bytes, which shows that the floor
  // itself is accepted. The "MZ" literal ends at its zero byte as a string_view, so three bytes
  // are replaced and the fourth stays 'p'.
  struct Case {
    const char* name;
    std::string file;
    std::string version;
    std::string error;  // empty: passes
  } cases[] = {
      {"plain version", ProgramFile("0.31.0"), "0.31.0", ""},
      {"v and version", ProgramFile("v0.31.0"), "0.31.0", ""},
      {"3 MiB", ProgramFile("0.31.0", 3 << 20), "0.31.0",
       "Binary zu klein (3 MB, erwartet mind. 4 MB) — Download moeglicherweise abgebrochen"},
      {"not ELF", ProgramFile("0.31.0", kMinProgramFileBytes, "MZ\x90\x00"), "0.31.0",
       "Binary hat ungueltigen Header (keine gueltige linux-Binary) — Download moeglicherweise "
       "korrupt"},
      {"other version", ProgramFile("0.30.0"), "0.31.0",
       "Version '0.31.0' nicht in Binary gefunden — Binary passt nicht zum Update (erwartet einen "
       "der Strings: [0.31.0 v0.31.0])"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.File("check");
    ASSERT_TRUE(util::WriteFileAtomic(path, c.file).ok());
    util::Result<> r = Updater::VerifyBinaryIntegrity(path, c.version);
    // Compares the whole text, with success mapped to "", so one line covers passing and failing
    // cases.
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error) << c.name;
  }
}

TEST_F(UpdaterTest, ServingCopyFollowsTheSetting) {
  const std::string file = ProgramFile("0.31.0");
  // Only the exact text "0" turns serving off. Unset, "00" and "false" all leave it on, so the
  // value is not read as a number or a boolean.
  struct Case {
    std::optional<std::string> value;
    bool written;
  } cases[] = {{std::nullopt, true}, {"0", false}, {"00", true}, {"false", true}};
  for (const Case& c : cases) {
    testsupport::TempDir data("updater-serve");
    UpdaterOptions o = Options([&](const char* name) {
      return std::string(name) == "ZOVUDUV_UPDATE_SERVE" ? c.value : std::nullopt;
    });
    o.data_dir = data.path();
    Updater u(o);
    ScriptServer server(Answer(Ok200(file)));
    ASSERT_TRUE(u.DownloadAndVerify(Proposal("0.31.0", file, server.url())).ok());
    const std::string copy = u.ServingDir() + "/zovuduv-linux-amd64";
    EXPECT_EQ(util::FileExists(copy), c.written) << c.value.value_or("unset");
    // With serving off not even the directory is made.
    EXPECT_EQ(util::FileExists(u.ServingDir()), c.written);
    if (c.written) {
      // The served copy is executable for everyone, while the staged file stays 0600.
      EXPECT_EQ(Mode(copy), 0755u);
      EXPECT_EQ(*util::ReadFile(u.ServingDir() + "/VERSION"), "0.31.0");
      EXPECT_EQ(Mode(u.ServingDir() + "/VERSION"), 0644u);
    }
  }
}

TEST_F(UpdaterTest, RefusesWhatItCannotCheck) {
  Updater u(Options());
  EXPECT_EQ(u.ApplyUpdate().error().message(),
            "kein verifiziertes Update verfuegbar (Status: idle)");
  core::UpdateProposal p = Proposal("0.31.0", "x", "http://127.0.0.1:1/f");
  // Without a hash nothing could be verified, so the call ends before the address is used,
  // although one is present.
  p.binary_hashes.reset();
  EXPECT_EQ(u.DownloadAndVerify(p).error().message(),
            "kein Binary-Hash fuer Plattform linux-amd64 im Proposal (keine Peer-Fallbacks "
            "konfiguriert)");
  // An empty address counts as none, and no peer hook is set on this Updater, so no source
  // remains.
  p = Proposal("0.31.0", "x", "");
  EXPECT_EQ(u.DownloadAndVerify(p).error().message(),
            "kein Download fuer Plattform linux-amd64 verfuegbar (keine URLs im Proposal und "
            "keine Peers)");
  // The version becomes part of the staged file's name, so a text with path parts such as
  // "../../x" must be refused before a path is built from it. Four number parts are refused as
  // well.
  for (const char* bad : {"../../x", "1.2.3.4"}) {
    p = Proposal(bad, "x", "http://127.0.0.1:1/f");
    EXPECT_EQ(u.DownloadAndVerify(p).error().message(),
              std::string("ungueltige Version: \"") + bad + "\"");
  }
  // The direct download's hash is the active proposal's of that version, none without one.
  EXPECT_EQ(u.DownloadDirect("http://127.0.0.1:1", "0.31.0").error().message(),
            "kein Binary-Hash fuer Plattform linux-amd64 im Proposal (keine Peer-Fallbacks "
            "konfiguriert)");
  // An active proposal for 0.30.0 does not lend its hash to a request for 0.31.0.
  active_ = core::testing::SignedProposal("0.30.0");
  EXPECT_FALSE(u.DownloadDirect("http://127.0.0.1:1", "0.31.0").ok());
  // Refusals made before a download starts leave no trace: the status is still "idle", not
  // "failed", and the updates directory was never created.
  EXPECT_EQ(u.status(), "idle");
  EXPECT_FALSE(util::FileExists(dir_.File("updates")));
}

TEST_F(UpdaterTest, DirectDownloadFromAPeerChecksHashAndFile) {
  const std::string good = ProgramFile("0.31.0");
  active_ = core::testing::SignedProposal("0.31.0", good);
  Updater u(Options());
  ScriptServer peer(Answer(Ok200(good)));
  // The base ends in surplus slashes on purpose; the request line below must still start with a
  // single one.
  ASSERT_TRUE(u.DownloadDirect(peer.url("/") + "/", "0.31.0").ok());
  EXPECT_NE(peer.requests().at(0).find(
                "GET /api/update/serve-binary?platform=linux-amd64&zip=0 HTTP/1.1"),
            std::string::npos);
  EXPECT_TRUE(u.IsReadyForVersion("0.31.0"));
  // A signed hash of a file that is no program of ours still fails the file check.
  const std::string small = "tiny";
  // The hook reads active_ afresh, so the same Updater now expects the hash of "tiny". Those 4
  // bytes match it and fail only at the size floor, which shows that a correct hash does not
  // replace the file checks.
  active_ = core::testing::SignedProposal("0.31.0", small);
  ScriptServer other(Answer(Ok200(small)));
  util::Result<> r = u.DownloadDirect(other.url(), "0.31.0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message().rfind("Binary-Integritaetspruefung fehlgeschlagen: Binary zu klein", 0),
      0u);
}

// Starts each test with the old program at exe_ and a verified 0.31.0 staged, that is, in status
// "ready". Members are built in order: server_ needs new_ for its answer, and updater_ comes after
// server_ so that it is destroyed first.
class ApplyTest : public UpdaterTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(util::WriteFileAtomic(exe_, old_, 0755).ok());
    updater_ = std::make_unique<Updater>(Options());
    // Counts calls, so a test can tell whether an install got as far as the hook.
    updater_->SetBeforeApply([this] { ++paused_; });
    ASSERT_TRUE(updater_->DownloadAndVerify(Proposal("0.31.0", new_, server_.url())).ok());
  }
  const std::string old_ = ProgramFile("0.30.0");
  const std::string new_ = ProgramFile("0.31.0");
  ScriptServer server_{Answer(Ok200(new_))};
  std::unique_ptr<Updater> updater_;
  int paused_ = 0;
};

TEST_F(ApplyTest, InstallsTheVerifiedFileAndKeepsTheOldOne) {
  util::Result<std::string> r = updater_->ApplyUpdate();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, exe_);
  EXPECT_EQ(*util::ReadFile(exe_), new_);
  // The installed file is executable although the staged one was 0600, so the mode is set during
  // the install and not carried over.
  EXPECT_EQ(Mode(exe_), 0755u);
  EXPECT_EQ(*util::ReadFile(exe_ + ".backup"), old_);
  EXPECT_FALSE(util::FileExists(exe_ + ".tmp"));
  EXPECT_FALSE(util::FileExists(updater_->StagedPath("0.31.0")));
  EXPECT_EQ(paused_, 1);
  EXPECT_EQ(updater_->GetStatus().at("status_message").as_string(),
            "Update auf v0.31.0 installiert — Neustart erforderlich");
  // The staged file is used up: a second call finds status "done" instead of "ready" and is
  // refused.
  EXPECT_EQ(updater_->ApplyUpdate().error().message(),
            "kein verifiziertes Update verfuegbar (Status: done)");
}

TEST_F(ApplyTest, AStagedFileChangedAfterItsCheckIsRefused) {
  // Same size, one byte different: only the re-hash can tell.
  std::string forged = new_;
  // Offset 100 lies between the ELF magic and the version text at 196605, so the size, header and
  // version checks would all still pass.
  forged[100] = 'X';
  ASSERT_TRUE(util::WriteFileAtomic(updater_->StagedPath("0.31.0"), forged, 0600).ok());
  util::Result<std::string> r = updater_->ApplyUpdate();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind(
                "Pre-Apply Integritaetspruefung fehlgeschlagen: Hash-Mismatch von ", 0),
            0u)
      << r.error().message();
  EXPECT_EQ(*util::ReadFile(exe_), old_);
  EXPECT_FALSE(util::FileExists(exe_ + ".tmp"));
  // The refusal comes before the old program is linked to its backup name and, as the zero count
  // below shows, before the hook runs.
  EXPECT_FALSE(util::FileExists(exe_ + ".backup"));
  EXPECT_EQ(paused_, 0);
  EXPECT_EQ(updater_->status(), "failed");
  // A failed install needs a new download.
  EXPECT_EQ(updater_->ApplyUpdate().error().message(),
            "kein verifiziertes Update verfuegbar (Status: failed)");
}

// A failure at any install step leaves the old program in place, with nothing half-written
// beside it, and the Updater "failed".
TEST_F(ApplyTest, AFailureAtEachStepLeavesTheProgramInPlace) {
  // Each entry blocks one step through the file system. The directories get a child "x" because a
  // non-empty directory can be neither opened for writing as a file nor removed by a plain unlink
  // or rmdir. The ASSERT inside a lambda leaves only that lambda, not the test.
  struct Case {
    const char* name;
    std::function<void()> break_step;
    std::string error;
  } cases[] = {
      {"staged file gone", [&] { ::unlink(updater_->StagedPath("0.31.0").c_str()); },
       "Binary ersetzen fehlgeschlagen: "},
      {"copy beside the program blocked",
       [&] { ASSERT_TRUE(util::MakeDirs(exe_ + ".tmp/x").ok()); },
       "Binary ersetzen fehlgeschlagen: "},
      {"backup blocked", [&] { ASSERT_TRUE(util::MakeDirs(exe_ + ".backup/x").ok()); },
       "Backup der laufenden Binary fehlgeschlagen: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_step();
    util::Result<std::string> r = updater_->ApplyUpdate();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    // The backup case fails after the new bytes were copied, so this also shows that the rename
    // over the program comes after the backup.
    EXPECT_EQ(*util::ReadFile(exe_), old_);
    EXPECT_EQ(Mode(exe_), 0755u);
    EXPECT_EQ(updater_->status(), "failed");
    // Clean up and stage again for the next case.
    std::filesystem::remove_all(exe_ + ".tmp");
    // Removes the blocking directory with its child; otherwise the next case would fail at this
    // step instead of its own.
    std::filesystem::remove_all(exe_ + ".backup");
    updater_->Reset();
    ASSERT_TRUE(updater_->DownloadAndVerify(Proposal("0.31.0", new_, server_.url())).ok());
  }
  // With the obstacles gone the same Updater installs normally, so earlier failures leave nothing
  // behind that blocks it.
  EXPECT_TRUE(updater_->ApplyUpdate().ok());
  EXPECT_EQ(*util::ReadFile(exe_), new_);
}

TEST_F(ApplyTest, ResetDeletesTheStagedFile) {
  const std::string staged = updater_->StagedPath("0.31.0");
  ASSERT_TRUE(util::FileExists(staged));
  updater_->Reset();
  EXPECT_FALSE(util::FileExists(staged));
  // Compares the whole object, so target_version, error and downloaded_at must be absent, not
  // merely empty.
  EXPECT_EQ(updater_->GetStatus(), (boost::json::object{{"status", "idle"},
                                                        {"status_message", ""},
                                                        {"progress", 0},
                                                        {"platform", "linux-amd64"}}));
  // The served copy stays.
  EXPECT_TRUE(util::FileExists(updater_->ServingDir() + "/zovuduv-linux-amd64"));
}

TEST(UpdateServiceTest, StartUpAndHooks) {
  testsupport::TempDir dir("update-service");
  util::FakeClock clock;
  UpdateServiceOptions o;
  o.data_dir = dir.path();
  o.founder = core::testing::TestFounderKey();
  o.clock = &clock;
  UpdateService s(o);
  int paused = 0;
  s.SetBeforeApply([&] { ++paused; });
  EXPECT_FALSE(s.HasActiveProposal());
  EXPECT_EQ(s.ActiveProposal(), (std::pair<std::string, std::string>()));
  ASSERT_TRUE(s.AcceptProposal(core::testing::SignedProposal("0.99.0"), 50).ok());
  EXPECT_EQ(s.Status(), "signaling");
  EXPECT_EQ(s.ActiveVersion(), "0.99.0");
  EXPECT_EQ(s.ActiveProposal().first, "0.99.0");
  // The second part of the pair is the proposal as JSON. Parsing it back and verifying it against
  // the founder key shows that the signature survives the round trip.
  EXPECT_TRUE(core::ProposalFromJson(s.ActiveProposal().second)->Verify(o.founder).ok());
  EXPECT_TRUE(util::FileExists(dir.File("update_proposal.json")));

  // The next start: a fresh updater keeps the hook; the stored proposal comes back.
  UpdateService next(o);
  // Holding the old Updater keeps its memory in use, so the new one cannot get the same address
  // and the pointers are sure to differ.
  std::shared_ptr<Updater> first = next.updater();
  next.ResetUpdater(dir.path());
  EXPECT_NE(next.updater(), first);
  EXPECT_EQ(next.LoadProposal(dir.path()), std::optional<std::string>("0.99.0"));
  // Signalling is not resumed from disk: the proposal was "signaling" in the first service and
  // comes back as "proposed".
  EXPECT_EQ(next.Status(), "proposed");
  next.DismissProposal();
  EXPECT_FALSE(next.HasActiveProposal());
  EXPECT_FALSE(util::FileExists(dir.File("update_proposal.json")));
  // Dismissing also deletes the stored file, so a later load finds nothing to bring back.
  EXPECT_EQ(next.LoadProposal(dir.path()), std::nullopt);
}

TEST(UpdateServiceTest, BlocksSignalWithTheProposedVersionOrANewerOne) {
  // A block signals when its text equals the proposed version or its number is higher: "1.0" beats
  // 0.31.0 with only two parts, while "0.31" is equal in number but not in text. An older or empty
  // version does not signal.
  struct Case {
    const char* supported;
    bool signals;
  } cases[] = {{"0.31.0", true},
               {"0.31.1", true},
               {"1.0", true},
               // Numerically equal but another text: no signal.
               {"v0.31.0", false},
               {"0.30.22", false},
               {"", false},
               {"0.31", false}};
  for (const Case& c : cases) {
    UpdateServiceOptions o;
    o.founder = core::testing::TestFounderKey();
    UpdateService s(o);
    s.RecordBlock(1, c.supported);  // without a proposal nothing is counted
    ASSERT_TRUE(s.proposals().SubmitProposal(core::testing::SignedProposal("0.31.0")).ok());
    s.proposals().StartSignaling(100);
    s.RecordBlock(101, c.supported);
    const boost::json::object info = s.proposals().GetInfo();
    // The total is 1 in every case: block 1 came before the proposal and is left out, and block
    // 101 counts towards the total even when it does not signal.
    EXPECT_EQ(info.at("signaling").at("total_blocks").as_uint64(), 1u) << c.supported;
    EXPECT_EQ(info.at("signaling").at("signal_count").as_uint64(), c.signals ? 1u : 0u)
        << c.supported;
  }
}

}  // namespace
}  // namespace zovuduv::node
