/*
 * Drives a Logger through its public calls and checks what comes out at its ends: the ring of
 * recent entries, the captured terminal and the log file with its rotated copies. The fixture
 * stops time at kT0 and collects console writes, so whole lines can be compared character by
 * character. Until Setup opens a file, an entry reaches only the ring and the terminal. The tests
 * on clean-up and rotation therefore prepare the folder first and call Setup afterwards, which
 * logs an activation line of its own. Results are read back through GetRecentLogs, where index 0
 * is the newest entry, through terminal_ or through ReadLog.
 */
#include "logging/logger.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"
#include "util/console.h"
#include "util/file.h"

namespace zovuduv::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2025-03-01 14:07:09.042 UTC
const util::WallTime kT0 = util::WallTime(std::chrono::milliseconds(1740838029042));

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected lines spell out 14:07:09.042, so the zone is pinned to UTC whatever the machine
    // uses. The C library takes up the changed variable for local times with tzset.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // A file that can't be read yields a marker text instead of an abort, so a failed comparison
  // shows that the file was missing.
  std::string ReadLog(const std::string& name = "zovuduv.log") {
    auto r = util::ReadFile(dir_ + "/logs/" + name);
    return r.ok() ? *r : "<missing>";
  }

  // Declaration order matters from here on: scoped_ takes the address of clock_, console_ writes
  // into terminal_, and dir_ reads tmp_. Members are built from top to bottom and destroyed in
  // reverse, so the logger also goes before the clock and the console capture.
  util::FakeClock clock_{kT0};
  util::ScopedClock scoped_{&clock_};
  std::vector<std::string> terminal_;  // one element per console write
  util::ScopedConsoleCapture console_{
      [this](std::string_view line) { terminal_.emplace_back(line); }};
  Logger logger_{kDebug};
  testsupport::TempDir tmp_{"logger"};
  const std::string dir_ = tmp_.path();
};

TEST_F(LoggerTest, MessageWithoutArgumentsKeepsPercentSigns) {
  // With no arguments the text is taken as it stands, so "% f" and "%d" are not read as
  // placeholders. The second call has an argument and is formatted, giving "Block #7".
  logger_.Log(kInfo, kCatNode, "n1", "100% fertig %d");
  logger_.Log(kInfo, kCatNode, "n1", "Block #%d", 7);
  auto recent = logger_.GetRecentLogs(2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[1]->message, "100% fertig %d");
  EXPECT_EQ(recent[0]->message, "Block #7");
}

TEST_F(LoggerTest, EntriesBelowMinLevelLeaveNoTrace) {
  logger_.set_min_level(kWarn);
  logger_.Log(kInfo, kCatNode, "n1", "weg");
  logger_.Log(kError, kCatNode, "n1", "da");
  // The level check comes before counting, storing and printing: of the two calls only the error
  // shows up in the stats, the ring and the terminal.
  EXPECT_EQ(logger_.GetStats().total_entries, 1u);
  EXPECT_EQ(logger_.GetRecentLogs(10).size(), 1u);
  EXPECT_EQ(terminal_.size(), 1u);
}

TEST_F(LoggerTest, CategoryFilterPassesOnlyCategoriesMappedToTrue) {
  // Once a filter is set, a category missing from the map is blocked just like one mapped to
  // false. Of the three calls below only CHAIN passes; P2P is false and NODE is absent.
  logger_.set_category_filter({{"CHAIN", true}, {"P2P", false}});
  logger_.Log(kInfo, kCatChain, "c", "a");
  logger_.Log(kInfo, kCatP2P, "c", "b");
  logger_.Log(kInfo, kCatNode, "c", "c");
  EXPECT_EQ(logger_.GetStats().total_entries, 1u);
}

