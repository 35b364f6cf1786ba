// velloquard-list: the sysop's tool for the list file, as a function of its
// command line, so that tests can run it in-process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vq::tool {

// Exit codes.
inline constexpr int kOk = 0;
inline constexpr int kFound = 1;     // check found something; add, import refused some
inline constexpr int kUnusable = 2;  // a bad command line or a file that cannot be used

// Runs the tool on `args` (without the program name). With `progress`, long
// work shows a progress line on `err` (the caller passes whether standard
// error is a terminal).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        bool progress = false);

std::string usage();

}  // namespace vq::tool
