// The list's text walked whole, from a buffer, by the same rules as the
// piece reader (list_file.hpp) that the door streams it with: a Ctrl-Z ends
// the readable text, an LF ends a line, CR bytes are not characters, and a
// line comes in pieces of at most kPieceChars characters, its LF included.
// Also the door's number rule over a piece: a piece holds a number when the
// number's key ("555-100-1000") stands in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "list/common.hpp"
#include "list/list_file.hpp"

namespace vq::list {

// Where the readable text of `bytes` ends: at the first Ctrl-Z, or the end.
inline std::size_t readable_end(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const void* z = std::memchr(bytes.data(), kCtrlZ, bytes.size());
  return z == nullptr ? bytes.size()
                      : static_cast<std::size_t>(static_cast<const char*>(z) - bytes.data());
}

// One line of a buffer where it stands: [begin, content_end) is its text,
// [content_end, end) its line end (the CR bytes before its LF and the LF;
// nothing for a last line without one). For tools that change the list
// byte for byte; what the door reads of a line is for_each_text_line's.
struct Line {
  std::size_t begin = 0;
  std::size_t content_end = 0;
  std::size_t end = 0;
};

// The line starting at `begin` of `text`.
inline Line line_at(std::string_view text, std::size_t begin) {
  Line line;
  line.begin = begin;
  const void* lf = std::memchr(text.data() + begin, '\n', text.size() - begin);
  if (lf == nullptr) {
    line.content_end = line.end = text.size();
    return line;
  }
  line.end = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
  line.content_end = line.end - 1;
  while (line.content_end > begin && text[line.content_end - 1] == '\r') --line.content_end;
  return line;
}

// Calls fn(const Line&) for each line of `text`, in order.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t at = 0;
  while (at < text.size()) {
    const Line line = line_at(text, at);
    fn(line);
    at = line.end;
  }
}

// Calls fn(text, ended) for each line of `text` (readable text: no Ctrl-Z
// in it): `text` without its LF and without any CR, `ended` whether an LF
// ended it (only the last line may lack one). Lines holding a CR other than
// the one before their LF are copied into a buffer that the next call uses
// again.
template <class Fn>
void for_each_text_line(std::string_view text, Fn&& fn) {
  std::string without_cr;
  std::size_t at = 0;
  while (at < text.size()) {
    const char* p = text.data() + at;
    const std::size_t rest = text.size() - at;
    const void* lf = std::memchr(p, '\n', rest);
    const std::size_t n =
        lf == nullptr ? rest : static_cast<std::size_t>(static_cast<const char*>(lf) - p);
    std::string_view line(p, n);
    at += lf == nullptr ? n : n + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::memchr(line.data(), '\r', line.size()) != nullptr) {
      without_cr.clear();
      for (const char c : line)
        if (c != '\r') without_cr += c;
      line = without_cr;
    }
    fn(line, lf != nullptr);
  }
}

// Calls fn(piece, ended) for each piece of the readable text of `bytes`, as
// ListStream::next_line returns them: `piece` without the LF, `ended`
// whether the LF ends it. A line of only CR bytes and no LF is no piece.
template <class Fn>
void for_each_piece(std::string_view bytes, Fn&& fn) {
  for_each_text_line(bytes.substr(0, readable_end(bytes)), [&](std::string_view line, bool ended) {
    // The LF takes a character of the last piece.
    const std::size_t chars = line.size() + (ended ? 1 : 0);
    for (std::size_t at = 0; at < chars; at += kPieceChars) {
      const bool last = at + kPieceChars >= chars;
      fn(line.substr(at, last ? std::string_view::npos : kPieceChars), last && ended);
    }
  });
}

// The door's key of a number, "555-100-1000": 1 to 3 digits, a hyphen, 1 to
// 3 digits, a hyphen, 1 to 4 digits. key_code packs one into a value that
// tells any two keys apart (lengths and digits); 0 when `s` is not one.
std::uint64_t key_code(std::string_view s);

// The longest key: "555-100-1000".
inline constexpr std::size_t kLongestKey = 12;

// Calls fn(code) for the code of every key of a length in `lengths` (bit n
// set: keys of n characters) that stands in `piece`: each number a line
// with this piece holds, by the door's rule. Keys overlap: "555-100-1000"
// holds "55-100-1000" and "555-100-100" too.
template <class Fn>
void for_each_key_in(std::string_view piece, unsigned lengths, Fn&& fn) {
  const char* p = piece.data();
  const std::size_t n = piece.size();
  auto keyish = [](char c) { return (c >= '0' && c <= '9') || c == '-'; };
  // Every key has a hyphen: the runs of digits and hyphens around each.
  std::size_t i = 0;
  while (i < n) {
    const void* dash = std::memchr(p + i, '-', n - i);
    if (dash == nullptr) break;
    std::size_t start = static_cast<std::size_t>(static_cast<const char*>(dash) - p);
    while (start > i && keyish(p[start - 1])) --start;
    std::size_t j = start;
    int dashes = 0;
    while (j < n && keyish(p[j])) dashes += p[j++] == '-';
    if (dashes >= 2) {
      const std::string_view run(p + start, j - start);
      for (std::size_t len = 5; len <= kLongestKey && len <= run.size(); ++len) {
        if ((lengths >> len & 1u) == 0) continue;
        for (std::size_t at = 0; at + len <= run.size(); ++at)
          if (const std::uint64_t code = key_code(run.substr(at, len))) fn(code);
      }
    }
    i = j;
  }
}

}  // namespace vq::list
