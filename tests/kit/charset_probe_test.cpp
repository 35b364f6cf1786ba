// Asking the caller's terminal what it does with UTF-8: the decision from its
// two answers, and picking those answers out of what the caller types.
#include "kit/charset_probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::kit {
namespace {

TEST(CharsetProbe, TheColumnsMovedDecide) {
  struct Case {
    const char* name;
    CursorPosition before, after;
    Charset expected;
  };
  const Case cases[] = {
      {"UTF-8: one column", {5, 1}, {5, 2}, Charset::utf8},
      {"UTF-8, box lines drawn double width", {5, 1}, {5, 3}, Charset::utf8},
      {"CP437: three columns", {5, 1}, {5, 4}, Charset::cp437},
      {"CP437 from column 10", {24, 10}, {24, 13}, Charset::cp437},
      {"nothing moved", {5, 1}, {5, 1}, Charset::cp437},
      {"went backwards", {5, 4}, {5, 1}, Charset::cp437},
      {"another row", {5, 1}, {6, 2}, Charset::cp437},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(charset_from_answers(c.before, c.after), c.expected);
  }
}

TEST(CharsetProbe, QuestionAndCleanUpBytes) {
  EXPECT_EQ(probe_question(), "\r\x1b[6n\xe2\x94\x80\x1b[6n");
  EXPECT_EQ(probe_cleanup({7, 1}), "\x1b[7;1H\x1b[K");
  for (const char* name : {"auto", "cp437", "utf8", "utf-8"})
    EXPECT_TRUE(parse_charset(name)) << name;
  for (const char* name : {"", "UTF8", "latin1", "auto "})
    EXPECT_FALSE(parse_charset(name)) << name;
}

// The caller's input arrives in pieces as the network splits it; the answers
// must come out whole and everything else in order, whatever the split.
TEST(PositionAnswers, TakesAnswersOutHoweverTheInputIsSplit) {
  struct Case {
    const char* name;
    int expect;
    std::string input;
    std::string keys;                   // what is left for the door
    std::vector<CursorPosition> found;  // the answers taken out
  };
  const std::vector<Case> cases = {
      {"two answers", 2, "\x1b[3;1R\x1b[3;2R", "", {{3, 1}, {3, 2}}},
      {"keys around them", 2, "a\x1b[3;1Rb\x1b[3;4Rc", "abc", {{3, 1}, {3, 4}}},
      {"big numbers", 2, "\x1b[1000;9999R\x1b[1;1R", "", {{1000, 9999}, {1, 1}}},
      {"only as many as expected", 1, "\x1b[3;1R\x1b[3;2R", "\x1b[3;2R", {{3, 1}}},
      {"none expected", 0, "\x1b[3;1R", "\x1b[3;1R", {}},
      {"an arrow key passes whole", 2, "\x1b[A\x1b[2;2R", "\x1b[A", {{2, 2}}},
      {"Esc then an answer", 2, "\x1b\x1b[2;2R", "\x1b", {{2, 2}}},
      {"no column", 2, "\x1b[2R", "\x1b[2R", {}},
      {"empty row", 2, "\x1b[;2R", "\x1b[;2R", {}},
      {"empty column", 2, "\x1b[2;R", "\x1b[2;R", {}},
      {"two semicolons", 2, "\x1b[2;3;4R", "\x1b[2;3;4R", {}},
      {"too long to be one", 2, "\x1b[1234567890;1R", "\x1b[1234567890;1R", {}},
      {"a letter inside", 2, "\x1b[2x;3R", "\x1b[2x;3R", {}},
      {"telnet-style bytes untouched", 2, "\xff\xfb\x01x", "\xff\xfb\x01x", {}},
  };
  for (const Case& c : cases) {
    // Whole, byte by byte, and in pairs of bytes.
    for (std::size_t step : {c.input.size(), std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      PositionAnswers answers;
      answers.expect(c.expect);
      std::string keys;
      std::vector<CursorPosition> found;
      for (std::size_t i = 0; i < c.input.size(); i += step)
        answers.feed(std::string_view(c.input).substr(i, step), keys, found);
      EXPECT_EQ(keys, c.keys);
      ASSERT_EQ(found.size(), c.found.size());
      for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].row, c.found[i].row);
        EXPECT_EQ(found[i].col, c.found[i].col);
      }
    }
  }
}

// Half an answer waits for the rest however long it takes; once the answers
// are in, the decoder is out of the way.
TEST(PositionAnswers, HoldsHalfAnAnswerUntilTheRestComes) {
  PositionAnswers answers;
  answers.expect(2);
  std::string keys;
  std::vector<CursorPosition> found;
  answers.feed("\x1b[12", keys, found);
  EXPECT_EQ(keys, "");
  EXPECT_TRUE(answers.active());
  answers.feed(";40R", keys, found);
  answers.feed("\x1b[12;41R", keys, found);
  EXPECT_EQ(keys, "");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].col, 41);
  EXPECT_FALSE(answers.active());
  answers.feed("\x1b[12;41R", keys, found);
  EXPECT_EQ(keys, "\x1b[12;41R");
}

}  // namespace
}  // namespace vq::kit
