// A record of the list: the line the door writes for it, its phone key, and
// reading a line back into a record.
#include "list/record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vq::list {
namespace {

// The stamp is 24 characters long: weekday, month, a two-digit day, the time and the year. A
// hand-written line with a one-digit day is not read back as a record.
const std::string kStamp = "Sat Mar 05 14:03:09 1994";
// Every expected line ends with this tail: three spaces, Added, the stamp and CR LF. It repeats
// kStamp's text, so a change to one must be made to the other.
const std::string kAdded = "   Added Sat Mar 05 14:03:09 1994\r\n";

// Builds the filler that pads a name out to its 26 columns in the expected lines, e.g. 20 spaces
// after the six-character name My BBS.
std::string spaces(std::size_t n) { return std::string(n, ' '); }

TEST(Record, LineKeyAndReadingBack) {
  struct Case {
    const char* what;
    Record record;
    std::string line;
    std::string key;
    // std::nullopt stands for a line that parse refuses.
    std::optional<Record> parsed;  // what the line reads back as
  };
  const Record my{"My BBS", "555", "123", "4567", kStamp};
  // A name padded to column 26 reads back whole, except for any spaces at its end. Those are taken
  // as filling, so the record read back is not always the one that wrote the line.
  const std::vector<Case> cases = {
      {"a record the add form writes", my,
       "My BBS" + spaces(20) + "555-123-4567   Added Sat Mar 05 14:03:09 1994\r\n", "555-123-4567",
       my},
      {"sixteen characters",
       {"Sixteen Chars BB", "555", "123", "4567", kStamp},
       "Sixteen Chars BB" + spaces(10) + "555-123-4567" + kAdded,
       "555-123-4567",
       Record{"Sixteen Chars BB", "555", "123", "4567", kStamp}},
      {"exactly 26 characters",
       {"Exactly twenty-six chars!!", "555", "123", "4567", kStamp},
       "Exactly twenty-six chars!!555-123-4567" + kAdded,
       "555-123-4567",
       Record{"Exactly twenty-six chars!!", "555", "123", "4567", kStamp}},
      {"spaces and DEL inside the name",
       {" a  b\x7f", "555", "123", "4567", kStamp},
       " a  b\x7f" + spaces(20) + "555-123-4567" + kAdded,
       "555-123-4567",
       Record{" a  b\x7f", "555", "123", "4567", kStamp}},
      {"short parts",
       {"Short", "55", "1", "", kStamp},
       "Short" + spaces(21) + "55-1-" + kAdded,
       "55-1-",
       Record{"Short", "55", "1", "", kStamp}},
      {"empty name and parts",
       {"", "", "", "", kStamp},
       spaces(26) + "--" + kAdded,
       "--",
       Record{"", "", "", "", kStamp}},
      {"spaces ending the name go with the filling",
       {"Space ", "555", "123", "4567", kStamp},
       "Space " + spaces(20) + "555-123-4567" + kAdded,
       "555-123-4567",
       Record{"Space", "555", "123", "4567", kStamp}},
      {"a longer name pushes the rest right, and is not read back",
       {"A name longer than twenty-six", "555", "123", "4567", kStamp},
       "A name longer than twenty-six555-123-4567" + kAdded,
       "555-123-4567",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.record.line(), c.line);
    EXPECT_EQ(c.record.key(), c.key);
    // The whole parsed Record is compared, so a trimmed name or a changed part fails here.
    EXPECT_EQ(Record::parse(c.line), c.parsed);
  }
}

// A line is read back with its CR LF, its LF (as the reader hands a piece
// over) or without a line end.
TEST(Record, ReadsBackWithAnyLineEnd) {
  const Record r{"The Lantern Room", "555", "100", "1000", "Tue Nov 29 23:59:01 1994"};
  std::string line = r.line();
  // 73 is 26 name columns, plus 12 for 555-100-1000, plus 9 for the three spaces and Added, plus
  // the 24-character stamp, plus CR LF. The first 71 characters are the line without its end.
  ASSERT_EQ(line.size(), 73u);
  // The same record is expected back from the CR LF, LF-only and unended forms.
  for (const std::string& text : {line, line.substr(0, 71) + "\n", line.substr(0, 71)}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(Record::parse(text), r);
  }
}

// Lines a sysop may have written by hand that are not in the door's layout.
TEST(Record, HandWrittenLinesAreNotRecords) {
  // The 16-character name plus 10 spaces fills exactly 26 columns, so each case below differs from
  // a good line only in the part its label names.
  const std::string name = "The Lantern Room" + spaces(10);
  const std::vector<std::pair<const char*, std::string>> lines = {
      {"empty", ""},
      {"a line of text", "Just a line about BBSes\r\n"},
      {"name and number only", name + "555-100-1000\r\n"},
      {"one-digit day", name + "555-100-1000   Added Sat Mar 5 14:03:09 1994\r\n"},
      {"no such weekday", name + "555-100-1000   Added Sam Mar 05 14:03:09 1994\r\n"},
      {"no such month", name + "555-100-1000   Added Sat Mrz 05 14:03:09 1994\r\n"},
      {"a letter in the time", name + "555-100-1000   Added Sat Mar 05 14:O3:09 1994\r\n"},
      {"text after the stamp", name + "555-100-1000   Added Sat Mar 05 14:03:09 1994 ok\r\n"},
      {"two spaces before Added", name + "555-100-1000  Added Sat Mar 05 14:03:09 1994\r\n"},
      {"letters in the number", name + "555-ABC-1000" + kAdded},
      {"four-digit area code", name + "5555-100-1000" + kAdded},
      {"five last digits", name + "555-100-10000" + kAdded},
      {"one dash", name + "555-1001000" + kAdded},
      {"three dashes", name + "555-100-1000-" + kAdded},
      {"the number a column late", name + " 555-100-1000" + kAdded},
      {"Ctrl-Z in the name",
       "My\x1a"
       "BBS" +
           spaces(20) + "555-100-1000" + kAdded},
      {"two line ends", name + "555-100-1000" + kAdded + "\r\n"},
  };
  for (const auto& [what, line] : lines) {
    SCOPED_TRACE(what);
    // The raw line is printed on failure, since the label alone may not show which byte broke it.
    EXPECT_EQ(Record::parse(line), std::nullopt) << line;
  }
}

// The sample list shipped for sysops is in the door's layout, line for line.
TEST(Record, SampleListHoldsDoorRecords) {
  std::ifstream in(VQ_SOURCE_DIR "/docs/sample/BBS.TXT", std::ios::binary);
  ASSERT_TRUE(in);
  int records = 0;
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    const std::optional<Record> r = Record::parse(line + "\n");
    ASSERT_TRUE(r.has_value());
    // Writing the parsed record must give back the file's line byte for byte, CR LF included.
    EXPECT_EQ(r->line(), line + "\n");
    ++records;
  }
  // The count must follow the sample file when records are added to it or taken out.
  EXPECT_EQ(records, 25);
}

}  // namespace
}  // namespace vq::list
