/*
 * Tests a byte-at-a-time key decoder by feeding it timestamped bytes and comparing the events it
 * queues with expected ones, each rendered as a short string. run() drives the decoder the way an
 * event loop would: feed() and then expire() at that byte's time, then one last expire() at
 * deadline() to flush any pending escape. One table checks decoding twice, once with all bytes at
 * one time and once with a byte per read just inside the wait. Another drives feed and expire at
 * explicit times. A last test follows deadline() as an escape grows.
 */
#include "kit/keys.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq::kit {
namespace {

using namespace std::string_literals;

constexpr unsigned char kEsc = 27;
constexpr unsigned char kCr = 13;

// Events as short readable strings, so that a failure shows the whole run.
std::string describe(const KeyEvent& e) {
  // Two hex digits plus the terminating NUL fit easily, so byte 27 prints as "1b".
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x", e.byte);
  switch (e.kind) {
    case KeyEvent::Kind::key:
      return "key " + std::string(hex);
    case KeyEvent::Kind::alt:
      return "alt " + std::string(hex);
    case KeyEvent::Kind::sequence: {
      std::string s = "seq ";
      // ESC is written as "^[" so sequence text stays readable in failure output: "\x1b[A" becomes
      // "seq ^[[A".
      for (const char c : e.text) s += c == '\x1b' ? std::string("^[") : std::string(1, c);
      return s;
    }
  }
  // Gives a value for a kind that none of the cases above match, so every path returns.
  return "?";
}

std::vector<std::string> describe(const std::deque<KeyEvent>& events) {
  std::vector<std::string> out;
  for (const KeyEvent& e : events) out.push_back(describe(e));
  return out;
}

// Expected events go through the same describe() as actual ones, so both sides compare in one
// format. Key and alt events carry empty text, and sequence events carry byte 0.
std::string key(unsigned char b) { return describe(KeyEvent{KeyEvent::Kind::key, b, {}}); }
std::string alt(unsigned char b) { return describe(KeyEvent{KeyEvent::Kind::alt, b, {}}); }
std::string seq(const std::string& text) {
  return describe(KeyEvent{KeyEvent::Kind::sequence, 0, text});
}

// Feeds `input` one byte every `step` ms, calling expire() after each byte
// as the event loop does, then waits out whatever is still pending.
std::vector<std::string> run(const std::string& input, Millis step) {
  KeyDecoder decoder;
  std::deque<KeyEvent> out;
  // Time advances by step after each byte. With step 0 every byte shares one timestamp, as if all
  // came in a single read.
  Millis now = 1000;
  for (const char c : input) {
    decoder.feed(static_cast<unsigned char>(c), now, out);
    // The expire() at the byte's own time cannot end an escape that byte just extended. With step
    // kEscWait - 1 each earlier deadline is also still 1 ms away, so nothing times out mid-stream.
    decoder.expire(now, out);
    now += step;
  }
  // Expiring at exactly the deadline delivers what is still pending: a trailing lone ESC becomes
  // key 1b, while a cut-short "ESC [" or "ESC O" yields no event at all.
  if (const std::optional<Millis> due = decoder.deadline()) decoder.expire(*due, out);
  // After that single flush, nothing may still be waiting.
  EXPECT_EQ(decoder.deadline(), std::nullopt);
  return describe(out);
}

TEST(KeyDecoder, DecodesByteStreams) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> events;
  };
  // CR followed by LF or NUL swallows exactly one byte. Controls, DEL, ESC and high bytes end an
  // unfinished CSI and are decoded themselves. Length is capped: "\x1b[" plus 29 digits plus "~"
  // is 32 bytes and stays a sequence, but with 30 digits the 33 bytes are dropped whole and only
  // 'x' survives.
  const std::vector<Case> cases = {
      {"plain keys", "aZ9 ", {key('a'), key('Z'), key('9'), key(' ')}},
      {"CR is Enter", "\r", {key(kCr)}},
      {"CR LF is one Enter", "\r\n", {key(kCr)}},
      {"CR NUL is one Enter", "\r\0"s, {key(kCr)}},
      {"a lone LF is Enter", "a\n\n", {key('a'), key(kCr), key(kCr)}},
      {"only one byte after CR is swallowed",
       "\r\n\n\r\0\0"s,
       {key(kCr), key(kCr), key(kCr), key(0)}},
      {"CR CR is two Enters", "\r\r\n", {key(kCr), key(kCr)}},
      {"CR then a letter", "\rx", {key(kCr), key('x')}},
      {"NUL not after CR is a key", "a\0"s, {key('a'), key(0)}},
      {"DEL, BS and high bytes are keys",
       "\x7f\x08\xff\x80",
       {key(127), key(8), key(0xff), key(0x80)}},
      {"arrows", "\x1b[A\x1b[D", {seq("\x1b[A"), seq("\x1b[D")}},
      {"parameters", "\x1b[1;5C\x1b[15~", {seq("\x1b[1;5C"), seq("\x1b[15~")}},
      {"private parameters", "\x1b[<0;10;5M", {seq("\x1b[<0;10;5M")}},
      {"ESC O", "\x1bOP\x1bOA", {seq("\x1bOP"), seq("\x1bOA")}},
      {"alt", "\x1bx\x1b!", {alt('x'), alt('!')}},
      {"alt Enter is one Enter", "\x1b\r\n", {alt(kCr)}},
      {"ESC ESC starts again", "\x1b\x1b[B", {key(kEsc), seq("\x1b[B")}},
      {"ESC ESC x", "\x1b\x1bx", {key(kEsc), alt('x')}},
      {"three ESCs", "\x1b\x1b\x1b", {key(kEsc), key(kEsc), key(kEsc)}},
      {"a lone ESC", "a\x1b", {key('a'), key(kEsc)}},
      {"ESC [ cut short", "\x1b[12;", {}},
      {"ESC O cut short", "\x1bO", {}},
      {"a control ends a CSI and counts", "\x1b[1\r\nz", {key(kCr), key('z')}},
      {"ESC ends a CSI and starts anew", "\x1b[1\x1b[B", {seq("\x1b[B")}},
      {"DEL ends a CSI and counts", "\x1b[2\x7f", {key(127)}},
      {"a high byte ends a CSI and counts", "\x1b[\x80", {key(0x80)}},
      {"a control ends ESC O and counts", "\x1bO\r", {key(kCr)}},
      {"32 bytes is still a sequence",
       "\x1b[" + std::string(29, '1') + "~",
       {seq("\x1b[" + std::string(29, '1') + "~")}},
      {"33 bytes is dropped whole", "\x1b[" + std::string(30, '1') + "~x", {key('x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("in one read");
      EXPECT_EQ(run(c.input, 0), c.events);
    }
    {
      SCOPED_TRACE("a byte per read, each just inside the wait");
      // Each byte arrives 1 ms before the deadline the previous byte set, so the events must match
      // the single-read run exactly.
      EXPECT_EQ(run(c.input, KeyDecoder::kEscWait - 1), c.events);
    }
  }
}

TEST(KeyDecoder, TimingDecidesWhatAnEscBelongsTo) {
  // -1 cannot collide with a real byte, which is 0 to 255 in the pair's int.
  constexpr int kExpire = -1;  // an expire() call instead of a byte
  constexpr Millis kWait = KeyDecoder::kEscWait;
  struct Case {
    const char* name;
    std::vector<std::pair<int, Millis>> steps;  // byte or kExpire, at time
    std::vector<std::string> events;
  };
  // The wait is exclusive at its end: a byte at exactly kWait after ESC is too late, so ESC
  // becomes a key and '[' a plain key. A CSI stalled past its wait is discarded when the next byte
  // arrives, so 'A' is just a key. There is no final flush here, so anything still pending goes
  // unreported.
  const std::vector<Case> cases = {
      {"a byte after the wait is no longer part of it",
       {{kEsc, 0}, {'[', kWait}},
       {key(kEsc), key('[')}},
      {"a byte just inside the wait is", {{kEsc, 0}, {'x', kWait - 1}}, {alt('x')}},
      {"expire before the deadline waits on",
       {{kEsc, 0}, {kExpire, kWait - 1}, {'x', kWait - 1}},
       {alt('x')}},
      {"expire at the deadline delivers ESC",
       {{kEsc, 0}, {kExpire, kWait}, {'[', kWait}},
       {key(kEsc), key('[')}},
      {"each CSI byte restarts the wait",
       {{kEsc, 0}, {'[', kWait - 1}, {'1', 2 * kWait - 2}, {'A', 3 * kWait - 3}},
       {seq("\x1b[1A")}},
      {"after a stalled CSI the next byte is a key",
       {{kEsc, 0}, {'[', 10}, {'A', 10 + kWait}},
       {key('A')}},
      {"CR LF is one Enter however long the pause", {{'\r', 0}, {'\n', 60000}}, {key(kCr)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder decoder;
    std::deque<KeyEvent> out;
    for (const auto& [byte, at] : c.steps) {
      if (byte == kExpire) {
        // Only expire() moves time forward on its own; feed() takes its time from the byte.
        decoder.expire(at, out);
      } else {
        decoder.feed(static_cast<unsigned char>(byte), at, out);
      }
    }
    EXPECT_EQ(describe(out), c.events);
  }
}

// deadline() is empty when nothing is pending and otherwise kEscWait after the newest byte of the
// escape, never after the ESC that began it.
TEST(KeyDecoder, DeadlineFollowsTheLastByteOfAPendingEscape) {
  KeyDecoder decoder;
  std::deque<KeyEvent> out;
  EXPECT_EQ(decoder.deadline(), std::nullopt);

  decoder.feed(kEsc, 10, out);
  EXPECT_EQ(decoder.deadline(), 10 + KeyDecoder::kEscWait);
  decoder.feed('[', 50, out);
  EXPECT_EQ(decoder.deadline(), 50 + KeyDecoder::kEscWait);
  decoder.feed('1', 60, out);
  EXPECT_EQ(decoder.deadline(), 60 + KeyDecoder::kEscWait);
  decoder.feed('A', 70, out);
  EXPECT_EQ(decoder.deadline(), std::nullopt);

  // A CR waiting to see whether LF follows is not something expire() does.
  decoder.feed('\r', 80, out);
  EXPECT_EQ(decoder.deadline(), std::nullopt);
  // The CR was delivered at once, and no deadline exists to swallow the LF. That is why a 60000 ms
  // pause still yields one Enter.
  EXPECT_EQ(describe(out), (std::vector<std::string>{seq("\x1b[1A"), key(kCr)}));
}

}  // namespace
}  // namespace vq::kit
