// The kit's session seen from the caller's end of the line: a Kit on a line
// in memory, the test typing and reading on the other end, and fake time, so
// that a 200-second wait passes at once. Signals and callers who stop
// reading are tried on real descriptors at the end.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/od.hpp"
#include "tests/support/door_process.hpp"
#include "tests/support/fake_io.hpp"
#include "tests/support/labels.hpp"
#include "tests/support/vt_screen.hpp"

namespace vq::kit {
namespace {

using namespace std::string_literals;
using test::SocketPair;

// ---------------------------------------------------------------------------
// Harness.

struct LineSetup {
  bool socket = true;  // false: a line the kit cannot drop, as a pipe or terminal
  bool telnet = false;
  bool utf8 = false;
  ScreenMode mode = ScreenMode::ansi;
  long seconds_left = kMaxSeconds;
  std::optional<Millis> carrier_until = std::nullopt;  // a line with carrier, dropped then
};

// A session on a line in memory; the test is the caller. Fake time, with
// things the caller's side does at set moments: a wait never runs past the
// next one, so the kit meets each in the middle of a wait, as it would on a
// live line.
class Session {
 public:
  explicit Session(const LineSetup& setup = {}) {
    auto line = std::make_unique<fake::Line>(script_, setup.socket, setup.carrier_until);
    line_ = line.get();
    auto world = std::make_unique<fake::World>(clock_, script_, std::move(line), nullptr);
    world_ = world.get();
    SessionSetup s;
    s.telnet = setup.telnet;
    s.utf8 = setup.utf8;
    s.mode = setup.mode;
    s.seconds_left = setup.seconds_left;
    s.user_name = "Test Caller";
    kit_ = std::make_unique<Kit>(std::move(s), std::move(world));
  }

  Kit& kit() { return *kit_; }
  fake::Script& clock() { return script_; }

  void type(std::string_view bytes) { line_->type(bytes); }
  void type_at(Millis when, std::string bytes) {
    script_.at(when, [this, b = std::move(bytes)] { line_->type(b); });
  }
  // One byte per read: each byte a millisecond after the one before.
  void type_bytewise(const std::string& bytes, Millis from = 0) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
      type_at(from + static_cast<Millis>(i), std::string(1, bytes[i]));
  }
  // The caller hangs up: end of input for the door, while the door can still
  // write (so the test can see that it sends nothing more).
  void hang_up() { line_->end_input(); }
  void hang_up_at(Millis when) {
    script_.at(when, [this] { hang_up(); });
  }
  // The caller's end is gone altogether: writes fail too.
  void close_line() { line_->close(); }
  // A signal that ends a session (see KitSignals for the real ones).
  void interrupt_at(Millis when) {
    script_.at(when, [this] { world_->interrupt(); });
  }

  // Whether the door has sent anything not yet read.
  bool readable() { return line_->writes().size() > taken_writes_; }
  // Everything the door has sent so far.
  std::string received() {
    taken_writes_ = line_->writes().size();
    return line_->unread();
  }
  // One read of what is there, as a caller's terminal would do it.
  std::string read_once() {
    const std::string out = line_->unread_once();
    ++taken_writes_;
    return out;
  }
  // Whether the door dropped the connection.
  bool dropped() const { return line_->dropped(); }
  // Every write the door made: when, and what.
  const std::vector<fake::Write>& writes() const { return line_->writes(); }

