// Finding out what the caller's terminal does with UTF-8. The kit asks the
// terminal where its cursor is, writes one box line as its three UTF-8
// bytes, and asks again. A UTF-8 terminal moves one column; a CP437 terminal
// moves three, and so does every host that decodes the door's bytes as
// CP437 and translates them for the caller. Pure: bytes in, bytes out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/keys.hpp"

namespace vq::kit {

enum class Charset { automatic, cp437, utf8 };

// "auto", "cp437" or "utf8"; nothing for anything else.
std::optional<Charset> parse_charset(std::string_view text);

struct CursorPosition {
  int row = 0;
  int col = 0;
};

// How long the probe waits for both answers. The two questions leave in
// one write, so this is one round trip to the caller's terminal and back:
// about 300 ms between the far ends of the earth over fibre, plus the
// host's and the terminal's own time. Half a second covers that with room
// to spare and keeps a terminal that never answers from delaying the first
// screen noticeably; a caller slower than that gets CP437, as before.
inline constexpr Millis kProbeWait = 500;

// What the kit sends to ask: back to the start of the line (so the box line
// cannot land on the last column, where it would not move the cursor),
// where is the cursor, one box line in UTF-8, where is it now.
std::string probe_question();

// Puts the line back as it was before the box line: the cursor goes back
// to where the first answer said it was, and the rest of the line is erased.
std::string probe_cleanup(CursorPosition before);

// The charset that the two answers point to: a move of one column (or two,
// on terminals that draw box lines double width) is UTF-8; anything else,
// three columns above all, is CP437.
Charset charset_from_answers(CursorPosition before, CursorPosition after);

// Takes the terminal's answers (ESC [ row ; col R) out of the caller's
// input while answers are still expected, however they are split across
// reads and however late they come; everything else passes through in
// order. A sequence that turns out not to be an answer is passed on whole.
class PositionAnswers {
 public:
  void expect(int count) { expected_ += count; }
  // Whether feed() has anything to do: answers are expected or held.
  bool active() const { return expected_ > 0 || !held_.empty(); }

  // Appends the bytes that are not answers to `keys` and each whole answer
  // to `found`.
  void feed(std::string_view in, std::string& keys, std::vector<CursorPosition>& found);

 private:
  void release(std::string& keys);
  bool parse(CursorPosition& out) const;

  int expected_ = 0;
  std::string held_;  // the start of what may be an answer
};

}  // namespace vq::kit
