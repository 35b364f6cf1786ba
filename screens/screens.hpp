// Every fixed text the caller sees, and one drawing operation per screen
// element. The texts carry their own colour sequences and CP437 box
// characters; positions are 1-based (row, column).
#pragma once

#include <string>
#include <string_view>

#include "kit/od.hpp"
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

// The 15 rows of the main menu, from row 1, column 1 (screen cleared first).
std::string menu_box();
// The 15 rows of a side panel; each row is placed at column 49 by the caller
// of side_panel_row (draw_side_panel does it).
std::string side_panel_row(PanelKind kind, int row);
std::string listing_header();
std::string page_prompt(bool more);
std::string featured_line(const Featured& featured = {});

void draw_menu_box(kit::Kit& kit);
void draw_side_panel(kit::Kit& kit, PanelKind kind);
// The three header rows, then the page text over row 2.
void draw_listing_header(kit::Kit& kit);
void draw_view_page_text(kit::Kit& kit, long long page, long long total);
void draw_search_page_text(kit::Kit& kit, long long page, const char* term);
void draw_page_prompt(kit::Kit& kit, bool more);
// One listed line: the featured line when `line` holds the featured phone
// (tested on `test`, which the search passes upper-cased), else the line as read.
// `ended` is false for a last line that has no line end of its own: it gets
// one, so the prompt after it does not overwrite it.
void draw_listed_line(kit::Kit& kit, const Featured& featured, const char* line, const char* test,
                      bool ended = true);

// Single texts.
inline constexpr std::string_view kMenuColour = "\x1b[0;1;34m";
inline constexpr std::string_view kListMissing =
    "Error Encountered!  Cannot open 'BBS.TXT' file." "\x1b[0m" "\r\n";
inline constexpr std::string_view kReadingList = "Reading List. Please Wait." "\x1b[0m" "\r\n";
inline constexpr std::string_view kClosing = "...Closing Shop...";

// Add-form messages, each written at (4, 53).
inline constexpr int kMessageRow = 4;
inline constexpr int kMessageCol = 53;
inline constexpr std::string_view kChecking = "\x1b[0;1;34m" "Checking BBS List. ";
inline constexpr std::string_view kClearName = "\x1b[0;31m" "                   ";
inline constexpr std::string_view kEchoColour = "\x1b[0;1;34m";
inline constexpr std::string_view kDuplicate = "\x1b[0;1;34m" "Already on listing!";

// A list-file failure during a run, on the row below the menu box.
inline constexpr int kProblemRow = 17;
void draw_list_problem(kit::Kit& kit, const std::string& why);
void clear_list_problem(kit::Kit& kit);

}  // namespace vq::screens
