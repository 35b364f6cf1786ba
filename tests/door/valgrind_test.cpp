// One whole session of the built door under valgrind's memcheck: menu, add,
// view, search, quit, with no error and no leak. Skipped where valgrind is
// not installed, and in the sanitizer build (the two do not mix).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "screens/screens.hpp"
#include "tests/support/door_process.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

// The last bytes of the menu: its colour and the cursor at the choice.
constexpr std::string_view kMenuReady =
    "\x1b[0;1;34m"
    "\x1b[13;23H";

std::string find_valgrind() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/valgrind";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TEST(Valgrind, AWholeSessionHasNoMemoryErrors) {
#ifdef VQ_SANITIZED
  GTEST_SKIP() << "valgrind does not run sanitized binaries";
#endif
  const std::string valgrind = find_valgrind();
  if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";

  test::TempDir dir;
  std::string list;
  for (int i = 0; i < 25; ++i) {
    std::string name = "Board " + std::to_string(i);
    name.resize(26, ' ');
    list += name + "555-200-" + std::to_string(1000 + i) + "   Added Sat Mar 05 14:03:09 1994\r\n";
  }
  dir.write("BBS.TXT", list);
  dir.write("door32.sys", test::door32_sys(2, 5, "Valgrind Caller", 30));
  test::DoorProcess::Options o;
  o.mode = test::DoorProcess::Mode::socket;  // telnet on an inherited socket: the most code
  o.cwd = dir.path();
  o.wrapper = {valgrind,
               "--quiet",
               "--error-exitcode=99",
               "--leak-check=full",
               "--errors-for-leak-kinds=definite,indirect",
               "--track-fds=no"};
  test::DoorProcess door(o);
  // What came before a step was waited for already: each step looks only at
  // what its keys bring.
  const auto step = [&door](std::string_view keys, std::string_view until) {
    door.take_output();
    door.send(keys);
    ASSERT_TRUE(door.wait_for(until, 30s))
        << "waiting for " << testing::PrintToString(std::string(until));
  };
  ASSERT_TRUE(door.wait_for(kMenuReady, 60s));
  step("A", "\x1b[4;54H");
  step("Valgrind BBS\r555\r123\r4567\r", "\x1b[12;67H");
  step("y", "\x1b[14;67H");
  step("n", kMenuReady);
  step("V", screens::page_prompt(true));
  step(" ", screens::page_prompt(false));
  step("x", kMenuReady);
  step("Svalgrind\r", screens::page_prompt(false));
  step("q", kMenuReady);
  door.send("Q");
  EXPECT_EQ(door.wait_exit(60s), 40) << "99 means valgrind found errors; its report is on stderr";
  EXPECT_NE(dir.read("BBS.TXT").find("Valgrind BBS              555-123-4567"), std::string::npos);
}

}  // namespace
}  // namespace vq
