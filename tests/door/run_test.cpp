// The door's run in-process, with the start time and the clock injected:
// the record a run writes, and the kit's endings reaching main's exit code.
#include "door/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "screens/screens.hpp"
#include "tests/support/door_process.hpp"
#include "tests/support/vt_screen.hpp"

namespace vq {
namespace {

// Sat Mar 05 14:03:09 1994 UTC (the tests run with TZ=UTC).
constexpr std::time_t kMarch1994 = 762876189;

struct InProcess {
  test::TempDir dir;
  test::SocketPair line;  // door: an inherited socket without telnet; peer: the caller
  const int& caller = line.peer;
  const int& door = line.door;

  InProcess() {
    setenv("TZ", "UTC", 1);
    tzset();
    dir.write("DOOR32.SYS", test::door32_sys(0, -1, "In Process", 60));
  }
  // Plays `keys` and the hang-up that follows them; returns the exit code.
  int run(const std::string& keys, kit::Poller& poller, bool hang_up = true) {
    EXPECT_EQ(write(caller, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    if (hang_up) shutdown(caller, SHUT_WR);
    const auto cwd = std::filesystem::current_path();
    const int code = door::run_door({"velloquard", "-H", std::to_string(door), "--raw", "-d",
                                     dir.path().string(), "-C", dir.path().string()},
                                    poller, kMarch1994);
    std::filesystem::current_path(cwd);
    return code;
  }
};

TEST(Run, RecordCarriesTheStampOfTheRunStart) {
  InProcess p;
  p.dir.write("BBS.TXT", "");
  kit::FakeClock clock;
  kit::FakeTimePoller poller(clock);
  EXPECT_EQ(p.run("AMy BBS\r555\r123\r4567\rYNQ", poller), 40);
  EXPECT_EQ(p.dir.read("BBS.TXT"),
            "My BBS" + std::string(20, ' ') + "555-123-4567   Added Sat Mar 05 14:03:09 1994\r\n");
}

TEST(Run, KitEndingsBecomeTheExitCode) {
  {
    SCOPED_TRACE("carrier lost at the menu");
    InProcess p;
    p.dir.write("BBS.TXT", "");
    kit::FakeClock clock;
    kit::FakeTimePoller poller(clock);
    EXPECT_EQ(p.run("x", poller), 1);
  }
  {
    SCOPED_TRACE("no key for 200 seconds, in the middle of the add form");
    InProcess p;
    p.dir.write("BBS.TXT", "");
    kit::FakeClock clock;
    kit::FakeTimePoller poller(clock);
    const kit::Millis start = clock.now();
    EXPECT_EQ(p.run("AHalf", poller, false), 4);
    EXPECT_GE(clock.now() - start, 200'000);
    EXPECT_LT(clock.now() - start, 201'000);
    EXPECT_EQ(p.dir.read("BBS.TXT"), "");
  }
  {
    SCOPED_TRACE("time used up while listing");
    InProcess p;
    p.dir.write("BBS.TXT", "");
    p.dir.write("DOOR32.SYS", test::door32_sys(0, -1, "In Process", 2));
    kit::FakeClock clock;
    kit::FakeTimePoller poller(clock);
    const kit::Millis start = clock.now();
    // Two minutes left: the time runs out before the caller counts as idle.
    EXPECT_EQ(p.run("V", poller, false), 3);
    EXPECT_GE(clock.now() - start, 120'000);
  }
}

// The sysop's own featured BBS replaces the built-in one in every listing.
TEST(Run, FeaturedBbsFromTheCommandLine) {
  InProcess p;
  p.dir.write("BBS.TXT", "Listed Under Built-In     " + std::string(screens::featured_phone) +
                             "   Added\r\n" + "Listed Under Its Own Name 555-777-0000   Added\r\n");
  p.dir.write("DOOR32.SYS", test::door32_sys(0, -1, "In Process", 60));
  kit::FakeClock clock;
  kit::FakeTimePoller poller(clock);
  ASSERT_EQ(write(p.caller, "V", 1), 1);
  shutdown(p.caller, SHUT_WR);
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(door::run_door({"velloquard", "-H", std::to_string(p.door), "--raw", "-d",
                            p.dir.path().string(), "-C", p.dir.path().string(), "--featured-name",
                            "The Sysop's \"Own\" Board", "--featured-phone=555-777-0000"},
                           poller, kMarch1994),
            1);
  std::filesystem::current_path(cwd);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = recv(p.caller, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  test::VtScreen screen;
  screen.feed(out);
  EXPECT_EQ(screen.row_text(4).substr(0, 41), "   Listed Under Built-In     555-010-1994");
  EXPECT_TRUE(screen.cell(4, 4).bold);
  EXPECT_EQ(screen.row_text(5).substr(0, 41), "   The Sysop's \"Own\" Board   555-777-0000");
  EXPECT_EQ(screen.cell(5, 4).fg, 1);  // red
  EXPECT_FALSE(screen.cell(5, 4).bold);
}

// Wrong featured options: one line on standard error and exit 64, before
// anything reaches the caller.
TEST(Run, BadFeaturedOptionsEndWithOneLine) {
  struct Case {
    std::vector<std::string> options;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--featured-name", "Mine"}, "go together"},
      {{"--featured-phone", "555-1234"}, "go together"},
      {{"--featured-name", "", "--featured-phone", "1"}, "--featured-name"},
      {{"--featured-name", std::string(27, 'x'), "--featured-phone", "1"}, "--featured-name"},
      {{"--featured-name", "Tab\there", "--featured-phone", "1"}, "--featured-name"},
      {{"--featured-name", "Caf\xe9", "--featured-phone", "1"}, "--featured-name"},
      {{"--featured-name", "Mine", "--featured-phone", ""}, "--featured-phone"},
      {{"--featured-name", "Mine", "--featured-phone", "1234567890123"}, "--featured-phone"},
      {{"--featured-name", "Mine", "--featured-phone", "555 1234"}, "--featured-phone"},
      {{"--featured-name", "Mine", "--featured-phone"}, "needs a value"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& o : c.options) shown += "[" + o + "]";
    SCOPED_TRACE(shown);
    InProcess p;
    p.dir.write("BBS.TXT", "");
    std::vector<std::string> args = {"velloquard", "-H", std::to_string(p.door),
                                     "--raw",      "-d", p.dir.path().string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    kit::FakeClock clock;
    kit::FakeTimePoller poller(clock);
    testing::internal::CaptureStderr();
    const int code = door::run_door(args, poller, kMarch1994);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 64);
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(err.find("try velloquard --help"), std::string::npos) << err;
    char byte;
    EXPECT_EQ(recv(p.caller, &byte, 1, MSG_DONTWAIT), -1) << "the caller got something";
  }
}

// Every write call the door makes, as a SOCK_SEQPACKET line keeps them: one
// message per call. A caller on a slow line sees a screen that comes in one
// piece, and the system is asked once per screen, not once per row.
TEST(Run, EachScreenLeavesInOneWrite) {
  InProcess p;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  std::string list;
  for (int i = 1; i <= 25; ++i) list += "Entry " + std::to_string(i) + "\r\n";
  p.dir.write("BBS.TXT", list);

  // Menu; view: page 1, page 2, back to the menu; search for "entry 2":
  // panel, one page; add: panel; then the line drops in the name field.
  const std::string keys =
      "V  S"
      "entry 2\r"
      " A";
  ASSERT_EQ(write(pair[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  shutdown(pair[1], SHUT_WR);
  kit::FakeClock clock;
  kit::FakeTimePoller poller(clock);
  const auto cwd = std::filesystem::current_path();
  // The charset is pinned: asking the terminal is a write of its own.
  EXPECT_EQ(door::run_door({"velloquard", "-H", std::to_string(pair[0]), "--raw", "-d",
                            p.dir.path().string(), "-C", p.dir.path().string(), "--charset=cp437"},
                           poller, kMarch1994),
            1);
  std::filesystem::current_path(cwd);
  close(pair[0]);

  std::vector<std::string> writes;
  char message[65536];
  for (ssize_t n; (n = recv(pair[1], message, sizeof message, MSG_DONTWAIT)) > 0;)
    writes.emplace_back(message, static_cast<std::size_t>(n));
  close(pair[1]);

  // The screen each wait for a key finds, in order, by what shows it whole.
  const std::string menu_end = screens::menu_box().substr(screens::menu_box().size() - 40);
  const std::string panel_top = screens::side_panel_row(screens::PanelKind::search, 1);
  const std::string search_end = screens::side_panel_row(screens::PanelKind::search, 15);
  const std::string add_end = screens::side_panel_row(screens::PanelKind::add, 15);
  struct Expect {
    const char* screen;
    std::vector<std::string> holds;
  };
  const std::vector<Expect> expected = {
      {"start-up to the menu", {std::string(screens::kReadingList), menu_end}},
      {"view page 1", {"Entry 1\n", "Entry 20\n", screens::page_prompt(true)}},
      {"view page 2", {"Entry 21\n", "Entry 25\n", screens::page_prompt(false)}},
      {"menu again", {menu_end}},
      {"search panel", {panel_top, search_end}},
  };
  ASSERT_GE(writes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].screen);
    for (const std::string& part : expected[i].holds)
      EXPECT_NE(writes[i].find(part), std::string::npos) << testing::PrintToString(writes[i]);
  }
  // The term echoes key by key; then the search page comes whole, the menu
  // after it, and the add panel.
  const auto search_page = std::find_if(writes.begin() + 5, writes.end(), [](const std::string& w) {
    return w.find("Hunting for ENTRY 2") != std::string::npos;
  });
  ASSERT_NE(search_page, writes.end());
  for (const char* entry : {"Entry 2\n", "Entry 20\n", "Entry 25\n"})
    EXPECT_NE(search_page->find(entry), std::string::npos) << entry;
  EXPECT_NE(search_page->find(screens::page_prompt(false)), std::string::npos);
  ASSERT_GE(writes.end() - search_page, 3);
  EXPECT_NE(search_page[1].find(menu_end), std::string::npos);
  EXPECT_NE(search_page[2].find(add_end), std::string::npos);
  EXPECT_NE(search_page[2].find(screens::side_panel_row(screens::PanelKind::add, 1)),
            std::string::npos);
}

// No time left is no time left, whatever channel the drop file names: only
// --local, which reads none, is a session without a limit.
TEST(Run, NoMinutesLeftEndsTheSessionAtOnce) {
  const std::string dorinfo_local =
      "Test BBS\r\nSys\r\nOp\r\nCOM0\r\n0 BAUD,N,8,1\r\n0\r\nAino\r\nVirtanen\r\nOulu\r\n1\r\n"
      "30\r\n0\r\n";
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"DOOR32.SYS, comm type 0", "DOOR32.SYS", test::door32_sys(0, -1, "In Process", 0)},
      {"DOOR32.SYS, comm type 2", "DOOR32.SYS", test::door32_sys(2, 99, "In Process", 0)},
      {"DORINFO1.DEF on COM0", "DORINFO1.DEF", dorinfo_local},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InProcess p;
    std::filesystem::remove(p.dir.path() / "DOOR32.SYS");
    p.dir.write(c.file, c.bytes);
    p.dir.write("BBS.TXT", "");
    kit::FakeClock clock;
    kit::FakeTimePoller poller(clock);
    const kit::Millis start = clock.now();
    EXPECT_EQ(p.run("", poller, false), 3);
    EXPECT_LT(clock.now() - start, 1000);
  }
}

// Another program holds the list's lock for longer than the caller may wait
// (the inactivity limit here): the door stops waiting, writes nothing, shows
// the list-trouble message and tells the sysop why. Run in a child, which is
// killed should it wait for ever.
TEST(Run, LockHeldPastTheSessionsDeadlineWritesNothing) {
  InProcess p;
  const std::string list = "Old BBS   555-000-0000\r\n";
  const auto file = p.dir.write("BBS.TXT", list);
  const auto err_file = p.dir.path() / "stderr.txt";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || dup2(err, 2) < 0) _exit(10);
    const int holder = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (holder < 0 || flock(holder, LOCK_EX) != 0) _exit(11);
    kit::FakeClock clock;
    kit::FakeTimePoller poller(clock);
    const kit::Millis start = clock.now();
    const int code = p.run("AMy BBS\r555\r123\r4567\rYxQ", poller, false);
    if (code != 40) _exit(12);
    if (clock.now() - start < 200'000) _exit(13);  // gave up before the deadline
    std::string seen;
    char buf[65536];
    for (ssize_t n; (n = recv(p.caller, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(screens::kListTrouble) == std::string::npos) _exit(14);
    _exit(0);
  }
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited < 20'000 && !ended; waited += 10) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) usleep(10'000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "still waiting for the lock";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "12 wrong exit code, 13 too early, 14 no list-trouble message";
  EXPECT_EQ(p.dir.read("BBS.TXT"), list);
  const std::string err = p.dir.read("stderr.txt");
  EXPECT_EQ(err.rfind("velloquard: " +
                          (std::filesystem::canonical(p.dir.path()) / "BBS.TXT").string() + ": ",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("lock"), std::string::npos) << err;
}

}  // namespace
}  // namespace vq
