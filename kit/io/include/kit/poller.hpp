// Where the process sleeps on descriptors: poll(2) until a clock time. The
// descriptor channels and the process's own wait go through it, so a test
// can keep real descriptors but let the time jump instead of sleeping.
#pragma once

#include <poll.h>

#include <span>

#include "kit/clock.hpp"

namespace vq::kit {

class Poller {
 public:
  virtual ~Poller() = default;
  virtual Clock& clock() = 0;
  // poll(2) on `fds` until one is ready or the clock reaches `deadline`;
  // returns what poll returns.
  virtual int poll(std::span<pollfd> fds, Millis deadline) = 0;
};

// The real thing: sleeps in the kernel.
class SystemPoller final : public Poller {
 public:
  Clock& clock() override { return clock_; }
  int poll(std::span<pollfd> fds, Millis deadline) override;

 private:
  SystemClock clock_;
};

// Real descriptors, fake time: a poll that finds nothing ready moves the
// time to its deadline instead of sleeping.
class FakeTimePoller final : public Poller {
 public:
  explicit FakeTimePoller(FakeClock& clock) : clock_(clock) {}
  Clock& clock() override { return clock_; }
  int poll(std::span<pollfd> fds, Millis deadline) override;

 private:
  FakeClock& clock_;
};

}  // namespace vq::kit
