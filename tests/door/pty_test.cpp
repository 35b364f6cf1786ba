// The door on a pseudo-terminal left in cooked mode, as hosts that run a
// door on standard I/O start it: the door must switch the terminal to raw
// mode itself and put it back on every way out.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "tests/support/door_process.hpp"
#include "tests/support/vt_screen.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

using test::DoorProcess;

// A normal cooked terminal, as a host's pty starts.
termios cooked_modes() {
  termios cooked{};
  cfmakeraw(&cooked);  // start from something defined, then make it a normal cooked tty
  cooked.c_iflag = ICRNL | IXON | BRKINT;
  cooked.c_oflag = OPOST | ONLCR;
  cooked.c_lflag = ISIG | ICANON | ECHO | ECHOE | IEXTEN;
  cooked.c_cflag |= CS8 | CREAD;
  return cooked;
}

// The door on a cooked 80x24 pty. With `stderr_on_pty`, standard error is
// the caller's pty as well, as on hosts that run a door on a pty with all
// three descriptors on it.
DoorProcess::Options on_pty(const test::TempDir& dir, bool stderr_on_pty = false) {
  DoorProcess::Options o;
  o.mode = DoorProcess::Mode::pty;
  o.cwd = dir.path();
  o.charset = "";
  o.pty_modes = cooked_modes();
  o.pty_stderr = stderr_on_pty;
  return o;
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag;
}

