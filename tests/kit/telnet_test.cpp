#include "kit/telnet.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace vq::kit {
namespace {

using namespace std::string_literals;

std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

struct Received {
  std::string data;
  std::string reply;
};

// The same wire bytes in one read, and then one byte per read, through a
// fresh filter each time.
Received receive_whole(const std::string& wire) {
  TelnetFilter filter;
  Received r;
  filter.receive(bytes(wire), r.data, r.reply);
  return r;
}

Received receive_bytewise(const std::string& wire) {
  TelnetFilter filter;
  Received r;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    filter.receive(bytes(wire).subspan(i, 1), r.data, r.reply);
  }
  return r;
}

TEST(TelnetFilter, ReceiveKeepsCallerDataAndAnswersOnlyWhatNeedsAnswer) {
  struct Case {
    const char* name;
    std::string wire;
    std::string data;
    std::string reply;
  };
  const std::vector<Case> cases = {
      // No NVT end-of-line handling here: the key decoder folds Enter.
      {"data passes untouched", "hi\r\0\r\nthere\x7f\x80\xfe"s, "hi\r\0\r\nthere\x7f\x80\xfe"s, ""},
      {"IAC IAC is one 0xFF", "x\xff\xffy\xff\xff"s, "x\xffy\xff"s, ""},
      {"WILL is refused with DONT", "\xff\xfb\x18"s, "", "\xff\xfe\x18"s},
      {"DO is refused with WONT", "x\xff\xfd\x18y"s, "xy", "\xff\xfc\x18"s},
      // The door echoes and never sends go-ahead: it agrees to ECHO and SGA,
      // once; asked again, it has nothing more to say.
      {"DO ECHO and DO SGA are agreed to", "\xff\xfd\x01\xff\xfd\x03"s, "",
       "\xff\xfb\x01\xff\xfb\x03"s},
      {"asked twice, answered once", "\xff\xfd\x01\xff\xfd\x01"s, "", "\xff\xfb\x01"s},
      {"WILL SGA is agreed to, WILL ECHO refused", "\xff\xfb\x03\xff\xfb\x01"s, "",
       "\xff\xfd\x03\xff\xfe\x01"s},
      {"DONT ECHO after agreeing turns it off", "\xff\xfd\x01\xff\xfe\x01"s, "",
       "\xff\xfb\x01\xff\xfc\x01"s},
      {"WONT and DONT need no answer", "\xff\xfc\x01\xff\xfe\x03z"s, "z", ""},
      {"commands are dropped", "w\xff\xf1x\xff\xf9y\xff\xf6z"s, "wxyz", ""},
      {"NAWS with a doubled IAC", "<\xff\xfa\x1f\x00\xff\xff\x00\x18\xff\xf0>"s, "<>", ""},
      {"a command cuts a subnegotiation short", "\xff\xfa\x18xy\xff\xfb\x18z"s, "z",
       "\xff\xfe\x18"s},
      {"TTYPE IS", "\xff\xfa\x18\x00xterm\xff\xf0q"s, "q", ""},
      {"a client's opening burst",
       "\xff\xfb\x1f\xff\xfb\x18\xff\xfd\x03\xff\xfd\x01"
       "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0\r\0"s,
       "\r\0"s, "\xff\xfe\x1f\xff\xfe\x18\xff\xfb\x03\xff\xfb\x01"s},
      // The caller cannot switch our input to compressed: nothing agreed to it.
      {"COMPRESS2 start is ignored", "\xff\xfa\x56\xff\xf0hello"s, "hello", ""},
      {"COMPRESS2 cut short by a command", "\xff\xfa\x56\xff\xfb\x01hi"s, "hi", "\xff\xfe\x01"s},
      {"overlong subnegotiation", "\xff\xfa\x18"s + std::string(20000, 'a') + "\xff\xf0ok"s, "ok",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("whole");
      const Received r = receive_whole(c.wire);
      EXPECT_EQ(r.data, c.data);
      EXPECT_EQ(r.reply, c.reply);
    }
    {
      SCOPED_TRACE("byte at a time");
      const Received r = receive_bytewise(c.wire);
      EXPECT_EQ(r.data, c.data);
      EXPECT_EQ(r.reply, c.reply);
    }
  }
}

TEST(TelnetFilter, SendDoublesEveryIacAndNothingElse) {
  struct Case {
    const char* name;
    std::string data;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {"plain text", "abc", "abc"},
      {"0xFF doubled", "x\xff\xffy\xff"s, "x\xff\xff\xff\xffy\xff\xff"s},
      {"line ends untouched", "\r\n\r\0\n"s, "\r\n\r\0\n"s},
      {"other high bytes untouched", "\xfa\xf0\xfb\x80"s, "\xfa\xf0\xfb\x80"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TelnetFilter whole;
    std::string wire = "before:";
    whole.send(bytes(c.data), wire);
    EXPECT_EQ(wire, "before:" + c.wire);

    TelnetFilter bytewise;
    wire.clear();
    for (std::size_t i = 0; i < c.data.size(); ++i)
      bytewise.send(bytes(c.data).subspan(i, 1), wire);
    EXPECT_EQ(wire, c.wire);
  }
}

// The door writes while a command from the caller may be half read: each
// half must land in its own stream.
TEST(TelnetFilter, SendingInTheMiddleOfAReceivedCommandKeepsTheStreamsApart) {
  TelnetFilter filter;
  std::string data;
  std::string reply;
  std::string wire;

  filter.receive(bytes("\xff"s), data, reply);
  filter.send(bytes("\xff"s), wire);
  filter.receive(bytes("\xff\xff\xfd"s), data, reply);
  filter.send(bytes("ok"s), wire);
  filter.receive(bytes("\x18"s), data, reply);

  EXPECT_EQ(data, "\xff");
  EXPECT_EQ(reply, "\xff\xfc\x18");
  EXPECT_EQ(wire, "\xff\xffok");
}

}  // namespace
}  // namespace vq::kit
