// What --help and --version print.
#pragma once

#include <string>

namespace vq::kit {

// The text of --help: options, channels, exit codes and the sysop's keys.
std::string usage_text(const std::string& program);

std::string version_text();

}  // namespace vq::kit
