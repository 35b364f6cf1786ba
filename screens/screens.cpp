// The fixed screens. Rows are built from small named pieces so that a row
// reads like the screen it draws. A hex escape swallows the hex digits that
// follow it, so every literal is split right after its \xNN.
#include "screens/screens.hpp"

#include "base/ascii.hpp"

namespace vq::screens {

namespace {

// Colours.
constexpr std::string_view kShade = "\x1b[0;1;30;47m";  // dark grey on light grey
constexpr std::string_view kFrame = "\x1b[0;31;47m";    // red on light grey
constexpr std::string_view kLight = "\x1b[0;1;47m";     // bright white on light grey
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBright = "\x1b[0;1m";     // bright white on black
constexpr std::string_view kHotKey = "\x1b[0;1;33m";  // yellow on black
constexpr std::string_view kBlue = "\x1b[0;1;34m";    // bright blue on black
constexpr std::string_view kRed = "\x1b[0;31m";       // red on black
constexpr std::string_view kBlackBg = "\x1b[40m";

// CP437 box and block characters.
constexpr std::string_view kVertical = "\xB3";
constexpr std::string_view kTopRight = "\xBF";
constexpr std::string_view kBottomLeft = "\xC0";
constexpr std::string_view kHorizontal = "\xC4";
constexpr std::string_view kBottomRight = "\xD9";
constexpr std::string_view kTopLeft = "\xDA";
constexpr std::string_view kLeftHalf = "\xDD";
constexpr std::string_view kRightHalf = "\xDE";

// n must not be negative; the widths used here are fixed, from 2 to 76.
std::string sp(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// n counts copies of s, which may be a multi-byte sequence; an n of 0 gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Pieces are joined with nothing between them, so a row's width on screen is the count of its
// visible pieces, not of its bytes: colour sequences take no column.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// A framed row: shade edge, frame, interior, frame, light edge, tail.
std::string framed(std::string_view left, const std::string& interior, std::string_view right,
                   std::string_view tail) {
  // The edges take 6 columns around the interior: half-block, space, left glyph, right glyph,
  // space, half-block. The panel's 21-column interior gives 27 columns, 49 to 75; the menu's 41
  // gives 47, so column 48 stays between them.
  return cat(
      {kShade, kLeftHalf, " ", kFrame, left, interior, right, " ", kLight, kRightHalf, tail});
}

std::string plain_row(const std::string& interior, std::string_view tail) {
  return framed(kVertical, interior, kVertical, tail);
}

// A black input hole: bright left edge, n spaces, dark right edge.
std::string hole(int n) { return cat({kBright, kLeftHalf, kReset, sp(n), kShade, kLeftHalf}); }

// Menu box tails.
constexpr std::string_view kMenuTail =
    "\x1b[40m"
    "\x1b[0m"
    " \r\n";
constexpr std::string_view kMenuKeyRowTail =
    "\x1b[40m"
    "\x1b[0m"
    "\r\n";
constexpr std::string_view kMenuBottomTail =
    "\x1b[0m"
    " \r\n";

// Fills the 41-column interior with 5 + 1 + 3 + 2 + 1 + 24 + 1 + 4 columns, so `item` must be
// exactly 24 characters, as each menu text is padded to be.
std::string option_row(std::string_view key, std::string_view item) {
  return plain_row(cat({sp(5), kLight, kRightHalf, kReset,    " ",        kHotKey, key,
                        " ",   kShade, kLeftHalf,  kLight,    kRightHalf, kReset,  " ",
                        kBlue, item,   kShade,     kLeftHalf, sp(4),      kFrame}),
                   kMenuTail);
}

// Side panel tails.
constexpr std::string_view kPanelTail =
    "\x1b[40m"
    "\x1b[0m"
    "\r\n";
constexpr std::string_view kPanelBottomTail =
    "\x1b[0m"
    "\r\n";

std::string panel_title(std::string_view title) {
  return cat({" ", kBright, kLeftHalf, kReset, " ", kRed, title, kShade, kLeftHalf, " ", kFrame});
}

// The text, its dash run and the corner take 14 columns, so with the 7 spaces the row fills the
// 21-column interior; each call's run length is chosen to make that sum.
std::string label(std::string_view text, int lines) {
  return cat({text, repeat(kHorizontal, lines), kTopRight, sp(7)});
}

std::string hint(int lead, std::string_view text) { return cat({sp(lead), kShade, text, kFrame}); }

// Rows 1 and 15 are built by side_panel_row itself; any row with no case here is 21 blank columns.
std::string add_interior(int row) {
  switch (row) {
    case 2:
      return panel_title("Add to the list ");
    case 3:
      return label(" Name of BBS", 1);
    case 4:
      return cat({hole(19), kFrame});
    case 5:
      return label(" Area Code", 3);
    case 6:
    case 8:
      return cat({sp(11), hole(4), sp(4), kFrame});
    case 7:
      return label(" Prefix", 6);
    case 9:
      return label(" Last Four", 3);
    case 10:
      return cat({sp(11), hole(5), sp(3), kFrame});
    case 12:
      return cat({" Correct", repeat(kHorizontal, 6), hole(2), sp(3), kFrame});
    case 14:
      return cat({" Add Another", repeat(kHorizontal, 2), hole(2), sp(3), kFrame});
    default:
      return sp(21);
  }
}

// Row 5's hole opens at column 54 (kSearchHole) and is 17 wide, two more than the 15 characters
// search_list reads into it.
std::string search_interior(int row) {
  switch (row) {
    case 2:
      return panel_title("Search the list ");
    case 4:
      return cat({" Hunt for", repeat(kHorizontal, 3), kTopRight, sp(8)});
    case 5:
      return cat({" ", hole(17), " ", kFrame});
    case 7:
      return hint(1, "Hint : You  may use ");
    case 8:
      return hint(3, "either  a  number ");
    case 9:
      return hint(3, "or  text in  this ");
    case 10:
      return hint(3, "search.  However, ");
    case 11:
      return hint(3, "the less specific ");
    case 12:
      return hint(3, "your entry is the ");
    case 13:
      return hint(3, "more  likely   it ");
    case 14:
      return hint(3, "will find a match.");
    default:
      return sp(21);
  }
}

}  // namespace

std::string menu_box() {
  std::string out;
  out += framed(kTopLeft, repeat(kHorizontal, 41), kTopRight, kMenuTail);
  out += plain_row(cat({sp(7), kLight, kRightHalf, kReset, " ", kRed, "VELLOQUARD  Door  v 1.3 ",
                        kShade, kLeftHalf, sp(7), kFrame}),
                   kMenuTail);
  // Rows 1, 2 and 15 are written outside the loop, giving the 15 rows in all; the options sit on
  // the odd rows 5 to 11.
  for (int row = 3; row <= 14; ++row) {
    switch (row) {
      case 5:
        out += option_row("A", "Add a BBS to the list.  ");
        break;
      case 7:
        out += option_row("S", "Search the Master list. ");
        break;
      case 9:
        out += option_row("V", "View the Entire listing.");
        break;
      case 11:
        out += option_row("Q", "Quit back to the BBS.   ");
        break;
      case 13:
        // The key cell's seven spaces lie in columns 20 to 26, and kMenuKey's column 23 is their
        // middle.
        out += plain_row(
            cat({sp(15), kLight, kRightHalf, kReset, sp(7), kShade, kLeftHalf, sp(17), kFrame}),
            kMenuKeyRowTail);
        break;
      default:
        out += plain_row(sp(41), kMenuTail);
        break;
    }
  }
  out += framed(kBottomLeft, repeat(kHorizontal, 41), kBottomRight, kMenuBottomTail);
  return out;
}

std::string side_panel_row(PanelKind kind, int row) {
  if (row == 1) return framed(kTopLeft, repeat(kHorizontal, 21), kTopRight, kPanelTail);
  if (row == 15) {
    std::string bottom =
        framed(kBottomLeft, repeat(kHorizontal, 21), kBottomRight, kPanelBottomTail);
    // The search panel's bottom row has always gone out behind one more
    // colour change; it changes nothing visible.
    return kind == PanelKind::search ? cat({kRed, bottom}) : bottom;
  }
  // Only the interior differs by kind; all three kinds share the frame rows.
  switch (kind) {
    case PanelKind::idle:
      return plain_row(sp(21), kPanelTail);
    case PanelKind::add:
      return plain_row(add_interior(row), kPanelTail);
    case PanelKind::search:
      return plain_row(search_interior(row), kPanelTail);
  }
  // Reached only by a value outside the three kinds.
  return {};
}

std::string listing_header() {
  // Each of the three rows is 78 columns wide. Row 2 leaves 45 blank columns, 33 to 77, for the
  // page text: the search's, at column 40, takes 21 characters plus a 15-character term, ending at
  // column 75 on page 1.
  return cat({kShade,          kLeftHalf, sp(76),     "\x1b[37m",
              kRightHalf,      kBlackBg,  "\r\n",     "\x1b[30;47m",
              kLeftHalf,       " ",       "\x1b[37m", kRightHalf,
              kReset,          sp(3),     kRed,       "Velloquard Door  v 1.3   ",
              "\x1b[1;30;47m", kLeftHalf, sp(45),     "\x1b[37m",
              kRightHalf,      kBlackBg,  "\r\n",     "\x1b[30;47m",
              kLeftHalf,       sp(76),    "\x1b[37m", kRightHalf,
              kReset,          "\r\n"});
}

// Both prompts are 78 columns, the header's width, and neither ends its line, so the cursor stays
// on the prompt's row while the key is read.
std::string page_prompt(bool more) {
  if (more) {
    return cat({kShade, kLeftHalf, sp(13), kFrame, "Press ", "\x1b[1;33m", "Q ", kFrame,
                "to Quit or any other key to continue listing.          ", "\x1b[1;37m", kRightHalf,
                kBlackBg, kReset});
  }
  return cat({"\x1b[30;47m", kLeftHalf, sp(18), kFrame,
              "Press any key to return to the main manu.                 ", "\x1b[1;37m",
              kRightHalf, kReset});
}

bool featured_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 26) return false;
  // Bytes from 0x80 up fail either way: below 0x20 where char is signed, above 0x7e where it is
  // not.
  for (const char c : name)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

bool featured_phone_ok(std::string_view phone) {
  if (phone.empty() || phone.size() > 12) return false;
  // Digits and dashes have no case, so upper-casing a search line never hides the phone from
  // listed_line's test.
  for (const char c : phone)
    if (!(c == '-' || base::is_digit(c))) return false;
  return true;
}

std::string featured_line(const Featured& featured) {
  std::string name(featured.name);
  // resize pads a short name with spaces or cuts a longer one, so the phone starts at column 30
  // after the three leading spaces. kBright at the end restores the bright white the other listed
  // lines use.
  name.resize(26, ' ');
  return cat({kRed, sp(3), name, featured.phone, "\r\n", kBright});
}

Drawing side_panel(PanelKind kind) {
  Drawing out;
  // Each row is placed on its own, so a row's \r\n tail does not decide where the next one goes.
  for (int row = 1; row <= 15; ++row) out.push_back({row, 49, side_panel_row(kind, row)});
  return out;
}

Drawing view_page_text(long long page, long long total) {
  // The colour part places the cursor; the unplaced text part follows it, so "Page 3 of 12" covers
  // columns 50 to 61.
  return {{2, 50, std::string(kFrame)},
          {0, 0, "Page " + std::to_string(page) + " of " + std::to_string(total)}};
}

Drawing search_page_text(long long page, std::string_view term) {
  return {{2, 40, std::string(kFrame)},
          {0, 0, "Page " + std::to_string(page) + " : Hunting for " + std::string(term)}};
}

Drawing listed_line(const Featured& featured, std::string_view line, std::string_view test,
                    bool ended) {
  // `test` only decides and `line` is what is shown, so the search matches on its upper-cased copy
  // yet shows the line as the file has it. A match replaces the whole line with the featured one.
  if (test.find(featured.phone) != std::string_view::npos) return {{0, 0, featured_line(featured)}};
  // The trailing \r takes the cursor back to column 1 after the line's own end; a line that has
  // none gets the \n below, so the next line or prompt goes on the row under it.
  Drawing out{{0, 0, std::string(kBright)}, {0, 0, "   " + std::string(line) + "\r"}};
  if (!ended) out.push_back({0, 0, "\n"});
  return out;
}

Drawing list_problem() {
  // kListTrouble is 69 characters, so from column 1 it fits the 80-column row.
  return {{kProblemRow, 1, "\x1b[0;1;31m"}, {0, 0, std::string(kListTrouble)}};
}

Drawing list_problem_cleared() {
  // Resets the colour, then ESC [K erases from column 1 to the end of row 17, removing the trouble
  // line whatever its length.
  return {{kProblemRow, 1,
           "\x1b[0m"
           "\x1b[K"}};
}

}  // namespace vq::screens
