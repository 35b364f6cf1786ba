// Every fixed text the caller sees, and each screen element as bytes. The
// texts carry their own colour sequences and CP437 box characters; positions
// are 1-based (row, column). Nothing here writes: the door hands the bytes to
// the kit, which also places the cursor (differently in ANSI and AVATAR).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "screens/featured_default.hpp"

namespace vq::screens {

// The featured BBS, shown in red in every listing in place of any line
// that holds its number: the sysop's own (--featured-name, --featured-phone)
// or the pair the build was configured with.
inline constexpr std::string_view featured_name = VQ_FEATURED_NAME;
inline constexpr std::string_view featured_phone = VQ_FEATURED_PHONE;

struct Featured {
  std::string name{featured_name};
  std::string phone{featured_phone};
};

// The rules for a featured pair, so that it fits its columns and is found in
// upper-cased search lines: a name of 1 to 26 printable ASCII characters, a
// phone of 1 to 12 digits and dashes.
bool featured_name_ok(std::string_view name);
bool featured_phone_ok(std::string_view phone);

enum class PanelKind { idle, add, search };

// A screen element in parts: each part's bytes go where the cursor is, once
// it has been placed at (row, col) when `row` is not 0.
struct Part {
  int row = 0;
  int col = 0;
  std::string bytes;
  bool operator==(const Part&) const = default;
};
using Drawing = std::vector<Part>;

// The 15 rows of the main menu, from row 1, column 1 (screen cleared first).
std::string menu_box();
// One of the 15 rows of a side panel, which goes at column 49.
std::string side_panel_row(PanelKind kind, int row);
// All 15 rows, each at its place.
Drawing side_panel(PanelKind kind);
// The three header rows; the page text goes over row 2 after them.
std::string listing_header();
Drawing view_page_text(long long page, long long total);
Drawing search_page_text(long long page, std::string_view term);
std::string page_prompt(bool more);
std::string featured_line(const Featured& featured = {});
// One listed line: the featured line when `line` holds the featured phone
// (tested on `test`, which the search passes upper-cased), else the line as read.
// `ended` is false for a last line that has no line end of its own: it gets
// one, so the prompt after it does not overwrite it.
Drawing listed_line(const Featured& featured, std::string_view line, std::string_view test,
                    bool ended = true);

// Where the flows put the cursor: the holes the caller types into and the
// places a screen goes on from.
struct Place {
  int row = 0;
  int col = 0;
};
// The menu's key cell, and the row the closing line goes on.
inline constexpr Place kMenuKey{13, 23};
inline constexpr Place kClosingAt{22, 1};
// A listing's first line, under its header.
inline constexpr Place kFirstListed{4, 1};
// The search panel's hole, and where the cursor waits once it is typed.
inline constexpr Place kSearchHole{5, 54};
inline constexpr Place kAfterSearchHole{16, 1};
// The add panel's holes, each at the first place typed into. The number's
// three are emptied by their width in spaces.
inline constexpr Place kNameHole{4, 54};
inline constexpr Place kAreaHole{6, 64};
inline constexpr Place kPrefixHole{8, 64};
inline constexpr Place kLastFourHole{10, 64};
inline constexpr int kAreaHoleWidth = 4;  // the prefix's too
inline constexpr int kLastFourHoleWidth = 5;
inline constexpr Place kCorrectHole{12, 67};
inline constexpr Place kAnotherHole{14, 67};

// Single texts.
inline constexpr std::string_view kMenuColour = "\x1b[0;1;34m";
inline constexpr std::string_view kListMissing =
    "Error Encountered!  Cannot open 'BBS.TXT' file."
    "\x1b[0m"
    "\r\n";
inline constexpr std::string_view kReadingList =
    "Reading List. Please Wait."
    "\x1b[0m"
    "\r\n";
inline constexpr std::string_view kClosing = "...Closing Shop...";

// Add-form messages, each written at (4, 53).
inline constexpr int kMessageRow = 4;
inline constexpr int kMessageCol = 53;
inline constexpr std::string_view kChecking =
    "\x1b[0;1;34m"
    "Checking BBS List. ";
inline constexpr std::string_view kClearName =
    "\x1b[0;31m"
    "                   ";
inline constexpr std::string_view kEchoColour = "\x1b[0;1;34m";
inline constexpr std::string_view kDuplicate =
    "\x1b[0;1;34m"
    "Already on listing!";
// A number with a part left short: the record's number column holds a whole
// 3-3-4 number, or it is not a record.
inline constexpr std::string_view kShortNumber =
    "\x1b[0;1;34m"
    "Need all 10 digits!";

// A list-file failure during a run, as the caller reads it: one line within
// 80 columns. The reason, with its path and offsets, is the sysop's.
inline constexpr std::string_view kListTrouble =
    "Sorry, the BBS list cannot be used just now. The sysop has been told.";
// That line on the row below the menu box, and the row emptied again.
inline constexpr int kProblemRow = 17;
Drawing list_problem();
Drawing list_problem_cleared();

}  // namespace vq::screens
