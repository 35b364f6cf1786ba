#include "kit/cp437.hpp"

#include <array>
#include <cstddef>

namespace vq::kit {

namespace {

// The IBM PC character set, bytes 0x80-0xFF, eight to a line. The compiler
// encodes each universal character name as UTF-8 (the static_assert below
// makes sure it does).
constexpr std::array<std::string_view, 128> kHigh = {
    "\u00C7", "\u00FC", "\u00E9", "\u00E2", "\u00E4", "\u00E0", "\u00E5", "\u00E7",  // 80
    "\u00EA", "\u00EB", "\u00E8", "\u00EF", "\u00EE", "\u00EC", "\u00C4", "\u00C5",  // 88
    "\u00C9", "\u00E6", "\u00C6", "\u00F4", "\u00F6", "\u00F2", "\u00FB", "\u00F9",  // 90
    "\u00FF", "\u00D6", "\u00DC", "\u00A2", "\u00A3", "\u00A5", "\u20A7", "\u0192",  // 98
    "\u00E1", "\u00ED", "\u00F3", "\u00FA", "\u00F1", "\u00D1", "\u00AA", "\u00BA",  // A0
    "\u00BF", "\u2310", "\u00AC", "\u00BD", "\u00BC", "\u00A1", "\u00AB", "\u00BB",  // A8
    "\u2591", "\u2592", "\u2593", "\u2502", "\u2524", "\u2561", "\u2562", "\u2556",  // B0
    "\u2555", "\u2563", "\u2551", "\u2557", "\u255D", "\u255C", "\u255B", "\u2510",  // B8
    "\u2514", "\u2534", "\u252C", "\u251C", "\u2500", "\u253C", "\u255E", "\u255F",  // C0
    "\u255A", "\u2554", "\u2569", "\u2566", "\u2560", "\u2550", "\u256C", "\u2567",  // C8
    "\u2568", "\u2564", "\u2565", "\u2559", "\u2558", "\u2552", "\u2553", "\u256B",  // D0
    "\u256A", "\u2518", "\u250C", "\u2588", "\u2584", "\u258C", "\u2590", "\u2580",  // D8
    "\u03B1", "\u00DF", "\u0393", "\u03C0", "\u03A3", "\u03C3", "\u00B5", "\u03C4",  // E0
    "\u03A6", "\u0398", "\u03A9", "\u03B4", "\u221E", "\u03C6", "\u03B5", "\u2229",  // E8
    "\u2261", "\u00B1", "\u2265", "\u2264", "\u2320", "\u2321", "\u00F7", "\u2248",  // F0
    "\u00B0", "\u2219", "\u00B7", "\u221A", "\u207F", "\u00B2", "\u25A0", "\u00A0",  // F8
};

static_assert(kHigh[0x00] == "\xC3\x87", "narrow strings must be UTF-8 (-fexec-charset)");
static_assert(kHigh[0x7F] == "\xC2\xA0");

// Bytes below 128 are their own translation; this gives each of them
// somewhere to be viewed from.
constexpr std::array<char, 128> kLow = [] {
  std::array<char, 128> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i);
  return a;
}();

// A UTF-8 terminal takes a form feed as a mere line feed; the caller meant a
// cleared screen with the cursor at home. The form feed itself stays for the
// terminals that do clear on it.
constexpr std::string_view kFormFeed = "\f\x1b[2J\x1b[H";

}  // namespace

std::string_view cp437_to_utf8(unsigned char c) {
  if (c < 0x80) return {&kLow[c], 1};
  return kHigh[c - 0x80];
}

void append_cp437_as_utf8(std::string_view in, std::string& out) {
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\f') {
      out.append(kFormFeed);
    } else if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.append(kHigh[c - 0x80]);
    }
  }
}

}  // namespace vq::kit
