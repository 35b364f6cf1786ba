// What the kit is told at start: where the caller is and where the drop file
// lies. The program that uses the kit reads them off its command line.
#pragma once

#include <optional>
#include <string>

#include "kit/charset_probe.hpp"

namespace vq::kit {

struct Options {
  std::optional<std::string> dropfile{};   // a drop file, or a folder to search
  std::optional<int> node{};               // the node, when the drop file is not to say
  bool local = false;                      // a session on this terminal, no drop file
  bool stdio = false;                      // the caller is on standard input/output
  std::optional<int> socket_fd{};          // the caller is on this inherited socket
  bool raw = false;                        // that socket carries no telnet
  Charset charset = Charset::automatic;    // what the caller's terminal shows
  std::optional<std::string> directory{};  // work in this folder
};

}  // namespace vq::kit
