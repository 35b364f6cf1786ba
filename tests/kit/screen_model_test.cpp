// The kit's model of the caller's screen: what it redraws must be the screen
// a terminal shows from the door's own bytes, colours and cursor included.
#include "kit/screen_model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/labels.hpp"
#include "tests/support/vt_screen.hpp"

namespace vq::kit {
namespace {

void expect_same_screen(const test::VtScreen& want, const test::VtScreen& got) {
  EXPECT_EQ(got.text(), want.text());
  EXPECT_EQ(got.fg_map(), want.fg_map());
  EXPECT_EQ(got.bg_map(), want.bg_map());
  EXPECT_EQ(got.cursor_row(), want.cursor_row());
  EXPECT_EQ(got.cursor_col(), want.cursor_col());
}

// Feeds `bytes` (in pieces of `piece` bytes) to a model and checks that a
// cleared terminal given its redraw shows what a terminal given the bytes shows.
void check_redraw(const std::string& bytes, std::size_t piece) {
  ScreenModel model;
  for (std::size_t at = 0; at < bytes.size(); at += piece) model.feed(bytes.substr(at, piece));
  test::VtScreen direct;
  direct.feed(bytes);
  test::VtScreen redrawn;
  redrawn.feed("\x1b[0m\f" + model.redraw());
  expect_same_screen(direct, redrawn);
  // Text written after the redraw lands in the same place and colour.
  direct.feed("Next!");
  redrawn.feed("Next!");
  expect_same_screen(direct, redrawn);
}

TEST(ScreenModel, RedrawShowsWhatTheDoorsBytesShow) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"text and line ends", "Hello\r\nthere\r\n\r\n  you"},
      {"placement and colours", "\x1b[5;10H\x1b[0;1;33;44mYellow\x1b[0m grey \x1b[31mred"},
      {"colours built in steps", "\x1b[44m\x1b[1m\x1b[32mX\x1b[22mY\x1b[49mZ\x1b[39mW"},
      {"form feed clears", "old text\x1b[10;10Hmore\f\x1b[0mnew"},
      {"ESC[2J clears, the cursor stays", "abc\x1b[3;3Hdef\x1b[2Jg"},
      {"erase to the end of the line, in the pen's background",
       "\x1b[2;1H0123456789\x1b[2;4H\x1b[0;41m\x1b[K\x1b[0m"},
      {"backspace over typing", "\x1b[4;54HNamf\b \be"},
      // (ESC 7 and 8 only: libvterm, the reference here, has no ESC[s.)
      {"save and restore",
       "\x1b[3;3Hab\x1b"
       "7\x1b[20;1Hfar\x1b"
       "8cd"},
      {"cursor moves", "\x1b[10;10H\x1b[2AUp\x1b[3BDown\x1b[5DL\x1b[4CR"},
      {"a full row wraps", "\x1b[3;1H" + std::string(80, '=') + "next row"},
      {"text at column 80 then a move", "\x1b[7;75Hsix chars\x1b[8;1Hhere"},
      {"scrolls at the bottom", "\x1b[1;1Htop\x1b[24;1H\x1b[0;30;47mbottom\r\n\x1b[0mnew last"},
      {"CP437 boxes", "\x1b[1;1H\xDA\xC4\xC4\xBF\r\n\xB3  \xB3\r\n\xC0\xC4\xC4\xD9"},
      {"bottom-right corner", "\x1b[24;1H" + std::string(79, '-') + "+\x1b[1;1H"},
      // A literal with its length: a C string would stop at the first NUL.
      {"control codes show nothing", std::string("a\x07"
                                                 "b\x00"
                                                 "c\x0e"
                                                 "d\x00",
                                                 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(piece);
      check_redraw(c.bytes, piece);
    }
  }
}

// Random screens from the pieces the door's screens are made of.
VQ_LABELLED_TEST(sanitizer_slow, ScreenModel, RedrawMatchesOnRandomScreens) {
  const std::vector<std::string> pieces = {
      "\x1b[0;1;30;47m\xDD",
      "\x1b[0;31;47m",
      "\x1b[0m",
      "\x1b[0;1;34m",
      "\x1b[40m",
      "\x1b[1;33m",
      "\r\n",
      "\r",
      "\n",
      "\b",
      "\b \b",
      "\x1b[K",
      "\f",
      "\x1b[2J\x1b[H",
      "Velloquard ",
      "   BBS Number 07          555-207-3007",
      std::string(30, ' '),
      "\xC4\xC4\xC4\xB3",
      "\x1b[13;23H",
      "\x1b[24;1H",
      "\x1b[4;54H",
      "\x1b[1;49H",
      "\x1b[22;1H",
      "\x1b[5C",
      "\x1b[2A",
  };
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    const int count = 1 + static_cast<int>(next() % 120);
    for (int i = 0; i < count; ++i) bytes += pieces[next() % pieces.size()];
    SCOPED_TRACE(testing::PrintToString(bytes));
    check_redraw(bytes, 1 + next() % 64);
    if (HasFailure()) break;
  }
}

TEST(ScreenModel, RedrawOfOneRowPutsItBackOverAnything) {
  const std::string door = "\x1b[24;1H\x1b[0;30;47m\xDD Press any key \x1b[0m\x1b[10;5H\x1b[1;32m";
  ScreenModel model;
  model.feed(door);
  test::VtScreen direct;
  direct.feed(door);
  test::VtScreen covered;
  covered.feed(door);
  covered.feed(
      "\x1b[24;1H\x1b[0;1;31mA notice over the bottom row, longer than it\x1b[0m\x1b[3;3H");
  covered.feed(model.redraw_row(24));
  expect_same_screen(direct, covered);
}

}  // namespace
}  // namespace vq::kit
