// List trouble for the sysop: hosts keep a door's standard error in their
// log, so one line there names the file by its full path and the reason.
#include <cstdio>
#include <filesystem>
#include <string>

#include "ops/flows.hpp"

namespace vq::ops {

void tell_sysop_list_trouble(RunState& st, std::string_view why, const char* path) {
  // The list's reasons start with the name of the file at fault: the list,
  // or the note of an append beside it. The sysop gets its full path.
  std::string file = path;
  std::string_view reason = why;
  const std::size_t colon = reason.find(": ");
  if (reason.starts_with(path) && colon != std::string_view::npos) {
    file.assign(reason.substr(0, colon));
    reason.remove_prefix(colon + 2);
  }
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(file, ec);
  if (ec) full = file;
  const std::string text = full.string() + ": " + std::string(reason);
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
