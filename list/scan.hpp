// The fast scans behind ListStream: they look at a run of complete lines in
// memory, sixteen or thirty-two bytes at a time, and decide for most lines
// without looking at them one by one. Both may read up to kScanOverread bytes
// past `e`; what they find there is ignored.
#pragma once

#include <cstddef>
#include <string_view>

namespace vq::list::scan {

inline constexpr std::size_t kScanOverread = 64;
// Longer terms are not scanned for (a search term is at most 15 characters).
inline constexpr std::size_t kMaxTerm = 32;

// The scans of one width.
struct Kernels {
  std::size_t width;
  // Counts the pieces of the lines in [p, e): `p` starts a line and `e` ends
  // one (just after its LF). Stops early at the start of a line that holds a
  // Ctrl-Z, whose end of text the caller reads the slow way. Returns where it
  // stopped and adds the pieces before that to `pieces`.
  const char* (*count_pieces)(const char* p, const char* e, long long& pieces);
  // The first place in [p, e) the search has to look at closely: where
  // `term` (1 to kMaxTerm bytes, upper-case when `fold`) starts, a Ctrl-Z, or
  // a CR inside a line (the reader drops it, which can join a term around
  // it). Returns `e` when the lines hold none of these.
  const char* (*find_stop)(const char* p, const char* e, std::string_view term, bool fold);
};

// Sixteen bytes at a time: SSE2, part of every x86-64, or plain C++ elsewhere.
extern const Kernels kNarrow;

// The widest scans this processor runs. The compiler's function
// multi-versioning picks them once, when the program is loaded.
const Kernels& widest();

}  // namespace vq::list::scan
