// A session's exit codes and time limits, and the texts built from them.
#pragma once

#include <string>

#include "kit/millis.hpp"

namespace vq::kit {

// Thrown when the session ends; `code` is the errorlevel / exit code.
struct KitEnd {
  int code;
};

// Exit codes of the kit's own endings.
inline constexpr int kExitCarrierLost = 1;
inline constexpr int kExitSysopHangUp = 2;
inline constexpr int kExitTimeUp = 3;
inline constexpr int kExitInactive = 4;
inline constexpr int kExitBackToBbs = 5;
inline constexpr int kExitUsage = 64;

inline constexpr Millis kInactivityLimit = 200'000;
inline constexpr Millis kInactivityWarning = 10'000;  // before the limit
inline constexpr Millis kTimeWarning = 60'000;        // before the time is used up
inline constexpr Millis kTimeStep = 5 * 60 * 1000;    // what one sysop Up/Down key gives or takes
inline constexpr long kMaxSeconds = 24L * 60 * 60;    // "unlimited" and absurd values

// Whole seconds of a limit, as the texts that name it say them.
inline std::string seconds_text(Millis ms) { return std::to_string(ms / 1000) + " seconds"; }

}  // namespace vq::kit