 private:
  FakeClock clock_;
  fake::Script script_{clock_};
  fake::Line* line_ = nullptr;
  fake::World* world_ = nullptr;
  std::unique_ptr<Kit> kit_;
  std::size_t taken_writes_ = 0;
};

enum class Delivery { whole, bytewise };
constexpr Delivery kDeliveries[] = {Delivery::whole, Delivery::bytewise};

const char* name(Delivery d) { return d == Delivery::whole ? "in one read" : "one byte per read"; }

void deliver(Session& s, const std::string& bytes, Delivery d) {
  if (d == Delivery::whole) {
    s.type(bytes);
  } else {
    s.type_bytewise(bytes);
  }
}

template <typename F>
std::optional<int> ending_of(F&& f) {
  try {
    f();
  } catch (const KitEnd& e) {
    return e.code;
  }
  return std::nullopt;
}

std::string read_keys(Kit& kit, std::size_t n) {
  std::string keys;
  for (std::size_t i = 0; i < n; ++i) keys += static_cast<char>(kit.od_get_key(true));
  return keys;
}

// Keys until the session ends (or `most` of them, should it never end).
struct Ending {
  std::string keys;
  std::optional<int> code;
};

Ending keys_until_end(Kit& kit, std::size_t most = 64) {
  Ending r;
  r.code = ending_of([&] {
    while (r.keys.size() < most) r.keys += static_cast<char>(kit.od_get_key(true));
  });
  return r;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Line input.

TEST(KitInputStr, EditsEchoesAndEndsOnEnter) {
  struct Case {
    const char* name;
    std::string typed;
    std::size_t max;
    Chars allowed;
    std::string line;
    std::string echo;
    bool telnet = false;
  };
  const std::vector<Case> cases = {
      {"plain line", "abc\r", 10, chars::printable, "abc", "abc\n\r"},
      {"Enter on an empty line", "\r", 10, chars::printable, "", "\n\r"},
      {"CR LF", "ab\r\n", 10, chars::printable, "ab", "ab\n\r"},
      {"a lone LF is Enter", "ab\n", 10, chars::printable, "ab", "ab\n\r"},
      {"nothing past max, not even echoed", "abcdef\r", 3, chars::printable, "abc", "abc\n\r"},
      {"outside low..high is dropped", "1a2 3\x01\r", 10, chars::digits, "123", "123\n\r"},
      {"Backspace removes one", "ab\bc\r", 10, chars::printable, "ac", "ab\b \bc\n\r"},
      {"DEL removes one", "ab\x7f\x7fz\r", 10, chars::printable, "z", "ab\b \b\b \bz\n\r"},
      {"Backspace and DEL on an empty line do nothing", "\b\x7f\ba\r", 10, chars::printable, "a",
       "a\n\r"},
      {"DEL is never stored, even where every byte is allowed", "\x7f\x7f\r", 10, chars::cp437_text,
       "", "\n\r"},
      {"control codes are no printable characters; DEL edits",
       "a\x01~\x7f\x7f"
       "b\r",
       10, chars::printable, "b", "a~\b \b\b \bb\n\r"},
      {"Backspace at max makes room again", "abcd\bxy\r", 3, chars::printable, "abx",
       "abc\b \bx\n\r"},
      {"arrow keys are swallowed", "a\x1b[Db\x1bOC\r", 10, chars::printable, "ab", "ab\n\r"},
      {"high bytes when allowed", "\x80\xfe\r", 10, chars::cp437_text, "\x80\xfe", "\x80\xfe\n\r"},
      {"telnet: a typed 0xFF is stored once and echoed doubled", "a\xff\xff\r", 10,
       chars::cp437_text, "a\xff", "a\xff\xff\n\r", true},
  };
  for (const Case& c : cases) {
    for (const Delivery d : kDeliveries) {
      SCOPED_TRACE(std::string(c.name) + ", " + name(d));
      Session s(LineSetup{.telnet = c.telnet});
      deliver(s, c.typed, d);
      const std::string line = s.kit().od_input_str(c.max, c.allowed);
      EXPECT_EQ(line, c.line);
      EXPECT_LE(line.size(), c.max);
      s.kit().flush();
      EXPECT_EQ(s.received(), c.echo);
    }
  }
}

TEST(KitInputStr, EnterFoldingLeavesTheNextKeyForTheDoor) {
  struct Case {
    const char* name;
    std::string typed;
    std::string line;
    std::string keys_after;  // what od_get_key gives next
  };
  const std::vector<Case> cases = {
      {"CR LF", "abc\r\nX", "abc", "X"},
      {"CR NUL", "abc\r\0X"s, "abc", "X"},
      {"lone LF", "abc\nX", "abc", "X"},
      {"CR LF then a second LF is a second Enter", "abc\r\n\nX", "abc", "\rX"},
      {"CR CR is two Enters", "abc\r\rX", "abc", "\rX"},
      {"LF LF is two Enters", "abc\n\nX", "abc", "\rX"},
  };
  for (const Case& c : cases) {
    for (const Delivery d : kDeliveries) {
      SCOPED_TRACE(std::string(c.name) + ", " + name(d));
      Session s;
      deliver(s, c.typed, d);
      EXPECT_EQ(s.kit().od_input_str(10, chars::printable), c.line);
      EXPECT_EQ(read_keys(s.kit(), c.keys_after.size()), c.keys_after);
      s.clock().advance(1000);
      EXPECT_EQ(s.kit().od_get_key(false), -1);
    }
  }
}

// ---------------------------------------------------------------------------
// Keys.

TEST(KitGetKey, SwallowsCursorKeysAndDeliversALoneEsc) {
  struct Case {
    const char* name;
    std::string typed;
    std::string keys;
  };
  const std::vector<Case> cases = {
      {"an arrow is swallowed", "\x1b[Aa", "a"},
      {"SS3 arrow is swallowed", "\x1bOBa", "a"},
      {"a sequence with parameters is swallowed", "\x1b[1;5C\x1b[11~a", "a"},
      {"a lone ESC is a key", "\x1b", "\x1b"},
      {"ESC ESC then an arrow", "\x1b\x1b[Ax", "\x1bx"},
      {"ESC then a letter is both keys", "\x1bx", "\x1bx"},
      {"Enter after an arrow", "\x1b[B\r", "\r"},
  };
  for (const Case& c : cases) {
    for (const Delivery d : kDeliveries) {
      SCOPED_TRACE(std::string(c.name) + ", " + name(d));
      Session s;
      deliver(s, c.typed, d);
      EXPECT_EQ(read_keys(s.kit(), c.keys.size()), c.keys);
      // A lone ESC waits a moment for the rest of a sequence, not for the
      // next key or the inactivity limit.
      EXPECT_LT(s.clock().elapsed(), 1000);
      s.clock().advance(1000);
      EXPECT_EQ(s.kit().od_get_key(false), -1);
    }
  }
}

TEST(KitGetKey, WithoutWaitingReturnsAtOnce) {
  Session s;
  EXPECT_EQ(s.kit().od_get_key(false), -1);
  EXPECT_EQ(s.clock().elapsed(), 0);
  s.type("q");
  EXPECT_EQ(s.kit().od_get_key(false), 'q');
  EXPECT_EQ(s.kit().od_get_key(false), -1);
  EXPECT_EQ(s.clock().elapsed(), 0);
}

// ---------------------------------------------------------------------------
// Output.

TEST(KitOutput, SendsWhatTheDoorWritesInTheCallersTerms) {
  const std::string long_value(2000, 'v');
  const std::string one_over(512, 'o');
  struct Case {
    const char* name;
    LineSetup setup;
    std::function<void(Kit&)> act;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"text: at sign and backquote in a value are plain characters",
       {},
       [](Kit& k) { k.od_disp_str("[" + std::string("a@b`c@X`Y") + "]"); },
       "[a@b`c@X`Y]"},
      {"text: 512 bytes and more go out whole",
       {},
       [&](Kit& k) {
         k.od_disp_str(long_value);
         k.od_disp_str(one_over);
       },
       long_value + one_over},
      {"cursor, ANSI", {}, [](Kit& k) { k.od_set_cursor(13, 23); }, "\x1b[13;23H"},
      {"cursor, AVATAR",
       {.mode = ScreenMode::avatar},
       [](Kit& k) { k.od_set_cursor(13, 23); },
       "\x16\x08\x0d\x17"},
      {"cursor, plain: runs as ANSI",
       {.mode = ScreenMode::plain},
       [](Kit& k) { k.od_set_cursor(13, 23); },
       "\x1b[13;23H"},
      {"clear, ANSI", {}, [](Kit& k) { k.od_clr_scr(); }, "\f\x1b[2J\x1b[H\x1b[0m"},
      {"clear, AVATAR",
       {.mode = ScreenMode::avatar},
       [](Kit& k) { k.od_clr_scr(); },
       "\f\x16\x01\x07"},
      {"clear, plain: runs as ANSI",
       {.mode = ScreenMode::plain},
       [](Kit& k) { k.od_clr_scr(); },
       "\f\x1b[2J\x1b[H\x1b[0m"},
      {"CP437 goes out unchanged",
       {},
       [](Kit& k) { k.od_disp_str("\xc4\xb3\xdb\xff"); },
       "\xc4\xb3\xdb\xff"},
      {"UTF-8: a box line", {.utf8 = true}, [](Kit& k) { k.od_disp_str("\xc4"); }, "\xe2\x94\x80"},
      {"UTF-8: ASCII and control codes unchanged",
       {.utf8 = true},
       [](Kit& k) { k.od_disp_str("Hi\x1b[1;32m\r\n"); },
       "Hi\x1b[1;32m\r\n"},
      {"UTF-8: a form feed gets a clear and home after it",
       {.utf8 = true},
       [](Kit& k) { k.od_disp_str("\f"); },
       "\f\x1b[2J\x1b[H"},
      {"UTF-8: clear, ANSI",
       {.utf8 = true},
       [](Kit& k) { k.od_clr_scr(); },
       "\f\x1b[2J\x1b[H\x1b[0m"},
      {"telnet: 0xFF doubled",
       {.telnet = true},
       [](Kit& k) { k.od_disp_str("x\xffy\xff"); },
       "x\xff\xffy\xff\xff"},
      {"telnet: other bytes unchanged",
       {.telnet = true},
       [](Kit& k) { k.od_disp_str("\xc4\xfe\xfb\r\n\0"s); },
       "\xc4\xfe\xfb\r\n\0"s},
      {"telnet: built text doubled too",
       {.telnet = true},
       [](Kit& k) { k.od_disp_str(std::string(" ") + '\xff'); },
       " \xff\xff"},
      {"telnet and UTF-8: nothing to double",
       {.telnet = true, .utf8 = true},
       [](Kit& k) { k.od_disp_str("\xff\xc4"); },
       "\xc2\xa0\xe2\x94\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.setup);
    c.act(s.kit());
    s.kit().flush();
    EXPECT_EQ(s.received(), c.sent);
  }
}

// Nothing reaches the caller until the kit waits; then the whole screen is
// there at once.
TEST(KitOutput, IsHeldUntilTheKitWaitsThenSentAtOnce) {
  Session s;
  s.type("k");
  std::string screen;
  for (int i = 0; i < 3; ++i) {
    const std::string part(1024, static_cast<char>('a' + i));
    s.kit().od_disp_str(part);
    screen += part;
  }
  EXPECT_FALSE(s.readable());
  EXPECT_EQ(s.kit().od_get_key(true), 'k');
  EXPECT_EQ(s.read_once(), screen);
}

TEST(KitOutput, AScreenLeavesInOneWrite) {
  Session s;
  s.type_at(0, "k");
  std::string screen;
  for (int i = 0; i < 3; ++i) {
    const std::string part(1024, static_cast<char>('a' + i));
    s.kit().od_disp_str(part);
    screen += part;
  }
  s.kit().od_set_cursor(1, 1);
  screen += "\x1b[1;1H";
  EXPECT_TRUE(s.writes().empty());
  EXPECT_EQ(s.kit().od_get_key(true), 'k');
  EXPECT_EQ(s.writes(), (std::vector<fake::Write>{{0, screen}}));
}

// The caller must see each echoed key before the kit waits for the next one.
TEST(KitInputStr, EchoReachesTheCallerBeforeTheNextKey) {
  Session s;
  s.type_at(0, "a");
  s.type_at(1000, "b");
  s.type_at(2000, "\r");
  s.type_at(3000, "z");
  EXPECT_EQ(s.kit().od_input_str(5, chars::printable), "ab");
  EXPECT_EQ(s.writes(), (std::vector<fake::Write>{{0, "a"}, {1000, "b"}}));
  EXPECT_EQ(s.kit().od_get_key(true), 'z');
  EXPECT_EQ(s.writes(), (std::vector<fake::Write>{{0, "a"}, {1000, "b"}, {2000, "\n\r"}}));
}

TEST(KitEndings, CarrierDropOnALineThatHasOne) {
  Session s(LineSetup{.carrier_until = 5000});
  s.kit().od_disp_str("hello");
  EXPECT_EQ(ending_of([&] { s.kit().od_get_key(true); }), kExitCarrierLost);
  EXPECT_GE(s.clock().elapsed(), 5000);
  EXPECT_LE(s.clock().elapsed(), 6000);
  EXPECT_EQ(s.writes(), (std::vector<fake::Write>{{0, "hello"}}));
}

// ---------------------------------------------------------------------------
// Telnet.

TEST(KitTelnet, CommandsNeverReachTheDoorAndRefusalsGoBack) {
  struct Case {
    const char* name;
    std::string wire;
    std::string keys;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"WILL is refused with DONT", "\xff\xfb\x01x", "x", "\xff\xfe\x01"},
      {"DO is refused with WONT", "\xff\xfd\x18x", "x", "\xff\xfc\x18"},
      {"DO ECHO is agreed to: the door echoes", "\xff\xfd\x01x", "x", "\xff\xfb\x01"},
      {"WONT and DONT need no answer", "\xff\xfc\x01\xff\xfe\x01x", "x", ""},
      {"a subnegotiation is dropped", "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0x"s, "x", ""},
      {"NOP is dropped", "a\xff\xf1z", "az", ""},
      {"IAC IAC is the key 0xFF", "\xff\xff", "\xff", ""},
      {"CR NUL is one Enter", "\r\0x"s, "\rx", ""},
      {"a command between CR and LF leaves one Enter", "\r\xff\xf1\nx", "\rx", ""},
  };
  for (const Case& c : cases) {
    for (const Delivery d : kDeliveries) {
      SCOPED_TRACE(std::string(c.name) + ", " + name(d));
      Session s(LineSetup{.telnet = true});
      deliver(s, c.wire, d);
      EXPECT_EQ(read_keys(s.kit(), c.keys.size()), c.keys);
      s.clock().advance(1000);
      EXPECT_EQ(s.kit().od_get_key(false), -1);
      EXPECT_EQ(s.received(), c.reply);
    }
  }
}

// ---------------------------------------------------------------------------
// How sessions end.

TEST(KitEndings, CarrierLossEndsWithCodeOneAndNothingMoreIsSent) {
  struct Case {
    const char* name;
    LineSetup setup;
    std::string typed;
    std::string pending;  // the door's output before it waits
    std::function<void(Session&)> hang_up;
    std::string keys;
    Millis at;
    std::optional<std::string> sent;  // none when the line is closed
  };
  const auto shut = [](Session& s) { s.hang_up(); };
  const auto close_line = [](Session& s) { s.close_line(); };
  const std::vector<Case> cases = {
      {"hang-up before the wait", {}, "", "bye", shut, "", 0, "bye"},
      {"keys typed before the hang-up still count", {}, "ab", "", shut, "ab", 0, ""},
      {"hang-up in the middle of a wait",
       {},
       "",
       "menu",
       [](Session& s) { s.hang_up_at(50'000); },
       "",
       50'000,
       "menu"},
      {"telnet hang-up after a command", {.telnet = true}, "\xff\xf1", "", shut, "", 0, ""},
      {"line closed, nothing to send", {}, "", "", close_line, "", 0, std::nullopt},
      {"line closed, output waiting", {}, "", "lost", close_line, "", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.setup);
    s.type(c.typed);
    c.hang_up(s);
    s.kit().od_disp_str(c.pending);
    const Ending r = keys_until_end(s.kit());
    EXPECT_EQ(r.keys, c.keys);
    EXPECT_EQ(r.code, kExitCarrierLost);
    EXPECT_GE(s.clock().elapsed(), c.at);
    EXPECT_LT(s.clock().elapsed(), c.at + 1000);
    if (c.sent) {
      EXPECT_EQ(s.received(), *c.sent);
    }
  }
}

TEST(KitEndings, ExitSendsWhatIsPendingAndHangsUpOnlyWhenAsked) {
  for (const bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "hang up" : "stay connected");
    Session s;
    s.kit().od_disp_str("Goodbye");
    EXPECT_EQ(ending_of([&] { s.kit().od_exit(40, hang_up); }), 40);
    EXPECT_EQ(s.received(), "Goodbye");
    EXPECT_EQ(s.dropped(), hang_up);
  }
}

TEST(KitEndings, InactivityAndTimeLimit) {
  struct Case {
    const char* name;
    LineSetup setup;
    std::vector<std::pair<Millis, std::string>> typed;
    std::string keys;
    int code;
    Millis at;
    std::vector<std::string> sent_in_order;
    std::vector<std::string> never_sent;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"no key: a warning, then dropped at 200 s",
       {},
       {},
       "",
       kExitInactive,
       200'000,
       {"still there", "200 seconds"},
       {"minute"},
       true},
      {"a key at 195 s starts the 200 s again",
       {},
       {{195'000, "k"}},
       "k",
       kExitInactive,
       395'000,
       {"still there", "still there", "200 seconds"},
       {"minute"},
       true},
      {"90 s left: a warning, then ended at 90 s, before any inactivity",
       {.seconds_left = 90},
       {},
       "",
       kExitTimeUp,
       90'000,
       {"minute", "used up"},
       {"still there"},
       false},
      {"less than a minute at the start: warned at once",
       {.seconds_left = 30},
       {},
       "",
       kExitTimeUp,
       30'000,
       {"minute", "used up"},
       {"still there"},
       false},
      {"keys keep the caller in until the time is up",
       {.seconds_left = 500},
       {{100'000, "a"}, {200'000, "b"}, {300'000, "c"}, {400'000, "d"}},
       "abcd",
       kExitTimeUp,
       500'000,
       {"minute", "used up"},
       {"still there"},
       false},
      {"plain terminal: runs as ANSI, the notice on row 24",
       {.mode = ScreenMode::plain},
       {},
       "",
       kExitInactive,
       200'000,
       {"\x1b[24;1H", "still there", "200 seconds"},
       {},
       true},
      {"a line the door cannot drop: the host takes the caller back, and says so",
       {.socket = false},
       {},
       "",
       kExitInactive,
       200'000,
       {"still there", "No key for 200 seconds: back to the BBS."},
       {"disconnecting"},
       false},
      {"telnet: the time limit all the same",
       {.telnet = true, .seconds_left = 90},
       {},
       "",
       kExitTimeUp,
       90'000,
       {"minute", "used up"},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.setup);
    for (const auto& [when, bytes] : c.typed) s.type_at(when, bytes);
    const Ending r = keys_until_end(s.kit());
    EXPECT_EQ(r.keys, c.keys);
    EXPECT_EQ(r.code, c.code);
    EXPECT_GE(s.clock().elapsed(), c.at);
    EXPECT_LT(s.clock().elapsed(), c.at + 1000);
    const std::string sent = s.received();
    std::size_t pos = 0;
    for (const std::string& text : c.sent_in_order) {
      pos = sent.find(text, pos);
      ASSERT_NE(pos, std::string::npos) << '"' << text << "\" missing from " << sent;
      pos += text.size();
    }
    for (const std::string& text : c.never_sent)
      EXPECT_FALSE(contains(sent, text)) << '"' << text << "\" in " << sent;
    EXPECT_EQ(s.dropped(), c.dropped);
  }
}

// The colour a terminal is left in: every SGR sequence in `bytes` applied in
// order, starting from the terminal's default.
struct Pen {
  int fg = 7;
  int bg = 0;
  bool bold = false;
  bool blink = false;
  bool operator==(const Pen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Pen& p) {
  return os << "fg " << p.fg << " bg " << p.bg << (p.bold ? " bold" : "")
            << (p.blink ? " blink" : "");
}

Pen pen_after(std::string_view bytes) {
  Pen pen;
  std::size_t pos = 0;
  while ((pos = bytes.find("\x1b[", pos)) != std::string_view::npos) {
    std::size_t end = pos + 2;
    while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';'))
      ++end;
    if (end < bytes.size() && bytes[end] == 'm') {
      std::string_view params = bytes.substr(pos + 2, end - pos - 2);
      for (;;) {
        const std::size_t semi = params.find(';');
        const std::string_view p = params.substr(0, semi);
        const int n = p.empty() ? 0 : std::stoi(std::string(p));
        if (n == 0) pen = Pen{};
        if (n == 1) pen.bold = true;
        if (n == 5) pen.blink = true;
        if (n == 22) pen.bold = false;
        if (n == 25) pen.blink = false;
        if (n >= 30 && n <= 37) pen.fg = n - 30;
        if (n == 39) pen.fg = 7;
        if (n >= 40 && n <= 47) pen.bg = n - 40;
        if (n == 49) pen.bg = 0;
        if (semi == std::string_view::npos) break;
        params.remove_prefix(semi + 1);
      }
    }
    pos = end;
  }
  return pen;
}

bool is_text(char c) { return c >= 0x20 && c < 0x7f; }

// `bytes` without its whole ESC [ ... sequences.
std::string without_sequences(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t esc = bytes.find("\x1b[", pos);
    out += bytes.substr(pos, esc - pos);
    if (esc == std::string_view::npos) break;
    std::size_t end = esc + 2;
    while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) ++end;
    pos = end + 1;
    if (pos >= bytes.size()) break;
  }
  return out;
}

