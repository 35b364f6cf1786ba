// The door's run in-process, with the start time and the clock injected:
// the record a run writes, and the kit's endings reaching main's exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

#include "door/run.hpp"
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

}  // namespace
}  // namespace vq
