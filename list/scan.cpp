// Sixteen-byte compares give a bit mask per block of text; set bits are
// visited with count-trailing-zeros. SSE2 is part of every x86-64, and where
// the processor has AVX2 the same loops run 32 bytes at a time (the compiler
// builds the choice). Other machines get the masks from a plain loop.
#include "scan.hpp"

#include "scan_kernels.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vq::list::scan {

#if defined(VQ_SCAN_AVX2)
// In scan_avx2.cpp, built for AVX2 and POPCNT.
extern const Kernels kWide;
#endif

namespace {

#if defined(__SSE2__)
struct Vec {
  static constexpr std::size_t width = 16;
  __m128i v;
  static Vec load(const char* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
  static Vec splat(char c) { return {_mm_set1_epi8(c)}; }
  Vec operator==(Vec o) const { return {_mm_cmpeq_epi8(v, o.v)}; }
  Vec operator|(Vec o) const { return {_mm_or_si128(v, o.v)}; }
  Vec operator&(Vec o) const { return {_mm_and_si128(v, o.v)}; }
  Vec and_not(Vec o) const { return {_mm_andnot_si128(o.v, v)}; }
  std::uint32_t mask() const { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); }
};
#else
struct Vec {
  static constexpr std::size_t width = 16;
  unsigned char b[16];
  static Vec load(const char* p) {
    Vec r;
    std::memcpy(r.b, p, 16);
    return r;
  }
  static Vec splat(char c) {
    Vec r;
    std::memset(r.b, static_cast<unsigned char>(c), 16);
    return r;
  }
  template <typename F>
  Vec each(Vec o, F f) const {
    Vec r;
    for (int i = 0; i < 16; ++i) r.b[i] = static_cast<unsigned char>(f(b[i], o.b[i]));
    return r;
  }
  Vec operator==(Vec o) const {
    return each(o, [](int x, int y) { return x == y ? 0xff : 0; });
  }
  Vec operator|(Vec o) const {
    return each(o, [](int x, int y) { return x | y; });
  }
  Vec operator&(Vec o) const {
    return each(o, [](int x, int y) { return x & y; });
  }
  Vec and_not(Vec o) const {
    return each(o, [](int x, int y) { return x & ~y; });
  }
  std::uint32_t mask() const {
    std::uint32_t m = 0;
    for (int i = 0; i < 16; ++i) m |= static_cast<std::uint32_t>(b[i] >> 7) << i;
    return m;
  }
};
#endif

}  // namespace

const Kernels kNarrow{Vec::width, count_pieces_with<Vec>, find_stop_with<Vec>};

#if defined(VQ_SCAN_AVX2)
// One version per processor kind; the compiler makes the resolver that picks
// one when the program is loaded, for the calls in this file. (Declared
// nowhere else; not in an unnamed namespace, where clang would count the
// version only the resolver calls as unused.)
__attribute__((target("default"))) const Kernels& pick() { return kNarrow; }
__attribute__((target("avx2,popcnt"))) const Kernels& pick() { return kWide; }
#else
const Kernels& pick() { return kNarrow; }
#endif

const Kernels& widest() { return pick(); }

}  // namespace vq::list::scan