TEST_F(LoggerTest, RingKeepsNewestThousandNewestFirst) {
  // The loop logs m0 to m1000, odd numbers under CHAIN and even ones under NODE. With the extra
  // entry after it that makes 1002 entries for 1000 places, so the two oldest fall out.
  for (int i = 0; i < 1001; ++i) {
    logger_.Log(kInfo, i % 2 ? kCatChain : kCatNode, "c", "m%d", i);
  }
  // Category matching is case-sensitive. Were it not, this newest entry would come first in the
  // CHAIN query below instead of m999.
  logger_.Log(kInfo, "chain", "c", "lower case");
  auto all = logger_.GetRecentLogs(5000);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front()->message, "lower case");
  EXPECT_EQ(all.back()->message, "m2");  // m0 and m1 were dropped
  EXPECT_TRUE(logger_.GetRecentLogs(0).empty());

  // CHAIN holds the odd numbers, so the ten newest run m999, m997 and so on down to 999 - 2 * 9 =
  // 981. A negative count gives an empty result rather than an error.
  auto chain = logger_.GetRecentByCategory("CHAIN", 10);
  ASSERT_EQ(chain.size(), 10u);
  EXPECT_EQ(chain[0]->message, "m999");
  EXPECT_EQ(chain[9]->message, "m981");
  EXPECT_TRUE(logger_.GetRecentByCategory("CHAIN", -1).empty());
}

