// The door's run in-process, with the start time and the clock injected:
// the record a run writes, and the kit's endings reaching main's exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "door/run.hpp"
#include "screens/screens.hpp"
#include "tests/support/door_process.hpp"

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
  int run(const std::string& keys, kit::Clock& clock, bool hang_up = true) {
    EXPECT_EQ(write(caller, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    if (hang_up) shutdown(caller, SHUT_WR);
    const auto cwd = std::filesystem::current_path();
    const int code = door::run_door({"velloquard", "-H", std::to_string(door), "--raw", "-d",
                                     dir.path().string(), "-C", dir.path().string()},
                                    clock, kMarch1994);
    std::filesystem::current_path(cwd);
    return code;
  }
};

TEST(Run, RecordCarriesTheStampOfTheRunStart) {
  InProcess p;
  p.dir.write("BBS.TXT", "");
  kit::FakeClock clock;
  EXPECT_EQ(p.run("AMy BBS\r555\r123\r4567\rYNQ", clock), 40);
  EXPECT_EQ(p.dir.read("BBS.TXT"),
            "My BBS" + std::string(20, ' ') + "555-123-4567   Added Sat Mar 05 14:03:09 1994\r\n");
}

TEST(Run, KitEndingsBecomeTheExitCode) {
  {
    SCOPED_TRACE("carrier lost at the menu");
    InProcess p;
    p.dir.write("BBS.TXT", "");
    kit::FakeClock clock;
    EXPECT_EQ(p.run("x", clock), 1);
  }
  {
    SCOPED_TRACE("no key for 200 seconds, in the middle of the add form");
    InProcess p;
    p.dir.write("BBS.TXT", "");
    kit::FakeClock clock;
    const kit::Millis start = clock.now();
    EXPECT_EQ(p.run("AHalf", clock, false), 4);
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
    const kit::Millis start = clock.now();
    // Two minutes left: the time runs out before the caller counts as idle.
    EXPECT_EQ(p.run("V", clock, false), 3);
    EXPECT_GE(clock.now() - start, 120'000);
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
  const std::string keys = "V  S" "entry 2\r" " A";
  ASSERT_EQ(write(pair[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  shutdown(pair[1], SHUT_WR);
  kit::FakeClock clock;
  const auto cwd = std::filesystem::current_path();
  // The charset is pinned: asking the terminal is a write of its own.
  EXPECT_EQ(door::run_door({"velloquard", "-H", std::to_string(pair[0]), "--raw", "-d",
                            p.dir.path().string(), "-C", p.dir.path().string(),
                            "--charset=cp437"},
                           clock, kMarch1994),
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

}  // namespace
}  // namespace vq
