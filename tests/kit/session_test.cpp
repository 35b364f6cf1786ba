// The kit's session seen from the caller's end of the line: a Kit on one end
// of a socket pair, the test typing and reading on the other, and fake time,
// so that a 200-second wait passes at once.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <poll.h>
#include <sys/socket.h>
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
#include "tests/support/vt_screen.hpp"

namespace vq::kit {
namespace {

using namespace std::string_literals;
using test::SocketPair;

// ---------------------------------------------------------------------------
// Harness.

// Fake time, with things the caller's side does at set moments (counted from
// the start): typing, hanging up, a signal. A wait never runs past the next
// moment, so the kit meets each event in the middle of a wait, as it would on
// a live line.
class ScriptedClock final : public Clock {
 public:
  ScriptedClock() : start_(fake_.now()) {}

  Millis now() override { return fake_.now(); }

  int wait(pollfd* fds, nfds_t count, Millis timeout) override {
    // A kit that keeps waking with nothing to do would hang the test; with
    // fake time that shows up as a flood of waits, which fails it instead.
    if (++waits_ > kWaitLimit) throw std::runtime_error("the kit keeps waking with nothing to do");
    run_due();
    if (!script_.empty()) {
      const Millis until = script_.begin()->first - elapsed();
      if (timeout < 0 || timeout > until) timeout = until;
    }
    return fake_.wait(fds, count, timeout);
  }

  void at(Millis when, std::function<void()> act) { script_.emplace(when, std::move(act)); }
  Millis elapsed() { return fake_.now() - start_; }
  void advance(Millis by) { fake_.advance(by); }

 private:
  void run_due() {
    while (!script_.empty() && script_.begin()->first <= elapsed()) {
      std::function<void()> act = std::move(script_.begin()->second);
      script_.erase(script_.begin());
      act();
    }
  }

  static constexpr int kWaitLimit = 100'000;
  FakeClock fake_;
  Millis start_;
  std::multimap<Millis, std::function<void()>> script_;
  int waits_ = 0;
};

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("the test could not write to the door");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct LineSetup {
  bool socket = true;  // false: a line the kit cannot drop, as a pipe or terminal
  bool telnet = false;
  bool utf8 = false;
  ScreenMode mode = ScreenMode::ansi;
  long seconds_left = kMaxSeconds;
};

// A session on a socket; the test is the caller.
class Session {
 public:
  explicit Session(const LineSetup& setup = {}) {
    SessionSetup s;
    s.caller = std::make_unique<FdChannel>(line_.door, line_.door, setup.socket);
    s.telnet = setup.telnet;
    s.utf8 = setup.utf8;
    s.mode = setup.mode;
    s.seconds_left = setup.seconds_left;
    s.user_name = "Test Caller";
    kit_ = std::make_unique<Kit>(std::move(s), clock_);
  }

  Kit& kit() { return *kit_; }
  ScriptedClock& clock() { return clock_; }

  void type(std::string_view bytes) { send_all(line_.peer, bytes); }
  void type_at(Millis when, std::string bytes) {
    clock_.at(when, [this, b = std::move(bytes)] { send_all(line_.peer, b); });
  }
  // One byte per read: each byte a millisecond after the one before.
  void type_bytewise(const std::string& bytes, Millis from = 0) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
      type_at(from + static_cast<Millis>(i), std::string(1, bytes[i]));
  }
  // The caller hangs up: end of file for the door, while the door can still
  // write (so the test can see that it sends nothing more).
  void hang_up() { ::shutdown(line_.peer, SHUT_WR); }
  void hang_up_at(Millis when) {
    clock_.at(when, [this] { hang_up(); });
  }
  // The caller's end is gone altogether: writes fail too.
  void close_line() {
    ::close(line_.peer);
    line_.peer = -1;
  }