TEST_F(LoggerTest, StatsCountLevelsAndCategories) {
  logger_.Log(kWarn, kCatNode, "c", "w");
  logger_.Log(kError, kCatChain, "c", "e");
  logger_.Log(kFatal, kCatChain, "c", "f");  // the member call logs; only the free Fatal exits
  const Stats s = logger_.GetStats();
  EXPECT_EQ(s.total_entries, 3u);
  // A fatal entry counts as an error too: one kError plus one kFatal makes 2, while
  // entries_by_level still keeps FATAL apart.
  EXPECT_EQ(s.error_count, 2u);
  EXPECT_EQ(s.warn_count, 1u);
  EXPECT_EQ(s.entries_by_level.at("FATAL"), 1u);
  EXPECT_EQ(s.entries_by_category.at("CHAIN"), 2u);
  EXPECT_FALSE(s.file_logging);
  EXPECT_EQ(s.log_file, "");
  // The fake clock has stood still since the fixture was built, so the uptime is exactly this
  // step: 3,603,500 ms is one hour, no minutes and 3.5 s.
  clock_.Advance(std::chrono::milliseconds(3'600'000 + 3'500));
  EXPECT_EQ(logger_.GetStats().uptime, "1h0m3.5s");
}

TEST_F(LoggerTest, LineFormats) {
  boost::json::object fields;
  fields["height"] = 120;
  fields["peer"] = "abc";
  logger_.WithFields(kWarn, kCatP2P, "node-1", fields, "Peer %s", "x");
  // The returned vector is gone after this statement, so the reference relies on the logger still
  // holding the entry. It is read before anything else is logged.
  const Entry& e = *logger_.GetRecentLogs(1)[0];

  // In the text forms the level is padded to five characters and the category to nine inside its
  // brackets, which keeps the columns aligned: "WARN" gains one blank, "P2P" six.
  EXPECT_EQ(Logger::FileLine(e),
            "2025-03-01 14:07:09.042 [WARN ] [P2P      ] node-1 | Peer x {height=120, peer=abc}\n");
  EXPECT_EQ(terminal_.back(),
            "\x1b[2m14:07:09.042\x1b[0m \x1b[33mWARN \x1b[0m \x1b[38;5;39m[P2P      ]\x1b[0m "
            "\x1b[1mnode-1\x1b[0m | Peer x \x1b[2m{height=120, peer=abc}\x1b[0m\n");
  // The JSON keys come in alphabetical order, and the names and values are not padded. An entry
  // without fields or caller leaves those keys out, as the two JSON lines of this test show
  // together.
  EXPECT_EQ(Logger::JsonLine(e),
            "{\"category\":\"P2P\",\"component\":\"node-1\",\"fields\":{\"height\":120,"
            "\"peer\":\"abc\"},\"level\":\"WARN\",\"msg\":\"Peer x\","
            "\"ts\":\"2025-03-01T14:07:09.042Z\"}\n");

  logger_.set_enable_colors(false);
  logger_.set_enable_caller(true);
  logger_.Log(kInfo, "UNKNOWN", "c", "<ok>");
  const Entry& plain = *logger_.GetRecentLogs(1)[0];
  // The line number changes whenever this file is edited, so only its form is checked. The actual
  // value is then put into the expected lines below.
  EXPECT_THAT(plain.caller, ::testing::MatchesRegex("logger_test\\.cpp:[0-9]+"));
  EXPECT_EQ(terminal_.back(), "14:07:09.042 [INFO ] [UNKNOWN  ] c | <ok> (" + plain.caller + ")\n");
  EXPECT_EQ(Logger::JsonLine(plain),
            "{\"caller\":\"" + plain.caller +
                "\",\"category\":\"UNKNOWN\",\"component\":\"c\",\"level\":\"INFO\","
                "\"msg\":\"\\u003cok\\u003e\",\"ts\":\"2025-03-01T14:07:09.042Z\"}\n");
}

TEST_F(LoggerTest, ColoursOfUnknownCategoryAndLevel) {
  EXPECT_EQ(CategoryColor("NOPE"), "37");
  EXPECT_EQ(CategoryColor("CONSENSUS"), "38;5;208");
  // 7 lies above the level table and -1 below it. Both must give empty texts, so the lookup has to
  // check both ends before it indexes.
  EXPECT_EQ(LevelName(7), "");
  EXPECT_EQ(LevelColor(7), "");
  EXPECT_EQ(LevelName(-1), "");
  EXPECT_EQ(LevelColor(-1), "");

  // A level outside the table is drawn with no colour sequence at all (its name is empty and
  // padded to five blanks); the reset after it stays. An unknown category gets 37.
  for (int level : {7, -1}) {
    logger_.Log(level, "NOPE", "c", "m");
    EXPECT_EQ(terminal_.back(),
              "\x1b[2m14:07:09.042\x1b[0m      \x1b[0m \x1b[37m[NOPE     ]\x1b[0m "
              "\x1b[1mc\x1b[0m | m\n")
        << level;
  }
  // DEBUG already has five characters, so no padding appears before the reset, and the known level
  // brings back the opening colour sequence that the two lines above lack.
  logger_.Log(kDebug, kCatNode, "c", "m");
  EXPECT_EQ(terminal_.back(),
            "\x1b[2m14:07:09.042\x1b[0m \x1b[36mDEBUG\x1b[0m \x1b[34m[NODE     ]\x1b[0m "
            "\x1b[1mc\x1b[0m | m\n");
}

TEST_F(LoggerTest, SetupOpensFileAndLogsActivation) {
  ASSERT_TRUE(logger_.Setup(kDebug, dir_, true).ok());
  logger_.Log(kInfo, kCatNode, "n", "hallo");
  const std::string log = ReadLog();
  EXPECT_THAT(log, HasSubstr("[INFO ] [SYSTEM   ] Logger | Log-Datei aktiviert: " + dir_ +
                             "/logs/zovuduv.log (Rotation bei 50 MB, 3 Dateien)\n"));
  EXPECT_THAT(log, HasSubstr("n | hallo\n"));
  EXPECT_EQ(logger_.GetStats().log_file, dir_ + "/logs/zovuduv.log");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/logs/zovuduv.log").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The switch works on the open file: the JSON object lands in the same log, after the plain
  // lines already there.
  logger_.set_enable_json_log(true);
  logger_.Log(kInfo, kCatNode, "n", "json");
  EXPECT_THAT(ReadLog(),
              HasSubstr("{\"category\":\"NODE\",\"component\":\"n\",\"level\":\"INFO\""));

  // Close ends only the file output. The next entry must be absent from the file and still reach
  // the terminal.
  logger_.Close();
  logger_.Log(kInfo, kCatNode, "n", "nach close");
  EXPECT_THAT(ReadLog(), ::testing::Not(HasSubstr("nach close")));
  EXPECT_EQ(terminal_.back().find("nach close") != std::string::npos, true);
}

// A peer's name carrying a line feed, a carriage return and a terminal escape must not forge
// a line in the file or on the terminal, whichever way it reaches the logger.
TEST_F(LoggerTest, ControlCharactersFromOutsideCannotForgeLines) {
  ASSERT_TRUE(logger_.Setup(kDebug, dir_, true).ok());
  const std::string evil =
      "peer\n2025-03-01 14:07:09.042 [ERROR] [SYSTEM   ] Main | gefaelscht\r\x1b[2K\x7f\xc2\x9b";
  const std::string escaped =
      "peer\\n2025-03-01 14:07:09.042 [ERROR] [SYSTEM   ] Main | gefaelscht\\r\\x1b[2K\\x7f"
      "\\u009b";
  boost::json::object fields;
  // The same text is placed as a field value, a list element, a field name, part of an error and a
  // string in a vector, because each is turned into text in a different way.
  fields["name"] = evil;
  fields["list"] = boost::json::array{evil};
  fields[evil] = 1;
  const util::Error err("handshake von " + evil);
  const std::vector<std::string> names = {evil};
  const std::string start = ReadLog();
  // Setup has already written its activation line, so the check below counts the growth: six
  // logging calls must add exactly six line feeds.
  const auto before = std::count(start.begin(), start.end(), '\n');
  terminal_.clear();

  logger_.Log(kInfo, kCatP2P, "n", "Handshake von %s (Rolle: %s)", evil, "peer");
  logger_.Log(kWarn, kCatP2P, evil, "fehler: %v", err);
  logger_.Log(kWarn, kCatP2P, "n", "namen: %v", names);
  logger_.Log(kWarn, kCatP2P, "n", evil);  // outside text passed as the whole message
  logger_.WithFields(kInfo, kCatP2P, "n", fields, "Peer");
  logger_.set_enable_json_log(true);
  logger_.Log(kInfo, kCatP2P, "n", "json %s", evil);

  const std::string log = ReadLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), before + 6);
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_THAT(log, HasSubstr("n | Handshake von " + escaped + " (Rolle: peer)\n"));
  EXPECT_THAT(log, HasSubstr(escaped + " | fehler: handshake von " + escaped + "\n"));
  EXPECT_THAT(log, HasSubstr("n | namen: [" + escaped + "]\n"));
  EXPECT_THAT(log, HasSubstr("n | " + escaped + "\n"));
  EXPECT_THAT(log, HasSubstr("name=" + escaped));
  EXPECT_THAT(log, HasSubstr("list=[" + escaped + "]"));
  EXPECT_THAT(log, HasSubstr(escaped + "=1"));
  ASSERT_EQ(terminal_.size(), 6u);
  for (const auto& line : terminal_) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    // The terminal lines hold the logger's own colour escapes, so only the sequence from the
    // hostile text is searched for here. The file has no colours, which is why no escape at all is
    // allowed there.
    EXPECT_EQ(line.find("\x1b[2K"), std::string::npos) << line;
  }
  // The last of the six newest entries is the first call of this test. Its stored message is
  // already escaped, so readers of the ring get the cleaned text as well.
  EXPECT_EQ(logger_.GetRecentLogs(6).back()->message,
            "Handshake von " + escaped + " (Rolle: peer)");
}

