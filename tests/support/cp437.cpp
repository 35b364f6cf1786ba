/*
 * Maps every CP437 byte to its UTF-8 text, using iconv once to fill a 256-entry table the first
 * time a glyph is asked for. This lets tests compare screen cells against the glyphs the door's
 * bytes stand for. Any byte iconv cannot convert throws rather than leaving a gap.
 */
#include "tests/support/cp437.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace vq::test {

namespace {

std::array<std::string, 256> load() {
  iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no CP437");
  std::array<std::string, 256> table;
  for (std::size_t b = 0; b < table.size(); ++b) {
    char in = static_cast<char>(b);
    char out[8] = {};
    char* inp = &in;
    char* outp = out;
    std::size_t in_left = 1;
    std::size_t out_left = sizeof out;
    // Each byte is converted on its own, and an 8-byte buffer holds any single UTF-8 sequence.
    if (iconv(cd, &inp, &in_left, &outp, &out_left) == static_cast<std::size_t>(-1)) {
      iconv_close(cd);
      throw std::runtime_error("iconv cannot convert CP437 byte " + std::to_string(b));
    }
    table[b].assign(out, static_cast<std::size_t>(outp - out));
  }
  iconv_close(cd);
  return table;
}

}  // namespace

std::string_view cp437_glyph(unsigned char c) {
  // The static is initialised once, on first call. If load throws, the exception reaches the
  // caller, and the next call tries again.
  static const std::array<std::string, 256> table = load();
  return table[c];
}

}  // namespace vq::test
