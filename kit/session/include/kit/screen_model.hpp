// What the caller's 80x24 screen shows, kept from the door's own output, so
// that the kit can put it back after writing over it (a sysop chat, a notice
// on the bottom row). It follows the ANSI the door sends: text, CR, LF, BS,
// form feed, cursor placement and moves, ESC[2J, ESC[K, save and restore,
// and colours. Memory is the screen's cells, whatever the door sends.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq::kit {

class ScreenModel {
 public:
  static constexpr int kRows = 24;
  static constexpr int kCols = 80;

  ScreenModel();
  // Takes the bytes the door sent, CP437, in any pieces.
  void feed(std::string_view bytes);
  // ANSI that draws the whole screen on a cleared one (home cursor, default
  // colours), then leaves the cursor and colour where the door had them.
  std::string redraw() const;
  // ANSI that draws one row afresh, then puts the cursor and colour back.
  std::string redraw_row(int row) const;  // 1-based
  // ANSI that puts the cursor and colour where the door has them.
  std::string cursor_and_pen() const;

 private:
  struct Pen {
    std::uint8_t fg = 7;
    std::uint8_t bg = 0;
    bool bold = false;
    bool blink = false;
    bool operator==(const Pen&) const = default;
  };
  struct Cell {
    char ch = ' ';
    Pen pen;
    bool operator==(const Cell&) const = default;
  };

  Cell& at(int row, int col) { return cells_[index(row, col)]; }
  const Cell& at(int row, int col) const { return cells_[index(row, col)]; }
  static std::size_t index(int row, int col) {
    return static_cast<std::size_t>(row) * kCols + static_cast<std::size_t>(col);
  }
  Cell erased() const;
  void put(char c);
  void line_feed();
  void clear_all();
  void sequence(std::string_view seq);  // a whole ESC [ ... final
  void sgr(std::string_view params);
  std::string row_cells(int row) const;
  static std::string pen_sgr(const Pen& pen);

  std::array<Cell, kRows * kCols> cells_;
  int row_ = 0;
  int col_ = 0;
  bool wrap_pending_ = false;  // text reached column 80: the next character wraps
  Pen pen_;
  int saved_row_ = 0;
  int saved_col_ = 0;
  Pen saved_pen_;
  std::string escape_;  // an escape sequence not yet complete
};

}  // namespace vq::kit
