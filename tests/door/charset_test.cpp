// The door asks the caller's terminal whether it shows UTF-8 before its first
// screen. Each caller here is a terminal model (libvterm) that answers the
// cursor position request as a UTF-8 terminal, as a CP437 terminal (or a
// host that translates CP437 for a UTF-8 terminal), or not at all.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "kit/charset_probe.hpp"
#include "tests/support/door_process.hpp"
#include "tests/support/golden.hpp"
#include "tests/support/vt_screen.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::DoorProcess;

constexpr std::string_view kMenuReady =
    "\x1b[0;1;34m"
    "\x1b[13;23H";
constexpr std::string_view kNameCell = "\x1b[4;54H";

enum class Terminal { utf8, cp437, silent };

const char* const kList =
    "Sample One                555-201-3001   Added Sat Mar 05 14:03:09 1994\r\n"
    "Sample Two                555-202-3002   Added Sat Mar 05 14:03:09 1994\r\n";

// A caller's terminal on the other end of the door's line: it renders what
// the door sends and, unless silent or told to hold them, answers queries.
class Caller {
 public:
  Caller(Terminal kind, DoorProcess::Mode mode, const std::string& charset,
         const test::TempDir& dir)
      : kind_(kind),
        // A UTF-8 terminal is an xterm-type one: a form feed is a line feed.
        screen_(
            24, 80,
            kind == Terminal::utf8 ? test::VtScreen::FormFeed::line_feed
                                   : test::VtScreen::FormFeed::clears,
            kind == Terminal::utf8 ? test::VtScreen::Bytes::utf8 : test::VtScreen::Bytes::cp437) {
    DoorProcess::Options o;
    o.mode = mode;
    o.cwd = dir.path();
    o.charset = charset;
    o.args = {"-d", "drop"};
    if (mode != DoorProcess::Mode::stdio) o.args.push_back("--raw");
    door_ = std::make_unique<DoorProcess>(o);
  }

  // Renders what arrived and sends the terminal's answers back, until
  // `needle` has arrived; false when it never does.
  bool until(std::string_view needle, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pump();
      if (door_->output().find(needle) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      door_->wait_for("\x01never\x02", 10ms);
    }
  }
  void pump() {
    const std::string_view fresh = std::string_view(door_->output()).substr(fed_);
    screen_.feed(fresh);
    fed_ = door_->output().size();
    held_ += screen_.take_answers();
    if (kind_ != Terminal::silent && !hold_answers_ && !held_.empty()) {
      door_->send(held_);
      held_.clear();
    }
  }
  // What the door sent up to and including `needle`.
  std::string output_through(std::string_view needle) const {
    const std::size_t at = door_->output().find(needle);
    return at == std::string::npos ? door_->output()
                                   : door_->output().substr(0, at + needle.size());
  }

  DoorProcess& door() { return *door_; }
  const test::VtScreen& screen() const { return screen_; }
  bool hold_answers_ = false;
  std::string held_;  // answers not sent yet

 private:
  Terminal kind_;
  std::unique_ptr<DoorProcess> door_;
  test::VtScreen screen_;
  std::size_t fed_ = 0;
};

void write_drop_file(const test::TempDir& dir, DoorProcess::Mode mode) {
  std::filesystem::create_directories(dir.path() / "drop");
  dir.write("drop/door32.sys", mode == DoorProcess::Mode::stdio
                                   ? test::door32_sys(0, -1, "Frostbyte", 45)
                                   : test::door32_sys(2, 5, "Frostbyte", 45));
}

// No setting: each terminal gets the bytes it can show, and the menu looks
// the same on all of them.
TEST(Charset, EachTerminalGetsTheMenuItCanShow) {
  struct Case {
    const char* name;
    Terminal terminal;
    DoorProcess::Mode mode;
    const char* gets;  // the charset the door must settle on
  };
  const Case cases[] = {
      {"UTF-8 terminal on a socket", Terminal::utf8, DoorProcess::Mode::socket, "utf8"},
      {"CP437 terminal on a socket", Terminal::cp437, DoorProcess::Mode::socket, "cp437"},
      {"terminal that never answers, on a socket", Terminal::silent, DoorProcess::Mode::socket,
       "cp437"},
      // A host between the door and a UTF-8 terminal that decodes the door's
      // bytes as CP437: to the door it looks just like a CP437 terminal.
      {"UTF-8 terminal behind a translating host on standard I/O", Terminal::cp437,
       DoorProcess::Mode::stdio, "cp437"},
      {"UTF-8 terminal on standard I/O, nothing translating", Terminal::utf8,
       DoorProcess::Mode::stdio, "utf8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("BBS.TXT", kList);
    write_drop_file(dir, c.mode);

    // What the door sends when told the charset: the bytes to expect.
    Caller pinned(c.terminal, c.mode, c.gets, dir);
    ASSERT_TRUE(pinned.until(kMenuReady));
    const std::string expected_screen = pinned.output_through(kMenuReady);

    Caller caller(c.terminal, c.mode, "", dir);
    ASSERT_TRUE(caller.until(kMenuReady));
    std::string probe = kit::probe_question();
    if (c.terminal != Terminal::silent) probe += kit::probe_cleanup({1, 1});
    EXPECT_EQ(caller.output_through(kMenuReady), probe + expected_screen);
    test::expect_golden_screen(caller.screen(), "menu");

    caller.door().send("Q");
    EXPECT_EQ(caller.door().wait_exit(), 40);
    pinned.door().send("Q");
    EXPECT_EQ(pinned.door().wait_exit(), 40);
  }
}

// Answers that come after the door stopped waiting, and in pieces further
// apart than an Esc key waits for the rest of a sequence, are still not keys:
// the name typed next is stored exactly as typed.
TEST(Charset, LateAndSplitAnswersNeverBecomeKeys) {
  test::TempDir dir;
  dir.write("BBS.TXT", kList);
  write_drop_file(dir, DoorProcess::Mode::socket);
  Caller caller(Terminal::utf8, DoorProcess::Mode::socket, "", dir);
  caller.hold_answers_ = true;
  caller.door().send("A");  // typed ahead, while the door waits for answers
  ASSERT_TRUE(caller.until(kNameCell, 3s));
  ASSERT_EQ(caller.held_, "\x1b[1;1R\x1b[1;2R");
  // Too late: the door already chose CP437 (a box line went out as one byte).
  EXPECT_NE(caller.door().output().find("\xc4"), std::string::npos);
  for (char b : caller.held_) {
    caller.door().send(std::string(1, b));
    std::this_thread::sleep_for(150ms);
  }
  caller.held_.clear();
  caller.door().send("Late\r555\r123\r4567\r");
  ASSERT_TRUE(caller.until("\x1b[12;67H"));
  caller.door().send("YNQ");
  EXPECT_EQ(caller.door().wait_exit(), 40);
  const std::string list = dir.read("BBS.TXT");
  EXPECT_NE(list.find("\r\nLate                      555-123-4567   Added "), std::string::npos)
      << list;
}

}  // namespace
}  // namespace vq
