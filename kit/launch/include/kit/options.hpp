// The kit's command line: everything here tells the kit where the caller is
// and where the drop file lies. The door takes its own few options (the
// featured BBS) off the command line first; the help text names them too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kit/charset_probe.hpp"

namespace vq::kit {

struct Options {
  std::optional<std::string> dropfile;  // -d: a drop file, or a folder to search
  std::optional<int> node;              // -n
  bool local = false;                   // -l: a session on this terminal, no drop file
  bool stdio = false;                   // --stdio: the caller is on standard input/output
  std::optional<int> socket_fd;         // -H: the caller is on this inherited socket
  bool raw = false;                     // --raw: that socket carries no telnet
  Charset charset =
      Charset::automatic;  // --charset (--utf8 is utf8): what the caller's terminal shows
  std::optional<std::string> directory;  // -C: work in this folder
  bool help = false;
  bool version = false;
};

struct ParsedOptions {
  Options options;
  std::string error;  // non-empty: the command line was bad
};

ParsedOptions parse_options(const std::vector<std::string>& args);

}  // namespace vq::kit
