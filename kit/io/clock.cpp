// The system clock and the two ways of waiting on descriptors.
#include "kit/clock.hpp"

#include <time.h>

#include <algorithm>
#include <climits>

#include "kit/poller.hpp"

namespace vq::kit {

Millis SystemClock::now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds are cut to whole milliseconds: 5 s and 999,999,999 ns give 5999.
  return static_cast<Millis>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

int SystemPoller::poll(std::span<pollfd> fds, Millis deadline) {
  // A deadline already past gives 0, so poll only looks; a far one is cut to INT_MAX for poll's
  // int.
  const Millis timeout = std::max<Millis>(deadline - clock_.now(), 0);
  const int ms = timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout);
  return ::poll(fds.data(), fds.size(), ms);
}

int FakeTimePoller::poll(std::span<pollfd> fds, Millis deadline) {
  const int ready = ::poll(fds.data(), fds.size(), 0);
  const Millis left = deadline - clock_.now();
  // Advancing by what is left puts the clock exactly on the deadline; a past deadline never moves
  // it back.
  if (ready == 0 && left > 0) clock_.advance(left);
  return ready;
}

}  // namespace vq::kit
