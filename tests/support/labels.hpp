// Labels for tests, given where each test is defined, so that a renamed or
// moved test keeps its label:
//
//     VQ_LABELLED_TEST(stress, MultiNode, EightNodesAddTheSameNumbers) { ... }
//
// is TEST(MultiNode, EightNodesAddTheSameNumbers) with the label "stress".
// The tests' main (test_main.cpp) reads "@stress" in a --gtest_filter as
// the tests so labelled, and tests/CMakeLists.txt lists each binary's tests
// through such filters to give CTest its labels:
//   stress           long runs (many processes, kills at random, huge lists)
//   sanitizer_slow   fine in the normal build, too slow for the inner loop
//                    under AddressSanitizer (labelled "slow" there)
// Everything else is "quick".
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vq::test {

// Records that the test `suite.name` has `label`; returns true.
bool add_label(const char* label, const std::string& test);

// `filter` (a --gtest_filter value) with each "@label" replaced by the tests
// that carry the label.
std::string expand_labels(const std::string& filter);

}  // namespace vq::test

#define VQ_LABELLED_TEST(label, suite, name)                          \
  [[maybe_unused]] static const bool vq_label_##suite##_##name =      \
      ::vq::test::add_label(#label, std::string(#suite) + "." #name); \
  TEST(suite, name)