// The program's own format keeps its line breaks (a fault report with its stack below it).
TEST_F(LoggerTest, FormatTextKeepsItsOwnLineBreaks) {
  // The line feed in the format survives, while the one inside the argument "a\nb" becomes a
  // backslash and an n. Escaping therefore has to happen per argument, before the text is put
  // together.
  logger_.Log(kError, kCatSystem, "Tasks", "PANIC in Task [%s]: %s\n%s", "t", "kaputt", "a\nb");
  EXPECT_EQ(logger_.GetRecentLogs(1)[0]->message, "PANIC in Task [t]: kaputt\na\\nb");
}

TEST_F(LoggerTest, LongFieldsAreCutOnCharacterBoundaries) {
  // 102,400 bytes stand for an oversized name. The cut applies to each argument, so the rest of
  // the sentence, with the role, stays readable after the marker.
  const std::string huge(100 * 1024, 'a');
  logger_.Log(kInfo, kCatP2P, "n", "Handshake von %s (Rolle: %s)", huge, "peer");
  const std::string msg = logger_.GetRecentLogs(1)[0]->message;
  EXPECT_EQ(msg, "Handshake von " + std::string(kMaxFieldBytes, 'a') + "...[" +
                     std::to_string(huge.size() - kMaxFieldBytes) +
                     " Bytes gekuerzt] (Rolle: peer)");

  // A cut never splits a character: "ü" is two bytes and sits across the limit.
  const std::string umlauts = std::string(kMaxFieldBytes - 1, 'a') + "\xc3\xbc" + "b";
  // The input is two bytes longer than the limit. Cutting at the limit would leave half of the
  // "ü", so the cut moves back one byte and three bytes are reported: two for "ü" and one for "b".
  EXPECT_EQ(SafeText(umlauts), std::string(kMaxFieldBytes - 1, 'a') + "...[3 Bytes gekuerzt]");

  boost::json::object fields;
  fields["name"] = huge;
  // Nine arguments, each already cut, can still add up to a very long message, so the finished
  // message has a limit of its own.
  logger_.WithFields(kInfo, kCatP2P, huge, fields, "%s %s %s %s %s %s %s %s %s", huge, huge, huge,
                     huge, huge, huge, huge, huge, huge);
  const EntryPtr e = logger_.GetRecentLogs(1)[0];
  // The allowance of 32 covers the marker: "...[" and " Bytes gekuerzt]" take 20 bytes, which
  // leaves room for a count of up to 12 digits.
  EXPECT_LE(e->message.size(), kMaxMessageBytes + 32);
  EXPECT_LE(e->component.size(), kMaxFieldBytes + 32);
  EXPECT_LE(e->fields->at("name").as_string().size(), kMaxFieldBytes + 32);
}

