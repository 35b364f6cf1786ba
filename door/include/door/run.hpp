// The door's run: start-up, the menu loop and the quit sequence.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "kit/poller.hpp"

namespace vq::door {

// Runs one session with the door's command line `args` (program name first).
// Returns the exit code: 40 when the door ends on its own, the kit's code
// otherwise. Every wait goes through `poller`; `start_time` replaces the
// clock's idea of the start (tests).
int run_door(const std::vector<std::string>& args, kit::Poller& poller,
             std::optional<std::time_t> start_time = std::nullopt);

}  // namespace vq::door
