// Plain ASCII tests that every layer needs and none owns: the kit reads
// numbers from drop files and terminals, the list and the sysop's tool read
// them from the list's records. Header only, and nothing of ours below it.
#pragma once

#include <string_view>

namespace vq::base {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether every character of `s` is a digit 0-9; true for an empty `s`, so a
// caller that needs at least one says so.
constexpr bool all_digits(std::string_view s) {
  for (const char c : s)
    if (!is_digit(c)) return false;
  return true;
}

}  // namespace vq::base
