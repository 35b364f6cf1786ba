// velloquard-list: looks after the door's list file while nodes use it.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tool/tool.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  static char out_buffer[1 << 16];
  std::cout.rdbuf()->pubsetbuf(out_buffer, sizeof out_buffer);
  const int code = vq::tool::run(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                 std::cerr, ::isatty(2) == 1);
  std::cout.flush();
  return std::cout ? code : vq::tool::kUnusable;
}
