/*
 * Turns a VtScreen into one text record (text rows, foreground map, background map, and the cursor
 * as row,col) and compares it with tests/golden/NAME.screen, or overwrites that file instead when
 * VQ_UPDATE_GOLDEN is exactly "1".
 */
#include "tests/support/golden.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vq::test {

std::string screen_record(const VtScreen& screen) {
  std::ostringstream out;
  out << "--- text\n"
      << screen.text() << "\n--- foreground (upper case = bold)\n"
      << screen.fg_map() << "\n--- background\n"
      << screen.bg_map() << "\n--- cursor\n"
      << screen.cursor_row() << "," << screen.cursor_col() << "\n";
  return out.str();
}

void expect_golden_screen(const VtScreen& screen, const std::string& name) {
  const std::string path = std::string(VQ_SOURCE_DIR) + "/tests/golden/" + name + ".screen";
  const std::string actual = screen_record(screen);
  const char* update = std::getenv("VQ_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    // An update run writes and returns without comparing, so it cannot fail; any other value of
    // the variable compares.
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "no golden screen " << path << " (run with VQ_UPDATE_GOLDEN=1)";
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(expected.str(), actual) << "screen differs from " << path;
}

}  // namespace vq::test
