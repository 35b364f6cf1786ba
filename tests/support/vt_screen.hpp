// Renders the bytes a caller receives into the 80x24 screen a terminal shows,
// with libvterm. By default CP437 bytes are mapped to Unicode first and a
// form feed clears the screen, as a BBS terminal does; an xterm-type
// terminal instead takes a form feed as a line feed, and a UTF-8 caller's
// bytes need no mapping.
#pragma once

#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

namespace vq::test {

struct CellLook {
  std::string ch;  // UTF-8 text of the cell ("" shown as " ")
  int fg = 7;      // ANSI colour index 0-7 of the foreground (before bold)
  int bg = 0;      // ANSI colour index 0-7 of the background
  bool bold = false;
};

class VtScreen {
 public:
  enum class FormFeed { clears, line_feed };
  enum class Bytes { cp437, utf8 };
  explicit VtScreen(int rows = 24, int cols = 80, FormFeed form_feed = FormFeed::clears,
                    Bytes bytes = Bytes::cp437);
  ~VtScreen();
  VtScreen(const VtScreen&) = delete;
  VtScreen& operator=(const VtScreen&) = delete;

  // Feeds bytes exactly as the caller's terminal would receive them.
  void feed(std::string_view bytes);
  // What the terminal sent back since the last call (answers to queries
  // such as a cursor position request).
  std::string take_answers();

  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // Row `row` (1-based) as UTF-8 text, all columns, trailing spaces kept.
  std::string row_text(int row) const;
  // The whole screen: every row with trailing spaces removed, joined by '\n'.
  std::string text() const;
  CellLook cell(int row, int col) const;  // 1-based
  // One letter per cell for the whole screen, rows joined by '\n', for golden
  // files: the colour index as k r g y b m c w (0-7). fg_map() writes the
  // foreground in upper case when the cell is bold; bg_map() the background.
  std::string fg_map() const;
  std::string bg_map() const;
  int cursor_row() const;  // 1-based
  int cursor_col() const;  // 1-based

 private:
  int rows_;
  int cols_;
  FormFeed form_feed_;
  Bytes bytes_;
  VTerm* vt_;
  VTermScreen* screen_;
  std::string answers_;
};

}  // namespace vq::test
