// List trouble for the sysop: hosts keep a door's standard error in their
// log, so one line there names the file by its full path and the reason.
#include <cstdio>
#include <filesystem>
#include <string>

#include "ops/flows.hpp"

namespace vq::ops {

void tell_sysop_list_trouble(RunState& st, const list::Error& why) {
  list::Error shown = why;
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(why.path, ec);
  if (!ec) shown.path = full.string();
  const std::string text = shown.text();
  const std::string line = "velloquard: " + text + "\n";
  if (st.hold_sysop_lines) {
    st.held_sysop_lines.push_back(line);
  } else {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  st.log.problem(text);
}

void tell_held_sysop_lines(RunState& st) {
  for (const std::string& line : st.held_sysop_lines) std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  st.held_sysop_lines.clear();
}

}  // namespace vq::ops
