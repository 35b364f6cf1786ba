// List trouble for the sysop: hosts keep a door's standard error in their
// log, so one line there names the file by its full path and the reason.
#include <cstdio>
#include <filesystem>
#include <string>

#include "ops/flows.hpp"

namespace vq::ops {

void tell_sysop_list_trouble(std::string_view why, const char* path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) full = path;
  // The list's reasons start with the name it was opened by; the sysop gets
  // the full path in its place.
  const std::string named = std::string(path) + ": ";
  std::string_view reason = why;
  if (reason.starts_with(named)) reason.remove_prefix(named.size());
  std::fprintf(stderr, "velloquard: BBS list %s: %.*s\n", full.c_str(),
               static_cast<int>(reason.size()), reason.data());
  std::fflush(stderr);
}

}  // namespace vq::ops
