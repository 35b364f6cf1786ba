// The scan loops, written once over a vector type: `V` gives loads, byte
// compares and a bit mask of `V::width` bytes. scan.cpp instantiates them for
// SSE2 (or plain C++ elsewhere), scan_avx2.cpp for AVX2. Everything here has
// internal linkage so that code compiled for AVX2 never stands in for the
// plain copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "list/common.hpp"
#include "piece_rule.hpp"
#include "scan.hpp"

namespace vq::list::scan {
namespace {

// Keeps the bits of a block's mask that lie before `e`.
template <class V>
inline std::uint32_t clip(std::uint32_t m, const char* p, const char* e) {
  const auto left = static_cast<std::size_t>(e - p);
  return left >= V::width ? m : m & ((1u << left) - 1);
}

// Pieces of one line of `raw` bytes (LF included): the CRs in it do not count.
inline long long pieces_of(const char* p, std::size_t raw) {
  if (raw <= kPieceChars) return 1;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < raw; ++i) chars += p[i] != '\r';
  return piece::pieces_of_line(chars);
}

inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

inline bool term_at(const char* q, std::string_view term, bool fold) {
  for (std::size_t j = 0; j < term.size(); ++j) {
    const char t = term[j];
    if (q[j] == t) continue;
    if (fold && is_upper(t) && q[j] == static_cast<char>(t + 32)) continue;
    return false;
  }
  return true;
}

// Lines end where the LF bits of a block are. Only the first LF of a block
// can end a line longer than the block, so only that one has its length
// looked at; the others are counted with one popcount. Two vectors go
// together into one 64- or 32-bit mask; a block that holds a Ctrl-Z, and
// the last few bytes, go through the one-vector loop after it.
template <class V>
const char* count_pieces_with(const char* p, const char* e, long long& pieces) {
  const V lf = V::splat('\n');
  const V ctrl_z = V::splat(kCtrlZ);
  const char* line = p;  // start of the line being counted
  long long n = 0;
  auto count = [&](const char* b, std::uint64_t ends) {
    const auto first = static_cast<std::size_t>(b + __builtin_ctzll(ends) + 1 - line);
    if (first > kPieceChars) n += pieces_of(line, first) - 1;
    n += __builtin_popcountll(ends);
    line = b + (63 - __builtin_clzll(ends)) + 1;
  };
  const char* b = p;
  for (; e - b >= static_cast<std::ptrdiff_t>(2 * V::width); b += 2 * V::width) {
    const V v0 = V::load(b);
    const V v1 = V::load(b + V::width);
    if (((v0 == ctrl_z) | (v1 == ctrl_z)).mask() != 0) break;
    const std::uint64_t ends =
        (v0 == lf).mask() | (static_cast<std::uint64_t>((v1 == lf).mask()) << V::width);
    if (ends != 0) count(b, ends);
  }
  for (; b < e; b += V::width) {
    const V v = V::load(b);
    std::uint32_t ends = clip<V>((v == lf).mask(), b, e);
    const std::uint32_t stops = clip<V>((v == ctrl_z).mask(), b, e);
    if (stops != 0) ends &= (1u << __builtin_ctz(stops)) - 1;  // lines before the Ctrl-Z
    if (ends != 0) count(b, ends);
    if (stops != 0) break;
  }
  pieces += n;
  return line;
}

template <class V>
const char* find_stop_with(const char* p, const char* e, std::string_view term, bool fold) {
  const std::size_t last = term.size() - 1;
  // A letter matches both cases: OR-ing 0x20 maps 'A' onto 'a' and leaves 'a'.
  auto folded = [fold](char c) -> char {
    return fold && is_upper(c) ? static_cast<char>(c | 0x20) : c;
  };
  auto fold_bit = [fold](char c) -> char { return fold && is_upper(c) ? 0x20 : 0; };
  const V first = V::splat(folded(term[0])), first_bit = V::splat(fold_bit(term[0]));
  const V final = V::splat(folded(term[last])), final_bit = V::splat(fold_bit(term[last]));
  const V cr = V::splat('\r'), lf = V::splat('\n'), ctrl_z = V::splat(kCtrlZ);
  for (const char* b = p; b < e; b += V::width) {
    const V v = V::load(b);
    const V next = V::load(b + 1);
    const V starts = ((v | first_bit) == first) & ((V::load(b + last) | final_bit) == final);
    const V inner_cr = (v == cr).and_not((next == lf) | (next == cr));
    std::uint32_t m = clip<V>((starts | inner_cr | (v == ctrl_z)).mask(), b, e);
    while (m != 0) {
      const char* q = b + __builtin_ctz(m);
      if (*q == kCtrlZ || *q == '\r') return q;
      if (q + term.size() <= e && term_at(q, term, fold)) return q;
      m &= m - 1;
    }
  }
  return e;
}

}  // namespace
}  // namespace vq::list::scan