  bool readable() {
    pollfd p{line_.peer, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Everything the door has sent so far.
  std::string received() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(line_.peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) eof_ = true;
      break;
    }
    return out;
  }
  // One read of what is there, as a caller's terminal would do it.
  std::string read_once() {
    char buf[65536];
    const ssize_t n = ::recv(line_.peer, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Whether the door dropped the connection (seen by received()).
  bool dropped() const { return eof_; }

 private:
  SocketPair line_;
  ScriptedClock clock_;
  std::unique_ptr<Kit> kit_;  // last: gone before the line closes
  bool eof_ = false;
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
    int max;
    unsigned char low;
    unsigned char high;
    std::string line;
    std::string echo;
    bool telnet = false;
  };
  const std::vector<Case> cases = {
      {"plain line", "abc\r", 10, 32, 127, "abc", "abc\n\r"},
      {"Enter on an empty line", "\r", 10, 32, 127, "", "\n\r"},
      {"CR LF", "ab\r\n", 10, 32, 127, "ab", "ab\n\r"},
      {"a lone LF is Enter", "ab\n", 10, 32, 127, "ab", "ab\n\r"},
      {"nothing past max, not even echoed", "abcdef\r", 3, 32, 127, "abc", "abc\n\r"},
      {"outside low..high is dropped", "1a2 3\x01\r", 10, '0', '9', "123", "123\n\r"},
      {"Backspace removes one", "ab\bc\r", 10, 32, 127, "ac", "ab\b \bc\n\r"},
      {"DEL removes one", "ab\x7f\x7fz\r", 10, 32, 127, "z", "ab\b \b\b \bz\n\r"},
      {"Backspace and DEL on an empty line do nothing", "\b\x7f\ba\r", 10, 32, 127, "a", "a\n\r"},
      {"DEL is never stored though 127 is in range", "\x7f\x7f\r", 10, 32, 127, "", "\n\r"},
      {"Backspace at max makes room again", "abcd\bxy\r", 3, 32, 127, "abx", "abc\b \bx\n\r"},
      {"arrow keys are swallowed", "a\x1b[Db\x1bOC\r", 10, 32, 127, "ab", "ab\n\r"},
      {"high bytes when allowed", "\x80\xfe\r", 10, 32, 255, "\x80\xfe", "\x80\xfe\n\r"},
      {"telnet: a typed 0xFF is stored once and echoed doubled", "a\xff\xff\r", 10, 32, 255,
       "a\xff", "a\xff\xff\n\r", true},
  };
  for (const Case& c : cases) {
    for (const Delivery d : kDeliveries) {
      SCOPED_TRACE(std::string(c.name) + ", " + name(d));
      Session s(LineSetup{.telnet = c.telnet});
      deliver(s, c.typed, d);
      char buffer[64];
      std::memset(buffer, '#', sizeof buffer);
      s.kit().od_input_str(buffer, c.max, c.low, c.high);
      EXPECT_EQ(std::string(buffer), c.line);
      // The buffer holds max + 1 bytes; nothing past them is touched.
      for (std::size_t i = static_cast<std::size_t>(c.max) + 1; i < sizeof buffer; ++i)
        ASSERT_EQ(buffer[i], '#') << "byte " << i;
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
      char buffer[16];
      s.kit().od_input_str(buffer, 10, 32, 127);
      EXPECT_EQ(std::string(buffer), c.line);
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
  const std::string fits(511, 'f');
  const std::string one_over(512, 'o');
  struct Case {
    const char* name;
    LineSetup setup;
    std::function<void(Kit&)> act;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"printf: at sign and backquote in a value are plain characters",
       {},
       [](Kit& k) { k.od_printf("[%s]", "a@b`c@X`Y"); },
       "[a@b`c@X`Y]"},
      {"printf: numbers", {}, [](Kit& k) { k.od_printf("%d/%03d", 7, 42); }, "7/042"},
      {"printf: cut at 511 bytes",
       {},
       [&](Kit& k) { k.od_printf("%s", long_value.c_str()); },
       std::string(511, 'v')},
      {"printf: 511 bytes fit", {}, [&](Kit& k) { k.od_printf("%s", fits.c_str()); }, fits},
      {"printf: 512 bytes do not",
       {},
       [&](Kit& k) { k.od_printf("%s", one_over.c_str()); },
       std::string(511, 'o')},
      {"printf: cut output, then more output",
       {},
       [&](Kit& k) {
         k.od_printf("%s", long_value.c_str());
         k.od_disp_str("!");
       },
       std::string(511, 'v') + "!"},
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
      {"telnet: printf output doubled too",
       {.telnet = true},
       [](Kit& k) { k.od_printf("%c", 0xff); },
       "\xff\xff"},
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

// A line that keeps every write the kit makes (when, and what). Keys come
// from a pipe; the carrier, on a line that has one, drops at a set time.
struct Recording {
  struct Write {
    Millis at;
    std::string bytes;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> writes;
};

std::ostream& operator<<(std::ostream& os, const Recording::Write& w) {
  return os << "at " << w.at << " ms: " << testing::PrintToString(w.bytes);
}

class RecordingChannel final : public Channel {
 public:
  RecordingChannel(int in_fd, Recording& rec, ScriptedClock& clock,
                   std::optional<Millis> carrier_until)
      : in_(in_fd), rec_(rec), clock_(clock), carrier_until_(carrier_until) {}
  int poll_fd() const override { return in_; }
  ReadResult read(std::span<unsigned char> into) override {
    const ssize_t n = ::read(in_, into.data(), into.size());
    if (n > 0) return {ReadResult::Status::data, static_cast<std::size_t>(n)};
    if (n == 0) return {ReadResult::Status::closed, 0};
    return {ReadResult::Status::again, 0};
  }
  WriteResult write_all(std::string_view bytes, Clock& /*clock*/, Millis /*deadline*/,
                        int /*wake_fd*/) override {
    if (!bytes.empty()) rec_.writes.push_back({clock_.elapsed(), std::string(bytes)});
    return WriteResult::done;
  }
  bool carrier() override { return !carrier_until_ || clock_.elapsed() < *carrier_until_; }
  bool watches_carrier() const override { return carrier_until_.has_value(); }

 private:
  int in_;
  Recording& rec_;
  ScriptedClock& clock_;
  std::optional<Millis> carrier_until_;
};

class RecordedSession {
 public:
  explicit RecordedSession(std::optional<Millis> carrier_until = std::nullopt) {
    if (::pipe(keys_) != 0) throw std::runtime_error("pipe");
    SessionSetup s;
    s.caller = std::make_unique<RecordingChannel>(keys_[0], rec_, clock_, carrier_until);
    kit_ = std::make_unique<Kit>(std::move(s), clock_);
  }
  ~RecordedSession() {
    kit_.reset();
    ::close(keys_[0]);
    ::close(keys_[1]);
  }
  RecordedSession(const RecordedSession&) = delete;
  RecordedSession& operator=(const RecordedSession&) = delete;

  Kit& kit() { return *kit_; }
  ScriptedClock& clock() { return clock_; }
  const std::vector<Recording::Write>& writes() const { return rec_.writes; }
  void type_at(Millis when, std::string bytes) {
    clock_.at(when, [this, b = std::move(bytes)] {
      if (::write(keys_[1], b.data(), b.size()) != static_cast<ssize_t>(b.size()))
        throw std::runtime_error("the test could not type");
    });
  }

 private:
  int keys_[2] = {-1, -1};
  Recording rec_;
  ScriptedClock clock_;
  std::unique_ptr<Kit> kit_;
};

TEST(KitOutput, AScreenLeavesInOneWrite) {
  RecordedSession s;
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
  EXPECT_EQ(s.writes(), (std::vector<Recording::Write>{{0, screen}}));
}

// The caller must see each echoed key before the kit waits for the next one.
TEST(KitInputStr, EchoReachesTheCallerBeforeTheNextKey) {
  RecordedSession s;
  s.type_at(0, "a");
  s.type_at(1000, "b");
  s.type_at(2000, "\r");
  s.type_at(3000, "z");
  char buffer[8];
  s.kit().od_input_str(buffer, 5, 32, 126);
  EXPECT_EQ(std::string(buffer), "ab");
  EXPECT_EQ(s.writes(), (std::vector<Recording::Write>{{0, "a"}, {1000, "b"}}));
  EXPECT_EQ(s.kit().od_get_key(true), 'z');
  EXPECT_EQ(s.writes(), (std::vector<Recording::Write>{{0, "a"}, {1000, "b"}, {2000, "\n\r"}}));
}

TEST(KitEndings, CarrierDropOnALineThatHasOne) {
  RecordedSession s(Millis{5000});
  s.kit().od_disp_str("hello");
  EXPECT_EQ(ending_of([&] { s.kit().od_get_key(true); }), kExitCarrierLost);
  EXPECT_GE(s.clock().elapsed(), 5000);
  EXPECT_LE(s.clock().elapsed(), 6000);
  EXPECT_EQ(s.writes(), (std::vector<Recording::Write>{{0, "hello"}}));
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
    std::optional<int> key;  // what the wait returns, when it returns
    std::optional<int> code;  // how the session ends instead
    Millis at;
  };
  const std::vector<Case> cases = {
      {"no key: the whole two seconds", {}, 0, [](Session&) {}, -1, std::nullopt, 2000},
      {"a key ends it and is taken", {}, 0, [](Session& s) { s.type_at(700, "v"); }, 'v',
       std::nullopt, 700},
      {"a hang-up in the pause", {}, 0, [](Session& s) { s.hang_up_at(300); }, std::nullopt,
       kExitCarrierLost, 300},
      {"a signal in the pause", {}, 0,
       [](Session& s) { s.clock().at(400, [] { std::raise(SIGTERM); }); }, std::nullopt,
       kExitCarrierLost, 400},
      {"the caller's time runs out in it", {.seconds_left = 1}, 0, [](Session&) {}, std::nullopt,
       kExitTimeUp, 1000},
      {"the inactivity limit comes in it", {}, 199'000, [](Session&) {}, std::nullopt,
       kExitInactive, 200'000},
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
// Signals.

TEST(KitSignals, EndTheSessionAsCarrierLoss) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    for (const Millis when : {Millis{0}, Millis{30'000}}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (when == 0 ? " before the wait" : " in a wait"));
      {
        Session s;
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
    Session first;
    std::raise(SIGTERM);
    EXPECT_EQ(ending_of([&] { first.kit().od_get_key(true); }), kExitCarrierLost);
  }
  Session second;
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
    if (kind == Line::socket) {
      s.caller = std::make_unique<FdChannel>(pair_.door, pair_.door, true);
      peer_in_ = pair_.peer;
      peer_out_ = pair_.peer;
    } else if (kind == Line::pty) {
      if (::openpty(&screen_[0], &screen_[1], nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty");
      termios t{};
      ::tcgetattr(screen_[1], &t);
      ::cfmakeraw(&t);
      ::tcsetattr(screen_[1], TCSANOW, &t);
      s.caller = std::make_unique<FdChannel>(screen_[1], screen_[1], false);
      peer_in_ = screen_[0];
      peer_out_ = screen_[0];
    } else {
      if (::pipe(keys_) != 0 || ::pipe(screen_) != 0) throw std::runtime_error("pipe");
      s.caller = std::make_unique<FdChannel>(keys_[0], screen_[1], false);
      peer_in_ = screen_[0];
      peer_out_ = keys_[1];
    }
    s.seconds_left = seconds_left;
    kit_ = std::make_unique<Kit>(std::move(s), clock_);
  }
  ~StalledLine() {
    kit_.reset();
    for (const int fd : {keys_[0], keys_[1], screen_[0], screen_[1]})
      if (fd >= 0) ::close(fd);
  }
  StalledLine(const StalledLine&) = delete;
  StalledLine& operator=(const StalledLine&) = delete;

  Kit& kit() { return *kit_; }
  ScriptedClock& clock() { return clock_; }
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
  ScriptedClock clock_;
  std::unique_ptr<Kit> kit_;
};

// Far more than any socket, pipe or pty buffer holds.
std::string big_screen(std::size_t size = 1u << 20) {
  std::string screen;
  for (int i = 0; screen.size() < size; ++i) screen += "line " + std::to_string(i) + "\r\n";
  return screen;
}

TEST(KitOutput, ACallerWhoStopsReadingCannotHoldTheDoor) {
  struct Case {
    const char* what;
    long seconds_left;
    Millis last_key;                   // when the caller typed their last key
    std::optional<Millis> signal_at;   // SIGTERM in the middle of the wait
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
      for (const char* last_words :
           {"\r\n\r\nYour time for this call is used up.\r\n",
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
