// The fixed screens, byte for byte and as a terminal shows them. The byte
// strings below are written out independently of how screens.cpp composes
// its rows, so a slip in either shows up as a difference.
#include "screens/screens.hpp"

#include <gtest/gtest.h>

#include "tests/support/vt_screen.hpp"

namespace vq::screens {
namespace {

#define SHADE "\x1b[0;1;30;47m"
#define FRAME "\x1b[0;31;47m"
#define LIGHT "\x1b[0;1;47m"
#define RESET "\x1b[0m"

TEST(FixedTexts, RowsAreByteExact) {
  const std::string menu = menu_box();
  struct Case {
    const char* what;
    std::string haystack;
    std::string bytes;
  };
  const Case cases[] = {
      {"menu row 2", menu,
       SHADE "\xDD" " " FRAME "\xB3" "       " LIGHT "\xDE" RESET " " "\x1b[0;31m"
             "VELLOQUARD  Door  v 1.3 " SHADE "\xDD" "       " FRAME "\xB3" " " LIGHT "\xDE"
             "\x1b[40m" RESET " \r\n"},
      {"menu option row A", menu,
       SHADE "\xDD" " " FRAME "\xB3" "     " LIGHT "\xDE" RESET " " "\x1b[0;1;33m" "A " SHADE
             "\xDD" LIGHT "\xDE" RESET " " "\x1b[0;1;34m" "Add a BBS to the list.  " SHADE
             "\xDD" "    " FRAME "\xB3" " " LIGHT "\xDE" "\x1b[40m" RESET " \r\n"},
      {"menu key row 13", menu,
       SHADE "\xDD" " " FRAME "\xB3" "               " LIGHT "\xDE" RESET "       " SHADE
             "\xDD" "                 " FRAME "\xB3" " " LIGHT "\xDE" "\x1b[40m" RESET "\r\n"},
      {"menu bottom row", menu,
       SHADE "\xDD" " " FRAME "\xC0" + std::string(41, '\xC4') + "\xD9" " " LIGHT "\xDE" RESET
             " \r\n"},
      {"add panel name hole", side_panel_row(PanelKind::add, 4),
       SHADE "\xDD" " " FRAME "\xB3" "\x1b[0;1m" "\xDD" RESET "                   " SHADE "\xDD"
             FRAME "\xB3" " " LIGHT "\xDE" "\x1b[40m" RESET "\r\n"},
      {"add panel Correct", side_panel_row(PanelKind::add, 12),
       SHADE "\xDD" " " FRAME "\xB3" " Correct" "\xC4\xC4\xC4\xC4\xC4\xC4" "\x1b[0;1m" "\xDD" RESET
             "  " SHADE "\xDD" "   " FRAME "\xB3" " " LIGHT "\xDE" "\x1b[40m" RESET "\r\n"},
      {"add panel title", side_panel_row(PanelKind::add, 2),
       SHADE "\xDD" " " FRAME "\xB3" " " "\x1b[0;1m" "\xDD" RESET " " "\x1b[0;31m"
             "Add to the list " SHADE "\xDD" " " FRAME "\xB3" " " LIGHT "\xDE" "\x1b[40m" RESET
             "\r\n"},
      {"search hint row 9", side_panel_row(PanelKind::search, 9),
       SHADE "\xDD" " " FRAME "\xB3" "   " SHADE "or  text in  this " FRAME "\xB3" " " LIGHT
             "\xDE" "\x1b[40m" RESET "\r\n"},
      {"search bottom row", side_panel_row(PanelKind::search, 15),
       "\x1b[0;31m" SHADE "\xDD" " " FRAME "\xC0" + std::string(21, '\xC4') + "\xD9" " " LIGHT
             "\xDE" RESET "\r\n"},
      {"listing header row 2", listing_header(),
       "\x1b[30;47m" "\xDD" " " "\x1b[37m" "\xDE" RESET "   " "\x1b[0;31m"
       "Velloquard Door  v 1.3   " "\x1b[1;30;47m" "\xDD" + std::string(45, ' ') +
           "\x1b[37m" "\xDE" "\x1b[40m" "\r\n"},
      {"continue prompt", page_prompt(true),
       SHADE "\xDD" "             " FRAME "Press " "\x1b[1;33m" "Q " FRAME
             "to Quit or any other key to continue listing.          " "\x1b[1;37m" "\xDE"
             "\x1b[40m" RESET},
      {"return prompt", page_prompt(false),
       "\x1b[30;47m" "\xDD" "                  " FRAME
       "Press any key to return to the main manu.                 " "\x1b[1;37m" "\xDE" RESET},
      {"featured line", featured_line(),
       "\x1b[0;31m" "   Velloquard Home BBS       555-010-1994\r\n" "\x1b[0;1m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(c.haystack.find(c.bytes), std::string::npos);
  }
  EXPECT_EQ(page_prompt(true), cases[10].bytes);
  EXPECT_EQ(page_prompt(false), cases[11].bytes);
  EXPECT_EQ(featured_line(), cases[12].bytes);
  EXPECT_EQ(std::string(kListMissing),
            "Error Encountered!  Cannot open 'BBS.TXT' file." RESET "\r\n");
  EXPECT_EQ(std::string(kReadingList), "Reading List. Please Wait." RESET "\r\n");
  EXPECT_EQ(kChecking.size() - std::string_view("\x1b[0;1;34m").size(), 19u);
  EXPECT_EQ(kDuplicate.size() - std::string_view("\x1b[0;1;34m").size(), 19u);
  EXPECT_EQ(kClearName.size() - std::string_view("\x1b[0;31m").size(), 19u);
}

// Where each element lands on an 80x24 screen.
TEST(FixedTexts, MenuBoxAndPanelsKeepTheirColumns) {
  test::VtScreen menu;
  menu.feed("\f" + menu_box());
  for (int row = 1; row <= 15; ++row) {
    SCOPED_TRACE(row);
    const std::string text = menu.row_text(row);
    // Column 1 is the shade edge, column 47 the light edge, 48 black.
    EXPECT_EQ(menu.cell(row, 1).ch, "\u258C");
    EXPECT_EQ(menu.cell(row, 47).ch, "\u2590");
    EXPECT_EQ(menu.cell(row, 47).bg, 7);
    EXPECT_EQ(menu.cell(row, 48).bg, 0);
  }
  EXPECT_EQ(menu.cell(5, 11).ch, "A");
  EXPECT_EQ(menu.cell(5, 11).fg, 3);
  EXPECT_EQ(menu.cell(5, 16).ch, "A");  // the item text starts in column 16
  EXPECT_EQ(menu.cell(9, 39).ch, ".");  // and ends in column 39
  for (int col = 20; col <= 26; ++col) EXPECT_EQ(menu.cell(13, col).bg, 0) << col;
  EXPECT_EQ(menu.cell(13, 19).ch, "\u2590");
  EXPECT_EQ(menu.cell(13, 27).ch, "\u258C");

  for (PanelKind kind : {PanelKind::idle, PanelKind::add, PanelKind::search}) {
    test::VtScreen screen;
    for (int row = 1; row <= 15; ++row)
      screen.feed("\x1b[" + std::to_string(row) + ";49H" + side_panel_row(kind, row));
    for (int row = 1; row <= 15; ++row) {
      SCOPED_TRACE(row);
      EXPECT_EQ(screen.cell(row, 49).ch, "\u258C");
      EXPECT_EQ(screen.cell(row, 75).ch, "\u2590");
      EXPECT_EQ(screen.cell(row, 76).ch, " ");
      EXPECT_EQ(screen.cell(row, 48).ch, " ");
    }
    if (kind == PanelKind::add) {
      // The holes are black exactly where the cursor types.
      const struct { int row, first, last; } holes[] = {
          {4, 53, 71}, {6, 64, 67}, {8, 64, 67}, {10, 64, 68}, {12, 67, 68}, {14, 67, 68}};
      for (const auto& h : holes) {
        SCOPED_TRACE(h.row);
        // Bright left edge on black, black inside, dark right edge on grey.
        EXPECT_EQ(screen.cell(h.row, h.first - 1).ch, "\u258C");
        EXPECT_TRUE(screen.cell(h.row, h.first - 1).bold);
        for (int col = h.first; col <= h.last; ++col) {
          EXPECT_EQ(screen.cell(h.row, col).bg, 0);
          EXPECT_EQ(screen.cell(h.row, col).ch, " ");
        }
        EXPECT_EQ(screen.cell(h.row, h.last + 1).ch, "\u258C");
        EXPECT_EQ(screen.cell(h.row, h.last + 1).bg, 7);
      }
    }
    if (kind == PanelKind::search) {
      for (int col = 54; col <= 70; ++col) EXPECT_EQ(screen.cell(5, col).bg, 0);
      EXPECT_EQ(screen.cell(5, 53).ch, "\u258C");
      EXPECT_EQ(screen.cell(5, 71).bg, 7);
    }
  }
}

TEST(FixedTexts, HeaderAndPromptsSpan78Columns) {
  test::VtScreen screen;
  screen.feed("\f" + listing_header() + "\x1b[24;1H" + page_prompt(true));
  for (int row : {1, 2, 3, 24}) {
    SCOPED_TRACE(row);
    EXPECT_EQ(screen.cell(row, 1).ch, "\u258C");
    EXPECT_EQ(screen.cell(row, 78).ch, "\u2590");
    EXPECT_EQ(screen.cell(row, 79).ch, " ");
  }
  test::VtScreen back;
  back.feed("\x1b[24;1H" + page_prompt(false));
  EXPECT_EQ(back.cell(24, 78).ch, "\u2590");
  EXPECT_EQ(back.cursor_col(), 79);
}

}  // namespace
}  // namespace vq::screens
