#include "kit/charset_probe.hpp"

#include <charconv>

#include "base/ascii.hpp"

namespace vq::kit {

namespace {

constexpr char kEsc = 27;
// "ESC [ 9999 ; 9999 R" is as long as an answer from any real screen gets.
constexpr std::size_t kMaxAnswer = 12;

using base::is_digit;

// Whether `held` is still the start of an answer, or a whole one.
bool may_be_answer(const std::string& held) {
  if (held.empty() || held[0] != kEsc) return false;
  if (held.size() == 1) return true;
  if (held[1] != '[') return false;
  bool semicolon = false;
  for (std::size_t i = 2; i < held.size(); ++i) {
    const char c = held[i];
    if (is_digit(c)) continue;
    if (c == ';' && !semicolon && i > 2) {
      semicolon = true;
      continue;
    }
    return c == 'R' && i + 1 == held.size() && semicolon && held[i - 1] != ';';
  }
  return held.size() < kMaxAnswer;
}

}  // namespace

std::optional<Charset> parse_charset(std::string_view text) {
  if (text == "auto") return Charset::automatic;
  if (text == "cp437") return Charset::cp437;
  if (text == "utf8" || text == "utf-8") return Charset::utf8;
  return std::nullopt;
}

std::string probe_question() { return "\r\x1b[6n\xe2\x94\x80\x1b[6n"; }

std::string probe_cleanup(CursorPosition before) {
  return "\x1b[" + std::to_string(before.row) + ";" + std::to_string(before.col) + "H\x1b[K";
}

Charset charset_from_answers(CursorPosition before, CursorPosition after) {
  if (after.row != before.row) return Charset::cp437;
  const int moved = after.col - before.col;
  return moved == 1 || moved == 2 ? Charset::utf8 : Charset::cp437;
}

bool PositionAnswers::parse(CursorPosition& out) const {
  if (held_.size() < 6 || held_.back() != 'R') return false;
  const char* p = held_.data() + 2;
  const char* end = held_.data() + held_.size() - 1;
  auto r = std::from_chars(p, end, out.row);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ';') return false;
  auto c = std::from_chars(r.ptr + 1, end, out.col);
  return c.ec == std::errc() && c.ptr == end;
}

void PositionAnswers::release(std::string& keys) {
  keys += held_;
  held_.clear();
}

void PositionAnswers::feed(std::string_view in, std::string& keys,
                           std::vector<CursorPosition>& found) {
  for (const char c : in) {
    if (expected_ <= 0) {
      release(keys);
      keys += c;
      continue;
    }
    if (held_.empty() && c != kEsc) {
      keys += c;
      continue;
    }
    held_ += c;
    if (!may_be_answer(held_)) {
      // Not an answer after all: what was held goes on as typed, except a
      // new ESC at the end, which may start the answer itself.
      held_.pop_back();
      release(keys);
      if (c == kEsc)
        held_ = c;
      else
        keys += c;
      continue;
    }
    CursorPosition pos;
    if (held_.back() == 'R' && parse(pos)) {
      found.push_back(pos);
      --expected_;
      held_.clear();
    }
  }
}

}  // namespace vq::kit
