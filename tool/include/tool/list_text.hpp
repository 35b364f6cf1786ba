// The list file as the sysop's tool sees it: the whole file in memory, its
// lines (split at LF, the way the door counts them), the readable part before
// the first Ctrl-Z, and the number each line holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "list/common.hpp"
#include "list/text.hpp"

namespace vq::tool {

using list::kCtrlZ;

// A whole file in memory, read with read(2), not mapped: a list cut short
// while it is read is then a clear error, not a SIGBUS.
class WholeFile {
 public:
  // Reads the open regular file `fd` (left open), named `path` in messages;
  // false when it cannot, or when the file changed size meanwhile: error()
  // then says so.
  bool map(int fd, const std::string& path);
  std::string_view bytes() const { return bytes_; }
  const std::string& error() const { return error_; }

 private:
  std::string bytes_;
  std::string error_;
};

// Lines where they stand in the bytes, by list/'s rules.
using list::for_each_line;
using list::Line;
using list::line_at;

// The list split in two: the readable text up to the first Ctrl-Z (`body`),
// and everything from that Ctrl-Z on (`tail`, kept byte for byte by every
// command that does not say otherwise).
struct ListParts {
  std::string_view body;
  std::string_view tail;
};
ListParts split_parts(std::string_view file);

// The number a line holds, as the door's key "555-100-1000" and as digits
// alone. A line in the door's record layout holds the number in its columns;
// any other line the first run shaped like the door's key (1-3 digits, a
// hyphen, 1-3 digits, a hyphen, 1-4 digits, with no digit or hyphen on
// either side).
struct Number {
  std::string_view key;      // as written in the line
  std::uint64_t packed = 0;  // digits alone: count << 34 | value
};
std::optional<Number> line_number(std::string_view content, bool* layout = nullptr);

// The first run shaped like a key in text that comes in pieces (a line
// longer than what is read at a time): put() each byte, end() where the
// line ends.
class KeyRun {
 public:
  void put(char c) {
    if (found_) return;
    if ((c >= '0' && c <= '9') || c == '-') {
      if (length_ == 0) start_ = seen_;
      if (length_ < kLongest) run_[length_] = c;
      if (length_ <= kLongest) ++length_;  // kLongest + 1: too long for a key
    } else if (length_ > 0) {
      end();
    }
    ++seen_;
  }
  void end();
  bool found() const { return found_; }
  std::string_view key() const { return {run_, found_ ? length_ : 0}; }
  // Where the key starts: how many bytes were put before it.
  std::size_t start() const { return start_; }

 private:
  static constexpr std::size_t kLongest = 12;  // "###-###-####"
  char run_[kLongest] = {};
  std::size_t length_ = 0;
  std::size_t start_ = 0;
  std::size_t seen_ = 0;
  bool found_ = false;
};

// Whether `content` (a line without its end) is in the door's record layout,
// as list::RecordView::parse reads it (the usual line at once, by
// standard_record); `key` is then its number as written.
bool layout_key(std::string_view content, std::string_view* key);

// Whether `content` is the line every door writes for a name of up to 26
// characters and a full number: 71 characters, checked at fixed places, as
// most lines are. Such a line is in the record layout, its key in columns
// 27 to 38 shaped "###-###-####".
bool standard_record(std::string_view content);

// Digits alone of a door key ("555-100-1000" -> count 10, 5551001000).
std::uint64_t pack_digits(std::string_view key);

// Sorts `values` (radix; `scratch` is reused).
void radix_sort(std::vector<std::uint64_t>& values, std::vector<std::uint64_t>& scratch);

// The values that occur more than once in `values`, sorted, each once.
// Sorts `values`.
std::vector<std::uint64_t> repeated_values(std::vector<std::uint64_t>& values);

// a-z as A-Z, the case folding the door's search and `sort -f` use.
inline unsigned char fold(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

}  // namespace vq::tool
