/*
 * Keeps a copy of the caller's screen, built from the door's output bytes, so that it can be drawn
 * again later. feed() walks the bytes: printable ones go to put(), control codes move the cursor,
 * and an ESC starts a held sequence that sequence() acts on once its final byte arrives, with
 * sgr() changing the pen. redraw() and redraw_row() turn the cells back into ANSI output through
 * row_cells() and cursor_and_pen(). Cursor, pen, saved cursor and the pending wrap are state
 * shared by all these calls.
 */
#include "kit/screen_model.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace vq::kit {

namespace {

// Longer "sequences" are garbage; they are dropped rather than kept growing.
constexpr std::size_t kLongestEscape = 32;

// Splits on ';' and gives 0 for an empty or unreadable field, so "5;;7" gives {5,0,7} and "" gives
// {0}. The result is never empty, which is why sequence() may read n[0].
std::vector<int> numbers(std::string_view params) {
  std::vector<int> out;
  for (;;) {
    const std::size_t semi = params.find(';');
    const std::string_view p = params.substr(0, semi);
    int n = 0;
    if (!p.empty()) std::from_chars(p.data(), p.data() + p.size(), n);
    out.push_back(n);
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace

ScreenModel::ScreenModel() { cells_.fill(Cell{}); }

// A cell erased by a clear, a scroll or ESC[K takes the pen's colours.
ScreenModel::Cell ScreenModel::erased() const { return Cell{' ', pen_}; }

void ScreenModel::clear_all() { cells_.fill(erased()); }

void ScreenModel::line_feed() {
  if (row_ < kRows - 1) {
    ++row_;
    return;
  }
  // At the bottom row the grid scrolls: every row moves up by kCols cells, and the freed last row
  // takes erased cells.
  std::move(cells_.begin() + kCols, cells_.end(), cells_.begin());
  std::fill(cells_.end() - kCols, cells_.end(), erased());
}

// Wrapping is deferred: a character in the last column leaves the cursor there with wrap_pending_
// set. Only the next printable character moves to a new line, so filling the bottom row does not
// scroll by itself.
void ScreenModel::put(char c) {
  if (wrap_pending_) {
    wrap_pending_ = false;
    col_ = 0;
    line_feed();
  }
  at(row_, col_) = Cell{c, pen_};
  if (col_ < kCols - 1) {
    ++col_;
  } else {
    wrap_pending_ = true;
  }
}

void ScreenModel::feed(std::string_view bytes) {
  for (const char ch : bytes) {
    if (!escape_.empty()) {
      escape_ += ch;
      // A second byte other than '[' ends a two-byte escape; only '7' and '8' do anything.
      if (escape_.size() == 2 && ch != '[') {
        // ESC 7 and ESC 8: save and restore the cursor and its colours.
        if (ch == '7') {
          saved_row_ = row_;
          saved_col_ = col_;
          saved_pen_ = pen_;
        } else if (ch == '8') {
          row_ = saved_row_;
          col_ = saved_col_;
          pen_ = saved_pen_;
          wrap_pending_ = false;
        }
        escape_.clear();
      } else if (escape_.size() > 2 && ch >= 0x40 && ch <= 0x7e) {
        sequence(escape_);
        escape_.clear();
      } else if (escape_.size() > kLongestEscape) {
        escape_.clear();
      }
      continue;
    }
    switch (ch) {
      case '\x1b':
        escape_ = ch;
        break;
      case '\r':
        col_ = 0;
        wrap_pending_ = false;
        break;
      case '\n':
        line_feed();
        wrap_pending_ = false;
        break;
      case '\b':
        if (col_ > 0) --col_;
        wrap_pending_ = false;
        break;
      case '\f':
        clear_all();
        row_ = col_ = 0;
        wrap_pending_ = false;
        break;
      default:
        // The cast lets bytes of 0x80 and above through as characters.
        if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) put(ch);
        break;  // other control codes show nothing
    }
  }
}

void ScreenModel::sequence(std::string_view seq) {
  const char final = seq.back();
  // For "\x1b[5;10H" this is "5;10".
  const std::string_view params = seq.substr(2, seq.size() - 3);
  const std::vector<int> n = numbers(params);
  const int first = n[0];
  // A missing or 0 count means 1, so "\x1b[A" moves up one row.
  const int count = std::max(first, 1);
  // Any sequence but SGR cancels a pending wrap; a colour change leaves it.
  wrap_pending_ = final == 'm' && wrap_pending_;
  switch (final) {
    case 'H':
    case 'f':
      // "\x1b[5;10H" gives row_ 4 and col_ 9; larger values are clamped to the last row or column.
      row_ = std::clamp(count, 1, kRows) - 1;
      col_ = std::clamp(n.size() > 1 ? std::max(n[1], 1) : 1, 1, kCols) - 1;
      break;
    case 'A':
      row_ = std::max(row_ - count, 0);
      break;
    case 'B':
      row_ = std::min(row_ + count, kRows - 1);
      break;
    case 'C':
      col_ = std::min(col_ + count, kCols - 1);
      break;
    case 'D':
      col_ = std::max(col_ - count, 0);
      break;
    case 'J':
      if (first == 2) clear_all();
      break;
    case 'K':
      if (first == 0)
        for (int c = col_; c < kCols; ++c) at(row_, c) = erased();
      break;
    case 's':
      saved_row_ = row_;
      saved_col_ = col_;
      break;
    case 'u':
      row_ = saved_row_;
      col_ = saved_col_;
      break;
    case 'm':
      sgr(params);
      break;
    default:
      break;
  }
}

void ScreenModel::sgr(std::string_view params) {
  for (const int p : numbers(params)) {
    if (p == 0)
      pen_ = Pen{};
    else if (p == 1)
      pen_.bold = true;
    else if (p == 5)
      pen_.blink = true;
    else if (p == 22)
      pen_.bold = false;
    else if (p == 25)
      pen_.blink = false;
    else if (p >= 30 && p <= 37)
      pen_.fg = static_cast<std::uint8_t>(p - 30);
    else if (p == 39)
      pen_.fg = 7;
    else if (p >= 40 && p <= 47)
      pen_.bg = static_cast<std::uint8_t>(p - 40);
    else if (p == 49)
      pen_.bg = 0;
  }
}

// Always starts with a reset, so no attribute of the previous pen lingers: bold yellow on black
// gives "\x1b[0;1;33;40m".
std::string ScreenModel::pen_sgr(const Pen& pen) {
  std::string out = "\x1b[0";
  if (pen.bold) out += ";1";
  if (pen.blink) out += ";5";
  out += ";3" + std::to_string(pen.fg) + ";4" + std::to_string(pen.bg) + "m";
  return out;
}

// The row's cells from column 1 up to its last one that is not a blank in
// the default colours (the rest is blank on a cleared row). The cell in the
// bottom-right corner is left out when blank: writing there scrolls some
// terminals.
std::string ScreenModel::row_cells(int row) const {
  const Cell blank{};
  int last = kCols - 1;
  while (last >= 0 && at(row, last) == blank) --last;
  std::string out = "\x1b[" + std::to_string(row + 1) + ";1H";
  std::optional<Pen> pen;
  for (int c = 0; c <= last; ++c) {
    const Cell& cell = at(row, c);
    // An SGR is written only where the pen changes along the row.
    if (!pen || !(*pen == cell.pen)) {
      out += pen_sgr(cell.pen);
      pen = cell.pen;
    }
    out += cell.ch;
  }
  return out;
}

std::string ScreenModel::cursor_and_pen() const {
  return "\x1b[" + std::to_string(row_ + 1) + ";" + std::to_string(col_ + 1) + "H" + pen_sgr(pen_);
}

std::string ScreenModel::redraw() const {
  std::string out;
  for (int row = 0; row < kRows; ++row) {
    const Cell blank{};
    bool empty = true;
    // Rows that are all default blanks send nothing.
    for (int c = 0; c < kCols && empty; ++c) empty = at(row, c) == blank;
    if (!empty) out += row_cells(row);
  }
  return out + cursor_and_pen();
}

std::string ScreenModel::redraw_row(int row) const {
  // Takes a 1-based row, clamped, so 0 redraws row 1. The line is erased first so that old text
  // past the last drawn cell goes.
  const int r = std::clamp(row, 1, kRows) - 1;
  return "\x1b[" + std::to_string(r + 1) + ";1H\x1b[0m\x1b[K" + row_cells(r) + cursor_and_pen();
}

}  // namespace vq::kit
