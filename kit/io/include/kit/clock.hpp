// Time for the kit: a monotonic clock for deadlines. It only tells the time;
// waiting is the business of whoever waits (see poller.hpp for descriptors).
#pragma once

#include "kit/millis.hpp"

namespace vq::kit {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Millis now() = 0;  // monotonic milliseconds
};

class SystemClock final : public Clock {
 public:
  Millis now() override;
};

// Time that moves only when told to: tests, and a Poller over real
// descriptors that jumps to the end of a wait instead of sleeping.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Millis start = 1'000'000) : now_(start) {}
  Millis now() override { return now_; }
  void advance(Millis by) { now_ += by; }

 private:
  Millis now_;
};

}  // namespace vq::kit
