// The lines of the door's log: one field per tab, whatever a caller's name
// or a list's reason holds.
#include "ops/door_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vq::ops {
namespace {

// Sat Mar 05 14:03:09 1994 UTC.
constexpr std::time_t kMarch1994 = 762876189;

TEST(DoorLog, LineFields) {
  // TZ is set to UTC and tzset called first, so the expected 14:03:09 stamp of kMarch1994 does not
  // depend on the machine's own zone.
  setenv("TZ", "UTC", 1);
  tzset();
  // Each case gives log_line's arguments and the whole line expected back, tabs and closing LF
  // included.
  struct Case {
    const char* what;
    int node;
    std::string caller;
    std::string kind;
    std::string text;
    std::string line;
  };
  // The cases show tab, CR, LF, ESC, DEL and Ctrl-Z inside a field each becoming '?', so no field
  // can split or end the line. They also show CP437 bytes re-encoded as UTF-8, and an empty caller
  // kept as an empty field.
  const std::vector<Case> cases = {
      {"an entry", 3, "Frostbyte", "added", "My BBS   555-123-4567",
       "1994-03-05 14:03:09\tnode 3\tFrostbyte\tadded\tMy BBS   555-123-4567\n"},
      {"control bytes cannot start a line, a field or an escape sequence", 12,
       "Evil\tName\r\n\x1b[2J\x7f", "problem", "/x/BBS.TXT: odd\nreason\x1a",
       "1994-03-05 14:03:09\tnode 12\tEvil?Name???[2J?\tproblem\t/x/BBS.TXT: odd?reason?\n"},
      {"CP437 letters and lines arrive as UTF-8, never as C1 controls", 1, "J\x81rgen \x9b",
       "added", "\xb0\xdb",
       "1994-03-05 14:03:09\tnode 1\tJ\xC3\xBCrgen \xC2\xA2\tadded\t\xE2\x96\x91\xE2\x96\x88\n"},
      {"an empty name stays an empty field", 1, "", "added", "x",
       "1994-03-05 14:03:09\tnode 1\t\tadded\tx\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(log_line(kMarch1994, c.node, c.caller, c.kind, c.text), c.line);
  }
}

}  // namespace
}  // namespace vq::ops
