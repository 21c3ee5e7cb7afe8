/*
 * Checks the unit text, the install and uninstall commands and the process launcher. Quoting is
 * tested as a round trip: a small reader splits the ExecStart line back into arguments, which must
 * equal the inputs. The command tests run the real backend against a temporary unit folder while a
 * shell script named systemctl comes first on PATH. That script appends a line to a file on each
 * call, so the tests can compare which commands ran and in what order.
 */
#include "watchdog/service.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"
#include "util/console.h"
#include "util/file.h"

namespace zovuduv::watchdog {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Splits an ExecStart= value by systemd's command-line rules (quotes, C escapes, "%%", "$$"),
// as the service manager reads it back.
std::vector<std::string> SplitUnitCommand(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::string word;
    // Holds the quote character that is currently open, or 0 outside quotes.
    char quote = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      // Only a blank outside quotes ends a word, which is how "/srv/zovuduv data" stays one
      // argument.
      if (quote == 0 && c == ' ') break;
      if (c == '"' || c == '\'') {
        if (quote == 0) {
          quote = c;
          continue;
        }
        // Only the same character closes a quote. The other kind falls through as plain text, so
        // the apostrophe in "it's" survives inside double quotes.
        if (quote == c) {
          quote = 0;
          continue;
        }
      }
      // The character after the backslash is consumed in this same step, so an escaped quote never
      // reaches the test above and cannot close the word.
      if (c == '\\' && i + 1 < line.size()) {
        const char e = line[++i];
        if (e == 'n')
          word += '\n';
        else if (e == 't')
          word += '\t';
        else if (e == 'r')
          word += '\r';
        else if (e == 'x' && i + 2 < line.size()) {
          // Here i stands on the "x" and the two digits follow. Adding 2 leaves it on the last
          // digit, and the loop's own increment moves past it.
          word += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else
          word += e;
        continue;
      }
      // While the first word is being read, out is still empty, and that marks the program path.
      // There only "%%" is folded; in later words "$$" becomes "$" as well.
      if ((c == '%' || (c == '$' && !out.empty())) && i + 1 < line.size() && line[i + 1] == c) {
        word += c;
        ++i;
        continue;
      }
      // The program path is not variable-expanded, so a "$" stays as written there.
      if (c == '%' || (c == '$' && !out.empty())) {
        // A lone sign would be expanded by systemd, so it fails the test, but reading goes on to
        // show the full result.
        ADD_FAILURE() << "unescaped " << c << " in " << line;
      }
      if (c == '$' && out.empty()) {
        word += c;
        continue;
      }
      word += c;
    }
    out.push_back(word);
  }
  return out;
}

TEST(UnitQuotingTest, DataPathsReadBackAsTheSameArgument) {
  // The paths cover blanks, specifiers, variables, both quote characters, backslashes and control
  // characters. "$$" is the subtle one: it must be written as "$$$$" to come back as two signs.
  const std::string paths[] = {
      "/srv/zovuduv data",    "/srv/100%/data",   "/srv/$HOME/${X}",
      "/srv/\"quoted\"/it's", "/srv/back\\slash", "/srv/%h%n $$",
      "/srv/tab\there",       "/srv/line\nbreak", "/srv/plain",
  };
  for (const std::string& p : paths) {
    ServiceUnit unit;
    // The program path has its own rule: the line must hold "$dir" with a single sign but "100%%"
    // with two.
    unit.executable = "/opt/zovu duv/$dir/100%/zovuduv";
    unit.port = 8081;
    unit.p2p_port = 4002;
    unit.data_dir = p;
    EXPECT_THAT(SplitUnitCommand(ExecStartLine(unit)),
                ElementsAre("/opt/zovu duv/$dir/100%/zovuduv", "--port", "8081", "--p2p-port",
                            "4002", "--data", p))
        << ExecStartLine(unit);
  }
}

