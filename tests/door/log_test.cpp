// --log FILE: the real door adding entries writes who added what; a refused
// number, a log that cannot be written and a list that cannot be used, and
// the option's mistakes on the command line.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "door/run.hpp"
#include "screens/screens.hpp"
#include "tests/support/door_process.hpp"

namespace vq {
namespace {

using test::DoorProcess;
constexpr std::string_view kMenuReady = "\x1b[13;23H";

std::string record(std::string name, const std::string& phone) {
  name.resize(26, ' ');
  return name + phone + "   Added Sat Mar 05 14:03:09 1994\r\n";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "the log ends with a line end";
  return out;
}

// The add form's four fields.
std::string fields(const std::string& name, const std::string& phone) {
  return name + "\r" + phone.substr(0, 3) + "\r" + phone.substr(4, 3) + "\r" + phone.substr(8) +
         "\r";
}

// The list's lines, their CR LF taken off.
std::vector<std::string> list_lines(const std::string& text) {
  std::vector<std::string> out = lines_of(text);
  for (std::string& l : out) {
    EXPECT_TRUE(l.ends_with('\r')) << l;
    if (l.ends_with('\r')) l.pop_back();
  }
  return out;
}

// A caller with a chosen name on node 3 adds two entries and tries a listed
// number: the log has a line for each entry added, none for the refusal, and
// the name as the sysop can read it safely.
TEST(LogOption, ALineForEachEntryAdded) {
  test::TempDir dir;
  test::TempDir node;
  dir.write("BBS.TXT", record("Old Board", "555-100-1000"));
  node.write("DOOR32.SYS", test::door32_sys(0, -1, "Jo\x1b[2J\x82", 60, 1, 3));
  DoorProcess::Options o;
  o.cwd = dir.path();
  o.args = {"-d", node.path().string(), "--log", (dir.path() / "velloquard.log").string()};
  const std::time_t before = std::time(nullptr);
  DoorProcess door(o);
  ASSERT_TRUE(door.wait_for(kMenuReady)) << door.output();
  // Y at Add Another goes on with the second; the refusal's pause ends at a key.
  door.send("A" + fields("My BBS", "555-123-4567") + "yy" + fields("Second", "555-123-4568") +
            "yn" + "A" + fields("Listed", "555-100-1000") + "xQ");
  EXPECT_EQ(door.wait_exit(), 40);
  const std::time_t after = std::time(nullptr);
  EXPECT_NE(door.output().find(screens::kDuplicate), std::string::npos);
  const std::vector<std::string> listed = list_lines(dir.read("BBS.TXT"));
  ASSERT_EQ(listed.size(), 3u);

  const std::vector<std::string> log = lines_of(dir.read("velloquard.log"));
  ASSERT_EQ(log.size(), 2u) << dir.read("velloquard.log");
  // The caller: ESC as the kit shows it, the CP437 letter as UTF-8.
  const std::regex shape(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\tnode 3\t)"
                         R"(Jo\?\[2J\xC3\xA9\tadded\t(.*))");
  const std::string names[] = {"My BBS", "Second"};
  const std::string phones[] = {"555-123-4567", "555-123-4568"};
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(log[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log[i], m, shape));
    std::tm t{};
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    const std::time_t when = timegm(&t);  // the door runs with TZ=UTC
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
    // The record as it stands in the list, its line end left out.
    EXPECT_EQ(m[7].str(), listed[i + 1]);
    EXPECT_EQ(m[7].str().substr(0, 38),
              names[i] + std::string(26 - names[i].size(), ' ') + phones[i]);
  }
  EXPECT_EQ(dir.read("velloquard.log").find('\x1b'), std::string::npos);
}

