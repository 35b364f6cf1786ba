// The IBM PC character set as the tests read it, from the C library's own
// conversion table rather than the door's: a wrong entry in the door's
// table then shows up as a difference instead of passing on both sides.
#pragma once

#include <string_view>

namespace vq::test {

// The UTF-8 bytes of one CP437 byte; bytes below 128 stand for themselves.
std::string_view cp437_glyph(unsigned char c);

}  // namespace vq::test