std::string without_spaces(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (c != ' ' && c != '\n') out += c;
  return out;
}

// A notice appears in the middle of the door's screen; whatever the door
// writes next must come out in the door's colour, not the notice's.
TEST(KitEndings, NoticesLeaveTheDoorsColour) {
  struct Case {
    const char* name;
    LineSetup setup;
    Millis key_at;
    std::string notice;
    std::string colour;
  };
  const std::vector<Case> cases = {
      {"inactivity warning", {}, 195'000, "still there", "\x1b[1;32;44m"},
      {"time warning", {.seconds_left = 90}, 45'000, "minute", "\x1b[1;32;44m"},
      {"colour built up in steps", {}, 195'000, "still there", "\x1b[0;33m\x1b[41m\x1b[1m"},
      {"colour after a reset", {}, 195'000, "still there", "\x1b[1;31m\x1b[0m\x1b[36m"},
      {"a leading zero is no reset", {}, 195'000, "still there", "\x1b[44m\x1b[01;32m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.setup);
    const std::string door = c.colour + "Menu";
    s.kit().od_disp_str(door);
    s.type_at(c.key_at, "k");
    EXPECT_EQ(s.kit().od_get_key(true), 'k');
    const std::string sent = s.received();
    const std::size_t at = sent.find(c.notice);
    ASSERT_NE(at, std::string::npos) << testing::PrintToString(sent);
    EXPECT_EQ(pen_after(sent), pen_after(door)) << testing::PrintToString(sent);
    // The caller's screen shows the door's text and the notice, and no
    // stray bytes from a sequence gone wrong.
    const std::string shown = without_sequences(sent);
    std::size_t last = shown.find(c.notice);
    while (last < shown.size() && is_text(shown[last])) ++last;
    vq::test::VtScreen screen;
    screen.feed(sent);
    EXPECT_EQ(without_spaces(screen.text()), without_spaces(shown.substr(0, last)))
        << testing::PrintToString(sent);
  }
}

// A message the caller must get to read: shown for a while, a key ends it
// early and is used up; whatever would end any other wait ends this one.
TEST(KitWaitKey, ShowsForAWhileAKeyEndsItAndTheSessionCanStillEnd) {
  struct Case {
    const char* name;
    LineSetup setup;
    Millis idle_before;  // time without a key before the wait starts
    std::function<void(Session&)> script;
    std::optional<int> key;   // what the wait returns, when it returns
    std::optional<int> code;  // how the session ends instead
    Millis at;
  };
  const std::vector<Case> cases = {
      {"no key: the whole two seconds", {}, 0, [](Session&) {}, -1, std::nullopt, 2000},
      {"a key ends it and is taken",
       {},
       0,
       [](Session& s) { s.type_at(700, "v"); },
       'v',
       std::nullopt,
       700},
      {"a hang-up in the pause",
       {},
       0,
       [](Session& s) { s.hang_up_at(300); },
       std::nullopt,
       kExitCarrierLost,
       300},
      {"a signal in the pause",
       {},
       0,
       [](Session& s) { s.interrupt_at(400); },
       std::nullopt,
       kExitCarrierLost,
       400},
      {"the caller's time runs out in it",
       {.seconds_left = 1},
       0,
       [](Session&) {},
       std::nullopt,
       kExitTimeUp,
       1000},
      {"the inactivity limit comes in it",
       {},
       199'000,
       [](Session&) {},
       std::nullopt,
       kExitInactive,
       200'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.setup);
    s.clock().advance(c.idle_before);
    c.script(s);
    s.kit().od_disp_str("Already on listing!");
    std::optional<int> key;
    const std::optional<int> code = ending_of([&] { key = s.kit().wait_key_ms(2000); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(s.clock().elapsed(), c.at);
    if (!code) {
      // The message went out before the wait, and the key is not seen again.
      EXPECT_TRUE(contains(s.received(), "Already on listing!"));
      s.type("m");
      EXPECT_EQ(s.kit().od_get_key(true), 'm');
    }
  }
}

// A notice on row 24 goes again with the next key: the door's bottom row,
// the cursor and the colour are as they were.
TEST(KitEndings, ANoticeGoesWithTheNextKey) {
  struct Case {
    const char* name;
    LineSetup setup;
    Millis key_at;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"inactivity warning", {}, 195'000, "still there"},
      {"time warning", {.seconds_left = 90}, 45'000, "minute"},
  };
  const std::string door =
      "\f\x1b[2J\x1b[H\x1b[0mTop row\x1b[24;1H\x1b[0;30;47m\xDD Press Q to Quit \xDE"
      "\x1b[0m\x1b[12;40H\x1b[0;1;34m";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.setup);
    s.kit().od_disp_str(door);
    s.type_at(c.key_at, "k");
    EXPECT_EQ(s.kit().od_get_key(true), 'k');
    const std::string with_notice = s.received();
    ASSERT_TRUE(contains(with_notice, c.notice));
    s.kit().od_disp_str("typed");  // the door's answer to the key
    s.kit().flush();
    vq::test::VtScreen caller;
    caller.feed(with_notice + s.received());
    vq::test::VtScreen expected;
    expected.feed(door + "typed");
    EXPECT_EQ(caller.text(), expected.text());
    EXPECT_EQ(caller.fg_map(), expected.fg_map());
    EXPECT_EQ(caller.bg_map(), expected.bg_map());
    EXPECT_EQ(caller.cursor_row(), expected.cursor_row());
    EXPECT_EQ(caller.cursor_col(), expected.cursor_col());
  }
}

// ---------------------------------------------------------------------------
// The real process's side: descriptors, signals, and a caller who stops
// reading. Real descriptors, fake time: the same script of moments, met in
// the kernel's poll.

class ScriptedPoller final : public Poller {
 public:
  Clock& clock() override { return clock_; }
  int poll(std::span<pollfd> fds, Millis deadline) override {
    if (++polls_ > kPollLimit) throw std::runtime_error("the kit keeps waking with nothing to do");
    script_.run_due();
    return fake_.poll(fds, script_.until(deadline));
  }
  fake::Script& script() { return script_; }

 private:
  static constexpr int kPollLimit = 100'000;
  FakeClock clock_;
  fake::Script script_{clock_};
  FakeTimePoller fake_{clock_};
  int polls_ = 0;
};

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("the test could not write to the door");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A session on a socket in this process, with its signal handlers.
class ProcessSession {
 public:
  ProcessSession() {
    SessionSetup s;
    s.user_name = "Test Caller";
    kit_ = std::make_unique<Kit>(
        std::move(s),
        std::make_unique<ProcessIo>(
            poller_, std::make_unique<FdChannel>(line_.door, line_.door, true, poller_), nullptr,
            false));
  }
  Kit& kit() { return *kit_; }
  fake::Script& clock() { return poller_.script(); }
  void type_at(Millis when, std::string bytes) {
    clock().at(when, [this, b = std::move(bytes)] { send_all(line_.peer, b); });
  }

 private:
  SocketPair line_;
  ScriptedPoller poller_;
  std::unique_ptr<Kit> kit_;  // last: gone before the line closes
};

TEST(KitSignals, EndTheSessionAsCarrierLoss) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    for (const Millis when : {Millis{0}, Millis{30'000}}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (when == 0 ? " before the wait" : " in a wait"));
      {
        ProcessSession s;
        if (when == 0) {
          std::raise(sig);
        } else {
          s.clock().at(when, [sig] { std::raise(sig); });
        }
        EXPECT_EQ(ending_of([&] { s.kit().od_get_key(true); }), kExitCarrierLost);
        EXPECT_EQ(s.clock().elapsed(), when);
      }
      // The kit's handler goes with the kit.
      struct sigaction now {};
      ::sigaction(sig, nullptr, &now);
      EXPECT_TRUE(now.sa_handler == SIG_DFL);
    }
  }
}

TEST(KitSignals, ASignalToAnEarlierSessionDoesNotWakeALaterOne) {
  {
    ProcessSession first;
    std::raise(SIGTERM);
    EXPECT_EQ(ending_of([&] { first.kit().od_get_key(true); }), kExitCarrierLost);
  }
  ProcessSession second;
  second.type_at(5000, "k");
  EXPECT_EQ(second.kit().od_get_key(true), 'k');
  EXPECT_EQ(second.clock().elapsed(), 5000);
}

}  // namespace
}  // namespace vq::kit

namespace vq::kit {
namespace {

// ---------------------------------------------------------------------------
// A caller who stops reading: the door's writes fill the line and then must
// wait, but only as long as a silent caller may stay, and a signal still
// ends the wait.

// The caller's line as a socket (telnet hosts), as two pipes or as a pty in
// raw mode (hosts that bridge the caller to standard input and output).
enum class Line { socket, pipes, pty };
const char* name_of(Line line) {
  return line == Line::socket ? ", socket" : line == Line::pipes ? ", pipes" : ", pty";
}

class StalledLine {
 public:
  StalledLine(Line kind, long seconds_left) {
    SessionSetup s;
    std::unique_ptr<FdChannel> caller;
    if (kind == Line::socket) {
      caller = std::make_unique<FdChannel>(pair_.door, pair_.door, true, poller_);
      peer_in_ = pair_.peer;
      peer_out_ = pair_.peer;
    } else if (kind == Line::pty) {
      if (::openpty(&screen_[0], &screen_[1], nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty");
      termios t{};
      ::tcgetattr(screen_[1], &t);
      ::cfmakeraw(&t);
      ::tcsetattr(screen_[1], TCSANOW, &t);
      caller = std::make_unique<FdChannel>(screen_[1], screen_[1], false, poller_);
      peer_in_ = screen_[0];
      peer_out_ = screen_[0];
    } else {
      if (::pipe(keys_) != 0 || ::pipe(screen_) != 0) throw std::runtime_error("pipe");
      caller = std::make_unique<FdChannel>(keys_[0], screen_[1], false, poller_);
      peer_in_ = screen_[0];
      peer_out_ = keys_[1];
    }
    s.seconds_left = seconds_left;
    kit_ = std::make_unique<Kit>(
        std::move(s), std::make_unique<ProcessIo>(poller_, std::move(caller), nullptr, false));
  }
  ~StalledLine() {
    kit_.reset();
    for (const int fd : {keys_[0], keys_[1], screen_[0], screen_[1]})
      if (fd >= 0) ::close(fd);
  }
  StalledLine(const StalledLine&) = delete;
  StalledLine& operator=(const StalledLine&) = delete;

  Kit& kit() { return *kit_; }
  fake::Script& clock() { return poller_.script(); }
  void type(std::string_view bytes) {
    if (::write(peer_out_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("the test could not type");
  }
  // Reads what is there; false at the end of the stream.
  bool drain(std::string& into) {
    char buf[65536];
    for (;;) {
      pollfd p{peer_in_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return true;
      const ssize_t n = ::read(peer_in_, buf, sizeof buf);
      if (n <= 0) return false;
      into.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  SocketPair pair_;
  int keys_[2] = {-1, -1};
  int screen_[2] = {-1, -1};
  int peer_in_ = -1;
  int peer_out_ = -1;
  ScriptedPoller poller_;
  std::unique_ptr<Kit> kit_;
};

// Far more than any socket, pipe or pty buffer holds.
std::string big_screen(std::size_t size = 1u << 20) {
  std::string screen;
  for (int i = 0; screen.size() < size; ++i) screen += "line " + std::to_string(i) + "\r\n";
  return screen;
}

VQ_LABELLED_TEST(sanitizer_slow, KitOutput, ACallerWhoStopsReadingCannotHoldTheDoor) {
  struct Case {
    const char* what;
    long seconds_left;
    Millis last_key;                  // when the caller typed their last key
    std::optional<Millis> signal_at;  // SIGTERM in the middle of the wait
    int code;
    Millis ends_at;
  };
  const Case cases[] = {
      {"no key for the inactivity limit", kMaxSeconds, 0, std::nullopt, kExitInactive,
       kInactivityLimit},
      {"counted from the last key", kMaxSeconds, 50'000, std::nullopt, kExitInactive,
       50'000 + kInactivityLimit},
      {"the caller's time ends first", 90, 0, std::nullopt, kExitTimeUp, 90'000},
      {"a signal ends the wait", kMaxSeconds, 0, Millis{30'000}, kExitCarrierLost, 30'000},
  };
  const std::string screen = big_screen();
  for (const Line kind : {Line::socket, Line::pipes, Line::pty}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + name_of(kind));
      StalledLine line(kind, c.seconds_left);
      if (c.last_key > 0) {
        line.clock().at(c.last_key, [&line] { line.type("k"); });
        EXPECT_EQ(line.kit().od_get_key(true), 'k');
      }
      if (c.signal_at) line.clock().at(*c.signal_at, [] { std::raise(SIGTERM); });
      EXPECT_EQ(ending_of([&] {
                  line.kit().od_disp_str(screen);
                  line.kit().flush();
                }),
                c.code);
      // Ended then, give or take the short wait for the last words (which
      // cannot get through either).
      EXPECT_GE(line.clock().elapsed(), c.ends_at);
      EXPECT_LE(line.clock().elapsed(), c.ends_at + 2000);
      // What did get through is the start of the screen, nothing garbled;
      // the last words may follow it when the line took a little more by
      // then (a pty moves its buffers on in its own time).
      std::string got;
      line.drain(got);
      for (const char* last_words : {"\r\n\r\nYour time for this call is used up.\r\n",
                                     "\r\n\r\nNo key for 200 seconds: disconnecting.\r\n",
                                     "\r\n\r\nNo key for 200 seconds: back to the BBS.\r\n"}) {
        for (std::size_t cut = std::strlen(last_words); cut > 0; --cut) {
          // Only what fitted of them, or all.
          const std::string_view head(last_words, cut);
          const std::size_t at = got.rfind(head);
          if (at != std::string::npos && at + head.size() == got.size() && at > 0) {
            got.resize(at);
            break;
          }
        }
      }
      EXPECT_GT(got.size(), 0u);
      EXPECT_LT(got.size(), screen.size());
      EXPECT_EQ(got.substr(0, std::min(got.size(), screen.size())),
                screen.substr(0, std::min(got.size(), screen.size())));
    }
  }
}

TEST(KitOutput, ASlowReaderGetsTheWholeScreen) {
  for (const Line kind : {Line::socket, Line::pipes, Line::pty}) {
    SCOPED_TRACE(name_of(kind));
    // A pty hands over some 14 KB a read: a quarter megabyte still takes
    // many rounds of waiting for room.
    const std::string screen = big_screen(kind == Line::pty ? 1u << 18 : 1u << 20);
    StalledLine line(kind, kMaxSeconds);
    std::string got;
    // The caller's terminal takes what is there every five seconds.
    for (Millis t = 5'000; t < kInactivityLimit; t += 5'000)
      line.clock().at(t, [&line, &got] { line.drain(got); });
    EXPECT_EQ(ending_of([&] {
                line.kit().od_disp_str(screen);
                line.kit().flush();
              }),
              std::nullopt);
    line.drain(got);
    EXPECT_EQ(got.size(), screen.size());
    EXPECT_TRUE(got == screen);
  }
}

}  // namespace
}  // namespace vq::kit
