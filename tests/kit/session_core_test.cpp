// The session's core on its own: bytes and time in, bytes and an ending
// out. The sysop's keys, chat, the status line and the limits' texts, with
// no line, no clock and no process.
#include "kit/session_core.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/od.hpp"
#include "tests/support/fake_io.hpp"
#include "tests/support/vt_screen.hpp"

namespace vq::kit {
namespace {

constexpr Millis kStart = 1'000'000;

std::span<const unsigned char> bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

CoreSetup remote_with_console(bool can_hang_up = true) {
  CoreSetup s;
  s.console = true;
  s.can_hang_up = can_hang_up;
  s.user_name = "Frostbyte";
  s.location = "Oulu";
  s.node = 3;
  s.seconds_left = 2700;
  return s;
}

TEST(SessionCore, SysopKeysEndTheSession) {
  struct Case {
    const char* name;
    bool local;
    bool can_hang_up;
    std::string keys;  // from the sysop's keyboard
    std::optional<Ending> ending;
  };
  const std::vector<Case> cases = {
      {"Alt-H on a line that can be dropped", false, true, "\x1bh",
       Ending{kExitSysopHangUp, true, "\r\n\r\nThe sysop has ended your call.\r\n"}},
      {"Alt-H where the host takes the caller back", false, false, "\x1bH",
       Ending{kExitSysopHangUp, true, "\r\n\r\nThe sysop has ended your visit to this door.\r\n"}},
      {"Alt-L locks out", false, true, "\x1bl",
       Ending{kExitSysopHangUp, true, "\r\n\r\nYou have been locked out by the sysop.\r\n"}},
      {"Alt-D back to the BBS", false, true,
       "\x1b"
       "D",
       Ending{kExitBackToBbs, false, "\r\n\r\nThe sysop is returning you to the BBS...\r\n"}},
      {"other Alt keys do nothing", false, true, "\x1bz\x1bq", std::nullopt},
      {"the first ending holds", false, true,
       "\x1b"
       "d\x1bh",
       Ending{kExitBackToBbs, false, "\r\n\r\nThe sysop is returning you to the BBS...\r\n"}},
      {"in a local session the caller's keyboard is the sysop's", true, false, "\x1bl",
       Ending{kExitSysopHangUp, true, "\r\n\r\nYou have been locked out by the sysop.\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreSetup setup = remote_with_console(c.can_hang_up);
    setup.local = c.local;
    setup.console = !c.local;
    SessionCore core(setup, kStart);
    if (c.local) {
      core.feed_caller(bytes(c.keys), kStart);
    } else {
      core.feed_console(bytes(c.keys), kStart);
    }
    EXPECT_EQ(core.ending(), c.ending);
    EXPECT_FALSE(core.has_keys()) << "a sysop key is not the door's";
  }
}

TEST(SessionCore, TheCallersAltKeysAreTheDoorsKeys) {
  SessionCore core(remote_with_console(), kStart);
  core.feed_caller(bytes("\x1bh"), kStart);
  EXPECT_EQ(core.ending(), std::nullopt);
  EXPECT_EQ(core.take_key(), 27);
  EXPECT_EQ(core.take_key(), 'h');
}

TEST(SessionCore, UpAndDownGiveAndTakeFiveMinutes) {
  SessionCore core(remote_with_console(), kStart);
  EXPECT_EQ(core.seconds_left(kStart), 2700);
  core.feed_console(bytes("\x1b[A\x1bOA"), kStart);
  EXPECT_EQ(core.seconds_left(kStart), 2700 + 600);
  core.feed_console(bytes("\x1b[B"), kStart);
  EXPECT_EQ(core.seconds_left(kStart), 2700 + 300);
  // Never below none at all: the next tick ends the session.
  for (int i = 0; i < 20; ++i) core.feed_console(bytes("\x1bOB"), kStart);
  EXPECT_EQ(core.seconds_left(kStart), 0);
  core.tick(kStart);
  ASSERT_TRUE(core.ending().has_value());
  EXPECT_EQ(core.ending()->code, kExitTimeUp);
}

TEST(SessionCore, TheLimitsTextsNameTheirSeconds) {
  for (const bool can_hang_up : {true, false}) {
    SCOPED_TRACE(can_hang_up ? "a line the door drops" : "a line the host keeps");
    SessionCore core(remote_with_console(can_hang_up), kStart);
    core.tick(kStart + kInactivityLimit - kInactivityWarning);
    EXPECT_TRUE(core.take_flush_wanted());
    const std::string warned = core.take_caller_output();
    EXPECT_NE(warned.find("Are you still there? Press a key within 10 seconds."), std::string::npos)
        << warned;
    EXPECT_EQ(core.ending(), std::nullopt);
    core.tick(kStart + kInactivityLimit);
    EXPECT_EQ(core.ending(),
              (Ending{kExitInactive, true,
                      can_hang_up ? "\r\n\r\nNo key for 200 seconds: disconnecting.\r\n"
                                  : "\r\n\r\nNo key for 200 seconds: back to the BBS.\r\n"}));
    // What the caller's line says when it takes nothing for as long.
    EXPECT_EQ(core.stalled_ending(kStart + kInactivityLimit), *core.ending());
  }
}

TEST(SessionCore, TheStatusLineIsDrawnWhenItChanges) {
  CoreSetup setup = remote_with_console();
  setup.status_rows = 25;
  SessionCore core(setup, kStart);
  EXPECT_EQ(core.take_console_output(), "\x1b[1;24r");
  ASSERT_TRUE(core.status_due(kStart));
  core.update_status(kStart);
  std::string line = " Frostbyte of Oulu  Node 3  Time left 45 min  Alt-H Hang up Alt-C Chat";
  line.resize(80, ' ');
  EXPECT_EQ(core.take_console_output(),
            "\x1b"
            "7\x1b[25;1H\x1b[0;30;47m" +
                line +
                "\x1b[0m\x1b"
                "8");
  EXPECT_EQ(core.take_caller_output(), "") << "the caller sees none of it";
  // The same minute: nothing again, until the door clears the screen.
  EXPECT_FALSE(core.status_due(kStart + 500));
  core.update_status(kStart + 1000);
  EXPECT_EQ(core.take_console_output(), "");
  core.door_clear();
  core.take_console_output();
  core.update_status(kStart + 2000);
  EXPECT_NE(core.take_console_output().find("Time left 45 min"), std::string::npos);
  // A minute less: drawn again.
  core.update_status(kStart + 60'000);
  EXPECT_NE(core.take_console_output().find("Time left 44 min"), std::string::npos);
}

// Handing the terminal back: a sysop's console beside a remote caller is
// cleared, but a session run by hand leaves its last screen (status line
// emptied) with the cursor on the row below the door's, where the shell
// and the door's lines for standard error go.
TEST(SessionCore, HandingBackKeepsTheScreenOnlyWhenRunByHand) {
  for (const int status_rows : {24, 25}) {
    SCOPED_TRACE(status_rows);
    CoreSetup setup;
    setup.local = true;
    setup.status_rows = status_rows;
    SessionCore core(setup, kStart);
    core.door_clear();
    core.door_text("Error Encountered!");
    core.door_cursor(22, 1);
    core.door_text("...Closing Shop...");
    core.take_caller_output();
    const std::string back = core.hand_back_terminal().caller;
    EXPECT_EQ(back.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(back.find("\x1b[25;1H\x1b[0m\x1b[2K") != std::string::npos, status_rows > 24);
    test::VtScreen screen;
    screen.feed("\f\x1b[2J\x1b[HError Encountered!\x1b[22;1H...Closing Shop..." + back);
    EXPECT_EQ(screen.row_text(1).substr(0, 18), "Error Encountered!");
    EXPECT_EQ(screen.row_text(22).substr(0, 18), "...Closing Shop...");
    EXPECT_EQ(screen.cursor_row(), 23);
    EXPECT_EQ(screen.cursor_col(), 1);
  }
  SessionCore console(remote_with_console(), kStart);
  console.door_text("Some screen");
  console.take_console_output();
  EXPECT_EQ(console.hand_back_terminal().console, "\x1b[r\x1b[0m\x1b[2J\x1b[H\x1b[?25h");
}

// Chat through the whole loop: the sysop's console and the caller's line in
// memory. Both sides type on the caller's screen; when the sysop ends it,
// the door's screen is back as it was, and a key that came for the door
// just before the chat is still the door's.
TEST(SessionCore, ChatEchoesBothSidesThenPutsTheDoorsScreenBack) {
  FakeClock clock;
  fake::Script script(clock);
  auto caller = std::make_unique<fake::Line>(script, true, std::nullopt);
  auto console = std::make_unique<fake::Line>(script, false, std::nullopt);
  fake::Line& caller_line = *caller;
  fake::Line& console_line = *console;
  SessionSetup setup;
  setup.user_name = "Frostbyte";
  Kit kit(setup,
          std::make_unique<fake::World>(clock, script, std::move(caller), std::move(console)));
  const std::string door = "\f\x1b[2J\x1b[H\x1b[0mMenu\x1b[24;1H\x1b[1;34mPress a key\x1b[10;5H";
  kit.od_disp_str(door);
  script.at(1000, [&] {
    caller_line.type("x");
    console_line.type(
        "\x1b"
        "c");
  });
  script.at(2000, [&] { caller_line.type("hi"); });
  script.at(3000, [&] { console_line.type("yo\r"); });
  script.at(4000, [&] { caller_line.type("\x1b[A"); });  // the caller's arrow: nothing
  script.at(5000, [&] { console_line.type("\x1b"); });
  script.at(7000, [&] { caller_line.type("k"); });
  EXPECT_EQ(kit.od_get_key(true), 'x');
  EXPECT_EQ(script.elapsed(), 5000 + KeyDecoder::kEscWait);  // a lone Esc waits that long
  EXPECT_EQ(kit.od_get_key(true), 'k');
  EXPECT_EQ(script.elapsed(), 7000);
  const std::string sent = caller_line.unread();
  const std::size_t chat = sent.find("*** Chat with the sysop (the sysop ends it) ***");
  ASSERT_NE(chat, std::string::npos);
  const std::size_t typed = sent.find("hiyo\r\n", chat);
  EXPECT_NE(typed, std::string::npos) << testing::PrintToString(sent);
  // The sysop's console showed the same.
  EXPECT_NE(console_line.unread().find("hiyo\r\n"), std::string::npos);
  test::VtScreen shown;
  shown.feed(sent);
  test::VtScreen expected;
  expected.feed(door);
  EXPECT_EQ(shown.text(), expected.text());
  EXPECT_EQ(shown.fg_map(), expected.fg_map());
  EXPECT_EQ(shown.cursor_row(), expected.cursor_row());
  EXPECT_EQ(shown.cursor_col(), expected.cursor_col());
}

}  // namespace
}  // namespace vq::kit
