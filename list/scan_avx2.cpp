// The scan loops 32 bytes at a time. This file alone is built with -mavx2
// and -mpopcnt; scan.cpp hands these out only on a processor that has both.
#if defined(VQ_SCAN_AVX2)
#include <immintrin.h>

#include "scan_kernels.hpp"

namespace vq::list::scan {

namespace {

struct Vec32 {
  static constexpr std::size_t width = 32;
  __m256i v;
  static Vec32 load(const char* p) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
  }
  static Vec32 splat(char c) { return {_mm256_set1_epi8(c)}; }
  Vec32 operator==(Vec32 o) const { return {_mm256_cmpeq_epi8(v, o.v)}; }
  Vec32 operator|(Vec32 o) const { return {_mm256_or_si256(v, o.v)}; }
  Vec32 operator&(Vec32 o) const { return {_mm256_and_si256(v, o.v)}; }
  Vec32 and_not(Vec32 o) const { return {_mm256_andnot_si256(o.v, v)}; }
  std::uint32_t mask() const { return static_cast<std::uint32_t>(_mm256_movemask_epi8(v)); }
};

}  // namespace

extern const Kernels kWide;
const Kernels kWide{Vec32::width, count_pieces_with<Vec32>, find_stop_with<Vec32>};

}  // namespace vq::list::scan
#endif
