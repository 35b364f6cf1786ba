// Golden screens: the 80x24 screen a caller sees, kept as reviewed text
// files under tests/golden. A file holds the text rows, the foreground and
// background colour maps, and the cursor. Set VQ_UPDATE_GOLDEN=1 to write
// the files afresh; review the difference like code before committing it.
#pragma once

#include <string>

#include "tests/support/vt_screen.hpp"

namespace vq::test {

std::string screen_record(const VtScreen& screen);
void expect_golden_screen(const VtScreen& screen, const std::string& name);

}  // namespace vq::test