TEST(UnitFileTest, HoldsTheServiceSettings) {
  ServiceUnit unit;
  unit.executable = "/opt/zovuduv/zovuduv";
  unit.data_dir = "/var/lib/zovuduv";
  unit.user = "node";
  // The whole text is compared, so a changed, moved or added setting shows up here. The ports 8080
  // and 4001 are the defaults of ServiceUnit.
  EXPECT_EQ(UnitFileText(unit),
            "[Unit]\n"
            "Description=Zovuduv Blockchain Node - dezentrales P2P-Netzwerk mit Web-Dashboard\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/zovuduv/zovuduv\" \"--port\" \"8080\" \"--p2p-port\" \"4001\" "
            "\"--data\" \"/var/lib/zovuduv\"\n"
            "WorkingDirectory=/opt/zovuduv\n"
            "User=node\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "WatchdogSec=60\n"
            "TimeoutStopSec=30\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  // An empty user must drop the User= line altogether rather than leave it without a value.
  unit.user.clear();
  unit.executable = "/opt/100%/zovuduv";
  const std::string root = UnitFileText(unit);
  EXPECT_EQ(root.find("User="), std::string::npos);
  EXPECT_THAT(root, HasSubstr("WorkingDirectory=/opt/100%%\n"));
}

// The systemd backend on a temporary unit folder with a recording systemctl first on PATH.
class SystemdServiceTest : public ::testing::Test {
 protected:
  // gtest's ASSERT macros cannot be used in a constructor, hence EXPECT. The stub's folder goes in
  // front of the old PATH, so RunProgram finds the stub before a real systemctl.
  SystemdServiceTest() {
    EXPECT_TRUE(util::MakeDirs(dir_.File("units")).ok());
    EXPECT_TRUE(util::MakeDirs(dir_.File("bin")).ok());
    WriteStub(0);
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.File("bin") + ":" + old_path_).c_str(), 1);
  }
  // The environment belongs to the whole process, so PATH must be put back for the tests that
  // follow.
  ~SystemdServiceTest() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // A systemctl that appends its arguments as one line and fails "start" with `start_code`.
  void WriteStub(int start_code) {
    // "$*" joins the arguments with blanks, so a call of "systemctl enable zovuduv" is recorded as
    // "enable zovuduv". The line is written before the exit, so a failing start is recorded too.
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$*\" >> '" +
        dir_.File("calls") +
        "'\n"
        "[ \"$1\" = start ] && exit " +
        std::to_string(start_code) +
        "\n"
        "exit 0\n";
    ASSERT_TRUE(util::WriteFileAtomic(dir_.File("bin/systemctl"), script, 0755).ok());
  }
  // A file that cannot be read gives an empty string, which the tests take to mean that systemctl
  // was not called.
  std::string Calls() {
    auto r = util::ReadFile(dir_.File("calls"));
    return r.ok() ? *r : "";
  }

  InstallRequest Request(const std::string& data) {
    InstallRequest r;
    r.port = 9000;
    r.p2p_port = 4100;
    r.data_dir = data;
    r.executable = exe_;
    return r;
  }

  // Members are initialised in this order, and exe_ and backend_ build their paths from dir_, so
  // dir_ has to stay first.
  testsupport::TempDir dir_{"service"};
  std::string exe_ = dir_.File("zovuduv");
  std::string old_path_;
  SystemdBackend backend_{dir_.File("units")};
};

TEST_F(SystemdServiceTest, InstallWritesTheUnitAndEnablesAndStartsIt) {
  // The content does not matter: the stub never launches the program.
  ASSERT_TRUE(util::WriteFileAtomic(exe_, "program", 0755).ok());
  // A blank, a percent sign, a dollar sign and a quote in one name take the quoting through the
  // complete install.
  const std::string data = dir_.File("my data %$\"");
  util::ScopedConsoleCapture out;
  EXPECT_EQ(InstallService(Request(data), &backend_), 0);
  EXPECT_EQ(Calls(), "daemon-reload\nenable zovuduv\nstart zovuduv\n");
  auto unit = util::ReadFile(dir_.File("units/zovuduv.service"));
  ASSERT_TRUE(unit.ok());
  const size_t at = unit->find("ExecStart=");
  ASSERT_NE(at, std::string::npos);
  // 10 is the length of "ExecStart="; the value runs up to the end of that line.
  const std::string line = unit->substr(at + 10, unit->find('\n', at) - at - 10);
  EXPECT_THAT(SplitUnitCommand(line),
              ElementsAre(exe_, "--port", "9000", "--p2p-port", "4100", "--data", data));
  EXPECT_THAT(*unit, HasSubstr("WorkingDirectory=" + dir_.path() + "\n"));
  EXPECT_THAT(out.text(), HasSubstr("  Zovuduv Service installiert (systemd)\n"));
  EXPECT_THAT(out.text(),
              HasSubstr("  Der Service startet automatisch beim Systemstart (auch ohne Login).\n"));
  EXPECT_THAT(out.text(), HasSubstr("    systemctl status zovuduv"));

  // A second install changes nothing.
  const std::string before = *unit;
  util::ScopedConsoleCapture again;
  // The refusal comes from Exists, ahead of any write, which is why the unit file must be
  // unchanged afterwards.
  EXPECT_EQ(InstallService(Request(data), &backend_), 1);
  EXPECT_EQ(again.text(),
            "  Service existiert bereits. Deinstalliere zuerst:\n  zovuduv uninstall-service\n");
  EXPECT_EQ(*util::ReadFile(dir_.File("units/zovuduv.service")), before);
}

TEST_F(SystemdServiceTest, RelativeDataPathBecomesAbsolute) {
  ASSERT_TRUE(util::WriteFileAtomic(exe_, "program", 0755).ok());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory is shared by the whole process, so it is changed just around the call
  // and restored before the result is checked.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  util::ScopedConsoleCapture out;
  // "rel" does not exist; the path still resolves because ".." is removed as text.
  const int code = InstallService(Request("./rel/../nodes"), &backend_);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(code, 0);
  EXPECT_THAT(*util::ReadFile(dir_.File("units/zovuduv.service")),
              HasSubstr("\"--data\" \"" + dir_.File("nodes") + "\""));
}

