// What the list's code and the sysop's tool (tool/) share at the lowest
// level: the bytes the list's text rules turn on, and a descriptor that
// closes itself. Nothing here depends on anything else of the list.
#pragma once

#include <unistd.h>

#include <utility>

namespace vq::list {

// The DOS end-of-text mark: a reader stops at the first one.
inline constexpr char kCtrlZ = 26;

// The descriptor of an open file, closed when this goes.
struct Fd {
  int fd = -1;

  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // Closes what is held and holds `f` instead.
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  // Hands the descriptor over; nothing is closed.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace vq::list
