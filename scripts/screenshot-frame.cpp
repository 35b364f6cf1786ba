// Reads the bytes a caller received (CP437 with ANSI sequences) on standard
// input, plays them through the same libvterm screen the tests use, and
// writes the 80x24 screen that results as a BIN picture: one CP437
// character byte and one DOS attribute byte per cell, row after row. A
// picture of the finished screen, not of the sequences, so cursor moves,
// clears and line wraps are exactly as a terminal shows them.
#include <array>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "kit/cp437.hpp"
#include "tests/support/vt_screen.hpp"

int main() {
  const std::string bytes((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  vq::test::VtScreen screen(24, 80);
  screen.feed(bytes);

  // ANSI colour order (black red green yellow blue magenta cyan white) to
  // the PC's (black blue green cyan red magenta brown grey).
  constexpr std::array<int, 8> kDos = {0, 4, 2, 6, 1, 5, 3, 7};
  std::string out;
  for (int row = 1; row <= screen.rows(); ++row) {
    for (int col = 1; col <= screen.cols(); ++col) {
      const vq::test::CellLook cell = screen.cell(row, col);
      unsigned char ch = '?';
      if (cell.ch.size() == 1) {
        ch = static_cast<unsigned char>(cell.ch[0]);
      } else {
        for (int c = 128; c < 256; ++c) {
          if (vq::kit::cp437_to_utf8(static_cast<unsigned char>(c)) == cell.ch) {
            ch = static_cast<unsigned char>(c);
            break;
          }
        }
      }
      out += static_cast<char>(ch);
      out += static_cast<char>(kDos[cell.fg] | (cell.bold ? 8 : 0) | (kDos[cell.bg] << 4));
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
