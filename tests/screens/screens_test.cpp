// The fixed screens, byte for byte and as a terminal shows them. The byte
// strings below are written out independently of how screens.cpp composes
// its rows, so a slip in either shows up as a difference.
#include "screens/screens.hpp"

#include <gtest/gtest.h>

#include "tests/support/vt_screen.hpp"

namespace vq::screens {
namespace {

// Each colour sequence starts with attribute 0, so it sets the whole attribute state instead of
// adding to it. The expected bytes therefore do not depend on which colours came earlier in a row.
#define SHADE "\x1b[0;1;30;47m"
#define FRAME "\x1b[0;31;47m"
#define LIGHT "\x1b[0;1;47m"
#define RESET "\x1b[0m"
#define BRIGHT "\x1b[0;1m"

// A drawing as an ANSI terminal gets it: each part after its cursor move.
std::string ansi(const Drawing& drawing) {
  std::string out;
  for (const Part& p : drawing) {
    // A part with row 0 carries on wherever the previous part left the cursor, so it gets no
    // cursor move. Any other part is preceded by ESC[row;colH, 1-based. For example, {2, 50,
    // FRAME} becomes "\x1b[2;50H" followed by FRAME.
    if (p.row != 0) out += "\x1b[" + std::to_string(p.row) + ";" + std::to_string(p.col) + "H";
    out += p.bytes;
  }
  return out;
}

// menu_box returns every row as one string, so single rows are looked for inside it with find.
// Cases marked whole must equal the function's full result instead.
TEST(FixedTexts, RowsAreByteExact) {
  const std::string menu = menu_box();
  struct Case {
    const char* what;
    std::string haystack;
    std::string bytes;
    bool whole = false;  // the bytes are all of it, not a part
  };
  // The rows with long rules switch from adjacent-literal joining to std::string operator+ where
  // std::string(n, c) appears. Everything after that point is appended at run time, still as one
  // byte string.
  const Case cases[] = {
      {"menu row 2", menu,
       SHADE "\xDD"
             " " FRAME "\xB3"
             "       " LIGHT "\xDE" RESET " "
             "\x1b[0;31m"
             "VELLOQUARD  Door  v 1.3 " SHADE "\xDD"
             "       " FRAME "\xB3"
             " " LIGHT "\xDE"
             "\x1b[40m" RESET " \r\n"},
      {"menu option row A", menu,
       SHADE "\xDD"
             " " FRAME "\xB3"
             "     " LIGHT "\xDE" RESET " "
             "\x1b[0;1;33m"
             "A " SHADE "\xDD" LIGHT "\xDE" RESET " "
             "\x1b[0;1;34m"
             "Add a BBS to the list.  " SHADE "\xDD"
             "    " FRAME "\xB3"
             " " LIGHT "\xDE"
             "\x1b[40m" RESET " \r\n"},
      {"menu key row 13", menu,
       SHADE "\xDD"
             " " FRAME "\xB3"
             "               " LIGHT "\xDE" RESET "       " SHADE "\xDD"
             "                 " FRAME "\xB3"
             " " LIGHT "\xDE"
             "\x1b[40m" RESET "\r\n"},
      {"menu bottom row", menu,
       SHADE "\xDD"
             " " FRAME "\xC0" +
           std::string(41, '\xC4') +
           "\xD9"
           " " LIGHT "\xDE" RESET " \r\n"},
      {"add panel name hole", side_panel_row(PanelKind::add, 4),
       SHADE "\xDD"
             " " FRAME "\xB3"
             "\x1b[0;1m"
             "\xDD" RESET "                   " SHADE "\xDD" FRAME "\xB3"
             " " LIGHT "\xDE"
             "\x1b[40m" RESET "\r\n"},
      {"add panel Correct", side_panel_row(PanelKind::add, 12),
       SHADE "\xDD"
             " " FRAME "\xB3"
             " Correct"
             "\xC4\xC4\xC4\xC4\xC4\xC4"
             "\x1b[0;1m"
             "\xDD" RESET "  " SHADE "\xDD"
             "   " FRAME "\xB3"
             " " LIGHT "\xDE"
             "\x1b[40m" RESET "\r\n"},
      {"add panel title", side_panel_row(PanelKind::add, 2),
       SHADE "\xDD"
             " " FRAME "\xB3"
             " "
             "\x1b[0;1m"
             "\xDD" RESET " "
             "\x1b[0;31m"
             "Add to the list " SHADE "\xDD"
             " " FRAME "\xB3"
             " " LIGHT "\xDE"
             "\x1b[40m" RESET "\r\n"},
      {"search hint row 9", side_panel_row(PanelKind::search, 9),
       SHADE "\xDD"
             " " FRAME "\xB3"
             "   " SHADE "or  text in  this " FRAME "\xB3"
             " " LIGHT "\xDE"
             "\x1b[40m" RESET "\r\n"},
      {"search bottom row", side_panel_row(PanelKind::search, 15),
       "\x1b[0;31m" SHADE "\xDD"
       " " FRAME "\xC0" +
           std::string(21, '\xC4') +
           "\xD9"
           " " LIGHT "\xDE" RESET "\r\n"},
      {"listing header row 2", listing_header(),
       "\x1b[30;47m"
       "\xDD"
       " "
       "\x1b[37m"
       "\xDE" RESET "   "
       "\x1b[0;31m"
       "Velloquard Door  v 1.3   "
       "\x1b[1;30;47m"
       "\xDD" +
           std::string(45, ' ') +
           "\x1b[37m"
           "\xDE"
           "\x1b[40m"
           "\r\n"},
      {"continue prompt", page_prompt(true),
       SHADE "\xDD"
             "             " FRAME "Press "
             "\x1b[1;33m"
             "Q " FRAME "to Quit or any other key to continue listing.          "
             "\x1b[1;37m"
             "\xDE"
             "\x1b[40m" RESET,
       true},
      {"return prompt", page_prompt(false),
       "\x1b[30;47m"
       "\xDD"
       "                  " FRAME "Press any key to return to the main manu.                 "
       "\x1b[1;37m"
       "\xDE" RESET,
       true},
      {"featured line", featured_line(),
       "\x1b[0;31m"
       "   Velloquard Home BBS       555-010-1994\r\n"
       "\x1b[0;1m",
       true},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE puts the case's name on any failure inside this iteration, since all cases
    // share one pair of checks.
    SCOPED_TRACE(c.what);
    if (c.whole) {
      EXPECT_EQ(c.haystack, c.bytes);
    } else {
      EXPECT_NE(c.haystack.find(c.bytes), std::string::npos);
    }
  }
  // The two messages are compared whole; the four status texts after them are checked by length
  // only.
  EXPECT_EQ(std::string(kListMissing),
            "Error Encountered!  Cannot open 'BBS.TXT' file." RESET "\r\n");
  EXPECT_EQ(std::string(kReadingList), "Reading List. Please Wait." RESET "\r\n");
  // The leading colour sequence takes no column, so it is subtracted before comparing. The result,
  // 19, is the width of the add panel's name hole: columns 53 to 71 inclusive in the holes table
  // below.
  EXPECT_EQ(kChecking.size() - std::string_view("\x1b[0;1;34m").size(), 19u);
  EXPECT_EQ(kDuplicate.size() - std::string_view("\x1b[0;1;34m").size(), 19u);
  // The short-number refusal fits the name hole, in the form's colours.
  EXPECT_TRUE(kShortNumber.starts_with("\x1b[0;1;34m"));
  // LE rather than EQ: this text may be shorter than the hole but never wider.
  EXPECT_LE(kShortNumber.size() - std::string_view("\x1b[0;1;34m").size(), 19u);
  // This text opens with a shorter colour sequence than the others, so a different prefix length
  // is taken off.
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
    // Colour indices as the screen model reports them: 7 behind the light edge, 0 just past the
    // box.
    EXPECT_EQ(menu.cell(row, 47).bg, 7);
    EXPECT_EQ(menu.cell(row, 48).bg, 0);
  }
  // Row 5 holds option A: its letter in column 11 with foreground 3, and its text running from
  // column 16.
  EXPECT_EQ(menu.cell(5, 11).ch, "A");
  EXPECT_EQ(menu.cell(5, 11).fg, 3);
  EXPECT_EQ(menu.cell(5, 16).ch, "A");  // the item text starts in column 16
  EXPECT_EQ(menu.cell(9, 39).ch, ".");  // and ends in column 39
  // Row 13 has a black gap of seven columns, 20 to 26. It matches the seven spaces after RESET in
  // the "menu key row 13" bytes, between the light edge at 19 and the shade edge at 27.
  for (int col = 20; col <= 26; ++col) EXPECT_EQ(menu.cell(13, col).bg, 0) << col;
  EXPECT_EQ(menu.cell(13, 19).ch, "\u2590");
  EXPECT_EQ(menu.cell(13, 27).ch, "\u258C");