TEST(Pty, RawWhileRunningAndRestoredOnEveryWayOut) {
  struct Case {
    const char* what;
    int signal;  // 0: quit with the Q key
    int expected_exit;
  };
  const Case cases[] = {
      {"quit", 0, 40}, {"SIGTERM", SIGTERM, 1}, {"SIGHUP", SIGHUP, 1}, {"SIGINT", SIGINT, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    dir.write("BBS.TXT", "");
    dir.write("DOOR32.SYS", test::door32_sys(0, -1, "Pty Caller", 30));
    DoorProcess door(on_pty(dir));
    ASSERT_TRUE(door.wait_for("\x1b[13;23H"));
    const termios running = door.pty_modes();
    EXPECT_EQ(running.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(running.c_iflag & ICRNL, 0u);
    EXPECT_EQ(running.c_oflag & OPOST, 0u);
    // No LF was turned into CR LF on the way out: the menu rows end in one CR LF.
    EXPECT_EQ(door.output().find("\r\r\n"), std::string::npos);
    if (c.signal == 0) {
      door.send("q");
    } else {
      kill(door.pid(), c.signal);
    }
    EXPECT_EQ(door.wait_exit(), c.expected_exit);
    EXPECT_TRUE(same_modes(door.pty_modes(), door.pty_modes_before()));
  }
}

// Someone trying the door by hand at a terminal, with no drop file: the
// critical error, then a hint at the two ways to a session.
TEST(Pty, ByHandWithoutADropFileTheErrorHintsAtLocalAndDropFile) {
  test::TempDir dir;
  dir.write("BBS.TXT", "");
  DoorProcess door(on_pty(dir));
  EXPECT_EQ(door.wait_exit(), 0);
  const std::string& out = door.output();
  const std::size_t error = out.find("Critical Error");
  const std::size_t local = out.find("velloquard --local");
  const std::size_t dropfile = out.find("-d PATH");
  ASSERT_NE(error, std::string::npos) << out;
  EXPECT_NE(local, std::string::npos) << out;
  EXPECT_NE(dropfile, std::string::npos) << out;
  EXPECT_LT(error, local);
  EXPECT_LT(error, dropfile);
}

// The sysop's lines must not land in the middle of the caller's screen when
// the host put standard error on the caller's pty too.
TEST(Pty, StandardErrorOnTheCallersPtyStaysOffTheScreen) {
  test::TempDir dir;
  dir.write("DOOR32.SYS", test::door32_sys(0, -1, "Pty Caller", 30));
  DoorProcess door(on_pty(dir, true));  // no BBS.TXT: a line for the sysop
  EXPECT_EQ(door.wait_exit(), 40);
  EXPECT_NE(door.output().find("Cannot open"), std::string::npos) << door.output();
  EXPECT_EQ(door.output().find("velloquard:"), std::string::npos) << door.output();
}

// Run by hand (--local), the sysop reads the last screen and the door's line
// on standard error after it ends: the screen is not cleared on the way out,
// and the line comes once the terminal is back, below the door's last row.
TEST(Pty, ByHandTheLastScreenAndTheSysopsLineStay) {
  test::TempDir dir;  // no BBS.TXT: a line for the sysop
  DoorProcess::Options o = on_pty(dir, true);
  o.args = {"--local"};
  DoorProcess door(o);
  EXPECT_EQ(door.wait_exit(8000ms), 40);
  const std::string& out = door.output();
  const std::size_t closing = out.find("...Closing Shop...");
  const std::size_t line = out.find("velloquard: ");
  ASSERT_NE(closing, std::string::npos) << out;
  ASSERT_NE(line, std::string::npos) << out;
  EXPECT_LT(closing, line);
  // Nothing cleared after the last screen, and the cursor shown again
  // before the line.
  EXPECT_EQ(out.find("\x1b[2J", closing), std::string::npos) << out;
  const std::size_t shown = out.find("\x1b[?25h", closing);
  ASSERT_NE(shown, std::string::npos) << out;
  EXPECT_LT(shown, line);
  // The terminal is cooked again when the line comes: its LF became CR LF.
  EXPECT_NE(out.find("No such file or directory\r\n", line), std::string::npos) << out;
  test::VtScreen screen;
  screen.feed(out);
  EXPECT_EQ(screen.row_text(1).substr(0, 47), "Error Encountered!  Cannot open 'BBS.TXT' file.");
  EXPECT_EQ(screen.row_text(22).substr(0, 18), "...Closing Shop...");
  EXPECT_EQ(screen.row_text(23).rfind("velloquard: ", 0), 0u) << screen.row_text(23);
}

TEST(Pty, EnterFromACookedTerminalEndsAField) {
  test::TempDir dir;
  dir.write("BBS.TXT", "");
  dir.write("DOOR32.SYS", test::door32_sys(0, -1, "Pty Caller", 30));
  DoorProcess door(on_pty(dir));
  ASSERT_TRUE(door.wait_for("\x1b[13;23H"));
  door.send("A");
  ASSERT_TRUE(door.wait_for("\x1b[4;54H"));
  door.send("Pty Board\r555\r123\r4567\r");
  ASSERT_TRUE(door.wait_for("\x1b[12;67H"));
  door.send("yn");
  ASSERT_TRUE(door.wait_for_times("\x1b[0;1;34m\x1b[13;23H", 2));
  door.send("q");
  EXPECT_EQ(door.wait_exit(), 40);
  EXPECT_EQ(dir.read("BBS.TXT").substr(0, 38), "Pty Board                 555-123-4567");
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

// A serial line the host opened and left on descriptor 5 (DOOR32.SYS comm
// type 1); a pty stands in for the modem's port.
TEST(Pty, SerialLineFromDoor32) {
  test::TempDir dir;
  dir.write("BBS.TXT", "");
  dir.write("DOOR32.SYS", test::door32_sys(1, 5, "Modem Caller", 30));
  // A new terminal's modes, set to hang up at the last close.
  termios t{};
  {
    int master = -1;
    int line = -1;
    ASSERT_EQ(openpty(&master, &line, nullptr, nullptr, nullptr), 0);
    tcgetattr(line, &t);
    ::close(master);
    ::close(line);
  }
  t.c_cflag |= HUPCL;
  DoorProcess::Options o;
  o.mode = DoorProcess::Mode::serial;
  o.fd_number = 5;
  o.cwd = dir.path();
  o.charset = "";
  o.pty_modes = t;
  DoorProcess door(o);
  ASSERT_NE(door.pty_modes_before().c_cflag & HUPCL, 0u);
  EXPECT_TRUE(door.wait_for("\x1b[13;23H"));
  t = door.pty_modes();
  EXPECT_EQ(t.c_cflag & HUPCL, 0u);  // closing the port at exit keeps DTR up
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);
  door.send("q");
  EXPECT_EQ(door.wait_exit(), 40);
}

}  // namespace
}  // namespace vq
