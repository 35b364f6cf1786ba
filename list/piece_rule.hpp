// How the list's lines come in pieces, written once for the piece reader and
// for the block scans that count pieces without reading them: a piece ends
// after its LF or once it holds kPieceChars characters (CRs are never
// characters of a piece). The scans count a whole line in one step; the check
// at the end of this file holds that step to the piece reader's cuts.
#pragma once

#include <cstddef>

#include "list/list_file.hpp"

namespace vq::list::piece {
// Internal linkage: the AVX2 build of the scans includes this too, and its
// copies must never stand in for the plain ones.
namespace {

// Whether the piece being read ends after `c`, its `taken`th character.
constexpr bool ends_after(char c, std::size_t taken) { return c == '\n' || taken == kPieceChars; }

// The pieces of a whole line of `chars` characters, its LF included.
constexpr long long pieces_of_line(std::size_t chars) {
  return static_cast<long long>((chars + kPieceChars - 1) / kPieceChars);
}

// The two agree for every line length up to a few pieces, around each cut.
constexpr bool one_step_counts_the_cuts() {
  for (std::size_t chars = 1; chars <= 4 * kPieceChars + 2; ++chars) {
    long long pieces = 0;
    std::size_t taken = 0;
    for (std::size_t i = 1; i <= chars; ++i) {
      ++taken;
      if (ends_after(i == chars ? '\n' : 'x', taken)) {
        ++pieces;
        taken = 0;
      }
    }
    if (taken != 0 || pieces != pieces_of_line(chars)) return false;
  }
  return true;
}
static_assert(one_step_counts_the_cuts());

}  // namespace
}  // namespace vq::list::piece
