// CP437 to UTF-8, for callers and local consoles whose terminal speaks UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vq::kit {

// The UTF-8 bytes of one CP437 byte. Bytes below 128 stand for themselves
// (control codes stay control codes).
std::string_view cp437_to_utf8(unsigned char c);

// Appends `in` translated to `out`. A form feed is followed by ESC [ 2 J
// ESC [ H, because UTF-8 terminals do not clear the screen on a form feed.
void append_cp437_as_utf8(std::string_view in, std::string& out);

}  // namespace vq::kit
