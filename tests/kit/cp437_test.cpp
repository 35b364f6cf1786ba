#include "kit/cp437.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tests/support/cp437.hpp"

namespace vq::kit {
namespace {

using namespace std::string_literals;

// Strict UTF-8 decoding of exactly one code point: no overlong forms, no
// surrogates, nothing past U+10FFFF, no bytes left over.
std::optional<char32_t> decode_one(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    len = 1;
    cp = lead;
    min = 0;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() != len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

TEST(Cp437, AnchorCharacters) {
  struct Case {
    unsigned char byte;
    char32_t code_point;
  };
  const Case cases[] = {
      {0x80, U'\u00C7'},  // C cedilla, first of the accented letters
      {0xB0, U'\u2591'},  // light shade
      {0xB3, U'\u2502'},  // vertical line
      {0xBF, U'\u2510'},  // top right corner
      {0xC0, U'\u2514'},  // bottom left corner
      {0xC4, U'\u2500'},  // horizontal line
      {0xD9, U'\u2518'},  // bottom right corner
      {0xDA, U'\u250C'},  // top left corner
      {0xDB, U'\u2588'},  // full block
      {0xDD, U'\u258C'},  // left half block
      {0xDE, U'\u2590'},  // right half block
      {0xE1, U'\u00DF'},  // sharp s, which doubles as beta
      {0xFE, U'\u25A0'},  // black square
      {0xFF, U'\u00A0'},  // no-break space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(decode_one(cp437_to_utf8(c.byte)), c.code_point);
  }
}

TEST(Cp437, EveryHighByteIsOneDistinctPrintableCodePoint) {
  std::set<char32_t> seen;
  for (int b = 0x80; b <= 0xFF; ++b) {
    SCOPED_TRACE(b);
    const std::optional<char32_t> cp = decode_one(cp437_to_utf8(static_cast<unsigned char>(b)));
    ASSERT_TRUE(cp.has_value());
    // Neither ASCII nor a C1 control: those would be misread by the terminal.
    EXPECT_GE(*cp, 0xA0u);
    EXPECT_TRUE(seen.insert(*cp).second) << "mapped twice: " << static_cast<std::uint32_t>(*cp);
  }
}

// Every byte against the C library's own CP437 table, which the tests'
// screen renderer uses too: a wrong entry here cannot pass on both sides.
TEST(Cp437, EveryByteMatchesTheCLibrarysTable) {
  for (int b = 0; b <= 0xFF; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(cp437_to_utf8(static_cast<unsigned char>(b)),
              test::cp437_glyph(static_cast<unsigned char>(b)));
  }
}

TEST(Cp437, LowBytesStandForThemselves) {
  for (int b = 0; b < 0x80; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(cp437_to_utf8(static_cast<unsigned char>(b)), std::string(1, static_cast<char>(b)));
  }
}

TEST(Cp437, AppendTranslatesAndClearsTheScreenOnFormFeed) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII and controls kept", "Hi\r\n\0\x1b[1m\x7f"s, "Hi\r\n\0\x1b[1m\x7f"s},
      {"box drawing", "\xDA\xC4\xBF", "\u250C\u2500\u2510"},
      {"form feed", "a\fb", "a\f\x1b[2J\x1b[Hb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "kept|";
    append_cp437_as_utf8(c.in, out);
    EXPECT_EQ(out, "kept|" + c.out);
  }
}

}  // namespace
}  // namespace vq::kit