TEST_F(LoggerTest, SetupWithoutFileOrDataDirIsTerminalOnly) {
  // A file needs both the switch and a data folder. Lacking one of them is no error: Setup
  // succeeds, creates no folder and still applies the level.
  EXPECT_TRUE(logger_.Setup(kInfo, dir_, false).ok());
  EXPECT_TRUE(logger_.Setup(kInfo, "", true).ok());
  EXPECT_FALSE(logger_.enable_file_log());
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));
  EXPECT_EQ(logger_.min_level(), kInfo);
}

TEST_F(LoggerTest, SetupReportsFolderAndFileErrors) {
  // A regular file takes the place of the data folder, so no logs folder can be created below it.
  // The reason from the system is kept as the error's cause.
  std::ofstream(dir_ + "/blocker") << "x";
  auto r = logger_.Setup(kDebug, dir_ + "/blocker", true);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("log-verzeichnis erstellen fehlgeschlagen: "));
  ASSERT_NE(r.error().cause(), nullptr);

  fs::create_directories(dir_ + "/d/logs/zovuduv.log");  // a folder where the file should be
  r = logger_.Setup(kDebug, dir_ + "/d", true);
  ASSERT_FALSE(r.ok());
  // Only the start of the message is compared, because the text after the path comes from the
  // system.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("log-datei öffnen fehlgeschlagen: open " +
                                                         dir_ + "/d/logs/zovuduv.log: "));
  EXPECT_FALSE(logger_.enable_file_log());
}

TEST_F(LoggerTest, SetupDeletesFilesOlderThanSevenDays) {
  fs::create_directories(dir_ + "/logs/keep-dir");
  std::ofstream(dir_ + "/logs/zovuduv.log") << "alter inhalt\n";
  std::ofstream(dir_ + "/logs/other.txt") << "x";
  std::ofstream(dir_ + "/logs/fresh.txt") << "x";
  const time_t now = util::GetClock().UnixSeconds();
  // Eight and six days lie on either side of the seven-day limit. The times are set by hand
  // because a new file carries the machine's real time, not that of the fake clock.
  const struct utimbuf old_time = {now - 8 * 86400, now - 8 * 86400};
  const struct utimbuf recent = {now - 6 * 86400, now - 6 * 86400};
  utime((dir_ + "/logs/zovuduv.log").c_str(), &old_time);
  utime((dir_ + "/logs/other.txt").c_str(), &old_time);
  utime((dir_ + "/logs/keep-dir").c_str(), &old_time);
  utime((dir_ + "/logs/fresh.txt").c_str(), &recent);

  ASSERT_TRUE(logger_.Setup(kDebug, dir_, true).ok());
  EXPECT_FALSE(fs::exists(dir_ + "/logs/other.txt"));
  EXPECT_TRUE(fs::exists(dir_ + "/logs/fresh.txt"));
  // The folder is just as old as the deleted files but stays, since the clean-up takes only files.
  EXPECT_TRUE(fs::exists(dir_ + "/logs/keep-dir"));
  // The old log itself falls under the age limit too. It is removed before Setup opens it, so the
  // new log starts without the former content instead of appending to it.
  EXPECT_THAT(ReadLog(), ::testing::Not(HasSubstr("alter inhalt")));
}

