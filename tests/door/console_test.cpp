// The sysop's console: the door runs for a caller on an inherited socket
// while a terminal (a pty here) sits on its standard input and output, as
// when a sysop starts a socket door by hand or a host leaves its console
// attached. The console mirrors the caller's screen in UTF-8, shows a status
// line below row 24, and takes the sysop's keys.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/door_process.hpp"
#include "tests/support/vt_screen.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

using test::DoorProcess;

// The caller on a socket at descriptor 5, the console a 80x30 pty on
// standard input and output.
class ConsoleDoor {
 public:
  explicit ConsoleDoor(const test::TempDir& dir) : door_(options(dir)) {}

  // Waits until `needle` arrives on the caller's side (or the console's).
  bool caller_gets(const std::string& needle) { return door_.wait_for(needle); }
  bool console_gets(const std::string& needle) { return door_.console_wait_for(needle); }
  void caller_types(const std::string& s) { door_.send(s); }
  void sysop_types(const std::string& s) { door_.console_send(s); }
  int wait_exit() { return door_.wait_exit(); }
  const std::string& caller_seen() const { return door_.output(); }
  const std::string& console_seen() const { return door_.console_output(); }

 private:
  static DoorProcess::Options options(const test::TempDir& dir) {
    DoorProcess::Options o;
    o.mode = DoorProcess::Mode::socket;
    o.fd_number = 5;
    o.console = true;
    o.rows = 30;
    o.cwd = dir.path();
    o.charset = "";
    return o;
  }
  DoorProcess door_;
};

struct Console : ::testing::Test {
  test::TempDir dir;
  void SetUp() override {
    dir.write("BBS.TXT", "");
    dir.write("DOOR32.SYS", test::door32_sys(2, 5, "Frostbyte", 45));
  }
};

TEST_F(Console, MirrorsTheCallerInUtf8WithAStatusLine) {
  ConsoleDoor door(dir);
  ASSERT_TRUE(door.caller_gets("\x1b[13;23H"));
  ASSERT_TRUE(door.console_gets("Time left 45 min"));
  // The caller gets CP437, the console the same box in UTF-8.
  EXPECT_NE(door.caller_seen().find("\xDA\xC4\xC4"), std::string::npos);
  EXPECT_TRUE(door.console_gets("\u250C\u2500\u2500"));
  EXPECT_NE(door.console_seen().find("\x1b[25;1H"), std::string::npos);
  EXPECT_NE(door.console_seen().find("Frostbyte"), std::string::npos);
  EXPECT_NE(door.console_seen().find("Node 1"), std::string::npos);
  // The status line is the console's alone.
  EXPECT_EQ(door.caller_seen().find("Time left"), std::string::npos);

  // Up gives five minutes, Down takes them again.
  door.sysop_types("\x1b[A");
  EXPECT_TRUE(door.console_gets("Time left 50 min"));
  door.sysop_types("\x1b[B");
  EXPECT_TRUE(door.console_gets("Time left 45 min"));

  // Keys typed on the console reach the door like the caller's.
  door.sysop_types("q");
  EXPECT_EQ(door.wait_exit(), 40);
}

// A handle a caller chose: window title, screen clear, clipboard write and an
// 8-bit CSI. On the console it is text: the control bytes show as "?", and
// the byte 155 as the CP437 cent sign it is.
TEST_F(Console, ControlBytesInTheCallersNameStayText) {
  dir.write("DOOR32.SYS", test::door32_sys(2, 5,
                                           "Bob \x1b]2;owned\x07\x1b[2J\x1b]52;c;aGk=\x07\x7f\x9b"
                                           "5n",
                                           45));
  ConsoleDoor door(dir);
  ASSERT_TRUE(door.caller_gets("\x1b[13;23H"));
  ASSERT_TRUE(door.console_gets("Time left 45 min"));
  const std::string& console = door.console_seen();
  EXPECT_NE(console.find("Bob ?]2;owned??[2J?]52;c;aGk=??\u00a2"
                         "5n"),
            std::string::npos)
      << testing::PrintToString(console);
  EXPECT_EQ(console.find("\x1b]"), std::string::npos);
  EXPECT_EQ(console.find('\x07'), std::string::npos);
  door.sysop_types("q");
  EXPECT_EQ(door.wait_exit(), 40);
}

TEST_F(Console, ChatAndThenTheDoorGoesOn) {
  ConsoleDoor door(dir);
  ASSERT_TRUE(door.caller_gets("\x1b[13;23H"));
  // The add form half filled: the screen the chat must give back.
  door.caller_types("AHalf a na");
  ASSERT_TRUE(door.caller_gets("Half a na"));
  test::VtScreen before;
  before.feed(door.caller_seen());
  const std::size_t chat_from = door.caller_seen().size();
  door.sysop_types(
      "\x1b"
      "c");
  ASSERT_TRUE(door.caller_gets("Chat with the sysop"));
  door.sysop_types("hi there");
  EXPECT_TRUE(door.caller_gets("hi there"));
  door.caller_types("hello\r");
  EXPECT_TRUE(door.console_gets("hello\r\n"));
  // The caller's Esc is only a key in the chat; a lone Esc on the console ends it.
  door.caller_types("\x1b");
  door.caller_types("!");
  EXPECT_TRUE(door.console_gets("!"));
  door.sysop_types("\x1b");
  // The chat is gone and the caller's screen is back as it was: text,
  // colours and the cursor in the name field.
  const std::string restored = "\x1b[4;63H\x1b[0;1;34;40m";
  EXPECT_TRUE(door.caller_gets(restored));
  EXPECT_GT(door.caller_seen().rfind(restored), chat_from);
  test::VtScreen after;
  after.feed(door.caller_seen());
  EXPECT_EQ(after.text(), before.text());
  EXPECT_EQ(after.fg_map(), before.fg_map());
  EXPECT_EQ(after.bg_map(), before.bg_map());
  EXPECT_EQ(after.cursor_row(), before.cursor_row());
  EXPECT_EQ(after.cursor_col(), before.cursor_col());
  // The chat's keys were not the door's: the name field goes on from where it was.
  door.caller_types("me\r111\r222\r3333\ry");
  ASSERT_TRUE(door.caller_gets("\x1b[14;67H"));
  door.caller_types("nq");
  EXPECT_EQ(door.wait_exit(), 40);
  EXPECT_EQ(dir.read("BBS.TXT").substr(0, 38), "Half a name               111-222-3333");
}

TEST_F(Console, SysopEndingsAndTheirExitCodes) {
  struct Case {
    const char* key;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"\x1b"
       "h",
       2, "The sysop has ended your call."},
      {"\x1b"
       "L",
       2, "locked out"},
      {"\x1b"
       "d",
       5, "returning you to the BBS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ConsoleDoor door(dir);
    ASSERT_TRUE(door.caller_gets("\x1b[13;23H"));
    door.sysop_types(c.key);
    EXPECT_EQ(door.wait_exit(), c.code);
    EXPECT_NE(door.caller_seen().find(c.message), std::string::npos);
  }
}

}  // namespace
}  // namespace vq
