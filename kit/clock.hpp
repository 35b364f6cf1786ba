// Time for the kit: a monotonic clock for deadlines and the wait that goes
// with it. Tests swap in a fake whose time jumps forward whenever the kit
// would sleep, so a 200-second timeout passes in microseconds.
#pragma once

#include <cstdint>
#include <ctime>
#include <poll.h>

namespace vq::kit {

using Millis = std::int64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Millis now() = 0;  // monotonic milliseconds
  // poll(2) with a timeout in milliseconds (-1 = none).
  virtual int wait(pollfd* fds, nfds_t count, Millis timeout) = 0;
};

class SystemClock final : public Clock {
 public:
  Millis now() override;
  int wait(pollfd* fds, nfds_t count, Millis timeout) override;
};

// Real descriptors, fake time: a wait that finds nothing ready moves the
// time to the end of its timeout instead of sleeping.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Millis start = 1'000'000) : now_(start) {}
  Millis now() override { return now_; }
  int wait(pollfd* fds, nfds_t count, Millis timeout) override;
  void advance(Millis by) { now_ += by; }

 private:
  Millis now_;
};

}  // namespace vq::kit
