// The door's command line, all of it: the options that tell the kit where
// the caller and the drop file are, and the door's own (the featured BBS,
// the sysop's log). One table in options.cpp gives the parser, the options
// part of --help and the list of options the manual page is checked against.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/options.hpp"
#include "screens/screens.hpp"

namespace vq::door {

struct DoorOptions {
  kit::Options kit;                          // handed to the kit as they are
  std::optional<std::string> featured_name;  // --featured-name (and -phone: both or neither)
  std::optional<std::string> featured_phone;
  std::optional<std::string> log;  // --log, made absolute from the folder the door starts in
  bool help = false;
  bool version = false;
};

struct ParsedCommandLine {
  DoorOptions options;
  std::string error;  // non-empty: the command line was bad
};

// Reads the arguments after the program name and checks what they say. Long options take their
// value as the next word or after "="; short ones as the next word or glued on
// ("-n2").
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// The text of --help (options from the table, channels, exit codes and the
// sysop's keys) and of --version.
std::string usage_text(const std::string& program);
std::string version_text();

// Every option's long name ("--dropfile"), in the table's order.
std::vector<std::string_view> long_option_names();

}  // namespace vq::door
