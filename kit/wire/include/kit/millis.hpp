// The kit's unit of time: milliseconds, on a monotonic clock for deadlines
// and as lengths of time for limits and waits. In the lowest layer, so that
// every layer of the kit says time the same way.
#pragma once

#include <cstdint>

namespace vq::kit {

using Millis = std::int64_t;

}  // namespace vq::kit