// A log that cannot be written stops no entry: the sysop is told once.
TEST(LogOption, AnUnwritableLogIsToldOnceAndAddsGoOn) {
  test::TempDir dir;
  dir.write("BBS.TXT", "");
  dir.write("DOOR32.SYS", test::door32_sys(0, -1, "Frostbyte", 60));
  DoorProcess::Options o;
  o.cwd = dir.path();
  o.stderr_file = dir.path() / "stderr.txt";
  const std::string log = (dir.path() / "no-such-folder" / "velloquard.log").string();
  o.args = {"--log", log};
  DoorProcess door(o);
  ASSERT_TRUE(door.wait_for(kMenuReady)) << door.output();
  door.send("A" + fields("First", "555-123-4567") + "yy" + fields("Second", "555-123-4568") +
            "ynQ");
  EXPECT_EQ(door.wait_exit(), 40);
  const std::vector<std::string> listed = list_lines(dir.read("BBS.TXT"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].substr(0, 38), "First" + std::string(21, ' ') + "555-123-4567");
  EXPECT_EQ(listed[1].substr(0, 38), "Second" + std::string(20, ' ') + "555-123-4568");
  EXPECT_EQ(dir.read("stderr.txt"), "velloquard: " + log +
                                        ": cannot write the log (No such file or directory); "
                                        "callers can still add entries\n");
}

// A list problem gets its line too, with the list's full path. A relative
// log is taken from where the door was started, not from -C.
TEST(LogOption, AListProblemIsLoggedAndARelativeLogStaysWhereTheDoorStarted) {
  test::TempDir start;
  test::TempDir list;
  const std::string hidden = record("Old Board", "555-100-1000") + "\x1a" + "hidden\r\n";
  list.write("BBS.TXT", hidden);
  start.write("DOOR32.SYS", test::door32_sys(0, -1, "Frostbyte", 60, 1, 7));
  DoorProcess::Options o;
  o.cwd = start.path();
  o.stderr_file = start.path() / "stderr.txt";
  o.args = {"-C", list.path().string(), "--log=door.log"};
  DoorProcess door(o);
  ASSERT_TRUE(door.wait_for(kMenuReady)) << door.output();
  // A key after the problem's message, then quit.
  door.send("A" + fields("My BBS", "555-123-4567") + "y" + "xQ");
  EXPECT_EQ(door.wait_exit(), 40);
  EXPECT_EQ(list.read("BBS.TXT"), hidden);
  EXPECT_FALSE(std::filesystem::exists(list.path() / "door.log"));
  const std::vector<std::string> log = lines_of(start.read("door.log"));
  ASSERT_EQ(log.size(), 1u);
  const std::string reason = (list.path() / "BBS.TXT").string() +
                             ": Ctrl-Z at byte 73 hides the 8 bytes after it; nothing was added";
  EXPECT_TRUE(std::regex_match(
      log[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\tnode 7\tFrostbyte\tproblem\t.*)")))
      << log[0];
  EXPECT_EQ(log[0].substr(log[0].find("\tproblem\t") + 9), reason);
  // Standard error says the same.
  EXPECT_EQ(start.read("stderr.txt"), "velloquard: " + reason + "\n");
}

// Mistakes with --log: one line on standard error and exit 64, before
// anything reaches the caller.
TEST(LogOption, BadOptionEndsWithOneLine) {
  struct Case {
    std::vector<std::string> options;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--log"}, "option --log needs a value"},
      {{"--log="}, "bad --log: it takes a file name"},
      {{"--log", ""}, "bad --log: it takes a file name"},
      {{"--log", "a.log", "--log=b.log"}, "--log given twice"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& o : c.options) shown += "[" + o + "]";
    SCOPED_TRACE(shown);
    test::TempDir dir;
    test::SocketPair line;
    dir.write("BBS.TXT", "");
    dir.write("DOOR32.SYS", test::door32_sys(0, -1, "In Process", 60));
    std::vector<std::string> args = {"velloquard", "-H", std::to_string(line.door),
                                     "--raw",      "-d", dir.path().string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    kit::FakeClock clock;
    kit::FakeTimePoller poller(clock);
    testing::internal::CaptureStderr();
    const int code = door::run_door(args, poller);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 64);
    EXPECT_EQ(err, "velloquard: " + c.says + " (try velloquard --help)\n");
    char byte;
    EXPECT_EQ(recv(line.peer, &byte, 1, MSG_DONTWAIT), -1) << "the caller got something";
    EXPECT_FALSE(std::filesystem::exists("a.log"));
  }
}

}  // namespace
}  // namespace vq
