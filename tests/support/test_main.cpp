// The tests' main: gtest's, with "@label" in --gtest_filter read as the
// tests that carry the label (see labels.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/labels.hpp"

namespace vq::test {

namespace {

std::map<std::string, std::vector<std::string>>& labelled() {
  static std::map<std::string, std::vector<std::string>> tests;
  return tests;
}

// One side of a filter ("a:b:@x"), with each @label expanded.
std::string expand_side(std::string_view patterns) {
  std::string out;
  auto add = [&out](std::string_view p) {
    if (!out.empty()) out += ':';
    out += p;
  };
  while (!patterns.empty()) {
    const std::size_t end = std::min(patterns.find(':'), patterns.size());
    const std::string_view p = patterns.substr(0, end);
    patterns.remove_prefix(std::min(end + 1, patterns.size()));
    if (!p.starts_with('@')) {
      add(p);
      continue;
    }
    const auto found = labelled().find(std::string(p.substr(1)));
    if (found == labelled().end()) continue;
    for (const std::string& test : found->second) add(test);
  }
  return out;
}

}  // namespace

bool add_label(const char* label, const std::string& test) {
  labelled()[label].push_back(test);
  return true;
}

std::string expand_labels(const std::string& filter) {
  const std::size_t dash = filter.find('-');
  const std::string_view whole = filter;
  const std::string_view positive = whole.substr(0, std::min(dash, whole.size()));
  std::string out = expand_side(positive);
  // gtest reads an empty positive side as "*": one whose labels nobody
  // carries must match no test instead.
  if (out.empty()) out = positive.empty() ? "*" : "NoTestCarriesThisLabel.none";
  if (dash != std::string::npos) out += "-" + expand_side(whole.substr(dash + 1));
  return out;
}

}  // namespace vq::test

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const std::string flag = "--gtest_filter=";
  for (std::string& a : args)
    if (a.starts_with(flag)) a = flag + vq::test::expand_labels(a.substr(flag.size()));
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  int count = static_cast<int>(pointers.size());
  testing::InitGoogleTest(&count, pointers.data());
  return RUN_ALL_TESTS();
}
