// The whole-buffer walk of the list (list/text.hpp) against the piece reader
// the door streams it with, over hand-made and random lists: the same
// pieces, and the same numbers held in them. A walk with a planted
// difference must be caught by the same comparison.
#include "list/text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "list/list_file.hpp"

namespace vq::list {
namespace {

// A piece as next_line gives it: its characters, with the LF when it ends
// the line.
using Walk = std::function<std::vector<std::string>(const std::string&)>;

std::vector<std::string> streamed(const std::string& bytes) {
  std::vector<std::string> pieces;
  auto list = list_read_bytes(bytes);
  char piece[kLineBuffer];
  while (const std::size_t n = list->next_line(piece)) pieces.emplace_back(piece, n);
  return pieces;
}

std::vector<std::string> walked(const std::string& bytes) {
  std::vector<std::string> pieces;
  for_each_piece(bytes, [&](std::string_view piece, bool ended) {
    pieces.push_back(std::string(piece) + (ended ? "\n" : ""));
  });
  return pieces;
}

// The first list of `lists` on which `walk` and the reader differ; -1 when
// none.
int first_difference(const std::vector<std::string>& lists, const Walk& walk) {
  for (std::size_t i = 0; i < lists.size(); ++i)
    if (walk(lists[i]) != streamed(lists[i])) return static_cast<int>(i);
  return -1;
}

std::vector<std::string> hand_made() {
  const std::string rec = "The Lantern Room          555-100-1000   Added Sat Mar 05 14:03:09 1994";
  return {
      "",
      "\n",
      "\r\n",
      "\r",
      "a",
      "a\r",
      rec + "\r\n" + rec + "\r\n",
      rec + "\n" + rec,
      rec + "\r\r\n",
      "5\r55-1\r00-1000\r\n",
      std::string(78, 'x') + "\n",
      std::string(78, 'x') + "\r\n",
      std::string(79, 'x') + "\n",
      std::string(79, 'x'),
      std::string(158, 'x') + "\r\n" + std::string(237, 'y'),
      std::string(77, 'x') + "\r\r\r\ryz\n",
      rec + "\r\n\x1a" + rec + "\r\n",
      "\x1a" + rec,
      rec + "\r\n\x1a\x1a",
      "\n\n\r\n\r\r\n",
  };
}

std::vector<std::string> random_lists() {
  std::mt19937 random(20);
  const std::string alphabet = "ab5-5-5 5\r";
  std::vector<std::string> lists;
  for (int i = 0; i < 400; ++i) {
    std::string list;
    const int lines = static_cast<int>(random() % 8);
    for (int l = 0; l < lines; ++l) {
      const std::size_t length = random() % 3 == 0 ? random() % 260 : random() % 90;
      for (std::size_t c = 0; c < length; ++c) list += alphabet[random() % alphabet.size()];
      if (random() % 5 != 0) list += random() % 2 ? "\r\n" : "\n";
    }
    if (random() % 10 == 0) list.insert(random() % (list.size() + 1), 1, kCtrlZ);
    lists.push_back(std::move(list));
  }
  return lists;
}

TEST(ListText, TheWalkCutsPiecesAsTheReaderDoes) {
  EXPECT_EQ(first_difference(hand_made(), walked), -1);
  EXPECT_EQ(first_difference(random_lists(), walked), -1);
}

TEST(ListText, APlantedDifferenceIsCaught) {
  // Walks that each break one rule: a CR kept, pieces of 78, a Ctrl-Z
  // read past.
  const std::vector<std::pair<const char*, Walk>> planted = {
      {"keeps CRs inside a line (drops those before its LF only)",
       [](const std::string& bytes) {
         std::vector<std::string> pieces;
         std::string_view text(bytes);
         text = text.substr(0, readable_end(text));
         while (!text.empty()) {
           const std::size_t lf = text.find('\n');
           std::string line(text.substr(0, lf));
           text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
           while (line.ends_with('\r')) line.pop_back();
           if (lf != std::string_view::npos) line += '\n';
           for (std::size_t at = 0; at < line.size(); at += kPieceChars)
             pieces.push_back(line.substr(at, kPieceChars));
         }
         return pieces;
       }},
      {"pieces of 78",
       [](const std::string& bytes) {
         std::vector<std::string> pieces;
         for (const std::string& p : walked(bytes)) {
           for (std::size_t at = 0; at < p.size(); at += 78) pieces.push_back(p.substr(at, 78));
         }
         return pieces;
       }},
      {"reads past a Ctrl-Z",
       [](const std::string& bytes) {
         std::string without = bytes;
         std::erase(without, kCtrlZ);
         return walked(without);
       }},
  };
  for (const auto& [what, walk] : planted) {
    SCOPED_TRACE(what);
    EXPECT_NE(first_difference(hand_made(), walk), -1);
    EXPECT_NE(first_difference(random_lists(), walk), -1);
  }
}

// Every key of the door's shape that stands anywhere in a piece, found the
// slow way: each stretch of 5 to 12 characters on its own.
std::set<std::uint64_t> every_key(std::string_view piece) {
  std::set<std::uint64_t> codes;
  for (std::size_t at = 0; at < piece.size(); ++at)
    for (std::size_t len = 5; len <= kLongestKey && at + len <= piece.size(); ++len)
      if (const std::uint64_t code = key_code(piece.substr(at, len))) codes.insert(code);
  return codes;
}

TEST(ListText, KeysInAPieceAreEveryStretchOfTheKeysShape) {
  for (const std::string& list : random_lists()) {
    for_each_piece(list, [&](std::string_view piece, bool) {
      std::set<std::uint64_t> found;
      for_each_key_in(piece, ~0u, [&](std::uint64_t code) { found.insert(code); });
      EXPECT_EQ(found, every_key(piece)) << piece;
    });
  }
  struct Case {
    std::string_view text;
    bool key;
  };
  for (const Case& c : std::vector<Case>{{"555-100-1000", true},
                                         {"5-1-1", true},
                                         {"555-100-10000", false},
                                         {"5555-100-1000", false},
                                         {"555--1000", false},
                                         {"-555-100-100", false},
                                         {"555-100-1000-", false},
                                         {"555-1a0-1000", false},
                                         {"555 100 1000", false}}) {
    EXPECT_EQ(key_code(c.text) != 0, c.key) << c.text;
  }
  // Keys apart by their lengths alone stay apart.
  EXPECT_NE(key_code("55-100-1000"), key_code("5-5100-1000"));
  EXPECT_NE(key_code("05-1-1"), key_code("5-01-1"));
  EXPECT_NE(key_code("05-1-1"), key_code("5-1-1"));
}

}  // namespace
}  // namespace vq::list
