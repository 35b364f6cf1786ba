// The screen goldens are only as good as the terminal that renders them, so
// the rendering is checked here against bytes whose look is known.
#include "tests/support/vt_screen.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vq::test {
namespace {

TEST(VtScreen, RowTextKeepsEveryColumnAndTextTrimsEachRow) {
  VtScreen screen;
  screen.feed("Hello  there\r\n\r\n  World");
  EXPECT_EQ(screen.row_text(1), "Hello  there" + std::string(68, ' '));
  EXPECT_EQ(screen.row_text(2), std::string(80, ' '));
  EXPECT_EQ(screen.text(), "Hello  there\n\n  World" + std::string(21, '\n'));
}

TEST(VtScreen, ColoursReadBackAsTheSixteenBbsColours) {
  struct Case {
    const char* bytes;
    int fg;
    int bg;
    bool bold;
  };
  const Case cases[] = {
      {"\x1b[0;1;30;47m\xDD", 0, 7, true},  // dark grey on light grey
      {"\x1b[1;37mX", 7, 0, true},
      {"\x1b[1;31mA\x1b[0mB", 7, 0, false},  // SGR 0 is back to grey on black
      {"\x1b[33;44mZ", 3, 4, false},
      {"\x1b[93mQ", 3, 0, true},  // bright colour codes show as bold
      {"\x1b[7;32;41mR", 1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    VtScreen screen;
    screen.feed(c.bytes);
    const CellLook look = screen.cell(1, screen.cursor_col() - 1);
    EXPECT_EQ(look.fg, c.fg);
    EXPECT_EQ(look.bg, c.bg);
    EXPECT_EQ(look.bold, c.bold);
  }
}

TEST(VtScreen, ColourMapsHaveOneLetterPerCellAndRow) {
  VtScreen screen;
  screen.feed("\x1b[0;1;30;47m\xDD\x1b[0;36mx");
  EXPECT_EQ(screen.cell(1, 1).ch, "\u258C");
  const std::string fg_row = "Kc" + std::string(78, 'w');
  const std::string bg_row = "wk" + std::string(78, 'k');
  const std::string blank_fg(80, 'w');
  const std::string blank_bg(80, 'k');
  std::string fg = fg_row;
  std::string bg = bg_row;
  for (int row = 2; row <= 24; ++row) {
    fg += '\n' + blank_fg;
    bg += '\n' + blank_bg;
  }
  EXPECT_EQ(screen.fg_map(), fg);
  EXPECT_EQ(screen.bg_map(), bg);
}

TEST(VtScreen, CursorPositionIsOneBased) {
  VtScreen screen;
  EXPECT_EQ(screen.cursor_row(), 1);
  EXPECT_EQ(screen.cursor_col(), 1);
  screen.feed("\x1b[13;23H");
  EXPECT_EQ(screen.cursor_row(), 13);
  EXPECT_EQ(screen.cursor_col(), 23);
}

TEST(VtScreen, FormFeedClearsAndHomes) {
  VtScreen screen;
  screen.feed("first\r\nsecond\x1b[5;5H\x0cQ");
  EXPECT_EQ(screen.text(), "Q" + std::string(23, '\n'));
  EXPECT_EQ(screen.cursor_row(), 1);
  EXPECT_EQ(screen.cursor_col(), 2);
}

// An xterm-type terminal moves down a row on a form feed and clears nothing,
// whether the bytes come as CP437 or as UTF-8.
TEST(VtScreen, XtermTakesAFormFeedAsALineFeed) {
  for (const auto bytes : {VtScreen::Bytes::cp437, VtScreen::Bytes::utf8}) {
    SCOPED_TRACE(bytes == VtScreen::Bytes::cp437 ? "CP437" : "UTF-8");
    VtScreen screen(24, 80, VtScreen::FormFeed::line_feed, bytes);
    screen.feed("first\r\nsecond\x1b[5;5H\x0cQ");
    EXPECT_EQ(screen.text(), "first\nsecond\n\n\n\n    Q" + std::string(18, '\n'));
    EXPECT_EQ(screen.cursor_row(), 6);
    EXPECT_EQ(screen.cursor_col(), 6);
  }
  VtScreen utf8(24, 80, VtScreen::FormFeed::clears, VtScreen::Bytes::utf8);
  utf8.feed("x\x0c\u2500");
  EXPECT_EQ(utf8.row_text(1), "\u2500" + std::string(79, ' '));
}

TEST(VtScreen, Cp437LineDrawingBecomesUnicode) {
  VtScreen screen;
  screen.feed("\xC4\xC4\xB3");
  EXPECT_EQ(screen.row_text(1), "\u2500\u2500\u2502" + std::string(77, ' '));
}

}  // namespace
}  // namespace vq::test