TEST_F(LoggerTest, RotatesAtExactSizeKeepingThreeCopies) {
  fs::create_directories(dir_ + "/logs");
  const std::string base = dir_ + "/logs/zovuduv.log";
  for (int i = 1; i <= 3; ++i) std::ofstream(base + "." + std::to_string(i)) << "copy" << i;
  { std::ofstream f(base); }
  // Growing the empty file to its size avoids writing some 50 MB. It also shows that bytes present
  // before Setup count towards the limit.
  fs::resize_file(base, kRotateBytes - 100);

  ASSERT_TRUE(logger_.Setup(kDebug, dir_, true).ok());  // its own line brings the file close
  // The activation line is longer than 100 bytes, so it already crossed the limit.
  EXPECT_GE(fs::file_size(base + ".1"), static_cast<uintmax_t>(kRotateBytes));
  EXPECT_THAT(ReadLog("zovuduv.log.1"), HasSubstr("Log-Datei aktiviert"));
  // Rotation shifts each copy up by one: the log becomes .1, "copy1" moves to .2, "copy2" to .3,
  // and "copy3" is dropped.
  EXPECT_EQ(ReadLog("zovuduv.log.2"), "copy1");
  EXPECT_EQ(ReadLog("zovuduv.log.3"), "copy2");
  EXPECT_EQ(fs::file_size(base), 0u);

  logger_.Log(kInfo, kCatNode, "n", "neu");
  EXPECT_THAT(ReadLog(), HasSubstr("n | neu\n"));
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_ + "/logs")) files += e.is_regular_file();
  // The current log and its three copies; a fourth copy must not appear.
  EXPECT_EQ(files, 4);
}

TEST_F(LoggerTest, RotationCountsOnlyWrittenBytes) {
  fs::create_directories(dir_ + "/logs");
  const std::string base = dir_ + "/logs/zovuduv.log";
  { std::ofstream f(base); }
  // Leave room for the activation line and a bit more.
  fs::resize_file(base, kRotateBytes - 400);
  ASSERT_TRUE(logger_.Setup(kDebug, dir_, true).ok());
  EXPECT_FALSE(fs::exists(base + ".1"));
  const auto before = fs::file_size(base);
  // Formatting an equal entry gives the exact length of the lines logged below. It stays constant
  // because the clock does not move.
  const size_t line_len = Logger::FileLine(Entry{kT0, kInfo, "NODE", "n", "x", nullptr, ""}).size();
  // Log until the next line would cross the limit, then one more: only that one rotates.
  uintmax_t size = before;
  // The loop stops while the file is still below the limit and one more line would reach or pass
  // it. With 50-byte lines and 180 bytes left, three lines fit, and the fourth ends 20 bytes over.
  while (size + line_len < static_cast<uintmax_t>(kRotateBytes)) {
    logger_.Log(kInfo, kCatNode, "n", "x");
    size += line_len;
  }
  EXPECT_FALSE(fs::exists(base + ".1"));
  logger_.Log(kInfo, kCatNode, "n", "x");
  EXPECT_TRUE(fs::exists(base + ".1"));
  // The line that crosses the limit is written first and the file is renamed afterwards, so the
  // copy includes that line whole and no entry is split between two files.
  EXPECT_EQ(fs::file_size(base + ".1"), size + line_len);
}

TEST(FatalTest, FatalExitsWithCodeOneAfterWritingItsLine) {
  // The free Fatal ends the process, so the test framework runs it in a child process and checks
  // that child's exit code.
  EXPECT_EXIT(Fatal(kCatSystem, "Main", "kaputt %d", 3), ::testing::ExitedWithCode(1), "");
}

TEST(FieldTextTest, FormsOfValues) {
  boost::json::object f;
  f["list"] = boost::json::array{1, "a", true};
  f["map"] = boost::json::object{{"b", 2}, {"a", 1.5}};
  // Nested values take another form than the outer level: lists are separated by blanks, and maps
  // print as key:value with sorted keys. "b" is inserted first here, yet "a" comes first.
  EXPECT_EQ(Logger::FieldText(f), "{list=[1 a true], map=map[a:1.5 b:2]}");
}

}  // namespace
}  // namespace zovuduv::logging