  for (PanelKind kind : {PanelKind::idle, PanelKind::add, PanelKind::search}) {
    test::VtScreen screen;
    const Drawing panel = side_panel(kind);
    // ASSERT rather than EXPECT: the loop below indexes panel[row - 1], which must not run past a
    // shorter drawing. The comparison also ties side_panel to side_panel_row, so the two ways of
    // getting a row cannot drift apart.
    ASSERT_EQ(panel.size(), 15u);
    for (int row = 1; row <= 15; ++row) EXPECT_EQ(panel[row - 1].bytes, side_panel_row(kind, row));
    // No form feed here: every cell placed comes from the parts' own cursor moves. Columns 48 and
    // 76 staying blank shows that the panel keeps to columns 49 through 75.
    screen.feed(ansi(panel));
    for (int row = 1; row <= 15; ++row) {
      SCOPED_TRACE(row);
      EXPECT_EQ(screen.cell(row, 49).ch, "\u258C");
      EXPECT_EQ(screen.cell(row, 75).ch, "\u2590");
      EXPECT_EQ(screen.cell(row, 76).ch, " ");
      EXPECT_EQ(screen.cell(row, 48).ch, " ");
    }
    if (kind == PanelKind::add) {
      // The holes are black exactly where the cursor types.
      const struct {
        int row, first, last;
      } holes[] = {{4, 53, 71}, {6, 64, 67}, {8, 64, 67}, {10, 64, 68}, {12, 67, 68}, {14, 67, 68}};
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
      // The search panel's term hole on row 5 is 17 columns, 54 to 70. Its edge is in column 53,
      // and the grey panel resumes at 71.
      for (int col = 54; col <= 70; ++col) EXPECT_EQ(screen.cell(5, col).bg, 0);
      EXPECT_EQ(screen.cell(5, 53).ch, "\u258C");
      EXPECT_EQ(screen.cell(5, 71).bg, 7);
    }
  }
}

TEST(FixedTexts, HeaderAndPromptsSpan78Columns) {
  test::VtScreen screen;
  // The prompt is placed on row 24 with an explicit cursor move. The header fills rows 1 to 3, so
  // all four rows can be checked for the same span of columns 1 to 78.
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
  // The return prompt ends without a line end. The cursor is therefore left on row 24 just past
  // the right edge at 78, rather than wrapping or scrolling the screen.
  EXPECT_EQ(back.cursor_col(), 79);
}

// The elements that depend on what is listed, part by part: where the
// cursor goes, and the bytes after it.
TEST(Drawings, PartsAndPlaces) {
  // The name and phone are chosen to appear lower-case in the shown line and upper-case in the
  // tested one. A featured result then proves the match is made on the third argument; the case
  // after it proves the reverse.
  const Featured mine{"My Own BBS", "555-010"};
  struct Case {
    const char* what;
    Drawing got;
    Drawing want;
  };
  // A drawing compares part by part, including row and column, so a cursor move that lands
  // elsewhere fails even when the bytes match. A listed line ends with "\r" after the text's own
  // "\n". When the last argument is false, a separate "\n" part follows instead.
  const Case cases[] = {
      {"view page text", view_page_text(3, 12), {{2, 50, FRAME}, {0, 0, "Page 3 of 12"}}},
      {"view page text, large numbers",
       view_page_text(500001, 500001),
       {{2, 50, FRAME}, {0, 0, "Page 500001 of 500001"}}},
      {"search page text",
       search_page_text(1, "QUASAR"),
       {{2, 40, FRAME}, {0, 0, "Page 1 : Hunting for QUASAR"}}},
      {"search page text, empty term",
       search_page_text(2, ""),
       {{2, 40, FRAME}, {0, 0, "Page 2 : Hunting for "}}},
      {"listed line",
       listed_line({}, "Some BBS  555-1\n", "Some BBS  555-1\n"),
       {{0, 0, BRIGHT}, {0, 0, "   Some BBS  555-1\n\r"}}},
      {"listed line without its own line end",
       listed_line({}, "last", "last", false),
       {{0, 0, BRIGHT}, {0, 0, "   last\r"}, {0, 0, "\n"}}},
      {"featured phone in the line",
       listed_line({}, "x 555-010-1994 y\n", "x 555-010-1994 y\n"),
       {{0, 0, featured_line()}}},
      {"the sysop's featured BBS, found in the upper-cased copy",
       listed_line(mine, "my own 555-010\n", "MY OWN 555-010\n"),
       {{0, 0, featured_line(mine)}}},
      {"featured phone only in the line shown, not in the one tested",
       listed_line({}, "555-010-1994\n", "other\n"),
       {{0, 0, BRIGHT}, {0, 0, "   555-010-1994\n\r"}}},
      {"list problem: the caller's words only, no reason",
       list_problem(),
       {{17, 1, "\x1b[0;1;31m"},
        {0, 0, "Sorry, the BBS list cannot be used just now. The sysop has been told."}}},
      {"list problem cleared", list_problem_cleared(), {{17, 1, RESET "\x1b[K"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

// The listing's page text lands over the header's second row, inside its
// frame; the problem and its clearing use the two rows below the menu box.
std::string cells(const test::VtScreen& screen, int row, int col, int count) {
  std::string out;
  // Cell glyphs are strings because a glyph may take several UTF-8 bytes, so the cells are joined
  // as text rather than counted as bytes.
  for (int c = col; c < col + count; ++c) out += screen.cell(row, c).ch;
  return out;
}

TEST(Drawings, LandWhereTheScreenHasRoom) {
  test::VtScreen screen;
  screen.feed("\f" + listing_header() + ansi(view_page_text(123, 4567)));
  // "Page 123 of 4567" is 16 characters, so it fills columns 50 to 65, clear of the frame edge at
  // 78.
  EXPECT_EQ(cells(screen, 2, 50, 16), "Page 123 of 4567");
  EXPECT_EQ(screen.cell(2, 78).ch, "\u2590");
  // The search text is 36 characters from column 40, ending at 75. The edge at 78 must survive it
  // on the same screen.
  screen.feed("\f" + listing_header() + ansi(search_page_text(9, "FIFTEEN LETTERS")));
  EXPECT_EQ(cells(screen, 2, 40, 36), "Page 9 : Hunting for FIFTEEN LETTERS");
  EXPECT_EQ(screen.cell(2, 78).ch, "\u2590");

  test::VtScreen menu;
  menu.feed("\f" + menu_box() + ansi(list_problem()));
  // One line: it ends inside the row's 80 columns, and nothing wraps below.
  EXPECT_EQ(menu.row_text(17),
            std::string(kListTrouble) + std::string(80 - kListTrouble.size(), ' '));
  EXPECT_EQ(menu.row_text(18), std::string(80, ' '));
  EXPECT_EQ(menu.cell(15, 1).ch, "\u258C") << "the menu box is left alone";
  // Clearing moves to row 17, column 1, and erases to the end of the line. Row 18 must still be
  // blank afterwards.
  menu.feed(ansi(list_problem_cleared()));
  EXPECT_EQ(menu.row_text(17), std::string(80, ' '));
  EXPECT_EQ(menu.row_text(18), std::string(80, ' '));
}

}  // namespace
}  // namespace vq::screens
