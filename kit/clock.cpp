// Clocks for the kit's deadlines.
#include "kit/clock.hpp"

#include <cerrno>
#include <climits>
#include <time.h>

namespace vq::kit {

Millis SystemClock::now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Millis>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

int SystemClock::wait(pollfd* fds, nfds_t count, Millis timeout) {
  // A negative timeout becomes -1, poll's wait without end; one past INT_MAX is cut to INT_MAX, as
  // poll takes an int.
  const int ms = timeout < 0 ? -1 : (timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout));
  return ::poll(fds, count, ms);
}

int FakeClock::wait(pollfd* fds, nfds_t count, Millis timeout) {
  const int ready = ::poll(fds, count, 0);
  // Time jumps by the whole timeout only when nothing was ready; a -1 wait leaves it still.
  if (ready == 0 && timeout > 0) now_ += timeout;
  return ready;
}

}  // namespace vq::kit