TEST_F(SystemdServiceTest, RunsAsTheDataFoldersOwner) {
  const std::string data = dir_.File("owned");
  ASSERT_TRUE(util::MakeDirs(data).ok());
  // Without the right to change owners there is nothing to observe, so the test is skipped instead
  // of failed.
  if (::chown(data.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "chown needs root";
  util::ScopedConsoleCapture out;
  // The folder itself or, before it exists, its nearest existing parent names the user.
  ASSERT_EQ(InstallService(Request(data + "/not/yet"), &backend_), 0);
  const std::string unit = *util::ReadFile(dir_.File("units/zovuduv.service"));
  // An id without a passwd entry is written as its number, so both outcomes are accepted,
  // depending on the machine.
  passwd* pw = ::getpwuid(65534);
  EXPECT_THAT(unit, HasSubstr("User=" + std::string(pw != nullptr ? pw->pw_name : "65534") + "\n"));
}

TEST_F(SystemdServiceTest, FailedStartStillInstalls) {
  // Replaces the stub from the constructor: start now exits with 5, while daemon-reload and enable
  // still succeed.
  WriteStub(5);
  util::ScopedConsoleCapture out;
  EXPECT_EQ(InstallService(Request(dir_.File("d")), &backend_), 0);
  EXPECT_THAT(out.text(), HasSubstr("  Warnung: Service starten fehlgeschlagen: systemctl start "
                                    "zovuduv: Exit-Code 5\n"
                                    "  Service wurde installiert, startet aber erst beim "
                                    "naechsten Neustart.\n"));
  EXPECT_THAT(out.text(), HasSubstr("  Zovuduv Service installiert (systemd)"));
  EXPECT_TRUE(backend_.Exists());
}

TEST_F(SystemdServiceTest, UninstallStopsDisablesAndRemoves) {
  {
    util::ScopedConsoleCapture out;
    // With nothing installed the command ends after Exists, so it gives 0 and no systemctl call is
    // recorded.
    EXPECT_EQ(UninstallService(&backend_), 0);
    EXPECT_EQ(out.text(), "  Service nicht gefunden (bereits deinstalliert?).\n");
    EXPECT_EQ(Calls(), "");
  }
  {
    // Lives in its own block so that the install texts are not mixed into the capture below. The
    // call record is deleted next for the same reason.
    util::ScopedConsoleCapture quiet;
    ASSERT_EQ(InstallService(Request(dir_.File("d")), &backend_), 0);
  }
  ::unlink(dir_.File("calls").c_str());
  util::ScopedConsoleCapture out;
  EXPECT_EQ(UninstallService(&backend_), 0);
  // The order matters: stop comes before the unit is disabled and removed, and the reload comes
  // last.
  EXPECT_EQ(Calls(), "stop zovuduv\ndisable zovuduv\ndaemon-reload\n");
  EXPECT_FALSE(backend_.Exists());
  EXPECT_EQ(out.text(), "  Zovuduv Service deinstalliert (systemd)\n");
}

TEST_F(SystemdServiceTest, UnreachableServiceManagerNamesTheFix) {
  // The missing folder makes the access check in Connect fail, which stops both commands at their
  // first backend call.
  SystemdBackend missing(dir_.File("no-such-folder"));
  util::ScopedConsoleCapture quiet;
  for (int code : {InstallService(Request(dir_.File("d")), &missing), UninstallService(&missing)}) {
    EXPECT_EQ(code, 1);
  }
  util::ScopedConsoleCapture out;
  EXPECT_EQ(UninstallService(&missing), 1);
  EXPECT_THAT(out.text(), HasSubstr("  Fehler: Verbindung zum Service Manager fehlgeschlagen: "));
  EXPECT_THAT(out.text(), HasSubstr("  Tipp: als root ausfuehren\n"));
  EXPECT_EQ(Calls(), "");
}

TEST(RunProgramTest, PassesArgumentsWithoutAShell) {
  testsupport::TempDir dir("spawn");
  // A shell would split these at the blank and the semicolon.
  const std::string target = dir.File("out; touch injected");
  // With "sh -c", the words after the script arrive as $0 and $1. They are data to that shell and
  // are not parsed again, so "$x" must come out literally and the semicolon must stay in the file
  // name.
  auto code = RunProgram({"sh", "-c", "printf '%s' \"$0\" > \"$1\"", "a b $x", target});
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(*util::ReadFile(target), "a b $x");
  // A non-zero exit is a value, whereas a program that cannot be started, as in the next check, is
  // an error.
  EXPECT_EQ(*RunProgram({"false"}), 1);
  EXPECT_FALSE(RunProgram({"/no/such/program"}).ok());
}

}  // namespace
}  // namespace zovuduv::watchdog
